// Entry point of an extension module of the package. The module body runs in the
// exec slot; a failure leaves it unchanged (a missing package's own ImportError),
// and no module is left behind.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/detail/exception_translation.h>

#include "common/errors.hpp"

#define TV_MODULE(name, variable)                                                              \
    static void tv_module_body_##name(::pybind11::module_&);                                   \
    static int tv_module_exec_##name(PyObject* pm) {                                           \
        try {                                                                                  \
            ::pybind11::detail::ensure_internals();                                            \
            ::tv::register_translator();                                                       \
            auto m = ::pybind11::reinterpret_borrow<::pybind11::module_>(pm);                  \
            tv_module_body_##name(m);                                                          \
            return 0;                                                                          \
        } catch (::pybind11::error_already_set & e) {                                          \
            e.restore();                                                                       \
        } catch (...) {                                                                        \
            ::pybind11::detail::try_translate_exceptions();                                    \
        }                                                                                      \
        return -1;                                                                             \
    }                                                                                          \
    extern "C" PYBIND11_EXPORT PyObject* PyInit_##name() {                                     \
        static PyModuleDef_Slot slots[] = {{Py_mod_exec, (void*)&tv_module_exec_##name},       \
                                           {0, nullptr}};                                      \
        static PyModuleDef def = {PyModuleDef_HEAD_INIT, #name, nullptr, 0, nullptr, slots,   \
                                  nullptr, nullptr, nullptr};                                  \
        return PyModuleDef_Init(&def);                                                         \
    }                                                                                          \
    static void tv_module_body_##name(::pybind11::module_& variable)
