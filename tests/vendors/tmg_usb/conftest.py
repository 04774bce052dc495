"""Fixtures of the TMG USB tests: the family's base driver, the fake master and masters connected to it."""

import pytest

import tarnvik.base.Halvix as H
from fake_tmg_usb import FakeTmgUsb
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B
from tmg_usb_helpers import MASTER, OPTIONS, LinkMaster, close_master


@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


def _forget_masters():
    drivers = B.IoddBaseDriver.commonDrivers
    for address in list(drivers.getMasterAddresses()):
        drv = drivers.getMasterDriver(address)
        if isinstance(drv, MASTER):
            drivers.removeMasterDriver(address, True)


@pytest.fixture
def base(api, stats):
    drivers = B.IoddBaseDriver.commonDrivers
    if drivers.checkBaseDriverActive(K.TmgUsbSerialBaseDriver):
        drivers.removeBaseDriver(K.TmgUsbSerialBaseDriver, force=True)
    drv = K.TmgUsbSerialBaseDriver()
    yield drv
    _forget_masters()
    drv.close()


@pytest.fixture
def fake():
    with FakeTmgUsb() as f:
        yield f


@pytest.fixture
def connect(base):
    """Connects a `LinkMaster` to a fake master (with `check`: nothing of the ports is read)."""
    made = []

    def make(fake, options=None, cls=LinkMaster):
        opts = dict(OPTIONS, **(options or {}))
        m = cls(base, fake.name, opts)
        made.append(m)
        m.connect(opts, check=True)
        fake.wait_requests(1)
        fake.requests.clear()
        fake.tmg.requests.clear()
        return m

    yield make
    for m in made:
        close_master(m)


@pytest.fixture
def master(connect, fake):
    return connect(fake)
