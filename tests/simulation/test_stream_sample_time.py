"""Sample times that are no usable number, on the simulated master and through the device facade."""
import threading

import pytest

from sim_world import H


@pytest.fixture
def master(sim_master):
    return sim_master


@pytest.fixture
def sim(sim_device):
    return sim_device


def stream_threads():
    return [t for t in threading.enumerate() if t.name.startswith(("SimPdStream", "StreamTimer"))]


@pytest.mark.parametrize("ms, cls, text", [
    (float("nan"), ValueError, "Sample time should be > 0, not NaN"),
    (float("inf"), H.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): sim"),
    (2 ** 64, H.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): sim"),
    (1e300, H.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): sim"),
])
def test_master_start_command_refuses(master, ms, cls, text):
    with pytest.raises(cls) as e:
        master.streamProcessDataStartCmd(1, ms)
    assert str(e.value) == text
    assert master.core._pdStreamTimer is None and not stream_threads()


@pytest.mark.parametrize("ms, cls, text", [
    (float("nan"), ValueError, "Sample time should be > 0, not NaN"),
    (float("inf"), H.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): sim"),
    (2 ** 64, H.DriverException, "Too high sample time (max. is 60000.0 ms, hw=False): sim"),
])
def test_facade_start_refuses_and_starts_nothing(master, sim, tmp_path, ms, cls, text):
    path = tmp_path / "pd.tsv"
    with pytest.raises(cls) as e:
        sim.streamProcessDataStart(str(path), ms)
    assert str(e.value) == text
    assert not sim.isStreamingActive() and master._pdTimer is None and master.core._pdStreamTimer is None
    assert not stream_threads() and master._pdFile is None
    # A later start with a usable sample time works as usual.
    sim.streamProcessDataStart(None, 20)
    assert sim.isStreamingActive()
    sim.streamProcessDataStop()
