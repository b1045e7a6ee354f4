#!/usr/bin/env bash
# End-to-end tests of the packaged velto with its real Java server and embedded JVM.
#
# Usage: e2e_test.sh VELTO JAVA CLASSPATH CASE [OPTION_WORDS [unprivileged]]
#   VELTO         the packaged launcher
#   JAVA          a java executable for the test client
#   CLASSPATH     the test classes and the server jar (for the cookie client)
#   CASE          the name of one case below
#   OPTION_WORDS  velto-startup-option-words, which reads the launcher's option table
#   unprivileged  run the case as an ordinary user, as users do: as root, it runs as nobody
#                 (65534), with copies of VELTO, OPTION_WORDS and CLASSPATH in a tree that
#                 user owns
#
# Each case gets its own HOME (so its own install base and output base) and a sample
# workspace; every server it started is killed, with its process group, on the way out.
set -u
velto=$1
java=$2
classpath=$3
case_name=$4
option_words=${5:-}
mode=${6:-}

if [ "$mode" = unprivileged ] && [ "$(id -u)" -eq 0 ]; then
  # The build tree may be out of nobody's reach (CI builds under /root): the case runs on
  # copies, in a directory of its own that nobody owns.
  root=$(mktemp -d "${TMPDIR:-/tmp}/velto-e2e.XXXXXX")
  chmod 0755 "$root"
  mkdir "$root/bin" "$root/cp"
  cp "$velto" "$root/bin/velto"
  [ -z "$option_words" ] || cp "$option_words" "$root/bin/option_words"
  copied=""
  IFS=: read -r -a entries <<<"$classpath"
  for i in "${!entries[@]}"; do
    cp -r "${entries[$i]}" "$root/cp/$i"
    copied+="${copied:+:}$root/cp/$i"
  done
  chown -R 65534:65534 "$root"
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    test -x "$root/bin/velto" -a -w "$root" ||
    { echo "FAIL: $case_name: nobody cannot use $root"; rm -rf "$root"; exit 1; }
  # Whatever the case leaves running, root ends it and removes the tree.
  trap 'for f in $(find "$root" -name server.pid.txt); do
          p=$(cat "$f"); grep -q velto-server.jar "/proc/$p/cmdline" 2>/dev/null &&
            kill -KILL -- "-$p" 2>/dev/null
        done; rm -rf "$root"' EXIT
  setpriv --reuid=65534 --regid=65534 --clear-groups \
    env USER=nobody LOGNAME=nobody VELTO_E2E_ROOT="$root" \
    bash "$0" "$root/bin/velto" "$java" "$copied" "$case_name" \
    "${option_words:+$root/bin/option_words}"
  exit $?
fi

root=${VELTO_E2E_ROOT:-$(mktemp -d "${TMPDIR:-/tmp}/velto-e2e.XXXXXX")}
ws=$root/ws
export HOME=$root/home
mkdir -p "$HOME" "$ws/sub" "$root/nows"
touch "$ws/WORKSPACE"
ws=$(cd "$ws" && pwd -P)
unset TEST_TMPDIR VERBOSE_TAMSO_CLIENT JAVA_HOME
# The servers' memory policy reads this instead of /proc/meminfo: a busy machine must not stop
# the servers under test, and a case can make memory short.
export VELTO_TEST_MEMINFO=$root/meminfo
printf 'MemTotal: 16000000 kB\nMemAvailable: 8000000 kB\n' >"$VELTO_TEST_MEMINFO"
background_pids=()

# Every server under the case's directory, whatever HOME or output root it was given.
server_pids() {
  local f
  while IFS= read -r -d '' f; do
    cat "$f" && echo
  done < <(find "$root" -name server.pid.txt -print0)
}

is_server() {
  grep -q velto-server.jar "/proc/$1/cmdline" 2>/dev/null
}

cleanup() {
  local pid
  for pid in "${background_pids[@]}"; do
    kill -KILL "$pid" 2>/dev/null
  done
  for pid in $(server_pids); do
    if is_server "$pid"; then
      kill -KILL -- "-$pid" 2>/dev/null
    fi
  done
  rm -rf "$root"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $case_name: $*"
  while IFS= read -r -d '' f; do
    echo "--- $f"
    cat "$f"
  done < <(find "$root" \( -name jvm.out -o -name java.log \) -print0)
  exit 1
}

# Runs velto in the workspace's subdirectory, bounded in time; output in $root/out, $root/err.
v() {
  (cd "$ws/sub" && timeout 120 "$velto" "$@") >"$root/out" 2>"$root/err"
}

expect_rc() {
  local want=$1
  shift
  v "$@"
  local rc=$?
  [ "$rc" -eq "$want" ] || fail "velto $* exited $rc, not $want; stderr: $(cat "$root/err")"
}

# Waits until a command succeeds, for at most $1 seconds.
wait_for() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$deadline" ] || return 1
    sleep 0.1
  done
}

gone() { ! kill -0 "$1" 2>/dev/null; }

# Dead, if maybe not yet reaped: an init that reaps late keeps a zombie around.
dead() {
  local state
  state=$(sed 's/.*) //' "/proc/$1/stat" 2>/dev/null | cut -d' ' -f1)
  [ -z "$state" ] || [ "$state" = Z ]
}

info() {
  expect_rc 0 info "$1"
  cat "$root/out"
}

case_first_run_starts_server() {
  expect_rc 0 version
  grep -q '^Extracting Velto installation\.\.\.$' "$root/err" || fail "no extraction message"
  local key
  key=$(sed -n 's/^Install key: //p' "$root/out")
  [ ${#key} -eq 32 ] || fail "version shows no install key: $(cat "$root/out")"
  local ob
  ob=$(info output_base)
  local pid
  pid=$(cat "$ob/server/server.pid.txt")
  is_server "$pid" || fail "pid $pid is not a running server"
  local f
  for f in command_port request_cookie response_cookie; do
    [ "$(stat -c %a "$ob/server/$f")" = 600 ] || fail "$f is not mode 0600"
  done
  grep -q '^127\.0\.0\.1:[0-9]*$' "$ob/server/command_port" || fail "bad command_port"
  # The runtime inside the install data runs the server, not the build machine's JDK.
  local home
  home=$(info java_home)
  [[ $home == */install/$key/_embedded_binaries/embedded_tools/jdk ]] ||
    fail "server runs on $home"
}

case_second_run_reuses_server() {
  local first second
  first=$(info server_pid)
  second=$(info server_pid)
  [ "$first" = "$second" ] || fail "second run used server $second, not $first"
  grep -q Extracting "$root/err" && fail "extracted again"
  [ ! -s "$root/err" ] || fail "second run printed on stderr: $(cat "$root/err")"
}

case_info_reports_directories() {
  local md5
  md5=$(printf %s "$ws" | md5sum | cut -c1-32)
  expect_rc 0 info
  grep -qx "workspace: $ws" "$root/out" || fail "workspace: $(cat "$root/out")"
  grep -qx "client_cwd: $ws/sub" "$root/out" || fail "client_cwd"
  grep -Eqx "output_base: $HOME/\.cache/velto/_velto_[^/]+/$md5" "$root/out" ||
    fail "output base is not the per-user root joined with $md5: $(grep output_base "$root/out")"
  local ob
  ob=$(info output_base)
  [ -d "$ob/server" ] || fail "reported output base $ob has no server directory"
  expect_rc 2 info no_such_key
  grep -q "unknown key: 'no_such_key'" "$root/err" || fail "no message for a bad key"
}

case_changed_jvm_args_restart() {
  local first second third ob
  ob=$(info output_base)
  first=$(info server_pid)
  expect_rc 0 --host_jvm_args=-Dvelto.e2e=1 info server_pid
  second=$(cat "$root/out")
  grep -q "WARNING: Running Velto server needs to be killed, because the startup options are different." \
    "$root/err" || fail "no restart warning: $(cat "$root/err")"
  [ "$first" != "$second" ] || fail "server $first was not restarted"
  wait_for 10 gone "$first" || fail "old server $first still runs"
  tr '\0' '\n' <"/proc/$second/cmdline" | grep -qx -- -Dvelto.e2e=1 ||
    fail "new server lacks the JVM flag"
  grep -q "server started for it: new_options" "$ob/java.log" || fail "no restart reason logged"
  expect_rc 0 --host_jvm_args=-Dvelto.e2e=1 info server_pid
  third=$(cat "$root/out")
  [ "$second" = "$third" ] || fail "same options restarted the server again"
}

case_interrupt_cancels_sleep() {
  local pid_before
  pid_before=$(info server_pid)
  (cd "$ws/sub" && exec "$velto" sleep 30) >"$root/sleep.out" 2>"$root/sleep.err" &
  local launcher=$!
  background_pids+=("$launcher")
  wait_for 60 grep -q 'sleep: 1 of 30' "$root/sleep.err" || fail "sleep shows no progress"
  kill -INT "$launcher"
  wait_for 15 gone "$launcher" || fail "launcher still runs 15 s after Ctrl-C"
  wait "$launcher"
  local rc=$?
  [ "$rc" -eq 8 ] || fail "cancelled sleep exited $rc, not 8: $(cat "$root/sleep.err")"
  grep -q 'Velto caught interrupt signal; shutting down.' "$root/sleep.err" ||
    fail "no interrupt message"
  grep -q 'sleep: interrupted after' "$root/sleep.err" || fail "server did not report the cancel"
  # A cancel stops the command, not the server.
  [ "$(info server_pid)" = "$pid_before" ] || fail "server changed after a cancel"
}

# The archive of the server's classes that server $1 was started to use.
named_archive() {
  tr '\0' '\n' <"/proc/$1/cmdline" | sed -n 's/^-XX:SharedArchiveFile=[^:]*://p' | head -n 1
}

# Whether a JVM that makes a class archive runs for this case.
dumping() {
  pgrep -f -- "velto\.server\.ClassArchive $root/" >/dev/null
}

# Whether the archive's directory holds the archive and its lock and nothing else.
only_archive_and_lock() {
  [ "$(LC_ALL=C ls "$(dirname "$1")")" = "$(basename "$1")
lock" ]
}

case_class_archive_made_once_and_used() {
  local first second ob archive install
  ob=$(info output_base)
  first=$(info server_pid)
  archive=$(named_archive "$first")
  [ -n "$archive" ] || fail "server $first names no class archive"
  wait_for 120 test -f "$archive" || fail "no class archive at $archive"
  # Its appearance changes nothing the launcher compares: the same server serves on.
  second=$(info server_pid)
  [ "$second" = "$first" ] || fail "server $first was replaced by $second"
  # It goes with the install base, and the attempt leaves nothing else.
  install=$(info install_base)
  [ "$(ls "$(dirname "$install")")" = "$(basename "$install")" ] ||
    fail "left beside the install base: $(ls "$(dirname "$install")")"
  wait_for 30 only_archive_and_lock "$archive" || fail "left: $(ls "$(dirname "$archive")")"
  expect_rc 0 shutdown
  wait_for 10 gone "$first" || fail "server $first still runs after shutdown"
  second=$(info server_pid)
  grep -qF "$archive" "/proc/$second/maps" || fail "server $second does not map $archive"
  grep -qi 'shared archive\|cds' "$ob/server/jvm.out" && fail "JVM complained: $(cat "$ob/server/jvm.out")"
  return 0
}

# Whatever is found in the archive's place, no JVM uses it or says so, even in batch mode, where
# what the JVM prints is the command's output; a server makes the archive anew.
case_class_archive_repaired() {
  local pid archive good install damage release
  pid=$(info server_pid)
  install=$(info install_base)
  release=$(info release)
  archive=$(named_archive "$pid")
  wait_for 120 test -f "$archive" || fail "no class archive at $archive"
  good=$root/good.jsa
  cp "$archive" "$good"
  for damage in empty cut_short garbage writable_by_all older_archive reextracted; do
    expect_rc 0 shutdown
    wait_for 10 gone "$pid" || fail "server $pid still runs after shutdown"
    chmod u+w "$archive"
    case $damage in
      empty) : >"$archive" ;;
      cut_short) head -c 4096 "$good" >"$archive" ;;
      garbage) head -c 100000 /dev/urandom >"$archive" ;;
      writable_by_all) cp "$good" "$archive" && chmod 0666 "$archive" ;;
      # One made for the install base as it was (elsewhere, or before a restore).
      older_archive) mv "$archive" "$(dirname "$archive")/0123456789abcdef0123456789abcdef.jsa" ;;
      # As the launcher's message about a corrupt installation asks.
      reextracted)
        rm -rf "$install"
        expect_rc 0 --batch info release
        ;;
    esac
    expect_rc 0 --batch info release
    [ ! -s "$root/err" ] || fail "$damage: batch run printed: $(cat "$root/err")"
    [ "$(cat "$root/out")" = "$release" ] || fail "$damage: batch run printed $(cat "$root/out")"
    expect_rc 0 info server_pid
    pid=$(cat "$root/out")
    # Its name follows the jar, which an extraction stamps anew.
    archive=$(named_archive "$pid")
    wait_for 120 only_archive_and_lock "$archive" ||
      fail "$damage: not remade: $(ls -l "$(dirname "$archive")")"
  done
  expect_rc 0 shutdown
  wait_for 10 gone "$pid" || fail "server $pid still runs after shutdown"
  pid=$(info server_pid)
  grep -qF "$archive" "/proc/$pid/maps" || fail "server $pid does not map $archive"
}

# Servers of one install base started together make the archive once, one JVM at a time.
case_class_archive_one_dump_at_a_time() {
  local i pids=() most=0 n archive
  for i in 1 2 3 4 5 6; do
    mkdir -p "$root/ws$i"
    touch "$root/ws$i/WORKSPACE"
    (cd "$root/ws$i" && timeout 120 "$velto" info server_pid >"$root/pid$i" 2>/dev/null) &
    pids+=($!)
  done
  background_pids+=("${pids[@]}")
  for i in "${pids[@]}"; do
    wait "$i" || fail "a launcher failed"
  done
  archive=$(named_archive "$(cat "$root/pid1")")
  local deadline=$((SECONDS + 120))
  until only_archive_and_lock "$archive"; do
    n=$(pgrep -c -f -- "velto\.server\.ClassArchive $root/")
    [ "$n" -le "$most" ] || most=$n
    [ "$SECONDS" -lt "$deadline" ] || fail "no archive at $archive: $(ls "$(dirname "$archive")")"
    sleep 0.05
  done
  [ "$most" -le 1 ] || fail "$most dumping JVMs at once"
  n=$(find "$root" -name java.log -exec cat {} + | grep -c "Archived the server's classes")
  [ "$n" -eq 1 ] || fail "the archive was made $n times"
}

# What a dump that is cut off leaves goes: at once when the server is shut down, and with the
# next server when it was killed.
case_class_archive_dumps_cut_off_leave_nothing() {
  local pid archive how
  pid=$(info server_pid)
  archive=$(named_archive "$pid")
  for how in shutdown kill_server; do
    wait_for 60 dumping || fail "$how: no dump seen"
    case $how in
      shutdown)
        expect_rc 0 shutdown
        wait_for 10 gone "$pid" || fail "server $pid still runs after shutdown"
        # (The archive itself, should the dump have ended just before.)
        [ -z "$(ls "$(dirname "$archive")" | grep -vx -e lock -e "$(basename "$archive")")" ] ||
          fail "left after shutdown: $(ls "$(dirname "$archive")")"
        ;;
      # The server alone: its dumping JVM ends by itself.
      kill_server) kill -KILL "$pid" ;;
    esac
    wait_for 10 gone "$pid" || fail "server $pid still runs"
    pid=$(info server_pid)
  done
  wait_for 120 only_archive_and_lock "$archive" ||
    fail "not cleaned up: $(ls -l "$(dirname "$archive")")"
}

# A JVM that crashes leaves its report beside the server's files, not in the workspace.
case_crash_log_in_server_directory() {
  local ob jdk flag
  expect_rc 0 info output_base java_home
  ob=$(sed -n 's/^output_base: //p' "$root/out")
  jdk=$(sed -n 's/^java_home: //p' "$root/out")
  expect_rc 0 shutdown
  # An archive cut short, named by the user, crashes the JVM as it starts.
  "$jdk/bin/java" -XX:ArchiveClassesAtExit="$root/top.jsa" -version >/dev/null 2>&1
  head -c 4096 "$root/top.jsa" >"$root/cut.jsa"
  flag=--host_jvm_args=-XX:SharedArchiveFile=$jdk/lib/server/classes.jsa:$root/cut.jsa
  expect_rc 37 "$flag" info
  compgen -G "$ob/server/hs_err_pid*.log" >/dev/null || fail "no crash log in $ob/server"
  v "$flag" --batch info
  [ $? -ne 0 ] || fail "the batch JVM did not crash"
  compgen -G "$ob/hs_err_pid*.log" >/dev/null || fail "no crash log of the batch JVM in $ob"
  [ -z "$(find "$ws" -name 'hs_err*')" ] || fail "crash log in the workspace"
}

case_shutdown_leaves_no_process() {
  local pid
  pid=$(info server_pid)
  expect_rc 0 shutdown
  wait_for 10 gone "$pid" || fail "server $pid still runs after shutdown"
  [ -z "$(pgrep -g "$pid")" ] || fail "processes left in group $pid: $(pgrep -g "$pid")"
}

# `velto shutdown && velto build`: shutdown returns once the server is dead, so the next
# command finds no stopping server to kill.
case_shutdown_then_command_starts_cleanly() {
  local pid ob
  pid=$(info server_pid)
  ob=$(info output_base)
  expect_rc 0 shutdown
  dead "$pid" || fail "server $pid still runs after velto shutdown returned"
  expect_rc 0 echo hi
  [ "$(cat "$root/out")" = hi ] || fail "echo printed $(cat "$root/out")"
  grep -q 'Killed non-responsive' "$root/err" && fail "the next command killed: $(cat "$root/err")"
  grep -q "server started for it: pid_file_but_no_server" "$ob/java.log" ||
    fail "restart reason: $(grep 'server started for it' "$ob/java.log")"
}

case_batch_outside_workspace() {
  (cd "$root/nows" && timeout 120 "$velto" echo a 'b c') >"$root/out" 2>"$root/err" ||
    fail "batch echo failed: $(cat "$root/err")"
  [ "$(cat "$root/out")" = "$(printf 'a\nb c')" ] || fail "batch echo printed $(cat "$root/out")"
  (cd "$root/nows" && timeout 120 "$velto" exit 5) >/dev/null 2>&1
  local rc=$?
  [ "$rc" -eq 5 ] || fail "batch exit 5 exited $rc"
  # The JVM replaced the launcher in the foreground: same process, and no server left behind.
  (cd "$root/nows" && exec "$velto" info server_pid) >"$root/out" 2>"$root/err" &
  local launcher=$!
  background_pids+=("$launcher")
  wait_for 60 gone "$launcher" || fail "batch info did not end"
  wait "$launcher" || fail "batch info failed: $(cat "$root/err")"
  [ "$(cat "$root/out")" = "$launcher" ] || fail "batch ran in $(cat "$root/out"), not $launcher"
  expect_rc 0 --batch info server_mode
  [ "$(cat "$root/out")" = batch ] || fail "--batch in a workspace did not run in batch mode"
  # What the JVM prints would be the command's.
  [ ! -s "$root/err" ] || fail "batch mode printed on stderr: $(cat "$root/err")"
  [ -z "$(server_pids)" ] || fail "batch mode started a server"
}

case_wrong_cookie_refused() {
  local ob
  ob=$(info output_base)
  timeout 120 "$java" -cp "$classpath" com.strovan.velto.server.VeltoClient "$ob/server" \
    >"$root/out" 2>"$root/err" || fail "$(cat "$root/out" "$root/err")"
  grep -q 'wrong cookies refused' "$root/out" || fail "client did not check"
}

case_java_log_single_line() {
  expect_rc 0 echo "two
lines"
  expect_rc 2 "bad
command"
  local ob
  ob=$(info output_base)
  local log=$ob/java.log
  grep -q "'bad\\\\ncommand'" "$log" || fail "the bad command is not logged on one line"
  local bad
  bad=$(grep -Evc '^[0-9]{4}-[0-9]{2}-[0-9]{2} [0-9:.]{12} [A-Z]+ \[[0-9]+\] ' "$log")
  [ "$bad" -eq 0 ] || fail "$bad line(s) of java.log are not records: $(cat "$log")"
}

# Compares a file with the bytes of its arguments, one per line.
same_bytes() {
  local file=$1
  shift
  cmp -s "$file" <(printf '%s\n' "$@") ||
    fail "expected $(printf '%s\n' "$@" | od -An -c), got $(od -An -c "$file")"
}

# File names and arguments are bytes: whatever the system's locales, they reach the server's
# JVM and come back unchanged, in server and in batch mode.
case_non_ascii_paths() {
  local rows=(
    # home, workspace, output user root ("" for the default), in UTF-8 and in bytes that are
    # not UTF-8
    "höme|wés|"
    $'h\xf6me|w\xe9s|'
    $'home|w\xc3\xa9s|r\xc3\xb6\xff'
  )
  local arg=$'\xff\xc3\xa9 \x80'
  local i=0 row home_name ws_name root_name dir md5 base pid
  for row in "${rows[@]}"; do
    i=$((i + 1))
    IFS='|' read -r home_name ws_name root_name <<<"$row"
    dir=$root/$i
    HOME=$dir/$home_name
    ws=$dir/$ws_name
    mkdir -p "$HOME" "$ws/sub"
    touch "$ws/WORKSPACE"
    local flags=()
    if [ -n "$root_name" ]; then
      flags=("--output_user_root=$dir/$root_name")
    fi
    md5=$(printf %s "$ws" | md5sum | cut -c1-32)
    expect_rc 0 "${flags[@]}" info workspace output_base server_mode install_base java_home
    if [ -n "$root_name" ]; then
      base=$dir/$root_name/$md5
    else
      base=$(sed -n 's/^output_base: //p' "$root/out")
      [[ $base == "$HOME/.cache/velto/_velto_"*"/$md5" ]] || fail "output base $base"
    fi
    local install
    install=$(sed -n 's/^install_base: //p' "$root/out")
    [[ $install == "${base%/*}/install/"* ]] || fail "install base $install"
    same_bytes "$root/out" "workspace: $ws" "output_base: $base" "server_mode: server" \
      "install_base: $install" "java_home: $install/_embedded_binaries/embedded_tools/jdk"
    pid=$(cat "$base/server/server.pid.txt")
    is_server "$pid" || fail "no server runs for $base"
    expect_rc 0 "${flags[@]}" echo "$arg" "$ws"
    same_bytes "$root/out" "$arg" "$ws"
    expect_rc 0 "${flags[@]}" info server_pid
    [ "$(cat "$root/out")" = "$pid" ] || fail "server $pid was not reused"
    expect_rc 0 "${flags[@]}" --batch info workspace server_mode
    same_bytes "$root/out" "workspace: $ws" "server_mode: batch"
    expect_rc 0 "${flags[@]}" --batch echo "$arg"
    same_bytes "$root/out" "$arg"
  done
}

# A server that stops by itself logs its end and takes its connection files with it. Its idle
# time runs from its start, and a request of the launcher that started it must come within it:
# a second would be a bet on a busy machine's scheduler.
case_idle_server_stops_in_order() {
  local pid ob
  expect_rc 0 --max_idle_secs=5 info server_pid output_base
  pid=$(sed -n 's/^server_pid: //p' "$root/out")
  ob=$(sed -n 's/^output_base: //p' "$root/out")
  wait_for 60 gone "$pid" || fail "idle server $pid still runs"
  grep -q "Shutting down: idle" "$ob/java.log" || fail "no reason logged: $(cat "$ob/java.log")"
  grep -q "Stopped$" "$ob/java.log" || fail "no end logged: $(cat "$ob/java.log")"
  local f
  for f in command_port request_cookie response_cookie; do
    [ ! -e "$ob/server/$f" ] || fail "$f left behind"
  done
}

# Sets $value to what a startup option of the table gets in the runs below, by its name and
# kind; a new option of another kind, or one that needs a particular value, fails here until it
# has one.
option_value() {
  local name=$1 kind=$2
  case $name:$kind in
    host_javabase:*) value=$java_home ;;
    host_jvm_args:*) value=-Dvelto.e2e=1 ;;
    *:dir) value=$root/options/$name ;;
    *:file) value=/dev/null ;;
    *:value) value=77 ;;
    *) fail "no value for --$name of kind $kind" ;;
  esac
}

# Every option the server is told of (from the launcher's option table, so that a new one is
# covered by itself) reaches a server that knows it: nothing is logged as ignored. Two runs give
# each switch both its forms: the positive ones with --batch, the negative ones with a server.
# Left out: --host_jvm_debug, whose JVM waits for a debugger on a fixed port, and --command_port
# in server mode, which would bind a port that may be taken. The server's help is the table's.
case_every_startup_option_reaches_the_server() {
  [ -x "$option_words" ] || fail "no velto-startup-option-words given"
  local java_home
  java_home=$(info java_home)
  [ -x "$java_home/bin/java" ] || fail "no Java home: $java_home"
  local sent
  sent=$("$option_words" --sent) || fail "velto-startup-option-words --sent failed"
  local positive=() negative=() word kind name value
  while IFS=$'\t' read -r word kind; do
    name=${word#--}
    name=${name%=}
    case $word in
      --host_jvm_debug) ;;
      *=)
        option_value "$name" "$kind"
        positive+=("$word$value")
        [ "$name" = command_port ] || negative+=("$word$value")
        ;;
      --no*) negative+=("$word") ;;
      *) positive+=("$word") ;;
    esac
  done <<<"$sent"
  local ob=$root/options/output_base run mode words=()
  for run in positive:batch negative:server; do
    if [ "${run%:*}" = positive ]; then words=("${positive[@]}"); else words=("${negative[@]}"); fi
    expect_rc 0 "${words[@]}" info server_mode
    mode=$(cat "$root/out")
    [ "$mode" = "${run#*:}" ] || fail "the ${run%:*} run ran in $mode mode"
    grep -q -- "--max_idle_secs=77\|--batch" "$ob/java.log" ||
      fail "the ${run%:*} run left no log of its startup arguments: $(cat "$ob/java.log")"
    grep Ignoring "$ob/java.log" && fail "the server ignored startup arguments of the ${run%:*} run"
  done

  # The help lists each option of the table with its syntax, default and description.
  expect_rc 0 help startup_options
  local printed
  printed=$(awk '
    /^  --/ { syntax = substr($0, 3); getline description; getline default_line
              sub(/^      /, "", description); sub(/^      default: /, "", default_line)
              print syntax "\t" default_line "\t" description }' "$root/out")
  [ "$printed" = "$("$option_words" --help-entries)" ] ||
    fail "help startup_options differs from the option table: $(diff <(echo "$printed") \
      <("$option_words" --help-entries))"
}

# Runs velto in directory $1 with the other arguments; output in $root/out, $root/err.
v_in() {
  local dir=$1
  shift
  (cd "$dir" && timeout 120 "$velto" "$@") >"$root/out" 2>"$root/err" ||
    fail "velto $* in $dir failed: $(cat "$root/err")"
}

new_workspace() {
  mkdir -p "$root/$1"
  touch "$root/$1/WORKSPACE"
}

case_list_and_stop_servers() {
  new_workspace other
  local first second pid ob
  ob=$(info output_base)
  first=$(info server_pid)
  v_in "$root/other" info server_pid
  second=$(cat "$root/out")
  expect_rc 0 --list_servers
  [ "$(wc -l <"$root/out")" -eq 3 ] || fail "not a header and two servers: $(cat "$root/out")"
  for pid in "$first" "$second"; do
    # pid, state, idle_secs, answers ... release: both idle, both answer, a release label.
    awk -F'\t' -v pid="$pid" '$1 == pid && $2 == "idle" && $3 ~ /^[0-9]+$/ && $4 == "yes" &&
      $7 ~ /^[0-9]+\.[0-9]+\.[0-9]+ / && $9 == "no_daemon"' "$root/out" | grep -q . ||
      fail "server $pid is not listed as idle and answering: $(cat "$root/out")"
  done
  expect_rc 0 --stop_servers
  [ "$(grep -c '^Stopped the server of ' "$root/out")" -eq 2 ] || fail "stopped: $(cat "$root/out")"
  # It returns once they are gone (their zombies may wait for init a while), and in order.
  ! is_server "$first" && ! is_server "$second" || fail "a server still runs after the stop"
  grep -q "Shutting down: shutdown command" "$ob/java.log" || fail "no orderly shutdown logged"
  # Neither started a server.
  expect_rc 0 --list_servers
  [ "$(wc -l <"$root/out")" -eq 1 ] || fail "a server runs: $(cat "$root/out")"
}

# Memory made short: the idle servers exit, least recently used first; the busy one stays.
case_memory_short_idle_servers_exit_in_order() {
  local name pid=() base=()
  for name in least busy most; do
    new_workspace "$name"
    v_in "$root/$name" info server_pid output_base
    pid+=("$(sed -n 's/^server_pid: //p' "$root/out")")
    base+=("$(sed -n 's/^output_base: //p' "$root/out")")
  done
  (cd "$root/busy" && exec "$velto" sleep 120) >"$root/sleep.out" 2>"$root/sleep.err" &
  background_pids+=("$!")
  wait_for 60 grep -q 'sleep: 1 of 120' "$root/sleep.err" || fail "sleep shows no progress"
  v_in "$root/most" info server_pid
  printf 'MemTotal: 16000000 kB\nMemAvailable: 800000 kB\n' >"$VELTO_TEST_MEMINFO"
  wait_for 120 gone "${pid[0]}" || fail "the least recently used idle server still runs"
  wait_for 120 gone "${pid[2]}" || fail "the other idle server still runs"
  is_server "${pid[1]}" || fail "the busy server exited"
  local first second
  first=$(grep -m1 'Shutting down: memory is short' "${base[0]}/java.log" | cut -c1-23)
  second=$(grep -m1 'Shutting down: memory is short' "${base[2]}/java.log" | cut -c1-23)
  [ -n "$first" ] && [ -n "$second" ] || fail "no memory reason logged"
  [[ $first < $second ]] || fail "the more recently used server went first ($second, $first)"
}

if ! declare -F "case_$case_name" >/dev/null; then
  echo "unknown case: $case_name"
  exit 2
fi
"case_$case_name"
echo "PASS: $case_name"
