"""The library's 29 functions and its `tsv_` functions through ctypes, loaded
once per process.

The library has one instance per process, so there is one handle here too:
`library()` loads it on first use. Where from, in this order: the path given
to `load()`; the path in TESSAVO_LIBRARY, when it is set; the library beside
this package, when a wheel carries it; else the library's soname through the
system's loader (libTessavo.Communication.so.0 as the Debian package
installs it, Tessavo.Communication.dll on the search path).
"""

import ctypes
import os
import sys
import threading
from typing import Callable, List, Optional

_lock = threading.Lock()
_library: Optional[ctypes.CDLL] = None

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


# tessavo/session.h: the import check.
TSV_GENERATION_OLD, TSV_GENERATION_NEW = 1, 2
TSV_IMPORT_TEXT_SIZE = 2048


class ImportCheckStruct(ctypes.Structure):
    """tsv_import_check, field for field."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("verdict", ctypes.c_int),
        ("refused", ctypes.c_int),
        ("forcible", ctypes.c_int),
        ("empty", ctypes.c_int),
        ("customers", ctypes.c_int),
        ("places", ctypes.c_int),
        ("equipment", ctypes.c_int),
        ("lost_customers", ctypes.c_int),
        ("lost_places", ctypes.c_int),
        ("lost_equipment", ctypes.c_int),
        ("swallowing_checks", ctypes.c_int),
        ("unfinished_entry", ctypes.c_int),
        ("changed_names", ctypes.c_int),
        ("warnings", ctypes.c_int),
        ("text", ctypes.c_char * TSV_IMPORT_TEXT_SIZE),
    ]


class PortInfoStruct(ctypes.Structure):
    """tsv_port_info."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("url", ctypes.c_char * 320),
        ("serial", ctypes.c_char * 64),
        ("description", ctypes.c_char * 64),
        ("location", ctypes.c_ulong),
        ("has_location", ctypes.c_int),
        ("tty_path", ctypes.c_char * 256),
        ("held", ctypes.c_int),
    ]


class IdentityStruct(ctypes.Structure):
    """tsv_identity."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("generation", ctypes.c_int),
        ("version", ctypes.c_int),
        ("name", ctypes.c_char * 64),
        ("link_version", ctypes.c_char * 64),
        ("serial", ctypes.c_char * 64),
    ]


# The callbacks of tsv_callbacks: (session, user, transfer, value), (session,
# user, transfer, status, end text), (session, user, state).
PROGRESS_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int)
END_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_uint, ctypes.c_int,
                                ctypes.c_char_p)
STATE_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int)


# tsv_port_callback: (context, user, event, port).
PORT_CALLBACK = ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                 ctypes.POINTER(PortInfoStruct))

TSV_PORT_ARRIVED = 1
TSV_PORT_REMOVED = 2
TSV_STATE_LOST = 1
TSV_STATE_REATTACHED = 2
TSV_OPEN_REATTACH = 1


class CallbacksStruct(ctypes.Structure):
    """tsv_callbacks."""
    _fields_ = [
        ("size", ctypes.c_size_t),
        ("progress", PROGRESS_CALLBACK),
        ("end", END_CALLBACK),
        ("state", STATE_CALLBACK),
    ]


_p = ctypes.c_void_p
_size_p = ctypes.POINTER(ctypes.c_size_t)
_uint_p = ctypes.POINTER(ctypes.c_uint)
_SESSION_PROTOTYPES = [
    ("tsv_check_import", ctypes.c_int,
     [ctypes.c_int, ctypes.c_char_p, ctypes.c_size_t, ctypes.POINTER(ImportCheckStruct)]),
    ("tsv_strerror", ctypes.c_char_p, [ctypes.c_int]),
    ("tsv_context_new", ctypes.c_int, [ctypes.c_uint, ctypes.POINTER(_p)]),
    ("tsv_context_free", ctypes.c_int, [_p]),
    ("tsv_list_ports", ctypes.c_int,
     [_p, ctypes.POINTER(ctypes.POINTER(ctypes.POINTER(PortInfoStruct))), _size_p]),
    ("tsv_free_port_list", None, [ctypes.POINTER(ctypes.POINTER(PortInfoStruct))]),
    ("tsv_watch_ports", ctypes.c_int, [_p, PORT_CALLBACK, _p, ctypes.c_int, _uint_p]),
    ("tsv_unwatch_ports", ctypes.c_int, [_p, ctypes.c_uint]),
    ("tsv_open", ctypes.c_int,
     [_p, ctypes.c_char_p, ctypes.c_uint, ctypes.POINTER(CallbacksStruct), _p, ctypes.POINTER(_p)]),
    ("tsv_close", ctypes.c_int, [_p]),
    ("tsv_set_log_folder", ctypes.c_int, [_p, ctypes.c_char_p]),
    ("tsv_identify", ctypes.c_int, [_p, ctypes.POINTER(IdentityStruct)]),
    ("tsv_get_identity", ctypes.c_int, [_p, ctypes.POINTER(IdentityStruct)]),
    ("tsv_start_download", ctypes.c_int, [_p, _uint_p]),
    ("tsv_start_upload", ctypes.c_int, [_p, ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint, _uint_p]),
    ("tsv_cancel", ctypes.c_int, [_p, ctypes.c_uint]),
    ("tsv_get_progress", ctypes.c_int, [_p, _c_int_p]),
    ("tsv_get_end_text", ctypes.c_int, [_p, ctypes.c_char_p, ctypes.c_size_t, _size_p]),
    ("tsv_get_data", ctypes.c_int, [_p, _c_ubyte_p, ctypes.c_size_t, _size_p]),
]


LIBRARY_ENV = "TESSAVO_LIBRARY"
PACKAGE_DIR = os.path.dirname(os.path.abspath(__file__))


def default_names() -> List[str]:
    """The platform's names of the library, the soname first."""
    if sys.platform == "win32":
        # With its extension: without it Windows takes ".Communication" for one.
        return ["Tessavo.Communication.dll"]
    if sys.platform == "darwin":
        return ["libTessavo.Communication.0.dylib", "libTessavo.Communication.dylib"]
    return ["libTessavo.Communication.so.0", "libTessavo.Communication.so"]


def candidates(path: Optional[str] = None) -> List[str]:
    """What is tried, in order, when the library is loaded."""
    if path:
        return [path]
    if os.environ.get(LIBRARY_ENV):
        return [os.environ[LIBRARY_ENV]]
    beside = [os.path.join(PACKAGE_DIR, name) for name in default_names()]
    return [p for p in beside if os.path.exists(p)] + default_names()


def _open(path: Optional[str]) -> ctypes.CDLL:
    errors = []
    for name in candidates(path):
        try:
            # Cdecl on every platform.
            return ctypes.CDLL(name)
        except OSError as error:
            errors.append(f"{name}: {error}")
    if path or os.environ.get(LIBRARY_ENV):
        where = f"from {path}" if path else f"from {LIBRARY_ENV}={os.environ[LIBRARY_ENV]}"
        raise OSError(f"the Tessavo.Communication library cannot be loaded {where} (" + "; ".join(errors) + ")")
    raise OSError("the Tessavo.Communication library was not found: not beside the tessavo package ("
                  + PACKAGE_DIR + "), not by its soname " + default_names()[0] + " through the system's loader, "
                  "and " + LIBRARY_ENV + " is not set (" + "; ".join(errors) + "). Install the library "
                  "(Debian: libtessavo.communication0), or give its path in " + LIBRARY_ENV +
                  " or to tessavo.load()")


def load(path: Optional[str] = None) -> ctypes.CDLL:
    """Loads the library (once per process) and returns the ctypes handle."""
    global _library
    with _lock:
        if _library is None:
            handle = _open(path)
            for name, result, arguments in _PROTOTYPES + _SESSION_PROTOTYPES:
                function = getattr(handle, name)
                function.restype = result
                function.argtypes = arguments
            _library = handle
        elif path is not None and os.path.realpath(path) != os.path.realpath(_library._name):
            raise RuntimeError(f"the library is already loaded from {_library._name}")
        return _library


def library() -> ctypes.CDLL:
    return _library if _library is not None else load()


def function_names() -> List[str]:
    """The 29 functions of communication.h."""
    return [name for name, _, _ in _PROTOTYPES]


def text(getter: Callable[["ctypes.Array[ctypes.c_char]", int], int], size: int = 256) -> bytes:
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
