"""Fixtures of the ifm USB tests: the family's base driver, the fake pty master and masters on it."""

import pytest

import tarnvik.base.Halvix as H
from fake_ifm_usb import FakeIfmUsb
from ifm_usb_helpers import MASTER, OPTIONS, close_master
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


@pytest.fixture
def base(api, stats):
    drivers = B.IoddBaseDriver.commonDrivers
    if drivers.checkBaseDriverActive(K.IfmUsbSerialBaseDriver):
        drivers.removeBaseDriver(K.IfmUsbSerialBaseDriver, force=True)
    drv = K.IfmUsbSerialBaseDriver()
    yield drv
    for address in list(drivers.getMasterAddresses()):
        m = drivers.getMasterDriver(address)
        if isinstance(m, MASTER):
            close_master(m)
    drv.close()


@pytest.fixture
def fake():
    with FakeIfmUsb() as f:
        yield f


@pytest.fixture
def open_master(base):
    """Builds a master on a fake (its probe: port opened, identity read, port closed), then connects it
    without the port count (`check`)."""
    made = []

    def make(fake, options=None):
        opts = dict(OPTIONS, **(options or {}))
        m = MASTER(base, fake.name, opts)
        made.append(m)
        m.connect(opts, check=True)
        fake.wait_requests(len(fake.requests))
        fake.requests.clear()
        fake.model.requests.clear()
        return m

    yield make
    for m in made:
        close_master(m)


@pytest.fixture
def master(open_master, fake):
    return open_master(fake)
