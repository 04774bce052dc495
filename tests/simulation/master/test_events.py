import threading
import time

import pytest

from fake_sim import H, K, S

EV = K.Kavrel
NOTE, ERR = EV.EventType.NOTIFICATION, EV.EventType.ERROR
SINGLE, APPEARED, DISAPPEARED = EV.EventMode.SINGLE_SHOT, EV.EventMode.APPEARED, EV.EventMode.DISAPPEARED
MASTER, PORT, DEVICE = EV.EventSource.MASTER, EV.EventSource.PORT, EV.EventSource.DEVICE


def test_no_event(master):
    assert master.readEvent() == (None, None, False)
    assert master.readEvent(3) == (None, None, False)
    assert master.readEvent(99) == (None, None, False)


def test_record_and_flags(master):
    before = time.time()
    master.triggerEvent(2, 0x1234, NOTE, SINGLE)
    assert master.getStatusEventAvailable(2) is True
    assert master.getStatusEventAvailable()[1] is False
    port, rec, dio = master.readEvent(timeout=5.0)
    assert (port, dio) == (2, False)
    assert rec[:5] == (0x1234, NOTE, SINGLE, MASTER, 1) and rec[6] is None
    assert before <= rec[5] <= time.time()
    assert master.getStatusEventAvailable(2) is False


def test_order_across_ports(master):
    for p in (2, 1, 2):
        master.triggerEvent(p, p, NOTE, SINGLE, PORT)
    assert [master.readEvent()[0] for _ in range(3)] == [2, 1, 2]
    assert master.readEvent() == (None, None, False)
    master.triggerEvent(1, 1, NOTE, SINGLE, PORT)
    master.triggerEvent(2, 2, NOTE, SINGLE, PORT)
    assert master.readEvent(2)[0] == 2
    assert master.readEvent()[0] == 1


def test_flag_stays_while_events_remain(master):
    master.triggerEvent(4, 1, NOTE, SINGLE)
    master.triggerEvent(4, 2, NOTE, SINGLE)
    master.readEvent(4)
    assert master.core.evPdOutStatus[4][0] is True
    master.readEvent(4)
    assert master.core.evPdOutStatus[4][0] is False


def test_overflow_keeps_newest_ten_and_order_in_step(master):
    master.triggerEvent(0, 99, NOTE, SINGLE, PORT)
    for code in range(12):
        master.triggerEvent(3, code, NOTE, SINGLE, PORT)
    assert len(master.events[3]) == 10
    assert list(master.eventOrder).count(3) == 10
    assert master.readEvent()[0] == 0
    counters = [master.readEvent()[1][4] for _ in range(10)]
    assert counters == list(range(3, 13))
    assert master.readEvent() == (None, None, False)
    master.triggerEvent(3, 1, NOTE, SINGLE, PORT)
    assert master.readEvent(3)[1][4] == 13


def test_overflow_never_hides_other_ports(master):
    for code in range(12):
        master.triggerEvent(3, code, NOTE, SINGLE, PORT)
    master.triggerEvent(5, 7, NOTE, SINGLE, PORT)
    ports = []
    while True:
        port, rec, _ = master.readEvent()
        if rec is None:
            break
        ports.append(port)
    assert ports == [3] * 10 + [5]


def test_delayed_events_use_delivery_time(master):
    master.triggerEvent(1, 1, NOTE, SINGLE, PORT, delay=0.3)
    master.triggerEvent(1, 2, NOTE, SINGLE, PORT, delay=0.05)
    assert master.readEvent() == (None, None, False)
    deadline = time.time() + 5
    got = []
    while len(got) < 2 and time.time() < deadline:
        port, rec, _ = master.readEvent()
        if rec is not None:
            got.append(rec)
        time.sleep(0.01)
    assert [r[0] for r in got] == [2, 1]
    assert [r[4] for r in got] == [1, 2]


def test_negative_delay_is_immediate(master):
    master.triggerEvent(1, 1, NOTE, SINGLE, delay=-1)
    assert master.readEvent()[0] == 1


def test_invalid_master_refuses_event(master):
    master.core._valid = False
    with pytest.raises(H.DriverException, match="Simulation master instance is invalid"):
        master.triggerEvent(1, 1, NOTE, SINGLE)
    assert master.eventCounters[1] == 0


@pytest.mark.parametrize("style, code, wrong", [("TMG", 0x40, True), ("STD", 0x1802, True), ("IFM", 0x1803, True)])
def test_wrong_device_state(base, style, code, wrong):
    m = base.createSimMasterDriver("w", 4, style)
    m.connect()
    m._lostDevice[1] = True
    m.triggerEvent(1, code, ERR, APPEARED)
    assert m._getWrongDeviceInfo(1) is wrong
    assert m.getLostDeviceInfo(1) is False


def test_lost_device_state_std(base):
    m = base.createSimMasterDriver("l", 4, "std")
    m.connect()
    m.triggerEvent(1, 0x1800, ERR, APPEARED)
    assert m.getLostDeviceInfo(1) is True
    m.triggerEvent(1, 0x1800, ERR, DISAPPEARED)
    assert m.getLostDeviceInfo(1) is False and m._getWrongDeviceInfo(1) is False


@pytest.mark.parametrize("source", [PORT, DEVICE])
def test_other_sources_leave_state(master, source):
    master.triggerEvent(1, 0x40, ERR, APPEARED, source)
    assert master._getWrongDeviceInfo(1) is None and master.getLostDeviceInfo(1) is False
    assert master.getStatusEventAvailable(1)


def test_master_event_names(base):
    m = base.getMaster("sim")
    assert m.getMasterEventDef() is K.CommonMasterDriver._masterEvents["TMG"]
    assert m.isMasterEventCode(51) and not m.isMasterEventCode(0x7777)
    assert m.getMasterEventName(0x7777) == ""
    assert m.getMasterEventName(51) != ""
    assert m.disableEventChecking() is None and m.enableEventChecking() is None


class Desc:
    def __init__(self, wrong, lost):
        self.wrong, self.lost, self.asked = wrong, lost, []

    def _checkInspectionLevelWrongDev(self):
        self.asked.append("wrong")
        return self.wrong

    def _checkLostDev(self):
        self.asked.append("lost")
        return self.lost


@pytest.mark.parametrize("wrong, lost, expected, asked", [
    (False, True, False, ["wrong"]),
    (None, False, None, ["wrong"]),
    (True, False, True, ["wrong", "lost"]),
    (True, True, False, ["wrong", "lost"]),
])
def test_is_wrong_device(master, wrong, lost, expected, asked):
    d = Desc(wrong, lost)
    assert master.isWrongDevice(d) is expected
    assert d.asked == asked


def test_read_event_checks_communication(base):
    m = base.getMaster("sim")
    with pytest.raises(H.MasterNotConnectedException):
        m.readEvent()
    m.connect()
    m.unplug(force=True)
    with pytest.raises(H.CommunicationFailedError):
        m.readEvent()


def test_core_has_no_event_queue(master):
    with pytest.raises(H.NotSupportedBySimDeviceException):
        master.core.readEvent(1, 2.0)


def test_concurrent_triggers_are_all_counted(master):
    def fire():
        for _ in range(50):
            master.triggerEvent(2, 1, NOTE, SINGLE, PORT)
    threads = [threading.Thread(target=fire) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert master.eventCounters[2] == 200
    assert list(master.eventOrder).count(2) == len(master.events[2]) == 10


def test_event_timer_collects_simulated_events(make_base):
    b = make_base({"eventCheckPeriod": 0.1, "eventCollectionSize": 5})
    m = b.getMaster("sim")
    m.connect({"eventCheckPeriod": 0.1})
    try:
        m.triggerEvent(2, 51, NOTE, SINGLE)
        deadline = time.time() + 5
        while not m.getEventCollection(2) and time.time() < deadline:
            time.sleep(0.02)
        events = m.getEventCollection(2)
        assert events and events[0][0][0] == 51
    finally:
        m.disconnect()


@pytest.mark.parametrize("port", [-1, 16, "1", None])
def test_event_port_out_of_range(master, port):
    with pytest.raises(IndexError):
        master.triggerEvent(port, 1, NOTE, SINGLE)
    assert master.eventCounters == [0] * 16 and list(master.eventOrder) == []


def test_callback_that_reenters_gets_an_error(make_base):
    b = make_base({"eventCheckPeriod": 0.1})
    m = b.getMaster("sim")
    m.connect({"eventCheckPeriod": 0.1})
    seen = []

    def callback(*args):
        for call in (lambda: m.triggerEvent(3, 1, NOTE, SINGLE), lambda: m.readEvent(), lambda: m.setNumPorts(16)):
            try:
                call()
            except Exception as e:
                seen.append(type(e))

    class Iodd:
        connected = True

        def _parseEvent(self, drvev, port, dio, narg):
            return drvev, None

    try:
        m.setEventCallback(2, callback, Iodd())
        m.triggerEvent(2, 51, NOTE, SINGLE)
        deadline = time.time() + 5
        while len(seen) < 3 and time.time() < deadline:
            time.sleep(0.02)
        assert seen == [RuntimeError] * 3
    finally:
        m.disconnect()
