// Waits of the main thread that let signals through.
//
// A GIL-free call of the main thread (`without_gil`, `net::without_gil_call`) keeps the thread state it
// gave up. A wait inside it lasts at most `SIGNAL_SLICE` at a time (`signal_slice_ms`, `signal_slice`),
// and between slices `check_signals()` takes the GIL, runs the pending signal handlers and gives the GIL up
// again. A handler that raises ends the wait with `Interrupted`, which the GIL-free call turns back into
// that exception once it holds the GIL again. Other threads, and code that holds the GIL, wait whole.
// Nothing may call `check_signals()` while it holds a C++ mutex that a thread with the GIL may want.
#pragma once

#include <Python.h>

#include <exception>

#include "common/export.hpp"

namespace tv TV_API {

// The longest slice of a wait of the main thread, in seconds.
constexpr double SIGNAL_SLICE = 0.1;
constexpr int SIGNAL_SLICE_MS = 100;

// The exception a signal handler raised in the middle of a GIL-free wait. The GIL-free call that the
// wait is in takes the reference over; one that is dropped on the way leaks.
struct Interrupted {
    PyObject* exc;
};

// Notes the main thread (the one that runs signal handlers); needs the GIL. Raises nothing.
void note_main_thread();
// Whether the calling thread is the main one, as last noted.
bool on_main_thread();

// Marks the GIL-free call of the calling thread, which gave up `state`, for the checks between slices:
// on the main thread only. The mark it replaced comes back at the end of the scope.
class SignalWatch {
public:
    explicit SignalWatch(PyThreadState* state);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    PyThreadState* outer_;
    bool set_;
};

// Whether waits of this thread are cut in slices now.
bool signal_watched();
// The part of a wait of `ms` milliseconds (-1: for ever) to wait before the next check.
int signal_slice_ms(int ms);
// The same in seconds (below 0: for ever).
double signal_slice(double seconds);
// Between slices: runs the pending signal handlers when this thread is watched; throws `Interrupted`
// when one raised. No GIL held.
void check_signals();
// A pause of `seconds` without the GIL, in slices with checks between them.
void signal_sleep(double seconds);

// With the GIL held again: rethrows `failure`, an `Interrupted` as the Python exception it carries.
[[noreturn]] void rethrow_after_wait(std::exception_ptr failure);

}  // namespace tv
