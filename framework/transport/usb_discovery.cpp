// SerialBaseDriver: the enumeration of USB serial masters among the host's serial ports.
#include "framework/master/master_driver.hpp"
#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/usb_serial.hpp"

#include "common/pyutil.hpp"

#include <algorithm>
#include <vector>

namespace tv::framework {

using namespace usb_util;

namespace {

PyObject* const key_private_get_master_info = interned("_getMasterInfo");
PyObject* const key_gen_bridge = interned("_genMasterBridge");
PyObject* const key_get_stat = interned("_getStat");
PyObject* const key_add = interned("add");

struct Request {
    py::object usbvid, usbpid, address, options, info, serial, no_lock;
    double t0 = 0;
    bool has_address = false;
};

void set_item(py::handle map, const char* key, py::handle value) {
    py::str k(key);
    if (PyObject_SetItem(map.ptr(), k.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

bool admitted(const Request& r, py::handle vid, py::handle pid, py::handle serial_number, py::handle device) {
    py::int_ zero(0);
    if (!contains(r.usbvid, zero) && !contains(r.usbvid, vid)) return false;
    py::object negated = steal_or_throw(PyNumber_Negative(vid.ptr()));
    if (contains(r.usbvid, negated)) return false;
    if (!equal(r.usbpid, zero) && !equal(r.usbpid, pid)) return false;
    if (!equal(r.serial, zero) && !equal(r.serial, serial_number)) return false;
    if (r.has_address && !equal(device.attr("lower")(), r.address.attr("lower")())) return false;
    return true;
}

// The pair (information, master driver) of `_getMasterInfo`.
std::pair<py::object, py::object> unpack_pair(py::handle value) {
    py::object seq = steal_or_throw(PySequence_Fast(value.ptr(), "cannot unpack non-iterable object"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.ptr());
    if (n < 2) throw Error("ValueError", "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    if (n > 2) throw Error("ValueError", "too many values to unpack (expected 2)");
    return {py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), 0)),
            py::reinterpret_borrow<py::object>(PySequence_Fast_GET_ITEM(seq.ptr(), 1))};
}

// Takes a master that the asking registered out of the registry again, disconnected; true when it did.
bool let_go(py::handle device, py::handle master) {
    py::object drivers = registry();
    if (master.is_none() || !is_true(drivers.attr("checkMasterDriver")(device)) ||
        !drivers.attr("getMasterDriver")(device).is(master))
        return false;
    if (is_true(master.attr("connected")())) master.attr("disconnect")();
    if (is_true(drivers.attr("checkMasterDriver")(device))) drivers.attr("removeMasterDriver")(device, true);
    return true;
}

// Asks one port's master and appends its record; false when the port is left out.
bool add_port(py::handle self, Request& r, py::handle port, py::list& found) {
    py::object vid = port.attr("vid"), pid = port.attr("pid");
    if (vid.is_none() || pid.is_none()) return false;
    py::object serial_number = port.attr("serial_number");
    py::object device = port.attr("device");
    if (!admitted(r, vid, pid, serial_number, device)) return false;

    py::object manufacturer = port.attr("manufacturer");
    if (!manufacturer.is_none()) manufacturer = manufacturer.attr("strip")();
    py::dict special;
    special["USB VID"] = vid;
    special["USB PID"] = pid;
    special["USB Manufacturer"] = manufacturer;

    py::object info, master = py::none();
    if (r.has_address && !r.info.is_none() && is_true(r.info)) {
        info = r.info;
    } else {
        if (r.options.is_none()) r.options = py::dict();
        set_item(r.options, "serial", serial_number);
        set_item(r.options, "special", special);
        const bool known = is_true(registry().attr("checkMasterDriver")(device));
        try {
            std::tie(info, master) = unpack_pair(call_method(self, key_private_get_master_info, {device, r.options, r.no_lock}));
        } catch (py::error_already_set& e) {
            if (e.matches(halvix_attr("CouldNotOpenMasterException"))) return false;
            throw;
        }
        // A master opened only to be asked is let go again, so that the caller can open the port.
        if (!known && let_go(device, master)) master = py::none();
        if (info.is_none()) return false;
    }

    py::object vendor_id = vid, device_id = pid, vendor = manufacturer;
    py::object product_name = port.attr("description"), product_code = port.attr("product");
    py::object fw_version = py::none();
    if (is_true(info)) {
        try {
            if (contains(info, py::str("Vendor ID"))) {
                vendor_id = item(info, "Vendor ID");
                device_id = item(info, "Device ID");
            }
            vendor = item(info, "Vendor Name");
            product_name = item(info, "Product Name");
            product_code = item(info, "Product Code");
            fw_version = item(info, "Firmware Version");
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_KeyError)) throw;
            py::object missing = e.value();
            log("debug", "%s %s: master information without %s, port skipped",
                {self.attr("driverName")(), device, missing});
            return false;
        }
    }
    found.append(call_method(self, key_gen_bridge,
                             {device, py::none(), vendor_id, device_id, port.attr("name"), vendor, product_name,
                              product_code, fw_version, serial_number, special, master}));
    py::object elapsed = py::float_(family::wall_seconds() - r.t0);
    py::object stat = py::object(call_method(self, key_get_stat, {device})).attr("discoveryAllDuration");
    call_method(stat, key_add, {elapsed});
    return true;
}

// Base drivers whose lock this thread holds for an enumeration. A master asked during the enumeration may
// discover its own address again (a port without a serial number); that inner search already holds the lock.
thread_local std::vector<PyObject*> enumerating;

struct Enumerating {
    PyObject* drv;
    explicit Enumerating(PyObject* d) : drv(d) { enumerating.push_back(d); }
    ~Enumerating() { enumerating.erase(std::find(enumerating.begin(), enumerating.end(), drv)); }
    static bool active(PyObject* d) { return std::find(enumerating.begin(), enumerating.end(), d) != enumerating.end(); }
};

py::object enumerate_ports(py::handle self, Request& r) {
    py::list found;
    for (py::handle port : snapshot(list_ports())) add_port(self, r, port, found);
    return found;
}

py::object get_serial_masters(Args& a) {
    py::handle self = a[0];
    Request r;
    r.t0 = family::wall_seconds();
    r.usbvid = py::reinterpret_borrow<py::object>(a[1]);
    r.usbpid = py::reinterpret_borrow<py::object>(a[2]);
    r.address = py::reinterpret_borrow<py::object>(a[3]);
    r.options = py::reinterpret_borrow<py::object>(a[4]);
    py::handle match = a[5];
    r.info = py::reinterpret_borrow<py::object>(a[6]);
    r.no_lock = py::reinterpret_borrow<py::object>(a[7]);
    py::int_ zero(0);

    const bool has_match = !match.is_none() && is_true(match);
    r.serial = has_match ? get(match, "serial", zero) : py::object(zero);
    if (equal(r.usbpid, zero) && has_match) r.usbpid = get(match, "usbpid", zero);
    py::object addr_check = py::bool_(true);
    if (!r.options.is_none() && is_true(r.options)) addr_check = get(r.options, "addrCheck", py::bool_(true));
    r.has_address = is_true(r.address);
    if (is_true(addr_check) && r.has_address && is_true(self.attr("isIpAddress")(r.address))) return py::list();

    // A caller that holds this driver's lock (a master's reconnect asks with noLock) must not wait for it.
    py::object found;
    if (is_true(r.no_lock) || Enumerating::active(self.ptr())) {
        found = enumerate_ports(self, r);
    } else {
        found = with_lock(self, key_thread_lock, [&] {
            Enumerating mark(self.ptr());
            return enumerate_ports(self, r);
        });
    }
    if (r.has_address && PyList_GET_SIZE(found.ptr()) == 1) return found[py::int_(0)];
    return found;
}

}  // namespace

Impl serial_get_serial_masters() { return get_serial_masters; }

}  // namespace tv::framework
