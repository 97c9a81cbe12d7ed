"""The Python binding's tests: the reader on its own, the Instrument against
the emulator. Every use of the library runs in a child process of its own,
because the library chooses its driver (TESSAVO_DRIVER) once per process.

TESSAVO_BUILD names the build folder (default build/release): its shared
library is the one loaded, its tool makes the reference files.
"""

import json
import os
import subprocess
import sys
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[2]
# tests/python/run.sh tests the package as pip installed it; run alone, the
# suite takes the source folder.
INSTALLED = os.environ.get("TESSAVO_TEST_INSTALLED") == "1"
if not INSTALLED:
    sys.path.insert(0, str(ROOT / "bindings" / "python"))
BUILD = Path(os.environ.get("TESSAVO_BUILD", ROOT / "build" / "release"))
LIBRARY = BUILD / "libTessavo.Communication.so"
TOOL = BUILD / "tools" / "tessavo"


def run_tool(*args):
    subprocess.run([str(TOOL), *map(str, args)], check=True, capture_output=True,
                   env={**os.environ, "TESSAVO_TIME_SCALE": "0.1"})


@pytest.fixture(scope="session")
def reference(tmp_path_factory):
    """The emulator's sample database as the tool downloads it, and what an
    old-generation instrument holds after that buffer was uploaded to it."""
    folder = tmp_path_factory.mktemp("reference")
    export, pages, after = folder / "sample.bin", folder / "sample.pages", folder / "after-upload.bin"
    run_tool("--driver", "sim", "download", "-o", export)
    run_tool("encode", export, "-o", pages)
    run_tool("decode", pages, "--name", "KAVLO", "--serial", "041234", "-o", after)
    return {"export": export, "after_upload": after}


def _last_customer_points_away(listing):
    """The page listing with the next link of its last customer pointing at
    a page the image does not hold: the decoder's walk ends there, faulted."""
    lines = []
    for line in listing.read_text().splitlines():
        number, page = line.split()
        b = bytearray.fromhex(page)
        following = b[1] << 5 | b[2] >> 3
        previous = (b[2] & 7) << 10 | b[3] << 2 | b[4] >> 6
        parent = (b[4] & 0x3F) << 7 | b[5] >> 1
        if b[0] == 1 and parent == 8191 and following == 8191 and previous != 8191:
            b[1], b[2] = 4000 >> 5, (4000 & 0x1F) << 3 | (b[2] & 7)
        lines.append(number + " " + b.hex())
    return "\n".join(lines) + "\n"


@pytest.fixture(scope="session")
def faulty(tmp_path_factory):
    """An old-generation image the decoder reports faults in, and the export
    buffer the decoder makes of it all the same (what the tool's offline
    decode writes, with exit 3)."""
    folder = tmp_path_factory.mktemp("faulty")
    sample, image, export = folder / "sample.pages", folder / "faulty.pages", folder / "faulty.bin"
    subprocess.run([str(TOOL), "--driver", "sim:gen=old", "download", "-o", folder / "sample.bin", "--image", sample],
                   check=True, capture_output=True, env={**os.environ, "TESSAVO_TIME_SCALE": "0.1"})
    image.write_text(_last_customer_points_away(sample))
    done = subprocess.run([str(TOOL), "decode", image, "--name", "KAVLO", "--serial", "041234", "-o", export],
                          capture_output=True)
    assert done.returncode == 3, done.stderr
    return {"image": image, "export": export}


def _runner(script, tmp_path):
    def run(scenario, driver, *args):
        env = {**os.environ, "TESSAVO_LIBRARY": str(LIBRARY), "TESSAVO_DRIVER": driver,
               "TESSAVO_TIME_SCALE": "0.1"}
        if not INSTALLED:
            env["PYTHONPATH"] = str(ROOT / "bindings" / "python")
        done = subprocess.run([sys.executable, str(Path(__file__).with_name(script)), scenario,
                               str(tmp_path), *map(str, args)], env=env, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, done.stdout + done.stderr
        return json.loads(done.stdout.strip().splitlines()[-1])
    return run


@pytest.fixture
def flow(tmp_path):
    """Runs a scenario of flows.py with the library against DRIVER; returns its JSON."""
    return _runner("flows.py", tmp_path)


@pytest.fixture
def session_flow(tmp_path):
    """Runs a scenario of session_flows.py (TESSAVO_DRIVER for its Instrument); returns its JSON."""
    return _runner("session_flows.py", tmp_path)


SIM_D2XX = BUILD / "libftd2xx-sim.so"


@pytest.fixture
def watch_flow(tmp_path):
    """Runs a scenario of watch_flows.py on the emulator's D2XX library with
    the devices DEVICES (TESSAVO_SIM); returns its JSON."""
    run = _runner("watch_flows.py", tmp_path)

    def flow(scenario, devices, *args):
        if not SIM_D2XX.exists():
            pytest.skip(f"this build has no emulator's D2XX library ({SIM_D2XX})")
        return run(scenario, f"d2xx:{SIM_D2XX}", SIM_D2XX, devices, *args)
    return flow
