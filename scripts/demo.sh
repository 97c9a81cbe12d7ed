#!/usr/bin/env bash
# The main job on the built-in emulator: build, download the emulated
# instrument's sample database, and show it.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake --preset release >/dev/null
# The tool and the library: what `cmake --install build/release` installs.
cmake --build --preset release -j "$(nproc 2>/dev/null || echo 2)" --target tessavo tessavo_shared
tool=build/release/tools/tessavo
out=build/release/sample-export.bin
"$tool" --driver sim identify
"$tool" --driver sim download -o "$out"
"$tool" show "$out"
