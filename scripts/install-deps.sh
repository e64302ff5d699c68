#!/usr/bin/env bash
# Installs what building, running and testing kivaned needs (Debian 12, as root).
# Usage: scripts/install-deps.sh [run|test]   (default: test, which is a superset)
set -euo pipefail

run_pkgs=(g++ cmake ninja-build nlohmann-json3-dev libexpected-dev iproute2 nftables procps)
# The tests, the fuzzers (clang, libFuzzer) and the package check (dpkg-dev, file,
# systemd-analyze from systemd, groff for the man pages). Nothing is started.
test_pkgs=(libgtest-dev libgmock-dev util-linux iputils-ping clang libclang-rt-14-dev
  dpkg-dev file systemd groff-base)

pkgs=("${run_pkgs[@]}")
[ "${1:-test}" = test ] && pkgs+=("${test_pkgs[@]}")

missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
