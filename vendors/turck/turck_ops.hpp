// What the Turck operation files share: the object access of the link, small call helpers and the
// functions that fill the operation bodies of each class.
#pragma once

#include "common/errors.hpp"
#include "common/family/family.hpp"
#include "common/function.hpp"
#include "common/gil.hpp"
#include "common/pyutil.hpp"
#include "common/family/state.hpp"
#include "vendors/turck/turck_codec.hpp"

#include <string>

namespace tv::turck {

namespace py = pybind11;
using family::Bodies;
using family::Keywords;

// ---- the state held in C++ (turck_link.cpp) ----

// The members of a master driver that its reads, writes and exchanges need, by slot.
enum MasterSlot : std::size_t {
    kSock, kTcpTimeout, kThreadLock, kCommLock, kSendRetries, kReadRetries, kLastConnTime, kBaseDrv, kAddress,
    kNumPorts, kPortModes, kPdInLen, kOutputCache, kOutputLock, kCycleTimes,
};
// The member of a base driver: the connection error flags by master address.
enum BaseSlot : std::size_t { kConnErr };

// Made once, on first use (under the GIL); the master's holder carries the link's settle log (turck_link.cpp).
family::HeldState& master_state();
family::HeldState& base_state();

// A member as `getattr` gives it: the held value, else the read by name (AttributeError when missing).
inline Ref held(const family::HeldState& state, py::handle obj, std::size_t slot) {
    if (PyObject* v = state.get(obj.ptr(), slot)) return Ref::borrow(v);
    return state.read(obj, slot);
}
inline Ref held(py::handle self, MasterSlot slot) { return held(master_state(), self, slot); }
inline Ref held(py::handle base, BaseSlot slot) { return held(base_state(), base, slot); }
// Stores a member: into the holder for an object of the family's class, by name for any other (a subclass may
// give the name a meaning of its own).
void hold(py::handle self, MasterSlot slot, py::handle value);

// ---- object access (turck_link.cpp) ----

struct Access {
    uint8_t idx = READ;
    Bytes gom;          // empty for an index request
    long long port = 0;
    Bytes data;
    bool ret_string = false;
    bool no_lock = false;
};

// One exchange of the object access: request, `lastConnTime`, the exchange, `stat`, the reply checks.
// The payload as bytes, or as text with `ret_string`.
Ref object_access(py::handle self, const Access& access, py::handle stat);
// `object_access` as the payload's bytes, whatever `ret_string` says.
Bytes object_payload(py::handle self, const Access& access, py::handle stat);
// `_readGom(gom, stat, port)` of the master: the object access itself unless `_readGom` is overridden.
Ref read_object(py::handle self, const Bytes& gom, py::handle stat, long long port);
// The same as bytes (`what` names them in the error when an override gives no bytes).
Bytes read_object_bytes(py::handle self, Bytes gom, py::handle stat, long long port, const char* what);
// Makes the next exchange settle the link first: an answer taken as this request's was another's, so
// this request's own may still come.
void unsettle_link(py::handle self);
// Forgets what the link kept of its socket: the next exchange starts settled.
void forget_link(py::handle self);
// The payload checks of a reply (CommException) and the payload itself.
Bytes checked_payload(uint8_t idx, ByteSpan reply, bool has_gom);
// `_decodeString` of a payload: the text before the first zero byte, strict UTF-8.
Ref decode_text(ByteSpan payload);

// ---- helpers ----

inline Ref attr(py::handle obj, const char* name) { return get_attr(obj, family::attr_name(name)); }
inline Ref call(py::handle self, const char* method, std::initializer_list<py::handle> args = {}, Keywords kw = {}) {
    return family::call_kw(self, method, args, kw);
}
inline Ref int_ref(long long v) { return family::int_ref(v); }
inline Ref text(const char* s) { return Ref::steal(PyUnicode_FromString(s)); }
inline bool truth(py::handle h) { return family::none(h) ? false : is_true(h); }
Ref class_of(const char* name);  // a class of the vendor module, by name
Ref gom_ref(const char* hex3);   // a 3-byte object address
Bytes gom_bytes(const char* hex3);
// Adds the seconds since `t0` to `stat.sendReceiveDuration` when `stat` is true.
void add_duration(py::handle stat, double t0);
// `_getStat(port)` of the master.
Ref stat_of(py::handle self, long long port);
// A port argument checked against 0..numPorts-1 before anything is sent.
long long checked_port(py::handle self, py::handle port);
long long num_ports(py::handle self);
// `_readGom(gom, stat, port)` through the object.
Ref read_gom(py::handle self, const char* gom, py::handle stat, long long port = 0);
Bytes bytes_value(py::handle v, const char* what);
// A `gom` argument: a 3-byte object address (TypeError, ValueError).
Bytes gom_arg(py::handle gom);
// The enumeration member of `cls` (reached as IoddMasterDriver.<cls>) for `value`.
Ref member(const char* cls, long long value);
Ref printable(ByteSpan b);  // repr of the bytes
std::string repr_text(ByteSpan b);

// The seconds an exchange of the master may take (its "tcpTimeout"), and the error it times out with.
double link_seconds(py::handle self);
[[noreturn]] void link_timed_out();

// ---- bodies ----

void add_base_ops(Bodies& b);
void add_command_ops(Bodies& b);
void add_device_ops(Bodies& b);
void add_access_ops(Bodies& b);
void add_master_ops(Bodies& b);
void add_port_ops(Bodies& b);
void add_isdu_ops(Bodies& b);
void add_pd_ops(Bodies& b);
void add_event_ops(Bodies& b);

}  // namespace tv::turck
