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
    """Download, upload the reference (forced: the old generation's check
    refuses a download as it is), download again."""
    seen = {}
    with tessavo.Instrument() as kavlo:
        seen["identity"] = kavlo.identify().__dict__
        first, up, second = [], [], []
        (out / "first.bin").write_bytes(kavlo.download(progress=first.append))
        seen["upload_end"] = kavlo.upload(Path(reference).read_bytes(), progress=up.append, force=True)
        (out / "second.bin").write_bytes(kavlo.download(progress=second.append))
        seen["progress"] = [first, up, second]
    return seen


def _shape(db):
    """What an import carries of a tree, as nested lists."""
    def node(n, in_customer):
        if isinstance(n, tessavo.Equipment):
            return None if in_customer else ["E", n.name, n.timestamp_raw, n.has_sequence]
        kids = [node(c, isinstance(n, tessavo.Customer)) for c in n.children]
        return ["C" if isinstance(n, tessavo.Customer) else "P", n.name, [k for k in kids if k is not None]]
    return [[node(c, False) for c in db.customers], db.technician]


def host_tree():
    """A database as a host builds it, without a download."""
    E, M = tessavo.Equipment, tessavo.Measurement
    return tessavo.Database(technician="Petr Novák", customers=[
        tessavo.Customer(name="Pekárna Šíp", children=[
            tessavo.Place(name="Dílna", children=[
                E(name="Mixér", timestamp_raw=0x5D48A2CC, status=0x80,
                  measurements=[M(code=0x81, value=None, format=2, unit="OHM", low=None, high=0.3)]),
                E(name="Pec", timestamp_raw=0x5D48A500)]),
            tessavo.Place(name="Sklad")])])


def imports(out, generation):
    """Each kind of buffer through each door: the check, the upload (refused
    or its end text), forced where it is refused; a converted download and a
    host's tree back down again."""
    seen = {"doors": {}}
    with tessavo.Instrument() as kavlo:
        kavlo.identify()
        download = kavlo.download()
        converted = tessavo.write_import(tessavo.read_export(download))
        built = tessavo.write_import(host_tree())
        buffers = {"converted": converted, "download": download, "garbage": b"\x01\x02garbage", "empty": b"",
                   "record 0 alone": b"\x42\x01\xF1", "built": built}
        for name, data in buffers.items():
            check = tessavo.check_import(data, generation)
            door = {"verdict": check.verdict, "refused": check.refused}
            try:
                door["upload"] = kavlo.upload(data)
            except tessavo.UploadRefused as error:
                door["upload"] = "refused"
                door["error"] = str(error)
                door["carried"] = error.check == check
            if name == "download":
                door["lost"] = [check.lost_customers, check.lost_places, check.lost_equipment]
            seen["doors"][name] = door
            if name in ("converted", "built"):
                again = kavlo.download()
                seen[name] = {"same_bytes": again == data,
                              "same_tree": _shape(tessavo.read_export(again)) ==
                              _shape(tessavo.read_export(download if name == "converted" else data))}
        seen["forced"] = kavlo.upload(b"\x01\x02garbage", force=True)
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
