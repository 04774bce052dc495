#include "common/family/port_stat.hpp"

#include "common/errors.hpp"
#include "common/function.hpp"
#include "common/py_versions.hpp"
#include "common/stat_change.hpp"
#include "common/stat_hook.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/call.hpp"
#include "common/family/names.hpp"

#include <climits>

namespace tv::family {

namespace port_stats {

struct Keys {
    OwnSite getStat{"_getStat"};
    OwnSite getDevStatistics{"getDevStatistics"};
    PyObject* driverName = attr_name("driverName");
    PyObject* baseDrv = attr_name("baseDrv");
    PyObject* address = attr_name("address");
    PyObject* cache = attr_name("_cache");
    PyObject* sim = interned("Sim");
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on;
    // all live as long as the process.
    PyObject* own = nullptr;
    PyObject* base = nullptr;
    PyObject* own_lookup = nullptr;

    void learn() {
        if (!own) own = own_function(framework_class("IoddMasterDriver"), getStat.name());
        if (!base) base = std::move(framework_class("IoddBaseDriver")).object().release().ptr();
        if (!own_lookup) own_lookup = own_function(halvix().attr("Statistics"), getDevStatistics.name());
    }
};

Keys& keys() {
    static Keys* k = new Keys;
    return *k;
}

}  // namespace port_stats

namespace {



// Whether the object's dictionary holds none of `names` (no Python code runs for these interned keys).
bool lacks(PyObject* obj, std::initializer_list<PyObject*> names) {
    PyObject* dict = instance_dict(obj);
    if (!dict || PyDict_GET_SIZE(dict) == 0) return true;
    for (PyObject* n : names) {
        PyObject* v;
        const int r = dict_entry(dict, n, &v);
        if (r < 0) throw py::error_already_set();
        if (r > 0) return false;
    }
    return true;
}

// The port as a key of the records, or nothing.
bool port_key(PyObject* port, long long& key) {
    if (!PyLong_CheckExact(port)) return false;
    int overflow = 0;
    key = PyLong_AsLongLongAndOverflow(port, &overflow);
    if (key == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return !overflow;
}

// The constant `driverName` of instances of `t` (borrowed), as the class decides it: its own function of a
// constant body, or of a body that asks a module's class whose own function is one; null otherwise. Fills in the
// delegate's class and its metaclass where there is one.
PyObject* class_driver_name(PyTypeObject* t, PortRecord& e, Ref& module_class, bool master) {
    PyObject* fn = type_lookup(t, port_stats::keys().driverName);
    if (!fn || !reads_generically(t)) return nullptr;
    if (PyObject* v = function_constant(fn)) return v;
    const DelegateBody* d = master ? function_delegate(fn) : nullptr;
    if (!d) return nullptr;
    Ref cls = module_attr(d->module, d->cls);
    if (!PyType_Check(cls.get())) return nullptr;
    auto* c = reinterpret_cast<PyTypeObject*>(cls.get());
    PyTypeObject* meta = Py_TYPE(cls.get());
    if (meta->tp_getattro != PyType_Type.tp_getattro || type_lookup(meta, d->method)) return nullptr;
    PyObject* inner = type_lookup(c, d->method);
    PyObject* v = inner ? function_constant(inner) : nullptr;
    if (!v) return nullptr;
    e.module_class = cls.get();
    module_class = std::move(cls);
    e.types[PortRecord::kModule] = c;
    e.tags[PortRecord::kModule] = class_version(c);
    e.types[PortRecord::kMeta] = meta;
    e.tags[PortRecord::kMeta] = class_version(meta);
    e.delegate = d;
    return v;
}

// What a master's record of `port` rests on, filled into `e` (`hold` holds what only the record references); false
// where a part is not one the record can be held for (it is then found the full way on every call).
bool learn_record(PyObject* self, const HeldState& held, PyObject* stats, PyObject* view, PyObject* port, PortRecord& e,
                  Ref (&hold)[3]) {
    auto& k = port_stats::keys();
    PyTypeObject* t = Py_TYPE(self);
    const int base_slot = held.slot_named(k.baseDrv), address_slot = held.slot_named(k.address);
    if (base_slot < 0 || address_slot < 0 || !held.gives_member(t, base_slot) || !held.gives_member(t, address_slot))
        return false;
    PyObject* base = held.get(self, base_slot);
    PyObject* address = held.get(self, address_slot);
    if (!base || !address) return false;
    // Held while the dictionaries are looked into, which may run code that replaces them.
    Ref base_held = Ref::borrow(base), address_held = Ref::borrow(address);
    if (!lacks(self, {k.driverName}) || !lacks(base, {k.driverName})) return false;
    PyObject* name = class_driver_name(t, e, hold[1], true);
    if (!name || !PyUnicode_Check(name) || PyUnicode_Compare(name, k.sim) == 0) {
        PyErr_Clear();
        return false;
    }
    Ref unused;
    PyObject* base_name = class_driver_name(Py_TYPE(base), e, unused, false);
    if (!base_name) return false;
    PyTypeObject* st = Py_TYPE(stats);
    if (!reads_generically(st) || type_lookup(st, k.cache) || !stats_writes_counted(st)) return false;
    const StatsNote* note = stats_note(stats);
    if (!note) return false;
    const unsigned long long stats_count = note->count;
    const bool entries = note->exposed;
    PyObject* dict = instance_dict(stats);
    PyObject* cache = nullptr;
    if (!dict || dict_entry(dict, k.cache, &cache) <= 0 || !is_view_cache(cache)) {
        PyErr_Clear();
        return false;
    }
    hold[2] = Ref::borrow(cache);
    const unsigned long long cache_count = view_cache_count(cache);
    Ref sel = Ref::steal(PyTuple_Pack(3, base_name, address, port));
    if (!sel) throw py::error_already_set();
    PyObject* got = PyDict_GetItemWithError(cache, sel.get());
    if (got != view) {
        PyErr_Clear();
        return false;
    }
    // Nothing may have changed while the look-ups ran code.
    note = stats_note(stats);
    if (!note || note->count != stats_count || view_cache_count(cache) != cache_count) return false;
    e.base_slot = base_slot;
    e.address_slot = address_slot;
    e.stats = stats;
    e.view = view;
    e.cache = cache;
    e.stats_count = stats_count;
    e.cache_count = cache_count;
    e.stats_entries = entries;
    e.address = address;
    e.base = base;
    const std::pair<std::size_t, PyTypeObject*> types[] = {
        {PortRecord::kMaster, t},
        {PortRecord::kStats, st},
        {PortRecord::kBase, Py_TYPE(base)},
        {PortRecord::kGlobal, reinterpret_cast<PyTypeObject*>(k.base)}};
    for (auto [i, type] : types) {
        e.types[i] = type;
        e.tags[i] = class_version(type);
        if (!e.tags[i]) return false;
    }
    return !e.module_class || (e.tags[PortRecord::kModule] && e.tags[PortRecord::kMeta]);
}

bool record_version_same(PyTypeObject* t, const PortRecord& e, std::size_t i) {
    return t == e.types[i] && t->tp_version_tag == e.tags[i];
}

// Whether the dictionary of `obj` has an entry `name`; no Python code runs for the interned names asked here
// unless the dictionary holds keys of other types, which the caller's references outlast.
bool record_dict_has(PyObject* dict, PyObject* name) {
    if (!dict || PyDict_GET_SIZE(dict) == 0) return false;
    if (PyDict_GetItemWithError(dict, name)) return true;
    if (PyErr_Occurred()) throw py::error_already_set();
    return false;
}

// Strong references for the span of a check, released with no call.
struct RecordRefs {
    PyObject* refs[4];
    ~RecordRefs() {
        for (PyObject* r : refs) Py_DECREF(r);
    }
};

// The held record of `port` while nothing that decided it has changed (a new reference), else null. The classes'
// versions decide what the classes give (`_getStat`, `driverName`, `getDevStatistics`, the global statistics of
// the framework's base class); the master's and base driver's own entries of those names are looked into; the
// change counts of the statistics and of their `_cache` decide the rest.
PyObject* held_record(PyObject* self, StateHolder* h, long long port) {
    if (!h->kept) return nullptr;
    const PortRecord* r = h->kept->find(port);
    if (!r) return nullptr;
    auto& k = port_stats::keys();
    if (!record_version_same(Py_TYPE(self), *r, PortRecord::kMaster) ||
        r->types[PortRecord::kGlobal]->tp_version_tag != r->tags[PortRecord::kGlobal])
        return nullptr;
    PyObject* const base = r->base;
    PyObject* const stats = r->stats;
    if (h->slots[r->base_slot] != base || h->slots[r->address_slot] != r->address) return nullptr;
    if (!record_version_same(Py_TYPE(base), *r, PortRecord::kBase) || !record_version_same(Py_TYPE(stats), *r, PortRecord::kStats))
        return nullptr;
    if (r->module_class) {
        const auto* d = static_cast<const DelegateBody*>(r->delegate);
        PyObject* module = d->module;
        PyObject* cls = PyModule_CheckExact(module) ? PyDict_GetItemWithError(PyModule_GetDict(module), d->cls)
                                                    : nullptr;
        if (!cls) {
            PyErr_Clear();
            return nullptr;
        }
        if (cls != r->module_class ||
            !record_version_same(reinterpret_cast<PyTypeObject*>(cls), *r, PortRecord::kModule) ||
            !record_version_same(Py_TYPE(cls), *r, PortRecord::kMeta))
            return nullptr;
    }
    PyObject* const cache = r->cache;
    PyObject* const view = r->view;
    const unsigned long long stats_count = r->stats_count, cache_count = r->cache_count;
    const bool entries = r->stats_entries;
    // From here a look-up may run code that drops the record.
    RecordRefs held{{Py_NewRef(view), Py_NewRef(stats), Py_NewRef(base), Py_NewRef(cache)}};
    PyObject* own = instance_dict(self);
    if (record_dict_has(own, k.getStat.name()) || record_dict_has(own, k.driverName)) return nullptr;
    if (record_dict_has(instance_dict(base), k.driverName)) return nullptr;
    if (entries) {
        // Its dictionary was handed out: an entry put there is seen by its look-up alone.
        PyObject* dict = instance_dict(stats);
        if (!dict || record_dict_has(dict, k.getDevStatistics.name())) return nullptr;
        PyObject* now = PyDict_GetItemWithError(dict, k.cache);
        if (now != cache) {
            if (!now && PyErr_Occurred()) throw py::error_already_set();
            return nullptr;
        }
    }
    // Last, after any code the look-ups ran: the statistics and their cache unchanged since (no write of an
    // attribute of the statistics, `_cache` and `getDevStatistics` among them, and no change of the cache's entries).
    const StatsNote* note = stats_note(stats);
    if (!note || note->count != stats_count || view_cache_count(cache) != cache_count) return nullptr;
    return Py_NewRef(view);
}

Ref full_port_stat(py::handle self, py::handle port) {
    port_stats::Keys& k = port_stats::keys();
    k.learn();
    static const ClassAttrSite global_stat("globalStat");
    if (!k.getStat.is_own(self, k.own)) return call_method(self, k.getStat.name(), port);
    Ref stats = global_stat.get(k.base);
    if (k.getDevStatistics.is_own(stats, k.own_lookup))
        if (PyObject* record = dev_record_direct(stats.get(), self.ptr(), port.ptr())) return Ref::steal(record);
    return call_method(stats, k.getDevStatistics.name(), self, port);
}

}  // namespace

Ref port_stat(py::handle self, py::handle port) { return full_port_stat(self, port); }

Ref port_stat(py::handle self, py::handle port, const HeldState& held) {
    long long key = 0;
    StateHolder* h = held.holder(self.ptr());
    if (!h || !port_key(port.ptr(), key)) return full_port_stat(self, port);
    {
        // The holder outlasts the check, which may run code that gives the master another one.
        Ref holder = Ref::borrow(reinterpret_cast<PyObject*>(h));
        if (PyObject* view = held_record(self.ptr(), h, key)) return Ref::steal(view);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (h->kept) h->kept->drop(key);
    }
    Ref view = full_port_stat(self, port);
    // Held only where the full way went through the package's own look-ups, which `learn_record` decides again.
    port_stats::Keys& k = port_stats::keys();
    static const ClassAttrSite global_stat("globalStat");
    if (!k.getStat.is_own(self, k.own)) return view;
    Ref stats = global_stat.get(k.base);
    if (!k.getDevStatistics.is_own(stats, k.own_lookup)) return view;
    PortRecord e;
    e.port = key;
    Ref hold[3];
    if (!learn_record(self.ptr(), held, stats.get(), view.get(), port.ptr(), e, hold)) return view;
    StateHolder* now = held.holder(self.ptr());
    if (!now) return view;
    if (!now->kept) now->kept = new PortRecords;
    now->kept->keep(e);
    return view;
}

}  // namespace tv::family
