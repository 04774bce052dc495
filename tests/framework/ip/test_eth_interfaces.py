import socket
from collections import namedtuple

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
Addr = namedtuple("Addr", "family address netmask broadcast ptp")


class Eth(K.EthBaseDriver, K.IoddBaseDriver):
    @staticmethod
    def driverName():
        return "FAM-ETH"

    def __init__(self):
        K.IoddBaseDriver.__init__(self)
        K.EthBaseDriver.__init__(self)


def v4(addr, mask, brd=None):
    return Addr(socket.AF_INET, addr, mask, brd, None)


@pytest.fixture
def host_table(monkeypatch):
    table = {}
    monkeypatch.setattr(K.psutil, "net_if_addrs", lambda: table)
    return table


@pytest.mark.parametrize("addr, mask, brd", [
    ("192.168.1.77", "255.255.255.128", "192.168.1.127"), ("192.168.1.7", "24", "192.168.1.255"),
    ("192.168.1.7", "/24", "192.168.1.255"), ("10.0.0.5", "", "10.0.0.5"), ("10.1.2.3", "/255.0.0.0", "10.255.255.255"),
    ("10.1.2.3", "0.0.255.255", "10.1.255.255"), ("10.1.2.3", "/0", "255.255.255.255"),
])
def test_broadcast(addr, mask, brd):
    assert K.HttpBaseDriver._getBroadcastIP(addr, mask) == brd


@pytest.mark.parametrize("addr, mask, error", [
    ("10.0.0", "24", ValueError), ("10.0.0.1", "33", ValueError), ("10.0.0.1", "255.0.255.0", ValueError),
    ("10.0.0.1\ud800", "24", UnicodeEncodeError), (None, "24", TypeError), ("10.0.0.1", 24, TypeError),
])
def test_broadcast_errors(addr, mask, error):
    with pytest.raises(error):
        K.HttpBaseDriver._getBroadcastIP(addr, mask)


def test_host_table(host_table):
    host_table["lo"] = [v4("127.0.0.1", "255.0.0.0"), v4("127.0.0.2", "255.0.0.0", "127.255.255.255"),
                        Addr(socket.AF_INET6, "::1", None, None, None)]
    host_table["eth0"] = [v4("192.168.1.77", "255.255.255.128"), v4("192.168.1.78", "255.255.255.128"),
                          v4("10.0.0.5", "255.0.0.0", "10.255.255.255")]
    interfaces, lib, err = K.EthBaseDriver.exist()
    assert (lib, err) == (None, None)
    assert interfaces == [
        {"addr": "127.0.0.2", "netmask": "255.0.0.0", "broadcast": "127.255.255.255"},
        {"addr": "192.168.1.77", "netmask": "255.255.255.128", "broadcast": "192.168.1.127"},
        {"addr": "10.0.0.5", "netmask": "255.0.0.0", "broadcast": "10.255.255.255"},
    ]


def test_empty_host_table(host_table, api):
    assert K.EthBaseDriver.exist(None) == ([], None, "no network interfaces found or specified")
    d = Eth()
    d._addresses = [{"addr": "x"}]
    for options in (None, {}, {"interfaces": []}):
        with pytest.raises(H.DriverException) as e:
            d.refreshOptions(options)
        assert str(e.value.message) == "FAM-ETH: failed to get interfaces (not connected to network)"
    assert d._addresses == [{"addr": "x"}]


def test_host_table_fallback_and_lines(host_table, api):
    host_table["lo"] = [v4("127.0.0.2", "255.0.0.0")]
    d = Eth()
    assert d._addresses == []
    d.refreshOptions({"interfaces": []})
    assert d._addresses == [{"addr": "127.0.0.2", "netmask": "255.0.0.0", "broadcast": "127.255.255.255"}]
    assert api._logger.lines("debug") == ["FAM-ETH: host interface found: 127.0.0.2, netmask 255.0.0.0"]


@pytest.mark.parametrize("options, records", [
    ({"interfaces": "192.168.0.10"}, [{"addr": "192.168.0.10", "netmask": "/24", "broadcast": "192.168.0.255"}]),
    ({"interfaces": ("127.0.0.1",), "netmask": "/29"},
     [{"addr": "127.0.0.1", "netmask": "/29", "broadcast": "127.0.0.7"}]),
    ({"interfaces": {"addr": "10.0.0.5", "netmask": "255.0.0.0", "broadcast": "1.1.1.1", "name": "a"}},
     [{"addr": "10.0.0.5", "netmask": "255.0.0.0", "broadcast": "10.255.255.255", "name": "a"}]),
    ({"interfaces": ["127.0.0.1", {"addr": "127.0.0.3", "netmask": "/24"}]},
     [{"addr": "127.0.0.1", "netmask": "/24", "broadcast": "127.0.0.255"},
      {"addr": "127.0.0.3", "netmask": "/24", "broadcast": "127.0.0.255"}]),
])
def test_interfaces_option(options, records, api):
    d = Eth()
    entry = options["interfaces"]
    d.refreshOptions(options)
    assert d._addresses == records
    assert options["interfaces"] is entry and not (isinstance(entry, dict) and entry["broadcast"] != "1.1.1.1")
    assert api._logger.lines("debug") == ["FAM-ETH: using host interface: %s, netmask %s" % (r["addr"], r["netmask"])
                                          for r in records]
    api._logger.calls.clear()
    d.refreshOptions(dict(options))
    assert api._logger.lines() == []


def test_changed_list_logs_every_record(api):
    d = Eth()
    d.refreshOptions({"interfaces": ["127.0.0.1", "127.0.1.1"]})
    api._logger.calls.clear()
    d.refreshOptions({"interfaces": ["127.0.0.1", "127.0.2.1"]})
    assert len(api._logger.lines("debug")) == 2


@pytest.mark.parametrize("entry, error", [
    ({"addr": "127.0.0.1"}, KeyError), ({"netmask": "/8"}, KeyError), ({"addr": "127.0.0.1", "netmask": "/40"}, ValueError),
    (5, TypeError),
])
def test_bad_entries_keep_the_old_list(entry, error, api):
    d = Eth()
    d.refreshOptions({"interfaces": "127.0.0.1"})
    old = d._addresses
    with pytest.raises(error):
        d.refreshOptions({"interfaces": [entry]})
    assert d._addresses is old


def test_next_refresh_options_runs():
    d = Eth()
    d.refreshOptions({"interfaces": "127.0.0.1", "debugEventTimer": 3})
    assert d.debugEventTimer == 3
