"""ISDU read and write of the device core: checks, bit fields of records and arrays, storing, callbacks."""
import _thread
import random
import threading

import bitstring
import pytest

import sim_iodd
from sim_fakes import H

u, rec, arr = sim_iodd.uint, sim_iodd.record, sim_iodd.array

VARIABLES = {
    60: rec("Rec", [("a", 1, 24, 8, "UIntegerT", "rw"), ("b", 2, 8, 16, "UIntegerT", "ro"),
                    ("c", 3, 0, 8, "UIntegerT", "rw")], 32),
    61: rec("Plain", [("a", 1, 24, 8, "UIntegerT", None), ("b", 2, 8, 16, "UIntegerT", None),
                      ("c", 3, 0, 8, "UIntegerT", None), ("d", 4, 0, 2, "UIntegerT", None)], 32),
    62: arr("Arr8", 4, 8),
    63: arr("Arr16", 4, 16),
    64: rec("Nibbles", [("lo", 1, 0, 4, "UIntegerT", None), ("hi", 2, 4, 12, "UIntegerT", None)], 16),
    65: u("Setpoint", 16, valueRange=(0, 1000)),
    66: sim_iodd.string("Name", 16),
    67: u("Secret", 8, rw="wo"),
    68: u("Fixed", 8, rw="ro"),
    69: rec("WithWo", [("x", 1, 8, 8, "UIntegerT", "wo"), ("y", 2, 0, 8, "UIntegerT", None)], 16),
    70: rec("Strs", [("s", 1, 8, 32, "StringT", None), ("n", 2, 0, 8, "UIntegerT", None)], 40),
}


@pytest.fixture
def core(make_core):
    return make_core(variables=dict(VARIABLES))


def code_of(exc):
    return exc.value.code


# --- read ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("index, sub, name, code", [
    (99, 0, "Index not available", 0x8011),
    (65, 1, "Subindex not available", 0x8012),
    (63, 5, "Subindex not available", 0x8012),
    (67, 0, "Access denied", 0x8023),
    (69, 1, "Access denied", 0x8023),
])
def test_read_errors(core, index, sub, name, code):
    core.data = core.data | {63: bytes(8), 69: b"\x01\x02"}
    with pytest.raises(H.IOLinkException, match=name) as e:
        core.read(index, sub)
    assert code_of(e) == code


def test_read_without_access_check_and_whole_records(core):
    core.write(67, 0, b"\x07", simAccessRightsCheck=False)
    assert core.read(67, simAccessRightsCheck=False) == b"\x07"
    core.data = core.data | {69: b"\x01\x02"}
    assert core.read(69) == b"\x01\x02" and core.read(69, 2) == b"\x02"


def test_read_cuts(core):
    core.data = core.data | {63: bytes(range(8)), 64: b"\xab\xcd"}
    assert core.read(63, 1) == b"\x00\x01" and core.read(63, 4) == b"\x06\x07"
    assert core.read(64, 1) == b"\x0d" and core.read(64, 2) == b"\x0a\xbc"


def test_value_kept_per_subindex(core):
    core.data = core.data | {63: {1: b"\x11\x22"}}
    assert core.read(63, 0) == core.read(63, 1) == b"\x11\x22"
    core.readDefaultIfEmpty = core.readZeroIfEmpty = False
    assert core.read(63, 2) is None


def test_empty_values(core, base):
    core.readDefaultIfEmpty = core.readZeroIfEmpty = False
    before = core.stat.receiveDuration.count
    assert core.read(65) is None
    assert core.stat.receiveDuration.count == before + 1
    core.readZeroIfEmpty = True
    assert core.read(65) == b"\x00\x00"


def test_empty_product_name_reads_as_the_first_variant(make_core):
    core = make_core(variants=[{"name": "Variant A", "productId": "VA-1"}, {"name": "B", "productId": "B-2"}],
                     ioddFile="dev.xml", identity={"vendorId": 1, "deviceId": 2})
    assert core.read(18) == b"Variant A" and core.read(19) == b"VA-1"


def test_read_from_a_given_store(core):
    assert core.read(63, 2, data={63: bytes(range(8))}) == b"\x02\x03"
    assert core.read(62, 3, data=b"\x01\x02\x03\x04") == b"\x03"


# --- write -----------------------------------------------------------------------------------------

@pytest.mark.parametrize("index, sub, data, name, code", [
    (99, 0, b"\x01", "Index not available", 0x8011),
    (65, 1, b"\x01", "Subindex not available", 0x8012),
    (62, 5, b"\x01", "Subindex not available", 0x8012),
    (68, 0, b"\x01", "Access denied", 0x8023),
    (60, 2, b"\x01\x02", "Access denied", 0x8023),
    (65, 0, b"\x01", "Parameter length underrun", 0x8034),
    (66, 0, bytes(17), "Parameter length overrun", 0x8033),
    (62, 1, b"\x01\x02", "Parameter length overrun", 0x8033),
    (65, 0, b"\x07\xd0", "Parameter value out of range", 0x8030),
    (62, 1, None, "Parameter length underrun", 0x8034),
])
def test_write_errors_store_nothing(core, index, sub, data, name, code):
    core.data = core.data | {62: b"\x01\x02\x03\x04"}
    before = core.data
    with pytest.raises(H.IOLinkException, match=name) as e:
        core.write(index, sub, data)
    assert code_of(e) == code
    assert core.data == before


def test_string_fill(core):
    core.write(66, 0, b"hello")
    assert core.data[66] == b"hello" + bytes(11)
    core.write(70, 1, b"ab")
    assert core.data[70] == b"ab\0\0\0"


def test_write_none_stores_none(core):
    seen = []
    core.setWriteCallback(65, 0, lambda *a: seen.append(a))
    assert core.write(65, 0, None) == 0
    assert core.data[65] is None and seen == [(None, None, 65, 0, None)]


def test_access_checks_off(core):
    assert core.write(68, 0, b"\x05", simAccessRightsCheck=False) == 0
    core.data = core.data | {60: bytes.fromhex("11223344")}
    core.write(60, 2, b"\xaa\xbb", simAccessRightsCheck=False)
    assert core.data[60] == bytes.fromhex("11aabb44")
    assert core.write(67, 0, b"\x01") == 0


def test_partial_record_write(core):
    core.data = core.data | {60: bytes.fromhex("11223344"), 61: bytes.fromhex("11223344")}
    seen = []
    core.setWriteCallback(60, 0, lambda *a: seen.append(a[4]))
    core.write(60, 0, bytes.fromhex("aabbccdd"))
    assert core.data[60] == bytes.fromhex("aa2233dd") and seen == [core.data[60]]
    core.write(61, 0, bytes.fromhex("aabbccdd"))
    assert core.data[61] == bytes.fromhex("aabbccdd")


def test_subindex_writes(core):
    core.data = core.data | {61: bytes.fromhex("11223344"), 62: bytes.fromhex("01020304")}
    core.write(61, 3, b"\x5a")
    assert core.data[61] == bytes.fromhex("1122335a")
    core.write(61, 4, b"\xff")
    assert core.data[61] == bytes.fromhex("1122335b")
    core.write(62, 1, b"\x09")
    assert core.data[62] == bytes.fromhex("09020304")


def test_subindex_write_into_nothing(core):
    core.write(62, 2, b"\x07")
    assert core.data[62] == bytes.fromhex("00070000")
    core.readZeroIfEmpty = False
    with pytest.raises(H.DriverException, match="Cannot write sub index of empty record or array"):
        core.write(63, 2, b"\x00\x07")


def test_callback_order_and_failure(core):
    core.data = core.data | {61: bytes(4)}
    seen = []
    for key in [(61, 3), (61, 0), (-1, 0)]:
        core.setWriteCallback(*key, lambda addr, port, i, s, d, key=key: seen.append((key, i, s, d)))
    core.write(61, 3, b"\x01")
    assert [k for k, *_ in seen] == [(61, 3), (61, 0), (-1, 0)]
    assert seen[0][1:] == (61, 3, b"\x00\x00\x00\x01")
    seen.clear()
    core.write(65, 0, b"\x00\x01")
    assert [k for k, *_ in seen] == [(-1, 0)]

    def fails(*a):
        raise RuntimeError("boom")
    core.setWriteCallback(61, 0, fails)
    seen.clear()
    assert core.write(61, 3, b"\x02") == 0
    assert [k for k, *_ in seen] == [(61, 3)]
    assert "Simulator write callback error: boom" in core.iodd._logger.lines
    core.setWriteCallback(61, 0, None)
    core.setWriteCallback(61, 0, None)
    assert (61, 0) not in core._writeCallback


def test_callback_may_write_again(core):
    def again(addr, port, index, sub, data):
        if index == 65:
            core.write(66, 0, b"x")
    core.setWriteCallback(65, 0, again)
    core.write(65, 0, b"\x00\x05")
    assert core.data[66].startswith(b"x")


def test_process_data_selection(make_core):
    core = make_core(variables={80: sim_iodd.uint("PdSel", 8)})
    iodd = core.iodd
    iodd._pdSelIndex, iodd._pdCondValues = 80, [1, 2]
    core.write(80, 0, b"\x02")
    assert iodd.selected == 1
    core.write(80, 0, b"\x09")
    assert iodd.selected == 1 and core.data[80] == b"\x09"
    assert "Simulator process data selection variable set to invalid value: 9" in iodd._logger.lines


@pytest.mark.parametrize("bad", ["text", 5, 1.5, [1, 2]])
def test_wrong_data_types(core, bad):
    with pytest.raises(TypeError):
        core.write(65, 0, bad)


@pytest.mark.parametrize("index", ["\udc80", None, 2 ** 80])
def test_odd_indexes(core, index):
    with pytest.raises(H.IOLinkException, match="Index not available"):
        core.read(index)


# --- seeded random round trips against a reference model -------------------------------------------

def reference_merge(base, total, offs, length, src):
    bits = bitstring.BitArray(base)
    end = total - offs
    bits[end - length:end] = bitstring.BitArray(src)[-length:]
    return bits.tobytes()


def reference_cut(value, total, offs, length):
    bits = bitstring.BitArray(value)
    nbytes = (length + 7) // 8
    end = total - offs
    out = bitstring.BitArray(bytes(nbytes))
    out[nbytes * 8 - length:] = bits[end - length:end]
    return out.tobytes()


@pytest.mark.parametrize("seed", range(6))
def test_random_record_fields(make_core, seed):
    rnd = random.Random(seed)
    total = rnd.choice([8, 16, 24, 32, 48, 64])
    items, offs, sub = [], 0, 1
    while offs < total:
        length = rnd.randint(1, min(17, total - offs))
        items.append(("i%d" % sub, sub, offs, length, "UIntegerT", None))
        offs += length
        sub += 1
    core = make_core(variables={90: rec("R", items, total)})
    value = bytes(rnd.randrange(256) for _ in range(total // 8))
    core.write(90, 0, value)
    for _ in range(30):
        name, s, o, length, _t, _r = rnd.choice(items)
        assert core.read(90, s) == reference_cut(value, total, o, length)
        src = bytes(rnd.randrange(256) for _ in range((length + 7) // 8))
        core.write(90, s, src)
        value = reference_merge(value, total, o, length, src)
        assert core.data[90] == value


@pytest.mark.parametrize("seed", range(4))
def test_random_array_elements(make_core, seed):
    rnd = random.Random(100 + seed)
    count, bits = rnd.randint(1, 12), rnd.choice([8, 16, 32])
    core = make_core(variables={91: arr("A", count, bits)})
    values = [rnd.randrange(2 ** bits) for _ in range(count)]
    for i, v in enumerate(values, 1):
        core.write(91, i, v.to_bytes(bits // 8, "big"))
    assert core.data[91] == b"".join(v.to_bytes(bits // 8, "big") for v in values)
    for i, v in enumerate(values, 1):
        assert core.read(91, i) == v.to_bytes(bits // 8, "big")


def test_durations_of_completed_accesses_only(core):
    stat = core.stat.receiveDuration
    before = stat.count
    core.write(65, 0, b"\x00\x01")
    core.read(65)
    with pytest.raises(H.IOLinkException):
        core.read(99)
    with pytest.raises(H.IOLinkException):
        core.write(65, 0, b"\x01")
    assert stat.count == before + 2


def test_statistics_lock_is_held_while_adding(core, base):
    class Lock:
        held = []

        def __enter__(self):
            self.held.append("in")

        def __exit__(self, *exc):
            self.held.append("out")
    base._threadLock = Lock()
    core.read(65)
    assert Lock.held == ["in", "out"]


def free_elsewhere(lock):
    """Whether another thread can take `lock` now (it gives it back at once)."""
    got = []

    def take():
        got.append(lock.acquire(False))
        if got[0]:
            lock.release()
    t = threading.Thread(target=take)
    t.start()
    t.join()
    return got[0]


@pytest.mark.parametrize("make_lock", [threading.Lock, threading.RLock, _thread.allocate_lock])
def test_statistics_under_the_interpreters_locks(core, base, make_lock):
    # Taken through their own methods: held while adding, given back after a read and after a failed add.
    class Spy:
        def __init__(self):
            self.seen = []

        def add(self, value):
            self.seen.append(free_elsewhere(lock))
            if len(self.seen) == 2:
                raise ValueError("full")
    lock = make_lock()
    base._threadLock = lock
    core.read(65)
    assert free_elsewhere(lock)
    spy = Spy()
    core.stat.receiveDuration = spy
    core.read(65)
    with pytest.raises(ValueError, match="full"):
        core.read(65)
    assert spy.seen == [False, False]
    assert free_elsewhere(lock)


@pytest.mark.parametrize("make_lock", [threading.Lock, threading.RLock])
def test_a_statistic_its_class_serves_is_found_under_the_interpreters_lock(core, base, make_lock):
    # Finding it runs Python code: only then, with the lock held.
    lock = make_lock()
    base._threadLock = lock
    stat, seen = core.stat.receiveDuration, []

    class Stats:
        @property
        def receiveDuration(self):
            seen.append(free_elsewhere(lock))
            return stat
    count = stat.count
    core.stat = Stats()
    core.read(65)
    core.read(65)
    assert seen == [False, False] and stat.count == count + 2
    assert free_elsewhere(lock)


def test_a_replaced_statistic_add_is_called(core):
    stat = core.stat.receiveDuration
    count = stat.count
    core.read(65)
    assert stat.count == count + 1
    seen = []
    stat.add = seen.append
    core.read(65)
    del stat.add
    core.read(65)
    assert stat.count == count + 2 and len(seen) == 1 and isinstance(seen[0], float)


def test_a_lock_without_the_protocol_fails_clearly(core, base):
    base._threadLock = object()
    with pytest.raises((AttributeError, TypeError)):
        core.read(65)


@pytest.mark.parametrize("seed", range(4))
def test_random_accesses_fail_only_with_device_errors(core, seed):
    rnd = random.Random(1000 + seed)
    indexes = list(VARIABLES) + [0, 2, 16, 24, 99]
    for _ in range(300):
        index, sub = rnd.choice(indexes), rnd.randint(0, 6)
        try:
            if rnd.random() < 0.5:
                core.read(index, sub, rnd.random() < 0.5)
            else:
                data = bytes(rnd.randrange(256) for _ in range(rnd.randint(0, 9)))
                core.write(index, sub, data, rnd.random() < 0.5, rnd.random() < 0.5)
        except (H.IOLinkException, H.DriverException):
            pass
    assert all(v is None or isinstance(v, bytes) for v in core.data.values())


def test_reads_follow_the_store_through_every_change(core):
    # 18 and 66 take the same place in the store's table of entries found last; 16 and 24 another.
    first, ident, blank = core.read(18), core.read(16), core.read(66)
    assert core.read(24) == core.data[24]
    core.write(66, 0, b"abc")
    core.write(24, 0, b"tag")
    tag = b"tag" + bytes(61)
    assert [core.read(18), core.read(66), core.read(16), core.read(24)] == [first, b"abc" + bytes(13), ident, tag]
    # The same entry changed in place, to bytes of the same length: whole and one record item.
    core.write(66, 0, b"abd")
    core.write(61, 0, b"\x01\x02\x03\x04")
    assert [core.read(66), core.read(61)] == [b"abd" + bytes(13), b"\x01\x02\x03\x04"]
    core.write(61, 1, b"\x09")
    assert core.read(61) == b"\x09\x02\x03\x04"
    core.data = core.data | {18: b"other", 66: b"x" * 16, 16: b"v"}
    assert [core.read(66), core.read(18), core.read(24), core.read(16)] == [b"x" * 16, b"other", tag, b"v"]
    core.data = {k: v for k, v in core.data.items() if k not in (18, 24)} | {66: b"y" * 16}
    assert [core.read(66), core.read(18, data={18: b"given"}), core.read(16)] == [b"y" * 16, b"given", b"v"]
    assert core.read(24) != tag and core.read(18) != b"other"
    core._reset()
    assert [core.read(18), core.read(16), core.read(66)] == [first, ident, blank]
