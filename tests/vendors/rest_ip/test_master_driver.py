"""The REST IP master driver: identification, command set by MAC prefix, connect and disconnect."""
import pytest

import tarnvik.base.Halvix as H
from master_probe import CASES, run_case
from rest_kit import QUIET

IDENT = ["/iolink/v1/gateway/identification", "/iolink/v1/masters/1/identification"]


def registry(K):
    return K.RestIpBaseDriver.commonDrivers


@pytest.mark.parametrize("mac, kind", [
    ("00:19:31:aa:bb:cc", "BalluffRestMasterCommands"),
    ("00:06:77:aa:bb:cc", "SickRestMasterCommands"),
    ("00:19:32:aa:bb:cc", "RestMasterCommands"),
    ("", "RestMasterCommands"),
    ("00:19:31", "RestMasterCommands"),
])
def test_command_set_by_mac_prefix(base, rest_fake, K, mac, kind):
    fake = rest_fake(mac=mac)
    m = base.getMaster(fake.address)
    assert type(m.commands) is getattr(K.RestMasterDriver, kind)
    assert m.commands._master is m
    assert m.commands._stat is m._getStat(-1)
    with pytest.raises(H.NotImplementedYet):
        m.commands.getTree()


def test_balluff_login_not_yet(base, rest_fake):
    m = base.getMaster(rest_fake(mac="00:19:31:00:00:01").address)
    with pytest.raises(H.NotImplementedYet):
        m.commands.login("pw")


def test_mac_that_is_no_text_gives_the_generic_set(base, fake, K):
    fake.gateway["macAddress"] = 12
    assert type(base.getMaster(fake.address).commands) is K.RestMasterDriver.RestMasterCommands


def test_check_connection_only(base, fake, K):
    m = base.getMaster(fake.address)
    assert not m.connected() and m.numPorts == 0
    assert fake.paths() == IDENT * 2
    reg = registry(K)
    assert fake.address in reg.getMasterAddresses()
    assert fake.address not in reg.getActiveMasterAddresses()
    assert fake.address not in base._connected
    assert (m._commAddr, m._netip, m._netport) == (fake.address, None, None)
    assert m._commThreadLock is base._threadLock
    assert m._sendRcv == base._sendRcv


def test_unreachable_master_registers_nothing(make_base, K):
    b = make_base(timeout=0.3, discoverTimeout=0.3)
    with pytest.raises(Exception) as e:
        b.getMaster("127.0.0.1:9")
    assert not isinstance(e.value, (SystemError, RuntimeError))
    assert "127.0.0.1:9" not in registry(K).getMasterAddresses()


def test_full_connect(open_master, fake, base, K):
    m = open_master(fake)
    assert m.connected() and m.numPorts == 4
    assert fake.address in registry(K).getActiveMasterAddresses()
    assert fake.address in registry(K).getMasterAddresses()
    assert base._connected == [fake.address]
    assert "/iolink/v1/masters/1/capabilities" in fake.paths()
    # the log's end is taken as the start: one entry read
    assert fake.paths()[-1] == "/iolink/v1/gateway/events?bottom=1"
    assert not m._eventTimer


def test_connect_with_the_event_timer(open_master, fake):
    m = open_master(fake, eventCollectionSize=5)
    assert m._eventTimer
    assert "/iolink/v1/gateway/events?bottom=1" not in fake.paths()
    m.disconnect()
    assert not m._eventTimer and not m.connected()


def test_read_latest_skips_the_priming_poll(make_base, fake, K):
    b = make_base(eventReadLatest=3)
    m = b.getMaster(fake.address, {"REST-IP": QUIET}, connect=True)
    try:
        assert not [p for p in fake.paths() if "events" in p]
    finally:
        m.disconnect()


def test_second_connect_refused(open_master, fake):
    m = open_master(fake)
    sent = len(fake.paths())
    with pytest.raises(H.DriverException, match=r"^Master %s already connected\.$" % fake.address):
        m.connect()
    assert len(fake.paths()) == sent and m.connected()


def test_disconnect_when_not_connected(base, fake, K):
    m = base.getMaster(fake.address)
    with pytest.raises(H.DriverException, match=r"^Master %s already disconnected\.$" % fake.address):
        m.disconnect()
    m.disconnect(removeDriverOrigin=True)
    assert not m.connected()


def test_check_connect_then_event_status_asks_directly(base, fake, K):
    m = base.getMaster(fake.address)
    m.connect(check=True)
    assert m.connected() and m.numPorts == 0 and not m._eventTimer
    assert "/iolink/v1/masters/1/capabilities" not in fake.paths()
    m.disconnect()


def test_event_status_with_the_timer_reads_the_buffer(open_master, fake, base):
    m = open_master(fake, eventCollectionSize=5)
    assert m.getStatusEventAvailable() == [False] * 4
    assert m.getStatusEventAvailable(1) is False


def test_master_info_read_on_every_call(base, fake):
    m = base.getMaster(fake.address)
    before = len(fake.paths())
    fake.master["serialNumber"] = "new"
    assert m.getMasterInfo()["Serial Number"] == "new"
    assert m._masterInfo["Serial Number"] == "new"
    assert len(fake.paths()) == before + 2


def test_statics(K):
    M = K.RestIpMasterDriver
    assert M.getMinEventCheckPeriod() == 1.0
    assert M.driverName() == "REST-IP"
    assert M.getBaseDriverType() is K.RestIpBaseDriver and M.getDriverType() is K.RestIp


def test_failed_connect_is_undone(base, fake, K):
    m = base.getMaster(fake.address, {"REST-IP": QUIET})
    fake.script(500, "down", path="/iolink/v1/gateway/events")
    with pytest.raises(H.DriverException, match="Failed to read request"):
        m.connect(QUIET)
    assert not m.connected() and not m._eventTimer
    assert fake.address not in registry(K).getActiveMasterAddresses()
    assert fake.address not in base._connected
    m.connect(QUIET)
    assert m.connected()
    m.disconnect()


def test_failed_open_registers_nothing_and_can_be_repeated(base, fake, K):
    fake.script(500, "down", path="/iolink/v1/gateway/events")
    with pytest.raises(H.DriverException):
        base.getMaster(fake.address, {"REST-IP": QUIET}, connect=True)
    assert fake.address not in registry(K).getMasterAddresses()
    assert fake.address not in registry(K).getActiveMasterAddresses()
    m = base.getMaster(fake.address, {"REST-IP": QUIET}, connect=True)
    assert m.connected()
    m.disconnect()


def test_disconnect_with_devices(open_master, fake, K):
    m = open_master(fake)
    d = K.RestIp(m, 1, None)
    d.connect()
    with pytest.raises(H.VarneloException, match="active connections"):
        m.disconnect()
    assert m.connected()
    m.disconnect(force=True)
    assert not m.connected() and not d.connected()


def test_reconnect_after_disconnect(open_master, fake, K):
    m = open_master(fake)
    m.disconnect()
    m.connect(QUIET)
    assert m.connected()


def test_text_form(open_master, fake):
    m = open_master(fake)
    text = str(m)
    assert '"IoddMasterDriver"' in text and fake.address in text


@pytest.mark.parametrize("case", CASES)
def test_check_connection_of_the_constructor(base, fake, K, case):
    run_case(lambda cls, connect: cls(base, fake.address, QUIET, connect), K.RestIpMasterDriver, case)


@pytest.mark.parametrize("node, annot", [
    ({"oneOf": [{"type": "integer"}, {"type": "string"}]}, True),
    ({"allOf": []}, True),
    ({"anyOf": [], "description": "x"}, True),
    ({"type": "object", "properties": {"oneOf": {"type": "string"}}}, False),
    ({"type": "string"}, False),
    ({}, False),
    (["oneOf"], False),
    ("oneOf", False),
    (None, False),
])
def test_is_annot_asks_whether_a_schema_node_is_composed(K, node, annot):
    for kind in ("RestMasterCommands", "SickRestMasterCommands"):
        assert getattr(K.RestMasterDriver, kind)._isAnnot(node) is annot


@pytest.mark.parametrize("adr, spec", [
    ("gateway/identification/get", True),
    ("master1port1/iolinkdevice/parameters/16/set", True),
    ("gateway/reset/post", True),
    ("master1/events/delete", True),
    ("get", True),
    ("gateway.events.get", True),
    ("gateway/identification", False),
    ("gateway/budget", False),
    ("gateway/get/identification", False),
    ("gateway/identification/GET", False),
    ("", False),
])
def test_is_adr_spec_asks_for_an_access_word_at_the_end(K, adr, spec):
    assert K.RestMasterDriver.RestMasterCommands._isAdrSpec(adr) is spec


@pytest.mark.parametrize("adr", [None, 5, b"gateway/get", ["get"]])
def test_is_adr_spec_refuses_an_address_that_is_no_text(K, adr):
    with pytest.raises(TypeError, match="address must be str"):
        K.RestMasterDriver.RestMasterCommands._isAdrSpec(adr)


def test_the_plain_set_has_its_description_at_hand(base, rest_fake):
    fake = rest_fake(mac="00:19:32:aa:bb:cc")
    m = base.getMaster(fake.address)
    before = fake.paths()
    assert m.commands._chkDlTree() is None
    assert fake.paths() == before
    sick = base.getMaster(rest_fake(mac="00:06:77:aa:bb:cc").address)
    with pytest.raises(H.NotImplementedYet):
        sick.commands._chkDlTree()
