// UsbSerial: the per-port device driver of USB serial masters.
#include "framework/master/common_master.hpp"
#include "framework/master/master_driver.hpp"
#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/usb_serial.hpp"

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


bool is_connected(py::handle self) { return is_true(call_method(self, names().connected, {})); }

void require_connected(py::handle self) {
    if (!is_connected(self)) raise_named("NotConnectedException");
}

py::object init(Args& a) {
    py::handle self = a[0];
    self.attr("_devIdent") = py::none();
    fw_class("Kavrel").attr("__init__")(self, a[1], a[2], a[3]);
    return py::none();
}

py::object device_connected(Args& a) {
    py::object flag = getattr(a[0], names().connected_flag);
    if (!is_true(flag)) return flag;
    return py::bool_(!getattr(getattr(a[0], names().master), names().handle).is_none());
}

py::object device_connect(Args& a) {
    py::handle self = a[0], iodd = a[2];
    const Names& k = names();
    py::object options = a[1].is_none() ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(a[1]);
    if (is_connected(self)) call_method(self, k.disconnect, {options});
    const double t0 = family::wall_seconds();
    py::object master = getattr(self, k.master);
    py::object port = getattr(self, k.port);
    if (equal(get(options, "activatePorts", py::str("on")), py::str("on"))) {
        py::object mode = master_class().attr("Mode").attr("fromStr")(get(options, "portMode", py::str("operate")));
        if (!equal(call_method(master, k.get_port_mode, {port}), mode)) {
            call_method(master, k.set_port_config, {port, mode});
            sleep_seconds(kModeSwitchPause);
        }
    }
    call_method(self, k.read_page1, {});
    registry().attr("addPort")(getattr(master, k.address), port, self);
    setattr(self, k.connected_iodd, iodd);
    py::object dt = py::float_(family::wall_seconds() - t0);
    with_lock(master, k.thread_lock, [&] {
        return call_method(getattr(getattr(self, k.stat), k.connect_duration), k.add, {dt});
    });
    setattr(self, k.connected_flag, py::bool_(true));
    return call_method(self, k.connected, {});
}

// After the master lost its link, the port's registry entry goes only when it still is this driver's.
void remove_own_port(py::handle self, py::handle address, py::handle port) {
    py::object drivers = registry();
    if (!is_true(drivers.attr("checkActivePorts")(address, port))) return;
    if (!drivers.attr("getPortDriver")(address, port).is(self)) return;
    drivers.attr("removePort")(address, port, py::none());
}

py::object device_disconnect(Args& a) {
    py::handle self = a[0], options = a[1], iodd = a[2];
    const Names& k = names();
    if (!is_true(getattr(self, k.connected_flag))) return py::none();
    py::object master = getattr(self, k.master);
    py::object port = getattr(self, k.port);
    const bool link_lost = getattr(master, k.handle).is_none();
    try {
        call_method(master, k.disconnect_default, {port, options, py::handle(Py_False), iodd});
    } catch (py::error_already_set& e) {
        if (!link_lost || !is_exception(e)) throw;
        log("warning", "%s, port %s: %s", {master.attr("address"), port, error_text(e)});
    }
    py::object address = master.attr("address");
    if (link_lost)
        remove_own_port(self, address, port);
    else
        registry().attr("removePort")(address, port, py::none());
    setattr(self, k.connected_iodd, py::none());
    setattr(self, k.connected_flag, py::bool_(false));
    return py::none();
}

py::object read(Args& a) {
    py::handle self = a[0];
    const Names& k = names();
    require_connected(self);
    py::object master = getattr(self, k.master);
    return call_method(master, k.read,
                       {getattr(self, k.port), a[1], a[2], getattr(self, k.stat), getattr(self, k.iodd)});
}

py::object write(Args& a) {
    py::handle self = a[0];
    const Names& k = names();
    require_connected(self);
    py::object master = getattr(self, k.master);
    return call_method(master, k.write,
                       {getattr(self, k.port), a[1], a[2], a[3], getattr(self, k.stat), getattr(self, k.iodd)});
}

py::object update_timeout(Args& a) {
    py::handle min_timeout = a[1];
    py::object master = getattr(a[0], names().master);
    int greater = PyObject_RichCompareBool(min_timeout.ptr(), master.attr("_timeout").ptr(), Py_GT);
    if (greater < 0) throw py::error_already_set();
    if (greater) {
        py::dict options;
        options["timeout"] = min_timeout;
        call_method(master, names().refresh_options, {options});
    }
    return py::none();
}

py::object repr(Args& a) {
    py::handle self = a[0];
    const Names& k = names();
    py::object master = getattr(self, k.master);
    const bool locked = is_true(getattr(master, k.thread_lock).attr("locked")());
    py::dict outer;
    if (!is_true(self.attr("isValid")())) {
        outer["Kavrel"] = "invalid";
        return json_text(outer);
    }
    py::object info = py::none();
    if (!locked) {
        try {
            info = master.attr("getMasterInfo")();
        } catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            info = error_text(e);
        }
    }
    py::object undef = halvix_attr("undefIfNone");
    py::object port = getattr(self, k.port);
    py::dict inner;
    inner["address"] = undef(master.attr("address"));
    inner["port"] = port;
    inner["driverInfo"] = undef(master.attr("getDriverInfo")());
    inner["masterInfo"] = undef(info);
    inner["mode"] = py::str(steal_or_throw(PyObject_GetItem(master.attr("_portModes").ptr(), port.ptr())));
    inner["connected"] = call_method(self, k.connected, {});
    inner["deviceInfo"] = undef(locked ? py::object(py::none()) : master.attr("getDeviceInfo")(port));
    outer["Kavrel"] = inner;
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
