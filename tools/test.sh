#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite in a
# release build, the unit and end-to-end tests under AddressSanitizer (with
# leak detection) and UBSan, and the
# threaded cancel path under ThreadSanitizer.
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
echo "== unit and e2e tests (address,undefined) =="
ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" -L 'unit|e2e' \
  --timeout 600

echo "== build (thread) =="
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DVELTO_SANITIZE=thread \
  -DVELTO_BUILD_JAVA=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$root/build-tsan" --target grpc_tamso_server_test signal_handler_test
echo "== cancel path (thread) =="
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build-tsan" --output-on-failure \
  -j "$jobs" -R '^(GrpcTamsoServerTest|SignalHandlerTest)\.' --no-tests=error --timeout 600
