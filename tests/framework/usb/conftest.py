import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
import usb_family  # noqa: E402
from usb_family import QUIET, FakeUsbBase, Link  # noqa: E402
from usb_registry import unregister_usb_family  # noqa: E402
from tarnvik.base import _KavrelBase as K  # noqa: E402

H = K.Halvix
B = K.IoddBaseDriver


@pytest.fixture
def stats(monkeypatch):
    stat = H.Statistics([usb_family.FakeUsbSerial])
    monkeypatch.setattr(B, "globalStat", stat)
    return stat


@pytest.fixture
def links(listed):
    """Makes pseudo-terminal masters; each is listed unless `listed=False`."""
    made = []

    def make(*args, listed_=True, **kwargs):
        link = Link(*args, **kwargs)
        made.append(link)
        if listed_:
            listed.append(link.record)
        return link

    yield make
    for link in made:
        link.close()


def _unregister_all():
    unregister_usb_family(usb_family.FakeUsbMaster, FakeUsbBase, drop_ports=True)


@pytest.fixture
def base(api, stats, listed):
    """The family's base driver; every master it made leaves the registry afterwards, its port closed."""
    _unregister_all()
    drv = FakeUsbBase()
    yield drv
    _unregister_all()


@pytest.fixture
def link(links):
    return links()


@pytest.fixture
def master(base, link):
    """A connected master of four ports (INACTIVE) on one link."""
    return base.getMaster(link.name, dict(QUIET), connect=True)


@pytest.fixture
def pauses(monkeypatch):
    """Replaces the framework's pauses by a record of them."""
    made = []
    monkeypatch.setattr(K.time, "sleep", made.append)
    return made
