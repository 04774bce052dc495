"""Hostile callers: wrong types and odd values give Python errors, never a crash."""
import pytest

from sim_fakes import H, S


@pytest.fixture
def core(make_core):
    return make_core(profiles=[0x31], blobIds=[5])


@pytest.mark.parametrize("call, exc", [
    (lambda c: c.setBlobRead("x", b"a"), TypeError),
    (lambda c: c.setBlobRead(5, "text"), TypeError),
    (lambda c: c.setBlobRead(2 ** 70, b"a"), OverflowError),
    (lambda c: c.setChunkDuration("soon"), ValueError),
    (lambda c: setattr(c, "data", 5), AttributeError),
    (lambda c: setattr(c, "data", {"a": b""}), TypeError),
    (lambda c: setattr(c, "data", {1: "text"}), TypeError),
    (lambda c: setattr(c, "_blockparamState", "x"), TypeError),
    (lambda c: setattr(c, "_maxBlobSize", [1]), AttributeError),
    (lambda c: c.write(2, 0, b"\x01\x02"), H.IOLinkException),
    (lambda c: c.write(50, 0, "\udc80"), TypeError),
    (lambda c: c.getDeviceInfo(["\udc80"]), None),
    (lambda c: c.matchIdentifier("\udc80"), UnicodeEncodeError),
    (lambda c: S.SimCore.read(object(), 1), AttributeError),
])
def test_bad_arguments(core, call, exc):
    if exc is None:
        assert call(core) in (None, {})
        return
    with pytest.raises(exc):
        call(core)


def test_state_replaced_from_a_checksum_hook(core):
    def hook(data):
        S.SimCore.__init__(core, None, None, core.iodd, core.baseDrv)
        return 0
    core.iodd.profiles._crc = hook
    core.write(50, 0, b"\xf1\x00\x05")
    core.read(50)
    core.write(50, 0, b"\x30ab")
    core.write(50, 0, b"\x40\x00\x00\x00\x00")
    assert core._blobState == 0


def test_store_replaced_and_read_back(core):
    core.data = {60: None, 61: {1: b"\x01", 2: None}}
    assert core.data == {60: None, 61: {1: b"\x01", 2: None}}
    core._blockWriteData = {62: bytearray(b"\x02")}
    assert core._blockWriteData == {62: b"\x02"}


def test_callback_that_removes_itself_during_the_write(core):
    calls = []

    def once(*a):
        calls.append(a[2])
        core.setWriteCallback(-1, 0, None)
    core.setWriteCallback(-1, 0, once)
    core.write(24, 0, b"a")
    core.write(24, 0, b"b")
    assert calls == [24]
