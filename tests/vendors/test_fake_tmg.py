"""The fake TMG master answers in the wire format that the driver's telegrams are checked against."""

import pytest

import tarnvik.base.Halvix as H
from fake_tmg import Faults, FakeTmg, Spoiler, crc16, ds_image, tg


def test_image_and_crc_of_the_wire_examples():
    assert crc16(b"123456789", 0xFFFF) == 0x29B1
    assert crc16(b"123456789", 0) == 0x31C3
    obj = [(0x10, 0, b"\xab\xcd")]
    assert ds_image(0x1234, 0x56789A, 0x01020304, obj).hex(" ").upper() == \
        "E2 BC 13 00 01 02 03 04 12 34 56 78 9A 00 00 10 00 00 02 AB CD"
    assert ds_image(0x1234, 0x56789A, 0x01020304, obj, v3=True).hex(" ").upper() == \
        "EA AE 41 1F 01 06 00 01 02 03 04 12 34 56 78 9A 00 00 00 00 10 00 02 AB CD"


@pytest.mark.parametrize("ip, retPort, want", [
    (False, True, (b"\xaa\xbb", 0x10, 2)),
    (False, None, (b"\x02\xaa\xbb", 0x10, None)),
    (True, None, (b"\xaa\xbb", 0x10, 2)),
])
def test_reply_split_per_transport(ip, retPort, want):
    m = FakeTmg(ip=ip)
    m.expect(tg(0x10, 2), bytes.fromhex("07 00 02 10 02 AA BB"))
    assert m.process(tg(0x10, 2), retPort=retPort) == want
    assert m.done()


@pytest.mark.parametrize("reply, exc, text", [
    ("06 00 02 02 04 05", H.DriverException, "Unexpected master error code M1: 5"),
    ("05 00 02 02 04", H.DriverException, "Unexpected response M1: 02.04"),
    ("07 00 02 02 04 80 11", H.IOLinkException, None),
    ("07 00 03 10 04 80 11", H.DriverException, "Invalid data format: 07.00.03.10.04.80.11"),
    ("09 00 02 10 04 80 11", H.DriverException, "Wrong data length: 7/9 Bytes"),
])
def test_error_replies(reply, exc, text):
    m = FakeTmg()
    m.expect(tg(0x10, 4), bytes.fromhex(reply))
    with pytest.raises(exc) as e:
        m.process(tg(0x10, 4), retPort=True)
    if text:
        assert str(e.value) == text
    else:
        assert e.value.code == 0x8011


def test_a_request_that_differs_is_refused():
    m = FakeTmg()
    m.expect(tg(0x0A, 1))
    with pytest.raises(AssertionError, match="05 00 02 0A 02"):
        m.answer(tg(0x0A, 2))


def test_model_all_ports_and_pd_out():
    m = FakeTmg(num_ports=2)
    m.ports[0].pdin, m.ports[0].status = b"\xaa\xbb", 8
    m.ports[1].pdin, m.ports[1].status = b"\xcc\xdd", 9
    m.ports[0].pin2, m.ports[0].pin2_status = b"\x01", 8
    m.ports[1].pin2, m.ports[1].pin2_status = b"\x00", 8
    assert m.answer(tg(0x0A, 0xFF)) == tg(0x0A, 0xFF, bytes.fromhex("03 AA BB 08 03 CC DD 09 02 01 08 02 00 08"))
    m.answer(bytes.fromhex("0B 00 02 0B FF 01 05 00 00 01 01"))
    assert m.ports[0].pdout == b"\x05" and m.ports[1].pin2 == b"\x01"


def test_model_download_then_upload():
    m = FakeTmg(num_ports=1)
    image = ds_image(1, 2, 3, [(0x10, 0, bytes(20))])
    assert m.answer(tg(0x18, 0)) == tg(0x18, 0, b"\x00\x10\x00")
    m.answer(tg(0x17, 0, b"\x00\x10\x00" + image[:16]))
    m.answer(tg(0x17, 0, b"\x81" + len(image[16:]).to_bytes(2, "little") + image[16:]))
    m.send(tg(0x16, 0))
    chunks = [m.recv() for _ in range(len(m.pending))]
    assert b"".join(c[8:] for c in chunks) == image
    assert chunks[-1][5] & 0x80


# ---- the fault mode ----

READ = tg(0x0A, 1)


def spoiled(kind, seed=5):
    """The deliveries of one read reply under a fault of `kind`."""
    fake = FakeTmg()
    fake.ports[1].pdin, fake.ports[2].pdin = b"\x11\x22\x33", b"\x44\x55\x66"
    faults = Faults(seed, kinds=(kind,), rate=1.0)
    return fake.answer(READ), faults.plan(READ, fake.answer(READ), fake), faults


@pytest.mark.parametrize("kind, check", [
    ("drop", lambda r, out: out == []),
    ("duplicate", lambda r, out: [d for _, d in out] == [r, r]),
    ("delay", lambda r, out: [d for _, d in out] == [r] and out[0][0] != 0),
    ("truncate", lambda r, out: len(out) == 1 and r.startswith(out[0][1]) and len(out[0][1]) < len(r)),
    ("code", lambda r, out: out[0][1][3] != r[3] and out[0][1][:3] + out[0][1][4:] == r[:3] + r[4:]),
    ("port", lambda r, out: out[0][1][4] != 1 and out[0][1][3] == 0x0A),
    ("garbage", lambda r, out: out[0][1].endswith(r) and len(out[0][1]) > len(r)),
    ("cut", lambda r, out: b"".join(d for _, d in out) == r),
    ("length", lambda r, out: out[0][1][2:] == r[2:] and out[0][1][:2] != r[:2]),
])
def test_each_fault_kind_spoils_as_described(kind, check):
    reply, out, faults = spoiled(kind)
    assert check(reply, out), out
    assert faults.counts == {kind: 1}


def test_flips_are_recorded_and_the_mode_is_seeded():
    reply, out, faults = spoiled("flip")
    (_, data), = out
    assert faults.flips == [data] and bin(int.from_bytes(data, "big") ^ int.from_bytes(reply, "big")).count("1") == 1
    runs = []
    for _ in range(2):
        mode = Faults(9, Faults.USB)
        runs.append([mode.plan(READ, reply, FakeTmg()) for _ in range(200)])
    assert runs[0] == runs[1] and sum(p != [(0.0, reply)] for p in runs[0]) in range(5, 45)


def test_held_pieces_wait_for_a_request_of_another_code_or_port():
    sent = []
    faults = Faults(1, kinds=("delay",), rate=1.0)
    faults.rng.choice = lambda seq: None if None in seq else seq[0]
    spoiler = Spoiler(faults, lambda data, to: sent.append(data))
    model = FakeTmg()
    spoiler.reply(READ, [b"late"], "driver", model)
    faults.on = False
    spoiler.reply(READ, [b"same"], "driver", model)
    spoiler.reply(tg(0x0A, 2), [b"other"], "driver", model)
    assert sent == [b"same", b"late", b"other"] and spoiler.idle()

