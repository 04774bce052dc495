import collections
import queue
import threading

import pytest

from comm_helpers import tmg
from fake_master import FakeUsbMaster as Usb
from tarnvik.base import _KavrelBase as K

C = K.CommDriver


def test_constructor_adds_the_stream_buffer_to_the_store(usb):
    assert usb._pdStreamBuffer is None and usb.eventOrder is None and usb.events == {}
    assert usb.getStreamBuffer() is None


def test_clear_stream_buffer_makes_a_queue_once_and_then_empties_it_in_place(usb):
    usb.clearStreamBuffer()
    q = usb.getStreamBuffer()
    assert type(q) is queue.Queue and q.maxsize == 0 and q.empty()
    q.put(b"frame1")
    q.put(b"frame2")
    usb.clearStreamBuffer()
    assert usb.getStreamBuffer() is q and q.empty() and not q.mutex.locked()


def test_clear_stream_buffer_waits_for_the_queue_mutex(usb):
    usb.clearStreamBuffer()
    q = usb.getStreamBuffer()
    q.put(1)
    q.mutex.acquire()
    t = threading.Thread(target=usb.clearStreamBuffer)
    t.start()
    q.queue.append(2)
    q.mutex.release()
    t.join()
    assert q.empty()


def test_clear_stream_buffer_with_a_foreign_object_fails_cleanly(usb):
    usb._pdStreamBuffer = 5
    with pytest.raises(AttributeError):
        usb.clearStreamBuffer()


def test_process_event_stores_with_the_tmg_hook_by_default(usb, updaters):
    drvev = usb._processEvent(2, tmg(0x10, master=True), "COM3", C._parseTmgRawEvent)
    assert type(usb.eventOrder) is collections.deque and usb.eventOrder.maxlen is None
    assert list(usb.eventOrder) == [2] and usb.events[2][0] is drvev and usb.eventCounters == {2: 1}
    assert updaters == [("tmg", K.Kavrel.EventMode.APPEARED, 0x10, 0, "COM3", 2)]
    assert usb._wrongDevice == {} and usb._lostDevice == {2: True}


def test_process_event_keeps_an_existing_order_queue(usb, updaters):
    order = collections.deque([5])
    usb.eventOrder = order
    usb._processEvent(1, tmg(1), None, C._parseTmgRawEvent)
    assert usb.eventOrder is order and list(order) == [5, 1]


@pytest.mark.parametrize("hook", [None, False, 0])
def test_process_event_without_a_hook_uses_the_tmg_updater(usb, updaters, hook):
    usb._processEvent(1, tmg(1, master=True), None, C._parseTmgRawEvent, hook)
    assert [c[0] for c in updaters] == ["tmg"]


def test_process_event_with_the_standard_hook(usb, updaters):
    usb._processEvent(1, tmg(0x1802, master=True), None, C._parseTmgRawEvent, usb._processUsbMasterStdEventsState)
    assert [c[0] for c in updaters] == ["std"]
    assert usb._wrongDevice == {1: True} and usb._lostDevice == {1: False}


def test_process_event_without_storing(usb, updaters):
    drvev = usb._processEvent(3, tmg(7, master=True), None, C._parseTmgRawEvent, store=False)
    assert drvev[0] == 7 and usb.eventOrder is None and usb.events == {} and len(updaters) == 1


def test_tmg_telegram_lands_under_its_port(usb, updaters):
    assert usb._processEventTmg(tmg(0x1801, port=2)) is None
    assert list(usb.events) == [2] and usb.events[2][0][0] == 0x1801


def test_status_event_available(usb, updaters):
    assert usb._getStatusEventAvailableFromBuffer() == [False] * 4
    usb._processEventTmg(tmg(1, port=2))
    assert usb._getStatusEventAvailableFromBuffer() == [False, False, True, False]
    assert usb._getStatusEventAvailableFromBuffer(2) and not usb._getStatusEventAvailableFromBuffer(7)
    usb.events[2].popleft()
    assert not usb._getStatusEventAvailableFromBuffer(port=2)
    assert usb.checks == [(None, False)] * 5 and not usb._threadLock.locked()
    assert len(usb.events[2]) == 0


def test_status_event_available_without_ports():
    assert Usb(numPorts=0)._getStatusEventAvailableFromBuffer() == []


def test_status_check_failure_leaves_the_lock_free(usb):
    def fail(address=None):
        raise OSError("link down")
    usb._checkUpdateEvents = fail
    with pytest.raises(OSError):
        usb._getStatusEventAvailableFromBuffer()
    assert not usb._threadLock.locked()


def test_status_check_may_take_the_lock_itself(usb, updaters):
    def fetch(address=None):
        with usb._threadLock:
            usb._processEventTmg(tmg(1, port=0))
    usb._checkUpdateEvents = fetch
    assert usb._getStatusEventAvailableFromBuffer(0) is True


def test_status_with_a_broken_store_releases_the_lock(usb):
    usb.numPorts = "four"
    with pytest.raises(TypeError):
        usb._getStatusEventAvailableFromBuffer()
    usb.numPorts, usb.events = 2, None
    with pytest.raises((TypeError, AttributeError)):
        usb._getStatusEventAvailableFromBuffer(1)
    assert not usb._threadLock.locked()


def test_events_from_a_receive_thread_while_reading(usb, updaters):
    def receive():
        for i in range(500):
            usb._processEventTmg(tmg(i, port=i % 4))
    t = threading.Thread(target=receive)
    t.start()
    seen = 0
    while t.is_alive() or any(usb._getStatusEventAvailableFromBuffer()):
        with usb._threadLock:
            if usb.eventOrder:
                port = usb.eventOrder.popleft()
                usb.events[port].popleft()
                seen += 1
    t.join()
    assert usb.eventCounters == {p: 125 for p in range(4)}
    assert seen + sum(len(q) for q in usb.events.values()) <= 500 and not usb.eventOrder
