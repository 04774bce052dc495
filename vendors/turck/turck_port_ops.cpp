// Port configuration (codec bindings and access), port activation hooks and port identification.
#include "vendors/module/util.hpp"
#include "vendors/turck/turck_ops.hpp"

namespace tv::turck {

namespace port_ops {

const char* const DIAG_OFF[] = {"no", "information", "information + warning", "yes"};
const char* const MAPPING[] = {"direct", "rotate 16 bit", "rotate 32 bit", "rotate all"};

Ref decode(long long pr, long long oe, ByteSpan rec) {
    PortRecordView v;
    try {
        v = decode_record(rec);
    } catch (const OutOfRange&) {
        throw Error("IndexError", "index out of range");
    }
    Ref d = Ref::steal(PyDict_New());
    Ref mode = member("Mode", mode_of_code(v.mode_code));
    family::put(d, "modeCQ", mode);
    Ref dio = member("DioMode", (oe & 2) ? dio::OUTPUT : dio::INPUT);
    family::put(d, "modeDIO", dio);
    Ref rev = text(v.iol10 ? "1.0" : "1.1");
    family::put(d, "iolRev", rev);
    Ref ds = member("DataStorageCfg", ds_of_code(v.ds_code));
    family::put(d, "DS", ds);
    Ref insp = member("InspectionLevel", insp_of_code(v.insp_code));
    family::put(d, "inspLevel", insp);
    Ref vid = int_ref(v.vid), did = int_ref(v.did);
    family::put(d, "vid", vid);
    family::put(d, "did", did);
    family::put(d, "inBytes", Py_None);
    family::put(d, "outBytes", Py_None);
    Ref special = Ref::steal(PyDict_New());
    family::put(special, "manual output reset on overcurrent", family::flag(pr & 2));
    family::put(special, "quickStartup", family::flag(v.quick));
    family::put(special, "diag on PDin invalid", family::flag(v.diag_pd));
    Ref off = text(DIAG_OFF[v.diag_off]), in = text(MAPPING[v.map_in]), out = text(MAPPING[v.map_out]);
    family::put(special, "diag deactivate", off);
    family::put(special, "data mapping PDin", in);
    family::put(special, "data mapping PDout", out);
    family::put(d, "special", special);
    Ref ok = text("ok");
    family::put(d, "status", ok);
    return d;
}

std::optional<long long> opt_int(py::handle v, const char* what) {
    if (family::none(v)) return std::nullopt;
    Ref n = Ref::steal(PyNumber_Index(v.ptr()));
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(n.get(), &overflow);
    if (overflow) throw Error("OverflowError", std::string(what) + " out of range");
    return x;
}

py::object encode(Args& a) {
    py::handle data = a[0];
    if (!PyByteArray_Check(data.ptr())) throw Error("TypeError", "data must be a bytearray");
    RecordEdit e;
    e.mode = opt_int(a[1], "pinCQ");
    e.dio = opt_int(a[2], "pinDIO");
    e.ds = opt_int(a[3], "dsCfg");
    if (!family::none(a[4])) {
        Ref ten = int_ref(16);
        const int eq = PyObject_RichCompareBool(a[4].ptr(), ten.get(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        e.iol10 = eq != 0;
    }
    e.insp = opt_int(a[5], "inspLevel");
    e.vid = opt_int(a[6], "vid");
    e.did = opt_int(a[7], "did");
    Bytes rec = family::bytes_of(data, "data");
    auto write_back = [&] {
        if (PyByteArray_Resize(data.ptr(), static_cast<Py_ssize_t>(rec.size())) < 0) throw py::error_already_set();
        std::copy(rec.begin(), rec.end(), reinterpret_cast<uint8_t*>(PyByteArray_AS_STRING(data.ptr())));
    };
    std::optional<int> code;
    try {
        code = encode_record(rec, e);
    } catch (const NotSupported& x) {
        write_back();
        throw Error("NotSupportedError", x.what());
    } catch (const MissingKey& x) {
        write_back();
        Ref key = a[5] ? Ref::borrow(a[5]) : text(x.what());
        PyErr_SetObject(PyExc_KeyError, key.get());
        throw py::error_already_set();
    } catch (const Overflow& x) {
        write_back();
        throw Error("OverflowError", x.what());
    } catch (const OutOfRange&) {
        throw Error("IndexError", "index out of range");
    }
    write_back();
    Ref c = code ? int_ref(*code) : Ref::borrow(Py_None);
    return py::make_tuple(py::reinterpret_borrow<py::object>(data), py::reinterpret_borrow<py::object>(c.handle()));
}

Ref list_of_none(long long n) {
    Ref l = Ref::steal(PyList_New(0));
    for (long long i = 0; i < n; ++i) PyList_Append(l.get(), Py_None);
    return l;
}

void set_index(py::handle list_owner, const char* name, long long i, py::handle v) {
    Ref l = attr(list_owner, name);
    Ref idx = int_ref(i);
    if (PyObject_SetItem(l.get(), idx.get(), v.ptr()) < 0) throw py::error_already_set();
}

py::object get_port_configs(Args& a) {
    py::handle self = a[0];
    Ref stat = stat_of(self, -1);
    Ref raw = call(self, "_readPortData", {stat, a[1]});
    const Bytes data = family::bytes_of(raw, "port configuration");
    if (data.size() < 6) throw Error("CommException", "Invalid data length: " + repr_text(data));
    if (num_ports(self) <= 0) {
        const long long n = static_cast<long long>((data.size() - 6) / 16);
        Ref nr = int_ref(n);
        hold(self, kNumPorts, nr);
        for (const char* name : {"_portModes", "_dioModes", "_inspLevels"}) {
            Ref l = list_of_none(n);
            family::put_attr(self, name, l);
        }
    }
    const long long n = num_ports(self);
    Ref result = Ref::steal(PyList_New(0));
    Ref cls = class_of("TurckIpMasterDriver");
    for (long long p = 0; p < n; ++p) {
        const long long pr = p < 4 ? data[2] >> (2 * p) : 0, oe = p < 4 ? data[4] >> (2 * p) : 0;
        const std::size_t from = std::min<std::size_t>(data.size(), 6 + 16 * p);
        const std::size_t to = std::min<std::size_t>(data.size(), from + 16);
        Ref rec = family::bytes_ref(ByteSpan(data).subspan(from, to - from));
        Ref prr = int_ref(pr), oer = int_ref(oe);
        Ref d = call(cls, "_decodePortConfig", {prr, oer, rec});
        PyList_Append(result.get(), d.get());
        Ref mode = Ref::steal(PyObject_GetItem(d.get(), text("modeCQ").get()));
        Ref dio = Ref::steal(PyObject_GetItem(d.get(), text("modeDIO").get()));
        set_index(self, "_portModes", p, mode);
        set_index(self, "_dioModes", p, dio);
        Ref insp = Ref::steal(PyObject_GetItem(d.get(), text("inspLevel").get()));
        Ref vid = Ref::steal(PyObject_GetItem(d.get(), text("vid").get()));
        Ref did = Ref::steal(PyObject_GetItem(d.get(), text("did").get()));
        Ref pp = int_ref(p);
        call(self, "_setCachedInspLevel", {pp, insp, vid, did});
    }
    return std::move(result).object();
}

Ref item(py::handle seq, py::handle key) { return Ref::steal(PyObject_GetItem(seq.ptr(), key.ptr())); }

py::object set_port_config(Args& a) {
    py::handle self = a[0], port = a[1];
    {
        Ref cache = attr(self, "_portCache");
        if (!truth(cache)) call(self, "_getNumPorts");
    }
    Ref cache = attr(self, "_portCache");
    Bytes copy = family::bytes_of(cache, "_portCache");
    const long long p = family::int_of(port, "port");
    const long long off = 6 + 16 * p;
    if (p < 0 || off + 3 > static_cast<long long>(copy.size())) throw Error("IndexError", "index out of range");
    const std::size_t end = std::min<std::size_t>(copy.size(), off + 16);
    Ref rec = Ref::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(copy.data() + off), static_cast<Py_ssize_t>(end - off)));
    Ref cls = class_of("TurckIpMasterDriver");
    Ref pair = call(cls, "_encodePortConfig", {rec, a[2], a[3], a[6], a[7], a[8], a[9], a[10]});
    Ref newrec = Ref::steal(PySequence_GetItem(pair.get(), 0));
    Ref code = Ref::steal(PySequence_GetItem(pair.get(), 1));
    const Bytes nr = family::bytes_of(newrec, "record");
    if (nr.size() != end - off) throw Error("ValueError", "port record changed its length");
    std::copy(nr.begin(), nr.end(), copy.begin() + off);
    if (!code.is_none()) {
        const long long c = family::int_of(code, "direction code");
        const long long shift = 2 * p;
        if (shift < 8) {
            if (c < 0 || (c << shift) > 255) throw Error("OverflowError", "direction code out of range");
            copy[4] = static_cast<uint8_t>((copy[4] & (255 - (2 << shift))) | (c << shift));
        }
    }
    Ref object = Ref::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(copy.data()), static_cast<Py_ssize_t>(copy.size())));
    const bool last = truth(a[11]);
    if (last) {
        Ref stat = stat_of(self, -1);
        Ref gom = gom_ref("39 10 44");
        call(self, "_writeGom", {gom, object, stat});
    }
    family::put_attr(self, "_portCache", object);
    call(self, "_updatePortCfg", {port, a[2], a[3], a[11], a[12], a[13]});
    call(self, "_setCachedInspLevel", {port, a[8], a[9], a[10]});
    return py::none();
}

// ---- activation hooks ----

Ref snapshot_list(py::handle v) { return Ref::steal(PySequence_List(v.ptr())); }

py::object read_port_modes(Args& a) {
    py::handle self = a[0];
    Ref cfgs = call(self, "getPortConfigs", {a[1]});
    const long long n = num_ports(self);
    Ref key = text("modeCQ");
    for (long long i = 0; i < n; ++i) {
        Ref idx = int_ref(i);
        Ref cfg = item(cfgs, idx);
        Ref mode = item(cfg, key);
        set_index(self, "_portModes", i, mode);
    }
    return py::none();
}

bool equal(py::handle x, py::handle y) {
    const int eq = PyObject_RichCompareBool(x.ptr(), y.ptr(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return eq != 0;
}

py::object set_port_configs(Args& a) {
    py::handle self = a[0], portMode = a[2], dscfg = a[3], noLock = a[5];
    Ref ports = snapshot_list(a[1]);
    const Py_ssize_t n = PyList_GET_SIZE(ports.get());
    Ref key = text("modeCQ");
    for (bool repeated = false;;) {
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), i));
            const bool last = equal(p, PyList_GET_ITEM(ports.get(), n - 1));
            call(self, "setPortConfig", {p, portMode},
                 {{"dsCfg", dscfg}, {"lastPort", family::flag(last)}, {"noLock", noLock}, {"check", Py_False}});
        }
        Ref cfgs = call(self, "getPortConfigs", {noLock});
        Ref failing;
        for (Py_ssize_t i = 0; i < n && !failing; ++i) {
            Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), i));
            Ref cfg = item(cfgs, p);
            Ref mode = item(cfg, key);
            if (!equal(mode, portMode)) failing = std::move(p);
        }
        if (!failing) return py::none();
        if (!repeated) {
            family::log_debug(family::address_of(self) + ", port " + family::loose_text(failing) + ": repeat port mode setting");
            repeated = true;
            continue;
        }
        family::log_warning(family::address_of(self) + ", port " + family::loose_text(failing) + ": failed setting port mode");
        return py::none();
    }
}

py::object deactivate_ports(Args& a) {
    py::handle self = a[0];
    Ref ports = snapshot_list(a[1]);
    const Py_ssize_t n = PyList_GET_SIZE(ports.get());
    Ref sio = member("Mode", mode::SIO_INPUT);
    Ref b32 = int_ref(32);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref p = Ref::borrow(PyList_GET_ITEM(ports.get(), i));
        const bool last = equal(p, PyList_GET_ITEM(ports.get(), n - 1));
        call(self, "setPortConfig",
             {p, sio, Py_None, b32, b32, Py_None, Py_None, Py_None, Py_None, Py_None, family::flag(last), a[2]},
             {{"check", Py_False}});
    }
    return py::none();
}

py::object is_port_active(Args& a) {
    Ref id = call(a[0], "readIdent", {a[1]});
    Ref did = Ref::steal(PySequence_GetItem(id.get(), 1));
    Ref serial = Ref::steal(PySequence_GetItem(id.get(), 3));
    const bool active = is_true(serial);
    Ref status = text(active ? "OK" : "not connected");
    return py::make_tuple(py::bool_(active), py::reinterpret_borrow<py::object>(did.handle()),
                          py::reinterpret_borrow<py::object>(status.handle()));
}

py::object read_ident(Args& a) {
    py::handle self = a[0];
    const long long port = family::int_of(a[1], "port");
    Ref stat = stat_of(self, port);
    Ref raw = read_gom(self, "0E 00 3C", stat, port);
    Ident id;
    try {
        id = parse_ident(family::bytes_of(raw, "identification"));
    } catch (const OutOfRange&) {
        throw Error("IndexError", "index out of range");
    }
    Ref kavrel = class_of("Kavrel");
    Ref cyc = int_ref(id.cycle);
    Ref parsed = call(kavrel, "parseCycleTimeMs", {cyc});
    Ref ms = Ref::steal(PySequence_GetItem(parsed.get(), 0));
    Ref serial = decode_text(id.serial);
    Ref vid = int_ref(id.vid), did = int_ref(id.did);
    return py::make_tuple(py::reinterpret_borrow<py::object>(vid.handle()), py::reinterpret_borrow<py::object>(did.handle()),
                          py::reinterpret_borrow<py::object>(ms.handle()), py::reinterpret_borrow<py::object>(serial.handle()));
}

}  // namespace port_ops

void add_port_ops(Bodies& b) {
    using namespace port_ops;
    b["_decodePortConfig"] = [](Args& a) -> py::object {
        const long long pr = family::int_of(a[0], "pr"), oe = family::int_of(a[1], "oe");
        return decode(pr, oe, family::bytes_of(a[2], "data")).object();
    };
    b["_encodePortConfig"] = encode;
    b["_readPortData"] = [](Args& a) -> py::object {
        Ref data = read_gom(a[0], "39 10 44", a[1]);
        Ref copy = Ref::steal(PyByteArray_FromObject(data.get()));
        family::put_attr(a[0], "_portCache", copy);
        return std::move(data).object();
    };
    b["getPortConfigs"] = get_port_configs;
    b["getPortConfig"] = [](Args& a) -> py::object {
        Ref all = call(a[0], "getPortConfigs", {a[2]});
        return item(all, a[1]).object();
    };
    b["getPortMode"] = [](Args& a) -> py::object {
        Ref cfg = call(a[0], "getPortConfig", {a[1], a[2]});
        Ref key = text("modeCQ");
        return item(cfg, key).object();
    };
    b["setPortConfig"] = set_port_config;
    b["_activatePorts"] = [](Args& a) -> py::object {
        Ref mode = text("auto");
        return call(a[0], "_activatePortsEx", {a[1], a[2], mode, a[3]}).object();
    };
    b["_activateReadPortModes"] = read_port_modes;
    b["_activateSetPortConfigs"] = set_port_configs;
    b["_activateDeactivatePorts"] = deactivate_ports;
    b["_isPortActive"] = is_port_active;
    b["_checkAndReactivateIolinkMode"] = [](Args& a) -> py::object {
        call(a[0], "readIdent", {a[1]});
        return py::int_(0);
    };
    b["readIdent"] = read_ident;
}

}  // namespace tv::turck
