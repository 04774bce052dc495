import json
import os
import sys
import textwrap

import pytest

from tarnvik.base import _KavrelBase as K
from runners import run_python

CHILD_PRELUDE = textwrap.dedent("""
    import importlib.abc, json, sys, types, warnings

    class Block(importlib.abc.MetaPathFinder):
        def __init__(self, names, error=ModuleNotFoundError):
            self.names, self.error = set(names), error
        def find_spec(self, name, path, target=None):
            if name in self.names or name.split(".")[0] in self.names:
                raise self.error("No module named " + repr(name), name=name)
            return None

    def block(*names, error=ModuleNotFoundError):
        for n in list(sys.modules):
            if n in names or n.split(".")[0] in names:
                del sys.modules[n]
        sys.meta_path.insert(0, Block(names, error))

    def fake(name, **attrs):
        mod = types.ModuleType(name)
        mod.__dict__.update(attrs)
        sys.modules[name] = mod
        return mod

    def load():
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import tarnvik.base._KavrelBase as K
        return K, [str(w.message) for w in caught]

    def report(**facts):
        print(json.dumps(facts))
""")


def run_child(code):
    return run_python(CHILD_PRELUDE + textwrap.dedent(code), plotting=True)


def child_facts(code):
    proc = run_child(code)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout.strip().splitlines()[-1])


def test_without_bluetooth_library():
    facts = child_facts("""
        block("bleak")
        K, w = load()
        report(scanner=K.BleakScanner is None, na=K.BleakBluetoothNotAvailableError is None,
               client=hasattr(K, "BleakClient"), error=hasattr(K, "BleakError"), warnings=w)
    """)
    assert facts == {"scanner": True, "na": True, "client": False, "error": False, "warnings": []}


def test_with_bluetooth_library():
    facts = child_facts("""
        class Scanner: pass
        class Client: pass
        class Err(Exception): pass
        class NotAvail(Exception): pass
        fake("bleak", BleakScanner=Scanner, BleakClient=Client)
        fake("bleak.exc", BleakError=Err, BleakBluetoothNotAvailableError=NotAvail)
        K, w = load()
        report(ok=[K.BleakScanner is Scanner, K.BleakClient is Client, K.BleakError is Err,
                   K.BleakBluetoothNotAvailableError is NotAvail])
    """)
    assert facts == {"ok": [True, True, True, True]}


def test_bluetooth_library_without_error_classes_keeps_names_bound_before_the_failure():
    facts = child_facts("""
        class Scanner: pass
        class Client: pass
        fake("bleak", BleakScanner=Scanner, BleakClient=Client)
        fake("bleak.exc")
        K, w = load()
        report(scanner=K.BleakScanner, client=K.BleakClient is Client, error=hasattr(K, "BleakError"),
               na=K.BleakBluetoothNotAvailableError)
    """)
    assert facts == {"scanner": None, "client": True, "error": False, "na": None}


def test_without_plotting_library():
    facts = child_facts("""
        block("matplotlib")
        K, w = load()
        report(mpl=K.matplotlib, plt=K.plt, names=[hasattr(K, n) for n in ("FuncAnimation", "Figure", "FuncFormatter")],
               warnings=w)
    """)
    assert facts == {"mpl": None, "plt": None, "names": [False, False, False], "warnings": []}


def test_plotting_library_that_fails_to_import_warns_once():
    facts = child_facts("""
        block("matplotlib")
        sys.meta_path.pop(0)
        fake("matplotlib", __path__=[])
        sys.meta_path.insert(0, Block({"matplotlib.pyplot"}, ImportError))
        K, w = load()
        report(mpl=K.matplotlib, plt=K.plt, names=[hasattr(K, n) for n in ("FuncAnimation", "Figure", "FuncFormatter")],
               warnings=w)
    """)
    assert facts["mpl"] is None and facts["plt"] is None and facts["names"] == [False, False, False]
    assert facts["warnings"] == ["Failed to import matplotlib: No module named 'matplotlib.pyplot'"]


def test_plotting_library_present():
    facts = child_facts("""
        class FA: pass
        class Fig: pass
        class FF: pass
        mpl = fake("matplotlib")
        mpl.pyplot = fake("matplotlib.pyplot")
        fake("matplotlib.animation", FuncAnimation=FA)
        fake("matplotlib.figure", Figure=Fig)
        fake("matplotlib.ticker", FuncFormatter=FF)
        K, w = load()
        report(ok=[K.matplotlib is mpl, K.plt is mpl.pyplot, K.FuncAnimation is FA, K.Figure is Fig,
                   K.FuncFormatter is FF], warnings=w)
    """)
    assert facts == {"ok": [True] * 5, "warnings": []}


def test_without_serial_package_the_usb_transport_refuses_clearly():
    facts = child_facts("""
        block("serial")
        K, w = load()
        H = K.Halvix
        out = []
        for make in (lambda: K.SerialBaseDriver(), lambda: K.UsbSerialMasterDriver(None, "/dev/x"),
                     lambda: K.UsbSerial(None, 1, None)):
            try:
                make()
            except H.DriverException as e:
                out.append(str(e))
        report(serial=hasattr(K, "serial"), errors=out)
    """)
    assert facts["serial"] is False
    assert len(facts["errors"]) == 3
    assert all("pyserial" in e for e in facts["errors"])


@pytest.mark.parametrize("package", ["isodate", "psutil", "bitstring", "urllib3", "getmac", "icmplib"])
def test_missing_required_package_fails_the_import(package):
    proc = run_child(f"""
        block({package!r})
        import tarnvik.base._KavrelBase
    """)
    assert proc.returncode != 0
    assert "ModuleNotFoundError" in proc.stderr and package in proc.stderr


@pytest.mark.parametrize("system, coinit, darwin", [("Windows", 0, False), ("Darwin", None, True),
                                                    ("Linux", None, False)])
def test_platform_switches(system, coinit, darwin):
    # The Windows and macOS branches are reached here by reporting another system name.
    facts = child_facts(f"""
        import platform
        platform.system = lambda: {system!r}
        K, w = load()
        report(coinit=getattr(sys, "coinit_flags", None), darwin=K.IS_DARWIN)
    """)
    assert facts == {"coinit": coinit, "darwin": darwin}


def test_loading_opens_no_thread():
    facts = child_facts("""
        import threading
        before = threading.active_count()
        K, w = load()
        report(threads=threading.active_count() - before, warnings=w)
    """)
    assert facts == {"threads": 0, "warnings": []}


CLASS_ORDER = ["SubAccMode", "MultiDataFunc", "DrvEnum", "DrvStrEnum", "PlotBackendEnum", "DbgThreadingLock",
               "IoddBaseDriver", "IoddMasterBridge", "IoddMasterDriver", "Kavrel", "BaseMaster", "CommonMasterDriver",
               "CommonDrv", "TcpListenerBaseDriver", "EthBaseDriver", "HttpBaseDriver", "UdpBaseDriver",
               "BleBaseDriver", "BleMasterDriver", "CommDriver", "UsbCommDriver", "IpCommDriver", "IpMasterDriver",
               "TcpMasterDriver", "SerialBaseDriver", "UsbSerialMasterDriver", "UsbSerial"]


def test_module_names():
    classes = [n for n, v in vars(K).items() if isinstance(v, type) and v.__module__ == K.__name__]
    assert classes == CLASS_ORDER
    for name in ("IntEnum", "Enum", "deque", "ElementTree", "math", "ctypes", "inspect", "types", "socket", "os",
                 "json", "time", "datetime", "threading", "ipaddress", "shutil", "tempfile", "csv", "traceback",
                 "warnings", "struct", "queue", "asyncio", "functools", "isodate", "psutil", "bitstring", "urllib3",
                 "getmac", "icmplib", "Halvix", "IS_DARWIN", "hybrid_method"):
        assert hasattr(K, name), name
    assert K.Halvix is sys.modules["tarnvik.base.Halvix"]
    assert hasattr(K.icmplib, "ping")
    assert K.IS_DARWIN is False


def test_master_event_tables_are_completed():
    ev = K.CommonMasterDriver._masterEvents
    assert list(ev) == ["TMG", "IFM", "STD", "nubix"]
    assert len(ev["TMG"]) == 28 and len(ev["STD"]) == 9 and len(ev["nubix"]) == 3
    assert len(ev["IFM"]) == 42
    assert list(ev["IFM"])[:14] == [0x1600, 0x1601, 0x1800, 0x1801, 0x1802, 0x1803, 0x1804, 0x1806, 0x1807, 0x180E,
                                   0x180F, 0x1811, 0x6000, 0x6001]
    assert list(ev["IFM"])[14:] == list(ev["TMG"])
    assert ev["IFM"][0x0002] == "a frame with a CRC error has been received"
    assert ev["IFM"][0x1800] == ("No Device", "IO-Link - No device information: no IO-Link device connected - "
                                              "pull/plug deactivated")
    assert ev["TMG"][0x0010] == ("Device has been disconnected: ", "line break", "device is in operate")
    assert ev["STD"][0x1800] == ev["STD"][0xFF22] == "No Device communication (COMLOST)"
    assert ev["STD"][0x1802] == "Incorrect VendorID \u2013 Inspection Level mismatch"
    assert list(ev["nubix"]) == [0x0005, 0x009A, 0x0099]


@pytest.mark.parametrize("first_in_main", [False, True])
def test_sub_interpreter_import_fails_at_once(first_in_main):
    pytest.importorskip("_xxsubinterpreters")
    facts = child_facts(f"""
        import _xxsubinterpreters as subs
        if {first_in_main}:
            K, _ = load()
        errors = []
        for mod in ("Halvix", "_KavrelBase", "_KavrelSim", "_Kavrel"):
            interp = subs.create()
            try:
                subs.run_string(interp, "import tarnvik.base." + mod)
            except subs.RunFailedError as e:
                errors.append(str(e))
            subs.destroy(interp)
        K, _ = load()
        report(errors=errors, main=K.Halvix.toHex([1]))
    """)
    assert facts["errors"] == [f"<class 'ImportError'>: module tarnvik.base.{mod} does not support loading in "
                               "subinterpreters" for mod in ("Halvix", "_KavrelBase", "_KavrelSim", "_Kavrel")]
    assert facts["main"] == "0x01"


MODULES = ("Halvix", "_KavrelBase", "_KavrelSim", "_Kavrel")
EXAMPLES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "examples")


@pytest.mark.parametrize("how", ["import", "reload"])
@pytest.mark.parametrize("dropped", [(m,) for m in MODULES] + [MODULES, ("_Kavrel", "Halvix")],
                         ids=lambda d: "+".join(d))
def test_a_second_import_gives_the_modules_already_loaded(dropped, how):
    # As reloaders and test runners do: modules dropped from sys.modules and imported again (or reloaded); the
    # simulator then runs on what the second import gave.
    facts = child_facts(f"""
        import importlib, os
        sys.path.insert(0, {EXAMPLES!r})
        import tarnvik.base.Halvix, tarnvik.base._KavrelBase, tarnvik.base._KavrelSim, tarnvik.base._Kavrel
        first = {{n: sys.modules["tarnvik.base." + n] for n in {MODULES!r}}}
        for n in {dropped!r}:
            del sys.modules["tarnvik.base." + n]
        again = {{}}
        for n in {dropped!r}:
            again[n] = importlib.import_module("tarnvik.base." + n)
            if {how!r} == "reload":
                again[n] = importlib.reload(again[n])
        import tarnvik.base._Kavrel as K
        from tarnvik.base import Halvix as H, _KavrelBase as B, _KavrelSim as S
        import sim_iodd

        class Host:
            _logger = H.Logger(-1)

        H.CommonDriverManager.iodd = Host()
        B.IoddBaseDriver.globalStat = H.Statistics([S.Sim])
        master = S.SimBaseDriver().getMaster("sim", connect=True)
        iodd = sim_iodd.SimIodd(logger=sim_iodd.QuietLogger(-1))
        sim = iodd.bind(master.createSimDevice(1, iodd))
        sim.connect()
        sim.write(24, 0, b"again")
        report(same=[again[n] is first[n] for n in {dropped!r}], read=sim.read(24).rstrip(b"\\0").decode(),
               stat=H.Stat is first["Halvix"].Stat, kinds=[type(K.TmgIpBaseDriver).__name__])
    """)
    assert facts == {"same": [True] * len(dropped), "read": "again", "stat": True, "kinds": ["type"]}
