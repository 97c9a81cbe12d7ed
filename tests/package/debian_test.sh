#!/usr/bin/env bash
# The Debian packages as a packager and a host developer take them up:
# builds them with dpkg-buildpackage from a copy of the tree, runs lintian
# (a warning it keeps fails, unless debian/*.lintian-overrides justifies it),
# unpacks them into a clean root, and there builds the C example against the
# packaged library through pkg-config and through CMake and runs it against
# the emulator; then the packaged tool, its man page and its completion.
# Nothing is installed on this machine.
# Usage: tests/package/debian_test.sh
set -uo pipefail
cd "$(dirname "$0")/../.."
repo=$PWD
jobs=$(nproc 2>/dev/null || echo 2)
version=$(sed -n 's/^#define TESSAVO_VERSION_STRING "\(.*\)"$/\1/p' include/tessavo/communication.h)
major=${version%%.*}
multiarch=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
export TESSAVO_TIME_SCALE=${TESSAVO_TIME_SCALE:-0.1}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

changelog_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "$changelog_version" = "$version" ] && ok "debian/changelog gives version $version, as the header does" ||
  fail "debian/changelog gives $changelog_version, the header $version"

# The packages land beside the source folder: a copy keeps the tree clean.
mkdir -p "$tmp/src"
tar -c --exclude=./build --exclude=./.git --exclude='./obj-*' . | tar -x -C "$tmp/src"
if ! (cd "$tmp/src" && DEB_BUILD_OPTIONS="noddebs parallel=$jobs" dpkg-buildpackage -b -us -uc) \
     >"$tmp/build.log" 2>&1; then
  tail -n 40 "$tmp/build.log"
  fail "dpkg-buildpackage -b -us -uc"
  exit 1
fi
lib_deb=$tmp/libtessavo.communication${major}_${version}_$(dpkg --print-architecture).deb
debs=("$lib_deb" "$tmp"/libtessavo.communication-dev_*.deb "$tmp"/tessavo_*.deb)
for deb in "${debs[@]}"; do
  [ -f "$deb" ] || fail "not built: $(basename "$deb")"
done
[ $failures -eq 0 ] && ok "built $(cd "$tmp" && ls ./*.deb | xargs -n1 basename | tr '\n' ' ')"

if lintian --fail-on error,warning --pedantic "$tmp"/*.changes >"$tmp/lintian.log" 2>&1; then
  ok "lintian: no error or warning"
  grep -v 'root privileges' "$tmp/lintian.log" | sed 's/^/    /' 
else
  cat "$tmp/lintian.log"
  fail "lintian"
fi

# The clean root: the three packages and nothing else.
root=$tmp/root
for deb in "${debs[@]}"; do
  dpkg-deb -x "$deb" "$root" || fail "dpkg-deb -x $(basename "$deb")"
done
libdir=$root/usr/lib/$multiarch
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|; /\/$/d'; }
for want in "$lib_deb /usr/lib/$multiarch/libTessavo.Communication.so.$version" \
            "$lib_deb /usr/lib/$multiarch/libTessavo.Communication.so.$major" \
            "$tmp/libtessavo.communication-dev_* /usr/include/tessavo/communication.h" \
            "$tmp/libtessavo.communication-dev_* /usr/include/tessavo/session.h" \
            "$tmp/libtessavo.communication-dev_* /usr/lib/$multiarch/libTessavo.Communication.so" \
            "$tmp/libtessavo.communication-dev_* /usr/lib/$multiarch/pkgconfig/tessavocommunication.pc" \
            "$tmp/libtessavo.communication-dev_* /usr/lib/$multiarch/cmake/TessavoCommunication/TessavoCommunicationConfig.cmake" \
            "$tmp/tessavo_* /usr/bin/tessavo" \
            "$tmp/tessavo_* /usr/share/man/man1/tessavo.1.gz" \
            "$tmp/libtessavo.communication-dev_* /usr/share/doc/libtessavo.communication-dev/host-guide.md" \
            "$tmp/libtessavo.communication-dev_* /usr/share/doc/libtessavo.communication-dev/examples/c/download.c" \
            "$tmp/tessavo_* /usr/share/bash-completion/completions/tessavo" \
            "$tmp/tessavo_* /usr/share/zsh/vendor-completions/_tessavo" \
            "$tmp/tessavo_* /usr/share/fish/vendor_completions.d/tessavo.fish" \
            "$tmp/tessavo_* /usr/lib/udev/rules.d/60-tessavo.rules"; do
  deb=$(ls ${want%% *} 2>/dev/null | head -n 1) file=${want#* }
  contents "$deb" | grep -qxF "$file" || fail "$(basename "${deb:-${want%% *}}") does not hold $file"
done
ok "package contents: the soname library; header, link, CMake and pkg-config files, guide, examples; tool, man page, completions, udev rule"
depends=$(dpkg-deb -f "$tmp"/libtessavo.communication-dev_*.deb Depends)
grep -q "libtessavo.communication$major (= $version)" <<<"$depends" && ok "the -dev package depends on the library: $depends" ||
  fail "the -dev package depends on '$depends'"

# As Debian ships them: no -Werror in the build, prefix=/usr in the
# pkg-config file, the tool linked to the library (no copy of its code, no
# static C++ runtime, the instance not copied by a copy relocation), the
# symbols file with its Build-Depends-Package.
if ! grep -q -- '-Wextra' "$tmp/build.log"; then
  fail "the build log shows no compile commands"
elif grep -qE -- '-Werror( |$)' "$tmp/build.log"; then
  fail "the package build compiles with -Werror"
else
  ok "the package build warns (-Wall -Wextra -Wpedantic) without -Werror"
fi
grep -qx 'prefix=/usr' "$libdir/pkgconfig/tessavocommunication.pc" &&
  ! grep -q 'pcfiledir' "$libdir/pkgconfig/tessavocommunication.pc" && ok "the pkg-config file names prefix=/usr" ||
  fail "the pkg-config file: $(head -n 3 "$libdir/pkgconfig/tessavocommunication.pc" | tr '\n' ' ')"
tool=$root/usr/bin/tessavo
needed=$(readelf -d "$tool" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
imports=$(nm -D --undefined-only "$tool")
relocations=$(readelf -rW "$tool")
if grep -q "libTessavo.Communication.so.$major " <<<"$needed " && grep -q "libstdc++.so" <<<"$needed" &&
   grep -q 'decode_v16' <<<"$imports" && ! grep -q 'COPY.*ftdi' <<<"$relocations"; then
  ok "the tool is linked to the library: $needed"
else
  fail "the tool carries its own copy: it needs $needed"
fi
grep -q "tessavo.*libtessavo.communication$major (= $version)" <<<"$(dpkg-deb -f "$tmp"/tessavo_*.deb Package Depends | tr '\n' ' ')" ||
  fail "the tool does not depend on its own build of the library: $(dpkg-deb -f "$tmp"/tessavo_*.deb Depends)"
dpkg-deb --ctrl-tarfile "$lib_deb" | tar -xO ./symbols | grep -q '^\* Build-Depends-Package: libtessavo.communication-dev$' &&
  ok "the symbols file names its Build-Depends-Package" || fail "the symbols file lacks Build-Depends-Package"

# The library that also serves the tool still unloads: no symbol of it may
# keep it mapped after dlclose (GCC's STB_GNU_UNIQUE would).
if /usr/bin/python3 - "$libdir/libTessavo.Communication.so.$major" <<'PY'
import _ctypes, ctypes, sys
handle = ctypes.CDLL(sys.argv[1])._handle
_ctypes.dlclose(handle)
with open("/proc/self/maps") as maps:
    sys.exit(1 if "libTessavo.Communication" in maps.read() else 0)
PY
then
  ok "the packaged library unloads with dlclose"
else
  fail "the packaged library stays mapped after dlclose"
fi

# The udev rule, which the packaged doctor finds where the package put it.
out=$("$tool" --machine-root "$root" doctor 2>&1)
grep -q "the udev rule /usr/lib/udev/rules.d/60-tessavo.rules is installed" <<<"$out" &&
  ok "doctor finds the packaged udev rule" || fail "doctor on the unpacked root: $out"

# The autopkgtests (debian/tests), against the unpacked root: a download from
# the emulator with the packaged tool, the C example the -dev package ships
# built through pkg-config and find_package.
for t in $(sed -n 's/^Tests: *//p' debian/tests/control); do
  if TESSAVO_PACKAGE_ROOT=$root AUTOPKGTEST_TMP=$(mktemp -d -p "$tmp") sh "debian/tests/$t" >"$tmp/$t.log" 2>&1; then
    ok "autopkgtest $t: $(grep -c '' "$tmp/$t.log") lines, $(tail -n 1 "$tmp/$t.log")"
    sed 's/^/    /' "$tmp/$t.log" | grep -v '^    tessavo \|^    library\|^    drivers'
  else
    cat "$tmp/$t.log"
    fail "autopkgtest $t"
  fi
done

bash tests/package/shell_test.sh "$root/usr" || failures=$((failures + 1))

[ $failures -eq 0 ] && echo "debian: all checks passed" || echo "debian: $failures failed"
[ $failures -eq 0 ]
