// What the bodies of the IQ2 family share: argument and result helpers, the log lines, the statistics of an
// exchange and the lock of the master.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"
#include "common/family/serial_line.hpp"
#include "common/stat_hook.hpp"
#include "vendors/module/util.hpp"

#include <string_view>
#include <vector>

namespace tv::iq2 {

namespace master_ops {

using namespace family;

PyObject* N(const char* s) { return attr_name(s); }

Ref call0(py::handle self, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(self.ptr(), name)); }

[[noreturn]] void not_supported() { raise_named("NotSupportedError"); }

uint8_t byte_arg(py::handle v, const char* what) {
    const long long x = int_of(v, what);
    if (x < 0 || x > 255) throw Error("ValueError", std::string(what) + " must be 0 to 255, not " + std::to_string(x));
    return static_cast<uint8_t>(x);
}

Ref stat_of(py::handle self, py::handle port) { return family::port_stat(self, port, master_state()); }

Ref stat_of(py::handle self, long port) {
    Ref p = int_ref(port);
    return stat_of(self, p.handle());
}

py::object result(Bytes b) { return to_bytes(b); }

bool single(py::handle port) { return !none(port) && !is_list(port); }

py::object one_or_list(py::handle port, bool v) {
    if (single(port)) return py::bool_(v);
    py::list l;
    l.append(py::bool_(v));
    return l;
}

Ref master_class(const char* name) { return framework_class(name); }

}  // namespace master_ops

const Iq2Keys& iq2_keys() {
    static const Iq2Keys* keys = new Iq2Keys;
    return *keys;
}

// Made while the classes are built, before any call can ask for them.
family::HeldState& master_state() {
    static auto* s = new family::HeldState("_tvState", {"address", "baseDrv", "_threadLock", "_linkLock", "_isduLock",
                                                        "_isduTimeout", "_linkUnsettled", "_linkSettles"});
    return *s;
}

family::HeldState& tcp_state() {
    static auto* s = new family::HeldState("_tvTcpState", {"sock", "tcpTimeout"});
    return *s;
}

family::HeldState& usb_state() {
    static auto* s = new family::HeldState("_tvUsbState", {"handle", "_recvRetries", "_timeout", "_hasConnErr"});
    return *s;
}

family::HeldState& ip_base_state() {
    static auto* s = new family::HeldState("_tvState", {"_hasConnErr"});
    return *s;
}

Ref held_or_none(const family::HeldState& s, py::handle obj, std::size_t slot) {
    if (PyObject* v = s.get(obj.ptr(), slot)) return Ref::borrow(v);
    PyObject* v = PyObject_GetAttr(obj.ptr(), s.name(slot));
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    PyErr_Clear();
    return Ref();
}

void held_put(const family::HeldState& s, py::handle obj, std::size_t slot, py::handle value) {
    s.put(obj, slot, value.ptr());
}

Ref iq2_logger(const char* level) {
    // The debug lines are asked for only when the logger's level lets them through.
    const std::string_view name(level);
    Ref logger = name == "debugSendRecv" ? family::registry_logger_at(11)
                 : name == "debug"       ? family::registry_logger_at(9)
                                         : family::registry_logger();
    if (!logger || logger.is_none()) return Ref();
    return logger;
}

void iq2_log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    family::log_to(iq2_logger(level), level, fmt, args);
}

void iq2_receive_stat(py::handle stat, double seconds, long long repeats) {
    using namespace family;
    if (none(stat)) return;
    const auto& k = iq2_keys();
    Ref duration = get_attr(stat, k.receiveDuration);
    if (!stat_add_direct(duration.get(), seconds)) {
        Ref v = float_ref(seconds);
        call_method(duration, IQ2_NAME("add"), v);
    }
    Ref count = get_attr(stat, k.receiveRepeats);
    if (!stat_add_int(count.get(), repeats)) {
        Ref v = int_ref(repeats);
        call_method(count, IQ2_NAME("add"), v);
    }
}

void iq2_lock_held_already() { throw Error("DriverException", "IQ2 master lock already held by this thread"); }

namespace {
bool iq2_over_tcp(py::handle self) {
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on.
    static PyObject* tcp = nullptr;
    if (!tcp) tcp = py::object(vendors::vm().attr("Iq2IpMasterDriver")).release().ptr();
    const int is = PyObject_IsInstance(self.ptr(), tcp);
    if (is < 0) throw py::error_already_set();
    return is == 1;
}
}  // namespace

double iq2_exchange_seconds(py::handle self) {
    return iq2_over_tcp(self) ? iq2_tcp_exchange_seconds(self) : iq2_usb_exchange_seconds(self);
}

void iq2_timed_out(py::handle self) {
    if (iq2_over_tcp(self)) {
        Ref args = Ref::steal(Py_BuildValue("(is)", ETIMEDOUT, "timed out"));
        PyErr_SetObject(PyExc_TimeoutError, args.get());
        throw py::error_already_set();
    }
    family::serial_error("SerialTimeoutException", "timed out");
}

}  // namespace tv::iq2
