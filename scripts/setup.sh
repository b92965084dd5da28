#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Idempotent: only
# missing packages are installed, and the package lists are refreshed only
# when something has to be installed.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libsqlite3-dev libpcre3-dev libyaml-cpp-dev libre2-dev libicu-dev
  libprotobuf-dev protobuf-compiler
  liblz4-dev libsnappy-dev libxxhash-dev
  libcurl4-openssl-dev libcpp-httplib-dev libssl-dev openssl
  nlohmann-json3-dev libfmt-dev libcli11-dev
  libasmjit-dev libmaxminddb-dev libzip-dev
  # the context switch of pooled tasks
  libboost-context-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # benchmark-only: the JSON encoder and decoder benchmarks compare against them
  rapidjson-dev libsimdjson-dev
  python3 jq
  # the installer's tests make packages with zip and read cfgsmith's YAML
  zip python3-yaml
  # the format check (scripts/check_format.sh; .clang-format is for version 14)
  clang-format
  # objdump: the assembler facade's tests disassemble generated code
  binutils
  # the zone database embedded in the agent at build time
  tzdata
  # systemd-analyze: the installer's tests check the service unit it writes
  systemd
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "setup: all packages present"
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -q
"${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
