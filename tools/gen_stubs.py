"""Writes type stubs (.pyi) for the built extension modules from the signatures they expose.

Usage: gen_stubs.py OUT_DIR MODULE...   (the modules are imported, so their folder must be importable)

Every parameter and result is `Any`: the modules carry names, kinds and defaults, not types. Instance
state lives in each instance's `__dict__`, so every class whose instances have one answers unknown
attributes with `Any` through `__getattr__`.
"""
import enum
import importlib
import inspect
import keyword
import os
import sys

SKIP = {"__doc__", "__module__", "__qualname__", "__dict__", "__weakref__", "__slots__", "__annotations__",
        "__firstlineno__", "__static_attributes__", "__orig_bases__", "__parameters__", "__new__",
        "__init_subclass__", "__class_getitem__", "__subclasshook__", "__hash__", "__getattr__"}
PACKAGE = "tarnvik.base."
SIMPLE = {bool: "bool", int: "int", float: "float", str: "str", bytes: "bytes", type(None): "_Any",
          dict: "dict[_Any, _Any]", list: "list[_Any]", tuple: "tuple[_Any, ...]", set: "set[_Any]"}


def ident(name):
    return name.isidentifier() and not keyword.iskeyword(name)


def docstring(doc, indent):
    if not doc or '"""' in doc or doc.endswith('"'):
        return []
    doc = inspect.cleandoc(doc).replace("\\", "\\\\")
    lines = doc.split("\n")
    if len(lines) == 1:
        return [indent + '"""' + lines[0] + '"""']
    return [indent + '"""' + lines[0]] + [(indent + ln) if ln else "" for ln in lines[1:]] + [indent + '"""']


class Writer:
    def __init__(self, module):
        self.module = module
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

    def signature(self, func, first=None):
        try:
            sig = inspect.signature(func)
        except (TypeError, ValueError):
            return "(%s*args: _Any, **kwargs: _Any)" % (first + ", " if first else "")
        parts = []
        star = False
        slash = False
        params = list(sig.parameters.values())
        for i, p in enumerate(params):
            if not ident(p.name):
                return "(%s*args: _Any, **kwargs: _Any)" % (first + ", " if first else "")
            if p.kind == p.POSITIONAL_ONLY:
                slash = True
            elif slash:
                parts.append("/")
                slash = False
            if i == 0 and first:
                parts.append(p.name)
                continue
            if p.kind == p.VAR_POSITIONAL:
                parts.append("*%s: _Any" % p.name)
                star = True
            elif p.kind == p.VAR_KEYWORD:
                parts.append("**%s: _Any" % p.name)
            else:
                if p.kind == p.KEYWORD_ONLY and not star:
                    parts.append("*")
                    star = True
                parts.append("%s: _Any%s" % (p.name, "" if p.default is p.empty else " = ..."))
        if slash:
            parts.append("/")
        return "(" + ", ".join(parts) + ")"

    def function(self, name, func, indent, decorator=None, first=None, cls=None):
        out = [indent + "@" + decorator] if decorator else []
        doc = getattr(func, "__doc__", None)
        for base in cls.__mro__[1:] if cls is not None and not doc else ():
            if name in vars(base):  # an override without a text of its own takes the one it overrides
                doc = getattr(vars(base)[name], "__doc__", None)
                break
        result = "None" if name in ("__init__", "__setattr__", "__delattr__") else "_Any"
        head = "%sdef %s%s -> %s:" % (indent, name, self.signature(func, first), result)
        doc = docstring(doc, indent + "    ")
        if doc:
            return out + [head] + doc + [indent + "    ..."]
        return out + [head + " ..."]

    def data(self, name, value, indent):
        kind = SIMPLE.get(type(value), "_Any")
        return [indent + "%s: %s" % (name, kind)]

    def klass(self, cls, indent):
        bases = [self.ref(b) for b in cls.__bases__ if b is not object]
        meta = type(cls)
        head = indent + "class %s(%s):" % (cls.__name__, ", ".join(bases)) if bases else indent + "class %s:" % cls.__name__
        inner = indent + "    "
        body = docstring(cls.__dict__.get("__doc__"), inner)
        is_enum = isinstance(cls, enum.EnumMeta)
        for name, value in list(vars(cls).items()):
            if name in SKIP or not ident(name):
                continue
            if is_enum and isinstance(value, cls):
                body.append(inner + "%s = %s" % (name, repr(value.value) if type(value.value) in (int, str) else "..."))
            elif is_enum and name.startswith("_") and not name.startswith("__"):
                continue
            elif isinstance(value, staticmethod):
                body += self.function(name, value.__func__, inner, "staticmethod")
            elif isinstance(value, classmethod):
                body += self.function(name, value.__func__, inner, "classmethod", first="cls")
            elif isinstance(value, property):
                body += [inner + "@property", inner + "def %s(self) -> _Any: ..." % name]
                if value.fset is not None:
                    body += [inner + "@%s.setter" % name, inner + "def %s(self, value: _Any) -> None: ..." % name]
            elif isinstance(value, type):
                if value.__qualname__ == cls.__qualname__ + "." + name and value.__module__ == cls.__module__:
                    body += self.klass(value, inner)
                else:
                    body.append(inner + "%s: type[%s]" % (name, self.ref(value)))
            elif callable(value) and hasattr(value, "__get__") and not isinstance(value, meta):
                body += self.function(name, value, inner, first="self", cls=cls)
            else:
                body += self.data(name, value, inner)
        if getattr(cls, "__dictoffset__", 0) and not is_enum:
            body.append(inner + "def __getattr__(self, name: str) -> _Any: ...")
        if not body:
            body = [inner + "..."]
        return [head] + body

    def write(self):
        body = []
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
        head = ["# Generated from the built module's signatures; do not edit.",
                '# mypy: disable-error-code="override, misc"',
                "from typing import Any as _Any"]
        head += ["import %s as %s" % (mod, alias) for mod, alias in sorted(self.imports.items())]
        return "\n".join(head + [""] + body).rstrip("\n") + "\n"


def main(argv):
    out_dir = argv[1]
    for name in argv[2:]:
        module = importlib.import_module(name)
        text = Writer(module).write()
        path = os.path.join(out_dir, name.rsplit(".", 1)[-1] + ".pyi")
        tmp = path + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            f.write(text)
        os.replace(tmp, path)


if __name__ == "__main__":
    main(sys.argv)
