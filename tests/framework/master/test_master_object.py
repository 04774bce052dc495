import _thread
import collections

import pytest

from fake_master import FakeBaseDriver, FakeMaster
from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver
B = K.IoddBaseDriver


def bridge(address="10.1.2.3", mac="00:11:22:33:44:55"):
    return K.IoddMasterBridge(None, address, mac, 1, 2, "n", "v", "p", "c", "fw", "sn")


class Plain(M):
    """A master class that overrides nothing."""


def test_class_attributes():
    assert M._identNames == ("vendorName", "vendorText", "productName", "productId", "productText",
                             "serialNumber", "hardwareRevision", "firmwareRevision", "applicationSpecificTag")
    assert M.isduErrorsDef is M._isduErrors["STD"]
    assert M._vendorUrl.endswith("/share/Downloads/Vendor_ID_Table.xml") and M._vendorUrl.startswith("https://")
    assert isinstance(M._emptyCommands, H.MasterCommands) and M._emptyCommands._master is None


def test_fresh_master_fields():
    m = Plain(None, "10.0.0.9")
    assert (m._connected, m._cachedBridge, m.baseDrv, m.address, m.mac, m.numPorts) == (
        False, None, None, "10.0.0.9", None, 0)
    assert (m._masterInfo, m._inspLevels, m._portModes, m._dioModes, m._dioPorts) == (None, [], [], [], [])
    assert (m._nConnErr, m._reconnectRunning, m.commands, m._commThreadLock, m.stat) == (0, False, None, None, None)
    assert isinstance(m._threadLock, _thread.LockType) and isinstance(m._plotMutex, _thread.LockType)
    assert m._threadLock is not m._plotMutex
    assert m._eventCollectionSizes == 10 and m._eventCheckPeriod == 0.5
    assert isinstance(m.eventCollectionOrder, collections.deque) and isinstance(m.eventOrder, collections.deque)
    assert (m._eventCallback, m._eventCallbacks, m._eventCollections, m.eventCollectionFifo, m._eventTimer) == (
        None,) * 5
    assert (m._eventTimerCbActive, m._waitEvents, m._waitEventRets) == (False, {}, {})
    assert isinstance(m._lastEventCheckTime, float)
    assert (m._pdTimer, m._pdTimeFormat, m._pdTimedReading, m._pdErrors, m._pdMaxNum, m._plotCbAct) == (
        None, "", False, 0, 0, False)
    assert (m._plotCanvas, m._plotQueues, m._plotCategories, m._plotDataAvail) == ({}, {}, {}, False)
    # Nothing is registered by the base constructor.
    assert not B.commonDrivers.checkMasterDriver("10.0.0.9")


def test_bridge_gives_address_and_mac():
    b = bridge()
    m = Plain(None, b)
    assert (m.address, m.mac, m._cachedBridge) == ("10.1.2.3", "00:11:22:33:44:55", b)


def test_locks_come_from_the_factory(monkeypatch):
    monkeypatch.setattr(B, "dbgLocks", True)
    m = Plain(None, None)
    assert isinstance(m._threadLock, K.DbgThreadingLock) and isinstance(m._plotMutex, K.DbgThreadingLock)


@pytest.mark.parametrize("address", ["127.0.0.1", bridge("127.0.0.1")])
def test_second_driver_for_an_address_is_refused(family, address):
    first = family.master("127.0.0.1")
    with pytest.raises(H.DriverException) as err:
        FakeMaster(family.baseDrv, address, register=False)
    assert str(err.value) == 'FAKE-IP master already active for "127.0.0.1"'
    assert B.commonDrivers.getMasterDriver("127.0.0.1") is first


@pytest.mark.parametrize("address", [None, ""])
def test_no_registry_check_without_address(address, monkeypatch):
    monkeypatch.setattr(B.commonDrivers, "checkMasterDriver", None, raising=False)
    assert Plain(None, address).address == address


def test_refusal_text_keeps_odd_addresses(family):
    odd = "\udcff-master"
    family.master(odd)
    with pytest.raises(H.DriverException) as err:
        FakeMaster(family.baseDrv, odd, register=False)
    assert str(err.value).endswith('"\udcff-master"')


@pytest.mark.parametrize("options, size, period", [
    (None, 10, 0.5), ({}, 10, 0.5), ({"eventCollectionSize": [1, 2]}, [1, 2], 0.5),
    ({"eventCheckPeriod": 0.05}, 10, 0.1), ({"eventCheckPeriod": 0}, 10, 0), ({"eventCheckPeriod": 2}, 10, 2),
    ({"eventCheckPeriod": None}, 10, None),
])
def test_options(options, size, period):
    m = Plain(None, None, options)
    assert m._eventCollectionSizes == size and m._eventCheckPeriod == period


@pytest.mark.parametrize("minimum", [0, None])
def test_class_without_event_checking(minimum):
    class NoEvents(M):
        @staticmethod
        def getMinEventCheckPeriod():
            return minimum

    for options in (None, {"eventCheckPeriod": 3}):
        assert NoEvents(None, None, options)._eventCheckPeriod == minimum


def test_family_periods_and_odd_period():
    class Slow(M):
        @staticmethod
        def getMinEventCheckPeriod():
            return 1

        @staticmethod
        def getDefaultEventCheckPeriod():
            return 4

    assert Slow(None, None)._eventCheckPeriod == 4
    assert Slow(None, None, {"eventCheckPeriod": 0.5})._eventCheckPeriod == 1
    assert (M.getMinEventCheckPeriod(), M.getDefaultEventCheckPeriod()) == (0.1, 0.5)
    with pytest.raises(TypeError):
        Plain(None, None, {"eventCheckPeriod": "fast"})


def test_constructor_keeps_no_options():
    options = {"eventCollectionSize": 3}
    m = Plain(None, None, options)
    options["eventCollectionSize"] = 4
    assert m._eventCollectionSizes == 3
    assert all(v is not options for v in vars(m).values())


def test_driver_info_and_validity():
    base = FakeBaseDriver(version="2.5")
    m = Plain(base, None)
    assert m.getDriverInfo() == base.getDriverInfo()
    assert m.getDriverVersion() == "2.5"
    assert m.isValid() is True
    base._active = False
    assert m.isValid() is False
    base._version = None
    with pytest.raises(RuntimeError, match="No info for driver"):
        m.getDriverVersion()
    assert m.connected() is False
    m._connected = True
    assert m.connected() is True
    assert m.refreshOptions({"timeout": 1}) is None and m.refreshOptions(None) is None


def test_cached_master_info():
    m = FakeMaster(address=None, register=False)
    assert m.getCachedMasterInfo() == m.masterInfo and m.names() == ["getMasterInfo"]
    assert m.getCachedMasterInfo() is m._masterInfo and m.names() == ["getMasterInfo"]
    m._masterInfo = {}
    m.masterInfo = None
    assert m.getCachedMasterInfo() is None and m.names() == ["getMasterInfo"] * 2


def test_port_statistics(master, stats):
    stat = master._getStat(1)
    assert isinstance(stat, H.DevStatistics)
    assert master._getStat(1) is stat and master._getStat(2) is not stat
    assert stat is stats.getDevStatistics(master, 1)


def test_port_statistics_need_the_global_statistics(monkeypatch):
    monkeypatch.setattr(B, "globalStat", None)
    with pytest.raises(AttributeError):
        Plain(None, None)._getStat(0)


def test_stop_all_threads_idle():
    m = FakeMaster(address=None, register=False, options={"eventCheckPeriod": 0})
    assert m.stopAllThreads() is None
    assert m.names() == []


def test_stop_all_threads_stops_stream_and_events():
    m = FakeMaster(address=None, register=False)
    m.streamPort = 2
    m.stopAllThreads()
    assert m.calls == [("streamProcessDataStop", (None,), {}), ("eventCheckPeriod", (0,), {}),
                       ("_stopEventTimer", (False,), {"locked": True})]
    assert m.eventCheckPeriod == 0


def test_stop_all_threads_stops_events_when_the_stream_stop_fails():
    m = FakeMaster(address=None, register=False)
    m.streamPort = 0
    m.streamStopError = H.VarneloException("No stream data found")
    with pytest.raises(H.VarneloException, match="No stream data found"):
        m.stopAllThreads()
    assert m.eventCheckPeriod == 0


def test_discovery_blink_command():
    base = FakeBaseDriver()
    m = Plain(base, "10.0.0.7")
    cmds = M.IpMasterCommands(m)
    # Its own line first, then the arguments, result and exceptions.
    assert M.IpMasterCommands.discoveryBlink.__doc__.split("\n\n")[0] == "Activate discovery blinking for the master."
    assert cmds.has("discoveryBlink")
    assert cmds.discoveryBlink() is None
    assert base.calls == [("discoveryBlink", ("10.0.0.7",), {})]


ABSTRACT_CALLS = [
    ("getLostDeviceInfo", (0,)), ("hasConnectionError", ()), ("isWrongDevice", (None,)), ("getPortMode", (0,)),
    ("getPortConfig", (0,)), ("setPortConfig", (0,)), ("getDeviceInfo", ()), ("getDevices", ()), ("connect", ()),
    ("disconnect", ()), ("read", (0, 16)), ("prepareMultiData", (4, None, 1, 2, 3)), ("readMultiData", ([], None)),
    ("writeMultiData", ([], None, {}, 0)), ("write", (0, 16, 0, b"", None)), ("readProcessData", (0, None)),
    ("writeProcessData", (0, b"", None)), ("transferProcessData", (0, b"", None)),
    ("getWriteProcessData", (0, None)), ("readDigitalInput", (0, None)), ("writeDigitalOutput", (0, 1, None)),
    ("getWriteDigitalOutput", (0, None)), ("readSioInput", (0, None)), ("writeSioOutput", (0, 1, None)),
    ("getWriteSioOutput", (0, None)), ("dataStorageCommand", (0, 1)), ("getDataStorage", (0,)),
    ("setDataStorage", (0, 1, 2, 3, [], {}, None)), ("getMasterInfo", ()), ("getIoddMasterBridge", ()),
    ("_getWrongDeviceInfo", (0,)),
]


@pytest.mark.parametrize("name, args", ABSTRACT_CALLS)
def test_abstract_interface(name, args):
    m = Plain(None, None)
    with pytest.raises(H.NotImplementedAbstract, match="^Abstract not implemented$"):
        getattr(m, name)(*args)


@pytest.mark.parametrize("name", ["driverName", "getBaseDriverType", "getDriverType"])
def test_abstract_static_getters(name):
    with pytest.raises(H.NotImplementedAbstract):
        getattr(M, name)()


def test_abstract_arguments_are_checked_first():
    m = Plain(None, None)
    with pytest.raises(TypeError):
        m.write(0, 16, 0, b"")
    with pytest.raises(TypeError):
        m.read(0, 16, bogus=1)
    with pytest.raises(H.NotImplementedAbstract):
        m.read(port=0, index=16, subIdx=1, stat=None, iodd=None, noLock=True)


def test_multi_data_capabilities_is_the_builtin_error():
    with pytest.raises(NotImplementedError) as err:
        M.multiDataCapabilities()
    assert type(err.value) is NotImplementedError and err.value.args == ()
