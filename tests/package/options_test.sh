#!/usr/bin/env bash
# The build as packagers configure it: a plain configure needs no GoogleTest
# (CTest's BUILD_TESTING), and the library and the tool build without the
# emulator and without the tests, and then answer TESSAVO_DRIVER=sim with
# "no device" and why.
# Usage: tests/package/options_test.sh [BUILD_DIR]   (default build/nosim)
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/nosim}
jobs=$(nproc 2>/dev/null || echo 2)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
ok() { echo "ok: $*"; }

if cmake -S . -B "$tmp/plain" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON >"$tmp/plain.log" 2>&1 &&
   grep -q "GoogleTest not found.*the tests are left out" "$tmp/plain.log"; then
  ok "a plain configure without GoogleTest leaves the tests out"
else
  cat "$tmp/plain.log"
  fail "a plain configure without GoogleTest"
fi
if ! cmake -S . -B "$tmp/required" -G Ninja -DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON -DTESSAVO_BUILD_TESTS=ON \
     >"$tmp/required.log" 2>&1; then
  ok "TESSAVO_BUILD_TESTS=ON without GoogleTest stops the configure"
else
  fail "TESSAVO_BUILD_TESTS=ON configured without GoogleTest"
fi

if cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DTESSAVO_BUILD_SIM=OFF -DTESSAVO_BUILD_TESTS=OFF \
     >"$tmp/configure.log" 2>&1 && cmake --build "$build" -j "$jobs" >"$tmp/build.log" 2>&1; then
  ok "built with TESSAVO_BUILD_SIM=OFF TESSAVO_BUILD_TESTS=OFF"
else
  cat "$tmp/configure.log"; tail -n 30 "$tmp/build.log"
  fail "the build without the emulator and the tests"
  exit 1
fi
[ -e "$build/libftd2xx-sim.so" ] && fail "the emulator's D2XX library was built"
[ -e "$build/tests" ] && fail "tests were configured"
grep -q "BUILD_TESTING:BOOL=OFF" "$build/CMakeCache.txt" || fail "BUILD_TESTING is not OFF"

# The library: "no device", and the log line says the emulator is missing.
mkdir -p "$tmp/log"
if TESSAVO_DRIVER=sim /usr/bin/python3 - "$build/libTessavo.Communication.so.0" "$tmp/log" <<'PY'
import ctypes, sys
lib = ctypes.CDLL(sys.argv[1])
lib.enableLogs(sys.argv[2].encode())
name = ctypes.create_string_buffer(256)
length = ctypes.c_int(0)
sys.exit(0 if lib.initUsbSerial(name, 256, ctypes.byref(length)) == 0 else 1)
PY
then
  if grep -q "emulator driver 'sim' is not built in.*no device" "$tmp/log"/*; then
    ok "the library answers TESSAVO_DRIVER=sim with no device: $(grep -ho "emulator driver.*no device" "$tmp/log"/* | head -n 1)"
  else
    cat "$tmp/log"/* 2>/dev/null
    fail "the log does not say the emulator is not built in"
  fi
else
  fail "initUsbSerial found a device with TESSAVO_DRIVER=sim and no emulator"
fi

# The tool: one line that says so, exit 1; its sim command likewise.
out=$("$build/tools/tessavo" --driver sim identify 2>&1)
rc=$?
[ $rc -eq 1 ] && grep -q "not built in" <<<"$out" && ok "the tool: $out" || fail "the tool answered ($rc): $out"
out=$("$build/tools/tessavo" sim gen=old 2>&1 </dev/null)
rc=$?
[ $rc -eq 1 ] && grep -q "not built in" <<<"$out" && ok "tessavo sim: $out" || fail "tessavo sim answered ($rc): $out"
out=$("$build/tools/tessavo" --version 2>&1)
grep -q '^drivers: ' <<<"$out" && ! grep -q 'sim' <<<"$out" && ok "--version lists no emulator: $(grep '^drivers' <<<"$out")" ||
  fail "--version of the build without the emulator: $out"
out=$("$build/tools/tessavo" --driver sim:gen=bad identify 2>&1)
[ $? -eq 2 ] && ok "bad emulator options are still a usage error" || fail "--driver sim:gen=bad: $out"

[ $failures -eq 0 ] && echo "options: all checks passed" || echo "options: $failures failed"
[ $failures -eq 0 ]
