"""The ifm USB link: the serial frame, header checks, time-outs and the exchange contract."""

import json
import re

import pytest
import serial

import tarnvik.base.Halvix as H
from fake_ifm_usb import frame
from fixture_kit import wait_waiting
from serial_ports import full_line, recording_port


class Port:
    """A serial port object without descriptor: the link reads it through `read`, as scripted."""

    def __init__(self, *reads, fail_write=None):
        self.reads = list(reads)
        self.asked = []
        self.written = []
        self.fail_write = fail_write
        self.in_waiting = 0

    def write(self, data):
        if self.fail_write:
            raise self.fail_write
        self.written.append(bytes(data))
        return len(data)

    def read(self, n):
        self.asked.append(n)
        return self.reads.pop(0) if self.reads else b""

    def close(self):
        pass


class Stat:
    class Member:
        def __init__(self):
            self.values = []

        def add(self, v):
            self.values.append(v)

    def __init__(self):
        self.receiveDuration, self.receiveRepeats = Stat.Member(), Stat.Member()


def reply(obj):
    return frame(json.dumps(obj))


@pytest.fixture
def scripted(master):
    """The master with a scripted port in place of its serial port."""
    real = master.handle

    def put(*reads, **kw):
        master.handle = Port(*reads, **kw)
        master._linkUnsettled = False
        return master.handle

    yield put
    master.handle = real


def test_request_frame_on_the_wire(master, fake):
    text = '{"code":"request","cid":-1,"adr":"/deviceinfo/serialnumber/getdata"}'
    fake.received.clear()
    got = master._sendRcv(master.address, text, None)
    sent = fake.requests[-1]
    assert sent == text.replace('"cid":-1', '"cid":%d' % json.loads(sent)["cid"])
    assert bytes(fake.received) == b"\x01\x01" + ("1%09X" % len(sent)).encode() + sent.encode()
    assert json.loads(got)["data"]["value"] == "000201234567" and isinstance(got, bytes)


def test_every_request_carries_a_client_id_of_its_own(master, fake):
    for _ in range(3):
        master._getTlgValue("/deviceinfo/vendor/getdata", None)
    ids = [json.loads(t)["cid"] for t in fake.requests]
    assert len(set(ids)) == 3 and master.baseDrv._cid not in ids


def test_forty_two_characters(scripted, master):
    port = scripted(b"\x01\x0110000000" + b"02", b"{}")
    master._sendRcvNoLock("x", "a" * 42, None, 0)
    assert port.written == [bytes.fromhex("01 01 31 30 30 30 30 30 30 30 32 41") + b"a" * 42]


def test_announced_body_is_read_whole(scripted, master):
    body = b"x" * 261
    port = scripted(bytes.fromhex("01 01 31 30 30 30 30 30 30 31 30 35"), body)
    assert master._sendRcvNoLock("x", "{}", None) == body
    assert port.asked == [12, 261]


@pytest.mark.parametrize("retries", [1, 3])
def test_silence_costs_exactly_the_header_reads(scripted, master, retries):
    master._recvRetries = retries
    port = scripted()
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        master._sendRcvNoLock("x", "{}", None)
    assert port.asked == [12] * retries


def test_header_on_the_second_read_counts_one_repeat(scripted, master):
    stat = Stat()
    scripted(b"", frame(b"{}")[:12], b"{}")
    assert master._sendRcvNoLock("x", "{}", stat) == b"{}"
    assert stat.receiveRepeats.values == [1] and len(stat.receiveDuration.values) == 1


@pytest.mark.parametrize("header, error, text", [
    (bytes.fromhex("02 01 31 30 30 30 30 30 30 30 32 41"), H.DriverException,
     "Invalid header received: 02.01.31.30.30.30.30.30.30.30.32.41"),
    (b"\x01\x01\x31\x30", H.DriverException, "Invalid header received: 01.01.31.30"),
    (b"\x01\x01" + b"1001000001", H.DriverException, "Invalid header received: 01.01.31.30.30.31.30.30.30.30.30.31"),
    (b"\x01\x01" + b"10000000zz", ValueError, "invalid literal for int() with base 16: '10000000zz'"),
    (b"\x01\x01" + b"1000\xff00002", ValueError, None),
])
def test_bad_headers_read_no_body(scripted, master, header, error, text):
    port = scripted(header, b"body that stays unread")
    with pytest.raises(error) as e:
        master._sendRcvNoLock("x", "{}", None)
    if text:
        assert str(e.value) == text
    assert port.asked == [12]
    assert master._linkUnsettled is True


def test_length_zero_and_empty_body_time_out(scripted, master):
    stat = Stat()
    scripted(b"\x01\x011000000000")
    with pytest.raises(serial.SerialTimeoutException):
        master._sendRcvNoLock("x", "{}", stat)
    assert len(stat.receiveDuration.values) == 1


def test_short_body_is_returned_and_fails_decoding(scripted, master):
    scripted(b"\x01\x011000000010", b'{"code":2')
    with pytest.raises(json.JSONDecodeError):
        master._getTlg("/a", None)


def test_write_failure_flag(scripted, master):
    scripted(fail_write=serial.SerialException("gone"))
    with pytest.raises(serial.SerialException, match="gone"):
        master._sendRcvNoLock("x", "{}", None)
    assert master.hasConnectionError() is True
    scripted()
    with pytest.raises(serial.SerialTimeoutException):
        master._sendRcvNoLock("x", "{}", None)
    assert master.hasConnectionError() is False


def test_non_ascii_request_writes_nothing(scripted, master):
    port = scripted()
    with pytest.raises(UnicodeEncodeError):
        master._sendRcvNoLock("x", "{\"adr\":\"ä\"}", None)
    assert port.written == []


def test_non_ascii_caller_text_is_escaped(master, fake):
    fake.model.values["/devicetag/tenant"] = "x"
    assert master.commands.configNames(tenant="Müller ✓") is None
    assert fake.model.values["/devicetag/tenant"] == "Müller ✓"


def test_no_port_open(master):
    master.handle = None
    with pytest.raises(H.MasterNotConnectedException):
        master._getTlg("/a", None)


def test_stale_input_is_dropped_before_a_request(master, fake):
    stale = reply({"cid": 4242, "code": 200, "data": {"value": "stale"}}) + b"\x07junk"
    fake.write(stale)
    fake.write(b"\x01\x0110000")  # a frame begun and never ended
    wait_waiting(master.handle, len(stale) + 7)
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None) == "Maker of Parts"
    # More of what was under way may follow it: the call settles the link with a probe before it asks.
    assert [json.loads(t)["adr"] for t in fake.requests] == [
        "/deviceinfo/serialnumber/getdata", "/deviceinfo/vendor/getdata"]
    assert master._linkUnsettled is False


@pytest.mark.parametrize("theirs", [7, "fixed"])
def test_reply_to_another_client_id_is_dropped(master, fake, theirs):
    cid = master.baseDrv._cid if theirs == "fixed" else theirs
    fake.before_reply(reply({"cid": cid, "code": 200, "data": {"value": "theirs"}}))
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None) == "Maker of Parts"


def _nested_id_first(fake):
    handle = fake.model.handle

    def reshaped(text):
        r = json.loads(handle(text))
        out = {"data": dict(r.get("data") or {}, cid=7)}
        out.update((k, v) for k, v in r.items() if k != "data")
        return json.dumps(out)

    fake.model.handle = reshaped


def _stale_reply_with_escaped_key(fake):
    fake.before_reply(frame('{"code":200,"data":{"value":"theirs"},"c\\u0069d":7}'))


@pytest.mark.parametrize("lie", [_nested_id_first, _stale_reply_with_escaped_key])
def test_the_client_id_is_the_reply_objects_own(master, fake, lie):
    """Only the top-level "cid" member tells which request a reply answers, however the text spells it."""
    lie(fake)
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None) == "Maker of Parts"


def test_replies_written_at_once_keep_their_frames(master, fake, api):
    """A stale reply, the answer and a copy of it in one write: each frame is judged on its own, and the copy
    behind the answer is dropped, whether the read of the answer took it or the next request's drain finds it,
    and the link settles before the next request."""
    answer = reply({"code": 200, "data": {"value": "ours"}})
    fake.reply_with(reply({"cid": 7, "code": 200, "data": {"value": "theirs"}}) + answer + answer)
    api._logger.calls.clear()
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None) == "ours"
    assert master._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000201234567"
    lines = "\n".join(api._logger.lines())
    assert "dropped a reply to another request" in lines
    assert "dropped input behind a reply" in lines or "dropped a stale reply before a request" in lines
    assert [json.loads(t)["adr"] for t in fake.requests] == [
        "/deviceinfo/vendor/getdata", "/deviceinfo/serialnumber/getdata", "/deviceinfo/serialnumber/getdata"]
    assert master._linkUnsettled is False


class HoldFirst:
    """A fault plan that holds back the first reply until the next one goes out."""

    def __init__(self):
        self.first = True

    def plan(self, data):
        if self.first:
            self.first = False
            return [(None, data)]
        return [(0.0, data)]


def test_late_reply_never_answers_the_next_request(master, fake):
    fake.faults = HoldFirst()
    with pytest.raises(serial.SerialTimeoutException):
        master._getTlgValue("/deviceinfo/vendor/getdata", None)
    assert master._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000201234567"
    # The second call settles the link with a probe of its own before it asks.
    assert [json.loads(t)["adr"] for t in fake.requests] == [
        "/deviceinfo/vendor/getdata", "/deviceinfo/serialnumber/getdata", "/deviceinfo/serialnumber/getdata"]
    assert master._linkUnsettled is False


class RepeatFirst:
    """A fault plan that sends the first reply and a copy of it behind the next request."""

    def __init__(self):
        self.first = True

    def plan(self, data):
        if self.first:
            self.first = False
            return [(0.0, data), (None, data)]
        return [(0.0, data)]


def test_repeat_after_the_next_request_never_answers_it(master, fake):
    fake.faults = RepeatFirst()
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None) == "Maker of Parts"
    assert master._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000201234567"
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None) == "Maker of Parts"


@pytest.mark.parametrize("retries", [1, 3])
def test_settling_shares_the_callers_header_reads(scripted, master, retries):
    """After a failure the probe goes out just before the request, and the silence that follows costs
    the header reads of one call, not one round for the probe and another for the request."""
    master._recvRetries = retries
    port = scripted()
    master._linkUnsettled = True
    with pytest.raises(serial.SerialTimeoutException):
        master._getTlgValue("/deviceinfo/vendor/getdata", None)
    assert len(port.written) == 2 and port.asked == [12] * retries
    assert master._linkUnsettled is True


def test_garbage_before_a_reply_fails_one_call_only(master, fake):
    fake.before_reply(b"\x05garbage")
    with pytest.raises(H.DriverException, match="Invalid header received: 05.67"):
        master._getTlgValue("/deviceinfo/vendor/getdata", None)
    assert master._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000201234567"


def test_trickled_reply(master, fake):
    # A byte per millisecond: the whole reply, however slow the machine, comes within the time-out.
    master._timeout = 5.0
    fake.trickle = 0.001
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None) == "Maker of Parts"


def test_credentials_are_masked_in_the_log(master, fake, api):
    api._logger.calls.clear()
    master._getTlg("/deviceinfo/vendor/getdata", None, auth=("admin", "geheim"))
    sent = json.loads(fake.requests[-1])
    assert sent["auth"] == {"user": "YWRtaW4=", "passwd": "Z2VoZWlt"}
    lines = "\n".join(api._logger.lines())
    assert "ifm-USB" in lines and "***" in lines
    for secret in ("admin", "geheim", "YWRtaW4=", "Z2VoZWlt"):
        assert secret not in lines


def test_lock_is_held_per_exchange_and_not_reentrant(master):
    assert master._threadLock.locked() is False
    master._threadLock.acquire()
    try:
        assert master._getTlgValue("/deviceinfo/vendor/getdata", None, noLock=True) == "Maker of Parts"
    finally:
        master._threadLock.release()
    calls = []
    real = master._sendRcvNoLock

    def inner(*a):
        calls.append(master._threadLock.locked())
        return real(*a)

    master._sendRcvNoLock = inner
    master._getTlgValue("/deviceinfo/vendor/getdata", None)
    assert calls == [True] and master._threadLock.locked() is False


@pytest.mark.parametrize("value", ["0a1B", "0a 1b", "", "0a1", "zz", "0a\\u00e9"])
def test_read_takes_the_value_as_hex_text_does(master, fake, value):
    """An acyclic read gives the reply value's bytes as `bytes.fromhex` reads its text, its error included."""
    fake.reply_with(frame('{"code":200,"data":{"value":"%s"}}' % value))
    text = json.loads('"%s"' % value)
    try:
        expected = bytes.fromhex(text)
    except ValueError as e:
        with pytest.raises(ValueError, match=re.escape(str(e))):
            master.read(1, 16, 0)
    else:
        assert master.read(1, 16, 0) == expected


@pytest.mark.parametrize("how", ["instance", "subclass"])
@pytest.mark.parametrize("hook", ["_getTlgValue", "_sendRcv", "_sendRcvLock", "_sendRcvNoLock"])
def test_a_replaced_hook_of_the_read_is_called(master, hook, how):
    calls = []
    real = getattr(type(master), hook)

    def hooked(self, *a, **kw):
        calls.append(hook)
        return real(self, *a, **kw)

    if how == "instance":
        setattr(master, hook, hooked.__get__(master))
    else:
        master.__class__ = type("Hooked", (type(master),), {hook: hooked})
    stat = master._getStat(1)
    assert master.read(1, 16, 0, stat) == master.read(1, 16, 0) and calls == [hook, hook]



def test_a_master_class_that_sets_attributes_its_own_way_sees_the_link_flags_at_every_read(master):
    """The link leaves a flag that already holds its value alone only where nothing but the dictionary sees it."""
    seen = []

    class Watching(type(master)):
        def __setattr__(self, name, value):
            if name in ("_hasConnErr", "_linkUnsettled"):
                seen.append((name, value))
            super().__setattr__(name, value)

    plain = type(master)
    master.__class__ = Watching
    try:
        assert master.read(1, 16, 0) == master.read(1, 16, 0)
    finally:
        master.__class__ = plain
    assert seen == [("_hasConnErr", False), ("_linkUnsettled", False)] * 2

@pytest.mark.parametrize("hook", ["_sendRcv", "_sendRcvLock", "_sendRcvNoLock"])
def test_a_hook_replaced_between_reads_is_called_until_removed(master, hook):
    stat = master._getStat(1)
    first = master.read(1, 16, 0, stat)
    calls = []
    real = getattr(type(master), hook)

    def hooked(self, *a, **kw):
        calls.append(hook)
        return real(self, *a, **kw)

    setattr(master, hook, hooked.__get__(master))
    assert master.read(1, 16, 0, stat) == first and calls == [hook]
    delattr(master, hook)
    assert master.read(1, 16, 0, stat) == first and calls == [hook]


def test_a_port_write_replaced_between_reads_is_called_until_removed(master):
    port = master.handle
    first = master.read(1, 16, 0)
    sent = []
    real = port.write

    def write(data):
        sent.append(bytes(data))
        return real(data)

    port.write = write
    assert master.read(1, 16, 0) == first and len(sent) == 1 and sent[0].startswith(b"\x01\x01")
    del port.write
    assert master.read(1, 16, 0) == first and len(sent) == 1


def test_wait_zero_and_extra_arguments(master):
    got = master._sendRcv(master.address, '{"code":"request","cid":1,"adr":"/deviceinfo/vendor/getdata"}', None,
                          ("u", "p"), False, 99, 0)
    assert json.loads(got)["data"]["value"] == "Maker of Parts"


def test_check_master_comm(master, fake):
    import time
    master._lastEventCheckTime = time.time()
    master._checkMasterComm(None)
    master._lastEventCheckTime = 0
    master._eventCheckDisabled = 1
    master._checkMasterComm(None)
    assert fake.requests == []
    master._eventCheckDisabled = 0
    master._checkMasterComm(None)
    assert [json.loads(t)["adr"] for t in fake.requests] == ["/deviceinfo/serialnumber/getdata"]


def test_small_operations(master):
    assert master.getLostDeviceInfo(0) is False
    master._lostDevice[1] = True
    assert master.getLostDeviceInfo(1) is True
    with pytest.raises(H.NotSupportedError, match="^Not supported by this master$"):
        master.getStatusPdInvalid(0)
    for name in ("getStreamBuffer", "clearStreamBuffer", "_checkUpdateEvents"):
        with pytest.raises(H.NotImplementedAbstract):
            getattr(master, name)()


@pytest.mark.parametrize("wait, error", [(float("inf"), OverflowError), (1e300, OverflowError), ("x", TypeError)])
def test_hostile_wait(scripted, master, wait, error):
    port = scripted()
    with pytest.raises(error):
        master._sendRcvNoLock("x", "{}", None, wait)
    assert port.written == []


def test_nan_wait_makes_no_pause(scripted, master):
    scripted(frame(b"{}")[:12], b"{}")
    assert master._sendRcvNoLock("x", "{}", None, float("nan")) == b"{}"


def test_bytes_request_is_masked_in_the_log(scripted, master, api):
    scripted(frame(b"{}")[:12], b"{}")
    api._logger.calls.clear()
    master._sendRcvNoLock("x", b'{"auth":{"user":"c2VjcmV0","passwd":"cHc="}}', None)
    assert "c2VjcmV0" not in "\n".join(api._logger.lines())


def test_a_master_without_client_ids_recovers_after_a_failure(master, fake):
    """Replies without "cid": after a silent request the link settles on the line's silence."""
    model = fake.model
    handle = model.handle

    def no_cid(text):
        r = json.loads(handle(text))
        r.pop("cid", None)
        return json.dumps(r)

    model.handle = no_cid
    fake.silent = 1
    with pytest.raises(serial.SerialTimeoutException):
        master._getTlgValue("/deviceinfo/vendor/getdata", None)
    assert master._getTlgValue("/deviceinfo/serialnumber/getdata", None) == "000201234567"
    assert master._getTlgValue("/deviceinfo/vendor/getdata", None) == "Maker of Parts"


# ---- the serial package's ports ----

def test_a_full_line_times_the_write_out_as_the_serial_package_does(master):
    port = master.handle
    text = '{"code":"request","cid":-1,"adr":"/deviceinfo/serialnumber/getdata"}'
    with full_line(write_timeout=0.05) as line:
        with pytest.raises(serial.SerialTimeoutException, match="^Write timeout$"):
            line.write(frame(text))
        master.handle = line
        try:
            with pytest.raises(serial.SerialTimeoutException, match="^Write timeout$"):
                master._sendRcvNoLock("x", text, None, 0)
            assert master.hasConnectionError() is True and master._linkUnsettled is True
        finally:
            master.handle = port


@pytest.mark.parametrize("how", ["subclass", "instance"])
def test_a_port_whose_write_is_replaced_is_written_through_it(master, fake, how):
    port = master.handle
    master.handle = recording_port(fake.name, how)
    text = '{"code":"request","cid":-1,"adr":"/deviceinfo/serialnumber/getdata"}'
    try:
        fake.received.clear()
        got = master._sendRcv(master.address, text, None)
        assert json.loads(got)["data"]["value"] == "000201234567"
        assert master.handle.sent == [bytes(fake.received)]
    finally:
        master.handle.close()
        master.handle = port


def test_a_class_getattr_is_asked_for_the_links_absent_state(master):
    """The link's own state, absent from the instance, is still read as getattr reads it."""
    asked = []

    def __getattr__(self, name):
        asked.append(name)
        raise AttributeError(name)

    first = master.read(1, 16, 0)
    assert "_linkOwed" not in vars(master)
    master.__class__ = type("Asking", (type(master),), {"__getattr__": __getattr__})
    assert master.read(1, 16, 0) == first and "_linkOwed" in asked
