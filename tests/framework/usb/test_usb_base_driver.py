import pytest
import serial
from serial.tools.list_ports_common import ListPortInfo

from usb_family import INFO, PID, QUIET, VID, FakeUsbBase, FakeUsbMaster
from tarnvik.base import _KavrelBase as K

H = K.Halvix
B = K.IoddBaseDriver
S = K.SerialBaseDriver


def count(stat):
    return stat.getStat()["count"]


def addresses(found):
    return sorted(r.address for r in found)


# Construction, availability and the USB ID table.

def test_a_second_driver_of_the_class_is_refused_another_family_is_accepted(base):
    with pytest.raises(H.DriverException, match=r"^FAKE-USB already active\.$"):
        FakeUsbBase()

    class Other(FakeUsbBase):
        @staticmethod
        def driverName():
            return "OTHER-USB"

    other = Other()
    try:
        assert other.isValid() and other.debugEventTimer == 0
    finally:
        B.commonDrivers.removeBaseDriver(Other, force=True)


def test_constructor_reads_the_options_through_the_family(api, stats):
    seen = []

    class Reading(FakeUsbBase):
        def refreshOptions(self, options):
            seen.append((options, self._active, self._version))

    drv = Reading(options={"debugEventTimer": 1})
    B.commonDrivers.removeBaseDriver(Reading, force=True)
    assert seen == [({"debugEventTimer": 1}, False, None)]
    assert drv._version == "1.0"


def test_exist_reports_the_driver_available():
    assert S.exist() == (True, None, None)
    assert S.exist(["/no/such/path"]) == (True, None, None)


@pytest.mark.parametrize("vid, pid, expected", [
    (0x2843, 0x100, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0100")),
    (0x2843, 0x2FF, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x02FF")),
    (0x2843, 0x507, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0507")),
    (0x2843, 0x707, ("TMG IO-Link USB Master 2.0", "vid 0x2843, pid 0x0707")),
    (0x2843, 0x300, ("Unknown TMG USB master", "vid 0x2843, pid 0x0300")),
    (0x2843, 0x1060, ("Unknown TMG USB master", "vid 0x2843, pid 0x1060")),
    (0x2630, 0x1060, ("ifm IO-Link USB Master", "AL1060")),
    (0x2630, 0x1061, ("Unknown ifm USB master", "vid 0x2630, pid 0x1061")),
    (0x1A, 0xB, ("Unknown USB master", "vid 0x001A, pid 0x000B")),
    (0x12345, 0xABCDE, ("Unknown USB master", "vid 0x12345, pid 0xABCDE")),
])
def test_usb_ids_to_product_name_and_code(vid, pid, expected):
    assert S._usbToNameCode(vid, pid) == expected


@pytest.mark.parametrize("vid, pid, error", [(None, None, TypeError), ("x", 1, ValueError)])
def test_usb_ids_that_are_no_numbers_fail_clearly(vid, pid, error):
    with pytest.raises(error):
        S._usbToNameCode(vid, pid)


# Opening masters.

@pytest.mark.parametrize("error, expected", [
    (H.DriverException("no answer"), H.CouldNotOpenMasterException),
    (serial.SerialTimeoutException("write timeout"), H.CouldNotOpenMasterException),
    (ValueError("odd"), ValueError),
])
def test_get_master_turns_opening_failures_into_could_not_open(base, monkeypatch, error, expected):
    def failing(*args):
        raise error

    monkeypatch.setattr(FakeUsbBase, "getMasterDriverType", staticmethod(lambda: failing))
    with pytest.raises(expected) as info:
        base.getMaster("/dev/whatever")
    assert str(info.value) == str(error)


def test_get_master_on_a_port_that_cannot_be_opened(base):
    with pytest.raises(H.CouldNotOpenMasterException, match="/no/such/port"):
        base.getMaster("/no/such/port", dict(QUIET))
    assert not B.commonDrivers.checkMasterDriver("/no/such/port")


def test_get_master_passes_a_bridge_record(base, link):
    record = base.discover(link.name, dict(QUIET))
    master = base.getMaster(record, dict(QUIET), True)
    assert master.address == link.name and master.connected()


def test_master_info_of_a_new_address_opens_and_keeps_a_master(base, link):
    info, master = base._getMasterInfo(link.name, dict(QUIET))
    assert info["Product Code"] == "FUM-1" and info["Serial Number"] == "S-1"
    assert B.commonDrivers.getMasterDriver(link.name) is master
    assert not master.connected() and master.handle is None
    assert base.getMasterInfo(link.name) == master._masterInfo


def test_master_info_of_a_registered_master_reconnects_it_for_a_moment(base, link):
    _, master = base._getMasterInfo(link.name, dict(QUIET))
    before = link.requests
    info, again = base._getMasterInfo(link.name, dict(QUIET))
    assert again is master and info["Vendor Name"] == "Fake"
    assert link.requests == before + 1
    assert not master.connected() and not B.commonDrivers.checkActiveMasterDriver(link.name)


def test_master_info_of_a_connected_master_keeps_it_connected(master, base, link):
    handle = master.handle
    info, again = base._getMasterInfo(link.name, dict(QUIET), noLock=True)
    assert again is master and master.handle is handle and master.connected()
    assert master.calls[-1] == ("getMasterInfo", True)
    assert info["Serial Number"] == "S-1"


# The enumeration.

@pytest.fixture
def three(links, listed):
    """Three USB masters of different makers, and a serial port that is no USB device."""
    a = links(serial_number="S-1")
    b = links(serial_number="S-2", vid=0x2630, pid=0x1060)
    c = links(serial_number="S-3", vid=0x1234)
    listed.insert(0, ListPortInfo("/dev/ttyS0"))
    return a, b, c


@pytest.mark.parametrize("usbvid, usbpid, match, expected", [
    ([0], 0, None, "abc"),
    ([0, -0x2630], 0, None, "ac"),
    ([0x2843], 0, None, "a"),
    ((0x2630, 0x1234), 0, None, "bc"),
    ([0], 0, {"usbpid": 0x1060}, "b"),
    ([0], PID, {"usbpid": 0x1060}, "ac"),
    ([0], 0, {"serial": "S-3"}, "c"),
    ([0], 0, {"serial": "S-9"}, ""),
])
def test_ports_are_admitted_by_usb_ids_and_serial_number(base, three, usbvid, usbpid, match, expected):
    found = base._getSerialMasters(usbvid, usbpid, None, dict(QUIET), match)
    assert isinstance(found, list)
    assert addresses(found) == sorted(three["abc".index(x)].name for x in expected)


def test_a_record_carries_the_master_information_and_usb_identity(base, link):
    (record,) = base.discover(options=dict(QUIET))
    assert (record.address, record.mac, record.vendorId, record.deviceId) == (link.name, None, 0x888, 0x1234)
    assert (record.vendor, record.productName, record.productCode, record.fwVersion, record.serial) == (
        "Fake", "Fake USB master", "FUM-1", "1.0", "S-1")
    assert record.name == link.record.name
    assert record.special == {"USB VID": VID, "USB PID": PID, "USB Manufacturer": "Fake Corp"}
    assert list(record.special) == ["USB VID", "USB PID", "USB Manufacturer"]
    # The master opened to be asked is let go again: nothing stays registered or open.
    assert record._master is None and not B.commonDrivers.checkMasterDriver(link.name)


def test_an_address_selects_one_port_whatever_its_letter_case(base, links):
    links(serial_number="S-1")
    wanted = links(serial_number="S-2")
    record = base.discover(wanted.name.upper(), dict(QUIET))
    assert isinstance(record, K.IoddMasterBridge)
    assert record.address == wanted.name
    assert base.discover("/dev/not-listed", dict(QUIET)) == []


@pytest.mark.parametrize("address", ["127.0.0.1", "::1"])
def test_an_ip_address_ends_the_search_before_the_ports_are_listed(base, monkeypatch, address):
    def refuse(include_links=False):
        raise AssertionError("ports listed")

    monkeypatch.setattr(serial.tools.list_ports, "comports", refuse)
    assert base.discover(address) == []


def test_without_the_address_check_an_ip_address_is_looked_for(base, link, monkeypatch):
    asked = []
    monkeypatch.setattr(serial.tools.list_ports, "comports",
                        lambda include_links=False: asked.append(1) or [link.record])
    assert base.discover("127.0.0.1", {"addrCheck": False}) == []
    assert asked == [1] and link.requests == 0


@pytest.mark.parametrize("info, ids", [
    ({"Vendor ID": 7, "Device ID": 8, "Vendor Name": "V", "Product Name": "P", "Product Code": "C",
      "Firmware Version": "F"}, (7, 8)),
    ({"Vendor Name": "V", "Product Name": "P", "Product Code": "C", "Firmware Version": "F"}, (VID, PID)),
])
def test_information_the_caller_holds_opens_no_master(base, link, info, ids):
    record = base.discover(link.name, dict(QUIET), None, info)
    assert record._master is None and (record.vendorId, record.deviceId) == ids
    assert (record.vendor, record.productName, record.productCode, record.fwVersion) == ("V", "P", "C", "F")
    assert link.requests == 0 and not B.commonDrivers.checkMasterDriver(link.name)


def test_empty_information_gives_a_record_from_usb_data(base, link, monkeypatch):
    monkeypatch.setattr(base, "_getMasterInfo", lambda address, options=None, noLock=False: ({}, None), raising=False)
    (record,) = base.discover()
    assert (record.vendorId, record.deviceId, record.vendor) == (VID, PID, "Fake Corp")
    assert (record.productName, record.productCode, record.fwVersion) == (
        "Fake USB master (ttyFAKE)", "FUM", None)


def test_information_without_a_key_of_the_record_skips_the_port(base, links, api):
    partial = dict(INFO)
    del partial["Firmware Version"]
    links(info=partial, serial_number="S-1")
    good = links(serial_number="S-2")
    found = base.discover(options=dict(QUIET))
    assert addresses(found) == [good.name]
    assert any("Firmware Version" in line and "skipped" in line for line in api._logger.lines("debug"))


def test_ports_that_cannot_be_opened_or_give_nothing_are_left_out(base, links, listed):
    good = links()
    listed.insert(0, ListPortInfo("/dev/gone-usb-master"))
    listed[0].vid, listed[0].pid, listed[0].serial_number, listed[0].manufacturer = VID, PID, "S-0", "x"
    assert addresses(base.discover(options=dict(QUIET))) == [good.name]


def test_a_master_of_another_family_is_not_reported(base, link):
    class OtherMaster(FakeUsbMaster):
        @staticmethod
        def getBaseDriverType():
            return OtherBase

    class OtherBase(FakeUsbBase):
        @staticmethod
        def driverName():
            return "OTHER-USB"

        @staticmethod
        def getMasterDriverType():
            return OtherMaster

    other = OtherBase()
    try:
        theirs = other.getMaster(link.name, dict(QUIET))
        assert base.discover(options=dict(QUIET)) == []
        assert base._getMasterInfo(link.name) == (None, None)
        assert base.getMasterInfo(link.name) is None
        assert B.commonDrivers.getMasterDriver(link.name) is theirs
    finally:
        B.commonDrivers.removeBaseDriver(OtherBase, force=True)


def test_the_callers_options_keep_the_identity_of_the_last_port_asked(base, links):
    links(serial_number="S-1")
    links(serial_number="S-2", pid=0x0102)
    options = dict(QUIET)
    base.discover(options=options)
    assert options["serial"] == "S-2"
    assert options["special"] == {"USB VID": VID, "USB PID": 0x0102, "USB Manufacturer": "Fake Corp"}


def test_a_manufacturer_the_port_does_not_report_stays_none(base, link):
    link.record.manufacturer = None
    (record,) = base.discover(options=dict(QUIET))
    assert record.special["USB Manufacturer"] is None


def test_each_record_adds_the_time_of_the_search(base, links, stats):
    a, b = links(serial_number="S-1"), links(serial_number="S-2")
    base.discover(options=dict(QUIET))
    for link in (a, b):
        assert count(stats.getMasterStatistics(base, link.name).discoveryAllDuration) == 1


def test_the_search_holds_the_drivers_lock_unless_asked_not_to(base, link, monkeypatch):
    seen = []
    monkeypatch.setattr(serial.tools.list_ports, "comports",
                        lambda include_links=False: seen.append(base._threadLock.locked()) or [link.record])
    base.discover(options=dict(QUIET))
    base.discover(options=dict(QUIET), noLock=True)
    assert seen == [True, False]
    assert not base._threadLock.locked()


def test_an_error_of_the_search_releases_the_lock(base, link, monkeypatch):
    def broken(include_links=False):
        raise OSError("no ports")

    monkeypatch.setattr(serial.tools.list_ports, "comports", broken)
    with pytest.raises(OSError, match="no ports"):
        base.discover()
    assert not base._threadLock.locked()


@pytest.mark.parametrize("usbvid", [None, 5])
def test_a_vendor_collection_that_is_none_fails_clearly(base, link, usbvid):
    with pytest.raises(TypeError):
        base._getSerialMasters(usbvid, 0)
    assert not base._threadLock.locked()


def test_a_master_without_a_serial_number_is_found(base, links):
    """Its identification discovers its own address again, inside the search that asked it."""
    nameless = links(serial_number=None)
    found = base.discover(options=dict(QUIET))
    assert addresses(found) == [nameless.name] and found[0].serial is None
    assert [d["address"] for d in base.discoveries] == [None, nameless.name]
    assert not base._threadLock.locked()


def test_odd_addresses_give_python_errors_or_nothing(base, link):
    assert base.discover("\ud800x", dict(QUIET)) == []
    with pytest.raises(ValueError):
        base.getMaster("\ud800", dict(QUIET))
    assert not B.commonDrivers.checkMasterDriver("\ud800")
