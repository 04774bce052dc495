#include "common/family/override.hpp"

#include "common/family/names.hpp"
#include "common/py_compat.hpp"
#include "common/py_versions.hpp"

#include <pybind11/pybind11.h>

namespace tv::family {

namespace {

// The entry `name` in the namespace of `cls` (borrowed: the namespace holds it), or null. Raises on a failed look-up.
PyObject* namespace_entry(PyTypeObject* cls, PyObject* name) {
    PyObject* ns = PyType_GetDict(cls);
    if (!ns) {
        PyErr_Clear();
        return nullptr;
    }
    PyObject* v = PyDict_GetItemWithError(ns, name);
    Py_DECREF(ns);
    if (!v && PyErr_Occurred()) throw pybind11::error_already_set();
    return v;
}

// What the resolution order of `type` gives for `name`, as the interpreter's attribute look-up finds it in the
// classes (borrowed), or null.
PyObject* class_entry(PyTypeObject* type, PyObject* mro, PyObject* name) {
    if (!mro) return namespace_entry(type, name);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro); ++i) {
        PyObject* base = PyTuple_GET_ITEM(mro, i);
        if (!PyType_Check(base)) continue;
        if (PyObject* v = namespace_entry(reinterpret_cast<PyTypeObject*>(base), name)) return v;
    }
    return nullptr;
}

}  // namespace

PyObject* class_lookup(PyTypeObject* type, PyObject* name) {
    PyObject* mro = type->tp_mro && PyTuple_Check(type->tp_mro) ? type->tp_mro : nullptr;
    return class_entry(type, mro, name);
}

namespace {

// A class's version tag, given one where it has none yet; 0 when the interpreter gives it none.
unsigned int class_tag(PyTypeObject* type) { return class_version(type); }

}  // namespace

PyObject* own_dict(PyObject* obj) {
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

void Overrides::init(PyObject* cls, std::initializer_list<const char*> names, Watched watched) {
    auto* type = reinterpret_cast<PyTypeObject*>(cls);
    watched_ = watched;
    if (names.size() > 31) throw pybind11::value_error("too many operations for one mask");
    for (const char* n : names) {
        PyObject* name = attr_name(n);
        PyObject* fn = namespace_entry(type, name);
        if (!fn) {
            PyErr_Format(PyExc_AttributeError, "no operation %U", name);
            throw pybind11::error_already_set();
        }
        Py_INCREF(fn);
        names_.push_back(name);
        impls_.push_back(fn);
        hashes_.push_back(PyObject_Hash(name));
    }
}

std::uint32_t Overrides::scan(PyTypeObject* type) const {
    // A class that reads attributes another way may answer any name: nothing is its own then.
    if (type->tp_getattro != PyObject_GenericGetAttr) {
        static PyObject* const getattribute = attr_name("__getattribute__");
        static PyObject* const plain = namespace_entry(&PyBaseObject_Type, getattribute);
        PyObject* mro = type->tp_mro && PyTuple_Check(type->tp_mro) ? type->tp_mro : nullptr;
        if (class_entry(type, mro, getattribute) != plain) return 0;
        // `__getattr__` alone: asked only for a name that the class and the instance lack, which an own one never is.
    }
    PyObject* mro = type->tp_mro && PyTuple_Check(type->tp_mro) ? type->tp_mro : nullptr;
    std::uint32_t bits = 0;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (class_entry(type, mro, names_[i]) == impls_[i]) bits |= std::uint32_t{1} << i;
    return bits;
}

Overrides::Decided Overrides::decide_anew(PyTypeObject* type) {
    Entry& e = slots_[(reinterpret_cast<std::uintptr_t>(type) >> 4) % kSlots];
    const unsigned int now = class_tag(type);
    const std::uint32_t bits = scan(type);
    const bool watched = watched_ && watched_(type);
    // Kept only while the class keeps the tag it had before the scan (nothing the scan ran changed it).
    if (now && type->tp_version_tag == now) {
        e = {type, now, bits, watched};
        return {bits, now, watched};
    }
    return {bits, 0, false};
}

std::uint32_t Overrides::held_in(PyObject* dict) const {
    std::uint32_t bits = 0;
    if (PyDict_GET_SIZE(dict) == 0) return 0;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        if (PyDict_GetItemWithError(dict, names_[i]))
            bits |= std::uint32_t{1} << i;
        else if (PyErr_Occurred())
            throw pybind11::error_already_set();
    }
    return bits;
}

std::uint32_t Overrides::bit_of(PyObject* name) const {
    for (std::size_t i = 0; i < names_.size(); ++i)
        if (name == names_[i]) return std::uint32_t{1} << i;
    if (!PyUnicode_Check(name)) return 0;
    // A subclass of str may hash another way: its text is compared.
    const Py_hash_t h = PyUnicode_CheckExact(name) ? PyObject_Hash(name) : -1;
    for (std::size_t i = 0; i < names_.size(); ++i)
        if ((h == -1 || h == hashes_[i]) && PyUnicode_Compare(name, names_[i]) == 0) return std::uint32_t{1} << i;
    PyErr_Clear();
    return 0;
}

std::uint32_t Overrides::own(PyObject* obj, std::uint32_t need) {
    return instance_own(obj, class_own(Py_TYPE(obj)) & need);
}

std::uint32_t Overrides::instance_own(PyObject* obj, std::uint32_t bits) const {
    if (!bits) return 0;
    PyObject* dict = own_dict(obj);
    if (!dict || PyDict_GET_SIZE(dict) == 0) return bits;
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const std::uint32_t bit = std::uint32_t{1} << i;
        if (!(bits & bit)) continue;
        PyObject* shadow = PyDict_GetItemWithError(dict, names_[i]);
        if (shadow) {
            bits &= ~bit;
        } else if (PyErr_Occurred()) {
            throw pybind11::error_already_set();
        }
    }
    return bits;
}

}  // namespace tv::family
