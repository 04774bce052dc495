// IoddDev: one IO-Link device found on a master port.
#include "common/class_builder.hpp"
#include "utility/records/helpers.hpp"

namespace tv::utility::records {

namespace {

// Names read on every property access.
struct DevKeys {
    PyObject* address = interned("_address");
    PyObject* port = interned("_port");
    PyObject* master = interned("_master");
    PyObject* baseDrv = interned("baseDrv");
    PyObject* portNumbering = interned("portNumbering");
    PyObject* driverName = interned("driverName");
    PyObject* masterName = interned("_masterName");
    PyObject* masterProdCode = interned("_masterProdCode");
    PyObject* page1 = interned("_page1");
    PyObject* fieldNaming = interned("_recordFieldNaming");
    PyObject* devIdent = interned("_devIdent");
    PyObject* isduSupport = interned("IsduSupport");
    PyObject* one = PyLong_FromLong(1);
};

const DevKeys& dev_keys() {
    static const DevKeys* k = new DevKeys();
    return *k;
}

py::object port_id(py::handle self) {
    const DevKeys& k = dev_keys();
    py::object port = getattr(self, k.port);
    py::object master = getattr(self, k.master);
    if (!master.is_none() && is_true(getattr(getattr(master, k.baseDrv), k.portNumbering)))
        return steal_or_throw(PyNumber_Add(port.ptr(), k.one));
    return port;
}

py::object port(py::handle self) { return py::make_tuple(getattr(self, dev_keys().address), port_id(self)); }

py::object driver(py::handle self) {
    py::object master = getattr(self, dev_keys().master);
    if (master.is_none()) return py::str("undefined");
    return steal_or_throw(PyObject_CallMethodNoArgs(master.ptr(), dev_keys().driverName));
}

py::object master_name(py::handle self) { return undef_if_none(getattr(self, dev_keys().masterName)); }
py::object master_product_code(py::handle self) { return undef_if_none(getattr(self, dev_keys().masterProdCode)); }

// A deprecated property still answers; the line goes to the host's logger when one is registered.
void log_deprecated(const char* message) {
    py::object iodd = global("CommonDriverManager").attr("iodd");
    if (iodd.is_none()) return;
    iodd.attr("_logger").attr("deprecated")(py::str(message));
}

py::object get_page(py::handle self, py::handle field) {
    py::object page = getattr(self, dev_keys().page1);
    if (!is_true(page)) return py::none();
    py::object key = py::reinterpret_borrow<py::object>(field);
    if (!contains(page, key) && is_true(getattr(self, dev_keys().fieldNaming)))
        key = convert_matlab_field_name(key, false, false);
    return steal_or_throw(PyObject_GetItem(page.ptr(), key.ptr()));
}

// A field of page 1 by its interned name.
py::object page_entry(py::handle self, PyObject* field) { return get_page(self, field); }

// The page 1 fields that properties read.
struct PageKeys {
    PyObject* vendorId = interned("Vendor ID");
    PyObject* deviceId = interned("Device ID");
    PyObject* revision = interned("IO-Link Version ID");
    PyObject* frameCapability = interned("Frame Capability");
};

const PageKeys& page_keys() {
    static const PageKeys* k = new PageKeys();
    return *k;
}

py::object isdu_supported(py::handle self) {
    py::object capability = page_entry(self, page_keys().frameCapability);
    if (!is_true(capability)) return py::none();
    return steal_or_throw(PyObject_GetItem(capability.ptr(), dev_keys().isduSupport));
}

py::object device_identifier(py::handle self) {
    py::object ident = getattr(self, dev_keys().devIdent);
    return is_true(ident) ? ident : py::none();
}

// Same device type on the same port; an operand without these properties is not comparable.
py::object equal(py::handle self, py::handle obj) {
    struct Step {
        const char* name;
        py::object (*mine)(py::handle);
    };
    static const Step steps[] = {
        {"vendorId", [](py::handle s) { return page_entry(s, page_keys().vendorId); }},
        {"deviceId", [](py::handle s) { return page_entry(s, page_keys().deviceId); }},
        {"port", port},
    };
    py::object result;
    for (const Step& step : steps) {
        py::object mine = step.mine(self);
        py::object theirs = getattr_or_null(obj, step.name);
        if (!theirs) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        result = steal_or_throw(PyObject_RichCompare(mine.ptr(), theirs.ptr(), Py_EQ));
        if (!is_true(result)) return py::bool_(false);
    }
    return result;
}

py::object dev_text(py::handle self) {
    py::dict dev;
    dev["vendorId"] = page_entry(self, page_keys().vendorId);
    dev["deviceId"] = page_entry(self, page_keys().deviceId);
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

Impl page_getter(PyObject* field) {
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
              const DevKeys& k = dev_keys();
              setattr(self, k.fieldNaming, py::bool_(matlab));
              py::object page1 = py::reinterpret_borrow<py::object>(a[7]);
              if (matlab && is_true(page1)) page1 = dict_matlab_replace(page1, false, false);
              setattr(self, k.master, a[1]);
              setattr(self, k.address, a[2]);
              setattr(self, k.port, a[3]);
              setattr(self, k.masterName, a[4]);
              setattr(self, k.masterProdCode, a[5]);
              setattr(self, k.devIdent, a[6]);
              setattr(self, k.page1, page1);
              return py::none();
          });
    c.property("address", attribute_getter("_address"), nullptr, "Master address.");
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
    c.property("vendorId", page_getter(page_keys().vendorId), nullptr, "Vendor ID.");
    c.property("deviceId", page_getter(page_keys().deviceId), nullptr, "Device ID.");
    c.property("ioLinkRevision", page_getter(page_keys().revision), nullptr, "IO-Link revision.");
    c.property("isduSupported", getter(isdu_supported), nullptr, "ISDU supported?");
    c.property("page1", attribute_getter("_page1"), nullptr, "Page 1 (the direct parameter page).");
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
        setattr(a[0], dev_keys().page1, a[1]);
        return py::none();
    }, "Stores page 1.");
    c.def_static("_getType", {}, [](Args&) { return global("IoddDev"); }, "The class IoddDev itself.");
    c.def("__eq__", {"obj"}, [](Args& a) { return equal(a[0], a[1]); }, "Equality of two found devices.");
    c.def("__repr__", {}, [](Args& a) { return dev_text(a[0]); }, "The record as JSON text.");
    c.finish();
}

}  // namespace tv::utility::records
