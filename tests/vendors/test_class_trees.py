import pytest

from vendor_helpers import owner

MRO = {
    "TmgIpBaseDriver": "HttpBaseDriver UdpBaseDriver EthBaseDriver IoddBaseDriver TmgIpCommDriver TmgCommDriver "
                       "IpCommDriver CommDriver",
    "TmgIpMasterDriver": "IpMasterDriver TmgMasterDriver CommonMasterDriver IoddMasterDriver",
    "TmgMasterDriver": "CommonMasterDriver IoddMasterDriver",
    "BalluffMasterDriver": "TmgIpMasterDriver IpMasterDriver TmgMasterDriver CommonMasterDriver IoddMasterDriver",
    "TmgIp": "CommonDrv Kavrel",
    "RestIpCommDriver": "RestCommDriver IpCommDriver CommDriver",
    "RestIpBaseDriver": "HttpBaseDriver EthBaseDriver IoddBaseDriver RestBaseDriver RestIpCommDriver RestCommDriver "
                        "IpCommDriver CommDriver",
    "RestMasterDriver": "CommonMasterDriver IoddMasterDriver",
    "RestIpMasterDriver": "IpMasterDriver RestMasterDriver CommonMasterDriver IoddMasterDriver",
    "RestIp": "CommonDrv Kavrel",
    "IfmIpCommDriver": "IfmCommDriver IpCommDriver CommDriver",
    "IfmIpBaseDriver": "HttpBaseDriver EthBaseDriver TcpListenerBaseDriver IoddBaseDriver IfmBaseDriver "
                       "IfmIpCommDriver IfmCommDriver IpCommDriver CommDriver",
    "IfmMasterDriver": "CommonMasterDriver IoddMasterDriver",
    "IfmIpMasterDriver": "IpMasterDriver IfmMasterDriver CommonMasterDriver IoddMasterDriver",
    "IfmIp": "CommonDrv Kavrel",
    "TmgUsbSerialBaseDriver": "SerialBaseDriver IoddBaseDriver",
    "TmgUsbCommDriver": "UsbCommDriver CommDriver TmgCommDriver",
    "TmgUsbSerialMasterDriver": "UsbSerialMasterDriver TmgUsbCommDriver UsbCommDriver CommDriver TmgCommDriver "
                                "TmgMasterDriver CommonMasterDriver IoddMasterDriver",
    "TmgUsbSerial": "UsbSerial CommonDrv Kavrel",
    "IfmUsbSerialBaseDriver": "SerialBaseDriver IoddBaseDriver IfmBaseDriver",
    "IfmUsbCommDriver": "UsbCommDriver CommDriver IfmCommDriver",
    "IfmUsbSerialMasterDriver": "UsbSerialMasterDriver IfmMasterDriver CommonMasterDriver IoddMasterDriver "
                                "IfmUsbCommDriver UsbCommDriver CommDriver IfmCommDriver",
    "IfmUsbSerial": "UsbSerial CommonDrv Kavrel",
    "TurckIpBaseDriver": "HttpBaseDriver UdpBaseDriver EthBaseDriver IoddBaseDriver IpCommDriver CommDriver",
    "TurckIpMasterDriver": "TcpMasterDriver IpMasterDriver CommonMasterDriver IoddMasterDriver",
    "TurckIp": "CommonDrv Kavrel",
    "Iq2IpCommDriver": "Iq2CommDriver IpCommDriver CommDriver",
    "Iq2IpBaseDriver": "UdpBaseDriver EthBaseDriver IoddBaseDriver Iq2BaseDriver Iq2IpCommDriver Iq2CommDriver "
                       "IpCommDriver CommDriver",
    "Iq2MasterDriver": "CommonMasterDriver IoddMasterDriver",
    "Iq2IpMasterDriver": "TcpMasterDriver IpMasterDriver Iq2MasterDriver CommonMasterDriver IoddMasterDriver",
    "Iq2Ip": "CommonDrv Kavrel",
    "Iq2UsbSerialBaseDriver": "SerialBaseDriver IoddBaseDriver Iq2BaseDriver",
    "Iq2UsbCommDriver": "UsbCommDriver CommDriver Iq2CommDriver",
    "Iq2UsbSerialMasterDriver": "UsbSerialMasterDriver Iq2MasterDriver CommonMasterDriver IoddMasterDriver "
                                "Iq2UsbCommDriver UsbCommDriver CommDriver Iq2CommDriver",
    "Iq2UsbSerial": "UsbSerial CommonDrv Kavrel",
    "NubixIpCommDriver": "IpCommDriver CommDriver",
    "NubixIpBaseDriver": "NubixBaseDriver UdpBaseDriver EthBaseDriver IoddBaseDriver NubixIpCommDriver IpCommDriver "
                         "CommDriver",
    "NubixMasterDriver": "CommonMasterDriver IoddMasterDriver",
    "NubixIpMasterDriver": "IpMasterDriver NubixMasterDriver CommonMasterDriver IoddMasterDriver",
    "NubixIp": "CommonDrv Kavrel",
    "NubixBleBaseDriver": "NubixBaseDriver BleBaseDriver IoddBaseDriver",
    "NubixBleMasterDriver": "BleMasterDriver UsbCommDriver CommDriver NubixMasterDriver CommonMasterDriver "
                            "IoddMasterDriver",
    "NubixBle": "CommonDrv Kavrel",
}


@pytest.mark.parametrize("name", sorted(MRO))
def test_lookup_order(K, name):
    cls = getattr(K, name)
    assert [c.__name__ for c in cls.__mro__] == [name] + MRO[name].split() + ["object"]


@pytest.mark.parametrize("name", ["TmgCommDriver", "IfmCommDriver", "IfmBaseDriver", "RestCommDriver",
                                  "RestBaseDriver", "Iq2CommDriver", "Iq2BaseDriver", "NubixBaseDriver"])
def test_mixins_without_base(K, name):
    assert getattr(K, name).__bases__ == (object,)


def test_empty_markers(K):
    for name in ("TmgCommDriver", "Iq2BaseDriver"):
        assert not [k for k in vars(getattr(K, name)) if not k.startswith("__") or k == "__init__"]


# (class, operation, the class that answers it)
RESOLUTION = [
    ("TmgIpBaseDriver", "exist", "EthBaseDriver"),
    ("TmgIpBaseDriver", "_checkUpdateEvents", "TmgIpBaseDriver"),
    ("TmgIpMasterDriver", "getStreamBuffer", "IpMasterDriver"),
    ("TmgIpMasterDriver", "hasConnectionError", "IpMasterDriver"),
    ("TmgIpMasterDriver", "clearStatus", "IpMasterDriver"),
    ("TmgIpMasterDriver", "read", "TmgMasterDriver"),
    ("BalluffMasterDriver", "getBaseDriverType", "TmgIpMasterDriver"),
    ("RestIpBaseDriver", "close", "HttpBaseDriver"),
    ("RestIpBaseDriver", "discover", "HttpBaseDriver"),
    ("RestIpBaseDriver", "_sendRcv", "HttpBaseDriver"),
    ("RestIpBaseDriver", "_checkUpdateEvents", "RestCommDriver"),
    ("RestIpMasterDriver", "getLostDeviceInfo", "IpMasterDriver"),
    ("RestIpMasterDriver", "getStreamBuffer", "IpMasterDriver"),
    ("IfmIpCommDriver", "_checkUpdateEvents", "IfmCommDriver"),
    ("IfmIpCommDriver", "_processEvent", "IpCommDriver"),
    ("IfmIpBaseDriver", "close", "HttpBaseDriver"),
    ("IfmIpBaseDriver", "exist", "EthBaseDriver"),
    ("IfmIpBaseDriver", "_startListener", "TcpListenerBaseDriver"),
    ("IfmIpBaseDriver", "_checkUpdateEvents", "IfmCommDriver"),
    ("IfmIpBaseDriver", "_sendRcv", "IfmIpBaseDriver"),
    ("IfmIpMasterDriver", "clearStatus", "IpMasterDriver"),
    ("IfmIpMasterDriver", "getLostDeviceInfo", "IpMasterDriver"),
    ("IfmIpMasterDriver", "writeMultiData", "IoddMasterDriver"),
    ("IfmIpMasterDriver", "readEvent", "IfmMasterDriver"),
    ("TmgUsbCommDriver", "_processEvent", "UsbCommDriver"),
    ("TmgUsbSerialMasterDriver", "connect", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "disconnect", "UsbSerialMasterDriver"),
    ("TmgUsbSerialMasterDriver", "read", "TmgMasterDriver"),
    ("TmgUsbSerialMasterDriver", "getStreamBuffer", "UsbCommDriver"),
    ("TmgUsbSerialMasterDriver", "_isPortActive", "TmgMasterDriver"),
    ("TmgUsbSerialMasterDriver", "getDevices", "CommonMasterDriver"),
    ("TmgUsbSerial", "connect", "UsbSerial"),
    ("TmgUsbSerial", "readProcessData", "CommonDrv"),
    ("IfmUsbSerialBaseDriver", "getMaster", "SerialBaseDriver"),
    ("IfmUsbSerialBaseDriver", "_getTree", "IfmBaseDriver"),
    ("IfmUsbCommDriver", "_checkUpdateEvents", "CommDriver"),
    ("IfmUsbSerialMasterDriver", "connect", "UsbSerialMasterDriver"),
    ("IfmUsbSerialMasterDriver", "readEvent", "IfmMasterDriver"),
    ("IfmUsbSerialMasterDriver", "setPortConfig", "IfmMasterDriver"),
    ("IfmUsbSerialMasterDriver", "_getTlg", "IfmMasterDriver"),
    ("IfmUsbSerialMasterDriver", "getStreamBuffer", "IoddMasterDriver"),
    ("IfmUsbSerialMasterDriver", "clearStreamBuffer", "IoddMasterDriver"),
    ("IfmUsbSerialMasterDriver", "_checkUpdateEvents", "CommDriver"),
    ("IfmUsbSerialMasterDriver", "_processEvent", "UsbCommDriver"),
    ("IfmUsbSerialMasterDriver", "writeMultiData", "IoddMasterDriver"),
    ("TurckIpBaseDriver", "exist", "EthBaseDriver"),
    ("TurckIpMasterDriver", "connect", "TurckIpMasterDriver"),
    ("TurckIpMasterDriver", "tcpReconnect", "TcpMasterDriver"),
    ("TurckIpMasterDriver", "getDevices", "CommonMasterDriver"),
    ("Iq2IpCommDriver", "_checkUpdateEvents", "Iq2CommDriver"),
    ("Iq2IpBaseDriver", "close", "UdpBaseDriver"),
    ("Iq2IpBaseDriver", "exist", "EthBaseDriver"),
    ("Iq2IpBaseDriver", "_checkUpdateEvents", "Iq2CommDriver"),
    ("Iq2IpMasterDriver", "connect", "TcpMasterDriver"),
    ("Iq2IpMasterDriver", "getStreamBuffer", "IpMasterDriver"),
    ("Iq2UsbSerialBaseDriver", "getMaster", "SerialBaseDriver"),
    ("Iq2UsbCommDriver", "_checkUpdateEvents", "CommDriver"),
    ("Iq2UsbSerialMasterDriver", "connect", "UsbSerialMasterDriver"),
    ("Iq2UsbSerialMasterDriver", "reconnect", "UsbSerialMasterDriver"),
    ("Iq2UsbSerialMasterDriver", "getStreamBuffer", "IoddMasterDriver"),
    ("Iq2UsbSerialMasterDriver", "_checkUpdateEvents", "CommDriver"),
    ("Iq2UsbSerialMasterDriver", "_processEvent", "UsbCommDriver"),
    ("NubixIpBaseDriver", "discoveryBlink", "NubixBaseDriver"),
    ("NubixIpBaseDriver", "close", "UdpBaseDriver"),
    ("NubixIpBaseDriver", "isAsync", "IoddBaseDriver"),
    ("NubixIpBaseDriver", "_processEvent", "IpCommDriver"),
    ("NubixIpMasterDriver", "getLostDeviceInfo", "IpMasterDriver"),
    ("NubixIpMasterDriver", "_getWrongDeviceInfo", "IpMasterDriver"),
    ("NubixIpMasterDriver", "_activatePorts", "NubixMasterDriver"),
    ("NubixIp", "hasIolink", "CommonDrv"),
    ("NubixBleBaseDriver", "discoveryBlink", "NubixBaseDriver"),
    ("NubixBleBaseDriver", "close", "BleBaseDriver"),
    ("NubixBleMasterDriver", "reconnect", "BleMasterDriver"),
    ("NubixBleMasterDriver", "hasConnectionError", "BleMasterDriver"),
    ("NubixBleMasterDriver", "getStreamBuffer", "UsbCommDriver"),
    ("NubixBleMasterDriver", "getLostDeviceInfo", "NubixMasterDriver"),
    ("NubixBle", "getWriteProcessData", "CommonDrv"),
]


@pytest.mark.parametrize("cls, op, answer", RESOLUTION)
def test_operation_resolution(K, cls, op, answer):
    assert owner(getattr(K, cls), op) is getattr(K, answer)


def test_ble_master_answers_the_event_state_hook_with_the_nubix_one(K):
    own = vars(K.NubixBleMasterDriver)["_processMasterEventsState"]
    assert own is vars(K.NubixMasterDriver)["_processMasterEventsState"]
    # Without it the declared order would put the abstract hook of CommDriver first.
    assert K.NubixBleMasterDriver.__mro__.index(K.CommDriver) < K.NubixBleMasterDriver.__mro__.index(
        K.NubixMasterDriver)


@pytest.mark.parametrize("outer, name, base", [
    ("TmgIpMasterDriver", "TmgIpMasterCommands", "IoddMasterDriver.IpMasterCommands"),
    ("BalluffMasterDriver", "BalluffMasterCommandsV1", "TmgIpMasterDriver.TmgIpMasterCommands"),
    ("BalluffMasterDriver", "BalluffMasterCommandsV2", "BalluffMasterDriver.BalluffMasterCommandsV1"),
    ("RestMasterDriver", "RestMasterCommands", "IoddMasterDriver.IpMasterCommands"),
    ("RestMasterDriver", "BalluffRestMasterCommands", "RestMasterDriver.RestMasterCommands"),
    ("RestMasterDriver", "SickRestMasterCommands", "RestMasterDriver.RestMasterCommands"),
    ("IfmMasterDriver", "IfmMasterCommands", "IoddMasterDriver.IpMasterCommands"),
    ("TmgUsbSerialMasterDriver", "TmgUsbMasterCommands", "Halvix.MasterCommands"),
    ("TurckIpMasterDriver", "TurckMasterCommands", "IoddMasterDriver.IpMasterCommands"),
    ("Iq2MasterDriver", "Iq2MasterCommands", "IoddMasterDriver.IpMasterCommands"),
])
def test_command_sets(K, outer, name, base):
    cls = getattr(getattr(K, outer), name)
    first, attr = base.split(".")
    assert cls.__bases__ == (getattr(getattr(K, first), attr),)
    assert cls.__qualname__ == outer + "." + name and not hasattr(K, name)


@pytest.mark.parametrize("cls, names", [
    ("RestMasterCommands", ["configNames", "discoveryBlink", "execService", "getTree", "getTreeInfo", "getTreeTags",
                            "getValue", "helpTree", "reboot", "reset", "setValue"]),
    ("BalluffRestMasterCommands", ["configNames", "discoveryBlink", "execService", "getTree", "getTreeInfo",
                                   "getTreeTags", "getValue", "helpTree", "login", "reboot", "reset", "setValue"]),
    ("SickRestMasterCommands", ["configNames", "discoveryBlink", "execService", "findMe", "getDataValue",
                                "getPortOwner", "getTree", "getTreeInfo", "getTreeTags", "getValue", "helpTree",
                                "reboot", "reset", "setDataValue", "setPortOwner", "setValue"]),
])
def test_rest_command_names(K, cls, names):
    # The base command set collects the public names of an object; a bare instance shows what it would collect.
    c = getattr(K.RestMasterDriver, cls)
    public = sorted(n for n in dir(c) if not n.startswith("_") and n not in ("has", "getNames"))
    assert public == names


def test_balluff_command_sets(K):
    v1, v2 = K.BalluffMasterDriver.BalluffMasterCommandsV1, K.BalluffMasterDriver.BalluffMasterCommandsV2
    assert hasattr(v2, "getRTC") and not hasattr(v1, "getRTC")
    public = sorted(n for n in dir(v1) if not n.startswith("_") and n not in ("has", "getNames"))
    assert public == ["clearLog", "configNames", "discoveryBlink", "factoryReset", "getLog", "getStatus", "login",
                      "logout", "reboot", "setRTC"]


def own_operations(cls):
    return [k for k, v in vars(cls).items()
            if not isinstance(v, type) and (callable(v) or isinstance(v, (staticmethod, classmethod)))]


@pytest.mark.parametrize("cls, count, first, last", [
    ("TmgMasterDriver", 68, "__init__", "_genDataStorageChunk"),
    ("TmgIpBaseDriver", 26, "__init__", "_getMasterInfo"),
    ("TmgIpMasterDriver", 26, "__init__", "getDriverType"),
    ("BalluffMasterDriver", 10, "__init__", "driverName"),
    ("TmgIp", 11, "__init__", "getMasterDriverType"),
    ("IfmIpBaseDriver", 36, "__init__", "_getErrorDescription"),
    ("IfmMasterDriver", 90, "__init__", "_parseAdrPort"),
    ("IfmIpMasterDriver", 36, "__init__", "getDriverType"),
    ("IfmIp", 11, "__init__", "getMasterDriverType"),
    ("TurckIp", 12, "__init__", "getMasterDriverType"),
    ("Iq2IpBaseDriver", 11, "__init__", "getMasterDriverType"),
    # Its 54 operations and `_isPortActive`, which the port activation asks of every master.
    ("Iq2MasterDriver", 55, "__init__", "multiDataCapabilities"),
    ("Iq2UsbSerialMasterDriver", 9, "__init__", "getDriverType"),
    ("NubixIpBaseDriver", 19, "__init__", "getMasterDriverType"),
    ("NubixIpMasterDriver", 28, "__init__", "getDriverType"),
    ("NubixIp", 11, "__init__", "getMasterDriverType"),
    ("NubixMasterDriver", 42, "__init__", "_processIsduRet"),
    ("NubixBleBaseDriver", 11, "__init__", "getMasterDriverType"),
    # Its 29 operations and, behind them, the event-state hook it takes over from the Nubix master.
    ("NubixBleMasterDriver", 30, "__init__", "_processMasterEventsState"),
    ("NubixBle", 15, "__init__", "getMasterDriverType"),
    ("RestIpMasterDriver", 10, "__init__", "getDriverType"),
    ("RestIp", 11, "__init__", "getMasterDriverType"),
])
def test_operations_in_declaration_order(K, cls, count, first, last):
    ops = own_operations(getattr(K, cls))
    assert (len(ops), ops[0], ops[-1]) == (count, first, last)
