"""Fixtures of the TMG IP family: fake masters on loopback and one base driver at a time.

`tmg_net(n)` starts n fake masters (`fake_tmg_ip.FakeTmgIpNet`) at `fake_tmg_ip.address(2)` ...;
`make_base(**options)` constructs `TmgIpBaseDriver` on the loopback interface with a short "timeout" (0.2 s
unless given); `base` is one made with the defaults. The base driver binds a free UDP port instead of 2000
and the fake masters live in an address block of this process, so test runs on one host never meet. The
driver is closed and the fakes stopped after the test.
"""

import pytest

from fake_tmg_ip import FakeTmgIpNet, private_port
from fixture_kit import keep_on_loopback, made_by

TIMEOUT = 0.2


@pytest.fixture
def udp_host(monkeypatch, K):
    private_port(monkeypatch, K.TmgIpBaseDriver)


@pytest.fixture
def tmg_net(udp_host):

    def new(n=2, **kw):
        return FakeTmgIpNet(n, **kw)

    yield from made_by(new)


@pytest.fixture
def make_base(udp_host, api, K, monkeypatch):
    keep_on_loopback(monkeypatch, K.TmgIpBaseDriver)

    def new(**options):
        opts = {"interfaces": ["127.0.0.1"], "timeout": TIMEOUT}
        opts.update(options)
        return K.TmgIpBaseDriver(options=opts)

    yield from made_by(new, newest_first=True)


@pytest.fixture
def base(make_base):
    return make_base()
