// The serial link of an ifm USB master: the Python side of the exchange in ifm_usb_exchange (the port,
// the log, the statistics and the errors).
#include "common/errors.hpp"
#include "common/net_socket.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_codec.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_usb_exchange.hpp"
#include "vendors/module/util.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace tv::ifm {

using namespace family;

namespace usb_link {

Ref wall_clock() {
    static PyObject* fn = leak(py::module_::import("time").attr("time"));
    return Ref::steal(PyObject_CallNoArgs(fn));
}

[[noreturn]] void timed_out() { serial_error("SerialTimeoutException", "timed out"); }

// The logger's level of a line of `method`.
int level_of(const char* method) { return std::strcmp(method, "debugSendRecv") == 0 ? 11 : 9; }

// Whether a line of `method` would be written: the caller then gathers what it shows.
bool logs(const char* method) { return static_cast<bool>(registry_logger_at(level_of(method))); }

void log_line(const char* level, const char* fmt, py::handle a, py::handle b) {
    Ref logger = registry_logger_at(level_of(level));
    if (!logger) return;
    Ref f = text_ref(fmt);
    call_method(logger.handle(), attr_name(level), f, a, b);
}

// The request text with the credentials masked, for the log.
std::string masked(std::string text) {
    static const std::string key = "\"auth\":{";
    const std::size_t at = text.find(key);
    if (at == std::string::npos) return text;
    const std::size_t end = text.find('}', at + key.size());
    text.replace(at, (end == std::string::npos ? text.size() : end + 1) - at, "\"auth\":{\"user\":\"***\",\"passwd\":\"***\"}");
    return text;
}

// The serial port of the master. A port with a descriptor is waited on and read natively, without the
// GIL; another port object is read through its `read` and `in_waiting`, within its own time-out.
class Line {
public:
    explicit Line(py::handle self) : port_(get_attr(self, attr_name("handle"))) {
        if (port_.is_none()) raise(halvix_attr("MasterNotConnectedException"));
        fd_ = serial_fd(port_);
    }

    void write(const Bytes& frame) {
        if (serial_fd_write(port_, fd_, frame)) return;
        Ref data = bytes_ref(frame);
        call_method(port_.handle(), attr_name("write"), data);
    }

    // Up to `want` bytes, waiting at most `seconds` for all of them (the serial package's read).
    Bytes read(std::size_t want, double seconds) {
        if (want == 0) return {};
        if (fd_ < 0) {
            Ref count = Ref::steal(PyLong_FromSize_t(want));
            Ref got = call_method(port_.handle(), attr_name("read"), count);
            return none(got.handle()) ? Bytes{} : bytes_of(got.handle(), "read data");
        }
        return serial_fd_read(fd_, want, seconds, true);
    }

    // Everything waiting now, without waiting.
    Bytes waiting() {
        if (fd_ >= 0) return serial_fd_drain(fd_);
        PyObject* n = PyObject_GetAttr(port_.get(), attr_name("in_waiting"));
        if (!n) {
            PyErr_Clear();
            return {};
        }
        Ref count = Ref::steal(n);
        const long long k = int_of(count.handle(), "in_waiting");
        return k > 0 ? read(static_cast<std::size_t>(k), 0.0) : Bytes{};
    }

private:
    Ref port_;
    int fd_ = -1;
};

struct Settings {
    double timeout;
    long long retries;
};

Settings settings_of(py::handle self) {
    Settings s;
    s.timeout = std::max(0.001, number_of(get_attr(self, attr_name("_timeout")).handle(), "_timeout"));
    if (!(s.timeout < 1e6)) s.timeout = 1e6;
    s.retries = std::max(1LL, int_of(get_attr(self, attr_name("_recvRetries")).handle(), "_recvRetries"));
    return s;
}

void stat_add(py::handle stat, const char* member, const Ref& value) {
    if (none(stat) || !truthy(stat)) return;
    Ref m = get_attr(stat, attr_name(member));
    call_method(m.handle(), attr_name("add"), value);
}

// A header that is no header: the parser's verdict.
[[noreturn]] void bad_header(const BadHeader& bad) {
    if (bad.status == Header::NotHex) {
        std::string chars;
        for (std::size_t i = 2; i < bad.header.size(); ++i) {
            const uint8_t b = bad.header[i];
            if (b >= 0x20 && b < 0x7F && b != '\'' && b != '\\') {
                chars += static_cast<char>(b);
            } else {
                static const char digits[] = "0123456789abcdef";
                chars += "\\x";
                chars += digits[b >> 4];
                chars += digits[b & 0xF];
            }
        }
        throw Error("ValueError", "invalid literal for int() with base 16: '" + chars + "'");
    }
    throw Error("DriverException", "Invalid header received: " + hex_dotted(bad.header));
}

bool is_unsettled(py::handle self) {
    PyObject* flag = PyObject_GetAttr(self.ptr(), attr_name("_linkUnsettled"));
    if (!flag) {
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(flag);
    return is_true(held.handle());
}

void set_unsettled(py::handle self, bool on) {
    if (PyObject_SetAttr(self.ptr(), attr_name("_linkUnsettled"), on ? Py_True : Py_False) < 0) PyErr_Clear();
}

// One exchange on the master's line; the body of the reply.
Bytes run_exchange_on(py::handle self, py::handle stat, Line& line, const Ref& address, const Bytes& payload, double wait) {
    const Settings s = settings_of(self);
    UsbIo io;
    io.write = [&](const Bytes& framed, bool probe) {
        if (!probe && logs("debugSendRecv")) {
            const std::string text(reinterpret_cast<const char*>(framed.data()) + header_size, framed.size() - header_size);
            Ref shown = text_ref(masked(text));
            log_line("debugSendRecv", "ifm-USB %s: send %s", address, shown);
        }
        try {
            line.write(framed);
        } catch (py::error_already_set& e) {
            static PyObject* serial_exc = leak(py::module_::import("serial").attr("SerialException"));
            if (e.matches(serial_exc)) set_attr(self, attr_name("_hasConnErr"), Py_True);
            throw;
        }
        set_attr(self, attr_name("_hasConnErr"), Py_False);
    };
    io.read = [&](std::size_t want, double seconds) { return line.read(want, seconds); };
    io.waiting = [&] { return line.waiting(); };
    io.pause = [wait] {
        if (wait > 0) net::without_gil_call([wait] { std::this_thread::sleep_for(std::chrono::duration<double>(wait)); });
    };
    io.dropped = [&](const char* what, ByteSpan bytes) {
        if (bytes.empty() || !logs("debug")) return;
        const std::string fmt = std::string("ifm-USB %s: ") + what;
        Ref b = bytes_ref(bytes);
        log_line("debug", fmt.c_str(), address, b);
    };
    io.received = [&](double seconds, long long repeats) {
        stat_add(stat, "receiveDuration", float_ref(seconds));
        stat_add(stat, "receiveRepeats", int_ref(repeats));
    };
    UsbPlan plan;
    plan.timeout = s.timeout;
    plan.retries = s.retries;
    plan.pause = wait > 0 ? wait : 0.0;
    UsbEnd end;
    try {
        end = usb_exchange(io, std::string_view(reinterpret_cast<const char*>(payload.data()), payload.size()), plan,
                           is_unsettled(self));
    } catch (const BadHeader& bad) {
        set_unsettled(self, true);
        bad_header(bad);
    } TV_PASS_THREAD_EXIT catch (...) {
        set_unsettled(self, true);
        throw;
    }
    set_unsettled(self, end.unsettled);
    if (!end.reply) timed_out();
    return std::move(*end.reply);
}

// The request as ASCII bytes: text through the ASCII codec (its error for other characters).
Bytes payload_of(py::handle data) {
    if (PyUnicode_Check(data.ptr())) {
        Ref ascii = Ref::steal(PyUnicode_AsASCIIString(data.ptr()));
        return bytes_of(ascii.handle(), "data");
    }
    return bytes_of(data, "data");
}

// _sendRcvNoLock(self, address, data, stat, wait)
py::object send_rcv_no_lock(Args& a) {
    py::handle self = a[0], data = a[2], stat = a[3];
    Ref now = wall_clock();
    set_attr(self, attr_name("_lastEventCheckTime"), now);
    Ref address = get_attr(self, attr_name("address"));
    const Bytes payload = payload_of(data);
    const double wait = none(a[4]) ? 0.0 : number_of(a[4], "wait");
    // As time.sleep: a pause that no clock can count is refused before anything is sent.
    if (wait > 9.2e9) throw Error("OverflowError", "wait too large");
    Line line(self);
    Bytes body = run_exchange_on(self, stat, line, address, payload, wait);
    Ref reply = bytes_ref(body);
    if (logs("debugSendRecv")) log_line("debugSendRecv", "ifm-USB %s: recv %s", address, reply);
    return std::move(reply).object();
}

// _sendRcvLock(self, address, data, stat, wait): the exchange under the master's `_threadLock`.
py::object send_rcv_lock(Args& a) {
    py::handle self = a[0];
    Ref lock = get_attr(self, attr_name("_threadLock"));
    if (holds_lock(lock.get()))
        throw Error("RuntimeError", "Master lock already held by this thread: pass noLock=True");
    call_method(lock.handle(), attr_name("acquire"));
    note_lock_held(lock.get());
    Ref result;
    try {
        result = invoke(self, "_sendRcvNoLock", {a[1], a[2], a[3], a[4]});
    } TV_PASS_THREAD_EXIT catch (...) {
        forget_lock(lock.get());
        PyObject* failure = PyErr_GetRaisedException();
        PyObject* r = PyObject_CallMethodNoArgs(lock.get(), attr_name("release"));
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        PyErr_SetRaisedException(failure);
        throw;
    }
    forget_lock(lock.get());
    call_method(lock.handle(), attr_name("release"));
    return std::move(result).object();
}

}  // namespace usb_link

void add_ifm_usb_link_ops(Bodies& b) {
    using namespace usb_link;
    b["_sendRcvNoLock"] = send_rcv_no_lock;
    b["_sendRcvLock"] = send_rcv_lock;
    // _sendRcv(self, address, data, stat, auth, noLock, timeout, wait)
    b["_sendRcv"] = [](Args& a) -> py::object {
        const bool no_lock = !none(a[5]) && is_true(a[5]);
        return invoke(a[0], no_lock ? "_sendRcvNoLock" : "_sendRcvLock", {a[1], a[2], a[3], a[7]}).object();
    };
}

}  // namespace tv::ifm
