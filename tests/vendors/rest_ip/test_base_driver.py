"""The REST IP base driver: options, pool, identification of masters, discovery and opening masters."""
import pytest
import urllib3

import tarnvik.base.Halvix as H
from fake_rest import Faults


def test_defaults(base, K):
    assert (base._maxConnections, base._discoverRetries, base._eventReadLastest) == (10, 3, 0)
    assert (base._version, base._build, base._datum) == ("1.7.0", "0002", "2025/03/23")
    assert K.RestIpBaseDriver._discoverTimeout == 5.0
    assert base._http.connection_pool_kw["maxsize"] == 10 and base._http.connection_pool_kw["block"] is True
    assert base._lastEvent == {} and base._statusEvents == {} and base._masterThreadLocks == {}
    assert base._active is True and base.getDriverInfo()["name"] == "REST-IP"


def test_default_time_out_without_the_option(api, K):
    b = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    try:
        assert b._httpTimeout == 10.0 and b._http.connection_pool_kw["timeout"] == 10.0
    finally:
        b.close()


def test_options_at_construction_and_later(make_base):
    b = make_base(timeout=3, maxConnections="4", eventReadLatest="2")
    assert b._http.connection_pool_kw["maxsize"] == 4 and b._http.connection_pool_kw["timeout"] == 3
    assert b._maxConnections == 4 and b._eventReadLastest == 2
    b.refreshOptions({"timeout": 7, "maxConnections": 9, "interfaces": ["127.0.0.1"]})
    assert (b._httpTimeout, b._maxConnections) == (7, 9)
    assert b._http.connection_pool_kw["maxsize"] == 4 and b._http.connection_pool_kw["timeout"] == 3


def test_discover_timeout_is_class_wide(make_base, K):
    b = make_base(discoverTimeout=2.5)
    assert K.RestIpBaseDriver._discoverTimeout == 2.5 and b._discoverTimeout == 2.5


@pytest.mark.parametrize("key", ["maxConnections", "eventReadLatest"])
@pytest.mark.parametrize("value", ["x", float("nan"), None, [1]])
def test_bad_integer_options(make_base, key, value):
    b = make_base()
    with pytest.raises((ValueError, TypeError)):
        b.refreshOptions({"interfaces": ["127.0.0.1"], key: value})


def test_second_instance_refused(make_base, K):
    b = make_base()
    with pytest.raises(H.DriverException, match=r"^REST-IP already active\.$"):
        K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    assert K.RestIpBaseDriver.commonDrivers.getBaseDriver(K.RestIpBaseDriver) is b
    assert b._http is not None


def test_names(K):
    assert K.RestIpBaseDriver.driverName() == "REST-IP"
    assert K.RestIpBaseDriver.getMasterDriverType() is K.RestIpMasterDriver


@pytest.mark.parametrize("target", ["10.0.0.1", None, 5])
def test_discovery_blink_not_supported(base, target):
    with pytest.raises(H.NotSupportedError, match=r"^Not supported by this master$"):
        base.discoveryBlink(target)


class Recorder:
    """Wraps the base driver's send function, keeping the path and time-out of each request."""

    def __init__(self, base):
        self.send = base._sendRcv
        self.calls = []
        base._sendRcv = self

    def __call__(self, address, adr, data, stat=None, auth=None, noLock=False, timeout=0, req=None):
        self.calls.append((adr, timeout))
        return self.send(address, adr, data, stat, auth, noLock, timeout, req=req)


def test_master_info(base, fake, K):
    fake.master["address"] = "elsewhere"
    fake.master["firmwareRevision"] = "9.9"
    fake.master["a Bc"] = 1
    fake.master["macAddress"] = "ignored"
    rec = Recorder(base)
    info = base.getMasterInfo(fake.address, None)
    assert list(info)[0] == "Address" and info["Address"] == "elsewhere"
    assert info["Firmware Version"] == "9.9" and info["Vendor ID"] == 1234 and info["A  Bc"] == 1
    assert info["Mac Address"] == fake.gateway["macAddress"]
    assert "Firmware Revision" not in info and "Vendor Id" not in info
    assert rec.calls == [("/iolink/v1/gateway/identification", K.RestIpBaseDriver._discoverTimeout),
                         ("/iolink/v1/masters/1/identification", 0)]
    base.getMasterInfo(fake.address, None)
    assert base._masterIps["REST-IP"].count(fake.address) == 1


def test_master_info_records_statistics(base, fake):
    class Stat:
        values = []

        class receiveDuration:
            @classmethod
            def add(cls, v):
                Stat.values.append(v)

    base.getMasterInfo(fake.address, Stat)
    assert len(Stat.values) == 2


@pytest.mark.parametrize("gateway", [[], "", {"vendorName": "x"}, {"macAddress": "x"}, [{"vendorName": 1}], 5])
def test_not_a_rest_master(base, fake, gateway):
    fake.script(200, gateway, path="/iolink/v1/gateway/identification")
    with pytest.raises(H.DriverException, match=r"^Not a REST API master$"):
        base.getMasterInfo(fake.address, None)
    assert fake.paths() == ["/iolink/v1/gateway/identification"]
    assert fake.address not in base._masterIps.get("REST-IP", [])


def test_empty_texts_are_accepted(base, fake):
    fake.gateway.update(vendorName="", macAddress="")
    assert base.getMasterInfo(fake.address, None)["Mac Address"] == ""


@pytest.mark.parametrize("master", [[1, 2], "\"text\"", None, 3])
def test_master_identification_that_is_no_object(base, fake, master):
    fake.script(200, "" if master is None else master, path="/iolink/v1/masters/1/identification")
    with pytest.raises(H.DriverException, match=r"^Not a REST API master$"):
        base.getMasterInfo(fake.address, None)


def test_discover_a_loopback_address(base, fake, rest_fake):
    other = rest_fake(vendor="Other Maker")
    bridges = base.discover([fake.address, other.address, "127.0.0.1:9"], {"addrCheck": False})
    assert [b.address for b in bridges] == [fake.address, other.address]
    assert [b.vendorId for b in bridges] == [310, 310]
    assert [b.vendor for b in bridges] == ["Acme Automation", "Other Maker"]
    assert bridges[0].productName == "Master 8" and bridges[0].fwVersion == "2.1.0"
    assert bridges[0].serial == "000123"


def test_get_master_from_a_bridge(base, fake):
    bridge = base.discover(fake.address, {"addrCheck": False})
    assert bridge.vendorId == 310
    fake.master["vendorId"] = 77
    m = base.getMaster(bridge)
    assert m.address == fake.address and not m.connected()
    assert m._masterInfo["Vendor ID"] == 77


def test_get_master_time_out(make_base, fake):
    b = make_base(timeout=0.2, discoverTimeout=0.2)
    fake.faults = Faults(rate=1.0, kinds=("silent",))
    with pytest.raises(H.CouldNotOpenMasterException) as e:
        b.getMaster(fake.address)
    assert str(e.value)
    assert fake.address not in b.commonDrivers.getMasterAddresses()


@pytest.mark.parametrize("target", [5, None, object()])
def test_get_master_of_a_target_without_address(base, target):
    with pytest.raises((TypeError, H.DriverException)):
        base.getMaster(target)


def test_get_master_invalid_location(base):
    with pytest.raises((H.CouldNotOpenMasterException, H.DriverException)):
        base.getMaster("::not an address::")


MACS = {"REST": "00:02:72:01:02:03", "Balluff": "00:19:31:01:02:03", "SICK": "00:06:77:01:02:03"}
AFTER_CLOSE = {
    "read": lambda m: m.read(1, 16),
    "write": lambda m: m.write(1, 24, 0, b"x", None),
    "readProcessData": lambda m: m.readProcessData(1, None),
    "getPortConfig": lambda m: m.getPortConfig(1),
    "getMasterInfo": lambda m: m.getMasterInfo(),
    "connect": lambda m: m.connect(),
    "writeProcessData": lambda m: m.writeProcessData(1, b"\x01", None),
}


@pytest.mark.parametrize("call", list(AFTER_CLOSE.values()), ids=list(AFTER_CLOSE))
@pytest.mark.parametrize("kind", list(MACS))
def test_masters_of_a_closed_base_driver_open_nothing(make_base, rest_fake, kind, call):
    b = make_base()
    fake = rest_fake(mac=MACS[kind])
    m = b.getMaster(fake.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}}, connect=True)
    assert m.read(1, 16) == b"Vendor"
    pools = list(b._http._tvPools.values())
    b.close()
    # Every pool is closed, its kept connections with it.
    assert pools and all(p.pool is None for p in pools)
    fake.settled()
    sent = len(fake.requests)
    with pytest.raises(H.VarneloException):
        call(m)
    assert len(fake.requests) == sent
    assert len(b._http.pools) == 0 and all(p.pool is None for p in pools)
    with pytest.raises(H.DriverException, match="^REST-IP base driver is closed$"):
        b.getMasterInfo(fake.address, None)


@pytest.mark.parametrize("raise_by", ["_updateTimeout", "refreshOptions"])
def test_a_raised_time_out_reaches_the_next_request(make_base, rest_fake, K, raise_by):
    # The master answers in 0.7 s: past the base driver's 0.4 s, within the 2.0 s it is raised to.
    b = make_base(timeout=0.4)
    fake = rest_fake()
    m = b.getMaster(fake.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}}, connect=True)
    device = K.RestIp(m, 1, None)
    device.connect()
    fake.delay = 0.7
    with pytest.raises(urllib3.exceptions.HTTPError):
        device.read(16)
    if raise_by == "_updateTimeout":
        device._updateTimeout(2.0)
    else:
        b.refreshOptions({"interfaces": ["127.0.0.1"], "timeout": 2.0})
    assert b._httpTimeout == 2.0
    assert device.read(16) == b"Vendor"
    assert m.getMasterInfo()["Mac Address"]
    device.disconnect()
    m.disconnect()
