// UsbSerial: the per-port device driver of USB serial masters.
#include "framework/master/common_master.hpp"
#include "framework/master/master_driver.hpp"
#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/usb_serial.hpp"

#include "common/family/convert.hpp"
#include "common/family/master_init.hpp"
#include "common/pyutil.hpp"

namespace tv::framework {

using namespace usb_util;

namespace {

constexpr double kModeSwitchPause = 0.1;

struct Names {
    PyObject* master = interned("master");
    PyObject* port = interned("port");
    PyObject* iodd = interned("iodd");
    PyObject* stat = interned("stat");
    PyObject* handle = interned("handle");
    PyObject* connected = interned("connected");
    PyObject* connected_flag = interned("_connected");
    PyObject* connected_iodd = interned("_connectediodd");
    PyObject* thread_lock = interned("_threadLock");
    PyObject* read = interned("read");
    PyObject* write = interned("write");
    PyObject* disconnect = interned("disconnect");
    PyObject* get_port_mode = interned("getPortMode");
    PyObject* set_port_config = interned("setPortConfig");
    PyObject* read_page1 = interned("_connectReadPage1");
    PyObject* disconnect_default = interned("_disconnectDefault");
    PyObject* refresh_options = interned("refreshOptions");
    PyObject* add = interned("add");
    PyObject* address = interned("address");
    PyObject* connect_duration = interned("drvConnectDuration");
};

const Names& names() {
    static const Names* n = new Names();
    return *n;
}


// A device driver's calls run in user threads and go through the master: what they hold across calls into
// Python is `Ref`s (see common/gil.hpp).
Ref method0(py::handle self, PyObject* name) { return Ref::from(tv::call_method(self, name)); }

bool is_connected(py::handle self) {
    Ref connected = method0(self, names().connected);
    return is_true(connected);
}

void require_connected(py::handle self) {
    if (!is_connected(self)) raise_named("NotConnectedException");
}

Ref registry_ref() { return family::driver_registry(); }

py::object init(Args& a) {
    py::handle self = a[0];
    set_attr(self, family::attr_name("_devIdent"), Py_None);
    Ref cls = Ref::from(fw_class("Kavrel"));
    Ref fn = get_attr(cls, family::attr_name("__init__"));
    tv::call(fn, self, a[1], a[2], a[3]);
    return py::none();
}

py::object device_connected(Args& a) {
    Ref flag = get_attr(a[0], names().connected_flag);
    if (!is_true(flag)) return std::move(flag).object();
    Ref master = get_attr(a[0], names().master);
    Ref handle = get_attr(master, names().handle);
    return py::bool_(!handle.is_none());
}

py::object device_connect(Args& a) {
    py::handle self = a[0], iodd = a[2];
    const Names& k = names();
    Ref options = a[1].is_none() ? Ref::steal(PyDict_New()) : Ref::borrow(a[1]);
    if (is_connected(self)) tv::call_method(self, k.disconnect, options);
    const double t0 = family::wall_seconds();
    Ref master = get_attr(self, k.master);
    Ref port = get_attr(self, k.port);
    bool activate;
    {
        Ref on = family::text_ref("on");
        Ref given = Ref::from(get(options, "activatePorts", on));
        activate = equal(given, on);
    }
    if (activate) {
        Ref mode;
        {
            Ref operate = family::text_ref("operate");
            Ref given = Ref::from(get(options, "portMode", operate));
            Ref cls = Ref::from(master_class());
            Ref modes = get_attr(cls, family::attr_name("Mode"));
            mode = tv::call_method(modes, family::attr_name("fromStr"), given);
        }
        bool same;
        {
            Ref now = tv::call_method(master, k.get_port_mode, port);
            same = equal(now, mode);
        }
        if (!same) {
            tv::call_method(master, k.set_port_config, port, mode);
            sleep_seconds(kModeSwitchPause);
        }
    }
    method0(self, k.read_page1);
    {
        Ref reg = registry_ref();
        Ref address = get_attr(master, k.address);
        tv::call_method(reg, family::attr_name("addPort"), address, port, self);
    }
    setattr(self, k.connected_iodd, iodd);
    Ref dt = family::float_ref(family::wall_seconds() - t0);
    with_lock(master, k.thread_lock, [&] {
        Ref stat = get_attr(self, k.stat);
        Ref duration = get_attr(stat, k.connect_duration);
        return tv::call_method(duration, k.add, dt).object();
    });
    setattr(self, k.connected_flag, py::bool_(true));
    return method0(self, k.connected).object();
}

// After the master lost its link, the port's registry entry goes only when it still is this driver's.
void remove_own_port(py::handle self, py::handle address, py::handle port) {
    Ref drivers = registry_ref();
    {
        Ref active = tv::call_method(drivers, family::attr_name("checkActivePorts"), address, port);
        if (!is_true(active)) return;
    }
    {
        Ref listed = tv::call_method(drivers, family::attr_name("getPortDriver"), address, port);
        if (!listed.is(self)) return;
    }
    tv::call_method(drivers, family::attr_name("removePort"), address, port, py::handle(Py_None));
}

py::object device_disconnect(Args& a) {
    py::handle self = a[0], options = a[1], iodd = a[2];
    const Names& k = names();
    {
        Ref flag = get_attr(self, k.connected_flag);
        if (!is_true(flag)) return py::none();
    }
    Ref master = get_attr(self, k.master);
    Ref port = get_attr(self, k.port);
    bool link_lost;
    {
        Ref handle = get_attr(master, k.handle);
        link_lost = handle.is_none();
    }
    Ref failure;
    try {
        tv::call_method(master, k.disconnect_default, port, options, py::handle(Py_False), iodd);
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = family::caught_exception();
    }
    Ref address = get_attr(master, k.address);
    if (failure) {
        if (!link_lost || !PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception))
            family::raise_caught(std::move(failure));
        Ref text = Ref::steal(PyObject_Str(failure.get()));
        log("warning", "%s, port %s: %s", {address, port, text});
    }
    if (link_lost) {
        remove_own_port(self, address, port);
    } else {
        Ref reg = registry_ref();
        tv::call_method(reg, family::attr_name("removePort"), address, port, py::handle(Py_None));
    }
    setattr(self, k.connected_iodd, py::none());
    setattr(self, k.connected_flag, py::bool_(false));
    return py::none();
}

py::object read(Args& a) {
    py::handle self = a[0];
    const Names& k = names();
    require_connected(self);
    Ref master = get_attr(self, k.master);
    Ref port = get_attr(self, k.port), stat = get_attr(self, k.stat), iodd = get_attr(self, k.iodd);
    return tv::call_method(master, k.read, port, a[1], a[2], stat, iodd).object();
}

py::object write(Args& a) {
    py::handle self = a[0];
    const Names& k = names();
    require_connected(self);
    Ref master = get_attr(self, k.master);
    Ref port = get_attr(self, k.port), stat = get_attr(self, k.stat), iodd = get_attr(self, k.iodd);
    return tv::call_method(master, k.write, port, a[1], a[2], a[3], stat, iodd).object();
}

py::object update_timeout(Args& a) {
    py::handle min_timeout = a[1];
    Ref master = get_attr(a[0], names().master);
    int greater;
    {
        Ref now = get_attr(master, family::attr_name("_timeout"));
        greater = PyObject_RichCompareBool(min_timeout.ptr(), now.get(), Py_GT);
    }
    if (greater < 0) throw py::error_already_set();
    if (greater) {
        Ref options = Ref::steal(PyDict_New());
        if (PyDict_SetItemString(options.get(), "timeout", min_timeout.ptr()) < 0) throw py::error_already_set();
        tv::call_method(master, names().refresh_options, options);
    }
    return py::none();
}

py::object repr(Args& a) {
    py::handle self = a[0];
    const Names& k = names();
    Ref master = get_attr(self, k.master);
    bool locked;
    {
        Ref lock = get_attr(master, k.thread_lock);
        Ref held = Ref::from(tv::call_method(lock, family::attr_name("locked")));
        locked = is_true(held);
    }
    {
        Ref valid = Ref::from(tv::call_method(self, family::attr_name("isValid")));
        if (!is_true(valid)) {
            py::dict outer;
            outer["Kavrel"] = "invalid";
            return json_text(outer);
        }
    }
    Ref info = Ref::borrow(Py_None);
    if (!locked) {
        try {
            info = Ref::from(tv::call_method(master, family::attr_name("getMasterInfo")));
        } TV_PASS_THREAD_EXIT catch (...) {
            Ref exc = family::caught_exception();
            if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_Exception)) family::raise_caught(std::move(exc));
            info = Ref::steal(PyObject_Str(exc.get()));
        }
    }
    Ref undef = Ref::from(halvix_attr("undefIfNone"));
    Ref port = get_attr(self, k.port);
    Ref inner = Ref::steal(PyDict_New());
    auto put = [&](const char* key, py::handle value) {
        if (PyDict_SetItemString(inner.get(), key, value.ptr()) < 0) throw py::error_already_set();
    };
    {
        Ref address = get_attr(master, k.address);
        put("address", tv::call(undef, address));
    }
    put("port", port);
    {
        Ref driver_info = Ref::from(tv::call_method(master, family::attr_name("getDriverInfo")));
        put("driverInfo", tv::call(undef, driver_info));
    }
    put("masterInfo", tv::call(undef, info));
    {
        Ref modes = get_attr(master, family::attr_name("_portModes"));
        Ref mode = Ref::steal(PyObject_GetItem(modes.get(), port.get()));
        put("mode", Ref::steal(PyObject_Str(mode.get())));
    }
    put("connected", method0(self, k.connected));
    {
        Ref device_info = locked ? Ref::borrow(Py_None)
                                 : tv::call_method(master, family::attr_name("getDeviceInfo"), port);
        put("deviceInfo", tv::call(undef, device_info));
    }
    Ref outer = Ref::steal(PyDict_New());
    if (PyDict_SetItemString(outer.get(), "Kavrel", inner.get()) < 0) throw py::error_already_set();
    return json_text(outer);
}

}  // namespace

Impl usb_device_init() { return init; }
Impl usb_device_connected() { return device_connected; }
Impl usb_device_connect() { return device_connect; }
Impl usb_device_disconnect() { return device_disconnect; }
Impl usb_device_read() { return read; }
Impl usb_device_write() { return write; }
Impl usb_device_update_timeout() { return update_timeout; }
Impl usb_device_repr() { return repr; }

}  // namespace tv::framework
