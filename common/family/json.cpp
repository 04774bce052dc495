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

namespace tv::family {

namespace {

PyObject* json_function(const char* name) {
    Ref module = Ref::steal(PyImport_ImportModule("json"));
    return get_attr(module, attr_name(name)).object().release().ptr();
}

}  // namespace

Ref json_compact(py::handle value) {
    static PyObject* const dumps = json_function("dumps");
    static PyObject* const separators = Py_BuildValue("(ss)", ",", ":");
    return call_fn(dumps, {value}, {{"separators", separators}});
}

Ref json_loads(py::handle text) {
    static PyObject* const loads = json_function("loads");
    return call(loads, text);
}

}  // namespace tv::family
