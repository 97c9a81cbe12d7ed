#!/usr/bin/env bash
# Builds and runs every test: the Linux tests (debug, ASan+UBSan, TSan), the
# fuzzers for a bounded time, the installed package and the bindings, the
# peak memory of every tool command (reported, not asserted), and the Windows
# DLL under Wine.
# Usage: scripts/test.sh [--quick | --stress]
#   --quick: the debug build only
#   --stress: only the timing-sensitive suites (ctest label timing) of the
#   debug, ASan and TSan builds and the short soak, each with a CPU hog on
#   every core. The full run has one such step: the ASan build's suites.
set -uo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh || exit 1

jobs=$(nproc 2>/dev/null || echo 2)
fuzz_seconds=${TESSAVO_FUZZ_SECONDS:-60}
failures=0
ran=0
summary=()
fuzz_speeds=()

step() {  # step NAME COMMAND...   (a command that exits 77 could not run here: skipped)
  local name=$1 rc; shift
  echo "=== $name"
  ran=$((ran + 1))
  "$@"
  rc=$?
  if [ $rc -eq 0 ]; then
    summary+=("ok      $name")
  elif [ $rc -eq 77 ]; then
    summary+=("skipped $name")
  else
    summary+=("FAILED  $name")
    failures=$((failures + 1))
  fi
}

linux_suite() {  # linux_suite PRESET
  cmake --preset "$1" >/dev/null &&
    cmake --build --preset "$1" -j "$jobs" &&
    ctest --preset "$1" -j "$jobs"
}

fuzz_suite() {  # every target for fuzz_seconds, from its seeds alone
  local work result line
  work=$(mktemp -d)
  # fuzz.sh ends with the executions (and executions a second) of every
  # target; the summary repeats them.
  TESSAVO_FUZZ_SECONDS=$fuzz_seconds TESSAVO_FUZZ_CORPUS=$work TESSAVO_FUZZ_JOBS=1 bash scripts/fuzz.sh |
    tee "$work/output"
  result=${PIPESTATUS[0]}
  while IFS= read -r line; do
    fuzz_speeds+=("$line")
  done < <(sed -n '/^--- executions per target/,$p' "$work/output" | tail -n +2 | sed 's/^ *//')
  rm -rf "$work"
  return $result
}

hogs=()
trap '[ ${#hogs[@]} -eq 0 ] || kill "${hogs[@]}" 2>/dev/null' EXIT
under_load() {  # under_load COMMAND...: COMMAND with a CPU hog on every core
  local result i
  for ((i = 0; i < jobs; i++)); do
    timeout 3600 sh -c 'while :; do :; done' &
    hogs+=($!)
  done
  "$@"
  result=$?
  kill "${hogs[@]}" 2>/dev/null
  wait "${hogs[@]}" 2>/dev/null
  hogs=()
  return $result
}

timing_suites() {  # timing_suites PRESET: its timing-sensitive tests under load
  cmake --preset "$1" >/dev/null && cmake --build --preset "$1" -j "$jobs" &&
    under_load ctest --preset "$1" -j "$jobs" -L timing
}

main_job() {  # the README's first command must work too
  local out
  out=$(bash scripts/demo.sh 2>&1) || { echo "$out" | tail -n 20; return 1; }
  echo "$out" | grep -q '^OK$' && echo "$out" | grep -q 'customer "' || { echo "$out" | tail -n 20; return 1; }
  echo "$out" | head -n 12
}

install_after_demo() {  # the README's install right after its demo, and the installed tool
  local prefix result
  prefix=$(mktemp -d)
  cmake --install build/release --prefix "$prefix" >/dev/null && bash tests/package/shell_test.sh "$prefix"
  result=$?
  rm -rf "$prefix"
  return $result
}

windows_suite() {
  cmake --preset windows >/dev/null && cmake --build --preset windows -j "$jobs" && bash scripts/test-windows.sh
}

# What a host developer takes up, against the release build: the installed
# package (find_package, pkg-config, the C example), the Python binding and
# the C# binding under Mono, each with its example.
release_library() {  # the library, the tool (it makes reference files), the emulator's D2XX library (watch tests)
  cmake --preset release >/dev/null &&
    cmake --build --preset release -j "$jobs" --target tessavo_shared tessavo ftd2xx_sim
}
host_suite() {  # host_suite SCRIPT ARGS...
  release_library && bash "$@"
}

# Every command's peak resident set (one run each, about 15 s), shown. A
# figure over its goal is reported in the summary, not failed: memory is
# shown by the benchmark, never asserted. A command that did not give its
# verdict fails the step.
memory_notes=()
memory_report() {
  local work result line
  cmake --preset release >/dev/null && cmake --build --preset release -j "$jobs" --target tessavo memory_bench ||
    return 1
  work=$(mktemp)
  build/release/bench/memory_bench --tool build/release/tools/tessavo --runs 1 | tee "$work"
  result=${PIPESTATUS[0]}
  while IFS= read -r line; do
    memory_notes+=("$line")
  done < <(grep -E 'over the goal|FAILED' "$work")
  rm -f "$work"
  [ "$result" -eq 0 ] || [ "$result" -eq 1 ]
}

if [ "${1:-}" = "--stress" ]; then
  for preset in debug asan tsan; do
    step "timing-sensitive $preset tests, every core busy" timing_suites "$preset"
  done
  step "soak (short), every core busy" under_load bash scripts/soak.sh --downloads 20 --uploads 5
else
  step "Linux debug tests" linux_suite debug
fi
if [ "${1:-}" != "--quick" ] && [ "${1:-}" != "--stress" ]; then
  # A short soak: reconnects must not leak threads, descriptors or memory.
  step "soak (short)" bash scripts/soak.sh --downloads 20 --uploads 5
  step "ASan+UBSan tests" linux_suite asan
  step "timing-sensitive ASan+UBSan tests, every core busy" timing_suites asan
  step "TSan tests" linux_suite tsan
  step "fuzzers" fuzz_suite
  step "main job on the emulator" main_job
  step "install after the main job: tool without LD_LIBRARY_PATH, man page, completion" install_after_demo
  step "build without the emulator and the tests" bash tests/package/options_test.sh
  step "Debian packages: build, lintian, autopkgtests and C example in a clean root" bash tests/package/debian_test.sh
  # Installs Debian's arm64 cross toolchain where it can; skipped where not.
  step "Debian packages cross-built for arm64 (nocheck): man page, completions, udev rule" \
    bash tests/package/cross_test.sh arm64
  step "installed package: find_package, pkg-config, C example" host_suite tests/package/package_test.sh build/release
  step "peak memory of every tool command (reported)" memory_report
  step "Python package: pip install into a fresh venv, pytest there, example" host_suite tests/python/run.sh build/release
  step "C# binding and export-buffer reader under Mono, example" host_suite tests/dotnet/run.sh build/release
  step "default Linux driver against the kernel's ftdi_sio (QEMU guest)" bash scripts/test-kernel.sh
  step "Windows DLL under Wine" windows_suite
  step "Windows package and header under Wine" bash tests/package/package_test.sh build/windows --windows
fi

echo
echo "=== summary"
printf '%s\n' "${summary[@]}"
[ ${#fuzz_speeds[@]} -eq 0 ] || printf 'fuzz    %s\n' "${fuzz_speeds[@]}"
[ ${#memory_notes[@]} -eq 0 ] || printf 'memory  %s\n' "${memory_notes[@]}"
echo "suites: $((ran - failures)) passed, $failures failed"
[ $failures -eq 0 ]
