#include "framework/transport/ip_ops.hpp"

#include "common/class_builder.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/call.hpp"
#include "common/family/clock.hpp"
#include "common/family/log.hpp"

#include <chrono>
#include <cmath>
#include <regex>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>

namespace tv::framework {

namespace {

PyObject* const hc_key_http = interned("_http");
PyObject* const hc_key_connected = interned("_connected");
PyObject* const hc_key_has_conn_err = interned("_hasConnErr");
PyObject* const hc_key_locks = interned("_masterThreadLocks");
PyObject* const hc_key_last_check = interned("_lastEventCheckTime");
PyObject* const hc_key_req_http = interned("_reqHttp");
PyObject* const hc_key_request = interned("request");
PyObject* const hc_http_scheme = interned("http://");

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

// ---- one deadline and a size bound for each reply ----
//
// urllib3 bounds each socket read, not the whole reply: a peer that trickles one byte now and then
// keeps a request alive without end. The pool's connections take a deadline when each attempt
// begins; every read of the reply waits at most for what is left of it, so a trickling master fails
// with the same ReadTimeoutError (or, with retries, MaxRetryError) as a silent one. The reply also
// stops at a bound, so a peer cannot fill the host's memory with one page.

constexpr long long hc_max_body = 16LL << 20;
constexpr Py_ssize_t hc_chunk = 64 * 1024;

PyObject* const hc_k_raw = interned("_tvRaw");
PyObject* const hc_k_sock = interned("_tvSock");
PyObject* const hc_k_deadline = interned("_tvDeadline");
PyObject* const hc_k_peer = interned("_tvPeer");
PyObject* const hc_k_body = interned("_tvBody");
PyObject* const hc_k_probe = interned("_tvProbe");
PyObject* const hc_k_readinto = interned("readinto");
PyObject* const hc_k_settimeout = interned("settimeout");
PyObject* const hc_k_close = interned("close");
PyObject* const hc_k_fileno = interned("fileno");
PyObject* const hc_k_length = interned("length");
PyObject* const hc_k_timeout = interned("timeout");
PyObject* const hc_k_sock_attr = interned("sock");
PyObject* const hc_k_host = interned("host");
PyObject* const hc_k_port = interned("port");
PyObject* const hc_k_response_class = interned("response_class");
PyObject* const hc_k_cell = interned("_tvCell");

double hc_now() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

Ref hc_import(const char* name) { return Ref::steal(PyImport_ImportModule(name)); }

Ref hc_attr_of(const char* module, const char* name) {
    Ref m = hc_import(module);
    return Ref::steal(PyObject_GetAttrString(m.get(), name));
}

// A class or function of the libraries, looked up once: these sit on every request's path.
PyObject* hc_kept(const char* module, const char* name) { return leak(hc_attr_of(module, name).object()); }
PyObject* hc_kept(const char* module, const char* cls, const char* name) {
    Ref c = hc_attr_of(module, cls);
    return leak(Ref::steal(PyObject_GetAttrString(c.get(), name)).object());
}

// The descriptor of a socket object; a closed socket fails as a read of it would.
int hc_fd_of(const Ref& sock) {
    const int fd = PyObject_AsFileDescriptor(sock.get());
    if (fd >= 0) return fd;
    if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
    PyErr_Clear();
    errno = EBADF;
    PyErr_SetFromErrno(PyExc_OSError);
    throw py::error_already_set();
}

// One read of the socket into the writable buffer `into`, waiting without the GIL at most until `until`
// (steady seconds): the byte count, 0 at the end of the stream. A `probe` waits not at all and gives -1
// when nothing is there. Past the deadline the read fails as a timed-out socket read does.
Py_ssize_t hc_recv_until(int fd, py::handle into, double until, bool probe) {
    Py_buffer view;
    if (PyObject_GetBuffer(into.ptr(), &view, PyBUF_WRITABLE) < 0) throw py::error_already_set();
    struct Got {
        int polled;
        ssize_t n;
        int err;
    };
    for (;;) {
        int wait_ms = 0;
        if (!probe) {
            const double left = until - hc_now();
            if (left <= 0) {
                PyBuffer_Release(&view);
                throw Error("TimeoutError", "timed out");
            }
            wait_ms = left >= 2e6 ? 2000000000 : static_cast<int>(std::ceil(left * 1000.0));
        }
        void* buf = view.buf;
        const size_t len = static_cast<size_t>(view.len);
        auto attempt = [fd, wait_ms, buf, len]() -> Got {
            pollfd p{fd, POLLIN, 0};
            Got g{::poll(&p, 1, wait_ms), -1, 0};
            if (g.polled < 0) g.err = errno;
            if (g.polled > 0) {
                g.n = ::recv(fd, buf, len, 0);
                if (g.n < 0) g.err = errno;
            }
            return g;
        };
        // A probe does not wait: the GIL stays.
        const Got g = probe ? attempt() : without_gil(attempt);
        if (g.polled == 0) {
            if (probe) {
                PyBuffer_Release(&view);
                return -1;
            }
            continue;
        }
        if (g.polled > 0 && g.n >= 0) {
            PyBuffer_Release(&view);
            return static_cast<Py_ssize_t>(g.n);
        }
        if (g.err == EINTR || g.err == EAGAIN || g.err == EWOULDBLOCK) {
            if (g.err == EINTR && PyErr_CheckSignals() < 0) {
                PyBuffer_Release(&view);
                throw py::error_already_set();
            }
            if (probe && g.err != EINTR) {
                PyBuffer_Release(&view);
                return -1;
            }
            continue;
        }
        PyBuffer_Release(&view);
        errno = g.err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

// Body bytes counted against the bound; past it the reply fails, naming the peer.
void hc_count_body(py::handle self, Py_ssize_t n) {
    Ref before = get_attr(self, hc_k_body);
    long long total = PyLong_AsLongLong(before.get());
    if (total == -1 && PyErr_Occurred()) throw py::error_already_set();
    total += n;
    if (total > hc_max_body) {
        Ref peer = get_attr(self, hc_k_peer);
        throw Error("DriverException", "Reply of " + str_of(py::str(peer.handle())) + " is larger than " +
                                           std::to_string(hc_max_body) + " bytes");
    }
    Ref now = Ref::steal(PyLong_FromLongLong(total));
    set_attr(self, hc_k_body, now);
}

// The buffered reader of a reply. When the reply is done with it, anything still buffered or waiting on the
// socket answers no request of ours: the connection is out of step, and is shut so that the pool opens a new
// one instead of reading that as the next reply. A copy that arrives later still cannot be told from an
// answer: an HTTP reply does not name its request.
py::object hc_reply_buffer_class() {
    static PyObject* const peek = interned("peek");
    static PyObject* const shutdown = interned("shutdown");
    static PyObject* const closed = interned("closed");
    static PyObject* const raw_name = interned("raw");
    ClassBuilder c(fw(), "_ReplyBuffer", {hc_attr_of("io", "BufferedReader").object()});
    c.def("close", {}, [](Args& a) -> py::object {
        static PyObject* const close = hc_kept("io", "BufferedReader", "close");
        py::handle self = a[0];
        Ref was_closed = get_attr(self, closed);
        if (!truthy(was_closed.handle())) {
            try {
                // What is buffered, or else what waits on the socket now.
                Ref raw = get_attr(self, raw_name);
                set_attr(raw, hc_k_probe, Ref::borrow(Py_True));
                Ref one = Ref::steal(PyLong_FromLong(1));
                Ref rest = call_method(self, peek, one);
                if (PyBytes_Check(rest.get()) && PyBytes_GET_SIZE(rest.get()) > 0) {
                    Ref sock = get_attr(raw, hc_k_sock);
                    Ref how = Ref::steal(PyLong_FromLong(SHUT_RDWR));
                    call_method(sock, shutdown, how);
                }
            } catch (py::error_already_set& e) {
                // A socket already closed or broken is not reused anyway.
                if (!e.matches(PyExc_OSError) && !e.matches(PyExc_ValueError)) throw;
            }
        }
        call(py::handle(close), self);
        return py::none();
    });
    return c.finish_nested("HttpBaseDriver");
}

// The socket reader of a reply: each read waits at most until the deadline.
py::object hc_deadline_reader_class() {
    ClassBuilder c(fw(), "_DeadlineReader", {hc_attr_of("io", "RawIOBase").object()});
    c.def("__init__", {"raw", "sock", "deadline"}, [](Args& a) -> py::object {
        set_attr(a[0], hc_k_raw, a[1]);
        set_attr(a[0], hc_k_sock, a[2]);
        set_attr(a[0], hc_k_deadline, a[3]);
        set_attr(a[0], hc_k_probe, Ref::borrow(Py_False));
        return py::none();
    });
    c.def("readable", {}, [](Args&) -> py::object { return py::bool_(true); });
    c.def("makefile", {"mode"}, [](Args& a) -> py::object {
        static PyObject* const buffer = leak(hc_reply_buffer_class());
        return call(py::handle(buffer), a[0]).object();
    });
    c.def("readinto", {"b"}, [](Args& a) -> py::object {
        Ref probe = get_attr(a[0], hc_k_probe);
        if (probe.is(Py_True)) {
            // Only what is already waiting: nothing there reads as no data, without a wait or an error.
            Ref sock = get_attr(a[0], hc_k_sock);
            const Py_ssize_t n = hc_recv_until(hc_fd_of(sock), a[1], 0.0, true);
            if (n < 0) return py::none();
            return Ref::steal(PyLong_FromSsize_t(n)).object();
        }
        Ref deadline = get_attr(a[0], hc_k_deadline);
        if (deadline.is_none()) {
            // No bound: the socket's own time-out holds.
            Ref raw = get_attr(a[0], hc_k_raw);
            return call_method(raw, hc_k_readinto, a[1]).object();
        }
        const double until = PyFloat_AsDouble(deadline.get());
        if (until == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        Ref sock = get_attr(a[0], hc_k_sock);
        return Ref::steal(PyLong_FromSsize_t(hc_recv_until(hc_fd_of(sock), a[1], until, false))).object();
    });
    c.def("fileno", {}, [](Args& a) -> py::object {
        Ref raw = get_attr(a[0], hc_k_raw);
        return call_method(raw, hc_k_fileno);
    });
    c.def("close", {}, [](Args& a) -> py::object {
        static PyObject* const close = hc_kept("io", "RawIOBase", "close");
        Ref raw = get_attr(a[0], hc_k_raw);
        call_method(raw, hc_k_close);
        call(py::handle(close), a[0]);
        return py::none();
    });
    return c.finish_nested("HttpBaseDriver");
}

// A reply that reads its socket under the attempt's deadline and stops at the size bound.
py::object hc_bounded_reply_class() {
    static PyObject* const reader = leak(hc_deadline_reader_class());
    Ref base = hc_attr_of("http.client", "HTTPResponse");
    ClassBuilder c(fw(), "_BoundedReply", {std::move(base).object()});
    c.def("__init__", {"sock", arg("debuglevel") = 0, arg("method") = py::none(), arg("url") = py::none(),
                       arg("cell") = py::none()},
          [](Args& a) -> py::object {
              static PyObject* const fn = hc_kept("http.client", "HTTPResponse", "__init__");
              static PyObject* const makefile = interned("makefile");
              static PyObject* const rb = interned("rb");
              py::handle self = a[0];
              // The attempt's deadline and the peer's name, as the connection's request left them.
              Ref deadline = Ref::borrow(py::none()), peer = Ref::borrow(py::none());
              if (PyList_CheckExact(a[5].ptr()) && PyList_GET_SIZE(a[5].ptr()) == 2) {
                  deadline = Ref::borrow(PyList_GET_ITEM(a[5].ptr(), 0));
                  peer = Ref::borrow(PyList_GET_ITEM(a[5].ptr(), 1));
              }
              // The socket's unbuffered file, counted by the socket as its own `makefile` counts it; the
              // reply then asks the timed reader for its buffered file.
              Ref zero = Ref::steal(PyLong_FromLong(0));
              Ref raw = call_method(a[1], makefile, py::handle(rb), zero);
              Ref timed = call(py::handle(reader), raw, a[1], deadline);
              call(py::handle(fn), self, timed, a[2], a[3], a[4]);
              set_attr(self, hc_k_peer, peer);
              set_attr(self, hc_k_body, zero);
              return py::none();
          });
    c.def("begin", {}, [](Args& a) -> py::object {
        static PyObject* const fn = hc_kept("http.client", "HTTPResponse", "begin");
        call(py::handle(fn), a[0]);
        Ref length = get_attr(a[0], hc_k_length);
        if (PyLong_Check(length.get())) {
            int overflow = 0;
            long long n = PyLong_AsLongLongAndOverflow(length.get(), &overflow);
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
            if (overflow > 0 || n > hc_max_body) hc_count_body(a[0], hc_max_body + 1);
        }
        return py::none();
    });
    c.def("read", {arg("amt") = py::none()}, [](Args& a) -> py::object {
        static PyObject* const fn = hc_kept("http.client", "HTTPResponse", "read");
        bool whole = a[1].is_none();
        if (!whole) {
            Ref amt = Ref::steal(PyNumber_Index(a[1].ptr()));
            whole = compare(amt, py::int_(0), Py_LT);
        }
        if (!whole) {
            Ref got = call(py::handle(fn), a[0], a[1]);
            if (!PyBytes_Check(got.get())) return std::move(got).object();
            hc_count_body(a[0], PyBytes_GET_SIZE(got.get()));
            return std::move(got).object();
        }
        {
            // A length the header gave was bounded when the reply began: the body is read by it at once,
            // and a body that ends before it fails as the library's own read fails.
            Ref length = get_attr(a[0], hc_k_length);
            if (PyLong_CheckExact(length.get())) return call(py::handle(fn), a[0]).object();
        }
        // Chunk by chunk, so the bound holds before the whole body is in memory.
        Ref parts = Ref::steal(PyList_New(0));
        Ref chunk_size = Ref::steal(PyLong_FromSsize_t(hc_chunk));
        for (;;) {
            Ref got = call(py::handle(fn), a[0], chunk_size);
            if (!PyBytes_Check(got.get())) throw Error("TypeError", "reply chunk is no bytes");
            if (PyBytes_GET_SIZE(got.get()) == 0) break;
            hc_count_body(a[0], PyBytes_GET_SIZE(got.get()));
            if (PyList_Append(parts.get(), got.get()) < 0) throw py::error_already_set();
            // A length read to its end leaves nothing to ask for.
            Ref left = get_attr(a[0], hc_k_length);
            if (PyLong_CheckExact(left.get()) && PyLong_AsLong(left.get()) == 0) break;
        }
        Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        static PyObject* const join = interned("join");
        Ref body = Ref::steal(PyObject_CallMethodOneArg(empty.get(), join, parts.get()));
        if (!body) throw py::error_already_set();
        // A body that ends before its length: the connection broke during the exchange.
        Ref length = get_attr(a[0], hc_k_length);
        if (PyLong_Check(length.get()) && compare(length, py::int_(0), Py_GT)) {
            static PyObject* const incomplete = hc_kept("http.client", "IncompleteRead");
            raise(call(py::handle(incomplete), body, length));
        }
        return std::move(body).object();
    });
    c.def("read1", {arg("n") = -1}, [](Args& a) -> py::object {
        static PyObject* const fn = hc_kept("http.client", "HTTPResponse", "read1");
        Ref got = call(py::handle(fn), a[0], a[1]);
        if (PyBytes_Check(got.get())) hc_count_body(a[0], PyBytes_GET_SIZE(got.get()));
        return std::move(got).object();
    });
    return c.finish_nested("HttpBaseDriver");
}

// A connection that starts the deadline of each attempt when its request begins.
py::object hc_deadline_connection_class() {
    static PyObject* const reply = leak(hc_bounded_reply_class());
    Ref base = hc_attr_of("urllib3.connection", "HTTPConnection");
    // Named as urllib3 names its own, since its error texts carry the class name.
    ClassBuilder c(fw(), "HTTPConnection", {std::move(base).object()});
    c.def("request", {varargs(), varkw()}, [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref timeout = get_attr(self, hc_k_timeout);
        Ref deadline = Ref::borrow(py::none());
        const bool timed = (PyFloat_Check(timeout.get()) || PyLong_Check(timeout.get())) &&
                           !PyBool_Check(timeout.get());
        if (timed) {
            double secs = PyFloat_AsDouble(timeout.get());
            if (secs == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            // The socket's own time-out is urllib3's to set; the reply's reads wait by the deadline.
            if (std::isfinite(secs) && secs > 0) deadline = Ref::steal(PyFloat_FromDouble(hc_now() + secs));
        }
        // The connection's reply maker, made once: it reads the deadline of the attempt from a cell that
        // each request fills, and the peer's name from the same cell.
        Ref cell = Ref::from(getattr_or_null(self, hc_k_cell));
        if (!cell) {
            Ref host = get_attr(self, hc_k_host);
            Ref port = get_attr(self, hc_k_port);
            Ref peer = Ref::steal(PyUnicode_FromFormat("%S:%S", host.get(), port.get()));
            cell = Ref::steal(PyList_New(2));
            Py_INCREF(Py_None);
            PyList_SET_ITEM(cell.get(), 0, Py_None);
            PyList_SET_ITEM(cell.get(), 1, Py_NewRef(peer.get()));
            static PyObject* const partial = hc_kept("functools", "partial");
            static PyObject* const kwnames = hc_kw_names({"cell"});
            Ref made = Ref::from(call(partial, {py::handle(reply), cell.handle()}, kwnames));
            set_attr(self, hc_k_response_class, made);
            set_attr(self, hc_k_cell, cell);
        } else if (!PyList_CheckExact(cell.get()) || PyList_GET_SIZE(cell.get()) != 2) {
            hc_internal_error();
        }
        Py_INCREF(deadline.get());
        PyList_SetItem(cell.get(), 0, deadline.get());
        static PyObject* const fn = hc_kept("urllib3.connection", "HTTPConnection", "request");
        Ref args = Ref::steal(PySequence_Tuple(a.varargs().ptr()));
        Ref full = Ref::steal(PyTuple_New(PyTuple_GET_SIZE(args.get()) + 1));
        Py_INCREF(self.ptr());
        PyTuple_SET_ITEM(full.get(), 0, self.ptr());
        for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i) {
            PyObject* item = PyTuple_GET_ITEM(args.get(), i);
            Py_INCREF(item);
            PyTuple_SET_ITEM(full.get(), i + 1, item);
        }
        Ref kw = Ref::from(a.kwargs());
        return Ref::steal(PyObject_Call(fn, full.get(), kw.get())).object();
    });
    return c.finish_nested("HttpBaseDriver");
}

// The pool class of every HTTP family's pool.
py::handle hc_pool_class() {
    static PyObject* const pool = [] {
        py::object conn = hc_deadline_connection_class();
        Ref base = hc_attr_of("urllib3", "HTTPConnectionPool");
        ClassBuilder c(fw(), "HTTPConnectionPool", {std::move(base).object()});
        c.attr("ConnectionCls", conn);
        return leak(c.finish_nested("HttpBaseDriver"));
    }();
    return pool;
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
        Ref manager_cls = hc_attr_of("urllib3", "PoolManager");
        Ref timeout = Ref::steal(PyObject_GetAttrString(a[0].ptr(), "_httpTimeout"));
        Ref kwnames = Ref::steal(Py_BuildValue("(sss)", "maxsize", "block", "timeout"));
        Ref manager = Ref::from(call(manager_cls, {a[1], py::handle(Py_True), timeout.handle()}, kwnames.handle()));
        // Plain HTTP goes through connections that bound each reply in time and size.
        Ref classes = Ref::steal(PyDict_New());
        Ref https = hc_attr_of("urllib3", "HTTPSConnectionPool");
        if (PyDict_SetItemString(classes.get(), "http", hc_pool_class().ptr()) < 0 ||
            PyDict_SetItemString(classes.get(), "https", https.get()) < 0)
            throw py::error_already_set();
        set_attr(manager, interned("pool_classes_by_scheme"), classes);
        setattr(a[0], hc_key_http, manager);
        return py::none();
    };
}

namespace {

// _reqHttp(self, meth, addr, body, headers, timeout)
Ref hc_req_http(py::handle self, py::handle meth, py::handle addr, py::handle body, py::handle headers,
                py::handle timeout) {
    static PyObject* const request = interned("request");
    Ref pool = get_attr(self, hc_key_http);
    if (pool.is_none()) throw Error("DriverException", "HTTP pool not initialized");
    // Only text makes a URL: any other address fails as `"http://" + address` would, before a socket exists.
    require_concat_text(addr);
    Ref url = Ref::steal(PyUnicode_Concat(hc_http_scheme, addr.ptr()));
    if (truthy(timeout)) {
        // One bound for the whole attempt: connecting, sending and reading the reply.
        static PyObject* const timeout_cls = hc_kept("urllib3", "Timeout");
        static PyObject* const total_name = hc_kw_names({"total"});
        static PyObject* const names = hc_kw_names({"body", "headers", "timeout", "retries"});
        Ref bound = Ref::from(call(timeout_cls, {timeout}, total_name));
        return Ref::from(call_method(pool, request, {meth, url, body, headers, bound, py::handle(Py_False)}, names));
    }
    static PyObject* const names = hc_kw_names({"body", "headers"});
    return Ref::from(call_method(pool, request, {meth, url, body, headers}, names));
}

// `self._reqHttp(...)`, done here while neither a subclass nor the instance replaced the class's own.
Ref hc_dispatch_req_http(py::handle self, py::handle meth, py::handle addr, py::handle body, py::handle headers,
                         py::handle timeout) {
    static family::OwnSite site("_reqHttp");
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on.
    static PyObject* own = nullptr;
    if (!own) own = family::own_function(fw_class("HttpBaseDriver"), hc_key_req_http);
    if (site.is_own(self, own)) return hc_req_http(self, meth, addr, body, headers, timeout);
    // The request gives the GIL up: what this frame holds across it is a Ref or borrowed.
    return Ref::from(call_method(self, hc_key_req_http, {meth, addr, body, headers, timeout}));
}

// The method names of the requests, interned for the process.
PyObject* hc_method_name(const char* method) {
    if (std::string(method) == "GET") return interned("GET");
    if (std::string(method) == "POST") return interned("POST");
    if (std::string(method) == "DELETE") return interned("DELETE");
    return interned(method);
}

// `self.<op>(addr, [body,] headers, timeout)` of getHttp, postHttp or deleteHttp, done here while the
// class's own operation stands.
Ref hc_dispatch_request(py::handle self, PyObject* op, family::OwnSite& site, PyObject*& own, const char* method,
                        py::handle addr, py::handle body, py::handle headers, py::handle timeout, bool with_body) {
    if (!own) own = family::own_function(fw_class("HttpBaseDriver"), op);
    if (site.is_own(self, own))
        return hc_dispatch_req_http(self, py::handle(hc_method_name(method)), addr, with_body ? body : py::handle(Py_None),
                                    headers, timeout);
    if (with_body) return Ref::from(call_method(self, op, {addr, body, headers, timeout}));
    return Ref::from(call_method(self, op, {addr, headers, timeout}));
}

}  // namespace

Impl http_request(const char* method, bool with_body) {
    PyObject* const meth = hc_method_name(method);
    return [meth, with_body](Args& a) -> py::object {
        if (with_body) return hc_dispatch_req_http(a[0], py::handle(meth), a[1], a[2], a[3], a[4]).object();
        return hc_dispatch_req_http(a[0], py::handle(meth), a[1], py::handle(Py_None), a[2], a[3]).object();
    };
}

Impl http_req_http() {
    return [](Args& a) -> py::object { return hc_req_http(a[0], a[1], a[2], a[3], a[4], a[5]).object(); };
}

namespace {

constexpr int hc_level_debug = 9;
constexpr int hc_level_send_recv = 11;

// A member dictionary the family creates, read through its call site; made here when it has not.
Ref hc_member(py::handle self, const family::AttrSite& site) {
    Ref held;
    try {
        held = site.get(self);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_AttributeError)) throw;
    }
    // Made (or refused) outside the handler: the failure is let go before any Python code runs.
    if (!held || !PyDict_Check(held.get())) return Ref::from(hc_member_dict(self, site.name()));
    return held;
}

// `d.get(key, default)` of a member dictionary; a subclass's own `get` is asked.
Ref hc_dict_get(const Ref& d, py::handle key, py::handle fallback) {
    static PyObject* const key_get = interned("get");
    if (PyDict_CheckExact(d.get())) {
        PyObject* v = PyDict_GetItemWithError(d.get(), key.ptr());
        if (v) return Ref::borrow(v);
        if (PyErr_Occurred()) throw py::error_already_set();
        return Ref::borrow(fallback.ptr());
    }
    return call_method(d, key_get, key, fallback);
}

// `logger.<level>(fmt, self.driverName(), args...)` when the registry's logger lets lines of `level` through.
void hc_log(int level, const char* method, py::handle self, const char* fmt, std::initializer_list<py::handle> args) {
    Ref logger = family::registry_logger_at(level);
    if (!logger) return;
    Ref name = Ref::from(driver_name(self));
    std::vector<py::handle> all{name.handle()};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<PyObject*> argv{logger.get()};
    Ref text = Ref::steal(PyUnicode_FromString(fmt));
    argv.push_back(text.get());
    for (py::handle h : all) argv.push_back(h.ptr());
    Ref m = Ref::steal(PyUnicode_InternFromString(method));
    Ref::steal(PyObject_VectorcallMethod(m.get(), argv.data(), argv.size(), nullptr));
}

}  // namespace

Impl http_send_rcv() {
    return [](Args& a) -> py::object {
        static PyObject* const key_data = interned("data");
        static PyObject* const key_post = interned("REQ_POST");
        static PyObject* const key_delete = interned("REQ_DELETE");
        static PyObject* const key_decode = interned("decode");
        static PyObject* const key_status = interned("status");
        static PyObject* const utf8 = interned("utf-8");
        static PyObject* const key_req_mode = interned("ReqMode");
        static PyObject* const key_setdefault = interned("setdefault");
        static PyObject* const post_http = interned("postHttp");
        static PyObject* const get_http = interned("getHttp");
        static PyObject* const delete_http = interned("deleteHttp");
        static const family::AttrSite k_last_check("_lastEventCheckTime");
        static const family::AttrSite k_locks("_masterThreadLocks");
        static const family::AttrSite k_conn_err("_hasConnErr");
        py::handle self = a[0], address = a[1], adr = a[2], data = a[3], auth = a[5], timeout = a[7], req = a[9];
        // The request, the logger and the lock are Python code that may give the GIL up: what this frame
        // holds across them is a Ref (or borrowed), so a thread ended there drops nothing.
        {
            Ref times = hc_member(self, k_last_check);
            Ref now = Ref::steal(PyFloat_FromDouble(family::wall_seconds()));
            if (PyObject_SetItem(times.get(), address.ptr(), now.get()) < 0) throw py::error_already_set();
        }
        Ref lock;
        {
            Ref locks = hc_member(self, k_locks);
            lock = hc_dict_get(locks, address, py::handle(Py_None));
            if (lock.is_none()) {
                Ref cls = Ref::from(fw_class("IoddBaseDriver"));
                Ref made = Ref::from(call_method(cls, "getThreadingLock"));
                lock = call_method(locks, key_setdefault, address, made);
            }
        }
        Ref target = Ref::steal(PyNumber_Add(address.ptr(), adr.ptr()));
        const bool has_data = !is_none(data) && truthy(data);

        Ref reply = Ref::from(with_held_lock(lock, "the master's lock", [&]() -> py::object {
            if (family::registry_logger_at(hc_level_send_recv)) {
                if (has_data) {
                    Ref shown = Ref::from(hc_shown(data));
                    hc_log(hc_level_send_recv, "debugSendRecv", self, "%s %s: send %s", {address, shown});
                } else {
                    hc_log(hc_level_send_recv, "debugSendRecv", self, "%s %s: req", {address});
                }
            }
            Ref headers = Ref::steal(PyDict_New());
            Ref json = Ref::steal(PyUnicode_FromString("application/json"));
            if (PyDict_SetItemString(headers.get(), "Content-Type", json.get()) < 0) throw py::error_already_set();
            const bool auth_given = !is_none(auth) && truthy(auth);
            PyObject* failure = nullptr;
            try {
                // Without data, the request kind decides; none asks for a GET.
                int kind = has_data ? 1 : 0;
                if (!has_data && !is_none(req)) {
                    Ref req_mode = Ref::from(getattr(fw_class("HttpBaseDriver"), key_req_mode));
                    Ref post = get_attr(req_mode, key_post);
                    if (compare(req, post, Py_EQ)) {
                        kind = 1;
                    } else {
                        Ref del = get_attr(req_mode, key_delete);
                        if (compare(req, del, Py_EQ)) kind = 2;
                    }
                }
                if (kind != 0 && auth_given && PyDict_SetItemString(headers.get(), "Authorization", auth.ptr()) < 0)
                    throw py::error_already_set();
                if (kind == 1) {
                    static family::OwnSite site("postHttp");
                    static PyObject* own = nullptr;
                    return hc_dispatch_request(self, post_http, site, own, "POST", target, data, headers, timeout, true)
                        .object();
                }
                if (kind == 2) {
                    static family::OwnSite site("deleteHttp");
                    static PyObject* own = nullptr;
                    return hc_dispatch_request(self, delete_http, site, own, "DELETE", target, data, headers, timeout,
                                               true)
                        .object();
                }
                static family::OwnSite site("getHttp");
                static PyObject* own = nullptr;
                return hc_dispatch_request(self, get_http, site, own, "GET", target, py::handle(Py_None), headers, timeout, false)
                    .object();
            } catch (py::error_already_set& e) {
                if (!hc_matches_any(e, {"MaxRetryError", "ConnectTimeoutError", "ReadTimeoutError"})) throw;
                e.restore();
                failure = PyErr_GetRaisedException();
            }
            // A connection failure is noted and logged, then raised again. The logger is Python code: the
            // failure waits in plain references, which a thread ended there leaves behind.
            try {
                if (hc_is_connected(self, address)) {
                    Ref errs = hc_member(self, k_conn_err);
                    Ref had = hc_dict_get(errs, address, py::handle(Py_False));
                    if (!truthy(had)) hc_log(hc_level_debug, "debug", self, "%s %s: connection error", {address});
                    if (PyObject_SetItem(errs.get(), address.ptr(), Py_True) < 0) throw py::error_already_set();
                }
            } TV_PASS_THREAD_EXIT catch (...) {
                Py_XDECREF(failure);
                throw;
            }
            PyErr_SetRaisedException(failure);
            throw py::error_already_set();
        }));

        {
            Ref errs = hc_member(self, k_conn_err);
            Ref had_err = hc_dict_get(errs, address, py::handle(Py_False));
            if (truthy(had_err)) hc_log(hc_level_debug, "debug", self, "%s %s: connection back again", {address});
            if (PyObject_SetItem(errs.get(), address.ptr(), Py_False) < 0)
                throw py::error_already_set();
        }

        Ref body = get_attr(reply, key_data);
        if (PyBytes_Check(body.get())) body = call_method(body, key_decode, py::handle(utf8));
        // Compared as Python compares, so a reply object of a family's own may carry any status.
        Ref status = get_attr(reply, key_status);
        // The reply's finaliser is Python code: dropped here, not in a destructor.
        reply.drop_now();
        bool accepted;
        int overflow = 0;
        const long code = PyLong_CheckExact(status.get()) ? PyLong_AsLongAndOverflow(status.get(), &overflow) : -1;
        if (PyLong_CheckExact(status.get()) && !overflow && !(code == -1 && PyErr_Occurred())) {
            accepted = code >= 200 && code <= 204;
        } else {
            PyErr_Clear();
            Ref low = Ref::steal(PyLong_FromLong(200)), high = Ref::steal(PyLong_FromLong(204));
            accepted = compare(status, low, Py_GE) && compare(status, high, Py_LE);
        }
        if (!accepted && PyUnicode_Check(body.get())) {
            std::string text = str_of(body.handle());
            accepted = !text.empty() && text[0] == '{' && text.find("\"code\":") != std::string::npos;
        }
        if (!accepted) {
            Ref status_text = Ref::steal(PyObject_Str(status.get()));
            throw Error("DriverException",
                        "Failed to read request for " + str_of(py::str(address)) + ": " + str_of(status_text.handle()));
        }
        if (family::registry_logger_at(hc_level_send_recv)) {
            Ref shown = Ref::from(hc_shown(body));
            hc_log(hc_level_send_recv, "debugSendRecv", self, "%s %s: recv %s", {address, shown});
        }
        return std::move(body).object();
    };
}

}  // namespace tv::framework
