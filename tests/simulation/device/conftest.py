"""Fixtures of the simulated device tests: devices on the fake master family of sim_fakes."""
import pytest

import host_api
from sim_fakes import B, H, S, FakeBaseDriver, FakeMasterDriver
import sim_iodd  # noqa: E402  (the examples folder is on the path through sim_fakes)


@pytest.fixture(autouse=True)
def sim_family(monkeypatch):
    """The fake master classes in the module, the global statistics and a host API."""
    monkeypatch.setattr(S, "SimMasterDriver", FakeMasterDriver, raising=False)
    monkeypatch.setattr(S, "SimBaseDriver", FakeBaseDriver, raising=False)
    monkeypatch.setattr(B, "globalStat", H.Statistics([S.Sim]))
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = host_api.ApiObject()
    yield
    H.CommonDriverManager.iodd = old


@pytest.fixture
def base():
    drv = FakeBaseDriver()
    B.commonDrivers.addBaseDriver(drv)
    yield drv
    B.commonDrivers.removeBaseDriver(FakeBaseDriver, True)


@pytest.fixture
def make_master(base):
    made = []

    def make(address="sim0", **kw):
        m = FakeMasterDriver(base, address, **kw)
        made.append(m)
        return m
    yield make
    for m in made:
        m.close()


@pytest.fixture
def master(make_master):
    return make_master()


@pytest.fixture
def make_iodd():
    def make(**kw):
        kw.setdefault("logger", sim_iodd.QuietLogger(-1))
        return sim_iodd.SimIodd(**kw)
    return make


@pytest.fixture
def iodd(make_iodd):
    return make_iodd()


@pytest.fixture
def make_core(base):
    """A device core without master, from an IODD object."""
    def make(iodd=None, **kw):
        return S.SimCore(None, None, iodd if iodd is not None else sim_iodd.SimIodd(logger=sim_iodd.QuietLogger(-1), **kw),
                         base)
    return make


@pytest.fixture
def make_sim(master, make_iodd):
    """A device plugged into port `port` of the fake master."""
    def make(port=0, iodd=None, **kw):
        iodd = iodd if iodd is not None else make_iodd(**kw)
        return iodd.bind(S.Sim(master, port, iodd))
    return make
