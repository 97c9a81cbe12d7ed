"""A wheel that carries the library is a wheel for one platform: tagged
py3-none-PLATFORM with Root-Is-Purelib false. Without the library it stays
py3-none-any. Everything else is in pyproject.toml."""

import os

from setuptools import setup
from setuptools.dist import Distribution

try:
    from setuptools.command.bdist_wheel import bdist_wheel  # setuptools 70.1 and later
except ImportError:
    try:
        from wheel.bdist_wheel import bdist_wheel  # type: ignore[no-redef]
    except ImportError:  # no wheel support at all: pip says so itself
        bdist_wheel = None  # type: ignore[assignment,misc]

HERE = os.path.dirname(os.path.abspath(__file__))
CARRIED = ("libTessavo.Communication.so.0", "libTessavo.Communication.so", "Tessavo.Communication.dll",
           "libTessavo.Communication.0.dylib")
CARRIES_LIBRARY = any(os.path.exists(os.path.join(HERE, "tessavo", name)) for name in CARRIED)


class BinaryDistribution(Distribution):
    def has_ext_modules(self) -> bool:
        return CARRIES_LIBRARY


commands = {}
if bdist_wheel is not None:
    class Wheel(bdist_wheel):  # type: ignore[misc,valid-type]
        def finalize_options(self) -> None:
            super().finalize_options()
            if CARRIES_LIBRARY:
                self.root_is_pure = False

        def get_tag(self):  # type: ignore[no-untyped-def]
            python, abi, platform = super().get_tag()
            # The library is loaded through ctypes: any Python 3 on that platform.
            return ("py3", "none", platform) if CARRIES_LIBRARY else (python, abi, platform)

    commands["bdist_wheel"] = Wheel

setup(distclass=BinaryDistribution, cmdclass=commands)
