// The devices found on the active ports of a vendor master.
#include "framework/master/common_master.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

using namespace master_util;

// Activates the requested ports and returns one tuple per device found: master, address, port,
// master name, product code, identification and page 1. A port whose page 1 comes back empty or
// None is logged and skipped, so the result can be shorter than the port list.
Impl get_devices() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], ports = a[2];
        py::object options = is_none(a[3]) ? py::object(py::dict()) : py::reinterpret_borrow<py::object>(a[3]);
        py::object active = self.attr("_activatePorts")(ports, options);
        // The default range covers indexes 16 to 24; its end, 25, is excluded.
        py::object ident_indexes =
            options.attr("get")("identIndexes", py::module_::import("builtins").attr("range")(16, 25));
        py::object logger = host_logger();
        py::object address = self.attr("address");
        log(logger, "debug", "%s: read device infos", {address});
        py::list devices;
        // The master's names are looked up once, when the first device is listed.
        py::object name, product_code;
        for (py::handle port : py::reinterpret_borrow<py::iterable>(active)) {
            py::object page1 = py::tuple(self.attr("readPage1")(port, py::arg("noneIfException") = true))[0];
            if (!is_true(page1)) {
                log(logger, "warning", "%s port %s: failed to read device.", {address, port});
                continue;
            }
            py::object info;
            // Identification is read only where page 1 reports ISDU support. Other devices get an
            // empty dict, which makes the log line below fall back to the IDs of page 1.
            if (is_true(page1["Frame Capability"]["IsduSupport"])) {
                info = self.attr("getDeviceInfo")(port, ident_indexes);
                if (!is_true(info)) {
                    log(logger, "warning", "%s port %s: failed to read device identification information",
                        {address, port});
                    // A master that answers None has no identification to give.
                    if (info.is_none()) info = py::dict();
                }
            } else {
                info = py::dict();
            }
            // Tests for an unset handle, not for Python truth, so a name that is None or empty is
            // not looked up again for the next port.
            if (!name) {
                if (py::str(self.attr("driverName")()).attr("startswith")("TMG").cast<bool>()) {
                    py::object mi = self.attr("_masterInfo");
                    py::tuple pair = fw_class("CommonMasterDriver")
                                         .attr("_didToNameCode")(mi["Vendor ID"], mi["Device ID"]);
                    name = pair[0];
                    product_code = pair[1];
                } else {
                    py::object mi = self.attr("getCachedMasterInfo")();
                    name = mi["Product Name"];
                    // Read with `get`, so a missing product code becomes None, while the product
                    // name above is a required key.
                    product_code = mi.attr("get")("Product Code");
                }
            }
            devices.append(py::make_tuple(self, address, port, name, product_code, info, page1));
            // The fallbacks are evaluated before `get` runs, so page 1 must hold both IDs even
            // when the names are known.
            log(logger, "debug", "%s port %s: device found: %s %s (%s)",
                {address, port, info.attr("get")("vendorName", page1["Vendor ID"]),
                 info.attr("get")("productName", page1["Device ID"]), info.attr("get")("firmwareRevision")});
        }
        return devices;
    };
}

}  // namespace tv::framework
