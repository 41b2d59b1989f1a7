#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that building the agent and
# running its tests need. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake g++-multilib binutils util-linux
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev zlib1g-dev libbz2-dev openssl
  python3 gzip bzip2 tar tinyproxy logrotate
  locales
  clang libclang-rt-14-dev
  iproute2 procps
  curl coreutils postgresql
  bsdutils rsyslog
  curl coreutils postgresql git
  curl coreutils postgresql
  default-jdk-headless
  bpftrace
  systemd
)

# Peers the benchmarks in bench/ compare against (not needed to build or to
# run the tests): atop and collectd for the collection cycle.
benchmark_packages=(
  atop collectd-core
)
packages+=("${benchmark_packages[@]}")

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
