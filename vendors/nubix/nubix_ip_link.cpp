// The Nubix IP base driver and its datagram link: one UDP socket shared by all masters of the driver.
// Every exchange runs on the family's run_exchange: it drains what is waiting, sends, and reads until the
// reply within one overall deadline; the plain classifier of nubix_ip_wire decides what each datagram is.
#include "vendors/nubix/nubix_ip_ops.hpp"
#include "vendors/nubix/nubix_ops.hpp"
#include "vendors/nubix/nubix_ip_wire.hpp"
#include "vendors/nubix/nubix_state.hpp"

#include "common/family/attr_site.hpp"
#include "common/family/exchange.hpp"
#include "common/family/link_lock.hpp"
#include "common/family/plain_lock.hpp"
#include "common/net_socket.hpp"
#include "common/stat_hook.hpp"
#include "common/family/log.hpp"
#include "vendors/module/util.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <limits>
#include <optional>

namespace tv::nubix {

using namespace family;

namespace ip_common {

namespace py = pybind11;

// Lets callers ask first, so that costly arguments such as a hex dump are built only when the line
// will be written.
bool logs(int level) { return static_cast<bool>(registry_logger_at(level)); }

void log_at(int level, const char* method, const char* fmt, std::initializer_list<py::handle> args) {
    if (!logs(level)) return;
    family::log_to(registry_logger(), method, fmt, args);
}

Ref attr(py::handle obj, const char* name) { return get_attr(obj, attr_name(name)); }
void set(py::handle obj, const char* name, py::handle value) { set_attr(obj, attr_name(name), value); }
// Looks in the vendor module, where the Nubix classes are registered, and does so on each call.
Ref vclass(const char* name) { return get_attr(vendors::vm(), attr_name(name)); }

Ref class_call(const char* cls, const char* name, std::initializer_list<py::handle> args) {
    Ref c = vclass(cls);
    return Ref::from(call_method(c.handle(), attr_name(name), args));
}

void dict_set(py::handle d, py::handle key, py::handle value) {
    if (PyObject_SetItem(d.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// A missing key gives a null Ref and any other error is raised, so callers can tell absent from
// stored None.
Ref dict_get(py::handle d, py::handle key) {
    if (PyDict_Check(d.ptr())) {
        // Returns a borrowed reference, and null both for a missing key and for an error; the
        // pending exception tells them apart. It does not call __missing__, so looking up a key
        // adds no entry.
        PyObject* v = PyDict_GetItemWithError(d.ptr(), key.ptr());
        if (!v && PyErr_Occurred()) throw py::error_already_set();
        return v ? Ref::borrow(v) : Ref();
    }
    PyObject* v = PyObject_GetItem(d.ptr(), key.ptr());
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
    PyErr_Clear();
    return {};
}

Ref text(const std::string& s) {
    // Bytes that are not UTF-8 appear as \xNN instead of raising, since this also renders text
    // that came from the network.
    return Ref::steal(PyUnicode_DecodeUTF8(s.data(), static_cast<Py_ssize_t>(s.size()), "backslashreplace"));
}

void raise_timeout() {
    // The built-in TimeoutError is the one type is_timeout recognises. The link's own time-outs
    // have to use it, or the retry code would treat them as hard errors.
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    throw py::error_already_set();
}

bool is_timeout(py::error_already_set& e) { return e.matches(PyExc_TimeoutError); }

// The lock is not reentrant: taking it twice in one thread would wait for ever, so that case
// raises at once. The note is made after the lock is acquired, which is what holds_lock relies on
// next time.
LockScope::LockScope(py::handle lock) : lock_(lock.ptr()) {
    if (holds_lock(lock_)) throw Error("RuntimeError", "_threadLock is already held by this thread");
    lock_acquire(lock_);
    note_lock_held(lock_);
}

LockScope::~LockScope() {
    // The note goes first, even when the interpreter can no longer be used and the lock itself is
    // left alone.
    forget_lock(lock_);
    if (!python_usable()) return;
    // This destructor may run while a Python exception is on its way out. The exception is set
    // aside, since releasing the lock can run Python code, and put back afterwards. An error from
    // the release is dropped, because a destructor must not throw.
    PyObject* failure = PyErr_GetRaisedException();
    try {
        lock_release(lock_);
    } catch (py::error_already_set&) {
        PyErr_Clear();
    }
    PyErr_SetRaisedException(failure);
}

}  // namespace ip_common

namespace ip_link {

namespace py = pybind11;
using namespace ip_common;
namespace wire = ip_wire;

constexpr const char* NAME = "nubix-IP";

// A member of the base driver's holder, or the read by name where it holds none.
Ref held_of(py::handle self, held::IpBase member) { return held::ip_base().read(self, member); }

std::shared_ptr<net::NetSocket> socket_of(py::handle self) {
    Ref udp = held_of(self, held::kUdp);
    // A driver without a socket fails like a closed one, with an OSError, which get_master handles
    // together with the other connection failures.
    if (udp.is_none()) throw Error("OSError", "Bad file descriptor");
    auto sock = net::native_socket_or_null(udp.handle());
    if (!sock) throw Error("TypeError", "_udp is not the driver's socket");
    // The shared pointer keeps the socket alive while a thread waits without the GIL, even if
    // another thread replaces _udp meanwhile.
    return sock;
}

Ref bytes_from(const std::string& s) {
    return Ref::steal(PyBytes_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}

// Only a view: the string has to outlive the span.
ByteSpan span_of(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// The bytes of `v` (bytes, or what `bytes_of` takes) as one string.
std::string byte_text(py::handle v, const char* what) {
    // Fast path for plain bytes. The explicit size keeps zero bytes inside the data.
    if (PyBytes_CheckExact(v.ptr())) return std::string(PyBytes_AS_STRING(v.ptr()), PyBytes_GET_SIZE(v.ptr()));
    const Bytes b = bytes_of(v, what);
    return std::string(b.begin(), b.end());
}


// Whether `sender` is a master of this base driver: being built, or registered with this base driver.
bool is_opened(py::handle self, py::handle sender) {
    // A master under construction is not in the registry yet, but its datagrams already arrive.
    // The set of opening masters keeps them from being treated as those of a foreign host.
    Ref opening = held_of(self, held::kOpeningMasters);
    const int in = PySequence_Contains(opening.get(), sender.ptr());
    if (in < 0) throw py::error_already_set();
    if (in) return true;
    Ref reg = family::driver_registry();
    Ref known = call_method(reg.handle(), attr_name("checkMasterDriver"), sender);
    if (!is_true(known.handle())) return false;
    Ref drv = call_method(reg.handle(), attr_name("getMasterDriver"), sender);
    PyObject* base = PyObject_GetAttr(drv.get(), attr_name("baseDrv"));
    // A driver without baseDrv is simply not ours; the attribute error is cleared and not
    // reported.
    if (!base) {
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(base);
    // Identity, not equality: a master that belongs to another base driver object does not count.
    // `held` keeps the object alive until the comparison is done.
    return base == self.ptr();
}

// One reception: what it waits for.
struct Wait {
    // The handles own nothing, so a Wait must not outlive the call whose arguments it refers to.
    // Only iodd is a real reference, as it is taken out of a temporary tuple.
    py::handle address;  // str, or None
    // Stays empty when no particular master is awaited; the code tests this string and not the
    // handle.
    std::string address_text;
    py::handle stat;
    wire::Expect expect;
    Ref iodd;
    bool read_stream = false;
};

// Words for the debug line that file writes. Actions without a case of their own fall to "unknown
// host".
const char* drop_reason(wire::Action a) {
    switch (a) {
        case wire::Action::DropShort: return "too short";
        case wire::Action::DropOther: return "reply of another master";
        case wire::Action::DropDiscovery: return "late discovery answer";
        case wire::Action::DropEcho: return "wrong echo";
        case wire::Action::DropIsdu: return "ISDU reply for another index";
        case wire::Action::DropCut: return "shorter than its length field";
        case wire::Action::DropUnasked: return "unasked reply";
        default: return "unknown host";
    }
}

void route_event(py::handle self, py::handle data, py::handle sender) {
    // The parser is taken from the master class, whereas the state handler is looked up on this
    // driver, so an override of _processMasterEventsState is used. _processEvent receives both as
    // callables, with 0 and False as fixed arguments.
    Ref core = vclass("NubixMasterDriver");
    Ref parser = attr(core.handle(), "_parseNubixRawEvent");
    Ref state = attr(self, "_processMasterEventsState");
    Ref zero = int_ref(0);
    call_method(self, attr_name("_processEvent"), zero.handle(), data, sender, parser.handle(), state.handle(),
                py::handle(Py_False));
}

// Files a process-data datagram; gives the stream sample (or b"" for a dropped one) when `give` asks for it.
std::optional<Ref> route_pd(py::handle self, ByteSpan datagram, py::handle sender, bool give) {
    // The input cache is refreshed with each sample, also with those the thinning below discards.
    Ref sample = bytes_ref(wire::data_field(datagram));
    {
        Ref pdIn = held_of(self, held::kPdIn);
        dict_set(pdIn.handle(), sender, sample.handle());
    }
    Ref discard = held_of(self, held::kStreamDiscard);
    Ref d = dict_get(discard.handle(), sender);
    // No entry in _streamDiscard means that the sender is not streaming: the cache update was all
    // there was to do, and a running reception goes on.
    if (!d) return std::nullopt;
    Ref times = held_of(self, held::kPdSampleTime);
    Ref ms = Ref::steal(PyObject_GetItem(times.get(), sender.ptr()));
    // A pure calculation on the discard count and the sample time; it returns the new count and
    // whether this sample is taken.
    const wire::Thinning t = wire::thin(int_of(d.handle(), "_streamDiscard"), int_of(ms.handle(), "_pdSampleTimeMs"));
    {
        // Stored before the decision is acted on, so the count advances for taken and for
        // discarded samples alike.
        Ref next = int_ref(t.discard);
        dict_set(discard.handle(), sender, next.handle());
    }
    if (!t.take) {
        log_at(LOG_PERIODIC, "debugPeriodic", "nubix-IP %s: discard PD: %s", {sender, sample.handle()});
        // A stream reader gets empty bytes for a discarded sample, which ends its reception;
        // without `give` the reception continues.
        if (give) return Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
        return std::nullopt;
    }
    if (give) return sample;
    Ref buffers = attr(self, "_pdStreamBuffer");
    Ref queue = Ref::steal(PyObject_GetItem(buffers.get(), sender.ptr()));
    // Nobody is waiting for this sample directly, so it is queued for the sender's stream.
    // put_nowait does not block the thread, which may be in the middle of another exchange.
    call_method(queue.handle(), attr_name("put_nowait"), sample.handle());
    return std::nullopt;
}

// Files a datagram that ends no reception: events and process data go their way, anything else is dropped.
void file(py::handle self, ByteSpan d, py::handle sender, wire::Action action) {
    // The caller has already decided that the reception goes on, so nothing is returned from here.
    switch (action) {
        case wire::Action::Event: {
            Ref b = bytes_ref(d);
            route_event(self, b.handle(), sender);
            return;
        }
        case wire::Action::ProcessData:
            // With `give` false a streaming sample is queued, so one that arrives during an
            // ordinary command is not lost to the stream.
            route_pd(self, d, sender, false);
            return;
        default:
            // Asked before the hex text is built, as a drop can occur for every datagram.
            if (logs(LOG_DEBUG)) {
                Ref why = Ref::steal(PyUnicode_FromString(drop_reason(action)));
                Ref hex = text(family::hex(d, "", true));
                log_at(LOG_DEBUG, "debug", "nubix-IP: datagram of %s dropped (%s): 0x%s", {sender, why.handle(), hex.handle()});
            }
    }
}

// The datagram that a stream request took: process data also refresh the input cache.
Ref taken(py::handle self, ByteSpan d, py::handle sender) {
    // A first byte of 3 marks process data, and the length check makes sure that the data field
    // can be read. Only the cache is refreshed here: the discard count is not changed, and the
    // whole datagram is returned, header included.
    if (!d.empty() && d[0] == 3 && d.size() >= wire::MIN_EVENT) {
        Ref sample = bytes_ref(wire::data_field(d));
        Ref pdIn = held_of(self, held::kPdIn);
        dict_set(pdIn.handle(), sender, sample.handle());
    }
    return bytes_ref(d);
}

wire::Sender sender_of(py::handle self, const std::string& awaited, const std::string& from, py::handle sender) {
    // The string comparison comes first, so the usual reply from the awaited master needs no
    // registry lookup. An empty awaited address matches nobody.
    if (!awaited.empty() && from == awaited) return wire::Sender::Awaited;
    return is_opened(self, sender) ? wire::Sender::Opened : wire::Sender::Foreign;
}

// What one datagram does to a reception: its result when it ends it.
std::optional<Ref> dispatch(py::handle self, const Wait& w, const std::string& data, const std::string& from) {
    // An empty result means keep reading; a value ends the reception. classify decides from the
    // bytes, the sender's standing and the expectation, and this function only carries the
    // decision out.
    Ref sender = text(from);
    const wire::Sender who = sender_of(self, w.address_text, from, sender.handle());
    const ByteSpan d = span_of(data);
    const wire::Action action = wire::classify(d, who, w.expect);
    switch (action) {
        case wire::Action::ProcessData:
            // Returns directly, so the sample is not filed a second time below, even when route_pd
            // has nothing to give.
            if (w.read_stream && who == wire::Sender::Awaited) return route_pd(self, d, sender.handle(), true);
            break;
        case wire::Action::Taken:
            return taken(self, d, sender.handle());
        case wire::Action::Reply:
            // A plain reply is returned whole; write_cmd checks and strips it later.
            if (!w.expect.isdu) return bytes_from(data);
            // Decoded at once with the expected index and subindex, so an error reported by the
            // device surfaces here as an IOLinkException.
            return bytes_ref(isdu_data(d, w.expect.index, w.expect.subindex, w.iodd.handle()));
        default:
            break;
    }
    file(self, d, sender.handle(), action);
    return std::nullopt;
}

// `traced`: whether the logger writes send and receive lines, asked once per exchange.
void log_recv(const std::string& data, const std::string& from, bool traced) {
    if (!traced) return;
    Ref s = text(from), b = bytes_from(data);
    log_at(LOG_SENDRECV, "debugSendRecv", "nubix-IP %s: recv %s", {s.handle(), b.handle()});
}

// Takes off what is waiting on the socket without waiting: events and process data are routed, the rest
// dropped, so that a late reply never answers a later request.
void drain(py::handle self, const std::shared_ptr<net::NetSocket>& sock, py::handle address) {
    Wait w;
    w.address = address;
    // Discovery drains with None as the address, in which case no sender counts as awaited.
    if (PyUnicode_Check(address.ptr())) w.address_text = str_of(address, "address");
    // Bounded, so a master that sends without pause cannot keep the caller here: after 256
    // datagrams the rest stays on the socket.
    for (int n = 0; n < 256; ++n) {
        std::optional<std::pair<std::string, std::pair<std::string, int>>> got;
        try {
            got = sock->try_recv_from(1024);
        } catch (const net::SocketFailure& f) {
            net::raise_socket_failure(f);
        }
        // Nothing waiting is the normal end.
        if (!got) return;
        log_recv(got->first, got->second.first, logs(LOG_SENDRECV));
        // The result is dropped on purpose: whatever is found here was sent before the next
        // request and cannot be its answer.
        dispatch(self, w, got->first, got->second.first);
    }
}

// `stat.<member>.add(value)`; a statistic of the package's own takes the number without a Python object.
void add_stat(py::handle stat, PyObject* member, double value) {
    Ref m = get_attr(stat, member);
    // The native path is tried first; any other object gets an ordinary call of its add method
    // with a Python float.
    if (stat_add_direct(m.get(), value)) return;
    Ref v = float_ref(value);
    call_method(m.handle(), attr_name("add"), v.handle());
}

// Separate from the double version so that counters stay integers on the Python side.
void add_stat(py::handle stat, PyObject* member, long long value) {
    Ref m = get_attr(stat, member);
    if (stat_add_int(m.get(), value)) return;
    Ref v = int_ref(value);
    call_method(m.handle(), attr_name("add"), v.handle());
}

// The names are created once, on first use through stat_names, because they are needed for each
// exchange.
struct StatNames {
    PyObject* receiveDuration = attr_name("receiveDuration");
    PyObject* receiveRepeats = attr_name("receiveRepeats");
    PyObject* sendReceiveDuration = attr_name("sendReceiveDuration");
    PyObject* sendRepeats = attr_name("sendRepeats");
};

const StatNames& stat_names() {
    static const StatNames names;
    return names;
}

void set_conn_err(py::handle self, py::handle address, bool err) {
    Ref flags = held_of(self, held::kHasConnErr);
    // One flag per address, so a failing master does not mark the others that share the socket.
    dict_set(flags.handle(), address, flag(err));
}

long long count_attr(py::handle self, held::IpBase member, const char* name) {
    Ref v = held_of(self, member);
    return int_of(v.handle(), name);
}

// The receive dispatcher: reads until a datagram ends the reception, within attempts x the socket's time-out.
Ref receive(py::handle self, const Wait& w, py::handle retries) {
    // Body of `_rcv` when it is called as a method. The built-in exchange uses SocketIo::receive
    // instead, so a change to the waiting rules has to be made in both.
    auto sock = socket_of(self);
    // An explicit `retries` replaces the configured count for this call only.
    const long long m = none(retries) ? count_attr(self, held::kRecvRetries, "_recvRetries") : int_of(retries, "retries");
    // No value means a socket without a time-out; then no deadline is set and the loop waits until
    // a datagram ends it.
    const std::optional<double> slice = sock->timeout();
    const double t0 = wall_seconds();
    const double s0 = steady_seconds();
    std::optional<Deadline> deadline;
    // One deadline covers all attempts together: with 2.1 s and 3 attempts it is 6.3 s. A count of
    // 0 or less gives a deadline of no length.
    if (slice) deadline.emplace(*slice * static_cast<double>(m < 0 ? 0 : m));
    std::optional<Ref> result;
    while (!result) {
        std::optional<double> within;
        if (deadline) {
            // Checked before each read, and the read gets only what is left, so events and foreign
            // datagrams cannot stretch the wait.
            if (deadline->passed()) break;
            within = deadline->left();
        }
        std::pair<std::string, std::pair<std::string, int>> got;
        try {
            // The GIL is released while waiting, so other Python threads keep running.
            got = net::without_gil_call([&] { return sock->recv_from(1024, within); });
        } catch (const net::SocketFailure& f) {
            // All forms of "nothing came" leave the loop and are handled in one place below; other
            // socket errors are raised at once.
            if (f.timeout || f.err == EAGAIN || f.err == EWOULDBLOCK) break;
            net::raise_socket_failure(f);
        }
        log_recv(got.first, got.second.first, logs(LOG_SENDRECV));
        result = dispatch(self, w, got.first, got.second.first);
    }
    if (!result) {
        // The flag is set only for a call with the configured count, so a short probe with its own
        // `retries` does not mark the master as failing.
        if (none(retries) && !w.address_text.empty()) set_conn_err(self, w.address, true);
        raise_timeout();
    }
    if (!none(w.stat) && is_true(w.stat)) {
        const double spent = steady_seconds() - s0;
        // Derives the repeat count from the elapsed time, as the wait is not split into real
        // attempts: 5.0 s at 2.1 s each gives 2. The limits below keep it between 0 and m - 1.
        long long attempt = slice && *slice > 0 ? static_cast<long long>(spent / *slice) : 0;
        if (attempt > m - 1) attempt = m - 1;
        if (attempt < 0) attempt = 0;
        add_stat(w.stat, stat_names().receiveDuration, wall_seconds() - t0);
        add_stat(w.stat, stat_names().receiveRepeats, attempt);
    }
    // Any completed reception from a named address clears the flag again.
    if (!w.address_text.empty()) set_conn_err(self, w.address, false);
    return std::move(*result);
}

Wait wait_of(py::handle address, py::handle stat, py::handle stopRet, py::handle rwIsdu, bool readStream) {
    Wait w;
    w.address = address;
    if (!none(address)) w.address_text = str_of(address, "address");
    w.stat = stat;
    w.iodd = Ref::borrow(Py_None);
    // With None the expectation keeps its default command.
    if (!none(stopRet)) w.expect.command = static_cast<int>(int_of(stopRet, "stopRet"));
    if (!none(rwIsdu)) {
        Ref seq = Ref::steal(PySequence_Tuple(rwIsdu.ptr()));
        // Exactly three items are required, because they are then read by position without further
        // checks.
        if (PyTuple_GET_SIZE(seq.get()) != 3) throw Error("ValueError", "rwIsdu must be (index, subIdx, iodd)");
        w.expect.isdu = true;
        w.expect.index = static_cast<int>(int_of(PyTuple_GET_ITEM(seq.get(), 0), "index"));
        w.expect.subindex = static_cast<int>(int_of(PyTuple_GET_ITEM(seq.get(), 1), "subIdx"));
        // Takes its own reference, as the tuple is released at the end of this block.
        w.iodd = Ref::borrow(PyTuple_GET_ITEM(seq.get(), 2));
    }
    w.read_stream = readStream;
    return w;
}

// ---- the command path ----

int port_of(py::handle self) {
    Ref portRef = held_of(self, held::kUdpPort);
    return static_cast<int>(int_of(portRef.handle(), "_udpport"));
}

void send_bytes(py::handle self, net::NetSocket& sock, py::handle address, py::handle udp, const std::string& host,
                const std::string& bytes, int port, bool traced) {
    if (traced) log_at(LOG_SENDRECV, "debugSendRecv", "nubix-IP %s: send %s", {address, udp});
    try {
        // First tries to send at once while keeping the GIL, which avoids the cost of releasing
        // it. Only when that does not go through is the waiting call made without the GIL.
        if (sock.try_send_to(bytes, host, port)) return;
        net::without_gil_call([&] { sock.send_to(bytes, host, port); });
    } catch (const net::SocketFailure& f) {
        // A time-out does not set the flag here, since the exchange may still retry it; the flag
        // is then set when the whole exchange has failed.
        if (!f.timeout && !host.empty()) set_conn_err(self, address, true);
        net::raise_socket_failure(f);
    }
}

void send(py::handle self, py::handle address, py::handle udp) {
    auto sock = socket_of(self);
    const Bytes data = bytes_of(udp, "udp");
    const std::string host = str_of(address, "address");
    // Copies the bytes into a string, which stays valid while the GIL is released.
    send_bytes(self, *sock, address, udp, host, std::string(data.begin(), data.end()), port_of(self),
               logs(LOG_SENDRECV));
}

// `self.<op>` is the base driver's own body: no subclass or instance replaced it.
bool own_op(py::handle self, OwnSite& site, PyObject*& impl, const char* op) {
    // The driver's own function is looked up once and kept in the caller's static pointer. When it
    // is still the one in force, the C++ body is called directly; otherwise the call goes through
    // Python, so overrides keep working.
    if (!impl) impl = own_function(vclass("NubixIpBaseDriver").handle(), attr_name(op));
    return site.is_own(self, impl);
}

bool own_send(py::handle self) {
    // Each operation has its own static pair, because the cached function and the lookup site
    // belong to one method name.
    static OwnSite site("_send");
    static PyObject* impl = nullptr;
    return own_op(self, site, impl, "_send");
}

bool own_rcv(py::handle self) {
    static OwnSite site("_rcv");
    static PyObject* impl = nullptr;
    return own_op(self, site, impl, "_rcv");
}

bool own_send_rcv_no_lock(py::handle self) {
    static OwnSite site("_sendRcvNoLock");
    static PyObject* impl = nullptr;
    return own_op(self, site, impl, "_sendRcvNoLock");
}

bool own_send_rcv(py::handle self) {
    static OwnSite site("_sendRcv");
    static PyObject* impl = nullptr;
    return own_op(self, site, impl, "_sendRcv");
}

// One datagram read by an exchange, or the result of a `_rcv` of a subclass.
struct Got {
    std::string data, from;
    // Set only by an overridden `_rcv`; then data and from are empty and the value is final.
    Ref result;
};

// The driver's socket under the datagram link: sends the request, reads and files datagrams.
struct SocketIo {
    py::handle self, address, udp;
    // This and the following references point to locals of send_rcv_no_lock, so the object is
    // valid only during that call.
    const Wait& w;
    net::NetSocket& sock;
    const std::string& host;
    const std::string& request;
    int port;
    bool traced;                            // the logger writes send and receive lines
    double sent_wall = 0, sent_steady = 0;  // the last sending

    std::optional<Got> waiting() {
        std::optional<std::pair<std::string, std::pair<std::string, int>>> got;
        try {
            // Does not wait: an empty result means that the socket has been read dry.
            got = sock.try_recv_from(1024);
        } catch (const net::SocketFailure& f) {
            net::raise_socket_failure(f);
        }
        if (!got) return std::nullopt;
        log_recv(got->first, got->second.first, traced);
        return Got{std::move(got->first), std::move(got->second.first), {}};
    }

    void send(long long) {
        send_bytes(self, sock, address, udp, host, request, port, traced);
        // Taken again after every sending, so the receive statistics count from the last request
        // and not from the first.
        sent_wall = wall_seconds();
        sent_steady = steady_seconds();
    }

    std::optional<Got> receive(double within) {
        std::pair<std::string, std::pair<std::string, int>> got;
        try {
            got = net::without_gil_call([&] { return sock.await_from(1024, within); });
        } catch (const net::SocketFailure& f) {
            // No datagram in time is an ordinary outcome here and is returned as nothing, leaving
            // the retry to the exchange; only real socket errors are raised.
            if (f.timeout || f.err == EAGAIN || f.err == EWOULDBLOCK) return std::nullopt;
            net::raise_socket_failure(f);
        }
        log_recv(got.first, got.second.first, traced);
        return Got{std::move(got.first), std::move(got.second.first), {}};
    }

    ByteSpan bytes(const Got& g) const { return span_of(g.data); }
    wire::Sender sender(const Got& g) {
        // Same order as in sender_of: the cheap comparison first, the registry only for other
        // hosts.
        if (!w.address_text.empty() && g.from == w.address_text) return wire::Sender::Awaited;
        Ref who = text(g.from);
        return is_opened(self, who.handle()) ? wire::Sender::Opened : wire::Sender::Foreign;
    }
    void file(Got& g, wire::Action action) {
        Ref who = text(g.from);
        // Qualified because this member hides the free function of the same name.
        ip_link::file(self, span_of(g.data), who.handle(), action);
    }
};

// The link of one exchange: the datagram link over the driver's socket, with `_send` and `_rcv` called
// through the object only where a subclass or instance replaced them.
struct Link {
    wire::DatagramLink<SocketIo> datagrams;
    // Looked up once per exchange, so all its attempts take the same path.
    bool own_send, own_rcv;
    py::handle stat, stopRet, rwIsdu, retries;

    bool send_timed_out = false;  // a send that timed out is retried as a reply that did not come

    void drain(const Deadline& d) { datagrams.drain(d); }
    void send(long long attempt) {
        SocketIo& io = datagrams.io;
        try {
            // The built-in send records its own times. The lines after the handler cover an
            // overridden `_send` and a send that timed out.
            if (own_send) return io.send(attempt);
            call_method(io.self, attr_name("_send"), io.address, io.udp);
        } catch (py::error_already_set& e) {
            // Anything but a time-out, such as an unreachable network, ends the exchange without a
            // retry.
            if (!is_timeout(e)) throw;
            send_timed_out = true;
        }
        io.sent_wall = wall_seconds();
        io.sent_steady = steady_seconds();
    }
    std::optional<Got> receive(double within) {
        // The flag is consumed here: the attempt ends without waiting for a reply to a request
        // that never left, and the next attempt starts clean.
        if (send_timed_out) {
            send_timed_out = false;
            return std::nullopt;
        }
        if (own_rcv) return datagrams.receive(within);
        SocketIo& io = datagrams.io;
        try {
            // The last two of the five arguments go by keyword, matching the names that an
            // overridden `_rcv` declares. The remaining time is not passed on, so an override
            // keeps its own time limit.
            Ref kwnames = Ref::borrow(kw_names({"rwIsdu", "retries"}));
            Ref r = Ref::from(call_method(io.self, attr_name("_rcv"), {io.address, stat, stopRet, rwIsdu, retries},
                                          kwnames.handle()));
            return Got{{}, {}, std::move(r)};
        } catch (py::error_already_set& e) {
            // A time-out raised by the override counts as a missing reply and leads to the next
            // attempt.
            if (is_timeout(e)) return std::nullopt;
            throw;
        }
    }
    // A value from an overridden `_rcv` has already been judged there and ends the exchange; raw
    // datagrams go through the classifier.
    Verdict judge(Got& g) { return g.result ? Verdict::Reply : datagrams.judge(g); }
    Got reply(Got& g) { return std::move(g); }
};

Ref send_rcv_no_lock(py::handle self, py::handle address, py::handle udp, py::handle stat, py::handle stopRet,
                     py::handle rwIsdu, py::handle retries) {
    const double t0 = wall_seconds();
    {
        // Stamped before sending, so the entry records the last try and is updated even if the
        // exchange fails.
        Ref times = held_of(self, held::kLastConnTime);
        Ref now = float_ref(t0);
        dict_set(times.handle(), address, now.handle());
    }
    // An explicit `retries` sets both the number of sendings and the receive factor; without it
    // each has its own configured count.
    const long long attempts = none(retries) ? count_attr(self, held::kSendRetries, "_sendRetries") : int_of(retries, "retries");
    const long long receives = none(retries) ? count_attr(self, held::kRecvRetries, "_recvRetries") : attempts;
    auto sock = socket_of(self);
    const Wait w = wait_of(address, stat, stopRet, rwIsdu, false);
    const std::string bytes = byte_text(udp, "udp");
    const std::string host = none(address) ? str_of(address, "address") : w.address_text;
    const std::optional<double> slice = sock->timeout();
    ExchangePlan plan;
    plan.attempts = attempts;
    // With 2.1 s and 3 receives each attempt may take 6.3 s. With retries = 1 there is a single
    // attempt of 2.1 s. A socket without a time-out waits without limit.
    plan.attempt_seconds = slice ? *slice * static_cast<double>(receives < 0 ? 0 : receives)
                                 : std::numeric_limits<double>::infinity();
    ExchangeEnd<Got> end;
    SocketIo io{self, address, udp, w, *sock, host, bytes, port_of(self), logs(LOG_SENDRECV)};
    Link link{{io, w.expect}, own_send(self), own_rcv(self), stat, stopRet, rwIsdu, retries, false};
    // No attempt at all answers nothing.
    if (attempts >= 1) end = run_exchange(link, plan);
    if (!end.reply) {
        // An overridden `_rcv` is left to keep the error flag itself, and a call with its own
        // `retries` does not touch it, as in receive.
        if (link.own_rcv && none(retries) && !w.address_text.empty()) set_conn_err(self, address, true);
        // A single explicit attempt is treated as a probe: its failure raises but writes no debug
        // line.
        const bool quiet = !none(retries) && int_of(retries, "retries") <= 1;
        if (attempts >= 1 && !quiet && logs(LOG_DEBUG)) {
            Ref hex = text(family::hex(span_of(bytes), "", true));
            log_at(LOG_DEBUG, "debug", "nubix-IP: send timeout (%s): %s", {address, hex.handle()});
        }
        raise_timeout();
    }
    Got& got = *end.reply;
    Ref reply;
    // The override's value is returned as it is. The receive statistics and the connection flag in
    // the other branch are skipped, since the built-in `_rcv` keeps them too when an override
    // calls it.
    if (got.result) {
        reply = std::move(got.result);
    } else {
        const ByteSpan d = span_of(got.data);
        // The datagram was accepted for a stream request, so it also refreshes the input cache.
        if (link.datagrams.taken == wire::Action::Taken) {
            Ref who = text(got.from);
            reply = taken(self, d, who.handle());
        } else if (w.expect.isdu) {
            // Raises for an error reply before the statistics are touched, so they cover only
            // exchanges that brought a usable answer.
            reply = bytes_ref(isdu_data(d, w.expect.index, w.expect.subindex, w.iodd.handle()));
        } else {
            reply = bytes_from(got.data);
        }
        if (!none(stat) && is_true(stat)) {
            // Steady time gives the repeat count, so a change of the system clock cannot distort
            // it. For example 4.5 s at 2.1 s gives 2.
            const double spent = steady_seconds() - io.sent_steady;
            long long repeat = slice && *slice > 0 ? static_cast<long long>(spent / *slice) : 0;
            // Limited to receives - 1 and then to 0, in this order, so the result is 0 even when
            // receives is 0.
            repeat = std::max(0LL, std::min(repeat, receives - 1));
            add_stat(stat, stat_names().receiveDuration, wall_seconds() - io.sent_wall);
            add_stat(stat, stat_names().receiveRepeats, repeat);
        }
        if (!w.address_text.empty()) set_conn_err(self, address, false);
    }
    // Kept for both kinds of reply. The duration runs from the start of the call and so includes
    // all attempts.
    if (!none(stat) && is_true(stat)) {
        add_stat(stat, stat_names().sendReceiveDuration, wall_seconds() - t0);
        add_stat(stat, stat_names().sendRepeats, end.attempt);
    }
    return reply;
}

Ref send_rcv(py::handle self, py::handle address, py::handle udp, py::handle stat, py::handle stopRet,
             py::handle rwIsdu, py::handle retries) {
    // Through the link's queue: a thread that keeps calling cannot take the lock again and again before one
    // that waits for it.
    Ref lock = held_of(self, held::kThreadLock);
    // The wait for the link counts against the time an exchange may take.
    const WaitBound bound = [self, retries] {
        // The bound is receive factor times attempts times the time-out: 2.1 s with 3 and 3 gives
        // 18.9 s. It is worked out from the same counts as the exchange, so both must change
        // together.
        const std::optional<double> slice = socket_of(self)->timeout();
        if (!slice) return std::numeric_limits<double>::infinity();
        const long long attempts =
            none(retries) ? count_attr(self, held::kSendRetries, "_sendRetries") : int_of(retries, "retries");
        const long long receives = none(retries) ? count_attr(self, held::kRecvRetries, "_recvRetries") : attempts;
        return *slice * static_cast<double>(std::max(0LL, receives)) * static_cast<double>(std::max(0LL, attempts));
    };
    // raise_timeout is handed over for a wait that exceeds the bound, so a caller sees the same
    // TimeoutError as for a missing reply.
    return link_turn_locked(lock.handle(), bound, raise_timeout, [&]() -> Ref {
        if (own_send_rcv_no_lock(self)) return send_rcv_no_lock(self, address, udp, stat, stopRet, rwIsdu, retries);
        // The lock is already held when an override is called, so it must not ask for it again.
        return Ref::from(call_method(self, attr_name("_sendRcvNoLock"), {address, udp, stat, stopRet, rwIsdu, retries}));
    });
}

Ref write_cmd_ex(py::handle self, py::handle address, py::handle cmd, py::handle stat, py::handle value, bool noLock,
                 py::handle rwIsdu, py::handle retries) {
    const long long code = int_arg(cmd, "cmd");
    // None and empty bytes both produce a frame without payload.
    const Bytes payload = none(value) ? Bytes{} : bytes_of(value, "value");
    Ref frame = bytes_ref(run_codec([&] { return gen_cmd(code, payload); }));
    // noLock is for callers that already hold the link lock; taking it a second time in the same
    // thread would not work. Each choice is checked for an override separately, as the two are
    // different methods.
    if (noLock ? own_send_rcv_no_lock(self) : own_send_rcv(self))
        return (noLock ? send_rcv_no_lock : send_rcv)(self, address, frame.handle(), stat, cmd, rwIsdu, retries);
    return Ref::from(call_method(self, attr_name(noLock ? "_sendRcvNoLock" : "_sendRcv"),
                                 {address, frame.handle(), stat, cmd, rwIsdu, retries}));
}

bool own_write_cmd_ex(py::handle self) {
    static OwnSite site("_writeCmdEx");
    static PyObject* impl = nullptr;
    return own_op(self, site, impl, "_writeCmdEx");
}

Ref base_write_cmd_ex(py::handle base, py::handle address, py::handle cmd, py::handle stat, py::handle value,
                      bool noLock, py::handle rwIsdu, py::handle retries) {
    // Entry for code that holds the base driver: it skips the Python call, including packing the
    // arguments, unless `_writeCmdEx` was replaced.
    if (own_write_cmd_ex(base)) return write_cmd_ex(base, address, cmd, stat, value, noLock, rwIsdu, retries);
    Ref kw = Ref::borrow(kw_names({"noLock", "rwIsdu", "retries"}));
    return Ref::from(call_method(base, attr_name("_writeCmdEx"), {address, cmd, stat, value, flag(noLock), rwIsdu, retries},
                                 kw.handle()));
}

Ref write_cmd(py::handle self, py::handle address, py::handle cmd, py::handle stat, py::handle value, bool noLock) {
    Ref kw = Ref::borrow(kw_names({"noLock"}));
    // Goes through the object and leaves rwIsdu and retries at their defaults, so this path uses
    // the configured counts and plain replies.
    Ref reply = Ref::from(call_method(self, attr_name("_writeCmdEx"), {address, cmd, stat, value, flag(noLock)}, kw.handle()));
    const long long code = int_arg(cmd, "cmd");
    const Bytes r = bytes_of(reply.handle(), "reply");
    // Checks the reply against the same command code and returns only the payload, whereas
    // `_writeCmdEx` returns the raw reply.
    return bytes_ref(run_codec([&] { return process_cmd_ret(r, code); }));
}

Ref utf8(py::handle payload) {
    const Bytes b = bytes_of(payload, "payload");
    // Strict decoding: text that is not valid UTF-8 is an error, unlike in the log helper `text`.
    return Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(b.data()), static_cast<Py_ssize_t>(b.size()),
                                           "strict"));
}

Ref read_cmd_str(py::handle self, py::handle address, py::handle cmd, py::handle stat, bool noLock) {
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref kw = Ref::borrow(kw_names({"noLock"}));
    Ref payload =
        Ref::from(call_method(self, attr_name("_writeCmd"), {address, cmd, stat, empty.handle(), flag(noLock)}, kw.handle()));
    return utf8(payload.handle());
}

// ---- construction and options ----

Ref new_dict() { return Ref::steal(PyDict_New()); }

py::object init(Args& a) {
    py::handle self = a[0];
    // A fresh dict per call, so drivers built without options do not share one.
    Ref options = none(a[2]) ? new_dict() : Ref::borrow(a[2]);
    set(self, "_active", Py_False);
    {
        Ref fn = vclass("IoddBaseDriver");
        Ref init = attr(fn.handle(), "__init__");
        call(init.handle(), {self, a[1], options.handle(), a[3]});
    }
    {
        Ref reg = family::driver_registry();
        // The object's real class is asked about, so a subclass is checked under its own type.
        Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        Ref active = Ref::from(call_method(reg.handle(), "checkBaseDriverActive", {cls.handle()}));
        // Raised before the tables and the socket are made, so a second driver does not compete
        // for the UDP port.
        if (is_true(active.handle())) throw Error("DriverException", std::string(NAME) + " already active.");
    }
    // Each name gets a dict of its own, keyed by master address in the link code. They must exist
    // before the socket opens, because any datagram read may be filed in them.
    for (const char* table : {"_readBuffer", "_hasConnErr", "lastConnTime", "_pdIn", "_streamDiscard", "_pdSampleTimeMs"}) {
        Ref d = new_dict();
        set(self, table, d.handle());
    }
    {
        Ref opening = Ref::steal(PySet_New(nullptr));
        set(self, "_openingMasters", opening.handle());
    }
    {
        Ref c = vclass("NubixIpCommDriver");
        Ref init = attr(c.handle(), "__init__");
        call(init.handle(), {self});
    }
    {
        Ref c = vclass("UdpBaseDriver");
        Ref init = attr(c.handle(), "__init__");
        Ref port = int_ref(5010);
        Ref timeout = float_ref(2.1);
        Ref kw = Ref::borrow(kw_names({"timeout"}));
        call(init.handle(), {self, port.handle(), timeout.handle()}, kw.handle());
    }
    set(self, "_version", text("1.9.2").handle());
    set(self, "_build", text("0001").handle());
    set(self, "_datum", text("2026/02/02").handle());
    {
        Ref port = int_ref(5010);
        // Called through the object, once the tables and both inherited initialisers are done.
        call_method(self, attr_name("initUdp"), port.handle());
    }
    set(self, "_active", Py_True);
    // The defaults come before refreshOptions, which replaces only those the options name; the
    // other way round the given options would be lost.
    for (const char* n : {"_discoverRetries", "_sendRetries", "_recvRetries"}) set(self, n, int_ref(3).handle());
    call_method(self, attr_name("refreshOptions"), options.handle());
    {
        Ref reg = family::driver_registry();
        // Registered last, so a constructor that fails earlier leaves no driver in the registry.
        call_method(reg.handle(), attr_name("addBaseDriver"), self);
    }
    return py::none();
}

py::object refresh_options(Args& a) {
    py::handle self = a[0];
    Ref options = none(a[1]) ? new_dict() : Ref::borrow(a[1]);
    // Both parents see the full set of options and run before this driver's own keys are applied.
    for (const char* base : {"IoddBaseDriver", "EthBaseDriver"}) {
        Ref c = vclass(base);
        Ref fn = attr(c.handle(), "refreshOptions");
        call(fn.handle(), {self, options.handle()});
    }
    py::handle opts = options.handle();
    Ref timeoutKey = text("timeout");
    if (contains(opts, timeoutKey.handle())) {
        Ref t = Ref::steal(PyObject_GetItem(opts.ptr(), timeoutKey.get()));
        // Checked before it is stored: a value the socket refuses must not stay behind as the time-out.
        const double v = PyFloat_AsDouble(t.get());
        // -1.0 is also what a failed conversion returns, hence the look at the pending error.
        if (v == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        // Written as a negated comparison so that NaN, for which every comparison is false, is
        // refused too.
        if (!(v >= 0.0) || std::isinf(v)) throw Error("ValueError", "Timeout value out of range");
        set(self, "_udpTimeout", t.handle());
        Ref lock = held_of(self, held::kThreadLock);
        // Keeps the time-out from changing in the middle of another thread's exchange. The caller
        // must not hold the lock already, or LockScope raises.
        LockScope locked(lock.handle());
        Ref udp = held_of(self, held::kUdp);
        // Without a socket the value is only stored.
        if (!udp.is_none()) call_method(self, attr_name("setUdpTimeout"));
    }
    const std::pair<const char*, const char*> counts[] = {
        {"discoverRetries", "_discoverRetries"}, {"sendRetries", "_sendRetries"}, {"receiveRetries", "_recvRetries"}};
    for (const auto& [key, member] : counts) {
        Ref k = text(key);
        if (!contains(opts, k.handle())) continue;
        Ref given = Ref::steal(PyObject_GetItem(opts.ptr(), k.get()));
        // Converts the way Python's int does, so the text "4" works and 2.7 becomes 2.
        Ref n = Ref::steal(PyNumber_Long(given.get()));
        const long long v = int_of(n.handle(), key);
        // At least 1: a count of 0 would make every exchange end in a time-out without sending
        // anything.
        Ref value = v < 1 ? int_ref(1) : std::move(n);
        set(self, member, value.handle());
    }
    return py::none();
}

// ---- discovery and master information ----

py::object process_discover_ret(py::handle self, py::handle data, py::handle addr) {
    const Bytes d = bytes_of(data, "data");
    // Events and process data of opened masters keep their way during a discovery.
    if (!d.empty() && (d[0] == 3 || d[0] == 5 || d[0] == 7) && PyUnicode_Check(addr.ptr()) && is_opened(self, addr)) {
        Wait w;
        // No address is awaited, so the datagram is only routed as an event or process data and
        // cannot be taken for a reply.
        w.address = Py_None;
        dispatch(self, w, std::string(d.begin(), d.end()), str_of(addr, "addr"));
    }
    // Returns the caller's own data object, with True only for a genuine discovery answer; routed
    // events therefore come back marked False.
    return py::make_tuple(py::reinterpret_borrow<py::object>(data), py::bool_(wire::is_discovery_answer(d)));
}

py::object process_discover_data(py::handle self, py::handle addr) {
    {
        auto sock = socket_of(self);
        // Other masters may have answered the same discovery; their waiting datagrams are removed
        // before this one is queried.
        drain(self, sock, Py_None);
    }
    Ref info;
    try {
        Ref kw = Ref::borrow(kw_names({"noLock"}));
        // The last argument is noLock = True, so this query does not take the link lock.
        info = Ref::from(call_method(self, attr_name("getMasterInfo"), {addr, py::handle(Py_None), py::handle(Py_True)},
                                     kw.handle()));
    } catch (py::error_already_set& e) {
        // A master that does not answer is reported as None and the discovery goes on; any other
        // error is passed up.
        if (!is_timeout(e)) throw;
        Ref why = Ref::steal(PyObject_Str(e.value().ptr()));
        Ref name = text(NAME);
        log_at(2, "warning", "Failed connection to %s %s: %s (try reconnect WiFi)", {name.handle(), addr, why.handle()});
        return py::none();
    }
    const char* order[] = {"MAC Address", "Firmware Version", "Vendor ID", "Device ID", "Application Tag",
                           "Vendor Name", "Product Name", "Product Code", "Serial Number"};
    // The position of each value is part of the interface, so the order above must not change. A
    // key that is missing from the information becomes None.
    Ref out = Ref::steal(PyTuple_New(9));
    for (int i = 0; i < 9; ++i) {
        Ref k = text(order[i]);
        Ref v = dict_get(info.handle(), k.handle());
        if (!v) v = Ref::borrow(Py_None);
        // PyTuple_SET_ITEM takes over the reference, so the Ref has to release it.
        PyTuple_SET_ITEM(out.get(), i, std::move(v).object().release().ptr());
    }
    return std::move(out).object();
}

py::object get_master_info_raw(py::handle self, py::handle address, py::handle stat, bool noLock) {
    Ref empty = Ref::steal(PyBytes_FromStringAndSize(nullptr, 0));
    Ref kw = Ref::borrow(kw_names({"noLock"}));
    Ref c32 = int_ref(32);
    Ref serial =
        Ref::from(call_method(self, attr_name("_writeCmd"), {address, c32.handle(), stat, empty.handle(), flag(noLock)}, kw.handle()));
    // The serial number arrives as raw bytes and is shown as hex; it is not decoded as text like
    // the four below.
    const Bytes sb = bytes_of(serial.handle(), "serial number");
    Ref texts[4];
    for (int i = 0; i < 4; ++i) {
        // Commands 33 to 36 fill the slots 0 to 3: product name, vendor name, stack version and
        // firmware version, as assigned below. Without noLock each command takes the lock on its
        // own, so other exchanges may run in between.
        Ref c = int_ref(33 + i);
        texts[i] = Ref::from(call_method(self, attr_name("_readCmdStr"), {address, c.handle(), stat, flag(noLock)}, kw.handle()));
    }
    Ref info = new_dict();
    auto put = [&](const char* k, py::handle v) { family::put(info.handle(), k, v); };
    Ref serialText = text(family::hex(sb, "", true));
    put("Address", address);
    // Keys without a source in these commands are still present with None, so readers can count on
    // the full set.
    put("MAC Address", Py_None);
    put("Vendor ID", Py_None);
    put("Device ID", Py_None);
    put("Serial Number", serialText.handle());
    put("Vendor Name", texts[1].handle());
    put("Product Name", texts[0].handle());
    put("Product Code", Py_None);
    put("Firmware Version", texts[3].handle());
    put("Stack Version", texts[2].handle());
    put("Hardware-Revision", Py_None);
    put("Application Tag", Py_None);
    set(self, "_masterInfo", info.handle());
    // The returned dict is the same object as _masterInfo, so a change by the caller also shows
    // there.
    return std::move(info).object();
}

py::object get_master(py::handle self, py::handle target, py::handle options, py::handle connect) {
    // The given options pass through getOptions first, and the master is built with its result.
    Ref opts = Ref::from(call_method(self, attr_name("getOptions"), {options}));
    Ref cls = vclass("NubixIpMasterDriver");
    try {
        return call(cls.handle(), {self, target, opts.handle(), connect});
    } catch (py::error_already_set& e) {
        // A time-out, or an address that does not resolve.
        if (!is_timeout(e) && !e.matches(PyExc_OSError)) throw;
        // Keeps the exception object beyond the handler's own and gives it to could_not_open
        // together with the target, so the report can name both.
        Ref failure = Ref::borrow(e.value());
        family::could_not_open(failure, target);
    }
}

}  // namespace ip_link

// Fills the table whose names match the signature rows of NubixIpBaseDriver. The argument
// positions in the small lambdas follow those rows, with self at 0, so a changed signature needs a
// matching change here.
void add_nubix_ip_base_ops(Bodies& b) {
    using namespace ip_link;
    b["__init__"] = init;
    b["refreshOptions"] = refresh_options;
    b["getMaster"] = [](Args& a) -> py::object { return get_master(a[0], a[1], a[2], a[3]); };
    b["getMasterInfo"] = [](Args& a) -> py::object {
        Ref kw = Ref::borrow(kw_names({"noLock"}));
        // Goes through `_getMasterInfo` on the object, with None for the options.
        Ref info = Ref::from(call_method(a[0], attr_name("_getMasterInfo"), {a[1], a[2], py::handle(Py_None), a[3]}, kw.handle()));
        // The address is registered only after the master has answered with information.
        if (is_true(info.handle())) call_method(a[0], attr_name("_registerMasterIp"), a[1]);
        return std::move(info).object();
    };
    b["_getMasterInfo"] = [](Args& a) -> py::object { return get_master_info_raw(a[0], a[1], a[2], is_true(a[4])); };
    b["discover"] = [](Args& a) -> py::object {
        Ref request = bytes_ref(wire::discovery_request());
        return call_method(a[0], attr_name("_udpDiscover"), {request.handle(), a[1], a[2], a[3]});
    };
    b["_processDiscoverRet"] = [](Args& a) -> py::object { return process_discover_ret(a[0], a[1], a[2]); };
    // Only the address is used; the answer's own bytes are not needed, since the master is queried
    // anew.
    b["_processDiscoverData"] = [](Args& a) -> py::object { return process_discover_data(a[0], a[2]); };
    b["_readCmdStr"] = [](Args& a) -> py::object { return read_cmd_str(a[0], a[1], a[2], a[3], is_true(a[4])).object(); };
    b["_writeCmd"] = [](Args& a) -> py::object { return write_cmd(a[0], a[1], a[2], a[3], a[4], is_true(a[5])).object(); };
    b["_writeCmdEx"] = [](Args& a) -> py::object {
        return write_cmd_ex(a[0], a[1], a[2], a[3], a[4], is_true(a[5]), a[6], a[7]).object();
    };
    b["_sendRcv"] = [](Args& a) -> py::object { return send_rcv(a[0], a[1], a[2], a[3], a[4], a[5], a[6]).object(); };
    b["_sendRcvNoLock"] = [](Args& a) -> py::object {
        return send_rcv_no_lock(a[0], a[1], a[2], a[3], a[4], a[5], a[6]).object();
    };
    b["_send"] = [](Args& a) -> py::object {
        send(a[0], a[1], a[2]);
        return py::none();
    };
    b["_rcv"] = [](Args& a) -> py::object {
        Wait w = wait_of(a[1], a[2], a[3], a[4], is_true(a[5]));
        return receive(a[0], w, a[6]).object();
    };
    b["_processMasterEventsState"] = [](Args& a) -> py::object {
        Ref wrong = attr(a[0], "_wrongDevice"), lost = attr(a[0], "_lostDevice");
        // The base driver serves many masters, so its tables have one level more than a master's:
        // address first, then port. setdefault creates the inner dict on the first event and
        // returns the stored one, so the change made by the shared handler is kept.
        Ref w = Ref::steal(PyObject_CallMethod(wrong.get(), "setdefault", "OO", a[4].ptr(), Ref::steal(PyDict_New()).get()));
        Ref l = Ref::steal(PyObject_CallMethod(lost.get(), "setdefault", "OO", a[4].ptr(), Ref::steal(PyDict_New()).get()));
        return class_call("NubixMasterDriver", "_processMasterNubixEventsState",
                          {a[1], a[2], a[3], a[4], a[5], w.handle(), l.handle()})
            .object();
    };
    // Nothing to stop at this level, so callers can make the call without a check.
    b["_checkAndStopStreaming"] = [](Args&) -> py::object { return py::none(); };
}

}  // namespace tv::nubix
