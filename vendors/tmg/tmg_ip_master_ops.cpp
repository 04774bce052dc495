// TmgIpMasterDriver (connection, keep-alive refresh, master operations, forwarding of the exchange hooks
// to the base driver) and TmgIp, the per-port device driver of the family.
#include "vendors/tmg/tmg_calls.hpp"

#include <cstring>
#include "common/family/log.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_ip_link.hpp"
#include "vendors/tmg/tmg_state.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

#include <algorithm>
#include <chrono>

namespace tv::tmg {

namespace ip_master {

using namespace family;

constexpr double refresh_after = 60.0;

const char disconnect_telegram[] = "\x05\x00\x02\x9a\x00";





// The shared lock of `self` (its `_commThreadLock`, the base driver's `_threadLock`) is not re-entrant. It is
// taken only through the datagram link's helpers, which know which locks this thread holds: a locked exchange
// inside a transfer fails instead of waiting for its own thread, and the keep-alive refresh inside one
// exchanges and stamps its time without taking the lock again.

// Runs `body` holding the shared lock of `self`, released on every way out.
template <typename F>
py::object with_comm_lock(py::handle self, F&& body) {
    Ref lock = get_attr(self, attr_name("_commThreadLock"));
    return family::link_locked(lock.handle(), [&] { return Ref::from(body()); }).object();
}

[[noreturn]] void fail(const std::string& text) { throw Error("DriverException", text); }

std::string ipm_text(py::handle v) { return loose_text(v); }

Ref master_stat(py::handle self) {
    static PyObject* const minus_one = PyLong_FromLong(-1);
    return call_method(self, attr_name("_getStat"), py::handle(minus_one));
}

py::object ipm_float(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }

void ipm_log_debug(const char* fmt, std::initializer_list<py::handle> values) {
    family::log_to(family::registry_logger(), "debug", fmt, values);
}

// `mapping.pop(key, None)`.
void drop_entry(py::handle mapping, py::handle key) {
    call_method(mapping, attr_name("pop"), key, py::handle(Py_None));
}

bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object json(py::handle value) { return json_text(value).object(); }

Ref undef(py::handle v) {
    Ref fn = Ref::from(halvix_attr("undefIfNone"));
    return call(fn, v);
}

// mapping[key] = value on a dict of this code's own.
// {name: "invalid"} as the report's text.
py::object invalid_report(const char* name) {
    Ref report = Ref::steal(PyDict_New());
    Ref text = text_ref("invalid");
    put(report, name, text);
    return json(report);
}

// ---------------------------------------------------------------- connection

// _sendConnectCmd(self)
py::object ipm_send_connect(Args& a) {
    py::handle self = a[0];
    Ref lock = get_attr(self, attr_name("_commThreadLock"));
    const bool held = family::link_lock_held(lock.handle());
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref address = get_attr(self, attr_name("address"));
    Ref stat = master_stat(self);
    Ref telegram = bytes_ref(ip_connect());
    Ref reply = Ref::from(call_method(base, attr_name("_processTMG"),
                                      {address, telegram, stat, Py_False, held ? Py_True : Py_False},
                                      kw_names({"raiseErr", "noLock"})));
    bool accepted = false;
    Ref first;
    {
        std::vector<py::object> parts = unpack(reply, 3);
        first = Ref::from(std::move(parts[0]));
    }
    if (!none(first)) {
        const Bytes data = bytes_of(first, "reply data");
        accepted = !data.empty() && data[0] == 0;
    }
    if (accepted) {
        auto stamp = [&] {
            Ref times = get_attr(base, attr_name("lastConnTime"));
            Ref now = Ref::steal(PyFloat_FromDouble(wall_seconds()));
            if (PyObject_SetItem(times.get(), address.get(), now.get()) < 0) throw py::error_already_set();
        };
        if (held)
            stamp();
        else
            family::link_locked(lock.handle(), stamp);
    }
    return py::bool_(accepted);
}

// The time in `times` (a master's base driver's `lastConnTime`) for `address`; 0 when it has none.
double ipm_conn_time(py::handle times, py::handle address) {
    const bool plain = PyDict_CheckExact(times.ptr());
    double last = 0.0;  // no entry: a refresh is due
    PyObject* entry = plain ? PyDict_GetItemWithError(times.ptr(), address.ptr()) : PyObject_GetItem(times.ptr(), address.ptr());
    if (entry) {
        Ref held = plain ? Ref::borrow(entry) : Ref::steal(entry);
        last = PyFloat_AsDouble(held.get());
        if (last == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    } else if (PyErr_Occurred()) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    return last;
}

// _checkRefreshConnection(self), for the master's base driver and address. True when it sent a refresh
// (Python code ran).
bool ipm_check_refresh_at(py::handle self, py::handle base, py::handle address) {
    Ref times = ip_base_state().read(base, kConnTimeSlot);
    const double dt = wall_seconds() - ipm_conn_time(times, address);
    if (dt < refresh_after) return false;
    Ref elapsed = Ref::steal(PyFloat_FromDouble(dt));
    ipm_log_debug("TMG-IP: %s: sending connection refresh (%.1f s)", {address, elapsed});
    call_method(self, attr_name("_sendConnectCmd"), {});
    return true;
}

// _checkRefreshConnection(self)
void ipm_check_refresh_of(py::handle self) {
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref address = get_attr(self, attr_name("address"));
    ipm_check_refresh_at(self, base, address);
}

py::object ipm_check_refresh(Args& a) {
    ipm_check_refresh_of(a[0]);
    return py::none();
}

// The refresh check as the class has it, without a dispatch when it is the package's own; `base` and
// `address` are the master's. False when no Python code ran.
bool ipm_refresh_when_due(py::handle self, py::handle base, py::handle address) {
    static OwnSite k_check("_checkRefreshConnection");
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on.
    static PyObject* own = nullptr;
    if (!own) own = ip_link_own_function("TmgIpMasterDriver", "_checkRefreshConnection");
    if (k_check.is_own(self, own)) return ipm_check_refresh_at(self, base, address);
    call_method(self, k_check.name());
    return true;
}

// __init__(self, baseDrv, address, options=None, connect=False)
py::object init(Args& a) {
    py::handle self = a[0], base = a[1], target = a[2], options = a[3];
    const bool connect = is_true(a[4]);
    Ref tmg = get_attr(tv::vendors::vm(), attr_name("TmgMasterDriver"));
    Ref tmg_init = get_attr(tmg, attr_name("__init__"));
    call(tmg_init, {self, base, target, options, a[4], int_ref(0)});
    Ref init = get_attr(framework_class("IpMasterDriver"), attr_name("__init__"));
    call(init, {self, base, target, options, a[4]});
    Ref address = get_attr(self, attr_name("address"));
    {
        Ref times = get_attr(base, attr_name("lastConnTime"));
        Ref now = float_ref(wall_seconds());
        if (PyObject_SetItem(times.get(), address.get(), now.get()) < 0) throw py::error_already_set();
    }
    Ref cls = get_attr(tv::vendors::vm(), attr_name("TmgIpMasterDriver"));
    if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == cls.get()) {
        Ref version = float_ref(2.0);
        set_attr(self, attr_name("webVersion"), version);
        Ref commands_cls = get_attr(cls, attr_name("TmgIpMasterCommands"));
        Ref commands = call(commands_cls, self);
        set_attr(self, attr_name("commands"), commands);
    }
    finish_master_init(self, options, connect, address);
    return py::none();
}

// connect(self, options=None, check=False, activatePorts=True)
py::object ipm_connect(Args& a) {
    py::handle self = a[0];
    IpConnect how;
    how.kind = "Balluff";
    how.connect_cmd = true;
    how.port_modes = true;
    how.prepare = [&](py::handle address) {
        Ref base = get_attr(self, attr_name("baseDrv"));
        Ref buffer = get_attr(base, attr_name("_readBuffer"));
        drop_entry(buffer, address);
    };
    ip_master_connect(self, a[1], is_true(a[2]), is_true(a[3]), how);
    return py::none();
}

// disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False)
py::object ipm_disconnect(Args& a) {
    py::handle self = a[0];
    IpDisconnect how;
    how.cleared = [&](py::handle address) {
        Ref base = get_attr(self, attr_name("baseDrv"));
        Ref lock = get_attr(self, attr_name("_threadLock"));
        under_lock(lock, [&] {
            Ref buffers = get_attr(base, attr_name("_pdStreamBuffer"));
            drop_entry(buffers, address);
        });
    };
    // The master is told goodbye also when the devices' disconnect failed; that failure is reported after.
    how.farewell = [&](py::handle address) {
        Ref base = get_attr(self, attr_name("baseDrv"));
        Ref failed_text;
        try {
            Ref telegram = Ref::steal(PyBytes_FromStringAndSize(disconnect_telegram, sizeof disconnect_telegram - 1));
            Ref stat = master_stat(self);
            call_kw(base, "_processTMG", {address, telegram, stat}, {{"raiseErr", flag(false)}});
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            failed_text = Ref::from(e.value());
        } catch (Error& e) {
            failed_text = Ref::steal(PyUnicode_DecodeUTF8(e.what(), static_cast<Py_ssize_t>(std::strlen(e.what())), "replace"));
        }
        if (failed_text) ipm_log_debug("TMG-IP: failed to disconnect (error %s)", {failed_text});
    };
    ip_master_disconnect(self, a[1], a[2], a[3], a[4], how);
    return py::none();
}

// getIoddMasterBridge(self)
py::object bridge(Args& a) {
    py::handle self = a[0];
    Ref retries = get_attr(self, attr_name("_retries"));
    const long long n = std::max<long long>(1, int_of(retries, "_retries"));
    Ref address = get_attr(self, attr_name("address"));
    for (long long i = 0; i < n; ++i) {
        Ref base = get_attr(self, attr_name("baseDrv"));
        Ref found = call_method(base, attr_name("discover"), address);
        if (is_true(found)) return std::move(found).object();
    }
    fail("Failed to get master for " + ipm_text(address) +
             ". Please increase connectRetries parameter (actual: " + ipm_text(retries) + ")");
}

// __repr__(self)
py::object ipm_repr(Args& a) {
    py::handle self = a[0];
    bool locked;
    {
        Ref lock = get_attr(self, attr_name("_threadLock"));
        Ref state = Ref::from(call_method(lock, attr_name("locked")));
        locked = is_true(state);
    }
    {
        Ref valid = Ref::from(call_method(self, attr_name("isValid")));
        if (!is_true(valid)) return invalid_report("IoddMasterDriver");
    }
    if (!locked) {
        Ref info = get_attr(self, attr_name("_masterInfo"));
        if (none(info) || !is_true(info)) call_method(self, attr_name("getMasterInfo"));
    }
    Ref modes = get_attr(self, attr_name("_portModes"));
    Ref ports = Ref::borrow(modes);
    if (is_true(modes)) {
        Ref all = Ref::steal(PySequence_List(modes.get()));
        Ref texts = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
            Ref mode = Ref::borrow(PyList_GET_ITEM(all.get(), i));
            Ref text = Ref::steal(PyObject_Str(mode.get()));
            if (PyList_Append(texts.get(), text.get()) < 0) throw py::error_already_set();
        }
        ports = std::move(texts);
    }
    Ref address = get_attr(self, attr_name("address"));
    Ref driver = Ref::from(call_method(self, attr_name("getDriverInfo")));
    Ref driver_info = undef(driver);
    Ref master = get_attr(self, attr_name("_masterInfo"));
    Ref master_info = undef(master);
    Ref port_info = undef(ports);
    Ref connected = Ref::from(call_method(self, attr_name("connected")));
    Ref inner = Ref::steal(PyDict_New());
    put(inner, "address", address);
    put(inner, "driverInfo", driver_info);
    put(inner, "masterInfo", master_info);
    put(inner, "portInfo", port_info);
    put(inner, "connected", connected);
    Ref report = Ref::steal(PyDict_New());
    put(report, "IoddMasterDriver", inner);
    return json(report);
}

// ---------------------------------------------------------------- master operations

// getMasterInfo(self)
py::object ipm_get_master_info(Args& a) {
    py::handle self = a[0];
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref address = get_attr(self, attr_name("address"));
    Ref stat = master_stat(self);
    Ref info = call_method(base, attr_name("getMasterInfo"), address, stat);
    set_attr(self, attr_name("_masterInfo"), info);
    return std::move(info).object();
}

// Runs `transfer` with the shared lock held and the event polls suspended; the polls resume also after a
// failure of the transfer.
py::object ds_transfer(py::handle self, const std::function<py::object()>& transfer) {
    return with_comm_lock(self, [&] {
        call_method(self, attr_name("disableEventChecking"), {});
        Ref result, failure;
        try {
            result = Ref::from(transfer());
        } TV_PASS_THREAD_EXIT catch (...) {
            failure = caught_exception();
        }
        if (failure) {
            try {
                call_method(self, attr_name("enableEventChecking"), {});
            } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
            } catch (std::exception&) {
            }
            raise_caught(std::move(failure));
        }
        call_method(self, attr_name("enableEventChecking"), {});
        return std::move(result).object();
    });
}

// getDataStorage(self, port, iodd=None)
py::object get_ds(Args& a) {
    py::handle self = a[0], port = a[1], iodd = a[2];
    Ref read = Ref::from(ds_transfer(self, [&] { return call_method(self, attr_name("_readDataStorage"), {port, iodd}); }));
    Ref count, chunks;
    {
        std::vector<py::object> parts = unpack(read, 2);
        count = Ref::from(std::move(parts[0]));
        chunks = Ref::from(std::move(parts[1]));
    }
    return call_method(self, attr_name("_processDataStorageData"), {count, chunks});
}

// setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)
py::object set_ds(Args& a) {
    py::handle self = a[0], port = a[1], iodd = a[8];
    Ref image = Ref::from(call_method(self, attr_name("_genDataStorageData"), {a[2], a[3], a[4], a[5], a[6], a[7]}));
    ds_transfer(self, [&] { return call_method(self, attr_name("_writeDataStorage"), {port, image, iodd}); });
    return py::none();
}

// The base driver's event-check counter changed by `step`, in one step under the GIL.
py::object event_check_step(Args& a, long step) {
    Ref base = get_attr(a[0], attr_name("baseDrv"));
    Ref count = get_attr(base, attr_name("_eventCheckDisabled"));
    Ref delta = int_ref(step);
    Ref next = Ref::steal(PyNumber_Add(count.get(), delta.get()));
    set_attr(base, attr_name("_eventCheckDisabled"), next);
    return py::none();
}

// readEvent(self, port=None, timeout=0)
py::object ipm_read_event(Args& a) {
    py::handle self = a[0];
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref address = get_attr(self, attr_name("address"));
    Ref pair = call_method(base, attr_name("readEvent"), address, a[1]);
    Ref port, event;
    {
        std::vector<py::object> parts = unpack(pair, 2);
        port = Ref::from(std::move(parts[0]));
        event = Ref::from(std::move(parts[1]));
    }
    return call_method(self, attr_name("_processDioEvent"), port, event).object();
}

// getStatusEventAvailable(self, port=None)
py::object ipm_event_available(Args& a) {
    py::handle self = a[0];
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref address = get_attr(self, attr_name("address"));
    Ref ports = get_attr(self, attr_name("numPorts"));
    return call_method(base, attr_name("getStatusEventAvailable"), address, a[1], ports).object();
}

// streamProcessDataStopCmd(self)
py::object stream_stop(Args& a) {
    py::handle self = a[0];
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref address = get_attr(self, attr_name("address"));
    Ref port = get_attr(self, attr_name("_pdPort"));
    call_method(base, attr_name("_streamProcessDataStopCmd"), address, port);
    return py::none();
}

// _activatePorts(self, ports=None, options=None, noLock=False)
py::object ipm_activate_ports(Args& a) {
    Ref def = text_ref("auto");
    return call_method(a[0], attr_name("_activatePortsEx"), {a[1], a[2], def, a[3]});
}

// _setDataStorageChunk(self, port, cnt, data, stat, iodd=None)
py::object ds_chunk(Args& a) {
    py::handle self = a[0];
    Ref telegram = Ref::from(call_method(self, attr_name("_genDataStorageChunk"), {a[1], a[2], a[3]}));
    Ref r = Ref::from(call_method(self, attr_name("_processTMG"), {telegram, a[4], a[5], flag(true)}, kw_names({"iodd", "noLock"})));
    return item(r, 0);
}


// One sample waiting on the socket, or b"" when none is; the caller holds the link lock.
Ref ipm_has_data_read(py::handle self) {
    Ref data;
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref pd_port = get_attr(self, attr_name("_pdPort"));
    Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
    call_method(base, attr_name("setUdpTimeout"), zero);
    // A failure is kept as its exception object: the time-out is set back after the handler, since that
    // call may give the GIL up.
    Ref failure;
    try {
        Ref stat = call_method(self, attr_name("_getStat"), pd_port);
        data = call_method(self, attr_name("_recvTMG"), stat, py::handle(Py_True));
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = caught_exception();
    }
    if (failure && PyErr_GivenExceptionMatches(failure.get(), PyExc_BlockingIOError)) {
        failure = Ref();
        data = Ref::steal(PyBytes_FromStringAndSize("", 0));
    }
    call_method(base, attr_name("setUdpTimeout"));
    if (failure) raise_caught(std::move(failure));
    return data;
}

// _hasData(self)
py::object has_data(Args& a) {
    py::handle self = a[0];
    static PyObject* empty_error = leak(py::module_::import("queue").attr("Empty"));
    Ref queue = Ref::from(call_method(self, attr_name("getStreamBuffer"), {}));
    Ref data;
    PyObject* queued = PyObject_CallMethodNoArgs(queue.get(), attr_name("get_nowait"));
    if (queued) {
        data = Ref::steal(queued);
    } else {
        if (!PyErr_ExceptionMatches(empty_error)) throw py::error_already_set();
        PyErr_Clear();
        // The socket is shared: it is read, and its time-out changed, only under the link lock. While an
        // exchange holds it, that exchange files the samples into the queue, so nothing is waiting here.
        Ref lock = get_attr(self, attr_name("_commThreadLock"));
        const bool held = family::link_lock_held(lock.handle());
        if (!held) {
            Ref got = Ref::from(call_method(lock, attr_name("acquire"), {py::handle(Py_False)}));
            if (!is_true(got.handle())) return py::make_tuple(py::int_(0), py::bytes(""));
        }
        std::optional<family::LinkHeldScope> mark;
        if (!held) mark.emplace(lock.handle());
        try {
            data = ipm_has_data_read(self);
        } TV_PASS_THREAD_EXIT catch (...) {
            if (!held) call_method(lock, attr_name("release"), {});
            throw;
        }
        if (!held) call_method(lock, attr_name("release"), {});
    }
    const Py_ssize_t n = PyObject_Size(data.get());
    if (n < 0) throw py::error_already_set();
    Ref size = Ref::steal(PyLong_FromSsize_t(n));
    return Ref::steal(PyTuple_Pack(2, size.get(), data.get())).object();
}

// _processTMG(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, retPort=None,
// noLock=False): the refresh when due, then the base driver's exchange, which always returns the port.
// `v`: the arguments after self, every one given (the defaults in place).
py::object ipm_process_values(py::handle self, PyObject* const* v) {
    static OwnSite k_process("_processTMG");
    TmgState& st = master_state();
    auto a = [v](std::size_t i) { return py::handle(v[i - 1]); };
    const bool no_lock = is_true(a(9));
    Ref base = st.read(self, kBaseDrvSlot);
    Ref address = st.read(self, kAddressSlot);
    bool ran = false;
    if (no_lock) {
        // The caller holds the shared lock: the refresh must not take it again.
        Ref lock = st.read(self, kCommLockSlot);
        family::LinkHeldScope held(lock.handle());
        ran = ipm_refresh_when_due(self, base, address);
    } else {
        ran = ipm_refresh_when_due(self, base, address);
    }
    if (ran) {
        // The refresh may have replaced them.
        base = st.read(self, kBaseDrvSlot);
        address = st.read(self, kAddressSlot);
    }
    static PyObject* own = nullptr;
    if (!own) own = ip_link_own_function("TmgIpBaseDriver", "_processTMG");
    if (k_process.is_own(base.handle(), own))
        return ip_link_process_direct(base.handle(), address.handle(), a(1), a(2), a(3), a(4), a(5), a(6), a(7),
                                      a(9));
    PyObject* argv[] = {base.get(), address.get(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], Py_True, v[8]};
    return call_names(base, k_process.name(), {argv[1], argv[2], argv[3], argv[4], argv[5], argv[6], argv[7], argv[8],
                                        argv[9], argv[10]}).object();
}

py::object ipm_process(Args& a) {
    PyObject* const v[] = {a[1].ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr(), a[5].ptr(),
                           a[6].ptr(), a[7].ptr(), a[8].ptr(), a[9].ptr()};
    return ipm_process_values(a[0], v);
}

// _processTMGmsg(self, ret, confCode, retPort=None)
py::object ipm_process_msg(Args& a) {
    Ref base = get_attr(a[0], attr_name("baseDrv"));
    return call_method(base, attr_name("_processTMGmsg"), a[1], a[2], py::handle(Py_True)).object();
}

// _sendTMGdata(self, data, wait=0)
py::object ipm_send_data(Args& a) {
    Ref base = get_attr(a[0], attr_name("baseDrv"));
    Ref address = get_attr(a[0], attr_name("address"));
    call_method(base, attr_name("_sendTMGdata"), address, a[1], a[2]);
    return py::none();
}

// _recvTMG(self, stat, readStream=False): the datagram, without its sender.
py::object ipm_recv(Args& a) {
    Ref base = get_attr(a[0], attr_name("baseDrv"));
    Ref address = get_attr(a[0], attr_name("address"));
    Ref r = call_method(base, attr_name("_recvTMG"), address, a[1], a[2]);
    return item(r, 0);
}

}  // namespace ip_master

void add_tmg_ip_master_ops(OpBodies& b) {
    using namespace ip_master;
    b["__init__"] = ip_master::init;
    b["connect"] = ip_master::ipm_connect;
    b["connected"] = [](Args& a) -> py::object { return getattr(a[0], attr_name("_connected")); };
    b["disconnect"] = ip_master::ipm_disconnect;
    b["getMasterInfo"] = ip_master::ipm_get_master_info;
    b["getDataStorage"] = ip_master::get_ds;
    b["setDataStorage"] = ip_master::set_ds;
    b["readEvent"] = ip_master::ipm_read_event;
    b["getStatusEventAvailable"] = ip_master::ipm_event_available;
    b["disableEventChecking"] = [](Args& a) { return event_check_step(a, 1); };
    b["enableEventChecking"] = [](Args& a) { return event_check_step(a, -1); };
    b["getIoddMasterBridge"] = ip_master::bridge;
    b["streamProcessDataStopCmd"] = ip_master::stream_stop;
    b["_activatePorts"] = ip_master::ipm_activate_ports;
    b["_setDataStorageChunk"] = ip_master::ds_chunk;
    b["_hasData"] = ip_master::has_data;
    b["_checkRefreshConnection"] = ip_master::ipm_check_refresh;
    b["_sendConnectCmd"] = ip_master::ipm_send_connect;
    b["_processTMGmsg"] = ip_master::ipm_process_msg;
    b["_processTMG"] = ip_master::ipm_process;
    own_process("TmgIpMasterDriver", ip_master::ipm_process_values);
    b["_sendTMGdata"] = ip_master::ipm_send_data;
    b["_recvTMG"] = ip_master::ipm_recv;
    b["__repr__"] = ip_master::ipm_repr;
}

void add_tmg_ip_device_ops(OpBodies& b) {
    family::add_ip_device_ops(b);
    b["_updateTimeout"] = family::base_timeout_grows("_udpTimeout");
}

}  // namespace tv::tmg
