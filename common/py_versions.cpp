#include "common/py_versions.hpp"

#include <unordered_set>

namespace tv {

namespace versions {

uint64_t generations[kGenerations];
int watcher = -2;

namespace {

uint64_t g_counter = 0;
#if PY_VERSION_HEX >= 0x030C0000
PyObject* g_last_given = nullptr;  // the dictionary `watched_dict` gave or found given last, until its end

// The dictionaries given to objects by `watched_dict`, until their end. Leaked: no destructor runs after the
// interpreter.
std::unordered_set<PyObject*>& given() {
    static auto* s = new std::unordered_set<PyObject*>;
    return *s;
}

// Every event of a watched dictionary (a change, a clear, a clone into it, its end) moves its generation on.
// Runs with the GIL held, raises nothing.
int on_dict_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    generations[generation_slot(dict)] = ++g_counter;
    if (event == PyDict_EVENT_DEALLOCATED) {
        given().erase(dict);
        if (dict == g_last_given) g_last_given = nullptr;
    }
    return 0;
}
#endif

}  // namespace

uint64_t unwatched() { return ++g_counter; }

int start_watcher() {
    if (watcher == -2) {
        // Generations start apart from 0, which the caches use for "nothing kept".
        g_counter = 1;
        for (auto& g : generations) g = 1;
#if PY_VERSION_HEX >= 0x030C0000
        watcher = PyDict_AddWatcher(on_dict_event);
        if (watcher < 0) {
            PyErr_Clear();
            watcher = -1;
        }
#else
        watcher = -1;
#endif
    }
    return watcher;
}

bool watch(PyObject* dict) {
#if PY_VERSION_HEX >= 0x030C0000
    const int w = watcher >= 0 ? watcher : start_watcher();
    if (w >= 0 && PyDict_Watch(w, dict) == 0) return true;
    PyErr_Clear();
#else
    (void)dict;
#endif
    return false;
}

}  // namespace versions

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
// of those classes takes the tag away from. Read and written with the GIL held.
struct Found {
    unsigned int tag = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
};
constexpr std::size_t kFound = 512;
Found g_found[kFound];

}  // namespace

PyObject* type_lookup(PyTypeObject* type, PyObject* name) {
    const unsigned int tag = class_version(type);
    if (!tag) return walk_mro(type, name);
    Found& f = g_found[((tag * 2654435761u) ^ (reinterpret_cast<std::uintptr_t>(name) >> 4)) % kFound];
    if (f.tag == tag && f.name == name) return f.value;
    PyObject* v = walk_mro(type, name);
    if (class_version(type) == tag) f = {tag, name, v};
    return v;
}

PyObject* instance_dict_slow(PyObject* obj) {
    // A class's namespace is its own: the generic read would give a built-in class a new one.
    if (PyType_Check(obj)) return type_dict(reinterpret_cast<PyTypeObject*>(obj));
    PyTypeObject* t = Py_TYPE(obj);
    if (!(t->tp_flags & Py_TPFLAGS_MANAGED_DICT) && t->tp_dictoffset == 0) return nullptr;
    PyObject* d = PyObject_GenericGetDict(obj, nullptr);
    if (!d) {
        PyErr_Clear();
        return nullptr;
    }
    // The object holds its dictionary: the reference given here is not needed.
    Py_DECREF(d);
    return d;
}

PyObject* watched_dict(PyObject* obj) {
    // Without a watcher nothing is given a dictionary of its own: nothing could see a change of it.
    if ((versions::watcher >= 0 ? versions::watcher : versions::start_watcher()) < 0) return nullptr;
    if (PyType_Check(obj)) {
        PyObject* d = type_dict(reinterpret_cast<PyTypeObject*>(obj));
        return d && versions::watch(d) ? d : nullptr;
    }
    PyObject* d = instance_dict(obj);
    if (!d || !PyDict_CheckExact(d)) return nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (d == versions::g_last_given) return d;
    if (!versions::given().count(d)) {
        // Given through the class's own `__dict__` slot, which leaves the attributes kept beside the old one
        // behind; a class whose attribute writes or `__dict__` run code of their own is left alone.
        static PyObject* const dunder = PyUnicode_InternFromString("__dict__");
        PyTypeObject* t = Py_TYPE(obj);
        if (t->tp_setattro != PyObject_GenericSetAttr) return nullptr;
        PyObject* slot = type_lookup(t, dunder);
        if (!slot || Py_TYPE(slot) != &PyGetSetDescr_Type) return nullptr;
        // The object and this frame hold the dictionary, and nobody else: nobody sees it replaced.
        Py_INCREF(d);
        if (Py_REFCNT(d) > 2) {
            Py_DECREF(d);
            return nullptr;
        }
        PyObject* own = PyDict_Copy(d);
        const bool set = own && PyObject_GenericSetAttr(obj, dunder, own) == 0 && instance_dict(obj) == own;
        Py_DECREF(d);
        Py_XDECREF(own);  // the object holds it
        if (!set || !versions::watch(own)) {
            PyErr_Clear();
            return nullptr;
        }
        versions::given().insert(own);
        versions::g_last_given = own;
        return own;
    }
    if (!versions::watch(d)) return nullptr;
    versions::g_last_given = d;
    return d;
#else
    return versions::watch(d) ? d : nullptr;
#endif
}

}  // namespace tv
