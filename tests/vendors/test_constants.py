import struct

import pytest

from runners import run_python


def test_tmg_discovery_request(K):
    c = K.TmgIpBaseDriver
    assert c._dtool == b"IO-Link-Device-Tool" and len(c._dtool) == 19
    assert c._discovery == b"\x00\x10" + c._dtool + b"-Device-Discovery\x00" and len(c._discovery) == 39
    request = b"\x2b\x00\x02\x96" + c._discovery
    assert len(request) == 43 and struct.unpack("<H", request[:2])[0] == len(request)


def test_tmg_mode_tables(K):
    Mode, Dio = K.IoddMasterDriver.Mode, K.IoddMasterDriver.DioMode
    cq, dio = K.TmgIpBaseDriver._modeCQmap, K.TmgIpBaseDriver._modeDIOmap
    assert list(cq.items()) == [
        (None, 15), (Mode.INACTIVE, 0), (Mode.PREOPERATE, 1), (Mode.SIO_INPUT, (3, 0, "def")),
        (Mode.SIO_DIAGNOSTIC_INPUT, (3, 1)), (Mode.SIO_INVERTED_INPUT, (3, 2)), (Mode.SIO_OUTPUT, 4),
        (Mode.PREOPERATE_FALLBACK, 10), (Mode.OPERATE_FALLBACK, 11), (Mode.OPERATE, 12), (Mode.FALLBACK, 13)]
    assert list(dio.items()) == [
        (None, 15), (Dio.DISABLED, 0), (Dio.INPUT, (3, 0, "def")), (Dio.DIAGNOSTIC_INPUT, (3, 1)),
        (Dio.INVERTED_INPUT, (3, 2)), (Dio.OUTPUT, 4)]
    assert all(type(k) is Mode for k in cq if k is not None)
    for table in (cq, dio):
        codes = [(v, 0) if isinstance(v, int) else v[:2] for v in table.values()]
        assert len(set(codes)) == len(codes)


def test_tmg_port_command(K):
    P = K.TmgMasterDriver.PortCommand
    assert issubclass(P, K.IntEnum) and P.__qualname__ == "TmgMasterDriver.PortCommand"
    assert [(m.name, int(m)) for m in P] == [("INACTIVE", 0), ("IO_LINK", 1), ("SIO_INPUT", 3), ("SIO_OUTPUT", 4),
                                             ("FALLBACK", 5), ("PD_OUT_VALID", 6), ("PD_OUT_INVALID", 7),
                                             ("OPERATE", 8), ("RESTART", 9)]
    with pytest.raises(ValueError):
        P(2)


def test_sensor_status(K):
    S = K.TmgUsbSerialMasterDriver.SensorStatus
    assert issubclass(S, K.IntEnum) and not issubclass(S, K.DrvEnum)
    assert [(m.name, int(m)) for m in S] == [("SS_LOST", 0), ("SS_CONNECTED", 1), ("SS_PREOPERATE", 2),
                                             ("SS_WRONGSENSOR", 16), ("SS_MASK", 19), ("SS_EVENTAVAILABLE", 4),
                                             ("SS_PDVALID", 8)]
    assert S.SS_MASK == S.SS_CONNECTED | S.SS_PREOPERATE | S.SS_WRONGSENSOR
    assert S(13 & S.SS_MASK) is S.SS_CONNECTED
    assert [repr(m) for m in S] == ["connection lost", "connected", "preoperate", "wrong sensor", "unknown",
                                    "unknown", "unknown"]


@pytest.mark.parametrize("outer", ["RestCommDriver", "IfmCommDriver", "Iq2CommDriver"])
def test_port_status(K, outer):
    P = getattr(K, outer).PortStatus
    assert issubclass(P, K.DrvEnum) and P.__qualname__ == outer + ".PortStatus"
    assert [(m.name, int(m)) for m in P] == [("NOT_CONNECTED", 0), ("PREOPERATE", 1), ("OPERATE", 2),
                                             ("COMM_ERROR", 3)]
    assert [m.active() for m in P] == [False, True, True, False]
    assert str(P.COMM_ERROR) == "COMM_ERROR" and P.fromStr("comm_error") is P.COMM_ERROR
    assert P(3) is P.COMM_ERROR
    with pytest.raises(TypeError):
        P.OPERATE.active(1)
    # Called on another value through the class, as Python would compare it.
    assert [P.active(v) for v in (2, 1.0, "OPERATE", None, 2**64)] == [True, True, False, False, False]


def test_ifm_duration(K):
    D = K.IfmCommDriver.Duration
    assert issubclass(D, K.DrvStrEnum)
    assert [(m.name, m.value) for m in D] == [("LIFETIME", "lifetime"), ("UPTIME", "uptime"), ("ONCE", "once")]
    assert str(D.UPTIME) == "uptime"


def test_rest_tables(K):
    c = K.RestCommDriver
    assert c.FORMAT == "?format=byteArray"
    # The description is class-wide and loaded by the first driver of a process: empty in a fresh one.
    fresh = run_python("import tarnvik.base._Kavrel as K; c = K.RestCommDriver; print(c._tree is None, c._jsonCodes == {})")
    assert fresh.stdout.split() == ["True", "True"], fresh.stderr
    assert list(c._httpCodes) == [200, 201, 204, 400, 403, 404, 500]
    assert c._httpCodes[404] == ("Not found", "The requested resource did not exist") and 202 not in c._httpCodes
    assert K.RestIpBaseDriver._discoverTimeout == 5.0
    Mode, Dio = K.IoddMasterDriver.Mode, K.IoddMasterDriver.DioMode
    m = K.RestMasterDriver
    assert list(m._modeCQmap.items()) == [(Mode.INACTIVE, "DEACTIVATED"), (Mode.SIO_INPUT, "DIGITAL_INPUT"),
                                          (Mode.SIO_OUTPUT, "DIGITAL_OUTPUT"),
                                          (Mode.OPERATE, ("IOLINK_MANUAL", "IOLINK_AUTOSTART"))]
    assert list(m._modeDIOmap.items()) == [(Dio.NOT_SUPPORTED, "NOT_SUPPORTED"), (Dio.INPUT, "DIGITAL_INPUT"),
                                           (Dio.OUTPUT, "DIGITAL_OUTPUT")]
    assert m._dsmodeMap[3] == "TYPE_COMPATIBLE_DEVICE_V1.1_BACKUP_AND_RESTORE" and list(m._dsmodeMap) == [0, 1, 2, 3, 4]
    assert m.RestMasterCommands._annots == ("allOf", "oneOf", "anyOf")
    assert m.SickRestMasterCommands._portOwners == {0: "Fieldbus", 1: "REST", 2: "Logic Editor"}


def test_ifm_result_codes(K):
    b = K.IfmIpBaseDriver
    assert b._discoverTimeout == 5.0
    assert list(b._codes) == [200, 230, 231, 232, 233, 400, 401, 403, 404, 500, 503, 530, 531, 532]
    assert b._codes[404] == ("Service not found", "Service not found")
    assert len(b._codes[233][0]) > len(b._codes[233][1])
    assert b._getCodeText(503) == "Service Unavailable (503)"
    assert b._getCodeText(299) == b._getError(299) == "code 299"
    assert b._getCodeText("404") == "code 404"
    assert b._getError(531) == "IO-Link error"
    assert b._getErrorDescription(530) == "Invalid process data"
    with pytest.raises(KeyError):
        b._getErrorDescription(299)
    with pytest.raises(TypeError):
        b._getCodeText([404])
    assert b._getError("\udc80") == "code \udc80"


def test_ifm_paths(K):
    m = K.IfmMasterDriver
    assert (m.STR_IOT_SETUP, m.STR_IOLINK_MASTER, m.STR_IOLINK_EVENT, m.STR_IOLINK_DEVICE, m.STR_COUNTER) == (
        "iotsetup", "/iolinkmaster/", "iolinkevent", "iolinkdevice/", "counter")
    assert m._getPortAdr(0) == "/iolinkmaster/port[1]/"
    assert m._getDevAdr(0) == "/iolinkmaster/port[1]/iolinkdevice/"
    assert m._getIolEventAdr(0) == "/iolinkmaster/port[1]/iolinkdevice/iolinkevent"
    assert m._getDsAdr(7) == "/iolinkmaster/port[8]/datastorage/"
    assert m._getPortEventAdr(0) == "/iolinkmaster/port[1]/portevent"
    assert m._getPdInAdrs([2, 0]) == ("/iolinkmaster/port[3]/iolinkdevice/pdin", "/iolinkmaster/port[1]/iolinkdevice/pdin")
    assert m._getTimerCounterAdr(1) == "/timer[1]/counter" and m._getTimerIntervalAdr(2) == "/timer[2]/interval"
    assert m._getIotSetupAdr() == "/iotsetup/" and m._getSmobAdr() == "/iotsetup/smob"
    assert m._parseAdrPort("/iolinkmaster/port[3]/iolinkdevice/pdin", 19) == 2
    assert all(m._parseAdrPort(m._getDevAdr(p), 19) == p for p in range(8))
    with pytest.raises(ValueError):
        m._parseAdrPort("/iolinkmaster/port[x]/", 19)
    with pytest.raises(TypeError):
        m._getPortAdr("0")


def test_turck_tables(K):
    t = K.TurckIpBaseDriver.REFLECT_TABLE
    assert isinstance(t, tuple) and len(t) == 256
    assert (t[0x01], t[0x02], t[0x03], t[0x0F], t[0x55], t[0xAA], t[0xFE], t[0xFF]) == (
        0x80, 0x40, 0xC0, 0xF0, 0xAA, 0x55, 0x7F, 0xFF)
    assert all(t[t[i]] == i for i in range(256))
    own, masked = K.TurckIpMasterDriver._masterEventsOwn
    assert list(own)[:12] == [0xFFE1, 0xFFE2, 0xFFE3, 0xFFE4, 0xFFE5, 0xFF21, 0xFF22, 0xFF23, 0xFF24, 0xFF25,
                              0xFF31, 0xFF91]
    assert masked == {(0xC000, 0xF000): "ISDU write error with index %s",
                      (0xD000, 0xF000): "ISDU read error with index %s"}


ISDU = [(0x1000, "Master - communication error", True), (0x1100, "Master - ISDU error / timeout", True),
        (0x5600, "Master - ISDU checksum error", True), (0x5700, "Master - ISDU illegal service primitive", True),
        (0x7E00, "Index and/or subindex discrepancy in start and get ISDU services response", False),
        (0x7F00, "On-request data write access in process", False),
        (0x7F01, "On-request data read access in process", False)]


@pytest.mark.parametrize("cls", ["Iq2MasterDriver", "NubixMasterDriver"])
def test_isdu_error_tables(K, cls):
    table = getattr(K, cls).isduErrorsDef
    assert [(c, e["name"], "descr" in e) for c, e in table.items()] == ISDU
    framework = K.CommonMasterDriver._isduErrors
    assert table is not K.IoddMasterDriver.isduErrorsDef and len(K.IoddMasterDriver.isduErrorsDef) == 4
    assert table[0x1000] is framework["STD"][0x1000] and table[0x7F01] is framework["IQ2"][0x7F01]
    assert K.Iq2MasterDriver.isduErrorsDef is not K.NubixMasterDriver.isduErrorsDef


def test_iqi_errors(K):
    e = K.Iq2UsbSerialMasterDriver._errors
    assert len(e) == 34 and list(e) == sorted(e)
    assert e[0x1703] == "no such device iq command" and e[0x1602] == e[0x1702] == "wrong data length"
    assert 0x1206 not in e and 0x1711 not in e


def test_nubix_uuids(K):
    b = K.NubixBleBaseDriver
    assert b.RW_UUID == "309bafc8-8203-4782-0d4a-7f33a3d1dbc9"
    assert b.R_PD_IN_UUID == "35163022-af20-20ae-164a-c8d66593bf13"
    assert len(b.RW_UUID) == len(b.R_PD_IN_UUID) == 36
