#include "framework/device/kavrel.hpp"
#include "framework/device/common_drv.hpp"
#include "framework/bind.hpp"
#include "framework/enums/enums.hpp"

#include "common/pyutil.hpp"

namespace tv::framework {

using namespace params;

namespace {

struct Names {
    PyObject* master = interned("master");
    PyObject* port = interned("port");
    PyObject* stat = interned("stat");
    PyObject* connected = interned("connected");
};

const Names& names() {
    static const Names n;
    return n;
}


// master.<op>(port, ...) of a facade.
// The master's operation may give the GIL up: master and port are held as `Ref`s across it.
template <typename... H>
py::object forward(py::handle self, PyObject* op, const H&... args) {
    Ref master = get_attr(self, names().master);
    Ref port = get_attr(self, names().port);
    return call_method(master, op, {port.handle(), py::handle(args)...});
}

// An operation that passes its port and its own arguments to the master operation of the same name.
Impl forward_op(const char* op, size_t nargs, bool gives_none = false) {
    PyObject* name = interned(op);
    return [name, nargs, gives_none](Args& a) -> py::object {
        py::handle self = a[0];
        py::object r;
        switch (nargs) {
            case 0: r = forward(self, name); break;
            case 1: r = forward(self, name, a[1]); break;
            default: r = forward(self, name, a[1], a[2]); break;
        }
        return gives_none ? py::object(py::none()) : r;
    };
}

// An operation whose master counterpart takes no port.
Impl forward_plain(const char* op) {
    PyObject* name = interned(op);
    return [name](Args& a) -> py::object {
        Ref master = get_attr(a[0], names().master);
        return call_method(master, name);
    };
}

// A pin operation: connection check, then master.<op>(port, [value,] stat). Without a master the
// reads give 0 and the writes and output getters do nothing (writes) or give 0 (getters).
Impl pin_op(const char* op, bool with_value, bool is_write) {
    PyObject* name = interned(op);
    return [name, with_value, is_write](Args& a) -> py::object {
        py::handle self = a[0];
        check_facade_connected(self);
        if (getattr(self, names().master).is_none()) return is_write ? py::object(py::none()) : py::object(py::int_(0));
        py::object r = call_master_with_stat(self, name, with_value ? a[1] : py::handle());
        return is_write ? py::object(py::none()) : r;
    };
}

py::object init_facade(Args& a) {
    py::handle self = a[0], master = a[1], port = a[2], iodd = a[3], base = a[4];
    py::object base_drv = is_true(base) ? py::reinterpret_borrow<py::object>(base) : master.attr("baseDrv");
    self.attr("baseDrv") = base_drv;
    self.attr("master") = master;
    self.attr("port") = port;
    self.attr("iodd") = iodd;
    self.attr("_connectediodd") = py::none();
    self.attr("_connected") = false;
    self.attr("_isduSupport") = py::none();
    self.attr("_masterCycleTimeSec") = py::none();
    self.attr("vendorId") = 0;
    self.attr("deviceId") = 0;
    self.attr("pdInByteLength") = py::none();
    self.attr("pdOutByteLength") = py::none();
    self.attr("varPdStatus") = py::none();
    self.attr("_devIdent") = py::none();
    self.attr("_page1") = py::none();
    self.attr("stat") = base_driver_class().attr("globalStat").attr("getDevStatistics")(self);
    return py::none();
}

// Page-1 data read through the master, or the four values handed in; nothing changes unless all are usable.
// Connect runs it in user threads, and the read and the time-out update call into Python: `Ref`s across them.
py::object connect_read_page1(Args& a) {
    py::handle self = a[0];
    Ref data;
    if (a.nvarargs() > 0) {
        data = Ref::from(a.varargs());
    } else {
        static PyObject* op = interned("readPage1");
        Ref master = get_attr(self, names().master);
        Ref port = get_attr(self, names().port);
        Ref iodd = get_attr(self, interned("iodd"));
        data = call_method(master, op, port, iodd);
    }
    Ref it = Ref::steal(PyObject_GetIter(data.get()));
    std::vector<Ref> v;
    while (PyObject* item = PyIter_Next(it.get())) {
        v.push_back(Ref::steal(item));
        if (v.size() > 4) {
            PyErr_SetString(PyExc_ValueError, "too many values to unpack (expected 4)");
            throw py::error_already_set();
        }
    }
    if (PyErr_Occurred()) throw py::error_already_set();
    if (v.size() < 4) {
        PyErr_Format(PyExc_ValueError, "not enough values to unpack (expected 4, got %zu)", v.size());
        throw py::error_already_set();
    }
    const Ref& page1 = v[0];
    const Ref& cycle_ms = v[3];
    if (page1.is_none()) {
        Ref port = get_attr(self, names().port);
        Ref text = Ref::steal(PyObject_Str(port.get()));
        Ref msg = Ref::steal(PyUnicode_FromFormat("No direct parameter page 1 from the device at port %U", text.get()));
        raise_named("DriverException", {msg});
    }
    auto page1_item = [&](py::handle map, const char* key) {
        Ref k = Ref::steal(PyUnicode_FromString(key));
        return Ref::steal(PyObject_GetItem(map.ptr(), k.get()));
    };
    setattr(self, interned("_page1"), page1);
    setattr(self, interned("pdInByteLength"), v[1]);
    setattr(self, interned("pdOutByteLength"), v[2]);
    setattr(self, interned("vendorId"), page1_item(page1, "Vendor ID"));
    setattr(self, interned("deviceId"), page1_item(page1, "Device ID"));
    {
        Ref frame = page1_item(page1, "Frame Capability");
        setattr(self, interned("_isduSupport"), page1_item(frame, "IsduSupport"));
    }
    if (!cycle_ms.is_none()) {
        Ref thousand = Ref::steal(PyFloat_FromDouble(1000.0));
        Ref secs = Ref::steal(PyNumber_TrueDivide(cycle_ms.get(), thousand.get()));
        setattr(self, interned("_masterCycleTimeSec"), secs);
        Ref factor = Ref::steal(PyLong_FromLong(232));
        Ref floor = Ref::steal(PyNumber_Multiply(factor.get(), secs.get()));
        static PyObject* update = interned("_updateTimeout");
        call_method(self, update, floor);
    }
    return py::none();
}

// Forwards the stream start with the facade's port; the master's result is not passed on.
// Only `Ref`s across the master's start, which gives the GIL up.
py::object stream_start(Args& a) {
    py::handle self = a[0];
    Ref master = get_attr(self, names().master);
    Ref port = get_attr(self, names().port);
    std::vector<PyObject*> argv = {master.get(), port.get()};
    for (size_t i = 1; i <= 11; ++i) argv.push_back(a[i].ptr());
    Ref kwnames, values;
    {
        py::dict kwargs = a.kwargs();
        Ref keys = Ref::steal(PyDict_Keys(kwargs.ptr()));
        kwnames = Ref::steal(PySequence_Tuple(keys.get()));
        values = Ref::steal(PyDict_Values(kwargs.ptr()));
    }
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i) argv.push_back(PyList_GET_ITEM(values.get(), i));
    static PyObject* op = interned("streamProcessDataStart");
    Ref::steal(PyObject_VectorcallMethod(op, argv.data(), 13,
                                         PyTuple_GET_SIZE(kwnames.get()) == 0 ? nullptr : kwnames.get()));
    return py::none();
}

Impl cached(const char* field) {
    return [field](Args& a) -> py::object { return a[0].attr(field); };
}

}  // namespace

void check_facade_connected(py::handle self) {
    if (!is_true(call_method(self, names().connected))) raise_named("NotConnectedException");
}

py::object call_master_with_stat(py::handle self, PyObject* op, py::handle value) {
    // `Ref`s across the master's operation, which may give the GIL up.
    Ref master = get_attr(self, names().master);
    Ref port = get_attr(self, names().port), stat = get_attr(self, names().stat);
    return value ? call_method(master, op, {port, value, stat}) : call_method(master, op, {port, stat});
}

void bind_device(py::module_& m) {
    ClassBuilder c(m, "Kavrel", {});
    add_event_enums(c, m);
    const auto S = OpKind::Static;
    py::object ident_indexes = py::module_::import("builtins").attr("range")(16, 25);
    const Impl abs = abstract();
    std::vector<Op> ops = {
        {"__init__", {"master", "port", "iodd", n("baseDrv")}, OpKind::Method, init_facade},
        {"encodePdLength", {"pdLen", f("sio")}, S, [](Args& a) { return encode_pd_length(a[0], a[1]); }},
        {"parsePdLength", {"pdLen", f("isPdIn")}, S,
         [](Args& a) { return parse_pd_length(a[0], is_true(a[1])); }},
        {"parseCycleTime", {"cycleTime"}, S, [](Args& a) { return parse_cycle_time(a[0]); }},
        {"parseCycleTimeMs", {"cycleTime"}, S, [](Args& a) { return parse_cycle_time_ms(a[0]); }},
        {"parseIolRev", {"val"}, S, [](Args& a) { return parse_iol_rev(a[0]); }},
        {"toStr", {"obj"}, S, [](Args& a) { return to_str(a[0]); }},
        {"parseDirectParameterPage", {"page", zero("subIdx")}, S,
         [](Args& a) { return parse_direct_parameter_page(a[0], a[1]); }},
        {"connected", {}, OpKind::Method, abs},
        {"isStreamingActive", {}, OpKind::Method, forward_op("isStreamingActive", 0)},
        {"hasIolink", {f("diag")}, OpKind::Method, abs},
        {"disconnect", {n("options"), n("iodd")}, OpKind::Method, abs},
        {"connect", {n("options"), n("iodd")}, OpKind::Method, abs},
        {"isValid", {}, OpKind::Method, forward_plain("isValid")},
        {"getDeviceInfo", {arg("identIndexes") = ident_indexes, n("data")}, OpKind::Method,
         [](Args& a) -> py::object {
             static PyObject* op = interned("getDeviceInfo");
             Ref iodd = get_attr(a[0], interned("iodd"));
             // A device made without an iodd reads with the master's default logger, the host object's.
             Ref logger = iodd.is_none() ? Ref::borrow(Py_None) : get_attr(iodd, interned("_logger"));
             return forward(a[0], op, a[1], logger.handle());
         }},
        {"getCachedDevIdent", {}, OpKind::Method, cached("_devIdent")},
        {"getCachedPage1", {}, OpKind::Method, cached("_page1")},
        {"getMasterInfo", {}, OpKind::Method,
         [](Args& a) -> py::object {
             Ref master = get_attr(a[0], names().master);
             if (master.is_none()) return py::none();
             return call_method(master, "getMasterInfo");
         }},
        {"read", {"index", zero("subIdx"), t("simAccessRightsCheck"), n("data")}, OpKind::Method, abs},
        {"write", {"index", "subIdx", "data", t("simAccessRightsCheck"), t("simWriteValueCheck")}, OpKind::Method,
         abs},
        {"readProcessData", {}, OpKind::Method, abs},
        {"writeProcessData", {"pdOut"}, OpKind::Method, abs},
        {"transferProcessData", {"pdOut"}, OpKind::Method, abs},
        {"getWriteProcessData", {}, OpKind::Method, abs},
        {"setWriteProcessDataValid", {"pdValid"}, OpKind::Method, abs},
        {"readDigitalInput", {}, OpKind::Method, pin_op("readDigitalInput", false, false)},
        {"writeDigitalOutput", {"value"}, OpKind::Method, pin_op("writeDigitalOutput", true, true)},
        {"getWriteDigitalOutput", {}, OpKind::Method, pin_op("getWriteDigitalOutput", false, false)},
        {"readSioInput", {}, OpKind::Method, pin_op("readSioInput", false, false)},
        {"writeSioOutput", {"value"}, OpKind::Method, pin_op("writeSioOutput", true, true)},
        {"getWriteSioOutput", {}, OpKind::Method, pin_op("getWriteSioOutput", false, false)},
        {"streamProcessDataGetNumErrors", {}, OpKind::Method, forward_plain("streamProcessDataGetNumErrors")},
        {"streamProcessDataStart",
         {n("filename"), arg("sampleTimeMs") = 100, n("timedSampling"), n("iodd"), arg("format") = "", f("append"),
          n("plot"), n("callback"), f("matlabFieldNaming"), n("readNamedValues"), n("maxPlotRows"),
          varkw("plotFigKwArgs")},
         OpKind::Method, stream_start},
        {"getStreamTable", {}, OpKind::Method, forward_plain("getStreamTable")},
        {"streamProcessDataEstimatedTime", {zero("maxNumber"), zero("maxDurationSecs")}, OpKind::Method,
         forward_op("streamProcessDataEstimatedTime", 2)},
        {"streamProcessDataStop", {zero("maxNumber"), zero("maxDurationSecs")}, OpKind::Method,
         forward_op("streamProcessDataStop", 2)},
        {"readEvent", {}, OpKind::Method, forward_op("readEvent", 0)},
        {"getStatusEventAvailable", {}, OpKind::Method, forward_op("getStatusEventAvailable", 0)},
        {"getStatusPdInvalid", {}, OpKind::Method, forward_op("getStatusPdInvalid", 0)},
        {"getEventCollectionSize", {}, OpKind::Method, forward_op("getEventCollectionSize", 0)},
        {"setEventCollectionSize", {"size"}, OpKind::Method, forward_op("setEventCollectionSize", 1)},
        {"getEventCollection", {}, OpKind::Method, forward_op("getEventCollection", 0)},
        {"clearEventCollection", {}, OpKind::Method, forward_op("clearEventCollection", 0, true)},
        {"getEventCallback", {}, OpKind::Method, forward_op("getEventCallback", 0)},
        {"setEventCallback", {n("callback"), n("iodd")}, OpKind::Method, forward_op("setEventCallback", 2, true)},
        {"hasIsduSupport", {}, OpKind::Method, cached("_isduSupport")},
        {"_connectReadPage1", {varargs("args")}, OpKind::Method, connect_read_page1},
        {"_updateTimeout", {"minTimeout"}, OpKind::Method, abs},
        {"driverName", {}, OpKind::Class,
         [](Args& a) -> py::object { return a[0].attr("getBaseDriverType")().attr("driverName")(); }},
        {"getBaseDriverType", {}, S, abs},
        {"getMasterDriverType", {}, S, abs},
    };
    add_ops(c, ops, not_yet());
    c.finish();
}

}  // namespace tv::framework
