"""Writes type stubs (.pyi) for the built extension modules from the signatures they expose.

Usage: gen_stubs.py OUT_DIR MODULE...   (the modules are imported, so their folder must be importable)
       gen_stubs.py --check MODULE...  lists what of stub_types.py the modules no longer match; exit code 1 then
       gen_stubs.py --unless-missing OUT_DIR MODULE...  as the first, but a run-time package the modules import
                                        and this interpreter lacks is named in one line, and no stub written

The modules carry names, kinds and defaults of parameters, not types: stub_types.py gives the types of what a
user calls (the drivers, devices, records and services), and what it does not type is `Any`. What a user reads of
an instance lives in its `__dict__`: stub_types.py lists it, and only the classes whose instances make attributes by
name (stub_types.OPEN) answer unknown ones, with `Any` through `__getattr__`. The C++ state of a holder sits in a
slot of its class (`__slots__`, such as `_tvState`), which no user reads: the stubs leave the slots out. The options
of each family are TypedDicts of _KavrelBase's stub, which exist for the type checkers only.
"""
import enum
import importlib
import inspect
import keyword
import math
import os
import re
import shlex
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import stub_types  # noqa: E402

SKIP = {"__doc__", "__module__", "__qualname__", "__dict__", "__weakref__", "__slots__", "__annotations__",
        "__firstlineno__", "__static_attributes__", "__orig_bases__", "__parameters__", "__new__",
        "__init_subclass__", "__class_getitem__", "__subclasshook__", "__hash__", "__getattr__"}
PACKAGE = "tarnvik.base."
SIMPLE = {bool: "bool", int: "int", float: "float", str: "str", bytes: "bytes", type(None): "_Any",
          dict: "dict[_Any, _Any]", list: "list[_Any]", tuple: "tuple[_Any, ...]", set: "set[_Any]"}
# A class of the package in a type of stub_types.py.
TYPE_NAME = re.compile(r"\b(Halvix|_KavrelBase|_KavrelSim|_Kavrel)\.([A-Za-z_][\w.]*)")
FAMILY_LIST = ("_Kavrel", "driverlist")


def ident(name):
    return name.isidentifier() and not keyword.iskeyword(name)


def full(cls):
    """`Module.Class`, as stub_types.py names a class of the package."""
    return cls.__module__.rsplit(".", 1)[-1] + "." + cls.__qualname__


def docstring(doc, indent):
    if not doc or '"""' in doc or doc.endswith('"'):
        return []
    doc = inspect.cleandoc(doc).replace("\\", "\\\\")
    lines = doc.split("\n")
    if len(lines) == 1:
        return [indent + '"""' + lines[0] + '"""']
    return [indent + '"""' + lines[0]] + [(indent + ln) if ln else "" for ln in lines[1:]] + [indent + '"""']


def unwrap(value):
    return value.__func__ if isinstance(value, (staticmethod, classmethod)) else value


def package_classes():
    """Every class of the loaded modules of the package, nested ones included."""
    out = []
    pending = [v for name, m in list(sys.modules.items()) if name.startswith(PACKAGE)
               for v in vars(m).values() if isinstance(v, type)]
    while pending:
        cls = pending.pop()
        if cls not in out and cls.__module__.startswith(PACKAGE):
            out.append(cls)
            pending += [v for v in vars(cls).values() if isinstance(v, type)]
    return out


def hybrid(value):
    """Whether a method takes anything: (self, *args, **kwargs), as the coroutine operations callable from any
    thread do."""
    try:
        params = list(inspect.signature(value).parameters.values())
    except (TypeError, ValueError):
        return False
    return [p.kind for p in params] == [inspect.Parameter.POSITIONAL_OR_KEYWORD, inspect.Parameter.VAR_POSITIONAL,
                                        inspect.Parameter.VAR_KEYWORD]


def families():
    """{family base driver class: its master driver class}, {device driver class: (base, master)}, from the
    device driver classes that name the families."""
    bases, devices = {}, {}
    try:
        driver_list = getattr(importlib.import_module(PACKAGE + FAMILY_LIST[0]), FAMILY_LIST[1])
    except ImportError:
        return bases, devices
    for dev in driver_list:
        base, master = dev.getBaseDriverType(), dev.getMasterDriverType()
        bases[base] = master
        devices[dev] = (base, master)
    return bases, devices


class Types:
    """The entries of stub_types.py that apply to a class, with the family classes the modules name."""

    def __init__(self):
        self.family_bases, self.family_devices = families()
        self.family_masters = {m: b for b, m in self.family_bases.items()}
        self.ops = {name: dict(ops) for name, ops in stub_types.OPS.items()}
        self.members = {name: dict(m) for name, m in stub_types.MEMBERS.items()}
        by_name = {full(cls): cls for cls in package_classes()}
        for cname, ops in stub_types.option_params().items():
            cls = by_name.get(cname)
            for name, params in ops.items():
                op = self.op(cls, name) if cls is not None else None
                if op is not None:
                    self.ops.setdefault(cname, {})[name] = stub_types.Op(op.result, op.variants,
                                                                          **dict(op.params, **params))
        for base, master in self.family_bases.items():
            ops = self.ops.setdefault(full(base), {})
            for name in ("getMaster", "connect"):
                op = self.op(base, name)
                if op is not None:
                    ops[name] = stub_types.Op(full(master), op.variants, **op.params)
            self.members.setdefault(full(master), {})["baseDrv"] = full(base)
        for dev, (base, master) in self.family_devices.items():
            self.members.setdefault(full(dev), {}).update(baseDrv=full(base), master=full(master))
        # A master's command set: one of the command classes its class holds (none until it connects).
        commands = getattr(sys.modules.get(PACKAGE + "Halvix"), "MasterCommands", None)
        for cls in package_classes() if commands is not None else ():
            own = [full(v) for v in vars(cls).values() if isinstance(v, type) and issubclass(v, commands)]
            if own and full(cls) not in stub_types.MEMBERS and "commands" in self.members_of(cls):
                self.members.setdefault(full(cls), {})["commands"] = " | ".join(own + ["None"])
        self.problems = []

    def op(self, cls, name):
        """The entry typing operation `name` of `cls`, or None."""
        for k in cls.__mro__:
            op = self.ops.get(full(k), {}).get(name)
            if op is not None:
                return op
        return None

    def op_names(self, cls):
        return {name for k in cls.__mro__ for name in self.ops.get(full(k), {})}

    def closed(self, cls):
        """Whether the instances of `cls` answer only what the stub states: all but those of stub_types.OPEN."""
        return not any(full(k) in stub_types.OPEN for k in cls.__mro__)

    def members_of(self, cls):
        """What the instances of `cls` carry, by stub_types.py."""
        out = {}
        for k in reversed(cls.__mro__):
            out.update(self.members.get(full(k), {}))
        return out

    def own_members(self, cls):
        return self.members.get(full(cls), {})

    def check(self, modules):
        """What of stub_types.py the loaded modules do not match."""
        loaded = {m.__name__.rsplit(".", 1)[-1] for m in modules}
        out = []
        classes = package_classes()

        def lookup(name):
            mod, _, qual = name.partition(".")
            if mod not in loaded:
                return None, False
            obj = sys.modules[PACKAGE + mod]
            for part in qual.split("."):
                obj = getattr(obj, part, None)
            return obj, True

        for table, what in ((stub_types.OPS, "operations"), (stub_types.PROPERTIES, "properties"),
                            (stub_types.MEMBERS, "members"), (stub_types.BASES, "bases"),
                            ({name: {} for name in stub_types.OPEN}, "open classes")):
            for cname, entries in table.items():
                cls, known = lookup(cname)
                if not known:
                    continue
                if not isinstance(cls, type):
                    out.append("%s (%s): no such class" % (cname, what))
                    continue
                if what in ("members", "bases", "open classes"):
                    continue
                for name, entry in entries.items():
                    value = inspect.getattr_static(cls, name, None)
                    if what == "properties":
                        if not isinstance(value, property):
                            out.append("%s.%s: no such property" % (cname, name))
                        continue
                    if value is None:
                        out.append("%s.%s: no such operation" % (cname, name))
                        continue
                    # The parameters of the operation in this class and in its subclasses.
                    params = set()
                    for sub in classes:
                        if issubclass(sub, cls) and name in vars(sub):
                            try:
                                params |= set(inspect.signature(unwrap(vars(sub)[name])).parameters)
                            except (TypeError, ValueError):
                                out.append("%s.%s: no signature" % (full(sub), name))
                    named = set(entry.params)
                    for types, required, _ in entry.variants:
                        named |= set(types) | set(required)
                    out += ["%s.%s: no parameter %s" % (cname, name, p) for p in sorted(named - params)]
        return out + self.problems


class Writer:
    def __init__(self, module, types):
        self.module = module
        self.types = types
        self.imports = {}

    def ref(self, obj):
        """The expression that names the class `obj` in the stub."""
        mod = obj.__module__
        qual = obj.__qualname__
        if "<" in qual:
            return "_Any"
        if mod == "builtins":
            return qual
        if mod == self.module.__name__:
            return qual
        alias = "_m_" + mod.replace(".", "_")
        self.imports[mod] = alias
        return alias + "." + qual

    def type(self, text):
        """A type of stub_types.py as this stub names it."""
        def name(m):
            mod = PACKAGE + m.group(1)
            if mod == self.module.__name__:
                return m.group(2)
            alias = "_m_" + mod.replace(".", "_")
            self.imports[mod] = alias
            return alias + "." + m.group(2)
        return TYPE_NAME.sub(name, text)

    def default(self, value):
        """A default as the stub states it: the value where it has a literal, else `...`."""
        if value is None or type(value) in (bool, int, str, bytes, range):
            return repr(value)
        if type(value) is float:
            return repr(value) if math.isfinite(value) else "..."
        if isinstance(value, enum.Enum) and type(value).__module__.startswith(PACKAGE):
            return "%s.%s" % (self.ref(type(value)), value.name)
        return "..."

    def signature(self, func, first=None, typed=None, where=""):
        """The parameter list of `func`; typed: (op, types of a variant, names that lose their default), with
        the result, else every parameter is `Any`."""
        untyped = "(%s*args: _Any, **kwargs: _Any)" % (first + ", " if first else "")
        try:
            sig = inspect.signature(func)
        except (TypeError, ValueError):
            if typed:
                self.types.problems.append("%s: no signature" % where)
            return untyped
        op, vtypes, required = typed or (None, {}, ())
        parts = []
        star = False
        slash = False
        params = list(sig.parameters.values())
        for i, p in enumerate(params):
            if not ident(p.name):
                return untyped
            if p.kind == p.POSITIONAL_ONLY:
                slash = True
            elif slash:
                parts.append("/")
                slash = False
            if i == 0 and first:
                parts.append(p.name)
                continue
            kind = "_Any"
            if op is not None:
                kind = vtypes.get(p.name) or op.params.get(p.name) or stub_types.PARAMS.get(p.name)
                if kind is None:
                    self.types.problems.append("%s: no type for parameter %s" % (where, p.name))
                    kind = "_Any"
                kind = self.type(kind)
            if p.kind == p.VAR_POSITIONAL:
                parts.append("*%s: %s" % (p.name, kind))
                star = True
            elif p.kind == p.VAR_KEYWORD:
                parts.append("**%s: %s" % (p.name, kind))
            else:
                if p.kind == p.KEYWORD_ONLY and not star:
                    parts.append("*")
                    star = True
                default = p.default is not p.empty and p.name not in required
                parts.append("%s: %s%s" % (p.name, kind, " = " + self.default(p.default) if default else ""))
        if slash:
            parts.append("/")
        return "(" + ", ".join(parts) + ")"

    def function(self, name, func, indent, decorator=None, first=None, cls=None, op=None, params_of=None):
        decorators = [indent + "@" + decorator] if decorator else []
        doc = getattr(func, "__doc__", None)
        for base in cls.__mro__[1:] if cls is not None and not doc else ():
            if name in vars(base):  # an override without a text of its own takes the one it overrides
                doc = getattr(vars(base)[name], "__doc__", None)
                break
        doc = docstring(doc, indent + "    ")
        where = "%s.%s" % (full(cls), name) if cls is not None else name
        sig_func = func if params_of is None else params_of
        if op is None:
            result = "None" if name in ("__init__", "__setattr__", "__delattr__") else "_Any"
            heads = [(decorators, self.signature(sig_func, first), result)]
        elif not op.variants:
            heads = [(decorators, self.signature(sig_func, first, (op, {}, ()), where), op.result)]
        else:
            heads = [([indent + "@_overload"] + decorators,
                      self.signature(sig_func, first, (op, types, required), where), res)
                     for types, required, res in op.variants]
        out = []
        for decs, sig, result in heads:
            head = "%sdef %s%s -> %s:" % (indent, name, sig, self.type(result))
            out += decs + ([head] + doc + [indent + "    ..."] if doc else [head + " ..."])
        return out

    def method(self, cls, name, value, inner):
        """A method, static or class method of `cls` (value as in the class's namespace)."""
        op = self.types.op(cls, name)
        if hybrid(value):
            # A coroutine made callable from any thread takes what the operation it overrides takes.
            later = [vars(k)[name] for k in cls.__mro__[1:] if name in vars(k) and not hybrid(vars(k)[name])]
            if later:
                return self.function(name, value, inner, first="self", cls=cls, op=op, params_of=later[0])
        if isinstance(value, staticmethod):
            return self.function(name, value.__func__, inner, "staticmethod", cls=cls, op=op)
        if isinstance(value, classmethod):
            return self.function(name, value.__func__, inner, "classmethod", first="cls", cls=cls, op=op)
        return self.function(name, value, inner, first="self", cls=cls, op=op)

    def data(self, name, value, indent):
        kind = SIMPLE.get(type(value), "_Any")
        return [indent + "%s: %s" % (name, kind)]

    def klass(self, cls, indent):
        bases = [self.ref(b) for b in cls.__bases__ if b is not object]
        bases = [self.type(b) for b in stub_types.BASES.get(full(cls), [])] or bases
        meta = type(cls)
        head = indent + "class %s(%s):" % (cls.__name__, ", ".join(bases)) if bases else indent + "class %s:" % cls.__name__
        inner = indent + "    "
        body = docstring(cls.__dict__.get("__doc__"), inner)
        is_enum = isinstance(cls, enum.EnumMeta)
        members = self.types.own_members(cls)
        body += [inner + "%s: %s" % (name, self.type(kind)) for name, kind in members.items()]
        props = stub_types.PROPERTIES.get(full(cls), {})
        slots = vars(cls).get("__slots__", ())
        slots = (slots,) if isinstance(slots, str) else tuple(slots)
        for name, value in list(vars(cls).items()):
            if name in SKIP or not ident(name) or name in members or name in slots:
                continue
            if is_enum and isinstance(value, cls):
                body.append(inner + "%s = %s" % (name, repr(value.value) if type(value.value) in (int, str) else "..."))
            elif is_enum and name.startswith("_") and not name.startswith("__"):
                continue
            elif isinstance(value, (staticmethod, classmethod)):
                body += self.method(cls, name, value, inner)
            elif isinstance(value, property):
                kind = self.type(props.get(name, "_Any"))
                body += [inner + "@property", inner + "def %s(self) -> %s: ..." % (name, kind)]
                if value.fset is not None:
                    body += [inner + "@%s.setter" % name, inner + "def %s(self, value: %s) -> None: ..." % (name, kind)]
            elif isinstance(value, type):
                if value.__qualname__ == cls.__qualname__ + "." + name and value.__module__ == cls.__module__:
                    body += self.klass(value, inner)
                else:
                    body.append(inner + "%s: type[%s]" % (name, self.ref(value)))
            elif callable(value) and hasattr(value, "__get__") and not isinstance(value, meta):
                body += self.method(cls, name, value, inner)
            else:
                body += self.data(name, value, inner)
        # A typed operation that this class inherits with another type than its owner gives it (a family's
        # master class, a typed operation from an untyped mixin) is stated here again.
        for name in sorted(self.types.op_names(cls) - set(vars(cls))):
            owner = next((k for k in cls.__mro__ if name in vars(k)), None)
            if owner is not None and self.types.op(owner, name) is not self.types.op(cls, name):
                body += self.method(cls, name, vars(owner)[name], inner)
        if getattr(cls, "__dictoffset__", 0) and not is_enum and not self.types.closed(cls):
            body.append(inner + "def __getattr__(self, name: str) -> _Any: ...")
        elif any("__getattr__" in vars(k) for k in cls.__mro__[1:] if not k.__module__.startswith(PACKAGE)):
            # A base of another package answers any attribute: the stub takes that back.
            body.append(inner + "__getattr__: None  # type: ignore[assignment]")
        if not body:
            body = [inner + "..."]
        return [head] + body

    def typed_dicts(self):
        """The TypedDicts of the options, where this module's stub holds them."""
        if self.module.__name__ != PACKAGE + stub_types.OPTIONS_MODULE:
            return []
        out = []
        for name, keys in stub_types.typed_dicts():
            items = ", ".join("%r: %s" % (key, self.type(kind)) for key, kind in keys.items())
            out.append("%s = _TypedDict(%r, {%s}, total=False)" % (name, name, items))
        return [""] + out + [""]

    def write(self):
        body = self.typed_dicts()
        for name, value in list(vars(self.module).items()):
            if name.startswith("__") or not ident(name):
                continue
            if isinstance(value, type):
                if value.__module__ == self.module.__name__ and value.__qualname__ == name:
                    body += [""] + self.klass(value, "") + [""]
                elif value.__module__.startswith(PACKAGE):
                    body.append("%s = %s" % (name, self.ref(value)))
                # else a class the module imported: not part of its interface
            elif inspect.ismodule(value):
                continue
            elif callable(value):
                body += self.function(name, value, "")
            else:
                body += self.data(name, value, "")
        # The classes override operations with other parameters, as the modules do.
        head = ["# Generated from the built module's signatures and tools/stub_types.py; do not edit.",
                '# mypy: disable-error-code="override, misc"',
                "from collections.abc import Callable as _Callable, Coroutine as _Coroutine, Mapping as _Mapping, "
                "Sequence as _Sequence",
                "from typing import Any as _Any, Literal as _Literal, NoReturn as _NoReturn, TypedDict as _TypedDict, "
                "overload as _overload"]
        head += ["import %s as %s" % (mod, alias) for mod, alias in sorted(self.imports.items())]
        return "\n".join(head + [""] + body).rstrip("\n") + "\n"


def missing_package(error):
    """The line that names the run-time package the modules need and how to install the modules' packages."""
    import tomllib
    with open(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "pyproject.toml"),
              "rb") as f:
        needs = tomllib.load(f)["project"]["dependencies"]
    return ("gen_stubs: no type stubs written: the modules import %s, which %s lacks; %s -m pip install %s "
            "installs what they import" % (error.name, sys.executable, shlex.quote(sys.executable),
                                           " ".join(shlex.quote(n) for n in needs)))


def main(argv):
    unless_missing = argv[1] == "--unless-missing"
    if unless_missing:
        argv = argv[:1] + argv[2:]
    check = argv[1] == "--check"
    out_dir = None if check else argv[1]
    try:
        modules = [importlib.import_module(name) for name in argv[2:]]
    except ModuleNotFoundError as e:
        if not unless_missing or (e.name or PACKAGE).startswith(PACKAGE.split(".")[0]):
            raise
        print(missing_package(e), file=sys.stderr)
        return 0
    types = Types()
    for module in modules:
        text = Writer(module, types).write()
        if check:
            continue
        path = os.path.join(out_dir, module.__name__.rsplit(".", 1)[-1] + ".pyi")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)
    problems = types.check(modules)
    for line in problems:
        print("gen_stubs: %s" % line, file=sys.stderr)
    return 1 if check and problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
