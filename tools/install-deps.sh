#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages one set of tasks needs. Safe to
# run again: it installs only what is missing.
#
#   bash tools/install-deps.sh run    build the daemon, the libraries, the JMX
#                                     daemon and the Debian package; run the demo
#   bash tools/install-deps.sh test   all of "run", plus the tests' libraries
#                                     and peers (the default); qemu-user runs
#                                     the 32-bit tests on kernels that run no
#                                     32-bit programs
#   bash tools/install-deps.sh bench  all of "test", plus the peers the
#                                     benchmarks in bench/ compare against
#
# A set is a list below and one line of the `case`; a new set adds both.
set -euo pipefail

run_packages=(
  build-essential cmake g++-multilib binutils
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev
  default-jdk-headless
  python3 openssl util-linux coreutils gzip bzip2 tar
)
test_packages=(
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev clang-format
  tinyproxy logrotate locales iproute2 procps bsdutils curl git
  postgresql rsyslog bpftrace systemd lintian
  qemu-user
)

# Peers the benchmarks compare against (not needed to build or to run the
# tests): atop and collectd for the collection cycle.
benchmark_packages=(
  atop collectd-core
)

set_name=${1:-test}
case "$set_name" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  bench) packages=("${run_packages[@]}" "${test_packages[@]}" "${benchmark_packages[@]}") ;;
  *)
    echo "usage: $0 [run|test|bench]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
