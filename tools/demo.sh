#!/usr/bin/env bash
# Installs what is missing, builds, and shows velto at work in a fresh sample workspace under
# a temporary HOME: the first command extracts the install data and starts the server, later
# ones reuse it, Ctrl-C cancels a running command, and "shutdown" stops the server.
# Usage: tools/demo.sh [BUILD_DIR]. Exits non-zero when a step fails; leaves no process behind.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath -m "${1:-$root/build}")

step() { printf '\n\033[1m==> %s\033[0m\n' "$*"; }
fail() {
  printf '\ndemo: FAILED: %s\n' "$*" >&2
  exit 1
}

step "Installing the Debian packages Velto needs"
"$root/tools/install-deps.sh"
step "Building in $build"
"$root/tools/build.sh" "$build"
velto=$build/velto
[ -x "$velto" ] || fail "the build produced no $velto"
echo "$velto: $(du -h "$velto" | cut -f1), self-contained (launcher, server jar, Java runtime)"

demo=$(mktemp -d "${TMPDIR:-/tmp}/velto-demo.XXXXXX")
export HOME=$demo/home
unset TEST_TMPDIR JAVA_HOME
ws=$demo/sample
mkdir -p "$HOME" "$ws/src"
touch "$ws/WORKSPACE"
sleeper=

cleanup() {
  [ -n "$sleeper" ] && kill -KILL "$sleeper" 2>/dev/null
  local f pid
  for f in "$HOME"/.cache/velto/_velto_*/*/server/server.pid.txt; do
    [ -f "$f" ] || continue
    pid=$(cat "$f")
    if grep -q velto-server.jar "/proc/$pid/cmdline" 2>/dev/null; then
      kill -KILL -- "-$pid" 2>/dev/null || true
    fi
  done
  rm -rf "$demo"
}
trap cleanup EXIT

cd "$ws/src"
run() {
  printf '$ velto %s\n' "$*"
  timeout 120 "$velto" "$@"
}

step "Sample workspace $ws, HOME=$HOME"

step "First run: extract the install data, start the server, ask its version"
run version || fail "velto version"

step "The running server answers: velto info"
run info || fail "velto info"
pid=$(timeout 60 "$velto" info server_pid) || fail "velto info server_pid"
out_base=$(timeout 60 "$velto" info output_base) || fail "velto info output_base"
[ "$pid" -gt 0 ] && kill -0 "$pid" || fail "no server process $pid"

step "velto help (from the same server)"
run help || fail "velto help"
[ "$(timeout 60 "$velto" info server_pid)" = "$pid" ] || fail "the server was not reused"
echo "(still server pid $pid)"

step "velto sleep 30, interrupted with Ctrl-C (SIGINT) after a moment"
echo '$ velto sleep 30'
"$velto" sleep 30 &
sleeper=$!
deadline=$((SECONDS + 30))
until grep -q "'sleep' from" "$out_base/java.log" 2>/dev/null && sleep 2; do
  [ "$SECONDS" -lt "$deadline" ] || fail "sleep did not start"
done
echo "[demo] sending SIGINT to the launcher (pid $sleeper)"
kill -INT "$sleeper"
deadline=$((SECONDS + 15))
while kill -0 "$sleeper" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "velto sleep still runs 15 s after Ctrl-C"
  sleep 0.1
done
rc=0
wait "$sleeper" || rc=$?
sleeper=
[ "$rc" -eq 8 ] || fail "the cancelled sleep exited $rc, expected 8 (interrupted)"
echo "[demo] velto sleep ended with exit code $rc (cancelled); the server keeps running"
kill -0 "$pid" || fail "the server died on a cancel"

step "velto shutdown"
run shutdown || fail "velto shutdown"
deadline=$((SECONDS + 10))
while kill -0 "$pid" 2>/dev/null; do
  [ "$SECONDS" -lt "$deadline" ] || fail "server $pid still runs after shutdown"
  sleep 0.1
done
echo "[demo] server $pid is gone"

step "Demo finished: every step passed"
