"""Scenarios of the binding in a process of their own (see conftest.py).

    python3 flows.py SCENARIO OUTDIR [ARGS...]

Each prints one JSON line of what it saw; the tests judge it.
"""

import json
import sys
from pathlib import Path

import tessavo
from tessavo import _native


def transfers(out, reference):
    """Download, upload the reference, download again."""
    seen = {}
    with tessavo.Instrument() as kavlo:
        seen["identity"] = kavlo.identify().__dict__
        first, up, second = [], [], []
        (out / "first.bin").write_bytes(kavlo.download(progress=first.append))
        seen["upload_end"] = kavlo.upload(Path(reference).read_bytes(), progress=up.append)
        (out / "second.bin").write_bytes(kavlo.download(progress=second.append))
        seen["progress"] = [first, up, second]
    return seen


def abort(out):
    """An abort from the progress callback, then a download that goes through."""
    seen = {}
    with tessavo.Instrument() as kavlo:
        kavlo.identify()
        try:
            kavlo.download(progress=lambda percent: kavlo.abort())
            seen["aborted"] = None
        except tessavo.TransferAborted as error:
            seen["aborted"] = error.end_text
        seen["after"] = len(kavlo.download())
    return seen


def refusals(out):
    """What the binding refuses, and the text getters' buffer rule."""
    seen = {}
    with tessavo.Instrument() as kavlo:
        try:
            kavlo.download()
        except tessavo.TransferError as error:
            seen["before_identify"] = "TransferError " + error.end_text
        except tessavo.TessavoError as error:
            seen["before_identify"] = "TessavoError " + str(error)
        try:
            tessavo.Instrument().open()
            seen["second"] = "opened"
        except tessavo.TessavoError as error:
            seen["second"] = str(error)
        kavlo.identify()
        lib = _native.library()
        cut = (_native.ctypes.c_char * 8)(*b"########")
        seen["cut"] = [lib.getLinkName(cut, 3), bytes(cut).decode()]
        seen["grown"] = _native.text(lib.getLinkName, size=2).decode()
        seen["functions"] = len(_native.function_names())
    with tessavo.Instrument() as again:
        seen["reopened"] = again.description
    return seen


def no_device(out):
    try:
        tessavo.Instrument().open()
        return {"open": "opened"}
    except tessavo.NoDeviceError as error:
        return {"open": str(error)}


def failing_download(out):
    with tessavo.Instrument() as kavlo:
        kavlo.identify()
        try:
            kavlo.download()
            return {"end": None}
        except tessavo.TransferAborted as error:
            return {"end": "aborted " + error.end_text}
        except tessavo.TransferError as error:
            if error.data is not None:
                (out / "carried.bin").write_bytes(error.data)
            return {"end": error.end_text, "data": None if error.data is None else len(error.data)}


if __name__ == "__main__":
    scenario, folder, *rest = sys.argv[1:]
    result = globals()[scenario](Path(folder), *rest)
    print(json.dumps(result))
