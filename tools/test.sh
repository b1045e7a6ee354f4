#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the full suite in a
# release build (with the benchmarks built) and again under AddressSanitizer (with leak detection) and
# UBSan, the threaded cancel and signal paths and the end-to-end tests with a
# ThreadSanitizer launcher, and a short run of every fuzz target.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

"$root/tools/install-deps.sh"

# The benchmarks are built in the release tree, so that they cannot rot;
# bench/run.sh runs them, here only their driver is loaded.
echo "== build (release, with the benchmarks) =="
"$root/tools/build.sh" "$root/build" -DVELTO_BUILD_BENCH=ON
python3 -B "$root/bench/bench.py" --help >/dev/null
echo "== tests (release) =="
ctest --test-dir "$root/build" --output-on-failure -j "$jobs" --timeout 600

echo "== build (address,undefined) =="
"$root/tools/build.sh" "$root/build-asan" -DVELTO_SANITIZE=address,undefined \
  -DCMAKE_BUILD_TYPE=Debug
echo "== tests (address,undefined) =="
ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs" --timeout 600

echo "== build (thread) =="
cmake -S "$root" -B "$root/build-tsan" -G Ninja -DVELTO_SANITIZE=thread \
  -DVELTO_BUILD_JAVA=OFF -DCMAKE_BUILD_TYPE=Debug >/dev/null
cmake --build "$root/build-tsan" --target grpc_tamso_server_test \
  signal_handler_test velto_e2e_test
echo "== cancel path (thread) =="
TSAN_OPTIONS=halt_on_error=1 ctest --test-dir "$root/build-tsan" --output-on-failure \
  -j "$jobs" -R '^(GrpcTamsoServerTest|SignalHandlerTest)\.' --no-tests=error --timeout 600
# The fixture gives the launcher a clean environment: a report there shows as
# ThreadSanitizer's exit status 66 instead of the command's.
echo "== end-to-end tests with a ThreadSanitizer launcher =="
ctest --test-dir "$root/build-tsan" --output-on-failure -j "$jobs" -L e2e \
  --no-tests=error --timeout 600

# A short run of every fuzz target from its seeds; tools/fuzz.sh SECONDS runs
# longer campaigns.
"$root/tools/fuzz.sh" 30
