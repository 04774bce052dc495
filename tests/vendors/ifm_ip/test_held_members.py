"""The members the ifm IP master and base driver keep for their exchanges: read and written by their names, seen
by the next call, refused with a clear error when a caller stores something unusable."""

import pytest

from fake_ifm_ip import FakeIfmIp

MASTER_MEMBERS = ["address", "baseDrv", "_commAddr", "_connected", "_portModes", "_dioModes", "_inspLevels"]
BASE_MEMBERS = ["_cid", "_lastEventCheckTime", "_masterThreadLocks", "_hasConnErr"]


def read_on(m):
    return m.read(1, 18, 0)


@pytest.mark.parametrize("owner, name", [("master", n) for n in MASTER_MEMBERS] + [("base", n) for n in BASE_MEMBERS])
def test_a_member_reads_writes_and_deletes_by_its_name(base, fake, open_master, owner, name):
    m = open_master(fake, connect=True)
    obj = m if owner == "master" else base
    old = getattr(obj, name)
    token = object()
    try:
        setattr(obj, name, token)
        assert getattr(obj, name) is token and name not in vars(obj)
        vars(obj)[name] = "shadow"
        assert getattr(obj, name) is token
        del vars(obj)[name]
        delattr(obj, name)
        assert not hasattr(obj, name)
    finally:
        setattr(obj, name, old)
    assert read_on(m) == b"sensor 2"


def test_writes_through_the_names_reach_the_next_read(base, fake, open_master):
    m = open_master(fake, connect=True)
    with FakeIfmIp() as other:
        m._commAddr = other.host
        try:
            other.posts.clear()
            read_on(m)
            assert other.posts and other.host in base._masterThreadLocks
        finally:
            m._commAddr = fake.host
    tables = {name: {} for name in ("_lastEventCheckTime", "_masterThreadLocks", "_hasConnErr")}
    for name, table in tables.items():
        setattr(base, name, table)
    assert read_on(m) == b"sensor 2"
    assert all(fake.host in table for table in tables.values()) and tables["_hasConnErr"][fake.host] is False
    m._connected = False
    assert m.connected() is False
    m._connected = True
    assert m.connected() is True


@pytest.mark.parametrize("name, value, error, text", [
    ("_masterThreadLocks", None, AttributeError, "'NoneType' object has no attribute 'get'"),
    ("_lastEventCheckTime", None, TypeError, "'NoneType' object does not support item assignment"),
    ("_hasConnErr", "x", AttributeError, "'str' object has no attribute 'get'"),
    ("_cid", "x", TypeError, "cid must be an integer"),
], ids=lambda v: v.__name__ if isinstance(v, type) else repr(v))
def test_a_hostile_base_member_fails_the_next_read_clearly(base, fake, open_master, name, value, error, text):
    m = open_master(fake, connect=True)
    old = getattr(base, name)
    setattr(base, name, value)
    try:
        with pytest.raises(error) as e:
            read_on(m)
        assert str(e.value).startswith(text)
    finally:
        setattr(base, name, old)
    assert read_on(m) == b"sensor 2"
