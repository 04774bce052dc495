"""Fixtures of the simulated master tests."""

import pytest

import host_api
from fake_sim import B, H, S, FakeIodd, FakeSim


@pytest.fixture
def api():
    obj = host_api.ApiObject()
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = obj
    yield obj
    H.CommonDriverManager.iodd = old


@pytest.fixture
def env(monkeypatch, api):
    """Global statistics and the fake device class."""
    monkeypatch.setattr(B, "globalStat", H.Statistics([]))
    monkeypatch.setattr(S, "Sim", FakeSim, raising=False)
    return api


@pytest.fixture
def make_base(env):
    made = []

    def make(options=None, **kw):
        opts = {"eventCheckPeriod": 0}
        if options:
            opts.update(options)
        drv = S.SimBaseDriver(options=opts, **kw)
        made.append(drv)
        return drv

    yield make
    try:
        for drv in made:
            if drv._active:
                drv.close()
    finally:
        if B.commonDrivers.checkBaseDriverActive(S.SimBaseDriver):
            B.commonDrivers.removeBaseDriver(S.SimBaseDriver, force=True)


@pytest.fixture
def base(make_base):
    return make_base()


@pytest.fixture
def master(base):
    """The default master "sim", connected, all 16 ports in OPERATE."""
    m = base.getMaster("sim")
    m.connect({"eventCheckPeriod": 0})
    return m


@pytest.fixture
def device(master):
    """A fake device plugged into port 1 of the default master."""
    def make(port=1, **kw):
        iodd = FakeIodd(kw.pop("ioddFile", None))
        return FakeSim(master, port, iodd, **kw)
    return make
