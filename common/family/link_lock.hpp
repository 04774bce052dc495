// The lock of a link that is not re-entrant: a thread that holds it already gets RuntimeError instead of
// waiting for itself, and code that may run inside a locked transfer asks `link_lock_held` first.
#pragma once

#include "common/export.hpp"
#include "common/family/exchange.hpp"
#include "common/gil.hpp"

#include <functional>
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
// `within` gives the seconds the call may take alone, its time-out and retries (asked only when it must wait):
// the wait for the turn and the lock counts against them, and the end of the call they set is given back, for the
// exchanges under the lock (`CallEnd`); none when the call did not wait. A call whose time runs out while it waits
// fails with `expired`, the family's time-out error (DriverException when none is given); a wait under a call
// whose end is set already ends by then too. Once the interpreter is finalising, a turn or lock that another
// thread holds fails the call at once (that thread cannot run any more), and a free turn is taken before the
// threads in line, which cannot either.
// A timer's tick fails so too once the timers are ending at exit (`tick_gives_up`, common/gil.hpp).
using WaitBound = std::function<double()>;
using WaitExpired = std::function<void()>;
std::optional<Deadline> link_turn_acquire(py::handle lock, const WaitBound& within = {},
                                          const WaitExpired& expired = {});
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

namespace detail {

// Runs `body` between `take(lock)` and `give(lock)`, given back on every way out; a failure of `body` is what
// the caller sees, whatever the give-back says.
template <void (*give)(py::handle), class Take, class F>
auto run_locked(py::handle lock, Take&& take, F&& body) -> decltype(body()) {
    take(lock);
    auto give_back_failed = [&] {
        PyObject* failure = PyErr_GetRaisedException();
        try {
            give(lock);
        } catch (py::error_already_set&) {
        }
        PyErr_Clear();
        PyErr_SetRaisedException(failure);
    };
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } TV_PASS_THREAD_EXIT catch (...) {
            give_back_failed();
            throw;
        }
        give(lock);
    } else {
        std::optional<decltype(body())> result;
        try {
            result.emplace(body());
        } TV_PASS_THREAD_EXIT catch (...) {
            give_back_failed();
            throw;
        }
        give(lock);
        return std::move(*result);
    }
}

}  // namespace detail

// Runs `body` holding `lock` as above, released on every way out; gives what `body` gives.
template <class F>
auto link_locked(py::handle lock, F&& body) -> decltype(body()) {
    return detail::run_locked<link_lock_release>(lock, link_lock_acquire, std::forward<F>(body));
}

// `link_locked`, taking the lock through its queue; a call that waited runs `body` by the end it has left
// (`within` and `expired` as for `link_turn_acquire`).
template <class F>
auto link_turn_locked(py::handle lock, const WaitBound& within, const WaitExpired& expired, F&& body)
    -> decltype(body()) {
    std::optional<Deadline> end;
    return detail::run_locked<link_turn_release>(
        lock, [&](py::handle l) { end = link_turn_acquire(l, within, expired); },
        [&]() -> decltype(body()) {
            const CallEnd scope(end);
            return body();
        });
}
template <class F>
auto link_turn_locked(py::handle lock, const WaitBound& within, F&& body) -> decltype(body()) {
    return link_turn_locked(lock, within, WaitExpired{}, std::forward<F>(body));
}
template <class F>
auto link_turn_locked(py::handle lock, F&& body) -> decltype(body()) {
    return link_turn_locked(lock, WaitBound{}, WaitExpired{}, std::forward<F>(body));
}

}  // namespace family
}  // namespace tv
