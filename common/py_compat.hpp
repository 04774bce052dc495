// C API calls that Python 3.11 lacks, written with what 3.11 has; from 3.12 on the interpreter's own are used.
#pragma once

#include <Python.h>

#if PY_VERSION_HEX < 0x030C0000

// The exception being raised, normalized and with its traceback, taken out of the error indicator.
inline PyObject* PyErr_GetRaisedException() {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    if (!type) return nullptr;
    PyErr_NormalizeException(&type, &value, &tb);
    if (tb && value) PyException_SetTraceback(value, tb);
    Py_XDECREF(type);
    Py_XDECREF(tb);
    return value;
}

// Raises `exc` (taken over; null clears the error indicator).
inline void PyErr_SetRaisedException(PyObject* exc) {
    if (!exc) {
        PyErr_Clear();
        return;
    }
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(exc));
    Py_INCREF(type);
    PyErr_Restore(type, exc, PyException_GetTraceback(exc));
}

// A class's namespace, as a new reference.
inline PyObject* PyType_GetDict(PyTypeObject* type) {
    Py_XINCREF(type->tp_dict);
    return type->tp_dict;
}

#endif
