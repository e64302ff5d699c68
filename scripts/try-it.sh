#!/usr/bin/env bash
# Try kivaned without touching this machine: starts the daemon inside throwaway
# mount, network and PID namespaces (the ones the tests use: a private copy of
# /etc with the group kivane, a private /run, a network of its own) and opens a
# shell there with kivanectl on PATH. Leaving the shell stops the daemon and
# removes everything.
#
#   sudo scripts/try-it.sh                      build into build/try-it, open a shell
#   sudo scripts/try-it.sh --build DIR          use the binaries of an existing build
#   sudo scripts/try-it.sh -c 'kivanectl status'   run one command instead of a shell
#
# Inside: the daemon's socket is /run/kivane/helper.sock, its log
# /run/kivane-try/kivaned.log. resolvectl is a stand-in that records its
# commands in /run/kivane-try/resolvectl.log and answers "status" with a
# failure, so that setDns rewrites /etc/resolv.conf (the sandbox's copy). The
# tunnel engine is the test engine when /usr/lib/kivane/hev-socks5-tunnel is
# missing; a configuration for it is at /run/kivane-try/engine.conf.
set -euo pipefail

usage() {
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0" >&2
  exit 2
}

if [ "${1:-}" = --inside ]; then
  # ---- pid 1 of the new namespaces ----------------------------------------
  root=$2 build=$3 command=$4
  mount --bind "$root/etc" /etc
  mount --bind "$root/run" /run
  mount -t sysfs sysfs /sys 2>/dev/null || true
  ip link set lo up
  ip link add try0 type veth peer name try1

  engine=/usr/lib/kivane/hev-socks5-tunnel
  [ -x "$engine" ] || engine=$build/tests/kivane-test-engine
  env -i PATH=/run/kivane-try/daemon-bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    KIVANE_HEV_BINARY="$engine" "$build/kivaned" 2>>/run/kivane-try/kivaned.log &
  daemon=$!
  for _ in $(seq 100); do
    [ -S /run/kivane/helper.sock ] && break
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.05
  done
  if [ ! -S /run/kivane/helper.sock ]; then
    echo "try-it: kivaned did not start; its log:" >&2
    cat /run/kivane-try/kivaned.log >&2
    exit 1
  fi

  status=0
  if [ -n "$command" ]; then
    PATH=/run/kivane-try/bin:$PATH bash -c "$command" || status=$?
  else
    PATH=/run/kivane-try/bin:$PATH bash --rcfile /run/kivane-try/bashrc -i || true
  fi
  # The daemon stops a running tunnel engine before it exits; whatever is
  # left ends with this process, the namespaces' init.
  kill -TERM "$daemon" 2>/dev/null || true
  wait "$daemon" 2>/dev/null || true
  exit "$status"
fi

# ---- on the host ------------------------------------------------------------
cd "$(dirname "$0")/.."
build="" command=""
while [ $# -gt 0 ]; do
  case $1 in
  --build) build=${2:?--build needs a directory}; shift 2 ;;
  -c) command=${2:?-c needs a command}; shift 2 ;;
  -h | --help) usage ;;
  *) usage ;;
  esac
done
[ "$(id -u)" = 0 ] || { echo "try-it: run it as root (sudo $0): it makes namespaces" >&2; exit 1; }

if [ -z "$build" ]; then
  build=build/try-it
  scripts/install-deps.sh test >/dev/null
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build "$build" --target kivaned kivanectl kivane-test-engine
fi
build=$(cd "$build" && pwd)
for f in kivaned kivanectl; do
  [ -x "$build/$f" ] || { echo "try-it: no $build/$f; build it first" >&2; exit 1; }
done

root=$(mktemp -d /tmp/kivane-try-XXXXXX)
# shellcheck disable=SC2317  # called by the trap
cleanup() {
  # The mounts lived in the namespace only; never delete through one.
  if grep -q " ${root}[/ ]" /proc/self/mountinfo; then
    echo "try-it: a mount under $root is visible here; leaving it in place" >&2
  else
    rm -rf "$root"
  fi
}
trap cleanup EXIT
chmod 755 "$root"

# A private /etc: the group kivane with root (the shell's user) and the user
# who called sudo as members, and a plain resolv.conf holding this machine's.
cp -a /etc "$root/etc"
rm -f "$root/etc/resolv.conf"
cat /etc/resolv.conf >"$root/etc/resolv.conf" 2>/dev/null || echo "nameserver 192.0.2.53" >"$root/etc/resolv.conf"
members=root
[ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] && members="root,$SUDO_USER"
gid=$(awk -F: '$1 == "kivane" { print $3 }' /etc/group)
if [ -z "$gid" ]; then
  gid=$(awk -F: '{ used[$3] = 1 } END { for (g = 999; g > 100; g--) if (!used[g]) { print g; exit } }' /etc/group)
fi
sed -i '/^kivane:/d' "$root/etc/group"
echo "kivane:x:$gid:$members" >>"$root/etc/group"

# A private /run.
mkdir -p "$root/run/kivane" "$root/run/kivane-try/bin" "$root/run/kivane-try/daemon-bin"
ln -s "$build/kivanectl" "$root/run/kivane-try/bin/kivanectl"
cat >"$root/run/kivane-try/daemon-bin/resolvectl" <<'EOF'
#!/bin/sh
# Stand-in for resolvectl: records the command; "status" fails, so that
# setDns rewrites /etc/resolv.conf.
echo "resolvectl $*" >>/run/kivane-try/resolvectl.log
[ "$1" = status ] && exit 1
exit 0
EOF
chmod 755 "$root/run/kivane-try/daemon-bin/resolvectl"
echo "mode=run" >"$root/run/kivane-try/engine.conf"
chmod 644 "$root/run/kivane-try/engine.conf"
cat >"$root/run/kivane-try/bashrc" <<EOF
PS1='(kivane-try) \w# '
. "$PWD/packaging/kivanectl.bash"
cat <<'BANNER'
kivaned runs in a throwaway sandbox: its own network (lo, and veth try0/try1),
its own /etc and /run. Nothing here reaches this machine; exit to remove it all.

  kivanectl --help                       every method and its parameters
  kivanectl status
  kivanectl setDns iface=try0 servers=10.8.0.53,10.8.0.54 domain=example.org
  cat /etc/resolv.conf
  kivanectl startTunnel config=/run/kivane-try/engine.conf cidr=10.8.0.2/24
  ping -c1 10.8.0.1                      (the test engine answers pings)
  kivanectl enableKillSwitch iface=kivane0 serverIP=198.51.100.7
  nft list ruleset
  kivanectl recover                      put it all back
  setpriv --reuid=nobody --regid=nogroup --clear-groups kivanectl status
                                         (refused: not in the group kivane)
  tail /run/kivane-try/kivaned.log       the daemon's log

BANNER
EOF

set +e
unshare --mount --net --pid --fork --kill-child --mount-proc --propagation private \
  "$PWD/scripts/try-it.sh" --inside "$root" "$build" "$command"
status=$?
set -e
exit $status
