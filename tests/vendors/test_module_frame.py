import json
import textwrap

import pytest

import tarnvik.base._KavrelBase as B
import tarnvik.base._KavrelSim as S
from vendor_helpers import SIM_STAND_IN
from runners import run_python

FRAMEWORK_NAMES = [
    "Halvix", "DrvEnum", "DrvStrEnum", "MultiDataFunc", "IoddBaseDriver", "UdpBaseDriver", "TcpListenerBaseDriver",
    "EthBaseDriver", "HttpBaseDriver", "SerialBaseDriver", "CommDriver", "IpCommDriver", "UsbCommDriver",
    "CommonMasterDriver", "IoddMasterDriver", "IpMasterDriver", "TcpMasterDriver", "UsbSerialMasterDriver",
    "CommonDrv", "UsbSerial", "Kavrel", "IoddMasterBridge", "hybrid_method", "BleBaseDriver", "BleMasterDriver",
]

CLASSES = [
    "TmgMasterDriver", "TmgCommDriver", "TmgIpCommDriver", "TmgIpBaseDriver", "TmgIpMasterDriver",
    "BalluffMasterDriver", "TmgIp",
    "RestCommDriver", "RestBaseDriver", "RestIpCommDriver", "RestIpBaseDriver", "RestMasterDriver",
    "RestIpMasterDriver", "RestIp",
    "IfmCommDriver", "IfmBaseDriver", "IfmIpCommDriver", "IfmIpBaseDriver", "IfmMasterDriver", "IfmIpMasterDriver",
    "IfmIp",
    "TmgUsbSerialBaseDriver", "TmgUsbCommDriver", "TmgUsbSerialMasterDriver", "TmgUsbSerial",
    "IfmUsbSerialBaseDriver", "IfmUsbCommDriver", "IfmUsbSerialMasterDriver", "IfmUsbSerial",
    "TurckIpBaseDriver", "TurckIpMasterDriver", "TurckIp",
    "Iq2CommDriver", "Iq2BaseDriver", "Iq2IpCommDriver", "Iq2IpBaseDriver", "Iq2MasterDriver", "Iq2IpMasterDriver",
    "Iq2Ip", "Iq2UsbSerialBaseDriver", "Iq2UsbCommDriver", "Iq2UsbSerialMasterDriver", "Iq2UsbSerial",
    "NubixBaseDriver", "NubixIpCommDriver", "NubixIpBaseDriver", "NubixMasterDriver", "NubixIpMasterDriver",
    "NubixIp", "NubixBleBaseDriver", "NubixBleMasterDriver", "NubixBle",
]

FAMILIES = [("Sim", "Sim"), ("TmgUsbSerial", "TMG-USB"), ("IfmUsbSerial", "ifm-USB"), ("Iq2UsbSerial", "IQ2-USB"),
            ("TmgIp", "TMG-IP"), ("IfmIp", "ifm-IP"), ("TurckIp", "Turck-IP"), ("RestIp", "REST-IP"),
            ("Iq2Ip", "IQ2-IP"), ("NubixIp", "nubix-IP"), ("NubixBle", "nubix-BLE")]


def test_bindings_in_import_order(K):
    names = list(vars(K))
    modules = ["textwrap", "struct", "re", "socket", "asyncio", "functools", "json", "time", "datetime", "os", "io",
               "platform", "base64", "packaging", "pprint", "case_insensitive_dict", "yaml", "urllib3", "serial"]
    order = ["urlencode", "OrderedDict", "IntEnum"] + modules + ["bleak"] + FRAMEWORK_NAMES + ["Sim",
             "getModuleVersions"] + CLASSES + ["driverlist"]
    assert [n for n in names if n in order] == order
    assert not [n for n in names if not n.startswith("__") and n not in order]
    import collections, enum, importlib, urllib.parse
    assert (K.urlencode, K.OrderedDict, K.IntEnum) == (urllib.parse.urlencode, collections.OrderedDict, enum.IntEnum)
    for m in modules:
        assert getattr(K, m) is importlib.import_module(m)
    assert K.packaging.version.Version("1.10") > K.packaging.version.Version("1.9")


def test_framework_names_and_sim_are_those_of_their_modules(K):
    for name in FRAMEWORK_NAMES:
        assert getattr(K, name) is getattr(B, name)
    assert K.Sim is S.Sim


def test_classes_belong_to_the_module(K):
    classes = [n for n, v in vars(K).items() if isinstance(v, type) and v.__module__ == K.__name__]
    assert classes == CLASSES
    assert all(getattr(K, n).__qualname__ == n for n in CLASSES)


def test_driver_list_and_global_statistics(K):
    assert K.driverlist == [getattr(K, cls) for cls, _ in FAMILIES]
    assert [c.driverName() for c in K.driverlist] == [name for _, name in FAMILIES]
    stat = K.IoddBaseDriver.globalStat
    assert isinstance(stat, K.Halvix.Statistics)
    assert list(stat._driverNames) == [name for _, name in FAMILIES]
    assert B.IoddBaseDriver.globalStat is stat


def test_module_versions(K):
    lines = K.getModuleVersions().split("\n")
    assert lines[0].startswith("yaml = ") and lines[1].startswith("case_insensitive_dict = ")
    assert lines[2:] == [""]
    with pytest.raises(TypeError):
        K.getModuleVersions("yaml")


def test_turck_table_names_the_tmg_master_events(K):
    own = K.TurckIpMasterDriver._masterEventsOwn[0]
    tmg = K.CommonMasterDriver._masterEvents["TMG"]
    assert tmg and all(own[code] == text for code, text in tmg.items())
    assert len(own) == 12 + len(tmg)


def child(code, prelude=SIM_STAND_IN):
    proc = run_python(prelude + textwrap.dedent(code))
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


@pytest.mark.parametrize("package", ["yaml", "case_insensitive_dict", "urllib3", "serial", "packaging"])
def test_required_package_missing_stops_the_load(package):
    facts = child(f"""
        import json, sys
        for name in list(sys.modules):
            if name == {package!r} or name.startswith({package!r} + "."):
                del sys.modules[name]
        sys.modules[{package!r}] = None
        try:
            import tarnvik.base._Kavrel
            print(json.dumps(["loaded"]))
        except ImportError as e:
            print(json.dumps([type(e).__name__, "tarnvik.base._Kavrel" in sys.modules]))
    """, prelude="")
    assert facts == ["ModuleNotFoundError", False]


def test_without_bluetooth_package_the_ble_family_stays():
    facts = child("""
        import json, sys
        sys.modules["bleak"] = None
        import tarnvik.base._Kavrel as K
        print(json.dumps([K.bleak is None, len(K.driverlist), K.driverlist[-1] is K.NubixBle,
                          K.IoddBaseDriver.globalStat._driverNames[-1]]))
    """)
    assert facts == [True, 11, True, "nubix-BLE"]


def test_bluetooth_package_is_bound_when_present():
    facts = child("""
        import json, sys, types
        sys.modules["bleak"] = fake = types.ModuleType("bleak")
        import tarnvik.base._Kavrel as K
        print(json.dumps([K.bleak is fake]))
    """)
    assert facts == [True]


def test_bluetooth_package_failing_otherwise_stops_the_load():
    facts = child("""
        import importlib.abc, importlib.machinery, json, sys

        class Broken(importlib.abc.MetaPathFinder, importlib.abc.Loader):
            def find_spec(self, name, path, target=None):
                return importlib.machinery.ModuleSpec(name, self) if name == "bleak" else None
            def create_module(self, spec):
                return None
            def exec_module(self, module):
                raise RuntimeError("adapter exploded")

        sys.modules.pop("bleak", None)
        sys.meta_path.insert(0, Broken())
        try:
            import tarnvik.base._Kavrel
            print(json.dumps(["loaded"]))
        except RuntimeError as e:
            print(json.dumps([str(e)]))
    """)
    assert facts == ["adapter exploded"]


def test_missing_simulated_device_class_stops_the_load():
    facts = child("""
        import json
        import tarnvik.base._KavrelSim as s
        if hasattr(s, "Sim"):
            del s.Sim
        try:
            import tarnvik.base._Kavrel
            print(json.dumps(["loaded"]))
        except ImportError as e:
            print(json.dumps([type(e).__name__, "Sim" in str(e)]))
    """)
    assert facts == ["ImportError", True]


def test_loading_starts_no_thread_and_opens_nothing():
    facts = child("""
        import json, os, threading
        import tarnvik.base._KavrelSim
        before = (threading.active_count(), sorted(os.listdir("/proc/self/fd")))
        import tarnvik.base._Kavrel
        after = (threading.active_count(), sorted(os.listdir("/proc/self/fd")))
        print(json.dumps([before[0] == after[0], len(after[1]) - len(before[1])]))
    """)
    assert facts == [True, 0]


@pytest.mark.parametrize("change, error", [
    ("B.CommonMasterDriver._isduErrors = dict(B.CommonMasterDriver._isduErrors, IQ2=[(1, 2)])", "TypeError"),
    ("B.CommonMasterDriver._isduErrors = {'STD': {}}", "KeyError"),
    ("del B.IoddMasterDriver.IpMasterCommands", "AttributeError"),
    ("B.IoddMasterDriver.InspectionLevel = object()", "AttributeError"),
])
def test_missing_framework_pieces_stop_the_load(change, error):
    facts = child(f"""
        import json
        import tarnvik.base._KavrelBase as B
        {change}
        try:
            import tarnvik.base._Kavrel
            print(json.dumps(["loaded"]))
        except Exception as e:
            print(json.dumps([type(e).__name__]))
    """)
    assert facts == [error]
