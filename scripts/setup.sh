#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that
# are missing, quietly.
set -euo pipefail

packages=(
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
  clang libclang-rt-14-dev lld
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine64
  mono-mcs mono-runtime python3-pytest python3-setuptools python3-venv python3-wheel mypy
  build-essential debhelper dpkg-dev devscripts fakeroot lintian help2man bash-completion man-db zsh fish
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq "${missing[@]}" >/dev/null
fi

# The kernel test's guest (scripts/test-kernel.sh), installed without what
# the packages recommend (QEMU's would bring a desktop).
lean=()
for p in qemu-system-x86 busybox-static; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    lean+=("$p")
  fi
done
if [ ${#lean[@]} -gt 0 ]; then
  echo "setup: installing ${lean[*]}"
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  [ ${#missing[@]} -gt 0 ] || $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${lean[@]}" >/dev/null
fi

# A locale whose decimal separator is a comma, for the tests that read
# numbers under a host's locale (tests/core/decimal_test.cpp).
if ! locale -a 2>/dev/null | grep -qix 'cs_CZ.utf8'; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "setup: generating the locale cs_CZ.UTF-8"
  $sudo localedef -i cs_CZ -c -f UTF-8 -A /usr/share/locale/locale.alias cs_CZ.UTF-8
fi
