#!/usr/bin/env bash
# Builds the Debian package and checks it: every file is in it, the maintainer
# scripts are there, the unit passes `systemd-analyze verify` with no complaint
# and its sandbox keeps its exposure, and the man pages format without a
# warning. Changes nothing outside the build directory and a temporary one.
# Needs: dpkg-dev (dpkg-shlibdeps), systemd (systemd-analyze), groff-base.
#
#   packaging/check.sh [BUILD_DIR]      (default build/package)
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/package}
# The exposure that kivaned.service reaches (systemd-analyze security, times 10).
max_exposure=34

cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVANE_TESTS=OFF >/dev/null
cmake --build "$build"
rm -f "$build"/kivaned_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
deb=$(ls "$build"/kivaned_*.deb)
echo "== $deb"
dpkg-deb --info "$deb" | sed -n '/Package:/,$p'
dpkg-deb --contents "$deb"

fail=0
contents=$(dpkg-deb --contents "$deb" | awk '{print $NF}')
for f in ./usr/sbin/kivaned ./usr/bin/kivanectl \
  ./usr/lib/systemd/system/kivaned.service ./usr/lib/sysusers.d/kivane.conf \
  ./usr/share/man/man8/kivaned.8.gz ./usr/share/man/man1/kivanectl.1.gz \
  ./usr/share/bash-completion/completions/kivanectl ./usr/share/doc/kivaned/README.md; do
  grep -qxF "$f" <<<"$contents" || { echo "check: $f is missing from the package" >&2; fail=1; }
done
control=$(dpkg-deb --info "$deb")
for s in postinst prerm postrm; do
  grep -qE "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$s " <<<"$control" ||
    { echo "check: the package has no executable $s" >&2; fail=1; }
done
for d in iproute2 nftables procps; do
  dpkg-deb --field "$deb" Depends | grep -qw "$d" || { echo "check: no dependency on $d" >&2; fail=1; }
done

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
dpkg-deb --extract "$deb" "$tmp/deb"
grep -qx 'ExecStart=/usr/sbin/kivaned' "$tmp/deb/usr/lib/systemd/system/kivaned.service" ||
  { echo "check: the packaged unit does not start /usr/sbin/kivaned" >&2; fail=1; }

# verify wants the daemon where the unit names it: install into a scratch prefix.
cmake --install "$build" --prefix "$tmp/prefix" >/dev/null
unit=$tmp/prefix/lib/systemd/system/kivaned.service
echo "== systemd-analyze verify"
complaints=$(MANPATH="$tmp/prefix/share/man" systemd-analyze verify "$unit" 2>&1) || true
if [ -n "$complaints" ]; then
  echo "$complaints" >&2
  fail=1
fi
echo "== systemd-analyze security"
systemd-analyze security --offline=true --threshold=$max_exposure "$unit" | tail -n 1 ||
  { echo "check: the unit's exposure is above $max_exposure (in tenths)" >&2; fail=1; }

echo "== man pages"
for page in man/kivaned.8 man/kivanectl.1; do
  warnings=$(LC_ALL=C.UTF-8 groff -man -Tutf8 -ww -z "$page" 2>&1)
  [ -z "$warnings" ] || { echo "$page: $warnings" >&2; fail=1; }
done

[ $fail = 0 ] && echo "package check: ok"
exit $fail
