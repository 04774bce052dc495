// Failures raised from C++ as the system's Python exceptions.
#pragma once

#include <pybind11/pybind11.h>

#include "common/export.hpp"

#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

namespace tv TV_API {

namespace py = pybind11;

// A failure of C++ code. `cls` names the exception class: a class of Halvix
// (DriverException, IOLinkException, ...) or a built-in one (TypeError, KeyError, ...).
struct Error : std::runtime_error {
    std::string cls;
    std::optional<long long> code;
    Error(std::string cls_, const std::string& message, std::optional<long long> code_ = std::nullopt)
        : std::runtime_error(message), cls(std::move(cls_)), code(code_) {}
};

// Installs the translator of `Error` once per process.
void register_translator();

// Raises an exception object (an instance) or class as it stands.
[[noreturn]] void raise(py::handle exc);

// Raises `cls(*args, **keywords)` for the utility module's exception class `cls`; a failure of the class
// itself comes out as it is.
[[noreturn]] void raise_named(const char* cls, std::initializer_list<py::handle> args = {},
                              std::initializer_list<std::pair<const char*, py::handle>> keywords = {});

// Raises `e` as the Python exception that a call of a package function failing with it raises, for a
// caller that calls the function's body directly and handles Python exceptions.
[[noreturn]] void raise_as_python(const Error& e);

// The utility module, imported on first use.
py::module_ halvix();
// An attribute of the utility module, looked up on each call.
py::object halvix_attr(const char* name);

}  // namespace tv
