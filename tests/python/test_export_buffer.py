"""The export-buffer reader: the emulator's sample database, small buffers
that show each rule, and bytes that do not fit."""

import random
import struct
from datetime import datetime

import pytest

from tessavo import Customer, Equipment, ExportFormatError, Place, read_export

MISSING = struct.pack("<f", -100000.0)
# Each code's unit, as the format has it.
UNITS = {129: "OHM", 130: "OHM", 131: "V", 132: "MOh", 133: "MOh", 134: "MOh", 135: "mA", 136: "mA",
         137: "mA", 138: "mA", 139: "mA", 140: "mA", 141: "mA", 142: "W", 143: "VA", 147: "A", 148: "A"}


def text(tag, value):
    return bytes([tag]) + value.encode("cp1250") + b"\0"


def entry(code, value, fmt, unit, low=None, high=None):
    limit = lambda x: MISSING if x is None else struct.pack("<f", x)  # noqa: E731
    unit_bytes = unit.encode() + (b"" if len(unit) == 4 else b"\0")
    return bytes([0x5F, code]) + struct.pack("<f", value) + bytes([fmt]) + unit_bytes + limit(low) + limit(high)


def instrument(name="KAVLO", serial="041234"):
    return b"\x09" + text(0x74, name) + text(0x75, serial) + b"\xF9"


def test_the_sample_database(reference):
    db = read_export(reference["export"].read_bytes())
    assert (db.instrument_name, db.instrument_serial) == ("KAVLO", "041234")
    assert db.technician == "Ing. Jiří Dvořák"
    assert [c.name for c in db.customers] == ["Nemocnice Třebíč", "Strojírny Žďár a.s.", "ZŠ Šumperk"]
    assert all(isinstance(c, Customer) for c in db.customers)
    equipment = list(db.walk_equipment())
    assert len(equipment) == 30

    room = db.customers[0].places[0].places[0].places[0]
    assert [p.name for p in (db.customers[0].places[0], db.customers[0].places[0].places[0], room)] == \
        ["Pavilon A", "Interna 2. patro", "Pokoj 214"]
    kettle = room.equipment[0]
    assert kettle.name == "Varná konvice"
    assert kettle.timestamp == datetime(2024, 3, 15, 9, 42, 10)
    assert [(m.code, m.value, m.unit, m.low, m.high) for m in kettle.measurements] == [
        (129, 0.12, "OHM", None, 0.3), (132, 250.0, "MOh", 1.0, None), (135, 0.35, "mA", None, 3.5)]
    assert all(m.passed for m in kettle.measurements)
    assert [(c.name, c.state) for c in kettle.checks] == [("PR", 1), ("ZK", 1)]
    assert (kettle.status, kettle.state, kettle.has_sequence, kettle.measured) == (0x81, 1, True, False)

    for eq in equipment:
        assert eq.name and eq.status is not None
        for m in eq.measurements:
            assert m.unit == UNITS[m.code], (eq.name, m)
        assert [c.name for c in eq.checks] in ([], ["PR", "ZK"])


def test_an_empty_database_reads_as_nothing():
    assert read_export(b"").customers == []
    # "OK - Empty DB" leaves a buffer of zero bytes; the binding hands out b"".
    assert read_export(bytes(1000)).instrument_name is None
    db = read_export(b"\x01\xF1\x07\xF7" + instrument())
    assert (db.customers, db.technician, db.instrument_name) == ([], None, "KAVLO")


def test_fields_of_an_equipment():
    timestamp = (24 << 26) | (2 << 22) | (29 << 17) | (23 << 12) | (59 << 6) | 58
    eq = (b"\x04" + text(0x50, "EMPTY_ID") + b"\x5B" + struct.pack("<I", timestamp) + b"\x5C\x00"
          + entry(0x84, 499.0, 4, "MOh", low=1.0)            # a marked value
          + entry(0x8E, 1500.0, 0, "kVAh")                    # four characters: no zero byte
          + entry(0x81, 0.5, 1, "OHM", high=0.3)              # over its limit
          + b"\x5F\xB0\x02\x5F\xB1\x00" + b"\x5D\x92" + b"\xF4")
    db = read_export(b"\x01\x02" + text(0x30, "Zákazník") + eq + b"\xF2\xF1\x07\x08" + text(0x72, "Technik")
                     + b"\xF8\xF7" + instrument())
    (customer,) = db.customers
    (e,) = customer.equipment
    assert e.name == "EMPTY_ID" and customer.name == "Zákazník" and db.technician == "Technik"
    assert e.timestamp == datetime(2024, 2, 29, 23, 59, 58) and e.technician_field == 0
    assert [(m.code, m.value, m.format, m.unit, m.low, m.high, m.passed) for m in e.measurements] == [
        (0x84, 499.0, 4, "MOh", 1.0, None, True), (0x8E, 1500.0, 0, "kVAh", None, None, None),
        (0x81, 0.5, 1, "OHM", None, 0.3, False)]
    assert [(c.name, c.code, c.state) for c in e.checks] == [("PR", 176, 2), ("ZK", 177, 0)]
    assert (e.state, e.measured, e.has_sequence) == (2, True, True)


def test_import_buffer_additions():
    # Template markers, ignored fields, a 0x00 in tag position, no closers at the end.
    buffer = (b"\x01\x02" + text(0x30, "\x18Vzor") + b"\x00" + text(0x31, "ignored") + b"\x03"
              + text(0x20, "Dílna") + b"\x04" + text(0x50, "Pila\x18") + b"\x5A\x07" + text(0x51, "x")
              + b"\x5D\x7F\xF4\xF3\xF2\xF1\x07\x08" + text(0x70, "p") + text(0x72, "Jan") + b"\xF8")
    db = read_export(buffer)
    (customer,) = db.customers
    (place,) = customer.places
    (saw,) = place.equipment
    assert (customer.name, customer.is_template, customer.other_fields) == ("Vzor", True, [(0x31, b"ignored")])
    assert (place.name, place.is_template, isinstance(place, Place)) == ("Dílna", False, True)
    assert (saw.name, saw.is_template, saw.has_sequence, saw.other_fields) == \
        ("Pila", True, False, [(0x5A, b"\x07"), (0x51, b"x")])
    assert db.technician == "Jan" and db.instrument_name is None


def test_a_timestamp_that_is_no_date_keeps_its_bits():
    raw = (24 << 26) | (13 << 22) | (1 << 17)  # month 13
    db = read_export(b"\x01\x02" + text(0x30, "C") + b"\x04" + text(0x50, "E") + b"\x5B" + struct.pack("<I", raw)
                     + b"\x5D\x00\xF4\xF2\xF1")
    (e,) = db.customers[0].equipment
    assert isinstance(e, Equipment) and e.timestamp is None and e.timestamp_raw == raw


@pytest.mark.parametrize("buffer, offset, reason", [
    (b"\x05", 0, "unexpected byte 0x05 where a section should begin"),
    (b"\x01\x02\x30abc", 2, "text field has no 0x00"),
    (b"\x01\x02\x30a\x00", 1, "customer block is not closed"),
    (b"\x01\x02\x30a\x00\xF2", 0, "customer section is not closed"),
    (b"\x01\x02\x30a\x00\x04\x50E\x00", 5, "equipment block is not closed"),
    (b"\x01\x02\x30a\x00\x04\x5F\x81\x00\x00\x00\x00\x01V\x00\x00", 6, "measurement entry is cut short"),
    (b"\x01\x02\x30a\x00\x04\x40\xF4", 6, "unknown equipment tag 0x40"),
    (b"\x01\x02\x30a\x00\x09", 5, "unexpected marker 0x09 in a customer block"),
    (b"\x01\x02" + b"\x03" * 64, 65, "nested deeper than 64 levels"),
    (b"\x07\x08\x72abc", 2, "text field has no 0x00"),
    (b"\x09\x74KAVLO\x00", 0, "instrument block is not closed"),
])
def test_bytes_that_do_not_fit_name_their_offset(buffer, offset, reason):
    with pytest.raises(ExportFormatError) as error:
        read_export(buffer)
    assert error.value.offset == offset
    assert reason in error.value.reason


def test_any_bytes_read_or_raise_the_format_error(reference):
    sample = reference["export"].read_bytes()
    rng = random.Random(14)
    for _ in range(3000):
        data = bytearray(sample[:rng.randrange(len(sample))])
        for _ in range(rng.randrange(4)):
            if data:
                data[rng.randrange(len(data))] = rng.randrange(256)
        try:
            read_export(bytes(data))
        except ExportFormatError:
            pass


def _json_of(path):
    import json
    import subprocess
    from conftest import TOOL
    done = subprocess.run([str(TOOL), "show", str(path), "--json"], check=True, capture_output=True)
    return json.loads(done.stdout)


def _pairs(json_node, node):
    """The JSON node and the Python node, for every node of both trees."""
    yield json_node, node
    for j, n in zip(json_node.get("children", []), getattr(node, "children", [])):
        yield from _pairs(j, n)


def test_the_reader_and_show_json_share_one_vocabulary(reference, tmp_path):
    two = tmp_path / "two-technicians.imp"
    two.write_bytes(b"\x01\xF1\x07\x08" + text(0x72, "Petr") + b"\xF8\x08" + text(0x70, "x") + b"\xF8\xF7")
    for path in (reference["export"], two):
        shown, db = _json_of(path), read_export(path.read_bytes())
        assert [t["name"] for t in shown["technicians"]] == db.technicians
        assert db.technician == (db.technicians[0] if db.technicians else None)
        if shown.get("instrument"):
            assert (shown["instrument"]["name"], shown["instrument"]["serial"]) == \
                (db.instrument_name, db.instrument_serial)
        assert len(shown["customers"]) == len(db.customers)
        for customer_json, customer in zip(shown["customers"], db.customers):
            for j, node in _pairs(customer_json, customer):
                assert j["name"] == node.name
                if isinstance(node, Equipment):
                    assert j.get("timestampRaw") == node.timestamp_raw
                    assert j.get("technicianField") == node.technician_field
                    assert j["status"]["value"] == node.status and j["status"]["sequence"] == node.has_sequence
                    assert [c["check"] for c in j["checks"]] == [c.name for c in node.checks]
