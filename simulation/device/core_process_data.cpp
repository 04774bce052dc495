// Process data, digital and SIO input, status flags and device events of the simulated device core.
#include "simulation/device/sim_core.hpp"

namespace tv::sim {

namespace {

struct Names {
    PyObject* pd_in = interned("pdIn");
    PyObject* pd_index = interned("pdIndex");
    PyObject* di = interned("_digitalInput");
    PyObject* di_index = interned("diIndex");
    PyObject* pd_invalid = interned("pdInInvalid");
};

// Built on the first call, when the interpreter is running, and then shared by all cores.
const Names& names() {
    static const Names n;
    return n;
}

bool is_list(py::handle v) {
    static PyObject* fn = nullptr;
    if (!fn) fn = leak(halvix_attr("is_list"));
    Ref r = tv::call(fn, v);
    return is_true(r);
}

// A length of zero means the device has no input process data, so both setting and reading it are
// refused.
void check_pd_in(py::handle self) {
    if (to_ll(at(self, "pdInByteLength")) <= 0) throw Error("DriverException", "Process data in is not available");
}

void check_pd_out(py::handle self) {
    if (to_ll(at(self, "pdOutByteLength")) <= 0) throw Error("DriverException", "Process data out is not available");
}

// One read of a source by the read rule. A callable is called with the advanced index; a list or
// tuple steps through its elements and then holds the last; any other value is taken as it is.
struct ReadResult {
    Ref value;
    // The position after this read. read_rule does not store it; the caller has to write it back.
    long long index;
    // Tells the caller that the value came from a callable, which read_process_data expects to be
    // a pair.
    bool called;
};

// With the index starting at -1, three samples are read as elements 0, 1, 2, 2 and so on, while a
// callable gets 0, 1, 2, 3 without an upper end.
ReadResult read_rule(py::handle self, PyObject* source_name, PyObject* index_name) {
    Ref src = get_attr(self, source_name);
    long long idx = index_ll(get_attr(self, index_name));
    if (PyCallable_Check(src.get())) {
        ++idx;
        Ref arg = new_int(idx);
        Ref r = tv::call(src, arg);
        return {std::move(r), idx, true};
    }
    if (PyList_Check(src.get()) || PyTuple_Check(src.get())) {
        Py_ssize_t n = PySequence_Size(src.get());
        if (n < 0) throw py::error_already_set();
        // An empty sequence gives None and leaves the index where it was.
        if (n == 0) return {none_ref(), idx, false};
        if (idx < n - 1) ++idx;
        return {get_index(src, static_cast<Py_ssize_t>(idx)), idx, false};
    }
    return {std::move(src), idx, false};
}

}  // namespace

// Brings the input into the form of a list of samples. b"\x01" becomes a list of one sample, [1,
// 2] becomes one sample of two bytes, and [[1], [2]] becomes two samples of one byte each. The
// list is changed in place, so callers should pass one of their own.
py::object convert_pd_in_raw(py::handle pd_in) {
    Ref samples = Ref::borrow(pd_in);
    bool wrap = true;
    if (is_list(samples)) {
        Ref first = get_index(samples, 0);
        // The first element alone decides whether the list is one sample made of numbers or
        // already a list of samples.
        wrap = !(bytes_like(first) || is_list(first));
    }
    if (wrap) {
        Ref l = new_list();
        append(l, samples);
        samples = std::move(l);
    }
    Py_ssize_t n = PyObject_Length(samples.get());
    if (n < 0) throw py::error_already_set();
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref el = get_index(samples, i);
        Ref key = Ref::steal(PyLong_FromSsize_t(i));
        // A byte array is kept as the same object, so later changes by its owner show up in the
        // reads.
        if (PyByteArray_Check(el.get())) continue;
        if (bytes_like(el)) {
            // Any bytes-like sample (bytes, memoryview, array) is kept as a byte array of its own.
            Ref b = Ref::steal(PyByteArray_FromObject(el.get()));
            put_item(samples, key, b);
        } else if (is_list(el)) {
            Ref ints = new_list();
            Ref int_type = builtin("int");
            Ref items = Ref::steal(PySequence_List(el.get()));
            for (Py_ssize_t j = 0; j < PyList_GET_SIZE(items.get()); ++j) {
                Ref x = Ref::borrow(PyList_GET_ITEM(items.get(), j));
                // int() also accepts values such as 2.0 or "2". The bytes call below then raises
                // ValueError for numbers outside 0..255.
                Ref v = tv::call(int_type, x);
                append(ints, v);
            }
            Ref bytes_type = builtin("bytes");
            Ref b = tv::call(bytes_type, ints);
            put_item(samples, key, b);
        } else {
            Ref type = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(el.get())));
            throw Error("ValueError", "Invalid raw data type: " + text_of(type));
        }
    }
    return std::move(samples).object();
}

// Conversion comes before any attribute is set, so invalid data leaves the earlier source in
// place. Setting a source restarts the sequence.
void set_read_process_data(py::handle self, py::handle pd_in, py::handle invalid) {
    check_valid(self);
    check_pd_in(self);
    Ref source = Ref::borrow(pd_in);
    Ref flags = Ref::borrow(invalid);
    if (PyCallable_Check(source.get())) {
        // Only a starting value: a callable gives its own flag with each read, and
        // read_process_data stores it over this one.
        flags = bool_ref(false);
    } else {
        if (!source.is_none()) {
            // The caller's own list is left as it is.
            if (PyList_Check(source.get()) || PyTuple_Check(source.get()))
                source = Ref::steal(PySequence_List(source.get()));
            source = own(convert_pd_in_raw(source));
        }
        // Wrapped in a list so that status_pd_invalid can pick the flag by sample position; a
        // single flag then holds for all samples.
        if (!is_list(flags)) {
            Ref l = new_list();
            append(l, flags);
            flags = std::move(l);
        }
    }
    family::put_attr(self, "pdIn", source);
    family::put_attr(self, "pdInInvalid", flags);
    // -1 means that nothing has been read yet. The first read advances to 0.
    Ref start = new_int(-1);
    family::put_attr(self, "pdIndex", start);
}

py::object read_process_data(py::handle self) {
    check_valid(self);
    check_pd_in(self);
    ReadResult r = read_rule(self, names().pd_in, names().pd_index);
    Ref sample = std::move(r.value);
    if (r.called) {
        Ref items = Ref::steal(PySequence_Tuple(sample.get()));
        if (PyTuple_GET_SIZE(items.get()) != 2) throw Error("ValueError", "process data source must give (data, invalid)");
        sample = Ref::borrow(PyTuple_GET_ITEM(items.get(), 0));
        set_attr(self, names().pd_invalid, PyTuple_GET_ITEM(items.get(), 1));
    }
    // Stored only after a callable's result has passed the check, so a call that raised or gave
    // the wrong shape is repeated with the same index.
    Ref index = new_int(r.index);
    set_attr(self, names().pd_index, index);
    if (sample.is_none()) {
        Ref len = at(self, "pdInByteLength");
        // Given an integer, PyByteArray_FromObject makes that many zero bytes, so a missing sample
        // reads as zeros of the full input length.
        return steal_or_throw(PyByteArray_FromObject(len.get()));
    }
    // Refused because the conversion below would otherwise turn the number 5 into five zero bytes.
    if (PyLong_Check(sample.get())) throw Error("ValueError", "Invalid raw data type: <class 'int'>");
    return steal_or_throw(PyByteArray_FromObject(sample.get()));
}

// Reports the flag that belongs to the sample read last. Until the first read, the data counts as
// invalid.
py::object status_pd_invalid(py::handle self) {
    long long idx = to_ll(at(self, "pdIndex"));
    if (idx < 0) return py::bool_(true);
    Ref flags = at(self, "pdInInvalid");
    // A flag that is not a list or tuple of flags, such as the one a callable gave, holds as it
    // is. Text and bytes are sequences too, but are not meant to be indexed here.
    if (!PySequence_Check(flags.get()) || PyUnicode_Check(flags.get()) || is_bytes_like(flags))
        return std::move(flags).object();
    Py_ssize_t n = PySequence_Size(flags.get());
    if (n < 0) {
        PyErr_Clear();
        return py::none();
    }
    if (n == 0) return py::none();
    // Fewer flags than samples: the last flag holds for the rest.
    return get_index(flags, static_cast<Py_ssize_t>(idx < n ? idx : n - 1)).object();
}

py::object write_process_data(py::handle self, py::handle pd_out) {
    check_valid(self);
    check_pd_out(self);
    Ref data = Ref::borrow(pd_out);
    if (!PyBytes_Check(data.get())) {
        if (!is_bytes_like(data)) throw Error("DriverException", "Process data out requires bytes data");
        // Copied into bytes, so later changes to the caller's buffer do not reach the data handed
        // to the master.
        Bytes b = buffer_bytes(data);
        data = own(to_bytes(b));
    }
    long long expected = to_ll(at(self, "pdOutByteLength"));
    long long given = PyBytes_GET_SIZE(data.get());
    // The length must match exactly; nothing is padded or cut. With 2 bytes expected and 3 given,
    // the message says 16 and 24 bit.
    if (given != expected)
        throw Error("DriverException", "Process data out expects " + std::to_string(expected * 8) + " bit, data is " +
                                           std::to_string(given * 8) + " bit");
    Ref master = at(self, "master");
    if (master.is_none()) raise_named("SimNotPluggedinException");
    Ref mcore = at(master, "core");
    Ref pd_out_list = at(mcore, "pdOut");
    Ref port = at(self, "port");
    // The output goes directly into the master's list at this port; the core keeps no copy of its
    // own.
    put_item(pd_out_list, port, data);
    return py::int_(0);
}

py::object get_write_process_data(py::handle self) {
    check_pd_out(self);
    Ref master = at(self, "master");
    Ref port = at(self, "port"), stat = at(self, "stat");
    return call(master, "getWriteProcessData", port, stat).object();
}

// Changes only the second element of the port's status pair in the master; the first stays as it
// is.
py::object set_write_process_data_valid(py::handle self, py::handle valid) {
    check_valid(self);
    Ref master = at(self, "master");
    if (master.is_none()) raise_named("SimNotPluggedinException");
    Ref mcore = at(master, "core");
    Ref status = at(mcore, "evPdOutStatus");
    Ref port = at(self, "port");
    Ref pair = get_item(status, port);
    Ref one = new_int(1);
    put_item(pair, one, valid);
    return py::int_(0);
}

py::object transfer_process_data(py::handle self, py::handle pd_out) {
    check_valid(self);
    // The output goes first: if it is refused, the input is not read and its index does not
    // advance.
    write_process_data(self, pd_out);
    return read_process_data(self);
}

// Stores nothing itself: it returns the pair (source, -1) for the caller to keep. A list is
// converted element by element into a tuple, so [0, 1] gives ((0, 1), -1), ready for read_rule to
// step through.
py::object set_read_input(py::handle self, py::handle value, py::handle conv) {
    check_valid(self);
    Ref start = new_int(-1);
    // A callable is taken unconverted, so conv is never applied to its results.
    if (PyCallable_Check(value.ptr())) return tuple_of({value, start}).object();
    if (is_list(value)) {
        Ref out = new_list();
        Ref items = Ref::steal(PySequence_List(value.ptr()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            Ref x = Ref::borrow(PyList_GET_ITEM(items.get(), i));
            Ref v = tv::call(conv, x);
            append(out, v);
        }
        Ref t = Ref::steal(PyList_AsTuple(out.get()));
        return tuple_of({t, start}).object();
    }
    Ref v = tv::call(conv, value);
    return tuple_of({v, start}).object();
}

py::object read_input(py::handle self, bool sio) {
    check_valid(self);
    // SIO input shares source and index with the process data, so a read here also moves the
    // position for read_process_data. The digital input has its own pair.
    ReadResult r = sio ? read_rule(self, names().pd_in, names().pd_index) : read_rule(self, names().di, names().di_index);
    Ref index = new_int(r.index);
    set_attr(self, sio ? names().pd_index : names().di_index, index);
    if (r.value.is_none()) return py::int_(0);
    // SIO samples are normally bytes and are returned as one big-endian number: 01 00 gives 256.
    // An integer from a callable is passed on unchanged.
    if (sio && !PyLong_Check(r.value.get())) {
        Ref int_type = builtin("int");
        Ref order = new_str("big");
        return call(int_type, "from_bytes", r.value, order).object();
    }
    return std::move(r.value).object();
}

py::object int_val_function() {
    FunctionSpec spec;
    spec.name = "_intVal";
    spec.params = {"value"};
    return make_function(spec, [](Args& a) -> py::object {
        if (PyLong_Check(a[0].ptr())) return py::reinterpret_borrow<py::object>(a[0]);
        // Follows the rules of Python's int(), so unsuitable text raises ValueError.
        return steal_or_throw(PyNumber_Long(a[0].ptr()));
    });
}

py::object int_bytes_val_function() {
    FunctionSpec spec;
    spec.name = "_intBytesVal";
    spec.params = {"value"};
    return make_function(spec, [](Args& a) -> py::object {
        Ref v = PyLong_Check(a[0].ptr()) ? Ref::borrow(a[0]) : Ref::steal(PyNumber_Long(a[0].ptr()));
        Ref one = new_int(1);
        Ref order = new_str("big");
        // The value has to fit one byte: 1 gives b"\x01", while 256 or a negative number raises
        // OverflowError.
        return call(v, "to_bytes", one, order).object();
    });
}

py::object trigger_event(py::handle self, py::handle event, py::handle evtype, py::handle mode, py::handle source,
                         py::handle delay) {
    check_valid(self);
    // Has to come before the master is used, since a core that is not plugged in may have none.
    check_plugged_in(self);
    Ref master = at(self, "master");
    Ref port = at(self, "port");
    call(master, "triggerEvent", port, event, evtype, mode, source, delay);
    return py::none();
}

}  // namespace tv::sim
