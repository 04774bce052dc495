"""Process data and pins through the images, multi-data, data storage and the streaming specification."""

import threading

import pytest

from fake_turck import g

import tarnvik.base.Halvix as H


@pytest.fixture
def pd(master, fake):
    master.pdInLen = [2, 2, 2, 2]
    return master


def test_pins_from_one_image(pd, fake):
    fake.pins_in = 0x24
    assert pd.readSioInput(1, None) == 1 and pd.readDigitalInput(1, None) == 0
    assert pd.readDigitalInput(2, None) == 1
    assert pd.readDigitalInput([2, 1], None) == [0, 1]
    assert pd.readAllPDin(None, None) == ([bytearray()] * 4, [0, 1, 0, 0], [0, 0, 1, 0])


def test_process_data_reads(pd, fake):
    assert pd.readProcessData(3, None) == bytearray(b"\x13\x23")
    assert pd.readProcessData([3], None) == [bytearray(b"\x13\x23")]
    n = fake.count(0x47, "37 10 44")
    assert pd.readProcessData([3, 1], None) == [bytearray(b"\x11\x21"), bytearray(b"\x13\x23")]
    assert fake.count(0x47, "37 10 44") == n + 1
    pd.pdInLen[0] = None
    data, _s, _d = pd.readAllPDin(0, None, [0])
    assert len(data) in (1, 32)  # page 1 gives the length, or the whole slot


def test_process_data_read_goes_through_an_overridden_object_read(pd, fake):
    seen = []

    def read_gom(gom, stat=None, port=0, retString=False, noLock=False):
        seen.append((bytes(gom), port))
        return b"\x00\x77"

    pd._readGom = read_gom
    assert pd.readProcessData(2, None) == bytearray(b"\x77")
    assert seen == [(g("07 00 3C"), 2)]
    del pd._readGom
    assert pd.readProcessData(2, None) == bytearray(b"\x12\x22")


def test_inactive_port_is_not_read(pd, fake, K):
    pd._portModes[2] = K.IoddMasterDriver.Mode.INACTIVE
    n = len(fake.requests)
    assert pd.readProcessData(2, None) == bytearray()
    assert len(fake.requests) == n
    assert pd.readProcessData([1, 2], None)[1] == bytearray(b"\x12\x22")


class StandInMode:
    """A port mode of the caller's own: its `inactive` decides."""

    def __init__(self, off):
        self.off = off

    def inactive(self):
        return self.off


def to_port_3(self, ports, data=None):
    return [3]


def never_single(ret, ports):
    return False


# The process-data read asks the master which ports are meant and whether one value is answered; a replacement
# of either, by a subclass or on the instance, is what the read follows.
@pytest.mark.parametrize("name, fn, expect", [
    ("_parsePorts", to_port_3, bytearray(b"\x13\x23")),
    ("isSinglePortRet", staticmethod(never_single), [bytearray(b"\x11\x21")]),
])
@pytest.mark.parametrize("where", ["subclass", "instance"])
def test_process_data_read_follows_replaced_port_hooks(base, make_master, fake, K, name, fn, expect, where):
    if where == "subclass":
        sub = type("SubMaster", (K.TurckIpMasterDriver,), {name: fn})
        m = sub(base, fake.address, {"tcpTimeout": 0.3, "activatePorts": "off"}, True)
        try:
            assert m.readProcessData(1, None) == expect
        finally:
            m.disconnect(force=True)
            K.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address, force=True)
    else:
        m = make_master(fake)
        setattr(m, name, fn.__func__ if isinstance(fn, staticmethod) else fn.__get__(m))
        assert m.readProcessData(1, None) == expect
        delattr(m, name)
        assert m.readProcessData(1, None) == bytearray(b"\x11\x21")


def test_a_negative_port_counts_from_the_last(pd):
    assert [pd.readProcessData(p, None) for p in (-1, -4)] == [bytearray(b"\x13\x23"), bytearray(b"\x10\x20")]


@pytest.mark.parametrize("off, expect", [(True, bytearray()), (False, bytearray(b"\x12\x22"))])
def test_process_data_read_asks_a_mode_of_its_own(pd, fake, off, expect):
    pd._portModes[2] = StandInMode(off)
    n = len(fake.requests)
    assert pd.readProcessData(2, None) == expect
    assert (len(fake.requests) == n) == off


class Durations:
    """A statistics record of the caller's own."""

    def __init__(self):
        self.values = []
        self.sendReceiveDuration = self

    def add(self, value):
        self.values.append(value)


def test_process_data_read_times_into_the_port_record(pd, fake):
    record = pd._getStat(1).sendReceiveDuration
    n = record.count
    for _ in range(3):
        pd.readProcessData(1, None)
    assert record.count == n + 3


def _shadowed_add(record, seen):
    record.add = seen.append


def _state_of_another(record, seen):
    other = H.StatMs()
    other.add(0.5)
    other.add(0.5)
    record.__setstate__(other.__getstate__())


class PlainDict(dict):
    pass


def _shadowed_add_in_a_dict_subclass(record, seen):
    # A dictionary that neither a version tag (3.11) nor a watcher (3.12 on) can follow is read on every call.
    record.__dict__ = PlainDict(vars(record))
    record.add = seen.append


@pytest.mark.parametrize("change", [_shadowed_add, _state_of_another, _shadowed_add_in_a_dict_subclass])
def test_process_data_read_follows_its_duration_statistic_changed_between_reads(pd, fake, change):
    """Reads write the master's time stamp; an `add` put on the statistic, or a state given to it, still counts."""
    record = pd._getStat(1).sendReceiveDuration
    for _ in range(3):
        pd.readProcessData(1, None)
    seen = []
    change(record, seen)
    n = record.count
    pd.readProcessData(1, None)
    if seen:
        assert len(seen) == 1 and record.count == n
        del record.add
        pd.readProcessData(1, None)
        assert len(seen) == 1 and record.count == n + 1
    else:
        assert n == 2 and record.count == 3


def test_an_add_put_on_the_statistic_while_a_read_looks_it_up_is_taken_by_that_read(pd, fake):
    """A key of the statistic's dictionary whose comparison, run by a read's look-up of `add`, puts an `add` there:
    the look-up finds it, and that read already calls it."""
    record = pd._getStat(1).sendReceiveDuration
    seen, armed = [], []

    class SameHash:
        def __hash__(self):
            return hash("add")

        def __eq__(self, other):
            if armed:
                armed.clear()
                record.add = seen.append
            return False

    vars(record)[SameHash()] = 0
    for _ in range(3):
        pd.readProcessData(1, None)
    n = record.count
    armed.append(True)
    pd.readProcessData(1, None)
    assert record.count == n and len(seen) == 1
    pd.readProcessData(1, None)
    assert record.count == n and len(seen) == 2

def test_a_read_adds_to_the_statistic_its_record_holds_now(pd, fake):
    """The members of a device's record are set and read through their names: the next read adds to what was put
    there, and one deleted fails that read by its name."""
    record = pd._getStat(1)
    pd.readProcessData(1, None)
    before = record.sendReceiveDuration
    put = H.StatMs()
    record.sendReceiveDuration = put
    pd.readProcessData(1, None)
    assert (put.count, before.count) == (1, 1)
    assert record.getStat()["sendReceiveDuration"] == put.getStat()
    del record.sendReceiveDuration
    with pytest.raises(AttributeError, match="'DevStatistics' object has no attribute 'sendReceiveDuration'"):
        pd.readProcessData(1, None)
    record.sendReceiveDuration = before
    pd.readProcessData(1, None)
    assert before.count == 2



@pytest.mark.parametrize("name, value, exc, text", [
    ("tcpTimeout", float("nan"), ValueError, "^Timeout value out of range$"),
    ("tcpTimeout", "soon", TypeError, "must be real number"),
    ("sock", None, H.NotConnectedException, "^not connected$"),
])
def test_process_data_read_follows_an_attribute_changed_between_reads(pd, fake, name, value, exc, text):
    """Reads write the master's time stamp between them; a change of another attribute is still seen."""
    for _ in range(3):
        pd.readProcessData(1, None)
    was = getattr(pd, name)
    setattr(pd, name, value)
    with pytest.raises(exc, match=text):
        pd.readProcessData(1, None)
    setattr(pd, name, was)
    first = pd.readProcessData(1, None)
    assert pd.readProcessData(1, None) == first


def test_process_data_read_follows_a_record_lookup_replaced_between_reads(pd, fake):
    """Reads write the master's own attributes; a look-up of records put on the instance still counts."""
    pd.readProcessData(1, None)
    pd.readProcessData(1, None)
    mine = Durations()
    pd._getStat = lambda port: mine if port == 1 else None
    pd.readProcessData(1, None)
    assert len(mine.values) == 1 and mine.values[0] >= 0
    del pd._getStat
    pd.readProcessData(1, None)
    assert len(mine.values) == 1


def test_writes_merge_into_the_image(pd, fake):
    assert pd.writeProcessData(1, b"\x01\x02\x03", None) == 0
    assert fake.out_image[2 + 32:2 + 64] == b"\x02\x01\x00\x03" + bytes(28)
    reads = fake.count(0x47, "38 10 44")
    pd.writeProcessData(0, bytes(range(32)), None)
    assert fake.count(0x47, "38 10 44") == reads  # from the cache
    assert fake.out_image[2 + 32:2 + 36] == b"\x02\x01\x00\x03"
    fake.out_image[0] = 0x01
    pd.getWriteSioOutput(0, None)
    assert pd.writeDigitalOutput(1, True, None) == 0
    assert fake.out_image[0] == 0x09
    pd.writeDigitalOutput([0, 2], [True], None)
    assert fake.out_image[0] == 0x2B
    pd.writeSioOutput(0, False, None)
    assert fake.out_image[0] == 0x2A
    assert pd.getWriteDigitalOutput([0, 1, 2, 3], None) == [1, 1, 1, 0]
    assert pd.getWriteProcessData(1, None)[:4] == bytearray(b"\x02\x01\x00\x03")


def test_transfer_reads_before_writing(pd, fake):
    assert pd.transferProcessData(0, b"\x05", None) == bytearray(b"\x10\x20")
    assert fake.out_image[2:4] == b"\x00\x05"


@pytest.mark.parametrize("call, exc, text", [
    (lambda m: m.writeProcessData(1, bytes(33), None), "DriverException", "Process data out too long: 33 bytes (max. 32)"),
    (lambda m: m.writeProcessData(7, b"\x01", None), "DriverException", "Port out of range: 7 (valid: 0..3)"),
    (lambda m: m.writeDigitalOutput(-9, True, None), "DriverException", None),
    (lambda m: m.readProcessData(4, None), "DriverException", "Port out of range: 4 (valid: 0..3)"),
    (lambda m: m.readProcessData(-5, None), "DriverException", "Port out of range: -5 (valid: 0..3)"),
    (lambda m: m.readProcessData(1 << 70, None), "DriverException", "Port out of range: %d (valid: 0..3)" % (1 << 70)),
    (lambda m: m.readDigitalInput([0, 9], None), "DriverException", None),
    (lambda m: m.writeProcessData(1, 5, None), "TypeError", None),
    (lambda m: m.writeDigitalOutput([0, 1], [], None), "IndexError", None),
])
def test_bad_writes_send_nothing(pd, fake, call, exc, text):
    pd.getWriteSioOutput(0, None)
    n = len(fake.requests)
    image = bytes(fake.out_image)
    with pytest.raises(getattr(H, exc, None) or __builtins__[exc]) as e:
        call(pd)
    if text:
        assert str(e.value) == text
    assert len(fake.requests) == n and bytes(fake.out_image) == image


def test_connect_drops_the_output_cache(pd, fake):
    pd.writeProcessData(0, b"\x01", None)
    assert pd._outputCache
    pd.disconnect()
    assert pd._outputCache is None
    pd.connect({"activatePorts": "off"})
    fake.out_image[0] = 0x02
    pd.writeProcessData(1, b"\x01", None)
    assert fake.out_image[0] == 0x02  # read afresh, not the image written before


def test_concurrent_writes_lose_nothing(pd, fake):
    pd.getWriteSioOutput(0, None)

    def flip(port):
        for _ in range(15):
            pd.writeDigitalOutput(port, True, None)

    ts = [threading.Thread(target=flip, args=(p,)) for p in range(4)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    assert fake.out_image[0] == 0xAA


def test_eight_ports_high_pins_overflow(make_master, make_fake):
    fake = make_fake(num_ports=8)
    m = make_master(fake)
    assert m.readDigitalInput(7, None) == 0
    n = len(fake.requests)
    with pytest.raises(OverflowError):
        m.writeDigitalOutput(None, True, None)
    assert [r for r in fake.requests[n:] if r[0] == 0x48] == []


class Dev:
    def __init__(self, port):
        self.port = ("m", port)
        self.selected = False

    def _readProcessData(self, data):
        return {"decoded": data}

    def getProcessDataSelection(self):
        return self.selected

    def selectProcessData(self):
        self.selected = True

    def _parseProcessDataOut(self, value):
        return b"\xEE" + bytes(value)


def test_multi_data_read(pd, fake, K):
    F = K.MultiDataFunc
    coll = None
    entries = []
    for func, arg in [(F.READ_PROCESS_DATA, [0, 2]), (F.READ_PROCESS_DATA, 1), (F.READ_DIGITAL_INPUT, None),
                      (F.READ_PROCESS_DATA | F.DEVICE, Dev(3)), (F.READ_PROCESS_DATA | F.DEVICE | F.RAW, Dev(3))]:
        prep, coll = pd.prepareMultiData(func, coll, arg)
        entries.append((func, prep, arg))
    fake.pins_in = 0x02
    r = pd.readMultiData(entries, coll)
    assert r["processData"][0] == [bytearray(b"\x10\x20"), bytearray(b"\x12\x22")]
    assert r["processData"][1] == [bytearray(b"\x11\x21")]
    assert r["processData"][2] == {"decoded": [bytearray(b"\x13\x23")]}
    assert r["processData"][3] == [bytearray(b"\x13\x23")]
    assert r["digitalInput"] == [1, 0, 0, 0]
    with pytest.raises(H.DriverException, match="^Function not supported for multi data by this master$"):
        pd.prepareMultiData(F.READ, None, 0)
    assert pd.readMultiData([], (set(), set(), set())) == {}
    caps = K.IoddMasterDriver.MultiDataCapabilities
    assert K.TurckIpMasterDriver.multiDataCapabilities() == (caps.READ_PROCESSDATA, caps.READ_DIGITAL_INPUT,
                                                             caps.WRITE_PROCESSDATA, caps.WRITE_DIGITAL_OUTPUT,
                                                             caps.MULTI_PORT)


def test_multi_data_write_only_write_ports(pd, fake, K):
    F = K.MultiDataFunc
    coll = None
    entries = []
    dev = Dev(2)
    for func, arg in [(F.READ_PROCESS_DATA, 0), (F.WRITE_PROCESS_DATA | F.DEVICE, dev), (F.WRITE_PROCESS_DATA, 1),
                      (F.WRITE_DIGITAL_OUTPUT, 3)]:
        prep, coll = pd.prepareMultiData(func, coll, arg)
        if func & F.WRITE:
            entries.append((func, prep, arg))
    values = {"processData": [b"\x01", b"\x02"], "digitalOutput": True}
    before = bytes(fake.out_image[2:34])
    assert pd.writeMultiData(entries, coll, values, 0) == {"processData": [0, 0], "digitalOutput": 0}
    assert bytes(fake.out_image[2:34]) == before  # port 0 was only read
    assert fake.out_image[2 + 32:2 + 34] == b"\x00\x01"
    assert fake.out_image[2 + 64:2 + 66] == b"\x02\xEE" and dev.selected
    assert fake.out_image[0] == 0x80
    with pytest.raises(H.NotImplementedYet):
        pd.writeMultiData([(F.READ_PROCESS_DATA, [], 0)], coll, {}, 0)


def test_data_storage_and_streaming(master, monkeypatch):
    for call in (lambda: master.getDataStorage(0), lambda: master.setDataStorage(0, 1, 2, 3, [], b"", b""),
                 lambda: master.dataStorageCommand(0, 1), lambda: master.parseStreamProcessDataCmd(b"", True),
                 lambda: master.streamProcessDataStopCmd(), lambda: master.getStatusPdInvalid(0)):
        with pytest.raises(H.NotSupportedError, match="^Not supported by this master$"):
            call()
    import platform
    assert master.getStreamingSpec() == (2147483647, 1, -1, 1)
    assert master.streamProcessDataStartCmd(0) == (-1, 100.0)
    assert master.streamProcessDataStartCmd(0, 12.34) == (-1, pytest.approx(12.3))
    assert master.streamProcessDataStartCmd(0, 60000) == (-1, 60000.0)
    with pytest.raises(H.DriverException, match=r"^Too high sample time \(max. is 60000.0 ms, hw=False\): "):
        master.streamProcessDataStartCmd(0, 60001)
    with pytest.raises(H.NotSupportedError, match="^Hardware streaming not available: "):
        master.streamProcessDataStartCmd(0, 100, False)
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    assert master.getStreamingSpec() == (2147483647, 1, -1, 50)
    with pytest.raises(H.NotSupportedError, match="^Hardware streaming not available: "):
        master.streamProcessDataStartCmd(0, 20)
    with pytest.raises(H.DriverException, match=r"^Too low sample time \(min. is 50.0 ms, hw=False\): "):
        master.streamProcessDataStartCmd(0, 20, True)
