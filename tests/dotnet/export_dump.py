"""The Python reader's view of export buffers, in the form ExportReaderTest.cs
prints the C# reader's, so that the two readers can be compared line by line.

    python3 export_dump.py dump FILE...          the tree (or the error) of each file
    python3 export_dump.py mutate SAMPLE DIR N   N damaged copies of SAMPLE in DIR
"""

import random
import struct
import sys
from pathlib import Path

from tessavo import Equipment, ExportFormatError, read_export


def text(value):
    """Bytes that Windows-1250 leaves undefined read as U+FFFD here and as C1
    controls in .NET: both dumps print them as '?'."""
    return value.replace("\ufffd", "?")


def number(value):
    if value is None:
        return "-"
    if value != value:
        return "nan"
    return "%08x" % struct.unpack("<I", struct.pack("<f", value))[0]


def other(fields):
    return ",".join("%02x:%s" % (tag, value.hex()) for tag, value in fields)


def optional(value):
    return "-" if value is None else str(value)


def node(out, item, depth):
    pad = "  " * depth
    if isinstance(item, Equipment):
        stamp = item.timestamp.strftime("%Y-%m-%dT%H:%M:%S") if item.timestamp else "-"
        out.append(f"{pad}equipment {text(item.name)}|{int(item.is_template)}|{optional(item.timestamp_raw)}|{stamp}|"
                   f"{optional(item.technician_field)}|{optional(item.status)}|{other(item.other_fields)}")
        for m in item.measurements:
            out.append(f"{pad}  m {m.code} {number(m.value)} {m.format} {m.unit}| {number(m.low)} {number(m.high)}")
        for c in item.checks:
            out.append(f"{pad}  check {c.name} {c.code} {c.state}")
        return
    kind = "customer" if depth == 0 else "place"
    out.append(f"{pad}{kind} {text(item.name)}|{int(item.is_template)}|{other(item.other_fields)}")
    for child in item.children:
        node(out, child, depth + 1)


def dump(path):
    out = [f"file {Path(path).name}"]
    try:
        db = read_export(Path(path).read_bytes())
    except ExportFormatError as error:
        out.append(f"error {error.offset}: {error.reason}")
        return out
    out.append(f"instrument {text(optional(db.instrument_name))}|{text(optional(db.instrument_serial))}")
    out.append(f"technician {text(optional(db.technician))}")
    for customer in db.customers:
        node(out, customer, 0)
    return out


def mutate(sample, folder, count):
    data = Path(sample).read_bytes()
    rng = random.Random(21)
    Path(folder).mkdir(parents=True, exist_ok=True)
    for i in range(count):
        b = bytearray(data)
        kind = i % 4
        if kind == 0:
            b = b[:rng.randrange(len(b))]                     # cut short
        elif kind == 1:
            for _ in range(rng.randint(1, 4)):                # bytes changed
                b[rng.randrange(len(b))] = rng.randrange(256)
        elif kind == 2:
            at = rng.randrange(len(b))                        # bytes put in
            b[at:at] = bytes(rng.randrange(256) for _ in range(rng.randint(1, 6)))
        else:
            at = rng.randrange(len(b))                        # bytes taken out
            del b[at:at + rng.randint(1, 8)]
        (Path(folder) / f"m{i:03d}.bin").write_bytes(bytes(b))


if __name__ == "__main__":
    if sys.argv[1] == "dump":
        sys.stdout.reconfigure(encoding="utf-8")
        for path in sys.argv[2:]:
            print("\n".join(dump(path)))
    else:
        mutate(sys.argv[2], sys.argv[3], int(sys.argv[4]))
