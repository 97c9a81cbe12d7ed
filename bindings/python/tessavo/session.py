"""Sessions: several instruments in one process, each opened by URL.

    with tessavo.Session("sim:id=a,gen=old") as a, tessavo.Session("sim:id=b,gen=new") as b:
        a.identify(); b.identify()
        data_a, data_b = await asyncio.gather(a.download_async(), b.download_async())

Every Session of the process belongs to one library context, made on first
use and freed when the interpreter exits. Why one and not one per Session:
the context decides which ports are held (a second Session on a port another
holds is refused with Status.BUSY, and `list_ports()` marks it held), and
its one callback thread costs nothing here that a thread per Session would
save, since Python runs one callback at a time anyway. The library's
callback thread only records what happened and hands it on: a blocking
`download()` calls its progress callable on the thread that called it; the
async variants call theirs on the event loop (loop.call_soon_threadsafe).
No code of the host runs on the library's thread, and a slow progress
callable delays nothing but itself.

An open Session is held in the module's table until `close()` (or the end of
the `with` block, or the interpreter's exit): the library holds its
callbacks, so it is never collected while they can be called.

Ports that come and go, and a Session that finds its instrument again:

    def seen(event, port):
        print(event.name, port.url)
    with tessavo.watch_ports(seen):        # the ports there now first, as ARRIVED
        ...
    with tessavo.Session("d2xx:serial=FT12AB", reattach=True, on_state=print) as s:
        ...                                # LinkState.LOST, then LinkState.REATTACHED

The host callables of a watch and of `on_state` run on one thread of this
module ("tessavo-events"), one at a time, in the order the library raised
them; after `close()` has returned none of them starts (one under way on
another thread has returned).
"""

import asyncio
import atexit
import ctypes
import enum
import itertools
import os
import queue
import threading
import traceback
from dataclasses import dataclass
from typing import Any, Callable, Dict, Iterator, List, Optional, Tuple, Union

from . import _native
from .import_buffer import check_import
from .instrument import (DECODER_FAULTS, ENCODING, Identity, NoDeviceError, Progress, TessavoError, TransferAborted,
                         TransferError, UploadRefused)


class Status(enum.IntEnum):
    """tsv_status: 0 and above orderly, below 0 failures."""
    OK = 0
    EMPTY = 1
    CANCELLED = 2
    INVALID_ARGUMENT = -1
    NOT_FOUND = -2
    BUSY = -3
    NO_DEVICE = -4
    TIMEOUT = -5
    INSTRUMENT = -6
    NOT_IDENTIFIED = -7
    WRONG_THREAD = -8
    CLOSED = -9
    IO = -10
    NO_MEMORY = -11
    BUFFER_TOO_SMALL = -12
    INVALID_BUFFER = -13


def _status(code: int) -> Union[Status, int]:
    try:
        return Status(code)
    except ValueError:
        return code


class SessionError(TessavoError):
    """A session function failed; `status` says how (a Status, or the
    library's number when this binding does not know it)."""

    def __init__(self, what: str, status: int) -> None:
        text = _native.library().tsv_strerror(status)
        super().__init__(f"{what}: {text.decode() if text else status}")
        self.status = _status(status)


def _raise_for(what: str, status: int) -> None:
    if status == Status.NO_DEVICE:
        raise NoDeviceError(f"{what}: no device")
    raise SessionError(what, status)


@dataclass(frozen=True)
class Port:
    """One port the drivers see, or one a Session holds; `url` opens it."""
    url: str
    serial: str
    description: str
    location: Optional[int]  # the USB location (D2XX)
    tty_path: str
    held: bool               # a Session of this process holds it


class PortEvent(enum.IntEnum):
    """What a port watch reports."""
    ARRIVED = _native.TSV_PORT_ARRIVED
    REMOVED = _native.TSV_PORT_REMOVED


class LinkState(enum.IntEnum):
    """A Session's link: OPEN until the library reports it LOST; a Session
    opened with reattach=True becomes REATTACHED when it has found its
    instrument again (and may be LOST again later)."""
    OPEN = 0
    LOST = _native.TSV_STATE_LOST
    REATTACHED = _native.TSV_STATE_REATTACHED


def _text(raw: bytes) -> str:
    return raw.decode(ENCODING, errors="replace")


def _port_of(p: _native.PortInfoStruct) -> Port:
    return Port(url=_text(p.url), serial=_text(p.serial), description=_text(p.description),
                location=int(p.location) if p.has_location else None, tty_path=_text(p.tty_path),
                held=bool(p.held))


# ---- the process's context ------------------------------------------------

_lock = threading.Lock()
_context: Optional[int] = None
_sessions: Dict[int, "Session"] = {}
_watches: Dict[int, "PortWatch"] = {}
_keys = itertools.count(1)


class _Events:
    """The module's thread for the host's callables of watches and states:
    the library's callback thread only queues them here."""

    def __init__(self) -> None:
        self._queue: "queue.SimpleQueue[Callable[[], None]]" = queue.SimpleQueue()
        self._thread: Optional[threading.Thread] = None
        self._start = threading.Lock()

    def post(self, call: Callable[[], None]) -> None:
        with self._start:
            if self._thread is None:
                self._thread = threading.Thread(target=self._run, name="tessavo-events", daemon=True)
                self._thread.start()
        self._queue.put(call)

    def on_thread(self) -> bool:
        return self._thread is not None and threading.current_thread() is self._thread

    def _run(self) -> None:
        while True:
            call = self._queue.get()
            try:
                call()
            except Exception:
                # A failing host callable must not end the thread the others need.
                traceback.print_exc()


_events = _Events()


def _context_handle() -> int:
    """The context, made on first use (under _lock)."""
    global _context
    if _context is None:
        handle = ctypes.c_void_p()
        status = _native.library().tsv_context_new(0, ctypes.byref(handle))
        if status != 0 or not handle.value:
            raise SessionError("the library's context could not be made", status)
        _context = handle.value
        atexit.register(_shutdown)
    return _context


def _shutdown() -> None:
    """At the interpreter's exit: closes what is open and frees the context."""
    global _context
    for watch in list(_watches.values()):
        watch.close()
    for session in list(_sessions.values()):
        session.close()
    with _lock:
        handle, _context = _context, None
    if handle is not None:
        _native.library().tsv_context_free(handle)


def list_ports() -> List[Port]:
    """Every port the drivers see, and every port a Session holds."""
    lib = _native.library()
    with _lock:
        context = _context_handle()
    ports = ctypes.POINTER(ctypes.POINTER(_native.PortInfoStruct))()
    count = ctypes.c_size_t(0)
    status = lib.tsv_list_ports(context, ctypes.byref(ports), ctypes.byref(count))
    if status != 0:
        raise SessionError("the ports could not be listed", status)
    try:
        return [_port_of(ports[i].contents) for i in range(count.value)]
    finally:
        lib.tsv_free_port_list(ports)


# ---- callbacks: the library's callback thread -------------------------------
#
# Module-level and alive for the process: the library holds them for every
# open session. `user` is the Session's key in _sessions; a call for a key
# that is gone (a Session closing) is dropped.

def _on_progress(handle: Optional[int], user: Optional[int], transfer: int, value: int) -> None:
    session = _sessions.get(user or 0)
    if session is not None:
        session._progress_arrived(transfer, value)


def _on_end(handle: Optional[int], user: Optional[int], transfer: int, status: int, text: Optional[bytes]) -> None:
    session = _sessions.get(user or 0)
    if session is not None:
        session._end_arrived(transfer, status, _text(text or b""))


def _on_state(handle: Optional[int], user: Optional[int], state: int) -> None:
    session = _sessions.get(user or 0)
    if session is not None and state in (LinkState.LOST, LinkState.REATTACHED):
        session._state_arrived(LinkState(state))


def _on_port(context: Optional[int], user: Optional[int], event: int,
             port: "ctypes._Pointer[_native.PortInfoStruct]") -> None:
    watch = _watches.get(user or 0)
    if watch is not None and port and event in (PortEvent.ARRIVED, PortEvent.REMOVED):
        watch._arrived(PortEvent(event), _port_of(port.contents))


_PROGRESS = _native.PROGRESS_CALLBACK(_on_progress)
_END = _native.END_CALLBACK(_on_end)
_STATE = _native.STATE_CALLBACK(_on_state)
_PORT = _native.PORT_CALLBACK(_on_port)


# ---- watching the ports -----------------------------------------------------

PortCallback = Callable[[PortEvent, Port], None]


class PortWatch:
    """Each port's arrival and removal, from `watch_ports()`; a context
    manager. With a callback, it is called as `callback(event, port)` on the
    module's events thread; without one, the events are iterated (`for event,
    port in watch`, which ends at `close()`) or taken one by one with
    `next_event(timeout)`. `close()` may be called from any thread, from the
    callback too; twice does nothing."""

    def __init__(self, callback: Optional[PortCallback] = None, enumerate: bool = True) -> None:
        self._callback = callback
        self._queue: "queue.SimpleQueue[Optional[Tuple[PortEvent, Port]]]" = queue.SimpleQueue()
        self._deliver = threading.RLock()  # held while the callback runs; close() waits for it
        self._closed = False
        self._calls = threading.Lock()
        lib = _native.library()
        number = ctypes.c_uint(0)
        with _lock:
            context = _context_handle()
            self._key = next(_keys)
            _watches[self._key] = self  # in the table before the library can call back
        status = lib.tsv_watch_ports(context, _PORT, ctypes.c_void_p(self._key), 1 if enumerate else 0,
                                     ctypes.byref(number))
        if status != 0:
            with _lock:
                del _watches[self._key]
            raise SessionError("the ports could not be watched", status)
        self._context: Optional[int] = context
        self._id = number.value

    def _arrived(self, event: PortEvent, port: Port) -> None:
        """On the library's callback thread: queued, never run here."""
        if self._callback is None:
            self._queue.put((event, port))
            return
        callback = self._callback

        def deliver() -> None:
            with self._deliver:
                if not self._closed:
                    callback(event, port)
        _events.post(deliver)

    def next_event(self, timeout: Optional[float] = None) -> Optional[Tuple[PortEvent, Port]]:
        """The next (event, port) of a watch without a callback, waiting at
        most `timeout` seconds (None: until one comes); None on time-out and
        once the watch is closed."""
        if self._callback is not None:
            raise TessavoError("this watch hands its events to its callback")
        if self._closed and self._queue.empty():
            return None
        try:
            item = self._queue.get(timeout=timeout)
        except queue.Empty:
            return None
        if item is None:
            self._queue.put(None)  # every later call sees the end too
        return item

    def __iter__(self) -> Iterator[Tuple[PortEvent, Port]]:
        while True:
            item = self.next_event()
            if item is None:
                return
            yield item

    def close(self) -> None:
        """Ends the watch: once it returns, the callback is not called any more."""
        with self._calls:
            context, self._context = self._context, None
        if context is None:
            return
        # After tsv_unwatch_ports the library calls nothing of this watch.
        _native.library().tsv_unwatch_ports(context, self._id)
        with _lock:
            _watches.pop(self._key, None)
        # Waits for a callback under way (unless this is it: the lock is reentrant).
        with self._deliver:
            self._closed = True
        self._queue.put(None)

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "PortWatch":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()


def watch_ports(callback: Optional[PortCallback] = None, enumerate: bool = True) -> PortWatch:
    """Reports each port's arrival and removal (the ports there already
    first, as ARRIVED, unless `enumerate` is False): to `callback(event,
    port)` on the module's events thread, or, without a callback, through
    the returned watch's iteration. Each arrival is reported once, and a
    removal only after its arrival. Close the watch (or use it as a context
    manager) to end it."""
    return PortWatch(callback, enumerate)


class _Transfer:
    """One transfer as this binding follows it; its fields under Session._lock."""

    def __init__(self, loop: Optional[asyncio.AbstractEventLoop] = None,
                 progress: Progress = None) -> None:
        self.number = 0
        self.value = 0            # the latest progress value
        self.ended = False
        self.status = 0
        self.text = ""
        self.changed = threading.Condition()  # the waiting thread's wake-up (shares no lock with the session)
        self.loop = loop
        self.progress = progress
        self.future: "Optional[asyncio.Future[None]]" = loop.create_future() if loop is not None else None
        self.progress_scheduled = False
        self.error: Optional[BaseException] = None  # what an async progress callable raised


def _percent(value: int) -> int:
    # Above 1000 while a new-generation upload waits for the instrument.
    return value - 1000 if value > 1000 else value


class Session:
    """One instrument, opened by URL ("sim:id=a,gen=old", "tty:/dev/ttyUSB0",
    "d2xx:serial=FT12AB", "auto"); a context manager.

    `identify()` first; then `download()` / `upload()` block until the
    transfer ends, `download_async()` / `upload_async()` are their asyncio
    forms. `cancel()` (from any thread, or from the progress callable) ends
    the running transfer: it raises TransferAborted with status CANCELLED.
    `close()` may be called from any thread, from a progress callable too;
    a transfer under way then ends as a cancel ends it.
    """

    def __init__(self, url: str, log_dir: Optional[str] = None, reattach: bool = False,
                 on_state: Optional[Callable[[LinkState], None]] = None) -> None:
        """`reattach`: after a lost link the library looks for the instrument
        again by its adapter's serial (TSV_OPEN_REATTACH). `on_state` is
        called with LinkState.LOST and LinkState.REATTACHED as they happen,
        on the module's events thread."""
        lib = _native.library()
        self.url = url
        self.identity: Optional[Identity] = None
        self._state = LinkState.OPEN
        self._on_state = on_state
        self._deliver = threading.RLock()  # held while on_state runs; close() waits for it
        self._closed_for_host = False
        self._lock = threading.Lock()         # the transfers' records
        self._calls = threading.RLock()       # every use of the handle; close() takes it to free the handle
        self._start = threading.Lock()        # one start at a time
        self._current: Optional[_Transfer] = None
        self._handle: Optional[int] = None
        callbacks = _native.CallbacksStruct(ctypes.sizeof(_native.CallbacksStruct), _PROGRESS, _END, _STATE)
        handle = ctypes.c_void_p()
        with _lock:
            context = _context_handle()
            self._key = next(_keys)
            # In the table before the library can call back.
            _sessions[self._key] = self
        flags = _native.TSV_OPEN_REATTACH if reattach else 0
        status = lib.tsv_open(context, url.encode("utf-8"), flags, ctypes.byref(callbacks),
                              ctypes.c_void_p(self._key), ctypes.byref(handle))
        if status != 0 or not handle.value:
            with _lock:
                del _sessions[self._key]
            _raise_for(f"{url} could not be opened", status)
        self._handle = handle.value
        if log_dir is not None:
            lib.tsv_set_log_folder(self._handle, os.fsencode(log_dir))

    # ---- open and close ---------------------------------------------------

    def close(self) -> None:
        """Ends a transfer under way as a cancel ends it, switches the
        instrument back to the old mode and closes the port. Twice does
        nothing."""
        with self._calls:
            handle, self._handle = self._handle, None
            if handle is None:
                return
            with _lock:
                _sessions.pop(self._key, None)
            _native.library().tsv_close(handle)
        # An on_state under way has returned, and none starts from now on.
        with self._deliver:
            self._closed_for_host = True
        # The library calls no end after a close: a transfer still followed
        # ends here.
        with self._lock:
            current = self._current
        if current is not None:
            self._finish(current, Status.CANCELLED, "")

    @property
    def closed(self) -> bool:
        return self._handle is None

    @property
    def lost(self) -> bool:
        """True while the link is lost: from the library's report until the
        Session finds its instrument again (reattach=True), else until close."""
        return self._state == LinkState.LOST

    @property
    def state(self) -> LinkState:
        """The link as the library last reported it."""
        return self._state

    def _state_arrived(self, state: LinkState) -> None:
        """On the library's callback thread: recorded, on_state queued."""
        self._state = state
        if self._on_state is None:
            return
        on_state: Callable[[LinkState], None] = self._on_state

        def deliver() -> None:
            with self._deliver:
                if not self._closed_for_host:
                    on_state(state)
        _events.post(deliver)

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exception: object) -> None:
        self.close()

    def _use(self) -> int:
        """The handle, with self._calls held by the caller."""
        if self._handle is None:
            raise SessionError(f"{self.url} is closed", Status.CLOSED)
        return self._handle

    # ---- identification ---------------------------------------------------

    def identify(self) -> Identity:
        """Identifies the instrument: the new identification, then the old one.
        Blocks while the instrument answers."""
        identity = _native.IdentityStruct()
        identity.size = ctypes.sizeof(identity)
        with self._calls:
            status = _native.library().tsv_identify(self._use(), ctypes.byref(identity))
        if status != 0:
            _raise_for("the instrument did not identify itself" if status == Status.NOT_IDENTIFIED else
                       "the identification failed", status)
        self.identity = Identity(name=_text(identity.name), version=_text(identity.link_version),
                                 serial=_text(identity.serial), version_number=int(identity.version),
                                 generation="new" if identity.generation == _native.TSV_GENERATION_NEW else "old",
                                 description=None)
        return self.identity

    # ---- transfers --------------------------------------------------------

    def cancel(self) -> None:
        """Asks the running transfer to end; it ends with status CANCELLED (or
        its own end, when it came first). Nothing happens when none runs."""
        with self._lock:
            current = self._current
        if current is None or current.number == 0:
            return
        with self._calls:
            if self._handle is not None:
                _native.library().tsv_cancel(self._handle, current.number)

    def download(self, progress: Progress = None) -> bytes:
        """Downloads the database and returns the export buffer (b"" for an
        empty one). `progress` gets the percentage, on this thread."""
        transfer = self._begin(None, progress, None, False)
        self._wait(transfer)
        return self._download_result(transfer)

    def upload(self, data: bytes, force: bool = False, progress: Progress = None) -> str:
        """Uploads an import buffer as Instrument.upload does: the import check
        first (UploadRefused when it refuses, unless `force`); returns the end
        text ("OK", or "OK - Switch to OLD mode err... ")."""
        transfer = self._begin(None, progress, bytes(data), force)
        self._wait(transfer)
        return self._upload_result(transfer)

    async def download_async(self, progress: Progress = None) -> bytes:
        """download() for asyncio: `progress` is called on the event loop."""
        transfer = self._begin(asyncio.get_running_loop(), progress, None, False)
        await self._ended(transfer)
        return self._download_result(transfer)

    async def upload_async(self, data: bytes, force: bool = False, progress: Progress = None) -> str:
        """upload() for asyncio: `progress` is called on the event loop."""
        transfer = self._begin(asyncio.get_running_loop(), progress, bytes(data), force)
        await self._ended(transfer)
        return self._upload_result(transfer)

    def _begin(self, loop: Optional[asyncio.AbstractEventLoop], progress: Progress, upload: Optional[bytes],
               force: bool) -> _Transfer:
        lib = _native.library()
        flags = 0
        if upload is not None:
            if self.identity is None:
                raise TessavoError("identify first: the upload's check depends on the generation")
            check = check_import(upload, self.identity.generation)
            if check.refused and (not force or not check.forcible):
                raise UploadRefused(check)
            flags = 1 if force else 0  # TSV_UPLOAD_FORCE
        transfer = _Transfer(loop, progress)
        number = ctypes.c_uint(0)
        with self._start, self._calls:
            handle = self._use()
            with self._lock:
                if self._current is not None:
                    raise SessionError("a transfer runs already", Status.BUSY)
                # Followed before it starts: its end may come before the start returns.
                self._current = transfer
            if upload is None:
                status = lib.tsv_start_download(handle, ctypes.byref(number))
            else:
                status = lib.tsv_start_upload(handle, upload, len(upload), flags, ctypes.byref(number))
            with self._lock:
                if status != 0:
                    self._current = None
                else:
                    transfer.number = number.value
        if status == Status.INVALID_BUFFER and upload is not None and self.identity is not None:
            raise UploadRefused(check_import(upload, self.identity.generation))
        if status != 0:
            _raise_for("the " + ("download" if upload is None else "upload") + " could not be started", status)
        return transfer

    # Called on the library's callback thread: records and hands on, never waits.

    def _progress_arrived(self, number: int, value: int) -> None:
        with self._lock:
            transfer = self._current
            if transfer is None or transfer.ended:
                return
            transfer.value = value
            schedule = transfer.loop is not None and transfer.progress is not None and not transfer.progress_scheduled
            transfer.progress_scheduled = transfer.progress_scheduled or schedule
        if transfer.loop is None:
            with transfer.changed:
                transfer.changed.notify_all()
        elif schedule:
            self._soon(transfer, self._run_progress_on_loop, transfer)

    def _end_arrived(self, number: int, status: int, text: str) -> None:
        with self._lock:
            transfer = self._current
        if transfer is not None:
            self._finish(transfer, status, text)

    def _finish(self, transfer: _Transfer, status: int, text: str) -> None:
        with self._lock:
            if transfer.ended:
                return
            transfer.ended, transfer.status, transfer.text = True, status, text
            if self._current is transfer:
                self._current = None
        with transfer.changed:
            transfer.changed.notify_all()
        if transfer.future is not None:
            self._soon(transfer, self._resolve, transfer.future)

    @staticmethod
    def _soon(transfer: _Transfer, function: Callable[..., object], *args: Any) -> None:
        assert transfer.loop is not None
        try:
            transfer.loop.call_soon_threadsafe(function, *args)
        except RuntimeError:
            pass  # the loop is closed: no one awaits it any more

    @staticmethod
    def _resolve(future: "asyncio.Future[None]") -> None:
        if not future.done():
            future.set_result(None)

    def _run_progress_on_loop(self, transfer: _Transfer) -> None:
        with self._lock:
            transfer.progress_scheduled = False
            value, ended = transfer.value, transfer.ended
        if transfer.progress is not None and not ended:
            try:
                transfer.progress(_percent(value))
            except Exception as error:
                # As in download(): the transfer is ended, and the awaiting call raises it.
                if transfer.error is None:
                    transfer.error = error
                self.cancel()

    # The host's side.

    def _wait(self, transfer: _Transfer) -> None:
        shown = None
        try:
            while True:
                with self._lock:
                    value, ended = transfer.value, transfer.ended
                if ended:
                    return
                if transfer.progress is not None and value != 0 and _percent(value) != shown:
                    shown = _percent(value)
                    transfer.progress(shown)
                    continue
                with transfer.changed:
                    with self._lock:
                        idle = not transfer.ended and transfer.value == value
                    if idle:
                        # Bounded, so that Ctrl-C is seen on every platform.
                        transfer.changed.wait(0.2)
        except BaseException:
            # Ctrl-C or a failing progress callable: the transfer is ended, not left running.
            self._cancel_and_wait(transfer)
            raise

    def _cancel_and_wait(self, transfer: _Transfer) -> None:
        self.cancel()
        with transfer.changed:
            while True:
                with self._lock:
                    if transfer.ended:
                        return
                transfer.changed.wait(0.2)

    async def _ended(self, transfer: _Transfer) -> None:
        assert transfer.future is not None
        try:
            await asyncio.shield(transfer.future)
        except asyncio.CancelledError:
            # The task was cancelled: the transfer is ended too, and awaited.
            self.cancel()
            await transfer.future
            raise
        if transfer.error is not None:
            raise transfer.error

    def _data(self, transfer: _Transfer) -> bytes:
        lib = _native.library()
        with self._calls:
            handle = self._use()
            length = ctypes.c_size_t(0)
            status = lib.tsv_get_data(handle, None, 0, ctypes.byref(length))
            while status == Status.BUFFER_TOO_SMALL:
                buffer = (ctypes.c_ubyte * length.value)()
                status = lib.tsv_get_data(handle, buffer, length.value, ctypes.byref(length))
                if status == 0:
                    return bytes(buffer)[:length.value]
        if status != 0:
            raise TransferError(transfer.text, "the downloaded data could not be copied out", status=status)
        return b""

    def _failure(self, transfer: _Transfer) -> TransferError:
        if transfer.status == Status.CANCELLED:
            return TransferAborted(transfer.text, transfer.text or "the transfer was cancelled by a close",
                                   status=Status.CANCELLED)
        return TransferError(transfer.text, status=_status(transfer.status))

    def _download_result(self, transfer: _Transfer) -> bytes:
        if transfer.status == Status.OK:
            return self._data(transfer)
        if transfer.status == Status.EMPTY:
            return b""
        if transfer.text == DECODER_FAULTS:
            raise TransferError(transfer.text, transfer.text + " The decoder reported faults in the database image; "
                                "the error's data holds what it could read.", data=self._data(transfer),
                                status=_status(transfer.status))
        raise self._failure(transfer)

    def _upload_result(self, transfer: _Transfer) -> str:
        if transfer.status == Status.OK:
            return transfer.text
        raise self._failure(transfer)


__all__ = ["Session", "Status", "SessionError", "Port", "list_ports", "PortEvent", "PortWatch", "watch_ports",
           "LinkState"]
