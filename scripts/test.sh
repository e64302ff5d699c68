#!/usr/bin/env bash
# Builds and runs every test: all of them under AddressSanitizer + UBSan, the
# concurrency tests once more under ThreadSanitizer, each fuzzer for a bounded
# time (FUZZ_SECONDS, default 30 here), and the Debian package check. Needs root (the integration
# tests make their own throwaway namespaces; they never touch the host's network,
# firewall, /etc or processes).
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" = 0 ] || { echo "test: must run as root" >&2; exit 1; }
scripts/install-deps.sh test

# The tunnel tests start the test engine as an ordinary member, as the daemon
# starts every engine: it must be able to reach the build tree. Give search
# permission (not listing) to the checkout and any ancestor that lacks it.
p=$PWD
while [ "$p" != / ]; do
  if [ "$(( $(stat -c '%#a' "$p") & 01 ))" = 0 ]; then
    echo "test: giving others search permission on $p"
    chmod o+x "$p"
  fi
  p=$(dirname "$p")
done

jobs=$(nproc)

echo "== AddressSanitizer + UBSan: all tests"
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
  ctest --test-dir build/asan --output-on-failure --no-tests=error -j "$jobs" --timeout 300

echo "== ThreadSanitizer: concurrency tests"
cmake --preset tsan >/dev/null
cmake --build --preset tsan -j "$jobs" --target kivane_concurrency_tests
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
  ctest --test-dir build/tsan --output-on-failure --no-tests=error -j "$jobs" -L concurrency --timeout 300

echo "== libFuzzer targets, ${FUZZ_SECONDS:-30}s each"
FUZZ_SECONDS=${FUZZ_SECONDS:-30} scripts/fuzz.sh

echo "== Debian package"
packaging/check.sh build/package
