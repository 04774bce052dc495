#include "simulation/sim_ref.hpp"

#include "common/family/call.hpp"

#include <cstdint>
#include <map>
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

py::handle kw_names(std::initializer_list<const char*> names) {
    static std::map<std::vector<const char*>, PyObject*> made;
    std::vector<const char*> key(names);
    auto it = made.find(key);
    if (it != made.end()) return it->second;
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(key.size()));
    if (!t) throw py::error_already_set();
    for (size_t i = 0; i < key.size(); ++i) {
        PyObject* s = nm(key[i]).ptr();
        Py_INCREF(s);
        PyTuple_SET_ITEM(t, static_cast<Py_ssize_t>(i), s);
    }
    made.emplace(std::move(key), t);
    return t;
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

bool Stamp::take(py::handle o) {
    SeenObject::take(o.ptr());
    if (!tag || !dict) {
        obj = nullptr;
        return false;
    }
    return true;
}

AttrSet::AttrSet(std::initializer_list<const char*> names) {
    for (const char* n : names) names_.push_back(nm(n).ptr());
    values_.resize(names_.size());
}

namespace {

// True when attribute access of `type` reads an instance's dictionary as `object` does.
bool generic_getattr(PyTypeObject* type) {
    if (type->tp_getattro == PyObject_GenericGetAttr) return true;
    // A class with `__getattr__` only answers what the generic look-up does not find.
    static PyObject* name = interned("__getattribute__");
    static PyObject* generic = type_lookup(&PyBaseObject_Type, name);
    return generic && type_lookup(type, name) == generic;
}

}  // namespace

bool AttrSet::fresh(py::handle obj) const {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (type != type_ || class_version(type) != tag_) return false;
    PyObject* dict = instance_dict(obj.ptr());
    return dict && dict == dict_ && dict_generation(dict) == version_;
}

Ref AttrSet::look_up(py::handle obj, size_t i) {
    Ref value = get_attr(obj, names_[i]);
    // Kept when every name is an entry of the instance's dictionary that no data descriptor of the
    // class hides; only the asked name is looked up as Python does, the others are read from the
    // dictionary, which runs no Python code.
    type_ = nullptr;
    PyTypeObject* type = Py_TYPE(obj.ptr());
    if (!generic_getattr(type)) return value;
    PyObject* dict = watched_dict(obj.ptr());
    if (!dict) return value;
    for (size_t k = 0; k < names_.size(); ++k) {
        PyObject* cls_attr = type_lookup(type, names_[k]);
        if (cls_attr && Py_TYPE(cls_attr)->tp_descr_set) return value;
        PyObject* v = PyDict_GetItemWithError(dict, names_[k]);
        if (!v) {
            PyErr_Clear();
            return value;
        }
        if (k == i && v != value.get()) return value;
        values_[k] = v;
    }
    const unsigned int tag = class_version(type);
    if (!tag) return value;
    type_ = type;
    tag_ = tag;
    dict_ = dict;
    version_ = dict_version(dict_);
    return value;
}

MethodSet::MethodSet(std::initializer_list<const char*> names) {
    for (const char* n : names) names_.push_back(nm(n).ptr());
    fns_.assign(names_.size(), nullptr);
}

void MethodSet::learn(py::handle obj) {
    fns_.assign(names_.size(), nullptr);
    PyTypeObject* type = Py_TYPE(obj.ptr());
    // Only the generic attribute look-up goes to the class first and then to the instance's dictionary.
    if (type->tp_getattro != PyObject_GenericGetAttr || !stamp_.take(obj)) {
        stamp_.clear();
        return;
    }
    for (size_t i = 0; i < names_.size(); ++i) {
        PyObject* attr = type_lookup(type, names_[i]);
        if (!attr || !PyFunction_Check(attr)) continue;
        PyObject* shadow = PyDict_GetItemWithError(stamp_.dict, names_[i]);
        if (shadow || PyErr_Occurred()) {
            PyErr_Clear();
            continue;
        }
        fns_[i] = attr;
    }
    // The look-ups give the class a tag when it can have one.
    if (class_version(type) != stamp_.tag) stamp_.clear();
}

uint32_t OwnOps::type_mask(PyTypeObject* type) {
    unsigned int tag = class_version(type);
    if (tag && type == type_ && tag == tag_) return bits_;
    uint32_t bits = 0;
    for (size_t i = 0; i < names_.size(); ++i)
        if (type_lookup(type, names_[i]) == impls_[i]) bits |= uint32_t{1} << i;
    // The look-ups give the class a tag when it can have one; without one nothing is kept.
    tag = class_version(type);
    if (tag) {
        type_ = type;
        tag_ = tag;
        bits_ = bits;
    }
    return bits;
}

uint32_t OwnOps::mask(py::handle obj) {
    PyTypeObject* type = Py_TYPE(obj.ptr());
    const uint32_t type_bits = type_mask(type);
    if (!type_bits) return 0;
    PyObject* dict = instance_dict(obj.ptr());
    if (!dict) return type_bits;
    if (dict == inst_dict_ && dict_generation(dict) == inst_version_ && type == inst_type_ &&
        type_bits == inst_type_bits_)
        return inst_bits_;
    uint32_t bits = type_bits;
    if (PyDict_GET_SIZE(dict) != 0) {
        for (size_t i = 0; i < names_.size(); ++i) {
            if (!(bits & (uint32_t{1} << i))) continue;
            PyObject* shadow = PyDict_GetItemWithError(dict, names_[i]);
            if (shadow) {
                bits &= ~(uint32_t{1} << i);
            } else if (PyErr_Occurred()) {
                throw py::error_already_set();
            }
        }
    }
    inst_type_ = type;
    // Kept only where a change will show.
    PyObject* watched = watched_dict(obj.ptr());
    inst_dict_ = watched;
    inst_version_ = watched ? dict_generation(watched) : 0;
    inst_type_bits_ = type_bits;
    inst_bits_ = bits;
    return bits;
}

}  // namespace tv::sim
