"""The TMG USB master driver on the serial link to the fake master of fake_tmg_usb.py.

`LinkMaster` is the family's master driver built without its probe: it runs the three base constructors
and leaves connecting to the test. Where the master information or the shared reply check are not built
yet, small stand-ins take their place.
"""

import tarnvik.base.Halvix as H
from fake_tmg import tg
from fake_tmg_usb import INFO_REQUEST
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

MASTER = K.TmgUsbSerialMasterDriver
# Small read time-out and retries: a silent line costs 0.1 s. "serial" and "special" spare the USB
# enumeration at connect; no event collection, so no event timer.
OPTIONS = {"timeout": 0.05, "receiveRetries": 2, "eventCollectionSize": 0, "serial": "S-1",
           "special": {"USB VID": 0x2843, "USB PID": 0x0101}}


def _built(call):
    try:
        call()
        return True
    except H.NotImplementedYet:
        return False
    except Exception:  # noqa: BLE001 - built; the probe's arguments were just not to its liking
        return True


REPLY_CHECK_BUILT = _built(lambda: K.TmgIpBaseDriver._processTMGmsg(tg(0x67, 0, bytes(15)), 0x67, True))

class LinkMaster(MASTER):
    def __init__(self, baseDrv, address, options=None):
        self.nextdata = b""
        K.TmgUsbCommDriver.__init__(self)
        K.TmgMasterDriver.__init__(self, baseDrv, address, options, False, 0)
        K.UsbSerialMasterDriver.__init__(self, baseDrv, address, options, False)

    def getMasterInfo(self, noLock=False):
        try:
            return MASTER.getMasterInfo(self, noLock)
        except H.NotImplementedYet:
            if not self.handle:
                return None
            data = self._processTMG(INFO_REQUEST, self._getStat(-1), retPort=True, noLock=noLock)[0]
            return {"Address": self.address, "Vendor ID": int.from_bytes(data[6:8], "big"),
                    "Product Name": "TMG USB", "Product Code": "TMG-1",
                    "Firmware Version": ".".join(data[0:3].decode())}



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
