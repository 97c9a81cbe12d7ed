#!/usr/bin/env bash
# Soak run: downloads and uploads in one process across reconnects, in both
# generations, against the emulator in-process and over a pseudo-terminal;
# after each transfer the process's threads, open descriptors and resident
# memory must not have grown. Not part of ctest.
# Usage: scripts/soak.sh [--downloads N] [--uploads N] [--preset PRESET]
#   (defaults: 200 downloads, 50 uploads, the debug preset)
set -uo pipefail
cd "$(dirname "$0")/.."

downloads=200
uploads=50
preset=debug
while [ $# -gt 0 ]; do
  case $1 in
    --downloads) downloads=$2; shift 2 ;;
    --uploads) uploads=$2; shift 2 ;;
    --preset) preset=$2; shift 2 ;;
    *) echo "usage: scripts/soak.sh [--downloads N] [--uploads N] [--preset PRESET]" >&2; exit 2 ;;
  esac
done

cmake --preset "$preset" >/dev/null && cmake --build --preset "$preset" --target sim_soak >/dev/null || exit 1
soak=build/$preset/tests/sim/sim_soak
status=0
for generation in old new; do
  for way in sim pty; do
    if ! "$soak" --gen "$generation" --way "$way" --downloads "$downloads" --uploads "$uploads" | tail -n 1; then
      echo "FAILED: soak, $generation generation, $way"
      status=1
    fi
  done
done
exit $status
