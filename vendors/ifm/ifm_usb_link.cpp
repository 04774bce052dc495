// The serial link of an ifm USB master: one framed request, one framed reply, under the exchange contract.
// Input waiting before a request is dropped; after a failed exchange a probe request with a client id of
// its own goes first, and its reply, which the master sends after every earlier one, puts the link back
// in step. A reply whose client id differs from the request's answers another request and is dropped.
#include "common/errors.hpp"
#include "common/family/exchange.hpp"
#include "common/net_socket.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_codec.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/module/util.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <optional>
#include <thread>

namespace tv::ifm {

using namespace family;

namespace usb_link {

Ref wall_clock() {
    static PyObject* fn = leak(py::module_::import("time").attr("time"));
    return Ref::steal(PyObject_CallNoArgs(fn));
}

[[noreturn]] void timed_out() { serial_error("SerialTimeoutException", "timed out"); }

void log_line(const char* level, const char* fmt, py::handle a, py::handle b) {
    Ref logger = registry_logger();
    if (!logger || logger.is_none()) return;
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

// The client id of a request or reply text, when it carries one as an integer.
std::optional<long long> client_id(std::string_view text) {
    const std::size_t at = text.find("\"cid\"");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 5;
    while (i < text.size() && (text[i] == ' ' || text[i] == ':' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    if (i >= text.size() || text[i] < '0' || text[i] > '9') return std::nullopt;
    long long v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        if (v > (LLONG_MAX - 9) / 10) return std::nullopt;
        v = v * 10 + (text[i] - '0');
    }
    return negative ? -v : v;
}

// A whole JSON object that names no client id: a master that writes none back.
bool without_client_id(std::string_view text) {
    return text.size() >= 2 && text.front() == '{' && text.back() == '}' && text.find("\"cid\"") == std::string_view::npos;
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

std::atomic<long long> next_probe{900000001};

// One exchange on the line; see the top of this file.
struct Exchange {
    py::handle self, stat;
    Line& line;
    Settings s;
    Ref address;

    void dropped(const char* what, ByteSpan bytes) {
        if (bytes.empty()) return;
        Ref b = bytes_ref(bytes);
        log_line("debug", what, address, b);
    }

    // Whole frames waiting are stale replies; other bytes are noise.
    void drain() {
        Bytes waiting = line.waiting();
        ByteSpan rest(waiting);
        while (!rest.empty()) {
            Cut c = cut(rest);
            if (c.kind == Cut::NeedMore) {
                dropped("ifm-USB %s: dropped a part of a reply before a request: %s", rest);
                break;
            }
            dropped(c.kind == Cut::Frame ? "ifm-USB %s: dropped a stale reply before a request: %s"
                                         : "ifm-USB %s: dropped bytes before a request: %s",
                    rest.first(c.used));
            rest = rest.subspan(c.used);
        }
    }

    void unsettled(bool on) {
        if (PyObject_SetAttr(self.ptr(), attr_name("_linkUnsettled"), on ? Py_True : Py_False) < 0) PyErr_Clear();
    }

    bool is_unsettled() {
        PyObject* flag = PyObject_GetAttr(self.ptr(), attr_name("_linkUnsettled"));
        if (!flag) {
            PyErr_Clear();
            return false;
        }
        Ref held = Ref::steal(flag);
        return is_true(held.handle());
    }

    // The write; the connection-error flag follows it.
    void send(const Bytes& frame) {
        try {
            line.write(frame);
        } catch (py::error_already_set& e) {
            static PyObject* serial_exc = leak(py::module_::import("serial").attr("SerialException"));
            if (e.matches(serial_exc)) set_attr(self, attr_name("_hasConnErr"), Py_True);
            throw;
        }
        set_attr(self, attr_name("_hasConnErr"), Py_False);
    }

    // The header read: empty reads are retried, `repeats` counts them. Nothing: silence throughout.
    Bytes header(long long& repeats) {
        for (;;) {
            Bytes h = line.read(header_size, s.timeout);
            if (!h.empty()) return h;
            if (++repeats >= s.retries) return {};
        }
    }

    // A header that is no header: the rest of the input goes too, then the parser's verdict.
    [[noreturn]] void bad_header(const Bytes& h, Header::Status status) {
        unsettled(true);
        drain();
        if (status == Header::NotHex) {
            std::string chars;
            for (std::size_t i = 2; i < h.size(); ++i) {
                const uint8_t b = h[i];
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
        throw Error("DriverException", "Invalid header received: " + hex_dotted(h));
    }

    // One framed reply: header and body, with the statistics. Nothing: the master stayed silent.
    std::optional<Bytes> reply(bool record) {
        const double t0 = steady_seconds();
        long long repeats = 0;
        Bytes h = header(repeats);
        if (h.empty()) return std::nullopt;
        const Header parsed = parse_header(h);
        if (parsed.status != Header::Ok) bad_header(h, parsed.status);
        Bytes body = line.read(static_cast<std::size_t>(parsed.length), s.timeout);
        if (record) {
            stat_add(stat, "receiveDuration", float_ref(steady_seconds() - t0));
            stat_add(stat, "receiveRepeats", int_ref(repeats));
        }
        if (body.size() < parsed.length) unsettled(true);
        if (body.empty()) timed_out();
        return body;
    }

    // The probe: a request of its own client id, whose reply comes after every earlier reply. Gives the
    // probe's client id while its reply is still to come.
    std::optional<long long> settle() {
        const long long cid = next_probe.fetch_add(1);
        const std::string probe =
            "{\"code\":\"request\",\"cid\":" + std::to_string(cid) + ",\"adr\":\"/deviceinfo/serialnumber/getdata\"}";
        send(frame(std::string_view(probe)));
        const Deadline until(s.timeout * static_cast<double>(s.retries));
        bool echoes = true;
        while (!until.passed()) {
            std::optional<Bytes> got;
            try {
                got = reply(false);
            } catch (const Error&) {
                continue;
            } catch (py::error_already_set& e) {
                static PyObject* serial_timeout = leak(py::module_::import("serial").attr("SerialTimeoutException"));
                if (!e.matches(serial_timeout)) throw;
                continue;
            }
            if (!got) {
                if (echoes) break;
                // A master that writes no client id back: what came until the line fell silent is gone.
                unsettled(false);
                return std::nullopt;
            }
            const std::string_view text(reinterpret_cast<const char*>(got->data()), got->size());
            const std::optional<long long> theirs = client_id(text);
            if (theirs == cid) {
                unsettled(false);
                drain();
                return std::nullopt;
            }
            if (without_client_id(text)) echoes = false;
            dropped("ifm-USB %s: dropped a stale reply while settling: %s", *got);
        }
        return echoes ? std::optional<long long>(cid) : std::nullopt;
    }

    Bytes run(const Bytes& payload, double wait) {
        const std::string_view request(reinterpret_cast<const char*>(payload.data()), payload.size());
        const std::optional<long long> cid = client_id(request);
        drain();
        std::optional<long long> probe;
        if (is_unsettled()) probe = settle();
        send(frame(ByteSpan(payload)));
        if (wait > 0) net::without_gil_call([wait] { std::this_thread::sleep_for(std::chrono::duration<double>(wait)); });
        const Deadline until(s.timeout * static_cast<double>(s.retries));
        for (;;) {
            std::optional<Bytes> got;
            try {
                got = reply(true);
            } TV_PASS_THREAD_EXIT catch (...) {
                unsettled(true);
                throw;
            }
            if (!got) {
                unsettled(true);
                timed_out();
            }
            const std::string_view text(reinterpret_cast<const char*>(got->data()), got->size());
            const std::optional<long long> theirs = client_id(text);
            if (probe) {
                // Every reply before the probe's is stale; ours comes after it.
                if (theirs == probe || without_client_id(text)) {
                    // The probe's reply; or a master that writes no client id back, whose order alone counts.
                    probe.reset();
                    unsettled(false);
                } else {
                    dropped("ifm-USB %s: dropped a stale reply while settling: %s", *got);
                }
                if (until.passed()) {
                    unsettled(true);
                    timed_out();
                }
                continue;
            }
            if (!cid || !theirs || *theirs == *cid) {
                // Input right behind the reply was not asked for: a copy, or the start of more. The next
                // exchange settles the link before it asks.
                Bytes extra = line.waiting();
                if (!extra.empty()) {
                    dropped("ifm-USB %s: dropped input behind a reply: %s", extra);
                    unsettled(true);
                }
                return std::move(*got);
            }
            dropped("ifm-USB %s: dropped a reply to another request: %s", *got);
            if (until.passed()) {
                unsettled(true);
                timed_out();
            }
        }
    }
};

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
    {
        const std::string text = masked(PyUnicode_Check(data.ptr()) ? str_of(data, "data") : loose_text(data));
        Ref shown = text_ref(text);
        log_line("debugSendRecv", "ifm-USB %s: send %s", address, shown);
    }
    const Bytes payload = payload_of(data);
    const double wait = none(a[4]) ? 0.0 : number_of(a[4], "wait");
    // As time.sleep: a pause that no clock can count is refused before anything is sent.
    if (wait > 9.2e9) throw Error("OverflowError", "wait too large");
    Line line(self);
    Exchange x{self, stat, line, settings_of(self), std::move(address)};
    Bytes body = x.run(payload, wait);
    Ref reply = bytes_ref(body);
    log_line("debugSendRecv", "ifm-USB %s: recv %s", x.address, reply);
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
