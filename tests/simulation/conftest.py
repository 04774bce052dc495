"""Fixtures of the tests that run the real simulated masters and devices together."""
import pytest

from sim_world import B, H, S, new_device


@pytest.fixture
def world(monkeypatch, api):
    """Opens simulation families; each is closed and unregistered afterwards."""
    monkeypatch.setattr(B, "globalStat", H.Statistics([S.Sim]))
    made = []

    def make(**options):
        options.setdefault("eventCheckPeriod", 0)
        made.append(S.SimBaseDriver(options=options))
        return made[-1]
    yield make
    try:
        for drv in made:
            try:
                for m in drv.getSimMasterDrivers():
                    for dev in list(m.core._simDeviceDrivers.values()):
                        dev.disconnect()
                    if m.connected():
                        m.disconnect(force=True)
            finally:
                drv.close()
    finally:
        if B.commonDrivers.checkBaseDriverActive(S.SimBaseDriver):
            B.commonDrivers.removeBaseDriver(S.SimBaseDriver, force=True)


@pytest.fixture
def sim_base(world):
    return world()


@pytest.fixture
def sim_master(sim_base):
    """The default master "sim", connected: its 16 ports in OPERATE."""
    return sim_base.getMaster("sim", connect=True)


@pytest.fixture
def sim_device(sim_master):
    """A connected device without description file on port 1 of the default master."""
    dev = new_device(sim_master, 1)
    assert dev.connect() is True
    return dev
