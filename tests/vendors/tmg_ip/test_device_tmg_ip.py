"""The TMG IP per-port device driver on a master over the loopback link to a fake master."""
import json
import re

import pytest

from fake_tmg_ip import address

ADDR = address(2)
# Direct parameter page 1: master cycle 0x0A (1.0 ms), 2 octets in and out, vendor 0x0011, device 0x000022.
PAGE1 = bytes([0, 0x0A, 0x0A, 0, 0x11, 0x81, 0x81, 0x00, 0x11, 0x00, 0x00, 0x22, 0, 0, 0, 0])


@pytest.fixture
def fake(tmg_net):
    f = tmg_net(1)[0]
    for p in f.tmg.ports:
        p.params[(0, 0)] = PAGE1
    return f


@pytest.fixture
def master(base, fake, K):
    m = K.TmgIpMasterDriver(base, ADDR, {"activatePorts": "off"}, True)
    yield m
    if m.connected() and base.isValid():
        m.disconnect(force=True)


@pytest.fixture
def device(master, fake, K):
    d = K.TmgIp(master, 1, None)
    fake.requests.clear()
    return d


def test_device_needs_a_connected_master(base, fake, K):
    m = K.TmgIpMasterDriver(base, ADDR)
    with pytest.raises(K.Halvix.MasterNotConnectedException, match="^Master not connected$"):
        K.TmgIp(m, 1, None)


def test_connect_registers_the_port_once(device, master, fake, K):
    assert device.connect() is True and device.connected()
    assert K.IoddBaseDriver.commonDrivers.getPortDriver(ADDR, 1) is device
    assert (device.vendorId, device.deviceId) == (0x11, 0x22)
    assert all(r[3] != 0x0F for r in fake.requests)  # no port mode is set
    other = K.TmgIp(master, 1, None)
    with pytest.raises(K.Halvix.DriverException, match="^Master %s has already active port 1.$" % re.escape(ADDR)):
        other.connect()
    assert not other.connected() and other.vendorId == 0x11


def test_read_and_write_need_a_connection(device, fake, K):
    with pytest.raises(K.Halvix.NotConnectedException, match="^not connected$"):
        device.read(0x10)
    with pytest.raises(K.Halvix.NotConnectedException):
        device.write(0x18, 0, b"x")
    device.setWriteProcessDataValid(True)  # forwarded without the check
    assert [r[3] for r in fake.requests] != []


def test_read_ignores_the_simulation_arguments(device, fake):
    fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
    device.connect()
    fake.requests.clear()
    assert device.read(0x10) == device.read(0x10, 0, False, b"ignored") == b"vendor"
    assert fake.requests[0] == fake.requests[1]
    device.write(0x18, 0, b"tag", False, False)
    assert fake.tmg.ports[1].params[(0x18, 0)] == b"tag"


def test_disconnect_drops_the_port_and_allows_a_new_connect(device, K):
    device.connect()
    device.disconnect()
    assert not device.connected() and device._connectediodd is None
    assert not K.IoddBaseDriver.commonDrivers.checkActivePorts(ADDR, 1)
    with pytest.raises(K.Halvix.DriverException, match=re.escape(ADDR) + ".$"):
        device.disconnect()
    assert device.connect() is True


@pytest.mark.parametrize("wanted, result", [(0.1, 0.2), (0.2, 0.2), (2.32, 2.32)])
def test_timeout_only_grows(device, base, wanted, result):
    base.refreshOptions({"timeout": 0.2})
    device._updateTimeout(wanted)
    assert base._udpTimeout == result


def test_timeout_raise_keeps_the_chosen_interfaces(device, base, K, monkeypatch):
    seen = []
    refresh = K.TmgIpBaseDriver.refreshOptions

    def recorded(self, options=None):
        seen.append(dict(options))
        return refresh(self, options)

    monkeypatch.setattr(K.TmgIpBaseDriver, "refreshOptions", recorded)
    chosen = [dict(r) for r in base._addresses]
    device._updateTimeout(base._udpTimeout + 1)
    assert [o.get("interfaces") for o in seen] == [chosen]
    assert base._addresses == chosen


def test_page1_cycle_time_raises_the_shared_timeout(device, base):
    device.connect()
    assert base._udpTimeout == pytest.approx(0.232)


def test_report_asks_nothing_while_the_master_is_locked(device, master, fake):
    with master._threadLock:
        report = json.loads(repr(device))["Kavrel"]
    assert fake.requests == [] and report["deviceInfo"] == "undefined"
    assert (report["address"], report["port"], report["mode"]) == (ADDR, 1, "INACTIVE")
    assert json.loads(repr(device))["Kavrel"]["deviceInfo"] != "undefined"


def test_report_of_a_port_without_a_mode(base, fake, K):
    m = K.TmgIpMasterDriver(base, ADDR, {"activatePorts": "off"}, True)
    m._portModes = []
    assert json.loads(repr(K.TmgIp(m, 7, None)))["Kavrel"]["mode"] == "undefined"
    m.disconnect()


def test_report_of_a_closed_base_driver(device, base):
    base.close()
    assert json.loads(repr(device)) == {"Kavrel": "invalid"}


@pytest.mark.parametrize("port", ["1", None, 1.5])
def test_odd_ports_give_python_errors(master, port, K):
    d = K.TmgIp(master, port, None)
    with pytest.raises((TypeError, ValueError, K.Halvix.VarneloException)):
        d.connect()
