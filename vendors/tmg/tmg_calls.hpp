// The calls of the TMG operation bodies into the driver's hooks: the statistics entry of a port and the
// `_processTMG` exchange, whose reply comes back as `Ref`s.
#pragma once

#include "common/family/family.hpp"
#include "vendors/tmg/tmg_codec.hpp"

#include <optional>

namespace tv::tmg {

namespace py = pybind11;

// `self._getStat(port)`.
Ref stat_of(py::handle self, long long port);

// The exchange's triple (payload, code, port).
struct Reply {
    Ref payload, code, port;
};

// `self._processTMG(telegram, stat, key=value...)`, through the object so that an override runs.
Reply process_tmg(py::handle self, const Bytes& telegram, py::handle stat, family::Keywords keywords = {});
// The same with the keywords' names as a tuple made once (`kw_names`), for the calls made most often.
Reply process_tmg(py::handle self, ByteSpan telegram, py::handle stat, PyObject* kwnames,
                  std::initializer_list<py::handle> values);

// The body of a class's own `_processTMG`, given every argument after self in the order of its parameters
// (data, stat, confCode, wait, raiseErr, errStr, iodd, retPort, noLock), the defaults in place.
using OwnProcess = py::object (*)(py::handle self, PyObject* const* args);
// Names `fn` as the body of `_processTMG` of the vendors' class `cls`, whose function is found at first use.
void own_process(const char* cls, OwnProcess fn);
// `self._processTMG(telegram, stat, confCode=conf, iodd=iodd, retPort=True, noLock=no_lock)`: where the object's
// `_processTMG` is a class's own of `own_process` (its class decides, at its version, and the instance has no entry
// of the name), its body runs with no call by name; otherwise through the object, so that an override runs.
Reply process_tmg_read(py::handle self, ByteSpan telegram, py::handle stat, py::handle conf, py::handle iodd,
                       py::handle no_lock);

// The reply's port when it is an int 0..255.
std::optional<uint8_t> port_of(py::handle rport);

// DriverException unless the reply came from `port`.
void check_reply_port(long long port, py::handle rport);

// The payload of a non-raising exchange, or "Unexpected response <address>: <dotted hex>" when the reply
// had another code (the tail comes back in place of the code).
Bytes accepted_payload(py::handle self, const Reply& r);

long long num_ports(py::handle self);

}  // namespace tv::tmg
