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
            "$tmp/tessavo_* /usr/share/bash-completion/completions/tessavo"; do
  deb=$(ls ${want%% *} 2>/dev/null | head -n 1) file=${want#* }
  contents "$deb" | grep -qxF "$file" || fail "$(basename "${deb:-${want%% *}}") does not hold $file"
done
ok "package contents: the soname library; header, link, CMake and pkg-config files; tool, man page, completion"
depends=$(dpkg-deb -f "$tmp"/libtessavo.communication-dev_*.deb Depends)
grep -q "libtessavo.communication$major (= $version)" <<<"$depends" && ok "the -dev package depends on the library: $depends" ||
  fail "the -dev package depends on '$depends'"

# The C example against the packaged library, through pkg-config and CMake.
pc() { PKG_CONFIG_LIBDIR="$libdir/pkgconfig" PKG_CONFIG_PATH= pkg-config "$@" tessavocommunication; }
[ "$(pc --modversion)" = "$version" ] || fail "pkg-config --modversion says '$(pc --modversion)'"
# shellcheck disable=SC2046
if cc -std=c99 -Wall -Wextra -pedantic -Werror examples/c/download.c $(pc --cflags --libs) -o "$tmp/download-pc" \
     2>"$tmp/pc.log"; then
  ok "examples/c built through pkg-config: $(pc --cflags --libs)"
else
  cat "$tmp/pc.log"
  fail "examples/c through pkg-config"
fi
if cmake -S examples/c -B "$tmp/example" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$root/usr" \
     >"$tmp/example.log" 2>&1 && cmake --build "$tmp/example" >>"$tmp/example.log" 2>&1; then
  ok "examples/c built through find_package"
else
  cat "$tmp/example.log"
  fail "examples/c through find_package"
fi
for way in pc cmake; do
  program=$tmp/download-pc
  [ $way = cmake ] && program=$tmp/example/download
  [ -x "$program" ] || continue
  needed=$(readelf -d "$program" | sed -n 's/.*(NEEDED).*\[\(libTessavo.*\)\]/\1/p')
  [ "$needed" = "libTessavo.Communication.so.$major" ] || fail "the $way example needs '$needed', not the soname"
  for generation in old new; do
    # The loader finds the library where the package put it.
    if LD_LIBRARY_PATH="$libdir" TESSAVO_DRIVER=sim:gen=$generation timeout 300 "$program" "$tmp/$way-$generation.bin" \
         >"$tmp/run.log" 2>&1 && grep -qx OK "$tmp/run.log" &&
       [ "$(head -c1 "$tmp/$way-$generation.bin" | od -An -tx1 | tr -d ' ')" = "01" ]; then
      ok "the $way example downloaded from the $generation generation: $(stat -c %s "$tmp/$way-$generation.bin") bytes"
    else
      cat "$tmp/run.log"
      fail "the $way example, $generation generation"
    fi
  done
done
"$root/usr/bin/tessavo" --driver sim download -o "$tmp/tool.bin" >/dev/null 2>&1 &&
  cmp -s "$tmp/tool.bin" "$tmp/pc-new.bin" && ok "the packaged tool downloads the same bytes" ||
  fail "the packaged tool's download differs from the example's"

bash tests/package/shell_test.sh "$root/usr" || failures=$((failures + 1))

[ $failures -eq 0 ] && echo "debian: all checks passed" || echo "debian: $failures failed"
[ $failures -eq 0 ]
