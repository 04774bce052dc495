"""The event history, event reading from it, the availability check and master events."""

import datetime
import struct

import pytest

from fake_turck import g

import tarnvik.base.Halvix as H


def slot(port_byte, qual, code, stamp):
    return struct.pack("<I", stamp) + bytes([port_byte, qual]) + struct.pack(">H", code)


def test_parse_history(K):
    T = K.TurckIpMasterDriver
    now = datetime.datetime(2024, 1, 1, 12, 0, 0)
    clock = struct.pack("<I", 5000)
    offset, d = T._parseEventHist(now, clock, b"\x00\x00\x00\x00")
    assert d == {} and offset == int(now.timestamp() * 1000) - 5000
    hist = struct.pack("<HH", 1, 1) + slot(0x13, 0xF8, 0xFF22, 10) + slot(0x03, 0x02, 0x1811, 20) + slot(0x00, 0, 1, 30)
    offset, d = T._parseEventHist(now, clock, hist)
    assert list(d) == [2, -1]
    assert d[2] == [(False, struct.pack("<I", 20) + g("02 18 11")), (True, struct.pack("<I", 10) + g("F8 FF 22"))]
    assert d[-1] == [(False, struct.pack("<I", 30) + g("00 00 01"))]
    with pytest.raises(IndexError):
        T._parseEventHist(now, clock, struct.pack("<HH", 9, 0) + slot(1, 0, 0, 0) + slot(1, 0, 0, 0) + b"\x00\x00\x00")


def test_parse_raw_event(K):
    T = K.TurckIpMasterDriver
    S, Ty, Mo = K.Kavrel.EventSource, K.Kavrel.EventType, K.Kavrel.EventMode
    counters = {}
    ev, inst, src, port = T._parseRawEvent((0, True, struct.pack("<I", 1000) + g("F8 FF 22")), 1, "a", counters)
    assert ev[:5] == (0xFF22, Ty.ERROR, Mo.APPEARED, S.MASTER, 1) and ev[6] is None
    assert ev[5] == datetime.datetime.fromtimestamp(1.0) and (inst, src, port) == (0, True, 1)
    ev, inst, src, _ = T._parseRawEvent((0, False, struct.pack("<I", 1500) + g("02 18 11")), 1, "a", counters)
    assert ev[1] == 0 and ev[2] == 0 and ev[3] == S.DEVICE and ev[4] == 2 and inst == 2 and src is False
    assert ev[5] == datetime.timedelta(seconds=1.5)
    with pytest.raises(ValueError):
        T._parseRawEvent((0, False), 1, "a", counters)
    assert counters == {1: 2}


def test_active_events(master, fake):
    fake.objects[g("1D 00 3C")] = g("00 00 12 23 18 11")
    assert master._readEventsActive() == [(3, 2, 0, 1, 0, 0x1811)]
    fake.objects[g("1D 00 3C")] = b"\x00\x00"
    assert master._readEventsActive() == []
    fake.objects[g("1D 00 3C")] = b"\x00\x00\x12"
    with pytest.raises(IndexError):
        master._readEventsActive()


@pytest.fixture
def ev(master):
    with master._threadLock:
        master._stopEventTimer()
    assert not master._eventTimer
    return master


def codes(result):
    return result[1][0] if result[1] else None


def test_read_event_queues_and_hands_out_in_order(ev, fake):
    assert ev.readEvent() == (None, None, False)
    for c in (0x1001, 0x1002, 0x1003):
        fake.add_event(1, c)
    r = ev.readEvent(1)
    assert r[0] == 1 and codes(r) == 0x1001 and r[2] is False
    assert [e[-1][-2:] for e in ev._statusEvents[1]] == [g("10 03"), g("10 02")]
    n = len(fake.requests)
    assert codes(ev.readEvent(1)) == 0x1002 and codes(ev.readEvent()) == 0x1003
    assert len(fake.requests) == n and 1 not in ev._statusEvents
    fake.add_event(1, 0x1004)
    assert codes(ev.readEvent(1, timeout=5, stat=object())) == 0x1004
    fake.history = fake.history[-1:]
    for c in (0x1005, 0x1006):
        fake.add_event(1, c)
    assert codes(ev.readEvent(1)) == 0x1005


class Boom(Exception):
    pass


class NoTruth:
    def __bool__(self):
        raise Boom("no truth")


@pytest.mark.parametrize("where", ["_lastEvent", "_hasConnErr"])
def test_a_kept_entry_without_a_truth_value_fails_the_read(ev, fake, where):
    # An entry the read tests for truth (the newest event seen, the connection-error flag) whose __bool__
    # fails makes the read fail with that error; put right, the next read works.
    fake.add_event(1, 0x1001)
    kept = ev._lastEvent if where == "_lastEvent" else ev.baseDrv._hasConnErr
    key = 1 if where == "_lastEvent" else ev.address
    before = kept.get(key)
    kept[key] = NoTruth()
    with pytest.raises(Boom, match="no truth"):
        ev.readEvent(1)
    if before is None:
        del kept[key]
    else:
        kept[key] = before
    assert codes(ev.readEvent(1)) == 0x1001


def test_read_event_store_and_ports(ev, fake):
    fake.add_event(2, 0x2001)
    fake.add_event(3, 0x3001)
    r = ev.readEvent([3, 2], store=True)
    assert r[0] == 3 and codes(r) == 0x3001
    assert codes(ev.readEvent(3)) == 0x3001  # handed out again from the queue
    assert codes(ev.readEvent(2)) == 0x2001


def test_status_event_available(ev, fake, K):
    fake.add_event(1, 0x1001)
    fake.add_event(1, 0xFF22, qualifier=0xEA)
    ev._portModes[0] = K.IoddMasterDriver.Mode.SIO_INPUT
    n = len(fake.requests)
    assert ev.getStatusEventAvailable(0) is False and len(fake.requests) == n
    assert ev.getStatusEventAvailable() == [False, True, False, False]
    assert ev.getStatusEventAvailable([1]) == [True]
    n = len(fake.requests)
    r1, r2 = ev.readEvent(1), ev.readEvent(1)
    assert (codes(r1), codes(r2)) == (0x1001, 0xFF22) and len(fake.requests) == n


def test_status_while_event_timer_runs(make_master, make_fake, api):
    # Event collection on: the connect starts the event timer, and the status is answered beside it.
    fake = make_fake()
    m = make_master(fake, eventCollectionSize=5)
    assert m._eventTimer and m._eventTimer.is_alive()
    fake.add_event(2, 0x2001)
    assert m.getStatusEventAvailable(2) is True


def test_master_event_names(master):
    assert all(master.isMasterEventCode(c) for c in (0xC123, 0xDFFF, 0xFF21))
    assert not any(master.isMasterEventCode(c) for c in (0xE000, 0xFF26))
    assert master.getMasterEventName(0xFF31) == "Incorrect event signalling"
    assert master.getMasterEventName(0xC010) == "ISDU write error with index 16"
    assert master.getMasterEventName(0x1234) == ""


def test_master_events_state_rule(K):
    lost, wrong = {}, {}
    T = K.TurckIpMasterDriver
    T._processMasterEventsState(0, 0xFF22, 0, "a", 3, wrong, lost)
    assert lost == {3: True}
    T._processMasterEventsState(0, 0xFF21, 0, "a", 3, wrong, lost)
    T._processMasterEventsState(0, 0xFF23, 0, "a", 2, wrong, lost)
    assert lost == {3: False} and wrong == {}


def test_event_checking_switches_do_nothing(master):
    assert master.disableEventChecking() is None and master.enableEventChecking() is None
