// SerialBaseDriver: construction, opening masters, their information and the USB ID table.
#include "framework/master/master_driver.hpp"
#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/usb_serial.hpp"

#include "common/family/master_init.hpp"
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

Ref pair_of(py::handle a, py::handle b) { return Ref::steal(PyTuple_Pack(2, a.ptr(), b.ptr())); }

// Opening and asking masters runs in user threads (discovery among them): what a frame holds across a call
// into Python is a `Ref` (see common/gil.hpp).
py::object get_master_info_pair(Args& a) {
    py::handle self = a[0], address = a[1], options = a[2], no_lock = a[3];
    Ref drivers = family::driver_registry();
    Ref known = tv::call_method(drivers, family::attr_name("checkMasterDriver"), address);
    if (is_true(known)) {
        Ref master = tv::call_method(drivers, family::attr_name("getMasterDriver"), address);
        {
            Ref base = get_attr(master, family::attr_name("baseDrv"));
            if (not_equal(base, self)) return pair_of(Py_None, Py_None).object();
        }
        Ref info;
        Ref connected = Ref::from(tv::call_method(master, family::attr_name("connected")));
        if (!is_true(connected)) {
            static PyObject* const kw_check = family::kw_names({"check"});
            Ref::from(call_kw(master, key_connect, {options}, kw_check, {py::handle(Py_True)}));
            info = get_attr(master, family::attr_name("_masterInfo"));
            Ref::from(tv::call_method(master, key_disconnect));
        } else {
            static PyObject* const kw_no_lock = family::kw_names({"noLock"});
            info = Ref::from(call_kw(master, key_get_usb_master_info, {options}, kw_no_lock, {no_lock}));
        }
        return pair_of(info, master).object();
    }
    Ref master = tv::call_method(self, key_get_master, address, options);
    Ref info = get_attr(master, family::attr_name("_masterInfo"));
    return pair_of(info, master).object();
}

}  // namespace

Impl serial_base_init() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        set_attr(self, family::attr_name("_active"), Py_False);
        {
            Ref drivers = family::driver_registry();
            Ref active = tv::call_method(drivers, family::attr_name("checkBaseDriverActive"),
                                         py::handle(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr()))));
            if (is_true(active)) {
                Ref name = Ref::from(tv::call_method(self, family::attr_name("driverName")));
                fail("DriverException", text_of({name, py::str(" already active.")}));
            }
        }
        set_attr(self, family::attr_name("_version"), Py_None);
        set_attr(self, family::attr_name("_build"), Py_None);
        set_attr(self, family::attr_name("_datum"), Py_None);
        {
            Ref cls = Ref::from(base_driver_class());
            Ref init = get_attr(cls, family::attr_name("__init__"));
            tv::call(init, self, a[1], a[2], a[3]);
        }
        tv::call_method(self, family::attr_name("refreshOptions"), a[2]);
        return py::none();
    };
}

Impl serial_get_master() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref exc;
        try {
            Ref cls = Ref::from(tv::call_method(self, family::attr_name("getMasterDriverType")));
            return std::move(tv::call(cls, self, a[1], a[2], a[3])).object();
        } TV_PASS_THREAD_EXIT catch (...) {
            exc = family::caught_exception();
        }
        Ref timeout = get_attr(serial_module(), family::attr_name("SerialTimeoutException"));
        Ref driver_error = Ref::from(halvix_attr("DriverException"));
        if (!PyErr_GivenExceptionMatches(exc.get(), timeout.get()) &&
            !PyErr_GivenExceptionMatches(exc.get(), driver_error.get()))
            family::raise_caught(std::move(exc));
        Ref text = Ref::steal(PyObject_Str(exc.get()));
        fail("CouldNotOpenMasterException", text);
    };
}

Impl serial_get_master_info() {
    return [](Args& a) -> py::object {
        Ref pair = tv::call_method(a[0], family::attr_name("_getMasterInfo"), a[1]);
        return item(pair, Py_ssize_t{0});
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
