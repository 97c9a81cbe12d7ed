"""Import buffers: what an upload of one leaves on the instrument, and how to
write one from a database tree.

`check_import(data, generation)` runs the library's own import check
(tsv_check_import): the one the tool and `Instrument.upload` run, so the
three always agree. `write_import(database)` writes the import buffer of a
`Database`, the tree `read_export` returns or one a host builds; an upload of
it keeps what an import can carry.
"""

import ctypes
import math
import struct
from dataclasses import dataclass
from typing import Dict, List, Optional, Tuple

from . import _native
from .export_buffer import ENCODING, Database, Equipment, Place

# The verdicts of tsv_import_verdict.
CLEAN, LOSSY, EMPTIES, NOTHING, UNREADABLE, UNENCODABLE = range(6)
VERDICTS = ("clean", "lossy", "empties", "nothing", "unreadable", "unencodable")


@dataclass(frozen=True)
class ImportCheck:
    """What the instrument would keep of an import buffer.

    `verdict` is one of VERDICTS: "clean" (kept as it stands), "lossy" (old
    generation: customers, places, equipment or entries lost, or the buffer
    repaired), "empties" (the instrument's database would be left empty),
    "nothing" (old: no customer section, nothing is written), "unreadable"
    (new: the bytes do not read as a database), "unencodable" (old: the
    encoder gives up). `text` is the verdict's line and the warnings.
    """
    generation: str
    verdict: str
    refused: bool
    forcible: bool
    empty: bool
    customers: int
    places: int
    equipment: int
    lost_customers: int
    lost_places: int
    lost_equipment: int
    swallowing_checks: int
    unfinished_entry: bool
    changed_names: int  # old: names the image keeps cut or with other letters (not refused)
    warnings: List[str]
    text: str

    @property
    def reason(self) -> str:
        """The verdict's line."""
        return self.text.split("\n", 1)[0]


def check_import(data: bytes, generation: str, library: Optional[str] = None) -> ImportCheck:
    """Checks what an upload of `data` would leave on an instrument of
    `generation` ("old" or "new"), through the library; nothing is sent."""
    if generation not in ("old", "new"):
        raise ValueError(f"generation must be 'old' or 'new', not {generation!r}")
    lib = _native.load(library) if library is not None else _native.library()
    data = bytes(data)
    result = _native.ImportCheckStruct()
    result.size = ctypes.sizeof(result)
    code = _native.TSV_GENERATION_OLD if generation == "old" else _native.TSV_GENERATION_NEW
    status = lib.tsv_check_import(code, data, len(data), ctypes.byref(result))
    if status != 0:
        raise MemoryError("the library could not check the buffer") if status == -11 else \
            ValueError(f"tsv_check_import refused its arguments ({status})")
    text = result.text.decode(ENCODING, errors="replace")
    lines = [line for line in text.split("\n") if line]
    return ImportCheck(
        generation=generation, verdict=VERDICTS[result.verdict] if 0 <= result.verdict < len(VERDICTS) else "unknown",
        refused=bool(result.refused), forcible=bool(result.forcible), empty=bool(result.empty),
        customers=result.customers, places=result.places, equipment=result.equipment,
        lost_customers=result.lost_customers, lost_places=result.lost_places, lost_equipment=result.lost_equipment,
        swallowing_checks=result.swallowing_checks, unfinished_entry=bool(result.unfinished_entry),
        changed_names=result.changed_names,
        warnings=lines[1:], text=text)


# ---- the writer ---------------------------------------------------------------

CUSTOMER_SECTION, CUSTOMER, PLACE, EQUIPMENT = 0x01, 0x02, 0x03, 0x04
TECHNICIAN_SECTION, TECHNICIAN = 0x07, 0x08
CLOSE = 0xF0
TEMPLATE_MARKER = 0x18
MISSING = struct.pack("<I", 0xC7C35000)
CHECK_CODES = {"PR": 0xB0, "ZK": 0xB1}
# Codes whose entry adds a bit to the equipment's measurement set.
_SET_CODES = frozenset([0xB0, 0xB1, 0x81, 0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8A, 0x8B, 0x8C, 0x8D,
                        0x8E, 0x8F, 0x90, 0x93, 0xA9, 0xAA])


@dataclass
class WriteReport:
    """What `write_import` left out: what no upload carries, and what an import cannot hold."""
    measured_values: int = 0        # values left out (entries carry the missing value)
    check_states: int = 0           # checks in a non-zero state, written as 0
    equipment_in_customer: int = 0  # equipment directly in a customer: an import has them in places only

    def left_out(self) -> str:
        parts = []
        if self.measured_values:
            parts.append(f"{self.measured_values} measured values")
        if self.check_states:
            parts.append(f"{self.check_states} check states (written as 0)")
        if self.equipment_in_customer:
            parts.append(f"{self.equipment_in_customer} equipment standing directly in a customer")
        return ", ".join(parts) or "nothing"


def _float32(value: Optional[float]) -> bytes:
    if value is None:
        return MISSING
    try:
        return struct.pack("<f", value)
    except OverflowError:
        return struct.pack("<f", math.copysign(math.inf, value))


class _Writer:
    def __init__(self, encoding: str, report: WriteReport) -> None:
        self.out = bytearray()
        self.encoding = encoding
        self.report = report

    def text(self, value: str, what: str, opens_blocks: bool, template: bool = False) -> None:
        raw = value.encode(self.encoding)
        forbidden = {0x00, TEMPLATE_MARKER} | ({PLACE, EQUIPMENT} if opens_blocks else set())
        bad = sorted(set(raw) & forbidden)
        if bad:
            raise ValueError(f"{what} {value!r} holds the byte 0x{bad[0]:02X}, which an import buffer cannot carry "
                             "in it")
        self.out += raw + (bytes([TEMPLATE_MARKER]) if template else b"") + b"\x00"

    def block(self, node: Place, marker: int) -> None:
        customer = marker == CUSTOMER
        self.out.append(marker)
        self.out.append(0x30 if customer else 0x20)
        self.text(node.name, "the customer name" if customer else "the place name", True, node.is_template)
        for child in node.children:
            if isinstance(child, Equipment):
                if customer:
                    self.report.equipment_in_customer += 1
                else:
                    self.equipment(child)
            else:
                self.block(child, PLACE)
        self.out.append(marker + CLOSE)

    def equipment(self, eq: Equipment) -> None:
        out = self.out
        out.append(EQUIPMENT)
        out.append(0x50)
        self.text(eq.name, "the equipment name", False, eq.is_template)
        if eq.timestamp_raw is not None:
            out.append(0x5B)
            out += struct.pack("<I", eq.timestamp_raw & 0xFFFFFFFF)
        # One entry a code with the last one's limits (the encoder keeps the
        # last limit of a code), in the order the codes first appear.
        last: Dict[int, Tuple[int, str, Optional[float], Optional[float]]] = {}
        names_set = False
        for m in eq.measurements:
            if m.value is not None:
                self.report.measured_values += 1
            if not 0x80 < m.code <= 0xFF or m.code in (0xB0, 0xB1):
                continue
            last[m.code] = (m.format, m.unit, m.low, m.high)
            names_set = names_set or m.code in _SET_CODES
        for code, (fmt, unit, low, high) in last.items():
            raw_unit = unit.encode("ascii", errors="replace").replace(b"\x00", b"")[:4]
            out.append(0x5F)
            out.append(code)
            out += MISSING
            out.append(fmt & 0xFF)
            out += raw_unit + (b"\x00" if len(raw_unit) < 4 else b"")
            out += _float32(low) + _float32(high)
        checks = set()
        for c in eq.checks:
            checks.add(CHECK_CODES.get(c.name, c.code))
            if c.state:
                self.report.check_states += 1
        # An equipment the instrument gave a sequence keeps one: a download
        # shows no entry for one without measured values or limits.
        if eq.has_sequence and not names_set and not checks:
            checks = {0xB0, 0xB1}
        for code in (0xB0, 0xB1):
            if code in checks:
                out += bytes([0x5F, code, 0x00])
        if eq.status is not None:
            out.append(0x5D)
            out.append(eq.status & 0xFF)
        out.append(EQUIPMENT + CLOSE)

    def run(self, db: Database) -> bytes:
        self.out.append(CUSTOMER_SECTION)
        for customer in db.customers:
            self.block(customer, CUSTOMER)
        self.out.append(CUSTOMER_SECTION + CLOSE)
        self.out.append(TECHNICIAN_SECTION)
        if db.technician is not None:
            self.out += bytes([TECHNICIAN, 0x72])
            self.text(db.technician, "the technician", False)
            self.out.append(TECHNICIAN + CLOSE)
        self.out.append(TECHNICIAN_SECTION + CLOSE)
        return bytes(self.out)


def write_import(database: Database, encoding: str = ENCODING, report: Optional[WriteReport] = None) -> bytes:
    """The import buffer of `database`: customers, places and equipment by name
    and nesting, each equipment's timestamp, status, limits and measurement
    set, and the technician. Measured values are written as missing and check
    states as 0 (no upload carries them); equipment directly in a customer is
    left out (an import holds equipment in places only). `report` counts what
    was left out. A name that holds a byte an import cannot carry in it (a zero
    byte, the template marker 0x18, and in customer and place names 0x03 and
    0x04) raises ValueError."""
    return _Writer(encoding, report if report is not None else WriteReport()).run(database)


__all__ = ["ImportCheck", "check_import", "write_import", "WriteReport", "VERDICTS"]
