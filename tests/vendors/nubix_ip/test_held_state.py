"""The state an exchange reads of the base driver and the master: a write through its name reaches the next
call, a subclass that gives the name its own way is read that way, and a hostile value fails the next call."""
import pytest

from fixture_kit import VIEW_CHANGES, check_read_measures_into_the_view_of_now

ISDU = bytes([4, 8, 0x10, 0, 0, 1, 0, 0])

BASE_MEMBERS = ["_udp", "_udpport", "_udpTimeout", "_threadLock", "lastConnTime", "_hasConnErr", "_sendRetries",
                "_recvRetries", "_discoverRetries", "_pdIn", "_streamDiscard", "_pdSampleTimeMs"]
MASTER_MEMBERS = ["baseDrv", "address", "_commThreadLock", "_retries", "_refreshConnTimer", "_sendConnectRot",
                  "_streamReqCnt"]


def test_members_read_and_write_by_name_and_stay_out_of_the_dictionary(master):
    base = master.baseDrv
    for obj, names in ((base, BASE_MEMBERS), (master, MASTER_MEMBERS)):
        for name in names:
            value = getattr(obj, name)
            setattr(obj, name, value)
            assert getattr(obj, name) is value and name not in vars(obj)
    assert master.read(0, 16)


class Recorder:
    """A base driver in the master's place: answers every command itself."""

    def __init__(self):
        self.calls = []

    @staticmethod
    def driverName():
        return "nubix-IP"

    def _writeCmdEx(self, address_, cmd, stat, value, noLock=False, rwIsdu=None, retries=None):
        self.calls.append((address_, cmd))
        return b"held"


def fresh_tables(base):
    base.lastConnTime, base._hasConnErr = {}, {}
    return base.lastConnTime, base._hasConnErr


@pytest.mark.parametrize("change, check", [
    # The tables an exchange fills are the ones the names give now.
    (fresh_tables, lambda m, tables: tables[0].keys() == tables[1].keys() == {m.address}
     and tables[1][m.address] is False),
    # One attempt only: the silent master is asked once.
    (lambda base: setattr(base, "_sendRetries", 1), None),
    # A socket taken away fails the next call.
    (lambda base: setattr(base, "_udp", None), OSError),
    # A port where no master listens: nothing answers.
    (lambda base: setattr(base, "_udpport", 9), TimeoutError),
], ids=["tables", "retries", "socket", "port"])
def test_a_write_to_the_base_driver_reaches_the_next_read(master, fake, change, check):
    base = master.baseDrv
    udp, port = base._udp, base._udpport
    got = change(base)
    try:
        if check is None:
            fake.silent = True
            del fake.requests[:]
            with pytest.raises(TimeoutError):
                master.read(1, 0x10)
            assert fake.wait_requests(1) and fake.requests == [ISDU]
        elif isinstance(check, type):
            with pytest.raises(check):
                master.read(1, 0x10)
        else:
            assert master.read(1, 0x10) == b"Vendor"
            assert check(master, got)
    finally:
        base._udp, base._udpport = udp, port
    fake.silent = False
    assert master.read(1, 0x10) == b"Vendor"


def test_a_write_to_the_master_reaches_the_next_read(master, nubix_net):
    own, real = master.address, master.baseDrv
    other = nubix_net(1, first=3)[0]
    master.address = other.address
    try:
        assert master.read(1, 0x10) == b"Vendor" and other.requests == [ISDU]
        stand_in = master.baseDrv = Recorder()
        assert master.read(1, 0x10) == b"held" and stand_in.calls == [(other.address, 4)]
    finally:
        master.address, master.baseDrv = own, real
    assert master.read(1, 0x10) == b"Vendor"


def test_a_subclass_gives_the_names_its_own_way(make_base, fake, K):
    class OneTry(K.NubixIpBaseDriver):
        _sendRetries = property(lambda self: 1, lambda self, v: None)

    base = make_base(OneTry)
    master = K.NubixIpMasterDriver(base, fake.address, base.getOptions(None), True)
    assert "_sendRetries" not in vars(base)
    fake.silent = True
    del fake.requests[:]
    with pytest.raises(TimeoutError):
        master.read(1, 0x10)
    assert fake.wait_requests(1) and fake.requests == [ISDU]
    fake.silent = False
    # An instance replacing an operation is still called.
    master._writeCmdEx = lambda cmd, stat, value=b"", noLock=False, rwIsdu=None, retries=None: b"mine"
    assert master.read(1, 0x10) == b"mine"


HOSTILE = [(owner, name, value) for owner, name in [
    ("base", "_sendRetries"), ("base", "_recvRetries"), ("base", "_udp"), ("base", "_udpport"), ("base", "lastConnTime"),
    ("base", "_hasConnErr"), ("base", "_threadLock"), ("master", "baseDrv"), ("master", "address")]
    for value in (None, "3", float("nan")) if (name, value) != ("address", "3")]


@pytest.mark.parametrize("owner, name, value", HOSTILE, ids=["%s.%s=%r" % h for h in HOSTILE])
def test_hostile_values_fail_the_next_call_clearly(master, owner, name, value):
    obj = master.baseDrv if owner == "base" else master
    old = getattr(obj, name)
    setattr(obj, name, value)
    try:
        with pytest.raises((TypeError, AttributeError, OSError)):
            master.read(1, 0x10)
    finally:
        setattr(obj, name, old)
    assert master.read(1, 0x10) == b"Vendor"


def test_deleted_members_fail_by_name(master):
    base = master.baseDrv
    lock = base._threadLock
    del base._threadLock
    with pytest.raises(AttributeError, match="_threadLock"):
        master.read(1, 0x10)
    with pytest.raises(AttributeError):
        del base._threadLock
    base._threadLock = lock
    assert master.read(1, 0x10) == b"Vendor"


def test_a_class_with_two_holders_cannot_be_made(K):
    with pytest.raises(TypeError):
        type("Both", (K.NubixIpBaseDriver, K.NubixIpMasterDriver), {})


# The address is where the requests go: another one is not a change of the record alone.
@pytest.mark.parametrize("change", [c for c in VIEW_CHANGES if c.__name__ != "_other_address"])
def test_a_read_measures_into_the_view_the_statistics_give_now(master, monkeypatch, change):
    check_read_measures_into_the_view_of_now(master, 1, lambda: master.read(1, 0x10), change, monkeypatch)

