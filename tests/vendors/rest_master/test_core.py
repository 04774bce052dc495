"""The REST master driver core: members, request operations, port count, port status, hooks, text form."""
import json

import pytest

import tarnvik.base.Halvix as H


def test_fresh_driver_sends_nothing(make_master, fake):
    m = make_master(fake, count=False)
    m._commAddr = None
    assert (m._auth, m._tree, m._cqIqInStates, m._cqIqOutStates, m._pdOutValid) == (None, None, None, None, True)
    assert fake.requests == []


def test_request_operations_pass_the_current_transport(make_master, fake, K):
    m = make_master(fake, count=False)
    seen = []

    def send(*args, **kw):
        seen.append((args, kw))
        return '{"ok": 1}'

    m._sendRcv = send
    m._auth = "Bearer secret"
    assert m._getTlg("/p", None) == {"ok": 1}
    m._commAddr = "other:1"
    m._setTlgValue("/v", None, b"\x01")
    assert seen[0] == (("%s" % fake.address, "/p", None, None, "Bearer secret", False, 0), {"req": None})
    assert seen[1][0] == ("other:1", "/v", '{"value":[1]}', None, "Bearer secret", False, 0)


def test_none_code_wrapper(make_master, fake):
    m = make_master(fake)
    fake.script(400, {"code": 308, "text": "gone"})
    assert m._getTlgWithNoneCode("/iolink/v1/masters/1/capabilities", None, 308) is None


def test_port_count_sets_up_caches(make_master, rest_fake, K):
    fake = rest_fake(num_ports=4)
    m = make_master(fake, count=False)
    m.numPorts = 8
    m._getNumPorts()
    assert m.numPorts == 4 and m._status == [0] * 4
    assert m._portModes == [K.IoddMasterDriver.Mode.OPERATE] * 4 and m._portsActivated == [True] * 4
    assert m._cqIqInStates == [[None] * 4] * 3
    rows = m._cqIqOutStates
    assert len({id(r) for r in rows}) == 3
    assert fake.paths()[0] == "/iolink/v1/masters/1/capabilities"
    assert fake.paths()[1:] == ["/iolink/v1/masters/1/ports/%d/configuration" % p for p in range(1, 5)]
    # Counted again: status kept, modes read anew, state caches emptied.
    m._status[1] = 7
    m._cqIqInStates[0][0] = (b"x", 0.0)
    fake.ports[2]["mode"] = "DEACTIVATED"
    m._getNumPorts()
    assert m._status == [0, 7, 0, 0] and m._portModes[2] == K.IoddMasterDriver.Mode.INACTIVE
    assert m._portsActivated == [True, True, False, True] and m._cqIqInStates[0][0] is None


@pytest.mark.parametrize("count, error", [
    (0, H.MasterMalfunctionException),
    (None, H.MasterMalfunctionException),
    (-3, H.DriverException),
    (100000, H.DriverException),
    ("4", H.DriverException),
])
def test_false_port_count_changes_nothing(make_master, fake, count, error):
    m = make_master(fake)
    fake.routes[("GET", "/iolink/v1/masters/1/capabilities")] = lambda f, mt, q, b: (200, {"numberOfPorts": count})
    with pytest.raises(error):
        m._getNumPorts()
    assert m.numPorts == 4 and len(m._portModes) == 4


def test_reply_without_port_count(make_master, fake):
    m = make_master(fake)
    fake.script(200, {"other": 1})
    with pytest.raises(H.DriverException) as e:
        m._getNumPorts()
    assert e.value.message == 'Reply of %s without "numberOfPorts": {\'other\': 1}' % fake.address


def test_port_status(master, fake):
    fake.status[2] = {"statusInfo": "NOT_AVAILABLE", "x": [1]}
    assert master._getPortStatus(2) == {"statusInfo": "NOT_AVAILABLE", "x": [1]}
    assert fake.paths() == ["/iolink/v1/masters/1/ports/3/status"]


@pytest.mark.parametrize("info, active, ident, text", [
    ("DEVICE_ONLINE", True, True, "ok"),
    ("NOT_AVAILABLE", False, False, "not connected"),
    ("COMMUNICATION_LOST", False, False, "error"),
    ("PORT_DIAG", False, False, "PORT_DIAG"),
    (5, False, False, 5),
])
def test_port_active(master, fake, info, active, ident, text):
    fake.status[1]["statusInfo"] = info
    got = master._isPortActive(1)
    assert got[0] is active and got[2] == text
    assert (got[1] == fake.devices[1].identification) if ident else got[1] is None


def test_hooks(master, fake, K):
    calls = []
    master._activatePortsEx = lambda *a: calls.append(a) or "done"
    assert master._activatePorts() == "done" and calls == [(None, None, "auto", False)]
    # The activation adds the re-activation results up: 0 is "nothing set again".
    assert master._readPortModes() is None and master._checkAndReactivateIolinkMode(0, 8) == 0
    with pytest.raises(NotImplementedError):
        master._getMasterCycleTime(0)
    with pytest.raises(NotImplementedError):
        master._readDsChunkSize(0, 0, None)
    assert fake.requests == []


def test_text_form(master, fake):
    master._auth = "Bearer secret"
    text = repr(master)
    assert "secret" not in text and text.startswith('{\n    "IoddMasterDriver"')
    inner = json.loads(text)["IoddMasterDriver"]
    assert inner["portInfo"] == ["OPERATE"] * 4 and inner["masterInfo"]["Product Name"] == "Master 8"
    # A master after its check connection is known and not connected.
    assert inner["address"] == fake.address and inner["connected"] is False
    master._masterInfo = None
    assert json.loads(repr(master))["IoddMasterDriver"]["masterInfo"]["Product Name"] == "Master 8"
    master._portModes = []
    assert json.loads(repr(master))["IoddMasterDriver"]["portInfo"] == []
    master._portModes = None
    assert json.loads(repr(master))["IoddMasterDriver"]["portInfo"] == "undefined"
    master.isValid = lambda: False
    assert repr(master) == '{\n    "IoddMasterDriver": "invalid"\n}'
