#include "vendors/ifm/ifm_ip_util.hpp"

#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "common/family/log.hpp"
#include "vendors/module/util.hpp"

#include <vector>

namespace tv::ifm::ip_family {

using namespace family;

Ref cls_of(const char* name) { return Ref::from(vendors::vm().attr(name)); }

Ref fw(const char* name) { return framework_class(name); }

void run_init(Ref cls, std::initializer_list<py::handle> args) {
    Ref init = get_attr(cls, attr_name("__init__"));
    call(init.handle(), args);
}

[[noreturn]] void fail(const std::string& text) { throw Error("DriverException", text); }

Ref new_dict() { return Ref::steal(PyDict_New()); }

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

Ref lookup(py::handle mapping, const char* key) {
    Ref k = text_ref(key);
    Ref v = call_method(mapping, attr_name("get"), k);
    if (v.is_none()) return Ref();
    return v;
}

void log_to(const char* level, const char* fmt, std::initializer_list<py::handle> values) {
    family::log_to(registry_logger(), level, fmt, values);
}

}  // namespace tv::ifm::ip_family
