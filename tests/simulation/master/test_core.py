import json

import pytest

import fake_master

from fake_sim import B, H, M, Mode, S, FakeIodd, FakeSim


def test_identity_and_info(base):
    m = base.createSimMasterDriver("c1", 4, "ifm")
    core = m.core
    assert (core.name, core.vendor, core.deviceId, core.productName, core.productCode, core.mac) == (
        "Simulation", "Tarnvik", 1, "Simulator", "Vedrisim", None)
    assert len(core.serial) == 8 and core.serial.isdigit()
    info = core.getMasterInfo()
    assert list(info) == ["Address", "Name", "Vendor ID", "Device ID", "Vendor", "Product Name", "Firmware Version",
                          "Product Code", "Serial Number", "Number Of Ports", "Event Mode"]
    assert info["Event Mode"] == "IFM" and info["Number Of Ports"] == 4 and info["Firmware Version"] == "1.8.0"
    bridge = core.getIoddMasterBridge()
    assert bridge.address == "c1" and bridge.serial == core.serial
    text = json.loads(repr(core))
    assert list(text) == ["SimMasterCore"]
    assert text["SimMasterCore"]["mode"] == "Simulation"
    assert json.loads(repr(m))["SimMasterDriver"]["pluggedin"] is True


def test_serial_counts_only_successful_cores(base):
    start = S.SimBaseDriver._masterSerial
    with pytest.raises(ValueError):
        base.createSimMasterDriver("bad", 4, "xx")
    with pytest.raises(H.VarneloException, match="has to be a string"):
        S.SimMasterCore(base, 5)
    bare = S.SimMasterCore(base, None)
    assert not hasattr(bare, "serial")
    m = base.createSimMasterDriver("good", 4, "TMG")
    assert m.core.serial == "%.8d" % (start + 1)


def test_fresh_core_state(base):
    core = S.SimMasterCore(base, "fresh", numPorts=4)
    assert core.numPorts == 0 and core.getMasterInfo()["Number Of Ports"] == 0
    assert core.hasConnectionError() is True and core.pluggedin() is False
    with pytest.raises(H.VarneloException, match="already unplugged: fresh"):
        core.unplug()


def test_invalid_core(base):
    m = base.getMaster("sim")
    base.removeSimMasterDriver("sim")
    assert json.loads(repr(m.core)) == {"SimMasterCore": "invalid"}
    assert m.core.getPortMode(0) == Mode.INACTIVE
    assert m.core.getPortConfig(0)["status"] == "ok"
    with pytest.raises(H.DriverException, match="Simulation master instance is invalid"):
        m.core.setPortConfig(0, Mode.OPERATE)


@pytest.mark.parametrize("mode", ["tmg", "Ifm", "std", "STD"])
def test_event_mode_accepted(mode):
    assert S.SimMasterCore.checkMasterEventMode(mode) is None


def test_event_style(base):
    assert base.createSimMasterDriver("t", 1, "tmg").core._useTmgEvents() is True
    assert base.createSimMasterDriver("s", 1, "Std").core._useTmgEvents() is False


def test_status_event_available(base):
    m = base.createSimMasterDriver("three", 3, "TMG")
    assert m.core.getStatusEventAvailable() == [False, False, False]
    assert m.core.getStatusEventAvailable(1) is False
    with pytest.raises(IndexError):
        m.core.getStatusEventAvailable(3)


@pytest.mark.parametrize("mode, state", [
    (Mode.OPERATE, 2), (Mode.OPERATE_FALLBACK, 2), (Mode.PREOPERATE, 1), (Mode.PREOPERATE_FALLBACK, 1),
    (Mode.INACTIVE, 0),
])
def test_has_iolink(base, mode, state):
    m = base.getMaster("sim")
    m.core.setPortConfig(2, mode)
    assert m.hasIolink(2) == -1
    FakeSim(m, 2, FakeIodd())
    assert m.hasIolink(2) == state


def test_device_slots(master):
    d2 = FakeSim(master, 2, FakeIodd())
    d0 = FakeSim(master, 0, FakeIodd())
    core = master.core
    assert core.getSimDevicePorts() == [2, 0]
    assert core.getSimDevices() == [d2.iodd, d0.iodd]
    assert core.getSimDevices(2) is d2.iodd
    assert core.getSimDevices([2]) == [d2.iodd]
    assert core.getSimDevices(2, onlyConnected=False) == [d2.iodd]
    assert core.getSimDevices("2") is d2.iodd
    with pytest.raises(H.DriverException, match="^No simulation device available at port 5$"):
        core.getSimDevices(5)
    assert core.getSimDevices(5, raiseException=False) == []
    assert core._getSimDrv(5) is None and core._getSimDrv(2) is d2
    with pytest.raises(H.DriverException, match="No simulation device available at port 5"):
        core._getSimDev(5)
    d0.connect()
    assert core.getSimDevicePorts(True) == [0] and core.getSimDevicePorts(False) == [2]
    core.setPortConfig(2, Mode.OPERATE_FALLBACK)
    assert core.getSimDevices(onlyActive=True) == [d0.iodd]


def test_new_port_and_unplug_device(base):
    m = base.createSimMasterDriver("four", 4, "TMG")
    FakeSim(m, 0, FakeIodd())
    d2 = FakeSim(m, 2, FakeIodd())
    m.connect()
    B.commonDrivers.addPort("four", 1, fake_master.FakeDevice(connected=False))
    assert m.getSimNewPort() == 3
    m.core.pdOut[2] = b"\x05"
    m.core._digitalOutput[2] = 1
    m.core._unplugSimDevice(d2)
    assert d2.master is None and d2.core.master is None and d2.core._pluggedin is False
    assert m.core.pdOut[2] == b"\x00" and m.core._digitalOutput[2] == 0
    with pytest.raises(H.DriverException, match="No simulation device available at port 2"):
        m.core._unplugSimDevice(d2)
    FakeSim(m, 2, FakeIodd())
    FakeSim(m, 3, FakeIodd())
    with pytest.raises(H.DriverException, match="^Maximum number of ports exceeded: 4$"):
        m.getSimNewPort()


def test_port_config_map(base):
    m = base.getMaster("sim")
    core = m.core
    assert core.getPortConfig(3) == {"modeCQ": Mode.INACTIVE, "modeDIO": M.DioMode.INPUT, "iolRev": "1.1",
                                     "DS": M.DataStorageCfg.DISABLED, "inspLevel": M.InspectionLevel.NO_CHECK,
                                     "vid": 0, "did": 0, "inBytes": 32, "outBytes": 32, "status": "ok"}
    assert core.getPortConfig(16) == {}
    core.setPortConfig(3, iolVer=M.IolVersion.IOL_10)
    assert core.getPortConfig(3)["iolRev"] == "1.0"


def test_set_port_config_lengths_and_iolmode(base):
    m = base.getMaster("sim")
    FakeSim(m, 1, FakeIodd(), pdIn=2, pdOut=1)
    core = m.core
    core.setPortConfig(1, Mode.OPERATE)
    assert (core._cfgPdInBytes[1], core._cfgPdOutBytes[1], core._iolMode[1]) == (2, 1, 2)
    core.setPortConfig(1, Mode.OPERATE_FALLBACK)
    assert (core._cfgPdInBytes[1], core._cfgPdOutBytes[1]) == (32, 32)
    core.setPortConfig(1, Mode.PREOPERATE)
    assert core._iolMode[1] == 1
    core.setPortConfig(1, Mode.SIO_INPUT)
    assert core._iolMode[1] == 0


@pytest.mark.parametrize("style, vid, did, code", [
    ("STD", 0x11, 0x20, 0x1802), ("TMG", 0x11, 0x20, 67), ("STD", 0x10, 0x21, 0x1803), ("TMG", 0x10, 0x21, 68),
    ("STD", 0x10, 0x20, None),
])
def test_identity_check_codes(base, style, vid, did, code):
    m = base.createSimMasterDriver("i", 4, style)
    FakeSim(m, 1, FakeIodd(), vendorId=0x10, deviceId=0x20)
    r = m.core.setPortConfig(1, Mode.OPERATE, inspLevel=M.InspectionLevel.COMPATIBLE, vid=vid, did=did)
    assert r == (code, 1, M.InspectionLevel.COMPATIBLE, vid, did)
    assert m.core.setPortConfig(1, Mode.OPERATE, inspLevel=M.InspectionLevel.COMPATIBLE, vid=vid, did=did)[0] is None


def test_set_port_config_none_and_invalid_combination(base):
    core = base.getMaster("sim").core
    core.setPortConfig(2, Mode.OPERATE, inBytes=4)
    before = core.getPortConfig(2)
    with pytest.raises(ValueError):
        core.setPortConfig(2, Mode.PREOPERATE, inspLevel=M.InspectionLevel.IDENTICAL)
    assert core.getPortConfig(2) == before
    r = core.setPortConfig(2, None, None, None, None, None, None, None, None, None)
    assert r == (None, 2, M.InspectionLevel.NO_CHECK, 0, 0)
    assert core.getPortConfig(2) == before
