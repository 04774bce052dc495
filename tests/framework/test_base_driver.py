import _thread
import json
import sys

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver


def test_class_wide_members():
    assert B.__doc__ == "Abstract IODD base driver."
    assert B.__bases__ == (object,)
    assert isinstance(B.commonDrivers, H.CommonDriverManager)
    expected = {"_basemaster": None, "_loop": None, "_loop_uses": 0, "dbgLocks": False,
                "_numPlotApps": 0, "_numStreamingActive": 0, "_numStreamPlottingActive": 0, "FigureCanvas": None,
                "QtCore": None}
    for name, value in expected.items():
        assert getattr(B, name) == value, name
    assert B._plotBackend is K.PlotBackendEnum.AUTO
    assert isinstance(B._masterIps, dict)
    assert not hasattr(B, "tk")


def test_new_driver_is_inactive():
    d = B()
    assert d.isValid() is False and d._active is False
    assert (d.portNumbering, d._version, d._build, d._datum, d.debugEventTimer) == (0, None, None, None, 0)
    assert isinstance(d._threadLock, _thread.LockType)
    assert repr(d) == '{\n    "IoddBaseDriver": "invalid"\n}'
    assert B(portNumbering=1).portNumbering == 1


def test_family_driver_info_and_text_form(family):
    d = family()
    assert d.isValid() is True
    assert d.getDriverInfo() == {"name": "FAM-IP", "version": "1.2", "build": "42", "date": "2024-01-01"}
    assert list(d.getDriverInfo()) == ["name", "version", "build", "date"]
    assert d.getDriverVersion() == "1.2"
    assert json.loads(repr(d)) == {"IoddBaseDriver": {"libaryName": "FAM-IP", "driverInfo": d.getDriverInfo()}}
    assert repr(d).startswith('{\n    "IoddBaseDriver": {\n        "libaryName": "FAM-IP",')


def test_driver_info_without_version(family):
    d = family(version=None)
    with pytest.raises(RuntimeError, match="^No info for driver: FAM-IP$"):
        d.getDriverInfo()
    with pytest.raises(RuntimeError):
        repr(d)


@pytest.mark.parametrize("call", [
    lambda d: d.getMaster("1.2.3.4"), lambda d: d.connect("1.2.3.4"), lambda d: d.discover(),
    lambda d: d.discoveryBlink("x"), lambda d: B.driverName(), lambda d: B.getMasterDriverType(),
    lambda d: B.exist(), lambda d: d.getDriverInfo(), lambda d: d.getOptions({}),
])
def test_abstract_operations(call):
    with pytest.raises(H.NotImplementedAbstract, match="^Abstract not implemented$"):
        call(B())


def test_connect_calls_get_master():
    calls = []

    class D(B):
        def getMaster(self, target, options=None, connect=False):
            calls.append((target, options, connect))
            return "master"

    assert D().connect("10.0.0.1") == "master"
    assert D().connect(target="x", options={"a": 1}) == "master"
    assert calls == [("10.0.0.1", None, True), ("x", {"a": 1}, True)]


def test_refresh_options():
    d = B()
    d.debugEventTimer = 5
    d.refreshOptions(None)
    d.refreshOptions({})
    assert d.debugEventTimer == 5
    d.refreshOptions({"timeout": 3})
    assert d.debugEventTimer == 0
    d.refreshOptions({"debugEventTimer": True})
    assert d.debugEventTimer is True
    with pytest.raises(TypeError):
        d.refreshOptions()


def test_close_removes_registration_once(family):
    Family = family.cls
    d = family()
    assert B.commonDrivers.checkBaseDriverActive(Family)
    with pytest.raises(H.DriverException, match="FAM-IP already active."):
        Family()
    d.close()
    assert d.isValid() is False and not B.commonDrivers.checkBaseDriverActive(Family)
    d.close()
    assert d.isValid() is False


def test_close_of_a_stale_driver_leaves_its_successor(family):
    Family = family.cls
    old = family()
    old.close()
    new = family()
    old._active = True
    old.close()
    assert B.commonDrivers.getBaseDriver(Family) is new and new.isValid()
    old.__del__()
    assert B.commonDrivers.getBaseDriver(Family) is new


def test_close_without_registration_leaves_the_registry():
    d = B()
    d._active = True
    d.close()
    assert d._active is False


def test_destroying_an_active_driver_closes_it(family):
    Family = family.cls
    d = family()
    d.__del__()
    assert d.isValid() is False and not B.commonDrivers.checkBaseDriverActive(Family)
    B().__del__()


def test_get_stat(monkeypatch, family):
    calls = []

    class Stats:
        def getMasterStatistics(self, drv, addr=None):
            calls.append(("m", drv, addr))
            return "master-view"

        def getDevStatistics(self, drv, port=None, address=None):
            calls.append(("d", drv, port, address))
            return "dev-view"

    monkeypatch.setattr(B, "globalStat", Stats())
    d = family()
    assert d._getStat("1.2.3.4") == "master-view"
    assert d._getStat("1.2.3.4", 2) == "dev-view"
    assert calls == [("m", d, "1.2.3.4"), ("d", d, 2, "1.2.3.4")]


def test_get_gui(monkeypatch):
    for name in ("PyQt5", "PyQt6", "PySide2", "PySide6", "tkinter", "wx"):
        monkeypatch.delitem(sys.modules, name, raising=False)
    assert B.getGui() is None
    monkeypatch.setitem(sys.modules, "tkinter", object())
    assert B.getGui() == "tkinter"
    monkeypatch.setitem(sys.modules, "PySide6", object())
    assert B.getGui() == "PySide6"


def test_static_answers():
    assert B.isAsync() is False
    assert B.numStreamingActive() == 0 and B.numStreamPlottingActive() == 0


def test_get_base_master_is_made_once(monkeypatch):
    made = []

    class Placeholder:
        def __init__(self):
            made.append(self)

    monkeypatch.setattr(K, "BaseMaster", Placeholder)
    monkeypatch.setattr(B, "_basemaster", None)
    first = B.getBaseMaster()
    assert B.getBaseMaster() is first and made == [first]


def test_module_versions(monkeypatch):
    seen = []
    monkeypatch.setattr(H, "getModuleVersions", lambda libs: seen.append(list(libs)) or "report")
    assert B.getModuleVersions() == "report"
    libs = seen[0]
    assert libs[:5] == [K.psutil, K.bitstring, K.urllib3, K.getmac, K.icmplib]
    assert libs[5] is K.matplotlib
    assert libs[6:] == ["pillow", "PySide6", "PyQt6"]


@pytest.mark.parametrize("addr, ok", [("192.168.0.1", True), ("0.0.0.0", True), ("::1", True),
                                      ("fe80::1:2", True), ("192.168.0.256", False), ("host.local", False),
                                      ("", False), ("1.2.3", False)])
def test_is_ip_address(addr, ok):
    assert B.isIpAddress(addr) is ok


def test_vid_to_str(monkeypatch):
    M = K.IoddMasterDriver
    monkeypatch.setattr(M, "_readVendorList", staticmethod(lambda: None))
    monkeypatch.setattr(M, "_vendors", {26: "Acme", 27: ""})
    assert B._vidToStr(26) == "Acme"
    assert B._vidToStr(99, "other") == "other"
    assert B._vidToStr(99) == "vid 99"
    assert B._vidToStr(27) == "vid 27"
    monkeypatch.setattr(M, "_vendors", None)
    assert B._vidToStr(26, default="d") == "d"


def test_lock_factory_switch(monkeypatch):
    plain = B.getThreadingLock()
    assert isinstance(plain, _thread.LockType) and B.getThreadingLock() is not plain
    monkeypatch.setattr(B, "dbgLocks", True)
    dbg = B.getThreadingLock()
    assert isinstance(dbg, K.DbgThreadingLock)
    assert isinstance(B()._threadLock, K.DbgThreadingLock)
    assert isinstance(plain, _thread.LockType)


def test_refresh_options_with_options_whose_truth_test_fails(family):
    class Bad(dict):
        def __bool__(self):
            raise RuntimeError("no truth")
    drv = family()
    with pytest.raises(RuntimeError, match="no truth"):
        drv.refreshOptions(Bad())


class FakeMaster:
    """A master driver of the family, registered the way the master drivers register."""

    def __init__(self, family, address):
        self.family, self.address, self._connected, self.disconnects = family, address, False, 0
        self._masterInfo = {"Product Name": "fake"}
        B.commonDrivers.addMasterDriver(address, self)

    def getBaseDriverType(self):
        return self.family

    def driverName(self):
        return "FAM-IP"

    def connect(self):
        self._connected = True
        B.commonDrivers.addActiveMasterDriver(self.address, self)

    def connected(self):
        return self._connected

    def disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False):
        self.disconnects += 1
        self._connected = False


def test_close_of_a_family_with_four_masters_twice(family):
    reg = B.commonDrivers
    for _ in range(2):
        d = family()
        masters = [FakeMaster(family.cls, "10.0.0.%d" % i) for i in range(4)]
        for m in masters[1:]:
            m.connect()
        d.close()
        assert not reg.checkBaseDriverActive(family.cls) and d.isValid() is False
        assert [m.disconnects for m in masters] == [0, 1, 1, 1]
        assert not any(reg.checkMasterDriver(m.address) or reg.checkActiveMasterDriver(m.address) for m in masters)
