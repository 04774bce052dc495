import datetime
import threading
import warnings

import pytest

from stream_fakes import FakeIodd, H


@pytest.fixture
def streaming(master):
    """A master-driven stream whose timer stays idle: the test calls the sampling itself."""
    def start(**kw):
        kw.setdefault("sampleTimeMs", 20000)
        kw.setdefault("timedSampling", False)
        master.streamProcessDataStart(1, **kw)
        master._pdDelta = datetime.timedelta(milliseconds=10)
        return master
    yield start
    if master._pdTimer:
        master.streamProcessDataStop()


@pytest.fixture
def timed(master):
    def start(**kw):
        master.startAnswer = (-1, 60000)
        master.streamProcessDataStart(1, **kw)
        return master
    yield start
    if master._pdTimer:
        master.streamProcessDataStop()


def test_nothing_buffered(streaming):
    m = streaming()
    m._pdStartTime = before = datetime.datetime(2000, 1, 1)
    assert m.readStreamProcessData() == 0
    assert len(m._pdTable.rows) == 0 and m._pdStartTime > before


def test_buffered_samples_are_stamped_one_period_apart(streaming):
    m = streaming()
    start = m._pdStartTime
    for i in range(3):
        m.buffer.put(bytes([i]))
    assert m.readStreamProcessData() == 3
    times = [r[0] for r in m._pdTable.rows]
    assert times == [start + datetime.timedelta(milliseconds=10 * k) for k in range(3)]
    assert [r[1] for r in m._pdTable.rows] == [b"\x00", b"\x01", b"\x02"]


def test_parse_ending_early_is_logged(streaming, api):
    m = streaming()
    for item in (b"\x01", b"\x02"):
        m.buffer.put(item)
    m._hasData = lambda: (True, None)
    assert m.readStreamProcessData() == 2
    assert api._logger.lines("debugSendRecv")[-1] == "read stream PD for 127.0.0.1: None"


def test_value_limit_drops_later_samples(streaming):
    m = streaming()
    for i in range(8):
        m._pdTable.add_row([datetime.datetime.now(), b""])
    for i in range(5):
        m.buffer.put(bytes([i]))
    m._pdMaxNum = 10
    assert m.readStreamProcessData() == 2
    assert len(m._pdTable.rows) == 10 and m.buffer.empty()


def test_timed_reading_takes_one_sample_also_when_finishing(timed):
    m = timed()
    assert m.readStreamProcessData(True) == 1 and m.reads == 1
    assert m.calls[-1] == ("readProcessData", (1,), {"noLock": True})


def test_finish_asks_for_the_end_of_the_stream(streaming):
    m = streaming()
    assert m.readStreamProcessData(True) == 0
    assert m._pdStreamEnd is True


def test_rows_of_a_record(streaming, tmp_path):
    path = tmp_path / "r.txt"
    m = streaming(filename=str(path), iodd=FakeIodd(), format="")
    m.buffer.put(b"\x01\x02")
    m.readStreamProcessData()
    assert m._pdTable.rows[0][1:] == [1, 2]
    m.streamProcessDataStop()
    assert path.read_bytes() == b"time\ta (UIntegerT)\tb (UIntegerT)\r\n\t1\t2\r\n"


def test_file_fields(streaming, tmp_path):
    path = tmp_path / "v.txt"
    values = iter([None, True, 2.5, 'say "hi"\tnow', "\u00e9"])
    iodd = FakeIodd(record=None, decode=lambda data, named: next(values))
    m = streaming(filename=str(path), iodd=iodd)
    for _ in range(5):
        m.buffer.put(b"\x00")
    m.readStreamProcessData()
    m.streamProcessDataStop()
    rows = path.read_bytes().decode("utf-8").split("\r\n")[1:-1]
    assert rows == ["\t", "\tTrue", "\t2.5", '\t"say ""hi""\tnow"', "\t\u00e9"]


def test_raw_hex_in_file(streaming, tmp_path):
    path = tmp_path / "h.txt"
    m = streaming(filename=str(path))
    m.buffer.put(bytearray(b"\x01\xa0\xff"))
    m.readStreamProcessData()
    m.streamProcessDataStop()
    assert path.read_bytes().endswith(b"\t01 A0 FF\r\n")


def test_callback_with_three_parameters(streaming):
    got = []
    m = streaming(iodd=FakeIodd(), callback=lambda index, times, values: got.append((index, times, values)))
    m.buffer.put(b"\x01\x02")
    m.buffer.put(b"\x03\x04")
    m.readStreamProcessData()
    index, times, values = got[0]
    assert index == (1, 2) and values == [{"a": 1, "b": 2}, {"a": 3, "b": 4}]
    assert list(times) == [r[0] for r in m._pdTable.rows]


def test_callback_with_one_parameter_gets_the_sample_dictionary(streaming):
    got = []
    m = streaming(callback=got.append)
    m.buffer.put(b"\x01\x02")
    m.readStreamProcessData()
    assert got[0]["value"] == (258,) and got[0]["index"] == (1,)
    assert got[0]["time"] == (m._pdTable.rows[0][0],)


def test_no_callback_without_rows(streaming):
    got = []
    m = streaming(callback=got.append)
    m.readStreamProcessData()
    assert got == []


def test_failing_callback_reaches_the_caller(streaming):
    def cb(d):
        raise KeyError("user")
    m = streaming(callback=cb)
    m.buffer.put(b"\x01")
    with pytest.raises(KeyError):
        m.readStreamProcessData()
    assert len(m._pdTable.rows) == 1


def test_decoded_field_unknown_to_the_table(streaming):
    m = streaming(iodd=FakeIodd(decode=lambda d, n: {"zz": 1, "b": 2}), callback=lambda d: None)
    m.buffer.put(b"\x01")
    with pytest.raises(KeyError):
        m.readStreamProcessData()


def test_timer_callback_counts_errors_and_warns(timed, api):
    m = timed()
    m.pd = H.DriverException("read failed")
    api._logger._logLevel = 9
    with pytest.warns(RuntimeWarning, match="read failed"):
        m._pdStreamTimerCallback()
    assert m.streamProcessDataGetNumErrors() == 1
    assert not m._commThreadLock.locked()
    assert api._logger.lines("error")[-1].startswith("PD stream callback error: read failed")
    m.pd = b"\x05"
    # Level 9 suppresses periodic debug lines: the line is neither formatted nor passed on.
    m._pdStreamTimerCallback()
    assert api._logger.lines("debugPeriodic") == []
    api._logger._logLevel = 10
    m._pdStreamTimerCallback()
    assert api._logger.lines("debugPeriodic")[-1] == "PD stream callback triggered: 127.0.0.1 (1 processed)"


def test_timer_callback_without_timer(master):
    with pytest.warns(RuntimeWarning):
        master._pdStreamTimerCallback()
    assert master._pdErrors == 1


def test_timer_callback_skips_a_period_without_the_lock(timed, api):
    m = timed()
    m._commThreadLock.acquire()
    try:
        m._pdStreamTimerCallback()
    finally:
        m._commThreadLock.release()
    assert m.reads == 0 and m._pdErrors == 0
    assert api._logger.lines("warning")[-1] == "PD stream (127.0.0.1): Failed to get lock"


def test_sample_waiting_for_the_lock_during_a_stop_is_not_taken(timed):
    m = timed()
    m._commThreadLock.acquire()
    worker = threading.Thread(target=m._pdStreamTimerCallback)
    worker.start()
    m._pdTimer.cancel()
    m._pdTimer = None
    m._commThreadLock.release()
    worker.join()
    assert m.reads == 0


def test_warning_turned_into_an_error_does_not_escape(timed):
    m = timed()
    m.pd = H.DriverException("read failed")
    with warnings.catch_warnings():
        warnings.simplefilter("error", RuntimeWarning)
        assert m._pdStreamTimerCallback() is None
    assert m._pdErrors == 1
