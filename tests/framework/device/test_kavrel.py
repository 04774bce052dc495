import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
Kv = K.Kavrel


class Base:
    @staticmethod
    def driverName():
        return "FAM-IP"


class OtherBase:
    @staticmethod
    def driverName():
        return "OTHER"


class Device(Kv):
    @staticmethod
    def getBaseDriverType():
        return Base

    def connected(self):
        return self._connected


class Master:
    """Answers every operation with (name, args) and keeps the calls."""

    def __init__(self, base=None, address="10.0.0.9"):
        self.baseDrv = base or Base()
        self.address = address
        self.calls = []

    def __getattr__(self, name):
        if name.startswith("__"):
            raise AttributeError(name)

        def op(*args):
            self.calls.append((name, args))
            return (name, args)
        return op


class Iodd:
    def __init__(self):
        self._logger = object()


@pytest.fixture
def dev(stats):
    d = Device(Master(), 2, Iodd())
    d._connected = True
    return d


def test_constructor_state(stats):
    master, iodd = Master(), Iodd()
    d = Device(master, 3, iodd)
    assert (d.baseDrv, d.master, d.port, d.iodd) == (master.baseDrv, master, 3, iodd)
    assert (d._connectediodd, d._connected, d._isduSupport, d._masterCycleTimeSec) == (None, False, None, None)
    assert (d.vendorId, d.deviceId, d.pdInByteLength, d.pdOutByteLength) == (0, 0, None, None)
    assert (d.varPdStatus, d._devIdent, d._page1) == (None, None, None)
    assert d.stat is stats.getDevStatistics(d)
    assert (d.hasIsduSupport(), d.getCachedPage1(), d.getCachedDevIdent()) == (None, None, None)


@pytest.mark.parametrize("given", [None, 0, ""])
def test_a_missing_base_driver_is_the_masters(stats, given):
    master = Master()
    assert Device(master, 1, None, given).baseDrv is master.baseDrv


def test_a_given_base_driver_is_kept(stats):
    other = OtherBase()
    assert Device(Master(), 1, None, other).baseDrv is other


def test_driver_name_is_the_families():
    assert Device.driverName() == "FAM-IP"
    with pytest.raises(H.NotImplementedAbstract):
        Kv.driverName()


@pytest.mark.parametrize("cls", [Kv, type("NoFamily", (Kv,), {})])
def test_a_facade_without_family_fails_at_the_statistics(stats, cls):
    with pytest.raises(H.NotImplementedAbstract):
        cls(Master(), 1, None)


@pytest.mark.parametrize("op, args", [
    ("connected", ()), ("hasIolink", ()), ("disconnect", ()), ("connect", ()), ("read", (0,)),
    ("write", (0, 0, b"")), ("readProcessData", ()), ("writeProcessData", (b"",)), ("transferProcessData", (b"",)),
    ("getWriteProcessData", ()), ("setWriteProcessDataValid", (True,)), ("_updateTimeout", (1,)),
])
def test_abstract_operations(dev, op, args):
    with pytest.raises(H.NotImplementedAbstract, match="Abstract not implemented"):
        getattr(Kv, op)(dev, *args)


@pytest.mark.parametrize("op", ["getBaseDriverType", "getMasterDriverType"])
def test_abstract_family_getters(op):
    with pytest.raises(H.NotImplementedAbstract):
        getattr(Kv, op)()


@pytest.mark.parametrize("op, args, master_op, master_args", [
    ("isStreamingActive", (), "isStreamingActive", (2,)),
    ("streamProcessDataEstimatedTime", (), "streamProcessDataEstimatedTime", (2, 0, 0)),
    ("streamProcessDataEstimatedTime", (5, 1.5), "streamProcessDataEstimatedTime", (2, 5, 1.5)),
    ("streamProcessDataStop", (), "streamProcessDataStop", (2, 0, 0)),
    ("streamProcessDataStop", (10,), "streamProcessDataStop", (2, 10, 0)),
    ("readEvent", (), "readEvent", (2,)),
    ("getStatusEventAvailable", (), "getStatusEventAvailable", (2,)),
    ("getStatusPdInvalid", (), "getStatusPdInvalid", (2,)),
    ("getEventCollectionSize", (), "getEventCollectionSize", (2,)),
    ("setEventCollectionSize", (7,), "setEventCollectionSize", (2, 7)),
    ("getEventCollection", (), "getEventCollection", (2,)),
    ("getEventCallback", (), "getEventCallback", (2,)),
    ("isValid", (), "isValid", ()),
    ("streamProcessDataGetNumErrors", (), "streamProcessDataGetNumErrors", ()),
    ("getStreamTable", (), "getStreamTable", ()),
    ("getMasterInfo", (), "getMasterInfo", ()),
])
def test_forwarding_returns_the_masters_answer(dev, op, args, master_op, master_args):
    dev._connected = False
    assert getattr(dev, op)(*args) == (master_op, master_args)
    assert dev.master.calls == [(master_op, master_args)]


@pytest.mark.parametrize("op, args, master_args", [
    ("clearEventCollection", (), (2,)),
    ("setEventCallback", (), (2, None, None)),
    ("setEventCallback", ("cb", "io"), (2, "cb", "io")),
])
def test_forwarding_without_result(dev, op, args, master_args):
    assert getattr(dev, op)(*args) is None
    assert dev.master.calls == [(op, master_args)]


def test_device_info_asks_for_the_identification_indexes(dev):
    assert dev.getDeviceInfo() == ("getDeviceInfo", (2, range(16, 25), dev.iodd._logger))
    assert dev.getDeviceInfo([16], data=b"ignored") == ("getDeviceInfo", (2, [16], dev.iodd._logger))


@pytest.mark.parametrize("op, args, result", [
    ("readDigitalInput", (), None), ("getWriteDigitalOutput", (), None), ("readSioInput", (), None),
    ("getWriteSioOutput", (), None), ("writeDigitalOutput", (1,), "none"), ("writeSioOutput", (True,), "none"),
])
def test_pin_operations_pass_port_and_statistics(dev, op, args, result):
    got = getattr(dev, op)(*args)
    expected = (op, (2,) + args + (dev.stat,))
    assert dev.master.calls == [expected]
    assert got == (None if result == "none" else expected)


@pytest.mark.parametrize("op, args", [
    ("readDigitalInput", ()), ("getWriteDigitalOutput", ()), ("readSioInput", ()), ("getWriteSioOutput", ()),
    ("writeDigitalOutput", (1,)), ("writeSioOutput", (0,)),
])
def test_pin_operations_need_a_connection(dev, op, args):
    dev._connected = False
    with pytest.raises(H.NotConnectedException, match="not connected"):
        getattr(dev, op)(*args)
    assert dev.master.calls == []


@pytest.mark.parametrize("op, args, result", [
    ("readDigitalInput", (), 0), ("readSioInput", (), 0), ("getWriteDigitalOutput", (), 0),
    ("getWriteSioOutput", (), 0), ("writeDigitalOutput", (1,), None), ("writeSioOutput", (1,), None),
])
def test_pin_operations_without_a_master(dev, op, args, result):
    dev.master = None
    assert getattr(dev, op)(*args) == result


def test_master_info_without_a_master(dev):
    dev.master = None
    assert dev.getMasterInfo() is None


def test_connected_that_raises_reaches_the_caller(dev):
    def boom():
        raise RuntimeError("link down")
    dev.connected = boom
    with pytest.raises(RuntimeError, match="link down"):
        dev.readDigitalInput()


def test_master_errors_reach_the_caller(dev):
    class Failing(Master):
        def readEvent(self, port):
            raise H.CommException("gone")
    dev.master = Failing()
    with pytest.raises(H.CommException):
        dev.readEvent()


def test_subclass_overrides_are_used(dev):
    class Quiet(Device):
        def connected(self):
            return False
    q = Quiet(Master(), 1, None)
    with pytest.raises(H.NotConnectedException):
        q.readSioInput()
