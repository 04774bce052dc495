import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from fake_master import FakeIpBaseDriver, FakeUsbMaster  # noqa: E402
from tarnvik.base import _KavrelBase as K

M = K.IoddMasterDriver


@pytest.fixture
def updaters(monkeypatch):
    """Records each call of the master driver's static master-state updaters by name, then runs it."""
    calls = []

    def spy(name, real):
        def update(mode, code, instance, address, port, wrongDevice, lostDevice):
            calls.append((name, mode, code, instance, address, port))
            return real(mode, code, instance, address, port, wrongDevice, lostDevice)
        return staticmethod(update)

    monkeypatch.setattr(M, "_processMasterTmgEventsState", spy("tmg", M._processMasterTmgEventsState))
    monkeypatch.setattr(M, "_processMasterStdEventsState", spy("std", M._processMasterStdEventsState))
    return calls


@pytest.fixture
def usb(api):
    """A USB master of the fake family."""
    return FakeUsbMaster()


@pytest.fixture
def ip():
    """An IP base driver of the fake family."""
    return FakeIpBaseDriver()
