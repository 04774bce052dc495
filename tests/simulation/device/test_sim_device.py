"""The simulated device: creation, plug-in and unplug with their port events, and the driver side."""
import pytest

import sim_iodd
from sim_fakes import B, EvM, EvT, H, M, Mode, S

IDENT = {"identity": {"vendorId": 0x11, "deviceId": 0x22}, "ioddFile": "dev.xml"}


def plug_events(master):
    return [(port, code, mode) for port, code, _t, mode, _s in master.events]


def test_created_on_a_port(make_sim, master, base):
    sim = make_sim(port=2)
    assert sim.pluggedin() and sim.master is master and sim.core.master is master and sim.core.port == 2
    assert master.core.devices[2] is sim and base.unplugged == []
    assert plug_events(master) == [(2, 0x1800, EvM.DISAPPEARED)]
    assert "Attached simulation device to master \"sim0\"." in sim.iodd._logger.lines


def test_created_unplugged(base, iodd, master):
    sim = S.Sim(None, None, iodd, base)
    assert not sim.pluggedin() and sim.master is None and base.unplugged == [sim]
    with_master = S.Sim(master, None, sim_iodd.SimIodd(), base)
    assert with_master.master is master and not with_master.pluggedin()
    with_master.plugin()
    assert with_master.port == 0 and with_master.pluggedin()


def test_created_with_port_and_no_master(base, make_master, make_iodd):
    master = make_master()
    sim = S.Sim(None, 1, make_iodd(), base)
    assert sim.master is master and sim.port == 1
    make_master("sim1")
    with pytest.raises(H.VarneloException, match="^Only one simulation master allowed without specifying address.$"):
        S.Sim(None, 1, make_iodd(), base)


def test_content_device_is_on_no_list_and_cannot_plug_in(base, master, iodd):
    sim = S.Sim(master, 1, iodd, base, content=True)
    assert not sim.pluggedin() and base.unplugged == [] and master.core.devices == {}
    with pytest.raises(H.DriverException, match="^Simulation device not found$"):
        sim.plugin()
    assert master.core.devices == {} and not sim.pluggedin()


def test_unplug_and_back(make_sim, master, base):
    sim = make_sim(port=2)
    sim.unplug()
    assert not sim.pluggedin() and sim.master is None and sim.core._masterBak is master and base.unplugged == [sim]
    assert master.core.pdOut[2] == bytearray(1)
    with pytest.raises(H.VarneloException, match="^Simulation device already unplugged$"):
        sim.unplug()
    sim.plugin()
    assert sim.master is master and sim.port == 2 and sim.core._masterBak is None


def test_plugin_twice(make_sim):
    sim = make_sim(port=2)
    with pytest.raises(H.VarneloException, match="^Simulation device already plugged in: sim0 port 2. Unplug first.$"):
        sim.plugin()


def test_plugin_elsewhere(make_sim, make_master, master):
    other = make_master("sim1")
    sim = make_sim(port=2)
    sim.unplug()
    sim.plugin("sim1")
    assert sim.master is other and sim.port == 0
    sim.unplug()
    sim.plugin(master, port=3)
    assert sim.master is master and sim.port == 3
    sim.unplug()
    with pytest.raises(H.VarneloException, match='"nowhere" not found'):
        sim.plugin("nowhere")
    assert not sim.pluggedin()


def test_previous_master_invalid(make_sim, master):
    sim = make_sim(port=2)
    sim.unplug()
    master._valid = False
    sim.plugin()
    assert sim.port == 2 and sim.master is master


def test_taken_port_puts_the_device_back(base, master, make_iodd):
    a = S.Sim(master, 1, make_iodd(), base)
    b = S.Sim(None, None, make_iodd(), base)
    with pytest.raises(H.DriverException, match="already connected"):
        b.plugin(master, 1)
    assert base.unplugged == [b] and not b.pluggedin() and master.core.devices[1] is a
    with pytest.raises(H.DriverException, match="Port out of range"):
        b.plugin(master, 9)
    assert base.unplugged == [b]


def test_options_at_plugin(make_sim):
    sim = make_sim(port=0, driverOptions={"sim": {"noDefaults": True}})
    assert sim.core.readDefaultIfEmpty is False and sim.core.readZeroIfEmpty is True


@pytest.mark.parametrize("mode, events, takes_lengths", [
    (Mode.INACTIVE, [], False), (Mode.OPERATE, [(0, 0x1800, EvM.DISAPPEARED)], True),
    (Mode.PREOPERATE, [(0, 0x1800, EvM.DISAPPEARED)], True), (Mode.FALLBACK, [(0, 0x1800, EvM.DISAPPEARED)], False)])
def test_plugin_by_port_mode(master, make_sim, mode, events, takes_lengths):
    master.core._cfgPortMode[0] = mode
    make_sim(port=0)
    assert plug_events(master) == events
    assert (master.core._cfgPdInBytes[0] == 2) is takes_lengths


@pytest.mark.parametrize("vid, did, style, code, mode", [
    (0x99, 0x22, "STD", 0x1802, EvM.APPEARED), (0x11, 0x99, "STD", 0x1803, EvM.APPEARED),
    (0x11, 0x22, "STD", 0x1800, EvM.DISAPPEARED), (0x99, 0x22, "TMG", 67, EvM.APPEARED),
    (0x11, 0x99, "TMG", 68, EvM.APPEARED), (0x11, 0x22, "TMG", 16, EvM.DISAPPEARED)])
def test_inspection_events(master, make_sim, vid, did, style, code, mode):
    c = master.core
    c._masterEventMode = style
    c._cfgInspLevel[0], c._cfgVid[0], c._cfgDid[0] = 2, vid, did
    make_sim(port=0, **IDENT)
    assert plug_events(master) == [(0, code, mode)]
    assert master.events[0][2] == EvT.ERROR


def test_plugin_sets_pd_out(master, make_sim):
    master.core.pdOut[0] = b"\x05"
    make_sim(port=0)
    assert master.core.pdOut[0] == bytearray(2)
    master.core.pdOut[1] = b"\x05"
    make_sim(port=1, pdOutLen=0, **IDENT)
    assert master.core.pdOut[1] == b"\x05"


def test_invalid_device_cannot_plug_in(make_sim, base):
    sim = make_sim(port=0)
    sim.unplug()
    sim.core._valid = False
    with pytest.raises(H.DriverException, match="^Simulation device is invalid$"):
        sim.plugin()
    assert not sim.isValid()


# --- driver side --------------------------------------------------------------------------------------

@pytest.fixture
def sim(make_sim):
    return make_sim(port=1)


def test_connect(sim, master):
    assert sim.connect() is True
    assert sim.connected() and B.commonDrivers.getPortDriver("sim0", 1) is sim
    assert master.portConfigs == [(1, Mode.OPERATE, None, None, None)]
    assert sim._page1 is not None and sim.pdInByteLength == 2
    assert sim.stat.drvConnectDuration.count == 1
    with pytest.raises(H.DriverException, match="^Master sim0 has already active port 1.$"):
        sim.connect()
    assert sim.connected()
    sim.disconnect()
    assert not sim.connected() and sim._connectediodd is None
    assert sim.disconnect() is None


def test_connect_options(sim, master):
    sim.connect({"activatePorts": "off"})
    assert master.portConfigs == []
    sim.disconnect({"disconnectPortMode": "inactive"})
    assert master.core._cfgPortMode[1] == Mode.INACTIVE
    sim.connect({"portMode": "preoperate"})
    assert master.portConfigs[-1][1] == Mode.PREOPERATE


def test_connect_with_a_bad_port_mode(sim):
    with pytest.raises(Exception):
        sim.connect({"portMode": "sideways"})
    assert not sim.connected()
    assert not B.commonDrivers.checkActivePorts("sim0", 1)


def test_connect_needs_a_plugged_valid_device(sim, base):
    sim.unplug()
    with pytest.raises(H.SimNotPluggedinException):
        sim.connect()
    base.close()
    with pytest.raises(H.DriverException, match="Please create new"):
        sim.connect()


def test_connect_keeps_the_port_settings(sim, master):
    c = master.core
    c._cfgDsMode[1], c._cfgInspLevel[1], c._cfgVid[1], c._cfgDid[1] = M.DataStorageCfg.UPLOAD, 2, 7, 8
    sim.connect()
    assert (c._cfgDsMode[1], c._cfgInspLevel[1], c._cfgVid[1], c._cfgDid[1]) == (M.DataStorageCfg.UPLOAD, 2, 7, 8)


def test_communication_checks(sim, master):
    with pytest.raises(H.NotConnectedException):
        sim.read(16)
    with pytest.raises(H.NotConnectedException):
        sim.hasIolink()
    assert sim.getDeviceInfo() is None and sim.getMasterInfo() is None
    sim.connect()
    assert sim.read(18) == b"IODD-less Simulator" and sim.hasIolink() == 2
    assert sim.write(24, 0, b"tag") == 0
    master._plugged = False
    for call in (lambda: sim.read(16), sim.readProcessData, sim.getStatusPdInvalid, sim.getMasterInfo,
                 sim.getDeviceInfo):
        with pytest.raises(H.CommunicationFailedError, match="^Communication failed$"):
            call()
    master._plugged = True
    master.core._iolMode[1] = 0
    with pytest.raises(H.IOLinkException) as e:
        sim.read(16)
    assert e.value.code == 1


def test_forced_unplug_of_a_connected_device(sim, master):
    sim.connect()
    with pytest.raises(H.VarneloException, match="^Simulation device has active connection: sim0 port 1. Use force"):
        sim.unplug()
    sim.unplug(force=True)
    assert plug_events(master)[-1] == (1, 0x1800, EvM.APPEARED)
    assert sim.connected()
    assert sim.readProcessData() == bytearray(1) and sim.writeProcessData(b"\0\0") == 0
    assert sim.getWriteProcessData() == bytearray(1) and sim.getDeviceInfo() is None
    with pytest.raises(H.CommunicationFailedError):
        sim.read(16)
    sim.disconnect()
    assert not B.commonDrivers.checkActivePorts("sim0", 1)


def test_unplugging_an_unconnected_device_raises_no_event(sim, master):
    count = len(master.events)
    sim.unplug()
    assert len(master.events) == count


def test_forwarding(sim, master):
    sim.connect()
    sim.setReadProcessData(b"\x01\x02")
    assert sim.transferProcessData(b"\x03\x04") == b"\x01\x02" and master.core.pdOut[1] == b"\x03\x04"
    assert sim.getStatusPdInvalid() is False
    assert sim.setWriteProcessDataValid(True) is None and master.core.evPdOutStatus[1][1] is True
    assert sim.setChunkDuration(0) is None and sim.core._blobChunkDuration == 0
    sim.setBlobRead(3, b"abc")
    assert sim.getBlobWritten(-3) == b"abc"
    sim.setReadDigitalInput(1)
    assert sim.core.readDigitalInput() == 1
    assert sim.matchIdentifier("simnoiodd") and sim.isSimDevice() is False
    assert sim._updateTimeout(5) is None and sim._hasIolink() == 2


def test_master_info(sim):
    sim.connect()
    assert sim.getMasterInfo()["Product Name"] == "Simulated master"


def test_write_callback_gets_the_master_address(sim):
    seen = []
    sim.setWriteCallback(24, 0, lambda *a: seen.append(a[:4]))
    sim.connect()
    sim.write(24, 0, b"x")
    assert seen == [("sim0", 1, 24, 0)]
