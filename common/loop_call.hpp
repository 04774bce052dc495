// A coroutine run on an event loop's thread for a thread that waits for its outcome.
//
// The waiting side runs no Python code that takes a lock (as a concurrent future's condition does): a Ctrl-C
// raised in the middle of such code can leave the lock held, and the loop thread would then wait on it for ever.
// The caller waits in C++ without the GIL, the main thread in slices with the signal handlers run between them.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

#include <memory>

namespace tv TV_API {

struct LoopCall;
using LoopCallPtr = std::shared_ptr<LoopCall>;

// Hands `coro` over to `loop` (None: "No shared event loop is running") and lists the call as waiting. On a
// failure the coroutine is closed, or cancelled if the loop took it meanwhile. A call that `owner._loop` no
// longer names once it is listed (a stop ran meanwhile) is released at once, as by `cancel_loop_call`.
LoopCallPtr start_on_loop(Ref coro, py::handle loop, py::handle owner);
// Waits for the call's outcome and returns it, or raises its error. A wait ended by a signal handler's error
// drops the call (its coroutine is cancelled on the loop) and raises that error.
Ref wait_on_loop(const LoopCallPtr& call);
// The caller is released with concurrent.futures.CancelledError and the coroutine dropped; a closed loop is
// not asked to cancel it. Raises nothing.
void cancel_loop_call(const LoopCallPtr& call);
// `cancel_loop_call` for every call still waiting on `loop`.
void release_loop_calls(py::handle loop);
// In a fork's child: the calls of the parent's threads are forgotten.
void forget_loop_calls();

}  // namespace tv
