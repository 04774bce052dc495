#include "common/family/http_wait.hpp"

#include "common/errors.hpp"
#include "common/family/names.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tv::family {

namespace {

constexpr double hw_unbounded = std::numeric_limits<double>::infinity();

Ref hw_attr(const char* module, const char* name) {
    Ref m = Ref::steal(PyImport_ImportModule(module));
    return Ref::steal(PyObject_GetAttrString(m.get(), name));
}

// A plain number of seconds, or none.
std::optional<double> hw_number(PyObject* v) {
    if (!v || v == Py_None || PyBool_Check(v) || !(PyFloat_Check(v) || PyLong_Check(v))) return std::nullopt;
    const double s = PyFloat_AsDouble(v);
    if (s == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    if (std::isnan(s)) return std::nullopt;
    return std::max(0.0, s);
}

std::optional<double> hw_member_number(py::handle obj, const char* name) {
    Ref v = Ref::steal(PyObject_GetAttrString(obj.ptr(), name));
    if (!v) {
        PyErr_Clear();
        return std::nullopt;
    }
    return hw_number(v.get());
}

}  // namespace

double http_attempt_seconds(py::handle timeout) {
    if (std::optional<double> s = hw_number(timeout.ptr())) return *s;
    if (timeout.is_none() || PyFloat_Check(timeout.ptr()) || PyLong_Check(timeout.ptr())) return hw_unbounded;
    // A Timeout: its total bounds an attempt, else the longer of its two phases.
    if (std::optional<double> total = hw_member_number(timeout, "total")) return *total;
    const std::optional<double> c = hw_member_number(timeout, "connect_timeout"),
                                r = hw_member_number(timeout, "read_timeout");
    if (!c || !r) return hw_unbounded;
    return std::max(*c, *r);
}

namespace {

// Whether the policy retries a request of `method` whose reply did not come (urllib3 retries a read error only for
// the methods it lets through).
bool hw_retries_method(py::handle policy, py::handle method) {
    Ref allowed = Ref::steal(PyObject_GetAttrString(policy.ptr(), "allowed_methods"));
    if (!allowed) {
        PyErr_Clear();
        return true;
    }
    const int any = PyObject_IsTrue(allowed.get());
    if (any < 0) throw py::error_already_set();
    if (!any || !PyUnicode_Check(method.ptr())) return true;
    Ref upper = Ref::steal(PyObject_CallMethod(method.ptr(), "upper", nullptr));
    const int in = PySequence_Contains(allowed.get(), upper.get());
    if (in < 0) throw py::error_already_set();
    return in == 1;
}

}  // namespace

double http_attempts(py::handle retries, py::handle method) {
    if (retries.ptr() == Py_False) return 1.0;
    if (PyLong_Check(retries.ptr()) && !PyBool_Check(retries.ptr())) return 1.0 + std::max(0.0, *hw_number(retries.ptr()));
    // A Retry: a read that times out counts against its total and its reads.
    Ref total = Ref::steal(PyObject_GetAttrString(retries.ptr(), "total"));
    if (!total) {
        PyErr_Clear();
        return hw_unbounded;
    }
    if (total.get() == Py_False || !hw_retries_method(retries, method)) return 1.0;
    double least = hw_unbounded;
    if (std::optional<double> t = hw_number(total.get())) least = *t;
    if (std::optional<double> r = hw_member_number(retries, "read")) least = std::min(least, *r);
    return 1.0 + least;
}

bool http_retried(py::handle retries, py::handle method) {
    if (retries.ptr() == Py_False) return false;
    if (PyLong_Check(retries.ptr())) return true;
    Ref total = Ref::steal(PyObject_GetAttrString(retries.ptr(), "total"));
    if (!total) {
        PyErr_Clear();
        return true;
    }
    return total.get() != Py_False && hw_retries_method(retries, method);
}

namespace {

Ref hw_pool_of(py::handle driver, const Ref& url) {
    Ref manager = Ref::steal(PyObject_GetAttrString(driver.ptr(), "_http"));
    Ref pool;
    if (manager && !manager.is_none()) pool = Ref::steal(PyObject_CallMethod(manager.get(), "connection_from_url", "O", url.get()));
    if (!pool) PyErr_Clear();
    return pool;
}

}  // namespace

double http_request_seconds(py::handle driver, py::handle address, const char* method, py::handle timeout) {
    const int given = PyObject_IsTrue(timeout.ptr());
    if (given < 0) throw py::error_already_set();
    if (given) return http_attempt_seconds(timeout);
    Ref url = Ref::steal(PyUnicode_FromFormat("http://%S", address.ptr()));
    Ref pool = hw_pool_of(driver, url);
    if (!pool) return hw_unbounded;
    Ref own = Ref::steal(PyObject_GetAttrString(pool.get(), "timeout"));
    Ref retries = Ref::steal(PyObject_GetAttrString(pool.get(), "retries"));
    if (!own || !retries) {
        PyErr_Clear();
        return hw_unbounded;
    }
    Ref name = Ref::steal(PyUnicode_FromString(method));
    return http_attempt_seconds(own) * http_attempts(retries, name);
}

void http_timed_out(py::handle pool, py::handle url, bool retried) {
    Ref text = Ref::steal(PyUnicode_FromString("Read timed out. (the call's time ran out while it waited for the "
                                               "master, which other calls kept busy)"));
    Ref read_cls = hw_attr("urllib3.exceptions", "ReadTimeoutError");
    Ref error = Ref::steal(PyObject_CallFunctionObjArgs(read_cls.get(), pool.ptr(), url.ptr(), text.get(), nullptr));
    if (!error) throw py::error_already_set();
    if (retried) {
        Ref max_cls = hw_attr("urllib3.exceptions", "MaxRetryError");
        Ref outer = Ref::steal(PyObject_CallFunctionObjArgs(max_cls.get(), pool.ptr(), url.ptr(), error.get(), nullptr));
        if (!outer) throw py::error_already_set();
        PyException_SetCause(outer.get(), Py_NewRef(error.get()));
        error = std::move(outer);
    }
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(error.get())), error.get());
    throw py::error_already_set();
}

void http_timed_out_at(py::handle driver, py::handle address, const char* method, py::handle timeout) {
    const int given = PyObject_IsTrue(timeout.ptr());
    if (given < 0) throw py::error_already_set();
    Ref url = Ref::steal(PyUnicode_FromFormat("http://%S", address.ptr()));
    Ref pool = hw_pool_of(driver, url);
    bool retried = false;
    if (!given && pool) {
        Ref retries = Ref::steal(PyObject_GetAttrString(pool.get(), "retries"));
        Ref name = Ref::steal(PyUnicode_FromString(method));
        if (!retries) PyErr_Clear();
        retried = retries && http_retried(retries, name);
    }
    if (!pool) pool = Ref::borrow(py::none());
    http_timed_out(pool, url, retried);
}

}  // namespace tv::family
