"""tessavo.watch_ports and a Session's link state, on the emulator's D2XX
library with devices plugged in and out at run time."""

import pytest

TWO = "gen=old;gen=new,usb-serial=SECOND"


def test_a_watch_reports_the_ports_there_then_each_change(watch_flow):
    seen = watch_flow("callbacks", TWO)
    assert seen["enumerated"] == [["ARRIVED", "d2xx:serial=SECOND", "tessavo-events"],
                                  ["ARRIVED", "d2xx:serial=SIM00001", "tessavo-events"]]
    assert seen["pulled"] == [["REMOVED", "d2xx:serial=SECOND", "tessavo-events"]]
    assert seen["plugged"] == [["ARRIVED", "d2xx:serial=SECOND", "tessavo-events"]]
    assert seen["closed"] and seen["other_enumerated"] == 2
    assert seen["other"] == [["REMOVED", "d2xx:serial=SECOND", "tessavo-events"]] and seen["other_open"]
    assert seen["after_close"] == 0, "the closed watch reported nothing more"


def test_a_watch_without_callback_is_iterated_until_closed(watch_flow):
    seen = watch_flow("iterated", "gen=new")
    assert seen["nothing_yet"] is None, "without enumerate the ports there are not reported"
    assert seen["events"] == [["ARRIVED", "d2xx:serial=SIM00001"]]
    assert seen["after"] is None


def test_a_callback_closes_its_own_watch(watch_flow):
    seen = watch_flow("close_in_callback", "gen=new")
    assert seen == {"calls": ["d2xx:serial=SIM00001"], "closed": True}


@pytest.mark.parametrize("reattach", ["once", "reattach"])
def test_a_lost_link_reaches_the_host(watch_flow, reattach):
    seen = watch_flow("lost", "gen=old", reattach)
    assert seen["before"] == "OPEN"
    assert seen["download"] == "TransferError"
    assert seen["first"] == ["LOST", "tessavo-events"]
    assert seen["lost"]
    if reattach == "reattach":
        assert seen["second"] == ["REATTACHED", "tessavo-events"]
        assert seen["after"] == "REATTACHED" and not seen["lost_after"]
        assert seen["again"] > 2000, "the session downloads again"
