import pytest

from fake_sim import B, H, M, Mode, S, FakeIodd, FakeSim

EXPECTED_NEW_PORT = {
    "_cfgPortMode": M.Mode.INACTIVE, "_cfgDioMode": M.DioMode.INPUT, "_cfgDsMode": M.DataStorageCfg.DISABLED,
    "_cfgIolRev": M.IolVersion.IOL_11, "_cfgInspLevel": M.InspectionLevel.NO_CHECK, "_cfgVid": 0, "_cfgDid": 0,
    "_cfgPdInBytes": 32, "_cfgPdOutBytes": 32, "_iolMode": -1, "_dataStorage": None, "_digitalOutput": 0,
}


def test_new_master_state(base, env):
    m = S.SimMasterDriver(base, "m1")
    core = m.core
    assert m.numPorts == core.numPorts == 16
    assert m.pluggedin() and not m.connected()
    assert B.commonDrivers.checkMasterDriver("m1")
    for name, value in EXPECTED_NEW_PORT.items():
        assert getattr(core, name) == [value] * 16, name
    assert core.evPdOutStatus == [[False, True]] * 16
    assert core.pdOut == [bytearray(1)] * 16
    assert m._portModes is core._portModes and m._inspLevels is core._inspLevels and m._dioModes is core._dioModes
    assert m._commThreadLock is core._commThreadLock
    assert m.commands is M._emptyCommands
    assert m.events == [None] * 16 and m.eventCounters == [0] * 16
    assert 'Created simulation master "m1".' in env._logger.lines("info")
    assert S.SimMasterDriver.driverName() == "Sim"
    caps = M.MultiDataCapabilities
    assert S.SimMasterCommon.multiDataCapabilities() == (
        caps.READ, caps.READ_PROCESSDATA, caps.READ_DIGITAL_INPUT, caps.WRITE, caps.WRITE_PROCESSDATA,
        caps.WRITE_DIGITAL_OUTPUT, caps.MULTI_PORT)


def test_connect_activates_ports_in_order(base):
    m = base.getMaster("sim")
    m.core.setPortConfig(3, Mode.PREOPERATE)
    m.connect()
    assert m.connected() and m.core._connected
    modes = m.getPortModes()
    assert modes[3] == Mode.PREOPERATE and all(x == Mode.OPERATE for i, x in enumerate(modes) if i != 3)
    assert B.commonDrivers.checkActiveMasterDriver("sim")
    with pytest.raises(H.DriverException, match="^Master already connected: sim$"):
        m.connect()


@pytest.mark.parametrize("options, args, expected", [
    ({"activatePorts": "off"}, {}, Mode.INACTIVE),
    ({"activatePorts": "OFF"}, {}, Mode.OPERATE),
    ({"portMode": "preoperate"}, {}, Mode.PREOPERATE),
    ({}, {"activatePorts": False}, Mode.INACTIVE),
])
def test_connect_activation_options(base, options, args, expected):
    m = base.getMaster("sim")
    m.connect(options, **args)
    assert m.core._cfgPortMode == [expected] * 16


def test_connect_failure_resets_flags(base):
    m = base.getMaster("sim")
    with pytest.raises(ValueError, match="nonsense"):
        m.connect({"portMode": "nonsense"})
    assert not m.connected() and not m.core._connected
    m.connect()
    assert m.connected()


def test_connect_check_starts_no_timer(base):
    m = base.getMaster("sim")
    m.connect({}, check=True)
    assert m.connected() and m._eventTimer is None


def test_connect_unplugged_or_invalid(base):
    m = base.getMaster("sim")
    m.unplug()
    with pytest.raises(H.SimNotPluggedinException):
        m.connect()
    m.plugin()
    m.core._valid = False
    with pytest.raises(H.DriverException, match="Simulation master instance is invalid"):
        m.connect()


def test_disconnect(master):
    with pytest.raises(H.DriverException, match='^Master "x" already disconnected.$'):
        S.SimMasterDriver(master.baseDrv, "x").disconnect()
    master.disconnect()
    assert not master.connected() and not master.core._connected
    assert master.core._iolMode == [-1] * 16
    assert master.core._cfgPortMode == [Mode.OPERATE] * 16
    with pytest.raises(H.DriverException, match='already disconnected'):
        master.disconnect()
    master.disconnect(removeDriverOrigin=True)


def test_unplug_while_connected(master):
    with pytest.raises(H.DriverException, match="^Simulation master has active connection: sim. Use force"):
        master.unplug()
    master.unplug(force=True)
    assert master.connected() and master.hasConnectionError()
    with pytest.raises(H.CommunicationFailedError):
        master.readDigitalInput(0, None)
    with pytest.raises(H.DriverException, match=r"^Master not found: sim - Simulator \(Vedrisim\)$"):
        master.reconnect()
    with pytest.raises(H.VarneloException, match="already unplugged: sim"):
        master.unplug()
    master.plugin()
    with pytest.raises(H.VarneloException, match="already plugged in: sim"):
        master.plugin()
    assert master.reconnect() is None
    assert master.readDigitalInput(0, None) == 0


def test_set_num_ports(base):
    m = base.getMaster("sim")
    m.setNumPorts(1024)
    with pytest.raises(H.VarneloException, match=r"Max. number of ports exceeded \(max. 1024\)"):
        m.setNumPorts(1025)
    assert m.numPorts == 1024 and len(m.core.pdOut) == 1024
    m.setNumPorts(16)
    m.setNumPorts(20)
    assert m.core._cfgPortMode[16:] == [Mode.INACTIVE] * 4
    m.core.evPdOutStatus[17][0] = True
    assert m.core.evPdOutStatus[16] == [False, True]
    FakeSim(m, 5, FakeIodd())
    m.setNumPorts(6)
    for n in (5, 3):
        with pytest.raises(H.VarneloException, match="Cannot remove connected ports"):
            m.setNumPorts(n)
    assert m.numPorts == m.core.numPorts == 6
    for name in EXPECTED_NEW_PORT:
        assert len(getattr(m.core, name)) == 6
    assert len(m.events) == len(m.eventCounters) == len(m._portModes) == 6


def test_set_num_ports_resizes_event_state(base):
    m = base.getMaster("sim")
    m.connect()
    m._eventCollections = [None] * 16
    m.eventCollectionFifo = [0] * 16
    m._eventCallbacks = [None] * 16
    m.triggerEvent(15, 1, 1, 1)
    m.setNumPorts(4)
    assert len(m._eventCollections) == len(m.eventCollectionFifo) == len(m._eventCallbacks) == 4
    assert 15 not in m.eventOrder
    assert m.readEvent() == (None, None, False)
    m.setNumPorts(8)
    assert len(m._eventCollections) == 8


def test_disconnect_drops_active_registration(master):
    master.disconnect()
    assert not B.commonDrivers.checkActiveMasterDriver("sim")
