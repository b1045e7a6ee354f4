#!/usr/bin/env bash
# Drives the bash completion of velto the way bash does, through COMP_WORDS and
# COMP_CWORD, for every case of the table, with no PATH: a TAB must run no
# program (so it can never start a server) and print nothing.
#
#   bash_completion_test.sh COMPLETION_SCRIPT CASES
set -uo pipefail
script=$(realpath "$1")
cases=$(realpath "$2")

dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
mkdir "$dir/adir" "$dir/bdir"
: >"$dir/afile"
cd "$dir" || exit 1

# shellcheck source=/dev/null
source "$script"
if [[ $(complete -p velto 2>/dev/null) != "complete -F _velto velto" ]]; then
  echo "FAIL: the script does not register _velto for velto" >&2
  exit 1
fi

# Outside a TAB compopt has nothing to change; here it records what it was asked.
compopt() { opts+=${opts:+ }$*; }

# Splits a command line into words as bash does with its default
# COMP_WORDBREAKS: at spaces, and "=" as a word of its own.
split() {
  local line=$1 word part
  COMP_WORDS=()
  for word in $line; do
    while [[ $word == *=* ]]; do
      part=${word%%=*}
      [[ -n $part ]] && COMP_WORDS+=("$part")
      COMP_WORDS+=("=")
      word=${word#*=}
    done
    [[ -n $word ]] && COMP_WORDS+=("$word")
  done
  # A line ending in a space completes a new, empty word.
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
}

failures=0
count=0
while IFS='|' read -r input expected want_opts; do
  [[ -z $input || $input == \#* ]] && continue
  count=$((count + 1))
  split "$input"
  COMP_LINE=$input
  COMP_POINT=${#input}
  opts=
  COMPREPLY=()
  printed=$(PATH= _velto 2>&1; echo x)
  # Run again in this shell to keep COMPREPLY (the subshell above shows output).
  opts=
  PATH= _velto >/dev/null 2>&1
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sed '/^$/d' | LC_ALL=C sort | tr '\n' ' ')
  got=${got% }
  if [[ $got != "$expected" || $opts != "$want_opts" || $printed != x ]]; then
    echo "FAIL: '$input': got [$got] compopt [$opts] printed [${printed%x}]," \
         "want [$expected] compopt [$want_opts]" >&2
    failures=$((failures + 1))
  fi
done <"$cases"

if ((count == 0)); then
  echo "FAIL: no case read from $cases" >&2
  exit 1
fi
((failures == 0)) || exit 1
echo "bash completion: $count cases pass"
