#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer + UBSan; the preset
# "fuzz") and runs each for FUZZ_SECONDS (default 60), starting from its seed
# corpus and its kept crashers:
#
#   tests/fuzz/<target>/corpus/       seeds (read only here)
#   tests/fuzz/<target>/regressions/  inputs that once broke a check; the unit
#                                     tests replay both directories
#
#   scripts/fuzz.sh [TARGET...]        all targets by default
#
# New inputs go to build/fuzz/corpus/<target>, findings to
# build/fuzz/findings/<target>/; the script fails when any target found one.
# FUZZ_BUILD_DIR builds elsewhere than build/fuzz.
# Keep a finding by fixing its cause and copying the file into the target's
# regressions/ directory under a name that says what it broke.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
all=(request_stream writer validators nft_listing keys_accessors)
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=("${all[@]}")

build=${FUZZ_BUILD_DIR:-build/fuzz}
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target kivane_fuzzers

failed=()
for t in "${targets[@]}"; do
  bin="$build/tests/fuzz/fuzz_$t"
  [ -x "$bin" ] || { echo "fuzz: no target $t" >&2; exit 2; }
  mkdir -p "$build/corpus/$t" "$build/findings/$t"
  echo "== fuzz_$t for ${seconds}s"
  dirs=("$build/corpus/$t" "tests/fuzz/$t/corpus")
  [ -d "tests/fuzz/$t/regressions" ] && dirs+=("tests/fuzz/$t/regressions")
  if ! ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1 UBSAN_OPTIONS=print_stacktrace=1 \
      "$bin" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 -max_len=16384 \
             -print_final_stats=1 -artifact_prefix="$build/findings/$t/" "${dirs[@]}"; then
    failed+=("$t")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (see $build/findings/)" >&2
  exit 1
fi
echo "fuzz: no findings"
