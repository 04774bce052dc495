#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "common/family/call.hpp"
#include "common/family_class.hpp"
#include "common/pyutil.hpp"
#include "utility/bind.hpp"

namespace tv::utility {

namespace {

PyObject* manager_class = nullptr;

struct Keys {
    PyObject* drivers = interned("_drivers");
    PyObject* addresses = interned("_addresses");
    PyObject* masters = interned("_masters");
    PyObject* openAddresses = interned("_openAddresses");
    PyObject* openMasters = interned("_openMasters");
    PyObject* ports = interned("_ports");
    PyObject* ioddmasters = interned("_ioddmasters");
    PyObject* openDevs = interned("_openDevs");
    PyObject* iodd = interned("iodd");
    PyObject* logger = interned("_logger");
};

const Keys& keys() {
    static const Keys* k = new Keys();
    return *k;
}

// The maps and their entries are plain attributes a caller may replace; the dict and list API below
// must not be handed anything else.
py::dict map(py::handle self, PyObject* name) { return as_dict(getattr(self, name), PyUnicode_AsUTF8(name)); }

py::dict port_table(py::handle ports) { return as_dict(ports, "a port table"); }
py::list address_entry(py::handle addresses) { return as_list(addresses, "an address list"); }

py::object text(py::handle v) { return py::str(v); }

// The key of a family's entries: the family's own class, also for a base driver of a caller's subclass.
py::object family_key(py::handle cls) { return family_class_of(cls); }

bool in(const py::dict& d, py::handle key) {
    int r = PyDict_Contains(d.ptr(), key.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// d[key], with Python's KeyError when absent.
py::object item(const py::dict& d, py::handle key) { return d[key]; }

// Deletes d[key] when present. An entry may already be gone: drivers called in the middle of a removal
// can deregister themselves.
void discard(const py::dict& d, py::handle key) {
    if (PyDict_DelItem(d.ptr(), key.ptr()) == 0) return;
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
}

py::object driver_name(py::handle obj) { return obj.attr("driverName")(); }

// Built from the Python text itself, so an address that is no valid UTF-8 still gives the DriverException.
[[noreturn]] void refuse(py::object message) { raise_named("DriverException", {py::str(message)}); }

bool same(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The address of a connected-device key (address, port).
py::object key_address(py::handle key) { return py::reinterpret_borrow<py::object>(key)[py::int_(0)]; }
py::object key_port(py::handle key) { return py::reinterpret_borrow<py::object>(key)[py::int_(1)]; }

// Message pieces joined with Python's `+`, so a driver name that is no text fails as it would there.
py::object join(std::initializer_list<py::object> parts) {
    py::object out = py::str("");
    for (const auto& p : parts) out = steal_or_throw(PyNumber_Add(out.ptr(), p.ptr()));
    return out;
}

// A line through the host API's logger, written only while `iodd` is set. The logger is the host's code,
// which may give the GIL up (a thread ended there at exit is unwound): only `Ref`s are held across the
// call, and it is made without a bound method or argument tuple.
void log_at(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    Ref iodd = get_attr(manager_class, keys().iodd);
    if (!is_true(iodd)) return;
    Ref logger = get_attr(iodd, keys().logger);
    Ref text = Ref::steal(PyUnicode_FromString(fmt));
    Ref name = Ref::steal(PyUnicode_InternFromString(level));
    std::vector<PyObject*> argv{logger.get(), text.get()};
    for (py::handle h : args) argv.push_back(h.ptr());
    Ref::steal(PyObject_VectorcallMethod(name.get(), argv.data(), argv.size(), nullptr));
}

void log(const char* fmt, std::initializer_list<py::handle> args) { log_at("debug", fmt, args); }
void warn(const char* fmt, std::initializer_list<py::handle> args) { log_at("warning", fmt, args); }

// `obj.driverName()` as a `Ref`, for a log line.
Ref name_of(py::handle obj) {
    static PyObject* const name = interned("driverName");
    return Ref::steal(PyObject_CallMethodNoArgs(obj.ptr(), name));
}

py::object get_base_driver(py::handle self, py::handle drvType) {
    py::dict drivers = map(self, keys().drivers);
    py::object key = family_key(drvType);
    if (!in(drivers, key)) refuse(join({py::str("No driver registered for "), driver_name(drvType), py::str(".")}));
    return item(drivers, key);
}

py::object get_iodd_master(py::handle self, py::handle baseType, py::handle address) {
    py::object family = map(self, keys().ioddmasters).attr("get")(family_key(baseType));
    if (!is_true(family)) return py::none();
    return family.attr("get")(address);
}

py::list address_list(py::handle self, PyObject* member, py::handle drvType) {
    py::object l = map(self, member).attr("get")(family_key(drvType));
    if (l.is_none()) return py::list();
    return address_entry(l);
}

py::object get_master_driver(py::handle self, py::handle address) {
    py::dict masters = map(self, keys().masters);
    if (!in(masters, address)) refuse(join({py::str("No master registered for "), text(address), py::str(".")}));
    return item(masters, address);
}

py::object get_active_master_driver(py::handle self, py::handle address) {
    py::dict masters = map(self, keys().openMasters);
    if (!in(masters, address))
        refuse(join({py::str("No active master registered for "), text(address), py::str(".")}));
    return item(masters, address);
}

py::object get_ports(py::handle self, py::handle address) {
    py::object ports = map(self, keys().ports).attr("get")(address);
    if (ports.is_none()) return py::dict();
    return ports;
}

py::object check_active_ports(py::handle self, py::handle address, py::handle port) {
    py::object ports = map(self, keys().ports).attr("get")(address);
    if (ports.is_none() || !is_true(ports)) return ports;
    return py::bool_(in(port_table(ports), port));
}

py::tuple get_port(py::handle self, py::handle address, py::handle port) {
    py::object ports = map(self, keys().ports).attr("get")(address);
    if (!is_true(ports)) refuse(join({py::str("Cannot access port for inactive "), text(address), py::str(".")}));
    py::dict table = port_table(ports);
    if (!in(table, port))
        refuse(join({py::str("Port "), text(port), py::str(" not available for "), text(address), py::str(".")}));
    return py::make_tuple(table, item(table, port));
}

// Drops `address` from the family's list in `member`, when it is still there.
void remove_from(py::handle self, PyObject* member, py::handle drvType, py::handle address) {
    py::object l = map(self, member).attr("get")(family_key(drvType));
    if (l.is_none()) return;
    py::list addresses = address_entry(l);
    if (contains(addresses, address)) addresses.attr("remove")(address);
}

// The master and device calls below may give the GIL up: across them only `Ref`s are held.
void remove_port(py::handle self, py::handle address, py::handle port, py::handle force) {
    Ref table, dev;
    {
        py::tuple found = get_port(self, address, port);
        table = Ref::from(py::object(found[0]));
        dev = Ref::from(py::object(found[1]));
    }
    if (!force.is_none() && is_true(family::call_kw(dev, "connected", {}))) {
        if (!is_true(force)) refuse(join({py::str("Cannot remove active master "), text(address), py::str(".")}));
        family::call_kw(dev, "disconnect", {});
    }
    discard(port_table(table), port);
}

void remove_active_master_driver(py::handle self, py::handle address, py::handle force) {
    Ref drv = Ref::from(get_active_master_driver(self, address));
    Ref ports = Ref::from(port_table(item(map(self, keys().ports), address)));
    if (is_true(ports)) {
        if (!is_true(force)) refuse(join({py::str("Cannot remove active master "), text(address), py::str(".")}));
        // A device driver's disconnect may take other ports along; those are skipped.
        std::vector<Ref> keys_now;
        for (auto port : dict_keys(port_table(ports))) keys_now.push_back(Ref::borrow(port));
        for (const Ref& port : keys_now)
            if (is_true(check_active_ports(self, address, port))) remove_port(self, address, port, force);
    }
    if (is_true(family::call_kw(drv, "connected", {}))) {
        if (!is_true(force)) refuse(join({py::str("Cannot remove active master "), text(address), py::str(".")}));
        family::call_kw(drv, "disconnect", {},
                        {{"options", py::handle(Py_None)}, {"force", force}, {"removeDriverOrigin", py::handle(Py_True)}});
    }
    discard(map(self, keys().ports), address);
    discard(map(self, keys().openMasters), address);
    {
        Ref kind = family::call_kw(drv, "getBaseDriverType", {});
        remove_from(self, keys().openAddresses, kind, address);
    }
    Ref name = name_of(drv);
    log("%s master \"%s\" disconnected", {name, address});
}

void remove_master_driver(py::handle self, py::handle address, py::handle force) {
    Ref drv = Ref::from(get_master_driver(self, address));
    // An active entry goes with the master even when the driver no longer reports connected;
    // otherwise it would block the address until the process ends.
    const bool active = in(map(self, keys().openMasters), address);
    if (active || is_true(family::call_kw(drv, "connected", {}))) remove_active_master_driver(self, address, force);
    discard(map(self, keys().masters), address);
    {
        Ref kind = family::call_kw(drv, "getBaseDriverType", {});
        remove_from(self, keys().addresses, kind, address);
    }
    Ref name = name_of(drv);
    log("%s master \"%s\" removed", {name, address});
}

void rename_key(py::handle adict, py::handle old_key, py::handle new_key) {
    // Moving a key onto itself would delete its entry.
    if (contains(adict, old_key) && !same(old_key, new_key)) {
        adict[new_key] = adict[old_key];
        adict.attr("__delitem__")(old_key);
    }
}

void rename_address(py::handle self, py::handle oldAddr, py::handle newAddr) {
    py::dict portLst = port_table(item(map(self, keys().ports), oldAddr));
    // Same address: every entry already stands where it belongs.
    if (same(oldAddr, newAddr)) return;
    // Every walk below goes over a copy: the host objects and keys run Python code that may change the maps.
    for (auto drv : dict_values(portLst)) {
        py::object iodd = drv.attr("_connectediodd");
        if (!is_true(iodd)) continue;
        py::object port = iodd.attr("_port");
        iodd.attr("_port") = py::make_tuple(newAddr, port[py::int_(1)]);
        iodd.attr("_device").attr("_address") = newAddr;
    }
    for (PyObject* member : {keys().masters, keys().openMasters, keys().ports})
        rename_key(map(self, member), oldAddr, newAddr);
    for (auto family : dict_values(map(self, keys().ioddmasters))) rename_key(family, oldAddr, newAddr);
    py::dict devs = map(self, keys().openDevs);
    for (auto key : dict_keys(devs))
        if (same(key_address(key), oldAddr)) rename_key(devs, key, py::make_tuple(newAddr, key_port(key)));
    for (PyObject* member : {keys().addresses, keys().openAddresses}) {
        for (auto family : dict_values(map(self, member))) {
            py::list l = address_entry(family);
            if (!contains(l, oldAddr)) continue;
            l.attr("remove")(oldAddr);
            if (!contains(l, newAddr)) l.append(newAddr);
        }
    }
}

Impl none_result(void (*fn)(py::handle, py::handle, py::handle)) {
    return [fn](Args& a) {
        fn(a[0], a[1], a[2]);
        return py::none();
    };
}

}  // namespace

void bind_driver_manager(py::module_& m) {
    ClassBuilder c(m, "CommonDriverManager", {}, "Manager for commonly used drivers.");
    c.attr("iodd", py::none());
    c.def("__init__", {}, [](Args& a) {
        for (PyObject* member : {keys().drivers, keys().addresses, keys().masters, keys().openAddresses,
                                 keys().openMasters, keys().ports, keys().ioddmasters, keys().openDevs})
            setattr(a[0], member, py::dict());
        return py::none();
    });

    // Base drivers, host master objects and connected devices.
    c.def("checkBaseDriverActive", {"drvType"},
          [](Args& a) { return py::bool_(in(map(a[0], keys().drivers), family_key(a[1]))); });
    c.def("getBaseDrivers", {}, [](Args& a) { return map(a[0], keys().drivers).attr("values")(); });
    c.def("getBaseDriver", {"drvType"}, [](Args& a) { return get_base_driver(a[0], a[1]); });
    c.def("addBaseDriver", {"drv"}, [](Args& a) {
        py::handle drv = a[1];
        py::object key = family_key(py::type::of(drv));
        if (in(map(a[0], keys().drivers), key))
            refuse(join({py::str("Driver already registered: "), driver_name(drv), py::str(".")}));
        map(a[0], keys().drivers)[key] = drv;
        map(a[0], keys().addresses)[key] = py::list();
        map(a[0], keys().openAddresses)[key] = py::list();
        map(a[0], keys().ioddmasters)[key] = py::dict();
        Ref name = name_of(drv);
        log("Opened base driver \"%s\".", {name});
        return py::none();
    });
    c.def("getIoddMaster", {"baseType", "address"}, [](Args& a) { return get_iodd_master(a[0], a[1], a[2]); });
    c.def("getIoddMasters", {}, [](Args& a) {
        py::list out;
        for (auto family : dict_values(map(a[0], keys().ioddmasters)))
            for (auto master : dict_values(as_dict(family, "a family's master map"))) out.append(master);
        return out;
    });
    c.def("addIoddMaster", {"master"}, [](Args& a) {
        py::object baseType = family_key(a[1].attr("_master").attr("getBaseDriverType")());
        py::object address = a[1].attr("address");
        if (is_true(get_iodd_master(a[0], baseType, address)))
            refuse(join({py::str("Master already registered for "), text(address), py::str(".")}));
        item(map(a[0], keys().ioddmasters), baseType)[address] = a[1];
        return py::none();
    });
    c.def("removeIoddMaster", {"master"}, [](Args& a) {
        py::object baseType = family_key(a[1].attr("_master").attr("getBaseDriverType")());
        py::object address = a[1].attr("address");
        if (!is_true(get_iodd_master(a[0], baseType, address)))
            refuse(join({py::str("No master registered for "), text(address), py::str(".")}));
        item(map(a[0], keys().ioddmasters), baseType).attr("__delitem__")(address);
        return py::none();
    });
    c.def("addConnectedDev", {"aName", "aDev"}, [](Args& a) {
        map(a[0], keys().openDevs)[a[1]] = a[2];
        return py::none();
    });
    c.def("getConnectedDev", {"aName"}, [](Args& a) { return map(a[0], keys().openDevs).attr("get")(a[1]); });
    c.def("getConnectedDevs", {}, [](Args& a) { return py::object(py::list(map(a[0], keys().openDevs).attr("values")())); });
    c.def("getConnectedDevPorts", {arg("address") = py::none()}, [](Args& a) {
        py::dict devs = map(a[0], keys().openDevs);
        if (!is_true(a[1])) return py::object(py::list(devs));
        py::list ports;
        for (auto key : dict_keys(devs))
            if (same(key_address(key), a[1])) ports.append(key_port(key));
        return py::object(ports);
    });
    c.def("removeConnectedDev", {"aName"}, [](Args& a) { return map(a[0], keys().openDevs).attr("pop")(a[1]); });
    c.def("renameAddress", {"oldAddr", "newAddr"}, none_result(rename_address));
    c.def_static("_renameKey", {"adict", "old", "new"}, [](Args& a) {
        rename_key(a[0], a[1], a[2]);
        return py::none();
    });

    // Master drivers, active masters and ports.
    c.def("getDriverAddresses", {"drvType"}, [](Args& a) { return address_list(a[0], keys().addresses, a[1]); });
    c.def("getActiveDriverAddresses", {"drvType"},
          [](Args& a) { return address_list(a[0], keys().openAddresses, a[1]); });
    c.def("getMasterAddresses", {}, [](Args& a) { return py::list(map(a[0], keys().masters)); });
    c.def("getMasterDrivers", {}, [](Args& a) { return py::list(map(a[0], keys().masters).attr("values")()); });
    c.def("getActiveMasterAddresses", {}, [](Args& a) { return py::list(map(a[0], keys().openMasters)); });
    c.def("getActiveMasterDrivers", {},
          [](Args& a) { return py::list(map(a[0], keys().openMasters).attr("values")()); });
    c.def("getInactiveMasterAddresses", {}, [](Args& a) {
        py::dict active = map(a[0], keys().openMasters);
        py::list out;
        for (auto address : dict_keys(map(a[0], keys().masters)))
            if (!in(active, address)) out.append(address);
        return out;
    });
    c.def("checkMasterDriver", {"address"}, [](Args& a) { return py::bool_(in(map(a[0], keys().masters), a[1])); });
    c.def("checkActiveMasterDriver", {"address"},
          [](Args& a) { return py::bool_(in(map(a[0], keys().openMasters), a[1])); });
    c.def("getMasterDriver", {"address"}, [](Args& a) { return get_master_driver(a[0], a[1]); });
    c.def("getActiveMasterDriver", {"address"}, [](Args& a) { return get_active_master_driver(a[0], a[1]); });
    c.def("getPorts", {"address"}, [](Args& a) { return get_ports(a[0], a[1]); });
    c.def("checkActivePorts", {"address", "port"}, [](Args& a) { return check_active_ports(a[0], a[1], a[2]); });
    c.def("_getPort", {"address", "port"}, [](Args& a) { return py::object(get_port(a[0], a[1], a[2])); });
    c.def("getPortDriver", {"address", "port"}, [](Args& a) { return py::object(get_port(a[0], a[1], a[2])[1]); });
    c.def("getPortDrivers", {arg("address") = py::none()}, [](Args& a) {
        if (is_true(a[1])) return py::list(get_ports(a[0], a[1]).attr("values")());
        py::list out;
        for (auto table : dict_values(map(a[0], keys().ports)))
            for (auto drv : dict_values(port_table(table))) out.append(drv);
        return out;
    });
    c.def("addMasterDriver", {"address", "drv"}, [](Args& a) {
        if (in(map(a[0], keys().masters), a[1]))
            refuse(join({py::str("Master already registered for "), text(a[1]), py::str(".")}));
        item(map(a[0], keys().addresses), family_key(a[2].attr("getBaseDriverType")())).attr("append")(a[1]);
        map(a[0], keys().masters)[a[1]] = a[2];
        return py::none();
    });
    c.def("removeMasterDriver", {"address", arg("force") = false}, none_result(remove_master_driver));
    c.def("addActiveMasterDriver", {"address", "drv"}, [](Args& a) {
        py::handle address = a[1], drv = a[2];
        if (in(map(a[0], keys().openMasters), address))
            refuse(join({py::str("Active master already registered for "), text(address), py::str(".")}));
        item(map(a[0], keys().openAddresses), family_key(drv.attr("getBaseDriverType")())).attr("append")(address);
        map(a[0], keys().openMasters)[address] = drv;
        map(a[0], keys().ports)[address] = py::dict();
        if (is_true(getattr(manager_class, keys().iodd))) {
            // The master's read and the log line may give the GIL up: `Ref`s across them.
            Ref info = get_attr(drv, interned("_masterInfo"));
            if (!is_true(info)) info = family::call_kw(drv, "getMasterInfo", {});
            Ref product, serial;
            {
                static PyObject* const get = interned("get");
                Ref key = Ref::steal(PyUnicode_FromString("Product Name"));
                product = call_method(info, get, key);
                if (!is_true(product)) {
                    key = Ref::steal(PyUnicode_FromString("Product Code"));
                    product = call_method(info, get, key);
                }
                key = Ref::steal(PyUnicode_FromString("Serial Number"));
                serial = call_method(info, get, key);
            }
            Ref sn = Ref::from(is_true(serial) ? py::object(py::str(", S/N: ") + py::str(serial.handle()))
                                               : py::object(py::str("")));
            Ref name = name_of(drv);
            log("%s master connected to \"%s\": %s%s", {name, address, product, sn});
        }
        return py::none();
    });
    c.def("removeActiveMasterDriver", {"address", arg("force") = false}, none_result(remove_active_master_driver));
    c.def("addPort", {"address", "port", "drv"}, [](Args& a) {
        if (is_true(check_active_ports(a[0], a[1], a[2])))
            refuse(join({py::str("Master "), text(a[1]), py::str(" has already active port "), text(a[2]),
                         py::str(".")}));
        item(map(a[0], keys().ports), a[1])[a[2]] = a[3];
        return py::none();
    });
    c.def("removePort", {"address", "port", arg("force") = false}, [](Args& a) {
        remove_port(a[0], a[1], a[2], a[3]);
        return py::none();
    });
    c.def("removeBaseDriver", {"drvType", arg("force") = false}, [](Args& a) {
        py::handle self = a[0], drvType = a[1], force = a[2];
        // The masters' disconnects and the driver's close give the GIL up: `Ref`s across them.
        Ref drv = Ref::from(get_base_driver(self, drvType));
        Ref addresses;
        {
            py::list active = address_list(self, keys().openAddresses, drvType);
            if (is_true(active) && !is_true(force))
                refuse(join({py::str("Cannot remove active driver "), driver_name(drv), py::str(".")}));
            // A copy: each removal takes its address off the live list. A master's disconnect may remove
            // other masters of the family; those are skipped.
            addresses = Ref::from(snapshot(address_list(self, keys().addresses, drvType)));
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(addresses.get()); ++i) {
            Ref address = Ref::borrow(PyList_GET_ITEM(addresses.get(), i));
            if (!in(map(self, keys().masters), address)) continue;
            if (!is_true(force)) {
                remove_master_driver(self, address, force);
                continue;
            }
            // Forced: a master that fails to go is logged and dropped; the others and the family still go.
            // The failure is logged after the handler: nothing of pybind11's error lives across the log call.
            Ref failure;
            try {
                remove_master_driver(self, address, force);
            } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                failure = Ref::from(e.value());
            }
            if (failure) {
                warn("Removing master \"%s\" failed: %r", {address, failure});
                for (PyObject* member : {keys().ports, keys().openMasters, keys().masters})
                    discard(map(self, member), address);
            }
        }
        // Gone already when a master's disconnect closed the family itself.
        {
            py::object key = family_key(drvType);
            for (PyObject* member : {keys().addresses, keys().openAddresses, keys().ioddmasters, keys().drivers})
                discard(map(self, member), key);
        }
        if (is_true(get_attr(drv, interned("_active")))) family::call_kw(drv, "close", {});
        Ref name = name_of(drv);
        log("Closed base driver \"%s\".", {name});
        return py::none();
    });
    manager_class = c.finish().release().ptr();
}

}  // namespace tv::utility
