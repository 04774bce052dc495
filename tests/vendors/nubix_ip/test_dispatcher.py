"""The receive dispatcher: what each datagram does to a reception, and whose datagrams are taken at all."""
import queue
import threading

import pytest

from fake_nubix import event5, event7, pd, reply
from fake_nubix_ip import FakeNubixIp, address


@pytest.fixture
def pair(base, nubix_net, K):
    """Two fake masters; the second is opened by a master driver of the base driver (not connected)."""
    a, b = nubix_net(2)
    K.NubixIpMasterDriver(base, b.address, base.getOptions(None), False)
    return a, b


def debug_lines(api, text):
    return [line for line in api._logger.lines("debug") if text in line]


@pytest.mark.parametrize("frame, lost", [(event5(5), True), (event5(153), False), (event7(), False)])
def test_events_of_the_awaited_master_never_end_a_reception(base, fake, frame, lost):
    fake.before = [frame, frame]
    assert base._readCmdStr(fake.address, 0x23, None) == "1.2.3"
    assert sum(base.eventCounters[fake.address].values()) == 2
    if frame[0] == 5:
        assert base._lostDevice[fake.address][0] is lost


def test_events_and_pd_of_another_opened_master_are_handled(base, pair):
    a, b = pair
    b.send(event5(5))
    b.send(pd(b"\x07\x08"))
    assert base._readCmdStr(a.address, 0x23, None) == "1.2.3"
    assert sum(base.eventCounters[b.address].values()) == 1
    assert base._pdIn[b.address] == b"\x07\x08"


def test_foreign_host_enters_no_table(base, fake, stray, api):
    for frame in (event5(5), pd(b"\x01"), reply(0x23, b"9.9.9"), b"0"):
        stray.send(frame)
    assert base._readCmdStr(fake.address, 0x23, None) == "1.2.3"
    for table in (base._pdIn, base._readBuffer, base._hasConnErr, base.eventCounters, base._lostDevice):
        assert stray.address not in table
    assert debug_lines(api, "datagram of %s dropped (unknown host)" % stray.address)


def test_reply_of_another_master_never_answers_a_later_request(base, pair, api):
    a, b = pair
    b.send(reply(0x21, b"stale"))
    assert base._readCmdStr(a.address, 0x23, None) == "1.2.3"
    assert base._readBuffer == {}
    assert base._readCmdStr(b.address, 0x21, None) == "nuBix Fake"
    assert debug_lines(api, "(reply of another master)")


def test_late_reply_of_the_same_master_is_drained(base, fake, api):
    fake.send(reply(0x21, b"stale"))
    fake.wait_requests(0)
    assert base._readCmdStr(fake.address, 0x21, None) == "nuBix Fake"


def test_wrong_echo_is_dropped_and_the_wait_goes_on(base, fake, api):
    fake.before = [reply(0x22, b"x")]
    assert base._readCmdStr(fake.address, 0x21, None) == "nuBix Fake"
    assert debug_lines(api, "(wrong echo)")


@pytest.mark.parametrize("junk", [b"", b"\x05\x00\x00\x00", b"\x03\x00", b"\x07\x00\x00\x00\x06\x04\x02\x03\x51\x18",
                                  b"\x07\x00\x00\x00\x05\x04\x02\x03\x51\x18\x00", b"\x21\x00\x00\x00\x00\x00\x00",
                                  b"0", bytes(range(200, 256)) * 30])
def test_short_or_odd_datagrams_are_dropped(base, fake, junk):
    fake.before = [junk]
    assert base._readCmdStr(fake.address, 0x21, None) == "nuBix Fake"
    assert fake.address not in base._pdIn
    assert not base.eventCounters.get(fake.address)


def test_stream_request_takes_the_next_datagram_unchecked(base, fake):
    fake.stream_burst = 1
    got = base._writeCmdEx(fake.address, 48, None, retries=1)
    assert got == pd(fake.nubix.pd_in)
    assert base._pdIn[fake.address] == fake.nubix.pd_in


def test_pd_updates_the_input_cache_also_while_streaming(base, fake):
    fake.before = [pd(b"\x01"), pd(b"\x02")]
    base._readCmdStr(fake.address, 0x21, None)
    assert base._pdIn[fake.address] == b"\x02"
    base._streamDiscard[fake.address] = 0
    base._pdSampleTimeMs[fake.address] = 250
    base._pdStreamBuffer[fake.address] = queue.Queue()
    fake.before = [pd(b"\x03")]
    base._readCmdStr(fake.address, 0x21, None)
    assert base._pdIn[fake.address] == b"\x03"
    assert base._pdStreamBuffer[fake.address].get_nowait() == b"\x03"


@pytest.mark.parametrize("sample_ms, kept", [(1000, 2), (500, 4), (250, 8), (100, 8)])
def test_thinning(base, fake, api, sample_ms, kept):
    base._streamDiscard[fake.address] = 0
    base._pdSampleTimeMs[fake.address] = sample_ms
    base._pdStreamBuffer[fake.address] = q = queue.Queue()
    fake.before = [pd(bytes([i])) for i in range(8)]
    base._readCmdStr(fake.address, 0x21, None)
    samples = []
    while not q.empty():
        samples.append(q.get_nowait())
    step = 8 // kept
    assert samples == [bytes([i]) for i in range(0, 8, step)]
    assert len([line for line in api._logger.lines("debugPeriodic") if "discard PD" in line]) == 8 - kept


def test_read_stream_hands_the_sample_over(base, fake):
    base._streamDiscard[fake.address] = 0
    base._pdSampleTimeMs[fake.address] = 500
    base._pdStreamBuffer[fake.address] = q = queue.Queue()
    fake.send(pd(b"\x0a"), ("127.0.0.1", base._udp.getsockname()[1]))
    assert base._rcv(fake.address, None, None, readStream=True, retries=1) == b"\x0a"
    fake.send(pd(b"\x0b"), ("127.0.0.1", base._udp.getsockname()[1]))
    assert base._rcv(fake.address, None, None, readStream=True, retries=1) == b""
    assert q.empty()


def test_read_stream_drops_replies(base, fake):
    base._streamDiscard[fake.address] = 0
    base._pdSampleTimeMs[fake.address] = 250
    base._pdStreamBuffer[fake.address] = queue.Queue()
    to = ("127.0.0.1", base._udp.getsockname()[1])
    fake.send(reply(0x21, b"x"), to)
    fake.send(b"0", to)
    fake.send(pd(b"\x0c"), to)
    assert base._rcv(fake.address, None, None, readStream=True, retries=1) == b"\x0c"


def test_isdu_refusal_without_code_raises_at_once(base, fake, H):
    fake.nubix.isdu_errors[(0x10, 0)] = (0x40, b"")
    with pytest.raises(H.RequestException, match=r"^Failed read or write ISDU 16, 0$") as e:
        base._writeCmdEx(fake.address, 4, None, bytes([0x10, 0, 0, 1, 0, 0]), rwIsdu=(0x10, 0, None))
    assert e.value.code == 0
    assert fake.requests == [bytes([4, 8, 0x10, 0, 0, 1, 0, 0])]
    assert base._hasConnErr.get(fake.address) is not True


def test_isdu_refusal_with_code(base, fake, H):
    with pytest.raises(H.IOLinkException):
        base._writeCmdEx(fake.address, 4, None, bytes([0x77, 0, 0, 1, 0, 0]), rwIsdu=[0x77, 0, None])


def test_isdu_reply_for_another_index_is_dropped(base, fake):
    fake.before = [reply(4, b"other", 0, 0x11, 0)]
    assert base._writeCmdEx(fake.address, 4, None, bytes([0x10, 0, 0, 1, 0, 0]), rwIsdu=(0x10, 0, None)) == b"Vendor"


@pytest.mark.parametrize("rw", [(1, 2), "abc", (1, "x", None), 5])
def test_bad_isdu_tuple(base, fake, rw):
    with pytest.raises((ValueError, TypeError)):
        base._writeCmdEx(fake.address, 4, None, bytes([0x10, 0, 0, 1, 0, 0]), rwIsdu=rw)


def test_one_overall_deadline_while_events_keep_coming(base, fake):
    fake.silent = True
    stop = threading.Event()
    to = ("127.0.0.1", base._udp.getsockname()[1])

    def flood():
        while not stop.is_set():
            fake.send(event7(), to)
            stop.wait(0.005)

    t = threading.Thread(target=flood, daemon=True)
    t.start()
    result = []

    def call():
        try:
            base._writeCmdEx(fake.address, 0x21, None)
        except Exception as e:
            result.append(e)

    c = threading.Thread(target=call, daemon=True)
    c.start()
    c.join(10)
    stop.set()
    t.join(2)
    assert not c.is_alive()
    assert isinstance(result[0], TimeoutError)
    assert base._hasConnErr[fake.address] is True


def test_event_processing_error_reaches_the_caller(base, fake, monkeypatch, K):
    def boom(*args):
        raise ZeroDivisionError("parser")

    monkeypatch.setattr(K.NubixMasterDriver, "_parseNubixRawEvent", staticmethod(boom))
    fake.before = [event5(5)]
    with pytest.raises(ZeroDivisionError):
        base._readCmdStr(fake.address, 0x21, None)
