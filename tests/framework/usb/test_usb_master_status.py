import threading

import pytest

from usb_family import INFO, PID, QUIET, VID
from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver
Mode = M.Mode
DioMode = M.DioMode

SPECIAL = {"USB VID": 0x2630, "USB PID": 0x1060, "USB Manufacturer": "Maker"}


# Master information.

def test_no_information_without_a_port(base, link):
    master = base.getMaster(link.name, dict(QUIET))
    master.calls.clear()
    assert master.getUsbMasterInfo() is None and master.calls == []


def test_identity_from_the_options_needs_no_discovery(master, base):
    before = len(base.discoveries)
    info = master.getUsbMasterInfo({"serial": "S-77", "special": dict(SPECIAL)}, noLock=True)
    assert len(base.discoveries) == before
    assert master.calls[-1] == ("getMasterInfo", True)
    assert info == dict(INFO, **{"Serial Number": "S-77"}, **SPECIAL)


@pytest.mark.parametrize("options", [None, {}, {"serial": "S-77"}, {"serial": "S-77", "special": {}}])
def test_identity_missing_from_the_options_is_discovered(master, base, link, options):
    info = master.getUsbMasterInfo(options)
    found = base.discoveries[-1]
    assert (found["address"], found["match"]) == (link.name, None)
    assert found["info"]["Product Code"] == "FUM-1"
    assert info["Serial Number"] == "S-1" and (info["USB VID"], info["USB PID"]) == (VID, PID)


def test_a_discovery_that_finds_nothing_means_the_master_cannot_be_opened(master, link, listed):
    listed.remove(link.record)
    with pytest.raises(H.CouldNotOpenMasterException, match="^Master not found: %s$" % link.name):
        master.getUsbMasterInfo({"serial": "S-1"})


def test_identity_entries_overwrite_the_vendors(master, link):
    link.info = dict(INFO, **{"USB VID": 1, "Serial Number": "vendor"})
    info = master.getUsbMasterInfo({"serial": "S-77", "special": dict(SPECIAL)})
    assert (info["USB VID"], info["Serial Number"]) == (0x2630, "S-77")


@pytest.mark.parametrize("special, name, code", [
    (SPECIAL, "ifm IO-Link USB Master", "AL1060"),
    ({"USB VID": 0x2843, "USB PID": 0x101}, "TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0101"),
])
def test_an_empty_product_code_is_made_from_the_usb_ids(master, link, special, name, code):
    link.info = dict(INFO, **{"Product Code": ""})
    info = master.getUsbMasterInfo({"serial": "S", "special": special})
    assert (info["Product Name"], info["Product Code"]) == (name, code)


def test_a_vendor_product_code_is_kept(master):
    info = master.getUsbMasterInfo({"serial": "S", "special": SPECIAL})
    assert (info["Product Name"], info["Product Code"]) == ("Fake USB master", "FUM-1")


def test_vendor_information_without_a_product_code(master, link):
    link.info = {"Vendor Name": "Fake"}
    with pytest.raises(KeyError):
        master.getUsbMasterInfo({"serial": "S", "special": SPECIAL})


# Device status and the link error.

def test_clear_status_clears_only_true_marks(master):
    master._lostDevice.update({1: True, 2: False})
    master._wrongDevice.update({1: {"vid": 5}})
    for port in (0, 1, 2):
        master.clearStatus(port)
    assert master._lostDevice == {1: False, 2: False} and master._wrongDevice == {1: False}
    assert master._getWrongDeviceInfo(1) is False and master._getWrongDeviceInfo(0) is None


def test_connection_error_reports_the_flag(master):
    assert master.hasConnectionError() is False
    master._hasConnErr = True
    assert master.hasConnectionError() is True


# Event checking.

def test_event_checking_pauses_nest(master):
    master.disableEventChecking()
    master.disableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == 1
    master.enableEventChecking()
    assert master._eventCheckDisabled == 0


def test_an_unmatched_enable_leaves_checking_on(master):
    master.enableEventChecking()
    master.enableEventChecking()
    assert master._eventCheckDisabled == 0
    master.disableEventChecking()
    assert master._eventCheckDisabled == 1


def test_pauses_from_many_threads_add_up(master):
    def work():
        for _ in range(500):
            master.disableEventChecking()
            master.enableEventChecking()
        master.disableEventChecking()

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert master._eventCheckDisabled == 8


@pytest.mark.parametrize("value, error", [("1", TypeError), (None, TypeError), (1.5, TypeError)])
def test_a_counter_that_is_no_integer_fails_clearly(master, value, error):
    master._eventCheckDisabled = value
    with pytest.raises(error):
        master.disableEventChecking()
    assert master._eventCheckDisabled == value


# Port restore.

def writes(master):
    return [c for c in master.calls if c[0] == "setPortConfig"]


@pytest.mark.parametrize("last, final", [
    (Mode.INACTIVE, ("readProcessData", 3, None, True)),
    (Mode.SIO_OUTPUT, ("readProcessData", 3, None, True)),
    (Mode.OPERATE, ("read", 3, 0, 0, None, None, True)),
    (Mode.PREOPERATE, ("read", 3, 0, 0, None, None, True)),
])
def test_unchanged_ports_get_only_the_final_exchange(master, pauses, last, final):
    master.modes[3] = last
    modes = list(master.modes)
    master.calls.clear()
    master._reconfigurePorts(modes, list(master.dioModes))
    assert writes(master) == [] and master.calls[-1] == final
    assert [c[:3] for c in master.calls[:-1]] == [("getPortConfig", p, True) for p in range(4)]
    assert pauses == ([1.0] if last in (Mode.OPERATE, Mode.PREOPERATE) else [])


def test_ports_that_differ_are_written_back(master, pauses):
    modes = [Mode.OPERATE, Mode.INACTIVE, Mode.SIO_INPUT, Mode.INACTIVE]
    dios = [DioMode.DISABLED, DioMode.OUTPUT, DioMode.DISABLED, DioMode.DISABLED]
    master.calls.clear()
    master._reconfigurePorts(modes, dios)
    assert writes(master) == [("setPortConfig", 0, Mode.OPERATE, DioMode.DISABLED, False, True),
                              ("setPortConfig", 1, Mode.INACTIVE, DioMode.OUTPUT, False, True),
                              ("setPortConfig", 2, Mode.SIO_INPUT, DioMode.DISABLED, False, True)]
    assert master.modes == modes and master.dioModes == dios
    assert master.calls[-1][0] == "readProcessData"


def test_a_failing_port_stops_the_restore(master, monkeypatch):
    def failing(port, *args, **kwargs):
        raise H.DriverException("port %d refused" % port)

    monkeypatch.setattr(master, "setPortConfig", failing, raising=False)
    with pytest.raises(H.DriverException, match="port 0 refused"):
        master._reconfigurePorts([Mode.OPERATE] * 4, list(master.dioModes))


@pytest.mark.parametrize("num", [0, None])
def test_a_master_without_ports_has_nothing_to_restore(master, num):
    master.numPorts = num
    master.calls.clear()
    master._reconfigurePorts([], [])
    assert master.calls == []


def test_mode_lists_shorter_than_the_ports_fail_clearly(master):
    with pytest.raises(IndexError):
        master._reconfigurePorts([Mode.INACTIVE], [DioMode.DISABLED])


# The event buffer.

def test_events_come_out_oldest_first(master):
    master.pending = [(2, "a"), (0, "b"), (2, "c")]
    assert master._readEventBuffer() == (2, "a")
    assert master.names()[-1] == "_checkUpdateEvents"
    assert master._readEventBuffer(2) == (2, "c")
    assert master._readEventBuffer() == (0, "b")
    assert master._readEventBuffer() == (None, None)
    assert master._readEventBuffer(1) == (None, None)
    assert not master._threadLock.locked()


def test_an_order_entry_without_an_event_is_used_up(master):
    master.events[1] = K.deque()
    master.eventOrder.append(1)
    assert master._readEventBuffer(1) == (None, None)
    assert list(master.eventOrder) == []


def test_an_order_entry_without_a_queue_fails_and_releases_the_lock(master):
    master.eventOrder.append(3)
    with pytest.raises(KeyError):
        master._readEventBuffer()
    assert not master._threadLock.locked()


def test_the_event_timer_reads_the_buffer(base, link, api):
    """End to end: the vendor readEvent takes events from the buffer that the timer thread polls."""
    got = threading.Event()
    collected = []

    class Reading(type(base).getMasterDriverType()):
        def readEvent(self, port=None, timeout=0):
            p, ev = self._readEventBuffer(port)
            return p, ev, None

        def getStatusEventAvailable(self, port=None):
            return self._getStatusEventAvailableFromBuffer(port)

        def logEvent(self, port, event, description=None, logger=None):
            collected.append((port, event))
            got.set()

        def _processWaitEvent(self, port, drvev, dioEvent):
            return drvev, None

    base.getMasterDriverType = lambda: Reading
    master = base.getMaster(link.name, {"eventCheckPeriod": 0.1}, connect=True)
    master.pending = [(1, "e1")]
    assert got.wait(10)
    master.disconnect()
    assert collected[0] == (1, "e1")


def test_a_failing_poll_leaves_the_buffer_and_the_lock_alone(master, monkeypatch):
    master.pending = [(1, "kept")]

    def failing(address=None):
        raise OSError("poll failed")

    monkeypatch.setattr(master, "_checkUpdateEvents", failing, raising=False)
    with pytest.raises(OSError, match="poll failed"):
        master._readEventBuffer()
    assert not master._threadLock.locked() and master.pending == [(1, "kept")]


def test_exit_while_the_event_timer_reads_the_buffer(assert_clean_exit):
    here = __import__("os").path.dirname(__file__)
    assert_clean_exit(f"""
import sys, threading, time
sys.path.insert(0, {here!r})
import serial.tools.list_ports as lp
from usb_family import FakeUsbBase, FakeUsbMaster, FakeUsbSerial, Link, K

class Log:
    _logLevel = 0
    def __getattr__(self, name):
        return lambda *args: None

class Api:
    _logger = Log()

K.Halvix.CommonDriverManager.iodd = Api()
K.IoddBaseDriver.globalStat = K.Halvix.Statistics([FakeUsbSerial])

class Reading(FakeUsbMaster):
    def readEvent(self, port=None, timeout=0):
        p, ev = self._readEventBuffer(port)
        return p, ev, None
    def getStatusEventAvailable(self, port=None):
        return self._getStatusEventAvailableFromBuffer(port)
    def _processWaitEvent(self, port, drvev, dioEvent):
        return drvev, None

link = Link()
lp.comports = lambda include_links=False: [link.record]
base = FakeUsbBase()
base.getMasterDriverType = lambda: Reading
master = base.getMaster(link.name, {{"eventCheckPeriod": 0.1}}, connect=True)

def feed():
    while True:
        master.pending = master.pending + [(1, "e")]
        time.sleep(0.001)

threading.Thread(target=feed, daemon=True).start()
time.sleep(0.5)
""")
