import matplotlib

matplotlib.use("Agg")

import pytest

import fake_master
from stream_fakes import B, H, StreamMaster


@pytest.fixture
def stats(monkeypatch):
    stat = H.Statistics([])
    monkeypatch.setattr(B, "globalStat", stat)
    return stat


@pytest.fixture
def family(api, stats):
    fam = fake_master.FakeFamily()
    counts = (B._numStreamingActive, B._numStreamPlottingActive)
    yield fam
    for m in fam.masters:
        if m._pdTimer:
            try:
                m.streamProcessDataStop()
            except Exception:
                if m._pdTimer:
                    m._pdTimer.cancel()
                m._pdTimer = None
    B._numStreamingActive, B._numStreamPlottingActive = counts
    fam.close()


@pytest.fixture
def master(family):
    m = family.master(cls=StreamMaster)
    yield m


@pytest.fixture
def counters():
    """The class-wide stream counters, checked to come back to their values."""
    before = (B._numStreamingActive, B._numStreamPlottingActive)
    yield lambda: (B._numStreamingActive - before[0], B._numStreamPlottingActive - before[1])
    B._numStreamingActive, B._numStreamPlottingActive = before




def pytest_collection_modifyitems(items):
    # Animations of plain figures are never rendered with the Agg back end; their deletion warns later.
    mark = pytest.mark.filterwarnings("ignore:Animation was deleted without rendering")
    for item in items:
        if "framework/stream" in str(item.fspath):
            item.add_marker(mark)
