#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, quietly.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64
  mono-mcs mono-runtime python3-pytest
)
# Installed without what they recommend (QEMU's would bring a desktop): the
# kernel test's guest (scripts/test-kernel.sh).
lean_packages=(qemu-system-x86 busybox-static)
missing=()
lean_missing=()
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done
for p in "${lean_packages[@]}"; do
  installed "$p" || lean_missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ] || [ ${#lean_missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]} ${lean_missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  if [ ${#missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
  fi
  if [ ${#lean_missing[@]} -gt 0 ]; then
    DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${lean_missing[@]}" >/dev/null
  fi
fi
