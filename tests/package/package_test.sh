#!/usr/bin/env bash
# The library as another project takes it up: installs a build into a
# temporary prefix, checks the layout, the soname and the exported names,
# moves the prefix elsewhere (both package files must follow it), then builds
# the C example against the moved copy through find_package and through
# pkg-config and runs both against the emulator in each generation.
#
# Usage: tests/package/package_test.sh BUILD_DIR             (Linux)
#        tests/package/package_test.sh BUILD_DIR --windows   (MinGW build, run under Wine;
#                                                             also runs the header checks)
set -uo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
build=${1:?usage: package_test.sh BUILD_DIR [--windows]}
windows=0
[ "${2:-}" = "--windows" ] && windows=1
version=$(sed -n 's/^#define TESSAVO_VERSION_STRING "\(.*\)"$/\1/p' include/tessavo/communication.h)
major=${version%%.*}
export TESSAVO_TIME_SCALE=${TESSAVO_TIME_SCALE:-0.1}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

# The names the library exports, and nothing else.
exported_names="checkUsbFunction enableLogs ftdi getKavDataLength getKavloData getKavloVersion
getLastError getLastPage getLinkName getLinkSerial getLinkVersion getTransferDataLength
getTransferVal ghWriteEvent initUsbSerial isAbort isFromTransfer isInitialized isNewMode
isToTransfer output pocatek resetLibrary sendLink sendNewDbStatus sendNewLink sendSwitchModeNew
sendSwitchModeOld setAbort setKavloData setOldMode startTransferFromKavlo startTransferToKavlo
wIndex writeLg writeLog"
# The session functions (include/tessavo/session.h).
session_names="tsv_cancel tsv_check_import tsv_close tsv_context_free tsv_context_new tsv_dispatch tsv_free_port_list tsv_get_data tsv_get_end_text tsv_get_identity tsv_get_progress tsv_identify tsv_list_ports tsv_open tsv_set_log_callback tsv_set_log_folder tsv_start_download tsv_start_upload tsv_strerror tsv_unwatch_ports tsv_wait tsv_watch_ports"
expected_names="$exported_names $session_names"
expected=$(echo $expected_names | tr ' ' '\n' | sort)

check_names() {  # check_names WHAT NAMES...
  local what=$1 got
  got=$(echo "${@:2}" | tr ' ' '\n' | sed '/^$/d' | sort)
  if [ "$got" = "$expected" ]; then
    ok "$what: the 29 functions, the 7 data symbols and the session functions, nothing else"
  else
    fail "$what exports differ:"
    diff <(echo "$expected") <(echo "$got") | sed 's/^/    /'
  fi
}

for name in $exported_names; do
  grep -Eq "^TESSAVO_(EXPORT|DATA) .*[ *]$name(\(|;)" include/tessavo/communication.h include/tessavo/session.h ||
    fail "the header does not declare $name"
done
for name in $session_names; do
  grep -Eq "^TESSAVO_EXPORT .*[ *]$name\(" include/tessavo/session.h || fail "session.h does not declare $name"
done

stage=$tmp/stage
if ! cmake --install "$build" --prefix "$stage" >"$tmp/install.log" 2>&1; then
  cat "$tmp/install.log"
  fail "cmake --install $build"
  exit 1
fi

if [ $windows -eq 0 ]; then
  layout="lib/libTessavo.Communication.so lib/libTessavo.Communication.so.$major
lib/libTessavo.Communication.so.$version"
else
  layout="bin/Tessavo.Communication.dll lib/libTessavo.Communication.dll.a"
fi
layout="$layout include/tessavo/communication.h include/tessavo/session.h lib/pkgconfig/tessavocommunication.pc
lib/cmake/TessavoCommunication/TessavoCommunicationConfig.cmake
lib/cmake/TessavoCommunication/TessavoCommunicationConfigVersion.cmake
lib/cmake/TessavoCommunication/TessavoCommunicationTargets.cmake"
for f in $layout; do
  [ -e "$stage/$f" ] || fail "not installed: $f"
done
ok "installed layout"

if [ $windows -eq 0 ]; then
  lib=$stage/lib/libTessavo.Communication.so.$version
  soname=$(readelf -d "$lib" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
  [ "$soname" = "libTessavo.Communication.so.$major" ] && ok "soname $soname" || fail "soname is '$soname'"
  [ "$(readlink "$stage/lib/libTessavo.Communication.so")" = "libTessavo.Communication.so.$major" ] ||
    fail "libTessavo.Communication.so does not link to the soname"
  check_names "libTessavo.Communication.so" "$(nm -D --defined-only "$lib" | awk '{print $3}')"
else
  dll=$stage/bin/Tessavo.Communication.dll
  check_names "Tessavo.Communication.dll" \
    "$(x86_64-w64-mingw32-objdump -p "$dll" | sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/p' | sed -n 's/^\s*\[ *[0-9]*\] //p')"
fi

# Both package files find their prefix from where they lie.
moved=$tmp/elsewhere/prefix
mkdir -p "$(dirname "$moved")" && mv "$stage" "$moved"

cmake_args=(-G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_PREFIX_PATH="$moved")
cc=cc
if [ $windows -eq 1 ]; then
  cmake_args+=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake")
  cc=x86_64-w64-mingw32-gcc-posix
fi

if cmake -S tests/package/find_check -B "$tmp/find_check" "${cmake_args[@]}" -DEXPECTED_VERSION="$version" \
     >"$tmp/find.log" 2>&1; then
  ok "find_package: version $version, SameMajorVersion, target Tessavo::Communication in the moved prefix"
else
  cat "$tmp/find.log"
  fail "find_package checks"
fi

# The C example through find_package.
if cmake -S examples/c -B "$tmp/example" "${cmake_args[@]}" >"$tmp/example.log" 2>&1 &&
   cmake --build "$tmp/example" >>"$tmp/example.log" 2>&1; then
  ok "examples/c built through find_package"
else
  cat "$tmp/example.log"
  fail "examples/c through find_package"
fi

if [ $windows -eq 0 ] && [ -x "$tmp/example/download" ]; then
  needed=$(readelf -d "$tmp/example/download" | sed -n 's/.*(NEEDED).*\[\(libTessavo.*\)\]/\1/p')
  [ "$needed" = "libTessavo.Communication.so.$major" ] && ok "the example needs $needed" ||
    fail "the example needs '$needed', not the soname"
fi

# The C example through pkg-config, with every warning an error.
pc() { PKG_CONFIG_LIBDIR="$moved/lib/pkgconfig" PKG_CONFIG_PATH= pkg-config "$@" tessavocommunication; }
[ "$(pc --modversion)" = "$version" ] || fail "pkg-config --modversion says '$(pc --modversion)'"
[ "$(realpath "$(pc --variable=prefix)")" = "$(realpath "$moved")" ] || fail "pkg-config prefix is '$(pc --variable=prefix)'"
exe=
[ $windows -eq 1 ] && exe=.exe
# shellcheck disable=SC2046
if $cc -std=c99 -Wall -Wextra -pedantic -Werror examples/c/download.c $(pc --cflags --libs) \
     -o "$tmp/download-pc$exe" 2>"$tmp/pc.log"; then
  ok "examples/c built through pkg-config: $(pc --cflags --libs)"
else
  cat "$tmp/pc.log"
  fail "examples/c through pkg-config"
fi

# The session example through pkg-config too (it runs below).
# shellcheck disable=SC2046
if $cc -std=c99 -Wall -Wextra -pedantic -Werror examples/c/two_instruments.c $(pc --cflags --libs) \
     -o "$tmp/two-pc$exe" 2>"$tmp/pc.log"; then
  ok "examples/c/two_instruments.c built through pkg-config"
else
  cat "$tmp/pc.log"
  fail "examples/c/two_instruments.c through pkg-config"
fi
run_example() {  # run_example LABEL EXE OUTFILE GENERATION
  local label=$1 program=$2 out=$3 generation=$4 rc
  if [ $windows -eq 0 ]; then
    # The find_package build finds the library by its run path; the
    # pkg-config one by the loader's path, as a packaged library would be.
    if [ "$label" = pkg-config ]; then
      TESSAVO_DRIVER=sim:gen=$generation LD_LIBRARY_PATH="$moved/lib" "$program" "$out" >"$tmp/run.log" 2>&1
    else
      TESSAVO_DRIVER=sim:gen=$generation "$program" "$out" >"$tmp/run.log" 2>&1
    fi
    rc=$?
  else
    local dir
    dir=$(dirname "$program")
    cp "$moved/bin/Tessavo.Communication.dll" "$dir/"
    (cd "$dir" && TESSAVO_DRIVER=sim:gen=$generation timeout 300 "$wine" "./$(basename "$program")" "$(basename "$out")") \
      >"$tmp/run.log" 2>/dev/null
    rc=$?
    [ -f "$dir/$(basename "$out")" ] && [ "$dir/$(basename "$out")" != "$out" ] && mv "$dir/$(basename "$out")" "$out"
  fi
  if [ $rc -ne 0 ] || ! tr -d '\r' <"$tmp/run.log" | grep -qx "OK"; then
    tr -d '\r' <"$tmp/run.log"
    fail "$label example, $generation generation (exit $rc)"
    return
  fi
  ok "$label example, $generation generation: $(tr -d '\r' <"$tmp/run.log" | grep 'bytes saved' | cut -d' ' -f1) bytes"
}

if [ $windows -eq 1 ]; then
  . "$root/scripts/wine-env.sh" "$root/build/wineprefix"
  trap 'wine_stop; rm -rf "$tmp"' EXIT
fi

for generation in old new; do
  [ -x "$tmp/example/download$exe" ] && run_example find_package "$tmp/example/download$exe" "$tmp/cmake-$generation.bin" $generation
  [ -x "$tmp/download-pc$exe" ] && run_example pkg-config "$tmp/download-pc$exe" "$tmp/pc-$generation.bin" $generation
done
first=$tmp/cmake-old.bin
for f in "$tmp"/cmake-new.bin "$tmp"/pc-old.bin "$tmp"/pc-new.bin; do
  if [ ! -s "$first" ] || ! cmp -s "$first" "$f"; then
    fail "$(basename "$f") differs from $(basename "$first")"
  fi
done
if [ -s "$first" ] && [ "$(head -c1 "$first" | od -An -tx1 | tr -d ' ')" = "01" ] &&
   [ "$(tail -c1 "$first" | od -An -tx1 | tr -d ' ')" = "f9" ]; then
  ok "both ways and both generations saved the same export buffer ($(stat -c %s "$first") bytes)"
else
  fail "the saved file is not an export buffer"
fi

# The session example, run: two emulated instruments at once, each database saved.
two=$tmp/two && mkdir -p "$two"
if [ $windows -eq 0 ]; then
  (cd "$two" && "$tmp/example/two_instruments") >"$tmp/two.log" 2>&1
else
  cp "$moved/bin/Tessavo.Communication.dll" "$tmp/example/two_instruments.exe" "$two/" 2>/dev/null
  (cd "$two" && timeout 300 "$wine" ./two_instruments.exe) >"$tmp/two.log" 2>/dev/null
fi
if [ $? -eq 0 ] && [ -s "$two/first.bin" ] && cmp -s "$two/first.bin" "$two/second.bin"; then
  ok "two_instruments: both generations at once, $(stat -c %s "$two/first.bin") bytes each"
else
  tr -d '\r' <"$tmp/two.log"
  fail "two_instruments"
fi


if [ $windows -eq 1 ]; then
  # The header's host programs, built against the DLL's import library.
  for check in header_c89 header_c99 header_cxx98 header_cxx20 session_c89 session_c99 session_cxx98 session_cxx20; do
    program=$build/tests/header/$check.exe
    [ -f "$program" ] || { fail "$program was not built"; continue; }
    dir=$tmp/$check
    mkdir -p "$dir" && cp "$program" "$moved/bin/Tessavo.Communication.dll" "$dir/"
    if (cd "$dir" && TESSAVO_DRIVER=sim:gen=old timeout 300 "$wine" "./$check.exe") >"$tmp/run.log" 2>/dev/null &&
       tr -d '\r' <"$tmp/run.log" | grep -q ' passed, 0 failed$'; then
      ok "$check under Wine: $(tr -d '\r' <"$tmp/run.log" | grep ' passed, ')"
    else
      tr -d '\r' <"$tmp/run.log" | grep -v '^DLL_'
      fail "$check under Wine"
    fi
  done
fi

[ $failures -eq 0 ] && echo "package: all checks passed" || echo "package: $failures failed"
[ $failures -eq 0 ]
