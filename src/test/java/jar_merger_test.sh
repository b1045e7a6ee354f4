#!/usr/bin/env bash
# Tests of the merge that packs the server and its dependencies into one jar.
#
# Usage: jar_merger_test.sh JAVA JAR_MERGER_SOURCE CASE
#   CASE  the name of one case below
set -u
java=$1
merger=$2
case_name=$3

dir=$(mktemp -d "${TMPDIR:-/tmp}/velto-jar-merger.XXXXXX")
trap 'rm -rf "$dir"' EXIT

fail() {
  echo "FAIL: $case_name: $*"
  exit 1
}

# Writes the files given as PATH=CONTENT pairs into the jar $1.
make_jar() {
  local jar=$1 pair src
  shift
  src=$(mktemp -d "$dir/src.XXXXXX")
  for pair in "$@"; do
    mkdir -p "$(dirname "$src/${pair%%=*}")"
    printf '%s' "${pair#*=}" >"$src/${pair%%=*}"
  done
  (cd "$src" && zip -qrX "$jar" .) || fail "cannot make $jar"
}

# Merges the inputs into $dir/out.jar; the merger's messages in $dir/err.
merge() {
  timeout 120 "$java" "$merger" "$dir/out.jar" com.x.A "$@" 2>"$dir/err"
}

# Fails unless the entry $1 of the merged jar holds exactly $2.
expect_entry() {
  local got
  got=$(unzip -p "$dir/out.jar" "$1" 2>/dev/null; printf x)
  [ "${got%x}" = "$2" ] || fail "$1 holds <${got%x}>, not <$2>"
}

# The server jar, and with it the install key, is the same bytes wherever it is built: merging
# the same inputs gives the same jar whatever the machine's time zone and locale.
case_IsReproducible() {
  mkdir -p "$dir/classes/com/x"
  printf 'a' >"$dir/classes/com/x/A.class"
  make_jar "$dir/dep.jar" com/y/B.class=b META-INF/versions/9/com/y/B.class=b9 \
    META-INF/license.txt=l
  # name, then environment and JVM flags for one merge
  local merges=(
    "utc|TZ=UTC|"
    "new_york|TZ=America/New_York|"
    "tokyo|TZ=Asia/Tokyo|"
    "turkish|TZ=UTC|-Duser.language=tr -Duser.country=TR"
  )
  local row name tz flags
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
  unzip -Z1 "$dir/turkish.jar" | grep -q '^META-INF/licenses/dep/META-INF/license.txt$' ||
    fail "a licence in lower case was not kept as one"
}

# Two inputs with different bytes under one path would leave the jar with whichever came first:
# the merge refuses, names the path and both inputs, and writes nothing. Equal copies are fine.
case_RefusesDifferingDuplicates() {
  mkdir -p "$dir/classes/com/y"
  printf 'b' >"$dir/classes/com/y/B.class"
  make_jar "$dir/dep.jar" com/y/B.class=b com/y/C.class=c
  make_jar "$dir/same.jar" com/y/B.class=b com/y/C.class=c
  make_jar "$dir/other.jar" com/y/C.class=C2
  merge "$dir/classes" "$dir/dep.jar" "$dir/same.jar" ||
    fail "equal copies refused: $(cat "$dir/err")"
  expect_entry com/y/B.class b
  rm "$dir/out.jar"

  make_jar "$dir/late.jar" com/y/B.class=different
  # the inputs in order, the path they disagree on, the input that has it first, the later one
  local rows=(
    "dep.jar other.jar|com/y/C.class|dep.jar|other.jar"
    "classes late.jar|com/y/B.class|classes|late.jar"
  )
  local row inputs path first later input args
  for row in "${rows[@]}"; do
    IFS='|' read -r inputs path first later <<<"$row"
    args=()
    for input in $inputs; do
      args+=("$dir/$input")
    done
    merge "${args[@]}"
    local rc=$?
    [ "$rc" -eq 1 ] || fail "merging a differing $path exited $rc, not 1"
    local err
    err=$(cat "$dir/err")
    for word in "$path" "$dir/$first" "$dir/$later"; do
      [[ "$err" == *"$word"* ]] || fail "the message does not name $word: $err"
    done
    [ "$(wc -l <"$dir/err")" -eq 1 ] || fail "not one line: $err"
    [ -z "$(find "$dir" -maxdepth 1 -name 'out.jar*')" ] || fail "a jar was written for $path"
  done
}

# Every dependency's licence and notice texts reach the merged jar, each under its own jar's
# name, even where the jars use the same file names; a class whose name merely starts like one
# stays where it is.
case_KeepsEveryLicence() {
  make_jar "$dir/dep.jar" com/y/B.class=b META-INF/LICENSE.txt=dep-licence \
    META-INF/NOTICE=dep-notice com/y/License.class=class
  make_jar "$dir/other.jar" com/z/C.class=c META-INF/LICENSE.txt=other-licence \
    META-INF/NOTICE=other-notice LICENSE=other-root-licence META-INF/licenses/asm.txt=asm
  make_jar "$dir/same.jar" META-INF/LICENSE.txt=dep-licence
  merge "$dir/dep.jar" "$dir/other.jar" "$dir/same.jar" || fail "merge failed: $(cat "$dir/err")"
  local pair
  for pair in \
    META-INF/licenses/dep/META-INF/LICENSE.txt=dep-licence \
    META-INF/licenses/dep/META-INF/NOTICE=dep-notice \
    META-INF/licenses/other/META-INF/LICENSE.txt=other-licence \
    META-INF/licenses/other/META-INF/NOTICE=other-notice \
    META-INF/licenses/other/LICENSE=other-root-licence \
    META-INF/licenses/other/META-INF/licenses/asm.txt=asm \
    META-INF/licenses/same/META-INF/LICENSE.txt=dep-licence \
    com/y/License.class=class; do
    expect_entry "${pair%%=*}" "${pair#*=}"
  done
}

# Some resources are read from every jar on the class path and are merged, not chosen: service
# registrations (each provider once, comments dropped) and netty's version records.
case_MergesServiceFilesAndNettyVersions() {
  local nl=$'\n'
  make_jar "$dir/dep.jar" "META-INF/services/p.S=# providers${nl}a.One${nl}b.Two${nl}" \
    "META-INF/io.netty.versions.properties=netty-buffer.version=4.1${nl}"
  make_jar "$dir/other.jar" "META-INF/services/p.S=b.Two${nl}c.Three # the last" \
    "META-INF/io.netty.versions.properties=#built${nl}netty-codec.version=4.1"
  merge "$dir/dep.jar" "$dir/other.jar" || fail "merge failed: $(cat "$dir/err")"
  expect_entry META-INF/services/p.S "a.One${nl}b.Two${nl}c.Three${nl}"
  expect_entry META-INF/io.netty.versions.properties \
    "netty-buffer.version=4.1${nl}#built${nl}netty-codec.version=4.1${nl}"
}

if ! declare -F "case_$case_name" >/dev/null; then
  echo "unknown case: $case_name"
  exit 2
fi
"case_$case_name"
echo "PASS: $case_name"
