#include "common/family_class.hpp"

#include <vector>

namespace tv {

namespace {

// Kept for the process, as the classes are: nothing here is released after the interpreter.
std::vector<PyObject*>& family_classes() {
    static auto* classes = new std::vector<PyObject*>();
    return *classes;
}

bool is_family_class(PyObject* cls) {
    for (PyObject* c : family_classes())
        if (c == cls) return true;
    return false;
}

}  // namespace

void mark_family_class(py::handle cls) {
    if (!PyType_Check(cls.ptr())) throw py::type_error("a family class must be a class");
    if (is_family_class(cls.ptr())) return;
    family_classes().push_back(Py_NewRef(cls.ptr()));
}

py::object family_class_of(py::handle cls) {
    if (!PyType_Check(cls.ptr()) || is_family_class(cls.ptr())) return py::reinterpret_borrow<py::object>(cls);
    py::object mro = py::reinterpret_steal<py::object>(PyObject_GetAttrString(cls.ptr(), "__mro__"));
    if (!mro) throw py::error_already_set();
    if (!PyTuple_Check(mro.ptr())) return py::reinterpret_borrow<py::object>(cls);
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(mro.ptr()); ++i) {
        PyObject* c = PyTuple_GET_ITEM(mro.ptr(), i);
        if (is_family_class(c)) return py::reinterpret_borrow<py::object>(c);
    }
    return py::reinterpret_borrow<py::object>(cls);
}

}  // namespace tv
