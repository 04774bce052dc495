"""Fixtures of the ifm IP tests: the family's base driver, fake HTTP masters on loopback and masters on them."""

import pytest

import tarnvik.base.Halvix as H
from fake_ifm_ip import FakeIfmIp
from fixture_kit import keep_on_loopback
from ifm_ip_helpers import MASTER, OPTIONS, base_options, close_master, drop_base
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B


@pytest.fixture(autouse=True)
def discover_timeout():
    """The base driver's options set the class's discovery time-out: give later tests the class default."""
    old = K.IfmIpBaseDriver._discoverTimeout
    yield
    K.IfmIpBaseDriver._discoverTimeout = old


@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


@pytest.fixture
def make_base(api, stats, monkeypatch):
    keep_on_loopback(monkeypatch, K.IfmIpBaseDriver)
    made = []

    def make(**extra):
        drop_base()
        drv = K.IfmIpBaseDriver(options=base_options(**extra))
        made.append(drv)
        return drv

    yield make
    drivers = B.IoddBaseDriver.commonDrivers
    for address in list(drivers.getMasterAddresses()):
        m = drivers.getMasterDriver(address)
        if isinstance(m, MASTER):
            close_master(m)
    for drv in made:
        drv.close()
    drop_base()


@pytest.fixture
def base(make_base):
    return make_base()


@pytest.fixture
def fake():
    with FakeIfmIp() as f:
        yield f


@pytest.fixture
def open_master(base):
    made = []

    def make(fake, options=None, connect=False):
        opts = dict(OPTIONS, **(options or {}))
        m = base.getMaster(fake.host, {"ifm-IP": opts}, connect)
        made.append(m)
        return m

    yield make
    for m in made:
        close_master(m)
