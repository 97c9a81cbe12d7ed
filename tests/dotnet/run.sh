#!/usr/bin/env bash
# The C# binding under Mono: builds the binding as its own assembly (with its
# dllmap config), the test program and the example, then runs the test in
# each generation of the emulator against a folder that holds only the
# library's soname, as a runtime package installs it, and runs the example.
# Usage: tests/dotnet/run.sh [BUILD_DIR]   (default build/release)
set -uo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
tool=$build/tools/tessavo
export TESSAVO_TIME_SCALE=${TESSAVO_TIME_SCALE:-0.1}
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

mcs="mcs -nologo -warnaserror"
$mcs -target:library -out:"$tmp/TessavoCommunication.dll" bindings/dotnet/TessavoCommunication.cs \
  bindings/dotnet/ExportBuffer.cs bindings/dotnet/ImportBuffer.cs bindings/dotnet/Session.cs &&
  cp bindings/dotnet/TessavoCommunication.dll.config "$tmp/" &&
  $mcs -r:"$tmp/TessavoCommunication.dll" -out:"$tmp/BindingTest.exe" tests/dotnet/BindingTest.cs &&
  $mcs -r:"$tmp/TessavoCommunication.dll" -out:"$tmp/SessionTest.exe" tests/dotnet/SessionTest.cs &&
  $mcs -r:"$tmp/TessavoCommunication.dll" -out:"$tmp/WatchTest.exe" tests/dotnet/WatchTest.cs &&
  $mcs -out:"$tmp/Download.exe" examples/csharp/Download.cs bindings/dotnet/TessavoCommunication.cs &&
  $mcs -out:"$tmp/Sessions.exe" examples/csharp/Sessions.cs bindings/dotnet/TessavoCommunication.cs \
    bindings/dotnet/Session.cs &&
  $mcs -out:"$tmp/Upload.exe" examples/csharp/Upload.cs bindings/dotnet/TessavoCommunication.cs \
    bindings/dotnet/ExportBuffer.cs bindings/dotnet/ImportBuffer.cs || exit 1
mkdir -p "$tmp/runtime"
cp -L "$build/libTessavo.Communication.so.0" "$tmp/runtime/" || exit 1

# The sample as the tool downloads it, and what the old generation holds
# after that buffer was uploaded to it.
"$tool" --driver sim download -o "$tmp/sample.bin" >/dev/null 2>&1 &&
  "$tool" encode "$tmp/sample.bin" -o "$tmp/sample.pages" >/dev/null 2>&1 &&
  "$tool" decode "$tmp/sample.pages" --name KAVLO --serial 041234 -o "$tmp/after.bin" >/dev/null 2>&1 ||
  { echo "FAILED: the reference files could not be made"; exit 1; }

for generation in old new; do
  echo "--- BindingTest, $generation generation"
  rm -f "$tmp/uploaded.bin"
  if ! TESSAVO_DRIVER="sim:gen=$generation,upload=$tmp/uploaded.bin" LD_LIBRARY_PATH="$tmp/runtime" \
       timeout 300 mono "$tmp/BindingTest.exe" $generation "$tmp/sample.bin" "$tmp/after.bin" "$tmp/uploaded.bin"; then
    echo "FAILED: BindingTest, $generation generation"
    status=1
  fi
done

# Sessions on emulated instruments, the Instrument on the emulator of the same generation.
for generation in old new; do
  echo "--- SessionTest, $generation generation"
  if ! TESSAVO_DRIVER="sim:gen=$generation" LD_LIBRARY_PATH="$tmp/runtime" \
       timeout 300 mono "$tmp/SessionTest.exe" $generation; then
    echo "FAILED: SessionTest, $generation generation"
    status=1
  fi
done

# Port watches and lost links on the emulator's D2XX library, whose devices
# the test plugs in and out.
echo "--- WatchTest"
mkdir -p "$tmp/sim"
if ! cp -L "$build/libftd2xx-sim.so" "$tmp/sim/" ||
   ! TESSAVO_DRIVER="d2xx:$tmp/sim/libftd2xx-sim.so" TESSAVO_SIM="gen=old;gen=new,usb-serial=SECOND" \
     LD_LIBRARY_PATH="$tmp/runtime:$tmp/sim" timeout 300 mono "$tmp/WatchTest.exe"; then
  echo "FAILED: WatchTest"
  status=1
fi

# An image the decoder reports faults in: the sample's, with the link after
# its last customer pointing at a page the image does not hold.
echo "--- BindingTest, decoder faults"
"$tool" --driver sim:gen=old download -o "$tmp/old.bin" --image "$tmp/old.pages" >/dev/null 2>&1 &&
  python3 - "$tmp/old.pages" "$tmp/faulty.pages" <<'EOF' &&
import sys
out = []
for line in open(sys.argv[1]).read().splitlines():
    number, page = line.split()
    b = bytearray.fromhex(page)
    following, previous = b[1] << 5 | b[2] >> 3, (b[2] & 7) << 10 | b[3] << 2 | b[4] >> 6
    parent = (b[4] & 0x3F) << 7 | b[5] >> 1
    if b[0] == 1 and parent == 8191 and following == 8191 and previous != 8191:
        b[1], b[2] = 4000 >> 5, (4000 & 0x1F) << 3 | (b[2] & 7)
    out.append(number + " " + b.hex())
open(sys.argv[2], "w").write("\n".join(out) + "\n")
EOF
  { "$tool" decode "$tmp/faulty.pages" --name KAVLO --serial 041234 -o "$tmp/faulty.bin" >/dev/null 2>&1; [ $? -eq 3 ]; } ||
  { echo "FAILED: the faulty image could not be made"; exit 1; }
if ! TESSAVO_DRIVER="sim:gen=old,image=$tmp/faulty.pages" LD_LIBRARY_PATH="$tmp/runtime" \
     timeout 300 mono "$tmp/BindingTest.exe" faults "$tmp/faulty.bin"; then
  echo "FAILED: BindingTest, decoder faults"
  status=1
fi

# The export-buffer reader: its own checks, then the same tree as the Python
# reader's for the sample and for damaged copies of it.
echo "--- ExportReaderTest"
if $mcs -out:"$tmp/ExportReaderTest.exe" tests/dotnet/ExportReaderTest.cs bindings/dotnet/ExportBuffer.cs \
     bindings/dotnet/ImportBuffer.cs bindings/dotnet/TessavoCommunication.cs; then
  timeout 300 mono "$tmp/ExportReaderTest.exe" check "$tmp/sample.bin" || status=1
  { "$tool" convert "$tmp/sample.bin" -o "$tmp/sample.imp" >/dev/null 2>&1 &&
    timeout 300 mono "$tmp/ExportReaderTest.exe" convert "$tmp/sample.bin" "$tmp/sample.imp"; } || status=1
  dump() { PYTHONPATH=bindings/python PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 tests/dotnet/export_dump.py "$@"; }
  dump mutate "$tmp/sample.bin" "$tmp/damaged" 400 &&
    dump dump "$tmp/sample.bin" "$tmp"/damaged/*.bin >"$tmp/python.txt" &&
    timeout 300 mono "$tmp/ExportReaderTest.exe" dump "$tmp/sample.bin" "$tmp"/damaged/*.bin >"$tmp/csharp.txt"
  if [ $? -eq 0 ] && [ -s "$tmp/python.txt" ] && cmp -s "$tmp/python.txt" "$tmp/csharp.txt"; then
    echo "the C# and the Python reader agree on the sample and 400 damaged copies" \
      "($(grep -c '^error' "$tmp/python.txt") refused, $(wc -l <"$tmp/python.txt") lines)"
  else
    diff "$tmp/python.txt" "$tmp/csharp.txt" | head -n 20
    echo "FAILED: the C# reader differs from the Python reader"
    status=1
  fi
else
  echo "FAILED: ExportReaderTest does not build"
  status=1
fi

echo "--- examples/csharp"
if TESSAVO_DRIVER=sim LD_LIBRARY_PATH="$build" timeout 300 mono "$tmp/Download.exe" "$tmp/example.bin" &&
   cmp -s "$tmp/example.bin" "$tmp/sample.bin"; then
  echo "the example saved the sample's $(stat -c %s "$tmp/example.bin") bytes"
else
  echo "FAILED: examples/csharp"
  status=1
fi
if LD_LIBRARY_PATH="$build" timeout 300 mono "$tmp/Sessions.exe" "$tmp/sessions" sim:id=a,gen=old sim:id=b,gen=new \
     >/dev/null 2>&1 && cmp -s "$tmp/sessions/041234-1.bin" "$tmp/sample.bin" &&
   cmp -s "$tmp/sessions/041234-2.bin" "$tmp/sample.bin"; then
  echo "examples/csharp/Sessions.cs: two instruments at once, each the sample's bytes"
else
  echo "FAILED: examples/csharp/Sessions.cs"
  status=1
fi
for generation in old new; do
  if TESSAVO_DRIVER=sim:gen=$generation LD_LIBRARY_PATH="$build" timeout 300 mono "$tmp/Upload.exe" "$tmp/example.bin" |
       tail -n 1 | grep -qx OK; then
    echo "examples/csharp/Upload.cs to the $generation generation: OK"
  else
    echo "FAILED: examples/csharp/Upload.cs to the $generation generation"
    status=1
  fi
done
exit $status
