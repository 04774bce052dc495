"""The Nubix IP device driver over a fake master."""
import pytest

from fake_nubix import frame


@pytest.fixture
def device(master, fake, K):
    dev = K.NubixIp(master, 1, None)
    del fake.requests[:]
    return dev


def test_needs_a_connected_master(base, fake, K, H):
    m = K.NubixIpMasterDriver(base, fake.address, base.getOptions(None), False)
    with pytest.raises(H.MasterNotConnectedException):
        K.NubixIp(m, 1, None)


@pytest.mark.parametrize("call", [lambda d: d.read(0x10), lambda d: d.write(0x18, 0, b"x"),
                                  lambda d: d.setWriteProcessDataValid(1)])
def test_refuses_before_connect(device, fake, H, call):
    with pytest.raises(H.NotConnectedException):
        call(device)
    assert fake.requests == []


def test_connect_read_write_disconnect(device, fake, K):
    assert device.connect(iodd="x") is True
    assert fake.requests == [frame(1, b"\x00")]
    assert device.connected() and device._connectediodd == "x"
    assert device.vendorId == 0x0123 and device.deviceId == 0x456789
    assert device.stat.drvConnectDuration.count if hasattr(device.stat.drvConnectDuration, "count") else True
    reg = K.IoddBaseDriver.commonDrivers
    assert reg.getPortDriver(device.master.address, 1) is device
    assert device.read(0x10) == b"Vendor"
    assert device.write(0x18, 0, b"ab") == 0 and fake.nubix.isdu[(0x18, 0)] == b"ab"
    assert device.setWriteProcessDataValid(0) == 1 and fake.nubix.pd_valid is False
    device.disconnect()
    assert not device.connected() and device._connectediodd is None
    assert not device.master.connected()
    assert not reg.checkActiveMasterDriver(device.master.address)


def test_second_connect_fails_in_the_registry(device, H):
    device.connect()
    with pytest.raises(H.DriverException, match=r"has already active port 1\.$"):
        device.connect()
    assert device.connected()


@pytest.mark.parametrize("given, expected", [(0.05, 0.1), (0.1, 0.1), (0.3, 0.3)])
def test_update_timeout_never_lowers(device, base, given, expected):
    device._updateTimeout(given)
    assert base._udpTimeout == expected and base._udp.gettimeout() == expected


def test_identity(K):
    assert K.NubixIp.getBaseDriverType() is K.NubixIpBaseDriver
    assert K.NubixIp.getMasterDriverType() is K.NubixIpMasterDriver
    assert K.NubixIp.driverName() == "nubix-IP"


def test_connect_raises_the_time_out_from_page1(device, fake, base):
    fake.nubix.page[1] = 0x49  # master cycle time 10 ms: 2.32 s
    device.connect()
    assert device._masterCycleTimeSec == pytest.approx(0.01)
    assert base._udpTimeout == pytest.approx(2.32) and base._udp.gettimeout() == pytest.approx(2.32)
