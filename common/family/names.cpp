#include "common/family/names.hpp"

#include <pybind11/pybind11.h>

#include <string>
#include <unordered_map>

namespace tv::family {

namespace py = pybind11;

// The tables are read and filled with the GIL held, and never across a call into Python.
PyObject* attr_name(const char* text) {
    static auto* names = new std::unordered_map<std::string, PyObject*>();
    std::string key(text);
    if (auto it = names->find(key); it != names->end()) return it->second;
    PyObject* made = PyUnicode_InternFromString(text);
    if (!made) throw py::error_already_set();
    return names->emplace(std::move(key), made).first->second;
}

PyObject* kw_names(std::initializer_list<const char*> names) { return kw_names(std::vector<const char*>(names)); }

PyObject* kw_names(const std::vector<const char*>& names) {
    static auto* tuples = new std::unordered_map<std::string, PyObject*>();
    std::string key;
    for (const char* n : names) {
        key += n;
        key += '\0';
    }
    if (auto it = tuples->find(key); it != tuples->end()) return it->second;
    PyObject* tuple = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!tuple) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char* n : names) {
        PyObject* name = nullptr;
        try {
            name = attr_name(n);
        } catch (...) {
            Py_DECREF(tuple);
            throw;
        }
        Py_INCREF(name);
        PyTuple_SET_ITEM(tuple, i++, name);
    }
    return tuples->emplace(std::move(key), tuple).first->second;
}

}  // namespace tv::family
