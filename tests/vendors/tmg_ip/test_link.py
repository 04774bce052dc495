"""The TMG IP datagram link: exchanges with fake masters on loopback, routing, time-outs, reply check."""

import os
import queue
import socket
import struct
import threading
import time
import types

import pytest

from fake_tmg import tg
from fake_tmg_ip import EVENT_RECORD, address, driver_address, master_info_payload

INFO = b"\x05\x00\x02\x67\x00"
A, B, C = address(2), address(3), address(4)


class Stat:
    """A statistics group that records every value added to each member."""

    def __init__(self):
        self.values = {}

    def __getattr__(self, name):
        return types.SimpleNamespace(add=self.values.setdefault(name, []).append)


def counting(fake, request):
    """Master information replies numbered 1, 2, ... in their last byte."""
    fake.count = getattr(fake, "count", 0) + 1
    return tg(0x67, 0, master_info_payload(extra=bytes([fake.count])))


def numbered(n):
    return tg(0x67, 0, master_info_payload(extra=bytes([n])))


@pytest.fixture
def stops(base):
    """Records the calls of the stop of streams without a consumer instead of running it."""
    calls = []
    base._checkAndStopStreaming = lambda stat: calls.append(dict(base._pdUnknownStreams))
    return calls


# ---- the reply check ----

@pytest.mark.parametrize("ret, conf, port, result", [
    ("0800026703aabbcc", 0x67, True, (b"\xaa\xbb\xcc", 0x67, 3)),
    ("0800026703aabbcc", 0x67, False, (b"\x03\xaa\xbb\xcc", 0x67, None)),
    ("0800026703aabbcc", [0x66, 0x67], True, (b"\xaa\xbb\xcc", 0x67, 3)),
    ("0800026703aabbcc", {0x09}, True, (None, b"\x67\x03\xaa\xbb\xcc", None)),
    ("0800026703aabbcc", b"\x67", True, (b"\xaa\xbb\xcc", 0x67, 3)),
    ("0800026703aabbcc", 0x167, True, (None, b"\x67\x03\xaa\xbb\xcc", None)),
    ("0500026701ee", 0x67, True, (b"\xee", 0x67, 1)),          # surplus bytes stay in the payload
    ("0500026701", 0x67, True, (b"", 0x67, 1)),
    ("0400026701", 0x67, False, (b"\x01", 0x67, None)),
    ("04000267", 0x67, False, (b"", 0x67, None)),
])
def test_reply_check(K, ret, conf, port, result):
    assert K.TmgIpBaseDriver._processTMGmsg(bytes.fromhex(ret), conf, port) == result


@pytest.mark.parametrize("ret, message", [
    ("0500036700", "Invalid data format: 05.00.03.67.00"),
    ("0700026700", "Wrong data length: 5/7 Bytes"),
    ("04000267", "Wrong data length: 4/5 Bytes"),
    ("0502", "Invalid data format: 05.02"),
    ("", "Invalid data format: "),
])
def test_reply_check_refuses_malformed_telegrams(K, ret, message):
    import tarnvik.base.Halvix as H
    with pytest.raises(H.DriverException) as e:
        K.TmgIpBaseDriver._processTMGmsg(bytes.fromhex(ret), 0x67, True)
    assert str(e.value) == message


@pytest.mark.parametrize("ret, conf, error", [
    (INFO, None, TypeError),
    (INFO, 1.5, TypeError),
    ("0500026700", 0x67, TypeError),
    (None, 0x67, TypeError),
])
def test_reply_check_hostile_arguments(K, ret, conf, error):
    with pytest.raises(error):
        K.TmgIpBaseDriver._processTMGmsg(ret, conf, True)


def test_reply_check_fuzz(K):
    import random

    import tarnvik.base.Halvix as H
    rng = random.Random(1214)
    for _ in range(3000):
        ret = bytes(rng.randrange(256) if rng.random() < 0.7 else rng.choice((0, 2, 4, 5, 0x67))
                    for _ in range(rng.randrange(10)))
        try:
            payload, code, port = K.TmgIpBaseDriver._processTMGmsg(ret, 0x67, True)
        except H.DriverException as e:
            assert str(e).startswith(("Invalid data format: ", "Wrong data length: "))
            continue
        if payload is None:
            assert code == ret[3:] and port is None
        else:
            assert (payload, code, port) == (ret[5:], 0x67, ret[4])


# ---- exchanges ----

def test_exchange_returns_payload_code_and_port(base, tmg_net):
    net = tmg_net(1)
    assert base._processTMG(A, INFO, None) == (master_info_payload(), 0x67, 0)
    assert net[0].requests == [INFO]
    assert net[0].senders[0][1] == base._udp.getsockname()[1]


def test_exchange_takes_hex_text_and_confirmation_codes(base, tmg_net):
    net = tmg_net(1)
    net[0].tmg.ports[1].params[(0x10, 0)] = b"abc"
    assert base._processTMG(A, "08 00 02 02 01 10 00 00", None, "09") == (b"\x03abc", 0x09, 1)
    assert base._processTMG(A, "0800020201100000", None, [0x08, 0x09]) == (b"\x03abc", 0x09, 1)
    assert net[0].requests[0] == bytes.fromhex("0800020201100000")


@pytest.mark.parametrize("reply, kw, error, message", [
    ("0600020201" "05", {}, "DriverException", "Unexpected master error code {}: 5"),
    ("0500020201", {}, "DriverException", "Unexpected response {}: 02.01"),
    ("0700020201" "8011", {}, "IOLinkException", None),
    ("0700020201" "8011", {"errStr": "my text"}, "DriverException", "my text"),
    ("0600020201" "05", {"errStr": ""}, "DriverException", "Unexpected master error code {}: 5"),
])
def test_exchange_error_replies(base, tmg_net, reply, kw, error, message):
    import tarnvik.base.Halvix as H
    net = tmg_net(1)
    net[0].handlers[0x05] = lambda fake, request: bytes.fromhex(reply)
    with pytest.raises(getattr(H, error)) as e:
        base._processTMG(A, "0500020501", None, **kw)
    if message is None:
        assert e.value.code == 0x8011
    else:
        assert str(e.value) == message.format(A)


def test_exchange_without_raising_returns_the_tail(base, tmg_net):
    net = tmg_net(1)
    net[0].handlers[0x05] = lambda fake, request: bytes.fromhex("0700020201" "8011")
    assert base._processTMG(A, "0500020501", None, raiseErr=False) == (None, bytes.fromhex("0201" "8011"), None)


def test_exchange_logs_the_telegrams(base, tmg_net, api):
    tmg_net(1)
    base._processTMG(A, INFO, None)
    lines = api._logger.lines("debugSendRecv")
    assert lines[-2:] == ["TMG-IP %s: send %s" % (A, INFO), "TMG-IP %s: recv %s" % (A, tg(0x67, 0, master_info_payload()))]
    base._sendTMGdata(A, "05 00 02 67 00")
    assert api._logger.lines("debugSendRecv")[-1] == "TMG-IP %s: send 05 00 02 67 00" % A


def _level_property(lg):
    del lg._logLevel
    type(lg)._logLevel = property(lambda self: 11)


def _getattribute(lg):
    type(lg).__getattribute__ = lambda self, name: 11 if name == "_logLevel" else object.__getattribute__(self, name)


# (level before, the change, whether lines are written after it)
@pytest.mark.parametrize("before, change, writes", [
    (0, lambda lg: setattr(lg, "_logLevel", 11), True),
    (0, lambda lg: delattr(lg, "_logLevel"), True),
    (0, lambda lg: setattr(lg, "_logLevel", "all"), True),
    (0, _level_property, True),
    (0, _getattribute, True),
    (11, lambda lg: setattr(lg, "_logLevel", 9), False),
    (11, lambda lg: (delattr(lg, "_logLevel"), setattr(type(lg), "_logLevel", 0)), False),
], ids=["level", "no level", "level not a number", "level property", "getattribute", "lower level",
        "level of the class"])
@pytest.mark.parametrize("hook", [False, True], ids=["plain logger", "logger with getattr"])
def test_send_lines_follow_the_logger_as_it_is_now(base, tmg_net, api, before, change, writes, hook):
    import host_api

    class Logger(host_api.RecordingLogger):
        if hook:
            def __getattr__(self, name):
                raise AttributeError(name)

    def kinds(lines):
        # a resend on a loaded machine adds a line; what counts is which kinds were written
        return sorted({line.split(": ")[1].split(" ")[0] for line in lines})

    lg = api._logger = Logger(before)
    tmg_net(1)
    base._processTMG(A, INFO, None)
    assert kinds(lg.lines("debugSendRecv")) == (["recv", "send"] if before >= 11 else [])
    seen = len(lg.lines("debugSendRecv"))
    change(lg)
    base._processTMG(A, INFO, None)
    assert kinds(lg.lines("debugSendRecv")[seen:]) == (["recv", "send"] if writes else [])


@pytest.mark.parametrize("before, after", [(0, 11), (11, 0), (11, True)])
def test_send_lines_follow_a_level_set_on_the_package_logger(base, tmg_net, api, before, after):
    import tarnvik.base.Halvix as H

    class Logger(H.Logger):
        def debugSendRecv(self, fmt, *args):
            self.lines.append(fmt % args)

    lg = api._logger = Logger(before)
    lg.lines = []
    tmg_net(1)
    base._processTMG(A, INFO, None)
    assert bool(lg.lines) == (before >= 11)
    seen = len(lg.lines)
    lg.logLevel = after
    base._processTMG(A, INFO, None)
    assert bool(lg.lines[seen:]) == (after >= 11)


@pytest.mark.parametrize("change", ["logger", "registry object", "registry object without logger"])
def test_send_lines_go_to_the_logger_the_registry_has_now(base, tmg_net, api, change):
    import host_api
    import tarnvik.base.Halvix as H
    tmg_net(1)
    base._processTMG(A, INFO, None)
    old = api._logger
    new = host_api.RecordingLogger()
    if change == "logger":
        api._logger = new
    elif change == "registry object":
        H.CommonDriverManager.iodd = host_api.ApiObject(new)
    else:
        H.CommonDriverManager.iodd = types.SimpleNamespace()
    try:
        base._processTMG(A, INFO, None)
    finally:
        H.CommonDriverManager.iodd = api
    assert len(old.lines("debugSendRecv")) == 2
    assert len(new.lines("debugSendRecv")) == (0 if change.endswith("without logger") else 2)


class Recorder:
    def __init__(self):
        self.values = []

    def add(self, value):
        self.values.append(value)


STAT_MEMBERS = ("sendReceiveDuration", "sendRepeats", "receiveDuration", "receiveRepeats")


class Members:
    """A statistics group whose members are plain attributes."""

    def __init__(self):
        for name in STAT_MEMBERS:
            setattr(self, name, Recorder())


class CountingStat:
    """A statistics group that gives its members through `__getattr__` and counts the reads."""

    def __init__(self):
        self.reads = {}
        self.members = {name: Recorder() for name in STAT_MEMBERS}

    def __getattr__(self, name):
        self.reads[name] = self.reads.get(name, 0) + 1
        return self.members[name]


def test_statistics_members_are_read_once_an_exchange(base, tmg_net):
    tmg_net(1)
    stat = CountingStat()
    for _ in range(2):
        base._processTMG(A, INFO, stat)
    assert stat.reads == {name: 2 for name in STAT_MEMBERS}
    assert [len(m.values) for m in stat.members.values()] == [2, 2, 2, 2]


@pytest.mark.parametrize("swap", ["statistics", "connection errors", "unknown streams"])
def test_state_replaced_while_the_reply_is_awaited_is_the_one_used(base, tmg_net, stops, swap):
    """An event routed before the reply runs Python code, which may replace what the exchange then uses."""
    net = tmg_net(1)
    stat, new, errors, unknown = Members(), Members(), {}, {B: 1}
    base._processTMG(A, INFO, stat)

    def replace(data, sender):
        if swap == "statistics":
            stat.__dict__.update(new.__dict__)
        elif swap == "connection errors":
            base._hasConnErr = errors
        else:
            base._pdUnknownStreams = unknown

    base._processEventTmg = replace
    net[0].before = [tg(0x04, 1, EVENT_RECORD)]
    base._processTMG(A, INFO, stat)
    if swap == "statistics":
        assert [len(getattr(new, n).values) for n in STAT_MEMBERS] == [1, 1, 1, 1]
    elif swap == "connection errors":
        assert errors == {A: False}
    else:
        assert stops == [{B: 1}]


def test_statistics_of_an_exchange(base, tmg_net):
    net = tmg_net(1)
    net[0].drop = 1
    stat = Stat()
    base._processTMG(A, INFO, stat)
    assert stat.values["sendRepeats"] == [1]
    assert stat.values["receiveRepeats"] == [0]
    assert len(stat.values["sendReceiveDuration"]) == 1 and len(stat.values["receiveDuration"]) == 1
    assert len(net[0].requests) == 2


def test_statistics_of_several_classes_in_turn(base, tmg_net):
    """Counts, milliseconds and a subclass with an `add` of its own, in one group and in turn with a second
    group: each value goes where its member's class sends it."""
    import tarnvik.base.Halvix as H

    class Own(H.Stat):
        def add(self, value):
            seen.append(value)

    seen = []
    tmg_net(1)
    groups = [types.SimpleNamespace(sendReceiveDuration=H.StatMs(), sendRepeats=H.Stat(), receiveDuration=Own(),
                                    receiveRepeats=H.Stat()) for _ in range(2)]
    groups[1].receiveRepeats = Own()
    for _ in range(3):
        for g in groups:
            base._processTMG(A, INFO, g)
    assert [g.sendReceiveDuration.count for g in groups] == [3, 3]
    assert [g.sendRepeats.count for g in groups] == [3, 3]
    assert groups[0].receiveRepeats.count == 3
    assert len(seen) == 9 and all(isinstance(v, (int, float)) for v in seen)


def test_event_before_the_reply_is_filed(base, tmg_net):
    net = tmg_net(1)
    net[0].before = [tg(0x04, 1, EVENT_RECORD)]
    assert base._processTMG(A, INFO, None)[1] == 0x67
    port, event = base.readEvent(A, 1)
    assert port == 1 and event[0] == 0x1851
    assert base.readEvent(A, 1) == (None, None)


def test_stream_samples_go_to_the_queue_or_are_noted(base, tmg_net, stops):
    net = tmg_net(2)
    base._pdStreamBuffer[A] = q = queue.Queue()
    base._sendTMGdata(B, INFO)  # B becomes a peer
    base._recvTMG(B, None)
    sample_a, sample_b = net[0].tmg.stream_sample(2, b"\x11"), net[1].tmg.stream_sample(3, b"\x22")
    net[1].send(sample_b)
    net[0].before = [sample_a, sample_a]
    base._processTMG(A, INFO, None)
    assert [q.get_nowait(), q.get_nowait()] == [sample_a, sample_a]
    assert base._pdUnknownStreams == {B: 3}
    assert stops == [{B: 3}]


def test_no_stop_of_streams_when_none_is_noted(base, tmg_net, stops):
    tmg_net(1)
    base._processTMG(A, INFO, None)
    assert stops == []


# ---- other masters' datagrams ----

def test_reply_of_another_master_is_held(base, tmg_net):
    net = tmg_net(2)
    net[1].handlers[0x67] = counting
    base._sendTMGdata(B, INFO)
    net[1].wait_requests(1)
    net[1].settle()  # it has sent its answers
    assert base._processTMG(A, INFO, None)[0] == master_info_payload()
    assert base._readBuffer == {B: numbered(1)}
    assert base._recvTMG(B, None) == (numbered(1), B)
    assert base._readBuffer == {}


def test_held_reply_is_dropped_by_the_next_request(base, tmg_net):
    net = tmg_net(2)
    net[1].handlers[0x67] = counting
    base._sendTMGdata(B, INFO)
    net[1].wait_requests(1)
    net[1].settle()  # it has sent its answers
    base._processTMG(A, INFO, None)
    assert B in base._readBuffer
    # A late reply never answers a new request.
    assert base._processTMG(B, INFO, None)[0] == master_info_payload(extra=b"\x02")
    assert base._readBuffer == {}


def test_second_datagram_of_another_master_replaces_the_held_one(base, tmg_net, api):
    net = tmg_net(2)
    net[1].handlers[0x67] = counting
    base._sendTMGdata(B, INFO)
    base._sendTMGdata(B, INFO)
    net[1].wait_requests(2)
    net[1].settle()  # it has sent its answers
    assert base._processTMG(A, INFO, None)[1] == 0x67
    assert base._readBuffer == {B: numbered(2)}
    assert any(B in line and "second data" in line for line in api._logger.lines("debug"))


def test_datagrams_of_unknown_senders_are_dropped(base, tmg_net, api, stops):
    net = tmg_net(3)
    for t in (tg(0x04, 1, EVENT_RECORD), net[2].tmg.stream_sample(1, b"\x01"), numbered(7), b"\x01"):
        net[2].send(t, driver_address())
    assert base._processTMG(A, INFO, None)[0] == master_info_payload()
    assert base._readBuffer == {} and base._pdUnknownStreams == {} and stops == []
    assert base.readEvent(C) == (None, None)
    dropped = [line for line in api._logger.lines("debug") if "unknown sender " + C in line]
    assert len(dropped) == 4


def test_exchanges_of_two_threads_get_their_own_replies(base, tmg_net):
    net = tmg_net(2)
    for m in net:
        m.handlers[0x67] = counting
    results = {A: [], B: []}

    def run(address):
        for _ in range(20):
            results[address].append(base._processTMG(address, INFO, None)[0][-1])

    threads = [threading.Thread(target=run, args=(a,)) for a in (A, B)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert results == {A: list(range(1, 21)), B: list(range(1, 21))}


# ---- streams read by the master ----

def test_read_stream_returns_only_the_own_masters_samples(base, tmg_net):
    net = tmg_net(2)
    for address in (A, B):
        base._sendTMGdata(address, INFO)
        base._recvTMG(address, None)
    sample_a, sample_b = net[0].tmg.stream_sample(1, b"\x01"), net[1].tmg.stream_sample(2, b"\x02")
    net[1].send(sample_b)
    net[0].send(sample_a)
    assert base._recvTMG(A, None, True) == (sample_a, A)
    assert base._pdUnknownStreams == {B: 2}
    net[1].send(sample_b)
    assert base._recvTMG(None, None, True) == (sample_b, B)


def test_non_blocking_receive_gives_would_block(base, tmg_net):
    tmg_net(1)
    base._sendTMGdata(A, INFO)
    base._recvTMG(A, None)
    base.setUdpTimeout(0.0)
    try:
        with pytest.raises(BlockingIOError):
            base._recvTMG(A, None, True)
    finally:
        base.setUdpTimeout()
    assert base._hasConnErr == {A: False}
    assert base._udp.gettimeout() == pytest.approx(0.2)


# ---- time-outs ----

def test_silent_master_times_out_after_the_tries(base, tmg_net, api):
    net = tmg_net(1)
    net[0].silent = True
    with pytest.raises(TimeoutError):
        base._processTMG(A, INFO, None)
    assert len(net[0].requests) == 4
    assert api._logger.lines("debug")[-1] == "TMG-IP: send timeout (%s): 0500026700" % A
    assert base._hasConnErr[A] is True
    net[0].silent = False
    base._processTMG(A, INFO, None)
    assert base._hasConnErr[A] is False


def test_wait_is_bounded_while_other_datagrams_keep_arriving(base, tmg_net):
    net = tmg_net(2)
    net[0].silent = True
    base._sendRetries = 1
    base._pdStreamBuffer[B] = q = queue.Queue()
    base._sendTMGdata(B, INFO)
    base._recvTMG(B, None)
    stop = threading.Event()

    def stream():
        for _ in range(3000):  # at most 30 s; the receive ends long before
            if stop.wait(0.01):
                return
            net[1].sample(1)

    t = threading.Thread(target=stream)
    t.start()
    try:
        with pytest.raises(TimeoutError):
            base._processTMG(A, INFO, None)
    finally:
        stop.set()
        t.join()
    assert base._hasConnErr[A] is True
    assert not q.empty()


# ---- malformed and hostile input ----

@pytest.mark.parametrize("datagram", [b"\x01\x02", b"\x04\x00\x02\x04", b"\x04\x00\x02\x20", b""])
def test_short_datagram_of_a_peer_is_refused(base, tmg_net, datagram):
    import tarnvik.base.Halvix as H
    net = tmg_net(1)
    net[0].handlers[0x67] = lambda fake, request: datagram
    with pytest.raises(H.DriverException) as e:
        base._processTMG(A, INFO, None)
    assert str(e.value) == "Invalid data received: " + str(datagram)


@pytest.mark.parametrize("args, error", [
    ((1234, INFO, None), TypeError),
    (("127.0.0.\udc80", INFO, None), UnicodeEncodeError),
    ((A, "05 00 0x", None), ValueError),
    ((A, b"\x04\x00\x02\x67", None), ValueError),
    ((A, None, None), TypeError),
    ((A, INFO, None, "", 0), ValueError),
    ((A, INFO, None, None, None), TypeError),
    ((A, INFO, None, None, float("inf")), ValueError),
])
def test_hostile_exchange_arguments(base, tmg_net, args, error):
    tmg_net(1)
    with pytest.raises(error):
        base._processTMG(*args)


def test_rebound_buffers_give_type_errors(base, tmg_net):
    tmg_net(1)
    base._readBuffer = []
    with pytest.raises(TypeError):
        base._processTMG(A, INFO, None)


def test_lock_taken_again_by_its_holder_fails_instead_of_waiting(base, tmg_net):
    net = tmg_net(2)
    base._sendTMGdata(B, INFO)
    base._recvTMG(B, None)
    net[1].sample(1)
    base._checkAndStopStreaming = lambda stat: base._sendTMG(B, INFO, stat)
    with pytest.raises(RuntimeError, match="already held"):
        base._sendTMG(A, INFO, None)
    assert base._threadLock.acquire(False)
    base._threadLock.release()


@pytest.mark.parametrize("make", [threading.Lock, threading.RLock])
def test_exchange_waits_for_the_lock_another_thread_holds(base, tmg_net, make):
    net = tmg_net(1)
    base._threadLock = lock = make()
    results = []
    with lock:
        worker = threading.Thread(target=lambda: results.append(base._processTMG(A, INFO, None)), daemon=True)
        worker.start()
        worker.join(0.05)
        assert net[0].requests == []
    worker.join(10)
    assert results == [(master_info_payload(), 0x67, 0)]
    assert lock.acquire(False)
    lock.release()


def test_a_subclass_of_the_interpreters_lock_is_taken_by_its_own_methods(base, tmg_net):
    """Only the interpreter's lock classes themselves are taken by their C functions: a subclass's `acquire` and
    `release` are the ones called."""
    import _thread
    tmg_net(1)
    calls = []

    class Noted(_thread.RLock):
        def acquire(self, *args):
            calls.append(("acquire",) + args)
            return super().acquire(*args)

        def release(self):
            calls.append(("release",))
            super().release()

    base._threadLock = lock = Noted()
    assert base._processTMG(A, INFO, None) == (master_info_payload(), 0x67, 0)
    assert [c[0] for c in calls][-1] == "release" and calls.count(("release",)) == 1
    assert any(c[0] == "acquire" for c in calls)
    assert lock.acquire(False)
    lock.release()


class CountingLock:
    """A lock that notes each acquire in `taken`."""

    def __init__(self, taken):
        self.lock, self.taken = threading.Lock(), taken

    def acquire(self, *args):
        self.taken.append(1)
        return self.lock.acquire(*args)

    def release(self):
        self.lock.release()


def test_values_released_by_the_exchange_may_change_the_link_state(base, tmg_net):
    """The check time an exchange replaces is let go after its write: a lock that release puts in place is
    the one the next exchange takes."""
    tmg_net(1)
    base._processTMG(A, INFO, None)
    taken = []
    counting = CountingLock(taken)

    class Last(float):
        def __del__(self):
            base._threadLock = counting

    base._lastEventCheckTime = Last(0.0)
    base._processTMG(A, INFO, None)
    base._processTMG(A, INFO, None)
    assert taken == [1] and isinstance(base._lastEventCheckTime, float)


def test_reply_is_awaited_on_a_descriptor_another_party_made_non_blocking(base, tmg_net):
    net = tmg_net(1)
    net[0].handlers[0x67] = counting
    os.set_blocking(base._udp.fileno(), False)
    assert [base._processTMG(A, INFO, None)[0][-1] for _ in range(5)] == [1, 2, 3, 4, 5]
    net[0].silent = True
    with pytest.raises(TimeoutError):
        base._processTMG(A, INFO, None)
    assert len(net[0].requests) == 9


@pytest.mark.parametrize("timeout", [0.03, 0.2, 0.26])
def test_silent_master_times_out_whatever_the_time_out(make_base, tmg_net, timeout):
    # Time-outs below, at and between the steps in which the receive's own bound is kept.
    base = make_base(timeout=timeout)
    net = tmg_net(1)
    net[0].silent = True
    base._sendRetries = 1
    with pytest.raises(TimeoutError):
        base._processTMG(A, INFO, None)
    net[0].silent = False
    assert base._processTMG(A, INFO, None)[1] == 0x67


def test_the_receive_bound_leaves_room_for_the_kernels_late_timers(make_base, tmg_net):
    # The kernel may end a receive time-out an eighth late: the bound must leave that room before the deadline.
    base = make_base(timeout=3.0)
    tmg_net(1)
    base._processTMG(A, INFO, None)
    with socket.socket(fileno=os.dup(base._udp.fileno())) as s:
        sec, usec = struct.unpack("ll", s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.calcsize("ll")))
    slice_ = 3.0 * base._recvRetries
    # The kernel reports the bound rounded up to its clock tick (10 ms at most).
    assert 0 < sec + usec / 1e6 <= (slice_ - 0.02) * 8 / 9 + 0.01


def test_close_wakes_an_exchange_waiting_for_its_reply(base, tmg_net):
    net = tmg_net(1)
    net[0].silent = True
    base.setUdpTimeout(120.0)
    failed = []

    def run():
        try:
            base._processTMG(A, INFO, None)
        except Exception as e:
            failed.append(e)

    t = threading.Thread(target=run)
    t.start()
    while not net[0].requests and t.is_alive():
        time.sleep(0.01)
    base._udp.close()
    t.join(60)  # the time-out is 120 s: only the close can end the wait this early
    assert not t.is_alive()
    assert isinstance(failed[0], OSError) and not isinstance(failed[0], TimeoutError)


def test_closed_driver_refuses_exchanges(base, tmg_net):
    tmg_net(1)
    base.close()
    with pytest.raises(OSError):
        base._processTMG(A, INFO, None)


def test_threads_inside_exchanges_end_cleanly_at_exit(udp_host, assert_clean_exit):
    # One thread waits for a reply, one for the lock, one in the pause after its request.
    assert_clean_exit(
        "import threading, time\n"
        "import tarnvik.base.Halvix as H\n"
        "import tarnvik.base._Kavrel as K\n"
        "K.TmgIpBaseDriver.initUdp = lambda self, bindPort: K.UdpBaseDriver.initUdp(self, 0)\n"
        "class Log:\n"
        "    _logLevel = 11\n"
        "    def __getattr__(self, name): return lambda *a: None\n"
        "class Api: _logger = Log()\n"
        "H.CommonDriverManager.iodd = Api()\n"
        "b = K.TmgIpBaseDriver(options={'interfaces': ['127.0.0.1'], 'timeout': 5.0})\n"
        "info = b'\\x05\\x00\\x02\\x67\\x00'\n"
        "for target, args in ((b._processTMG, ('127.0.0.2', info, None)), (b._sendTMG, ('127.0.0.3', info, None)),\n"
        "                     (b._sendTMGdata, ('127.0.0.4', info, 5.0))):\n"
        "    threading.Thread(target=target, args=args, daemon=True).start()\n"
        "    time.sleep(0.05)\n"
        "time.sleep(0.1)\n"
    )


@pytest.mark.parametrize("change", ["class property", "instance value", "class getattr", "class value"])
def test_link_state_is_read_as_the_objects_have_it_now(udp_host, api, K, tmg_net, change):
    """The exchange reads its state through what the class and the instance give at each call."""

    class Base(K.TmgIpBaseDriver):
        pass

    net = tmg_net(1)
    drv = Base(options={"interfaces": ["127.0.0.1"], "timeout": 0.2})
    try:
        for _ in range(3):
            drv._processTMG(A, INFO, None)
        assert drv._hasConnErr == {A: False}
        other = {}
        if change == "class property":
            Base._hasConnErr = property(lambda self: other)
        elif change == "instance value":
            drv._hasConnErr = other
        elif change == "class getattr":
            del drv._hasConnErr
            Base.__getattr__ = lambda self, name: other if name == "_hasConnErr" else object.__getattribute__(self, name)
        else:
            first = {}
            del drv._hasConnErr
            Base._hasConnErr = first
            drv._processTMG(A, INFO, None)
            assert first == {A: False}
            Base._hasConnErr = other
        drv._processTMG(A, INFO, None)
        assert other == {A: False}
    finally:
        if change in ("class property", "class value"):
            del Base._hasConnErr
            drv._hasConnErr = {}
        elif change == "class getattr":
            del Base.__getattr__
            drv._hasConnErr = {}
        drv.close()
