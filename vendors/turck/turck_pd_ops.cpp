// Process data and pins through the two process-data images, and multi-data access.
#include "vendors/module/util.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/link_lock.hpp"
#include "common/family/master_ports.hpp"
#include "vendors/turck/turck_ops.hpp"

#include <set>

namespace tv::turck {

namespace pd_ops {

constexpr long long MD_DEVICE = 1, MD_RAW = 2, MD_PROCESS_DATA = 16, MD_DIGITAL_IO = 32, RW_MASK = 252;
constexpr long long READ_PD = 20, READ_DI = 36, WRITE_PD = 24, WRITE_DO = 40;

// One port given as an int, as the framework's own `_parsePorts(ports)` makes it: a negative one counts from
// the last port. Null while `_parsePorts` is not the framework's own.
Ref port_parsed(py::handle self, py::handle port) {
    static family::OwnSite site("_parsePorts");
    static PyObject* own = nullptr;
    if (!own) own = family::own_function(family::framework_class("IoddMasterDriver"), site.name());
    if (!site.is_own(self, own)) return Ref();
    Ref n = held(self, kNumPorts);
    Ref index = Ref::steal(PyNumber_Index(n.get()));
    const long long total = PyLong_AsLongLong(index.get());
    if (total == -1 && PyErr_Occurred()) throw py::error_already_set();
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
    return !overflow && v < 0 && v >= -total ? int_ref(v + total) : Ref::borrow(port);
}

// The same as the list `_parsePorts` gives.
Ref one_port(py::handle self, py::handle port) {
    Ref p = port_parsed(self, port);
    if (!p) return Ref();
    Ref list = Ref::steal(PyList_New(1));
    PyList_SET_ITEM(list.get(), 0, p.handle().inc_ref().ptr());
    return list;
}

// `_parsePorts(ports[, data])` as a private list, every port checked against 0..numPorts-1.
Ref parsed_ports(py::handle self, py::handle ports, py::handle data = py::handle()) {
    Ref list = !data && PyLong_CheckExact(ports.ptr()) ? one_port(self, ports) : Ref();
    if (!list) list = family::master_parse_ports(self, ports, data);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) checked_port(self, PyList_GET_ITEM(list.get(), i));
    return list;
}

std::set<long long> port_set(py::handle list) {
    std::set<long long> s;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.ptr()); ++i) s.insert(family::int_of(PyList_GET_ITEM(list.ptr(), i), "port"));
    return s;
}

uint8_t selector(py::handle idx) {
    if (PyBytes_CheckExact(idx.ptr()) && PyBytes_GET_SIZE(idx.ptr()) > 0)
        return static_cast<uint8_t>(PyBytes_AS_STRING(idx.ptr())[0]);
    const Bytes b = family::bytes_of(idx, "idx");
    if (b.empty()) throw Error("IndexError", "index out of range");
    return b[0];
}

Ref bytearray(ByteSpan b) {
    return Ref::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size())));
}

bool single(py::handle self, py::handle ret, py::handle ports) { return family::master_single_port_ret(self, ret, ports); }

Ref read_all_pd_data(py::handle self, uint8_t sel) {
    Bytes g = {sel, 0x10, 0x44};
    Ref gom = family::bytes_ref(g);
    Ref data = call(self, "_readGom", {gom});
    if (sel == 0x38) hold(self, kOutputCache, data);
    return data;
}

py::object read_all(Args& a) {
    py::handle self = a[0], ports = a[1], stat = a[2], pdPorts = a[3];
    const uint8_t sel = selector(a[4]);
    const double t0 = family::wall_seconds();
    Ref wports = parsed_ports(self, ports);
    Ref raw = call(self, "_readAllPdData", {a[4]});
    add_duration(stat, t0);
    const Bytes data = family::bytes_of(raw, "image");
    const std::set<long long> wanted = port_set(wports);
    const Py_ssize_t count = PyList_GET_SIZE(wports.get());
    Ref pdin = Ref::steal(PyList_New(0)), sin = Ref::steal(PyList_New(0)), din = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < count; ++i) {
        Ref e = bytearray({});
        PyList_Append(pdin.get(), e.get());
        Ref z = int_ref(0);
        PyList_Append(sin.get(), z.get());
        PyList_Append(din.get(), z.get());
    }
    if (data.empty()) throw Error("IndexError", "index out of range");
    std::size_t offs = sel == 0x37 ? 4 : 2;
    unsigned ddin = data[0];
    const bool want_pd = truth(pdPorts);
    Py_ssize_t i = 0;
    const long long n = num_ports(self);
    for (long long p = 0; p < n; ++p) {
        const std::size_t offs2 = offs + 32;
        const bool in = wanted.count(p) > 0;
        Ref pr = int_ref(p);
        if (in && want_pd) {
            const int has = PySequence_Contains(pdPorts.ptr(), pr.get());
            if (has < 0) throw py::error_already_set();
            if (has) {
                Ref lens = held(self, kPdInLen);
                Ref len = Ref::steal(PyObject_GetItem(lens.get(), pr.get()));
                if (len.is_none()) {
                    Ref page = call(self, "readPage1", {pr, Py_None, Py_True});
                    len = Ref::steal(PySequence_GetItem(page.get(), 1));
                }
                std::size_t end = offs2;
                if (!len.is_none()) {
                    const long long l = family::int_of(len, "pdInLen");
                    end = l < 0 ? offs : offs + static_cast<std::size_t>(l);
                }
                const std::size_t from = std::min(offs, data.size()), to = std::max(from, std::min(end, data.size()));
                Ref v = bytearray(ByteSpan(data).subspan(from, to - from));
                PyList_SetItem(pdin.get(), i, v.handle().inc_ref().ptr());
            }
        }
        if (in && i < count) {
            Ref s = int_ref(ddin & 1);
            PyList_SetItem(sin.get(), i, s.handle().inc_ref().ptr());
            ddin >>= 1;
            Ref d = int_ref(ddin & 1);
            PyList_SetItem(din.get(), i, d.handle().inc_ref().ptr());
            ddin >>= 1;
            ++i;
        } else {
            ddin >>= 2;
        }
        offs = offs2;
    }
    if (single(self, pdin, ports)) {
        return py::make_tuple(py::reinterpret_borrow<py::object>(PyList_GET_ITEM(pdin.get(), 0)),
                              py::reinterpret_borrow<py::object>(PyList_GET_ITEM(sin.get(), 0)),
                              py::reinterpret_borrow<py::object>(PyList_GET_ITEM(din.get(), 0)));
    }
    return py::make_tuple(py::reinterpret_borrow<py::object>(pdin.handle()), py::reinterpret_borrow<py::object>(sin.handle()),
                          py::reinterpret_borrow<py::object>(din.handle()));
}

py::object read_pd(Args& a) {
    py::handle self = a[0], ports = a[1], stat = a[2];
    const uint8_t sel = selector(a[4]);
    auto entry_of = [&](py::handle port) -> Ref {
        Ref modes = held(self, kPortModes);
        Ref mode = Ref::steal(PyObject_GetItem(modes.get(), port.ptr()));
        if (family::mode_inactive(mode)) return bytearray({});
        const long long p = family::int_of(port, "port");
        Ref st = stat_of(self, p);
        const Bytes b = read_object_bytes(self, Bytes{sel, 0x00, 0x3C}, st, p, "process data");
        return bytearray(b.empty() ? ByteSpan() : ByteSpan(b).subspan(1));
    };
    // One port given as an int: its value, with no list made where the framework's own operations decide.
    if (Ref port = PyLong_CheckExact(ports.ptr()) ? port_parsed(self, ports) : Ref()) {
        checked_port(self, port.handle());
        Ref entry = entry_of(port.handle());
        if (family::single_port_ret_own(self)) return std::move(entry).object();
        Ref ret = Ref::steal(PyList_New(1));
        PyList_SET_ITEM(ret.get(), 0, entry.handle().inc_ref().ptr());
        if (single(self, ret, ports)) return std::move(entry).object();
        return std::move(ret).object();
    }
    Ref check = parsed_ports(self, ports);
    const Py_ssize_t n = PyList_GET_SIZE(check.get());
    if (n >= 2 && sel == 0x07) {
        Ref all = call(self, "readAllPDin", {check, stat, check});
        return Ref::steal(PySequence_GetItem(all.get(), 0)).object();
    }
    Ref ret = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref entry = entry_of(PyList_GET_ITEM(check.get(), i));
        PyList_Append(ret.get(), entry.get());
    }
    if (single(self, ret, ports)) return Ref::borrow(PyList_GET_ITEM(ret.get(), 0)).object();
    return std::move(ret).object();
}

long long length_of(py::handle v) {
    const Py_ssize_t n = PyObject_Length(v.ptr());
    if (n < 0) throw py::error_already_set();
    return n;
}

Ref extract(py::handle self, py::handle data, long long index, bool islist, long long n) {
    Ref i = int_ref(index), len = int_ref(n);
    return call(self, "extractData", {data, i, family::flag(islist), len});
}

py::object write_all(Args& a) {
    py::handle self = a[0], portsPd = a[1], pdOut = a[2], portsDo = a[3], sout = a[4], dout = a[5], stat = a[6];
    Ref lock = held(self, kOutputLock);
    // The result is held as a `Ref`: a thread that the interpreter's end unwinds on its way out must not drop it.
    return family::link_turn_locked(lock, [self] { return link_seconds(self); }, link_timed_out, [&]() -> Ref {
        const double t0 = family::wall_seconds();
        const bool pdl = family::is_list(pdOut), sol = family::is_list(sout), dol = family::is_list(dout);
        const long long npd = pdl ? length_of(pdOut) : 0, nso = sol ? length_of(sout) : 0, ndo = dol ? length_of(dout) : 0;
        Ref pdports = parsed_ports(self, portsPd, pdOut);
        Ref doports = parsed_ports(self, portsDo, dout);
        const std::set<long long> pds = port_set(pdports), dos = port_set(doports);
        Ref cache = held(self, kOutputCache);
        Ref raw = truth(cache) ? std::move(cache) : call(self, "_readAllPdData", {Ref::from(py::bytes("\x38", 1))});
        const Bytes data = family::bytes_of(raw, "output image");
        if (data.empty()) throw Error("IndexError", "index out of range");
        long long ipd = 0, ido = 0;
        unsigned long long di = 0;
        Bytes pdata;
        std::size_t offs = 2;
        unsigned dix = data[0];
        const long long n = num_ports(self);
        auto cached_slot = [&] {
            const std::size_t from = std::min(offs, data.size()), to = std::min(offs + 32, data.size());
            return Bytes(data.begin() + from, data.begin() + to);
        };
        for (long long p = 0, bit = 0; p < n; ++p, bit += 2) {
            if (dos.count(p)) {
                bool d = dix & 2, s = dix & 1;
                if (!family::none(dout)) {
                    Ref v = extract(self, dout, ido, dol, ndo);
                    d = is_true(v);
                }
                if (!family::none(sout)) {
                    Ref v = extract(self, sout, ido, sol, nso);
                    s = is_true(v);
                }
                const unsigned long long bits = (s ? 1 : 0) + 2 * (d ? 1 : 0);
                if (bits && 2 * p >= 8) throw Error("OverflowError", "int too big to convert");
                di |= bits << (2 * p);
                ++ido;
            } else if (bit < 8) {
                di |= static_cast<unsigned long long>(dix & 3) << bit;
            }
            Bytes slot;
            if (pds.count(p) && !family::none(pdOut)) {
                Ref v = extract(self, pdOut, ipd, pdl, npd);
                const Bytes value = family::bytes_of(v, "process data");
                if (value.size() > 32)
                    throw Error("DriverException", "Process data out too long: " + std::to_string(value.size()) + " bytes (max. 32)");
                slot = out_slot(value);
                ++ipd;
            } else {
                slot = cached_slot();
                if (pds.count(p)) ++ipd;
            }
            pdata.insert(pdata.end(), slot.begin(), slot.end());
            offs += 32;
            dix >>= 2;
        }
        if (di > 255) throw Error("OverflowError", "int too big to convert");
        Bytes image = {static_cast<uint8_t>(di), 0x00};
        image.insert(image.end(), pdata.begin(), pdata.end());
        Ref gom = gom_ref("38 10 44");
        Ref img = family::bytes_ref(image);
        Ref ret = call(self, "_writeGom", {gom, img});
        hold(self, kOutputCache, img);
        add_duration(stat, t0);
        family::pause_seconds(0.01);
        return int_ref(truth(ret) ? 1 : 0);
    }).object();
}

Ref element(py::handle tuple, Py_ssize_t i) { return Ref::steal(PySequence_GetItem(tuple.ptr(), i)); }

// ---- multi-data ----

Ref device_port(py::handle iodd) {
    Ref ports = attr(iodd, "port");
    return Ref::steal(PySequence_GetItem(ports.get(), 1));
}

Ref entry_ports(py::handle self, long long func, py::handle arg) {
    if (func & MD_DEVICE) {
        Ref l = Ref::steal(PyList_New(0));
        Ref p = device_port(arg);
        PyList_Append(l.get(), p.get());
        return parsed_ports(self, l);
    }
    return parsed_ports(self, arg);
}

py::object prepare(Args& a) {
    py::handle self = a[0];
    const long long func = family::int_of(a[1], "func");
    if (!(func & (MD_PROCESS_DATA | MD_DIGITAL_IO))) throw Error("DriverException", "Function not supported for multi data by this master");
    if (a.nvarargs() < 1) throw Error("TypeError", "prepareMultiData needs the ports or the device");
    Ref ports = entry_ports(self, func, a.vararg(0));
    if ((func & RW_MASK) == READ_PD) call(self, "_checkPdInLen", {ports});
    Ref coll = Ref::borrow(a[2]);
    if (coll.is_none()) coll = Ref::from(py::make_tuple(py::set(), py::set(), py::set()));
    Ref target = element(coll, (func & MD_PROCESS_DATA) ? 0 : 2);
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) call(target, "add", {PyList_GET_ITEM(ports.get(), i)});
    return py::make_tuple(py::list(), py::reinterpret_borrow<py::object>(coll.handle()));
}

void append_under(py::handle result, const char* key, py::handle value) {
    PyObject* l = PyDict_GetItemString(result.ptr(), key);
    if (!l) {
        Ref nl = Ref::steal(PyList_New(0));
        PyDict_SetItemString(result.ptr(), key, nl.get());
        l = nl.get();
    }
    if (PyList_Append(l, value.ptr()) < 0) throw py::error_already_set();
}

void flatten(py::handle result) {
    Ref items = Ref::steal(PyDict_Items(result.ptr()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        PyObject* kv = PyList_GET_ITEM(items.get(), i);
        PyObject* v = PyTuple_GET_ITEM(kv, 1);
        if (PyList_Check(v) && PyList_GET_SIZE(v) == 1) PyDict_SetItem(result.ptr(), PyTuple_GET_ITEM(kv, 0), PyList_GET_ITEM(v, 0));
    }
}

struct Entry {
    long long func;
    Ref arg;
};

std::vector<Entry> entries_of(py::handle coll) {
    Ref list = Ref::steal(PySequence_List(coll.ptr()));
    std::vector<Entry> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(list.get()); ++i) {
        py::handle e = PyList_GET_ITEM(list.get(), i);
        Ref f = element(e, 0);
        Ref arg = element(e, 2);
        out.push_back({family::int_of(f, "func"), std::move(arg)});
    }
    return out;
}

py::object read_multi(Args& a) {
    py::handle self = a[0];
    std::vector<Entry> entries = entries_of(a[1]);
    Ref stat = stat_of(self, -1);
    Ref pdset = element(a[2], 0);
    Ref all = call(self, "readAllPDin", {Py_None, stat, pdset});
    Ref pdin = element(all, 0), din = element(all, 2);
    Ref result = Ref::steal(PyDict_New());
    for (Entry& e : entries) {
        const long long kind = e.func & RW_MASK;
        Ref ports = entry_ports(self, e.func, e.arg);
        const char* key;
        py::handle source;
        if (kind == READ_PD) {
            key = "processData";
            source = pdin;
        } else if (kind == READ_DI) {
            key = "digitalInput";
            source = din;
        } else {
            Ref cls = Ref::from(halvix().attr("NotImplementedYet"));
            Ref exc = family::call_fn(cls, {});
            raise(exc);
        }
        Ref value = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
            Ref v = Ref::steal(PyObject_GetItem(source.ptr(), PyList_GET_ITEM(ports.get(), i)));
            PyList_Append(value.get(), v.get());
        }
        if ((e.func & MD_DEVICE) && kind == READ_PD && !(e.func & MD_RAW)) value = call(e.arg, "_readProcessData", {}, {{"data", value}});
        append_under(result, key, value);
    }
    flatten(result);
    return std::move(result).object();
}

py::object write_multi(Args& a) {
    py::handle self = a[0], values = a[3];
    std::vector<Entry> entries = entries_of(a[1]);
    Ref stat = stat_of(self, -1);
    Ref pd = Ref::borrow(Py_None), dout = Ref::borrow(Py_None);
    {
        Ref k = text("processData");
        Ref v = call(values, "get", {k});
        if (truth(v) && !family::is_list(v)) {
            Ref l = Ref::steal(PyList_New(0));
            PyList_Append(l.get(), v.get());
            pd = std::move(l);
        } else {
            pd = std::move(v);
        }
        Ref k2 = text("digitalOutput");
        dout = call(values, "get", {k2});
    }
    // Only the ports of write entries are written; values go by ascending port, as in the image.
    std::set<long long> wpd, wdo;
    for (Entry& e : entries) {
        const long long kind = e.func & RW_MASK;
        if (kind != WRITE_PD && kind != WRITE_DO) {
            Ref cls = Ref::from(halvix().attr("NotImplementedYet"));
            Ref exc = family::call_fn(cls, {});
            raise(exc);
        }
        Ref ports = entry_ports(self, e.func, e.arg);
        for (long long p : port_set(ports)) (kind == WRITE_PD ? wpd : wdo).insert(p);
    }
    Ref result = Ref::steal(PyDict_New());
    for (Entry& e : entries) {
        const long long kind = e.func & RW_MASK;
        if (kind == WRITE_PD && (e.func & MD_DEVICE) && !(e.func & MD_RAW)) {
            Ref sel = call(e.arg, "getProcessDataSelection");
            if (!is_true(sel)) call(e.arg, "selectProcessData");
            Ref port = device_port(e.arg);
            const long long pos = std::distance(wpd.begin(), wpd.find(family::int_of(port, "port")));
            Ref at = int_ref(pos);
            Ref old = Ref::steal(PyObject_GetItem(pd.get(), at.get()));
            Ref conv = call(e.arg, "_parseProcessDataOut", {old});
            if (PyObject_SetItem(pd.get(), at.get(), conv.get()) < 0) throw py::error_already_set();
        }
        Ref zero = int_ref(0);
        append_under(result, kind == WRITE_PD ? "processData" : "digitalOutput", zero);
    }
    Ref pdl = Ref::steal(PyList_New(0)), dol = Ref::steal(PyList_New(0));
    for (long long p : wpd) {
        Ref r = int_ref(p);
        PyList_Append(pdl.get(), r.get());
    }
    for (long long p : wdo) {
        Ref r = int_ref(p);
        PyList_Append(dol.get(), r.get());
    }
    call(self, "writeAllPDout", {pdl, pd, dol, Py_None, dout, stat});
    flatten(result);
    return std::move(result).object();
}

}  // namespace pd_ops

void add_pd_ops(Bodies& b) {
    using namespace pd_ops;
    b["readAllPDin"] = read_all;
    b["readProcessData"] = read_pd;
    b["writeAllPDout"] = write_all;
    b["_readAllPdData"] = [](Args& a) -> py::object { return read_all_pd_data(a[0], selector(a[1])).object(); };
    b["_checkPdInLen"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref ports = Ref::steal(PySequence_List(a[1].ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
            Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), i));
            Ref lens = held(self, kPdInLen);
            Ref len = Ref::steal(PyObject_GetItem(lens.get(), p.get()));
            if (len.is_none()) call(self, "readPage1", {p, Py_None, Py_True});
        }
        return py::none();
    };
    b["writeProcessData"] = [](Args& a) -> py::object {
        Ref empty = Ref::steal(PyList_New(0));
        call(a[0], "writeAllPDout", {a[1], a[2], empty, Py_None, Py_None, a[3]});
        return py::int_(0);
    };
    b["transferProcessData"] = [](Args& a) -> py::object {
        Ref ret = call(a[0], "readProcessData", {a[1], a[3]});
        call(a[0], "writeProcessData", {a[1], a[2], a[3]});
        return std::move(ret).object();
    };
    b["getWriteProcessData"] = [](Args& a) -> py::object {
        Ref idx = Ref::from(py::bytes("\x08", 1));
        return call(a[0], "readProcessData", {a[1], a[2]}, {{"idx", idx}}).object();
    };
    b["readDigitalInput"] = [](Args& a) -> py::object { return element(call(a[0], "readAllPDin", {a[1], a[2]}), 2).object(); };
    b["readSioInput"] = [](Args& a) -> py::object { return element(call(a[0], "readAllPDin", {a[1], a[2]}), 1).object(); };
    b["getWriteDigitalOutput"] = [](Args& a) -> py::object {
        Ref idx = Ref::from(py::bytes("\x38", 1));
        return element(call(a[0], "readAllPDin", {a[1], a[2]}, {{"idx", idx}}), 2).object();
    };
    b["getWriteSioOutput"] = [](Args& a) -> py::object {
        Ref idx = Ref::from(py::bytes("\x38", 1));
        return element(call(a[0], "readAllPDin", {a[1], a[2]}, {{"idx", idx}}), 1).object();
    };
    b["writeDigitalOutput"] = [](Args& a) -> py::object {
        Ref empty = Ref::steal(PyList_New(0));
        return call(a[0], "writeAllPDout", {empty, Py_None, a[1], Py_None, a[2], a[3]}).object();
    };
    b["writeSioOutput"] = [](Args& a) -> py::object {
        Ref empty = Ref::steal(PyList_New(0));
        return call(a[0], "writeAllPDout", {empty, Py_None, a[1], a[2], Py_None, a[3]}).object();
    };
    b["prepareMultiData"] = prepare;
    b["readMultiData"] = read_multi;
    b["writeMultiData"] = write_multi;
    b["multiDataCapabilities"] = [](Args&) -> py::object {
        Ref caps = attr(class_of("IoddMasterDriver"), "MultiDataCapabilities");
        py::handle c = caps;
        return py::make_tuple(c.attr("READ_PROCESSDATA"), c.attr("READ_DIGITAL_INPUT"), c.attr("WRITE_PROCESSDATA"),
                              c.attr("WRITE_DIGITAL_OUTPUT"), c.attr("MULTI_PORT"));
    };
}

}  // namespace tv::turck
