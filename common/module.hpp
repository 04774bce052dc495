// Entry point of an extension module of the package. The module body runs in the
// exec slot; a failure leaves it unchanged (a missing package's own ImportError),
// and no module is left behind. The modules share process-wide state, so they
// load in the main interpreter only: a sub-interpreter gets an ImportError at once.
// The body runs once per process: an import after the module was dropped from
// sys.modules (a reloader, a test runner) gets the module already loaded.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/detail/exception_translation.h>

#include "common/arenas.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"

#ifdef Py_mod_multiple_interpreters
#define TV_MODULE_INTERPRETERS_SLOT {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
#else
#define TV_MODULE_INTERPRETERS_SLOT
#endif

namespace tv {
// Sets the ImportError of a module loaded outside the main interpreter.
inline bool refuse_sub_interpreter(PyObject* module) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return false;
    PyObject* name = PyModule_GetNameObject(module);
    if (name) {
        PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", name);
        Py_DECREF(name);
    }
    return true;
}

// The module object of a load that succeeded, or a new one (the import system's own kind).
inline PyObject* module_once(PyObject* spec, PyObject* loaded) {
    if (loaded && PyInterpreterState_Get() == PyInterpreterState_Main()) return Py_NewRef(loaded);
    PyObject* name = PyObject_GetAttrString(spec, "name");
    if (!name) return nullptr;
    PyObject* m = PyModule_NewObject(name);
    Py_DECREF(name);
    return m;
}
}  // namespace tv

#define TV_MODULE(name, variable)                                                              \
    static void tv_module_body_##name(::pybind11::module_&);                                   \
    static PyObject* tv_module_loaded_##name = nullptr;                                        \
    static PyObject* tv_module_create_##name(PyObject* spec, PyModuleDef*) {                   \
        return ::tv::module_once(spec, tv_module_loaded_##name);                               \
    }                                                                                          \
    static int tv_module_exec_##name(PyObject* pm) {                                           \
        if (::tv::refuse_sub_interpreter(pm)) return -1;                                       \
        if (pm == tv_module_loaded_##name) return 0;                                           \
        try {                                                                                  \
            ::pybind11::detail::ensure_internals();                                            \
            ::tv::register_translator();                                                       \
            ::tv::watch_exit();                                                                \
            ::tv::place_arenas();                                                              \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                  \
            tv_module_body_##name(m);                                                          \
            tv_module_loaded_##name = ::Py_NewRef(pm);                                         \
            return 0;                                                                          \
        } catch (::pybind11::error_already_set & e) {                                          \
            e.restore();                                                                       \
        } catch (...) {                                                                        \
            ::pybind11::detail::try_translate_exceptions();                                    \
        }                                                                                      \
        return -1;                                                                             \
    }                                                                                          \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                     \
        static PyModuleDef_Slot slots[] = {{Py_mod_create, (void*)&tv_module_create_##name},   \
                                           {Py_mod_exec, (void*)&tv_module_exec_##name},       \
                                           TV_MODULE_INTERPRETERS_SLOT{0, nullptr}};           \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,   \
                                  nullptr, nullptr, nullptr};                                  \
        return PyModuleDef_Init(&def);                                                         \
    }                                                                                          \
    static void tv_module_body_##name(::pybind11::module_& variable)
