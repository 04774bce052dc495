#include "common/pyutil.hpp"
#include "framework/master/master_driver.hpp"

namespace tv::framework {

py::object host_logger(py::handle iodd) {
    // Interned names and the registry class kept: timer callbacks look the logger up at every period.
    static PyObject* const iodd_name = interned("iodd");
    static PyObject* const logger_name = interned("_logger");
    static PyObject* registry = nullptr;
    py::object host = py::reinterpret_borrow<py::object>(iodd);
    if (!host || host.is_none() || !is_true(host)) {
        if (!registry) registry = leak(halvix_attr("CommonDriverManager"));
        host = getattr(registry, iodd_name);
    }
    if (host.is_none()) return py::none();
    py::object logger = getattr_or_null(host, logger_name);
    return logger ? logger : py::none();
}

py::str text_of(std::initializer_list<py::handle> parts) {
    py::list pieces;
    for (py::handle part : parts) pieces.append(py::str(part));
    return py::str("").attr("join")(pieces);
}

void fail(const char* cls, py::handle message) { raise_named(cls, {message}); }

bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::str error_text(py::error_already_set& e) { return py::str(e.value()); }

void sleep_seconds(double secs) {
    // Plain references: a thread ended at interpreter exit may be unwound out of the sleep.
    static PyObject* name = interned("sleep");
    PyObject* time = PyImport_ImportModule("time");
    if (!time) throw py::error_already_set();
    PyObject* arg = PyFloat_FromDouble(secs);
    PyObject* argv[] = {time, arg};
    PyObject* r = arg ? PyObject_VectorcallMethod(name, argv, 2, nullptr) : nullptr;
    Py_XDECREF(arg);
    Py_DECREF(time);
    if (!r) throw py::error_already_set();
    Py_DECREF(r);
}

std::vector<Op> event_op_rows() {
    using namespace params;
    return {
        {"getEventCallback", {n("port")}},
        {"setEventCallback", {n("port"), n("callback"), n("iodd")}},
        {"getEventCollectionSize", {n("port")}},
        {"setEventCollectionSize", {"port", "size"}},
        {"getEventCollection", {n("port")}},
        {"clearEventCollection", {n("port")}},
        {"registerWaitEvent",
         {"port", n("eventcode"), n("drvmode"), n("drvsource"), n("iodd"), n("command"), n("args"), n("kwargs")}},
        {"getWaitEvent", {"ports"}},
        {"popWaitEvent", {"ports"}},
        {"getWaitEventRet", {"ports"}},
        {"execWaitEventCommand", {"ports"}},
    };
}

}  // namespace tv::framework
