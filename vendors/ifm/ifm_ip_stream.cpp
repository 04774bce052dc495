// Process-data streaming of the ifm IP master through its timers and push, and the stream reader's side.
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/module/util.hpp"

namespace tv::ifm {

using namespace family;

namespace ip_stream {

Ref base_of(py::handle self) { return held(master_state(), self, kMasterBase); }
Ref addr_of(py::handle self) { return held(master_state(), self, kMasterAddress); }
Ref stat_of(py::handle self, long long port) {
    Ref p = int_ref(port);
    return invoke(self, "_getStat", {p});
}

Ref as_list(py::handle seq) {
    Ref l = Ref::steal(PySequence_List(seq.ptr()));
    if (!l) throw py::error_already_set();
    return l;
}

bool contains_item(py::handle seq, py::handle v) {
    const int in = PySequence_Contains(seq.ptr(), v.ptr());
    if (in < 0) throw py::error_already_set();
    return in == 1;
}

void log_to(const char* level, const std::string& text) {
    Ref logger = registry_logger();
    if (!logger || logger.is_none()) return;
    Ref fmt = text_ref("%s");
    Ref msg = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    invoke(logger, level, {fmt, msg});
}

std::string text_of(py::handle v) {
    Ref t = Ref::steal(PyObject_Str(v.ptr()));
    if (!t) throw py::error_already_set();
    return str_of(t);
}

// _resubscribeTimer(self, idx, netAddr, add=None, remove=None)
py::object resubscribe_timer(Args& a) {
    py::handle self = a[0], idx = a[1], net_addr = a[2], add = a[3], remove = a[4];
    Ref base = base_of(self), address = addr_of(self);
    Ref current = Ref::steal(PyList_New(0));
    Ref entries = invoke(base, "_getTimerListenerAddrAdrs", {net_addr});
    if (!entries.is_none()) {
        Ref items = as_list(entries);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* e = PyList_GET_ITEM(items.get(), i);
            if (!PyTuple_Check(e) || PyTuple_GET_SIZE(e) != 3) continue;
            if (compare(PyTuple_GET_ITEM(e, 0), address, Py_EQ) && compare(PyTuple_GET_ITEM(e, 1), idx, Py_EQ))
                if (PyList_Append(current.get(), PyTuple_GET_ITEM(e, 2)) < 0) throw py::error_already_set();
        }
    }
    if (!none(add) && is_true(add)) {
        Ref adds = as_list(add);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(adds.get()); ++i)
            if (contains_item(current, PyList_GET_ITEM(adds.get(), i)))
                throw Error("DriverException", "ifm timer cannot add elements: already registered for timer " + text_of(idx));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(adds.get()); ++i)
            if (PyList_Append(current.get(), PyList_GET_ITEM(adds.get(), i)) < 0) throw py::error_already_set();
    }
    if (!none(remove) && is_true(remove)) {
        Ref drops = as_list(remove);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(drops.get()); ++i) {
            PyObject* d = PyList_GET_ITEM(drops.get(), i);
            if (!contains_item(current, d))
                throw Error("DriverException", "ifm timer cannot remove elements: not registered for timer " + text_of(idx));
            invoke(current, "remove", {d});
        }
    }
    Ref stat = stat_of(self, -1);
    Ref cid = base_client_id(base);
    if (PyList_GET_SIZE(current.get()) > 0)
        call_kw(self, "_subscribeTimer", {idx, py::handle(Py_None), current, stat}, {{"cid", cid}});
    else
        call_kw(self, "_unsubscribeTimer", {idx, py::handle(Py_None), stat}, {{"cid", cid}});
    return py::none();
}

// "host:port" of a callback address pair, else the text of whatever was given.
std::string callback_text(py::handle net_addr) {
    PyObject* n = net_addr.ptr();
    if (PyTuple_Check(n) && PyTuple_GET_SIZE(n) == 2)
        return text_of(PyTuple_GET_ITEM(n, 0)) + ":" + text_of(PyTuple_GET_ITEM(n, 1));
    return text_of(net_addr);
}

void log_timer_failure(py::handle idx, py::handle address, py::handle net_addr, const std::string& why) {
    log_to("debug", "ifm failed to subscribe timer " + text_of(idx) + " at " + text_of(address) + ": callback " +
                        callback_text(net_addr) + ": " + why + ". Use polling instead...");
}

// Adds timer addresses; false when it failed (logged, and nothing of it left registered).
bool add_timer_listener(py::handle self, py::handle idx, py::handle adrs, py::handle dt_ms, py::handle net_addr) {
    Ref base = base_of(self), address = addr_of(self);
    bool subscribed = false;
    try {
        call_kw(self, "_resubscribeTimer", {idx, net_addr}, {{"add", adrs}});
        subscribed = true;
        invoke(base, "_startTimerListener", {address, idx, adrs, dt_ms, net_addr});
        return true;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        log_timer_failure(idx, address, net_addr, text_of(e.value()));
    } catch (Error& e) {
        log_timer_failure(idx, address, net_addr, e.what());
    }
    // The master goes back to the addresses the registry holds.
    if (subscribed) {
        try {
            call_kw(self, "_resubscribeTimer", {idx, net_addr}, {});
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        } catch (Error&) {
        }
    }
    return false;
}

// _startPdListener(self, ports, dtMs)
py::object start_pd_listener(Args& a) {
    py::handle self = a[0], ports = a[1];
    Ref dt_int = Ref::steal(PyNumber_Long(a[2].ptr()));
    if (!dt_int) throw py::error_already_set();
    const long long dt = int_of(dt_int, "dtMs");
    Ref net_addr = invoke(self, "_getEventCallbackAddr", {});
    Ref base = base_of(self), address = addr_of(self);
    const bool smob = is_true(get_attr(base, attr_name("_smobEnabled")));
    Ref timers = as_list(get_attr(base, attr_name("_timersEnabled")));
    Ref stat = stat_of(self, -1);
    bool ok = false;
    Ref registered = invoke(base, "_getSmobListenerDtMs", {address});
    const bool smob_free = !is_true(registered) || compare(registered, dt_int, Py_EQ);
    if (smob && dt >= 500 && smob_free) {
        ok = true;
        if (!is_true(registered)) {
            Ref ip = get_attr(self, attr_name("_netip"));
            invoke(self, "_setSmobAddr", {ip, stat});
            invoke(self, "_setSmobInterval", {dt_int, stat});
            if (is_true(get_attr(base, attr_name("_smobUseTimer0")))) {
                invoke(self, "_disableSmobAll", {stat});
                Ref adrs = invoke(self, "_getPdInAdrs", {ports});
                Ref zero = int_ref(0);
                ok = add_timer_listener(self, zero, adrs, dt_int, net_addr);
            } else {
                invoke(base, "_startSmobListener", {address, ports, dt_int, net_addr});
                Ref list = as_list(ports);
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i)
                    invoke(self, "_enableSmobPort", {PyList_GET_ITEM(list.get(), i), stat});
            }
        }
    } else if (dt >= 50) {
        Ref with_intervals = get_attr(self, attr_name("_timerWithIntervals"));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(timers.get()); ++i) {
            PyObject* idx = PyList_GET_ITEM(timers.get(), i);
            if (!contains_item(with_intervals, idx)) continue;
            Ref have = invoke(base, "_getTimerListenerDtMs", {idx, address});
            if (is_true(have) && !compare(have, dt_int, Py_EQ)) continue;
            if (!is_true(have)) invoke(self, "_setTimerInterval", {idx, dt_int, stat});
            Ref adrs = invoke(self, "_getPdInAdrs", {ports});
            ok = add_timer_listener(self, idx, adrs, dt_int, net_addr);
            break;
        }
    }
    Ref code = int_ref(ok ? 0 : -1);
    return Ref::steal(PyTuple_Pack(2, code.get(), dt_int.get())).object();
}

// _stopPdListener(self, ports)
py::object stop_pd_listener(Args& a) {
    py::handle self = a[0];
    Ref ports = as_list(a[1]);
    Ref net_addr = invoke(self, "_getEventCallbackAddr", {});
    Ref base = base_of(self), address = addr_of(self);
    Ref smob_entries = invoke(base, "_getSmobListenerAddrPorts", {net_addr});
    if (!smob_entries.is_none() && is_true(smob_entries)) {
        Ref push_ports = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
            PyObject* p = PyList_GET_ITEM(ports.get(), i);
            Ref key = Ref::steal(PyTuple_Pack(2, address.get(), p));
            if (contains_item(smob_entries, key) && PyList_Append(push_ports.get(), p) < 0)
                throw py::error_already_set();
        }
        if (PyList_GET_SIZE(push_ports.get()) > 0) {
            invoke(base, "_stopSmobListener", {address, push_ports, net_addr});
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
                PyObject* p = PyList_GET_ITEM(ports.get(), i);
                Ref st = invoke(self, "_getStat", {p});
                invoke(self, "_disableSmobPort", {p, st});
            }
        }
    }
    Ref timer_entries = invoke(base, "_getTimerListenerAddrAdrs", {net_addr});
    Ref adrs = as_list(invoke(self, "_getPdInAdrs", {ports}));
    Ref active = as_list(invoke(base, "_getTimerActiveIndexes", {address}));
    for (Py_ssize_t t = 0; t < PyList_GET_SIZE(active.get()); ++t) {
        PyObject* idx = PyList_GET_ITEM(active.get(), t);
        Ref remove = Ref::steal(PyList_New(0));
        if (!timer_entries.is_none())
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(adrs.get()); ++i) {
                PyObject* adr = PyList_GET_ITEM(adrs.get(), i);
                Ref key = Ref::steal(PyTuple_Pack(3, address.get(), idx, adr));
                if (contains_item(timer_entries, key) && PyList_Append(remove.get(), adr) < 0)
                    throw py::error_already_set();
            }
        if (PyList_GET_SIZE(remove.get()) > 0) invoke(self, "_removeTimerListener", {idx, remove, net_addr});
    }
    return py::none();
}

// _disableSmobAll(self, stat)
py::object disable_smob_all(Args& a) {
    py::handle self = a[0], stat = a[1];
    const long long n = int_of(get_attr(self, attr_name("numPorts")), "numPorts");
    Ref adrs = Ref::steal(PyList_New(0));
    for (long long p = 0; p < n; ++p) {
        Ref port = int_ref(p);
        Ref adr = invoke(self, "_getPortAdr", {port});
        Ref full = Ref::steal(PyUnicode_Concat(adr.get(), text_ref("senddatatosmob").get()));
        if (!full || PyList_Append(adrs.get(), full.get()) < 0) throw py::error_already_set();
    }
    Ref strip = get_attr(self, attr_name("STR_IOLINK_MASTER"));
    Ref values = call_kw(self, "_getTlgMulti", {adrs, stat}, {{"strip", strip}});
    Ref on = Ref::steal(PyList_New(0));
    if (PyDict_Check(values.get())) {
        Ref items = Ref::steal(PyDict_Items(values.get()));
        Ref five = int_ref(5);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* pair = PyList_GET_ITEM(items.get(), i);
            if (!is_true(PyTuple_GET_ITEM(pair, 1))) continue;
            Ref port = invoke(self, "_parseAdrPort", {PyTuple_GET_ITEM(pair, 0), five});
            if (PyList_Append(on.get(), port.get()) < 0) throw py::error_already_set();
        }
    }
    if (PyList_GET_SIZE(on.get()) > 0) {
        Ref logger = registry_logger();
        if (logger && !logger.is_none()) {
            Ref fmt = text_ref("ifm disable all smobs: %s ports %s");
            Ref address = addr_of(self);
            invoke(logger, "info", {fmt, address, on});
        }
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(on.get()); ++i)
            invoke(self, "_disableSmobPort", {PyList_GET_ITEM(on.get(), i), stat});
    }
    invoke(self, "_unsubscribeSmobTimer", {});
    return py::none();
}

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
py::object stream_start(Args& a) {
    py::handle self = a[0], port = a[1], sample = a[2], timed_arg = a[3];
    Ref spec = as_list(invoke(self, "getStreamingSpec", {}));
    if (PyList_GET_SIZE(spec.get()) != 4) throw Error("ValueError", "getStreamingSpec must give four values");
    PyObject* s = spec.get();
    auto check = [&](py::handle timed) {
        Ref r = as_list(invoke(self, "_checkStreamSetup", {sample, PyList_GET_ITEM(s, 1), PyList_GET_ITEM(s, 0),
                                                           PyList_GET_ITEM(s, 2), PyList_GET_ITEM(s, 3), timed}));
        if (PyList_GET_SIZE(r.get()) != 3) throw Error("ValueError", "_checkStreamSetup must give three values");
        return r;
    };
    auto timed_result = [&](const Ref& r) {
        Ref dt = Ref::steal(PyNumber_Multiply(PyList_GET_ITEM(r.get(), 0), PyList_GET_ITEM(r.get(), 1)));
        if (!dt) throw py::error_already_set();
        Ref minus_one = int_ref(-1);
        return Ref::steal(PyTuple_Pack(2, minus_one.get(), dt.get())).object();
    };
    Ref r = check(timed_arg);
    if (is_true(PyList_GET_ITEM(r.get(), 2))) return timed_result(r);
    invoke(self, "clearStreamBuffer", {});
    Ref one = Ref::steal(PyList_New(1));
    PyList_SET_ITEM(one.get(), 0, Py_NewRef(port.ptr()));
    Ref ret = as_list(invoke(self, "_startPdListener", {one, sample}));
    Ref code = Ref::steal(PySequence_GetItem(ret.get(), 0));
    if (!code) throw py::error_already_set();
    Ref zero = int_ref(0);
    if (none(timed_arg) && !compare(code, zero, Py_EQ)) {
        Ref again = check(Py_True);
        Ref address = addr_of(self);
        Ref minus_one = int_ref(-1);
        if (compare(code, minus_one, Py_EQ))
            log_to("info", text_of(address) + ": PD streaming not possible, switch to timed sampling");
        else
            log_to("info", text_of(address) + ": PD streaming failed (" + text_of(code) + "), switch to timed sampling");
        return timed_result(again);
    }
    Ref dt = PyList_GET_SIZE(ret.get()) >= 2 ? Ref::from(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(ret.get(), 1)))
                                             : Ref::from(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(r.get(), 0)));
    Ref scaled = Ref::steal(PyNumber_Multiply(dt.get(), PyList_GET_ITEM(r.get(), 1)));
    if (!scaled) throw py::error_already_set();
    return Ref::steal(PyTuple_Pack(2, code.get(), scaled.get())).object();
}

// _hasData(self): never waits.
py::object has_data(Args& a) {
    Ref q = invoke(a[0], "getStreamBuffer", {});
    Ref empty = invoke(q, "empty", {});
    if (is_true(empty)) {
        Ref zero = int_ref(0);
        Ref nothing = Ref::steal(PyBytes_FromStringAndSize("", 0));
        return Ref::steal(PyTuple_Pack(2, zero.get(), nothing.get())).object();
    }
    Ref sample;
    try {
        sample = invoke(q, "get_nowait", {});
    } catch (py::error_already_set& e) {
        Ref empty_exc = Ref::from(py::module_::import("queue").attr("Empty"));
        if (!e.matches(empty_exc.handle())) throw;
        Ref zero = int_ref(0);
        Ref nothing = Ref::steal(PyBytes_FromStringAndSize("", 0));
        return Ref::steal(PyTuple_Pack(2, zero.get(), nothing.get())).object();
    }
    const Py_ssize_t n = PyObject_Length(sample.get());
    if (n < 0) throw py::error_already_set();
    Ref count = int_ref(n);
    return Ref::steal(PyTuple_Pack(2, count.get(), sample.get())).object();
}

// parseStreamProcessDataCmd(self, data, finish)
py::object parse_stream(Args& a) {
    if (none(a[1]) || !is_true(a[1])) return py::none();
    Ref parts = as_list(a[1]);
    if (PyList_GET_SIZE(parts.get()) != 3) throw Error("ValueError", "a stream sample has three values");
    Ref port = get_attr(a[0], attr_name("_pdPort"));
    Ref v = Ref::steal(PyObject_GetItem(PyList_GET_ITEM(parts.get(), 2), port.get()));
    if (!v) throw py::error_already_set();
    return std::move(v).object();
}

}  // namespace ip_stream

void add_ifm_ip_stream_ops(Bodies& b) {
    using namespace ip_stream;
    b["streamProcessDataStartCmd"] = stream_start;
    b["parseStreamProcessDataCmd"] = parse_stream;
    b["streamProcessDataStopCmd"] = [](Args& a) -> py::object {
        Ref port = get_attr(a[0], attr_name("_pdPort"));
        Ref one = Ref::steal(PyList_New(1));
        PyList_SET_ITEM(one.get(), 0, Py_NewRef(port.get()));
        return invoke(a[0], "_stopPdListener", {one}).object();
    };
    b["_hasData"] = has_data;
    b["_startPdListener"] = start_pd_listener;
    b["_stopPdListener"] = stop_pd_listener;
    b["_disableSmobAll"] = disable_smob_all;
    b["_addTimerListener"] = [](Args& a) -> py::object {
        add_timer_listener(a[0], a[1], a[2], a[3], a[4]);
        return py::none();
    };
    b["_removeTimerListener"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        call_kw(self, "_resubscribeTimer", {a[1], a[3]}, {{"remove", a[2]}});
        Ref base = base_of(self), address = addr_of(self);
        invoke(base, "_stopTimerListener", {address, a[1], a[2], a[3]});
        return py::none();
    };
    b["_resubscribeTimer"] = resubscribe_timer;
}

}  // namespace tv::ifm
