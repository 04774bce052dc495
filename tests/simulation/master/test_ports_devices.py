import pytest

from fake_sim import B, H, K, M, Mode, S, FakeIodd, FakeSim

IL = M.InspectionLevel
EV = K.Kavrel


def test_set_port_config_raises_mismatch_event(base):
    m = base.createSimMasterDriver("p", 4, "STD")
    m.connect()
    FakeSim(m, 1, FakeIodd(), vendorId=0x10)
    m.setPortConfig(1, Mode.INACTIVE)
    m.setPortConfig(1, Mode.OPERATE, inspLevel=IL.COMPATIBLE, vid=0x11, did=0x20)
    port, rec, _ = m.readEvent()
    assert port == 1 and rec[:4] == (0x1802, EV.EventType.ERROR, EV.EventMode.APPEARED, EV.EventSource.MASTER)
    assert m._getWrongDeviceInfo(1) is True
    assert m._inspLevels[1] == (0x11, 0x20)
    m.setPortConfig(1, Mode.OPERATE, inspLevel=IL.COMPATIBLE, vid=0x11, did=0x20)
    assert m.readEvent() == (None, None, False)
    m.setPortConfig(1, Mode.OPERATE)
    assert m._inspLevels[1] == ()


def test_get_port_config_refreshes_cache(master):
    master.getPortConfig(3)
    assert master._inspLevels[3] == ()
    with pytest.raises(IndexError):
        master.getPortConfig(16)


def test_port_modes(base):
    m = base.createSimMasterDriver("four", 4, "TMG")
    m.connect()
    assert len(m.getPortModes()) == 4
    assert m.getPortModes(2) == Mode.OPERATE
    assert m.getPortModes([2]) == [Mode.OPERATE]
    assert m.getPortMode(1) == Mode.OPERATE
    m.setPortModes([0, 1], Mode.PREOPERATE)
    assert m.getPortModes([0, 1]) == [Mode.PREOPERATE, Mode.PREOPERATE]
    m.setPortModes([], Mode.INACTIVE)
    assert m.getPortModes() == [Mode.PREOPERATE, Mode.PREOPERATE, Mode.OPERATE, Mode.OPERATE]


def test_set_port_modes_last_port_flag(base, monkeypatch):
    m = base.createSimMasterDriver("lp", 4, "TMG")
    m.connect()
    seen = []
    original = S.SimMasterDriver.setPortConfig
    monkeypatch.setattr(S.SimMasterDriver, "setPortConfig",
                        lambda self, port, *a, lastPort=True, **kw: seen.append((port, lastPort)) or
                        original(self, port, *a, lastPort=lastPort, **kw))
    m.setPortModes([0, 1], Mode.OPERATE)
    assert seen == [(0, False), (1, True)]


@pytest.mark.parametrize("call", [
    lambda m: m.getPortMode(0), lambda m: m.getPortConfig(0), lambda m: m.setPortConfig(0, Mode.OPERATE),
    lambda m: m.getPortModes(), lambda m: m.setPortModes(None, Mode.OPERATE), lambda m: m.readDigitalInput(0, None),
    lambda m: m.read(0, 16), lambda m: m.getStatusEventAvailable(), lambda m: m.getDevices(),
    lambda m: m.streamProcessDataStopCmd(),
])
def test_communication_check(base, call):
    m = base.getMaster("sim")
    with pytest.raises(H.MasterNotConnectedException, match="Master not connected"):
        call(m)
    m.connect()
    m.unplug(force=True)
    with pytest.raises(H.CommunicationFailedError, match="Communication failed"):
        call(m)


def test_unchecked_operations_work_disconnected(base):
    m = base.getMaster("sim")
    m.unplug()
    assert m.getStreamingSpec() == (1, 10, 2550, 0.5)
    assert m.hasConnectionError() is True
    assert m.getIoddMasterBridge().address == "sim"
    assert m.getMasterInfo() is None and m.getDeviceInfo() is None
    assert m._hasData() == (False, None)
    assert m.getLostDeviceInfo(3) is False and m._getWrongDeviceInfo(3) is None
    m.setReadDigitalInput(None, 1)


def test_info_of_connected_master(master, device):
    device(2)
    assert master.getMasterInfo()["Address"] == "sim"
    assert master.getDeviceInfo(2, logger=object())["port"] == 2
    assert master.getDeviceInfo(3) == {}
    assert master.getDeviceInfo([2])[0]["port"] == 2
    assert len(master.getDeviceInfo()) == 16
    assert master.getDeviceInfo(-1) == {}
    master.unplug(force=True)
    with pytest.raises(H.CommunicationFailedError):
        master.getMasterInfo()


def test_get_devices(base):
    m = base.createSimMasterDriver("gd", 4, "TMG")
    m.connect({"activatePorts": "off"})
    d = FakeSim(m, 1, FakeIodd())
    assert m.getDevices(options={"activatePorts": "off"}) == []
    assert len(m.getDevices(options={"activatePorts": "off", "onlyActive": None})) == 1
    recs = m.getDevices()
    assert m.core._cfgPortMode == [Mode.OPERATE] * 4
    assert recs == [(m.core, "gd", 1, "Simulator", "Vedrisim", {"ident": None}, b"page1")]
    assert m.getDevices(options={"onlyConnected": True}) == []
    with pytest.raises(ValueError):
        m.getDevices(options={"portMode": "bad"})


def test_get_devices_new_port(base):
    m = base.createSimMasterDriver("np", 4, "TMG")
    m.connect({"activatePorts": "off"})
    FakeSim(m, 0, FakeIodd())
    FakeSim(m, 1, FakeIodd())
    assert m.getDevices(options={"newPort": True}) == [(m.core, "np", 2, "Simulator", "Vedrisim")]
    assert m.getDevices(ports=3, options={"newPort": True})[0][2] == 3
    assert m.core._cfgPortMode == [Mode.INACTIVE] * 4
    assert len(m.getDevices(ports=1, options={"newPort": True})[0]) == 7


def test_unplugged_core_lists_nothing(base):
    m = base.getMaster("sim")
    m.unplug()
    assert m.core.getDevices(options={"newPort": True}) == []
    assert m.core._cfgPortMode == [Mode.INACTIVE] * 16


def test_create_and_add_devices(base, env):
    m = base.getMaster("sim")
    d = m.createSimDevice(3, FakeIodd())
    assert m.getSimDevicePorts() == [3] and d.master is m and d.core.master is m
    assert m.getSimDevices() == [d.iodd]
    with pytest.raises(H.DriverException, match="^Simulation master already connected: sim port 3$"):
        m.createSimDevice(3, FakeIodd())
    with pytest.raises(H.DriverException, match="^Simulation master has no port 16: sim$"):
        m.createSimDevice(16, FakeIodd())
    with pytest.raises(H.DriverException, match=r"^Port out of range: -1 \(valid: 0..15\)$"):
        m.createSimDevice(-1, FakeIodd())
    assert base.getUnpluggedSimDevices() == []
    loose = FakeSim(m, None, FakeIodd(), content=True)
    with pytest.raises(H.DriverException, match="^Simulation device at port 3 already connected$"):
        m.addSimDevice(loose, 3)
    loose.port = 7
    m.addSimDevice(loose)
    assert m.getSimDevicePorts() == [3, 7] and loose.core.port == 7


def test_add_device_range_with_port_numbering(make_base):
    b = make_base(portNumbering=1)
    m = b.getMaster("sim")
    loose = FakeSim(m, None, FakeIodd(), content=True)
    with pytest.raises(H.DriverException, match=r"^Port out of range: 17 \(valid: 1..16\)$"):
        m.addSimDevice(loose, 16)
    with pytest.raises(H.DriverException, match=r"^Port out of range: 0 \(valid: 1..16\)$"):
        m.addSimDevice(loose, -1)


def test_remove_device(base, env):
    m = base.getMaster("sim")
    other = base.createSimMasterDriver("other", 4, "TMG")
    d = m.createSimDevice(2, FakeIodd("/x/y/dev.xml"))
    with pytest.raises(H.VarneloException, match="^Simulation device is not attached to this master$"):
        other.removeSimDevice(d)
    d.connect()
    with pytest.raises(H.VarneloException, match="has active connection"):
        m.removeSimDevice(d)
    assert d.connected() and m.getSimDevicePorts() == [2]
    m.removeSimDevice(d, force=True)
    assert not d.connected() and m.getSimDevicePorts() == [] and not d.core._valid
    assert 'Removed simulation device "dev.xml" at master "sim".' in env._logger.lines("info")
    with pytest.raises(H.DriverException):
        d.plugin()
    with pytest.raises(H.VarneloException, match="not attached"):
        m.removeSimDevice(d)
    e = m.createSimDevice(4, FakeIodd())
    m.removeSimDevice(e)
    assert 'Removed simulation device "<no IODD>" at master "sim".' in env._logger.lines("info")


def test_remove_device_disconnects_registered_entry(base):
    import fake_master
    m = base.getMaster("sim")
    m.connect()
    d = m.createSimDevice(2, FakeIodd())
    d.connect()
    entry = fake_master.FakeDevice()
    B.commonDrivers.addConnectedDev(("sim", 2), entry)
    try:
        m.removeSimDevice(d, force=True)
        assert entry.calls == [("disconnect", (None,), {})]
    finally:
        B.commonDrivers.removeConnectedDev(("sim", 2))


def test_device_operations_need_valid_master(base):
    m = base.getMaster("sim")
    m.core._valid = False
    for call in (lambda: m.createSimDevice(1, FakeIodd()), lambda: m.addSimDevice(None, 1),
                 lambda: m.removeSimDevice(None)):
        with pytest.raises(H.DriverException, match="Simulation master instance is invalid"):
            call()
