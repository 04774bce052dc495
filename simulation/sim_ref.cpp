#include "simulation/sim_ref.hpp"

#include "common/family/call.hpp"

#include <cstdint>
#include <unordered_map>
#include <vector>

namespace tv::sim {

py::handle nm(const char* name) {
    // A direct-mapped cache in front of the map: the hot paths look up a few dozen literals.
    struct Slot {
        const char* key;
        PyObject* value;
    };
    static Slot cache[1024];
    // Literals sit next to each other: the address is mixed, not just shifted.
    Slot& slot = cache[(reinterpret_cast<uintptr_t>(name) * 0x9E3779B97F4A7C15ull) >> 54];
    if (slot.key == name) return slot.value;
    static std::unordered_map<const char*, PyObject*> names;
    auto it = names.find(name);
    PyObject* s;
    if (it != names.end()) {
        s = it->second;
    } else {
        s = interned(name);
        if (!s) throw py::error_already_set();
        names.emplace(name, s);
    }
    slot = {name, s};
    return s;
}

std::string text_of(py::handle x) {
    Ref s = Ref::steal(PyObject_Str(x.ptr()));
    Py_ssize_t n = 0;
    const char* p = PyUnicode_AsUTF8AndSize(s.get(), &n);
    if (!p) throw py::error_already_set();
    return std::string(p, static_cast<size_t>(n));
}

bool is_own(py::handle obj, const char* name, PyObject* impl) { return family::is_own(obj, nm(name).ptr(), impl); }

bool flag(py::handle obj, const char* name) {
    // A plain reference: released on both normal paths, left behind by a thread ended inside
    // the truth test, as a Ref would be, without a Ref's test of the GIL.
    PyObject* v = PyObject_GetAttr(obj.ptr(), nm(name).ptr());
    if (!v) throw py::error_already_set();
    int r = PyObject_IsTrue(v);
    Py_DECREF(v);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

PyObject* own_function(py::handle cls, const char* name) { return family::own_function(cls, nm(name).ptr()); }

void OwnOps::init(py::handle cls, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        names_.push_back(nm(n).ptr());
        impls_.push_back(own_function(cls, n));
    }
}

AttrSet::AttrSet(std::initializer_list<const char*> names) {
    for (const char* n : names) names_.push_back(nm(n).ptr());
}

const bool* AttrSet::learn(PyTypeObject* type) {
    bool plain = reads_generically(type);
    for (PyObject* name : names_) {
        PyObject* cls_attr = type_lookup(type, name);
        if (cls_attr && Py_TYPE(cls_attr)->tp_descr_set) plain = false;
    }
    // The look-ups give the class a tag when it can have one; without one nothing is kept.
    return classes_.keep(type, plain);
}

MethodSet::MethodSet(std::initializer_list<const char*> names) {
    for (const char* n : names) names_.push_back(nm(n).ptr());
}

const std::vector<PyObject*>* MethodSet::learn(PyTypeObject* type) {
    std::vector<PyObject*> fns(names_.size(), nullptr);
    // Only the generic attribute look-up goes to the class first and then to the instance's dictionary.
    if (type->tp_getattro == PyObject_GenericGetAttr) {
        for (size_t i = 0; i < names_.size(); ++i) {
            PyObject* attr = type_lookup(type, names_[i]);
            if (attr && PyFunction_Check(attr)) fns[i] = attr;
        }
    }
    // Without a tag nothing is kept.
    return classes_.keep(type, std::move(fns));
}

PyObject* MethodSet::function(py::handle obj, size_t i) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    const std::vector<PyObject*>* fns = classes_.find(type);
    if (!fns) fns = learn(type);
    PyObject* fn = fns ? (*fns)[i] : nullptr;
    if (!fn) return nullptr;
    PyObject* dict = instance_dict(obj.ptr());
    PyObject* shadow;
    if (dict && dict_entry(dict, names_[i], &shadow) != 0) {
        PyErr_Clear();
        return nullptr;
    }
    return fn;
}

uint32_t OwnOps::type_mask(PyTypeObject* type) {
    if (const uint32_t* kept = classes_.find(type)) return *kept;
    uint32_t bits = 0;
    for (size_t i = 0; i < names_.size(); ++i)
        if (type_lookup(type, names_[i]) == impls_[i]) bits |= uint32_t{1} << i;
    // The look-ups give the class a tag when it can have one; without one nothing is kept.
    classes_.keep(type, bits);
    return bits;
}

uint32_t OwnOps::mask(py::handle obj, uint32_t need) {
    if (!(type_mask(Py_TYPE(obj.ptr())) & need)) return 0;
    return mask_in(obj, instance_dict(obj.ptr()), need);
}

uint32_t OwnOps::mask_in(py::handle obj, PyObject* dict, uint32_t need) {
    uint32_t bits = type_mask(Py_TYPE(obj.ptr())) & need;
    if (!bits) return 0;
    if (!dict || PyDict_GET_SIZE(dict) == 0) return bits;
    for (size_t i = 0; i < names_.size(); ++i) {
        if (!(bits & (uint32_t{1} << i))) continue;
        PyObject* shadow;
        const int r = dict_entry(dict, names_[i], &shadow);
        if (r < 0) throw py::error_already_set();
        if (r > 0) bits &= ~(uint32_t{1} << i);
    }
    return bits;
}

}  // namespace tv::sim
