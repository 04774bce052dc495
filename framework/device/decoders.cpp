// Static decoders of the device facade: Python values in, the core of page1.hpp, records out.
#include "framework/device/kavrel.hpp"
#include "framework/device/page1.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

namespace {

namespace p1 = page1;

// Applies a Python number operation with a C integer on the right, so operands of other types keep
// their own behaviour and errors.
py::object number_op(PyObject* (*op)(PyObject*, PyObject*), py::handle value, long operand) {
    py::int_ rhs(operand);
    return steal_or_throw(op(value.ptr(), rhs.ptr()));
}

// The low eight bits of an integer, with Python's own error for anything else.
uint8_t low_octet(py::handle value) {
    // Shortcut for plain integers that fit 64 bits: 0x1FF gives 0xFF and -1 gives 255. Bools,
    // subclasses and larger values take the Python `&` below, which yields the same low bits.
    if (PyLong_CheckExact(value.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        if (!overflow) return static_cast<uint8_t>(v & 0xFF);
    }
    return static_cast<uint8_t>(number_op(PyNumber_And, value, 0xFF).cast<long>());
}

bool equals(py::handle value, long number) {
    py::int_ rhs(number);
    int r = PyObject_RichCompareBool(value.ptr(), rhs.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

py::dict pd_record(const p1::PdLength& pd, bool is_pd_in) {
    py::dict d;
    d["Type"] = pd.type;
    d["Byte Length"] = pd.byte_length;
    // Only the input record carries the SIO entry.
    if (is_pd_in) d["SIO Supported"] = py::bool_(pd.sio);
    return d;
}

// The three outcomes stay distinct for the caller: None for no cycle time, -1 for an invalid one,
// otherwise milliseconds as a float.
py::object cycle_ms(const p1::CycleTime& ct) {
    switch (ct.kind) {
        case p1::CycleTime::None: return py::none();
        case p1::CycleTime::Invalid: return py::int_(-1);
        default: return py::float_(ct.ms);
    }
}

py::str cycle_text(const p1::CycleTime& ct, py::handle value) {
    switch (ct.kind) {
        case p1::CycleTime::None: return py::str("none");
        case p1::CycleTime::Invalid:
            // Shows the whole value that was passed in, not the low octet that was decoded.
            return py::str("invalid (") + py::str(steal_or_throw(PyNumber_Index(value.ptr()))) + py::str(")");
        default: return py::str(p1::format_ms(ct.ms));
    }
}

p1::CycleTime decode_cycle(py::handle value) {
    // The multiplier and the time base come first, so that a value that is no integer fails there.
    uint8_t low = low_octet(value);
    // The zero test looks at the full value: 256 has a low octet of 0 but does not equal 0, so the
    // flag is false for it.
    return p1::decode_cycle_time(low, equals(value, 0));
}

py::object mseq_capability(py::handle octet, py::handle pd_in, py::handle pd_out) {
    return halvix_attr("parseMseqCapability")(octet, pd_in, pd_out);
}

py::object decode_octets(std::span<const uint8_t> page) {
    std::optional<p1::Page> p = p1::decode_page(page);
    // Thrown before page[1] and page[2] are read below, so those reads rely on `decode_page`
    // having accepted the page.
    if (!p) throw Error("IndexError", "index out of range");
    py::dict d;
    d["Device ID"] = p->device_id;
    d["Vendor ID"] = p->vendor_id;
    d["IO-Link Version ID"] = p->revision;
    d["Master Cycle Time"] = cycle_text(p->master_cycle, py::int_(page[1]));
    d["Min Cycle Time"] = cycle_text(p->min_cycle, py::int_(page[2]));
    d["Process Data Input Length"] = pd_record(p->pd_in, true);
    d["Process Data Output Length"] = pd_record(p->pd_out, false);
    d["Frame Capability"] =
        mseq_capability(py::int_(p->mseq_capability), py::int_(p->pd_in.byte_length), py::int_(p->pd_out.byte_length));
    // Record, input bytes, output bytes and master cycle time in milliseconds; `decode_sequence`
    // must return the same shape.
    return py::make_tuple(d, p->pd_in.byte_length, p->pd_out.byte_length, cycle_ms(p->master_cycle));
}

py::object item(py::handle seq, Py_ssize_t i) {
    py::int_ index(i);
    return steal_or_throw(PyObject_GetItem(seq.ptr(), index.ptr()));
}

// An identifier from page[first:last], big-endian; its elements must be octets, as for int.from_bytes.
py::object identifier(py::handle page, Py_ssize_t first, Py_ssize_t last) {
    py::object slice = steal_or_throw(PySlice_New(py::int_(first).ptr(), py::int_(last).ptr(), nullptr));
    py::object part = steal_or_throw(PyObject_GetItem(page.ptr(), slice.ptr()));
    py::object octets = steal_or_throw(PyObject_Bytes(part.ptr()));
    char* data = nullptr;
    Py_ssize_t n = 0;
    if (PyBytes_AsStringAndSize(octets.ptr(), &data, &n) < 0) throw py::error_already_set();
    // Up to seven octets fit the 64-bit sum below; a longer run is left to Python's unbounded
    // integers.
    if (n > 7) {
        // Only a sequence with odd slicing gets here.
        py::handle int_type(reinterpret_cast<PyObject*>(&PyLong_Type));
        return int_type.attr("from_bytes")(octets, "big");
    }
    unsigned long long v = 0;
    // Octets 1, 2, 3 give 0x010203, which is 66051, and no octets give 0. The cast keeps a `char`
    // of 0x80 or more from being sign-extended.
    for (Py_ssize_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(data[i]);
    return py::int_(v);
}

// Any other indexable page: each octet is decoded as the static decoders decode it.
py::object decode_sequence(py::handle page) {
    // Positions in the page: 1 and 2 cycle times, 3 frame capability, 4 revision, 5 and 6 process
    // data lengths, 7 to 8 vendor, 9 to 11 device.
    py::object in_octet = item(page, 5);
    py::tuple in = parse_pd_length(in_octet, true);
    py::object out_octet = item(page, 6);
    py::tuple out = parse_pd_length(out_octet, false);
    py::tuple master = parse_cycle_time_ms(item(page, 1));
    py::dict d;
    d["Device ID"] = identifier(page, 9, 12);
    d["Vendor ID"] = identifier(page, 7, 9);
    d["IO-Link Version ID"] = parse_iol_rev(item(page, 4));
    d["Master Cycle Time"] = master[1];
    d["Min Cycle Time"] = parse_cycle_time(item(page, 2));
    d["Process Data Input Length"] = in[0];
    d["Process Data Output Length"] = out[0];
    // Read back from the record, because the second item of the tuple from `parse_pd_length` is a
    // length in bits.
    py::object in_bytes = py::dict(in[0])["Byte Length"];
    py::object out_bytes = py::dict(out[0])["Byte Length"];
    d["Frame Capability"] = mseq_capability(item(page, 3), in_bytes, out_bytes);
    return py::make_tuple(d, in_bytes, out_bytes, master[0]);
}

}  // namespace

py::object encode_pd_length(py::handle pd_len, py::handle sio) {
    // 0, None and False all encode as 0, whatever `sio` says.
    if (!is_true(pd_len)) return py::int_(0);
    // Accepts integers only: a float such as 8.0 raises a TypeError instead of being rounded.
    py::object bits = steal_or_throw(PyNumber_Index(pd_len.ptr()));
    int overflow = 0;
    long long n = PyLong_AsLongLongAndOverflow(bits.ptr(), &overflow);
    // Checked before the cast to unsigned, which would turn a negative length into a huge one.
    if (overflow || n < 0 || n > 256)
        throw Error("ValueError", "process data length of " + str_of(py::str(bits)) +
                                      " bits: the length octet holds 0 to 256 bits");
    return py::int_(p1::encode_pd_length(static_cast<unsigned>(n), is_true(sio)));
}

py::object parse_pd_length(py::handle pd_len, bool is_pd_in) {
    p1::PdLength pd = p1::decode_pd_length(low_octet(pd_len));
    // The second item is in bits, while the record holds the type and the length in bytes.
    return py::make_tuple(pd_record(pd, is_pd_in), pd.bit_length);
}

py::object parse_cycle_time_ms(py::handle cycle_time) {
    p1::CycleTime ct = decode_cycle(cycle_time);
    // Number and text come from one decoding, so they agree.
    return py::make_tuple(cycle_ms(ct), cycle_text(ct, cycle_time));
}

py::object parse_cycle_time(py::handle cycle_time) { return cycle_text(decode_cycle(cycle_time), cycle_time); }

py::object parse_iol_rev(py::handle val) {
    // Integers and bools that fit 64 bits are formatted by the core; larger ones and other types
    // go through Python operators.
    if (PyLong_CheckExact(val.ptr()) || PyBool_Check(val.ptr())) {
        int overflow = 0;
        long long v = PyLong_AsLongLongAndOverflow(val.ptr(), &overflow);
        if (!overflow) return py::str(p1::revision_text(v));
    }
    // The high part is the major number and the low four bits the minor one: 0x11 gives "1.1".
    py::object major = number_op(PyNumber_Rshift, val, 4);
    py::object minor = number_op(PyNumber_And, val, 0x0F);
    return py::str(major) + py::str(".") + py::str(minor);
}

py::object to_str(py::handle obj) {
    if (PyUnicode_Check(obj.ptr())) return py::reinterpret_borrow<py::object>(obj);
    // Anything but a string must offer `decode()`; bytes are then read as UTF-8, Python's default.
    return obj.attr("decode")();
}

py::object parse_direct_parameter_page(py::handle page, py::handle sub_idx) {
    py::object p = py::reinterpret_borrow<py::object>(page);
    // A string stands for its code points, one element per character: "A" becomes [65]. The
    // resulting list then takes the path for general sequences.
    if (PyUnicode_Check(page.ptr())) {
        py::list points;
        for (py::handle ch : p) points.append(py::int_(PyUnicode_ReadChar(ch.ptr(), 0)));
        p = points;
    }
    // Sub-index 0 asks for the whole page. For any other value `page` holds the single parameter,
    // and only its first element is read.
    if (equals(sub_idx, 0)) {
        if (PyBytes_Check(p.ptr())) {
            auto* data = reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(p.ptr()));
            // No copy is needed here: bytes cannot change, and `p` keeps the object alive during
            // the decoding.
            return decode_octets({data, static_cast<size_t>(PyBytes_GET_SIZE(p.ptr()))});
        }
        if (PyByteArray_Check(p.ptr())) {
            // Copied first: the Python calls of the decoding may change the array.
            auto* data = reinterpret_cast<const uint8_t*>(PyByteArray_AS_STRING(p.ptr()));
            std::vector<uint8_t> copy(data, data + PyByteArray_GET_SIZE(p.ptr()));
            return decode_octets(copy);
        }
        return decode_sequence(p);
    }
    py::object x = item(p, 0);
    // Sub-indices count from 1, so each is one above the position in the full page: 2 and 3 are
    // the cycle times at page[1] and page[2].
    if (equals(sub_idx, 2) || equals(sub_idx, 3)) return parse_cycle_time(x);
    // A single octet says nothing about the process data lengths, so both are passed as 0.
    if (equals(sub_idx, 4)) return mseq_capability(x, py::int_(0), py::int_(0));
    if (equals(sub_idx, 5)) return parse_iol_rev(x);
    // Only the record is returned; the bit length is dropped.
    if (equals(sub_idx, 6)) return parse_pd_length(x, true)[py::int_(0)];
    if (equals(sub_idx, 7)) return parse_pd_length(x, false)[py::int_(0)];
    // Other sub-indices give the element undecoded.
    return x;
}

}  // namespace tv::framework
