"""The TMG USB master driver end to end: its own serial link to the fake master on a pseudo-terminal."""

import json
import random
import threading
import time

import pytest
import serial

import tarnvik.base.Halvix as H
from fake_tmg import ds_image, tg
from fake_tmg_usb import FakeTmgUsb
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B
from tmg_usb_helpers import OPTIONS, close_master

Master = K.TmgUsbSerialMasterDriver
Ds = B.IoddMasterDriver.DataStorageCfg
QUIET = dict(OPTIONS, activatePorts="off")
OBJECTS = [(0x40, 0, b"\x01\x02"), (0x41, 1, b"a text of some length, in three chunks"), (0x42, 0, b"\x09")]


@pytest.fixture
def open_master(base):
    made = []

    def make(fake, connect=False, **options):
        drv = Master(base, fake.name, dict(QUIET, **options), connect)
        made.append(drv)
        drv.minEventcheckTime = 1000.0
        fake.wait_requests(1)
        fake.requests.clear()
        return drv

    yield make
    for drv in made:
        close_master(drv)


def registered(address):
    return address in B.IoddBaseDriver.commonDrivers.getMasterAddresses()


def download_args():
    dsdata = {}
    for i, s, d in OBJECTS:
        dsdata.setdefault(i, {})[s] = d
    return 0x0888, 0x123456, 0xCAFE, [(i, s) for i, s, _ in OBJECTS], dsdata, 0


def test_probe_and_connect_over_the_link(open_master, fake):
    drv = open_master(fake)
    info = drv._masterInfo
    assert (info["Firmware Version"], info["Vendor ID"], info["Address"]) == ("2.1.1", 0x0888, fake.name)
    assert not drv.connected() and drv.handle is None and registered(fake.name)
    assert drv.getMasterInfo() is None and fake.requests == []
    drv.connect(QUIET)
    assert drv.connected() and drv.numPorts == 4
    assert drv.getMasterInfo()["Stack Version"] == "1.0.5"


def test_probe_of_a_silent_master_registers_nothing(base, fake):
    fake.silent = 1000
    with pytest.raises(serial.SerialTimeoutException, match="timed out"):
        Master(base, fake.name, QUIET, False)
    assert not registered(fake.name)
    assert not B.IoddBaseDriver.commonDrivers.checkActiveMasterDriver(fake.name)


def test_stream_stop_only_writes(open_master, fake):
    drv = open_master(fake, connect=True)
    drv._pdPort = 2
    drv.streamProcessDataStopCmd()
    assert fake.wait_requests(1) == [bytes.fromhex("05 00 02 1F 02")]
    for _ in range(200):
        if drv.handle.in_waiting:
            break
        time.sleep(0.01)
    # The master's answer stays on the line: nothing was read.
    assert drv.handle.in_waiting == 5 and drv.nextdata == b""


def test_printed_form_does_not_wait_for_the_link(open_master, fake):
    drv = open_master(fake, connect=True)
    assert json.loads(repr(drv))["IoddMasterDriver"]["masterInfo"]["Firmware Version"] == "2.1.1"
    fake.requests.clear()
    with drv._threadLock:
        report = json.loads(repr(drv))["IoddMasterDriver"]
    assert report["masterInfo"] == "undefined" and report["connected"] is True and fake.requests == []


@pytest.mark.parametrize("firmware, v3", [("3.2.0", True), ("2.1.1", False)])
def test_data_storage_over_the_link(base, open_master, firmware, v3):
    with FakeTmgUsb(firmware=firmware) as fake:
        drv = open_master(fake, connect=True)
        image = ds_image(*download_args()[:3], OBJECTS, v3=v3)
        fake.tmg.chunk_size = -(-len(image) // 3)
        drv.setDataStorage(1, *download_args())
        sent = fake.requests
        assert [r[3] for r in sent] == [0x67, 0x18, 0x17, 0x17, 0x17] and [r[5] for r in sent[2:]] == [0, 1, 0x82]
        assert fake.tmg.ports[1].storage == image
        fake.requests.clear()
        fake.chunks = random.Random(7)
        vid, did, chksum, index_list, dsdata, _ = drv.getDataStorage(1)
        assert (vid, did, chksum, index_list, dsdata) == download_args()[:5]
        assert [r[3] for r in fake.requests] == [0x67, 0x16] and drv.nextdata == b""
        assert drv._eventCheckDisabled == 0 and not drv._threadLock.locked()
        close_master(drv)


def test_unasked_event_during_a_download_is_filed(open_master, fake):
    drv = open_master(fake, connect=True)
    fake.tmg.chunk_size = 500
    event = tg(0x04, 3, bytes([0, 0xC0, 0x30, 0, 0, 0x01, 0x18]))
    answer = fake._answer

    def with_event(request):
        if request[3] == 0x17:
            fake.before_reply(event)
        answer(request)
    fake._answer = with_event
    drv.setDataStorage(2, *download_args())
    assert fake.tmg.ports[2].storage == ds_image(*download_args()[:3], OBJECTS)
    port, raw, dio = drv.readEvent(3)
    assert (port, dio) == (3, False) and raw[0] == 0x1801


def test_failed_final_chunk_leaves_the_link_usable(open_master, fake):
    drv = open_master(fake, connect=True)
    drv._eventCheckDisabled = 1
    fake.tmg.chunk_size = 16
    real = fake.tmg.model

    def refuse_final(r):
        if r[3] == 0x17 and r[5] & 0x80:
            return tg(0x02, r[4], b"\x05")
        return real(r)
    fake.tmg.model = refuse_final
    with pytest.raises(H.DriverException) as e:
        drv.setDataStorage(1, *download_args())
    assert str(e.value).startswith("Failed to send DS chunk nr ")
    assert "Unexpected master error code %s: 5" % fake.name in str(e.value)
    assert drv._eventCheckDisabled == 1 and not drv._threadLock.locked()
    assert drv.getMasterInfo()["Firmware Version"] == "2.1.1"


def test_an_iodd_that_uses_the_master_during_a_transfer_gets_an_error(open_master, fake):
    drv = open_master(fake, connect=True)
    fake.tmg.chunk_size = 500
    real = fake.tmg.model
    fake.tmg.model = lambda r: tg(0x02, r[4], b"\x80\x11") if r[3] == 0x17 else real(r)

    class Iodd:
        def _getErrorText(self, code):
            return drv.getMasterInfo()["Firmware Version"]

    out = []

    def run():
        try:
            drv.setDataStorage(1, *download_args(), iodd=Iodd())
        except Exception as e:  # noqa: BLE001
            out.append(e)
    t = threading.Thread(target=run, daemon=True)
    t.start()
    t.join(30)
    assert len(out) == 1 and "already held by this thread" in str(out[0])
    assert drv._eventCheckDisabled == 0 and not drv._threadLock.locked()


def test_transfer_on_a_closed_master_sends_nothing(open_master, fake):
    drv = open_master(fake)
    for call in (lambda: drv.getDataStorage(1), lambda: drv.setDataStorage(1, *download_args())):
        with pytest.raises(H.DriverException, match="^No master information for %s.$" % fake.name):
            call()
    assert fake.requests == [] and drv._eventCheckDisabled == 0


def test_transfer_waits_for_a_running_exchange(open_master, fake):
    drv = open_master(fake, connect=True)
    done = []
    with drv._threadLock:
        t = threading.Thread(target=lambda: done.append(drv.getDataStorage(0)))
        t.start()
        t.join(0.3)
        assert done == [] and fake.requests == []
    t.join(10)
    assert done == [(0, 0, 0, [], {}, 0)] and [r[3] for r in fake.requests] == [0x67, 0x16]


def test_data_storage_setting_on_new_firmware(base, open_master):
    with FakeTmgUsb(firmware="3.2.0") as fake:
        drv = open_master(fake, connect=True)
        with pytest.raises(H.NotSupportedError, match='"ENABLED"'):
            drv.setPortConfig(0, None, dsCfg=Ds.ENABLED)
        assert fake.requests == []
        drv.setPortConfig(0, None, dsCfg=Ds.DOWNLOAD, lastPort=False)
        assert fake.tmg.ports[0].ds == Ds.DOWNLOAD
        close_master(drv)


def test_interpreter_exit_with_threads_inside_the_driver(assert_clean_exit):
    code = """
    import threading, time
    from tarnvik.base import _Kavrel as K
    from fake_tmg_usb import FakeTmgUsb
    from tmg_usb_helpers import OPTIONS

    fake = FakeTmgUsb()
    # Room for a loaded machine: six children start at once.
    drv = K.TmgUsbSerialMasterDriver(K.TmgUsbSerialBaseDriver(), fake.name,
                                     dict(OPTIONS, activatePorts="off", timeout=2.0), True)

    def configure():
        while True:
            drv.setPortConfig(0, None, lastPort=False)

    def transfers():
        while True:
            drv.getDataStorage(0)
            drv.setDataStorage(0, 1, 2, 3, [(0x40, 0)], {0x40: {0: b"x"}}, 0)

    for op in (configure, configure, transfers):
        threading.Thread(target=op, daemon=True).start()
    time.sleep(0.6)
    print("ok")
    """
    assert assert_clean_exit(code) == ["ok\n"] * 6
