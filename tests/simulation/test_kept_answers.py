"""The hot paths keep what a class decides from one call to the next, and read what an object holds on every
call. Whatever changes an object they read, and however it is changed, the next call sees it, whichever objects
were read in between. The members a read takes of the simulated objects (their flags and options) are held in
C++ behind properties of their classes: they are changed through their names."""
import inspect
import sys

import pytest

from runners import run_python
from sim_world import H, S, make_iodd, new_device


def put_attr(obj, name, value):
    setattr(obj, name, value)


def put_item(obj, name, value):
    vars(obj)[name] = value


def put_update(obj, name, value):
    obj.__dict__.update({name: value})


def fail(*args, **kw):
    raise H.CommunicationFailedError()


# Whose attribute changes, its name, the value given, and what a read then gives (an exception class, or bytes).
CHANGES = [
    (lambda dev: dev, "read", lambda index, subIdx=0: b"own", b"own"),
    (lambda dev: dev, "pluggedin", lambda: False, H.CommunicationFailedError),
    (lambda dev: dev, "_checkComm", lambda checkIol=False: fail(), H.CommunicationFailedError),
    (lambda dev: dev.master, "pluggedin", lambda: False, H.CommunicationFailedError),
    (lambda dev: dev.master.core, "hasIolink", lambda port: 0, H.IOLinkException),
]


def three_devices(sim_base):
    """A connected device on port 1 of each of three masters."""
    devices = []
    for i in range(3):
        address = "sim" if i == 0 else "sim%d" % i
        if i:
            sim_base.createSimMasterDriver(address, 4, "TMG")
        dev = new_device(sim_base.getMaster(address, connect=True), 1)
        assert dev.connect() is True
        devices.append(dev)
    return devices


@pytest.mark.parametrize("put", [put_attr, put_item, put_update])
@pytest.mark.parametrize("owner, name, value, outcome", CHANGES)
def test_a_change_of_an_instance_is_seen_however_it_is_made(sim_device, put, owner, name, value, outcome):
    master = sim_device.master
    before = master.read(1, 18)
    assert sim_device.read(18) == before
    obj = owner(sim_device)
    put(obj, name, value)
    if isinstance(outcome, bytes):
        assert master.read(1, 18) == outcome
    else:
        with pytest.raises(outcome):
            master.read(1, 18)
    vars(obj).pop(name)
    assert master.read(1, 18) == before == sim_device.read(18)


@pytest.mark.parametrize("owner, name, value, outcome", CHANGES)
def test_devices_read_in_turn_see_a_change_of_one_of_them(sim_base, owner, name, value, outcome):
    # The devices of three masters are read in turn through their masters; one of them is changed, through its
    # dictionary, between two rounds: that one answers as changed, the others as before, and all as before once
    # it is undone.
    devices = three_devices(sim_base)
    before = [dev.master.read(1, 18) for dev in devices]
    for _ in range(2):
        assert [dev.read(18) for dev in devices] == [dev.master.read(1, 18) for dev in devices] == before
    obj = owner(devices[1])
    put_item(obj, name, value)
    for _ in range(2):
        for i, dev in enumerate(devices):
            if i != 1:
                assert dev.master.read(1, 18) == before[i]
            elif isinstance(outcome, bytes):
                assert dev.master.read(1, 18) == outcome
            else:
                with pytest.raises(outcome):
                    dev.master.read(1, 18)
    vars(obj).pop(name)
    assert [dev.read(18) for dev in devices] == [dev.master.read(1, 18) for dev in devices] == before


def give_dict(obj, name, value):
    # A new dictionary with the change, the old one still held elsewhere and left as it was.
    held = vars(obj)
    obj.__dict__ = dict(held, **{name: value})
    return held


def give_class(obj, name, value):
    # Another class, one that gives `name`.
    old = type(obj)
    obj.__class__ = type("Changed" + old.__name__, (old,), {name: value})
    return old


def set_mode(dev, mode):
    old = dev.master.core._iolMode[1]
    dev.master.core._iolMode[1] = mode
    return old


# How an object read by the hot path changes without any of the dictionaries it read changing: each gives
# back what undoes it.
QUIET_CHANGES = [
    ("facade's dictionary replaced", lambda dev: give_dict(dev, "pluggedin", lambda: False),
     lambda dev, held: setattr(dev, "__dict__", held)),
    ("master's class replaced", lambda dev: give_class(dev.master, "pluggedin", lambda self: False),
     lambda dev, old: setattr(dev.master, "__class__", old)),
    ("port mode changed in place", lambda dev: set_mode(dev, 0), set_mode),
]


@pytest.mark.parametrize("what, change, undo", QUIET_CHANGES, ids=[c[0] for c in QUIET_CHANGES])
def test_devices_read_in_turn_see_a_change_no_dictionary_shows(sim_base, what, change, undo):
    devices = three_devices(sim_base)
    before = [dev.read(18) for dev in devices]
    for _ in range(2):
        assert [dev.read(18) for dev in devices] == before
    undone = change(devices[1])
    for _ in range(2):
        assert devices[0].read(18) == before[0] and devices[2].read(18) == before[2]
        with pytest.raises((H.CommunicationFailedError, H.IOLinkException, H.NotConnectedException)):
            devices[1].read(18)
    undo(devices[1], undone)
    assert [dev.read(18) for dev in devices] == before


# A member the read takes, whose object it belongs to, the value that fails the read, the failure, and whether
# the devices of the other masters share the object.
MOVED = [
    (lambda dev: dev.core, "_connected", False, H.NotConnectedException, False),
    (lambda dev: dev.core, "_pluggedin", False, H.CommunicationFailedError, False),
    (lambda dev: dev.core, "_valid", False, H.DriverException, False),
    (lambda dev: dev.master.core, "_pluggedin", False, H.CommunicationFailedError, False),
    (lambda dev: dev.baseDrv, "_active", False, H.DriverException, True),
]


@pytest.mark.parametrize("owner, name, value, outcome, shared", MOVED)
def test_a_member_held_in_cpp_is_read_and_written_by_its_name(sim_base, owner, name, value, outcome, shared):
    # The devices of three masters read in turn; one member of one of them is changed through its name.
    devices = three_devices(sim_base)
    before = [dev.read(18) for dev in devices]
    obj = owner(devices[1])
    assert hasattr(type(inspect.getattr_static(type(obj), name)), "__set__") and name not in vars(obj)
    old = getattr(obj, name)
    setattr(obj, name, value)
    assert getattr(obj, name) is value
    for _ in range(2):
        for i, dev in enumerate(devices):
            if i == 1 or shared:
                with pytest.raises(outcome):
                    dev.read(18)
                with pytest.raises(outcome):
                    dev.master.read(1, 18)
            else:
                assert dev.read(18) == dev.master.read(1, 18) == before[i]
    setattr(obj, name, old)
    assert [dev.read(18) for dev in devices] == before


@pytest.mark.parametrize("value", [0, [], None, 1, ["x"]])
def test_a_member_keeps_the_value_stored_and_its_truth_decides(sim_device, value):
    core = sim_device.core
    core._connected = value
    assert core._connected is value and sim_device.connected() is value
    if value:
        assert sim_device.read(18) == sim_device.master.read(1, 18)
    else:
        with pytest.raises(H.NotConnectedException):
            sim_device.read(18)
    core._connected = True


class Undecided:
    def __bool__(self):
        raise ValueError("no truth")


def test_a_member_whose_truth_fails_fails_the_read_and_cannot_be_deleted(sim_device):
    core = sim_device.core
    core._pluggedin = Undecided()
    with pytest.raises(ValueError, match="no truth"):
        sim_device.read(18)
    core._pluggedin = True
    with pytest.raises(AttributeError):
        del core._pluggedin
    assert sim_device.read(18) == sim_device.master.read(1, 18)


def odd_reader(cls, name, value):
    """A subclass of `cls` whose attribute read answers `name` itself."""
    def __getattribute__(self, attr):
        if attr == name:
            return value
        return cls.__getattribute__(self, attr)
    return type("Odd" + cls.__name__, (cls,), {"__getattribute__": __getattribute__})


@pytest.mark.parametrize("owner, name", [(lambda dev: dev, "pluggedin"), (lambda dev: dev.master, "pluggedin"),
                                         (lambda dev: dev.master.core, "pluggedin")])
def test_a_class_that_reads_attributes_its_own_way_is_asked(sim_device, owner, name):
    obj = owner(sim_device)
    before = sim_device.read(18)
    old = type(obj)
    obj.__class__ = odd_reader(old, name, lambda: False)
    with pytest.raises(H.CommunicationFailedError):
        sim_device.read(18)
    with pytest.raises(H.CommunicationFailedError):
        sim_device.master.read(1, 18)
    obj.__class__ = old
    assert sim_device.read(18) == before


def quiet_stat_member(dev, seen):
    # The record holds its members in C++: put there, the statistic changes no dictionary.
    stats = dev.core.stat
    held = stats.receiveDuration
    stats.receiveDuration = type("Spy", (), {"add": lambda self, v: seen.append(v)})()
    return lambda: setattr(stats, "receiveDuration", held)


def quiet_stat_class(dev, seen):
    stat = dev.core.stat.receiveDuration
    old = type(stat)
    stat.__class__ = type("Counting", (old,), {"add": lambda self, v: seen.append(v)})
    return lambda: setattr(stat, "__class__", old)


@pytest.mark.parametrize("change", [quiet_stat_member, quiet_stat_class])
def test_devices_read_in_turn_count_where_a_quiet_change_put_the_statistic(sim_base, change):
    # The simulated devices count in one statistic: changed without a change of any dictionary the reads
    # looked at, it is where every device's next read counts.
    devices = three_devices(sim_base)
    stat = devices[0].core.stat.receiveDuration
    for _ in range(2):
        [dev.read(18) for dev in devices]
    count = stat.count
    seen = []
    undo = change(devices[1], seen)
    for _ in range(2):
        [dev.read(18) for dev in devices]
    undo()
    assert [type(v) for v in seen] == [float] * 6 and stat.count == count
    [dev.read(18) for dev in devices]
    assert stat.count == count + 3


def test_a_statistic_reached_through_getattr_counts_where_it_points_now(sim_base):
    # The statistic holds no moving statistic of its own but reaches one through `__getattr__`: pointing it
    # elsewhere changes no dictionary the reads watch.
    devices = three_devices(sim_base)
    stats = devices[0].core.stat
    old = stats.receiveDuration
    kind = type(old)

    class Proxy(kind):
        def __init__(self):
            self.box = [kind()]

        def __getattr__(self, name):
            return getattr(self.box[0], name)
    proxy = stats.receiveDuration = Proxy()
    try:
        for _ in range(2):
            [dev.read(18) for dev in devices]
        first, proxy.box[0] = proxy.box[0], kind()
        for _ in range(2):
            [dev.read(18) for dev in devices]
        assert first.count == 6 and proxy.box[0].count == 6
    finally:
        stats.receiveDuration = old


# A child interpreter's connected device `dev` on port 1 of the master `master`.
CHILD_DEVICE = """
from tarnvik.base import Halvix as H, _KavrelSim as S
from sim_world import B, new_device
class HostApi:
    _logger = H.Logger(0)
H.CommonDriverManager.iodd = HostApi()
B.globalStat = H.Statistics([S.Sim])
base = S.SimBaseDriver(options={"eventCheckPeriod": 0})
master = base.getMaster("sim", connect=True)
dev = new_device(master, 1)
dev.connect()
"""


def test_a_dictionary_made_where_the_facades_freed_one_was_is_read_anew(sim_device):
    # The facade's dictionary is replaced twice over, so that the first is freed and the last, with a read of
    # its own, is as a rule made at the first one's address.
    master = sim_device.master
    before = master.read(1, 18)
    for _ in range(3):
        assert [master.read(1, 18) for _ in range(2)] == [before] * 2
        held = dict(vars(sim_device))
        sim_device.__dict__ = held
        own = held.copy()
        own["read"] = lambda index, subIdx=0: b"own"
        sim_device.__dict__ = own
        del held, own
        assert master.read(1, 18) == b"own"
        del sim_device.read


def test_code_run_while_a_read_looks_up_its_statistic_may_drop_the_facades_core():
    # A key of the statistic's dictionary that compares equal to the name the read looks up there: its
    # comparison runs while the read counts its duration, and drops the facade's core, which nothing else holds
    # then. The read ends with what it holds; the next one finds no core. In an interpreter of its own.
    proc = run_python(CHILD_DEVICE + """
import gc
stats = dev.core.stat.receiveDuration
armed = []
class SameHash:
    def __hash__(self):
        return hash("add")
    def __eq__(self, other):
        if armed:
            armed.clear()
            dev.core = None
            gc.collect()
        return False
stats.__dict__ = {SameHash(): 0, **vars(stats)}
before = master.read(1, 18)
armed.append(True)
assert master.read(1, 18) == before and not armed
try:
    master.read(1, 18)
except AttributeError:
    print("ok")
""")
    assert (proc.returncode, proc.stdout.strip(), proc.stderr) == (0, "ok", "")


def test_a_read_leaves_the_users_entries_and_their_order(sim_master):
    dev = new_device(sim_master, 2)
    dev.connect()
    vars(dev)[-1] = "mine"
    keys = list(vars(dev))
    for _ in range(2):
        dev.read(18)
    assert list(vars(dev)) == keys and vars(dev)[-1] == "mine"


def test_devices_of_several_classes_read_in_turn_answer_by_their_class(sim_master):
    # More classes than a hot path keeps at once, read in turn: each device answers as its own class says,
    # and a class changed between two rounds is seen at once.
    classes = [S.Sim] + [type("Own%d" % i, (S.Sim,), {}) for i in range(5)]
    devices = []
    for port, cls in enumerate(classes):
        iodd = make_iodd()
        dev = iodd.bind(cls(sim_master, port, iodd))
        dev.connect()
        devices.append(dev)
    classes[2].pluggedin = lambda self: False
    value = sim_master.read(0, 18)

    def answers():
        out = []
        for dev in devices:
            try:
                out.append(dev.read(18))
            except H.CommunicationFailedError:
                out.append(None)
        return out

    for _ in range(3):
        assert answers() == [value, value, None, value, value, value]
    classes[5].pluggedin = lambda self: False
    del classes[2].pluggedin
    for _ in range(3):
        assert answers() == [value, value, value, value, value, None]


def test_a_class_changed_past_its_versions_is_still_seen(sim_master):
    # The interpreter stops giving a class new version tags after many changes: the class is then read anew
    # on every call.
    own = type("ManyTimesChanged", (S.Sim,), {})
    iodd = make_iodd()
    sim = iodd.bind(own(sim_master, 3, iodd))
    sim.connect()
    expected = sim_master.read(3, 18)
    for i in range(1500):
        own.counter = i
        assert sim.read(18) == expected
    own.pluggedin = lambda self: False
    with pytest.raises(H.CommunicationFailedError):
        sim.read(18)
    with pytest.raises(H.CommunicationFailedError):
        sim_master.read(3, 18)
    del own.pluggedin
    assert sim.read(18) == expected


# The paths with no dictionary watcher left to take (there is none before 3.12).
NEEDS_WATCHERS = pytest.mark.skipif(sys.version_info < (3, 12), reason="no dictionary watchers before 3.12")
TAKE_EVERY_WATCHER = """
import ctypes
Callback = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p)
add = ctypes.pythonapi.PyDict_AddWatcher
add.restype = ctypes.c_int
add.argtypes = [Callback]
taken = []
while True:
    cb = Callback(lambda *a: 0)
    try:
        add(cb)
    except RuntimeError:
        break
    taken.append(cb)
assert taken
"""


@NEEDS_WATCHERS
def test_without_a_dictionary_watcher_a_family_link_answers_right():
    # The link's attribute reads and own writes on a master whose dictionary nothing can watch.
    proc = run_python(TAKE_EVERY_WATCHER + """
from tarnvik.base import Halvix as H, _Kavrel as K
from fake_tmg_ip import FakeTmgIp, address, own_port
class HostApi:
    _logger = H.Logger(0)
H.CommonDriverManager.iodd = HostApi()
with own_port(K.TmgIpBaseDriver):
    fake = FakeTmgIp(address(2))
    fake.tmg.ports[1].params[(0x10, 0)] = b"vendor"
    base = K.TmgIpBaseDriver(options={"interfaces": ["127.0.0.1"], "timeout": 1.0})
    m = K.TmgIpMasterDriver(base, address(2), {"activatePorts": "off"}, True)
    assert [m.read(1, 0x10) for _ in range(3)] == [b"vendor"] * 3
    m._recvRetries = 3
    fake.tmg.ports[1].params[(0x10, 0)] = b"other"
    assert [m.read(1, 0x10) for _ in range(3)] == [b"other"] * 3
    m.disconnect()
    base.close()
    fake.close()
print("ok")
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


@NEEDS_WATCHERS
def test_without_a_dictionary_watcher_the_paths_still_answer_right():
    # Every dictionary watcher of the interpreter is taken before the package loads.
    proc = run_python(TAKE_EVERY_WATCHER + CHILD_DEVICE + """
before = master.read(1, 18)
assert [dev.read(18) for _ in range(3)] == [before] * 3
vars(dev)["read"] = lambda index, subIdx=0: b"own"
assert master.read(1, 18) == b"own"
del dev.read
vars(master)["pluggedin"] = lambda: False
try:
    dev.read(18)
except H.CommunicationFailedError:
    pass
else:
    raise AssertionError("an unplugged master was not seen")
del master.pluggedin
assert master.read(1, 18) == before
dev.disconnect()
master.disconnect(force=True)
base.close()
print("ok")
""")
    assert proc.returncode == 0, proc.stderr
    assert proc.stdout.strip() == "ok"


class PlainDict(dict):
    pass


def test_a_dictionary_nothing_can_track_is_read_on_every_call(sim_device):
    # A dictionary of a dict subclass has neither a tag to compare (3.11) nor a watcher (3.12 on): the checks
    # read it on every call, on every version.
    master = sim_device.master
    before = master.read(1, 18)
    sim_device.__dict__ = PlainDict(vars(sim_device))
    master.__dict__ = PlainDict(vars(master))
    assert [sim_device.read(18) for _ in range(3)] == [before] * 3
    vars(sim_device)["read"] = lambda index, subIdx=0: b"own"
    assert master.read(1, 18) == b"own"
    del sim_device.read
    vars(master)["pluggedin"] = lambda: False
    with pytest.raises(H.CommunicationFailedError):
        sim_device.read(18)
    del master.pluggedin
    assert master.read(1, 18) == before


class Name(str):
    """An attribute name of a str subclass."""


def hook_by_setattr(dev, name, value):
    setattr(dev, name, value)
    return lambda: delattr(dev, name)


def hook_by_odd_name(dev, name, value):
    setattr(dev, Name(name), value)
    return lambda: delattr(dev, Name(name))


def hook_in_held_dict(dev, name, value):
    # The dictionary stays held between the reads: each change of it is seen.
    held = vars(dev)
    held[name] = value
    return lambda: held.pop(name)


def hook_by_own_setattr(dev, name, value):
    # A subclass that writes its attributes itself, through the class above it or its dictionary.
    class Own(type(dev)):
        def __setattr__(self, attr, v):
            if attr == name:
                self.__dict__[attr] = v
            else:
                super().__setattr__(attr, v)

        def __delattr__(self, attr):
            super().__delattr__(attr)
    old = type(dev)
    dev.__class__ = Own
    setattr(dev, name, value)

    def undo():
        delattr(dev, name)
        dev.__class__ = old
    return undo


def hook_through_object(dev, name, value):
    # The interpreter's own attribute write, past the class's: refused where the interpreter checks for that
    # (3.11); where it lets it through (3.13), it writes behind the object's back, as one into `vars()` held on.
    try:
        object.__setattr__(dev, name, value)
    except TypeError:
        setattr(dev, name, value)
        return lambda: delattr(dev, name)
    object.__delattr__(dev, name)
    pytest.skip("object.__setattr__ passes the class's own here")


@pytest.mark.parametrize("put", [hook_by_setattr, hook_by_odd_name, hook_in_held_dict, hook_by_own_setattr,
                                 hook_through_object])
@pytest.mark.parametrize("name, value, outcome", [
    ("read", lambda index, subIdx=0: b"own", b"own"),
    ("pluggedin", lambda: False, H.CommunicationFailedError),
    ("_checkComm", lambda checkIol=False: fail(), H.CommunicationFailedError),
])
def test_devices_read_in_turn_see_a_hook_however_it_is_given_and_taken(sim_base, put, name, value, outcome):
    devices = three_devices(sim_base)
    before = [dev.master.read(1, 18) for dev in devices]
    for _ in range(2):
        assert [dev.read(18) for dev in devices] == before
    undo = put(devices[1], name, value)
    for _ in range(2):
        for i, dev in enumerate(devices):
            if i != 1:
                assert dev.read(18) == dev.master.read(1, 18) == before[i]
            elif isinstance(outcome, bytes):
                assert dev.master.read(1, 18) == outcome
            else:
                with pytest.raises(outcome):
                    dev.master.read(1, 18)
    undo()
    for _ in range(2):
        assert [dev.read(18) for dev in devices] == [dev.master.read(1, 18) for dev in devices] == before


def test_a_copy_holds_members_of_its_own(sim_device):
    import copy
    twin = copy.copy(sim_device)
    port = sim_device.port
    twin.port = port + 2
    assert (sim_device.port, twin.port) == (port, port + 2)
    assert twin.core is sim_device.core
    # A device core's parameter store cannot be copied: its copy shares it, as before.
    core_twin = copy.copy(sim_device.core)
    assert core_twin.data == sim_device.core.data


def hook_after_many_entries(dev, plain, hooked):
    # The facade's dictionary grows by entries of the user's own, then gets the hook.
    for i in range(40):
        setattr(dev, "own%d" % i, i)
    dev.pluggedin = lambda: False

    def undo():
        del dev.pluggedin
        for i in range(40):
            delattr(dev, "own%d" % i)
    return undo


def hook_in_a_base(dev, plain, hooked):
    # A class of the order before the package's own is given the operation.
    plain.pluggedin = lambda self: False
    return lambda: delattr(plain, "pluggedin")


def hook_by_new_bases(dev, plain, hooked):
    # The class's order changes: a base that gives the operation comes in before the package's own class.
    mine = type(dev)
    rest = mine.__bases__[1:]
    mine.__bases__ = (hooked,) + rest
    return lambda: setattr(mine, "__bases__", (plain,) + rest)


def hook_past_the_class(dev, plain, hooked):
    # The interpreter's own attribute write, which no method of the class sees.
    object.__setattr__(dev, "pluggedin", lambda: False)
    return lambda: object.__delattr__(dev, "pluggedin")


@pytest.mark.parametrize("change", [hook_after_many_entries, hook_in_a_base, hook_by_new_bases, hook_past_the_class])
def test_a_hook_given_after_many_reads_is_seen_by_the_next(sim_base, change):
    devices = three_devices(sim_base)
    # Bases that add nothing to the instances, so that the class reads and writes attributes as the package's own.
    plain = type("Plain", (), {"__slots__": ()})
    hooked = type("Hooked", (), {"__slots__": (), "pluggedin": lambda self: False})
    dev = devices[1]
    dev.__class__ = type("Mine", (plain, type(dev)), {})
    before = [d.read(18) for d in devices]
    for _ in range(300):
        assert [d.read(18) for d in devices] == [d.master.read(1, 18) for d in devices] == before
    undo = change(dev, plain, hooked)
    for _ in range(2):
        assert devices[0].read(18) == before[0] and devices[2].master.read(1, 18) == before[2]
        with pytest.raises(H.CommunicationFailedError):
            dev.read(18)
        with pytest.raises(H.CommunicationFailedError):
            dev.master.read(1, 18)
    undo()
    assert [d.read(18) for d in devices] == [d.master.read(1, 18) for d in devices] == before
