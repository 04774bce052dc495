import random

import pytest

from tarnvik.base import _KavrelBase as K

Kv = K.Kavrel


def page_of(vendor=0x0123, device=0x000102, rev=0x11, pd_in=0x48, pd_out=0x82, master=0x17, minimum=0x40, cap=0x1B):
    return bytes([0, master, minimum, cap, rev, pd_in, pd_out, vendor >> 8, vendor & 0xFF,
                  device >> 16, (device >> 8) & 0xFF, device & 0xFF, 0, 0, 0, 0])


@pytest.mark.parametrize("args, octet", [
    ((0,), 0), ((None,), 0), ((0, True), 0), ((None, True), 0), ((16,), 16), ((8, True), 72),
    ((17,), 130), ((24,), 130), ((32, True), 195), ((256,), 159), ((1,), 1),
])
def test_encode_pd_length(args, octet):
    assert Kv.encodePdLength(*args) == octet


@pytest.mark.parametrize("bits", [257, 1000, -1, 2**70])
def test_encode_pd_length_refuses_lengths_the_octet_cannot_hold(bits):
    with pytest.raises(ValueError):
        Kv.encodePdLength(bits)


def test_encode_pd_length_needs_an_integer():
    with pytest.raises(TypeError):
        Kv.encodePdLength(8.5)


@pytest.mark.parametrize("bits", range(1, 257))
def test_pd_length_round_trip(bits):
    record, bit_length = Kv.parsePdLength(Kv.encodePdLength(bits))
    assert record["Byte Length"] == (bits + 7) // 8
    if bits <= 16:
        assert bit_length == bits


@pytest.mark.parametrize("octet, is_in, record, bits", [
    (0, False, {"Type": "none", "Byte Length": 0}, 0),
    (0, True, {"Type": "none", "Byte Length": 0, "SIO Supported": False}, 0),
    (0x48, True, {"Type": "8 bits", "Byte Length": 1, "SIO Supported": True}, 8),
    (0x10, False, {"Type": "16 bits", "Byte Length": 2}, 16),
    (0x0B, False, {"Type": "11 bits", "Byte Length": 2}, 11),
    (0x82, False, {"Type": "3 octets", "Byte Length": 3}, 24),
    (0xC1, True, {"Type": "2 octets", "Byte Length": 2, "SIO Supported": True}, 16),
    (0xC1, False, {"Type": "2 octets", "Byte Length": 2}, 16),
    (0x80, False, {"Type": "1 octets", "Byte Length": 1}, 8),
    (0x11, False, {"Type": "17 bits", "Byte Length": 3}, 17),
    (0x148, True, {"Type": "8 bits", "Byte Length": 1, "SIO Supported": True}, 8),
    (-1, True, {"Type": "32 octets", "Byte Length": 32, "SIO Supported": True}, 256),
])
def test_parse_pd_length(octet, is_in, record, bits):
    got = Kv.parsePdLength(octet, is_in)
    assert got == (record, bits)
    assert list(got[0]) == list(record)


@pytest.mark.parametrize("octet, ms, text", [
    (0, None, "none"), (0x17, 2.3000000000000003, "2.3ms"), (0x40, 6.4, "6.4ms"), (0x64, 20.8, "20.8ms"),
    (0x80, 32.0, "32.0ms"), (0xBF, 132.8, "132.8ms"), (0x3F, 6.300000000000001, "6.3ms"),
    (0xFF, -1, "invalid (255)"), (0xC0, -1, "invalid (192)"), (0x100, 0.0, "0.0ms"), (True, 0.1, "0.1ms"),
])
def test_parse_cycle_time(octet, ms, text):
    assert Kv.parseCycleTimeMs(octet) == (ms, text)
    assert Kv.parseCycleTime(octet) == text


def test_cycle_times_follow_the_formula_for_every_octet():
    for octet in range(1, 256):
        m, base = octet & 0x3F, octet >> 6
        ms = [0.1 * m, 6.4 + 0.4 * m, 32 + 1.6 * m, None][base]
        got_ms, text = Kv.parseCycleTimeMs(octet)
        if ms is None:
            assert (got_ms, text) == (-1, "invalid (%d)" % octet)
        else:
            assert got_ms == ms and text == "%.1fms" % ms


@pytest.mark.parametrize("value, text", [(0x10, "1.0"), (0x11, "1.1"), (0x1A, "1.10"), (0x123, "18.3"),
                                         (2**70 + 0x21, "%d.1" % (2**66 + 2))])
def test_parse_iol_rev(value, text):
    assert Kv.parseIolRev(value) == text


@pytest.mark.parametrize("call", [lambda: Kv.parseCycleTimeMs(1.5), lambda: Kv.parsePdLength("1"),
                                  lambda: Kv.parseIolRev(None), lambda: Kv.parseCycleTime(None)])
def test_decoders_refuse_non_integers(call):
    with pytest.raises(TypeError):
        call()


def test_to_str():
    class Text(str):
        pass
    t = Text("x")
    assert Kv.toStr(t) is t
    assert Kv.toStr(b"abc") == "abc"
    with pytest.raises(UnicodeDecodeError):
        Kv.toStr(b"\xff")
    with pytest.raises(AttributeError):
        Kv.toStr(5)


def test_page_record():
    record, pd_in, pd_out, master_ms = Kv.parseDirectParameterPage(page_of())
    assert (record["Vendor ID"], record["Device ID"]) == (291, 258)
    assert list(record) == ["Device ID", "Vendor ID", "IO-Link Version ID", "Master Cycle Time", "Min Cycle Time",
                            "Process Data Input Length", "Process Data Output Length", "Frame Capability"]
    assert record["IO-Link Version ID"] == "1.1"
    assert (record["Master Cycle Time"], record["Min Cycle Time"]) == ("2.3ms", "6.4ms")
    assert record["Process Data Input Length"] == {"Type": "8 bits", "Byte Length": 1, "SIO Supported": True}
    assert record["Process Data Output Length"] == {"Type": "3 octets", "Byte Length": 3}
    assert record["Frame Capability"] == K.Halvix.parseMseqCapability(0x1B, 1, 3)
    assert (pd_in, pd_out, master_ms) == (1, 3, 2.3000000000000003)


@pytest.mark.parametrize("master, ms", [(0, None), (0xFF, -1)])
def test_page_without_a_valid_master_cycle_time(master, ms):
    record, _, _, got = Kv.parseDirectParameterPage(page_of(master=master))
    assert got == ms and record["Master Cycle Time"] == Kv.parseCycleTime(master)


@pytest.mark.parametrize("length, vendor, device", [(7, 0, 0), (8, 1, 0), (9, 0x0123, 0), (11, 0x0123, 1),
                                                    (12, 0x0123, 0x0102)])
def test_short_pages_decode_the_octets_present(length, vendor, device):
    page = page_of()[:length]
    for form in (page, list(page)):
        record = Kv.parseDirectParameterPage(form)[0]
        assert (record["Vendor ID"], record["Device ID"]) == (vendor, device)


@pytest.mark.parametrize("page", [b"", b"\x00" * 6, [0] * 5, "", "abcdef", bytearray(3)])
def test_pages_shorter_than_seven_octets(page):
    with pytest.raises(IndexError):
        Kv.parseDirectParameterPage(page)


@pytest.mark.parametrize("page, error", [
    (None, TypeError), (5, TypeError), ([0, 0, 0, 0, 0, 0, 0, 300, 1], ValueError),
    ([0, 0, 0, 0, 0, 0, 0, "a", 1], TypeError), ("\0" * 7 + "\u0123", ValueError),
    ([0, 1.5, 0, 0, 0, 0, 0], TypeError), ([0, 0, 0, 0, 0, None, 0], TypeError),
])
def test_odd_pages_fail_with_python_errors(page, error):
    with pytest.raises(error):
        Kv.parseDirectParameterPage(page)


def test_text_pages_decode_like_their_code_points():
    page = page_of()
    assert Kv.parseDirectParameterPage("".join(map(chr, page))) == Kv.parseDirectParameterPage(page)


@pytest.mark.parametrize("sub, expected", [
    (1, 0x9A), (8, 0x9A), (15, 0x9A), (2, Kv.parseCycleTime(0x9A)), (3, Kv.parseCycleTime(0x9A)),
    (4, K.Halvix.parseMseqCapability(0x9A, 0, 0)), (5, "9.10"), (6, Kv.parsePdLength(0x9A, True)[0]),
    (7, Kv.parsePdLength(0x9A)[0]), (None, 0x9A),
])
def test_one_sub_index(sub, expected):
    assert Kv.parseDirectParameterPage(bytes([0x9A, 1]), sub) == expected
    assert Kv.parseDirectParameterPage([0x9A], subIdx=sub) == expected


def test_one_sub_index_of_an_empty_page():
    with pytest.raises(IndexError):
        Kv.parseDirectParameterPage(b"", 3)


def test_random_pages_decode_alike_in_every_form():
    rng = random.Random(20261214)
    for _ in range(3000):
        page = bytes(rng.randrange(256) for _ in range(rng.choice([7, 9, 12, 16, 16, 16, 32])))
        expected = Kv.parseDirectParameterPage(page)
        record, pd_in, pd_out, _ = expected
        assert record["Vendor ID"] == int.from_bytes(page[7:9], "big")
        assert record["Device ID"] == int.from_bytes(page[9:12], "big")
        assert (pd_in, pd_out) == (record["Process Data Input Length"]["Byte Length"],
                                   record["Process Data Output Length"]["Byte Length"])
        for form in (bytearray(page), list(page), tuple(page), memoryview(page), "".join(map(chr, page))):
            assert Kv.parseDirectParameterPage(form) == expected


def test_random_garbage_never_crashes():
    rng = random.Random(7)
    atoms = [0, 1, 255, 256, -1, 2**65, 1.5, None, "a", b"x", [], True]
    for _ in range(3000):
        page = [rng.choice(atoms) if rng.random() < 0.2 else rng.randrange(256) for _ in range(rng.randrange(14))]
        try:
            Kv.parseDirectParameterPage(page, rng.choice([0, 0, 0, 2, 4, 6]))
        except (TypeError, ValueError, IndexError, OverflowError):
            pass
