import datetime as dt
import math
import time

import pytest

from host_api import RecordingLogger
from tarnvik.base import _KavrelBase as K

H = K.Halvix
Kv = K.Kavrel

M = K.IoddMasterDriver
Mode, Source, Type = Kv.EventMode, Kv.EventSource, Kv.EventType


def drv_event(code=0x1800, evtype=Type.WARNING, mode=Mode.APPEARED, source=Source.PORT, count=1, time=1.5,
              text=None):
    return (code, evtype, mode, source, count, time, text)


class DeviceIodd:
    def __init__(self, answer=("Device temperature", "Too hot")):
        self.answer = answer
        self.asked = []

    def _getEventNameDescr(self, code):
        self.asked.append(code)
        return self.answer


@pytest.mark.parametrize("source, text, iodd, master_codes, expected", [
    # A device event with a device description: its name and description, the event's text ignored.
    (Source.DEVICE, "own text", DeviceIodd(), {}, ("Device temperature", "Too hot")),
    (0, None, DeviceIodd(), {}, ("Device temperature", "Too hot")),
    # A device event without one: nothing.
    (Source.DEVICE, "own text", None, {}, ("", "")),
    # Master and port events: the text first, then the master's table.
    (Source.PORT, "Port text", None, {}, ("Port text", "")),
    (Source.MASTER, None, None, {}, ("", "")),
    (Source.MASTER, None, DeviceIodd(), {0x1800: "No device"}, ("No device", "")),
])
def test_name_and_description(master, source, text, iodd, master_codes, expected):
    m = master()
    m.masterNames = master_codes
    record, descr = m._parseEvent(drv_event(source=source, text=text), False, iodd)
    assert (record[0], descr) == expected


def test_record_fields(master):
    m = master()
    record, descr = m._parseEvent((77, Type.ERROR, Mode.SINGLE_SHOT, Source.PORT, 5, 0.25, "x"), False)
    assert isinstance(record, tuple)
    assert record[1:6] == (77, "ERROR", "SINGLE_SHOT", "PORT", 5)


@pytest.mark.parametrize("evtype, mode, source, fields", [
    (Type.INFO, Mode.APPEARED, Source.PORT, (None, "APPEARED", "PORT")),
    (None, None, None, (None, "None", "None")),
    (0, 3, 1, (None, "3", "1")),
])
def test_text_forms(master, evtype, mode, source, fields):
    record, _ = master()._parseEvent(drv_event(evtype=evtype, mode=mode, source=source, text="t"), False)
    assert record[2:5] == fields


@pytest.mark.parametrize("text, expected", [(None, " (pin2)"), ("DI", "DI (pin2)")])
def test_pin2_events(master, text, expected):
    record, _ = master()._parseEvent(drv_event(text=text), True)
    assert record[0] == expected


def local(t):
    return time.strftime("%H:%M:%S.", time.localtime(t))


@pytest.mark.parametrize("value, expected", [
    (dt.timedelta(seconds=1, microseconds=234567), "0:00:01.234 after startup"),
    (dt.timedelta(seconds=5), "0:00:05.000 after startup"),
    (dt.timedelta(days=1, seconds=3723), "1 day, 1:02:03.000 after startup"),
    (dt.timedelta(days=3, microseconds=999999), "3 days, 0:00:00.999 after startup"),
    (dt.datetime(2024, 5, 1, 12, 34, 56, 789012), "12:34:56.789"),
    (dt.datetime(2024, 5, 1, 12, 34, 56, tzinfo=dt.timezone.utc), "12:34:56.000"),
    (dt.time(12, 34, 56, 789012), "12:34:56.789 after startup"),
    (dt.time(7, 0, 1), "07:00:01.000 after startup"),
    (dt.time(12, 34, 56, 789012, tzinfo=dt.timezone(dt.timedelta(hours=1))), "12:34:56.789+01:00 after startup"),
    (dt.time(1, 2, 3, tzinfo=dt.timezone(-dt.timedelta(hours=5, minutes=30))), "01:02:03.000-05:30 after startup"),
    (1700000000.5, local(1700000000) + "500"),
    (1700000000.9996, local(1700000000) + "999"),
    (1700000000.0004, local(1700000000) + "000"),
    (1700000000, local(1700000000) + "000"),
    (-0.25, local(-1) + "750"),
])
def test_time_texts(master, value, expected):
    record, _ = master()._parseEvent(drv_event(time=value, text="t"), False)
    assert record[6] == expected


@pytest.mark.parametrize("value, error", [
    ("12:00", TypeError), (None, TypeError), (dt.date(2024, 1, 1), TypeError), (math.nan, ValueError),
    (1e300, OverflowError),
])
def test_bad_times(master, value, error):
    with pytest.raises(error):
        master()._parseEvent(drv_event(time=value, text="t"), False)


@pytest.mark.parametrize("drvev", [(1, 2, 3), None, "1234567", (1,) * 8])
def test_not_a_driver_event(master, drvev):
    with pytest.raises((TypeError, ValueError)):
        master()._parseEvent(drvev, False)


@pytest.mark.parametrize("answer", [("only name",), None, "ab c"])
def test_description_lookup_must_give_a_pair(master, answer):
    with pytest.raises((TypeError, ValueError)):
        master()._parseEvent(drv_event(source=Source.DEVICE), False, DeviceIodd(answer))


def test_failures_of_the_master_names_pass_through(master):
    m = master()

    def boom(code):
        raise H.DriverException("names")

    m.isMasterEventCode = boom
    with pytest.raises(H.DriverException, match="names"):
        m._parseEvent(drv_event(source=Source.MASTER), False)


TABLE = {
    0x10: ("Port ", "device lost", "device back"),
    0x20: ("Short", "A long explanation"),
    0x30: "Plain",
    0x40: [],
}
MASKED = {(0x1000, 0xF000): "Group %s", (0x1100, 0xFF00): "Sub", (0x30, 0xFF): "Masked plain"}


@pytest.mark.parametrize("events, code, mode, expected", [
    (TABLE, 0x10, None, "Port device lost / device back"),
    (TABLE, 0x10, 0, "Port device lost / device back"),
    (TABLE, 0x10, Mode.DISAPPEARED, "Port device back"),
    (TABLE, 0x10, 2, "Port device back"),
    (TABLE, 0x10, Mode.APPEARED, "Port device lost"),
    (TABLE, 0x10, Mode.SINGLE_SHOT, "Port device lost"),
    (TABLE, 0x20, None, "Short"),
    (TABLE, 0x30, Mode.APPEARED, "Plain"),
    (TABLE, 0x40, None, []),
    (TABLE, 0x99, None, ""),
    ((TABLE, MASKED), 0x1234, None, "Group 564"),
    ((TABLE, MASKED), 0x1199, None, "Sub"),
    ((TABLE, MASKED), 0x30, None, "Masked plain"),
    ((TABLE, MASKED), 0x10, Mode.APPEARED, "Port device lost"),
    ((TABLE, {}), 0x30, None, "Plain"),
])
def test_master_event_names(events, code, mode, expected):
    assert M.getMasterEventNameEx(events, code, mode) == expected


@pytest.mark.parametrize("events", [(TABLE,), (TABLE, MASKED, {})])
def test_master_event_names_need_a_pair(events):
    with pytest.raises(ValueError):
        M.getMasterEventNameEx(events, 0x30)


def test_master_event_names_by_keyword():
    assert M.getMasterEventNameEx(events=TABLE, code=0x30) == "Plain"


def test_log_event(master, logger):
    m = master()
    record, _ = m._parseEvent(drv_event(text="Lost", time=2.0), False)
    m.logEvent(3, record, "details")
    m.logEvent(3, record)
    assert logger.lines("info") == [
        "fake:1 port 3: Read event ('Lost', 6144, 'WARNING', 'APPEARED', 'PORT', 1): details",
        "fake:1 port 3: Read event ('Lost', 6144, 'WARNING', 'APPEARED', 'PORT', 1)",
    ]


@pytest.mark.parametrize("event, text", [
    (drv_event(text="raw"), "(6144, <EventType.WARNING: 2>, <EventMode.APPEARED: 3>, <EventSource.PORT: 1>, 1, 1.5)"),
    ((5, Type.ERROR, Mode.APPEARED, 2, 7, "x"), "(5, 'ERROR', 'APPEARED', '2', 7)"),
    (("a", 1, 2, 3, 4, 5), "('a', 1, 2, 3, 4, 5)"),
    ("just text", "just text"),
    ([1, 2], "[1, 2]"),
])
def test_log_event_shapes(master, event, text):
    own = RecordingLogger()
    master().logEvent(0, event, None, own)
    assert own.lines("info") == ["fake:1 port 0: Read event %s" % text]


UPDATERS = [
    # (updater, code, mode, wrong before, lost before, wrong after, lost after)
    ("_processMasterStdEventsState", 0x1802, Mode.APPEARED, None, True, True, False),
    ("_processMasterStdEventsState", 0x1803, Mode.DISAPPEARED, True, True, False, True),
    ("_processMasterStdEventsState", 0x6001, Mode.SINGLE_SHOT, True, None, False, None),
    ("_processMasterStdEventsState", 0x1800, Mode.APPEARED, True, None, True, True),
    ("_processMasterStdEventsState", 0x1800, Mode.DISAPPEARED, True, True, False, False),
    ("_processMasterStdEventsState", 0x1801, Mode.APPEARED, None, None, None, None),
    ("_processMasterStdEventsState", 0x1804, Mode.APPEARED, None, None, None, None),
    ("_processMasterTmgEventsState", 64, 3, None, True, True, False),
    ("_processMasterTmgEventsState", 72, Mode.DISAPPEARED, True, True, False, True),
    ("_processMasterTmgEventsState", 0x1A, Mode.APPEARED, None, None, True, False),
    ("_processMasterTmgEventsState", 16, Mode.APPEARED, True, None, True, True),
    ("_processMasterTmgEventsState", 36, Mode.SINGLE_SHOT, True, True, False, False),
    ("_processMasterTmgEventsState", 63, Mode.APPEARED, None, None, None, None),
    ("_processMasterTmgEventsState", 73, Mode.APPEARED, None, None, None, None),
]


@pytest.mark.parametrize("name, code, mode, wrong0, lost0, wrong1, lost1", UPDATERS)
def test_device_state_updaters(name, code, mode, wrong0, lost0, wrong1, lost1):
    wrong = {} if wrong0 is None else {2: wrong0}
    lost = {} if lost0 is None else {2: lost0}
    getattr(M, name)(mode, code, None, "addr", 2, wrong, lost)
    assert (wrong.get(2), lost.get(2)) == (wrong1, lost1)
    assert set(wrong) | set(lost) <= {2}


def test_abstract_event_interface(master):
    m = K.IoddMasterDriver.__new__(K.IoddMasterDriver)
    for call in (m.readEvent, m.getStatusEventAvailable, m.getMasterEventDef, m.disableEventChecking,
                 m.enableEventChecking):
        with pytest.raises(H.NotImplementedAbstract, match="Abstract not implemented"):
            call()
    with pytest.raises(H.NotImplementedAbstract):
        m.getStatusPdInvalid(1)
    with pytest.raises(H.NotImplementedAbstract):
        m.getMasterEventName(1)
    assert m.isMasterEventCode(0x1800) is False
    assert K.IoddMasterDriver.isSpeedSlow() is False
