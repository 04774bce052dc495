"""The types of what a user calls, read by gen_stubs.py to type the stubs of the built modules.

The modules give each operation's parameters (names, kinds, defaults); this table gives their types. An
operation typed for a class is typed the same in every subclass, whatever parameters the subclass's own
version has: each of them takes its type from the operation's entry, else from PARAMS by its name. A type names
the package's classes as `Module.Class` (`_KavrelBase.IoddMasterBridge`) and typing's names with a leading
"_" (`_Any`, `_Mapping`, `_Sequence`, `_Callable`, `_Coroutine`); the stub writes each as its module needs.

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
# Data as the families return them: some give bytes, some bytearray.
DATA = "bytes | bytearray"
# A driver event: (code, type, mode, source) as the master decoded it.
EVENT = "tuple[int | None, tuple[_Any, ...] | None, bool]"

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
    "idx": "int",
    "pdIn": DATA,
    "invalid": "bool",
    "baseDrv": "_KavrelBase.IoddBaseDriver | None",
    "master": "_KavrelBase.IoddMasterDriver",
    "numPorts": "int",
    "simAccessRightsCheck": "bool",
    "simWriteValueCheck": "bool",
    # Streams.
    "filename": "str | None",
    "sampleTimeMs": "float",
    "timedSampling": "bool | None",
    "format": "str",
    "append": "bool",
    "plot": "_Any",
    "callback": "_Callable[..., object] | None",
    "matlabFieldNaming": "bool",
    "readNamedValues": "_Any",
    "maxPlotRows": "int | None",
    "plotFigKwArgs": "_Any",
    "maxNumber": "int",
    "maxDurationSecs": "float",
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
    "triggerEvent": Op("None", event="int", evtype="_KavrelBase.Kavrel.EventType",
                       mode="_KavrelBase.Kavrel.EventMode", source="_KavrelBase.Kavrel.EventSource", delay="float"),
}

# Operations by the class that types them (and its subclasses).
OPS = {
    "_KavrelBase.IoddBaseDriver": {
        "__init__": Op("None"),
        "discover": _DISCOVER,
        # A family's own master driver class, where the family names one (see gen_stubs.family_masters).
        "getMaster": Op("_KavrelBase.IoddMasterDriver"),
        "connect": Op("_KavrelBase.IoddMasterDriver", options="_Mapping[str, _Any] | None"),
        "close": Op("None"),
        "driverName": Op("str"),
        "isValid": Op("bool"),
    },
    "_KavrelBase.HttpBaseDriver": {
        # Also a list of addresses.
        "discover": Op("list[%s]" % BRIDGE, variants=[
            ({"address": "None"}, (), "list[%s]" % BRIDGE),
            ({"address": "str | _Sequence[str]"}, ("address",), "%s | list[%s]" % (BRIDGE, BRIDGE)),
        ], address="str | _Sequence[str] | None"),
    },
    "_KavrelBase.IoddMasterDriver": dict(_STREAM, **{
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
        "writeProcessData": Op("int | None", variants=[
            ({"ports": "int"}, (), "int | None"),
            ({"ports": "_Sequence[int]"}, (), "list[int] | int | None"),
        ]),
        "readEvent": Op(EVENT, port="int | None"),
        "getMasterInfo": Op("dict[str, _Any]"),
        "streamProcessDataStart": Op("None"),
        "streamProcessDataStop": Op("Halvix.ProcessDataStreamTable", port="int | None"),
        "streamProcessDataEstimatedTime": Op("float", port="int | None"),
        "isStreamingActive": Op("bool", port="int | None"),
        "driverName": Op("str"),
        "isValid": Op("bool"),
    }),
    "_KavrelBase.Kavrel": dict(_STREAM, **{
        "__init__": Op("None"),
        "connect": Op("bool"),
        "disconnect": Op("None"),
        "connected": Op("bool"),
        "read": Op(DATA + " | None"),
        "write": Op("int | None"),
        "readProcessData": Op(DATA),
        "writeProcessData": Op("int | None"),
        "readEvent": Op(EVENT),
        "getMasterInfo": Op("dict[str, _Any] | None"),
        "driverName": Op("str"),
    }),
    "_KavrelSim.SimMasterDriver": {
        "createSimDevice": Op("_KavrelSim.Sim"),
        "setReadProcessData": Op("None"),
        "getWriteProcessData": Op(DATA, variants=[
            ({"ports": "int"}, (), DATA),
            ({"ports": "_Sequence[int]"}, (), "list[%s]" % DATA),
        ]),
    },
    "_KavrelSim.Sim": _SIM_DEVICE,
    "_KavrelSim.SimCore": _SIM_DEVICE,
    "_Kavrel.NubixBleMasterDriver": {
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

# Classes that a user holds, with what their instances carry: these, their subclasses and the mixins only they
# derive from answer no other attribute. (Statistics keep theirs open: a measurement is an attribute by its name.)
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
}
