"""The TMG USB master driver on the serial link to the fake master of fake_tmg_usb.py.

`LinkMaster` is the family's master driver built without its probe: it runs the three base constructors
and leaves connecting to the test.
"""

from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

MASTER = K.TmgUsbSerialMasterDriver
# Small read time-out and retries: a silent line costs 0.4 s. "serial" and "special" spare the USB
# enumeration at connect; no event collection, so no event timer.
OPTIONS = {"timeout": 0.2, "receiveRetries": 2, "eventCollectionSize": 0, "serial": "S-1",
           "special": {"USB VID": 0x2843, "USB PID": 0x0101}}


class LinkMaster(MASTER):
    def __init__(self, baseDrv, address, options=None):
        self.nextdata = b""
        K.TmgUsbCommDriver.__init__(self)
        K.TmgMasterDriver.__init__(self, baseDrv, address, options, False, 0)
        K.UsbSerialMasterDriver.__init__(self, baseDrv, address, options, False)


def close_master(m):
    drivers = B.IoddBaseDriver.commonDrivers
    m._pdTimer = None
    if m._threadLock.locked():
        m._threadLock.release()
    if m.handle is not None:
        m.handle.close()
        m.handle = None
    m._connected = False
    if drivers.checkActiveMasterDriver(m.address):
        drivers.removeActiveMasterDriver(m.address, True)
