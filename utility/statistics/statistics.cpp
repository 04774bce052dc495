/*
 * Keeps maps of statistics and exposes them to Python as the Statistics class. Master maps are
 * keyed by a (driver, address) selector, port maps lead from that selector to a map by port, and
 * devConnectDuration is keyed by (address, port). check_master and check_dev create missing
 * entries, master_view and device_view make views once and cache them, and report and
 * clear_statistics walk the same maps. Attribute writes pass through a replaced setattr slot that
 * counts them as changes, so handing out the raw dictionary has to be noted too.
 */
#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "common/py_versions.hpp"
#include "common/pyutil.hpp"
#include "common/stat_change.hpp"
#include "common/stat_hook.hpp"
#include "utility/bind.hpp"
#include "utility/statistics/helpers.hpp"

#include <array>

namespace tv::utility {

namespace {

// The maps in the order the registry creates them.
constexpr std::array<const char*, 11> kCreationOrder = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
    "masterConnectDuration", "receiveRepeats", "sendRepeats", "receiveDuration",
    "sendReceiveDuration", "drvConnectDuration", "devConnectDuration"};

// The top level of the report: every measurement merged over the registry.
constexpr std::array<const char*, 11> kReportOrder = {
    "discoveryAllDuration", "discoveryAddrDuration", "discoveryAllRepeats", "discoveryAddrRepeats",
    "masterConnectDuration", "drvConnectDuration", "devConnectDuration", "receiveRepeats",
    "sendRepeats", "receiveDuration", "sendReceiveDuration"};

// Reads the attribute anew at each call, so a map that has been replaced is used from then on.
py::dict map_of(py::handle self, const char* name) { return as_dict(self.attr(name), name); }

bool has_key(const py::dict& d, py::handle key) {
    int r = PyDict_Contains(d.ptr(), key.ptr());
    // -1 reports an error, such as a key that cannot be hashed, and must not be read as a hit.
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Stores `cls()` under `key` unless a value is there; the first stored value wins.
void store_new(const py::dict& d, py::handle key, const py::object& cls) {
    // This check saves making an object for nothing. cls() may run Python code that fills the key
    // meanwhile, and SetDefault then keeps that entry instead of overwriting it.
    if (has_key(d, key)) return;
    py::object value = cls();
    if (!PyDict_SetDefault(d.ptr(), key.ptr(), value.ptr())) throw py::error_already_set();
}

py::object lookup(const py::dict& d, py::handle key) {
    // The result is a borrowed reference, so the returned object takes its own. A null without a
    // pending error is a plain miss and gives None, which makes a stored None look the same as a
    // missing key.
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

// Returns what the cache holds, which is not `view` if making the view already stored one under
// `sel`; callers then share that one object. The change is announced on both sides of the write,
// the second time before the error check, so a failed write is covered too.
py::object cached(const py::dict& cache, py::handle sel, const py::object& view) {
    view_cache_changed(cache.ptr());
    PyObject* r = PyDict_SetDefault(cache.ptr(), sel.ptr(), view.ptr());
    view_cache_changed(cache.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(r);
}

// The key of a (key, value) pair of a map by selector.
py::tuple selector(py::handle pair) { return as_tuple(pair[py::int_(0)], "a statistics selector"); }

py::list names_list(py::handle obj) {
    // A string is itself iterable, so without this case Sim could be taken as the names S, i and
    // m.
    if (PyUnicode_Check(obj.ptr())) {
        py::list one;
        one.append(obj);
        return one;
    }
    return snapshot(obj);
}

// Whether `dir()` of instances of `t` is `object`'s, which only copies the dictionary it reads.
bool plain_dir(PyTypeObject* t) {
    // Both references are kept for the life of the process. The test is by identity: a class with
    // its own __dir__ yields another object and gives false.
    static PyObject* const name = interned("__dir__");
    static PyObject* const own = PyObject_GetAttr(reinterpret_cast<PyObject*>(&PyBaseObject_Type), name);
    return own && type_lookup(t, name) == own;
}

// Sets up empty maps; their entries come later through check_master and check_dev. Each driver is
// asked for its driverName() once and only the names are kept, which clear_statistics checks its
// driver argument against.
void init_statistics(py::handle self, py::handle drivers) {
    stats_state().make(self);
    self.attr("active") = py::bool_(true);
    for (const char* name : kCreationOrder) self.attr(name) = py::dict();
    self.attr("_cache") = steal_or_throw(PyObject_CallNoArgs(reinterpret_cast<PyObject*>(view_cache_type())));
    py::dict addr_ports;
    // sim is a known address from the start, so clearing by it passes the address check before any
    // port is used.
    addr_ports["sim"] = py::list();
    self.attr("_addrPorts") = addr_ports;
    // Holds the same dict objects as the attributes, not copies, because clear_statistics
    // recognises these maps by identity. Code that replaces one of the maps has to update this
    // list as well.
    py::list driver_stats;
    // The maps that clear can narrow by driver and address.
    for (const char* name : stat_names::master) driver_stats.append(self.attr(name));
    for (const char* name : stat_names::port) driver_stats.append(self.attr(name));
    self.attr("_driverStats") = driver_stats;
    py::list names;
    for (py::handle d : drivers) names.append(d.attr("driverName")());
    self.attr("_driverNames") = names;
    const StatsNote* note = stats_note(self.ptr());
    // Read before init_base_statistics, because that call can set the flag itself. Afterwards the
    // flag is taken back only if it was not set before and the class has the plain `dir()`;
    // otherwise someone may hold the dictionary.
    const bool exposed = note && note->exposed;
    init_base_statistics(self);
    // Its `dir()` read the dictionary to copy it, and handed it out to no one else.
    if (StatsNote* now = stats_note(self.ptr()); now && !exposed && plain_dir(Py_TYPE(self.ptr()))) now->exposed = false;
}

// The registry as a copy or a pickle takes it: its dictionary's entries, by name.
py::object stats_get_state(py::handle self) {
    // Reads the dictionary directly, not through the __dict__ property, which would mark it as
    // exposed. What leaves is a shallow copy, so changing its entries does not touch the registry,
    // though the maps in it are the live ones.
    py::object own = steal_or_throw(PyObject_GenericGetDict(self.ptr(), nullptr));
    return steal_or_throw(PyDict_Copy(own.ptr()));
}

// Each entry of `state` set by its name, each write counted.
void stats_set_state(py::handle self, py::handle state) {
    // Loading a pickle does not normally run __init__, so this call from init_statistics is made
    // here as well, before the first write.
    stats_state().make(self);
    // The pairs are taken as a list before the first write. When one write fails, the entries set
    // before it stay.
    py::list items = dict_items(as_dict(state, "state"));
    for (py::handle item : items) {
        py::tuple kv = py::reinterpret_borrow<py::tuple>(item);
        if (PyObject_SetAttr(self.ptr(), kv[0].ptr(), kv[1].ptr()) < 0) throw py::error_already_set();
    }
}

// `__setattr__` and `__delattr__` of the registry, which a subclass's instance calls by name.
py::object stats_set(py::handle self, py::handle name, PyObject* value) {
    // A null `value` deletes the attribute. The name is checked here because stats_setattro is
    // called directly, without the check PyObject_SetAttr makes first.
    if (!PyUnicode_Check(name.ptr())) {
        PyErr_Format(PyExc_TypeError, "attribute name must be string, not '%.200s'", Py_TYPE(name.ptr())->tp_name);
        throw py::error_already_set();
    }
    if (stats_setattro(self.ptr(), name.ptr(), value) < 0) throw py::error_already_set();
    return py::none();
}

// Presence in discoveryAllDuration stands for all the maps filled in the first block, and presence
// in receiveRepeats for the port maps, so a selector must be added to or removed from a whole
// group at once. Discovery durations get StatMs, repeat counts Stat and connect times StatSec.
void check_master(py::handle self, py::handle sel) {
    py::object stat_ms = halvix_attr("StatMs"), stat = halvix_attr("Stat"), stat_sec = halvix_attr("StatSec");
    if (!has_key(map_of(self, "discoveryAllDuration"), sel)) {
        store_new(map_of(self, "discoveryAllDuration"), sel, stat_ms);
        store_new(map_of(self, "discoveryAddrDuration"), sel, stat_ms);
        store_new(map_of(self, "discoveryAllRepeats"), sel, stat);
        store_new(map_of(self, "discoveryAddrRepeats"), sel, stat);
        store_new(map_of(self, "masterConnectDuration"), sel, stat_sec);
    }
    if (!has_key(map_of(self, "receiveRepeats"), sel)) {
        // Calling the dict type gives each selector its own empty map by port; check_dev puts the
        // statistics into it.
        py::object dict_cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
        for (const char* name : stat_names::port) store_new(map_of(self, name), sel, dict_cls);
    }
}

void check_dev(py::handle self, py::handle drv_name, py::handle addr, py::handle port) {
    py::tuple sel = py::make_tuple(drv_name, addr);
    // Called by name, so an override in a subclass takes effect. It has to come first: port_map
    // indexes the port maps by `sel`, which raises KeyError when the selector is missing.
    self.attr("checkMaster")(sel);
    py::object stat_ms = halvix_attr("StatMs"), stat = halvix_attr("Stat"), stat_sec = halvix_attr("StatSec");
    auto port_map = [&](const char* name) { return as_dict(map_of(self, name)[sel], "a statistics map by port"); };
    // As in check_master, one map stands for its group, here for a single port: when
    // receiveRepeats has the port, the others are taken to have it.
    if (!has_key(port_map("receiveRepeats"), port)) {
        store_new(port_map("receiveRepeats"), port, stat);
        store_new(port_map("sendRepeats"), port, stat);
        store_new(port_map("receiveDuration"), port, stat_ms);
        store_new(port_map("sendReceiveDuration"), port, stat_ms);
        store_new(port_map("drvConnectDuration"), port, stat_sec);
    }
    // Stands outside the test above because its key has no driver: two drivers using the same
    // address and port share this one statistic.
    store_new(map_of(self, "devConnectDuration"), py::make_tuple(addr, port), stat_sec);
}

// Without an address or a driver each chosen statistic is cleared whole. With driver Sim and
// address sim, a map by master loses only the values under (Sim, sim), and those under (Sim,
// other) stay.
void clear_statistics(py::handle self, py::handle addr_arg, py::handle values_arg, py::handle driver_arg) {
    // A false argument, such as None or an empty list, means no restriction.
    const bool by_addr = is_true(addr_arg), by_driver = is_true(driver_arg);
    py::list addrs = by_addr ? names_list(addr_arg) : py::list();
    py::list drivers = by_driver ? names_list(driver_arg) : py::list();

    // Every name is checked before anything is cleared.
    py::list known_drivers(self.attr("_driverNames"));
    for (py::handle d : drivers)
        if (!contains(known_drivers, d))
            throw Error("KeyError", "Driver not found: " + str_of(py::str(d)));
    py::dict addr_ports = map_of(self, "_addrPorts");
    for (py::handle a : addrs)
        if (!has_key(addr_ports, a)) throw Error("KeyError", "Address not found: " + str_of(py::str(a)));

    py::object names = value_names(self, values_arg);
    py::list driver_stats = snapshot(self.attr("_driverStats"));
    // Looked up once by name on the object, so a subclass's getStatistic is the one used.
    py::object get = self.attr("getStatistic");
    for (py::handle name : snapshot(names)) {
        py::object astat = get(name);
        if (!by_driver && !by_addr) {
            clear_stat(astat);
            continue;
        }
        bool per_master = false;
        for (py::handle m : driver_stats) per_master = per_master || m.is(astat);
        if (per_master) {
            py::dict stats = as_dict(astat, "a statistics map by master");
            // The items are copied into a list first, so clearing entries cannot disturb the loops
            // over them.
            py::list items = snapshot(stats.attr("items")());
            // With no driver given, every driver found in the map is a match, which leaves the
            // decision to the address.
            py::list match;
            if (by_driver) {
                match = drivers;
            } else {
                for (py::handle item : items) match.append(selector(item)[0]);
            }
            for (py::handle item : items) {
                py::tuple key = selector(item);
                if (contains(match, key[0]) && (!by_addr || contains(addrs, key[1]))) clear_stat(item[py::int_(1)]);
            }
        } else if (by_addr && astat.is(self.attr("devConnectDuration"))) {
            // Keyed by (address, port): an address narrows it, a driver name cannot.
            py::list items = snapshot(astat.attr("items")());
            for (py::handle item : items) {
                if (contains(addrs, selector(item)[0])) clear_stat(item[py::int_(1)]);
            }
        } else {
            // Reached by statistics the given names cannot narrow, which are cleared whole. A
            // driver without an address brings devConnectDuration here as well.
            clear_stat(astat);
        }
    }
}

// `maps` must be in the order of stat_names::port, as one index picks both the name and the map. A
// map without `sel` gives None for that name; a map that has `sel` but not the port passes None to
// stat_report.
py::object port_entry(const std::array<py::dict, 5>& maps, py::handle sel, py::handle port) {
    py::dict entry;
    for (size_t i = 0; i < stat_names::port.size(); ++i) {
        py::object ports = lookup(maps[i], sel);
        entry[stat_names::port[i]] =
            ports.is_none() ? py::none() : stat_report(lookup(as_dict(ports, "a statistics map by port"), port));
    }
    return entry;
}

// The totals come first, merged per map in kReportOrder. Then follows a walk over the selectors of
// receiveRepeats; check_master enters its selector there, and this map alone decides which masters
// are listed.
py::object report(py::handle self, bool with_ports) {
    py::dict r;
    for (const char* name : kReportOrder) r[name] = merge_report(self.attr(name));
    py::dict masters;
    // Placed in the result while still empty, which fixes its position after the totals; the loop
    // below fills the same object.
    r["masters"] = masters;

    std::array<py::dict, 5> port_maps;
    // Fetched once, in stat_names::port order. The fixed indexes in the loop below and port_entry
    // both depend on that order, so changing it means changing them.
    for (size_t i = 0; i < stat_names::port.size(); ++i) port_maps[i] = map_of(self, stat_names::port[i]);
    py::dict receive = map_of(self, "receiveRepeats");
    py::list items = snapshot(receive.attr("items")());
    for (py::handle item : items) {
        py::tuple sel = selector(item);
        py::object ports = item[py::int_(1)];
        py::dict entry;
        entry["driver"] = sel[0];
        for (const char* name : stat_names::master) entry[name] = stat_report(lookup(map_of(self, name), sel));
        entry["drvConnectDuration"] = merge_report(lookup(port_maps[0], sel));
        // `ports` is already this map's value for the selector, so no lookup is needed.
        entry["receiveRepeats"] = merge_report(ports);
        entry["sendRepeats"] = merge_report(lookup(port_maps[2], sel));
        entry["receiveDuration"] = merge_report(lookup(port_maps[3], sel));
        entry["sendReceiveDuration"] = merge_report(lookup(port_maps[4], sel));
        // A master whose port map is empty gets no ports key at all, even when ports were asked
        // for.
        if (with_ports && is_true(ports)) {
            py::dict port_entries;
            for (py::handle port : snapshot(ports)) port_entries[port] = port_entry(port_maps, sel, port);
            entry["ports"] = port_entries;
        }
        // Keyed by the address alone; the driver name is a field inside the entry.
        masters[sel[1]] = entry;
    }
    return r;
}

// A cached view is returned before anything is changed. On a miss `addr` is entered in _addrPorts,
// with an empty port list unless it already has one, because clear_statistics accepts only
// addresses found there. The view is made last and stored through cached.
py::object master_view(py::handle self, py::handle drv, py::handle addr) {
    py::tuple sel = master_selector(drv, addr);
    py::dict cache = map_of(self, "_cache");
    py::object view = lookup(cache, sel);
    if (!view.is_none()) return view;
    py::dict addr_ports = map_of(self, "_addrPorts");
    py::object empty = py::list();
    if (!PyDict_SetDefault(addr_ports.ptr(), addr.ptr(), empty.ptr())) throw py::error_already_set();
    return cached(cache, sel, halvix_attr("MasterStatistics")(self, drv, addr));
}

// Works like master_view with a selector that also holds the port, and shares the same cache. A
// miss records the port under its address as well as making the view.
py::object device_view(py::handle self, py::handle drv, py::handle port, py::handle address) {
    // Interned once and kept, so repeated calls make no new string for the name.
    static PyObject* const k_cache = interned("_cache");
    py::tuple sel = device_selector(drv, port, address);
    py::dict cache = as_dict(get_attr(self, k_cache), "_cache");
    py::object view = lookup(cache, sel);
    if (!view.is_none()) return view;
    py::dict addr_ports = map_of(self, "_addrPorts");
    py::object empty = py::list();
    // Returns the list already stored for the address, or `empty` if there was none, as a borrowed
    // reference. Appending below therefore changes the registry's own list, and the test before it
    // keeps a port from being listed twice.
    PyObject* ports = PyDict_SetDefault(addr_ports.ptr(), sel[1].ptr(), empty.ptr());
    if (!ports) throw py::error_already_set();
    py::list port_list = as_list(ports, "the port list of an address");
    if (!contains(port_list, sel[2])) port_list.append(sel[2]);
    return cached(cache, sel, halvix_attr("DevStatistics")(self, drv, port, address));
}

// `stats.getDevStatistics(drv, port)`, for a master's `_getStat` in another module.
PyObject* dev_record(PyObject* stats, PyObject* drv, PyObject* port) {
    // release() hands the caller a reference it must drop. Errors leave as C++ exceptions, not as
    // a null result.
    return device_view(stats, drv, port, py::none()).release().ptr();
}

}  // namespace

// BaseStatistics has to be finished first, because Statistics derives from it and the three bind
// calls at the end are handed it.
void bind_statistics(py::module_& m) {
    {
        ClassBuilder c(m, "BaseStatistics", {}, "Base of the statistics groups.");
        // The global statistics count a dictionary handed out: its entries may then change with no write counted.
        c.property(
            "__dict__",
            [](Args& a) -> py::object {
                stats_exposed(a[0].ptr());
                return steal_or_throw(PyObject_GenericGetDict(a[0].ptr(), nullptr));
            },
            [](Args& a) -> py::object {
                // Assigning a dictionary is noted too, since whoever supplied it still holds it
                // and can change it directly.
                stats_exposed(a[0].ptr());
                if (PyObject_GenericSetDict(a[0].ptr(), a[1].ptr(), nullptr) < 0) throw py::error_already_set();
                return py::none();
            },
            "The object's attribute dictionary.");
        c.def("__init__", {}, [](Args& a) {
            init_base_statistics(a[0]);
            return py::none();
        });
        c.def("getStatistic", {"name"}, [](Args& a) { return get_statistic(a[0], a[1]); });
        c.finish();
    }
    py::object base = m.attr("BaseStatistics");
    {
        ClassBuilder c(m, "Statistics", {base}, "The global statistics of a driver list, per driver, master and device.");
        c.def("__init__", {"drivers"}, [](Args& a) {
            init_statistics(a[0], a[1]);
            return py::none();
        }, "Make the statistics of the drivers listed (the host sets it as IoddBaseDriver.globalStat).\n\n"
           "Arguments:\n    drivers: the device driver classes to count (_KavrelSim.Sim, _Kavrel.TmgIp, ...).\n\n"
           "Returns:\n    None.\n\nRaises:\n    TypeError when drivers is not a list of driver classes.");
        c.def("getMasterStatistics", {"drv", arg("addr") = py::none()},
              [](Args& a) { return master_view(a[0], a[1], a[2]); },
              "The statistics record of a master, made on first use.\n\n"
              "Arguments:\n    drv: the master driver (or its driver name).\n    addr: the master's address; None: drv's.\n\n"
              "Returns:\n    the master's statistics record.\n\nRaises:\n    KeyError for a driver the list does not name.");
        c.def("getDevStatistics", {"drv", arg("port") = py::none(), arg("address") = py::none()},
              [](Args& a) { return device_view(a[0], a[1], a[2], a[3]); },
              "The statistics record of a device (a port of a master), made on first use.\n\n"
              "Arguments:\n    drv: the device driver (or its driver name).\n    port: its port; None: drv's.\n"
              "    address: its master's address; None: drv's.\n\n"
              "Returns:\n    the device's statistics record.\n\nRaises:\n    KeyError for a driver the list does not name.");
        c.def("checkMaster", {"drv"}, [](Args& a) {
            check_master(a[0], a[1]);
            return py::none();
        });
        c.def("checkDev", {"drvName", "addr", "port"}, [](Args& a) {
            check_dev(a[0], a[1], a[2], a[3]);
            return py::none();
        });
        c.def("clear", {arg("addr") = py::none(), arg("values") = py::none(), arg("driver") = py::none()},
              [](Args& a) {
                  clear_statistics(a[0], a[1], a[2], a[3]);
                  return py::none();
              });
        c.def_static("_clearStat", {"astat"}, [](Args& a) {
            clear_stat(a[0]);
            return py::none();
        });
        c.def("getStat", {arg("getPorts") = false}, [](Args& a) { return report(a[0], is_true(a[1])); },
              "The counts and times so far, per driver and master.\n\n"
              "Arguments:\n    getPorts: True: per port too.\n\n"
              "Returns:\n    a dict of dicts (print(stat) shows it as JSON).\n\nRaises:\n    nothing of its own.");
        c.def("__repr__", {}, [](Args& a) {
            py::dict outer;
            // getStat is called by name, so a subclass's override shows in the text. It gets no
            // argument, so the default applies and ports are left out.
            outer["GlobalStatistics"] = a[0].attr("getStat")();
            return json_text(outer);
        });
        c.def_static("getMasterSel", {"drv", arg("addr") = py::none()},
                     [](Args& a) -> py::object { return master_selector(a[0], a[1]); });
        c.def_static("getDeviceSel", {"drv", arg("port") = py::none(), arg("address") = py::none()},
                     [](Args& a) -> py::object { return device_selector(a[0], a[1], a[2]); });
        c.def_static("stat", {"stat"}, [](Args& a) { return stat_report(a[0]); });
        c.def_static("mergestat", {"stats"}, [](Args& a) { return merge_report(a[0]); });
        c.def("__setattr__", {"name", "value"}, [](Args& a) { return stats_set(a[0], a[1], a[2].ptr()); },
              "Set an attribute (counted as a change of the statistics).");
        c.def("__delattr__", {"name"}, [](Args& a) { return stats_set(a[0], a[1], nullptr); },
              "Delete an attribute (counted as a change of the statistics).");
        c.def("__getstate__", {}, [](Args& a) { return stats_get_state(a[0]); },
              "The registry's state for a copy or a pickle: a dict of its entries by name.");
        c.def(
            "__setstate__", {"state"},
            [](Args& a) {
                stats_set_state(a[0], a[1]);
                return py::none();
            },
            "Set each entry of a state that __getstate__ gave, by its name.");
        // declare works on the builder and so comes before finish(); attach needs the class that
        // finish() returns.
        stats_state().declare(c);
        py::object cls = c.finish();
        stats_state().attach(cls);
        auto* t = reinterpret_cast<PyTypeObject*>(cls.ptr());
        py::dict ns = py::reinterpret_borrow<py::dict>(type_dict(t));
        // The class's own writes count; its namespace's functions serve a subclass, which the interpreter's slot
        // calls them for.
        stats_setattr_functions(ns["__setattr__"].ptr(), ns["__delattr__"].ptr(), t->tp_setattro);
        // Replaced only after the call above has been given the previous slot; the other way round
        // it would receive stats_setattro itself.
        t->tp_setattro = stats_setattro;
        // The interpreter caches lookups by type, so it has to be told when a type is changed by
        // hand.
        PyType_Modified(t);
        // The type of `_cache`, found by a pickle's load under the class.
        py::object cache_type = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(view_cache_type()));
        // Pickle finds a class by following __qualname__ from its module, so the last part must
        // equal the attribute name set on the class in the next line.
        cache_type.attr("__qualname__") = py::str("Statistics._ViewCache");
        cls.attr("_ViewCache") = cache_type;
    }
    // Passes on a pointer to a function that is local to the unnamed namespace, so other code
    // reaches device_view without linking to it.
    set_dev_record(dev_record);
    // The view classes may be bound after Statistics, because master_view and device_view look
    // them up by name only when a view is made.
    bind_master_statistics(m, base);
    bind_dev_statistics(m, base);
    bind_conn_statistics(m, base);
}

}  // namespace tv::utility
