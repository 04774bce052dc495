#include "common/pyutil.hpp"
#include "framework/master/common_master.hpp"

namespace tv::framework {

namespace {

constexpr long kNoCheck = 0;

bool none_or_zero(py::handle v) { return v.is_none() || equals(v, 0); }

py::object cache_entry(py::handle self, const char* cache_name, py::handle port) {
    return master_util::get_entry(self.attr(cache_name), port);
}

void set_cache_entry(py::handle self, const char* cache_name, py::handle port, py::handle value) {
    master_util::set_entry(self.attr(cache_name), port, value);
}

// A cached value; an unread entry asks the family's port configuration once, which fills the caches.
Impl cached(const char* cache_name) {
    return [cache_name](Args& a) -> py::object {
        py::handle self = a[0], port = a[1];
        py::object value = cache_entry(self, cache_name, port);
        if (!value.is_none()) return value;
        self.attr("getPortConfig")(port);
        return cache_entry(self, cache_name, port);
    };
}

py::object iolink_state(Args& a) {
    py::handle mode = a[0];
    if (equals(mode, 6) || equals(mode, 7)) return py::int_(1);
    if (equals(mode, 8) || equals(mode, 9)) return py::int_(2);
    return py::int_(0);
}

py::object has_iolink(Args& a) {
    py::handle self = a[0], port = a[1];
    if (!is_true(self.attr("_connected"))) return py::int_(-1);
    py::object mode = cache_entry(self, "_portModes", port);
    if (mode.is_none()) mode = self.attr("getPortMode")(port);
    return self.attr("_hasIolink")(mode);
}

py::object set_cached_insp_level(Args& a) {
    py::handle self = a[0], port = a[1], level = a[2], vid = a[3], did = a[4];
    if (level.is_none() || vid.is_none() || did.is_none()) return py::none();
    py::object value = equals(level, kNoCheck) ? py::object(py::tuple()) : py::object(py::make_tuple(vid, did));
    set_cache_entry(self, "_inspLevels", port, value);
    return py::none();
}

py::object get_port_modes(Args& a) {
    py::handle self = a[0], ports = a[1];
    py::list checkports = parse_ports(self, ports, py::none());
    if (ports.is_none() || is_list(ports)) {
        py::list modes;
        for (py::handle port : checkports) modes.append(self.attr("getPortMode")(port));
        return modes;
    }
    return self.attr("getPortMode")(checkports[0]);
}

py::object set_port_modes(Args& a) {
    py::handle self = a[0];
    py::list checkports = parse_ports(self, a[1], py::none());
    const Py_ssize_t n = PyList_GET_SIZE(checkports.ptr());
    // setPortConfig takes the process-data lengths before the data-storage setting.
    py::handle pinCQ = a[2], pinDIO = a[3], dsCfg = a[4], iolVer = a[5], inspLevel = a[6], vid = a[7], did = a[8],
               inBytes = a[9], outBytes = a[10];
    for (Py_ssize_t i = 0; i < n; ++i)
        self.attr("setPortConfig")(checkports[i], pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid,
                                   did, py::arg("lastPort") = (i == n - 1));
    return py::none();
}

// Only `Ref`s across the read, which gives the GIL up.
py::object read_page1(Args& a) {
    py::handle self = a[0], port = a[1], iodd = a[2], none_if_exception = a[3], no_lock = a[4];
    Ref ret;
    try {
        Ref stat = Ref::from(call_method(self, "_getStat", {port}));
        Ref zero = Ref::from(py::int_(0));
        ret = Ref::from(call_method(self, "read", {port, zero, zero, stat, iodd, no_lock}));
    } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
        if (!is_exception(e)) throw;
        if (is_true(none_if_exception)) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
        fail("DriverException", text_of({py::str("Device not found: "), error_text(e)}));
    } catch (Error& e) {
        if (is_true(none_if_exception)) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
        fail("DriverException", text_of({py::str("Device not found: "), py::str(e.what())}));
    }
    if (ret.is_none()) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
    Ref kavrel = Ref::from(fw_class("Kavrel"));
    return call_method(kavrel, "parseDirectParameterPage", {ret});
}

// A failed look-up of the inspection level leaves the answer unknown.
bool is_comm_failure(py::error_already_set& e) {
    py::object errors = fw().attr("urllib3").attr("exceptions");
    return e.matches(PyExc_OSError) || e.matches(errors.attr("MaxRetryError")) ||
           e.matches(errors.attr("ReadTimeoutError"));
}

py::object check_wrong_device(Args& a) {
    py::handle self = a[0], port = a[1], vid = a[2], did = a[3];
    py::object ret = self.attr("_getWrongDeviceInfo")(port);
    if (is_true(ret)) return ret;
    try {
        py::object insp = self.attr("getCachedInspectionLevel")(port);
        if (insp.is_none() || !is_true(insp)) return py::bool_(false);
        py::object want_vid = steal_or_throw(PySequence_GetItem(insp.ptr(), 0));
        if (!vid.equal(want_vid)) return py::bool_(true);
        py::object want_did = steal_or_throw(PySequence_GetItem(insp.ptr(), 1));
        return py::bool_(!did.equal(want_did));
    } catch (py::error_already_set& e) {
        if (!is_comm_failure(e)) throw;
        return py::none();
    }
}

py::object get_ident_name(Args& a) {
    py::handle index = a[0], var = a[1];
    py::int_ low(16), high(24);
    int from = PyObject_RichCompareBool(low.ptr(), index.ptr(), Py_LE);
    if (from < 0) throw py::error_already_set();
    if (from) {
        int to = PyObject_RichCompareBool(index.ptr(), high.ptr(), Py_LE);
        if (to < 0) throw py::error_already_set();
        if (to) {
            py::object offset = steal_or_throw(PyNumber_Subtract(index.ptr(), low.ptr()));
            return master_class().attr("_identNames")[offset];
        }
    }
    if (!var.is_none() && is_true(var)) return var[py::str("name")];
    return text_of({py::str("Index "), index});
}

py::object check_validation_cfg(Args& a) {
    py::handle level = a[0], vid = a[1], did = a[2];
    if (!equals(level, kNoCheck) && (none_or_zero(vid) || none_or_zero(did)))
        throw Error("ValueError", "No vendor and device ID specified along with \"compatible\" inspection level");
    return py::none();
}

}  // namespace

void add_port_cache_ops(OpBodies& b) {
    b["hasIolink"] = {has_iolink};
    b["_hasIolink"] = {iolink_state};
    b["getCachedPortMode"] = {cached("_portModes")};
    b["getCachedDioMode"] = {cached("_dioModes")};
    b["getCachedInspectionLevel"] = {cached("_inspLevels")};
    b["_setCachedInspLevel"] = {set_cached_insp_level};
    b["getPortModes"] = {get_port_modes};
    b["setPortModes"] = {set_port_modes,
                         "Set port modes.\n\n"
                         ":param ports: ports to set (None all ports, a number one port, a list of numbers several "
                         "ports)\n"
                         ":param pinCQ: mode for pin 4 (C/Q), None for no change\n"
                         ":param pinDIO: mode for pin 2 (DI/DO), None for no change\n"
                         ":param dsCfg: data storage configuration\n"
                         ":param iolVer: IO-Link revision\n"
                         ":param inspLevel: inspection level\n"
                         ":param vid: vendor ID to check against\n"
                         ":param did: device ID to check against\n"
                         ":param inBytes: process data in length in bytes\n"
                         ":param outBytes: process data out length in bytes"};
    b["readPage1"] = {read_page1};
    b["checkWrongDevice"] = {check_wrong_device, "Check if device is wrong (by event or inspection level)."};
    b["getIdentName"] = {get_ident_name};
    b["checkValidationCfg"] = {check_validation_cfg};
    b["_getWrongDeviceInfo"] = {abstract()};
}

}  // namespace tv::framework
