// Iq2MasterDriver: the identification of the devices on the ports.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"

namespace tv::iq2 {

namespace device_info_ops {

using namespace family;
using namespace master_ops;

// getDeviceInfo(self, ports=None, identIndexes=(16..24), logger=None)
py::object device_info(Args& a) {
    py::handle self = a[0], ports = a[1];
    Ref port_list = call_method(self, N("_parsePorts"), ports);
    Ref host;
    {
        Ref mgr = Ref::from(halvix_attr("CommonDriverManager"));
        host = get_attr(mgr, N("iodd"));
    }
    Ref logger = is_true(a[3]) ? Ref::borrow(a[3]) : get_attr(host, N("_logger"));
    Ref indexes;
    if (PyObject_HasAttrString(a[2].ptr(), "__iter__")) {
        indexes = Ref::steal(PySequence_List(a[2].ptr()));
    } else {
        indexes = Ref::steal(PyList_New(0));
        if (PyList_Append(indexes.get(), a[2].ptr()) < 0) throw py::error_already_set();
    }
    Ref ports_copy = Ref::steal(PySequence_List(port_list.get()));
    Ref out = Ref::steal(PyList_New(0));
    const Py_ssize_t np = PyList_GET_SIZE(ports_copy.get());
    for (Py_ssize_t pi = 0; pi < np; ++pi) {
        Ref port = Ref::borrow(PyList_GET_ITEM(ports_copy.get(), pi));
        Ref record = Ref::steal(PyDict_New());
        Ref mode = port_mode(self, port, false);
        if (activated(mode)) {
            bool found = false;
            const Py_ssize_t ni = PyList_GET_SIZE(indexes.get());
            for (Py_ssize_t ii = 0; ii < ni; ++ii) {
                Ref index = Ref::borrow(PyList_GET_ITEM(indexes.get(), ii));
                Ref var = family::host_index_var(host, index);
                if (!is_true(var)) continue;
                Ref name = call_method(self, N("getIdentName"), index, var);
                Ref value;
                try {
                    Ref fmt = text_ref("reading index %s");
                    call_method(logger, N("rw"), fmt, index);
                    Ref stat = stat_of(self, port);
                    Ref zero = int_ref(0);
                    Ref data = call_method(self, N("read"), port, index, zero, stat, host);
                    Bytes raw = bytes_of(data, "data");
                    if (!raw.empty()) found = true;
                    std::string text;
                    for (uint8_t c : raw)
                        if (c) text.push_back(static_cast<char>(c));
                    value = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    Ref err = Ref::from(e.value());
                    e.restore();
                    PyErr_Clear();
                    Ref hl = get_attr(host, N("_logger"));
                    Ref address = held(master_state(), self, kAddressSlot);
                    Ref fmt = text_ref("%s, port %s: read device info index %s: %s");
                    call_method(hl, N("debug"), fmt, address, port, index, err);
                    const long long iv = PyLong_Check(index.get()) ? PyLong_AsLongLong(index.get()) : -1;
                    if (iv == -1 && PyErr_Occurred()) PyErr_Clear();
                    if (iv == 16 || iv == 18) break;
                    value = Ref::borrow(Py_None);
                }
                if (PyObject_SetItem(record.get(), name.get(), value.get()) < 0) throw py::error_already_set();
            }
            if (!found) record = Ref::steal(PyDict_New());
        }
        if (PyList_Append(out.get(), record.get()) < 0) throw py::error_already_set();
    }
    if (PyList_GET_SIZE(out.get()) == 1 && !PyList_Check(ports.ptr()))
        return Ref::borrow(PyList_GET_ITEM(out.get(), 0)).object();
    return std::move(out).object();
}

}  // namespace device_info_ops

void add_iq2_device_info_ops(family::Bodies& b) {
    using namespace device_info_ops;
    b["getDeviceInfo"] = device_info;
}

}  // namespace tv::iq2
