#!/usr/bin/env bash
# Measures what the daemon's requests cost beside their floors (bench/bench.cc)
# and prints every figure with its floor and their ratio.
#
#   scripts/bench.sh [--rounds N] [--quick]
#
# Needs root. Builds the release preset, then runs the bench inside throwaway
# mount, network and PID namespaces, with a private /etc/group (holding the
# group kivane) and a private /run: the host's network, /etc and processes are
# not touched. Everything is pinned to one CPU (BENCH_CPU, default 0), since
# on these machines a round trip that crosses CPUs costs about 15 times one
# that stays on one, and runs at nice -20, so that other work on a shared
# machine gets in the way less. BENCH_BUILD_DIR builds elsewhere than
# build/release.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" = 0 ] || { echo "bench: must run as root" >&2; exit 1; }
scripts/install-deps.sh run

cpu=${BENCH_CPU:-0}
build=${BENCH_BUILD_DIR:-build/release}
if [ -z "${BENCH_BUILD_DIR:-}" ]; then
  cmake --preset release -DKIVANE_BENCH=ON >/dev/null
else
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVANE_BENCH=ON >/dev/null
fi
cmake --build "$build" -j "$(nproc)" --target kivaned kivane-bench

scratch=$(mktemp -d /tmp/kivane-bench-XXXXXX)
trap 'rm -rf -- "$scratch"' EXIT
# The host's groups, with kivane (re)defined at a gid of its own.
grep -v '^kivane:' /etc/group > "$scratch/group"
echo "kivane:x:4242:" >> "$scratch/group"
chmod 0644 "$scratch/group"

echo "bench: kivaned $(git describe --always --dirty 2>/dev/null || echo '?'), CPU $cpu of $(nproc), load $(cut -d' ' -f1-3 /proc/loadavg)"
unshare --mount --net --pid --fork --mount-proc --propagation private \
  bash -c '
    set -e
    mount --bind "$1/group" /etc/group
    mount -t tmpfs -o mode=0755 tmpfs /run
    mkdir -p /run/kivane
    ip link set lo up
    cpu=$2 bench=$3 daemon=$4
    shift 4
    exec nice -n -20 taskset -c "$cpu" "$bench" --daemon "$daemon" "$@"
  ' bench "$scratch" "$cpu" "$(realpath "$build/bench/kivane-bench")" "$(realpath "$build/kivaned")" "$@"
