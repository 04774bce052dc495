"""Fixtures of the ifm core tests: the protocol model, a recording send function and a master core on it."""

import pytest

import fake_master
import tarnvik.base.Halvix as H
from fake_ifm import FakeIfm
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B


class Recorder:
    """A send function that records its calls and answers from the model (or from `replies`)."""

    def __init__(self, model):
        self.model = model
        self.calls = []

    def __call__(self, address, text, stat, auth, noLock, timeout):
        self.calls.append((address, text, stat, auth, noLock, timeout))
        return self.model.handle(text)

    @property
    def texts(self):
        return [c[1] for c in self.calls]


class IfmBase(K.IfmBaseDriver, fake_master.FakeBaseDriver):
    def __init__(self):
        fake_master.FakeBaseDriver.__init__(self)
        K.IfmBaseDriver.__init__(self)


class CoreMaster(K.IfmMasterDriver):
    """An ifm master driver whose send function is the model's."""

    def __init__(self, model, base, num_ports=4):
        self.model = model
        self.locks = []
        K.IfmMasterDriver.__init__(self, base, "ifm-core", None, False, num_ports)
        self._commAddr = "ifm-core"
        self.commands = K.IfmMasterDriver.IfmMasterCommands(self)

    @staticmethod
    def driverName():
        return "IFM-CORE"

    @staticmethod
    def getBaseDriverType():
        return IfmBase

    def _sendRcv(self, address, data, stat, auth=None, noLock=False, timeout=0):
        self.locks.append(noLock)
        return self.model.handle(data)


@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


@pytest.fixture
def model():
    return FakeIfm()


@pytest.fixture
def send(model):
    return Recorder(model)


@pytest.fixture
def base():
    return IfmBase()


@pytest.fixture
def master(model, base, stats, api):
    return CoreMaster(model, base)


@pytest.fixture
def make_master(base, stats, api):
    """Builds further master cores on a model."""
    return lambda model, num_ports=4: CoreMaster(model, base, num_ports)
