"""The IQ2 IP base driver (construction, options, UDP discovery, opening masters, master information) and
the IP device driver."""
import json
import socket

import pytest

from fake_iq2_net import FakeIq2Discovery, next_address
from fixture_kit import wait_waiting


@pytest.fixture
def discovery():
    made = []

    def make(**kw):
        d = FakeIq2Discovery(next_address(), **kw)
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


def test_construction(iq2_base, make_base, K, H):
    b = iq2_base
    assert (b._version, b._build, b._datum, b._discoverRetries, b._udpport) == ("1.7.1", "0001", "2025/05/05", 3, 30718)
    assert b.askedUdpPort == 30718 and b._active and b.isValid()
    assert b._udpTimeout == 2.3 and b._hasConnErr == {}
    with pytest.raises(H.DriverException) as e:
        make_base()
    assert str(e.value) == "IQ2-IP already active."
    assert b.isValid()
    b.close()
    assert not b.isValid()
    make_base().close()


def test_timeout_option_reaches_the_open_socket(iq2_base):
    iq2_base.refreshOptions({"timeout": 0.7})
    assert iq2_base._udpTimeout == 0.7 and iq2_base._udp.gettimeout() == 0.7


@pytest.mark.parametrize("value, error", [(-1, ValueError), ("x", ValueError), (float("nan"), ValueError),
                                          (None, TypeError)])
def test_timeout_option_refused(iq2_base, value, error):
    with pytest.raises(error):
        iq2_base.refreshOptions({"timeout": value})
    assert iq2_base._udpTimeout == 2.3


def test_a_failed_option_closes_the_socket_and_registers_nothing(udp_private, api, K):
    reg = K.IoddBaseDriver.commonDrivers
    with pytest.raises(ValueError):
        K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": -1})
    assert not reg.checkBaseDriverActive(K.Iq2IpBaseDriver)


def test_discovery_of_one_address(iq2_base, discovery):
    d = discovery()
    other = discovery(mac=b"\x01\x02\x03\x04\x05\x06")
    iq2_base.refreshOptions({"timeout": 0.3})
    br = iq2_base.discover(d.host)
    assert d.requests and d.requests[0] == b"\x00\x01\x00\xf6" and not other.requests
    assert (br.address, br.mac, br.vendor, br.productName, br.vendorId, br.deviceId, br.serial) == (
        d.host, "00:1a:2b:3c:4d:5e", "IQ2", "iqInterface", 576, 0, "unknown")


def test_discovery_skips_short_replies(iq2_base, discovery):
    d = discovery(length=29)
    iq2_base.refreshOptions({"timeout": 0.2})
    assert iq2_base.discover(d.host) in ([], None)


def test_late_answers_of_an_earlier_discovery_do_not_answer_the_next(iq2_base, discovery):
    d = discovery(unique=True)
    iq2_base.refreshOptions({"timeout": 0.1})
    d.hold = True
    assert iq2_base.discover(d.host) in ([], None)
    late = d.release()
    assert late == len(d.requests) >= 1
    # The late answers wait on the driver's socket before the next discovery sends.
    wait_waiting(iq2_base._udp)
    iq2_base.refreshOptions({"timeout": 2.0})
    for _ in range(2):
        br = iq2_base.discover(d.host)
        assert br.mac == "00:1a:2b:3c:4d:%02x" % len(d.requests)


def test_discovery_hooks(iq2_base):
    data = bytes(24) + b"\x00\x1a\x2b\x3c\x4d\x5e"
    assert iq2_base._processDiscoverRet(data, "a") == (data, True)
    assert iq2_base._processDiscoverRet(data[:29], "a") == (data[:29], False)
    assert iq2_base._processDiscoverData(data + b"zz", "a")[:3] == ("00:1a:2b:3c:4d:5e", None, 576)
    assert iq2_base._processDiscoverData("text" * 10, "a") is None
    assert iq2_base._processDiscoverData(data[:29], "a") is None
    assert iq2_base._checkAndStopStreaming(object()) is None


def test_blink_is_not_supported(iq2_base, H):
    with pytest.raises(H.NotSupportedError):
        iq2_base.discoveryBlink("127.0.0.1")


def test_get_master_of_a_name_that_cannot_be_resolved(iq2_base, H):
    with pytest.raises(H.CouldNotOpenMasterException):
        iq2_base.getMaster("no-such-host.invalid")


def test_master_information_then_get_master(iq2_base, fake_tcp, masters, K):
    peer = fake_tcp()
    reg = K.IoddBaseDriver.commonDrivers
    assert iq2_base.getMasterInfo(peer.host, None)["Serial Number"] == "IQ2SN001"
    assert iq2_base.getMasterInfo(peer.host, None)["Stack Version"] == "1.2"
    assert not reg.checkMasterDriver(peer.host)
    m = iq2_base.getMaster(peer.host, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    masters.append(m)
    peer.model.params[0x05] = b"NEW"
    assert iq2_base.getMasterInfo(peer.host, None)["Serial Number"] == "NEW"
    assert reg.getMasterDriver(peer.host) is m and m.connected()
    m.disconnect()
    peer.model.params[0x05] = b"OLD"
    assert iq2_base.getMasterInfo(peer.host, None)["Serial Number"] == "OLD"
    assert reg.getMasterDriver(peer.host) is m and not m.connected()


# The device driver

@pytest.fixture
def device(master, api, K):
    m, peer = master
    api._getIndexVar = lambda index: None
    return K.Iq2Ip(m, 0, None), m, peer


def test_device_driver(device, K, H):
    d, m, peer = device
    reg = K.IoddBaseDriver.commonDrivers
    with pytest.raises(H.NotConnectedException):
        d.read(24)
    assert d.connect() is True and d.connected()
    assert d.read(24) == b"v24.0"
    assert d.write(24, 0, b"xy") == 0 and d.read(24, 0) == b"xy"
    assert d._updateTimeout(100.0) is None and m.tcpTimeout == 2.0
    with pytest.raises(H.NotSupportedError):
        d.setWriteProcessDataValid(True)
    shown = json.loads(repr(d))["Kavrel"]
    assert shown["address"] == m.address and shown["connected"] is True
    d.disconnect()
    assert not d.connected()
    with pytest.raises(H.NotConnectedException):
        d.read(24)


def test_device_driver_needs_a_connected_master(iq2_base, fake_tcp, masters, K, H):
    peer = fake_tcp()
    m = K.Iq2IpMasterDriver(iq2_base, peer.host, {"tcpTimeout": 2.0})
    masters.append(m)
    with pytest.raises(H.MasterNotConnectedException):
        K.Iq2Ip(m, 0, None)


def test_repr_of_a_master_of_a_closed_base(master):
    m, _ = master
    m.baseDrv.close()
    assert json.loads(repr(m)) == {"IoddMasterDriver": "invalid"}


@pytest.mark.parametrize("address", [[], None, 1.5])
def test_a_second_init_with_an_address_that_is_not_text_changes_nothing(master, K, address):
    m, peer = master
    before = dict(vars(m))
    with pytest.raises(TypeError):
        K.Iq2MasterDriver.__init__(m, m.baseDrv, address, None, False, 1)
    assert vars(m) == before and m.connected()
    base = m.baseDrv
    base.close()
    assert not K.IoddBaseDriver.commonDrivers.checkBaseDriverActive(K.Iq2IpBaseDriver)


@pytest.mark.parametrize("cls", ["Iq2IpMasterDriver", "RestIpMasterDriver", "TurckIpMasterDriver"])
@pytest.mark.parametrize("address", [[], None, 1.5])
def test_a_master_refuses_an_address_that_is_not_text(iq2_base, K, no_network, cls, address):
    with pytest.raises(TypeError) as e:
        getattr(K, cls)(iq2_base, address, {"tcpTimeout": 0.2})
    assert str(e.value) == "address must be str, not %s" % type(address).__name__
    assert no_network == [] and K.IoddBaseDriver.commonDrivers.getMasterAddresses() == []


def test_a_base_driver_closes_past_a_master_with_a_broken_address(make_base, fake_tcp, masters, api, K):
    base = make_base()
    made = []
    for _ in range(2):
        m = K.Iq2IpMasterDriver(base, fake_tcp().host, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
        masters.append(m)
        made.append(m)
    made[0].address = []
    base.close()
    reg = K.IoddBaseDriver.commonDrivers
    assert not reg.checkBaseDriverActive(K.Iq2IpBaseDriver) and not made[1].connected()
    assert not made[0].connected() and made[0].sock is None and not made[0]._eventTimer
    # The master's disconnect takes back the entry its connect made, whatever its address holds now.
    assert reg.getMasterAddresses() == [] and api._logger.lines("warning") == []
    again = make_base()
    assert reg.getBaseDriver(K.Iq2IpBaseDriver) is again


def test_a_connect_that_fails_part_way_leaves_nothing_open(open_master, iq2_base, K, H):
    m, peer = open_master(connect=False, options={"eventCollectionSize": 10, "eventCheckPeriod": 0.05})
    peer.silent = True
    with pytest.raises(Exception):
        m.connect()
    reg = K.IoddBaseDriver.commonDrivers
    assert not m.connected() and m.sock is None and not m._connected
    assert not reg.checkActiveMasterDriver(m.address)
    with pytest.raises(H.DriverException, match="already disconnected"):
        m.disconnect()
    peer.silent = False
    m.connect()
    assert m.connected()
    peer.silent = True
    iq2_base.close()
    assert not m.connected() and m.sock is None and not reg.checkBaseDriverActive(K.Iq2IpBaseDriver)
