#include "framework/bind.hpp"
#include "framework/core/event_loop.hpp"

#include "common/pyutil.hpp"

#include <mutex>

namespace tv::framework {

namespace {

std::recursive_mutex& loop_mutex() {
    static std::recursive_mutex mtx;
    return mtx;
}

// Serialises registering and unregistering, so two threads never make two loops or lose a count.
struct LoopGuard : GilFreeGuard {
    LoopGuard() : GilFreeGuard(loop_mutex()) {}
};

// (future, loop) of every hybrid call that is waiting, so that stopping a loop can release the callers
// whose coroutines it drops. Used under the GIL only; kept for the whole process.
py::list& waiting_calls() {
    static py::list* calls = new py::list();
    return *calls;
}

// Cancels the futures of the callers still waiting on `loop`: they get the cancellation error instead
// of waiting for ever. Runs before the loop is closed, which the futures' cancel hand-over needs.
void release_waiting_calls(py::handle loop) {
    for (py::handle call : snapshot(waiting_calls())) {
        py::object future = call[py::int_(0)];
        if (py::object(call[py::int_(1)]).is(loop) && !future.attr("done")().cast<bool>()) future.attr("cancel")();
    }
}

}  // namespace

void register_loop() {
    LoopGuard guard;
    py::object cls = base_driver_class();
    py::object uses = cls.attr("_loop_uses");
    cls.attr("_loop_uses") = uses + py::int_(1);
    if (!cls.attr("_loop").is_none()) return;
    py::object previous_thread = cls.attr("_thread");
    py::object loop;
    try {
        log_debug("Starting async event loop");
        loop = py::module_::import("asyncio").attr("new_event_loop")();
        cls.attr("_loop") = loop;
        py::object thread = py::module_::import("threading")
                                .attr("Thread")(py::arg("target") = cls.attr("_run_event_loop"),
                                                py::arg("name") = "loop", py::arg("daemon") = true);
        cls.attr("_thread") = thread;
        thread.attr("start")();
    } TV_PASS_THREAD_EXIT catch (...) {
        // A loop that never ran must not be waited on by later calls.
        cls.attr("_loop_uses") = uses;
        cls.attr("_loop") = py::none();
        cls.attr("_thread") = previous_thread;
        if (loop) {
            try {
                loop.attr("close")();
            } catch (py::error_already_set&) {
            }
        }
        throw;
    }
}

void unregister_loop() {
    LoopGuard guard;
    py::object cls = base_driver_class();
    py::object loop = cls.attr("_loop");
    if (loop.is_none()) return;
    py::object uses = py::object(cls.attr("_loop_uses")) - py::int_(1);
    cls.attr("_loop_uses") = uses;
    if (uses.cast<long long>() > 0 || !loop.attr("is_running")().cast<bool>()) return;
    log_debug("Stopping async event loop");
    loop.attr("call_soon_threadsafe")(loop.attr("stop"));
    py::object thread = cls.attr("_thread");
    // A user closing from a coroutine on the loop cannot wait for its own thread: the loop stops once
    // the running step returns.
    const bool on_loop_thread = thread.is(py::module_::import("threading").attr("current_thread")());
    if (!on_loop_thread) thread.attr("join")(2.0);
    release_waiting_calls(loop);
    // A loop whose thread is still running it cannot be closed; the daemon thread ends with the process.
    if (!on_loop_thread && !thread.attr("is_alive")().cast<bool>()) loop.attr("close")();
    cls.attr("_loop") = py::none();
}

void run_event_loop() {
    py::object loop = base_driver_class().attr("_loop");
    py::module_::import("asyncio").attr("set_event_loop")(loop);
    loop.attr("run_forever")();
}

void bind_hybrid_method(py::module_& m) {
    def_function(m, "hybrid_method", {"func"}, [](Args& a) -> py::object {
        py::object func = py::reinterpret_borrow<py::object>(a[0]);
        FunctionSpec spec;
        spec.name = str_of(py::str(func.attr("__name__")));
        spec.qualname = str_of(py::str(py::getattr(func, "__qualname__", func.attr("__name__"))));
        spec.module = str_of(py::str(py::getattr(func, "__module__", py::str(""))));
        py::object doc = py::getattr(func, "__doc__", py::none());
        spec.doc = doc.is_none() ? "" : str_of(py::str(doc));
        spec.kind = FuncKind::Method;
        spec.params = {Param("self"), varargs("args"), varkw("kwargs")};
        spec.closure = {func};
        return make_function(std::move(spec), [](Args& w) -> py::object {
            py::object coro = w.closure(0)(*(py::make_tuple(w[0]) + w.varargs()), **w.kwargs());
            py::module_ asyncio = py::module_::import("asyncio");
            py::object running = py::none();
            try {
                running = asyncio.attr("get_running_loop")();
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_RuntimeError)) throw;
            }
            py::object cls = base_driver_class();
            py::object current = py::module_::import("threading").attr("current_thread")();
            if (!running.is_none() && current.is(cls.attr("_thread"))) return coro;
            py::object loop = cls.attr("_loop");
            py::object future;
            try {
                if (loop.is_none()) throw Error("RuntimeError", "No shared event loop is running");
                future = asyncio.attr("run_coroutine_threadsafe")(coro, loop);
            } TV_PASS_THREAD_EXIT catch (...) {
                // The coroutine will never run: close it quietly.
                if (py::hasattr(coro, "close")) coro.attr("close")();
                throw;
            }
            py::list& calls = waiting_calls();
            py::tuple call = py::make_tuple(future, loop);
            calls.append(call);
            py::object result;
            try {
                result = future.attr("result")();
            } catch (py::error_already_set&) {
                calls.attr("remove")(call);
                throw;
            }
            calls.attr("remove")(call);
            return result;
        });
    });
}

}  // namespace tv::framework
