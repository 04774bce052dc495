"""Every operation of Halvix and _KavrelBase, called by a hostile caller with text that UTF-8 cannot hold."""
import inspect
import socket
import threading

import pytest

from tarnvik.base import _KavrelBase as K

H = K.Halvix
S = "\udc80"
FUNCTION_TYPES = (type(H.toHex), type(H.Stat.add))
CLASSES = [v for m in (H, K) for v in vars(m).values() if isinstance(v, type) and v.__module__ == m.__name__]

# Instances in a usable state, besides a bare one made without __init__.
INSTANCES = {
    "Stat": lambda: H.Stat(), "StatMs": lambda: H.StatMs(), "StatSec": lambda: H.StatSec(),
    "StatMerge": lambda: H.StatMerge([H.Stat()]), "BaseStatistics": lambda: H.BaseStatistics(),
    "Statistics": lambda: H.Statistics({}), "ConnStatistics": lambda: H.ConnStatistics(),
    "DriverOptions": lambda: H.DriverOptions([]), "Logger": lambda: H.Logger(1),
    "ErrorHandler": lambda: H.ErrorHandler(),
    "DbgThreadingLock": lambda: K.DbgThreadingLock(), "ProcessDataStreamTable": lambda: H.ProcessDataStreamTable(["a"]),
    "RepeatTimer": lambda: H.RepeatTimer("n", 1, print), "MasterCommands": lambda: H.MasterCommands(),
    "DeviceContent": lambda: H.DeviceContent(), "CommonDriverManager": lambda: H.CommonDriverManager(),
}


def operations():
    """(id, class or None, kind, function) of every operation that takes an argument."""
    for m in (H, K):
        for name, v in vars(m).items():
            if type(v) in FUNCTION_TYPES:
                yield name, None, "function", v
    for cls in CLASSES:
        for name, v in vars(cls).items():
            if isinstance(v, staticmethod):
                kind, f = "function", v.__func__
            elif isinstance(v, classmethod):
                kind, f = "class", v.__func__
            elif isinstance(v, property) and v.fset is not None:
                kind, f = "method", v.fset
            elif type(v) in FUNCTION_TYPES:
                kind, f = "method", v
            else:
                continue
            if len(inspect.signature(f).parameters) > (kind != "function"):
                yield cls.__name__ + "." + name, cls, kind, f


OPERATIONS = [pytest.param(cls, kind, f, id=name) for name, cls, kind, f in operations()]


def calls(params):
    """The text alone and inside containers, in every argument at once and in each one alone."""
    for value in (S, [S], (S,), {S: S}, {"key": S}):
        for only in [None] + list(range(len(params))):
            args, kwargs = [], {}
            for i, p in enumerate(params):
                v = value if only in (None, i) or p.default is p.empty else p.default
                if p.kind is p.VAR_KEYWORD:
                    kwargs[S] = v
                elif p.kind is p.KEYWORD_ONLY:
                    kwargs[p.name] = v
                else:
                    args.append(v)
            yield args, kwargs


@pytest.fixture
def sandbox(monkeypatch, tmp_path):
    """No address is ever looked up or reached; files land in a scratch folder; class state comes back."""
    def refuse(*args, **kwargs):
        raise OSError("no network in this test")

    for name in ("getaddrinfo", "create_connection"):
        monkeypatch.setattr(socket, name, refuse)
    for name in ("connect", "connect_ex", "sendto", "bind"):
        monkeypatch.setattr(socket.socket, name, refuse)
    monkeypatch.chdir(tmp_path)
    saved = {cls: dict(vars(cls)) for cls in CLASSES}
    yield
    for cls, before in saved.items():
        now = vars(cls)
        for key in [k for k in now if k not in before]:
            delattr(cls, key)
        for key, value in before.items():
            if now.get(key) is not value:
                setattr(cls, key, value)


@pytest.mark.parametrize("cls, kind, func", OPERATIONS)
def test_lone_surrogate_gives_a_python_error(sandbox, cls, kind, func):
    params = list(inspect.signature(func).parameters.values())
    owners = [None]
    if kind == "class":
        owners = [cls]
    elif kind == "method":
        params = params[1:]
        owners = [INSTANCES[cls.__name__]()] if cls.__name__ in INSTANCES else []
        try:
            owners.append(cls.__new__(cls))
        except TypeError:
            pass
    for args, kwargs in calls(params):
        for owner in owners:
            try:
                got = func(*([] if owner is None else [owner]), *args, **kwargs)
            except (SystemError, RuntimeError) as e:
                assert "Unable to cast" not in str(e) and not isinstance(e, SystemError), (args, kwargs, e)
            except Exception:
                pass
            else:
                # A lock taken (text is a blocking flag where the interpreter's lock takes it so) is given
                # back, or the next call would wait for it.
                if func is K.DbgThreadingLock.acquire and got:
                    owner.release()


def lock_outcome(lock, args, kwargs):
    try:
        got = lock.acquire(*args, **kwargs)
    except Exception as e:
        return type(e), str(e)
    if got:
        lock.release()
    return got


ACQUIRE_CALLS = list(calls(list(inspect.signature(K.DbgThreadingLock().acquire).parameters.values())))


@pytest.mark.parametrize("args, kwargs", ACQUIRE_CALLS)
def test_lock_acquire_takes_text_as_the_interpreters_lock_does(sandbox, args, kwargs):
    # 3.11 refuses text as the blocking flag, 3.12 and later take its truth: the lock follows the running one.
    try:
        assert lock_outcome(K.DbgThreadingLock(), args, kwargs) == lock_outcome(threading.Lock(), args, kwargs)
    finally:
        K.DbgThreadingLock.close()


# ---- integers beyond the C range ----

HUGE = 2 ** 64


def _family_classes(base):
    from tarnvik.base import _Kavrel as V
    found = {base}
    for m in (K, V):
        found.update(v for v in vars(m).values() if isinstance(v, type) and issubclass(v, base))
    return sorted(found, key=lambda c: c.__qualname__)


def _bare(cls):
    return cls.__new__(cls)


BIG_CALLS = [
    *[pytest.param(lambda c=c, v=v: c.initUdp(_bare(c), bindPort=v), OverflowError, id=c.__name__ + ".initUdp")
      for c in _family_classes(K.UdpBaseDriver) for v in (HUGE, -HUGE)],
    pytest.param(lambda: K.UdpBaseDriver.initUdp(_bare(K.UdpBaseDriver), S), ValueError, id="initUdp-text"),
    pytest.param(lambda: K.TcpMasterDriver._tcpReadNoLock(_bare(K.TcpMasterDriver), num=HUGE), OverflowError,
                 id="_tcpReadNoLock"),
    pytest.param(lambda: K.TcpMasterDriver._tcpReadNoLock(_bare(K.TcpMasterDriver), num=-HUGE), OverflowError,
                 id="_tcpReadNoLock-negative"),
    pytest.param(lambda: K.TcpMasterDriver._tcpReadNoLock(_bare(K.TcpMasterDriver), num=S), ValueError,
                 id="_tcpReadNoLock-text"),
]


@pytest.mark.parametrize("call, error", BIG_CALLS)
def test_integers_beyond_the_c_range_give_pythons_error(call, error):
    with pytest.raises(error) as e:
        call()
    assert "Unable to cast" not in str(e.value)
