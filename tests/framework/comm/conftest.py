import os
import sys

import pytest

sys.path.insert(0, os.path.dirname(__file__))
from comm_helpers import Ip, Usb  # noqa: E402
from tarnvik.base import _KavrelBase as K

M = K.IoddMasterDriver


@pytest.fixture
def updaters(monkeypatch):
    """Stand-ins for the master driver's static master-state updaters; each call is recorded by name."""
    calls = []

    def make(name):
        def update(mode, code, instance, address, port, wrongDevice, lostDevice):
            calls.append((name, mode, code, instance, address, port))
            wrongDevice[port] = name == "tmg"
            lostDevice[port] = True
        return staticmethod(update)

    monkeypatch.setattr(M, "_processMasterTmgEventsState", make("tmg"))
    monkeypatch.setattr(M, "_processMasterStdEventsState", make("std"))
    return calls



@pytest.fixture
def usb():
    return Usb()


@pytest.fixture
def ip():
    return Ip()
