// Module versions, file hash and the namespace of XML root elements.
#include "utility/records/helpers.hpp"

#include <string>

namespace tv::utility::records {

namespace {

// The part "{...}" at the start of a name, as the pattern "\{.*\}" matches it
// (its "." stops at a line break); empty when there is none.
py::str namespace_part(py::handle name) {
    if (!PyUnicode_Check(name.ptr())) {
        py::object m = global("re").attr("match")(py::str("\\{.*\\}"), name);
        return m.is_none() ? py::str("") : py::str(m.attr("group")(0));
    }
    Py_ssize_t n = PyUnicode_GetLength(name.ptr());
    if (n == 0 || PyUnicode_ReadChar(name.ptr(), 0) != '{') return py::str("");
    Py_ssize_t end = 1;
    while (end < n && PyUnicode_ReadChar(name.ptr(), end) != '\n') ++end;
    for (Py_ssize_t i = end - 1; i >= 1; --i) {
        if (PyUnicode_ReadChar(name.ptr(), i) == '}')
            return py::reinterpret_steal<py::str>(steal_or_throw(PyUnicode_Substring(name.ptr(), 0, i + 1)).release());
    }
    return py::str("");
}

}  // namespace

py::object check_module_version(Args& a) {
    py::handle mod = a[0], min_version = a[1];
    py::object version = mod.attr("__version__");
    py::object parse = global("packaging").attr("version").attr("parse");
    py::object found = parse(version), wanted = parse(min_version);
    int lower = PyObject_RichCompareBool(found.ptr(), wanted.ptr(), Py_LT);
    if (lower < 0) throw py::error_already_set();
    if (!lower) return py::none();
    py::str message = py::str("Minimum required {} version is {}. Found: {}")
                          .format(mod.attr("__name__"), min_version, version);
    py::print(message);
    PyErr_SetObject(PyExc_RuntimeError, message.ptr());
    throw py::error_already_set();
}

py::object get_module_versions(Args& a) {
    py::object metadata = global("importlib").attr("metadata");
    py::object version_of = metadata.attr("version");
    py::object not_found = metadata.attr("PackageNotFoundError");
    std::string report;
    auto add_line = [&report](py::handle name, py::handle version) {
        report += str_of(py::str(name)) + " = " + str_of(py::str(version)) + "\n";
    };
    py::object it = steal_or_throw(PyObject_GetIter(a[0].ptr()));
    while (PyObject* raw = PyIter_Next(it.ptr())) {
        py::object item = py::reinterpret_steal<py::object>(raw);
        if (!is_true(item)) continue;
        if (PyUnicode_Check(item.ptr())) {
            try {
                add_line(item, version_of(item));
            } catch (py::error_already_set& e) {
                if (!e.matches(not_found)) throw;
            }
            continue;
        }
        py::object name = item.attr("__name__");
        static PyObject* version_name = tv::interned("__version__");
        if (tv::hasattr(item, version_name)) {
            add_line(name, item.attr("__version__"));
            continue;
        }
        py::object version = py::str("unknown");
        try {
            version = version_of(name);
        } catch (py::error_already_set& e) {
            if (!e.matches(not_found)) throw;
        }
        add_line(name, version);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    return py::str(report);
}

py::object file_sha256(Args& a) {
    require_path(a[0], "filename");
    py::object file = py::module_::import("io").attr("open")(a[0], "rb");
    py::object digest;
    try {
        py::object hash = global("hashlib").attr("sha256")();
        py::object read = file.attr("read"), update = hash.attr("update");
        for (;;) {
            py::object block = read(a[1]);
            if (PyObject_Length(block.ptr()) == 0) break;
            update(block);
        }
        digest = hash.attr("digest")();
    } catch (py::error_already_set& e) {
        // The file is closed before the error goes on; a failing close must not hide it.
        try {
            file.attr("close")();
        } catch (py::error_already_set&) {
        }
        throw;
    }
    file.attr("close")();
    return digest;
}

py::object get_root_namespace(Args& a) { return namespace_part(a[0].attr("tag")); }

py::object get_root_schema(Args& a) {
    py::object attrib = a[0].attr("attrib");
    for (py::handle name : attrib) {
        py::str ns = namespace_part(name);
        py::object expected = ns + py::str("schemaLocation");
        if (name.equal(expected)) return ns;
    }
    return py::str("");
}

}  // namespace tv::utility::records
