#include "common/family/convert.hpp"

#include "common/errors.hpp"
#include "common/family/names.hpp"
#include "common/pyutil.hpp"

namespace tv::family {

double number_of(py::handle value, const char* what) {
    const double d = PyFloat_AsDouble(value.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw Error("TypeError", std::string(what) + " must be a number, not " + Py_TYPE(value.ptr())->tp_name);
    }
    return d;
}

void number_option(py::handle value, const char* key) {
    PyObject* v = value.ptr();
    if (v && !PyBool_Check(v) && !PyComplex_Check(v) && PyNumber_Check(v)) return;
    throw Error("TypeError", std::string("option ") + key + " must be a number, not " +
                                 (v ? Py_TYPE(v)->tp_name : "NULL"));
}

long long int_of(py::handle value, const char* what) {
    if (none(value)) throw Error("TypeError", std::string(what) + " must be an integer, not None");
    // An int subclass (an enum member, a bool) gives its value as `__index__` would, with no copy made.
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (overflow) throw Error("ValueError", std::string(what) + " out of range");
        return v;
    }
    if (!PyIndex_Check(value.ptr()))
        throw Error("TypeError", std::string(what) + " must be an integer, not " + Py_TYPE(value.ptr())->tp_name);
    Ref index = Ref::steal(PyNumber_Index(value.ptr()));
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
    if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) throw Error("ValueError", std::string(what) + " out of range");
    return v;
}

long long int_in(py::handle value, const char* what, long long lo, long long hi) {
    const long long v = int_of(value, what);
    if (v < lo || v > hi)
        throw Error("ValueError", std::string(what) + " out of range: " + std::to_string(v) + " (valid: " +
                                      std::to_string(lo) + ".." + std::to_string(hi) + ")");
    return v;
}

Bytes bytes_of(py::handle obj, const char* what) {
    if (none(obj) || !PyObject_CheckBuffer(obj.ptr()))
        throw Error("TypeError", std::string(what) + " must be a bytes-like object, not " +
                                     (obj ? Py_TYPE(obj.ptr())->tp_name : "NULL"));
    Py_buffer view;
    if (PyObject_GetBuffer(obj.ptr(), &view, PyBUF_SIMPLE) != 0) throw py::error_already_set();
    const auto* p = static_cast<const uint8_t*>(view.buf);
    Bytes out(p, p + view.len);
    PyBuffer_Release(&view);
    return out;
}

ByteSpan bytes_view(py::handle obj, Bytes& copied, const char* what) {
    if (obj && PyBytes_CheckExact(obj.ptr()))
        return ByteSpan(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(obj.ptr())),
                        static_cast<std::size_t>(PyBytes_GET_SIZE(obj.ptr())));
    copied = bytes_of(obj, what);
    return copied;
}

py::bytes to_bytes(ByteSpan b) { return py::reinterpret_steal<py::bytes>(bytes_ref(b).object().release()); }

Ref bytes_ref(ByteSpan b) {
    return Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(b.data()), b.size()));
}

py::object to_bytearray(ByteSpan b) {
    return Ref::steal(PyByteArray_FromStringAndSize(reinterpret_cast<const char*>(b.data()), b.size())).object();
}

Ref int_ref(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }

Ref float_ref(double v) { return Ref::steal(PyFloat_FromDouble(v)); }

void put(py::handle mapping, const char* key, py::handle value) {
    if (PyDict_SetItemString(mapping.ptr(), key, value.ptr()) < 0) throw py::error_already_set();
}

void put_attr(py::handle obj, const char* name, py::handle value) { set_attr(obj, attr_name(name), value); }

Ref text_ref(const std::string& text) {
    return Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
}

py::object int_le(ByteSpan b) {
    std::size_t n = b.size();
    while (n && b[n - 1] == 0) --n;
    if (n <= 8) {
        unsigned long long v = 0;
        for (std::size_t i = n; i-- > 0;) v = (v << 8) | b[i];
        return Ref::steal(PyLong_FromUnsignedLongLong(v)).object();
    }
    Ref data = bytes_ref(b.first(n));
    Ref order = Ref::steal(PyUnicode_FromString("little"));
    return call_method(py::handle(reinterpret_cast<PyObject*>(&PyLong_Type)), attr_name("from_bytes"), data, order)
        .object();
}

py::object int_be(ByteSpan b) {
    Bytes r(b.rbegin(), b.rend());
    return int_le(r);
}

std::string loose_text(py::handle v) {
    Ref text = Ref::steal(PyObject_Str(v.ptr()));
    Ref utf8 = Ref::steal(PyUnicode_AsEncodedString(text.get(), "utf-8", "backslashreplace"));
    return std::string(PyBytes_AS_STRING(utf8.get()), static_cast<size_t>(PyBytes_GET_SIZE(utf8.get())));
}

std::string address_of(py::handle driver) {
    PyObject* a = PyObject_GetAttr(driver.ptr(), attr_name("address"));
    if (!a) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return "";
    }
    Ref address = Ref::steal(a);
    return loose_text(address);
}

bool is_list(py::handle v) {
    PyObject* o = v.ptr();
    if (PyList_Check(o) || PyTuple_Check(o)) return true;
    if (o == Py_None || PyLong_Check(o) || PyFloat_Check(o) || PyUnicode_Check(o)) return false;
    Ref test = get_attr(halvix(), attr_name("is_list"));
    return is_true(call(test, v));
}

void require_master_address(py::handle address) {
    if (PyUnicode_Check(address.ptr())) return;
    Ref bridge_cls = framework_class("IoddMasterBridge");
    int is_bridge = PyObject_IsInstance(address.ptr(), bridge_cls.get());
    if (is_bridge < 0) throw py::error_already_set();
    Ref inner;
    if (is_bridge) {
        inner = get_attr(address, attr_name("address"));
        if (PyUnicode_Check(inner.get())) return;
        address = inner.handle();
    }
    PyErr_Format(PyExc_TypeError, "address must be str, not %.200s", Py_TYPE(address.ptr())->tp_name);
    throw py::error_already_set();
}

void could_not_open(py::handle error, py::handle target) {
    Ref address = Ref::borrow(target);
    if (!PyUnicode_Check(target.ptr())) {
        if (PyObject* inner = PyObject_GetAttr(target.ptr(), attr_name("address"))) address = Ref::steal(inner);
        else PyErr_Clear();
    }
    std::string text = loose_text(error);
    const std::string where = loose_text(address.handle());
    if (text.find(where) == std::string::npos) text += " (" + where + ")";
    throw Error("CouldNotOpenMasterException", text);
}

Ref framework_class(const char* name) {
    static PyObject* const module_name = attr_name("tarnvik.base._KavrelBase");
    Ref module = Ref::steal(PyImport_Import(module_name));
    return get_attr(module, attr_name(name));
}

}  // namespace tv::family
