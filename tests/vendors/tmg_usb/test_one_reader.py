"""The stream timer and the exchanges share the serial line: one reader at a time, and each gets its own."""

import threading
import time

import pytest
import serial

import tarnvik.base.Halvix as H
from fake_tmg_usb import INFO_REQUEST


def wait_for(cond, timeout=10.0):
    deadline = time.monotonic() + timeout
    while not cond() and time.monotonic() < deadline:
        time.sleep(0.005)
    return cond()


@pytest.fixture
def counted(connect, fake):
    # A longer read time-out: a busy machine must not turn a late sample into a stream error.
    master = connect(fake, {"timeout": 5.0})
    master._getNumPorts()
    fake.requests.clear()
    port = fake.tmg.ports[1]
    port.pdin, port.status = b"\x12\x34", 0x08
    port.params[(16, 0)] = b"AB"
    return master


def test_an_isdu_read_during_a_hardware_stream(counted, fake, api):
    m = counted
    fake.stream_period = 0.003
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    try:
        assert wait_for(lambda: len(m._pdTable.rows) >= 3)
        # Slow replies for several ticks of the stream timer (0.2 s apart), while samples keep coming.
        fake.trickle = 0.0003
        values, until = [], time.monotonic() + 1.0
        while time.monotonic() < until:
            values.append(m.read(1, 16))
        fake.trickle = 0
        seen = fake.stream_count
        assert wait_for(lambda: fake.stream_count >= seen + 5)
    finally:
        # The stop has no reply: the master may send samples until it reads the stop, after the final read.
        sent = fake.stream_count
        table = m.streamProcessDataStop()
    assert values == [b"AB"] * len(values)
    rows = table.rows
    # What the link dropped, shown where samples are missing.
    dropped = [line for line in api._logger.lines() if "dropped" in line]
    assert sent <= len(rows) <= fake.stream_count, (len(rows), sent, m.streamProcessDataGetNumErrors(), dropped[:8])
    assert all(r[1] == b"\x12\x34" for r in rows)
    assert m.streamProcessDataGetNumErrors() == 0 and m._pdStreamEnd is True and m.getStreamBuffer().empty() and not m._threadLock.locked()
    assert m.nextdata == b""


def test_only_the_stops_reply_ends_the_stream(counted, fake):
    m = counted
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    sample = fake.sample_telegram(1, b"\x12\x34")
    # Ahead of the stop's reply: samples, and between them a reply that no request waits for.
    fake.before_reply(sample, sample, fake.info_telegram(), sample, sample)
    table = m.streamProcessDataStop()
    assert len(table.rows) == 4 and m._pdStreamEnd is True
    assert m.streamProcessDataGetNumErrors() == 0 and m.read(1, 16) == b"AB"


class StreamThread(threading.Thread):
    cancelled = False

    def cancel(self):
        self.cancelled = True


def on_stream_thread(m, fn, cancelled=False, started=None):
    """Runs `fn` on a thread that is the master's stream timer; gives its result or raises its error.
    `started` is called with the thread once it runs."""
    out = {}

    def run():
        try:
            out["value"] = fn()
        except BaseException as e:  # noqa: BLE001
            out["error"] = e

    t = StreamThread(target=run)
    t.cancelled = cancelled
    m._pdTimer = t
    t.start()
    if started is not None:
        started(t)
    t.join()
    m._pdTimer = None
    if "error" in out:
        raise out["error"]
    return out["value"]


def sample_waiting(m, fake):
    """Gives `m` a stream queue and puts a stream sample on its line; gives the sample."""
    m.clearStreamBuffer()
    sample = fake.sample_telegram(1, b"\x12\x34")
    fake.write(sample)
    assert wait_for(lambda: m.handle.in_waiting == len(sample))
    return sample


@pytest.fixture
def waiting(master, fake):
    """A master with a stream queue and a stream sample waiting on the line."""
    return master, sample_waiting(master, fake)


def test_while_an_exchange_runs_the_stream_thread_takes_samples_only_from_the_queue(waiting):
    m, sample = waiting
    queued = sample[:-1] + b"\x09"
    with m._threadLock:
        assert on_stream_thread(m, m._hasData) == (0, None)
        m.getStreamBuffer().put(queued)
        assert on_stream_thread(m, lambda: m._recvTMG(None, True)) == queued
        with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
            on_stream_thread(m, lambda: m._recvTMG(None, True))
        with pytest.raises(H.DriverException, match="^TMG-USB %s: link busy$" % m.address):
            on_stream_thread(m, lambda: m._sendTMGnoLock(INFO_REQUEST, None))
    assert m.handle.in_waiting == len(sample) and m.nextdata == b""
    assert on_stream_thread(m, m._hasData) == (len(sample), None)
    assert on_stream_thread(m, lambda: m._recvTMG(None, True)) == sample
    assert not m._threadLock.locked()


def test_a_tick_of_a_timer_cancelled_without_a_stop_keeps_off_the_line_an_exchange_holds(waiting):
    # As at interpreter exit, where the timer is cancelled while other threads' exchanges go on.
    m, sample = waiting
    queued = sample[:-1] + b"\x09"
    with m._threadLock:
        assert on_stream_thread(m, m._hasData, cancelled=True) == (0, None)
        m.getStreamBuffer().put(queued)
        assert on_stream_thread(m, lambda: m._recvTMG(None, True), cancelled=True) == queued
    assert m.handle.in_waiting == len(sample)
    assert on_stream_thread(m, lambda: m._recvTMG(None, True), cancelled=True) == sample


def test_a_stop_lends_the_line_to_the_tick_that_waits_for_it(counted, fake):
    m = counted
    fake.stream_period = 0.003
    m.streamProcessDataStart(1, sampleTimeMs=10, timedSampling=False)
    assert wait_for(lambda: len(m._pdTable.rows) >= 1)
    timer = m._pdTimer
    timer.cancel()
    timer.join()
    out = {}

    def tick():
        try:
            out["value"] = m._recvTMG(None, True)
        except Exception as e:  # noqa: BLE001
            out["error"] = e

    # A tick that waits for the line while the stop holds the master's lock: the stop's cancel lends it the line,
    # where samples wait ahead of the stop's reply.
    seen = fake.stream_count
    assert wait_for(lambda: fake.stream_count >= seen + 2)
    with m._threadLock:
        t = StreamThread(target=tick)
        m._pdTimer = t
        t.start()
        m._stopPdStreamTimer()
    t.join()
    m._pdStreamStopped()
    assert out == {"value": fake.sample_telegram(1, b"\x12\x34")}
    assert m._pdStreamEnd is True and m.read(1, 16) == b"AB"


def test_a_queued_sample_is_taken_while_the_stream_thread_waits(waiting):
    m, sample = waiting
    with m._threadLock:
        threading.Timer(0.02, m.getStreamBuffer().put, (b"late",)).start()
        assert on_stream_thread(m, lambda: m._recvTMG(None, True)) == b"late"


# While the stream thread waits for the line, the line may come free without a sample in the queue (an
# exchange that met none), also after the timer was cancelled without a stop.
@pytest.mark.parametrize("then", ["release", "cancel"])
def test_a_stream_read_that_waits_for_the_line_reads_it_once_it_may(connect, fake, then):
    # One read time-out, long: a wait that only ends with the time-out fails the read.
    m = connect(fake, {"timeout": 3.0, "receiveRetries": 1})
    sample = sample_waiting(m, fake)
    m._threadLock.acquire()
    try:
        def started(t):
            if then == "cancel":
                threading.Timer(0.02, setattr, (t, "cancelled", True)).start()
            threading.Timer(0.05, m._threadLock.release).start()

        assert on_stream_thread(m, lambda: m._recvTMG(None, True), started=started) == sample
    finally:
        if m._threadLock.locked():
            m._threadLock.release()
    assert m.getStreamBuffer().empty() and not m._threadLock.locked()


def test_timed_sampling_on_the_stream_thread_takes_the_free_link(master, fake):
    reply = on_stream_thread(master, lambda: master._processTMG(INFO_REQUEST, None, retPort=True, noLock=True))
    assert reply[1] == 0x67 and not master._threadLock.locked() and fake.requests == [INFO_REQUEST]


def test_a_stream_read_outside_the_stream_thread_reads_the_line(waiting):
    m, sample = waiting
    with m._threadLock:  # the caller keeps the link to itself, as the final read of a stream stop does
        assert m._hasData() == (len(sample), None)
        assert m._recvTMG(None, True) == sample
