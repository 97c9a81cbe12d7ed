"""The instrument as a Python object: open, identify, download, upload."""

import ctypes
import os
import sys
import threading
import time
from dataclasses import dataclass
from typing import Callable, List, Optional

from . import _native
from .import_buffer import ImportCheck, check_import

Progress = Optional[Callable[[int], object]]

# Texts from the library (link texts, end texts) are bytes; they are decoded
# with the instrument's code page.
ENCODING = "cp1250"

DOWNLOAD_DONE = ("OK", "OK - Empty DB")
UPLOAD_DONE = ("OK", "OK - Switch to OLD mode err... ")
ABORTED = ("OK - Transfer ABORTED", "OK - Transfer ABORT requested", "OK - Transfer ABORT requested.")
# The decoder reported faults; the data buffer holds what it wrote.
DECODER_FAULTS = "ERR: Conversion v1.6 error."


class TessavoError(Exception):
    """Something the library refused or the instrument did not do."""


class NoDeviceError(TessavoError):
    """No device was found, or it could not be opened."""


class TransferError(TessavoError):
    """A transfer ended without moving the data; `end_text` is the library's end text.

    `data` is what the library handed out all the same, or None; `status`
    is a Session transfer's end status (tessavo.Status), None for an
    Instrument's. A download
    that ends "ERR: Conversion v1.6 error." (the decoder reported faults in an
    old-generation instrument's database image) carries the export buffer the
    decoder could build: the whole of what was read, to be kept (b"" when the
    instrument's identification gave no name or serial number).
    """

    def __init__(self, end_text: str, message: Optional[str] = None, data: Optional[bytes] = None,
                 status: Optional[int] = None) -> None:
        super().__init__(message or end_text)
        self.end_text: str = end_text
        self.data: Optional[bytes] = data
        # A Session's transfer: its end status (a tessavo.Status); None from an Instrument.
        self.status: Optional[int] = status


class UploadRefused(TessavoError):
    """The import check refused the buffer before anything was sent; `check`
    is its result (`check.text` says why). `upload(data, force=True)` uploads
    it all the same, unless `check.forcible` is False."""

    def __init__(self, check: ImportCheck) -> None:
        super().__init__("upload refused: " + check.reason)
        self.check = check


class TransferAborted(TransferError):
    """The transfer was aborted (by `abort()`, or by the instrument)."""


@dataclass(frozen=True)
class Identity:
    name: str
    version: str
    serial: str
    version_number: int  # the whole part of the version times ten: "2.1" gives 20
    generation: str      # "new" (database protocol) or "old" (page protocol)
    description: Optional[str]  # the USB device's description


def _decode(raw: bytes) -> str:
    return raw.decode(ENCODING, errors="replace")


def _what_was_tried(lib: ctypes.CDLL) -> str:
    """What the library looked at when it found no device, as the tool says it."""
    driver = os.environ.get("TESSAVO_DRIVER", "")
    hint = ("; the library is " + str(getattr(lib, "_name", "?")) +
            "; `tessavo doctor` checks this machine, TESSAVO_DRIVER=sim tries the emulator")
    if driver == "d2xx" or driver.startswith("d2xx:"):
        path = driver[5:] or ("FTD2XX.dll" if sys.platform == "win32" else "libftd2xx.so")
        if driver[5:] and not os.path.exists(path):
            return f"TESSAVO_DRIVER={driver}: {path} does not exist" + hint
        return f"TESSAVO_DRIVER={driver}: FTDI's D2XX library {path} found no device (or could not be loaded)" + hint
    if driver.startswith("tty:"):
        path = driver[4:]
        if not os.path.exists(path):
            return f"TESSAVO_DRIVER={driver}: {path} does not exist" + hint
        if not os.access(path, os.R_OK | os.W_OK):
            return f"TESSAVO_DRIVER={driver}: {path} cannot be opened for reading and writing by this user" + hint
        return f"TESSAVO_DRIVER={driver}: {path} opened, but no instrument is there" + hint
    if driver == "sim" or driver.startswith("sim:"):
        return f"TESSAVO_DRIVER={driver}: the emulator could not be opened" + hint
    if sys.platform == "win32":
        return "FTDI's D2XX library (FTD2XX.dll) found no device, or is not installed" + hint
    # The default on Linux: the serial ports of the kernel's ftdi_sio driver.
    ports: List[str] = []
    try:
        names = sorted(n for n in os.listdir("/sys/class/tty") if n.startswith("ttyUSB"))
    except OSError:
        names = []
    for name in names:
        try:
            bound = os.path.basename(os.readlink(f"/sys/class/tty/{name}/device/driver"))
        except OSError:
            bound = "no driver"
        node = "/dev/" + name
        usable = "can be opened" if os.access(node, os.R_OK | os.W_OK) else "cannot be opened by this user"
        ports.append(f"{node} ({bound}, {usable})")
    if not ports:
        return "no /dev/ttyUSB* is bound to ftdi_sio (no USB serial port at all)" + hint
    return "the serial ports " + ", ".join(ports) + " answered as no instrument" + hint


class Instrument:
    """The instrument on the first device, as a context manager.

    The library has one instance per process, so only one Instrument can be
    open at a time. `download()` and `upload()` block until the transfer
    ends; `abort()` may be called from another thread, or from the progress
    callback, to stop it early. A progress callback gets the percentage
    (1 to 100) whenever it changes; it is an estimate that may end below 100
    (see the host guide), and `preparing` tells when the instrument is
    getting ready for an upload.
    """

    _claim = threading.Lock()

    def __init__(self, library: Optional[str] = None, log_dir: Optional[str] = None,
                 poll_interval: float = 0.05) -> None:
        self._library_path = library
        self._log_dir = log_dir
        self._poll = poll_interval
        self._lib: Optional[ctypes.CDLL] = None
        self._open = False
        self.description: Optional[str] = None
        self.identity: Optional[Identity] = None

    # ---- open and close -------------------------------------------------

    def open(self) -> "Instrument":
        if self._open:
            return self
        lib = _native.load(self._library_path)
        if not Instrument._claim.acquire(blocking=False):
            raise TessavoError("another Instrument is open: the library serves one at a time")
        try:
            if self._log_dir is not None:
                lib.enableLogs(os.fsencode(self._log_dir))
            name = ctypes.create_string_buffer(256)
            length = ctypes.c_int(0)
            if lib.initUsbSerial(name, len(name), ctypes.byref(length)) == 0:
                raise NoDeviceError("no instrument found: " + _what_was_tried(lib))
        except BaseException:
            Instrument._claim.release()
            raise
        self._lib = lib
        self._open = True
        self.description = _decode(name.raw[:length.value])
        return self

    def close(self) -> None:
        if not self._open:
            return
        self._open = False
        try:
            self._ready_library().resetLibrary()
        finally:
            Instrument._claim.release()

    def __enter__(self) -> "Instrument":
        return self.open()

    def __exit__(self, *exception: object) -> None:
        self.close()

    def _ready_library(self) -> ctypes.CDLL:
        assert self._lib is not None
        return self._lib

    def _ready(self) -> ctypes.CDLL:
        if not self._open:
            raise TessavoError("the instrument is not open")
        return self._ready_library()

    # ---- identification -------------------------------------------------

    def identify(self) -> Identity:
        """Identifies the instrument: the new identification, then the old one."""
        lib = self._ready()
        if lib.sendNewLink():
            generation = "new"
        elif lib.sendLink():
            generation = "old"
        else:
            raise TessavoError("the instrument did not answer the identification")
        self.identity = Identity(
            name=_decode(_native.text(lib.getLinkName)),
            version=_decode(_native.text(lib.getLinkVersion)),
            serial=_decode(_native.text(lib.getLinkSerial)),
            version_number=int(lib.getKavloVersion()),
            generation=generation,
            description=self.description,
        )
        return self.identity

    # ---- transfers --------------------------------------------------------

    @property
    def preparing(self) -> bool:
        """True while the instrument gets ready for an upload."""
        return int(self._ready().getTransferVal()) > 1000

    def abort(self) -> None:
        """Asks the running transfer to stop; it ends with TransferAborted."""
        self._ready().setAbort()

    def end_text(self) -> str:
        """The end text of the last transfer."""
        return _decode(_native.text(self._ready().getLastError))

    def download(self, progress: Progress = None) -> bytes:
        """Downloads the database and returns the export buffer (b"" for an empty one)."""
        lib = self._ready()
        if lib.startTransferFromKavlo() == 0:
            raise TessavoError("the download could not be started (identify first; no transfer may run)")
        end = self._wait(lib.isFromTransfer, progress)
        if end == "OK":
            return self._data(end)
        if end == "OK - Empty DB":
            # The library's buffer then holds only zero bytes.
            return b""
        if end == DECODER_FAULTS:
            raise TransferError(end, end + " The decoder reported faults in the database image; the error's data "
                                "holds what it could read.", data=self._data(end))
        raise (TransferAborted if end in ABORTED else TransferError)(end)

    def _data(self, end: str) -> bytes:
        lib = self._ready_library()
        length = int(lib.getKavDataLength())
        data = (ctypes.c_ubyte * max(length, 0))()
        if length < 0 or lib.getKavloData(data, length) != length:
            raise TransferError(end, "the downloaded data could not be copied out")
        return bytes(data)

    def upload(self, data: bytes, progress: Progress = None, force: bool = False) -> str:
        """Uploads an import buffer; returns the end text ("OK", or "OK - Switch to
        OLD mode err... " when the data is in but the instrument did not confirm
        the switch back).

        The library's import check runs first, for the instrument's generation
        (identify first): a buffer the instrument would not keep as it stands
        raises UploadRefused with the check's result, and nothing is sent. An
        old-generation instrument keeps only what the library's encoder makes of
        the buffer: an export buffer as it was downloaded loses most of its
        equipment there, so build uploads with `write_import`. `force=True`
        uploads a refused buffer all the same (not one the encoder cannot
        encode at all)."""
        lib = self._ready()
        data = bytes(data)
        if self.identity is None:
            raise TessavoError("identify first: the upload's check depends on the generation")
        check = check_import(data, self.identity.generation)
        if check.refused and (not force or not check.forcible):
            raise UploadRefused(check)
        if lib.setKavloData(data, len(data)) != len(data):
            raise TessavoError("the library did not take the import buffer")
        before = self.end_text()
        if lib.startTransferToKavlo() == 0:
            reason = self.end_text()
            if reason != before:
                raise TransferError(reason)
            raise TessavoError("the upload could not be started (identify first; no transfer may run; "
                               "old generation: the buffer could not be encoded, see the log)")
        end = self._wait(lib.isToTransfer, progress)
        if end in UPLOAD_DONE:
            return end
        raise (TransferAborted if end in ABORTED else TransferError)(end)

    def _wait(self, running: Callable[[], int], progress: Progress) -> str:
        lib = self._ready_library()
        shown = None
        try:
            while running():
                value = int(lib.getTransferVal())
                percent = value - 1000 if value > 1000 else value
                if progress is not None and percent != shown:
                    shown = percent
                    progress(percent)
                time.sleep(self._poll)
        except BaseException:
            # Ctrl-C or a failing callback: the transfer is stopped, not left running.
            lib.setAbort()
            while running():
                time.sleep(self._poll)
            raise
        return self.end_text()
