"""The serial link of the TMG USB master against the fake master on a pseudo-terminal."""

import threading
import time

import pytest
import serial

import tarnvik.base.Halvix as H
from tmg_usb_helpers import OPTIONS, LinkMaster, close_master
from fake_tmg import tg
from fake_tmg_usb import INFO_REQUEST
from serial_ports import full_line, recording_port


class Measured:
    def __init__(self):
        self.values = []

    def add(self, value):
        self.values.append(value)


class Stat:
    """A statistics group that records what the link adds."""

    def __init__(self):
        self.receiveDuration, self.receiveRepeats, self.sendReceiveDuration = Measured(), Measured(), Measured()


def event_tg(port, code=0x1801):
    return tg(0x04, port, bytes([0, 0xC0, 0x30, 0, 0, code & 0xFF, code >> 8]))


def info_reply(fake):
    return fake.info_telegram()


def test_exchange_returns_the_checked_reply(master, fake):
    stat = Stat()
    payload, code, port = master._processTMG(INFO_REQUEST, stat, retPort=True)
    assert (payload, code, port) == (fake.info_telegram()[5:], 0x67, 0)
    assert fake.requests == [INFO_REQUEST]
    assert len(stat.receiveDuration.values) == 1 and stat.receiveRepeats.values == [0]
    assert len(stat.sendReceiveDuration.values) == 1 and master.nextdata == b""
    assert not master._threadLock.locked() and master._hasConnErr is False


def test_the_link_logs_each_telegram_at_the_send_receive_level(master, fake, api):
    api._logger.calls.clear()
    master._sendTMGdata("05 00 02 67 00")
    assert master._recvTMG(None) == fake.info_telegram()
    # The master's event timer may tick meanwhile and log at its own level.
    assert [c[:2] for c in api._logger.calls if c[0] == "debugSendRecv"] == [
        ("debugSendRecv", "TMG-USB %s: send %s"), ("debugSendRecv", "TMG-USB %s: recv %s")]
    assert api._logger.lines("debugSendRecv") == ["TMG-USB %s: send 05 00 02 67 00" % master.address,
                                                  "TMG-USB %s: recv %r" % (master.address, fake.info_telegram())]


def test_hex_text_requests_and_codes(master, fake):
    assert master._processTMG("05 00 02 67 00", None, confCode="67", retPort=True)[1] == 0x67
    assert master._processTMG(INFO_REQUEST, None, confCode=[1, 0x67])[1:] == (0x67, None)
    assert master._processTMG(INFO_REQUEST, None)[0] == fake.info_telegram()[4:]
    assert fake.requests == [INFO_REQUEST] * 3


@pytest.mark.parametrize("data, error", [("05 00 02 6X 00", ValueError), ("05\ud800", ValueError),
                                         (None, TypeError), (5, TypeError)])
def test_requests_that_are_no_telegram_fail_before_anything_is_sent(master, fake, data, error):
    for op in (lambda: master._processTMG(data, None), lambda: master._sendTMGdata(data),
               lambda: master._sendTMG(data, None)):
        with pytest.raises(error):
            op()
    master._sendTMGdata(INFO_REQUEST, 0)
    assert fake.wait_requests(1) == [INFO_REQUEST] and not master._threadLock.locked()


def test_two_telegrams_in_one_read(master, fake):
    first, second = tg(0x10, 1, b"\x01\x02"), tg(0x11, 2, b"\x03")
    fake.reply_with(first + second)
    stat = Stat()
    assert master._sendTMG(tg(0x10, 1), stat) == first
    assert master.nextdata == second
    assert master._recvTMG(stat) == second
    assert len(stat.receiveDuration.values) == 1 and master.nextdata == b""


def test_an_event_before_the_reply_is_filed_and_the_reply_returned(master, fake):
    fake.before_reply(event_tg(2))
    assert master._sendTMG(INFO_REQUEST, None) == fake.info_telegram()
    assert list(master.events) == [2] and master.events[2][0][0] == 0x1801


def test_a_trickled_reply_is_assembled(master, fake):
    fake.trickle = 0.001
    stat = Stat()
    assert master._sendTMG(INFO_REQUEST, stat) == fake.info_telegram()
    assert stat.receiveRepeats.values == [0] and master.nextdata == b""


def test_a_reply_cut_at_random_points_is_assembled(master, fake):
    import random
    fake.chunks = random.Random(7)
    for _ in range(5):
        fake.before_reply(event_tg(1))
        assert master._sendTMG(INFO_REQUEST, None) == fake.info_telegram()
    assert len(master.events[1]) == 5 and master.nextdata == b""


def test_no_answer_times_out_after_the_retries(master, fake):
    fake.silent = 1
    stat = Stat()
    with pytest.raises(serial.SerialTimeoutException, match="^timed out$"):
        master._sendTMG(INFO_REQUEST, stat)
    assert stat.receiveRepeats.values == [OPTIONS["receiveRetries"]] and stat.sendReceiveDuration.values == []
    assert master.nextdata == b"" and not master._threadLock.locked()


@pytest.mark.parametrize("raw, message, rest", [
    (bytes.fromhex("0A 00 02 67 00 01"), "TMG-USB {}: not enough data received (6/10)", b""),
    (b"\x0a", "TMG-USB {}: not enough data received (1/10)", b""),
    (b"\x01", "Received data too short: 01", b""),
    (bytes.fromhex("03 00 02"), "Received data too short: 03.00.02", b""),
    (bytes.fromhex("03 00 02 05 00 02 67"), "Received data too short: 03.00.02", bytes.fromhex("05 00 02 67")),
])
def test_receive_failures(master, fake, raw, message, rest):
    fake.reply_with(raw)
    with pytest.raises(H.DriverException) as e:
        master._sendTMG(INFO_REQUEST, None)
    assert str(e.value) == message.format(master.address)
    assert master.nextdata == rest and not master._threadLock.locked()


def test_a_zero_length_is_skipped_up_to_the_next_telegram(master, fake):
    fake.reply_with(b"\x00\x00\x00\x00\x09\x07" + fake.info_telegram())
    assert master._sendTMG(INFO_REQUEST, None) == fake.info_telegram()
    assert master.nextdata == b""


def test_telegrams_longer_than_255_bytes_arrive_whole(master, fake):
    big = tg(0x0A, 0xFF, bytes(range(256)) * 2)
    fake.reply_with(big + tg(0x01, 0))
    assert master._sendTMG(tg(0x0A, 0xFF), None) == big
    assert master.nextdata == tg(0x01, 0)


@pytest.mark.parametrize("tail", [b"", b"'", b"'\"", b"\\\t\n\r", bytes([0x7F, 0x80, 0xFF, 0x20, 0x7E]), b"\"x"])
def test_a_master_information_head_behind_the_reply_fails_the_receive(master, fake, tail):
    behind = bytes.fromhex("14 00 02 67") + tail
    fake.after_reply(behind)
    with pytest.raises(H.DriverException) as e:
        master._sendTMG(tg(0x10, 1), None)
    assert str(e.value) == "Receive failed: next = " + repr(behind)
    assert master.nextdata == behind


def test_after_that_failure_the_next_receive_gives_the_master_information(master, fake):
    fake.after_reply(fake.info_telegram())
    with pytest.raises(H.DriverException, match="^Receive failed: next = b'\\\\x14"):
        master._sendTMG(tg(0x10, 1), None)
    assert master._recvTMG(None) == fake.info_telegram() and master.nextdata == b""


# ---- stream samples during an exchange ----

@pytest.fixture
def streaming(master):
    master._pdTimer = threading.Timer(60, lambda: None)  # a stream timer that exists but never runs
    master.clearStreamBuffer()
    return master


def test_a_stream_sample_during_an_exchange_is_queued(streaming, fake):
    sample = fake.sample_telegram(1, b"\xaa\xbb")
    fake.before_reply(sample)
    assert streaming._sendTMG(INFO_REQUEST, None) == fake.info_telegram()
    assert streaming._hasData() == (len(sample), sample)
    assert streaming.getStreamBuffer().empty()


def test_a_stream_sample_without_a_stream_timer_is_dropped(master, fake):
    master.clearStreamBuffer()
    fake.before_reply(fake.sample_telegram(1, b"\xaa"))
    assert master._sendTMG(INFO_REQUEST, None) == fake.info_telegram()
    assert master.getStreamBuffer().empty()


def test_a_stream_sample_without_a_queue_is_dropped_with_a_debug_line(master, fake, api):
    master._pdTimer = threading.Timer(60, lambda: None)
    sample = fake.sample_telegram(1, b"\xaa")
    fake.before_reply(sample)
    assert master._sendTMG(INFO_REQUEST, None) == fake.info_telegram()
    assert master._pdStreamBuffer is None
    assert "TMG-USB %s: stream sample dropped, no stream queue: %r" % (master.address, sample) in \
        api._logger.lines("debug")


def test_a_stream_read_returns_the_sample_and_files_events_before_it(streaming, fake):
    sample = fake.sample_telegram(2, b"\x01")
    fake.write(event_tg(3) + sample + fake.info_telegram())
    assert streaming._recvTMG(None, readStream=True) == sample
    assert list(streaming.events) == [3] and streaming.nextdata == fake.info_telegram()


def test_has_data_counts_the_buffer_and_the_waiting_bytes(streaming, fake):
    streaming.nextdata = b"12345"
    fake.write(b"abc")
    deadline = time.monotonic() + 5
    while streaming.handle.in_waiting < 3 and time.monotonic() < deadline:
        time.sleep(0.001)
    assert streaming._hasData() == (8, None)


def test_has_data_takes_a_queued_sample_first(streaming):
    streaming.getStreamBuffer().put(b"\x07\x00\x02\x20\x01\x00\x00")
    assert streaming._hasData() == (7, b"\x07\x00\x02\x20\x01\x00\x00")


# ---- reply check and master errors ----

@pytest.mark.parametrize("reply, kwargs, error, text", [
    (tg(0x02, 1, b"\x05"), {}, H.DriverException, "Unexpected master error code {}: 5"),
    (tg(0x02, 1), {}, H.DriverException, "Unexpected response {}: 02.01"),
    (tg(0x02, 1, b"\x80\x11"), {}, H.IOLinkException, "IO-Link error code 0x8011"),
    (tg(0x02, 1, b"\x05"), {"errStr": "my text"}, H.DriverException, "my text"),
    (bytes.fromhex("07 00 02 67 00"), {"raiseErr": False}, H.DriverException, None),
])
def test_replies_that_do_not_confirm(master, fake, reply, kwargs, error, text):
    fake.reply_with(reply)
    request = tg(0x09, 1)
    with pytest.raises(error) as e:
        master._processTMG(request, None, **kwargs)
    if text is not None:
        assert str(e.value) == text.format(master.address)
    if error is H.IOLinkException:
        assert e.value.code == 0x8011
    assert not master._threadLock.locked()


def test_without_raising_a_reply_with_another_code_comes_back_as_its_tail(master, fake):
    fake.reply_with(tg(0x02, 1, b"\x80\x11"))
    assert master._processTMG(tg(0x09, 1), None, raiseErr=False) == (None, bytes.fromhex("02 01 80 11"), None)


def test_the_reply_check_takes_no_port_by_default(master):
    t = tg(0x67, 3, b"\x01")
    assert master._processTMGmsg(t, 0x67) == (t[4:], 0x67, None)
    assert master._processTMGmsg(t, 0x67, True) == (t[5:], 0x67, 3)


# ---- the event poll ----

def test_the_event_poll_waits_for_a_second_without_receive(master, fake):
    master._checkUpdateEvents()
    master._lastEventCheckTime = time.time() - 2
    master._eventCheckDisabled = 1
    master._checkUpdateEvents()
    assert fake.requests == []
    master._eventCheckDisabled = 0
    fake.before_reply(event_tg(1), event_tg(2))
    before = time.time()
    assert master._checkUpdateEvents() is None
    assert fake.requests == [INFO_REQUEST] and sorted(master.events) == [1, 2]
    assert master._lastEventCheckTime >= before


def test_reading_an_event_polls_first(master, fake):
    master._lastEventCheckTime = 0
    fake.before_reply(event_tg(1, code=0x1802))
    port, event = master._readEventBuffer(1)
    assert port == 1 and event[0] == 0x1802 and fake.requests == [INFO_REQUEST]


# ---- the write and the connection-error flag ----

class FailingPort:
    is_open = True
    in_waiting = 0

    def __init__(self, error):
        self.error = error

    def write(self, data):
        raise self.error


def test_a_failing_write_sets_the_connection_error_until_a_write_succeeds(master, fake):
    port = master.handle
    master.handle = FailingPort(serial.SerialTimeoutException("Write timeout"))
    with pytest.raises(serial.SerialTimeoutException, match="Write timeout"):
        master._sendTMG(INFO_REQUEST, None)
    assert master.hasConnectionError() is True and not master._threadLock.locked()
    master.handle = FailingPort(OSError("other"))
    with pytest.raises(OSError):
        master._sendTMGdata(INFO_REQUEST)
    assert master.hasConnectionError() is True
    master.handle = port
    master._sendTMGdata(INFO_REQUEST)
    assert master.hasConnectionError() is False


# ---- missing state ----

@pytest.mark.parametrize("op", [
    lambda m: m._sendTMGdata(INFO_REQUEST), lambda m: m._recvTMG(None), lambda m: m._recvTMG(None, True),
    lambda m: m._sendTMG(INFO_REQUEST, None), lambda m: m._sendTMGnoLock(INFO_REQUEST, None),
    lambda m: m._processTMG(INFO_REQUEST, None), lambda m: m._processTMG(INFO_REQUEST, None, noLock=True),
    lambda m: m._hasData(), lambda m: m._checkUpdateEvents(),
])
def test_without_an_open_port_the_link_refuses(master, fake, op):
    master.clearStreamBuffer()
    master._lastEventCheckTime = 0
    master.handle.close()
    for handle in (master.handle, None):
        master.handle = handle
        with pytest.raises(H.MasterNotConnectedException):
            op(master)
        assert not master._threadLock.locked()
    assert fake.requests == []


def test_a_callback_that_reenters_the_link_gets_an_error(connect, fake):
    class Reentering(LinkMaster):
        def _processEventTmg(self, ret, address=None):
            self._lastEventCheckTime = 0
            self._checkUpdateEvents()

    m = connect(fake, cls=Reentering)
    fake.before_reply(event_tg(1))
    with pytest.raises(RuntimeError, match="already held by this thread"):
        m._sendTMG(INFO_REQUEST, None)
    assert not m._threadLock.locked()
    close_master(m)


def test_exchanges_from_many_threads_each_get_their_reply(master, fake):
    results, errors = [], []

    def run(port):
        try:
            for _ in range(10):
                results.append((port, master._processTMG(tg(0x10, port), None, retPort=True)[2]))
        except Exception as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=run, args=(p,)) for p in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert errors == [] and len(results) == 40 and all(p == r for p, r in results)


# ---- hostile callers ----

class Exploding:
    def __getattr__(self, name):
        raise ValueError("no " + name)


@pytest.mark.parametrize("setup, op, error", [
    (lambda m: setattr(m, "nextdata", None), lambda m: m._sendTMG(INFO_REQUEST, None), TypeError),
    (lambda m: setattr(m, "_recvRetries", "x"), lambda m: m._sendTMG(INFO_REQUEST, None), TypeError),
    (None, lambda m: m._sendTMG(INFO_REQUEST, Exploding()), ValueError),
    (None, lambda m: m._processTMG(INFO_REQUEST, None, confCode="zz"), ValueError),
    (None, lambda m: m._processTMG(INFO_REQUEST, None, confCode=""), ValueError),
    (None, lambda m: m._processTMG(b"\x03\x00\x02", None), ValueError),
    (None, lambda m: m._processTMG(INFO_REQUEST, None, wait="x"), TypeError),
])
def test_hostile_arguments_fail_with_a_python_error(master, fake, setup, op, error):
    if setup:
        setup(master)
    with pytest.raises(error):
        op(master)
    assert not master._threadLock.locked()


def test_hostile_arguments_that_fail_before_sending_send_nothing(master, fake):
    for conf in ("zz", ""):
        with pytest.raises(ValueError):
            master._processTMG(INFO_REQUEST, None, confCode=conf)
    with pytest.raises(ValueError):
        master._processTMG(b"\x03\x00\x02", None)
    assert fake.requests == []


def test_an_event_hook_that_raises_ends_the_exchange_with_its_error(connect, fake):
    class Failing(LinkMaster):
        def _processEventTmg(self, ret, address=None):
            raise KeyError("hook")

    m = connect(fake, cls=Failing)
    fake.before_reply(event_tg(1))
    with pytest.raises(KeyError, match="hook"):
        m._sendTMG(INFO_REQUEST, None)
    assert not m._threadLock.locked() and m._recvTMG(None) == fake.info_telegram()


@pytest.mark.parametrize("result", [[None, b"\x02", None], (None,), (None, 5, None)])
def test_a_reply_check_that_gives_no_triple_is_refused(master, result):
    master._processTMGmsg = lambda ret, confCode, retPort=None: result
    with pytest.raises((TypeError, H.DriverException)):
        master._processTMG(INFO_REQUEST, None)
    assert not master._threadLock.locked()


def test_daemon_threads_on_the_link_end_cleanly_with_the_interpreter(assert_clean_exit):
    assert_clean_exit("""
        import threading, time
        import tarnvik.base.Halvix as H
        from tarnvik.base import _Kavrel as K, _KavrelBase as B
        from fake_tmg_usb import FakeTmgUsb, INFO_REQUEST
        from tmg_usb_helpers import LinkMaster, OPTIONS

        B.IoddBaseDriver.globalStat = H.Statistics([])
        fake = FakeTmgUsb()
        fake.trickle = 0.001
        m = LinkMaster(K.TmgUsbSerialBaseDriver(), fake.name, OPTIONS)
        m.connect(dict(OPTIONS), check=True)

        def loop():
            while True:
                try:
                    m._processTMG(INFO_REQUEST, None, retPort=True)
                    m._checkUpdateEvents()
                except Exception:
                    pass

        for _ in range(3):
            threading.Thread(target=loop, daemon=True).start()
        time.sleep(0.3)
    """)


def test_connect_empties_the_receive_buffer_and_disconnect_keeps_it(master, fake):
    master.nextdata = b"\x05\x00"
    master.disconnect(force=True)
    assert master.nextdata == b"\x05\x00" and master.handle is None
    master.connect(dict(OPTIONS), check=True)
    assert master.nextdata == b"" and master._sendTMG(INFO_REQUEST, None) == fake.info_telegram()


# ---- the serial package's ports ----

def test_a_full_line_times_the_write_out_as_the_serial_package_does(master):
    port = master.handle
    with full_line(write_timeout=0.05) as line:
        with pytest.raises(serial.SerialTimeoutException, match="^Write timeout$"):
            line.write(INFO_REQUEST)
        master.handle = line
        try:
            with pytest.raises(serial.SerialTimeoutException, match="^Write timeout$"):
                master._sendTMGdata(INFO_REQUEST)
            assert master.hasConnectionError() is True
            # Without a time-out the write waits for room until it is cancelled.
            line.write_timeout = None
            done = []
            writer = threading.Thread(target=lambda: done.append(master._sendTMGdata(INFO_REQUEST)), daemon=True)
            writer.start()
            line.cancel_write()
            writer.join(10)
            assert done == [None] and master.hasConnectionError() is False
        finally:
            master.handle = port


@pytest.mark.parametrize("how", ["subclass", "instance"])
def test_a_port_whose_write_is_replaced_is_written_through_it(master, fake, how):
    port = master.handle
    master.handle = recording_port(fake.name, how)
    try:
        assert master._processTMG(INFO_REQUEST, None, retPort=True)[1:] == (0x67, 0)
        assert master.handle.sent == [INFO_REQUEST] == fake.requests
    finally:
        master.handle.close()
        master.handle = port
