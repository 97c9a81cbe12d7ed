"""The library's 29 functions through ctypes, loaded once per process.

The library has one instance per process, so there is one handle here too:
`library()` loads it on first use, from the path given to `load()`, the
environment variable TESSAVO_LIBRARY, or the platform's name for it.
"""

import ctypes
import os
import sys
import threading

_lock = threading.Lock()
_library = None

# (name, result, argument types); None as the result: void.
_c_int_p = ctypes.POINTER(ctypes.c_int)
_c_ubyte_p = ctypes.POINTER(ctypes.c_ubyte)
_PROTOTYPES = [
    ("isInitialized", ctypes.c_int, []),
    ("checkUsbFunction", ctypes.c_int, []),
    ("initUsbSerial", ctypes.c_int, [ctypes.c_char_p, ctypes.c_int, _c_int_p]),
    ("sendLink", ctypes.c_int, []),
    ("sendNewLink", ctypes.c_int, []),
    ("sendSwitchModeNew", ctypes.c_int, []),
    ("sendSwitchModeOld", ctypes.c_int, []),
    ("sendNewDbStatus", ctypes.c_int, []),
    ("getLinkName", ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    ("getLinkVersion", ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    ("getLinkSerial", ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    ("getKavloVersion", ctypes.c_int, []),
    ("getLastPage", ctypes.c_int, []),
    ("isNewMode", ctypes.c_int, []),
    ("setOldMode", None, []),
    ("getTransferVal", ctypes.c_int, []),
    ("startTransferFromKavlo", ctypes.c_int, []),
    ("isFromTransfer", ctypes.c_int, []),
    ("isAbort", ctypes.c_int, []),
    ("setAbort", None, []),
    ("getLastError", ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    ("getKavDataLength", ctypes.c_int, []),
    ("getTransferDataLength", ctypes.c_int, []),
    ("getKavloData", ctypes.c_int, [_c_ubyte_p, ctypes.c_int]),
    ("setKavloData", ctypes.c_int, [ctypes.c_char_p, ctypes.c_int]),
    ("startTransferToKavlo", ctypes.c_int, []),
    ("isToTransfer", ctypes.c_int, []),
    ("enableLogs", None, [ctypes.c_char_p]),
    ("resetLibrary", None, []),
]


def default_names():
    """The names tried when no path is given, in order."""
    if sys.platform == "win32":
        # With its extension: without it Windows takes ".Communication" for one.
        return ["Tessavo.Communication.dll"]
    if sys.platform == "darwin":
        return ["libTessavo.Communication.0.dylib", "libTessavo.Communication.dylib"]
    return ["libTessavo.Communication.so.0", "libTessavo.Communication.so"]


def _open(path):
    names = [path] if path else ([os.environ["TESSAVO_LIBRARY"]] if os.environ.get("TESSAVO_LIBRARY")
                                 else default_names())
    errors = []
    for name in names:
        try:
            # Cdecl on every platform.
            return ctypes.CDLL(name)
        except OSError as error:
            errors.append(f"{name}: {error}")
    raise OSError("the Tessavo.Communication library cannot be loaded (" + "; ".join(errors) +
                  "); give its path to tessavo.load() or in TESSAVO_LIBRARY")


def load(path=None):
    """Loads the library (once per process) and returns the ctypes handle."""
    global _library
    with _lock:
        if _library is None:
            handle = _open(path)
            for name, result, arguments in _PROTOTYPES:
                function = getattr(handle, name)
                function.restype = result
                function.argtypes = arguments
            _library = handle
        elif path is not None and os.path.realpath(path) != os.path.realpath(_library._name):
            raise RuntimeError(f"the library is already loaded from {_library._name}")
        return _library


def library():
    return _library if _library is not None else load()


def function_names():
    return [name for name, _, _ in _PROTOTYPES]


def text(getter, size=256):
    """The bytes of a text getter's text, without the zero byte.

    A getter writes no zero byte when the text does not fit; then the text
    was cut, and it is asked again with a larger buffer.
    """
    while True:
        buffer = ctypes.create_string_buffer(size)
        n = getter(buffer, size)
        raw = buffer.raw[:max(n, 0)]
        if n > 0 and raw[-1] == 0:
            return raw[:-1]
        if n < size or size >= 1 << 20:
            return raw
        size *= 4
