"""Discovery, blink and master information of the TMG IP base driver."""
import pytest

import tarnvik.base.Halvix as H


def info_data(fw=b"211", vid=b"\x00\x01", did=b"\x00\x00\x01", stack=b"105", tail=b"\x00"):
    return fw + b"xyz" + vid + did + stack + tail


@pytest.mark.parametrize("data, fields", [
    (info_data(), {"Vendor ID": 1, "Device ID": 1, "Firmware Version": "2.1.1", "Stack Version": "1.0.5",
                   "Product Code": "IO-Link-Master02-USB"}),
    (info_data(vid=b"\x03\x78", did=b"\x51\x50\x42", tail=b"more bytes"),
     {"Vendor ID": 888, "Device ID": 0x515042, "Vendor Name": "Balluff", "Product Code": "BNI004U"}),
    (bytearray(info_data(fw="é1".encode(), vid=b"\xff\xfe")),
     {"Firmware Version": "é.1", "Vendor ID": 0xFFFE, "Vendor Name": "unknown", "Product Code": ""}),
])
def test_master_info_fields(K, data, fields):
    info = K.TmgIpBaseDriver._getMasterInfo(data, "127.0.0.5")
    assert list(info) == ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name", "Product Code",
                          "Firmware Version", "Stack Version"]
    assert info["Address"] == "127.0.0.5"
    assert {k: info[k] for k in fields} == fields


def test_master_info_too_short(K):
    with pytest.raises(H.MasterException) as e:
        K.TmgIpBaseDriver._getMasterInfo(info_data(tail=b""), "127.0.0.5")
    assert str(e.value) == "Master Error (127.0.0.5): 32.31.31.78.79.7a.00.01.00.00.01.31.30.35"


@pytest.mark.parametrize("data, error", [
    (info_data(fw=b"\xff11"), UnicodeDecodeError),
    (info_data(stack=b"\xf0\x9f\x98"), UnicodeDecodeError),  # cut multi-byte character
    (info_data(stack=b"\xed\xa0\x80"), UnicodeDecodeError),  # surrogate
    (None, TypeError),
    ("211xyz\x00\x01\x00\x00\x01105\x00", TypeError),
])
def test_master_info_rejects(K, data, error):
    with pytest.raises(error):
        K.TmgIpBaseDriver._getMasterInfo(data, "127.0.0.5")


# ---- receive hooks and discovery, on the in-process stand-in of the link ----

from tmg_ip_stand_in import discovering, discovery_reply, drain, new_queue, sample, stand_in, tg  # noqa: E402

A, B, FAR = "127.0.0.5", "127.0.0.6", "10.1.2.3"


def test_discover_request_and_reply_fields(K):
    drv = discovering((discovery_reply(), A))
    found = drv.discover(A)
    assert drv.requests == [(b"\x2b\x00\x02\x96\x00\x10IO-Link-Device-Tool-Device-Discovery\x00", A)]
    assert len(drv.requests[0][0]) == 43
    assert found == [(A, ("00:1A:2B:3C:4D:5E", "1.2.3", 888, 0x515042, "master-1", "Balluff",
                          "BNI PNT-502-105-Z015", "BNI004U", None))]


@pytest.mark.parametrize("kwargs, fields", [
    (dict(name=b""), {4: ""}),
    (dict(name="Mästare".encode()), {4: "Mästare"}),
    (dict(vid=0xFFFE, did=7), {2: 0xFFFE, 3: 7, 5: "unknown", 7: ""}),
    (dict(fw="é12".encode()[:3]), {1: "é.1"}),
])
def test_discovery_data_fields(K, kwargs, fields):
    drv = stand_in()
    parsed = drv._processDiscoverData(discovery_reply(**kwargs), A)
    assert {i: parsed[i] for i in fields} == fields and parsed[8] is None


@pytest.mark.parametrize("data", [
    b"\x05\x00\x03\x96\x00",
    discovery_reply()[:-1],                       # shorter than its length field
    discovery_reply(length=500),
    discovery_reply(name=b"x" * 40)[:45],         # name runs into the trailing fields
    discovery_reply(name=b"\xff\xfe"),
    discovery_reply(name=b"\xed\xa0\x80"),        # surrogate
    discovery_reply(fw=b"\xc3\x28\x31"),
    tg(0x96, 0, b"\x00" * 20),
])
def test_malformed_replies_skipped_and_discovery_goes_on(api, data):
    drv = discovering((data, A), (discovery_reply(name=b"ok"), A))
    assert [f[1][4] for f in drv.discover(A)] == ["ok"]
    with pytest.raises(H.DriverException):
        drv._processDiscoverData(data, A)
    assert any("invalid discovery reply" in line for line in api._logger.lines("debug"))


def test_event_during_discovery_is_filed(K):
    event = tg(0x04, 2, b"\x01\x02\x03")
    drv = discovering((event, A), (discovery_reply(), A), sent_to=[A])
    assert [f[0] for f in drv.discover(A)] == [A]
    assert drv.events == [(A, event)]


def test_stream_burst_during_discovery(K):
    drv = discovering(sent_to=[A])
    drv._udp.pending = [(sample(1), A), (discovery_reply(name=b"after"), A)]
    q = drv._pdStreamBuffer[A] = new_queue()
    data, flag = drv._processDiscoverRet(sample(1), A)
    assert flag and data == discovery_reply(name=b"after")
    assert len(drain(q)) == 2


def test_datagram_of_other_sender_after_burst_is_not_misattributed(K):
    drv = discovering(sent_to=[A])
    drv._udp.pending = [(discovery_reply(name=b"other"), B)]
    assert drv._processDiscoverRet(sample(1), A) == (None, False)
    assert drv._pdUnknownStreams == {A: 1}


def test_burst_ending_with_event_files_it(K):
    event = tg(0x04, 1, b"\x01\x02\x03")
    drv = discovering(sent_to=[A])
    drv._udp.pending = [(event, A)]
    drv._pdStreamBuffer[A] = new_queue()
    assert drv._processDiscoverRet(sample(1), A) == (event, False)
    assert drv.events == [(A, event)]


@pytest.mark.parametrize("data", [b"", b"\x02", b"\x03\x00\x02", tg(0x04, 0)[:4], sample(1)[:4], tg(0x96)[:4]])
def test_too_short_for_its_kind_is_invalid(K, data):
    drv = stand_in(sent_to=[A])
    with pytest.raises(H.DriverException, match="^Invalid data received: "):
        drv._processDiscoverRet(data, A)


def test_senders_outside_targets_dropped(api):
    # A discovery of one address takes that address's reply only, not one of its network.
    event = tg(0x04, 2, b"\x01\x02\x03")
    drv = discovering((discovery_reply(name=b"far"), FAR), (event, B), (sample(1), B),
                      (discovery_reply(name=b"near"), B), (discovery_reply(name=b"own"), A), sent_to=[A])
    assert [(f[0], f[1][4]) for f in drv.discover(A)] == [(A, "own")]
    assert drv.events == [] and drv._pdUnknownStreams == {}
    assert sum(FAR in line or B in line for line in api._logger.lines("debug")) >= 3


def test_replies_outside_interfaces_accepted_from_target_only(K):
    drv = discovering((discovery_reply(name=b"t"), FAR), (discovery_reply(name=b"x"), "10.1.2.4"),
                      _addresses=[])
    assert [f[0] for f in drv.discover(FAR)] == [FAR]
    drv.incoming = [(discovery_reply(name=b"x"), FAR)]
    assert drv.discover() == []
    drv.incoming = [(discovery_reply(name=b"any"), FAR)]
    assert [f[0] for f in drv._udpDiscover(b"", None)] == [FAR]  # no discovery running: no filter


@pytest.mark.parametrize("target", [A, "bridge"])
def test_blink(K, target):
    drv = stand_in(answer=(b"", 0x98, 0))
    if target == "bridge":
        target = K.IoddMasterBridge(None, A, *[None] * 9)
    assert drv.discoveryBlink(target) is None
    address, sent, stat, raiseErr = drv.exchanges[0]
    assert (address, sent, raiseErr) == (A, b"\x05\x00\x02\x98\x00", False)
    assert stat is drv._getStat(A, -1)


@pytest.mark.parametrize("target", [None, 5, b"127.0.0.5"])
def test_blink_rejects_target(K, target):
    drv = stand_in()
    with pytest.raises(TypeError):
        drv.discoveryBlink(target)
    assert drv.exchanges == []


def test_blink_unexpected_response(K):
    drv = stand_in(answer=(None, b"\x02\x00\x01", None))
    with pytest.raises(H.DriverException) as e:
        drv.discoveryBlink(A)
    assert str(e.value) == "Unexpected response 127.0.0.5: 02.00.01"


def test_get_master_info_registers_address(K):
    K.TmgIpBaseDriver.clearMasterIps()
    drv = stand_in(answer=(info_data(), 0x67, 0))
    info = drv.getMasterInfo("127.0.0.9", "stat")
    assert info["Firmware Version"] == "2.1.1"
    assert drv.exchanges == [("127.0.0.9", b"\x05\x00\x02\x67\x00", "stat", False)]
    assert K.TmgIpBaseDriver._hasMasterIp("127.0.0.9")


@pytest.mark.parametrize("answer, message", [
    ((None, b"\x02\x00\x07", None), "Master Error (127.0.0.9): 02.00.07"),
    ((info_data()[:10], 0x67, 0), "Master Error (127.0.0.9): 32.31.31.78.79.7a.00.01.00.00"),
])
def test_get_master_info_failures(K, answer, message):
    K.TmgIpBaseDriver.clearMasterIps()
    drv = stand_in(answer=answer)
    with pytest.raises(H.MasterException) as e:
        drv.getMasterInfo("127.0.0.9", None)
    assert str(e.value) == message
    assert not K.TmgIpBaseDriver._hasMasterIp("127.0.0.9")


@pytest.mark.parametrize("address, error", [("\udcff", UnicodeEncodeError), (5, TypeError)])
def test_discover_rejects_address(K, address, error):
    drv = discovering((discovery_reply(), A))
    with pytest.raises(error):
        drv.discover(address)
    assert drv.requests == [] and drv._sentTo == set()


def test_failed_discovery_leaves_no_filter_behind(K):
    drv = discovering()
    drv.incoming = [(b"\x05\x00\x02", "127.0.0.9")]  # ends the stand-in's pass with an error
    with pytest.raises(H.DriverException):
        drv.discover("127.0.0.9")
    assert drv._processDiscoverRet(discovery_reply(), FAR) == (discovery_reply(), True)


@pytest.mark.parametrize("data, addr, error", [("text", A, TypeError), (None, A, TypeError),
                                               (discovery_reply(), None, TypeError)])
def test_receive_hook_rejects_arguments(K, data, addr, error):
    drv = discovering()
    drv._udpDiscover = lambda *args: drv._processDiscoverRet(data, addr)
    with pytest.raises(error):
        drv.discover(A)
