"""Streaming limits and commands, timer and IO-Link event subscriptions and the push set-up."""

import platform

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K

TIMED = 50 if platform.system() == "Windows" else 1


def test_streaming_spec_of_a_master_without_master_side_streaming(master):
    assert master.getStreamingSpec() == (2147483647, 1, 2147483647, TIMED)


@pytest.mark.parametrize("sample, timed", [(100, None), (100, True), (250.5, None)])
def test_software_timed_stream(master, sample, timed):
    code, dt = master.streamProcessDataStartCmd(0, sample, timed)
    assert code == -1 and dt == pytest.approx(int(sample / 0.1) * 0.1)


@pytest.mark.parametrize("sample, timed", [(100, False), (0.5 if TIMED == 1 else 10, None)])
def test_master_side_stream_is_refused(master, sample, timed):
    with pytest.raises(H.DriverException, match="Hardware streaming not implemented yet: "):
        master.streamProcessDataStartCmd(0, sample, timed)


def test_too_long_timed_stream(master):
    with pytest.raises(H.DriverException) as e:
        master.streamProcessDataStartCmd(0, 70000, True)
    assert str(e.value) == "Too high sample time (max. is 60000.0 ms, hw=False): " + master.address


@pytest.mark.parametrize("sample", [float("nan"), "100", None])
def test_odd_sample_time(master, sample):
    with pytest.raises((TypeError, ValueError, H.DriverException)):
        master.streamProcessDataStartCmd(0, sample, True)


def test_parse_and_stop_are_not_implemented(master):
    for call in (lambda: master.parseStreamProcessDataCmd(b"", True), master.streamProcessDataStopCmd):
        with pytest.raises(H.NotImplementedYet) as e:
            call()
        assert str(e.value) == "Not implemented yet"


# ---- subscriptions ----

@pytest.fixture
def ip_like(master, monkeypatch):
    """The master with a call-back builder, as the IP master has one."""
    monkeypatch.setattr(master, "_getSubscriptionCallback", lambda addr: "http://127.0.0.9:9/cb" + str(addr),
                        raising=False)
    return master


def test_subscribe_timer(ip_like, peer, api):
    stat = ip_like._getStat(-1)
    ip_like._subscribeTimer(1, "/x", ["/a", "/b"], stat, cid=7)
    (r,) = peer.requests
    assert r["adr"] == "/timer[1]/counter/datachanged/subscribe" and r["cid"] == 7
    assert r["data"] == {"callback": "http://127.0.0.9:9/cb/x", "datatosend": ["/a", "/b"]}
    assert list(r["data"]) == ["callback", "datatosend"]
    assert api._logger.lines("debug")[-1] == "ifm (%s): subscribe to timer[1] at http://127.0.0.9:9/cb/x" % ip_like.address


def test_subscribe_iol_events(ip_like, peer, api):
    ip_like._subscribeIolEvents(0, None, ip_like._getStat(-1))
    (r,) = peer.requests
    assert r["adr"] == "/iolinkmaster/port[1]/iolinkdevice/iolinkevent/datachanged/subscribe"
    assert r["data"]["datatosend"] == [""]
    assert api._logger.lines("debug")[-1] == (
        "ifm (%s port 0): subscribe to IO-Link events at http://127.0.0.9:9/cbNone" % ip_like.address)
    ip_like._unsubscribeIolEvents(0, None, ip_like._getStat(-1))
    assert peer.requests[-1]["adr"].endswith("iolinkevent/datachanged/unsubscribe")
    assert api._logger.lines("debug")[-1] == "ifm (%s port 0): unsubscribe from IO-Link events" % ip_like.address


@pytest.mark.parametrize("info, sent", [({"subscription": False}, False), ({"subscription": True}, True),
                                        ({}, True), ({"subscription": 0}, True), ({"other": 1}, True)])
def test_unsubscribe_timer_with_check(ip_like, peer, info, sent):
    peer.replies.append({"code": 200, "data": info})
    ip_like._unsubscribeTimer(2, "/x", ip_like._getStat(-1), check=True)
    adrs = peer.adrs()
    assert adrs[0] == "/timer[2]/counter/datachanged/getsubscriptioninfo"
    assert ("/timer[2]/counter/datachanged/unsubscribe" in adrs) is sent


def test_unsubscribe_timer_without_check(ip_like, peer):
    ip_like._unsubscribeTimer(2, "/x", ip_like._getStat(-1))
    assert peer.adrs() == ["/timer[2]/counter/datachanged/unsubscribe"]


def test_subscription_info(ip_like, peer):
    ip_like._subscribeTimer(1, "/x", ["/a"], ip_like._getStat(-1))
    assert ip_like._getTimerSubscriptionInfo(1, "/x", ip_like._getStat(-1)) == {
        "subscription": True, "datatosend": ["/a"]}
    assert ip_like._getIolEventsSubscriptionInfo(3, "/x", ip_like._getStat(-1))["subscription"] is False
    assert peer.adrs()[-1] == "/iolinkmaster/port[4]/iolinkdevice/iolinkevent/datachanged/getsubscriptioninfo"


@pytest.mark.parametrize("call", [
    lambda m, s: m._getTimerSubscriptionInfo(1, None, s),
    lambda m, s: m._subscribeTimer(1, None, [], s),
    lambda m, s: m._unsubscribeTimer(1, None, s, check=True),
    lambda m, s: m._getIolEventsSubscriptionInfo(0, None, s),
    lambda m, s: m._subscribeIolEvents(0, None, s),
    lambda m, s: m._unsubscribeIolEvents(0, None, s),
])
def test_subscriptions_without_a_call_back_builder(master, peer, call):
    with pytest.raises(H.NotSupportedError) as e:
        call(master, master._getStat(-1))
    assert str(e.value) == "Not supported by this master"
    assert peer.requests == []


def test_push_set_up(ip_like, peer, monkeypatch):
    monkeypatch.setattr(ip_like, "_netport", 5123, raising=False)
    s = ip_like._getStat(-1)
    ip_like._setSmobAddr("127.0.0.5", s)
    ip_like._setSmobInterval(500, s)
    ip_like._enableSmobPort(0, s)
    ip_like._disableSmobPort(0, s)
    ip_like._setTimerInterval(1, 20, s)
    assert [(r["adr"], r["data"]["newvalue"]) for r in peer.requests] == [
        ("/iotsetup/smobip/setdata", "127.0.0.5"), ("/iotsetup/smobport/setdata", 5123),
        ("/iotsetup/smobinterval/setdata", 500), ("/iolinkmaster/port[1]/senddatatosmob/setdata", 1),
        ("/iolinkmaster/port[1]/senddatatosmob/setdata", 0), ("/timer[1]/interval/setdata", 20)]


def test_push_address_write_failure_stops_before_the_port(ip_like, peer, monkeypatch):
    monkeypatch.setattr(ip_like, "_netport", 5123, raising=False)
    peer.codes["/iotsetup/smobip/setdata"] = 500
    with pytest.raises(H.RequestException):
        ip_like._setSmobAddr("127.0.0.5", ip_like._getStat(-1))
    assert peer.adrs() == ["/iotsetup/smobip/setdata"]


def test_timer_interval_read(master, peer):
    peer.values["/timer[1]/interval"] = 20
    assert master._getTimerInterval(1, master._getStat(-1))["value"] == 20


@pytest.mark.parametrize("command", ["getTimerSubscriptionInfo", "unsubscribeTimer"])
def test_timer_commands_without_a_call_back_builder(master, peer, command):
    commands = K.IfmMasterDriver.IfmMasterCommands(master)
    with pytest.raises(H.NotSupportedError):
        getattr(commands, command)(1)
    assert peer.requests == []


def test_timer_commands_with_a_call_back_builder(ip_like, peer):
    commands = K.IfmMasterDriver.IfmMasterCommands(ip_like)
    commands.unsubscribeTimer(1, "/cb", cid=3)
    assert peer.adrs() == ["/timer[1]/counter/datachanged/unsubscribe"]
    assert peer.requests[0]["cid"] == 3 and peer.requests[0]["data"] == {"callback": "http://127.0.0.9:9/cb/cb"}


class IpBase:
    def __init__(self, timers, smob):
        self._timersEnabled, self._smobEnabled = timers, smob


@pytest.mark.parametrize("timers, smob, shortest", [((1, 2), True, 50), ((), True, 500), ((), False, 2147483647),
                                                    ((1,), False, 50)])
def test_streaming_spec_of_an_ip_master(timers, smob, shortest):
    ip = K.IfmIpMasterDriver.__new__(K.IfmIpMasterDriver)
    ip.baseDrv = IpBase(timers, smob)
    timed = 50 if platform.system() == "Windows" else 10
    assert K.IfmMasterDriver.getStreamingSpec(ip) == (shortest, 1, 2147483647, timed)
