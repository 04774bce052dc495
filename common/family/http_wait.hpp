// The time an HTTP request may take alone, and the error it times out with: the waits before its attempts (the
// master's lock, a connection of the pool) count against that time.
#pragma once

#include "common/export.hpp"
#include "common/gil.hpp"

namespace tv TV_API {
namespace family {

namespace py = pybind11;

// Seconds for a `timeout` as a request takes it (a number, a urllib3 Timeout, None), infinite where nothing
// bounds it; the attempts that a retry policy (`retries`: False, a count, a urllib3 Retry) makes for a request of
// `method` whose reply does not come; whether such a request then fails with MaxRetryError.
double http_attempt_seconds(py::handle timeout);
double http_attempts(py::handle retries, py::handle method);
bool http_retried(py::handle retries, py::handle method);
// The seconds of a request of `driver` to `address` ("host:port/path") with the `timeout` argument of its
// requests: a true value is one attempt of that time, anything else the time-out and retries of the pool that
// the driver's manager has for the address.
double http_request_seconds(py::handle driver, py::handle address, const char* method, py::handle timeout);
// Raises what urllib3 raises for a request of `pool` to `url` that timed out: its ReadTimeoutError, in a
// MaxRetryError when the request has retries.
[[noreturn]] void http_timed_out(py::handle pool, py::handle url, bool retried);
// The same for the request of `http_request_seconds`.
[[noreturn]] void http_timed_out_at(py::handle driver, py::handle address, const char* method, py::handle timeout);

}  // namespace family
}  // namespace tv
