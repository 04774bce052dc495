// Iq2IpMasterDriver: the IQ2 master over TCP (port 10001) and its telegram exchange on the native socket.
#include "vendors/iq2/iq2_ops.hpp"

#include "common/family/family.hpp"
#include "common/net_socket.hpp"
#include "vendors/iq2/iq2_link.hpp"
#include "vendors/module/util.hpp"

#include <cerrno>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <sys/socket.h>

namespace tv::iq2 {

namespace tcp_link {

using namespace family;

PyObject* N(const char* s) { return attr_name(s); }

Ref call0(py::handle self, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(self.ptr(), name)); }

struct PeerClosed {};

std::shared_ptr<net::NetSocket> socket_of(py::handle self) {
    Ref s = held(tcp_state(), self, kSockSlot);
    if (s.is_none()) throw Error("NotConnectedException", "not connected");
    return net::native_socket(s);
}

// The socket's input as the link reads it: one receive takes what has come (mostly a whole telegram), and
// what it brought beyond the bytes asked for waits here for the next read.
class SocketReader {
public:
    explicit SocketReader(net::NetSocket& sock) : sock_(&sock) {}

    // Reads from `sock` from now on, dropping what was held.
    void rebind(net::NetSocket& sock) {
        sock_ = &sock;
        pos_ = len_ = 0;
    }

    // Up to `max` bytes within `seconds`, waiting in the receive itself; nothing when the time ran out.
    Bytes read(std::size_t max, double seconds) {
        if (pos_ == len_) {
            pos_ = 0;
            len_ = net::socket_call([&] { return receive(seconds); });
        }
        const std::size_t n = std::min(max, len_ - pos_);
        Bytes out(buf_ + pos_, buf_ + pos_ + n);
        pos_ += n;
        return out;
    }

    // Throws away what waits, here and on the socket; true when the peer has ended its side of the stream.
    // Never blocks, so it keeps the GIL.
    bool drain() {
        pos_ = len_ = 0;
        for (;;) {
            std::optional<net::Datagram> got;
            try {
                got = sock_->try_recv_into(reinterpret_cast<char*>(buf_), sizeof buf_);
            } catch (const net::SocketFailure& f) {
                // A connection the master reset serves no request: a new one does. Other failures are met
                // by the read that follows.
                return f.err == ECONNRESET || f.err == ENOTCONN || f.err == EPIPE;
            }
            if (!got) return false;
            if (got->size == 0) return true;
        }
    }

private:
    std::size_t receive(double seconds) {
        std::optional<net::Datagram> got;
        try {
            got = seconds > 0 ? sock_->await_into(reinterpret_cast<char*>(buf_), sizeof buf_, std::min(seconds, 1e6))
                              : sock_->try_recv_into(reinterpret_cast<char*>(buf_), sizeof buf_);
        } catch (const net::SocketFailure& f) {
            if (f.timeout || f.err == EAGAIN || f.err == EWOULDBLOCK || f.err == EINTR) return 0;
            throw;
        }
        if (!got) return 0;
        if (got->size == 0) throw PeerClosed{};
        return got->size;
    }

    net::NetSocket* sock_;
    uint8_t buf_[4096];
    std::size_t pos_ = 0, len_ = 0;
};

Ref conn_errors(py::handle self) {
    Ref base = held(master_state(), self, kBaseDrvSlot);
    return held(ip_base_state(), base, kConnErrorsSlot);
}

// Notes whether the address's connection failed; written only when it changes.
void set_conn_error(py::handle self, py::handle address, bool on) {
    Ref errs = conn_errors(self);
    bool was = false;
    if (PyDict_CheckExact(errs.get())) {
        PyObject* v = PyDict_GetItemWithError(errs.get(), address.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        if (v == flag(on).ptr()) return;
        Ref held = v ? Ref::borrow(v) : Ref();
        was = v && is_true(held);
    } else if (PyObject* v = PyObject_GetItem(errs.get(), address.ptr())) {
        Ref held = Ref::steal(v);
        was = is_true(held);
    } else {
        PyErr_Clear();
    }
    if (was != on)
        iq2_log("debug", on ? "IQ2-IP %s: connection error" : "IQ2-IP %s: connection back again", {address});
    if (PyObject_SetItem(errs.get(), address.ptr(), flag(on).ptr()) < 0) throw py::error_already_set();
}

// The master's `_linkUnsettled`, and whether it is the bool itself (so that an unchanged one need not be written).
std::pair<bool, PyObject*> unsettled(py::handle self) {
    Ref v = held_or_none(master_state(), self, kLinkUnsettledSlot);
    if (!v) return {false, nullptr};
    const bool on = is_true(v);
    return {on, v.is(Py_True) || v.is(Py_False) ? v.get() : nullptr};
}

[[noreturn]] void raise_os(PyObject* type, int err, const char* text) {
    Ref args = Ref::steal(Py_BuildValue("(is)", err, text));
    PyErr_SetObject(type, args.get());
    throw py::error_already_set();
}

}  // namespace tcp_link

double iq2_tcp_exchange_seconds(py::handle self) {
    Ref timeout = held(tcp_state(), self, kTcpTimeoutSlot);
    if (timeout.is_none()) return 1e7;
    const double seconds = PyFloat_AsDouble(timeout.get());
    if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    return seconds;
}

Bytes iq2_tcp_exchange(py::handle self, const Bytes& request, py::handle stat) {
    using namespace tcp_link;
    const HeldState& ms = master_state();
    const HeldState& ts = tcp_state();
    const double t0 = wall_seconds();
    Ref address = held(ms, self, kAddressSlot);
    Ref stream = held(ts, self, kSockSlot);
    if (stream.is_none()) throw Error("NotConnectedException", "not connected");
    auto sock = net::native_socket(stream);
    double seconds = 1e7;
    {
        Ref timeout = held(ts, self, kTcpTimeoutSlot);
        if (!timeout.is_none()) {
            seconds = PyFloat_AsDouble(timeout.get());
            if (seconds == -1.0 && PyErr_Occurred()) throw py::error_already_set();
            if (!(seconds >= 0)) throw Error("ValueError", "tcpTimeout must be a number of seconds of at least 0");
        }
    }
    SocketReader reader(*sock);
    // A master that ended its side (a half-close after a reply) answers nothing more on this connection:
    // the request goes out on a new one, which starts settled.
    const bool reopened = reader.drain();
    if (reopened) {
        iq2_log("warning", "%s %s connection closed by peer - reconnect",
                {Ref(text_ref("IQ2-IP")).handle(), address.handle()});
        call0(self, IQ2_NAME("tcpReconnect"));
        stream = held(ts, self, kSockSlot);
        sock = socket_of(self);
        reader.rebind(*sock);
    }
    StreamIo io;
    // The input was just taken off: the exchange's own first drain has nothing left to find.
    bool drained = true;
    io.drain = [&] {
        if (drained) {
            drained = false;
            return;
        }
        reader.drain();
    };
    // Held by reference: the function keeps no copy of what it names.
    auto write = [&](const Bytes& b) {
        const std::string frame(b.begin(), b.end());
        try {
            net::socket_call([&] { sock->send_all(frame); });
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_BrokenPipeError)) throw;
            iq2_log("warning", "%s %s broken pipe - reconnect", {Ref(text_ref("IQ2-IP")).handle(), address.handle()});
            call0(self, IQ2_NAME("tcpReconnect"));
            sock = socket_of(self);
            reader.rebind(*sock);
            net::socket_call([&] { sock->send_all(frame); });
        }
    };
    io.write = std::ref(write);
    io.read = [&](std::size_t max, double secs) { return reader.read(max, secs); };
    io.debug = [&](const std::string& line) {
        Ref text = text_ref(line);
        iq2_log("debug", "IQ2-IP %s: %s", {address, text});
    };
    StreamEnd end;
    SettleLog log = settle_log_of(self, stream);
    auto [was_unsettled, kept_flag] = unsettled(self);
    if (reopened) was_unsettled = false;
    try {
        end = stream_exchange(io, request, 1, seconds, was_unsettled, log);
    } catch (const PeerClosed&) {
        keep_settle_log(self, stream, log);
        held_put(ms, self, kLinkUnsettledSlot, Py_True);
        set_conn_error(self, address, true);
        raise_os(PyExc_ConnectionResetError, ECONNRESET, "Connection closed by peer");
    } TV_PASS_THREAD_EXIT catch (...) {
        keep_settle_log(self, stream, log);
        held_put(ms, self, kLinkUnsettledSlot, Py_True);
        throw;
    }
    keep_settle_log(self, stream, log);
    if (kept_flag != flag(end.unsettled).ptr()) held_put(ms, self, kLinkUnsettledSlot, flag(end.unsettled));
    if (!end.reply) {
        // A length byte came: the master answers, however badly.
        set_conn_error(self, address, !end.short_length);
        if (end.short_length) throw Error("DriverException", "Invalid message size");
        raise_os(PyExc_TimeoutError, ETIMEDOUT, "timed out");
    }
    set_conn_error(self, address, false);
    if (Ref logger = iq2_logger("debugSendRecv")) {
        Ref reply = bytes_ref(*end.reply);
        family::log_to(logger, "debugSendRecv", "IQ2-IP %s: recv %s", {address, reply});
    }
    iq2_receive_stat(stat, wall_seconds() - t0, 0);
    return std::move(*end.reply);
}

namespace tcp_link {

// _iq2sendRcvNoLock(self, data, stat)
py::object send_rcv(Args& a) {
    const Bytes request = bytes_of(a[1], "data");
    codec([&] { check_request(request); });
    return to_bytes(iq2_tcp_exchange(a[0], request, a[2]));
}

void close_socket(py::handle self) {
    Ref s = held(tcp_state(), self, kSockSlot);
    if (!s.is_none()) call0(s, IQ2_NAME("close"));
    held_put(tcp_state(), self, kSockSlot, Py_None);
}

// __init__(self, baseDrv, address, options=None, connect=False)
py::object init(Args& a) {
    py::handle self = a[0], base = a[1], target = a[2], options = a[3], connect = a[4];
    require_master_address(target);
    {
        Ref cls = Ref::from(vendors::vm().attr("Iq2MasterDriver"));
        Ref fn = get_attr(cls, IQ2_NAME("__init__"));
        Ref zero = int_ref(0);
        call(fn.handle(), self, base, target, options, connect, zero);
    }
    {
        Ref cls = framework_class("TcpMasterDriver");
        Ref fn = get_attr(cls, IQ2_NAME("__init__"));
        Ref port = int_ref(10001);
        call(fn.handle(), self, base, target, port, options, connect);
    }
    Ref address = held(master_state(), self, kAddressSlot);
    set_attr(self, IQ2_NAME("_commAddr"), address);
    Ref min = float_ref(1.0);
    set_attr(self, IQ2_NAME("minEventcheckTime"), min);
    held_put(master_state(), self, kLinkUnsettledSlot, Py_False);
    {
        Ref cls = Ref::from(vendors::vm().attr("Iq2MasterDriver"));
        Ref cmds = get_attr(cls, IQ2_NAME("Iq2MasterCommands"));
        Ref made = call(cmds.handle(), self);
        set_attr(self, IQ2_NAME("commands"), made);
    }
    const bool want = is_true(connect);
    try {
        call_method(self, IQ2_NAME("connect"), {options, flag(!want)}, family::kw_names({"check"}));
    } TV_PASS_THREAD_EXIT catch (...) {
        // The connect may have opened the socket before it failed.
        try {
            Ref c = get_attr(self, IQ2_NAME("_connected"));
            if (!want && is_true(c)) {
                call_method(self, IQ2_NAME("disconnect"), {options, Py_True}, family::kw_names({"check"}));
            }
            close_socket(self);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        throw;
    }
    {
        Ref c = get_attr(self, IQ2_NAME("_connected"));
        if (!want && is_true(c)) {
            call_method(self, IQ2_NAME("disconnect"), {options, Py_True}, family::kw_names({"check"}));
        }
    }
    Ref reg = family::driver_registry();
    call_method(reg, IQ2_NAME("addMasterDriver"), address, self);
    return py::none();
}

// _hasData(self)
py::object has_data(Args& a) {
    Ref queue = call0(a[0], IQ2_NAME("getStreamBuffer"));
    Ref mod = Ref::steal(PyImport_ImportModule("queue"));
    Ref empty = get_attr(mod, IQ2_NAME("Empty"));
    PyObject* got = PyObject_CallMethod(queue.get(), "get_nowait", nullptr);
    if (!got) {
        if (!PyErr_ExceptionMatches(empty.get())) throw py::error_already_set();
        PyErr_Clear();
        return py::make_tuple(0, py::bytes(""));
    }
    Ref entry = Ref::steal(got);
    const Py_ssize_t n = PyObject_Length(entry.get());
    if (n < 0) throw py::error_already_set();
    Ref len = int_ref(n);
    return Ref::steal(PyTuple_Pack(2, len.get(), entry.get())).object();
}

// _iq2processEvent(self, port, ret, address, parseRawEvent, store=True)
py::object process_event(Args& a) {
    Ref base = held(master_state(), a[0], kBaseDrvSlot);
    Ref handler = get_attr(base, IQ2_NAME("_processIpMasterStdEventsState"));
    return call_method(base, IQ2_NAME("_processEvent"), a[1], a[2], a[3], a[4], handler, a[5]).object();
}

}  // namespace tcp_link

void add_iq2_tcp_master_ops(family::Bodies& b) {
    using namespace tcp_link;
    b["__init__"] = init;
    b["disableEventChecking"] = [](Args&) -> py::object { return py::none(); };
    b["enableEventChecking"] = [](Args&) -> py::object { return py::none(); };
    b["_hasData"] = has_data;
    b["_iq2sendRcvNoLock"] = send_rcv;
    b["_iq2processEvent"] = process_event;
}

}  // namespace tv::iq2
