#!/usr/bin/env bash
# The Python binding: the pytest suite, then the example against the emulator.
# Usage: tests/python/run.sh [BUILD_DIR]   (default build/release)
set -uo pipefail
cd "$(dirname "$0")/../.."
export TESSAVO_BUILD=$(realpath "${1:-build/release}")
repo=$PWD
export TESSAVO_TIME_SCALE=${TESSAVO_TIME_SCALE:-0.1}
export PYTHONDONTWRITEBYTECODE=1  # a test run leaves the tree as it was
# Debian's interpreter, where python3-pytest and python3-setuptools are.
python=/usr/bin/python3
[ -x "$python" ] || python=python3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
status=0

# The package as pip installs it, into a fresh virtual environment that sees
# the system's setuptools and pytest; nothing is downloaded.
pip_install() {  # pip_install VENV WHAT...
  local venv=$1; shift
  "$venv/bin/python" -m pip install -q --no-build-isolation --no-index --disable-pip-version-check "$@"
}
venv=$tmp/venv
"$python" -m venv --system-site-packages "$venv" &&
  cp -r bindings/python "$tmp/source" && pip_install "$venv" "$tmp/source" || { echo "FAILED: pip install"; exit 1; }
where=$(cd "$tmp" && "$venv/bin/python" -c 'import tessavo; print(tessavo.__file__)')
case $where in
  "$venv"/*) echo "tessavo installed: $where" ;;
  *) echo "FAILED: tessavo is imported from $where, not from the virtual environment"; exit 1 ;;
esac

version=$(sed -n 's/^#define TESSAVO_VERSION_STRING "\(.*\)"$/\1/p' include/tessavo/communication.h)
installed=$("$venv/bin/python" -c 'import importlib.metadata as m; print(m.version("tessavo"))')
[ "$installed" = "$version" ] || { echo "FAILED: the package says version $installed, the header $version"; status=1; }

# The suite against the installed package, from outside the source folder.
(cd "$tmp" && TESSAVO_TEST_INSTALLED=1 "$venv/bin/python" -m pytest -q -p no:cacheprovider "$repo/tests/python") ||
  status=1

# A wheel that carries the library: it loads its own copy, with no
# TESSAVO_LIBRARY and no loader path.
echo "--- a wheel with the library"
cp -L "$TESSAVO_BUILD/libTessavo.Communication.so.0" "$tmp/source/tessavo/" &&
  "$venv/bin/python" -m pip wheel -q --no-build-isolation --no-index --no-deps --disable-pip-version-check \
    -w "$tmp/wheels" "$tmp/source" >/dev/null &&
  "$python" -m venv "$tmp/wheel-venv" && pip_install "$tmp/wheel-venv" "$tmp"/wheels/tessavo-*.whl || status=1
# It is a wheel for this platform, not a pure one.
wheel=$(ls "$tmp"/wheels/tessavo-*.whl 2>/dev/null | head -n 1)
case $(basename "${wheel:-none}") in
  tessavo-*-py3-none-linux_*.whl) ;;
  *) echo "FAILED: the wheel that carries the library is tagged $(basename "${wheel:-none}")"; status=1 ;;
esac
# Read whole before it is matched: with pipefail, a grep -q that ends first
# would fail the pipeline through the writer's broken pipe.
wheel_info=$("$python" -c 'import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(z.read(next(n for n in z.namelist() if n.endswith(".dist-info/WHEEL"))).decode())' "$wheel" 2>&1)
grep -qx 'Root-Is-Purelib: false' <<<"$wheel_info" ||
  { echo "FAILED: the wheel that carries the library says it is pure:"; echo "$wheel_info"; status=1; }
loaded=$(cd "$tmp" && env -u TESSAVO_LIBRARY LD_LIBRARY_PATH= TESSAVO_DRIVER=sim "$tmp/wheel-venv/bin/python" -c '
import tessavo, tessavo._native as n
with tessavo.Instrument() as kavlo:
    print(n._library._name, kavlo.identify().name)')
case $loaded in
  "$tmp"/wheel-venv/*/tessavo/libTessavo.Communication.so.0" KAVLO") echo "the wheel's library identified the emulator: $loaded" ;;
  *) echo "FAILED: the wheel's library: '$loaded'"; status=1 ;;
esac

# The package says it is typed: mypy --strict passes on it, on every example
# and on the guide's samples (a fragment gets the names it uses).
echo "--- mypy --strict"
mkdir -p "$tmp/guide"
"$python" - "$tmp/guide" <<'EOF'
import re, sys
blocks = re.findall(r"```python\n(.*?)```", open("docs/host-guide.md", encoding="utf-8").read(), re.S)
for i, block in enumerate(blocks):
    head = "" if block.startswith("import") else "import tessavo\ndata = b''\n"
    open(f"{sys.argv[1]}/sample{i}.py", "w", encoding="utf-8").write(head + block)
EOF
if (cd bindings/python && mypy --strict -p tessavo) && MYPYPATH=bindings/python mypy --strict examples/python/*.py &&
   MYPYPATH=bindings/python mypy --strict "$tmp"/guide/*.py; then
  echo "mypy --strict: the package, examples/python and the guide's samples"
else
  echo "FAILED: mypy --strict"
  status=1
fi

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
# The sessions example: two emulated instruments at once, each the tool's download.
if PYTHONPATH=bindings/python TESSAVO_LIBRARY="$TESSAVO_BUILD/libTessavo.Communication.so" TESSAVO_TIME_SCALE=0.1 \
     timeout 300 "$python" examples/python/sessions.py "$tmp/sessions" sim:id=a,gen=old sim:id=b,gen=new \
     >/dev/null 2>&1 && cmp -s "$tmp/sessions/041234-1.bin" "$tmp/tool.bin" &&
   cmp -s "$tmp/sessions/041234-2.bin" "$tmp/tool.bin"; then
  echo "examples/python/sessions.py: two instruments at once, each the same bytes as the tool"
else
  echo "FAILED: examples/python/sessions.py"
  status=1
fi
# The upload example: the saved download converted, and a database it builds.
for args in "sim:gen=old $tmp/example.bin" "sim:gen=new $tmp/example.bin" "sim:gen=old" "sim:gen=new"; do
  set -- $args
  if PYTHONPATH=bindings/python TESSAVO_LIBRARY="$TESSAVO_BUILD/libTessavo.Communication.so" TESSAVO_DRIVER=$1 \
       TESSAVO_TIME_SCALE=0.1 timeout 300 "$python" examples/python/upload.py ${2:+"$2"} 2>/dev/null | tail -n 1 |
       grep -qx OK; then
    echo "examples/python/upload.py ${2:+converted }to $1: OK"
  else
    echo "FAILED: examples/python/upload.py ${2:+converted }to $1"
    status=1
  fi
done
exit $status
