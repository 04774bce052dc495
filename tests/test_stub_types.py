"""The typed stubs: every name they state exists in the built modules with the same parameters, the type table
matches the modules, and strict type checkers pass the common calls and flag the usual mistakes."""
import ast
import importlib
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
        """ % argv)
    assert os.listdir(tmp_path) == []
    if mode:
        assert done.returncode == 0 and done.stderr.count("\n") == 1, done.stderr
        assert "prettytable" in done.stderr and "-m pip install" in done.stderr and "urllib3" in done.stderr
    else:
        assert done.returncode != 0 and "ModuleNotFoundError" in done.stderr
