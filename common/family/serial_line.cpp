#include "common/family/serial_line.hpp"

#include "common/errors.hpp"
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
#include <string>
#include <poll.h>
#include <unistd.h>

namespace tv::family {

int serial_fd(py::handle port) {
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

Bytes serial_fd_read(int fd, std::size_t want, double seconds, bool fill) {
    if (want == 0) return {};
    int err = 0;
    bool closed = false;
    Bytes out = net::without_gil_call([&] {
        Bytes buf(want);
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
            do n = ::read(fd, buf.data() + have, want - have);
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
        buf.resize(have);
        return buf;
    });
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

std::size_t serial_fd_write(int fd, ByteSpan data) {
    std::size_t done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK) return done;
        const int err = errno;
        const std::string text = "write failed: [Errno " + std::to_string(err) + "] " + std::strerror(err);
        serial_error("SerialException", text.c_str());
    }
    return done;
}

Bytes serial_fd_drain(int fd) {
    Bytes all;
    for (;;) {
        Bytes got = serial_fd_read(fd, 4096, 0.0, false);
        if (got.empty()) return all;
        all.insert(all.end(), got.begin(), got.end());
    }
}

}  // namespace tv::family
