// What the operation files of the Nubix Bluetooth LE classes share: look-ups, the connected client and the
// command exchange. Bodies that run on the shared event loop hold what they keep across a call into Python
// as `Ref`s and call through `call_method` / `call_kw`.
#pragma once

#include "vendors/nubix/nubix_ble_ops.hpp"

#include "common/coroutine.hpp"
#include "common/pyutil.hpp"
#include "vendors/module/util.hpp"

#include <memory>
#include <optional>
#include <string>

namespace tv::nubix::ble_ops {

using namespace family;

// The Bluetooth service a Nubix master advertises.
inline constexpr const char* kService = "82d3bd6c-e61e-4c82-f343-77126cdcf903";

inline Ref borrow(py::handle h) { return Ref::borrow(h); }

// A class (or other attribute) of the vendor module.
Ref vendor_class(const char* name);
// `import name`.
Ref import(const char* name);
// The characteristics of the command channel and of the process data.
Ref rw_uuid();
Ref pd_uuid();

inline std::string text(py::handle v) { return loose_text(v); }

// `self._getStat(port)`.
inline Ref stat_of(py::handle self, py::handle port) { return port_stat(self, port, held::ble_master()); }
inline Ref stat_of(py::handle self, long long port) { return port_stat(self, int_ref(port), held::ble_master()); }

// The connected client, or MasterNotConnectedException.
Ref client_of(py::handle self);

// Notes, when the master gives the client its notification handler, whether that is the master's own
// `_rwHandler`: the exchange waits as that handler wakes it, whatever the master's handler is later.
void note_rw_handler(py::handle self);

// Adds `seconds` to the series `field` of `stat` (nothing without a statistics record).
void add_sample(py::handle stat, const char* field, double seconds);
void add_sample(py::handle stat, PyObject* field, double seconds);
// The same for a record known to be there.
void add_to_series(py::handle stat, PyObject* field, double seconds);

// Awaits a Python awaitable held as a `Ref`; its result comes back as a `Ref`.
struct RefAwait {
    PyAwait inner;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<CoTask::promise_type> h) { inner.await_suspend(h); }
    Ref await_resume() { return Ref::from(inner.await_resume()); }
};
inline RefAwait await_ref(Ref awaitable) { return RefAwait{await_py(std::move(awaitable).object())}; }
inline RefAwait await_ref(py::object awaitable) { return RefAwait{await_py(std::move(awaitable))}; }

// One command exchange of an operation. `prepare` runs first (it may fill in what is still missing), `finish`
// makes the operation's result of the reply once the exchange lock is given back.
struct ExchangeJob {
    Ref self;
    long long code = 0;
    Ref stat;
    Bytes frame;
    std::optional<IsduIds> isdu;

    virtual ~ExchangeJob() = default;
    virtual void prepare() {}
    virtual py::object finish(Ref reply) { return std::move(reply).object(); }
};

// Runs `job` under the master's exchange lock: what waited before is dropped, the frame written, and the first
// reply that answers its command (and ISDU) taken within the base driver's time-out.
CoTask exchange(std::unique_ptr<ExchangeJob> job);

// The master's operations, by concern.
void add_exchange_ops(Bodies& b);    // commands and the notifications that answer them
void add_data_ops(Bodies& b);        // ISDU, page 1, process data, information, streaming
void add_connection_ops(Bodies& b);  // construction, connect, disconnect, loss of the link

}  // namespace tv::nubix::ble_ops
