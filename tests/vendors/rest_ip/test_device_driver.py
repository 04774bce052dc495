"""The REST per-port device driver: connect with page 1, read and write, time-out and text form."""
import json

import pytest

import tarnvik.base.Halvix as H
from fake_rest import page1

PARAM = "/iolink/v1/devices/master1port2/parameters/"


@pytest.fixture
def master(open_master, fake):
    return open_master(fake)


@pytest.fixture
def device(master, K):
    d = K.RestIp(master, 1, None)
    yield d
    if d.connected():
        d.disconnect()


def test_needs_a_connected_master(base, fake, K):
    m = base.getMaster(fake.address)
    with pytest.raises(H.MasterNotConnectedException, match="^Master not connected$"):
        K.RestIp(m, 0, None)


def test_connect_after_the_master_went(master, K):
    d = K.RestIp(master, 0, None)
    master.disconnect()
    with pytest.raises(H.MasterNotConnectedException):
        d.connect()


@pytest.mark.parametrize("call", [lambda d: d.read(16), lambda d: d.write(16, 0, b"x")])
def test_read_write_need_connect(device, fake, call):
    sent = len(fake.paths())
    with pytest.raises(H.NotConnectedException, match="^not connected$"):
        call(device)
    device.connect()
    device.disconnect()
    with pytest.raises(H.NotConnectedException):
        call(device)
    assert [p for p in fake.paths()[sent:] if "/parameters/16" in p] == []


def test_connect_read_write_disconnect(device, fake, master, K):
    assert device.connect() is True
    assert device.connected() and device.vendorId == 0x3456 and device.deviceId == 0xABCD
    assert PARAM + "0/value?format=byteArray" in fake.paths()
    assert K.RestIpBaseDriver.commonDrivers.getPortDriver(master.address, 1) is device
    assert device.read(16) == b"Vendor"
    assert fake.paths()[-1] == PARAM + "16/value?format=byteArray"
    assert device.write(20, 3, b"\x01\x02") == 0
    assert fake.requests[-1][1] == PARAM + "20/subindices/3/value" and fake.requests[-1][3] == '{"value":[1,2]}'
    assert device.read(20, 3) == b"\x01\x02"
    assert device.stat.drvConnectDuration.count == 1
    device.disconnect()
    assert not device.connected() and device._connectediodd is None
    device.connect()
    assert device.connected()


def test_connect_twice_fails_in_the_registry(device, master, K):
    device.connect()
    with pytest.raises(H.DriverException):
        device.connect()
    assert K.RestIpBaseDriver.commonDrivers.getPortDriver(master.address, 1) is device


def test_io_link_error_reaches_the_caller(device):
    device.connect()
    with pytest.raises(H.IOLinkException) as e:
        device.read(99)
    assert e.value.code == 0x8011


def test_write_refused_returns_the_code(device, fake):
    device.connect()
    fake.script(403, {"code": 150, "text": "locked"}, path=PARAM)
    assert device.write(16, 0, b"x") == 150


@pytest.mark.parametrize("index", ["abc", None, 1.5, [1]])
def test_hostile_index(device, index):
    device.connect()
    with pytest.raises((TypeError, ValueError, H.VarneloException)):
        device.read(index)


def test_write_process_data_valid(device, master):
    assert device.setWriteProcessDataValid(0) == 0 and master._pdOutValid is False
    assert device.setWriteProcessDataValid("yes") == 0 and master._pdOutValid is True


def test_update_timeout(device, base, fake):
    base.refreshOptions({"interfaces": ["127.0.0.1"], "timeout": 2.0, "debugEventTimer": 3})
    addresses = list(base._addresses)
    device._updateTimeout(2.0)
    assert base._httpTimeout == 2.0
    device._updateTimeout(1.0)
    assert base._httpTimeout == 2.0
    device._updateTimeout(4.5)
    assert base._httpTimeout == 4.5
    assert base._addresses == addresses and base.debugEventTimer == 3
    assert base._http.connection_pool_kw["timeout"] == 4.5
    pool = base._http.connection_from_url("http://" + fake.address)
    assert pool.timeout.connect_timeout == 4.5
    assert base.getMasterInfo(fake.address, None)["Mac Address"]


@pytest.mark.parametrize("value", [float("nan"), None, "x"])
def test_update_timeout_hostile(device, base, value):
    try:
        device._updateTimeout(value)
    except TypeError:
        pass
    assert base._httpTimeout == 2.0


def test_connect_raises_the_time_out_to_the_cycle_time(make_base, rest_fake, K):
    b = make_base(timeout=0.5)
    fake = rest_fake()
    fake.devices[0].params[(0, 0)] = page1(cycle=0xBF)
    m = b.getMaster(fake.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}}, connect=True)
    d = K.RestIp(m, 0, None)
    d.connect()
    try:
        assert d._masterCycleTimeSec > 0
        assert b._httpTimeout == pytest.approx(232 * d._masterCycleTimeSec)
    finally:
        d.disconnect()
        m.disconnect()


def test_text_form(device, master, fake):
    device.connect()
    shown = json.loads(str(device))["Kavrel"]
    assert list(shown) == ["address", "port", "driverInfo", "masterInfo", "mode", "connected", "deviceInfo"]
    assert shown["address"] == fake.address and shown["port"] == 1 and shown["connected"] is True
    assert shown["mode"] == str(master._portModes[1])
    assert shown["deviceInfo"]["productName"] == "Sensor 2"
    assert shown["driverInfo"]["name"] == "REST-IP"


def test_text_form_without_device(open_master, rest_fake, K):
    fake = rest_fake()
    del fake.devices[2]
    m = open_master(fake)
    shown = json.loads(str(K.RestIp(m, 2, None)))["Kavrel"]
    assert shown["deviceInfo"] in ({}, "undefined")


def test_text_form_when_invalid(device, base):
    base.close()
    assert json.loads(str(device)) == {"Kavrel": "invalid"}


def test_statics(K):
    assert K.RestIp.getBaseDriverType() is K.RestIpBaseDriver
    assert K.RestIp.getMasterDriverType() is K.RestIpMasterDriver
