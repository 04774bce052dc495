#include "framework/transport/ip_ops.hpp"
#include "framework/transport/http_head.hpp"

#include "common/at_fork.hpp"
#include "common/class_builder.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/call.hpp"
#include "common/family/clock.hpp"
#include "common/family/exchange.hpp"
#include "common/family/http_wait.hpp"
#include "common/family/log.hpp"
#include "common/family/names.hpp"

#include <chrono>
#include <algorithm>
#include <cctype>
#include <cmath>
#include <optional>
#include <regex>

#include <cerrno>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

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
PyObject* const hc_key_pools = interned("_tvPools");
PyObject* const hc_key_closed = interned("_tvClosed");
PyObject* const hc_key_http_timeout = interned("_httpTimeout");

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
    return is_true(self.attr("isConnected")(address));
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
PyObject* const hc_k_head = interned("_tvHead");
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
            // A slice of the main thread's wait that ends with nothing is waited on from the loop above.
            const int slice = signal_slice_ms(wait_ms);
            Got g{::poll(&p, 1, slice), -1, 0};
            if (g.polled == 0 && slice != wait_ms) check_signals();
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
        if (!is_true(was_closed.handle())) {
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

// ---- the head of a reply ----
//
// http.client reads the header block through the generic mail parser, which costs more than the rest of
// the reply. The head is read here as `HTTPResponse.begin` reads it, with the same errors; a header block
// whose lines are all plain "Name: value" lines fills the library's own message type through its own
// methods, as that parser fills it; any other block goes to the library's parser.

struct HcHead {
    PyObject* module = nullptr;
    PyObject* message = nullptr;
    PyObject* parse_headers = nullptr;
    PyObject* bytes_io = nullptr;
    PyObject* begin = nullptr;
    PyObject* line_too_long = nullptr;
    PyObject* remote_disconnected = nullptr;
    PyObject* bad_status_line = nullptr;
    PyObject* unknown_protocol = nullptr;
    PyObject* http_exception = nullptr;
};

const HcHead& hc_head() {
    // Filled under the GIL without a static guard, which a thread waiting for the GIL could deadlock on.
    static HcHead h;
    if (!h.module) {
        HcHead made;
        made.message = hc_kept("http.client", "HTTPMessage");
        made.parse_headers = hc_kept("http.client", "parse_headers");
        made.bytes_io = hc_kept("io", "BytesIO");
        made.begin = hc_kept("http.client", "HTTPResponse", "begin");
        made.line_too_long = hc_kept("http.client", "LineTooLong");
        made.remote_disconnected = hc_kept("http.client", "RemoteDisconnected");
        made.bad_status_line = hc_kept("http.client", "BadStatusLine");
        made.unknown_protocol = hc_kept("http.client", "UnknownProtocol");
        made.http_exception = hc_kept("http.client", "HTTPException");
        made.module = leak(hc_import("http.client").object());
        h = made;
    }
    return h;
}

[[noreturn]] void hc_raise_new(PyObject* cls, py::handle arg) {
    Ref exc = call(py::handle(cls), arg);
    raise(exc);
}

[[noreturn]] void hc_raise_new(PyObject* cls, const char* text) {
    Ref arg = Ref::steal(PyUnicode_FromString(text));
    hc_raise_new(cls, arg.handle());
}

// The library's line and header limits as they stand now; none when either is missing or not a plain small int.
std::optional<std::pair<long long, long long>> hc_head_limits(const HcHead& h) {
    static PyObject* const maxline = interned("_MAXLINE");
    static PyObject* const maxheaders = interned("_MAXHEADERS");
    PyObject* raw_line = PyObject_GetAttr(h.module, maxline);
    PyObject* raw_headers = raw_line ? PyObject_GetAttr(h.module, maxheaders) : nullptr;
    if (!raw_headers) {
        Py_XDECREF(raw_line);
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return std::nullopt;
    }
    Ref line = Ref::steal(raw_line), headers = Ref::steal(raw_headers);
    if (!PyLong_CheckExact(line.get()) || !PyLong_CheckExact(headers.get())) return std::nullopt;
    int o1 = 0, o2 = 0;
    const long long l = PyLong_AsLongLongAndOverflow(line.get(), &o1);
    const long long n = PyLong_AsLongLongAndOverflow(headers.get(), &o2);
    if (o1 || o2 || l < 0 || n < 0 || l > (1LL << 40) || n > (1LL << 40)) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::make_pair(l, n);
}

// The lines of one header block up to the blank line (or the end of the stream), as `_read_headers`.
std::vector<Ref> hc_read_header_lines(py::handle fp, const Ref& limit, long long maxline, long long maxheaders) {
    static PyObject* const readline = interned("readline");
    std::vector<Ref> lines;
    for (;;) {
        Ref line = call_method(fp, readline, limit);
        const Py_ssize_t n = PyObject_Length(line.get());
        if (n < 0) throw py::error_already_set();
        if (n > maxline) hc_raise_new(hc_head().line_too_long, "header line");
        lines.push_back(std::move(line));
        if (static_cast<long long>(lines.size()) > maxheaders) {
            Ref text = Ref::steal(PyUnicode_FromFormat("got more than %lld headers", maxheaders));
            hc_raise_new(hc_head().http_exception, text);
        }
        PyObject* last = lines.back().get();
        if (!PyBytes_Check(last)) continue;
        const std::string_view v(PyBytes_AS_STRING(last), static_cast<size_t>(PyBytes_GET_SIZE(last)));
        if (v.empty() || http_head::is_blank(v)) break;
    }
    return lines;
}

std::string_view hc_bytes_view(const Ref& b) {
    return {PyBytes_AS_STRING(b.get()), static_cast<size_t>(PyBytes_GET_SIZE(b.get()))};
}

Ref hc_latin1(std::string_view s) {
    return Ref::steal(PyUnicode_DecodeLatin1(s.data(), static_cast<Py_ssize_t>(s.size()), nullptr));
}

// The header block as a message: the fields of plain lines, or none when a line is not plain.
struct HcFields {
    Ref msg;
    std::vector<std::pair<std::string_view, Ref>> fields;  // name (into the lines), value
    bool plain = false;
};

HcFields hc_parse_header_lines(const std::vector<Ref>& lines) {
    const HcHead& h = hc_head();
    HcFields out;
    std::vector<http_head::Field> found;
    bool plain = !lines.empty() && PyBytes_Check(lines.back().get()) && http_head::is_blank(hc_bytes_view(lines.back()));
    for (size_t i = 0; plain && i + 1 < lines.size(); ++i) {
        if (!PyBytes_Check(lines[i].get())) {
            plain = false;
            break;
        }
        std::optional<http_head::Field> f = http_head::plain_field(hc_bytes_view(lines[i]));
        if (!f || (http_head::same_name(f->name, "content-type") && http_head::nested_content_type(f->value)))
            plain = false;
        else
            found.push_back(*f);
    }
    if (!plain) {
        // The library's own parser, over the same bytes.
        Ref list = Ref::steal(PyList_New(0));
        for (const Ref& l : lines)
            if (PyList_Append(list.get(), l.get()) < 0) throw py::error_already_set();
        Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        static PyObject* const join = interned("join");
        Ref joined = call_method(empty, join, list);
        Ref stream = call(py::handle(h.bytes_io), joined);
        out.msg = call(py::handle(h.parse_headers), stream);
        return out;
    }
    static PyObject* const set_raw = interned("set_raw");
    static PyObject* const set_payload = interned("set_payload");
    static PyObject* const no_text = interned("");
    out.plain = true;
    out.msg = call(py::handle(h.message));
    for (const http_head::Field& f : found) {
        Ref name = hc_latin1(f.name), value = hc_latin1(f.value);
        call_method(out.msg, set_raw, name, value);
        out.fields.emplace_back(f.name, std::move(value));
    }
    // The parser leaves the (empty) rest of the block as the payload.
    call_method(out.msg, set_payload, py::handle(no_text));
    return out;
}

// `msg.get(name)`: the first field of that name, or None.
Ref hc_field(const HcFields& f, const char* name) {
    if (f.plain) {
        for (const auto& [n, v] : f.fields)
            if (http_head::same_name(n, name)) return Ref::borrow(v.get());
        return Ref::borrow(Py_None);
    }
    static PyObject* const get = interned("get");
    Ref key = Ref::steal(PyUnicode_FromString(name));
    return call_method(f.msg, get, key);
}

// `value and word in value.lower()`.
bool hc_field_has(const Ref& value, PyObject* word) {
    static PyObject* const lower = interned("lower");
    if (!is_true(value)) return false;
    Ref low = Ref::from(call_method(value, lower));
    const int r = PySequence_Contains(low.get(), word);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// `HTTPResponse.begin`: the status line (after any interim 100 replies), the header block, and what they
// say of the body and the connection.
void hc_begin(py::handle self) {
    static PyObject* const k_headers = interned("headers");
    static PyObject* const k_msg = interned("msg");
    static PyObject* const k_debuglevel = interned("debuglevel");
    static PyObject* const k_fp = interned("fp");
    static PyObject* const k_code = interned("code");
    static PyObject* const k_status = interned("status");
    static PyObject* const k_reason = interned("reason");
    static PyObject* const k_version = interned("version");
    static PyObject* const k_chunked = interned("chunked");
    static PyObject* const k_chunk_left = interned("chunk_left");
    static PyObject* const k_will_close = interned("will_close");
    static PyObject* const k_readline = interned("readline");
    static PyObject* const k_strip = interned("strip");
    static PyObject* const k_lower = interned("lower");
    static PyObject* const http_prefix = interned("HTTP/");
    static PyObject* const http10 = interned("HTTP/1.0");
    static PyObject* const http09 = interned("HTTP/0.9");
    static PyObject* const http1x = interned("HTTP/1.");
    static PyObject* const chunked_word = interned("chunked");
    static PyObject* const close_word = interned("close");
    static PyObject* const keep_alive_word = interned("keep-alive");
    static PyObject* const no_text = interned("");
    const HcHead& h = hc_head();
    {
        Ref headers = get_attr(self, k_headers);
        if (!headers.is_none()) return;
    }
    const std::optional<std::pair<long long, long long>> limits = hc_head_limits(h);
    {
        Ref level = get_attr(self, k_debuglevel);
        Ref zero = Ref::steal(PyLong_FromLong(0));
        // Printed traces, or limits of an unusual kind: the library reads the head itself.
        if (!limits || compare(level, zero, Py_GT)) {
            call(py::handle(h.begin), self);
            return;
        }
    }
    const long long maxline = limits->first, maxheaders = limits->second;
    Ref fp = get_attr(self, k_fp);
    Ref limit = Ref::steal(PyLong_FromLongLong(maxline + 1));
    Ref version, reason;
    long status = 0;
    for (;;) {
        Ref raw = call_method(fp, k_readline, limit);
        Ref line = Ref::steal(PyUnicode_FromEncodedObject(raw.get(), "iso-8859-1", nullptr));
        raw.drop_now();
        if (PyUnicode_GET_LENGTH(line.get()) > maxline) hc_raise_new(h.line_too_long, "status line");
        if (PyUnicode_GET_LENGTH(line.get()) == 0)
            hc_raise_new(h.remote_disconnected, "Remote end closed connection without response");
        Ref status_text;
        {
            Ref parts = Ref::steal(PyUnicode_Split(line.get(), nullptr, 2));
            if (PyList_GET_SIZE(parts.get()) == 3) {
                version = Ref::borrow(PyList_GET_ITEM(parts.get(), 0));
                status_text = Ref::borrow(PyList_GET_ITEM(parts.get(), 1));
                reason = Ref::borrow(PyList_GET_ITEM(parts.get(), 2));
            } else {
                Ref two = Ref::steal(PyUnicode_Split(line.get(), nullptr, 1));
                if (PyList_GET_SIZE(two.get()) == 2) {
                    version = Ref::borrow(PyList_GET_ITEM(two.get(), 0));
                    status_text = Ref::borrow(PyList_GET_ITEM(two.get(), 1));
                    reason = Ref::borrow(no_text);
                } else {
                    version = Ref::borrow(no_text);
                }
            }
        }
        const Py_ssize_t starts = PyUnicode_Tailmatch(version.get(), http_prefix, 0, PY_SSIZE_T_MAX, -1);
        if (starts < 0) throw py::error_already_set();
        if (!starts) {
            // The connection ends with the reply, as the library's own `begin` ends it.
            set_attr(self, k_fp, py::handle(Py_None));
            call_method(fp, hc_k_close);
            hc_raise_new(h.bad_status_line, line);
        }
        // A three-digit number, read as int() reads text; anything else is a bad status line, raised
        // while the failure of the number is being handled, as the library raises it.
        PyObject* number = PyLong_FromUnicodeObject(status_text.get(), 10);
        if (!number) {
            if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
            PyObject* failure = PyErr_GetRaisedException();
            PyObject* bad = PyObject_CallOneArg(h.bad_status_line, line.get());
            if (!bad) {
                Py_DECREF(failure);
                throw py::error_already_set();
            }
            PyException_SetContext(bad, failure);
            PyErr_SetRaisedException(bad);
            throw py::error_already_set();
        }
        Ref code = Ref::steal(number);
        int overflow = 0;
        status = PyLong_AsLongAndOverflow(code.get(), &overflow);
        if (overflow || status < 100 || status > 999) hc_raise_new(h.bad_status_line, line);
        if (status != 100) break;
        // The header block of an interim reply is read and dropped.
        hc_read_header_lines(fp, limit, maxline, maxheaders);
    }
    {
        Ref code = Ref::steal(PyLong_FromLong(status));
        set_attr(self, k_code, code);
        set_attr(self, k_status, code);
        Ref stripped = Ref::from(call_method(reason, k_strip));
        set_attr(self, k_reason, stripped);
    }
    long version_number = 0;
    if (compare(version, py::handle(http10), Py_EQ) || compare(version, py::handle(http09), Py_EQ)) {
        version_number = 10;
    } else {
        const Py_ssize_t one = PyUnicode_Tailmatch(version.get(), http1x, 0, PY_SSIZE_T_MAX, -1);
        if (one < 0) throw py::error_already_set();
        if (!one) hc_raise_new(h.unknown_protocol, version);
        version_number = 11;
    }
    {
        Ref v = Ref::steal(PyLong_FromLong(version_number));
        set_attr(self, k_version, v);
    }
    // The names of the fields point into the lines: these stay while the fields are read.
    const std::vector<Ref> lines = hc_read_header_lines(fp, limit, maxline, maxheaders);
    HcFields fields = hc_parse_header_lines(lines);
    set_attr(self, k_headers, fields.msg);
    set_attr(self, k_msg, fields.msg);

    bool chunked = false;
    {
        Ref enc = hc_field(fields, "transfer-encoding");
        if (is_true(enc)) {
            Ref low = Ref::from(call_method(enc, k_lower));
            chunked = compare(low, py::handle(chunked_word), Py_EQ);
        }
    }
    set_attr(self, k_chunked, py::handle(chunked ? Py_True : Py_False));
    if (chunked) set_attr(self, k_chunk_left, py::handle(Py_None));

    // `_check_close`: whether the connection ends with this reply.
    bool will_close = true;
    {
        Ref conn = hc_field(fields, "connection");
        if (version_number == 11) {
            will_close = hc_field_has(conn, close_word);
        } else if (is_true(hc_field(fields, "keep-alive"))) {
            will_close = false;
        } else if (hc_field_has(conn, keep_alive_word)) {
            will_close = false;
        } else if (hc_field_has(hc_field(fields, "proxy-connection"), keep_alive_word)) {
            will_close = false;
        }
    }

    Ref length = Ref::borrow(Py_None);
    {
        Ref given = hc_field(fields, "content-length");
        if (is_true(given) && !chunked) {
            PyObject* n = PyNumber_Long(given.get());
            if (!n) {
                if (!PyErr_ExceptionMatches(PyExc_ValueError)) throw py::error_already_set();
                PyErr_Clear();
            } else {
                Ref number = Ref::steal(n);
                Ref zero = Ref::steal(PyLong_FromLong(0));
                if (!compare(number, zero, Py_LT)) length = std::move(number);
            }
        }
    }
    bool no_body = status == 204 || status == 304 || (status >= 100 && status < 200);
    if (!no_body) no_body = is_true(get_attr(self, hc_k_head));
    if (no_body) length = Ref::steal(PyLong_FromLong(0));
    if (!will_close && !chunked && length.is_none()) will_close = true;
    set_attr(self, k_will_close, py::handle(will_close ? Py_True : Py_False));
    set_attr(self, hc_k_length, length);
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
              // Whether the reply has no body by its request's method, kept here for `begin`.
              static PyObject* const head = interned("HEAD");
              const int no_body = PyObject_RichCompareBool(a[3].ptr(), head, Py_EQ);
              if (no_body < 0) throw py::error_already_set();
              set_attr(self, hc_k_head, py::handle(no_body ? Py_True : Py_False));
              set_attr(self, hc_k_peer, peer);
              set_attr(self, hc_k_body, zero);
              return py::none();
          });
    c.def("begin", {}, [](Args& a) -> py::object {
        hc_begin(a[0]);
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

// A kept connection that has bytes waiting, or that the peer closed, when a request is about to go out is
// out of step: what waits answers no request of ours. It is closed, and the request goes out on a new one.
void hc_drop_if_readable(py::handle conn) {
    Ref sock = Ref::from(getattr_or_null(conn, hc_k_sock_attr));
    if (!sock || sock.is_none()) return;
    const int fd = PyObject_AsFileDescriptor(sock.get());
    int polled = -1;
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        do polled = ::poll(&p, 1, 0);
        while (polled < 0 && errno == EINTR);
    } else {
        PyErr_Clear();
    }
    if (polled != 0) call_method(conn, hc_k_close);
}

// A connection that starts the deadline of each attempt when its request begins.
py::object hc_deadline_connection_class() {
    static PyObject* const reply = leak(hc_bounded_reply_class());
    Ref base = hc_attr_of("urllib3.connection", "HTTPConnection");
    // Named as urllib3 names its own, since its error texts carry the class name.
    ClassBuilder c(fw(), "HTTPConnection", {std::move(base).object()});
    c.def("request", {varargs(), varkw()}, [](Args& a) -> py::object {
        py::handle self = a[0];
        hc_drop_if_readable(self);
        Ref timeout = get_attr(self, hc_k_timeout);
        Ref deadline = Ref::borrow(py::none());
        const bool timed = (PyFloat_Check(timeout.get()) || PyLong_Check(timeout.get())) &&
                           !PyBool_Check(timeout.get());
        if (timed) {
            double secs = PyFloat_AsDouble(timeout.get());
            if (secs == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            // A call that waited before this attempt (for the master's lock, a connection) has only what is left
            // of its time, for the connect too.
            if (const std::optional<family::Deadline> end = family::call_end(); end && end->left() < secs) {
                secs = end->left();
                Ref left = Ref::steal(PyFloat_FromDouble(secs));
                set_attr(self, hc_k_timeout, left);
            }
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
            static PyObject* const kwnames = family::kw_names({"cell"});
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

// The queue of a pool's connections, handed out in the order the requests asked: urllib3's own queue lets a
// thread that puts a connection back take it again before a waiting thread wakes, so with more threads than
// connections a thread could wait for ever. A connection put back while requests wait goes to the first of
// them; otherwise the last one put back is the next one out, as in urllib3's queue. Each waiter is a list
// [connection, handed]. The waiters of a parent process are not carried into the child of a fork, which has
// none of its threads. A request whose wait an exception ended (Ctrl-C) puts a None back all the same, for a
// connection it never had (urllib3 skips that only for the Empty of a wait that ran out): that one None of the
// thread's is dropped, or the pool would hold one more than its size, and the next connection put back would not
// fit (FullPoolError for a request that had its reply).
namespace hc_queue {

// The idle connections, last one out first, under the name urllib3's queue gives them.
PyObject* const k_items = interned("queue");
PyObject* const k_waiters = interned("_tvWaiters");
PyObject* const k_cond = interned("_tvCond");
PyObject* const k_pid = interned("_tvPid");
PyObject* const k_owed = interned("_tvOwed");  // the threads whose wait failed, by ident
PyObject* const k_maxsize = interned("maxsize");

struct Queue {
    py::handle self;
    Ref items, waiters, cond, owed;
    explicit Queue(py::handle s)
        : self(s), items(get_attr(s, k_items)), waiters(get_attr(s, k_waiters)), cond(get_attr(s, k_cond)),
          owed(get_attr(s, k_owed)) {
        if (!PyList_CheckExact(items.get()) || !PySet_CheckExact(owed.get())) hc_internal_error();
    }
    // The calling thread's wait ended by an exception: its next None is not a connection of the pool's.
    void note_failed_wait() {
        Ref me = Ref::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
        if (PySet_Add(owed.get(), me.get()) < 0) throw py::error_already_set();
    }
    // Whether the calling thread owed a None (which it then no longer owes); `drop` false: only forgets it.
    bool settle_owed(bool drop) {
        if (PySet_GET_SIZE(owed.get()) == 0) return false;
        Ref me = Ref::steal(PyLong_FromUnsignedLong(PyThread_get_thread_ident()));
        const int r = PySet_Discard(owed.get(), me.get());
        if (r < 0) throw py::error_already_set();
        return drop && r == 1;
    }

    // With the condition held.
    void forget_parents_waiters() {
        Ref pid = get_attr(self, k_pid);
        const long now = static_cast<long>(::getpid());
        if (PyLong_AsLong(pid.get()) == now) return;
        if (PyErr_Occurred()) throw py::error_already_set();
        call_method(waiters, interned("clear"));
        if (PySet_Clear(owed.get()) < 0) throw py::error_already_set();
        Ref mine = Ref::steal(PyLong_FromLong(now));
        set_attr(self, k_pid, mine);
    }
    Py_ssize_t waiting() const {
        const Py_ssize_t n = PyObject_Length(waiters.get());
        if (n < 0) throw py::error_already_set();
        return n;
    }
    Py_ssize_t size() const { return PyList_GET_SIZE(items.get()); }
    Py_ssize_t max() const {
        Ref m = get_attr(self, k_maxsize);
        const Py_ssize_t v = PyLong_AsSsize_t(m.get());
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        return v;
    }
    // `item` to the first waiter, else onto the stack.
    void hand_over(py::handle item) {
        if (waiting() > 0) {
            Ref w = Ref::from(call_method(waiters, interned("popleft")));
            if (PyList_SetItem(w.get(), 0, Py_NewRef(item.ptr())) < 0 ||
                PyList_SetItem(w.get(), 1, Py_NewRef(Py_True)) < 0)
                throw py::error_already_set();
        } else if (PyList_Append(items.get(), item.ptr()) < 0) {
            throw py::error_already_set();
        }
        call_method(cond, interned("notify_all"));
    }
    // Waits on the condition until `done`, or until `until`: false then.
    template <class Done>
    bool wait_for(const std::optional<double>& until, Done&& done) {
        while (!done()) {
            Ref left = Ref::borrow(Py_None);
            if (until) {
                const double rest = *until - hc_now();
                if (rest <= 0) return false;
                left = Ref::steal(PyFloat_FromDouble(rest));
            }
            call_method(cond, interned("wait"), left);
        }
        return true;
    }
};

[[noreturn]] void raise_of(const char* name) {
    static PyObject* const module = leak(hc_import("queue").object());
    Ref cls = Ref::steal(PyObject_GetAttrString(module, name));
    if (cls) PyErr_SetNone(cls.get());
    throw py::error_already_set();
}

std::optional<double> deadline_of(bool block, py::handle timeout) {
    if (!block || timeout.is_none()) return std::nullopt;
    const double t = PyFloat_AsDouble(timeout.ptr());
    if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(t >= 0)) throw Error("ValueError", "'timeout' must be a non-negative number");
    return hc_now() + t;
}

// Runs `body` with the queue's condition held.
template <class F>
py::object holding(Queue& q, F&& body) {
    call_method(q.cond, interned("acquire"));
    Ref result;
    try {
        result = body();
    } TV_PASS_THREAD_EXIT catch (...) {
        PyObject* failure = PyErr_GetRaisedException();
        PyObject* r = PyObject_CallMethodNoArgs(q.cond.get(), interned("release"));
        Py_XDECREF(r);
        PyErr_Clear();
        PyErr_SetRaisedException(failure);
        throw;
    }
    call_method(q.cond, interned("release"));
    return std::move(result).object();
}

py::object get(Args& a) {
    Queue q(a[0]);
    const bool block = is_true(a[1]);
    const std::optional<double> until = deadline_of(block, a[2]);
    return holding(q, [&]() -> Ref {
        q.forget_parents_waiters();
        q.settle_owed(false);
        if (q.waiting() == 0 && q.size() > 0) {
            Ref item = Ref::steal(PyObject_CallMethodNoArgs(q.items.get(), interned("pop")));
            call_method(q.cond, interned("notify_all"));
            return item;
        }
        if (!block) raise_of("Empty");
        Ref w = Ref::steal(PyList_New(2));
        PyList_SET_ITEM(w.get(), 0, Py_NewRef(Py_None));
        PyList_SET_ITEM(w.get(), 1, Py_NewRef(Py_False));
        call_method(q.waiters, interned("append"), w);
        auto handed = [&] { return PyList_GET_ITEM(w.get(), 1) == Py_True; };
        bool got = false;
        try {
            got = q.wait_for(until, handed);
        } TV_PASS_THREAD_EXIT catch (...) {
            // Ended by a signal: a connection handed over meanwhile goes on to the next in line.
            PyObject* failure = PyErr_GetRaisedException();
            try {
                if (handed()) q.hand_over(PyList_GET_ITEM(w.get(), 0));
                else call_method(q.waiters, interned("remove"), w);
                q.note_failed_wait();
            } catch (py::error_already_set&) {
            }
            PyErr_Clear();
            PyErr_SetRaisedException(failure);
            throw;
        }
        if (!got) {
            call_method(q.waiters, interned("remove"), w);
            raise_of("Empty");
        }
        return Ref::borrow(PyList_GET_ITEM(w.get(), 0));
    });
}

py::object put(Args& a) {
    Queue q(a[0]);
    py::handle item = a[1];
    const bool block = is_true(a[2]);
    const std::optional<double> until = deadline_of(block, a[3]);
    return holding(q, [&]() -> Ref {
        q.forget_parents_waiters();
        if (item.is_none() && q.settle_owed(true)) return Ref::borrow(Py_None);
        const Py_ssize_t m = q.max();
        auto room = [&] { return m <= 0 || q.waiting() > 0 || q.size() < m; };
        if (!room() && (!block || !q.wait_for(until, room))) raise_of("Full");
        q.hand_over(item);
        return Ref::borrow(Py_None);
    });
}

py::object qsize(Args& a) {
    Queue q(a[0]);
    return py::int_(q.size());
}

py::object make_class() {
    ClassBuilder c(fw(), "ConnectionQueue", {});
    c.def("__init__", {arg("maxsize") = 0}, [](Args& a) -> py::object {
        py::handle self = a[0];
        set_attr(self, k_maxsize, a[1]);
        Ref items = Ref::steal(PyList_New(0));
        set_attr(self, k_items, items);
        static PyObject* const deque = hc_kept("collections", "deque");
        Ref waiters = Ref::steal(PyObject_CallNoArgs(deque));
        set_attr(self, k_waiters, waiters);
        static PyObject* const condition = hc_kept("threading", "Condition");
        Ref cond = Ref::steal(PyObject_CallNoArgs(condition));
        set_attr(self, k_cond, cond);
        Ref pid = Ref::steal(PyLong_FromLong(static_cast<long>(::getpid())));
        set_attr(self, k_pid, pid);
        Ref owed = Ref::steal(PySet_New(nullptr));
        set_attr(self, k_owed, owed);
        return py::none();
    });
    c.def("get", {arg("block") = true, arg("timeout") = py::none()}, get);
    c.def("put", {"item", arg("block") = true, arg("timeout") = py::none()}, put);
    c.def("qsize", {}, qsize);
    return c.finish_nested("HttpBaseDriver");
}

}  // namespace hc_queue

// ---- one deadline for a request and its retries ----

// A request ends by its time-out times its attempts, counted from when it began: a wait for a connection of the
// pool counts against it, and so does a wait before the request (for the master's lock), which set the call's
// end already. A call whose time ran out fails with the time-out error the request gives alone.
namespace hc_urlopen {

// The argument at `pos` or under `name`; null when neither is given.
Ref given(const Ref& args, py::handle kw, Py_ssize_t pos, const char* name) {
    if (PyTuple_GET_SIZE(args.get()) > pos) return Ref::borrow(PyTuple_GET_ITEM(args.get(), pos));
    if (kw.is_none()) return Ref();
    PyObject* v = PyDict_GetItemString(kw.ptr(), name);
    return v ? Ref::borrow(v) : Ref();
}

py::object urlopen(Args& a) {
    static PyObject* const base = hc_kept("urllib3", "HTTPConnectionPool", "urlopen");
    static PyObject* const timeout_cls = hc_kept("urllib3", "Timeout");
    static PyObject* const empty = hc_kept("urllib3.exceptions", "EmptyPoolError");
    py::handle self = a[0];
    Ref args = Ref::steal(PySequence_Tuple(a.varargs().ptr()));
    Ref kw = Ref::steal(PyDict_Copy(a.kwargs().ptr()));
    Ref method = given(args, kw, 0, "method");
    if (!method) method = Ref::borrow(py::none());
    Ref url = given(args, kw, 1, "url");
    Ref retries = given(args, kw, 4, "retries");
    if (!retries || retries.is_none()) retries = get_attr(self, interned("retries"));
    Ref timeout = given(args, kw, 7, "timeout");
    if (!timeout || !(timeout.is_none() || PyFloat_Check(timeout.get()) || PyLong_Check(timeout.get()) ||
                      PyObject_IsInstance(timeout.get(), timeout_cls) == 1))
        timeout = get_attr(self, hc_k_timeout);
    PyErr_Clear();
    const double own = family::http_attempt_seconds(timeout) * family::http_attempts(retries, method);
    std::optional<family::Deadline> mine;
    if (std::isfinite(own)) mine = family::within_call(own);
    const family::CallEnd scope(mine);
    const std::optional<family::Deadline> end = family::call_end();
    if (end) {
        if (end->passed()) family::http_timed_out(self, url ? url.handle() : py::handle(Py_None), family::http_retried(retries, method));
        // The wait for a connection lasts no longer than the call may.
        Ref wait = given(args, kw, 8, "pool_timeout");
        double left = end->left();
        if (wait && !wait.is_none()) {
            const double asked = PyFloat_AsDouble(wait.get());
            if (asked == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            left = std::min(left, asked);
        }
        if (PyTuple_GET_SIZE(args.get()) <= 8) {
            Ref secs = Ref::steal(PyFloat_FromDouble(left));
            if (PyDict_SetItemString(kw.get(), "pool_timeout", secs.get()) < 0) throw py::error_already_set();
        }
    }
    Ref full = Ref::steal(PyTuple_New(PyTuple_GET_SIZE(args.get()) + 1));
    PyTuple_SET_ITEM(full.get(), 0, Py_NewRef(self.ptr()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(args.get()); ++i)
        PyTuple_SET_ITEM(full.get(), i + 1, Py_NewRef(PyTuple_GET_ITEM(args.get(), i)));
    PyObject* got = PyObject_Call(base, full.get(), kw.get());
    if (!got && end && end->passed() && PyErr_ExceptionMatches(empty)) {
        PyErr_Clear();
        family::http_timed_out(self, url ? url.handle() : py::handle(Py_None), family::http_retried(retries, method));
    }
    return Ref::steal(got).object();
}

}  // namespace hc_urlopen

// The pool class of every HTTP family's pool.
py::handle hc_pool_class() {
    static PyObject* const pool = [] {
        py::object conn = hc_deadline_connection_class();
        Ref base = hc_attr_of("urllib3", "HTTPConnectionPool");
        ClassBuilder c(fw(), "HTTPConnectionPool", {std::move(base).object()});
        c.attr("ConnectionCls", conn);
        c.attr("QueueCls", hc_queue::make_class());
        c.def("urlopen", {varargs(), varkw()}, hc_urlopen::urlopen);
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

namespace {

// Closes every connection pool of the manager: the ones it holds and the family's table of them. Its `clear()`
// only lets go of its own, which then keep their connections open while anything else holds them.
void hc_close_pools(const Ref& manager) {
    static PyObject* const key_pools = interned("pools");
    static PyObject* const key_clear = interned("clear");
    // Once the interpreter is ending, a thread parked for good may hold the pools' locks (urllib3's, untimed,
    // also in the finalisers of the pools): the connections end with the process, and the closed manager
    // opens none again.
    if (interpreter_finalizing()) return;
    std::vector<Ref> open;
    if (Ref table = Ref::from(getattr_or_null(manager, hc_key_pools)); table && PyDict_Check(table.get())) {
        Ref values = Ref::steal(PyDict_Values(table.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(values.get()); ++i)
            open.push_back(Ref::borrow(PyList_GET_ITEM(values.get(), i)));
        PyDict_Clear(table.get());
    }
    if (Ref held = Ref::from(getattr_or_null(manager, key_pools)); held && !held.is_none()) {
        // A snapshot of the manager's pools (its container's own copy of the keys): closing runs Python code.
        static PyObject* const key_keys = interned("keys");
        Ref copied = Ref::from(call_method(held, key_keys));
        Ref keys = Ref::steal(PySequence_List(copied.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(keys.get()); ++i) {
            PyObject* got = PyObject_GetItem(held.get(), PyList_GET_ITEM(keys.get(), i));
            if (!got) {
                if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
                PyErr_Clear();
                continue;
            }
            open.push_back(Ref::steal(got));
        }
    }
    call_method(manager, key_clear);
    for (const Ref& p : open) call_method(p, hc_k_close);
}

}  // namespace

Impl http_close() {
    return [](Args& a) -> py::object {
        // The masters disconnect first (their last requests may still use the pool); then every connection
        // is closed and the pool refuses any later request, so nothing opens again behind a closed driver.
        Ref failure;
        try {
            Ref close = Ref::from(fw_class("IoddBaseDriver").attr("close"));
            call(close.handle(), {a[0]});
        } TV_PASS_THREAD_EXIT catch (...) {
            failure = family::caught_exception();
        }
        Ref pool = Ref::from(getattr_or_null(a[0], hc_key_http));
        if (pool && !pool.is_none() && is_true(pool)) {
            set_attr(pool, hc_key_closed, Ref::borrow(Py_True));
            hc_close_pools(pool);
        }
        if (failure) family::raise_caught(std::move(failure));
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

namespace {

// The drivers that made a pool manager, for a fork's child.
PyObject* hc_drivers = nullptr;

void hc_make_manager(py::handle driver, py::handle maxsize) {
    Ref manager_cls = hc_attr_of("urllib3", "PoolManager");
    Ref timeout = Ref::steal(PyObject_GetAttrString(driver.ptr(), "_httpTimeout"));
    PyObject* kwnames = family::kw_names({"maxsize", "block", "timeout"});
    Ref manager = Ref::from(call(manager_cls, {maxsize, py::handle(Py_True), timeout.handle()}, kwnames));
    // Plain HTTP goes through connections that bound each reply in time and size.
    Ref classes = Ref::steal(PyDict_New());
    Ref https = hc_attr_of("urllib3", "HTTPSConnectionPool");
    if (PyDict_SetItemString(classes.get(), "http", hc_pool_class().ptr()) < 0 ||
        PyDict_SetItemString(classes.get(), "https", https.get()) < 0)
        throw py::error_already_set();
    set_attr(manager, interned("pool_classes_by_scheme"), classes);
    // The pool of each master, by its "host:port", as the requests take them.
    Ref pools = Ref::steal(PyDict_New());
    set_attr(manager, hc_key_pools, pools);
    setattr(driver, hc_key_http, manager);
}

// In a fork's child the connections that threads of the parent had taken out of a pool never come back, and a pool
// that blocks would wait for them: each driver gets a new manager of the same size. The old one is left as it is.
void hc_after_fork_child() {
    if (!hc_drivers) return;
    for (py::handle driver : snapshot(hc_drivers)) {
        py::object old = getattr_or_null(driver, hc_key_http);
        if (!old || !is_true(old)) continue;
        py::object kw = getattr_or_null(old, interned("connection_pool_kw"));
        py::object maxsize = kw && PyDict_Check(kw.ptr()) ? getattr_or_null(kw, interned("get")) : py::object();
        if (!maxsize) continue;
        py::object size = maxsize(py::str("maxsize"), py::int_(1));
        leak(std::move(old));
        hc_make_manager(driver, size);
    }
}

}  // namespace

Impl http_init_http() {
    return [](Args& a) -> py::object {
        py::object pool = getattr_or_null(a[0], hc_key_http);
        if (pool && is_true(pool)) return py::none();
        if (!hc_drivers) {
            hc_drivers = leak(py::module_::import("weakref").attr("WeakSet")());
            add_fork_child_step(hc_after_fork_child);
        }
        try {
            call_method(hc_drivers, "add", {a[0]});
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TypeError)) throw;  // a driver without weak references keeps its manager
        }
        hc_make_manager(a[0], a[1]);
        return py::none();
    };
}

namespace {

// The host:port and the path of an address "host:port/path" or "host:port", when both are plain enough that the manager
// would ask the pool of host:port for the path unchanged: a name or IPv4 address, and a path of visible ASCII
// without dot segments or a fragment.
std::optional<std::pair<std::string_view, std::string_view>> hc_split_plain(py::handle addr) {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(addr.ptr(), &size);
    if (!text) {
        PyErr_Clear();
        return std::nullopt;
    }
    const std::string_view all(text, static_cast<size_t>(size));
    // A bare host:port asks for the root, as the manager asks.
    const size_t slash = std::min(all.find('/'), all.size());
    if (slash == 0) return std::nullopt;
    const std::string_view host = all.substr(0, slash);
    const std::string_view path = slash < all.size() ? all.substr(slash) : std::string_view("/");
    for (char ch : host)
        if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '.' && ch != '-' && ch != ':') return std::nullopt;
    for (char ch : path)
        if (ch <= ' ' || ch >= 0x7f || ch == '#' || ch == '\\') return std::nullopt;
    if (path.find("/.") != std::string_view::npos) return std::nullopt;
    return std::make_pair(host, path);
}

// The connection pool of the master at `host` ("host:port"), kept by the manager's table of the family's
// pools so that a request neither parses its URL nor looks its pool up in the manager. A pool the manager
// has closed since (cleared, or put out for another host) is asked for again.
Ref hc_master_pool(const Ref& manager, const Ref& pools, std::string_view host) {
    static PyObject* const key_pool = interned("pool");
    static PyObject* const from_url = interned("connection_from_url");
    Ref key = Ref::steal(PyUnicode_FromStringAndSize(host.data(), static_cast<Py_ssize_t>(host.size())));
    PyObject* held = PyDict_GetItemWithError(pools.get(), key.get());
    if (held) {
        Ref pool = Ref::borrow(held);
        Ref open = get_attr(pool, key_pool);
        if (!open.is_none()) return pool;
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    Ref url = Ref::steal(PyUnicode_Concat(hc_http_scheme, key.get()));
    Ref pool = call_method(manager, from_url, url);
    if (PyDict_SetItem(pools.get(), key.get(), pool.get()) < 0) throw py::error_already_set();
    return pool;
}

// The request through the master's own pool, as the manager would make it there; null when the manager has
// to make it (no table of pools, an address the manager would rewrite, a redirect to follow).
Ref hc_master_request(const Ref& manager, py::handle meth, py::handle addr, py::handle body, py::handle headers,
                      const Ref& bound, const Ref& fallback) {
    static PyObject* const request = interned("request");
    Ref pools = Ref::from(getattr_or_null(manager, hc_key_pools));
    if (!pools || !PyDict_CheckExact(pools.get())) return Ref();
    auto parts = hc_split_plain(addr);
    if (!parts) return Ref();
    Ref own = hc_master_pool(manager, pools, parts->first);
    Ref path = Ref::steal(
        PyUnicode_FromStringAndSize(parts->second.data(), static_cast<Py_ssize_t>(parts->second.size())));
    if (bound) {
        // Without retries the manager follows no redirect either.
        static PyObject* const names =
            family::kw_names({"body", "headers", "timeout", "retries", "assert_same_host", "redirect"});
        return Ref::from(call_method(own, request,
                                     {meth, path.handle(), body, headers, bound.handle(), py::handle(Py_False),
                                      py::handle(Py_False), py::handle(Py_False)},
                                     names));
    }
    Ref reply;
    if (fallback) {
        static PyObject* const names = family::kw_names({"body", "headers", "timeout", "assert_same_host", "redirect"});
        reply = Ref::from(call_method(own, request,
                                      {meth, path.handle(), body, headers, fallback.handle(), py::handle(Py_False),
                                       py::handle(Py_False)},
                                      names));
    } else {
        static PyObject* const names = family::kw_names({"body", "headers", "assert_same_host", "redirect"});
        reply = Ref::from(call_method(
            own, request, {meth, path.handle(), body, headers, py::handle(Py_False), py::handle(Py_False)}, names));
    }
    static PyObject* const where = interned("get_redirect_location");
    Ref location = Ref::from(call_method(reply, where));
    if (!is_true(location.handle())) return reply;
    // A redirect: the master did not answer here. The request goes again through the manager, which follows it.
    static PyObject* const drain = interned("drain_conn");
    call_method(reply, drain);
    return Ref();
}

// _reqHttp(self, meth, addr, body, headers, timeout)
Ref hc_req_http(py::handle self, py::handle meth, py::handle addr, py::handle body, py::handle headers,
                py::handle timeout) {
    static PyObject* const request = interned("request");
    Ref pool = get_attr(self, hc_key_http);
    if (pool.is_none()) throw Error("DriverException", "HTTP pool not initialized");
    // A closed base driver opens no connection again: its pool stays closed.
    if (Ref closed = Ref::from(getattr_or_null(pool, hc_key_closed)); closed && is_true(closed))
        throw Error("DriverException", str_of(py::str(driver_name(self))) + " base driver is closed");
    // Only text makes a URL: any other address fails as `"http://" + address` would, before a socket exists.
    require_concat_text(addr);
    Ref bound, fallback;
    if (is_true(timeout)) {
        // One bound for the whole attempt: connecting, sending and reading the reply.
        static PyObject* const timeout_cls = hc_kept("urllib3", "Timeout");
        static PyObject* const total_name = family::kw_names({"total"});
        bound = Ref::from(call(timeout_cls, {timeout}, total_name));
    } else {
        // The driver's time-out as it stands now: the pools keep the one they were made with.
        fallback = Ref::from(getattr_or_null(self, hc_key_http_timeout));
    }
    if (Ref reply = hc_master_request(pool, meth, addr, body, headers, bound, fallback)) return reply;
    Ref url = Ref::steal(PyUnicode_Concat(hc_http_scheme, addr.ptr()));
    if (bound) {
        static PyObject* const names = family::kw_names({"body", "headers", "timeout", "retries"});
        return Ref::from(call_method(pool, request, {meth, url, body, headers, bound, py::handle(Py_False)}, names));
    }
    if (fallback) {
        static PyObject* const names = family::kw_names({"body", "headers", "timeout"});
        return Ref::from(call_method(pool, request, {meth, url, body, headers, fallback}, names));
    }
    static PyObject* const names = family::kw_names({"body", "headers"});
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
        const bool has_data = !is_none(data) && is_true(data);

        // The wait for the lock counts against the time of the request.
        const char* method = has_data ? "POST" : "GET";
        if (!has_data && !is_none(req)) {
            Ref req_mode = Ref::from(getattr(fw_class("HttpBaseDriver"), key_req_mode));
            Ref post = get_attr(req_mode, key_post);
            Ref del = get_attr(req_mode, key_delete);
            if (compare(req, post, Py_EQ)) method = "POST";
            else if (compare(req, del, Py_EQ)) method = "DELETE";
        }
        const family::WaitBound within = [&] { return family::http_request_seconds(self, target, method, timeout); };
        const family::WaitExpired expired = [&] { family::http_timed_out_at(self, target, method, timeout); };
        Ref reply = Ref::from(with_held_lock(lock, "the master's lock", within, expired, [&]() -> py::object {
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
            const bool auth_given = !is_none(auth) && is_true(auth);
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
                    if (!is_true(had)) hc_log(hc_level_debug, "debug", self, "%s %s: connection error", {address});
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
            if (is_true(had_err)) hc_log(hc_level_debug, "debug", self, "%s %s: connection back again", {address});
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
