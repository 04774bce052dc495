// SerialBaseDriver: the enumeration of USB serial masters among the host's serial ports.
#include "framework/master/master_driver.hpp"
#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/usb_serial.hpp"

#include "common/family/convert.hpp"
#include "common/family/master_init.hpp"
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

// Discovery runs in user threads and calls into Python at almost every step (the port listing, the masters
// asked, the registry, the logger): what it holds across those calls is `Ref`s (see common/gil.hpp).
struct Request {
    Ref usbvid, usbpid, address, options, info, serial, no_lock;
    double t0 = 0;
    bool has_address = false;
};

void set_item(py::handle map, const char* key, py::handle value) {
    Ref k = family::text_ref(key);
    if (PyObject_SetItem(map.ptr(), k.get(), value.ptr()) < 0) throw py::error_already_set();
}

// `mapping.get(key, dflt)`.
Ref get_ref(py::handle mapping, const char* key, py::handle dflt) {
    Ref k = family::text_ref(key);
    return tv::call_method(mapping, family::attr_name("get"), k, dflt);
}

Ref attr_ref(py::handle obj, const char* name) { return get_attr(obj, family::attr_name(name)); }

Ref lowered(py::handle text) { return Ref::from(tv::call_method(text, family::attr_name("lower"))); }

bool admitted(const Request& r, py::handle vid, py::handle pid, py::handle serial_number, py::handle device) {
    Ref zero = family::int_ref(0);
    if (!contains(r.usbvid, zero) && !contains(r.usbvid, vid)) return false;
    Ref negated = Ref::steal(PyNumber_Negative(vid.ptr()));
    if (contains(r.usbvid, negated)) return false;
    if (!equal(r.usbpid, zero) && !equal(r.usbpid, pid)) return false;
    if (!equal(r.serial, zero) && !equal(r.serial, serial_number)) return false;
    if (r.has_address) {
        Ref a = lowered(device);
        Ref b = lowered(r.address);
        if (!equal(a, b)) return false;
    }
    return true;
}

// The pair (information, master driver) of `_getMasterInfo`.
std::pair<Ref, Ref> unpack_pair(py::handle value) {
    Ref seq = Ref::steal(PySequence_Fast(value.ptr(), "cannot unpack non-iterable object"));
    Py_ssize_t n = PySequence_Fast_GET_SIZE(seq.get());
    if (n < 2) throw Error("ValueError", "not enough values to unpack (expected 2, got " + std::to_string(n) + ")");
    if (n > 2) throw Error("ValueError", "too many values to unpack (expected 2)");
    return {Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 0)), Ref::borrow(PySequence_Fast_GET_ITEM(seq.get(), 1))};
}

bool registered(py::handle drivers, py::handle device) {
    Ref known = tv::call_method(drivers, family::attr_name("checkMasterDriver"), device);
    return is_true(known);
}

// Takes a master that the asking registered out of the registry again, disconnected; true when it did.
bool let_go(py::handle device, py::handle master) {
    Ref drivers = family::driver_registry();
    if (master.is_none() || !registered(drivers, device)) return false;
    {
        Ref listed = tv::call_method(drivers, family::attr_name("getMasterDriver"), device);
        if (!listed.is(master)) return false;
    }
    Ref connected = Ref::from(tv::call_method(master, family::attr_name("connected")));
    if (is_true(connected)) Ref::from(tv::call_method(master, family::attr_name("disconnect")));
    if (registered(drivers, device))
        tv::call_method(drivers, family::attr_name("removeMasterDriver"), device, py::handle(Py_True));
    return true;
}

// Whether the error being handled is of the named class of the utility module.
bool caught_is(const Ref& exc, const char* cls) {
    Ref type = Ref::from(halvix_attr(cls));
    return PyErr_GivenExceptionMatches(exc.get(), type.get()) != 0;
}

// Asks one port's master and appends its record to the list `found`; false when the port is left out.
bool add_port(py::handle self, Request& r, py::handle port, py::handle found) {
    Ref vid = attr_ref(port, "vid"), pid = attr_ref(port, "pid");
    if (vid.is_none() || pid.is_none()) return false;
    Ref serial_number = attr_ref(port, "serial_number");
    Ref device = attr_ref(port, "device");
    if (!admitted(r, vid, pid, serial_number, device)) return false;

    Ref manufacturer = attr_ref(port, "manufacturer");
    if (!manufacturer.is_none()) manufacturer = Ref::from(tv::call_method(manufacturer, family::attr_name("strip")));
    Ref special = Ref::steal(PyDict_New());
    set_item(special, "USB VID", vid);
    set_item(special, "USB PID", pid);
    set_item(special, "USB Manufacturer", manufacturer);

    Ref info, master = Ref::borrow(Py_None);
    if (r.has_address && !r.info.is_none() && is_true(r.info)) {
        info = Ref::borrow(r.info);
    } else {
        if (r.options.is_none()) r.options = Ref::steal(PyDict_New());
        set_item(r.options, "serial", serial_number);
        set_item(r.options, "special", special);
        Ref drivers = family::driver_registry();
        const bool known = registered(drivers, device);
        Ref pair;
        try {
            pair = tv::call_method(self, key_private_get_master_info, device, r.options, r.no_lock);
        } TV_PASS_THREAD_EXIT catch (...) {
            Ref exc = family::caught_exception();
            if (caught_is(exc, "CouldNotOpenMasterException")) return false;
            family::raise_caught(std::move(exc));
        }
        std::tie(info, master) = unpack_pair(pair);
        // A master opened only to be asked is let go again, so that the caller can open the port.
        if (!known && let_go(device, master)) master = Ref::borrow(Py_None);
        if (info.is_none()) return false;
    }

    Ref vendor_id = Ref::borrow(vid), device_id = Ref::borrow(pid), vendor = Ref::borrow(manufacturer);
    Ref product_name = attr_ref(port, "description"), product_code = attr_ref(port, "product");
    Ref fw_version = Ref::borrow(Py_None);
    if (is_true(info)) {
        Ref missing;
        try {
            Ref vendor_key = family::text_ref("Vendor ID");
            if (contains(info, vendor_key)) {
                vendor_id = Ref::from(item(info, "Vendor ID"));
                device_id = Ref::from(item(info, "Device ID"));
            }
            vendor = Ref::from(item(info, "Vendor Name"));
            product_name = Ref::from(item(info, "Product Name"));
            product_code = Ref::from(item(info, "Product Code"));
            fw_version = Ref::from(item(info, "Firmware Version"));
        } TV_PASS_THREAD_EXIT catch (...) {
            Ref exc = family::caught_exception();
            if (!PyErr_GivenExceptionMatches(exc.get(), PyExc_KeyError)) family::raise_caught(std::move(exc));
            missing = std::move(exc);
        }
        if (missing) {
            Ref name = Ref::from(tv::call_method(self, family::attr_name("driverName")));
            log("debug", "%s %s: master information without %s, port skipped", {name, device, missing});
            return false;
        }
    }
    {
        Ref name = attr_ref(port, "name");
        Ref bridge = Ref::from(call_method(self, key_gen_bridge,
                                           {device, py::none(), vendor_id, device_id, name, vendor, product_name,
                                            product_code, fw_version, serial_number, special, master}));
        if (PyList_Append(found.ptr(), bridge.get()) < 0) throw py::error_already_set();
    }
    Ref elapsed = family::float_ref(family::wall_seconds() - r.t0);
    Ref stats = tv::call_method(self, key_get_stat, device);
    Ref stat = attr_ref(stats, "discoveryAllDuration");
    tv::call_method(stat, key_add, elapsed);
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

Ref enumerate_ports(py::handle self, Request& r) {
    Ref found = Ref::steal(PyList_New(0));
    Ref ports;
    {
        Ref listing = Ref::from(list_ports());
        ports = Ref::steal(PySequence_List(listing.get()));
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(ports.get()); ++i) {
        Ref port = Ref::borrow(PyList_GET_ITEM(ports.get(), i));
        add_port(self, r, port, found);
    }
    return found;
}

py::object get_serial_masters(Args& a) {
    py::handle self = a[0];
    Request r;
    r.t0 = family::wall_seconds();
    r.usbvid = Ref::borrow(a[1]);
    r.usbpid = Ref::borrow(a[2]);
    r.address = Ref::borrow(a[3]);
    r.options = Ref::borrow(a[4]);
    py::handle match = a[5];
    r.info = Ref::borrow(a[6]);
    r.no_lock = Ref::borrow(a[7]);
    Ref zero = family::int_ref(0);

    const bool has_match = !match.is_none() && is_true(match);
    r.serial = has_match ? get_ref(match, "serial", zero) : Ref::borrow(zero);
    if (equal(r.usbpid, zero) && has_match) r.usbpid = get_ref(match, "usbpid", zero);
    Ref addr_check = Ref::borrow(Py_True);
    if (!r.options.is_none() && is_true(r.options)) addr_check = get_ref(r.options, "addrCheck", Py_True);
    r.has_address = is_true(r.address);
    if (is_true(addr_check) && r.has_address) {
        Ref ip = tv::call_method(self, family::attr_name("isIpAddress"), r.address);
        if (is_true(ip)) return py::list();
    }

    // A caller that holds this driver's lock (a master's reconnect asks with noLock) must not wait for it.
    Ref found;
    if (is_true(r.no_lock) || Enumerating::active(self.ptr())) {
        found = enumerate_ports(self, r);
    } else {
        found = Ref::from(with_lock(self, key_thread_lock, [&] {
            Enumerating mark(self.ptr());
            return enumerate_ports(self, r).object();
        }));
    }
    if (r.has_address && PyList_GET_SIZE(found.get()) == 1) return py::reinterpret_borrow<py::object>(PyList_GET_ITEM(found.get(), 0));
    return std::move(found).object();
}

}  // namespace

Impl serial_get_serial_masters() { return get_serial_masters; }

}  // namespace tv::framework
