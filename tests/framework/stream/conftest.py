import queue
import threading

import matplotlib

matplotlib.use("Agg")

import pytest

import fake_master
from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver
M = K.IoddMasterDriver


class StreamMaster(fake_master.FakeMaster):
    """A fake master with a transport lock, a port to read and a buffer that the master streams into.

    `spec` is what `getStreamingSpec` answers; `startAnswer`, when set, replaces the start command's answer.
    `pd` is the process data in of every port (a value or an exception to raise).
    """

    isStreamingActive = M.isStreamingActive
    streamProcessDataStop = M.streamProcessDataStop

    def __init__(self, *args, **kwargs):
        fake_master.FakeMaster.__init__(self, *args, **kwargs)
        self._commThreadLock = threading.Lock()
        self._pdStreamEnd = False
        self.spec = (1, 10, 2550, 0.5)
        self.startAnswer = None
        self.pd = b"\x01\x02"
        self.reads = 0
        self.buffer = queue.Queue()
        self.events = []

    def readProcessData(self, ports, stat, noLock=False):
        self._call("readProcessData", ports, noLock=noLock)
        self.reads += 1
        return fake_master._answer(self.pd)

    def getStreamingSpec(self):
        return self.spec

    def streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None):
        self._call("streamProcessDataStartCmd", port, sampleTimeMs, timedSampling)
        if self.startAnswer is not None:
            return fake_master._answer(self.startAnswer)
        minDt, scale, maxDt, minDtTimedMs = self.spec
        dt, scale, timed = self._checkStreamSetup(sampleTimeMs, scale=scale, minDt=minDt, maxDt=maxDt,
                                                  minDtTimedMs=minDtTimedMs, timedSampling=timedSampling)
        self._pdStreamEnd = False
        return (-1 if timed else 0), dt * scale

    def streamProcessDataStopCmd(self):
        self._call("streamProcessDataStopCmd")

    def _hasData(self):
        return (not self.buffer.empty()), None

    def parseStreamProcessDataCmd(self, data, finish):
        try:
            item = self.buffer.get_nowait()
        except queue.Empty:
            if finish:
                self._pdStreamEnd = True
            return None
        return fake_master._answer(item)

    def disableEventChecking(self):
        self.events.append("disable")

    def enableEventChecking(self):
        self.events.append("enable")


class FakeIodd:
    """The device description of a device whose process data in is a record (or one value)."""

    def __init__(self, record=(("a", "UIntegerT"), ("b", "UIntegerT")), name="PD", type_="UIntegerT",
                 selected=True, decode=None):
        self.record = list(record) if record is not None else None
        self.name = name
        self.type = type_
        self.selected = selected
        self.decode = decode
        self.calls = []

    def getProcessDataSelection(self):
        self.calls.append("getProcessDataSelection")
        return 1 if self.selected else None

    def selectProcessData(self):
        self.calls.append("selectProcessData")
        self.selected = True

    def _getProcessDataInfoEx(self, selection, direction):
        if self.record is None:
            return {"type": self.type, "name": self.name}
        return {"type": "RecordT", "record": {k: {"type": t} for k, t in self.record}}

    def getProcessDataInfo(self, name):
        return {"type": "RecordT" if self.record is not None else self.type}

    def getProcessDataFields(self, sel, name):
        return {i: {"name": k} for i, (k, _) in enumerate(self.record or [])}

    def _parseProcessDataIn(self, data, readNamedValues=None):
        if self.decode is not None:
            return self.decode(data, readNamedValues)
        if self.record is None:
            return int.from_bytes(data, "big")
        return {k: data[i] for i, (k, _) in enumerate(self.record)}


@pytest.fixture
def stats(monkeypatch):
    stat = H.Statistics([])
    monkeypatch.setattr(B, "globalStat", stat)
    return stat


@pytest.fixture
def family(api, stats):
    fam = fake_master.FakeFamily()
    yield fam
    for m in fam.masters:
        if m._pdTimer:
            m._pdTimer.cancel()
            m._pdTimer.join(2)
            m._pdTimer = None
    fam.close()


@pytest.fixture
def master(family):
    m = family.master(cls=StreamMaster)
    yield m


@pytest.fixture
def counters():
    """The class-wide stream counters, checked to come back to their values."""
    before = (B._numStreamingActive, B._numStreamPlottingActive)
    yield lambda: (B._numStreamingActive - before[0], B._numStreamPlottingActive - before[1])
    B._numStreamingActive, B._numStreamPlottingActive = before


def wait_rows(m, n, timeout=5.0):
    import time
    end = time.monotonic() + timeout
    while len(m._pdTable.rows) < n and time.monotonic() < end:
        time.sleep(0.01)
    return len(m._pdTable.rows)
