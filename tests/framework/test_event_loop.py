import asyncio
import concurrent.futures
import threading

import pytest

from tarnvik.base import _KavrelBase as K
from runners import run_threads

H = K.Halvix
B = K.IoddBaseDriver


def register():
    """Registers and waits until the loop thread runs the loop (a loop still starting is not stopped)."""
    B.registerLoop()
    asyncio.run_coroutine_threadsafe(asyncio.sleep(0), B._loop).result()


@pytest.fixture(autouse=True)
def clean_loop():
    yield
    if B._loop is not None:
        asyncio.run_coroutine_threadsafe(asyncio.sleep(0), B._loop).result()
        B._loop_uses = 1
        B.unregisterLoop()
    B._loop_uses = 0


class Dev:
    async def add(self, a, b=1):
        """Adds."""
        await asyncio.sleep(0)
        return a + b

    async def fail(self):
        raise H.DriverException("boom")

    add_h = K.hybrid_method(add)
    fail_h = K.hybrid_method(fail)


def test_register_counts_and_last_unregister_stops(api):
    register()
    loop, thread = B._loop, B._thread
    register()
    assert B._loop is loop and B._loop_uses == 2
    assert thread.name == "loop" and thread.daemon
    B.unregisterLoop()
    assert B._loop is loop and B._loop_uses == 1 and thread.is_alive()
    assert Dev().add_h(1, b=2) == 3
    B.unregisterLoop()
    assert B._loop is None and B._loop_uses == 0 and B._thread is thread
    assert not thread.is_alive() and loop.is_closed()
    lines = api._logger.lines("debug")
    assert lines == ["Starting async event loop", "Stopping async event loop"]


def test_unregister_without_loop_changes_nothing():
    B._loop_uses = 3
    B.unregisterLoop()
    assert B._loop_uses == 3 and B._loop is None


def test_restart_makes_a_new_loop_and_thread():
    register()
    first_loop, first_thread = B._loop, B._thread
    B.unregisterLoop()
    register()
    assert B._loop is not first_loop and B._thread is not first_thread
    assert B._thread.name == "loop" and not first_thread.is_alive()


def test_hybrid_from_plain_threads():
    B.registerLoop()
    results, errors = [], []

    def call():
        results.append(Dev().add_h(40, 2))
        try:
            Dev().fail_h()
        except H.DriverException as e:
            errors.append(str(e))

    run_threads(call)
    assert results == [42] * 4 and errors == ["boom"] * 4


def test_hybrid_on_the_loop_thread_returns_the_coroutine():
    B.registerLoop()

    async def inner():
        coro = Dev().add_h(5)
        assert asyncio.iscoroutine(coro)
        return await coro

    assert asyncio.run_coroutine_threadsafe(inner(), B._loop).result() == 6


def test_hybrid_where_asyncio_has_no_private_loop_query(monkeypatch):
    # The public `get_running_loop` then tells whether the caller runs on a loop.
    monkeypatch.delattr(asyncio, "_get_running_loop")
    B.registerLoop()

    async def inner():
        coro = Dev().add_h(5)
        assert asyncio.iscoroutine(coro)
        return await coro

    assert Dev().add_h(40, 2) == 42
    assert asyncio.run_coroutine_threadsafe(inner(), B._loop).result() == 6


def test_hybrid_from_a_thread_with_its_own_loop_blocks_on_the_shared_loop():
    B.registerLoop()

    async def own():
        return Dev().add_h(1, 1)

    assert asyncio.run(own()) == 2


def test_hybrid_without_loop_fails_and_never_runs():
    ran = []

    class D:
        async def op(self):
            ran.append(1)

        op_h = K.hybrid_method(op)

    with pytest.raises(RuntimeError):
        D().op_h()
    assert ran == []


def test_hybrid_keeps_the_identity_of_the_coroutine_operation():
    h = Dev.add_h
    assert h.__name__ == "add" and h.__qualname__ == "Dev.add" and h.__doc__ == "Adds."
    assert h.__module__ == Dev.add.__module__


def test_failed_start_rolls_back(monkeypatch):
    class Broken(threading.Thread):
        def start(self):
            raise RuntimeError("no threads")

    monkeypatch.setattr(threading, "Thread", Broken)
    with pytest.raises(RuntimeError, match="no threads"):
        B.registerLoop()
    assert B._loop is None and B._loop_uses == 0
    with pytest.raises(RuntimeError):
        Dev().add_h(1)
    monkeypatch.undo()
    B.registerLoop()
    assert Dev().add_h(1) == 2


def test_stop_does_not_wait_for_a_stuck_loop_thread():
    register()
    release = threading.Event()
    loop = B._loop
    loop.call_soon_threadsafe(release.wait)
    B.unregisterLoop()
    assert B._loop is None
    release.set()
    B._thread.join()
    loop.close()


def test_ble_master_reconnect_is_hybrid():
    M = K.BleMasterDriver
    assert M.reconnect.__name__ == "reconnect"
    with pytest.raises(TypeError):
        M.reconnect(object(), None, 1)
    with pytest.raises(TypeError):
        M.reconnect(object(), bogus=1)
    B.registerLoop()
    with pytest.raises(AttributeError):
        M.reconnect(object(), None, retries=2, delay=0.5)


def test_unregister_while_starting_only_counts(monkeypatch):
    started = []

    class Deferred(threading.Thread):
        def start(self):
            started.append(self)

    monkeypatch.setattr(threading, "Thread", Deferred)
    B.registerLoop()
    loop = B._loop
    B.unregisterLoop()
    assert B._loop is loop and B._loop_uses == 0 and not loop.is_closed()
    monkeypatch.undo()
    threading.Thread.start(started[0])
    B.registerLoop()
    assert B._loop is loop and Dev().add_h(2) == 3


def test_the_loop_still_in_use_at_exit_is_stopped(run_python):
    # The check is an exit hook registered before the loop's, so it runs after it.
    code = """
import asyncio
import atexit
from tarnvik.base import _KavrelBase as K
B = K.IoddBaseDriver
class Dev:
    async def add(self, a, b=1):
        return a + b
    add_h = K.hybrid_method(add)
def after():
    print(B._loop is None, B._loop_uses, thread.is_alive())
    try:
        Dev().add_h(1)
    except RuntimeError as e:
        print(e)
atexit.register(after)
B.registerLoop()
B.registerLoop()
thread = B._thread
print(Dev().add_h(1))
"""
    done = run_python(code)
    assert (done.returncode, done.stdout, done.stderr) == (0, "2\nTrue 0 False\nNo shared event loop is running\n", "")


def test_last_unregister_from_a_coroutine_on_the_loop():
    register()
    loop, thread = B._loop, B._thread

    async def leave():
        B.unregisterLoop()

    asyncio.run_coroutine_threadsafe(leave(), loop).result()
    assert B._loop is None and B._loop_uses == 0
    thread.join()
    loop.close()
    B.registerLoop()
    assert B._loop is not loop and Dev().add_h(1) == 2


def test_stop_releases_a_caller_whose_coroutine_is_dropped():
    register()
    started = threading.Event()

    class D:
        async def wait(self):
            started.set()
            await asyncio.Event().wait()

        wait_h = K.hybrid_method(wait)

    errors = []

    def call():
        try:
            D().wait_h()
        except BaseException as e:
            errors.append(type(e))

    t = threading.Thread(target=call, daemon=True)
    t.start()
    started.wait()
    B.unregisterLoop()
    t.join(60)
    assert not t.is_alive() and errors == [concurrent.futures.CancelledError]
    assert B._loop is None


@pytest.mark.parametrize("stuck", [False, True], ids=["loop-closed", "loop-thread-stuck"])
def test_stop_releases_a_caller_not_yet_waiting(monkeypatch, caplog, stuck):
    # The caller is held between handing its coroutine over and waiting on it, until the stop is over.
    register()
    loop = B._loop
    started, stopped, release = threading.Event(), threading.Event(), threading.Event()
    hand_over = loop.call_soon_threadsafe
    callers = []

    def held_hand_over(callback, *args, **kwargs):
        handle = hand_over(callback, *args, **kwargs)
        if threading.current_thread() in callers:
            started.wait()
            stopped.wait()
        return handle

    monkeypatch.setattr(loop, "call_soon_threadsafe", held_hand_over)

    class D:
        async def wait(self):
            started.set()
            await asyncio.Event().wait()

        wait_h = K.hybrid_method(wait)

    errors = []

    def call():
        try:
            D().wait_h()
        except BaseException as e:
            errors.append(type(e))

    t = threading.Thread(target=call, daemon=True)
    callers.append(t)
    t.start()
    started.wait()
    if stuck:
        loop.call_soon_threadsafe(release.wait)
    B.unregisterLoop()
    closed = loop.is_closed()
    stopped.set()
    t.join(60)
    release.set()
    assert not t.is_alive() and errors == [concurrent.futures.CancelledError]
    assert B._loop is None and closed is not stuck
    # Nothing was logged: a closed loop that refuses the cancel hand-over is no error.
    assert not [r for r in caplog.records if r.exc_info]
    if stuck:
        B._thread.join()
        loop.close()


def test_a_second_ctrl_c_in_the_cancel_hand_over_still_cancels_the_task_and_is_raised_after(run_python):
    # The first Ctrl-C ends the wait; the second breaks into the hand-over of the cancel to the loop, once.
    code = """
import asyncio, signal, threading
from tarnvik.base import _KavrelBase as K
B = K.IoddBaseDriver
started, cancelled = threading.Event(), threading.Event()
class Dev:
    async def wait(self):
        started.set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            cancelled.set()
            raise
    wait_h = K.hybrid_method(wait)
B.registerLoop()
loop = B._loop
hand_over = loop.call_soon_threadsafe
calls, broken = [], []
def breaking_hand_over(callback, *args, **kwargs):
    # The main thread's first hand-over starts the call, its second one cancels it.
    if threading.current_thread() is threading.main_thread():
        calls.append(1)
        if len(calls) == 2:
            broken.append(1)
            raise KeyboardInterrupt
    return hand_over(callback, *args, **kwargs)
loop.call_soon_threadsafe = breaking_hand_over
# The first Ctrl-C raises; any later one is only counted.
hits = []
def handler(signum, frame):
    hits.append(signum)
    if len(hits) == 1:
        raise KeyboardInterrupt
signal.signal(signal.SIGINT, handler)
main = threading.get_ident()
threading.Thread(target=lambda: (started.wait(), signal.pthread_kill(main, signal.SIGINT)), daemon=True).start()
try:
    Dev().wait_h()
except KeyboardInterrupt:
    print("interrupted")
# The Ctrl-C that broke into the hand-over reaches the handler again.
while len(hits) < 2:
    threading.Event().wait(0.01)
print(broken, hits == [signal.SIGINT] * 2, cancelled.wait(60))
"""
    done = run_python(code)
    assert (done.stdout, done.stderr) == ("interrupted\n[1] True True\n", "")
