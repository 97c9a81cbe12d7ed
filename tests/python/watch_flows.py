"""Port watches and lost links in a process of their own (see conftest.py),
on the emulator's D2XX library: the scenario plugs its devices in and out
through the library's own control function, so every change is an event.

    python3 watch_flows.py SCENARIO OUTDIR SIM_LIBRARY DEVICES [ARGS...]

TESSAVO_DRIVER names SIM_LIBRARY; DEVICES becomes TESSAVO_SIM before the
first listing. Each prints one JSON line of what it saw; the tests judge it.
"""

import ctypes
import json
import os
import queue
import sys
import threading
from pathlib import Path
from typing import Any, Dict, List, Tuple

import tessavo

WAIT = 60  # seconds: what a loaded machine may take; every wait ends on an event long before


class Simulator:
    """The emulator's D2XX library, as the library loaded it (one copy per process)."""

    def __init__(self, path: str) -> None:
        self._lib = ctypes.CDLL(path)
        self._lib.tessavo_sim_plug.argtypes = [ctypes.c_char_p, ctypes.c_int]
        self._lib.tessavo_sim_plug.restype = ctypes.c_int

    def plug(self, serial: str, plugged: bool) -> None:
        assert self._lib.tessavo_sim_plug(serial.encode(), 1 if plugged else 0) == 1, serial


def _seen(events: "queue.Queue[Tuple[str, str, str]]", count: int) -> List[List[str]]:
    got = []
    for _ in range(count):
        event, url, thread = events.get(timeout=WAIT)
        got.append([event, url, thread])
    return got


def _recorder() -> Tuple["queue.Queue[Tuple[str, str, str]]", tessavo.session.PortCallback]:
    events: "queue.Queue[Tuple[str, str, str]]" = queue.Queue()

    def record(event: tessavo.PortEvent, port: tessavo.Port) -> None:
        events.put((event.name, port.url, threading.current_thread().name))
    return events, record


def callbacks(out: Path, sim: Simulator) -> Dict[str, Any]:
    """A watch with a callback: the ports there first, then a removal and an
    arrival as the devices are pulled out and plugged in; nothing after close."""
    events, record = _recorder()
    seen: Dict[str, Any] = {}
    watch = tessavo.watch_ports(record)
    seen["enumerated"] = sorted(_seen(events, 2))
    sim.plug("SECOND", False)
    seen["pulled"] = _seen(events, 1)
    sim.plug("SECOND", True)
    seen["plugged"] = _seen(events, 1)
    # A second watch, open while the first one closes (twice: nothing more).
    others, other_record = _recorder()
    with tessavo.watch_ports(other_record) as other:
        seen["other_enumerated"] = len(_seen(others, 2))
        watch.close()
        watch.close()
        seen["closed"] = watch.closed
        sim.plug("SECOND", False)
        seen["other"] = _seen(others, 1)
        seen["other_open"] = not other.closed
    seen["after_close"] = events.qsize()
    return seen


def iterated(out: Path, sim: Simulator) -> Dict[str, Any]:
    """A watch without a callback, without the ports there: iterated; a close
    from another thread ends the iteration. A second watch tells when the
    device has been seen gone."""
    seen: Dict[str, Any] = {}
    observer, record = _recorder()
    with tessavo.watch_ports(record):
        _seen(observer, 1)
        watch = tessavo.watch_ports(enumerate=False)
        seen["nothing_yet"] = watch.next_event(timeout=0.05)
        sim.plug("SIM00001", False)  # there at the start: its removal is not reported
        _seen(observer, 1)
        sim.plug("SIM00001", True)   # but its arrival is
        got = []
        for event, port in watch:
            got.append([event.name, port.url])
            threading.Thread(target=watch.close).start()
        seen["events"] = got
        seen["after"] = watch.next_event(timeout=0)
    return seen


def close_in_callback(out: Path, sim: Simulator) -> Dict[str, Any]:
    """A callback that closes its own watch; the watch's callback that raises
    does not stop the others."""
    done = threading.Event()
    calls = []
    holder: List[tessavo.PortWatch] = []

    def failing(event: tessavo.PortEvent, port: tessavo.Port) -> None:
        raise RuntimeError("from the callback")

    def closing(event: tessavo.PortEvent, port: tessavo.Port) -> None:
        calls.append(port.url)
        while not holder:
            pass
        holder[0].close()
        done.set()

    with tessavo.watch_ports(failing):
        holder.append(tessavo.watch_ports(closing))
        assert done.wait(WAIT)
    return {"calls": calls, "closed": holder[0].closed}


def lost(out: Path, sim: Simulator, reattach: str) -> Dict[str, Any]:
    """A download whose device is pulled out at its first progress: the state
    LOST reaches on_state (on the binding's events thread) and the property;
    with reattach, the device plugged in again brings REATTACHED."""
    states: "queue.Queue[Tuple[str, str]]" = queue.Queue()

    def on_state(state: tessavo.LinkState) -> None:
        states.put((state.name, threading.current_thread().name))

    seen: Dict[str, Any] = {}
    with tessavo.Session("d2xx:serial=SIM00001", reattach=reattach == "reattach", on_state=on_state) as session:
        session.identify()
        seen["before"] = session.state.name

        def pull(percent: int) -> None:
            if session.state == tessavo.LinkState.OPEN and not seen.get("pulled"):
                seen["pulled"] = True
                sim.plug("SIM00001", False)
        try:
            session.download(progress=pull)
            seen["download"] = "OK"
        except tessavo.TessavoError as error:
            seen["download"] = type(error).__name__
        seen["first"] = list(states.get(timeout=WAIT))
        seen["lost"] = session.lost
        if reattach == "reattach":
            sim.plug("SIM00001", True)
            seen["second"] = list(states.get(timeout=WAIT))
            seen["after"] = session.state.name
            seen["lost_after"] = session.lost
            session.identify()
            seen["again"] = len(session.download())
    return seen


if __name__ == "__main__":
    scenario, folder, library, devices, *rest = sys.argv[1:]
    os.environ["TESSAVO_SIM"] = devices
    result = globals()[scenario](Path(folder), Simulator(library), *rest)
    print(json.dumps(result))
