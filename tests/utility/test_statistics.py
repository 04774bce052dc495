import json
import threading
import time

import pytest

import tarnvik.base.Halvix as H
from drivers import family
from runners import run_threads


SimBase, _, SimDevice = family("Sim")
TmgBase, TmgMaster, TmgDevice = family("TMG-IP")
IfmDevice = family("ifm-IP")[2]
SimDriver = SimBase


def BaseDriver(name):
    return family(name)[0]()


def MasterDriver(base, address):
    return family(base.driverName())[1](None, address, base=base)


def DeviceDriver(master, port):
    return family(master.driverName())[2](None, master, port)


ALL = ["devConnectDuration", "discoveryAddrDuration", "discoveryAddrRepeats", "discoveryAllDuration",
       "discoveryAllRepeats", "drvConnectDuration", "masterConnectDuration", "receiveDuration", "receiveRepeats",
       "sendReceiveDuration", "sendRepeats"]
PORT_KEYS = ["drvConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration", "sendReceiveDuration"]


@pytest.fixture
def reg():
    return H.Statistics([SimDevice, TmgDevice, IfmDevice])


@pytest.fixture
def tmg():
    return BaseDriver("TMG-IP")


def device(reg, base, address, port):
    return reg.getDevStatistics(DeviceDriver(MasterDriver(base, address), port))


def counts(report):
    return None if report is None else report["count"]


def test_class_statements():
    for cls in (H.Statistics, H.MasterStatistics, H.DevStatistics, H.ConnStatistics):
        assert cls.__bases__ == (H.BaseStatistics,)
    assert H.BaseStatistics.__bases__ == (object,)
    assert H.Statistics.stat(None) is None
    assert H.Statistics.mergestat({}) is None and H.Statistics.mergestat(None) is None


def test_new_registry(reg):
    assert reg.active is True
    assert reg._statNames == ALL
    assert reg._driverNames == ["Sim", "TMG-IP", "ifm-IP"]
    assert reg._addrPorts == {"sim": []}
    assert reg._driverStats[0] is reg.discoveryAllDuration and len(reg._driverStats) == 10
    r = json.loads(repr(reg))
    assert list(r) == ["GlobalStatistics"]
    inner = r["GlobalStatistics"]
    assert list(inner) == ["discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                           "discoveryAddrRepeats", "masterConnectDuration", "drvConnectDuration",
                           "devConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
                           "sendReceiveDuration", "masters"]
    assert inner["masters"] == {} and all(v is None for k, v in inner.items() if k != "masters")
    assert repr(reg).startswith('{\n    "GlobalStatistics": {\n        "discoveryAllDuration": null')


def test_get_statistic(reg):
    assert reg.getStatistic("sendRepeats") is reg.sendRepeats
    with pytest.raises(KeyError) as e:
        reg.getStatistic("nothing")
    assert e.type is KeyError and e.value.args == ("Statistic not found: nothing",)


def test_selectors(tmg):
    m = MasterDriver(tmg, "10.0.0.5")
    assert H.Statistics.getMasterSel(m) == ("TMG-IP", "10.0.0.5")
    assert H.Statistics.getMasterSel(m, "") == ("TMG-IP", "10.0.0.5")
    assert H.Statistics.getMasterSel(tmg, "10.0.0.7") == ("TMG-IP", "10.0.0.7")
    assert H.Statistics.getDeviceSel(DeviceDriver(m, 2)) == ("TMG-IP", "10.0.0.5", 2)
    assert H.Statistics.getDeviceSel(m, 3) == ("TMG-IP", "10.0.0.5", 3)
    assert H.Statistics.getDeviceSel(tmg, 1, "") == ("TMG-IP", "", 1)
    assert H.Statistics.getDeviceSel(tmg, port=1, address="10.0.0.9") == ("TMG-IP", "10.0.0.9", 1)
    assert H.Statistics.getMasterSel(SimDriver(), "x") == ("Sim", "sim")
    assert H.Statistics.getDeviceSel(SimDriver(), 5, "x") == ("Sim", "sim", 0)


def test_selector_of_a_driver_without_members(reg):
    with pytest.raises(AttributeError):
        reg.getDevStatistics(TmgBase())
    assert reg._addrPorts == {"sim": []} and reg._cache == {}


def test_views_are_cached(reg, tmg):
    m = MasterDriver(tmg, "10.0.0.5")
    assert reg.getMasterStatistics(m) is reg.getMasterStatistics(m)
    d = DeviceDriver(m, 1)
    assert reg.getDevStatistics(d) is reg.getDevStatistics(d)
    assert reg.getDevStatistics(tmg, 1, "10.0.0.5") is reg.getDevStatistics(d)
    assert set(reg._cache) == {("TMG-IP", "10.0.0.5"), ("TMG-IP", "10.0.0.5", 1)}
    # A master asking without an address registers the address as passed.
    assert reg._addrPorts == {"sim": [], None: [], "10.0.0.5": [1]}


@pytest.mark.parametrize("way", ["copy", "deepcopy", "pickle"])
def test_a_device_record_copies_and_pickles_with_its_members(reg, tmg, way):
    import copy
    import pickle
    rec = device(reg, tmg, "10.0.0.5", 1)
    rec.sendRepeats.add(3)
    rec.note = "mine"
    made = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": lambda r: pickle.loads(pickle.dumps(r))}[way](rec)
    assert type(made) is H.DevStatistics and made.getStat() == rec.getStat() and made.note == "mine"
    assert (made.sendRepeats is rec.sendRepeats) == (way == "copy")
    made.sendRepeats = H.Stat()
    assert rec.sendRepeats.count == 1 and made.sendRepeats.count == 0


@pytest.mark.parametrize("way", ["copy", "deepcopy", "pickle"])
def test_the_registry_copies_and_pickles_with_its_views(reg, tmg, way):
    import copy
    import pickle
    rec = device(reg, tmg, "10.0.0.5", 1)
    rec.sendRepeats.add(3)
    reg.note = "mine"
    made = {"copy": copy.copy, "deepcopy": copy.deepcopy, "pickle": lambda r: pickle.loads(pickle.dumps(r))}[way](reg)
    assert type(made) is H.Statistics and made.getStat(True) == reg.getStat(True) and made.note == "mine"
    assert type(made._cache) is type(reg._cache) and set(made._cache) == set(reg._cache)
    assert (made._cache is reg._cache) == (way == "copy")
    made.note = "its own"
    assert reg.note == "mine"
    # The copy's views are found as the registry's are.
    assert made.getDevStatistics(tmg, 1, "10.0.0.5") is made._cache[("TMG-IP", "10.0.0.5", 1)]


# What a dict gives, the views' cache gives too: each change (the ones a held record must see) as on a dict.
@pytest.mark.parametrize("op", [
    lambda d: d.__setitem__("k", 1), lambda d: d.__delitem__("a"), lambda d: d.__delitem__("missing"),
    lambda d: d.clear(), lambda d: d.pop("a"), lambda d: d.pop("missing"), lambda d: d.pop("missing", 7),
    lambda d: d.pop(), lambda d: d.popitem(), lambda d: d.setdefault("a", 9), lambda d: d.setdefault("n"),
    lambda d: d.update({"x": 1}, y=2), lambda d: d.update([("x", 1)]), lambda d: d.update(1),
    lambda d: d.update(a=5), lambda d: d.__ior__({"z": 0}), lambda d: d.__ior__(3), lambda d: d.__init__(q=1),
    lambda d: d.__init__([("q", 1)], r=2), lambda d: d.__init__(1, 2), lambda d: d.__setitem__([], 1),
    lambda d: d | {"z": 0}, lambda d: d.copy(), lambda d: d.pop(*range(9)), lambda d: d.update(**{str(i): i for i in range(20)})])
def test_the_views_cache_changes_as_a_dict(reg, op):
    def run(d):
        try:
            r = op(d)
            return ("ok", "itself" if r is d else r, r is not d and type(r) is dict, dict(d))
        except Exception as e:
            return (type(e), str(e), None, dict(d))
    cache = reg._cache
    cache.update(a=1, b=2)
    assert run(cache) == run({"a": 1, "b": 2})
    assert isinstance(cache, dict) and type(cache) is type(H.Statistics([])._cache)


@pytest.mark.parametrize("state, text", [(None, "^state must be a dict, not NoneType$"),
                                         ([("sendRepeats", 1)], "^state must be a dict, not list$"),
                                         ({1: 2}, "attribute name must be string")])
def test_a_device_record_refuses_a_state_of_another_shape(reg, tmg, state, text):
    rec = device(reg, tmg, "10.0.0.5", 1)
    with pytest.raises(TypeError, match=text):
        rec.__setstate__(state)


def test_simulated_drivers_share_one_entry(reg):
    a = reg.getDevStatistics(SimDriver())
    b = reg.getDevStatistics(SimDriver(), 3, "sim-2")
    assert a is b and (a._drvName, a._addr, a._port) == ("Sim", "sim", 0)
    assert reg._addrPorts == {"sim": [0]}
    r = reg.getStat(getPorts=True)["masters"]
    assert list(r) == ["sim"] and r["sim"]["driver"] == "Sim"
    assert r["sim"]["ports"] == {0: dict.fromkeys(PORT_KEYS)}


def test_check_creates_once(reg):
    reg.checkDev("TMG-IP", "a", 1)
    before = (reg.receiveRepeats[("TMG-IP", "a")][1], reg.discoveryAllDuration[("TMG-IP", "a")],
              reg.devConnectDuration[("a", 1)])
    reg.checkDev("TMG-IP", "a", 1)
    reg.checkMaster(("TMG-IP", "a"))
    after = (reg.receiveRepeats[("TMG-IP", "a")][1], reg.discoveryAllDuration[("TMG-IP", "a")],
             reg.devConnectDuration[("a", 1)])
    assert all(x is y for x, y in zip(before, after))
    assert type(reg.receiveDuration[("TMG-IP", "a")][1]) is H.StatMs
    assert type(reg.drvConnectDuration[("TMG-IP", "a")][1]) is H.StatSec
    assert type(reg.sendRepeats[("TMG-IP", "a")][1]) is H.Stat


def test_clear_checks_names_first(reg, tmg):
    d = device(reg, tmg, "a", 1)
    d.sendRepeats.add(1)
    with pytest.raises(KeyError) as e:
        reg.clear(driver=["TMG-IP", "nope"])
    assert e.value.args == ("Driver not found: nope",)
    with pytest.raises(KeyError) as e:
        reg.clear(addr="b")
    assert e.value.args == ("Address not found: b",)
    reg.clear(addr="sim")
    assert d.sendRepeats.count == 1


def test_clear_by_driver_and_address(reg, tmg):
    ifm = BaseDriver("ifm-IP")
    views = {(b.driverName(), a, p): device(reg, b, a, p) for b in (tmg, ifm) for a in ("a", "b") for p in (1, 2)}
    for v in views.values():
        v.receiveRepeats.add(1)
        v.sendRepeats.add(1)
    reg.clear(values="receiveRepeats", driver="TMG-IP")
    assert {k for k, v in views.items() if v.receiveRepeats.count} == {k for k in views if k[0] == "ifm-IP"}
    assert all(v.sendRepeats.count for v in views.values())
    reg.clear(values=["receiveRepeats", "sendRepeats"], addr="b")
    assert {k for k, v in views.items() if v.sendRepeats.count} == {k for k in views if k[1] == "a"}


def test_clear_device_connect_for_one_address(reg, tmg):
    a, b = device(reg, tmg, "a", 1), device(reg, tmg, "b", 1)
    a.devConnectDuration.add(1.0)
    b.devConnectDuration.add(1.0)
    reg.clear(addr="a", values="devConnectDuration")
    assert (a.devConnectDuration.count, b.devConnectDuration.count) == (0, 1)
    reg.clear(values="devConnectDuration")
    assert b.devConnectDuration.count == 0


def test_clear_all_keeps_entries(reg, tmg):
    d = device(reg, tmg, "a", 1)
    reg.getMasterStatistics(tmg, "a").discoveryAllDuration.add(0.1)
    for name in ("sendRepeats", "receiveRepeats", "receiveDuration", "sendReceiveDuration", "drvConnectDuration",
                 "devConnectDuration"):
        getattr(d, name).add(1)
    reg.clear()
    r = reg.getStat(True)
    assert all(v is None for k, v in r.items() if k != "masters")
    entry = r["masters"]["a"]
    assert all(v is None for k, v in entry.items() if k not in ("driver", "ports"))
    assert entry["ports"] == {1: dict.fromkeys(PORT_KEYS)}


def test_clear_stops_at_a_bad_name(reg, tmg):
    d = device(reg, tmg, "a", 1)
    d.sendRepeats.add(1)
    d.receiveRepeats.add(1)
    with pytest.raises(AttributeError):
        reg.clear(values=["sendRepeats", "active", "receiveRepeats"])
    assert (d.sendRepeats.count, d.receiveRepeats.count) == (0, 1)
    with pytest.raises(KeyError) as e:
        reg.clear(values=["receiveRepeats", "nope"])
    assert e.value.args == ("Statistic not found: nope",) and d.receiveRepeats.count == 0


def test_report_merges_ports(reg, tmg):
    p1, p2 = device(reg, tmg, "a", 1), device(reg, tmg, "a", 2)
    other = device(reg, BaseDriver("ifm-IP"), "b", 1)
    for view, values in ((p1, (1, 2)), (p2, (5,)), (other, (9,))):
        for v in values:
            view.receiveRepeats.add(v)
    r = reg.getStat(getPorts=True)
    assert r["receiveRepeats"] == {"count": 4, "min": "1", "max": "9", "mean": "4.25"}
    entry = r["masters"]["a"]
    assert list(entry) == ["driver", "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats",
                           "discoveryAddrRepeats", "masterConnectDuration"] + PORT_KEYS + ["ports"]
    assert entry["receiveRepeats"] == {"count": 3, "min": "1", "max": "5", "mean": "2.6666666666666665"}
    assert counts(entry["ports"][1]["receiveRepeats"]) == 2 and counts(entry["ports"][2]["receiveRepeats"]) == 1
    assert "ports" not in reg.getStat()["masters"]["a"]
    assert '"ports"' not in repr(reg)


def test_report_of_a_master_without_ports(reg, tmg):
    reg.getMasterStatistics(tmg, "a").masterConnectDuration.add(2)
    entry = reg.getStat(getPorts=True)["masters"]["a"]
    assert entry["masterConnectDuration"] == {"count": 1, "min": "2.000 s", "max": "2.000 s", "hist": ["2.000 s"]}
    assert all(entry[k] is None for k in PORT_KEYS) and "ports" not in entry


def test_report_keys_masters_by_address(reg, tmg):
    device(reg, tmg, "a", 1)
    device(reg, tmg, "c", 1)
    device(reg, BaseDriver("ifm-IP"), "a", 1)
    masters = reg.getStat()["masters"]
    assert list(masters) == ["a", "c"] and masters["a"]["driver"] == "ifm-IP"


def test_concurrent_lookups_end_with_one_view(reg):
    class SlowMaster(TmgMaster):
        def driverName(self):
            time.sleep(0.001)  # lets the other threads run in between
            return super().driverName()

    base = BaseDriver("TMG-IP")
    start = threading.Barrier(8)
    masters, devices = [], []

    def look():
        start.wait()
        masters.append(reg.getMasterStatistics(SlowMaster(None, "x", base=base)))
        devices.append(reg.getDevStatistics(SlowMaster(None, "x", base=base), 1))

    run_threads(look, count=8)
    assert len({id(v) for v in masters}) == 1 and len({id(v) for v in devices}) == 1
    assert masters[0] is reg._cache[("TMG-IP", "x")]
    assert reg._addrPorts["x"] == [1]


# The master view.

@pytest.fixture
def master(reg, tmg):
    for p in (1, 2, 3):
        view = device(reg, tmg, "a", p)
        for name in PORT_KEYS:
            getattr(view, name).add(p)
    mv = reg.getMasterStatistics(tmg, "a")
    for name in ("discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
                 "masterConnectDuration"):
        getattr(mv, name).add(1)
    return mv


def test_master_view_members(master, reg):
    sel = ("TMG-IP", "a")
    assert master._statNames == ["discoveryAddrDuration", "discoveryAddrRepeats", "discoveryAllDuration",
                                 "discoveryAllRepeats", "drvConnectDuration", "masterConnectDuration",
                                 "receiveDuration", "receiveRepeats", "sendReceiveDuration", "sendRepeats"]
    assert master.receiveRepeats is reg.receiveRepeats[sel]
    assert master.discoveryAllDuration is reg.discoveryAllDuration[sel]
    assert master._addrStats == [master.discoveryAllDuration, master.discoveryAddrDuration,
                                 master.discoveryAllRepeats, master.discoveryAddrRepeats,
                                 master.masterConnectDuration]


def test_master_report(master):
    r = master.getStat()
    assert list(r) == ["driver", "address", "discoveryAllDuration", "discoveryAllRepeats", "discoveryAddrDuration",
                       "discoveryAddrRepeats", "masterConnectDuration"] + PORT_KEYS + ["ports"]
    assert (r["driver"], r["address"]) == ("TMG-IP", "a")
    assert r["sendRepeats"] == {"count": 3, "min": "1", "max": "3", "mean": "2.0"}
    assert list(r["ports"]) == [1, 2, 3] and counts(r["ports"][2]["sendRepeats"]) == 1
    assert master.getStat(0) == master.getPortStat(0) == master.getStat(port=9) == dict.fromkeys(PORT_KEYS)
    assert master.getStat(2) == master.getPortStat(2)
    text = repr(master)
    assert list(json.loads(text)) == ["MasterStatistics"] and '"1": {' in text


def test_master_of_ports_without_statistics(reg, tmg):
    r = reg.getMasterStatistics(tmg, "z").getStat()
    assert all(r[k] is None for k in PORT_KEYS) and r["ports"] == {}


def _filled(master):
    return {name: sorted(p for p, s in getattr(master, name).items() if s.count) for name in PORT_KEYS} | {
        name: getattr(master, name).count for name in ("discoveryAllDuration", "discoveryAddrDuration",
                                                       "discoveryAllRepeats", "discoveryAddrRepeats",
                                                       "masterConnectDuration")}


@pytest.mark.parametrize("kwargs, cleared_ports, cleared_addr", [
    ({}, {name: [1, 2, 3] for name in PORT_KEYS}, "all"),
    ({"ports": 2}, {name: [2] for name in PORT_KEYS}, "all"),
    ({"values": "sendRepeats"}, {"sendRepeats": [1, 2, 3]}, []),
    ({"ports": [1, 3, 7], "values": ["receiveRepeats", "discoveryAllDuration"]}, {"receiveRepeats": [1, 3]},
     ["discoveryAllDuration"]),
])
def test_master_clear(master, kwargs, cleared_ports, cleared_addr):
    before = _filled(master)
    master.clear(**kwargs)
    after = _filled(master)
    for name in PORT_KEYS:
        assert after[name] == [p for p in before[name] if p not in cleared_ports.get(name, [])]
    for name in master._statNames:
        if name not in PORT_KEYS:
            assert after[name] == (0 if cleared_addr == "all" or name in cleared_addr else 1)


def test_master_clear_bad_name(master):
    with pytest.raises(KeyError) as e:
        master.clear(values=["sendRepeats", "bad", "receiveRepeats"])
    assert e.value.args == ("Statistic not found: bad",)
    assert not any(s.count for s in master.sendRepeats.values())
    assert all(s.count for s in master.receiveRepeats.values())


# The device view.

def test_device_view(reg, tmg):
    d = device(reg, tmg, "a", 1)
    assert d._statNames == ["devConnectDuration", "drvConnectDuration", "receiveDuration", "receiveRepeats",
                            "sendReceiveDuration", "sendRepeats"]
    d.sendRepeats.add(4)
    mv = reg.getMasterStatistics(tmg, "a")
    assert counts(mv.getPortStat(1)["sendRepeats"]) == 1 and counts(mv.getStat()["sendRepeats"]) == 1
    r = d.getStat()
    assert list(r) == ["driver", "address", "port", "drvConnectDuration", "devConnectDuration", "sendRepeats",
                       "receiveRepeats", "receiveDuration", "sendReceiveDuration"]
    assert (r["driver"], r["address"], r["port"]) == ("TMG-IP", "a", 1)
    assert json.loads(repr(d)) == {"DeviceStatistics": r}
    mv.clear(ports=1)
    assert d.sendRepeats.count == 0


def test_device_views_share_only_device_connect(reg, tmg):
    a = device(reg, tmg, "a", 1)
    b = device(reg, BaseDriver("ifm-IP"), "a", 1)
    for name in a._statNames:
        assert (getattr(a, name) is getattr(b, name)) == (name == "devConnectDuration")


def test_device_clear(reg, tmg):
    d = device(reg, tmg, "a", 1)

    def fill():
        for name in d._statNames:
            getattr(d, name).add(1)

    fill()
    d.clear("devConnectDuration")
    assert [n for n in d._statNames if getattr(d, n).count == 0] == ["devConnectDuration"]
    d.clear()
    assert all(getattr(d, n).count == 0 for n in d._statNames)
    fill()
    with pytest.raises(KeyError) as e:
        d.clear(["sendRepeats", "missing", "receiveRepeats"])
    assert e.value.args == ("Statistic not found: missing",)
    assert (d.sendRepeats.count, d.receiveRepeats.count) == (0, 1)


# The connection statistics.

def test_connection_statistics():
    c = H.ConnStatistics()
    assert c._statNames == ["duration", "repeats"]
    assert c.duration.hist is None and type(c.duration) is H.StatSec and type(c.repeats) is H.Stat
    assert c.getStat() == {"duration": None, "repeats": None, "errors": 0}
    assert repr(c) == '{\n    "duration": null,\n    "repeats": null,\n    "errors": 0\n}'
    c.duration.add(1.5)
    c.repeats.add(2)
    c.errors = 5
    assert c.getStat()["duration"] == {"count": 1, "min": "1.500 s", "max": "1.500 s"}
    c.clear()
    assert c.getStat() == {"duration": None, "repeats": None, "errors": 0}


# Caller data: containers that hold themselves, members replaced, names changed mid-walk.

def test_clearing_a_map_that_holds_itself_is_a_recursion_error():
    d = {"s": H.Stat()}
    d["self"] = d
    with pytest.raises(RecursionError):
        H.Statistics._clearStat(d)


def _replace_member(reg, name):
    setattr(reg, name, [1])


def _replace_per_master_map(reg, name):
    stats = reg._driverStats
    i = next(i for i, m in enumerate(stats) if m is getattr(reg, name))
    stats[i] = [1]
    setattr(reg, name, stats[i])


def _replace_entry(reg, name):
    getattr(reg, name)[("TMG-IP", "a") if name != "_addrPorts" else "a"] = (1,)


@pytest.mark.parametrize("replace, name, call", [
    (_replace_member, "receiveRepeats", lambda reg, tmg: device(reg, tmg, "b", 1)),
    (_replace_member, "_addrPorts", lambda reg, tmg: reg.getMasterStatistics(tmg, "b")),
    (_replace_per_master_map, "sendRepeats", lambda reg, tmg: reg.clear(driver="TMG-IP")),
    (_replace_entry, "receiveRepeats", lambda reg, tmg: device(reg, tmg, "a", 2)),
    (_replace_entry, "_addrPorts", lambda reg, tmg: device(reg, tmg, "a", 2)),
])
def test_caller_data_of_a_wrong_type_is_a_type_error(reg, tmg, replace, name, call):
    device(reg, tmg, "a", 1)
    replace(reg, name)
    with pytest.raises(TypeError, match=r"must be a (dict|list), not (list|tuple)"):
        call(reg, tmg)


def test_a_selector_that_is_no_pair_is_a_type_error(reg, tmg):
    device(reg, tmg, "a", 1)
    reg.sendRepeats["loose"] = {}
    with pytest.raises(TypeError, match="selector must be a tuple, not str"):
        reg.clear(addr="a")


@pytest.mark.parametrize("view", [
    lambda reg, tmg: reg, lambda reg, tmg: reg.getMasterStatistics(tmg, "a"),
    lambda reg, tmg: device(reg, tmg, "a", 1)])
def test_clear_walks_a_copy_of_the_names(reg, tmg, view):
    device(reg, tmg, "a", 1).sendRepeats.add(1)
    obj = view(reg, tmg)
    names = ["receiveRepeats", "receiveDuration", "sendReceiveDuration", "sendRepeats"]
    look_up = obj.getStatistic

    def rewriting(name):
        names[:] = ["missing"] * len(names)
        return look_up(name)

    obj.getStatistic = rewriting
    obj.clear(values=names)
    assert device(reg, tmg, "a", 1).sendRepeats.count == 0


def test_master_clear_walks_a_copy_of_the_ports(reg, tmg):
    mv = reg.getMasterStatistics(tmg, "a")
    ports = [1, 2, 3, 4]

    class Rewriting:
        def clear(self):
            ports[:] = [9] * len(ports)

    mv.sendRepeats.update({1: Rewriting(), 4: H.Stat()})
    mv.sendRepeats[4].add(5)
    mv.clear(ports=ports, values="sendRepeats")
    assert mv.sendRepeats[4].count == 0
