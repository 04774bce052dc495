import re
import threading

import pytest

from tarnvik.base import _KavrelBase as K
from runners import run_threads

L = K.DbgThreadingLock
LINE = re.compile(r"^( {0,3}\d+) (\d\d:\d\d:\d\d\.\d\d\d) <([^>]*)> (.{28,}?) (.*)$")


@pytest.fixture(autouse=True)
def logdir(tmp_path, monkeypatch):
    L.close()
    monkeypatch.chdir(tmp_path)
    yield tmp_path
    L.close()


def lines(path):
    return path.read_text(encoding="utf-8").splitlines()


def parse(line):
    m = LINE.match(line)
    assert m, line
    return int(m.group(1)), m.group(3), m.group(4), m.group(5)


def test_class_shape():
    assert L.__doc__ == "Debug threading lock" and L.__bases__ == (object,)
    assert L._logFile is None and isinstance(L._cnt, int)


def test_creating_locks_opens_no_file(logdir):
    L()
    L()
    assert list(logdir.iterdir()) == []


def caller_of_scope(lock):
    with lock:
        pass


def test_scoped_use_writes_three_lines(logdir):
    lock = L()
    start = L._cnt
    caller_of_scope(lock)
    out = lines(logdir / "lock_dbg_1.txt")
    assert len(out) == 3
    parsed = [parse(line) for line in out]
    assert [p[0] for p in parsed] == [start + 1, start + 2, start + 3]
    assert all(p[1] == threading.current_thread().name for p in parsed)
    events = [p[3] for p in parsed]
    assert events[0].startswith("entering ") and events[0].endswith("caller_of_scope ...")
    assert events[1].startswith("  entered ") and events[1].endswith(".caller_of_scope")
    assert events[2].startswith("    exiting ") and events[2].endswith(".caller_of_scope")
    assert events[0].count(".") == 3 + 3
    assert "unlocked" in parsed[0][2] and "locked" in parsed[1][2] and "unlocked" not in parsed[2][2]


def test_lock_text_is_padded_to_28(logdir):
    lock = L()
    lock.acquire()
    text = str(lock._lock).replace("_thread.lock object ", "")
    lock.release()
    assert re.fullmatch(r"<locked at 0x[0-9a-f]+>", text) and len(text) < 28
    for line in lines(logdir / "lock_dbg_1.txt"):
        field = line.split("> ", 1)[1][:28]
        assert field == " " * (28 - len(text)) + text


def test_acquire_release_and_failed_acquire(logdir):
    lock = L()
    assert lock.acquire() is True and lock.locked()
    cnt = L._cnt
    assert lock.acquire(False) is False
    assert lock.acquire(True, 0.01) is False
    assert lock.acquire(blocking=False, timeout=-1) is False
    assert L._cnt == cnt
    lock.release()
    assert not lock.locked()
    out = [parse(line)[3] for line in lines(logdir / "lock_dbg_1.txt")]
    assert out[0].startswith("acquired ") and out[1].startswith("  released ")


def test_release_of_a_free_lock_logs_then_fails(logdir):
    lock = L()
    with pytest.raises(RuntimeError):
        lock.release()
    assert parse(lines(logdir / "lock_dbg_1.txt")[0])[3].startswith("  released ")


def test_numbering_runs_across_close_and_locks(logdir):
    (logdir / "lock_dbg_1.txt").write_text("x")
    (logdir / "lock_dbg_2.txt").write_text("y")
    a, b = L(), L()
    start = L._cnt
    a.acquire()
    b.acquire()
    assert (logdir / "lock_dbg_3.txt").exists()
    L.close()
    assert L._logFile is None
    a.release()
    assert [parse(x)[0] for x in lines(logdir / "lock_dbg_3.txt")] == [start + 1, start + 2]
    assert [parse(x)[0] for x in lines(logdir / "lock_dbg_4.txt")] == [start + 3]
    b.release()


def test_owner_thread_names_the_creator(logdir):
    lock = L()
    run_threads(lambda: (lock.acquire(), lock.release()), count=1)
    assert lock.ownerThread is threading.current_thread()
    assert all(parse(x)[1] == threading.current_thread().name for x in lines(logdir / "lock_dbg_1.txt"))


def test_lines_from_many_threads_are_whole_and_numbered_once(logdir):
    lock = L()
    start = L._cnt

    def work():
        for _ in range(50):
            with lock:
                pass

    run_threads(work)
    numbers = [parse(x)[0] for x in lines(logdir / "lock_dbg_1.txt")]
    assert sorted(numbers) == list(range(start + 1, start + 601))


def test_get_name():
    def acquire():
        return L._getName("acquire")

    def outer():
        return acquire()

    assert L._getName("no_such_frame") is None
    assert outer().endswith(".test_get_name.outer")


class FailingFile:
    def __init__(self, good_writes=0):
        self.good_writes = good_writes

    def write(self, text):
        if self.good_writes <= 0:
            raise OSError("disk full")
        self.good_writes -= 1

    def flush(self):
        pass

    def close(self):
        pass


@pytest.mark.parametrize("use, good_writes", [(lambda l: l.acquire(), 0), (lambda l: l.__enter__(), 1)])
def test_failed_log_after_taking_gives_the_lock_back(monkeypatch, use, good_writes):
    lock = L()
    monkeypatch.setattr(L, "_logFile", FailingFile(good_writes))
    with pytest.raises(OSError):
        use(lock)
    assert not lock.locked()


def test_failed_log_before_waiting_does_not_take_the_lock(monkeypatch):
    lock = L()
    monkeypatch.setattr(L, "_logFile", FailingFile())
    with pytest.raises(OSError):
        lock.__enter__()
    assert not lock.locked()


@pytest.mark.parametrize("use", [lambda l: l.release(), lambda l: l.__exit__(None, None, None)])
def test_failed_log_before_release_still_releases(monkeypatch, use):
    lock = L()
    lock.acquire()
    monkeypatch.setattr(L, "_logFile", FailingFile())
    with pytest.raises(OSError):
        use(lock)
    assert not lock.locked()


def test_a_lock_used_while_a_line_is_written_on_the_same_thread(logdir, run_python):
    # Stands for a finaliser or signal handler that uses a diagnostic lock in the middle of a line.
    code = """
from tarnvik.base import _KavrelBase as K
L = K.DbgThreadingLock
inner = L()
class NestingFile:
    def __init__(self):
        self.lines = []
    def write(self, text):
        if not self.lines:
            self.lines.append("nested")
            inner.acquire()
            inner.release()
        self.lines.append(text)
    def flush(self):
        pass
L._logFile = f = NestingFile()
outer = L()
outer.acquire()
outer.release()
print(len(f.lines))
"""
    done = run_python(code, logdir)
    assert (done.returncode, done.stdout) == (0, "5\n")
