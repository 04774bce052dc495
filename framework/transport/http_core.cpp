#include "framework/transport/ip_ops.hpp"

#include <regex>

namespace tv::framework {

namespace {

PyObject* const hc_key_http = interned("_http");
PyObject* const hc_key_connected = interned("_connected");
PyObject* const hc_key_has_conn_err = interned("_hasConnErr");
PyObject* const hc_key_locks = interned("_masterThreadLocks");
PyObject* const hc_key_last_check = interned("_lastEventCheckTime");
PyObject* const hc_key_req_http = interned("_reqHttp");

[[noreturn]] void hc_internal_error() { throw Error("DriverException", "Internal error. Please contact support"); }

// A member dictionary the family creates; made here when it has not.
py::dict hc_member_dict(py::handle self, PyObject* name) {
    py::object d = getattr_or_null(self, name);
    if (!d) {
        d = py::dict();
        setattr(self, name, d);
    }
    return as_dict(d, "member");
}

bool hc_is_connected(py::handle self, py::handle address) {
    return truthy(self.attr("isConnected")(address));
}

bool hc_matches_any(py::error_already_set& e, std::initializer_list<const char*> names) {
    for (const char* n : names)
        if (e.matches(urllib3_error(n))) return true;
    return false;
}

// What a log line shows of a body: text with its secrets masked.
py::object hc_shown(py::handle body) {
    if (PyUnicode_Check(body.ptr())) return py::str(mask_secrets(str_of(body)));
    if (PyBytes_Check(body.ptr()) || PyByteArray_Check(body.ptr())) {
        py::object text = py::reinterpret_borrow<py::object>(body).attr("decode")("utf-8", "replace");
        return py::str(mask_secrets(str_of(text)));
    }
    return py::reinterpret_borrow<py::object>(body);
}

}  // namespace

std::string mask_secrets(const std::string& text) {
    std::string lower = text;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (lower.find("password") == std::string::npos && lower.find("token") == std::string::npos) return text;
    static const std::regex secret(
        R"re(("(?:password|[^"\\]*token[^"\\]*)"\s*:\s*)("(?:[^"\\]|\\.)*"|[^,}\]\s]+))re", std::regex::icase);
    return std::regex_replace(text, secret, "$1\"***\"");
}

Impl http_init() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        self.attr("_active") = false;
        setattr(self, hc_key_http, py::none());
        setattr(self, hc_key_connected, py::list());
        setattr(self, hc_key_has_conn_err, py::dict());
        self.attr("_firstPing") = true;
        self.attr("_version") = py::none();
        self.attr("_build") = py::none();
        self.attr("_datum") = py::none();
        self.attr("_httpTimeout") = a[4];
        self.attr("_maxNumParallelDiscoveries") = 32;
        call(fw_class("IoddBaseDriver").attr("__init__"), {self, a[1], a[2], a[3]});
        call(fw_class("EthBaseDriver").attr("__init__"), {self});
        return py::none();
    };
}

Impl http_close() {
    return [](Args& a) -> py::object {
        py::object pool = getattr_or_null(a[0], hc_key_http);
        if (pool && !pool.is_none() && truthy(pool)) pool.attr("clear")();
        call(fw_class("IoddBaseDriver").attr("close"), {a[0]});
        return py::none();
    };
}

Impl http_is_connected() {
    return [](Args& a) -> py::object { return py::bool_(contains(getattr(a[0], hc_key_connected), a[1])); };
}

Impl http_add_connected() {
    return [](Args& a) -> py::object {
        if (hc_is_connected(a[0], a[1])) hc_internal_error();
        as_list(getattr(a[0], hc_key_connected), "_connected").append(a[1]);
        return py::none();
    };
}

Impl http_remove_connected() {
    return [](Args& a) -> py::object {
        if (!hc_is_connected(a[0], a[1])) hc_internal_error();
        getattr(a[0], hc_key_connected).attr("remove")(a[1]);
        return py::none();
    };
}

Impl http_init_http() {
    return [](Args& a) -> py::object {
        py::object pool = getattr_or_null(a[0], hc_key_http);
        if (pool && truthy(pool)) return py::none();
        py::object manager = fw().attr("urllib3").attr("PoolManager");
        setattr(a[0], hc_key_http,
                manager(py::arg("maxsize") = a[1], py::arg("block") = true,
                        py::arg("timeout") = a[0].attr("_httpTimeout")));
        return py::none();
    };
}

Impl http_request(const char* method, bool with_body) {
    std::string meth = method;
    return [meth, with_body](Args& a) -> py::object {
        py::str m(meth);
        if (with_body) return call_method(a[0], hc_key_req_http, {m, a[1], a[2], a[3], a[4]});
        return call_method(a[0], hc_key_req_http, {m, a[1], py::none(), a[2], a[3]});
    };
}

Impl http_req_http() {
    return [](Args& a) -> py::object {
        py::handle self = a[0];
        py::object pool = getattr(self, hc_key_http);
        if (pool.is_none()) throw Error("DriverException", "HTTP pool not initialized");
        py::str url = py::str("http://") + py::str(a[2]);
        if (truthy(a[5]))
            return pool.attr("request")(a[1], url, py::arg("body") = a[3], py::arg("headers") = a[4],
                                        py::arg("timeout") = a[5], py::arg("retries") = false);
        return pool.attr("request")(a[1], url, py::arg("body") = a[3], py::arg("headers") = a[4]);
    };
}

Impl http_send_rcv() {
    return [](Args& a) -> py::object {
        py::handle self = a[0], address = a[1], adr = a[2], data = a[3], auth = a[5], timeout = a[7], req = a[9];
        hc_member_dict(self, hc_key_last_check)[address] = py::float_(wall_time());
        py::object logger = ip_logger();
        py::dict locks = hc_member_dict(self, hc_key_locks);
        py::object lock = locks.attr("get")(address);
        if (lock.is_none()) {
            lock = fw_class("IoddBaseDriver").attr("getThreadingLock")();
            lock = locks.attr("setdefault")(address, lock);
        }
        py::object name = driver_name(self);
        py::object target = steal_or_throw(PyNumber_Add(address.ptr(), adr.ptr()));
        py::object req_mode = fw_class("HttpBaseDriver").attr("ReqMode");
        const bool has_data = !is_none(data) && truthy(data);

        py::object reply = with_held_lock(lock, "the master's lock", [&]() -> py::object {
            if (has_data)
                log_at(logger, "debugSendRecv", "%s %s: send %s", {name, address, hc_shown(data)});
            else
                log_at(logger, "debugSendRecv", "%s %s: req", {name, address});
            py::dict headers;
            headers["Content-Type"] = "application/json";
            const bool auth_given = !is_none(auth) && truthy(auth);
            try {
                if (has_data || py::reinterpret_borrow<py::object>(req).equal(req_mode.attr("REQ_POST"))) {
                    if (auth_given) headers["Authorization"] = auth;
                    return self.attr("postHttp")(target, data, headers, timeout);
                }
                if (py::reinterpret_borrow<py::object>(req).equal(req_mode.attr("REQ_DELETE"))) {
                    if (auth_given) headers["Authorization"] = auth;
                    return self.attr("deleteHttp")(target, data, headers, timeout);
                }
                return self.attr("getHttp")(target, headers, timeout);
            } catch (py::error_already_set& e) {
                if (hc_matches_any(e, {"MaxRetryError", "ConnectTimeoutError", "ReadTimeoutError"}) &&
                    hc_is_connected(self, address)) {
                    py::dict errs = hc_member_dict(self, hc_key_has_conn_err);
                    if (!truthy(errs.attr("get")(address, false)))
                        log_at(logger, "debug", "%s %s: connection error", {name, address});
                    errs[address] = true;
                }
                throw;
            }
        });

        py::dict errs = hc_member_dict(self, hc_key_has_conn_err);
        if (truthy(errs.attr("get")(address, false)))
            log_at(logger, "debug", "%s %s: connection back again", {name, address});
        errs[address] = false;

        py::object body = reply.attr("data");
        if (PyBytes_Check(body.ptr())) body = body.attr("decode")("utf-8");
        long status = reply.attr("status").cast<long>();
        bool accepted = status >= 200 && status <= 204;
        if (!accepted && PyUnicode_Check(body.ptr())) {
            std::string text = str_of(body);
            accepted = !text.empty() && text[0] == '{' && text.find("\"code\":") != std::string::npos;
        }
        if (!accepted)
            throw Error("DriverException",
                        "Failed to read request for " + str_of(py::str(address)) + ": " + std::to_string(status));
        log_at(logger, "debugSendRecv", "%s %s: recv %s", {name, address, hc_shown(body)});
        return body;
    };
}

}  // namespace tv::framework
