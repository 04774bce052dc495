"""The TMG master core behind its four exchange hooks, answered by the fake TMG master."""

import pytest

import fake_master
import tarnvik.base.Halvix as H
from fake_tmg import FakeTmg, ds_image, tg
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

TMG = K.TmgMasterDriver
M = B.IoddMasterDriver
Mode, DioMode = M.Mode, M.DioMode
ALL_REPLY = bytes.fromhex("03 AA BB 08 03 CC DD 09 02 01 08 02 00 08")


def h(text):
    return bytes.fromhex(text)


class Driver(TMG):
    """A TMG master driver whose exchange is the fake master."""

    def __init__(self, fake, options=None):
        self.fake = fake
        TMG.__init__(self, fake_master.FakeBaseDriver(), "M1", options, False, 0)

    @staticmethod
    def driverName():
        return "TMG-FAKE"

    @staticmethod
    def getBaseDriverType():
        return fake_master.FakeBaseDriver

    def _processTMG(self, data, stat, confCode=None, wait=0.0001, raiseErr=True, errStr=None, iodd=None,
                    retPort=None, noLock=False):
        return self.fake.process(data, stat, confCode, wait, raiseErr, errStr, iodd, retPort, noLock)

    def _processTMGmsg(self, ret, confCode, retPort=None):
        return self.fake.process_msg(ret, confCode, retPort)

    def _sendTMGdata(self, data, wait=0):
        self.fake.send(data, wait)

    def _recvTMG(self, stat, readStream=False):
        return self.fake.recv(stat, readStream)

    def clearStreamBuffer(self):
        self.cleared = True

    def getStreamBuffer(self):
        if not hasattr(self, "streamBuffer"):
            import queue
            self.streamBuffer = queue.Queue()
        return self.streamBuffer

    def clearStatus(self, port):
        self.clearedPorts = getattr(self, "clearedPorts", []) + [port]

    def _setDataStorageChunk(self, port, cnt, data, stat, iodd=None):
        return self._processTMG(self._genDataStorageChunk(port, cnt, data), stat, iodd=iodd, retPort=True,
                                noLock=True)[0]


@pytest.fixture
def master(api, stats):
    """A 4-port master after port detection."""
    drv = Driver(FakeTmg(num_ports=4))
    drv._getNumPorts()
    drv.fake.requests.clear()
    return drv


@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


def expect(drv, request, reply):
    drv.fake.expect(h(request), h(reply) if isinstance(reply, str) else reply)


@pytest.mark.parametrize("records, ports", [(8, 4), (9, 4), (1, 16), (0, 16)])
def test_port_detection(api, stats, records, ports):
    drv = Driver(FakeTmg())
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, b"\x01\x08" * records))
    drv._getNumPorts()
    assert drv.numPorts == ports and drv._status == [0] * (2 * ports) and drv._portModes == [None] * ports


def test_port_detection_failure_can_raise(api, stats):
    drv = Driver(FakeTmg())
    drv._masterInfo = {"Product Name": "TMG 4", "Firmware Version": "2.1"}
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF))
    with pytest.raises(H.MasterMalfunctionException):
        drv._getNumPorts({"portDetectionFailure": "exception"})


def test_isdu_read_and_write(master):
    expect(master, "08 00 02 02 01 10 00 00", "08 00 02 09 01 02 41 42")
    assert master.read(1, 16) == b"AB"
    expect(master, "08 00 02 02 01 10 00 00", "08 00 02 09 01 03 41 42")
    with pytest.raises(H.DriverException, match="^Invalid data length$"):
        master.read(1, 16)
    expect(master, "08 00 02 02 01 10 00 00", "07 00 02 02 01 80 11")
    with pytest.raises(H.IOLinkException) as e:
        master.read(1, 16)
    assert e.value.code == 0x8011
    expect(master, "0B 00 02 03 01 40 00 01 02 AA BB", "05 00 02 08 01")
    assert master.write(1, 0x40, 1, b"\xaa\xbb", None) == 0
    with pytest.raises(H.DriverException, match="Parameter length exceeded"):
        master.write(1, 0x40, 1, bytes(256), None)
    assert master.fake.done()


@pytest.mark.parametrize("call, want", [
    (lambda m: m.readProcessData(None, None), [b"\xaa\xbb", b"\xcc\xdd"]),
    (lambda m: m.readDigitalInput(None, None), [1, 0]),
    (lambda m: m.readProcessData([1, 0], None), [b"\xcc\xdd", b"\xaa\xbb"]),
    (lambda m: m.readDigitalInput([0, 1], None), [1, 0]),
    (lambda m: m.readSioInput([1], None), [0xDDCC]),
    (lambda m: m.readSioInput(255, None), b"\xaa\xbb"),
])
def test_all_ports_read(api, stats, call, want):
    drv = Driver(FakeTmg(num_ports=2))
    drv.fake.ports[0].pdin, drv.fake.ports[0].status = b"\xaa\xbb", 8
    drv.fake.ports[1].pdin, drv.fake.ports[1].status = b"\xcc\xdd", 9
    drv.fake.ports[0].pin2, drv.fake.ports[0].pin2_status = b"\x01", 8
    drv.fake.ports[1].pin2, drv.fake.ports[1].pin2_status = b"\x00", 8
    drv._getNumPorts()
    assert call(drv) == want
    assert drv._status == [8, 9, 8, 8]


def test_single_port_reads(master):
    expect(master, "05 00 02 0A 02", tg(0x0A, 2, h("11 22 33 08")))
    assert master.readProcessData(2, None) == b"\x11\x22\x33" and master._status[2] == 8
    expect(master, "05 00 02 0A 05", tg(0x0A, 5, h("01 00")))
    assert master.readDigitalInput(1, None) == 1
    expect(master, "05 00 02 0A 02", tg(0x0B, 2, h("11")))
    with pytest.raises(H.DriverException, match="^Unexpected response M1: 0B.02.11$"):
        master.readProcessData(2, None)
    expect(master, "05 00 02 0A FF", tg(0x0A, 0xFF, h("05 01")))
    with pytest.raises(H.DriverException, match="Invalid port data"):
        master.readProcessData(None, None)


@pytest.mark.parametrize("call, telegram", [
    (lambda m: m.writeProcessData(1, b"\x12\x34", None), "07 00 02 0B 01 12 34"),
    (lambda m: m.writeProcessData([2, 0], [b"\x02\x03", b"\x01"], None), "10 00 02 0B FF 01 01 00 02 02 03 00 00 00 00 00"),
    (lambda m: m.writeDigitalOutput(2, True, None), "06 00 02 0B 06 01"),
    (lambda m: m.writeDigitalOutput(None, 0, None), "11 00 02 0B FF 00 00 00 00 01 00 01 00 01 00 01 00"),
    (lambda m: m.writeSioOutput([0, 1], [1, 0], None), "0F 00 02 0B FF 01 01 01 00 00 00 00 00 00 00"),
])
def test_writes(master, call, telegram):
    expect(master, telegram, tg(0x0B, 0xFF, b"\x00"))
    assert call(master) == 0
    assert master.fake.done()


def test_write_limits_and_transfer(master):
    with pytest.raises(H.DriverException, match="Process data length exceeded"):
        master.writeProcessData(1, bytes(33), None)
    expect(master, "06 00 02 0C 03 55", "08 00 02 0C 03 AA BB 08")
    assert master.transferProcessData(3, b"\x55", None) == b"\xaa\xbb" and master._status[3] == 8


def test_port_config_read_and_write(master):
    p = master.fake.ports[2]
    p.detail, p.mode, p.vid, p.did, p.dio_mode = 1, 0x53, 300, 258, 4
    cfg = master.getPortConfig(2)
    assert [r.hex(" ") for r in master.fake.requests] == ["05 00 02 10 02", "05 00 02 10 06", "05 00 02 0e 02"]
    assert (cfg["modeCQ"], cfg["modeDIO"], cfg["iolRev"], cfg["vid"], cfg["did"], cfg["status"]) == \
        (Mode.SIO_DIAGNOSTIC_INPUT, DioMode.OUTPUT, "1.1", 300, 258, "ok")
    master.fake.requests.clear()
    master.setPortConfig(1, Mode.OPERATE, None, 0, 0, M.DataStorageCfg.DISABLED, M.IolVersion.IOL_10,
                         M.InspectionLevel.NO_CHECK, 0x1234, 0x5678, check=False)
    sent = master.fake.requests[0]
    assert sent[:8] == h("24 00 02 0F 01 00 0C 10") and sent[13:18] == h("12 34 00 56 78") and sent[34:] == h("20 20")
    assert master._portModes[1] == Mode.OPERATE


@pytest.mark.parametrize("field, raw, name", [("ds", 4, "data storage setting 0x04"),
                                              ("ds", 0xFF, "data storage setting 0xFF"),
                                              ("insp", 7, "validation level 0x07")])
def test_port_config_reply_with_a_byte_outside_its_enumeration(master, field, raw, name):
    setattr(master.fake.ports[2], field, raw)
    with pytest.raises(H.DriverException, match="^Invalid data: " + name + " in the port configuration$"):
        master.getPortConfig(2)


def test_data_storage_round_trip(master):
    image = ds_image(0x1234, 0x56789A, 1, [(0x10, 0, bytes(30))])
    master._writeDataStorage(2, image)
    assert master.fake.ports[2].storage == image
    count, chunks = master._readDataStorage(2)
    assert TMG._processDataStorageData(count, chunks)[:3] == (0x1234, 0x56789A, 1)


def test_stream_frames(master):
    assert master.parseStreamProcessDataCmd(h("0B 00 02 20 01 00 04 11 22 33 05"), False) == b"\x11\x22\x33"
    assert master._status[1] == 5
    with pytest.raises(H.DriverException, match="^Failed reading stream data: 05 00 02 1E 01$"):
        master.parseStreamProcessDataCmd(h("05 00 02 1E 01"), False)
    assert master.parseStreamProcessDataCmd(h("05 00 02 1F 01"), True) is None and master._pdStreamEnd


def test_multi_data_write(master):
    _, coll = master.prepareMultiData(24, None, [2, 0])
    expect(master, "10 00 02 0B FF 01 01 00 02 02 03 00 00 00 00 00", tg(0x0B, 0xFF, b"\x00"))
    assert master.writeMultiData([(24, [], [2, 0])], coll, {"processData": [b"\x01", b"\x02\x03"]}, 1) == \
        {"processData": 0}
    expect(master, "10 00 02 0B FF 01 01 00 02 02 03 00 00 00 00 00", tg(0x0B, 0xFF, b"\x04"))
    assert master.writeMultiData([(24, [], [2, 0])] * 2, coll, {"processData": [b"\x01", b"\x02\x03"]}, 0) == \
        {"processData": [4, 4]}


@pytest.mark.parametrize("reply, result", [(b"\x04", 4), (b"", -1)], ids=["refused", "no result"])
def test_multi_data_write_that_the_master_refuses(master, reply, result):
    # Each entry reports the master's code, never 0 for a write the master refused; the fail mode raises.
    _, coll = master.prepareMultiData(24, None, [2, 0])
    _, coll = master.prepareMultiData(40, coll, 1)
    entries = [(24, [], [2, 0]), (40, [], 1)]
    values = {"processData": [b"\x01", b"\x02\x03"], "digitalOutput": [True]}
    expect(master, "11 00 02 0B FF 01 01 00 02 02 03 00 00 01 01 00 00", tg(0x0B, 0xFF, reply))
    assert master.writeMultiData(entries, coll, values, 0) == {"processData": result, "digitalOutput": result}
    expect(master, "11 00 02 0B FF 01 01 00 02 02 03 00 00 01 01 00 00", tg(0x0B, 0xFF, reply))
    with pytest.raises(H.DriverException) as e:
        master.writeMultiData(entries, coll, values, B.IoddMasterDriver.MultiDataWriteMode.MDW_ERR_FAIL)
    assert str(e.value) == "Multi data write failed: %s: %s" % (master.address, "4" if reply else "no result")
    assert master.fake.done()


class MultiDevice:
    """A device of a multi-data request: its port, process-data selection and codec."""

    def __init__(self, port):
        self.port = ("M1", port)
        self.selected = False

    def getProcessDataSelection(self):
        return self.selected

    def selectProcessData(self):
        self.selected = True

    def _parseProcessDataOut(self, value):
        return bytes([value])

    def _readProcessData(self, data):
        return [b.hex() for b in data]


def test_multi_data_of_devices(api, stats):
    drv = Driver(FakeTmg(num_ports=2))
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, ALL_REPLY))
    drv._getNumPorts()
    F = B.MultiDataFunc
    dev = MultiDevice(1)
    _, coll = drv.prepareMultiData(F.WRITE_PROCESS_DATA | F.DEVICE, None, dev)
    drv.fake.expect(h("0A 00 02 0B FF 00 01 07 00 00"), tg(0x0B, 0xFF, b"\x00"))
    assert drv.writeMultiData([(F.WRITE_PROCESS_DATA | F.DEVICE, [], dev)], coll,
                              {"processData": 7}, 1) == {"processData": 0}
    assert dev.selected
    _, coll = drv.prepareMultiData(F.READ_PROCESS_DATA | F.DEVICE, None, dev)
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, ALL_REPLY))
    assert drv.readMultiData([(F.READ_PROCESS_DATA | F.DEVICE, [], dev)], coll) == \
        {"processData": ["ccdd"]}
    assert drv.fake.done()


def test_multi_data_devices_convert_the_values_of_their_own_ports(api, stats):
    # The k-th value goes to the k-th port of set 0 in ascending order: a device converts the value its own port
    # gets, whatever the order of the entries, and once however many entries name its port.
    drv = Driver(FakeTmg(num_ports=2))
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, ALL_REPLY))
    drv._getNumPorts()
    F = B.MultiDataFunc
    func = F.WRITE_PROCESS_DATA | F.DEVICE
    high, low = MultiDevice(1), MultiDevice(0)
    high._parseProcessDataOut = lambda value: bytes([value, 0xEE])
    _, coll = drv.prepareMultiData(func, None, high)
    _, coll = drv.prepareMultiData(func, coll, low)
    drv.fake.expect(h("0C 00 02 0B FF 01 05 02 07 EE 00 00"), tg(0x0B, 0xFF, b"\x00"))
    assert drv.writeMultiData([(func, [], high), (func, [], low), (func, [], high)], coll,
                              {"processData": [5, 7]}, 1) == {"processData": [0, 0, 0]}
    assert drv.fake.done()


@pytest.mark.parametrize("values", [{}, {"processData": None}, {"processData": [b"\x01"]}],
                         ids=["no key", "none", "too few for the device"])
def test_multi_data_write_without_the_values_it_needs_sends_nothing(api, stats, values):
    drv = Driver(FakeTmg(num_ports=2))
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, ALL_REPLY))
    drv._getNumPorts()
    drv.fake.requests.clear()
    F = B.MultiDataFunc
    _, coll = drv.prepareMultiData(F.WRITE_PROCESS_DATA | F.DEVICE, None, MultiDevice(1))
    _, coll = drv.prepareMultiData(F.WRITE_PROCESS_DATA, coll, 0)
    entries = [(F.WRITE_PROCESS_DATA | F.DEVICE, [], MultiDevice(1)), (F.WRITE_PROCESS_DATA, [], 0)]
    with pytest.raises(H.DriverException, match="^Multi data values missing: processData$"):
        drv.writeMultiData(entries, coll, values, 0)
    _, coll = drv.prepareMultiData(F.WRITE_DIGITAL_OUTPUT, None, 1)
    with pytest.raises(H.DriverException, match="^Multi data values missing: digitalOutput$"):
        drv.writeMultiData([(F.WRITE_DIGITAL_OUTPUT, [], 1)], coll, {"processData": [b"\x01"]}, 0)
    assert drv.fake.done() and drv.fake.requests == []


# ---- construction, caches, events ----

@pytest.mark.parametrize("options, retries", [(None, 5), ({"connectRetries": 0}, 1), ({"connectRetries": -3}, 1),
                                              ({"connectRetries": "7"}, 7)])
def test_construction(api, stats, options, retries):
    drv = Driver(FakeTmg(), options)
    assert (drv._retries, drv._pdByteLenSupport, drv.numPorts, drv._status) == (retries, True, 0, [])


def test_detection_keeps_or_recreates_caches(master):
    master._portModes[1], master._status[5] = Mode.OPERATE, 8
    master.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, b"\x01\x08" * 8))
    master._getNumPorts()
    assert master._portModes[1] == Mode.OPERATE and master._status[5] == 8 and master._getDioPort(1) == 5
    master.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, b"\x01\x08" * 4))
    master._getNumPorts()
    assert (master.numPorts, master._portModes, master._status, master._inspLevels) == (2, [None] * 2, [0] * 4,
                                                                                      [None] * 2)
    assert master._getDioPort(1) == 3


@pytest.mark.parametrize("info, text", [({"Product Name": "TMG 4", "Firmware Version": "2.1"}, "TMG 4, fw 2.1"),
                                        ({}, "")])
def test_detection_failure_warns(api, stats, info, text):
    drv = Driver(FakeTmg())
    drv._masterInfo = info
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, b"\x01\x08"))
    drv._getNumPorts({"portDetectionFailure": "warning"})
    assert drv.numPorts == 16
    [line] = api._logger.lines("warning")
    assert line.startswith("Failed to detect number of ports.") and \
        line.endswith("Master: %s. Setting ports to default number: 16." % text)


class Device:
    def __init__(self, wrong, lost):
        self.wrong, self.lost, self.asked = wrong, lost, []

    def _checkInspectionLevelWrongDev(self):
        self.asked.append("insp")
        return self.wrong

    def _checkLostDev(self):
        self.asked.append("lost")
        return self.lost


@pytest.mark.parametrize("wrong, lost, want, asked", [(0, True, 0, ["insp"]), (True, False, True, ["insp", "lost"]),
                                                      (True, True, False, ["insp", "lost"])])
def test_is_wrong_device(master, wrong, lost, want, asked):
    dev = Device(wrong, lost)
    result = master.isWrongDevice(dev)
    assert result == want and type(result) is type(want) and dev.asked == asked


def test_status_and_event_tables(master):
    master._status[6] = 9
    assert [master.getStatusPdInvalid(p) for p in (6, 0, 99, -1)] == [True, False, False, False]
    table = B.CommonMasterDriver._masterEvents["TMG"]
    assert TMG.getMasterEventDef() is table
    code = next(iter(table))
    assert TMG.isMasterEventCode(code) and not TMG.isMasterEventCode("no such code")
    assert TMG.getMasterEventName(code) == M.getMasterEventNameEx(table, code, None)
    C = type(TMG.multiDataCapabilities()[0])
    assert TMG.multiDataCapabilities() == [C.READ_PROCESSDATA, C.READ_DIGITAL_INPUT, C.WRITE_PROCESSDATA,
                                           C.WRITE_DIGITAL_OUTPUT, C.MULTI_PORT]


# ---- port command and port check ----

def test_port_command(master):
    expect(master, "07 00 02 01 03 00 06", tg(0x01, 3, b"\x00"))
    assert master._setCommand(3, TMG.PortCommand.PD_OUT_VALID) == 0
    expect(master, "07 00 02 01 02 00 07", tg(0x01, 2, b"\x05"))
    assert master.setWriteProcessDataValid(2, False) == 5
    expect(master, "07 00 02 01 02 00 06", tg(0x03, 2, b"\x05"))
    with pytest.raises(H.DriverException, match="^Unexpected response M1: 03.02.05$"):
        master.setWriteProcessDataValid(2, True)
    master._checkPortRet(2, 2)
    with pytest.raises(H.DriverException, match="^Invalid port data. Please send report!$"):
        master._checkPortRet(2, 3)
    assert [c.name for c in TMG.PortCommand] == ["INACTIVE", "IO_LINK", "SIO_INPUT", "SIO_OUTPUT", "FALLBACK",
                                                  "PD_OUT_VALID", "PD_OUT_INVALID", "OPERATE", "RESTART"]


# ---- raw mode pairs ----

CQ_MAP = K.TmgIpBaseDriver._modeCQmap
DIO_MAP = K.TmgIpBaseDriver._modeDIOmap


@pytest.mark.parametrize("table, to_raw, from_raw", [(CQ_MAP, TMG._cqToRaw, TMG._cqFromRaw),
                                                     (DIO_MAP, TMG._dioToRaw, TMG._dioFromRaw)])
def test_raw_modes_round_trip(api, table, to_raw, from_raw):
    for mode in [k for k in table if k is not None]:
        pair = to_raw(mode)
        assert pair == TMG._modeToRaw(table, mode)
        assert from_raw(*pair, "M1", 0) == mode == TMG._modeFromRaw(table, *pair, "M1", 0)
    assert to_raw(None) == (15, 0)
    assert api._logger.calls == []


@pytest.mark.parametrize("mode", [Mode.UNKNOWN, Mode.STARTUP, Mode.SIO_PARAM_INPUT])
def test_modes_without_raw_code(mode):
    assert TMG._cqToRaw(mode) == (None, 0) == TMG._modeToRaw(CQ_MAP, mode)
    assert TMG._dioToRaw(DioMode.NOT_SUPPORTED) == (None, 0) == TMG._modeToRaw(DIO_MAP, DioMode.NOT_SUPPORTED)
    assert TMG._modeToRaw(CQ_MAP, "no mode") == (None, 0)
    with pytest.raises(TypeError):
        TMG._cqToRaw("no mode")


@pytest.mark.parametrize("code, detail, cq, dio", [
    (3, 1, Mode.SIO_DIAGNOSTIC_INPUT, DioMode.DIAGNOSTIC_INPUT),
    (3, 7, Mode.SIO_INPUT, DioMode.INPUT),
    (12, 99, Mode.OPERATE, Mode.UNKNOWN),
    (1, 0, Mode.PREOPERATE, Mode.UNKNOWN),
    (2, 0, Mode.UNKNOWN, Mode.UNKNOWN),
    (15, 4, Mode.UNKNOWN, Mode.UNKNOWN),
])
def test_raw_modes_decode_with_warnings(api, code, detail, cq, dio):
    for table, op, want in ((CQ_MAP, TMG._cqFromRaw, cq), (DIO_MAP, TMG._dioFromRaw, dio)):
        api._logger.calls.clear()
        got = op(code, detail, "M1", 2)
        assert got == want and type(got) is type(want)
        lines = api._logger.lines("warning")
        assert TMG._modeFromRaw(table, code, detail, "M1", 2) == want and api._logger.lines("warning") == lines * 2
        if want == Mode.UNKNOWN:
            assert lines == ["M1, port 2: unknown port mode: %d,%d" % (code, detail)]
        elif detail == 7:
            assert lines == ["M1, port 2: unknown port mode detail: 3,7. Assuming mode %s" % want.name]
        else:
            assert lines == []


@pytest.mark.parametrize("call, error", [
    (lambda: TMG._modeFromRaw(5, 3, 0, "M1", 0), AttributeError),
    (lambda: TMG._modeFromRaw({Mode.INACTIVE: (0,)}, 0, 0, "M1", 0), ValueError),
    (lambda: TMG._modeToRaw({Mode.INACTIVE: (0,)}, Mode.INACTIVE), ValueError),
    (lambda: TMG._modeFromRaw(CQ_MAP, "3", 0, "M1", 0), TypeError),
    (lambda: TMG._cqFromRaw(2 ** 80, 0, "M1", 0), ValueError),
    (lambda: TMG._dioFromRaw(None, 0, "M1", 0), TypeError),
])
def test_raw_modes_refuse_odd_input(api, call, error):
    with pytest.raises(error):
        call()


def test_raw_mode_warnings_take_any_text(api):
    assert TMG._cqFromRaw(2, 0, "M\ud800", None) == Mode.UNKNOWN
    assert TMG._modeFromRaw(DIO_MAP, 3, 9, "M\ud800", 1) == DioMode.INPUT
    assert api._logger.lines("warning") == ["M\\ud800, port None: unknown port mode: 2,0",
                                            "M\\ud800, port 1: unknown port mode detail: 3,9. Assuming mode INPUT"]


# ---- port state ----

def test_port_state_and_port_modes(master):
    p = master.fake.ports[1]
    p.mode, p.dev_vid, p.dev_did = 12, 0x1234, 0x56789A
    state = master.getMode(1)
    assert master.fake.requests[-1] == h("05 00 02 0E 01")
    assert (state["ActualMode"], state["VendorID"], state["DeviceID"]) == ("io-link", 0x1234, 0x56789A)
    assert master._isPortActive(1) == (True, 0x56789A, "io-link")
    assert master.getPortMode(1) == Mode.OPERATE
    master.fake.ports[3].dio_mode = 4
    assert master._readPortModes() is True
    assert master._portModes == [Mode.INACTIVE, Mode.OPERATE, Mode.INACTIVE, Mode.INACTIVE]
    assert master._dioModes == [DioMode.DISABLED] * 3 + [DioMode.OUTPUT]
    assert master._portsActivated == [False, True, False, False]


# ---- device information, streaming, multi-data read, data-storage command ----

class IdentApi(__import__("host_api").ApiObject):
    def _getIndexVar(self, index):
        return index in (16, 18) and {"index": index}


def test_device_info(stats):
    api = IdentApi()
    old, H.CommonDriverManager.iodd = H.CommonDriverManager.iodd, api
    try:
        drv = Driver(FakeTmg(num_ports=4))
        drv._getNumPorts()
        p = drv.fake.ports[1]
        p.mode, p.dev_did = 12, 7
        p.params[(16, 0)], p.params[(18, 0)] = b"Vendor\x00", b"Prod"
        assert drv.getDeviceInfo(1) == {"vendorName": "Vendor", "productName": "Prod"}
        assert drv.getDeviceInfo([1, 2]) == [{"vendorName": "Vendor", "productName": "Prod"}, {}]
    finally:
        H.CommonDriverManager.iodd = old


def test_stream_start(master, api):
    assert master.getStreamingSpec() == (10, 1, 255, 0.5)
    expect(master, "09 00 02 1E 02 64 00 00 00", tg(0x1E, 2, h("00 64")))
    assert master.streamProcessDataStartCmd(2) == (0, 100) and master.cleared and master._pdStreamEnd is False
    expect(master, "09 00 02 1E 02 14 00 00 00", tg(0x1E, 2, h("03")))
    assert master.streamProcessDataStartCmd(2, 20, False) == (3, 20)
    expect(master, "09 00 02 1E 02 14 00 00 00", tg(0x1E, 2, h("03")))
    assert master.streamProcessDataStartCmd(2, 20) == (-1, 20.0)
    assert api._logger.lines("info") == ["M1: PD streaming failed, switch to timed sampling"]
    master.fake.requests.clear()
    assert master.streamProcessDataStartCmd(2, 20, True) == (-1, 20.0) and master.fake.requests == []


def test_multi_data_read(api, stats):
    drv = Driver(FakeTmg(num_ports=2))
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, ALL_REPLY))
    drv._getNumPorts()
    F = B.MultiDataFunc
    _, coll = drv.prepareMultiData(F.READ_PROCESS_DATA, None, [0, 1])
    _, coll = drv.prepareMultiData(F.READ_DIGITAL_INPUT, coll, [0, 1])
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, ALL_REPLY))
    assert drv.readMultiData([(F.READ_PROCESS_DATA, [], [0, 1]), (F.READ_DIGITAL_INPUT, [], [0, 1])], coll) == \
        {"processData": [b"\xaa\xbb", b"\xcc\xdd"], "digitalInput": [True, False]}
    drv.fake.expect(tg(0x0A, 0xFF), tg(0x0A, 0xFF, ALL_REPLY))
    assert drv.readAllPDin(None, ({1}, set(), set())) == [[None, b"\xcc\xdd"], [None, None], [None, None]]
    assert drv.fake.done()


def test_data_storage_command(master):
    expect(master, "06 00 02 15 02 03", tg(0x15, 2))
    assert master.dataStorageCommand(2, 3) is None
    expect(master, "06 00 02 15 02 01", tg(0x02, 2, h("80 11")))
    with pytest.raises(H.IOLinkException):
        master.dataStorageCommand(2, 1)


# ---- data-storage image through the class ----

def test_data_storage_image_codecs():
    objects = [(0x10, 0, b"abc"), (0x40, 2, b"\x01\x02")]
    for v3 in (False, True):
        image = ds_image(0x1234, 0x56789A, 7, objects, v3)
        dsdata = {0x10: {0: b"abc"}, 0x40: {2: b"\x01\x02"}}
        assert TMG._genDataStorageData(0x1234, 0x56789A, 7, [(0x10, 0), (0x40, 2)], dsdata, None, v3) == image
        chunks = {i: image[i * 5:i * 5 + 5] for i in range((len(image) + 4) // 5)}
        vid, did, chksum, index_list, data, _ = TMG._processDataStorageData(len(chunks), chunks, v3)
        assert (vid, did, chksum, index_list, data) == (0x1234, 0x56789A, 7, [(0x10, 0), (0x40, 2)], dsdata)
    assert TMG._crc16Xmodem(b"123456789", 0) == 0x31C3
    assert TMG._genDataStorageChunk(2, 0x81, h("AA BB CC")) == h("0B 00 02 17 02 81 03 00 AA BB CC")


# ---- port configuration writing: DIO telegram, revival, reactivation ----

def configs(drv):
    """The port-configuration telegrams sent, as (port, detail, raw mode)."""
    return [tuple(r[4:7]) for r in drv.fake.requests if r[3] == 0x0F]


def test_port_config_dio_only(master):
    master.fake.ports[2].mode = 12
    master.setPortConfig(2, None, DioMode.OUTPUT, check=False)
    reqs = master.fake.requests
    assert [r[3] for r in reqs[:3]] == [0x10, 0x10, 0x0E] and configs(master) == [(2, 0, 12), (6, 0, 4)]
    cq, dio = [r for r in reqs if r[3] == 0x0F]
    assert cq[7] == 0x11 and cq[34:] == h("20 20") and dio[7:] == bytes(29)
    assert master.fake.ports[2].dio_mode == 4 and master._dioModes[2] == DioMode.OUTPUT


def test_port_config_revives_a_port_not_in_io_link(master, api):
    master.fake.ports[1].state_mode = 0
    master.setPortConfig(1, Mode.OPERATE, check=False)
    commands = [r.hex(" ") for r in master.fake.requests if r[3] == 0x01]
    assert commands == ["07 00 02 01 01 00 00", "07 00 02 01 01 00 01"]
    assert "M1 port 1 IO-Link failed, try to revive" in api._logger.lines("warning")
    master.fake.requests.clear()
    master.fake.ports[1].state_mode = None
    master.setPortConfig(1, Mode.OPERATE, check=False)
    assert [r[3] for r in master.fake.requests] == [0x0F, 0x0E]


def test_reactivation(master):
    master.fake.ports[2].mode = 12
    assert master._checkAndReactivateIolinkMode(2, Mode.OPERATE) == 0
    assert [r[3] for r in master.fake.requests] == [0x0E] and configs(master) == []
    master.fake.requests.clear()
    assert master._checkAndReactivateIolinkMode(1, Mode.OPERATE) == 1
    assert configs(master) == [(1, 0, 0), (1, 0, 12)]
    master.fake.requests.clear()
    master.fake.ports[3].state_mode = 0
    assert master._checkAndReactivateIolinkMode(3, Mode.OPERATE) == 0
    assert configs(master) == [(3, 0, 0), (3, 0, 12), (3, 0, 0)] and master._dioPorts.count(3) == 1
    assert master._checkAndReactivateIolinkMode(3, Mode.OPERATE) == 0 and master._dioPorts.count(3) == 1
    master.fake.ports[0].state_mode = 0
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE, checkConn=True) == 0 and 0 not in master._dioPorts


# ---- data-storage upload and download ----

def chunk(port, cnt, data, announced=None):
    n = len(data) if announced is None else announced
    return tg(0x16, port, bytes([cnt]) + n.to_bytes(2, "little") + data)


def test_upload_chunks(master):
    master.fake.expect(tg(0x16, 1), chunk(1, 0x82, b"C"), chunk(1, 0x01, b"B"), chunk(1, 0x00, b"A"))
    assert master._readDataStorage(1) == (3, {0: b"A", 1: b"B", 2: b"C"})
    master.fake.expect(tg(0x16, 1), tg(0x16, 1, b"\x00"))
    assert master._readDataStorage(1) == (0, {})
    master.fake.expect(tg(0x16, 1), chunk(1, 0x80, b"12345", 8))
    with pytest.raises(H.DriverException, match="^Wrong data storage length: 5/8 Bytes$"):
        master._readDataStorage(1)
    master.fake.expect(tg(0x16, 1), chunk(1, 0x80, bytes(10), 8))
    assert master._readDataStorage(1) == (1, {0: bytes(8)})
    master.fake.expect(tg(0x16, 1), h("07 00 02 15 01 00 00"))
    with pytest.raises(H.DriverException, match="^Failed to read data storage chunk: 15 01 00 00$"):
        master._readDataStorage(1)


def test_download_failures(master):
    master.fake.expect(tg(0x18, 2), tg(0x18, 3, h("00 10 00")))
    with pytest.raises(H.DriverException, match="Invalid port data"):
        master._writeDataStorage(2, bytes(20))
    for reply in ("00 00 00", "00 10"):
        master.fake.expect(tg(0x18, 2), tg(0x18, 2, h(reply)))
        with pytest.raises(H.DriverException):
            master._writeDataStorage(2, bytes(20))
    assert [r[3] for r in master.fake.requests].count(0x17) == 0
    master._writeDataStorage(2, bytes(40))
    assert [r[5] for r in master.fake.requests if r[3] == 0x17] == [0x00, 0x01, 0x82]
    assert master.fake.ports[2].storage == bytes(40)
    master._setDataStorageChunk = lambda *a, **k: (_ for _ in ()).throw(H.DriverException("chunk lost"))
    with pytest.raises(H.DriverException, match="^Failed to send DS chunk nr 0 for M1: chunk lost$"):
        master._writeDataStorage(2, b"12345")


def test_all_ports_payload_prepared_by_the_caller(master):
    expect(master, "08 00 02 0B FF 01 02 03", tg(0x0B, 0xFF, b"\x00"))
    assert master.writeProcessData(255, h("01 02 03"), None) == 0
    expect(master, "08 00 02 0C FF 01 02 03", tg(0x0C, 0xFF, ALL_REPLY))
    assert master.transferProcessData(255, h("01 02 03"), None) == [b"\xaa\xbb", b"\xcc\xdd", b"\x01", b"\x00"]
    expect(master, "05 00 02 0A 06", tg(0x0A, 6, h("01 08")))
    assert master.getWriteDigitalOutput(2, None) == 1
    status = list(master._status)
    expect(master, "05 00 02 0D 03", tg(0x0D, 3, h("12 34")))
    assert master.getWriteProcessData(3, None) == b"\x12\x34" and master._status == status


def test_stream_frames_from_queue_or_line(master):
    master._pdPort = 1
    master.getStreamBuffer().put(h("0B 00 02 20 01 00 04 11 22 33 05"))
    master.fake.push(h("0A 00 02 20 01 00 03 44 55 06"))
    assert master.parseStreamProcessDataCmd(None, False) == b"\x11\x22\x33" and master.fake.pending
    assert master.parseStreamProcessDataCmd(b"", False) == b"\x44\x55" and not master.fake.pending
    assert master._status[1] == 6
    master.fake.push(h("0A 00 02 20 01 00 03 44 55 07"))
    assert master.parseStreamProcessDataCmd(None, True) == b"\x44\x55"
    with pytest.raises(H.DriverException, match="^Failed reading stream data: 05 00 02 20$"):
        master.parseStreamProcessDataCmd(h("05 00 02 20"), False)


class RenamedBase(fake_master.FakeBaseDriver):
    NAME = "FAKE-OTHER"


class OwnLookup(H.Statistics):
    """Global statistics that give a fresh record on every look-up."""

    def getDevStatistics(self, drv, port=None, address=None):
        return H.DevStatistics(self, drv, port, address)


def _forget_records(m):
    B.IoddBaseDriver.globalStat._cache.clear()


def _new_statistics(m):
    B.IoddBaseDriver.globalStat = H.Statistics([])


def _other_base_driver(m):
    m.baseDrv = RenamedBase()


def _renamed_base_class(m):
    type(m.baseDrv).NAME = "FAKE-RENAMED"
    assert m.baseDrv.driverName() == "FAKE-RENAMED"  # the class is looked up again after the change


def _own_lookup(m):
    B.IoddBaseDriver.globalStat = OwnLookup([])


def _own_lookup_of_the_instance(m):
    stats = B.IoddBaseDriver.globalStat
    stats.getDevStatistics = OwnLookup.getDevStatistics.__get__(stats)


def _other_record_table(m):
    B.IoddBaseDriver.globalStat._cache = {}


def _base_name_of_its_own(m):
    m.baseDrv.driverName = lambda: "FAKE-OWN"


@pytest.mark.parametrize("change", [_forget_records, _new_statistics, _other_base_driver, _renamed_base_class,
                                    _own_lookup, _own_lookup_of_the_instance, _other_record_table,
                                    _base_name_of_its_own])
def test_a_read_takes_the_record_the_statistics_give_now(master, monkeypatch, change):
    monkeypatch.setattr(fake_master.FakeBaseDriver, "NAME", "FAKE-IP")
    seen = []
    process = master.fake.process
    master.fake.process = lambda data, stat, *rest: seen.append(stat) or process(data, stat, *rest)
    for _ in range(2):
        expect(master, "08 00 02 02 01 10 00 00", "08 00 02 09 01 02 41 42")
        assert master.read(1, 16) == b"AB"
    assert seen[0] is seen[1] is B.IoddBaseDriver.globalStat.getDevStatistics(master, 1)
    change(master)
    expect(master, "08 00 02 02 01 10 00 00", "08 00 02 09 01 02 41 42")
    assert master.read(1, 16) == b"AB"
    stats = B.IoddBaseDriver.globalStat
    if isinstance(stats, OwnLookup) or "getDevStatistics" in vars(stats):
        assert seen[2] is not seen[1] and isinstance(seen[2], H.DevStatistics)
    else:
        assert seen[2] is not seen[1] and seen[2] is B.IoddBaseDriver.globalStat.getDevStatistics(master, 1)


def test_a_replaced_stat_lookup_is_asked_every_time(master):
    seen = []
    master._getStat = lambda port: seen.append(port) or "stat-%d" % port
    expect(master, "08 00 02 02 01 10 00 00", "08 00 02 09 01 02 41 42")
    master.read(1, 16)
    del master._getStat
    expect(master, "08 00 02 02 01 10 00 00", "08 00 02 09 01 02 41 42")
    master.read(1, 16)
    assert seen == [1]
