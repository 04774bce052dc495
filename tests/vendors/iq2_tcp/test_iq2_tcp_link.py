"""The TCP link of an IQ2 master: connection-error flag, closed peer, late and spoiled replies,
statistics, construction and registration."""
import socket
import threading
import types

import pytest

import tarnvik.base.Halvix as H

from fake_iq2 import reply, value_of
from fake_iq2_net import FakeIq2Tcp, next_address


def registry(K):
    return K.IoddBaseDriver.commonDrivers


def test_silent_master_times_out_and_flags_the_connection(master, api):
    m, peer = master
    m.tcpTimeout = 0.2
    peer.silent = True
    for _ in range(2):
        with pytest.raises(TimeoutError):
            m._readParam(0x05, None)
    assert m.hasConnectionError() is True
    assert api._logger.lines("debug").count("IQ2-IP %s: connection error" % m.address) == 1
    peer.silent = False
    m.tcpTimeout = 2.0
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert m.hasConnectionError() is False
    assert "IQ2-IP %s: connection back again" % m.address in api._logger.lines("debug")


class Boom(Exception):
    pass


class NoTruth:
    def __bool__(self):
        raise Boom("no truth")


@pytest.mark.parametrize("silent", [False, True], ids=["reply", "time-out"])
def test_a_connection_error_flag_without_a_truth_value_fails_the_call(master, iq2_base, silent):
    # The flag is read before it is written: its __bool__ failing fails the exchange with that error.
    m, peer = master
    m.tcpTimeout = 0.2
    peer.silent = silent
    iq2_base._hasConnErr[m.address] = NoTruth()
    with pytest.raises(Boom, match="no truth"):
        m._readParam(0x05, None)
    peer.silent = False
    m.tcpTimeout = 2.0
    iq2_base._hasConnErr[m.address] = False
    assert m._readParam(0x05, None) == b"IQ2SN001"


def test_a_master_silent_for_long_is_heard_again_at_once(master):
    # Every settle written while it was silent is lost: none of them may hold the link up afterwards.
    m, peer = master
    m.tcpTimeout = 0.01
    peer.silent = True
    for _ in range(40):
        with pytest.raises(TimeoutError):
            m._readParam(0x05, None)
    peer.silent = False
    m.tcpTimeout = 2.0
    assert m._readParam(0x10, None) == bytes([1, 2])


def test_closed_peer_raises_connection_reset(master):
    # The master closes the connection while the request waits for its reply; the next call opens a new one.
    m, peer = master
    real = peer.model.answer

    def answer(t):
        peer.model.answer = real
        peer.drop_connections()
        return []

    peer.model.answer = answer
    with pytest.raises(ConnectionResetError):
        m._readParam(0x05, None)
    assert m.hasConnectionError() is True
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert m.hasConnectionError() is False and peer.accepted == 2


def test_an_invalid_message_size_comes_from_a_live_master(master, iq2_base, api):
    # A length byte arrived: the connection works, so the flag is cleared, as after any reply.
    m, peer = master
    m.tcpTimeout = 0.2
    iq2_base._hasConnErr[m.address] = True
    real = peer.model.answer
    peer.model.answer = lambda t: [b"\x01"]
    with pytest.raises(H.DriverException, match="^Invalid message size$"):
        m._readParam(0x05, None)
    assert m.hasConnectionError() is False
    assert api._logger.lines("debug").count("IQ2-IP %s: connection back again" % m.address) == 1
    peer.model.answer = real
    m.tcpTimeout = 2.0
    assert m._readParam(0x05, None) == b"IQ2SN001"


def test_a_connection_closed_between_calls_is_opened_again(master):
    m, peer = master
    peer.drop_connections()
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert peer.accepted == 2


def test_a_late_reply_never_answers_the_next_request(master):
    m, peer = master
    m.tcpTimeout = 0.2
    real = peer.model.answer
    delayed = threading.Event()

    def answer(t):
        out = real(t)
        if t[2] == 0x12 and t[3] == 0x05 and not delayed.is_set():
            delayed.set()
            peer.closed.wait(0.5)
        return out

    peer.model.answer = answer
    with pytest.raises(TimeoutError):
        m._readParam(0x05, None)
    m.tcpTimeout = 2.0
    assert m._readParam(0x10, None) == bytes([1, 2])
    assert m._readParam(0x05, None) == b"IQ2SN001"


PARAMS = {0x05: b"IQ2SN001", 0x10: bytes([1, 2])}


@pytest.mark.parametrize("lose", [False, True], ids=["late", "lost"])
@pytest.mark.parametrize("calls", [7, 8])
def test_a_late_settling_reply_never_settles_a_later_request(master, calls, lose):
    # Each settling reply comes only at the next settle: the reply that ends one settle is an older
    # settle's, with the reply of a request written in between still to come. When the lag ends, the held
    # replies come late, or never (then a settle the link still waits for is lost, and must not block it).
    # An odd and an even number of calls end the lag in either state a link may be in.
    m, peer = master
    m.tcpTimeout = 0.1
    peer.lag()
    for par in ([0x05, 0x10] * 4)[:calls]:
        try:
            got = m._readParam(par, None)
        except TimeoutError:
            continue
        assert got == PARAMS[par], "a result answers another request"
    peer.unlag(lose)
    m.tcpTimeout = 2.0
    for par in [0x10, 0x05, 0x10]:
        assert m._readParam(par, None) == PARAMS[par]


@pytest.mark.parametrize("junk", [
    None, (), "log", (1, 2, 3),
    ("sock", -1, 0), ("sock", 2**70, 0), ("sock", 3, 1.5), ("sock", 3, 1, "x"),
    ("sock", 3, 1, 2, 2), ("sock", 3, 1, 9),
])
def test_a_settle_log_set_from_outside_is_not_trusted(master, junk):
    m, _ = master
    if junk and junk[0] == "sock":
        junk = (m.sock,) + junk[1:]
    m._linkSettles = junk
    m._linkUnsettled = True
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert m._readParam(0x10, None) == bytes([1, 2])


@pytest.mark.parametrize("spoiled", [
    bytes.fromhex("01"),                       # a length below the header
    bytes.fromhex("034E922A"),                 # a bad checksum
    reply(0x26, b"\x00"),                       # a confirmation of another command
    bytes.fromhex("05") + b"\x99",             # cut short: the length announces more than comes
])
def test_spoiled_input_before_a_reply_is_dropped(master, spoiled):
    m, peer = master
    m.tcpTimeout = 0.2
    real = peer.model.answer
    once = []

    def answer(t):
        out = real(t)
        if t[2] == 0x12 and not once:
            once.append(1)
            return [spoiled] + out
        return out

    peer.model.answer = answer
    try:
        got = m._readParam(0x05, None)
    except TimeoutError:
        got = None  # the link dropped the reply with the spoiled bytes and resynchronises
    except H.DriverException as e:
        # A spoiled length byte that comes in a segment of its own fails the call as an invalid frame.
        assert str(e) == "Invalid message size"
        got = None
    assert got in (b"IQ2SN001", None)
    m.tcpTimeout = 2.0
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert m._readParam(0x10, None) == bytes([1, 2])


class Stat:
    """A statistics group that records every value added to each member."""

    def __init__(self):
        self.values = {}

    def __getattr__(self, name):
        return types.SimpleNamespace(add=self.values.setdefault(name, []).append)


def test_statistics_of_an_exchange(master):
    m, peer = master
    stat = Stat()
    m._readParam(0x05, stat)
    assert stat.values["receiveRepeats"] == [0] and len(stat.values["receiveDuration"]) == 1
    peer.silent = True
    m.tcpTimeout = 0.2
    with pytest.raises(TimeoutError):
        m._readParam(0x05, stat)
    assert len(stat.values["receiveDuration"]) == 1


def test_construction_without_connect_registers_the_master(iq2_base, fake_tcp, masters, K, H):
    peer = fake_tcp()
    m = K.Iq2IpMasterDriver(iq2_base, peer.host, {"tcpTimeout": 2.0})
    masters.append(m)
    assert not m.connected() and m.sock is None
    assert registry(K).getMasterDriver(peer.host) is m
    assert m._masterInfo["Serial Number"] == "IQ2SN001"
    assert (m.minEventcheckTime, m._commAddr, m.port, m.getMinEventCheckPeriod()) == (1.0, peer.host, 10001, 1.0)
    accepted = peer.accepted
    with pytest.raises(H.DriverException):
        K.Iq2IpMasterDriver(iq2_base, peer.host, {"tcpTimeout": 2.0})
    assert peer.accepted == accepted


def test_construction_that_fails_leaves_nothing(iq2_base, K, H):
    host = next_address()
    with pytest.raises(ConnectionRefusedError):
        K.Iq2IpMasterDriver(iq2_base, host, {"tcpTimeout": 2.0})
    assert not registry(K).checkMasterDriver(host)


def test_construction_when_the_master_does_not_answer_closes_the_socket(iq2_base, fake_tcp, K):
    peer = fake_tcp()
    peer.silent = True
    with pytest.raises(TimeoutError):
        K.Iq2IpMasterDriver(iq2_base, peer.host, {"tcpTimeout": 0.2})
    assert not registry(K).checkMasterDriver(peer.host)
    assert not registry(K).checkActiveMasterDriver(peer.host)


def test_event_checking_switches_and_stream_data(master, K):
    m, _ = master
    assert m.disableEventChecking() is None and m.enableEventChecking() is None
    m.clearStreamBuffer()
    assert m._hasData() == (0, b"")
    m.getStreamBuffer().put(b"\x01\x02")
    assert m._hasData() == (2, b"\x01\x02")
    assert (m.driverName(), m.getBaseDriverType(), m.getDriverType()) == ("IQ2-IP", K.Iq2IpBaseDriver, K.Iq2Ip)


def test_master_events_reach_the_base_driver(master):
    m, peer = master
    peer.model.events.append(bytes.fromhex("00FF22F8"))
    seen = []
    base = m.baseDrv
    real = base._processIpMasterStdEventsState

    def spy(mode, code, instance, address, port):
        seen.append((code, instance, address, port))
        return real(mode, code, instance, address, port)

    base._processIpMasterStdEventsState = spy
    try:
        assert m.readEvent()[1][0] == 0xFF22
    finally:
        del base._processIpMasterStdEventsState
    assert seen == [(0xFF22, 0, m.address, 0)]


def test_disconnect_and_reconnect(master):
    m, peer = master
    m.disconnect()
    assert not m.connected()
    m.connect()
    assert m._readParam(0x05, None) == b"IQ2SN001"


def test_a_stream_and_reads_of_other_threads_share_the_link(master):
    """The stream timer reads process data with noLock while it holds another lock than the master lock: the
    exchanges of the threads still never interleave on the socket."""
    m, peer = master
    m.tcpTimeout = 2.0
    errors = []

    def reads():
        try:
            for i in range(60):
                assert m.read(0, 40 + i % 3) == b"v%d.0" % (40 + i % 3)
                assert m.readProcessData(0, None) == b"\x12\x34"
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    m.streamProcessDataStart(0, sampleTimeMs=5)
    try:
        threads = [threading.Thread(target=reads) for _ in range(3)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(60)
    finally:
        m.streamProcessDataStop()
    assert not errors
    assert m.streamProcessDataGetNumErrors() == 0


def test_a_subclass_supplies_the_event_hook(iq2_base, fake_tcp, masters, K):
    class Own(K.Iq2IpMasterDriver):
        def _iq2processEvent(self, port, ret, address, parseRawEvent, store=True):
            self.seen = (port, bytes(ret), address, store)
            return parseRawEvent(ret, port, address, {})[0]

    peer = fake_tcp()
    m = Own(iq2_base, peer.host, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    masters.append(m)
    peer.model.events.append(bytes.fromhex("0018 02F4".replace(" ", "")))
    assert m.readEvent()[1][0] == 0x1802
    assert m.seen == (0, bytes.fromhex("001802F4"), m.address, False)


def test_a_hook_that_re_enters_the_layer_with_no_lock(iq2_base, fake_tcp, masters, K):
    class Nested(K.Iq2IpMasterDriver):
        def _iq2sendRcvNoLock(self, data, stat):
            if getattr(self, "nest", False) and data[2] == 0x12:
                self.nest = False
                self.inner = self._iolCmd(0x22, b"", None, True)
            return super()._iq2sendRcvNoLock(data, stat)

    peer = fake_tcp()
    m = Nested(iq2_base, peer.host, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    masters.append(m)
    m.nest = True
    # The link lock is not re-entrant: the nested exchange must fail, not hang.
    with pytest.raises(Exception):
        m._readParam(0x05, None)
    assert not m._threadLock.locked() and not m._linkLock.locked()
    assert m._readParam(0x05, None) == b"IQ2SN001"


@pytest.mark.parametrize("data, error", [(b"", ValueError), (b"\x05\x40\x22", ValueError), ("text", TypeError),
                                         (None, TypeError)])
def test_the_transport_hook_refuses_what_is_no_telegram(master, data, error):
    m, peer = master
    start = len(peer.model.requests)
    with pytest.raises(error):
        m._iq2sendRcvNoLock(data, None)
    assert len(peer.model.requests) == start


def test_the_transport_hook_of_a_disconnected_master(master, H):
    m, _ = master
    m.disconnect()
    with pytest.raises(H.NotConnectedException):
        m._iq2sendRcvNoLock(bytes.fromhex("027022"), None)


@pytest.mark.parametrize("mode", ["auto", "on"])
def test_connect_activates_the_port(open_master, api, K, mode):
    api._getIndexVar = lambda index: None
    from fake_iq2 import FakeIq2
    model = FakeIq2()
    model.state = 0
    m, peer = open_master(options={"activatePorts": mode}, model=model)
    assert m._portModes == [K.IoddMasterDriver.Mode.OPERATE] and peer.model.state == 5
    assert 0x21 in peer.model.commands()


@pytest.mark.parametrize("level, logged", [(11, True), (10, False), (None, True)])
def test_send_and_receive_lines_follow_the_logger_level(master, api, level, logged):
    m, _ = master
    if level is None:
        del api._logger._logLevel  # a logger without a level gets every line
    else:
        api._logger._logLevel = level
    api._logger.calls.clear()
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert bool(api._logger.lines("debugSendRecv")) is logged


def test_a_transport_hook_set_on_the_instance_takes_every_exchange(master, K):
    m, _ = master
    seen = []

    def hook(data, stat):
        seen.append(bytes(data))
        return K.Iq2IpMasterDriver._iq2sendRcvNoLock(m, data, stat)

    m._iq2sendRcvNoLock = hook
    assert m.read(0, 24) == value_of(24, 0)
    codes = [t[2] for t in seen]
    assert codes[0] == 0x26 and codes[-1] == 0x27 and set(codes[1:-1]) == {0x22}
    del m._iq2sendRcvNoLock
    assert m._readParam(0x05, None) == b"IQ2SN001"
    assert len(seen) == len(codes)


@pytest.mark.parametrize("name, value, error", [
    ("tcpTimeout", -1.0, ValueError),
    ("sock", None, "NotConnectedException"),
    ("_threadLock", object(), AttributeError),
    ("_isduLock", object(), AttributeError),
])
def test_an_attribute_changed_between_reads_counts_at_the_next_read(master, H, name, value, error):
    # The exchange path keeps what it read of the master; a change in between must reach the next read.
    m, _ = master
    for _ in range(3):
        assert m.read(0, 24) == value_of(24, 0)
    kept = getattr(m, name)
    setattr(m, name, value)
    with pytest.raises(getattr(H, error) if isinstance(error, str) else error):
        m.read(0, 24)
    setattr(m, name, kept)
    assert m.read(0, 24) == value_of(24, 0)
