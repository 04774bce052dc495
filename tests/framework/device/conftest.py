"""A small fake master family for the device facade and the common master logic."""
import threading

import pytest

import host_api
from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver
M = K.IoddMasterDriver
C = K.CommonMasterDriver
Mode = M.Mode


def built(call):
    """False while `call` reaches an operation that is not built yet."""
    try:
        call()
    except H.NotImplementedYet:
        return False
    except Exception:
        pass
    return True


def _minimal_master_init(self, baseDrv, address, options=None, connect=False):
    # Stands in for the generic constructor until it is built: the fields these tests read.
    self._connected = False
    self.baseDrv = baseDrv
    self.address = address
    self.mac = None
    self.numPorts = 0
    self._masterInfo = None
    self._inspLevels = []
    self._portModes = []
    self._dioModes = []
    self._dioPorts = []
    self.commands = None
    self._threadLock = threading.Lock()
    self._commThreadLock = None
    self.stat = None


_probe = M.__new__(M)
GENERIC_INIT_BUILT = built(lambda: M.__init__(_probe, None, None))
GET_PORTS_BUILT = built(lambda: M._getPorts(_probe))
READ_PAGE1_BUILT = built(lambda: M.readPage1(_probe, 0, noneIfException=True))
CACHED_INFO_BUILT = built(lambda: M.getCachedMasterInfo(_probe))


@pytest.fixture(autouse=True)
def generic_master_init(monkeypatch):
    if not GENERIC_INIT_BUILT:
        monkeypatch.setattr(M, "__init__", _minimal_master_init)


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


class FakeBase:
    @staticmethod
    def driverName():
        return "FAM-IP"

    def __init__(self):
        self.calls = []

    def isValid(self):
        return True

    def discover(self, address=None, options=None, match=None):
        self.calls.append(("discover", address, options))
        return "bridge of " + address


def page_of(vendor=0x0123, device=0x000102, pd_in=0x48, pd_out=0x82, cap=0x1B, rev=0x11):
    return bytes([0, 0x17, 0x40, cap, rev, pd_in, pd_out, vendor >> 8, vendor & 0xFF,
                  device >> 16, (device >> 8) & 0xFF, device & 0xFF, 0, 0, 0, 0])


class FakeMaster(C):
    """A vendor master whose ports hold the devices of `devices` (port: page 1)."""

    @staticmethod
    def driverName():
        return "FAM-IP"

    def __init__(self, numPorts=4, devices=None, options=None, address="10.0.0.1", name=None):
        C.__init__(self, FakeBase(), address, options, False, numPorts)
        if name is not None:
            self.driverName = lambda: name
        self.calls = []
        self.modes = [Mode.INACTIVE] * numPorts
        self.devices = dict(devices or {})
        self.readErrors = {}          # port: exceptions raised by the next reads
        self.answerLate = {}          # port: check passes before the device answers
        self.reactivate = 0
        self.idents = {}
        self.portsAfter = None        # numPorts once a port was checked for a device
        self.dioOnCheck = set()       # ports the mode check finds to be DIO ports
        self._portModes = [None] * numPorts
        self._dioModes = [None] * numPorts
        self._masterInfo = {"Product Name": "Fam Master", "Product Code": "FM-1", "Vendor ID": 26, "Device ID": 3}

    def getPortMode(self, port, noLock=False):
        self.calls.append(("getPortMode", port))
        return self.modes[port]

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=M.DataStorageCfg.DISABLED,
                      iolVer=M.IolVersion.IOL_11, inspLevel=M.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False, check=True):
        self.calls.append(("setPortConfig", port, pinCQ, outBytes, lastPort))
        if pinCQ is not None:
            self.modes[port] = pinCQ
        self._updatePortCfg(port, pinCQ, pinDIO, lastPort, noLock, check)

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.calls.append(("read", port, index))
        errors = self.readErrors.get(port)
        if errors:
            raise errors.pop(0)
        if port in self.devices and Mode.activated(self.modes[port]):
            return self.devices[port]
        return None

    def _isPortActive(self, port, noLock=False):
        self.calls.append(("_isPortActive", port))
        if self.portsAfter is not None:
            self.numPorts = self.portsAfter
        late = self.answerLate.get(port, 0)
        if late:
            self.answerLate[port] = late - 1
            return False, 0, "starting"
        on = port in self.devices and Mode.activated(self.modes[port])
        return on, (0x0123 if on else 0), "status %d" % port

    def _checkAndReactivateIolinkMode(self, port, portMode, dsCfg=M.DataStorageCfg.DISABLED, outBytes=32,
                                      checkConn=False, noLock=False):
        self.calls.append(("_checkAndReactivateIolinkMode", port, outBytes, checkConn))
        if port in self.dioOnCheck and port not in self._dioPorts:
            self._dioPorts.append(port)
        return self.reactivate

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self.calls.append(("_activatePorts", ports, options))
        return self._activatePortsEx(ports, options, "auto", noLock)

    def clearStatus(self, port):
        self.calls.append(("clearStatus", port))

    def getDeviceInfo(self, ports=None, identIndexes=range(16, 25), logger=None):
        self.calls.append(("getDeviceInfo", ports, identIndexes))
        return self.idents.get(ports, {})

    def getMasterInfo(self):
        return self._masterInfo

    def names(self):
        return [c[0] for c in self.calls]

    if not GET_PORTS_BUILT:
        def _getPorts(self, onlyConnected=None):
            return list(range(self.numPorts))

    if not READ_PAGE1_BUILT:
        def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
            try:
                ret = self.read(port, 0, 0, None, iodd, noLock)
            except Exception as e:
                if noneIfException:
                    return None, None, None, None
                raise H.DriverException("Device not found: " + str(e))
            if ret is None:
                return None, None, None, None
            return K.Kavrel.parseDirectParameterPage(ret)

    if not CACHED_INFO_BUILT:
        def getCachedMasterInfo(self):
            return self._masterInfo or self.getMasterInfo()


@pytest.fixture
def api():
    obj = host_api.ApiObject()
    old = H.CommonDriverManager.iodd
    H.CommonDriverManager.iodd = obj
    yield obj
    H.CommonDriverManager.iodd = old


@pytest.fixture
def global_stat(monkeypatch):
    stat = H.Statistics([host_api.device_class("FAM-IP")])
    monkeypatch.setattr(B, "globalStat", stat)
    return stat


@pytest.fixture
def fake(api, clock):
    """The fake master class, with a host API and the fake clock in place."""
    return FakeMaster


@pytest.fixture
def page():
    """Builds a direct parameter page 1."""
    return page_of
