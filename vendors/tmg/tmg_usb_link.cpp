// The serial link of a TMG USB master: the Python side of the plain exchange and receive of
// tmg_usb_exchange (the port, the hooks, the stream queue, the log and the statistics), the reply check, the
// event poll and the stream test.
#include "common/family/family.hpp"
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/tmg/tmg_codec.hpp"
#include "vendors/tmg/tmg_ip_link.hpp"
#include "vendors/tmg/tmg_link_wire.hpp"
#include "vendors/tmg/tmg_state.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"
#include "vendors/tmg/tmg_usb_cutter.hpp"
#include "vendors/tmg/tmg_usb_exchange.hpp"
#include "vendors/tmg/tmg_usb_link.hpp"
#include "vendors/module/util.hpp"

#include "common/family/exchange.hpp"
#include "common/net_socket.hpp"
#include "common/stat_hook.hpp"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <exception>
#include <optional>
#include <chrono>
#include <thread>
#include <vector>

namespace tv::tmg {

namespace {

namespace py = pybind11;
using namespace family;

struct UsbLinkKeys {
    PyObject* address = interned("address");
    PyObject* has_conn_err = interned("_hasConnErr");
    PyObject* last_check = interned("_lastEventCheckTime");
    PyObject* min_check = interned("minEventcheckTime");
    PyObject* check_disabled = interned("_eventCheckDisabled");
    PyObject* pd_timer = interned("_pdTimer");
    PyObject* cancelled = interned("cancelled");
    PyObject* stream = interned("_pdStreamBuffer");
    PyObject* is_open = interned("is_open");
    PyObject* in_waiting = interned("in_waiting");
    PyObject* unsettled = interned("_linkUnsettled");
    PyObject* read = interned("read");
    PyObject* write = interned("write");
    PyObject* acquire = interned("acquire");
    PyObject* release = interned("release");
    PyObject* empty = interned("empty");
    PyObject* get = interned("get");
    PyObject* get_nowait = interned("get_nowait");
    PyObject* put = interned("put");
    PyObject* add = interned("add");
    PyObject* send_data = interned("_sendTMGdata");
    PyObject* recv = interned("_recvTMG");
    PyObject* send_no_lock = interned("_sendTMGnoLock");
    PyObject* send = interned("_sendTMG");
    PyObject* process_msg = interned("_processTMGmsg");
    PyObject* process_event = interned("_processEventTmg");
    PyObject* get_stream_buffer = interned("getStreamBuffer");
    PyObject* receive_duration = interned("receiveDuration");
    PyObject* receive_repeats = interned("receiveRepeats");
    PyObject* send_receive_duration = interned("sendReceiveDuration");
};

const UsbLinkKeys& usb_link_keys() {
    static const UsbLinkKeys* k = new UsbLinkKeys();
    return *k;
}

// The statistics read on every exchange.
struct UsbLinkSites {
    AttrSite receive_duration{"receiveDuration"};
    AttrSite receive_repeats{"receiveRepeats"};
    AttrSite send_receive_duration{"sendReceiveDuration"};
};

const UsbLinkSites& usb_link_sites() {
    static const UsbLinkSites* s = new UsbLinkSites();
    return *s;
}

// A member of the master's link, as the object gives it now.
Ref usb_link_member(py::handle self, MasterSlot slot) { return master_state().read(self, slot); }

// `obj.<member>`, or an empty reference when there is none: only an AttributeError means "absent".
Ref usb_link_member_or_null(py::handle obj, MasterSlot slot) {
    if (PyObject* held = master_state().get(obj.ptr(), slot)) return Ref::borrow(held);
    PyObject* v = PyObject_GetAttr(obj.ptr(), master_state().name(slot));
    if (v) return Ref::steal(v);
    if (!PyErr_Occurred()) return Ref();
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref();
}

py::object usb_link_serial() {
    static PyObject* mod = leak(py::module_::import("serial"));
    return py::reinterpret_borrow<py::object>(mod);
}

[[noreturn]] void usb_link_timed_out() { serial_error("SerialTimeoutException", "timed out"); }

// The open serial port of the master; MasterNotConnectedException when there is none.
Ref usb_link_port(py::handle self) {
    Ref port = usb_link_member(self, kHandleSlot);
    if (port.is_none()) raise_named("MasterNotConnectedException");
    bool closed = false;
    {
        // Read plainly: the port object is not the driver's, and a cached read would keep its dictionary.
        Ref open = Ref::from(getattr_or_null(port.handle(), usb_link_keys().is_open));
        closed = open && !is_true(open);
    }
    if (closed) raise_named("MasterNotConnectedException");
    return port;
}

// A request given as hex text becomes bytes (the conversion's own error otherwise); bytes-like stay.
py::object usb_link_request(py::handle data) {
    if (PyUnicode_Check(data.ptr())) {
        static PyObject* fromhex = leak(py::reinterpret_borrow<py::object>((PyObject*)&PyBytes_Type).attr("fromhex"));
        return steal_or_throw(PyObject_CallOneArg(fromhex, data.ptr()));
    }
    if (PyBytes_CheckExact(data.ptr())) return py::reinterpret_borrow<py::object>(data);
    return to_bytes(bytes_of(data, "data"));
}

// The logger's levels of the link's lines.
int usb_link_level(const char* method) { return std::strcmp(method, "debugSendRecv") == 0 ? 11 : 9; }

void usb_link_log(const char* level, const char* fmt, std::initializer_list<py::handle> values) {
    Ref logger = registry_logger_at(usb_link_level(level));
    log_to(logger, level, fmt, values);
}

// The send/receive logger of one exchange, looked up once for its send and its receive.
struct UsbLinkSendRecvLog {
    bool known = false;
    Ref logger;
    const Ref& get() {
        if (!known) {
            logger = registry_logger_at(usb_link_level("debugSendRecv"));
            known = true;
        }
        return logger;
    }
};

// `stat.<member>.add(value)` for a statistics entry that is given; a statistic of the package's own takes the
// number without a Python object.
void usb_link_stat_add(py::handle stat, const AttrSite& member, double value) {
    if (none(stat) || !is_true(stat)) return;
    Ref m = member.get(stat);
    if (stat_add_direct(m.get(), value)) return;
    Ref v = Ref::steal(PyFloat_FromDouble(value));
    call_method(m.handle(), usb_link_keys().add, v.handle());
}

void usb_link_stat_add(py::handle stat, const AttrSite& member, long long value) {
    if (none(stat) || !is_true(stat)) return;
    Ref m = member.get(stat);
    if (stat_add_int(m.get(), value)) return;
    Ref v = Ref::steal(PyLong_FromLongLong(value));
    call_method(m.handle(), usb_link_keys().add, v.handle());
}

// ---- one reader at a time ----
//
// Exchanges hold `_threadLock`. The stream timer holds only `_commThreadLock`, so on its thread the
// link is used only while `_threadLock` can be taken too; otherwise its samples come from the queue that
// the running exchange fills. A stop holds `_threadLock` while it cancels the timer and waits for its last
// tick, which then reads as the stop's own reader (`_commThreadLock` keeps the two apart). A timer cancelled
// otherwise (at interpreter exit, or by a caller) leaves exchanges going on: its last tick keeps to the lock.

// The lock that a stream-thread use of the link must take, or null when none is needed.
Ref usb_link_stream_lock(py::handle self) {
    const auto& k = usb_link_keys();
    Ref timer = usb_link_member_or_null(self, kPdTimerSlot);
    if (!timer || timer.is_none()) return Ref();
    static PyObject* current = leak(py::module_::import("threading").attr("current_thread"));
    if (!Ref::steal(PyObject_CallNoArgs(current)).is(timer.handle())) return Ref();
    Ref cancelled = Ref::from(getattr_or_null(timer.handle(), k.cancelled));
    if (cancelled && is_true(cancelled) && family::stream_stopping(self.ptr())) return Ref();
    Ref lock = usb_link_member(self, kLinkLockSlot);
    if (holds_lock(lock.get())) return Ref();
    return lock;
}

// Takes `lock` if it is free, waiting `timeout` seconds at most (0: not at all).
bool usb_link_try_take(const Ref& lock, double timeout) {
    const auto& k = usb_link_keys();
    Ref got;
    if (timeout == 0) {
        got = call_method(lock.handle(), k.acquire, Ref::borrow(Py_False));
    } else {
        LockWaitNote note(lock.handle());
        got = call_method(lock.handle(), k.acquire, Ref::borrow(Py_True), Ref::steal(PyFloat_FromDouble(timeout)));
    }
    if (!is_true(got.handle())) return false;
    note_lock_held(lock.get());
    return true;
}

void usb_link_give_back(const Ref& lock) {
    forget_lock(lock.get());
    lock_release(lock.handle());
}

// Runs `body` holding `lock`, which the caller took with usb_link_try_take.
template <typename F>
py::object usb_link_holding(const Ref& lock, F&& body) {
    Ref result;
    try {
        result = Ref::from(body());
    } TV_PASS_THREAD_EXIT catch (...) {
        forget_lock(lock.get());
        PyObject* failure = PyErr_GetRaisedException();
        PyObject* r = PyObject_CallMethodNoArgs(lock.get(), usb_link_keys().release);
        Py_XDECREF(r);
        if (!r) PyErr_Clear();
        PyErr_SetRaisedException(failure);
        throw;
    }
    usb_link_give_back(lock);
    return std::move(result).object();
}

double usb_link_timeout(py::handle self) {
    return std::max(0.01, number_of(usb_link_member(self, kTimeoutSlot).handle(), "_timeout"));
}

long long usb_link_retries(py::handle self) {
    return std::max(1LL, int_of(usb_link_member(self, kLinkRetriesSlot).handle(), "_recvRetries"));
}

// Runs `body` holding the master's `_threadLock`, waiting for it in the link's queue: a thread that keeps calling
// cannot take the lock again and again before one that waits for it.
template <typename F>
py::object usb_link_hold(py::handle self, F&& body) {
    Ref lock = usb_link_member(self, kLinkLockSlot);
    if (holds_lock(lock.get()))
        throw Error("RuntimeError", "Master lock already held by this thread: event callbacks must not call operations that take it");
    // The result is held as a `Ref`: a thread that the interpreter's end unwinds on its way out must not drop it.
    // The wait for the link counts against the time an exchange may take.
    const family::WaitBound bound = [self] {
        return usb_link_timeout(self) * static_cast<double>(usb_link_retries(self));
    };
    return link_turn_locked(lock.handle(), bound, usb_link_timed_out, [&] { return Ref::from(body()); }).object();
}


[[noreturn]] void usb_link_busy(py::handle self) {
    throw Error("DriverException", "TMG-USB " + address_of(self) + ": link busy");
}

// The pause after a request, without the GIL. A thread ended at interpreter exit waits in it for the end of
// the process instead of unwinding frames that hold Python objects.
void usb_link_pause(double secs) {
    if (!(secs > 0)) return;
    net::without_gil_call([secs] { signal_sleep(secs); });
}

// ---- send ----

// The connection-error flag false after a write; a flag that the instance's dictionary holds false already
// is left as it is.
void usb_link_conn_ok(py::handle self) {
    if (PyObject* held = master_state().get(self.ptr(), kMasterConnErrSlot)) {
        if (held != Py_False) master_state().write(self, kMasterConnErrSlot, Py_False);
        return;
    }
    static ClassReads<2> reads;
    if (change_attr(self.ptr(), usb_link_keys().has_conn_err, Py_False, reads) < 0) throw py::error_already_set();
}

// Writes one request on `port` (descriptor `fd`, or -1); the connection-error flag follows the write.
void usb_link_write(py::handle self, py::handle port, int fd, py::handle data, py::handle wait_arg,
                    UsbLinkSendRecvLog& log) {
    const auto& k = usb_link_keys();
    if (log.get()) {
        Ref address = get_attr(self, k.address);
        log_to(log.get(), "debugSendRecv", "TMG-USB %s: send %s", {address.handle(), data});
    }
    Ref bytes = PyBytes_CheckExact(data.ptr()) ? Ref::borrow(data) : Ref::from(usb_link_request(data));
    const double wait = none(wait_arg) ? 0.0 : number_of(wait_arg, "wait");
    try {
        const ByteSpan span(reinterpret_cast<const uint8_t*>(PyBytes_AS_STRING(bytes.get())),
                            static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.get())));
        if (!serial_fd_write(port, fd, span)) call_method(port, k.write, bytes);
    } catch (py::error_already_set& e) {
        bool serial_failure;
        {
            Ref cls = Ref::from(usb_link_serial().attr("SerialException"));
            serial_failure = e.matches(cls.handle());
        }
        if (serial_failure) set_attr(self, k.has_conn_err, Py_True);
        throw;
    }
    usb_link_conn_ok(self);
    usb_link_pause(wait);
}

void usb_link_write(py::handle self, py::handle port, int fd, py::handle data, py::handle wait_arg) {
    UsbLinkSendRecvLog log;
    usb_link_write(self, port, fd, data, wait_arg, log);
}

// _sendTMGdata(self, data, wait)
py::object usb_send_data(Args& a) {
    Ref port = usb_link_port(a[0]);
    usb_link_write(a[0], port.handle(), serial_fd(port), a[1], a[2]);
    return py::none();
}

// The receive buffer `nextdata`.
Bytes usb_link_buffer(py::handle self) {
    Ref data = usb_link_member(self, kNextDataSlot);
    if (PyBytes_CheckExact(data.get()) && PyBytes_GET_SIZE(data.get()) == 0) return {};
    return bytes_of(data.handle(), "nextdata");
}

// Sets the receive buffer; one that is empty and stays empty is left as it is.
void usb_link_set_buffer(py::handle self, ByteSpan data) {
    if (data.empty()) {
        Ref now = usb_link_member_or_null(self, kNextDataSlot);
        if (now && PyBytes_CheckExact(now.get()) && PyBytes_GET_SIZE(now.get()) == 0) return;
    }
    Ref b = Ref::steal(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(data.data()),
                                                 static_cast<Py_ssize_t>(data.size())));
    master_state().write(self, kNextDataSlot, b.get());
}

// ---- the line ----

// The descriptor of `port`, as `serial_fd` gives it. The serial package's own port, whose `fileno` is its
// class's and whose attributes are read as `object` reads them, is read without a bound method.
int usb_line_fd(py::handle port) {
    static OwnSite* fileno = new OwnSite("fileno");
    static PyObject* own = nullptr;
    static bool looked = false;
    if (!looked) {
        PyObject* mod = PyImport_ImportModule("serial.serialposix");
        PyObject* cls = mod ? PyObject_GetAttrString(mod, "Serial") : nullptr;
        own = cls && PyType_Check(cls) ? type_lookup(reinterpret_cast<PyTypeObject*>(cls), fileno->name()) : nullptr;
        Py_XINCREF(own);  // kept for the process
        Py_XDECREF(cls);
        Py_XDECREF(mod);
        PyErr_Clear();
        looked = true;
    }
    if (!own || Py_TYPE(port.ptr())->tp_getattro != PyObject_GenericGetAttr || !fileno->is_own(port, own))
        return serial_fd(port);
    PyObject* open = PyObject_GetAttr(port.ptr(), usb_link_keys().is_open);
    if (!open) {
        PyErr_Clear();
        return -1;
    }
    const int on = PyObject_IsTrue(open);
    Py_DECREF(open);
    if (on <= 0) {
        if (on < 0) PyErr_Clear();
        return -1;
    }
    static PyObject* const fd_name = attr_name("fd");
    PyObject* fd = PyObject_GetAttr(port.ptr(), fd_name);
    if (!fd) {
        PyErr_Clear();
        return -1;
    }
    const long v = PyLong_Check(fd) ? PyLong_AsLong(fd) : -1;
    Py_DECREF(fd);
    if (v == -1 && PyErr_Occurred()) PyErr_Clear();
    return serial_line_in_use(port, v >= 0 && v <= INT_MAX ? static_cast<int>(v) : -1);
}

// The serial line of the master. A port with a descriptor (the serial package's own) is waited on and
// read natively, without the GIL and within the time the caller has left; another port object is
// read through its `read` and `in_waiting`, within its own read time-out.
class UsbLine {
public:
    explicit UsbLine(py::handle self) : UsbLine(usb_link_port(self)) {}
    // `port`: the open port that `usb_link_port` gave just now.
    explicit UsbLine(Ref port) : port_(std::move(port)), fd_(usb_line_fd(port_)) {}

    const Ref& port() const { return port_; }
    int fd() const { return fd_; }

    // Bytes within `within` seconds: at most `want` when it is known, else all that is waiting.
    Bytes read(double within, std::size_t want) {
        if (fd_ < 0) {
            std::size_t n = want;
            if (n == usb::Assembler::unknown) {
                Ref waiting = get_attr(port_.handle(), usb_link_keys().in_waiting);
                n = static_cast<std::size_t>(std::max(1LL, int_of(waiting.handle(), "in_waiting")));
            }
            Ref count = Ref::steal(PyLong_FromSize_t(n));
            Ref got = call_method(port_.handle(), usb_link_keys().read, count);
            return none(got.handle()) ? Bytes{} : bytes_of(got.handle(), "read data");
        }
        const std::size_t cap = want == usb::Assembler::unknown ? 4096 : std::min<std::size_t>(want, 4096);
        return serial_fd_read(fd_, cap, within, false);
    }

    // What is waiting on the line now, without waiting.
    Bytes waiting() {
        if (fd_ >= 0) return serial_fd_drain(fd_);
        Ref n = get_attr(port_.handle(), usb_link_keys().in_waiting);
        const long long count = int_of(n.handle(), "in_waiting");
        if (count <= 0) return {};
        return read(0.0, static_cast<std::size_t>(count));
    }

private:
    Ref port_;
    int fd_ = -1;
};

// ---- receive ----

// Queues a stream sample that arrived while another telegram was awaited.
void usb_link_file_stream(py::handle self, ByteSpan sample) {
    const auto& k = usb_link_keys();
    if (none(getattr_or_null(self, k.pd_timer))) return;
    Ref telegram = Ref::from(to_bytes(sample));
    Ref queue = Ref::from(getattr_or_null(self, k.stream));
    if (!queue || queue.is_none()) {
        Ref address = get_attr(self, k.address);
        usb_link_log("debug", "TMG-USB %s: stream sample dropped, no stream queue: %s",
                     {address.handle(), telegram.handle()});
        return;
    }
    call_method(queue.handle(), k.put, telegram);
}

void usb_link_dropped_bytes(py::handle self, std::size_t n) {
    if (n == 0) return;
    Ref address = get_attr(self, usb_link_keys().address);
    Ref count = Ref::steal(PyLong_FromSize_t(n));
    usb_link_log("debug", "TMG-USB %s: %d bytes dropped that start no telegram", {address.handle(), count.handle()});
}

void usb_link_drop_line(py::handle self, const char* what, py::handle telegram) {
    Ref address = get_attr(self, usb_link_keys().address);
    usb_link_log("debug", what, {address.handle(), telegram});
}

// The line and the sink of the plain exchange (tmg_usb_exchange): the master's port, natively or through
// the caller's object, and the master's hooks, stream queue, log lines and statistics.
class UsbLinkIo final : public usb::Line, public usb::Sink {
public:
    // `data`, `wait`: the request as the caller gave it and the pause after it (an exchange), or null.
    UsbLinkIo(py::handle self, UsbLine& line, py::handle stat, py::handle data = {}, py::handle wait = {})
        : self_(self), line_(line), stat_(stat), data_(data), wait_(wait) {}

    void send(ByteSpan telegram, bool probe) override {
        if (!probe && data_) {
            usb_link_write(self_, line_.port().handle(), line_.fd(), data_, wait_, log_);
            return;
        }
        Ref request = Ref::from(to_bytes(telegram));
        usb_link_write(self_, line_.port().handle(), line_.fd(), request.handle(), py::handle(Py_None), log_);
    }
    Bytes read(double seconds, std::size_t want) override { return line_.read(seconds, want); }
    Bytes waiting() override { return line_.waiting(); }

    void event(ByteSpan telegram) override {
        Ref t = Ref::from(to_bytes(telegram));
        call_method(self_, usb_link_keys().process_event, t);
    }
    void stream(ByteSpan telegram) override { usb_link_file_stream(self_, telegram); }
    void dropped_bytes(std::size_t count) override { usb_link_dropped_bytes(self_, count); }
    void dropped(const char* what, ByteSpan telegram) override {
        Ref t = Ref::from(to_bytes(telegram));
        usb_link_drop_line(self_, what, t.handle());
    }
    void received(ByteSpan telegram) override {
        if (!log_.get()) return;
        Ref address = get_attr(self_, usb_link_keys().address);
        Ref t = Ref::from(to_bytes(telegram));
        log_to(log_.get(), "debugSendRecv", "TMG-USB %s: recv %s", {address.handle(), t.handle()});
    }
    void receiving() override { master_state().write(self_, kCheckTimeSlot, float_ref(wall_seconds()).get()); }
    void measured(double seconds, long long repeats) override {
        if (none(stat_) || !is_true(stat_)) return;
        usb_link_stat_add(stat_, usb_link_sites().receive_duration, seconds);
        usb_link_stat_add(stat_, usb_link_sites().receive_repeats, repeats);
    }

private:
    py::handle self_;
    UsbLine& line_;
    py::handle stat_, data_, wait_;
    UsbLinkSendRecvLog log_;
};

// The reply of a failed exchange may still come: the next exchange settles the line first.
void usb_link_mark_unsettled(py::handle self) {
    if (PyObject_SetAttr(self.ptr(), usb_link_keys().unsettled, Py_True) < 0) PyErr_Clear();
}

// The settling requests the master's link owes replies to, kept in its holder (null for an object that holds
// none: its link starts from none owed on each exchange).
usb::Settles* usb_link_settles(py::handle self) { return static_cast<usb::Settles*>(master_state().payload(self)); }

// What the plain link keeps from one call to the next: the rest in `nextdata`, and for an exchange the settling
// requests in the holder.
usb::LinkState usb_link_state(py::handle self, bool exchange) {
    usb::LinkState state{usb_link_buffer(self), false};
    if (const usb::Settles* kept = exchange ? usb_link_settles(self) : nullptr) state.owed = *kept;
    return state;
}

void usb_link_keep(py::handle self, const usb::LinkState& state, bool exchange) {
    if (usb::Settles* kept = exchange ? usb_link_settles(self) : nullptr) *kept = state.owed;
    usb_link_set_buffer(self, state.rest);
}

// Runs `body`, a call of the plain link on `state`, and keeps what it leaves; its failures become the driver's.
// On a failure the state is kept all the same, `_linkUnsettled` set when the link is unsettled, and the
// failure passes on.
template <typename F>
auto usb_link_run(py::handle self, usb::LinkState& state, bool exchange, F&& body) -> decltype(body()) {
    std::optional<decltype(body())> result;
    Ref failure;
    std::exception_ptr other;
    try {
        result.emplace(body());
    } catch (const usb::NotEnough& e) {
        other = std::make_exception_ptr(
            Error("DriverException", usb::not_enough_text(address_of(self), e.received, e.length)));
    } catch (const family::DriverError& e) {
        other = std::make_exception_ptr(Error("DriverException", e.what()));
    } catch (py::error_already_set& e) {
        e.restore();
        failure = Ref::steal(PyErr_GetRaisedException());
    } TV_PASS_THREAD_EXIT catch (...) {
        other = std::current_exception();
    }
    if (result) {
        usb_link_keep(self, state, exchange);
        return std::move(*result);
    }
    // Out of the handler: no error object of the failure lives across these calls.
    try {
        usb_link_keep(self, state, exchange);
    } catch (py::error_already_set&) {
    } catch (const Error&) {
    }
    PyErr_Clear();
    if (state.unsettled) usb_link_mark_unsettled(self);
    if (failure) raise_caught(std::move(failure));
    std::rethrow_exception(other);
}

// One receive on the line; the caller owns the link.
py::object usb_link_receive(py::handle self, py::handle stat, bool read_stream) {
    UsbLine line(self);
    const usb::Timing timing{usb_link_timeout(self), usb_link_retries(self)};
    usb::LinkState state = usb_link_state(self, false);
    UsbLinkIo io(self, line, stat);
    std::optional<Bytes> got =
        usb_link_run(self, state, false, [&] { return usb::receive(io, io, state, timing, read_stream); });
    if (!got) usb_link_timed_out();
    return to_bytes(*got);
}

py::object usb_link_queue(py::handle self) { return call_method(self, usb_link_keys().get_stream_buffer); }

bool usb_link_queue_has(py::handle queue) {
    return !none(queue) && !is_true(call_method(queue, usb_link_keys().empty));
}

// A stream read on the stream timer's thread while an exchange owns the line: the exchange routes the
// samples into the queue, so wait for one there, taking the line as soon as it is free. The queue is waited
// on in short slices: an exchange may end without routing a sample, and the line is then free to read; or the
// stream is cancelled by a stop that holds the line while it waits for this tick, which then reads for it.
py::object usb_link_stream_wait(py::handle self, py::handle stat) {
    const auto& k = usb_link_keys();
    const double deadline =
        steady_seconds() + usb_link_timeout(self) * static_cast<double>(usb_link_retries(self));
    constexpr double slice = 0.005;
    while (true) {
        Ref queue = Ref::from(usb_link_queue(self));
        if (usb_link_queue_has(queue.handle())) return call_method(queue.handle(), k.get_nowait);
        Ref lock = usb_link_stream_lock(self);
        if (!lock) return usb_link_receive(self, stat, true);
        if (usb_link_try_take(lock, 0))
            return usb_link_holding(lock, [&] { return usb_link_receive(self, stat, true); });
        const double left = deadline - steady_seconds();
        if (!(left > 0)) break;
        const double wait = std::min(slice, left);
        if (none(queue.handle())) {
            usb_link_pause(wait);
            continue;
        }
        try {
            return call_method(queue.handle(), k.get, Ref::borrow(Py_True), Ref::steal(PyFloat_FromDouble(wait)))
                .object();
        } catch (py::error_already_set& e) {
            static PyObject* empty = leak(py::module_::import("queue").attr("Empty"));
            if (!e.matches(empty)) throw;
        }
    }
    usb_link_timed_out();
}

// _recvTMG(self, stat, readStream)
py::object usb_recv(Args& a) {
    py::handle self = a[0], stat = a[1];
    const bool read_stream = is_true(a[2]);
    usb_link_port(self);
    Ref lock = usb_link_stream_lock(self);
    if (!lock) return usb_link_receive(self, stat, read_stream);
    if (usb_link_try_take(lock, 0)) return usb_link_holding(lock, [&] { return usb_link_receive(self, stat, read_stream); });
    if (read_stream) return usb_link_stream_wait(self, stat);
    if (!usb_link_try_take(lock, usb_link_timeout(self))) usb_link_busy(self);
    return usb_link_holding(lock, [&] { return usb_link_receive(self, stat, false); });
}

// ---- exchange ----

// An operation of the driver class that the link runs in place while an object has it as the class gave it.
struct UsbLinkOp {
    OwnSite site;
    PyObject* impl = nullptr;  // the function of the class's own namespace, kept for the process
    explicit UsbLinkOp(const char* name) : site(name) {}
    // Whether `self.<name>` is the link's own operation, not one that a subclass or the object replaced.
    bool own(py::handle self) {
        if (!impl) {
            Ref cls = get_attr(vendors::vm(), attr_name("TmgUsbSerialMasterDriver"));
            impl = own_function(cls.handle(), site.name());
        }
        return site.is_own(self, impl);
    }
};

struct UsbLinkOps {
    UsbLinkOp send{"_sendTMG"};
    UsbLinkOp send_no_lock{"_sendTMGnoLock"};
    UsbLinkOp send_data{"_sendTMGdata"};
    UsbLinkOp recv{"_recvTMG"};
    UsbLinkOp process_msg{"_processTMGmsg"};
};

UsbLinkOps& usb_link_ops() {
    static UsbLinkOps* ops = new UsbLinkOps();
    return *ops;
}

// Whether `TmgIpBaseDriver._processTMGmsg`, the reply check of both transports, is the package's own.
bool usb_link_own_reply_check() {
    static PyObject* const name = attr_name("_processTMGmsg");
    static PyObject* own = nullptr;
    static PyObject* const cls_name = attr_name("TmgIpBaseDriver");
    if (!own) own = ip_link_own_function("TmgIpBaseDriver", "_processTMGmsg");
    Ref cls = module_attr(vendors::vm(), cls_name);
    if (!PyType_Check(cls.get())) return false;
    static ClassReads<1> reads, meta_reads;
    auto* t = reinterpret_cast<PyTypeObject*>(cls.get());
    return reads.of(t, name).found == own && !meta_reads.of(Py_TYPE(cls.get()), name).found;
}

// `port`: the open port that `usb_link_port` gave just now, or empty.
py::object usb_link_exchange(py::handle self, py::handle data, py::handle stat, py::handle wait, Ref port = {}) {
    const auto& k = usb_link_keys();
    auto& ops = usb_link_ops();
    const double t0 = steady_seconds();
    const long long retries = usb_link_retries(self);
    const double read_timeout = usb_link_timeout(self);
    Ref request = Ref::from(usb_link_request(data));
    Bytes copied;
    const ByteSpan req = bytes_view(request.handle(), copied, "data");
    Ref reply;
    if (req.size() >= 5 && ops.send_data.own(self) && ops.recv.own(self)) {
        UsbLine line = port ? UsbLine(std::move(port)) : UsbLine(self);
        usb::LinkState state = usb_link_state(self, true);
        Ref flag = usb_link_member_or_null(self, kLinkUnsettledSlot);
        state.unsettled = flag && is_true(flag.handle());
        const bool was_unsettled = state.unsettled;
        UsbLinkIo io(self, line, stat, data, wait);
        const usb::Timing timing{read_timeout, retries};
        std::optional<Bytes> got =
            usb_link_run(self, state, true, [&] { return usb::exchange(io, io, state, req, timing); });
        if (!got) {
            usb_link_mark_unsettled(self);
            usb_link_timed_out();
        }
        // Never failed: in step, and said so once, so that the next look-up finds the flag.
        if (!flag || was_unsettled) master_state().write(self, kLinkUnsettledSlot, Py_False);
        reply = Ref::from(to_bytes(*got));
    } else {
        // Replaced hooks: they are called as they stand, and a telegram that answers nothing is passed by.
        const family::Deadline until(read_timeout * static_cast<double>(retries));
        call_method(self, k.send_data, data, wait);
        for (;;) {
            reply = call_method(self, k.recv, stat);
            if (req.size() < 5 || !PyBytes_Check(reply.get())) break;
            const Bytes got = bytes_of(reply.handle(), "telegram");
            if (answers(req, got)) break;
            usb_link_drop_line(self, "TMG-USB %s: dropped telegram that answers no request: %s", reply.handle());
            if (until.passed()) usb_link_timed_out();
        }
    }
    usb_link_stat_add(stat, usb_link_sites().send_receive_duration, steady_seconds() - t0);
    return std::move(reply).object();
}

py::object usb_send_no_lock_direct(py::handle self, py::handle data, py::handle stat, py::handle wait) {
    Ref port = usb_link_port(self);
    Ref lock = usb_link_stream_lock(self);
    if (!lock) return usb_link_exchange(self, data, stat, wait, std::move(port));
    // Timed sampling on the stream timer's thread: wait a read time-out at most for a running exchange.
    if (!usb_link_try_take(lock, usb_link_timeout(self))) usb_link_busy(self);
    return usb_link_holding(lock, [&] { return usb_link_exchange(self, data, stat, wait); });
}

// _sendTMGnoLock(self, bytesdata, stat, wait)
py::object usb_send_no_lock(Args& a) { return usb_send_no_lock_direct(a[0], a[1], a[2], a[3]); }

// `_sendTMG`: the object's own `_sendTMGnoLock` runs in place under the lock.
py::object usb_send_direct(py::handle self, py::handle data, py::handle stat, py::handle wait) {
    usb_link_port(self);
    return usb_link_hold(self, [&]() -> py::object {
        if (usb_link_ops().send_no_lock.own(self)) return usb_send_no_lock_direct(self, data, stat, wait);
        return call_method(self, usb_link_keys().send_no_lock, data, stat, wait).object();
    });
}

// _sendTMG(self, bytesdata, stat, wait)
py::object usb_send(Args& a) { return usb_send_direct(a[0], a[1], a[2], a[3]); }

// The reply check of `_processTMGmsg`: the base driver's, in place while it is the package's own.
py::object usb_reply_check(py::handle ret, py::handle conf, py::handle ret_port_arg) {
    py::handle ret_port = none(ret_port_arg) ? py::handle(Py_False) : ret_port_arg;
    if (usb_link_own_reply_check()) return ip_link_reply_check(ret, conf, is_true(ret_port));
    Ref base = get_attr(vendors::vm(), attr_name("TmgIpBaseDriver"));
    Ref check = get_attr(base, usb_link_keys().process_msg);
    return call(check.handle(), {ret, conf, ret_port});
}

// _processTMGmsg(self, ret, confCode, retPort)
py::object usb_process_msg(Args& a) { return usb_reply_check(a[1], a[2], a[3]); }

// _processTMG(self, data, stat, confCode, wait, raiseErr, errStr, iodd, retPort, noLock)
py::object usb_process(Args& a) {
    py::handle self = a[0], stat = a[2], conf = a[3], wait = a[4], err_str = a[6], iodd = a[7], ret_port = a[8];
    const auto& k = usb_link_keys();
    auto& ops = usb_link_ops();
    Ref request = Ref::from(usb_link_request(a[1]));
    Bytes copied;
    const ByteSpan req = bytes_view(request.handle(), copied, "data");
    Ref code;
    if (none(conf)) {
        if (req.size() < 4) throw Error("ValueError", "TMG request too short: " + hex(req, "."));
        code = Ref::steal(PyLong_FromLong(req[3]));
    } else if (PyUnicode_Check(conf.ptr())) {
        const Bytes c = bytes_of(usb_link_request(conf), "confCode");
        if (c.empty()) throw Error("ValueError", "confCode holds no byte");
        code = Ref::steal(PyLong_FromLong(c[0]));
    } else {
        code = Ref::borrow(conf);
    }
    Ref reply;
    if (is_true(a[9]))
        reply = ops.send_no_lock.own(self) ? Ref::from(usb_send_no_lock_direct(self, request, stat, wait))
                                           : call_method(self, k.send_no_lock, request, stat, wait);
    else
        reply = ops.send.own(self) ? Ref::from(usb_send_direct(self, request, stat, wait))
                                   : call_method(self, k.send, request, stat, wait);
    Ref checked = ops.process_msg.own(self) ? Ref::from(usb_reply_check(reply, code, ret_port))
                                            : call_method(self, k.process_msg, reply, code, ret_port);
    if (!PyTuple_Check(checked.get())) as_tuple(checked.handle(), "_processTMGmsg result");
    if (PyTuple_GET_SIZE(checked.get()) != 3) throw Error("DriverException", "Invalid reply check result");
    if (!none(PyTuple_GET_ITEM(checked.get(), 0)) || !is_true(a[5])) return std::move(checked).object();
    const Bytes rest = bytes_of(PyTuple_GET_ITEM(checked.get(), 1), "reply");
    if (!none(err_str) && is_true(err_str)) throw Error("DriverException", str_of(err_str, "errStr"));
    const std::string address = address_of(self);
    if (rest.size() == 3 && rest[0] == FRAME_MARK && req.size() > 4 && rest[1] == req[4])
        throw Error("DriverException", "Unexpected master error code " + address + ": " + std::to_string(rest[2]));
    if (rest.size() < 4) throw Error("DriverException", unexpected_response(address, rest));
    Ref pair = Ref::steal(Py_BuildValue("(ii)", rest[2], rest[3]));
    Ref cls = Ref::from(halvix_attr("IOLinkException"));
    Ref exc = call(cls.handle(), pair.handle(), iodd);
    raise(exc.handle());
}

// ---- stream test and event poll ----

// _hasData(self)
py::object usb_has_data(Args& a) {
    py::handle self = a[0];
    const auto& k = usb_link_keys();
    Ref queue = Ref::from(usb_link_queue(self));
    if (usb_link_queue_has(queue.handle())) {
        try {
            Ref t = Ref::from(call_method(queue.handle(), k.get_nowait));
            const Py_ssize_t n = PyObject_Length(t.get());
            if (n < 0) throw py::error_already_set();
            Ref count = Ref::steal(PyLong_FromSsize_t(n));
            return Ref::steal(PyTuple_Pack(2, count.get(), t.get())).object();
        } catch (py::error_already_set& e) {
            static PyObject* empty = leak(py::module_::import("queue").attr("Empty"));
            if (!e.matches(empty)) throw;
        }
    }
    auto count = [&]() -> py::object {
        Ref port = usb_link_port(self);
        const Bytes buffered = usb_link_buffer(self);
        const long long waiting = int_of(get_attr(port.handle(), k.in_waiting).handle(), "in_waiting");
        Ref count = Ref::steal(PyLong_FromLongLong(static_cast<long long>(buffered.size()) + waiting));
        return Ref::steal(PyTuple_Pack(2, count.get(), Py_None)).object();
    };
    usb_link_port(self);
    Ref lock = usb_link_stream_lock(self);
    if (!lock) return count();
    if (!usb_link_try_take(lock, 0)) return py::make_tuple(py::int_(0), py::none());
    return usb_link_holding(lock, count);
}

// _checkUpdateEvents(self, address)
py::object usb_check_update_events(Args& a) {
    py::handle self = a[0];
    const auto& k = usb_link_keys();
    if (int_of(get_attr(self, k.check_disabled).handle(), "_eventCheckDisabled") != 0) return py::none();
    const double last = number_of(get_attr(self, k.last_check).handle(), "_lastEventCheckTime");
    const double least = number_of(get_attr(self, k.min_check).handle(), "minEventcheckTime");
    const double now = wall_seconds();
    if (now - last < least) return py::none();
    static const char info_request[] = {0x05, 0x00, 0x02, 0x67, 0x00};
    Ref request = Ref::steal(PyBytes_FromStringAndSize(info_request, sizeof info_request));
    Ref stat = stat_of(self, -1);
    call_method(self, k.send, request, stat);
    return py::none();
}

}  // namespace

py::object usb_link_locked(py::handle self, const std::function<py::object()>& body) {
    return usb_link_hold(self, body);
}

void add_tmg_usb_link_ops(OpBodies& b) {
    b["_sendTMGdata"] = usb_send_data;
    b["_recvTMG"] = usb_recv;
    b["_sendTMGnoLock"] = usb_send_no_lock;
    b["_sendTMG"] = usb_send;
    b["_processTMGmsg"] = usb_process_msg;
    b["_processTMG"] = usb_process;
    b["_hasData"] = usb_has_data;
    b["_checkUpdateEvents"] = usb_check_update_events;
}

}  // namespace tv::tmg
