// A plain C++ core together with the Python holder that owns it.
#pragma once

#include <pybind11/pybind11.h>

#include "common/export.hpp"

#include <utility>

namespace tv TV_API {

namespace py = pybind11;

// The core behind a contract object, for the length of one operation. Python code run in the middle of
// the operation (a caller's __float__ or __eq__, a subclass's method) may drop the holder from the
// contract object; the holder kept here keeps the core, and its mutex, alive until the operation ends.
// Fetch the core once per operation, through this, never as a bare pointer or reference.
template <typename T>
class CoreRef {
public:
    CoreRef() = default;
    // `holder` is an instance of the class bound for T.
    explicit CoreRef(py::object holder) : holder_(std::move(holder)), core_(holder_.template cast<T*>()) {}

    T* get() const { return core_; }
    T& operator*() const { return *core_; }
    T* operator->() const { return core_; }
    explicit operator bool() const { return core_ != nullptr; }
    const py::object& holder() const { return holder_; }

private:
    py::object holder_;
    T* core_ = nullptr;
};

}  // namespace tv
