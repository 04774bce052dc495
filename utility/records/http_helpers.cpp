// One HTTP request on the shared pool `_http`.
#include "common/errors.hpp"
#include "utility/records/helpers.hpp"

#include <string>

namespace tv::utility::records {

namespace {

py::object request(py::handle url, py::handle method, py::dict kwargs) {
    py::object pool = global("_http");
    return pool.attr("request")(method, url, **kwargs);
}

py::object checked_request(py::handle url, py::handle method, py::dict kwargs) {
    py::object response = request(url, method, std::move(kwargs));
    py::object status = response.attr("status");
    if (status.equal(py::int_(200))) return response;
    std::string message =
        str_of(py::str(status)) + " " + str_of(py::str(response.attr("reason")));
    throw tv::Error("RequestException", message, status.cast<long long>());
}

// The POST helpers pass their keywords on next to a method of their own.
void refuse_method_keyword(const py::dict& kwargs, const char* target) {
    if (kwargs.contains("method"))
        throw py::type_error(std::string(target) + "() got multiple values for keyword argument 'method'");
}

}  // namespace

py::object read_url_no_exception(Args& a) { return request(a[0], a[1], a.kwargs()); }

py::object read_url(Args& a) { return checked_request(a[0], a[1], a.kwargs()); }

py::object post_url_no_exception(Args& a) {
    py::dict kwargs = a.kwargs();
    refuse_method_keyword(kwargs, "readUrlNoException");
    return request(a[0], py::str("POST"), kwargs);
}

py::object post_url(Args& a) {
    py::dict kwargs = a.kwargs();
    refuse_method_keyword(kwargs, "readUrl");
    return checked_request(a[0], py::str("POST"), kwargs);
}

}  // namespace tv::utility::records
