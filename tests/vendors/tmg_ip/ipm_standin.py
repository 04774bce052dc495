"""A stand-in for the TMG IP base driver, answered in process by the fake TMG master.

It has the members and the exchange operations that a TMG IP master driver uses of its base driver, and
records each request with the lock state it came in: an exchange without `noLock` that finds the shared
lock taken fails at once instead of waiting, so a second locking by the same thread shows as an error.
"""
import _thread
import queue

from fake_tmg import FakeTmg, tg
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

H = B.Halvix
ADDR = "127.0.0.9"
INFO = b"211" + b"\x00\x00\x00" + (888).to_bytes(2, "big") + (0x0A0B0C).to_bytes(3, "big") + b"105" + b"\x00"


class FakeIpTmg(FakeTmg):
    """The fake master with the connect, disconnect and master-information telegrams."""

    def __init__(self, num_ports=4):
        super().__init__(num_ports=num_ports, ip=True, address=ADDR)
        self.accept = True
        self.info = INFO

    def model(self, r):
        if r[3] == 0x99:
            return tg(0x99, 0, b"\x00" if self.accept else b"\x01")
        if r[3] == 0x9A:
            return tg(0x9A, 0)
        if r[3] == 0x67:
            return tg(0x67, 0, self.info)
        return super().model(r)

    def codes(self):
        return [r[3] for r in self.requests]


class StandInBase:
    """The base driver's side of a TMG IP master, over one fake master."""

    def __init__(self, fake):
        self.fake = fake
        self._threadLock = _thread.allocate_lock()
        self.lastConnTime = {}
        self._readBuffer = {}
        self._pdStreamBuffer = {}
        self._eventCheckDisabled = 0
        self._udpTimeout = 2.3
        self.debugEventTimer = 0
        self._active = True
        self.timeouts = []          # values given to setUdpTimeout (None: restore)
        self.exchanges = []         # (request, noLock, wait)
        self.events = []            # (port, event) pairs handed out by readEvent
        self.recvs = []             # datagrams or exceptions for _recvTMG
        self.discovered = []        # answers of discover, in order
        self.fail_next = None       # exception raised by the next exchange
        self.refreshed = []
        self.sent_waits = []        # `wait` of each _sendTMGdata

    @staticmethod
    def driverName():
        return "TMG-IP"

    def getDriverInfo(self):
        return {"name": "TMG-IP", "version": "1.6.11"}

    def isValid(self):
        return self._active

    def refreshOptions(self, options):
        self.refreshed.append(options)
        if "timeout" in options:
            self._udpTimeout = options["timeout"]

    def setUdpTimeout(self, timeout=None):
        self.timeouts.append(timeout)

    def _processTMG(self, address, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, iodd=None,
                    retPort=None, noLock=False):
        assert address == ADDR
        self.exchanges.append((bytes(data), noLock, wait))
        if not noLock:
            if not self._threadLock.acquire(timeout=1.0):
                raise AssertionError("shared lock taken a second time")
        try:
            if self.fail_next is not None:
                exc, self.fail_next = self.fail_next, None
                self.fake.requests.append(bytes(data))
                raise exc
            return self.fake.process(data, stat, confCode, wait, raiseErr, errStr, iodd, True, noLock)
        finally:
            if not noLock:
                self._threadLock.release()

    @staticmethod
    def _processTMGmsg(ret, confCode, retPort=None):
        return FakeTmg(ip=True).process_msg(ret, confCode, retPort)

    def _sendTMGdata(self, address, data, wait=0):
        self.sent_waits.append(wait)
        self.fake.send(data, wait)

    def _recvTMG(self, address, stat, readStream=False):
        if self.recvs:
            r = self.recvs.pop(0)
            if isinstance(r, BaseException):
                raise r
            return r, address
        return self.fake.recv(stat, readStream), address

    def getMasterInfo(self, address, stat):
        data, _, _ = self._processTMG(address, b"\x05\x00\x02\x67\x00", stat, raiseErr=False, retPort=True)
        if data is None:
            return None
        return {"Address": address, "Vendor ID": int.from_bytes(data[6:8], "big"), "Product Name": "Fake"}

    def readEvent(self, address, port=None, timeout=0):
        return self.events.pop(0) if self.events else (None, None)

    def getStatusEventAvailable(self, address, port=None, numPorts=0):
        return (address, port, numPorts)

    def clearStatus(self, address, port):
        pass

    def hasConnectionError(self, address):
        return False

    def _streamProcessDataStopCmd(self, address, port):
        self.fake.requests.append(bytes([5, 0, 2, 0x1E, port]))

    def discover(self, address=None, options=None, match=None):
        return self.discovered.pop(0) if self.discovered else None


def make_master_class():
    """A subclass whose base-driver class is the stand-in (the exact class also builds its command set)."""

    class Master(K.TmgIpMasterDriver):
        @staticmethod
        def getBaseDriverType():
            return StandInBase

    return Master


def new_queue(*items):
    q = queue.Queue()
    for i in items:
        q.put(i)
    return q
