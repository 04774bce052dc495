// Waiting for a C++ mutex from a thread that holds the GIL.
#pragma once

#include <pybind11/pybind11.h>

#include <mutex>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

#include "common/export.hpp"

namespace tv TV_API {

// Holds a recursive mutex, waiting for it without the GIL. Recursive, so that a finaliser or signal
// handler running on the holding thread does not wait for itself. Taking the GIL back may end a daemon
// thread at interpreter exit; that unwinding passes through the constructor, never through a
// destructor, and `held` gives the mutex up on the way.
struct GilFreeGuard {
    std::unique_lock<std::recursive_mutex> held;
    explicit GilFreeGuard(std::recursive_mutex& mtx) : held(mtx, std::defer_lock) {
        if (held.try_lock()) return;
        PyThreadState* state = PyEval_SaveThread();
        held.lock();
        PyEval_RestoreThread(state);
    }
};

}  // namespace tv

// Put before a `catch (...)` whose handler calls into Python: a thread that an older interpreter
// ends at exit is unwound, and must leave without touching Python again.
#if defined(__GLIBCXX__)
#define TV_PASS_THREAD_EXIT \
    catch (abi::__forced_unwind&) { throw; }
#else
#define TV_PASS_THREAD_EXIT
#endif
