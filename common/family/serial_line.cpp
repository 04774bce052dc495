#include "common/family/serial_line.hpp"

#include "common/errors.hpp"
#include "common/family/call.hpp"
#include "common/family/names.hpp"
#include "common/net_socket.hpp"
#include "common/py_versions.hpp"
#include "common/pyutil.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <poll.h>
#include <string>
#include <unistd.h>

namespace tv::family {

namespace serial_write {
PyObject* own_fileno();
}

namespace {

// The instance dictionary of `port` when its class reads attributes as `object` does and defines no `name`:
// `port.<name>` is then the dictionary's entry, or missing. Null otherwise.
PyObject* plain_dict(py::handle port, PyObject* name, PyObject* class_value) {
    PyTypeObject* t = Py_TYPE(port.ptr());
    if (t->tp_getattro != PyObject_GenericGetAttr || type_lookup(t, name) != class_value) return nullptr;
    return instance_dict(port.ptr());
}

// `port.<name>` as `getattr` gives it, or null with no error set (`name` interned for the process).
Ref port_attr(py::handle port, PyObject* name) {
    if (PyObject* d = plain_dict(port, name, nullptr)) {
        PyObject* v = PyDict_GetItemWithError(d, name);
        if (!v) PyErr_Clear();
        return v ? Ref::borrow(v) : Ref();
    }
    PyObject* v = PyObject_GetAttr(port.ptr(), name);
    if (!v) PyErr_Clear();
    return v ? Ref::steal(v) : Ref();
}

// Whether `port.<name>` is the class's function `own` bound to the port (`name` interned for the process).
bool own_bound(py::handle port, PyObject* name, PyObject* own) {
    if (PyObject* d = plain_dict(port, name, own)) {
        const int shadowed = PyDict_Contains(d, name);
        if (shadowed == 0) return true;
        if (shadowed < 0) PyErr_Clear();
    }
    PyObject* bound = PyObject_GetAttr(port.ptr(), name);
    if (!bound) {
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(bound);
    return PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == own && PyMethod_GET_SELF(bound) == port.ptr();
}

}  // namespace

int serial_fd(py::handle port) {
    // The serial package's own port: what its `fileno` would give, read without running it.
    if (PyObject* own = serial_write::own_fileno()) {
        static PyObject* const k_fileno = attr_name("fileno");
        static PyObject* const k_is_open = attr_name("is_open");
        static PyObject* const k_fd = attr_name("fd");
        if (own_bound(port, k_fileno, own)) {
            Ref open = port_attr(port, k_is_open);
            if (!open) return -1;
            const int on = PyObject_IsTrue(open.get());
            if (on <= 0) {
                if (on < 0) PyErr_Clear();
                return -1;
            }
            Ref f = port_attr(port, k_fd);
            if (!f) return -1;
            PyObject* fd = f.get();
            const long v = PyLong_Check(fd) ? PyLong_AsLong(fd) : -1;
            if (v == -1 && PyErr_Occurred()) PyErr_Clear();
            return v >= 0 && v <= INT_MAX ? static_cast<int>(v) : -1;
        }
    }
    PyObject* fn = PyObject_GetAttr(port.ptr(), attr_name("fileno"));
    if (!fn) {
        PyErr_Clear();
        return -1;
    }
    Ref held = Ref::steal(fn);
    PyObject* r = PyObject_CallNoArgs(fn);
    if (!r) {
        PyErr_Clear();
        return -1;
    }
    Ref value = Ref::steal(r);
    const long v = PyLong_Check(r) ? PyLong_AsLong(r) : -1;
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    return v >= 0 && v <= INT_MAX ? static_cast<int>(v) : -1;
}

[[noreturn]] void serial_error(const char* cls, const char* text) {
    Ref mod = Ref::steal(PyImport_ImportModule("serial"));
    Ref type = get_attr(mod, attr_name(cls));
    Ref message = Ref::steal(PyUnicode_FromString(text));
    Ref exc = call(type.handle(), message.handle());
    raise(exc.handle());
}

Bytes serial_fd_read(int fd, std::size_t want, double seconds, bool fill, std::size_t ahead) {
    if (want == 0) return {};
    const std::size_t room = want + ahead;
    int err = 0;
    bool closed = false;
    auto take = [&] {
        // Filled by the reads only: no zeroing of a buffer that is mostly left unused.
        uint8_t small[4096];
        std::unique_ptr<uint8_t[]> large;
        uint8_t* buf = small;
        if (room > sizeof small) {
            large.reset(new uint8_t[room]);
            buf = large.get();
        }
        std::size_t have = 0;
        const auto end = std::chrono::steady_clock::now() +
                         std::chrono::duration<double>(seconds > 0 ? std::min(seconds, 1e7) : 0.0);
        do {
            const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
            // One wait lasts at most an hour.
            const int ms = left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000.0), 3.6e6));
            pollfd p{fd, POLLIN, 0};
            int rc;
            do rc = ::poll(&p, 1, ms);
            while (rc < 0 && errno == EINTR);
            if (rc < 0) {
                err = errno;
                break;
            }
            if (rc == 0) break;
            ssize_t n;
            do n = ::read(fd, buf + have, room - have);
            while (n < 0 && errno == EINTR);
            if (n < 0) {
                if (errno != EAGAIN && errno != EWOULDBLOCK) err = errno;
                break;
            }
            if (n == 0) {
                closed = true;
                break;
            }
            have += static_cast<std::size_t>(n);
        } while (fill && have < want);
        return Bytes(buf, buf + have);
    };
    // A look without waiting is a poll of no time and reads of what it saw: nothing there blocks, so the GIL
    // stays.
    Bytes out = seconds > 0 ? net::without_gil_call(take) : take();
    if (!out.empty()) return out;
    if (closed)
        serial_error("SerialException",
                     "device reports readiness to read but returned no data (device disconnected or multiple "
                     "access on port?)");
    if (err) {
        errno = err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
    return out;
}

Bytes serial_fd_drain(int fd) {
    Bytes all;
    for (;;) {
        Bytes got = serial_fd_read(fd, 4096, 0.0, false);
        if (got.empty()) return all;
        all.insert(all.end(), got.begin(), got.end());
    }
}

namespace serial_write {

// The POSIX port class of the serial package, or null when there is none.
PyObject* own_class() {
    static PyObject* cls = []() -> PyObject* {
        PyObject* mod = PyImport_ImportModule("serial.serialposix");
        if (!mod) {
            PyErr_Clear();
            return nullptr;
        }
        Ref held = Ref::steal(mod);
        PyObject* c = PyObject_GetAttrString(mod, "Serial");
        if (!c) PyErr_Clear();
        return c;  // kept for the process
    }();
    return cls;
}

// The function `name` of that class as the package defined it, or null; kept for the process.
PyObject* own_method(const char* name) {
    PyObject* cls = own_class();
    if (!cls) return nullptr;
    PyObject* f = PyObject_GetAttrString(cls, name);
    if (!f) PyErr_Clear();
    return f;
}

PyObject* own_write() {
    static PyObject* fn = own_method("write");
    return fn;
}

PyObject* own_fileno() {
    static PyObject* fn = own_method("fileno");
    return fn;
}

// What the write loop ended with.
struct Outcome {
    int err = 0;               // a failed write(2): its errno
    bool timed_out = false;    // the write time-out passed
    bool select_failed = false;  // the wait for the line ended without the line being ready
};

bool transient(int e) { return e == EAGAIN || e == EALREADY || e == EWOULDBLOCK || e == EINPROGRESS || e == EINTR; }

// The serial package's write loop: write, then wait until the line takes more (or a cancel), and again for
// what is left. `limit` below 0: no time-out; 0: one write, whatever it took; above 0: that many seconds.
Outcome write_all(int fd, int abort_fd, ByteSpan data, double limit) {
    using Clock = std::chrono::steady_clock;
    Outcome out;
    const auto end = Clock::now() + std::chrono::duration<double>(limit > 0 ? std::min(limit, 1e7) : 0.0);
    auto left = [&] { return std::max(0.0, std::chrono::duration<double>(end - Clock::now()).count()); };
    std::size_t at = 0;
    while (at < data.size()) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n < 0) {
            if (!transient(errno)) {
                out.err = errno;
                return out;
            }
            // Nothing taken: wait for room (or a cancel) rather than spin.
            if (limit != 0) {
                pollfd p[2] = {{abort_fd, POLLIN, 0}, {fd, POLLOUT, 0}};
                const int ms = limit < 0 ? -1 : static_cast<int>(std::min(std::ceil(left() * 1000.0), 3.6e6));
                int rc;
                do rc = ::poll(p, 2, ms);
                while (rc < 0 && errno == EINTR);
                if (rc > 0 && (p[0].revents & POLLIN)) {
                    char sink[1000];
                    ssize_t r;
                    do r = ::read(abort_fd, sink, limit < 0 ? 1 : sizeof sink);
                    while (r < 0 && errno == EINTR);
                    return out;
                }
            }
        } else {
            if (limit == 0) return out;
            // All taken and no time-out to keep: the wait for room would only delay the caller (a write
            // that must wait finds it at its next write).
            if (limit < 0 && at + static_cast<std::size_t>(n) == data.size()) return out;
            if (limit > 0 && left() <= 0) {
                out.timed_out = true;
                return out;
            }
            pollfd p[2] = {{abort_fd, POLLIN, 0}, {fd, POLLOUT, 0}};
            const int ms = limit < 0 ? -1 : static_cast<int>(std::min(std::ceil(left() * 1000.0), 3.6e6));
            int rc;
            do rc = ::poll(p, 2, ms);
            while (rc < 0 && errno == EINTR);
            if (rc < 0) {
                if (!transient(errno)) {
                    out.err = errno;
                    return out;
                }
            } else {
                if (p[0].revents & POLLIN) {
                    char sink[1000];
                    ssize_t r;
                    do r = ::read(abort_fd, sink, limit < 0 ? 1 : sizeof sink);
                    while (r < 0 && errno == EINTR);
                    return out;
                }
                if (!(p[1].revents & (POLLOUT | POLLERR | POLLHUP))) {
                    if (limit > 0) out.timed_out = true;
                    else out.select_failed = true;
                    return out;
                }
            }
            at += static_cast<std::size_t>(n);
        }
        if (limit > 0 && left() <= 0) {
            out.timed_out = true;
            return out;
        }
    }
    return out;
}

}  // namespace serial_write

bool serial_fd_write(py::handle port, int fd, ByteSpan data) {
    using namespace serial_write;
    PyObject* own = own_write();
    if (!own || fd < 0) return false;
    static PyObject* const k_write = attr_name("write");
    if (!own_bound(port, k_write, own)) return false;
    // A closed port, or state that is not the package's own: its `write` says what follows.
    auto attr = [&](const char* name) -> Ref { return port_attr(port, attr_name(name)); };
    {
        Ref open = attr("is_open");
        if (!open || open.get() != Py_True) return false;
    }
    double limit = -1.0;
    {
        Ref t = attr("_write_timeout");
        if (!t) return false;
        if (!t.is_none()) {
            if (!PyFloat_Check(t.get()) && !(PyLong_Check(t.get()) && !PyBool_Check(t.get()))) return false;
            limit = PyFloat_AsDouble(t.get());
            if (limit == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                return false;
            }
            if (!(limit >= 0)) return false;
        }
    }
    int abort_fd = -1;
    {
        Ref a = attr("pipe_abort_write_r");
        if (!a || !PyLong_Check(a.get())) return false;
        const long v = PyLong_AsLong(a.get());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (v < 0 || v > INT_MAX) return false;
        abort_fd = static_cast<int>(v);
    }
    const Outcome out = data.empty() ? Outcome{} : net::without_gil_call([&] { return write_all(fd, abort_fd, data, limit); });
    if (out.err) {
        Ref e = Ref::steal(PyObject_CallFunction(PyExc_OSError, "is", out.err, std::strerror(out.err)));
        Ref text = Ref::steal(PyObject_Str(e.get()));
        serial_error("SerialException", ("write failed: " + str_of(text.handle())).c_str());
    }
    if (out.timed_out) serial_error("SerialTimeoutException", "Write timeout");
    if (out.select_failed) serial_error("SerialException", "write failed (select)");
    return true;
}

}  // namespace tv::family
