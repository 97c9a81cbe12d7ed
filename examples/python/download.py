"""Identifies the instrument, downloads its database with a progress line,
saves the export buffer and lists what it holds.

    PYTHONPATH=bindings/python TESSAVO_DRIVER=sim python3 download.py database.bin

TESSAVO_LIBRARY names the library when it is not on the loader's path
(build/release/libTessavo.Communication.so in a build tree).
"""

import sys

import tessavo


def main(path: str) -> int:
    try:
        with tessavo.Instrument() as kavlo:
            who = kavlo.identify()
            print(f"{who.name} {who.version}, serial {who.serial}, {who.generation} generation")
            data = kavlo.download(progress=lambda percent: print(f"\rdownload {percent:3d}%", end="",
                                                                 file=sys.stderr, flush=True))
            print(file=sys.stderr)
    except tessavo.TransferError as error:
        print(f"\n{error.end_text}", file=sys.stderr)
        if error.data is None:
            return 1
        # The decoder reported faults: what it could read is kept all the same.
        with open(path, "wb") as out:
            out.write(error.data)
        print(f"{len(error.data)} bytes saved to {path} (what the decoder could read)")
        return 3
    except tessavo.TessavoError as error:
        print(error, file=sys.stderr)
        return 1
    with open(path, "wb") as out:
        out.write(data)
    print(f"{len(data)} bytes saved to {path}")

    database = tessavo.read_export(data)
    for customer in database.customers:
        equipment = list(customer.walk_equipment())
        failed = sum(1 for e in equipment for m in e.measurements if m.passed is False)
        print(f"{customer.name}: {len(equipment)} pieces of equipment, {failed} values outside their limits")
    return 0


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(f"usage: {sys.argv[0]} FILE")
    sys.exit(main(sys.argv[1]))
