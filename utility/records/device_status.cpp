// DeviceStatus: the connection status of a device, asked anew on every read.
#include "common/class_builder.hpp"
#include "utility/records/helpers.hpp"

namespace tv::utility::records {

namespace {

struct StatusKeys {
    PyObject* iodd = interned("_iodd");
    PyObject* connected = interned("connected");
};

const StatusKeys& status_keys() {
    static const StatusKeys* k = new StatusKeys();
    return *k;
}

py::object iodd_of(py::handle self) { return getattr(self, status_keys().iodd); }

py::object connected(py::handle self) { return getattr(iodd_of(self), status_keys().connected); }

// The answer of every property but `connected` while the device is not connected.
py::object not_connected() { return global("DeviceStatus").attr("_notConnText"); }

py::object lost(py::handle self) {
    if (!is_true(connected(self))) return not_connected();
    py::object iodd = iodd_of(self);
    py::object r = iodd.attr("_checkLostDev")();
    if (is_true(r)) return r;
    r = iodd.attr("_hasConnectionError")();
    if (is_true(r)) return r;
    return iodd.attr("_checkInspectionLevelWrongDev")();
}

py::object preoperate(py::handle self) {
    if (!is_true(connected(self))) return not_connected();
    py::object mode = iodd_of(self).attr("_hasIolink")(py::arg("diag") = true);
    return py::bool_(is_true(steal_or_throw(PyObject_RichCompare(mode.ptr(), py::int_(1).ptr(), Py_EQ))));
}

py::object wrong_device(py::handle self) {
    if (!is_true(connected(self))) return not_connected();
    py::object iodd = iodd_of(self);
    return iodd.attr("_master").attr("isWrongDevice")(iodd);
}

py::object pd_valid(py::handle self) {
    if (!is_true(connected(self))) return not_connected();
    return py::bool_(!is_true(iodd_of(self).attr("_dev").attr("getStatusPdInvalid")()));
}

py::object connection_error(py::handle self) {
    if (!is_true(connected(self))) return not_connected();
    return iodd_of(self).attr("_hasConnectionError")();
}

// A master that can't tell shows the text of its NotSupportedError instead.
py::object or_not_supported(py::object (*read)(py::handle), py::handle self) {
    try {
        return read(self);
    } catch (py::error_already_set& e) {
        if (!is_halvix_error(e, "NotSupportedError")) throw;
        return py::str(e.value());
    }
}

py::object status_text(py::handle self) {
    py::object pd = or_not_supported(pd_valid, self);
    py::object wrong = or_not_supported(wrong_device, self);
    py::dict status;
    status["connected"] = connected(self);
    status["lost"] = lost(self);
    status["preoperate"] = preoperate(self);
    status["wrongDevice"] = wrong;
    status["pdValid"] = pd;
    status["connectionError"] = connection_error(self);
    py::dict outer;
    outer["DeviceStatus"] = status;
    return json_text(outer);
}

}  // namespace

void bind_device_status(py::module_& m) {
    ClassBuilder c(m, "DeviceStatus", {}, "Connection status of one device, as the host API object's status gives it.");
    c.attr("_notConnText", py::str("not connected"));
    c.def("__init__", {"iodd"}, [](Args& a) {
        setattr(a[0], status_keys().iodd, a[1]);
        return py::none();
    });
    c.property("connected", getter(connected), nullptr, "Device connected?");
    c.property("lost", getter(lost), nullptr,
               "Device or master connection lost, or a wrong device (or its data storage) on the port? "
               "When true, look at wrongDevice first; otherwise connectionError tells whether the master "
               "connection failed (check the master's cable or reconnect it) or the line from master to "
               "device needs inspection.");
    c.property("preoperate", getter(preoperate), nullptr, "Device in preoperate mode?");
    c.property("wrongDevice", getter(wrong_device), nullptr,
               "Wrong vendor or device ID under the port's inspection level?");
    c.property("pdValid", getter(pd_valid), nullptr, "Process data in valid?");
    c.property("connectionError", getter(connection_error), nullptr, "Connection error to the master?");
    c.def("__repr__", {}, [](Args& a) { return status_text(a[0]); }, "The record as JSON text.");
    c.finish();
}

}  // namespace tv::utility::records
