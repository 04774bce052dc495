"""The base driver's frame builder and reply checks, and the base driver itself (it opens nothing)."""

import pytest

from fake_turck import crc, frame, g

import tarnvik.base.Halvix as H


def body(f):
    return f[:-2]


def test_request_frames(K):
    B = K.TurckIpBaseDriver
    read = B._reqTcp(0x47, g("10 00 0F"))
    assert len(read) == 15 and body(read) == g("AA 47 09 08 00 10 00 0F 00 00 00 01 00")
    assert read[-2:] == crc(read[:-2]).to_bytes(2, "little")
    write = B._reqTcp(0x48, g("39 10 44"), 0, b"\x11\x22")
    assert body(write) == g("AA 48 09 0A 00 39 10 44 00 00 00 02 00 11 22")
    empty = B._reqTcp(0x48, g("10 00 0F"), data=b"")
    assert body(empty) == g("AA 48") + body(read)[2:]
    assert body(B._reqTcp(0x25)) == g("AA 25 01 00 00")
    assert body(B._reqTcp(0x47, g("0E 00 3C"), port=3))[9] == 3


@pytest.mark.parametrize("args, exc", [
    ((256,), OverflowError), ((-1,), OverflowError), ((0x47, g("10 00 0F"), 256), OverflowError),
    ((0x47, b"\x01\x02"), ValueError), (("x",), TypeError), ((0x47, "abc"), TypeError),
    ((0x47, g("10 00 0F"), 0, 5), TypeError), ((float("nan"),), TypeError),
])
def test_request_refusals(K, args, exc):
    with pytest.raises(exc):
        K.TurckIpBaseDriver._reqTcp(*args)


def test_reply_checks(K):
    B = K.TurckIpBaseDriver
    ok = frame(0x47, 0x49, b"\x10\x27")
    assert B._decodeTcp(0x47, ok) == b"\x10\x27"
    assert B._decodeTcp(0x25, frame(0x25, 0x41, b"AB\x00C"), False, True) == "AB"
    assert B._decodeTcp(0x47, frame(0x47, 0x49, b"")) == b""
    cases = [
        (ok[:6], "Data length underrrun: "), (b"", "Data length underrrun: "),
        (frame(0x25, 0x49, b""), "Invalid data: "), (ok + b"\x00", "Invalid data length: "),
        (b"\x55" + ok[1:], "Invalid data: "),
    ]
    for data, head in cases:
        idx = data[1] if len(data) > 1 and data[1] == 0x25 else 0x47
        with pytest.raises(H.CommException) as e:
            B._decodeTcp(idx, data, idx != 0x25)
        assert str(e.value) == head + repr(data)
    bad = ok[:-1] + bytes([ok[-1] ^ 0xFF])
    with pytest.raises(H.CommException) as e:
        B._decodeTcp(0x47, bad)
    assert str(e.value) == "Invalid checksum: %r (expected %r)" % (bad, ok[-2:])
    with pytest.raises(UnicodeDecodeError):
        B._decodeTcp(0x47, frame(0x47, 0x49, b"\xff\xfe"), True, True)


def test_text_ip_and_crc(K):
    B = K.TurckIpBaseDriver
    assert B._decodeString(b"AB\x00CD") == "AB" and B._decodeString(bytearray(b"xy")) == "xy"
    assert B._decodeIp(b"\x04\x03\x02\x01") == "1.2.3.4" and B._decodeIp(b"") == ""
    assert B._crc(b"123456789") == 0x6F91
    with pytest.raises(TypeError):
        B._decodeString(None)


def test_base_driver_is_single_and_opens_nothing(base, K):
    assert base.isValid() and K.TurckIpBaseDriver.driverName() == "Turck-IP"
    with pytest.raises(H.DriverException, match="^Turck-IP already active.$"):
        K.TurckIpBaseDriver()
    assert base._checkUpdateEvents("1.2.3.4") is None
    with pytest.raises(H.NotImplementedYet):
        base.discoveryBlink("1.2.3.4")
    with pytest.raises(H.NotImplementedYet):
        K.TurckIpBaseDriver._reflectbitorder(1)


def test_base_forwards_master_events_state(base):
    base._lostDevice["1.2.3.4"] = {}
    base._wrongDevice["1.2.3.4"] = {}
    base._processMasterEventsState(0, 0xFF22, 0, "1.2.3.4", 3)
    assert base._lostDevice["1.2.3.4"] == {3: True}
    base._processMasterEventsState(0, 0xFF21, 0, "1.2.3.4", 3)
    base._processMasterEventsState(0, 0xFF23, 0, "1.2.3.4", 2)
    assert base._lostDevice["1.2.3.4"] == {3: False} and base._wrongDevice["1.2.3.4"] == {}
    with pytest.raises(KeyError):
        base._processMasterEventsState(0, 0xFF22, 0, "9.9.9.9", 3)


def test_get_master_turns_os_errors(base, make_fake, K):
    fake = make_fake()
    fake.close()
    with pytest.raises(H.CouldNotOpenMasterException):
        base.getMaster(fake.address, {"tcpTimeout": 0.3})
    with pytest.raises(H.DriverException, match="No master registered"):
        K.IoddBaseDriver.commonDrivers.getMasterDriver(fake.address)


def test_get_master_and_device_driver(base, fake, K):
    m = base.getMaster(fake.address, {"tcpTimeout": 0.3, "activatePorts": "off"})
    try:
        assert isinstance(m, K.TurckIpMasterDriver) and not m._connected and m.numPorts == 0
        m.connect({"activatePorts": "off"})
        dev = K.TurckIp(m, 1, None)
        fake.stats[1][64] = 3
        assert dev.hasIolink() is True
        fake.stats[1][64] = 4
        assert dev.hasIolink() is False
        with pytest.raises(H.NotConnectedException):
            dev.read(0)
    finally:
        m._stopConnRefresh()
        if m._connected:
            m.disconnect(force=True)
        K.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address)
