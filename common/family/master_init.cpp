#include "common/family/master_init.hpp"

#include "common/errors.hpp"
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

void refuse_closed_base(py::handle self) {
    Ref base = Ref::from(getattr_or_null(self, attr_name("baseDrv")));
    if (!base) return;
    // Set by the base driver's `close`.
    Ref closed = Ref::from(getattr_or_null(base, attr_name("_tvClosed")));
    if (!closed || !is_true(closed)) return;
    Ref address = get_attr(self, attr_name("address"));
    Ref name = call_kw(base, "driverName", {});
    throw Error("DriverException", "The " + loose_text(name) + " base driver is closed: master " +
                                       loose_text(address) + " cannot connect through it.");
}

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

namespace master_init {

[[noreturn]] void fail(const std::string& text) { throw Error("DriverException", text); }

void read_ports(py::handle self, py::handle options, bool activate, const IpConnect& how) {
    Ref ports = get_attr(self, attr_name("numPorts"));
    Ref zero = int_ref(0);
    if (compare(ports, zero, Py_EQ)) {
        call_kw(self, "_getNumPorts", {options});
        if (how.port_modes) call_kw(self, "_readPortModes", {});
    }
    if (activate) call_kw(self, "_activatePorts", {py::handle(Py_None), options});
}

}  // namespace master_init

void ip_master_connect(py::handle self, py::handle options, bool check, bool activate, const IpConnect& how) {
    Ref address = get_attr(self, attr_name("address"));
    if (is_true(call_kw(self, "connected", {}))) master_init::fail("Master " + loose_text(address) + " already connected.");
    refuse_closed_base(self);
    const double t0 = wall_seconds();
    if (how.prepare) how.prepare(address);
    if (how.connect_cmd && !is_true(call_kw(self, "_sendConnectCmd", {}))) master_init::fail("Failed to connect");
    if (!is_true(call_kw(self, "getMasterInfo", {}))) {
        std::string kind = how.kind;
        if (kind.empty()) kind = loose_text(call_kw(self, "driverName", {}));
        master_init::fail(kind + " master not found at " + loose_text(address));
    }
    if (how.identified) how.identified(address);
    if (!check) {
        if (how.unchecked)
            how.unchecked(address);
        else
            master_init::read_ports(self, options, activate, how);
    }
    bool finished = false;
    Ref failure;
    try {
        std::function<void()> step;
        if (how.listed) step = [&] { how.listed(address); };
        finish_master_connect(self, address, check, t0, step, how.event_timer);
        finished = true;
        if (how.done) how.done(address);
    } TV_PASS_THREAD_EXIT catch (...) {
        if (!how.undo) throw;
        failure = caught_exception();
    }
    if (failure) {
        // Undone after the handler: the undoing calls into Python.
        how.undo(address, finished);
        raise_caught(std::move(failure));
    }
}

void ip_master_disconnect(py::handle self, py::handle options, py::handle force, py::handle origin, py::handle check,
                          const IpDisconnect& how) {
    Ref address = get_attr(self, attr_name("address"));
    const bool connected = is_true(call_kw(self, "connected", {}));
    if (!connected && !is_true(origin)) master_init::fail("Master " + loose_text(address) + " already disconnected.");
    Ref generic = get_attr(framework_class("IoddMasterDriver"), attr_name("_disconnectMaster"));
    call_fn(generic, {self, options, force, Py_False, Py_True});
    call_kw(self, "_disconnectDefault", {py::handle(Py_None), options, check});
    if (how.cleared) how.cleared(address);
    set_attr(self, attr_name("_connected"), Py_False);
    if (how.released) how.released(address);
    if (!how.farewell || !connected) {
        call_fn(generic, {self, options, force, origin, Py_False});
        return;
    }
    // Kept as a plain reference across the farewell's calls into Python.
    Ref failure;
    try {
        call_fn(generic, {self, options, force, origin, Py_False});
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = caught_exception();
    }
    how.farewell(address);
    if (failure) raise_caught(std::move(failure));
}

}  // namespace tv::family
