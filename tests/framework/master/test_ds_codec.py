import random
import struct

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
M = K.IoddMasterDriver


@pytest.mark.parametrize("data", [b"", b"\x00\x00", b"\x00", b"\x00\x00\x10\x01\x02", bytearray(b"\x00\x00\xff")])
def test_decode_empty(data):
    assert M._decodeDS(data, "big") == ([], {})


def test_decode_entries():
    data = bytes.fromhex("0010 00 02 aabb 0011 01 00 0010 00 01 cc 0000 ff")
    index_list, dsdata = M._decodeDS(data, "big")
    assert index_list == [(16, 0), (17, 1), (16, 0)]
    assert all(type(k) is tuple for k in index_list)
    assert dsdata == {16: {0: b"\xcc"}, 17: {1: b""}}


def test_decode_little_endian_and_input_kind():
    index_list, dsdata = M._decodeDS(bytearray.fromhex("3412 05 01 7f"), "little")
    assert index_list == [(0x1234, 5)] and dsdata == {0x1234: {5: bytearray(b"\x7f")}}
    assert type(dsdata[0x1234][5]) is bytearray
    assert type(M._decodeDS(memoryview(b"\x00\x01\x00\x00"), "big")[1][1][0]) is bytes


def test_decode_entry_that_claims_too_much():
    with pytest.raises(H.DriverException) as err:
        M._decodeDS(bytes.fromhex("0010 00 03 aabb"), "big")
    assert str(err.value) == "Data storage too short: 3/7 Bytes"


@pytest.mark.parametrize("tail", [b"\x01", b"\x00\x10", b"\x00\x10\x00"])
def test_decode_truncated_tail(tail):
    with pytest.raises(IndexError):
        M._decodeDS(b"\x00\x10\x00\x00" + tail, "big")


@pytest.mark.parametrize("endian", ["BIG", "", None, b"big"])
def test_decode_bad_byte_order(endian):
    with pytest.raises(ValueError):
        M._decodeDS(b"\x00\x10\x00\x00", endian)


@pytest.mark.parametrize("data", ["0010", [0, 16, 0, 0], None, 16])
def test_decode_refuses_non_bytes(data):
    with pytest.raises(TypeError):
        M._decodeDS(data, "big")


def test_encode():
    assert M._encodeDS([], {}, ">H") == b""
    assert M._encodeDS([(0x1234, 1)], {0x1234: {1: b"\xaa"}}, ">H") == bytes.fromhex("1234 01 01 aa")
    assert M._encodeDS([(0x1234, 1)], {0x1234: {1: bytearray(b"")}}, "<H") == bytes.fromhex("3412 01 00")
    ds = {16: {0: b"ab", 2: b"c"}}
    assert M._encodeDS([[16, 2], (16, 0), (16, 2)], ds, ">H") == bytes.fromhex("0010 02 01 63 0010 00 02 6162 "
                                                                              "0010 02 01 63")


@pytest.mark.parametrize("index_list, dsdata, endian, error", [
    ([(0, 1)], {0: {1: b"x"}}, ">H", ValueError),
    ([(1, 2)], {1: {}}, ">H", KeyError),
    ([(1, 2)], {}, ">H", KeyError),
    ([1], {1: {2: b""}}, ">H", TypeError),
    ([(1, 2, 3)], {1: {2: b""}}, ">H", ValueError),
    ([(1,)], {1: {2: b""}}, ">H", ValueError),
    ([(65536, 0)], {65536: {0: b""}}, ">H", struct.error),
    ([(-1, 0)], {-1: {0: b""}}, ">H", struct.error),
    ([(1, 256)], {1: {256: b""}}, ">H", struct.error),
    ([(1, -1)], {1: {-1: b""}}, ">H", struct.error),
    ([(1, 0)], {1: {0: bytes(256)}}, ">H", struct.error),
    ([(1.5, 0)], {1.5: {0: b""}}, ">H", struct.error),
    ([(1, 0)], {1: {0: "text"}}, ">H", TypeError),
    ([(1, 0)], {1: {0: [1, 2]}}, ">H", TypeError),
    ([(1, 0)], {1: {0: b""}}, ">I", struct.error),
    ([(1, 0)], {1: {0: b""}}, None, TypeError),
    ([(1, 0)], {1: {0: b""}}, "big", struct.error),
    (None, {}, ">H", TypeError),
])
def test_encode_refusals(index_list, dsdata, endian, error):
    with pytest.raises(error):
        M._encodeDS(index_list, dsdata, endian)


def test_encode_index_zero_message():
    with pytest.raises(ValueError, match="index 0"):
        M._encodeDS([(1, 0), (0, 0)], {1: {0: b""}, 0: {0: b""}}, "<H")


def test_encode_with_a_changing_index_list():
    ds = {1: {0: b"a"}}
    keys = [(1, 0)]

    def grow():
        for k in keys:
            if len(keys) < 3:
                keys.append((1, 0))
            yield k

    assert M._encodeDS(grow(), ds, ">H") == bytes.fromhex("0001 00 01 61") * 3


def random_entries(rng):
    pairs, dsdata = [], {}
    for _ in range(rng.randrange(0, 12)):
        index = rng.choice([1, 2, 0x10, 0xFF, 0x1234, 0xFFFF, rng.randrange(1, 0x10000)])
        sub = rng.randrange(0, 256)
        data = bytes(rng.randrange(256) for _ in range(rng.choice([0, 1, 2, 17, 255])))
        pairs.append((index, sub))
        dsdata.setdefault(index, {})[sub] = data
    return pairs, dsdata


@pytest.mark.parametrize("order, fmt", [("big", ">H"), ("little", "<H")])
def test_round_trip(order, fmt):
    rng = random.Random(20240611)
    for _ in range(300):
        pairs, dsdata = random_entries(rng)
        encoded = M._encodeDS(pairs, dsdata, fmt)
        index_list, decoded = M._decodeDS(encoded, order)
        assert index_list == pairs
        assert decoded == dsdata


def test_decode_never_reads_past_the_input():
    rng = random.Random(7)
    outcomes = set()
    for _ in range(3000):
        data = bytes(rng.randrange(256) for _ in range(rng.randrange(0, 40)))
        if rng.random() < 0.5 and data:
            data = bytes([0x01]) + data[1:]
        for order in ("big", "little"):
            try:
                index_list, dsdata = M._decodeDS(data, order)
            except H.DriverException as e:
                assert str(e).startswith("Data storage too short: ")
                outcomes.add("short")
                continue
            except IndexError:
                outcomes.add("tail")
                continue
            outcomes.add("ok")
            # What decodes re-encodes to the decoded prefix of the input.
            if all(i for i, _ in index_list) and len(set(index_list)) == len(index_list):
                fmt = ">H" if order == "big" else "<H"
                again = M._encodeDS(index_list, dsdata, fmt)
                assert data.startswith(again)
    assert outcomes == {"ok", "short", "tail"}
