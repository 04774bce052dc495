"""Process-data streaming of a Nubix IP master: start, stop and the `_hasData` poll."""
import threading

import pytest

from fake_nubix import frame, pd

STREAM_REQUEST = bytes([0x30, 0x02])


@pytest.fixture
def quiet(master, fake):
    fake.stream_burst = 0
    del fake.requests[:]
    return master


def test_timed_reading_arms_nothing(quiet, fake, base):
    assert quiet.streamProcessDataStartCmd(1, 100, True) == (-1, 100)
    assert base._streamDiscard == {} and base._pdSampleTimeMs == {}
    assert fake.requests == []


def test_start(quiet, fake, base):
    assert quiet.streamProcessDataStartCmd(1, 500) == (0, 500)
    assert quiet.getStreamBuffer().empty() and quiet._streamReqCnt == 0
    assert base._streamDiscard[quiet.address] == 0 and base._pdSampleTimeMs[quiet.address] == 500
    assert fake.requests == [frame(1, bytes([quiet._sendConnectRot - 1]))]


def test_stream_requests_are_rate_limited(quiet, fake, base):
    quiet.streamProcessDataStartCmd(1, 250)
    del fake.requests[:]
    sent = []
    for want in (1, 1, 1, 1, 2):
        assert quiet._hasData() == (0, b"")
        # The peer records a datagram on its own thread: wait until the expected ones are in.
        fake.wait_requests(want)
        sent.append(len(fake.requests))
        if len(sent) == 1:
            assert quiet._streamReqCnt == 3
    assert sent == [1, 1, 1, 1, 2]
    assert set(fake.requests) == {STREAM_REQUEST}
    assert base._udp.gettimeout() == base._udpTimeout


def test_samples_come_in_order(quiet, fake):
    quiet.streamProcessDataStartCmd(1, 250)
    buf = quiet.getStreamBuffer()
    buf.put(b"\x01\x02")
    buf.put(b"\x03")
    del fake.requests[:]
    assert quiet._hasData() == (2, b"\x01\x02")
    assert quiet._hasData() == (1, b"\x03")
    assert fake.requests == []


def test_poll_receives_a_sample(quiet, fake, base):
    quiet.streamProcessDataStartCmd(1, 250)
    fake.stream_burst = 2
    fake.nubix.pd_in = b"\x42"
    assert quiet._hasData() == (1, b"\x42")
    assert quiet.getStreamBuffer().empty()


def test_stop(quiet, base):
    quiet.streamProcessDataStartCmd(1, 500)
    quiet.streamProcessDataStopCmd()
    assert quiet.address not in base._streamDiscard and quiet.address not in base._pdSampleTimeMs
    assert quiet.streamProcessDataStopCmd() is None


def test_poll_without_stream_buffer(base, fake, K):
    m = K.NubixIpMasterDriver(base, fake.address, base.getOptions(None), False)
    with pytest.raises(Exception):
        m._hasData()


def test_poll_restores_the_time_out_after_an_error(quiet, fake, base, H):
    quiet.streamProcessDataStartCmd(1, 250)
    quiet._streamReqCnt = 1
    fake.send(pd(b"\x01"), ("127.0.0.1", base._udp.getsockname()[1]))
    base._pdSampleTimeMs.pop(quiet.address)  # incomplete stream entries: the dispatcher's KeyError
    with pytest.raises(KeyError):
        quiet._hasData()
    assert base._udp.gettimeout() == base._udpTimeout


@pytest.mark.parametrize("sample", [0, -250, "x", float("nan")])
def test_bad_sample_times(quiet, fake, sample):
    with pytest.raises(Exception) as e:
        quiet.streamProcessDataStartCmd(1, sample)
    assert not isinstance(e.value, (SystemError, AttributeError))
    assert fake.requests == []


def test_framework_stream(master, fake):
    got = []
    ready = threading.Event()

    def callback(sample):
        got.append(sample)
        if len(got) >= 3:
            ready.set()

    master.streamProcessDataStart(1, sampleTimeMs=250, timedSampling=False, callback=callback)
    try:
        assert ready.wait(10)
    finally:
        master.streamProcessDataStop()
    assert [s["value"] for s in got[:3]] == [(0x1122,)] * 3
    assert STREAM_REQUEST in fake.requests
