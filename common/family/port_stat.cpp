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
    // The master's attributes the record's look-up reads, and its `_getStat` (the exchanges write others on
    // every call).
    PyObject* read[5] = {attr_name("address"), attr_name("baseDrv"), attr_name("driverName"), attr_name("master"),
                         attr_name("_getStat")};
};

Keys& keys() {
    static Keys* k = new Keys;
    return *k;
}

PyObject* dict_of(PyObject* obj) {
    PyObject* d = instance_dict(obj);
    return d && PyDict_CheckExact(d) ? d : nullptr;
}

// A record found before, with what its look-up read: the master (its class and attributes: its address,
// its base driver), the base driver (its class and attributes: its name), the global statistics (whose
// look-up of records is its own) and their record table.
struct Kept {
    long long port = 0;
    SeenObject master, base, stats;
    Ref stats_ref;
    Ref table;
    uint64_t table_version = 0;
    Ref record;
    // What the master's dictionary held under the names the look-up reads (null: absent); `by_entries` when
    // those entries decide what the master gives under the names.
    Ref read[5];
    bool by_entries = false;
    uint64_t base_version = 0;  // the generation of the base driver's watched dictionary last found without the name

    // The master unchanged as far as the look-up reads it: its class, its dictionary, and that dictionary's
    // values of the names read, whatever else was written to it. Entries found unchanged are known so for the
    // dictionary's present generation: the next check compares that alone.
    bool master_holds(PyObject* m) {
        if (master.same(m)) return true;
        if (!by_entries || m != master.obj || Py_TYPE(m) != master.type || !master.tag ||
            class_version(master.type) != master.tag || !master.dict || instance_dict(m) != master.dict)
            return false;
        const Keys& k = keys();
        for (std::size_t i = 0; i < std::size(read); ++i) {
            PyObject* v = PyDict_GetItemWithError(master.dict, k.read[i]);
            if (!v && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (v != read[i].get()) return false;
        }
        master.version = dict_generation(master.dict);
        return true;
    }

    bool holds(PyObject* m, long long p, PyObject* global) {
        if (!(record && p == port && master.dict && master_holds(m) && global == stats.obj && stats.same(global) &&
              dict_generation(table.get()) == table_version))
            return false;
        // The base driver's attributes change with every exchange: only its class, and a name of its own
        // instance that the class's version does not see.
        if (Py_TYPE(base.obj) != base.type || class_version(base.type) != base.tag) return false;
        PyObject* bd = dict_of(base.obj);
        if (!bd) return true;
        PyObject* const name = keys().driverName;
        // Its dictionary found without the name, and changed since only by the package's own write of another.
        if (bd == base.dict) {
            const uint64_t now = dict_generation(bd);
            if (now == base_version || (last_own.dict == bd && last_own.before == base_version &&
                                        last_own.after == now && last_own.name != name)) {
                base_version = now;
                return true;
            }
        }
        PyObject* shadow = PyDict_GetItemWithError(bd, name);
        if (!shadow && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (!shadow && bd == base.dict) base_version = dict_generation(bd);
        return !shadow;
    }
};

constexpr std::size_t SLOTS = 16;
Kept g_kept[SLOTS];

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
    bool plain = false;
    PyObject* t = keys().table.lookup(stats, plain);
    if (!t) {
        PyErr_Clear();
        return in;
    }
    in.table = Ref::steal(t);
    // A table that a descriptor computes is not seen by the versions.
    in.ok = plain && PyDict_CheckExact(t);
    return in;
}

}  // namespace port_stats

Ref port_stat(py::handle self, py::handle port) {
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on;
    // both live as long as the process.
    static PyObject* own = nullptr;
    static PyObject* base = nullptr;
    if (!own) own = own_function(framework_class("IoddMasterDriver"), port_stats::keys().getStat.name());
    if (!base) base = std::move(framework_class("IoddBaseDriver")).object().release().ptr();
    static const ClassAttrSite global_stat("globalStat");
    using namespace port_stats;
    int overflow = 0;
    const bool exact = PyLong_CheckExact(port.ptr());
    const long long p = exact ? PyLong_AsLongLongAndOverflow(port.ptr(), &overflow) : 0;
    if (PyErr_Occurred()) throw py::error_already_set();
    const bool keyable = exact && !overflow;
    if (keyable) {
        // The master's class and attributes unchanged: its `_getStat` is still the own one.
        Ref stats = global_stat.get(base);
        Kept& k = slot(self.ptr(), p);
        if (k.holds(self.ptr(), p, stats.get())) return Ref::borrow(k.record);
    }
    if (!port_stats::keys().getStat.is_own(self, own)) return call_method(self, port_stats::keys().getStat.name(), port);
    Ref stats = global_stat.get(base);
    Ref record = call_method(stats, port_stats::keys().getDevStatistics.name(), self, port);
    if (keyable) {
        // Read after the look-up, which may have added the record to the table.
        Inputs in = inputs_of(self.ptr(), stats.get());
        Kept& k = slot(self.ptr(), p);
        k = Kept();
        if (!in.ok || !port_stats::keys().getStat.is_own(self, own)) return record;
        k.port = p;
        k.master.take(self.ptr());
        // What the class gives beyond the dictionary's entries (a `__getattr__`, a property) the entries do not show.
        k.by_entries = k.master.dict && Py_TYPE(self.ptr())->tp_getattro == PyObject_GenericGetAttr;
        for (PyObject* name : keys().read) {
            PyObject* descr = type_lookup(Py_TYPE(self.ptr()), name);
            if (descr && Py_TYPE(descr)->tp_descr_set) k.by_entries = false;
        }
        if (k.by_entries) {
            for (std::size_t i = 0; i < std::size(k.read); ++i) {
                PyObject* v = PyDict_GetItemWithError(k.master.dict, keys().read[i]);
                if (!v && PyErr_Occurred()) throw py::error_already_set();
                k.read[i] = Ref::borrow(v);
            }
        }
        k.base.take(in.base);
        k.base_version = k.base.version;
        k.stats.take(stats.get());
        k.stats_ref = Ref::borrow(stats);
        k.table_version = dict_version(in.table.get());
        k.table = std::move(in.table);
        k.record = Ref::borrow(record);
    }
    return record;
}

}  // namespace tv::family
