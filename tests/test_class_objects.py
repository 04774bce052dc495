"""Every class of the package that Python can reach, found from the four modules and the objects they hand out:
an instance made by `__new__` alone is whole (its calls give Python errors, never a crash) or `__new__` refuses it
with TypeError; a held member refuses a value at the write with TypeError or ValueError naming it, or holds it as
written; and a copy, shallow or deep, holds its own members or copying raises TypeError.

The classes are walked in a child interpreter, one after the other, so that a crash names the class it came from."""

import json
import os
import subprocess
import sys

import pytest

CHILD = r'''
import copy, gc, json, sys, threading
import tarnvik.base.Halvix as H, tarnvik.base._KavrelBase as B, tarnvik.base._KavrelSim as S, tarnvik.base._Kavrel as K

def module_of(t):
    m = type.__dict__["__module__"].__get__(t, type)
    return m if isinstance(m, str) else ""

def ours(t):
    m = module_of(t)
    return m.startswith("tarnvik") or m == "pybind11_builtins"

def live_objects():
    """Objects the package hands out that no module attribute is: a native socket, a statistic's core, holders."""
    base = K.TmgIpBaseDriver.__new__(K.TmgIpBaseDriver)
    base._threadLock = threading.Lock()
    base._udpTimeout = 0.1
    base.initUdp(0)
    return [base, base._udp, H.Stat(), H.Stat()._core]

def walk(roots):
    found, seen, todo = {}, set(), list(roots)
    while todo:
        v = todo.pop()
        if id(v) in seen:
            continue
        seen.add(id(v))
        types = [type(v)] + ([v] if isinstance(v, type) else [])
        if not isinstance(v, type) and ours(type(v)):
            todo.extend(gc.get_referents(v))
        for t in types:
            for u in t.__mro__:
                if ours(u) and u not in found:
                    found[u] = None
                    for member in vars(u).values():
                        todo.append(member)
                        todo.extend(gc.get_referents(member))
    return found

LIVE = live_objects()
ROOTS = [v for m in (H, B, S, K) for v in vars(m).values()] + LIVE
CLASSES = walk(ROOTS)

def name(t):
    return module_of(t) + "." + t.__qualname__

def held_members(t):
    return [n for k in t.__mro__ for n, v in vars(k).items() if type(v).__name__ == "_Member"]

def holder_names(t):
    return [n for k in t.__mro__ for n, v in vars(k).items() if type(v).__name__ == "_StateSlot"]

def made(t):
    try:
        return t.__new__(t)
    except TypeError:
        return None

def exercise(o):
    """What a caller may do with an object: none of it may crash."""
    for call in (repr, str):
        try:
            call(o)
        except Exception:
            pass
    for op in ("close", "fileno", "gettimeout", "getsockname", "__enter__"):
        fn = getattr(type(o), op, None)
        if callable(fn):
            try:
                fn(o)
            except Exception:
                pass

def check_writes(t, o):
    """A held member refuses a value at the write with TypeError or ValueError naming it, or holds what was written."""
    for m in held_members(t):
        for v in (None, -1, "x", float("nan"), 2 ** 70, [], object()):
            try:
                setattr(o, m, v)
            except (TypeError, ValueError) as e:
                if m not in str(e):
                    return "a write of %r to %s failed without naming it: %r" % (v, m, e)
                continue
            except Exception as e:
                return "a write of %r to %s raised %r" % (v, m, e)
            if getattr(o, m) is not v:
                return "%s holds another value than the %r written" % (m, v)
    return ""

def check_copies(t, o):
    """A copy holds its own members: what is written into one object shows in no other."""
    members = []
    for m in held_members(t):
        try:
            setattr(o, m, object())
        except (TypeError, ValueError, AttributeError):
            continue
        members.append(m)
    for deep in (False, True):
        try:
            c = copy.deepcopy(o) if deep else copy.copy(o)
        except Exception:
            # Refused (TypeError), or a member written above is of a kind the class's copy cannot take.
            continue
        for h in holder_names(t):
            if getattr(c, h, None) is not None and getattr(c, h, None) is getattr(o, h, None):
                return "a copy shares the holder %s" % h
        for m in members:
            mine = getattr(o, m)
            if (getattr(c, m) is mine) == deep:
                return "a %s copy's %s is %s the original's" % ("deep" if deep else "shallow", m,
                                                                  "" if deep else "not")
            setattr(c, m, object())
            if getattr(o, m) is not mine:
                return "a write of %s on a %s copy shows on the original" % (m, "deep" if deep else "shallow")
    return ""

by_name = {name(t): t for t in CLASSES}
if sys.argv[1:] == ["--list"]:
    print(json.dumps(sorted(by_name)))
    LIVE[0].close()
    sys.exit(0)
for n in sys.argv[1:] or sorted(by_name):
    t = by_name[n]
    print("start", json.dumps(n), flush=True)
    o = made(t)
    if o is not None:
        exercise(o)
    samples = [o] if o is not None else []
    samples += [v for v in LIVE if type(v) is t]
    problem = ""
    for s in samples:
        problem = problem or check_writes(t, s) or check_copies(t, s)
    print("done", json.dumps([n, problem]), flush=True)
LIVE[0].close()
'''


def run_child(names=()):
    env = dict(os.environ, PYTHONFAULTHANDLER="1")
    done = subprocess.run([sys.executable, "-c", CHILD, *names], capture_output=True, text=True, env=env,
                          timeout=300)
    started, results = [], {}
    for line in done.stdout.splitlines():
        kind, _, rest = line.partition(" ")
        if kind == "start":
            started.append(json.loads(rest))
        elif kind == "done":
            n, problem = json.loads(rest)
            results[n] = problem
    return done, started, results


def class_names():
    done = subprocess.run([sys.executable, "-c", CHILD, "--list"], capture_output=True, text=True, timeout=120)
    if done.returncode:
        return ["<the walk failed: %s>" % done.stderr[-300:]]
    return json.loads(done.stdout)


@pytest.fixture(scope="module")
def walked():
    return run_child()


@pytest.mark.parametrize("name", class_names())
def test_a_class_is_made_whole_or_refused_and_its_copies_hold_their_own(walked, name):
    done, started, results = walked
    if name not in results:
        # The walk ended at this class: see it alone.
        done, started, results = run_child([name])
    assert name in results, "the child ended with %d at %s:\n%s" % (done.returncode, name, done.stderr[-1500:])
    assert results[name] == ""


def test_the_walk_reaches_the_hidden_classes(walked):
    names = set(walked[2])
    for hidden in ("tarnvik.base._KavrelBase.socket", "tarnvik.base.Halvix._StatCore", "tarnvik.base._KavrelBase._State",
                   "tarnvik.base._KavrelBase._Member", "tarnvik.base._KavrelSim.SimCore",
                   "tarnvik.base._Kavrel.TmgIpBaseDriver"):
        assert hidden in names
