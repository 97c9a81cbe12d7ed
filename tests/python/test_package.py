"""Where the package finds the library: TESSAVO_LIBRARY when set, else the
copy beside the package (a wheel that carries it), else the soname through
the system's loader; when none serves, an error that names all three."""

import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from conftest import LIBRARY

SONAME = "libTessavo.Communication.so.0"
WHERE = "import tessavo, tessavo._native as n; tessavo.load(); print(n._library._name)"


@pytest.fixture
def package(tmp_path):
    """A copy of the package under test, in a folder of its own."""
    import tessavo
    folder = tmp_path / "site"
    shutil.copytree(Path(tessavo.__file__).parent, folder / "tessavo")
    return folder


def load_in(site, library_env=None, loader_path=""):
    env = {k: v for k, v in os.environ.items() if k not in ("TESSAVO_LIBRARY", "PYTHONPATH")}
    env.update(PYTHONPATH=str(site), LD_LIBRARY_PATH=loader_path, PYTHONDONTWRITEBYTECODE="1")
    if library_env is not None:
        env["TESSAVO_LIBRARY"] = library_env
    return subprocess.run([sys.executable, "-c", WHERE], env=env, capture_output=True, text=True, timeout=60)


def system_has_soname():
    done = subprocess.run([sys.executable, "-c", f"import ctypes; ctypes.CDLL('{SONAME}')"],
                          env={**os.environ, "LD_LIBRARY_PATH": ""}, capture_output=True)
    return done.returncode == 0


def test_typed_package(package):
    assert (package / "tessavo" / "py.typed").is_file()


@pytest.mark.parametrize("beside, env, loader, expected", [
    # (the library beside the package, TESSAVO_LIBRARY, the loader's path, what is loaded)
    (True, None, "", "beside"),
    (False, None, "build", SONAME),
    (True, "library", "build", "library"),
    (False, "library", "", "library"),
])
def test_lookup_order(package, tmp_path, beside, env, loader, expected):
    if beside:
        shutil.copy(LIBRARY.parent / SONAME, package / "tessavo" / SONAME)
    if not beside and loader == "" and env is None and system_has_soname():
        pytest.skip("this machine has the library installed")
    done = load_in(package, library_env=str(LIBRARY) if env else None,
                   loader_path=str(LIBRARY.parent) if loader else "")
    assert done.returncode == 0, done.stderr
    loaded = done.stdout.strip()
    want = {"beside": str(package / "tessavo" / SONAME), "library": str(LIBRARY)}.get(expected, expected)
    assert loaded == want


def test_not_found_names_every_place(package):
    if system_has_soname():
        pytest.skip("this machine has the library installed")
    done = load_in(package)
    assert done.returncode != 0
    message = done.stderr.strip().splitlines()[-1]
    for place in ("beside the tessavo package", SONAME, "TESSAVO_LIBRARY is not set", "tessavo.load()"):
        assert place in message


def test_broken_library_env_is_an_error_not_a_fallback(package, tmp_path):
    shutil.copy(LIBRARY.parent / SONAME, package / "tessavo" / SONAME)
    done = load_in(package, library_env=str(tmp_path / "missing.so"))
    assert done.returncode != 0
    assert "TESSAVO_LIBRARY=" + str(tmp_path / "missing.so") in done.stderr
