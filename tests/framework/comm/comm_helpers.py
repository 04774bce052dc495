"""Comm-driver hosts and TMG records shared by the comm-driver tests."""
import threading

from tarnvik.base import _KavrelBase as K


class Usb(K.UsbCommDriver):
    """A USB master as the families mix the comm driver in: its own lock and port count."""

    def __init__(self, numPorts=4):
        K.UsbCommDriver.__init__(self)
        self._threadLock = threading.Lock()
        self.numPorts = numPorts
        self.checks = []

    def _checkUpdateEvents(self, address=None):
        self.checks.append((address, self._threadLock.locked()))


class Ip(K.IpCommDriver):
    """An IP base driver with the comm driver mixed in."""

    def __init__(self):
        K.IpCommDriver.__init__(self)
        self._threadLock = threading.Lock()
        self._hasConnErr = {}
        self.checks = []

    def _checkUpdateEvents(self, address=None):
        self.checks.append((address, self._threadLock.locked()))



def tmg(code, port=None, master=False, mode=0xC0, etype=0x30, instance=0):
    """A TMG raw event record; with `port`, the whole telegram that carries it."""
    rec = bytes([instance, mode, etype, 0, 1 if master else 0, code & 0xFF, code >> 8])
    return rec if port is None else bytes([12, 0, 0x40, 0, port]) + rec
