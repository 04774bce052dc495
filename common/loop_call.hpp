// A coroutine run on an event loop's thread for a thread that waits for its outcome.
//
// The waiting side runs no Python code that takes a lock (as a concurrent future's condition does): a Ctrl-C
// raised in the middle of such code can leave the lock held, and the loop thread would then wait on it for ever.
// The caller waits in C++ without the GIL, the main thread in slices with the signal handlers run between them.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {

// Runs `coro` on `loop` (None: "No shared event loop is running") and returns its outcome, or raises its error.
// A wait ended by a signal handler's error drops the call (its coroutine is closed, or its task cancelled on the
// loop) and raises that error. A call that `owner._loop` no longer names once it waits (a stop ran meanwhile)
// gets concurrent.futures.CancelledError at once.
Ref run_on_loop(Ref coro, py::handle loop, py::handle owner);
// Every call still waiting on `loop` gets concurrent.futures.CancelledError, and its coroutine is dropped; a
// closed loop is not asked to cancel it. Raises nothing.
void release_loop_calls(py::handle loop);
// In a fork's child: the calls of the parent's threads are forgotten.
void forget_loop_calls();

}  // namespace tv
