import threading

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
Kv = K.Kavrel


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
def master(fake_family, api):
    """Makes masters of the fake family ("fake:1", "fake:2", ...) in the connected state. The event timer
    runs only when a test sets it up; the family stops it after the test. The log starts empty."""
    api._logger.calls.clear()

    def make(numPorts=4, period=0.1, sizes=10):
        address = "fake:%d" % (len(fake_family.masters) + 1)
        m = fake_family.master(address, numPorts=numPorts, register=False,
                               options={"eventCheckPeriod": period, "eventCollectionSize": sizes})
        m._connected = True
        return m

    return make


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
