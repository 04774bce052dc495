"""Construction of the Balluff web master over a stand-in of the TMG IP master construction."""
import pytest

from balluff_helpers import tmg_info, web  # noqa: F401


class Registry:
    """The driver registry as the construction asks it."""

    def __init__(self, active=()):
        self.active, self.known, self.removed = set(active), {}, []

    def checkActiveMasterDriver(self, address):
        return address in self.active

    def checkMasterDriver(self, address):
        return address in self.known

    def getMasterDriver(self, address):
        return self.known[address]

    def removeMasterDriver(self, address, force=False):
        self.removed.append((address, force))
        del self.known[address]


@pytest.fixture
def registry(K, monkeypatch, tmg_info):
    import tarnvik.base._KavrelBase as B
    reg = Registry()
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", reg)

    def tmg_ip_init(self, baseDrv, address, options=None, connect=False):
        self.baseDrv, self.commands, self._masterInfo = baseDrv, None, None
        if address:
            self.address = getattr(address, "address", address)
            self.getMasterInfo()
            reg.known[self.address] = self
    monkeypatch.setattr(K.TmgIpMasterDriver, "__init__", tmg_ip_init)

    def commands_init(self, master):
        self._master, self._stat = master, None
    monkeypatch.setattr(K.TmgIpMasterDriver.TmgIpMasterCommands, "__init__", commands_init)
    return reg


@pytest.fixture
def base():
    import tarnvik.base._KavrelBase as B
    b = B.HttpBaseDriver(timeout=2.0)
    yield b
    if b._http is not None:
        b._http.clear()


@pytest.mark.parametrize("version, number, commands", [
    ("1.9.9", 1.9, "BalluffMasterCommandsV1"), ("2.0.0", 2.0, "BalluffMasterCommandsV2"),
    ("3.1", 3.1, "BalluffMasterCommandsV2"), ("10.3", 10.0, "BalluffMasterCommandsV2"), ("2", 2.0, "BalluffMasterCommandsV2"),
])
def test_web_version_selects_the_command_set(K, web, registry, base, version, number, commands):
    web.web_version = version
    m = K.BalluffMasterDriver(base, web.host)
    assert m.webVersion == number and type(m.commands) is getattr(K.BalluffMasterDriver, commands)
    assert m.getDriverInfo() == {"name": "Balluff", "version": "1.5.0", "build": "0005", "date": "2021/10/13"}
    assert m._FwMode == 2017 and m._masterInfo["Web Version"] == version
    assert base._http is not None


def test_without_address_no_web_version_and_no_commands(K, registry, base):
    m = K.BalluffMasterDriver(base)
    assert m.commands is None and not hasattr(m, "webVersion")
    assert (m._FwMode, m._strEvent, m._strVendorName) == (None, None, None)


def test_second_driver_for_an_active_address(K, web, registry, base):
    registry.active.add(web.host)
    with pytest.raises(K.Halvix.DriverException, match="^Master already active for %s$" % web.host):
        K.BalluffMasterDriver(base, web.host)
    assert web.requests == [] and base._http is None


@pytest.mark.parametrize("svn, error", [(("", "x"), KeyError), (("x.y", "1"), ValueError)])
def test_unusable_web_version_fails_and_frees_the_address(K, web, registry, base, svn, error):
    web.svn_version = svn
    if svn[0] == "":
        web.pages["/js/SvnRev.js"] = (404, "")
    with pytest.raises(error):
        K.BalluffMasterDriver(base, web.host)
    assert registry.removed == [(web.host, True)] and registry.known == {}
