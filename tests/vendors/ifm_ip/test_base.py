"""The ifm IP base driver: construction, options, the HTTP exchange, request operations and result codes."""

import json
import threading

import pytest
import urllib3

import tarnvik.base.Halvix as H
from fake_ifm_ip import FakeIfmIp, Faults, fresh_address
from fixture_kit import NOT_TEXT
from ifm_ip_helpers import drop_base
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B


def test_construction_defaults_and_registration(base):
    assert base._active is True
    assert (base._version, base._build, base._datum) == ("1.6.13", "0005", "2024/11/21")
    assert base._cbAdr == "/varnelo" and base._smobUseTimer0 is True
    assert base._maxConnections == 10 and base._eventListenerMaxConnections == 20
    assert base._timersEnabled == (1, 2) and base._smobEnabled is True
    assert base._httpTimeout == 2.0 and base._http is not None
    for name in ("_eventListenerThreads", "_eventListenerPorts", "_smobListenerPorts", "_timerListenerAdrs",
                 "_smobListenerDtMs", "_timerListenerDtMs", "_hasConnErr", "_masterThreadLocks", "_dataStreamBuffer",
                 "_lastEventCheckTime", "_eventCheckDisabled"):
        assert getattr(base, name) == {}
    assert B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(K.IfmIpBaseDriver)
    assert K.IfmIpBaseDriver.driverName() == "ifm-IP"


def test_second_instance_refused(base):
    with pytest.raises(H.DriverException, match=r"^ifm-IP already active\.$"):
        K.IfmIpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    assert base._active


@pytest.mark.parametrize("options, member, value", [
    ({"eventListenerPort": "9000"}, "_eventListenPort", 9000),
    ({"maxConnections": 3.0}, "_maxConnections", 3),
    ({"eventListenerMaxConnections": "7"}, "_eventListenerMaxConnections", 7),
    ({"maxNumParallelDiscoveries": "4"}, "_maxNumParallelDiscoveries", 4),
    ({"smobEnabled": 0}, "_smobEnabled", False),
    ({"timersEnabled": [2]}, "_timersEnabled", (2,)),
    ({"timersEnabled": []}, "_timersEnabled", ()),
])
def test_options(base, options, member, value):
    base.refreshOptions(options)
    assert getattr(base, member) == value and type(getattr(base, member)) is type(value)


@pytest.mark.parametrize("options", [{"eventListenerPort": "x"}, {"maxConnections": [1]},
                                     {"timersEnabled": 5}, {"eventListenerPort": float("nan")}])
def test_bad_option_values_fail_clearly(base, options):
    with pytest.raises((ValueError, TypeError)):
        base.refreshOptions(options)


def test_discover_timeout_is_class_wide(base):
    old = K.IfmIpBaseDriver._discoverTimeout
    try:
        base.refreshOptions({"discoverTimeout": 3.5})
        assert K.IfmIpBaseDriver._discoverTimeout == 3.5
    finally:
        K.IfmIpBaseDriver._discoverTimeout = old


def test_timeout_rebuilds_the_pool_only_with_a_timeout(base, api):
    pool = base._http
    base.refreshOptions({"maxConnections": 2})
    assert base._http is pool and base._httpTimeout == 2.0
    base.refreshOptions({"httpTimeout": 4.0, "timeout": 2.5})
    assert base._httpTimeout == 2.5 and base._http is not pool and base._maxConnections == 2
    assert "'httpTimeout': use 'timeout' instead." in api._logger.lines("deprecated")


def test_codes():
    assert K.IfmIpBaseDriver._getCodeText(200) == "OK (200)"
    assert K.IfmIpBaseDriver._getCodeText(404) == "Service not found (404)"
    assert K.IfmIpBaseDriver._getCodeText(999) == "code 999"
    assert K.IfmIpBaseDriver._getCodeText("404") == "code 404"
    assert K.IfmIpBaseDriver._getError(531) == "IO-Link error"
    assert K.IfmIpBaseDriver._getError(0) == "code 0"
    assert K.IfmIpBaseDriver._getErrorDescription(232).startswith("New values have been accepted")
    with pytest.raises(KeyError):
        K.IfmIpBaseDriver._getErrorDescription(999)


def stat(base, host):
    return base._getStat(host, -1)


def test_send_rcv_posts_the_telegram_without_headers_of_its_own(base, fake):
    body = base._sendRcv(fake.host, '{"code":"request","cid":1,"adr":"gettree"}')
    assert json.loads(body)["code"] == 200
    path, headers, sent = fake.posts[-1]
    cid = json.loads(sent)["cid"]
    assert path == "/" and sent == b'{"code":"request","cid":%d,"adr":"gettree"}' % cid
    assert json.loads(body)["cid"] == cid != 1
    assert "Content-Type" not in headers
    assert fake.host in base._lastEventCheckTime and fake.host in base._masterThreadLocks


@pytest.mark.parametrize("text", ['{"code":"request","cid":1,"adr":"gettree"}', b'{"cid":-1,"adr":"gettree"}'],
                         ids=["str", "bytes"])
def test_every_request_goes_out_with_a_client_id_of_its_own(base, fake, text):
    for _ in range(3):
        base._sendRcv(fake.host, text)
    ids = [json.loads(sent)["cid"] for _, _, sent in fake.posts]
    assert len(set(ids)) == 3 and base._cid not in ids and type(fake.posts[-1][2]) is bytes


def test_request_operations_send_ids_of_their_own(base, fake):
    st = stat(base, fake.host)
    assert base._getTlgValue(fake.host, "/deviceinfo/vendor/getdata", st, cid=77) == "Maker of Parts"
    base._setTlgValue(fake.host, "/devicetag/applicationtag/setdata", st, "x", cid=5)
    first, second = fake.requests()[-2:]
    assert second == {"code": "request", "cid": second["cid"], "adr": "/devicetag/applicationtag/setdata",
                      "data": {"newvalue": "x"}}
    assert first["cid"] != second["cid"] and not {first["cid"], second["cid"]} & {base._cid, 77, 5}


@pytest.mark.parametrize("service", ["subscribe", "unsubscribe", "getsubscriptioninfo"])
def test_a_datachanged_request_keeps_the_drivers_client_id(base, fake, service):
    # The master sends the notifications of a subscription under the id it came with.
    text = '{"code":"request","cid":%d,"adr":"/timer[1]/counter/datachanged/%s","data":{"callback":"cb"}}' % (
        base._cid, service)
    base._sendRcv(fake.host, text)
    assert fake.posts[-1][2] == text.encode()


def test_send_log_line_masks_credentials(base, fake, api):
    base._getTlg(fake.host, "/deviceinfo/vendor/getdata", stat(base, fake.host), auth={"user": "bob", "passwd": "s3cret"})
    sent = [line for line in api._logger.lines("debugSendRecv") if ": send " in line]
    assert sent and "s3cret" not in sent[-1] and "bob" not in sent[-1] and '"auth":"***"' in sent[-1]
    assert b"auth" in fake.posts[-1][2]


@pytest.mark.parametrize("status", [201, 204, 500])
def test_status_other_than_200_fails(base, fake, status):
    fake.status = status
    with pytest.raises(H.DriverException, match=r"^Failed to read request for %s: %d$" % (fake.host, status)):
        base._sendRcv(fake.host, "{}")
    assert base._hasConnErr[fake.host] is False


def test_connection_error_logged_once_then_back_again(base, api):
    host = fresh_address()  # nobody listens there
    base.refreshOptions({"timeout": 0.3})
    for _ in range(3):
        with pytest.raises((urllib3.exceptions.MaxRetryError, urllib3.exceptions.ConnectTimeoutError)):
            base._sendRcv(host, "{}")
    lines = api._logger.lines("debug")
    assert lines.count("ifm-IP %s: connection error" % host) == 1
    assert base.hasConnectionError(host) is True
    with FakeIfmIp(host=host) as fake:
        fake.status = 500
        with pytest.raises(H.DriverException):
            base._sendRcv(host, "{}")
        fake.status = None
        base._sendRcv(host, '{"code":"request","cid":1,"adr":"gettree"}')
    lines = api._logger.lines("debug")
    assert lines.count("ifm-IP %s: connection back again" % host) == 1
    assert base.hasConnectionError(host) is False


def test_broken_connection_is_request_exception_404_and_keeps_the_flag(base, fake):
    base._hasConnErr[fake.host] = True
    fake.raw = b""  # the connection closes without an answer
    with pytest.raises(H.RequestException) as e:
        base._sendRcv(fake.host, "{}", timeout=1.0)
    assert e.value.code == 404
    assert base._hasConnErr[fake.host] is True


@pytest.mark.parametrize("cid", [None, "fixed", 1, -1])
def test_a_reply_naming_another_client_id_is_refused(base, fake, cid):
    reply = {"code": 200, "data": {"value": "v"}}
    if cid is not None:
        # The driver's fixed id is what an earlier reply sent again carries.
        reply["cid"] = base._cid if cid == "fixed" else base._cid + cid
    fake.model.replies.append(reply)
    st = stat(base, fake.host)
    if cid is None:
        assert base._getTlgValue(fake.host, "/deviceinfo/vendor/getdata", st) == "v"
        return
    with pytest.raises(H.DriverException) as e:
        base._getTlgValue(fake.host, "/deviceinfo/vendor/getdata", st)
    assert e.value.message == "Reply of another client id from %s: %d (expected %d)" % (
        fake.host, reply["cid"], fake.requests()[-1]["cid"])
    assert base._getTlgValue(fake.host, "/deviceinfo/vendor/getdata", st) == "Maker of Parts"


@pytest.mark.parametrize("gap", [0, 0.3])
def test_a_stale_reply_fails_its_read_alone(base, fake, gap):
    # The previous reply of the kept connection comes again ahead of the answer: refused by its id, and the
    # answer behind it, late or not, reaches no later request.
    fake.stale_gap = gap
    st = stat(base, fake.host)
    adr = "/iolinkmaster/port[1]/iolinkdevice/pdin/getdata"
    fake.model.values[adr[:-len("/getdata")]] = "00"
    assert base._getTlgValue(fake.host, adr, st) == "00"
    fake.faults = Faults(1, rate=1.0, kinds=("stale",))
    fake.model.values[adr[:-len("/getdata")]] = "01"
    with pytest.raises(H.DriverException, match="^Reply of another client id from "):
        base._getTlgValue(fake.host, adr, st)
    fake.faults = None
    for n in range(2, 30):
        fake.model.values[adr[:-len("/getdata")]] = "%02x" % n
        assert base._getTlgValue(fake.host, adr, st) == "%02x" % n


def test_a_body_cut_short_of_its_length_is_a_broken_connection(base, fake):
    fake.faults = Faults(1, rate=1.0, kinds=("short",))
    with pytest.raises(H.RequestException) as e:
        base._getTlgValue(fake.host, "/deviceinfo/vendor/getdata", stat(base, fake.host))
    assert e.value.code == 404 and "IncompleteRead" in str(e.value)


def test_broken_link_never_reads_as_does_not_exist(base, open_master, fake):
    m = open_master(fake)
    fake.raw = b""
    with pytest.raises(H.RequestException):
        m._getTlgValueWithNoneCode("/deviceinfo/vendor/getdata", m._getStat(-1), 404)
    fake.raw = None
    fake.model.codes["/deviceinfo/vendor/getdata"] = 404
    assert m._getTlgValueWithNoneCode("/deviceinfo/vendor/getdata", m._getStat(-1), 404) is None


def test_requests_to_one_master_are_serialised(base, fake):
    seen, order = [], []
    gate = threading.Event()
    real = fake.model.handle

    def slow(text):
        order.append("in")
        gate.wait(2)
        order.append("out")
        return real(text)

    fake.model.handle = slow
    t = threading.Thread(target=lambda: seen.append(base._sendRcv(fake.host, '{"adr":"gettree"}')))
    t.start()
    while not order:
        pass
    t2 = threading.Thread(target=lambda: seen.append(base._sendRcv(fake.host, '{"adr":"gettree"}', noLock=True)))
    t2.start()
    t2.join(0.3)
    assert order == ["in"]  # the second waits for the master's lock
    gate.set()
    t.join()
    t2.join()
    assert order == ["in", "out", "in", "out"] and len(seen) == 2


def test_failed_request_still_stamps_the_time(base):
    host = fresh_address()
    base.refreshOptions({"timeout": 0.2})
    with pytest.raises(Exception):
        base._sendRcv(host, "{}", timeout=0.2)
    assert host in base._lastEventCheckTime


def test_get_master_info_records_the_address_only_on_success(base, fake):
    info = base.getMasterInfo(fake.host, stat(base, fake.host))
    assert info["Vendor Name"] == "Maker of Parts"
    host = fresh_address()
    base.refreshOptions({"timeout": 0.2})
    with pytest.raises(urllib3.exceptions.HTTPError):
        base.getMasterInfo(host, stat(base, host))


@pytest.mark.parametrize("address, kind", NOT_TEXT)
def test_get_master_info_of_an_address_that_is_not_text_sends_nothing(base, no_network, address, kind):
    with pytest.raises(TypeError) as e:
        base.getMasterInfo(address, stat(base, "127.0.0.1"))
    assert str(e.value) == 'can only concatenate str (not "%s") to str' % kind
    assert no_network == [] and base._lastEventCheckTime == {} and base._masterThreadLocks == {}


def test_discovery_blink_sends_the_signal_service(base, fake):
    fake.model.codes["firmware/signal"] = 200
    base.discoveryBlink(fake.host)
    assert fake.requests()[-1]["adr"] == "firmware/signal"


@pytest.mark.parametrize("target", ["no-such-host.invalid", None])
def test_get_master_maps_transport_failures(base, target):
    target = target or fresh_address()  # nobody listens there
    base.refreshOptions({"timeout": 0.3})
    with pytest.raises(H.CouldNotOpenMasterException):
        base.getMaster(target, {"eventCollectionSize": 0})


def test_get_master_passes_driver_exceptions(base, fake, open_master):
    open_master(fake)
    with pytest.raises(H.DriverException):
        base.getMaster(fake.host, {"eventCollectionSize": 0})


def test_get_master_with_a_reply_that_is_not_json(base, fake):
    fake.raw = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello"
    with pytest.raises(H.CouldNotOpenMasterException):
        base.getMaster(fake.host, {"eventCollectionSize": 0})


def test_close_then_a_new_instance(make_base):
    first = make_base()
    first.close()
    assert not B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(K.IfmIpBaseDriver)
    second = make_base()
    assert second._active
    drop_base()
