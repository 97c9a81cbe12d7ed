"""The Instrument against the emulator, in both generations."""

import pytest

import tessavo

IDENTITY = {
    "old": {"name": "KAVLO", "version": "V1.6", "serial": "041234", "version_number": 10, "generation": "old"},
    "new": {"name": "KAVLO", "version": "2.1", "serial": "041234", "version_number": 20, "generation": "new"},
}


@pytest.mark.parametrize("generation", ["old", "new"])
def test_download_upload_download(flow, reference, tmp_path, generation):
    uploaded = tmp_path / "uploaded.bin"
    seen = flow("transfers", f"sim:gen={generation},upload={uploaded}", reference["export"])
    sample = reference["export"].read_bytes()

    identity = seen["identity"]
    assert {k: identity[k] for k in IDENTITY[generation]} == IDENTITY[generation]
    assert identity["description"] == "KAVLO USB (emulated)"
    assert (tmp_path / "first.bin").read_bytes() == sample
    assert seen["upload_end"] == "OK"
    second = (tmp_path / "second.bin").read_bytes()
    if generation == "new":
        # The new generation takes the buffer's bytes unchanged and keeps its stream.
        assert uploaded.read_bytes() == sample
        assert second == sample
    else:
        # The old generation holds what the library encoded from the buffer.
        assert second == reference["after_upload"].read_bytes()
    for values in seen["progress"]:
        assert values, "the callback is called at least once"
        assert values == sorted(values) and 1 <= values[0] and values[-1] <= 100


@pytest.mark.parametrize("generation, end", [("old", "OK - Transfer ABORTED"),
                                             ("new", "OK - Transfer ABORT requested.")])
def test_abort_from_the_progress_callback(flow, reference, generation, end):
    seen = flow("abort", f"sim:gen={generation}")
    assert seen["aborted"] == end
    assert seen["after"] == len(reference["export"].read_bytes()), "the next download goes through"


@pytest.mark.parametrize("driver, end", [
    ("sim:gen=new,fault=silence@0x81", "ERR: Switch to NEW mode failed."),
    ("sim:gen=new,chunk=40,fault=error@0x25#3", "aborted OK - Transfer ABORTED"),
    ("sim:gen=old,image=none", "ERR: Conversion v1.6 error."),
])
def test_failed_downloads_raise_with_the_end_text(flow, driver, end):
    assert flow("failing_download", driver)["end"] == end


def test_decoder_faults_carry_the_data_the_library_handed_out(flow, faulty, tmp_path):
    seen = flow("failing_download", f"sim:gen=old,image={faulty['image']}")
    assert seen["end"] == "ERR: Conversion v1.6 error."
    expected = faulty["export"].read_bytes()
    assert seen["data"] == len(expected)
    assert (tmp_path / "carried.bin").read_bytes() == expected
    # The walk ended after the last customer: all three are in the buffer.
    assert len(tessavo.read_export(expected).customers) == 3


def test_other_failures_carry_no_data(flow):
    assert flow("failing_download", "sim:gen=new,fault=silence@0x81")["data"] is None


def test_refusals_and_the_text_rule(flow):
    seen = flow("refusals", "sim")
    assert seen["before_identify"].startswith("TessavoError the download could not be started")
    assert seen["second"] == "another Instrument is open: the library serves one at a time"
    assert seen["cut"] == [3, "KAV#####"], "cut to fit: three characters, no zero byte"
    assert seen["grown"] == "KAVLO"
    assert seen["functions"] == 29
    assert seen["reopened"] == "KAVLO USB (emulated)"


@pytest.mark.parametrize("driver, said", [
    ("d2xx:/nonexistent/libftd2xx.so", "TESSAVO_DRIVER=d2xx:/nonexistent/libftd2xx.so: /nonexistent/libftd2xx.so "
                                       "does not exist"),
    ("tty:/nonexistent/ttyUSB7", "TESSAVO_DRIVER=tty:/nonexistent/ttyUSB7: /nonexistent/ttyUSB7 does not exist"),
])
def test_no_device_says_what_was_tried(flow, driver, said):
    text = flow("no_device", driver)["open"]
    assert text.startswith("no instrument found: " + said), text
    assert "tessavo doctor" in text and "TESSAVO_DRIVER=sim" in text


# What each door does with each kind of buffer: the check's verdict, and the
# upload's end or its refusal.
DOORS = {
    "old": {"converted": ("clean", "OK"), "download": ("lossy", "refused"), "garbage": ("lossy", "refused"),
            "empty": ("nothing", "refused"), "record 0 alone": ("empties", "refused"), "built": ("clean", "OK")},
    "new": {"converted": ("clean", "OK"), "download": ("clean", "OK"), "garbage": ("unreadable", "refused"),
            "empty": ("empties", "refused"), "record 0 alone": ("unreadable", "refused"), "built": ("clean", "OK")},
}


@pytest.mark.parametrize("generation", ["old", "new"])
def test_the_import_check_guards_the_upload(flow, generation):
    seen = flow("imports", f"sim:gen={generation}", generation)
    doors = seen["doors"]
    assert {name: (d["verdict"], d["upload"]) for name, d in doors.items()} == DOORS[generation]
    for name, door in doors.items():
        assert door["refused"] == (door["upload"] == "refused"), name
        if door["upload"] == "refused":
            assert door["error"].startswith("upload refused: "), door["error"]
            assert door["carried"], "the error carries the check's result"
    if generation == "old":
        customers, places, equipment = doors["download"]["lost"]
        assert customers > 0 and equipment > 0
    # Down again: the old generation holds the same tree as far as an import
    # carries it; the new one the same bytes.
    for name in ("converted", "built"):
        assert seen[name]["same_tree"], name
        if generation == "new":
            assert seen[name]["same_bytes"], name
    assert seen["forced"] == "OK"
