"""The command set of TMG IP masters: factory reset and the master's clock."""
import calendar
import re
import time

import pytest

import tarnvik.base.Halvix as H
from tmg_ip_stand_in import StandInMaster, stand_in

DISCOVERY_BLOCK = b"\x00\x10IO-Link-Device-Tool-Device-Discovery\x00"


@pytest.fixture
def commands(K):
    def make(answer=None, **kw):
        drv = stand_in(answer=answer)
        master = StandInMaster(drv, **kw)
        return K.TmgIpMasterDriver.TmgIpMasterCommands(master), drv, master
    return make


def test_constructor(commands):
    cmds, drv, master = commands()
    assert cmds._master is master
    assert cmds._stat == ("stat", "127.0.0.5", -1)
    assert {"factoryReset", "setRTC", "discoveryBlink"} <= set(cmds.getNames())


@pytest.mark.parametrize("password", ["", "Glomb", "GLOMB", "glomb ", "\udcff", b"glomb", None, 0])
def test_factory_reset_wrong_password_sends_nothing(commands, password):
    cmds, drv, _ = commands(masterInfo={"MAC Address": "00:11:22:33:44:55"})
    with pytest.raises(H.DriverException) as e:
        cmds.factoryReset(password)
    assert str(e.value) == "Invalid factory reset password"
    assert drv.exchanges == []


@pytest.mark.parametrize("answer, where", [
    (b"\x05\x00\x02\x9d\x00", dict(masterInfo={"MAC Address": "00:11:22:33:44:55"}, mac="66:66:66:66:66:66")),
    (b"\x06\x00\x02\x02\x00\x01", dict(masterInfo={"Vendor ID": 1}, mac="00:11:22:33:44:55")),
    (b"", dict(masterInfo=None, mac="001122334455")),
])
def test_factory_reset_telegram(commands, answer, where):
    cmds, drv, _ = commands(answer=answer, **where)
    assert cmds.factoryReset("glomb") is None
    [(address, sent, stat)] = drv.exchanges
    assert (address, stat) == ("127.0.0.5", ("stat", "127.0.0.5", -1))
    assert sent == b"\x32\x00\x02\x9d" + DISCOVERY_BLOCK + b"\x00\x11\x22\x33\x44\x55\x00"
    assert len(sent) == 50


@pytest.mark.parametrize("info", [None, {}, {"MAC Address": None}, {"MAC Address": "00:11:22"},
                                  {"MAC Address": "00:11:22:33:44:5G"}, {"MAC Address": "00:11:22:33:44:55:66"},
                                  {"MAC Address": "\udcff"}, ["MAC Address"]])
def test_factory_reset_without_usable_mac(commands, info):
    cmds, drv, _ = commands(masterInfo=info)
    with pytest.raises((H.DriverException, UnicodeEncodeError)):
        cmds.factoryReset("glomb")
    assert drv.exchanges == []


def test_factory_reset_time_out_reaches_caller(commands):
    cmds, drv, _ = commands(answer=TimeoutError("timed out"), masterInfo={"MAC Address": "00:11:22:33:44:55"})
    with pytest.raises(TimeoutError):
        cmds.factoryReset("glomb")


def local_seconds():
    return calendar.timegm(time.localtime())


@pytest.mark.parametrize("webVersion, order", [(2.0, "big"), (2.5, "big"), (1.0, "little"), (1.99, "little")])
def test_set_rtc_sends_local_time(commands, webVersion, order):
    cmds, drv, _ = commands(answer=(b"", 0xB5, 0), webVersion=webVersion)
    before = local_seconds()
    assert cmds.setRTC() is None
    after = local_seconds()
    [(address, sent, stat, raiseErr)] = drv.exchanges
    assert (address, stat, raiseErr) == ("127.0.0.5", ("stat", "127.0.0.5", -1), False)
    assert sent[:5] == b"\x09\x00\x02\xb5\x00" and len(sent) == 9
    assert before <= int.from_bytes(sent[5:], order) <= after


def test_set_rtc_unexpected_response(commands):
    cmds, drv, _ = commands(answer=(None, b"\x02\x00\x01", None))
    with pytest.raises(H.DriverException) as e:
        cmds.setRTC()
    assert str(e.value) == "Unexpected response 127.0.0.5: 02.00.01"


@pytest.mark.parametrize("webVersion, error", [(None, TypeError), ("2.0", TypeError)])
def test_set_rtc_rejects_web_version(commands, webVersion, error):
    cmds, drv, _ = commands(webVersion=webVersion)
    with pytest.raises(error):
        cmds.setRTC()
    assert drv.exchanges == []


# ---- against a fake master on loopback ----

from fake_tmg import tg  # noqa: E402
from fake_tmg_ip import address  # noqa: E402

M1 = address(2)


@pytest.fixture
def opened(K, base, tmg_net):
    net = tmg_net(1)
    net[0].handlers[0x9D] = lambda fake, request: tg(0x9D, 0)
    net[0].handlers[0xB5] = lambda fake, request: tg(0xB5, 0)
    master = base.getMaster(base.discover(M1), options={"general": {"activatePorts": "off"}}, connect=True)
    yield master, net[0]
    master.disconnect(force=True)


def test_factory_reset_on_loopback(opened):
    master, fake = opened
    assert master.commands.factoryReset("glomb") is None
    assert fake.requests[-1] == b"\x32\x00\x02\x9d" + DISCOVERY_BLOCK + b"\x00\x1a\x2b\x3c\x4d\x02\x00"


@pytest.mark.parametrize("reply", [tg(0xB5, 0), tg(0x02, 0, b"\x01")])
def test_set_rtc_on_loopback(opened, reply):
    master, fake = opened
    fake.handlers[0xB5] = lambda fake_, request: reply
    before = local_seconds()
    if reply[3] == 0xB5:
        master.commands.setRTC()
    else:
        with pytest.raises(H.DriverException, match=r"^Unexpected response %s: 02\.00\.01$" % re.escape(M1)):
            master.commands.setRTC()
    sent = fake.requests[-1]
    assert sent[:5] == b"\x09\x00\x02\xb5\x00"
    assert before <= int.from_bytes(sent[5:], "big") <= local_seconds()
