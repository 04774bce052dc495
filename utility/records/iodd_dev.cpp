// IoddDev: one IO-Link device found on a master port.
#include "common/class_builder.hpp"
#include "utility/records/helpers.hpp"

namespace tv::utility::records {

namespace {

py::object port_id(py::handle self) {
    py::object port = self.attr("_port");
    py::object master = self.attr("_master");
    if (!master.is_none() && truthy(master.attr("baseDrv").attr("portNumbering")))
        return steal_or_throw(PyNumber_Add(port.ptr(), py::int_(1).ptr()));
    return port;
}

py::object port(py::handle self) { return py::make_tuple(self.attr("_address"), port_id(self)); }

py::object driver(py::handle self) {
    py::object master = self.attr("_master");
    if (master.is_none()) return py::str("undefined");
    return master.attr("driverName")();
}

py::object master_name(py::handle self) { return undef_if_none(self.attr("_masterName")); }
py::object master_product_code(py::handle self) { return undef_if_none(self.attr("_masterProdCode")); }

// A deprecated property still answers; the line goes to the host's logger when one is registered.
void log_deprecated(const char* message) {
    py::object iodd = global("CommonDriverManager").attr("iodd");
    if (iodd.is_none()) return;
    iodd.attr("_logger").attr("deprecated")(py::str(message));
}

py::object get_page(py::handle self, py::handle field) {
    py::object page = self.attr("_page1");
    if (!truthy(page)) return py::none();
    py::object key = py::reinterpret_borrow<py::object>(field);
    if (!contains(page, key) && truthy(self.attr("_recordFieldNaming")))
        key = convert_matlab_field_name(key, false, false);
    return steal_or_throw(PyObject_GetItem(page.ptr(), key.ptr()));
}

py::object page_entry(py::handle self, const char* field) { return get_page(self, py::str(field)); }

py::object isdu_supported(py::handle self) {
    py::object capability = page_entry(self, "Frame Capability");
    if (!truthy(capability)) return py::none();
    return steal_or_throw(PyObject_GetItem(capability.ptr(), py::str("IsduSupport").ptr()));
}

py::object device_identifier(py::handle self) {
    py::object ident = self.attr("_devIdent");
    return truthy(ident) ? ident : py::none();
}

// Same device type on the same port; an operand without these properties is not comparable.
py::object equal(py::handle self, py::handle obj) {
    struct Step {
        const char* name;
        py::object (*mine)(py::handle);
    };
    static const Step steps[] = {
        {"vendorId", [](py::handle s) { return page_entry(s, "Vendor ID"); }},
        {"deviceId", [](py::handle s) { return page_entry(s, "Device ID"); }},
        {"port", port},
    };
    py::object result;
    for (const Step& step : steps) {
        py::object mine = step.mine(self);
        py::object theirs = getattr_or_null(obj, step.name);
        if (!theirs) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        result = steal_or_throw(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
        if (!truthy(result)) return py::bool_(false);
    }
    return result;
}

py::object dev_text(py::handle self) {
    py::dict dev;
    dev["vendorId"] = page_entry(self, "Vendor ID");
    dev["deviceId"] = page_entry(self, "Device ID");
    dev["driver"] = driver(self);
    py::dict master;
    master["name"] = master_name(self);
    master["productCode"] = master_product_code(self);
    dev["master"] = master;
    dev["port"] = port(self);
    dev["deviceIdentifier"] = device_identifier(self);
    py::dict outer;
    outer["IoddDevice"] = dev;
    return json_text(outer);
}

Impl page_getter(const char* field) {
    return [field](Args& a) { return page_entry(a[0], field); };
}

}  // namespace

void bind_iodd_dev(py::module_& m) {
    ClassBuilder c(m, "IoddDev", {},
                   "One found IO-Link device, as the host API lists it; the host API connects to a device through it.");
    c.def("__init__",
          {"master", "address", "port", "masterName", "masterProdCode", arg("devIdent") = py::none(),
           arg("page1") = py::none(), arg("recordFieldNaming") = "original"},
          [](Args& a) {
              py::handle self = a[0];
              const bool matlab = is_matlab_naming(a[8]);
              self.attr("_recordFieldNaming") = py::bool_(matlab);
              py::object page1 = py::reinterpret_borrow<py::object>(a[7]);
              if (matlab && truthy(page1)) page1 = dict_matlab_replace(page1, false, false);
              self.attr("_master") = a[1];
              self.attr("_address") = a[2];
              self.attr("_port") = a[3];
              self.attr("_masterName") = a[4];
              self.attr("_masterProdCode") = a[5];
              self.attr("_devIdent") = a[6];
              self.attr("_page1") = page1;
              return py::none();
          });
    c.property("address", [](Args& a) { return a[0].attr("_address"); }, nullptr, "Master address.");
    c.property("portId", getter(port_id), nullptr, "Port ID.");
    c.property("port", getter(port), nullptr, "The port as a tuple of address and port ID.");
    c.property("driver", getter(driver), nullptr, "Driver name.");
    c.property(
        "name",
        [](Args& a) {
            log_deprecated("name: use \"masterName\" instead.");
            return master_name(a[0]);
        },
        nullptr, "Master name; deprecated, use masterName.");
    c.property("masterName", getter(master_name), nullptr, "Master name.");
    c.property("vendorId", page_getter("Vendor ID"), nullptr, "Vendor ID.");
    c.property("deviceId", page_getter("Device ID"), nullptr, "Device ID.");
    c.property("ioLinkRevision", page_getter("IO-Link Version ID"), nullptr, "IO-Link revision.");
    c.property("isduSupported", getter(isdu_supported), nullptr, "ISDU supported?");
    c.property("page1", [](Args& a) { return a[0].attr("_page1"); }, nullptr, "Page 1 (the direct parameter page).");
    c.property(
        "productCode",
        [](Args& a) {
            log_deprecated("productCode: use \"masterProductCode\" instead.");
            return master_product_code(a[0]);
        },
        nullptr, "Master product code; deprecated, use masterProductCode.");
    c.property("masterProductCode", getter(master_product_code), nullptr, "Master product code.");
    c.property("deviceIdentifier", getter(device_identifier), nullptr, "Device identifiers, as a dictionary.");
    c.def("_getPage", {"fld"}, [](Args& a) { return get_page(a[0], a[1]); }, "One field of the stored page 1.");
    c.def("_setPage1", {"page1"}, [](Args& a) {
        a[0].attr("_page1") = a[1];
        return py::none();
    }, "Stores page 1.");
    c.def_static("_getType", {}, [](Args&) { return global("IoddDev"); }, "The class IoddDev itself.");
    c.def("__eq__", {"obj"}, [](Args& a) { return equal(a[0], a[1]); }, "Equality of two found devices.");
    c.def("__repr__", {}, [](Args& a) { return dev_text(a[0]); }, "The record as JSON text.");
    c.finish();
}

}  // namespace tv::utility::records
