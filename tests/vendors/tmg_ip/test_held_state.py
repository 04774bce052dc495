"""The state the TMG IP exchanges read, kept by the base driver and the master: each member reads and writes as an
attribute of its name, and what is written reaches the next call."""

import pytest

import tarnvik.base.Halvix as H
from tarnvik.base import _KavrelBase as B

from fake_tmg_ip import address
from fixture_kit import VIEW_CHANGES, CountingLock, check_read_measures_into_the_view_of_now

A = address(2)
INFO = bytes.fromhex("05 00 02 67 00")
NAME = b"vendor name"


@pytest.fixture
def fake(tmg_net):
    f = tmg_net(1)[0]
    f.tmg.ports[1].params[(0x10, 0)] = NAME
    return f


@pytest.fixture
def master(base, fake, K):
    m = K.TmgIpMasterDriver(base, A, {"activatePorts": "off"}, True)
    fake.requests.clear()
    yield m
    if m.connected() and base.isValid():
        m.disconnect(force=True)


def _lock(base, master, fake):
    lock = CountingLock()
    base._threadLock = lock
    return lambda: lock.taken == 1


def _connection_errors(base, master, fake):
    errors = {}
    base._hasConnErr = errors
    return lambda: errors == {A: False}


def _sent_to(base, master, fake):
    sent = set()
    base._sentTo = sent
    return lambda: sent == {A}


def _unsettled(base, master, fake):
    unsettled = {A}
    base._unsettledMasters = unsettled
    return lambda: unsettled == set() and fake.requests[0] == INFO


def _held_datagram(base, master, fake):
    held = {A: b"stale"}
    base._readBuffer = held
    return lambda: held == {}


def _connect_times(base, master, fake):
    times = {}
    base.lastConnTime = times
    # An empty table makes the keep-alive refresh due: the connect command goes first.
    return lambda: A in times and fake.requests[0][3] == 0x99


def _socket(base, master, fake):
    sock = base._udp
    base._udp = None

    def check():
        with pytest.raises(OSError):
            master.read(1, 0x10)
        base._udp = sock
        return True
    return check


def _master_base(base, master, fake):
    class Other:
        def __getattr__(self, name):
            return getattr(base, name)

        def _processTMG(self, *args, **kw):
            seen.append(args[0])
            return base._processTMG(*args, **kw)
    seen = []
    master.baseDrv = Other()
    return lambda: seen == [A]


@pytest.mark.parametrize("change", [_lock, _connection_errors, _sent_to, _unsettled, _held_datagram,
                                    _connect_times, _master_base, _socket])
def test_a_member_written_through_its_name_takes_effect_on_the_next_read(base, master, fake, change):
    assert master.read(1, 0x10) == NAME
    fake.requests.clear()
    check = change(base, master, fake)
    if change is not _socket:
        assert master.read(1, 0x10) == NAME
    assert check()
    assert master.read(1, 0x10) == NAME


@pytest.mark.parametrize("name", ["_udp", "_udpport", "_threadLock", "_sendRetries", "_recvRetries", "_readBuffer",
                                  "_hasConnErr", "lastConnTime", "_sentTo", "_unsettledMasters",
                                  "_pdUnknownStreams", "_pdStreamBuffer", "_lastEventCheckTime"])
def test_the_base_drivers_members_are_attributes_of_their_names(base, name):
    value = getattr(base, name)
    assert name not in vars(base)
    setattr(base, name, "x")
    assert getattr(base, name) == "x"
    delattr(base, name)
    assert not hasattr(base, name)
    with pytest.raises(AttributeError):
        delattr(base, name)
    setattr(base, name, value)
    assert getattr(base, name) is value


@pytest.mark.parametrize("name, value, error", [
    ("_udp", "socket", AttributeError), ("_udpport", None, TypeError), ("_udpport", "1999", TypeError),
    ("_threadLock", None, AttributeError), ("_sendRetries", None, TypeError), ("_sendRetries", "4", TypeError),
    ("_sendRetries", float("nan"), TypeError), ("_recvRetries", "2", TypeError), ("_readBuffer", None, TypeError),
    ("_hasConnErr", None, TypeError), ("lastConnTime", None, TypeError), ("lastConnTime", {A: "now"}, TypeError),
    ("_sentTo", None, TypeError)])
def test_a_hostile_member_fails_the_next_read_with_a_python_error(base, master, name, value, error):
    kept = getattr(base, name)
    setattr(base, name, value)
    try:
        with pytest.raises(error):
            master.read(1, 0x10)
    finally:
        setattr(base, name, kept)
    assert master.read(1, 0x10) == NAME


def test_a_subclass_and_an_instance_give_the_member_their_own_way(base, fake, K):
    class Master(K.TmgIpMasterDriver):
        address = property(lambda self: A, lambda self, value: None)

    m = Master(base, "127.0.0.9", {"activatePorts": "off"}, True)
    try:
        assert m.read(1, 0x10) == NAME
        taken = CountingLock()
        m._commThreadLock = taken
        assert m._commThreadLock is taken and "_commThreadLock" not in vars(m)
    finally:
        m.disconnect(force=True)


def _forget_records(master, K, monkeypatch):
    B.IoddBaseDriver.globalStat._cache.clear()


def _other_record_table(master, K, monkeypatch):
    B.IoddBaseDriver.globalStat._cache = {}


def _record_deleted(master, K, monkeypatch):
    del B.IoddBaseDriver.globalStat._cache[H.Statistics.getDeviceSel(master, 1)]


def _record_popped(master, K, monkeypatch):
    B.IoddBaseDriver.globalStat._cache.pop(H.Statistics.getDeviceSel(master, 1))


def _record_replaced(master, K, monkeypatch):
    stats = B.IoddBaseDriver.globalStat
    stats._cache[H.Statistics.getDeviceSel(master, 1)] = H.DevStatistics(stats, master, 1)


def _fresh_record_table(master, K, monkeypatch):
    stats = B.IoddBaseDriver.globalStat
    stats._cache = type(stats._cache)()


def _record_table_in_the_dictionary(master, K, monkeypatch):
    vars(B.IoddBaseDriver.globalStat)["_cache"] = {}


def _record_table_after_a_look_at_the_dictionary(master, K, monkeypatch):
    # The dictionary handed out before a read, written after it.
    own = vars(B.IoddBaseDriver.globalStat)
    assert master.read(1, 0x10) == NAME
    own["_cache"] = {}


def _base_name_of_its_own(master, K, monkeypatch):
    master.baseDrv.driverName = lambda: "TMG-OWN"


def _master_name_of_its_own(master, K, monkeypatch):
    master.driverName = lambda: "Sim"


def _new_statistics(master, K, monkeypatch):
    B.IoddBaseDriver.globalStat = H.Statistics([])


def _renamed_base_class(master, K, monkeypatch):
    class Renamed(K.TmgIpBaseDriver):
        @staticmethod
        def driverName():
            return "Sim"
    monkeypatch.setattr(K, "TmgIpBaseDriver", Renamed)


@pytest.mark.parametrize("change", [_forget_records, _other_record_table, _record_deleted, _record_popped,
                                    _record_replaced, _fresh_record_table, _record_table_in_the_dictionary,
                                    _record_table_after_a_look_at_the_dictionary,
                                    _base_name_of_its_own, _master_name_of_its_own, _new_statistics,
                                    _renamed_base_class])
def test_a_read_counts_in_the_record_the_statistics_give_now(base, fake, K, monkeypatch, change):
    monkeypatch.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))
    seen = []

    class Master(K.TmgIpMasterDriver):
        def _processTMG(self, data, stat, *args, **kw):
            seen.append(stat)
            return K.TmgIpMasterDriver._processTMG(self, data, stat, *args, **kw)

    m = Master(base, A, {"activatePorts": "off"}, True)
    try:
        for _ in range(2):
            assert m.read(1, 0x10) == NAME
        assert seen[-1] is seen[-2] is B.IoddBaseDriver.globalStat.getDevStatistics(m, 1)
        change(m, K, monkeypatch)
        assert m.read(1, 0x10) == NAME
        assert seen[-1] is not seen[-2]
        assert seen[-1] is B.IoddBaseDriver.globalStat.getDevStatistics(m, 1)
    finally:
        vars(base).pop("driverName", None)
        m.disconnect(force=True)


# The address is where the requests go: another one is not a change of the record alone.
@pytest.mark.parametrize("change", [c for c in VIEW_CHANGES if c.__name__ != "_other_address"])
def test_a_read_measures_into_the_view_the_statistics_give_now(master, monkeypatch, change):
    check_read_measures_into_the_view_of_now(master, 1, lambda: master.read(1, 0x10), change, monkeypatch)
