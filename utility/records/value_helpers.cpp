#include "common/class_builder.hpp"
#include "common/family/bytes.hpp"
#include "common/family/json.hpp"
#include "common/errors.hpp"
#include "utility/bind.hpp"
#include "utility/records/helpers.hpp"

#include <cstdio>
#include <string>

namespace tv::utility {

namespace records {

py::object global(const char* name) { return tv::halvix_attr(name); }

py::object json_text(py::handle value) { return family::json_text(value).object(); }

bool is_halvix_error(const py::error_already_set& exc, const char* cls) { return exc.matches(global(cls)); }

py::object undef_if_none(py::handle obj) {
    if (obj.is_none()) return py::str("undefined");
    return py::reinterpret_borrow<py::object>(obj);
}

bool is_standard_array(py::handle obj) {
    int r = PyObject_IsInstance(obj.ptr(), global("array").attr("array").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

bool is_list(py::handle obj) {
    PyObject* o = obj.ptr();
    if (PyList_Check(o) || PyTuple_Check(o) || PySet_Check(o) || PyRange_Check(o) || PyMemoryView_Check(o))
        return true;
    if (o == Py_None || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o) || PyBytes_Check(o) ||
        PyDict_Check(o))
        return false;
    if (is_standard_array(obj)) return true;
    py::object np = global("np");
    if (np.is_none()) return false;
    int r = PyObject_IsInstance(o, np.attr("ndarray").ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

}  // namespace records

namespace {

using namespace records;

py::object equals(Args& a) { return steal_or_throw(PyObject_RichCompare(a[0].ptr(), a[1].ptr(), Py_EQ)); }
py::object notequals(Args& a) { return steal_or_throw(PyObject_RichCompare(a[0].ptr(), a[1].ptr(), Py_NE)); }

// Appends one element written with the format "02X".
void append_hex(std::string& out, PyObject* item) {
    if (PyLong_CheckExact(item)) {
        unsigned long long v = PyLong_AsUnsignedLongLong(item);
        if (!(v == static_cast<unsigned long long>(-1) && PyErr_Occurred())) {
            char buf[24];
            std::snprintf(buf, sizeof buf, "%02llX", v);
            out += buf;
            return;
        }
        PyErr_Clear();  // negative or wider than 64 bits: Python's own formatting below
    }
    py::object hex_format = py::str("02X");
    py::object text = steal_or_throw(PyObject_Format(item, hex_format.ptr()));
    Py_ssize_t n = 0;
    const char* s = PyUnicode_AsUTF8AndSize(text.ptr(), &n);
    if (!s) throw py::error_already_set();
    out.append(s, static_cast<size_t>(n));
}

// The hex texts of the elements of `arr`, each followed by `delim` but the last.
std::string hex_join(py::handle arr, const std::string& delim) {
    std::string out;
    PyObject* o = arr.ptr();
    if (PyBytes_CheckExact(o) || PyByteArray_CheckExact(o)) {
        const auto* p = reinterpret_cast<const unsigned char*>(PyBytes_CheckExact(o) ? PyBytes_AS_STRING(o)
                                                                                       : PyByteArray_AS_STRING(o));
        Py_ssize_t n = PyBytes_CheckExact(o) ? PyBytes_GET_SIZE(o) : PyByteArray_GET_SIZE(o);
        return family::hex({p, static_cast<std::size_t>(n)}, delim);
    }
    py::object it = steal_or_throw(PyObject_GetIter(o));
    bool first = true;
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        if (!first) out += delim;
        first = false;
        append_hex(out, item.ptr());
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return out;
}

py::object to_hex(Args& a) {
    py::str body(hex_join(a[0], ""));
    return steal_or_throw(PyUnicode_Concat(a[1].ptr(), body.ptr()));
}

py::object to_hex_delim(Args& a) {
    py::handle delim = a[1];
    if (!PyUnicode_Check(delim.ptr())) {
        // Let the delimiter's own join report what it does not accept.
        py::list parts;
        py::object it = steal_or_throw(PyObject_GetIter(a[0].ptr()));
        while (PyObject* raw = PyIter_Next(it.ptr())) {
            py::object item = py::reinterpret_steal<py::object>(raw);
            std::string s;
            append_hex(s, item.ptr());
            parts.append(py::str(s));
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return delim.attr("join")(parts);
    }
    return py::str(hex_join(a[0], str_of(delim)));
}

py::object undef_if_none_fn(Args& a) { return undef_if_none(a[0]); }

long dict_depth(PyObject* d) {
    if (!PyDict_Check(d)) return 0;
    RecursionGuard guard(" in dict_depth");
    py::object values = PyDict_CheckExact(d) ? steal_or_throw(PyDict_Values(d))
                                             : py::reinterpret_borrow<py::object>(d).attr("values")();
    long deepest = 0;
    for (py::handle v : values) {
        long depth = dict_depth(v.ptr());
        if (depth > deepest) deepest = depth;
    }
    return 1 + deepest;
}

py::object dict_depth_fn(Args& a) { return py::int_(dict_depth(a[0].ptr())); }

py::object format_exception(Args&) {
    py::object traceback = global("traceback");
    py::list entries;
    // The stack down to the caller's caller: the caller shows up in the traceback itself.
    PyFrameObject* frame = PyEval_GetFrame();
    if (frame) {
        py::object back = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(frame)).attr("f_back");
        if (!back.is_none()) entries = traceback.attr("format_stack")(back);
    }
    py::tuple info = global("sys").attr("exc_info")();
    for (py::handle e : traceback.attr("format_tb")(info[2])) entries.append(e);
    for (py::handle e : traceback.attr("format_exception_only")(info[0], info[1])) entries.append(e);
    py::str text = py::str("Traceback (most recent call last):\n") + py::str("").attr("join")(entries);
    Py_ssize_t n = PyUnicode_GetLength(text.ptr());
    return steal_or_throw(PyUnicode_Substring(text.ptr(), 0, n > 0 ? n - 1 : 0));
}

py::object is_list_fn(Args& a) { return py::bool_(is_list(a[0])); }

// A list-like value whose elements all pass `accept`.
template <typename Accept>
bool all_elements(py::handle obj, Accept accept) {
    if (!is_list(obj)) return false;
    py::object it = steal_or_throw(PyObject_GetIter(obj.ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        bool ok = accept(raw);
        Py_DECREF(raw);
        if (!ok) return false;
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return true;
}

py::object is_int_list(Args& a) {
    return py::bool_(all_elements(a[0], [](PyObject* x) { return PyLong_Check(x) || PyFloat_Check(x); }));
}

py::object is_str_list(Args& a) {
    return py::bool_(all_elements(a[0], [](PyObject* x) { return PyUnicode_Check(x) != 0; }));
}

py::object is_list_none(Args& a) { return py::bool_(a[0].is_none() || is_list(a[0])); }

Py_ssize_t find_text(py::handle text, py::handle part, Py_ssize_t start) {
    Py_ssize_t r = PyUnicode_Find(text.ptr(), part.ptr(), start, PY_SSIZE_T_MAX, 1);
    if (r == -2) throw py::error_already_set();
    return r;
}

Py_ssize_t index_value(py::handle v) {
    py::object i = steal_or_throw(PyNumber_Index(v.ptr()));
    Py_ssize_t r = PyLong_AsSsize_t(i.ptr());
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    return r;
}

// Runs out of lines with None rather than an index error.
py::object find_line_data(Args& a) {
    py::handle lines = a[0], name = a[1], prefix = a[3], suffix = a[4];
    const Py_ssize_t add_lines = index_value(a[2]);
    const Py_ssize_t max_lines = index_value(a[5]);
    const Py_ssize_t count = PyObject_Length(lines.ptr());
    if (count < 0) throw py::error_already_set();
    const Py_ssize_t prefix_len = PyObject_Length(prefix.ptr());
    if (prefix_len < 0) throw py::error_already_set();
    auto line_at = [&](Py_ssize_t idx) { return steal_or_throw(PyObject_GetItem(lines.ptr(), py::int_(idx).ptr())); };
    for (Py_ssize_t i = 0; i < count - add_lines; ++i) {
        if (i >= count) return py::none();
        if (find_text(line_at(i), name, 0) < 0) continue;
        const Py_ssize_t c = i + add_lines;
        for (Py_ssize_t k = 0; k < max_lines; ++k) {
            if (c + k >= count) return py::none();
            py::object text = line_at(c + k);
            Py_ssize_t pos = find_text(text, prefix, 0);
            if (pos < 0) continue;
            const Py_ssize_t start = pos + prefix_len;
            for (Py_ssize_t n = 0; n < max_lines; ++n) {
                Py_ssize_t end = find_text(text, suffix, start);
                if (end >= 0) return steal_or_throw(PyUnicode_Substring(text.ptr(), start, end)).attr("strip")();
                if (c + k + 1 + n >= count) return py::none();
                text = steal_or_throw(PyUnicode_Concat(text.ptr(), line_at(c + k + 1 + n).ptr()));
            }
        }
    }
    return py::none();
}

}  // namespace

void bind_value_helpers(py::module_& m) {
    struct Fn {
        const char* name;
        std::vector<Param> params;
        Impl impl;
    };
    const std::vector<Fn> fns = {
        {"checkModuleVersion", {"mod", "minVersion"}, check_module_version},
        {"equals", {"obj1", "obj2"}, equals},
        {"notequals", {"obj1", "obj2"}, notequals},
        {"toHex", {"arr", arg("pre") = "0x"}, to_hex},
        {"toHexDelim", {"arr", arg("delim") = ""}, to_hex_delim},
        {"undefIfNone", {"obj"}, undef_if_none_fn},
        {"dict_depth", {"d"}, dict_depth_fn},
        {"postUrl", {"url", varkw()}, post_url},
        {"readUrl", {"url", arg("method") = "GET", varkw()}, read_url},
        {"postUrlNoException", {"url", varkw()}, post_url_no_exception},
        {"readUrlNoException", {"url", arg("method") = "GET", varkw()}, read_url_no_exception},
        {"format_exception", {"e"}, format_exception},
        {"is_list", {"obj"}, is_list_fn},
        {"is_int_list", {"obj"}, is_int_list},
        {"is_str_list", {"obj"}, is_str_list},
        {"is_list_none", {"obj"}, is_list_none},
        {"matlabConvert", {"args"}, matlab_convert},
        {"isMatlabNaming", {"recordFieldNaming"}, is_matlab_naming_fn},
        {"find_line_data", {"lines", "name", "addLines", "prefix", "suffix", arg("maxLines") = 3}, find_line_data},
        {"filesha256", {"filename", arg("blockSize") = 1048576}, file_sha256},
        {"getRootNamespace", {"element"}, get_root_namespace},
        {"getRootSchema", {"element"}, get_root_schema},
        {"getModuleVersions", {"modules"}, get_module_versions},
        {"parseMseqCapability", {"mSeqCap", "pdIn", "pdOut"}, parse_mseq_capability},
        {"dictRename", {"adict", "old", "new"}, dict_rename},
        {"dictRenameCapitals", {"adict"}, dict_rename_capitals},
        {"dictReplace", {"adict", "old", "new", arg("strip") = py::none()}, dict_replace},
        {"_convertToAscii", {"aName"}, convert_to_ascii_fn},
        {"_dictMatlabReplace", {"aDict", arg("index") = false, arg("dot") = false}, dict_matlab_replace_fn},
        {"_convertMatlabFieldName", {"aName", arg("subIdx") = py::none(), arg("index") = false, arg("dot") = false},
         convert_matlab_field_name_fn},
    };
    for (const auto& f : fns) def_function(m, f.name, f.params, f.impl);
}

}  // namespace tv::utility
