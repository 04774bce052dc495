#include "common/py_versions.hpp"

#include "common/family/override.hpp"

#include <unordered_set>

namespace tv {

unsigned int assign_class_version(PyTypeObject* type) {
#if PY_VERSION_HEX >= 0x030C0000
    if (!PyUnstable_Type_AssignVersionTag(type)) return 0;
#else
    // 3.11 gives a class its tag when its attribute cache looks a name up in it.
    static PyObject* const probe = PyUnicode_InternFromString("__tv_no_such_attribute__");
    PyObject* found = PyObject_GetAttr(reinterpret_cast<PyObject*>(type), probe);
    if (found) Py_DECREF(found);
    else PyErr_Clear();
#endif
    return type->tp_version_tag;
}

namespace {

#if PY_VERSION_HEX >= 0x030C0000
#if PY_VERSION_HEX >= 0x030D0000
// The watched dictionaries that own their values. From 3.13 an object's dictionary may share the values the
// object holds inline, and an attribute written to those values passes no watcher; such a dictionary is made to
// own its values before it is watched, by an entry the object cannot hold inline put in and taken out at once.
std::unordered_set<PyObject*>& own_values() {
    static auto* dicts = new std::unordered_set<PyObject*>;
    return *dicts;
}

// Kept as owning its values once watched: a watched dictionary leaves the set when it is freed.
bool make_own_values(PyObject* dict) {
    if (own_values().count(dict)) return true;
    // A key of its own, which no user's entry can be.
    static PyObject* const key = PyObject_CallNoArgs(reinterpret_cast<PyObject*>(&PyBaseObject_Type));
    if (!key || PyDict_SetItem(dict, key, Py_None) < 0 || PyDict_DelItem(dict, key) < 0) {
        PyErr_Clear();
        return false;
    }
    return true;
}
#endif

// A watcher for `callback`, added on first use; -1 where none is left.
int add_watcher(PyDict_WatchCallback callback) {
    const int id = PyDict_AddWatcher(callback);
    if (id < 0) PyErr_Clear();
    return id;
}

// Watches an exact dictionary with `watcher`, made to own its values first (3.13).
bool watch_with(int watcher, PyObject* dict) {
    if (watcher < 0 || !dict || !PyDict_CheckExact(dict)) return false;
#if PY_VERSION_HEX >= 0x030D0000
    if (!make_own_values(dict)) return false;
#endif
    if (PyDict_Watch(watcher, dict) < 0) {
        PyErr_Clear();
        return false;
    }
#if PY_VERSION_HEX >= 0x030D0000
    own_values().insert(dict);
#endif
    return true;
}
#endif

// The stamps' names, interned: a write under another string of the same text counts as a change.
bool is_stamp(PyObject* key) {
    static PyObject* const names[2] = {PyUnicode_InternFromString("lastConnTime"),
                                       PyUnicode_InternFromString("_lastEventCheckTime")};
    return key == names[0] || key == names[1];
}

#if PY_VERSION_HEX >= 0x030C0000
// A version per watched dictionary, drawn from one counter on every change but a stamp: two ways per set, by the
// dictionary's address, so that a dictionary pushed out by others loses its version and is taken anew.
struct DictVersion {
    PyObject* dict = nullptr;
    std::uint64_t version = 0;
};
constexpr std::size_t kVersionSets = 2048;
DictVersion g_dict_versions[kVersionSets][2];
std::uint64_t g_last_version = 0;

DictVersion* version_of(PyObject* dict) {
    DictVersion* set = g_dict_versions[address_slot(dict, kVersionSets)];
    return set[0].dict == dict ? &set[0] : set[1].dict == dict ? &set[1] : nullptr;
}

int steady_changed(PyDict_WatchEvent event, PyObject* dict, PyObject* key, PyObject*) {
    const bool entry = event == PyDict_EVENT_ADDED || event == PyDict_EVENT_MODIFIED || event == PyDict_EVENT_DELETED;
    if (entry && is_stamp(key)) return 0;
    if (DictVersion* v = version_of(dict)) v->version = ++g_last_version;
#if PY_VERSION_HEX >= 0x030D0000
    if (event == PyDict_EVENT_DEALLOCATED) own_values().erase(dict);
#endif
    return 0;
}
#else
// The last run of stamps written into a dictionary with no other change between them: its version before the
// first and after the last. Versions come from one counter of the process, so a version in that range that
// the dictionary had tells a state it had during the run.
struct StampRun {
    PyObject* dict = nullptr;
    std::uint64_t from = 0, to = 0;
};
constexpr std::size_t kStampRuns = 1024;
StampRun g_stamp_runs[kStampRuns];
#endif

}  // namespace

bool is_stamp_name(PyObject* name) { return is_stamp(name); }

bool SteadyDict::take(PyObject* dict) {
    dict_ = nullptr;
#if PY_VERSION_HEX >= 0x030C0000
    static const int watcher = add_watcher(steady_changed);
    if (!watch_with(watcher, dict)) return false;
    DictVersion* v = version_of(dict);
    if (!v) {
        DictVersion* set = g_dict_versions[address_slot(dict, kVersionSets)];
        set[1] = set[0];
        set[0] = {dict, ++g_last_version};
        v = &set[0];
    }
    mark_ = v->version;
#else
    if (!dict || !PyDict_CheckExact(dict)) return false;
    mark_ = dict_version(dict);
#endif
    dict_ = dict;
    return true;
}

bool SteadyDict::same(PyObject* dict) const {
    if (!dict_ || dict != dict_) return false;
#if PY_VERSION_HEX >= 0x030C0000
    const DictVersion* v = version_of(dict);
    return v && v->version == mark_;
#else
    const std::uint64_t now = dict_version(dict);
    if (now == mark_) return true;
    const StampRun& run = g_stamp_runs[address_slot(dict, kStampRuns)];
    if (run.dict != dict || mark_ < run.from || mark_ > run.to || now != run.to) return false;
    mark_ = now;
    return true;
#endif
}

int change_attr(PyObject* obj, PyObject* name, PyObject* value) {
    PyTypeObject* type = Py_TYPE(obj);
    if (type->tp_setattro == PyObject_GenericSetAttr && !type_lookup(type, name)) {
        PyObject* dict = instance_dict(obj);
        PyObject* now = nullptr;
        const int found = dict ? dict_entry(dict, name, &now) : 0;
        if (found < 0) return -1;
        if (found && now == value) return 0;
    }
    return PyObject_SetAttr(obj, name, value);
}

int stamp_attr(PyObject* obj, PyObject* name, PyObject* value) {
#if PY_VERSION_HEX >= 0x030C0000
    return PyObject_SetAttr(obj, name, value);
#else
    // Noted only where the write goes straight into the dictionary.
    PyTypeObject* type = Py_TYPE(obj);
    PyObject* dict = is_stamp(name) && type->tp_setattro == PyObject_GenericSetAttr ? instance_dict(obj) : nullptr;
    if (dict) {
        PyObject* descr = type_lookup(type, name);
        if (!PyDict_CheckExact(dict) || (descr && Py_TYPE(descr)->tp_descr_set)) dict = nullptr;
    }
    // The stamp it replaces is held until the run is noted: code its release runs (a `__del__`) may change the
    // dictionary, and that change must fall outside the run.
    PyObject* was = nullptr;
    if (dict) {
        was = PyDict_GetItemWithError(dict, name);
        if (!was && PyErr_Occurred()) return -1;
        Py_XINCREF(was);
    }
    // The counter all versions come from, as a dictionary of the package's own changed just now tells it: the
    // write is the only change of any dictionary between when the stamped one gets the next version.
    std::uint64_t now = 0;
    if (dict) {
        static PyObject* const probe = PyDict_New();
        static bool flip = false;
        flip = !flip;
        if (!probe || PyDict_SetItem(probe, name, flip ? Py_True : Py_False) < 0) {
            PyErr_Clear();
            Py_CLEAR(was);
            dict = nullptr;
        } else {
            now = dict_version(probe);
        }
    }
    const std::uint64_t before = dict ? dict_version(dict) : 0;
    if (PyObject_SetAttr(obj, name, value) < 0) {
        Py_XDECREF(was);
        return -1;
    }
    if (dict && instance_dict(obj) == dict && dict_version(dict) == now + 1) {
        StampRun& run = g_stamp_runs[address_slot(dict, kStampRuns)];
        const std::uint64_t after = now + 1;
        if (run.dict == dict && run.to == before) {
            run.to = after;
        } else {
            run = {dict, before, after};
        }
    }
    Py_XDECREF(was);
    return 0;
#endif
}

PyObject* type_dict(PyTypeObject* type) {
    // A new reference that the class also holds: the namespace lives as long as the class.
    PyObject* d = PyType_GetDict(type);
    Py_XDECREF(d);
    return d;
}

namespace {

PyObject* walk_mro(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro;
    if (!mro || !PyTuple_Check(mro)) {
        PyObject* d = type_dict(type);
        PyObject* v = d ? PyDict_GetItemWithError(d, name) : nullptr;
        if (!v) PyErr_Clear();
        return v;
    }
    const Py_ssize_t n = PyTuple_GET_SIZE(mro);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        PyObject* d = type_dict(reinterpret_cast<PyTypeObject*>(base));
        if (!d) continue;
        PyObject* v = PyDict_GetItemWithError(d, name);
        if (v) return v;
        if (PyErr_Occurred()) {
            PyErr_Clear();
            return nullptr;
        }
    }
    return nullptr;
}

// Answers by class version tag and name, as the interpreter keeps its own: a tag names one state of one class
// in the process, and the value found lives in a namespace of that class's resolution order, which any change
// of those classes takes the tag away from. Two ways per set, so that the names of a few hot classes never push
// each other out. Read and written with the GIL held.
struct Found {
    unsigned int tag = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
};
constexpr std::size_t kSets = 2048;
Found g_found[kSets][2];

}  // namespace

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    const unsigned int tag = class_version(type);
    if (!tag) return walk_mro(type, name);
    Found* set = g_found[(((tag * 2654435761u) >> 4) ^ (reinterpret_cast<std::uintptr_t>(name) >> 4)) % kSets];
    if (set[0].tag == tag && set[0].name == name) return set[0].value;
    if (set[1].tag == tag && set[1].name == name) return set[1].value;
    PyObject* v = walk_mro(type, name);
    if (class_version(type) == tag) {
        set[1] = set[0];
        set[0] = {tag, name, v};
    }
    return v;
}

PyObject* instance_dict_slow(PyObject* obj) {
    // A class's namespace is its own: the generic read would give a built-in class a new one.
    if (PyType_Check(obj)) return type_dict(reinterpret_cast<PyTypeObject*>(obj));
    return family::own_dict(obj);
}

namespace {

// The attribute read the interpreter gives a class with a `__getattr__`: the plain read first, the hook on a
// miss. Taken from a class made for the purpose; null when that fails. Made under the GIL without a static
// guard: making a class may run Python code and give the GIL up, and a thread that then waited on a guard
// with the GIL held would never let the first one finish.
getattrofunc getattr_hook() {
    static getattrofunc hook = nullptr;
    static bool known = false;
    if (known) return hook;
    getattrofunc found = nullptr;
    PyObject* builtins = PyImport_ImportModule("builtins");
    PyObject* fn = builtins ? PyObject_GetAttrString(builtins, "getattr") : nullptr;
    Py_XDECREF(builtins);
    if (fn) {
        PyObject* cls =
            PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s(){sO}", "_hook", "__getattr__", fn);
        if (cls) {
            found = reinterpret_cast<PyTypeObject*>(cls)->tp_getattro;
            Py_DECREF(cls);
            if (found == PyObject_GenericGetAttr) found = nullptr;
        } else {
            PyErr_Clear();
        }
        Py_DECREF(fn);
    } else {
        PyErr_Clear();
    }
    hook = found;
    known = true;
    return hook;
}

}  // namespace

bool reads_generically(PyTypeObject* t) {
    if (t->tp_getattro == PyObject_GenericGetAttr) return true;
    if (!t->tp_getattro || t->tp_getattro != getattr_hook()) return false;
    static PyObject* name = nullptr;
    if (!name) name = PyUnicode_InternFromString("__getattribute__");
    PyObject* own = type_lookup(&PyBaseObject_Type, name);
    return own && type_lookup(t, name) == own;
}

void ClassRead::learn(PyTypeObject* t, PyObject* name) {
    const bool generic = reads_generically(t);
    PyObject* descr = type_lookup(t, name);
    // The look-ups give the class a tag where it can have one.
    tag = class_version(t);
    type = t;
    found = descr;
    const bool data_descr = descr && Py_TYPE(descr)->tp_descr_set;
    class_value = descr && !Py_TYPE(descr)->tp_descr_get ? descr : nullptr;
    direct = tag && generic && !data_descr;
}

}  // namespace tv
