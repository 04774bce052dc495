"""Data storage as one object per port, and the master's events through the gateway polling."""
import base64
import binascii
import json
import threading

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _KavrelBase as B

M = B.IoddMasterDriver
DS0 = "/iolink/v1/masters/1/ports/1/datastorage"


class Lock:
    """The transport lock, counting how it is held."""

    def __init__(self):
        self.lock = threading.Lock()
        self.log = []

    def acquire(self, *a):
        self.log.append("acquire")
        return self.lock.acquire(*a)

    def release(self):
        self.log.append("release")
        self.lock.release()

    __enter__ = acquire

    def __exit__(self, *a):
        self.release()


@pytest.fixture
def ds_master(master, fake):
    master._commThreadLock = Lock()
    fake.devices[0].params[(3, 4)] = b"\x00\x00\x12\x34"
    return master


@pytest.mark.parametrize("stored", [None, {}, {"header": {}}, {"header": None, "content": "x"}])
def test_empty_image(ds_master, fake, stored):
    fake.datastorage = {0: stored}
    assert ds_master.getDataStorage(0) == (0, 0, 0, None, None, None)
    assert fake.paths() == [DS0, "/iolink/v1/devices/master1port1/parameters/3/subindices/4/value?format=byteArray"]


def test_image_round_trip(ds_master, fake):
    ds_master.setDataStorage(3, 310, 1234, 99, [(16, 1), (17, 0)], {16: {1: b"\xaa\xbb"}, 17: {0: b""}}, b"x")
    path, body = fake.requests[-1][1], json.loads(fake.requests[-1][3])
    assert path == "/iolink/v1/masters/1/ports/4/datastorage"
    assert body == {"header": {"vendorId": 310, "deviceId": 1234, "iolinkRevision": "1.1"},
                    "content": base64.b64encode(bytes.fromhex("100001 02 aabb 110000 00")).decode()}
    fake.devices[3].params[(3, 4)] = b"\x01\x02"
    assert ds_master.getDataStorage(3) == (310, 1234, 0x0102, [(16, 1), (17, 0)],
                                           {16: {1: b"\xaa\xbb"}, 17: {0: b""}}, None)
    assert ds_master._commThreadLock.log == ["acquire", "release"] * 2


@pytest.mark.parametrize("content, result", [
    ("", ([], {})),
    (base64.b64encode(bytes.fromhex("100001 02 aabb 0000")).decode(), ([(16, 1)], {16: {1: b"\xaa\xbb"}})),
])
def test_decoding(K, content, result):
    got = K.RestMasterDriver._processDataStorageData({"header": {"vendorId": 1, "deviceId": 2}, "content": content}, 7)
    assert got == (1, 2, 7) + result + (None,)


@pytest.mark.parametrize("data, error, text", [
    ({"header": {"vendorId": 1, "deviceId": 2}, "content": base64.b64encode(bytes.fromhex("100001 05 aabb")).decode()},
     H.DriverException, "Data storage too short: "),
    ({"header": {"vendorId": 1, "deviceId": 2}, "content": "@@@@"}, binascii.Error, None),
    ({"header": {"vendorId": 1, "deviceId": 2}, "content": "\u00e9"}, ValueError, None),
    ({"header": {"vendorId": 1, "deviceId": 2}, "content": 5}, TypeError, None),
    ({"header": {"vendorId": 1}, "content": ""}, KeyError, "deviceId"),
    ({"header": {"vendorId": 1, "deviceId": 2}}, KeyError, "content"),
    ({"other": 1}, KeyError, "header"),
    ([1], TypeError, None),
])
def test_lying_images(K, data, error, text):
    with pytest.raises(error) as e:
        K.RestMasterDriver._processDataStorageData(data, 0)
    if text:
        assert text in str(e.value)


def test_item_too_long_sends_nothing(ds_master, fake):
    with pytest.raises(Exception):
        ds_master.setDataStorage(0, 1, 2, 0, [(16, 0)], {16: {0: bytes(256)}}, None)
    assert fake.requests == [] and ds_master._commThreadLock.log == []


def test_failed_transfer_frees_the_lock(ds_master, fake):
    events = []
    ds_master.disableEventChecking = lambda: events.append("off")
    ds_master.enableEventChecking = lambda: events.append("on")
    fake.script(403, {"code": 150, "text": "x"}, path=DS0)
    with pytest.raises(H.PermissionDeniedException):
        ds_master.getDataStorage(0)
    del fake.devices[0].params[(3, 4)]
    with pytest.raises(H.IOLinkException):
        ds_master.getDataStorage(0)
    fake.script(400, {"code": 5, "text": "x"}, path=DS0)
    with pytest.raises(H.RequestException):
        ds_master.setDataStorage(0, 1, 2, 0, [], {}, None)
    assert events == ["off", "on"] * 3
    assert ds_master._commThreadLock.log == ["acquire", "release"] * 3


@pytest.mark.parametrize("status, reply, code", [
    (403, {"code": 150, "text": "login"}, 150),
    (200, "not json", -1),
])
def test_upload_command(ds_master, fake, status, reply, code):
    assert ds_master.dataStorageCommand(0, M.DataStorageCmd.UPLOAD) is None
    assert fake.requests[-1][1] == "/iolink/v1/devices/master1port1/parameters/2/value"
    assert json.loads(fake.requests[-1][3]) == {"value": [5]}
    fake.script(status, reply)
    with pytest.raises(H.RequestException) as e:
        ds_master.dataStorageCommand(0, M.DataStorageCmd.UPLOAD)
    assert e.value.code == code
    assert str(e.value) == "Request failed for %s: Data storage upload refused (%d)" % (fake.address, code)


@pytest.mark.parametrize("cmd", [M.DataStorageCmd.DOWNLOAD, M.DataStorageCmd.CLEAR, 99, None])
def test_other_commands_refused(ds_master, fake, cmd):
    with pytest.raises(H.NotSupportedError, match="Data Storage command not supported by REST masters"):
        ds_master.dataStorageCommand(0, cmd)
    assert fake.requests == []


# ---- events

class Polling:
    def __init__(self, answers=None):
        self.calls = []
        self.answers = answers or {}
        self._statusEvents = {}

    def readGatewayEvent(self, address, send, port, stat, timeout, store, timer, parse):
        self.calls.append((address, send, port, stat, timeout, store, timer, parse))
        return self.answers.get(port, (None, None, False))


@pytest.fixture
def polled(master):
    base = master.baseDrv
    polling = Polling()
    base.readGatewayEvent = polling.readGatewayEvent
    base._statusEvents = polling._statusEvents
    master.polling = polling
    return master


@pytest.mark.parametrize("timeout, used", [(None, 7.0), (0, 7.0), (5, 7.0), (10, 10), (float("nan"), 7.0)])
def test_read_event_time_out(polled, timeout, used):
    args = () if timeout is None else (None, None, timeout)
    assert polled.readEvent(*args) == (None, None, False)
    call = polled.polling.calls[0]
    assert call[4] == used and call[0] == polled.address and call[1] is polled._sendRcv
    assert call[7] == polled._parsePorts


def test_read_event_uses_the_masters_statistics(polled):
    polled.readEvent(1, object(), 0, True)
    call = polled.polling.calls[0]
    assert call[2] == 1 and call[5] is True and call[3] is polled._getStat(-1)


def test_event_codes(master):
    table = master.getMasterEventDef()
    assert table is B.CommonMasterDriver._masterEvents["STD"]
    code = next(iter(table))
    assert master.isMasterEventCode(code) and not master.isMasterEventCode(-5)
    assert not master.isMasterEventCode([1])
    assert master.getMasterEventName(code) == table[code] and master.getMasterEventName(-5) == ""
    assert master.disableEventChecking() is None and master.enableEventChecking() is None


def test_direct_event_query(polled, fake):
    Mode = M.Mode
    polled._portModes = [Mode.INACTIVE, Mode.OPERATE, Mode.SIO_INPUT, Mode.INACTIVE]
    polled.polling._statusEvents[polled.address] = {1: ["x"], 0: ["y"]}
    assert polled._getStatusEventAvailableDirect() == [False, True, False, False]
    assert polled._getStatusEventAvailableDirect([2]) == [False]
    assert polled._getStatusEventAvailableDirect(2) is False
    assert polled.polling.calls == [] and fake.requests == []


def test_direct_event_query_polls_once(polled):
    polled.polling.answers = {2: (2, (0x1800,), False), 3: (None, None, False)}
    assert polled._getStatusEventAvailableDirect() == [False, False, True, False]
    ports = [c[2] for c in polled.polling.calls]
    assert ports == [0, 1, 2, 3] and all(c[5] is True and c[4] == 7.0 for c in polled.polling.calls)
    assert polled._getStatusEventAvailableDirect(2) is True


def test_direct_event_query_other_masters_do_not_count(polled):
    polled.polling._statusEvents["10.0.0.9:80"] = {0: ["x"]}
    assert polled._getStatusEventAvailableDirect(0) is False
    with pytest.raises(IndexError):
        polled._getStatusEventAvailableDirect(9)
