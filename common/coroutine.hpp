// C++ coroutines that run as Python coroutines on an asyncio loop and await Python awaitables. In the
// shared core library, so that the framework and the vendor families use one bridge.
#pragma once

#include <pybind11/pybind11.h>

#include "common/export.hpp"
#include "common/gil.hpp"

#include <coroutine>
#include <exception>

#if defined(__GLIBCXX__)
#include <cxxabi.h>
#endif

namespace tv TV_API {

namespace py = pybind11;


// The outcome of one awaited Python awaitable, handed back into the C++ body. What the coroutine keeps between
// its steps is held as `Ref`s: a step calls into Python, and the loop's thread may be ended there at exit.
struct AwaitOutcome {
    Ref value;
    Ref error;  // the exception object it raised
};


// The return type of a C++ coroutine body: `co_await await_py(obj)`, `co_return value`.
struct CoTask {
    struct promise_type {
        Ref result;
        Ref error;                     // the exception object the body raised
        Ref pending;                   // the awaitable the body waits for
        AwaitOutcome* slot = nullptr;  // where its outcome goes

        CoTask get_return_object() { return CoTask{std::coroutine_handle<promise_type>::from_promise(*this)}; }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(py::object v) { result = Ref::from(std::move(v)); }
        void unhandled_exception() {
#if defined(__GLIBCXX__)
            try {
                throw;
            } catch (abi::__forced_unwind&) {
                throw;
            } catch (...) {
                error = caught_exception();
            }
#else
            error = caught_exception();
#endif
        }
    };
    std::coroutine_handle<promise_type> handle;
};

struct PyAwait {
    Ref awaitable;
    AwaitOutcome outcome;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<CoTask::promise_type> h) {
        h.promise().pending = std::move(awaitable);
        h.promise().slot = &outcome;
    }
    py::object await_resume() {
        if (outcome.error) raise_caught(std::move(outcome.error));
        return std::move(outcome.value).object();
    }
};

// `co_await await_py(x)` waits for the Python awaitable `x` and gives its result (or raises its error).
inline PyAwait await_py(py::object awaitable) { return PyAwait{Ref::from(std::move(awaitable)), {}}; }

// The Python coroutine object that runs `task` when a loop (or `await`) drives it.
py::object make_coroutine(CoTask task);

// Whether `o` is a coroutine that `make_coroutine` made.
bool is_package_coroutine(PyObject* o);

// Whether the pending Python error is an ordinary Exception (not a cancellation or exit).
bool is_ordinary(py::error_already_set& e);

}  // namespace tv
