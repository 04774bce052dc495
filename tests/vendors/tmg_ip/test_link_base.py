"""The TMG IP base driver: construction, options, event reads and poll, and the choice of master driver."""

import time
import types

import pytest

from fake_tmg import tg
import fake_tmg_ip
from fake_tmg_ip import EVENT_RECORD, address

INFO = b"\x05\x00\x02\x67\x00"
A, B = address(2), address(3)


def test_construction(base, K):
    import tarnvik.base._KavrelBase as KB
    assert base._active is True
    assert fake_tmg_ip.asked_ports[-1] == 2000 and base._udp.getsockname()[0] == "0.0.0.0"
    assert base._udpport == 1999 and base._udp.gettimeout() == pytest.approx(0.2)
    assert (base._sendRetries, base._recvRetries, base._discoverRetries) == (4, 2, 3)
    assert base._readBuffer == {} and base.lastConnTime == {} and base._eventCheckDisabled == 0
    assert base.minEventcheckTime == 1.0
    assert base.getDriverInfo() == {"name": "TMG-IP", "version": "1.6.11", "build": "0008", "date": "2024/03/14"}
    assert KB.IoddBaseDriver.commonDrivers.getBaseDriver(K.TmgIpBaseDriver) is base


def test_one_driver_at_a_time(base, make_base, K):
    import tarnvik.base.Halvix as H
    with pytest.raises(H.DriverException) as e:
        make_base()
    assert str(e.value) == "TMG-IP already active."
    assert base._udp.getsockname()[1] == fake_tmg_ip.driver_address()[1]
    base.close()
    assert base._udp is None and base._active is False
    again = make_base()
    assert again._active is True


def test_close_twice(base):
    base.close()
    base.close()
    assert base._udp is None


@pytest.mark.parametrize("value, passes", [(0, 1), (-2, 1), (2.7, 2), (5, 5), ("3", 3)])
def test_discover_retries_option(base, value, passes):
    base.refreshOptions({"discoverRetries": value})
    assert base._discoverRetries == passes


def test_refresh_options(base):
    base.refreshOptions({"timeout": 0.5, "httpTimeout": 7.0})
    assert base._udpTimeout == 0.5 and base._udp.gettimeout() == 0.5
    assert base._httpTimeout == 7.0
    with pytest.raises(ValueError):
        base.refreshOptions({"discoverRetries": "many"})
    base.refreshOptions(None)
    assert base._udpTimeout == 0.5


# ---- events ----

def peer(base, net, i=0):
    """Makes fake master i a peer of the link and lets a receive happen."""
    base._processTMG(net[i].address, INFO, None)


def test_event_read_polls_after_a_quiet_second(base, tmg_net):
    net = tmg_net(1)
    peer(base, net)
    net[0].before = [tg(0x04, 1, EVENT_RECORD)]
    base._lastEventCheckTime = time.time() - 1.0
    port, event = base.readEvent(A, 1, 5.0)
    assert port == 1 and event[0] == 0x1851
    assert net[0].requests == [INFO, INFO]
    assert base.lastConnTime[A] >= base._lastEventCheckTime - 1.0


@pytest.mark.parametrize("disabled, age", [(0, 0.0), (1, 100.0), (-1, 100.0)])
def test_no_poll(base, tmg_net, disabled, age):
    net = tmg_net(1)
    peer(base, net)
    base._eventCheckDisabled = disabled
    base._lastEventCheckTime = time.time() - age
    assert base.readEvent(A) == (None, None)
    assert base.getStatusEventAvailable(A, None, 3) == [False, False, False]
    assert net[0].requests == [INFO]
    assert A not in base.lastConnTime


def test_event_availability(base, tmg_net):
    net = tmg_net(1)
    net[0].before = [tg(0x04, 2, EVENT_RECORD)]
    peer(base, net)
    assert base.getStatusEventAvailable(A, None, 3) == [False, False, True]
    assert base.getStatusEventAvailable(A, 2) is True



class BadIndex:
    def __index__(self):
        raise ValueError("no index")


@pytest.mark.parametrize("op", ["getStatusEventAvailable", "_getStatusEventAvailableFromBuffer"])
@pytest.mark.parametrize("num_ports", ["x", 1.5, 10 ** 30, BadIndex(), [1]],
                         ids=["str", "float", "huge", "index raises", "list"])
def test_event_availability_of_a_wrong_port_count_raises_python_errors(base, tmg_net, op, num_ports):
    peer(base, tmg_net(1))
    with pytest.raises((TypeError, ValueError, OverflowError)) as e:
        getattr(base, op)(A, None, num_ports)
    assert "incompatible function arguments" not in str(e.value) and "Unable to cast" not in str(e.value)

def test_poll_of_a_silent_master_raises_the_time_out(base, tmg_net):
    net = tmg_net(1)
    peer(base, net)
    net[0].silent = True
    base._sendRetries = 1
    base._lastEventCheckTime = time.time() - 2.0
    with pytest.raises(TimeoutError):
        base.readEvent(A)


def test_poll_without_address_sends_nothing(base, tmg_net):
    net = tmg_net(1)
    base._lastEventCheckTime = time.time() - 2.0
    base._checkUpdateEvents(None)
    assert net[0].requests == []


# ---- getMaster ----

class Made:
    """Stands for a master driver class: records its construction."""

    made = []

    def __init__(self, *args):
        Made.made.append((type(self).__name__, args))


class Plain(Made):
    pass


class Web(Made):
    pass


@pytest.fixture
def masters(monkeypatch, K):
    Made.made = []
    monkeypatch.setattr(K, "TmgIpMasterDriver", Plain)
    monkeypatch.setattr(K, "BalluffMasterDriver", Web)
    return Made.made


@pytest.fixture
def info(base):
    """Stands for the master-information request: `answer` is the vendor ID or an error to raise."""
    stub = types.SimpleNamespace(answer=0x123, asked=[])

    def getMasterInfo(address, stat):
        stub.asked.append(address)
        if isinstance(stub.answer, BaseException):
            raise stub.answer
        return {"Vendor ID": stub.answer}

    base.getMasterInfo = getMasterInfo
    return stub


@pytest.mark.parametrize("options, vid, cls, asked", [
    (None, 0x123, "Plain", True),
    (None, 888, "Web", True),
    ({"TMG-IP": {"useBasicDriver": True}}, 888, "Plain", False),
    ({"general": {"useBasicDriver": True}}, 888, "Plain", False),
    ({"Balluff": {"useBasicDriver": True}}, 888, "Plain", True),
])
def test_get_master_by_address(base, masters, info, options, vid, cls, asked):
    info.answer = vid
    base.getMaster(A, options, True)
    (name, args), = masters
    assert name == cls and args[0] is base and args[1] == A and args[3] is True
    assert info.asked == ([A] if asked else [])


def test_get_master_with_a_bridge_asks_nothing(base, masters, info, K):
    bridge = K.IoddMasterBridge(base, A, "00:1A:2B:3C:4D:5E", 888, 1, "n", "v", "p", "c", "1.0", "s")
    base.getMaster(bridge)
    (name, args), = masters
    assert name == "Web" and args[1] is bridge
    assert info.asked == []


def test_get_master_options_of_the_web_master(base, masters, info):
    info.answer = 888
    base.getMaster(A, {"general": {"x": 1}, "TMG-IP": {"y": 2}, "Balluff": {"z": 3}})
    (name, args), = masters
    assert args[2] == {"x": 1, "y": 2, "z": 3}


def test_get_master_of_a_silent_master(base, masters, info, K):
    import tarnvik.base.Halvix as H
    info.answer = TimeoutError("timed out")
    with pytest.raises(H.CouldNotOpenMasterException) as e:
        base.getMaster(A)
    assert str(e.value) == "timed out (%s)" % A
    assert masters == []


def test_get_master_passes_reply_errors(base, masters, info):
    import tarnvik.base.Halvix as H
    info.answer = H.DriverException("Wrong data length: 5/7 Bytes")
    with pytest.raises(H.DriverException, match="Wrong data length"):
        base.getMaster(A)


def test_get_master_turns_a_construction_time_out(base, monkeypatch, info, K):
    import tarnvik.base.Halvix as H

    def refuse(*args):
        raise TimeoutError("timed out")

    monkeypatch.setattr(K, "TmgIpMasterDriver", refuse)
    with pytest.raises(H.CouldNotOpenMasterException) as e:
        base.getMaster(A)
    assert str(e.value) == "timed out"
