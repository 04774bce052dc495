"""Fixtures of the Nubix IP family: fake masters on loopback and one base driver at a time.

`nubix_net(n)` starts n fake masters (`fake_nubix_ip.FakeNubixIp`) at address(2) ...; `make_base(**options)`
constructs `NubixIpBaseDriver` (or the subclass `cls`) on the loopback interface with a short "timeout" and small retry counts;
`base` is one made with those. The base driver binds a free UDP port instead of 5010 and the fakes live in
an address block of this process, so test runs on one host never meet. Everything is closed afterwards.
"""
import pytest

from fake_nubix_ip import FakeNubixIp, Stray, address, private_port
from fixture_kit import keep_on_loopback

TIMEOUT = 0.1
OPTIONS = {"interfaces": ["127.0.0.1"], "timeout": TIMEOUT, "sendRetries": 2, "receiveRetries": 2}


@pytest.fixture
def udp_host(monkeypatch, K):
    private_port(monkeypatch, K.NubixIpBaseDriver)


@pytest.fixture
def nubix_net(udp_host):
    fakes = []

    def make(n=1, first=2):
        made = [FakeNubixIp(address(first + i)) for i in range(n)]
        fakes.extend(made)
        return made

    yield make
    for f in fakes:
        f.close()


@pytest.fixture
def fake(nubix_net):
    return nubix_net(1)[0]


@pytest.fixture
def stray(udp_host):
    s = Stray()
    yield s
    s.close()


@pytest.fixture
def make_base(udp_host, api, K, monkeypatch):
    keep_on_loopback(monkeypatch, K.NubixIpBaseDriver)
    drivers = []

    def make(cls=None, **options):
        opts = dict(OPTIONS)
        opts.update(options)
        drv = (cls or K.NubixIpBaseDriver)(options=opts)
        drivers.append(drv)
        return drv

    yield make
    for drv in reversed(drivers):
        for m in list(K.IoddBaseDriver.commonDrivers.getMasterDrivers()):
            if getattr(m, "baseDrv", None) is drv:
                try:
                    if m.connected():
                        m.disconnect(force=True)
                except Exception:
                    pass
                K.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address, True)
        drv.close()


@pytest.fixture
def base(make_base):
    return make_base()


@pytest.fixture
def master(base, fake, K):
    """A connected master driver of the fake at address(2)."""
    return K.NubixIpMasterDriver(base, fake.address, base.getOptions(None), True)


@pytest.fixture(scope="session")
def H():
    import tarnvik.base.Halvix as module
    return module
