"""Fixtures of the TMG IP family: fake masters on loopback and one base driver at a time.

`tmg_net(n)` starts n fake masters (`fake_tmg_ip.FakeTmgIpNet`) at 127.0.0.2 ...; `make_base(**options)`
constructs `TmgIpBaseDriver` on the loopback interface with a short "timeout" (0.2 s unless given);
`base` is one made with the defaults. Both hold the host-wide UDP lock, so parallel test runs on
this host take turns; the driver is closed and the fakes stopped after the test.
"""

import pytest

from fake_tmg_ip import FakeTmgIpNet, udp_lock

TIMEOUT = 0.2


@pytest.fixture
def udp_host():
    with udp_lock():
        yield


@pytest.fixture
def tmg_net(udp_host):
    nets = []

    def make(n=2, **kw):
        net = FakeTmgIpNet(n, **kw)
        nets.append(net)
        return net

    yield make
    for net in nets:
        net.close()


@pytest.fixture
def make_base(udp_host, api, K):
    drivers = []

    def make(**options):
        opts = {"interfaces": ["127.0.0.1"], "timeout": TIMEOUT}
        opts.update(options)
        drv = K.TmgIpBaseDriver(options=opts)
        drivers.append(drv)
        return drv

    yield make
    for drv in reversed(drivers):
        drv.close()


@pytest.fixture
def base(make_base):
    return make_base()
