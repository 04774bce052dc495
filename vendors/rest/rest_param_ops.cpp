// Device identification, ISDU read and write, and block parameterisation.
#include "vendors/rest/rest_master_ops.hpp"
#include "common/family/master_ports.hpp"

namespace tv::rest {

namespace param_ops {

using namespace family;

Ref list_of(py::handle v) { return Ref::steal(PySequence_List(v.ptr())); }
void append(const Ref& list, py::handle v) {
    if (PyList_Append(list.get(), v.ptr()) < 0) throw py::error_already_set();
}

// getDeviceInfo(self, ports=None, identIndexes=..., logger=None)
py::object get_device_info(Args& a) {
    py::handle self = a[0], ports = arg_or_none(a, 1);
    Ref result = Ref::steal(PyList_New(0));
    Ref parsed = call_kw(self, "_parsePorts", {ports});
    Ref plist = list_of(parsed);
    const std::string address = address_of(self);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plist.get()); ++i) {
        Ref port = Ref::borrow(PyList_GET_ITEM(plist.get(), i));
        Ref entry = new_dict();
        const std::string adr = dev_adr_of(port) + "identification";
        std::string failure;
        Ref failure_error;
        bool failed = false;
        try {
            Ref stat = stat_of(self, port);
            entry = master_request(self, adr, stat);
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
            failed = true;
            failure_error = Ref::borrow(e.value());
        } catch (const Error& e) {
            failed = true;
            failure = e.what();
        }
        // The text once the failure is gone: it may be Python code, as the logger is.
        if (failure_error) failure = loose_text(failure_error);
        if (failed)
            log_debug(address + ", port " + loose_text(port) + ": read device info: " + failure);
        append(result, entry);
    }
    if (PyList_GET_SIZE(result.get()) == 1 && !is_list(ports)) return Ref::borrow(PyList_GET_ITEM(result.get(), 0)).object();
    return std::move(result).object();
}

std::string param_path(py::handle self, py::handle port, py::handle index, py::handle sub) {
    // A port number must be one of the master's; a text is a device alias and goes into the path as it is.
    if (PyLong_Check(port.ptr()) && !get_attr(self, attr_name("numPorts")).is_none()) checked_port(self, port);
    long long s = 0;
    if (!none(sub)) {
        if (!PyIndex_Check(sub.ptr()))
            throw Error("TypeError", std::string("subIdx must be an integer, not ") + Py_TYPE(sub.ptr())->tp_name);
        const std::optional<long long> v = index_value(sub);
        if (!v) throw Error("OverflowError", "subIdx out of range");
        s = *v;
        if (s < 0 || s > 255)
            throw Error("ValueError", "subIdx out of range: " + std::to_string(s) + " (valid: 0..255)");
    }
    return dev_adr_of(port) + param_adr(index_word(index), s);
}

// read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)
py::object read(Args& a) {
    py::handle self = a[0], port = a[1];
    py::handle sub = a.size() > 3 ? a[3] : py::handle(Py_None);
    py::handle iodd = arg_or_none(a, 5);
    const std::string adr = param_path(self, port, a[2], sub) + kFormat;
    Ref stat = a.size() > 4 && !none(a[4]) && is_true(a[4]) ? Ref::borrow(a[4]) : stat_of(self, port);
    Ref reply = master_request(self, adr, stat, {{"iodd", iodd}});
    return reply_bytes(self, reply, reply, false).object();
}

// write(self, port, index, subIdx, data, stat, iodd=None): 0, or the code of the refusal (never 0).
py::object write(Args& a) {
    py::handle self = a[0], port = a[1], data = a[4];
    py::handle iodd = arg_or_none(a, 6);
    const std::string adr = param_path(self, port, a[2], a[3]);
    Ref stat = !none(a[5]) && is_true(a[5]) ? Ref::borrow(a[5]) : stat_of(self, port);
    Ref path = text_ref(adr);
    const std::optional<long long> code =
        request_code_of([&] { call_kw(self, "_setTlgValue", {path, stat, data}, {{"iodd", iodd}}); });
    if (!code) return py::int_(0);
    return py::int_(*code == 0 ? -1 : *code);
}

// ---- block parameterisation ----

constexpr long long DEVICE = 1, RAW = 2, READ = 4, WRITE = 8, RW_MASK = 252;

[[noreturn]] void driver_error(const char* text) { throw Error("DriverException", text); }

long long func_of(py::handle f) {
    const std::optional<long long> v = int_value_of(f);
    if (!v) throw Error("TypeError", std::string("func must be an integer, not ") + Py_TYPE(f.ptr())->tp_name);
    return *v;
}

// The single port of an entry (function code, arguments), or none for an empty selection.
std::optional<Ref> entry_port(py::handle self, py::handle func, py::handle args, bool check_single) {
    Ref pd = call_kw(self, "_getMultiDataPort", {func, args});
    std::vector<py::object> two = unpack(pd, 2);
    Ref ports = Ref::from(std::move(two[0]));
    Ref parsed = call_kw(self, "_parsePorts", {ports});
    Ref plist = list_of(parsed);
    if (check_single && PyList_GET_SIZE(plist.get()) > 1) driver_error("Multi port access not supported");
    if (PyList_GET_SIZE(plist.get()) == 0) return std::nullopt;
    return Ref::borrow(PyList_GET_ITEM(plist.get(), 0));
}

Ref arg_item(py::handle args, Py_ssize_t i) { return Ref::steal(PySequence_GetItem(args.ptr(), i)); }

bool equal(py::handle a, py::handle b) { return compare(a, b, Py_EQ); }

// subindex of an identifier; 0 when absent.
Ref sub_of(py::handle ident) {
    Ref s = member_or_none(ident, "subIndex");
    return s.is_none() ? int_ref(0) : std::move(s);
}

// prepareMultiData(self, func, globalColl, *args)
py::object prepare(Args& a) {
    py::handle self = a[0], func = a[1], gc = a[2];
    // The entry arguments come as one tuple.
    Ref args = Ref::steal(PyTuple_New(a.nvarargs()));
    for (Py_ssize_t i = 0; i < a.nvarargs(); ++i) {
        Py_INCREF(a.vararg(i).ptr());
        PyTuple_SET_ITEM(args.get(), i, a.vararg(i).ptr());
    }
    Ref pd = call_kw(self, "_getMultiDataPort", {func, args});
    std::vector<py::object> two = unpack(pd, 2);
    Ref ports = Ref::from(std::move(two[0])), device = Ref::from(std::move(two[1]));
    Ref parsed = call_kw(self, "_parsePorts", {ports});
    Ref plist = list_of(parsed);
    if (PyList_GET_SIZE(plist.get()) > 1) driver_error("Multi port access not supported");
    Ref prepared = Ref::steal(PyList_New(0));
    if (PyList_GET_SIZE(plist.get()) == 0) return py::make_tuple(std::move(prepared).object(), py::reinterpret_borrow<py::object>(gc));
    Ref port = Ref::borrow(PyList_GET_ITEM(plist.get(), 0));
    const long long op = func_of(func) & RW_MASK;
    if (op != READ && op != WRITE) driver_error("Function not supported for multi data by this master");
    Ref index = arg_item(args, 1), sub = arg_item(args, 2);
    Ref direction = text_ref(op == READ ? "read" : "write");
    Ref entries, body, params, coll;
    if (none(gc) || !is_true(gc)) {
        entries = Ref::steal(PyList_New(0));
        params = Ref::steal(PyList_New(0));
        body = new_dict();
        put(body, "direction", direction);
        put(body, "parameters", params);
        coll = Ref::steal(PyList_New(0));
        append(coll, entries);
        append(coll, body);
    } else {
        coll = Ref::borrow(gc);
        entries = arg_item(gc, 0);
        body = arg_item(gc, 1);
        params = member(body, "parameters");
        Ref have = member(body, "direction");
        if (!equal(have, direction)) driver_error("Mixing methods not allowed");
        Ref all = list_of(entries);
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
            Ref entry = Ref::borrow(PyList_GET_ITEM(all.get(), i));
            std::vector<py::object> fa = unpack(entry, 2);
            Ref f = Ref::from(std::move(fa[0])), args_i = Ref::from(std::move(fa[1]));
            std::optional<Ref> p = entry_port(self, f, args_i, false);
            if (!p || !equal(*p, port)) driver_error("Multi port access not supported");
        }
    }
    if (!none(device) && PyUnicode_Check(index.get())) {
        Ref var = call_kw(device, "_getVarEx", {index, sub});
        Ref def = arg_item(var, 0);
        sub = arg_item(var, 1);
        index = member(def, "index");
    }
    Ref ident = new_dict();
    put(ident, "index", index);
    if (!none(sub) && is_true(sub)) put(ident, "subIndex", sub);
    Ref param = new_dict();
    put(param, "identifier", ident);
    if (op == WRITE) {
        Ref content = new_dict();
        put(content, "value", Py_None);
        put(param, "content", content);
    }
    append(params, param);
    Ref pair = Ref::steal(PyTuple_Pack(2, func.ptr(), args.get()));
    append(entries, pair);
    return py::make_tuple(std::move(prepared).object(), std::move(coll).object());
}

struct Coll {
    Ref entries, body, params;
};

Coll collection(py::handle gc, const char* direction, const char* refusal) {
    Coll c;
    c.entries = arg_item(gc, 0);
    c.body = arg_item(gc, 1);
    Ref have = member(c.body, "direction");
    Ref want = text_ref(direction);
    if (!equal(have, want)) driver_error(refusal);
    c.params = member(c.body, "parameters");
    return c;
}

std::string block_path(py::handle self, const Coll& c) {
    Ref first = arg_item(c.entries, 0);
    std::vector<py::object> fa = unpack(first, 2);
    Ref f = Ref::from(std::move(fa[0])), args = Ref::from(std::move(fa[1]));
    std::optional<Ref> port = entry_port(self, f, args, false);
    if (!port) throw Error("IndexError", "list index out of range");
    return dev_adr_of(*port) + "blockparametrization" + kFormat;
}

Ref result_key(py::handle args) {
    Ref index = arg_item(args, 1), sub = arg_item(args, 2);
    Ref zero = int_ref(0);
    if (equal(sub, zero)) return index;
    return Ref::steal(PyTuple_Pack(2, index.get(), sub.get()));
}

// readMultiData(self, coll, globalColl)
py::object read_multi(Args& a) {
    py::handle self = a[0];
    Ref stat = stat_of(self, -1);
    Coll c = collection(a[2], "read", "Is not a read multi data collection");
    const std::string adr = block_path(self, c);
    Ref reply = master_request(self, adr, stat, {{"data", c.body}});
    Ref results = reply_items(self, reply);
    Ref out = new_dict();
    Ref entries = list_of(c.entries), params = list_of(c.params);
    const Py_ssize_t pairs = std::min(PyList_GET_SIZE(entries.get()), PyList_GET_SIZE(params.get()));
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(results.get()); ++r) {
        Ref res = Ref::borrow(PyList_GET_ITEM(results.get(), r));
        Ref ident = reply_field(self, res, "identifier");
        Ref index = reply_field(self, ident, "index"), sub = sub_of(ident);
        Ref result = reply_field(self, res, "result");
        Ref outcome = reply_field(self, result, "parameterExchangeResult");
        Ref value;
        bool failed = false;
        if (equal(outcome, text_ref("READ_SUCCESS"))) {
            Ref content = reply_field(self, result, "content");
            value = reply_field(self, content, "value");
        } else {
            Ref err = reply_field(self, result, "iolinkError");
            Ref code = reply_field(self, err, "code");
            Ref text = member_or_none(err, "text");
            if (none(text) || !is_true(text)) text = Ref::steal(PyObject_Str(code.get()));
            Ref cls = Ref::from(halvix_attr("IOLinkException"));
            value = call(cls, text, code);
            failed = true;
        }
        Ref match;
        for (Py_ssize_t i = 0; i < pairs; ++i) {
            Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
            Ref f = arg_item(entry, 0);
            if ((func_of(f) & RW_MASK) != READ) {
                PyErr_SetNone(PyExc_NotImplementedError);
                throw py::error_already_set();
            }
            Ref pid = member(PyList_GET_ITEM(params.get(), i), "identifier");
            Ref pindex = member(pid, "index"), psub = sub_of(pid);
            if (equal(pindex, index) && equal(psub, sub)) {
                match = std::move(entry);
                break;
            }
        }
        if (!match) continue;
        Ref f = arg_item(match, 0), args = arg_item(match, 1);
        Ref key = result_key(args);
        if (!failed) {
            const long long func = func_of(f);
            if ((func & DEVICE) && !(func & RAW)) {
                Ref dev = arg_item(args, 0);
                value = call_kw(dev, "_readEx", {index, sub}, {{"data", value}});
            } else {
                value = Ref::steal(PyByteArray_FromObject(value.get()));
            }
        }
        Ref table = member_or_none(out, "variable");
        if (table.is_none()) {
            table = new_dict();
            put(out, "variable", table);
        }
        if (PyDict_SetItem(table.get(), key.get(), value.get()) < 0) throw py::error_already_set();
    }
    return std::move(out).object();
}

// The resolved (index, subindex) of an entry's own arguments; a subindex of none counts as 0.
std::pair<Ref, Ref> resolved(py::handle func, py::handle args) {
    Ref index = arg_item(args, 1), sub = arg_item(args, 2);
    if ((func_of(func) & DEVICE) && PyUnicode_Check(index.get())) {
        Ref dev = arg_item(args, 0);
        Ref var = call_kw(dev, "_getVarEx", {index, sub});
        Ref def = arg_item(var, 0);
        sub = arg_item(var, 1);
        index = member(def, "index");
    }
    if (none(sub)) sub = int_ref(0);
    return {std::move(index), std::move(sub)};
}

// writeMultiData(self, coll, globalColl, values, mode)
py::object write_multi(Args& a) {
    py::handle self = a[0];
    Ref stat = stat_of(self, -1);
    Coll c = collection(a[2], "write", "Is not a write multi data collection");
    const std::string adr = block_path(self, c);
    Ref table = member(a[3], "variable");
    Ref entries = list_of(c.entries), params = list_of(c.params);
    const Py_ssize_t pairs = std::min(PyList_GET_SIZE(entries.get()), PyList_GET_SIZE(params.get()));
    for (Py_ssize_t i = 0; i < pairs; ++i) {
        Ref entry = Ref::borrow(PyList_GET_ITEM(entries.get(), i));
        Ref f = arg_item(entry, 0), args = arg_item(entry, 1);
        const long long func = func_of(f);
        if ((func & RW_MASK) != WRITE) continue;
        Ref param = Ref::borrow(PyList_GET_ITEM(params.get(), i));
        Ref pid = member(param, "identifier");
        Ref index = member(pid, "index"), sub = sub_of(pid);
        auto [own_index, own_sub] = resolved(f, args);
        if (!equal(own_index, index) || !equal(own_sub, sub)) driver_error("Write index mismatch. Please contact support!");
        Ref key = result_key(args);
        Ref value = Ref::steal(PyObject_GetItem(table.get(), key.get()));
        if ((func & DEVICE) && !(func & RAW)) {
            Ref dev = arg_item(args, 0);
            Ref enc = call_kw(dev, "_getWriteData", {index, sub, value}, {{"doLog", Py_False}});
            value = arg_item(enc, 0);
        }
        // A byte string, or a sequence of byte values.
        if (!PyObject_CheckBuffer(value.get())) {
            if (PyUnicode_Check(value.get()) || PyLong_Check(value.get()))
                throw Error("TypeError", std::string("value must be bytes or a sequence of byte values, not ") +
                                             Py_TYPE(value.get())->tp_name);
            value = Ref::steal(PyBytes_FromObject(value.get()));
        }
        const Bytes raw = bytes_of(value, "value");
        Ref list = Ref::steal(PyList_New(0));
        for (uint8_t byte : raw) append(list, int_ref(byte));
        Ref content = member(param, "content");
        if (PyObject_SetItem(content.get(), text_ref("value").get(), list.get()) < 0) throw py::error_already_set();
    }
    Ref reply = master_request(self, adr, stat, {{"data", c.body}});
    Ref results = reply_items(self, reply);
    Ref vars = new_dict();
    for (Py_ssize_t r = 0; r < PyList_GET_SIZE(results.get()); ++r) {
        Ref res = Ref::borrow(PyList_GET_ITEM(results.get(), r));
        Ref ident = reply_field(self, res, "identifier");
        Ref index = reply_field(self, ident, "index"), sub = sub_of(ident);
        Ref key = equal(sub, int_ref(0)) ? Ref::borrow(index) : Ref::steal(PyTuple_Pack(2, index.get(), sub.get()));
        Ref result = reply_field(self, res, "result");
        Ref outcome = reply_field(self, result, "parameterExchangeResult");
        Ref code;
        if (equal(outcome, text_ref("WRITE_SUCCESS"))) {
            code = int_ref(0);
        } else {
            Ref err = reply_field(self, result, "iolinkError");
            code = reply_field(self, err, "code");
        }
        if (PyDict_SetItem(vars.get(), key.get(), code.get()) < 0) throw py::error_already_set();
    }
    Ref out = new_dict();
    put(out, "variable", vars);
    return std::move(out).object();
}

// multiDataCapabilities(): (READ, WRITE)
py::object capabilities(Args&) {
    Ref caps = master_attr("MultiDataCapabilities");
    Ref r = get_attr(caps, attr_name("READ")), w = get_attr(caps, attr_name("WRITE"));
    return Ref::steal(PyTuple_Pack(2, r.get(), w.get())).object();
}

}  // namespace param_ops

void add_rest_param_ops(family::Bodies& b) {
    using namespace param_ops;
    b["getDeviceInfo"] = get_device_info;
    b["read"] = read;
    b["write"] = write;
}

void add_rest_multi_ops(family::Bodies& b) {
    using namespace param_ops;
    b["prepareMultiData"] = prepare;
    b["readMultiData"] = read_multi;
    b["writeMultiData"] = write_multi;
    b["multiDataCapabilities"] = capabilities;
}

}  // namespace tv::rest
