#!/usr/bin/env bash
# Installs velto from a build tree into scratch directories and runs what was
# installed; never touches the machine's own system.
#
#   install_test.sh SOURCE_DIR BUILD_DIR CASE
#
# CASE is one of:
#   prefix   cmake --install BUILD_DIR --prefix P
#   destdir  DESTDIR=D cmake --install BUILD_DIR --prefix /usr/local
#   deb      cpack -G DEB, then dpkg-deb --info, dpkg-deb -x and lintian of both
#            packages
# Each installs exactly the expected files, an ELF part without symbols or
# debug sections that points at its debug file by build id and loads no
# shared library beyond libc and zlib (the .deb depends on exactly their
# packages), the archive of build/velto, a manual page that renders, and a
# velto that runs "version" (by its path and through PATH) in a sample
# workspace and then "shutdown".
set -euo pipefail
source_dir=$(realpath "$1")
build=$(realpath "$2")
case=$3

tmp=$(mktemp -d)
velto_run=()
cleanup() {
  # A server the test started is stopped even when a check failed.
  if ((${#velto_run[@]})); then
    (cd "$tmp/ws" && timeout 60 "${velto_run[@]}" shutdown >/dev/null 2>&1) || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

fail() {
  echo "FAIL ($case): $*" >&2
  exit 1
}

build_id() {
  readelf --notes "$1" 2>/dev/null | sed -n 's/.*Build ID: \([0-9a-f]*\).*/\1/p'
}

# The files under ROOT, relative to it, sorted.
listing() {
  (cd "$1" && find . -type f | sed 's|^\./||' | LC_ALL=C sort)
}

expected_files() {
  local prefix=$1 doc
  {
    echo "$prefix/bin/velto"
    echo "$prefix/share/bash-completion/completions/velto"
    echo "$prefix/share/zsh/vendor-completions/_velto"
    echo "$prefix/share/man/man1/velto.1.gz"
    echo "$prefix/share/doc/velto/README.md"
    echo "$prefix/share/doc/velto/copyright"
    echo "$prefix/share/doc/velto/changelog.gz"
    for doc in $(cd "$source_dir" && find docs -type f); do
      echo "$prefix/share/doc/velto/$doc"
    done
  } | sed 's|^/||' | LC_ALL=C sort
}

check_files() {
  local root=$1 prefix=$2
  local want got
  want=$(expected_files "$prefix")
  got=$(listing "$root")
  [[ $got == "$want" ]] || fail "installed files differ:
$(diff <(echo "$want") <(echo "$got") || true)"
}

# The shared libraries an executable loads (its NEEDED entries).
needed() {
  readelf --dynamic "$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p'
}

# With gRPC and the C++ runtime linked in, the launcher loads only the C
# library (shared, so that NSS serves users from LDAP or SSSD) and zlib;
# each with the package that ships it.
declare -A base_library_package=(
  [libc.so.6]=libc6 [libm.so.6]=libc6 [ld-linux-x86-64.so.2]=libc6
  [libz.so.1]=zlib1g)

check_needed() {
  local velto=$1 libs lib
  libs=$(needed "$velto")
  grep -qx 'libc\.so\.6' <<<"$libs" || fail "$velto does not load the shared C library: $libs"
  # A shared gRPC or a sanitizer runtime brings libraries of its own.
  [[ -z ${VELTO_SHARED_DEPENDENCIES:-} ]] || return 0
  for lib in $libs; do
    [[ -n ${base_library_package[$lib]:-} ]] ||
      fail "$velto loads $lib, more than the base libraries:" $libs
  done
}

check_elf() {
  local velto=$1 sections
  sections=$(readelf --section-headers --wide "$velto")
  if grep -Eq ' \.(debug_[a-z_]+|zdebug_[a-z_]+|symtab) ' <<<"$sections"; then
    fail "$velto keeps debug sections or symbols:
$(grep -E ' \.(debug|zdebug|symtab)' <<<"$sections")"
  fi
  grep -q ' \.gnu_debuglink ' <<<"$sections" || fail "$velto has no .gnu_debuglink"
  readelf --dynamic "$velto" | grep -q 'FLAGS.*BIND_NOW' || fail "$velto is not linked with -z now"
  local id
  id=$(build_id "$velto")
  [[ -n $id && $id == "$(build_id "$build/install/velto.debug")" ]] ||
    fail "build id '$id' of $velto is not that of install/velto.debug"
  [[ -f $build/debug/.build-id/${id:0:2}/${id:2}.debug ]] ||
    fail "no debug file for build id $id under $build/debug/.build-id"
  # The same install data, so the same install key as build/velto.
  local key want
  key=$(unzip -p "$velto" install_base_key 2>/dev/null || true)
  want=$(unzip -p "$build/velto" install_base_key 2>/dev/null || true)
  [[ -n $key && $key == "$want" ]] ||
    fail "install key '$key' differs from build/velto's '$want'"
}

check_man() {
  local page=$1 warnings text
  # Compressed as Debian wants it; no file name or time in the gzip header
  # (flags and mtime zero), so that the package is reproducible.
  gzip -t "$page" || fail "$page is not gzip data"
  [[ $(od -An -tx1 -j3 -N5 "$page" | tr -d ' ') == 0000000000 ]] ||
    fail "$page carries a name or a time: $(od -An -tx1 -N10 "$page")"
  warnings=$(zcat "$page" | groff -man -Tutf8 -ww -z 2>&1) ||
    fail "groff cannot format $page: $warnings"
  [[ -z $warnings ]] || fail "groff warns about $page: $warnings"
  text=$(MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" 2>&1 | col -b) ||
    fail "man -l $page failed: $text"
  local section
  for section in NAME SYNOPSIS DESCRIPTION COMMANDS "STARTUP OPTIONS" FILES ENVIRONMENT \
    "EXIT STATUS"; do
    grep -qx "$section" <<<"$text" || fail "man -l $page has no section $section"
  done
  grep -q -- '--output_base=dir' <<<"$text" || fail "man -l $page lists no --output_base"
}

# Runs velto version and shutdown in a sample workspace, with its own home and
# output root.
check_runs() {
  local velto=$1 out
  mkdir -p "$tmp/ws" "$tmp/home"
  : >"$tmp/ws/WORKSPACE"
  velto_run=(env -i HOME="$tmp/home" PATH=/usr/bin:/bin "$velto"
    --output_user_root="$tmp/root" --max_idle_secs=120)
  out=$(cd "$tmp/ws" && timeout 300 "${velto_run[@]}" version 2>&1) ||
    fail "velto version failed: $out"
  grep -q '^Velto 0\.1\.0 ' <<<"$out" || fail "velto version printed: $out"
  grep -q "^Launcher: *$velto " <<<"$out" || fail "velto version names another launcher: $out"
  # Started through PATH it is the executable that runs, not <cwd>/velto.
  out=$(cd "$tmp/ws" && timeout 300 env -i HOME="$tmp/home" PATH="${velto%/*}:/usr/bin:/bin" \
    velto --output_user_root="$tmp/root" --max_idle_secs=120 version 2>&1) ||
    fail "velto version through PATH failed: $out"
  grep -q "^Launcher: *$(realpath "$velto") " <<<"$out" ||
    fail "velto version through PATH names another launcher: $out"
  local pid_file
  pid_file=$(echo "$tmp"/root/*/server/server.pid.txt)
  [[ -f $pid_file ]] || fail "no server.pid.txt after version"
  local pid
  pid=$(cat "$pid_file")
  out=$(cd "$tmp/ws" && timeout 300 "${velto_run[@]}" shutdown 2>&1) ||
    fail "velto shutdown failed: $out"
  velto_run=()
  # A generous bound: it only decides that the server hangs.
  local i
  for ((i = 0; i < 1200; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  fail "the server $pid still runs two minutes after shutdown"
}

case $case in
  prefix)
    cmake --install "$build" --prefix "$tmp/p" >/dev/null
    check_files "$tmp/p" ""
    root=$tmp/p
    ;;
  destdir)
    DESTDIR="$tmp/d" cmake --install "$build" --prefix /usr/local >/dev/null
    check_files "$tmp/d" /usr/local
    root=$tmp/d/usr/local
    ;;
  deb)
    cpack -G DEB --config "$build/CPackConfig.cmake" -B "$tmp/pkg" >"$tmp/cpack.log" 2>&1 ||
      fail "cpack failed: $(cat "$tmp/cpack.log")"
    deb=$tmp/pkg/velto_0.1.0_amd64.deb
    dbgsym=$tmp/pkg/velto-dbgsym_0.1.0_amd64.deb
    [[ -f $deb && -f $dbgsym ]] || fail "cpack wrote: $(ls "$tmp/pkg")"
    field() { dpkg-deb --field "$1" "$2"; }
    [[ $(field "$deb" Package) == velto && $(field "$deb" Version) == 0.1.0 &&
      $(field "$deb" Architecture) == amd64 ]] || fail "velto's control: $(dpkg-deb --info "$deb")"
    [[ $(field "$deb" Description) == "launcher of the Velto build tool"$'\n'* ]] ||
      fail "velto's description: $(field "$deb" Description)"
    depends=$(field "$deb" Depends)
    [[ $depends =~ (^|, )libc6\ \(\>=\ [0-9.]+\)(,|$) ]] || fail "velto depends on: $depends"
    dpkg-deb -x "$deb" "$tmp/x"
    check_files "$tmp/x" /usr
    if [[ -z ${VELTO_SHARED_DEPENDENCIES:-} ]]; then
      # Exactly the packages of the libraries the executable loads.
      want=$(for lib in $(needed "$tmp/x/usr/bin/velto"); do
        echo "${base_library_package[$lib]:-$lib}"
      done | LC_ALL=C sort -u)
      got=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//' | LC_ALL=C sort -u)
      [[ $got == "$want" ]] ||
        fail "velto depends on '$depends', but loads" $(needed "$tmp/x/usr/bin/velto")
    fi
    dpkg-deb -x "$dbgsym" "$tmp/xd"
    id=$(build_id "$tmp/x/usr/bin/velto")
    # Debian's dbgsym fields, and velto's documentation by a link.
    [[ $(field "$dbgsym" Package) == velto-dbgsym &&
      $(field "$dbgsym" Depends) == "velto (= 0.1.0)" &&
      $(field "$dbgsym" Section) == debug &&
      $(field "$dbgsym" Auto-Built-Package) == debug-symbols &&
      $(field "$dbgsym" Build-Ids) == "$id" &&
      $(field "$dbgsym" Source) == velto && $(field "$deb" Source) == velto ]] ||
      fail "velto-dbgsym's control: $(dpkg-deb --info "$dbgsym")"
    [[ $(listing "$tmp/xd") == "usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" ]] ||
      fail "velto-dbgsym holds $(listing "$tmp/xd"), not the debug file of build id $id"
    [[ $(readlink "$tmp/xd/usr/share/doc/velto-dbgsym") == velto ]] ||
      fail "velto-dbgsym's documentation is not a link to velto's"
    # Debian's own checks: no error or warning, and none of the hardening it
    # reports only as information (PIE, RELRO, -z now) left out. An override
    # would need a comment saying why; there is none.
    lintian_out=$(lintian --tag-display-limit 0 --display-info --fail-on error,warning \
      "$deb" "$dbgsym" 2>"$tmp/lintian.err") ||
      fail "lintian: $lintian_out $(cat "$tmp/lintian.err")"
    ! grep -E '^[EW]: |hardening-no-(pie|relro|bindnow)' <<<"$lintian_out" ||
      fail "lintian: $lintian_out"
    cmp -s "$tmp/xd/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug" "$build/install/velto.debug" ||
      fail "velto-dbgsym's debug file is not the build's install/velto.debug"
    root=$tmp/x/usr
    ;;
  *)
    fail "unknown case"
    ;;
esac

check_elf "$root/bin/velto"
check_needed "$root/bin/velto"
check_man "$root/share/man/man1/velto.1.gz"
check_runs "$root/bin/velto"
echo "$case: pass"
