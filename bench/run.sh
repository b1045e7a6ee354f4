#!/usr/bin/env bash
# Runs the launcher benchmarks and rewrites docs/benchmarks.md and
# docs/benchmarks/*.png.
#
#   bench/run.sh [--quick] [--only warm,stream,extract,scaling,cold,first]
#                [--real-velto PATH] [--docs DIR]
#
# Builds a Release tree in build-bench (VELTO_BENCH_BUILD overrides it). The
# packaged velto with the real Java server is looked for as build*/velto
# unless --real-velto names one. Every server the run starts is stopped at
# the end, also on failure or Ctrl-C.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${VELTO_BENCH_BUILD:-$root/build-bench}
"$root/tools/install-deps.sh"
mkdir -p "$build"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_CXX_FLAGS_RELEASE="-O3 -DNDEBUG" -DVELTO_BUILD_BENCH=ON \
  -DVELTO_BUILD_JAVA=OFF >"$build/bench-configure.log" 2>&1 ||
  { tail -n 30 "$build/bench-configure.log"; exit 1; }
# The experiment variants link gRPC the other way than the product does.
if grep -q '^VELTO_STATIC_GRPC:BOOL=ON' "$build/CMakeCache.txt"; then
  other=shared
  extra=(floor_client_shared_lean)
else
  other=static
  extra=()
fi
ninja -C "$build" -j"${VELTO_BENCH_JOBS:-8}" floor_client floor_client_knobs \
  grpc_load_only bench_server velto_test_server velto-bench-package \
  velto-launcher velto-packager launcher_functions_bench \
  "floor_client_$other" "grpc_load_only_$other" velto-bench-other-package \
  "${extra[@]}" \
  >"$build/bench-build.log" 2>&1 || { tail -n 30 "$build/bench-build.log"; exit 1; }

args=("$@")
real=""
for ((i = 0; i < ${#args[@]}; i++)); do
  [[ ${args[i]} == --real-velto ]] && real=${args[i + 1]:-}
done
if [[ -z $real ]]; then
  # The main build's packaged launcher with the Java server and its runtime,
  # else the newest one in any build tree.
  real=$root/build/velto
  [[ -x $real ]] || real=$(ls -t "$root"/build*/velto 2>/dev/null | head -n 1 || true)
  [[ -n $real ]] && args+=(--real-velto "$real")
fi

work=""
cleanup() {
  # bench.py stops its servers itself; this catches what a hard kill left.
  if [[ -n $work && -f $work/pids ]]; then
    while read -r pid; do
      kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
    done <"$work/pids"
  fi
  [[ -n $work ]] && rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

fifo=$(mktemp -u)
mkfifo "$fifo"
python3 -B "$root/bench/bench.py" --root "$root" --build "$build" --other-grpc "$other" \
  --analysis "$root/bench/analysis.md" "${args[@]}" >"$fifo" &
py=$!
read -r work <"$fifo"
cat "$fifo"
rm -f "$fifo"
wait "$py"
