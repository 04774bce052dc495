#include "common/family/serial_line.hpp"

#include "common/errors.hpp"
#include "common/family/attr_site.hpp"
#include "common/family/call.hpp"
#include "common/family/names.hpp"
#include "common/net_socket.hpp"
#include "common/pyutil.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace tv::family {

namespace serial_write {
PyObject* own_fileno();
}

namespace serial_sites {

// The own-operation checks of every exchange. The port's dictionary is not kept: a port of the serial
// package cannot be given one that reports its changes, so its attributes are read as `getattr` does.
struct Sites {
    OwnSite fileno{"fileno"};
    OwnSite write{"write"};
    AttrSite is_open{"is_open"};
    AttrSite fd{"fd"};
    AttrSite write_timeout{"_write_timeout"};
    AttrSite abort_write{"pipe_abort_write_r"};
};

Sites& sites() {
    static Sites* s = new Sites;
    return *s;
}

// Whether `port.<name>` is the bound `own` of `port`: a look-up of the class and the instance where the port
// reads its attributes as `object` does, else the bound method made and compared.
bool own_bound(py::handle port, OwnSite& site, PyObject* own) {
    if (Py_TYPE(port.ptr())->tp_getattro == PyObject_GenericGetAttr) {
        try {
            return site.is_own(port, own);
        } catch (py::error_already_set&) {
            PyErr_Clear();
            return false;
        }
    }
    PyObject* bound = PyObject_GetAttr(port.ptr(), site.name());
    if (!bound) {
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(bound);
    return PyMethod_Check(bound) && PyMethod_GET_FUNCTION(bound) == own && PyMethod_GET_SELF(bound) == port.ptr();
}

// `port.<name>`, or an empty reference with no error set.
Ref read_attr(py::handle port, const AttrSite& site) {
    PyObject* v = site.lookup(port.ptr());
    if (!v) {
        PyErr_Clear();
        return Ref();
    }
    return Ref::steal(v);
}

}  // namespace serial_sites

namespace {

// A line the package has used: its descriptor and the file it named then. Only a descriptor that still names
// that file at a fork is let go in the child; `left` marks those, until their number names another file.
struct UsedLine {
    int fd;
    PyObject* port;  // compared only, never used: the file is looked at again when another port has the number
    dev_t dev;
    ino_t ino;
    bool left = false;
};

std::mutex used_lines_mutex;
std::vector<UsedLine>& used_lines() {
    static auto* lines = new std::vector<UsedLine>;
    return *lines;
}

// The null device that stands in for the lines let go, in a fork's child.
dev_t left_dev = 0;
ino_t left_ino = 0;

}  // namespace

int serial_line_in_use(py::handle port, int fd) {
    if (fd < 0) return fd;
    bool left = false;
    {
        std::lock_guard<std::mutex> g(used_lines_mutex);
        auto& lines = used_lines();
        UsedLine* line = nullptr;
        for (UsedLine& l : lines)
            if (l.fd == fd) line = &l;
        if (line && line->port == port.ptr() && !line->left) return fd;
        struct stat st {};
        if (::fstat(fd, &st) < 0) return fd;
        if (line && line->left && st.st_dev == left_dev && st.st_ino == left_ino) {
            left = true;
        } else {
            if (!line) line = &lines.emplace_back(UsedLine{fd, nullptr, 0, 0});
            *line = UsedLine{fd, port.ptr(), st.st_dev, st.st_ino};
        }
    }
    if (left)
        throw Error("MasterNotConnectedException",
                    "The master's serial line was opened before os.fork() and stays with the parent process: "
                    "disconnect and connect the master in this process");
    return fd;
}

void serial_lines_before_fork() { used_lines_mutex.lock(); }

// In the child, inside fork() (system calls only).
void serial_lines_after_fork(bool child) {
    if (child) {
        const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        struct stat ns {};
        if (null >= 0 && ::fstat(null, &ns) == 0) {
            left_dev = ns.st_dev;
            left_ino = ns.st_ino;
            for (UsedLine& l : used_lines()) {
                struct stat st {};
                if (l.left || ::fstat(l.fd, &st) < 0 || st.st_dev != l.dev || st.st_ino != l.ino) continue;
                if (::dup3(null, l.fd, O_CLOEXEC) == l.fd) l.left = true;
            }
        }
        if (null >= 0) ::close(null);
    }
    used_lines_mutex.unlock();
}

namespace {

int port_fd(py::handle port) {
    using namespace serial_sites;
    // The serial package's own port: what its `fileno` would give, read without running it.
    if (PyObject* own = serial_write::own_fileno()) {
        Sites& k = sites();
        if (own_bound(port, k.fileno, own)) {
            Ref open = read_attr(port, k.is_open);
            if (!open) return -1;
            const int on = PyObject_IsTrue(open.get());
            if (on <= 0) {
                if (on < 0) PyErr_Clear();
                return -1;
            }
            Ref fd = read_attr(port, k.fd);
            if (!fd) return -1;
            const long v = PyLong_Check(fd.get()) ? PyLong_AsLong(fd.get()) : -1;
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

}  // namespace

int serial_fd(py::handle port) { return serial_line_in_use(port, port_fd(port)); }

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
            pollfd p{fd, POLLIN, 0};
            int rc;
            for (;;) {
                const double left = std::chrono::duration<double>(end - std::chrono::steady_clock::now()).count();
                // One wait lasts at most an hour.
                const int ms = left <= 0 ? 0 : static_cast<int>(std::min(std::ceil(left * 1000.0), 3.6e6));
                const int slice = signal_slice_ms(ms);
                rc = ::poll(&p, 1, slice);
                if (rc > 0 || (rc == 0 && slice == ms) || (rc < 0 && errno != EINTR)) break;
                check_signals();
            }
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
// `bound` from 0 on: the waits for room end that many seconds from now at the latest, and a write that
// still has bytes left then times out.
Outcome write_all(int fd, int abort_fd, ByteSpan data, double limit, double bound, std::size_t& at) {
    using Clock = std::chrono::steady_clock;
    Outcome out;
    const auto now = Clock::now();
    const auto end = now + std::chrono::duration<double>(limit > 0 ? std::min(limit, 1e7) : 0.0);
    const bool bounded = bound >= 0 && limit != 0;
    const auto bound_end = now + std::chrono::duration<double>(bounded ? std::min(bound, 1e7) : 0.0);
    auto until = [](auto t) { return std::max(0.0, std::chrono::duration<double>(t - Clock::now()).count()); };
    auto left = [&] { return until(end); };
    // The wait for room in ms: the port's time-out or the bound, whichever ends first; -1 for none.
    auto wait_ms = [&] {
        double s = limit > 0 ? left() : -1.0;
        if (bounded) s = s < 0 ? until(bound_end) : std::min(s, until(bound_end));
        return s < 0 ? -1 : static_cast<int>(std::min(std::ceil(s * 1000.0), 3.6e6));
    };
    // The wait for room or a cancel, in slices with checks for signals between them.
    auto poll_room = [&](pollfd* p) {
        for (;;) {
            const int ms = wait_ms();
            const int slice = signal_slice_ms(ms);
            const int rc = ::poll(p, 2, slice);
            if (rc > 0 || (rc == 0 && slice == ms) || (rc < 0 && errno != EINTR)) return rc;
            check_signals();
        }
    };
    at = 0;
    while (at < data.size()) {
        const ssize_t n = ::write(fd, data.data() + at, data.size() - at);
        if (n < 0) {
            if (!transient(errno)) {
                out.err = errno;
                return out;
            }
            if (bounded && until(bound_end) <= 0) {
                out.timed_out = true;
                return out;
            }
            // Nothing taken: wait for room (or a cancel) rather than spin.
            if (limit != 0) {
                pollfd p[2] = {{abort_fd, POLLIN, 0}, {fd, POLLOUT, 0}};
                const int rc = poll_room(p);
                if (rc > 0 && (p[0].revents & POLLIN)) {
                    char sink[1000];
                    ssize_t r;
                    do r = ::read(abort_fd, sink, limit < 0 ? 1 : sizeof sink);
                    while (r < 0 && errno == EINTR);
                    return out;
                }
            }
        } else {
            at += static_cast<std::size_t>(n);
            if (limit == 0) return out;
            // All taken and no time-out to keep: the wait for room would only delay the caller (a write
            // that must wait finds it at its next write).
            if (limit < 0 && at == data.size()) return out;
            if (limit > 0 && left() <= 0) {
                out.timed_out = true;
                return out;
            }
            pollfd p[2] = {{abort_fd, POLLIN, 0}, {fd, POLLOUT, 0}};
            const int rc = poll_room(p);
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
                    // The port's time-out, or the bound with bytes still to write.
                    const bool rest = at < data.size();
                    if (limit > 0 && (!bounded || left() <= 0)) out.timed_out = true;
                    else if (bounded && rest) out.timed_out = true;
                    else if (!bounded) out.select_failed = true;
                    if (out.timed_out || out.select_failed) return out;
                }
            }
        }
        if (limit > 0 && left() <= 0) {
            out.timed_out = true;
            return out;
        }
    }
    return out;
}

}  // namespace serial_write

bool serial_fd_write(py::handle port, int fd, ByteSpan data, double bound, std::size_t* written) {
    using namespace serial_write;
    using serial_sites::read_attr;
    PyObject* own = own_write();
    if (!own || fd < 0) return false;
    serial_sites::Sites& k = serial_sites::sites();
    if (!serial_sites::own_bound(port, k.write, own)) return false;
    // A closed port, or state that is not the package's own: its `write` says what follows.
    {
        Ref open = read_attr(port, k.is_open);
        if (!open || open.get() != Py_True) return false;
    }
    double limit = -1.0;
    {
        Ref t = read_attr(port, k.write_timeout);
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
        Ref a = read_attr(port, k.abort_write);
        if (!a || !PyLong_Check(a.get())) return false;
        const long v = PyLong_AsLong(a.get());
        if (v == -1 && PyErr_Occurred()) {
            PyErr_Clear();
            return false;
        }
        if (v < 0 || v > INT_MAX) return false;
        abort_fd = static_cast<int>(v);
    }
    std::size_t at = 0;
    const Outcome out = data.empty() ? Outcome{} : net::without_gil_call([&] { return write_all(fd, abort_fd, data, limit, bound, at); });
    if (written) *written = at;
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
