"""The Balluff web master opened through the TMG IP base driver, against the fake UDP and web sides."""
import datetime

import pytest

import tarnvik.base.Halvix as H
from balluff_helpers import balluff, web  # noqa: F401
from fake_tmg import tg

V1 = ("clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog", "getStatus", "login", "logout",
      "reboot", "setRTC")


def gets(web, path):
    return sum(1 for r in web.requests if r[:2] == ("GET", path))


@pytest.mark.parametrize("version, number, names", [
    ("1.9.9", 1.9, V1), ("2.0.0", 2.0, tuple(sorted(V1 + ("getRTC",)))), ("10.3", 10.0, tuple(sorted(V1 + ("getRTC",)))),
])
def test_opened_master(K, balluff, version, number, names):
    balluff.web.web_version = version
    m = balluff.open()
    assert type(m) is K.BalluffMasterDriver and not m.connected()
    assert m.webVersion == number and m.commands.getNames() == names
    assert isinstance(m.commands, K.TmgIpMasterDriver.TmgIpMasterCommands)
    info = m._masterInfo
    assert (info["Vendor ID"], info["Product Name"], info["Product Code"]) == (888, balluff.web.product, "BNI0085")
    assert (info["Web Version"], info["System uptime secs"], info["Free flash space"]) == (version, 123.456, "2048 kB")
    assert m.getDriverInfo() == {"name": "Balluff", "version": "1.5.0", "build": "0005", "date": "2021/10/13"}
    assert '"name": "Balluff"' in repr(m)


def test_every_connect_reads_the_web_pages(K, balluff):
    m = balluff.open()
    assert gets(balluff.web, "/") == gets(balluff.web, "/log.htm") == 1
    balluff.web.layout = "2016"
    m.connect(activatePorts=False)
    assert gets(balluff.web, "/") == 2 and m._FwMode == 2016 and m._strSysUptime == "System Uptime"
    assert m.commands.getStatus()["C/Q"] == ["0"] * m.numPorts
    with pytest.raises(H.DriverException, match="^Master already active for %s$" % balluff.web.host):
        K.BalluffMasterDriver(balluff.base, balluff.web.host)
    m.disconnect()


def test_clock_reading(balluff):
    balluff.udp.handlers[0xB6] = lambda fake, request: tg(0xB6, 0, bytes.fromhex("65000000"))
    cmds = balluff.open().commands
    assert cmds.getRTC() == "2023-09-12 06:06:56"
    assert cmds.getRTC(None) == datetime.datetime(2023, 9, 12, 6, 6, 56)
    assert balluff.udp.requests[-1] == bytes.fromhex("050002B600")
    balluff.udp.handlers[0xB6] = lambda fake, request: tg(0x02, 0, b"\x05")
    with pytest.raises(H.DriverException, match="^Unexpected response %s: 02.00.05$" % balluff.web.host):
        cmds.getRTC()


@pytest.mark.parametrize("connect", [False, True])
def test_a_master_without_web_version_is_not_left_registered(K, balluff, connect):
    balluff.web.svn_version = ("2.", "0")
    balluff.web.pages["/js/SvnRev.js"] = (404, "")
    with pytest.raises(KeyError):
        balluff.open(connect, {"general": {"activatePorts": "off"}})
    assert not K.IoddBaseDriver.commonDrivers.checkMasterDriver(balluff.web.host)
    assert balluff.udp.requests[-1] == bytes.fromhex("0500029A00")  # disconnected again
    balluff.web.svn_version = None
    assert balluff.open(connect, {"general": {"activatePorts": "off"}}).webVersion == 2.1


def test_basic_driver_option(K, balluff):
    m = balluff.open(options={"Balluff": {"useBasicDriver": True}})
    assert type(m) is K.TmgIpMasterDriver and gets(balluff.web, "/") == 0


def test_credentials_reach_the_master_and_no_log(K, balluff, api, caplog):
    caplog.set_level(1)
    m = balluff.open()
    web = balluff.web
    m.commands.login(web.password)
    m.commands.reboot(*web.admin)
    with pytest.raises(H.DriverException) as e:
        m.commands.reboot("admin", "n0t-the-word")
    assert web.logged_in and web.rebooted == 1 and str(e.value) == "Reboot failed: Unauthorized (401)"
    shown = api._logger.lines() + [r.getMessage() for r in caplog.records] + [repr(m), str(m._masterInfo)]
    for secret in ("s3cret", "rEboot", "n0t-the-word", "czNjcmV0", "YWRtaW46"):
        assert not any(secret in line for line in shown)
