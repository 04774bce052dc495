// SerialBaseDriver: construction, opening masters, their information and the USB ID table.
#include "framework/master/master_driver.hpp"
#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/usb_serial.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

using namespace usb_util;

namespace {

PyObject* const key_connect = interned("connect");
PyObject* const key_disconnect = interned("disconnect");

bool not_equal(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_NE);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// "vid 0x2843, pid 0x1060": both IDs as at least four upper-case hexadecimal digits.
py::object id_text(py::handle vid, py::handle pid) {
    py::str spec("04X");
    py::object v = steal_or_throw(PyObject_Format(vid.ptr(), spec.ptr()));
    py::object p = steal_or_throw(PyObject_Format(pid.ptr(), spec.ptr()));
    return text_of({py::str("vid 0x"), v, py::str(", pid 0x"), p});
}

py::object fallback_name(const char* vendor_word) {
    std::string name = "Unknown";
    if (vendor_word) name += std::string(" ") + vendor_word;
    return py::str(name + " USB master");
}

py::object usb_to_name_code(py::handle vid, py::handle pid) {
    py::int_ tmg_vid(0x2843), ifm_vid(0x2630);
    if (equal(vid, tmg_vid)) {
        bool tmg2 = compare(py::int_(256), pid, Py_LE) && compare(pid, py::int_(768), Py_LT);
        for (int code : {0x507, 0x607, 0x707}) tmg2 = tmg2 || equal(pid, py::int_(code));
        return py::make_tuple(tmg2 ? py::object(py::str("TMG IO-Link USB Master 2.0")) : fallback_name("TMG"),
                              id_text(vid, pid));
    }
    if (equal(vid, ifm_vid)) {
        if (equal(pid, py::int_(0x1060))) return py::make_tuple("ifm IO-Link USB Master", "AL1060");
        return py::make_tuple(fallback_name("ifm"), id_text(vid, pid));
    }
    return py::make_tuple(fallback_name(nullptr), id_text(vid, pid));
}

py::object get_master_info_pair(Args& a) {
    py::handle self = a[0], address = a[1], options = a[2], no_lock = a[3];
    py::object drivers = registry();
    if (is_true(drivers.attr("checkMasterDriver")(address))) {
        py::object master = drivers.attr("getMasterDriver")(address);
        if (not_equal(master.attr("baseDrv"), self)) return py::make_tuple(py::none(), py::none());
        py::object info;
        if (!is_true(master.attr("connected")())) {
            static PyObject* const kw_check = family::kw_names({"check"});
            call_kw(master, key_connect, {options}, kw_check, {py::handle(Py_True)});
            info = master.attr("_masterInfo");
            call_method(master, key_disconnect, {});
        } else {
            static PyObject* const kw_no_lock = family::kw_names({"noLock"});
            info = call_kw(master, key_get_usb_master_info, {options}, kw_no_lock, {no_lock});
        }
        return py::make_tuple(info, master);
    }
    py::object master = call_method(self, key_get_master, {address, options});
    return py::make_tuple(master.attr("_masterInfo"), master);
}

}  // namespace

Impl serial_base_init() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        self.attr("_active") = false;
        py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        if (is_true(registry().attr("checkBaseDriverActive")(cls)))
            fail("DriverException", text_of({self.attr("driverName")(), py::str(" already active.")}));
        self.attr("_version") = py::none();
        self.attr("_build") = py::none();
        self.attr("_datum") = py::none();
        base_driver_class().attr("__init__")(self, a[1], a[2], a[3]);
        self.attr("refreshOptions")(a[2]);
        return py::none();
    };
}

Impl serial_get_master() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        try {
            py::object cls = self.attr("getMasterDriverType")();
            return call(cls, {self, a[1], a[2], a[3]});
        } catch (py::error_already_set& e) {
            if (is_serial_error(e, "SerialTimeoutException") || e.matches(halvix_attr("DriverException")))
                fail("CouldNotOpenMasterException", error_text(e));
            throw;
        }
    };
}

Impl serial_get_master_info() {
    return [](Args& a) -> py::object {
        py::object pair = a[0].attr("_getMasterInfo")(a[1]);
        return pair[py::int_(0)];
    };
}

Impl serial_get_master_info_pair() { return get_master_info_pair; }

Impl serial_exist() {
    return [](Args&) -> py::object { return py::make_tuple(true, py::none(), py::none()); };
}

Impl serial_usb_to_name_code() {
    return [](Args& a) -> py::object { return usb_to_name_code(a[0], a[1]); };
}

}  // namespace tv::framework
