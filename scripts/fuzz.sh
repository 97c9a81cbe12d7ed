#!/usr/bin/env bash
# Builds the fuzz preset and runs the libFuzzer targets, each for
# TESSAVO_FUZZ_SECONDS (default 600), on a working corpus that is kept between
# runs and seeded from fuzz/corpus/NAME.
# Usage: scripts/fuzz.sh [--merge] [NAME...]   (NAME: decoder, encoder, receive;
#        default: every target)
#   --merge  afterwards adds the working corpus's inputs that bring new
#            coverage to fuzz/corpus/NAME (to be committed as seeds)
# Environment:
#   TESSAVO_FUZZ_SECONDS  seconds per target (default 600)
#   TESSAVO_FUZZ_CORPUS   folder of the working corpora (default build/fuzz-corpus),
#                         one subfolder per target
#   TESSAVO_FUZZ_JOBS     parallel fuzzing processes per target (default 1)
# Each target reports its executions and executions a second, and a summary
# of them ends the run. A failing input is kept in build/fuzz-artifacts/; rerun it with
# build/fuzz/fuzz/NAME_fuzz FILE.
set -uo pipefail
cd "$(dirname "$0")/.."

merge=0
names=()
for arg in "$@"; do
  case "$arg" in
    --merge) merge=1 ;;
    -h|--help) sed -n '2,16p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $arg" >&2; exit 2 ;;
    *) names+=("$arg") ;;
  esac
done

seconds=${TESSAVO_FUZZ_SECONDS:-600}
corpora=${TESSAVO_FUZZ_CORPUS:-build/fuzz-corpus}
jobs=${TESSAVO_FUZZ_JOBS:-1}
artifacts=build/fuzz-artifacts

bash scripts/setup.sh || exit 1
cmake --preset fuzz >/dev/null && cmake --build --preset fuzz -j "$(nproc 2>/dev/null || echo 2)" || exit 1

if [ ${#names[@]} -eq 0 ]; then
  for target in build/fuzz/fuzz/*_fuzz; do
    [ -x "$target" ] && names+=("$(basename "$target" _fuzz)")
  done
fi
[ ${#names[@]} -gt 0 ] || { echo "fuzz: no fuzz targets built"; exit 1; }

mkdir -p "$artifacts"
status=0
summary=()
# "NAME: N executions, M a second" from a target's log (its final stats).
speed_of() {  # speed_of NAME LOG
  local runs rate
  runs=$(grep -E '^stat::number_of_executed_units' "$2" | awk '{print $2}' | tail -n 1)
  rate=$(grep -E '^stat::average_exec_per_sec' "$2" | awk '{print $2}' | tail -n 1)
  echo "$1: ${runs:-?} executions, ${rate:-?} a second"
}
for name in "${names[@]}"; do
  target=build/fuzz/fuzz/${name}_fuzz
  if [ ! -x "$target" ]; then
    echo "fuzz: no target $name" >&2
    status=1
    continue
  fi
  work=$corpora/$name
  seeds=fuzz/corpus/$name
  mkdir -p "$work"
  # New seeds join the working corpus; what it found so far stays.
  [ -d "$seeds" ] && cp -rn "$seeds"/. "$work"/
  parallel=()
  [ "$jobs" -gt 1 ] && parallel=(-fork="$jobs")
  log=$artifacts/$name.log
  echo "--- fuzzing $name for ${seconds}s (corpus $work, $(find "$work" -type f | wc -l) inputs)"
  "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$name-" "${parallel[@]}" "$work" >"$log" 2>&1
  result=$?
  summary+=("$(speed_of "$name" "$log")")
  if [ $result -ne 0 ]; then
    tail -n 40 "$log"
    echo "--- $name FAILED (exit $result); log $log, failing input in $artifacts/"
    status=1
    continue
  fi
  # The last status line holds the figures: executions, coverage, corpus.
  grep -E '^#[0-9]+' "$log" | tail -n 1
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)' "$log"
  echo "--- $name clean; corpus now $(find "$work" -type f | wc -l) inputs; ${summary[-1]}"
  if [ $merge -eq 1 ]; then
    mkdir -p "$seeds"
    before=$(find "$seeds" -type f | wc -l)
    "$target" -merge=1 "$seeds" "$work" >"$artifacts/$name.merge.log" 2>&1 || { echo "fuzz: merge of $name failed"; status=1; }
    echo "--- $name: $(( $(find "$seeds" -type f | wc -l) - before )) inputs merged into $seeds"
  fi
done
echo "--- executions per target"
for line in "${summary[@]}"; do echo "    $line"; done
exit $status
