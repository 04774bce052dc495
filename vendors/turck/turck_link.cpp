// The Turck TCP link of the master driver: the object exchange of turck_stream.hpp on the master's own
// socket, without the GIL, and what the driver keeps of it (whether the link must settle, the connection
// error flag, reconnecting after the peer closed).
#include "common/family/attr_site.hpp"
#include "common/family/exchange.hpp"
#include "common/net_socket.hpp"
#include "vendors/module/util.hpp"
#include "common/family/link_lock.hpp"
#include "vendors/turck/turck_ops.hpp"
#include "vendors/turck/turck_stream.hpp"

#include <cerrno>
#include <cmath>
#include <memory>

namespace tv::turck {

namespace link {

// The settle log of the master's socket (which its holder carries), for the socket it was kept for: a socket
// of its own starts settled.
struct LinkLog {
    std::weak_ptr<net::NetSocket> sock;
    SettleLog log;
};

}  // namespace link

family::HeldState& master_state() {
    static auto* s = [] {
        auto* st = new family::HeldState(
            "_tvState", {"sock", "tcpTimeout", "_threadLock", "_commThreadLock", "_sendRetries", "_readRetries",
                         "lastConnTime", "baseDrv", "address", "numPorts", "_portModes", "pdInLen", "_outputCache",
                         "_outputLock", "_masterCycleTimes"});
        st->payload([]() -> void* { return new link::LinkLog; }, [](void* p) { delete static_cast<link::LinkLog*>(p); },
                    [](const void* p) -> void* { return new link::LinkLog(*static_cast<const link::LinkLog*>(p)); });
        return st;
    }();
    return *s;
}

family::HeldState& base_state() {
    static auto* s = new family::HeldState("_tvState", {"_hasConnErr"});
    return *s;
}

void hold(py::handle self, MasterSlot slot, py::handle value) {
    const family::HeldState& s = master_state();
    if (Py_TYPE(self.ptr()) == s.type()) return s.set(self, slot, value.ptr());
    if (PyObject_SetAttr(self.ptr(), s.name(slot), value.ptr()) < 0) throw py::error_already_set();
}

namespace link {

using family::Deadline;
using net::NetSocket;
using net::SocketFailure;

// The master's socket as the exchange's byte stream; runs without the GIL.
class SocketStream final : public Stream {
public:
    explicit SocketStream(NetSocket& sock) : sock_(sock) {}

    void write(ByteSpan frame) override {
        const std::string data(reinterpret_cast<const char*>(frame.data()), frame.size());
        // Mostly sent whole at once.
        const std::size_t n = sock_.send(data);
        if (n < data.size()) sock_.send_all(data.substr(n));
    }

    std::size_t read(uint8_t* into, std::size_t max, double seconds) override {
        char* buf = reinterpret_cast<char*>(into);
        std::optional<net::Datagram> got;
        if (seconds <= 0) {
            got = sock_.try_recv_into(buf, max);
            if (!got) return 0;
        } else {
            try {
                // Mostly a reply just asked for, which is not there yet: waiting first saves a call.
                got = sock_.await_into(buf, max, seconds);
            } catch (const SocketFailure& f) {
                if (f.timeout) return 0;
                throw;
            }
        }
        if (got->size == 0) throw PeerClosed{};
        return got->size;
    }

private:
    NetSocket& sock_;
};

enum class End { Reply, Timeout, Closed, Failed };

struct Outcome {
    End end = End::Timeout;
    Bytes reply;
    SocketFailure failure;
    std::size_t dropped = 0;
};

Outcome run(NetSocket& sock, const Bytes& frame, uint8_t idx, bool has_gom, SettleLog& log, double seconds) {
    Outcome out;
    SocketStream io(sock);
    try {
        StreamEnd end = stream_exchange(io, frame, idx, has_gom ? OBJECT_REPLY : INDEX_REPLY, log, seconds);
        out.dropped = end.dropped;
        out.reply = std::move(end.reply);
        switch (end.end) {
            case StreamEndKind::Reply: out.end = End::Reply; break;
            case StreamEndKind::Timeout: out.end = End::Timeout; break;
            case StreamEndKind::Closed: out.end = End::Closed; break;
        }
    } catch (const SocketFailure& f) {
        out.end = f.timeout ? End::Timeout : End::Failed;
        out.failure = f;
    }
    return out;
}

// The log kept in the master's holder (null for an object that holds none).
LinkLog* link_log(py::handle self) {
    family::StateHolder* h = master_state().holder(self.ptr());
    return h ? static_cast<LinkLog*>(h->payload) : nullptr;
}

bool same_socket(const std::weak_ptr<net::NetSocket>& kept, const std::shared_ptr<net::NetSocket>& sock) {
    return !kept.owner_before(sock) && !sock.owner_before(kept);
}

SettleLog log_of(py::handle self, const std::shared_ptr<net::NetSocket>& sock) {
    const LinkLog* kept = link_log(self);
    return kept && same_socket(kept->sock, sock) ? kept->log : SettleLog{};
}

void keep_log(py::handle self, const std::shared_ptr<net::NetSocket>& sock, const SettleLog& log) {
    LinkLog* kept = link_log(self);
    if (!kept) {
        const family::HeldState& s = master_state();
        // An object of another class keeps none.
        if (!s.type() || !PyObject_TypeCheck(self.ptr(), s.type())) return;
        kept = static_cast<LinkLog*>(s.make(self)->payload);
    }
    if (!same_socket(kept->sock, sock)) kept->sock = sock;
    kept->log = log;
}

double timeout_of(py::handle self) {
    Ref t = held(self, kTcpTimeout);
    if (t.is_none()) return 1e6;
    const double v = PyFloat_CheckExact(t.get()) ? PyFloat_AS_DOUBLE(t.get()) : PyFloat_AsDouble(t.get());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(v >= 0) || std::isinf(v)) throw Error("ValueError", "Timeout value out of range");
    return v;
}

void note_conn_error(py::handle self, bool failed) {
    Ref base = held(self, kBaseDrv);
    Ref errs = held(base, kConnErr);
    if (!PyDict_Check(errs.get())) return;
    Ref address = held(self, kAddress);
    PyObject* was = PyDict_GetItemWithError(errs.get(), address.get());
    if (!was && PyErr_Occurred()) throw py::error_already_set();
    Ref held = was ? Ref::borrow(was) : Ref();
    const bool before = was && is_true(held);
    if (was && before == failed) return;
    if (failed != before) {
        Ref name = call(self, "driverName");
        family::log_debug(family::loose_text(name) + " " + family::loose_text(address) +
                          (failed ? ": connection error" : ": connection back again"));
    }
    if (PyDict_SetItem(errs.get(), address.get(), failed ? Py_True : Py_False) < 0) throw py::error_already_set();
}

[[noreturn]] void raise_reset() {
    Ref args = Ref::steal(Py_BuildValue("(is)", ECONNRESET, "Connection closed by peer"));
    PyErr_SetObject(PyExc_ConnectionResetError, args.get());
    throw py::error_already_set();
}

// The exchange of `frame` on the master's own socket, under `_threadLock` unless `no_lock`.
Bytes exchange(py::handle self, const Bytes& frame, uint8_t idx, bool has_gom, bool no_lock) {
    const double seconds = timeout_of(self);
    const Deadline deadline(seconds);
    Ref lock = held(self, kThreadLock);
    auto body = [&]() -> Bytes {
        bool warned = false;
        long long tries = 0;
        for (;;) {
            ++tries;
            Ref sock_obj = held(self, kSock);
            if (sock_obj.is_none()) throw Error("NotConnectedException", "not connected");
            auto sock = net::native_socket(sock_obj);
            SettleLog log = log_of(self, sock);
            const SettleLog was = log;
            Outcome out;
            try {
                out = without_gil([&] { return run(*sock, frame, idx, has_gom, log, deadline.left()); });
            } TV_PASS_THREAD_EXIT catch (...) {
                // Ended in the middle (a signal): the reply may still come, so the next exchange settles first.
                keep_log(self, sock, log);
                throw;
            }
            if (log.unsettled != was.unsettled || log.old != was.old || log.fresh != was.fresh) keep_log(self, sock, log);
            if (out.dropped) family::log_debug("Turck-IP: dropped " + std::to_string(out.dropped) + " stale bytes");
            switch (out.end) {
                case End::Reply:
                    note_conn_error(self, false);
                    return std::move(out.reply);
                case End::Timeout:
                    note_conn_error(self, true);
                    if (!out.reply.empty()) return std::move(out.reply);
                    link_timed_out();
                case End::Failed:
                    if (out.failure.err != EPIPE && out.failure.err != ECONNRESET) net::raise_socket_failure(out.failure);
                    [[fallthrough]];
                case End::Closed:
                    note_conn_error(self, true);
                    if (tries >= family::int_of(held(self, kSendRetries), "_sendRetries") || deadline.passed()) raise_reset();
                    if (!warned) {
                        Ref name = call(self, "driverName");
                        family::log_warning(family::loose_text(name) + " " + family::address_of(self) + " connection reset - retry");
                        warned = true;
                    }
                    family::pause_seconds(std::min(0.2, deadline.left()));
                    call(self, "tcpReconnect");
                    break;
            }
        }
    };
    if (no_lock) return body();
    // Through the link's queue: a thread that keeps calling cannot take the lock again and again before one
    // that waits for it.
    return family::link_turn_locked(lock, [&] { return deadline.left(); }, link_timed_out, body);
}

}  // namespace link

double link_seconds(py::handle self) { return link::timeout_of(self); }

void link_timed_out() {
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    throw py::error_already_set();
}

void unsettle_link(py::handle self) {
    Ref sock_obj = held(self, kSock);
    // Only a socket of the package's own is exchanged on here.
    auto sock = net::native_socket_or_null(sock_obj);
    if (!sock) return;
    SettleLog log = link::log_of(self, sock);
    log.unsettled = true;
    link::keep_log(self, sock, log);
}

void forget_link(py::handle self) {
    if (link::LinkLog* kept = link::link_log(self)) *kept = link::LinkLog{};
}

Ref printable(ByteSpan b) {
    Ref bytes = Ref::from(family::to_bytes(b));
    return Ref::steal(PyObject_Repr(bytes.get()));
}

std::string repr_text(ByteSpan b) {
    Ref r = printable(b);
    return str_of(r);
}

std::size_t checked_payload_length(uint8_t idx, ByteSpan reply, bool has_gom) {
    ReplyCheck c = check_reply(idx, reply, has_gom);
    switch (c.fault) {
        case ReplyFault::Underrun: throw Error("CommException", "Data length underrrun: " + repr_text(reply));
        case ReplyFault::Invalid: throw Error("CommException", "Invalid data: " + repr_text(reply));
        case ReplyFault::Length: throw Error("CommException", "Invalid data length: " + repr_text(reply));
        case ReplyFault::Checksum: {
            const uint8_t e[2] = {static_cast<uint8_t>(c.expected & 0xFF), static_cast<uint8_t>(c.expected >> 8)};
            throw Error("CommException", "Invalid checksum: " + repr_text(reply) + " (expected " + repr_text(e) + ")");
        }
        case ReplyFault::None: break;
    }
    return c.dlen;
}

Bytes checked_payload(uint8_t idx, ByteSpan reply, bool has_gom) {
    const std::size_t n = checked_payload_length(idx, reply, has_gom);
    return Bytes(reply.begin() + 5, reply.begin() + 5 + static_cast<std::ptrdiff_t>(n));
}

Ref decode_text(ByteSpan payload) {
    ByteSpan t = cut_text(payload);
    return Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(t.data()), static_cast<Py_ssize_t>(t.size()), "strict"));
}

Bytes object_payload(py::handle self, const Access& a, py::handle stat) {
    static PyObject* own = nullptr;
    if (!own) own = family::own_function(vendors::vm().attr("TcpMasterDriver"), family::attr_name("_tcpWriteRead"));
    static family::OwnSite site("_tcpWriteRead");
    if (a.port < 0 || a.port > 255) throw Error("OverflowError", "int too big to convert");
    const double t0 = family::wall_seconds();
    const Bytes frame = request(a.idx, a.gom, static_cast<uint8_t>(a.port), a.data);
    {
        Ref now = family::float_ref(a.gom.empty() ? family::wall_seconds() : t0);
        hold(self, kLastConnTime, now);
    }
    const bool has_gom = !a.gom.empty();
    Bytes reply;
    if (site.is_own(self, own)) {
        reply = link::exchange(self, frame, a.idx, has_gom, a.no_lock);
    } else {
        Ref shown = family::bytes_ref(frame);
        Ref got = a.no_lock ? call(self, "_tcpWriteRead", {shown}, {{"noLock", Py_True}}) : call(self, "_tcpWriteRead", {shown});
        reply = family::bytes_of(got, "reply");
    }
    add_duration(stat, t0);
    // The payload in place of the reply it was cut from, once the reply checks passed.
    const std::size_t dlen = checked_payload_length(a.idx, reply, has_gom);
    reply.erase(reply.begin(), reply.begin() + 5);
    reply.resize(dlen);
    return reply;
}

Ref object_access(py::handle self, const Access& a, py::handle stat) {
    Bytes payload = object_payload(self, a, stat);
    if (a.ret_string) return decode_text(payload);
    return family::bytes_ref(payload);
}

// `_readGom(gom, stat, port)` as the payload: the access itself while `_readGom` is the class's own.
template <class Own, class Called>
auto read_object_as(py::handle self, Bytes gom, py::handle stat, long long port, Own&& own_result, Called&& called) {
    static PyObject* own = nullptr;
    if (!own) own = family::own_function(vendors::vm().attr("TurckIpMasterDriver"), family::attr_name("_readGom"));
    static family::OwnSite site("_readGom");
    if (site.is_own(self, own)) {
        Access a;
        a.gom = std::move(gom);
        a.port = port;
        return own_result(object_payload(self, a, stat));
    }
    Ref g = family::bytes_ref(gom);
    Ref p = int_ref(port);
    return called(call(self, "_readGom", {g, stat, p}));
}

Ref read_object(py::handle self, const Bytes& gom, py::handle stat, long long port) {
    return read_object_as(
        self, gom, stat, port, [](const Bytes& b) { return family::bytes_ref(b); }, [](Ref r) { return r; });
}

Bytes read_object_bytes(py::handle self, Bytes gom, py::handle stat, long long port, const char* what) {
    return read_object_as(
        self, std::move(gom), stat, port, [](Bytes b) { return b; }, [&](Ref r) { return family::bytes_of(r, what); });
}

}  // namespace tv::turck
