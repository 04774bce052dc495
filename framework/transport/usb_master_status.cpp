// UsbSerialMasterDriver: master information, device status, event checking, port restore and the event buffer.
#include "framework/master/common_master.hpp"
#include "framework/master/master_driver.hpp"
#include "framework/transport/comm_drivers.hpp"
#include "framework/transport/usb_serial.hpp"

#include "common/family/convert.hpp"
#include "common/pyutil.hpp"

#include <mutex>

namespace tv::framework {

using namespace usb_util;

namespace {

constexpr double kRestorePause = 1.0;

PyObject* const key_check_disabled = interned("_eventCheckDisabled");
PyObject* const key_remove_event_order = interned("_removeEventOrder");
PyObject* const key_get_master_info = interned("getMasterInfo");
PyObject* const key_get_port_config = interned("getPortConfig");
PyObject* const key_set_port_config = interned("setPortConfig");
PyObject* const key_read = interned("read");
PyObject* const key_read_process_data = interned("readProcessData");
PyObject* const key_update = interned("update");

py::object item(py::handle map, py::handle key) { return steal_or_throw(PyObject_GetItem(map.ptr(), key.ptr())); }

void set_item(py::handle map, py::handle key, py::handle value) {
    if (PyObject_SetItem(map.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}


// What these hold across calls into Python (discovery, the master's information, the port configuration) is
// `Ref`s: user threads and the event timer run them (see common/gil.hpp).
Ref option_or_none(py::handle mapping, const char* key) {
    Ref k = family::text_ref(key);
    return tv::call_method(mapping, family::attr_name("get"), k, py::handle(Py_None));
}

Ref item_ref(py::handle map, const char* key) {
    Ref k = family::text_ref(key);
    return Ref::steal(PyObject_GetItem(map.ptr(), k.get()));
}

void set_text_item(py::handle map, const char* key, py::handle value) {
    Ref k = family::text_ref(key);
    set_item(map, k, value);
}

// The bridge record of the master's own address; a discovery that finds no single master there means the
// master cannot be opened.
Ref own_record(py::handle self, py::handle options, py::handle info) {
    static PyObject* const kw = family::kw_names({"address", "options", "match", "info"});
    Ref address = get_attr(self, interned("address"));
    Ref base = get_attr(self, interned("baseDrv"));
    Ref found = Ref::from(call_kw(base, key_discover, {}, kw, {address, options, py::handle(Py_None), info}));
    if (!found.is_none() && !PyList_Check(found.get()) && !PyTuple_Check(found.get())) return found;
    if (!found.is_none() && PySequence_Size(found.get()) == 1) return Ref::steal(PySequence_GetItem(found.get(), 0));
    fail("CouldNotOpenMasterException", text_of({py::str("Master not found: "), address}));
}

py::object get_usb_master_info(Args& a) {
    py::handle self = a[0], no_lock = a[2];
    {
        Ref handle = get_attr(self, key_handle);
        if (!is_true(handle)) return py::none();
    }
    static PyObject* const kw_no_lock = family::kw_names({"noLock"});
    Ref info = Ref::from(call_kw(self, key_get_master_info, {}, kw_no_lock, {no_lock}));
    // A master that gave no information yet is asked again by connect.
    if (none_or_empty(info)) return std::move(info).object();
    Ref options = none_or_empty(a[1]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[1]);
    Ref serial_number = option_or_none(options, "serial");
    Ref special = option_or_none(options, "special");
    if (none_or_empty(serial_number) || none_or_empty(special)) {
        Ref record = own_record(self, options, info);
        serial_number = get_attr(record, family::attr_name("serial"));
        special = get_attr(record, family::attr_name("special"));
    }
    set_text_item(info, "Serial Number", serial_number);
    if (!none_or_empty(special)) tv::call_method(info, key_update, special);
    bool no_code;
    {
        Ref code = item_ref(info, "Product Code");
        no_code = none_or_empty(code);
    }
    if (no_code) {
        Ref vid = Ref::borrow(Py_None), pid = Ref::borrow(Py_None);
        if (!none_or_empty(special)) {
            vid = option_or_none(special, "USB VID");
            pid = option_or_none(special, "USB PID");
        }
        Ref cls = Ref::from(fw_class("SerialBaseDriver"));
        Ref pair = tv::call_method(cls, family::attr_name("_usbToNameCode"), vid, pid);
        Ref name = Ref::steal(PySequence_GetItem(pair.get(), 0));
        Ref code = Ref::steal(PySequence_GetItem(pair.get(), 1));
        set_text_item(info, "Product Name", name);
        set_text_item(info, "Product Code", code);
    }
    return std::move(info).object();
}

py::object clear_status(Args& a) {
    py::handle self = a[0], port = a[1];
    for (PyObject* member : {key_lost_device, key_wrong_device}) {
        py::object marks = getattr(self, member);
        if (contains(marks, port) && is_true(item(marks, port))) set_item(marks, port, py::bool_(false));
    }
    return py::none();
}

// One change of the pause counter, never below 0. The counter is read and written without running Python
// code between the two, under a mutex that a thread waits for without the GIL.
py::object change_check_counter(py::handle self, long long delta) {
    static std::recursive_mutex counter_mutex;
    GilFreeGuard guard(counter_mutex);
    py::object value = steal_or_throw(PyNumber_Index(getattr(self, key_check_disabled).ptr()));
    int overflow = 0;
    long long count = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
    if (count == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow > 0) throw Error("OverflowError", "event-check counter out of range");
    if (overflow < 0) count = 0;
    count += delta;
    if (count < 0) count = 0;
    setattr(self, key_check_disabled, py::int_(count));
    return py::none();
}

py::object reconfigure_ports(Args& a) {
    py::handle self = a[0], modes = a[1], dio_modes = a[2];
    Ref num = get_attr(self, family::attr_name("numPorts"));
    if (none_or_empty(num)) return py::none();
    Py_ssize_t n;
    {
        Ref index = Ref::steal(PyNumber_Index(num.get()));
        n = PyLong_AsSsize_t(index.get());
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    }
    if (n <= 0) return py::none();
    static PyObject* const kw_no_lock = family::kw_names({"noLock"});
    static PyObject* const kw_set = family::kw_names({"lastPort", "noLock"});
    py::handle yes = Py_True, no = Py_False;
    for (Py_ssize_t p = 0; p < n; ++p) {
        Ref port = family::int_ref(p);
        Ref cfg = Ref::from(call_kw(self, key_get_port_config, {port}, kw_no_lock, {yes}));
        Ref mode = Ref::from(item(modes, port)), dio = Ref::from(item(dio_modes, port));
        bool same;
        {
            Ref cq = item_ref(cfg, "modeCQ");
            Ref dio_now = item_ref(cfg, "modeDIO");
            same = equal(cq, mode) && equal(dio_now, dio);
        }
        if (!same) Ref::from(call_kw(self, key_set_port_config, {port, mode, dio}, kw_set, {no, yes}));
    }
    Ref last = family::int_ref(n - 1);
    bool activated;
    {
        Ref mode = Ref::from(item(modes, last));
        activated = master_util::mode_activated(mode);
    }
    if (activated) {
        sleep_seconds(kRestorePause);
        Ref zero = family::int_ref(0);
        Ref::from(call_kw(self, key_read, {last, zero}, kw_no_lock, {yes}));
    } else {
        Ref::from(call_kw(self, key_read_process_data, {last, py::handle(Py_None)}, kw_no_lock, {yes}));
    }
    return py::none();
}

// Runs on the event timer's thread: plain calls through vectorcall, the lock through the comm helpers.
py::object read_event_buffer(Args& a) {
    py::handle self = a[0], port = a[1];
    Ref::from(tv::call_method(self, key_check_update));
    return with_lock(self, key_thread_lock, [&]() -> py::object {
        PyObject* argv[] = {self.ptr(), port.ptr()};
        PyObject* p = PyObject_VectorcallMethod(key_remove_event_order, argv, 2, nullptr);
        if (!p) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError) && !PyErr_ExceptionMatches(PyExc_IndexError))
                throw py::error_already_set();
            PyErr_Clear();
            return py::make_tuple(py::none(), py::none());
        }
        Ref found = Ref::steal(p);
        Ref events = get_attr(self, key_events);
        Ref queue = Ref::from(item(events, found));
        if (!is_true(queue)) return py::make_tuple(py::none(), py::none());
        Ref event = Ref::from(tv::call_method(queue, key_popleft));
        return Ref::steal(PyTuple_Pack(2, found.get(), event.get())).object();
    });
}

}  // namespace

Impl usb_master_get_usb_master_info() { return get_usb_master_info; }
Impl usb_master_clear_status() { return clear_status; }

Impl usb_master_disable_event_checking() {
    return [](Args& a) -> py::object { return change_check_counter(a[0], 1); };
}

Impl usb_master_enable_event_checking() {
    return [](Args& a) -> py::object { return change_check_counter(a[0], -1); };
}

Impl usb_master_has_connection_error() {
    return [](Args& a) -> py::object { return getattr(a[0], key_has_conn_err); };
}

Impl usb_master_reconfigure_ports() { return reconfigure_ports; }

Impl usb_master_get_wrong_device_info() {
    return [](Args& a) -> py::object { return map_get(getattr(a[0], key_wrong_device), a[1], py::none()); };
}

Impl usb_master_read_event_buffer() { return read_event_buffer; }

}  // namespace tv::framework
