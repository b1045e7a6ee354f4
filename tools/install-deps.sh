#!/usr/bin/env bash
# Installs the Debian 12 packages that building, testing and benchmarking Velto need.
# Idempotent: when everything is present it only checks, which takes well under a second.
set -euo pipefail

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries the launcher links
  zlib1g-dev libgrpc++-dev libprotobuf-dev protobuf-compiler protobuf-compiler-grpc
  libabsl-dev libc-ares-dev libre2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev zip unzip procps psmisc
  # installing and packaging: the .deb's dependencies, the shells the
  # completions are tested in, and the manual page's formatter
  dpkg-dev binutils bash-completion zsh man-db groff-base
  # the packages' check against Debian policy
  lintian
  # benchmarks
  python3 hyperfine gnuplot-nox nailgun linux-perf strace time
  # fuzzing (libFuzzer comes with clang's runtime)
  clang clang-14 libclang-rt-14-dev
  # the Java server stand-in
  default-jdk-headless libgrpc-java libprotobuf-java libnetty-java protobuf-compiler-grpc-java-plugin
  libguava-java libperfmark-java
  # the server's tests
  junit4 libhamcrest-java
  # the locale sources for the server's en_US.ISO-8859-1 locale
  locales
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#PACKAGES[@]} packages present"
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: run as root:  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
echo "install-deps: done"
