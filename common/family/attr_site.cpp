#include "common/family/attr_site.hpp"

#include "common/family/names.hpp"
#include "common/py_versions.hpp"

namespace tv::family {

AttrSite::AttrSite(const char* name) : name_(attr_name(name)) {}

PyObject* AttrSite::lookup(PyObject* obj) const {
    PyTypeObject* t = Py_TYPE(obj);
    if (t->tp_getattro == PyObject_GenericGetAttr) {
        if (t != type_ || !tag_ || class_version(t) != tag_) {
            PyObject* descr = _PyType_Lookup(t, name_);  // gives the class a version when it has none
            type_ = t;
            tag_ = class_version(t);
            plain_ = !descr || !Py_TYPE(descr)->tp_descr_set;
            class_value_ = descr && !Py_TYPE(descr)->tp_descr_get ? descr : nullptr;
        }
        if (tag_ && plain_) {
            PyObject** dict = _PyObject_GetDictPtr(obj);
            if (dict && *dict) {
                PyObject* v = PyDict_GetItemWithError(*dict, name_);
                if (v) {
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
    return PyObject_GetAttr(obj, name_);
}

Ref AttrSite::get(py::handle obj) const { return Ref::steal(lookup(obj.ptr())); }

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
            if (!_PyType_Lookup(meta, name_)) {
                PyObject* v = _PyType_Lookup(t, name_);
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

Ref module_attr(py::handle module, PyObject* name) {
    if (PyModule_CheckExact(module.ptr())) {
        PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module.ptr()), name);
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return Ref::steal(PyObject_GetAttr(module.ptr(), name));
}

OwnSite::OwnSite(const char* name) : name_(attr_name(name)) {}

bool OwnSite::is_own(py::handle obj, PyObject* impl) {
    PyTypeObject* t = Py_TYPE(obj.ptr());
    if (t != type_ || impl != impl_ || !tag_ || class_version(t) != tag_) {
        own_ = _PyType_Lookup(t, name_) == impl;
        type_ = t;
        impl_ = impl;
        tag_ = class_version(t);
    }
    if (!own_) return false;
    PyObject** dict = _PyObject_GetDictPtr(obj.ptr());
    if (!dict || !*dict) return true;
    PyObject* shadow = PyDict_GetItemWithError(*dict, name_);
    if (!shadow && PyErr_Occurred()) throw py::error_already_set();
    return !shadow;
}

}  // namespace tv::family
