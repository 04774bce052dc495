"""The Turck IP per-port device driver: a port used end to end through it, on the fake master."""

import json

import pytest

import tarnvik.base.Halvix as H


def page1(cycle=0x17):
    """Direct parameter page 1: 2 octets in and out, vendor 0x011B, device 0x010203."""
    return bytes([0, cycle, 0, 0x11, 0x11, 0x02, 0x02, 0x01, 0x1B, 0x01, 0x02, 0x03, 0, 0, 0, 0])


@pytest.fixture
def device(master, fake, K):
    fake.isdu[(1, 0, 0)] = page1()
    return K.TurckIp(master, 1, None)


def test_device_needs_a_connected_master(make_master, fake, K):
    m = make_master(fake, connect=False)
    with pytest.raises(H.MasterNotConnectedException):
        K.TurckIp(m, 1, None)


def test_port_through_its_device_driver(device, master, fake, K):
    fake.isdu[(1, 24, 0)] = b"AB"
    with pytest.raises(H.NotConnectedException):
        device.read(24)
    assert device.connect() is True and device.connected() is True
    assert K.IoddBaseDriver.commonDrivers.getPortDriver(master.address, 1) is device
    assert (device.vendorId, device.deviceId) == (0x011B, 0x010203)
    assert device.read(24) == device.read(24, 0, False, b"ignored") == b"AB"
    assert device.write(24, 0, b"\x01\x02", False, False) == 0
    assert fake.isdu[(1, 24, 0)] == b"\x01\x02"
    device.disconnect()
    assert device.connected() is False and device._connectediodd is None
    assert not K.IoddBaseDriver.commonDrivers.checkActivePorts(master.address, 1)
    with pytest.raises(H.NotConnectedException):
        device.write(24, 0, b"x")
    assert device.connect() is True


def test_a_second_driver_of_the_port_is_refused(device, master, K):
    device.connect()
    other = K.TurckIp(master, 1, None)
    with pytest.raises(H.DriverException, match="already active port 1"):
        other.connect()
    assert not other.connected()


@pytest.mark.parametrize("wanted, kept", [(0.1, 0.3), (0.3, 0.3), (2.5, 2.5)])
def test_timeout_only_grows(device, master, wanted, kept):
    assert master.tcpTimeout == 0.3
    device._updateTimeout(wanted)
    assert master.tcpTimeout == kept


def test_page1_cycle_time_raises_the_timeout(device, master, fake):
    fake.isdu[(1, 0, 0)] = page1(cycle=0xBF)  # a long master cycle: 232 cycles exceed the 0.3 s
    device.connect()
    assert master.tcpTimeout == pytest.approx(232 * device._masterCycleTimeSec) and master.tcpTimeout > 0.3


def test_process_data_valid_flag_is_not_supported(device):
    device.connect()
    with pytest.raises(H.NotSupportedError):
        device.setWriteProcessDataValid(True)


def test_text_form(device, master, fake, host):
    device.connect()
    shown = json.loads(repr(device))["Kavrel"]
    assert list(shown) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert (shown["address"], shown["port"], shown["connected"]) == (master.address, 1, True)
    assert shown["mode"] == master._portModes[1].name and shown["driverInfo"] == "undefined"
    assert shown["deviceInfo"]["vendorName"] == "Turck" and shown["masterInfo"] != "undefined"


def test_text_form_asks_nothing_while_the_master_is_locked(device, master, fake):
    with master._threadLock:
        before = len(fake.requests)
        shown = json.loads(repr(device))["Kavrel"]
        assert len(fake.requests) == before
    assert shown["deviceInfo"] == "undefined"


def test_text_form_of_a_closed_base_driver(device, base):
    base.close()
    assert json.loads(repr(device)) == {"Kavrel": "invalid"}


@pytest.mark.parametrize("port", ["1", None, 1.5, 9])
def test_odd_ports_give_python_errors(master, port, K):
    d = K.TurckIp(master, port, None)
    with pytest.raises((TypeError, ValueError, IndexError, H.VarneloException)):
        d.connect()
    assert not d.connected()
