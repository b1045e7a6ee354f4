#!/usr/bin/env bash
# The server jar, and with it the install key, is the same bytes wherever it is built: merging
# the same inputs gives the same jar whatever the machine's time zone and locale.
#
# Usage: jar_merger_test.sh JAVA JAR_MERGER_SOURCE
set -u
java=$1
merger=$2

dir=$(mktemp -d "${TMPDIR:-/tmp}/velto-jar-merger.XXXXXX")
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $*"
  exit 1
}

mkdir -p "$dir/classes/com/x" "$dir/dep/com/y" "$dir/dep/META-INF/versions/9/com/y"
printf 'a' >"$dir/classes/com/x/A.class"
printf 'b' >"$dir/dep/com/y/B.class"
printf 'b9' >"$dir/dep/META-INF/versions/9/com/y/B.class"
(cd "$dir/dep" && zip -qrX ../dep.jar .) || fail "cannot make the input jar"

# name, then environment and JVM flags for one merge
merges=(
  "utc|TZ=UTC|"
  "new_york|TZ=America/New_York|"
  "tokyo|TZ=Asia/Tokyo|"
  "turkish|TZ=UTC|-Duser.language=tr -Duser.country=TR"
)
for row in "${merges[@]}"; do
  IFS='|' read -r name tz flags <<<"$row"
  # shellcheck disable=SC2086  # the flags are words
  env "$tz" timeout 120 "$java" $flags "$merger" "$dir/$name.jar" com.x.A \
    "$dir/classes" "$dir/dep.jar" || fail "merge $name failed"
done
for row in "${merges[@]:1}"; do
  name=${row%%|*}
  cmp "$dir/utc.jar" "$dir/$name.jar" || fail "the $name jar differs from the UTC one"
done
unzip -Z1 "$dir/utc.jar" | grep -q '^com/y/B.class$' || fail "B.class missing"
! unzip -Z1 "$dir/turkish.jar" | grep -qi versions || fail "a versioned entry was kept"
echo "PASS"
