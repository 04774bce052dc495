#include "common/family/json.hpp"

#include "common/family/call.hpp"
#include "common/family/names.hpp"

namespace tv::family {

Ref json_text(py::handle value) {
    static PyObject* const dumps = [] {
        Ref module = Ref::steal(PyImport_ImportModule("json"));
        return get_attr(module, attr_name("dumps")).object().release().ptr();
    }();
    Ref indent = Ref::steal(PyLong_FromLong(4));
    return call_fn(dumps, {value}, {{"indent", indent}, {"ensure_ascii", Py_False}});
}

}  // namespace tv::family
