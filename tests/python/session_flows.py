"""Scenarios of tessavo.Session in a process of their own (see conftest.py).

    python3 session_flows.py SCENARIO OUTDIR [ARGS...]

Each prints one JSON line of what it saw; the tests judge it.
"""

import asyncio
import json
import sys
import threading
from pathlib import Path

import tessavo


def _ends(error):
    return {"type": type(error).__name__, "end_text": error.end_text,
            "status": None if error.status is None else int(error.status)}


def same_as_instrument(out, generation):
    """The Instrument's download (TESSAVO_DRIVER) and a Session's of the same
    generation, with the Session's progress."""
    with tessavo.Instrument() as kavlo:
        kavlo.identify()
        expected = kavlo.download()
    values = []
    with tessavo.Session(f"sim:id=a,gen={generation}") as session:
        identity = session.identify()
        data = session.download(progress=values.append)
    return {"same": data == expected, "length": len(data), "generation": identity.generation,
            "name": identity.name, "progress": values}


def two_at_once(out):
    """Two sessions downloading at once, from two threads and on one event
    loop; the port list while they are open; a second open of a held port."""
    seen = {}
    with tessavo.Session("sim:id=a,gen=old") as a, tessavo.Session("sim:id=b,gen=new") as b:
        seen["generations"] = [a.identify().generation, b.identify().generation]
        results = {}
        threads = [threading.Thread(target=lambda s=s, k=k: results.__setitem__(k, s.download()))
                   for k, s in (("a", a), ("b", b))]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        seen["threads"] = [len(results["a"]), len(results["b"])]

        loop_thread = []

        async def both():
            progress = {"a": [], "b": []}

            def note(key):
                def record(value):
                    loop_thread.append(threading.get_ident())
                    progress[key].append(value)
                return record
            data = await asyncio.gather(a.download_async(progress=note("a")), b.download_async(progress=note("b")))
            return data, progress, threading.get_ident()
        data, progress, ident = asyncio.run(both())
        seen["async_same"] = [data[0] == results["a"], data[1] == results["b"]]
        seen["async_progress"] = [len(progress["a"]) > 0, len(progress["b"]) > 0]
        seen["progress_on_loop"] = set(loop_thread) == {ident}

        ports = {p.url: p.held for p in tessavo.list_ports()}
        seen["held"] = [ports.get("sim:id=a,gen=old"), ports.get("sim:id=b,gen=new")]
        try:
            tessavo.Session("sim:id=a,gen=old").close()
            seen["again"] = "opened"
        except tessavo.SessionError as error:
            seen["again"] = error.status.name
    seen["after_close"] = [p.url for p in tessavo.list_ports() if p.url.startswith("sim:")]
    return seen


def cancels(out, generation):
    """A cancel from the progress callable, blocking and async; a cancelled
    task; then a download that goes through."""
    seen = {}
    with tessavo.Session(f"sim:id=c,gen={generation}") as session:
        session.identify()
        try:
            session.download(progress=lambda value: session.cancel())
            seen["blocking"] = None
        except tessavo.TransferError as error:
            seen["blocking"] = _ends(error)

        async def cancelled_in_progress():
            try:
                await session.download_async(progress=lambda value: session.cancel())
                return None
            except tessavo.TransferError as error:
                return _ends(error)
        seen["async"] = asyncio.run(cancelled_in_progress())

        async def task_cancelled():
            started = asyncio.Event()
            task = asyncio.ensure_future(session.download_async(progress=lambda value: started.set()))
            await started.wait()
            task.cancel()
            try:
                await task
                return "finished"
            except asyncio.CancelledError:
                return "cancelled"
        seen["task"] = asyncio.run(task_cancelled())

        def fails(value):
            raise ValueError("from the progress callable")
        try:
            session.download(progress=fails)
            seen["failing"] = None
        except ValueError as error:
            seen["failing"] = str(error)

        async def fails_async():
            try:
                await session.download_async(progress=fails)
                return None
            except ValueError as error:
                return str(error)
        seen["failing_async"] = asyncio.run(fails_async())
        seen["after"] = len(session.download())
    return seen


def refusals(out, generation):
    """Uploads the import check refuses, without and with force; an upload
    before the identification."""
    seen = {}
    garbage = b"\x01\x02garbage"
    with tessavo.Session(f"sim:id=r,gen={generation}") as session:
        try:
            session.upload(garbage)
            seen["unidentified"] = "uploaded"
        except tessavo.TessavoError as error:
            seen["unidentified"] = str(error)
        session.identify()
        check = tessavo.check_import(garbage, generation)
        try:
            session.upload(garbage)
            seen["refused"] = None
        except tessavo.UploadRefused as error:
            seen["refused"] = {"carried": error.check == check, "text": str(error)}

        async def refused_async():
            try:
                await session.upload_async(garbage)
                return "uploaded"
            except tessavo.UploadRefused:
                return "refused"
        seen["refused_async"] = asyncio.run(refused_async())
        values = []
        seen["forced"] = session.upload(garbage, force=True, progress=values.append)
        seen["progress"] = values
    return seen


def close_in_callback(out, generation):
    """close() from the progress callable, blocking and async: the transfer
    ends cancelled, the port is free again."""
    seen = {}
    session = tessavo.Session(f"sim:id=x,gen={generation}")
    session.identify()
    try:
        session.download(progress=lambda value: session.close())
        seen["blocking"] = None
    except tessavo.TransferError as error:
        seen["blocking"] = _ends(error)
    seen["closed"] = session.closed
    try:
        session.identify()
    except tessavo.SessionError as error:
        seen["after_close"] = error.status.name

    async def closed_on_loop():
        with tessavo.Session(f"sim:id=x,gen={generation}") as again:
            again.identify()
            try:
                await again.download_async(progress=lambda value: again.close())
                return None
            except tessavo.TransferError as error:
                return _ends(error)
    seen["async"] = asyncio.run(closed_on_loop())
    with tessavo.Session(f"sim:id=x,gen={generation}") as third:
        third.identify()
        seen["reopened"] = len(third.download())
    return seen


def failing(out, url):
    """A download that fails, and what open and identify raise."""
    try:
        with tessavo.Session(url) as session:
            session.identify()
            session.download()
        return {"end": None}
    except tessavo.TransferError as error:
        return {**_ends(error), "data": None if error.data is None else len(error.data)}
    except tessavo.TessavoError as error:
        return {"type": type(error).__name__, "status": getattr(error, "status", None) and error.status.name}


if __name__ == "__main__":
    scenario, folder, *rest = sys.argv[1:]
    result = globals()[scenario](Path(folder), *rest)
    print(json.dumps(result))
