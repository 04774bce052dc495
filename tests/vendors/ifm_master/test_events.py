"""Event reading, the master events and the description of an ifm master, against the fake."""

import json
import threading

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

Mode = K.IfmMasterDriver.Mode


def leaf(port):
    return "/iolinkmaster/port[%d]/iolinkdevice/iolinkevent" % (port + 1)


def record(code, instance=0):
    return bytes([instance, 0xC0, 0x30, 0, 0, code & 0xFF, code >> 8]).hex()


@pytest.fixture
def connected(master):
    """Marks ports as having a connected device in the registry; undone afterwards."""
    drivers = B.IoddBaseDriver.commonDrivers
    added = []

    def add(*ports):
        for p in ports:
            drivers.addConnectedDev((master.address, p), object())
            added.append((master.address, p))
    yield add
    for key in added:
        drivers.removeConnectedDev(key)


class Timer:
    """Stands for a running event timer: readEvent only tests it."""


@pytest.fixture
def comm_checks(master):
    return master.comm_checks


def test_polls_connected_ports_in_order(master, peer, connected, comm_checks):
    connected(0, 2)
    master._eventTimer = Timer()
    assert master.readEvent() == (None, None, False)
    assert peer.adrs() == [leaf(0) + "/getdata", leaf(2) + "/getdata"]
    assert comm_checks == []


def test_new_event_once_then_nothing(master, peer, connected):
    connected(0, 2)
    peer.values[leaf(2)] = record(0x8CA0)
    port, event, flag = master.readEvent()
    assert (port, event, flag) == (2, ("event", 2, bytes.fromhex(record(0x8CA0))), False)
    ((p, raw, address, parser, store),) = master.processed
    assert (p, address, parser, store) == (2, master.address, B.CommDriver._parseTmgRawEvent, False)
    assert master._lastEvent == {2: record(0x8CA0)}
    assert master.readEvent() == (None, None, False)


def test_one_new_event_per_call(master, peer, connected):
    connected(0, 2)
    peer.values[leaf(0)] = record(0x8CA0)
    peer.values[leaf(2)] = record(0x8CA1)
    assert master.readEvent()[0] == 0
    assert master.readEvent()[0] == 2
    assert master.readEvent()[0] is None


def test_nothing_to_poll_checks_the_link(master, peer, comm_checks):
    master._eventTimer = Timer()
    stat = object()
    assert master.readEvent(None, stat) == (None, None, False)
    assert peer.requests == [] and comm_checks == [stat]


def test_status_check_keeps_the_event_for_the_next_read(master, peer, connected):
    connected(2)
    peer.values[leaf(2)] = record(0x8CA0)
    assert master._getStatusEventAvailableDirect(2) is True
    assert master._getStatusEventAvailableDirect(2) is False
    n = len(peer.requests)
    port, event, _ = master.readEvent()
    assert port == 2 and event[2] == bytes.fromhex(record(0x8CA0)) and len(peer.requests) == n
    assert master._statusEvents == {}


def test_status_check_of_all_ports(master, peer):
    master._portModes[:] = [Mode.OPERATE, Mode.SIO_INPUT, Mode.UNKNOWN, Mode.OPERATE]
    peer.values[leaf(3)] = record(0x1800)
    assert master._getStatusEventAvailableDirect() == [False, False, False, True]
    assert peer.adrs() == [leaf(0) + "/getdata", leaf(3) + "/getdata"]
    assert master._getStatusEventAvailableDirect([9, 3]) == [False, False]


def test_event_ports_split(master, connected, monkeypatch):
    connected(0, 1, 3)
    monkeypatch.setattr(master.baseDrv, "_getSubscribedPorts", lambda address: [1], raising=False)
    assert master._getEventPorts(None) == ([1], [0, 3])
    assert master._getEventPorts([3, 1, 2]) == ([1], [3, 2])
    assert master._getEventPorts(1) == ([1], [])


@pytest.mark.parametrize("value", ["0g", "123"])
def test_spoiled_event_text(master, peer, connected, value):
    connected(0)
    peer.values[leaf(0)] = value
    with pytest.raises(ValueError):
        master.readEvent()
    assert master._lastEvent == {0: value}


def test_other_failures_propagate(master, peer, connected):
    connected(0)
    peer.codes[leaf(0) + "/getdata"] = 500
    with pytest.raises(H.RequestException):
        master.readEvent()


def test_event_state_survives_threads(master, peer, connected):
    connected(0, 1, 2, 3)
    errors = []

    def work(n):
        try:
            for i in range(40):
                peer.values[leaf(n % 4)] = record(0x8C00 + i)
                master.readEvent()
                master._getStatusEventAvailableDirect()
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)
    threads = [threading.Thread(target=work, args=(n,)) for n in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []


# ---- master events and the description ----

def test_master_event_table():
    table = K.IfmMasterDriver.getMasterEventDef()
    # The shared "IFM" table: its own 14 rows, completed with the TMG rows when the framework loads.
    assert table is B.CommonMasterDriver._masterEvents["IFM"] and table is K.IfmMasterDriver.getMasterEventDef()
    assert table[0x1800] == ("No Device", "IO-Link - No device information: no IO-Link device connected - "
                                          "pull/plug deactivated")
    assert K.IfmMasterDriver.isMasterEventCode(0x1800) is True
    assert K.IfmMasterDriver.isMasterEventCode(0x1805) is False
    assert K.IfmMasterDriver.isMasterEventCode(0x8CA0) is False
    assert K.IfmMasterDriver.getMasterEventName(0x1805) == ""
    assert "No Device" in K.IfmMasterDriver.getMasterEventName(0x1800)


@pytest.mark.parametrize("code", [None, "x", 0x1800 + 0.0])
def test_master_event_code_of_odd_type(code):
    assert K.IfmMasterDriver.isMasterEventCode(code) is (code == 0x1800)


def test_master_event_code_unhashable():
    with pytest.raises(TypeError):
        K.IfmMasterDriver.isMasterEventCode([1])


def test_description(master, peer):
    master._masterInfo = {"Product Name": "AL1350 ü"}
    text = repr(master)
    d = json.loads(text)["IoddMasterDriver"]
    assert list(d) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert d["masterInfo"] == {"Product Name": "AL1350 ü"} and "ü" in text
    assert d["portInfo"] == [str(Mode.OPERATE)] * 4


def test_description_while_the_lock_is_held(master, peer):
    master._masterInfo = None
    master._portModes = None
    with master._threadLock:
        d = json.loads(repr(master))["IoddMasterDriver"]
    assert d["masterInfo"] == "undefined" and d["portInfo"] == "undefined"
    assert peer.requests == []
