import re

import pytest

from fake_sim import B, H, S, FakeIodd, FakeSim


def test_default_options_make_one_master(base):
    m = base.getMaster("sim")
    assert isinstance(m, S.SimMasterDriver)
    assert m.numPorts == 16 and m.core._masterEventMode == "TMG"
    assert m.pluggedin() and not m.connected()
    records = base.discover()
    assert isinstance(records, list) and len(records) == 1
    assert base.discover("sim").address == "sim"
    assert base.getMaster(base.discover("sim")) is m


def test_version_and_family(base):
    assert base.getDriverInfo() == {"name": "Sim", "version": "1.8.0", "build": "0010", "date": "2025/09/05"}
    assert S.SimBaseDriver.driverName() == "Sim"
    assert S.SimBaseDriver.getMasterDriverType() is S.SimMasterDriver
    assert S.SimMasterCommon.getBaseDriverType() is S.SimBaseDriver
    assert S.SimBaseDriver.exist() == ("sim", None, None)
    with pytest.raises(H.DriverException, match="does not support discovery blinking"):
        base.discoveryBlink("sim")


def test_no_init_master(make_base):
    b = make_base({"initMaster": ""})
    assert b.discover() == []
    with pytest.raises(H.CouldNotOpenMasterException, match='Simulation master "sim" not found.'):
        b.getMaster("sim")


@pytest.mark.parametrize("mode", ["xyz", 5, None, "\udc80"])
def test_invalid_event_mode_registers_nothing(make_base, mode):
    with pytest.raises(ValueError, match="Invalid simulation master event mode: " + re.escape(str(mode))):
        make_base({"masterEventMode": mode, "initMaster": ""})
    assert not B.commonDrivers.checkBaseDriverActive(S.SimBaseDriver)
    assert make_base({"masterEventMode": "ifm"}).getMaster("sim").core._masterEventMode == "IFM"


def test_second_driver_refused_and_serial_continues(make_base):
    first = make_base()
    serial = int(first.getMaster("sim").core.serial)
    with pytest.raises(H.DriverException, match="^Sim already active.$"):
        S.SimBaseDriver()
    first.close()
    second = make_base()
    assert second.getMaster("sim").core.serial == "%.8d" % (serial + 1)


def test_failed_first_master_closes_driver(make_base):
    with pytest.raises(H.VarneloException, match="has to be a string"):
        make_base({"initMaster": 5})
    assert not B.commonDrivers.checkBaseDriverActive(S.SimBaseDriver)
    make_base()


def test_discover_statistics(base):
    stat = base._getStat("Sim")
    assert base.discover("nothere") == []
    assert stat.discoveryAddrDuration.count == 1
    base.discover()
    assert stat.discoveryAllDuration.count == 1


def test_close_invalidates_everything(make_base):
    b = make_base()
    m = b.getMaster("sim")
    b.close()
    assert not b.isValid()
    with pytest.raises(H.DriverException, match="Please create new simulation components!"):
        b.checkValid()
    with pytest.raises(H.DriverException, match="Please create new simulation components!"):
        m.checkValid()
    assert not m.isValid()
    assert not B.commonDrivers.checkBaseDriverActive(S.SimBaseDriver)
    b.close()


def test_registry_lookups(base):
    a = base.createSimMasterDriver("a", 4, "std")
    bm = base.createSimMasterDriver("b", 4, "IFM")
    assert base.getSimMasterDrivers(["a", "b"]) == [a, bm]
    assert base.getSimMasterDrivers(["a"]) is a
    assert base.getSimMasterDrivers("b") is bm
    assert base.getSimMasterAddresses() == ["sim", "a", "b"]
    with pytest.raises(H.VarneloException, match='Simulation master "zz" not found.'):
        base.getSimMasterDrivers(["a", "zz"])
    with pytest.raises(H.VarneloException, match="^Simulation master is already existing: a$"):
        base.createSimMasterDriver("a", 4, "std")
    assert base.getSimMasterDrivers("a") is a


def test_master_without_address_fails_cleanly(base):
    with pytest.raises(H.VarneloException, match="Missing simulation master address."):
        S.SimMasterDriver(base)
    with pytest.raises(H.VarneloException, match="Missing simulation master address."):
        base.createSimMasterDriver("", 4, "TMG")
    assert base.getSimMasterAddresses() == ["sim"]


def test_remove_master_with_devices(base, env):
    a = base.createSimMasterDriver("a", 4, "TMG")
    dev = FakeSim(a, 2, FakeIodd())
    a.connect()
    with pytest.raises(H.VarneloException, match="has attached devices: a. Use force"):
        base.removeSimMasterDriver("a")
    assert a.connected() and base.isSimMasterDriver("a")
    base.removeSimMasterDriver("a", force=True)
    assert not dev.core._valid
    assert not a.connected() and not a.pluggedin() and not a.isValid()
    assert not base.isSimMasterDriver("a")
    assert not B.commonDrivers.checkMasterDriver("a")
    assert 'Removed simulation master "a".' in env._logger.lines("info")
    with pytest.raises(H.VarneloException, match="Simulation master not found: a"):
        base.removeSimMasterDriver("a")
    base.createSimMasterDriver("a", 4, "TMG")


def test_unplugged_store(base):
    m = base.getMaster("sim")
    d1 = FakeSim(m, None, FakeIodd())
    d2 = FakeSim(m, None, FakeIodd())
    assert base.getUnpluggedSimDevices() == [d1.iodd, d2.iodd]
    with pytest.raises(H.DriverException, match="Simulation device already registered"):
        base.addUnpluggedSimDevice(d1)
    d1.connect()
    assert base.getUnpluggedSimDevices(True) == [d1.iodd]
    assert base.getUnpluggedSimDevices(False) == [d2.iodd]
    with pytest.raises(H.VarneloException, match="has active connection"):
        base.removeUnpluggedSimDevice(d1)
    base.removeUnpluggedSimDevice(d1, force=True)
    assert not d1.connected() and not d1.core._valid
    assert base.getUnpluggedSimDevices() == [d2.iodd]
    with pytest.raises(H.DriverException, match="Simulation device not found"):
        base._deleteUnpluggedSimDevice(d1)
    base.close()
    assert not d2.core._valid and base.getUnpluggedSimDevices() == []


@pytest.mark.parametrize("target", [None, 5, object()])
def test_get_master_with_odd_target(base, target):
    with pytest.raises(H.CouldNotOpenMasterException, match="not found"):
        base.getMaster(target)


def test_odd_addresses(base):
    name = "a\udcff"
    m = base.createSimMasterDriver(name, 2, "TMG")
    assert base.getSimMasterDrivers(name) is m
    assert name in repr(m) or "\\udcff" in repr(m)
    with pytest.raises(H.VarneloException, match="has to be a string"):
        base.createSimMasterDriver(b"x", 2, "TMG")
