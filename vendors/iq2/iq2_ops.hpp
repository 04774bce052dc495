// Bodies of the IQ2 family, by operation name, for the class statements of iq2_master.cpp and iq2_ip.cpp,
// and the pieces the bodies of several files share.
#pragma once

#include "common/family/attr_site.hpp"
#include "common/family/bodies.hpp"
#include "common/family/bytes.hpp"
#include "common/errors.hpp"
#include "common/family/held_locks.hpp"
#include "common/family/link_lock.hpp"
#include "common/family/names.hpp"
#include "common/family/plain_lock.hpp"
#include "common/family/state.hpp"
#include "common/gil.hpp"

#include <cstddef>
#include <initializer_list>

// The interned name `text`, made once at each place that names it (the hot paths name a dozen per exchange).
#define IQ2_NAME(text) ([]() -> PyObject* { static PyObject* const name = ::tv::family::attr_name(text); return name; }())

#include "common/family/settle_log.hpp"

namespace tv::iq2 {

namespace py = pybind11;

// The attributes of a statistics record an exchange adds to, each read at a site of its own.
struct Iq2Keys {
    family::AttrSite receiveDuration{"receiveDuration"};
    family::AttrSite receiveRepeats{"receiveRepeats"};
};
const Iq2Keys& iq2_keys();

// What the exchanges read of an object, held by it (`family::HeldState`), by slot: every master's under
// `_tvState`, the TCP master's and the USB master's own under `_tvTcpState` and `_tvUsbState`, the IP base
// driver's under `_tvState`.
enum MasterSlot : std::size_t {
    kAddressSlot, kBaseDrvSlot, kThreadLockSlot, kLinkLockSlot, kIsduLockSlot, kIsduTimeoutSlot,
    kLinkUnsettledSlot, kLinkSettlesSlot
};
enum TcpSlot : std::size_t { kSockSlot, kTcpTimeoutSlot };
enum UsbSlot : std::size_t { kHandleSlot, kRecvRetriesSlot, kTimeoutSlot, kUsbConnErrSlot };
enum IpBaseSlot : std::size_t { kConnErrorsSlot };
family::HeldState& master_state();
family::HeldState& tcp_state();
family::HeldState& usb_state();
family::HeldState& ip_base_state();
// The member as `getattr` gives it: the held value, else read by its name.
inline Ref held(const family::HeldState& s, py::handle obj, std::size_t slot) {
    if (PyObject* v = s.get(obj.ptr(), slot)) return Ref::borrow(v);
    return s.read(obj, slot);
}
// The same, or a null `Ref` with no error set where nothing gives it.
Ref held_or_none(const family::HeldState& s, py::handle obj, std::size_t slot);
// Stores the member: in the holder of an object of the state's class, else by its name.
void held_put(const family::HeldState& s, py::handle obj, std::size_t slot, py::handle value);

// The transport-independent master, one file per concern: telegram layer and status (iq2_master_ops.cpp),
// ISDU, device information, ports, master information, events, streaming and process data.
void add_iq2_master_ops(family::Bodies& bodies);
void add_iq2_isdu_ops(family::Bodies& bodies);
void add_iq2_device_info_ops(family::Bodies& bodies);
void add_iq2_port_ops(family::Bodies& bodies);
void add_iq2_info_ops(family::Bodies& bodies);
void add_iq2_event_ops(family::Bodies& bodies);
void add_iq2_stream_ops(family::Bodies& bodies);
void add_iq2_pd_ops(family::Bodies& bodies);
// iq2_command_ops.cpp: the master command set.
void add_iq2_command_ops(family::Bodies& bodies);
// iq2_tcp_link.cpp: the TCP master.
void add_iq2_tcp_master_ops(family::Bodies& bodies);
// iq2_ip_ops.cpp: the IP base driver with discovery, and the IP device driver.
void add_iq2_ip_comm_ops(family::Bodies& bodies);
void add_iq2_ip_base_ops(family::Bodies& bodies);
void add_iq2_ip_device_ops(family::Bodies& bodies);
// The exchange of a request telegram on the master's TCP socket / serial port (the bodies of their
// `_iq2sendRcvNoLock`; `wait` is the pause after each sending).
// The reply comes as bytes; the request must be a whole telegram (`check_request`).
family::Bytes iq2_tcp_exchange(py::handle self, const family::Bytes& request, py::handle stat);
family::Bytes iq2_usb_exchange(py::handle self, const family::Bytes& request, py::handle stat, double wait);
// iq2_usb_link.cpp: the USB base driver, comm mixin, master and device driver.
void add_iq2_usb_base_ops(family::Bodies& bodies);
void add_iq2_usb_comm_ops(family::Bodies& bodies);
void add_iq2_usb_master_ops(family::Bodies& bodies);
void add_iq2_usb_device_ops(family::Bodies& bodies);

// Adds an exchange's duration and repeats to `receiveDuration` and `receiveRepeats` of `stat` (none: nothing).
void iq2_receive_stat(py::handle stat, double seconds, long long repeats);
// iq2_support.cpp: `logger.<level>(fmt, args...)` on the host API's logger, when there is one.
void iq2_log(const char* level, const char* fmt, std::initializer_list<py::handle> args);
// The logger a line of `level` goes to, or a null `Ref` when the line would be dropped; the line then by
// `family::log_to`, for a line whose arguments are worth making only when it is written.
Ref iq2_logger(const char* level);
// iq2_settle_store.cpp: the settle log of a stream link (iq2_link.hpp), kept on the master from one exchange
// to the next; a new one when `stream` (the socket or serial port) is not the one the log was kept for.
using SettleLog = family::SettleLog;
SettleLog settle_log_of(py::handle self, py::handle stream);
void keep_settle_log(py::handle self, py::handle stream, const SettleLog& log);
// Runs `body` holding the Python lock `lock`, released on every way out, taken through the link's queue: a
// thread that waits for it gets its turn however often another thread takes it again. These locks are not
// re-entrant: a thread that holds one already fails instead of waiting for itself.
[[noreturn]] void iq2_lock_held_already();
template <class F>
Ref iq2_locked(py::handle lock, F&& body) {
    if (family::link_lock_held(lock)) iq2_lock_held_already();
    return family::link_turn_locked(lock, [&]() -> Ref { return body(); });
}
// The seconds one exchange of the master `self` may take, and the time-out error of its transport.
double iq2_exchange_seconds(py::handle self);
[[noreturn]] void iq2_timed_out(py::handle self);
double iq2_tcp_exchange_seconds(py::handle self);
double iq2_usb_exchange_seconds(py::handle self);
// `iq2_locked` for a lock of the master `self`: the wait counts against the time of the exchange that follows,
// and a call whose time runs out while it waits fails with the transport's time-out error.
template <class F>
Ref iq2_master_locked(py::handle self, py::handle lock, F&& body) {
    if (family::link_lock_held(lock)) iq2_lock_held_already();
    return family::link_turn_locked(
        lock, [self] { return iq2_exchange_seconds(self); }, [self] { iq2_timed_out(self); },
        [&]() -> Ref { return body(); });
}

}  // namespace tv::iq2
