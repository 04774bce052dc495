"""The function type behind every method: binding, errors, collection, weak references, pickling."""
import copy
import gc
import inspect
import pickle
import types
import weakref

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
O = "\udc80"


class NamedStr(str):
    pass


def twin_of(func, sig):
    """A Python function with the signature `sig` that passes its bound arguments on to `func`.

    It carries the qualified name and module of `func`, so CPython's own binding errors read as ours must.
    """
    params = inspect.signature(eval("lambda " + sig[1:-1] + ": 0")).parameters.values()
    forward = ", ".join("*" + p.name if p.kind is p.VAR_POSITIONAL else
                        "**" + p.name if p.kind is p.VAR_KEYWORD else
                        p.name + "=" + p.name if p.kind is p.KEYWORD_ONLY else p.name for p in params)
    ns = {"target": func}
    exec("def twin" + sig + ":\n    return target(" + forward + ")", ns)
    twin = ns["twin"]
    twin.__qualname__, twin.__module__ = func.__qualname__, func.__module__
    return twin


def outcome(call, args=(), kwargs={}):
    try:
        return "ok", call(*args, **kwargs)
    except Exception as e:
        return type(e), str(e)


def timer_state(make):
    t = H.RepeatTimer.__new__(H.RepeatTimer)
    r = make(t)
    return r, t.name, t.interval, t.function, t._logger, t.args, t.kwargs


def error_state(make):
    e = H.VarneloException.__new__(H.VarneloException)
    r = make(e)
    return r, e.args, vars(e)


# Each function: what to call, its signature, how a call's effect is observed, and the calls.
FUNCTIONS = {
    "defaults": (H.toHexDelim, "(arr, delim='')", None, [
        (([1, 2],), {}), (([1, 2], ":"), {}), ((), {"arr": [1], "delim": "-"}), ((), {"delim": "-", "arr": [1]}),
        ((), {}), ((), {"delim": ":"}), (([1], ":", "x"), {}), (([1], ":", "x", "y"), {}),
        (([1],), {"bad": 1}), (([1], ":", "x"), {"bad": 1}), (([1], ":", "x"), {"arr": 1}),
        (([1],), {"arr": [2]}), (([1],), {O: 1}), (([1],), {"delim": O, O: 1}), (([1],), {1: 2}),
        # Names equal to the parameters' but not the same objects: made at run time, or of a str subclass.
        ((), {"".join(["ar", "r"]): [1], "".join(["del", "im"]): ":"}), (([1],), {NamedStr("delim"): ":"}),
        (([1],), {"".join(["ar", "r"]): [2]}),
    ]),
    "varkw": (K.IoddBaseDriver.optionsCopy, "(options, **kwargs)", None, [
        (({"a": 1},), {}), (({"a": 1},), {"b": 2}), ((), {"options": {"a": 1}, "b": 2}),
        (({},), {O: 1, "options2": 3}), ((), {"b": 2}), (({}, {}), {}), (({}, {}), {"b": 1}),
        (({},), {"options": {}}), (({}, {}), {"options": {}}),
    ]),
    "varargs and varkw, bound": (H.RepeatTimer.__init__,
                                 "(self, name, interval, function, logger=None, *args, **kwargs)", timer_state, [
        (("n", 1.5, print), {}), (("n", 1.5, print, None, 1, 2), {"x": 3}), (("n",), {}), ((), {}),
        ((), {"name": "n", "interval": 1, "function": print, "logger": 5, "args": 7}),
        (("n", 1, print, None, 1), {"name": "m"}), (("n",), {"interval": 1, "function": print, "self": 2}),
        (("n", 1), {"logger": 3}),
    ]),
    "bound method with defaults": (H.VarneloException.__init__, "(self, message, code=-1)", error_state, [
        (("m",), {}), (("m", 3), {}), ((), {"code": 4, "message": "m"}), ((), {}), ((), {"code": 1}),
        (("m", 3, 4), {}), (("m", 3, 4, 5), {}), (("m", 3, 4), {"extra": 1}), (("m",), {"message": "n"}),
        (("m", 3, 4), {"code": 1}),
    ]),
    # The coroutine operation behind the hybrid method binds first; without a loop it then fails the same way.
    "keyword-only": (K.BleMasterDriver.reconnect, "(self, options=None, *, retries=0, delay=3.0)", None, [
        ((object(), {}), {}), ((object(), {}), {"retries": 1}), ((object(),), {"options": {}, "delay": 1}),
        ((object(),), {}), ((object(),), {"retries": 1}), ((object(), {}, 1), {}),
        ((object(), {}, 1), {"retries": 2}), ((object(), {}, 1), {"retries": 2, "delay": 1}),
        ((object(), {}), {"retry": 1}), ((object(),), {"x": 1, "y": 2}),
        ((), {}), ((object(), {}, 1, 2), {"options": 3}),
    ]),
}

CASES = [pytest.param(name, i, id=f"{name}-{i}") for name, (_, _, _, calls) in FUNCTIONS.items()
         for i in range(len(calls))]


@pytest.mark.parametrize("name, index", CASES)
def test_binding_matches_a_python_function(name, index):
    func, sig, observe, calls = FUNCTIONS[name]
    args, kwargs = calls[index]
    if name != "keyword-only":
        assert sig == func.__text_signature__
    twin = twin_of(func, sig)
    if observe is None:
        ours, theirs = outcome(func, args, kwargs), outcome(twin, args, kwargs)
    else:
        # Bound to a fresh instance each, so the method counts `self` as Python's would.
        ours = outcome(observe, [lambda obj: types.MethodType(func, obj)(*args, **kwargs)])
        theirs = outcome(observe, [lambda obj: types.MethodType(twin, obj)(*args, **kwargs)])
    assert ours == theirs


def test_a_caller_cannot_break_the_binder():
    with pytest.raises(TypeError, match="unexpected keyword argument"):
        H.CommonDriverManager().getPorts(**{O: 1})
    with pytest.raises(TypeError, match="multiple values for argument"):
        H.toHex([1], **{"arr": 1})


class Accessed:
    """A host object that keeps a system command of its own accessor."""

    def __init__(self):
        self.valueNames = {"reset": 128, 128: "Device reset"}
        self.cmd = getattr(H._IoddSysAccess(self), "reset")

    def getValue(self, kind, name):
        return self.valueNames[name]

    def sysCmd(self, name):
        return name


def make_hybrid_class():
    class Dev(K.IoddBaseDriver):
        async def op(self):
            return super().op

        op_h = K.hybrid_method(op)

    return Dev


@pytest.mark.parametrize("make", [Accessed, make_hybrid_class], ids=["record accessor", "hybrid class"])
def test_cycles_through_functions_are_collected(make):
    gc.collect()
    refs = [weakref.ref(make()) for _ in range(100)]
    gc.collect()
    assert sum(r() is not None for r in refs) == 0


def test_collected_accessor_still_works_while_referenced():
    a = Accessed()
    gc.collect()
    assert a.cmd() == "reset"


def test_weak_method_of_an_instance():
    e = H.VarneloException("m")
    wm = weakref.WeakMethod(e.__init__)
    assert wm() == e.__init__
    wf = weakref.ref(H.toHex)
    assert wf() is H.toHex
    del e
    gc.collect()
    assert wm() is None


@pytest.mark.parametrize("func", [H.toHex, H.VarneloException.__init__, H.Stat.add, K.IoddBaseDriver.optionsCopy],
                         ids=["function", "init", "method", "static"])
def test_pickled_and_copied_by_qualified_name(func):
    for proto in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(func, proto)) is func
    assert copy.deepcopy(func) is func and copy.copy(func) is func


def test_a_function_not_found_under_its_name_is_not_pickled():
    cmd = Accessed().cmd
    with pytest.raises(pickle.PicklingError):
        pickle.dumps(cmd)


class Looping:
    """A host object that answers every question of its accessor by asking the accessor again."""

    def read(self, name):
        return getattr(self.access, name)

    def getVariableNames(self, **kwargs):
        return dir(self.access)


def test_a_body_reentering_itself_endlessly_is_a_recursion_error():
    host = Looping()
    host.access = H._IoddVarAccess(host)
    with pytest.raises(RecursionError):
        host.access.Temp
    with pytest.raises(RecursionError):
        dir(host.access)


def test_signature_has_the_default_objects():
    sig = inspect.signature(H.ErrorHandler.__init__)
    assert type(sig.parameters["logger"].default) is H.Logger
    assert str(inspect.signature(H.ErrorHandler().handleError)) == "(error, mode=None, errInfo=None)"
    for f in (H.toHex, H.RepeatTimer.__init__, K.IoddBaseDriver.optionsCopy, H.Logger.log):
        assert str(inspect.signature(f)) == f.__text_signature__
