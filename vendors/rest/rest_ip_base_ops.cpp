// RestIpBaseDriver: construction, options, identification of masters and the gateway event poll.
#include "vendors/rest/rest_ops.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/module/util.hpp"
#include "vendors/rest/rest_codec.hpp"
#include "vendors/rest/rest_state.hpp"

#include <mutex>

namespace tv::rest {

using namespace family;

namespace rest_ip_base {

const char* const gateway_events = "/iolink/v1/gateway/events?bottom=";


Ref fw_op(const char* cls, const char* name) { return get_attr(framework_class(cls), attr_name(name)); }

Ref new_dict() { return Ref::steal(PyDict_New()); }

// __init__(self, driverPaths=None, options=None, portNumbering=0)
py::object init(Args& a) {
    py::handle self = a[0];
    Ref options = none(a[2]) ? new_dict() : Ref::borrow(a[2]);
    set_attr(self, attr_name("_active"), Py_False);
    set_attr(self, attr_name("_lastEvent"), new_dict());
    set_attr(self, attr_name("_statusEvents"), new_dict());
    call(get_attr(vendor_class("RestBaseDriver"), attr_name("__init__")), self);
    {
        Ref reg = family::driver_registry();
        Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        Ref active = call_method(reg, attr_name("checkBaseDriverActive"), cls);
        if (is_true(active)) {
            Ref name = Ref::from(call_method(self, attr_name("driverName")));
            throw Error("DriverException", loose_text(name) + " already active.");
        }
    }
    set_attr(self, attr_name("_hasConnErr"), new_dict());
    set_attr(self, attr_name("_lastEventCheckTime"), new_dict());
    set_attr(self, attr_name("_masterThreadLocks"), new_dict());
    call(get_attr(vendor_class("RestIpCommDriver"), attr_name("__init__")), self);
    {
        Ref init = fw_op("HttpBaseDriver", "__init__");
        call_fn(init, {self, a[1], options, a[3]}, {{"timeout", float_ref(10.0)}});
    }
    set_attr(self, attr_name("_version"), text_ref("1.7.0"));
    set_attr(self, attr_name("_build"), text_ref("0002"));
    set_attr(self, attr_name("_datum"), text_ref("2025/03/23"));
    set_attr(self, attr_name("_active"), Py_True);
    set_attr(self, attr_name("_discoverRetries"), int_ref(3));
    set_attr(self, attr_name("_maxConnections"), int_ref(10));
    set_attr(self, attr_name("_eventReadLastest"), int_ref(0));
    call_method(self, attr_name("refreshOptions"), options);
    {
        Ref size = base_member(self, kMaxConnectionsSlot);
        call_method(self, attr_name("initHttp"), size);
    }
    Ref reg = family::driver_registry();
    call_method(reg, attr_name("addBaseDriver"), self);
    return py::none();
}

// The value of `key` in the dict `options`, or a null Ref.
Ref option(py::handle options, const char* key) {
    PyObject* v = PyObject_GetItem(options.ptr(), text_ref(key).get());
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref();
}

// refreshOptions(self, options)
py::object refresh_options(Args& a) {
    py::handle self = a[0];
    Ref options = none(a[1]) ? new_dict() : Ref::borrow(a[1]);
    call(fw_op("IoddBaseDriver", "refreshOptions"), self, options);
    call(fw_op("EthBaseDriver", "refreshOptions"), self, options);
    // Kept for a later refresh that changes only the time-out.
    {
        Ref kept = Ref::steal(PyDict_New());
        if (PyDict_Check(options.get()) && PyDict_Update(kept.get(), options.get()) < 0) throw py::error_already_set();
        set_attr(self, attr_name("_lastOptions"), kept);
    }
    if (Ref v = option(options, "timeout")) set_attr(self, attr_name("_httpTimeout"), v);
    if (Ref v = option(options, "maxConnections"))
        set_attr(self, attr_name("_maxConnections"), Ref::steal(PyNumber_Long(v.get())));
    if (Ref v = option(options, "discoverTimeout"))
        set_attr(vendor_class("RestIpBaseDriver"), attr_name("_discoverTimeout"), v);
    if (Ref v = option(options, "eventReadLatest"))
        set_attr(self, attr_name("_eventReadLastest"), Ref::steal(PyNumber_Long(v.get())));
    return py::none();
}

// getMaster(self, target, options=None, connect=False)
py::object get_master(Args& a) {
    py::handle self = a[0];
    Ref address = call(fw_op("IoddBaseDriver", "_targetToAddress"), a[1]);
    Ref options = Ref::from(call_method(self, attr_name("getOptions"), {a[2]}));
    Ref exceptions = Ref::steal(PyImport_ImportModule("urllib3.exceptions"));
    Ref timeout = get_attr(exceptions, attr_name("TimeoutError"));
    Ref location = get_attr(exceptions, attr_name("LocationValueError"));
    Ref cls = vendor_class("RestIpMasterDriver");
    try {
        return call_fn(cls, {self, address, options, a[3]}).object();
    } catch (py::error_already_set& e) {
        if (!e.matches(timeout) && !e.matches(location)) throw;
        throw Error("CouldNotOpenMasterException", loose_text(e.value()));
    }
}

// getMasterInfo(self, address, stat, noLock=False)
py::object get_master_info(Args& a) {
    py::handle self = a[0];
    Ref send = get_attr(self, attr_name("_sendRcv"));
    Ref core = get_attr(vendor_class("RestCommDriver"), attr_name("_getMasterInfo"));
    Ref info = call_fn(core, {a[1], Py_None, send, a[2], a[3]});
    call_method(self, attr_name("_registerMasterIp"), a[1]);
    return std::move(info).object();
}

// ---- the gateway event poll

// Guards the polling state of all masters; held while replies are processed, never across a request.
// Recursive, so that a hook called meanwhile may poll again on the same thread.
std::recursive_mutex& poll_mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex;
    return *m;
}

// `mapping[key]`, made an empty dict when absent or not a dict.
Ref member_map(py::handle self, BaseSlot member, py::handle key) {
    Ref all = base_member(self, member);
    if (!PyDict_Check(all.get())) throw Error("TypeError", str_of(base_state().name(member)) + " is no dict");
    PyObject* v = PyDict_GetItemWithError(all.get(), key.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    if (v && PyDict_Check(v)) return Ref::borrow(v);
    Ref made = new_dict();
    if (PyDict_SetItem(all.get(), key.ptr(), made.get()) < 0) throw py::error_already_set();
    return made;
}

Ref last_event(py::handle self, py::handle address) {
    Ref all = base_member(self, kLastEventSlot);
    if (!PyDict_Check(all.get())) throw Error("TypeError", "_lastEvent is no dict");
    PyObject* v = PyDict_GetItemWithError(all.get(), address.ptr());
    if (!v && PyErr_Occurred()) throw py::error_already_set();
    return v ? Ref::borrow(v) : Ref::borrow(Py_None);
}

void set_last_event(py::handle self, py::handle address, py::handle entry) {
    Ref all = base_member(self, kLastEventSlot);
    if (PyDict_SetItem(all.get(), address.ptr(), entry.ptr()) < 0) throw py::error_already_set();
}

py::object no_event() { return py::make_tuple(py::none(), py::none(), false); }

py::object event_result(py::handle port, py::handle record) {
    return py::reinterpret_steal<py::object>(PyTuple_Pack(3, port.ptr(), record.ptr(), Py_False));
}

// The oldest queued record of `port` (taken off), or a null Ref.
Ref take_queued(py::handle queues, py::handle port) {
    PyObject* list = PyDict_GetItemWithError(queues.ptr(), port.ptr());
    if (!list) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return Ref();
    }
    Ref held = Ref::borrow(list);
    if (!PyList_Check(list) || PyList_GET_SIZE(list) == 0) {
        if (PyDict_DelItem(queues.ptr(), port.ptr()) < 0) throw py::error_already_set();
        return Ref();
    }
    Py_ssize_t last = PyList_GET_SIZE(list) - 1;
    Ref record = Ref::borrow(PyList_GET_ITEM(list, last));
    if (PySequence_DelItem(list, last) < 0) throw py::error_already_set();
    if (PyList_GET_SIZE(list) == 0 && PyDict_DelItem(queues.ptr(), port.ptr()) < 0) throw py::error_already_set();
    return record;
}

void queue_front(py::handle queues, py::handle port, py::handle record) {
    PyObject* list = PyDict_GetItemWithError(queues.ptr(), port.ptr());
    if (!list && PyErr_Occurred()) throw py::error_already_set();
    Ref held;
    if (!list || !PyList_Check(list)) {
        held = Ref::steal(PyList_New(0));
        if (PyDict_SetItem(queues.ptr(), port.ptr(), held.get()) < 0) throw py::error_already_set();
        list = held.get();
    }
    if (PyList_Insert(list, 0, record.ptr()) < 0) throw py::error_already_set();
}

void debug_line(const std::string& text) { log_debug(text); }

// The port (from 0) of a port event's log entry, or a null Ref when it has no positive integer portNumber.
Ref entry_port(py::handle entry) {
    if (!PyDict_Check(entry.ptr())) return Ref();
    PyObject* origin = PyDict_GetItemString(entry.ptr(), "origin");
    if (!origin || !PyDict_Check(origin)) return Ref();
    PyObject* number = PyDict_GetItemString(origin, "portNumber");
    if (!number || !PyLong_Check(number) || PyBool_Check(number)) return Ref();
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(number, &overflow);
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || n < 1) return Ref();
    return int_ref(n - 1);
}

// readGatewayEvent(self, address, sendRcvFnc, port=None, stat=None, timeout=0, store=False, evtTmr=False,
//                  parsePorts=None)
py::object read_gateway_event(Args& a) {
    py::handle self = a[0], address = a[1], send = a[2], port = a[3], stat = a[4], timeout = a[5];
    const bool store = is_true(a[6]);
    if (is_true(a[7])) {
        Ref got = call_method(self, attr_name("_readEventBuffer"), address, port);
        std::vector<py::object> pair = unpack(got, 2);
        if (!pair[1].is_none()) return event_result(pair[0], pair[1]);
    }
    // The ports asked for: the first queued port, or the caller's selection.
    Ref ports;
    {
        GilFreeGuard guard(poll_mutex());
        Ref queues = member_map(self, kStatusEventsSlot, address);
        if (none(port) && PyDict_Size(queues.get()) > 0) {
            PyObject* key = nullptr;
            PyObject* value = nullptr;
            Py_ssize_t pos = 0;
            PyDict_Next(queues.get(), &pos, &key, &value);
            ports = Ref::steal(PyList_New(1));
            Py_INCREF(key);
            PyList_SET_ITEM(ports.get(), 0, key);
        }
    }
    if (!ports) {
        if (none(a[8])) throw Error("TypeError", "parsePorts is required to select the ports");
        ports = call(a[8], port);
        if (!PyList_Check(ports.get())) ports = Ref::steal(PySequence_List(ports.get()));
    }
    std::optional<long long> bottom;
    {
        GilFreeGuard guard(poll_mutex());
        if (PyList_GET_SIZE(ports.get()) == 1) {
            Ref queues = member_map(self, kStatusEventsSlot, address);
            Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), 0));
            if (Ref record = take_queued(queues, p)) return event_result(p, record);
        }
        Ref last = last_event(self, address);
        Ref latest = base_member(self, kEventLatestSlot);
        long long n = int_of(latest, "_eventReadLastest");
        bottom = !last.is_none() ? 5 : (n != 0 ? n : 1);
    }
    Ref parse = get_attr(framework_class("CommDriver"), attr_name("_parseRestEvent"));
    for (;;) {
        Ref path = text_ref(gateway_events + std::to_string(*bottom));
        Ref events = get_tlg(address, send, path, stat, Py_None, Py_None, Py_None, Py_False, timeout);
        if (none(events)) return no_event();
        if (PyList_Check(events.get()) && PyList_GET_SIZE(events.get()) == 0) {
            // An empty log at the first poll is the start: its first entry is new, not history.
            GilFreeGuard guard(poll_mutex());
            Ref latest = base_member(self, kEventLatestSlot);
            if (int_of(latest, "_eventReadLastest") == 0 && last_event(self, address).is_none()) {
                Ref start = new_dict();
                set_last_event(self, address, start);
            }
            return no_event();
        }
        if (!PyList_Check(events.get()))
            throw Error("RequestException", "Request failed for " + loose_text(address) + ": Invalid event log", -1);
        const Py_ssize_t count_all = PyList_GET_SIZE(events.get());
        GilFreeGuard guard(poll_mutex());
        Ref last = last_event(self, address);
        Ref latest = base_member(self, kEventLatestSlot);
        if (int_of(latest, "_eventReadLastest") == 0 && last.is_none()) {
            last = Ref::borrow(PyList_GET_ITEM(events.get(), 0));
            set_last_event(self, address, last);
        }
        Py_ssize_t fresh = count_all;
        if (!last.is_none()) {
            std::vector<std::string> texts;
            texts.reserve(static_cast<std::size_t>(count_all));
            for (Py_ssize_t i = 0; i < count_all; ++i)
                texts.push_back(str_of(json_compact(PyList_GET_ITEM(events.get(), i), true).handle()));
            std::string seen = str_of(json_compact(last, true).handle());
            if (auto at = find_entry(texts, seen)) {
                fresh = static_cast<Py_ssize_t>(*at);
            } else if (auto wider = widen_bottom(*bottom, texts.size())) {
                // The last seen entry lies further back: ask for more before anything is handed out.
                bottom = wider;
                continue;
            }
        }
        Ref queues = member_map(self, kStatusEventsSlot, address);
        Ref chosen_port, chosen;
        for (Py_ssize_t i = fresh - 1; i >= 0; --i) {
            Ref entry = Ref::borrow(PyList_GET_ITEM(events.get(), i));
            Ref record;
            bool has_port = false;
            std::string skipped;
            Ref skipped_error;
            bool failed = false;
            try {
                record = call_names(self, attr_name("_processEvent"),
                                    {Py_None, entry, address, parse, Py_None, Py_False});
                Ref source = Ref::steal(PySequence_GetItem(record.get(), 3));
                Ref belongs = Ref::from(call_method(source, attr_name("hasPort")));
                has_port = is_true(belongs);
            } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                failed = true;
                skipped_error = Ref::borrow(e.value());
            } catch (Error& e) {
                failed = true;
                skipped = e.what();
            }
            // Text and log line once the failure is gone: an exception's text and the logger may be Python
            // code, which must not run while the caught failure is alive.
            if (skipped_error) skipped = loose_text(skipped_error);
            if (failed) {
                debug_line("REST-IP " + loose_text(address) + ": event skipped (" + skipped + "): " + loose_text(entry));
                continue;
            }
            if (!has_port) continue;
            Ref p = entry_port(entry);
            if (!p) {
                debug_line("REST-IP " + loose_text(address) + ": event without port skipped: " + loose_text(entry));
                continue;
            }
            const int asked = PySequence_Contains(ports.get(), p.get());
            if (asked < 0) throw py::error_already_set();
            const bool valid = !chosen && asked;
            if (!valid || store) queue_front(queues, p, record);
            if (valid) {
                chosen_port = std::move(p);
                chosen = std::move(record);
            }
        }
        if (fresh > 0) set_last_event(self, address, PyList_GET_ITEM(events.get(), 0));
        if (chosen) return event_result(chosen_port, chosen);
        return no_event();
    }
}

}  // namespace rest_ip_base

void add_rest_ip_base_ops(Bodies& b) {
    using namespace rest_ip_base;
    b["__init__"] = init;
    b["refreshOptions"] = refresh_options;
    b["getMaster"] = get_master;
    b["getMasterInfo"] = get_master_info;
    b["discoveryBlink"] = [](Args&) -> py::object {
        Ref cls = Ref::from(halvix_attr("NotSupportedError"));
        raise(call_fn(cls, {}));
    };
    b["readGatewayEvent"] = read_gateway_event;
}

}  // namespace tv::rest
