"""The TMG USB master driver on a pseudo-terminal, its exchange hooks answered in-process by the fake master."""

import json
import threading

import pytest

import usb_master_kit as kit
from fake_tmg import ds_image, tg
from usb_master_kit import B, H, INFO_REQUEST, M, OPTIONS, Driver, UsbFake

Mode, Ds = M.Mode, M.DataStorageCfg


@pytest.fixture
def stats(monkeypatch):
    monkeypatch.setattr(B, "globalStat", H.Statistics([]))


@pytest.fixture
def base(api, stats):
    kit.unregister_all()
    yield kit.K.TmgUsbSerialBaseDriver()
    kit.unregister_all()


@pytest.fixture
def pty():
    p = kit.Pty()
    yield p
    p.close()


@pytest.fixture
def make(base, pty, monkeypatch):
    """make(fw="320", connect=False, **options) -> a driver on the test's pseudo-terminal."""

    def make(fw="320", connect=False, num_ports=4, **options):
        fake = UsbFake(num_ports, fw)
        monkeypatch.setattr(Driver, "fake", fake)
        return Driver(base, pty.name, dict(OPTIONS, **options), connect)

    return make


def sent(drv):
    return [h[1] for h in drv.hooks]


# ---- construction ----

def test_probe_leaves_the_master_registered_closed_and_identified(make, pty):
    drv = make()
    assert sent(drv) == [INFO_REQUEST] and drv.hooks[0][2] is False
    assert drv._masterInfo["Firmware Version"] == "3.2.0" and drv._masterInfo["Serial Number"] == "S-1"
    assert not drv.connected() and drv.handle is None and drv.nextdata == b""
    assert B.commonDrivers.getMasterDriver(pty.name) is drv
    assert not B.commonDrivers.checkActiveMasterDriver(pty.name)
    assert isinstance(drv.commands, Driver.TmgUsbMasterCommands) and drv.commands._master is drv
    assert drv.commands.getNames() == ("setTransparentMode",)
    with pytest.raises(H.DriverException, match="^Transparent-Mode yet not supported$"):
        drv.commands.setTransparentMode(1, 2, True, 3, 4, 9600, 5, 6, 7, "a", "b")


def test_full_connect_reads_the_ports_and_disconnects(make, pty):
    drv = make(connect=True)
    assert drv.connected() and drv.numPorts == 4 and drv._portModes == [Mode.INACTIVE] * 4
    assert B.commonDrivers.checkActiveMasterDriver(pty.name)
    drv.disconnect()
    assert not drv.connected() and drv.handle is None


@pytest.mark.parametrize("case", ["no answer", "no port", "twice"])
def test_failed_construction_registers_nothing(make, base, pty, case):
    if case == "twice":
        make()
        with pytest.raises(H.DriverException, match="master already active for"):
            Driver(base, pty.name, OPTIONS, False)
        assert B.commonDrivers.getMasterAddresses() == [pty.name]
        return
    if case == "no answer":
        Driver.fake = UsbFake()
        Driver.fake.info = None
        with pytest.raises(H.DriverException, match="no answer"):
            Driver(base, pty.name, OPTIONS, False)
    else:
        Driver.fake = UsbFake()
        with pytest.raises(H.CouldNotOpenMasterException):
            Driver(base, pty.name + "-missing", OPTIONS, False)
    assert B.commonDrivers.getMasterAddresses() == []
    assert not B.commonDrivers.checkActiveMasterDriver(pty.name)


# ---- port configuration ----

@pytest.mark.parametrize("mode", [Mode.OPERATE_FALLBACK, Mode.PREOPERATE_FALLBACK, Mode.FALLBACK, 9])
@pytest.mark.parametrize("fw", ["310", "320"])
def test_fallback_modes_are_refused_before_anything_is_sent(make, pty, mode, fw):
    drv = make(fw)
    drv.hooks.clear()
    with pytest.raises(H.NotSupportedError) as e:
        drv.setPortConfig(1, mode)
    assert str(e.value) == 'Setting mode "%s" not supported by this master: %s' % (Mode(mode).name, pty.name)
    assert drv.hooks == []


REFUSED_OLD = {Ds.UPLOAD, Ds.DOWNLOAD, Ds.UPLOAD_DOWNLOAD}
REFUSED_NEW = {Ds.ENABLED, Ds.UPLOAD}


@pytest.mark.parametrize("fw, refused", [
    ("3.1.0", REFUSED_OLD), ("3.1.9", REFUSED_OLD), ("3.2.0", REFUSED_NEW), ("3.A.0", REFUSED_NEW),
    ("3.2", REFUSED_NEW), ("4", REFUSED_NEW), ("10.0.0", REFUSED_NEW), ("3.FFFFFFFFFFFFFFFFFFFF.0", REFUSED_NEW),
    ("", REFUSED_OLD), ("3..2", REFUSED_OLD), ("3.2.x", REFUSED_OLD), ("3.2.\udc80", REFUSED_OLD),
    (None, REFUSED_OLD), (320, REFUSED_OLD), ("missing", REFUSED_OLD), ("no info", REFUSED_OLD),
])
def test_data_storage_settings_follow_the_firmware(make, pty, fw, refused):
    drv = make(connect=True)
    if fw == "no info":
        drv._masterInfo = None
    elif fw == "missing":
        del drv._masterInfo["Firmware Version"]
    else:
        drv._masterInfo["Firmware Version"] = fw
    drv.hooks.clear()
    for cfg in refused:
        with pytest.raises(H.NotSupportedError) as e:
            drv.setPortConfig(2, Mode.OPERATE, dsCfg=int(cfg))
        assert str(e.value) == ('Setting data storage config "%s" not supported by this master: %s'
                                % (cfg.name, pty.name))
    assert drv.hooks == []
    accepted = Ds.ENABLED if refused is REFUSED_OLD else Ds.UPLOAD_DOWNLOAD
    drv.setPortConfig(2, None, dsCfg=accepted, lastPort=False)
    assert drv.fake.ports[2].ds == accepted


def test_port_configuration_defaults_and_read_back(make, monkeypatch):
    drv = make(connect=True)
    drv.fake.ports[1].params[(0, 0)] = bytes(16)
    drv.hooks.clear()
    drv.setPortConfig(1, Mode.SIO_INPUT, noLock=True)
    # Without dsCfg the configuration carries DISABLED; the read-back asks with the caller's noLock.
    assert drv.fake.ports[1].ds == 0 and all(h[2] is True for h in drv.hooks)
    assert drv.hooks[-1][1] == bytes.fromhex("05 00 02 10 01")
    monkeypatch.setattr(drv, "getPortMode", lambda port, noLock=False: Mode.PREOPERATE)
    with pytest.raises(H.DriverException, match="^Could not set mode PREOPERATE to OPERATE$"):
        drv.setPortConfig(1, Mode.OPERATE)
    assert drv.fake.ports[1].mode == 12


def test_port_configuration_without_pin_mode_reads_nothing_back(make):
    drv = make(connect=True)
    drv.hooks.clear()
    drv.setPortConfig(3, None, M.DioMode.INPUT, lastPort=False)
    codes = [h[1][3] for h in drv.hooks]
    assert codes[-1] == 0x0F and 0x10 not in codes[codes.index(0x0F):]


# ---- events, lost devices, activation ----

def event_telegram(port, code=0x1801):
    return bytes([12, 0, 0x02, 0x04, port]) + bytes([0, 0xC0, 0x30, 0, 0, code & 0xFF, code >> 8])


def test_events_come_from_the_buffer_with_the_dio_flag(make):
    drv = make(connect=True)
    assert drv.readEvent() == (None, None, False)
    assert drv.getStatusEventAvailable() == [False] * 4
    drv._processEventTmg(event_telegram(4))
    drv._processEventTmg(event_telegram(1, 0x1802))
    assert drv.getStatusEventAvailable(4) and drv.getStatusEventAvailable(port=1)
    assert drv.getStatusEventAvailable() == [False, True, False, False]
    port, event, dio = drv.readEvent(timeout=5)
    assert (port, dio) == (0, True) and event[0] == 0x1801
    port, event, dio = drv.readEvent(1)
    assert (port, dio, event[0]) == (1, False, 0x1802)
    assert drv.readEvent() == (None, None, False) and not drv.getStatusEventAvailable(1)


def test_lost_device_information(make):
    drv = make()
    assert drv.getLostDeviceInfo(1) is False
    drv._lostDevice[1] = {"Vendor ID": 5}
    assert drv.getLostDeviceInfo(1) == {"Vendor ID": 5} and drv.getLostDeviceInfo(port=2) is False
    with pytest.raises(TypeError):
        drv.getLostDeviceInfo([1])


def test_port_activation_defaults_to_auto(make, monkeypatch):
    drv = make()
    calls = []
    monkeypatch.setattr(drv, "_activatePortsEx", lambda *a: calls.append(a) or "done")
    assert drv._activatePorts() == "done" and drv._activatePorts([1], {"x": 1}, True) == "done"
    assert calls == [(None, None, "auto", False), ([1], {"x": 1}, "auto", True)]


# ---- master information, stream stop ----

def test_master_information_is_asked_only_while_open(make, pty):
    drv = make()
    drv.hooks.clear()
    assert drv.getMasterInfo() is None and drv.hooks == []
    drv.connect(OPTIONS)
    drv.hooks.clear()
    info = drv.getMasterInfo(noLock=True)
    assert info["Firmware Version"] == "3.2.0" and info["Address"] == pty.name and "Serial Number" not in info
    assert drv.hooks == [("_processTMG", INFO_REQUEST, True, False, 0)]
    drv.fake.info = tg(0x02, 0, b"\x05")
    with pytest.raises(H.DriverException, match="^Unexpected master error code .*: 5$"):
        drv.getMasterInfo()


@pytest.mark.parametrize("pd_port, error", [
    (2, None), (0, None), (255, None), (True, None),
    (None, TypeError), ("2", TypeError), (2.0, TypeError), (-1, ValueError), (256, ValueError),
    (1 << 80, ValueError),
])
def test_stream_stop_writes_one_telegram_and_reads_nothing(make, pd_port, error):
    drv = make()
    drv.hooks.clear()
    drv._pdPort = pd_port
    if error:
        with pytest.raises(error):
            drv.streamProcessDataStopCmd()
        assert drv.hooks == []
        return
    assert drv.streamProcessDataStopCmd() is None
    assert drv.hooks == [("_sendTMGdata", bytes([5, 0, 2, 0x1F, int(pd_port)]), None, False, 0)]


# ---- the printed form ----

def test_printed_form(make, base, pty):
    drv = make(connect=True)
    drv.hooks.clear()
    report = json.loads(repr(drv))["IoddMasterDriver"]
    assert list(report) == ["address", "driverInfo", "masterInfo", "portInfo", "connected"]
    assert report["address"] == pty.name and report["driverInfo"]["name"] == "TMG-USB"
    assert report["masterInfo"]["Firmware Version"] == "3.2.0" and report["connected"] is True
    assert report["portInfo"] == ["INACTIVE"] * 4 and sent(drv) == [INFO_REQUEST]
    drv._portModes = None
    drv.fake.info = None
    report = json.loads(repr(drv))["IoddMasterDriver"]
    assert report["masterInfo"] == "no answer" and report["portInfo"] == "undefined"
    drv.hooks.clear()
    with drv._threadLock:
        text = repr(drv)
    assert json.loads(text)["IoddMasterDriver"]["masterInfo"] == "undefined" and drv.hooks == []
    drv._masterInfo = {"Product Name": "Prüfgerät"}
    drv.disconnect()
    report = json.loads(repr(drv))["IoddMasterDriver"]
    assert report["masterInfo"] == "undefined" and report["connected"] is False
    base.close()
    assert json.loads(repr(drv)) == {"IoddMasterDriver": "invalid"}


def test_printed_form_writes_non_ascii_as_it_is(make, monkeypatch):
    drv = make()
    monkeypatch.setattr(drv, "getMasterInfo", lambda noLock=False: {"Vendor Name": "Prüf"})
    assert '"Prüf"' in repr(drv) and "\n    " in repr(drv)


# ---- data storage ----

OBJECTS = [(0x40, 0, b"\x01\x02"), (0x41, 1, b"hello world, a longer text"), (0x42, 0, b"\x09")]


def download_args(objects=OBJECTS):
    index_list = [(i, s) for i, s, _ in objects]
    dsdata = {}
    for i, s, d in objects:
        dsdata.setdefault(i, {})[s] = d
    return 0x0888, 0x123456, 0xCAFE, index_list, dsdata, 0


@pytest.mark.parametrize("fw, v3", [("320", True), ("309", True), ("3A0", True), ("294", False), ("400", False)])
def test_data_storage_round_trip_in_the_firmware_variant(make, fw, v3):
    drv = make(fw, connect=True)
    drv.fake.chunk_size = 16
    vid, did, chksum, index_list, dsdata, ds0 = download_args()
    assert drv.setDataStorage(2, vid, did, chksum, index_list, dsdata, ds0) is None
    assert drv.fake.ports[2].storage == ds_image(vid, did, chksum, OBJECTS, v3=v3)
    got = drv.getDataStorage(2)
    assert got[:5] == (vid, did, chksum, index_list, dsdata)
    assert drv._eventCheckDisabled == 0 and not drv._threadLock.locked()


def test_download_sends_chunks_and_awaits_only_the_last(make):
    drv = make(connect=True)
    image_len = len(ds_image(*download_args()[:3], OBJECTS, v3=True))
    drv.fake.chunk_size = -(-image_len // 3)
    drv.hooks.clear()
    drv.setDataStorage(1, *download_args(), iodd=None)
    info, start, *chunks = drv.hooks
    assert info == ("_processTMG", INFO_REQUEST, False, False, 0)
    assert start[:4] == ("_processTMG", bytes.fromhex("05 00 02 18 01"), True, True)
    assert [(h[0], h[1][3], h[1][5], h[2], h[3], h[4]) for h in chunks] == [
        ("_sendTMGdata", 0x17, 0, None, True, 1), ("_sendTMGdata", 0x17, 1, None, True, 1),
        ("_processTMG", 0x17, 0x82, True, True, 1)]


def test_single_chunk_download_is_exchanged(make):
    drv = make(connect=True)
    drv.fake.chunk_size = 500
    drv.hooks.clear()
    drv.setDataStorage(1, *download_args())
    assert [(h[0], h[1][5]) for h in drv.hooks[2:]] == [("_processTMG", 0x80)]


def test_chunk_hook_alone(make):
    drv = make(connect=True)
    drv.hooks.clear()
    drv.fake.download[3] = {}
    assert drv._setDataStorageChunk(3, 0, b"ab", None) is None
    assert drv._setDataStorageChunk(3, 0x81, b"cd", None) == b"\x00"
    assert drv.fake.ports[3].storage == b"abcd"
    with pytest.raises((ValueError, TypeError)):
        drv._setDataStorageChunk(3, 300, b"ab", None)
    with pytest.raises(TypeError):
        drv._setDataStorageChunk(3, "1", b"ab", None)


def test_empty_upload(make):
    drv = make(connect=True)
    assert drv.getDataStorage(0) == (0, 0, 0, [], {}, 0)


@pytest.mark.parametrize("where", ["download start", "final chunk", "upload chunk"])
def test_failing_transfer_frees_the_lock_and_resumes_the_poll(make, where):
    drv = make(connect=True)
    drv._eventCheckDisabled = 2
    drv.fake.chunk_size = 8
    if where == "upload chunk":
        drv.fake.expect(INFO_REQUEST, drv.fake.info)
        drv.fake.expect(bytes.fromhex("05 00 02 16 01"), tg(0x33, 1, bytes(4)))
        with pytest.raises(H.DriverException):
            drv.getDataStorage(1)
    else:
        drv.fake.expect(INFO_REQUEST, drv.fake.info)
        if where == "download start":
            drv.fake.expect(bytes.fromhex("05 00 02 18 01"), tg(0x18, 1, b"\x02\x11"))
        else:
            real = drv.fake.model

            def refuse_final(r):
                if r[3] == 0x17 and r[5] & 0x80:
                    return tg(0x02, r[4], b"\x05")
                return real(r)
            drv.fake.model = refuse_final
        with pytest.raises((H.DriverException, H.IOLinkException)):
            drv.setDataStorage(1, *download_args())
    assert drv._eventCheckDisabled == 2 and not drv._threadLock.locked()


@pytest.mark.parametrize("info", [None, {}, {"Firmware Version": None}, {"Firmware Version": 3.2}, [1]])
@pytest.mark.parametrize("op", ["get", "set"])
def test_transfer_without_firmware_version_sends_nothing(make, monkeypatch, info, op):
    drv = make(connect=True)
    drv._eventCheckDisabled = 1
    drv.hooks.clear()
    monkeypatch.setattr(drv, "getMasterInfo", lambda noLock=False: info)
    with pytest.raises(TypeError if isinstance(info, list) else H.DriverException):
        if op == "get":
            drv.getDataStorage(1)
        else:
            drv.setDataStorage(1, *download_args())
    assert drv.hooks == [] and drv._eventCheckDisabled == 1 and not drv._threadLock.locked()


@pytest.mark.parametrize("fw, v3", [("3.\udc80", True), ("3", False), ("", False), ("13.0.0", False), ("3.", True)])
def test_image_variant_is_a_plain_prefix_test(make, monkeypatch, fw, v3):
    drv = make(connect=True)
    monkeypatch.setattr(drv, "getMasterInfo", lambda noLock=False: {"Firmware Version": fw})
    drv.fake.ports[1].storage = ds_image(1, 2, 3, [(0x40, 0, b"x")], v3=v3)
    assert drv.getDataStorage(1)[:5] == (1, 2, 3, [(0x40, 0)], {0x40: {0: b"x"}})


def test_transfer_on_a_closed_master_sends_nothing(make):
    drv = make()
    drv.hooks.clear()
    with pytest.raises(H.DriverException, match="No master information"):
        drv.getDataStorage(1)
    assert drv.hooks == [] and drv._eventCheckDisabled == 0


def test_transfer_waits_for_a_running_exchange(make):
    # The exchange under way ends well within the transfer's own time-out, which its wait counts against.
    drv = make(connect=True, timeout=2.0)
    drv.hooks.clear()
    result = []
    with drv._threadLock:
        t = threading.Thread(target=lambda: result.append(drv.getDataStorage(1)))
        t.start()
        t.join(0.3)
        # The information is asked before the transfer takes the lock; nothing of the transfer is sent.
        assert result == [] and all(h[1] == INFO_REQUEST for h in drv.hooks)
    t.join(10)
    assert result == [(0, 0, 0, [], {}, 0)]


def test_hostile_image_arguments_send_nothing(make):
    drv = make(connect=True)
    drv.hooks.clear()
    vid, did, chksum, index_list, dsdata, ds0 = download_args()
    for bad in [dict(indexList=[(0x40,)]), dict(dsdata={}), dict(vid="x"), dict(indexList=5)]:
        args = dict(vid=vid, did=did, chksum=chksum, indexList=index_list, dsdata=dsdata, ds0=ds0)
        args.update(bad)
        with pytest.raises((TypeError, ValueError, KeyError)):
            drv.setDataStorage(1, **args)
    assert all(h[1] == INFO_REQUEST for h in drv.hooks) and drv._eventCheckDisabled == 0


class Hostile:
    def __eq__(self, other):
        raise RuntimeError("no comparison")

    __hash__ = object.__hash__


@pytest.mark.parametrize("call, error", [
    (lambda d: d.setPortConfig(1, "\udc80", lastPort=False), TypeError),
    (lambda d: d.setPortConfig(1, Hostile()), RuntimeError),
    (lambda d: d.setPortConfig(1, Mode.OPERATE, dsCfg=Hostile()), RuntimeError),
    (lambda d: d.setPortConfig("x", Mode.INACTIVE, lastPort=False), TypeError),
    (lambda d: d.getLostDeviceInfo({}), TypeError),
    (lambda d: d._setDataStorageChunk(1, 0x80, None, None), TypeError),
    (lambda d: d._setDataStorageChunk(1, 0x80, "\udc80", None), TypeError),
    (lambda d: d.getDataStorage("\udc80"), TypeError),
])
def test_hostile_calls_fail_cleanly(make, call, error):
    drv = make(connect=True)
    drv.hooks.clear()
    with pytest.raises(error):
        call(drv)
    assert not drv._threadLock.locked() and drv._eventCheckDisabled == 0
    assert all(h[1] == INFO_REQUEST for h in drv.hooks)


@pytest.mark.parametrize("modes, shown", [(5, TypeError), ("ab", ["a", "b"]), ([Mode.OPERATE, None], ["OPERATE", "None"])])
def test_printed_form_of_odd_port_modes(make, modes, shown):
    drv = make()
    drv._portModes = modes
    if shown is TypeError:
        with pytest.raises(TypeError):
            repr(drv)
    else:
        assert json.loads(repr(drv))["IoddMasterDriver"]["portInfo"] == shown
