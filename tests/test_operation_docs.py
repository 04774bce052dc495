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
    if params != ["args", "kwargs"]:  # a call passed to the event loop's coroutine, which names them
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
