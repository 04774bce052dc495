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

const Names& names() {
    static const Names n;
    return n;
}

bool is_list(py::handle v) {
    static PyObject* fn = nullptr;
    if (!fn) fn = leak(halvix_attr("is_list"));
    return truthy(steal_or_throw(PyObject_CallOneArg(fn, v.ptr())));
}

void check_pd_in(py::handle self) {
    if (to_ll(self.attr(nm("pdInByteLength"))) <= 0) throw Error("DriverException", "Process data in is not available");
}

void check_pd_out(py::handle self) {
    if (to_ll(self.attr(nm("pdOutByteLength"))) <= 0) throw Error("DriverException", "Process data out is not available");
}

// One read of a source by the read rule. A callable is called with the advanced index; a list or
// tuple steps through its elements and then holds the last; any other value is taken as it is.
// The callable may run Python code on a timer thread, so only plain references live across it.
struct ReadResult {
    py::object value;
    long long index;
    bool called;
};

ReadResult read_rule(py::handle self, PyObject* source_name, PyObject* index_name) {
    PyObject* src = PyObject_GetAttr(self.ptr(), source_name);
    if (!src) throw py::error_already_set();
    PyObject* idx_obj = PyObject_GetAttr(self.ptr(), index_name);
    if (!idx_obj) {
        Py_DECREF(src);
        throw py::error_already_set();
    }
    long long idx = PyLong_AsLongLong(idx_obj);
    Py_DECREF(idx_obj);
    if (idx == -1 && PyErr_Occurred()) {
        Py_DECREF(src);
        throw py::error_already_set();
    }
    if (PyCallable_Check(src)) {
        ++idx;
        PyObject* arg = PyLong_FromLongLong(idx);
        PyObject* r = arg ? PyObject_CallOneArg(src, arg) : nullptr;
        Py_XDECREF(arg);
        Py_DECREF(src);
        return {steal_or_throw(r), idx, true};
    }
    py::object s = py::reinterpret_steal<py::object>(src);
    if (PyList_Check(src) || PyTuple_Check(src)) {
        Py_ssize_t n = PySequence_Size(src);
        if (n == 0) return {py::none(), idx, false};
        if (idx < n - 1) ++idx;
        return {s[py::int_(idx)], idx, false};
    }
    return {s, idx, false};
}

}  // namespace

py::object convert_pd_in_raw(py::handle pd_in) {
    py::object samples = py::reinterpret_borrow<py::object>(pd_in);
    bool wrap = true;
    if (is_list(samples)) {
        py::object first = samples[py::int_(0)];
        wrap = !(PyBytes_Check(first.ptr()) || PyByteArray_Check(first.ptr()) || is_list(first));
    }
    if (wrap) samples = py::list(py::make_tuple(samples));
    Py_ssize_t n = py::len(samples);
    for (Py_ssize_t i = 0; i < n; ++i) {
        py::object el = samples[py::int_(i)];
        if (PyByteArray_Check(el.ptr())) continue;
        if (PyBytes_Check(el.ptr())) {
            samples[py::int_(i)] = steal_or_throw(PyByteArray_FromObject(el.ptr()));
        } else if (is_list(el)) {
            py::list ints;
            for (py::handle x : el) ints.append(builtin("int")(x));
            samples[py::int_(i)] = builtin("bytes")(ints);
        } else {
            throw Error("ValueError", "Invalid raw data type: " + py::str(py::type::handle_of(el)).cast<std::string>());
        }
    }
    return samples;
}

void set_read_process_data(py::handle self, py::handle pd_in, py::handle invalid) {
    check_valid(self);
    check_pd_in(self);
    py::object source = py::reinterpret_borrow<py::object>(pd_in);
    py::object flags = py::reinterpret_borrow<py::object>(invalid);
    if (PyCallable_Check(source.ptr())) {
        flags = py::bool_(false);
    } else {
        if (!source.is_none()) {
            // The caller's own list is left as it is.
            if (PyList_Check(source.ptr()) || PyTuple_Check(source.ptr())) source = steal_or_throw(PySequence_List(source.ptr()));
            source = convert_pd_in_raw(source);
        }
        if (!is_list(flags)) flags = py::list(py::make_tuple(flags));
    }
    self.attr(nm("pdIn")) = source;
    self.attr(nm("pdInInvalid")) = flags;
    self.attr(nm("pdIndex")) = -1;
}

py::object read_process_data(py::handle self) {
    check_valid(self);
    check_pd_in(self);
    ReadResult r = read_rule(self, names().pd_in, names().pd_index);
    py::object sample = r.value;
    if (r.called) {
        py::object items = steal_or_throw(PySequence_Tuple(r.value.ptr()));
        py::tuple pair = py::reinterpret_borrow<py::tuple>(items);
        if (pair.size() != 2) throw Error("ValueError", "process data source must give (data, invalid)");
        sample = pair[0];
        setattr(self, names().pd_invalid, pair[1]);
    }
    setattr(self, names().pd_index, py::int_(r.index));
    if (sample.is_none()) return steal_or_throw(PyByteArray_FromObject(self.attr(nm("pdInByteLength")).ptr()));
    if (PyLong_Check(sample.ptr())) throw Error("ValueError", "Invalid raw data type: <class 'int'>");
    return steal_or_throw(PyByteArray_FromObject(sample.ptr()));
}

py::object status_pd_invalid(py::handle self) {
    long long idx = to_ll(self.attr(nm("pdIndex")));
    if (idx < 0) return py::bool_(true);
    py::object flags = self.attr(nm("pdInInvalid"));
    if (!PySequence_Check(flags.ptr()) || PyUnicode_Check(flags.ptr()) || is_bytes_like(flags)) return flags;
    Py_ssize_t n = PySequence_Size(flags.ptr());
    if (n < 0) {
        PyErr_Clear();
        return py::none();
    }
    if (n == 0) return py::none();
    // Fewer flags than samples: the last flag holds for the rest.
    return flags[py::int_(idx < n ? idx : n - 1)];
}

py::object write_process_data(py::handle self, py::handle pd_out) {
    check_valid(self);
    check_pd_out(self);
    py::object data = py::reinterpret_borrow<py::object>(pd_out);
    if (PyByteArray_Check(data.ptr()) || PyMemoryView_Check(data.ptr())) data = builtin("bytes")(data);
    if (!PyBytes_Check(data.ptr())) throw Error("DriverException", "Process data out requires bytes data");
    long long expected = to_ll(self.attr(nm("pdOutByteLength")));
    long long given = PyBytes_GET_SIZE(data.ptr());
    if (given != expected)
        throw Error("DriverException", "Process data out expects " + std::to_string(expected * 8) + " bit, data is " +
                                           std::to_string(given * 8) + " bit");
    py::object master = self.attr(nm("master"));
    if (master.is_none()) raise_halvix("SimNotPluggedinException");
    master.attr(nm("core")).attr(nm("pdOut"))[self.attr(nm("port"))] = data;
    return py::int_(0);
}

py::object get_write_process_data(py::handle self) {
    check_pd_out(self);
    return call(self.attr(nm("master")), "getWriteProcessData", self.attr(nm("port")), self.attr(nm("stat")));
}

py::object set_write_process_data_valid(py::handle self, py::handle valid) {
    check_valid(self);
    py::object master = self.attr(nm("master"));
    if (master.is_none()) raise_halvix("SimNotPluggedinException");
    master.attr(nm("core")).attr(nm("evPdOutStatus"))[self.attr(nm("port"))][py::int_(1)] = valid;
    return py::int_(0);
}

py::object transfer_process_data(py::handle self, py::handle pd_out) {
    check_valid(self);
    write_process_data(self, pd_out);
    return read_process_data(self);
}

py::object set_read_input(py::handle self, py::handle value, py::handle conv) {
    check_valid(self);
    py::object v = py::reinterpret_borrow<py::object>(value);
    if (PyCallable_Check(v.ptr())) return py::make_tuple(v, -1);
    py::object fn = py::reinterpret_borrow<py::object>(conv);
    if (is_list(v)) {
        py::list out;
        for (py::handle x : v) out.append(fn(x));
        return py::make_tuple(py::tuple(out), -1);
    }
    return py::make_tuple(fn(v), -1);
}

py::object read_input(py::handle self, bool sio) {
    check_valid(self);
    ReadResult r = sio ? read_rule(self, names().pd_in, names().pd_index) : read_rule(self, names().di, names().di_index);
    setattr(self, sio ? names().pd_index : names().di_index, py::int_(r.index));
    py::object v = r.value;
    if (v.is_none()) return py::int_(0);
    if (sio && !PyLong_Check(v.ptr())) return builtin("int").attr(nm("from_bytes"))(v, "big");
    return v;
}

py::object int_val_function() {
    FunctionSpec spec;
    spec.name = "_intVal";
    spec.params = {"value"};
    return make_function(spec, [](Args& a) -> py::object {
        if (PyLong_Check(a[0].ptr())) return py::reinterpret_borrow<py::object>(a[0]);
        return builtin("int")(a[0]);
    });
}

py::object int_bytes_val_function() {
    FunctionSpec spec;
    spec.name = "_intBytesVal";
    spec.params = {"value"};
    return make_function(spec, [](Args& a) -> py::object {
        py::object v = PyLong_Check(a[0].ptr()) ? py::reinterpret_borrow<py::object>(a[0]) : builtin("int")(a[0]);
        return v.attr(nm("to_bytes"))(1, "big");
    });
}

py::object trigger_event(py::handle self, py::handle event, py::handle evtype, py::handle mode, py::handle source,
                         py::handle delay) {
    check_valid(self);
    check_plugged_in(self);
    call(self.attr(nm("master")), "triggerEvent", self.attr(nm("port")), event, evtype, mode, source, delay);
    return py::none();
}

}  // namespace tv::sim
