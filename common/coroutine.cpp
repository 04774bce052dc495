#include "common/coroutine.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"

namespace tv {

namespace coroutine_bridge {

struct PcHolder {
    std::coroutine_handle<CoTask::promise_type> h;
    py::object inner;  // the iterator of the awaitable being awaited
    bool started = false;
    bool finished = false;

    ~PcHolder() { drop(); }
    void drop() {
        if (h) {
            auto frame = h;
            h = {};
            frame.destroy();
        }
        finished = true;
    }
};

// The exception instance that throw(typ, val, tb) names.
py::object pc_exception_of(py::handle typ, py::handle val) {
    if (PyExceptionInstance_Check(typ.ptr())) return py::reinterpret_borrow<py::object>(typ);
    if (PyExceptionClass_Check(typ.ptr())) {
        if (val.is_none()) return py::reinterpret_borrow<py::object>(typ)();
        if (PyExceptionInstance_Check(val.ptr())) return py::reinterpret_borrow<py::object>(val);
        return py::reinterpret_borrow<py::object>(typ)(val);
    }
    throw Error("TypeError", "exceptions must be classes or instances deriving from BaseException");
}

std::exception_ptr pc_as_error(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    return std::make_exception_ptr(py::error_already_set());
}

[[noreturn]] void pc_stop_with(py::handle result) {
    PyErr_SetObject(PyExc_StopIteration, py::make_tuple(result).ptr());
    throw py::error_already_set();
}

// One pc_step of the coroutine: runs until the body waits on something that yields to the loop, or ends.
py::object pc_step(PcHolder& c, bool throwing, py::object arg) {
    if (c.finished) {
        if (throwing) raise(arg);
        throw Error("RuntimeError", "cannot reuse already awaited coroutine");
    }
    if (!c.started && throwing) {
        c.drop();
        raise(arg);
    }
    for (;;) {
        AwaitOutcome outcome;
        if (c.inner) {
            if (!throwing) {
                PyObject* r = nullptr;
                PySendResult st = PyIter_Send(c.inner.ptr(), arg.ptr(), &r);
                if (st == PYGEN_NEXT) return steal_or_throw(r);
                c.inner = py::object();
                if (st == PYGEN_RETURN)
                    outcome.value = steal_or_throw(r);
                else
                    outcome.error = std::make_exception_ptr(py::error_already_set());
            } else {
                py::object thrower = getattr_or_null(c.inner, "throw");
                if (!thrower) {
                    c.inner = py::object();
                    outcome.error = pc_as_error(arg);
                } else {
                    PyObject* r = PyObject_CallOneArg(thrower.ptr(), arg.ptr());
                    if (r) return steal_or_throw(r);
                    c.inner = py::object();
                    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                        py::error_already_set stop;
                        outcome.value = py::getattr(stop.value(), "value", py::none());
                    } else {
                        outcome.error = std::make_exception_ptr(py::error_already_set());
                    }
                }
            }
        } else if (throwing) {
            outcome.error = pc_as_error(arg);
        }
        auto& p = c.h.promise();
        if (p.slot) {
            *p.slot = std::move(outcome);
            p.slot = nullptr;
        }
        c.started = true;
        c.h.resume();
        if (c.h.done()) {
            std::exception_ptr err = p.error;
            py::object result = p.result ? p.result : py::object(py::none());
            c.drop();
            if (err) std::rethrow_exception(err);
            pc_stop_with(result);
        }
        py::object awaitable = std::move(p.pending);
        try {
            c.inner = awaitable.attr("__await__")();
        } catch (py::error_already_set&) {
            // Not awaitable: the body gets the error at its await.
            if (p.slot) {
                p.slot->error = std::current_exception();
                p.slot = nullptr;
            }
            c.inner = py::object();
            PyErr_Clear();
        }
        throwing = false;
        arg = py::none();
    }
}

py::object pc_holder_class() {
    static PyObject* cls = nullptr;
    if (cls) return py::reinterpret_borrow<py::object>(cls);
    py::module_ scope = py::reinterpret_steal<py::module_>(PyModule_New("tarnvik.base._KavrelBase"));
    py::class_<PcHolder> c(scope, "native_coroutine", py::module_local());
    c.def("send", [](PcHolder& h, py::object v) { return pc_step(h, false, v); });
    c.def("__next__", [](PcHolder& h) { return pc_step(h, false, py::none()); });
    c.def("throw", [](PcHolder& h, py::object typ, py::object val, py::object) {
        return pc_step(h, true, pc_exception_of(typ, val));
    }, py::arg("typ"), py::arg("val") = py::none(), py::arg("tb") = py::none());
    c.def("close", [](PcHolder& h) {
        if (h.inner) {
            py::object closer = getattr_or_null(h.inner, "close");
            h.inner = py::object();
            if (closer) closer();
        }
        h.drop();
    });
    c.def("__await__", [](py::object self) { return self; });
    c.def("__iter__", [](py::object self) { return self; });
    py::object result = c;
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(result);
    cls = leak(result);
    return py::reinterpret_borrow<py::object>(cls);
}

}  // namespace coroutine_bridge

py::object make_coroutine(CoTask task) {
    using namespace coroutine_bridge;
    pc_holder_class();
    auto holder = std::make_unique<PcHolder>();
    holder->h = task.handle;
    return py::cast(holder.release(), py::return_value_policy::take_ownership);
}

bool is_ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace tv
