"""The ifm IP master driver (opening, connect, disconnect, stale subscriptions, call-back URLs, the
communication check) and the device driver `IfmIp`, end to end over HTTP on loopback."""

import json
import time

import pytest

import tarnvik.base.Halvix as H
from fake_ifm_ip import FakeIfmIp
from ifm_ip_helpers import MASTER, OPTIONS
from master_probe import CASES, run_case
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

drivers = B.IoddBaseDriver.commonDrivers


def adrs(fake):
    return [r["adr"] for r in fake.requests()]


def test_probe_without_connect(base, fake, open_master):
    m = open_master(fake)
    sent = adrs(fake)
    assert sent[0] == "gettree" and sent.count("/getdatamulti") == 2
    assert "/timer[0]/counter/datachanged/getsubscriptioninfo" in sent
    assert m.numPorts == 0 and m.connected() is False
    assert drivers.getMasterDriver(fake.host) is m and not drivers.checkActiveMasterDriver(fake.host)
    assert m._masterInfo["Vendor Name"] == "Maker of Parts"
    assert m._commAddr == fake.host and m._sendRcv == base._sendRcv
    assert m._netip == "127.0.0.1" and m._netport == base._eventListenPort and m.minEventcheckTime == 1.0
    assert isinstance(m.commands, K.IfmMasterDriver.IfmMasterCommands)


def test_get_master_connects_and_reads_through_a_device(base, fake, open_master):
    m = open_master(fake, connect=True)
    assert m.connected() and m.numPorts == 4 and drivers.checkActiveMasterDriver(fake.host)
    d = K.IfmIp(m, 1, None)
    with pytest.raises(H.NotConnectedException):
        d.read(16)
    assert d.connect() is True
    assert d.read(18) == b"sensor 2"
    d.write(18, 0, b"renamed")
    assert d.read(18) == b"renamed"
    d.disconnect()
    assert d.connected() is False
    with pytest.raises(H.DriverException):
        d.disconnect()


def test_connect_twice_and_disconnect_twice(base, fake, open_master):
    m = open_master(fake)
    m.connect(OPTIONS)
    with pytest.raises(H.DriverException, match=r"^Master %s already connected\.$" % fake.host):
        m.connect(OPTIONS, check=True)
    m.disconnect()
    with pytest.raises(H.DriverException, match=r"^Master %s already disconnected\.$" % fake.host):
        m.disconnect()
    before = len(fake.requests())
    m.connect(OPTIONS)
    assert not any("port[5]" in a for a in adrs(fake)[before:])  # the port count is kept


def test_master_not_found_on_empty_information(base, fake, open_master, monkeypatch):
    m = open_master(fake)
    monkeypatch.setattr(MASTER, "getMasterInfo", lambda self: {})
    with pytest.raises(H.DriverException, match=r"^ifm-IP master not found at %s$" % fake.host):
        m.connect(OPTIONS)
    assert not drivers.checkActiveMasterDriver(fake.host)


def test_connect_removes_own_stale_timer_subscriptions(base, fake, open_master):
    cb = "http://127.0.0.1:%d/varnelo" % base._eventListenPort
    fake.model.subscriptions[("/timer[1]/counter", cb)] = ["/timer[1]/counter"]
    fake.model.subscriptions[("/timer[0]/counter", "http://127.0.0.1:%d/" % base._eventListenPort)] = ["x"]
    other = ("/timer[2]/counter", "http://10.0.0.9:8080/varnelo")
    fake.model.subscriptions[other] = ["y"]
    open_master(fake)
    assert list(fake.model.subscriptions) == [other]
    unsub = [r for r in fake.requests() if r["adr"].endswith("/unsubscribe")]
    assert {r["cid"] for r in unsub} == {base._cid, 5002}


def test_connect_removes_own_stale_timer_0_subscription_when_the_tree_has_it(base, fake, open_master):
    from fake_ifm import data, struct
    fake.model.tree["subs"].append(struct("timer[0]", [data("counter", "number", extra=("datachanged",))]))
    own = ("/timer[0]/counter", "http://127.0.0.1:%d/varnelo" % base._eventListenPort)
    fake.model.subscriptions[own] = ["/timer[0]/counter"]
    open_master(fake)
    assert own not in fake.model.subscriptions
    asks = [r for r in fake.requests() if r["adr"] == "/timer[0]/counter/datachanged/getsubscriptioninfo"]
    assert {r["cid"] for r in asks} == {5002, base._cid}


def test_timers_without_counter_node_are_not_asked(base, fake, open_master):
    fake.model.tree["subs"] = [s for s in fake.model.tree["subs"] if s.get("identifier") != "timer[2]"]
    base._tree.pop(fake.host, None)
    open_master(fake)
    sent = adrs(fake)
    assert "/timer[2]/counter/datachanged/getsubscriptioninfo" not in sent
    assert "/timer[1]/counter/datachanged/getsubscriptioninfo" in sent


@pytest.mark.parametrize("cb, url", [
    (None, "http://127.0.0.1:{p}/varnelo"),
    ("/x", "http://127.0.0.1:{p}/x"),
    ("", "http://127.0.0.1:{p}"),
    ("http://10.1.2.3:81/y", "http://10.1.2.3:81/y"),
    (("10.0.0.1", 99), "http://10.0.0.1:99/varnelo"),
    (("10.0.0.1", 99, "/z"), "http://10.0.0.1:99/z"),
    (("10.0.0.1", 99, "/z", 4), "http://10.0.0.1:99/varnelo"),
])
def test_subscription_callback(base, fake, open_master, cb, url):
    m = open_master(fake)
    assert m._getSubscriptionCallback(cb) == url.format(p=base._eventListenPort)
    assert m._getEventCallbackAddr() == ("127.0.0.1", base._eventListenPort)


@pytest.mark.parametrize("cb", [5, 1.5, ("only",), b"/x"])
def test_subscription_callback_odd_values(base, fake, open_master, cb):
    m = open_master(fake)
    with pytest.raises((TypeError, ValueError)):
        m._getSubscriptionCallback(cb)


@pytest.mark.parametrize("disabled, idle, sends", [(0, 2.0, True), (0, 0.2, False), (1, 2.0, False),
                                                   (-1, 2.0, False)])
def test_check_master_comm(base, fake, open_master, disabled, idle, sends):
    m = open_master(fake)
    base._eventCheckDisabled[fake.host] = disabled
    base._lastEventCheckTime[fake.host] = time.time() - idle
    before = len(fake.requests())
    m._checkMasterComm(m._getStat(-1))
    sent = adrs(fake)[before:]
    assert sent == (["/deviceinfo/serialnumber/getdata"] if sends else [])


def test_event_checking_count_has_no_lower_bound(base, fake, open_master):
    # An enable too many leaves the check off until the next connect sets the count to 0.
    m = open_master(fake)
    m.connect(OPTIONS)
    m.disableEventChecking()
    m.disableEventChecking()
    m.enableEventChecking()
    assert base._eventCheckDisabled[fake.host] == 1
    m.enableEventChecking()
    assert base._eventCheckDisabled[fake.host] == 0
    m.enableEventChecking()
    assert base._eventCheckDisabled[fake.host] == -1
    m.disconnect()
    m.connect(OPTIONS)
    assert base._eventCheckDisabled[fake.host] == 0


def test_status_pd_invalid_and_pd_valid_not_supported(base, fake, open_master):
    m = open_master(fake, connect=True)
    with pytest.raises(H.NotSupportedError, match="Not supported by this master"):
        m.getStatusPdInvalid(0)
    d = K.IfmIp(m, 0, None)
    with pytest.raises(H.NotSupportedError):
        d.setWriteProcessDataValid(True)


def test_device_needs_a_connected_master(base, fake, open_master):
    m = open_master(fake)
    with pytest.raises(H.MasterNotConnectedException):
        K.IfmIp(m, 0, None)


def test_device_connect_twice_is_refused_by_the_registry(base, fake, open_master):
    m = open_master(fake, connect=True)
    d = K.IfmIp(m, 0, None)
    d.connect()
    with pytest.raises(H.DriverException, match="has already active port"):
        d.connect()
    assert d.connected()
    d.disconnect()


def test_update_timeout_only_grows_and_keeps_other_options(base, fake, open_master):
    m = open_master(fake, connect=True)
    d = K.IfmIp(m, 0, None)
    pool = base._http
    base._debugEventTimer = "kept"
    d._updateTimeout(0.5)
    assert base._httpTimeout == 2.0 and base._http is pool
    d._updateTimeout(12.5)
    assert base._httpTimeout == 12.5 and base._http is not pool
    assert base._debugEventTimer == "kept"
    with pytest.raises(TypeError):
        d._updateTimeout("x")


def test_device_description_while_the_master_lock_is_held(base, fake, open_master):
    m = open_master(fake, connect=True)
    d = K.IfmIp(m, 0, None)
    m._masterInfo = None
    m._threadLock.acquire()
    try:
        before = len(fake.requests())
        text = repr(d)
        assert len(fake.requests()) == before
    finally:
        m._threadLock.release()
    inner = json.loads(text)["Kavrel"]
    assert list(inner) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert inner["masterInfo"] == "undefined" and inner["deviceInfo"] == "undefined"
    assert inner["mode"] == "OPERATE" and inner["connected"] is False and "\n    " in text


@pytest.mark.parametrize("period, effective", [(0.3, 1.0), (2.0, 2.0), (0, 0)])
def test_min_event_check_period(base, fake, open_master, period, effective):
    m = open_master(fake, {"eventCheckPeriod": period})
    assert K.IfmIpMasterDriver.getMinEventCheckPeriod() == 1.0
    assert m.eventCheckPeriod == effective


@pytest.mark.parametrize("case", CASES)
def test_check_connection_of_the_constructor(base, fake, case):
    run_case(lambda cls, connect: cls(base, fake.host, dict(OPTIONS), connect), MASTER, case)


@pytest.mark.parametrize("call", [lambda m: m.read(1, 18), lambda m: m.write(1, 18, 0, b"x", None),
                                  lambda m: m.readProcessData(1, None), lambda m: m.getMasterInfo(),
                                  lambda m: m.connect(OPTIONS)],
                         ids=["read", "write", "readProcessData", "getMasterInfo", "connect"])
def test_masters_of_a_closed_base_driver_open_nothing(base, fake, open_master, call):
    m = open_master(fake, connect=True)
    assert m.read(1, 18) == b"sensor 2"
    base.close()
    sent = len(fake.requests())
    with pytest.raises(H.VarneloException):
        call(m)
    assert len(fake.requests()) == sent and len(base._http.pools) == 0
