// Helpers shared by the class statements of the framework module.
#pragma once

#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "common/gil.hpp"
#include "common/stub.hpp"

#include <mutex>
#include <string>
#include <vector>

namespace tv::framework {

namespace py = pybind11;

enum class OpKind { Method, Static, Class, Async, StaticAsync };

// One operation of a class statement; a null `impl` takes the table's fallback body.
struct Op {
    const char* name;
    std::vector<Param> params;
    OpKind kind = OpKind::Method;
    Impl impl = nullptr;
    const char* doc = "";
};

// Parameters with the defaults that the signature tables use most.
namespace params {
inline Param n(const char* name) { return arg(name) = py::none(); }
inline Param f(const char* name) { return arg(name) = false; }
inline Param t(const char* name) { return arg(name) = true; }
inline Param zero(const char* name) { return arg(name) = 0; }
}  // namespace params

// `from module import name`: a missing name is an ImportError, as the statement makes it.
py::object from_import(const char* module, const char* name);

// Declares the operations of one class in table order.
void add_ops(ClassBuilder& c, const std::vector<Op>& ops, const Impl& fallback);

// Body of an operation that a subclass must provide.
Impl abstract();

// A call of an asynchronous operation gives a coroutine that runs `body` when it is awaited;
// the body gets no arguments (it serves the operations whose whole behaviour is to fail).
Impl async_op(Impl body);

// None when `h` is null.
inline py::object or_none(py::handle h) {
    return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none());
}

inline bool is_none(py::handle h) { return !h || h.is_none(); }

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
