import os
import threading
import time

import pytest

from stream_fakes import B, H, wait_rows


def start_timed(master, ms=10):
    master.startAnswer = (-1, ms)
    master.streamProcessDataStart(1, sampleTimeMs=ms)


def test_no_stream(master, counters):
    for op in (master.streamProcessDataStop, master.streamProcessDataEstimatedTime):
        with pytest.raises(H.VarneloException, match=r"Process data streaming not started. Please start first."):
            op()
    assert counters() == (0, 0) and master.events == []


@pytest.mark.parametrize("number, secs, expected", [
    (0, 2.5, (25, 2.5)),
    (0, 0.05, (1, 0.1)),
    (10, 5, (10, 1.0)),
    (0, 0, (0, 0)),
    (-3, -1, (0, 0)),
])
def test_stop_time(master, number, secs, expected):
    master.startAnswer = (0, 100)
    master.streamProcessDataStart(1, sampleTimeMs=100)
    try:
        assert master._streamProcessDataStopTime(1, number, secs) == expected
        assert master.streamProcessDataEstimatedTime(1, number, secs) == expected[1]
    finally:
        master.streamProcessDataStop()


def test_table_already_full(master):
    master.startAnswer = (0, 100)
    master.streamProcessDataStart(1, sampleTimeMs=100)
    for _ in range(3):
        master.buffer.put(b"\x01")
    master.readStreamProcessData()
    assert master._streamProcessDataStopTime(None, 2) == (0, 0)
    table = master.streamProcessDataStop(None, 2)
    assert len(table.rows) == 3 and master._pdMaxNum == 0


def test_stop_after_a_count(master, counters):
    start_timed(master)
    table = master.streamProcessDataStop(None, 5)
    assert len(table.rows) == 5 and table is master.getStreamTable()
    time.sleep(0.05)
    assert len(table.rows) == 5
    assert counters() == (0, 0) and master._pdTimer is None


def test_master_stream_stop_order(master, api):
    master.streamProcessDataStart(1, sampleTimeMs=100)
    master.buffer.put(b"\x07")
    table = master.streamProcessDataStop()
    names = [n for n in master.names() if n.startswith("stream")]
    assert names == ["streamProcessDataStartCmd", "streamProcessDataStopCmd"]
    assert [r[1] for r in table.rows] == [b"\x07"]
    assert master._pdStreamEnd is True
    assert api._logger.lines("info")[-1] == "Stopped PD stream timer: 127.0.0.1 (read 1 values)"


def test_no_data_found(master, tmp_path, counters):
    master.pd = H.DriverException("gone")
    start_timed(master)
    with pytest.warns(RuntimeWarning), pytest.raises(H.VarneloException, match="No stream data found"):
        master.streamProcessDataStop(None, 3)
    assert master._pdTimer is None and counters() == (0, 0)
    assert master.events == ["disable", "enable"] and master._pdErrors > 0


def test_stop_does_not_hang_when_samples_stop(master):
    start_timed(master)
    assert wait_rows(master, 2) >= 2
    master.pd = H.DriverException("device lost")
    with pytest.warns(RuntimeWarning):
        table = master.streamProcessDataStop(None, 50)
    assert master._pdTimer is None and 2 <= len(table.rows) < 50


def test_overlapping_stops_count_once(master, counters):
    start_timed(master, 50)
    assert wait_rows(master, 1) >= 1
    errors = []

    def limited():
        try:
            master.streamProcessDataStop(None, 10 ** 6)
        except Exception as e:
            errors.append(e)
    t = threading.Thread(target=limited)
    t.start()
    time.sleep(0.1)
    master.streamProcessDataStop()
    t.join(10)
    assert not t.is_alive()
    assert counters() == (0, 0)


def test_failing_stop_command_still_tears_down(master, tmp_path, counters):
    master.streamProcessDataStart(1, str(tmp_path / "f.txt"), sampleTimeMs=100)

    def broken():
        raise H.DriverException("stop refused")
    master.streamProcessDataStopCmd = broken
    file = master._pdFile
    with pytest.raises(H.DriverException, match="stop refused"):
        master.streamProcessDataStop()
    assert file.closed and master._pdTimer is None and master._pdFile is None
    assert counters() == (0, 0) and master.events[-1] == "enable"


def test_timer_stop_needs_the_master_lock(master):
    start_timed(master, 1000)
    with pytest.raises(H.DriverException, match="Application error"):
        master._stopPdStreamTimer()
    assert master._pdTimer is not None
    master.streamProcessDataStop()


def test_stop_all_threads_and_disconnect(family):
    from stream_fakes import StreamMaster
    m = family.connected(cls=StreamMaster)
    start_timed(m, 1000)
    m.stopAllThreads()
    assert m._pdTimer is None
    start_timed(m, 1000)
    m._disconnectDefault(1)
    assert m._pdTimer is None


def test_callback_that_stops_its_own_stream(master, counters):
    done = []

    def cb(d):
        if not done:
            done.append(master.streamProcessDataStop())
    start_timed(master)
    master._pdCallback = cb
    deadline = time.monotonic() + 5
    while not done and time.monotonic() < deadline:
        time.sleep(0.01)
    assert done and master._pdTimer is None and counters() == (0, 0)


def test_stream_running_at_exit_ends(assert_clean_exit):
    fixtures = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(__file__))), "fixtures")
    assert_clean_exit("""
import sys
sys.path.insert(0, %r)
import threading, fake_master, host_api
from stream_fakes import StreamMaster, H, B
H.CommonDriverManager.iodd = host_api.ApiObject()
B.globalStat = H.Statistics([])
fam = fake_master.FakeFamily()
m = fam.master(cls=StreamMaster)
m.startAnswer = (-1, 5)
m.streamProcessDataStart(1, sampleTimeMs=5)
""" % fixtures)


def test_stream_started_while_the_interpreter_joins_its_threads(assert_clean_exit):
    # The timers are cancelled by a hook that runs before the interpreter joins the threads that are not
    # daemons; a stream that such a thread starts after that hook must not keep the join waiting for ever.
    fixtures = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(__file__))), "fixtures")
    assert_clean_exit("""
import sys
sys.path.insert(0, %r)
import threading, time, fake_master, host_api
from stream_fakes import StreamMaster, H, B
H.CommonDriverManager.iodd = host_api.ApiObject()
B.globalStat = H.Statistics([])
fam = fake_master.FakeFamily()
m = fam.master(cls=StreamMaster)
m.startAnswer = (-1, 5)
m.streamProcessDataStart(1, sampleTimeMs=5)

def late():
    while not threading._SHUTTING_DOWN:
        time.sleep(0.001)
    time.sleep(0.2)  # past the package's hook
    m.streamProcessDataStop()
    m.streamProcessDataStart(1, sampleTimeMs=5)

threading.Thread(target=late).start()
""" % fixtures, runs=3)


def test_stream_running_at_exit_ends_without_the_threading_exit_hook(run_python):
    # Where `threading` has no hook that runs before it joins the threads, the stream timer, not a daemon
    # otherwise, still lets the interpreter reach its `atexit` hooks, which cancel it. The check is a hook
    # registered before the package's, so it runs after them.
    fixtures = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(__file__))), "fixtures")
    done = run_python("""
import sys
sys.path.insert(0, %r)
import atexit, threading
del threading._register_atexit
atexit.register(lambda: print(m._pdTimer.cancelled, m._pdTimer.finished.is_set()))
import fake_master, host_api
from stream_fakes import StreamMaster, H, B
H.CommonDriverManager.iodd = host_api.ApiObject()
B.globalStat = H.Statistics([])
fam = fake_master.FakeFamily()
m = fam.master(cls=StreamMaster)
m.startAnswer = (-1, 5)
m.streamProcessDataStart(1, sampleTimeMs=5)
""" % fixtures)
    assert (done.returncode, done.stdout, done.stderr) == (0, "True True\n", "")


@pytest.fixture
def gate():
    """A sampling step that blocks once, on the stream timer thread, until the test opens the gate."""
    class Gate:
        def __init__(self):
            self.entered, self.opened, self.used = threading.Event(), threading.Event(), False

        def block_once(self):
            if not self.used and threading.current_thread().name.startswith("StreamTimer"):
                self.used = True
                self.entered.set()
                self.opened.wait(60)
    g = Gate()
    yield g
    g.opened.set()


def stop_while_blocked(master, gate):
    """Stops the stream while a sample blocks; returns (timer, file, table, rows at the stop)."""
    assert gate.entered.wait(10)
    timer, file = master._pdTimer, master._pdFile
    table = master.streamProcessDataStop()
    return timer, file, table, len(table.rows)


def test_sample_late_from_its_source_is_skipped(master, gate, tmp_path, recwarn):
    path = tmp_path / "pd.tsv"

    def read(ports, stat, noLock=False):
        if master.reads >= 2:
            gate.block_once()
        master.reads += 1
        return b"\x01\x02"
    master.readProcessData = read
    master.startAnswer = (-1, 10)
    master.streamProcessDataStart(1, str(path), sampleTimeMs=10)
    timer, file, table, rows = stop_while_blocked(master, gate)
    # The stop waited a bounded time, closed the file and left the blocked sampler behind.
    assert file.closed and master._pdFile is None and timer.is_alive()
    gate.opened.set()
    timer.join(10)
    assert not timer.is_alive()
    # The late sample found the stream released: no row, no line, no error, no warning.
    assert len(table.rows) == rows and master._pdErrors == 0
    assert path.read_bytes().count(b"\r\n") == rows + 1
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_file_in_use_by_a_late_sample_is_closed_by_it(master, gate, tmp_path, recwarn):
    path = tmp_path / "pd.tsv"
    from stream_fakes import FakeIodd

    def decode(data, named):
        gate.block_once()
        return int.from_bytes(data, "big")
    master.startAnswer = (-1, 10)
    master.streamProcessDataStart(1, str(path), sampleTimeMs=10,
                                  iodd=FakeIodd(record=None, name="V", decode=decode))
    timer, file, table, rows = stop_while_blocked(master, gate)
    # The sample was decoding with the file in hand: the stop released the stream and left the close to it.
    assert master._pdFile is None and master._pdIodd is None and master._pdTimer is None and not file.closed
    gate.opened.set()
    timer.join(10)
    assert not timer.is_alive() and file.closed
    assert len(table.rows) == rows and master._pdErrors == 0
    assert path.read_bytes().count(b"\r\n") == rows + 1
    assert not [w for w in recwarn if issubclass(w.category, RuntimeWarning)]


def test_stop_while_the_user_callback_blocks(master, gate, tmp_path, counters):
    path = tmp_path / "pd.tsv"
    seen = []

    def cb(d):
        seen.append(len(d["index"]))
        gate.block_once()
    master.startAnswer = (-1, 10)
    master.streamProcessDataStart(1, str(path), sampleTimeMs=10, callback=cb)
    timer, file, table, rows = stop_while_blocked(master, gate)
    assert file.closed and master._pdTimer is None and counters() == (0, 0)
    gate.opened.set()
    timer.join(10)
    # Once the callback returns, the cancelled timer thread ends and takes no further sample.
    assert not timer.is_alive() and len(table.rows) == rows and master._pdErrors == 0
    assert path.read_bytes().count(b"\r\n") == rows + 1


def test_master_stream_stop_while_the_sampler_holds_the_transport_lock(master, gate, tmp_path, api):
    path = tmp_path / "pd.tsv"
    parse = master.parseStreamProcessDataCmd

    def blocking_parse(data, finish):
        gate.block_once()
        return parse(data, finish)
    master.parseStreamProcessDataCmd = blocking_parse
    master.streamProcessDataStart(1, str(path), sampleTimeMs=100)
    for i in range(3):
        master.buffer.put(bytes([i]))
    timer, file, table, rows = stop_while_blocked(master, gate)
    # The final read needs the transport lock, which the blocked sampler holds: it is left out.
    assert "PD stream (127.0.0.1): Failed to get lock" in api._logger.lines("warning")
    assert file.closed and master._pdTimer is None and rows == 0
    gate.opened.set()
    timer.join(10)
    assert not timer.is_alive() and len(table.rows) == 0 and master._pdErrors == 0
    assert path.read_bytes().count(b"\r\n") == 1
