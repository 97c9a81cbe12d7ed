#!/usr/bin/env bash
# Runs the Windows host program under Wine against the cross-built DLL.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/windows
wine=/usr/lib/wine/wine64
[ -x "$wine" ] || wine=$(command -v wine64 || command -v wine)
export WINEDEBUG=-all
export WINEPREFIX=${WINEPREFIX:-$PWD/build/wineprefix}
export WINEDLLOVERRIDES="mscoree,mshtml="
logdir=$(mktemp -d)
out=$(mktemp)
status=0

run() {  # run LABEL EXE ARGS...
  local label=$1; shift
  echo "--- $label"
  timeout 600 "$wine" "$@" >"$out" 2>/dev/null
  local rc=$?
  tr -d '\r' <"$out"
  if [ $rc -ne 0 ]; then
    echo "FAILED: $label (exit $rc)"
    status=1
  fi
}

check_entry_point() {
  for line in DLL_PROCESS_ATTACH DLL_PROCESS_DETACH; do
    if ! tr -d '\r' <"$out" | grep -qx "$line"; then
      echo "FAILED: DllMain did not print $line"
      status=1
    fi
  done
}
# Without a driver: "no device". With the emulator's FTD2XX.dll beside the
# library: a device that is open, with the receive thread running, at unload.
TESSAVO_DRIVER="d2xx:missing-FTD2XX.dll" \
  run "host program, no driver" "$build/tests/win/host_check.exe" "$build/Tessavo.Communication.dll" "Z:${logdir//\//\\}"
check_entry_point
if [ -f "$build/FTD2XX.dll" ]; then
  TESSAVO_EXPECT_DEVICE=1 \
    run "host program, emulator" "$build/tests/win/host_check.exe" "$build/Tessavo.Communication.dll" "Z:${logdir//\//\\}"
  check_entry_point
fi
if [ -f "$build/tests/win/flows_check.exe" ] && [ -f "$build/FTD2XX.dll" ]; then
  # Transfers through the emulator's FTD2XX.dll, which the library finds
  # beside itself; both generations must hand the application the same bytes.
  for generation in old new; do
    export TESSAVO_SIM=$generation
    run "transfer flows, $generation generation" "$build/tests/win/flows_check.exe" \
      "$build/Tessavo.Communication.dll" "Z:${logdir//\//\\}\\$generation.bin"
  done
  unset TESSAVO_SIM
  if ! cmp -s "$logdir/old.bin" "$logdir/new.bin"; then
    echo "FAILED: the two generations gave different downloads"
    status=1
  else
    echo "both generations gave the same $(stat -c %s "$logdir/old.bin") bytes"
  fi
fi
if [ -f "$build/tests/win/lifecycle_check.exe" ] && [ -f "$build/FTD2XX.dll" ]; then
  # A second initUsbSerial costs nothing afterwards (line timing makes the
  # round trips comparable), and a host that unloads the library right after
  # the end text of a new-mode transfer finds the instrument in the old mode.
  lifecycle() {  # lifecycle LABEL TESSAVO_SIM ARGS...
    local label=$1 options=$2; shift 2
    TESSAVO_SIM=$options run "lifecycle, $label" "$build/tests/win/lifecycle_check.exe" \
      "$build/Tessavo.Communication.dll" "$build/FTD2XX.dll" "$@"
  }
  lifecycle "reconnect" "gen=old,timing" reconnect
  export TESSAVO_TIME_SCALE=0.1
  lifecycle "download ends OK, unload" "gen=new,chunk=40" end download none "OK"
  lifecycle "download aborted by the host, unload" "gen=new,chunk=20,delay=100" end download abort \
    "OK - Transfer ABORT requested."
  lifecycle "download aborted by the instrument, unload" "gen=new,chunk=40,fault=error@0x25#5" end download none \
    "OK - Transfer ABORTED"
  lifecycle "download retries exhausted, unload" "gen=new,chunk=40,fault=silence@0x25#5+,fault=silence@0x27" \
    end download none "ERR: Resend DATA timeout"
  lifecycle "upload ends OK, unload" "gen=new,prepare=300" end upload none "OK"
  lifecycle "upload aborted by the host, unload" "gen=new,prepare=300,packet=30,delay=100" end upload abort \
    "OK - Transfer ABORT requested"
  lifecycle "upload refused by the instrument, unload" "gen=new,prepare=300,fault=error@0x2C#3" end upload none \
    "Error from KAVLO!"
  lifecycle "upload retries exhausted, unload" "gen=new,prepare=300,fault=silence@0x2C#3+" end upload none \
    "ERR: Write DATA timeout"
  unset TESSAVO_TIME_SCALE
fi
rm -rf "$logdir" "$out"
exit $status
