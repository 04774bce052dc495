// Dictionary key renaming, MATLAB field names and the MATLAB argument conversion.
#include "common/errors.hpp"
#include "utility/records/field_names.hpp"
#include "utility/records/helpers.hpp"

#include <string>

namespace tv::utility::records {

namespace {

std::u32string to_u32(py::handle text) {
    Py_UCS4* data = PyUnicode_AsUCS4Copy(text.ptr());
    if (!data) throw py::error_already_set();
    std::u32string out(reinterpret_cast<const char32_t*>(data), static_cast<size_t>(PyUnicode_GetLength(text.ptr())));
    PyMem_Free(data);
    return out;
}

py::str from_u32(const std::u32string& text) {
    PyObject* s = PyUnicode_FromKindAndData(PyUnicode_4BYTE_KIND, text.data(), static_cast<Py_ssize_t>(text.size()));
    return py::reinterpret_steal<py::str>(steal_or_throw(s).release());
}

// The (key, value) pairs of a dictionary or of any object with an item view.
py::object items_of(py::handle d) { return d.attr("items")(); }

py::object pair_item(py::handle pair, Py_ssize_t i) { return steal_or_throw(PySequence_GetItem(pair.ptr(), i)); }

// Stores every pair of `d` under the key that `rename` gives, in iteration order.
template <typename Rename>
py::dict rebuild(py::handle d, Rename rename) {
    py::object items = items_of(d);
    py::dict out;
    for (py::handle pair : items) {
        py::object key = rename(pair_item(pair, 0));
        if (PyDict_SetItem(out.ptr(), key.ptr(), pair_item(pair, 1).ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

// Python's int() of a float: truncation, with its errors for NaN and infinity.
py::object float_to_int(py::handle f) { return steal_or_throw(PyNumber_Long(f.ptr())); }

// Converts the floats of a list in place, one by one, so a failure keeps what was done.
void convert_list_in_place(py::handle list) {
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(list.ptr()); ++j) {
        py::object x = py::reinterpret_borrow<py::object>(PyList_GET_ITEM(list.ptr(), j));
        if (PyFloat_Check(x.ptr())) {
            py::object v = float_to_int(x);
            if (PyList_SetItem(list.ptr(), j, v.release().ptr()) < 0) throw py::error_already_set();
        }
    }
}

// A nested sequence that can't be changed in place: a list to put in its place when it
// holds floats, or null.
py::object convert_other_nested(py::handle element) {
    py::list members = py::reinterpret_steal<py::list>(steal_or_throw(PySequence_List(element.ptr())).release());
    bool had_float = false;
    for (Py_ssize_t j = 0; j < PyList_GET_SIZE(members.ptr()); ++j) {
        py::handle x = PyList_GET_ITEM(members.ptr(), j);
        if (PyFloat_Check(x.ptr())) {
            had_float = true;
            members[j] = float_to_int(x);
        }
    }
    if (had_float) return members;
    return {};
}

}  // namespace

py::object dict_rename(Args& a) {
    py::handle old_names = a[1], new_names = a[2];
    return rebuild(a[0], [&](py::handle key) -> py::object {
        Py_ssize_t pos = PySequence_Index(old_names.ptr(), key.ptr());
        if (pos < 0) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyErr_Clear();
            return py::reinterpret_borrow<py::object>(key);
        }
        return steal_or_throw(PyObject_GetItem(new_names.ptr(), py::int_(pos).ptr()));
    });
}

py::object dict_rename_capitals(Args& a) {
    return rebuild(a[0], [](py::handle key) -> py::object {
        if (!PyUnicode_Check(key.ptr())) {
            py::object first = steal_or_throw(PyObject_GetItem(key.ptr(), py::int_(0).ptr()));
            first.attr("upper");
            throw py::type_error("expected string or bytes-like object, got '" +
                                 std::string(Py_TYPE(key.ptr())->tp_name) + "'");
        }
        if (PyUnicode_GetLength(key.ptr()) == 0) throw py::index_error("string index out of range");
        py::object first = steal_or_throw(PyUnicode_Substring(key.ptr(), 0, 1)).attr("upper")();
        std::u32string rest = to_u32(key).substr(1);
        return first + from_u32(split_capitals(rest));
    });
}

py::object dict_replace(Args& a) {
    py::handle old_text = a[1], new_text = a[2], strip = a[3];
    const bool stripping = is_true(strip);
    return rebuild(a[0], [&](py::handle key) -> py::object {
        py::object k = py::reinterpret_borrow<py::object>(key);
        if (stripping) k = k.attr("strip")(strip);
        return k.attr("replace")(old_text, new_text);
    });
}

py::object matlab_convert(Args& a) {
    py::object args = py::reinterpret_borrow<py::object>(a[0]);
    py::object original = args;
    auto writable = [&]() {
        if (PyTuple_Check(args.ptr())) args = steal_or_throw(PySequence_List(args.ptr()));
    };
    py::object it = steal_or_throw(PyObject_GetIter(original.ptr()));
    Py_ssize_t i = 0;
    for (; PyObject* raw = PyIter_Next(it.ptr()); ++i) {
        py::object element = py::reinterpret_steal<py::object>(raw);
        if (PyFloat_Check(element.ptr())) {
            writable();
            py::object v = float_to_int(element);
            if (PyObject_SetItem(args.ptr(), py::int_(i).ptr(), v.ptr()) < 0) throw py::error_already_set();
        } else if (PyList_Check(element.ptr())) {
            convert_list_in_place(element);
        } else if (is_standard_array(element)) {
            // The new list takes the array's place before its members are converted.
            writable();
            py::object members = steal_or_throw(PySequence_List(element.ptr()));
            if (PyObject_SetItem(args.ptr(), py::int_(i).ptr(), members.ptr()) < 0) throw py::error_already_set();
            convert_list_in_place(members);
        } else if (is_list(element)) {
            py::object replacement = convert_other_nested(element);
            if (replacement) {
                writable();
                if (PyObject_SetItem(args.ptr(), py::int_(i).ptr(), replacement.ptr()) < 0)
                    throw py::error_already_set();
            }
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (PyList_Check(args.ptr())) return steal_or_throw(PySequence_Tuple(args.ptr()));
    return args;
}

bool is_matlab_naming(py::handle naming) {
    py::object lower = naming.attr("lower")();
    if (!lower.equal(py::str("original")) && !lower.equal(py::str("matlab")))
        throw tv::Error("VarneloException", "Invalid record field naming: " + str_of(py::str(naming)));
    return !lower.equal(py::str("original"));
}

py::object is_matlab_naming_fn(Args& a) { return py::bool_(is_matlab_naming(a[0])); }

py::object convert_to_ascii_fn(Args& a) {
    py::handle name = a[0];
    if (PyUnicode_CheckExact(name.ptr())) return from_u32(to_ascii(to_u32(name)));
    // Anything else answers with its own replace (or fails for lack of one).
    py::object out = py::reinterpret_borrow<py::object>(name);
    for (const AsciiSpelling& s : kAsciiSpellings) {
        py::object letter = steal_or_throw(PyUnicode_FromOrdinal(static_cast<int>(s.letter)));
        out = out.attr("replace")(letter, py::str(s.ascii));
    }
    return out;
}

py::object convert_matlab_field_name(py::handle name, bool index, bool dot) {
    py::object text;
    if (PyTuple_Check(name.ptr()) && PyTuple_GET_SIZE(name.ptr()) == 2 &&
        !PyUnicode_Check(PyTuple_GET_ITEM(name.ptr(), 0))) {
        py::handle first = PyTuple_GET_ITEM(name.ptr(), 0), second = PyTuple_GET_ITEM(name.ptr(), 1);
        text = py::str("index_{}_{}").format(first, second);
    } else if (PyUnicode_Check(name.ptr())) {
        text = py::reinterpret_borrow<py::object>(name);
    } else {
        text = py::str(name);
    }
    return from_u32(matlab_field_name(to_u32(text), index, dot));
}

py::object convert_matlab_field_name_fn(Args& a) {
    return convert_matlab_field_name(a[0], is_true(a[2]), is_true(a[3]));
}

py::object dict_matlab_replace(py::handle dict, bool index, bool dot) {
    py::object items = items_of(dict);
    RecursionGuard guard(" in _dictMatlabReplace");
    py::dict out;
    for (py::handle pair : items) {
        py::object value = pair_item(pair, 1);
        if (PyDict_Check(value.ptr())) value = dict_matlab_replace(value, index, dot);
        py::object key = convert_matlab_field_name(pair_item(pair, 0), index, dot);
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    }
    return out;
}

py::object dict_matlab_replace_fn(Args& a) { return dict_matlab_replace(a[0], is_true(a[1]), is_true(a[2])); }

}  // namespace tv::utility::records
