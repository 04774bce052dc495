// Calls into Python that return `Ref`: nothing of the call's own (bound method, argument tuple, keyword
// dict) is alive while the callee runs, and the result survives a thread ended at interpreter exit.
#pragma once

#include "common/export.hpp"
#include "common/function.hpp"
#include "common/family/names.hpp"
#include "common/family/held_locks.hpp"
#include "common/family/plain_lock.hpp"
#include "common/gil.hpp"
#include "common/py_versions.hpp"

#include <initializer_list>
#include <type_traits>
#include <utility>

namespace tv TV_API {
namespace family {

namespace py = pybind11;

using tv::caught_exception;
using tv::raise_caught;

// Keyword arguments: name and borrowed value. The caller keeps each value alive as a `Ref`, a parameter
// or an immortal (None, True, False).
using Keywords = std::initializer_list<std::pair<const char*, py::handle>>;

// `self.<method>(positional..., key=value...)` through one vectorcall; dispatched through the object, so
// a subclass's override runs.
Ref call_kw(py::handle self, const char* method, std::initializer_list<py::handle> positional,
            Keywords keywords = {});

// `self.<name>(args...)` with the trailing arguments named by the tuple `kwnames` (from `kw_names`).
Ref call_names(py::handle self, PyObject* name, std::initializer_list<py::handle> args, PyObject* kwnames = nullptr);

// `fn(positional..., key=value...)` through one vectorcall.
Ref call_fn(py::handle fn, std::initializer_list<py::handle> positional, Keywords keywords = {});

// The function `name` in the namespace of the class `cls`, as a new reference that the caller keeps; null (no
// error set) while the namespace holds something else there, such as a caller's replacement.
PyObject* own_function(py::handle cls, PyObject* name);

// `obj.<name>()` for an operation without arguments, at one call site: where the name gives the package's own
// function of a constant or delegating body (`ConstantBody`, `DelegateBody` of common/function.hpp), its result is
// told with no call. What a class gives under the name is kept per class version; the instance's own entry is
// looked into each time. Read and written with the GIL held.
class KnownCall {
public:
    explicit KnownCall(const char* name);
    Ref call(py::handle obj);

private:
    struct Decided {
        PyObject* found = nullptr;  // borrowed from the class's namespace while the class keeps its version
        bool known = false;
    };
    PyObject* name_;
    ClassTable<Decided, 8> decided_;
    Decided once_;
};
// What the delegating body `body` gives, where the class it names tells it with no call (a new reference); null
// (no error set) where it must be called.
PyObject* known_result_of(const DelegateBody* body);

// `obj.<name>()` made while a failure unwinds: its own failure is dropped, the pending one kept.
void quiet_call(py::handle obj, const char* name);

// Runs `body` holding the plain lock `lock` (its `acquire()` and `release()`), released on every way out;
// gives what `body` gives.
template <typename F>
auto under_lock(py::handle lock, F&& body) -> decltype(body()) {
    lock_acquire(lock);
    note_other_held(lock.ptr());
    auto give_back = [&] {
        forget_other_held(lock.ptr());
        lock_release(lock);
    };
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } TV_PASS_THREAD_EXIT catch (...) {
            give_back();
            throw;
        }
        give_back();
    } else {
        decltype(body()) result;
        try {
            result = body();
        } TV_PASS_THREAD_EXIT catch (...) {
            give_back();
            throw;
        }
        give_back();
        return result;
    }
}

// Runs `step` holding `self._commThreadLock` with event checking paused; both undone on every way out.
template <typename F>
Ref locked_transfer(py::handle self, F&& step) {
    Ref lock = get_attr(self, attr_name("_commThreadLock"));
    lock_acquire(lock);
    note_other_held(lock.get());
    Ref result;
    try {
        call_kw(self, "disableEventChecking", {});
        try {
            result = step();
        } TV_PASS_THREAD_EXIT catch (...) {
            quiet_call(self, "enableEventChecking");
            throw;
        }
        call_kw(self, "enableEventChecking", {});
    } TV_PASS_THREAD_EXIT catch (...) {
        forget_other_held(lock.get());
        quiet_call(lock, "release");
        throw;
    }
    forget_other_held(lock.get());
    lock_release(lock);
    return result;
}

}  // namespace family
}  // namespace tv
