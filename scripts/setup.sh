#!/usr/bin/env bash
# Installs what building and testing the gauges needs on a Debian machine, or, given package
# names, those packages instead. Idempotent and quiet when everything is already there.
set -euo pipefail

packages=("$@")
[ ${#packages[@]} -gt 0 ] || packages=(
  cmake ninja-build pkg-config
  g++-mingw-w64-i686 binutils-mingw-w64-i686
  libunicorn-dev libfmt-dev clang-format
  googletest libgtest-dev
  libcli11-dev libstb-dev nlohmann-json3-dev
  clang libclang-rt-14-dev
  libcpp-httplib-dev libboost-dev chromium chromium-driver python3-selenium python3-pefile
  libgif-dev zlib1g-dev lcov
  curl
  llvm-14-dev gdb-multiarch
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

as_root() { if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi; }

echo "setup: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
as_root apt-get update -qq
as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
