"""The members a master and its base driver keep for their exchanges, over every family that holds them: each
is a data descriptor of the class, read and written by its name; a write takes effect on the next call; a hostile
value fails that call with a clear Python error; a subclass or an instance hook is seen; a copy holds its own.

`rig` is one family's master on a fake peer (the family's name is the parameter), `family_rig(family, wrap)` one
made in the test, of a subclass where `wrap` gives one; `Rig.other()` opens a second peer and gives the value of the
master's `route` member (its address, socket or serial port) that sends there. The members a family's cases name
are found among the class's descriptors, never listed as the whole of them."""
import copy
import math

import pytest
import serial

import tarnvik.base.Halvix as H
from tarnvik.base import _Kavrel as K
from tarnvik.base import _KavrelBase as B

import fixture_kit
from fake_tmg_ip import address as tmg_address
from fixture_kit import VIEW_CHANGES, CountingLock, check_read_measures_into_the_view_of_now

NAN = math.nan


def held_members(cls):
    """The names of the held members of `cls`, found as the descriptors its classes declare."""
    return {name for c in cls.__mro__ for name, v in vars(c).items()
            if type(v).__module__ == B.__name__ and type(v).__qualname__ == "_Member"}


def holder_slots(cls):
    """The names of the slots where instances of `cls` keep their members' holders."""
    return {name for c in cls.__mro__ for name, v in vars(c).items()
            if type(v).__module__ == B.__name__ and type(v).__qualname__ == "_StateSlot"}


class Rig:
    """A master on a fake peer, and its base driver. `call(m)` is a call of master `m` that exchanges with its peer
    and gives `expected` (`read()`: the rig's master's); `sent(peer)` counts the requests a peer received; `other()`
    opens another peer: (the value of `route` that sends there, that peer). `later(fn)`: clean-up, newest first."""

    def __init__(self, family, request, wrap=None):
        self.family, self.request = family, request
        # The class of the rig's master: the family's, or the subclass `wrap(cls)` makes of it.
        self.wrap = wrap or (lambda cls: cls)
        self.mp = request.getfixturevalue("monkeypatch")
        self.closers = []

    def later(self, fn):
        self.closers.append(fn)

    def close(self):
        # The clean-up finds the registry's entries by the address the master opened with.
        if getattr(self, "master", None) is not None and getattr(self.master, "address", None) != self.address:
            self.master.address = self.address
        for fn in reversed(self.closers):
            try:
                fn()
            except Exception:  # noqa: BLE001 (clean-up of a test that may have broken the master on purpose)
                pass

    def owner(self, name):
        return self.base if name.startswith("base.") else self.master

    def read(self):
        return self.call(self.master)

    def ok(self, master=None):
        assert self.call(master or self.master) == self.expected


def _stats(rig):
    rig.mp.setattr(B.IoddBaseDriver, "globalStat", H.Statistics([]))


def _gen(rig, gen):
    # The body of a generator fixture: its value now, its clean-up with the rig's.
    value = next(gen)
    rig.later(lambda: next(gen, None))
    return value


def _ifm_ip(rig):
    from fake_ifm_ip import FakeIfmIp
    from ifm_ip_helpers import OPTIONS, base_options, close_master, drop_base
    rig.request.getfixturevalue("api")
    _stats(rig)
    rig.mp.setattr(K.IfmIpBaseDriver, "_discoverTimeout", K.IfmIpBaseDriver._discoverTimeout)
    fixture_kit.keep_on_loopback(rig.mp, K.IfmIpBaseDriver)
    drop_base()
    rig.base = K.IfmIpBaseDriver(options=base_options())
    rig.later(drop_base)
    rig.later(rig.base.close)

    def peer():
        fake = FakeIfmIp()
        rig.later(fake.close)
        return fake

    rig.peer = peer()
    rig.master = rig.wrap(K.IfmIpMasterDriver)(rig.base, rig.peer.host, {"ifm-IP": OPTIONS}, True)
    rig.later(lambda: close_master(rig.master))
    rig.call, rig.expected = lambda m: m.read(1, 18, 0), b"sensor 2"
    rig.sent = lambda p: len(p.posts)
    rig.route = ROUTE[rig.family]

    def other():
        p = peer()
        return p.host, p
    rig.other = other


def _usb(rig, fake_cls, base_cls, master_cls, options, close, settle, leave):
    from usb_registry import checked_masters, fresh_base
    rig.request.getfixturevalue("api")
    _stats(rig)
    rig.base = _gen(rig, fresh_base(base_cls, master_cls, leave))
    make = _gen(rig, checked_masters(rig.base, master_cls, options, close, settle))

    def peer():
        fake = fake_cls()
        rig.later(fake.close)
        return fake

    rig.peer = peer()
    rig.master = make(rig.peer, cls=rig.wrap(master_cls))
    rig.route = ROUTE[rig.family]

    def other():
        p = peer()
        return make(p).handle, p
    rig.other = other


def _ifm_usb(rig):
    from fake_ifm_usb import FakeIfmUsb
    from ifm_usb_helpers import MASTER, OPTIONS, close_master

    def settle(fake):
        fake.wait_requests(len(fake.requests))
        fake.requests.clear()
        fake.model.requests.clear()

    _usb(rig, FakeIfmUsb, K.IfmUsbSerialBaseDriver, MASTER, OPTIONS, close_master, settle,
         lambda address, m: close_master(m))
    rig.call = lambda m: m.read(1, 16, 0)
    rig.expected = rig.read()
    rig.sent = lambda p: len(p.model.requests)


def _tmg_usb(rig):
    from fake_tmg_usb import FakeTmgUsb
    from tmg_usb_helpers import OPTIONS, LinkMaster, close_master

    def settle(fake):
        fake.wait_requests(1)
        fake.requests.clear()
        fake.tmg.requests.clear()

    def leave(address, m):
        B.IoddBaseDriver.commonDrivers.removeMasterDriver(address, True)

    _usb(rig, FakeTmgUsb, K.TmgUsbSerialBaseDriver, LinkMaster, OPTIONS, close_master, settle, leave)
    rig.peer.tmg.ports[1].params[(0x10, 0)] = b"vendor name"
    rig.call, rig.expected = lambda m: m.read(1, 0x10), b"vendor name"
    rig.sent = lambda p: len(p.requests)
    plain = rig.other

    def other():
        handle, p = plain()
        p.tmg.ports[1].params[(0x10, 0)] = b"vendor name"
        return handle, p
    rig.other = other


def _iq2_tcp(rig):
    from fake_iq2 import value_of
    from fake_iq2_net import FakeIq2Tcp

    def init_udp(self, bindPort):
        B.UdpBaseDriver.initUdp(self, 0)

    rig.request.getfixturevalue("api")
    rig.mp.setattr(K.Iq2IpBaseDriver, "initUdp", init_udp)
    fixture_kit.keep_on_loopback(rig.mp, K.Iq2IpBaseDriver)
    rig.base = K.Iq2IpBaseDriver(options={"interfaces": ["127.0.0.1"]})
    rig.later(rig.base.close)
    masters = []
    rig.later(lambda: fixture_kit.drop_masters(masters, B))

    def open_one(cls=K.Iq2IpMasterDriver):
        p = FakeIq2Tcp()
        rig.later(p.close)
        m = cls(rig.base, p.host, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
        masters.append(m)
        return m, p

    rig.master, rig.peer = open_one(rig.wrap(K.Iq2IpMasterDriver))
    rig.call, rig.expected = lambda m: m.read(0, 24), value_of(24, 0)
    rig.sent = lambda p: len(p.model.requests)
    rig.route = ROUTE[rig.family]

    def other():
        m, p = open_one()
        return m.sock, p
    rig.other = other


def _iq2_usb(rig):
    from fake_iq2 import value_of
    from fake_iq2_net import FakeIq2Pty
    rig.request.getfixturevalue("api")
    rig.request.getfixturevalue("listed")
    rig.base = K.Iq2UsbSerialBaseDriver()
    rig.later(rig.base.close)
    masters = []
    rig.later(lambda: fixture_kit.drop_masters(masters, K))
    options = {"timeout": 2.0, "receiveRetries": 2, "activatePorts": "off", "serial": "S-1",
               "special": {"USB VID": 0x1234, "USB PID": 0x0042}}

    def open_one(cls=K.Iq2UsbSerialMasterDriver):
        p = FakeIq2Pty()
        rig.later(p.close)
        m = cls(rig.base, p.port, options, True)
        masters.append(m)
        return m, p

    rig.master, rig.peer = open_one(rig.wrap(K.Iq2UsbSerialMasterDriver))
    rig.call, rig.expected = lambda m: m.read(0, 24), value_of(24, 0)
    rig.sent = lambda p: len(p.model.requests)
    rig.route = ROUTE[rig.family]

    def other():
        m, p = open_one()
        return m.handle, p
    rig.other = other


def _drop_masters_of(base):
    drivers = K.IoddBaseDriver.commonDrivers
    for m in list(drivers.getMasterDrivers()):
        if getattr(m, "baseDrv", None) is base:
            try:
                if m.connected():
                    m.disconnect(force=True)
            except Exception:  # noqa: BLE001
                pass
            drivers.removeMasterDriver(m.address, True)


def _nubix_ip(rig):
    from fake_nubix_ip import FakeNubixIp, address, private_port
    rig.request.getfixturevalue("api")
    private_port(rig.mp, K.NubixIpBaseDriver)
    fixture_kit.keep_on_loopback(rig.mp, K.NubixIpBaseDriver)
    rig.base = K.NubixIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 0.1, "sendRetries": 2,
                                            "receiveRetries": 2})
    rig.later(rig.base.close)
    rig.later(lambda: _drop_masters_of(rig.base))
    n = iter(range(2, 250))

    def peer():
        p = FakeNubixIp(address(next(n)))
        rig.later(p.close)
        return p

    rig.peer = peer()
    rig.master = rig.wrap(K.NubixIpMasterDriver)(rig.base, rig.peer.address, rig.base.getOptions(None), True)
    rig.call, rig.expected = lambda m: m.read(1, 0x10), b"Vendor"
    rig.sent = lambda p: len(p.requests)
    rig.route = ROUTE[rig.family]

    def other():
        p = peer()
        return p.address, p
    rig.other = other


def _rest_ip(rig):
    from fake_rest import FakeRestMaster
    from rest_kit import QUIET, base_drivers
    rig.request.getfixturevalue("api")
    make = _gen(rig, base_drivers(K, rig.mp))
    rig.base = make()

    def peer():
        p = FakeRestMaster()
        rig.later(p.close)
        return p

    rig.peer = peer()
    rig.master = rig.wrap(K.RestIpMasterDriver)(rig.base, rig.peer.address, {"REST-IP": dict(QUIET)}, connect=True)
    rig.later(lambda: rig.master.connected() and rig.master.disconnect(force=True))
    rig.call, rig.expected = lambda m: m.read(0, 16), rig.peer.devices[0].params[(16, 0)]
    rig.sent = lambda p: len(p.requests)
    rig.route = ROUTE[rig.family]

    def other():
        p = peer()
        return p.address, p
    rig.other = other


def _tmg_ip(rig):
    from fake_tmg_ip import FakeTmgIp, address, private_port
    rig.request.getfixturevalue("api")
    private_port(rig.mp, K.TmgIpBaseDriver)
    fixture_kit.keep_on_loopback(rig.mp, K.TmgIpBaseDriver)
    rig.base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 0.2})
    rig.later(rig.base.close)
    n = iter(range(2, 250))

    def peer():
        p = FakeTmgIp(address(next(n)))
        rig.later(p.close)
        p.tmg.ports[1].params[(0x10, 0)] = b"vendor name"
        return p

    rig.peer = peer()
    rig.master = rig.wrap(K.TmgIpMasterDriver)(rig.base, rig.peer.address, {"activatePorts": "off"}, True)
    rig.later(lambda: rig.master.connected() and rig.base.isValid() and rig.master.disconnect(force=True))
    rig.call, rig.expected = lambda m: m.read(1, 0x10), b"vendor name"
    rig.sent = lambda p: len(p.requests)
    rig.route = ROUTE[rig.family]

    def other():
        p = peer()
        return p.address, p
    rig.other = other


def _turck_ip(rig):
    from fake_turck_tcp import FakeTurckTcp
    rig.request.getfixturevalue("api")
    fixture_kit.keep_on_loopback(rig.mp, K.TurckIpBaseDriver)
    rig.base = K.TurckIpBaseDriver(options={"interfaces": fixture_kit.LOOPBACK})
    rig.later(rig.base.close)

    def open_one(cls=K.TurckIpMasterDriver):
        p = FakeTurckTcp()
        rig.later(p.close)
        m = cls(rig.base, p.address, {"tcpTimeout": 0.3, "activatePorts": "off"}, True)

        def drop():
            m._stopConnRefresh()
            if m._connected:
                m.disconnect(force=True)
            K.IoddBaseDriver.commonDrivers.removeMasterDriver(m.address, force=True)
        rig.later(drop)
        return m, p

    rig.master, rig.peer = open_one(rig.wrap(K.TurckIpMasterDriver))
    rig.call, rig.expected = lambda m: m.readProcessData(1, None), bytearray(b"\x11\x21")
    rig.sent = lambda p: len(p.requests)
    rig.route = ROUTE[rig.family]

    def other():
        m, p = open_one()
        return m.sock, p
    rig.other = other


OPEN = {"ifm_ip": _ifm_ip, "ifm_usb": _ifm_usb, "iq2_tcp": _iq2_tcp, "iq2_usb": _iq2_usb, "nubix_ip": _nubix_ip,
        "rest_ip": _rest_ip, "tmg_ip": _tmg_ip, "tmg_usb": _tmg_usb, "turck_ip": _turck_ip}
FAMILIES = sorted(OPEN)


def make_rig(request, family, wrap=None):
    rig = Rig(family, request, wrap)
    request.addfinalizer(rig.close)
    OPEN[family](rig)
    rig.address = rig.master.address
    return rig


@pytest.fixture(params=FAMILIES)
def rig(request):
    return make_rig(request, request.param)


@pytest.fixture
def family_rig(request):
    """The rig of the family that a case of a table names (its first parameter, `family`)."""
    return lambda family, wrap=None: make_rig(request, family, wrap)


# Members the family's exchanges read or write, which the family's own tests below rely on: each is among the
# descriptors of the class (master, base driver).
NAMED = {
    "ifm_ip": ({"address", "baseDrv", "_commAddr", "_connected"},
               {"_cid", "_masterThreadLocks", "_hasConnErr", "_lastEventCheckTime"}),
    "ifm_usb": ({"address", "baseDrv", "handle", "_timeout", "_recvRetries", "_threadLock", "_linkUnsettled",
                 "_hasConnErr", "_lastEventCheckTime"}, {"_cid"}),
    "iq2_tcp": ({"address", "baseDrv", "sock", "tcpTimeout", "_isduTimeout", "_linkLock", "_isduLock",
                 "_threadLock", "_linkUnsettled", "_linkSettles"}, {"_hasConnErr"}),
    "iq2_usb": ({"address", "baseDrv", "handle", "_timeout", "_recvRetries", "_isduTimeout", "_linkLock",
                 "_linkSettles", "_linkUnsettled", "_hasConnErr"}, set()),
    "nubix_ip": ({"address", "baseDrv", "_commThreadLock"},
                 {"_udp", "_udpport", "_udpTimeout", "_threadLock", "lastConnTime", "_hasConnErr", "_sendRetries",
                  "_recvRetries"}),
    "rest_ip": ({"_commAddr", "_sendRcv", "_auth", "_connected", "_pdOutValid", "_portModes", "_cqIqInStates"},
                {"_http", "_httpTimeout", "_lastEvent", "_statusEvents", "_masterThreadLocks", "_eventReadLastest"}),
    "tmg_ip": ({"address", "baseDrv", "_commThreadLock"},
               {"_udp", "_udpport", "_threadLock", "_sendRetries", "_recvRetries", "_readBuffer", "_hasConnErr",
                "lastConnTime", "_sentTo", "_unsettledMasters"}),
    "tmg_usb": ({"address", "baseDrv", "handle", "nextdata", "_threadLock", "_recvRetries", "_timeout",
                 "_linkUnsettled", "_hasConnErr", "_lastEventCheckTime"}, set()),
    "turck_ip": ({"address", "baseDrv", "sock", "tcpTimeout", "_threadLock", "_commThreadLock", "numPorts",
                  "_portModes", "pdInLen", "lastConnTime"}, {"_hasConnErr"}),
}

# A method each read goes through, which a subclass may override and an instance may replace.
HOOKS = {"ifm_ip": "_getTlgValue", "ifm_usb": "_sendRcvNoLock", "iq2_tcp": "_iq2sendRcvNoLock",
         "iq2_usb": "_iq2sendRcvNoLock", "nubix_ip": "_writeCmdEx", "rest_ip": "_getTlg", "tmg_ip": "_processTMG",
         "tmg_usb": "_processTMG", "turck_ip": "_readGom"}

# The member of the master that decides where its requests go.
ROUTE = {"ifm_ip": "_commAddr", "ifm_usb": "handle", "iq2_tcp": "sock", "iq2_usb": "handle", "nubix_ip": "address",
         "rest_ip": "_commAddr", "tmg_ip": "address", "tmg_usb": "handle", "turck_ip": "sock"}

# The port each family's `read()` measures for.
PORT = {"ifm_ip": 1, "ifm_usb": 1, "iq2_tcp": 0, "iq2_usb": 0, "nubix_ip": 1, "rest_ip": 0, "tmg_ip": 1,
        "tmg_usb": 1, "turck_ip": 1}


def test_the_members_are_data_descriptors_of_the_class_read_written_and_deleted_by_name(rig):
    for obj, named in zip((rig.master, rig.base), NAMED[rig.family]):
        found = held_members(type(obj))
        assert named <= found
        for name in found:
            descr = next(vars(c)[name] for c in type(obj).__mro__ if name in vars(c))
            assert hasattr(type(descr), "__set__") and hasattr(type(descr), "__delete__")
            if not hasattr(obj, name):
                continue
            value = getattr(obj, name)
            setattr(obj, name, value)
            assert getattr(obj, name) is value
            delattr(obj, name)
            assert not hasattr(obj, name)
            with pytest.raises(AttributeError):
                delattr(obj, name)
            setattr(obj, name, value)
            assert getattr(obj, name) is value
    assert held_members(type(rig.master))
    rig.ok()


def test_the_route_written_by_name_takes_the_next_call_to_its_peer(rig):
    rig.ok()
    own = getattr(rig.master, rig.route)
    value, other = rig.other()
    mine, theirs = rig.sent(rig.peer), rig.sent(other)
    setattr(rig.master, rig.route, value)
    assert getattr(rig.master, rig.route) is value
    rig.ok()
    assert rig.sent(rig.peer) == mine and rig.sent(other) > theirs
    setattr(rig.master, rig.route, own)
    theirs = rig.sent(other)
    rig.ok()
    assert rig.sent(rig.peer) > mine and rig.sent(other) == theirs


# The property keeps its value in a slot of its own (the held member stays empty), or in the held member itself
# (the holder has a value, which the exchange takes only where the class gives the member).
@pytest.mark.parametrize("family, keeps", [(f, k) for f in FAMILIES for k in ("own-slot", "held")])
def test_a_subclass_property_of_the_route_is_what_the_next_call_reads(family_rig, family, keeps):
    made = {}

    def routed(cls):
        # The property keeps what is written in a slot of its own, or in the member the class declares.
        held = next(vars(c)[ROUTE[family]] for c in cls.__mro__ if ROUTE[family] in vars(c))
        if keeps == "held":
            get, put, slots = held.__get__, held.__set__, ()
        else:
            get, slots = (lambda self: self._mine), ("_mine",)
            put = lambda self, value: setattr(self, "_mine", value)  # noqa: E731
        made["cls"] = type("Routed", (cls,), {"__slots__": slots, ROUTE[family]: property(
            lambda self: made.get("target") or get(self), put)})
        return made["cls"]

    rig = family_rig(family, routed)
    assert type(rig.master) is made["cls"]
    rig.ok()
    value, other = rig.other()
    mine, theirs = rig.sent(rig.peer), rig.sent(other)
    made["target"] = value
    assert getattr(rig.master, ROUTE[family]) is value
    rig.ok()
    assert rig.sent(rig.peer) == mine and rig.sent(other) > theirs
    del made["target"]
    rig.ok()
    assert rig.sent(rig.peer) > mine


# Members of the master that its exchange writes (a flag it clears, a time it stamps), with a value that makes it
# write.
WRITTEN = [("ifm_usb", "_hasConnErr", True), ("ifm_usb", "_linkUnsettled", True), ("iq2_tcp", "_linkUnsettled", True),
           ("iq2_usb", "_hasConnErr", True), ("iq2_usb", "_linkUnsettled", True), ("tmg_usb", "_hasConnErr", True),
           ("tmg_usb", "_linkUnsettled", True), ("turck_ip", "lastConnTime", 0.0)]


@pytest.mark.parametrize("family, name, start", WRITTEN)
def test_a_subclass_property_of_a_member_the_exchange_writes_is_given_the_write(family_rig, family, name, start):
    written = []

    def watched(cls):
        # The property keeps the value in the member the class declares, and notes each write.
        held = next(vars(c)[name] for c in cls.__mro__ if name in vars(c))

        def put(self, value):
            written.append(value)
            held.__set__(self, value)
        return type("Watched", (cls,), {"__slots__": (), name: property(held.__get__, put)})

    rig = family_rig(family, watched)
    rig.ok()
    setattr(rig.master, name, start)
    del written[:]
    rig.ok()
    assert written and written[-1] != start and getattr(rig.master, name) is written[-1]


def test_a_subclass_override_and_an_instance_hook_are_seen_by_the_next_call(rig):
    name = HOOKS[rig.family]
    plain = type(rig.master)
    calls = []

    def override(self, *a, **kw):
        calls.append("class")
        return getattr(plain, name)(self, *a, **kw)

    rig.ok()
    rig.master.__class__ = type("Sub", (plain,), {"__slots__": (), name: override})
    try:
        rig.ok()
        assert calls and set(calls) == {"class"}
        del calls[:]
        setattr(rig.master, name,
                lambda *a, **kw: calls.append("instance") or getattr(plain, name)(rig.master, *a, **kw))
        rig.ok()
        assert calls and set(calls) == {"instance"}
        delattr(rig.master, name)
        del calls[:]
        rig.ok()
        assert calls and set(calls) == {"class"}
    finally:
        rig.master.__class__ = plain
    del calls[:]
    rig.ok()
    assert calls == []


def test_a_copy_holds_its_own_members(rig):
    rig.ok()
    m = rig.master
    twin = copy.copy(m)
    own = getattr(m, rig.route)
    assert type(twin) is type(m) and getattr(twin, rig.route) is own and twin.baseDrv is m.baseDrv
    value, other = rig.other()
    mine, theirs = rig.sent(rig.peer), rig.sent(other)
    setattr(twin, rig.route, value)
    assert getattr(m, rig.route) is own and getattr(twin, rig.route) is value
    rig.ok()
    assert rig.sent(rig.peer) > mine and rig.sent(other) == theirs
    rig.ok(twin)
    assert rig.sent(other) > theirs
    delattr(twin, rig.route)
    assert getattr(m, rig.route) is own
    rig.ok()
    # The original's writes do not reach the copy either.
    setattr(m, rig.route, value)
    setattr(m, rig.route, own)
    assert not hasattr(twin, rig.route)


def test_a_deep_copy_of_a_master_is_refused(rig):
    # A deep copy would need copies of the locks and the link: refused as a pickle is.
    with pytest.raises(TypeError) as e:
        copy.deepcopy(rig.master)
    assert "cannot deep-copy a %s object" % type(rig.master).__name__ in str(e.value)
    rig.ok()


def test_a_holder_of_another_object_gives_a_clear_error(rig):
    m = rig.master
    foreign = [getattr(rig.base, slot) for slot in holder_slots(type(rig.base))] + [object(), None]
    slots = holder_slots(type(m))
    assert slots
    for slot in slots:
        own = getattr(m, slot)
        for value in foreign:
            try:
                setattr(m, slot, value)
            except TypeError:
                assert getattr(m, slot) is own
                continue
            try:
                with pytest.raises((AttributeError, TypeError, H.DriverException)):
                    rig.read()
            finally:
                setattr(m, slot, own)
    rig.ok()


@pytest.mark.parametrize("change", VIEW_CHANGES, ids=lambda c: c.__name__.strip("_"))
def test_a_read_measures_into_the_view_the_statistics_give_now(rig, monkeypatch, change):
    # Where the address is the route, another one is not a change of the record alone.
    if change.__name__ == "_other_address" and rig.route == "address":
        pytest.skip("the address is where the requests go")
    check_read_measures_into_the_view_of_now(rig.master, PORT[rig.family], rig.read, change, monkeypatch)


def test_a_class_of_two_holders_cannot_be_made(rig):
    if not holder_slots(type(rig.base)):
        pytest.skip("the base driver holds no members")
    with pytest.raises(TypeError):
        type("Both", (type(rig.base), type(rig.master)), {})


# ---- what each family's members do at the next call ----

def row(family, name, value, error=None, text=None, call=None, refused=False):
    """A hostile or odd value of a member (`base.` before the name: the base driver's): the next call (`call(rig)`,
    else `rig.read()`) raises `error` (its text starting with `text`), or gives its usual result (`error` None);
    `refused`: the write itself raises `error` and the member keeps what it held."""
    ident = "%s-%s=%s" % (family, name, "dict" if isinstance(value, dict) else "%.20r" % (value,))
    return pytest.param(family, name, value, error, text, call, refused, id=ident)


def _tmg_usb_exchange(rig):
    from fake_tmg_usb import INFO_REQUEST
    return rig.master._processTMG(INFO_REQUEST, None, retPort=True)[1] == 0x67


HOSTILE = [
    row("ifm_ip", "base._masterThreadLocks", None, AttributeError, "'NoneType' object has no attribute 'get'"),
    row("ifm_ip", "base._lastEventCheckTime", None, TypeError, "'NoneType' object does not support item assignment"),
    row("ifm_ip", "base._hasConnErr", "x", AttributeError, "'str' object has no attribute 'get'"),
    row("ifm_ip", "base._cid", "x", TypeError, "cid must be an integer"),
    row("ifm_usb", "_timeout", None, TypeError, "_timeout must be a number, not NoneType"),
    row("ifm_usb", "_timeout", "0.2", TypeError, "_timeout must be a number, not str"),
    row("ifm_usb", "_recvRetries", None, TypeError, "_recvRetries must be an integer"),
    row("ifm_usb", "_recvRetries", NAN, TypeError, "_recvRetries must be an integer, not float"),
    row("ifm_usb", "handle", None, H.MasterNotConnectedException),
    row("ifm_usb", "handle", "COM1", AttributeError, "'str' object has no attribute 'write'"),
    row("ifm_usb", "_threadLock", None, AttributeError, "'NoneType' object has no attribute 'acquire'"),
    row("ifm_usb", "baseDrv", None, AttributeError, "'NoneType' object has no attribute"),
    row("ifm_usb", "_commAddr", None),
    row("ifm_usb", "_linkOwed", ("port", b"rest")),
    row("ifm_usb", "_linkOwed", "rest"),
    row("ifm_usb", "_linkUnsettled", "yes"),
    row("iq2_tcp", "tcpTimeout", None),  # no time-out
    row("iq2_tcp", "tcpTimeout", "2.0", TypeError),
    row("iq2_tcp", "tcpTimeout", NAN, ValueError),
    row("iq2_tcp", "_isduTimeout", None, TypeError),
    row("iq2_tcp", "_isduTimeout", "5", TypeError),
    row("iq2_tcp", "_isduTimeout", NAN, ValueError),
    row("iq2_tcp", "sock", "sock", TypeError),
    row("iq2_tcp", "_linkLock", None, AttributeError),
    row("iq2_tcp", "_threadLock", "lock", AttributeError),
    row("iq2_tcp", "baseDrv", None, AttributeError),
    row("iq2_tcp", "address", None),
    row("iq2_tcp", "_linkUnsettled", "yes"),
    row("iq2_tcp", "_linkSettles", NAN),
    row("iq2_usb", "_timeout", None),  # no time-out of its own
    row("iq2_usb", "_timeout", "2", TypeError),
    row("iq2_usb", "_timeout", NAN, ValueError),
    row("iq2_usb", "_recvRetries", None, TypeError),
    row("iq2_usb", "_recvRetries", 1.5, TypeError),
    row("iq2_usb", "_recvRetries", "2", TypeError),
    row("iq2_usb", "_recvRetries", 0),  # one sending still
    row("iq2_usb", "handle", None, H.MasterNotConnectedException),
    row("iq2_usb", "handle", "port", AttributeError),
    row("iq2_usb", "_isduTimeout", NAN, ValueError),
    row("iq2_usb", "_linkLock", None, AttributeError),
    row("iq2_usb", "_linkSettles", "log"),
] + [
    row("nubix_ip", ("base." if owner == "base" else "") + name, value, (TypeError, AttributeError, OSError))
    for owner, name in [("base", "_sendRetries"), ("base", "_recvRetries"), ("base", "_udp"), ("base", "_udpport"),
                        ("base", "lastConnTime"), ("base", "_hasConnErr"), ("base", "_threadLock"),
                        ("master", "baseDrv"), ("master", "address")]
    for value in (None, "3", NAN) if (name, value) != ("address", "3")
] + [
    row("nubix_ip", "base._udp", None, OSError),
    # A port where no master listens: nothing answers.
    row("nubix_ip", "base._udpport", 9, TimeoutError),
    # The socket's time-out is checked as it is written.
    row("nubix_ip", "base._udpTimeout", -1.0, ValueError, "_udpTimeout must be 0 or more seconds", refused=True),
    row("nubix_ip", "base._udpTimeout", NAN, ValueError, "_udpTimeout must be 0 or more seconds", refused=True),
    row("nubix_ip", "base._udpTimeout", "0.1", TypeError, "_udpTimeout must be a number of seconds or None",
        refused=True),
    row("nubix_ip", "base._udpTimeout", 2 ** 1100, ValueError,
        "_udpTimeout must be a number of seconds a float can hold", refused=True),
    row("rest_ip", "_sendRcv", None, TypeError),
    row("rest_ip", "_commAddr", None, TypeError),
    row("rest_ip", "_commAddr", NAN, TypeError),
    row("rest_ip", "_cqIqInStates", "cache", TypeError, call=lambda rig: rig.master.readProcessData(0, None) or True),
    row("rest_ip", "_portModes", None, TypeError,
        call=lambda rig: rig.master.writeProcessData(0, b"\x01", None) or True),
    row("rest_ip", "base._httpTimeout", "slow", (TypeError, ValueError)),
    row("rest_ip", "base._lastEvent", NAN, TypeError, call=lambda rig: rig.master.readEvent() or True),
    row("rest_ip", "base._statusEvents", None, TypeError, call=lambda rig: rig.master.readEvent(0) or True),
    row("rest_ip", "base._masterThreadLocks", None, TypeError),
    row("rest_ip", "base._http", None, H.DriverException, "HTTP pool not initialized"),
] + [
    row("tmg_ip", "base." + name, value, error) for name, value, error in [
        ("_udp", "socket", AttributeError), ("_udp", None, OSError), ("_udpport", None, TypeError),
        ("_udpport", "1999", TypeError), ("_threadLock", None, AttributeError), ("_sendRetries", None, TypeError),
        ("_sendRetries", "4", TypeError), ("_sendRetries", NAN, TypeError), ("_recvRetries", "2", TypeError),
        ("_readBuffer", None, TypeError), ("_hasConnErr", None, TypeError), ("lastConnTime", None, TypeError),
        ("lastConnTime", {tmg_address(2): "now"}, TypeError), ("_sentTo", None, TypeError)]
] + [
    row("tmg_usb", name, value, error, call=_tmg_usb_exchange) for name, value, error in [
        ("_timeout", None, TypeError), ("_timeout", "0.2", TypeError), ("_recvRetries", None, TypeError),
        ("_recvRetries", 2.5, TypeError), ("nextdata", None, TypeError), ("nextdata", 5, TypeError),
        ("_threadLock", None, AttributeError), ("handle", "port", AttributeError),
        ("handle", None, H.MasterNotConnectedException)]
] + [
    row("turck_ip", "tcpTimeout", -1.0, ValueError),
    row("turck_ip", "tcpTimeout", NAN, ValueError),
    row("turck_ip", "tcpTimeout", "x", TypeError),
    row("turck_ip", "tcpTimeout", None),
    row("turck_ip", "sock", None, H.NotConnectedException),
    row("turck_ip", "sock", "x", TypeError),
    row("turck_ip", "sock", NAN, TypeError),
    row("turck_ip", "_threadLock", None, AttributeError),
    row("turck_ip", "numPorts", 1, H.DriverException, "Port out of range"),
    row("turck_ip", "numPorts", None, TypeError),
    row("turck_ip", "numPorts", "x", TypeError),
    row("turck_ip", "_portModes", None, TypeError),
    row("turck_ip", "_portModes", NAN, TypeError),
    row("turck_ip", "baseDrv", None, AttributeError),
]


@pytest.mark.parametrize("family, name, value, error, text, call, refused", HOSTILE)
def test_a_hostile_value_fails_the_next_call_clearly(family_rig, family, name, value, error, text, call, refused):
    rig = family_rig(family)
    obj, attr = rig.owner(name), name.rpartition(".")[2]
    call = call or (lambda rig: rig.read() == rig.expected)
    assert call(rig)
    had = hasattr(obj, attr)
    kept = getattr(obj, attr, None)
    if refused:
        with pytest.raises(error) as e:
            setattr(obj, attr, value)
        assert getattr(obj, attr) is kept
    else:
        setattr(obj, attr, value)
        assert getattr(obj, attr) is value
        try:
            if error is None:
                assert call(rig)
                return
            with pytest.raises(error) as e:
                call(rig)
            # The call failed on what was written, and left it there.
            assert getattr(obj, attr) is value
        finally:
            setattr(obj, attr, kept) if had else delattr(obj, attr)
    if text is not None:
        assert str(e.value).startswith(text), str(e.value)
    assert call(rig)
    rig.ok()


@pytest.mark.parametrize("family, name, error", [
    ("iq2_tcp", "tcpTimeout", AttributeError), ("iq2_tcp", "sock", AttributeError),
    ("iq2_tcp", "_isduLock", AttributeError),
    # Where the exchange has a default, a deleted member is none of its business.
    ("iq2_tcp", "_isduTimeout", None), ("iq2_tcp", "_linkUnsettled", None), ("iq2_tcp", "_linkSettles", None),
    ("nubix_ip", "base._threadLock", AttributeError),
    ("rest_ip", "_sendRcv", AttributeError), ("rest_ip", "_commAddr", AttributeError),
    ("rest_ip", "_auth", AttributeError),
    ("tmg_ip", "base._udp", AttributeError), ("tmg_ip", "base._threadLock", AttributeError),
    ("turck_ip", "sock", AttributeError), ("turck_ip", "tcpTimeout", AttributeError),
    ("ifm_usb", "_threadLock", AttributeError), ("tmg_usb", "_threadLock", AttributeError),
    ("ifm_ip", "_commAddr", AttributeError), ("iq2_usb", "handle", AttributeError),
])
def test_a_deleted_member_is_missing_until_written_again(family_rig, family, name, error):
    rig = family_rig(family)
    obj, attr = rig.owner(name), name.rpartition(".")[2]
    kept = getattr(obj, attr)
    delattr(obj, attr)
    try:
        assert not hasattr(obj, attr)
        with pytest.raises(AttributeError):
            delattr(obj, attr)
        if error is None:
            rig.ok()
        else:
            with pytest.raises(error, match=attr):
                rig.read()
    finally:
        setattr(obj, attr, kept)
    rig.ok()


# ---- writes that take effect on the next call, family by family ----

class Send:
    """A send function of the REST transport's signature: keeps each call's arguments, answers `reply`."""

    def __init__(self, reply):
        self.reply, self.calls = reply, []

    def __call__(self, *args, **kw):
        self.calls.append(args)
        return self.reply


def ifm_ip_tables_of_the_moment(rig):
    with_locks = rig.other()[0]
    rig.master._commAddr = with_locks
    rig.ok()
    assert with_locks in rig.base._masterThreadLocks
    rig.master._commAddr = rig.peer.host
    tables = {name: {} for name in ("_lastEventCheckTime", "_masterThreadLocks", "_hasConnErr")}
    for name, table in tables.items():
        setattr(rig.base, name, table)
    rig.ok()
    assert all(rig.peer.host in table for table in tables.values()) and tables["_hasConnErr"][rig.peer.host] is False


def connected_flag(rig):
    rig.master._connected = False
    assert rig.master.connected() is False
    rig.master._connected = True
    assert rig.master.connected() is True


class RecordingLock(CountingLock):
    def __init__(self):
        super().__init__()
        self.calls = []

    def acquire(self, *a, **kw):
        self.calls.append("acquire")
        return super().acquire(*a, **kw)

    def release(self):
        self.calls.append("release")
        super().release()

    __enter__ = acquire


def thread_lock_of_the_moment(rig):
    own = rig.master._threadLock
    lock = rig.master._threadLock = RecordingLock()
    try:
        rig.ok()
        assert lock.calls[:2] == ["acquire", "release"] and not lock.locked()
    finally:
        rig.master._threadLock = own


def base_lock_of_the_moment(rig):
    own = rig.base._threadLock
    lock = rig.base._threadLock = CountingLock()
    try:
        rig.ok()
        assert lock.taken == 1 and not lock.locked()
    finally:
        rig.base._threadLock = own


def link_settles_when_unsettled(rig):
    rig.master._linkUnsettled = True
    rig.ok()
    assert rig.master._linkUnsettled is False


def usb_checks_written_back(rig):
    rig.master._hasConnErr = True
    rig.master._lastEventCheckTime = 0
    rig.ok()
    assert rig.master._hasConnErr is False and rig.master._lastEventCheckTime > 0


def iq2_settle_commands(rig):
    start = len(rig.peer.model.requests)
    rig.master._linkUnsettled = True
    rig.ok()
    assert rig.peer.model.commands()[start:start + 2] == [0x00, 0x26] and rig.master._linkUnsettled is False


def iq2_tcp_connection_errors_in_the_table_of_the_moment(rig):
    m, peer = rig.master, rig.peer
    table = {}
    rig.base._hasConnErr = table
    m.tcpTimeout = 0.2
    peer.silent = True
    with pytest.raises(TimeoutError):
        m._readParam(0x05, None)
    assert rig.base._hasConnErr is table and table == {m.address: True} and m.hasConnectionError() is True
    peer.silent = False
    m.tcpTimeout = 2.0
    assert m._readParam(0x05, None) == b"IQ2SN001" and table == {m.address: False}


def iq2_tcp_a_subclass_property_of_the_time_out(rig):
    from fake_iq2_net import FakeIq2Tcp

    class Bounded(K.Iq2IpMasterDriver):
        __slots__ = ("limit",)

        @property
        def tcpTimeout(self):
            return self.limit

        @tcpTimeout.setter
        def tcpTimeout(self, value):
            self.limit = value

    peer = FakeIq2Tcp()
    rig.later(peer.close)
    m = Bounded(rig.base, peer.host, {"tcpTimeout": 2.0, "activatePorts": "off"}, True)
    rig.later(lambda: fixture_kit.drop_masters([m], B))
    assert m.limit == 2.0 and m.read(0, 24) == rig.expected
    m.limit = 0.2
    peer.silent = True
    with pytest.raises(TimeoutError):
        m.read(0, 24)
    peer.silent = False
    m.tcpTimeout = 2.0
    assert m.read(0, 24) == rig.expected
    m.limit = "2"
    with pytest.raises(TypeError):
        m.read(0, 24)


def iq2_tcp_closed(rig):
    m = rig.master
    m.disconnect()
    assert m.sock is None and isinstance(m.tcpTimeout, float)
    with pytest.raises(H.NotConnectedException):
        m.read(0, 24)
    m.connect({"activatePorts": "off"})


def iq2_usb_flag_written_by_the_exchange(rig):
    for flag in (True, "yes", None):
        rig.master._hasConnErr = flag
        assert rig.master._readParam(0x05, None) == b"IQ2SN001"
        assert rig.master._hasConnErr is False and rig.master.hasConnectionError() is False


class Late:
    """Faults of a fake that send every reply `delay` s late (`steps`: as the Turck fake plans them)."""

    def __init__(self, delay, steps=False):
        self.delay, self.steps = delay, steps

    def plan(self, *args):
        reply = args[0] if len(args) == 1 else args[1]
        return [("sleep", self.delay), ("send", reply)] if self.steps else [(self.delay, reply)]


def time_out_of_the_next_call(member, error=TimeoutError, owner="master", steps=False):
    """Every reply comes 0.5 s late: with `member` written 0.1 s the next call fails with `error`; written 5 s, the
    next call takes the late reply."""
    def case(rig):
        obj = rig.base if owner == "base" else rig.master
        own = getattr(obj, member)
        rig.peer.faults = Late(0.5, steps)
        try:
            setattr(obj, member, 0.1)
            assert getattr(obj, member) == 0.1
            with pytest.raises(error):
                rig.read()
            setattr(obj, member, 5.0)
            rig.ok()
        finally:
            rig.peer.faults = None
            setattr(obj, member, own)
    case.__name__ = "%s_time_out" % member.strip("_")
    return case


def nubix_master_of_the_moment(rig):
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

    real = rig.master.baseDrv
    stand_in = rig.master.baseDrv = Recorder()
    try:
        assert rig.master.read(1, 0x10) == b"held" and stand_in.calls == [(rig.master.address, 4)]
    finally:
        rig.master.baseDrv = real


def nubix_tables_of_the_moment(rig):
    rig.base.lastConnTime, rig.base._hasConnErr = {}, {}
    times, errors = rig.base.lastConnTime, rig.base._hasConnErr
    rig.ok()
    assert times.keys() == errors.keys() == {rig.master.address} and errors[rig.master.address] is False


NUBIX_ISDU = bytes([4, 8, 0x10, 0, 0, 1, 0, 0])


def nubix_one_try(rig):
    own = rig.base._sendRetries
    rig.base._sendRetries = 1
    rig.peer.silent = True
    del rig.peer.requests[:]
    try:
        with pytest.raises(TimeoutError):
            rig.read()
        assert rig.peer.wait_requests(1) and rig.peer.requests == [NUBIX_ISDU]
    finally:
        rig.peer.silent = False
        rig.base._sendRetries = own


def nubix_base_subclass_property(rig):
    class OneTry(K.NubixIpBaseDriver):
        _sendRetries = property(lambda self: 1, lambda self, v: None)

    own = type(rig.base)
    del rig.base._sendRetries
    rig.base.__class__ = OneTry
    rig.peer.silent = True
    del rig.peer.requests[:]
    try:
        with pytest.raises(TimeoutError):
            rig.read()
        assert rig.peer.wait_requests(1) and rig.peer.requests == [NUBIX_ISDU]
    finally:
        rig.peer.silent = False
        rig.base.__class__ = own
        rig.base._sendRetries = 2


REST_PARAM = "/iolink/v1/devices/master1port1/parameters/16/value?format=byteArray"
REST_POST0 = "/iolink/v1/devices/master1port1/processdata/value"


def _rest_posted(fake):
    import json
    return [json.loads(b) for m, p, h, b in fake.requests if m == "POST" and p == REST_POST0]


def rest_send_rcv(rig):
    own = rig.master._sendRcv
    rig.master._sendRcv = fn = Send('{"value": [65, 66]}')
    try:
        assert rig.master.read(0, 16) == b"AB"
        assert fn.calls[0][:2] == (rig.peer.address, REST_PARAM)
    finally:
        rig.master._sendRcv = own


def rest_auth(rig):
    own = rig.master._sendRcv
    rig.master._sendRcv = fn = Send('{"value": [1]}')
    rig.master._auth = "Basic dXNlcjpwdw=="
    try:
        rig.master.read(0, 16)
        assert fn.calls[0][4] == "Basic dXNlcjpwdw=="
    finally:
        rig.master._sendRcv, rig.master._auth = own, None


def rest_pd_out_valid(rig):
    rig.master._pdOutValid = False
    rig.master.writeProcessData(0, b"\x07", None)
    assert _rest_posted(rig.peer)[-1]["iolink"] == {"valid": False, "value": [7]}


def rest_port_modes(rig):
    own = rig.master._portModes
    rig.master._portModes = [B.IoddMasterDriver.Mode.SIO_OUTPUT] * 4
    rig.master.writeProcessData(0, b"\x01", None)
    assert _rest_posted(rig.peer)[-1] == {"cqValue": True}
    rig.master._portModes = own


def rest_cq_iq_in_states(rig):
    cache = [[None] * 4 for _ in range(3)]
    rig.master._cqIqInStates = cache
    rig.master.readProcessData(0, None)
    assert rig.master._cqIqInStates is cache and any(r[0] is not None for r in cache)


def rest_event_poll(rig):
    rig.base._lastEvent = {}
    rig.base._eventReadLastest = 3
    rig.master.readEvent()
    assert rig.peer.paths()[-1] == "/iolink/v1/gateway/events?bottom=3"


TMG_INFO = bytes.fromhex("05 00 02 67 00")


def tmg_ip_base_tables_of_the_moment(rig):
    a = rig.master.address
    errors, sent, times = {}, set(), {}
    rig.base._hasConnErr, rig.base._sentTo = errors, sent
    rig.ok()
    assert errors == {a: False} and sent == {a}
    rig.peer.requests.clear()
    # An empty table of connect times makes the keep-alive refresh due: the connect command goes first.
    rig.base.lastConnTime = times
    rig.ok()
    assert a in times and rig.peer.requests[0][3] == 0x99


def tmg_ip_unsettled_and_held(rig):
    a = rig.master.address
    unsettled, held = {a}, {a: b"stale"}
    rig.base._unsettledMasters, rig.base._readBuffer = unsettled, held
    rig.peer.requests.clear()
    rig.ok()
    assert unsettled == set() and held == {} and rig.peer.requests[0] == TMG_INFO


def tmg_ip_base_of_the_master(rig):
    base = rig.base
    seen = []

    class Other:
        def __getattr__(self, name):
            return getattr(base, name)

        def _processTMG(self, *args, **kw):
            seen.append(args[0])
            return base._processTMG(*args, **kw)

    rig.master.baseDrv = Other()
    try:
        rig.ok()
        assert seen == [rig.master.address]
    finally:
        rig.master.baseDrv = base


def tmg_usb_link_state(rig):
    from fake_tmg_usb import INFO_REQUEST
    m, fake = rig.master, rig.peer

    def exchange():
        assert m._processTMG(INFO_REQUEST, None, retPort=True)[1] == 0x67

    # Bytes already received before the request are a stale telegram, dropped before it is sent.
    fake.requests.clear()
    m.nextdata = fake.info_telegram()
    exchange()
    assert m.nextdata == b"" and fake.requests == [INFO_REQUEST]
    fake.requests.clear()
    m._linkUnsettled = True
    exchange()
    assert m._linkUnsettled is False and fake.requests == [INFO_REQUEST, INFO_REQUEST]


def turck_written_by_the_exchange(rig):
    flags = {}
    rig.base._hasConnErr = flags
    rig.master.lastConnTime = 0.0
    rig.ok()
    assert flags == {rig.master.address: False} and rig.base.hasConnectionError() is flags
    assert rig.master.lastConnTime > 0.0


def turck_ports_of_the_moment(rig):
    m, fake = rig.master, rig.peer
    own_modes, own_len = m._portModes, m.pdInLen
    m.pdInLen = [2, 2, 2, 2]
    assert m.readProcessData([1, 2], None) == [bytearray(b"\x11\x21"), bytearray(b"\x12\x22")]
    m.pdInLen = [1, 1, 1, 1]
    assert m.readProcessData([1, 2], None) == [bytearray(b"\x11"), bytearray(b"\x12")]
    m.pdInLen = [2, 2, 2, 2]
    n = len(fake.requests)
    m._portModes = [K.IoddMasterDriver.Mode.INACTIVE] * 4
    assert m.readProcessData(1, None) == bytearray() and len(fake.requests) == n
    m._portModes, m.pdInLen = own_modes, own_len


def turck_isdu_lock_of_the_moment(rig):
    m = rig.master
    usual = m.read(1, 16)
    own = m._commThreadLock
    lock = m._commThreadLock = CountingLock()
    try:
        assert m.read(1, 16) == usual and lock.taken >= 1 and not lock.locked()
    finally:
        m._commThreadLock = own


def turck_instance_link_hook(rig):
    m, fake = rig.master, rig.peer
    frames = []
    m._tcpWriteRead = lambda frame, noLock=False: frames.append(frame) or fake.model.handle(frame)
    assert m.readProcessData(3, None) == bytearray(b"\x13\x23") and len(frames) == 1
    del m._tcpWriteRead
    assert m.readProcessData(3, None) == bytearray(b"\x13\x23") and len(frames) == 1


WRITES = [
    ("ifm_ip", ifm_ip_tables_of_the_moment), ("ifm_ip", connected_flag),
    ("ifm_usb", thread_lock_of_the_moment), ("ifm_usb", link_settles_when_unsettled),
    ("ifm_usb", usb_checks_written_back),
    ("ifm_usb", time_out_of_the_next_call("_timeout", serial.SerialTimeoutException)),
    ("iq2_tcp", iq2_settle_commands), ("iq2_tcp", iq2_tcp_connection_errors_in_the_table_of_the_moment),
    ("iq2_tcp", iq2_tcp_a_subclass_property_of_the_time_out), ("iq2_tcp", iq2_tcp_closed),
    ("iq2_tcp", time_out_of_the_next_call("tcpTimeout")),
    ("iq2_usb", iq2_settle_commands), ("iq2_usb", iq2_usb_flag_written_by_the_exchange),
    ("iq2_usb", time_out_of_the_next_call("_timeout", H.DriverException)),
    ("nubix_ip", nubix_master_of_the_moment), ("nubix_ip", nubix_tables_of_the_moment), ("nubix_ip", nubix_one_try),
    ("nubix_ip", nubix_base_subclass_property), ("nubix_ip", base_lock_of_the_moment),
    ("nubix_ip", time_out_of_the_next_call("_udpTimeout", owner="base")),
    ("rest_ip", connected_flag), ("rest_ip", rest_send_rcv), ("rest_ip", rest_auth), ("rest_ip", rest_pd_out_valid),
    ("rest_ip", rest_port_modes),
    ("rest_ip", rest_cq_iq_in_states), ("rest_ip", rest_event_poll),
    ("tmg_ip", base_lock_of_the_moment), ("tmg_ip", tmg_ip_base_tables_of_the_moment),
    ("tmg_ip", tmg_ip_unsettled_and_held), ("tmg_ip", tmg_ip_base_of_the_master),
    ("tmg_usb", thread_lock_of_the_moment), ("tmg_usb", usb_checks_written_back), ("tmg_usb", tmg_usb_link_state),
    ("tmg_usb", time_out_of_the_next_call("_timeout", serial.SerialTimeoutException)),
    ("turck_ip", thread_lock_of_the_moment), ("turck_ip", turck_written_by_the_exchange),
    ("turck_ip", turck_ports_of_the_moment), ("turck_ip", turck_isdu_lock_of_the_moment),
    ("turck_ip", turck_instance_link_hook), ("turck_ip", time_out_of_the_next_call("tcpTimeout", steps=True)),
]


@pytest.mark.parametrize("family, case", WRITES, ids=["%s-%s" % (f, c.__name__) for f, c in WRITES])
def test_a_member_written_by_name_takes_effect_on_the_next_call(family_rig, family, case):
    rig = family_rig(family)
    rig.ok()
    case(rig)
    rig.ok()
