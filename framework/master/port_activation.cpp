// Port activation of the vendor master drivers and the port caches after a configuration.
//
// These run inside connect, which timer and user threads make: every reference held across a call into
// Python is a `Ref` and every call goes through the vectorcall helpers (see common/gil.hpp).
#include "framework/device/kavrel.hpp"
#include "framework/master/common_master.hpp"

#include "common/family/call.hpp"
#include "common/family/log.hpp"
#include "common/family/names.hpp"
#include "common/pyutil.hpp"

#include <algorithm>

namespace tv::framework {

using family::attr_name;
using family::call_kw;
using family::caught_exception;
using family::int_ref;
using family::text_ref;

namespace master_util {

void log(py::handle logger, const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    if (logger) family::log_to(Ref::borrow(logger), level, fmt, args);
}

double now_secs() {
    Ref time = Ref::steal(PyImport_ImportModule("time"));
    Ref now = Ref::from(call_method(time, attr_name("monotonic")));
    const double secs = PyFloat_AsDouble(now.get());
    if (secs == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return secs;
}

Py_ssize_t port_index(py::handle port, Py_ssize_t size) {
    Ref index = Ref::steal(PyNumber_Index(port.ptr()));
    Py_ssize_t p = PyLong_AsSsize_t(index.get());
    if (p == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        p = -1;
    }
    if (p < 0 || p >= size) {
        Ref shown = Ref::steal(PyObject_Str(index.get()));
        throw Error("IndexError", "port " + str_of(shown) + " out of range (" + std::to_string(size) + " ports)");
    }
    return p;
}

py::object get_entry(py::handle list, py::handle port) {
    Py_ssize_t size = PyObject_Length(list.ptr());
    if (size < 0) throw py::error_already_set();
    return steal_or_throw(PySequence_GetItem(list.ptr(), port_index(port, size)));
}

void set_entry(py::handle list, py::handle port, py::handle value) {
    Py_ssize_t size = PyObject_Length(list.ptr());
    if (size < 0) throw py::error_already_set();
    if (PySequence_SetItem(list.ptr(), port_index(port, size), value.ptr()) < 0) throw py::error_already_set();
}

py::object member(const char* cls, const char* name) {
    Ref master = Ref::from(fw_class("IoddMasterDriver"));
    Ref group = get_attr(master, attr_name(cls));
    return std::move(get_attr(group, attr_name(name))).object();
}

bool mode_activated(py::handle mode) {
    if (is_none(mode)) return false;
    // A clear TypeError for anything that is no mode.
    Ref::steal(PyNumber_Index(mode.ptr()));
    Ref master = Ref::from(fw_class("IoddMasterDriver"));
    Ref modes = get_attr(master, attr_name("Mode"));
    Ref on = call_method(modes, attr_name("activated"), mode);
    return is_true(on);
}

}  // namespace master_util

using namespace master_util;

namespace {

// `obj.<name>`.
Ref member_of(py::handle obj, const char* name) { return get_attr(obj, attr_name(name)); }

long long_attr(py::handle obj, const char* name) {
    Ref v = member_of(obj, name);
    const long n = PyLong_AsLong(v.get());
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    return n;
}

// `fn(item)` for each item of `iterable`; each item is held while `fn` runs.
template <typename F>
void each_item(py::handle iterable, F&& fn) {
    Ref it = Ref::steal(PyObject_GetIter(iterable.ptr()));
    for (;;) {
        PyObject* item = PyIter_Next(it.get());
        if (!item) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return;
        }
        Ref held = Ref::steal(item);
        fn(held.handle());
    }
}

// Python's unpacking of `value` into `n` names.
std::vector<Ref> unpack_values(py::handle value, size_t n) {
    std::vector<Ref> items;
    each_item(value, [&](py::handle h) {
        if (items.size() == n) throw Error("ValueError", "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(Ref::borrow(h));
    });
    if (items.size() < n)
        throw Error("ValueError", "not enough values to unpack (expected " + std::to_string(n) + ", got " +
                                      std::to_string(items.size()) + ")");
    return items;
}

bool contains_port(const std::vector<long>& ports, long port) {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

std::vector<long> dio_ports(py::handle self) {
    std::vector<long> out;
    Ref dio = member_of(self, "_dioPorts");
    each_item(dio, [&](py::handle p) {
        if (!PyLong_Check(p.ptr())) return;
        const long v = PyLong_AsLong(p.ptr());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        out.push_back(v);
    });
    return out;
}

Ref int_list(const std::vector<long>& ports) {
    Ref l = Ref::steal(PyList_New(0));
    for (long p : ports) {
        Ref v = int_ref(p);
        if (PyList_Append(l.get(), v.get()) < 0) throw py::error_already_set();
    }
    return l;
}

// The requested ports as indices of the master's ports: one number is a one-port list.
std::vector<long> requested_ports(py::handle self, py::handle ports, py::handle only_connected) {
    Ref list;
    if (ports.is_none()) {
        list = call_method(self, attr_name("_getPorts"), only_connected);
    } else if (PyList_Check(ports.ptr())) {
        list = Ref::borrow(ports);
    } else {
        list = Ref::steal(PyTuple_Pack(1, ports.ptr()));
    }
    Ref count = member_of(self, "numPorts");
    Py_ssize_t num = PyNumber_AsSsize_t(count.get(), nullptr);
    if (num == -1 && PyErr_Occurred()) throw py::error_already_set();
    std::vector<long> out;
    each_item(list, [&](py::handle p) { out.push_back(port_index(p, num)); });
    return out;
}

// `opts.get(key, default)`.
Ref option(py::handle opts, const char* key, py::handle def) {
    Ref k = text_ref(key);
    return call_method(opts, attr_name("get"), k, def);
}

const char* const kModes[] = {"auto", "on", "off", "once"};

}  // namespace

Impl activate_ports_ex() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], ports_arg = a[1], options = a[2], mode_def = a[3], no_lock = a[4];
        Ref opts = is_none(options) ? Ref::steal(PyDict_New()) : Ref::borrow(options);
        Ref given;
        {
            Ref asked = option(opts, "activatePorts", mode_def);
            given = Ref::from(call_method(asked, attr_name("lower")));
        }
        std::string mode;
        for (const char* m : kModes) {
            Ref name = text_ref(m);
            if (compare(given, name, Py_EQ)) mode = m;
        }
        if (mode.empty()) {
            Ref shown = Ref::steal(PyObject_Repr(given.get()));
            throw Error("ValueError",
                        "activatePorts mode " + str_of(shown) + " not defined; valid modes: auto, on, off, once");
        }
        Ref only_connected = option(opts, "onlyConnected", Py_None);
        Ref master_cls = Ref::from(fw_class("IoddMasterDriver"));
        Ref dscfg, port_mode;
        {
            Ref disabled = text_ref("disabled");
            Ref asked = option(opts, "DSconfig", disabled);
            Ref cfgs = member_of(master_cls, "DataStorageCfg");
            dscfg = call_method(cfgs, attr_name("fromStr"), asked);
        }
        {
            Ref operate = text_ref("operate");
            Ref asked = option(opts, "portMode", operate);
            Ref modes = member_of(master_cls, "Mode");
            port_mode = call_method(modes, attr_name("fromStr"), asked);
        }
        Ref logger = Ref::from(host_logger());
        Ref address = member_of(self, "address");

        const std::vector<long> ports = requested_ports(self, ports_arg, only_connected);
        // The caches are looked up at each use: a hook may replace them (a master that learns its port count).
        std::vector<bool> activated;
        {
            Ref flags = member_of(self, "_portsActivated");
            each_item(flags, [&](py::handle f) { activated.push_back(is_true(f)); });
        }
        std::vector<long> dio = dio_ports(self);
        bool any_activated = false;
        for (size_t i = 0; i < activated.size(); ++i)
            if (activated[i] && !contains_port(dio, static_cast<long>(i))) any_activated = true;
        std::vector<long> do_activate;
        for (long p : ports)
            if (!contains_port(dio, p)) do_activate.push_back(p);

        const long num_ports = long_attr(self, "numPorts");
        if (mode == "auto" && !any_activated) {
            call_method(self, attr_name("_activateReadPortModes"), no_lock);
            if (static_cast<long>(activated.size()) < num_ports) activated.resize(num_ports, false);
            for (long p = 0; p < num_ports; ++p) {
                Ref port = int_ref(p);
                bool on;
                {
                    Ref modes = member_of(self, "_portModes");
                    Ref entry = Ref::from(get_entry(modes, port));
                    on = mode_activated(entry);
                }
                Ref flags = member_of(self, "_portsActivated");
                set_entry(flags, port, on ? Py_True : Py_False);
                activated[p] = on;
                any_activated = any_activated || on;
            }
            if (!any_activated) {
                mode = "once";
                do_activate.clear();
                for (long p = 0; p < num_ports; ++p)
                    if (!contains_port(dio, p)) do_activate.push_back(p);
            }
        }
        if (mode == "off" || mode == "auto") {
            std::vector<long> on;
            Ref modes = member_of(self, "_portModes");
            Py_ssize_t n = PyObject_Length(modes.get());
            if (n < 0) throw py::error_already_set();
            for (Py_ssize_t i = 0; i < n; ++i) {
                Ref entry = Ref::steal(PySequence_GetItem(modes.get(), i));
                if (mode_activated(entry) && contains_port(ports, static_cast<long>(i))) on.push_back(static_cast<long>(i));
            }
            return std::move(int_list(on)).object();
        }
        // Nothing to activate is no malfunction of the master.
        if (do_activate.empty()) return std::move(int_list({})).object();
        auto flagged = [&](long p) { return p < static_cast<long>(activated.size()) && activated[p]; };

        log(logger, "debug", "%s: activate ports", {address});
        std::vector<long> set_ports;
        for (long p : do_activate)
            if (mode == "on" || !flagged(p)) set_ports.push_back(p);
        {
            Ref list = int_list(set_ports);
            call_method(self, attr_name("_activateSetPortConfigs"), list, port_mode, dscfg, logger, no_lock);
        }

        Ref changed = int_ref(0);
        const size_t n_dio = dio.size();
        log(logger, "debug", "%s: check actual mode", {address});
        for (long p : do_activate) {
            if (flagged(p)) continue;
            Ref port = int_ref(p);
            Ref got = call_kw(self, "_checkAndReactivateIolinkMode", {port, port_mode}, {{"noLock", no_lock}});
            changed = Ref::steal(PyNumber_Add(changed.get(), got.get()));
        }
        {
            Ref dio_now = member_of(self, "_dioPorts");
            if (n_dio == 0 && is_true(dio_now)) log(logger, "debug", "DIO ports detected for %s: %s", {address, dio_now});
        }
        const bool mode_changed = is_true(changed);
        if (mode_changed) sleep_seconds(0.7);

        log(logger, "debug", "%s: check ports", {address});
        const long ports_before = long_attr(self, "numPorts");
        const long max_port = *std::max_element(do_activate.begin(), do_activate.end());
        if (static_cast<long>(activated.size()) <= max_port) activated.resize(max_port + 1, false);
        bool valid = false;
        const double t0 = now_secs();
        for (int repeat = 0; repeat < 15; ++repeat) {
            for (long p : do_activate) {
                if (activated[p]) {
                    valid = true;
                    continue;
                }
                Ref port = int_ref(p);
                Ref state = call_method(self, attr_name("_isPortActive"), port, no_lock);
                std::vector<Ref> answer = unpack_values(state, 3);
                if (is_true(answer[0])) valid = true;
                if (repeat == 14)
                    log(logger, "debug", "%s, port %s: activated port check: status = %s", {address, port, answer[2]});
                activated[p] = is_true(answer[1]);
            }
            const double dt = now_secs() - t0;
            if (!mode_changed && (dt > 2.5 || repeat == 6)) break;
            if (std::all_of(do_activate.begin(), do_activate.end(), [&](long p) { return activated[p]; })) break;
            sleep_seconds(0.333);
        }

        log(logger, "debug", "%s: deactivate ports", {address});
        std::vector<long> deact;
        for (long p : do_activate)
            if (!activated[p]) deact.push_back(p);
        if (!deact.empty()) {
            {
                Ref list = int_list(deact);
                call_method(self, attr_name("_activateDeactivatePorts"), list, no_lock);
            }
            for (long p : deact) {
                Ref port = int_ref(p);
                Ref flags = member_of(self, "_portsActivated");
                set_entry(flags, port, Py_True);
            }
        }
        if (!any_activated && !valid) raise_named("MasterMalfunctionException", {self});

        log(logger, "debug", "%s: read page1 and setup ports", {address});
        std::vector<long> active;
        for (size_t i = 0; i < activated.size(); ++i)
            if (activated[i] && contains_port(ports, static_cast<long>(i))) active.push_back(static_cast<long>(i));
        bool pd_len_support;
        {
            Ref support = member_of(self, "_pdByteLenSupport");
            pd_len_support = is_true(support);
        }
        Ref zero = int_ref(0);
        for (long p : active) {
            Ref port = int_ref(p);
            Ref ret = Ref::borrow(Py_None);
            for (int attempt = 1; attempt <= 7; ++attempt) {
                // The failure is kept as its exception object: the wait and the log that follow call into
                // Python, which no pybind11 error may live across.
                Ref failed;
                try {
                    ret = call_kw(self, "read", {port, zero}, {{"noLock", no_lock}});
                    break;
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    failed = caught_exception();
                }
                if (attempt < 7) {
                    sleep_seconds(0.25);
                } else {
                    log(logger, "warning", "%s: read page 1 of port %s: %s", {address, port, failed});
                }
            }
            if (is_true(ret) && pd_len_support) {
                Ref page = Ref::from(parse_direct_parameter_page(ret, zero));
                Ref out_len = Ref::steal(PySequence_GetItem(page.get(), 2));
                call_kw(self, "setPortConfig", {port, port_mode},
                        {{"dsCfg", dscfg}, {"outBytes", out_len}, {"lastPort", Py_False}, {"noLock", no_lock}});
                call_kw(self, "_checkAndReactivateIolinkMode", {port, port_mode, dscfg, out_len},
                        {{"checkConn", Py_True}, {"noLock", no_lock}});
            }
        }
        const long ports_after = long_attr(self, "numPorts");
        if (ports_after < ports_before) {
            for (const char* name : {"_portModes", "_dioModes", "_portsActivated"}) {
                Ref list = member_of(self, name);
                if (PySequence_DelSlice(list.get(), std::max(ports_after, 0L), PY_SSIZE_T_MAX) < 0)
                    throw py::error_already_set();
            }
        }
        return std::move(int_list(active)).object();
    };
}

Impl activate_read_port_modes() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        const long num = long_attr(self, "numPorts");
        Ref modes = member_of(self, "_portModes");
        for (long p = 0; p < num; ++p) {
            Ref port = int_ref(p);
            Ref mode = call_method(self, attr_name("getPortMode"), port, a[1]);
            set_entry(modes, port, mode);
        }
        return py::none();
    };
}

Impl activate_set_port_configs() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], mode = a[2], dscfg = a[3], logger = a[4], no_lock = a[5];
        bool any = false;
        each_item(a[1], [&](py::handle port) {
            any = true;
            for (int attempt = 0; attempt < 2; ++attempt) {
                call_kw(self, "setPortConfig", {port, mode},
                        {{"dsCfg", dscfg}, {"lastPort", Py_False}, {"noLock", no_lock}});
                {
                    Ref now = call_method(self, attr_name("getPortMode"), port, no_lock);
                    if (compare(now, mode, Py_EQ)) break;
                }
                Ref address = member_of(self, "address");
                if (attempt == 0) {
                    log(logger, "debug", "%s, port %s: repeat port mode setting", {address, port});
                } else {
                    log(logger, "warning", "%s, port %s: failed setting port mode", {address, port});
                }
            }
        });
        if (any) sleep_seconds(0.7);
        return py::none();
    };
}

Impl activate_deactivate_ports() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref inactive = Ref::from(member("Mode", "INACTIVE"));
        Ref size = int_ref(32);
        py::handle none = Py_None;
        bool any = false;
        each_item(a[1], [&](py::handle port) {
            any = true;
            call_method(self, attr_name("setPortConfig"),
                        {port, inactive, none, size, size, none, none, none, none, none, Py_False, a[2]});
        });
        if (any) sleep_seconds(0.7);
        return py::none();
    };
}

Impl update_port_cfg() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1], pin_cq = a[2], pin_dio = a[3], last_port = a[4], no_lock = a[5];
        Ref activated_list = member_of(self, "_portsActivated");
        bool flag;
        if (!pin_cq.is_none()) {
            Ref modes = member_of(self, "_portModes");
            // Both entries are checked before either is written.
            Ref::from(get_entry(modes, port));
            Ref::from(get_entry(activated_list, port));
            flag = mode_activated(pin_cq);
            set_entry(modes, port, pin_cq);
            set_entry(activated_list, port, flag ? Py_True : Py_False);
            if (!flag) call_method(self, attr_name("clearStatus"), port);
        } else {
            Ref entry = Ref::from(get_entry(activated_list, port));
            flag = is_true(entry);
        }
        if (!pin_dio.is_none()) {
            Ref dio = member_of(self, "_dioModes");
            set_entry(dio, port, pin_dio);
        }
        if (!is_true(last_port)) return py::none();
        Py_ssize_t repeats;
        {
            Ref count = member_of(self, "_checkDevSetPortRepeats");
            repeats = PyNumber_AsSsize_t(count.get(), nullptr);
        }
        if (repeats == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (flag && is_true(a[6]) && repeats > 0) {
            Ref logger = Ref::from(host_logger());
            Ref zero = int_ref(0);
            for (Py_ssize_t i = 0; i < repeats; ++i) {
                sleep_seconds(0.333);
                Ref failed;
                try {
                    Ref page = call_kw(self, "read", {port, zero}, {{"noLock", no_lock}});
                    if (is_true(page)) break;
                } catch (py::error_already_set& e) {
                    Ref iolink = Ref::from(halvix_attr("IOLinkException"));
                    Ref request = Ref::from(halvix_attr("RequestException"));
                    if (!e.matches(iolink.handle()) && !e.matches(request.handle())) throw;
                    failed = caught_exception();
                }
                if (failed && i == repeats - 1) {
                    Ref address = member_of(self, "address");
                    log(logger, "warning", "%s, port %s: set port mode failed reading device: %s",
                        {address, port, failed});
                }
            }
        } else {
            sleep_seconds(0.7);
        }
        return py::none();
    };
}

}  // namespace tv::framework
