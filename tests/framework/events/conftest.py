import collections
import threading

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
Kv = K.Kavrel


class FakeBase:
    debugEventTimer = 0


class FakeMaster(K.IoddMasterDriver):
    """A master driver with the members the event handling reads, and a scripted event buffer."""

    @staticmethod
    def driverName():
        return "FAKE"

    @staticmethod
    def getMinEventCheckPeriod():
        return 0.1

    @staticmethod
    def getDefaultEventCheckPeriod():
        return 0.5

    def __init__(self, numPorts=4, period=0.05, sizes=10):
        self.baseDrv = FakeBase()
        self.address = "fake:1"
        self.numPorts = numPorts
        self._connected = True
        self._threadLock = K.IoddBaseDriver.getThreadingLock()
        self._eventTimer = None
        self._eventTimerCbActive = False
        self._nConnErr = 0
        self._eventCallback = None
        self._eventCallbacks = None
        self._eventCollectionSizes = sizes
        self._eventCollections = None
        self.eventCollectionFifo = None
        self.eventCollectionOrder = collections.deque()
        self.eventOrder = collections.deque()
        self._waitEvents = {}
        self._waitEventRets = {}
        self._eventCheckPeriod = period
        # Scripted transport: buffered (port, drvev, dioEvent), or exceptions raised by readEvent.
        self.buffer = collections.deque()
        self.reads = []
        self.connErr = False
        self.masterNames = {}

    def connected(self):
        return self._connected

    def hasConnectionError(self):
        return self.connErr

    def readEvent(self, port=None, timeout=0):
        self.reads.append((port, timeout))
        if not self.buffer:
            return None, None, False
        item = self.buffer[0]
        if isinstance(item, BaseException):
            self.buffer.popleft()
            raise item
        if port is not None:
            item = next((e for e in self.buffer if e[0] == port), None)
            if item is None:
                return None, None, False
        self.buffer.remove(item)
        return item

    def getStatusEventAvailable(self, port=None):
        ports = [e[0] for e in self.buffer if isinstance(e, tuple)]
        return [p in ports for p in range(self.numPorts)]

    def isMasterEventCode(self, code):
        return code in self.masterNames

    def getMasterEventName(self, code, mode=None):
        return K.IoddMasterDriver.getMasterEventNameEx(self.masterNames, code, mode)

    def push(self, port, code=0x1800, source=Kv.EventSource.PORT, mode=Kv.EventMode.APPEARED, text=None,
             dio=False, count=1, time=1.5, evtype=Kv.EventType.WARNING):
        drvev = (code, evtype, mode, source, count, time, text)
        self.buffer.append((port, drvev, dio))
        return drvev


def drv_event(code=0x1800, evtype=Kv.EventType.WARNING, mode=Kv.EventMode.APPEARED, source=Kv.EventSource.PORT,
              count=1, time=1.5, text=None):
    return (code, evtype, mode, source, count, time, text)


@pytest.fixture
def event():
    """Builds a driver event tuple."""
    return drv_event


@pytest.fixture
def logger(api):
    return api._logger


@pytest.fixture
def master(api):
    masters = []

    def make(*args, **kwargs):
        m = FakeMaster(*args, **kwargs)
        masters.append(m)
        return m

    yield make
    for m in masters:
        if m._eventTimer is not None:
            with m._threadLock:
                m._stopEventTimer()


@pytest.fixture
def locked():
    """Runs a call with the master's lock held, as the callers of the unlocked operations do."""

    def run(m, fn, *args, **kwargs):
        with m._threadLock:
            return fn(*args, **kwargs)

    return run


@pytest.fixture
def thread_errors(monkeypatch):
    seen = []
    monkeypatch.setattr(threading, "excepthook", lambda args: seen.append(args.exc_value))
    return seen
