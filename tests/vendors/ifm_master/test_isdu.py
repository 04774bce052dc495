"""ISDU read and write, device identification and data storage of an ifm master, against the fake."""

import pytest

import host_api
import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K

Cmd = K.IfmMasterDriver.DataStorageCmd
Tmg = K.TmgMasterDriver


def dev_adr(port, leaf):
    return "/iolinkmaster/port[%d]/iolinkdevice/%s" % (port + 1, leaf)


def ds_adr(port, leaf):
    return "/iolinkmaster/port[%d]/datastorage/%s" % (port + 1, leaf)


class Api(host_api.ApiObject):
    """The host API object with the index descriptions of the identification read."""

    def __init__(self, known=range(0, 256)):
        super().__init__()
        self.known = set(known)

    def _getIndexVar(self, index):
        return {"name": "Param%d" % index} if index in self.known else None

    def _getErrorText(self, code):
        return "device error 0x%04X" % code


@pytest.fixture
def ident_api(monkeypatch):
    obj = Api()
    monkeypatch.setattr(H.CommonDriverManager, "iodd", obj)
    return obj


# ---- read and write ----

def test_read_sends_index_and_subindex_and_decodes_either_case(master, peer):
    peer.isdu[(0, 16, 0)] = "0A0b"
    assert master.read(0, 16) == b"\x0a\x0b"
    (r,) = peer.requests
    assert r["adr"] == dev_adr(0, "iolreadacyclic") and peer.data_text(0) == '{"index":16,"subindex":0}'


def test_read_of_an_empty_parameter(master, peer):
    peer.isdu[(1, 0x40, 3)] = ""
    assert master.read(1, 0x40, 3) == b""


@pytest.mark.parametrize("value", ["0", "zz", "0a0", 12, None, ["01"]])
def test_read_of_a_value_that_is_no_hex_text(master, peer, value):
    peer.replies.append({"code": 200, "data": {"value": value}})
    with pytest.raises((ValueError, TypeError, H.DriverException)):
        master.read(0, 16)


def test_read_measures_in_the_port_record(master, peer):
    peer.isdu[(2, 16, 0)] = "01"
    before = master._getStat(2).receiveDuration.count
    master.read(2, 16)
    assert master._getStat(2).receiveDuration.count == before + 1


@pytest.mark.parametrize("index, sub", [("16", 0), (16, None), (1.5, 0), (2 ** 70, 0)])
def test_read_with_odd_index_sends_nothing(master, peer, index, sub):
    with pytest.raises((TypeError, ValueError)):
        master.read(0, index, sub)
    assert peer.requests == []


def test_isdu_error_of_a_read_names_the_iodd_error(master, peer):
    peer.isdu_errors[(0, 99, 0)] = "8020"
    iodd = host_api.Iodd({0x8020: "Service temporarily not available"})
    with pytest.raises(H.IOLinkException) as e:
        master.read(0, 99, iodd=iodd)
    assert e.value.code == 0x8020 and "Service temporarily not available" in str(e.value)


def test_read_answered_531_without_error_text_is_a_request_failure(master, peer):
    peer.codes[dev_adr(0, "iolreadacyclic")] = 531
    with pytest.raises(H.RequestException) as e:
        master.read(0, 16)
    assert e.value.code == 531


def test_write_sends_lower_case_hex_in_the_port_record(master, peer):
    before = master._getStat(1).receiveDuration.count
    assert master.write(1, 2, 0, b"\x01\xab", None) == 0
    (r,) = peer.requests
    assert r["adr"] == dev_adr(1, "iolwriteacyclic")
    assert peer.data_text(0) == '{"index":2,"subindex":0,"value":"01ab"}'
    assert peer.isdu[(1, 2, 0)] == b"\x01\xab"
    assert master._getStat(1).receiveDuration.count == before + 1


@pytest.mark.parametrize("data", [bytearray(b"\x05"), memoryview(b"\x05")])
def test_write_takes_any_bytes_like_data(master, peer, data):
    assert master.write(0, 2, 0, data, None) == 0
    assert peer.requests[-1]["data"]["value"] == "05"


@pytest.mark.parametrize("data", ["05", 5, None, [5]])
def test_write_refuses_data_that_is_not_bytes(master, peer, data):
    with pytest.raises(TypeError):
        master.write(0, 2, 0, data, None)
    assert peer.requests == []


@pytest.mark.parametrize("code", [404, 500, 531])
def test_write_refused_by_the_master_returns_the_code(master, peer, code):
    peer.codes[dev_adr(0, "iolwriteacyclic")] = code
    assert master.write(0, 2, 0, b"\x05", None) == code


def test_write_with_device_error_raises(master, peer):
    peer.isdu_errors[(0, 2, 0)] = "8030"
    with pytest.raises(H.IOLinkException) as e:
        master.write(0, 2, 0, b"\x05", None)
    assert e.value.code == 0x8030


# ---- device information ----

def test_device_info_reads_the_names_and_strips_zero_bytes(master, peer, ident_api):
    peer.isdu[(0, 16, 0)] = b"ifm\x00\x00".hex()
    peer.isdu[(0, 18, 0)] = "414243"
    info = master.getDeviceInfo(0, [16, 18, 21])
    assert info == {"vendorName": "ifm", "productName": "ABC", "serialNumber": "S0001"}
    del peer.isdu[(0, 21, 0)]
    assert master.getDeviceInfo(0, [16, 21]) == {"vendorName": "ifm", "serialNumber": None}


@pytest.mark.parametrize("raw", [1, 2, 7])
def test_device_info_of_a_port_not_in_operate(master, peer, ident_api, raw):
    peer.values["/iolinkmaster/port[1]/mode"] = raw
    assert master.getDeviceInfo(0) == {}
    assert peer.adrs() == ["/iolinkmaster/port[1]/mode/getdata"]


def test_device_info_stops_at_index_16_or_18(master, peer, ident_api):
    peer.isdu[(0, 16, 0)] = "41"
    peer.isdu_errors[(0, 17, 0)] = "8011"
    peer.isdu_errors[(0, 18, 0)] = "8011"
    assert master.getDeviceInfo(0) == {"vendorName": "A", "vendorText": None}
    assert [r["data"]["index"] for r in peer.requests if r.get("data")] == [16, 17, 18]
    assert any("read device info index 17" in line for line in ident_api._logger.lines("debug"))


def test_device_info_of_a_failing_first_index(master, peer, ident_api):
    peer.isdu_errors[(0, 16, 0)] = "8011"
    assert master.getDeviceInfo(0) == {}
    assert [r["data"]["index"] for r in peer.requests if r.get("data")] == [16]


def test_device_info_without_data_is_empty(master, peer, ident_api):
    for i in range(16, 25):
        peer.isdu[(0, i, 0)] = ""
    assert master.getDeviceInfo(0) == {}


def test_device_info_skips_indexes_the_host_does_not_know(master, peer, ident_api):
    ident_api.known = {21}
    peer.isdu[(0, 21, 0)] = "3132"
    assert master.getDeviceInfo(0, range(16, 25)) == {"serialNumber": "12"}
    assert [r["data"]["index"] for r in peer.requests if r.get("data")] == [21]


def test_device_info_of_undecodable_text_is_none(master, peer, ident_api):
    peer.isdu[(0, 16, 0)] = "41"
    peer.isdu[(0, 17, 0)] = "ff"
    info = master.getDeviceInfo(0, [16, 17, 0x40])
    assert info == {"vendorName": "A", "vendorText": None, "Param64": None}


@pytest.mark.parametrize("sel, shape", [(2, dict), ([2], list), ((2,), dict), (None, list)])
def test_device_info_result_shape(master, peer, ident_api, sel, shape):
    for p in range(4):
        peer.isdu[(p, 16, 0)] = "41"
    info = master.getDeviceInfo(sel, 16)
    assert type(info) is shape
    if shape is list and sel is None:
        assert info == [{"vendorName": "A"}] * 4


def test_device_info_single_index_and_generator(master, peer, ident_api):
    peer.isdu[(0, 21, 0)] = "3132"
    peer.isdu[(1, 21, 0)] = "3334"
    assert master.getDeviceInfo(0, 21) == {"serialNumber": "12"}
    assert master.getDeviceInfo([0, 1], (i for i in [21])) == [{"serialNumber": "12"}, {"serialNumber": "34"}]


# ---- data storage ----

def content(size):
    """The index list and data of an image of `size` bytes: entries of at most 200 bytes at index 0x40."""
    rest, index_list, data = size - 15, [], {}
    while rest > 0:
        n = min(rest - 4, 200)
        if 0 < rest - 4 - n < 4:
            n -= 4
        sub = len(index_list)
        index_list.append((0x40, sub))
        data.setdefault(0x40, {})[sub] = bytes((sub * 7 + i) % 251 for i in range(n))
        rest -= 4 + n
    return index_list, data


def image(size):
    return Tmg._genDataStorageData(0x123, 0x456789, 0x0A0B0C0D, *content(size), None)


@pytest.mark.parametrize("size, chunk, lengths", [(600, 256, [256, 256, 88]), (512, 256, [256, 256]),
                                                  (30, 256, [30])])
def test_data_storage_read_in_chunks(master, peer, size, chunk, lengths):
    img = image(size)
    assert len(img) == size
    peer.ds[0] = img
    peer.chunksize = chunk
    got = master.getDataStorage(0)
    assert got == (0x123, 0x456789, 0x0A0B0C0D, *content(size), None)
    blobs = [r["data"] for r in peer.requests if r["adr"].endswith("getblobdata")]
    assert blobs == [{"pos": sum(lengths[:i]), "length": n} for i, n in enumerate(lengths)]
    assert list(blobs[0]) == ["pos", "length"]
    assert master._eventCheckDisabled == 0 and not master._commThreadLock.locked()


@pytest.mark.parametrize("how", ["503", "zero"])
def test_data_storage_read_of_no_image(master, peer, how):
    if how == "503":
        peer.codes[ds_adr(0, "size/getdata")] = 503
    else:
        peer.ds[0] = b""
    assert master.getDataStorage(0) == (0, 0, 0, [], {}, 0)
    assert peer.adrs() == [ds_adr(0, "chunksize/getdata"), ds_adr(0, "size/getdata")]


def test_data_storage_write_in_chunks(master, peer):
    img = image(600)
    peer.chunksize = 256
    master.setDataStorage(1, 0x123, 0x456789, 0x0A0B0C0D, *content(600), None)
    starts = [r for r in peer.requests if r["adr"].endswith("start_stream_set")]
    chunks = [r for r in peer.requests if r["adr"].endswith("/stream_set")]
    assert [peer.data_text(peer.requests.index(r)) for r in starts] == ['{"size":600}']
    assert [len(c) for c in peer.ds_written[1]] == [256, 256, 88]
    assert b"".join(peer.ds_written[1]) == img
    assert len(chunks) == 3
    assert master._eventCheckDisabled == 0 and not master._commThreadLock.locked()


def test_data_storage_without_the_branch(master, peer):
    peer.codes[ds_adr(0, "chunksize/getdata")] = 404
    master._masterInfo = {"Product Name": "AL1350", "Firmware Version": "2.1"}
    for op in (lambda: master.getDataStorage(0), lambda: master.setDataStorage(0, 1, 2, 3, [], {}, None)):
        with pytest.raises(H.NotSupportedError) as e:
            op()
        assert str(e.value) == ("Data Storage read/write not supported by this master/firmware at %s: ifm AL1350, "
                                "fw 2.1" % master.address)
    assert master._eventCheckDisabled == 0 and not master._commThreadLock.locked()
    assert all(a.endswith("chunksize/getdata") for a in peer.adrs())


@pytest.mark.parametrize("chunk", [0, -5, "256", 2.5, None, True])
def test_invalid_chunk_size_moves_no_chunk(master, peer, chunk):
    peer.ds[0] = image(100)
    peer.chunksize = chunk
    for op in (lambda: master.getDataStorage(0), lambda: master.setDataStorage(0, 1, 2, 3, [], {}, None)):
        with pytest.raises(H.DriverException) as e:
            op()
        assert str(e.value) == "Invalid data storage chunk size: %s" % (chunk,)
    assert not any(a.endswith(("getblobdata", "stream_set")) for a in peer.adrs())
    assert master._eventCheckDisabled == 0 and not master._commThreadLock.locked()


def test_failed_chunk_releases_lock_and_event_checking(master, peer):
    peer.chunksize = 16
    peer.codes[ds_adr(0, "stream_set")] = 500
    with pytest.raises(H.RequestException):
        master.setDataStorage(0, 1, 2, 3, [(0x40, 0)], {0x40: {0: b"\x01" * 40}}, None)
    assert master._eventCheckDisabled == 0 and not master._commThreadLock.locked()


@pytest.mark.parametrize("text", ["@@@@", "QUJD", "QQ"])
def test_spoiled_chunk_text_raises(master, peer, monkeypatch, text):
    peer.ds[0] = image(50)
    own = peer._datastorage
    monkeypatch.setattr(peer, "_datastorage", lambda point, svc, body: (
        {"code": 200, "data": {"data": text}} if svc == "getblobdata" else own(point, svc, body)))
    with pytest.raises((ValueError, H.DriverException)):
        master.getDataStorage(0)
    assert master._eventCheckDisabled == 0 and not master._commThreadLock.locked()


def test_data_storage_command_upload(master, peer):
    assert master.dataStorageCommand(2, Cmd.UPLOAD) is None
    (r,) = peer.requests
    assert r["adr"] == dev_adr(2, "iolwriteacyclic") and peer.data_text(0) == '{"index":2,"subindex":0,"value":"05"}'
    assert master.dataStorageCommand(2, 1) is None


def test_refused_upload_raises_with_the_code(master, peer):
    peer.codes[dev_adr(0, "iolwriteacyclic")] = 500
    with pytest.raises(H.RequestException) as e:
        master.dataStorageCommand(0, Cmd.UPLOAD)
    assert e.value.code == 500
    assert str(e.value) == "Request failed for %s: Internal Server Error (500)" % master._commAddr


@pytest.mark.parametrize("cmd", [Cmd.DOWNLOAD, Cmd.CLEAR, 0, "UPLOAD", None])
def test_other_data_storage_commands(master, peer, cmd):
    with pytest.raises(H.NotSupportedError, match="Data Storage command not supported by ifm masters"):
        master.dataStorageCommand(0, cmd)
    assert peer.requests == []


def test_index_description_that_raises_ends_the_read(master, peer, ident_api, monkeypatch):
    def fail(index):
        raise RuntimeError("host lost")
    monkeypatch.setattr(ident_api, "_getIndexVar", fail)
    with pytest.raises(RuntimeError):
        master.getDeviceInfo(0)


@pytest.mark.parametrize("size", [-1, "600", 2.5])
def test_lying_image_size(master, peer, monkeypatch, size):
    peer.ds[0] = image(100)
    own = peer._datastorage
    monkeypatch.setattr(peer, "_datastorage", lambda point, svc, body: (
        {"code": 200, "data": {"value": size}} if point.endswith("/size") else own(point, svc, body)))
    with pytest.raises(H.DriverException, match="Invalid data storage size: "):
        master.getDataStorage(0)
    assert master._eventCheckDisabled == 0 and not master._commThreadLock.locked()


def test_transfer_waits_for_the_communication_lock(master, peer):
    import threading
    peer.ds[0] = image(100)
    got = []
    master._commThreadLock.acquire()
    t = threading.Thread(target=lambda: got.append(master.getDataStorage(0)))
    t.start()
    t.join(0.2)
    assert got == [] and peer.requests == []
    master._commThreadLock.release()
    t.join(30)
    assert got and got[0][0] == 0x123


class WrappedLock:
    """A lock of another type than the interpreter's: the package takes it by its `acquire` and `release`."""

    def __init__(self):
        import threading
        self._lock = threading.Lock()

    def acquire(self, blocking=True, timeout=-1):
        return self._lock.acquire(blocking, timeout)

    def release(self):
        self._lock.release()


class Done(Exception):
    pass


@pytest.mark.filterwarnings("ignore:This process .* is multi-threaded")
@pytest.mark.parametrize("make_lock", [None, WrappedLock], ids=["interpreter-lock", "other-lock"])
def test_a_forked_child_takes_the_transfer_lock_a_parent_thread_held(master, make_lock):
    # The parent's thread holds the master's transfer lock at the fork; in the child no one would give it back,
    # so the child makes it anew (a lock of the interpreter's) or releases it (any other).
    import os
    import signal
    import threading
    if make_lock:
        master._commThreadLock = make_lock()
    inside, leave = threading.Event(), threading.Event()

    def held(port, iodd=None):
        inside.set()
        leave.wait(30)
        raise Done()

    master._readDataStorage = held
    t = threading.Thread(target=lambda: pytest.raises(Done, master.getDataStorage, 0), daemon=True)
    t.start()
    assert inside.wait(30)
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        try:
            signal.alarm(20)  # a child that waits for the lock ends here
            def at_once(port, iodd=None):
                raise Done()

            master._readDataStorage = at_once
            try:
                master.getDataStorage(0)
            except Done:
                os.write(w, b"ok")
        finally:
            os._exit(0)
    os.close(w)
    leave.set()
    t.join(30)
    got = os.read(r, 16)
    os.close(r)
    os.waitpid(pid, 0)
    assert got == b"ok"
