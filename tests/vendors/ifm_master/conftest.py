"""Fixtures of the ifm master tests: a master driver whose `_sendRcv` the protocol model of fake_ifm.py
answers in process, with the transport hooks the master operations call stood in."""

import threading

import pytest

import fake_master
import tarnvik.base.Halvix as H
from fake_ifm import FakeIfm
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B


class IfmBase(K.IfmBaseDriver, fake_master.FakeBaseDriver):
    def __init__(self):
        fake_master.FakeBaseDriver.__init__(self)
        K.IfmBaseDriver.__init__(self)


class PeerMaster(K.IfmMasterDriver):
    """An ifm master on the model, with the transport's hooks recorded."""

    def __init__(self, model, base, address, num_ports=0):
        self.model = model
        self.processed = []
        self.comm_checks = []
        self.no_locks = []
        K.IfmMasterDriver.__init__(self, base, address, None, False, num_ports)
        self._commAddr = address
        self._commThreadLock = threading.Lock()
        self._eventCheckDisabled = 0
        self._lostDevice = [False] * 16
        self._wrongDevice = [False] * 16

    @staticmethod
    def driverName():
        return "IFM-PEER"

    @staticmethod
    def getBaseDriverType():
        return IfmBase

    def _sendRcv(self, address, data, stat, auth=None, noLock=False, timeout=0):
        self.no_locks.append(noLock)
        return self.model.handle(data)

    def _processEvent(self, port, ret, address, parseRawEvent, processMasterEvents=None, store=True):
        self.processed.append((port, ret, address, parseRawEvent, store))
        return ("event", port, bytes(ret))

    def _checkMasterComm(self, stat):
        self.comm_checks.append(stat)

    def disableEventChecking(self):
        self._eventCheckDisabled += 1

    def enableEventChecking(self):
        self._eventCheckDisabled -= 1

    def clearStatus(self, port):
        self._lostDevice[port] = False
        self._wrongDevice[port] = False


def forget(requests):
    del requests.requests[:]
    del requests.texts[:]


@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


@pytest.fixture
def num_ports():
    return 4


@pytest.fixture
def peer(num_ports):
    return FakeIfm(num_ports)


@pytest.fixture
def base():
    return IfmBase()


@pytest.fixture
def fresh_master(peer, base, stats, api):
    """Makes master drivers on the model, their ports not counted yet."""
    made = []

    def make():
        m = PeerMaster(peer, base, "ifm-peer-%d" % len(made))
        made.append(m)
        return m
    return make


@pytest.fixture
def master(fresh_master, peer):
    """A master with its ports counted (all in OPERATE); the requests of the count are forgotten."""
    m = fresh_master()
    m._getNumPorts()
    forget(peer)
    return m
