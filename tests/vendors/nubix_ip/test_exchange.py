"""The command path of the base driver: framing, retries, statistics and the connection-error flag."""
import pytest

from fake_nubix import NubixFaults, frame, reply
from fake_nubix_ip import address
from fixture_kit import wait_until


class Stat:
    class Sum:
        def __init__(self):
            self.values = []

        def add(self, v):
            self.values.append(v)

    def __init__(self):
        for name in ("sendReceiveDuration", "sendRepeats", "receiveDuration", "receiveRepeats"):
            setattr(self, name, Stat.Sum())


def test_empty_payload_sends_two_bytes(base, fake):
    ret = base._writeCmdEx(fake.address, 0x21, None)
    assert fake.requests == [b"\x21\x02"]
    assert ret == reply(0x21, b"nuBix Fake")


def test_payload_and_error_reply(base, fake, H):
    fake.nubix.errors[0x24] = 3
    with pytest.raises(H.DriverException, match=r"^Failed command 0x24: error 0x3$"):
        base._writeCmd(fake.address, 0x24, None)
    assert base._writeCmdEx(fake.address, 0x24, None) == reply(0x24, b"", 3)


def test_empty_payload_reads_empty(base, fake):
    fake.nubix.product = ""
    assert base._writeCmd(fake.address, 0x21, None) == b""
    assert base._readCmdStr(fake.address, 0x21, None) == ""


def test_text_that_is_not_utf8(base, fake):
    fake.nubix.serial = b"\xff\xfe"
    with pytest.raises(UnicodeDecodeError):
        base._readCmdStr(fake.address, 0x20, None)


@pytest.mark.parametrize("cmd, value", [(256, b""), (-1, b""), (1, bytes(254))])
def test_frames_that_do_not_fit_send_nothing(base, fake, cmd, value):
    with pytest.raises(OverflowError):
        base._writeCmdEx(fake.address, cmd, None, value)
    assert not fake.wait_requests(1, timeout=0.2)


@pytest.mark.parametrize("cmd, value, error", [("1", b"", TypeError), (1, "ab", TypeError), (1.5, b"", TypeError)])
def test_wrong_argument_types(base, fake, cmd, value, error):
    with pytest.raises(error):
        base._writeCmdEx(fake.address, cmd, None, value)


def test_one_retry_silent_master(base, fake, api):
    fake.silent = True
    with pytest.raises(TimeoutError):
        base._writeCmdEx(fake.address, 0x21, None, retries=1)
    assert fake.requests == [b"\x21\x02"]
    assert fake.address not in base._hasConnErr
    assert not [line for line in api._logger.lines("debug") if "send timeout" in line]


def test_default_retries_silent_master(make_base, fake, api):
    base = make_base(sendRetries=3, receiveRetries=3, timeout=0.05)
    fake.silent = True
    with pytest.raises(TimeoutError):
        base._writeCmdEx(fake.address, 0x21, None)
    assert fake.wait_requests(3) and fake.requests == [b"\x21\x02"] * 3
    assert base._hasConnErr[fake.address] is True
    lines = [line for line in api._logger.lines("debug") if "send timeout" in line]
    assert lines == ["nubix-IP: send timeout (%s): 2102" % fake.address]


def test_answer_on_second_send(base, fake):
    fake.drop = 1
    stat = Stat()
    before = base.lastConnTime.get(fake.address)
    assert base._writeCmd(fake.address, 0x23, stat) == b"1.2.3"
    assert stat.sendRepeats.values == [1]
    assert stat.sendReceiveDuration.values[0] > 0
    assert stat.receiveRepeats.values == [0]
    assert base.lastConnTime[fake.address] != before
    assert base._hasConnErr[fake.address] is False


def test_failed_exchange_moves_last_conn_time(base, fake):
    fake.silent = True
    with pytest.raises(TimeoutError):
        base._writeCmdEx(fake.address, 0x21, None, retries=1)
    first = base.lastConnTime[fake.address]
    with pytest.raises(TimeoutError):
        base._writeCmdEx(fake.address, 0x21, None, retries=1)
    assert base.lastConnTime[fake.address] > first


def test_send_error_is_flagged_and_not_retried(base, fake):
    with pytest.raises(OSError) as e:
        base._writeCmdEx("255.255.255.255", 0x21, None)
    assert not isinstance(e.value, TimeoutError)
    assert base._hasConnErr["255.255.255.255"] is True


def test_exchanges_share_the_lock(base, fake):
    base._threadLock.acquire()
    try:
        assert base._writeCmd(fake.address, 0x23, None, noLock=True) == b"1.2.3"
    finally:
        base._threadLock.release()


def test_closed_socket(make_base, fake):
    base = make_base()
    base.close()
    with pytest.raises(OSError):
        base._writeCmd(fake.address, 0x23, None)


@pytest.mark.parametrize("cmd, payload, rw_isdu", [
    (0x20, b"", None),
    (1, b"\x00", None),
    (4, b"\x10\x00\x00\x01\x00\x00", (0x10, 0, None)),
])
def test_reply_shorter_than_its_length_is_no_value(base, fake, cmd, payload, rw_isdu):
    fake.faults = faults = NubixFaults(0, kinds=("cut",), rate=1.0)
    with pytest.raises(TimeoutError):
        base._writeCmdEx(fake.address, cmd, None, payload, rwIsdu=rw_isdu, retries=1)
    # On a loaded machine the cut reply may come only after the driver gave up.
    wait_until(lambda: faults.counts["cut"] >= 1)
    faults.on = False
    whole = base._writeCmdEx(fake.address, cmd, None, payload, rwIsdu=rw_isdu, retries=1)
    assert whole == (b"Vendor" if rw_isdu else fake.answer(frame(cmd, payload))[0])


def test_text_reply_is_taken_as_far_as_it_goes(base, fake):
    fake.faults = NubixFaults(0, kinds=("cut",), rate=1.0)
    assert base._readCmdStr(fake.address, 0x21, None) == "nuBix Fa"


def test_replaced_send_and_receive_run_on_every_attempt(make_base, fake, K):
    calls = []

    class Sub(K.NubixIpBaseDriver):
        def _send(self, address, udp):
            calls.append(("send", udp))
            return K.NubixIpBaseDriver._send(self, address, udp)

        def _rcv(self, address, stat, stopRet, rwIsdu=None, readStream=False, retries=None):
            calls.append(("rcv", stopRet))
            return K.NubixIpBaseDriver._rcv(self, address, stat, stopRet, rwIsdu, readStream, retries)

    base = make_base(cls=Sub)
    fake.drop = 1
    assert base._writeCmd(fake.address, 0x23, None) == b"1.2.3"
    assert calls == [("send", b"\x23\x02"), ("rcv", 0x23)] * 2
    # An override on the instance runs too.
    sent = []
    base._send = lambda address, udp: sent.append(udp) or K.NubixIpBaseDriver._send(base, address, udp)
    assert base._writeCmd(fake.address, 0x24, None) == b"4.5.6"
    assert sent == [b"\x24\x02"]


def test_send_that_times_out_is_retried(make_base, fake, K):
    class Sub(K.NubixIpBaseDriver):
        timeouts = 1

        def _send(self, address, udp):
            if Sub.timeouts:
                Sub.timeouts -= 1
                raise TimeoutError("send timed out")
            return K.NubixIpBaseDriver._send(self, address, udp)

    base = make_base(cls=Sub)
    stat = Stat()
    assert base._writeCmd(fake.address, 0x23, stat) == b"1.2.3"
    assert stat.sendRepeats.values == [1] and len(fake.requests) == 1
