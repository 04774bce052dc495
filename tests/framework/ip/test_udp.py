import socket
import threading
import time

import pytest

from tarnvik.base import _KavrelBase as K

import ip_peers

H = K.Halvix
REQ = b"DISC?"


def free_udp_port():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def reply(mac="00:11", serial="S1", code="PC1", name="st"):
    return ("M|%s|%s|%s|%s" % (mac, serial, code, name)).encode()


class UdpFamily(K.UdpBaseDriver, K.IoddBaseDriver):
    """A UDP family: replies are b"M|mac|serial|code|name"; anything else is foreign."""

    @staticmethod
    def driverName():
        return "FAM-UDP"

    def __init__(self, udpPort, options=None, retries=2, timeout=0.3):
        K.UdpBaseDriver.__init__(self, udpPort, timeout=timeout)
        K.IoddBaseDriver.__init__(self, None, options, 0)
        self._discoverRetries = retries
        self.stops = []
        self.foreignDone = False
        self.dataResult = None
        self.refreshOptions(options if options is not None else {"interfaces": "127.0.0.1"})

    def _processDiscoverRet(self, data, addr):
        if data.startswith(b"M|"):
            return data, True
        return None, self.foreignDone

    def _processDiscoverData(self, data, addr, options=None):
        if self.dataResult is not None:
            return self.dataResult
        _, mac, serial, code, name = data.decode().split("|")
        return mac, "fw1", 26, 7, name, "Vendor", "Product", code, serial

    def _checkAndStopStreaming(self, address):
        self.stops.append(address)


@pytest.fixture
def masters():
    made = []

    def make(host, port, answer=None, **kw):
        m = ip_peers.UdpMaster(host, port, REQ, answer if answer is not None else reply(), **kw)
        made.append(m)
        return m

    yield make
    for m in made:
        m.close()


@pytest.fixture
def udp(api, stats):
    made = []

    def make(port, *args, **kw):
        d = UdpFamily(port, *args, **kw)
        d.initUdp(0)
        api._logger.calls.clear()
        made.append(d)
        return d

    yield make
    for d in made:
        d.close()


def test_constructor_defaults():
    d = K.UdpBaseDriver(1999)
    assert (d._udp, d._udpport, d._udpTimeout, d._addresses) == (None, 1999, 2.3, [])
    assert K.UdpBaseDriver(5, None, None, 0, 1.5)._udpTimeout == 1.5


def test_open_and_timeouts(api):
    d = UdpFamily(1, timeout=0.7)
    api._logger.calls.clear()
    d.initUdp(0)
    assert d._udp.gettimeout() == 0.7
    # Threads of other drivers may log meanwhile; this driver logs one line.
    ours = [t for t in api._logger.lines() if t.startswith("FAM-UDP")]
    assert ours == ["FAM-UDP: Using UDP socket %d" % d._udp.fileno()]
    d.setUdpTimeout(0.5)
    assert d._udp.gettimeout() == 0.5 and d._udpTimeout == 0.7
    d.setUdpTimeout()
    assert d._udp.gettimeout() == 0.7
    d.close()


def test_bind_beside_a_shared_port(api):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    other.bind(("", 0))
    port = other.getsockname()[1]
    d = UdpFamily(1)
    d.initUdp(port)
    assert d._udp.getsockname()[1] == port
    d.close()
    other.close()


def test_a_port_the_system_picks_is_not_shared(udp):
    # Linux gives reuse sockets binding port 0 a port another reuse socket holds; the two then split
    # each other's datagrams.
    port = udp(1)._udp.getsockname()[1]
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEPORT, 1)
    with other, pytest.raises(OSError):
        other.bind(("", port))


def test_bind_failure_keeps_the_old_socket(api):
    other = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    other.bind(("", 0))
    d = UdpFamily(1)
    d.initUdp(0)
    old = d._udp
    with pytest.raises(OSError):
        d.initUdp(other.getsockname()[1])
    assert d._udp is old and not d._threadLock.locked()
    with pytest.raises(OverflowError):
        d.initUdp(70000)
    d.close()
    other.close()


@pytest.mark.parametrize("log_info", [True, False])
def test_clear_buffer(udp, api, log_info):
    d = udp(1)
    port = d._udp.getsockname()[1]
    senders = []
    for host in ("127.0.0.1", "127.0.0.2", "127.0.0.2"):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((host, 0))
        s.sendto(b"x" * 2000, ("127.0.0.1", port))
        senders.append(s)
    d.setUdpTimeout(0.05)
    d._clearBuffer(log_info)
    calls = [c for c in api._logger.calls if c[0] == "warning"]
    if log_info:
        assert len(calls) == 1
        _, fmt, args = calls[0]
        assert fmt == "%s: clear buffer %s messages received from %s"
        assert args[:2] == ("FAM-UDP", 3) and set(args[2]) == {"127.0.0.1", "127.0.0.2"}
    else:
        assert calls == []
    assert d._udp.gettimeout() == d._udpTimeout
    for s in senders:
        s.close()


def test_close(api):
    d = UdpFamily(1)
    d.initUdp(0)
    fd = d._udp.fileno()
    api._logger.calls.clear()
    d.close()
    assert d._udp is None and api._logger.lines() == ["FAM-UDP: Closing UDP socket %d" % fd]
    d.close()
    assert len(api._logger.lines()) == 1


def test_close_without_host_object(registry):
    d = UdpFamily(1, options={"interfaces": "127.0.0.1"})
    d.initUdp(0)
    d.close()
    assert d._udp is None


def test_needs_a_socket():
    d = K.UdpBaseDriver(1)
    for call in (d.setUdpTimeout, d._clearBuffer):
        with pytest.raises(TypeError):
            call()


@pytest.mark.parametrize("call", [
    lambda d: d._processDiscoverRet(b"", "a"), lambda d: d._processDiscoverData(b"", "a"),
    lambda d: K.UdpBaseDriver._processDiscoverData(d, b"", "a", None),
])
def test_hooks_are_abstract(call):
    with pytest.raises(H.NotImplementedAbstract):
        call(K.UdpBaseDriver(1))


def test_single_address(udp, masters, api, stats):
    port = free_udp_port()
    m = masters("127.0.0.2", port)
    d = udp(port)
    rec = d._udpDiscover(REQ, "127.0.0.2")
    assert isinstance(rec, K.IoddMasterBridge)
    assert (rec.address, rec.serial, rec.vendorId, rec.deviceId) == ("127.0.0.2", "S1", 26, 7)
    assert [data for data, _ in m.received] == [REQ]
    assert d.stops == [None]
    assert "FAM-UDP discover: 127.0.0.2, Vendor Product (PC1), fw fw1, serial S1" in api._logger.lines()
    s = stats.masters["127.0.0.2"]
    assert s.discoveryAddrRepeats.values == [0] and s.discoveryAllRepeats.values == []


def test_two_addresses_give_a_list(udp, masters):
    port = free_udp_port()
    masters("127.0.0.1", port)
    masters("127.0.0.2", port, reply(serial=""))
    d = udp(port)
    recs = d._udpDiscover(REQ, ["127.0.0.1", "127.0.0.2"])
    assert sorted((r.address, r.serial) for r in recs) == [("127.0.0.1", "S1"), ("127.0.0.2", "unknown")]


def test_broadcast_interface(udp, masters, stats):
    port = free_udp_port()
    m = masters("", port)
    d = udp(port, {"interfaces": {"addr": "127.0.0.1", "netmask": "/8"}})
    recs = d._udpDiscover(REQ)
    assert [r.address for r in recs] == ["127.0.0.1"]
    assert d._udp.getsockopt(socket.SOL_SOCKET, socket.SO_BROADCAST) == 0
    assert stats.masters["127.0.0.1"].discoveryAllRepeats.values == [0]
    assert len(m.received) == 1


def test_one_record_per_master(udp, masters, api):
    port = free_udp_port()
    masters("127.0.0.1", port, replies=3)
    d = udp(port, retries=3)
    recs = d._udpDiscover(REQ, ["127.0.0.1", "127.0.0.3"])
    assert [r.address for r in recs] == ["127.0.0.1"]
    assert sum(line.startswith("FAM-UDP discover:") for line in api._logger.lines()) == 1


def test_address_check(udp, masters, api):
    port = free_udp_port()
    m = masters("127.0.0.1", port)
    d = udp(port, retries=2)
    assert d._udpDiscover(REQ, "localhost") == [] and m.received == []
    assert d.stops == [None]
    d._udpDiscover(REQ, "localhost", {"addrCheck": False})
    sends = [l for l in api._logger.lines() if l.endswith("send discovery request")]
    assert sends == ["FAM-UDP localhost: send discovery request"] * 2


def test_failed_unicast_is_not_repeated(udp, api):
    d = udp(free_udp_port(), retries=3)
    assert d._udpDiscover(REQ, ["127.0.0.1\0x"], {"addrCheck": False}) == []
    assert sum("send discovery failed" in l for l in api._logger.lines()) == 1


@pytest.mark.parametrize("junk, found", [(4, True), (5, False)])
def test_foreign_datagrams(udp, masters, junk, found):
    port = free_udp_port()
    d = udp(port, retries=1)
    d.foreignDone = True
    m = masters("127.0.0.1", port, answer=b"junk")

    def answer():
        while not m.received:
            time.sleep(0.01)
        for _ in range(junk):
            m.send(b"junk", m.received[0][1])
        m.send(reply(), m.received[0][1])

    t = threading.Thread(target=answer)
    t.start()
    m.reply = b""
    m.request = None
    recs = d._udpDiscover(REQ, ["127.0.0.1"])
    t.join()
    assert (recs != []) == found


def test_second_hook_false_makes_no_record(udp, masters):
    port = free_udp_port()
    masters("127.0.0.1", port)
    d = udp(port, retries=1)
    d.dataResult = ()
    assert d._udpDiscover(REQ, ["127.0.0.1"]) == []


def test_second_hook_bad_result_reaches_the_caller(udp, masters):
    port = free_udp_port()
    masters("127.0.0.1", port)
    d = udp(port, retries=1)
    d.dataResult = (1, 2, 3)
    with pytest.raises(ValueError):
        d._udpDiscover(REQ, ["127.0.0.1"])
    assert not d._threadLock.locked()


def test_no_passes(udp):
    d = udp(free_udp_port(), retries=0)
    assert d._udpDiscover(REQ, "127.0.0.1") == [] and d.stops == [None]


def test_base_hooks_find_nothing(api, masters, stats):
    port = free_udp_port()
    masters("127.0.0.1", port)

    class Bare(K.UdpBaseDriver, K.IoddBaseDriver):
        driverName = staticmethod(lambda: "BARE")
        _discoverRetries = 1
        _checkAndStopStreaming = lambda self, a: None

    d = Bare(port)
    K.IoddBaseDriver.__init__(d)
    d.initUdp(0)
    assert d._udpDiscover(REQ, ["127.0.0.1"]) == []
    d.close()


def test_a_flood_of_foreign_datagrams_ends_the_phase(udp):
    d = udp(free_udp_port(), retries=1, timeout=0.2)
    target = ("127.0.0.1", d._udp.getsockname()[1])
    stop = threading.Event()

    def flood():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        while not stop.is_set():
            s.sendto(b"junk", target)
            time.sleep(0.01)
        s.close()

    t = threading.Thread(target=flood)
    t.start()
    try:
        assert d._udpDiscover(REQ, ["127.0.0.9"]) == []
    finally:
        stop.set()
        t.join()


def test_hostile_request(udp):
    d = udp(free_udp_port(), retries=1)
    with pytest.raises(TypeError):
        d._udpDiscover("text", "127.0.0.1")


def test_a_hook_that_reenters_discovery_fails_instead_of_waiting(udp, masters):
    port = free_udp_port()
    masters("127.0.0.1", port)
    d = udp(port, retries=1)

    def reenter(data, addr, options=None):
        return d._udpDiscover(REQ, "127.0.0.1")

    d._processDiscoverData = reenter
    with pytest.raises(RuntimeError):
        d._udpDiscover(REQ, ["127.0.0.1"])
    assert not d._threadLock.locked()


@pytest.mark.parametrize("host", ["127.0.0.1", "127.10.200.3", "127.255.0.99", "127.1.23.254"])
def test_a_datagram_names_its_sender_in_dotted_form(udp, host):
    d = udp(1)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.bind((host, 0))
        s.sendto(b"x", ("127.0.0.1", d._udp.getsockname()[1]))
        assert d._udp.recvfrom(16) == (b"x", (host, s.getsockname()[1]))
