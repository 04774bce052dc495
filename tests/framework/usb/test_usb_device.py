import json
import threading

import pytest

from usb_family import QUIET, FakeUsbSerial
from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver
M = K.IoddMasterDriver
Mode = M.Mode


def count(stat):
    return stat.getStat()["count"]


@pytest.fixture
def dev(master):
    return FakeUsbSerial(master, 1, "iodd-1")


def vendor_calls(master, *names):
    return [c for c in master.calls if c[0] in names]


def test_construction(dev, master):
    assert (dev.master, dev.port, dev.iodd, dev.baseDrv) == (master, 1, "iodd-1", master.baseDrv)
    assert dev._devIdent is None and dev._connected is False and dev.connected() is False


def test_connect_sets_operate_reads_page_1_and_registers(dev, master, pauses):
    master.calls.clear()
    assert dev.connect(iodd="conn") is True
    assert vendor_calls(master, "getPortMode", "setPortConfig", "readPage1") == [
        ("getPortMode", 1), ("setPortConfig", 1, Mode.OPERATE, None, True, False), ("readPage1", 1, "iodd-1")]
    assert pauses == [0.1]
    assert B.commonDrivers.getPortDriver(master.address, 1) is dev
    assert (dev._connectediodd, dev.vendorId, dev.deviceId, dev.pdInByteLength) == ("conn", 26, 7, 2)
    assert count(dev.stat.drvConnectDuration) == 1


def test_a_port_already_in_the_mode_is_not_configured(dev, master, pauses):
    master.modes[1] = Mode.OPERATE
    master.calls.clear()
    dev.connect()
    assert vendor_calls(master, "setPortConfig") == [] and pauses == []


@pytest.mark.parametrize("activate", ["off", "auto", "once", "ON", None, 1])
def test_only_on_activates_the_port(dev, master, activate):
    master.calls.clear()
    assert dev.connect({"activatePorts": activate}) is True
    assert vendor_calls(master, "getPortMode", "setPortConfig") == []
    assert master.names()[-1] == "readPage1" and B.commonDrivers.getPortDriver(master.address, 1) is dev


@pytest.mark.parametrize("text", ["preoperate", "PREOPERATE", "PreOperate"])
def test_the_port_mode_option_in_any_letter_case(dev, master, text):
    dev.connect({"portMode": text})
    assert master.modes[1] == Mode.PREOPERATE


@pytest.mark.parametrize("text", ["bogus", "operate ", ""])
def test_an_unknown_port_mode_fails_before_anything_is_sent(dev, master, text):
    master.calls.clear()
    with pytest.raises(ValueError, match="not defined"):
        dev.connect({"portMode": text})
    assert master.calls == [] and not dev.connected()


def test_connect_again_disconnects_first_with_the_same_options(dev, master):
    dev.connect()
    dev.connect({"disconnectPortMode": "sio_output", "activatePorts": "off"})
    assert master.modes[1] == Mode.SIO_OUTPUT and dev.connected()
    assert count(dev.stat.drvConnectDuration) == 2


def test_a_port_held_by_another_driver_is_refused(dev, master):
    other = FakeUsbSerial(master, 1, None)
    other.connect()
    with pytest.raises(H.DriverException, match=r"^Master %s has already active port 1\.$" % master.address):
        dev.connect()
    assert not dev.connected() and B.commonDrivers.getPortDriver(master.address, 1) is other


def test_a_failing_page_read_leaves_the_port_free(dev, master, monkeypatch):
    def failing(*args, **kwargs):
        raise H.DriverException("no device")

    monkeypatch.setattr(master, "readPage1", failing, raising=False)
    with pytest.raises(H.DriverException, match="no device"):
        dev.connect()
    assert not dev.connected() and not B.commonDrivers.checkActivePorts(master.address, 1)


def test_read_and_write_forward_to_the_master(dev, master):
    dev.connect()
    master.values[(1, 24, 0)] = b"abc"
    assert dev.read(24, simAccessRightsCheck=False, data=b"x") == b"abc"
    assert master.calls[-1] == ("read", 1, 24, 0, dev.stat, "iodd-1", False)
    assert dev.write(24, 2, b"\x01", False, False) == "written"
    assert master.calls[-1] == ("write", 1, 24, 2, b"\x01", dev.stat, "iodd-1")


@pytest.mark.parametrize("op", [lambda d: d.read(24), lambda d: d.write(24, 0, b"")])
def test_read_and_write_need_a_connection(dev, master, op):
    master.calls.clear()
    with pytest.raises(H.NotConnectedException, match="not connected"):
        op(dev)
    assert master.calls == []


def test_without_the_masters_port_the_device_is_not_connected(dev, master):
    dev.connect()
    master.handle.close()
    master.handle = None
    assert dev.connected() is False and dev._connected is True
    with pytest.raises(H.NotConnectedException):
        dev.read(24)


def test_disconnect_after_a_lost_link_frees_the_port(dev, master, api, monkeypatch):
    dev.connect()
    master.handle.close()
    master.handle = None

    def failing(*args, **kwargs):
        raise OSError("link lost")

    monkeypatch.setattr(master, "_disconnectDefault", failing, raising=False)
    assert dev.disconnect() is None
    assert not dev._connected and dev._connectediodd is None
    assert not B.commonDrivers.checkActivePorts(master.address, 1)
    assert "%s, port 1: link lost" % master.address in api._logger.lines("warning")
    master.connect(dict(QUIET))
    assert dev.connect() is True


def test_disconnect_after_a_lost_link_leaves_another_drivers_port(dev, master):
    dev.connect()
    B.commonDrivers.removePort(master.address, 1, None)
    other = FakeUsbSerial(master, 1, None)
    other.connect()
    master.handle.close()
    master.handle = None
    dev.disconnect()
    assert B.commonDrivers.getPortDriver(master.address, 1) is other


def test_disconnect_runs_the_default_step_and_frees_the_port(dev, master):
    dev.connect()
    dev.disconnect({"disconnectPortMode": "inactive"})
    assert master.modes[1] == Mode.INACTIVE
    assert not dev.connected() and dev._connectediodd is None
    assert not B.commonDrivers.checkActivePorts(master.address, 1)


def test_a_failing_default_step_is_raised_while_the_link_works(dev, master, monkeypatch):
    dev.connect()

    def failing(*args, **kwargs):
        raise OSError("busy")

    monkeypatch.setattr(master, "_disconnectDefault", failing, raising=False)
    with pytest.raises(OSError, match="busy"):
        dev.disconnect()
    assert dev.connected() and B.commonDrivers.getPortDriver(master.address, 1) is dev


def test_disconnect_of_a_device_never_connected_touches_nothing(dev, master):
    master.calls.clear()
    assert dev.disconnect() is None
    assert master.calls == [] and B.commonDrivers.getPorts(master.address) == {}


def test_the_timeout_is_only_ever_raised(dev, master):
    dev._updateTimeout(1.0)
    dev._updateTimeout(2.3)
    assert master._timeout == 2.3 and master.handle.timeout == 2.3
    dev._updateTimeout(4.0)
    assert master._timeout == 4.0 and master.handle.timeout == 4.0


def test_a_slow_device_raises_the_timeout_while_connecting(dev, master):
    master.cycleMs = 20
    dev.connect()
    assert master._timeout == pytest.approx(232 * 0.02) and master.handle.timeout == pytest.approx(4.64)


# The printed form.

def test_printed_form(dev, master):
    dev.connect()
    text = repr(dev)
    assert text == str(dev)
    assert json.loads(text) == {"Kavrel": {
        "address": master.address, "port": 1, "driverInfo": master.getDriverInfo(),
        "masterInfo": {k: v for k, v in master._masterInfo.items() if not k.startswith(("USB", "Serial"))},
        "mode": "OPERATE", "connected": True, "deviceInfo": {"Vendor Name": "Dev"}}}
    assert list(json.loads(text)["Kavrel"]) == ["address", "port", "driverInfo", "masterInfo", "mode",
                                                "connected", "deviceInfo"]


def test_printed_form_of_an_invalid_driver(dev, base):
    base._active = False
    try:
        assert repr(dev) == '{\n    "Kavrel": "invalid"\n}'
    finally:
        base._active = True


def test_printing_while_the_master_is_busy_asks_nothing(dev, master):
    held, done = threading.Event(), threading.Event()

    def hold():
        with master._threadLock:
            held.set()
            done.wait(5)

    t = threading.Thread(target=hold)
    t.start()
    held.wait(5)
    try:
        master.calls.clear()
        inner = json.loads(repr(dev))["Kavrel"]
    finally:
        done.set()
        t.join()
    assert inner["masterInfo"] == "undefined" and inner["deviceInfo"] == "undefined"
    assert master.calls == []
    with master._threadLock:
        assert json.loads(repr(dev))["Kavrel"]["masterInfo"] == "undefined"


def test_printing_shows_the_text_of_a_master_information_failure(dev, master, monkeypatch):
    def failing():
        raise H.DriverException("gone")

    monkeypatch.setattr(master, "getMasterInfo", failing, raising=False)
    assert json.loads(repr(dev))["Kavrel"]["masterInfo"] == "gone"
