"""The IQ2 USB family over a pseudo-terminal: construction, the serial exchange, discovery by name only,
events and a software-timed stream."""
import threading

import pytest
import serial

from fake_iq2 import value_of
from fake_iq2_net import port_record


def test_master_over_a_pty(open_usb, K):
    m, peer = open_usb()
    assert m.connected() and m.numPorts == 1 and m._commAddr == peer.port
    assert m._masterInfo["Serial Number"] == "S-1"  # the "serial" option's
    assert m.read(0, 24) == value_of(24, 0)
    assert m.write(0, 24, 0, b"ab", None) == 0 and m.read(0, 24) == b"ab"
    assert m.readProcessData(0, None) == b"\x12\x34"
    assert (m.driverName(), m.getBaseDriverType(), m.getDriverType()) == (
        "IQ2-USB", K.Iq2UsbSerialBaseDriver, K.Iq2UsbSerial)
    assert (m.getDefaultEventCheckPeriod(), m.getMinEventCheckPeriod()) == (0.25, 0.15)
    assert m.getLostDeviceInfo(0) is False
    assert m.hasConnectionError() is False


def test_construction_without_connect(open_usb, K, H):
    m, peer = open_usb(connect=False)
    reg = K.IoddBaseDriver.commonDrivers
    assert not m.connected() and m.handle is None
    assert reg.getMasterDriver(peer.port) is m and not reg.checkActiveMasterDriver(peer.port)
    with pytest.raises(H.DriverException):
        K.Iq2UsbSerialMasterDriver(m.baseDrv, peer.port, {"timeout": 2.0})


def test_silent_master(open_usb, H):
    m, peer = open_usb()
    m._timeout = 0.1
    peer.silent = True
    start = len(peer.model.requests)
    with pytest.raises(H.DriverException) as e:
        m._readParam(0x05, None)
    assert str(e.value) == "Invalid message size"
    peer.silent = False
    m._timeout = 2.0
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert m._readParam(0x10, None) == bytes([1, 2])
    assert len(peer.model.requests) >= start


def test_statistics_and_repeats(open_usb):
    m, peer = open_usb()
    values = {}

    class Stat:
        def __getattr__(self, name):
            return type("A", (), {"add": staticmethod(values.setdefault(name, []).append)})

    m._readParam(0x05, Stat())
    assert values["receiveRepeats"] == [0] and len(values["receiveDuration"]) == 1


def test_a_reply_cut_short_fails_one_call_only(open_usb, H):
    m, peer = open_usb()
    real = peer.model.answer
    once = []

    def answer(t):
        out = real(t)
        if t[2] == 0x12 and not once:
            once.append(1)
            return [out[0][:3]]
        return out

    peer.model.answer = answer
    m._timeout = 0.2
    try:
        got = m._readParam(0x05, None)  # answered by the sending that follows
    except (H.DriverException, serial.SerialTimeoutException):
        got = None  # on a busy machine the second sending may not make it in time
    assert got in (b"IQ2SN001", None)
    m._timeout = 2.0
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert m._readParam(0x10, None) == bytes([1, 2])


@pytest.mark.parametrize("lose", [False, True], ids=["late", "lost"])
@pytest.mark.parametrize("retries, calls", [(1, 7), (1, 8), (2, 7)])
def test_a_late_settling_reply_never_settles_a_later_request(open_usb, H, retries, calls, lose):
    # As over TCP: every reply, settling ones too, comes only at the next settle, then late or never.
    m, peer = open_usb(options={"receiveRetries": retries})
    params = {0x05: b"IQ2SN001", 0x10: bytes([1, 2])}
    m._timeout = 0.1
    peer.lag()
    for par in ([0x05, 0x10] * 4)[:calls]:
        try:
            got = m._readParam(par, None)
        except (H.DriverException, serial.SerialTimeoutException):
            continue
        assert got == params[par], "a result answers another request"
    peer.unlag(lose)
    m._timeout = 2.0
    for par in [0x10, 0x05, 0x10]:
        assert m._readParam(par, None) == params[par]


def test_events_are_stored_in_the_master(open_usb):
    m, peer = open_usb()
    peer.model.events.append(bytes.fromhex("00180 2F4".replace(" ", "")))
    port, ev, dio = m.readEvent()
    assert (port, ev[0], ev[4], dio) == (0, 0x1802, 1, False)
    peer.model.events.append(bytes.fromhex("00FF22F8"))
    assert m.readEvent()[1][0] == 0xFF22


def test_device_driver(open_usb, K, H, api):
    m, peer = open_usb()
    d = K.Iq2UsbSerial(m, 0, None)
    with pytest.raises(H.NotSupportedError):
        d.setWriteProcessDataValid(True)
    assert (d.getBaseDriverType(), d.getMasterDriverType()) == (K.Iq2UsbSerialBaseDriver, K.Iq2UsbSerialMasterDriver)


def test_stream_on_a_usb_master(open_usb):
    m, peer = open_usb()
    status, dt = m.streamProcessDataStartCmd(0, 20)
    assert status == -1 and dt == pytest.approx(20.0)
    got = threading.Event()
    samples = []

    def sample(*args):
        samples.append(args)
        if len(samples) >= 3:
            got.set()

    m.streamProcessDataStart(0, sampleTimeMs=20, callback=sample)
    try:
        assert got.wait(10)
    finally:
        m.streamProcessDataStop()
    assert not m.isStreamingActive()
    assert m.readProcessData(0, None) == b"\x12\x34"


# Discovery

def test_base_driver(usb_base, K, H):
    assert (usb_base._version, usb_base._build, usb_base._datum) == ("1.7.1", "0001", "2025/05/05")
    with pytest.raises(H.DriverException) as e:
        K.Iq2UsbSerialBaseDriver()
    assert str(e.value) == "IQ2-USB already active."
    with pytest.raises(H.NotSupportedError):
        usb_base.discoveryBlink("x")


def test_discovery_probes_only_named_ports(usb_base, pty_master, listed, usb_masters, K, api):
    named, other, tmg = pty_master(), pty_master(), pty_master()
    listed.extend([port_record(named.port, 0x1234, 0x0042, "A"), port_record(other.port, 0x1111, 0x0001, "B"),
                   port_record(tmg.port, 0x2843, 0x0042, "C"), port_record("/dev/none", None, None, None)])
    reg = K.IoddBaseDriver.commonDrivers
    opts = {"timeout": 2.0, "receiveRetries": 1}
    assert usb_base.discover(options=dict(opts)) == []
    assert not named.model.requests and not other.model.requests and not tmg.model.requests
    assert any(named.port in line and "not probed" in line for line in api._logger.lines("debug"))
    found = usb_base.discover(options=dict(opts, usbIds=[[0x1234, 0x0042]]))
    assert [b.address for b in found] == [named.port] and named.model.requests and not other.model.requests
    br = usb_base.discover(other.port, dict(opts))
    assert br.address == other.port and other.model.requests and not tmg.model.requests
    got = usb_base.discover(options=dict(opts), match={"usbpid": 0x0042, "serial": "A"})
    assert [b.address for b in (got if isinstance(got, list) else [got])] == [named.port]
    assert not tmg.model.requests
    assert list(reg.getMasterAddresses()) == []


@pytest.mark.parametrize("ids", [[[1]], [["x", 2]], 5])
def test_usb_ids_refused(usb_base, pty_master, listed, ids):
    p = pty_master()
    listed.append(port_record(p.port))
    with pytest.raises((ValueError, TypeError)):
        usb_base.discover(options={"usbIds": ids})
    assert not p.model.requests


@pytest.mark.parametrize("wait", [0, -1.0, 0.001])
def test_the_pause_after_a_request(open_usb, wait):
    m, _ = open_usb()
    assert m._iq2sendRcvNoLock(bytes.fromhex("027022"), None, wait)[2] == 0xA2


@pytest.mark.parametrize("data, wait, error", [(b"\x01", 0, ValueError), (bytes.fromhex("027022"), float("nan"), ValueError),
                                               (bytes.fromhex("027022"), "x", TypeError)])
def test_the_transport_hook_refuses(open_usb, data, wait, error):
    m, peer = open_usb()
    start = len(peer.model.requests)
    with pytest.raises(error):
        m._iq2sendRcvNoLock(data, None, wait)
    assert len(peer.model.requests) == start


def test_the_transport_hook_of_a_disconnected_master(open_usb, H):
    m, _ = open_usb()
    m.disconnect()
    with pytest.raises(H.MasterNotConnectedException):
        m._iq2sendRcvNoLock(bytes.fromhex("027022"), None)


def test_a_transport_hook_set_on_the_instance_takes_every_exchange(open_usb, K):
    m, _ = open_usb()
    waits = []

    def hook(data, stat, wait=0.0001):
        waits.append(wait)
        return K.Iq2UsbSerialMasterDriver._iq2sendRcvNoLock(m, data, stat, 0)

    m._iq2sendRcvNoLock = hook
    assert m.read(0, 24) == value_of(24, 0)
    assert len(waits) >= 3
    del m._iq2sendRcvNoLock
    count = len(waits)
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert len(waits) == count
