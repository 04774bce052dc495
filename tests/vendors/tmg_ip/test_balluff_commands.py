"""Balluff web command sets against the fake web server; the clock reading against a stand-in link."""
import datetime

import pytest

from balluff_helpers import web, web_master  # noqa: F401


@pytest.fixture
def master(K, web):
    m = web_master(K, web.host)
    m.numPorts = 0
    m.info_reads = 0

    def info():
        m.info_reads += 1
        return {"Name": web.names["Name"], "Location": web.names["Location"], "Contact": web.names["Contact"]}
    m.getMasterInfo = info
    return m


def command_set(K, master, version=2, stat=None):
    cls = K.BalluffMasterDriver.BalluffMasterCommandsV2 if version == 2 else K.BalluffMasterDriver.BalluffMasterCommandsV1
    cmds = cls.__new__(cls)
    cmds._master, cmds._stat = master, stat
    return cmds


@pytest.fixture
def cmds(K, master):
    return command_set(K, master)


@pytest.fixture
def logged_in(cmds, web):
    cmds.login(web.password)
    return cmds


def test_command_classes(K):
    V1, V2 = K.BalluffMasterDriver.BalluffMasterCommandsV1, K.BalluffMasterDriver.BalluffMasterCommandsV2
    assert issubclass(V2, V1) and issubclass(V1, K.TmgIpMasterDriver.TmgIpMasterCommands)
    assert hasattr(V2, "getRTC") and not hasattr(V1, "getRTC")


def test_config_names_without_arguments_reads_once_and_posts_nothing(cmds, master, web):
    assert cmds.configNames() == {"Name": "Line 4", "Location": "Hall B", "Contact": "Service"}
    assert master.info_reads == 1 and web.posts("/config.htm") == []


@pytest.mark.parametrize("args, kwargs, names", [
    ((), {"location": "x y"}, {"Name": "Line 4", "Location": "x y", "Contact": "Service"}),
    (("",), {}, {"Name": "", "Location": "Hall B", "Contact": "Service"}),
    (({"LOCATION": "Hall C", "other": 1},), {"contact": "ignored"}, {"Name": "Line 4", "Location": "Hall C",
                                                                      "Contact": "Service"}),
    (({"name": "a", "Name": "b", 7: "c"}, "l", "c"), {}, {"Name": "b", "Location": "Hall B", "Contact": "Service"}),
])
def test_config_names_posts_all_three_fields(logged_in, master, web, args, kwargs, names):
    assert logged_in.configNames(*args, **kwargs) is None
    assert web.names == names
    body = web.posts("/config.htm")[-1][3].decode()
    assert [f.split("=")[0] for f in body.split("&")] == ["ModuleDesc", "ModuleLoca", "ModuleCont"]


@pytest.mark.parametrize("arg", [{}, {"unrelated": 1}])
def test_config_names_with_a_dictionary_without_names_posts_nothing(cmds, web, arg):
    assert cmds.configNames(arg) == {"Name": "Line 4", "Location": "Hall B", "Contact": "Service"}
    assert web.posts("/config.htm") == []


def test_config_names_with_a_dictionary_that_fails(cmds, web):
    class Names(dict):
        def items(self):
            raise RuntimeError("no items")
    with pytest.raises(RuntimeError, match="no items"):
        cmds.configNames(Names(name="x"))
    assert web.posts("/config.htm") == []


def test_config_names_needs_the_names_in_the_master_information(cmds, master, web):
    master.getMasterInfo = lambda: {"Name": "n"}
    with pytest.raises(KeyError):
        cmds.configNames(contact="c")
    assert web.posts("/config.htm") == []


def test_refused_writes_are_reported(cmds, web):
    with pytest.raises(Exception) as e:
        cmds.configNames("new")
    assert type(e.value).__name__ == "DriverException"
    assert str(e.value) == "ConfigNames failed: Forbidden (403)"
    web.pages["/user.htm"] = (500, "")
    web.pages["/intf.jsn"] = (404, "")
    for call, text in ((cmds.logout, "Logout failed: Internal Server Error (500)"),
                       (cmds.clearLog, "ClearLog failed: Not Found (404)")):
        with pytest.raises(Exception, match=r"^%s$" % text.replace("(", r"\(").replace(")", r"\)")):
            call()


def test_login_logout_and_clear_log(cmds, web):
    assert cmds.login(web.password) is None and web.logged_in
    assert web.posts("/user.htm")[-1][3] == b"Password=s3cret+pass"
    assert cmds.logout() is None and not web.logged_in
    assert web.posts("/user.htm")[-1][3] == b"Logout=Logout"
    assert cmds.clearLog() is None and web.log == ["empty"] and cmds.getLog() == []


def login_page(web, code, texts, early=False):
    page = web.login_page(code, texts)
    if early:
        page = "chkDialog();\nnothing\nhere\nat all\n" + page
    web.pages["/user.htm"] = (200, page)


@pytest.mark.parametrize("code, texts, early, error", [
    ("1", [("1", "Successfully logged in.")], True, None),
    ("0", [("0", "Wrong password.")], False, "Login failed: Wrong password."),
    ("10", [("10", "Successfully logged in.")], False, "Login failed: unknown result"),
    ("", [], False, "Login failed: unknown result"),
    ("2", [("1", "Successfully logged in.")], False, 'Identifier "case "2"" not found'),
])
def test_login_results(cmds, web, code, texts, early, error):
    login_page(web, code, texts, early)
    if error is None:
        assert cmds.login("pw") is None
    else:
        with pytest.raises(Exception) as e:
            cmds.login("pw")
        assert (type(e.value).__name__, str(e.value)) == ("DriverException", error)


def test_password_that_utf8_cannot_carry(cmds, web):
    with pytest.raises(ValueError) as e:
        cmds.login("pass\udc80word")
    assert "word" not in str(e.value) and web.requests == []


def test_login_page_without_result_code(cmds, web):
    web.pages["/user.htm"] = (200, "<html>\x00\udc80 no script</html>".encode("utf-8", "surrogateescape"))
    with pytest.raises(UnicodeDecodeError):
        cmds.login("pw")
    web.pages["/user.htm"] = (200, "<html>no script</html>")
    with pytest.raises(Exception, match='^Identifier "chkDialog\\(\\)" not found$'):
        cmds.login("pw")


def test_reboot(cmds, web, api):
    assert cmds.reboot(*web.admin) is None and web.rebooted == 1
    assert web.requests[-1][3] == b"cnf=true"
    with pytest.raises(Exception) as e:
        cmds.reboot("admin", "wrong-word")
    assert str(e.value) == "Reboot failed: Unauthorized (401)" and web.rebooted == 1
    assert not any("wrong-word" in line or "rEboot" in line for line in api._logger.lines())


def test_get_log(cmds, web):
    web.log = [[5, 3, "d", 9, "m"], [6, 8, "e", 12, "n", "extra"], [7, True, "f", -1]]
    assert cmds.getLog() == [[5, "Error", "d", "SYS", "m"], [6, 8, "e", 12, "n", "extra"], [7, True, "f", -1]]
    web.log = []
    assert cmds.getLog() == []


@pytest.mark.parametrize("log, text", [
    ([[1, 2, 3]], "Invalid log entry: [1, 2, 3]"), ([[1, 2, 3, 4], 5], "Invalid log entry: 5"),
    (5, "Invalid log data: 5"),
])
def test_malformed_log(cmds, web, log, text):
    web.log = log
    with pytest.raises(Exception) as e:
        cmds.getLog()
    assert (type(e.value).__name__, str(e.value)) == ("DriverException", text)


def test_status_of_a_master_without_ports(cmds):
    assert cmds.getStatus() == {"C/Q": [], "DIO": [], "US": "OK", "UA": "OK", "SF": "No Error",
                                "BF": "No data exchange or no config", "US2": "Error", "UA2": "green flashing"}
    assert list(cmds.getStatus(False).values())[2:] == ["green", "green", "off", "red flashing", "red",
                                                         "green flashing"]


def test_status_of_the_ports(cmds, master, web):
    master.numPorts = 3
    web.leds.update({"p00Led": "yest", "p01Led": "rdst", "p02Led": "gnfl", "p03Led": "rdfl", "p04Led": "blue",
                     "p05Led": 7})
    status = cmds.getStatus(decode=1)
    assert status["C/Q"] == ["1", "n.C.", "blue"] and status["DIO"] == ["> Imax", "short circuit", 7]
    status = cmds.getStatus(decode=0)
    assert status["C/Q"] == ["yellow", "green flashing", "blue"] and status["DIO"] == ["red", "red flashing", 7]
    assert list(status) == ["C/Q", "DIO", "US", "UA", "SF", "BF", "US2", "UA2"]


def test_status_with_a_missing_key(cmds, master, web):
    master.numPorts = 9
    with pytest.raises(KeyError):
        cmds.getStatus()
    del web.leds["UA2"]
    master.numPorts = 0
    with pytest.raises(KeyError):
        cmds.getStatus()


class Link:
    """The base driver's exchange, answering the clock request with `reply`."""

    def __init__(self, reply):
        self.reply, self.calls = reply, []

    def _processTMG(self, address, data, stat, confCode=None, wait=0, raiseErr=True, errStr=None, iodd=None,
                    retPort=None, noLock=False):
        self.calls.append((address, bytes(data), stat, raiseErr))
        if self.reply[3] != data[3]:
            return None, self.reply[3:], None
        return self.reply[5:], self.reply[3], self.reply[4]


@pytest.mark.parametrize("reply", [bytes.fromhex("0900 02 B6 00 65000000"), bytes.fromhex("0A00 02 B6 00 0065000000")])
def test_get_rtc(K, master, reply):
    master.baseDrv = link = Link(reply)
    cmds = command_set(K, master, stat="stat")
    assert cmds.getRTC() == "2023-09-12 06:06:56"
    assert cmds.getRTC(None) == datetime.datetime(2023, 9, 12, 6, 6, 56)
    assert cmds.getRTC("") == datetime.datetime(2023, 9, 12, 6, 6, 56)
    assert cmds.getRTC(format="%d.%m.%Y") == "12.09.2023"
    assert link.calls[0] == (master.address, bytes.fromhex("050002B600"), "stat", False)


@pytest.mark.parametrize("reply, error", [
    (bytes.fromhex("0600 02 02 00 05"), "DriverException"),
    (bytes.fromhex("0D00 02 B6 00 FFFFFFFFFFFFFFFF"), "OverflowError"),
])
def test_get_rtc_failures(K, master, reply, error):
    master.baseDrv = Link(reply)
    with pytest.raises(Exception) as e:
        command_set(K, master).getRTC()
    assert type(e.value).__name__ == error
    if error == "DriverException":
        assert str(e.value) == "Unexpected response %s: 02.00.05" % master.address
