#include "common/family/master_init.hpp"

#include "common/family/call.hpp"
#include "common/family/clock.hpp"
#include "common/family/convert.hpp"
#include "common/family/names.hpp"
#include "common/pyutil.hpp"

#include <exception>

namespace tv::family {

namespace master_init {

void undo_check(py::handle self, py::handle options, bool connect) {
    if (connect) return;
    Ref connected = get_attr(self, attr_name("_connected"));
    if (is_true(connected)) call_kw(self, "disconnect", {options}, {{"check", Py_True}});
}

}  // namespace master_init

void finish_master_init(py::handle self, py::handle options, bool connect, py::handle address) {
    // A failure is kept as its exception object and undone after the handler: the undoing calls into Python.
    Ref failure;
    try {
        call_kw(self, "connect", {options, connect ? Py_False : Py_True});
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = caught_exception();
    }
    if (failure) {
        try {
            master_init::undo_check(self, options, connect);
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        } catch (std::exception&) {
        }
        raise_caught(std::move(failure));
    }
    master_init::undo_check(self, options, connect);
    Ref drivers = driver_registry();
    call_kw(drivers, "addMasterDriver", {address, self});
}

Ref driver_registry() { return get_attr(framework_class("IoddBaseDriver"), attr_name("commonDrivers")); }

void finish_master_connect(py::handle self, py::handle address, bool check, double t0,
                           const std::function<void()>& step, bool event_timer) {
    {
        Ref drivers = driver_registry();
        call_method(drivers, attr_name("addActiveMasterDriver"), address, self);
    }
    Ref failure;
    try {
        if (!check) {
            Ref dt = Ref::steal(PyFloat_FromDouble(wall_seconds() - t0));
            call_method(self, attr_name("_connectStat"), dt);
        }
        set_attr(self, attr_name("_connected"), Py_True);
        if (step) step();
        if (!check && event_timer) {
            Ref lock = get_attr(self, attr_name("_threadLock"));
            under_lock(lock, [&] { call_method(self, attr_name("_setupEventTimer")); });
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = caught_exception();
    }
    if (failure) {
        try {
            Ref drivers = driver_registry();
            call_kw(drivers, "removeActiveMasterDriver", {address, Py_True});
            set_attr(self, attr_name("_connected"), Py_False);
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        } catch (std::exception&) {
        }
        raise_caught(std::move(failure));
    }
}

}  // namespace tv::family
