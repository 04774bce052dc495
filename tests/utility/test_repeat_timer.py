import threading
import time

import pytest

import tarnvik.base.Halvix as H
from host_api import RecordingLogger
from runners import run_python

# Only a guard against a hang: no test asserts how long anything took.
GUARD = 30

FORMAT = "WARNING: %s callback took longer than timer period: per %ss, dt %.4fs"


@pytest.fixture
def errors(monkeypatch):
    """Exceptions that end timer threads, as the thread facility reports them."""
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_value))
    return seen


def finish(timer):
    timer.join(GUARD)
    assert not timer.is_alive()


def test_construction():
    log = RecordingLogger()
    f = print
    t = H.RepeatTimer("EventTimer (X: 1)", 0.5, f, log, 1, 2, key="v")
    assert isinstance(t, threading.Timer) and isinstance(t, threading.Thread)
    assert (t.name, t.interval, t.function, t.args, t.kwargs) == ("EventTimer (X: 1)", 0.5, f, (1, 2), {"key": "v"})
    assert t._logger is log and t.cancelled is False and not t.finished.is_set()
    assert t.daemon is False and not t.is_alive()


@pytest.mark.parametrize("name", ["", None])
def test_empty_name_keeps_the_default(name):
    t = H.RepeatTimer(name, 1, print)
    assert t.name.startswith("Thread-")
    assert (t.args, t.kwargs, t._logger) == ((), {}, None)


def test_cancelled_before_start(errors):
    calls = []
    t = H.RepeatTimer("t", 0, calls.append)
    t.cancel()
    assert t.cancelled and t.finished.is_set()
    t.start()
    finish(t)
    assert calls == [] and errors == []


def test_cancel_while_waiting():
    called = []
    t = H.RepeatTimer("t", 3600, called.append, None, 1)
    t.start()
    t.cancel()
    finish(t)
    assert called == []


def test_calls_repeat_with_their_arguments_until_cancelled(errors):
    calls = []
    three = threading.Event()

    def tick(*args, **kwargs):
        calls.append((args, kwargs))
        if len(calls) == 3:
            three.set()

    t = H.RepeatTimer("t", 0.001, tick, None, "a", 2, x=[1])
    t.start()
    assert three.wait(GUARD)
    t.cancel()
    finish(t)
    assert len(calls) >= 3 and all(c == (("a", 2), {"x": [1]}) for c in calls)
    assert errors == []


def test_cancel_from_the_callback_ends_after_that_call(errors):
    calls = []

    def tick():
        calls.append(1)
        t.cancel()
        t.cancel()  # a second cancel changes nothing

    t = H.RepeatTimer("t", 0, tick)
    t.start()
    finish(t)
    assert calls == [1] and t.cancelled and errors == []


def test_overrun_writes_one_warning():
    log = RecordingLogger()

    def slow():
        time.sleep(0.005)
        t.cancel()

    t = H.RepeatTimer("Slow", 0.001, slow, log)
    t.start()
    finish(t)
    assert len(log.calls) == 1
    method, fmt, (name, interval, dt) = log.calls[0]
    assert (method, fmt, name, interval) == ("debugPeriodic", FORMAT, "Slow", 0.001)
    assert dt >= 0.005
    assert log.lines()[0].startswith("WARNING: Slow callback took longer than timer period: per 0.001s, dt 0.0")


def test_overrun_warning_shows_the_default_name():
    log = RecordingLogger()

    def slow():
        time.sleep(0.002)
        t.cancel()

    t = H.RepeatTimer("", 0.001, slow, log)
    t.start()
    finish(t)
    assert log.calls[0][2][0] == t.name


def test_overrun_without_logger_writes_nothing(errors):
    def slow():
        time.sleep(0.002)
        t.cancel()

    t = H.RepeatTimer("t", 0.001, slow)
    t.start()
    finish(t)
    assert errors == []


def test_interval_zero_keeps_calling():
    log = RecordingLogger()
    calls = []

    def tick():
        calls.append(1)
        if len(calls) == 5:
            t.cancel()

    t = H.RepeatTimer("zero", 0, tick, log)
    t.start()
    finish(t)
    assert len(calls) == 5
    assert all(c[0] == "debugPeriodic" and c[1] == FORMAT and c[2][1] == 0 for c in log.calls)


def test_a_raising_callback_ends_the_thread(errors):
    calls = []

    def bad():
        calls.append(1)
        raise RuntimeError("boom")

    t = H.RepeatTimer("t", 0, bad)
    t.start()
    finish(t)
    assert calls == [1] and t.cancelled is False and not t.finished.is_set()
    assert [str(e) for e in errors] == ["boom"]


def test_a_callback_that_is_not_callable_fails_at_the_first_call(errors):
    t = H.RepeatTimer("t", 0, 42)
    t.start()
    finish(t)
    assert len(errors) == 1 and isinstance(errors[0], TypeError)


def test_a_changed_interval_applies_after_the_next_call():
    calls = []

    def tick():
        calls.append(1)
        t.interval = 3600
        if len(calls) == 2:  # not reached: the long interval is waited for
            t.cancel()

    t = H.RepeatTimer("t", 0, tick)
    t.start()
    while not calls:
        time.sleep(0.001)
    t.cancel()
    finish(t)
    assert calls == [1]


def test_a_backward_wall_clock_does_not_stall_the_loop(monkeypatch):
    now = [2e9]

    def stepping_back():
        now[0] -= 1000.0
        return now[0]

    monkeypatch.setattr(time, "time", stepping_back)
    calls = []
    done = threading.Event()

    def tick():
        calls.append(1)
        if len(calls) == 3:
            done.set()
            t.cancel()

    t = H.RepeatTimer("t", 0.001, tick)
    t.start()
    assert done.wait(GUARD)
    finish(t)


def _run(code):
    return run_python(code, timeout=GUARD)


def test_daemon_timers_do_not_break_interpreter_exit():
    r = _run("""
        import time
        import tarnvik.base.Halvix as H
        for interval in (0, 0.001, 60):
            t = H.RepeatTimer("d", interval, lambda: sum(range(100)))
            t.daemon = True
            t.start()
        time.sleep(0.05)
        print("done")
    """)
    assert (r.returncode, r.stdout, r.stderr) == (0, "done\n", "")


def test_a_cancelled_timer_lets_the_process_end():
    r = _run("""
        import tarnvik.base.Halvix as H
        t = H.RepeatTimer("n", 60, print)
        t.start()
        t.cancel()
    """)
    assert (r.returncode, r.stderr) == (0, "")


def test_a_daemon_timer_still_running_at_exit_is_stopped(run_python):
    # The check is an exit hook registered before the timer's, so it runs after it.
    code = """
import atexit
import time
import tarnvik.base.Halvix as H
atexit.register(lambda: print(t.cancelled, t.is_alive(), t.finished.is_set()))
t = H.RepeatTimer("d", 0.001, lambda: None)
t.daemon = True
t.start()
time.sleep(0.02)
"""
    done = run_python(code)
    assert (done.returncode, done.stdout, done.stderr) == (0, "True False True\n", "")


def test_a_timer_left_running_keeps_the_process_alive(run_python):
    code = """
import tarnvik.base.Halvix as H
calls = []
def tick():
    calls.append(1)
    if len(calls) == 3:
        print("third call")
        t.cancel()
t = H.RepeatTimer("n", 0.01, tick)
t.start()
print("main done", flush=True)
"""
    done = run_python(code)
    assert (done.returncode, done.stdout, done.stderr) == (0, "main done\nthird call\n", "")


def test_finished_set_directly_ends_the_loop(errors):
    # Not through `cancel`: the loop still stops, after the period it is waiting.
    calls = []
    first = threading.Event()

    def tick():
        calls.append(1)
        first.set()

    t = H.RepeatTimer("t", 0.001, tick)
    t.start()
    assert first.wait(GUARD)
    t.finished.set()
    finish(t)
    assert t.cancelled is False and errors == []


@pytest.mark.parametrize("interval", [float("nan"), -5, 0.0])
def test_odd_intervals_call_without_waiting(interval, errors):
    # As the thread facility's event waits them: no wait at all.
    calls = []

    def tick():
        calls.append(1)
        if len(calls) == 3:
            t.cancel()

    t = H.RepeatTimer("t", interval, tick)
    t.start()
    finish(t)
    assert calls == [1, 1, 1] and errors == []


@pytest.mark.parametrize("interval, error", [(float("inf"), OverflowError), (1e300, OverflowError),
                                             ("1", TypeError), (None, TypeError)])
def test_intervals_the_event_refuses_end_the_thread(interval, error, errors):
    calls = []
    t = H.RepeatTimer("t", interval, calls.append)
    t.start()
    finish(t)
    assert calls == [] and len(errors) == 1 and isinstance(errors[0], error)


@pytest.mark.parametrize("wake", ["missing", 5, None])
def test_a_timer_without_its_wake_still_stops_on_cancel(wake, errors):
    # A subclass that replaced or dropped the wake: the loop waits on `finished` instead.
    called = threading.Event()
    t = H.RepeatTimer("t", 0.001, called.set)
    if wake == "missing":
        del t._wake
    else:
        t._wake = wake
    t.start()
    assert called.wait(GUARD)
    t.cancel()
    finish(t)
    assert errors == []

