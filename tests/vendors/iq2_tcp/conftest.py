"""Fixtures of the IQ2 IP family: fake IQ2 masters on 127.x.y.n:10001 and one base driver at a time.

`iq2_base` is an `Iq2IpBaseDriver` on the loopback interface whose discovery socket binds a free port
instead of 30718; `fake_tcp(**kw)` starts a fake master (`FakeIq2Tcp`) at a fresh address of this process's
block; `master` is a connected `Iq2IpMasterDriver` on one, with a "tcpTimeout" a busy machine stays within. Everything is closed
after the test.
"""
import pytest

from fake_iq2_net import FakeIq2Tcp
from fixture_kit import drop_masters, keep_on_loopback, made_by

TIMEOUT = 2.0  # long enough for a busy machine; tests of time-outs set their own


def _init_udp(self, bindPort):
    import tarnvik.base._KavrelBase as KB
    self.askedUdpPort = bindPort
    KB.UdpBaseDriver.initUdp(self, 0)


@pytest.fixture
def udp_private(monkeypatch, K):
    monkeypatch.setattr(K.Iq2IpBaseDriver, "initUdp", _init_udp)


@pytest.fixture
def make_base(udp_private, api, K, monkeypatch):
    keep_on_loopback(monkeypatch, K.Iq2IpBaseDriver)

    def new(**options):
        opts = {"interfaces": ["127.0.0.1"]}
        opts.update(options)
        return K.Iq2IpBaseDriver(options=opts)

    yield from made_by(new, newest_first=True)


@pytest.fixture
def iq2_base(make_base):
    return make_base()


@pytest.fixture
def fake_tcp():
    yield from made_by(FakeIq2Tcp)


@pytest.fixture
def masters():
    made = []
    yield made
    import tarnvik.base._KavrelBase as KB
    drop_masters(made, KB)


@pytest.fixture
def open_master(iq2_base, fake_tcp, masters, K):
    def make(connect=True, options=None, **kw):
        peer = fake_tcp(**kw)
        opts = {"tcpTimeout": TIMEOUT, "activatePorts": "off"}
        opts.update(options or {})
        m = K.Iq2IpMasterDriver(iq2_base, peer.host, opts, connect)
        masters.append(m)
        return m, peer

    return make


@pytest.fixture
def master(open_master):
    return open_master()


@pytest.fixture(scope="session")
def H():
    import tarnvik.base.Halvix as module
    return module
