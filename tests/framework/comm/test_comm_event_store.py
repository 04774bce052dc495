import collections

import pytest

from comm_helpers import tmg
from tarnvik.base import _KavrelBase as K

H = K.Halvix
C = K.CommDriver


def parser(key=None, master=False, instance=9):
    """A raw-event parser that counts like the real ones and returns `ret` as the event's code."""
    def parse(ret, port, address, eventCounters):
        k = port if key is None else key
        eventCounters[k] = eventCounters.get(k, 0) + 1
        return (ret, "type", "mode", "src", eventCounters[k], 0.0, None), instance, master, k
    return parse


class Store:
    def __init__(self, order=None):
        self.events, self.order, self.counters, self.hooked = {}, collections.deque() if order is None else order, {}, []

    def put(self, ret, port=1, parse=None, store=True, size=10, address="A"):
        return C._processEventEx(port, ret, address, self.events, self.order, self.counters, size,
                                 parse or parser(), lambda *a: self.hooked.append(a), store)


def test_constructor_makes_the_store_members_in_order():
    class Host(C):
        pass
    h = Host()
    assert list(vars(h).items()) == [("events", {}), ("eventCounters", {}), ("eventOrder", None),
                                     ("_eventBufferSize", 10), ("_wrongDevice", {}), ("_lostDevice", {})]


@pytest.mark.parametrize("call", [
    lambda h: h._processEvent(1, b"", "A", None),
    lambda h: h._processMasterEventsState(1, 2, 3, "A", 1),
    lambda h: h._checkUpdateEvents(),
])
def test_hooks_are_abstract(call):
    class Host(C):
        pass
    with pytest.raises(H.NotImplementedAbstract):
        call(Host())


def test_overflow_drops_the_oldest_event_and_its_order_entry():
    s = Store()
    for i in range(1, 12):
        s.put(i)
    assert [e[0] for e in s.events[1]] == list(range(2, 12)) and s.events[1].maxlen == 10
    assert list(s.order) == [1] * 10 and s.counters == {1: 11}


def test_overflow_keeps_the_order_of_other_ports():
    s = Store()
    for i, port in enumerate([1, 2, 1, 3, 1]):
        s.put(i, port, size=2)
    assert [e[0] for e in s.events[1]] == [2, 4]
    assert list(s.order) == [2, 1, 3, 1]


def test_buffer_size_zero_keeps_nothing():
    s = Store()
    s.put(1, size=0)
    assert list(s.events[1]) == [] and list(s.order) == []


def test_events_of_two_ports_interleave_in_the_order_queue():
    s = Store()
    for i, port in enumerate([1, 2, 2, 1, 2]):
        s.put(i, port)
    assert list(s.order) == [1, 2, 2, 1, 2] and [e[0] for e in s.events[2]] == [1, 2, 4]


def test_store_false_counts_and_runs_the_hook_but_stores_nothing():
    s = Store(order=None)
    s.order = None
    drvev = s.put(5, store=False, parse=parser(master=True))
    assert drvev[0] == 5 and s.events == {} and s.order is None and s.counters == {1: 1}
    assert s.hooked == [("mode", 5, 9, "A", 1)]


def test_master_flag_false_skips_the_hook():
    s = Store()
    s.put(5, parse=parser(master=0))
    assert s.hooked == [] and len(s.events[1]) == 1


def test_port_key_of_the_parser_chooses_the_buffer():
    s = Store()
    s.put(5, port=None, parse=parser(key=4, master=True))
    assert list(s.events) == [4] and list(s.order) == [4] and s.hooked[0][4] == 4


def test_hook_runs_before_the_event_is_stored():
    s = Store()
    seen = []
    C._processEventEx(1, 7, "A", s.events, s.order, s.counters, 10, parser(master=True),
                      lambda *a: seen.append(dict(s.events)), True)
    assert seen == [{}]


@pytest.mark.parametrize("bad_parse,error", [
    (lambda ret, port, address, c: (1, 2, 3), ValueError),
    (lambda ret, port, address, c: (1, 2, 3, 4, 5), ValueError),
    (lambda ret, port, address, c: None, TypeError),
    (lambda ret, port, address, c: 1 / 0, ZeroDivisionError),
])
def test_parser_failures_store_nothing(bad_parse, error):
    s = Store()
    with pytest.raises(error):
        s.put(1, parse=bad_parse)
    assert s.events == {} and list(s.order) == []


def test_hook_failure_leaves_the_event_counted_but_not_stored():
    s = Store()
    def hook(*a):
        raise KeyError("hook")
    with pytest.raises(KeyError):
        C._processEventEx(1, 1, "A", s.events, s.order, s.counters, 10, parser(master=True), hook, True)
    assert s.counters == {1: 1} and s.events == {}


def test_storing_without_an_order_queue_fails_before_storing():
    s = Store()
    s.order = None
    with pytest.raises(AttributeError):
        s.put(1)
    assert s.events == {}


def test_process_event_ex_accepts_keywords():
    s = Store()
    drvev = C._processEventEx(port=2, ret=tmg(0x55), address="A", events=s.events, eventOrder=s.order,
                              eventCounters=s.counters, eventBufferSize=10, parseRawEvent=C._parseTmgRawEvent,
                              processMasterEventsState=None, store=True)
    assert drvev[0] == 0x55 and s.events[2][0] is drvev and list(s.order) == [2]
    with pytest.raises(TypeError):
        C._processEventEx(1, 2, 3)


class Recorder(C):
    def __init__(self):
        C.__init__(self)
        self.calls = []

    def _processEvent(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        return "tuple"


def test_tmg_telegram_goes_to_process_event_with_its_port_and_record():
    r = Recorder()
    assert r._processEventTmg(tmg(0x1801, port=2), "10.0.0.1") is None
    (args, kwargs), = r.calls
    assert args == (2, tmg(0x1801), "10.0.0.1", C._parseTmgRawEvent) and kwargs == {}


@pytest.mark.parametrize("ret", [b"\x00\x01\x02\x03", b"", None])
def test_tmg_telegram_too_short_is_refused(ret):
    r = Recorder()
    with pytest.raises((IndexError, TypeError)):
        r._processEventTmg(ret)
    assert r.calls == []
