"""Fixtures of the ifm USB tests: the family's base driver, the fake pty master and masters on it."""

import pytest

import tarnvik.base.Halvix as H
from fake_ifm_usb import FakeIfmUsb
from ifm_usb_helpers import MASTER, OPTIONS, close_master
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B
from usb_registry import checked_masters, fresh_base


@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


@pytest.fixture
def base(api, stats):
    yield from fresh_base(K.IfmUsbSerialBaseDriver, MASTER, lambda address, m: close_master(m))


@pytest.fixture
def fake():
    with FakeIfmUsb() as f:
        yield f


def _settle(fake):
    fake.wait_requests(len(fake.requests))
    fake.requests.clear()
    fake.model.requests.clear()


@pytest.fixture
def open_master(base):
    """Builds a master on a fake (its probe: port opened, identity read, port closed), then connects it
    without the port count (`check`)."""
    yield from checked_masters(base, MASTER, OPTIONS, close_master, _settle)


@pytest.fixture
def master(open_master, fake):
    return open_master(fake)
