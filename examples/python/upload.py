"""Builds an import buffer and uploads it: from a saved download (what
download.py wrote), or, without one, from a database built here. The library's
import check runs before anything is sent.

    PYTHONPATH=bindings/python TESSAVO_DRIVER=sim python3 upload.py [database.bin]

TESSAVO_LIBRARY names the library when it is not on the loader's path
(build/release/libTessavo.Communication.so in a build tree).
"""

import sys
from datetime import datetime
from typing import Optional

import tessavo


def pack_timestamp(t: datetime) -> int:
    """The instrument's packed date and time."""
    return ((t.year - 2000) << 26 | t.month << 22 | t.day << 17 | t.hour << 12 | t.minute << 6 | t.second)


def built() -> tessavo.Database:
    """A database as a host application builds it."""
    mixer = tessavo.Equipment(
        name="Mixér", timestamp_raw=pack_timestamp(datetime(2024, 5, 4, 10, 11, 12)), status=0x80,
        # The Rp measurement with its limit: the entry names the measurement set
        # and carries the limit; no value travels in an upload.
        measurements=[tessavo.Measurement(code=0x81, value=None, format=2, unit="OHM", low=None, high=0.3)])
    return tessavo.Database(technician="Petr Novák", customers=[
        tessavo.Customer(name="Pekárna Šíp", children=[
            tessavo.Place(name="Dílna", children=[mixer, tessavo.Equipment(name="Pec")])])])


def main(path: Optional[str]) -> int:
    report = tessavo.WriteReport()
    if path is not None:
        with open(path, "rb") as saved:
            database = tessavo.read_export(saved.read())
    else:
        database = built()
    data = tessavo.write_import(database, report=report)
    print(f"import buffer: {len(data)} bytes; left out: {report.left_out()}")
    try:
        with tessavo.Instrument() as kavlo:
            who = kavlo.identify()
            check = tessavo.check_import(data, who.generation)
            print(f"the check: {check.verdict}, {check.customers} customers, {check.equipment} equipment")
            end = kavlo.upload(data, progress=lambda percent: print(f"\rupload {percent:3d}%", end="",
                                                                    file=sys.stderr, flush=True))
            print(file=sys.stderr)
            print(end)
    except tessavo.UploadRefused as refused:
        # Nothing was sent: the text says what the instrument would have lost.
        print(refused.check.text, file=sys.stderr)
        return 1
    except tessavo.TessavoError as error:
        print(error, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    if len(sys.argv) > 2:
        sys.exit(f"usage: {sys.argv[0]} [FILE]")
    sys.exit(main(sys.argv[1] if len(sys.argv) == 2 else None))
