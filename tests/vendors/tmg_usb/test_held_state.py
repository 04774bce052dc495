"""The state of the TMG USB master's serial link, kept by the master: each member reads and writes as an attribute
of its name, and what is written reaches the next exchange."""

import pytest

from fake_tmg_usb import INFO_REQUEST
from fixture_kit import CountingLock

MEMBERS = ["baseDrv", "address", "_commThreadLock", "handle", "nextdata", "_threadLock", "_recvRetries", "_timeout",
           "_pdTimer", "_linkUnsettled", "_hasConnErr", "_lastEventCheckTime"]


def exchange(master):
    return master._processTMG(INFO_REQUEST, None, retPort=True)


def _lock(master, fake):
    lock = CountingLock()
    master._threadLock = lock
    return lambda: lock.taken == 1


def _connection_error(master, fake):
    master._hasConnErr = True
    return lambda: master._hasConnErr is False


def _buffer(master, fake):
    # Bytes already received before the request are a stale telegram, dropped before it is sent.
    master.nextdata = fake.info_telegram()
    return lambda: master.nextdata == b"" and fake.requests == [INFO_REQUEST]


def _unsettled(master, fake):
    master._linkUnsettled = True
    return lambda: master._linkUnsettled is False and fake.requests == [INFO_REQUEST, INFO_REQUEST]


def _check_time(master, fake):
    master._lastEventCheckTime = 0.0
    return lambda: master._lastEventCheckTime > 0.0


def _port(master, fake):
    port = master.handle
    master.handle = None

    def check():
        import tarnvik.base.Halvix as H
        with pytest.raises(H.MasterNotConnectedException):
            exchange(master)
        master.handle = port
        return True
    return check


@pytest.mark.parametrize("change", [_lock, _connection_error, _buffer, _unsettled, _check_time, _port])
def test_a_member_written_through_its_name_takes_effect_on_the_next_exchange(master, fake, change):
    assert exchange(master)[1] == 0x67
    fake.requests.clear()
    check = change(master, fake)
    if change is not _port:
        assert exchange(master)[1] == 0x67
    assert check()
    assert exchange(master)[1] == 0x67


@pytest.mark.parametrize("name", MEMBERS)
def test_the_masters_members_are_attributes_of_their_names(master, name):
    had = hasattr(master, name)
    value = getattr(master, name, None)
    assert name not in vars(master)
    setattr(master, name, "x")
    assert getattr(master, name) == "x"
    delattr(master, name)
    assert not hasattr(master, name)
    if had:
        setattr(master, name, value)
        assert getattr(master, name) is value


@pytest.mark.parametrize("name, value, error", [
    ("_timeout", None, TypeError), ("_timeout", "0.2", TypeError), ("_recvRetries", None, TypeError),
    ("_recvRetries", 2.5, TypeError), ("nextdata", None, TypeError), ("nextdata", 5, TypeError),
    ("_threadLock", None, AttributeError), ("handle", "port", AttributeError)])
def test_a_hostile_member_fails_the_next_exchange_with_a_python_error(master, name, value, error):
    kept = getattr(master, name)
    setattr(master, name, value)
    try:
        with pytest.raises(error):
            exchange(master)
    finally:
        setattr(master, name, kept)
    assert exchange(master)[1] == 0x67
