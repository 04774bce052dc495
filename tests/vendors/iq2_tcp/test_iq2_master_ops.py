"""IQ2 master operations against the fake IQ2 master over TCP: status, ports, ISDU, process data, events,
streaming, commands and master information."""
import json
import platform
import threading

import pytest

from fake_iq2 import IOL, value_of


def cmds(peer, start=0):
    return peer.model.commands(IOL)[start:]


def mark(peer):
    return len(peer.model.requests)


def test_master_information_and_repr(master, K):
    m, peer = master
    assert list(m._masterInfo) == ["Address", "Vendor ID", "Device ID", "Vendor Name", "Product Name",
                                   "Product Code", "Firmware Version", "Serial Number", "Stack Version"]
    peer.model.params[0x10] = bytes([0x0A, 0x00, 0x07])
    peer.model.params[0x05] = b"ABC123"
    info = m.getMasterInfo()
    assert (info["Serial Number"], info["Stack Version"], info["Vendor Name"]) == ("ABC123", "10.0", "unknown")
    shown = json.loads(repr(m))["IoddMasterDriver"]
    assert shown["masterInfo"] == info and shown["connected"] is True and shown["portInfo"] == ["None"]


@pytest.mark.parametrize("serial, stack, error", [
    (b"\xff\xfe", bytes([1, 2]), UnicodeDecodeError),
    (b"SN", b"\x01", "DriverException"),
])
def test_master_information_that_cannot_be_read_keeps_the_last(master, H, serial, stack, error):
    m, peer = master
    before = m._masterInfo
    peer.model.params[0x05], peer.model.params[0x10] = serial, stack
    with pytest.raises(getattr(H, error) if isinstance(error, str) else error):
        m.getMasterInfo()
    assert m._masterInfo is before


@pytest.mark.parametrize("state, mode", [(0, "INACTIVE"), (1, "SIO_OUTPUT"), (2, "SIO_INPUT"), (3, "OPERATE"),
                                         (4, "PREOPERATE"), (5, "OPERATE"), (6, 6), (7, 7)])
def test_port_mode_from_the_status_byte(master, K, state, mode):
    m, peer = master
    peer.model.state = state
    peer.model.pd_in_invalid = peer.model.pd_out_invalid = True
    got = m.getPortMode(0)
    assert got == (mode if isinstance(mode, int) else getattr(K.IoddMasterDriver.Mode, mode))
    assert m._isPortActive(0) == ((True, state, "OK") if state in (3, 4, 5) else (False, 0, "not connected"))


def test_status_flags(master):
    m, peer = master
    peer.model.state, peer.model.pd_out_invalid = 1, True
    peer.model.events.append(b"\x00\x18\x02\xf4")
    assert m._getStatus(None) == {"state": 1, "pdOutInvalid": True, "pdInInvalid": False, "event": True,
                                  "od": False, "pdOutSet": False}
    assert m.getStatusEventAvailable() == [True]
    assert m.getStatusEventAvailable([0]) == [True]
    assert m.getStatusEventAvailable(3) is True
    assert m.getStatusPdInvalid(0) is False
    with pytest.raises(TypeError):
        m.getStatusPdInvalid()


@pytest.mark.parametrize("params, ds", [
    ((1, 1, 1), "DISABLED"), ((0, 1, 1), "UPLOAD_DOWNLOAD"), ((0, 0, 1), "UPLOAD"), ((0, 1, 0), "DOWNLOAD"),
    ((2, 0, 0), "ENABLED"),
])
def test_port_configuration_read(master, K, params, ds):
    m, peer = master
    for p, v in zip((0x3C, 0x3D, 0x3E), params):
        peer.model.params[p] = bytes([v])
    peer.model.params[0x18], peer.model.params[0x1A] = b"\x10", b"\x2a"
    cfg = m.getPortConfig(0)
    assert cfg["DS"] == getattr(K.IoddMasterDriver.DataStorageCfg, ds)
    assert (cfg["iolRev"], cfg["vid"], cfg["did"], cfg["status"], cfg["modeDIO"]) == ("1.0", 42, 7, "ok", None)


def test_port_configuration_written_with_the_defaults(master, K):
    m, peer = master
    Mode = K.IoddMasterDriver.Mode
    peer.model.state = 0
    start = mark(peer)
    assert m.setPortConfig(0, Mode.OPERATE) is None
    got = peer.model.requests[start:]
    assert got[0] == (IOL, 0x21, b"\x05") and got[1][1] == 0x22
    writes = [d for (_, c, d) in got if c == 0x11]
    assert writes == [b"\x18\x11", b"\x19\x00", b"\x1a\x00\x00", b"\x1b\x00\x00\x00", b"\x3c\x01", b"\x3d\x00",
                      b"\x3e\x00"]
    assert m._portModes[0] == Mode.OPERATE and m._portsActivated[0] is True


@pytest.mark.parametrize("kw, message", [
    ({"pinDIO": "DISABLED"}, "IQ2 does not support DIO mode"),
    ({"pinCQ": "SIO_INVERTED_INPUT"}, "IQ2 not supporting this port mode: SIO_INVERTED_INPUT"),
    ({"pinCQ": "STARTUP"}, "IQ2 not supporting this port mode: STARTUP"),
    ({"pinCQ": "OPERATE", "inspLevel": "FAMILY_COMPATIBLE"},
     "IQ2 not supporting this inspection level: FAMILY_COMPATIBLE"),
])
def test_port_configuration_refused_before_anything_is_sent(master, K, H, kw, message):
    m, peer = master
    M = K.IoddMasterDriver
    enums = {"pinDIO": M.DioMode, "pinCQ": M.Mode, "inspLevel": M.InspectionLevel}
    args = {k: getattr(enums[k], v) for k, v in kw.items()}
    start = mark(peer)
    with pytest.raises(H.NotSupportedError) as e:
        m.setPortConfig(0, **args)
    assert str(e.value) == message
    assert mark(peer) == start


@pytest.mark.parametrize("kw, error", [
    ({"vid": 0x10000}, OverflowError), ({"did": -1}, OverflowError), ({"vid": "x"}, TypeError),
    ({"iolVer": 256}, OverflowError), ({"port": "0"}, TypeError),
])
def test_port_configuration_values_checked_first(master, K, kw, error):
    m, peer = master
    start = mark(peer)
    args = {"port": 0, "pinCQ": K.IoddMasterDriver.Mode.OPERATE}
    args.update(kw)
    with pytest.raises(error):
        m.setPortConfig(**args)
    assert mark(peer) == start


def test_port_configuration_ds_and_inactive(master, K):
    m, peer = master
    M = K.IoddMasterDriver
    start = mark(peer)
    m.setPortConfig(0, M.Mode.INACTIVE, dsCfg=M.DataStorageCfg.UPLOAD, iolVer=None, inspLevel=None, vid=None,
                    did=None)
    got = peer.model.requests[start:start + 4]
    assert [c for (_, c, _) in got] == [0x21, 0x11, 0x11, 0x11]
    assert [d for (_, _, d) in got] == [b"\x00", b"\x3c\x00", b"\x3d\x00", b"\x3e\x01"]


def test_port_mode_never_reached_logs_a_warning(master, K, api):
    m, peer = master
    real = peer.model._answer

    def stuck(t):
        state = peer.model.state
        out = real(t)
        peer.model.state = state
        return out

    peer.model._answer = stuck
    m.setPortConfig(0, K.IoddMasterDriver.Mode.SIO_INPUT, iolVer=None, inspLevel=None, vid=None, did=None,
                    dsCfg=None)
    assert "%s, port 0: failed setting port mode" % m.address in api._logger.lines("warning")


def test_reactivation_check_sends_nothing(master):
    m, peer = master
    start = mark(peer)
    assert m._checkAndReactivateIolinkMode(0, None) == 0
    assert mark(peer) == start


def test_wrong_device(master):
    m, _ = master

    class Dev:
        def __init__(self, wrong, lost):
            self.wrong, self.lost, self.asked = wrong, lost, []

        def _checkInspectionLevelWrongDev(self):
            return self.wrong

        def _checkLostDev(self):
            self.asked.append(1)
            return self.lost

    d = Dev(False, True)
    assert m.isWrongDevice(d) is False and not d.asked
    assert m.isWrongDevice(Dev(None, False)) is None
    assert m.isWrongDevice(Dev(True, True)) is False
    assert m.isWrongDevice(Dev(True, False)) is True


# ISDU

def test_isdu_read_and_write(master):
    m, peer = master
    start = mark(peer)
    assert m.read(0, 24) == value_of(24, 0)
    assert cmds(peer, start) == [0x26, 0x22, 0x27]
    assert peer.model.requests[start][2] == b"\x00\x18\x00"
    start = mark(peer)
    assert m.write(0, 24, 0, b"", None) == 0
    assert peer.model.requests[start][2] == b"\x00\x18\x00"
    assert m.read(0, 24, 0) == b""
    peer.model.busy_polls = 3
    start = mark(peer)
    m.write(0, 0x1234, 7, b"AB", None)
    assert cmds(peer, start) == [0x24, 0x22, 0x22, 0x22, 0x22, 0x25]
    assert m.read(0, 0x1234, 7) == b"AB"


@pytest.mark.parametrize("code, raised", [(0x8011, 0x8011), (0x8000, 0x8000)])
def test_isdu_errors(master, H, code, raised):
    m, peer = master
    peer.model.isdu_errors[(24, 0)] = code
    for call in (lambda: m.read(0, 24), lambda: m.write(0, 24, 0, b"x", None)):
        with pytest.raises(H.IOLinkException) as e:
            call()
        assert e.value.code == raised


def test_isdu_busy_for_ever_ends_after_the_isdu_timeout(master, H):
    m, peer = master
    peer.model.busy_polls = 10 ** 9
    m._isduTimeout = 0.1
    with pytest.raises(H.IOLinkException) as e:
        m.read(0, 24)
    assert e.value.code == 0x1100
    assert not m._threadLock.locked() and not m._isduLock.locked()
    m._isduTimeout = float("nan")
    with pytest.raises(ValueError):
        m.read(0, 24)


@pytest.mark.parametrize("args, error", [
    ((0, 65536), ValueError), ((0, -1), ValueError), ((0, 24, 256), ValueError), ((0, "24"), TypeError),
    ((0, 2 ** 70), ValueError), ((0, 24.0), TypeError),
])
def test_isdu_arguments_checked_before_sending(master, args, error):
    m, peer = master
    start = mark(peer)
    with pytest.raises(error):
        m.read(*args)
    with pytest.raises(error):
        m.write(*(args + (0,) * (3 - len(args))), b"x", None)
    assert mark(peer) == start


def test_isdu_write_too_long_sends_nothing(master, H):
    m, peer = master
    start = mark(peer)
    with pytest.raises(H.DriverException) as e:
        m.write(0, 24, 0, bytes(251), None)
    assert "more than 253 Bytes: 254 Bytes" in str(e.value)
    assert mark(peer) == start
    m.write(0, 24, 0, bytes(250), None)


def test_isdu_sequences_of_two_threads_do_not_interleave(master):
    m, peer = master
    peer.model.busy_polls = 2
    start = mark(peer)
    errors = []

    def reads(index):
        try:
            for _ in range(10):
                assert m.read(0, index) == value_of(index, 0)
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=reads, args=(i,)) for i in (30, 31)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(30)
    assert not errors
    seq = cmds(peer, start)
    assert seq == [0x26, 0x22, 0x22, 0x22, 0x27] * 20


def test_device_information(master, api, K):
    m, peer = master
    names = {16: "vendorName", 17: "vendorText", 18: "productName", 20: "productText"}
    api._getIndexVar = lambda index: {"name": names[index]} if index in names else None
    peer.model.isdu[(16, 0)] = b"A\x00B\x00"
    peer.model.isdu[(17, 0)] = b""
    peer.model.isdu_errors[(20, 0)] = 0x8011
    info = m.getDeviceInfo()
    assert isinstance(info, dict)
    assert info["vendorName"] == "AB" and info["productText"] is None and info["productName"] == "v18.0"
    assert m.getDeviceInfo([0]) == [info]
    assert m.getDeviceInfo((0,)) == info
    assert m.getDeviceInfo(0, 17) == {}
    peer.model.isdu_errors[(18, 0)] = 0x8011
    assert list(m.getDeviceInfo()) == ["vendorName", "vendorText"]
    peer.model.state = 2
    start = mark(peer)
    assert m.getDeviceInfo() == {}
    assert cmds(peer, start) == [0x22]


def test_multi_data_is_not_supported(master, H):
    m, peer = master
    start = mark(peer)
    for call in (lambda: m.readMultiData(None, None), lambda: m.prepareMultiData(1, None, 2, 3)):
        with pytest.raises(H.NotSupportedError) as e:
            call()
        assert str(e.value) == "Not supported by this master"
    assert m.multiDataCapabilities() == ()
    assert mark(peer) == start


# Process data, pins, data storage

def test_process_data(master):
    m, peer = master
    peer.model.pd_in = b"\x05\xa0"
    assert m.readProcessData(0, None) == b"\x05\xa0"
    assert m.readProcessData([0], None) == b"\x05\xa0"
    assert m.readSioInput(None, None) == 5
    start = mark(peer)
    assert m.transferProcessData(0, b"\x01", None) == b"\x05\xa0"
    assert cmds(peer, start) == [0x22, 0x23, 0x22]
    peer.model.pd_in = b""
    assert m.readProcessData(0, None) == b""


def test_process_data_out_set_for_ever(master):
    m, peer = master
    peer.model.pd_busy_polls = -1
    start = mark(peer)
    assert m.writeProcessData(0, b"\x01", None) == 1
    assert cmds(peer, start) == [0x23] + [0x22] * 200
    peer.model.pd_busy_polls = 2
    assert m.writeProcessData(0, b"\x01", None) == 0


@pytest.mark.parametrize("value, sent", [(1, b"\x01"), (True, b"\x01"), (b"\x07\x08", b"\x07\x08"),
                                         (bytearray(b"\x09"), b"\x09")])
def test_sio_output(master, value, sent):
    m, peer = master
    assert m.writeSioOutput(0, value, None) == 0
    assert peer.model.pd_out == sent


@pytest.mark.parametrize("value, error", [(256, ValueError), (-1, ValueError), ("x", TypeError), (1.5, TypeError)])
def test_sio_output_refused(master, value, error):
    m, peer = master
    start = mark(peer)
    with pytest.raises(error):
        m.writeSioOutput(0, value, None)
    assert mark(peer) == start


def test_sio_input_without_process_data(master, H):
    m, peer = master
    peer.model.pd_in = b""
    with pytest.raises(H.DriverException):
        m.readSioInput(0, None)


def test_data_storage(master, K, H):
    m, peer = master
    Cmd = K.IoddMasterDriver.DataStorageCmd
    start = mark(peer)
    assert m.dataStorageCommand(0, Cmd.UPLOAD) is None
    assert peer.model.requests[start] == (IOL, 0x24, b"\x00\x02\x00\x05")
    start = mark(peer)
    for cmd in (Cmd.DOWNLOAD, 7, "UPLOAD"):
        with pytest.raises(H.NotSupportedError) as e:
            m.dataStorageCommand(0, cmd)
        assert str(e.value) == "Data Storage command not supported by Iq2 masters"
    assert mark(peer) == start


@pytest.mark.parametrize("call", [
    lambda m: m.getWriteProcessData(0, None), lambda m: m.readDigitalInput(0, None),
    lambda m: m.writeDigitalOutput(0, 1, None), lambda m: m.getWriteDigitalOutput(0, None),
    lambda m: m.getWriteSioOutput(0, None), lambda m: m.getDataStorage(0),
    lambda m: m.setDataStorage(0, 1, 2, 3, [], b"", b""), lambda m: m.parseStreamProcessDataCmd(b"", True),
    lambda m: m.streamProcessDataStopCmd(),
])
def test_unsupported_operations(master, H, call):
    m, peer = master
    start = mark(peer)
    with pytest.raises(H.NotSupportedError) as e:
        call(m)
    assert str(e.value) == "Not supported by this master"
    assert mark(peer) == start


# Events and streaming

@pytest.mark.parametrize("record, code, mode, etype, source, instance, is_master", [
    ("00 18 02 F4", 0x1802, "APPEARED", "ERROR", "DEVICE", 4, False),
    ("00 FF 22 F8", 0xFF22, "APPEARED", "ERROR", "MASTER", 0, True),
    ("7E 12 34 00 99 99", 0x1234, 0, 0, "DEVICE", 0, False),
])
def test_parse_raw_event(K, record, code, mode, etype, source, instance, is_master):
    counters = {}
    ev, inst, flag, port = K.Iq2MasterDriver._parseRawEvent(bytes.fromhex(record), 3, "a", counters)
    Dev = K.Iq2Ip
    assert ev[0] == code
    assert ev[1] == (etype if etype == 0 else getattr(Dev.EventType, etype))
    assert ev[2] == (mode if mode == 0 else getattr(Dev.EventMode, mode))
    assert ev[3] == getattr(Dev.EventSource, source)
    assert (ev[4], ev[6], inst, flag, port) == (1, None, instance, is_master, 3)
    assert K.Iq2MasterDriver._parseRawEvent(bytes.fromhex(record), 3, "a", counters)[0][4] == 2


@pytest.mark.parametrize("record, error", [(b"\x00\x18\x02", IndexError), (b"", IndexError), ("text", TypeError)])
def test_parse_raw_event_refuses_and_counts_nothing(K, record, error):
    counters = {}
    with pytest.raises(error):
        K.Iq2MasterDriver._parseRawEvent(record, 0, "a", counters)
    assert counters == {}


def test_read_event(master):
    m, peer = master
    start = mark(peer)
    assert m.readEvent(3) == (None, None, False)
    assert cmds(peer, start) == [0x22]
    peer.model.events.extend([b"\x00\x18\x02\xf4", b"\x00\xff\x22\xf8"])
    port, ev, dio = m.readEvent(3)
    assert (port, ev[0], ev[4], dio) == (0, 0x1802, 1, False)
    assert m.readEvent()[1][:1] == (0xFF22,)


def test_master_event_table(K):
    M = K.Iq2MasterDriver
    assert M.isMasterEventCode(0xFF27) and not M.isMasterEventCode(0xFF21)
    assert M.getMasterEventName(0x1800) == "No Device communication (COMLOST)"
    assert M.getMasterEventName(0xFF21) == ""
    assert M.getMasterEventDef() is K.CommonMasterDriver._masterEvents["STD"]


@pytest.mark.parametrize("system, spec", [("Windows", (2147483647, 1, -1, 50)), ("Linux", (2147483647, 1, -1, 1))])
def test_streaming_spec(master, monkeypatch, system, spec):
    m, _ = master
    monkeypatch.setattr(platform, "system", lambda: system)
    assert m.getStreamingSpec() == spec


def test_stream_start(master, H, monkeypatch):
    m, peer = master
    start = mark(peer)
    status, dt = m.streamProcessDataStartCmd(0, 100)
    assert status == -1 and dt == pytest.approx(100.0)
    with pytest.raises(H.NotSupportedError) as e:
        m.streamProcessDataStartCmd(0, 100, False)
    assert str(e.value) == "Hardware streaming not available: " + m.address
    monkeypatch.setattr(platform, "system", lambda: "Windows")
    with pytest.raises(H.NotSupportedError):
        m.streamProcessDataStartCmd(0, 20)
    assert mark(peer) == start


# Commands

@pytest.mark.parametrize("call, cmd, data", [
    (lambda c: c.powerControl(True), 0x13, b"\x01"), (lambda c: c.powerControl(False), 0x13, b"\x00"),
    (lambda c: c.powerControl(1.0), 0x13, b"\x01"),
    (lambda c: c.setIsduCacheMode(2), 0x11, b"\x5a\x02\x00"),
    (lambda c: c.interferenceActivateInvalidMSeq(3), 0x11, b"\x16\x03\x00"),
    (lambda c: c.interferenceActivateInvalidMSeq(3, 2), 0x11, b"\x16\x03\x02"),
    (lambda c: c.factoryReset(), 0x11, b"\x27\x00"), (lambda c: c.reboot(), 0x11, b"\x26\x00"),
])
def test_commands(master, call, cmd, data):
    m, peer = master
    start = mark(peer)
    assert call(m.commands) == b""
    assert peer.model.requests[start:] == [(IOL, cmd, data)]


@pytest.mark.parametrize("call, error", [
    (lambda c: c.setIsduCacheMode(256), ValueError), (lambda c: c.powerControl("on"), ValueError),
    (lambda c: c.interferenceActivateInvalidMSeq(1, -1), ValueError), (lambda c: c.reboot(1), TypeError),
    (lambda c: c.powerControl(float("nan")), ValueError),
])
def test_commands_refused_before_sending(master, call, error):
    m, peer = master
    start = mark(peer)
    with pytest.raises(error):
        call(m.commands)
    assert mark(peer) == start


def test_command_names(master):
    m, _ = master
    assert list(m.commands.getNames()) == [
        "discoveryBlink", "factoryReset", "interferenceActivateInvalidMSeq", "powerControl", "reboot",
        "setIsduCacheMode"]
