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

run "host program" "$build/tests/win/host_check.exe" "$build/Tessavo.Communication.dll" "Z:${logdir//\//\\}"
for line in DLL_PROCESS_ATTACH DLL_PROCESS_DETACH; do
  if ! tr -d '\r' <"$out" | grep -qx "$line"; then
    echo "FAILED: DllMain did not print $line"
    status=1
  fi
done
if [ -x "$build/tests/win/flows_check.exe" ] || [ -f "$build/tests/win/flows_check.exe" ]; then
  # Transfers through the emulator's FTD2XX.dll placed beside the library.
  run "transfer flows" "$build/tests/win/flows_check.exe" "$build/Tessavo.Communication.dll" "Z:${logdir//\//\\}"
fi
rm -rf "$logdir" "$out"
exit $status
