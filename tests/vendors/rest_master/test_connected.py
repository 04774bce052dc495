"""The master operations end to end: a connected REST IP master over HTTP to the fake."""
import json

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _KavrelBase as B

M = B.IoddMasterDriver


def test_connected_master_works_end_to_end(open_master, fake):
    m = open_master(fake)
    assert m.numPorts == 4 and m._portModes == [M.Mode.OPERATE] * 4
    assert m.getPortConfig(1)["status"] == "ok"
    assert m.read(1, 18) == b"Product 2"
    assert m.write(1, 24, 0, b"tag", None) == 0 and fake.devices[1].params[(24, 0)] == b"tag"
    assert m.readProcessData(2, None) == bytearray(b"\x02\x10")
    assert m.writeProcessData(2, b"\x07\x08", None) == 0
    assert m.getWriteProcessData(2, None) == bytearray(b"\x07\x08")
    m.setDataStorage(0, 1, 2, 0, [(16, 0)], {16: {0: b"V"}}, None)
    fake.devices[0].params[(3, 4)] = b"\x00\x05"
    assert m.getDataStorage(0) == (1, 2, 5, [(16, 0)], {16: {0: b"V"}}, None)
    assert json.loads(repr(m))["IoddMasterDriver"]["portInfo"] == ["OPERATE"] * 4


def test_events_through_the_gateway_poll(open_master, fake):
    # The log as it stands at the first poll counts as seen.
    fake.add_event(port=0, code=0x1800)
    m = open_master(fake)
    assert m.readEvent(2) == (None, None, False)
    fake.add_event(port=2, code=0x1801)
    port, event, dio = m.readEvent(2)
    assert port == 2 and event[0] == 0x1801
    assert m.readEvent(2)[1] is None
    fake.add_event(port=1, code=0x1802)
    assert m._getStatusEventAvailableDirect() == [False, True, False, False]
    # The event the query found waits for its port.
    assert m.readEvent(1)[1][0] == 0x1802


def test_credentials_only_in_post_headers(open_master, fake):
    m = open_master(fake)
    m._auth = "Bearer s3cret"
    del fake.requests[:]
    m.read(0, 16)
    m.write(0, 16, 0, b"x", None)
    heads = [(meth, h.get("Authorization")) for meth, p, h, b in fake.requests]
    assert heads == [("GET", None), ("POST", "Bearer s3cret")]
    assert "s3cret" not in repr(m)


def test_master_refusal_over_http(open_master, fake):
    m = open_master(fake)
    fake.script(400, {"code": 702, "text": "no"}, path="/iolink/v1/masters/1/ports/")
    with pytest.raises(H.NotSupportedError, match="One or more settings are not appliccable"):
        m.setPortConfig(0, M.Mode.SIO_INPUT, lastPort=False)


def test_connect_activating_the_ports(open_master, fake):
    fake.ports[1]["mode"] = "DEACTIVATED"
    m = open_master(fake, activatePorts="on")
    assert m._portModes == [M.Mode.OPERATE] * 4 and m._portsActivated == [True] * 4
    assert [json.loads(b) for meth, p, h, b in fake.requests if meth == "POST"] == [{"mode": "IOLINK_AUTOSTART"}] * 4
    assert fake.ports[1]["mode"] == "IOLINK_AUTOSTART"


def test_event_after_an_empty_first_poll_is_handed_out(open_master, fake):
    m = open_master(fake)
    assert m.readEvent(0) == (None, None, False)
    fake.add_event(port=0, code=0x1803)
    assert m.readEvent(0)[1][0] == 0x1803
