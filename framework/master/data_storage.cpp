/*
 * Converts the data-storage object list between bytes and Python containers. Decoding yields a
 * list of (index, subindex) pairs in stream order plus a nested dict, index first and subindex
 * second; encoding takes the same two shapes and looks each pair up in the dict. Arguments are
 * checked here and passed to the codec as plain numbers and byte spans, so the buffers behind
 * those spans must stay open until the codec's result has been copied. The codec's C++ exceptions
 * are turned into Python ones at this boundary.
 */
#include "common/pyutil.hpp"
#include "framework/master/ds_codec.hpp"
#include "framework/master/master_driver.hpp"

#include <climits>

namespace tv::framework {

namespace {

// Sets the error with the text object as its value, then throws so that C++ frames unwind before
// Python sees the error.
[[noreturn]] void raise_text(PyObject* type, py::handle text) {
    PyErr_SetObject(type, text.ptr());
    throw py::error_already_set();
}

[[noreturn]] void pack_error(const char* text) { raise_text(fw().attr("struct").attr("error").ptr(), py::str(text)); }

// The test is Python equality with a str, so any other spelling or type that does not compare
// equal ends in the ValueError.
ds::ByteOrder order_of_name(py::handle endian) {
    if (py::str("big").equal(endian)) return ds::ByteOrder::Big;
    if (py::str("little").equal(endian)) return ds::ByteOrder::Little;
    throw Error("ValueError", "byteorder must be either 'little' or 'big'");
}

// The packing format of the index field: an unsigned 16-bit integer in either byte order.
ds::ByteOrder order_of_format(py::handle endian) {
    if (!PyUnicode_Check(endian.ptr()) && !PyBytes_Check(endian.ptr()))
        throw Error("TypeError", "Struct() argument 1 must be a str or bytes object, not " +
                                     std::string(Py_TYPE(endian.ptr())->tp_name));
    py::str format(endian);
    // In struct's format language "!" means network order, which is big-endian, so it shares the
    // branch of ">".
    if (format.equal(py::str(">H")) || format.equal(py::str("!H"))) return ds::ByteOrder::Big;
    if (format.equal(py::str("<H"))) return ds::ByteOrder::Little;
    pack_error("index format must be \">H\" or \"<H\"");
}

// The result keeps the object's buffer open for as long as it lives. Items wider than one byte and
// more than one dimension are refused, since callers treat the memory as one flat run of bytes.
py::buffer_info bytes_view(py::handle obj, const char* what) {
    if (!PyObject_CheckBuffer(obj.ptr()))
        raise_text(PyExc_TypeError,
                   py::str(std::string(what) + ", not '" + Py_TYPE(obj.ptr())->tp_name + "'"));
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(obj).request();
    if (info.itemsize != 1 || info.ndim > 1) throw Error("TypeError", std::string(what) + " of single bytes");
    return info;
}

// Borrows only: the span is valid no longer than the buffer_info it comes from.
std::span<const uint8_t> span_of(const py::buffer_info& info) {
    return {static_cast<const uint8_t*>(info.ptr), static_cast<std::size_t>(info.size)};
}

py::object decode_ds(Args& a) {
    py::handle dsbytes = a[0], endian = a[1];
    py::buffer_info view = bytes_view(dsbytes, "a bytes-like object is required");
    const bool as_bytearray = PyByteArray_Check(dsbytes.ptr());
    py::list index_list;
    py::dict dsdata;
    // Empty input returns before the byte order is looked at, so no value of `endian` is rejected
    // in that case.
    if (view.size == 0) return py::make_tuple(index_list, dsdata);
    std::vector<ds::Entry> entries;
    try {
        // The entries point into `view`, which lives to the end of the function; the loop below
        // copies their bytes into Python objects.
        entries = ds::decode(span_of(view), order_of_name(endian));
    } catch (ds::TooShort& e) {
        fail("DriverException", py::str(e.what()));
    } catch (ds::Truncated&) {
        raise_text(PyExc_IndexError, py::str("index out of range"));
    }
    for (const ds::Entry& e : entries) {
        const char* data = reinterpret_cast<const char*>(e.data.data());
        const auto size = static_cast<Py_ssize_t>(e.data.size());
        // Values follow the input's type: a bytearray gives bytearrays, any other buffer gives
        // bytes.
        py::object value = as_bytearray ? steal_or_throw(PyByteArray_FromStringAndSize(data, size))
                                        : steal_or_throw(PyBytes_FromStringAndSize(data, size));
        py::int_ index(e.index), subindex(e.subindex);
        // Entries with the same index share one inner dict. A repeated (index, subindex) pair
        // overwrites the earlier value but is still listed twice in index_list.
        py::object subs = dsdata.attr("get")(index);
        if (subs.is_none()) {
            subs = py::dict();
            dsdata[index] = subs;
        }
        subs[subindex] = value;
        index_list.append(py::make_tuple(index, subindex));
    }
    return py::make_tuple(index_list, dsdata);
}

// Converts through `__index__`. A number too large for long long is clamped instead of wrapped:
// 2**70 becomes LLONG_MAX, which the codec's range check then rejects.
long long field_value(py::handle value) {
    if (!PyLong_Check(value.ptr())) {
        if (!PyIndex_Check(value.ptr())) pack_error("required argument is not an integer");
    }
    py::object number = steal_or_throw(PyNumber_Index(value.ptr()));
    int overflow = 0;
    long long v = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow) return overflow > 0 ? LLONG_MAX : LLONG_MIN;
    return v;
}

// The two items of an index-list element, unpacked as `index, subidx = pair` would.
std::pair<py::object, py::object> unpack_pair(py::handle pair) {
    PyObject* it = PyObject_GetIter(pair.ptr());
    if (!it) {
        PyErr_Clear();
        raise_text(PyExc_TypeError,
                   py::str(std::string("cannot unpack non-iterable ") + Py_TYPE(pair.ptr())->tp_name + " object"));
    }
    py::object iter = py::reinterpret_steal<py::object>(it);
    py::object items[3];
    int count = 0;
    // Asks for a third item just to tell two from too many, so even an endless iterator is left
    // after three steps.
    while (count < 3) {
        PyObject* next = PyIter_Next(iter.ptr());
        if (!next) break;
        items[count++] = py::reinterpret_steal<py::object>(next);
    }
    // PyIter_Next returns null both at the end and on an error; only the error indicator tells
    // them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    if (count > 2) throw Error("ValueError", "too many values to unpack (expected 2)");
    if (count < 2)
        throw Error("ValueError", "not enough values to unpack (expected 2, got " + std::to_string(count) + ")");
    return {items[0], items[1]};
}

// Gathers all keys and buffers first, then encodes in one go. For example, the pair (0x10, 1) with
// data b"ab" and format ">H" gives the bytes 00 10 01 02 61 62.
py::object encode_ds(Args& a) {
    py::handle index_list = a[0], dsdata = a[1];
    const ds::ByteOrder order = order_of_format(a[2]);
    // Keeps every buffer open until the function returns, because the entries handed to the codec
    // only point into them.
    std::vector<py::buffer_info> views;
    std::vector<std::pair<long long, long long>> keys;
    py::object iter = steal_or_throw(PyObject_GetIter(index_list.ptr()));
    while (PyObject* raw = PyIter_Next(iter.ptr())) {
        py::object pair = py::reinterpret_steal<py::object>(raw);
        auto [index, subindex] = unpack_pair(pair);
        // Looks up with the pair's own objects, before they are converted to numbers, so a failed
        // lookup is reported ahead of a bad number.
        py::object data = dsdata[index][subindex];
        long long i = field_value(index), s = field_value(subindex);
        if (i == 0) throw Error("ValueError", "Data storage index 0 cannot be encoded");
        views.push_back(bytes_view(data, "can't concat to bytes: a bytes-like object is required"));
        keys.emplace_back(i, s);
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    std::vector<ds::Entry> entries;
    entries.reserve(keys.size());
    // views[k] and keys[k] were pushed in the same pass and belong to the same pair.
    for (std::size_t k = 0; k < keys.size(); ++k) entries.push_back({keys[k].first, keys[k].second, span_of(views[k])});
    std::vector<uint8_t> out;
    try {
        out = ds::encode(entries, order);
    } catch (ds::PackError& e) {
        pack_error(e.what());
    }
    return py::bytes(reinterpret_cast<const char*>(out.data()), out.size());
}

}  // namespace

void add_data_storage_ops(OpBodies& b) {
    b["_decodeDS"] = {decode_ds};
    b["_encodeDS"] = {encode_ds};
}

}  // namespace tv::framework
