#include "common/coroutine.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"

namespace tv {

namespace coroutine_bridge {

struct PcHolder {
    std::coroutine_handle<CoTask::promise_type> h;
    Ref inner;  // the iterator of the awaitable being awaited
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

// The Python object: a plain type with the send slot, so that a loop's task or an awaiting coroutine
// steps it by a direct call, and a finished step returns its value without raising StopIteration.
struct CoroObject {
    PyObject_HEAD
    PcHolder* holder;
};

PyTypeObject* coro_type = nullptr;

PcHolder& holder_of(PyObject* self) {
    PcHolder* h = reinterpret_cast<CoroObject*>(self)->holder;
    if (!h) throw Error("RuntimeError", "coroutine not initialised");
    return *h;
}

// The exception instance that throw(typ, val, tb) names.
Ref pc_exception_of(py::handle typ, py::handle val) {
    if (PyExceptionInstance_Check(typ.ptr())) return Ref::borrow(typ);
    if (PyExceptionClass_Check(typ.ptr())) {
        if (val.is_none()) return Ref::steal(PyObject_CallNoArgs(typ.ptr()));
        if (PyExceptionInstance_Check(val.ptr())) return Ref::borrow(val);
        return Ref::steal(PyObject_CallOneArg(typ.ptr(), val.ptr()));
    }
    throw Error("TypeError", "exceptions must be classes or instances deriving from BaseException");
}

Ref pc_as_error(py::handle exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.ptr())), exc.ptr());
    return Ref::steal(PyErr_GetRaisedException());
}

// The iterator that steps `awaitable`: a coroutine of Python or of this bridge is stepped as it is.
py::object await_iter(py::handle awaitable) {
    PyObject* a = awaitable.ptr();
    if (PyCoro_CheckExact(a) || Py_IS_TYPE(a, coro_type)) return py::reinterpret_borrow<py::object>(a);
    static PyObject* const name = interned("__await__");
    return steal_or_throw(PyObject_CallMethodNoArgs(a, name));
}

// One step of the coroutine: runs until the body waits on something that yields to the loop (PYGEN_NEXT,
// `*out` the value yielded) or ends (PYGEN_RETURN, `*out` its result). A failure is thrown.
PySendResult pc_step(PcHolder& c, bool throwing, Ref arg, PyObject** out) {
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
                PySendResult st = PyIter_Send(c.inner.get(), arg.get(), &r);
                if (st == PYGEN_NEXT) {
                    *out = r;
                    return PYGEN_NEXT;
                }
                c.inner = Ref();
                if (st == PYGEN_RETURN)
                    outcome.value = Ref::steal(r);
                else
                    outcome.error = Ref::steal(PyErr_GetRaisedException());
            } else {
                Ref thrower = Ref::from(getattr_or_null(c.inner, "throw"));
                if (!thrower) {
                    c.inner = Ref();
                    outcome.error = pc_as_error(arg);
                } else {
                    PyObject* r = PyObject_CallOneArg(thrower.get(), arg.get());
                    if (r) {
                        *out = r;
                        return PYGEN_NEXT;
                    }
                    c.inner = Ref();
                    if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
                        Ref stop = Ref::steal(PyErr_GetRaisedException());
                        PyObject* v = PyObject_GetAttrString(stop.get(), "value");
                        if (!v) {
                            PyErr_Clear();
                            v = Py_NewRef(Py_None);
                        }
                        outcome.value = Ref::steal(v);
                    } else {
                        outcome.error = Ref::steal(PyErr_GetRaisedException());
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
            Ref err = std::move(p.error);
            Ref result = p.result ? std::move(p.result) : Ref::borrow(Py_None);
            c.drop();
            if (err) raise_caught(std::move(err));
            *out = std::move(result).object().release().ptr();
            return PYGEN_RETURN;
        }
        Ref awaitable = std::move(p.pending);
        try {
            c.inner = Ref::from(await_iter(awaitable));
        } catch (py::error_already_set& e) {
            // Not awaitable: the body gets the error at its await.
            e.restore();
            Ref error = Ref::steal(PyErr_GetRaisedException());
            if (p.slot) {
                p.slot->error = std::move(error);
                p.slot = nullptr;
            }
            c.inner = Ref();
        }
        throwing = false;
        arg = Ref::borrow(Py_None);
    }
}

// Runs `body` under Python's error conventions: a C++ failure becomes the pending Python error.
template <typename F>
PySendResult guarded_step(F&& body, PyObject** out) {
    try {
        return body();
    } catch (py::error_already_set& e) {
        e.restore();
    } TV_PASS_THREAD_EXIT catch (...) {
        py::detail::try_translate_exceptions();
    }
    *out = nullptr;
    return PYGEN_ERROR;
}

PySendResult coro_am_send(PyObject* self, PyObject* arg, PyObject** out) {
    return guarded_step([&] { return pc_step(holder_of(self), false, Ref::borrow(arg), out); },
                        out);
}

// The generator protocol's result: the value yielded, or StopIteration carrying the result.
PyObject* as_iteration(PySendResult st, PyObject* r) {
    if (st == PYGEN_NEXT) return r;
    if (st == PYGEN_RETURN) {
        if (r == Py_None) {
            Py_DECREF(r);
            PyErr_SetNone(PyExc_StopIteration);
            return nullptr;
        }
        PyObject* args = PyTuple_Pack(1, r);
        Py_DECREF(r);
        if (!args) return nullptr;
        PyErr_SetObject(PyExc_StopIteration, args);
        Py_DECREF(args);
    }
    return nullptr;
}

PyObject* coro_iternext(PyObject* self) {
    PyObject* r = nullptr;
    PySendResult st = coro_am_send(self, Py_None, &r);
    return as_iteration(st, r);
}

PyObject* coro_send(PyObject* self, PyObject* arg) {
    PyObject* r = nullptr;
    PySendResult st = coro_am_send(self, arg, &r);
    return as_iteration(st, r);
}

PyObject* coro_throw(PyObject* self, PyObject* args) {
    PyObject* typ = nullptr;
    PyObject* val = Py_None;
    PyObject* tb = Py_None;
    if (!PyArg_UnpackTuple(args, "throw", 1, 3, &typ, &val, &tb)) return nullptr;
    PyObject* r = nullptr;
    PySendResult st = guarded_step(
        [&] {
            PcHolder& h = holder_of(self);
            return pc_step(h, true, pc_exception_of(typ, val), &r);
        },
        &r);
    return as_iteration(st, r);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    PyObject* r = nullptr;
    PySendResult st = guarded_step(
        [&] {
            PcHolder& h = holder_of(self);
            if (h.inner) {
                Ref closer = Ref::from(getattr_or_null(h.inner, "close"));
                h.inner = Ref();
                if (closer) Ref::steal(PyObject_CallNoArgs(closer.get()));
            }
            h.drop();
            r = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        },
        &r);
    return st == PYGEN_ERROR ? nullptr : r;
}

PyObject* coro_self(PyObject* self) { return Py_NewRef(self); }
PyObject* coro_self_method(PyObject* self, PyObject*) { return Py_NewRef(self); }

void coro_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    delete reinterpret_cast<CoroObject*>(self)->holder;
    reinterpret_cast<freefunc>(PyType_GetSlot(tp, Py_tp_free))(self);
    Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", coro_send, METH_O, nullptr},
    {"throw", coro_throw, METH_VARARGS, nullptr},
    {"close", coro_close, METH_NOARGS, nullptr},
    {"__await__", coro_self_method, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_iter, reinterpret_cast<void*>(coro_self)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_am_await, reinterpret_cast<void*>(coro_self)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_methods, coro_methods},
    {0, nullptr},
};

PyType_Spec coro_spec = {"tarnvik.base._KavrelBase.native_coroutine", sizeof(CoroObject), 0,
                         Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION, coro_slots};

PyTypeObject* pc_holder_class() {
    if (coro_type) return coro_type;
    py::object cls = steal_or_throw(PyType_FromSpec(&coro_spec));
    py::module_::import("collections.abc").attr("Coroutine").attr("register")(cls);
    coro_type = reinterpret_cast<PyTypeObject*>(leak(cls));
    return coro_type;
}

}  // namespace coroutine_bridge

py::object make_coroutine(CoTask task) {
    using namespace coroutine_bridge;
    PyTypeObject* tp = pc_holder_class();
    auto holder = std::make_unique<PcHolder>();
    holder->h = task.handle;
    py::object coro = steal_or_throw(PyType_GenericAlloc(tp, 0));
    reinterpret_cast<CoroObject*>(coro.ptr())->holder = holder.release();
    return coro;
}

bool is_ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

bool is_package_coroutine(PyObject* o) { return coroutine_bridge::coro_type && Py_TYPE(o) == coroutine_bridge::coro_type; }

}  // namespace tv
