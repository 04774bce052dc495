#include "common/family/attr_site.hpp"

#include "common/family/names.hpp"
#include "common/py_versions.hpp"

namespace tv::family {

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

// Whether instances of `t` read attributes as `object` does, a `__getattr__` aside.
bool reads_generically(PyTypeObject* t) {
    if (t->tp_getattro == PyObject_GenericGetAttr) return true;
    if (!t->tp_getattro || t->tp_getattro != getattr_hook()) return false;
    static PyObject* name = nullptr;
    if (!name) name = attr_name("__getattribute__");
    PyObject* own = type_lookup(&PyBaseObject_Type, name);
    return own && type_lookup(t, name) == own;
}

}  // namespace

OwnWrite last_own;

void set_own_attr(py::handle obj, PyObject* name, py::handle value) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    // An interned name is the one object of its text, which the sites compare by identity.
    if (t->tp_setattro == PyObject_GenericSetAttr && PyUnicode_CheckExact(name) && PyUnicode_CHECK_INTERNED(name)) {
        PyObject* descr = type_lookup(t, name);
        PyObject* d = (!descr || !Py_TYPE(descr)->tp_descr_set) ? watched_dict(obj.ptr()) : nullptr;
        if (d) {
            // The old value is let go after the record: code its release runs gives the dictionary a new version.
            PyObject* old = PyDict_GetItemWithError(d, name);
            if (!old && PyErr_Occurred()) throw py::error_already_set();
            // The value it holds already: nothing changes, and what the sites keep of the dictionary stays.
            if (old == value.ptr()) return;
            Py_XINCREF(old);
            const uint64_t before = dict_version(d);
            const int r = PyDict_SetItem(d, name, value.ptr());
            if (r == 0) last_own = {d, before, dict_generation(d), name};
            Py_XDECREF(old);
            if (r < 0) throw py::error_already_set();
            return;
        }
    }
    if (PyObject_SetAttr(obj.ptr(), name, value.ptr()) < 0) throw py::error_already_set();
}

AttrSite::AttrSite(const char* name) : name_(attr_name(name)) {}

PyObject* AttrSite::lookup(PyObject* obj) const {
    bool plain = false;
    return lookup(obj, plain);
}

PyObject* AttrSite::lookup(PyObject* obj, bool& plain) const {
    if (PyObject* v = plain_lookup(obj)) {
        plain = true;
        return v;
    }
    plain = false;
    if (PyErr_Occurred()) return nullptr;
    return PyObject_GetAttr(obj, name_);
}

PyObject* AttrSite::plain_lookup(PyObject* obj) const {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro == PyObject_GenericGetAttr || (t->tp_getattro && t->tp_getattro == getattr_hook())) {
        if (t != type_ || !tag_ || class_version(t) != tag_) {
            PyObject* descr = type_lookup(t, name_);
            type_ = t;
            tag_ = class_version(t);
            generic_ = reads_generically(t);
            plain_ = !descr || !Py_TYPE(descr)->tp_descr_set;
            class_value_ = descr && !Py_TYPE(descr)->tp_descr_get ? descr : nullptr;
            direct_ = tag_ && plain_ && generic_;
        }
        if (tag_ && plain_ && generic_) {
            PyObject* dict = instance_dict(obj);
            if (dict) {
                // The same dictionary, unchanged since the last read here (but for the package's own write of
                // another attribute), still holds what it gave.
                if (dict == seen_dict_) {
                    const uint64_t now = dict_generation(dict);
                    if (now == seen_version_ || (last_own.dict == dict && last_own.before == seen_version_ &&
                                                 last_own.after == now && last_own.name != name_)) {
                        seen_version_ = now;
                        Py_INCREF(seen_value_);
                        return seen_value_;
                    }
                }
                // The same content; kept only where a change will show.
                // Giving the object a dictionary of its own replaces the one read above.
                PyObject* watched = watched_dict(obj);
                dict = watched ? watched : instance_dict(obj);
                PyObject* v = dict ? PyDict_GetItemWithError(dict, name_) : nullptr;
                if (v) {
                    if (watched) {
                        seen_dict_ = dict;
                        seen_version_ = dict_generation(dict);
                        seen_value_ = v;
                    }
                    Py_INCREF(v);
                    return v;
                }
                if (PyErr_Occurred()) return nullptr;
            }
            if (class_value_) {
                Py_INCREF(class_value_);
                return class_value_;
            }
        }
    }
    return nullptr;
}


ClassAttrSite::ClassAttrSite(const char* name) : name_(attr_name(name)) {}

Ref ClassAttrSite::get(py::handle cls) const {
    PyObject* c = cls.ptr();
    if (PyType_Check(c) && Py_TYPE(c)->tp_getattro == PyType_Type.tp_getattro) {
        auto* t = reinterpret_cast<PyTypeObject*>(c);
        PyTypeObject* meta = Py_TYPE(c);
        if (!(t == type_ && meta == meta_ && tag_ && class_version(t) == tag_ && meta_tag_ &&
              class_version(meta) == meta_tag_)) {
            value_ = nullptr;
            type_ = nullptr;
            // An attribute of the metaclass may take precedence: then nothing is kept.
            if (!type_lookup(meta, name_)) {
                PyObject* v = type_lookup(t, name_);
                if (v && !Py_TYPE(v)->tp_descr_get) {
                    value_ = v;
                    type_ = t;
                    meta_ = meta;
                    tag_ = class_version(t);
                    meta_tag_ = class_version(meta);
                }
            }
        }
        if (value_ && type_ == t) return Ref::borrow(value_);
    }
    return Ref::steal(PyObject_GetAttr(c, name_));
}

bool ClassAttrSite::plain_for(py::handle cls) const {
    PyObject* c = cls.ptr();
    return value_ && PyType_Check(c) && reinterpret_cast<PyTypeObject*>(c) == type_ && Py_TYPE(c) == meta_ &&
           tag_ && class_version(type_) == tag_ && meta_tag_ && class_version(meta_) == meta_tag_;
}

Ref module_attr(py::handle module, PyObject* name) {
    if (PyModule_CheckExact(module.ptr())) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return Ref::steal(PyObject_GetAttr(module.ptr(), name));
}

OwnSite::OwnSite(const char* name, bool keep) : name_(attr_name(name)), keep_(keep) {}

bool OwnSite::is_own(py::handle obj, PyObject* impl) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (t != type_ || impl != impl_ || !tag_ || class_version(t) != tag_) {
        own_ = type_lookup(t, name_) == impl;
        type_ = t;
        impl_ = impl;
        tag_ = class_version(t);
        seen_ = DictSeen();
    }
    if (!own_) return false;
    PyObject* dict = instance_dict(obj.ptr());
    if (!dict) return true;
    if (keep_ && seen_.holds(dict, name_)) return true;
    seen_ = DictSeen();
    PyObject* shadow = PyDict_GetItemWithError(dict, name_);
    if (!shadow && PyErr_Occurred()) throw py::error_already_set();
    if (shadow) return false;
    // Only a dictionary that reports its changes is kept.
    if (keep_) {
        if (PyObject* watched = watched_dict(obj.ptr()); watched == dict) seen_.take(watched);
    }
    return true;
}

}  // namespace tv::family
