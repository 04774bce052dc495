// The ifm IP call-back side: listener registry, the master's event subscriptions and status, the notification
// listener thread and the timer intake.
#include "common/errors.hpp"
#include "common/listener_stop.hpp"
#include "common/net_socket.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_ip_notify.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "common/family/log.hpp"
#include "vendors/module/util.hpp"

#include <cerrno>
#include <chrono>
#include <thread>

namespace tv::ifm {

using namespace family;

namespace ip_events {

Ref dict_get(py::handle mapping, py::handle key, py::handle fallback = Py_None) {
    return invoke(mapping, "get", {key, fallback});
}

Ref pair_of(py::handle a, py::handle b) { return Ref::steal(PyTuple_Pack(2, a.ptr(), b.ptr())); }

Ref fw(const char* name) { return framework_class(name); }

// The registry lock of the base driver: guards the subscription lists against the listener's reads.
Ref registry_lock(py::handle self) { return get_attr(self, attr_name("_registryLock")); }

Ref str_ref(const std::string& s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "replace"));
}

// ---------------------------------------------------------------- registry

Ref shared_lists(py::handle self) {
    Ref a = get_attr(self, attr_name("_smobListenerPorts"));
    Ref b = get_attr(self, attr_name("_timerListenerAdrs"));
    Ref c = get_attr(self, attr_name("_eventListenerPorts"));
    return Ref::steal(PyTuple_Pack(3, a.get(), b.get(), c.get()));
}

struct Kind {
    const char* name;
    const char* list_map;
    const char* subscribed;  // null: none
    const char* period_map;  // null: none
};
constexpr Kind event_kind{"event", "_eventListenerPorts", "_eventSubscribedPorts", nullptr};
constexpr Kind timer_kind{"timer", "_timerListenerAdrs", "_timerSubscribedPorts", "_timerListenerDtMs"};
constexpr Kind smob_kind{"smob", "_smobListenerPorts", nullptr, "_smobListenerDtMs"};

Ref member_or_none(py::handle self, const char* name) {
    if (!name) return Ref::from(py::none());
    return get_attr(self, attr_name(name));
}

void start_one(py::handle self, const Kind& k, py::handle address, py::handle element, py::handle net_addr,
               py::handle key, py::handle dt_ms, py::handle dt_key) {
    Ref threads = get_attr(self, attr_name("_eventListenerThreads"));
    Ref list_map = get_attr(self, attr_name(k.list_map));
    Ref subscribed = member_or_none(self, k.subscribed);
    Ref listener = get_attr(self, attr_name("_eventListener"));
    Ref name = text_ref(k.name);
    Ref periods = member_or_none(self, k.period_map);
    Ref lock = registry_lock(self);
    under_lock(lock, [&] {
        return call_kw(self, "_startListener",
                       {address, element, net_addr, name, threads, key, list_map, subscribed, listener, dt_ms, dt_key,
                        periods},
                       {{"shared", Py_True}});
    });
}

// The stop waits for the listener thread: the registry lock is not held across it.
void stop_one(py::handle self, const Kind& k, py::handle address, py::handle element, py::handle net_addr,
              py::handle key, py::handle dt_key) {
    Ref threads = get_attr(self, attr_name("_eventListenerThreads"));
    Ref list_map = get_attr(self, attr_name(k.list_map));
    Ref subscribed = member_or_none(self, k.subscribed);
    Ref name = text_ref(k.name);
    Ref periods = member_or_none(self, k.period_map);
    Ref shared = shared_lists(self);
    invoke(self, "_stopListener",
           {address, element, net_addr, name, threads, key, list_map, subscribed, dt_key, periods, shared});
}

Ref triple(py::handle a, py::handle b, py::handle c) { return Ref::steal(PyTuple_Pack(3, a.ptr(), b.ptr(), c.ptr())); }

Ref snapshot_list(py::handle seq) {
    Ref l = Ref::steal(PySequence_List(seq.ptr()));
    if (!l) throw py::error_already_set();
    return l;
}

bool has_subscribed(py::handle address, py::handle port, py::handle port_list) {
    Ref entry = dict_get(port_list, address);
    if (entry.is_none() || !is_true(entry)) return false;
    const int in = PySequence_Contains(entry.get(), port.ptr());
    if (in < 0) throw py::error_already_set();
    return in == 1;
}

void add_registry_ops(Bodies& b) {
    b["_getEventListenerAddrPorts"] = [](Args& a) -> py::object {
        Ref m = get_attr(a[0], attr_name("_eventListenerPorts"));
        return dict_get(m, a[1]).object();
    };
    b["_getTimerListenerAddrAdrs"] = [](Args& a) -> py::object {
        Ref m = get_attr(a[0], attr_name("_timerListenerAdrs"));
        return dict_get(m, a[1]).object();
    };
    b["_getSmobListenerAddrPorts"] = [](Args& a) -> py::object {
        Ref m = get_attr(a[0], attr_name("_smobListenerPorts"));
        return dict_get(m, a[1]).object();
    };
    b["_getTimerListenerDtMs"] = [](Args& a) -> py::object {
        Ref m = get_attr(a[0], attr_name("_timerListenerDtMs"));
        Ref key = pair_of(a[2], a[1]);
        Ref zero = int_ref(0);
        return dict_get(m, key, zero).object();
    };
    b["_getSmobListenerDtMs"] = [](Args& a) -> py::object {
        Ref m = get_attr(a[0], attr_name("_smobListenerDtMs"));
        Ref zero = int_ref(0);
        return dict_get(m, a[1], zero).object();
    };
    b["_getTimerActiveIndexes"] = [](Args& a) -> py::object {
        Ref m = get_attr(a[0], attr_name("_timerListenerDtMs"));
        Ref items = Ref::steal(PySequence_List(m.get()));
        if (!items) throw py::error_already_set();
        Ref out = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* key = PyList_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(key) || PyTuple_GET_SIZE(key) != 2) continue;
            if (!compare(PyTuple_GET_ITEM(key, 0), a[1], Py_EQ)) continue;
            Ref period = dict_get(m, key);
            if (!is_true(period)) continue;
            PyObject* tmr = PyTuple_GET_ITEM(key, 1);
            const int in = PySequence_Contains(out.get(), tmr);
            if (in < 0) throw py::error_already_set();
            if (!in && PyList_Append(out.get(), tmr) < 0) throw py::error_already_set();
        }
        return std::move(out).object();
    };
    b["_hasSubscribedPort"] = [](Args& a) -> py::object { return py::bool_(has_subscribed(a[0], a[1], a[2])); };
    b["_hasEventSubscribedPort"] = [](Args& a) -> py::object {
        Ref m = get_attr(a[0], attr_name("_eventSubscribedPorts"));
        return py::bool_(has_subscribed(a[1], a[2], m));
    };
    b["_hasTimerSubscribedPort"] = [](Args& a) -> py::object {
        Ref m = get_attr(a[0], attr_name("_timerSubscribedPorts"));
        return py::bool_(has_subscribed(a[1], a[2], m));
    };
    // _startEventListener(address, port, netAddr)
    b["_startEventListener"] = [](Args& a) -> py::object {
        Ref key = pair_of(a[1], a[2]);
        start_one(a[0], event_kind, a[1], a[2], a[3], key, Py_None, Py_None);
        return py::none();
    };
    b["_stopEventListener"] = [](Args& a) -> py::object {
        Ref key = pair_of(a[1], a[2]);
        stop_one(a[0], event_kind, a[1], a[2], a[3], key, Py_None);
        return py::none();
    };
    // _startTimerListener(address, tmr, adrs, dtMs, netAddr)
    b["_startTimerListener"] = [](Args& a) -> py::object {
        Ref adrs = snapshot_list(a[3]);
        Ref dt_key = pair_of(a[1], a[2]);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(adrs.get()); ++i) {
            PyObject* adr = PyList_GET_ITEM(adrs.get(), i);
            Ref key = triple(a[1], a[2], adr);
            start_one(a[0], timer_kind, a[1], adr, a[5], key, a[4], dt_key);
        }
        return py::none();
    };
    // _stopTimerListener(address, tmr, adrs, netAddr)
    b["_stopTimerListener"] = [](Args& a) -> py::object {
        Ref adrs = snapshot_list(a[3]);
        Ref dt_key = pair_of(a[1], a[2]);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(adrs.get()); ++i) {
            PyObject* adr = PyList_GET_ITEM(adrs.get(), i);
            Ref key = triple(a[1], a[2], adr);
            stop_one(a[0], timer_kind, a[1], adr, a[4], key, dt_key);
        }
        return py::none();
    };
    // _startSmobListener(address, ports, dtMs, netAddr)
    b["_startSmobListener"] = [](Args& a) -> py::object {
        Ref ports = snapshot_list(a[2]);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
            PyObject* port = PyList_GET_ITEM(ports.get(), i);
            Ref key = pair_of(a[1], port);
            start_one(a[0], smob_kind, a[1], port, a[4], key, a[3], a[1]);
        }
        return py::none();
    };
    // _stopSmobListener(address, ports, netAddr)
    b["_stopSmobListener"] = [](Args& a) -> py::object {
        Ref ports = snapshot_list(a[2]);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
            PyObject* port = PyList_GET_ITEM(ports.get(), i);
            Ref key = pair_of(a[1], port);
            stop_one(a[0], smob_kind, a[1], port, a[3], key, a[1]);
        }
        return py::none();
    };
}

// ---------------------------------------------------------------- master: event subscriptions and status

Ref port_stat(py::handle self, py::handle port) { return invoke(self, "_getStat", {port}); }

Ref base_cid(py::handle self) {
    Ref base = held(master_state(), self, kMasterBase);
    return base_client_id(base);
}

// _addEventListener(self, port)
py::object add_event_listener(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref net_addr = invoke(self, "_getEventCallbackAddr", {});
    // The failure is kept as its exception object: the log line after it is Python code.
    Ref failure;
    try {
        Ref stat = port_stat(self, port);
        Ref cid = base_cid(self);
        call_kw(self, "_subscribeIolEvents", {port, py::handle(Py_None), stat}, {{"cid", cid}});
        Ref base = held(master_state(), self, kMasterBase);
        Ref address = held(master_state(), self, kMasterAddress);
        invoke(base, "_startEventListener", {address, port, net_addr});
    } catch (py::error_already_set&) {
        failure = caught_exception();
    }
    if (failure) {
        Ref varnelo = Ref::from(halvix_attr("VarneloException"));
        if (!PyErr_GivenExceptionMatches(failure.get(), varnelo.get())) raise_caught(std::move(failure));
        Ref text = Ref::steal(PyObject_Str(failure.get()));
        Ref address = held(master_state(), self, kMasterAddress);
        const std::string line = "ifm failed to subscribe IO-Link events at " + loose_text(address) + " port " +
                                 loose_text(port) + ": callback " + loose_text(PyTuple_GET_ITEM(net_addr.get(), 0)) +
                                 ":" + loose_text(PyTuple_GET_ITEM(net_addr.get(), 1)) + ": " + str_of(text) +
                                 ". Use polling instead...";
        Ref logger = registry_logger();
        Ref msg = str_ref(line);
        log_to(logger, "debug", "%s", {msg});
    }
    return py::none();
}

// _removeEventListener(self, port)
py::object remove_event_listener(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref net_addr = invoke(self, "_getEventCallbackAddr", {});
    Ref stat = port_stat(self, port);
    Ref cid = base_cid(self);
    call_kw(self, "_unsubscribeIolEvents", {port, py::handle(Py_None), stat}, {{"cid", cid}});
    Ref base = held(master_state(), self, kMasterBase);
    Ref address = held(master_state(), self, kMasterAddress);
    invoke(base, "_stopEventListener", {address, port, net_addr});
    return py::none();
}

Ref connected_dev_ports(py::handle self) {
    Ref reg = driver_registry();
    Ref address = held(master_state(), self, kMasterAddress);
    Ref ports = invoke(reg, "getConnectedDevPorts", {address});
    return snapshot_list(ports);
}

py::object for_dev_ports(py::handle self, const char* op) {
    Ref ports = connected_dev_ports(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) invoke(self, op, {PyList_GET_ITEM(ports.get(), i)});
    return py::none();
}

// getStatusEventAvailable(self, port=None)
py::object status_event_available(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref split = invoke(self, "_getEventPorts", {port});
    Ref listen = Ref::steal(PySequence_GetItem(split.get(), 0));
    if (!listen) throw py::error_already_set();
    Ref direct = Ref::steal(PySequence_GetItem(split.get(), 1));
    if (!direct) throw py::error_already_set();
    Ref num_ports = get_attr(self, attr_name("numPorts"));
    const long long n = int_of(num_ports, "numPorts");
    Ref status = Ref::from(py::none());
    Ref timer = get_attr(self, attr_name("_eventTimer"));
    if (is_true(listen) && !timer.is_none() && is_true(timer)) {
        Ref base = held(master_state(), self, kMasterBase);
        Ref address = held(master_state(), self, kMasterAddress);
        Ref first = none(port) ? Ref::from(py::none()) : Ref::steal(PySequence_GetItem(listen.get(), 0));
        if (!first) throw py::error_already_set();
        status = invoke(base, "_getStatusEventAvailableFromBuffer", {address, first, num_ports});
    }
    if (is_true(direct)) {
        if (none(port)) {
            Ref d = invoke(self, "_getStatusEventAvailableDirect", {direct});
            if (status.is_none()) {
                status = Ref::steal(PyList_New(0));
                for (long long i = 0; i < n; ++i)
                    if (PyList_Append(status.get(), Py_False) < 0) throw py::error_already_set();
            }
            const Py_ssize_t count = PySequence_Size(direct.get());
            for (Py_ssize_t i = 0; i < count; ++i) {
                Ref p = Ref::steal(PySequence_GetItem(direct.get(), i));
                Ref v = Ref::steal(PySequence_GetItem(d.get(), i));
                if (!p || !v) throw py::error_already_set();
                if (PyObject_SetItem(status.get(), p.get(), v.get()) < 0) throw py::error_already_set();
            }
        } else {
            Ref first = Ref::steal(PySequence_GetItem(direct.get(), 0));
            if (!first) throw py::error_already_set();
            Ref one = Ref::steal(PyList_New(1));
            PyList_SET_ITEM(one.get(), 0, Py_NewRef(first.get()));
            Ref d = invoke(self, "_getStatusEventAvailableDirect", {one});
            Ref v = Ref::steal(PySequence_GetItem(d.get(), 0));
            if (!v) throw py::error_already_set();
            status = std::move(v);
        }
    }
    if (status.is_none()) {
        if (!none(port)) return py::bool_(false);
        Ref out = Ref::steal(PyList_New(0));
        for (long long i = 0; i < n; ++i)
            if (PyList_Append(out.get(), Py_False) < 0) throw py::error_already_set();
        return std::move(out).object();
    }
    return std::move(status).object();
}

// disableEventChecking / enableEventChecking: the count of open suspensions; an enable too many takes it below 0,
// and the check stays off until connect sets it to 0.
py::object event_check_step(Args& a, long step) {
    py::handle self = a[0];
    Ref base = held(master_state(), self, kMasterBase);
    Ref counts = get_attr(base, attr_name("_eventCheckDisabled"));
    Ref address = held(master_state(), self, kMasterAddress);
    Ref zero = int_ref(0);
    Ref now = dict_get(counts, address, zero);
    long long v = 0;
    if (__builtin_add_overflow(int_of(now, "_eventCheckDisabled"), static_cast<long long>(step), &v))
        throw Error("ValueError", "_eventCheckDisabled out of range");
    Ref next = int_ref(v);
    if (PyObject_SetItem(counts.get(), address.get(), next.get()) < 0) throw py::error_already_set();
    return py::none();
}

void add_master_event_ops(Bodies& b) {
    b["_addEventListener"] = add_event_listener;
    b["_removeEventListener"] = remove_event_listener;
    // A subscribed port has a listener only while the listener thread runs, whatever ended it.
    b["_hasEventListener"] = [](Args& a) -> py::object {
        Ref base = held(master_state(), a[0], kMasterBase);
        Ref address = held(master_state(), a[0], kMasterAddress);
        Ref subscribed = invoke(base, "_hasEventSubscribedPort", {address, a[1]});
        if (!is_true(subscribed)) return std::move(subscribed).object();
        Ref net_addr = invoke(a[0], "_getEventCallbackAddr", {});
        Ref threads = get_attr(base, attr_name("_eventListenerThreads"));
        Ref thread = dict_get(threads, net_addr);
        if (thread.is_none()) return py::bool_(false);
        return py::bool_(is_true(invoke(thread, "is_alive", {})));
    };
    b["_startEventCallback"] = [](Args& a) -> py::object { return for_dev_ports(a[0], "_addEventListener"); };
    b["_stopEventCallback"] = [](Args& a) -> py::object { return for_dev_ports(a[0], "_removeEventListener"); };
    b["getStatusEventAvailable"] = status_event_available;
    b["getStatusPdInvalid"] = [](Args&) -> py::object {
        Ref cls = Ref::from(halvix_attr("NotSupportedError"));
        Ref exc = call(cls);
        raise(exc);
    };
    b["disableEventChecking"] = [](Args& a) { return event_check_step(a, 1); };
    b["enableEventChecking"] = [](Args& a) { return event_check_step(a, -1); };
    b["_processEvent"] = [](Args& a) -> py::object {
        Ref base = held(master_state(), a[0], kMasterBase);
        return invoke(base, "_processEvent", {a[1], a[2], a[3], a[4], a[5], a[6]}).object();
    };
}

// ---------------------------------------------------------------- timer intake

// _processTimer(self, evnum, pload, addr)
py::object process_timer(Args& a) {
    py::handle self = a[0], evnum = a[1], pload = a[2], addr = a[3];
    Ref logger = registry_logger();
    Ref timer = Ref::from(py::none()), counter = Ref::from(py::none());
    Ref ports = Ref::steal(PyDict_New()), data = Ref::steal(PyDict_New());
    if (!PyDict_Check(pload.ptr())) throw Error("TypeError", "payload must be an object");
    Ref items = Ref::steal(PyDict_Items(pload.ptr()));
    Ref ok = int_ref(200);
    Ref master_cls = Ref::from(vendors::vm().attr("IfmMasterDriver"));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* pair = PyList_GET_ITEM(items.get(), i);
        py::handle adr = PyTuple_GET_ITEM(pair, 0), entry = PyTuple_GET_ITEM(pair, 1);
        Ref code = item(entry, "code");
        if (!compare(code, ok, Py_EQ)) {
            log_to(logger, "warning", "ifm received stream data with error code %s at %s from %s", {code, adr, addr});
            continue;
        }
        Ref d = item(entry, "data");
        const std::string key = text_arg(adr, "data address");
        const std::string head = "/timer[", tail = "/counter";
        if (key.rfind(head, 0) == 0 && key.size() >= tail.size() &&
            key.compare(key.size() - tail.size(), tail.size(), tail) == 0) {
            const std::size_t close = key.find(']', head.size());
            const std::string digits = key.substr(head.size(), close == std::string::npos ? std::string::npos
                                                                                         : close - head.size());
            Ref text = str_ref(digits);
            Ref n = Ref::steal(PyNumber_Long(text.get()));
            if (!n) throw py::error_already_set();
            timer = std::move(n);
            counter = Ref::from(py::reinterpret_borrow<py::object>(d.handle()));
            continue;
        }
        const std::string hex = text_arg(d, "stream data");
        auto bytes = notify::hex_bytes(hex);
        if (!bytes) throw Error("ValueError", "stream data is not hexadecimal text: " + hex);
        Ref raw = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                                       static_cast<Py_ssize_t>(bytes->size())));
        const std::string pdin = "/iolinkdevice/pdin";
        if (key.size() >= pdin.size() && key.compare(key.size() - pdin.size(), pdin.size(), pdin) == 0) {
            Ref nineteen = int_ref(19);
            Ref port = invoke(master_cls, "_parseAdrPort", {adr, nineteen});
            if (PyDict_SetItem(ports.get(), port.get(), raw.get()) < 0) throw py::error_already_set();
        } else if (PyDict_SetItem(data.get(), adr.ptr(), raw.get()) < 0) {
            throw py::error_already_set();
        }
    }
    Ref lock = get_attr(self, attr_name("_threadLock"));
    Ref log_arg = logger ? Ref::from(py::reinterpret_borrow<py::object>(logger.handle())) : Ref::from(py::none());
    under_lock(lock, [&] { return invoke(self, "_timerPush", {addr, evnum, timer, counter, ports, data, log_arg}); });
    return py::none();
}

// _timerPush(self, addr, evnum, tmr, counter, pdIn, data, logger)
py::object timer_push(Args& a) {
    py::handle self = a[0], addr = a[1], tmr = a[3], counter = a[4], pd_in = a[5], data = a[6];
    Ref logger = Ref::from(py::reinterpret_borrow<py::object>(a[7]));
    auto push = [&](const char* buffers_name, py::handle values, const char* warn) {
        if (!is_true(values)) return;
        Ref buffers = get_attr(self, attr_name(buffers_name));
        Ref queue = dict_get(buffers, addr);
        if (queue.is_none()) {
            log_to(logger, "warning", warn, {addr, tmr});
            return;
        }
        Ref sample = triple(tmr, counter, values);
        invoke(queue, "put", {sample});
    };
    push("_pdStreamBuffer", pd_in, "ifm ignore received stream process data for %s (timer %s): not registered");
    push("_dataStreamBuffer", data, "ifm ignore received stream data for %s (timer %s): not registered");
    return py::none();
}

// ---------------------------------------------------------------- notification listener

// Whether `peer` holds an entry in `list_map[netAddr]` (entries are tuples with the master address first).
bool listed_peer(py::handle self, const char* list_map, py::handle net_addr, const std::string& peer) {
    Ref lock = registry_lock(self);
    Ref found = under_lock(lock, [&] {
        Ref m = get_attr(self, attr_name(list_map));
        Ref entry = dict_get(m, net_addr);
        if (entry.is_none()) return Ref::from(py::bool_(false));
        Ref items = snapshot_list(entry);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* key = PyList_GET_ITEM(items.get(), i);
            if (PyTuple_Check(key) && PyTuple_GET_SIZE(key) >= 1 && PyUnicode_Check(PyTuple_GET_ITEM(key, 0)) &&
                str_of(PyTuple_GET_ITEM(key, 0)) == peer)
                return Ref::from(py::bool_(true));
        }
        return Ref::from(py::bool_(false));
    });
    return is_true(found);
}

bool event_port_listed(py::handle self, py::handle net_addr, py::handle peer, py::handle port) {
    Ref lock = registry_lock(self);
    Ref key = pair_of(peer, port);
    Ref found = under_lock(lock, [&] {
        Ref m = get_attr(self, attr_name("_eventListenerPorts"));
        Ref entry = dict_get(m, net_addr);
        if (entry.is_none()) return Ref::from(py::bool_(false));
        const int in = PySequence_Contains(entry.get(), key.get());
        if (in < 0) throw py::error_already_set();
        return Ref::from(py::bool_(in == 1));
    });
    return is_true(found);
}

bool subscribed_peer(py::handle self, py::handle net_addr, const std::string& peer) {
    return listed_peer(self, "_eventListenerPorts", net_addr, peer) ||
           listed_peer(self, "_timerListenerAdrs", net_addr, peer) ||
           listed_peer(self, "_smobListenerPorts", net_addr, peer);
}

struct Listener {
    py::handle self, net_addr;
    Ref logger;
    std::string own_host;

    // One notification's JSON text from `peer`: checked and handed on.
    void dispatch(const std::string& json, const std::string& peer, py::handle peer_text) {
        Ref cid = base_client_id(self);
        Ref cb = get_attr(self, attr_name("_cbAdr"));
        const notify::Envelope env = notify::envelope_of(json);
        const bool own_cid = env.cid && *env.cid == int_of(cid, "_cid");
        const bool own_adr = env.adr && *env.adr == str_of(cb);
        if (!own_cid || !own_adr) {
            Ref c = env.cid ? int_ref(*env.cid) : Ref::from(py::none());
            Ref d = env.adr ? str_ref(*env.adr) : Ref::from(py::none());
            log_to(logger, "debugPeriodic", "ifm event listener %s: foreign event discarded (cid %s, adr %s)",
                   {peer_text, c, d});
            return;
        }
        Ref text = str_ref(json);
        Ref obj = json_parse(text);
        if (!is_true(obj)) {
            log_to(logger, "warning", "ifm failed to process event for %s: %s", {peer_text, text});
            return;
        }
        Ref data = item(obj, "data");
        Ref evno_raw = item(data, "eventno");
        Ref evno = Ref::steal(PyNumber_Long(evno_raw.get()));
        if (!evno) throw py::error_already_set();
        Ref src = item(data, "srcurl");
        const std::string srcurl = text_arg(src, "srcurl");
        const std::size_t slash = srcurl.find('/');
        if (slash == std::string::npos) throw Error("ValueError", "srcurl without '/': " + srcurl);
        Ref payload = item(data, "payload");
        if (srcurl.compare(slash + 1, 6, "timer[") == 0) {
            if (!listed_peer(self, "_timerListenerAdrs", net_addr, peer)) {
                log_to(logger, "debug", "ifm event listener %s: timer report without subscription discarded",
                       {peer_text});
                return;
            }
            invoke(self, "_processTimer", {evno, payload, peer_text});
            return;
        }
        if (!PyDict_Check(payload.get())) throw Error("TypeError", "payload must be an object");
        Ref items = Ref::steal(PyDict_Items(payload.get()));
        Ref ok = int_ref(200);
        Ref master_cls = Ref::from(vendors::vm().attr("IfmMasterDriver"));
        Ref parser = get_attr(fw("CommDriver"), attr_name("_parseTmgRawEvent"));
        const std::string head = "/iolinkmaster/port[", tail = "/iolinkevent";
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            py::handle key = PyTuple_GET_ITEM(pair, 0), entry = PyTuple_GET_ITEM(pair, 1);
            Ref code = item(entry, "code");
            if (!compare(code, ok, Py_EQ)) {
                log_to(logger, "warning", "ifm received event with error code %s from %s", {code, peer_text});
                continue;
            }
            Ref hex = item(entry, "data");
            auto bytes = notify::hex_bytes(text_arg(hex, "event data"));
            if (!bytes) throw Error("ValueError", "event data is not hexadecimal text");
            Ref raw = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(bytes->data()),
                                                           static_cast<Py_ssize_t>(bytes->size())));
            const std::string k = text_arg(key, "event address");
            Ref port = Ref::from(py::none());
            if (k.rfind(head, 0) == 0) {
                Ref nineteen = int_ref(19);
                port = invoke(master_cls, "_parseAdrPort", {key, nineteen});
            }
            if (!(k.size() >= tail.size() && k.compare(k.size() - tail.size(), tail.size(), tail) == 0)) {
                log_to(logger, "warning", "ifm received unknown event type from %s: %s", {peer_text, key});
                continue;
            }
            if (port.is_none() || !event_port_listed(self, net_addr, peer_text, port)) {
                log_to(logger, "debug", "ifm event listener %s: event of a port without subscription discarded: %s",
                       {peer_text, key});
                continue;
            }
            Ref lock = get_attr(self, attr_name("_threadLock"));
            under_lock(lock, [&] { return invoke(self, "_processEvent", {port, raw, peer_text, parser}); });
        }
    }
};

bool is_timeout(py::error_already_set& e) {
    return e.matches(PyExc_TimeoutError) || e.matches(Ref::from(py::module_::import("socket").attr("timeout")).handle());
}

// The errno of an OSError; 0 when it carries none.
int os_errno(py::error_already_set& e) {
    Ref no = Ref::steal(PyObject_GetAttrString(e.value().ptr(), "errno"));
    if (!no) {
        PyErr_Clear();
        return 0;
    }
    if (!PyLong_Check(no.get())) return 0;
    const long v = PyLong_AsLong(no.get());
    if (v == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return 0;
    }
    return static_cast<int>(v);
}

void close_quietly(Ref& conn) {
    if (!conn || conn.is_none()) return;
    try {
        invoke(conn, "close", {});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
    conn = Ref();
}

// _eventListener(self, netAddr, sock)
py::object event_listener(Args& a) {
    Listener l{a[0], a[1], registry_logger(), {}};
    py::handle sock = a[2];
    if (PyTuple_Check(a[1].ptr()) && PyTuple_GET_SIZE(a[1].ptr()) >= 2 && PyUnicode_Check(PyTuple_GET_ITEM(a[1].ptr(), 0)))
        l.own_host = str_of(PyTuple_GET_ITEM(a[1].ptr(), 0));
    Ref conn;
    auto shut_down = [&] {
        close_quietly(conn);
        try {
            invoke(sock, "close", {});
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        }
        Ref h = Ref::steal(PySequence_GetItem(a[1].ptr(), 0));
        Ref p = Ref::steal(PySequence_GetItem(a[1].ptr(), 1));
        if (h && p) log_to(l.logger, "debug", "ifm stopped event listener at %s:%s", {h, p});
        else PyErr_Clear();
    };
    try {
        Ref backlog = get_attr(a[0], attr_name("_eventListenerMaxConnections"));
        invoke(sock, "listen", {backlog});
        std::string peer, carry;
        int peer_port = 0;
        bool own = false, allowed = false;
        long long count = 0;
        Ref half = float_ref(0.5);
        for (;;) {
            Ref peer_text = str_ref(peer);
            try {
                notify::Reader reader;
                notify::Outcome out = notify::Outcome::more;
                if (!carry.empty()) {
                    ++count;
                    const std::string held = std::move(carry);
                    carry.clear();
                    out = reader.feed(held);
                } else {
                    if (!peer.empty() && count > 0) {
                        Ref n = int_ref(count);
                        log_to(l.logger, "debugPeriodic", "ifm event listener %s: %s events processed", {peer_text, n});
                    }
                    count = 1;
                    peer.clear();
                    peer_text = str_ref(peer);
                    close_quietly(conn);
                    Ref accepted, refused;
                    int err = 0;
                    try {
                        accepted = invoke(sock, "accept", {});
                    } catch (py::error_already_set& e) {
                        if (!e.matches(PyExc_OSError)) throw;
                        err = os_errno(e);
                        refused = Ref::steal(PyObject_Str(e.value().ptr()));
                        if (!refused) throw py::error_already_set();
                    }
                    if (!accepted) {
                        log_to(l.logger, "error", "ifm failed to process received event from %s: %s",
                               {peer_text, refused});
                        // A socket that no longer listens ends the listener; a shortage is waited out.
                        if (err == EBADF || err == EINVAL || err == ENOTSOCK) break;
                        net::without_gil_call([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
                        continue;
                    }
                    conn = Ref::steal(PySequence_GetItem(accepted.get(), 0));
                    Ref where = Ref::steal(PySequence_GetItem(accepted.get(), 1));
                    if (!conn || !where) throw py::error_already_set();
                    Ref host = Ref::steal(PySequence_GetItem(where.get(), 0));
                    Ref remote_port = Ref::steal(PySequence_GetItem(where.get(), 1));
                    if (!host || !remote_port) throw py::error_already_set();
                    peer_port = static_cast<int>(int_of(remote_port, "peer port"));
                    peer = str_of(host);
                    peer_text = str_ref(peer);
                    own = peer == l.own_host || peer == "127.0.0.1";
                    allowed = subscribed_peer(a[0], a[1], peer);
                    if (!allowed && !own) {
                        log_to(l.logger, "debug", "ifm event listener %s: connection without subscription closed",
                               {peer_text});
                        close_quietly(conn);
                        count = 0;
                        continue;
                    }
                    invoke(conn, "settimeout", {half});
                }
                std::string failure;
                while (out == notify::Outcome::more) {
                    Ref size = int_ref(static_cast<long long>(reader.want()));
                    Ref got;
                    try {
                        got = invoke(conn, "recv", {size});
                    } catch (py::error_already_set& e) {
                        if (!is_timeout(e)) throw;
                        failure = "no data for 0.5 s";
                        break;
                    }
                    char* p = nullptr;
                    Py_ssize_t n = 0;
                    if (PyBytes_AsStringAndSize(got.get(), &p, &n) < 0) throw py::error_already_set();
                    if (n == 0) {
                        failure = "connection closed by the peer";
                        break;
                    }
                    out = reader.feed(std::string_view(p, static_cast<std::size_t>(n)));
                }
                if (out == notify::Outcome::done) carry = reader.rest();
                if (carry.empty()) close_quietly(conn);
                if (out == notify::Outcome::stop) {
                    // Only the driver's own stop ends the listener, not any program of this host.
                    if (own && net::is_listener_stop(peer, peer_port)) break;
                    failure = "stop request from a foreign peer";
                }
                if (!failure.empty() || out == notify::Outcome::error) {
                    Ref why = str_ref(failure.empty() ? reader.reason() : failure);
                    log_to(l.logger, "error", "ifm failed to process received event from %s: %s", {peer_text, why});
                    continue;
                }
                if (out == notify::Outcome::bad_chunk) {
                    Ref why = str_ref(reader.reason());
                    log_to(l.logger, "warning", "ifm event %s", {why});
                    continue;
                }
                if (out == notify::Outcome::invalid || reader.json().empty()) {
                    Ref raw = str_ref(reader.raw());
                    log_to(l.logger, "warning", "ifm failed to process event for %s: %s", {peer_text, raw});
                    continue;
                }
                if (!allowed) {
                    log_to(l.logger, "debug", "ifm event listener %s: notification without subscription discarded",
                           {peer_text});
                    continue;
                }
                l.dispatch(reader.json(), peer, peer_text);
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_Exception)) throw;
                Ref text = Ref::steal(PyObject_Str(e.value().ptr()));
                if (!text) throw py::error_already_set();
                log_to(l.logger, "error", "ifm failed to process received event from %s: %s", {peer_text, text});
                // A failed receive of carried-over text is not tried again on the same connection.
                if (!carry.empty()) {
                    carry.clear();
                    close_quietly(conn);
                }
            } catch (Error& e) {
                Ref text = str_ref(e.what());
                log_to(l.logger, "error", "ifm failed to process received event from %s: %s", {peer_text, text});
            }
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        try {
            shut_down();
        } catch (...) {
        }
        throw;
    }
    shut_down();
    return py::none();
}

}  // namespace ip_events

void add_ifm_ip_listener_ops(Bodies& b) {
    using namespace ip_events;
    add_registry_ops(b);
    b["_eventListener"] = event_listener;
    b["_processTimer"] = process_timer;
    b["_timerPush"] = timer_push;
}

void add_ifm_ip_master_event_ops(Bodies& b) { ip_events::add_master_event_ops(b); }

}  // namespace tv::ifm
