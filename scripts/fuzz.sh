#!/usr/bin/env bash
# Builds the fuzz preset and runs the libFuzzer targets, each for
# TESSAVO_FUZZ_SECONDS (default 600), on a working corpus that is kept between
# runs and seeded from fuzz/corpus/NAME.
# Usage: scripts/fuzz.sh [--merge] [NAME...]   (NAME: decoder, encoder, receive,
#        receive_pair, url;
#        default: every target)
#   --merge  afterwards minimises the seeds and the working corpus together
#            into fuzz/corpus/NAME (to be committed as seeds)
# Environment:
#   TESSAVO_FUZZ_SECONDS  seconds per target (default 600)
#   TESSAVO_FUZZ_CORPUS   folder of the working corpora (default build/fuzz-corpus),
#                         one subfolder per target
#   TESSAVO_FUZZ_JOBS     fuzzing processes per target, side by side on the
#                         same working corpus (default: half the cores, at most 8)
# Each target reports its executions and executions a second (all its jobs,
# and a job), and a summary of them ends the run. A failing input is kept in
# build/fuzz-artifacts/; rerun it with build/fuzz/fuzz/NAME_fuzz FILE (which
# also gives the allocation stacks that the fuzzing runs leave out).
set -uo pipefail
cd "$(dirname "$0")/.."

merge=0
names=()
for arg in "$@"; do
  case "$arg" in
    --merge) merge=1 ;;
    -h|--help) sed -n '2,19p' "$0"; exit 0 ;;
    -*) echo "fuzz: unknown option $arg" >&2; exit 2 ;;
    *) names+=("$arg") ;;
  esac
done

seconds=${TESSAVO_FUZZ_SECONDS:-600}
corpora=${TESSAVO_FUZZ_CORPUS:-build/fuzz-corpus}
cores=$(nproc 2>/dev/null || echo 2)
default_jobs=$(( cores / 2 > 8 ? 8 : (cores / 2 < 1 ? 1 : cores / 2) ))
jobs=${TESSAVO_FUZZ_JOBS:-$default_jobs}
case "$jobs" in ''|*[!0-9]*|0) echo "fuzz: TESSAVO_FUZZ_JOBS must be a positive number" >&2; exit 2 ;; esac
# ASan keeps no allocation stacks while fuzzing: recording one on every
# allocation took about a tenth of the receive fuzzer's time. A failing
# input rerun by hand reports them.
export ASAN_OPTIONS=${ASAN_OPTIONS:-malloc_context_size=0}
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
# "NAME: N executions, M a second (J jobs, K a second a job)" from the final
# stats of a target's job logs.
speed_of() {  # speed_of NAME SECONDS LOG...
  local name=$1 seconds=$2 runs=0 rate=0 n=0 log r a
  shift 2
  for log in "$@"; do
    r=$(grep -E '^stat::number_of_executed_units' "$log" | awk '{print $2}' | tail -n 1)
    a=$(grep -E '^stat::average_exec_per_sec' "$log" | awk '{print $2}' | tail -n 1)
    [ -n "$r" ] || { echo "$name: ? executions (a job gave no figures)"; return; }
    runs=$((runs + r)); rate=$((rate + ${a:-0})); n=$((n + 1))
  done
  echo "$name: $runs executions, $rate a second ($n job$([ "$n" -gt 1 ] && echo s), $((rate / n)) a second a job)"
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
  echo "--- fuzzing $name for ${seconds}s, $jobs job$([ "$jobs" -gt 1 ] && echo s) (corpus $work, $(find "$work" -type f | wc -l) inputs)"
  # Independent processes on one corpus: each adds what it finds there and
  # takes up what the others added (libFuzzer's -reload). libFuzzer's own
  # -fork mode restarts its jobs every few seconds, each reading its part of
  # the corpus anew, and ran at about two thirds of this speed.
  logs=()
  pids=()
  for job in $(seq 1 "$jobs"); do
    log=$artifacts/$name.$job.log
    logs+=("$log")
    "$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
      -artifact_prefix="$artifacts/$name-" "$work" >"$log" 2>&1 &
    pids+=($!)
  done
  failed=()
  for i in "${!pids[@]}"; do
    wait "${pids[$i]}" || failed+=("${logs[$i]}")
  done
  summary+=("$(speed_of "$name" "$seconds" "${logs[@]}")")
  if [ ${#failed[@]} -gt 0 ]; then
    for log in "${failed[@]}"; do
      tail -n 40 "$log"
      echo "--- $name FAILED; log $log, failing input in $artifacts/"
    done
    status=1
    continue
  fi
  # The last status line of each job holds its figures: executions, coverage, corpus.
  for log in "${logs[@]}"; do
    echo "$(basename "$log"): $(grep -E '^#[0-9]+' "$log" | tail -n 1)"
  done
  echo "--- $name clean; corpus now $(find "$work" -type f | wc -l) inputs; ${summary[-1]}"
  if [ $merge -eq 1 ]; then
    # The seeds and the working corpus, minimised together: the fewest inputs
    # that keep every feature either had.
    fresh=$(mktemp -d)
    before=$(find "$seeds" -type f 2>/dev/null | wc -l)
    mkdir -p "$seeds"
    if "$target" -merge=1 "$fresh" "$seeds" "$work" >"$artifacts/$name.merge.log" 2>&1; then
      rm -rf "$seeds" && mv "$fresh" "$seeds"
      echo "--- $name: $seeds now $(find "$seeds" -type f | wc -l) inputs (was $before), $(du -sh --apparent-size "$seeds" | cut -f1)"
    else
      rm -rf "$fresh"
      echo "fuzz: merge of $name failed (log $artifacts/$name.merge.log)"
      status=1
    fi
  fi
done
echo "--- executions per target"
for line in "${summary[@]}"; do echo "    $line"; done
exit $status
