#include "common/family/port_stat.hpp"

#include "common/errors.hpp"
#include "common/function.hpp"
#include "common/py_versions.hpp"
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

using Entry = KeptRefs::Entry;

// The references and classes of a kept view.
enum : std::size_t { kStats, kView, kSel, kAddress, kBase, kModuleClass };
enum : std::size_t { kMasterType, kStatsType, kBaseType, kGlobalType, kModuleType, kMetaType };

bool same_version(PyTypeObject* t, PyTypeObject* kept, unsigned int tag) {
    return t == kept && tag && t->tp_version_tag == tag;
}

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

// The port as a key of the kept views, or nothing.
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
PyObject* class_driver_name(PyTypeObject* t, Entry& e, Ref& module_class, bool master) {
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
    e.refs[kModuleClass] = cls.get();
    module_class = std::move(cls);
    e.types[kModuleType] = c;
    e.tags[kModuleType] = class_version(c);
    e.types[kMetaType] = meta;
    e.tags[kMetaType] = class_version(meta);
    e.note = d;
    return v;
}

// What a master's view of `port` rests on, filled into `e` (`held` holds what only the entry references); false
// where a part is not one the view can be kept for (the record is then found the full way on every call).
bool learn_view(PyObject* self, const HeldState& held, PyObject* stats, PyObject* view, PyObject* port, Entry& e,
                Ref (&hold)[2]) {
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
    if (!reads_generically(st) || type_lookup(st, k.cache)) return false;
    PyObject* dict = instance_dict(stats);
    PyObject* cache = nullptr;
    if (!dict || dict_entry(dict, k.cache, &cache) <= 0 || !PyDict_CheckExact(cache)) {
        PyErr_Clear();
        return false;
    }
    Ref sel = Ref::steal(PyTuple_Pack(3, base_name, address, port));
    PyObject* got = PyDict_GetItemWithError(cache, sel.get());
    if (got != view) {
        PyErr_Clear();
        return false;
    }
    // The table's own key, which a look-up then finds by identity: of the keys of the view, one of the same name
    // and address objects and the same port number (compared without running any code).
    Py_ssize_t pos = 0;
    PyObject *key, *value;
    long long want = 0;
    if (!port_key(port, want)) return false;
    while (PyDict_Next(cache, &pos, &key, &value)) {
        if (value != view || !PyTuple_CheckExact(key) || PyTuple_GET_SIZE(key) != 3) continue;
        long long p = 0;
        if (PyTuple_GET_ITEM(key, 0) == base_name && PyTuple_GET_ITEM(key, 1) == address &&
            port_key(PyTuple_GET_ITEM(key, 2), p) && p == want) {
            hold[0] = Ref::borrow(key);
            break;
        }
    }
    if (!hold[0]) return false;
    Ref& kept_sel = hold[0];
    e.slots[0] = base_slot;
    e.slots[1] = address_slot;
    e.refs[kStats] = stats;
    e.refs[kView] = view;
    e.refs[kSel] = kept_sel.get();
    e.refs[kAddress] = address;
    e.refs[kBase] = base;
    const std::pair<std::size_t, PyTypeObject*> types[] = {{kMasterType, t},
                                                           {kStatsType, st},
                                                           {kBaseType, Py_TYPE(base)},
                                                           {kGlobalType, reinterpret_cast<PyTypeObject*>(k.base)}};
    for (auto [i, type] : types) {
        e.types[i] = type;
        e.tags[i] = class_version(type);
        if (!e.tags[i]) return false;
    }
    return !e.refs[kModuleClass] || (e.tags[kModuleType] && e.tags[kMetaType]);
}

// The kept view while everything it rests on is as it was (borrowed from the entry), else null.
PyObject* kept_view(PyObject* self, const StateHolder* h, const Entry& e) {
    auto& k = port_stats::keys();
    if (!same_version(Py_TYPE(self), e.types[kMasterType], e.tags[kMasterType])) return nullptr;
    const PyTypeObject* g = e.types[kGlobalType];
    if (g->tp_version_tag != e.tags[kGlobalType]) return nullptr;
    PyObject* stats = e.refs[kStats];
    if (!same_version(Py_TYPE(stats), e.types[kStatsType], e.tags[kStatsType])) return nullptr;
    PyObject* base = e.refs[kBase];
    if (h->slots[e.slots[0]] != base || h->slots[e.slots[1]] != e.refs[kAddress]) return nullptr;
    if (!same_version(Py_TYPE(base), e.types[kBaseType], e.tags[kBaseType])) return nullptr;
    if (e.refs[kModuleClass]) {
        const auto* d = static_cast<const DelegateBody*>(e.note);
        Ref cls = module_attr(d->module, d->cls);
        if (cls.get() != e.refs[kModuleClass] ||
            !same_version(reinterpret_cast<PyTypeObject*>(cls.get()), e.types[kModuleType], e.tags[kModuleType]) ||
            !same_version(Py_TYPE(cls.get()), e.types[kMetaType], e.tags[kMetaType]))
            return nullptr;
    }
    if (!lacks(self, {k.getStat.name(), k.driverName}) || !lacks(base, {k.driverName}) ||
        !lacks(stats, {k.getDevStatistics.name()}))
        return nullptr;
    PyObject* dict = instance_dict(stats);
    PyObject* cache = nullptr;
    const int r = dict ? dict_entry(dict, k.cache, &cache) : 0;
    if (r < 0) throw py::error_already_set();
    if (r == 0 || !PyDict_CheckExact(cache)) return nullptr;
    PyObject* view = PyDict_GetItemWithError(cache, e.refs[kSel]);
    if (!view && PyErr_Occurred()) throw py::error_already_set();
    return view == e.refs[kView] ? view : nullptr;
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
    StateHolder* h = held.takes_notes() ? nullptr : held.holder(self.ptr());
    if (!h || !port_key(port.ptr(), key)) return full_port_stat(self, port);
    if (h->kept)
        if (const Entry* found = h->kept->find(key)) {
            // A copy, held while it is checked: a look-up may run code that changes what the holder keeps.
            const Entry e = *found;
            Ref refs[KeptRefs::kRefs];
            for (std::size_t i = 0; i < KeptRefs::kRefs; ++i) refs[i] = Ref::borrow(e.refs[i]);
            if (PyObject* view = kept_view(self.ptr(), h, e)) return Ref::borrow(view);
            if (StateHolder* now = held.holder(self.ptr()); now && now->kept) now->kept->drop(key);
        }
    Ref view = full_port_stat(self, port);
    // Kept only where the full way went through the package's own look-ups, which `learn_view` decides again.
    port_stats::Keys& k = port_stats::keys();
    static const ClassAttrSite global_stat("globalStat");
    if (!k.getStat.is_own(self, k.own)) return view;
    Ref stats = global_stat.get(k.base);
    if (!k.getDevStatistics.is_own(stats, k.own_lookup)) return view;
    Entry e{key, {}, {}, {}, nullptr, {}};
    Ref hold[2];
    if (!learn_view(self.ptr(), held, stats.get(), view.get(), port.ptr(), e, hold)) return view;
    StateHolder* now = held.holder(self.ptr());
    if (!now) return view;
    if (!now->kept) now->kept = new KeptRefs;
    now->kept->keep(e);
    return view;
}

}  // namespace tv::family
