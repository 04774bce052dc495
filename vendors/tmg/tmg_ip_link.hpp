// What the TMG IP datagram link offers the other parts of the family (discovery, master driver, USB link).
#pragma once

#include "common/family/link_lock.hpp"
#include "common/gil.hpp"

#include <pybind11/pybind11.h>


namespace tv::tmg {

namespace py = pybind11;

// The reply check of both transports, as `TmgIpBaseDriver._processTMGmsg` gives it:
// (payload or None, code or the telegram from offset 3 on, port or None).
py::object ip_link_reply_check(py::handle ret, py::handle confCode, bool retPort);

// `TmgIpBaseDriver._processTMG` of `base` with retPort true, without a dispatch: for callers that found
// the class's own operation in place (`family::is_own`).
py::object ip_link_process_direct(py::handle base, py::handle address, py::handle data, py::handle stat,
                                  py::handle confCode, py::handle wait, py::handle raiseErr, py::handle errStr,
                                  py::handle iodd, py::handle noLock);

// The function `op` of the package's class `cls` (a new reference, kept for the life of the process).
PyObject* ip_link_own_function(const char* cls, const char* op);

// The link takes datagrams only from addresses it has sent a telegram to (the set `_sentTo` of the base
// driver). `ip_link_note_sent` adds an address that a request went to by another road (a discovery sent
// to one address); `ip_link_sent_to` tells whether a sender is such an address.
void ip_link_note_sent(py::handle base, py::handle address);
bool ip_link_sent_to(py::handle base, py::handle sender);

// A stop of the stream of the master at `address` was sent (`stopping`), or a stream starts there: while the
// stop is marked, its confirmation, should another caller's exchange take it, goes to the stream's queue.
void ip_link_note_stream_stop(py::handle base, py::handle address, bool stopping);

}  // namespace tv::tmg
