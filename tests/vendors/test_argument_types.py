"""One rule for the argument types of the device operations, over the master families: an argument of another
type is a TypeError naming the argument, and an integer the protocol cannot carry is a ValueError naming it. The
REST family takes text where its paths and bodies carry text (the index and the data)."""
import contextlib

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B
from tarnvik.base import _KavrelSim as S
from fixture_kit import keep_on_loopback


# The fake behind a REST master, for the wire checks.
m_fake = {}


def close_master(m):
    with contextlib.suppress(Exception):
        if m.connected():
            m.disconnect(force=True)
    with contextlib.suppress(Exception):
        B.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address, True)


def sim_master(stack, monkeypatch):
    from sim_world import new_device
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([S.Sim]))
    base = S.SimBaseDriver(options={"eventCheckPeriod": 0})
    stack.callback(lambda: B.IoddBaseDriver.commonDrivers.checkBaseDriverActive(S.SimBaseDriver)
                   and B.IoddBaseDriver.commonDrivers.removeBaseDriver(S.SimBaseDriver, force=True))
    stack.callback(base.close)
    m = base.getMaster("sim", connect=True)
    stack.callback(close_master, m)
    dev = new_device(m, 1)
    assert dev.connect() is True
    stack.callback(dev.disconnect)
    return m


def turck_master(stack, monkeypatch):
    from fake_turck_tcp import FakeTurckTcp
    fake = FakeTurckTcp()
    stack.callback(fake.close)
    keep_on_loopback(monkeypatch, K.TurckIpBaseDriver)
    base = K.TurckIpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    stack.callback(base.close)
    m = K.TurckIpMasterDriver(base, fake.address, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    stack.callback(close_master, m)
    return m


def rest_master(stack, monkeypatch):
    from fake_rest import FakeRestMaster
    fake = FakeRestMaster()
    stack.callback(fake.close)
    keep_on_loopback(monkeypatch, K.RestIpBaseDriver)
    monkeypatch.setattr(K.RestIpBaseDriver, "_discoverTimeout", K.RestIpBaseDriver._discoverTimeout)
    base = K.RestIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 2.0})
    stack.callback(base.close)
    m = base.getMaster(fake.address, {"REST-IP": {"activatePorts": "off", "eventCollectionSize": 0}}, connect=True)
    stack.callback(close_master, m)
    m_fake[m] = fake
    return m


def tmg_ip_master(stack, monkeypatch):
    from fake_tmg_ip import FakeTmgIpNet, private_port
    private_port(monkeypatch, K.TmgIpBaseDriver)
    net = FakeTmgIpNet(1)
    stack.callback(net.close)
    keep_on_loopback(monkeypatch, K.TmgIpBaseDriver)
    base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 1.0})
    stack.callback(base.close)
    m = base.getMaster(net.masters[0].address, connect=True)
    stack.callback(close_master, m)
    return m


def iq2_tcp_master(stack, monkeypatch):
    from fake_iq2_net import FakeIq2Tcp

    def init_udp(self, bindPort):
        B.UdpBaseDriver.initUdp(self, 0)

    monkeypatch.setattr(K.Iq2IpBaseDriver, "initUdp", init_udp)
    keep_on_loopback(monkeypatch, K.Iq2IpBaseDriver)
    fake = FakeIq2Tcp()
    stack.callback(fake.close)
    base = K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    stack.callback(base.close)
    m = K.Iq2IpMasterDriver(base, fake.host, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    stack.callback(close_master, m)
    return m


FAMILIES = {"sim": sim_master, "turck": turck_master, "rest": rest_master, "tmg_ip": tmg_ip_master,
            "iq2_tcp": iq2_tcp_master}


@pytest.fixture(params=sorted(FAMILIES))
def family(request, api, monkeypatch):
    with contextlib.ExitStack() as stack:
        yield request.param, FAMILIES[request.param](stack, monkeypatch)


# (id, call, argument named in the error)
WRONG_TYPES = [
    ("port-text", lambda m: m.read("1", 16), "port"),
    ("port-float", lambda m: m.read(1.0, 16), "port"),
    ("index-text", lambda m: m.read(1, "16"), "index"),
    ("index-float", lambda m: m.read(1, 16.0), "index"),
    ("subindex-text", lambda m: m.read(1, 16, "0"), "subIdx"),
    ("write-index-text", lambda m: m.write(1, "24", 0, b"x", None), "index"),
    ("write-data-text", lambda m: m.write(1, 24, 0, "text", None), "data"),
    ("write-data-int", lambda m: m.write(1, 24, 0, 5, None), "data"),
]
# What the REST family takes as it stands: an index or a port given as text goes into the path unchanged (a port
# as the device alias), and data that is no byte string is sent as the JSON value of the body's "value".
REST_TAKES = {"index-text", "write-index-text", "write-data-text", "write-data-int", "port-text"}


@pytest.mark.parametrize("call,name", [pytest.param(c, n, id=i) for i, c, n in WRONG_TYPES])
def test_wrong_argument_type_is_a_type_error_naming_it(family, call, name, request):
    fam, m = family
    if fam == "rest" and request.node.callspec.id.split("-", 1)[1] in REST_TAKES:
        pytest.skip("the REST paths and bodies carry it")
    with pytest.raises(TypeError, match=r"\b%s\b" % name):
        call(m)


@pytest.mark.parametrize("call,name", [
    pytest.param(lambda m: m.read(1, 70000), "index", id="index-too-big"),
    pytest.param(lambda m: m.read(1, -1), "index", id="index-negative"),
    pytest.param(lambda m: m.read(1, 16, 256), "subIdx", id="subindex-too-big"),
    pytest.param(lambda m: m.read(1, 2 ** 70), "index", id="index-beyond-64-bits"),
])
def test_index_the_wire_cannot_carry_is_a_value_error_naming_it(family, call, name):
    fam, m = family
    if fam in ("rest", "sim"):
        pytest.skip("the index goes as text (REST) or to the device (simulator), which answers for it")
    with pytest.raises(ValueError, match=r"\b%s\b" % name):
        call(m)


@pytest.mark.parametrize("call,path,body", [
    pytest.param(lambda m: m.read(1, "16"), "/devices/master1port2/parameters/16/value?format=byteArray", None,
                 id="index-in-the-path"),
    pytest.param(lambda m: m.write(1, 24, 0, "text", None), "/devices/master1port2/parameters/24/value",
                 '{"value":"text"}', id="text-data-as-a-json-string"),
])
def test_rest_sends_text_arguments_as_its_paths_and_bodies_carry_them(api, monkeypatch, call, path, body):
    with contextlib.ExitStack() as stack:
        m = rest_master(stack, monkeypatch)
        fake = m_fake.pop(m)
        del fake.requests[:]
        call(m)
        method, sent_path, _headers, sent_body = fake.requests[-1]
        assert sent_path.endswith(path)
        assert (sent_body or None) == body
