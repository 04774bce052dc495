import pytest

from tarnvik.base import _KavrelBase as K

import ip_peers

H = K.Halvix
B = K.IoddBaseDriver


class StatRecord:
    """A moving statistic that keeps the values added to it."""

    def __init__(self):
        self.values = []

    def add(self, value):
        self.values.append(value)


class MasterStats:
    def __init__(self):
        for name in ("discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                     "discoveryAddrRepeats"):
            setattr(self, name, StatRecord())


class GlobalStats:
    def __init__(self):
        self.masters = {}

    def getMasterStatistics(self, drv, address):
        return self.masters.setdefault(address, MasterStats())


@pytest.fixture
def stats(monkeypatch):
    """Global statistics that keep what the discoveries record, per master address."""
    g = GlobalStats()
    monkeypatch.setattr(B, "globalStat", g)
    return g


@pytest.fixture
def http_peer():
    peer = ip_peers.HttpPeer()
    yield peer
    peer.close()


class HttpFamily(K.HttpBaseDriver):
    """An HTTP family as the vendor modules build one; its master information comes from `infos`
    (address: dict or exception)."""

    @staticmethod
    def driverName():
        return "FAM-HTTP"

    def __init__(self, options=None, timeout=5.0, infos=None):
        K.HttpBaseDriver.__init__(self, None, options, 0, timeout)
        self._masterThreadLocks = {}
        self._lastEventCheckTime = {}
        self._discoverRetries = 1
        self.infos = dict(infos or {})
        self.asked = []
        self._active = True
        self._version, self._build, self._datum = "1.0", "1", "2024-01-01"
        self.refreshOptions(options if options is not None else {"interfaces": "127.0.0.1"})

    def getMasterInfo(self, address, stat=None):
        self.asked.append(address)
        info = self.infos.get(address)
        if isinstance(info, BaseException):
            raise info
        if info is None:
            raise H.DriverException("no master at " + address)
        return info


@pytest.fixture
def http_family(api):
    drivers = []

    def make(*args, **kwargs):
        d = HttpFamily(*args, **kwargs)
        drivers.append(d)
        return d

    yield make
    for d in drivers:
        d._active = False
