#include "common/family/json.hpp"

#include "common/family/call.hpp"
#include "common/family/names.hpp"

namespace tv::family {

namespace json_impl {

PyObject* json_function(const char* name) {
    Ref module = Ref::steal(PyImport_ImportModule("json"));
    return get_attr(module, attr_name(name)).object().release().ptr();
}

}  // namespace json_impl

Ref json_text(py::handle value) {
    static PyObject* const dumps = json_impl::json_function("dumps");
    Ref indent = Ref::steal(PyLong_FromLong(4));
    return call_fn(dumps, {value}, {{"indent", indent}, {"ensure_ascii", Py_False}});
}

Ref json_compact(py::handle value, bool sort_keys) {
    static PyObject* const dumps = json_impl::json_function("dumps");
    static PyObject* const separators = Py_BuildValue("(ss)", ",", ":");
    if (!separators) throw py::error_already_set();
    return call_fn(dumps, {value},
                   {{"separators", separators}, {"sort_keys", sort_keys ? Py_True : Py_False}, {"allow_nan", Py_False}});
}

Ref json_parse(py::handle text) {
    static PyObject* const loads = json_impl::json_function("loads");
    return call_fn(loads, {text});
}

}  // namespace tv::family
