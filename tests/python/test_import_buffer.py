"""The import writer: the same bytes as the tool's convert for the emulator's
sample, and names it refuses."""

import pytest

import tessavo
from conftest import run_tool


def test_the_writer_and_convert_write_the_same_buffer(reference, tmp_path):
    converted = tmp_path / "sample.imp"
    run_tool("convert", reference["export"], "-o", converted)
    report = tessavo.WriteReport()
    written = tessavo.write_import(tessavo.read_export(reference["export"].read_bytes()), report=report)
    assert written == converted.read_bytes()
    assert report.measured_values > 0 and report.equipment_in_customer == 1
    assert "measured values" in report.left_out()


@pytest.mark.parametrize("tree, what", [
    (tessavo.Database(customers=[tessavo.Customer(name="A\x03B")]), "customer name"),
    (tessavo.Database(customers=[tessavo.Customer(name="A", children=[tessavo.Place(name="P\x18")])]), "place name"),
    (tessavo.Database(customers=[tessavo.Customer(name="A", children=[
        tessavo.Place(name="P", children=[tessavo.Equipment(name="E\x00")])])]), "equipment name"),
])
def test_names_an_import_cannot_carry_are_refused(tree, what):
    with pytest.raises(ValueError, match=what):
        tessavo.write_import(tree)
