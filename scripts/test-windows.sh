#!/usr/bin/env bash
# Runs the Windows host program under Wine against the cross-built DLL.
set -uo pipefail
cd "$(dirname "$0")/.."
build=build/windows
. scripts/wine-env.sh "$PWD/build/wineprefix"
logdir=$(mktemp -d)
out=$(mktemp)
trap 'wine_stop; rm -rf "$logdir" "$out" "$out.stdout" "$out.stderr"' EXIT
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
if [ -f "$build/tests/win/sim_plug_check.exe" ] && [ -f "$build/FTD2XX.dll" ]; then
  # Two emulated devices in FTD2XX.dll, pulled out and plugged in again.
  TESSAVO_SIM="usb-serial=LEFT;usb-serial=RIGHT" \
    run "emulated devices plugged and unplugged" "$build/tests/win/sim_plug_check.exe" "$build/FTD2XX.dll"
fi
# The tool, tessavo.exe: with the emulator's FTD2XX.dll beside it, and alone.
tool_case() {  # tool_case LABEL DIR STATUS PATTERN -- ARGS... (PATTERN: extended regex, stdout and stderr)
  local label=$1 dir=$2 want=$3 pattern=$4; shift 5
  echo "--- tessavo.exe: $label"
  (cd "$dir" && timeout 300 "$wine" ./tessavo.exe "$@" >"$out.stdout" 2>"$out.stderr")
  local rc=$?
  tr -d '\r' <"$out.stdout" >"$out"; tr -d '\r' <"$out.stderr" >>"$out"
  cat -v "$out" | cut -c1-160 | sed "s/^/    /" | head -n 12
  if [ $rc -ne "$want" ]; then
    echo "FAILED: $label (exit $rc, wanted $want)"
    status=1
  elif [ -n "$pattern" ] && ! grep -Eq -- "$pattern" "$out"; then
    echo "FAILED: $label (no line matches /$pattern/)"
    status=1
  fi
}
if [ -f "$build/tools/tessavo.exe" ] && [ -f "$build/FTD2XX.dll" ]; then
  beside=$(mktemp -d)
  alone=$(mktemp -d)
  cp "$build/tools/tessavo.exe" "$build/FTD2XX.dll" "$beside"/
  cp "$build/tools/tessavo.exe" "$alone"/
  export TESSAVO_TIME_SCALE=0.2
  tool_case "help" "$beside" 0 "TESSAVO_SIM" -- --help
  tool_case "usage error" "$beside" 2 "unknown driver" -- identify --driver=bogus
  tool_case "doctor finds the emulator's FTD2XX.dll" "$beside" 0 \
    "lists 1 device \(0: KAVLO USB \(emulated\)\)" -- doctor
  tool_case "doctor: every function resolves" "$beside" 0 "all 15 functions the library calls resolve" -- doctor
  tool_case "identify" "$beside" 0 "^name: +KAVLO" -- identify
  tool_case "download" "$beside" 0 "2908 bytes written to db.bin" -- download -o db.bin
  tool_case "download to standard output" "$beside" 0 "^OK$" -- download -o -
  TESSAVO_SIM=gen=old tool_case "an old-generation upload that would lose entries is refused" "$beside" 1 \
    "upload refused" -- upload db.bin
  tool_case "encode" "$beside" 0 "" -- encode db.bin -o db.pages
  tool_case "encode again: the file is replaced" "$beside" 0 "" -- encode db.bin -o db.pages
  tool_case "decode" "$beside" 0 "" -- decode db.pages --name KAVLO --serial 041234 -o again.bin
  tool_case "decode of a folder" "$beside" 1 "is a directory" -- decode . --name K --serial 1 -o x.bin
  TESSAVO_SIM=mode=new tool_case "an instrument left in the new mode" "$beside" 0 \
    "left in the new mode back" -- identify
  tool_case "no FTD2XX.dll: identify" "$alone" 1 "no instrument found: FTD2XX.dll could not be loaded" -- identify
  tool_case "no FTD2XX.dll: the hint" "$alone" 1 "tessavo doctor" -- identify
  tool_case "no FTD2XX.dll: doctor" "$alone" 1 "problem +FTD2XX.dll could not be loaded" -- doctor
  unset TESSAVO_TIME_SCALE
  if [ -f "$beside/db.bin" ] && [ "$(stat -c %s "$beside/db.bin")" -eq 2908 ]; then
    echo "tessavo.exe downloaded 2908 bytes"
  else
    echo "FAILED: tessavo.exe left no 2908-byte db.bin"
    status=1
  fi
  if [ ! -s "$beside/again.bin" ]; then
    echo "FAILED: tessavo.exe decode wrote no again.bin"
    status=1
  fi
  if ls -A "$beside" | grep -q partial || [ -e "$beside/x.bin" ]; then
    echo "FAILED: a partial file was left"
    status=1
  fi
  rm -rf "$beside" "$alone"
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
  # Loaded and unloaded again and again, idle and in the middle of a
  # download, with the emulator behind FTD2XX.dll and inside the library.
  lifecycle "unload, idle" "gen=new" unload 20
  lifecycle "unload during downloads" "gen=new,chunk=40" unload 20 transfer
  TESSAVO_DRIVER=sim:gen=new lifecycle "unload, emulator in the library" "gen=new" unload 20
  unset TESSAVO_TIME_SCALE
fi
rm -rf "$logdir" "$out" "$out.stdout" "$out.stderr"
exit $status
