import inspect
import types

import pytest

from vendor_helpers import owner

# (class, getter, result: a text or the name of a class of the module)
GETTERS = [
    ("TmgIpBaseDriver", "driverName", "'TMG-IP"), ("TmgIpBaseDriver", "getMasterDriverType", "TmgIpMasterDriver"),
    ("TmgIpMasterDriver", "driverName", "'TMG-IP"), ("TmgIpMasterDriver", "getBaseDriverType", "TmgIpBaseDriver"),
    ("TmgIpMasterDriver", "getDriverType", "TmgIp"),
    ("TmgIp", "getBaseDriverType", "TmgIpBaseDriver"), ("TmgIp", "getMasterDriverType", "TmgIpMasterDriver"),
    ("BalluffMasterDriver", "driverName", "'Balluff"), ("BalluffMasterDriver", "getBaseDriverType", "TmgIpBaseDriver"),
    ("BalluffMasterDriver", "getDriverType", "TmgIp"),
    ("RestIpBaseDriver", "driverName", "'REST-IP"), ("RestIpBaseDriver", "getMasterDriverType", "RestIpMasterDriver"),
    ("RestIpMasterDriver", "driverName", "'REST-IP"), ("RestIpMasterDriver", "getBaseDriverType", "RestIpBaseDriver"),
    ("RestIpMasterDriver", "getDriverType", "RestIp"),
    ("RestIp", "getBaseDriverType", "RestIpBaseDriver"), ("RestIp", "getMasterDriverType", "RestIpMasterDriver"),
    ("IfmIpBaseDriver", "driverName", "'ifm-IP"), ("IfmIpBaseDriver", "getMasterDriverType", "IfmIpMasterDriver"),
    ("IfmIpMasterDriver", "driverName", "'ifm-IP"), ("IfmIpMasterDriver", "getBaseDriverType", "IfmIpBaseDriver"),
    ("IfmIpMasterDriver", "getDriverType", "IfmIp"),
    ("IfmIp", "getBaseDriverType", "IfmIpBaseDriver"), ("IfmIp", "getMasterDriverType", "IfmIpMasterDriver"),
    ("TmgUsbSerialBaseDriver", "driverName", "'TMG-USB"),
    ("TmgUsbSerialBaseDriver", "getMasterDriverType", "TmgUsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "driverName", "'TMG-USB"),
    ("TmgUsbSerialMasterDriver", "getBaseDriverType", "TmgUsbSerialBaseDriver"),
    ("TmgUsbSerialMasterDriver", "getDriverType", "TmgUsbSerial"),
    ("TmgUsbSerial", "getBaseDriverType", "TmgUsbSerialBaseDriver"),
    ("TmgUsbSerial", "getMasterDriverType", "TmgUsbSerialMasterDriver"),
    ("IfmUsbSerialBaseDriver", "driverName", "'ifm-USB"),
    ("IfmUsbSerialBaseDriver", "getMasterDriverType", "IfmUsbSerialMasterDriver"),
    ("IfmUsbSerialMasterDriver", "driverName", "'ifm-USB"),
    ("IfmUsbSerialMasterDriver", "getBaseDriverType", "IfmUsbSerialBaseDriver"),
    ("IfmUsbSerialMasterDriver", "getDriverType", "IfmUsbSerial"),
    ("IfmUsbSerial", "getBaseDriverType", "IfmUsbSerialBaseDriver"),
    ("IfmUsbSerial", "getMasterDriverType", "IfmUsbSerialMasterDriver"),
    ("TurckIpBaseDriver", "driverName", "'Turck-IP"), ("TurckIpBaseDriver", "getMasterDriverType", "TurckIpMasterDriver"),
    ("TurckIpMasterDriver", "driverName", "'Turck-IP"),
    ("TurckIpMasterDriver", "getBaseDriverType", "TurckIpBaseDriver"), ("TurckIpMasterDriver", "getDriverType", "TurckIp"),
    ("TurckIp", "getBaseDriverType", "TurckIpBaseDriver"), ("TurckIp", "getMasterDriverType", "TurckIpMasterDriver"),
    ("Iq2IpBaseDriver", "driverName", "'IQ2-IP"), ("Iq2IpBaseDriver", "getMasterDriverType", "Iq2IpMasterDriver"),
    ("Iq2IpMasterDriver", "driverName", "'IQ2-IP"), ("Iq2IpMasterDriver", "getBaseDriverType", "Iq2IpBaseDriver"),
    ("Iq2IpMasterDriver", "getDriverType", "Iq2Ip"),
    ("Iq2Ip", "getBaseDriverType", "Iq2IpBaseDriver"), ("Iq2Ip", "getMasterDriverType", "Iq2IpMasterDriver"),
    ("Iq2UsbSerialBaseDriver", "driverName", "'IQ2-USB"),
    ("Iq2UsbSerialBaseDriver", "getMasterDriverType", "Iq2UsbSerialMasterDriver"),
    ("Iq2UsbSerialMasterDriver", "driverName", "'IQ2-USB"),
    ("Iq2UsbSerialMasterDriver", "getBaseDriverType", "Iq2UsbSerialBaseDriver"),
    ("Iq2UsbSerialMasterDriver", "getDriverType", "Iq2UsbSerial"),
    ("Iq2UsbSerial", "getBaseDriverType", "Iq2UsbSerialBaseDriver"),
    ("Iq2UsbSerial", "getMasterDriverType", "Iq2UsbSerialMasterDriver"),
    ("NubixIpBaseDriver", "driverName", "'nubix-IP"), ("NubixIpBaseDriver", "getMasterDriverType", "NubixIpMasterDriver"),
    ("NubixIpMasterDriver", "driverName", "'nubix-IP"),
    ("NubixIpMasterDriver", "getBaseDriverType", "NubixIpBaseDriver"), ("NubixIpMasterDriver", "getDriverType", "NubixIp"),
    ("NubixIp", "getBaseDriverType", "NubixIpBaseDriver"), ("NubixIp", "getMasterDriverType", "NubixIpMasterDriver"),
    ("NubixBleBaseDriver", "driverName", "'nubix-BLE"),
    ("NubixBleBaseDriver", "getMasterDriverType", "NubixBleMasterDriver"),
    ("NubixBleMasterDriver", "driverName", "'nubix-BLE"),
    ("NubixBleMasterDriver", "getBaseDriverType", "NubixBleBaseDriver"),
    ("NubixBleMasterDriver", "getDriverType", "NubixBle"),
    ("NubixBle", "getBaseDriverType", "NubixBleBaseDriver"), ("NubixBle", "getMasterDriverType", "NubixBleMasterDriver"),
]


@pytest.mark.parametrize("cls, getter, result", GETTERS)
def test_family_getters(K, cls, getter, result):
    c = getattr(K, cls)
    expected = result[1:] if result.startswith("'") else getattr(K, result)
    assert getattr(c, getter)() == expected
    assert isinstance(inspect.getattr_static(c, getter), (staticmethod, types.BuiltinFunctionType)) or \
        getattr(c, getter) is vars(owner(c, getter))[getter]
    with pytest.raises(TypeError):
        getattr(c, getter)(1)


def test_getters_look_the_class_up_at_call_time(K, monkeypatch):
    class Other:
        pass

    device = K.TmgIp
    monkeypatch.setattr(K, "TmgIp", Other)
    assert K.TmgIpMasterDriver.getDriverType() is Other
    monkeypatch.setattr(K, "TmgIpBaseDriver", Other)
    assert device.getBaseDriverType() is Other


def _named(name):
    return staticmethod(lambda: name)


@pytest.mark.parametrize("change", ["patched", "subclass", "other class", "meta"])
@pytest.mark.parametrize("master, base", [("TurckIpMasterDriver", "TurckIpBaseDriver"),
                                          ("TmgIpMasterDriver", "TmgIpBaseDriver")])
def test_a_masters_driver_name_follows_its_base_driver_class(K, monkeypatch, master, base, change):
    cls, base_cls = getattr(K, master), getattr(K, base)
    before = cls.driverName()
    for _ in range(2):
        if change == "patched":
            monkeypatch.setattr(base_cls, "driverName", _named("X"))
        elif change == "subclass":
            monkeypatch.setattr(K, base, type("Sub", (base_cls,), {"driverName": _named("X")}))
        elif change == "other class":
            monkeypatch.setattr(K, base, type("Other", (), {"driverName": _named("X")}))
        else:
            meta = type("Meta", (type(base_cls),), {"driverName": property(lambda c: lambda: "X")})
            monkeypatch.setattr(K, base, meta("Sub", (base_cls,), {}))
        assert cls.driverName() == "X"
        monkeypatch.undo()
        assert cls.driverName() == before


def test_device_drivers_report_their_family_name(K):
    assert K.TurckIp.driverName() == "Turck-IP"
    assert K.NubixBle.driverName() == "nubix-BLE"


@pytest.mark.parametrize("cls, op, value", [
    ("RestIpMasterDriver", "getMinEventCheckPeriod", 1.0),
    ("IfmIpMasterDriver", "getMinEventCheckPeriod", 1.0),
    ("Iq2IpMasterDriver", "getMinEventCheckPeriod", 1.0),
    ("IfmUsbSerialMasterDriver", "getMinEventCheckPeriod", 0.15),
    ("IfmUsbSerialMasterDriver", "getDefaultEventCheckPeriod", 0.25),
    ("Iq2UsbSerialMasterDriver", "getMinEventCheckPeriod", 0.15),
    ("Iq2UsbSerialMasterDriver", "getDefaultEventCheckPeriod", 0.25),
    ("NubixIpMasterDriver", "getMinEventCheckPeriod", 0),
    ("NubixBleMasterDriver", "getMinEventCheckPeriod", 0),
    ("NubixIpMasterDriver", "getStreamPdInterval", 0.1),
    ("NubixMasterDriver", "multiDataCapabilities", ()),
    ("NubixBleBaseDriver", "isAsync", True),
    ("NubixIpBaseDriver", "isAsync", False),
])
def test_fixed_results(K, cls, op, value):
    assert getattr(getattr(K, cls), op)() == value


def test_nubix_master_event_definition(K):
    assert K.NubixMasterDriver.getMasterEventDef() is K.CommonMasterDriver._masterEvents["nubix"]


def test_turck_master_events(K):
    T = K.TurckIpMasterDriver
    assert T.getMasterEventDef() is T._masterEventsOwn
    m = object.__new__(T)
    for code in (0xFF21, 0xFFE5, 0xC123, 0xD001, *K.CommonMasterDriver._masterEvents["TMG"]):
        assert m.isMasterEventCode(code) is True
    for code in (0xFF26, 0xE000, 0x1800):
        assert m.isMasterEventCode(code) is False
    assert m.getMasterEventName(0xC010) == "ISDU write error with index %s".replace("%s", "16")
    assert m.getMasterEventName(0xFF91) == "Data storage upload request"
    with pytest.raises(TypeError):
        m.isMasterEventCode("0xFF21")


def test_tmg_ip_event_helpers_forward_to_the_protocol_core(K, monkeypatch):
    monkeypatch.setattr(K.TmgMasterDriver, "isMasterEventCode", staticmethod(lambda code: ("core", code)))
    monkeypatch.setattr(K.TmgMasterDriver, "getMasterEventName", staticmethod(lambda code, mode: (code, mode)))
    assert K.TmgIpBaseDriver.isMasterEventCode(5) == ("core", 5)
    assert K.TmgIpBaseDriver.getMasterEventName(5) == (5, None)


def test_do_nothing_hooks(K):
    for cls in ("RestCommDriver", "IfmCommDriver", "Iq2CommDriver"):
        obj = object.__new__(getattr(K, cls))
        assert obj._checkUpdateEvents() is None and obj._checkUpdateEvents("10.0.0.1") is None
        assert vars(obj) == {}
    assert K.RestBaseDriver() is not None


def params(func):
    return [(p.name, p.default) for p in inspect.signature(func).parameters.values() if p.name != "self"]


SET_PORT_CONFIG = ["TmgMasterDriver", "TmgUsbSerialMasterDriver", "IfmMasterDriver", "TurckIpMasterDriver",
                   "Iq2MasterDriver", "NubixMasterDriver", "RestMasterDriver"]


@pytest.mark.parametrize("cls", SET_PORT_CONFIG)
def test_set_port_config_defaults_are_the_framework_members(K, cls):
    M = K.IoddMasterDriver
    p = dict(params(getattr(K, cls).setPortConfig))
    assert p["dsCfg"] is M.DataStorageCfg.DISABLED and p["iolVer"] is M.IolVersion.IOL_11
    assert p["inspLevel"] is M.InspectionLevel.NO_CHECK
    expected = [("pinCQ", None), ("pinDIO", None), ("inBytes", 32), ("outBytes", 32), ("vid", 0), ("did", 0),
                ("lastPort", True), ("noLock", False)] + ([] if cls == "RestMasterDriver" else [("check", True)])
    assert [(k, v) for k, v in p.items() if k not in ("port", "dsCfg", "iolVer", "inspLevel")] == expected


@pytest.mark.parametrize("cls", [c for c in SET_PORT_CONFIG if c != "TmgUsbSerialMasterDriver"])
def test_device_info_and_reactivation_defaults(K, cls):
    c = getattr(K, cls)
    info = dict(params(c.getDeviceInfo))
    assert list(info) == ["ports", "identIndexes", "logger"]
    assert info["identIndexes"] == range(16, 25) and list(info["identIndexes"]) == list(range(16, 25))
    reactivate = params(c._checkAndReactivateIolinkMode)
    assert reactivate[2][1] is K.IoddMasterDriver.DataStorageCfg.DISABLED
    assert reactivate[3:] == [("outBytes", 32), ("checkConn", False), ("noLock", False)]


def test_bound_defaults_are_shared_by_every_call(K):
    f = K.TmgMasterDriver.getDeviceInfo
    assert inspect.signature(f).parameters["identIndexes"].default is \
        inspect.signature(f).parameters["identIndexes"].default


@pytest.mark.parametrize("cls, op, expected", [
    ("TmgMasterDriver", "_processTMG", [("data", inspect._empty), ("stat", inspect._empty), ("confCode", None),
                                        ("wait", 0.001), ("raiseErr", True), ("errStr", None), ("iodd", None),
                                        ("retPort", None), ("noLock", False)]),
    ("TmgMasterDriver", "_crc16Xmodem", [("data", inspect._empty), ("crc", 0xFFFF)]),
    ("TmgMasterDriver", "getPortConfig", [("port", inspect._empty), ("noLock", False), ("cqModeOnly", False)]),
    ("TmgMasterDriver", "_processPdIn", [("ret", inspect._empty), ("port", inspect._empty),
                                         ("code", inspect._empty)]),
    ("TmgMasterDriver", "readProcessData", [("ports", inspect._empty), ("stat", inspect._empty), ("noLock", False)]),
    ("TmgMasterDriver", "write", [("port", inspect._empty), ("index", inspect._empty), ("subIdx", inspect._empty),
                                  ("data", inspect._empty), ("stat", inspect._empty), ("iodd", None)]),
    ("TmgMasterDriver", "_modeFromRaw", [("modeMap", inspect._empty), ("pinMode", inspect._empty),
                                         ("detail", inspect._empty), ("address", inspect._empty),
                                         ("port", inspect._empty)]),
    ("TmgMasterDriver", "_writeProcessData", [("ports", inspect._empty), ("pdOut", inspect._empty),
                                              ("stat", inspect._empty), ("code", 11), ("pdSel", 1)]),
    ("TmgIpBaseDriver", "_sendTMGdata", [("address", inspect._empty), ("data", inspect._empty), ("wait", 0)]),
    ("TmgUsbSerialMasterDriver", "_sendTMG", [("bytesdata", inspect._empty), ("stat", inspect._empty),
                                              ("wait", 0.0001)]),
    ("IfmIpBaseDriver", "_sendRcv", [("address", inspect._empty), ("data", inspect._empty), ("stat", None),
                                     ("auth", None), ("noLock", False), ("timeout", 0), ("wait", 0)]),
    ("IfmMasterDriver", "_readDigitalInput", [("ports", inspect._empty), ("stat", inspect._empty),
                                              ("adr", "pin2in")]),
    ("RestMasterDriver", "_getPortAdr", [("port", inspect._empty), ("masterNumber", 1), ("base", None)]),
    ("BalluffMasterDriver", "_findLineData", [("lines", inspect._empty), ("name", inspect._empty),
                                              ("addLines", inspect._empty), ("prefix", inspect._empty),
                                              ("suffix", inspect._empty), ("maxLines", 3)]),
    ("Iq2MasterDriver", "_iq2comm", [("ch", inspect._empty), ("cmd", inspect._empty), ("val", b""),
                                     ("stat", None), ("noLock", False)]),
    ("NubixIpMasterDriver", "_writeCmdEx", [("cmd", inspect._empty), ("stat", inspect._empty), ("value", b""),
                                            ("noLock", False), ("rwIsdu", None), ("retries", None)]),
])
def test_declared_parameters(K, cls, op, expected):
    assert params(getattr(getattr(K, cls), op)) == expected


def test_command_set_defaults(K):
    assert dict(params(K.RestMasterDriver.BalluffRestMasterCommands.login)) == {"password": inspect._empty,
                                                                             "username": "admin"}
    assert params(K.BalluffMasterDriver.BalluffMasterCommandsV2.getRTC) == [("format", "%Y-%m-%d %H:%M:%S")]
    p = dict(params(K.TmgUsbSerialMasterDriver.TmgUsbMasterCommands.setTransparentMode))
    assert (p["transmissionFlags"], p["baudrate"], p["tMinWait"]) == (1, 38400, 1000)
    assert params(K.Iq2MasterDriver.Iq2MasterCommands.interferenceActivateInvalidMSeq) == [
        ("freq", inspect._empty), ("itype", 0)]


@pytest.mark.parametrize("cls, op", [
    ("TmgMasterDriver", "getDataStorage"), ("TmgMasterDriver", "setDataStorage"),
    ("TmgMasterDriver", "_setDataStorageChunk"), ("TmgMasterDriver", "_processTMGmsg"),
    ("TmgMasterDriver", "_processTMG"), ("TmgMasterDriver", "_sendTMGdata"), ("TmgMasterDriver", "_recvTMG"),
])
def test_operations_left_to_the_transports_are_abstract(K, cls, op):
    obj = object.__new__(getattr(K, cls))
    args = [p for p, d in params(getattr(obj, op)) if d is inspect._empty]
    with pytest.raises(K.Halvix.NotImplementedAbstract):
        getattr(obj, op)(*[None] * len(args))


def test_transports_supply_the_abstract_operations(K):
    for cls in (K.TmgIpMasterDriver, K.TmgUsbSerialMasterDriver):
        for op in ("getDataStorage", "setDataStorage", "_setDataStorageChunk", "_processTMGmsg", "_processTMG",
                   "_sendTMGdata", "_recvTMG"):
            assert owner(cls, op) is cls


def test_bodies_specified_nowhere_are_not_yet_built(K):
    with pytest.raises(K.Halvix.NotImplementedYet):
        K.TurckIpBaseDriver._reflectbitorder(1)


def test_nubix_reply_check_is_built(K):
    with pytest.raises(IndexError, match="reply too short"):
        K.NubixMasterDriver._checkCmdRet(b"", 0)
    with pytest.raises(TypeError):
        K.NubixMasterDriver._checkCmdRet(b"")


def test_kinds_of_the_bluetooth_operations(K):
    B = K.IoddBaseDriver
    assert B._loop is None
    m = object.__new__(K.NubixBle)
    # A plain operation runs at once; a hybrid one needs the shared loop; a coroutine only gives its awaitable.
    with pytest.raises(AttributeError, match="master"):
        m.disconnect()
    for op, args in (("connect", ()), ("read", (16,)), ("write", (16, 0, b"")), ("readProcessData", ()),
                     ("writeProcessData", (b"",)), ("transferProcessData", (b"",)),
                     ("setWriteProcessDataValid", (True,)), ("readEvent", ())):
        with pytest.raises(RuntimeError):
            getattr(m, op)(*args)
    master = object.__new__(K.NubixBleMasterDriver)
    for op, args in (("connect", ()), ("disconnect", ()), ("read", (0, 16)), ("write", (0, 16, 0, b"", None)),
                     ("readPage1", (0,)), ("readProcessData", (0, None)), ("writeProcessData", (0, b"", None)),
                     ("transferProcessData", (0, b"", None)), ("setWriteProcessDataValid", (0, True)),
                     ("getMasterInfo", ()), ("streamProcessDataStartCmd", (0,)), ("streamProcessDataStopCmd", ())):
        with pytest.raises(RuntimeError):
            getattr(master, op)(*args)
    coro = K.NubixBleMasterDriver.create(None, "addr")
    assert inspect.isawaitable(coro)
    # Driven off the loop, its connect finds no shared loop.
    with pytest.raises(RuntimeError):
        coro.send(None)
    for op, args in (("_readCmdStr", (1, None)), ("_writeCmd", (1, None)), ("_writeCmdEx", (1, None)),
                     ("_initAfterConnect", (None,)), ("_cleanupBeforeDisonnect", (None,))):
        assert inspect.isawaitable(getattr(master, op)(*args))
    assert params(K.NubixBleMasterDriver._writeCmd)[2] == ("value", b"")
    base = object.__new__(K.NubixBleBaseDriver)
    for op, args in (("getMaster", ("addr",)), ("getMasterInfo", ("addr", None))):
        with pytest.raises(RuntimeError):
            getattr(base, op)(*args)
    assert inspect.isawaitable(base._getMasterInfo("addr"))


def test_isdu_table_is_the_class_own(K):
    table = K.Iq2MasterDriver.isduErrorsDef
    std = K.CommonMasterDriver._isduErrors["STD"]
    table[0x9999] = {"name": "x"}
    try:
        assert 0x9999 not in std and 0x9999 not in K.NubixMasterDriver.isduErrorsDef
    finally:
        del table[0x9999]
