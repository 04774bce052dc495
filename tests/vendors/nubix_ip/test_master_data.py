"""ISDU, page 1 and process data of a connected Nubix IP master."""
import pytest

from fake_nubix import PAGE, frame, pd


@pytest.fixture
def quiet(master, fake):
    del fake.requests[:]
    return master


@pytest.mark.parametrize("chunk, sends", [(16, 1), (1, 16), (5, 4)])
def test_page1_in_chunks(quiet, fake, chunk, sends):
    fake.nubix.page_chunk = chunk
    assert quiet.read(1, 0) == PAGE[:16]
    assert fake.requests == [frame(1, bytes([i])) for i in range(0, 16, chunk)]
    assert len(fake.requests) == sends


def test_one_page1_byte(quiet, fake):
    assert quiet.read(1, 0, 2) == PAGE[2:3]
    assert fake.requests == [frame(1, b"\x02")]


def test_page1_without_data_fails(quiet, fake, H):
    fake.nubix.page = bytearray()
    with pytest.raises(H.DriverException, match=r"^Failed command 0x1: empty reply$"):
        quiet.read(1, 0)
    assert len(fake.requests) == 1


def test_isdu_read_and_write_frames(quiet, fake):
    assert quiet.read(1, 0x10) == b"Vendor"
    assert quiet.write(1, 0x18, 0, b"\xaa\xbb", None) == 0
    assert quiet.write(1, 0x18, 0, b"", None) == 0
    assert fake.requests == [bytes.fromhex("0408100000010000"), bytes.fromhex("040a1800000000 02aabb".replace(" ", "")),
                             bytes.fromhex("0408180000000000")]
    assert fake.nubix.isdu[(0x18, 0)] == b""


@pytest.mark.parametrize("args, error", [((1, 0x10000), OverflowError), ((1, -1), OverflowError), ((1, 16, 256), OverflowError),
                                         ((1, "16"), TypeError), ((1, 16.0), TypeError), ((1, None), TypeError)])
def test_read_arguments(quiet, fake, args, error):
    with pytest.raises(error):
        quiet.read(*args)
    assert fake.requests == []


@pytest.mark.parametrize("data, error", [(bytes(248), OverflowError), ("text", TypeError), (None, TypeError), (5, TypeError)])
def test_write_arguments(quiet, fake, data, error):
    with pytest.raises(error):
        quiet.write(1, 0x18, 0, data, None)
    assert fake.requests == []


def test_isdu_error_reaches_the_caller(quiet, fake, H):
    with pytest.raises(H.IOLinkException):
        quiet.read(1, 0x77)


def test_process_data(quiet, fake):
    assert quiet.readProcessData([1], None) is None
    fake.before = [pd(b"\x05\x06")]
    quiet.read(1, 0x10)
    assert quiet.readProcessData([1], None, True) == b"\x05\x06"
    assert quiet.writeProcessData([1], b"\x12\x34", None) == 1
    assert fake.requests[-1] == bytes.fromhex("060600021234") and fake.nubix.pd_out == b"\x12\x34"
    fake.nubix.write_ack = b""
    assert quiet.writeProcessData([1], b"", None) == 0


def test_transfer_returns_what_was_cached(quiet, fake):
    fake.before = [pd(b"\x01")]
    quiet.read(1, 0x10)
    del fake.requests[:]
    assert quiet.transferProcessData([1], b"\x09", None) == b"\x01"
    assert fake.requests == [bytes.fromhex("0605000109")]


@pytest.mark.parametrize("valid, sent", [(1, 0x98), (True, 0x98), (0, 0x99), (None, 0x99), (False, 0x99)])
def test_output_valid_flag(quiet, fake, valid, sent):
    assert quiet.setWriteProcessDataValid(1, valid) == 1
    assert fake.requests == [bytes([8, 3, sent])]


@pytest.mark.parametrize("pd_out, error", [(bytes(252), OverflowError), ("ab", TypeError), ([1, 2], TypeError)])
def test_process_data_arguments(quiet, fake, pd_out, error):
    with pytest.raises(error):
        quiet.writeProcessData([1], pd_out, None)
    assert fake.requests == []


def test_error_reply(quiet, fake, H):
    fake.nubix.errors[6] = 0x21
    with pytest.raises(H.DriverException, match=r"^Failed command 0x6: error 0x21$"):
        quiet.writeProcessData([1], b"\x01", None)


@pytest.mark.parametrize("owner", ["master class", "master", "base class", "base"])
def test_replaced_command_exchange_runs_for_a_read(quiet, fake, K, monkeypatch, owner):
    assert quiet.read(1, 0x10) == b"Vendor"
    calls = []
    cls = K.NubixIpMasterDriver if owner.startswith("master") else K.NubixIpBaseDriver
    own = cls._writeCmdEx
    if owner.endswith("class"):
        monkeypatch.setattr(cls, "_writeCmdEx", lambda self, *a, **k: calls.append(a) or own(self, *a, **k))
    else:
        target = quiet if owner == "master" else quiet.baseDrv
        monkeypatch.setattr(target, "_writeCmdEx", lambda *a, **k: calls.append(a) or own(target, *a, **k),
                            raising=False)
    assert quiet.read(1, 0x10) == b"Vendor"
    assert len(calls) == 1 and 4 in calls[0]
    monkeypatch.undo()
    assert quiet.read(1, 0x10) == b"Vendor"
    assert len(calls) == 1
