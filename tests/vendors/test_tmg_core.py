"""The TMG master core behind its four exchange hooks, answered by the fake TMG master."""

import pytest

import fake_master
import tarnvik.base.Halvix as H
from fake_tmg import FakeTmg, ds_image, tg
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

TMG = getattr(K, "TmgMasterDriver", None)
pytestmark = pytest.mark.skipif(TMG is None, reason="the TMG master driver is not built")
M = B.IoddMasterDriver
Mode, DioMode = M.Mode, M.DioMode
ALL_REPLY = bytes.fromhex("03 AA BB 08 03 CC DD 09 02 01 08 02 00 08")


def h(text):
    return bytes.fromhex(text)


if TMG is not None:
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
