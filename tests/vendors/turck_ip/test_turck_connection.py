"""Construction, options, connect and disconnect, the port count and the keep-alive."""

import time

import pytest

from fixture_kit import failing_connect
from fake_turck import g

import tarnvik.base.Halvix as H


def test_check_connection_on_construction(make_master, fake, K):
    m = make_master(fake, connect=False)
    assert not m._connected and m.sock is None and m.numPorts == 0 and m._masterCycleTimes == []
    assert m._refreshConnTimer is None and fake.connections == 1
    assert K.IoddBaseDriver.commonDrivers.getMasterDriver(fake.address) is m
    assert (m._portCache, m._outputCache, m._lastEvent, m._statusEvents, m.pdInLen) == (None, None, {}, {}, None)
    assert m.minEventcheckTime == 1.0 and m._readRetries == 15
    assert K.TurckIpMasterDriver.driverName() == "Turck-IP"
    assert K.TurckIpMasterDriver.getBaseDriverType() is K.TurckIpBaseDriver
    assert K.TurckIpMasterDriver.getDriverType() is K.TurckIp
    with pytest.raises(H.DriverException):
        K.TurckIpMasterDriver(m.baseDrv, fake.address)


def test_failed_connect_registers_nothing(base, make_fake, K):
    fake = make_fake()
    fake.silent = True
    with pytest.raises(OSError):
        K.TurckIpMasterDriver(base, fake.address, {"tcpTimeout": 0.2})
    with pytest.raises(H.DriverException, match="No master registered"):
        K.IoddBaseDriver.commonDrivers.getMasterDriver(fake.address)


def test_a_failing_clean_up_keeps_the_connect_failure(base, fake, K):
    Failing = failing_connect(K.TurckIpMasterDriver, H.DriverException("connect failed"))
    with pytest.raises(H.DriverException, match="^connect failed$"):
        Failing(base, fake.address, {"tcpTimeout": 0.2})
    with pytest.raises(H.DriverException, match="No master registered"):
        K.IoddBaseDriver.commonDrivers.getMasterDriver(fake.address)


@pytest.mark.parametrize("value, want", [(3, 3), (0, 1), (-5, 1), ("7", 7), (2.9, 2)])
def test_read_retries_option(make_master, fake, value, want):
    m = make_master(fake, connect=False, readRetries=value)
    assert m._readRetries == want
    m.refreshOptions({"readRetries": 4})
    assert m._readRetries == 4
    with pytest.raises(ValueError):
        m.refreshOptions({"readRetries": "x"})
    with pytest.raises(TypeError):
        m.refreshOptions({"readRetries": [1]})
    assert m._readRetries == 4
    m.refreshOptions(None)
    assert m._readRetries == 4


def test_connected_lists(make_master, make_fake):
    fake = make_fake(num_ports=8)
    m = make_master(fake)
    assert m.numPorts == 8 and m.pdInLen == [None] * 8 and m._masterCycleTimes == [0] * 8
    assert m._status == [0] * 16 and len(m._portsActivated) == 8
    with pytest.raises(H.DriverException, match="already connected"):
        m.connect()


def test_zero_ports_is_a_malfunction(base, make_fake, K):
    fake = make_fake()
    fake.port_cfg = bytearray(6)
    with pytest.raises(H.MasterMalfunctionException):
        K.TurckIpMasterDriver(base, fake.address, {"tcpTimeout": 0.3, "activatePorts": "off"}, True)


def test_keep_alive(make_master, fake, api):
    m = make_master(fake, connect=False)
    m.connect({"activatePorts": "off"})
    if m._eventTimer:
        with m._threadLock:
            m._stopEventTimer()
    assert m._refreshConnTimer is not None and m._refreshConnTimer.name == "connection timer"
    assert m._refreshConnTimer.interval == 15
    first = m._refreshConnTimer
    m._startConnRefresh()
    assert first.finished.is_set() and m._refreshConnTimer is not first
    n = fake.count(0x47, "10 00 0F")
    m.lastConnTime = time.time() - 34.0
    m._checkRefreshConnection()
    assert fake.count(0x47, "10 00 0F") == n
    m.lastConnTime = time.time() - 36.0
    m._checkRefreshConnection()
    assert fake.count(0x47, "10 00 0F") == n + 1 and time.time() - m.lastConnTime < 5
    assert any("sending connection refresh (36." in l for l in api._logger.lines("debug"))
    fake.silent = True
    m.lastConnTime = time.time() - 40.0
    m._checkRefreshConnection()  # a failed refresh is logged; the timer runs on
    assert any("connection refresh failed" in l for l in api._logger.lines("debug"))
    fake.silent = False
    m._startEventCallback()
    assert m._refreshConnTimer is None
    m._stopEventCallback(True)
    assert m._refreshConnTimer is None
    m._stopEventCallback(False)
    timer = m._refreshConnTimer
    assert timer is not None
    m.disconnect()
    assert m._refreshConnTimer is None and timer.finished.is_set()
    m.lastConnTime = time.time() - 40.0
    m._checkRefreshConnection()  # no socket: nothing sent
    assert time.time() - m.lastConnTime < 5


def test_keep_alive_stopped_when_disconnect_refused(make_master, fake, monkeypatch, K):
    m = make_master(fake)
    m._startConnRefresh()

    def refuse(*a, **k):
        raise H.DriverException("busy")

    monkeypatch.setattr(m, "_disconnectMaster", refuse)
    with pytest.raises(H.DriverException):
        m.disconnect()
    assert m._refreshConnTimer is None


@pytest.mark.parametrize("port_cfg", [bytes(1), bytes(5)], ids=["one byte", "five bytes"])
def test_a_connect_that_fails_part_way_leaves_nothing_open(base, make_master, make_fake, K, port_cfg):
    fake = make_fake()
    m = make_master(fake, connect=False)
    good, fake.port_cfg = fake.port_cfg, bytearray(port_cfg)
    with pytest.raises(H.CommException, match="Invalid data length"):
        m.connect({"activatePorts": "off"})
    reg = K.IoddBaseDriver.commonDrivers
    assert not m.connected() and m.sock is None and not m._connected and m._refreshConnTimer is None
    assert not reg.checkActiveMasterDriver(fake.address)
    with pytest.raises(H.DriverException, match="already disconnected"):
        m.disconnect()
    fake.port_cfg = good
    m.connect({"activatePorts": "off"})
    assert m.connected() and m.numPorts == 4
    m.disconnect()
    m.numPorts, fake.port_cfg = 0, bytearray(port_cfg)
    with pytest.raises(H.CommException):
        m.connect({"activatePorts": "off"})
    base.close()
    assert not reg.checkBaseDriverActive(K.TurckIpBaseDriver) and reg.getMasterAddresses() == []
    again = K.TurckIpBaseDriver()
    assert reg.getBaseDriver(K.TurckIpBaseDriver) is again
    again.close()


def test_a_forced_close_stops_a_master_whose_removal_fails(base, make_master, make_fake, K):
    fakes = [make_fake(), make_fake()]
    made = [make_master(f) for f in fakes]
    made[0].address = []
    base.close()
    reg = K.IoddBaseDriver.commonDrivers
    assert not reg.checkBaseDriverActive(K.TurckIpBaseDriver)
    assert [m.connected() for m in made] == [False, False] and [m.sock for m in made] == [None, None]
    assert [m._refreshConnTimer for m in made] == [None, None]


def test_a_socket_of_its_own_starts_settled(master, fake):
    fake.faults = type("Late", (), {"plan": lambda self, r: [("sleep", 0.5), ("send", r)]})()
    with pytest.raises(TimeoutError):
        master._readGom(g("01 00 42"))
    fake.faults = None
    master.tcpTimeout = 5.0
    master.tcpReconnect()
    settles = fake.count(0x25)
    assert master._readGom(g("16 00 42")) == (12345).to_bytes(4, "little")
    assert fake.count(0x25) == settles
