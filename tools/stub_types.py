"""The types of what a user calls, read by gen_stubs.py to type the stubs of the built modules.

The modules give each operation's parameters (names, kinds, defaults); this table gives their types. An
operation typed for a class is typed the same in every subclass, whatever parameters the subclass's own
version has: each of them takes its type from the operation's entry, else from PARAMS by its name. A type names
the package's classes as `Module.Class` (`_KavrelBase.IoddMasterBridge`) and typing's names with a leading
"_" (`_Any`, `_NoReturn`, `_Literal`, `_Mapping`, `_Sequence`, `_Callable`, `_Coroutine`); the stub writes each as its
module needs.

`gen_stubs.py --check` (and tests/test_stub_types.py) report every entry that the modules no longer match.
"""


class Op:
    """An operation's result and the types of those of its parameters that differ from PARAMS.

    variants: the overloads, each (types of the parameters that change, names of the parameters that lose their
    default, result); an operation without them has one signature.
    """

    def __init__(self, result, variants=(), **params):
        self.result = result
        self.params = params
        self.variants = [(dict(types), tuple(required), res) for types, required, res in variants]


BRIDGE = "_KavrelBase.IoddMasterBridge"
MASTER = "_KavrelBase.IoddMasterDriver"
DEVICE = "_KavrelBase.Kavrel"
# Data as the families return them: some give bytes, some bytearray.
DATA = "bytes | bytearray"
# A driver event: (code, type, mode, source) as the master decoded it.
EVENT = "tuple[int | None, tuple[_Any, ...] | None, bool]"
# A port's collected events: tuples that start (code, type, mode, source).
EVENTS = "list[tuple[_Any, ...]]"
# An event callback, or none.
EVENT_CALLBACK = "_Callable[..., object] | None"
# Page 1 as read: the decoded record, process data in and out lengths in bytes, master cycle time in ms.
PAGE1 = "tuple[dict[str, _Any] | None, int | None, int | None, float | None]"
# The data-storage record: vid, did, checksum, (index, subindex) list, {index: {subindex: data}}, extra item.
DATA_STORAGE = "tuple[int, int, int, list[tuple[int, int]], dict[int, dict[int, bytes]], _Any]"
IDENT = "dict[str, _Any]"


def _per_port(result, **params):
    """An operation of a port, or of a list of ports with a list of results."""
    return Op(result, variants=[({"ports": "int"}, (), result), ({"ports": "_Sequence[int]"}, (), "list[%s]" % result)],
              **params)


def _pins_out():
    """A pin output: one value for a port, a value or a list of values (one a port) for a list of ports."""
    return Op("int | None", variants=[
        ({"ports": "int", "value": "bool | int"}, (), "int | None"),
        ({"ports": "_Sequence[int]", "value": "bool | int | _Sequence[bool | int]"}, (), "int | list[int] | None"),
    ])


def _pd_out(result, several):
    """Process data out: bytes for a port; for a list of ports the same bytes for each or a list of them, one a
    port."""
    return Op(result, variants=[
        ({"ports": "int", "pdOut": DATA}, (), result),
        ({"ports": "_Sequence[int]", "pdOut": DATA + " | _Sequence[%s]" % DATA}, (), several),
    ])


def _single_port(result):
    """An operation of a master of one port: a port or a list of ports, one result."""
    return Op(result, ports="int | _Sequence[int]")

# A parameter's type by its name.
PARAMS = {
    # Ports count from 0; a list of ports where an operation takes several.
    "port": "int",
    "ports": "int | _Sequence[int]",
    "index": "int",
    "subIdx": "int",
    "data": "bytes | bytearray",
    "pdOut": "bytes | bytearray",
    # The statistics record the measurement goes to, or none.
    "stat": "Halvix.BaseStatistics | None",
    # The host's device description (any object, or none).
    "iodd": "object",
    "options": "_Mapping[str, _Any] | None",
    "connect": "bool",
    "check": "bool",
    "force": "bool",
    "noLock": "bool",
    "activatePorts": "bool",
    "removeDriverOrigin": "bool",
    "target": "str | " + BRIDGE,
    "address": "str",
    "match": "_Mapping[str, _Any] | str | None",
    "info": "_Mapping[str, _Any] | None",
    "macStart": "str | None",
    "driverPaths": "object",
    "portNumbering": "int",
    "timeout": "float",
    "udpPort": "int",
    "defTimeout": "float",
    "defRecvRetries": "int",
    "masterEventMode": "str | None",
    "content": "bool",
    "store": "bool",
    # Turck: the object read (0x07, the process data in).
    "idx": "bytes",
    "pdIn": DATA,
    "invalid": "bool",
    "baseDrv": "_KavrelBase.IoddBaseDriver | None",
    "master": "_KavrelBase.IoddMasterDriver",
    "numPorts": "int",
    "simAccessRightsCheck": "bool",
    "simWriteValueCheck": "bool",
    # Streams.
    # A file name, a plot configuration (a list of plot entries) or a callback of each sample.
    "filename": "str | _Sequence[_Any] | _Callable[[dict[str, _Any]], object] | None",
    "sampleTimeMs": "float",
    "timedSampling": "bool | None",
    "format": "str",
    "append": "bool",
    "plot": "_Sequence[_Any] | None",
    # Called with each sample: a dictionary of the time and the data.
    "callback": "_Callable[[dict[str, _Any]], object] | None",
    "matlabFieldNaming": "bool",
    "readNamedValues": "bool | None",
    "maxPlotRows": "int | None",
    "plotFigKwArgs": "object",
    "maxNumber": "int",
    "maxDurationSecs": "float",
    # Pins, port set-up, data storage and events.
    "value": "bool | int | _Sequence[bool | int]",
    "pdValid": "bool",
    "noneIfException": "bool",
    "cqModeOnly": "bool",
    "pinCQ": MASTER + ".Mode | None",
    "pinDIO": MASTER + ".DioMode | None",
    "inBytes": "int",
    "outBytes": "int",
    "dsCfg": MASTER + ".DataStorageCfg",
    "iolVer": MASTER + ".IolVersion",
    "inspLevel": MASTER + ".InspectionLevel",
    "vid": "int",
    "did": "int",
    "lastPort": "bool",
    "chksum": "int",
    "indexList": "_Sequence[tuple[int, int]]",
    "dsdata": "_Mapping[int, _Mapping[int, bytes | bytearray]]",
    "ds0": "object",
    "cmd": MASTER + ".DataStorageCmd | int",
    "identIndexes": "int | _Sequence[int]",
    "logger": "object",
    "size": "int",
    "diag": "bool",
    "maxNum": "int",
    # A reconnect: the further attempts and the seconds between.
    "retries": "int",
    "delay": "float",
}

_DISCOVER = Op("list[%s]" % BRIDGE, variants=[
    ({"address": "None"}, (), "list[%s]" % BRIDGE),
    ({"address": "str"}, ("address",), "%s | list[%s]" % (BRIDGE, BRIDGE)),
], address="str | None")

_STREAM = {
    "streamProcessDataStart": Op("None"),
    "streamProcessDataStop": Op("Halvix.ProcessDataStreamTable"),
    "streamProcessDataEstimatedTime": Op("float"),
    "streamProcessDataGetNumErrors": Op("int"),
    "isStreamingActive": Op("bool"),
    "getStreamTable": Op("Halvix.ProcessDataStreamTable | None"),
}

_SIM_DEVICE = {
    "setReadProcessData": Op("None"),
    "triggerEvent": Op("None", event="int", evtype=DEVICE + ".EventType", mode=DEVICE + ".EventMode",
                       source=DEVICE + ".EventSource", delay="float"),
    # A value, a list stepped through one a read, or a callable called with the read count.
    "setReadDigitalInput": Op("None", value="object"),
    "setReadSioInput": Op("None", value="object"),
    "isSimDevice": Op("bool"),
    "setBlobRead": Op("None", bid="int", data=DATA),
    "getBlobWritten": Op(DATA + " | None", bid="int"),
}

# What a master and a device driver of every family offer on pins, process data, events and port set-up.
_MASTER_USER = {
    "readPage1": Op(PAGE1, iodd="object"),
    "transferProcessData": _pd_out(DATA, "list[%s]" % DATA),
    "getWriteProcessData": _per_port(DATA),
    "readDigitalInput": _per_port("int"),
    "getWriteDigitalOutput": _per_port("int"),
    "readSioInput": _per_port("int"),
    "getWriteSioOutput": _per_port("int"),
    "writeDigitalOutput": _pins_out(),
    "writeSioOutput": _pins_out(),
    "getDataStorage": Op(DATA_STORAGE),
    "setDataStorage": Op("None"),
    # A command of DataStorageCmd, or its number.
    "dataStorageCommand": Op("None", cmd=MASTER + ".DataStorageCmd | _Literal[1, 2, 3]"),
    "getPortConfig": Op("dict[str, _Any]"),
    "setPortConfig": Op("None"),
    "getPortMode": Op(MASTER + ".Mode"),
    "getPortModes": Op("list[%s.Mode]" % MASTER, ports="int | _Sequence[int] | None"),
    "getDeviceInfo": Op("%s | list[%s] | None" % (IDENT, IDENT), ports="int | _Sequence[int] | None"),
    "getDevices": Op("list[tuple[_Any, ...]]", ports="int | _Sequence[int] | None"),
    "getStatusEventAvailable": Op("bool", port="int | None"),
    "getStatusPdInvalid": Op("bool"),
    "getEventCollection": Op(EVENTS, port="int | None"),
    "clearEventCollection": Op("None", port="int | None"),
    "getEventCollectionSize": Op("int", port="int | None"),
    "setEventCollectionSize": Op("None", port="int | None"),
    "setEventCallback": Op("None", port="int | None", callback=EVENT_CALLBACK),
    "getEventCallback": Op(EVENT_CALLBACK, port="int | None"),
    "isWrongDevice": Op("bool"),
    "getLostDeviceInfo": Op("bool"),
    "hasConnectionError": Op("bool"),
    "hasIolink": Op("int"),
    # A tuple, or a list (TMG).
    "multiDataCapabilities": Op("_Sequence[%s.MultiDataCapabilities]" % MASTER),
    "reconnect": Op("None"),
    "getDriverVersion": Op("str"),
    "getDriverInfo": Op("dict[str, str]"),
}

_DEVICE_USER = {
    "readDigitalInput": Op("int"),
    "getWriteDigitalOutput": Op("int"),
    "readSioInput": Op("int"),
    "getWriteSioOutput": Op("int"),
    "writeDigitalOutput": Op("None", value="bool | int"),
    "writeSioOutput": Op("None", value="bool | int"),
    "transferProcessData": Op(DATA),
    "getWriteProcessData": Op(DATA),
    # The master's result where it gives one (0 or 1), else None.
    "setWriteProcessDataValid": Op("int | None"),
    "getDeviceInfo": Op(IDENT + " | list[%s] | None" % IDENT, data="object"),
    "getStatusEventAvailable": Op("bool"),
    "getStatusPdInvalid": Op("bool"),
    "getEventCollection": Op(EVENTS),
    "clearEventCollection": Op("None"),
    "getEventCollectionSize": Op("int"),
    "setEventCollectionSize": Op("None"),
    "setEventCallback": Op("None", callback=EVENT_CALLBACK),
    "getEventCallback": Op(EVENT_CALLBACK),
    "hasIolink": Op("int"),
    "getCachedDevIdent": Op(IDENT + " | None"),
    "getCachedPage1": Op("dict[str, _Any] | None"),
    "hasIsduSupport": Op("bool | None"),
    "isValid": Op("bool"),
    "isStreamingActive": Op("bool"),
    "getBaseDriverType": Op("type[_KavrelBase.IoddBaseDriver]"),
    "getMasterDriverType": Op("type[_KavrelBase.IoddMasterDriver]"),
}

# The options of each family, every key its drivers read (the user's guide's tables and the few they leave out), with
# the type the code takes: {driver name: (type name, base driver class, master driver class, {place: {key: type}})},
# the places "base" (the base driver's options, flat), "master" (the master driver's, flat; nested under the driver
# name in getMaster) and "discover". `place_keys` adds what every base driver and every master reads. gen_stubs.py
# writes a TypedDict of each place into _KavrelBase's stub: any key may be left out, no other is taken. The keys of
# base and master are those the package's check of a caller's options knows (tests/vendors/test_option_keys.py).
# Discover stays untyped where a family lists no option for it.
_INTERFACE = "str | _Mapping[str, str]"  # an address text, or {"addr": ..., "netmask": ...}
_INTERFACES = "%s | list[%s] | tuple[%s, ...]" % (_INTERFACE, _INTERFACE, _INTERFACE)
# What every base driver reads; and every base driver on IP.
BASE_OPTIONS = {"debugEventTimer": "bool"}
_ETH = {"interfaces": _INTERFACES, "netmask": "str"}
# What every family's master reads.
MASTER_OPTIONS = {"activatePorts": "str", "eventCollectionSize": "int | list[int]", "eventCheckPeriod": "float",
                  "disconnectPortMode": "str | %s.Mode | None" % MASTER, "checkDevSetPortRepeats": "int",
                  "onlyConnected": "bool | None", "DSconfig": "str", "portMode": "str"}
_USB_IDS = "_Sequence[_Sequence[int]]"
# A USB discovery hands its options, with the port's "serial" and "special", to each master it opens.
_USB_MASTER = {"timeout": "float", "receiveRetries": "int", "serial": "str | None",
               "special": "_Mapping[str, _Any] | None", "addrCheck": "bool"}
_USB = {"master": _USB_MASTER}
_TMG_MASTER = {"connectRetries": "int", "portDetectionFailure": "str", "useBasicDriver": "bool"}
_TCP = {"tcpTimeout": "float | None", "sendRetries": "int", "receiveRetries": "int"}
# The simulation base driver hands its options to its master "sim".
_SIM = {"initMaster": "str | None", "masterEventMode": "str", "onlyActive": "bool | None",
        "identIndexes": "int | _Sequence[int]", "newPort": "bool"}
FAMILY_OPTIONS = {
    "Sim": ("Sim", "_KavrelSim.SimBaseDriver", "_KavrelSim.SimMasterDriver",
            {"base": dict(MASTER_OPTIONS, **_SIM), "master": _SIM}),
    "TMG-USB": ("TmgUsb", "_Kavrel.TmgUsbSerialBaseDriver", "_Kavrel.TmgUsbSerialMasterDriver",
                {"master": dict(_USB_MASTER, **_TMG_MASTER)}),
    "ifm-USB": ("IfmUsb", "_Kavrel.IfmUsbSerialBaseDriver", "_Kavrel.IfmUsbSerialMasterDriver", _USB),
    "IQ2-USB": ("Iq2Usb", "_Kavrel.Iq2UsbSerialBaseDriver", "_Kavrel.Iq2UsbSerialMasterDriver",
                {"master": dict(_USB_MASTER, usbIds=_USB_IDS), "discover": {"usbIds": _USB_IDS}}),
    "TMG-IP": ("TmgIp", "_Kavrel.TmgIpBaseDriver", "_Kavrel.TmgIpMasterDriver", {
        "base": dict(_ETH, timeout="float", discoverRetries="int", httpTimeout="float"), "master": _TMG_MASTER}),
    "ifm-IP": ("IfmIp", "_Kavrel.IfmIpBaseDriver", "_Kavrel.IfmIpMasterDriver", {
        "base": dict(_ETH, timeout="float", httpTimeout="float", eventListenerPort="int", maxConnections="int",
                     eventListenerMaxConnections="int", discoverTimeout="float", maxNumParallelDiscoveries="int",
                     smobEnabled="bool", timersEnabled="_Sequence[int]"),
        "discover": {"addrCheck": "bool"}}),
    "Turck-IP": ("Turck", "_Kavrel.TurckIpBaseDriver", "_Kavrel.TurckIpMasterDriver", {
        "base": _ETH, "master": dict(_TCP, readRetries="int")}),
    "REST-IP": ("Rest", "_Kavrel.RestIpBaseDriver", "_Kavrel.RestIpMasterDriver", {
        "base": dict(_ETH, timeout="float", maxConnections="int", discoverTimeout="float", eventReadLatest="int"),
        "discover": {"addrCheck": "bool"}}),
    "IQ2-IP": ("Iq2Ip", "_Kavrel.Iq2IpBaseDriver", "_Kavrel.Iq2IpMasterDriver", {
        "base": dict(_ETH, timeout="float"), "master": _TCP}),
    "nubix-IP": ("NubixIp", "_Kavrel.NubixIpBaseDriver", "_Kavrel.NubixIpMasterDriver", {
        "base": dict(_ETH, timeout="float", sendRetries="int", receiveRetries="int", discoverRetries="int"),
        "master": {"connectRetries": "int"}}),
    "nubix-BLE": ("NubixBle", "_Kavrel.NubixBleBaseDriver", "_Kavrel.NubixBleMasterDriver",
                  {"base": {"timeout": "float", "discoverTimeout": "float", "connectTimeout": "float"}}),
}
OPTIONS_MODULE = "_KavrelBase"
# The master options of every family, each under its driver name, as getMaster takes them.
BY_DRIVER = "_KavrelBase._MasterOptionsByDriver"


def options_type(family, place):
    """The name of a family's TypedDict of a place, as a type of this table names it."""
    return "%s._%s%sOptions" % (OPTIONS_MODULE, FAMILY_OPTIONS[family][0], place.capitalize())


def place_keys(family, place):
    """{key: type} of the options a family takes at a place ("base", "master" or "discover")."""
    keys = dict(FAMILY_OPTIONS[family][3].get(place, {}))
    if place == "base":
        keys = dict(BASE_OPTIONS, **keys)
    elif place == "master":
        keys = dict(MASTER_OPTIONS, **keys)
    return keys


def typed_dicts():
    """[(name, {key: type})] of the TypedDicts of the options, in an order where each is defined before use."""
    out = []
    for family in FAMILY_OPTIONS:
        for place in ("base", "master", "discover"):
            keys = place_keys(family, place)
            if place == "discover" and not keys:
                continue
            out.append((options_type(family, place).split(".", 1)[1], keys))
    out.append((BY_DRIVER.split(".", 1)[1], {family: options_type(family, "master") for family in FAMILY_OPTIONS}))
    return out


def option_params():
    """{class: {operation: {parameter: type}}}: the options each family's drivers take."""
    out = {}
    for family, (_, base, master, places) in FAMILY_OPTIONS.items():
        out[base] = {"__init__": {"options": options_type(family, "base") + " | None"}}
        if places.get("discover"):
            out[base]["discover"] = {"options": options_type(family, "discover") + " | None"}
        flat = options_type(family, "master") + " | None"
        out[master] = {name: {"options": flat} for name in ("__init__", "connect", "reconnect")}
    return out


# Operations by the class that types them (and its subclasses).
OPS = {
    "_KavrelBase.IoddBaseDriver": {
        "__init__": Op("None"),
        "discover": _DISCOVER,
        # A family's own master driver class, where the family names one (see gen_stubs.family_masters).
        # The master's options nested under the driver name, or a DriverOptions.
        "getMaster": Op("_KavrelBase.IoddMasterDriver", options=BY_DRIVER + " | Halvix.DriverOptions | None"),
        "connect": Op("_KavrelBase.IoddMasterDriver", options=BY_DRIVER + " | Halvix.DriverOptions | None"),
        "close": Op("None"),
        "driverName": Op("str"),
        "isValid": Op("bool"),
        "getDriverInfo": Op("dict[str, str]"),
        "getDriverVersion": Op("str"),
        "getMasterDriverType": Op("type[_KavrelBase.IoddMasterDriver]"),
        "numStreamingActive": Op("int"),
    },
    "_KavrelBase.HttpBaseDriver": {
        # Also a list of addresses.
        "discover": Op("list[%s]" % BRIDGE, variants=[
            ({"address": "None"}, (), "list[%s]" % BRIDGE),
            ({"address": "str | _Sequence[str]"}, ("address",), "%s | list[%s]" % (BRIDGE, BRIDGE)),
        ], address="str | _Sequence[str] | None"),
    },
    "_KavrelBase.IoddMasterDriver": dict(_STREAM, **_MASTER_USER, **{
        "__init__": Op("None", address="str", baseDrv="_KavrelBase.IoddBaseDriver"),
        "connect": Op("None"),
        "disconnect": Op("None"),
        "connected": Op("bool"),
        "read": Op(DATA),
        # 0, or a family's result code.
        "write": Op("int | None"),
        "readProcessData": Op(DATA, variants=[
            ({"ports": "int"}, (), DATA),
            ({"ports": "_Sequence[int]"}, (), "list[%s]" % DATA),
        ]),
        "writeProcessData": _pd_out("int | None", "list[int] | int | None"),
        "readEvent": Op(EVENT, port="int | None"),
        "getMasterInfo": Op("dict[str, _Any]"),
        "streamProcessDataStart": Op("None"),
        "streamProcessDataStop": Op("Halvix.ProcessDataStreamTable", port="int | None"),
        "streamProcessDataEstimatedTime": Op("float", port="int | None"),
        "isStreamingActive": Op("bool", port="int | None"),
        "driverName": Op("str"),
        "isValid": Op("bool"),
    }),
    "_KavrelBase.Kavrel": dict(_STREAM, **_DEVICE_USER, **{
        "__init__": Op("None"),
        "connect": Op("bool"),
        "disconnect": Op("None"),
        "connected": Op("bool"),
        # data: a simulated device's source of the value; the others ignore it.
        "read": Op(DATA + " | None", data=DATA + " | None"),
        "write": Op("int | None"),
        "readProcessData": Op(DATA),
        "writeProcessData": Op("int | None"),
        "readEvent": Op(EVENT),
        "getMasterInfo": Op("dict[str, _Any] | None"),
        "driverName": Op("str"),
    }),
    "_KavrelSim.SimMasterCore": {
        # A simulated master is named "sim" unless another name is given.
        "__init__": Op("None", address="str | None", baseDrv="_KavrelBase.IoddBaseDriver"),
    },
    "_KavrelSim.SimMasterDriver": {
        "__init__": Op("None", address="str | None", baseDrv="_KavrelBase.IoddBaseDriver"),
        "createSimDevice": Op("_KavrelSim.Sim"),
        "setReadProcessData": Op("None"),
        "setReadDigitalInput": Op("None", value="object"),
        "setReadSioInput": Op("None", value="object"),
        "triggerEvent": Op("None", code="int", evtype=DEVICE + ".EventType", mode=DEVICE + ".EventMode",
                           source=DEVICE + ".EventSource", delay="float"),
        "plugin": Op("None"),
        "unplug": Op("None"),
        "pluggedin": Op("bool"),
        "setBlobRead": Op("None", bid="int", data=DATA),
        "getBlobWritten": Op(DATA + " | None", bid="int"),
        "getSimDevices": Op("_Any", ports="int | _Sequence[int] | None", onlyConnected="bool | None",
                            onlyActive="bool | None", unlist="bool", raiseException="bool"),
        "getSimDevicePorts": Op("list[int]", onlyConnected="bool | None"),
    },
    "_KavrelSim.SimBaseDriver": {
        "createSimMasterDriver": Op("_KavrelSim.SimMasterDriver", address="str"),
        "getSimMasterAddresses": Op("list[str]"),
        # A list of them; the one of that name (or None) with an address.
        "getSimMasterDrivers": Op("list[_KavrelSim.SimMasterDriver] | _KavrelSim.SimMasterDriver | None",
                                  address="str | None"),
    },
    "_KavrelSim.Sim": dict(_SIM_DEVICE, plugin=Op("None", address="str | None", port="int | None"),
                           unplug=Op("None"), pluggedin=Op("bool")),
    "_KavrelSim.SimCore": _SIM_DEVICE,
    # The master's reply to the port command.
    "_Kavrel.TmgMasterDriver": {
        "setWriteProcessDataValid": Op("int"),
        # None when the reply carries no data.
        "readSioInput": _per_port("int | None"),
    },
    # Masters of one port: whatever the ports, one result.
    "_Kavrel.Iq2MasterDriver": {
        "readProcessData": _single_port(DATA),
        "transferProcessData": _single_port(DATA),
        "writeProcessData": Op("int", ports="int | _Sequence[int]", pdOut=DATA),
    },
    # The base driver's master, when none is given.
    "_Kavrel.BalluffMasterDriver": {
        "__init__": Op("None", address="str | None", baseDrv="_KavrelBase.IoddBaseDriver"),
    },
    # 1 when the reply carries data, else 0. The process data in: what the master last sent, or None before.
    "_Kavrel.NubixIpMasterDriver": {
        "setWriteProcessDataValid": Op("int"),
        "readProcessData": _single_port(DATA + " | None"),
        "transferProcessData": _single_port(DATA + " | None"),
        "writeProcessData": Op("int", ports="int | _Sequence[int]", pdOut=DATA),
    },
    # Their masters give None: the Nubix IP one before it sent process data, the TMG ones for a reply without data.
    "_Kavrel.NubixIp": {"readProcessData": Op(DATA + " | None"), "transferProcessData": Op(DATA + " | None")},
    "_Kavrel.TmgIp": {"readSioInput": Op("int | None")},
    "_Kavrel.TmgUsbSerial": {"readSioInput": Op("int | None")},
    "_Kavrel.NubixBleMasterDriver": {
        "setWriteProcessDataValid": Op("int"),
        "readProcessData": _single_port(DATA),
        "transferProcessData": _single_port(DATA),
        "writeProcessData": Op("int", ports="int | _Sequence[int]", pdOut=DATA),
        # A coroutine that gives the connected master.
        "create": Op("_Coroutine[_Any, _Any, _Kavrel.NubixBleMasterDriver]",
                     baseDrv="_KavrelBase.IoddBaseDriver", address="str"),
    },
    "Halvix.VarneloException": {
        "__init__": Op("None", message="str", code="int", address="str", bytesdata="bytes | bytearray",
                       name="str | None", masterDrv="_KavrelBase.IoddMasterDriver", fn="str"),
    },
    "Halvix.NotImplementedYet": {
        "__init__": Op("None", message="str"),
    },
    # An IO-Link error code (or its two bytes) with the device description or None, or a text with its code or
    # with the device description that knows the text.
    "Halvix.IOLinkException": {
        "__init__": Op("None", message="str | int | _Sequence[int]", code="object"),
    },
    "Halvix.NotSupportedError": {
        # None: the class's own message.
        "__init__": Op("None", message="str | None", name="str | None"),
    },
    "Halvix.Logger": {
        "__init__": Op("None", logLevel="int", prefix="str"),
        "setPrefix": Op("None", label="str"),
        "setSecondsDecimals": Op("None", decimals="int"),
        "enableDbg": Op("None", pwd="int"),
        "log": Op("None", level="int", head="str", msg="str", args="object"),
    },
    "Halvix.Statistics": {
        "__init__": Op("None", drivers="_Sequence[type]"),
        "getStat": Op("dict[str, _Any]", getPorts="bool"),
    },
    "Halvix.DriverOptions": {
        "__init__": Op("None", driverList="_Sequence[type]", args="_Any"),
        "copy": Op("Halvix.DriverOptions"),
        "reset": Op("None"),
        "getValidNames": Op("list[str]"),
        "__getitem__": Op("dict[str, _Any]", key="str"),
        "__setitem__": Op("None", key="str", value="_Mapping[str, _Any]"),
    },
    "Halvix.ProcessDataStreamTable": {
        "__init__": Op("None", fieldNames="_Sequence[str]"),
        "__len__": Op("int"),
    },
    # The command sets a master holds as `commands`.
    "Halvix.MasterCommands": {
        "__init__": Op("None", master=MASTER + " | None"),
        "has": Op("bool", cmd="str"),
        "getNames": Op("tuple[str, ...]"),
    },
    "_KavrelBase.IoddMasterDriver.IpMasterCommands": {
        "__init__": Op("None", master=MASTER + " | None"),
        "discoveryBlink": Op("None"),
    },
    "_Kavrel.TmgIpMasterDriver.TmgIpMasterCommands": {
        "factoryReset": Op("None", password="str"),
        "setRTC": Op("None"),
    },
    "_Kavrel.BalluffMasterDriver.BalluffMasterCommandsV1": {
        "configNames": Op("dict[str, str] | None", name="str | None", location="str | None", contact="str | None"),
        "login": Op("None", password="str"),
        "logout": Op("None"),
        "reboot": Op("None", user="str", password="str"),
        "getLog": Op("list[list[_Any]]"),
        "clearLog": Op("None"),
        "getStatus": Op("dict[str, _Any]", decode="bool"),
    },
    "_Kavrel.BalluffMasterDriver.BalluffMasterCommandsV2": {
        # Text with a format, else a date and time.
        "getRTC": Op("_Any", format="str | None"),
    },
    "_Kavrel.TmgUsbSerialMasterDriver.TmgUsbMasterCommands": {
        "setTransparentMode": Op("_NoReturn", tPowerDown1="int", tRecover1="int", initiateWakeup="bool",
                                 tWakeup="int", transmissionFlags="int", baudrate="int", tMinWait="int",
                                 tWaitReturn="int", tPowerDown2="int", startPattern="str", returnPattern="str"),
    },
    "_Kavrel.IfmMasterDriver.IfmMasterCommands": {
        "configNames": Op("_Any", names="_Mapping[str, str] | None", kwargs="str"),
        "getStatus": Op("dict[str, _Any]"),
        "getIotSetup": Op("_Any"),
        "getIotSecurity": Op("_Any"),
        "getFieldbusSetup": Op("_Any"),
        "getAccessRights": Op("str"),
        "setAccessRights": Op("str | None", access="str | int"),
        "getPortPowerControl": Op("dict[str, _Any] | list[dict[str, _Any]]", ports="int | _Sequence[int] | None"),
        "getTimerSubscriptionInfo": Op("_Any", timer="int", adr="str | tuple[_Any, ...]", cid="int"),
        "unsubscribeTimer": Op("None", timer="int", adr="str | tuple[_Any, ...]", cid="int"),
        "factoryReset": Op("None"),
        "reboot": Op("None"),
        "getTree": Op("list[str]", adr="str", port="bool"),
        "helpTree": Op("str | None", adr="str", port="bool", typeFilter="str | None", doPrint="bool"),
        "getTreeValue": Op("_Any", adr="str", port="int | None"),
        "getTreeValueRaw": Op("_Any", adr="str", port="int | None"),
        "setTreeValue": Op("_Any", adr="str", value="object", port="int | None"),
        "execTreeService": Op("_Any", adr="str", data="object", port="int | None", cid="int"),
    },
    "_Kavrel.TurckIpMasterDriver.TurckMasterCommands": {
        "configNames": Op("_Any", names="_Mapping[str, str] | str | None"),
        "getStatistics": Op("_Any", port="int | None"),
        "getDiagnostics": Op("_Any", port="int | None"),
    },
    "_Kavrel.Iq2MasterDriver.Iq2MasterCommands": {
        "powerControl": Op("_Any", switch="bool"),
        "setIsduCacheMode": Op("_Any", mode="int"),
        "interferenceActivateInvalidMSeq": Op("_Any", freq="int", itype="int"),
        "factoryReset": Op("_Any"),
        "reboot": Op("_Any"),
    },
    # Not built yet: each raises NotImplementedYet. Typed as they give once built, so that the code after a call is
    # still checked; what they take is not fixed yet.
    "_Kavrel.RestMasterDriver.RestMasterCommands": dict(
        {name: Op(result, args="_Any", kwargs="_Any") for name, result in (
            ("getTreeInfo", "str"), ("getTree", "_Any"), ("getTreeTags", "_Any"), ("helpTree", "str | None"),
            ("getValue", "_Any"), ("setValue", "_Any"), ("execService", "_Any"), ("reboot", "None"),
            ("reset", "None"))},
        configNames=Op("_Any", names="object", kwargs="_Any")),
    "_Kavrel.RestMasterDriver.BalluffRestMasterCommands": {
        "login": Op("None", password="str", username="str"),
    },
    "_Kavrel.RestMasterDriver.SickRestMasterCommands": {
        name: Op(result, args="_Any", kwargs="_Any") for name, result in (
            ("findMe", "None"), ("getPortOwner", "_Any"), ("setPortOwner", "None"), ("getDataValue", "_Any"),
            ("setDataValue", "None"))
    },
}
for _level in ("deprecated", "error", "warning", "info", "rw", "rwr", "rwv", "rwd", "debug", "debugPeriodic",
               "debugSendRecv"):
    OPS["Halvix.Logger"][_level] = Op("None", msg="str", args="object")
OPS["Halvix.Logger"]["debugExecute"] = Op("None", methodCall="str", args="object")

# Bases by class, where the stub says more than the class's own bases (the types a dictionary holds).
BASES = {
    "Halvix.DriverOptions": ["dict[str, dict[str, _Any]]"],
}

# Properties by class: their types.
PROPERTIES = {
    "_KavrelBase.IoddMasterBridge": {
        "address": "str", "mac": "str | None", "vendorId": "int | None", "deviceId": "int | None",
        "name": "str | None", "vendor": "str | None", "productName": "str | None", "productCode": "str | None",
        "fwVersion": "str | None", "serial": "str | None", "special": "_Any",
    },
}

# What the instances of a class carry beyond what the class states: no other attribute is answered, but by the
# classes of OPEN.
MEMBERS = {
    "_KavrelBase.IoddBaseDriver": {
        "portNumbering": "int", "debugEventTimer": "int",
        "_version": "str | None", "_build": "str | None", "_datum": "str | None",
    },
    "_KavrelBase.IoddMasterDriver": {
        "baseDrv": "_KavrelBase.IoddBaseDriver", "address": "str", "numPorts": "int",
        "commands": "Halvix.MasterCommands | None", "_connected": "bool",
    },
    "_KavrelBase.Kavrel": {
        "baseDrv": "_KavrelBase.IoddBaseDriver", "master": "_KavrelBase.IoddMasterDriver", "port": "int",
        "iodd": "_Any", "vendorId": "int", "deviceId": "int", "pdInByteLength": "int | None",
        "pdOutByteLength": "int | None", "stat": "_Any",
    },
    "_KavrelBase.IoddMasterBridge": {},
    "Halvix.VarneloException": {"message": "str", "code": "int"},
    "Halvix.NotImplementedYet": {},
    "Halvix.NotImplementedAbstract": {},
    "Halvix.Logger": {"_logLevel": "int"},
    "Halvix.DriverOptions": {},
    "Halvix.ErrorHandler": {"maxStackLength": "int"},
    # The C++ state of a simulated device or master, which a device description reads.
    "_KavrelSim.SimCore": {"core": "_Any"},
    "_KavrelSim.Sim": {"core": "_Any"},
    "_KavrelSim.SimMasterDriver": {"core": "_Any"},
    # The two names the table's base answers by name.
    "Halvix.ProcessDataStreamTable": {"rowcount": "int", "colcount": "int"},
}

# Classes whose instances make attributes by name at run time (a statistics group holds each measurement as an
# attribute of its name): they, and their subclasses, answer any attribute.
OPEN = {"Halvix.BaseStatistics"}
