// The TMG IP datagram link: one UDP socket shared by all masters of the base driver, and its exchanges.
#include "vendors/tmg/tmg_ip_link.hpp"

#include "vendors/module/util.hpp"
#include "common/family/family.hpp"
#include "common/py_versions.hpp"
#include "common/stat_hook.hpp"
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_codec.hpp"
#include "vendors/tmg/tmg_ip_exchange.hpp"
#include "vendors/tmg/tmg_link_wire.hpp"
#include "vendors/tmg/tmg_state.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

#include "common/family/exchange.hpp"
#include "common/net_socket.hpp"

#include <arpa/inet.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace tv::tmg {

using namespace family;
namespace ipx = ip_exchange;

namespace {

struct IpLinkKeys {
    PyObject* udpTimeout = interned("_udpTimeout");
    PyObject* eventCheckDisabled = interned("_eventCheckDisabled");
    PyObject* minEventcheckTime = interned("minEventcheckTime");
    PyObject* active = interned("_active");
    PyObject* sendto = interned("sendto");
    PyObject* recvfrom = interned("recvfrom");
    PyObject* gettimeout = interned("gettimeout");
    PyObject* settimeout = interned("settimeout");
    PyObject* putNowait = interned("put_nowait");
    PyObject* add = interned("add");
    PyObject* processEventTmg = interned("_processEventTmg");
    PyObject* checkAndStopStreaming = interned("_checkAndStopStreaming");
    AttrSite sendReceiveDuration{"sendReceiveDuration"};
    AttrSite sendRepeats{"sendRepeats"};
    AttrSite receiveDuration{"receiveDuration"};
    AttrSite receiveRepeats{"receiveRepeats"};
};

const IpLinkKeys& ip_link_keys() {
    static const IpLinkKeys* keys = new IpLinkKeys;
    return *keys;
}

// A member of the base driver's link, as the object gives it now.
Ref ip_link_member(py::handle self, IpBaseSlot slot) { return ip_base_state().read(self, slot); }

constexpr int IP_LINK_DEBUG = 9;
constexpr int IP_LINK_SENDRECV = 11;
const uint8_t IP_LINK_POLL[] = {0x05, 0x00, 0x02, 0x67, 0x00};

// The send/receive logger of one exchange, looked up once for its send and its receive.
struct IpLinkSendRecvLog {
    bool known = false;
    Ref logger;
    const Ref& get() {
        if (!known) {
            logger = registry_logger_at(IP_LINK_SENDRECV);
            known = true;
        }
        return logger;
    }
};

Ref ip_link_str(const std::string& s) {
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
}

// Bytes of hex text (two digits a byte, white space between bytes) or of a bytes-like object.
Bytes ip_link_bytes(py::handle data, const char* what) {
    if (PyUnicode_Check(data.ptr())) {
        Ref b = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyBytes_Type), "fromhex", "O", data.ptr()));
        return bytes_of(b.handle(), what);
    }
    return bytes_of(data, what);
}

double ip_link_seconds(py::handle v, const char* what) {
    // A float, the usual argument, is read without a conversion call.
    const double d = PyFloat_CheckExact(v.ptr()) ? PyFloat_AS_DOUBLE(v.ptr()) : PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isinf(d)) throw Error("ValueError", std::string(what) + " out of range");
    return d;
}

long long ip_link_count(py::handle self, IpBaseSlot slot, const char* what) {
    Ref v = ip_link_member(self, slot);
    const long long n = int_of(v.handle(), what);
    return n < 1 ? 1 : n;
}

// `stat.<member>.add(value)`; a statistic of the package's own takes the number without a Python object.
void ip_link_stat(py::handle stat, const AttrSite& member, double value) {
    Ref m = get_attr(stat, member);
    if (stat_add_direct(m.get(), value)) return;
    Ref v = Ref::steal(PyFloat_FromDouble(value));
    call_method(m.handle(), ip_link_keys().add, v.handle());
}

void ip_link_stat(py::handle stat, const AttrSite& member, long long value) {
    Ref m = get_attr(stat, member);
    if (stat_add_int(m.get(), value)) return;
    Ref v = Ref::steal(PyLong_FromLongLong(value));
    call_method(m.handle(), ip_link_keys().add, v.handle());
}

[[noreturn]] void ip_link_timeout() {
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    throw py::error_already_set();
}

// A datagram in the objects it came as: from a socket of the caller's, or held in `_readBuffer`.
struct IpLinkCarried final : ipx::Carried {
    Ref data, sender;
};

// ---- the socket ----

// The link's datagram socket: the native core when `_udp` is the framework's socket (no Python on the
// way), else the object's own sendto/recvfrom/settimeout (a socket a caller put in its place).
class IpLinkSocket {
public:
    explicit IpLinkSocket(py::handle self) : sock_(ip_link_member(self, kUdpSlot)) {
        if (sock_.is_none()) throw Error("OSError", "Bad file descriptor");
        core_ = net::native_socket_or_null(sock_.handle());
    }

    // Sends `data`; `shown` is sent as it is when it is bytes already (a socket of the caller's).
    void send(py::handle shown, ByteSpan data, py::handle address, py::handle port) {
        if (core_) {
            const std::string host = str_of(address, "address");
            const long p = PyLong_AsLong(port.ptr());
            if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
            const std::string bytes(data.begin(), data.end());
            // A datagram socket takes a datagram at once unless its buffer is full: only then wait, without the GIL.
            try {
                if (core_->try_send_to(bytes, host, static_cast<int>(p))) return;
            } catch (const net::SocketFailure& f) {
                net::raise_socket_failure(f);
            }
            net::socket_call([&] { core_->send_to(bytes, host, static_cast<int>(p)); });
            return;
        }
        Ref payload = PyBytes_CheckExact(shown.ptr()) ? Ref::borrow(shown) : Ref::from(to_bytes(data));
        Ref dest = Ref::steal(PyTuple_Pack(2, address.ptr(), port.ptr()));
        call_method(sock_.handle(), ip_link_keys().sendto, payload.handle(), dest.handle());
    }

    // The socket's own time-out in seconds; none: it waits for ever.
    std::optional<double> timeout() {
        if (core_) return core_->timeout();
        Ref t = Ref::from(call_method(sock_.handle(), ip_link_keys().gettimeout, {}));
        if (t.is_none()) return std::nullopt;
        return ip_link_seconds(t.handle(), "timeout");
    }

    // One datagram within `within` seconds (the socket's time-out when not given); nothing when the
    // time ran out. Other failures pass as the socket raises them.
    std::optional<ipx::Datagram> receive(std::optional<double> within) {
        if (core_) {
            try {
                char buf[1024];
                const net::Datagram got =
                    net::without_gil_call([&] { return core_->await_into(buf, sizeof buf, within); });
                return native_got(buf, got);
            } catch (const net::SocketFailure& f) {
                // Without `within`, a socket set to non-blocking reports would-block as Python's does.
                if (f.timeout || (within && (f.err == EAGAIN || f.err == EWOULDBLOCK))) return std::nullopt;
                net::raise_socket_failure(f);
            }
        }
        try {
            Ref got = python_recv(within);
            return python_got(got);
        } catch (py::error_already_set& e) {
            if (e.matches(PyExc_TimeoutError)) return std::nullopt;
            throw;
        }
    }

    bool native() const { return core_ != nullptr; }
    const std::shared_ptr<net::NetSocket>& core() const { return core_; }

    // For the native socket only. Pauses `pause` seconds, then waits for the first datagram for the seconds
    // `wait_left()` gives (the socket's own time-out when it gives nothing), all without the GIL; nothing
    // when the time ran out.
    template <class WaitLeft>
    std::optional<ipx::Datagram> pause_await(double pause, WaitLeft&& wait_left) {
        char buf[1024];
        net::Datagram got;
        bool received = false, bounded = false;
        std::optional<net::SocketFailure> failed;
        net::without_gil_call([&] {
            signal_sleep(pause);
            const std::optional<double> within = wait_left();
            bounded = within.has_value();
            try {
                got = core_->await_into(buf, sizeof buf, within);
                received = true;
            } catch (const net::SocketFailure& f) {
                failed = f;
            }
        });
        // Without a bound, a socket set to non-blocking reports would-block as Python's does.
        if (failed && !failed->timeout && !(bounded && (failed->err == EAGAIN || failed->err == EWOULDBLOCK)))
            net::raise_socket_failure(*failed);
        if (!received) return std::nullopt;
        return native_got(buf, got);
    }

    // A datagram already waiting, without waiting and without touching the socket's mode; nothing when
    // none is there, or when the socket is not the native one (it cannot be asked without waiting).
    std::optional<ipx::Datagram> waiting() {
        if (!core_) return std::nullopt;
        try {
            char buf[1024];
            const auto got = core_->try_recv_into(buf, sizeof buf);
            if (!got) return std::nullopt;
            return native_got(buf, *got);
        } catch (const net::SocketFailure& f) {
            net::raise_socket_failure(f);
        }
    }

private:
    static ipx::Datagram native_got(const char* data, const net::Datagram& got) {
        ipx::Datagram d;
        d.data.assign(data, data + got.size);
        char host[16];
        d.sender.assign(host, net::dotted(got.host, host));
        return d;
    }

    static ipx::Datagram python_got(const Ref& got) {
        auto carried = std::make_unique<IpLinkCarried>();
        Ref from;
        if (PyTuple_CheckExact(got.get()) && PyTuple_GET_SIZE(got.get()) == 2) {
            carried->data = Ref::borrow(PyTuple_GET_ITEM(got.get(), 0));
            from = Ref::borrow(PyTuple_GET_ITEM(got.get(), 1));
        } else {
            std::vector<py::object> pair = unpack(got.handle(), 2);
            carried->data = Ref::from(std::move(pair[0]));
            from = Ref::from(std::move(pair[1]));
        }
        carried->sender = Ref::from(item(from.handle(), 0));
        ipx::Datagram d;
        Bytes copied;
        const ByteSpan bytes = bytes_view(carried->data.handle(), copied, "datagram");
        d.data.assign(bytes.begin(), bytes.end());
        d.carried = std::move(carried);
        return d;
    }

    Ref python_recv(std::optional<double> within) {
        const auto& k = ip_link_keys();
        static PyObject* const size = PyLong_FromLong(1024);
        if (!within) return call_method(sock_.handle(), k.recvfrom, py::handle(size));
        Ref old = Ref::from(call_method(sock_.handle(), k.gettimeout, {}));
        Ref t = Ref::steal(PyFloat_FromDouble(*within));
        call_method(sock_.handle(), k.settimeout, t.handle());
        Ref got;
        try {
            got = call_method(sock_.handle(), k.recvfrom, py::handle(size));
        } TV_PASS_THREAD_EXIT catch (...) {
            call_method(sock_.handle(), k.settimeout, old.handle());
            throw;
        }
        call_method(sock_.handle(), k.settimeout, old.handle());
        return got;
    }

    Ref sock_;
    std::shared_ptr<net::NetSocket> core_;
};

// The pause after a request, without the GIL. A thread ended at interpreter exit waits in it for the end of
// the process instead of unwinding frames that hold Python objects.
void ip_link_pause(double secs) {
    if (!(secs > 0)) return;
    net::without_gil_call([secs] { signal_sleep(secs); });
}

// ---- send ----

// Removes the entry of `key`; returns it, or an empty reference when there was none.
Ref ip_link_pop(const py::dict& d, py::handle key) {
    PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
    if (!v) {
        if (PyErr_Occurred()) throw py::error_already_set();
        return {};
    }
    Ref held = Ref::borrow(v);
    if (PyDict_DelItem(d.ptr(), key.ptr()) < 0) throw py::error_already_set();
    return held;
}

// The datagram still held for `address`, which is older than a request sent to it and must not answer it,
// dropped. Due before the receive of that request's reply.
void ip_link_drop_held(py::handle self, py::handle address) {
    Ref held = ip_link_member(self, kReadBufferSlot);
    const py::dict& buffer = as_dict(held.handle(), "_readBuffer");
    if (PyDict_GET_SIZE(buffer.ptr()) == 0) return;
    ip_link_pop(buffer, address);
}

// What goes before a request to `address`: the log line. Returns the port to send to.
Ref ip_link_before_send(py::handle self, py::handle address, py::handle shown, IpLinkSendRecvLog& log) {
    log_to(log.get(), "debugSendRecv", "TMG-IP %s: send %s", {address, shown});
    if (!PyUnicode_Check(address.ptr()))
        throw Error("TypeError", std::string("address must be str, not ") + Py_TYPE(address.ptr())->tp_name);
    return ip_link_member(self, kUdpPortSlot);
}

// Sends `data` and notes its address as a known sender; `shown` is the form the caller passed (logged as it
// is, and sent when it is bytes already).
void ip_link_put(py::handle self, IpLinkSocket& sock, py::handle address, py::handle shown, ByteSpan data,
                 IpLinkSendRecvLog& log) {
    Ref port = ip_link_before_send(self, address, shown, log);
    sock.send(shown, data, address, port.handle());
    ip_link_note_sent(self, address);
}

void ip_link_send(py::handle self, py::handle address, py::handle shown, ByteSpan data, double wait,
                  IpLinkSendRecvLog& log) {
    IpLinkSocket sock(self);
    Ref port = ip_link_before_send(self, address, shown, log);
    ip_link_drop_held(self, address);
    sock.send(shown, data, address, port.handle());
    ip_link_note_sent(self, address);
    ip_link_pause(wait);
}

// ---- receive ----

void ip_link_conn_err(py::handle self, py::handle address, bool failed) {
    Ref errors = ip_link_member(self, kConnErrSlot);
    PyObject* flag = failed ? Py_True : Py_False;
    // Mostly the entry says so already: a plain dictionary is then left as it is.
    if (PyDict_CheckExact(errors.get()) && PyUnicode_CheckExact(address.ptr())) {
        PyObject* had = PyDict_GetItemWithError(errors.get(), address.ptr());
        if (had == flag) return;
        if (!had && PyErr_Occurred()) throw py::error_already_set();
    }
    if (PyObject_SetItem(errors.get(), address.ptr(), flag) < 0) throw py::error_already_set();
}

void ip_link_touch(py::handle self) {
    Ref now = Ref::steal(PyFloat_FromDouble(wall_seconds()));
    ip_base_state().write(self, kBaseCheckTimeSlot, now.get());
}

// ---- exchange ----

// Masters whose last exchange may have left a reply under way: a set of addresses on the base driver.
bool ip_link_unsettled(py::handle self, py::handle address) {
    static const AttrSite site("_unsettledMasters");
    PyObject* set = ip_base_state().get(self.ptr(), kUnsettledSlot);
    set = set ? Py_NewRef(set) : site.find(self.ptr());
    if (!set) {
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(set);
    if (!PySet_Check(set)) return false;
    const int r = PySet_Contains(set, address.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

void ip_link_set_unsettled(py::handle self, py::handle address, bool unsettled) {
    TmgState& st = ip_base_state();
    PyObject* set = st.get(self.ptr(), kUnsettledSlot);
    set = set ? Py_NewRef(set) : PyObject_GetAttr(self.ptr(), st.name(kUnsettledSlot));
    if (!set) {
        PyErr_Clear();
        if (!unsettled) return;
        set = PySet_New(nullptr);
        if (!set) throw py::error_already_set();
        Ref made = Ref::steal(set);
        st.write(self, kUnsettledSlot, made.get());
        if (PySet_Add(set, address.ptr()) < 0) throw py::error_already_set();
        return;
    }
    Ref held = Ref::steal(set);
    if (!PySet_Check(set)) return;
    if ((unsettled ? PySet_Add(set, address.ptr()) : PySet_Discard(set, address.ptr())) < 0)
        throw py::error_already_set();
}

// Whether a stop of `sender`'s stream awaits its confirmation; the mark is taken away when it does.
bool ip_link_take_stop(py::handle base, const std::string& sender);

// The exchange's transport and sink over the base driver's socket and its tables: `_readBuffer`,
// `_pdStreamBuffer`, `_pdUnknownStreams`, `_sentTo`, `_connErr`, `_unsettledMasters` and the hook
// `_processEventTmg`, as Python sees them.
class IpLinkPort final : public ipx::Transport, public ipx::Sink {
public:
    IpLinkPort(py::handle self, py::handle address, py::handle shown, py::handle stat, IpLinkSendRecvLog& log)
        : self_(self), address_(address), shown_(shown), stat_(stat), log_(log),
          given_(!none(address) && is_true(address)) {
        if (given_ && PyUnicode_Check(address.ptr())) {
            Py_ssize_t len = 0;
            const char* text = PyUnicode_AsUTF8AndSize(address.ptr(), &len);
            if (!text) throw py::error_already_set();
            text_.assign(text, static_cast<std::size_t>(len));
            exact_ = PyUnicode_CheckExact(address.ptr());
        }
    }

    // The address's text when it is a str, else empty.
    const std::string& text() const { return text_; }

    // The socket, opened on first use.
    IpLinkSocket& sock() {
        if (!sock_) sock_.emplace(self_);
        return *sock_;
    }
    // `_lastEventCheckTime` is set by the first receive (or wait) of this port unless it is set already.
    void touched() { touched_ = true; }

    // The datagram as Python sees it.
    Ref data_of(const ipx::Datagram& d) const {
        if (d.carried) return Ref::borrow(static_cast<const IpLinkCarried&>(*d.carried).data.handle());
        return Ref::from(to_bytes(d.data));
    }
    Ref sender_of(const ipx::Datagram& d) const {
        if (d.carried) return Ref::borrow(static_cast<const IpLinkCarried&>(*d.carried).sender.handle());
        if (d.awaited && exact_) return Ref::borrow(address_);
        return Ref::steal(PyUnicode_FromStringAndSize(d.sender.data(), static_cast<Py_ssize_t>(d.sender.size())));
    }

    // ---- transport ----

    void send(ByteSpan datagram, bool settle) override {
        if (!settle) {
            ip_link_put(self_, sock(), address_, shown_, datagram, log_);
            return;
        }
        Ref shown = Ref::from(to_bytes(datagram));
        ip_link_put(self_, sock(), address_, shown.handle(), datagram, log_);
    }

    std::optional<ipx::Datagram> waiting() override { return marked(sock().waiting()); }

    std::optional<ipx::Datagram> receive(std::optional<double> seconds) override {
        touch();
        return marked(sock().receive(seconds));
    }

    // Over the native socket the pause and the wait give the GIL up once for both.
    std::optional<ipx::Datagram> pause_receive(double pause,
                                               const std::function<std::optional<double>()>& left) override {
        if (!sock().native()) {
            ip_link_pause(pause);
            touch();
            return marked(sock().receive(left()));
        }
        touch();
        return marked(sock().pause_await(pause, left));
    }

    std::optional<double> timeout() override { return sock().timeout(); }

    bool known(const ipx::Datagram& d) override {
        Ref sender = sender_of(d);
        return ip_link_sent_to(self_, sender.handle());
    }

    // ---- sink ----

    void event(ipx::Datagram& d) override {
        Ref data = data_of(d), sender = sender_of(d);
        call_method(self_, ip_link_keys().processEventTmg, data.handle(), sender.handle());
    }

    void sample(ipx::Datagram& d) override {
        Ref sender = sender_of(d);
        Ref queue;
        {
            Ref queues = ip_link_member(self_, kStreamBufferSlot);
            PyObject* q = PyDict_GetItemWithError(as_dict(queues.handle(), "_pdStreamBuffer").ptr(), sender.get());
            if (!q && PyErr_Occurred()) throw py::error_already_set();
            if (q && q != Py_None) queue = Ref::borrow(q);
        }
        if (queue) {
            Ref data = data_of(d);
            call_method(queue.handle(), ip_link_keys().putNowait, data.handle());
            return;
        }
        Ref unknown = ip_link_member(self_, kUnknownStreamsSlot);
        Ref port = Ref::steal(PyLong_FromLong(d.data[4]));
        if (PyObject_SetItem(unknown.get(), sender.get(), port.get()) < 0) throw py::error_already_set();
    }

    void hold(ipx::Datagram& d) override {
        Ref sender = sender_of(d);
        Ref buffers = ip_link_member(self_, kReadBufferSlot);
        as_dict(buffers.handle(), "_readBuffer");
        const int had = PyDict_Contains(buffers.get(), sender.get());
        if (had < 0) throw py::error_already_set();
        if (had) {
            Ref lg = registry_logger_at(IP_LINK_DEBUG);
            Ref hexText = ip_link_str(family::hex(d.data, "", true));
            log_to(lg, "debug", "TMG-IP %s: second data from another address %s replaces the held one: 0x%s",
                   {address_, sender.handle(), hexText.handle()});
        }
        Ref data = data_of(d);
        if (PyDict_SetItem(buffers.get(), sender.get(), data.get()) < 0) throw py::error_already_set();
    }

    // Filed behind the samples in the stream's queue, where the stop's last read finds it.
    bool stream_end(ipx::Datagram& d) override {
        Ref sender = sender_of(d);
        Py_ssize_t len = 0;
        const char* text = PyUnicode_Check(sender.get()) ? PyUnicode_AsUTF8AndSize(sender.get(), &len) : nullptr;
        if (!text) {
            PyErr_Clear();
            return false;
        }
        Ref queue;
        {
            Ref queues = ip_link_member(self_, kStreamBufferSlot);
            PyObject* q = PyDict_GetItemWithError(as_dict(queues.handle(), "_pdStreamBuffer").ptr(), sender.get());
            if (!q && PyErr_Occurred()) throw py::error_already_set();
            if (q && q != Py_None) queue = Ref::borrow(q);
        }
        if (!queue || !ip_link_take_stop(self_, std::string(text, static_cast<std::size_t>(len)))) return false;
        Ref data = data_of(d);
        call_method(queue.handle(), ip_link_keys().putNowait, data.handle());
        return true;
    }

    std::optional<ipx::Datagram> take_held() override {
        Ref buffers = ip_link_member(self_, kReadBufferSlot);
        Ref held = ip_link_pop(as_dict(buffers.handle(), "_readBuffer"), address_);
        if (!held) return std::nullopt;
        auto carried = std::make_unique<IpLinkCarried>();
        carried->data = std::move(held);
        carried->sender = Ref::borrow(address_);
        ipx::Datagram d;
        d.awaited = true;
        d.carried = std::move(carried);
        return d;
    }

    void drop_held() override { ip_link_drop_held(self_, address_); }

    void line(ipx::Line line, const ipx::Datagram& d) override {
        if (line == ipx::Line::Recv) {
            const Ref& lg = log_.get();
            if (!lg || lg.is_none()) return;
            Ref data = data_of(d);
            log_to(lg, "debugSendRecv", "TMG-IP %s: recv %s", {address_, data.handle()});
            return;
        }
        Ref lg = registry_logger_at(IP_LINK_DEBUG);
        if (!lg) return;
        const char* what = line == ipx::Line::UnknownSender ? "TMG-IP %s: dropped datagram of unknown sender %s: %s"
                           : line == ipx::Line::NoRequest ? "TMG-IP %s: dropped datagram of %s that answers no request: %s"
                                                          : "TMG-IP %s: dropped stale datagram of %s before a request: %s";
        Ref sender = sender_of(d), data = data_of(d);
        log_to(lg, "debug", what, {address_, sender.handle(), data.handle()});
    }

    void received(double seconds, long long repeats) override {
        if (!stat_ || !is_true(stat_)) return;
        ip_link_stat(stat_, ip_link_keys().receiveDuration, seconds);
        ip_link_stat(stat_, ip_link_keys().receiveRepeats, repeats);
    }

    void answered() override { ip_link_conn_err(self_, address_, false); }

    void settled() override { ip_link_set_unsettled(self_, address_, false); }

private:
    void touch() {
        if (touched_) return;
        ip_link_touch(self_);
        touched_ = true;
    }

    // Marks a datagram of the awaited master.
    std::optional<ipx::Datagram> marked(std::optional<ipx::Datagram> d) {
        if (!d || !given_) return d;
        if (d->carried) {
            d->awaited = compare(static_cast<const IpLinkCarried&>(*d->carried).sender.handle(), address_, Py_EQ);
        } else if (exact_) {
            d->awaited = d->sender == text_;
        } else {
            Ref sender = sender_of(*d);
            d->awaited = compare(sender.handle(), address_, Py_EQ);
        }
        return d;
    }

    py::handle self_, address_, shown_, stat_;
    IpLinkSendRecvLog& log_;
    bool given_;
    bool exact_ = false;  // the address is a plain str
    std::string text_;
    bool touched_ = false;
    std::optional<IpLinkSocket> sock_;
};

// One datagram for `_recvTMG`: (data, sender).
Ref ip_link_recv(py::handle self, py::handle address, py::handle stat, bool readStream, IpLinkSendRecvLog& log) {
    ip_link_touch(self);
    IpLinkPort port(self, address, py::none(), stat, log);
    port.touched();
    const bool given = !none(address) && is_true(address);
    struct Retries {
        py::handle self;
        long long operator()() const { return ip_link_count(self, kRecvRetriesSlot, "_recvRetries"); }
    };
    std::optional<ipx::Datagram> got =
        codec([&] { return ipx::receive(port, port, Retries{self}, given, readStream); });
    if (!got) {
        if (given) ip_link_conn_err(self, address, true);
        ip_link_timeout();
    }
    Ref data = port.data_of(*got), sender = port.sender_of(*got);
    return Ref::steal(PyTuple_Pack(2, data.get(), sender.get()));
}

// The settle logs of a base driver's masters, which its holder carries, for the socket they were kept for: a
// new socket starts with none. A master whose log owes no settle has no entry.
struct IpSettleLogs {
    std::weak_ptr<net::NetSocket> sock;
    std::unordered_map<std::string, ipx::SettleLog> masters;
    // The masters whose stream stop was sent and not yet confirmed in another caller's exchange.
    std::unordered_set<std::string> stopping;
};

bool ip_link_take_stop(py::handle base, const std::string& sender) {
    auto* logs = static_cast<IpSettleLogs*>(ip_base_state().made_payload(base));
    return logs && logs->stopping.erase(sender) > 0;
}

IpSettleLogs* ip_link_settle_logs(py::handle self, const std::shared_ptr<net::NetSocket>& sock) {
    auto* logs = static_cast<IpSettleLogs*>(ip_base_state().made_payload(self));
    if (!logs) return nullptr;
    if (logs->sock.owner_before(sock) || sock.owner_before(logs->sock)) {
        logs->masters.clear();
        logs->sock = sock;
    }
    return logs;
}

ipx::SettleLog ip_link_settle_log(py::handle self, const IpLinkPort& port,
                                  const std::shared_ptr<net::NetSocket>& sock) {
    IpSettleLogs* logs = ip_link_settle_logs(self, sock);
    if (!logs || logs->masters.empty()) return {};
    const auto it = logs->masters.find(port.text());
    return it == logs->masters.end() ? ipx::SettleLog{} : it->second;
}

void ip_link_keep_settle_log(py::handle self, const IpLinkPort& port, const std::shared_ptr<net::NetSocket>& sock,
                             const ipx::SettleLog& log) {
    if (log.owed.empty()) {
        IpSettleLogs* logs = static_cast<IpSettleLogs*>(ip_base_state().made_payload(self));
        if (logs && !logs->masters.empty()) logs->masters.erase(port.text());
        return;
    }
    if (IpSettleLogs* logs = ip_link_settle_logs(self, sock)) logs->masters[port.text()] = log;
}

Ref ip_link_exchange(py::handle self, py::handle address, py::handle shown, ByteSpan request, py::handle stat,
                     double wait, std::span<const uint8_t> extra = {}) {
    const auto& k = ip_link_keys();
    if (!PyUnicode_Check(address.ptr()))
        throw Error("TypeError", std::string("address must be str, not ") + Py_TYPE(address.ptr())->tp_name);
    IpLinkSendRecvLog log;
    IpLinkPort port(self, address, shown, stat, log);
    port.sock();
    const long long attempts = ip_link_count(self, kSendRetriesSlot, "_sendRetries");
    const long long retries = ip_link_count(self, kRecvRetriesSlot, "_recvRetries");
    ipx::Request req;
    req.bytes = request;
    req.extra = extra;
    req.pause = wait;
    req.awaiting = is_true(address);
    const bool unsettled = ip_link_unsettled(self, address);
    // Kept by value: the hooks the exchange calls may drop the holder that carries the logs.
    const std::shared_ptr<net::NetSocket>& core = port.sock().core();
    ipx::SettleLog settles = ip_link_settle_log(self, port, core);
    ipx::ExchangeEnd end;
    try {
        end = codec([&] { return ipx::exchange(port, port, req, attempts, retries, unsettled, settles); });
    } TV_PASS_THREAD_EXIT catch (...) {
        ip_link_keep_settle_log(self, port, core, settles);
        ip_link_set_unsettled(self, address, true);
        throw;
    }
    ip_link_keep_settle_log(self, port, core, settles);
    if (end.unsettled) ip_link_set_unsettled(self, address, true);
    if (!end.reply) {
        ip_link_conn_err(self, address, true);
        Ref lg = registry_logger_at(IP_LINK_DEBUG);
        if (lg) {
            Ref hexText = ip_link_str(family::hex(request, "", true));
            log_to(lg, "debug", "TMG-IP: send timeout (%s): %s", {address, hexText.handle()});
        }
        ip_link_timeout();
    }
    if (stat && is_true(stat)) {
        ip_link_stat(stat, k.sendReceiveDuration, end.seconds);
        ip_link_stat(stat, k.sendRepeats, static_cast<long long>(end.attempt));
    }
    Ref unknown = ip_link_member(self, kUnknownStreamsSlot);
    if (is_true(unknown.handle())) call_method(self, k.checkAndStopStreaming, stat);
    return port.data_of(*end.reply);
}

Ref ip_link_exchange_locked(py::handle self, py::handle address, py::handle shown, ByteSpan request,
                            py::handle stat, double wait, std::span<const uint8_t> extra = {}) {
    Ref lock = ip_link_member(self, kBaseLockSlot);
    // The wait for the link counts against the time an exchange may take.
    // The driver's time-out, not the socket's: a reader of the shared socket changes that while it holds the lock.
    const family::WaitBound bound = [self] {
        std::optional<double> secs;
        Ref own = Ref::steal(PyObject_GetAttr(self.ptr(), ip_link_keys().udpTimeout));
        if (own && (PyFloat_Check(own.get()) || PyLong_Check(own.get())) && !PyBool_Check(own.get()))
            secs = PyFloat_AsDouble(own.get());
        if (PyErr_Occurred()) PyErr_Clear();
        if (!secs) secs = IpLinkSocket(self).timeout();
        if (!secs) return std::numeric_limits<double>::infinity();
        return *secs * static_cast<double>(ip_link_count(self, kRecvRetriesSlot, "_recvRetries")) *
               static_cast<double>(ip_link_count(self, kSendRetriesSlot, "_sendRetries"));
    };
    return family::link_turn_locked(lock.handle(), bound, ip_link_timeout,
                               [&] { return ip_link_exchange(self, address, shown, request, stat, wait, extra); });
}

// ---- operation bodies ----

// Confirmation codes: a few in place, more on the heap.
struct IpLinkCodes {
    uint8_t few[4];
    std::size_t n = 0;
    std::vector<uint8_t> more;
    void push_back(uint8_t c) {
        if (more.empty() && n < std::size(few)) {
            few[n++] = c;
            return;
        }
        if (more.empty()) more.assign(few, few + n);
        more.push_back(c);
    }
    std::span<const uint8_t> span() const {
        return more.empty() ? std::span<const uint8_t>(few, n) : std::span<const uint8_t>(more);
    }
};

// The byte codes of a confirmation code given as one integer or a collection of them.
IpLinkCodes ip_link_codes(py::handle conf) {
    IpLinkCodes codes;
    auto add = [&](py::handle c) {
        if (!PyLong_Check(c.ptr())) return;
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(c.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (!overflow && v >= 0 && v <= 0xFF) codes.push_back(static_cast<uint8_t>(v));
    };
    if (PyLong_Check(conf.ptr())) {
        add(conf);
    } else if (PyObject_HasAttrString(conf.ptr(), "__iter__") && !PyUnicode_Check(conf.ptr())) {
        for (py::handle c : snapshot(conf)) add(c);
    }
    return codes;
}

py::object ip_link_process(Args& a) {
    return ip_link_process_direct(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[10]);
}

}  // namespace

py::object ip_link_process_direct(py::handle self, py::handle address, py::handle data, py::handle stat,
                                  py::handle confArg, py::handle waitArg, py::handle raiseArg, py::handle errStr,
                                  py::handle iodd, py::handle noLockArg) {
    const double wait = ip_link_seconds(waitArg, "wait");
    const bool raiseErr = is_true(raiseArg);
    const bool noLock = is_true(noLockArg);
    // Bytes are read in place; hex text and other buffers are converted.
    Bytes converted;
    const ByteSpan request = PyUnicode_Check(data.ptr()) ? ByteSpan(converted = ip_link_bytes(data, "data"))
                                                         : bytes_view(data, converted, "data");
    if (request.size() < 5) throw Error("ValueError", "TMG request too short: " + printed(request));
    Ref conf;
    if (none(confArg)) {
        conf = Ref::steal(PyLong_FromLong(request[3]));
    } else if (PyUnicode_Check(confArg.ptr())) {
        const Bytes c = ip_link_bytes(confArg, "confCode");
        if (c.empty()) throw Error("ValueError", "confCode holds no byte");
        conf = Ref::steal(PyLong_FromLong(c[0]));
    } else {
        conf = Ref::borrow(confArg);
    }
    Ref shown = PyBytes_CheckExact(data.ptr()) ? Ref::borrow(data) : Ref::from(to_bytes(request));
    const IpLinkCodes codes = ip_link_codes(conf.handle());
    const std::span<const uint8_t> extra = codes.span();
    Ref reply = noLock ? ip_link_exchange(self, address, shown.handle(), request, stat, wait, extra)
                       : ip_link_exchange_locked(self, address, shown.handle(), request, stat, wait, extra);
    Bytes tail;
    {
        Ref checked = Ref::from(ip_link_reply_check(reply.handle(), conf.handle(), true));
        if (PyTuple_GET_ITEM(checked.get(), 0) != Py_None || !raiseErr) return std::move(checked).object();
        tail = bytes_of(PyTuple_GET_ITEM(checked.get(), 1), "reply");
    }
    if (!none(errStr) && is_true(errStr)) throw Error("DriverException", loose_text(errStr));
    const auto text = error_reply_text(tail, request[4], loose_text(address));
    if (text) throw Error("DriverException", *text);
    Ref pair = Ref::steal(Py_BuildValue("(ii)", tail[2], tail[3]));
    Ref cls = Ref::from(halvix_attr("IOLinkException"));
    Ref exc = call(cls.handle(), pair.handle(), iodd);
    raise(exc.handle());
}

PyObject* ip_link_own_function(const char* cls, const char* op) {
    Ref c = get_attr(vendors::vm(), attr_name(cls));
    if (!PyType_Check(c.get())) throw Error("TypeError", std::string(cls) + " is not a class");
    return own_function(c, attr_name(op));
}

py::object ip_link_reply_check(py::handle ret, py::handle confCode, bool retPort) {
    Bytes copied;
    const ByteSpan t = bytes_view(ret, copied, "ret");
    SplitView s;
    if (PyLong_Check(confCode.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(confCode.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        s = codec([&] { return check_reply(t, [&](uint8_t c) { return !overflow && v == c; }, retPort); });
    } else {
        s = codec([&] {
            return check_reply(t, [&](uint8_t c) {
                Ref code = Ref::steal(PyLong_FromLong(c));
                const int r = PySequence_Contains(confCode.ptr(), code.get());
                if (r < 0) throw py::error_already_set();
                return r != 0;
            }, retPort);
        });
    }
    Ref payload = Ref::from(to_bytes(s.payload));
    if (!s.accepted) return Ref::steal(PyTuple_Pack(3, Py_None, payload.get(), Py_None)).object();
    Ref code = Ref::steal(PyLong_FromLong(s.code));
    Ref port = s.port ? Ref::steal(PyLong_FromLong(*s.port)) : Ref::borrow(py::none());
    return Ref::steal(PyTuple_Pack(3, payload.get(), code.get(), port.get())).object();
}

void ip_link_note_sent(py::handle base, py::handle address) {
    Ref sent = ip_link_member(base, kSentToSlot);
    if (!PySet_Check(sent.get())) wrong_type("_sentTo", "set", sent.handle());
    if (PySet_Add(sent.get(), address.ptr()) < 0) throw py::error_already_set();
}

bool ip_link_sent_to(py::handle base, py::handle sender) {
    static const AttrSite site("_sentTo");
    PyObject* sent = ip_base_state().get(base.ptr(), kSentToSlot);
    sent = sent ? Py_NewRef(sent) : site.find(base.ptr());
    if (!sent) {
        if (PyErr_Occurred() && !PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(sent);
    if (!PySet_Check(sent)) wrong_type("_sentTo", "set", held.handle());
    const int r = PySet_Contains(sent, sender.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}



namespace {

// ---- the base driver's exchanges ----

Ref ip_link_fw(const char* cls, const char* op) { return Ref::from(vendors::vm().attr(cls).attr(op)); }

Ref ip_link_int(long long v) { return Ref::steal(PyLong_FromLongLong(v)); }

py::object ip_link_check_update_events(Args& a) {
    const auto& k = ip_link_keys();
    py::handle self = a[0], address = a[1];
    if (none(address)) return py::none();
    const double t0 = wall_seconds();
    Ref disabled = get_attr(self, k.eventCheckDisabled);
    {
        Ref zero = ip_link_int(0);
        const int eq = PyObject_RichCompareBool(disabled.get(), zero.get(), Py_EQ);
        if (eq < 0) throw py::error_already_set();
        if (!eq) return py::none();
    }
    Ref last = ip_link_member(self, kBaseCheckTimeSlot);
    Ref minTime = get_attr(self, k.minEventcheckTime);
    if (t0 - ip_link_seconds(last.handle(), "_lastEventCheckTime") < ip_link_seconds(minTime.handle(), "minEventcheckTime"))
        return py::none();
    {
        Ref conn = ip_link_member(self, kConnTimeSlot);
        Ref now = Ref::steal(PyFloat_FromDouble(t0));
        if (PyObject_SetItem(conn.get(), address.ptr(), now.get()) < 0) throw py::error_already_set();
    }
    Ref minusOne = ip_link_int(-1);
    Ref stat = Ref::from(call_method(self, "_getStat", {address, minusOne.handle()}));
    const Bytes poll(std::begin(IP_LINK_POLL), std::end(IP_LINK_POLL));
    Ref shown = Ref::from(to_bytes(poll));
    ip_link_exchange_locked(self, address, shown.handle(), poll, stat.handle(), 0.0);
    return py::none();
}

}  // namespace

void ip_link_note_stream_stop(py::handle base, py::handle address, bool stopping) {
    auto* logs = static_cast<IpSettleLogs*>(ip_base_state().made_payload(base));
    if (!logs || !PyUnicode_Check(address.ptr())) return;
    Py_ssize_t len = 0;
    const char* text = PyUnicode_AsUTF8AndSize(address.ptr(), &len);
    if (!text) throw py::error_already_set();
    const std::string key(text, static_cast<std::size_t>(len));
    if (stopping) logs->stopping.insert(key);
    else logs->stopping.erase(key);
}

void add_tmg_ip_base_ops(OpBodies& bodies) {
    ip_base_state().payload([]() -> void* { return new IpSettleLogs; },
                          [](void* p) { delete static_cast<IpSettleLogs*>(p); },
                          [](const void* p) -> void* { return new IpSettleLogs(*static_cast<const IpSettleLogs*>(p)); });
    add_tmg_ip_base_life_ops(bodies);
    bodies["_checkUpdateEvents"] = ip_link_check_update_events;
    bodies["readEvent"] = [](Args& a) -> py::object {
        return call_method(a[0], "_readEventBuffer", {a[1], a[2]});
    };
    bodies["getStatusEventAvailable"] = [](Args& a) -> py::object {
        return call_method(a[0], "_getStatusEventAvailableFromBuffer", {a[1], a[2], a[3]});
    };
    bodies["_processTMG"] = ip_link_process;
    bodies["_processTMGmsg"] = [](Args& a) -> py::object { return ip_link_reply_check(a[0], a[1], is_true(a[2])); };
    bodies["_sendTMG"] = [](Args& a) -> py::object {
        Bytes request = ip_link_bytes(a[2], "bytesdata");
        return ip_link_exchange_locked(a[0], a[1], a[2], request, a[3], ip_link_seconds(a[4], "wait")).object();
    };
    bodies["_sendTMGnoLock"] = [](Args& a) -> py::object {
        Bytes request = ip_link_bytes(a[2], "bytesdata");
        return ip_link_exchange(a[0], a[1], a[2], request, a[3], ip_link_seconds(a[4], "wait")).object();
    };
    bodies["_sendTMGdata"] = [](Args& a) -> py::object {
        Bytes data = ip_link_bytes(a[2], "data");
        IpLinkSendRecvLog log;
        ip_link_send(a[0], a[1], a[2], data, ip_link_seconds(a[3], "wait"), log);
        return py::none();
    };
    bodies["_recvTMG"] = [](Args& a) -> py::object {
        IpLinkSendRecvLog log;
        return ip_link_recv(a[0], a[1], a[2], is_true(a[3]), log).object();
    };
}

void add_tmg_ip_comm_ops(OpBodies& bodies) {
    bodies["__init__"] = [](Args& a) -> py::object {
        Ref init = ip_link_fw("IpCommDriver", "__init__");
        call(init.handle(), {a[0]});
        return py::none();
    };
}

}  // namespace tv::tmg
