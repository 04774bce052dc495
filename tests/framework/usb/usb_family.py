"""A fake USB serial driver family and pseudo-terminal links that stand in for USB masters.

`Link` is one pseudo-terminal pair: a master driver opens its `name`; the far end answers every
request line b"?" with the master information as one JSON line. The port listing of the serial
package is replaced by the test (see conftest) and lists the links' `record`s.

The family is built as the vendor families are: `FakeUsbBase` derives from `SerialBaseDriver`,
`FakeUsbMaster` names `UsbSerialMasterDriver` first, then the USB comm driver and the common master
logic, and `FakeUsbSerial` is the per-port device driver. The master keeps its ports in memory and
records every vendor call in `calls` as tuples that start with the operation's name.
"""

import json
import os
import select
import threading
import tty

from serial.tools.list_ports_common import ListPortInfo

from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver
M = K.IoddMasterDriver
Mode = M.Mode
DioMode = M.DioMode

VID = 0x2843
PID = 0x0101

INFO = {"Vendor ID": 0x0888, "Device ID": 0x1234, "Vendor Name": "Fake", "Product Name": "Fake USB master",
        "Product Code": "FUM-1", "Firmware Version": "1.0"}

# Options of the test masters: no event collection, so no event timer unless a test asks for one.
QUIET = {"eventCollectionSize": 0}


class Link:
    """One USB master behind a pseudo-terminal."""

    def __init__(self, info=None, serial_number="S-1", vid=VID, pid=PID, manufacturer="  Fake Corp ",
                 description="Fake USB master (ttyFAKE)", product="FUM"):
        self.fd, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.name = os.ttyname(self._slave)
        self.info = dict(INFO) if info is None else info
        self.silent = 0
        self.requests = 0
        rec = ListPortInfo(self.name)
        rec.vid, rec.pid, rec.serial_number = vid, pid, serial_number
        rec.manufacturer, rec.description, rec.product = manufacturer, description, product
        self.record = rec
        self._wake, self._waker = os.pipe()
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()

    def _serve(self):
        buf = b""
        while True:
            ready, _, _ = select.select([self.fd, self._wake], [], [])
            if self._wake in ready:
                return
            try:
                buf += os.read(self.fd, 1024)
            except OSError:
                return
            while b"\n" in buf:
                line, buf = buf.split(b"\n", 1)
                if line.strip() == b"?":
                    self._answer()

    def _answer(self):
        self.requests += 1
        reply = {}
        if self.silent > 0:
            self.silent -= 1
        elif self.info is not None:
            reply = self.info
        os.write(self.fd, json.dumps(reply).encode() + b"\n")

    def close(self):
        os.write(self._waker, b"x")
        self._thread.join()
        for fd in (self.fd, self._slave, self._wake, self._waker):
            os.close(fd)


class FakeUsbBase(K.SerialBaseDriver):
    usbvid = [VID]
    usbpid = 0

    @staticmethod
    def driverName():
        return "FAKE-USB"

    @staticmethod
    def getMasterDriverType():
        return FakeUsbMaster

    def __init__(self, driverPaths=None, options=None, portNumbering=0):
        K.SerialBaseDriver.__init__(self, driverPaths, options, portNumbering)
        self._version, self._build, self._datum = "1.0", "1", "2026-12-14"
        self._active = True
        self.discoveries = []
        B.commonDrivers.addBaseDriver(self)

    def discover(self, address=None, options=None, match=None, info=None, noLock=False):
        self.discoveries.append({"address": address, "match": match, "info": info, "noLock": noLock,
                                 "locked": self._threadLock.locked()})
        return self._getSerialMasters(self.usbvid, self.usbpid, address, options, match, info, noLock)


class FakeUsbMaster(K.UsbSerialMasterDriver, K.UsbCommDriver, K.CommonMasterDriver):
    portCount = 4

    def __init__(self, baseDrv, address, options=None, connect=False):
        self.calls = []
        n = self.portCount
        self.modes = [Mode.INACTIVE] * n
        self.dioModes = [DioMode.DISABLED] * n
        self.values = {}
        self.pending = []          # (port, event) put into the buffer by the next _checkUpdateEvents
        self.cycleMs = None
        K.UsbCommDriver.__init__(self)
        K.CommonMasterDriver.__init__(self, baseDrv, address, options, connect, 0)
        K.UsbSerialMasterDriver.__init__(self, baseDrv, address, options, connect)
        self.commands = M._emptyCommands
        try:
            self.connect(options, not connect)
        finally:
            if not connect and self._connected:
                self.disconnect(options, check=True)
        B.commonDrivers.addMasterDriver(self.address, self)

    def names(self):
        return [c[0] for c in self.calls]

    @staticmethod
    def driverName():
        return "FAKE-USB"

    @staticmethod
    def getBaseDriverType():
        return FakeUsbBase

    @staticmethod
    def getDriverType():
        return FakeUsbSerial

    # Vendor master logic; the identification goes over the serial link.
    def getMasterInfo(self, noLock=False):
        self.calls.append(("getMasterInfo", noLock))
        self.handle.write(b"?\n")
        line = self.handle.readline()
        if not line:
            raise H.DriverException("no answer")
        return json.loads(line)

    def _getNumPorts(self, options=None):
        self.calls.append(("_getNumPorts", options))
        self.numPorts = self.portCount
        self._portModes = [None] * self.numPorts
        self._dioModes = [None] * self.numPorts
        self._inspLevels = [None] * self.numPorts

    def _readPortModes(self):
        self.calls.append(("_readPortModes",))
        self._portModes[:] = self.modes
        self._dioModes[:] = self.dioModes

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self.calls.append(("_activatePorts", ports, options))

    def getPortMode(self, port, noLock=False):
        self.calls.append(("getPortMode", port))
        return self.modes[port]

    def getPortConfig(self, port, noLock=False):
        self.calls.append(("getPortConfig", port, noLock))
        return {"modeCQ": self.modes[port], "modeDIO": self.dioModes[port]}

    def setPortConfig(self, port, pinCQ=None, pinDIO=None, inBytes=32, outBytes=32, dsCfg=M.DataStorageCfg.DISABLED,
                      iolVer=M.IolVersion.IOL_11, inspLevel=M.InspectionLevel.NO_CHECK, vid=0, did=0, lastPort=True,
                      noLock=False, check=True):
        self.calls.append(("setPortConfig", port, pinCQ, pinDIO, lastPort, noLock))
        if pinCQ is not None:
            self.modes[port] = pinCQ
            self._portModes[port] = pinCQ
        if pinDIO is not None:
            self.dioModes[port] = pinDIO
            self._dioModes[port] = pinDIO

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.calls.append(("read", port, index, subIdx, stat, iodd, noLock))
        return self.values.get((port, index, subIdx), b"\x00")

    def write(self, port, index, subIdx, data, stat, iodd=None):
        self.calls.append(("write", port, index, subIdx, data, stat, iodd))
        return "written"

    def readProcessData(self, ports, stat, noLock=False):
        self.calls.append(("readProcessData", ports, stat, noLock))
        return b"\x00\x01"

    def readPage1(self, port, iodd=None, noneIfException=False, noLock=False):
        self.calls.append(("readPage1", port, iodd))
        page = {"Vendor ID": 26, "Device ID": 7, "Frame Capability": {"IsduSupport": True}}
        return page, 2, 1, self.cycleMs

    def getDeviceInfo(self, ports=None, identIndexes=None, logger=None):
        self.calls.append(("getDeviceInfo", ports))
        return {"Vendor Name": "Dev"}

    # Streaming belongs to another area; these masters never stream.
    def isStreamingActive(self, port=None):
        return False

    def _checkUpdateEvents(self, address=None):
        self.calls.append(("_checkUpdateEvents",))
        with self._threadLock:
            for port, event in self.pending:
                self.events.setdefault(port, K.deque()).append(event)
                self.eventOrder.append(port)
            self.pending = []


class FakeUsbSerial(K.UsbSerial):
    @staticmethod
    def getBaseDriverType():
        return FakeUsbBase

    @staticmethod
    def getMasterDriverType():
        return FakeUsbMaster
