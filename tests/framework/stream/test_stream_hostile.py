"""Odd arguments and callbacks that misbehave: clear errors, no stream left behind, nothing hangs."""
import time

import pytest
from matplotlib.figure import Figure

from stream_fakes import FakeIodd, H, wait_rows

pytestmark = pytest.mark.filterwarnings("ignore:Animation was deleted without rendering")


@pytest.mark.parametrize("plot", [object(), [Figure(), "index"], [[Figure(), "bogus", "value"]], 5j])
def test_bad_plot_configurations(master, counters, plot):
    with pytest.raises(Exception) as e:
        master.streamProcessDataStart(1, plot=plot, sampleTimeMs=20000, timedSampling=False)
    assert not isinstance(e.value, SystemError)
    assert master._pdTimer is None and counters() == (0, 0)


@pytest.mark.parametrize("kw", [dict(sampleTimeMs="100"), dict(sampleTimeMs=None), dict(filename=b"bytes.txt")])
def test_bad_arguments(master, kw):
    with pytest.raises((TypeError, ValueError, H.VarneloException)):
        master.streamProcessDataStart(1, **kw)
    assert master._pdTimer is None


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_unencodable_value_is_a_sampling_error(master, tmp_path):
    iodd = FakeIodd(record=None, decode=lambda d, n: "\udcff")
    master.startAnswer = (-1, 10)
    master.streamProcessDataStart(1, str(tmp_path / "f.txt"), iodd=iodd, sampleTimeMs=10)
    deadline = time.monotonic() + 5
    while master._pdErrors == 0 and time.monotonic() < deadline:
        time.sleep(0.01)
    master.streamProcessDataStop()
    assert master._pdErrors > 0 and master._pdFile is None


@pytest.mark.parametrize("limits", [("3", 0), (0, "x"), (None, 0)])
def test_bad_stop_limits_stop_nothing(master, limits):
    master.startAnswer = (-1, 1000)
    master.streamProcessDataStart(1, sampleTimeMs=1000)
    with pytest.raises(TypeError):
        master.streamProcessDataStop(None, *limits)
    assert master._pdTimer is not None
    master.streamProcessDataStop()


def test_callback_that_starts_again_and_mutates(master):
    seen = []

    def cb(d):
        seen.append(d)
        master._plotQueues = None
        master.streamProcessDataStart(1)
    master.startAnswer = (-1, 10)
    # Started inside the block: the first sample may come before any statement after the start.
    with pytest.warns(RuntimeWarning, match="Process data streaming already running"):
        master.streamProcessDataStart(1, cb, sampleTimeMs=10)
        assert wait_rows(master, 2) >= 2
    master._plotQueues = {}
    master.streamProcessDataStop()
    assert master._pdErrors >= 1 and seen


def test_replaced_table_member(master):
    master.streamProcessDataStart(1, sampleTimeMs=20000, timedSampling=False)
    master.buffer.put(b"\x01")
    master._pdTable = "not a table"
    with pytest.raises(Exception):
        master.readStreamProcessData()
    with pytest.raises(Exception):
        master.streamProcessDataStop(None, 3)
    assert master._pdTimer is not None
    with pytest.raises(Exception):
        master.streamProcessDataStop()
    assert master._pdTimer is None
