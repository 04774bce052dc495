import threading
from types import SimpleNamespace

import icmplib
import getmac
import pytest
import urllib3

from tarnvik.base import _KavrelBase as K


H = K.Halvix
B = K.IoddBaseDriver


class Net:
    """Replaces the ping and the MAC look-up: `alive` hosts answer, `macs` gives their MACs."""

    def __init__(self, monkeypatch):
        self.alive = set()
        self.macs = {}
        self.pings = []
        self.lock = threading.Lock()
        self.deny = False
        monkeypatch.setattr(icmplib, "ping", self.ping)
        monkeypatch.setattr(getmac, "get_mac_address", self.mac)

    def ping(self, address, count=4, interval=1, timeout=2, id=None, source=None, family=None, privileged=True,
             **kw):
        assert (count, timeout, privileged) == (1, 0.5, False)
        with self.lock:
            self.pings.append((address, threading.current_thread()))
        if self.deny:
            raise icmplib.exceptions.SocketPermissionError(privileged)
        return SimpleNamespace(is_alive=address in self.alive)

    def mac(self, interface=None, ip=None, ip6=None, hostname=None, network_request=True):
        return self.macs.get(ip)

    def pinged(self):
        return sorted((a for a, _ in self.pings), key=lambda a: tuple(map(int, a.split("."))))


@pytest.fixture
def net(monkeypatch):
    return Net(monkeypatch)


def info(name="AL1350", serial="S1"):
    return {"Vendor Name": "V", "Product Name": name, "Firmware Version": "1.0", "Serial Number": serial}


@pytest.fixture
def fam(http_family, stats, api, monkeypatch):
    monkeypatch.setattr(B, "_masterIps", {})

    def make(infos=None, interfaces="127.0.0.1", netmask="/29", retries=1):
        d = http_family({"interfaces": interfaces, "netmask": netmask}, infos=infos)
        d._discoverRetries = retries
        api._logger.calls.clear()
        return d

    return make


def test_ping_scan(fam, net, api, stats):
    net.alive = {"127.0.0.3", "127.0.0.5"}
    d = fam({"127.0.0.3": info(), "127.0.0.5": info("")})
    recs = d.discover()
    assert sorted(r.address for r in recs) == ["127.0.0.3", "127.0.0.5"]
    assert net.pinged() == ["127.0.0.%d" % i for i in range(8)]
    assert net.pings[0] == ("127.0.0.0", threading.current_thread())
    assert all(t is not threading.current_thread() for _, t in net.pings[1:])
    lines = api._logger.lines("debug")
    assert lines[0] == "FAM-HTTP 127.0.0.7: scanning 8 IPs"
    assert "FAM-HTTP discover: 127.0.0.3, V AL1350 (AL1350), fw 1.0" in lines
    assert "FAM-HTTP discover: 127.0.0.5, V , fw 1.0" in lines
    r = recs[0]
    assert (r.mac, r.vendorId, r.deviceId, r.productCode) == (None, 310, 0, r.productName)
    assert stats.masters["127.0.0.3"].discoveryAllRepeats.values == [0]
    net.pings.clear()
    d.discover()
    assert all(t is not threading.current_thread() for _, t in net.pings)


def test_mac_scan(fam, net, monkeypatch):
    net.alive = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.6"}
    net.macs = {"127.0.0.2": "00:02:01:aa:bb:cc", "127.0.0.3": "00:02:02:aa:bb:cc", "127.0.0.4": "00:00:00:00:00:00",
                "127.0.0.6": "00:02:01:00:00:01"}
    monkeypatch.setattr(B, "_masterIps", {"OTHER": ["127.0.0.6"]})
    d = fam({a: info() for a in net.alive})
    recs = d.discover(macStart="00:02:01:")
    assert [r.address for r in recs] == ["127.0.0.2"] and recs[0].mac is None
    assert net.pinged() == ["127.0.0.%d" % i for i in range(1, 7)]
    assert d.asked == ["127.0.0.2"] and d._firstPing


def test_other_family_masters_are_asked_on_the_ping_path(fam, net, monkeypatch):
    net.alive = {"127.0.0.6"}
    monkeypatch.setattr(B, "_masterIps", {"OTHER": ["127.0.0.6"]})
    d = fam({"127.0.0.6": info()})
    assert [r.address for r in d.discover()] == ["127.0.0.6"]


@pytest.mark.parametrize("netmask, size, scanned", [("/23", 512, True), ("255.255.252.0", 1024, False)])
def test_network_size_limit(fam, net, api, netmask, size, scanned):
    d = fam(interfaces="127.0.1.1", netmask=netmask)
    assert d.discover(macStart="x") == []
    lines = api._logger.lines("debug")
    if scanned:
        assert lines == ["FAM-HTTP 127.0.1.255: scanning 512 IPs"] and len(net.pings) == 510
    else:
        assert lines == ["FAM-HTTP 127.0.3.255: discard scanning (too much addresses: 1024)"] and net.pings == []


def test_direct_addresses(fam, net):
    d = fam({"127.0.0.2": info(), "127.0.0.3": info()})
    for arg in ("127.0.0.2", ["127.0.0.2"]):
        assert isinstance(d.discover(arg), K.IoddMasterBridge)
    assert [r.address for r in d.discover(["127.0.0.2", "127.0.0.3"])] == ["127.0.0.2", "127.0.0.3"]
    assert [r.address for r in d.discover(["127.0.0.2", "127.0.0.2"])] == ["127.0.0.2", "127.0.0.2"]
    assert net.pings == []


def test_interface_scan_of_one_master_is_a_list(fam, net):
    net.alive = {"127.0.0.2"}
    d = fam({"127.0.0.2": info()})
    assert len(d.discover([{"addr": "127.0.0.1", "netmask": "29"}, {"addr": "127.0.0.4", "netmask": "/29"}])) == 2
    assert len(d.discover()) == 1


def test_address_check(fam, net):
    d = fam({"localhost": info()})
    assert d.discover("localhost") == [] and d.asked == []
    assert d.discover("localhost", {}) == [] and d.asked == []
    assert d.discover("localhost", {"addrCheck": False}).address == "localhost"


def test_failed_address_is_asked_once(fam, net):
    d = fam({"127.0.0.2": urllib3.exceptions.ConnectTimeoutError("x")}, retries=3)
    assert d.discover("127.0.0.2") == [] and d.asked == ["127.0.0.2"]


def test_no_attempts(fam, net):
    assert fam(retries=0).discover() == [] and net.pings == []


def test_blocked_addresses_are_not_probed_again(fam, net):
    net.alive = {"127.0.0.2", "127.0.0.3"}
    d = fam({"127.0.0.2": urllib3.exceptions.ConnectTimeoutError("x"), "127.0.0.3": H.DriverException("y")},
            retries=2)
    d._firstPing = False
    assert d.discover() == []
    assert [a for a, _ in net.pings].count("127.0.0.2") == 1
    assert [a for a, _ in net.pings].count("127.0.0.3") == 2


def test_blocked_addresses_on_the_mac_path(fam, net):
    net.alive = {"127.0.0.2"}
    net.macs = {"127.0.0.2": "00:02:01:00:00:00"}
    d = fam({"127.0.0.2": urllib3.exceptions.MaxRetryError(None, "u")}, retries=2)
    assert d.discover(macStart="00:02:01") == []
    assert [a for a, _ in net.pings].count("127.0.0.2") == 1


def test_attempts_repeat_until_found(fam, net, stats):
    d = fam({"127.0.0.2": info()}, retries=3)
    d._firstPing = False
    calls = []

    def ping(address, **kw):
        calls.append(address)
        return SimpleNamespace(is_alive=address == "127.0.0.2" and calls.count(address) == 2)

    icmplib.ping = ping
    assert [r.address for r in d.discover()] == ["127.0.0.2"]
    assert stats.masters["127.0.0.2"].discoveryAllRepeats.values == [1]


def test_no_permission_for_ping(fam, net, api):
    net.deny = True
    d = fam()
    for _ in range(2):
        with pytest.raises(H.DriverException) as e:
            d.discover()
        assert str(e.value.message).startswith("No permission to send ping ICMP packets. For fixing this, see ")
        assert not d._threadLock.locked() and d._firstPing


def test_worker_errors_end_only_the_worker(fam, net):
    net.alive = {"127.0.0.2", "127.0.0.3"}
    d = fam({"127.0.0.2": ValueError("bad reply"), "127.0.0.3": info()})
    blacklist = []
    infos = d._checkPing(K.ipaddress.IPv4Network("127.0.0.0/29"), blacklist)
    assert list(infos) == ["127.0.0.3"] and blacklist == []


def test_incomplete_master_information_is_skipped(fam, net, api):
    d = fam({"127.0.0.2": {"Vendor Name": "V"}, "127.0.0.3": info(), "127.0.0.4": None})
    d.infos["127.0.0.4"] = "text"
    recs = d.discover(["127.0.0.2", "127.0.0.3", "127.0.0.4"])
    assert [r.address for r in recs] == ["127.0.0.3"]
    assert 'FAM-HTTP 127.0.0.2: skipped, master information lacks "Product Name"' in api._logger.lines("debug")


def test_get_mac(net):
    net.macs = {"127.0.0.2": "00:02:01:aa:bb:cc", "127.0.0.3": "00:00:00:00:00:00", "127.0.0.4": ""}
    assert K.HttpBaseDriver._getMac("127.0.0.2") == "00:02:01:aa:bb:cc"
    assert [K.HttpBaseDriver._getMac(a) for a in ("127.0.0.3", "127.0.0.4", "127.0.0.5")] == [None] * 3


def test_check_macs_directly(net):
    net.alive = {"127.0.0.9"}
    net.macs = {"127.0.0.9": "aa"}
    macs = K.HttpBaseDriver._checkMacs(K.ipaddress.IPv4Address("127.0.0.8"), range(0, 4), ["127.0.0.10"], 2)
    assert macs == {"127.0.0.9": "aa"} and sorted(a for a, _ in net.pings) == ["127.0.0.11", "127.0.0.8", "127.0.0.9"]


def test_bad_interface_record(fam, net):
    d = fam()
    with pytest.raises(KeyError):
        d.discover([{"addr": "127.0.0.1"}])
    with pytest.raises(ValueError):
        d.discover([{"addr": "127.0.0.1", "netmask": "/99"}])
    assert not d._threadLock.locked()


def test_a_master_information_that_reenters_discovery(fam, net):
    d = fam()
    errors = []

    def reenter(address, stat=None):
        try:
            d.discover("127.0.0.3")
        except RuntimeError as e:
            errors.append(e)
            raise

    d.getMasterInfo = reenter
    assert d.discover("127.0.0.2") == [] and len(errors) == 1
