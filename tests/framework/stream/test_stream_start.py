import datetime

import pytest

from stream_fakes import B, FakeIodd, H, wait_rows


def slow(master, **kw):
    """Starts a stream whose timer does not fire during the test."""
    kw.setdefault("sampleTimeMs", 20000)
    kw.setdefault("timedSampling", False)
    master.streamProcessDataStart(1, **kw)


@pytest.mark.parametrize("ms", [0, -5, float("-inf"), float("nan")])
def test_sample_time_must_be_positive(master, ms):
    with pytest.raises(ValueError, match=r"Sample time should be > 0"):
        master.streamProcessDataStart(1, sampleTimeMs=ms)
    assert master.calls == []


def test_nan_sample_time_creates_no_file(master, tmp_path, counters):
    path = tmp_path / "pd.tsv"
    with pytest.raises(ValueError, match="NaN"):
        master.streamProcessDataStart(1, str(path), sampleTimeMs=float("nan"))
    assert not path.exists() and master._pdTimer is None and counters() == (0, 0)


def test_argument_count(master):
    with pytest.raises(TypeError):
        master.streamProcessDataStart()
    with pytest.raises(TypeError):
        master.streamProcessDataStart(*range(13))


def test_master_streaming_start(master, api, counters):
    slow(master, sampleTimeMs=100)
    t = master._pdTimer
    assert t.name == "StreamTimer (FAKE-IP: '127.0.0.1', 1)" and t.interval == 0.2 and t.is_alive()
    assert master._pdTimedReading is False and master._pdSampleTimeMs == 100
    assert master._pdStartTime - master._pdInitialTime == datetime.timedelta(milliseconds=100)
    assert master.events == ["disable"]
    assert counters() == (1, 0)
    assert "Starting PD stream timer: 127.0.0.1 (period 0.2s, sampleTime 100ms, hw=True)" in api._logger.lines("info")
    master.streamProcessDataStop()
    assert counters() == (0, 0) and master.events == ["disable", "enable"]


def test_software_timed_start_with_other_sample_time(master, api):
    master.startAnswer = (-1, 50)
    master.streamProcessDataStart(1, sampleTimeMs=40)
    assert master._pdTimer.interval == 0.05 and master._pdTimedReading is True
    assert master._pdStartTime - master._pdInitialTime == datetime.timedelta(milliseconds=50)
    assert "Stream process data sample time set to 50 ms (requested: 40 ms)" in api._logger.lines("warning")
    master.streamProcessDataStop()


def test_stream_interval_of_the_master(master):
    master.getStreamPdInterval = lambda: 0.7
    slow(master)
    assert master._pdTimer.interval == 0.7
    master.streamProcessDataStop()


def test_function_in_place_of_file_name(master, tmp_path):
    def cb(d):
        pass
    slow(master, filename=cb)
    assert master._pdCallback is cb and master._pdFile is None
    master.streamProcessDataStop()
    with pytest.raises(ValueError, match="Callback is specified twice. Use only one of both options!"):
        master.streamProcessDataStart(1, cb, callback=cb)


def test_plot_in_place_of_file_name(master):
    with pytest.raises(ValueError, match="Plot is specified twice. Use only one of both options!"):
        master.streamProcessDataStart(1, [None, "index", "value"], plot=True)
    assert master._pdTimer is None


def test_description_selects_process_data(master):
    iodd = FakeIodd(selected=False)
    slow(master, iodd=iodd)
    assert iodd.calls[:2] == ["getProcessDataSelection", "selectProcessData"]
    assert master._pdIodd is iodd
    master.streamProcessDataStop()
    assert master._pdIodd is None


def test_refused_master_start(master, tmp_path, counters):
    master.startAnswer = (26, 100)
    old = master._pdTable
    with pytest.raises(H.DriverException, match="Failed to start process data stream: code 0x1A$"):
        master.streamProcessDataStart(1, str(tmp_path / "f.txt"))
    assert master.events == ["disable", "enable"]
    assert master._pdTimer is None and master._pdFile is None and master._pdTable is old
    assert counters() == (0, 0)


@pytest.mark.parametrize("answer", [(0,), (0, 1, 2), 5])
def test_start_answer_of_wrong_shape(master, answer):
    master.startAnswer = answer
    with pytest.raises((ValueError, TypeError)):
        master.streamProcessDataStart(1)
    assert master.events == ["disable", "enable"] and master._pdTimer is None


def test_second_start_changes_nothing(master, counters):
    slow(master)
    timer = master._pdTimer
    master._pdErrors = 3
    master._plotQueues["line"] = "q"
    backend = B._plotBackend
    with pytest.raises(H.VarneloException, match="Process data streaming already running"):
        master.streamProcessDataStart(2, plot=True)
    assert master._pdTimer is timer and timer.is_alive()
    assert master._pdErrors == 3 and master._plotQueues == {"line": "q"} and B._plotBackend is backend
    assert counters() == (1, 0)
    assert master.names().count("streamProcessDataStartCmd") == 1
    master._plotQueues.clear()
    master.streamProcessDataStop()


def test_start_refused_under_the_lock_leaves_the_running_stream_alone(master, tmp_path, counters):
    """A start that passes the first check while another thread's start still sets its stream up is refused
    under the master's lock: the stream of the other start keeps its file, its timer, its count and its errors."""
    first, second = tmp_path / "first.tsv", tmp_path / "second.tsv"
    master.startAnswer = (-1, 5)
    begun = []

    def other_start():
        # Runs after the refused start's first check, before it takes the master's lock.
        if not begun:
            begun.append(True)
            master.streamProcessDataStart(1, str(first), sampleTimeMs=5)
            master._pdErrors = 3
    master._checkRefreshConnection = other_start
    with pytest.raises(H.VarneloException, match="Process data streaming already running"):
        master.streamProcessDataStart(2, str(second), sampleTimeMs=5)
    timer, file = master._pdTimer, master._pdFile
    assert begun and timer is not None and timer.is_alive() and not file.closed
    assert counters() == (1, 0) and not second.exists()
    rows = len(master._pdTable.rows)
    assert wait_rows(master, rows + 3) >= rows + 3 and master.streamProcessDataGetNumErrors() == 3
    table = master.streamProcessDataStop()
    assert file.closed and counters() == (0, 0)
    timer.join(5)
    assert not timer.is_alive()
    lines = first.read_bytes().split(b"\r\n")
    assert lines[0] == b"time\tPD (bytes)" and len(lines) == len(table.rows) + 2


def test_failed_plot_refresh_tears_the_stream_down(master, tmp_path, counters, monkeypatch):
    from tarnvik.base import _KavrelBase as K

    def broken(*a, **k):
        raise RuntimeError("no animation")
    monkeypatch.setattr(K, "FuncAnimation", broken)
    old = master._pdTable
    with pytest.raises(RuntimeError, match="no animation"):
        master.streamProcessDataStart(1, str(tmp_path / "f.txt"), sampleTimeMs=20000, timedSampling=False,
                                      plot=True)
    assert master._pdTimer is None and master._pdFile is None and master._pdTable is old
    assert counters() == (0, 0)
    assert master.events == ["disable", "enable"]
    assert "streamProcessDataStopCmd" in master.names()


def test_missing_streaming_operations(family):
    from tarnvik.base import _KavrelBase as K
    m = family.master()
    m.isStreamingActive = K.IoddMasterDriver.isStreamingActive.__get__(m)
    with pytest.raises(H.NotImplementedAbstract):
        m.streamProcessDataStart(0)
    assert m._pdTimer is None


def test_stream_file_rows(master, tmp_path):
    path = tmp_path / "s.txt"
    master.startAnswer = (-1, 5)
    master.streamProcessDataStart(1, str(path), sampleTimeMs=5, format="%H:%M:%S.%f")
    assert wait_rows(master, 3) >= 3
    table = master.streamProcessDataStop()
    lines = path.read_bytes().split(b"\r\n")
    assert lines[0] == b"time\tPD (bytes)"
    assert lines[1].endswith(b"\t01 02") and lines[-1] == b""
    assert len(lines) == len(table.rows) + 2
    assert lines[1].split(b"\t")[0] == table.rows[0][0].strftime("%H:%M:%S.%f").encode()
