// Helpers shared by the class statements of the framework module.
#pragma once

#include "common/class_builder.hpp"
#include "common/class_toolkit.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/stub.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tv::framework {

namespace py = pybind11;

// The class-statement toolkit lives in the core library; its names are also the framework's.
using tv::abstract;
using tv::add_ops;
using tv::async_op;
using tv::from_import;
using tv::Op;
using tv::OpKind;
namespace params = tv::params;

// None when `h` is null.
inline py::object or_none(py::handle h) {
    return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none());
}

inline bool is_none(py::handle h) { return !h || h.is_none(); }

// A new reference to the module, imported if needed.
inline Ref import_module(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

// The framework module, recorded when it starts loading.
void set_framework_module(py::module_ m);
py::module_ fw();
// A class of the framework module, looked up at call time.
inline py::object fw_class(const char* name) { return fw().attr(name); }
inline py::object base_driver_class() { return fw_class("IoddBaseDriver"); }

// The text form of a record: JSON with four-space indentation and non-ASCII kept.
py::object json_text(py::handle value);

// Writes a debug line through the host API's logger when the registry has one.
void log_debug(const char* text);

}  // namespace tv::framework
