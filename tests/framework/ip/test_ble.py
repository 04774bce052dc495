"""Bluetooth LE base driver and master mixin, each case in a child interpreter that loads the framework with
the fake Bluetooth library of tests/fixtures/fake_bleak."""
import os

import pytest

import runners

FAKE = os.path.join(os.path.dirname(__file__), "..", "..", "fixtures", "fake_bleak")
FIXTURES = os.path.join(os.path.dirname(__file__), "..", "..", "fixtures")

PRELUDE = """
import sys
sys.path[:0] = [%r, %r]
import asyncio, bleak
from bleak import BleakScanner, BleakClient, AdvertisementData
from tarnvik.base import _KavrelBase as K
import host_api
H = K.Halvix
B = K.IoddBaseDriver
H.CommonDriverManager.iodd = host_api.ApiObject()
log = H.CommonDriverManager.iodd._logger
UUID = "0000feed"

class Ble(K.BleBaseDriver):
    @staticmethod
    def driverName():
        return "FAM-BLE"

    def __init__(self, options=None):
        K.BleBaseDriver.__init__(self, None, options, 0)
        self.opened = []
        self.refreshOptions(options)

    def _processDiscoverAdv(self, adv):
        return UUID in adv.service_uuids

    async def _getMasterInfo(self, address, options):
        await asyncio.sleep(0)
        if address.startswith("BAD"):
            raise H.CouldNotOpenMasterException("cannot open " + address)
        self.opened.append(address)
        return ({"MAC Address": address, "Serial Number": "S-" + address, "Vendor Name": "V",
                 "Product Name": "P", "Product Code": codes.get(address), "Vendor ID": 1, "Device ID": 2,
                 "Application Tag": "tag", "Firmware Version": "fw"}, "master:" + address)

codes = {}

def discover(d, *args, **kwargs):
    return asyncio.run_coroutine_threadsafe(d._bleDiscover(*args, **kwargs), B._loop).result(10)
""" % (os.path.abspath(FAKE), os.path.abspath(FIXTURES))


def run(code):
    proc = runners.run_python(PRELUDE + code)
    assert proc.returncode == 0, proc.stdout + proc.stderr
    return proc.stdout


def test_driver_life_and_options():
    run("""
d = Ble()
assert d._bleTimeout == 2.0 and B._loop is not None and B._thread.name == "loop"
d.refreshOptions({})
d.refreshOptions(None)
assert d.debugEventTimer == 0 and K.BleBaseDriver._discoverTimeout == 15.0
d.refreshOptions({"timeout": 4, "discoverTimeout": 5, "connectTimeout": 60, "debugEventTimer": 1})
assert d._bleTimeout == 4 and d.debugEventTimer == 1
assert K.BleBaseDriver._discoverTimeout == 5 and K.BleMasterDriver._minConnectTimeout == 60
e = Ble({"timeout": 3})
assert e._bleTimeout == 3 and d._bleTimeout == 4
d.close(); d.close()
assert B._loop is not None
e.close()
assert B._loop is None and B._loop_uses == 0
""")


def test_scan_filters_and_records():
    out = run("""
BleakScanner.devices = {"AA:01": AdvertisementData(-60, None, [UUID]), "AA:02": AdvertisementData(-70, 4, ["x"]),
                        "BB:03": AdvertisementData(-50, 1, [UUID]), "BAD:4": AdvertisementData(-1, 1, [UUID])}
codes.update({"AA:01": 1234, "BB:03": 0})
d = Ble({"discoverTimeout": 7})
recs = discover(d)
assert BleakScanner.calls == [{"timeout": 7, "return_adv": True}]
assert [r.address for r in recs] == ["AA:01", "BB:03"] and d.opened == ["AA:01", "BB:03"]
r = recs[0]
assert r.special == {"rssi": -60, "txPower": None} and r.serial == "S-AA:01" and r.vendorId == 1
assert r._master == "master:AA:01"
lines = log.lines("debug")
assert "FAM-BLE discover: AA:01, V P (1234), fw fw, rssi -60, txPower None" in lines
assert "FAM-BLE discover: BB:03, V P, fw fw, rssi -50, txPower 1" in lines
d.opened.clear()
assert [r.address for r in discover(d, match="BB")] == ["BB:03"] and d.opened == ["BB:03"]
assert len(discover(d, match="")) == 2
one = discover(d, address="AA:01")
assert one.address == "AA:01" and one.special is None
assert discover(d, "BAD:9") == []
BleakScanner.devices = {"BB:03": AdvertisementData(-50, 1, [UUID])}
assert isinstance(discover(d), list)
BleakScanner.devices = {}
d.opened.clear()
assert discover(d) == [] and d.opened == []
d.close()
""")


def test_scan_errors_pass_through():
    run("""
d = Ble()
BleakScanner.error = bleak.BleakError("adapter gone")
try:
    discover(d)
except bleak.BleakError as e:
    assert str(e) == "adapter gone"
else:
    raise AssertionError
d.close()
""")


def test_discover_from_plain_coroutine_and_hook_errors():
    run("""
class Broken(Ble):
    async def _getMasterInfo(self, address, options):
        raise KeyError("boom")
d = Broken()
BleakScanner.devices = {"AA:01": AdvertisementData(-60, None, [UUID])}
try:
    discover(d)
except KeyError:
    pass
else:
    raise AssertionError
d.close()
e = Ble()
assert asyncio.run(e._bleDiscover("BAD:1")) == []
assert asyncio.run(e._bleDiscover("AA:01")).address == "AA:01"
e.close()
""")


@pytest.mark.parametrize("error, ok, message", [
    (None, True, None),
    ("bleak.BleakBluetoothNotAvailableError('off')", False, "Bluetooth is turned off or no adapter was found."),
    ("bleak.BleakError('x')", False, "x"),
    ("OSError('x')", False, "Bluetooth: an unexpected error occurred: x"),
])
def test_adapter_check(error, ok, message):
    run("""
BleakScanner.error = %s
assert K.BleBaseDriver.exist() == (%r, None, %r)
assert B._loop is None
assert BleakScanner.calls[-1] == {"timeout": 0.1, "return_adv": False}
assert K.BleBaseDriver._checkSta is False
""" % (error, ok, message))


@pytest.mark.parametrize("first, calls", [
    (1, [("init", None, 2), ("allow_sta",)]),
    (0, [("init", None, 2), ("uninit",), ("init", None, 0)]),
])
def test_adapter_check_sets_up_the_windows_apartment_once(first, calls):
    # The Windows set-up, with the platform, the COM library and the library's helper stood in for.
    run("""
import types
calls = []
class Ole32:
    def CoInitializeEx(self, reserved, flags):
        calls.append(("init", reserved, flags))
        return %r if len(calls) == 1 else 0
    def CoUninitialize(self):
        calls.append(("uninit",))
util = types.ModuleType("bleak.backends.winrt.util")
util.allow_sta = lambda: calls.append(("allow_sta",))
sys.modules["bleak.backends.winrt.util"] = util
K.platform = types.SimpleNamespace(system=lambda: "Windows")
K.ctypes = types.SimpleNamespace(windll=types.SimpleNamespace(ole32=Ole32()))
assert K.BleBaseDriver.exist() == (True, None, None)
assert calls == %r, calls
assert K.BleBaseDriver._checkSta is True
assert K.BleBaseDriver.exist() == (True, None, None)
assert calls == %r, calls
""" % (first, calls, calls))


def test_adapter_check_from_a_running_loop():
    run("""
async def main():
    return K.BleBaseDriver.exist()
assert asyncio.run(main()) == (True, None, None)
assert B._loop is None
d = Ble()
loop = B._loop
assert asyncio.run(main()) == (True, None, None)
assert B._loop is loop
d.close()
""")


def test_adapter_check_failure_is_its_own_and_lets_the_loop_go():
    # From a running loop too: the failure is the check's, not one of running a second loop.
    run("""
async def failing():
    raise RuntimeError("boom")
K.BleBaseDriver.checkBluetooth = failing
async def main():
    try:
        K.BleBaseDriver.exist()
    except RuntimeError as e:
        return str(e)
assert asyncio.run(main()) == "boom"
assert B._loop is None
try:
    K.BleBaseDriver.exist()
except RuntimeError as e:
    assert str(e) == "boom"
else:
    raise AssertionError("no failure")
assert B._loop is None
""")


def test_library_not_installed():
    proc = runners.run_python("""
import sys
sys.modules["bleak"] = None
from tarnvik.base import _KavrelBase as K
assert K.BleakScanner is None
assert K.BleBaseDriver.exist() == (False, None, "Bleak not installed")
assert K.IoddBaseDriver._loop is None
""")
    assert proc.returncode == 0, proc.stderr


MASTER = """
class Master(K.BleMasterDriver, K.IoddMasterDriver):
    @staticmethod
    def driverName():
        return "FAM-BLE"

    def __init__(self, base, address, answer=True):
        K.IoddMasterDriver.__init__(self, base, address)
        K.BleMasterDriver.__init__(self, base, address)
        self.answer = answer
        self.steps = []
        self._connected = True

    def _devDisconnectedCb(self, client):
        self.steps.append("lost")

    async def _initAfterConnect(self, client):
        self.steps.append("init")

    async def _cleanupBeforeDisonnect(self, client):
        self.steps.append("cleanup")
        raise RuntimeError("ignored")

    async def getMasterInfo(self):
        self.steps.append("info")
        return {"Vendor Name": "V"} if self.answer else None

base = Ble()
"""


def test_master_members():
    run(MASTER + """
m = Master(base, "AA:01")
assert m._client is None and m._hasConnErr is False and m.hasConnectionError() is False
assert m._commThreadLock is not None and m._commThreadLock is not m._threadLock
m2 = Master(base, "AA:02")
assert m2._commThreadLock is not m._commThreadLock
base.close()
""")


def test_reconnect_success():
    run(MASTER + """
BleakClient.answering = {"AA:01"}
m = Master(base, "AA:01")
old = BleakClient("AA:01")
old._connected = True
m._client = old
m.reconnect(retries=2, delay=0.01)
assert old.disconnects == 1 and m._client is BleakClient.made[-1] and m._client is not old
assert m._client.timeout == 41.0 and m._client.callback == m._devDisconnectedCb
assert m.steps == ["cleanup", "init", "info"] and m._reconnectRunning is False
assert log.lines("warning") == ["AA:01: Connection back again"]
base.refreshOptions({"connectTimeout": 60})
m.reconnect(delay=0.01)
assert m._client.timeout == 60
base.close()
""")


def test_reconnect_failure():
    run(MASTER + """
m = Master(base, "AA:09", answer=False)
m._masterInfo = {"Vendor Name": "V", "Product Name": "P", "Product Code": "C"}
try:
    m.reconnect(retries=2, delay=0.01)
except H.DriverException as e:
    assert str(e.message).startswith("Master not found: AA:09"), e.message
else:
    raise AssertionError
assert len(BleakClient.made) == 3 and m._client is None and m._reconnectRunning is False
BleakClient.answering = {"AA:09"}
BleakClient.made.clear()
try:
    m.reconnect(retries=1, delay=0.01)
except H.DriverException:
    pass
assert [c.disconnects for c in BleakClient.made] == [1, 1] and m.steps.count("cleanup") == 2
base.close()
""")


def test_reconnect_stops_for_a_disconnected_master():
    run(MASTER + """
m = Master(base, "AA:01")
m._connected = False
assert m.reconnect(retries=-1) is None
assert BleakClient.made == [] and m._reconnectRunning is False
base.close()
""")


def test_second_reconnect_waits():
    run(MASTER + """
BleakClient.answering = {"AA:01"}
m = Master(base, "AA:01")
base.refreshOptions({"discoverTimeout": 1, "connectTimeout": 1})

async def both():
    first = asyncio.ensure_future(m.reconnect(delay=0.01))
    await asyncio.sleep(0)
    second = await m.reconnect(retries=0)
    await first
    return second

assert asyncio.run_coroutine_threadsafe(both(), B._loop).result(20) is None
assert len(BleakClient.made) == 1
m._reconnectRunning = True
m._client = None
try:
    m.reconnect(retries=0)
except H.DriverException:
    pass
else:
    raise AssertionError
base.close()
""")


def test_reconnect_hooks_are_abstract():
    run("""
class Bare(K.BleMasterDriver, K.IoddMasterDriver):
    driverName = staticmethod(lambda: "X")
base = Ble()
m = Bare(base, "AA:01")
K.BleMasterDriver.__init__(m, base, "AA:01")
try:
    m._devDisconnectedCb(None)
except H.NotImplementedAbstract:
    pass
else:
    raise AssertionError
base.close()
""")
