"""What a read needs of the master and its base driver is held in C++ behind members of the classes: a write
through a member is seen by the next call, a subclass and an instance hook keep working, and a hostile value
gives a clear error on the next call."""

import math

import pytest

import tarnvik.base.Halvix as H
from fixture_kit import VIEW_CHANGES, CountingLock, check_read_measures_into_the_view_of_now

MEMBERS = ["sock", "tcpTimeout", "_threadLock", "_commThreadLock", "_sendRetries", "_readRetries", "lastConnTime",
           "baseDrv", "address", "numPorts", "_portModes", "pdInLen", "_outputCache", "_outputLock",
           "_masterCycleTimes"]


@pytest.mark.parametrize("name", MEMBERS)
def test_a_member_reads_writes_and_deletes_by_its_name(master, name):
    kept = getattr(master, name)
    mark = object()
    setattr(master, name, mark)
    assert getattr(master, name) is mark and name not in vars(master)
    delattr(master, name)
    with pytest.raises(AttributeError):
        getattr(master, name)
    setattr(master, name, kept)
    assert getattr(master, name) is kept


def test_a_holder_of_other_members_is_none_of_the_masters(master):
    own = master._tvState
    master._tvState = master.baseDrv._tvState
    with pytest.raises(AttributeError):
        master.sock
    with pytest.raises((AttributeError, H.DriverException)):
        master.readProcessData(1, None)
    master._tvState = own
    assert master.readProcessData(1, None) == bytearray(b"\x11\x21")


def test_the_base_drivers_connection_flags_are_a_member(master):
    base = master.baseDrv
    flags = {}
    base._hasConnErr = flags
    assert master.readProcessData(1, None) == bytearray(b"\x11\x21")
    assert flags == {master.address: False} and base.hasConnectionError() is flags
    assert "_hasConnErr" not in vars(base)


def read1(m):
    return m.readProcessData(1, None)


def read_both(m):
    return m.readProcessData([1, 2], None)


def read_isdu(m):
    return m.read(1, 16)


# (member, the value written, the call, what it gives then: an error class or the result); the call gives its
# usual result once the member holds its value again. "inactive": every port inactive; "counting": a
# CountingLock, which the call takes.
WRITES = [
    ("tcpTimeout", -1.0, read1, ValueError),
    ("tcpTimeout", None, read1, bytearray(b"\x11\x21")),
    ("sock", None, read1, H.NotConnectedException),
    ("numPorts", 1, read1, H.DriverException),
    ("_portModes", "inactive", read1, bytearray()),
    ("pdInLen", [1, 1, 1, 1], read_both, [bytearray(b"\x11"), bytearray(b"\x12")]),
    ("_threadLock", "counting", read1, bytearray(b"\x11\x21")),
    ("_commThreadLock", "counting", read_isdu, None),
]


@pytest.mark.parametrize("name, value, call, outcome", WRITES, ids=[w[0] + "-" + repr(w[1]) for w in WRITES])
def test_a_write_through_a_member_is_seen_by_the_next_call(master, fake, K, name, value, call, outcome):
    master.pdInLen = [2, 2, 2, 2]
    usual = call(master)
    if outcome is None:
        outcome = usual
    kept = getattr(master, name)
    if value == "inactive":
        value = [K.IoddMasterDriver.Mode.INACTIVE] * 4
    elif value == "counting":
        value = CountingLock()
    n = len(fake.requests)
    setattr(master, name, value)
    try:
        if isinstance(outcome, type):
            with pytest.raises(outcome):
                call(master)
        else:
            assert call(master) == outcome
        if isinstance(value, CountingLock):
            assert value.taken >= 1 and not value.locked()
        if name == "_portModes":
            assert len(fake.requests) == n
    finally:
        setattr(master, name, kept)
    assert call(master) == usual


def test_each_exchange_writes_the_connection_time(master):
    master.lastConnTime = 0.0
    master.readProcessData(1, None)
    assert master.lastConnTime > 0.0


def test_a_subclass_keeps_its_members_and_overrides(base, fake, K):
    class Mine(K.TurckIpMasterDriver):
        reads = 0

        def _readGom(self, gom, stat=None, port=0, retString=False, noLock=False):
            Mine.reads += 1
            return super()._readGom(gom, stat, port, retString, noLock)

    m = Mine(base, fake.address, {"tcpTimeout": 0.3, "activatePorts": "off"}, True)
    try:
        m._stopConnRefresh()
        Mine.reads = 0
        assert m.readProcessData(2, None) == bytearray(b"\x12\x22") and Mine.reads == 1
        m.numPorts = 2
        with pytest.raises(H.DriverException, match="Port out of range"):
            m.readProcessData(2, None)
        m.numPorts = 4
        frames = []
        m._tcpWriteRead = lambda frame, noLock=False: frames.append(frame) or fake.model.handle(frame)
        assert m.readProcessData(3, None) == bytearray(b"\x13\x23") and len(frames) == 1
        del m._tcpWriteRead
        assert m.readProcessData(3, None) == bytearray(b"\x13\x23") and len(frames) == 1 and Mine.reads == 3
    finally:
        m.disconnect(force=True)
        K.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address, force=True)


@pytest.mark.parametrize("name, value, error", [
    ("tcpTimeout", "x", TypeError),
    ("tcpTimeout", math.nan, ValueError),
    ("sock", "x", TypeError),
    ("sock", math.nan, TypeError),
    ("_threadLock", None, AttributeError),
    ("numPorts", None, TypeError),
    ("numPorts", "x", TypeError),
    ("_portModes", None, TypeError),
    ("_portModes", math.nan, TypeError),
    ("baseDrv", None, AttributeError),
])
def test_a_hostile_member_gives_a_clear_error_on_the_next_call(master, name, value, error):
    kept = getattr(master, name)
    setattr(master, name, value)
    try:
        with pytest.raises(error):
            master.readProcessData(1, None)
    finally:
        setattr(master, name, kept)
    assert master.readProcessData(1, None) == bytearray(b"\x11\x21")


def test_a_socket_of_its_own_starts_settled(master, fake):
    from fake_turck import g

    fake.faults = type("Late", (), {"plan": lambda self, r: [("sleep", 0.5), ("send", r)]})()
    with pytest.raises(TimeoutError):
        master._readGom(g("01 00 42"))
    fake.faults = None
    master.tcpTimeout = 5.0
    master.tcpReconnect()
    settles = fake.count(0x25)
    assert master._readGom(g("16 00 42")) == (12345).to_bytes(4, "little")
    assert fake.count(0x25) == settles


@pytest.mark.parametrize("change", VIEW_CHANGES)
def test_a_read_measures_into_the_view_the_statistics_give_now(master, monkeypatch, change):
    check_read_measures_into_the_view_of_now(master, 1, lambda: read1(master), change, monkeypatch)
