#include "common/family/names.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <unordered_map>

namespace tv::family {

namespace py = pybind11;

namespace names_table {

// Callers name things with string literals, whose addresses do not change: a small table by address
// answers most look-ups without building a key. A hit counts only when the text still matches, since an
// address may also be a buffer that holds other text later.
constexpr std::size_t kQuickSlots = 1024;

std::size_t quick_slot(std::uintptr_t key) { return (key >> 3) * 0x9E3779B97F4A7C15ull >> 54 & (kQuickSlots - 1); }

bool names_text(PyObject* name, const char* text) {
    return PyUnicode_IS_COMPACT_ASCII(name) && std::strcmp(static_cast<const char*>(PyUnicode_DATA(name)), text) == 0;
}

PyObject* attr_name_keyed(const char* text) {
    static auto* names = new std::unordered_map<std::string, PyObject*>();
    std::string key(text);
    if (auto it = names->find(key); it != names->end()) return it->second;
    PyObject* made = PyUnicode_InternFromString(text);
    if (!made) throw py::error_already_set();
    return names->emplace(std::move(key), made).first->second;
}

PyObject* kw_names_keyed(const char* const* names, std::size_t n) {
    static auto* tuples = new std::unordered_map<std::string, PyObject*>();
    std::string key;
    for (std::size_t i = 0; i < n; ++i) {
        key += names[i];
        key += '\0';
    }
    if (auto it = tuples->find(key); it != tuples->end()) return it->second;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(n));
    if (!tuple) throw py::error_already_set();
    for (std::size_t i = 0; i < n; ++i) {
        PyObject* name = nullptr;
        try {
            name = attr_name(names[i]);
        } catch (...) {
            Py_DECREF(tuple);
            throw;
        }
        Py_INCREF(name);
        PyTuple_SET_ITEM(tuple, static_cast<Py_ssize_t>(i), name);
    }
    return tuples->emplace(std::move(key), tuple).first->second;
}

}  // namespace names_table

// The tables are read and filled with the GIL held, and never across a call into Python.
PyObject* attr_name(const char* text) {
    using namespace names_table;
    struct Quick {
        const char* text = nullptr;
        PyObject* name = nullptr;
    };
    static auto* quick = new Quick[kQuickSlots];
    Quick& q = quick[quick_slot(reinterpret_cast<std::uintptr_t>(text))];
    if (q.text == text && names_text(q.name, text)) return q.name;
    PyObject* name = attr_name_keyed(text);
    q = {text, name};
    return name;
}

PyObject* kw_names_of(const char* const* names, std::size_t n) {
    using namespace names_table;
    struct Quick {
        std::vector<const char*> texts;
        PyObject* tuple = nullptr;
    };
    static auto* quick = new Quick[kQuickSlots];
    std::uintptr_t h = n;
    for (std::size_t i = 0; i < n; ++i) h = h * 31 + reinterpret_cast<std::uintptr_t>(names[i]);
    Quick& q = quick[quick_slot(h)];
    if (q.tuple && q.texts.size() == n && std::equal(q.texts.begin(), q.texts.end(), names)) {
        bool same = true;
        for (std::size_t i = 0; same && i < n; ++i)
            same = names_text(PyTuple_GET_ITEM(q.tuple, static_cast<Py_ssize_t>(i)), names[i]);
        if (same) return q.tuple;
    }
    PyObject* tuple = kw_names_keyed(names, n);
    q.texts.assign(names, names + n);
    q.tuple = tuple;
    return tuple;
}

PyObject* kw_names(std::initializer_list<const char*> names) { return kw_names_of(names.begin(), names.size()); }

PyObject* kw_names(const std::vector<const char*>& names) { return kw_names_of(names.data(), names.size()); }

}  // namespace tv::family
