#!/usr/bin/env bash
# The Python binding: the pytest suite, then the example against the emulator.
# Usage: tests/python/run.sh [BUILD_DIR]   (default build/release)
set -uo pipefail
cd "$(dirname "$0")/../.."
export TESSAVO_BUILD=${1:-build/release}
export TESSAVO_TIME_SCALE=${TESSAVO_TIME_SCALE:-0.1}
export PYTHONDONTWRITEBYTECODE=1  # a test run leaves the tree as it was
# Debian's interpreter, where python3-pytest is installed.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

"$python" -m pytest -q -p no:cacheprovider tests/python || status=1

echo "--- examples/python"
if PYTHONPATH=bindings/python TESSAVO_LIBRARY="$TESSAVO_BUILD/libTessavo.Communication.so" TESSAVO_DRIVER=sim \
     TESSAVO_TIME_SCALE=0.1 timeout 300 "$python" examples/python/download.py "$tmp/example.bin" &&
   "$TESSAVO_BUILD/tools/tessavo" --driver sim download -o "$tmp/tool.bin" >/dev/null 2>&1 &&
   cmp -s "$tmp/example.bin" "$tmp/tool.bin"; then
  echo "the example saved the same $(stat -c %s "$tmp/example.bin") bytes as the tool"
else
  echo "FAILED: examples/python"
  status=1
fi
exit $status
