/*
 * Defines the Python class `IoddMasterBridge`, a record of a master's identity with read-only
 * properties, and the operations on a registry of master addresses. The registry is the
 * `_masterIps` dict on the base driver class, which maps a driver name to a list of addresses and
 * is shared by the register, look-up and clear operations. Constructor, properties and JSON text
 * are all built by index from two parallel name tables, so the order of the entries matters.
 */
#include "framework/bind.hpp"
#include "framework/core/base_driver.hpp"

namespace tv::framework {

namespace {

// Entry i here is the constructor argument stored in entry i of `bridge_members`. The first and
// the last, the base driver and the master driver, have no property.
const char* const bridge_args[] = {"baseDrv", "address", "mac", "vendorId", "deviceId", "name", "vendor",
                                   "productName", "productCode", "fwVersion", "serialNumber", "special",
                                   "masterDrv"};
const char* const bridge_members[] = {"_base", "_address", "_mac", "_vendorId", "_deviceId", "_name", "_vendor",
                                      "_productName", "_productCode", "_fwVersion", "_serialNumber", "_special",
                                      "_master"};

// Without the base the list starts at `address` and has 12 entries instead of 13. Indices 11 and
// 12, `special` and `masterDrv`, default to None.
std::vector<Param> bridge_params(bool with_base) {
    std::vector<Param> params;
    for (size_t i = with_base ? 0 : 1; i < 13; ++i) {
        if (i >= 11) params.push_back(arg(bridge_args[i]) = py::none());
        else params.push_back(Param(bridge_args[i]));
    }
    return params;
}

py::object registry() { return base_driver_class().attr("_masterIps"); }

}  // namespace

// The registry operations run under the GIL without calling back into Python code, so each is atomic.
Impl gen_master_bridge() {
    return [](Args& a) -> py::object {
        py::tuple args(13);
        // a[0] takes the `baseDrv` place; a[1] to a[12] follow the order of
        // `bridge_params(false)`, which leaves that argument out.
        args[0] = a[0];
        for (size_t i = 1; i < 13; ++i) args[i] = a[i];
        return fw_class("IoddMasterBridge")(*args);
    };
}

Impl register_master_ip() {
    return [](Args& a) -> py::object {
        // Fetched before the registry is read, so that no call to the driver falls between the
        // membership check and the change.
        py::object name = a[0].attr("driverName")();
        py::object ips = registry();
        if (!ips.attr("__contains__")(name).cast<bool>()) {
            py::list fresh;
            fresh.append(a[1]);
            ips[name] = fresh;
        } else {
            py::object list = ips[name];
            // Registering the same address again for a driver changes nothing.
            if (!list.attr("__contains__")(a[1]).cast<bool>()) list.attr("append")(a[1]);
        }
        return py::none();
    };
}

Impl has_master_ip() {
    return [](Args& a) -> py::object {
        py::object ips = registry();
        for (auto item : ips.attr("items")()) {
            py::object name = item[py::int_(0)];
            // a[1] names a driver to leave out, and None leaves out nobody. With {"A": [x]},
            // asking for x gives false when a[1] is "A" and true when it is "B" or None.
            if (!a[1].is_none() && name.equal(a[1])) continue;
            if (item[py::int_(1)].attr("__contains__")(a[0]).cast<bool>()) return py::bool_(true);
        }
        return py::bool_(false);
    };
}

Impl clear_master_ips() {
    return [](Args&) -> py::object {
        // Empties the dict in place, so the class attribute stays the same object.
        registry().attr("clear")();
        return py::none();
    };
}

Impl target_to_address() {
    return [](Args& a) -> py::object {
        // A string is taken as the address itself, a bridge gives its own, and other values give
        // None instead of an error.
        if (PyUnicode_Check(a[0].ptr())) return py::reinterpret_borrow<py::object>(a[0]);
        if (py::isinstance(a[0], fw_class("IoddMasterBridge"))) return a[0].attr("address");
        return py::none();
    };
}

void bind_master_bridge(py::module_& m) {
    ClassBuilder c(m, "IoddMasterBridge", {}, "IODD master bridge class.");
    c.def("__init__", bridge_params(true), [](Args& a) -> py::object {
        // a[0] is the object under construction, hence the shift by one.
        for (size_t i = 0; i < 13; ++i) a[0].attr(bridge_members[i]) = a[i + 1];
        return py::none();
    });
    const std::pair<const char*, const char*> props[] = {
        {"address", "Master address."}, {"mac", "Master MAC address."}, {"vendorId", "Master vendor ID."},
        {"deviceId", "Master device ID."}, {"name", "Master station name."}, {"vendor", "Master vendor name."},
        {"productName", "Master product name."}, {"productCode", "Master product code."},
        {"fwVersion", "Master firmware version."}, {"serial", "Master serial number."},
        {"special", "Master special informations."}};
    // Property i reads member i + 1, because member 0 is `_base`: "serial" at 9 reads
    // `_serialNumber` at 10. The null setter makes it read-only.
    for (size_t i = 0; i < 11; ++i) {
        const char* member = bridge_members[i + 1];
        c.property(props[i].first, [member](Args& a) -> py::object { return a[0].attr(member); }, nullptr,
                   props[i].second);
    }
    c.def("__repr__", {}, [](Args& a) -> py::object {
        const char* keys[] = {"address", "MAC address", "vendor ID", "device ID", "name", "vendor",
                              "product name", "product code", "firmware version", "serial number", "special"};
        py::dict inner;
        // The keys follow the same order; `_base` and `_master` are left out of the text.
        for (size_t i = 0; i < 11; ++i) inner[keys[i]] = a[0].attr(bridge_members[i + 1]);
        py::dict outer;
        outer["IoddMasterBridge"] = inner;
        return json_text(outer);
    }, "Returns the object data in JSON format");
    c.finish();
}

std::vector<Param> master_bridge_params() { return bridge_params(false); }

}  // namespace tv::framework
