"""The TMG USB family around the master driver: base driver, discovery, command set, status texts, device."""

import pytest
import serial.tools.list_ports
from serial.tools.list_ports_common import ListPortInfo

import tarnvik.base.Halvix as H
from fake_tmg import tg
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

BASE, MASTER, DEVICE = K.TmgUsbSerialBaseDriver, K.TmgUsbSerialMasterDriver, K.TmgUsbSerial
INFO = {"Vendor ID": 0x0888, "Device ID": 0x1234, "Vendor Name": "TMG", "Product Name": "USB master",
        "Product Code": "TMG-1", "Firmware Version": "2.1.1"}


def test_the_base_driver_is_active_registered_and_carries_its_version(base):
    assert base._active is True and base.isValid()
    assert (base._version, base._build, base._datum) == ("1.6.13", "0005", "2024/11/21")
    assert base.getDriverInfo() == {"name": "TMG-USB", "version": "1.6.13", "build": "0005", "date": "2024/11/21"}
    assert B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(BASE)


def test_a_second_base_driver_is_refused(base):
    with pytest.raises(H.DriverException, match="^TMG-USB already active.$"):
        BASE()
    assert B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(BASE) and base.isValid()


def test_after_close_a_new_base_driver_can_open(base):
    base.close()
    again = BASE({"general": {}})
    try:
        assert again.isValid() and not base.isValid()
    finally:
        again.close()


def port(device, vid, pid=0x0101, serial_number="S-1"):
    rec = ListPortInfo(device)
    rec.vid, rec.pid, rec.serial_number = vid, pid, serial_number
    rec.manufacturer, rec.description, rec.product = " TMG ", "TMG USB master", "TMG"
    return rec


@pytest.fixture
def asked(base, monkeypatch):
    """The master information of every port the discovery asks, as a master driver would give it."""
    calls = []

    def get_master_info(address, options=None, noLock=False):
        calls.append((address, dict(options), noLock))
        return dict(INFO), None

    monkeypatch.setattr(base, "_getMasterInfo", get_master_info)
    return calls


def test_discovery_without_masters_finds_nothing(base, listed, asked):
    assert base.discover() == [] and asked == []


def test_discovery_finds_tmg_vendor_ports_of_any_product(base, listed, asked):
    listed.extend([port("/dev/ttyA", 0x2843, 0x0001), port("/dev/ttyB", 0x0403, 0x6001),
                   port("/dev/ttyC", 0x2843, 0xBEEF, "S-2"), port("/dev/ttyD", None, None)])
    found = base.discover()
    assert [r.address for r in found] == ["/dev/ttyA", "/dev/ttyC"]
    assert [a for a, _, _ in asked] == ["/dev/ttyA", "/dev/ttyC"]
    assert asked[1][1]["special"]["USB PID"] == 0xBEEF and asked[1][1]["serial"] == "S-2"
    assert found[0].vendorId == 0x0888 and found[0].productCode == "TMG-1"


def test_discovery_of_one_address_passes_its_arguments(base, listed, asked):
    listed.extend([port("/dev/ttyA", 0x2843), port("/dev/ttyC", 0x2843)])
    record = base.discover("/dev/ttyC", noLock=True)
    assert record.address == "/dev/ttyC" and [(a, n) for a, _, n in asked] == [("/dev/ttyC", True)]
    assert base.discover("/dev/ttyB") == []


def test_the_port_listing_is_looked_up_at_each_discovery(base, monkeypatch, asked):
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda include_links=False: [port("/dev/x", 0x2843)])
    assert len(base.discover()) == 1
    monkeypatch.setattr(serial.tools.list_ports, "comports", lambda include_links=False: [])
    assert base.discover() == []


@pytest.mark.parametrize("target", ["/dev/ttyA", None, 5])
def test_discovery_blink_is_not_supported(base, target):
    with pytest.raises(H.NotSupportedError, match="^Not supported by this master$"):
        base.discoveryBlink(target)


def test_the_family_name():
    assert BASE.driverName() == MASTER.driverName() == "TMG-USB"
    assert BASE.getMasterDriverType() is MASTER and MASTER.getBaseDriverType() is BASE
    assert MASTER.getDriverType() is DEVICE and DEVICE.getBaseDriverType() is BASE
    assert DEVICE.getMasterDriverType() is MASTER


def test_the_command_set(master):
    cmds = MASTER.TmgUsbMasterCommands(master)
    assert cmds._master is master and cmds.getNames() == ("setTransparentMode",)
    assert cmds.has("setTransparentMode") and not cmds.has("has")
    with pytest.raises(H.DriverException, match="^Transparent-Mode yet not supported$"):
        cmds.setTransparentMode()
    with pytest.raises(H.DriverException, match="^Transparent-Mode yet not supported$"):
        cmds.setTransparentMode(1, 2, True, 3, 0, 9600, 10, 4, 5, "ab", "cd")


def test_a_command_set_does_not_need_a_master():
    with pytest.raises(TypeError):
        MASTER.TmgUsbMasterCommands()
    assert MASTER.TmgUsbMasterCommands(None).getNames() == ("setTransparentMode",)


def test_sensor_status_texts():
    S = MASTER.SensorStatus
    assert [m.name for m in S] == ["SS_LOST", "SS_CONNECTED", "SS_PREOPERATE", "SS_WRONGSENSOR", "SS_MASK",
                                   "SS_EVENTAVAILABLE", "SS_PDVALID"]
    assert [repr(m) for m in S] == ["connection lost", "connected", "preoperate", "wrong sensor", "unknown",
                                    "unknown", "unknown"]
    assert S.SS_MASK == S.SS_CONNECTED | S.SS_PREOPERATE | S.SS_WRONGSENSOR and S.SS_PDVALID & 8


@pytest.mark.parametrize("value, text", [(1, "connected"), (16, "wrong sensor"), (2**64, "unknown"), (-1, "unknown"),
                                         (True, "connected")])
def test_sensor_status_text_of_plain_integers(value, text):
    assert MASTER.SensorStatus.__repr__(value) == text


@pytest.mark.parametrize("value", ["connected", 1.0, None, b"\x01"])
def test_sensor_status_text_of_another_type_is_a_type_error(value):
    with pytest.raises(TypeError) as e:
        MASTER.SensorStatus.__repr__(value)
    assert "Unable to cast" not in str(e.value)


def test_the_comm_mixin_sets_up_the_usb_event_store():
    class Comm(K.TmgUsbCommDriver):
        pass

    c = Comm()
    assert c._pdStreamBuffer is None and c.events == {} and c._lostDevice == {}


def test_the_device_forwards_the_valid_flag_without_being_connected(master, fake):
    fake.reply_with(tg(0x01, 1, b"\x07"))
    dev = DEVICE(master, 1, None)
    assert not dev.connected()
    assert dev.setWriteProcessDataValid(False) == 7
    assert fake.requests == [bytes.fromhex("07 00 02 01 01 00 07")]
    with pytest.raises(TypeError):
        dev.setWriteProcessDataValid()


def test_the_base_driver_opens_a_master_on_the_pseudo_terminal(base, fake):
    from tmg_usb_helpers import OPTIONS, close_master
    options = dict(OPTIONS, activatePorts="off")
    m = base.getMaster(fake.name, options, connect=True)
    try:
        assert type(m) is MASTER and m.connected() and m.numPorts == 4 and m.nextdata == b""
        assert m._masterInfo["Firmware Version"] == "2.1.1" and m._masterInfo["Serial Number"] == "S-1"
        fake.tmg.ports[1].params[(0x10, 0)] = b"x"
        assert m.read(1, 0x10) == b"x"
    finally:
        close_master(m)


def test_class_texts():
    # A class a user holds says after its own line what it is for and how to get one.
    assert [c.__doc__.split("\n\n")[0] for c in (BASE, K.TmgUsbCommDriver, MASTER, MASTER.TmgUsbMasterCommands, MASTER.SensorStatus,
                                DEVICE)] == ["TMG USB base driver.", "TMG USB comm driver.", "TMG USB master driver.",
                                             "TMG-USB master commands.", "Sensor Status", "TMG USB IO-Link driver."]
