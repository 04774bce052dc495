"""The IQI telegram layer of an IQ2 master: requests as framed, replies as checked. A subclass supplies
`_iq2sendRcvNoLock` and answers from a script once the master is connected."""
import threading

import pytest

from fake_iq2 import error_reply, reply, telegram


@pytest.fixture
def scripted(iq2_base, fake_tcp, masters, K):
    class Scripted(K.Iq2IpMasterDriver):
        def _iq2sendRcvNoLock(self, data, stat):
            if getattr(self, "script", None) is None:
                return super()._iq2sendRcvNoLock(data, stat)
            self.sent.append(bytes(data))
            if not self.script:
                raise AssertionError("unexpected request %s" % bytes(data).hex())
            r = self.script.pop(0)
            if isinstance(r, BaseException):
                raise r
            return r

    peer = fake_tcp()
    m = Scripted(iq2_base, peer.host, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    masters.append(m)
    m.sent, m.script = [], []
    return m


@pytest.mark.parametrize("call, framed", [
    (lambda m: m._readParam(0x05, None), "03 43 12 05"),
    (lambda m: m._writeParam(0x05, b"\x01", None), "04 62 11 05 01"),
    (lambda m: m._serviceModeCmd(0x01), "03 E4 7F 01"),
    (lambda m: m._iolCmd(0x22), "02 70 22"),
    (lambda m: m._iq2comm(0x40, 0x27), "02 73 27"),
])
def test_requests_are_framed(scripted, call, framed):
    want = bytes.fromhex(framed)
    scripted.script = [reply(want[2], b"\x2a", want[1] & 0xC0)]
    assert call(scripted) == b"\x2a"
    assert scripted.sent == [want]


@pytest.mark.parametrize("answer, outcome", [
    (bytes.fromhex("034F922A"), b"\x2a"),
    (reply(0x12), b""),
    (error_reply(0x1705), "IQI communication error code 0x1705"),
    (telegram(0, 0x12, b"\x56\x02\x00\x18\x00\x80\x30"),
     "ISDU write index: 24, subindex: 0 cached operation failed. Error code: 0x8030"),
    (telegram(0, 0x12, b"\x56\x01\x00\x18\x00\x80\x30"),
     "ISDU read index: 24, subindex: 0 cached operation failed. Error code: 0x8030"),
    (reply(0x12, b"\x01", 0xC0), "Wrong IQI response communication channel"),
    (telegram(0x40, 0x12, b"\x01"), "IQI command confirmation is absent"),
    (bytes.fromhex("034E922A"), "IQI telegram response checksum error"),
    (bytes.fromhex("034F932A"), "IQI telegram response checksum error"),
    (bytes.fromhex("FF4F922A"), b"\x2a"),  # the length byte is not checked
    (b"", "IQI telegram response too short"),
    (bytes.fromhex("034F"), "IQI telegram response too short"),
    (telegram(0, 0x17), "IQI telegram response too short"),
    (telegram(0, 0x12, b"\x56\x01\x00"), "IQI telegram response too short"),
])
def test_replies_are_checked(scripted, H, answer, outcome):
    scripted.script = [answer]
    if isinstance(outcome, bytes):
        assert scripted._readParam(0x05, None) == outcome
    else:
        with pytest.raises(H.DriverException) as e:
            scripted._readParam(0x05, None)
        assert str(e.value) == outcome


def test_size_limits(scripted, H):
    scripted.script = [reply(0x23)]
    assert scripted._iolCmd(0x23, bytes(253)) == b""
    assert scripted.sent[0][0] == 255
    texts = {254: "IQI communication send data size does not fit the length byte, more than 253 Bytes: 254 Bytes",
             255: "IQI communication send data size is too big, more than 254 Bytes: 255 Bytes",
             1000: "IQI communication send data size is too big, more than 254 Bytes: 1000 Bytes"}
    for n, text in texts.items():
        with pytest.raises(H.DriverException) as e:
            scripted._iolCmd(0x23, bytes(n))
        assert str(e.value) == text
    assert len(scripted.sent) == 1


@pytest.mark.parametrize("n, text", [
    (251, "IQI communication send data size does not fit the length byte, more than 253 Bytes: 254 Bytes"),
    (252, "IQI communication send data size is too big, more than 254 Bytes: 255 Bytes"),
    (100000, "IQI communication send data size is too big, more than 254 Bytes: 100003 Bytes")])
def test_an_isdu_write_too_long_for_a_request_is_refused_before_anything_is_sent(scripted, H, n, text):
    # The request is index (2 bytes), subindex and the value.
    with pytest.raises(H.DriverException) as e:
        scripted.write(0, 24, 0, bytes(n), None)
    assert str(e.value) == text and scripted.sent == []


@pytest.mark.parametrize("call, error", [
    (lambda m: m._iolCmd(256), ValueError),
    (lambda m: m._iolCmd(-1), ValueError),
    (lambda m: m._iolCmd("x"), TypeError),
    (lambda m: m._iolCmd(0x22, "text"), TypeError),
    (lambda m: m._readParam(2 ** 80, None), ValueError),
    (lambda m: m._calc6bitChecksum(b"\x01"), ValueError),
    (lambda m: m._calc6bitChecksum(None), TypeError),
])
def test_hostile_arguments_send_nothing(scripted, call, error):
    with pytest.raises(error):
        call(scripted)
    assert scripted.sent == []


def test_checksum_examples(K):
    f = K.Iq2MasterDriver._calc6bitChecksum
    assert f(bytes.fromhex("03401205")) == 0x03
    assert f(bytes.fromhex("0440110501")) == 0x22
    assert f(bytes.fromhex("03C07F01")) == 0x24
    assert f(bytes.fromhex("034F922A")) == 0x0F


def test_a_hook_that_raises_passes_its_error_and_frees_the_lock(scripted):
    scripted.script = [KeyError("boom")]
    with pytest.raises(KeyError):
        scripted._readParam(0x05, None)
    assert not scripted._threadLock.locked()


def test_no_lock_leaves_the_master_lock_alone(scripted):
    scripted.script = [reply(0x22, b"\x05"), reply(0x22, b"\x05")]
    with scripted._threadLock:
        assert scripted._iolCmd(0x22, b"", None, True) == b"\x05"
    got = []
    scripted._threadLock.acquire()
    t = threading.Thread(target=lambda: got.append(scripted._iolCmd(0x22)))
    t.start()
    t.join(0.2)
    assert t.is_alive() and not got
    scripted._threadLock.release()
    t.join(5)
    assert got == [b"\x05"]
