#include "common/family/call.hpp"
#include "common/pyutil.hpp"
#include "common/family/names.hpp"
#include "framework/master/master_driver.hpp"
#include "framework/master/master_events.hpp"

namespace tv::framework {

namespace {

constexpr int kReconnectAttempts = 5;
constexpr int kLastNetworkAttempt = 2;
constexpr double kEchoTimeout = 0.5;
constexpr double kRetryPause = 0.3;

py::object drivers() { return base_driver_class().attr("commonDrivers"); }

bool is_network_failure(py::error_already_set& e) {
    if (e.matches(PyExc_OSError)) return true;  // also TimeoutError and the socket errors
    py::object urllib3 = fw().attr("urllib3").attr("exceptions");
    for (const char* name : {"TimeoutError", "LocationValueError", "RequestError", "ConnectTimeoutError",
                             "ReadTimeoutError"})
        if (e.matches(urllib3.attr(name))) return true;
    return e.matches(fw().attr("json").attr("JSONDecodeError"));
}

bool is_mapping(py::handle obj) {
    return py::isinstance(obj, py::module_::import("collections.abc").attr("Mapping"));
}

py::object reconnect(Args& a) {
    py::handle self = a[0];
    const bool tcp = py::isinstance(self, fw_class("TcpMasterDriver"));
    const bool udp = py::isinstance(self.attr("baseDrv"), fw_class("UdpBaseDriver"));
    Ref info = Ref::borrow(Py_None);
    Ref comm_exception = Ref::from(halvix_attr("CommException"));
    PyObject* echo_kw = family::kw_names({"count", "timeout", "privileged"});
    for (int attempt = 0; attempt < kReconnectAttempts; ++attempt) {
        bool pause = false;
        try {
            // Looked up on each call, so the ICMP library can be replaced.
            Ref icmp = Ref::from(fw().attr("icmplib"));
            Ref address = get_attr(self, interned("address"));
            Ref one = Ref::from(py::int_(1)), wait = Ref::from(py::float_(kEchoTimeout));
            Ref ping = get_attr(icmp, interned("ping"));
            Ref reply = Ref::from(call(ping, {address, one, wait, Py_False}, echo_kw));
            if (is_true(get_attr(reply, interned("is_alive")))) {
                if (tcp) call_method(self, "tcpReconnect");
                info = Ref::from(call_method(self, "getMasterInfo"));
                break;
            }
            sleep_seconds(kRetryPause);
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (e.matches(comm_exception.handle())) {
                pause = true;  // outside the handler, which holds the error
            } else if (is_network_failure(e)) {
                if (attempt == kLastNetworkAttempt) break;
            } else {
                throw;
            }
        }
        if (pause) sleep_seconds(kRetryPause);
        if (!tcp && !udp) break;
    }
    call_method(self, "_reconnectCheck", {info});
    return py::none();
}

// Whether the answering master is another one than the known master: vendor, product code and serial number,
// each compared only when both sides have it.
bool other_master(py::handle info, py::handle known) {
    if (known.is_none() || !is_true(known) || !is_mapping(info) || !is_mapping(known)) return false;
    for (const char* key : {"Vendor Name", "Product Code", "Serial Number"}) {
        py::str k(key);
        if (!contains(info, k) || !contains(known, k)) continue;
        if (!info[k].equal(known[k])) return true;
    }
    return false;
}

py::object reconnect_check(Args& a) {
    py::handle self = a[0], info = a[1];
    py::object known = self.attr("_masterInfo");
    if (!info.is_none() && is_true(info) && !other_master(info, known)) return py::none();
    py::object ident = py::str("");
    if (!known.is_none() && is_true(known) && is_mapping(known)) {
        py::object vendor = known.attr("get")("Vendor Name");
        py::object product = known.attr("get")("Product Name");
        py::object code = known.attr("get")("Product Code");
        py::object code_part =
            is_true(code) ? py::object(text_of({py::str(" ("), code, py::str(")")})) : py::object(py::str(""));
        ident = text_of({py::str(" - "), vendor, py::str(" "), product, code_part});
    }
    fail("DriverException", text_of({py::str("Master not found: "), self.attr("address"), ident}));
}

py::object connect_stat(Args& a) {
    py::handle self = a[0], dt = a[1];
    with_master_lock(self, [&] {
        Ref stat = get_attr(self, interned("stat"));
        if (stat.is_none() || !is_true(stat)) {
            Ref global = get_attr(base_driver_class(), interned("globalStat"));
            // The driver module sets the global statistics when it loads.
            if (global.is_none())
                fail("DriverException", py::str("No driver statistics: IoddBaseDriver.globalStat is None (import "
                                                "tarnvik.base._Kavrel, which sets it, or set it)"));
            stat = Ref::from(call_method(global, "getMasterStatistics", {self}));
            set_attr(self, interned("stat"), stat);
        }
        Ref duration = get_attr(stat, interned("masterConnectDuration"));
        call_method(duration, "add", {dt});
    });
    return py::none();
}

// Logs `text` at info level when there is a logger.
void log_info(py::handle logger, py::handle text) {
    if (logger.is_none()) return;
    Ref format = Ref::steal(PyUnicode_FromString("%s"));
    call_method(logger, "info", {format, text});
}

// Leaves the ports in the option's disconnect mode; a failure there is logged and the disconnect goes on.
// Only `Ref`s across the calls into Python here and below: a disconnect may run while the interpreter ends.
void set_disconnect_mode(py::handle self, py::handle ports, py::handle options, py::handle def_mode,
                         py::handle logger) {
    Ref key = family::text_ref("disconnectPortMode");
    Ref mode = Ref::from(call_method(options, "get", {key, def_mode}));
    if (mode.is_none()) return;
    // The failure's text is logged after the handler: logging runs Python code, which may give the GIL up.
    Ref text;
    try {
        if (PyUnicode_Check(mode.get())) {
            Ref mode_class = get_attr(master_class(), interned("Mode"));
            mode = Ref::from(call_method(mode_class, "fromStr", {mode}));
        }
        call_method(self, "setPortModes", {ports, mode});
    } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        text = Ref::from(error_text(e));
    } catch (Error& e) {
        text = Ref::from(py::str(e.what()));
    }
    if (text) log_info(logger, text);
}

py::object disconnect_default(Args& a) {
    py::handle self = a[0], ports = a[1], options = a[2], check = a[3], iodd = a[4], def_mode = a[5];
    Ref logger = Ref::from(host_logger(iodd));
    if (ports.is_none()) {
        // Waits for a running tick without the master lock, which the tick takes for each event.
        stop_event_timer_for_disconnect(self);
    }
    if (is_true(call_method(self, "isStreamingActive", {ports}))) {
        if (!logger.is_none()) {
            Ref address = get_attr(self, interned("address"));
            Ref text = Ref::steal(PyUnicode_FromString("%s: Disconnecting while streaming active. Stopping it."));
            call_method(logger, "warning", {text, address});
        }
        call_method(self, "streamProcessDataStop", {ports});
    }
    if (!options.is_none() && is_true(options) && !is_true(check))
        set_disconnect_mode(self, ports, options, def_mode, logger);
    return py::none();
}

// Disconnects the devices of a forced master disconnect. A device that fails to disconnect loses its port
// without a second attempt; the first failure is given back after the master is unregistered, kept as its
// exception object: a pybind11 error must not live across the calls into Python that follow.
Ref disconnect_devices(py::handle address, py::handle ports, py::handle options) {
    Ref first;
    Ref items = Ref::from(call_method(ports, "items"));
    Ref entries = Ref::steal(PySequence_List(items.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
        Ref port = Ref::steal(PySequence_GetItem(entry.get(), 0));
        Ref dev = Ref::steal(PySequence_GetItem(entry.get(), 1));
        Ref failed;
        try {
            Ref iodd = get_attr(dev, interned("_connectediodd"));
            if (!iodd.is_none()) call_method(iodd, "disconnect");
            if (is_true(call_method(dev, "connected"))) call_method(dev, "disconnect", {options});
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            failed = family::caught_exception();
        }
        if (failed) {
            if (!first) first = std::move(failed);
            Ref reg = Ref::from(drivers());
            Ref known = Ref::from(call_method(reg, "getPorts", {address}));
            if (contains(known.handle(), port.handle())) call_method(reg, "removePort", {address, port, Py_None});
        }
    }
    return first;
}

// The address the registry holds `self` under as an active master, which the connect registered (a value written
// into `address` since must not leave the entry behind for the life of the process); null where it holds `self`
// under none (a copy of a master holds no entry, and must not take the original's). A registry whose table is not
// a dictionary is asked by the master's `address`.
Ref registered_address(py::handle self, py::handle reg) {
    Ref open = Ref::from(getattr_or_null(reg, interned("_openMasters")));
    if (!open || !PyDict_Check(open.get())) return get_attr(self, interned("address"));
    // Identities only: no Python code runs while the dictionary is walked.
    PyObject *key, *value;
    Py_ssize_t pos = 0;
    while (PyDict_Next(open.get(), &pos, &key, &value))
        if (value == self.ptr()) return Ref::borrow(key);
    return Ref();
}

py::object disconnect_master(Args& a) {
    py::handle self = a[0], options = a[1], force = a[2], remove_origin = a[3], check_only = a[4];
    Ref reg = Ref::from(drivers());
    Ref address = registered_address(self, reg);
    if (!address || !is_true(call_method(reg, "checkActiveMasterDriver", {address}))) return py::none();
    Ref ports = Ref::from(call_method(reg, "getPorts", {address}));
    Ref failure;
    if (is_true(ports)) {
        if (!is_true(force)) {
            // The devices: the master's address and the ports they are connected on.
            Ref keys = Ref::steal(PySequence_List(ports.get()));
            if (PyList_Sort(keys.get()) < 0) PyErr_Clear();
            Ref sep = Ref::from(py::str(", "));
            Ref shown = Ref::steal(PyList_New(0));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
                Ref one = Ref::steal(PyObject_Str(PyList_GET_ITEM(keys.get(), i)));
                if (PyList_Append(shown.get(), one.get()) < 0) throw py::error_already_set();
            }
            Ref joined = Ref::steal(PyUnicode_Join(sep.get(), shown.get()));
            py::str which(PyList_GET_SIZE(keys.get()) == 1 ? " port " : " ports ");
            fail("VarneloException", text_of({py::str("Master has active connections to devices: "), address, which,
                                              joined, py::str(". Use force to disconnect anyway.")}));
        }
        if (!is_true(check_only)) failure = disconnect_devices(address, ports, options);
    }
    if (is_true(check_only)) return py::none();
    set_attr(self, interned("_connected"), Py_False);
    if (!is_true(remove_origin)) {
        try {
            call_method(reg, "removeActiveMasterDriver", {address, force});
        } TV_PASS_THREAD_EXIT catch (std::exception&) {
            if (!failure) throw;
        }
    }
    if (failure) family::raise_caught(std::move(failure));
    return py::none();
}

}  // namespace

void add_connection_ops(OpBodies& b) {
    b["reconnect"] = {reconnect};
    b["_reconnectCheck"] = {reconnect_check};
    b["_checkRefreshConnection"] = {[](Args&) -> py::object { return py::none(); }};
    b["_connectStat"] = {connect_stat};
    b["_disconnectDefault"] = {disconnect_default};
    b["_disconnectMaster"] = {disconnect_master};
}

}  // namespace tv::framework
