#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite in a
# release build, then the unit tests under AddressSanitizer and UBSan.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/tools/install-deps.sh"

echo "== build (release) =="
"$root/tools/build.sh" "$root/build"
echo "== tests (release) =="
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 600

echo "== build (address,undefined) =="
"$root/tools/build.sh" "$root/build-asan" -DVELTO_SANITIZE=address,undefined \
  -DVELTO_BUILD_JAVA=OFF -DCMAKE_BUILD_TYPE=Debug
echo "== unit tests (address,undefined) =="
ASAN_OPTIONS=detect_leaks=0 ctest --test-dir "$root/build-asan" --output-on-failure \
  -j "$jobs" -L unit --timeout 600
