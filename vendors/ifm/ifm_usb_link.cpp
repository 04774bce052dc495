// The serial link of an ifm USB master: the Python side of the exchange in ifm_usb_exchange (the port,
// the log, the statistics and the errors).
#include "common/errors.hpp"
#include "common/family/exchange.hpp"
#include "common/family/link_lock.hpp"
#include "common/family/log.hpp"
#include "common/net_socket.hpp"
#include "common/pyutil.hpp"
#include "common/stat_hook.hpp"
#include "vendors/ifm/ifm_codec.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/ifm/ifm_usb_exchange.hpp"
#include "vendors/module/util.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace tv::ifm {

using namespace family;

namespace usb_link {

// The statistics an exchange adds to, and the class's own operations it may run without a dispatch.
struct Keys {
    AttrSite receiveDuration{"receiveDuration"};
    AttrSite receiveRepeats{"receiveRepeats"};
    PyObject* add = attr_name("add");
    OwnSite lockedOp{"_sendRcvLock"};
    OwnSite unlockedOp{"_sendRcvNoLock"};
    OwnSite sendOp{"_sendRcv"};
};

Keys& keys() {
    static Keys* k = new Keys;
    return *k;
}

// The master class's own function `name`, kept for the process.
PyObject* own_op(const char* name) {
    Ref cls = Ref::from(vendors::vm().attr("IfmUsbSerialMasterDriver"));
    return own_function(cls, attr_name(name));
}

[[noreturn]] void timed_out() { serial_error("SerialTimeoutException", "timed out"); }

// The logger's level of a line of `method`.
int level_of(const char* method) { return std::strcmp(method, "debugSendRecv") == 0 ? 11 : 9; }

// Whether a line of `method` would be written: the caller then gathers what it shows.
bool logs(const char* method) { return static_cast<bool>(registry_logger_at(level_of(method))); }

void log_line(const char* level, const char* fmt, py::handle a, py::handle b) {
    log_to(registry_logger_at(level_of(level)), level, fmt, {a, b});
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
//
// A frame that the line took only in part when its time ran out leaves the master waiting for the rest:
// that rest is kept as `_linkOwed` (port, bytes) and goes out first, before the next frame on that port.
class Line {
public:
    explicit Line(py::handle self) : port_(held(usb_state(), self, kUsbHandle)) {
        if (port_.is_none()) raise_named("MasterNotConnectedException");
        fd_ = serial_fd(port_);
        if (fd_ >= 0) owed_ = owed_of(self);
    }

    // The rest of a frame cut earlier, then `frame`, the line given at most `seconds` for both.
    void write(const Bytes& frame, double seconds) {
        const Deadline until(seconds);
        if (!owed_.empty()) {
            const Bytes rest = std::move(owed_);
            owed_.clear();
            changed_ = true;
            put(rest, until.left(), true);
        }
        put(frame, until.left(), false);
    }

    // Keeps what is owed of a cut frame on the master, when that changed.
    void keep(py::handle self) {
        if (!changed_) return;
        changed_ = false;
        Ref held = owed_.empty() ? Ref::borrow(Py_None) : Ref::steal(PyTuple_Pack(2, port_.get(), bytes_ref(owed_).get()));
        if (!held) throw py::error_already_set();
        hold(usb_state(), self, kUsbOwed, held.get());
    }

    // Up to `want` bytes, waiting at most `seconds` for all of them (the serial package's read). A read of
    // the descriptor also takes what waits behind them (the body behind a header, in one read); those bytes
    // are kept for the next read or look at what waits, in their order.
    Bytes read(std::size_t want, double seconds) {
        if (want == 0) return {};
        if (fd_ < 0) {
            Ref count = Ref::steal(PyLong_FromSize_t(want));
            Ref got = call_method(port_.handle(), attr_name("read"), count);
            return none(got.handle()) ? Bytes{} : bytes_of(got.handle(), "read data");
        }
        const std::size_t kept = held_.size() - taken_;
        if (kept < want) {
            const std::size_t ahead = want - kept < read_ahead ? read_ahead - (want - kept) : 0;
            const Bytes got = serial_fd_read(fd_, want - kept, seconds, true, ahead);
            held_.insert(held_.end(), got.begin(), got.end());
        }
        const std::size_t n = std::min(want, held_.size() - taken_);
        Bytes out(held_.begin() + static_cast<std::ptrdiff_t>(taken_),
                  held_.begin() + static_cast<std::ptrdiff_t>(taken_ + n));
        taken_ += n;
        if (taken_ == held_.size()) {
            held_.clear();
            taken_ = 0;
        }
        return out;
    }

    // What a read of the descriptor took beyond what it gave out.
    Bytes kept() {
        Bytes rest(held_.begin() + static_cast<std::ptrdiff_t>(taken_), held_.end());
        held_.clear();
        taken_ = 0;
        return rest;
    }

    // Everything waiting now, without waiting.
    Bytes waiting() {
        if (fd_ >= 0) {
            Bytes all = kept();
            Bytes more = serial_fd_drain(fd_);
            if (all.empty()) return more;
            all.insert(all.end(), more.begin(), more.end());
            return all;
        }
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
    // `frame`, or the rest of one (`begun`): what the line did not take of a frame begun stays owed.
    void put(const Bytes& frame, double seconds, bool begun) {
        std::size_t taken = 0;
        try {
            if (serial_fd_write(port_, fd_, frame, seconds, &taken)) return;
        } catch (py::error_already_set&) {
            if ((begun || taken > 0) && taken < frame.size()) {
                owed_.assign(frame.begin() + static_cast<std::ptrdiff_t>(taken), frame.end());
                changed_ = true;
            }
            throw;
        }
        Ref data = bytes_ref(frame);
        call_method(port_.handle(), attr_name("write"), data);
    }

    // The rest of a frame cut on this port, from the master.
    Bytes owed_of(py::handle self) {
        Ref held = held_or_absent(usb_state(), self, kUsbOwed);
        PyObject* v = held.get();
        if (!v || !PyTuple_Check(v) || PyTuple_GET_SIZE(v) != 2 || PyTuple_GET_ITEM(v, 0) != port_.get() ||
            !PyBytes_Check(PyTuple_GET_ITEM(v, 1)))
            return {};
        return bytes_of(PyTuple_GET_ITEM(v, 1), "_linkOwed");
    }

    // The most one read of the descriptor takes: a reply of the usual size, header and body.
    static constexpr std::size_t read_ahead = 4096;
    Ref port_;
    int fd_ = -1;
    Bytes held_;             // read off the descriptor, not yet given out
    std::size_t taken_ = 0;  // of `held_`, given out already
    Bytes owed_;             // the rest of a frame cut earlier
    bool changed_ = false;   // `owed_` differs from what the master keeps
};

struct Settings {
    double timeout;
    long long retries;
};

Settings settings_of(py::handle self) {
    Settings s;
    const family::HeldState& st = usb_state();
    s.timeout = std::max(0.001, number_of(held(st, self, kUsbTimeout).handle(), "_timeout"));
    if (!(s.timeout < 1e6)) s.timeout = 1e6;
    s.retries = std::max(1LL, int_of(held(st, self, kUsbRetries).handle(), "_recvRetries"));
    return s;
}

// `stat.<member>.add(value)`; a statistic of the package's own takes the number without a Python call.
void stat_add(py::handle stat, const AttrSite& member, double value) {
    Ref m = get_attr(stat, member);
    if (stat_add_direct(m.get(), value)) return;
    Ref v = float_ref(value);
    call_method(m.handle(), keys().add, v);
}

void stat_add(py::handle stat, const AttrSite& member, long long value) {
    Ref m = get_attr(stat, member);
    if (stat_add_int(m.get(), value)) return;
    Ref v = int_ref(value);
    call_method(m.handle(), keys().add, v);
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
    const int flag = usb_state().flag(self.ptr(), kUsbUnsettled);
    if (flag >= 0) return flag == 1;
    Ref held = held_or_absent(usb_state(), self, kUsbUnsettled);
    return held && is_true(held.handle());
}

void set_unsettled(py::handle self, bool on) {
    try {
        hold(usb_state(), self, kUsbUnsettled, on ? Py_True : Py_False, true);
    } catch (py::error_already_set&) {
        // The link goes on without the mark.
    }
}

// One exchange on the master's line; the body of the reply. `log_sends`: whether its requests are logged.
Bytes run_exchange_on(py::handle self, py::handle stat, Line& line, const Ref& address, const Bytes& payload, double wait,
                      bool log_sends) {
    const Settings s = settings_of(self);
    UsbIo io;
    io.write = [&](const Bytes& framed, bool probe, double seconds) {
        if (!probe && log_sends) {
            const std::string text(reinterpret_cast<const char*>(framed.data()) + header_size, framed.size() - header_size);
            Ref shown = text_ref(masked(text));
            log_line("debugSendRecv", "ifm-USB %s: send %s", address, shown);
        }
        try {
            line.write(framed, seconds);
        } catch (py::error_already_set& e) {
            static PyObject* serial_exc = leak(py::module_::import("serial").attr("SerialException"));
            if (e.matches(serial_exc)) hold(usb_state(), self, kUsbConnErr, Py_True);
            throw;
        }
        hold(usb_state(), self, kUsbConnErr, Py_False, true);
    };
    io.read = [&](std::size_t want, double seconds) { return line.read(want, seconds); };
    io.waiting = [&] { return line.waiting(); };
    io.kept = [&] { return line.kept(); };
    io.pause = [wait] {
        if (wait > 0) net::without_gil_call([wait] { signal_sleep(wait); });
    };
    io.dropped = [&](const char* what, ByteSpan bytes) {
        if (bytes.empty() || !logs("debug")) return;
        const std::string fmt = std::string("ifm-USB %s: ") + what;
        Ref b = bytes_ref(bytes);
        log_line("debug", fmt.c_str(), address, b);
    };
    io.received = [&](double seconds, long long repeats) {
        if (none(stat) || !is_true(stat)) return;
        stat_add(stat, keys().receiveDuration, seconds);
        stat_add(stat, keys().receiveRepeats, repeats);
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
        line.keep(self);
        bad_header(bad);
    } TV_PASS_THREAD_EXIT catch (...) {
        set_unsettled(self, true);
        line.keep(self);
        throw;
    }
    set_unsettled(self, end.unsettled);
    line.keep(self);
    if (!end.reply) timed_out();
    return std::move(*end.reply);
}

// The request as ASCII bytes: text through the ASCII codec (its error for other characters).
Bytes payload_of(py::handle data) {
    if (PyUnicode_Check(data.ptr()) && PyUnicode_IS_ASCII(data.ptr())) {
        const auto* p = static_cast<const uint8_t*>(PyUnicode_DATA(data.ptr()));
        return Bytes(p, p + PyUnicode_GET_LENGTH(data.ptr()));
    }
    if (PyUnicode_Check(data.ptr())) {
        Ref ascii = Ref::steal(PyUnicode_AsASCIIString(data.ptr()));
        return bytes_of(ascii.handle(), "data");
    }
    return bytes_of(data, "data");
}

// _sendRcvNoLock(self, address, data, stat, wait)
Ref send_rcv_no_lock_of(py::handle self, py::handle data, py::handle stat, py::handle wait_arg) {
    {
        Ref now = float_ref(wall_seconds());
        hold(usb_state(), self, kUsbLastCheck, now.get());
    }
    Ref address = held(master_state(), self, kMasterAddress);
    const Bytes payload = payload_of(data);
    const double wait = none(wait_arg) ? 0.0 : number_of(wait_arg, "wait");
    // As time.sleep: a pause that no clock can count is refused before anything is sent.
    if (wait > 9.2e9) throw Error("OverflowError", "wait too large");
    Line line(self);
    // The logger's level as the exchange starts decides for its request and its reply.
    const bool log_sr = logs("debugSendRecv");
    Bytes body = run_exchange_on(self, stat, line, address, payload, wait, log_sr);
    Ref reply = bytes_ref(body);
    if (log_sr) log_line("debugSendRecv", "ifm-USB %s: recv %s", address, reply);
    return reply;
}

// self._sendRcvNoLock(address, data, stat, wait), its own body run here while no subclass or instance
// replaced it.
Ref send_rcv_no_lock_on(py::handle self, py::handle address, py::handle data, py::handle stat, py::handle wait) {
    static PyObject* own = nullptr;
    if (!own) own = own_op("_sendRcvNoLock");
    OwnSite& site = keys().unlockedOp;
    if (site.is_own(self, own)) return send_rcv_no_lock_of(self, data, stat, wait);
    return Ref::from(call_method(self, site.name(), {address, data, stat, wait}));
}

// _sendRcvLock(self, address, data, stat, wait): the exchange under the master's `_threadLock`, taken through
// the link's queue so that a thread that keeps calling cannot take it again and again before one that waits.
Ref send_rcv_lock_of(py::handle self, py::handle address, py::handle data, py::handle stat, py::handle wait) {
    Ref lock = held(usb_state(), self, kUsbLock);
    if (holds_lock(lock.get()))
        throw Error("RuntimeError", "Master lock already held by this thread: pass noLock=True");
    // The wait for the link counts against the time an exchange may take.
    const WaitBound bound = [self] {
        const Settings s = settings_of(self);
        return s.timeout * static_cast<double>(s.retries);
    };
    return link_turn_locked(lock.handle(), bound, timed_out,
                            [&] { return send_rcv_no_lock_on(self, address, data, stat, wait); });
}

Ref send_rcv_lock_on(py::handle self, py::handle address, py::handle data, py::handle stat, py::handle wait) {
    static PyObject* own = nullptr;
    if (!own) own = own_op("_sendRcvLock");
    OwnSite& site = keys().lockedOp;
    if (site.is_own(self, own)) return send_rcv_lock_of(self, address, data, stat, wait);
    return Ref::from(call_method(self, site.name(), {address, data, stat, wait}));
}

// _sendRcv(self, address, data, stat, auth, noLock, timeout, wait)
Ref send_rcv_of(py::handle self, py::handle address, py::handle data, py::handle stat, py::handle no_lock_arg,
                py::handle wait) {
    const bool no_lock = !none(no_lock_arg) && is_true(no_lock_arg);
    return (no_lock ? send_rcv_no_lock_on : send_rcv_lock_on)(self, address, data, stat, wait);
}

}  // namespace usb_link

Ref usb_own_send(py::handle send, py::handle address, py::handle text, py::handle stat, py::handle,
                 py::handle no_lock, py::handle) {
    using namespace usb_link;
    if (!PyMethod_Check(send.ptr())) return Ref();
    static PyObject* own = nullptr;
    if (!own) own = own_op("_sendRcv");
    if (PyMethod_GET_FUNCTION(send.ptr()) != own) return Ref();
    return usb_send_own(PyMethod_GET_SELF(send.ptr()), address, text, stat, no_lock);
}

bool usb_sends_own(py::handle self) {
    using namespace usb_link;
    // A class that reads its attributes otherwise is asked for the bound method.
    if (Py_TYPE(self.ptr())->tp_getattro != PyObject_GenericGetAttr) return false;
    static PyObject* own = nullptr;
    if (!own) own = own_op("_sendRcv");
    return keys().sendOp.is_own(self, own);
}

Ref usb_send_own(py::handle self, py::handle address, py::handle text, py::handle stat, py::handle no_lock) {
    using namespace usb_link;
    // The default pause of the operation's row.
    static PyObject* const wait = PyFloat_FromDouble(0.0001);
    return send_rcv_of(self, address, text, stat, no_lock, wait);
}

void add_ifm_usb_link_ops(Bodies& b) {
    using namespace usb_link;
    b["_sendRcvNoLock"] = [](Args& a) -> py::object { return send_rcv_no_lock_of(a[0], a[2], a[3], a[4]).object(); };
    b["_sendRcvLock"] = [](Args& a) -> py::object {
        return send_rcv_lock_of(a[0], a[1], a[2], a[3], a[4]).object();
    };
    // _sendRcv(self, address, data, stat, auth, noLock, timeout, wait)
    b["_sendRcv"] = [](Args& a) -> py::object { return send_rcv_of(a[0], a[1], a[2], a[3], a[5], a[7]).object(); };
}

}  // namespace tv::ifm
