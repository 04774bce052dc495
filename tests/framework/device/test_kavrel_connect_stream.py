import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
Kv = K.Kavrel


class Master:
    def __init__(self, page1=None):
        self.baseDrv = Base()
        self.address = "10.0.0.9"
        self.page1 = page1
        self.calls = []

    def readPage1(self, *args, **kwargs):
        self.calls.append(("readPage1", args, kwargs))
        if isinstance(self.page1, BaseException):
            raise self.page1
        return self.page1

    def streamProcessDataStart(self, *args, **kwargs):
        self.calls.append(("streamProcessDataStart", args, kwargs))
        return "ignored"


class Base:
    @staticmethod
    def driverName():
        return "FAM-IP"


class Device(Kv):
    @staticmethod
    def getBaseDriverType():
        return Base

    def _updateTimeout(self, minTimeout):
        self.timeouts.append(minTimeout)


PAGE = {"Vendor ID": 0x123, "Device ID": 0x45, "Frame Capability": {"IsduSupport": True}}


@pytest.fixture
def dev(stats):
    d = Device(Master((PAGE, 2, 1, 10.0)), 3, "IODD")
    d.timeouts = []
    return d


MEMBERS = ("_page1", "pdInByteLength", "pdOutByteLength", "vendorId", "deviceId", "_isduSupport",
           "_masterCycleTimeSec")


def members(d):
    return tuple(getattr(d, n) for n in MEMBERS)


def test_reads_page1_through_the_master(dev):
    dev._connectReadPage1()
    assert dev.master.calls == [("readPage1", (3, "IODD"), {})]
    assert members(dev) == (PAGE, 2, 1, 0x123, 0x45, True, 0.01)
    assert dev.timeouts == [pytest.approx(2.32)]


def test_values_handed_in(dev):
    dev._connectReadPage1(PAGE, 4, 5, 2.3)
    assert dev.master.calls == []
    assert dev._masterCycleTimeSec == pytest.approx(0.0023) and dev.timeouts == [pytest.approx(0.5336)]


def test_no_cycle_time_keeps_the_old_one(dev):
    dev._masterCycleTimeSec = 7
    dev._connectReadPage1(PAGE, 4, 5, None)
    assert dev._masterCycleTimeSec == 7 and dev.timeouts == []


@pytest.mark.parametrize("args", [(PAGE, 1, 2), (PAGE, 1, 2, 3, 4)])
def test_wrong_count_changes_nothing(dev, args):
    before = members(dev)
    with pytest.raises(ValueError):
        dev._connectReadPage1(*args)
    assert members(dev) == before


def test_wrong_count_from_the_master(dev):
    dev.master.page1 = (PAGE,)
    with pytest.raises(ValueError):
        dev._connectReadPage1()


def test_device_without_page1(dev):
    dev.master.page1 = (None, None, None, None)
    before = members(dev)
    with pytest.raises(H.DriverException, match="port 3"):
        dev._connectReadPage1()
    with pytest.raises(H.DriverException):
        dev._connectReadPage1(None, None, None, None)
    assert members(dev) == before


def test_master_failure_passes(dev):
    dev.master.page1 = H.DriverException("Device not found: x")
    with pytest.raises(H.DriverException, match="Device not found"):
        dev._connectReadPage1()
    assert dev._page1 is None


def test_page_without_an_entry(dev):
    with pytest.raises(KeyError):
        dev._connectReadPage1({"Vendor ID": 1}, 1, 1, None)
    assert dev.vendorId == 1 and dev._page1 == {"Vendor ID": 1}


def test_stream_start_forwards_with_port(dev):
    assert dev.streamProcessDataStart() is None
    assert dev.master.calls == [("streamProcessDataStart", (3, None, 100, None, None, "", False, None, None, False,
                                                             None, None), {})]
    dev.master.calls.clear()
    dev.streamProcessDataStart("f.txt", 5, plot=True, figsize=(3, 4), dpi=50)
    args, kwargs = dev.master.calls[0][1:]
    assert args[:3] == (3, "f.txt", 5) and args[7] is True and kwargs == {"figsize": (3, 4), "dpi": 50}
