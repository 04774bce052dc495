#include "simulation/sim_ref.hpp"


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

AttrSet::AttrSet(std::initializer_list<const char*> names) {
    for (const char* n : names) names_.push_back(nm(n).ptr());
}

bool AttrSet::flag(py::handle obj, size_t i) const {
    PyObject* v = PyObject_GetAttr(obj.ptr(), names_[i]);
    if (!v) throw py::error_already_set();
    if (v == Py_True || v == Py_False) {
        Py_DECREF(v);
        return v == Py_True;
    }
    // A plain reference, as in `flag` above.
    const int r = PyObject_IsTrue(v);
    Py_DECREF(v);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

MethodSet::MethodSet(std::initializer_list<const char*> names) {
    for (const char* n : names) names_.push_back(nm(n).ptr());
}

}  // namespace tv::sim
