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

// A class as a look-up saw it: the same class with the same version.
struct SeenClass {
    PyTypeObject* type = nullptr;
    unsigned int tag = 0;
    void take(PyObject* o) {
        type = Py_TYPE(o);
        tag = class_version(type);
    }
    bool same(PyObject* o) const { return tag && Py_TYPE(o) == type && type->tp_version_tag == tag; }
};

// Whether `dict` holds, under `name`, `value` (null: no entry).
bool entry_is(PyObject* dict, PyObject* name, PyObject* value) {
    PyObject* v;
    const int r = dict_entry(dict, name, &v);
    if (r < 0) {
        PyErr_Clear();
        return false;
    }
    return (r > 0 ? v : nullptr) == value;
}

// A record found before, with what its look-up read: the master (its class and the entries of its dictionary that
// the look-up reads), the base driver (its class, and no entry of its own for the driver's name), the global
// statistics (whose look-up of records is its own, with no entry of the instance in its place) and their record
// table, which still gives the record under
// its key. Each of these is read again on every use: nothing here depends on which masters were asked for
// in between.
struct Kept {
    long long port = 0;
    PyObject* master = nullptr;  // compared only; `read` holds what decides the answer
    SeenClass master_class, base_class, stats_class;
    Ref base, stats, table, key, record;
    // What the master's dictionary held under the names the look-up reads (null: absent).
    Ref read[5];
    // The dictionaries of master, base driver (null: none), statistics and record table, while none of them
    // changed but for time stamps, vouch for the entries without reading them again.
    SteadyDict steady[4];

    bool holds(PyObject* m, long long p, PyObject* global) {
        if (!record || p != port || m != master || global != stats.get() || !master_class.same(m) ||
            !stats_class.same(global) || !base_class.same(base.get()))
            return false;
        PyObject* md = dict_of(m);
        if (!md) return false;
        PyObject* bd = dict_of(base.get());
        PyObject* sd = dict_of(global);
        if (steady[0].same(md) && (bd ? steady[1].same(bd) : !steady[1].dict()) && sd && steady[2].same(sd) &&
            steady[3].same(table.get()))
            return true;
        const Keys& k = keys();
        for (std::size_t i = 0; i < std::size(read); ++i)
            if (!entry_is(md, k.read[i], read[i].get())) return false;
        if (bd && !entry_is(bd, k.driverName, nullptr)) return false;
        if (!sd || !entry_is(sd, keys().table.name(), table.get()) || !entry_is(sd, k.getDevStatistics.name(), nullptr))
            return false;
        if (!entry_is(table.get(), key.get(), record.get())) return false;
        follow(md, bd, sd);
        return true;
    }

    // Takes the dictionaries as they are now, the entries just read in them; a dictionary that cannot be
    // followed leaves the entries to be read on every use.
    void follow(PyObject* md, PyObject* bd, PyObject* sd) {
        const bool all = steady[0].take(md) && (!bd || steady[1].take(bd)) && steady[2].take(sd) &&
                         steady[3].take(table.get());
        if (!bd) steady[1] = SteadyDict();
        if (!all) steady[0] = SteadyDict();
    }
};

constexpr std::size_t SLOTS = 256;
Kept g_kept[SLOTS];

Kept& slot(PyObject* master, long long port) {
    return g_kept[address_slot(master, SLOTS, static_cast<std::uintptr_t>(port))];
}

// Keeps `record`, just found for `master` and `port`, where every input of its look-up can be read again without
// running Python code: plain dictionaries of master, base driver and statistics, classes with versions, a record
// table of the statistics' own look-up that gives the record under the key the record names.
void keep(Kept& k, PyObject* master, long long port, const Ref& stats, const Ref& record) {
    static PyObject* own_lookup = nullptr;
    if (!own_lookup) own_lookup = own_function(halvix().attr("Statistics"), keys().getDevStatistics.name());
    static PyObject* const key_names[3] = {attr_name("_drvName"), attr_name("_addr"), attr_name("_port")};
    PyObject* md = dict_of(master);
    PyTypeObject* mt = Py_TYPE(master);
    if (!md || mt->tp_getattro != PyObject_GenericGetAttr || !class_version(mt) ||
        !keys().getDevStatistics.is_own(stats, own_lookup) || !class_version(Py_TYPE(stats.get())))
        return;
    for (PyObject* name : keys().read) {
        // What a descriptor of the class gives the entries do not show.
        PyObject* descr = type_lookup(mt, name);
        if (descr && Py_TYPE(descr)->tp_descr_set) return;
    }
    PyObject* base = PyDict_GetItemWithError(md, keys().baseDrv);
    if (!base || !class_version(Py_TYPE(base))) {
        PyErr_Clear();
        return;
    }
    PyObject* bd = dict_of(base);
    if (bd && !entry_is(bd, keys().driverName, nullptr)) return;
    PyObject* sd = dict_of(stats.get());
    PyObject* table = sd ? PyDict_GetItemWithError(sd, keys().table.name()) : nullptr;
    PyObject* rd = dict_of(record.get());
    if (!table || !PyDict_CheckExact(table) || !rd) {
        PyErr_Clear();
        return;
    }
    PyObject* parts[3];
    for (int i = 0; i < 3; ++i) {
        parts[i] = PyDict_GetItemWithError(rd, key_names[i]);
        if (!parts[i]) {
            PyErr_Clear();
            return;
        }
    }
    Ref key = Ref::steal(PyTuple_Pack(3, parts[0], parts[1], parts[2]));
    if (!entry_is(table, key.get(), record.get())) return;
    for (std::size_t i = 0; i < std::size(k.read); ++i) {
        PyObject* v = PyDict_GetItemWithError(md, keys().read[i]);
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        k.read[i] = Ref::borrow(v);
    }
    k.port = port;
    k.master = master;
    k.master_class.take(master);
    k.base_class.take(base);
    k.stats_class.take(stats.get());
    k.base = Ref::borrow(base);
    k.stats = Ref::borrow(stats);
    k.table = Ref::borrow(table);
    k.key = std::move(key);
    k.record = Ref::borrow(record);
    k.follow(md, bd, sd);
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
        Kept& k = slot(self.ptr(), p);
        k = Kept();
        // The look-up may have run code that changed the master.
        if (port_stats::keys().getStat.is_own(self, own)) keep(k, self.ptr(), p, stats, record);
    }
    return record;
}

}  // namespace tv::family
