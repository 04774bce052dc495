import json
import socket
import threading

import icmplib
import pytest
import urllib3

from fake_master import FakeDevice, FakeMaster, FakeUdpBaseDriver
from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver
B = K.IoddBaseDriver
Mode = M.Mode


class Reply:
    def __init__(self, alive):
        self.is_alive = alive


class FakeIcmp:
    """Stands in for the ICMP library: answers pings from a script of True, False or exceptions."""

    def __init__(self, script):
        self.script = list(script)
        self.pings = []

    def ping(self, address, count=4, interval=1, timeout=2, id=None, source=None, family=None, privileged=True,
             **kwargs):
        self.pings.append((address, count, timeout, privileged))
        answer = self.script.pop(0) if self.script else False
        if isinstance(answer, BaseException):
            raise answer
        return Reply(answer)


@pytest.fixture
def icmp(monkeypatch):
    def install(*script):
        fake = FakeIcmp(script)
        monkeypatch.setattr(K, "icmplib", fake)
        return fake
    return install


class FakeTcp(FakeMaster, K.TcpMasterDriver):
    def tcpReconnect(self):
        self._call("tcpReconnect")


def plain(**kwargs):
    return FakeMaster(address="127.0.0.1", register=False, **kwargs)


def udp():
    return FakeMaster(FakeUdpBaseDriver(), "127.0.0.1", register=False)


def test_reconnect_of_a_master_that_answers(icmp, no_sleep):
    fake = icmp(True)
    m = plain()
    assert m.reconnect({"x": 1}) is None
    assert fake.pings == [("127.0.0.1", 1, 0.5, False)]
    assert m.names() == ["getMasterInfo"] and no_sleep == []


def test_reconnect_of_a_tcp_master_opens_the_socket_first(icmp, no_sleep):
    icmp(True)
    m = FakeTcp(address="127.0.0.1", register=False)
    m.reconnect()
    assert m.names() == ["tcpReconnect", "getMasterInfo"]
    icmp(True)
    u = udp()
    u.reconnect()
    assert u.names() == ["getMasterInfo"]


def test_reconnect_other_masters_get_one_echo(icmp, no_sleep):
    fake = icmp(False, True)
    with pytest.raises(H.DriverException) as err:
        plain().reconnect()
    assert str(err.value) == "Master not found: 127.0.0.1"
    assert len(fake.pings) == 1 and no_sleep == [0.3]


@pytest.mark.parametrize("make", [udp, lambda: FakeTcp(address="127.0.0.1", register=False)])
def test_reconnect_ip_masters_get_five_attempts(icmp, no_sleep, make):
    fake = icmp()
    m = make()
    with pytest.raises(H.DriverException, match="^Master not found: 127.0.0.1$"):
        m.reconnect()
    assert len(fake.pings) == 5 and no_sleep == [0.3] * 5
    assert "getMasterInfo" not in m.names()


@pytest.mark.parametrize("failure", [
    OSError("unreachable"), TimeoutError(), socket.gaierror("name"), socket.timeout(),
    urllib3.exceptions.ConnectTimeoutError(), urllib3.exceptions.ReadTimeoutError(None, "/", "slow"),
    urllib3.exceptions.LocationValueError("bad"), urllib3.exceptions.TimeoutError(),
    json.JSONDecodeError("bad", "x", 0),
])
def test_reconnect_network_failures_end_after_the_third_attempt(icmp, no_sleep, failure):
    fake = icmp(failure, failure, failure, True)
    with pytest.raises(H.DriverException, match="^Master not found"):
        udp().reconnect()
    assert len(fake.pings) == 3 and no_sleep == []


def test_reconnect_network_failure_then_answer(icmp, no_sleep):
    fake = icmp(OSError(), True)
    m = udp()
    m.reconnect()
    assert len(fake.pings) == 2 and m.names() == ["getMasterInfo"]


def test_reconnect_comm_failure_pauses_and_tries_again(icmp, no_sleep):
    icmp(True, True)
    m = udp()
    infos = iter([H.CommException("garbled"), m.masterInfo])

    def getMasterInfo():
        m._call("getMasterInfo")
        answer = next(infos)
        if isinstance(answer, Exception):
            raise answer
        return answer

    m.getMasterInfo = getMasterInfo
    m.reconnect()
    assert m.names() == ["getMasterInfo"] * 2 and no_sleep == [0.3]


def test_reconnect_comm_failure_of_a_non_ip_master(icmp, no_sleep):
    icmp(True)
    m = plain()
    m.masterInfo = H.CommException("garbled")
    with pytest.raises(H.DriverException, match="^Master not found"):
        m.reconnect()
    assert no_sleep == [0.3]


@pytest.mark.parametrize("error", [ValueError("odd"), icmplib.exceptions.SocketPermissionError(False),
                                   H.DriverException("x")])
def test_reconnect_passes_other_errors(icmp, no_sleep, error):
    icmp(error)
    m = udp()
    with pytest.raises(type(error)):
        m.reconnect()
    assert m.calls == []


@pytest.mark.parametrize("info", [{}, None])
def test_reconnect_empty_master_information(icmp, no_sleep, info):
    icmp(True)
    m = plain()
    m.masterInfo = info
    with pytest.raises(H.DriverException, match="^Master not found: 127.0.0.1$"):
        m.reconnect()


def test_reconnect_to_loopback_with_the_real_library():
    m = plain()
    try:
        m.reconnect()
    except icmplib.exceptions.SocketPermissionError:
        pytest.skip("unprivileged ICMP not allowed here")
    assert m.names() == ["getMasterInfo"]


@pytest.mark.parametrize("known, message", [
    (None, "Master not found: 10.0.0.1"), ({}, "Master not found: 10.0.0.1"),
    ({"Vendor Name": "V", "Product Name": "P", "Product Code": "C"}, "Master not found: 10.0.0.1 - V P (C)"),
    ({"Vendor Name": "V", "Product Name": "P"}, "Master not found: 10.0.0.1 - V P"),
    ({"Vendor Name": "V", "Product Name": "P", "Product Code": ""}, "Master not found: 10.0.0.1 - V P"),
    ({"Product Code": "C"}, "Master not found: 10.0.0.1 - None None (C)"),
])
def test_reconnect_check_message(known, message):
    m = FakeMaster(address="10.0.0.1", register=False)
    m._masterInfo = known
    with pytest.raises(H.DriverException) as err:
        m._reconnectCheck(None)
    assert str(err.value) == message
    with pytest.raises(H.DriverException):
        m._reconnectCheck({})


KNOWN = {"Vendor Name": "V", "Product Name": "P", "Product Code": "C", "Serial Number": "1"}


@pytest.mark.parametrize("info, found", [
    (dict(KNOWN), True), ({"Vendor Name": "V"}, True), ({"Serial Number": "1", "Firmware": "2"}, True),
    ({"Product Name": "Other"}, True), (dict(KNOWN, **{"Serial Number": "2"}), False),
    (dict(KNOWN, **{"Vendor Name": "W"}), False), ({"Product Code": "D"}, False),
])
def test_reconnect_check_compares_the_master_identity(info, found):
    m = FakeMaster(address="10.0.0.1", register=False)
    m._masterInfo = dict(KNOWN)
    if found:
        assert m._reconnectCheck(info) is None
    else:
        with pytest.raises(H.DriverException) as err:
            m._reconnectCheck(info)
        assert str(err.value) == "Master not found: 10.0.0.1 - V P (C)"


def test_reconnect_check_without_known_information():
    m = FakeMaster(address="10.0.0.1", register=False)
    assert m._reconnectCheck({"Serial Number": "9"}) is None
    assert m._checkRefreshConnection() is None


def test_connect_statistics(master, stats):
    master._connectStat(0.5)
    stat = master.stat
    assert stat is stats.getMasterStatistics(master)
    master._connectStat(1.5)
    assert master.stat is stat
    assert stat.masterConnectDuration.count == 2 and stat.masterConnectDuration.max == 1.5
    assert not master._threadLock.locked()


def test_connect_statistics_while_the_lock_is_held_elsewhere(master, stats):
    master._threadLock.acquire()
    t = threading.Thread(target=master._connectStat, args=(0.1,))
    t.start()
    t.join(0.2)
    assert t.is_alive()
    master._threadLock.release()
    t.join()
    assert master.stat.masterConnectDuration.count == 1


def test_disconnect_default_whole_master(master, api, no_sleep):
    assert master._disconnectDefault(None) is None
    assert no_sleep == []
    assert master.calls == [("_stopEventTimer", (True,), {"locked": True})]
    assert not master._threadLock.locked()


def test_disconnect_during_a_tick_waits_for_it_without_the_lock(family, api):
    m = family.connected(options={"eventCheckPeriod": 0.1})
    timer = m._eventTimer
    m.push(1)
    entered, release = threading.Event(), threading.Event()

    def blocking():
        entered.set()
        release.wait(30)
        return False

    m.hasConnectionError = blocking
    assert entered.wait(30) and m._eventTimerCbActive
    done = threading.Thread(target=m._disconnectDefault, args=(None,))
    done.start()
    done.join(0.2)
    assert done.is_alive() and m._eventTimer is timer
    # The waiting disconnect leaves the master lock free for the tick.
    assert m._threadLock.acquire(blocking=False)
    m._threadLock.release()
    release.set()
    done.join(30)
    assert not done.is_alive()
    assert len(m.getEventCollection(1)) == 1
    assert m._eventTimer is None and not m._eventTimerCbActive
    assert m.calls[-1] == ("_stopEventTimer", (True,), {"locked": True})
    timer.join(30)
    assert not timer.is_alive()


def test_disconnect_default_per_port_leaves_the_event_timer(master, api, no_sleep):
    master._eventTimerCbActive = True
    master._disconnectDefault(2)
    assert master.calls == [] and no_sleep == []


@pytest.mark.parametrize("ports, stopped", [(None, True), (1, True), (2, False)])
def test_disconnect_default_stops_a_stream(master, api, ports, stopped):
    master.streamPort = 1
    master._disconnectDefault(ports)
    assert (("streamProcessDataStop", (ports,), {}) in master.calls) is stopped
    warnings = api._logger.lines("warning")
    assert warnings == (["127.0.0.1: Disconnecting while streaming active. Stopping it."] if stopped else [])


def test_disconnect_default_stream_stop_failure(master, api):
    master.streamPort = 0
    master.streamStopError = H.VarneloException("No stream data found")
    with pytest.raises(H.VarneloException):
        master._disconnectDefault(0, {"disconnectPortMode": "INACTIVE"})
    assert "setPortConfig" not in master.names()


def test_disconnect_default_timer_failure_releases_the_lock(master, api):
    def fail(disconnect=False):
        raise H.DriverException("timer")

    master._stopEventTimer = fail
    with pytest.raises(H.DriverException):
        master._disconnectDefault(None)
    assert not master._threadLock.locked()


@pytest.mark.parametrize("options, check", [(None, False), ({}, False), ({"disconnectPortMode": "INACTIVE"}, True)])
def test_disconnect_default_keeps_modes(master, api, options, check):
    master._disconnectDefault(1, options, check, defMode=Mode.INACTIVE)
    assert master.calls == []


@pytest.mark.parametrize("options, def_mode, mode", [
    ({"disconnectPortMode": "inactive"}, None, Mode.INACTIVE), ({"disconnectPortMode": Mode.SIO_INPUT}, None,
                                                                  Mode.SIO_INPUT),
    ({"timeout": 1}, Mode.OPERATE, Mode.OPERATE), ({"disconnectPortMode": "Sio_Output"}, Mode.INACTIVE,
                                                   Mode.SIO_OUTPUT),
])
def test_disconnect_default_sets_the_mode(master, api, options, def_mode, mode):
    master._disconnectDefault(1, options, defMode=def_mode)
    assert [(c[1][0], c[1][1]) for c in master.calls] == [(1, mode)]
    master.calls.clear()
    master._disconnectDefault(None, options, defMode=def_mode)
    assert [c[1][:2] for c in master.calls if c[0] == "setPortConfig"] == [(p, mode) for p in range(4)]


def test_disconnect_default_without_mode(master, api):
    master._disconnectDefault(1, {"timeout": 1})
    master._disconnectDefault(1, {"disconnectPortMode": None}, defMode=Mode.INACTIVE)
    assert master.calls == []


def test_disconnect_default_logs_mode_failures(master, api):
    master._disconnectDefault(1, {"disconnectPortMode": "bogus"})
    assert api._logger.lines("info") == ["Mode 'bogus' not defined"]
    master.setPortConfigError = H.CommException("no answer \udcff")
    master._disconnectDefault(1, {"disconnectPortMode": "INACTIVE"})
    assert api._logger.lines("info")[-1] == "no answer \udcff"


def test_disconnect_default_logs_to_the_given_object(master, api):
    import host_api
    own = host_api.ApiObject()
    master.streamPort = 1
    master._disconnectDefault(1, {"disconnectPortMode": "bogus"}, iodd=own)
    assert own._logger.lines("info") and own._logger.lines("warning")
    assert api._logger.lines("info") == [] and api._logger.lines("warning") == []


def test_disconnect_default_without_any_logger(master, monkeypatch):
    monkeypatch.setattr(H.CommonDriverManager, "iodd", None)
    master.streamPort = 1
    master._disconnectDefault(1, {"disconnectPortMode": "bogus"})
    assert master.names() == ["streamProcessDataStop"]


def test_disconnect_master_not_active(family):
    m = family.master()
    m._connected = True
    assert m._disconnectMaster(force=True) is None
    assert m._connected is True


def connected_with_devices(family, *devices):
    m = family.connected()
    for port, dev in enumerate(devices):
        B.commonDrivers.addPort(m.address, port, dev)
    return m


@pytest.mark.parametrize("check_only", [False, True])
def test_disconnect_master_refuses_with_devices(family, check_only):
    dev = FakeDevice()
    m = connected_with_devices(family, dev)
    with pytest.raises(H.VarneloException) as err:
        m._disconnectMaster(checkOnly=check_only)
    assert type(err.value) is H.VarneloException and err.value.code == -1
    assert str(err.value) == "Master has active connections to devices: 127.0.0.1 port 0. Use force to disconnect anyway."
    assert m._connected is True and dev.calls == [] and B.commonDrivers.checkActiveMasterDriver(m.address)


def test_disconnect_master_check_only(family):
    dev = FakeDevice()
    m = connected_with_devices(family, dev)
    assert m._disconnectMaster(force=True, checkOnly=True) is None
    assert m._connected is True and dev.calls == [] and B.commonDrivers.checkActiveMasterDriver(m.address)
    m2 = family.connected("127.0.0.2")
    m2._disconnectMaster(checkOnly=True)
    assert m2._connected is True


def test_disconnect_master_forced(family):
    class HostDevice:
        def __init__(self):
            self.closed = 0

        def disconnect(self):
            self.closed += 1

    host = HostDevice()
    devs = [FakeDevice(connectedIodd=host), FakeDevice(connected=False)]
    m = connected_with_devices(family, *devs)
    m._disconnectMaster({"o": 1}, force=True)
    assert host.closed == 1
    assert devs[0].calls == [("disconnect", ({"o": 1},), {})] and devs[1].calls == []
    assert m._connected is False
    assert not B.commonDrivers.checkActiveMasterDriver(m.address)
    assert B.commonDrivers.checkMasterDriver(m.address)


def test_disconnect_master_with_the_registry_removing(family):
    m = family.connected()
    m._disconnectMaster(removeDriverOrigin=True)
    assert m._connected is False and B.commonDrivers.checkActiveMasterDriver(m.address)


def test_disconnect_master_when_a_device_fails(family):
    devs = [FakeDevice(fail=H.CommException("first")), FakeDevice(fail=H.CommException("second")), FakeDevice()]
    m = connected_with_devices(family, *devs)
    with pytest.raises(H.CommException, match="^first$"):
        m._disconnectMaster(force=True)
    assert all(len(d.calls) == 1 for d in devs)
    assert m._connected is False and not B.commonDrivers.checkActiveMasterDriver(m.address)


def test_disconnect_master_when_the_failing_device_left_its_port(family):
    m = family.connected()

    class Leaving(FakeDevice):
        def disconnect(self, options=None):
            B.commonDrivers.removePort(m.address, 0, None)
            raise H.CommException("gone")

    B.commonDrivers.addPort(m.address, 0, Leaving())
    with pytest.raises(H.CommException, match="gone"):
        m._disconnectMaster(force=True)
    assert not B.commonDrivers.checkActiveMasterDriver(m.address)


def test_master_disconnect_in_the_family_order(family, api, no_sleep):
    m = connected_with_devices(family, FakeDevice())
    m.calls.clear()
    with pytest.raises(H.VarneloException):
        m.disconnect({"disconnectPortMode": "INACTIVE"})
    assert m.names() == ["disconnect"]
    m.disconnect({"disconnectPortMode": "INACTIVE"}, force=True)
    assert m.names()[1:] == ["disconnect", "_stopEventTimer"] + ["setPortConfig"] * 4
    assert m.modes == [Mode.INACTIVE] * 4 and m._connected is False
    assert not B.commonDrivers.checkActiveMasterDriver(m.address)
