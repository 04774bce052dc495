// Port activation of the vendor master drivers and the port caches after a configuration.
#include "framework/device/kavrel.hpp"
#include "framework/master/common_master.hpp"

#include "common/pyutil.hpp"

#include <algorithm>

namespace tv::framework {

namespace master_util {

void log(py::handle logger, const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    if (logger.is_none()) return;
    py::list call_args;
    call_args.append(py::str(fmt));
    for (py::handle h : args) call_args.append(h);
    logger.attr(level)(*py::tuple(call_args));
}

double now_secs() {
    return py::module_::import("time").attr("monotonic")().cast<double>();
}

Py_ssize_t port_index(py::handle port, Py_ssize_t size) {
    py::object index = steal_or_throw(PyNumber_Index(port.ptr()));
    Py_ssize_t p = PyLong_AsSsize_t(index.ptr());
    if (p == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        p = -1;
    }
    if (p < 0 || p >= size)
        throw Error("IndexError", "port " + str_of(py::str(index)) + " out of range (" +
                                      std::to_string(size) + " ports)");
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

py::object member(const char* cls, const char* name) { return fw_class("IoddMasterDriver").attr(cls).attr(name); }

bool mode_activated(py::handle mode) {
    if (is_none(mode)) return false;
    // A clear TypeError for anything that is no mode.
    steal_or_throw(PyNumber_Index(mode.ptr()));
    return is_true(fw_class("IoddMasterDriver").attr("Mode").attr("activated")(mode));
}

}  // namespace master_util

using namespace master_util;

namespace {

// Python's unpacking of `value` into `n` names.
std::vector<py::object> unpack_values(py::handle value, size_t n) {
    std::vector<py::object> items;
    for (py::handle h : py::reinterpret_borrow<py::iterable>(value)) {
        if (items.size() == n) throw Error("ValueError", "too many values to unpack (expected " + std::to_string(n) + ")");
        items.push_back(py::reinterpret_borrow<py::object>(h));
    }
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
    for (py::handle p : py::reinterpret_borrow<py::iterable>(self.attr("_dioPorts")))
        if (PyLong_Check(p.ptr())) out.push_back(p.cast<long>());
    return out;
}

py::list int_list(const std::vector<long>& ports) {
    py::list l;
    for (long p : ports) l.append(p);
    return l;
}

// The requested ports as indices of the master's ports: one number is a one-port list.
std::vector<long> requested_ports(py::handle self, py::handle ports, py::handle only_connected) {
    py::object list;
    if (ports.is_none()) {
        list = self.attr("_getPorts")(only_connected);
    } else if (PyList_Check(ports.ptr())) {
        list = py::reinterpret_borrow<py::object>(ports);
    } else {
        list = py::make_tuple(ports);
    }
    Py_ssize_t num = PyNumber_AsSsize_t(self.attr("numPorts").ptr(), nullptr);
    if (num == -1 && PyErr_Occurred()) throw py::error_already_set();
    std::vector<long> out;
    for (py::handle p : py::reinterpret_borrow<py::iterable>(list)) out.push_back(port_index(p, num));
    return out;
}

const char* const kModes[] = {"auto", "on", "off", "once"};

}  // namespace

Impl activate_ports_ex() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], ports_arg = a[1], options = a[2], mode_def = a[3], no_lock = a[4];
        py::object opts = is_none(options) ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(options);
        py::object given = opts.attr("get")("activatePorts", mode_def).attr("lower")();
        std::string mode;
        for (const char* m : kModes)
            if (given.equal(py::str(m))) mode = m;
        if (mode.empty())
            throw Error("ValueError", "activatePorts mode " + str_of(py::repr(given)) +
                                          " not defined; valid modes: auto, on, off, once");
        py::object only_connected = opts.attr("get")("onlyConnected", py::none());
        py::object master_cls = fw_class("IoddMasterDriver");
        py::object dscfg = master_cls.attr("DataStorageCfg").attr("fromStr")(opts.attr("get")("DSconfig", "disabled"));
        py::object port_mode = master_cls.attr("Mode").attr("fromStr")(opts.attr("get")("portMode", "operate"));
        py::object logger = host_logger();
        py::object address = self.attr("address");

        const std::vector<long> ports = requested_ports(self, ports_arg, only_connected);
        // The caches are looked up at each use: a hook may replace them (a master that learns its port count).
        std::vector<bool> activated;
        for (py::handle f : py::reinterpret_borrow<py::iterable>(self.attr("_portsActivated")))
            activated.push_back(is_true(f));
        std::vector<long> dio = dio_ports(self);
        bool any_activated = false;
        for (size_t i = 0; i < activated.size(); ++i)
            if (activated[i] && !contains_port(dio, static_cast<long>(i))) any_activated = true;
        std::vector<long> do_activate;
        for (long p : ports)
            if (!contains_port(dio, p)) do_activate.push_back(p);

        long num_ports = self.attr("numPorts").cast<long>();
        if (mode == "auto" && !any_activated) {
            self.attr("_activateReadPortModes")(no_lock);
            if (static_cast<long>(activated.size()) < num_ports) activated.resize(num_ports, false);
            for (long p = 0; p < num_ports; ++p) {
                py::int_ port(p);
                bool on = mode_activated(get_entry(self.attr("_portModes"), port));
                set_entry(self.attr("_portsActivated"), port, py::bool_(on));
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
            py::list result;
            py::object modes = self.attr("_portModes");
            Py_ssize_t n = PyObject_Length(modes.ptr());
            for (Py_ssize_t i = 0; i < n; ++i)
                if (mode_activated(steal_or_throw(PySequence_GetItem(modes.ptr(), i))) &&
                    contains_port(ports, static_cast<long>(i)))
                    result.append(i);
            return result;
        }
        // Nothing to activate is no malfunction of the master.
        if (do_activate.empty()) return py::list();
        auto flagged = [&](long p) { return p < static_cast<long>(activated.size()) && activated[p]; };

        log(logger, "debug", "%s: activate ports", {address});
        std::vector<long> set_ports;
        for (long p : do_activate)
            if (mode == "on" || !flagged(p)) set_ports.push_back(p);
        self.attr("_activateSetPortConfigs")(int_list(set_ports), port_mode, dscfg, logger, no_lock);

        py::object changed = py::int_(0);
        size_t n_dio = dio.size();
        log(logger, "debug", "%s: check actual mode", {address});
        for (long p : do_activate)
            if (!flagged(p))
                changed = steal_or_throw(PyNumber_Add(
                    changed.ptr(), self.attr("_checkAndReactivateIolinkMode")(p, port_mode, py::arg("noLock") = no_lock)
                                       .ptr()));
        py::object dio_now = self.attr("_dioPorts");
        if (n_dio == 0 && is_true(dio_now)) log(logger, "debug", "DIO ports detected for %s: %s", {address, dio_now});
        const bool mode_changed = is_true(changed);
        if (mode_changed) sleep_seconds(0.7);

        log(logger, "debug", "%s: check ports", {address});
        const long ports_before = self.attr("numPorts").cast<long>();
        long max_port = *std::max_element(do_activate.begin(), do_activate.end());
        if (static_cast<long>(activated.size()) <= max_port) activated.resize(max_port + 1, false);
        bool valid = false;
        const double t0 = now_secs();
        for (int repeat = 0; repeat < 15; ++repeat) {
            for (long p : do_activate) {
                if (activated[p]) {
                    valid = true;
                    continue;
                }
                auto answer = unpack_values(self.attr("_isPortActive")(p, no_lock), 3);
                if (is_true(answer[0])) valid = true;
                if (repeat == 14)
                    log(logger, "debug", "%s, port %s: activated port check: status = %s",
                        {address, py::int_(p), answer[2]});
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
            self.attr("_activateDeactivatePorts")(int_list(deact), no_lock);
            for (long p : deact) set_entry(self.attr("_portsActivated"), py::int_(p), py::bool_(true));
        }
        if (!any_activated && !valid) raise_named("MasterMalfunctionException", {self});

        log(logger, "debug", "%s: read page1 and setup ports", {address});
        py::list active;
        for (size_t i = 0; i < activated.size(); ++i)
            if (activated[i] && contains_port(ports, static_cast<long>(i))) active.append(i);
        const bool pd_len_support = is_true(self.attr("_pdByteLenSupport"));
        for (py::handle port : active) {
            py::object ret = py::none();
            for (int attempt = 1; attempt <= 7; ++attempt) {
                try {
                    ret = self.attr("read")(port, 0, py::arg("noLock") = no_lock);
                    break;
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    if (attempt < 7) {
                        sleep_seconds(0.25);
                    } else {
                        log(logger, "warning", "%s: read page 1 of port %s: %s", {address, port, e.value()});
                    }
                }
            }
            if (is_true(ret) && pd_len_support) {
                py::object out_len = py::tuple(parse_direct_parameter_page(ret, py::int_(0)))[2];
                self.attr("setPortConfig")(port, port_mode, py::arg("dsCfg") = dscfg, py::arg("outBytes") = out_len,
                                           py::arg("lastPort") = false, py::arg("noLock") = no_lock);
                self.attr("_checkAndReactivateIolinkMode")(port, port_mode, dscfg, out_len,
                                                           py::arg("checkConn") = true, py::arg("noLock") = no_lock);
            }
        }
        long ports_after = self.attr("numPorts").cast<long>();
        if (ports_after < ports_before) {
            for (const char* name : {"_portModes", "_dioModes", "_portsActivated"}) {
                py::object list = self.attr(name);
                if (PySequence_DelSlice(list.ptr(), std::max(ports_after, 0L), PY_SSIZE_T_MAX) < 0)
                    throw py::error_already_set();
            }
        }
        return active;
    };
}

Impl activate_read_port_modes() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        long num = self.attr("numPorts").cast<long>();
        py::object modes = self.attr("_portModes");
        for (long p = 0; p < num; ++p) {
            py::int_ port(p);
            set_entry(modes, port, self.attr("getPortMode")(port, a[1]));
        }
        return py::none();
    };
}

Impl activate_set_port_configs() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], mode = a[2], dscfg = a[3], logger = a[4], no_lock = a[5];
        bool any = false;
        for (py::handle port : py::reinterpret_borrow<py::iterable>(a[1])) {
            any = true;
            for (int attempt = 0; attempt < 2; ++attempt) {
                self.attr("setPortConfig")(port, mode, py::arg("dsCfg") = dscfg, py::arg("lastPort") = false,
                                           py::arg("noLock") = no_lock);
                if (py::handle(self.attr("getPortMode")(port, no_lock)).equal(mode)) break;
                if (attempt == 0) {
                    log(logger, "debug", "%s, port %s: repeat port mode setting", {self.attr("address"), port});
                } else {
                    log(logger, "warning", "%s, port %s: failed setting port mode", {self.attr("address"), port});
                }
            }
        }
        if (any) sleep_seconds(0.7);
        return py::none();
    };
}

Impl activate_deactivate_ports() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        py::object inactive = member("Mode", "INACTIVE");
        py::object none = py::none();
        bool any = false;
        for (py::handle port : py::reinterpret_borrow<py::iterable>(a[1])) {
            any = true;
            self.attr("setPortConfig")(port, inactive, none, 32, 32, none, none, none, none, none, false, a[2]);
        }
        if (any) sleep_seconds(0.7);
        return py::none();
    };
}

Impl update_port_cfg() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1], pin_cq = a[2], pin_dio = a[3], last_port = a[4], no_lock = a[5];
        py::object activated_list = self.attr("_portsActivated");
        bool flag;
        if (!pin_cq.is_none()) {
            py::object modes = self.attr("_portModes");
            // Both entries are checked before either is written.
            get_entry(modes, port);
            get_entry(activated_list, port);
            flag = mode_activated(pin_cq);
            set_entry(modes, port, pin_cq);
            set_entry(activated_list, port, py::bool_(flag));
            if (!flag) self.attr("clearStatus")(port);
        } else {
            flag = is_true(get_entry(activated_list, port));
        }
        if (!pin_dio.is_none()) set_entry(self.attr("_dioModes"), port, pin_dio);
        if (!is_true(last_port)) return py::none();
        Py_ssize_t repeats = PyNumber_AsSsize_t(self.attr("_checkDevSetPortRepeats").ptr(), nullptr);
        if (repeats == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (flag && is_true(a[6]) && repeats > 0) {
            py::object logger = host_logger();
            for (Py_ssize_t i = 0; i < repeats; ++i) {
                sleep_seconds(0.333);
                try {
                    if (is_true(self.attr("read")(port, 0, py::arg("noLock") = no_lock))) break;
                } catch (py::error_already_set& e) {
                    if (!e.matches(halvix_attr("IOLinkException")) && !e.matches(halvix_attr("RequestException")))
                        throw;
                    if (i == repeats - 1)
                        log(logger, "warning", "%s, port %s: set port mode failed reading device: %s",
                            {self.attr("address"), port, e.value()});
                }
            }
        } else {
            sleep_seconds(0.7);
        }
        return py::none();
    };
}

}  // namespace tv::framework
