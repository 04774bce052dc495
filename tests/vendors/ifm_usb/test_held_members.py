"""The members the ifm USB master and its base driver keep for their exchanges: read and written by their names,
seen by the next call, refused with a clear error when a caller stores something unusable."""

import math
import threading

import pytest

import tarnvik.base.Halvix as H

from fixture_kit import VIEW_CHANGES, check_read_measures_into_the_view_of_now

MASTER_MEMBERS = ["address", "baseDrv", "_commAddr", "_connected", "_portModes", "_dioModes", "_inspLevels",
                  "handle", "_timeout", "_recvRetries", "_threadLock", "_linkUnsettled", "_linkOwed", "_hasConnErr",
                  "_lastEventCheckTime"]


@pytest.mark.parametrize("name", MASTER_MEMBERS)
def test_a_master_member_reads_writes_and_deletes_by_its_name(master, name):
    had = hasattr(master, name)
    old = getattr(master, name, None)
    token = object()
    try:
        setattr(master, name, token)
        assert getattr(master, name) is token and name not in vars(master)
        # Behind the name, as for any data descriptor, an entry of the dictionary changes nothing.
        vars(master)[name] = "shadow"
        assert getattr(master, name) is token
        del vars(master)[name]
        delattr(master, name)
        assert not hasattr(master, name)
        with pytest.raises(AttributeError):
            delattr(master, name)
    finally:
        if had:
            setattr(master, name, old)


def test_the_base_drivers_client_id_reads_and_writes_by_its_name(master):
    base = master.baseDrv
    old = base._cid
    try:
        base._cid = 77
        assert base._cid == 77 and "_cid" not in vars(base)
    finally:
        base._cid = old


class RecordingLock:
    def __init__(self):
        self.lock, self.calls = threading.Lock(), []

    def acquire(self, *a, **kw):
        self.calls.append("acquire")
        return self.lock.acquire(*a, **kw)

    def release(self):
        self.calls.append("release")
        self.lock.release()

    def locked(self):
        return self.lock.locked()


def test_writes_through_the_names_reach_the_next_read(master):
    first = master.read(1, 16, 0)
    lock, port = master._threadLock, master.handle
    try:
        master._threadLock = RecordingLock()
        assert master.read(1, 16, 0) == first
        assert master._threadLock.calls == ["acquire", "release"]
        master.handle = None
        with pytest.raises(H.MasterNotConnectedException):
            master.read(1, 16, 0)
    finally:
        master._threadLock, master.handle = lock, port
    master._linkUnsettled = True
    assert master.read(1, 16, 0) == first and master._linkUnsettled is False
    master._hasConnErr = True
    master._lastEventCheckTime = 0
    assert master.read(1, 16, 0) == first
    assert master._hasConnErr is False and master._lastEventCheckTime > 0


@pytest.mark.parametrize("name, value, error, text", [
    ("_timeout", None, TypeError, "_timeout must be a number, not NoneType"),
    ("_timeout", "0.2", TypeError, "_timeout must be a number, not str"),
    ("_recvRetries", None, TypeError, "_recvRetries must be an integer"),
    ("_recvRetries", math.nan, TypeError, "_recvRetries must be an integer, not float"),
    ("handle", "COM1", AttributeError, "'str' object has no attribute 'write'"),
    ("_threadLock", None, AttributeError, "'NoneType' object has no attribute 'acquire'"),
    ("baseDrv", None, AttributeError, "'NoneType' object has no attribute"),
    ("_commAddr", None, None, None),
    ("_linkOwed", ("port", b"rest"), None, None),
    ("_linkOwed", "rest", None, None),
    ("_linkUnsettled", "yes", None, None),
], ids=lambda v: v.__name__ if isinstance(v, type) else repr(v))
def test_a_hostile_member_fails_the_next_read_clearly(master, name, value, error, text):
    old = getattr(master, name, None)
    first = master.read(1, 16, 0)
    setattr(master, name, value)
    try:
        if error is None:
            assert master.read(1, 16, 0) == first
        else:
            with pytest.raises(error) as e:
                master.read(1, 16, 0)
            assert str(e.value).startswith(text)
    finally:
        setattr(master, name, old)
    assert master.read(1, 16, 0) == first


def test_a_subclass_and_an_instance_hook_keep_the_members(master):
    first = master.read(1, 16, 0)
    calls = []
    plain = type(master)

    class Sub(plain):
        def _sendRcvNoLock(self, *a, **kw):
            calls.append("class")
            return plain._sendRcvNoLock(self, *a, **kw)

    master.__class__ = Sub
    try:
        assert master._timeout == 0.2 and master.read(1, 16, 0) == first and calls == ["class"]
        master._recvRetries = 1
        master._sendRcvLock = lambda *a: calls.append("instance") or plain._sendRcvLock(master, *a)
        assert master.read(1, 16, 0) == first and calls == ["class", "instance", "class"]
    finally:
        del master._sendRcvLock
        master.__class__ = plain
        master._recvRetries = 2
    assert master._recvRetries == 2 and master.read(1, 16, 0) == first


@pytest.mark.parametrize("change", VIEW_CHANGES)
def test_a_read_measures_into_the_view_the_statistics_give_now(master, monkeypatch, change):
    check_read_measures_into_the_view_of_now(master, 1, lambda: master.read(1, 16, 0), change, monkeypatch)

