#include "common/class_builder.hpp"
#include "common/errors.hpp"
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

py::dict map_of(py::handle self, const char* name) { return as_dict(self.attr(name), name); }

bool has_key(const py::dict& d, py::handle key) {
    int r = PyDict_Contains(d.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Stores `cls()` under `key` unless a value is there; the first stored value wins.
void store_new(const py::dict& d, py::handle key, const py::object& cls) {
    if (has_key(d, key)) return;
    py::object value = cls();
    if (!PyDict_SetDefault(d.ptr(), key.ptr(), value.ptr())) throw py::error_already_set();
}

py::object lookup(const py::dict& d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (v) return py::reinterpret_borrow<py::object>(v);
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::none();
}

py::object cached(const py::dict& cache, py::handle sel, const py::object& view) {
    PyObject* r = PyDict_SetDefault(cache.ptr(), sel.ptr(), view.ptr());
    if (!r) throw py::error_already_set();
    return py::reinterpret_borrow<py::object>(r);
}

// The key of a (key, value) pair of a map by selector.
py::tuple selector(py::handle pair) { return as_tuple(pair[py::int_(0)], "a statistics selector"); }

py::list names_list(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) {
        py::list one;
        one.append(obj);
        return one;
    }
    return snapshot(obj);
}

void init_statistics(py::handle self, py::handle drivers) {
    self.attr("active") = py::bool_(true);
    for (const char* name : kCreationOrder) self.attr(name) = py::dict();
    self.attr("_cache") = py::dict();
    py::dict addr_ports;
    addr_ports["sim"] = py::list();
    self.attr("_addrPorts") = addr_ports;
    py::list driver_stats;
    // The maps that clear can narrow by driver and address.
    for (const char* name : stat_names::master) driver_stats.append(self.attr(name));
    for (const char* name : stat_names::port) driver_stats.append(self.attr(name));
    self.attr("_driverStats") = driver_stats;
    py::list names;
    for (py::handle d : drivers) names.append(d.attr("driverName")());
    self.attr("_driverNames") = names;
    init_base_statistics(self);
}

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
        py::object dict_cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(&PyDict_Type));
        for (const char* name : stat_names::port) store_new(map_of(self, name), sel, dict_cls);
    }
}

void check_dev(py::handle self, py::handle drv_name, py::handle addr, py::handle port) {
    py::tuple sel = py::make_tuple(drv_name, addr);
    self.attr("checkMaster")(sel);
    py::object stat_ms = halvix_attr("StatMs"), stat = halvix_attr("Stat"), stat_sec = halvix_attr("StatSec");
    auto port_map = [&](const char* name) { return as_dict(map_of(self, name)[sel], "a statistics map by port"); };
    if (!has_key(port_map("receiveRepeats"), port)) {
        store_new(port_map("receiveRepeats"), port, stat);
        store_new(port_map("sendRepeats"), port, stat);
        store_new(port_map("receiveDuration"), port, stat_ms);
        store_new(port_map("sendReceiveDuration"), port, stat_ms);
        store_new(port_map("drvConnectDuration"), port, stat_sec);
    }
    store_new(map_of(self, "devConnectDuration"), py::make_tuple(addr, port), stat_sec);
}

void clear_statistics(py::handle self, py::handle addr_arg, py::handle values_arg, py::handle driver_arg) {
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
            py::list items = snapshot(stats.attr("items")());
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
            clear_stat(astat);
        }
    }
}

py::object port_entry(const std::array<py::dict, 5>& maps, py::handle sel, py::handle port) {
    py::dict entry;
    for (size_t i = 0; i < stat_names::port.size(); ++i) {
        py::object ports = lookup(maps[i], sel);
        entry[stat_names::port[i]] =
            ports.is_none() ? py::none() : stat_report(lookup(as_dict(ports, "a statistics map by port"), port));
    }
    return entry;
}

py::object report(py::handle self, bool with_ports) {
    py::dict r;
    for (const char* name : kReportOrder) r[name] = merge_report(self.attr(name));
    py::dict masters;
    r["masters"] = masters;

    std::array<py::dict, 5> port_maps;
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
        entry["receiveRepeats"] = merge_report(ports);
        entry["sendRepeats"] = merge_report(lookup(port_maps[2], sel));
        entry["receiveDuration"] = merge_report(lookup(port_maps[3], sel));
        entry["sendReceiveDuration"] = merge_report(lookup(port_maps[4], sel));
        if (with_ports && is_true(ports)) {
            py::dict port_entries;
            for (py::handle port : snapshot(ports)) port_entries[port] = port_entry(port_maps, sel, port);
            entry["ports"] = port_entries;
        }
        masters[sel[1]] = entry;
    }
    return r;
}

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

py::object device_view(py::handle self, py::handle drv, py::handle port, py::handle address) {
    static PyObject* const k_cache = interned("_cache");
    py::tuple sel = device_selector(drv, port, address);
    py::dict cache = as_dict(get_attr(self, k_cache), "_cache");
    py::object view = lookup(cache, sel);
    if (!view.is_none()) return view;
    py::dict addr_ports = map_of(self, "_addrPorts");
    py::object empty = py::list();
    PyObject* ports = PyDict_SetDefault(addr_ports.ptr(), sel[1].ptr(), empty.ptr());
    if (!ports) throw py::error_already_set();
    py::list port_list = as_list(ports, "the port list of an address");
    if (!contains(port_list, sel[2])) port_list.append(sel[2]);
    return cached(cache, sel, halvix_attr("DevStatistics")(self, drv, port, address));
}

// `stats.getDevStatistics(drv, port)`, for a master's `_getStat` in another module.
PyObject* dev_record(PyObject* stats, PyObject* drv, PyObject* port) {
    return device_view(stats, drv, port, py::none()).release().ptr();
}

}  // namespace

void bind_statistics(py::module_& m) {
    {
        ClassBuilder c(m, "BaseStatistics", {}, "Base of the statistics groups.");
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
            outer["GlobalStatistics"] = a[0].attr("getStat")();
            return json_text(outer);
        });
        c.def_static("getMasterSel", {"drv", arg("addr") = py::none()},
                     [](Args& a) -> py::object { return master_selector(a[0], a[1]); });
        c.def_static("getDeviceSel", {"drv", arg("port") = py::none(), arg("address") = py::none()},
                     [](Args& a) -> py::object { return device_selector(a[0], a[1], a[2]); });
        c.def_static("stat", {"stat"}, [](Args& a) { return stat_report(a[0]); });
        c.def_static("mergestat", {"stats"}, [](Args& a) { return merge_report(a[0]); });
        c.finish();
    }
    set_dev_record(dev_record);
    bind_master_statistics(m, base);
    bind_dev_statistics(m, base);
    bind_conn_statistics(m, base);
}

}  // namespace tv::utility
