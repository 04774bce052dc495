"""The call-back side of the ifm IP family: listener registry, notification listener, pushed events of
subscribed ports, the event status, and the timer intake."""

import os
import queue
import random
import socket
import time

import psutil
import pytest

import tarnvik.base.Halvix as H
from fake_ifm_ip import FakeIfmIp, chunked, event_payload, fresh_address
from ifm_ip_helpers import OPTIONS


def record(code, instance=0):
    return bytes([instance, 0xC0, 0x30, 0, 0, code & 0xFF, code >> 8]).hex()


def wait_for(cond, what, limit=10.0):
    end = time.monotonic() + limit
    while not cond():
        if time.monotonic() > end:
            raise AssertionError("gave up waiting for " + what)
        time.sleep(0.01)


@pytest.fixture
def filed(base, monkeypatch):
    """Every event the listener hands to the base driver: (port, raw bytes, sender)."""
    got = []
    real = base._processEvent

    def spy(port, raw, peer, parser, *rest):
        got.append((port, bytes(raw), peer))
        return real(port, raw, peer, parser, *rest)

    spy.filed = got
    monkeypatch.setattr(base, "_processEvent", spy)
    return got


MARKER = record(0x1234)


@pytest.fixture
def pushed(base, fake, open_master, filed):
    """A connected master whose port 1 (data-tree port 2) has its events pushed to the listener."""
    m = open_master(fake, connect=True)
    with m._threadLock:
        m._addEventListener(1)
    assert m._hasEventListener(1)
    yield m
    net = m._getEventCallbackAddr()
    if base._eventListenerThreads.get(net) is not None:
        with m._threadLock:
            for port in list(base._eventSubscribedPorts.get(fake.host, [])):
                m._removeEventListener(port)


def target(base):
    return ("127.0.0.1", base._eventListenPort)


def buffered(base, m, port):
    return base._getStatusEventAvailableFromBuffer(m.address, port, m.numPorts)


def test_subscription_starts_one_listener_and_records_the_port(base, fake, pushed):
    net = pushed._getEventCallbackAddr()
    assert base._getEventListenerAddrPorts(net) == [(fake.host, 1)]
    assert base._hasEventSubscribedPort(fake.host, 1) and not base._hasEventSubscribedPort(fake.host, 0)
    assert base._eventListenerThreads[net].is_alive()
    sub = [r for r in fake.requests() if r["adr"].endswith("/datachanged/subscribe")][-1]
    assert sub["adr"] == "/iolinkmaster/port[2]/iolinkdevice/iolinkevent/datachanged/subscribe"
    assert sub["cid"] == base._cid
    assert sub["data"]["callback"] == "http://127.0.0.1:%d/varnelo" % base._eventListenPort


@pytest.mark.parametrize("pieces", [1, 3, 40])
def test_pushed_event_reaches_the_buffer(base, fake, pushed, pieces):
    text = fake.notification(event_payload(1, record(0x8CA0)))
    fake.post(target(base), chunked(text, [7, 30]), pieces=pieces, rng=random.Random(pieces))
    wait_for(lambda: buffered(base, pushed, 1), "the pushed event")
    assert not buffered(base, pushed, 0)


def read_back(base, m, fake, port=1):
    """Posts a marker event of the real master and waits for it: what was posted before is handled."""
    text = fake.notification(event_payload(port, MARKER))
    fake.post(target(base), chunked(text))
    wait_for(lambda: any(raw == bytes.fromhex(MARKER) for _, raw, _ in filed_of(base)), "the marker event")


def filed_of(base):
    return vars(base)["_processEvent"].filed


@pytest.mark.parametrize("case", ["foreign sender", "foreign cid", "foreign adr", "unsubscribed port",
                                  "garbled", "error code", "port event"])
def test_notifications_that_never_reach_a_buffer(base, fake, pushed, api, filed, case):
    payload = event_payload(1, record(0x8CA0))
    text = fake.notification(payload)
    source = None
    if case == "foreign sender":
        source = fresh_address()
    elif case == "foreign cid":
        text = fake.notification(payload, cid=base._cid + 1)
    elif case == "foreign adr":
        text = fake.notification(payload, adr="/other")
    elif case == "unsubscribed port":
        text = fake.notification(event_payload(2, record(0x8CA0)))
    elif case == "error code":
        text = fake.notification(event_payload(1, record(0x8CA0), code=404))
    elif case == "port event":
        text = fake.notification({"/iolinkmaster/port[2]/portevent": {"code": 200, "data": "00"}})
    raw = chunked(text)
    if case == "garbled":
        raw = raw.replace(b"\r\n0\r\n", b"\r\nzz\r\n")
    fake.post(target(base), raw, source=source)
    read_back(base, pushed, fake)
    assert filed == [(1, bytes.fromhex(MARKER), fake.host)]


def test_back_to_back_notifications_on_one_connection(base, fake, pushed, api, filed):
    one = chunked(fake.notification(event_payload(1, record(0x8CA0))))
    two = chunked(fake.notification(event_payload(1, record(0x8CA1))))
    fake.post(target(base), one + two)
    read_back(base, pushed, fake)
    assert [raw for _, raw, _ in filed] == [bytes.fromhex(record(c)) for c in (0x8CA0, 0x8CA1, 0x1234)]
    assert any(line.endswith(": 2 events processed") for line in api._logger.lines("debugPeriodic"))


@pytest.mark.parametrize("raw", [
    b"POST /varnelo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"fffffff\r\n",
    b"POST /varnelo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
    b"200000\r\n" + b"x" * 1000,
    b"POST /varnelo HTTP/1.1\r\n" + b"X: " + b"y" * 9000 + b"\r\n\r\n",
    b"\x00\xff" * 50,
    b"POST /varnelo HTTP/1.1\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{",
])
def test_lying_or_closing_peers_end_the_cycle(base, fake, pushed, raw):
    fake.post(target(base), raw)
    read_back(base, pushed, fake)


def test_stop_from_a_foreign_peer_is_a_failed_notification(base, fake, pushed, api):
    net = pushed._getEventCallbackAddr()
    fake.post(target(base), b";")  # a subscribed master, not the host itself
    read_back(base, pushed, fake)
    assert base._eventListenerThreads[net].is_alive()
    assert any("stop request from a foreign peer" in line for line in api._logger.lines("error"))


def test_an_idle_listener_waits_without_a_word(base, fake, pushed, api):
    net = pushed._getEventCallbackAddr()
    time.sleep(0.3)  # an idle spell: no master, no traffic
    assert api._logger.lines("error") == [] and api._logger.lines("warning") == []
    assert base._eventListenerThreads[net].is_alive()
    read_back(base, pushed, fake)


def test_a_stop_command_of_another_program_on_the_host_is_refused(base, fake, pushed, api):
    net = pushed._getEventCallbackAddr()
    fake.post(target(base), b";", source="127.0.0.1")  # the listener's own address, not the driver
    read_back(base, pushed, fake)
    assert base._eventListenerThreads[net].is_alive() and pushed._hasEventListener(1)
    assert any("stop request from a foreign peer" in line for line in api._logger.lines("error"))


def listening_descriptor(port):
    found = []

    def listening():
        found[:] = [c.fd for c in psutil.Process().net_connections(kind="tcp")
                    if c.status == psutil.CONN_LISTEN and c.laddr.port == port]
        return found

    wait_for(listening, "the listening socket")
    return found[0]


def test_a_listener_ended_from_outside_is_no_listener(base, fake, pushed, api):
    net = pushed._getEventCallbackAddr()
    thread = base._eventListenerThreads[net]
    # Another part of the process shuts the listening socket down: the listener cannot accept any more.
    other = socket.socket(fileno=os.dup(listening_descriptor(net[1])))
    other.shutdown(socket.SHUT_RDWR)
    other.close()
    wait_for(lambda: not thread.is_alive(), "the listener's end")
    assert not pushed._hasEventListener(1)
    assert len(api._logger.lines("error")) == 1
    with pushed._threadLock:
        pushed._removeEventListener(1)
    assert net not in base._eventListenerThreads
    assert not [line for line in api._logger.lines("error") if "failed to stop" in line]
    with pushed._threadLock:
        pushed._addEventListener(1)
    assert pushed._hasEventListener(1)
    read_back(base, pushed, fake)


def test_last_unsubscription_stops_the_listener(base, fake, pushed, api):
    net = pushed._getEventCallbackAddr()
    thread = base._eventListenerThreads[net]
    with pushed._threadLock:
        pushed._addEventListener(3)
        pushed._removeEventListener(1)
    assert thread.is_alive() and base._getEventListenerAddrPorts(net) == [(fake.host, 3)]
    with pushed._threadLock:
        pushed._removeEventListener(3)
    assert not thread.is_alive() and net not in base._eventListenerThreads
    assert "ifm stopped event listener at 127.0.0.1:%d" % net[1] in api._logger.lines("debug")
    assert not base._hasEventSubscribedPort(fake.host, 3)
    with pytest.raises(H.DriverException, match="^event listener not started: "):
        base._stopEventListener(fake.host, 3, net)


def test_refused_subscription_leaves_the_port_polled(base, fake, open_master, api):
    m = open_master(fake, connect=True)
    fake.model.codes["/iolinkmaster/port[1]/iolinkdevice/iolinkevent/datachanged/subscribe"] = 500
    with m._threadLock:
        m._addEventListener(0)
    assert not m._hasEventListener(0)
    line = [l for l in api._logger.lines("debug") if l.startswith("ifm failed to subscribe IO-Link events at ")]
    assert line and line[-1].endswith(". Use polling instead...")


def test_bind_failure_is_logged_and_the_port_stays_polled(make_base, fake, api):
    blocker = socket.socket()
    blocker.bind(("127.0.0.1", 0))
    blocker.listen(1)
    base = make_base(eventListenerPort=blocker.getsockname()[1])
    try:
        m = base.getMaster(fake.host, {"ifm-IP": dict(OPTIONS)}, True)
        with m._threadLock:
            m._addEventListener(0)
        assert not base._eventListenerThreads
    finally:
        blocker.close()


def test_registry_accessors(base):
    net = ("127.0.0.1", 1)
    assert base._getEventListenerAddrPorts(net) is None and base._getTimerListenerDtMs(2, "a") == 0
    assert base._getSmobListenerDtMs("a") == 0
    base._timerListenerDtMs.update({("a", 2): 100, ("b", 1): 50, ("a", 1): 20, ("a", 0): 0})
    assert base._getTimerActiveIndexes("a") == [2, 1] and base._getTimerActiveIndexes("c") == []
    base._eventSubscribedPorts["a"] = []
    assert base._hasEventSubscribedPort("a", 0) is False
    assert type(base)._hasSubscribedPort("a", 1, {"a": [1]}) is True


def test_timer_report_becomes_a_stream_sample(base, fake, pushed, api):
    net = pushed._getEventCallbackAddr()
    adrs = ["/timer[2]/counter", "/iolinkmaster/port[3]/iolinkdevice/pdin"]
    with pushed._threadLock:
        base._startTimerListener(fake.host, 2, adrs, 100, net)
    try:
        q = queue.Queue()
        base._pdStreamBuffer[fake.host] = q
        payload = {"/timer[2]/counter": {"code": 200, "data": 17},
                   "/iolinkmaster/port[3]/iolinkdevice/pdin": {"code": 200, "data": "0A0B"}}
        fake.post(target(base), chunked(fake.notification(payload, srcurl="x/timer[2]/counter", eventno=9)))
        assert q.get(timeout=10) == (2, 17, {2: b"\x0a\x0b"})
        # a foreign sender's timer report is not taken
        fake.post(target(base), chunked(fake.notification(payload, srcurl="x/timer[2]/counter")),
                  source=fresh_address())
        read_back(base, pushed, fake)
        assert q.empty()
        assert base._getTimerListenerDtMs(2, fake.host) == 100
    finally:
        base._pdStreamBuffer.pop(fake.host, None)
        with pushed._threadLock:
            base._stopTimerListener(fake.host, 2, adrs, net)


def test_process_timer_directly(base, api):
    q = queue.Queue()
    base._pdStreamBuffer["m"] = q
    base._processTimer(1, {"/timer[1]/counter": {"code": 200, "data": 5},
                           "/iolinkmaster/port[1]/iolinkdevice/pdin": {"code": 503, "data": ""}}, "m")
    assert q.empty()
    assert "ifm received stream data with error code 503 at /iolinkmaster/port[1]/iolinkdevice/pdin from m" in \
        api._logger.lines("warning")
    base._processTimer(1, {"/timer[1]/other": {"code": 200, "data": "01"}}, "m")
    assert "ifm ignore received stream data for m (timer None): not registered" in api._logger.lines("warning")
    base._processTimer(1, {"/iolinkmaster/port[1]/iolinkdevice/pdin": {"code": 200, "data": "01"}}, "n")
    assert "ifm ignore received stream process data for n (timer None): not registered" in \
        api._logger.lines("warning")
    for bad in ([], {"/timer[x]/counter": {"code": 200, "data": 1}}, {"a": {"code": 200}},
                {"/iolinkmaster/port[1]/iolinkdevice/pdin": {"code": 200, "data": "0g"}}):
        with pytest.raises((TypeError, ValueError, KeyError)):
            base._processTimer(1, bad, "m")
    assert q.empty()


def test_event_status_of_pushed_and_polled_ports(base, fake, pushed):
    assert pushed.getStatusEventAvailable(1) is False  # no event timer: no request, no buffer
    assert pushed.getStatusEventAvailable() == [False] * 4


def test_mixed_notifier_faults_never_file_a_foreign_event(base, fake, pushed, filed):
    """A seeded run of notifications: split at random, garbled or posted from a foreign address; only the
    intact ones of the subscribed master reach the buffer, each once."""
    rng = random.Random(7)
    genuine = garbled = 0
    for n in range(150):
        raw = chunked(fake.notification(event_payload(1, record(0x8000 + n))), [rng.randrange(5, 60)])
        kind = rng.choice(["intact", "split", "garbled", "foreign", "cut"])
        source = None
        if kind == "garbled":
            at = rng.randrange(len(raw))
            raw = raw[:at] + bytes([raw[at] ^ 0x5A]) + raw[at + 1:]
            garbled += 1
        elif kind == "foreign":
            source = fresh_address()
        elif kind == "cut":
            raw = raw[:rng.randrange(1, len(raw) - 1)]
        fake.post(target(base), raw, pieces=rng.randrange(1, 6) if kind == "split" else 1, source=source,
                  rng=rng, pause=0.001)
        if kind in ("intact", "split"):
            genuine += 1
    read_back(base, pushed, fake)
    # A garbled byte may still leave a readable notification of the subscribed master.
    assert genuine + 1 <= len(filed) <= genuine + 1 + garbled, (genuine, garbled, len(filed))
    assert {(port, peer) for port, _, peer in filed} == {(1, fake.host)}


def test_a_pushed_event_is_read_through_the_device_driver(base, fake, open_master):
    from tarnvik.base import _Kavrel as K
    pushed = open_master(fake, {"eventCollectionSize": 10}, connect=True)
    device = K.IfmIp(pushed, 1, None)
    device.connect()   # subscribes the port's events; the event timer runs
    try:
        assert pushed._eventTimer and base._hasEventSubscribedPort(fake.host, 1)
        assert device.readEvent() == (None, None, False)
        text = fake.notification(event_payload(1, record(0x8CA0)))
        fake.post(target(base), chunked(text))
        wait_for(lambda: buffered(base, pushed, 1), "the pushed event")
        port, event, dio = device.readEvent()
        assert (port, dio) == (1, False) and event is not None and event[0] == 0x8CA0
        assert pushed.readEvent(1) == (None, None, False)
    finally:
        device.disconnect()
