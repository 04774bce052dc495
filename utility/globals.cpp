#include "utility/bind.hpp"

namespace tv::utility {

void bind_globals(py::module_& m) {
    m.attr("deque") = py::module_::import("collections").attr("deque");
    for (const char* name : {"time", "datetime", "re", "hashlib", "threading", "array", "traceback", "sys", "json", "copy"})
        m.attr(name) = py::module_::import(name);
    py::module_::import("importlib.metadata");
    m.attr("importlib") = py::module_::import("importlib");
    py::module_::import("packaging.version");
    m.attr("packaging") = py::module_::import("packaging");
    try {
        m.attr("np") = py::module_::import("numpy");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ImportError)) throw;
        m.attr("np") = py::none();
    }
    m.attr("prettytable") = py::module_::import("prettytable");
    py::module_::import("urllib3.util");
    py::object urllib3 = py::module_::import("urllib3");
    m.attr("urllib3") = urllib3;

    // One pool for every request of the system: no retries of connects, reads or
    // statuses, at most three redirects, 10 s when a request names no time-out.
    py::object pool_cls = urllib3.attr("PoolManager");
    py::object retry = urllib3.attr("util").attr("Retry")(py::arg("connect") = 0, py::arg("read") = 0,
                                                          py::arg("status") = 0, py::arg("redirect") = 3);
    m.attr("_http") = pool_cls(py::arg("timeout") = 10.0, py::arg("retries") = retry);
}

}  // namespace tv::utility
