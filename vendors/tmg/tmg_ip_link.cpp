// The TMG IP base driver and its datagram link: one UDP socket shared by all masters of the driver.
#include "vendors/tmg/tmg_ip_link.hpp"
#include "vendors/tmg/tmg_held_locks.hpp"

#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_bind.hpp"
#include "vendors/tmg/tmg_link_wire.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

#include <chrono>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

namespace tv::tmg {

using namespace bind;

namespace {

struct IpLinkKeys {
    PyObject* udp = interned("_udp");
    PyObject* udpport = interned("_udpport");
    PyObject* udpTimeout = interned("_udpTimeout");
    PyObject* threadLock = interned("_threadLock");
    PyObject* sendRetries = interned("_sendRetries");
    PyObject* recvRetries = interned("_recvRetries");
    PyObject* readBuffer = interned("_readBuffer");
    PyObject* lastEventCheckTime = interned("_lastEventCheckTime");
    PyObject* pdStreamBuffer = interned("_pdStreamBuffer");
    PyObject* pdUnknownStreams = interned("_pdUnknownStreams");
    PyObject* hasConnErr = interned("_hasConnErr");
    PyObject* eventCheckDisabled = interned("_eventCheckDisabled");
    PyObject* minEventcheckTime = interned("minEventcheckTime");
    PyObject* lastConnTime = interned("lastConnTime");
    PyObject* sentTo = interned("_sentTo");
    PyObject* logLevel = interned("_logLevel");
    PyObject* active = interned("_active");
    PyObject* sendto = interned("sendto");
    PyObject* recvfrom = interned("recvfrom");
    PyObject* gettimeout = interned("gettimeout");
    PyObject* settimeout = interned("settimeout");
    PyObject* putNowait = interned("put_nowait");
    PyObject* add = interned("add");
    PyObject* acquire = interned("acquire");
    PyObject* release = interned("release");
    PyObject* processEventTmg = interned("_processEventTmg");
    PyObject* checkAndStopStreaming = interned("_checkAndStopStreaming");
    PyObject* sendReceiveDuration = interned("sendReceiveDuration");
    PyObject* sendRepeats = interned("sendRepeats");
    PyObject* receiveDuration = interned("receiveDuration");
    PyObject* receiveRepeats = interned("receiveRepeats");
};

const IpLinkKeys& ip_link_keys() {
    static const IpLinkKeys* keys = new IpLinkKeys;
    return *keys;
}

constexpr int IP_LINK_DEBUG = 9;
constexpr int IP_LINK_SENDRECV = 11;
const uint8_t IP_LINK_POLL[] = {0x05, 0x00, 0x02, 0x67, 0x00};

// The registry's logger when it writes lines of `level`, else an empty reference.
Ref ip_link_logger(int level) {
    py::object lg = registry_logger();
    if (!lg || lg.is_none()) return {};
    PyObject* lv = PyObject_GetAttr(lg.ptr(), ip_link_keys().logLevel);
    if (!lv) {
        PyErr_Clear();
        return Ref::from(std::move(lg));
    }
    Ref level_ref = Ref::steal(lv);
    if (PyLong_Check(lv)) {
        const long v = PyLong_AsLong(lv);
        if (v == -1 && PyErr_Occurred()) PyErr_Clear();
        else if (v < level) return {};
    }
    return Ref::from(std::move(lg));
}

// The send/receive logger of one exchange, looked up once for its send and its receive.
struct IpLinkSendRecvLog {
    bool known = false;
    Ref logger;
    const Ref& get() {
        if (!known) {
            logger = ip_link_logger(IP_LINK_SENDRECV);
            known = true;
        }
        return logger;
    }
};

void ip_link_log(const Ref& logger, const char* method, const char* fmt, std::initializer_list<py::handle> args) {
    if (!logger) return;
    Ref name = Ref::steal(PyUnicode_FromString(method));
    Ref text = Ref::steal(PyUnicode_FromString(fmt));
    std::vector<PyObject*> argv{logger.get(), text.get()};
    for (py::handle h : args) argv.push_back(h.ptr());
    Ref::steal(PyObject_VectorcallMethod(name.get(), argv.data(), argv.size(), nullptr));
}

std::string ip_link_hex_lower(ByteSpan b) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) {
        s += digits[c >> 4];
        s += digits[c & 0x0F];
    }
    return s;
}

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
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isinf(d)) throw Error("ValueError", std::string(what) + " out of range");
    return d;
}

long long ip_link_count(py::handle self, PyObject* key, const char* what) {
    Ref v = get_attr(self, key);
    const long long n = int_of(v.handle(), what);
    return n < 1 ? 1 : n;
}

void ip_link_stat(py::handle stat, PyObject* member, py::handle value) {
    Ref m = get_attr(stat, member);
    call_method(m.handle(), ip_link_keys().add, value);
}

[[noreturn]] void ip_link_timeout() {
    PyErr_SetString(PyExc_TimeoutError, "timed out");
    throw py::error_already_set();
}

Ref ip_link_socket(py::handle self) {
    Ref sock = get_attr(self, ip_link_keys().udp);
    if (sock.is_none()) throw Error("OSError", "Bad file descriptor");
    return sock;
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

// Sends `data`; `shown` is the form the caller passed (logged as it is, and sent when it is bytes already).
void ip_link_send(py::handle self, py::handle address, py::handle shown, const Bytes& data, double wait,
                  IpLinkSendRecvLog& log) {
    const auto& k = ip_link_keys();
    ip_link_log(log.get(), "debugSendRecv", "TMG-IP %s: send %s", {address, shown});
    if (!PyUnicode_Check(address.ptr()))
        throw Error("TypeError", std::string("address must be str, not ") + Py_TYPE(address.ptr())->tp_name);
    // A datagram still held for this master is older than the request: it must not answer it.
    {
        Ref held = get_attr(self, k.readBuffer);
        ip_link_pop(as_dict(held.handle(), "_readBuffer"), address);
    }
    Ref sock = ip_link_socket(self);
    Ref port = get_attr(self, k.udpport);
    Ref dest = Ref::steal(PyTuple_Pack(2, address.ptr(), port.get()));
    Ref payload = PyBytes_CheckExact(shown.ptr()) ? Ref::borrow(shown) : Ref::from(to_bytes(data));
    call_method(sock.handle(), k.sendto, payload.handle(), dest.handle());
    ip_link_note_sent(self, address);
    pause_seconds(wait);
}

// ---- receive ----

struct IpLinkGot {
    Ref data, sender;
};

void ip_link_conn_err(py::handle self, py::handle address, bool failed) {
    Ref errors = get_attr(self, ip_link_keys().hasConnErr);
    if (PyObject_SetItem(errors.get(), address.ptr(), failed ? Py_True : Py_False) < 0) throw py::error_already_set();
}

// One datagram within the socket's time-out, or within `shorter` seconds when given (`timeout` is then the
// socket's own, set again afterwards).
Ref ip_link_recv_once(py::handle sock, py::handle timeout, std::optional<double> shorter) {
    const auto& k = ip_link_keys();
    static PyObject* const size = PyLong_FromLong(1024);
    if (!shorter) return call_method(sock, k.recvfrom, py::handle(size));
    Ref t = Ref::steal(PyFloat_FromDouble(*shorter));
    call_method(sock, k.settimeout, t.handle());
    Ref got;
    try {
        got = call_method(sock, k.recvfrom, py::handle(size));
    } TV_PASS_THREAD_EXIT catch (...) {
        call_method(sock, k.settimeout, timeout);
        throw;
    }
    call_method(sock, k.settimeout, timeout);
    return got;
}

IpLinkGot ip_link_recv(py::handle self, py::handle address, py::handle stat, bool readStream, IpLinkSendRecvLog& log) {
    const auto& k = ip_link_keys();
    Ref now = Ref::steal(PyFloat_FromDouble(wall_seconds()));
    set_attr(self, k.lastEventCheckTime, now.handle());
    const bool given = !none(address) && truthy(address);
    if (given) {
        Ref buffers = get_attr(self, k.readBuffer);
        Ref held = ip_link_pop(as_dict(buffers.handle(), "_readBuffer"), address);
        if (held) return {std::move(held), Ref::borrow(address)};
    }
    Ref sock = ip_link_socket(self);
    const long long retries = ip_link_count(self, k.recvRetries, "_recvRetries");
    // The whole receive waits at most the tries of one pass, however many datagrams are routed meanwhile.
    // The socket's time-out is read when the first receive has ended: that one waits the whole time-out in any
    // case, and a reply that comes at once costs no look-up.
    Ref timeout;
    std::optional<double> secs;
    bool bounded = false;
    double budget = 0.0;
    auto know_timeout = [&]() {
        if (timeout) return;
        timeout = Ref::from(call_method(sock.handle(), k.gettimeout, {}));
        if (!timeout.is_none()) secs = ip_link_seconds(timeout.handle(), "timeout");
        bounded = secs && *secs > 0;
        budget = bounded ? *secs * static_cast<double>(retries) : 0.0;
    };
    const double startWall = wall_seconds(), start = steady_seconds();
    auto give_up = [&]() {
        if (given) ip_link_conn_err(self, address, true);
    };
    for (bool first = true;; first = false) {
        if (!first) know_timeout();
        long long tries = 0;
        Ref got;
        for (;;) {
            std::optional<double> shorter;
            if (timeout && bounded) {
                const double left = budget - (steady_seconds() - start);
                if (left <= 0) {
                    give_up();
                    ip_link_timeout();
                }
                if (left < *secs) shorter = left;
            }
            try {
                got = ip_link_recv_once(sock.handle(), timeout.handle(), shorter);
                break;
            } catch (py::error_already_set& e) {
                if (!e.matches(PyExc_TimeoutError)) throw;
                know_timeout();
                ++tries;
                if (tries < retries && !(bounded && steady_seconds() - start >= budget)) continue;
                give_up();
                throw;
            }
        }
        Ref data, from;
        if (PyTuple_CheckExact(got.get()) && PyTuple_GET_SIZE(got.get()) == 2) {
            data = Ref::borrow(PyTuple_GET_ITEM(got.get(), 0));
            from = Ref::borrow(PyTuple_GET_ITEM(got.get(), 1));
        } else {
            std::vector<py::object> pair = unpack(got.handle(), 2);
            data = Ref::from(std::move(pair[0]));
            from = Ref::from(std::move(pair[1]));
        }
        Ref sender = Ref::from(item(from.handle(), 0));
        // A view of the datagram when it is bytes (kept alive by `data`), else a copy.
        Bytes copied;
        ByteSpan bytes;
        if (PyBytes_CheckExact(data.get())) {
            bytes = ByteSpan(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(data.get())),
                             static_cast<std::size_t>(PyBytes_GET_SIZE(data.get())));
        } else {
            copied = bytes_of(data.handle(), "datagram");
            bytes = copied;
        }
        RouteContext ctx;
        ctx.knownSender = ip_link_sent_to(self, sender.handle());
        ctx.awaiting = given;
        ctx.fromAwaited = given && compare(sender.handle(), address, Py_EQ);
        ctx.readStream = readStream;
        const Route route = route_datagram(bytes, ctx);
        if (route == Route::Foreign) {
            Ref lg = ip_link_logger(IP_LINK_DEBUG);
            ip_link_log(lg, "debug", "TMG-IP %s: dropped datagram of unknown sender %s: %s",
                        {address, sender.handle(), data.handle()});
            continue;
        }
        if (stat && truthy(stat)) {
            Ref dt = Ref::steal(PyFloat_FromDouble(wall_seconds() - startWall));
            ip_link_stat(stat, k.receiveDuration, dt.handle());
            Ref n = Ref::steal(PyLong_FromLongLong(tries));
            ip_link_stat(stat, k.receiveRepeats, n.handle());
        }
        if (given) ip_link_conn_err(self, address, false);
        ip_link_log(log.get(), "debugSendRecv", "TMG-IP %s: recv %s", {address, data.handle()});
        switch (route) {
            case Route::TooShort:
                throw Error("DriverException", "Invalid data received: " + printed(bytes));
            case Route::Event:
                call_method(self, k.processEventTmg, data.handle(), sender.handle());
                continue;
            case Route::StreamFile: {
                Ref queue;
                {
                    Ref queues = get_attr(self, k.pdStreamBuffer);
                    PyObject* q = PyDict_GetItemWithError(as_dict(queues.handle(), "_pdStreamBuffer").ptr(), sender.get());
                    if (!q && PyErr_Occurred()) throw py::error_already_set();
                    if (q && q != Py_None) queue = Ref::borrow(q);
                }
                if (queue) {
                    call_method(queue.handle(), k.putNowait, data.handle());
                } else {
                    Ref unknown = get_attr(self, k.pdUnknownStreams);
                    Ref port = Ref::steal(PyLong_FromLong(bytes[4]));
                    if (PyObject_SetItem(unknown.get(), sender.get(), port.get()) < 0) throw py::error_already_set();
                }
                continue;
            }
            case Route::Hold: {
                Ref buffers = get_attr(self, k.readBuffer);
                as_dict(buffers.handle(), "_readBuffer");
                const int had = PyDict_Contains(buffers.get(), sender.get());
                if (had < 0) throw py::error_already_set();
                if (had) {
                    Ref lg = ip_link_logger(IP_LINK_DEBUG);
                    Ref hexText = ip_link_str(ip_link_hex_lower(bytes));
                    ip_link_log(lg, "debug", "TMG-IP %s: second data from another address %s replaces the held one: 0x%s",
                                {address, sender.handle(), hexText.handle()});
                }
                if (PyDict_SetItem(buffers.get(), sender.get(), data.get()) < 0) throw py::error_already_set();
                continue;
            }
            default:
                return {std::move(data), std::move(sender)};
        }
    }
}

// ---- exchange ----

Ref ip_link_exchange(py::handle self, py::handle address, py::handle shown, const Bytes& request, py::handle stat,
                     double wait) {
    const auto& k = ip_link_keys();
    const double start = wall_seconds();
    const long long tries = ip_link_count(self, k.sendRetries, "_sendRetries");
    Ref reply;
    IpLinkSendRecvLog log;
    for (long long i = 0;; ++i) {
        ip_link_send(self, address, shown, request, wait, log);
        try {
            reply = std::move(ip_link_recv(self, address, stat, false, log).data);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_TimeoutError)) throw;
            if (i + 1 < tries) continue;
            Ref lg = ip_link_logger(IP_LINK_DEBUG);
            if (lg) {
                Ref hexText = ip_link_str(ip_link_hex_lower(request));
                ip_link_log(lg, "debug", "TMG-IP: send timeout (%s): %s", {address, hexText.handle()});
            }
            throw;
        }
        if (stat && truthy(stat)) {
            Ref dt = Ref::steal(PyFloat_FromDouble(wall_seconds() - start));
            ip_link_stat(stat, k.sendReceiveDuration, dt.handle());
            Ref n = Ref::steal(PyLong_FromLongLong(i));
            ip_link_stat(stat, k.sendRepeats, n.handle());
        }
        break;
    }
    Ref unknown = get_attr(self, k.pdUnknownStreams);
    if (truthy(unknown.handle())) call_method(self, k.checkAndStopStreaming, stat);
    return reply;
}

Ref ip_link_exchange_locked(py::handle self, py::handle address, py::handle shown, const Bytes& request,
                            py::handle stat, double wait) {
    Ref lock = get_attr(self, ip_link_keys().threadLock);
    return ip_link_locked(lock.handle(), [&] { return ip_link_exchange(self, address, shown, request, stat, wait); });
}

// ---- operation bodies ----

py::object ip_link_process(Args& a) {
    py::handle self = a[0], address = a[1], stat = a[3], confArg = a[4], errStr = a[7], iodd = a[8];
    const double wait = ip_link_seconds(a[5], "wait");
    const bool raiseErr = truthy(a[6]);
    const bool noLock = truthy(a[10]);
    const Bytes request = ip_link_bytes(a[2], "data");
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
    Ref shown = PyBytes_CheckExact(a[2].ptr()) ? Ref::borrow(a[2]) : Ref::from(to_bytes(request));
    Ref reply = noLock ? ip_link_exchange(self, address, shown.handle(), request, stat, wait)
                       : ip_link_exchange_locked(self, address, shown.handle(), request, stat, wait);
    py::object checked = ip_link_reply_check(reply.handle(), conf.handle(), true);
    py::tuple res = py::reinterpret_borrow<py::tuple>(checked);
    if (!res[0].is_none() || !raiseErr) return checked;
    if (!none(errStr) && truthy(errStr)) throw Error("DriverException", loose_text(errStr));
    const Bytes tail = bytes_of(res[1], "reply");
    const auto text = error_reply_text(tail, request[4], loose_text(address));
    if (text) throw Error("DriverException", *text);
    py::tuple pair = py::make_tuple(tail[2], tail[3]);
    py::object exc = call(halvix_attr("IOLinkException"), {pair, iodd});
    raise(exc);
}

}  // namespace

py::object ip_link_reply_check(py::handle ret, py::handle confCode, bool retPort) {
    const Bytes t = bytes_of(ret, "ret");
    std::function<bool(uint8_t)> accepts;
    if (PyLong_Check(confCode.ptr())) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(confCode.ptr(), &overflow);
        if (v == -1 && PyErr_Occurred()) throw py::error_already_set();
        accepts = [v, overflow](uint8_t c) { return !overflow && v == c; };
    } else {
        accepts = [confCode](uint8_t c) {
            py::int_ code(c);
            return contains(confCode, code);
        };
    }
    const Split s = codec([&] { return check_reply(t, accepts, retPort); });
    if (!s.accepted) return py::make_tuple(py::none(), to_bytes(s.payload), py::none());
    py::object port = s.port ? py::object(py::int_(*s.port)) : py::object(py::none());
    return py::make_tuple(to_bytes(s.payload), py::int_(s.code), port);
}

void ip_link_note_sent(py::handle base, py::handle address) {
    Ref sent = get_attr(base, ip_link_keys().sentTo);
    if (!PySet_Check(sent.get())) wrong_type("_sentTo", "set", sent.handle());
    if (PySet_Add(sent.get(), address.ptr()) < 0) throw py::error_already_set();
}

bool ip_link_sent_to(py::handle base, py::handle sender) {
    PyObject* sent = PyObject_GetAttr(base.ptr(), ip_link_keys().sentTo);
    if (!sent) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(sent);
    if (!PySet_Check(sent)) wrong_type("_sentTo", "set", held.handle());
    const int r = PySet_Contains(sent, sender.ptr());
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

bool ip_link_holds(py::handle lock) { return holds_lock(lock.ptr()); }

void ip_link_acquire(py::handle lock) {
    if (ip_link_holds(lock)) throw Error("RuntimeError", "_threadLock is already held by this thread");
    call_method(lock, ip_link_keys().acquire);
    note_lock_held(lock.ptr());
}

void ip_link_release(py::handle lock) {
    forget_lock(lock.ptr());
    call_method(lock, ip_link_keys().release);
}

IpLinkHeldScope::IpLinkHeldScope(py::handle lock) : lock_(lock.ptr()) { note_lock_held(lock_); }

IpLinkHeldScope::~IpLinkHeldScope() { forget_lock(lock_); }

namespace {

// ---- the base driver ----

py::object ip_link_fw(const char* cls, const char* op) { return vendors::vm().attr(cls).attr(op); }

py::object ip_link_init(Args& a) {
    const auto& k = ip_link_keys();
    py::handle self = a[0];
    Ref options = none(a[2]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[2]);
    set_attr(self, k.active, Py_False);
    py::object registry = vendors::vm().attr("IoddBaseDriver").attr("commonDrivers");
    py::object cls = py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
    if (truthy(call_method(registry, "checkBaseDriverActive", {cls})))
        throw Error("DriverException", loose_text(call_method(self, "driverName")) + " already active.");
    set_attr(self, k.readBuffer, py::dict());
    set_attr(self, k.minEventcheckTime, py::float_(1.0));
    set_attr(self, k.lastEventCheckTime, py::float_(wall_seconds()));
    set_attr(self, k.eventCheckDisabled, py::int_(0));
    set_attr(self, k.lastConnTime, py::dict());
    self.attr("_discoverRetries") = 3;
    set_attr(self, k.sendRetries, py::int_(4));
    set_attr(self, k.recvRetries, py::int_(2));
    set_attr(self, k.sentTo, py::set());
    call(ip_link_fw("UdpBaseDriver", "__init__"), {self, py::int_(1999), a[1], options, a[3]});
    call(ip_link_fw("HttpBaseDriver", "__init__"), {self, a[1], options, a[3]});
    self.attr("_version") = "1.6.11";
    self.attr("_build") = "0008";
    self.attr("_datum") = "2024/03/14";
    call(ip_link_fw("IpCommDriver", "__init__"), {self});
    call_method(self, "initUdp", {py::int_(2000)});
    set_attr(self, k.active, Py_True);
    call_method(self, "refreshOptions", {options});
    call_method(registry, "addBaseDriver", {self});
    return py::none();
}

py::object ip_link_close(Args& a) {
    call(ip_link_fw("UdpBaseDriver", "close"), {a[0]});
    call(ip_link_fw("HttpBaseDriver", "close"), {a[0]});
    return py::none();
}

bool ip_link_option_true(py::handle opts, const char* key) {
    py::object get = getattr_or_null(opts, "get");
    if (!get) return false;
    return truthy(call(get, {py::str(key), py::bool_(false)}));
}

py::object ip_link_get_master(Args& a) {
    py::handle self = a[0], target = a[1], connect = a[3];
    Ref address = Ref::from(call(ip_link_fw("IoddBaseDriver", "_targetToAddress"), {target}));
    Ref options = none(a[2]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[2]);
    Ref tmgOptions = Ref::from(call_method(self, "getOptions", {options}));
    if (!ip_link_option_true(tmgOptions, "useBasicDriver")) {
        try {
            bool balluff = false;
            {
                py::object vid;
                py::object bridge = vendors::vm().attr("IoddMasterBridge");
                if (PyObject_IsInstance(target.ptr(), bridge.ptr()) == 1) {
                    vid = target.attr("vendorId");
                } else {
                    if (PyErr_Occurred()) throw py::error_already_set();
                    py::object info = call_method(self, "getMasterInfo", {address, py::none()});
                    vid = info[py::str("Vendor ID")];
                }
                balluff = compare(vid, py::int_(888), Py_EQ);
            }
            if (balluff) {
                Ref balluffOptions;
                {
                    py::list names;
                    names.append("TMG-IP");
                    names.append("Balluff");
                    balluffOptions = Ref::from(call(ip_link_fw("IoddBaseDriver", "getDriverOptions"), {options, names}));
                }
                if (!ip_link_option_true(balluffOptions, "useBasicDriver")) {
                    Ref cls = Ref::from(vendors::vm().attr("BalluffMasterDriver"));
                    return call(cls, {self, target, balluffOptions, connect});
                }
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            std::string text = loose_text(e.value());
            throw Error("CouldNotOpenMasterException", text + " (" + loose_text(address) + ")");
        }
    }
    try {
        Ref cls = Ref::from(vendors::vm().attr("TmgIpMasterDriver"));
        return call(cls, {self, target, tmgOptions, connect});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        throw Error("CouldNotOpenMasterException", loose_text(e.value()));
    }
}

py::object ip_link_refresh_options(Args& a) {
    const auto& k = ip_link_keys();
    py::handle self = a[0];
    Ref options = none(a[1]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[1]);
    call(ip_link_fw("IoddBaseDriver", "refreshOptions"), {self, options});
    call(ip_link_fw("EthBaseDriver", "refreshOptions"), {self, options});
    static PyObject* const timeoutKey = interned("timeout");
    static PyObject* const httpKey = interned("httpTimeout");
    static PyObject* const retriesKey = interned("discoverRetries");
    py::handle opts = options.handle();
    if (contains(opts, timeoutKey)) {
        {
            Ref t = Ref::steal(PyObject_GetItem(opts.ptr(), timeoutKey));
            set_attr(self, k.udpTimeout, t.handle());
        }
        Ref lock = get_attr(self, k.threadLock);
        ip_link_locked(lock.handle(), [&] {
            Ref sock = get_attr(self, k.udp);
            if (!sock.is_none()) {
                Ref value = get_attr(self, k.udpTimeout);
                call_method(sock.handle(), k.settimeout, value.handle());
            }
        });
    }
    if (contains(opts, httpKey)) self.attr("_httpTimeout") = opts[py::handle(httpKey)];
    if (contains(opts, retriesKey)) {
        py::object n = steal_or_throw(PyNumber_Long(py::object(opts[py::handle(retriesKey)]).ptr()));
        if (compare(n, py::int_(1), Py_LT)) n = py::int_(1);
        self.attr("_discoverRetries") = n;
    }
    return py::none();
}

py::object ip_link_check_update_events(Args& a) {
    const auto& k = ip_link_keys();
    py::handle self = a[0], address = a[1];
    if (none(address)) return py::none();
    const double t0 = wall_seconds();
    Ref disabled = get_attr(self, k.eventCheckDisabled);
    if (!compare(disabled.handle(), py::int_(0), Py_EQ)) return py::none();
    Ref last = get_attr(self, k.lastEventCheckTime);
    Ref minTime = get_attr(self, k.minEventcheckTime);
    if (t0 - ip_link_seconds(last.handle(), "_lastEventCheckTime") < ip_link_seconds(minTime.handle(), "minEventcheckTime"))
        return py::none();
    {
        Ref conn = get_attr(self, k.lastConnTime);
        Ref now = Ref::steal(PyFloat_FromDouble(t0));
        if (PyObject_SetItem(conn.get(), address.ptr(), now.get()) < 0) throw py::error_already_set();
    }
    Ref stat = Ref::from(call_method(self, "_getStat", {address, py::int_(-1)}));
    const Bytes poll(std::begin(IP_LINK_POLL), std::end(IP_LINK_POLL));
    Ref shown = Ref::from(to_bytes(poll));
    ip_link_exchange_locked(self, address, shown.handle(), poll, stat.handle(), 0.0);
    return py::none();
}

}  // namespace

void add_tmg_ip_base_ops(OpBodies& bodies) {
    bodies["__init__"] = ip_link_init;
    bodies["close"] = ip_link_close;
    bodies["getMaster"] = ip_link_get_master;
    bodies["refreshOptions"] = ip_link_refresh_options;
    bodies["_checkUpdateEvents"] = ip_link_check_update_events;
    bodies["readEvent"] = [](Args& a) -> py::object {
        return call_method(a[0], "_readEventBuffer", {a[1], a[2]});
    };
    bodies["getStatusEventAvailable"] = [](Args& a) -> py::object {
        return call_method(a[0], "_getStatusEventAvailableFromBuffer", {a[1], a[2], a[3]});
    };
    bodies["_processTMG"] = ip_link_process;
    bodies["_processTMGmsg"] = [](Args& a) -> py::object { return ip_link_reply_check(a[0], a[1], truthy(a[2])); };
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
        IpLinkGot got = ip_link_recv(a[0], a[1], a[2], truthy(a[3]), log);
        return py::make_tuple(std::move(got.data).object(), std::move(got.sender).object());
    };
}

void add_tmg_ip_comm_ops(OpBodies& bodies) {
    bodies["__init__"] = [](Args& a) -> py::object {
        call(ip_link_fw("IpCommDriver", "__init__"), {a[0]});
        return py::none();
    };
}

}  // namespace tv::tmg
