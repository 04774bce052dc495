"""Stream reception of the TMG IP base driver: draining samples, stopping streams nobody reads."""
import pytest

import tarnvik.base.Halvix as H
from tmg_ip_stand_in import drain, new_queue, sample, stand_in, tg

A, B, C = "127.0.0.5", "127.0.0.6", "127.0.0.7"


def test_burst_lands_in_queue_and_next_datagram_returned():
    reply = tg(0x96, 0, b"x" * 40)
    drv = stand_in((sample(1, b"\x02"), A), (sample(1, b"\x03"), A), (reply, B))
    q = drv._pdStreamBuffer[A] = new_queue()
    assert drv._processStream(A, sample(1, b"\x01")) == (reply, B)
    assert [s[5] for s in drain(q)] == [1, 2, 3]
    assert drv.timeouts == [0, None]


def test_sample_then_nothing_gives_none_with_last_sender():
    drv = stand_in(sent_to=[A])
    assert drv._processStream(A, sample(3)) == (None, A)
    assert drv._pdUnknownStreams == {A: 3}
    assert drv.timeouts == [0, None]


@pytest.mark.parametrize("first, later, message", [
    (sample(1)[:4], [], "Invalid data received: b'\\x08\\x00\\x02 '"),
    (sample(1), [(b"\x03\x00", A)], "Invalid data received: b'\\x03\\x00'"),
    (sample(1), [(b"\x04\x00\x02\x20", A)], "Invalid data received: b'\\x04\\x00\\x02 '"),
])
def test_short_datagrams_rejected_after_timeout_restored(first, later, message):
    drv = stand_in(*later, sent_to=[A])
    with pytest.raises(H.DriverException) as e:
        drv._processStream(A, first)
    assert str(e.value) == message
    assert drv.timeouts == [0, None]


def test_receive_error_passes_after_timeout_restored():
    drv = stand_in(ConnectionRefusedError(111, "refused"))
    with pytest.raises(ConnectionRefusedError):
        drv._processStream(A, sample(1))
    assert drv.timeouts == [0, None]


def test_samples_of_unknown_sender_are_dropped(api):
    drv = stand_in((sample(2), C), sent_to=[A])
    assert drv._processStream(A, sample(1)) == (None, C)
    assert drv._pdUnknownStreams == {A: 1}
    assert any(C in line for line in api._logger.lines("debug"))


def test_entry_keeps_latest_port_and_first_place():
    drv = stand_in((sample(1), B), (sample(4), A), sent_to=[A, B])
    drv._pdUnknownStreams[B] = 9
    drv._processStream(A, sample(2))
    assert list(drv._pdUnknownStreams.items()) == [(B, 1), (A, 4)]


@pytest.mark.parametrize("port, sent", [(0, b"\x05\x00\x02\x1e\x00"), (255, b"\x05\x00\x02\x1e\xff")])
def test_stop_command(port, sent):
    drv = stand_in()
    assert drv._streamProcessDataStopCmd(A, port) is None
    assert drv.sent == [(A, sent)]


@pytest.mark.parametrize("port, error", [(256, ValueError), (-1, ValueError), ("1", TypeError), (None, TypeError)])
def test_stop_command_rejects_port(port, error):
    drv = stand_in()
    with pytest.raises(error):
        drv._streamProcessDataStopCmd(A, port)
    assert drv.sent == []


def test_streams_stopped_in_entry_order(api):
    drv = stand_in()
    drv._pdUnknownStreams.update({B: 2, A: 1})
    drv.replies = [(tg(0x1E, 2), B), (tg(0x67, 0), A), (tg(0x1E, 1), A)]
    assert drv._checkAndStopStreaming("stat") is None
    assert drv.sent == [(B, b"\x05\x00\x02\x1e\x02"), (A, b"\x05\x00\x02\x1e\x01")]
    assert drv.recv_calls == [(B, "stat"), (A, "stat"), (A, "stat")]
    assert drv._pdUnknownStreams == {}
    assert api._logger.lines("info") == [
        "TMG-IP: Unexpected streaming detected at %s port 2. Stopping it." % B,
        "TMG-IP: Unexpected streaming detected at %s port 1. Stopping it." % A]


def test_unconfirmed_stop_is_logged_and_kept_for_the_next_exchange(api):
    drv = stand_in()
    drv._pdUnknownStreams.update({A: 1, B: 2})
    drv.replies = [TimeoutError("timed out"), (tg(0x1E, 2), B)]
    drv._checkAndStopStreaming(None)
    # A's stop went unconfirmed: it stays, so that the next exchange asks again; B's was confirmed.
    assert drv._pdUnknownStreams == {A: 1}
    assert len(drv.sent) == 2
    assert any(A in line and "not confirmed" in line for line in api._logger.lines("warning"))
    drv.replies = [(tg(0x1E, 1), A)]
    drv._checkAndStopStreaming(None)
    assert drv._pdUnknownStreams == {} and len(drv.sent) == 3


def test_stop_wait_is_bounded_while_other_datagrams_arrive():
    drv = stand_in(_udpTimeout=0.0, _recvRetries=1)
    drv._pdUnknownStreams[A] = 1
    drv.replies = [(tg(0x67, 0), A)] * 50
    drv._checkAndStopStreaming(None)
    assert drv._pdUnknownStreams == {A: 1}
    assert len(drv.recv_calls) < 50


def test_entries_made_while_stopping_wait_for_next_call():
    drv = stand_in()
    drv._pdUnknownStreams[A] = 1
    drv.on_send[b"\x05\x00\x02\x1e\x01"] = lambda addr: drv._pdUnknownStreams.__setitem__(B, 3)
    drv.replies = [(tg(0x1E, 1), A)]
    drv._checkAndStopStreaming(None)
    assert drv._pdUnknownStreams == {B: 3}


def test_other_errors_while_stopping_pass_and_keep_entry():
    drv = stand_in()
    drv._pdUnknownStreams[A] = 1
    drv.replies = [H.DriverException("Invalid data received: b''")]
    with pytest.raises(H.DriverException):
        drv._checkAndStopStreaming(None)
    assert drv._pdUnknownStreams == {A: 1}


def test_short_datagram_of_unknown_sender_is_handed_on():
    drv = stand_in((b"\x03\x00", C), sent_to=[A])
    assert drv._processStream(A, sample(1)) == (b"\x03\x00", C)
    assert drv.timeouts == [0, None]
