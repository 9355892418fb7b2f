#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking Korvel needs
# (binutils-source, flex and bison for scripts/wince-binutils.sh; gcab packs Korvel.cab,
# cabextract reads it back in the tests; libgcab-dev reads cabinets for korvel phone
# install; gcc-arm-none-eabi-source holds the compiler's soft-float sources, which the
# kit builds for phone programs; gcovr reports the coverage preset).
# Safe to run again: packages already present are left as they are.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev libssl-dev
  gcc-arm-none-eabi binutils-arm-none-eabi gcc-arm-none-eabi-source
  libunicorn-dev libcli11-dev nlohmann-json3-dev
  llvm python3 python3-pefile
  clang libclang-rt-14-dev
  binutils-source flex bison xz-utils
  gcab cabextract libgcab-dev
  help2man man-db
  gcovr
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [[ $(id -u) -eq 0 ]] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi
