#include "common/family/port_stat.hpp"

#include "common/errors.hpp"
#include "common/py_versions.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/call.hpp"
#include "common/family/convert.hpp"
#include "common/family/names.hpp"

#include <cstdint>

namespace tv::family {

namespace port_stats {

struct Keys {
    AttrSite table{"_cache"};
    OwnSite getStat{"_getStat"};
    OwnSite getDevStatistics{"getDevStatistics"};
    PyObject* baseDrv = attr_name("baseDrv");
    PyObject* driverName = attr_name("driverName");
    PyObject* globalStat = attr_name("globalStat");
};

Keys& keys() {
    static Keys* k = new Keys;
    return *k;
}

#if PY_VERSION_HEX < 0x030C0000
// A record found before, with what its look-up read: the master's class and attributes (its address, its
// base driver), the base driver's class (its name), the global statistics and their record table. Each
// dictionary's version changes with every change of it and is unique in the process.
struct Kept {
    PyObject* master = nullptr;  // compared only
    long long port = 0;
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    uint64_t dict_version = 0;
    PyTypeObject* base_type = nullptr;
    unsigned int base_tag = 0;
    Ref stats;
    uint64_t table_version = 0;
    Ref record;
};
constexpr std::size_t SLOTS = 16;
Kept g_kept[SLOTS];

PyObject* dict_of(PyObject* obj) {
    PyObject** d = _PyObject_GetDictPtr(obj);
    return d && *d && PyDict_CheckExact(*d) ? *d : nullptr;
}

Kept& slot(PyObject* master, long long port) {
    return g_kept[address_slot(master, SLOTS, static_cast<std::uintptr_t>(port))];
}

// What a look-up for `master` reads, as far as it can be checked without running Python code; `ok` is false
// when it cannot be (an instance without a plain dictionary, a class without a version, no base driver,
// a statistics object whose record table is not a plain dictionary or whose look-up is not the own one).
struct Inputs {
    bool ok = false;
    PyObject* dict = nullptr;
    PyObject* base = nullptr;  // borrowed from `dict`
    Ref table;
};

Inputs inputs_of(PyObject* master, PyObject* stats) {
    static PyObject* own_lookup = nullptr;
    if (!own_lookup) own_lookup = own_function(halvix().attr("Statistics"), port_stats::keys().getDevStatistics.name());
    Inputs in;
    in.dict = dict_of(master);
    if (!in.dict || !class_version(Py_TYPE(master)) || !keys().getDevStatistics.is_own(stats, own_lookup))
        return in;
    in.base = PyDict_GetItemWithError(in.dict, port_stats::keys().baseDrv);
    if (!in.base) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return in;
    }
    if (!class_version(Py_TYPE(in.base))) return in;
    if (PyObject* bd = dict_of(in.base)) {
        // A name of the base driver's own instance is not seen by the class's version.
        PyObject* shadow = PyDict_GetItemWithError(bd, port_stats::keys().driverName);
        if (shadow || PyErr_Occurred()) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return in;
        }
    }
    PyObject* t = keys().table.lookup(stats);
    if (!t) {
        PyErr_Clear();
        return in;
    }
    in.table = Ref::steal(t);
    in.ok = PyDict_CheckExact(t);
    return in;
}
#endif

}  // namespace port_stats

Ref port_stat(py::handle self, py::handle port) {
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on;
    // both live as long as the process.
    static PyObject* own = nullptr;
    static PyObject* base = nullptr;
    if (!own) own = own_function(framework_class("IoddMasterDriver"), port_stats::keys().getStat.name());
    if (!base) base = std::move(framework_class("IoddBaseDriver")).object().release().ptr();
    if (!port_stats::keys().getStat.is_own(self, own)) return call_method(self, port_stats::keys().getStat.name(), port);
    static const ClassAttrSite global_stat("globalStat");
    Ref stats = global_stat.get(base);
#if PY_VERSION_HEX < 0x030C0000
    using namespace port_stats;
    int overflow = 0;
    const long long p = PyLong_CheckExact(port.ptr()) ? PyLong_AsLongLongAndOverflow(port.ptr(), &overflow) : 0;
    if (PyErr_Occurred()) throw py::error_already_set();
    const bool keyable = PyLong_CheckExact(port.ptr()) && !overflow;
    if (keyable) {
        Inputs in = inputs_of(self.ptr(), stats.get());
        Kept& k = slot(self.ptr(), p);
        if (in.ok && k.record && k.master == self.ptr() && k.port == p && k.type == Py_TYPE(self.ptr()) &&
            k.tag == class_version(k.type) && k.dict_version == dict_version(in.dict) && k.base_type == Py_TYPE(in.base) &&
            k.base_tag == class_version(k.base_type) && k.stats.is(stats) && k.table_version == dict_version(in.table.get()))
            return Ref::borrow(k.record);
    }
#endif
    Ref record = call_method(stats, port_stats::keys().getDevStatistics.name(), self, port);
#if PY_VERSION_HEX < 0x030C0000
    if (keyable) {
        // Read again after the look-up, which may have added the record to the table.
        Inputs in = inputs_of(self.ptr(), stats.get());
        Kept& k = slot(self.ptr(), p);
        k.record = Ref();
        if (!in.ok) return record;
        k.master = self.ptr();
        k.port = p;
        k.type = Py_TYPE(self.ptr());
        k.tag = class_version(k.type);
        k.dict_version = dict_version(in.dict);
        k.base_type = Py_TYPE(in.base);
        k.base_tag = class_version(k.base_type);
        k.stats = Ref::borrow(stats);
        k.table_version = dict_version(in.table.get());
        k.record = Ref::borrow(record);
    }
#endif
    return record;
}

}  // namespace tv::family
