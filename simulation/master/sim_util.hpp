// Helpers of the simulated master classes.
#pragma once

#include "common/class_builder.hpp"
#include "common/errors.hpp"
#include "common/family/master_ports.hpp"
#include "common/family/plain_lock.hpp"
#include "common/gil.hpp"
#include "common/pyutil.hpp"
#include "simulation/sim_holder.hpp"
#include "simulation/sim_ref.hpp"

#include <initializer_list>

namespace tv::sim {

namespace py = pybind11;

// The simulation module, recorded when it starts loading.
py::module_ sim_module();
py::module_ sim();
// A class of the simulation module or of the framework module, looked up at call time.
py::object sim_class(const char* name);
py::object fw_class(const char* name);
inline py::object master_class() { return fw_class("IoddMasterDriver"); }
// The same as references.
Ref sim_ref(const char* name);
Ref fw_ref(const char* name);
inline Ref master_ref() { return fw_ref("IoddMasterDriver"); }
Ref drivers_ref();
// IoddMasterDriver.<enum>.<member>.
py::object master_enum(const char* cls, const char* name);

// The texts (`str` of each) joined.
Ref cat(std::initializer_list<py::handle> parts);
[[noreturn]] void fail(const char* cls, py::handle message);
[[noreturn]] inline void fail(const char* cls, const char* message) {
    Ref text = new_str(message);
    fail(cls, text);
}

// Logs at information level through the host API object's logger, while one is set.
void log_info(const char* fmt, std::initializer_list<py::handle> args);

// Python's `a == b`.
bool eq(py::handle a, py::handle b);
// `int(x)`.
Ref to_int(py::handle x);
// `x[i]` and `x[i] = v` with Python's own errors.
Ref item(py::handle x, py::handle i);
void set_item(py::handle x, py::handle i, py::handle v);
// `is_list` and `is_list_none` of the utility module.
bool is_list(py::handle x);
bool is_list_none(py::handle x);
// The result for a port selection: the one value for a single port number, else the list.
py::object port_result(py::handle self, py::handle values, py::handle ports);
// IoddMasterDriver.extractData.
Ref extract(py::handle data, Py_ssize_t index, bool islist, Py_ssize_t length);

// A new byte array of one zero byte.
py::object zero_byte();

// Fails with RuntimeError when this thread holds the master lock through the framework (an event
// callback that calls back into the master), instead of waiting for itself.
void check_master_lock_free(py::handle master);

// The length of a sequence, with Python's error.
Py_ssize_t length(py::handle x);

// Runs `body` holding the lock object `owner.<name>`. Plain references only while the lock is awaited:
// a thread ended at interpreter exit while it waits must not destroy Python objects on its way out.
template <typename F>
auto with_lock(py::handle owner, const char* name, F&& body) {
    PyObject* lock = PyObject_GetAttrString(owner.ptr(), name);
    if (!lock) throw py::error_already_set();
    try {
        family::lock_acquire(lock);
    } TV_PASS_THREAD_EXIT catch (...) {
        Py_DECREF(lock);
        throw;
    }
    auto release = [lock] {
        PyObject* done = PyObject_CallMethod(lock, "release", nullptr);
        Py_DECREF(lock);
        if (!done) throw py::error_already_set();
        Py_DECREF(done);
    };
    auto failed = [lock] {
        // The body's failure wins over a failing release.
        PyObject* failure = PyErr_GetRaisedException();
        PyObject* done = PyObject_CallMethod(lock, "release", nullptr);
        Py_XDECREF(done);
        PyErr_Clear();
        Py_DECREF(lock);
        PyErr_SetRaisedException(failure);
    };
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } TV_PASS_THREAD_EXIT catch (...) {
            failed();
            throw;
        }
        release();
    } else {
        decltype(body()) result;
        try {
            result = body();
        } TV_PASS_THREAD_EXIT catch (...) {
            failed();
            throw;
        }
        release();
        return result;
    }
}

}  // namespace tv::sim
