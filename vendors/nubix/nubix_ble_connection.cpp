// The life of a Nubix master over Bluetooth LE: construction, connect, disconnect, the notifications it
// subscribes to, and the loss of its link.
#include "vendors/nubix/nubix_ble_parts.hpp"
#include "common/family/master_init.hpp"

namespace tv::nubix::ble_ops {

namespace ble_connection {

Ref member(py::handle obj, const char* name) { return get_attr(obj, attr_name(name)); }
bool flag_of(py::handle obj, const char* name) { return is_true(member(obj, name)); }
// `obj.name()`.
Ref call0(py::handle obj, const char* name) { return call_kw(obj, name, {}); }
// `cls.name` of the framework's class `cls`.
Ref framework_member(const char* cls, const char* name) { return get_attr(framework_class(cls), attr_name(name)); }

// NubixBleMasterDriver(baseDrv, address, options=None, connect=False)
py::object master_init(Args& a) {
    py::handle self = a[0];
    // Checked before any attribute is set, so a bad address leaves the object untouched.
    require_master_address(a[2]);
    Ref address = borrow(a[2]);
    // Besides text, an object with an address attribute is accepted, such as a device found by a
    // scan. The base classes below receive the attribute's value, not the object.
    if (!PyUnicode_Check(address.get())) address = member(address, "address");
    Ref zero = int_ref(0);
    {
        Ref init = get_attr(vendor_class("NubixMasterDriver"), attr_name("__init__"));
        // The three base initialisers are called explicitly, one after the other, instead of
        // through super(). The attributes set further down come after them, so the values given
        // here are the ones that last.
        call_fn(init, {self, a[1], address, a[3], a[4], zero});
    }
    call_fn(framework_member("BleMasterDriver", "__init__"), {self, a[1], address, a[3], a[4]});
    call_fn(framework_member("UsbCommDriver", "__init__"), {self});
    Ref asyncio = import("asyncio");
    set_attr(self, attr_name("_write_received"), call0(asyncio, "Event"));
    set_attr(self, attr_name("_exchangeLock"), call0(asyncio, "Lock"));
    set_attr(self, attr_name("_ret"), py::none());
    set_attr(self, attr_name("_replies"), Ref::steal(PyList_New(0)));
    set_attr(self, attr_name("_streamDiscard"), zero);
    // eventCounters must already exist at this point, so this has to stay behind the base
    // initialisers. Only the entry for key 0 is set here.
    Ref counters = member(self, "eventCounters");
    if (PyObject_SetItem(counters.get(), zero.get(), zero.get()) < 0) throw py::error_already_set();
    return py::none();
}

// The larger of the base driver's discover timeout and the class minimum. With a discover timeout
// of 5 and a minimum of 10 the result is 10; with 20 and 10 it is 20. The same value limits how
// long a disconnect waits for a running reconnect.
Ref connect_timeout(py::handle self) {
    Ref discover = member(member(self, "baseDrv"), "_discoverTimeout");
    Ref minimum = framework_member("BleMasterDriver", "_minConnectTimeout");
    return compare(discover, minimum, Py_GT) ? std::move(discover) : std::move(minimum);
}

// Disconnects a client that must not stay open, keeping the error that brought us here.
CoTask drop_client(Ref self, Ref client) {
    // Cleared before the wait, so a loss report that arrives while the client is closing no longer
    // matches _client and starts no reconnect.
    set_attr(self, attr_name("_client"), py::none());
    Ref error;
    try {
        co_await await_ref(call0(client, "disconnect"));
    } catch (py::error_already_set& e) {
        // Cancellation does not derive from Exception, so it is passed on. Ordinary errors are
        // only logged, because the caller usually has a more important one to raise.
        if (!e.matches(PyExc_Exception)) throw;
        error = caught_exception();
    }
    if (error) log_warning("Failed to disconnect BLE client: " + text(error));
    co_return py::none();
}

// Opens the client, checks that it offers both characteristics, subscribes, reads the master
// information and then finishes the connect. Once the link is open, each failure branch below also
// closes it, so a failed connect does not leave the client open.
CoTask connect_body(Ref self, bool check) {
    if (is_true(call0(self, "connected"))) {
        Ref address = member(self, "address");
        throw Error("DriverException", "Master " + text(address) + " already connected.");
    }
    // Taken before the client is created, so the time handed to finish_master_connect covers the
    // whole connect.
    const double t0 = wall_seconds();
    Ref address = member(self, "address");
    Ref client;
    {
        Ref bleak_client = get_attr(import("bleak"), attr_name("BleakClient"));
        Ref callback = member(self, "_devDisconnectedCb");
        Ref timeout = connect_timeout(self);
        client = call_fn(bleak_client, {address}, {{"disconnected_callback", callback}, {"timeout", timeout}});
    }
    // Errors from here go straight to the caller, with _client not yet touched. getMaster relies
    // on this to recognise a timeout or a missing device.
    co_await await_ref(call0(client, "connect"));
    bool found = false;
    Ref lookup_error;
    try {
        Ref services = member(client, "services");
        // get_characteristic gives None for an unknown UUID. Both the command and the process data
        // characteristic must be present, otherwise the device does not count as a master.
        found = is_true(call_method(services, attr_name("get_characteristic"), rw_uuid())) &&
                is_true(call_method(services, attr_name("get_characteristic"), pd_uuid()));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        lookup_error = caught_exception();
    }
    if (lookup_error) {
        // Closed without waiting: the look-up's error is what the caller must see.
        Ref pending = call0(client, "disconnect");
        call_kw(import("asyncio"), "ensure_future", {pending});
        raise_caught(std::move(lookup_error));
    }
    bool has_info = false;
    if (found) {
        // Set before the two calls below, because getMasterInfo fetches the client from this
        // object and not from an argument.
        set_attr(self, attr_name("_client"), client);
        Ref failed;
        try {
            // The subscription has to come first: getMasterInfo sends commands at once, and their
            // replies arrive as notifications.
            co_await await_ref(call_method(self, attr_name("_initAfterConnect"), client));
            Ref info = co_await await_ref(call0(self, "getMasterInfo"));
            // None and an empty result both count as "no master here" and lead to the error
            // further down.
            has_info = !info.is_none() && is_true(info);
        } TV_PASS_THREAD_EXIT catch (...) {
            // C++ does not allow co_await inside a catch handler, so the exception is stored here
            // and the client is dropped after the handler has ended. The same pattern returns
            // below and in create.
            failed = caught_exception();
        }
        if (failed) {
            co_await await_ref(make_coroutine(drop_client(borrow(self), borrow(client))));
            raise_caught(std::move(failed));
        }
    }
    if (!found || !has_info) {
        co_await await_ref(call0(client, "disconnect"));
        set_attr(self, attr_name("_client"), py::none());
        Ref name = call0(self, "driverName");
        throw Error("DriverException", text(name) + " master not found at " + text(address));
    }
    Ref failed;
    try {
        // The last step that can fail. The link is already open by now, so an error here must drop
        // the client as well.
        family::finish_master_connect(self, address, check, t0, {}, false);
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = caught_exception();
    }
    if (failed) {
        co_await await_ref(make_coroutine(drop_client(borrow(self), borrow(client))));
        raise_caught(std::move(failed));
    }
    co_return py::none();
}

// connect(self, options=None, check=False, activatePorts=True)
py::object connect(Args& a) {
    // Refused before the coroutine is made: a closed base driver has no loop left to run it on.
    family::refuse_closed_base(a[0]);
    return make_coroutine(connect_body(borrow(a[0]), is_true(a[2])));
}

// Works in stages: stop notifications, update the driver's state, wait for a running reconnect,
// and last close the client. A master that is already closed is refused unless removeDriverOrigin
// is set, so it can still be removed from the registry's side of the driver.
CoTask disconnect_body(Ref self, Ref options, Ref force, Ref remove, Ref check) {
    const bool connected = is_true(call0(self, "connected"));
    if (!connected && !is_true(remove)) {
        Ref address = member(self, "address");
        throw Error("DriverException", "Master " + text(address) + " already disconnected.");
    }
    call_method(self, attr_name("_disconnectMaster"), options, force, py::handle(Py_False), py::handle(Py_True));
    Ref client = member(self, "_client");
    // Notifications are stopped while the client is still open.
    if (!client.is_none()) co_await await_ref(call_method(self, attr_name("_cleanupBeforeDisonnect"), client));
    call_method(self, attr_name("_disconnectDefault"), py::handle(Py_None), options, check);
    // Must happen before the client is closed: the loss callback returns early when _connected is
    // false, so an intended disconnect is not mistaken for a lost link.
    set_attr(self, attr_name("_connected"), py::handle(Py_False));
    call_method(self, attr_name("_disconnectMaster"), options, force, remove);
    if (flag_of(self, "_reconnectRunning")) {
        Ref logger = registry_logger();
        if (logger) {
            Ref fmt = text_ref("%s: Disconnecting: waiting for reconnect to stop...");
            Ref address = member(self, "address");
            call_method(logger, attr_name("info"), fmt, address);
        }
        long waits = 0;
        {
            // One wait per full second of the connect timeout; a timeout of 10.7 is cut to 10
            // waits. The loop ends early once the reconnect has stopped, and the disconnect goes
            // on even if it has not.
            Ref whole = Ref::steal(PyNumber_Long(connect_timeout(self).get()));
            waits = PyLong_AsLong(whole.get());
            // -1 is also a possible value, so only a pending Python error marks a failed
            // conversion.
            if (waits == -1 && PyErr_Occurred()) throw py::error_already_set();
        }
        Ref second = float_ref(1.0);
        for (long i = 0; i < waits && flag_of(self, "_reconnectRunning"); ++i) {
            Ref sleeping = call_kw(import("asyncio"), "sleep", {second});
            co_await await_ref(std::move(sleeping));
        }
    }
    // Read again, because _client may have been replaced or cleared during the waits above, for
    // example by a reconnect that had just succeeded.
    client = member(self, "_client");
    if (!client.is_none()) co_await await_ref(make_coroutine(drop_client(borrow(self), std::move(client))));
    co_return py::none();
}

// disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False)
py::object disconnect(Args& a) {
    return make_coroutine(disconnect_body(borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3]), borrow(a[4])));
}

// Builds the master, connects it and registers it. With connect false the link is opened only to
// prove that the master is there, then closed again before the master is returned; with connect
// true it is returned open.
CoTask create_body(Ref cls, Ref base, Ref address, Ref options, bool connect) {
    Ref master = call(cls, base, address, options);
    Ref failed;
    try {
        // check is the opposite of connect: create(..., connect=False) connects with check=True.
        Ref connecting = call_kw(master, "connect", {options}, {{"check", flag(!connect)}});
        co_await await_ref(std::move(connecting));
    } TV_PASS_THREAD_EXIT catch (...) {
        failed = caught_exception();
    }
    // Tests the flag and not the outcome, so a connect that failed after setting _connected is
    // cleaned up too.
    if (!connect && flag_of(master, "_connected")) {
        // After a failed connect, a failing clean-up does not replace the failure.
        try {
            Ref disconnecting = call_kw(master, "disconnect", {options}, {{"check", py::handle(Py_True)}});
            co_await await_ref(std::move(disconnecting));
        } catch (py::error_already_set& e) {
            // An ordinary clean-up error is swallowed only when the connect had already failed.
            // Cancellation is passed on in either case.
            if (!failed || !e.matches(PyExc_Exception)) throw;
        } catch (Error&) {
            if (!failed) throw;
        }
    }
    if (failed) raise_caught(std::move(failed));
    Ref registry = driver_registry();
    Ref key = member(master, "address");
    // Reached only after success, so the registry holds no master that could not be opened here.
    // The key is the master's own address attribute, since the argument may be an object and not
    // text.
    call_method(registry, attr_name("addMasterDriver"), key, master);
    co_return std::move(master).object();
}

// create(cls, baseDrv, address, options=None, connect=False)
py::object create(Args& a) {
    return make_coroutine(create_body(borrow(a[0]), borrow(a[1]), borrow(a[2]), borrow(a[3]), is_true(a[4])));
}

// _devDisconnectedCb(self, client): on the loop thread; a report from another thread is handed to it.
py::object disconnected_cb(Args& a) {
    py::handle self = a[0];
    Ref base_cls = framework_class("IoddBaseDriver");
    Ref loop = member(base_cls, "_loop");
    Ref thread = member(base_cls, "_thread");
    // The callback schedules itself on the loop and returns. The second run is on the loop's
    // thread, passes this test and does the work, so the flags below are changed on that thread.
    if (!loop.is_none() && !thread.is(call0(import("threading"), "current_thread"))) {
        Ref callback = member(self, "_devDisconnectedCb");
        call_method(loop, attr_name("call_soon_threadsafe"), callback, a[1]);
        return py::none();
    }
    // A running reconnect already takes care of the link, and a master that is not connected, or
    // is being disconnected, has nothing to restore.
    if (flag_of(self, "_reconnectRunning") || !flag_of(self, "_connected")) return py::none();
    // One report per lost client: a second one, or one of a client already replaced, starts nothing.
    if (!member(self, "_client").is(a[1])) return py::none();
    // Clearing the client is what makes a second report for it fail the identity test above.
    set_attr(self, attr_name("_client"), py::none());
    set_attr(self, attr_name("_hasConnErr"), py::handle(Py_True));
    {
        Ref logger = registry_logger();
        if (logger) {
            Ref fmt = text_ref("%s: Connection lost: master out of range or no power. Try reconnecting...");
            Ref address = member(self, "address");
            call_method(logger, attr_name("warning"), fmt, address);
        }
    }
    // Without a loop the loss is still recorded in the attributes, but no reconnect coroutine is
    // made, as nothing could run it.
    if (!flag_of(self, "_reconnectRunning") && !loop.is_none()) {
        Ref retries = int_ref(-1);
        Ref coro = call_kw(self, "reconnect", {}, {{"retries", retries}});
        call_kw(import("asyncio"), "run_coroutine_threadsafe", {coro, loop});
    }
    return py::none();
}

// Switches the subscriptions on after a connect and off before a disconnect. Command replies are
// always included; process data only while a stream is active, so a stream that is still active
// when the link returns gets its notifications back.
CoTask notify_body(Ref self, Ref client, bool on) {
    if (on) {
        Ref handler = member(self, "_rwHandler");
        note_rw_handler(self);
        co_await await_ref(call_method(client, attr_name("start_notify"), rw_uuid(), handler));
        if (is_true(call0(self, "isStreamingActive"))) {
            Ref pd = member(self, "_pdHandler");
            co_await await_ref(call_method(client, attr_name("start_notify"), pd_uuid(), pd));
        }
    } else {
        co_await await_ref(call_method(client, attr_name("stop_notify"), rw_uuid()));
        if (is_true(call0(self, "isStreamingActive")))
            co_await await_ref(call_method(client, attr_name("stop_notify"), pd_uuid()));
    }
    co_return py::none();
}

// Backs enableEventChecking and disableEventChecking, which callers may use on this master without
// effect.
py::object none_op(Args&) { return py::none(); }

}  // namespace ble_connection

// The last two entries share notify_body and differ only in its final argument.
void add_connection_ops(Bodies& b) {
    using namespace ble_connection;
    b["__init__"] = master_init;
    b["create"] = create;
    b["connect"] = connect;
    b["disconnect"] = disconnect;
    b["disableEventChecking"] = none_op;
    b["enableEventChecking"] = none_op;
    b["_devDisconnectedCb"] = disconnected_cb;
    b["_initAfterConnect"] = [](Args& a) { return make_coroutine(notify_body(borrow(a[0]), borrow(a[1]), true)); };
    b["_cleanupBeforeDisonnect"] = [](Args& a) {
        return make_coroutine(notify_body(borrow(a[0]), borrow(a[1]), false));
    };
}

}  // namespace tv::nubix::ble_ops

namespace tv::nubix {

// Three groups fill one map for the master's class table. The connection and data groups have no
// key in common; the command functions and _rwHandler are left to the exchange group.
void add_ble_master_ops(family::Bodies& b) {
    ble_ops::add_connection_ops(b);
    ble_ops::add_exchange_ops(b);
    ble_ops::add_data_ops(b);
}

}  // namespace tv::nubix
