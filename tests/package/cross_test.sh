#!/usr/bin/env bash
# The Debian packages cross-built for arm64 as a porter builds them
# (dpkg-buildpackage -a arm64, DEB_BUILD_OPTIONS=nocheck): nothing built for
# the target runs on the build machine, yet the tool's package holds its man
# page, completions and udev rule, and every binary is the target's.
# Installs Debian's cross toolchain where it is missing and it can (root or
# sudo; it adds the arm64 architecture to dpkg); exits 77 (skipped) with the
# reason where it cannot.
# Usage: tests/package/cross_test.sh [ARCH]   (default arm64)
set -uo pipefail
cd "$(dirname "$0")/../.."
arch=${1:-arm64}
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^#define TESSAVO_VERSION_STRING "\(.*\)"$/\1/p' include/tessavo/communication.h)
major=${version%%.*}
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }
skip() { echo "skipped: the $arch cross build: $*"; exit 77; }

if [ "$(dpkg --print-architecture)" = "$arch" ]; then
  skip "this machine is $arch itself"
fi
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
# The cross compiler, and the target's C and C++ runtime as packages of the
# target's architecture: dpkg-shlibdeps reads their symbols files.
gcc_major=$(gcc -dumpversion | cut -d. -f1)
wanted=("crossbuild-essential-$arch" "libc6-dev:$arch" "libstdc++-$gcc_major-dev:$arch")
missing=()
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ -n "$sudo" ] && ! command -v sudo >/dev/null; then
    skip "${missing[*]} missing, and neither root nor sudo can install them"
  fi
  echo "cross: installing ${missing[*]} (dpkg --add-architecture $arch)"
  if ! { dpkg --print-foreign-architectures | grep -qx "$arch" || $sudo dpkg --add-architecture "$arch"; } ||
     ! $sudo apt-get update -qq ||
     ! DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" \
         >/dev/null; then
    skip "${missing[*]} could not be installed (no access to Debian's archive?)"
  fi
fi
triplet=$(dpkg-architecture -a "$arch" -qDEB_HOST_MULTIARCH 2>/dev/null)
command -v "$triplet-g++" >/dev/null || skip "no $triplet-g++ after installing crossbuild-essential-$arch"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/src"
tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C "$tmp/src"
# The build-dependencies for the target, as dpkg-buildpackage checks them.
if ! (cd "$tmp/src" && dpkg-checkbuilddeps -a "$arch" -P cross,nocheck) >"$tmp/deps.log" 2>&1; then
  cat "$tmp/deps.log"
  fail "the build-dependencies for $arch are not all there"
  exit 1
fi
start=$(date +%s)
if ! (cd "$tmp/src" && DEB_BUILD_OPTIONS="nocheck noddebs parallel=$jobs" \
        dpkg-buildpackage -a "$arch" --build-profiles=cross,nocheck -b -us -uc) >"$tmp/build.log" 2>&1; then
  tail -n 40 "$tmp/build.log"
  fail "dpkg-buildpackage -a $arch (nocheck)"
  exit 1
fi
ok "dpkg-buildpackage -a $arch --build-profiles=cross,nocheck in $(($(date +%s) - start)) s: $(cd "$tmp" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')"

contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|; /\/$/d'; }
tool_deb=$tmp/tessavo_${version}_$arch.deb
lib_deb=$tmp/libtessavo.communication${major}_${version}_$arch.deb
dev_deb=$tmp/libtessavo.communication-dev_${version}_$arch.deb
for deb in "$tool_deb" "$lib_deb" "$dev_deb"; do
  [ -f "$deb" ] || { fail "not built: $(basename "$deb")"; exit 1; }
done
for file in /usr/bin/tessavo /usr/share/man/man1/tessavo.1.gz /usr/share/bash-completion/completions/tessavo \
            /usr/share/zsh/vendor-completions/_tessavo /usr/share/fish/vendor_completions.d/tessavo.fish \
            /usr/lib/udev/rules.d/60-tessavo.rules; do
  contents "$tool_deb" | grep -qxF "$file" || fail "$(basename "$tool_deb") does not hold $file"
done
contents "$lib_deb" | grep -qxF "/usr/lib/$triplet/libTessavo.Communication.so.$version" ||
  fail "$(basename "$lib_deb") does not hold /usr/lib/$triplet/libTessavo.Communication.so.$version"
[ $failures -eq 0 ] && ok "the tool's package holds its man page, completions and udev rule"

root=$tmp/root
for deb in "$tool_deb" "$lib_deb" "$dev_deb"; do
  dpkg-deb -x "$deb" "$root"
done
machine=$(dpkg-architecture -a "$arch" -qDEB_HOST_GNU_CPU 2>/dev/null)
for binary in "$root/usr/bin/tessavo" "$root/usr/lib/$triplet/libTessavo.Communication.so.$version"; do
  shown=$(readelf -h "$binary" 2>/dev/null | sed -n 's/^ *Machine: *//p')
  case "$machine:$shown" in
    aarch64:AArch64 | arm:ARM | x86_64:*X86-64 | i686:*80386 | riscv64:RISC-V | powerpc64le:*PowerPC64* | s390x:*S/390*) ;;
    *) fail "$(basename "$binary") is built for '$shown', not $arch" ;;
  esac
done
readelf -d "$root/usr/bin/tessavo" | grep -q "NEEDED.*\[libTessavo.Communication.so.$major\]" ||
  fail "the $arch tool is not linked to the library"
cmp -s "$root/usr/share/man/man1/tessavo.1.gz" /dev/null && fail "the man page is empty"
zcat "$root/usr/share/man/man1/tessavo.1.gz" | cmp -s - tools/tessavo.1 || fail "the packaged man page is not tools/tessavo.1"
grep -qx 'prefix=/usr' "$root/usr/lib/$triplet/pkgconfig/tessavocommunication.pc" ||
  fail "the $arch pkg-config file does not name prefix=/usr"
[ $failures -eq 0 ] && ok "binaries for $arch ($(readelf -h "$root/usr/bin/tessavo" | sed -n 's/^ *Machine: *//p')), the tool linked to the library, prefix=/usr"

[ $failures -eq 0 ] && echo "cross: all checks passed" || echo "cross: $failures failed"
[ $failures -eq 0 ]
