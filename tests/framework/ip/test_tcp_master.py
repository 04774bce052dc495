import queue
import time

import pytest

from tarnvik.base import _KavrelBase as K

import ip_peers


def wait_for(cond):
    for _ in range(500):
        if cond():
            return True
        time.sleep(0.01)
    return False

H = K.Halvix
B = K.IoddBaseDriver


class IpBase(K.IpCommDriver, B):
    @staticmethod
    def driverName():
        return "FAM-TCP"

    def __init__(self):
        B.__init__(self)
        K.IpCommDriver.__init__(self)
        self._hasConnErr = {}


class TcpFamily(K.TcpMasterDriver):
    @staticmethod
    def driverName():
        return "FAM-TCP"

    @staticmethod
    def getBaseDriverType():
        return IpBase

    def __init__(self, base, port, options=None, info=None, **kw):
        self.info = {"Product Name": "P"} if info is None else info
        self.calls = []
        K.TcpMasterDriver.__init__(self, base, "127.0.0.1", port, options, **kw)

    def getMasterInfo(self):
        return self.info

    def _getNumPorts(self, options=None):
        self.calls.append("_getNumPorts")
        self.numPorts = 4

    def _activatePorts(self, ports=None, options=None, noLock=False):
        self.calls.append(("_activatePorts", ports))

    def _connectStat(self, dt):
        self.calls.append("_connectStat")

    def _disconnectMaster(self, options=None, force=False, removeDriverOrigin=False, checkOnly=False):
        self.calls.append(("_disconnectMaster", force, removeDriverOrigin, checkOnly, self.sock is None))
        if not checkOnly:
            self._connected = False
            if not removeDriverOrigin:
                B.commonDrivers.removeActiveMasterDriver(self.address, force)

    def _disconnectDefault(self, ports, options=None, check=False, iodd=None, defMode=None):
        self.calls.append(("_disconnectDefault", ports, check))

    def _setupEventTimer(self):
        assert self._threadLock.locked()
        self.calls.append("_setupEventTimer")


@pytest.fixture
def reg(registry, monkeypatch):
    monkeypatch.setattr(B, "commonDrivers", registry)
    return registry


@pytest.fixture
def peer():
    made = []

    def make(mode="answer"):
        m = ip_peers.TcpMaster(mode)
        made.append(m)
        return m

    yield make
    for m in made:
        m.close()


@pytest.fixture
def master(reg, api, peer):
    made = []

    def make(mode="answer", **kw):
        p = peer(mode)
        base = IpBase()
        if not reg.checkBaseDriverActive(IpBase):
            reg.addBaseDriver(base)
        d = TcpFamily(base, p.port, **kw)
        made.append(d)
        return d, p

    yield make
    for d in made:
        if d.sock is not None:
            d.sock.close()


def test_constructor(master):
    d, _ = master()
    assert (d.sock, d.tcpTimeout, d._sendRetries, d._recvRetries) == (None, 2.0, 10, 30)
    assert d._commThreadLock is d.baseDrv._threadLock and not d.connected()


@pytest.mark.parametrize("options, send, recv", [
    ({"sendRetries": 0, "receiveRetries": -5}, 1, 1), ({"sendRetries": 3.7}, 3, 30), ({"receiveRetries": "4"}, 10, 4),
    ({"sendRetries": 2 ** 64, "receiveRetries": -2 ** 64}, 2 ** 64, 1),
])
def test_retry_options(master, options, send, recv):
    d, _ = master(options=options)
    assert (d._sendRetries, d._recvRetries) == (send, recv)


def test_bad_retry_option(master):
    with pytest.raises(ValueError):
        master(options={"sendRetries": "x"})


def test_timeout_option_reopens(master):
    d, p = master()
    d.refreshOptions({"tcpTimeout": 1.5})
    assert d.tcpTimeout == 1.5 and d.sock is None
    d.connect()
    old = d.sock
    d.refreshOptions({"tcpTimeout": 0.5})
    assert d.sock is not old and d.sock.gettimeout() == 0.5 and wait_for(lambda: p.connections == 2)


def test_connect_and_disconnect(master, reg, api):
    d, p = master()
    d.connect()
    assert d.connected() and d._connected and d.sock.gettimeout() == 2.0
    assert d.calls == ["_getNumPorts", ("_activatePorts", None), "_connectStat", "_setupEventTimer"]
    assert "FAM-TCP: Using TCP socket %d" % d.sock.fileno() in api._logger.lines()
    assert reg.checkActiveMasterDriver("127.0.0.1")
    with pytest.raises(H.DriverException) as e:
        d.connect()
    assert str(e.value.message) == "Master 127.0.0.1 already connected."
    d.calls.clear()
    d.disconnect(force=True)
    assert d.calls == [("_disconnectMaster", True, False, True, False), ("_disconnectDefault", None, False),
                       ("_disconnectMaster", True, False, False, True)]
    assert d.sock is None and not d._connected and not d.connected()
    assert not reg.checkActiveMasterDriver("127.0.0.1")
    with pytest.raises(H.DriverException) as e:
        d.disconnect()
    assert str(e.value.message) == "Master 127.0.0.1 already disconnected."
    d.disconnect(removeDriverOrigin=True)


def test_connect_check_only(master):
    d, _ = master()
    d.connect(check=True)
    assert d.numPorts == 0 and d.calls == [] and d._connected


def test_connect_without_activation(master):
    d, _ = master()
    d.connect(activatePorts=False)
    assert d.calls == ["_getNumPorts", "_connectStat", "_setupEventTimer"]


def test_connect_refused(reg, api):
    d = TcpFamily(IpBase(), ip_peers.closed_port())
    with pytest.raises(ConnectionRefusedError):
        d.connect()
    assert d.sock is None and not d.connected()


def test_master_not_found(master):
    d, _ = master(info={})
    with pytest.raises(H.DriverException) as e:
        d.connect()
    assert str(e.value.message) == "FAM-TCP master not found at 127.0.0.1"
    assert d.sock is None and not d._connected


def test_exchange(master):
    d, p = master()
    d.connect()
    assert d._tcpWriteRead(b"abc") == b"ok:abc"
    assert d._tcpWriteRead(bytearray(b"x" * 3000), num=5000)[:4] == b"ok:x"
    with d._threadLock:
        assert d._tcpWriteRead(b"n", noLock=True) == b"ok:n"
    assert d.baseDrv._hasConnErr == {"127.0.0.1": False}


def test_every_attempt_resets(master, api):
    d, p = master("reset", options={"sendRetries": 3})
    d.connect()
    with pytest.raises(ConnectionResetError):
        d._tcpWriteRead(b"abc")
    assert len(p.frames) == 3
    assert api._logger.lines("warning").count("FAM-TCP 127.0.0.1 connection reset - retry") == 1


def test_peer_closed(master, api):
    d, p = master("close", options={"sendRetries": 1, "receiveRetries": 3})
    d.connect()
    with pytest.raises(ConnectionResetError):
        d._tcpWriteRead(b"abc")
    assert d.hasConnectionError() is True
    assert "FAM-TCP 127.0.0.1: connection error" in api._logger.lines("debug")


def test_timeouts_and_recovery(master, api):
    d, p = master("stall", options={"tcpTimeout": 0.2})
    d.connect()
    for _ in range(2):
        with pytest.raises(TimeoutError):
            d._tcpWriteRead(b"abc")
    assert d.hasConnectionError() is True
    p.mode = "answer"
    time.sleep(0.05)
    assert d._tcpWriteRead(b"z").endswith(b"z")
    d._tcpWriteRead(b"w")
    lines = api._logger.lines("debug")
    assert lines.count("FAM-TCP 127.0.0.1: connection error") == 1
    assert lines.count("FAM-TCP 127.0.0.1: connection back again") == 1
    assert d.hasConnectionError() is False


def test_broken_pipe_reopens_once(master, api):
    d, p = master("close")
    d.connect()
    d._tcpWriteNoLock(b"a")
    for _ in range(100):
        if p.frames:
            break
        time.sleep(0.01)
    time.sleep(0.1)
    for _ in range(5):
        d._tcpWriteNoLock(b"b")
        if api._logger.lines("warning"):
            break
        time.sleep(0.05)
    assert api._logger.lines("warning") == ["FAM-TCP 127.0.0.1 broken pipe - reconnect"]
    assert wait_for(lambda: p.connections == 2)


def test_failed_reopen_leaves_no_socket(master):
    d, p = master()
    d.connect()
    d.port = ip_peers.closed_port()
    with pytest.raises(ConnectionRefusedError):
        d.tcpReconnect()
    assert d.sock is None and not d.connected()
    with pytest.raises(H.NotConnectedException):
        d._tcpWriteRead(b"x")


def test_port_beyond_the_c_range(master):
    d, _ = master()
    d.port = 2 ** 64
    with pytest.raises(OverflowError, match="port must be 0-65535"):
        d.connect()
    assert d.sock is None


def test_hostile_frames(master):
    d, _ = master()
    d.connect()
    with pytest.raises(TypeError):
        d._tcpWriteRead("text")
    with pytest.raises(ValueError):
        d._tcpReadNoLock(-1)
    assert d._tcpWriteRead(b"ok") == b"ok:ok"


def test_ip_master_state(reg):
    base = IpBase()
    a = TcpFamily(base, 1)
    with pytest.raises(KeyError):
        a.getStreamBuffer()
    a.clearStreamBuffer()
    q = a.getStreamBuffer()
    assert isinstance(q, queue.Queue)
    q.put(1)
    a.clearStreamBuffer()
    assert a.getStreamBuffer() is q and q.empty()
    assert a.hasConnectionError() is False and a.getLostDeviceInfo(1) is False
    assert a._getWrongDeviceInfo(1) is None and a.clearStatus(1) is None
    base._lostDevice["127.0.0.1"] = {1: True}
    base._hasConnErr["127.0.0.1"] = True
    assert a.getLostDeviceInfo(1) is True and a.hasConnectionError() is True
    a.clearStatus(1)
    assert a.getLostDeviceInfo(1) is False


def test_masters_share_the_transport_lock(reg):
    base = IpBase()
    a = TcpFamily(base, 1)
    b = K.IpMasterDriver.__new__(K.IpMasterDriver)
    K.IpMasterDriver.__init__(b, base, "127.0.0.2")
    assert a._commThreadLock is b._commThreadLock is base._threadLock


def test_exit_while_a_daemon_thread_waits_on_a_socket():
    import runners
    proc = runners.run_python("""
        import socket, threading, time
        from tarnvik.base import _KavrelBase as K
        server = socket.socket()
        server.bind(("127.0.0.1", 0))
        server.listen(1)
        d = K.UdpBaseDriver(1)
        K.IoddBaseDriver.__init__(d)
        class Fam(K.TcpMasterDriver):
            driverName = staticmethod(lambda: "F")
        class Base:
            _threadLock = None
            _hasConnErr = {}
        m = Fam(Base(), "127.0.0.1", server.getsockname()[1], {"tcpTimeout": None})
        m._connect()
        started = threading.Event()
        def wait():
            started.set()
            m._tcpReadNoLock(10)
        threading.Thread(target=wait, daemon=True).start()
        started.wait()
        time.sleep(0.2)
        print("exiting")
    """)
    assert proc.returncode == 0 and proc.stdout.strip() == "exiting", proc.stderr
