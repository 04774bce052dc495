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

namespace {

bool json_blank(Py_UCS4 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The document in `text` read by the scanner of json's decoder, as `json.loads` reads it; nothing when
// `loads` would fail or read the text another way, so that its own error comes from it.
Ref json_scan(PyObject* text) {
    static PyObject* const scan = [] {
        static PyObject* const cls = json_impl::json_function("JSONDecoder");
        Ref decoder = Ref::steal(PyObject_CallNoArgs(cls));
        return get_attr(decoder, attr_name("scan_once")).object().release().ptr();
    }();
    const Py_ssize_t n = PyUnicode_GET_LENGTH(text);
    Py_ssize_t at = 0;
    while (at < n && json_blank(PyUnicode_READ_CHAR(text, at))) ++at;
    if (at == 0 && n > 0 && PyUnicode_READ_CHAR(text, 0) == 0xFEFF) return Ref();
    Ref start = Ref::steal(PyLong_FromSsize_t(at));
    PyObject* args[] = {text, start.get()};
    PyObject* got = PyObject_Vectorcall(scan, args, 2, nullptr);
    if (!got) {
        PyErr_Clear();
        return Ref();
    }
    Ref pair = Ref::steal(got);
    if (!PyTuple_Check(pair.get()) || PyTuple_GET_SIZE(pair.get()) != 2) return Ref();
    Py_ssize_t end = PyLong_AsSsize_t(PyTuple_GET_ITEM(pair.get(), 1));
    if (end == -1 && PyErr_Occurred()) {
        PyErr_Clear();
        return Ref();
    }
    while (end < n && json_blank(PyUnicode_READ_CHAR(text, end))) ++end;
    if (end != n) return Ref();
    return Ref::borrow(PyTuple_GET_ITEM(pair.get(), 0));
}

}  // namespace

Ref json_parse(py::handle text) {
    static PyObject* const loads = json_impl::json_function("loads");
    // Text, and bytes in UTF-8 without a mark, go straight to the scanner; the rest to `loads`.
    if (PyUnicode_Check(text.ptr())) {
        if (Ref doc = json_scan(text.ptr())) return doc;
    } else if (PyBytes_Check(text.ptr())) {
        const char* b = PyBytes_AS_STRING(text.ptr());
        const Py_ssize_t n = PyBytes_GET_SIZE(text.ptr());
        bool plain = n >= 4 && static_cast<unsigned char>(b[0]) < 0x80;
        for (Py_ssize_t i = 0; plain && i < 4; ++i) plain = b[i] != 0;
        if (plain) {
            PyObject* decoded = PyUnicode_DecodeUTF8(b, n, "surrogatepass");
            if (!decoded) {
                PyErr_Clear();
            } else {
                Ref t = Ref::steal(decoded);
                if (Ref doc = json_scan(t.get())) return doc;
            }
        }
    }
    return call_fn(loads, {text});
}

}  // namespace tv::family
