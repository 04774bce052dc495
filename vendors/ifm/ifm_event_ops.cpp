// Events, master events and the description, streaming limits, timer and IO-Link event subscriptions
// and the push set-up of an ifm master.
#include "vendors/ifm/ifm_master_ops.hpp"
#include "vendors/ifm/ifm_state.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"

namespace tv::ifm {

namespace event_ops {

using namespace family;

Ref listed(py::handle value) {
    if (is_list(value)) return Ref::from(snapshot(value));
    Ref l = Ref::steal(PyList_New(0));
    ifm_list_add(l, value);
    return l;
}

bool in_list(const Ref& list, py::handle item) {
    const int r = PySequence_Contains(list.get(), item.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// _getEventPorts(self, port=None) -> (subsPorts, directPorts)
py::object event_ports(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref base = held(master_state(), self, kMasterBase);
    Ref address = held(master_state(), self, kMasterAddress);
    Ref subscribed_raw = call_kw(base, "_getSubscribedPorts", {address});
    Ref subscribed = Ref::from(snapshot(subscribed_raw));
    Ref subs = Ref::steal(PyList_New(0)), direct = Ref::steal(PyList_New(0));
    if (none(port)) {
        Ref registry = driver_registry();
        Ref connected_raw = call_kw(registry, "getConnectedDevPorts", {address});
        Ref connected = Ref::from(snapshot(connected_raw));
        subs = Ref::borrow(subscribed);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(connected.get()); ++i) {
            Ref c = Ref::borrow(PyList_GET_ITEM(connected.get(), i));
            if (!in_list(subscribed, c)) ifm_list_add(direct, c);
        }
    } else {
        Ref ports = listed(port);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
            Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), i));
            ifm_list_add(in_list(subscribed, p) ? subs : direct, p);
        }
    }
    return Ref::steal(PyTuple_Pack(2, subs.get(), direct.get())).object();
}

py::object event_result(py::handle port, py::handle event) {
    return Ref::steal(PyTuple_Pack(3, port.ptr(), event.ptr(), Py_False)).object();
}

Ref dict_of(py::handle self, const char* name) {
    Ref d = get_attr(self, attr_name(name));
    if (!PyDict_Check(d.get())) wrong_type(name, "dict", d);
    return d;
}

// readEvent(self, port=None, stat=None, timeout=0) -> (port, event, False)
py::object read_event(Args& a) {
    py::handle self = a[0], port = a[1], stat = a[2];
    Ref split = call_kw(self, "_getEventPorts", {port});
    Ref pair = Ref::from(snapshot(split));
    if (PyList_GET_SIZE(pair.get()) != 2) throw Error("ValueError", "_getEventPorts must give two lists");
    Ref subs = Ref::from(snapshot(PyList_GET_ITEM(pair.get(), 0)));
    Ref direct = Ref::from(snapshot(PyList_GET_ITEM(pair.get(), 1)));
    Ref timer = get_attr(self, attr_name("_eventTimer"));
    const bool timer_runs = is_true(timer);
    Ref address = held(master_state(), self, kMasterAddress);
    if (PyList_GET_SIZE(subs.get()) && timer_runs) {
        Ref base = held(master_state(), self, kMasterBase);
        // The buffer is asked for one port at a time (or any port), never for a list.
        // A copy of the ports: the buffer's code may change the master's list.
        Ref ports = Ref::from(snapshot(subs));
        const Py_ssize_t asks = none(port) ? 1 : PyList_GET_SIZE(ports.get());
        for (Py_ssize_t i = 0; i < asks; ++i) {
            Ref asked = none(port) ? Ref::borrow(Py_None) : Ref::borrow(PyList_GET_ITEM(ports.get(), i));
            Ref got = none(port) ? call_kw(base, "_readEventBuffer", {address})
                                 : call_kw(base, "_readEventBuffer", {address, asked});
            Ref items = Ref::from(snapshot(got));
            if (PyList_GET_SIZE(items.get()) != 2) throw Error("ValueError", "_readEventBuffer must give two values");
            if (is_true(PyList_GET_ITEM(items.get(), 1)))
                return event_result(PyList_GET_ITEM(items.get(), 0), PyList_GET_ITEM(items.get(), 1));
        }
    }
    {
        Ref kept = dict_of(self, "_statusEvents");
        GilFreeGuard guard(ifm_state_mutex());
        if (PyList_GET_SIZE(direct.get()) == 1) {
            Ref only = Ref::borrow(PyList_GET_ITEM(direct.get(), 0));
            PyObject* ev = PyDict_GetItemWithError(kept.get(), only.get());
            if (!ev && PyErr_Occurred()) throw py::error_already_set();
            if (ev) {
                Ref event = Ref::borrow(ev);
                if (PyDict_DelItem(kept.get(), only.get()) < 0) throw py::error_already_set();
                return event_result(only, event);
            }
        }
        if (none(port) && PyDict_GET_SIZE(kept.get())) {
            Ref item = call_kw(kept, "popitem", {});
            return event_result(PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1));
        }
    }
    Ref event = Ref::borrow(Py_None), found = Ref::borrow(Py_None);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(direct.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(direct.get(), i));
        const long long number = ifm_port(p);
        Ref leaf = text_ref(device_address(number) + "iolinkevent/getdata");
        Ref value = call_kw(self, "_getTlgValueNotAvail", {leaf, stat}, {{"timeout", a[3]}});
        if (!is_true(value)) continue;
        {
            Ref last = dict_of(self, "_lastEvent");
            GilFreeGuard guard(ifm_state_mutex());
            PyObject* seen = PyDict_GetItemWithError(last.get(), p.get());
            if (!seen && PyErr_Occurred()) throw py::error_already_set();
            if (seen && ifm_equals(seen, value)) continue;
            ifm_set_item(last, p, value);
        }
        if (!PyUnicode_Check(value.get())) throw Error("DriverException", "Invalid event data: " + loose_text(value));
        const std::string text = str_of(value, "event");
        Ref data = bytes_ref(codec([&] { return hex_decode(text); }));
        Ref parser = get_attr(framework_class("CommDriver"), attr_name("_parseTmgRawEvent"));
        event = call_kw(self, "_processEvent", {p, data, address, parser}, {{"store", flag(false)}});
        found = std::move(p);
        break;
    }
    if (timer_runs && PyList_GET_SIZE(direct.get()) == 0) call_kw(self, "_checkMasterComm", {stat});
    if (event.is_none()) return event_result(Py_None, Py_None);
    return event_result(found, event);
}

// _getStatusEventAvailableDirect(self, port=None)
py::object status_event_direct(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref ports;
    if (is_list(port)) {
        ports = Ref::from(snapshot(port));
    } else if (none(port)) {
        Ref n = get_attr(self, attr_name("numPorts"));
        const long long count = int_of(n, "numPorts");
        ports = Ref::steal(PyList_New(0));
        for (long long i = 0; i < count; ++i) {
            Ref p = int_ref(i);
            ifm_list_add(ports, p);
        }
    } else {
        ports = listed(port);
    }
    Ref has = Ref::steal(PyList_New(0));
    Ref mode_cls = ifm_master_attr("Mode");
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), i));
        const long long number = ifm_port(p);
        bool skip = true;
        Ref mode;
        {
            Ref modes = held(master_state(), self, kMasterPortModes);
            Ref kept = dict_of(self, "_statusEvents");
            GilFreeGuard guard(ifm_state_mutex());
            const Py_ssize_t n = PyObject_Length(modes.get());
            if (n < 0) throw py::error_already_set();
            // A port outside the cache, or not counted yet, has no event to offer.
            if (number >= 0 && number < n) {
                Ref index = int_ref(number);
                mode = Ref::steal(PyObject_GetItem(modes.get(), index.get()));
                const int held = PyDict_Contains(kept.get(), p.get());
                if (held < 0) throw py::error_already_set();
                skip = held == 1;
            }
        }
        if (!skip && mode && ifm_isinstance(mode, mode_cls)) {
            Ref act = call_kw(mode, "activated", {});
            skip = !is_true(act);
        } else {
            skip = true;
        }
        bool found = false;
        if (!skip) {
            Ref ret = call_kw(self, "readEvent", {p});
            Ref items = Ref::from(snapshot(ret));
            if (PyList_GET_SIZE(items.get()) < 2) throw Error("ValueError", "readEvent must give three values");
            Ref ev = Ref::borrow(PyList_GET_ITEM(items.get(), 1));
            if (is_true(ev)) {
                found = true;
                Ref kept = dict_of(self, "_statusEvents");
                GilFreeGuard guard(ifm_state_mutex());
                ifm_set_item(kept, p, ev);
            }
        }
        ifm_list_add(has, flag(found));
    }
    if (!none(port) && !is_list(port) && PyList_GET_SIZE(has.get()) == 1)
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(has.get(), 0));
    return std::move(has).object();
}

// ---- master events and the description ----

Ref event_def() {
    Ref events = get_attr(framework_class("CommonMasterDriver"), attr_name("_masterEvents"));
    Ref key = text_ref("IFM");
    return Ref::steal(PyObject_GetItem(events.get(), key.get()));
}

// __repr__(self)
py::object repr(Args& a) {
    py::handle self = a[0];
    Ref lock = get_attr(self, attr_name("_threadLock"));
    Ref locked_r = call_kw(lock, "locked", {});
    const bool locked = is_true(locked_r);
    Ref outer = Ref::steal(PyDict_New());
    Ref valid = call_kw(self, "isValid", {});
    if (!is_true(valid)) {
        Ref invalid = text_ref("invalid");
        if (PyDict_SetItemString(outer.get(), "IoddMasterDriver", invalid.get()) < 0) throw py::error_already_set();
        return json_text(outer).object();
    }
    Ref info = get_attr(self, attr_name("_masterInfo"));
    if (!locked && !is_true(info)) {
        call_kw(self, "getMasterInfo", {});
        info = get_attr(self, attr_name("_masterInfo"));
    }
    Ref modes = held(master_state(), self, kMasterPortModes);
    Ref port_info = Ref::borrow(modes);
    if (!modes.is_none() && is_true(modes)) {
        Ref copy = Ref::from(snapshot(modes));
        port_info = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
            Ref text = Ref::steal(PyObject_Str(PyList_GET_ITEM(copy.get(), i)));
            ifm_list_add(port_info, text);
        }
    }
    Ref undef = ifm_halvix_attr("undefIfNone");
    Ref address = held(master_state(), self, kMasterAddress);
    Ref driver_info_raw = call_kw(self, "getDriverInfo", {});
    Ref driver_info = call(undef, driver_info_raw);
    Ref master_info = call(undef, info);
    Ref ports = call(undef, port_info);
    Ref connected = call_kw(self, "connected", {});
    Ref inner = Ref::steal(PyDict_New());
    const std::pair<const char*, PyObject*> items[] = {{"address", address.get()},
                                                       {"driverInfo", driver_info.get()},
                                                       {"masterInfo", master_info.get()},
                                                       {"portInfo", ports.get()},
                                                       {"connected", connected.get()}};
    for (const auto& [k, v] : items)
        if (PyDict_SetItemString(inner.get(), k, v) < 0) throw py::error_already_set();
    if (PyDict_SetItemString(outer.get(), "IoddMasterDriver", inner.get()) < 0) throw py::error_already_set();
    return json_text(outer).object();
}

// ---- streaming ----

bool on_windows() {
    Ref platform = Ref::steal(PyImport_ImportModule("platform"));
    Ref name = call_kw(platform, "system", {});
    Ref windows = text_ref("Windows");
    return ifm_equals(name, windows);
}

// getStreamingSpec(self)
py::object streaming_spec(Args& a) {
    py::handle self = a[0];
    const bool windows = on_windows();
    long long min_dt = 2147483647, timed = windows ? 50 : 1;
    Ref ip_cls = ifm_vendor_attr("IfmIpMasterDriver");
    if (ifm_isinstance(self, ip_cls)) {
        timed = windows ? 50 : 10;
        Ref base = held(master_state(), self, kMasterBase);
        Ref timers = get_attr(base, attr_name("_timersEnabled"));
        if (is_true(timers)) {
            min_dt = 50;
        } else {
            Ref smob = get_attr(base, attr_name("_smobEnabled"));
            if (is_true(smob)) min_dt = 500;
        }
    }
    Ref m = int_ref(min_dt), s = int_ref(1), x = int_ref(2147483647), t = int_ref(timed);
    return Ref::steal(PyTuple_Pack(4, m.get(), s.get(), x.get(), t.get())).object();
}

[[noreturn]] void not_yet(const char* text) {
    Ref cls = ifm_halvix_attr("NotImplementedYet");
    Ref exc = *text ? call(cls, text_ref(text)) : call(cls);
    ifm_raise(exc);
}

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
py::object stream_start(Args& a) {
    py::handle self = a[0];
    Ref spec_raw = call_kw(self, "getStreamingSpec", {});
    Ref spec = Ref::from(snapshot(spec_raw));
    if (PyList_GET_SIZE(spec.get()) != 4) throw Error("ValueError", "getStreamingSpec must give four values");
    PyObject* s = spec.get();
    Ref checked = call_kw(self, "_checkStreamSetup",
                          {a[2], PyList_GET_ITEM(s, 1), PyList_GET_ITEM(s, 0), PyList_GET_ITEM(s, 2),
                           PyList_GET_ITEM(s, 3), a[3]});
    Ref r = Ref::from(snapshot(checked));
    if (PyList_GET_SIZE(r.get()) != 3) throw Error("ValueError", "_checkStreamSetup must give three values");
    if (!is_true(PyList_GET_ITEM(r.get(), 2))) not_yet("ifm USB: HW streaming not implemented");
    Ref dt = Ref::steal(PyNumber_Multiply(PyList_GET_ITEM(r.get(), 0), PyList_GET_ITEM(r.get(), 1)));
    Ref minus_one = int_ref(-1);
    return Ref::steal(PyTuple_Pack(2, minus_one.get(), dt.get())).object();
}

// ---- subscriptions and push set-up ----

Ref comm_class() { return ifm_vendor_attr("IfmCommDriver"); }

// NotSupportedError on a master that cannot receive call-backs, before anything is sent.
void require_callback(py::handle self) {
    PyObject* builder = PyObject_GetAttr(self.ptr(), attr_name("_getSubscriptionCallback"));
    if (builder) {
        Py_DECREF(builder);
        return;
    }
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    Ref exc = call(ifm_halvix_attr("NotSupportedError"));
    ifm_raise(exc);
}

std::string timer_counter(py::handle idx) {
    Ref text = Ref::steal(PyObject_Str(idx.ptr()));
    return "/timer[" + str_of(text, "idx") + "]/counter";
}

Ref link(py::handle self, const char* name) { return get_attr(self, attr_name(name)); }

// _getTimerSubscriptionInfo(self, idx, callbackAddr, stat, auth=None, cid=-1)
py::object timer_info(Args& a) {
    py::handle self = a[0];
    require_callback(self);
    Ref url = call_kw(self, "_getSubscriptionCallback", {a[2]});
    Ref adr = text_ref(timer_counter(a[1]));
    Ref comm = link(self, "_commAddr"), send = link(self, "_sendRcv");
    return call_kw(comm_class(), "_getSubscriptionInfo", {comm, send, adr, a[3], url, a[4], a[5]}).object();
}

// _subscribeTimer(self, idx, callbackAddr, adrs, stat, auth=None, cid=-1)
py::object subscribe_timer(Args& a) {
    py::handle self = a[0];
    require_callback(self);
    Ref adr = text_ref(timer_counter(a[1]));
    Ref url = call_kw(self, "_getSubscriptionCallback", {a[2]});
    Ref address = link(self, "address");
    ifm_log("debug", "ifm (%s): subscribe to timer[%s] at %s", {address, a[1], url});
    Ref comm = link(self, "_commAddr"), send = link(self, "_sendRcv");
    call_kw(comm_class(), "_subscribe", {comm, send, adr, a[4], url, a[3], a[5], a[6]});
    return py::none();
}

// _unsubscribeTimer(self, idx, callbackAddr, stat, auth=None, cid=-1, check=False)
py::object unsubscribe_timer(Args& a) {
    py::handle self = a[0];
    require_callback(self);
    if (is_true(a[6])) {
        Ref info = call_kw(self, "_getTimerSubscriptionInfo", {a[1], a[2], a[3], a[4], a[5]});
        if (PyDict_Check(info.get()) && PyDict_GET_SIZE(info.get())) {
            PyObject* sub = PyDict_GetItemString(info.get(), "subscription");
            if (sub == Py_False) return py::none();
        }
    }
    Ref adr = text_ref(timer_counter(a[1]));
    Ref url = call_kw(self, "_getSubscriptionCallback", {a[2]});
    Ref address = link(self, "address");
    ifm_log("debug", "ifm (%s): unsubscribe from timer[%s] at %s", {address, a[1], url});
    Ref comm = link(self, "_commAddr"), send = link(self, "_sendRcv");
    call_kw(comm_class(), "_unsubscribe", {comm, send, adr, a[3], url, a[4], a[5]});
    return py::none();
}

std::string iol_event(py::handle port) { return device_address(ifm_port(port)) + "iolinkevent"; }

std::string port_text(py::handle port) {
    Ref text = Ref::steal(PyObject_Str(port.ptr()));
    return str_of(text, "port");
}

// _getIolEventsSubscriptionInfo(self, port, callbackAddr, stat, auth=None, cid=-1)
py::object iol_info(Args& a) {
    py::handle self = a[0];
    require_callback(self);
    Ref adr = text_ref(iol_event(a[1]));
    Ref url = call_kw(self, "_getSubscriptionCallback", {a[2]});
    Ref comm = link(self, "_commAddr"), send = link(self, "_sendRcv");
    return call_kw(comm_class(), "_getSubscriptionInfo", {comm, send, adr, a[3], url, a[4], a[5]}).object();
}

// _subscribeIolEvents(self, port, callbackAddr, stat, auth=None, cid=-1)
py::object subscribe_iol(Args& a) {
    py::handle self = a[0];
    require_callback(self);
    Ref adr = text_ref(iol_event(a[1]));
    Ref url = call_kw(self, "_getSubscriptionCallback", {a[2]});
    const std::string line = "ifm (" + address_of(self) + " port " + port_text(a[1]) +
                             "): subscribe to IO-Link events at " + str_of(Ref::steal(PyObject_Str(url.get())), "url");
    Ref text = text_ref(line);
    ifm_log("debug", "%s", {text});
    Ref comm = link(self, "_commAddr"), send = link(self, "_sendRcv"), empty = text_ref("");
    call_kw(comm_class(), "_subscribe", {comm, send, adr, a[3], url, empty, a[4], a[5]});
    return py::none();
}

// _unsubscribeIolEvents(self, port, callbackAddr, stat, auth=None, cid=-1)
py::object unsubscribe_iol(Args& a) {
    py::handle self = a[0];
    require_callback(self);
    Ref text = text_ref("ifm (" + address_of(self) + " port " + port_text(a[1]) + "): unsubscribe from IO-Link events");
    ifm_log("debug", "%s", {text});
    Ref adr = text_ref(iol_event(a[1]));
    Ref url = call_kw(self, "_getSubscriptionCallback", {a[2]});
    Ref comm = link(self, "_commAddr"), send = link(self, "_sendRcv");
    call_kw(comm_class(), "_unsubscribe", {comm, send, adr, a[3], url, a[4], a[5]});
    return py::none();
}

// A value write `self._setTlgValue(adr, stat, value, auth, cid)`.
void write_value(py::handle self, const std::string& adr, py::handle stat, py::handle value, py::handle auth,
                 py::handle cid) {
    Ref at = text_ref(adr);
    call_kw(self, "_setTlgValue", {at, stat, value, auth, cid});
}

std::string timer_interval(py::handle idx) {
    Ref text = Ref::steal(PyObject_Str(idx.ptr()));
    return "/timer[" + str_of(text, "idx") + "]/interval";
}

void add_push_ops(family::Bodies& b) {
    // _getTimerInterval(self, idx, stat, auth=None, cid=-1): the interval point read with getdata.
    b["_getTimerInterval"] = [](Args& a) -> py::object {
        Ref at = text_ref(timer_interval(a[1]) + "/getdata");
        return call_kw(a[0], "_getTlgData", {at, a[2], Py_None, a[3], a[4]}).object();
    };
    // _setTimerInterval(self, idx, intervalMs, stat, auth=None, cid=-1)
    b["_setTimerInterval"] = [](Args& a) -> py::object {
        write_value(a[0], timer_interval(a[1]), a[3], a[2], a[4], a[5]);
        return py::none();
    };
    // _setSmobAddr(self, callbackAddr, stat, auth=None, cid=-1): the IP address first, then the port.
    b["_setSmobAddr"] = [](Args& a) -> py::object {
        write_value(a[0], "/iotsetup/smobip", a[2], a[1], a[3], a[4]);
        Ref port = get_attr(a[0], attr_name("_netport"));
        write_value(a[0], "/iotsetup/smobport", a[2], port, a[3], a[4]);
        return py::none();
    };
    // _setSmobInterval(self, intervalMs, stat, auth=None, cid=-1)
    b["_setSmobInterval"] = [](Args& a) -> py::object {
        write_value(a[0], "/iotsetup/smobinterval", a[2], a[1], a[3], a[4]);
        return py::none();
    };
    // _setSmobSendData(self, port, value, stat, auth=None, cid=-1)
    b["_setSmobSendData"] = [](Args& a) -> py::object {
        write_value(a[0], port_address(ifm_port(a[1])) + "senddatatosmob", a[3], a[2], a[4], a[5]);
        return py::none();
    };
    // _enableSmobPort / _disableSmobPort(self, port, stat, auth=None, cid=-1)
    for (const auto& [name, on] : {std::pair{"_enableSmobPort", 1}, std::pair{"_disableSmobPort", 0}}) {
        const long long v = on;
        b[name] = [v](Args& a) -> py::object {
            Ref value = int_ref(v);
            return call_kw(a[0], "_setSmobSendData", {a[1], value, a[2], a[3], a[4]}).object();
        };
    }
}

}  // namespace event_ops

void add_ifm_event_ops(family::Bodies& b) {
    using namespace event_ops;
    b["_getEventPorts"] = event_ports;
    b["readEvent"] = read_event;
    b["_getStatusEventAvailableDirect"] = status_event_direct;
    b["getMasterEventDef"] = [](Args&) { return event_def().object(); };
    b["isMasterEventCode"] = [](Args& a) -> py::object {
        Ref defs = event_def();
        const int r = PySequence_Contains(defs.get(), a[0].ptr());
        if (r < 0) throw py::error_already_set();
        return py::bool_(r == 1);
    };
    b["getMasterEventName"] = [](Args& a) -> py::object {
        Ref defs = event_def();
        return call(ifm_master_attr("getMasterEventNameEx"), defs, a[0], a[1]).object();
    };
    b["__repr__"] = repr;
    b["getStreamingSpec"] = streaming_spec;
    b["streamProcessDataStartCmd"] = stream_start;
    b["parseStreamProcessDataCmd"] = [](Args&) -> py::object { not_yet(""); };
    b["streamProcessDataStopCmd"] = [](Args&) -> py::object { not_yet(""); };
    b["_getTimerSubscriptionInfo"] = timer_info;
    b["_subscribeTimer"] = subscribe_timer;
    b["_unsubscribeTimer"] = unsubscribe_timer;
    b["_getIolEventsSubscriptionInfo"] = iol_info;
    b["_subscribeIolEvents"] = subscribe_iol;
    b["_unsubscribeIolEvents"] = unsubscribe_iol;
    add_push_ops(b);
}

void add_ifm_usb_event_ops(family::Bodies& b) {
    // getStatusEventAvailable(self, port=None)
    b["getStatusEventAvailable"] = [](Args& a) -> py::object {
        return family::call_kw(a[0], "_getStatusEventAvailableDirect", {a[1]}).object();
    };
}

}  // namespace tv::ifm
