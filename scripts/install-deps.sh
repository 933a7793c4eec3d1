#!/usr/bin/env bash
# Installs every Debian package that building, testing, the demo, benchmarks and fuzzing need
# (prometheus for promtool, which checks deploy/prometheus; haproxy, which checks and runs
# deploy/haproxy; redis-sentinel, which the Sentinel tests and bench/failover.sh start; netbase,
# the services database that port names such as "http" are looked up in, absent from a minimal
# system; curl, for the commands the demo prints to try it; git, which lists the files the format
# and link checks read and gives the build its version).
# Idempotent and quiet when nothing is missing. Boost comes as 1.81 only: its -dev packages
# conflict with the 1.74 ones.
set -euo pipefail

packages=(
  build-essential cmake pkg-config clang-format netbase curl git
  libboost1.81-dev libboost-json1.81-dev libboost-stacktrace1.81-dev
  libhiredis-dev libyaml-dev libcrypt-dev libfmt-dev libjemalloc-dev
  libgtest-dev redis-server redis-sentinel redis-tools prometheus-cpp-dev prometheus
  apache2-utils haproxy
  python3-requests python3-socks python3-scrapy python3-pytest python3-bcrypt tinyproxy
)
# Optional groups, asked for by name: "bench" for wrk and webdis, "fuzz" for clang's libFuzzer.
for group in "$@"; do
  case "$group" in
    bench) packages+=(wrk webdis python3-bcrypt util-linux libmimalloc2.0) ;;
    fuzz) packages+=(clang libclang-rt-14-dev) ;;
    *) echo "install-deps: unknown group '$group' (known: bench, fuzz)" >&2; exit 2 ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages: ${missing[*]}; run as root to install them" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
