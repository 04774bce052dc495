"""Discovery of Nubix masters on loopback and the master information."""
import time

import pytest

from fake_nubix import DISCOVERY_REQUEST, event5

KEYS = ["Address", "MAC Address", "Vendor ID", "Device ID", "Serial Number", "Vendor Name", "Product Name",
        "Product Code", "Firmware Version", "Stack Version", "Hardware-Revision", "Application Tag"]


def test_one_address(make_base, fake):
    base = make_base(discoverRetries=1)
    bridge = base.discover(fake.address)
    assert fake.requests[0] == DISCOVERY_REQUEST and len(DISCOVERY_REQUEST) == 20
    assert bridge.address == fake.address and bridge.serial == "001aff42"
    assert (bridge.vendor, bridge.productName, bridge.fwVersion) == ("Fake Vendor", "nuBix Fake", "4.5.6")
    assert (bridge.mac, bridge.vendorId, bridge.deviceId, bridge.name, bridge.productCode) == (None,) * 5
    assert fake.requests[1:] == [bytes([c, 2]) for c in (32, 33, 34, 35, 36)]


@pytest.mark.parametrize("answer", [b"0\x00", b"", b"1", b"00", b"\x30\x30\x30"])
def test_other_answers_are_no_discovery_reply(make_base, fake, answer):
    base = make_base(discoverRetries=1)
    fake.discovery_answer = answer
    assert base.discover([fake.address]) == []
    assert fake.requests == [DISCOVERY_REQUEST]


@pytest.mark.parametrize("serial, text, bridge_serial", [(b"\x00\x1a\xff", "001aff", "001aff"), (b"", "", "unknown")])
def test_serial_number(make_base, fake, serial, text, bridge_serial):
    base = make_base(discoverRetries=1)
    fake.nubix.serial = serial
    bridge = base.discover(fake.address)
    assert base._masterInfo["Serial Number"] == text
    assert bridge.serial == bridge_serial


def test_master_info_keys(base, fake):
    info = base._getMasterInfo(fake.address, None)
    assert list(info) == KEYS
    assert [k for k in KEYS if info[k] is None] == ["MAC Address", "Vendor ID", "Device ID", "Product Code",
                                                     "Hardware-Revision", "Application Tag"]
    assert info["Stack Version"] == "1.2.3" and base._masterInfo is info


def test_master_that_answers_only_the_discovery(make_base, nubix_net, api):
    base = make_base(discoverRetries=2)
    good, mute = nubix_net(2)
    mute.nubix.silent_codes = {32}
    answer = mute.answer

    def late_answer(request):  # good's answer comes first, so its read never waits for mute's
        if request == DISCOVERY_REQUEST:
            time.sleep(0.05)
        return answer(request)

    mute.answer = late_answer
    found = base.discover([good.address, mute.address])
    assert [b.address for b in found] == [good.address]
    warnings = api._logger.lines("warning")
    assert "Failed connection to nubix-IP %s: timed out (try reconnect WiFi)" % mute.address in warnings


def test_error_inside_the_read_ends_the_discovery(make_base, fake):
    base = make_base(discoverRetries=1)
    fake.nubix.info = lambda cmd, old=fake.nubix.info: b"\xff\xfe" if cmd == 33 else old(cmd)
    with pytest.raises(UnicodeDecodeError):
        base.discover(fake.address)
    assert not base._threadLock.locked()


def test_foreign_answer_is_not_taken(make_base, fake, stray):
    base = make_base(discoverRetries=1)
    stray.send(b"0")
    bridge = base.discover(fake.address)
    assert bridge.address == fake.address


def test_events_of_an_opened_master_during_discovery(make_base, nubix_net, K):
    base = make_base(discoverRetries=1)
    a, b = nubix_net(2)
    K.NubixIpMasterDriver(base, b.address, base.getOptions(None), False)
    b.before = [event5(5)]
    a.before = [event5(5)]  # a is not opened: its event is the discovery's to drop
    b.discovery_answer = b"nothing"
    base.discover([a.address, b.address])
    assert sum(base.eventCounters[b.address].values()) == 1


def test_get_master_info_registers_once(base, fake, K):
    base.getMasterInfo(fake.address, None)
    base.getMasterInfo(fake.address, None)
    assert K.IoddBaseDriver._masterIps["nubix-IP"].count(fake.address) == 1


def test_failed_read_keeps_the_last_information(base, nubix_net):
    a, b = nubix_net(2)
    first = base._getMasterInfo(a.address, None)
    b.nubix.silent_codes = {36}
    with pytest.raises(TimeoutError):
        base._getMasterInfo(b.address, None)
    assert base._masterInfo is first


def test_get_master_time_out_becomes_could_not_open(base, fake, H):
    fake.silent = True
    with pytest.raises(H.CouldNotOpenMasterException, match="timed out"):
        base.getMaster(fake.address)


def test_get_master_passes_other_errors(base, fake, H):
    fake.nubix.errors[1] = 5
    with pytest.raises(H.DriverException, match=r"^Failed command 0x1: error 0x5$"):
        base.getMaster(fake.address)
