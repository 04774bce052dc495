"""Fixtures of the Turck IP family: a fake master on its own loopback address and one base driver.

`fake` is a `fake_turck_tcp.FakeTurckTcp` (4 ports); `make_fake(**kw)` makes more. `base` is a
`TurckIpBaseDriver` with a short TCP time-out, closed after the test; `master` is a connected master
driver on `fake` (event checking off), disconnected after the test; `make_master(fake, **options)`
opens more. `host` is a host API object that describes the indices 16 to 24, installed for the test.
"""

import pytest

from fake_turck_tcp import FakeTurckTcp
from fixture_kit import LOOPBACK, keep_on_loopback, made_by

TIMEOUT = 0.3


class Api:
    def __init__(self, logger, described=range(16, 25)):
        self._logger = logger
        self.described = set(described)

    def _getIndexVar(self, index):
        return {"name": "idx%d" % index} if index in self.described else None


@pytest.fixture
def host(api, monkeypatch):
    import tarnvik.base.Halvix as H

    h = Api(api._logger)
    monkeypatch.setattr(H.CommonDriverManager, "iodd", h)
    return h


@pytest.fixture
def make_fake():
    yield from made_by(FakeTurckTcp)


@pytest.fixture
def fake(make_fake):
    return make_fake()


@pytest.fixture
def base(api, K, monkeypatch):
    keep_on_loopback(monkeypatch, K.TurckIpBaseDriver)
    drv = K.TurckIpBaseDriver(options={"interfaces": LOOPBACK})
    yield drv
    drv.close()


@pytest.fixture
def make_master(base, K):
    masters = []

    def make(peer, connect=True, **options):
        opts = {"tcpTimeout": TIMEOUT, "activatePorts": "off"}
        opts.update(options)
        m = K.TurckIpMasterDriver(base, peer.address, opts, connect)
        masters.append(m)
        return m

    yield make
    for m in masters:
        try:
            m._stopConnRefresh()
            if m._connected:
                m.disconnect(force=True)
            elif m.sock is not None:
                m.sock.close()
                m.sock = None
        except Exception:
            pass
        try:
            K.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address, force=True)
        except Exception:
            pass


@pytest.fixture
def master(make_master, fake):
    return make_master(fake)
