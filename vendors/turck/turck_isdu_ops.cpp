// ISDU access through the master's ISDU object, page 1 and device information.
#include "vendors/module/util.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/link_lock.hpp"
#include "common/family/log.hpp"
#include "vendors/turck/turck_ops.hpp"

namespace tv::turck {

namespace isdu_ops {

constexpr const char* ISDU = "09 00 3C";

[[noreturn]] void raise_iolink(long long code, py::handle iodd) {
    Ref cls = Ref::from(halvix().attr("IOLinkException"));
    Ref c = int_ref(code);
    Ref exc = family::call_fn(cls, {c, family::none(iodd) ? py::handle(Py_None) : iodd});
    raise(exc);
}

// The ISDU index and subindex of a read or write, as the request carries them.
void check_isdu_args(py::handle index, py::handle sub) {
    family::int_in(index, "index", 0, 0xFFFF);
    family::int_in(sub, "subIdx", 0, 0xFF);
}

Bytes record(py::handle port, py::handle index, py::handle sub, uint8_t id) {
    try {
        return isdu_request(family::int_of(port, "port"), family::int_of(index, "index"), family::int_of(sub, "subIdx"), id);
    } catch (const Overflow&) {
        throw Error("OverflowError", "int too big to convert");
    }
}

// What a read reads and calls, each at a site of its own.
struct Keys {
    family::OwnSite setRead{"_setRead"}, readBack{"_readBack"}, writeGom{"_writeGom"}, readGom{"_readGom"};
    PyObject* master = family::attr_name("TurckIpMasterDriver");
    PyObject* rwIdent = family::attr_name("_rwIdent");
};

Keys& keys() {
    static Keys* k = new Keys;
    return *k;
}

// The class's own function `name`, kept for the process's life.
PyObject* own_of(PyObject*& slot, const char* name) {
    if (!slot) slot = family::own_function(class_of("TurckIpMasterDriver"), family::attr_name(name));
    return slot;
}

template <class F>
auto with_comm_lock(py::handle self, F&& body) -> decltype(body()) {
    Ref lock = held(self, kCommLock);
    if (lock.is_none()) return body();
    // The wait counts against the time of the exchanges that follow.
    return family::link_turn_locked(lock, [self] { return link_seconds(self); }, link_timed_out, std::forward<F>(body));
}

void check_write_reply(py::handle reply) {
    if (is_true(reply)) throw Error("DriverException", "Unknown error, please contact support");
}

// `TurckIpMasterDriver._rwIdent(port, index, subIdx, b"\x03")`: `rec`, the record made already, while the class
// of the module keeps its own.
Ref read_ident(py::handle port, py::handle index, py::handle sub, const Bytes& rec, bool& made) {
    static PyObject* own = nullptr;
    own_of(own, "_rwIdent");
    const Keys& k = keys();
    Ref cls = family::module_attr(vendors::vm(), k.master);
    static ClassReads<1> reads;
    made = PyType_Check(cls.get()) && reads.of(reinterpret_cast<PyTypeObject*>(cls.get()), k.rwIdent).found == own;
    if (made) return Ref();
    Ref id = Ref::from(py::bytes("\x03", 1));
    return call(cls, "_rwIdent", {port, index, sub, id});
}

// `_setRead(gom, port, index, subIdx, iodd)` of the class, for the ISDU object `gom` (`gom_obj` as Python bytes,
// made when a call needs it).
void set_read(py::handle self, const Bytes& gom, Ref& gom_obj, py::handle port, py::handle index, py::handle sub,
              const Bytes& rec) {
    static PyObject* own = nullptr;
    bool made = false;
    Ref ident = read_ident(port, index, sub, rec, made);
    if (made && keys().writeGom.is_own(self, own_of(own, "_writeGom"))) {
        Access x;
        x.idx = WRITE;
        x.gom = gom;
        x.data = rec;
        if (!object_payload(self, x, Py_None).empty()) throw Error("DriverException", "Unknown error, please contact support");
        return;
    }
    if (!gom_obj) gom_obj = family::bytes_ref(gom);
    if (made) ident = family::bytes_ref(rec);
    Ref reply = call(self, "_writeGom", {gom_obj, ident});
    check_write_reply(reply);
}

py::object read_back_of(py::handle self, py::handle gom_obj, const Bytes* gom, py::handle port, py::handle index,
                        py::handle sub, py::handle iodd, bool err_none);

py::object read(Args& a) {
    static PyObject* own_set = nullptr;
    static PyObject* own_back = nullptr;
    static const Bytes gom = gom_bytes(ISDU);
    py::handle self = a[0], port = a[1], index = a[2], sub = a[3], stat = a[4], iodd = a[5];
    const double t0 = family::wall_seconds();
    const long long p = checked_port(self, port);
    check_isdu_args(index, sub);
    const Bytes rec = record(port, index, sub, 0x03);
    const long long idx = family::int_of(index, "index");
    Ref value = with_comm_lock(self, [&]() -> Ref {
        if (idx <= 2) {
            Ref id = call(self, "readIdent", {port, a[6]});
            Ref vid = Ref::steal(PySequence_GetItem(id.get(), 0));
            Ref did = Ref::steal(PySequence_GetItem(id.get(), 1));
            Ref cyc = Ref::steal(PySequence_GetItem(id.get(), 2));
            if (!truth(vid) || !truth(did) || !truth(cyc)) raise_iolink(0x1000, iodd);
            Ref cycles = held(self, kCycleTimes);
            Ref pi = int_ref(p);
            if (PyObject_SetItem(cycles.get(), pi.get(), cyc.get()) < 0) throw py::error_already_set();
        }
        Keys& k = keys();
        Ref gom_obj;
        if (k.setRead.is_own(self, own_of(own_set, "_setRead"))) {
            set_read(self, gom, gom_obj, port, index, sub, rec);
        } else {
            gom_obj = family::bytes_ref(gom);
            call(self, "_setRead", {gom_obj, port, index, sub, iodd});
        }
        if (k.readBack.is_own(self, own_of(own_back, "_readBack")))
            return Ref::from(read_back_of(self, gom_obj, &gom, port, index, sub, iodd, false));
        if (!gom_obj) gom_obj = family::bytes_ref(gom);
        return call(self, "_readBack", {gom_obj, port, index, sub, iodd});
    });
    add_duration(stat, t0);
    return std::move(value).object();
}

py::object write(Args& a) {
    py::handle self = a[0], port = a[1], index = a[2], sub = a[3], stat = a[5], iodd = a[6];
    const double t0 = family::wall_seconds();
    checked_port(self, port);
    check_isdu_args(index, sub);
    Bytes req = record(port, index, sub, 0x02);
    const Bytes data = family::bytes_of(a[4], "data");
    req.insert(req.end(), data.begin(), data.end());
    with_comm_lock(self, [&] {
        Ref gom = gom_ref(ISDU);
        Ref body = family::bytes_ref(req);
        Ref reply = call(self, "_writeGom", {gom, body});
        check_write_reply(reply);
        call(self, "_readBack", {gom, port, index, sub, iodd});
    });
    add_duration(stat, t0);
    return py::int_(0);
}

// `_readBack` of the class; `gom` stands for `gom_obj` while that is null.
py::object read_back_of(py::handle self, py::handle gom_obj, const Bytes* gom, py::handle port, py::handle index,
                        py::handle sub, py::handle iodd, bool err_none) {
    static PyObject* own_read = nullptr;
    Keys& k = keys();
    double wait = 0;
    {
        Ref cycles = held(self, kCycleTimes);
        Ref c = Ref::steal(PyObject_GetItem(cycles.get(), port.ptr()));
        if (!c.is_none()) {
            const double ms = PyFloat_AsDouble(c.get());
            if (ms == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            wait = ms / 100.0;
        }
    }
    Ref retries = held(self, kReadRetries);
    const long long n = family::int_of(retries, "_readRetries");
    Bytes payload;
    for (long long x = 0; x < n; ++x) {
        if (x > 0) family::pause_seconds(wait);
        if (k.readGom.is_own(self, own_of(own_read, "_readGom"))) {
            Access r;
            r.gom = gom ? *gom : gom_arg(gom_obj);
            payload = object_payload(self, r, Py_None);
        } else {
            Ref g = gom_obj ? Ref::borrow(gom_obj) : family::bytes_ref(*gom);
            Ref got = call(self, "_readGom", {g});
            payload = family::bytes_of(got, "ISDU answer");
        }
        if (!payload.empty()) break;
    }
    const long long p = family::int_of(port, "port"), idx = family::int_of(index, "index"), s = family::int_of(sub, "subIdx");
    const IsduVerdict v = judge_isdu(payload, p, idx, s);
    if (v.kind == IsduKind::Value) return family::to_bytes(ByteSpan(payload).subspan(8));
    // Unless the device refused this request, the poll may have taken a late copy of another reply, and
    // this request's answer may still come.
    if (v.kind != IsduKind::Error) unsettle_link(self);
    if (err_none) return py::none();
    switch (v.kind) {
        case IsduKind::GeneralError:
        case IsduKind::Error:
        case IsduKind::SubIndex:
            raise_iolink(v.code, iodd);
        default:
            break;
    }
    throw Error("DriverException", "Failed to read ISDU port " + family::loose_text(port) + ", index " +
                                       family::loose_text(index) + ", subIdx " + family::loose_text(sub) + ": returned " +
                                       repr_text(payload));
}

py::object read_back(Args& a) { return read_back_of(a[0], a[1], nullptr, a[2], a[3], a[4], a[5], truth(a[6])); }

Ref host_api() {
    Ref mgr = Ref::from(halvix().attr("CommonDriverManager"));
    return attr(mgr, "iodd");
}

Ref drop_zeros_text(py::handle data) {
    Bytes b = family::bytes_of(data, "data");
    Bytes kept;
    for (uint8_t c : b)
        if (c) kept.push_back(c);
    return Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(kept.data()), static_cast<Py_ssize_t>(kept.size()), "strict"));
}

py::object device_info(Args& a) {
    py::handle self = a[0], ports = a[1];
    Ref checkports = call(self, "_parsePorts", {ports});
    Ref plist = Ref::steal(PySequence_List(checkports.get()));
    Ref iodd = host_api();
    Ref logger = truth(a[3]) ? Ref::borrow(a[3]) : attr(iodd, "_logger");
    Ref indexes;
    {
        PyObject* it = PyObject_GetIter(a[2].ptr());
        if (!it) {
            PyErr_Clear();
            indexes = Ref::steal(PyList_New(0));
            PyList_Append(indexes.get(), a[2].ptr());
        } else {
            Ref iter = Ref::steal(it);
            indexes = Ref::steal(PySequence_List(iter.get()));
        }
    }
    Ref cfgs = call(self, "getPortConfigs");
    Ref master = class_of("IoddMasterDriver");
    Ref key = text("modeCQ");
    Ref result = Ref::steal(PyList_New(0));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(plist.get()); ++i) {
        Ref port = Ref::borrow(PyList_GET_ITEM(plist.get(), i));
        Ref rec = Ref::steal(PyDict_New());
        Ref cfg = Ref::steal(PyObject_GetItem(cfgs.get(), port.get()));
        Ref mode = Ref::steal(PyObject_GetItem(cfg.get(), key.get()));
        Ref on = call(mode, "activated");
        if (is_true(on)) {
            bool valid = false;
            for (Py_ssize_t k = 0; k < PyList_GET_SIZE(indexes.get()); ++k) {
                Ref index = Ref::borrow(PyList_GET_ITEM(indexes.get(), k));
                Ref var = family::host_index_var(iodd, index);
                if (!is_true(var)) continue;
                Ref name = call(master, "getIdentName", {index, var});
                Ref value, err;
                try {
                    Ref fmt = text("reading index %s");
                    call(logger, "rw", {fmt, index});
                    Ref stat = call(self, "_getStat", {port});
                    Ref zero = int_ref(0);
                    Ref data = call(self, "read", {port, index, zero, stat, iodd});
                    if (truth(data)) valid = true;
                    value = drop_zeros_text(data);
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    err = Ref::borrow(e.value());
                } catch (const Error& e) {
                    err = text(e.what());
                }
                if (err) {
                    Ref log = attr(iodd, "_logger");
                    Ref fmt = text("%s, port %s: read device info index %s: %s");
                    Ref address = held(self, kAddress);
                    call(log, "debug", {fmt, address, port, index, err});
                    const long long ix = PyLong_Check(index.get()) ? PyLong_AsLongLong(index.get()) : -1;
                    if (ix == -1 && PyErr_Occurred()) PyErr_Clear();
                    if (ix == 16 || ix == 18) break;
                    value = Ref::borrow(Py_None);
                }
                if (PyDict_SetItem(rec.get(), name.get(), value.get()) < 0) throw py::error_already_set();
            }
            if (!valid) rec = Ref::steal(PyDict_New());
        }
        PyList_Append(result.get(), rec.get());
    }
    if (PyList_GET_SIZE(result.get()) == 1 && !family::is_list(ports)) return Ref::borrow(PyList_GET_ITEM(result.get(), 0)).object();
    return std::move(result).object();
}

}  // namespace isdu_ops

void add_isdu_ops(Bodies& b) {
    using namespace isdu_ops;
    b["read"] = read;
    b["write"] = write;
    b["_readBack"] = read_back;
    b["_setRead"] = [](Args& a) -> py::object {
        Ref cls = class_of("TurckIpMasterDriver");
        Ref id = Ref::from(py::bytes("\x03", 1));
        Ref rec = call(cls, "_rwIdent", {a[2], a[3], a[4], id});
        Ref reply = call(a[0], "_writeGom", {a[1], rec});
        check_write_reply(reply);
        return py::none();
    };
    b["_rwIdent"] = [](Args& a) -> py::object {
        const Bytes id = family::bytes_of(a[3], "id");
        if (id.size() != 1) throw Error("ValueError", "id must be one byte");
        return family::to_bytes(record(a[0], a[1], a[2], id[0]));
    };
    b["readPage1"] = [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1];
        Ref fn = attr(class_of("IoddMasterDriver"), "readPage1");
        Ref r = family::call_fn(fn, {self, port, a[2], a[3], a[4]});
        Ref len = Ref::steal(PySequence_GetItem(r.get(), 1));
        Ref pd = held(self, kPdInLen);
        if (PyList_Check(pd.get())) {
            const long long p = family::int_of(port, "port");
            if (p >= 0 && p < PyList_GET_SIZE(pd.get())) {
                Ref pi = int_ref(p);
                PyObject_SetItem(pd.get(), pi.get(), len.get());
            }
        }
        return std::move(r).object();
    };
    b["getDeviceInfo"] = device_info;
}

}  // namespace tv::turck
