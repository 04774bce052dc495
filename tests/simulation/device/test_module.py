"""Loading of the simulation module: its namespace, class order and the device classes' contract."""
import enum
import inspect
import subprocess
import sys

import pytest

from tarnvik.base import _KavrelBase, _KavrelSim as S

IMPORTED = ["IntEnum", "deque", "re", "zlib", "queue", "time", "json", "threading", "struct", "os", "bitstring",
            "Halvix", "MultiDataFunc", "SubAccMode", "IoddBaseDriver", "CommonMasterDriver", "IoddMasterDriver",
            "Kavrel"]
MASTER_CLASSES = ["SimBaseDriver", "SimMasterCommon", "SimMasterCore", "SimMasterDriver"]
DEVICE_CLASSES = ["SimData", "SimCommon", "SimCore", "Sim"]


def _namespace():
    code = ("from tarnvik.base import _KavrelSim as S; "
            "print(' '.join(n for n in vars(S) if not n.startswith('__')))")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    return out.stdout.split()


def test_namespace_holds_the_imports_then_the_classes_in_order():
    names = _namespace()
    assert names[:len(IMPORTED)] == IMPORTED
    classes = [n for n in names[len(IMPORTED):]]
    assert [n for n in classes if n in DEVICE_CLASSES] == DEVICE_CLASSES
    assert set(classes) <= set(MASTER_CLASSES + DEVICE_CLASSES)
    if set(MASTER_CLASSES) <= set(classes):
        assert classes == MASTER_CLASSES + DEVICE_CLASSES
    assert "_KavrelBase" not in names


def test_imports_are_the_framework_objects():
    assert S.Halvix is _KavrelBase.Halvix
    assert S.Kavrel is _KavrelBase.Kavrel
    assert S.IntEnum is enum.IntEnum
    import os
    assert S.os is os


@pytest.mark.parametrize("name, base, doc", [
    ("SimData", object, "Simulation data reader."),
    ("SimCommon", _KavrelBase.Kavrel, "Simulation device common"),
    ("SimCore", None, "IODD Read / write simulation core"),
    ("Sim", None, "IODD Read / write simulation class"),
])
def test_device_classes(name, base, doc):
    cls = getattr(S, name)
    assert cls.__module__ == "tarnvik.base._KavrelSim"
    assert cls.__doc__.split("\n\n")[0] == doc
    assert cls.__bases__ == ((base,) if base else (S.SimCommon,))


def test_param_state_is_an_int_enum_of_the_core_only():
    P = S.SimCore.ParamState
    assert issubclass(P, enum.IntEnum)
    assert P.__qualname__ == "SimCore.ParamState"
    assert P.__doc__ == "Block parameter/data storage state."
    assert [(m.name, int(m)) for m in P] == [("INACTIVE", 0), ("UPLOAD", 1), ("DOWNLOAD", 2)]
    assert P.UPLOAD == 1 and P(2) is P.DOWNLOAD
    assert not hasattr(S.Sim, "ParamState") and not hasattr(S.SimCommon, "ParamState")


def test_type_getters_look_the_classes_up_at_call_time(monkeypatch):
    class Base:
        @staticmethod
        def driverName():
            return "Sim"

    class MasterDrv:
        pass

    monkeypatch.setattr(S, "SimBaseDriver", Base, raising=False)
    monkeypatch.setattr(S, "SimMasterDriver", MasterDrv, raising=False)
    for cls in (S.SimCommon, S.SimCore, S.Sim):
        assert cls.getBaseDriverType() is Base
        assert cls.getMasterDriverType() is MasterDrv
    assert S.Sim.driverName() == "Sim" and S.SimCore.driverName() == "Sim"


@pytest.mark.parametrize("cls, op, params", [
    (S.SimCore, "read", ["self", "index", "subIdx=0", "simAccessRightsCheck=True", "data=None"]),
    (S.Sim, "write", ["self", "index", "subIdx", "data", "simAccessRightsCheck=True", "simWriteValueCheck=True"]),
    (S.Sim, "triggerEvent", ["self", "event", "evtype", "mode", "source", "delay=0"]),
    (S.Sim, "plugin", ["self", "address=None", "port=None"]),
    (S.Sim, "connect", ["self", "options=None", "iodd=None"]),
    (S.SimCore, "_readDigitalInput", ["self", "stat", "sio=False"]),
    (S.SimData, "readRaw", ["self", "index='??'", "subIdx=0"]),
    (S.SimData, "help", ["self", "name='?'", "subIdx=0", "doPrint=True"]),
    (S.SimCore, "__init__", ["self", "master", "port", "iodd", "baseDrv=None", "content=False"]),
])
def test_signatures(cls, op, params):
    assert [str(p) for p in inspect.signature(getattr(cls, op)).parameters.values()] == params
    assert getattr(cls, op).__qualname__ == cls.__name__ + "." + op


def test_reimport_gives_the_same_module():
    import importlib
    again = importlib.import_module("tarnvik.base._KavrelSim")
    assert again is S and again.SimCore is S.SimCore


def test_missing_bit_packing_package_fails_the_import():
    code = "import sys; sys.modules['bitstring'] = None\nfrom tarnvik.base import _KavrelSim"
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True)
    assert out.returncode != 0
    assert "ImportError" in out.stderr or "ModuleNotFoundError" in out.stderr
