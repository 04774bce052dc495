#include "vendors/tmg/tmg_calls.hpp"

#include "common/family/port_stat.hpp"
#include "common/pyutil.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_state.hpp"

namespace tv::tmg {

using family::attr_name;
using family::none;

namespace {

// The statistics record of a master's port taken straight from the global statistics' records while everything
// the record's key is made of is the package's own: the framework's `_getStat`, the utility module's
// `getDevStatistics`, the master's and its base driver's `driverName` (a fixed text) and the master's held
// `baseDrv` and `address`. The key is then (the base driver's name, address, port), as `getDevStatistics` makes it.
struct KeptStat {
    // A master class and the base driver class whose name it gives.
    struct Kind {
        const char* master;
        const char* base;
        PyObject* master_fn = nullptr;
        PyObject* base_name = nullptr;
        PyObject* base_cls = nullptr;
        PyObject* base_fn = nullptr;
        PyObject* text = nullptr;
    };
    Kind kinds[2] = {{"TmgIpMasterDriver", "TmgIpBaseDriver"}, {"TmgUsbSerialMasterDriver", "TmgUsbSerialBaseDriver"}};
    family::OwnSite get_stat{"_getStat"};
    family::OwnSite dev_stats{"getDevStatistics"};
    family::OwnSite master_name{"driverName"};
    family::OwnSite base_name{"driverName"};
    family::AttrSite cache{"_cache"};
    ClassReads<2> class_name, meta_name;
    PyObject* own_get_stat = nullptr;
    PyObject* own_dev_stats = nullptr;
    PyObject* iodd_base = nullptr;
    bool ready = false, usable = false;

    // The functions and texts, looked up once (the texts are what the base driver classes' own `driverName`
    // gives). Where one is missing, the records are always found the full way.
    void learn() {
        ready = true;
        try {
            learn_parts();
            usable = true;
        } TV_PASS_THREAD_EXIT catch (std::exception&) {
            PyErr_Clear();
        }
    }

    void learn_parts() {
        own_get_stat = family::own_function(family::framework_class("IoddMasterDriver"), get_stat.name());
        own_dev_stats = family::own_function(halvix().attr("Statistics"), dev_stats.name());
        iodd_base = std::move(family::framework_class("IoddBaseDriver")).object().release().ptr();
        for (Kind& k : kinds) {
            Ref master = get_attr(vendors::vm(), attr_name(k.master));
            Ref base = get_attr(vendors::vm(), attr_name(k.base));
            if (!PyType_Check(master.get()) || !PyType_Check(base.get())) throw Error("TypeError", "not a class");
            k.master_fn = family::own_function(master, master_name.name());
            k.base_fn = family::own_function(base, base_name.name());
            k.base_name = attr_name(k.base);
            k.base_cls = base.get();
            Py_INCREF(k.base_cls);
            k.text = py::object(call_method(base, base_name.name())).release().ptr();
        }
    }

    // A class's own `driverName`, as `cls.driverName` reads it.
    bool class_own(PyObject* cls, PyObject* fn) {
        auto* t = reinterpret_cast<PyTypeObject*>(cls);
        return class_name.of(t, base_name.name()).found == fn && !meta_name.of(Py_TYPE(cls), base_name.name()).found;
    }

    // The record (borrowed from the records), or null where it is not there or the key may be another.
    PyObject* find(py::handle self, py::handle port) {
        if (!ready) learn();
        if (!usable || !get_stat.is_own(self, own_get_stat)) return nullptr;
        const Kind* kind = nullptr;
        for (const Kind& k : kinds)
            if (master_name.is_own(self, k.master_fn)) {
                kind = &k;
                break;
            }
        if (!kind) return nullptr;
        {
            PyObject* cls = PyObject_GetAttr(vendors::vm().ptr(), kind->base_name);
            if (!cls) {
                PyErr_Clear();
                return nullptr;
            }
            Ref held = Ref::steal(cls);
            if (cls != kind->base_cls || !class_own(cls, kind->base_fn)) return nullptr;
        }
        PyObject* base = master_state().get(self.ptr(), kBaseDrvSlot);
        PyObject* address = master_state().get(self.ptr(), kAddressSlot);
        if (!base || !address || !base_name.is_own(base, kind->base_fn)) return nullptr;
        static const family::ClassAttrSite global_stat("globalStat");
        Ref stats = global_stat.get(iodd_base);
        if (!dev_stats.is_own(stats, own_dev_stats)) return nullptr;
        PyObject* records = cache.plain_lookup(stats.get());
        if (!records) {
            PyErr_Clear();
            return nullptr;
        }
        Ref held = Ref::steal(records);
        if (!PyDict_CheckExact(records)) return nullptr;
        Ref key = Ref::steal(PyTuple_Pack(3, kind->text, address, port.ptr()));
        PyObject* record = PyDict_GetItemWithError(records, key.get());
        if (!record) PyErr_Clear();
        return record;
    }
};

}  // namespace

Ref stat_of(py::handle self, long long port) {
    static KeptStat* kept = new KeptStat;
    Ref p = family::int_ref(port);
    if (PyObject* record = kept->find(self, p)) return Ref::borrow(record);
    return family::port_stat(self, p);
}

namespace {

Reply reply_of(const Ref& r) {
    if (!PyTuple_Check(r.get())) wrong_type("_processTMG result", "tuple", r);
    if (PyTuple_GET_SIZE(r.get()) != 3) throw Error("DriverException", "Invalid exchange result");
    return {Ref::borrow(PyTuple_GET_ITEM(r.get(), 0)), Ref::borrow(PyTuple_GET_ITEM(r.get(), 1)),
            Ref::borrow(PyTuple_GET_ITEM(r.get(), 2))};
}

}  // namespace

Reply process_tmg(py::handle self, const Bytes& telegram, py::handle stat, family::Keywords keywords) {
    Ref t = family::bytes_ref(telegram);
    return reply_of(family::call_kw(self, "_processTMG", {t, stat}, keywords));
}

Reply process_tmg(py::handle self, ByteSpan telegram, py::handle stat, PyObject* kwnames,
                  std::initializer_list<py::handle> values) {
    static PyObject* const name = attr_name("_processTMG");
    Ref t = family::bytes_ref(telegram);
    PyObject* argv[8];
    if (values.size() + 3 > std::size(argv)) throw Error("ValueError", "too many keyword arguments");
    std::size_t n = 0;
    argv[n++] = self.ptr();
    argv[n++] = t.get();
    argv[n++] = stat.ptr();
    for (py::handle v : values) argv[n++] = v.ptr();
    return reply_of(Ref::steal(PyObject_VectorcallMethod(name, argv, 3, kwnames)));
}

std::optional<uint8_t> port_of(py::handle rport) {
    if (none(rport) || !PyLong_Check(rport.ptr())) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(rport.ptr(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow || v < 0 || v > 255) return std::nullopt;
    return static_cast<uint8_t>(v);
}

void check_reply_port(long long port, py::handle rport) {
    family::codec([&] {
        check_port(port, port_of(rport));
        return 0;
    });
}

Bytes accepted_payload(py::handle self, const Reply& r) {
    if (r.payload.is_none() || !r.payload) {
        Bytes tail;
        if (r.code && !r.code.is_none() && PyObject_CheckBuffer(r.code.get())) tail = family::bytes_of(r.code, "reply");
        throw Error("DriverException", unexpected_response(family::address_of(self), tail));
    }
    return family::bytes_of(r.payload, "reply payload");
}

long long num_ports(py::handle self) {
    Ref n = get_attr(self, attr_name("numPorts"));
    return family::int_of(n, "numPorts");
}

}  // namespace tv::tmg
