#include "common/family/attr_site.hpp"

#include "common/family/names.hpp"
#include "common/py_versions.hpp"

namespace tv::family {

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

PyObject* AttrSite::find(PyObject* obj) const {
    PyTypeObject* t = Py_TYPE(obj);
    const ClassRead& c = class_.of(t, name_);
    if (!c.direct || c.found || t->tp_getattro != PyObject_GenericGetAttr) return lookup(obj);
    PyObject* dict = instance_dict(obj);
    if (!dict) return nullptr;
    PyObject* v;
    return dict_entry(dict, name_, &v) > 0 ? Py_NewRef(v) : nullptr;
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

OwnSite::OwnSite(const char* name) : name_(attr_name(name)) {}

void OwnSites::init(py::handle cls, std::initializer_list<const char*> names) {
    if (names.size() > 32) throw py::value_error("too many operations for one mask");
    PyObject* ns = type_dict(reinterpret_cast<PyTypeObject*>(cls.ptr()));
    for (const char* n : names) {
        PyObject* name = attr_name(n);
        PyObject* fn = ns ? PyDict_GetItemWithError(ns, name) : nullptr;
        if (!fn) {
            if (!PyErr_Occurred()) PyErr_Format(PyExc_AttributeError, "no operation %U", name);
            throw py::error_already_set();
        }
        // Kept for the process's life.
        names_.push_back(name);
        impls_.push_back(Py_NewRef(fn));
    }
}

std::uint32_t OwnSites::learn(PyTypeObject* t) {
    std::uint32_t bits = 0;
    // A class that reads attributes another way may answer any name: nothing is its own then.
    if (reads_generically(t))
        for (std::size_t i = 0; i < names_.size(); ++i)
            if (type_lookup(t, names_[i]) == impls_[i]) bits |= std::uint32_t{1} << i;
    // A class without a version keeps nothing: the answer serves this call only.
    classes_.keep(t, bits);
    return bits;
}

std::uint32_t OwnSites::instance_own(PyObject* obj, std::uint32_t bits) const {
    PyObject* dict = instance_dict(obj);
    if (!dict || PyDict_GET_SIZE(dict) == 0) return bits;
    // A key's comparison may run code that gives the object another dictionary.
    Py_INCREF(dict);
    for (std::uint32_t left = bits; left; left &= left - 1) {
        const int i = __builtin_ctz(left);
        const std::uint32_t bit = std::uint32_t{1} << i;
        // A miss, the common answer, asks nothing more of the interpreter.
        const int r = PyDict_Contains(dict, names_[i]);
        if (r < 0) {
            Py_DECREF(dict);
            throw py::error_already_set();
        }
        if (r > 0) bits &= ~bit;
    }
    Py_DECREF(dict);
    return bits;
}

}  // namespace tv::family
