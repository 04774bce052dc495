import threading

import pytest

from usb_family import INFO, PID, QUIET, VID, FakeUsbSerial
from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver
M = K.IoddMasterDriver
Mode = M.Mode
DioMode = M.DioMode
U = K.UsbSerialMasterDriver


def count(stat):
    return stat.getStat()["count"]


@pytest.fixture
def idle(base, link):
    """A master that answered once (check connection) and is disconnected again."""
    return base.getMaster(link.name, dict(QUIET))


def device_on(master, port=1):
    dev = FakeUsbSerial(master, port, None)
    dev.connect({"activatePorts": "off"})
    return dev


# Construction and options.

def test_construction_sets_the_link_members_and_opens_nothing():
    class Bare:
        def refreshOptions(self, options):
            self.refreshed = options

    obj = Bare()
    U.__init__(obj, None, "/dev/x", {"timeout": 1})
    assert obj.refreshed == {"timeout": 1} and obj.handle is None
    assert (obj._timeout, obj._recvRetries, obj.minEventcheckTime, obj._eventCheckDisabled, obj._hasConnErr) == (
        2.3, 3, 1.0, 0, False)
    assert not obj._commThreadLock.locked()
    assert isinstance(obj._lastEventCheckTime, float)


def test_a_family_master_gets_a_transport_lock_of_its_own(idle):
    assert idle._commThreadLock is not None and idle._commThreadLock is not idle._threadLock


@pytest.mark.parametrize("options, retries", [({"receiveRetries": 0}, 1), ({"receiveRetries": 5}, 5),
                                              ({"receiveRetries": "5"}, 5), ({"receiveRetries": None}, 3),
                                              ({}, 3), (None, 3)])
def test_receive_retries_are_at_least_one(idle, options, retries):
    idle.refreshOptions(options)
    assert idle._recvRetries == retries


def test_retries_that_are_no_number_fail_before_the_timeout_is_read(idle):
    with pytest.raises(ValueError):
        idle.refreshOptions({"receiveRetries": "many", "timeout": 9.0})
    assert (idle._recvRetries, idle._timeout) == (3, 2.3)


def test_a_new_timeout_reaches_the_open_port(master):
    master.refreshOptions({"timeout": 0.5})
    assert master._timeout == 0.5 and master.handle.timeout == 0.5
    master.refreshOptions({"timeout": None})
    assert master._timeout == 0.5 and master.handle.timeout == 0.5


def test_a_timeout_without_a_port_is_used_by_the_next_connect(idle):
    idle.refreshOptions({"timeout": 0.7})
    assert idle.handle is None and idle._timeout == 0.7
    idle.connect(dict(QUIET))
    assert idle.handle.timeout == 0.7


def test_options_go_on_to_the_next_class(idle, monkeypatch):
    seen = []
    monkeypatch.setattr(M, "refreshOptions", lambda self, options: seen.append(options))
    idle.refreshOptions({"timeout": 1.0})
    idle.refreshOptions({})
    assert seen == [{"timeout": 1.0}]


# Connect.

def test_connect_opens_the_port_as_the_masters_need_it(master, link):
    port = master.handle
    assert port.is_open and port.port == link.name
    assert (port.baudrate, port.timeout, port.rts, port.dtr) == (115200, 2.3, False, False)
    assert master.connected() and master.nextdata == b""
    assert B.commonDrivers.getActiveMasterDriver(link.name) is master
    assert master.names() == ["getMasterInfo", "_getNumPorts", "_readPortModes", "_activatePorts"]
    assert master._masterInfo == dict(INFO, **{"Serial Number": "S-1", "USB VID": VID, "USB PID": PID,
                                               "USB Manufacturer": "Fake Corp"})
    assert count(master.stat.masterConnectDuration) == 1


def test_connect_twice_is_refused(master, link):
    with pytest.raises(H.DriverException, match="^Master %s already connected\\.$" % link.name):
        master.connect()


def test_information_on_the_third_attempt(idle, link, pauses):
    link.silent = 2
    before = link.requests
    idle.connect(dict(QUIET))
    assert link.requests == before + 3 and pauses == [0.1, 0.1]
    assert idle.connected()


def test_a_master_that_never_answers_is_closed_again(idle, link, pauses):
    link.info = None
    with pytest.raises(H.DriverException, match="^Failed to connect to %s$" % link.name):
        idle.connect(dict(QUIET))
    assert pauses == [0.1] * 10
    assert idle.handle is None and not idle._connected
    assert not B.commonDrivers.checkActiveMasterDriver(link.name)


def test_a_port_that_cannot_be_opened(base, link, idle):
    link_name = idle.address
    idle.address = "/no/such/tty"
    try:
        with pytest.raises(H.CouldNotOpenMasterException, match="/no/such/tty"):
            idle.connect()
        assert idle.handle is None
    finally:
        idle.address = link_name


def test_a_check_connection_opens_and_identifies_only(idle, link):
    idle.calls.clear()
    idle.connect(dict(QUIET), check=True)
    assert idle.connected() and B.commonDrivers.checkActiveMasterDriver(link.name)
    assert idle.names() == ["getMasterInfo"]
    assert idle.numPorts == 0 and idle._portModes == [] and idle.stat is None
    assert idle._eventTimer is None


def test_without_port_activation_the_ports_are_still_read(idle):
    idle.calls.clear()
    idle.connect(dict(QUIET), activatePorts=False)
    assert idle.names() == ["getMasterInfo", "_getNumPorts", "_readPortModes"]
    assert idle._portModes == [Mode.INACTIVE] * 4


def test_known_ports_are_not_read_again(master):
    master.disconnect()
    master.calls.clear()
    master.connect(dict(QUIET))
    assert master.names() == ["getMasterInfo", "_activatePorts"]
    assert count(master.stat.masterConnectDuration) == 2


def test_a_failing_identification_closes_the_port(idle, link, monkeypatch):
    opened = []

    def failing(options=None):
        opened.append(idle.handle)
        raise H.DriverException("port count unknown")

    monkeypatch.setattr(idle, "_getNumPorts", failing, raising=False)
    with pytest.raises(H.DriverException, match="port count unknown"):
        idle.connect(dict(QUIET))
    assert idle.handle is None and not opened[0].is_open
    assert not idle._connected and not B.commonDrivers.checkActiveMasterDriver(link.name)


def test_a_failing_registration_closes_the_port(idle, link, master_of_other_family):
    B.commonDrivers.addActiveMasterDriver(link.name, master_of_other_family)
    try:
        with pytest.raises(H.DriverException, match="Active master already registered"):
            idle.connect(dict(QUIET))
        assert idle.handle is None and not idle._connected
        assert B.commonDrivers.getActiveMasterDriver(link.name) is master_of_other_family
    finally:
        B.commonDrivers.removeActiveMasterDriver(link.name, True)


def test_a_failing_connect_statistic_closes_the_port_and_unregisters(idle, link, monkeypatch):
    def failing(dt):
        raise RuntimeError("no statistics")

    monkeypatch.setattr(idle, "_connectStat", failing, raising=False)
    with pytest.raises(RuntimeError, match="no statistics"):
        idle.connect(dict(QUIET))
    assert idle.handle is None and not idle._connected
    assert not B.commonDrivers.checkActiveMasterDriver(link.name)
    idle.connect(dict(QUIET), check=True)
    assert idle.connected()


def test_a_master_whose_port_was_lost_connects_again_without_a_second_registration(master, link):
    master.handle.close()
    assert not master.connected() and master._connected
    master.connect(dict(QUIET))
    assert master.connected() and B.commonDrivers.getActiveMasterDriver(link.name) is master


def test_the_event_timer_is_set_up_under_the_masters_lock(base, link):
    base.debugEventTimer = 1  # made, not started
    master = base.getMaster(link.name, {}, connect=True)
    assert master._eventTimer is not None
    master.disconnect()
    assert master._eventTimer is None


# Disconnect.

def test_disconnect_leaves_the_registry_before_the_port_is_closed(master, link):
    port = master.handle
    seen = []

    class Watched:
        is_open = True

        def close(self):
            seen.append(B.commonDrivers.checkActiveMasterDriver(link.name))
            port.close()

    master.handle = Watched()
    master.disconnect()
    assert seen == [False] and master.handle is None and not port.is_open
    assert not master._connected and not master.connected()


def test_disconnect_of_a_closed_port_is_refused(master, link):
    master.handle.close()
    with pytest.raises(H.DriverException, match="^Master %s already disconnected\\.$" % link.name):
        master.disconnect()
    assert master._connected


def test_a_port_that_fails_to_close_is_dropped_with_a_debug_line(master, api):
    port = master.handle

    class Stuck:
        is_open = True

        def close(self):
            raise OSError("stuck")

    master.handle = Stuck()
    master.disconnect()
    port.close()
    assert master.handle is None and not master._connected
    assert "FAKE-USB: failed to disconnect: stuck" in api._logger.lines("debug")


def test_devices_on_the_master_need_force(master, link):
    dev = device_on(master)
    with pytest.raises(H.VarneloException, match="Use force"):
        master.disconnect()
    assert master.connected() and dev.connected()
    master.disconnect(force=True)
    assert not dev.connected() and B.commonDrivers.getPorts(link.name) == {}
    assert master.handle is None


def test_the_port_is_closed_even_when_a_device_fails_to_disconnect(master, link):
    class Failing:
        _connectediodd = None

        def connected(self):
            return True

        def disconnect(self, options=None):
            raise RuntimeError("device stuck")

    B.commonDrivers.addPort(link.name, 2, Failing())
    port = master.handle
    with pytest.raises(RuntimeError, match="device stuck"):
        master.disconnect(force=True)
    assert master.handle is None and not port.is_open and not master._connected
    assert not B.commonDrivers.checkActiveMasterDriver(link.name)


def test_the_disconnect_port_mode_is_applied(master):
    master.disconnect({"disconnectPortMode": "sio_output"})
    assert master.modes == [Mode.SIO_OUTPUT] * 4


# Reconnect.

def test_reconnect_without_a_port_does_nothing(idle, base):
    before = len(base.discoveries)
    idle.reconnect()
    assert len(base.discoveries) == before and idle.handle is None


def restore_setup(master):
    """Cached modes that the master lost: ports 0 and 3 were OPERATE, port 2 had DIO output."""
    master._portModes[:] = [Mode.OPERATE, Mode.INACTIVE, Mode.INACTIVE, Mode.OPERATE]
    master._dioModes[:] = [DioMode.DISABLED, DioMode.DISABLED, DioMode.OUTPUT, DioMode.DISABLED]
    master.calls.clear()


def test_reconnect_on_the_same_port_name_reopens_and_restores(master, link, base, pauses):
    port = master.handle
    restore_setup(master)
    before = len(base.discoveries)
    locked = []
    master.getPortConfig = lambda p, noLock=False: locked.append(master._threadLock.locked()) or {
        "modeCQ": master.modes[p], "modeDIO": master.dioModes[p]}
    master.reconnect()
    assert master.handle is port and port.is_open and master.address == link.name
    assert [c for c in master.calls if c[0] == "setPortConfig"] == [
        ("setPortConfig", 0, Mode.OPERATE, DioMode.DISABLED, False, True),
        ("setPortConfig", 2, Mode.INACTIVE, DioMode.OUTPUT, False, True),
        ("setPortConfig", 3, Mode.OPERATE, DioMode.DISABLED, False, True)]
    assert master.calls[-1] == ("read", 3, 0, 0, None, None, True)
    assert pauses == [1.0] and locked == [True] * 4
    assert len(base.discoveries) == before and not master._threadLock.locked()


@pytest.mark.parametrize("timeout, expected", [(0.7, 0.7), (None, None), (0, None)])
@pytest.mark.parametrize("options", [None, {"timeout": 5}])
def test_reconnect_follows_a_master_to_another_port(master, link, links, listed, base, pauses, timeout, expected,
                                                   options):
    dev = device_on(master)
    old = master.handle
    old.timeout = timeout
    restore_setup(master)
    listed.remove(link.record)
    moved = links(serial_number="S-1")
    links(serial_number="S-2")
    master.reconnect(options)
    assert master.address == moved.name and master.handle.port == moved.name
    assert master.handle.is_open and not old.is_open
    assert (master.handle.baudrate, master.handle.timeout) == (115200, expected)
    drivers = B.commonDrivers
    assert drivers.getMasterDriver(moved.name) is master and not drivers.checkMasterDriver(link.name)
    assert drivers.getActiveMasterDriver(moved.name) is master
    assert drivers.getPortDriver(moved.name, 1) is dev
    assert base.discoveries[-1] == {"address": None, "match": {"usbpid": PID, "serial": "S-1"}, "info": None,
                                    "noLock": True, "locked": False}
    assert master.calls[-1] == ("read", 3, 0, 0, None, None, True)
    assert dev.read(2) == b"\x00"
    master.getMasterInfo()
    assert moved.requests >= 2


def test_reconnect_compares_usb_ids_when_the_master_has_no_io_link_ids(base, links, listed):
    info = {k: v for k, v in INFO.items() if k not in ("Vendor ID", "Device ID")}
    first = links(info=info)
    master = base.getMaster(first.name, dict(QUIET), connect=True)
    listed.remove(first.record)
    moved = links(info=info)
    master.reconnect()
    assert master.address == moved.name


def test_reconnect_that_finds_the_master_only_on_its_old_port(master, link, monkeypatch):
    port = master.handle

    def lost(modes, dioModes):
        raise OSError("ports lost")

    monkeypatch.setattr(master, "_reconfigurePorts", lost, raising=False)
    with pytest.raises(H.DriverException, match="^Failed to reconnect: Fake USB master, serial S-1$"):
        master.reconnect()
    assert master.handle is port and master.address == link.name
    assert not master._threadLock.locked()


def test_reconnect_when_the_master_is_gone(master, link, listed, links):
    port = master.handle
    listed.remove(link.record)
    links(serial_number="S-2")
    with pytest.raises(H.DriverException, match="^Master not found: Fake USB master, serial S-1$"):
        master.reconnect()
    assert master.handle is port and master.address == link.name


def test_reconnect_with_information_that_lacks_a_key_touches_nothing(master):
    port = master.handle
    del master._masterInfo["Serial Number"]
    with pytest.raises(KeyError):
        master.reconnect()
    assert master.handle is port and port.is_open


def test_reconnect_blocks_other_users_of_the_masters_lock(master, monkeypatch):
    entered, release = threading.Event(), threading.Event()
    real = master._reconfigurePorts

    def slow(modes, dioModes):
        entered.set()
        release.wait(5)
        real(modes, dioModes)

    monkeypatch.setattr(master, "_reconfigurePorts", slow, raising=False)
    t = threading.Thread(target=master.reconnect)
    t.start()
    assert entered.wait(5)
    assert not master._threadLock.acquire(False)
    release.set()
    t.join(10)
    assert master._threadLock.acquire(False)
    master._threadLock.release()


@pytest.fixture
def master_of_other_family(base):
    class Other:
        _masterInfo = {"Product Name": "other"}

        @staticmethod
        def getBaseDriverType():
            return type(base)

        @staticmethod
        def driverName():
            return "OTHER"

        def connected(self):
            return False

    return Other()
