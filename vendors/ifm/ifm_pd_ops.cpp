// Process data, pins and SIO values of one or several ports, and the multi-data read of an ifm master.
#include "vendors/ifm/ifm_master_ops.hpp"
#include "vendors/ifm/ifm_state.hpp"

#include "common/errors.hpp"
#include "common/family/master_ports.hpp"
#include "common/pyutil.hpp"

namespace tv::ifm {

namespace pd_ops {

using namespace family;

bool single_port(py::handle ports) { return PyLong_Check(ports.ptr()) || PyFloat_Check(ports.ptr()); }

// The results in the shape of the port selection: one value for one port number, else the list.
py::object shaped(Ref results, py::handle ports) {
    if (PyList_GET_SIZE(results.get()) == 1 && single_port(ports))
        return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(results.get(), 0));
    return std::move(results).object();
}

Bytes hex_value(py::handle value, const std::string& adr) {
    if (!PyUnicode_Check(value.ptr()))
        throw Error("DriverException", "Invalid port data: " + adr + ": " + loose_text(value));
    const std::string text = str_of(value, "value");
    return codec([&] { return hex_decode(text); });
}

// Whether the cached mode of `port` is INACTIVE. A port outside the cache is a failed port.
bool cached_inactive(py::handle self, long long port) {
    Ref modes = held(master_state(), self, kMasterPortModes);
    Ref index = int_ref(port);
    Ref mode;
    {
        GilFreeGuard guard(ifm_state_mutex());
        const Py_ssize_t n = PyObject_Length(modes.get());
        if (n < 0) throw py::error_already_set();
        if (port < 0 || port >= n)
            throw Error("DriverException", "Invalid port: " + address_of(self) + " port " + std::to_string(port));
        mode = Ref::steal(PyObject_GetItem(modes.get(), index.get()));
    }
    if (mode.is_none()) return false;
    Ref zero = int_ref(0);
    return ifm_equals(mode, zero);
}

// Runs `step` for one port; in a read of several ports a failure of the system's hierarchy gives None.
template <typename F>
Ref per_port(bool several, F&& step) {
    if (!several) return step();
    Ref varnelo = ifm_halvix_attr("VarneloException");
    try {
        return step();
    } catch (py::error_already_set& e) {
        if (!e.matches(varnelo.get())) throw;
    } catch (const Error& e) {
        if (e.cls != "DriverException") throw;
    }
    return Ref::borrow(Py_None);
}

// _readProcessData(self, ports, stat, adr="pdin", noLock=False, pdSel=1)
py::object read_pd(Args& a) {
    py::handle self = a[0], ports = a[1];
    const std::string adr = str_of(a[3], "adr");
    py::handle no_lock = flag(is_true(a[4]));
    const bool several = none(ports) || is_list(ports);
    Ref parsed = master_parse_ports(self, ports);
    Ref results = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.get()); ++i) {
        const long long port = ifm_port(PyList_GET_ITEM(parsed.get(), i));
        Ref r = per_port(several, [&] {
            if (cached_inactive(self, port)) return bytes_ref(Bytes{});
            Ref p = int_ref(port);
            Ref stat = ifm_stat(self, p);
            const std::string at = device_address(port) + adr + "/getdata";
            Ref where = text_ref(at);
            Ref v = call_kw(self, "_getTlgValue", {where, stat}, {{"noLock", no_lock}});
            return bytes_ref(hex_value(v, at));
        });
        ifm_list_add(results, r);
    }
    return shaped(std::move(results), ports);
}

// Element i of `seq` (a private list), or its last element past the end; `value` itself when not a sequence.
Ref extract(const Ref& seq, py::handle value, Py_ssize_t i) {
    if (!seq) return Ref::borrow(value);
    const Py_ssize_t n = PyList_GET_SIZE(seq.get());
    if (n == 0) throw Error("DriverException", "No value given for the ports");
    return Ref::borrow(PyList_GET_ITEM(seq.get(), i < n ? i : n - 1));
}

// _writeProcessData(self, ports, pdOut, stat)
py::object write_pd(Args& a) {
    py::handle self = a[0], ports = a[1], pd_out = a[2];
    Ref seq;
    if (PyList_Check(pd_out.ptr()) || PyTuple_Check(pd_out.ptr())) seq = Ref::from(snapshot(pd_out));
    Ref parsed = master_parse_ports(self, ports, pd_out);
    Ref results = Ref::steal(PyList_New(0));
    Ref unavailable = int_ref(503), ok = int_ref(0);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.get()); ++i) {
        const long long port = ifm_port(PyList_GET_ITEM(parsed.get(), i));
        if (cached_inactive(self, port)) {
            ifm_list_add(results, unavailable);
            continue;
        }
        Ref data = extract(seq, pd_out, i);
        const Bytes bytes = bytes_of(data, "pdOut");
        Ref p = int_ref(port);
        Ref stat = ifm_stat(self, p);
        Ref where = text_ref(device_address(port) + "pdout"), text = text_ref(family::hex(bytes, "", true));
        call_kw(self, "_setTlgValueStr", {where, stat, text});
        ifm_list_add(results, ok);
    }
    return shaped(std::move(results), ports);
}

bool is_pin(const std::string& adr) { return adr.rfind("pin2", 0) == 0; }

// _readDigitalInput(self, ports, stat, adr="pin2in")
py::object read_di(Args& a) {
    py::handle self = a[0], ports = a[1];
    const std::string adr = str_of(a[3], "adr");
    const bool pin = is_pin(adr);
    const bool several = none(ports) || is_list(ports);
    Ref parsed = master_parse_ports(self, ports);
    Ref results = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.get()); ++i) {
        const long long port = ifm_port(PyList_GET_ITEM(parsed.get(), i));
        Ref r = per_port(several, [&] {
            Ref p = int_ref(port);
            Ref stat = ifm_stat(self, p);
            const std::string at = (pin ? port_address(port) : device_address(port)) + adr + "/getdata";
            Ref where = text_ref(at);
            Ref v = call_kw(self, "_getTlgValue", {where, stat});
            if (pin) return v;
            const Bytes b = hex_value(v, at);
            if (b.empty())
                throw Error("DriverException", "Invalid port data: " + address_of(self) + " port " + std::to_string(port));
            return int_ref(b[0]);
        });
        ifm_list_add(results, r);
    }
    return shaped(std::move(results), ports);
}

// _writeDigitalOutput(self, ports, value, stat, adr="pin2out")
py::object write_do(Args& a) {
    py::handle self = a[0], ports = a[1], value = a[2];
    const std::string adr = str_of(a[4], "adr");
    const bool pin = is_pin(adr);
    Ref seq;
    if (is_list(value)) seq = Ref::from(snapshot(value));
    Ref parsed = master_parse_ports(self, ports, value);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.get()); ++i) {
        const long long port = ifm_port(PyList_GET_ITEM(parsed.get(), i));
        Ref p = int_ref(port);
        Ref stat = ifm_stat(self, p);
        Ref v = extract(seq, value, i);
        Ref number = ifm_int(v);
        if (pin) {
            Ref where = text_ref(port_address(port) + adr);
            call_kw(self, "_setTlgValue", {where, stat, number});
            continue;
        }
        const std::optional<long long> n = long_value(number);
        if (!n || *n < 0 || *n > 255) throw Error("ValueError", "bytes must be in range(0, 256)");
        const Bytes one{static_cast<uint8_t>(*n)};
        Ref where = text_ref(device_address(port) + adr), text = text_ref(family::hex(one, "", true));
        call_kw(self, "_setTlgValueStr", {where, stat, text});
    }
    return py::none();
}

// Forwards (self, ports, stat, ...) to `method` with the data point `adr`.
Impl forward_read(const char* method, const char* adr) {
    return [method, adr](Args& a) -> py::object {
        Ref where = text_ref(adr);
        return call_kw(a[0], method, {a[1], a[2], where}).object();
    };
}

Impl forward_write(const char* method, const char* adr) {
    return [method, adr](Args& a) -> py::object {
        Ref where = text_ref(adr);
        return call_kw(a[0], method, {a[1], a[2], a[3], where}).object();
    };
}

// ---- multi-data ----

// readMultiData(self, coll, globalColl)
py::object read_multi(Args& a) {
    py::handle self = a[0];
    Ref minus_one = int_ref(-1);
    Ref stat = ifm_stat(self, minus_one);
    Ref entries = Ref::from(snapshot(a[1]));
    struct Entry {
        Ref code, adrs, args;
    };
    std::vector<Entry> list;
    Ref all = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(entries.get()); ++i) {
        Ref items = Ref::from(snapshot(PyList_GET_ITEM(entries.get(), i)));
        const Py_ssize_t n = PyList_GET_SIZE(items.get());
        if (n < 2)
            throw Error("ValueError",
                        "not enough values to unpack (expected at least 2, got " + std::to_string(n) + ")");
        Entry e{Ref::borrow(PyList_GET_ITEM(items.get(), 0)), Ref::from(snapshot(PyList_GET_ITEM(items.get(), 1))),
                Ref::steal(PyList_GetSlice(items.get(), 2, n))};
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(e.adrs.get()); ++j)
            ifm_list_add(all, PyList_GET_ITEM(e.adrs.get(), j));
        list.push_back(std::move(e));
    }
    Ref reply = call_kw(self, "_getTlgMulti", {all, stat});
    Ref out = Ref::steal(PyDict_New());
    Ref device = Ref(), none_ref = Ref::borrow(Py_None);
    for (const Entry& e : list) {
        const long long code = int_of(e.code, "function code");
        const long long func = code & 252;
        for (Py_ssize_t j = 0; j < PyList_GET_SIZE(e.adrs.get()); ++j) {
            Ref adr = Ref::borrow(PyList_GET_ITEM(e.adrs.get(), j));
            Ref value = Ref::steal(PyObject_GetItem(reply.get(), adr.get()));
            const char* key;
            if (func == 20) {
                key = "processData";
                value = bytes_ref(hex_value(value, loose_text(adr)));
            } else if (func == 36) {
                key = "digitalInput";
            } else {
                Ref exc = call(ifm_halvix_attr("NotImplementedYet"));
                ifm_raise(exc);
            }
            if ((code & 1) && !(code & 2)) {
                if (PyList_GET_SIZE(e.args.get()) < 1) throw Error("IndexError", "list index out of range");
                Ref dev = Ref::borrow(PyList_GET_ITEM(e.args.get(), 0));
                if (func == 20) value = call_kw(dev, "_readProcessData", {}, {{"data", value}});
            }
            PyObject* bucket = PyDict_GetItemString(out.get(), key);
            if (!bucket) {
                Ref fresh = Ref::steal(PyList_New(0));
                if (PyDict_SetItemString(out.get(), key, fresh.get()) < 0) throw py::error_already_set();
                bucket = fresh.get();
            }
            Ref held = Ref::borrow(bucket);
            ifm_list_add(held, value);
        }
    }
    for (const char* key : {"processData", "digitalInput"}) {
        PyObject* bucket = PyDict_GetItemString(out.get(), key);
        if (bucket && PyList_GET_SIZE(bucket) == 1) {
            Ref only = Ref::borrow(PyList_GET_ITEM(bucket, 0));
            if (PyDict_SetItemString(out.get(), key, only.get()) < 0) throw py::error_already_set();
        }
    }
    return std::move(out).object();
}

// prepareMultiData(self, func, globalColl, *args)
py::object prepare_multi(Args& a) {
    py::handle self = a[0];
    Ref args = Ref::from(a.varargs());
    Ref get_port = ifm_master_attr("_getMultiDataPort");
    Ref sel = call(get_port, a[1], args);
    Ref first = Ref::steal(PySequence_GetItem(sel.get(), 0));
    Ref parsed = master_parse_ports(self, first);
    const long long func = int_of(a[1], "func") & 252;
    Ref adrs = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(parsed.get()); ++i) {
        const long long port = ifm_port(PyList_GET_ITEM(parsed.get(), i));
        std::string adr;
        if (func == 20) adr = pdin_address(port);
        else if (func == 36) adr = pin2in_address(port);
        else throw Error("DriverException", "Function not supported for multi data by this master");
        Ref t = text_ref(adr);
        ifm_list_add(adrs, t);
    }
    return Ref::steal(PyTuple_Pack(2, adrs.get(), a[2].ptr())).object();
}

py::object capabilities(Args&) {
    Ref caps = ifm_master_attr("MultiDataCapabilities");
    Ref r = get_attr(caps, attr_name("READ_PROCESSDATA"));
    Ref d = get_attr(caps, attr_name("READ_DIGITAL_INPUT"));
    Ref m = get_attr(caps, attr_name("MULTI_PORT"));
    return Ref::steal(PyTuple_Pack(3, r.get(), d.get(), m.get())).object();
}

}  // namespace pd_ops

void add_ifm_pd_ops(family::Bodies& b) {
    using namespace pd_ops;
    b["_readProcessData"] = read_pd;
    b["_writeProcessData"] = write_pd;
    b["_readDigitalInput"] = read_di;
    b["_writeDigitalOutput"] = write_do;
    // readProcessData(self, ports, stat, noLock=False)
    b["readProcessData"] = [](Args& a) -> py::object {
        return call_kw(a[0], "_readProcessData", {a[1], a[2]}, {{"noLock", a[3]}}).object();
    };
    b["writeProcessData"] = [](Args& a) -> py::object {
        return call_kw(a[0], "_writeProcessData", {a[1], a[2], a[3]}).object();
    };
    // transferProcessData(self, ports, pdOut, stat): the process data in as read before the write.
    b["transferProcessData"] = [](Args& a) -> py::object {
        Ref read = call_kw(a[0], "readProcessData", {a[1], a[3]});
        call_kw(a[0], "writeProcessData", {a[1], a[2], a[3]});
        return std::move(read).object();
    };
    b["getWriteProcessData"] = forward_read("_readProcessData", "pdout");
    b["readDigitalInput"] = forward_read("_readDigitalInput", "pin2in");
    b["getWriteDigitalOutput"] = forward_read("_readDigitalInput", "pin2out");
    b["readSioInput"] = forward_read("_readDigitalInput", "pdin");
    b["getWriteSioOutput"] = forward_read("_readDigitalInput", "pdout");
    b["writeDigitalOutput"] = forward_write("_writeDigitalOutput", "pin2out");
    b["writeSioOutput"] = forward_write("_writeDigitalOutput", "pdout");
    b["readMultiData"] = read_multi;
    b["prepareMultiData"] = prepare_multi;
    b["multiDataCapabilities"] = capabilities;
}

}  // namespace tv::ifm
