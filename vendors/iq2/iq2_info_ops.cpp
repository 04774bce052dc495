// Iq2MasterDriver: master information and the text form of the master.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"
#include "vendors/module/util.hpp"

namespace tv::iq2 {

namespace info_ops {

using namespace family;
using namespace master_ops;

// getMasterInfo(self, noLock=False)
py::object get_master_info(Args& a) {
    py::handle self = a[0];
    const bool no_lock = is_true(a[1]);
    Ref stat = stat_of(self, -1);
    const Bytes serial = read_param(self, 0x05, stat, no_lock);
    const Bytes stack = read_param(self, 0x10, stat, no_lock);
    Ref serial_text = Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(serial.data()),
                                                      static_cast<Py_ssize_t>(serial.size()), "strict"));
    if (stack.size() < 2) throw Error("DriverException", "IQ2 stack version reply too short");
    Ref version = text_ref(std::to_string(stack[0]) + "." + std::to_string(stack[1]));
    Ref rec = Ref::steal(PyDict_New());
    Ref address = held(master_state(), self, kAddressSlot);
    Ref unknown = text_ref("unknown");
    put(rec, "Address", address);
    put(rec, "Vendor ID", Py_None);
    put(rec, "Device ID", Py_None);
    put(rec, "Vendor Name", unknown);
    put(rec, "Product Name", Py_None);
    put(rec, "Product Code", Py_None);
    put(rec, "Firmware Version", Py_None);
    put(rec, "Serial Number", serial_text);
    put(rec, "Stack Version", version);
    set_attr(self, N("_masterInfo"), rec);
    return std::move(rec).object();
}

Ref undef(py::handle v) {
    Ref fn = Ref::from(halvix_attr("undefIfNone"));
    return call(fn.handle(), v);
}

Ref json_of(py::handle key, py::handle value) {
    Ref outer = Ref::steal(PyDict_New());
    if (PyDict_SetItem(outer.get(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return json_text(outer);
}

// __repr__(self)
py::object repr(Args& a) {
    py::handle self = a[0];
    bool locked;
    {
        Ref lock = held(master_state(), self, kThreadLockSlot);
        Ref state = call0(lock, N("locked"));
        locked = is_true(state);
    }
    Ref key = text_ref("IoddMasterDriver");
    bool connected;
    {
        Ref c = call0(self, N("connected"));
        connected = is_true(c);
    }
    {
        Ref valid = call0(self, N("isValid"));
        if (!is_true(valid)) {
            Ref invalid = text_ref("invalid");
            return json_of(key, invalid).object();
        }
    }
    if (connected && !locked) {
        Ref info = get_attr(self, N("_masterInfo"));
        if (none(info) || !is_true(info)) call0(self, N("getMasterInfo"));
    }
    Ref rec = Ref::steal(PyDict_New());
    Ref address = held(master_state(), self, kAddressSlot);
    put(rec, "address", address);
    {
        Ref di = call0(self, N("getDriverInfo"));
        Ref u = undef(di);
        put(rec, "driverInfo", u);
    }
    {
        Ref mi = get_attr(self, N("_masterInfo"));
        Ref u = undef(mi);
        put(rec, "masterInfo", u);
    }
    {
        Ref modes = get_attr(self, N("_portModes"));
        Ref shown;
        if (none(modes)) {
            shown = text_ref("undefined");
        } else {
            Ref items = Ref::steal(PySequence_List(modes.get()));
            const Py_ssize_t n = PyList_GET_SIZE(items.get());
            shown = Ref::steal(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* text = PyObject_Str(PyList_GET_ITEM(items.get(), i));
                if (!text) throw py::error_already_set();
                PyList_SET_ITEM(shown.get(), i, text);
            }
        }
        put(rec, "portInfo", shown);
    }
    put(rec, "connected", flag(connected));
    return json_of(key, rec).object();
}

}  // namespace info_ops

void add_iq2_info_ops(family::Bodies& b) {
    using namespace info_ops;
    b["getMasterInfo"] = get_master_info;
    b["__repr__"] = repr;
}

}  // namespace tv::iq2
