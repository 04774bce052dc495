// The Turck TCP link: one object exchange on the exchange contract. TCP is a byte stream, so input
// waiting before a request is taken off; a reply is taken only when its code, kind, length and CRC fit;
// after an exchange that failed the link settles first with an index request, whose reply comes after
// every earlier reply; each exchange has one deadline.
#include "common/family/exchange.hpp"
#include "common/net_socket.hpp"
#include "vendors/module/util.hpp"
#include "common/family/link_lock.hpp"
#include "vendors/turck/turck_ops.hpp"

#include <cerrno>
#include <cmath>

namespace tv::turck {

namespace link {

using family::Deadline;
using net::NetSocket;
using net::SocketFailure;

enum class End { Reply, Timeout, Closed, Failed };

struct Outcome {
    End end = End::Timeout;
    Bytes reply;        // the reply, or at a time-out the last input that looked like one
    SocketFailure failure;
    std::size_t dropped = 0;  // bytes taken off before the request or dropped while waiting
};

// Cuts frames off a byte stream, dropping bytes that start no frame.
struct Cutter {
    Bytes buf;
    std::size_t dropped = 0;

    std::optional<Bytes> next() {
        for (;;) {
            if (buf.empty()) return std::nullopt;
            auto n = frame_length(buf);
            if (!n) {
                buf.erase(buf.begin());
                ++dropped;
                continue;
            }
            if (*n == 0 || buf.size() < *n) return std::nullopt;
            Bytes frame(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
            return frame;
        }
    }
};

bool fits(const Bytes& frame, uint8_t idx, uint8_t kind) {
    return frame.size() >= 7 && frame[1] == idx && frame[2] == kind && check_reply(idx, frame, kind == OBJECT_REPLY).fault == ReplyFault::None;
}

// Runs without the GIL.
Outcome run(NetSocket& sock, const Bytes& frame, uint8_t idx, bool has_gom, bool settle, double seconds) {
    Outcome out;
    const Deadline deadline(seconds);
    Cutter cut;
    auto receive = [&]() -> bool {  // false at the deadline; throws SocketFailure; Closed via flag
        auto got = sock.recv_from(4096, std::max(deadline.left(), 1e-6));
        if (got.first.empty()) {
            out.end = End::Closed;
            return false;
        }
        cut.buf.insert(cut.buf.end(), got.first.begin(), got.first.end());
        return true;
    };
    try {
        // Input waiting from before this request: stale.
        for (;;) {
            auto got = sock.try_recv_from(4096);
            if (!got) break;
            if (got->first.empty()) {
                out.end = End::Closed;
                return out;
            }
            out.dropped += got->first.size();
        }
        auto await_reply = [&](uint8_t code, uint8_t kind, bool keep_candidate) -> bool {
            for (;;) {
                while (auto f = cut.next()) {
                    if (fits(*f, code, kind)) {
                        out.reply = std::move(*f);
                        return true;
                    }
                    out.dropped += f->size();
                    if (keep_candidate) out.reply = std::move(*f);
                }
                if (deadline.passed()) return false;
                try {
                    if (!receive()) return false;
                } catch (const SocketFailure& f) {
                    if (f.timeout) return false;
                    throw;
                }
            }
        };
        if (settle) {
            sock.send_all(std::string(reinterpret_cast<const char*>(request(MAC_INDEX, {}, 0, {}).data()), 7));
            if (!await_reply(MAC_INDEX, INDEX_REPLY, false)) {
                if (out.end != End::Closed) out.end = End::Timeout;
                out.reply.clear();
                return out;
            }
            out.reply.clear();
            out.dropped += cut.buf.size();
            cut.buf.clear();
        }
        sock.send_all(std::string(reinterpret_cast<const char*>(frame.data()), frame.size()));
        const uint8_t kind = has_gom ? OBJECT_REPLY : INDEX_REPLY;
        if (await_reply(idx, kind, true) && !out.reply.empty() && fits(out.reply, idx, kind)) {
            out.end = End::Reply;
            out.dropped += cut.dropped;
            return out;
        }
        if (out.end != End::Closed) {
            out.end = End::Timeout;
            // A reply cut short: what came of it is judged by the reply checks.
            if (!cut.buf.empty()) out.reply = cut.buf;
        }
    } catch (const SocketFailure& f) {
        out.end = f.timeout ? End::Timeout : End::Failed;
        out.failure = f;
    }
    out.dropped += cut.dropped;
    return out;
}

double timeout_of(py::handle self) {
    Ref t = attr(self, "tcpTimeout");
    if (t.is_none()) return 1e6;
    const double v = PyFloat_AsDouble(t.get());
    if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(v >= 0) || std::isinf(v)) throw Error("ValueError", "Timeout value out of range");
    return v;
}

void note_conn_error(py::handle self, bool failed) {
    Ref base = attr(self, "baseDrv");
    Ref errs = attr(base, "_hasConnErr");
    if (!PyDict_Check(errs.get())) return;
    Ref address = attr(self, "address");
    PyObject* was = PyDict_GetItemWithError(errs.get(), address.get());
    if (!was && PyErr_Occurred()) throw py::error_already_set();
    const bool before = was && PyObject_IsTrue(was) == 1;
    Ref name = call(self, "driverName");
    if (failed && !before) family::log_debug(family::loose_text(name) + " " + family::loose_text(address) + ": connection error");
    if (!failed && before) family::log_debug(family::loose_text(name) + " " + family::loose_text(address) + ": connection back again");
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
    Ref lock = attr(self, "_threadLock");
    auto body = [&]() -> Bytes {
        bool warned = false;
        long long tries = 0;
        Ref retries = attr(self, "_sendRetries");
        long long max_tries = family::int_of(retries, "_sendRetries");
        for (;;) {
            ++tries;
            Ref sock_obj = attr(self, "sock");
            if (sock_obj.is_none()) throw Error("NotConnectedException", "not connected");
            auto sock = net::native_socket(sock_obj);
            PyObject* marked = PyObject_GetAttr(self.ptr(), family::attr_name("_unsettled"));
            if (!marked) PyErr_Clear();
            Ref unsettled = marked ? Ref::steal(marked) : Ref::borrow(Py_None);
            const bool settle = unsettled.is(sock_obj);
            Outcome out = without_gil([&] { return run(*sock, frame, idx, has_gom, settle, deadline.left()); });
            if (out.dropped) family::log_debug("Turck-IP: dropped " + std::to_string(out.dropped) + " stale bytes");
            switch (out.end) {
                case End::Reply:
                    put(self, "_unsettled", Py_None);
                    note_conn_error(self, false);
                    return std::move(out.reply);
                case End::Timeout:
                    put(self, "_unsettled", sock_obj);
                    note_conn_error(self, true);
                    if (!out.reply.empty()) return std::move(out.reply);
                    PyErr_SetString(PyExc_TimeoutError, "timed out");
                    throw py::error_already_set();
                case End::Failed:
                    put(self, "_unsettled", sock_obj);
                    if (out.failure.err != EPIPE && out.failure.err != ECONNRESET) net::raise_socket_failure(out.failure);
                    [[fallthrough]];
                case End::Closed:
                    note_conn_error(self, true);
                    if (tries >= max_tries || deadline.passed()) raise_reset();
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
    return family::link_locked(lock, body);
}

}  // namespace link

Ref printable(ByteSpan b) {
    Ref bytes = Ref::from(family::to_bytes(b));
    return Ref::steal(PyObject_Repr(bytes.get()));
}

std::string repr_text(ByteSpan b) {
    Ref r = printable(b);
    return str_of(r);
}

Bytes checked_payload(uint8_t idx, ByteSpan reply, bool has_gom) {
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
    return Bytes(reply.begin() + 5, reply.begin() + 5 + static_cast<std::ptrdiff_t>(c.dlen));
}

Ref decode_text(ByteSpan payload) {
    ByteSpan t = cut_text(payload);
    return Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(t.data()), static_cast<Py_ssize_t>(t.size()), "strict"));
}

Ref object_access(py::handle self, const Access& a, py::handle stat) {
    static PyObject* own = nullptr;
    if (!own) own = family::own_function(vendors::vm().attr("TcpMasterDriver"), family::attr_name("_tcpWriteRead"));
    if (a.port < 0 || a.port > 255) throw Error("OverflowError", "int too big to convert");
    const double t0 = family::wall_seconds();
    const Bytes frame = request(a.idx, a.gom, static_cast<uint8_t>(a.port), a.data);
    {
        Ref now = family::float_ref(a.gom.empty() ? family::wall_seconds() : t0);
        put(self, "lastConnTime", now);
    }
    const bool has_gom = !a.gom.empty();
    Bytes reply;
    if (family::is_own(self, family::attr_name("_tcpWriteRead"), own)) {
        reply = link::exchange(self, frame, a.idx, has_gom, a.no_lock);
    } else {
        Ref shown = family::bytes_ref(frame);
        Ref got = a.no_lock ? call(self, "_tcpWriteRead", {shown}, {{"noLock", Py_True}}) : call(self, "_tcpWriteRead", {shown});
        reply = family::bytes_of(got, "reply");
    }
    add_duration(stat, t0);
    Bytes payload = checked_payload(a.idx, reply, has_gom);
    if (a.ret_string) return decode_text(payload);
    return family::bytes_ref(payload);
}

}  // namespace tv::turck
