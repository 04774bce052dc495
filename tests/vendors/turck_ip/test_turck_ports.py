"""Port records: the codec, the port-configuration object with its cache, activation hooks, identification."""

import pytest

from fake_turck import g, ident, port_record

import tarnvik.base.Halvix as H


@pytest.fixture
def T(K):
    return K.TurckIpMasterDriver


@pytest.fixture
def E(K):
    M = K.IoddMasterDriver
    return M.Mode, M.DioMode, M.DataStorageCfg, M.IolVersion, M.InspectionLevel


@pytest.mark.parametrize("b0, b2, mode, level, ds, quick", [
    (0x00, 0x00, "OPERATE", "NO_CHECK", "UPLOAD_DOWNLOAD", False),
    (0x34, 0x00, "SIO_INPUT", "NO_CHECK", "DISABLED", False),
    (0x48, 0x00, "SIO_PARAM_INPUT", "NO_CHECK", "UPLOAD_DOWNLOAD", True),
    (0x23, 0x00, "OPERATE", "IDENTICAL", "UPLOAD", False),
    (0x05, 0x00, "OPERATE", "FAMILY_COMPATIBLE", "UPLOAD_DOWNLOAD", False),
])
def test_decode_modes(T, E, b0, b2, mode, level, ds, quick):
    Mode, _Dio, DS, _Iol, Insp = E
    d = T._decodePortConfig(0, 0, bytes(port_record(b0, b2)))
    assert (d["modeCQ"], d["inspLevel"], d["DS"]) == (Mode[mode], Insp[level], DS[ds])
    assert d["special"]["quickStartup"] is quick
    assert list(d) == ["modeCQ", "modeDIO", "iolRev", "DS", "inspLevel", "vid", "did", "inBytes", "outBytes",
                       "special", "status"]
    assert d["status"] == "ok" and d["inBytes"] is None and d["outBytes"] is None


def test_decode_flags_and_ids(T, E):
    _Mode, Dio, *_ = E
    full = T._decodePortConfig(3, 2, bytes(port_record(0, 0xFF, vid=283, did=197121)))
    assert full["modeDIO"] == Dio.OUTPUT and full["iolRev"] == "1.0" and (full["vid"], full["did"]) == (283, 197121)
    assert full["special"] == {"manual output reset on overcurrent": True, "quickStartup": False,
                               "diag on PDin invalid": False, "diag deactivate": "yes",
                               "data mapping PDin": "rotate all", "data mapping PDout": "rotate all"}
    part = T._decodePortConfig(1, 1, bytes(port_record(0, 0x14)))
    assert part["modeDIO"] == Dio.INPUT and part["iolRev"] == "1.1"
    assert part["special"]["manual output reset on overcurrent"] is False
    assert part["special"]["diag deactivate"] == "information"
    assert part["special"]["data mapping PDin"] == "rotate 16 bit"
    with pytest.raises(IndexError):
        T._decodePortConfig(0, 0, b"\x00\x00")
    assert T._decodePortConfig(0, 0, bytes(8) + b"\x1b")["vid"] == 0x1B


def test_encode(T, E):
    Mode, Dio, DS, Iol, Insp = E
    rec = bytearray(port_record(0x40))
    out, code = T._encodePortConfig(rec, Mode.SIO_INPUT, None, DS.DISABLED, None, None, None, None)
    assert out is rec and code is None and rec[0] == 0x74
    rec = bytearray(16)
    T._encodePortConfig(rec, Mode.OPERATE, Dio.OUTPUT, DS.UPLOAD, Iol.IOL_10, Insp.IDENTICAL, 4660, 1193046)
    assert rec[0] == 0x23 and rec[2] == 1 and rec[8:13] == g("34 12 56 34 12")
    d = T._decodePortConfig(0, 0, bytes(rec))
    assert (d["modeCQ"], d["inspLevel"], d["DS"]) == (Mode.OPERATE, Insp.IDENTICAL, DS.UPLOAD)
    sio = bytearray(port_record(0x34))
    T._encodePortConfig(sio, None, None, None, None, Insp.COMPATIBLE, None, None)
    assert sio[0] == 0x34
    same = bytearray(port_record(0x15, 0xF1))
    assert T._encodePortConfig(same, None, None, None, None, None, None, None) == (same, None)
    T._encodePortConfig(same, None, Dio.INPUT, None, "1.0", None, None, None)
    assert same[2] == 0xF0


@pytest.mark.parametrize("args, exc, text", [
    (("INACTIVE", None, None), "NotSupportedError", "Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT for pin 4 mode"),
    ((None, None, "ENABLED"), "NotSupportedError", "Turck does not support ENABLED data storage mode"),
    (("OPERATE", "DIAGNOSTIC_INPUT", None), "NotSupportedError", "Turck only supports DI/DO for DIO port mode"),
])
def test_encode_refusals(T, E, args, exc, text):
    Mode, Dio, DS, *_ = E
    rec = bytearray(port_record(0x34))
    pin, dio, ds = args
    with pytest.raises(getattr(H, exc)) as e:
        T._encodePortConfig(rec, pin and Mode[pin], dio and Dio[dio], ds and DS[ds], None, None, None, None)
    assert str(e.value) == text
    assert rec[0] == (0x30 if dio else 0x34)  # the pin-2 check comes after byte 0 was written


@pytest.mark.parametrize("kw, exc", [
    ({"vid": 65536}, OverflowError), ({"did": -1}, OverflowError), ({"vid": 1 << 80}, OverflowError),
    ({"inspLevel": 7}, KeyError), ({"vid": "x"}, TypeError),
])
def test_encode_bad_values(T, E, kw, exc):
    Mode = E[0]
    args = dict(pinCQ=Mode.OPERATE, pinDIO=None, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None)
    args.update(kw)
    with pytest.raises(exc):
        T._encodePortConfig(bytearray(16), **args)
    with pytest.raises(TypeError):
        T._encodePortConfig(bytes(16), Mode.OPERATE, None, None, None, None, None, None)


def test_read_configs_sets_lists(master, fake, E):
    Mode, Dio, *_ = E
    fake.port_cfg[4] = 0x08
    fake.port_cfg[2] = 0x02
    fake.port_cfg[6 + 32] = 0x34
    cfgs = master.getPortConfigs()
    assert len(cfgs) == 4 and master.numPorts == 4
    assert [c["modeDIO"] for c in cfgs] == [Dio.INPUT, Dio.OUTPUT, Dio.INPUT, Dio.INPUT]
    assert cfgs[0]["special"]["manual output reset on overcurrent"] is True
    assert master._dioModes[1] == Dio.OUTPUT and master._portModes[2] == Mode.SIO_INPUT
    assert master._inspLevels[0] == (0, 0)
    before = fake.count(0x47, "39 10 44")
    assert master.getPortMode(2) == Mode.SIO_INPUT
    assert fake.count(0x47, "39 10 44") == before + 1
    assert master.getPortConfig(1)["modeDIO"] == Dio.OUTPUT
    with pytest.raises(IndexError):
        master.getPortConfig(4)


@pytest.mark.parametrize("size, ports", [(70, 4), (38, 2), (37, 1)])
def test_port_count_from_object_length(make_master, make_fake, size, ports):
    fake = make_fake()
    fake.port_cfg = fake.port_cfg[:size] + bytes(max(0, size - len(fake.port_cfg)))
    m = make_master(fake, connect=False)
    m._connect()  # the socket alone: the port count stays unread
    assert m.numPorts == 0
    assert len(m.getPortConfigs()) == ports == m.numPorts


def test_short_object_is_refused(make_master, make_fake):
    fake = make_fake()
    m = make_master(fake, connect=False)
    m._connect()
    fake.port_cfg = bytearray(b"\x00\x01\x02")
    with pytest.raises(H.CommException, match=r"^Invalid data length: b'\\x00\\x01\\x02'$"):
        m.getPortConfigs()
    assert m.numPorts == 0


def test_set_port_config_batches(master, fake, E):
    Mode, Dio, *_ = E
    master.setPortConfig(1, None, Dio.OUTPUT, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None,
                         check=False)
    assert fake.port_cfg[4] == 0x08 and fake.port_cfg[6 + 16] == 0x03
    master.setPortConfig(2, None, Dio.INPUT, dsCfg=None, iolVer=None, inspLevel=None, vid=None, did=None,
                         check=False)
    assert fake.port_cfg[4] == 0x08
    writes = fake.count(0x48, "39 10 44")
    master.setPortConfig(0, Mode.SIO_INPUT, lastPort=False, check=False)
    assert fake.count(0x48, "39 10 44") == writes and master._portModes[0] == Mode.SIO_INPUT
    master.setPortConfig(1, Mode.SIO_INPUT, lastPort=True, check=False)
    assert fake.count(0x48, "39 10 44") == writes + 1
    assert fake.port_cfg[6] & 0x0F == 4 and fake.port_cfg[22] & 0x0F == 4
    master.setPortConfig(0, Mode.OPERATE, check=False)
    assert fake.port_cfg[6] == 0x30 and fake.port_cfg[8] == 0 and fake.port_cfg[14:19] == bytes(5)


def test_set_port_config_keeps_cache_on_failure(master, fake, E):
    Mode = E[0]
    master.getPortConfigs()
    cache = bytes(master._portCache)
    with pytest.raises(H.NotSupportedError, match="pin 4 mode"):
        master.setPortConfig(0, Mode.INACTIVE, check=False)
    with pytest.raises(OverflowError):
        master.setPortConfig(0, Mode.OPERATE, vid=70000, check=False)
    fake.silent = True
    with pytest.raises(OSError):
        master.setPortConfig(0, Mode.SIO_INPUT, check=False)
    fake.silent = False
    assert bytes(master._portCache) == cache
    with pytest.raises(IndexError):
        master.setPortConfig(9, Mode.OPERATE, check=False)


def test_set_port_config_without_cache_reads_first(make_master, make_fake, E):
    Mode = E[0]
    fake = make_fake()
    m = make_master(fake, connect=False)
    m.connect({"activatePorts": "off"})
    m._portCache = None
    m.setPortConfig(3, Mode.SIO_INPUT, check=False)
    assert fake.port_cfg[6 + 48] & 0x0F == 4 and m.pdInLen == [None] * 4


def test_activation_hooks(master, fake, api, E):
    Mode, _Dio, DS, *_ = E
    assert master._activateSetPortConfigs([], Mode.OPERATE, DS.DISABLED, None, False) is None
    master._activateSetPortConfigs([1, 2], Mode.SIO_INPUT, DS.DISABLED, None, False)
    assert master._portModes[1] == Mode.SIO_INPUT and not api._logger.lines("warning")
    master._activateDeactivatePorts([0, 3], False)
    assert fake.port_cfg[6] & 0x0F == 4 and fake.port_cfg[6 + 48] & 0x0F == 4
    master._activateReadPortModes(False)
    assert master._portModes[0] == Mode.SIO_INPUT
    assert master._isPortActive(1) == (True, 0x010203, "OK")
    fake.idents[2] = ident(serial=b"")
    assert master._isPortActive(2) == (False, 0x010203, "not connected")
    assert master._checkAndReactivateIolinkMode(1, Mode.OPERATE) == 0


def test_activation_repeats_once_then_warns(master, fake, api, E, monkeypatch):
    Mode, _Dio, DS, *_ = E
    real = fake.model.write

    def stubborn(gom, port, data):  # the master keeps port 2 in IO-Link mode
        if gom == g("39 10 44"):
            data = bytearray(data)
            data[6 + 32] = 0x03
        return real(gom, port, data)

    monkeypatch.setattr(fake.model, "write", stubborn)
    master._activateSetPortConfigs([1, 2], Mode.SIO_INPUT, DS.DISABLED, None, False)
    assert fake.count(0x48, "39 10 44") == 2
    assert [l for l in api._logger.lines("debug") if "repeat port mode" in l] == [
        "%s, port 2: repeat port mode setting" % master.address]
    assert api._logger.lines("warning") == ["%s, port 2: failed setting port mode" % master.address]


def test_activate_ports_on_connect(make_master, make_fake):
    fake = make_fake()
    for p in range(4):
        fake.port_cfg[6 + 16 * p] = 0x34
    fake.idents[3] = ident(vid=0, did=0, serial=b"")
    m = make_master(fake, activatePorts="auto")
    assert [fake.port_cfg[6 + 16 * p] & 0x0F for p in range(4)] == [0, 0, 0, 4]  # no device: SIO input
    assert m._portsActivated == [True, True, True, True]


def test_read_ident(master, fake):
    fake.idents[1] = ident(vid=0x011B, did=0x010203, serial=b"AB\x00CD", cycle=0)
    assert master.readIdent(1) == (283, 66051, None, "AB")
    fake.idents[1] = ident()[:27]
    with pytest.raises(IndexError):
        master.readIdent(1)
