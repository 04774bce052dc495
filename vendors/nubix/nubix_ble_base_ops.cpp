// The Nubix Bluetooth LE base driver: one per process, finding masters by scanning and opening them.
#include "vendors/nubix/nubix_ble_parts.hpp"

#include "common/loop_call.hpp"

namespace tv::nubix {

namespace ble_ops::ble_base {

using namespace ble_ops;

// Returns an owned reference, so the result stays valid across a co_await even if the attribute is
// replaced meanwhile.
Ref member(py::handle obj, const char* name) { return get_attr(obj, attr_name(name)); }
Ref framework_member(const char* cls, const char* name) { return get_attr(framework_class(cls), attr_name(name)); }

// NubixBleBaseDriver(driverPaths=None, options=None, portNumbering=0)
py::object base_init(Args& a) {
    py::handle self = a[0];
    // Marked inactive before anything can throw, so an object whose construction is refused below
    // does not look active.
    set_attr(self, attr_name("_active"), py::handle(Py_False));
    call_fn(framework_member("BleBaseDriver", "__init__"), {self, a[1], a[2], a[3]});
    Ref registry = driver_registry();
    if (is_true(call_method(registry, attr_name("checkBaseDriverActive"), vendor_class("NubixBleBaseDriver")))) {
        // Gives its use of the shared loop back at once, so the loop stops with its last real user.
        call_fn(framework_member("BleBaseDriver", "close"), {self});
        throw Error("DriverException", "nubix-BLE already active.");
    }
    // Reached only when no other driver of this class is active. This object enters the registry
    // in the last step, so the check above runs before its own registration.
    set_attr(self, attr_name("_version"), text_ref("1.9.2"));
    set_attr(self, attr_name("_build"), text_ref("0001"));
    set_attr(self, attr_name("_datum"), text_ref("2026/02/01"));
    set_attr(self, attr_name("_active"), py::handle(Py_True));
    // Called through the Python attribute, so an override in a subclass takes part. Registration
    // comes afterwards: if the options are rejected, the registry never learns of this object.
    call_method(self, attr_name("refreshOptions"), a[2]);
    call_method(registry, attr_name("addBaseDriver"), self);
    return py::none();
}

// The parameters are owned references taken by value, because the coroutine may run long after the
// call that made it has returned. A timeout or a device that is not found becomes
// CouldNotOpenMasterException; other Python errors pass through unchanged.
CoTask get_master_body(Ref self, Ref target, Ref options, Ref connect) {
    Ref reduced = call_method(self, attr_name("getOptions"), options);
    // None stands for "bleak or its exception class is not there". In that case only TimeoutError
    // is translated below.
    Ref not_found = borrow(py::none());
    {
        PyObject* exc = PyImport_ImportModule("bleak.exc");
        if (exc) {
            Ref module = Ref::steal(exc);
            PyObject* cls = PyObject_GetAttrString(module.get(), "BleakDeviceNotFoundError");
            if (cls) not_found = Ref::steal(cls);
        }
        // Covers both a failed import and a missing attribute, since each leaves Python's error
        // indicator set. It has to be cleared before the next Python call; errors of other kinds
        // are raised.
        if (PyErr_Occurred()) {
            if (!PyErr_ExceptionMatches(PyExc_ImportError) && !PyErr_ExceptionMatches(PyExc_AttributeError))
                throw py::error_already_set();
            PyErr_Clear();
        }
    }
    Ref master;
    std::string failure;
    bool could_not_open = false;
    try {
        Ref create = member(vendor_class("NubixBleMasterDriver"), "create");
        master = co_await await_ref(call(create, self, target, reduced, connect));
    } catch (py::error_already_set& e) {
        // The None test comes first so that matches is given a real exception class.
        if (!e.matches(PyExc_TimeoutError) && (not_found.is_none() || !e.matches(not_found))) throw;
        could_not_open = true;
        Ref error = caught_exception();
        failure = text(error);
    }
    if (could_not_open) throw Error("CouldNotOpenMasterException", failure);
    co_return std::move(master).object();
}

// getMaster(self, target, options=None, connect=False)
py::object get_master(Args& a) {
    return make_coroutine(get_master_body(borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3])));
}

// Gives the pair (info, master) in one of three ways. A registered, connected master is asked
// directly; a registered, closed one is opened for the question and closed again; an unknown
// address goes through getMaster.
CoTask inner_info_body(Ref self, Ref address, Ref options) {
    Ref registry = driver_registry();
    Ref info, master;
    if (is_true(call_method(registry, attr_name("checkMasterDriver"), address))) {
        master = call_method(registry, attr_name("getMasterDriver"), address);
        // An identity test: a master registered under this address by another base driver object
        // must not be opened or closed from here.
        if (!member(master, "baseDrv").is(self)) throw Error("CouldNotOpenMasterException", "Occupied by another driver");
        if (is_true(call_kw(master, "connected", {}))) {
            Ref pending = call_kw(master, "getMasterInfo", {});
            info = co_await await_ref(std::move(pending));
        } else {
            Ref connecting = call_kw(master, "connect", {options}, {{"check", py::handle(Py_True)}});
            co_await await_ref(std::move(connecting));
            // Connecting runs getMasterInfo, which stores its result in _masterInfo, so no second
            // query is needed. It is picked up before the disconnect starts.
            info = member(master, "_masterInfo");
            Ref disconnecting = call_kw(master, "disconnect", {});
            co_await await_ref(std::move(disconnecting));
        }
    } else {
        // connect is left at its default of False, so create opens the link, fills _masterInfo,
        // closes the link and registers the master. The master returned here is therefore known
        // but closed.
        master = co_await await_ref(call_method(self, attr_name("getMaster"), address, options));
        call_method(self, attr_name("_registerMasterIp"), address);
        info = member(master, "_masterInfo");
    }
    co_return Ref::steal(PyTuple_Pack(2, info.get(), master.get())).object();
}

// _getMasterInfo(self, address, options=None, noLock=False)
py::object inner_info(Args& a) { return make_coroutine(inner_info_body(borrow(a[0]), borrow(a[1]), borrow(a[2]))); }

CoTask outer_info_body(Ref self, Ref address, Ref stat, Ref no_lock) {
    Ref pair = co_await await_ref(call_method(self, attr_name("_getMasterInfo"), address, stat, no_lock));
    // Accepts any iterable from an overridden _getMasterInfo, not just a tuple. Element 0 is the
    // information; the master in element 1 is dropped.
    Ref whole = Ref::steal(PySequence_Tuple(pair.get()));
    co_return std::move(Ref::steal(PySequence_GetItem(whole.get(), 0))).object();
}

// getMasterInfo(self, address, stat, noLock=False)
py::object outer_info(Args& a) {
    return make_coroutine(outer_info_body(borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3])));
}

// discover(self, address=None, options=None, match=None): blocks its caller until the loop has scanned.
py::object discover(Args& a) {
    Ref owner = framework_class("IoddBaseDriver");
    // Looked up before the scan coroutine is made, so a missing loop raises an error without
    // leaving behind a coroutine that nobody awaits.
    Ref loop = get_attr(owner, attr_name("_loop"));
    if (loop.is_none()) throw Error("RuntimeError", "No shared event loop is running");
    Ref coro = Ref::from(tv::call_method(a[0], attr_name("_bleDiscover"), {a[1], a[2], a[3]}));
    return run_on_loop(std::move(coro), loop, owner).object();
}

// refreshOptions(self, options)
py::object refresh_options(Args& a) {
    return std::move(call_fn(framework_member("BleBaseDriver", "refreshOptions"), {a[0], a[1]})).object();
}

// _processDiscoverAdv(self, adv): whether the advertisement offers the masters' service.
py::object process_discover_adv(Args& a) {
    // A plain membership test on text, so the advertised UUID must be spelled exactly like
    // kService.
    Ref uuids = member(a[1], "service_uuids");
    Ref service = text_ref(kService);
    return py::bool_(contains(uuids, service));
}

// Backs _checkAndStopStreaming, which has a row in the class table and so needs a body, although
// this driver does nothing there.
py::object none_op(Args&) { return py::none(); }

}  // namespace ble_ops::ble_base

// The keys must match the row names in the class table letter for letter. isAsync, driverName and
// getMasterDriverType are absent because their rows bring their own bodies.
void add_ble_base_ops(family::Bodies& b) {
    using namespace ble_ops::ble_base;
    b["__init__"] = base_init;
    b["getMaster"] = get_master;
    b["getMasterInfo"] = outer_info;
    b["discover"] = discover;
    b["refreshOptions"] = refresh_options;
    b["_getMasterInfo"] = inner_info;
    b["_processDiscoverAdv"] = process_discover_adv;
    b["_checkAndStopStreaming"] = none_op;
}

}  // namespace tv::nubix
