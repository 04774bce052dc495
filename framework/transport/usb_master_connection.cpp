// UsbSerialMasterDriver: construction, options and the serial link (open, identify, close, find again).
#include "framework/master/common_master.hpp"
#include "framework/master/master_driver.hpp"
#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/usb_serial.hpp"

#include "common/pyutil.hpp"
#include "common/family/names.hpp"
#include "common/family/convert.hpp"
#include "common/family/master_init.hpp"

#include <exception>

namespace tv::framework {

using namespace usb_util;

namespace {

constexpr int kIdentifyAttempts = 10;
constexpr double kIdentifyPause = 0.1;
constexpr long kBaudRate = 115200;

PyObject* const key_address = interned("address");
PyObject* const key_connected_flag = interned("_connected");
PyObject* const key_master_info = interned("_masterInfo");
PyObject* const key_get_num_ports = interned("_getNumPorts");
PyObject* const key_read_port_modes = interned("_readPortModes");
PyObject* const key_activate_ports = interned("_activatePorts");
PyObject* const key_connect_stat = interned("_connectStat");
PyObject* const key_setup_event_timer = interned("_setupEventTimer");
PyObject* const key_disconnect_default = interned("_disconnectDefault");
PyObject* const key_disconnect_master = interned("_disconnectMaster");
PyObject* const key_reconfigure_ports = interned("_reconfigurePorts");
PyObject* const key_connected = interned("connected");
PyObject* const key_refresh_options = interned("refreshOptions");
PyObject* const key_open = interned("open");
PyObject* const key_close = interned("close");


py::object new_lock() {
    Ref cls = Ref::from(base_driver_class());
    return Ref::from(tv::call_method(cls, family::attr_name("getThreadingLock"))).object();
}

py::object no_options_dict(py::handle options) {
    return options.is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(options);
}

// The port object of `connect`: 115200 baud, the master's read time-out, RTS and DTR off, then opened on the
// master's address. A port error of the serial package is the master that cannot be opened.
// Only `Ref`s across the calls into Python here and in connect and disconnect: opening a port gives the GIL
// up, and so may the master's own steps.
py::object open_port(py::handle self) {
    Ref serial = Ref::from(serial_module());
    Ref failure;
    try {
        Ref port;
        {
            Ref cls = get_attr(serial, interned("Serial"));
            Ref baud = Ref::from(py::int_(kBaudRate));
            Ref timeout = get_attr(self, interned("_timeout"));
            port = Ref::from(call(cls, {baud, timeout}, family::kw_names({"baudrate", "timeout"})));
        }
        set_attr(port, interned("rts"), Py_False);
        set_attr(port, interned("dtr"), Py_False);
        {
            Ref address = get_attr(self, key_address);
            set_attr(port, interned("port"), address);
        }
        call_method(port, key_open, {});
        return std::move(port).object();
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = family::caught_exception();
    }
    Ref cls = get_attr(serial, interned("SerialException"));
    if (!PyErr_GivenExceptionMatches(failure.get(), cls.get())) family::raise_caught(std::move(failure));
    Ref text = Ref::steal(PyObject_Str(failure.get()));
    fail("CouldNotOpenMasterException", text);
}


// Identifies the master, counts and configures its ports and registers it. Runs with the port open.
void identify(py::handle self, py::handle options, bool check, bool activate_ports, py::handle t0,
              bool& registered) {
    setattr(self, interned("nextdata"), py::bytes(""));
    for (int attempt = 0; attempt < kIdentifyAttempts; ++attempt) {
        bool found = false;
        {
            Ref info = Ref::from(call_method(self, key_get_usb_master_info, {options}));
            set_attr(self, key_master_info, info);
            found = !none_or_empty(info);
        }
        if (found) break;
        sleep_seconds(kIdentifyPause);
    }
    if (none_or_empty(getattr(self, key_master_info)))
        fail("DriverException", text_of({py::str("Failed to connect to "), getattr(self, key_address)}));
    if (!check) {
        if (none_or_empty(get_attr(self, interned("numPorts")))) {
            call_method(self, key_get_num_ports, {options});
            call_method(self, key_read_port_modes, {});
        }
        if (activate_ports) call_method(self, key_activate_ports, {py::handle(Py_None), options});
    }
    if (!is_true(getattr(self, key_connected_flag))) {
        Ref reg = Ref::from(registry());
        Ref address = get_attr(self, key_address);
        call_method(reg, interned("addActiveMasterDriver"), {address, self});
        registered = true;
    }
    if (!check) {
        Ref now = family::float_ref(family::wall_seconds());
        Ref dt = Ref::steal(PyNumber_Subtract(now.get(), t0.ptr()));
        call_method(self, key_connect_stat, {dt});
    }
}

py::object connect(Args& a) {
    py::handle self = a[0];
    bool check = is_true(a[2]), activate_ports = is_true(a[3]);
    if (is_true(call_method(self, key_connected, {})))
        fail("DriverException", text_of({py::str("Master "), getattr(self, key_address), py::str(" already connected.")}));
    family::refuse_closed_base(self);
    Ref options = Ref::from(no_options_dict(a[1]));
    Ref t0 = family::float_ref(family::wall_seconds());
    // The port this connect opened: only this one is closed if the connect fails.
    Ref opened = Ref::from(open_port(self));
    {
        // A port that a connect on another thread left is closed here, not by its finaliser (Python code) in
        // whichever destructor drops it last.
        Ref old = get_attr(self, key_handle);
        set_attr(self, key_handle, opened);
        if (!old.is_none()) close_quietly(old);
        old.drop_now();
    }

    bool registered = false;
    // The failure is kept as its exception object and the clean-up runs after the handler: closing the port
    // gives the GIL up, and a thread ended there must not drop a pybind11 error on its way out.
    Ref failure;
    try {
        identify(self, options, check, activate_ports, t0, registered);
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = family::caught_exception();
    }
    if (failure) {
        // No port stays open, and no registration stays, behind a master that did not connect.
        // Closed only when still the master's: a port that another thread's disconnect took is closed there,
        // and one that another connect replaced goes with its last reference.
        if (get_attr(self, key_handle).is(opened)) {
            setattr(self, key_handle, py::none());
            close_quietly(opened);
        }
        opened.drop_now();
        if (registered) {
            try {
                Ref reg = Ref::from(registry());
                Ref address = get_attr(self, key_address);
                call_method(reg, interned("removeActiveMasterDriver"), {address, Py_True});
            } TV_PASS_THREAD_EXIT catch (std::exception&) {
            }
        }
        family::raise_caught(std::move(failure));
    }
    // A port that another connect has replaced meanwhile is still open: its finaliser closes it, which is
    // Python code, so the last reference goes here rather than in a destructor.
    opened.drop_now();
    setattr(self, key_connected_flag, py::bool_(true));
    if (!check) with_lock(self, key_thread_lock, [&] { return call_method(self, key_setup_event_timer, {}); });
    return py::none();
}

py::object disconnect(Args& a) {
    py::handle self = a[0], options = a[1], force = a[2], remove_origin = a[3], check = a[4];
    if (!is_true(call_method(self, key_connected, {})))
        fail("DriverException",
             text_of({py::str("Master "), getattr(self, key_address), py::str(" already disconnected.")}));
    Ref disconnect_master = Ref::from(fw_class("IoddMasterDriver").attr("_disconnectMaster"));
    // A forced disconnect closes the port also when a step before fails.
    DisconnectSteps steps(is_true(force));
    steps.run([&] { call(disconnect_master, {self, options, force, Py_False, Py_True}); });
    steps.run([&] { call_method(self, key_disconnect_default, {Py_None, options, check, Py_None}); });
    setattr(self, key_connected_flag, py::bool_(false));

    // The port is closed also when the generic step fails: nothing stays open behind a disconnected master.
    DisconnectSteps last(true);
    last.run([&] { call(disconnect_master, {self, options, force, remove_origin, Py_False}); });
    // Taken off the master before it is closed: a second disconnect on another thread finds no port to close.
    Ref port = get_attr(self, key_handle);
    if (!port.is_none()) {
        setattr(self, key_handle, py::none());
        Ref failed_text;
        try {
            call_method(port, key_close, {});
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            failed_text = Ref::from(e.value());
        }
        if (failed_text) {
            Ref name = Ref::from(call_method(self, "driverName"));
            log("debug", "%s: failed to disconnect: %s", {name, failed_text});
        }
        port.drop_now();
    }
    steps.finish();
    last.finish();
    return py::none();
}

py::object refresh_options(Args& a) {
    py::handle self = a[0], options = a[1];
    if (options.is_none() || !is_true(options)) return py::none();
    {
        Ref cls = Ref::from(fw_class("UsbSerialMasterDriver"));
        Ref super_type = Ref::borrow(reinterpret_cast<PyObject*>(&PySuper_Type));
        Ref next = tv::call(super_type, cls, self);
        tv::call_method(next, key_refresh_options, options);
    }
    Ref retries = Ref::from(get(options, "receiveRetries", py::none()));
    if (!retries.is_none()) {
        Ref value = Ref::steal(PyNumber_Long(retries.get()));
        Ref one = family::int_ref(1);
        int below = PyObject_RichCompareBool(value.get(), one.get(), Py_LT);
        if (below < 0) throw py::error_already_set();
        set_attr(self, interned("_recvRetries"), below ? one.handle() : value.handle());
    }
    Ref timeout = Ref::from(get(options, "timeout", py::none()));
    if (!timeout.is_none()) {
        set_attr(self, interned("_timeout"), timeout);
        if (!get_attr(self, key_handle).is_none())
            with_lock(self, key_thread_lock, [&] {
                Ref port = get_attr(self, key_handle);
                if (!port.is_none()) {
                    Ref now = get_attr(self, interned("_timeout"));
                    set_attr(port, interned("timeout"), now);
                }
                return py::object(py::none());
            });
    }
    return py::none();
}

py::object connected(Args& a) {
    py::handle self = a[0];
    {
        Ref flag = get_attr(self, key_connected_flag);
        if (!is_true(flag)) return std::move(flag).object();
    }
    // `is_open` is Python code of the serial package: only a `Ref` across it.
    Ref port = get_attr(self, key_handle);
    if (port.is_none()) return std::move(port).object();
    return get_attr(port, interned("is_open")).object();
}

// A new port found by discovery, opened at 115200 baud with the package's other defaults.
struct Found {
    Ref port = Ref::borrow(Py_None);
    Ref address = Ref::borrow(Py_None);
};

// Only `Ref`s across the calls into Python: closing and opening ports and the discovery give the GIL up.
py::object reconnect_locked(py::handle self) {
    Ref old_port = get_attr(self, key_handle);
    if (old_port.is_none()) return py::none();
    Ref info = get_attr(self, key_master_info);
    const bool ident = contains(info, py::str("Vendor ID")) || contains(info, py::str("Device ID"));
    auto info_item = [&](const char* key) {
        Ref k = Ref::steal(PyUnicode_FromString(key));
        return Ref::steal(PyObject_GetItem(info.get(), k.get()));
    };
    Ref vendor = info_item(ident ? "Vendor ID" : "USB VID");
    Ref device = info_item(ident ? "Device ID" : "USB PID");
    Ref product = info_item("Product Name");
    Ref serial_number = info_item("Serial Number");
    Ref usb_pid = info_item("USB PID");
    Ref modes = Ref::from(snapshot(get_attr(self, interned("_portModes"))));
    Ref dio_modes = Ref::from(snapshot(get_attr(self, interned("_dioModes"))));

    // Same port name: reopen the same port object.
    Ref name = get_attr(old_port, interned("port"));
    Ref listed_ports = Ref::from(snapshot(list_ports()));
    const Py_ssize_t n_listed = PyObject_Length(listed_ports.get());
    if (n_listed < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n_listed; ++i) {
        {
            Ref listed = Ref::steal(PySequence_GetItem(listed_ports.get(), i));
            Ref device_name = get_attr(listed, interned("device"));
            if (!equal(device_name, name)) continue;
        }
        bool reopened = false;
        try {
            call_method(old_port, key_close, {});
            call_method(old_port, key_open, {});
            call_method(self, key_reconfigure_ports, {modes, dio_modes});
            reopened = true;
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
        }
        if (reopened) return py::none();
    }

    // Another port: the master found again by discovery.
    Ref match = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(match.get(), "usbpid", usb_pid.get()) < 0 ||
        PyDict_SetItemString(match.get(), "serial", serial_number.get()) < 0)
        throw py::error_already_set();
    static PyObject* const kw_discover = family::kw_names({"noLock", "match"});
    Ref records;
    {
        Ref base = get_attr(self, interned("baseDrv"));
        records = Ref::from(call_kw(base, key_discover, {}, kw_discover, {py::handle(Py_True), match.handle()}));
    }
    Found found;
    Ref failure;
    try {
        Ref listed = Ref::from(snapshot(records));
        const Py_ssize_t n = PyObject_Length(listed.get());
        if (n < 0) throw py::error_already_set();
        for (Py_ssize_t i = 0; i < n; ++i) {
            Ref record = Ref::steal(PySequence_GetItem(listed.get(), i));
            if (!equal(get_attr(record, interned("vendorId")), vendor) ||
                !equal(get_attr(record, interned("deviceId")), device) ||
                !equal(get_attr(record, interned("serial")), serial_number))
                continue;
            Ref address = get_attr(record, interned("address"));
            if (equal(address, get_attr(self, key_address)))
                fail("DriverException", text_of({py::str("Failed to reconnect: "), product, py::str(", serial "),
                                                 serial_number}));
            Ref cls = Ref::from(serial_module().attr("Serial"));
            Ref baud = Ref::steal(PyLong_FromLong(kBaudRate));
            Ref port = Ref::from(call(cls, {address, baud}));
            if (!found.port.is_none()) close_quietly(found.port);
            found.port = std::move(port);
            found.address = std::move(address);
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = family::caught_exception();
    }
    if (failure) {
        // Closed after the handler: closing gives the GIL up.
        if (!found.port.is_none()) close_quietly(found.port);
        family::raise_caught(std::move(failure));
    }
    if (found.port.is_none())
        fail("DriverException",
             text_of({py::str("Master not found: "), product, py::str(", serial "), serial_number}));

    Ref timeout = get_attr(old_port, interned("timeout"));
    if (!timeout.is_none() && is_true(timeout)) set_attr(found.port, interned("timeout"), timeout);
    if (is_true(get_attr(old_port, interned("is_open")))) call_method(old_port, key_close, {});
    setattr(self, key_handle, found.port);
    Ref old_address = get_attr(self, key_address);
    if (!equal(old_address, found.address)) {
        setattr(self, key_address, found.address);
        Ref reg = Ref::from(registry());
        call_method(reg, interned("renameAddress"), {old_address, found.address});
    }
    call_method(self, key_reconfigure_ports, {modes, dio_modes});
    return py::none();
}

}  // namespace

Impl usb_master_init() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        setattr(self, key_handle, py::none());
        self.attr("_commThreadLock") = new_lock();
        self.attr("minEventcheckTime") = 1.0;
        self.attr("_eventCheckDisabled") = 0;
        self.attr("_lastEventCheckTime") = py::float_(family::wall_seconds());
        self.attr("_hasConnErr") = false;
        self.attr("_timeout") = a[5];
        self.attr("_recvRetries") = a[6];
        call_method(self, key_refresh_options, {a[3]});
        return py::none();
    };
}

Impl usb_master_refresh_options() { return refresh_options; }
Impl usb_master_connected() { return connected; }
Impl usb_master_connect() { return connect; }
Impl usb_master_disconnect() { return disconnect; }

Impl usb_master_reconnect() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        return with_lock(self, key_thread_lock, [&] { return reconnect_locked(self); });
    };
}

}  // namespace tv::framework
