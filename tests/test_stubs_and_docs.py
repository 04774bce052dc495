"""The type stubs and py.typed shipped beside the modules, and the documentation texts of the operations a
user calls first."""
import ast
import importlib
import inspect
import os
import site
import subprocess
import sys

import pytest

import tarnvik.base as pkg
from tarnvik.base import _Kavrel as K, _KavrelBase as KB

MODULES = ["Halvix", "_KavrelBase", "_KavrelSim", "_Kavrel"]
PKG_DIR = os.path.dirname(pkg.__file__)


def stub(name):
    with open(os.path.join(PKG_DIR, name + ".pyi"), encoding="utf-8") as f:
        return ast.parse(f.read())


def test_the_package_is_marked_typed():
    assert os.path.isfile(os.path.join(PKG_DIR, "py.typed"))


@pytest.mark.parametrize("name", MODULES)
def test_every_class_of_a_module_is_in_its_stub(name):
    module = importlib.import_module("tarnvik.base." + name)
    own = {n for n, v in vars(module).items()
           if isinstance(v, type) and v.__module__ == module.__name__ and v.__qualname__ == n}
    stubbed = {node.name for node in stub(name).body if isinstance(node, ast.ClassDef)}
    assert own and own <= stubbed, sorted(own - stubbed)


def method_stub(module, cls, name):
    for node in stub(module).body:
        if isinstance(node, ast.ClassDef) and node.name == cls:
            for item in node.body:
                if isinstance(item, ast.FunctionDef) and item.name == name:
                    return item
    raise AssertionError("%s.%s not in the stub of %s" % (cls, name, module))


@pytest.mark.parametrize("module, cls, name", [
    ("_KavrelBase", "IoddBaseDriver", "getMaster"),
    ("_KavrelBase", "IoddMasterDriver", "read"),
    ("_KavrelBase", "IoddMasterDriver", "streamProcessDataStart"),
    ("_Kavrel", "TmgMasterDriver", "write"),
    ("_KavrelSim", "Sim", "plugin"),
])
def test_a_stubbed_operation_has_the_parameters_of_the_module(module, cls, name):
    func = vars(getattr(importlib.import_module("tarnvik.base." + module), cls))[name]
    params = list(inspect.signature(func).parameters.values())
    node = method_stub(module, cls, name)
    args = node.args
    names = [a.arg for a in args.posonlyargs + args.args] + [a.arg for a in args.kwonlyargs]
    names += [a.arg for a in (args.vararg, args.kwarg) if a is not None]
    assert sorted(names) == sorted(p.name for p in params)
    required = len(args.posonlyargs + args.args) - len(args.defaults)
    assert required == sum(p.default is p.empty and p.kind == p.POSITIONAL_OR_KEYWORD for p in params)


def test_a_family_operation_is_stubbed_with_its_text():
    assert K.TmgMasterDriver.read.__doc__
    assert ast.get_docstring(method_stub("_Kavrel", "TmgMasterDriver", "read")) == inspect.cleandoc(K.TmgMasterDriver.read.__doc__)


def test_a_type_checker_uses_the_stubs(tmp_path):
    pytest.importorskip("mypy")
    (tmp_path / "use.py").write_text(
        "from tarnvik.base import _Kavrel\n"
        "base = _Kavrel.TmgIpBaseDriver()\n"
        "base.getMaster()\n"
        "base.getMaster('127.0.0.1', connect=True, speed=1)\n")
    root = os.path.dirname(os.path.dirname(PKG_DIR))
    env = dict(os.environ)
    if root not in site.getsitepackages() + [site.getusersitepackages()]:
        env["MYPYPATH"] = root
    done = subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"),
                           "--namespace-packages", "--no-error-summary", str(tmp_path / "use.py")],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=300)
    assert 'Missing positional argument "target"' in done.stdout, done.stdout + done.stderr
    assert 'Unexpected keyword argument "speed"' in done.stdout, done.stdout + done.stderr


FIRST_USED = [
    (KB.IoddBaseDriver, "getMaster", ["target", "options", "connect", "Returns", "Raises"]),
    (KB.IoddMasterDriver, "connect", ["options", "Raises"]),
    (KB.IoddMasterDriver, "read", ["index", "port", "Returns", "IOLinkException"]),
    (KB.IoddMasterDriver, "write", ["index", "port", "data", "IOLinkException"]),
    (KB.IoddMasterDriver, "readProcessData", ["port", "Returns", "Raises"]),
    (KB.IoddMasterDriver, "writeProcessData", ["pdOut", "Raises"]),
    (KB.IoddMasterDriver, "readEvent", ["port", "timeout", "Returns"]),
    (KB.Kavrel, "connect", ["options", "iodd", "Raises"]),
    (KB.Kavrel, "read", ["index", "Returns", "IOLinkException"]),
    (KB.Kavrel, "write", ["index", "data", "IOLinkException"]),
    (KB.Kavrel, "readProcessData", ["Returns", "Raises"]),
    (KB.Kavrel, "writeProcessData", ["pdOut", "Raises"]),
    (KB.CommonDrv, "readProcessData", ["Returns", "Raises"]),
    (KB.CommonDrv, "writeProcessData", ["pdOut", "Raises"]),
    (KB.Kavrel, "readEvent", ["Returns"]),
    (KB.Kavrel, "streamProcessDataStart", ["sampleTimeMs", "filename"]),
    (KB.Kavrel, "streamProcessDataStop", ["maxNumber", "maxDurationSecs", "Returns"]),
]


@pytest.mark.parametrize("cls, name, words", FIRST_USED, ids=["%s.%s" % (c.__name__, n) for c, n, _ in FIRST_USED])
def test_first_used_operations_say_arguments_result_and_exceptions(cls, name, words):
    doc = vars(cls)[name].__doc__ or ""
    assert [w for w in words if w not in doc] == []


@pytest.mark.parametrize("obj, text", [
    (lambda: K.Iq2CommDriver, "IQ2 communication driver."),
    (lambda: K.Iq2MasterDriver, "IQ2 master communication driver."),
    (lambda: vars(K.NubixBleMasterDriver)["create"].__func__, "The correct way to init + connect."),
])
def test_documentation_texts(obj, text):
    # A driver class says more after its own line: what it is for and how to get one.
    assert obj().__doc__.split("\n\n")[0] == text
