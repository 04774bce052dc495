"""The typed stubs: every name they state exists in the built modules with the same parameters, the type table
matches the modules, and strict type checkers pass the common calls and flag the usual mistakes."""
import ast
import collections.abc
import importlib
import importlib.util
import inspect
import os
import sys

import pytest

import tarnvik.base as pkg
from tarnvik.base import Halvix, _Kavrel, _KavrelBase, _KavrelSim

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tools"))

import gen_stubs  # noqa: E402
import sim_world  # noqa: E402
import type_check  # noqa: E402

MODULES = ["Halvix", "_KavrelBase", "_KavrelSim", "_Kavrel"]
PKG_DIR = os.path.dirname(pkg.__file__)
# What a user calls on the classes they hold.
BASE_OPS = ["__init__", "discover", "getMaster", "connect", "close"]
MASTER_OPS = ["connect", "disconnect", "read", "write", "readProcessData", "writeProcessData", "readEvent",
              "getMasterInfo", "streamProcessDataStart", "streamProcessDataStop", "isStreamingActive"]
DEVICE_OPS = ["__init__", "connect", "disconnect", "read", "write", "readProcessData", "writeProcessData",
              "readEvent", "streamProcessDataStart", "streamProcessDataStop"]


def stub(name):
    with open(os.path.join(PKG_DIR, name + ".pyi"), encoding="utf-8") as f:
        return ast.parse(f.read())


def stub_classes(name):
    """[(runtime class, its stub node)] of a module's stub, nested classes included."""
    module = importlib.import_module("tarnvik.base." + name)
    out = []
    pending = [(module, node) for node in stub(name).body if isinstance(node, ast.ClassDef)]
    while pending:
        owner, node = pending.pop()
        cls = vars(owner).get(node.name)
        assert isinstance(cls, type), "%s.%s: no such class" % (name, node.name)
        out.append((cls, node))
        pending += [(cls, item) for item in node.body if isinstance(item, ast.ClassDef)]
    return out


def stub_params(node):
    """[(name, kind, has a default)] of a stub function, self included."""
    args = node.args
    out = [(a.arg, inspect.Parameter.POSITIONAL_ONLY, False) for a in args.posonlyargs]
    out += [(a.arg, inspect.Parameter.POSITIONAL_OR_KEYWORD, False) for a in args.args]
    defaults = args.defaults
    for i in range(len(defaults)):
        name, kind, _ = out[len(out) - len(defaults) + i]
        out[len(out) - len(defaults) + i] = (name, kind, True)
    if args.vararg:
        out.append((args.vararg.arg, inspect.Parameter.VAR_POSITIONAL, False))
    out += [(a.arg, inspect.Parameter.KEYWORD_ONLY, d is not None) for a, d in zip(args.kwonlyargs, args.kw_defaults)]
    if args.kwarg:
        out.append((args.kwarg.arg, inspect.Parameter.VAR_KEYWORD, False))
    return out


def decorators(node):
    return {d.id if isinstance(d, ast.Name) else getattr(d, "attr", "") for d in node.decorator_list}


@pytest.mark.parametrize("name", MODULES)
def test_every_stubbed_operation_exists_at_run_time_with_its_parameters(name):
    wrong = []
    for cls, node in stub_classes(name):
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or item.name == "__getattr__":
                continue
            where = "%s.%s" % (cls.__qualname__, item.name)
            value = inspect.getattr_static(cls, item.name, None)
            if value is None:
                wrong.append(where + ": missing")
                continue
            if isinstance(value, property) or "setter" in decorators(item):
                if not isinstance(value, property):
                    wrong.append(where + ": not a property")
                continue
            kind = {"staticmethod"} & decorators(item) or {"classmethod"} & decorators(item)
            if kind != ({"staticmethod"} if isinstance(value, staticmethod) else
                        {"classmethod"} if isinstance(value, classmethod) else set()):
                wrong.append(where + ": another kind of method")
                continue
            if gen_stubs.hybrid(value):
                # A coroutine callable from any thread passes on what it is given: the stub has the parameters
                # of the operation it overrides.
                value = next((vars(k)[item.name] for k in cls.__mro__[1:]
                              if item.name in vars(k) and not gen_stubs.hybrid(vars(k)[item.name])), value)
            try:
                params = list(inspect.signature(gen_stubs.unwrap(value)).parameters.values())
            except (TypeError, ValueError):
                continue  # stubbed as (*args, **kwargs)
            ours = stub_params(item)
            if "staticmethod" not in decorators(item):
                ours = ours[1:] if not params or params[0].name not in ("self", "cls") else ours
            if [(n, k) for n, k, _ in ours] != [(p.name, p.kind) for p in params]:
                wrong.append("%s: %s in the stub, %s at run time" % (where, [n for n, _, _ in ours],
                                                                      [p.name for p in params]))
                continue
            overload = "_overload" in decorators(item)
            for (n, _, default), p in zip(ours, params):
                has = p.default is not p.empty
                # An overload may require what the operation defaults; nothing else may differ.
                if default and not has or not default and has and not overload and p.kind not in (
                        p.VAR_POSITIONAL, p.VAR_KEYWORD):
                    wrong.append("%s: default of %s" % (where, n))
    assert wrong == []


@pytest.mark.parametrize("name", MODULES)
def test_the_classes_a_user_holds_answer_no_unknown_attribute(name):
    held = (_KavrelBase.IoddBaseDriver, _KavrelBase.IoddMasterDriver, _KavrelBase.Kavrel, Halvix.VarneloException,
            Halvix.Logger, Halvix.DriverOptions)
    open_ = [cls.__qualname__ for cls, node in stub_classes(name) if issubclass(cls, held)
             and any(isinstance(i, ast.FunctionDef) and i.name == "__getattr__" for i in node.body)]
    assert open_ == []


@pytest.mark.parametrize("name", MODULES)
def test_only_the_statistics_answer_attributes_by_name(name):
    open_ = [cls.__qualname__ for cls, node in stub_classes(name)
             if any(isinstance(i, ast.FunctionDef) and i.name == "__getattr__" for i in node.body)
             and not issubclass(cls, Halvix.BaseStatistics)]
    assert open_ == []


@pytest.mark.parametrize("name", MODULES)
def test_the_stubs_leave_out_the_holders_slots(name):
    # The C++ state of a holder sits in a slot of its class, which no user reads.
    stated = []
    for cls, node in stub_classes(name):
        slots = vars(cls).get("__slots__", ())
        slots = (slots,) if isinstance(slots, str) else slots
        stated += ["%s.%s" % (cls.__qualname__, ast.unparse(i.target)) for i in node.body
                   if isinstance(i, ast.AnnAssign) and ast.unparse(i.target) in slots]
    assert stated == []


def test_the_stream_table_answers_no_unknown_attribute_through_its_base():
    node = next(n for c, n in stub_classes("Halvix") if c is Halvix.ProcessDataStreamTable)
    assert any(isinstance(i, ast.AnnAssign) and ast.unparse(i.target) == "__getattr__" and
               ast.unparse(i.annotation) == "None" for i in node.body)


def test_the_type_table_matches_the_modules():
    types = gen_stubs.Types()
    modules = [importlib.import_module("tarnvik.base." + name) for name in MODULES]
    for module in modules:
        gen_stubs.Writer(module, types).write()
    assert types.check(modules) == []


def family_classes():
    out = []
    for dev in _Kavrel.driverlist:
        out += [(dev.getBaseDriverType(), BASE_OPS), (dev.getMasterDriverType(), MASTER_OPS), (dev, DEVICE_OPS)]
    return out


@pytest.mark.parametrize("cls, ops", family_classes(), ids=[c.__name__ for c, _ in family_classes()])
def test_what_a_user_calls_is_typed(cls, ops):
    types = gen_stubs.Types()
    assert [name for name in ops if types.op(cls, name) is None] == []


def test_a_family_base_driver_gives_its_own_master_class():
    text = "\n".join(open(os.path.join(PKG_DIR, "_Kavrel.pyi"), encoding="utf-8"))
    tree = ast.parse(text)
    node = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == "TmgIpBaseDriver")
    get_master = next(i for i in node.body if isinstance(i, ast.FunctionDef) and i.name == "getMaster")
    assert ast.unparse(get_master.returns) == "TmgIpMasterDriver"


@pytest.fixture
def simulated(monkeypatch, api):
    monkeypatch.setattr(_KavrelBase.IoddBaseDriver, "globalStat", Halvix.Statistics([_KavrelSim.Sim]))
    base = _KavrelSim.SimBaseDriver(options={"eventCheckPeriod": 0})
    try:
        master = base.getMaster("sim", connect=True)
        device = sim_world.new_device(master, 1)
        device.connect()
        yield base, master, device
        device.disconnect()
        master.disconnect(force=True)
    finally:
        base.close()


def test_the_members_the_stubs_state_are_there(simulated):
    types = gen_stubs.Types()
    objects = list(simulated) + [Halvix.Logger(1), Halvix.IOLinkException("refused", 0x8011),
                                 Halvix.DriverOptions([_KavrelSim.Sim])]
    missing = ["%s.%s" % (type(obj).__name__, name) for obj in objects for k in type(obj).__mro__
               if k.__module__.startswith("tarnvik.") for name in types.own_members(k) if not hasattr(obj, name)]
    assert missing == []


def test_the_results_are_what_the_stubs_say(simulated):
    base, master, device = simulated
    assert isinstance(base.discover(), list)
    assert isinstance(base.discover("sim"), _KavrelBase.IoddMasterBridge)
    master.setReadProcessData(1, b"\x12\x34")
    assert isinstance(master.readProcessData(1, None), (bytes, bytearray))
    several = master.readProcessData([1, 2], None)
    assert isinstance(several, list) and all(isinstance(pd, (bytes, bytearray)) for pd in several)
    assert isinstance(master.read(1, 0), (bytes, bytearray))
    assert isinstance(master.getMasterInfo(), dict)
    while True:
        port, event, dio = master.readEvent(1)
        assert isinstance(dio, bool)
        if event is None:
            assert port is None
            break
        assert port == 1 and isinstance(event, tuple) and isinstance(event[0], int)
    assert master.isStreamingActive(1) is False


# Both type checkers over the stubs: minutes on a loaded machine.
@pytest.mark.timeout(900)
def test_user_code_type_checks_strictly(tmp_path):
    ran, problems = type_check.check(str(tmp_path), require=os.environ.get("TARNVIK_REQUIRE_TYPE_CHECKERS") == "1")
    if not ran and not problems:
        pytest.skip("neither mypy nor pyright is installed")
    assert problems == []


@pytest.mark.parametrize("mode", ["--unless-missing", None])
def test_a_missing_run_time_package_is_named_in_one_line(run_python, tmp_path, mode):
    """A source-tree build for an interpreter that lacks a run-time package of the modules goes on: the stub
    step names the package and the command that installs them, and writes no stub; a package build fails."""
    argv = [os.path.join(ROOT, "tools", "gen_stubs.py")] + ([mode] if mode else []) + [str(tmp_path)] + [
        "tarnvik.base." + name for name in MODULES]
    done = run_python("""
        import runpy, sys
        sys.modules["prettytable"] = None  # as if it were not installed
        sys.argv = %r
        runpy.run_path(sys.argv[0], run_name="__main__")
        """ % argv, plotting=True)
    assert os.listdir(tmp_path) == []
    if mode:
        assert done.returncode == 0 and done.stderr.count("\n") == 1, done.stderr
        assert "prettytable" in done.stderr and "-m pip install" in done.stderr and "urllib3" in done.stderr
    else:
        assert done.returncode != 0 and "ModuleNotFoundError" in done.stderr


# What an annotation of the stubs admits, checked against a value at run time.
ALIASES = {"_m_tarnvik_base_" + name: "tarnvik.base." + name for name in MODULES}
PLAIN = {"int": int, "float": (int, float), "bool": bool, "str": str, "bytes": bytes, "bytearray": bytearray,
         "range": range}
GENERIC = {"_Sequence": collections.abc.Sequence, "_Mapping": collections.abc.Mapping, "list": list, "dict": dict,
           "tuple": tuple, "type": type}


def resolve(node, module):
    """The run-time object a name or dotted name of a stub stands for."""
    if isinstance(node, ast.Name):
        return vars(module)[node.id]
    assert isinstance(node, ast.Attribute), ast.unparse(node)
    if isinstance(node.value, ast.Name) and node.value.id in ALIASES:
        return getattr(importlib.import_module(ALIASES[node.value.id]), node.attr)
    return getattr(resolve(node.value, module), node.attr)


# The options' TypedDicts, which exist in the stubs only: a dictionary at run time.
TYPED_DICTS = {name for name, _ in gen_stubs.stub_types.typed_dicts()}


def admits(node, value, module):
    """Whether the annotation `node` of a stub of `module` admits `value`."""
    if isinstance(node, (ast.Name, ast.Attribute)) and (getattr(node, "id", None) or node.attr) in TYPED_DICTS:
        return isinstance(value, dict)
    if isinstance(node, ast.BinOp) and isinstance(node.op, ast.BitOr):
        return admits(node.left, value, module) or admits(node.right, value, module)
    if isinstance(node, ast.Constant) and node.value is None:
        return value is None
    if isinstance(node, ast.Name) and node.id in ("_Any", "object"):
        return True
    if isinstance(node, ast.Name) and node.id in PLAIN:
        return isinstance(value, PLAIN[node.id])
    if isinstance(node, ast.Subscript):
        base = ast.unparse(node.value)
        if base == "_Callable":
            return callable(value)
        return isinstance(value, GENERIC[base]) and not (base == "_Sequence" and isinstance(value, str))
    return isinstance(value, resolve(node, module))


def stated_default(node, module):
    """The value a stub states as a default; Ellipsis where it states none."""
    if isinstance(node, (ast.Constant, ast.UnaryOp)):
        return ast.literal_eval(node)
    if isinstance(node, ast.Call) and ast.unparse(node.func) == "range":
        return range(*[a.value for a in node.args])
    return resolve(node, module)


def stub_defaults(name):
    """[(where, parameter, its annotation node, stated default node, run-time default)] of a module's stub."""
    out = []
    module = importlib.import_module("tarnvik.base." + name)
    for cls, node in stub_classes(name):
        for item in node.body:
            if not isinstance(item, ast.FunctionDef) or item.name == "__getattr__":
                continue
            value = inspect.getattr_static(cls, item.name, None)
            if value is None or isinstance(value, property) or gen_stubs.hybrid(value):
                continue
            try:
                params = inspect.signature(gen_stubs.unwrap(value)).parameters
            except (TypeError, ValueError):
                continue
            args = item.args
            positional = args.posonlyargs + args.args
            pairs = list(zip(positional[len(positional) - len(args.defaults):], args.defaults))
            pairs += [(a, d) for a, d in zip(args.kwonlyargs, args.kw_defaults) if d is not None]
            for arg, default in pairs:
                out.append(("%s.%s" % (cls.__qualname__, item.name), arg.arg, arg.annotation, default,
                            params[arg.arg].default))
    return module, out


@pytest.mark.parametrize("name", MODULES)
def test_every_stub_default_is_the_run_time_default_and_of_its_stated_type(name):
    module, defaults = stub_defaults(name)
    wrong = []
    for where, param, annotation, default, actual in defaults:
        stated = stated_default(default, module)
        if stated is Ellipsis:
            # Only a default that has no literal may go unstated.
            if actual is None or type(actual) in (bool, int, float, str, bytes, range):
                wrong.append("%s(%s): default %r not stated" % (where, param, actual))
        elif type(stated) is not type(actual) or stated != actual:
            wrong.append("%s(%s): the stub states %r, the run time has %r" % (where, param, stated, actual))
        if annotation is not None and not admits(annotation, actual, module):
            wrong.append("%s(%s): %s refuses the default %r" % (where, param, ast.unparse(annotation), actual))
    assert wrong == []


def test_the_stubs_state_the_defaults_of_the_common_calls():
    text = open(os.path.join(PKG_DIR, "_KavrelBase.pyi"), encoding="utf-8").read()
    assert "subIdx: int = 0" in text and "sampleTimeMs: float = 100" in text
    assert "= ..." not in text


def stub_function(module, cls, name):
    tree = stub(module)
    node = next(n for n in tree.body if isinstance(n, ast.ClassDef) and n.name == cls)
    return [i for i in node.body if isinstance(i, ast.FunctionDef) and i.name == name]


@pytest.mark.parametrize("module, cls, name, param, value", [
    ("_KavrelBase", "IoddMasterDriver", "streamProcessDataStart", "filename", lambda sample: None),
    ("_KavrelBase", "IoddMasterDriver", "streamProcessDataStart", "filename", [("plot", 0)]),
    ("_KavrelBase", "Kavrel", "streamProcessDataStart", "filename", lambda sample: None),
    ("_KavrelBase", "Kavrel", "read", "data", None),
    ("_KavrelSim", "Sim", "read", "data", None),
    ("_KavrelSim", "SimCore", "read", "data", None),
    ("_Kavrel", "TmgIp", "read", "data", None),
    ("_KavrelBase", "UsbSerial", "read", "data", None),
    ("Halvix", "NotSupportedError", "__init__", "message", None),
    ("_KavrelBase", "IoddMasterDriver", "setEventCallback", "callback", lambda *event: None),
])
def test_a_stub_takes_what_its_documentation_and_the_run_time_take(module, cls, name, param, value):
    found = stub_function(module, cls, name)
    assert found, "%s.%s not stubbed" % (cls, name)
    mod = importlib.import_module("tarnvik.base." + module)
    for node in found:
        arg = next(a for a in node.args.args + node.args.kwonlyargs if a.arg == param)
        assert admits(arg.annotation, value, mod), ast.unparse(arg.annotation)


class EventDecoder:
    """The iodd given with an event callback: it decodes each event for the callback."""
    connected = True

    def _parseEvent(self, drvev, port, dioEvent, narg):
        return drvev, None


def test_the_typed_operations_take_what_their_stubs_accept(simulated):
    """Calls with the kinds of values the stubs admit, on the simulated family."""
    base, master, device = simulated
    samples = []

    def take(sample):  # a function: what streamProcessDataStart takes for a callback in place of a file name
        samples.append(sample)

    Kavrel = _KavrelBase.Kavrel
    device.streamProcessDataStart(take, sampleTimeMs=20)
    table = device.streamProcessDataStop(maxNumber=2)
    assert len(table.rows) == 2 and samples and all(isinstance(s, dict) for s in samples)
    master.streamProcessDataStart(1, take, 20)
    master.streamProcessDataStop(1, maxNumber=2)
    assert device.read(24, 0, True, None) is not None
    assert Halvix.NotSupportedError(None).message
    master.setEventCallback(1, lambda *event: None, EventDecoder())
    master.setEventCallback(None, None)
    device.setEventCallback(lambda *event: None, EventDecoder())
    master.triggerEvent(1, 0x8CA0, Kavrel.EventType.WARNING, Kavrel.EventMode.APPEARED, Kavrel.EventSource.DEVICE,
                        0.0)
    device.triggerEvent(0x8CA0, Kavrel.EventType.WARNING, Kavrel.EventMode.APPEARED, Kavrel.EventSource.DEVICE)
    assert isinstance(master.getEventCollection(None), list) and isinstance(device.getEventCollection(), list)
    page1, pd_in, pd_out, cycle = master.readPage1(1, None, True)
    assert isinstance(page1, dict) and isinstance(pd_in, int) and isinstance(pd_out, int)
    assert master.readDigitalInput(1, None) in (0, 1) and master.readDigitalInput([1, 2], None) in ([0, 0], [0, 1],
                                                                                                  [1, 0], [1, 1])
    master.writeDigitalOutput(1, True, None)
    master.writeSioOutput([1], [0], None)
    device.writeDigitalOutput(1)
    assert isinstance(device.getWriteDigitalOutput(), int) and isinstance(device.readSioInput(), int)
    record = master.getDataStorage(1)
    assert isinstance(record, tuple) and len(record) == 6
    master.setDataStorage(1, *record)
    mode = master.getPortMode(1)
    assert isinstance(mode, _KavrelBase.IoddMasterDriver.Mode)
    config = master.getPortConfig(1)
    master.setPortConfig(1, config["modeCQ"], config["modeDIO"], config["inBytes"], config["outBytes"],
                         lastPort=True)
    assert isinstance(master.getDeviceInfo(1), dict) and isinstance(device.getDeviceInfo(range(16, 18)), dict)
    assert isinstance(master.getStatusEventAvailable(1), bool) and isinstance(device.getStatusPdInvalid(), bool)
    assert isinstance(master.transferProcessData(1, b"\x00\x00", None), (bytes, bytearray))
    assert isinstance(master.transferProcessData([1], [b"\x00\x00"], None), list)
    device.setWriteProcessDataValid(True)
    master.setReadDigitalInput(1, [0, 1])
    device.setReadSioInput(lambda count: count % 2)


# Both type checkers over the stubs: minutes on a loaded machine.
@pytest.mark.timeout(900)
def test_a_mistake_in_the_guides_simulator_snippet_is_flagged_by_both_checkers(tmp_path):
    if importlib.util.find_spec("mypy") is None or type_check.pyright_command() is None:
        pytest.skip("mypy and pyright are needed")
    with open(type_check.GUIDE, encoding="utf-8") as f:
        text = f.read()
    planted = "device.connect()\ndevice.wrte(24, 0, b\"bench\")\n"
    assert text.count("device.connect()\n```") >= 1
    guide = tmp_path / "guide.md"
    guide.write_text(text.replace("device.connect()\n```", planted + "```", 1), encoding="utf-8")
    ran, problems = type_check.check(str(tmp_path / "out"), guide=str(guide))
    flagged = {p.split(":", 1)[0] for p in problems if "wrte" in p}
    assert flagged == {"mypy", "pyright"}, problems
