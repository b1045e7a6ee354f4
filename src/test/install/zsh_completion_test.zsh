#!/usr/bin/env zsh
# Drives the zsh completion of velto in a real interactive zsh (through a
# pseudo-terminal): types each case of the table, presses TAB, and reads what
# the completion system matched. compadd is wrapped so that every match it
# takes is also written to a file; PATH is empty, so a TAB that tried to run a
# program would find none.
#
#   zsh -f zsh_completion_test.zsh COMPLETION_DIR CASES
emulate -L zsh
setopt no_unset
zmodload zsh/zpty

fdir=${1:A}
cases=${2:A}
dir=$(mktemp -d)
out=$dir/matches
shown=$dir/shown
mkdir $dir/work $dir/work/adir $dir/work/bdir
: >$dir/work/afile

finish() {
  zpty -d velto_test 2>/dev/null
  rm -rf $dir
}
trap finish EXIT

# Waits for MARK to appear in the match file: a generous bound that only
# decides that the shell hangs.
await() {
  local i
  for i in {1..600}; do
    [[ -f $out ]] && grep -qx -- $1 $out && return 0
    sleep 0.05
  done
  print -u2 "FAIL: zsh did not answer within 30 seconds"
  return 1
}

HOME=$dir zpty velto_test 'zsh -f -i'
zpty -w velto_test "cd ${(q)dir}/work; unsetopt autolist automenu listambiguous; setopt nobeep"
zpty -w velto_test "fpath=(${(q)fdir} \$fpath); autoload -Uz compinit; compinit -u -D"
# A match that takes no space after it (-S '') is written with a trailing "@";
# what is shown for the matches (-d, as _describe gives it) goes to a file of
# its own.
zpty -w velto_test "compadd() { local -a m; builtin compadd -O m \"\$@\"; (( \${@[(I)-S]} )) && [[ -z \${@[\${@[(I)-S]}+1]} ]] && m=(\${^m}@); print -rl -- \$m >>${(q)out}; local d=\${@[(I)-d]}; (( d )) && print -rl -- \"\${(@P)\${@[d+1]}}\" >>${(q)shown}; builtin compadd \"\$@\" }"
zpty -w velto_test "(( \$+_comps[velto] )) && print -r -- @@ready >>${(q)out}; PATH="
await @@ready || exit 1

integer count=0 failures=0
local input expected rest got
local -a want
while IFS='|' read -r input expected rest; do
  [[ -z $input || $input == \#* ]] && continue
  (( count += 1 ))
  : >$out
  # The line, a TAB; then the line is cleared and a marker written.
  zpty -w -n velto_test "$input"$'\t'
  zpty -w velto_test $'\C-u'"print -r -- @@$count >>${(q)out}"
  await @@$count || exit 1
  got=${(j: :)${(ou)${(f)"$(grep -vx -e '' -e "@@$count" $out)"}}}
  # The bash column's nospace is zsh's empty suffix.
  if [[ $rest == *nospace* ]]; then
    want=(${(s: :)expected})
    want=(${^want}@)
    expected=${(j: :)want}
  fi
  if [[ $got != $expected ]]; then
    print -u2 -r -- "FAIL: '$input': got [$got], want [$expected]"
    (( failures += 1 ))
  fi
done <$cases

# Every command, help topic and startup option offered is shown with its
# description, the server's own text.
local line left
local -a matches
for input in 'velto ' 'velto --' 'velto help '; do
  (( count += 1 ))
  : >$out
  : >$shown
  zpty -w -n velto_test "$input"$'\t'
  zpty -w velto_test $'\C-u'"print -r -- @@$count >>${(q)out}"
  await @@$count || exit 1
  matches=(${(u)${(f)"$(grep -vx -e '' -e "@@$count" $out)"}%@})
  (( $#matches > 5 )) || { print -u2 "FAIL: '$input' offers only [$matches]"; (( failures += 1 )); }
  for word in $matches; do
    got=
    for line in ${(f)"$(<$shown)"}; do
      left=${line%% -- *}
      [[ $line == *' -- '?* && " ${=left} " == *" $word "* ]] && got=$line
    done
    if [[ -z $got ]]; then
      print -u2 -r -- "FAIL: '$input': $word is shown without a description"
      (( failures += 1 ))
    fi
  done
  if [[ $input == 'velto ' ]] && ! grep -q -- 'echo .*-- Prints its arguments, one per line\.' $shown; then
    print -u2 -r -- "FAIL: 'velto ': echo is not shown with the server's text: $(<$shown)"
    (( failures += 1 ))
  fi
done

if (( count == 0 )); then
  print -u2 "FAIL: no case read from $cases"
  exit 1
fi
(( failures == 0 )) || exit 1
print "zsh completion: $count cases pass"
