"""The Nubix master core: frames and replies, the fixed one-port model, device information, events and the
refused operations, on a subclass whose `read` is scripted."""
import json
import math
import threading

import pytest

import fake_master
import host_api
import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

N = K.NubixMasterDriver
M = B.IoddMasterDriver
Mode, DioMode, DsCfg, IolVer, Insp = M.Mode, M.DioMode, M.DataStorageCfg, M.IolVersion, M.InspectionLevel


def h(text):
    return bytes.fromhex(text)


def isdu_reply(index, sub, data=b"", error=0):
    return bytes([4, 0, error, index & 0xFF, index >> 8, sub, 0, len(data)]) + data


class Master(N):
    """A Nubix master whose `read` answers from `answers` (index: bytes or exception)."""

    def __init__(self, answers=None, info=None):
        self.answers = dict(answers or {})
        self.reads = []
        self.infoReads = 0
        self.info = info
        N.__init__(self, fake_master.FakeBaseDriver(), "nubix-1", None, False, 0)

    @staticmethod
    def driverName():
        return "NUBIX-FAKE"

    def read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False):
        self.reads.append((port, index, subIdx, iodd))
        value = self.answers.get(index, H.IOLinkException(0x8011, None))
        if isinstance(value, BaseException):
            raise value
        return value

    def getMasterInfo(self):
        self.infoReads += 1
        self._masterInfo = self.info
        return self.info


class Api(host_api.ApiObject):
    def __init__(self, known=range(16, 25)):
        super().__init__()
        self.known = set(known)

    def _getIndexVar(self, index):
        return {"name": "var%d" % index} if index in self.known else None


@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


@pytest.fixture
def host(monkeypatch, stats):
    api = Api()
    monkeypatch.setattr(H.CommonDriverManager, "iodd", api)
    return api


@pytest.fixture
def master(host):
    return Master()


# ---------------------------------------------------------------- frames

@pytest.mark.parametrize("cmd, data, frame", [
    (1, h("05"), "010305"),
    (0x20, b"", "2002"),
    (4, bytearray(h("34120201 0000")), "040834120201 0000"),
    (6, memoryview(h("0002aabb")), "06060002aabb"),
    (255, bytes(253), "ff" + "ff" + "00" * 253),
])
def test_gen_cmd_builds_code_length_payload(cmd, data, frame):
    assert N._genCmd(cmd, data) == h(frame)


def test_gen_cmd_payload_defaults_to_empty():
    assert N._genCmd(0x24) == h("2402")


@pytest.mark.parametrize("cmd, data, error", [
    (1, bytes(254), OverflowError),
    (256, b"", OverflowError),
    (-1, b"", OverflowError),
    (2 ** 80, b"", OverflowError),
    (1.5, b"", TypeError),
    ("1", b"", TypeError),
    (None, b"", TypeError),
    (1, "05", TypeError),
    (1, None, TypeError),
    (1, [5], TypeError),
])
def test_gen_cmd_refuses_what_does_not_fit(cmd, data, error):
    with pytest.raises(error):
        N._genCmd(cmd, data)


def test_check_cmd_ret_names_received_and_expected_code():
    assert N._checkCmdRet(h("01 00 00"), 1) is None
    with pytest.raises(H.InvalidDataException, match=r"^Invalid data index: 0x4\. Expected 0x1$"):
        N._checkCmdRet(h("04 00 00 00 00 00 00 00"), 1)
    with pytest.raises(H.InvalidDataException, match="Expected 0x1f"):
        N._checkCmdRet(h("20"), 31)


@pytest.mark.parametrize("reply, payload", [
    ("01 00 00 00 00 00 00 00", ""),
    ("01 00 00 00 00 00 00 02 aa bb cc", "aa bb"),
    ("01 00 00 00 00 00 00 05 aa bb", "aa bb"),
])
def test_process_cmd_ret_takes_the_announced_payload(reply, payload):
    assert N._processCmdRet(h(reply), 1) == h(payload)


def test_process_cmd_ret_reports_the_error_byte():
    with pytest.raises(H.DriverException, match=r"^Failed command 0x8: error 0x10$"):
        N._processCmdRet(h("08 00 10"), 8)


@pytest.mark.parametrize("check, reply", [
    (lambda r: N._checkCmdRet(r, 1), b""),
    (lambda r: N._processCmdRet(r, 1), h("01 00")),
    (lambda r: N._processCmdRet(r, 1), h("01 00 00 00 00 00 00")),
    (lambda r: N._processIsduRet(r, 16, 0, None), h("04 00 00 10")),
    (lambda r: N._processIsduRet(r, 16, 0, None), h("04 00 00 10 00")),
    (lambda r: N._processIsduRet(r, 16, 0, None), h("04 00 00 10 00 00 00")),
])
def test_short_replies_raise_index_error(check, reply):
    with pytest.raises(IndexError):
        check(reply)


def test_isdu_reply_data_and_empty_reply():
    assert N._processIsduRet(isdu_reply(0x1234, 2, b"xy"), 0x1234, 2, None) == b"xy"
    assert N._processIsduRet(isdu_reply(16, 0), 16, 0, None) == b""


def test_isdu_refusal_with_two_bytes_is_an_iolink_error():
    with pytest.raises(H.IOLinkException) as err:
        N._processIsduRet(isdu_reply(16, 0, h("80 11"), error=1), 16, 0, None)
    assert err.value.code == 0x8011


def test_isdu_refusal_uses_the_device_description_for_its_text():
    iodd = host_api.Iodd({0x8011: "index not available"})
    with pytest.raises(H.IOLinkException) as err:
        N._processIsduRet(isdu_reply(16, 0, h("80 11"), error=1), 16, 0, iodd)
    assert err.value.code == 0x8011


@pytest.mark.parametrize("data", ["", "80", "80 11 00"])
def test_isdu_refusal_without_two_bytes_is_a_request_error_with_code_0(data):
    with pytest.raises(H.RequestException, match=r"^Failed read or write ISDU 16, 0$") as err:
        N._processIsduRet(isdu_reply(16, 0, h(data), error=1), 16, 0, None)
    assert err.value.code == 0


@pytest.mark.parametrize("error", [0, 1])
def test_isdu_identity_check_comes_before_the_error_check(error):
    reply = isdu_reply(16, 1, h("80 11"), error=error)
    with pytest.raises(H.InvalidDataException) as err:
        N._processIsduRet(reply, 16, 0, None)
    assert str(err.value) == "Invalid data received: 04.00.%02x.10.00.01.00.02.80.11. Expected read isdu 16, 0" % error


@pytest.mark.parametrize("index", [-1, 65536, 2 ** 63 - 1])
def test_isdu_reply_never_matches_an_index_outside_two_bytes(index):
    with pytest.raises(H.InvalidDataException):
        N._processIsduRet(isdu_reply(0xFFFF, 0), index, 0, None)


# ---------------------------------------------------------------- port model

def test_one_fixed_port_after_construction(master):
    assert master.numPorts == 1
    assert master._portsActivated == [True]
    assert master._portModes == [Mode.OPERATE]
    assert master._dioModes == [DioMode.DISABLED]
    assert master._status == [0, 0]
    assert master._inspLevels == [Insp.NO_CHECK]
    assert master._commAddr is None and master._timerWithIntervals == []
    assert master._lastEvent == {} and master._statusEvents == {}


@pytest.mark.parametrize("port", [0, 1, 4, 99])
def test_port_mode_and_config_are_fixed(master, port):
    assert master.getPortMode(port) == Mode.OPERATE
    cfg = master.getPortConfig(port)
    assert list(cfg) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                         "status"]
    assert cfg == {"modeCQ": Mode.OPERATE, "modeDIO": DioMode.DISABLED, "iolRev": "1.1", "DS": DsCfg.DISABLED,
                   "inspLevel": Insp.NO_CHECK, "vid": 0, "did": 0, "inBytes": None, "outBytes": None,
                   "status": "ok"}


@pytest.mark.parametrize("kwargs", [
    {},
    {"pinCQ": Mode.OPERATE, "iolVer": IolVer.IOL_11},
    {"pinCQ": 8, "pinDIO": 0, "iolVer": 17},
    {"pinCQ": None, "dsCfg": None, "vid": None},
    {"inBytes": 2, "outBytes": 4},
])
def test_set_port_config_accepts_the_one_configuration(master, kwargs):
    assert master.setPortConfig(0, **kwargs) is None


@pytest.mark.parametrize("kwargs", [
    {"pinCQ": Mode.INACTIVE},
    {"pinCQ": Mode.SIO_INPUT},
    {"dsCfg": DsCfg.ENABLED},
    {"iolVer": IolVer.IOL_10},
    {"vid": 0x123},
    {"did": 1},
    {"pinCQ": "8"},
    {"vid": math.nan},
])
def test_set_port_config_refuses_anything_else(master, kwargs):
    with pytest.raises(H.NotSupportedError, match="^Not supported by this master$"):
        master.setPortConfig(0, **kwargs)


def test_port_hooks_report_success_without_work(master):
    assert master._activatePorts([1, 2, 3]) == [0]
    assert master._checkAndReactivateIolinkMode(0, Mode.OPERATE) == 0
    assert master._readPortModes() is None


@pytest.mark.parametrize("call", [
    lambda m: m.getStatusEventAvailable(),
    lambda m: m.getStatusPdInvalid(0),
    lambda m: m.isWrongDevice(None),
    lambda m: m.prepareMultiData(print, {}, 1, 2),
    lambda m: m.readMultiData([], {}),
    lambda m: m.getWriteProcessData(0, None),
    lambda m: m.readDigitalInput(0, None),
    lambda m: m.writeDigitalOutput(0, 1, None),
    lambda m: m.getWriteDigitalOutput(0, None),
    lambda m: m.readSioInput(0, None),
    lambda m: m.writeSioOutput(0, 1, None),
    lambda m: m.getWriteSioOutput(0, None),
    lambda m: m.getDataStorage(0),
    lambda m: m.setDataStorage(0, 1, 2, 3, [], b"", b""),
    lambda m: m.dataStorageCommand(0, M.DataStorageCmd.UPLOAD if hasattr(M, "DataStorageCmd") else 1),
])
def test_refused_operations_send_nothing(master, call):
    with pytest.raises(H.NotSupportedError, match="^Not supported by this master$"):
        call(master)
    assert master.reads == []


def test_set_data_storage_without_ds0_is_an_argument_error(master):
    with pytest.raises(TypeError):
        master.setDataStorage(0, 1, 2, 3, [], b"")


@pytest.mark.parametrize("call", [lambda m: m.readEvent(), lambda m: m.readEvent(0, None, 5)])
def test_read_event_is_not_implemented(master, call):
    with pytest.raises(H.NotImplementedYet, match="^Not implemented yet$"):
        call(master)


def test_write_multi_data_stays_abstract(master):
    with pytest.raises(H.NotImplementedAbstract):
        master.writeMultiData([], {}, [], 0)


@pytest.mark.parametrize("cls", [K.NubixIpBaseDriver, K.NubixBleBaseDriver])
def test_discovery_blink_is_refused_by_both_base_drivers(cls):
    with pytest.raises(H.NotSupportedError, match="^Not supported by this master$"):
        cls.discoveryBlink(None, "192.168.0.1")


# ---------------------------------------------------------------- printed form

def test_repr_of_an_invalid_master(master):
    master.baseDrv._active = False
    assert repr(master) == json.dumps({"IoddMasterDriver": "invalid"}, indent=4)


def test_repr_of_a_connected_master_asks_for_missing_information_once(host):
    m = Master(info={"Serial Number": "ä1"})
    m._connected = True
    m._masterInfo = {}
    text = repr(m)
    assert m.infoReads == 1
    doc = json.loads(text)
    assert list(doc["IoddMasterDriver"]) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert doc["IoddMasterDriver"]["masterInfo"] == {"Serial Number": "ä1"}
    assert doc["IoddMasterDriver"]["portInfo"] == "OPERATE" and doc["IoddMasterDriver"]["connected"] is True
    assert "ä1" in text
    repr(m)
    assert m.infoReads == 1


def test_repr_with_the_lock_held_prints_what_it_has(host):
    m = Master(info={"x": 1})
    m._connected = True
    with m._threadLock:
        doc = json.loads(repr(m))
    assert m.infoReads == 0
    assert doc["IoddMasterDriver"]["masterInfo"] == "undefined"


def test_repr_of_a_disconnected_master_asks_nothing(master):
    doc = json.loads(repr(master))
    assert master.infoReads == 0 and doc["IoddMasterDriver"]["connected"] is False


# ---------------------------------------------------------------- device information

TEXTS = {16: b"Vendor\x00", 17: b"A\x00B\x00", 18: b"Prod"}


def test_device_info_reads_each_index_once_in_order(host):
    m = Master(TEXTS)
    rec = m.getDeviceInfo()
    assert [r[1] for r in m.reads] == list(range(16, 25))
    assert all(r[0] == 0 and r[2] == 0 and r[3] is host for r in m.reads)
    assert rec == {"vendorName": "Vendor", "vendorText": "AB", "productName": "Prod", "productId": None,
                   "productText": None, "serialNumber": None, "hardwareRevision": None, "firmwareRevision": None,
                   "applicationSpecificTag": None}
    assert host._logger.lines("rw") == ["reading index %d" % i for i in range(16, 25)]
    assert host._logger.lines("debug") == []


@pytest.mark.parametrize("ports, is_list", [(None, False), (1, False), ([1], True), ([0], True)])
def test_device_info_shape_follows_ports(host, ports, is_list):
    result = Master(TEXTS).getDeviceInfo(ports)
    assert isinstance(result, list) == is_list


def test_device_info_single_index_and_unknown_variable(host):
    host.known = {17}
    m = Master(TEXTS)
    assert m.getDeviceInfo(identIndexes=17) == {"vendorText": "AB"}
    assert m.getDeviceInfo(identIndexes=[16, 17]) == {"vendorText": "AB"}
    assert [r[1] for r in m.reads] == [17, 17]


def test_device_info_stops_at_a_failing_mandatory_index(host):
    m = Master({16: b"V", 17: b"T", 18: H.IOLinkException(0x8011, None)})
    rec = m.getDeviceInfo()
    assert rec == {"vendorName": "V", "vendorText": "T"}
    assert [r[1] for r in m.reads] == [16, 17, 18]
    assert len(host._logger.lines("debug")) == 1
    assert host._logger.lines("debug")[0].startswith("nubix-1, port 0: read device info index 18: ")


def test_device_info_with_the_first_index_refused_is_empty(host):
    m = Master({16: H.IOLinkException(0x8011, None), 17: b"T"})
    assert m.getDeviceInfo() == {}
    assert len(m.reads) == 1


def test_device_info_logs_other_failures_and_goes_on(host):
    m = Master({16: b"V", 17: TimeoutError("late"), 18: b"P", 19: b"\xff\xfe", 20: RuntimeError("odd")})
    rec = m.getDeviceInfo()
    assert rec["vendorName"] == "V" and rec["vendorText"] is None and rec["productId"] is None
    lines = host._logger.lines("debug")
    assert [line.split(": ")[1] for line in lines] == ["read device info index 17", "read device info index 19",
                                                      "read device info index 20"]


def test_device_info_of_an_empty_device_is_empty_and_quiet(host):
    m = Master({i: b"" for i in range(16, 25)})
    assert m.getDeviceInfo() == {}
    assert host._logger.lines("debug") == []


def test_device_info_passes_a_logger_for_the_read_lines(host):
    own = host_api.RecordingLogger()
    Master(TEXTS).getDeviceInfo(logger=own)
    assert len(own.lines("rw")) == 9 and host._logger.lines("rw") == []


def test_lost_and_wrong_device_info(master):
    master._lostDevice = {}
    assert master.getLostDeviceInfo(0) is False
    assert master._getWrongDeviceInfo(7) is False


# ---------------------------------------------------------------- streaming

@pytest.mark.parametrize("system, timed", [("Linux", 10), ("Windows", 50), ("Darwin", 10)])
def test_streaming_spec(monkeypatch, master, system, timed):
    import platform
    monkeypatch.setattr(platform, "system", lambda: system)
    assert master.getStreamingSpec() == (1, 250, 1000, timed)


@pytest.mark.parametrize("data, result", [(h("0102"), h("0102")), (b"", None), (None, None)])
@pytest.mark.parametrize("finish", [True, False])
def test_parse_stream_sample(master, data, result, finish):
    assert master.parseStreamProcessDataCmd(data, finish) == result


# ---------------------------------------------------------------- events

E = K.Kavrel


def test_device_event_worked_example():
    counters = {}
    ev, instance, flag, port = N._parseNubixRawEvent(h("07 00 00 00 06 02 03 03 10 8c 00"), 0, "a", counters)
    assert ev[:5] == (0x8C10, E.EventType.ERROR, E.EventMode.APPEARED, E.EventSource.DEVICE, 1)
    assert ev[6] is None and isinstance(ev[5], float)
    assert (instance, flag, port) == (2, 0, 0)
    assert counters == {0: 1}


@pytest.mark.parametrize("frame, code", [("05 00 00 00 01 05", 5), ("05 00 00 00 02 9a 00", 154),
                                         ("05 00 00 00 00", 0), ("05 00 00 00 03 01", 1),
                                         ("05 00 00 00 0a" + " ff" * 10, 2 ** 80 - 1)])
def test_master_event_code_is_the_payload(frame, code):
    ev, instance, flag, port = N._parseNubixRawEvent(h(frame), 0, None, {})
    assert ev[0] == code and ev[1:4] == (E.EventType.NOTIFICATION, E.EventMode.SINGLE_SHOT, E.EventSource.MASTER)
    assert (instance, flag, port) == (0, True, 0)


@pytest.mark.parametrize("kind", [7, 1, 0xFF])
def test_device_event_fields_use_the_two_low_bits(kind):
    frame = bytes([kind, 0, 0, 0, 6, 9, 5, 0, 1, 0, 4])
    ev, instance, flag, port = N._parseNubixRawEvent(frame, 3, None, {})
    assert ev[0] == 1 and ev[1] == E.EventType.NOTIFICATION and ev[2] == 0
    assert ev[3] == E.EventSource.MASTER and (instance, flag, port) == (9, 4, 0)


def test_counter_is_kept_under_the_port_passed_in():
    counters = {}
    N._parseNubixRawEvent(h("05 00 00 00 01 05"), 0, None, counters)
    ev = N._parseNubixRawEvent(h("07 00 00 00 06 02 03 03 10 8c 00"), 0, None, counters)[0]
    N._parseNubixRawEvent(h("05 00 00 00 01 05"), 7, None, counters)
    assert ev[4] == 2 and counters == {0: 2, 7: 1}


@pytest.mark.parametrize("frame", ["", "05", "05 00 00 00", "07 00 00 00 05 01 02 03 04 05",
                                   "07 00 00 00 06 01 02 03"])
def test_short_event_frames_count_nothing(frame):
    counters = {}
    with pytest.raises(IndexError):
        N._parseNubixRawEvent(h(frame), 0, None, counters)
    assert counters == {}


def test_master_events_drive_the_lost_device_state(master):
    master._lostDevice = {}
    master._wrongDevice = {}
    seen = []
    for code in (6, 5, 7, 153, 5, 154):
        master._processMasterEventsState(E.EventMode.APPEARED, code, 0, "a", 0)
        seen.append(master.getLostDeviceInfo(0))
    assert seen == [False, True, True, False, True, False]
    assert master._wrongDevice == {}


def test_static_state_handler_creates_the_entry():
    lost, wrong = {}, {}
    N._processMasterNubixEventsState(None, 99, 0, "a", 3, wrong, lost)
    assert lost == {3: False} and wrong == {}


def test_master_event_vocabulary():
    assert N.getMasterEventDef() is B.CommonMasterDriver._masterEvents["nubix"]
    assert N.getMasterEventName(5) == "Device has been disconnected: line break"
    assert N.getMasterEventName(5, E.EventMode.DISAPPEARED) == "Device has been disconnected: line break"
    assert N.getMasterEventName(6) == ""
    assert [c for c in range(300) if N.isMasterEventCode(c)] == [5, 153, 154]
    assert N.multiDataCapabilities() == ()


def test_events_from_many_threads_are_all_counted():
    counters = {}
    frame = h("05 00 00 00 01 05")

    def work():
        for _ in range(500):
            N._parseNubixRawEvent(frame, 0, None, counters)

    threads = [threading.Thread(target=work) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert counters[0] == 2000
