#!/usr/bin/env bash
# Builds the fuzz targets with clang and libFuzzer and runs them all at once,
# each for a bounded time from a copy of its seed corpus (the checked-in
# corpus is left untouched). Fails on any crash, leak, timeout, out-of-memory
# or sanitizer report, and prints the reproducer and how to replay it.
#
#   tools/fuzz.sh [SECONDS]     seconds per target (default 30)
#
# VELTO_FUZZ_BUILD_DIR  the build tree (default: build-fuzz in the repository)
# VELTO_FUZZ_JOBS       parallel build jobs (default: ninja's own choice)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-30}
if ! [[ $seconds =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: $0 [SECONDS]" >&2
  exit 2
fi
build=${VELTO_FUZZ_BUILD_DIR:-$root/build-fuzz}
fuzz_src=$root/src/test/fuzz
targets=(zip rc_file command_line)
declare -A max_len=([zip]=65600 [rc_file]=4096 [command_line]=4096)

echo "== build (fuzz) =="
cmake -S "$root" -B "$build" -G Ninja -DVELTO_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ >/dev/null
cmake --build "$build" ${VELTO_FUZZ_JOBS:+-j "$VELTO_FUZZ_JOBS"} \
  --target "${targets[@]/%/_fuzzer}"

# Scratch files are rewritten for every input: keep them in memory if we can.
scratch_root=/tmp
if [[ -d /dev/shm && -w /dev/shm ]]; then scratch_root=/dev/shm; fi
work=$(mktemp -d "$scratch_root/velto-fuzz.XXXXXX")
findings=$build/fuzz-findings/$(date +%Y%m%d-%H%M%S)-$$
declare -A pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
  rmdir "$findings"/* "$findings" 2>/dev/null || true
}
trap cleanup EXIT
trap 'exit 130' INT TERM

echo "== fuzz: ${targets[*]}, ${seconds}s each =="
for t in "${targets[@]}"; do
  mkdir -p "$work/$t/corpus" "$work/$t/tmp" "$findings/$t"
  cp "$fuzz_src/corpus/$t"/* "$work/$t/corpus/"
  dict=()
  if [[ -f $fuzz_src/$t.dict ]]; then dict=("-dict=$fuzz_src/$t.dict"); fi
  # -close_fd_mask=3 silences the targets' own messages (every die() prints
  # one); libFuzzer and the sanitizers still report into the log. The outer
  # timeout only guards against the fuzzer itself hanging.
  TMPDIR=$work/$t/tmp timeout -k 10 $((seconds + 120)) \
    "$build/src/test/fuzz/${t}_fuzzer" \
    -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -max_len="${max_len[$t]}" -print_final_stats=1 -close_fd_mask=3 \
    -artifact_prefix="$findings/$t/" "${dict[@]}" "$work/$t/corpus" \
    </dev/null >"$work/$t/log" 2>&1 &
  pids[$t]=$!
done

failed=0
for t in "${targets[@]}"; do
  status=0
  wait "${pids[$t]}" || status=$?
  unset "pids[$t]"
  log=$work/$t/log
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rss=$(sed -n 's/^stat::peak_rss_mb: *//p' "$log" | tail -1)
  cov=$(grep -E '^#[0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+ ft: [0-9]+ corp: [0-9]+' || true)
  printf '%-13s runs: %s  %s  peak rss: %s MB\n' "$t" "${runs:-?}" "${cov:-cov: ?}" "${rss:-?}"
  if [[ $status -ne 0 ]]; then
    failed=1
    cp "$log" "$findings/$t/fuzz.log"
    echo "---- $t FAILED (exit status $status); end of its log ($findings/$t/fuzz.log):"
    tail -n 60 "$log"
    artifacts=$(sed -n 's/.*Test unit written to //p' "$log")
    if [[ -z $artifacts ]]; then
      echo "---- no reproducer was written"
    fi
    for a in $artifacts; do
      echo "---- reproducer: $a"
      echo "     replay:  $build/src/test/fuzz/${t}_fuzzer $a"
      echo "     or, in a normal build tree: <tree>/src/test/fuzz/${t}_fuzz_replay $a"
      echo "     then add it (minimised: ${t}_fuzzer -minimize_crash=1 -runs=10000 $a)"
      echo "     to $fuzz_src/corpus/$t/ as regression-<what>"
    done
  fi
done
if [[ $failed -ne 0 ]]; then
  echo "== fuzz: FAILED; findings in $findings"
  exit 1
fi
echo "== fuzz: no findings"
