"""The state a REST master's and base driver's requests read: a write through each member's name is seen by the
next call, a subclass and an instance hook still decide, and a hostile value gives a clear error."""
import json

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _KavrelBase as B

from rest_kit import QUIET

PARAM = "/iolink/v1/devices/master1port1/parameters/16/value?format=byteArray"
POST0 = "/iolink/v1/devices/master1port1/processdata/value"


def posted(fake):
    return [json.loads(b) for m, p, h, b in fake.requests if m == "POST" and p == POST0]


def comm_addr(m, base, fake, rest_fake, send):
    other = rest_fake()
    m._commAddr = other.address
    assert m._commAddr == other.address
    m.read(0, 16)
    assert PARAM in other.paths() and PARAM not in fake.paths()


def send_rcv(m, base, fake, rest_fake, send):
    m._sendRcv = fn = send('{"value": [65, 66]}')
    assert m.read(0, 16) == b"AB"
    assert fn.calls[0][0][:2] == (fake.address, PARAM)


def auth(m, base, fake, rest_fake, send):
    m._sendRcv = fn = send('{"value": [1]}')
    m._auth = "Basic dXNlcjpwdw=="
    m.read(0, 16)
    assert fn.calls[0][0][4] == "Basic dXNlcjpwdw=="


def connected(m, base, fake, rest_fake, send):
    m._connected = False
    assert m.connected() is False
    m._connected = True
    assert m.connected() is True


def pd_out_valid(m, base, fake, rest_fake, send):
    m._pdOutValid = False
    m.writeProcessData(0, b"\x07", None)
    assert posted(fake)[-1]["iolink"] == {"valid": False, "value": [7]}


def port_modes(m, base, fake, rest_fake, send):
    m._portModes = [B.IoddMasterDriver.Mode.SIO_OUTPUT] * 4
    m.writeProcessData(0, b"\x01", None)
    assert posted(fake)[-1] == {"cqValue": True}


def cq_iq_in_states(m, base, fake, rest_fake, send):
    cache = [[None] * 4 for _ in range(3)]
    m._cqIqInStates = cache
    m.readProcessData(0, None)
    assert m._cqIqInStates is cache and any(row[0] is not None for row in cache)


def http_pool(m, base, fake, rest_fake, send):
    pool = base._http
    base._http = None
    with pytest.raises(H.DriverException, match="HTTP pool not initialized"):
        m.read(0, 16)
    base._http = pool
    assert m.read(0, 16)


def event_poll(m, base, fake, rest_fake, send):
    base._lastEvent = {}
    base._eventReadLastest = 3
    m.readEvent()
    assert fake.paths()[-1] == "/iolink/v1/gateway/events?bottom=3"


@pytest.mark.parametrize("case", [comm_addr, send_rcv, auth, connected, pd_out_valid, port_modes, cq_iq_in_states,
                                  http_pool, event_poll], ids=lambda f: f.__name__)
def test_a_write_through_the_name_is_seen_by_the_next_call(open_master, base, fake, rest_fake, send, case):
    m = open_master(fake)
    case(m, base, fake, rest_fake, send)


@pytest.mark.parametrize("owner, name, value, error", [
    ("master", "_sendRcv", None, TypeError),
    ("master", "_commAddr", None, TypeError),
    ("master", "_commAddr", float("nan"), TypeError),
    ("master", "_cqIqInStates", "cache", TypeError),
    ("master", "_portModes", None, TypeError),
    ("base", "_httpTimeout", "slow", (TypeError, ValueError)),
    ("base", "_lastEvent", float("nan"), TypeError),
    ("base", "_statusEvents", None, TypeError),
    ("base", "_masterThreadLocks", None, TypeError),
])
def test_a_hostile_value_fails_the_next_call_clearly(open_master, base, fake, owner, name, value, error):
    m = open_master(fake)
    obj = m if owner == "master" else base
    good = getattr(obj, name)
    setattr(obj, name, value)
    calls = {
        "_cqIqInStates": lambda: m.readProcessData(0, None),
        "_portModes": lambda: m.writeProcessData(0, b"\x01", None),
        "_lastEvent": lambda: m.readEvent(),
        "_statusEvents": lambda: m.readEvent(0),
    }
    with pytest.raises(error):
        calls.get(name, lambda: m.read(0, 16))()
    setattr(obj, name, good)
    assert m.read(0, 16) == fake.devices[0].params[(16, 0)]


@pytest.mark.parametrize("name", ["_sendRcv", "_commAddr", "_auth"])
def test_a_deleted_member_is_missing_until_written_again(open_master, fake, name):
    m = open_master(fake)
    good = getattr(m, name)
    delattr(m, name)
    assert not hasattr(m, name)
    with pytest.raises(AttributeError, match=name):
        m.read(0, 16)
    with pytest.raises(AttributeError):
        delattr(m, name)
    setattr(m, name, good)
    assert m.read(0, 16)


def test_a_subclass_and_an_instance_hook_still_decide(base, fake, K):
    seen = []

    class Master(K.RestIpMasterDriver):
        def __init__(self, *args, **kw):
            super().__init__(*args, **kw)
            self._auth = "Basic c3ViOmNsYXNz"

        def _getTlg(self, adr, stat, **kw):
            seen.append(("class", adr, self._auth))
            return super()._getTlg(adr, stat, **kw)

    m = Master(base, fake.address, {"REST-IP": dict(QUIET)}, connect=True)
    del seen[:]
    try:
        assert m.read(0, 16) and seen == [("class", PARAM, "Basic c3ViOmNsYXNz")]
        m._getTlg = lambda adr, stat, **kw: seen.append(("instance", adr)) or {"value": [9]}
        assert m.read(0, 16) == b"\x09" and seen[-1] == ("instance", PARAM)
        del m._getTlg
        m._auth = None
        assert m.read(0, 16) and seen[-1] == ("class", PARAM, None)
    finally:
        m.disconnect(force=True)
