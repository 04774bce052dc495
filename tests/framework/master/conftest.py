import pytest

import fake_master
from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver


@pytest.fixture
def stats(monkeypatch):
    """The global statistics that the vendor module would install."""
    stat = H.Statistics([])
    monkeypatch.setattr(B, "globalStat", stat)
    return stat


@pytest.fixture
def family(api, stats):
    fam = fake_master.FakeFamily()
    yield fam
    fam.close()


@pytest.fixture
def master(family):
    return family.master()


@pytest.fixture
def no_sleep(monkeypatch):
    """Replaces the pauses of the framework by a record of them."""
    pauses = []
    monkeypatch.setattr(K.time, "sleep", pauses.append)
    return pauses
