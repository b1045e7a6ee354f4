#!/usr/bin/env bash
# The launcher, the server's help, the manual page and the completions tell
# the same story: the same startup options (with the forms the launcher
# takes; the completions leave out the aliases kept for compatibility), the
# same commands, the same info keys. The help and the info keys
# come from the real server, run in batch mode with the packaged velto; the
# completions' startup options come from the launcher.
#
#   reference_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "$1")
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir "$tmp/home" "$tmp/cwd"
cd "$tmp/cwd"

failures=0
same() {
  local what=$1 a_name=$2 a=$3 b_name=$4 b=$5
  if [[ $a != "$b" ]]; then
    echo "FAIL: $what differ between $a_name (<) and $b_name (>):" >&2
    diff <(echo "$a") <(echo "$b") >&2 || true
    failures=$((failures + 1))
  fi
}

# Outside a workspace velto runs the command in batch mode: no server stays.
velto() {
  env -i HOME="$tmp/home" PATH=/usr/bin:/bin timeout 300 "$build/velto" \
    --output_user_root="$tmp/root" "$@" 2>"$tmp/stderr" ||
    { echo "FAIL: velto $* failed: $(cat "$tmp/stderr")" >&2; exit 1; }
}

# Expands option syntaxes (--[no]NAME, --NAME=<value>, --NAME), each followed
# by its description on the next line, into the words the launcher takes;
# with "aliases", the aliases kept for compatibility ("alias: NAME") too.
expand() {
  local syntax description name names alias=
  while IFS= read -r syntax && IFS= read -r description; do
    names=${syntax#--}
    names=${names#\[no\]}
    names=${names%%=*}
    [[ ${1:-} == aliases ]] &&
      alias=$(sed -n 's/.*alias: \([a-z_]*\).*/\1/p' <<<"$description")
    for name in $names $alias; do
      case $syntax in
        --\[no\]*) printf -- '--%s\n--no%s\n' "$name" "$name" ;;
        *=*) printf -- '--%s=\n' "$name" ;;
        *) printf -- '%s\n' "${syntax/$names/$name}" ;;
      esac
    done
  done | LC_ALL=C sort
}

# The completion's candidates for a command line ending in the current word.
completes() {
  (
    # shellcheck source=/dev/null
    source "$build/completion/velto"
    compopt() { :; }
    COMP_WORDS=("$@")
    COMP_CWORD=$(($# - 1))
    COMP_LINE="$*"
    COMP_POINT=${#COMP_LINE}
    _velto
    printf '%s\n' "${COMPREPLY[@]}"
  ) | sed '/^$/d' | LC_ALL=C sort
}

# The manual's entries of one section (.TP, then the entry's line), with
# the roff markup taken off; for the options also the description line.
man_entries() {
  local section=$1 lines=$2
  awk -v section="$section" -v lines="$lines" '
    /^\.SH / { in_section = ($0 == ".SH " section); next }
    in_section && /^\.TP$/ { take = lines; next }
    in_section && take > 0 { print; take-- }' "$build/velto.1" |
    sed 's/\\f[BIR]//g; s/\\-/-/g; s/^\.B //'
}

# Startup options.
help=$(velto help startup_options)
help_entries=$(grep -A1 '^  --' <<<"$help" | grep -v '^--$' | sed 's/^ *//')
from_help=$(expand <<<"$help_entries")
[[ -n $from_help ]] || { echo "FAIL: no option in help startup_options: $help" >&2; exit 1; }
# The completion offers no alias; the launcher takes every word the help and
# the manual name, aliases included, and no other.
same "startup options" "help startup_options" "$from_help" completion "$(completes velto --)"
same "startup options" "help startup_options" "$(expand aliases <<<"$help_entries")" \
  "the manual" "$(man_entries "STARTUP OPTIONS" 2 | sed 's/=.*/=<v>/' | expand aliases)"
same "startup options" launcher "$(cut -f1 "$build/reference/startup_option_words.txt" |
  LC_ALL=C sort)" "help startup_options" "$(expand aliases <<<"$help_entries")"

# Commands.
commands=$(velto help | sed -n '/^Commands:$/,/^$/p' | sed -n 's/^  \([a-z_]*\) .*/\1/p' |
  LC_ALL=C sort)
[[ -n $commands ]] || { echo "FAIL: no command in velto help" >&2; exit 1; }
same commands "velto help" "$commands" completion "$(completes velto '')"
same commands "velto help" "$commands" "the manual" "$(man_entries COMMANDS 1 | LC_ALL=C sort)"
same "help topics" "velto help" "$(printf '%s\nstartup_options\n' "$commands" | LC_ALL=C sort)" \
  completion "$(completes velto help '')"

# Info keys.
keys=$(velto info | sed -n 's/^\([a-z_]*\): .*/\1/p; s/^\([a-z_]*\):$/\1/p' | LC_ALL=C sort)
[[ -n $keys ]] || { echo "FAIL: no key in velto info" >&2; exit 1; }
same "info keys" "velto info" "$keys" completion "$(completes velto info '')"

((failures == 0)) || exit 1
echo "the launcher, help, manual and completions agree"
