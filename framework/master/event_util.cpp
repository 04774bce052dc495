#include "framework/master/master_events.hpp"
#include "framework/enums/enums.hpp"
#include "framework/core/member_lock.hpp"

#include "common/pyutil.hpp"

#include <algorithm>
#include <vector>

namespace tv::framework {

py::error_already_set current_python_error() {
    try {
        throw;
    } catch (py::error_already_set& e) {
        return std::move(e);
    } TV_PASS_THREAD_EXIT catch (...) {
        py::detail::try_translate_exceptions();
        return py::error_already_set();
    }
}

py::object trace_text(py::error_already_set& err) {
    py::object value = err.value();
    if (err.trace()) {
        PyObject* current = PyException_GetTraceback(value.ptr());
        if (current)
            Py_DECREF(current);
        else
            PyException_SetTraceback(value.ptr(), err.trace().ptr());
    }
    // format_exception reports the error being handled: make this one so for the call.
    PyObject *type, *old, *tb;
    PyErr_GetExcInfo(&type, &old, &tb);
    PyErr_SetExcInfo(err.type().inc_ref().ptr(), value.inc_ref().ptr(), err.trace().inc_ref().ptr());
    py::object text;
    try {
        text = halvix_attr("format_exception")(value);
    } TV_PASS_THREAD_EXIT catch (...) {
        PyErr_SetExcInfo(type, old, tb);
        throw;
    }
    PyErr_SetExcInfo(type, old, tb);
    return text;
}

namespace {

PyObject* master_lock_name() {
    static PyObject* const name = interned("_threadLock");
    return name;
}

// The master locks this thread holds through `with_master_lock`.
thread_local std::vector<PyObject*> held_locks;

void forget_lock(PyObject* lock) {
    auto it = std::find(held_locks.begin(), held_locks.end(), lock);
    if (it != held_locks.end()) held_locks.erase(it);
}

}  // namespace

void check_lock_not_held_here(py::handle self) {
    py::object lock = getattr(self, master_lock_name());
    if (std::find(held_locks.begin(), held_locks.end(), lock.ptr()) != held_locks.end())
        throw Error("RuntimeError",
                    "Master lock already held by this thread: event callbacks must not call operations that take it");
}

void with_master_lock(py::handle self, const std::function<void()>& body) {
    check_lock_not_held_here(self);
    // A plain reference across the wait, as the comm-driver locks take theirs.
    PyObject* lock = acquire_lock(self, master_lock_name());
    held_locks.push_back(lock);
    try {
        body();
    } TV_PASS_THREAD_EXIT catch (...) {
        forget_lock(lock);
        release_lock(lock, true);
        throw;
    }
    forget_lock(lock);
    release_lock(lock, false);
}

void check_lock(py::handle self) {
    if (!is_true(call_method(self.attr("_threadLock"), "locked")))
        throw Error("DriverException", "Application error. Please send report to support team.");
}

py::object mode_appeared() { return event_mode_of(3); }
py::object mode_disappeared() { return event_mode_of(2); }
py::object source_device() { return event_source_of(0); }

}  // namespace tv::framework
