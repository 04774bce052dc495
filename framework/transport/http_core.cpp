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
PyObject* const hc_key_request = interned("request");

// A tuple of keyword names for `call_method`, kept for the process.
PyObject* hc_kw_names(std::initializer_list<const char*> names) {
    PyObject* t = PyTuple_New(static_cast<Py_ssize_t>(names.size()));
    if (!t) throw py::error_already_set();
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(t, i++, interned(n));
    return t;
}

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
        // The request gives the GIL up: what this frame holds across it is a Ref or borrowed.
        Ref m = Ref::steal(PyUnicode_FromString(meth.c_str()));
        if (with_body) return call_method(a[0], hc_key_req_http, {m, a[1], a[2], a[3], a[4]});
        return call_method(a[0], hc_key_req_http, {m, a[1], py::handle(Py_None), a[2], a[3]});
    };
}

Impl http_req_http() {
    return [](Args& a) -> py::object {
        static PyObject* const kw_timed = hc_kw_names({"body", "headers", "timeout", "retries"});
        static PyObject* const kw_plain = hc_kw_names({"body", "headers"});
        py::handle self = a[0];
        Ref pool = get_attr(self, hc_key_http);
        if (pool.is_none()) throw Error("DriverException", "HTTP pool not initialized");
        Ref host = Ref::steal(PyObject_Str(a[2].ptr()));
        Ref url = Ref::steal(PyUnicode_FromFormat("http://%U", host.get()));
        if (truthy(a[5]))
            return call_method(pool, hc_key_request, {a[1], url, a[3], a[4], a[5], py::handle(Py_False)}, kw_timed);
        return call_method(pool, hc_key_request, {a[1], url, a[3], a[4]}, kw_plain);
    };
}

Impl http_send_rcv() {
    return [](Args& a) -> py::object {
        static PyObject* const key_get = interned("get");
        static PyObject* const key_setdefault = interned("setdefault");
        static PyObject* const key_data = interned("data");
        static PyObject* const key_post = interned("REQ_POST");
        static PyObject* const key_delete = interned("REQ_DELETE");
        static PyObject* const key_decode = interned("decode");
        static PyObject* const utf8 = interned("utf-8");
        py::handle self = a[0], address = a[1], adr = a[2], data = a[3], auth = a[5], timeout = a[7], req = a[9];
        // The request, the logger and the lock are Python code that may give the GIL up: what this frame
        // holds across them is a Ref (or borrowed), so a thread ended there drops nothing.
        hc_member_dict(self, hc_key_last_check)[address] = py::float_(wall_time());
        Ref logger = Ref::from(ip_logger());
        Ref locks = Ref::from(hc_member_dict(self, hc_key_locks));
        Ref lock = call_method(locks, key_get, address);
        if (lock.is_none()) {
            Ref cls = Ref::from(fw_class("IoddBaseDriver"));
            Ref made = Ref::from(call_method(cls, "getThreadingLock"));
            lock = call_method(locks, key_setdefault, address, made);
        }
        Ref name = Ref::from(driver_name(self));
        Ref target = Ref::steal(PyNumber_Add(address.ptr(), adr.ptr()));
        Ref req_mode = Ref::from(fw_class("HttpBaseDriver").attr("ReqMode"));
        const bool has_data = !is_none(data) && truthy(data);

        Ref reply = Ref::from(with_held_lock(lock, "the master's lock", [&]() -> py::object {
            if (has_data) {
                Ref shown = Ref::from(hc_shown(data));
                log_at(logger, "debugSendRecv", "%s %s: send %s", {name, address, shown});
            } else {
                log_at(logger, "debugSendRecv", "%s %s: req", {name, address});
            }
            Ref headers = Ref::steal(PyDict_New());
            Ref json = Ref::steal(PyUnicode_FromString("application/json"));
            if (PyDict_SetItemString(headers.get(), "Content-Type", json.get()) < 0) throw py::error_already_set();
            const bool auth_given = !is_none(auth) && truthy(auth);
            try {
                Ref post = get_attr(req_mode, key_post);
                if (has_data || py::reinterpret_borrow<py::object>(req).equal(post.handle())) {
                    if (auth_given && PyDict_SetItemString(headers.get(), "Authorization", auth.ptr()) < 0)
                        throw py::error_already_set();
                    return call_method(self, "postHttp", {target, data, headers, timeout});
                }
                Ref del = get_attr(req_mode, key_delete);
                if (py::reinterpret_borrow<py::object>(req).equal(del.handle())) {
                    if (auth_given && PyDict_SetItemString(headers.get(), "Authorization", auth.ptr()) < 0)
                        throw py::error_already_set();
                    return call_method(self, "deleteHttp", {target, data, headers, timeout});
                }
                return call_method(self, "getHttp", {target, headers, timeout});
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
        }));

        Ref errs = Ref::from(hc_member_dict(self, hc_key_has_conn_err));
        Ref had_err = call_method(errs, key_get, address, py::handle(Py_False));
        if (truthy(had_err)) log_at(logger, "debug", "%s %s: connection back again", {name, address});
        if (PyDict_SetItem(errs.get(), address.ptr(), Py_False) < 0) throw py::error_already_set();

        Ref body = get_attr(reply, key_data);
        if (PyBytes_Check(body.get())) body = call_method(body, key_decode, py::handle(utf8));
        long status = reply.handle().attr("status").cast<long>();
        bool accepted = status >= 200 && status <= 204;
        if (!accepted && PyUnicode_Check(body.get())) {
            std::string text = str_of(body.handle());
            accepted = !text.empty() && text[0] == '{' && text.find("\"code\":") != std::string::npos;
        }
        if (!accepted)
            throw Error("DriverException",
                        "Failed to read request for " + str_of(py::str(address)) + ": " + std::to_string(status));
        Ref shown = Ref::from(hc_shown(body));
        log_at(logger, "debugSendRecv", "%s %s: recv %s", {name, address, shown});
        return std::move(body).object();
    };
}

}  // namespace tv::framework
