import pytest

from runners import run_python
from tarnvik.base import _KavrelBase as K

H = K.Halvix
Kv = K.Kavrel
Mode, Source = Kv.EventMode, Kv.EventSource
DRIVERS = K.IoddBaseDriver.commonDrivers


class Names:
    def __init__(self, name, fail=False):
        self.name = name
        self.fail = fail

    def _getEventNameDescr(self, code):
        if self.fail:
            raise H.DriverException("no names")
        return self.name, "descr of %s" % code


@pytest.fixture
def connected_dev():
    keys = []

    def add(address, port, iodd):
        DRIVERS.addConnectedDev((address, port), iodd)
        keys.append((address, port))

    yield add
    for k in keys:
        DRIVERS.removeConnectedDev(k)


@pytest.fixture
def with_timer(master):
    """A master whose event timer is set up but not started: ticks are run by the test."""

    def make(**kwargs):
        m = master(**kwargs)
        m.baseDrv.debugEventTimer = 1
        with m._threadLock:
            m._setupEventTimer()
        assert m._eventTimer is not None
        return m

    return make


def test_fires_on_next_event_by_polling(master, logger):
    m = master()
    m.registerWaitEvent(2)
    assert m.getWaitEvent(2) == (None, None, None)
    assert m.reads == [(2, 0)]
    assert m.getWaitEventRet(2) is None
    ev = m.push(2, code=0x1234, text="Hello")
    assert m.getWaitEvent(2) is None
    record, descr = m.getWaitEventRet(2)
    assert record[:2] == ("Hello", 0x1234) and descr == ""
    assert m.getWaitEventRet(2) == (record, descr)
    assert logger.lines("info")[-1].startswith("fake:1 port 2: Read event ('Hello', 4660")
    # The polled event reaches no collection.
    assert m.getEventCollection() == [] and ev not in [e[1] for e in m.buffer]


def test_fires_by_timer_and_polling_then_stops(with_timer):
    m = with_timer()
    m.registerWaitEvent(1, eventcode=7)
    m.push(1, code=6)
    assert m.getWaitEvent([1]) == [(7, None, None)]
    assert m.reads == []
    m._eventTimerCallback()
    assert m.getWaitEvent(1) == (7, None, None)
    m.push(1, code=7)
    m._eventTimerCallback()
    assert m.getWaitEvent(1) is None and m.getWaitEventRet(1)[0][1] == 7
    assert len(m.getEventCollection(1)) == 2


@pytest.mark.parametrize("criteria, event, fires", [
    (dict(drvmode=Mode.APPEARED), dict(mode=3), True),
    (dict(drvmode=3), dict(mode=Mode.APPEARED), True),
    (dict(drvmode=Mode.DISAPPEARED), dict(mode=Mode.APPEARED), False),
    (dict(eventcode=5, drvsource=Source.MASTER), dict(code=5, source=2, evtype=Kv.EventType.ERROR), True),
    (dict(eventcode=5, drvsource=Source.MASTER), dict(code=5, source=Source.PORT), False),
    (dict(eventcode=5), dict(code=6), False),
    (dict(eventcode=5), dict(code=5, dio=True), True),
])
def test_criteria(master, criteria, event, fires):
    m = master()
    m.registerWaitEvent(0, **criteria)
    m.push(0, **event)
    result = m.getWaitEvent(0)
    assert (result is None) is fires
    assert (m.getWaitEventRet(0) is not None) is fires


def test_register_again(master):
    m = master()
    m.registerWaitEvent(1, eventcode=1, command=print)
    m.registerWaitEvent(1, eventcode=2)
    assert m.getWaitEvent(1) == (2, None, None)
    assert m.execWaitEventCommand([1]) == (False, [None])
    m.push(1, code=2)
    m.getWaitEvent(1)
    assert m.getWaitEventRet(1) is not None
    m.registerWaitEvent(1)
    assert m.getWaitEventRet(1) is None


def test_pop(master):
    m = master()
    m.registerWaitEvent(1, eventcode=3)
    assert m.popWaitEvent([1, 2]) == [(3, None, None), None]
    m.registerWaitEvent(1)
    m.push(1)
    m.getWaitEvent(1)
    assert m.popWaitEvent(1) is None
    assert m.getWaitEventRet(1) is not None


def test_port_forms(master):
    m = master()
    m.registerWaitEvent(1, eventcode=1)
    m.registerWaitEvent((1, 2), eventcode=12)
    assert m.getWaitEvent([]) == [] and m.reads == []
    assert m.getWaitEvent([1, 3, 1]) == [(1, None, None), None, (1, None, None)]
    assert m.reads == [(1, 0), (1, 0)]
    assert m.getWaitEventRet((1, 2)) is None
    assert m.popWaitEvent((1, 2)) == (12, None, None)
    with pytest.raises(TypeError):
        m.getWaitEvent({})
    with pytest.raises(TypeError):
        m.registerWaitEvent([1])
    assert not m._threadLock.locked()


class Emptying:
    """Port 1, whose look-up empties the list of ports it is in."""

    def __init__(self):
        self.ports = []

    def __hash__(self):
        self.ports.clear()
        return hash(1)

    def __eq__(self, other):
        return other == 1


WAIT_OPS = [("getWaitEvent", (5, None, None)), ("popWaitEvent", (5, None, None)), ("getWaitEventRet", None)]


@pytest.mark.parametrize("op, first", WAIT_OPS)
def test_a_port_that_empties_the_list_of_ports(with_timer, op, first):
    m = with_timer()
    m.registerWaitEvent(1, eventcode=5)
    port = Emptying()
    port.ports = [port, 2, 3]
    assert getattr(m, op)(port.ports) == [first, None, None]
    assert port.ports == []
    assert not m._threadLock.locked()


@pytest.mark.parametrize("op, first", WAIT_OPS)
def test_a_port_that_empties_the_list_of_ports_reads_no_freed_memory(op, first):
    """The allocator's debug hooks spoil freed memory, so a read of the emptied list's old items fails."""
    proc = run_python("""
        import threading
        from tarnvik.base import _KavrelBase as K

        class Emptying:
            def __hash__(self):
                self.ports.clear()
                return hash(1)

            def __eq__(self, other):
                return other == 1

        class Master:
            _eventTimer = 1
            _threadLock = threading.RLock()
            _waitEvents = {1: ((5, None, None), None, None)}
            _waitEventRets = {}

        port = Emptying()
        port.ports = [port, object(), object()]
        print(K.CommonMasterDriver.%s(Master(), port.ports))
    """ % op, env={"PYTHONMALLOC": "debug"})
    assert (proc.returncode, proc.stderr) == (0, "")
    assert proc.stdout == "%r\n" % [first, None, None]


def test_polled_read_of_another_port(master, logger):
    m = master()
    m.registerWaitEvent(1)
    m.registerWaitEvent(3)
    m.readEvent = lambda port=None, timeout=0: (3, (1, 0, 3, 1, 1, 0.0, "other"), False)
    assert m.getWaitEvent(1) == (None, None, None)
    assert m.getWaitEvent(3) is None
    assert logger.lines("info")[-1].startswith("fake:1 port 3: Read event ('other'")


def test_device_names_from_registry_or_own_iodd(master, connected_dev):
    m = master()
    connected_dev("fake:1", 0, Names("From device"))
    m.registerWaitEvent(0)
    m.push(0, source=Source.DEVICE)
    m.getWaitEvent(0)
    assert m.getWaitEventRet(0)[0][0] == "From device"
    m.registerWaitEvent(0, iodd=Names("Own"))
    m.push(0, source=Source.DEVICE)
    m.getWaitEvent(0)
    assert m.getWaitEventRet(0) == (m.getWaitEventRet(0)[0], "descr of 6144")
    assert m.getWaitEventRet(0)[0][0] == "Own"


def test_failed_decoding_keeps_the_wait_event(master):
    m = master()
    m.registerWaitEvent(0, iodd=Names("x", fail=True))
    m.push(0, source=Source.DEVICE)
    with pytest.raises(H.DriverException, match="no names"):
        m.getWaitEvent(0)
    assert not m._threadLock.locked()
    assert m.getWaitEvent(0) == (None, None, None) and m.getWaitEventRet(0) is None


def test_process_wait_event_needs_the_lock(master):
    m = master()
    with pytest.raises(H.DriverException, match="Application error. Please send report to support team."):
        m._processWaitEvent(0, (1, 0, 3, 1, 1, 0.0, None), False)
    with pytest.raises(H.DriverException):
        m._checkLock()
    with m._threadLock:
        m._checkLock()


def test_commands(master):
    m = master()
    calls = []

    def cmd(*args, **kwargs):
        calls.append((args, kwargs))
        return len(calls)

    m.registerWaitEvent(0, command=cmd, args=[1, 2], kwargs={"k": 3})
    m.registerWaitEvent(1, command=cmd, args=(), kwargs={})
    m.registerWaitEvent(2, command=cmd, args="ab")
    m.registerWaitEvent(3, command=lambda **kw: calls.append(kw), kwargs={"only": 1})
    m.registerWaitEvent(4, command=None, args=[1])
    executed, results = m.execWaitEventCommand([0, 1, 2, 3, 4, 5])
    assert executed is True and results == [1, 2, 3, None, None, None]
    assert calls == [((1, 2), {"k": 3}), ((), {}), (("a", "b"), {}), {"only": 1}]
    assert m.execWaitEventCommand((0,)) == (True, [5])
    assert m.execWaitEventCommand([4, 7]) == (False, [None, None])
    assert m.getWaitEvent(0) == (None, None, None)


def test_command_may_use_the_master(master):
    m = master()
    m.registerWaitEvent(0, command=lambda: m.getWaitEvent(0))
    assert m.execWaitEventCommand([0]) == (True, [(None, None, None)])


def test_failing_command(master):
    m = master()
    ran = []
    m.registerWaitEvent(0, command=lambda: ran.append(0))
    m.registerWaitEvent(1, command=lambda: 1 / 0)
    with pytest.raises(ZeroDivisionError):
        m.execWaitEventCommand([0, 1, 0])
    assert ran == [0] and not m._threadLock.locked()
    with pytest.raises(TypeError):
        m.execWaitEventCommand(5)
