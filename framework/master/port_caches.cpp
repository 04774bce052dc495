#include "common/pyutil.hpp"
#include "framework/master/common_master.hpp"

#include "common/family/call.hpp"
#include "common/family/names.hpp"

namespace tv::framework {

namespace {

constexpr long kNoCheck = 0;

bool none_or_zero(py::handle v) { return v.is_none() || equals(v, 0); }

// These run in user and timer threads between calls into the family's Python code: what they hold across
// such calls is `Ref`s (see common/gil.hpp).
Ref cache_entry(py::handle self, const char* cache_name, py::handle port) {
    Ref cache = get_attr(self, family::attr_name(cache_name));
    return Ref::from(master_util::get_entry(cache, port));
}

void set_cache_entry(py::handle self, const char* cache_name, py::handle port, py::handle value) {
    Ref cache = get_attr(self, family::attr_name(cache_name));
    master_util::set_entry(cache, port, value);
}

Ref port_mode(py::handle self, py::handle port) { return tv::call_method(self, family::attr_name("getPortMode"), port); }

// A cached value; an unread entry asks the family's port configuration once, which fills the caches.
Impl cached(const char* cache_name) {
    return [cache_name](Args& a) -> py::object {
        py::handle self = a[0], port = a[1];
        {
            Ref value = cache_entry(self, cache_name, port);
            if (!value.is_none()) return std::move(value).object();
        }
        tv::call_method(self, family::attr_name("getPortConfig"), port);
        return cache_entry(self, cache_name, port).object();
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
    {
        Ref connected = get_attr(self, family::attr_name("_connected"));
        if (!is_true(connected)) return py::int_(-1);
    }
    Ref mode = cache_entry(self, "_portModes", port);
    if (mode.is_none()) mode = port_mode(self, port);
    return tv::call_method(self, family::attr_name("_hasIolink"), mode).object();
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
    Ref checkports = Ref::from(parse_ports(self, ports, py::none()));
    if (ports.is_none() || is_list(ports)) {
        Ref modes = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(checkports.get()); ++i) {
            Ref port = Ref::borrow(PyList_GET_ITEM(checkports.get(), i));
            Ref mode = port_mode(self, port);
            if (PyList_Append(modes.get(), mode.get()) < 0) throw py::error_already_set();
        }
        return std::move(modes).object();
    }
    Ref first = Ref::steal(PySequence_GetItem(checkports.get(), 0));
    return port_mode(self, first).object();
}

py::object set_port_modes(Args& a) {
    py::handle self = a[0];
    Ref checkports = Ref::from(parse_ports(self, a[1], py::none()));
    const Py_ssize_t n = PyList_GET_SIZE(checkports.get());
    // setPortConfig takes the process-data lengths before the data-storage setting.
    py::handle pinCQ = a[2], pinDIO = a[3], dsCfg = a[4], iolVer = a[5], inspLevel = a[6], vid = a[7], did = a[8],
               inBytes = a[9], outBytes = a[10];
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref port = Ref::borrow(PyList_GET_ITEM(checkports.get(), i));
        family::call_kw(self, "setPortConfig", {port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did},
                        {{"lastPort", i == n - 1 ? Py_True : Py_False}});
    }
    return py::none();
}

// Only `Ref`s across the read, which gives the GIL up.
py::object read_page1(Args& a) {
    py::handle self = a[0], port = a[1], iodd = a[2], none_if_exception = a[3], no_lock = a[4];
    Ref ret, failure;
    try {
        Ref stat = Ref::from(call_method(self, "_getStat", {port}));
        Ref zero = Ref::from(py::int_(0));
        ret = Ref::from(call_method(self, "read", {port, zero, zero, stat, iodd, no_lock}));
    } catch (py::error_already_set&) {
        failure = family::caught_exception();
    } catch (Error&) {
        failure = family::caught_exception();
    }
    if (failure) {
        // The failure is kept as its exception object: what follows may call into Python.
        if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception)) family::raise_caught(std::move(failure));
        if (is_true(none_if_exception)) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
        Ref text = Ref::steal(PyObject_Str(failure.get()));
        fail("DriverException", text_of({py::str("Device not found: "), text}));
    }
    if (ret.is_none()) return py::make_tuple(py::none(), py::none(), py::none(), py::none());
    Ref kavrel = Ref::from(fw_class("Kavrel"));
    return call_method(kavrel, "parseDirectParameterPage", {ret});
}

// A failed look-up of the inspection level leaves the answer unknown.
bool is_comm_failure(const Ref& exc) {
    if (PyErr_GivenExceptionMatches(exc.get(), PyExc_OSError)) return true;
    Ref urllib3 = get_attr(fw(), family::attr_name("urllib3"));
    Ref errors = get_attr(urllib3, family::attr_name("exceptions"));
    Ref retry = get_attr(errors, family::attr_name("MaxRetryError"));
    Ref timeout = get_attr(errors, family::attr_name("ReadTimeoutError"));
    return PyErr_GivenExceptionMatches(exc.get(), retry.get()) || PyErr_GivenExceptionMatches(exc.get(), timeout.get());
}

py::object check_wrong_device(Args& a) {
    py::handle self = a[0], port = a[1], vid = a[2], did = a[3];
    {
        Ref ret = tv::call_method(self, family::attr_name("_getWrongDeviceInfo"), port);
        if (is_true(ret)) return std::move(ret).object();
    }
    Ref insp, failure;
    try {
        insp = tv::call_method(self, family::attr_name("getCachedInspectionLevel"), port);
    } catch (py::error_already_set&) {
        failure = family::caught_exception();
    }
    if (failure) {
        if (!is_comm_failure(failure)) family::raise_caught(std::move(failure));
        return py::none();
    }
    if (insp.is_none() || !is_true(insp)) return py::bool_(false);
    Ref want_vid = Ref::steal(PySequence_GetItem(insp.get(), 0));
    if (!compare(vid, want_vid, Py_EQ)) return py::bool_(true);
    Ref want_did = Ref::steal(PySequence_GetItem(insp.get(), 1));
    return py::bool_(!compare(did, want_did, Py_EQ));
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
