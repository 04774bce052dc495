"""The simulated device on a real simulated master: creation, plug-in and unplug with their port events, and the
driver side."""
import re
import threading

import pytest

from runners import run_python
from sim_world import B, EvM, EvS, EvT, H, M, Mode, S, drain, make_iodd, new_device

IDENT = {"identity": {"vendorId": 0x11, "deviceId": 0x22}, "ioddFile": "dev.xml"}
CHECK = M.InspectionLevel.IDENTICAL


@pytest.fixture
def base(sim_base):
    return sim_base


@pytest.fixture
def master(sim_master):
    return sim_master


def unplugged(base):
    return list(base._simUnassignedDeviceDrivers)


def test_created_on_a_port(master, base):
    sim = new_device(master, 2)
    assert sim.pluggedin() and sim.master is master and sim.core.master is master and sim.core.port == 2
    assert master.core._simDeviceDrivers[2] is sim and unplugged(base) == []
    assert drain(master) == [(2, 16, EvM.DISAPPEARED, EvS.MASTER)]
    assert 'Attached simulation device to master "sim".' in sim.iodd._logger.lines


def test_created_unplugged(base, master):
    sim = S.Sim(None, None, make_iodd(), base)
    assert not sim.pluggedin() and sim.master is None and unplugged(base) == [sim]
    with_master = S.Sim(master, None, make_iodd(), base)
    assert with_master.master is master and not with_master.pluggedin()
    with_master.plugin()
    assert with_master.port == 0 and with_master.pluggedin()


def test_created_with_port_and_no_master(base, master):
    sim = S.Sim(None, 1, make_iodd(), base)
    assert sim.master is master and sim.port == 1
    base.createSimMasterDriver("sim1", 4, "TMG")
    with pytest.raises(H.VarneloException, match="^Only one simulation master allowed without specifying address.$"):
        S.Sim(None, 1, make_iodd(), base)


def test_content_device_is_on_no_list_and_cannot_plug_in(base, master):
    sim = S.Sim(master, 1, make_iodd(), base, content=True)
    assert not sim.pluggedin() and unplugged(base) == [] and master.core._simDeviceDrivers == {}
    with pytest.raises(H.DriverException, match="^Simulation device not found$"):
        sim.plugin()
    assert master.core._simDeviceDrivers == {} and not sim.pluggedin()


def test_unplug_and_back(master, base):
    sim = new_device(master, 2)
    sim.unplug()
    assert not sim.pluggedin() and sim.master is None and sim.core._masterBak is master and unplugged(base) == [sim]
    assert master.core.pdOut[2] == bytearray(1)
    with pytest.raises(H.VarneloException, match="^Simulation device already unplugged$"):
        sim.unplug()
    sim.plugin()
    assert sim.master is master and sim.port == 2 and sim.core._masterBak is None


def test_plugin_twice(master):
    sim = new_device(master, 2)
    with pytest.raises(H.VarneloException, match="^Simulation device already plugged in: sim port 2. Unplug first.$"):
        sim.plugin()


def test_plugin_elsewhere(base, master):
    other = base.createSimMasterDriver("sim1", 4, "TMG")
    sim = new_device(master, 2)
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


def test_previous_master_removed(base, master):
    sim = new_device(master, 2)
    sim.unplug()
    other = base.createSimMasterDriver("sim1", 4, "TMG")
    base.removeSimMasterDriver("sim")
    sim.plugin()
    assert sim.port == 2 and sim.master is other


def test_taken_port_puts_the_device_back(base, master):
    a = S.Sim(master, 1, make_iodd(), base)
    b = S.Sim(None, None, make_iodd(), base)
    with pytest.raises(H.DriverException, match="already connected"):
        b.plugin(master, 1)
    assert unplugged(base) == [b] and not b.pluggedin() and master.core._simDeviceDrivers[1] is a
    with pytest.raises(H.DriverException, match="Port out of range"):
        b.plugin(master, 99)
    assert unplugged(base) == [b]


def test_options_at_plugin(master):
    sim = new_device(master, 0, driverOptions={"sim": {"noDefaults": True}})
    assert sim.core.readDefaultIfEmpty is False and sim.core.readZeroIfEmpty is True


@pytest.mark.parametrize("mode, events, takes_lengths", [
    (Mode.INACTIVE, [], False), (Mode.OPERATE, [(0, 0x1800, EvM.DISAPPEARED, EvS.MASTER)], True),
    (Mode.PREOPERATE, [(0, 0x1800, EvM.DISAPPEARED, EvS.MASTER)], True),
    (Mode.FALLBACK, [(0, 0x1800, EvM.DISAPPEARED, EvS.MASTER)], False)])
def test_plugin_by_port_mode(world, mode, events, takes_lengths):
    master = world(masterEventMode="STD").getMaster("sim", connect=True)
    master.setPortConfig(0, mode)
    new_device(master, 0)
    assert drain(master) == events
    assert (master.core._cfgPdInBytes[0] == 2) is takes_lengths


@pytest.mark.parametrize("vid, did, style, code, mode", [
    (0x99, 0x22, "STD", 0x1802, EvM.APPEARED), (0x11, 0x99, "STD", 0x1803, EvM.APPEARED),
    (0x11, 0x22, "STD", 0x1800, EvM.DISAPPEARED), (0x99, 0x22, "TMG", 67, EvM.APPEARED),
    (0x11, 0x99, "TMG", 68, EvM.APPEARED), (0x11, 0x22, "TMG", 16, EvM.DISAPPEARED)])
def test_inspection_events(world, vid, did, style, code, mode):
    master = world(masterEventMode=style).getMaster("sim", connect=True)
    master.setPortConfig(0, Mode.OPERATE, inspLevel=CHECK, vid=vid, did=did)
    new_device(master, 0, **IDENT)
    port, record, _ = master.readEvent()
    assert (port, record[0], record[1], record[2], record[3]) == (0, code, EvT.ERROR, mode, EvS.MASTER)
    assert master._getWrongDeviceInfo(0) is (mode == EvM.APPEARED)


def test_plugin_sets_pd_out(master):
    master.core.pdOut[0] = b"\x05"
    new_device(master, 0)
    assert master.core.pdOut[0] == bytearray(2)
    master.core.pdOut[1] = b"\x05"
    new_device(master, 1, pdOutLen=0, **IDENT)
    assert master.core.pdOut[1] == b"\x05"


def test_invalid_device_cannot_plug_in(master):
    sim = new_device(master, 0)
    sim.unplug()
    sim.core._valid = False
    with pytest.raises(H.DriverException, match="^Simulation device is invalid$"):
        sim.plugin()
    assert not sim.isValid()


# --- driver side --------------------------------------------------------------------------------------

@pytest.fixture
def sim(master):
    return new_device(master, 1)


def test_connect(sim, master):
    master.setPortConfig(1, Mode.INACTIVE)
    assert sim.connect() is True
    assert sim.connected() and B.commonDrivers.getPortDriver("sim", 1) is sim
    assert master.getPortMode(1) == Mode.OPERATE and master.getPortConfig(1)["inBytes"] == 2
    assert sim._page1 is not None and sim.pdInByteLength == 2
    assert sim.stat.drvConnectDuration.count == 1
    with pytest.raises(H.DriverException, match="^Master sim has already active port 1.$"):
        sim.connect()
    assert sim.connected()
    sim.disconnect()
    assert not sim.connected() and sim._connectediodd is None
    assert sim.disconnect() is None


def test_connect_options(sim, master):
    master.setPortConfig(1, Mode.PREOPERATE)
    sim.connect({"activatePorts": "off"})
    assert master.getPortMode(1) == Mode.PREOPERATE
    sim.disconnect({"disconnectPortMode": "inactive"})
    assert master.getPortMode(1) == Mode.INACTIVE
    sim.connect({"portMode": "preoperate"})
    assert master.getPortMode(1) == Mode.PREOPERATE


def test_connect_with_a_bad_port_mode(sim):
    with pytest.raises(ValueError):
        sim.connect({"portMode": "sideways"})
    assert not sim.connected()
    assert not B.commonDrivers.checkActivePorts("sim", 1)


def _no_io_link(master, sim):
    master.setPortConfig(sim.port, Mode.INACTIVE)
    return {"activatePorts": "off"}


def _unbound(master, sim):
    # A device whose description names no device driver: nothing answers on the port.
    sim.iodd._dev = None
    return None


@pytest.mark.parametrize("spoil", [_no_io_link, _unbound], ids=["no IO-Link", "no device behind"])
def test_a_connect_without_page_1_leaves_the_device_disconnected(sim, master, spoil):
    dev = sim.iodd._dev
    options = spoil(master, sim)
    with pytest.raises(H.DriverException, match="^Device not found: "):
        sim.connect(options)
    assert not sim.connected() and sim._connectediodd is None
    assert not B.commonDrivers.checkActivePorts("sim", 1)
    for call in (lambda: sim.read(24), sim.readProcessData, lambda: sim.write(24, 0, b"x")):
        with pytest.raises(H.NotConnectedException, match="^not connected$"):
            call()
    sim.iodd._dev = dev
    assert sim.connect() is True and sim.read(24) == b"sim"


RANGE_CALLS = {
    "read": lambda m, p: m.read(p, 24),
    "write": lambda m, p: m.write(p, 24, 0, b"x", None),
    "readProcessData": lambda m, p: m.readProcessData(p, None),
    "readProcessData list": lambda m, p: m.readProcessData([2, p], None),
    "writeProcessData": lambda m, p: m.writeProcessData(p, b"\x01", None),
    "transferProcessData": lambda m, p: m.transferProcessData(p, b"\x01", None),
    "getWriteProcessData": lambda m, p: m.getWriteProcessData(p, None),
}


@pytest.mark.parametrize("call", list(RANGE_CALLS.values()), ids=list(RANGE_CALLS))
@pytest.mark.parametrize("port, numbering, shown", [(16, 0, "16 (valid: 0..15)"), (1000, 0, "1000 (valid: 0..15)"),
                                                    (16, 1, "17 (valid: 1..16)")])
def test_a_port_out_of_range_is_named(master, base, monkeypatch, call, port, numbering, shown):
    new_device(master, 1)
    monkeypatch.setattr(base, "portNumbering", numbering)
    out = list(master.core.pdOut)
    with pytest.raises(H.DriverException, match=r"^Port out of range: %s$" % re.escape(shown)):
        call(master, port)
    assert list(master.core.pdOut) == out


def test_a_negative_port_of_an_isdu_access_is_out_of_range(master):
    with pytest.raises(H.DriverException, match=r"^Port out of range: -1 \(valid: 0\.\.15\)$"):
        master.read(-1, 24)


def test_an_empty_port_in_range_answers_as_before(master):
    # No device on port 3: an ISDU access is refused with IO-Link code 1, process data in is one zero byte.
    with pytest.raises(H.IOLinkException) as e:
        master.read(3, 24)
    assert e.value.code == 1
    assert master.readProcessData(3, None) == bytearray(1)


def test_connect_needs_a_plugged_valid_device(sim, base, master):
    plugged = new_device(master, 2)
    sim.unplug()
    with pytest.raises(H.SimNotPluggedinException):
        sim.connect()
    base.close()
    with pytest.raises(H.DriverException, match="^Simulation device is invalid$"):
        sim.connect()
    with pytest.raises(H.DriverException, match="Please create new"):
        plugged.connect()


def test_connect_keeps_the_port_settings(sim, master):
    master.setPortConfig(1, Mode.OPERATE, dsCfg=M.DataStorageCfg.UPLOAD, inspLevel=CHECK, vid=7, did=8)
    sim.connect()
    cfg = master.getPortConfig(1)
    assert (cfg["DS"], cfg["inspLevel"], cfg["vid"], cfg["did"]) == (M.DataStorageCfg.UPLOAD, CHECK, 7, 8)


def test_communication_checks(sim, master):
    with pytest.raises(H.NotConnectedException):
        sim.read(16)
    with pytest.raises(H.NotConnectedException):
        sim.hasIolink()
    assert sim.getDeviceInfo() is None and sim.getMasterInfo() is None
    sim.connect()
    assert sim.read(18) == b"IODD-less Simulator" and sim.hasIolink() == 2
    assert sim.write(24, 0, b"tag") == 0
    master.unplug(force=True)
    for call in (lambda: sim.read(16), sim.readProcessData, sim.getStatusPdInvalid, sim.getMasterInfo,
                 sim.getDeviceInfo):
        with pytest.raises(H.CommunicationFailedError, match="^Communication failed$"):
            call()
    master.plugin()
    master.setPortConfig(1, Mode.SIO_INPUT)
    with pytest.raises(H.IOLinkException) as e:
        sim.read(16)
    assert e.value.code == 1


def test_forced_unplug_of_a_connected_device(sim, master):
    sim.connect()
    drain(master)
    with pytest.raises(H.VarneloException, match="^Simulation device has active connection: sim port 1. Use force"):
        sim.unplug()
    sim.unplug(force=True)
    assert drain(master) == [(1, 16, EvM.APPEARED, EvS.MASTER)]
    assert sim.connected()
    assert sim.readProcessData() == bytearray(1) and sim.writeProcessData(b"\0\0") == 0
    assert sim.getWriteProcessData() == bytearray(1) and sim.getDeviceInfo() is None
    with pytest.raises(H.CommunicationFailedError):
        sim.read(16)
    sim.disconnect()
    assert not B.commonDrivers.checkActivePorts("sim", 1)


def test_unplugging_an_unconnected_device_raises_no_event(sim, master):
    drain(master)
    sim.unplug()
    assert drain(master) == []


def test_forwarding(sim, master):
    sim.connect()
    sim.setReadProcessData(b"\x01\x02")
    assert sim.transferProcessData(b"\x03\x04") == b"\x01\x02" and master.core.pdOut[1] == b"\x03\x04"
    assert sim.getStatusPdInvalid() is False
    assert sim.setWriteProcessDataValid(False) is None and master.core.evPdOutStatus[1][1] is False
    assert sim.setChunkDuration(0) is None and sim.core._blobChunkDuration == 0
    sim.setBlobRead(3, b"abc")
    assert sim.getBlobWritten(-3) == b"abc" and master.getBlobWritten(1, -3) == b"abc"
    sim.setReadDigitalInput(1)
    assert sim.readDigitalInput() == 1
    assert sim.matchIdentifier("simnoiodd") and sim.isSimDevice() is False
    assert sim._updateTimeout(5) is None and sim._hasIolink() == 2


def test_master_info(sim):
    sim.connect()
    assert sim.getMasterInfo()["Product Name"] == "Simulator"


def test_write_callback_gets_the_master_address(sim):
    seen = []
    sim.setWriteCallback(24, 0, lambda *a: seen.append(a[:4]))
    sim.connect()
    sim.write(24, 0, b"x")
    assert seen == [("sim", 1, 24, 0)]


def test_reset_of_a_device_without_process_data_out(master):
    sim = new_device(master, 2, pdOutLen=0, **IDENT)
    master.core.pdOut[2] = b"\x05"
    sim.connect()
    sim.write(2, 0, b"\x80")
    assert master.core.pdOut[2] == bytearray(1) and master.getWriteProcessData(2, None) == b"\0"
    with pytest.raises(H.DriverException, match="^Process data out is not available$"):
        sim.getWriteProcessData()


@pytest.mark.parametrize("owner, name, value", [
    (lambda dev: dev.master, "pluggedin", False),
    (lambda dev: dev.master.core, "pluggedin", False),
    (lambda dev: dev.master, "_checkComm", None),
    (lambda dev: dev.master.core, "hasIolink", 0),
])
def test_replaced_checks_are_asked(sim_device, owner, name, value):
    # The read paths answer from C++ only while the operation is the class's own.
    master = sim_device.master
    assert master.read(1, 18) == sim_device.read(18)
    calls = []

    def replaced(*args):
        calls.append(args)
        if value is None:
            raise H.CommunicationFailedError()
        return value
    setattr(owner(sim_device), name, replaced)
    with pytest.raises((H.CommunicationFailedError, H.IOLinkException)):
        master.read(1, 18)
    assert calls


def test_replaced_device_read_is_asked(sim_device):
    sim_device.read = lambda index, subIdx=0: b"own"
    sim_device.readProcessData = lambda: bytearray(b"\x05")
    assert sim_device.master.read(1, 18) == b"own"
    assert sim_device.master.readProcessData(1, None) == bytearray(b"\x05")


def fail_comm(*args):
    raise H.CommunicationFailedError()


# A facade check that a subclass or the instance replaces, the value it answers instead, and what a read
# then raises.
FACADE_CHECKS = [
    ("connected", lambda self: False, H.NotConnectedException),
    ("pluggedin", lambda self: False, H.CommunicationFailedError),
    ("hasIolink", lambda self, diag=False: 0, H.IOLinkException),
    ("_hasIolink", lambda self, diag=False: 0, H.IOLinkException),
    ("_checkMasterComm", lambda self, unpluggedDevOk=False: fail_comm(), H.CommunicationFailedError),
    ("_checkComm", lambda self, checkIol=False: fail_comm(), H.CommunicationFailedError),
]


@pytest.mark.parametrize("name, replaced, error", FACADE_CHECKS)
def test_a_subclass_replaces_the_facade_checks(master, name, replaced, error):
    calls = []

    def spy(self, *args, **kw):
        calls.append(name)
        return replaced(self, *args, **kw)
    own = type("OwnSim", (S.Sim,), {})
    iodd = make_iodd()
    sim = iodd.bind(own(master, 3, iodd))
    plain = new_device(master, 4)
    for dev in (sim, plain):
        dev.connect()
    # Read through C++ first; the class changed afterwards is asked from then on.
    assert sim.read(18) == master.read(3, 18)
    setattr(own, name, spy)
    for _ in range(2):
        # The plain device between the reads: one class's answer is not taken for another class.
        assert plain.read(18) == master.read(4, 18)
        with pytest.raises(error):
            sim.read(18)
        with pytest.raises(error):
            master.read(3, 18)
    assert len(calls) == 4


@pytest.mark.parametrize("name, replaced, error", FACADE_CHECKS)
def test_replacing_a_facade_check_later_is_seen(sim_device, name, replaced, error):
    master = sim_device.master
    before = sim_device.read(18)
    assert master.read(1, 18) == before
    setattr(sim_device, name, lambda *args, **kw: replaced(sim_device, *args, **kw))
    with pytest.raises(error):
        sim_device.read(18)
    with pytest.raises(error):
        master.read(1, 18)
    delattr(sim_device, name)
    assert sim_device.read(18) == before == master.read(1, 18)


def set_member(owner, name, value):
    def change(dev):
        obj = owner(dev)
        old = getattr(obj, name)
        setattr(obj, name, value)
        return lambda: setattr(obj, name, old)
    return change


def set_port_item(owner, value):
    def change(dev):
        items = owner(dev)
        old = items[dev.port]
        items[dev.port] = value
        return lambda: items.__setitem__(dev.port, old)
    return change


# A state changed after a read, without replacing an operation, and what the next read raises.
STATE_CHANGES = [
    (set_port_item(lambda d: d.master.core._iolMode, 0), H.IOLinkException),
    (set_port_item(lambda d: d.master.core._iolMode, -1), H.IOLinkException),
    (set_member(lambda d: d.core, "_connected", False), H.NotConnectedException),
    (set_member(lambda d: d.core, "_connected", 0), H.NotConnectedException),
    (set_member(lambda d: d.core, "_pluggedin", False), H.CommunicationFailedError),
    (set_member(lambda d: d.core, "_pluggedin", []), H.CommunicationFailedError),
    (set_member(lambda d: d.master.core, "_pluggedin", False), H.CommunicationFailedError),
    (set_member(lambda d: d.core, "_valid", False), H.DriverException),
    (set_member(lambda d: d.core.baseDrv, "_active", False), H.DriverException),
]


@pytest.mark.parametrize("change, error", STATE_CHANGES)
def test_a_state_changed_after_a_read_is_seen(sim_device, change, error):
    master = sim_device.master
    before = sim_device.read(18)
    assert master.read(1, 18) == before
    undo = change(sim_device)
    for _ in range(2):
        with pytest.raises(error):
            sim_device.read(18)
        with pytest.raises(error):
            master.read(1, 18)
    undo()
    assert sim_device.read(18) == before == master.read(1, 18)


def test_the_statistic_in_place_after_a_read_is_the_one_counted(sim_device):
    stats = sim_device.core.stat
    stat = stats.receiveDuration
    count = stat.count
    sim_device.read(18)
    sim_device.master.read(1, 18)
    assert stat.count == count + 2
    seen = []
    stats.receiveDuration = type("Spy", (), {"add": lambda self, v: seen.append(v)})()
    sim_device.read(18)
    sim_device.master.read(1, 18)
    stats.receiveDuration = stat
    sim_device.read(18)
    assert len(seen) == 2 and stat.count == count + 3


class CountingLock:
    """A reentrant lock that tells how deeply it is held."""

    def __init__(self):
        self.depth, self._lock = 0, threading.RLock()

    def __enter__(self):
        self._lock.acquire()
        self.depth += 1

    def __exit__(self, *exc):
        self.depth -= 1
        self._lock.release()


def test_statistics_that_read_another_device_while_found(master):
    # Finding the statistic, which happens only under the lock, runs Python code that reads another device on
    # the same master.
    one, two = new_device(master, 2), new_device(master, 3)
    for dev, text in ((one, b"one"), (two, b"two")):
        dev.connect()
        dev.core.write(18, 0, text, False, False)
    seen, depths = [], []
    lock = one.core.baseDrv._threadLock = CountingLock()

    class Stats:
        @property
        def receiveDuration(self):
            depths.append(lock.depth)
            seen.append(two.read(18))
            return type("Spy", (), {"add": lambda self, v: seen.append(v)})()
    assert one.read(18).startswith(b"one")
    one.core.stat = Stats()
    for _ in range(2):
        assert one.read(18).startswith(b"one") and master.read(2, 18).startswith(b"one")
        assert two.read(18).startswith(b"two")
    assert depths == [1] * 4
    assert [v for v in seen if isinstance(v, bytes)] == [two.read(18)] * 4
    assert len([v for v in seen if isinstance(v, float)]) == 4


def test_a_description_that_replaces_itself_during_a_read(sim_device):
    # The description's hook drops the core's members that the read found before calling it.
    core = sim_device.core
    iodd = core.iodd
    real = type(iodd)._getIndexVar
    calls = []

    def hook(index):
        calls.append(index)
        core.iodd = make_iodd()
        core.baseDrv = core.baseDrv
        return real(iodd, index)
    iodd._getIndexVar = hook
    value = sim_device.read(18)
    assert calls == [18] and isinstance(value, bytes)
    assert sim_device.read(18) == value


class Spy:
    def __init__(self):
        self.seen = []

    def add(self, value):
        self.seen.append(value)


class SpyStats:
    def __init__(self):
        self.receiveDuration = Spy()


class Lock:
    def __init__(self):
        self.held = []

    def __enter__(self):
        self.held.append("in")

    def __exit__(self, *exc):
        self.held.append("out")


# What the description's code changes while a read runs: the statistics the read counts in (the core's
# statistics object, its entry), or the lock they are counted under, and where the count then shows.
SWAPS = [
    (lambda core, new: setattr(core, "stat", new), SpyStats, lambda new: new.receiveDuration.seen),
    (lambda core, new: setattr(core.stat, "receiveDuration", new), Spy, lambda new: new.seen),
    (lambda core, new: setattr(core.baseDrv, "_threadLock", new), Lock, lambda new: new.held),
]


@pytest.mark.parametrize("swap, make, shown", SWAPS)
@pytest.mark.parametrize("hook_name", ["_getIndexVar", "_getVariableEx"])
def test_a_read_counts_where_the_descriptions_code_left_the_statistics(sim_device, swap, make, shown, hook_name):
    core = sim_device.core
    stats, stat, lock = core.stat, core.stat.receiveDuration, core.baseDrv._threadLock
    value = sim_device.read(18)
    count = stat.count
    real = getattr(core.iodd, hook_name)
    new = make()

    def hook(*args):
        swap(core, new)
        return real(*args)
    setattr(core.iodd, hook_name, hook)
    try:
        assert sim_device.read(18) == value
        if make is Lock:
            # Counted in the statistic in place, under the new lock.
            assert shown(new) == ["in", "out"] and stat.count == count + 1
        else:
            assert [type(v) for v in shown(new)] == [float] and stat.count == count
    finally:
        delattr(core.iodd, hook_name)
        core.stat, stats.receiveDuration, core.baseDrv._threadLock = stats, stat, lock


def test_checks_run_once_per_read(sim_device, monkeypatch):
    # The master's plug-in state is asked once per read, not again for the IO-Link state.
    asked = []
    real = S.SimMasterDriver.pluggedin
    monkeypatch.setattr(sim_device.master, "pluggedin", lambda: asked.append(1) or real(sim_device.master))
    sim_device.read(18)
    assert asked == [1]


def test_the_framework_mapping_of_port_modes_is_asked_when_replaced(sim_device, monkeypatch):
    master = sim_device.master
    assert master.read(1, 18) == sim_device.read(18)
    asked = []
    monkeypatch.setattr(M, "_hasIolink", staticmethod(lambda mode: asked.append(mode) or 0))
    with pytest.raises(H.IOLinkException):
        master.read(1, 18)
    assert asked == [Mode.OPERATE]
    monkeypatch.undo()
    assert master.read(1, 18) == sim_device.read(18)


@pytest.mark.parametrize("then", ["", "master.enableEventChecking()"])
def test_a_device_forced_off_while_connected_lets_the_interpreter_exit(then):
    # The base driver's finalizer disconnects the device at exit, after the interpreter let go of its modules.
    proc = run_python("""
        from sim_world import B, H, S, new_device
        H.CommonDriverManager.iodd = type("Api", (), {"_logger": H.Logger(-1)})()
        B.globalStat = H.Statistics([S.Sim])
        base = S.SimBaseDriver(options={"eventCheckPeriod": 0})
        master = base.getMaster("sim", connect=True)
        sim = new_device(master, 0)
        sim.connect()
        sim.unplug(True)
        %s
        print("end")
    """ % then)
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "end\n", "")
