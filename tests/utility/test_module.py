import importlib
import inspect

import pytest

import tarnvik.base.Halvix as H
from runners import run_python


def test_import_chain_shares_one_utility_module():
    from tarnvik.base import _Kavrel, _KavrelBase, _KavrelSim
    assert _KavrelBase.Halvix is H
    assert _KavrelSim.Halvix is H
    assert _Kavrel.Halvix is H
    assert importlib.import_module("tarnvik.base.Halvix") is H
    assert H.__name__ == "tarnvik.base.Halvix"
    assert H.__test__ == {}


GLOBALS = ["deque", "time", "datetime", "re", "hashlib", "threading", "array", "traceback", "sys", "json",
           "copy", "importlib", "packaging", "np", "prettytable", "urllib3", "_http"]
FUNCTIONS = ["checkModuleVersion", "equals", "notequals", "toHex", "toHexDelim", "undefIfNone", "dict_depth",
             "postUrl", "readUrl", "postUrlNoException", "readUrlNoException", "format_exception", "is_list",
             "is_int_list", "is_str_list", "is_list_none", "matlabConvert", "isMatlabNaming", "find_line_data",
             "filesha256", "getRootNamespace", "getRootSchema", "getModuleVersions", "parseMseqCapability",
             "dictRename", "dictRenameCapitals", "dictReplace", "_convertToAscii", "_dictMatlabReplace",
             "_convertMatlabFieldName"]
CLASSES = ["DeviceStatus", "IoddDev", "IoddEvent", "_IoddVarAccess", "_IoddSysAccess", "AccessLocks",
           "DeviceContent", "MasterCommands", "RepeatTimer", "ProcessDataStreamTable", "Stat", "StatMs",
           "StatSec", "StatMerge", "BaseStatistics", "Statistics", "MasterStatistics", "DevStatistics",
           "ConnStatistics", "DriverOptions", "CommonDriverManager", "Logger", "ErrorHandler",
           "NotImplementedAbstract"]


def test_globals_functions_and_classes_in_order():
    names = [n for n in vars(H) if not n.startswith("__")]
    assert names[:len(GLOBALS)] == GLOBALS
    assert names[len(GLOBALS):len(GLOBALS) + len(FUNCTIONS)] == FUNCTIONS
    rest = names[len(GLOBALS) + len(FUNCTIONS):]
    assert rest[:len(CLASSES)] == CLASSES
    assert len(rest) == 56 and list(vars(H))[-1] == "__test__"
    import collections, importlib.metadata, packaging.version, prettytable, urllib3.util, threading
    assert H.deque is collections.deque and H.threading is threading and H.prettytable is prettytable
    assert H.importlib.metadata is importlib.metadata and H.packaging.version is packaging.version
    assert H.urllib3.util is urllib3.util


def test_classes_belong_to_the_module():
    for name in CLASSES:
        cls = getattr(H, name)
        assert cls.__module__ == "tarnvik.base.Halvix" and cls.__qualname__ == name and cls.__doc__


BLOCK = (
    "import sys, importlib.abc\n"
    "class Block(importlib.abc.MetaPathFinder):\n"
    "    def find_spec(self, name, path, target=None):\n"
    "        if name.split('.')[0] == %r:\n"
    "            raise ImportError('blocked ' + name)\n"
    "sys.meta_path.insert(0, Block())\n"
)


def run_blocked(package, body):
    return run_python(BLOCK % package + body, plotting=True)


def test_without_numpy_np_is_none():
    r = run_blocked("numpy", "import tarnvik.base.Halvix as H\nprint(H.np)\n")
    assert r.returncode == 0 and r.stdout.strip() == "None"


@pytest.mark.parametrize("package", ["prettytable", "urllib3", "packaging"])
def test_missing_required_package_fails_every_module(package):
    body = (
        "for mod in ('Halvix', '_KavrelBase', '_Kavrel'):\n"
        "    try:\n"
        "        __import__('tarnvik.base.' + mod)\n"
        "    except ImportError as e:\n"
        "        print('ImportError', e)\n"
        "    else:\n"
        "        print('loaded', mod)\n"
    )
    r = run_blocked(package, body)
    assert r.returncode == 0
    lines = r.stdout.splitlines()
    assert len(lines) == 3 and all(l.startswith("ImportError blocked " + package) for l in lines), r.stdout


@pytest.mark.parametrize("name", FUNCTIONS)
def test_functions_are_plain_module_functions(name):
    f = getattr(H, name)
    assert f.__name__ == name and f.__module__ == "tarnvik.base.Halvix"
    inspect.signature(f)
