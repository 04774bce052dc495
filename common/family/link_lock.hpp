// The lock of a link that is not re-entrant: a thread that holds it already gets RuntimeError instead of
// waiting for itself, and code that may run inside a locked transfer asks `link_lock_held` first.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

#include <optional>
#include <type_traits>

namespace tv TV_API {
namespace family {

namespace py = pybind11;

void link_lock_acquire(py::handle lock);
void link_lock_release(py::handle lock);
bool link_lock_held(py::handle lock);

// The same lock taken through a queue of the package's own: a thread that finds another exchange under way
// waits in the queue without the GIL, and the holder hands the lock's turn to the first in line once it has
// released the lock and the GIL, so that the woken thread need not wait for either. Who takes the lock by
// other means (`link_lock_acquire`, Python code) bypasses the queue and is kept apart by the lock itself.
void link_turn_acquire(py::handle lock);
void link_turn_release(py::handle lock);

// For code whose caller holds `lock` by its own means (an exchange asked with noLock true): while the
// scope lives, `link_lock_held` counts the lock as held by this thread.
class LinkHeldScope {
public:
    explicit LinkHeldScope(py::handle lock);
    ~LinkHeldScope();
    LinkHeldScope(const LinkHeldScope&) = delete;
    LinkHeldScope& operator=(const LinkHeldScope&) = delete;

private:
    PyObject* lock_;
};

// Runs `body` holding `lock` as above, released on every way out; gives what `body` gives.
template <class F>
auto link_locked(py::handle lock, F&& body) -> decltype(body()) {
    link_lock_acquire(lock);
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } TV_PASS_THREAD_EXIT catch (...) {
            link_lock_release(lock);
            throw;
        }
        link_lock_release(lock);
    } else {
        std::optional<decltype(body())> result;
        try {
            result.emplace(body());
        } TV_PASS_THREAD_EXIT catch (...) {
            link_lock_release(lock);
            throw;
        }
        link_lock_release(lock);
        return std::move(*result);
    }
}

// `link_locked`, taking the lock through its queue.
template <class F>
auto link_turn_locked(py::handle lock, F&& body) -> decltype(body()) {
    link_turn_acquire(lock);
    std::optional<decltype(body())> result;
    try {
        result.emplace(body());
    } TV_PASS_THREAD_EXIT catch (...) {
        link_turn_release(lock);
        throw;
    }
    link_turn_release(lock);
    return std::move(*result);
}

}  // namespace family
}  // namespace tv
