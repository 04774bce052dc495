// The calls that the IfmMasterDriver operation bodies share.
#include "vendors/ifm/ifm_master_ops.hpp"
#include "common/family/port_stat.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "common/family/log.hpp"
#include "vendors/module/util.hpp"

#include <cmath>
#include <vector>

namespace tv::ifm {

using family::attr_name;

Ref ifm_stat(py::handle self, py::handle port) { return family::port_stat(self, port, master_state()); }

long long ifm_port(py::handle port) {
    if (PyFloat_Check(port.ptr())) {
        const double v = PyFloat_AsDouble(port.ptr());
        if (!std::isfinite(v) || std::fabs(v) > 1e15) throw Error("ValueError", "port out of range");
        return static_cast<long long>(std::trunc(v));
    }
    return family::int_of(port, "port");
}

Ref ifm_master_attr(const char* name) {
    return get_attr(family::framework_class("IoddMasterDriver"), attr_name(name));
}

Ref ifm_vendor_attr(const char* name) {
    Ref m = Ref::from(tv::vendors::vm());
    return get_attr(m, attr_name(name));
}

Ref ifm_port_status_class() {
    Ref comm = ifm_vendor_attr("IfmCommDriver");
    return get_attr(comm, attr_name("PortStatus"));
}

Ref ifm_halvix_attr(const char* name) { return get_attr(halvix(), attr_name(name)); }

void ifm_raise(const Ref& exc) {
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exc.get())), exc.get());
    throw py::error_already_set();
}

bool ifm_isinstance(py::handle obj, py::handle cls) {
    const int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool ifm_equals(py::handle a, py::handle b) {
    const int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

Ref ifm_enum(const char* enum_name, long long value) {
    Ref cls = ifm_master_attr(enum_name);
    Ref v = family::int_ref(value);
    return call(cls, v);
}

Ref ifm_int(py::handle value) { return Ref::steal(PyNumber_Long(value.ptr())); }

void ifm_log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    family::log_to(family::registry_logger(), level, fmt, args);
}

std::recursive_mutex& ifm_state_mutex() {
    static std::recursive_mutex* m = new std::recursive_mutex();
    return *m;
}

void ifm_list_add(const Ref& list, py::handle value) {
    if (PyList_Append(list.get(), value.ptr()) < 0) throw py::error_already_set();
}

void ifm_set_item(py::handle d, py::handle key, py::handle value) {
    if (PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

}  // namespace tv::ifm
