// What the TMG IP datagram link offers the other parts of the family (discovery, master driver, USB link).
#pragma once

#include "common/gil.hpp"

#include <pybind11/pybind11.h>

#include <optional>
#include <type_traits>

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

// The base driver's `_threadLock` is not re-entrant. Take it only through these: a thread that holds it
// already gets RuntimeError instead of waiting for itself, and `ip_link_holds` tells code that may run
// inside a locked transfer whether it must not take the lock again.
void ip_link_acquire(py::handle lock);
void ip_link_release(py::handle lock);
bool ip_link_holds(py::handle lock);

// For code whose caller holds `lock` by its own means (an exchange asked with noLock true): while the
// scope lives, `ip_link_holds` counts the lock as held by this thread, so nothing inside takes it again
// and a locked exchange there fails instead of waiting for its own thread.
class IpLinkHeldScope {
public:
    explicit IpLinkHeldScope(py::handle lock);
    ~IpLinkHeldScope();
    IpLinkHeldScope(const IpLinkHeldScope&) = delete;
    IpLinkHeldScope& operator=(const IpLinkHeldScope&) = delete;

private:
    PyObject* lock_;
};

template <class F>
auto ip_link_locked(py::handle lock, F&& body) -> decltype(body()) {
    ip_link_acquire(lock);
    if constexpr (std::is_void_v<decltype(body())>) {
        try {
            body();
        } TV_PASS_THREAD_EXIT catch (...) {
            ip_link_release(lock);
            throw;
        }
        ip_link_release(lock);
    } else {
        std::optional<decltype(body())> result;
        try {
            result.emplace(body());
        } TV_PASS_THREAD_EXIT catch (...) {
            ip_link_release(lock);
            throw;
        }
        ip_link_release(lock);
        return std::move(*result);
    }
}

}  // namespace tv::tmg
