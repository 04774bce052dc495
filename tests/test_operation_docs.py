"""help() on the operations a user calls first, on the family classes a user holds: a description line, then
the arguments, the result and the exceptions."""
import inspect

import pytest

from tarnvik.base import Halvix as H, _Kavrel as K, _KavrelSim as KS

DEVICES = [KS.Sim, K.TmgIp, K.TmgUsbSerial, K.IfmIp, K.IfmUsbSerial, K.RestIp, K.TurckIp, K.Iq2Ip, K.Iq2UsbSerial,
           K.NubixIp, K.NubixBle]
BASES = [d.getBaseDriverType() for d in DEVICES]
MASTERS = [d.getMasterDriverType() for d in DEVICES] + [K.BalluffMasterDriver]

BASE_OPS = ["__init__", "discover", "getMaster", "connect", "close"]
MASTER_OPS = ["__init__", "connect", "disconnect", "read", "write", "readProcessData", "writeProcessData", "readEvent",
              "getMasterInfo", "streamProcessDataStart", "streamProcessDataStop", "streamProcessDataEstimatedTime"]
DEVICE_OPS = ["__init__", "connect", "disconnect", "read", "write", "readProcessData", "writeProcessData", "readEvent",
              "streamProcessDataStart", "streamProcessDataStop", "streamProcessDataEstimatedTime"]

CASES = ([(c, op) for c in BASES for op in BASE_OPS] + [(c, op) for c in MASTERS for op in MASTER_OPS]
         + [(c, op) for c in DEVICES for op in DEVICE_OPS]
         + [(KS.SimMasterDriver, "createSimDevice"), (KS.Sim, "triggerEvent")])


def parts(doc):
    """{heading: text} of a documentation text; the first paragraph under ""."""
    out, head = {"": []}, ""
    for line in doc.splitlines():
        if line.endswith(":") and not line.startswith(" "):
            head = line[:-1]
            out[head] = []
        else:
            out[head].append(line.strip())
    return {k: " ".join(v).strip() for k, v in out.items()}


@pytest.mark.parametrize("cls, name", CASES, ids=["%s.%s" % (c.__name__, n) for c, n in CASES])
def test_an_operation_says_what_it_does_its_arguments_result_and_exceptions(cls, name):
    func = getattr(cls, name)
    found = parts(func.__doc__ or "")
    assert found[""] and set(found) >= {"Arguments", "Returns", "Raises"}, func.__doc__
    assert all(found[k] for k in ("Arguments", "Returns", "Raises")), func.__doc__
    assert "see the user's guide" not in found["Arguments"]
    params = [p.name for p in inspect.signature(func).parameters.values()][1:]
    assert params != ["args", "kwargs"]  # a call passed to the event loop's coroutine shows the coroutine's
    assert [p for p in params if "%s:" % p not in found["Arguments"]] == []


def test_help_shows_the_text_on_the_class_a_user_holds():
    text = pydoc_text(K.TurckIpMasterDriver)
    assert "Read a parameter (ISDU index, subindex) of the device on a port." in text
    assert "Read the oldest waiting event of a port" in text


def pydoc_text(obj):
    import pydoc
    return pydoc.plain(pydoc.render_doc(obj))


@pytest.mark.parametrize("cls, name", [(H.Logger, "__init__"), (H.Logger, "log"), (H.Logger, "enableDbg"),
                                       (H.Statistics, "__init__"), (H.Statistics, "getStat"),
                                       (H.DriverOptions, "__init__"), (H.IOLinkException, "__init__"),
                                       (H.DriverException, "__init__"), (H.VarneloException, "__init__")])
def test_the_shared_services_say_their_arguments_and_result(cls, name):
    found = parts(inspect.getattr_static(cls, name).__func__.__doc__
                  if isinstance(inspect.getattr_static(cls, name), staticmethod) else getattr(cls, name).__doc__ or "")
    assert found[""] and found.get("Arguments") and found.get("Returns"), (cls, name, found)


# The operations a user calls on the concrete classes, beyond those above.
MASTER_USER_OPS = MASTER_OPS + [
    "connected", "isValid", "driverName", "getDriverInfo", "getDriverVersion", "hasConnectionError", "reconnect",
    "hasIolink", "getLostDeviceInfo", "isWrongDevice", "multiDataCapabilities", "getDevices", "readPage1",
    "transferProcessData", "getWriteProcessData", "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput",
    "readSioInput", "writeSioOutput", "getWriteSioOutput", "getDataStorage", "setDataStorage", "dataStorageCommand",
    "getPortMode", "getPortModes", "getPortConfig", "setPortConfig", "getDeviceInfo", "getStatusEventAvailable",
    "getStatusPdInvalid", "getEventCollection", "clearEventCollection", "getEventCollectionSize",
    "setEventCollectionSize", "setEventCallback", "getEventCallback", "isStreamingActive", "getStreamTable",
    "streamProcessDataGetNumErrors", "setWriteProcessDataValid"]
SIM_MASTER_OPS = ["createSimDevice", "setReadProcessData", "setReadDigitalInput", "setReadSioInput", "triggerEvent",
                  "plugin", "unplug", "pluggedin", "setBlobRead", "getBlobWritten", "getSimDevices",
                  "getSimDevicePorts"]
DEVICE_USER_OPS = DEVICE_OPS + [
    "connected", "isValid", "hasIolink", "driverName", "getBaseDriverType", "getMasterDriverType", "getMasterInfo",
    "getDeviceInfo", "getCachedDevIdent", "getCachedPage1", "hasIsduSupport", "transferProcessData",
    "getWriteProcessData", "setWriteProcessDataValid", "readDigitalInput", "writeDigitalOutput",
    "getWriteDigitalOutput", "readSioInput", "writeSioOutput", "getWriteSioOutput", "getStatusEventAvailable",
    "getStatusPdInvalid", "getEventCollection", "clearEventCollection", "getEventCollectionSize",
    "setEventCollectionSize", "setEventCallback", "getEventCallback", "isStreamingActive", "getStreamTable",
    "streamProcessDataGetNumErrors"]
SIM_DEVICE_OPS = ["triggerEvent", "setReadProcessData", "setReadDigitalInput", "setReadSioInput", "plugin", "unplug",
                  "pluggedin", "setBlobRead", "getBlobWritten"]
BASE_USER_OPS = BASE_OPS + ["driverName", "isValid", "getMasterDriverType", "getDriverInfo", "getDriverVersion",
                            "numStreamingActive"]
# What some families' base drivers offer besides.
BASE_SOME_OPS = ["getMasterInfo"]
SIM_BASE_OPS = ["createSimMasterDriver", "getSimMasterDrivers", "getSimMasterAddresses"]


def command_sets():
    found = []
    for owner in [H.MasterCommands] + [c for m in MASTERS for k in m.__mro__ if k.__module__ == K.__name__
                                       for c in vars(k).values() if isinstance(c, type)
                                       and issubclass(c, H.MasterCommands)]:
        if owner not in found:
            found.append(owner)
    return found


def public_ops(cls):
    return ["__init__"] + sorted(n for n in dir(cls) if not n.startswith("_") and callable(getattr(cls, n))
                                 and not isinstance(getattr(cls, n), type))


def user_cases():
    out = []
    for c in BASES:
        out += [(c, op) for op in BASE_USER_OPS + (SIM_BASE_OPS if issubclass(c, KS.SimBaseDriver) else [])]
        out += [(c, op) for op in BASE_SOME_OPS if hasattr(c, op)]
    for c in MASTERS:
        ops = MASTER_USER_OPS + (SIM_MASTER_OPS if issubclass(c, KS.SimMasterDriver) else [])
        out += [(c, op) for op in ops if hasattr(c, op)]
    for c in DEVICES:
        out += [(c, op) for op in DEVICE_USER_OPS + (SIM_DEVICE_OPS if issubclass(c, KS.Sim) else [])]
    for c in command_sets():
        out += [(c, op) for op in public_ops(c)]
    return out


def function_of(cls, name):
    value = inspect.getattr_static(cls, name)
    return value.__func__ if isinstance(value, (staticmethod, classmethod)) else getattr(cls, name)


@pytest.mark.parametrize("cls, name", user_cases(), ids=["%s.%s" % (c.__qualname__, n) for c, n in user_cases()])
def test_help_on_a_user_operation_shows_what_it_does_its_arguments_with_their_defaults_result_and_exceptions(cls, name):
    func = function_of(cls, name)
    text = pydoc_text(func)
    found = parts(func.__doc__ or "")
    assert found[""] and all(found.get(k) for k in ("Arguments", "Returns", "Raises")), text
    assert "see the user's guide" not in found["Arguments"]
    params = list(inspect.signature(func).parameters.values())
    params = params[1:] if params and params[0].name in ("self", "cls") else params
    if [p.name for p in params] == ["args", "kwargs"]:
        # Only a command that is not built yet takes anything; every other operation names what it takes.
        assert "Not built yet." in found[""], text
        return
    assert [p.name for p in params if "%s:" % p.name not in found["Arguments"]] == [], text
    wrong = []
    for p in params:
        if p.default is p.empty:
            continue
        shown = p.default.__class__.__name__ + "." + p.default.name if hasattr(p.default, "name") else repr(p.default)
        if "Default: %s." % shown not in found["Arguments"]:
            wrong.append(p.name)
    assert wrong == [], text


@pytest.mark.parametrize("cls, words", [(c, ["base driver", "getMaster", c.__name__ + "("]) for c in BASES]
                         + [(c, ["getMaster", "disconnect()"]) for c in MASTERS]
                         + [(c, [c.__name__ + "(master, port, iodd)", "connect()"]) for c in DEVICES]
                         + [(c, ["master.commands", "getNames()"]) for c in command_sets()[1:]],
                         ids=lambda v: v.__qualname__ if isinstance(v, type) else "")
def test_a_class_says_what_it_is_for_and_how_to_get_one(cls, words):
    doc = cls.__doc__ or ""
    assert len(doc.split("\n\n")) >= 2 and [w for w in words if w not in doc] == [], doc
