#!/usr/bin/env bash
# Builds kivaned and runs it in the foreground, as root, on this machine.
# It creates the group kivane and /run/kivane when missing (the daemon itself
# creates neither). Members of the group may then use /run/kivane/helper.sock.
set -euo pipefail
cd "$(dirname "$0")/.."

[ "$(id -u)" = 0 ] || { echo "run-daemon: must run as root" >&2; exit 1; }
scripts/install-deps.sh run
cmake -S . -B build/run -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKIVANE_TESTS=OFF >/dev/null
cmake --build build/run --target kivaned
getent group kivane >/dev/null || groupadd --system kivane
mkdir -p /run/kivane
exec build/run/kivaned
