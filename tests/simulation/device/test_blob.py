"""The BLOB channel on index 50: uploads, downloads, checksums and refusals."""
import zlib

import pytest

from sim_fakes import H


@pytest.fixture
def core(make_core):
    c = make_core(profiles=[0x31], blobIds=[-1, -5, 5, 7])
    c.setChunkDuration(0)
    return c


def start(core, bid):
    return core.write(50, 0, b"\xf1" + (bid & 0xFFFF).to_bytes(2, "big"))


def refused(code, call, *args):
    with pytest.raises(H.IOLinkException) as e:
        call(*args)
    assert e.value.code == code


def upload(core, bid, data):
    core.setBlobRead(bid, data)
    start(core, -abs(bid))
    head = core.read(50)
    segments = []
    while True:
        seg = core.read(50)
        segments.append(seg)
        if seg[0] == 0x30:
            break
    checksum = core.read(50)
    assert core.write(50, 0, b"\xf2") == 0
    return head, segments, checksum


@pytest.mark.parametrize("size, counters", [(0, [0x30]), (200, [0x30]), (201, [0x20, 0x30]),
                                            (200 * 17 + 3, list(range(0x20, 0x30)) + [0x20, 0x30])])
def test_upload(core, size, counters):
    data = bytes(i % 251 for i in range(size))
    head, segments, checksum = upload(core, 5, data)
    assert head == b"\x10" + size.to_bytes(4, "big")
    assert [s[0] for s in segments] == counters
    assert b"".join(s[1:] for s in segments) == data
    assert checksum == b"\x40" + zlib.crc32(data).to_bytes(4, "big")


def download(core, bid, data, segs=None):
    start(core, bid)
    reply = core.read(50)
    chunks = [data[i:i + 200] for i in range(0, len(data), 200)]
    full = chunks if len(data) % 200 else chunks + [b""]
    for k, chunk in enumerate(full[:-1]):
        assert core.write(50, 0, bytes([0x20 + k % 16]) + chunk) == 0
    core.write(50, 0, b"\x30" + full[-1])
    core.write(50, 0, b"\x40" + zlib.crc32(data).to_bytes(4, "big"))
    core.write(50, 0, b"\xf2")
    return reply


@pytest.mark.parametrize("size", [0, 5, 200, 400, 200 * 18 + 1])
def test_download(core, size):
    data = bytes((7 * i) % 256 for i in range(size))
    core.setBlobRead(5, b"old")
    assert download(core, 5, data) == bytes.fromhex("11000186a0c9")
    assert core.getBlobWritten(5) == core.getBlobWritten(-5) == data
    assert b"".join(seg[1:] for seg in upload(core, 5, core.getBlobWritten(5))[1]) == data


def test_download_start_replies(make_core):
    core = make_core(profiles=[0x31], blobIds=[5])
    start(core, 1)
    assert core.read(50) == bytes.fromhex("11003d0900c9")
    core.write(50, 0, b"\xf0")
    core._maxBlobSize = {5: 1000}
    start(core, 5)
    assert core.read(50) == b"\x11" + (1000).to_bytes(4, "big") + b"\xc9"


def test_segment_counters(core):
    start(core, 5)
    core.read(50)
    refused(0x8030, core.write, 50, 0, b"\x21" + bytes(200))
    core.write(50, 0, b"\x20" + bytes(200))
    core.write(50, 0, b"\x20" + b"\x01" * 200)
    assert core.getBlobWritten(5) == b"\x01" * 200
    for k in range(1, 16):
        core.write(50, 0, bytes([0x20 + k]) + bytes(200))
    assert core._blobState == 2
    core.write(50, 0, b"\x2f" + b"\x02" * 200)
    assert core.getBlobWritten(5)[-200:] == b"\x02" * 200


def test_checksum_mismatch_then_match(core):
    start(core, 5)
    core.read(50)
    core.write(50, 0, b"\x30abc")
    refused(0x8040, core.write, 50, 0, b"\x40\x00\x00\x00\x00")
    assert core._blobState == 19
    refused(0x8020, core.read, 50)
    core.write(50, 0, b"\x40" + zlib.crc32(b"abc").to_bytes(4, "big"))
    assert core._blobState == 18 and core.read(50)[0] == 0x40


def test_start_and_end_rules(make_core):
    core = make_core(profiles=[0x30], blobIds=[-1])
    start(core, -1)
    assert core._blobId == -1 and core.read(49) == b"\xff\xff"
    refused(0x8022, start, core, -1)
    refused(0x8030, core.write, 50, 0, b"\xf2")
    core.write(50, 0, b"\xf0")
    refused(0x8030, core.write, 50, 0, b"\xf0")
    refused(0x8020, core.read, 50)
    assert core.read(49) == b"\x00\x00"
    refused(0x8030, start, core, 1)
    refused(0x8030, start, core, 3)
    upload(core, -1, b"x" * 10)
    refused(0x8020, core.read, 50)


@pytest.mark.parametrize("request_", [b"", b"\x99", b"\xf1\x00", b"\x40\x00\x00\x00\x00", b"\x20" + bytes(5), None])
def test_other_requests(core, request_):
    refused(0x8040, core.write, 50, 0, request_)


def test_segment_read_during_a_download_and_writes_during_an_upload(core):
    start(core, 5)
    core.read(50)
    refused(0x8020, core.read, 50)
    core.write(50, 0, b"\xf0")
    core.setBlobRead(5, b"data")
    start(core, -5)
    core.read(50)
    refused(0x8040, core.write, 50, 0, b"\x30abc")
    assert core.getBlobWritten(5) == b"data"


def test_pause_per_segment(core, monkeypatch):
    import time
    pauses = []
    monkeypatch.setattr(time, "sleep", pauses.append)
    core.setChunkDuration("0.25")
    upload(core, 5, bytes(450))
    assert pauses == [0.25] * 3
    pauses.clear()
    download(core, 5, bytes(450))
    assert pauses == [0.25] * 2


def test_index_50_without_channel_is_an_ordinary_index(make_core):
    core = make_core()
    refused(0x8011, core.read, 50)
    c2 = make_core(profiles=[0x31], blobIds=[5])
    refused(0x8012, c2.read, 50, 1)


def test_failing_checksum_hook_changes_nothing(core):
    def bad(data):
        raise RuntimeError("crc")
    core.iodd.profiles._crc = bad
    start(core, 5)
    core.read(50)
    core.write(50, 0, b"\x30ab")
    with pytest.raises(RuntimeError):
        core.write(50, 0, b"\x40\x00\x00\x00\x00")
    assert core._blobState == 19


@pytest.mark.parametrize("seed", range(5))
def test_random_requests_keep_the_channel_sound(core, seed):
    import random
    rnd = random.Random(seed)
    firsts = [0xF0, 0xF1, 0xF2, 0x20, 0x21, 0x2F, 0x30, 0x40, 0x00, 0x99]
    for _ in range(400):
        if rnd.random() < 0.3:
            try:
                core.read(50)
            except H.IOLinkException as e:
                assert e.code == 0x8020
            continue
        first = rnd.choice(firsts)
        size = rnd.choice([0, 1, 2, 4, 5, 200, 201, 202])
        body = bytes([first]) + bytes(rnd.randrange(256) for _ in range(size))
        if first == 0xF1 and rnd.random() < 0.7:
            body = b"\xf1" + rnd.choice([5, -5, 7, -1, 1]).to_bytes(2, "big", signed=True)
        try:
            assert core.write(50, 0, body) == 0
        except H.IOLinkException as e:
            assert e.code in (0x8022, 0x8030, 0x8040)
        assert core._blobState in range(20) and (core._blobId == 0) == (core._blobState == 0)
