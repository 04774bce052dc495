"""Construction steps of the Balluff web master of its own, over a stand-in of the TMG IP master construction."""
import pytest

from balluff_helpers import web  # noqa: F401


class Registry:
    """The driver registry as the construction asks it."""

    def __init__(self):
        self.active = set()

    def checkActiveMasterDriver(self, address):
        return address in self.active


@pytest.fixture
def registry(K, monkeypatch):
    import tarnvik.base._KavrelBase as B
    reg = Registry()
    monkeypatch.setattr(B.IoddBaseDriver, "commonDrivers", reg)

    def tmg_ip_init(self, baseDrv, address, options=None, connect=False):
        self.baseDrv, self.commands, self._masterInfo = baseDrv, None, None
    monkeypatch.setattr(K.TmgIpMasterDriver, "__init__", tmg_ip_init)
    return reg


@pytest.fixture
def http_base():
    import tarnvik.base._KavrelBase as B
    b = B.HttpBaseDriver(timeout=2.0)
    yield b
    if b._http is not None:
        b._http.clear()


def test_without_address_no_web_version_and_no_commands(K, registry, http_base):
    m = K.BalluffMasterDriver(http_base)
    assert m.commands is None and not hasattr(m, "webVersion")
    assert (m._FwMode, m._strEvent, m._strVendorName) == (None, None, None)
    assert http_base._http is not None


def test_second_driver_for_an_active_address_fails_first(K, web, registry, http_base):
    registry.active.add(web.host)
    with pytest.raises(K.Halvix.DriverException, match="^Master already active for %s$" % web.host):
        K.BalluffMasterDriver(http_base, web.host)
    assert web.requests == [] and http_base._http is None
