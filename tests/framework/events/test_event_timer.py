import inspect
import socket
import threading

import pytest
import urllib3.exceptions

from tarnvik.base import _KavrelBase as K

H = K.Halvix
Kv = K.Kavrel
GUARD = 30


class Host:
    """The host object of a callback: decodes events into what the callback receives."""

    def __init__(self, connected=True, value=None):
        self.connected = connected
        self.value = value
        self.parsed = []

    def _parseEvent(self, drvev, port, dioEvent, narg):
        self.parsed.append((drvev[0], port, dioEvent, narg))
        value = self.value if self.value is not None else tuple(range(7))
        return value, "text"


def hooks(m):
    calls = []
    m._startEventCallback = lambda: calls.append("start")
    m._stopEventCallback = lambda disconnect=False: calls.append(("stop", disconnect))
    return calls


def test_setup_and_stop(master, logger, locked):
    m = master()
    calls = hooks(m)
    locked(m, m._setupEventTimer)
    timer = m._eventTimer
    assert timer.name == "EventTimer (FAKE-IP: fake:1)" and timer.is_alive() and timer.interval == 0.1
    assert calls == ["start"] and logger.lines("info") == ["Starting event checking timer: fake:1"]
    locked(m, m._setupEventTimer)
    assert m._eventTimer is timer and calls == ["start"] and len(logger.lines("info")) == 1
    m._eventCollectionSizes = 0
    locked(m, m._setupEventTimer)
    assert m._eventTimer is None and timer.cancelled
    assert calls == ["start", ("stop", False)] and logger.lines("info")[-1] == "Stopped event checking timer: fake:1"
    locked(m, m._setupEventTimer)
    locked(m, m._stopEventTimer, True)
    assert calls == ["start", ("stop", False)] and len(logger.lines("info")) == 2
    timer.join(GUARD)
    assert not timer.is_alive()


def test_stop_for_disconnect(master, locked):
    m = master()
    calls = hooks(m)
    locked(m, m._setupEventTimer)
    locked(m, m._stopEventTimer, disconnect=True)
    assert calls == ["start", ("stop", True)] and m._eventTimer is None


def test_debug_timer_is_not_started(master, locked):
    m = master()
    m.baseDrv.debugEventTimer = 1
    calls = hooks(m)
    locked(m, m._setupEventTimer)
    assert m._eventTimer is not None and not m._eventTimer.is_alive() and calls == ["start"]


@pytest.mark.parametrize("op", ["_setupEventTimer", "_stopEventTimer"])
def test_timer_operations_need_the_lock(master, op):
    m = master()
    with pytest.raises(H.DriverException, match="^Application error. Please send report to support team.$"):
        getattr(m, op)()
    assert m._eventTimer is None


def test_tick_of_a_disconnected_master(master, logger):
    m = master()
    m._connected = False
    m.push(1)
    m._eventTimerCallback()
    assert m.reads == [] and m._eventTimerCbActive is False
    assert [c[0] for c in logger.calls] == ["debugPeriodic"]
    assert logger.lines() == ["Event callback triggered: fake:1"]


def test_timer_runs_without_a_host_api_object(master, locked, monkeypatch):
    m = master()
    calls = hooks(m)
    monkeypatch.setattr(H.CommonDriverManager, "iodd", None)
    locked(m, m._setupEventTimer)
    m.push(1)
    m._eventTimerCallback()
    m.reads.clear()
    m._nConnErr = 5
    m.readEvent = lambda *a, **k: 1 / 0
    m._eventTimerCallback()
    locked(m, m._stopEventTimer)
    assert calls[0] == "start" and m._eventTimer is None and m._nConnErr == 5


def test_empty_read_resets_the_failure_count(master):
    m = master()
    m._nConnErr = 5
    m._eventTimerCallback()
    assert m.reads == [(None, 2.0)] and m._nConnErr == 0
    assert m.getEventCollection() == []


@pytest.mark.parametrize("conn_err, levels, counts", [
    (False, ["debug", "debug", "debug", "warning", "warning"], [1, 2, 3, 3, 3]),
    (True, ["debug"] * 5, [1, 2, 3, 4, 5]),
])
def test_failed_first_reads(master, logger, conn_err, levels, counts):
    m = master()
    m.connErr = conn_err
    seen = []
    for _ in range(5):
        m.buffer.append(H.DriverException("link down"))
        m._eventTimerCallback()
        seen.append(m._nConnErr)
    failures = [c for c in logger.calls if c[0] in ("debug", "warning")]
    assert [c[0] for c in failures] == levels and seen == counts
    assert all(c[2][0].args[0] == "link down" for c in failures)
    m._eventTimerCallback()
    assert m._nConnErr == 0 and m._eventTimerCbActive is False


@pytest.mark.parametrize("level, traced", [(8, False), (9, True)])
def test_warning_trace(master, logger, level, traced):
    m = master()
    logger._logLevel = level
    m._nConnErr = 3
    m.buffer.append(H.DriverException("link down"))
    m._eventTimerCallback()
    (warning,) = [c for c in logger.calls if c[0] == "warning"]
    assert warning[1] == "Failed to read event: %s%s"
    assert ("Traceback" in warning[2][1]) is traced and ("link down" in warning[2][1]) is traced


@pytest.mark.parametrize("error", [
    socket.timeout("slow"), TimeoutError("slow"), urllib3.exceptions.ReadTimeoutError(None, "/", "slow"),
    urllib3.exceptions.ConnectTimeoutError("slow"),
])
def test_timeouts_are_not_counted(master, logger, error):
    m = master()
    m._nConnErr = 3
    m.buffer.append(error)
    m._eventTimerCallback()
    assert m._nConnErr == 3 and [c[0] for c in logger.calls if c[0] != "debugPeriodic"] == ["debug"]


def test_wrong_read_result_counts_as_failure(master, logger):
    m = master()
    m.readEvent = lambda port=None, timeout=0: (1, 2)
    m._eventTimerCallback()
    assert m._nConnErr == 1 and "not enough values" in logger.lines("debug")[0]


def test_interrupts_leave_the_tick(master):
    m = master()
    m.buffer.append(KeyboardInterrupt())
    with pytest.raises(KeyboardInterrupt):
        m._eventTimerCallback()
    assert m._eventTimerCbActive is False and not m._threadLock.locked()


def test_size_zero_still_serves_wait_events_log_and_callbacks(master, logger):
    m = master(sizes=[10, 0, 10, 10])
    got = []
    m.setEventCallback(1, lambda *a: got.append(a), Host())
    m.registerWaitEvent(1)
    m.push(1, text="E")
    m._eventTimerCallback()
    assert m.getEventCollection() == [] and got == [tuple(range(7))]
    assert m.getWaitEventRet(1)[0][0] == "E"
    assert any(line.startswith("fake:1 port 1: Read event ('E'") for line in logger.lines("info"))


def six(a, b, c, d, e, f):
    six.got = (a, b, c, d, e, f)


@pytest.mark.parametrize("callback, value, expected", [
    (six, tuple(range(7)), (0, 1, 2, 3, 4, 5)),
    (lambda *a: a, tuple(range(7)), tuple(range(7))),
    (lambda a, b: (a, b), (1, 2), (1, 2)),
    (lambda e: (e,), {"event": 1}, ({"event": 1},)),
    (lambda e: (e,), [1, 2], ([1, 2],)),
])
def test_callback_arguments(master, logger, callback, value, expected):
    m = master()
    got = []

    def wrap(*args):
        got.append(args)
        callback(*args)

    wrap.__signature__ = inspect.signature(callback)
    host = Host(value=value)
    m.setEventCallback(None, wrap, host)
    m.push(2, dio=True)
    m._eventTimerCallback()
    assert got == [expected] and logger.lines("error") == []
    assert host.parsed == [(0x1800, 2, True, len(inspect.signature(callback).parameters))]


def test_both_callbacks_in_order(master):
    m = master()
    order = []
    all_host, port_host, off_host = Host(), Host(), Host(connected=False)
    m.setEventCallback(None, lambda *a: order.append("all"), all_host)
    m.setEventCallback(3, lambda a, b, c, d, e, f: order.append("port"), port_host)
    m.setEventCallback(2, lambda *a: order.append("off"), off_host)
    m.push(3)
    m.push(2)
    m._eventTimerCallback()
    assert order == ["all", "port", "all"]
    assert [p[3] for p in all_host.parsed] == [1, 1] and port_host.parsed[0][3] == 6 and off_host.parsed == []


def test_reading_stops_when_no_event_is_flagged(master):
    m = master()
    m.push(1)
    m.push(1)
    m.getStatusEventAvailable = lambda port=None: [False] * 4
    m._eventTimerCallback()
    assert len(m.getEventCollection()) == 1 and m.reads == [(None, 2.0)]
    m.getStatusEventAvailable = lambda port=None: [False, True, False, False]
    m.isSpeedSlow = lambda: True
    m._eventTimerCallback()
    assert len(m.getEventCollection()) == 2 and len(m.buffer) == 0


def test_failing_later_read(master, logger):
    m = master()
    m.push(1)
    m.push(2)
    m.getStatusEventAvailable = lambda port=None: [True] * 4
    m.buffer.append(H.DriverException("gone"))
    m._eventTimerCallback()
    assert logger.lines("warning") == ["Failed to read event: gone"]
    assert len(m.getEventCollection()) == 2 and m._eventTimerCbActive is False
    assert m.reads == [(None, 2.0), (None, 0), (None, 0)]


@pytest.mark.parametrize("bad", [
    lambda *a: 1 / 0,
    "re-enter",
    "not callable",
])
def test_failing_event_is_logged_and_the_next_one_processed(master, logger, bad):
    m = master()
    got = []
    m.setEventCallback(2, lambda *a: got.append(a), Host())
    if bad == "re-enter":
        m.setEventCallback(1, lambda *a: m.getEventCollection(), Host())
    elif bad == "not callable":
        m._eventCallbacks[1] = ("text", Host())
    else:
        m.setEventCallback(1, bad, Host())
    m.getStatusEventAvailable = lambda port=None: [bool(m.buffer)] * 4
    m.push(1)
    m.push(2)
    m._eventTimerCallback()
    (error,) = logger.lines("error")
    assert error.startswith("Failed to process event of port 1: ") and "Traceback" in error
    assert len(got) == 1 and len(m.getEventCollection()) == 2
    assert m._eventTimerCbActive is False and not m._threadLock.locked()


def test_timer_serves_an_all_ports_callback(master, thread_errors):
    m = master(sizes=0)
    seen = threading.Event()
    calls = []

    def callback(*args):
        calls.append(args)
        if len(calls) == 1:
            raise RuntimeError("first call fails")
        seen.set()

    m.setEventCallback(None, callback, Host())
    assert m._eventTimer is not None
    m.push(1)
    m.push(2)
    assert seen.wait(GUARD)
    timer = m._eventTimer
    m.setEventCallback()
    assert m._eventTimer is None
    timer.join(GUARD)
    assert not timer.is_alive() and thread_errors == [] and len(calls) == 2


def test_disconnect_from_an_event_callback_is_refused_at_once(master, logger):
    m = master()
    done = threading.Event()
    errors = []

    def callback(*args):
        try:
            m._disconnectDefault(None)
        except RuntimeError as e:
            errors.append(str(e))
        finally:
            done.set()

    m.setEventCallback(None, callback, Host())
    m.push(1)
    assert done.wait(GUARD)
    assert errors == ["Master lock already held by this thread: event callbacks must not call operations that take it"]
    assert m._eventTimer is not None


# A child's script: a master whose event timer runs while the interpreter ends.
TIMER_AT_EXIT = (
    "from tarnvik.base import _KavrelBase as K\n"
    "class Api: pass\n"
    "class Log:\n"
    "    _logLevel = 0\n"
    "    def __getattr__(self, name): return lambda *a: None\n"
    "api = Api(); api._logger = Log(); K.Halvix.CommonDriverManager.iodd = api\n"
    "class Base: debugEventTimer = 0\n"
    "class M(K.IoddMasterDriver):\n"
    "    driverName = staticmethod(lambda: 'X')\n"
    "    getMinEventCheckPeriod = staticmethod(lambda: 0.01)\n"
    "    def __init__(self):\n"
    "        K.IoddMasterDriver.__init__(self, Base(), 'a', {'eventCheckPeriod': 0.01})\n"
    "        self.numPorts, self._connected = 2, True\n"
    "    def connected(self): return True\n"
    "    def hasConnectionError(self): return False\n"
    "    def readEvent(self, port=None, timeout=0): return 1, (1, 0, 3, 1, 1, 0.0, 'x'), False\n"
    "    def getStatusEventAvailable(self, port=None): return [False, False]\n"
    "m = M()\n"
    "m.setEventCollectionSize(None, 3)\n"
    "import time; time.sleep(0.1)\n"
)


def test_timer_ends_cleanly_at_exit(assert_clean_exit):
    assert_clean_exit(TIMER_AT_EXIT)


def test_timer_ends_at_exit_without_the_threading_exit_hook(run_python):
    # Where `threading` has no hook that runs before it joins the threads, the event timer, not a daemon
    # otherwise, still lets the interpreter reach its `atexit` hooks, which cancel it. The check is a hook
    # registered before the package's, so it runs after them.
    done = run_python(
        "import atexit, threading\n"
        "del threading._register_atexit\n"
        "atexit.register(lambda: print(m._eventTimer.cancelled, m._eventTimer.finished.is_set()))\n"
        + TIMER_AT_EXIT)
    assert (done.returncode, done.stdout, done.stderr) == (0, "True True\n", "")


def test_odd_texts_pass_unchanged(master, logger, locked):
    m = master(numPorts=1)
    m.address = "fake:\udc80"
    m.driverName = lambda: "F\ud800X"
    locked(m, m._setupEventTimer)
    assert m._eventTimer.name == "EventTimer (F\ud800X: fake:\udc80)"
    locked(m, m._stopEventTimer)
    m.push(3, text="t\udcff")
    m._eventTimerCallback()
    (error,) = logger.lines("error")
    assert "Event out of range: fake:\udc80, port 3, event ('t\\udcff'" in error


def test_diagnostic_locks(monkeypatch, tmp_path, master):
    monkeypatch.chdir(tmp_path)
    monkeypatch.setattr(K.IoddBaseDriver, "dbgLocks", True)
    try:
        m = master()
        assert isinstance(m._threadLock, K.DbgThreadingLock)
        got = []
        m.setEventCallback(1, lambda *a: got.append(a), Host())
        m.push(1)
        m._eventTimerCallback()
        assert len(got) == 1 and m.popEventFifo()[0] == 1 and not m._threadLock.locked()
        with m._threadLock:
            m._stopEventTimer()
    finally:
        K.DbgThreadingLock.close()
    assert list(tmp_path.glob("lock_dbg_*.txt"))
