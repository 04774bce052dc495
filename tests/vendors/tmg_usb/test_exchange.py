"""The exchange over the serial line: a late, repeated or foreign reply never answers another request,
a lying length field or garbage costs at most one call, and the line comes back in step."""

import pytest
import serial

import tarnvik.base.Halvix as H
from fake_tmg import Faults, tg
from fake_tmg_usb import INFO_REQUEST
from fixture_kit import wait_waiting


def isdu(port, index, sub=0):
    return tg(0x02, port, index.to_bytes(2, "little") + bytes([sub]))


def value(port, index):
    return bytes([port, index, 0xA5])


def conf(port, index):
    v = value(port, index)
    return tg(0x09, port, bytes([len(v)]) + v)


@pytest.fixture
def fake(fake):
    for p in range(4):
        for index in range(16):
            fake.tmg.ports[p].params[(index, 0)] = value(p, index)
    return fake


def read(master, port, index):
    payload, code, rport = master._processTMG(isdu(port, index), None, 0x09, retPort=True)
    assert (code, rport) == (0x09, port)
    return payload[1:]


def test_a_late_reply_never_answers_the_next_request(master, fake, api):
    fake.reply_with(None)
    with pytest.raises(serial.SerialTimeoutException):
        read(master, 1, 3)
    fake.write(conf(1, 3))  # the reply of the first read, after its time-out
    assert read(master, 1, 4) == value(1, 4)
    assert read(master, 1, 5) == value(1, 5)


def test_a_duplicated_reply_is_taken_off_before_the_next_request(master, fake):
    fake.reply_with(conf(1, 1) * 2)
    assert read(master, 1, 1) == value(1, 1)
    assert read(master, 1, 2) == value(1, 2)


def timed_out(master, port, index):
    with pytest.raises(serial.SerialTimeoutException):
        read(master, port, index)


# The master holds replies back and sends them later, in order: the settling request's reply comes after every
# reply held before it. The replies of the settling requests are all alike.

def test_no_request_goes_out_before_the_settling_request_is_answered(master, fake):
    master.refreshOptions({"timeout": 0.05})
    fake.silent = 1
    timed_out(master, 1, 3)
    fake.silent = 2
    timed_out(master, 1, 4)
    held = list(fake.wait_requests(2))
    fake.silent = 0
    # The held answers come for the next settling request, in place of its own; a read of index 4 sent before
    # the first settling request was answered would have its reply come behind that answer, for the read of index 5.
    fake.reply_with(b"".join(fake.tmg.answer(r) for r in held))
    assert read(master, 1, 5) == value(1, 5)
    assert held == [isdu(1, 3), INFO_REQUEST]


def test_the_answer_of_an_earlier_settling_request_does_not_settle_the_line(master, fake):
    master.refreshOptions({"timeout": 0.05})
    fake.silent = 2
    timed_out(master, 1, 3)
    timed_out(master, 1, 4)
    # The answers held for the read of index 3 and the first settling request come for the second one, whose own
    # answer is held; the read of index 5 then gets none.
    fake.reply_with(conf(1, 3) + fake.info_telegram(), None)
    timed_out(master, 1, 5)
    # Those held for the second settling request and the read of index 5 come for the third: the line is not
    # in step before the answer of a settling request sent after the read.
    fake.reply_with(fake.info_telegram() + conf(1, 5))
    timed_out(master, 1, 6)
    assert read(master, 1, 7) == value(1, 7)
    assert fake.requests == [isdu(1, 3), INFO_REQUEST, INFO_REQUEST, isdu(1, 5), INFO_REQUEST, INFO_REQUEST,
                             isdu(1, 7)]


@pytest.mark.parametrize("spoiled", [
    tg(0x09, 2, b"\x03\x02\x01\xa5"),        # another port
    tg(0x0A, 1, b"\x00\x08"),                # another code
    tg(0x09, 1, b"\x05\x01\x01\xa5"),        # value shorter than its length byte
    b"\x00\x00\x13\x37\xff\xff\x02",         # garbage, a length of 0 and one of 0xFFFF
], ids=["port", "code", "isdu-length", "garbage"])
def test_input_that_answers_nothing_is_dropped_and_the_wait_goes_on(master, fake, api, spoiled):
    fake.before_reply(spoiled)
    assert read(master, 1, 1) == value(1, 1)
    assert read(master, 2, 2) == value(2, 2)


@pytest.mark.parametrize("length", [b"\xff\xff", b"\x00\x00", b"\x40\x00", b"\x07\x00"],
                         ids=["0xFFFF", "0", "too-long", "too-short"])
def test_a_lying_length_while_a_stream_runs_fails_one_call_at_most(master, fake, length):
    fake.tmg.streaming[0] = 0
    fake.stream_period = 0.002
    before = fake.stream_count
    fake.reply_with(length + conf(1, 1)[2:])
    try:
        assert read(master, 1, 1) == value(1, 1)
    except (serial.SerialTimeoutException, H.DriverException):
        pass
    assert fake.stream_count > before  # samples kept coming during the call
    for i in range(20):
        assert read(master, 1 + i % 3, i % 16) == value(1 + i % 3, i % 16)


def test_a_telegram_cut_short_fails_its_call_and_the_next_is_in_step(master, fake):
    fake.reply_with(conf(1, 1)[:-2])
    with pytest.raises(H.DriverException, match="not enough data received"):
        read(master, 1, 1)
    fake.write(conf(1, 1)[-2:] + conf(1, 1))  # the rest, then the reply again, both late
    assert read(master, 1, 2) == value(1, 2)


def test_a_broken_telegram_waiting_before_a_request_is_not_completed_by_its_reply(master, fake):
    fake.write(conf(1, 1)[:7])  # the head of a reply whose last bytes never come
    wait_waiting(master.handle, 7)
    assert read(master, 1, 2) == value(1, 2)
    assert read(master, 1, 3) == value(1, 3)


@pytest.mark.parametrize("seed", [1, 2])
def test_a_cut_reply_is_not_completed_by_the_event_pushed_after_it(master, fake, seed):
    """The master cuts replies short and, after a gap on the line, pushes an event whose head would make
    the reply whole: no call returns such a joined reply, and every event is filed."""
    master.refreshOptions({"timeout": 0.05, "receiveRetries": 20})
    fake.faults = Faults(seed, ("splice",), rate=0.3, gap=0.3)
    wrong, failed = [], 0
    for n in range(60):
        fake.settle()  # an event pushed late comes before the next request, not right behind its cut reply
        port, index = n % 4, n % 16
        try:
            got = read(master, port, index)
        except (H.DriverException, serial.SerialTimeoutException):
            failed += 1
            continue
        if got != value(port, index):
            wrong.append((n, got))
    fake.faults.on = False
    fake.settle()
    assert read(master, 0, 0) == value(0, 0)
    spliced = fake.faults.counts["splice"]
    assert wrong == [] and spliced > 5 and failed == spliced
    assert sum(len(e) for e in master.events.values()) == spliced


def test_replaced_hooks_still_pass_telegrams_that_answer_nothing(connect, fake):
    from tmg_usb_helpers import LinkMaster

    class Hooked(LinkMaster):
        received = 0

        def _recvTMG(self, stat, readStream=False):
            type(self).received += 1
            return LinkMaster._recvTMG(self, stat, readStream)

    m = connect(fake, cls=Hooked)
    Hooked.received = 0
    fake.before_reply(tg(0x09, 3, b"\x01\x00"))
    assert read(m, 1, 1) == value(1, 1)
    assert Hooked.received == 2


@pytest.mark.parametrize("hook", ["_sendTMG", "_sendTMGnoLock", "_sendTMGdata", "_recvTMG", "_processTMGmsg"])
@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_a_replaced_hook_runs_in_a_read(connect, fake, hook, where):
    from tmg_usb_helpers import LinkMaster

    calls = []
    own = getattr(LinkMaster, hook)

    def spy(self, *args, **kw):
        calls.append(hook)
        return own(self, *args, **kw)

    if where == "subclass":
        m = connect(fake, cls=type("Hooked", (LinkMaster,), {hook: spy}))
    else:
        m = connect(fake)
        setattr(m, hook, lambda *args, **kw: spy(m, *args, **kw))
    assert m.read(1, 2) == value(1, 2) and calls.count(hook) >= 1
    calls.clear()
    assert m.read(2, 3) == value(2, 3) and calls.count(hook) >= 1


def test_the_reply_check_of_the_ip_base_class_runs_as_it_stands(master, monkeypatch):
    from tarnvik.base import _Kavrel as K

    seen = []
    own = K.TmgIpBaseDriver._processTMGmsg

    def check(ret, confCode, retPort):
        seen.append(confCode)
        return own(ret, confCode, retPort)

    assert read(master, 1, 1) == value(1, 1)
    monkeypatch.setattr(K.TmgIpBaseDriver, "_processTMGmsg", staticmethod(check))
    assert read(master, 1, 1) == value(1, 1) and seen == [0x09]
    monkeypatch.undo()
    assert read(master, 1, 1) == value(1, 1) and seen == [0x09]
