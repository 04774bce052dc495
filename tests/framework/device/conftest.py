"""The device facade and the common master logic on the fake master family, with a fake clock."""
import pytest

from fake_master import FakeCommonMaster


class Clock:
    """time.monotonic and time.sleep of the module code: sleeping advances the clock at once."""

    def __init__(self):
        self.now = 1000.0
        self.sleeps = []

    def monotonic(self):
        return self.now

    def sleep(self, secs):
        self.sleeps.append(secs)
        self.now += secs


@pytest.fixture
def clock(monkeypatch):
    import time
    c = Clock()
    monkeypatch.setattr(time, "monotonic", c.monotonic)
    monkeypatch.setattr(time, "sleep", c.sleep)
    return c


def page_of(vendor=0x0123, device=0x000102, pd_in=0x48, pd_out=0x82, cap=0x1B, rev=0x11):
    return bytes([0, 0x17, 0x40, cap, rev, pd_in, pd_out, vendor >> 8, vendor & 0xFF,
                  device >> 16, (device >> 8) & 0xFF, device & 0xFF, 0, 0, 0, 0])


@pytest.fixture
def fake(fake_family, api, clock):
    """Makes vendor masters of the fake family (`FakeCommonMaster`), with the fake clock in place; the log
    starts empty."""
    api._logger.calls.clear()

    def make(**kwargs):
        return fake_family.master(kwargs.pop("address", "10.0.0.1"), FakeCommonMaster, **kwargs)

    return make


@pytest.fixture
def page():
    """Builds a direct parameter page 1."""
    return page_of
