import pytest

from fake_sim import H, K, M, Mode, S, FakeIodd, FakeSim

DS = M.DataStorageCfg
CMD = M.DataStorageCmd


def test_isdu_access(master, device):
    d = device(1)
    d.core.params[(24, 0)] = b"abc"
    assert master.read(1, 24) == b"abc"
    assert master.write(1, 24, 0, b"xy", None) == 0
    assert d.core.params[(24, 0)] == b"xy"
    with pytest.raises(H.IOLinkException) as e:
        master.read(1, 99)
    assert e.value.code == 0x8011


@pytest.mark.parametrize("mode", [Mode.INACTIVE, Mode.SIO_INPUT])
def test_isdu_refused_without_iolink(master, device, mode):
    device(1)
    master.setPortConfig(1, mode)
    with pytest.raises(H.IOLinkException) as e:
        master.read(1, 24)
    assert e.value.code == 1 and str(e.value) == "IO-Link error code 0x0001"
    with pytest.raises(H.IOLinkException):
        master.write(1, 24, 0, b"x", None)
    master.setPortConfig(1, Mode.PREOPERATE)
    with pytest.raises(H.IOLinkException) as e:
        master.read(1, 24)
    assert e.value.code == 0x8011


def test_isdu_on_empty_port(master):
    with pytest.raises(H.IOLinkException) as e:
        master.read(5, 24)
    assert e.value.code == 1


def test_data_storage_image(master):
    empty = master.getDataStorage(2)
    assert empty == (0, 0, 0, [], {}, 0)
    empty[3].append(1)
    assert master.getDataStorage(2) == (0, 0, 0, [], {}, 0)
    lst, dct = [16], {16: b"x"}
    master.setDataStorage(2, 1, 2, 3, lst, dct, 9)
    image = master.getDataStorage(2)
    assert image == (1, 2, 3, lst, dct, 9) and image[3] is lst and image is master.getDataStorage(2)
    core = master.core
    assert core._isDsEnabled(2) is False
    core.setPortConfig(2, dsCfg=DS.ENABLED)
    assert core._isDsEnabled(2) is True
    assert core._isDsInvalid(DS.UPLOAD, 2) is False
    assert core._isDsInvalid(DS.UPLOAD, 3) is True
    assert core._isDsInvalid(DS.ENABLED, 3) is False


def test_data_storage_needs_communication(base):
    m = base.getMaster("sim")
    with pytest.raises(H.MasterNotConnectedException):
        m.getDataStorage(1)
    m.connect()
    m.unplug(force=True)
    with pytest.raises(H.CommunicationFailedError):
        m.setDataStorage(1, 1, 2, 3, [], {}, 0)
    m.dataStorageCommand(1, CMD.CLEAR)


def events_of(master, port):
    codes = []
    while True:
        p, rec, _ = master.readEvent(port)
        if rec is None:
            return codes
        codes.append(rec[0])


@pytest.mark.parametrize("cfg", [DS.UPLOAD, DS.DOWNLOAD, DS.UPLOAD_DOWNLOAD])
@pytest.mark.parametrize("cmd", [CMD.DOWNLOAD, CMD.CLEAR])
def test_missing_image_forces_upload(master, device, cfg, cmd):
    device(1)
    master.setPortConfig(1, Mode.OPERATE, dsCfg=cfg)
    master.dataStorageCommand(1, cmd)
    assert master.getDataStorage(1) == (1, 2, 7, [16], {16: b"x"}, 0)
    assert events_of(master, 1) == [51]


def test_enabled_without_image(master, device):
    device(1)
    master.setPortConfig(1, Mode.OPERATE, dsCfg=DS.ENABLED)
    master.dataStorageCommand(1, CMD.DOWNLOAD)
    assert events_of(master, 1) == []
    master.dataStorageCommand(1, CMD.CLEAR)
    assert master.core._dataStorage[1] is None and events_of(master, 1) == [40]


def test_clear_without_device(master):
    master.setDataStorage(3, 1, 2, 3, [], {}, 0)
    master.dataStorageCommand(3, CMD.CLEAR)
    assert master.core._dataStorage[3] is None and events_of(master, 3) == []


def test_upload_disabled_does_nothing(master, device):
    device(1)
    master.dataStorageCommand(1, CMD.UPLOAD)
    assert master.core._dataStorage[1] is None and events_of(master, 1) == []


@pytest.mark.parametrize("style, same, changed", [("TMG", [40], [50]), ("STD", [], []), ("IFM", [], [])])
def test_download(base, style, same, changed):
    m = base.createSimMasterDriver("d", 4, style)
    m.connect()
    d = FakeSim(m, 1, FakeIodd())
    m.setPortConfig(1, Mode.OPERATE, dsCfg=DS.ENABLED)
    m.dataStorageCommand(1, CMD.UPLOAD)
    events_of(m, 1)
    m.dataStorageCommand(1, 2)
    assert d.iodd.dataStorage.written == [] and events_of(m, 1) == same
    d.iodd.dataStorage.checksum = 8
    m.dataStorageCommand(1, CMD.DOWNLOAD, "IODD")
    assert d.iodd.master.genCalls == [({16: b"x"}, "IODD", [16], 7, 1, 2, 1, None, 0)]
    assert len(d.iodd.dataStorage.written) == 1 and events_of(m, 1) == changed
    assert m.getDataStorage(1)[2] == 7


@pytest.mark.parametrize("style, codes", [("TMG", [51]), ("STD", [65319]), ("IFM", [])])
def test_upload_events(base, style, codes):
    m = base.createSimMasterDriver("u", 4, style)
    m.connect()
    FakeSim(m, 1, FakeIodd())
    m.setPortConfig(1, Mode.OPERATE, dsCfg=DS.ENABLED)
    m.dataStorageCommand(1, CMD.UPLOAD)
    assert events_of(m, 1) == codes
    m.dataStorageCommand(1, 4)
    assert events_of(m, 1) == []


def test_process_data(master, device):
    d = device(1, pdIn=2, pdOut=1)
    d.setReadProcessData(bytearray(b"\x01\x02"))
    assert master.readProcessData(1, None) == bytearray(b"\x01\x02")
    assert master.readProcessData(3, None) == bytearray(1)
    assert master.readProcessData([3], None) == [bytearray(1)]
    assert len(master.readProcessData(None, None)) == 16
    assert master.writeProcessData([1, 2, 3], [b"\x0a", b"\x0b"], None) == [0, 0, 0]
    assert master.core.pdOut[1:4] == [b"\x0a", b"\x0b", b"\x0b"]
    stored = bytearray(b"\x01" * 40)
    assert master.writeProcessData(5, stored, None) == 0
    assert master.core.pdOut[5] is stored
    assert master.getWriteProcessData(5, None) == stored[:32]
    assert master.writeProcessData(None, [b"a", b"b", b"c"], None) == [0, 0, 0]
    assert len(master.writeProcessData(None, (b"a", b"b", b"c"), None)) == 16
    assert master.core.pdOut[15] == b"c"
    with pytest.raises(IndexError):
        master.writeProcessData(4, [], None)
    assert master.writeProcessData(None, [], None) == []


@pytest.mark.parametrize("mode, stored, expected", [
    (Mode.SIO_INPUT, b"\x12\x34", b"\x00"), (Mode.SIO_OUTPUT, b"\x12\x34", b"\x12"),
])
def test_get_write_process_data_sio(master, mode, stored, expected):
    master.setPortConfig(6, mode)
    master.writeProcessData(6, stored, None)
    assert bytes(master.getWriteProcessData(6, None)) == expected


def test_transfer_process_data(master, device):
    d = device(1, pdIn=2, pdOut=1)
    assert master.transferProcessData(1, b"\x07", None) == bytearray(2)
    assert master.core.pdOut[1] == b"\x07"
    assert master.transferProcessData(3, b"\x07", None) == bytearray(1)
    assert master.core.pdOut[3] == bytearray(1)
    with pytest.raises(H.DriverException, match="Process data out expects 8 bit, data is 16 bit"):
        master.transferProcessData(1, b"\x01\x02", None)
    assert master.core.pdOut[1] == b"\x07"
    with pytest.raises(IndexError):
        master.transferProcessData([0, 1], [b"\x01"], None)
    assert master.transferProcessData([0, 2], [b"\x01"], None) == [bytearray(1), bytearray(1)]


def test_set_read_process_data(master, device):
    d0, d2 = device(0), device(2)
    master.setReadProcessData([0, 1, 2], [b"a", b"b", b"c"])
    assert (d0._pdIn[0], d2._pdIn[0]) == (b"a", b"c")
    master.setReadProcessData([0, 2], [1, 2])
    assert d0._pdIn[0] == [1, 2] and d2._pdIn[0] == [1, 2]
    master.setReadProcessData(0, [b"x", b"y"])
    assert d0._pdIn[0] == [b"x", b"y"]
    master.setReadProcessData([0, 2], b"z", [True, False])
    assert (d0._invalid, d2._invalid) == (True, False)
    assert master.getStatusPdInvalid(0) is True and master.getStatusPdInvalid(5) is True


def test_blobs(master, device):
    d = device(1)
    master.setBlobRead(1, 3, b"blob")
    assert master.getBlobWritten(1, 3) == b"blob"
    with pytest.raises(H.DriverException, match="No simulation device available at port 4"):
        master.setBlobRead(4, 3, b"x")


def test_value_converters():
    assert S.SimMasterCore._intVal(3.9) == 3
    assert S.SimMasterCore._intBytesVal(255) == b"\xff"
    for bad in (256, -1):
        with pytest.raises(OverflowError):
            S.SimMasterCore._intBytesVal(bad)


def test_pins(master, device):
    d1 = device(1)
    d1.core.setReadDigitalInput(1)
    assert master.readDigitalInput(3, None) == 0
    assert master.readDigitalInput([3], None) == [0]
    assert master.readDigitalInput(None, None)[:3] == [0, 1, 0]
    assert d1.core.reads == ["di"]
    assert master.writeDigitalOutput([0, 1, 2], [1, 0], None) == 0
    assert master.core._digitalOutput[:3] == [1, 0, 0]
    master.writeDigitalOutput(2, [1, 0], None)
    assert master.core._digitalOutput[2] == 1
    master.writeDigitalOutput(4, 1.9, None)
    master.writeDigitalOutput(5, True, None)
    master.writeDigitalOutput(6, 5, None)
    assert master.getWriteDigitalOutput([4, 5, 6], None) == [1, 1, 5]
    master.writeSioOutput(1, 258, None)
    assert master.core.pdOut[1] == b"\x01\x02" and master.getWriteSioOutput(1, None) == 258
    for bad in (65536, -1):
        with pytest.raises(OverflowError):
            master.writeSioOutput(1, bad, None)
    assert master.core.pdOut[1] == b"\x01\x02"
    master.writeProcessData(1, b"\x12\x34\x56", None)
    assert master.getWriteSioOutput(1, None) == 1193046


def test_input_setters(master, device):
    d0, d2 = device(0), device(2)
    master.setReadDigitalInput([0, 1, 2], [5, 6, 7])
    assert (d0.core._di, d2.core._di) == ([5], [7])
    master.setReadDigitalInput(2, [1, 0, 1])
    assert [master.readDigitalInput(2, None) for _ in range(5)] == [1, 0, 1, 1, 1]
    master.setReadSioInput(None, 3)
    assert master.readSioInput(0, None) == 3 and master.readSioInput(2, None) == 3
    with pytest.raises(OverflowError):
        master.setReadSioInput(None, 300)


def test_outputs_reset_when_device_leaves(master, device):
    d = device(1)
    master.writeDigitalOutput(1, 1, None)
    master.writeSioOutput(1, 7, None)
    d.unplug()
    assert master.getWriteDigitalOutput(1, None) == 0 and master.getWriteSioOutput(1, None) == 0
    assert master.readDigitalInput(1, None) == 0


def test_command_on_removed_master_changes_nothing(base):
    m = base.getMaster("sim")
    d = FakeSim(m, 1, FakeIodd())
    m.core.setPortConfig(1, Mode.OPERATE, dsCfg=DS.UPLOAD)
    m.core._valid = False
    with pytest.raises(H.DriverException, match="Simulation master instance is invalid"):
        m.dataStorageCommand(1, CMD.UPLOAD)
    assert m.core._dataStorage[1] is None


def test_plain_integer_settings(master, device):
    device(1)
    master.setPortConfig(1, Mode.OPERATE, dsCfg=129)
    assert master.core._isDsInvalid(129, 1) is True
    master.dataStorageCommand(1, 2)
    assert master.getDataStorage(1)[2] == 7


@pytest.mark.parametrize("stored, expected", [
    (None, 0), (bytearray(b"\x01\x02"), 258), (memoryview(b"\x00\x05"), 5), (b"\x07", 7),
])
def test_sio_output_of_any_bytes_like_value(master, stored, expected):
    # An untouched port holds the one zero byte (a byte array) that setNumPorts gave it.
    if stored is not None:
        master.writeProcessData(2, stored, None)
    assert master.getWriteSioOutput(2, None) == expected
    assert master.getWriteSioOutput([2, 9], None) == [expected, 0]


@pytest.mark.parametrize("value", [float("nan"), {1: 2}, "text", 7, None])
def test_process_data_out_must_be_bytes_like(master, value):
    master.writeProcessData(1, b"\x05", None)
    with pytest.raises(TypeError, match="bytes-like"):
        master.writeProcessData(1, value, None)
    with pytest.raises(TypeError, match="bytes-like"):
        master.writeProcessData([0, 1], [b"\x09", value], None)
    # Nothing was stored, not even for the port whose value was good.
    assert master.getWriteProcessData([0, 1], None) == [b"\x00", b"\x05"]
