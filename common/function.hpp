// Python-callable functions whose bodies are C++.
//
// A function has a fixed parameter list (names, defaults, optional *args and
// **kwargs) that is bound the way Python binds a call, so callers may pass
// arguments by position or by keyword and get Python's own TypeErrors.
#pragma once

#include <pybind11/pybind11.h>

#include "common/export.hpp"
#include "common/pyutil.hpp"

#include <functional>
#include <initializer_list>
#include <string>
#include <type_traits>
#include <vector>

namespace tv TV_API {

namespace py = pybind11;

// One parameter of a signature: `arg("x")`, `arg("x") = value`, `varargs("args")`, `varkw("kwargs")`.
struct Param {
    enum Kind { Plain, VarArgs, VarKw, KwOnly };
    std::string name;
    py::object def;  // null when the parameter is required
    Kind kind = Plain;

    Param(const char* n) : name(n) {}
    Param(std::string n, Kind k = Plain) : name(std::move(n)), kind(k) {}
};

// A named parameter, with `= value` for its default.
struct arg {
    const char* name;
    explicit arg(const char* n) : name(n) {}
    operator Param() const { return Param(name); }
    template <typename T>
    Param operator=(const T& value) const {
        Param p(name);
        if constexpr (std::is_array_v<T>) {
            p.def = py::str(value);
        } else if constexpr (std::is_base_of_v<py::handle, T>) {
            p.def = py::reinterpret_borrow<py::object>(value);
        } else {
            p.def = py::cast(value);
        }
        return p;
    }
};
inline Param varargs(const char* name = "args") { return Param(name, Param::VarArgs); }
inline Param varkw(const char* name = "kwargs") { return Param(name, Param::VarKw); }
// Python's bare `*`: the parameters after it (as after `varargs`) are accepted by name only.
inline Param kwonly() { return Param("", Param::KwOnly); }

// The bound arguments of one call. Plain parameters are borrowed references,
// in signature order (self first for methods).
class Args {
public:
    py::handle operator[](size_t i) const { return slots_[i]; }
    size_t size() const { return n_; }
    // Surplus positional arguments (only with *args).
    py::tuple varargs() const;
    Py_ssize_t nvarargs() const { return nextra_; }
    py::handle vararg(Py_ssize_t i) const { return extra_[i]; }
    // Keyword arguments without a parameter of their own (only with **kwargs).
    py::dict kwargs() const;
    py::handle self() const { return slots_[0]; }
    // The function's own closure object `i` (see FunctionSpec::closure).
    py::handle closure(size_t i) const;

private:
    friend struct CallBinder;
    PyObject** slots_ = nullptr;
    size_t n_ = 0;
    PyObject* const* extra_ = nullptr;
    Py_ssize_t nextra_ = 0;
    PyObject* kw_ = nullptr;  // borrowed; owned by the binder
    const std::vector<py::object>* closure_ = nullptr;
};

using Impl = std::function<py::object(Args&)>;

enum class FuncKind {
    Function,  // module-level function or static method: never binds
    Method,    // binds to an instance like a Python function
};

struct FunctionSpec {
    std::string name;
    std::string qualname;
    std::string module;
    std::string doc;
    FuncKind kind = FuncKind::Function;
    std::vector<Param> params;
    // Python objects the body uses, read with `Args::closure(i)`. The garbage collector sees them, so a
    // function made at run time must keep its objects here rather than in the captures of its body,
    // which nothing can look into.
    std::vector<py::object> closure = {};
    // A function that passes its arguments on to closure object `signature_of` shows that one's signature
    // (inspect.signature, help()); -1: its own.
    int signature_of = -1;
};

// A body that gives `value` on every call, which `function_constant` then tells without a call.
struct ConstantBody {
    PyObject* value;  // held for the process's life
    py::object operator()(Args&) const { return py::reinterpret_borrow<py::object>(value); }
};
// A body that gives `<module>.<cls>.<method>()`, the class looked up in the module on every call; what it asks is
// told by `function_delegate`.
struct DelegateBody {
    PyObject* module;  // these three held for the process's life
    PyObject* cls;
    PyObject* method;
    py::object operator()(Args&) const;
};
// The value a function made by `make_function` with a `ConstantBody` always gives (borrowed), else null.
PyObject* function_constant(PyObject* fn);
// The body of a function made with a `DelegateBody`, else null.
const DelegateBody* function_delegate(PyObject* fn);

// The function of `fn` made by `make_function`, seen through a staticmethod or classmethod (borrowed), else null.
PyObject* package_function(PyObject* fn);

// Creates the function object. It is tracked by the garbage collector, takes weak references and is
// pickled by its qualified name, as a function of a C module is.
py::object make_function(FunctionSpec spec, Impl impl);

// Runs the body of a C++ function under Python's error conventions: a C++ or
// Python exception becomes the pending Python error and the result is null.
// The forced unwinding with which an older interpreter ends a daemon thread at
// exit passes through unchanged.
PyObject* call_guarded(const std::function<py::object()>& body);

}  // namespace tv
