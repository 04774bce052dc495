"""Fixtures of the TMG USB tests: the family's base driver, the fake master and masters connected to it."""

import pytest

import tarnvik.base.Halvix as H
from fake_tmg_usb import FakeTmgUsb
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B
from tmg_usb_helpers import MASTER, OPTIONS, LinkMaster, close_master
from usb_registry import checked_masters, fresh_base


@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


def _forget(address, m):
    B.IoddBaseDriver.commonDrivers.removeMasterDriver(address, True)


@pytest.fixture
def base(api, stats):
    yield from fresh_base(K.TmgUsbSerialBaseDriver, MASTER, _forget)


@pytest.fixture
def fake():
    with FakeTmgUsb() as f:
        yield f


def _settle(fake):
    fake.wait_requests(1)
    fake.requests.clear()
    fake.tmg.requests.clear()


@pytest.fixture
def connect(base):
    """Connects a `LinkMaster` to a fake master (with `check`: nothing of the ports is read)."""
    yield from checked_masters(base, LinkMaster, OPTIONS, close_master, _settle)


@pytest.fixture
def master(connect, fake):
    return connect(fake)
