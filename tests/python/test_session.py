"""tessavo.Session against emulated instruments (sim: URLs)."""

import pytest

CANCELLED = 2
ABORTED = {"old": "OK - Transfer ABORTED", "new": "OK - Transfer ABORT requested."}


@pytest.mark.parametrize("generation", ["old", "new"])
def test_a_session_downloads_what_the_instrument_downloads(session_flow, generation):
    seen = session_flow("same_as_instrument", f"sim:gen={generation}", generation)
    assert seen["same"] and seen["length"] > 2000
    assert (seen["generation"], seen["name"]) == (generation, "KAVLO")
    values = seen["progress"]
    assert values, "the progress callable is called"
    assert values == sorted(values) and 1 <= values[0] and values[-1] <= 100


def test_two_sessions_at_once(session_flow):
    seen = session_flow("two_at_once", "sim")
    assert seen["generations"] == ["old", "new"]
    assert all(n > 2000 for n in seen["threads"])
    assert seen["async_same"] == [True, True]
    assert seen["async_progress"] == [True, True]
    assert seen["progress_on_loop"], "async progress runs on the event loop's thread"
    assert seen["held"] == [True, True]
    assert seen["again"] == "BUSY"
    assert seen["after_close"] == [], "closed sessions hold no port"


@pytest.mark.parametrize("generation", ["old", "new"])
def test_cancel(session_flow, generation):
    seen = session_flow("cancels", "sim", generation)
    for way in ("blocking", "async"):
        assert seen[way] == {"type": "TransferAborted", "end_text": ABORTED[generation], "status": CANCELLED}, way
    assert seen["task"] == "cancelled"
    assert seen["failing"] == seen["failing_async"] == "from the progress callable", \
        "a failing progress callable ends the transfer and its error is raised"
    assert seen["after"] > 2000, "the session downloads again after each of them"


@pytest.mark.parametrize("generation", ["old", "new"])
def test_refused_upload_without_force(session_flow, generation):
    seen = session_flow("refusals", "sim", generation)
    assert seen["unidentified"].startswith("identify first")
    assert seen["refused"]["carried"], "the error carries the import check's result"
    assert seen["refused"]["text"].startswith("upload refused: ")
    assert seen["refused_async"] == "refused"
    assert seen["forced"] == "OK"
    assert seen["progress"]


@pytest.mark.parametrize("generation", ["old", "new"])
def test_close_from_inside_the_progress_callable(session_flow, generation):
    seen = session_flow("close_in_callback", "sim", generation)
    for way in ("blocking", "async"):
        assert seen[way]["type"] == "TransferAborted" and seen[way]["status"] == CANCELLED, seen[way]
    assert seen["closed"] and seen["after_close"] == "CLOSED"
    assert seen["reopened"] > 2000, "the port is free again"


@pytest.mark.parametrize("url, expected", [
    ("sim:gen=new,fault=silence@0x81", {"type": "TransferError", "end_text": "ERR: Switch to NEW mode failed.",
                                        "status": -10, "data": None}),
    ("sim:gen=old,image=none", {"type": "TransferError", "end_text": "ERR: Conversion v1.6 error.", "status": -10}),
    ("tty:/nonexistent/ttyUSB7", {"type": "NoDeviceError", "status": None}),
    ("nonsense:1", {"type": "SessionError", "status": "INVALID_ARGUMENT"}),
])
def test_failures(session_flow, url, expected):
    seen = session_flow("failing", "sim", url)
    assert {k: seen.get(k) for k in expected} == expected
