// The parts of a class statement that every module uses: operation tables, common defaults,
// abstract and asynchronous operations, and `from module import name`.
#pragma once

#include "common/class_builder.hpp"

#include <vector>

namespace tv TV_API {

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
// One coroutine class serves all modules.
Impl async_op(Impl body);

}  // namespace tv
