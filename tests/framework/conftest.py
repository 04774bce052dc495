import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver


class Family(B):
    """A minimal driver family as the vendor modules build them."""

    @staticmethod
    def driverName():
        return "FAM-IP"

    def __init__(self, options=None, portNumbering=0, version="1.2"):
        if B.commonDrivers.checkBaseDriverActive(type(self)):
            raise H.DriverException(self.driverName() + " already active.")
        B.__init__(self, None, options, portNumbering)
        self._version, self._build, self._datum = version, "42", "2024-01-01"
        self._active = True
        self.refreshOptions(options)
        B.commonDrivers.addBaseDriver(self)


@pytest.fixture
def family(registry, monkeypatch):
    """Makes drivers of `Family`, registered in a fresh registry that the base driver class uses."""
    monkeypatch.setattr(B, "commonDrivers", registry)
    drivers = []

    def make(*args, **kwargs):
        d = Family(*args, **kwargs)
        drivers.append(d)
        return d

    make.cls = Family
    yield make
    for d in drivers:
        d.close()


@pytest.fixture
def stats(monkeypatch):
    """The global statistics that the vendor module would install."""
    stat = H.Statistics([])
    monkeypatch.setattr(B, "globalStat", stat)
    return stat


@pytest.fixture
def fake_family(api, stats):
    """The fake master family (fixtures/fake_master.py), registered; its masters leave the registry after the test."""
    import fake_master
    fam = fake_master.FakeFamily()
    yield fam
    fam.close()


@pytest.fixture
def no_sleep(monkeypatch):
    """Replaces the pauses of the framework by a record of them."""
    pauses = []
    monkeypatch.setattr(K.time, "sleep", pauses.append)
    return pauses
