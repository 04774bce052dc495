/*
 * Cuts GIL-free waits of the main thread into slices, so that Python signal handlers can run
 * between them. A `SignalWatch` in scope publishes the thread state that was given up, and the
 * slice functions and `check_signals` act only while that mark is set and the caller is the main
 * thread. Until `note_main_thread` has stored an ident, nothing is watched. A handler's exception
 * crosses the C++ frames as `Interrupted`, and `rethrow_after_wait` makes it a Python exception
 * again.
 */
#include "common/signal_wait.hpp"

#include "common/at_fork.hpp"
#include "common/py_compat.hpp"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <thread>

namespace tv {

namespace {

std::atomic<unsigned long> sw_main_ident{0};
// The main thread's watched wait. Only the main thread sets it and only the main thread sees it (`watched`), so
// a plain variable serves, where one of the thread's own would cost a look-up of the library's thread storage
// on every wait.
std::atomic<PyThreadState*> sw_main_watched{nullptr};

PyThreadState* watched() {
    PyThreadState* state = sw_main_watched.load(std::memory_order_relaxed);
    return state && on_main_thread() ? state : nullptr;
}

}  // namespace

// Zero makes the next `note_main_thread` in the child look the ident up anew; while it is set,
// that function returns at once.
void main_thread_after_fork_child() {
    sw_main_ident.store(0);
    sw_main_watched.store(nullptr);
}

void note_main_thread() {
    if (sw_main_ident.load() != 0) return;
    // Sets a pending exception aside, so that the import and calls below start clean and
    // `PyErr_Clear` drops only their own errors.
    PyObject* exc = PyErr_GetRaisedException();
    PyObject* threading = PyImport_ImportModule("threading");
    PyObject* main = threading ? PyObject_CallMethod(threading, "main_thread", nullptr) : nullptr;
    PyObject* ident = main ? PyObject_GetAttrString(main, "ident") : nullptr;
    if (ident && PyLong_Check(ident)) {
        const unsigned long v = PyLong_AsUnsignedLong(ident);
        if (!PyErr_Occurred()) sw_main_ident.store(v);
    }
    Py_XDECREF(ident);
    Py_XDECREF(main);
    Py_XDECREF(threading);
    PyErr_Clear();
    PyErr_SetRaisedException(exc);
}

bool on_main_thread() {
    const unsigned long m = sw_main_ident.load(std::memory_order_relaxed);
    return m != 0 && PyThread_get_thread_ident() == m;
}

SignalWatch::SignalWatch(PyThreadState* state) : outer_(nullptr), set_(on_main_thread()) {
    // Keeps the mark of an enclosing call, so nested scopes restore each other in reverse order.
    if (set_) outer_ = sw_main_watched.exchange(state, std::memory_order_relaxed);
}

SignalWatch::~SignalWatch() {
    if (set_) sw_main_watched.store(outer_, std::memory_order_relaxed);
}

bool signal_watched() { return watched() != nullptr; }

int signal_slice_ms(int ms) {
    if (!watched()) return ms;
    // -1 gives 100, 250 gives 100 and 30 stays 30.
    return ms < 0 ? SIGNAL_SLICE_MS : std::min(ms, SIGNAL_SLICE_MS);
}

double signal_slice(double seconds) {
    if (!watched()) return seconds;
    return seconds < 0 ? SIGNAL_SLICE : std::min(seconds, SIGNAL_SLICE);
}

void check_signals() {
    PyThreadState* state = watched();
    if (!state) return;
    PyEval_RestoreThread(state);
    // A handler's own GIL-free calls are watched afresh; code of it that holds the GIL is not.
    sw_main_watched.store(nullptr, std::memory_order_relaxed);
    // The exception is taken out while the GIL is held, but thrown only after it is given up, so
    // the caller unwinds in the state it waited in.
    PyObject* exc = PyErr_CheckSignals() < 0 ? PyErr_GetRaisedException() : nullptr;
    sw_main_watched.store(state, std::memory_order_relaxed);
    PyEval_SaveThread();
    if (exc) throw Interrupted{exc};
}

void signal_sleep(double seconds) {
    // Written as a negation so that NaN returns here too.
    if (!(seconds > 0)) return;
    if (!watched()) {
        std::this_thread::sleep_for(std::chrono::duration<double>(std::min(seconds, 1e9)));
        return;
    }
    using Clock = std::chrono::steady_clock;
    // The cap keeps the conversion to clock ticks in range: 1e9 seconds are 1e18 nanoseconds,
    // which fit in 64 bits.
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                        std::chrono::duration<double>(std::min(seconds, 1e9)));
    for (;;) {
        const auto now = Clock::now();
        if (now >= end) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(
            end - now, std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(SIGNAL_SLICE))));
        // No check follows the last slice: a pause of 0.25 s sleeps 0.1, 0.1 and 0.05 and checks
        // twice.
        if (Clock::now() < end) check_signals();
    }
}

void rethrow_after_wait(std::exception_ptr failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const Interrupted& i) {
        // Hands over the reference that `Interrupted` carried; any other exception passes through
        // unchanged.
        PyErr_SetRaisedException(i.exc);
        throw pybind11::error_already_set();
    }
}

}  // namespace tv
