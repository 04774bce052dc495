"""Simulated devices on a small fake simulated master.

The fake master base driver, driver and core do what the device side asks of them; the module's
own master classes take their place once they exist.
"""
import os
import sys
import threading

import pytest

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "examples"))

import sim_iodd  # noqa: E402
from tarnvik.base import _KavrelSim as S  # noqa: E402

K = S
H = S.Halvix
B = S.IoddBaseDriver
M = S.IoddMasterDriver
Mode = M.Mode
EvT, EvM, EvS = S.Kavrel.EventType, S.Kavrel.EventMode, S.Kavrel.EventSource


class FakeBaseDriver:
    """The simulation base driver as the devices use it."""

    def __init__(self):
        self._threadLock = threading.Lock()
        self._active = True
        self.unplugged = []
        self.masters = []

    @staticmethod
    def driverName():
        return "Sim"

    def isValid(self):
        return self._active

    def checkValid(self):
        if not self._active:
            raise H.DriverException(
                "Simulation base and its components are invalid. Please create new simulation components!")

    def close(self):
        self._active = False

    def getDriverInfo(self):
        return {"name": "Sim", "version": "9.8.7", "build": "1", "date": "today"}

    def getDriverVersion(self):
        return self.getDriverInfo()["version"]

    def addUnpluggedSimDevice(self, simdrv):
        if simdrv in self.unplugged:
            raise H.DriverException("Simulation device already registered")
        self.unplugged.append(simdrv)

    def _deleteUnpluggedSimDevice(self, sim):
        if sim not in self.unplugged:
            raise H.DriverException("Simulation device not found")
        self.unplugged.remove(sim)

    def getSimMasterDrivers(self, address=None):
        if address is None:
            return list(self.masters)
        for m in self.masters:
            if m.address == address:
                return m
        raise H.VarneloException('Simulation master "%s" not found.' % address)


class FakeMasterCore:
    def __init__(self, numPorts, eventMode):
        n = numPorts
        self.numPorts = n
        self._masterEventMode = eventMode
        self._cfgPortMode = [Mode.OPERATE] * n
        self._cfgInspLevel = [0] * n
        self._cfgVid = [0] * n
        self._cfgDid = [0] * n
        self._cfgPdInBytes = [32] * n
        self._cfgPdOutBytes = [32] * n
        self._cfgDsMode = [M.DataStorageCfg.DISABLED] * n
        self._iolMode = [2] * n
        self._dataStorage = [None] * n
        self.pdOut = [bytearray(1) for _ in range(n)]
        self.evPdOutStatus = [[False, False] for _ in range(n)]
        self.devices = {}

    def getSimNewPort(self):
        for p in range(self.numPorts):
            if p not in self.devices:
                return p
        raise H.DriverException("Maximum number of ports exceeded: %d" % self.numPorts)

    def _useTmgEvents(self):
        return self._masterEventMode == "TMG"

    def _unplugSimDevice(self, sim):
        if self.devices.get(sim.port) is not sim:
            raise H.DriverException("No simulation device available at port %s" % sim.port)
        del self.devices[sim.port]
        self.pdOut[sim.port] = bytearray(1)
        sim.master = None
        sim.core.master = None
        sim.core._pluggedin = False

    def _getDsConfig(self, port):
        return int(self._cfgDsMode[port])

    def _isDsInvalid(self, dsCfg, port):
        return M.DataStorageCfg(dsCfg).hasUpOrDownload() and self._dataStorage[port] is None

    def getWriteProcessData(self, ports, stat=None):
        return self.pdOut[ports]

    def getStatusEventAvailable(self, port=None):
        return self.evPdOutStatus[port][0]


class FakeMasterDriver:
    """A simulated master driver: records events and data-storage commands."""

    def __init__(self, base, address="sim0", numPorts=4, eventMode="STD"):
        self.baseDrv = base
        self.address = address
        self.core = FakeMasterCore(numPorts, eventMode)
        self._connected = True
        self._plugged = True
        self._valid = True
        self.events = []
        self.dsCommands = []
        self.disconnects = []
        self.portConfigs = []
        self._masterInfo = None
        base.masters.append(self)
        B.commonDrivers.addActiveMasterDriver(address, self)

    @staticmethod
    def getBaseDriverType():
        return FakeBaseDriver

    def connected(self):
        return self._connected

    def disconnect(self, options=None, force=False, removeDriverOrigin=False):
        self._connected = False

    def close(self):
        if self.address in B.commonDrivers.getActiveMasterAddresses():
            B.commonDrivers.removeActiveMasterDriver(self.address, True)

    def isValid(self):
        return self._valid and self.baseDrv.isValid()

    def checkValid(self):
        self.baseDrv.checkValid()

    def pluggedin(self):
        return self._plugged

    def getMasterInfo(self):
        if not (self._connected and self._plugged):
            raise H.CommunicationFailedError()
        return {"Product Name": "Simulated master", "address": self.address}

    def getSimNewPort(self):
        return self.core.getSimNewPort()

    def addSimDevice(self, simdrv, port=None):
        self.checkValid()
        port = simdrv.port if port is None else port
        if port in self.core.devices:
            raise H.DriverException("Simulation device at port %s already connected" % port)
        if not 0 <= port < self.core.numPorts:
            raise H.DriverException("Port out of range: %s" % port)
        self.core.devices[port] = simdrv
        for obj in (simdrv, simdrv.core):
            obj.master = self
            obj.port = port

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=None, outBytes=None, *args):
        self.portConfigs.append((port, pinCQ, pinDIO, inBytes, outBytes))
        if pinCQ is not None:
            self.core._cfgPortMode[port] = pinCQ
        if inBytes is not None:
            self.core._cfgPdInBytes[port] = inBytes
        if outBytes is not None:
            self.core._cfgPdOutBytes[port] = outBytes

    def triggerEvent(self, port, code, evtype, mode, source=EvS.MASTER, delay=0):
        def file():
            self.events.append((port, code, evtype, mode, source))
            self.core.evPdOutStatus[port][0] = True
        if delay > 0:
            threading.Timer(delay, file).start()
        else:
            file()

    def getStatusEventAvailable(self, port):
        return self.core.getStatusEventAvailable(port)

    def getWriteProcessData(self, ports, stat=None):
        return self.core.getWriteProcessData(ports, stat)

    def dataStorageCommand(self, port, cmd, iodd=None):
        self.dsCommands.append((port, cmd))

    def _disconnectDefault(self, ports, options=None, check=True, iodd=None):
        self.disconnects.append((ports, options))
        if options and not check and "disconnectPortMode" in options:
            self.core._cfgPortMode[ports] = Mode.fromStr(options["disconnectPortMode"])

    def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
        page = self.core.devices[port].core.read(0)
        return S.Kavrel.parseDirectParameterPage(page)


def _read_page1(self):
    # Stands in for the facade's page-1 read until it is built.
    page1, pdIn, pdOut, *rest = self.master.readPage1(self.port, self.iodd)
    self._page1 = page1
    self.pdInByteLength, self.pdOutByteLength = pdIn, pdOut


def _built(call):
    try:
        call()
    except H.NotImplementedYet:
        return False
    except Exception:
        pass
    return True


READ_PAGE1_BUILT = _built(lambda: S.Kavrel._connectReadPage1(object.__new__(S.Sim)))
IDENT_NAME_BUILT = _built(lambda: M.getIdentName(16, None))
IDENT_NAMES = ("vendorName", "vendorText", "productName", "productId", "productText", "serialNumber",
               "hardwareRevision", "firmwareRevision", "applicationSpecificTag")


def _ident_name(index, var=None):
    # Stands in for the master driver's name table until it is built.
    if 16 <= index <= 24:
        return IDENT_NAMES[index - 16]
    if var:
        return var["name"]
    return "Index " + str(index)


@pytest.fixture(autouse=True)
def sim_family(monkeypatch):
    """The fake master classes in the module (while it has none), the global statistics and a host API."""
    if not hasattr(S, "SimMasterDriver") or getattr(S.SimMasterDriver, "_fake", False):
        FakeMasterDriver._fake = True
        monkeypatch.setattr(S, "SimMasterDriver", FakeMasterDriver, raising=False)
        monkeypatch.setattr(S, "SimBaseDriver", FakeBaseDriver, raising=False)
    if not READ_PAGE1_BUILT:
        monkeypatch.setattr(S.Kavrel, "_connectReadPage1", _read_page1)
    if not IDENT_NAME_BUILT:
        monkeypatch.setattr(M, "getIdentName", staticmethod(_ident_name))
    monkeypatch.setattr(B, "globalStat", H.Statistics([S.Sim]))
    import host_api
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = host_api.ApiObject()
    yield
    H.CommonDriverManager.iodd = old


@pytest.fixture
def base():
    drv = FakeBaseDriver()
    B.commonDrivers.addBaseDriver(drv)
    yield drv
    B.commonDrivers.removeBaseDriver(FakeBaseDriver, True)


@pytest.fixture
def make_master(base):
    made = []

    def make(address="sim0", **kw):
        m = FakeMasterDriver(base, address, **kw)
        made.append(m)
        return m
    yield make
    for m in made:
        m.close()


@pytest.fixture
def master(make_master):
    return make_master()


@pytest.fixture
def make_iodd():
    def make(**kw):
        kw.setdefault("logger", sim_iodd.QuietLogger(-1))
        return sim_iodd.SimIodd(**kw)
    return make


@pytest.fixture
def iodd(make_iodd):
    return make_iodd()


@pytest.fixture
def make_core(base):
    """A device core without master, from an IODD object."""
    def make(iodd=None, **kw):
        return S.SimCore(None, None, iodd if iodd is not None else sim_iodd.SimIodd(logger=sim_iodd.QuietLogger(-1), **kw),
                         base)
    return make


@pytest.fixture
def make_sim(master, make_iodd):
    """A device plugged into port `port` of the fake master."""
    def make(port=0, iodd=None, **kw):
        iodd = iodd if iodd is not None else make_iodd(**kw)
        return iodd.bind(S.Sim(master, port, iodd))
    return make
