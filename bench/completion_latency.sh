#!/usr/bin/env bash
# How long one TAB takes in the velto completions, in bash and in zsh.
#
#   bench/completion_latency.sh [BUILD_DIR] [ROUNDS]
#
# bash: calls _velto as bash does on a TAB, ROUNDS (200) times per input, and
# prints the median per call. zsh: types each input and TAB ROUNDS/10 times
# into a real interactive zsh (zpty) whose completion function is wrapped to
# time itself, and prints the median. Inputs: the commands, all startup
# options, the info keys, a directory value.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build}")
rounds=${2:-200}
inputs=('velto ' 'velto --' 'velto info ' 'velto --output_base=')
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/adir" "$work/bdir"
cd "$work"

echo "bash ($(bash --version | head -1 | sed 's/.*version \([^ ]*\).*/\1/')), median of $rounds calls:"
for input in "${inputs[@]}"; do
  bash --norc --noprofile -c '
    source "$1"; compopt() { :; }; input=$2; rounds=$3
    read -ra COMP_WORDS <<<"$input"
    [[ $input == *" " ]] && COMP_WORDS+=("")
    [[ $input == *= ]] && COMP_WORDS=("${COMP_WORDS[@]/%=/}" "=")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); COMP_LINE=$input; COMP_POINT=${#input}
    times=()
    for ((r = 0; r < rounds; r++)); do
      t0=$EPOCHREALTIME; _velto; t1=$EPOCHREALTIME
      times+=($(( (${t1/./} - ${t0/./}) )))
    done
    printf "%s\n" "${times[@]}" | sort -n | sed -n "$((rounds / 2 + 1))p" |
      awk -v input="$input" -v n=${#COMPREPLY[@]} \
        "{ printf \"  %-24s %7.3f ms  (%d candidates)\n\", \"[\" input \"]\", \$1 / 1000, n }"
  ' _ "$build/completion/velto" "$input" "$rounds"
done

zrounds=$((rounds / 10 > 0 ? rounds / 10 : 1))
echo "zsh ($(zsh --version | cut -d' ' -f2)), median of $zrounds TABs:"
zsh -f -c '
  zmodload zsh/zpty
  fdir=$1 out=$2 rounds=$3; shift 3
  zpty z "zsh -f -i"
  zpty -w z "unsetopt autolist automenu listambiguous; setopt nobeep; zmodload zsh/datetime"
  zpty -w z "fpath=(${(q)fdir} \$fpath); autoload -Uz compinit; compinit -u -D"
  zpty -w z "_velto_timed() { local t=\$EPOCHREALTIME; _velto \"\$@\"; print -r -- \$(( (EPOCHREALTIME - t) * 1000 )) >>${(q)out} }; compdef _velto_timed velto; print -r -- ready >>${(q)out}"
  wait_lines() {
    local i
    for i in {1..600}; do
      [[ -f $out ]] && (( $(wc -l <$out) >= $1 )) && return 0
      sleep 0.05
    done
    print -u2 "zsh did not answer"; exit 1
  }
  wait_lines 1
  for input in "$@"; do
    : >$out
    for r in {1..$rounds}; do
      zpty -w -n z "$input"$'"'"'\t'"'"'
      zpty -w -n z $'"'"'\C-u'"'"'
      wait_lines $r
    done
    times=(${(on)${(f)"$(<$out)"}})
    printf "  %-24s %7.3f ms\n" "[$input]" $times[$(( rounds / 2 + 1 ))]
  done
  zpty -d z
' _ "$build/completion" "$work/zsh-times" "$zrounds" "${inputs[@]}"
