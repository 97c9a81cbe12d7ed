"""Reads an export buffer (what a download returns) into plain Python objects.

The buffer is a byte string of blocks opened and closed by marker bytes, with
tagged fields inside: the customers with their nested places and equipment,
each equipment's measurements with their limits and its checks, the
technician, and the instrument's name and serial number. Texts are in the
instrument's code page (Windows-1250), numbers little-endian, measured values
and limits 32-bit floats; a missing value or limit is None here.

Floats are given as the shortest decimal that is the same 32-bit float (0.12,
not 0.11999999731779099). Import buffers share the layout; the reader takes what they add too (template
markers, the technician texts 'p' and 'q', ignored fields), so a buffer built
for an upload can be checked with it. Any byte string is safe to read: a byte
that does not fit the layout raises ExportFormatError with its offset.
"""

import math
import struct
from dataclasses import dataclass, field
from datetime import datetime
from typing import Iterator, List, NoReturn, Optional, Tuple, Union

ENCODING = "cp1250"

CUSTOMER_SECTION, CUSTOMER, PLACE, EQUIPMENT = 0x01, 0x02, 0x03, 0x04
TECHNICIAN_SECTION, TECHNICIAN, INSTRUMENT = 0x07, 0x08, 0x09
CLOSE = 0xF0  # a closing marker is its opening marker plus 0xF0

TAG_CUSTOMER_NAME, TAG_PLACE_NAME, TAG_EQUIPMENT_NAME = 0x30, 0x20, 0x50
TAG_IGNORED_BYTE, TAG_TIMESTAMP, TAG_TECHNICIAN_FIELD, TAG_STATUS, TAG_ENTRY = 0x5A, 0x5B, 0x5C, 0x5D, 0x5F
TAG_TECHNICIAN_NAME, TAG_INSTRUMENT_NAME, TAG_INSTRUMENT_SERIAL = 0x72, 0x74, 0x75
TEMPLATE_MARKER = 0x18
MISSING_BITS = 0xC7C35000  # the float -100000.0
CHECK_CODES = {0xB0: "PR", 0xB1: "ZK"}
MAX_DEPTH = 64

class ExportFormatError(ValueError):
    """The bytes stop fitting the layout at `offset`."""

    def __init__(self, offset: int, reason: str) -> None:
        super().__init__(f"offset {offset}: {reason}")
        self.offset = offset
        self.reason = reason


@dataclass
class Measurement:
    code: int                 # 129 to 148
    value: Optional[float]    # None: no value measured
    format: int               # the instrument's display format code
    unit: str
    low: Optional[float]      # lower limit, None when none applies
    high: Optional[float]     # upper limit, None when none applies

    @property
    def passed(self) -> Optional[bool]:
        """Whether the value lies within its limits; None without a value or limits."""
        if self.value is None or (self.low is None and self.high is None):
            return None
        return (self.low is None or self.value >= self.low) and (self.high is None or self.value <= self.high)


@dataclass
class Check:
    name: str   # "PR" or "ZK"
    code: int   # 176 or 177
    state: int  # 0, 1 or 2 as the instrument records it


@dataclass
class Equipment:
    name: str
    timestamp: Optional[datetime] = None  # None when absent or not a calendar date
    timestamp_raw: Optional[int] = None   # the 32-bit field as the instrument packs it
    technician_field: Optional[int] = None
    measurements: List[Measurement] = field(default_factory=list)
    checks: List[Check] = field(default_factory=list)
    status: Optional[int] = None
    is_template: bool = False
    other_fields: List[Tuple[int, bytes]] = field(default_factory=list)

    @property
    def state(self) -> int:
        """0: nothing checked; 1: a check has a state; 2: failed."""
        return (self.status or 0) & 0x03

    @property
    def measured(self) -> bool:
        return bool((self.status or 0) & 0x10)

    @property
    def has_sequence(self) -> bool:
        """A measurement sequence is assigned."""
        return bool((self.status or 0) & 0x80)


@dataclass
class Place:
    name: str
    children: List[Union["Place", Equipment]] = field(default_factory=list)
    is_template: bool = False
    other_fields: List[Tuple[int, bytes]] = field(default_factory=list)

    @property
    def places(self) -> List["Place"]:
        return [c for c in self.children if isinstance(c, Place)]

    @property
    def equipment(self) -> List[Equipment]:
        return [c for c in self.children if isinstance(c, Equipment)]

    def walk_equipment(self) -> Iterator[Equipment]:
        """Every equipment below, depth first, in buffer order."""
        for child in self.children:
            if isinstance(child, Equipment):
                yield child
            else:
                yield from child.walk_equipment()


class Customer(Place):
    """A customer: a place at the top, with the same children."""


@dataclass
class Database:
    customers: List[Customer] = field(default_factory=list)
    technician: Optional[str] = None  # the first technician's name (an import carries one)
    instrument_name: Optional[str] = None
    instrument_serial: Optional[str] = None
    # One name a technician block, in buffer order (the block's last 'r' text;
    # None without one), as `technicians` of `tessavo show --json` lists them.
    # `technician` is kept: the first name of the section.
    technicians: List[Optional[str]] = field(default_factory=list)

    def walk_equipment(self) -> Iterator[Equipment]:
        for customer in self.customers:
            yield from customer.walk_equipment()


def decode_timestamp(raw: int) -> Optional[datetime]:
    """The instrument's packed date and time, or None when it is no calendar date."""
    try:
        return datetime(2000 + (raw >> 26), (raw >> 22) & 0x0F, (raw >> 17) & 0x1F, (raw >> 12) & 0x1F,
                        (raw >> 6) & 0x3F, raw & 0x3F)
    except ValueError:
        return None


def float32(raw: bytes) -> Optional[float]:
    """A little-endian 32-bit float as the shortest decimal that is the same
    float (0.12, not 0.11999999731779099); None for the missing value."""
    (bits,) = struct.unpack("<I", raw)
    if bits == MISSING_BITS:
        return None
    value: float = struct.unpack("<f", raw)[0]
    if math.isfinite(value):
        for digits in range(1, 10):
            shortest = float(f"{value:.{digits}g}")
            try:
                if struct.pack("<f", shortest) == raw:
                    return shortest
            except OverflowError:
                break
    return value


def read_export(data: bytes, encoding: str = ENCODING) -> Database:
    """Reads an export (or import) buffer; b"" and zero bytes alone read as an empty database."""
    return _Reader(bytes(data), encoding).run()


def _is_marker(b: int) -> bool:
    return 0x01 <= b <= 0x09 or 0xF1 <= b <= 0xF9


def _is_ignored_text_tag(tag: int) -> bool:
    return 0x51 <= tag <= 0x59 or tag == 0x5E or 0x60 <= tag <= 0x6F


class _Reader:
    def __init__(self, data: bytes, encoding: str) -> None:
        self.p = data
        self.pos = 0
        self.encoding = encoding

    def fail(self, offset: int, reason: str) -> NoReturn:
        raise ExportFormatError(offset, reason)

    def byte(self) -> int:
        b = self.p[self.pos]
        self.pos += 1
        return b

    def need(self, count: int, at: int, what: str) -> None:
        if len(self.p) - self.pos < count:
            self.fail(at, f"{what} is cut short by the end of the buffer")

    def text(self, at: int) -> bytes:
        end = self.p.find(0, self.pos)
        if end < 0:
            self.fail(at, "text field has no 0x00 before the end of the buffer")
        raw = self.p[self.pos:end]
        self.pos = end + 1
        return raw

    def name(self, raw: bytes) -> Tuple[str, bool]:
        """The name without template markers, and whether there was one."""
        template = TEMPLATE_MARKER in raw
        return raw.replace(bytes([TEMPLATE_MARKER]), b"").decode(self.encoding, errors="replace"), template

    def run(self) -> Database:
        db = Database()
        while self.pos < len(self.p):
            at = self.pos
            b = self.byte()
            if b == 0x00:
                continue  # padding between sections
            if b == CUSTOMER_SECTION:
                self.customer_section(db, at)
            elif b == TECHNICIAN_SECTION:
                self.technician_section(db)
            elif b == INSTRUMENT:
                self.instrument(db, at)
            else:
                self.fail(at, f"unexpected byte 0x{b:02X} where a section should begin")
        return db

    def customer_section(self, db: Database, at: int) -> None:
        while True:
            if self.pos >= len(self.p):
                self.fail(at, "customer section is not closed (0xF1 missing)")
            here = self.pos
            b = self.byte()
            if b == CUSTOMER_SECTION + CLOSE:
                return
            if b == 0x00:
                continue
            if b != CUSTOMER:
                self.fail(here, f"unexpected byte 0x{b:02X} in the customer section")
            customer = Customer(name="")
            self.block(customer, CUSTOMER, here, 1)
            db.customers.append(customer)

    def block(self, node: Place, kind: int, at: int, depth: int) -> None:
        close = kind + CLOSE
        name_tag = TAG_CUSTOMER_NAME if kind == CUSTOMER else TAG_PLACE_NAME
        what = "customer block" if kind == CUSTOMER else "place block"
        while True:
            if self.pos >= len(self.p):
                self.fail(at, f"{what} is not closed (0x{close:02X} missing)")
            here = self.pos
            b = self.byte()
            if b == close:
                return
            if b == 0x00:
                continue
            if b in (PLACE, EQUIPMENT):
                if depth >= MAX_DEPTH:
                    self.fail(here, f"blocks nested deeper than {MAX_DEPTH} levels")
                if b == PLACE:
                    place = Place(name="")
                    self.block(place, PLACE, here, depth + 1)
                    node.children.append(place)
                else:
                    node.children.append(self.equipment(here))
                continue
            if _is_marker(b):
                self.fail(here, f"unexpected marker 0x{b:02X} in a {what}")
            value = self.text(here)
            if b == name_tag:
                node.name, template = self.name(value)
                node.is_template = node.is_template or template
            else:
                node.other_fields.append((b, value))

    def equipment(self, at: int) -> Equipment:
        eq = Equipment(name="")
        while True:
            if self.pos >= len(self.p):
                self.fail(at, "equipment block is not closed (0xF4 missing)")
            here = self.pos
            tag = self.byte()
            if tag == EQUIPMENT + CLOSE:
                return eq
            if tag == TAG_EQUIPMENT_NAME:
                eq.name, template = self.name(self.text(here))
                eq.is_template = eq.is_template or template
            elif tag == TAG_IGNORED_BYTE:
                self.need(1, here, "field 'Z'")
                eq.other_fields.append((tag, self.p[self.pos:self.pos + 1]))
                self.pos += 1
            elif tag == TAG_TIMESTAMP:
                self.need(4, here, "timestamp")
                raw: int = struct.unpack_from("<I", self.p, self.pos)[0]
                eq.timestamp_raw = raw
                eq.timestamp = decode_timestamp(raw)
                self.pos += 4
            elif tag == TAG_TECHNICIAN_FIELD:
                self.need(1, here, "technician field")
                eq.technician_field = self.byte()
            elif tag == TAG_STATUS:
                self.need(1, here, "status")
                eq.status = self.byte()
            elif tag == TAG_ENTRY:
                self.entry(eq, here)
            elif _is_ignored_text_tag(tag):
                eq.other_fields.append((tag, self.text(here)))
            else:
                self.fail(here, f"unknown equipment tag 0x{tag:02X}")

    def number(self) -> Optional[float]:
        value = float32(self.p[self.pos:self.pos + 4])
        self.pos += 4
        return value

    def entry(self, eq: Equipment, at: int) -> None:
        self.need(1, at, "measurement entry")
        code = self.byte()
        if code in CHECK_CODES:
            self.need(1, at, "check entry")
            eq.checks.append(Check(name=CHECK_CODES[code], code=code, state=self.byte()))
            return
        self.need(5, at, "measurement entry")
        value = self.number()
        fmt = self.byte()
        unit = bytearray()
        for _ in range(4):
            self.need(1, at, "measurement entry")
            c = self.byte()
            if c == 0:
                break
            unit.append(c)
        self.need(8, at, "measurement entry")
        low = self.number()
        high = self.number()
        eq.measurements.append(Measurement(code=code, value=value, format=fmt, unit=unit.decode("ascii", "replace"),
                                           low=low, high=high))

    def technician_section(self, db: Database) -> None:
        while True:
            if self.pos >= len(self.p):
                return  # import buffers may end without the closer
            here = self.pos
            b = self.byte()
            if b == TECHNICIAN_SECTION + CLOSE:
                return
            if b == 0x00:
                continue
            if b != TECHNICIAN:
                self.fail(here, f"unexpected byte 0x{b:02X} in the technician section")
            name: Optional[str] = None
            while True:
                if self.pos >= len(self.p):
                    self.fail(here, "technician block is not closed (0xF8 missing)")
                at = self.pos
                tag = self.byte()
                if tag == TECHNICIAN + CLOSE:
                    db.technicians.append(name)
                    break
                if tag == 0x00:
                    continue
                value = self.text(at)
                if tag == TAG_TECHNICIAN_NAME:
                    name = value.decode(self.encoding, errors="replace")
                    if db.technician is None:
                        db.technician = name

    def instrument(self, db: Database, at: int) -> None:
        while True:
            if self.pos >= len(self.p):
                self.fail(at, "instrument block is not closed (0xF9 missing)")
            here = self.pos
            tag = self.byte()
            if tag == INSTRUMENT + CLOSE:
                return
            if tag == 0x00:
                continue
            if _is_marker(tag):
                self.fail(here, f"unexpected marker 0x{tag:02X} in the instrument block")
            value = self.text(here).decode(self.encoding, errors="replace")
            if tag == TAG_INSTRUMENT_NAME:
                db.instrument_name = value
            elif tag == TAG_INSTRUMENT_SERIAL:
                db.instrument_serial = value
