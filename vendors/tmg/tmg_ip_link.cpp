// The TMG IP datagram link: one UDP socket shared by all masters of the base driver, and its exchanges.
#include "vendors/tmg/tmg_ip_link.hpp"

#include "vendors/module/util.hpp"
#include "common/family/family.hpp"
#include "common/py_versions.hpp"
#include "common/stat_hook.hpp"
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_codec.hpp"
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
#include <vector>

namespace tv::tmg {

using namespace family;

namespace {

struct IpLinkKeys {
    PyObject* udpTimeout = interned("_udpTimeout");
    PyObject* lastEventCheckTime = interned("_lastEventCheckTime");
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

struct IpLinkGot {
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

    void send(py::handle payload, ByteSpan data, py::handle address, py::handle port) {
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
        Ref dest = Ref::steal(PyTuple_Pack(2, address.ptr(), port.ptr()));
        call_method(sock_.handle(), ip_link_keys().sendto, payload, dest.handle());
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
    std::optional<IpLinkGot> receive(std::optional<double> within) {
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

    // For the native socket only. Sends `data` with the GIL held when the socket takes it at once, which a
    // datagram socket does unless its buffer is full; else waits for room without the GIL.
    void send_now(const std::string& data, const std::string& host, int port) {
        try {
            if (core_->try_send_to(data, host, port)) return;
        } catch (const net::SocketFailure& f) {
            net::raise_socket_failure(f);
        }
        net::socket_call([&] { core_->send_to(data, host, port); });
    }

    // For the native socket only. Pauses `pause` seconds, then waits for the first datagram for the seconds
    // `wait_left()` gives (the socket's own time-out when it gives nothing), all without the GIL; nothing
    // when the time ran out.
    template <class WaitLeft>
    std::optional<IpLinkGot> pause_await(double pause, py::handle awaited, WaitLeft&& wait_left) {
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
        return native_got(buf, got, awaited);
    }

    // A datagram already waiting, without waiting and without touching the socket's mode; nothing when
    // none is there, or when the socket is not the native one (it cannot be asked without waiting).
    std::optional<IpLinkGot> waiting() {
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
    // `awaited`: the address a reply is awaited from, given as the sender when the datagram came from there.
    static IpLinkGot native_got(const char* data, const net::Datagram& got, py::handle awaited = {}) {
        IpLinkGot r;
        r.data = Ref::steal(PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(got.size)));
        if (!r.data) throw py::error_already_set();
        char host[16];
        const size_t n = net::dotted(got.host, host);
        // The awaited address is given as the sender when it is the dotted form the receive gives.
        if (awaited && PyUnicode_CheckExact(awaited.ptr())) {
            Py_ssize_t len = 0;
            const char* text = PyUnicode_AsUTF8AndSize(awaited.ptr(), &len);
            if (!text) throw py::error_already_set();
            if (static_cast<size_t>(len) == n && std::memcmp(host, text, n) == 0) {
                r.sender = Ref::borrow(awaited);
                return r;
            }
        }
        r.sender = Ref::steal(PyUnicode_FromStringAndSize(host, static_cast<Py_ssize_t>(n)));
        if (!r.sender) throw py::error_already_set();
        return r;
    }

    static IpLinkGot python_got(const Ref& got) {
        IpLinkGot r;
        Ref from;
        if (PyTuple_CheckExact(got.get()) && PyTuple_GET_SIZE(got.get()) == 2) {
            r.data = Ref::borrow(PyTuple_GET_ITEM(got.get(), 0));
            from = Ref::borrow(PyTuple_GET_ITEM(got.get(), 1));
        } else {
            std::vector<py::object> pair = unpack(got.handle(), 2);
            r.data = Ref::from(std::move(pair[0]));
            from = Ref::from(std::move(pair[1]));
        }
        r.sender = Ref::from(item(from.handle(), 0));
        return r;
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

// Sends `data`; `shown` is the form the caller passed (logged as it is, and sent when it is bytes already).
void ip_link_send(py::handle self, IpLinkSocket& sock, py::handle address, py::handle shown, ByteSpan data,
                  double wait, IpLinkSendRecvLog& log) {
    Ref port = ip_link_before_send(self, address, shown, log);
    ip_link_drop_held(self, address);
    Ref payload = PyBytes_CheckExact(shown.ptr()) ? Ref::borrow(shown) : Ref::from(to_bytes(data));
    sock.send(payload.handle(), data, address, port.handle());
    ip_link_note_sent(self, address);
    ip_link_pause(wait);
}

void ip_link_send(py::handle self, py::handle address, py::handle shown, ByteSpan data, double wait,
                  IpLinkSendRecvLog& log) {
    IpLinkSocket sock(self);
    ip_link_send(self, sock, address, shown, data, wait, log);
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
    if (PyObject_SetAttr(self.ptr(), ip_link_keys().lastEventCheckTime, now.get()) < 0) throw py::error_already_set();
}

// A view of the datagram when it is bytes (kept alive by `got.data`), else a copy in `copied`.
ByteSpan ip_link_view(const IpLinkGot& got, Bytes& copied) { return bytes_view(got.data.handle(), copied, "datagram"); }

// Files a datagram that does not end the receive: events, stream samples for their queues, data of
// another master. Returns false for the datagram the caller takes (a reply, or a sample it reads).
// `route` is what `route_datagram` said.
bool ip_link_file(py::handle self, py::handle address, const IpLinkGot& got, ByteSpan bytes, Route route) {
    const auto& k = ip_link_keys();
    switch (route) {
        case Route::Event:
            call_method(self, k.processEventTmg, got.data.handle(), got.sender.handle());
            return true;
        case Route::StreamFile: {
            Ref queue;
            {
                Ref queues = ip_link_member(self, kStreamBufferSlot);
                PyObject* q = PyDict_GetItemWithError(as_dict(queues.handle(), "_pdStreamBuffer").ptr(), got.sender.get());
                if (!q && PyErr_Occurred()) throw py::error_already_set();
                if (q && q != Py_None) queue = Ref::borrow(q);
            }
            if (queue) {
                call_method(queue.handle(), k.putNowait, got.data.handle());
            } else {
                Ref unknown = ip_link_member(self, kUnknownStreamsSlot);
                Ref port = Ref::steal(PyLong_FromLong(bytes[4]));
                if (PyObject_SetItem(unknown.get(), got.sender.get(), port.get()) < 0) throw py::error_already_set();
            }
            return true;
        }
        case Route::Hold: {
            Ref buffers = ip_link_member(self, kReadBufferSlot);
            as_dict(buffers.handle(), "_readBuffer");
            const int had = PyDict_Contains(buffers.get(), got.sender.get());
            if (had < 0) throw py::error_already_set();
            if (had) {
                Ref lg = registry_logger_at(IP_LINK_DEBUG);
                Ref hexText = ip_link_str(family::hex(bytes, "", true));
                log_to(lg, "debug", "TMG-IP %s: second data from another address %s replaces the held one: 0x%s",
                       {address, got.sender.handle(), hexText.handle()});
            }
            if (PyDict_SetItem(buffers.get(), got.sender.get(), got.data.get()) < 0) throw py::error_already_set();
            return true;
        }
        default:
            return false;
    }
}

// `sent`: the request of this exchange went to `address`, which is then a known sender.
Route ip_link_route(py::handle self, py::handle address, const IpLinkGot& got, ByteSpan bytes, bool readStream,
                    bool sent = false) {
    RouteContext ctx;
    const bool given = !none(address) && is_true(address);
    ctx.awaiting = given;
    ctx.fromAwaited = given && compare(got.sender.handle(), address, Py_EQ);
    ctx.knownSender = (sent && ctx.fromAwaited) || ip_link_sent_to(self, got.sender.handle());
    ctx.readStream = readStream;
    return route_datagram(bytes, ctx);
}

void ip_link_drop_line(py::handle address, const char* what, const IpLinkGot& got) {
    Ref lg = registry_logger_at(IP_LINK_DEBUG);
    if (!lg) return;
    log_to(lg, "debug", what, {address, got.sender.handle(), got.data.handle()});
}

IpLinkGot ip_link_recv(py::handle self, py::handle address, py::handle stat, bool readStream, IpLinkSendRecvLog& log) {
    const auto& k = ip_link_keys();
    ip_link_touch(self);
    const bool given = !none(address) && is_true(address);
    if (given) {
        Ref buffers = ip_link_member(self, kReadBufferSlot);
        Ref held = ip_link_pop(as_dict(buffers.handle(), "_readBuffer"), address);
        if (held) return {std::move(held), Ref::borrow(address)};
    }
    IpLinkSocket sock(self);
    const long long retries = ip_link_count(self, kRecvRetriesSlot, "_recvRetries");
    // The whole receive waits at most the tries of one pass, however many datagrams are routed meanwhile.
    // The socket's time-out is read when the first receive has ended: that one waits the whole time-out in any
    // case, and a reply that comes at once costs no look-up.
    bool known = false, bounded = false;
    std::optional<double> secs;
    double budget = 0.0;
    auto know_timeout = [&]() {
        if (known) return;
        known = true;
        secs = sock.timeout();
        bounded = secs && *secs > 0;
        budget = bounded ? *secs * static_cast<double>(retries) : 0.0;
    };
    const double startWall = wall_seconds(), start = steady_seconds();
    auto give_up = [&]() {
        if (given) ip_link_conn_err(self, address, true);
        ip_link_timeout();
    };
    for (bool first = true;; first = false) {
        if (!first) know_timeout();
        long long tries = 0;
        std::optional<IpLinkGot> got;
        for (;;) {
            std::optional<double> within;
            if (known && bounded) {
                const double left = budget - (steady_seconds() - start);
                if (left <= 0) give_up();
                if (left < *secs) within = left;
            }
            got = sock.receive(within);
            if (got) break;
            know_timeout();
            ++tries;
            if (tries < retries && !(bounded && steady_seconds() - start >= budget)) continue;
            give_up();
        }
        Bytes copied;
        const ByteSpan bytes = ip_link_view(*got, copied);
        const Route route = ip_link_route(self, address, *got, bytes, readStream);
        if (route == Route::Foreign) {
            ip_link_drop_line(address, "TMG-IP %s: dropped datagram of unknown sender %s: %s", *got);
            continue;
        }
        if (stat && is_true(stat)) {
            ip_link_stat(stat, k.receiveDuration, wall_seconds() - startWall);
            ip_link_stat(stat, k.receiveRepeats, tries);
        }
        if (given) ip_link_conn_err(self, address, false);
        log_to(log.get(), "debugSendRecv", "TMG-IP %s: recv %s", {address, got->data.handle()});
        if (route == Route::TooShort) throw Error("DriverException", "Invalid data received: " + printed(bytes));
        if (ip_link_file(self, address, *got, bytes, route)) continue;
        return std::move(*got);
    }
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

// The TMG side of the exchange contract over the shared datagram socket.
struct IpLinkExchange {
    py::handle self, address, shown, stat;
    ByteSpan request;
    std::span<const uint8_t> extra;  // codes the caller also accepts as confirmation
    double wait;
    IpLinkSendRecvLog& log;
    IpLinkSocket& sock;
    double slice;
    double startWall = wall_seconds();
    // When the reply came, where its statistics were added (0: not yet).
    double replied_at = 0.0;
    bool touched = false;
    Bytes copied;
    bool held_back = false;  // the link is not in step: the request is not sent in this attempt
    // Input already waiting: events and samples are filed, replies of this master are stale.
    void drain() {
        while (auto got = sock.waiting()) drained(*got);
    }

    // The native socket takes off what waits again just before the send (`send_receive`); a socket of the
    // caller's cannot be asked without waiting.
    void drain(const family::Deadline& overall) {
        if (!ip_link_unsettled(self, address)) return;
        drain();
        held_back = !settle(overall);
    }

    // Files a datagram found waiting before the request, or drops it when it answers nothing now.
    void drained(const IpLinkGot& got) {
        Bytes own;
        const ByteSpan bytes = ip_link_view(got, own);
        const Route route = ip_link_route(self, address, got, bytes, false);
        if (route == Route::Foreign) {
            ip_link_drop_line(address, "TMG-IP %s: dropped datagram of unknown sender %s: %s", got);
        } else if (route == Route::TooShort || route == Route::Reply || route == Route::StreamReturn) {
            ip_link_drop_line(address, "TMG-IP %s: dropped stale datagram of %s before a request: %s", got);
        } else {
            ip_link_file(self, address, got, bytes, route);
        }
    }

    // A reply of an earlier exchange may still be under way, and the reply of an ISDU read carries no
    // index: a master-information request goes first, and its reply, which the master sends after all
    // earlier ones, marks the link as in step again. False when that reply did not come in time: the
    // request then waits for another attempt, since an earlier reply may still come and answer it.
    bool settle(const family::Deadline& overall) {
        static const Bytes poll(std::begin(IP_LINK_POLL), std::end(IP_LINK_POLL));
        Ref shown = Ref::from(to_bytes(poll));
        ip_link_send(self, sock, address, shown.handle(), poll, 0.0, log);
        const family::Deadline until = overall.within(slice);
        while (auto got = receive(until.left())) {
            Bytes own;
            const ByteSpan bytes = ip_link_view(*got, own);
            const Route route = ip_link_route(self, address, *got, bytes, false);
            if (route == Route::Event || route == Route::StreamFile || route == Route::Hold) {
                ip_link_file(self, address, *got, bytes, route);
            } else if (route == Route::Reply && answers(poll, bytes)) {
                ip_link_set_unsettled(self, address, false);
                return true;
            } else if (route != Route::Foreign) {
                ip_link_drop_line(address, "TMG-IP %s: dropped stale datagram of %s before a request: %s", *got);
            }
            if (until.passed()) return false;
        }
        return false;
    }

    void send(long long) { ip_link_send(self, sock, address, shown, request, wait, log); }

    // Drain, send and the first receive. Over the native socket neither the drain nor the send waits, so both
    // run with the GIL held; the bookkeeping of the send follows while the request is under way, and only
    // the wait for the reply gives the GIL up.
    template <class ReplyLeft>
    std::optional<IpLinkGot> send_receive(long long attempt, ReplyLeft&& reply_left) {
        if (held_back) return std::nullopt;
        if (!sock.native()) {
            send(attempt);
            return receive(reply_left());
        }
        std::string host, bytes;
        int port = 0;
        {
            Ref p = ip_link_before_send(self, address, shown, log);
            host = str_of(address, "address");
            const long n = PyLong_AsLong(p.get());
            if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
            port = static_cast<int>(n);
            bytes.assign(request.begin(), request.end());
        }
        drain();
        sock.send_now(bytes, host, port);
        ip_link_note_sent(self, address);
        ip_link_drop_held(self, address);
        if (!touched) {
            ip_link_touch(self);
            touched = true;
        }
        return sock.pause_await(wait, address, [&]() -> std::optional<double> {
            const double left = reply_left();
            // A wait without a bound is the socket's own (none: for ever).
            if (left > 1e6) return std::nullopt;
            return left;
        });
    }

    std::optional<IpLinkGot> receive(double within) {
        if (!touched) {
            ip_link_touch(self);
            touched = true;
        }
        // A wait without a bound is the socket's own (none: for ever).
        if (within > 1e6) return sock.receive(std::nullopt);
        return sock.receive(within);
    }

    family::Verdict judge(IpLinkGot& got) {
        const ByteSpan bytes = ip_link_view(got, copied);
        const Route route = ip_link_route(self, address, got, bytes, false, !held_back);
        if (route == Route::Foreign) {
            ip_link_drop_line(address, "TMG-IP %s: dropped datagram of unknown sender %s: %s", got);
            return family::Verdict::Dropped;
        }
        log_to(log.get(), "debugSendRecv", "TMG-IP %s: recv %s", {address, got.data.handle()});
        if (route == Route::TooShort) throw Error("DriverException", "Invalid data received: " + printed(bytes));
        if (route == Route::Reply && !answers(request, bytes, extra)) {
            ip_link_drop_line(address, "TMG-IP %s: dropped datagram of %s that answers no request: %s", got);
            return family::Verdict::Dropped;
        }
        if (ip_link_file(self, address, got, bytes, route)) return family::Verdict::Routed;
        ip_link_conn_err(self, address, false);
        if (stat && is_true(stat)) {
            replied_at = wall_seconds();
            ip_link_stat(stat, ip_link_keys().receiveDuration, replied_at - startWall);
            ip_link_stat(stat, ip_link_keys().receiveRepeats, 0LL);
        }
        return family::Verdict::Reply;
    }

    Ref reply(IpLinkGot& got) { return std::move(got.data); }
};

Ref ip_link_exchange(py::handle self, py::handle address, py::handle shown, ByteSpan request, py::handle stat,
                     double wait, std::span<const uint8_t> extra = {}) {
    const auto& k = ip_link_keys();
    if (!PyUnicode_Check(address.ptr()))
        throw Error("TypeError", std::string("address must be str, not ") + Py_TYPE(address.ptr())->tp_name);
    const double start = wall_seconds();
    IpLinkSocket sock(self);
    family::ExchangePlan plan;
    plan.attempts = ip_link_count(self, kSendRetriesSlot, "_sendRetries");
    const long long retries = ip_link_count(self, kRecvRetriesSlot, "_recvRetries");
    const std::optional<double> secs = sock.timeout();
    plan.attempt_seconds = secs ? *secs * static_cast<double>(retries) : std::numeric_limits<double>::infinity();
    IpLinkSendRecvLog log;
    IpLinkExchange link{self, address, shown, stat, request, extra, wait, log, sock, plan.attempt_seconds,
                        start, 0.0, false, {}, false};
    family::ExchangeEnd<Ref> end;
    try {
        end = family::run_exchange(link, plan);
    } TV_PASS_THREAD_EXIT catch (...) {
        ip_link_set_unsettled(self, address, true);
        throw;
    }
    // A reply to another sending of this request, or to the one that failed, may still come.
    if (!end.reply || end.attempt > 0) ip_link_set_unsettled(self, address, true);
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
        // The reply's own time where its receive noted it.
        ip_link_stat(stat, k.sendReceiveDuration, (link.replied_at > 0.0 ? link.replied_at : wall_seconds()) - start);
        ip_link_stat(stat, k.sendRepeats, static_cast<long long>(end.attempt));
    }
    Ref unknown = ip_link_member(self, kUnknownStreamsSlot);
    if (is_true(unknown.handle())) call_method(self, k.checkAndStopStreaming, stat);
    return std::move(*end.reply);
}

Ref ip_link_exchange_locked(py::handle self, py::handle address, py::handle shown, ByteSpan request,
                            py::handle stat, double wait, std::span<const uint8_t> extra = {}) {
    Ref lock = ip_link_member(self, kBaseLockSlot);
    // A wait for the link lasts no longer than an exchange may.
    const family::WaitBound bound = [self] {
        const std::optional<double> secs = IpLinkSocket(self).timeout();
        if (!secs) return std::numeric_limits<double>::infinity();
        return *secs * static_cast<double>(ip_link_count(self, kRecvRetriesSlot, "_recvRetries")) *
               static_cast<double>(ip_link_count(self, kSendRetriesSlot, "_sendRetries"));
    };
    return family::link_turn_locked(lock.handle(), bound,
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
    Ref last = get_attr(self, k.lastEventCheckTime);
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

void add_tmg_ip_base_ops(OpBodies& bodies) {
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
        IpLinkGot got = ip_link_recv(a[0], a[1], a[2], is_true(a[3]), log);
        return py::make_tuple(std::move(got.data).object(), std::move(got.sender).object());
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
