#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and the daemon need
# (docs/development.md says what each is for); only what is missing, after
# one apt-get update.
set -euo pipefail

PACKAGES=(
  # The build; systemd holds systemd.pc, which says where the unit goes.
  build-essential cmake pkg-config systemd
  libgtest-dev libbenchmark-dev
  libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev zlib1g-dev
  ipset util-linux
  dpkg-dev python3 strace man-db
  clang libclang-rt-14-dev
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  SUDO=""
  if [[ $(id -u) -ne 0 ]]; then SUDO=sudo; fi
  echo "installing: ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
