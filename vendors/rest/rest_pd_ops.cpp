// Process data, pin 2 and pin 4 levels, validity, and the streaming hooks.
#include "vendors/rest/rest_master_ops.hpp"
#include "vendors/rest/rest_state.hpp"

#include "common/family/master_ports.hpp"

namespace tv::rest {

namespace pd_ops {

using namespace family;

// A cached entry is served only this long after the request that stored it.
constexpr double kFreshSeconds = 0.5;

Ref list_of(py::handle v) { return Ref::steal(PySequence_List(v.ptr())); }
void append(const Ref& list, py::handle v) {
    if (PyList_Append(list.get(), v.ptr()) < 0) throw py::error_already_set();
}
Ref row_of(py::handle cache, long long mode) {
    Ref r = Ref::steal(PySequence_GetItem(cache.ptr(), static_cast<Py_ssize_t>(mode)));
    if (!PyList_Check(r.get())) throw Error("TypeError", "state cache row must be a list");
    return r;
}
Ref get_item(py::handle seq, py::handle index) { return Ref::steal(PyObject_GetItem(seq.ptr(), index.ptr())); }
void set_item(py::handle seq, py::handle index, py::handle v) {
    if (PyObject_SetItem(seq.ptr(), index.ptr(), v.ptr()) < 0) throw py::error_already_set();
}

// A cache entry: (value, stored at), or None for a value of None.
Ref entry(py::handle value, double now) {
    if (none(value)) return Ref::borrow(Py_None);
    Ref t = float_ref(now);
    return Ref::steal(PyTuple_Pack(2, value.ptr(), t.get()));
}

// The value of a fresh entry, or a null Ref.
Ref fresh_value(py::handle e, double now) {
    if (none(e) || !PyTuple_Check(e.ptr()) || PyTuple_GET_SIZE(e.ptr()) != 2) return Ref();
    const double stored = PyFloat_AsDouble(PyTuple_GET_ITEM(e.ptr(), 1));
    if (PyErr_Occurred()) throw py::error_already_set();
    if (!(now - stored <= kFreshSeconds) || now < stored) return Ref();
    return Ref::borrow(PyTuple_GET_ITEM(e.ptr(), 0));
}

// An integer level of "cqValue" / "iqValue": true 1, false 0, absent or null 0.
long long level_of(py::handle reply, const char* key) {
    Ref v = member_or_none(reply, key);
    if (none(v)) return 0;
    if (!PyLong_Check(v.get()))
        throw Error("TypeError", std::string(key) + " must be a truth value or an integer, not " + Py_TYPE(v.get())->tp_name);
    const std::optional<long long> n = long_value(v);
    if (!n) throw Error("OverflowError", std::string(key) + " out of range");
    return *n;
}

Ref single_or_list(bool single, const Ref& list) {
    if (single) return Ref::borrow(PyList_GET_ITEM(list.get(), 0));
    return Ref::borrow(list);
}

// _readProcessData(self, ports, stat, mode=-1, wr=False, sio=False)
py::object read_core(py::handle self, py::handle ports, long long mode, bool wr, bool sio) {
    Ref parsed = call_kw(self, "_parsePorts", {ports});
    Ref plist = list_of(parsed);
    Ref single_ret = call_kw(self, "isSinglePortRet", {plist, ports});
    const bool single = is_true(single_ret) && PyList_GET_SIZE(plist.get()) > 0;
    Ref cache = master_member(self, wr ? kCqIqOutSlot : kCqIqInSlot);
    if (!PyList_Check(cache.get()))
        throw Error("TypeError", std::string(wr ? "_cqIqOutStates" : "_cqIqInStates") + " must be a list, not " +
                                     Py_TYPE(cache.get())->tp_name);
    const Py_ssize_t n = PyList_GET_SIZE(plist.get());
    // The caches hold one entry per port of the master.
    for (Py_ssize_t i = 0; i < n; ++i) checked_port(self, PyList_GET_ITEM(plist.get(), i));
    // An SIO level is no process data: it is neither taken from the process-data row nor left in it.
    if (mode >= 0 && mode <= 2 && n > 0 && !sio) {
        const double now = steady_seconds();
        Ref row = row_of(cache, mode);
        Ref values = Ref::steal(PyList_New(0));
        bool all = true;
        for (Py_ssize_t i = 0; i < n && all; ++i) {
            Ref e = get_item(row, PyList_GET_ITEM(plist.get(), i));
            Ref v = fresh_value(e, now);
            if (!v) all = false;
            else append(values, v);
        }
        if (all) {
            for (Py_ssize_t i = 0; i < n; ++i) set_item(row, PyList_GET_ITEM(plist.get(), i), Py_None);
            return single_or_list(single, values).object();
        }
    }
    const std::string address = address_of(self);
    Ref pds = Ref::steal(PyList_New(0)), dis = Ref::steal(PyList_New(0)), valids = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref port = Ref::borrow(PyList_GET_ITEM(plist.get(), i));
        const std::string adr = dev_adr_of(port) + "processdata/" + (wr ? "setdata" : "getdata") + "/value" + kFormat;
        Ref stat = stat_of(self, port);
        Ref reply = master_request(self, adr, stat);
        if (!PyDict_Check(reply.get())) reply_field(self, reply, "iolink");
        Ref iol = member_or_none(reply, "iolink");
        Ref pd, valid;
        if (!none(iol) && is_true(iol)) {
            if (sio)
                raise_named("NotAvailableException", {text_ref(address + " port " + loose_text(port) + " SIO input")});
            valid = reply_field(self, iol, "valid");
            pd = reply_bytes(self, reply, iol, true);
        } else {
            valid = Ref::borrow(Py_None);
            const long long cq = level_of(reply, "cqValue");
            if (sio) {
                pd = int_ref(cq);
            } else {
                if (cq < 0 || cq > 255) throw Error("OverflowError", "int too big to convert");
                const uint8_t b = static_cast<uint8_t>(cq);
                pd = Ref::from(to_bytearray(ByteSpan(&b, 1)));
            }
        }
        Ref di = int_ref(level_of(reply, "iqValue"));
        append(pds, pd);
        append(dis, di);
        append(valids, valid);
        const double now = steady_seconds();
        py::handle three[3] = {pd, di, valid};
        for (int r = sio ? 1 : 0; r < 3; ++r) {
            Ref row = row_of(cache, r);
            set_item(row, port, entry(three[r], now));
        }
        if (mode >= 0 && mode <= 2 && !sio) {
            Ref row = row_of(cache, mode);
            set_item(row, port, Py_None);
        }
    }
    Ref out[3] = {single_or_list(single, pds), single_or_list(single, dis), single_or_list(single, valids)};
    if (mode < 0) return py::make_tuple(std::move(out[0]).object(), std::move(out[1]).object(), std::move(out[2]).object());
    if (mode > 2) throw Error("IndexError", "tuple index out of range");
    return std::move(out[mode]).object();
}

py::object read_core_op(Args& a) {
    return read_core(a[0], a[1], int_arg(a, 3, -1), flag_arg(a, 4, false), flag_arg(a, 5, false));
}

struct ListInfo {
    bool is;
    Ref length;
};
ListInfo list_info(py::handle v) {
    const bool l = !none(v) && is_list(v);
    if (!l) return {false, int_ref(0)};
    const Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw py::error_already_set();
    return {true, int_ref(n)};
}

Ref extract(py::handle self, py::handle data, Py_ssize_t i, const ListInfo& info) {
    return call_kw(self, "extractData", {data, int_ref(i), flag(info.is), info.length});
}

// _writeProcessData(self, ports, pdOut, dOut, valid, stat, sio=None): a code per port.
py::object write_core(py::handle self, py::handle ports, py::handle pdOut, py::handle dOut, py::handle valid,
                      py::handle sio) {
    const ListInfo pd_info = list_info(pdOut), do_info = list_info(dOut), valid_info = list_info(valid);
    Ref parsed = call_kw(self, "_parsePorts", {ports, pdOut});
    Ref plist = list_of(parsed);
    Ref codes = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plist.get()); ++i) checked_port(self, PyList_GET_ITEM(plist.get(), i));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plist.get()); ++i) {
        Ref port = Ref::borrow(PyList_GET_ITEM(plist.get(), i));
        Ref modes = master_member(self, kPortModesSlot);
        Ref mode = get_item(modes, port);
        const std::string adr = dev_adr_of(port) + "processdata/value";
        Ref body = new_dict();
        Ref out = master_member(self, kCqIqOutSlot);
        if (!none(pdOut)) {
            Ref value = extract(self, pdOut, i, pd_info);
            const bool iolink = none(sio) ? mode_activated(mode) : !is_true(sio);
            if (iolink) {
                Ref v = extract(self, valid, i, valid_info);
                const Bytes raw = bytes_of(value, "pdOut");
                Ref list = Ref::steal(PyList_New(0));
                for (uint8_t b : raw) append(list, int_ref(b));
                Ref obj = new_dict();
                put(obj, "valid", flag(is_true(v)));
                put(obj, "value", list);
                put(body, "iolink", obj);
            } else {
                Ref b = call_kw(self, "getBoolValue", {value});
                put(body, "cqValue", flag(is_true(b)));
            }
            if (!none(out)) {
                for (int r : {0, 2}) {
                    Ref row = row_of(out, r);
                    set_item(row, port, Py_None);
                }
            }
        }
        if (!none(dOut)) {
            // A byte string counts by value, as the pin 4 level does: the byte 00 is off.
            Ref value = extract(self, dOut, i, do_info);
            Ref b = call_kw(self, "getBoolValue", {value});
            put(body, "iqValue", flag(is_true(b)));
            if (!none(out)) {
                Ref row = row_of(out, 1);
                set_item(row, port, Py_None);
            }
        }
        Ref stat = stat_of(self, port);
        const std::optional<long long> code = request_code_of([&] { master_request(self, adr, stat, {{"data", body}}); });
        append(codes, int_ref(!code ? 0 : (*code == 0 ? -1 : *code)));
    }
    Ref single = call_kw(self, "isSinglePortRet", {codes, ports});
    if (is_true(single) && PyList_GET_SIZE(codes.get()) > 0) return Ref::borrow(PyList_GET_ITEM(codes.get(), 0)).object();
    return std::move(codes).object();
}

py::object write_core_op(Args& a) { return write_core(a[0], a[1], a[2], a[3], a[4], arg_or_none(a, 6)); }

Ref pd_valid(py::handle self) { return master_member(self, kPdOutValidSlot); }

// getStatusPdInvalid(self, port)
py::object status_pd_invalid(Args& a) {
    Ref err = call_kw(a[0], "hasConnectionError", {});
    if (is_true(err)) return py::none();
    Ref v = call_kw(a[0], "_readProcessData", {a[1], Py_None, int_ref(2)});
    return py::bool_(!is_true(v));
}

// The first refusal among the codes of a write (one code or a list), or none.
std::optional<long long> first_refusal(py::handle codes) {
    if (PyLong_Check(codes.ptr())) {
        const std::optional<long long> c = long_value(codes);
        return c && *c != 0 ? c : std::nullopt;
    }
    Ref all = list_of(codes);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
        const std::optional<long long> c = int_value_of(PyList_GET_ITEM(all.get(), i));
        if (c && *c != 0) return c;
    }
    return std::nullopt;
}

// transferProcessData(self, ports, pdOut, stat): read, then write; a refused write raises.
py::object transfer(Args& a) {
    py::handle self = a[0];
    Ref read = call_kw(self, "readProcessData", {a[1], a[3]});
    Ref codes = call_kw(self, "writeProcessData", {a[1], a[2], a[3]});
    if (const std::optional<long long> c = first_refusal(codes)) {
        const std::string msg = "Request failed for " + address_of(self) + ": Process data write refused (" +
                                std::to_string(*c) + ")";
        raise_named("RequestException", {text_ref(msg), int_ref(*c)});
    }
    return std::move(read).object();
}

py::object streaming_spec(Args&) {
    Ref platform = Ref::steal(PyImport_ImportModule("platform"));
    Ref name = call_kw(platform, "system", {});
    const bool windows = PyUnicode_Check(name.get()) && str_of(name, "system") == "Windows";
    return py::make_tuple(2147483647, 1, -1, windows ? 50 : 3);
}

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
py::object stream_start(Args& a) {
    py::handle self = a[0];
    Ref spec = call_kw(self, "getStreamingSpec", {});
    std::vector<py::object> four = unpack(spec, 4);
    Ref s0 = Ref::from(std::move(four[0])), s1 = Ref::from(std::move(four[1])), s2 = Ref::from(std::move(four[2])),
        s3 = Ref::from(std::move(four[3]));
    Ref sample = a.size() > 2 ? Ref::borrow(a[2]) : int_ref(100);
    Ref res = call_kw(self, "_checkStreamSetup", {sample, s1, s0, s2, s3, arg_or_none(a, 3)});
    std::vector<py::object> three = unpack(res, 3);
    Ref dt = Ref::from(std::move(three[0])), scale = Ref::from(std::move(three[1])),
        timed = Ref::from(std::move(three[2]));
    if (!is_true(timed)) raise_named("NotSupportedError", {text_ref("REST: only SW streaming available")});
    Ref product = Ref::steal(PyNumber_Multiply(dt.get(), scale.get()));
    return py::make_tuple(-1, std::move(product).object());
}

[[noreturn]] py::object not_supported(Args&) { raise_named("NotSupportedError", {}); }

}  // namespace pd_ops

void add_rest_pd_ops(family::Bodies& b) {
    using namespace pd_ops;
    b["_readProcessData"] = read_core_op;
    b["_writeProcessData"] = write_core_op;
    // readProcessData(self, ports, stat, noLock=False)
    b["readProcessData"] = [](Args& a) { return read_core(a[0], a[1], 0, false, false); };
    b["getWriteProcessData"] = [](Args& a) { return read_core(a[0], a[1], 0, true, false); };
    b["readDigitalInput"] = [](Args& a) { return read_core(a[0], a[1], 1, false, false); };
    b["getWriteDigitalOutput"] = [](Args& a) { return read_core(a[0], a[1], 1, true, false); };
    b["readSioInput"] = [](Args& a) { return read_core(a[0], a[1], 0, false, true); };
    b["getWriteSioOutput"] = [](Args& a) { return read_core(a[0], a[1], 0, true, true); };
    b["getStatusPdInvalid"] = status_pd_invalid;
    // writeProcessData(self, ports, pdOut, stat)
    b["writeProcessData"] = [](Args& a) { return write_core(a[0], a[1], a[2], Py_None, pd_valid(a[0]), Py_None); };
    b["writeDigitalOutput"] = [](Args& a) { return write_core(a[0], a[1], Py_None, a[2], Py_None, Py_None); };
    b["writeSioOutput"] = [](Args& a) { return write_core(a[0], a[1], a[2], Py_None, pd_valid(a[0]), Py_True); };
    b["transferProcessData"] = transfer;
    b["getStreamingSpec"] = streaming_spec;
    b["streamProcessDataStartCmd"] = stream_start;
    b["parseStreamProcessDataCmd"] = not_supported;
    b["streamProcessDataStopCmd"] = not_supported;
}

}  // namespace tv::rest
