"""Helpers of the TMG USB master-driver tests: the fake master with its identity, a driver whose exchange
hooks go to that fake, and the registry clean-up.

`Driver` opens a real pseudo-terminal through the serial package (the transport's connect), while its four
exchange hooks are answered in-process by `UsbFake`, so the master driver is tested apart from the link.
"""

import os
import tty

from fake_tmg import FakeTmg, tg
from usb_registry import unregister_usb_family
from tarnvik.base import _Kavrel as K

H = K.Halvix
B = K.IoddBaseDriver
M = K.IoddMasterDriver
Master = K.TmgUsbSerialMasterDriver

INFO_REQUEST = bytes.fromhex("05 00 02 67 00")
# Options of a test master: no USB enumeration, no event timer, no port activation, a quick link.
OPTIONS = {"serial": "S-1", "special": {"USB VID": 0x2843, "USB PID": 0x0101}, "timeout": 0.05,
           "receiveRetries": 1, "eventCollectionSize": 0, "activatePorts": "off"}


def info_telegram(fw="320", vid=0x0888, did=0x123456, stack="111"):
    """The 20-byte master-information reply: firmware and stack versions as three characters each."""
    data = fw.encode() + bytes(3) + vid.to_bytes(2, "big") + did.to_bytes(3, "big") + stack.encode() + b"\x00"
    return tg(0x67, 0, data)


class UsbFake(FakeTmg):
    """The fake TMG master, answering the master-information request with `info` (None: no answer).
    Over USB only the final chunk of a data-storage download is answered."""

    def __init__(self, num_ports=4, fw="320"):
        FakeTmg.__init__(self, num_ports)
        self.info = info_telegram(fw)

    def model(self, r):
        if r[3] == 0x67:
            if self.info is None:
                raise H.DriverException("no answer")
            return self.info
        return FakeTmg.model(self, r)

    def send(self, data, wait=0):
        data = bytes.fromhex(data) if isinstance(data, str) else bytes(data)
        if data[3:4] == b"\x17" and len(data) > 5 and not data[5] & 0x80:
            self.answer(data)
            return
        FakeTmg.send(self, data, wait)


class Driver(Master):
    """A TMG USB master driver whose exchange hooks are answered by `fake`; `hooks` records
    (hook name, telegram, noLock, lock held, event-poll pause counter) per call."""

    fake = None

    def __init__(self, baseDrv, address, options=None, connect=False):
        self.hooks = []
        Master.__init__(self, baseDrv, address, options, connect)

    def _note(self, name, data, noLock=None):
        data = bytes.fromhex(data) if isinstance(data, str) else bytes(data)
        self.hooks.append((name, data, noLock, self._threadLock.locked(), self._eventCheckDisabled))

    def _processTMG(self, data, stat, confCode=None, wait=0.0001, raiseErr=True, errStr=None, iodd=None,
                    retPort=None, noLock=False):
        self._note("_processTMG", data, noLock)
        return self.fake.process(data, stat, confCode, wait, raiseErr, errStr, iodd, retPort, noLock)

    def _processTMGmsg(self, ret, confCode, retPort=None):
        return self.fake.process_msg(ret, confCode, retPort)

    def _sendTMGdata(self, data, wait=0.0001):
        self._note("_sendTMGdata", data)
        self.fake.send(data, wait)

    def _recvTMG(self, stat, readStream=False):
        return self.fake.recv(stat, readStream)

    def _checkUpdateEvents(self, address=None):
        pass


class Pty:
    """A pseudo-terminal pair; masters open `name`."""

    def __init__(self):
        self.fd, self._slave = os.openpty()
        tty.setraw(self._slave)
        self.name = os.ttyname(self._slave)

    def close(self):
        os.close(self.fd)
        os.close(self._slave)


def unregister_all():
    """Every TMG USB master leaves the registry with its port closed; the base driver goes too."""
    unregister_usb_family(Master, K.TmgUsbSerialBaseDriver)
