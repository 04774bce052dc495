// TmgIpMasterDriver (connection, keep-alive refresh, master operations, forwarding of the exchange hooks
// to the base driver) and TmgIp, the per-port device driver of the family.
#include "vendors/tmg/tmg_calls.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_ip_link.hpp"
#include "vendors/tmg/tmg_transport_ops.hpp"

#include <algorithm>
#include <chrono>

namespace tv::tmg {

namespace ip_master {

using namespace family;

constexpr double refresh_after = 60.0;

// Connect telegram: length 26, 0x02, 0x99, port 0, 0xFF, the tool name, 0x00.
const char connect_telegram[] = "\x1a\x00\x02\x99\x00\xff" "IO-Link-Device-Tool" "\x00";
const char disconnect_telegram[] = "\x05\x00\x02\x9a\x00";

struct IpmNames {
    PyObject* base = attr_name("baseDrv");
    PyObject* address = attr_name("address");
    PyObject* connected = attr_name("connected");
    PyObject* connected_flag = attr_name("_connected");
    PyObject* last_conn = attr_name("lastConnTime");
    PyObject* read_buffer = attr_name("_readBuffer");
    PyObject* stream_buffers = attr_name("_pdStreamBuffer");
    PyObject* event_check = attr_name("_eventCheckDisabled");
    PyObject* comm_lock = attr_name("_commThreadLock");
    PyObject* thread_lock = attr_name("_threadLock");
    PyObject* master_info = attr_name("_masterInfo");
    PyObject* port_modes = attr_name("_portModes");
    PyObject* num_ports = attr_name("numPorts");
    PyObject* pd_port = attr_name("_pdPort");
    PyObject* retries = attr_name("_retries");
    PyObject* udp_timeout = attr_name("_udpTimeout");
    PyObject* process = attr_name("_processTMG");
    PyObject* process_msg = attr_name("_processTMGmsg");
    PyObject* send_data = attr_name("_sendTMGdata");
    PyObject* recv = attr_name("_recvTMG");
    PyObject* check_refresh = attr_name("_checkRefreshConnection");
    PyObject* send_connect = attr_name("_sendConnectCmd");
    PyObject* get_master_info = attr_name("getMasterInfo");
    PyObject* get_stat = attr_name("_getStat");
    PyObject* get_driver_info = attr_name("getDriverInfo");
    PyObject* is_valid = attr_name("isValid");
    PyObject* connect = attr_name("connect");
    PyObject* disconnect = attr_name("disconnect");
    PyObject* get_num_ports = attr_name("_getNumPorts");
    PyObject* read_port_modes = attr_name("_readPortModes");
    PyObject* activate_ports = attr_name("_activatePorts");
    PyObject* activate_ports_ex = attr_name("_activatePortsEx");
    PyObject* connect_stat = attr_name("_connectStat");
    PyObject* setup_event_timer = attr_name("_setupEventTimer");
    PyObject* disconnect_default = attr_name("_disconnectDefault");
    PyObject* disable_events = attr_name("disableEventChecking");
    PyObject* enable_events = attr_name("enableEventChecking");
    PyObject* read_ds = attr_name("_readDataStorage");
    PyObject* write_ds = attr_name("_writeDataStorage");
    PyObject* decode_ds = attr_name("_processDataStorageData");
    PyObject* encode_ds = attr_name("_genDataStorageData");
    PyObject* gen_chunk = attr_name("_genDataStorageChunk");
    PyObject* read_event = attr_name("readEvent");
    PyObject* event_available = attr_name("getStatusEventAvailable");
    PyObject* dio_event = attr_name("_processDioEvent");
    PyObject* stop_stream = attr_name("_streamProcessDataStopCmd");
    PyObject* stream_buffer = attr_name("getStreamBuffer");
    PyObject* get_nowait = attr_name("get_nowait");
    PyObject* set_udp_timeout = attr_name("setUdpTimeout");
    PyObject* discover = attr_name("discover");
    PyObject* acquire = attr_name("acquire");
    PyObject* release = attr_name("release");
    PyObject* locked = attr_name("locked");
    PyObject* pop = attr_name("pop");
    PyObject* debug = attr_name("debug");
    // Device driver.
    PyObject* master = attr_name("master");
    PyObject* port = attr_name("port");
    PyObject* iodd = attr_name("iodd");
    PyObject* stat = attr_name("stat");
    PyObject* connected_iodd = attr_name("_connectediodd");
    PyObject* dev_ident = attr_name("_devIdent");
    PyObject* read_page1 = attr_name("_connectReadPage1");
    PyObject* add = attr_name("add");
    PyObject* connect_duration = attr_name("drvConnectDuration");
    PyObject* read = attr_name("read");
    PyObject* write = attr_name("write");
    PyObject* pd_valid = attr_name("setWriteProcessDataValid");
    PyObject* refresh_options = attr_name("refreshOptions");
    PyObject* get_device_info = attr_name("getDeviceInfo");
    PyObject* kw_raise = leak(py::make_tuple("raiseErr"));
    PyObject* kw_raise_nolock = leak(py::make_tuple("raiseErr", "noLock"));
    PyObject* kw_iodd_nolock = leak(py::make_tuple("iodd", "noLock"));
};

const IpmNames& ipm_k() {
    static const IpmNames* k = new IpmNames();
    return *k;
}

py::module_ base_module() { return py::module_::import("tarnvik.base._KavrelBase"); }
py::object registry() { return base_module().attr("IoddBaseDriver").attr("commonDrivers"); }

// The shared lock of `self` (its `_commThreadLock`, the base driver's `_threadLock`) is not re-entrant. It is
// taken only through the datagram link's helpers, which know which locks this thread holds: a locked exchange
// inside a transfer fails instead of waiting for its own thread, and the keep-alive refresh inside one
// exchanges and stamps its time without taking the lock again.

// Runs `body` holding the shared lock of `self`, released on every way out.
template <typename F>
py::object with_comm_lock(py::handle self, F&& body) {
    Ref lock = get_attr(self, ipm_k().comm_lock);
    return ip_link_locked(lock.handle(), [&] { return Ref::from(body()); }).object();
}

// Runs `body` holding the plain lock `lock` (the master's own lock).
template <typename F>
py::object with_lock(py::handle lock, F&& body) {
    const IpmNames& k = ipm_k();
    call_method(lock, k.acquire, {});
    py::object result;
    try {
        result = body();
    } TV_PASS_THREAD_EXIT catch (...) {
        call_method(lock, k.release, {});
        throw;
    }
    call_method(lock, k.release, {});
    return result;
}

[[noreturn]] void fail(const std::string& text) { throw Error("DriverException", text); }

std::string ipm_text(py::handle v) { return loose_text(v); }

Ref master_stat(py::handle self) {
    static PyObject* const minus_one = PyLong_FromLong(-1);
    return call_method(self, ipm_k().get_stat, py::handle(minus_one));
}

py::object ipm_float(double v) { return steal_or_throw(PyFloat_FromDouble(v)); }

void ipm_log_debug(const char* fmt, std::initializer_list<py::handle> values) {
    Ref logger = Ref::from(registry_logger());
    if (!logger || logger.is_none()) return;
    std::vector<PyObject*> argv{logger.get()};
    Ref f = Ref::steal(PyUnicode_FromString(fmt));
    argv.push_back(f.get());
    for (py::handle v : values) argv.push_back(v.ptr());
    steal_or_throw(PyObject_VectorcallMethod(ipm_k().debug, argv.data(), argv.size(), nullptr));
}

// `mapping.pop(key, None)`.
void drop_entry(py::handle mapping, py::handle key) {
    call_method(mapping, ipm_k().pop, {key, py::none()});
}

bool is_exception(py::error_already_set& e) { return e.matches(PyExc_Exception); }

py::object json(py::handle value) { return json_text(value).object(); }

py::object undef(py::handle v) { return call(halvix_attr("undefIfNone"), {v}); }

// ---------------------------------------------------------------- connection

// _sendConnectCmd(self)
py::object ipm_send_connect(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    Ref lock = get_attr(self, k.comm_lock);
    const bool held = ip_link_holds(lock.handle());
    Ref base = get_attr(self, k.base);
    Ref address = get_attr(self, k.address);
    Ref stat = master_stat(self);
    Ref telegram = Ref::steal(PyBytes_FromStringAndSize(connect_telegram, sizeof connect_telegram - 1));
    Ref reply = Ref::from(call_method(base, k.process,
                                      {address, telegram, stat, Py_False, held ? Py_True : Py_False},
                                      k.kw_raise_nolock));
    bool accepted = false;
    {
        std::vector<py::object> parts = unpack(reply, 3);
        if (!none(parts[0])) {
            const Bytes data = bytes_of(parts[0], "reply data");
            accepted = !data.empty() && data[0] == 0;
        }
    }
    if (accepted) {
        auto stamp = [&] {
            Ref times = get_attr(base, k.last_conn);
            Ref now = Ref::steal(PyFloat_FromDouble(wall_seconds()));
            if (PyObject_SetItem(times.get(), address.get(), now.get()) < 0) throw py::error_already_set();
        };
        if (held)
            stamp();
        else
            ip_link_locked(lock.handle(), stamp);
    }
    return py::bool_(accepted);
}

// _checkRefreshConnection(self)
py::object ipm_check_refresh(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    Ref base = get_attr(self, k.base);
    Ref address = get_attr(self, k.address);
    Ref times = get_attr(base, k.last_conn);
    double last = 0.0;  // no entry: a refresh is due
    PyObject* entry = PyObject_GetItem(times.get(), address.get());
    if (entry) {
        Ref held = Ref::steal(entry);
        last = PyFloat_AsDouble(held.get());
        if (last == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    } else {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) throw py::error_already_set();
        PyErr_Clear();
    }
    const double dt = wall_seconds() - last;
    if (dt < refresh_after) return py::none();
    Ref elapsed = Ref::steal(PyFloat_FromDouble(dt));
    ipm_log_debug("TMG-IP: %s: sending connection refresh (%.1f s)", {address, elapsed});
    call_method(self, k.send_connect, {});
    return py::none();
}

// __init__(self, baseDrv, address, options=None, connect=False)
py::object init(Args& a) {
    py::handle self = a[0], base = a[1], target = a[2], options = a[3];
    const IpmNames& k = ipm_k();
    const bool connect = truthy(a[4]);
    py::object tmg = tv::vendors::vm().attr("TmgMasterDriver");
    call(tmg.attr("__init__"), {self, base, target, options, a[4], py::int_(0)});
    call(base_module().attr("IpMasterDriver").attr("__init__"), {self, base, target, options, a[4]});
    py::object address = getattr(self, k.address);
    {
        py::object times = getattr(base, k.last_conn);
        py::object now = ipm_float(wall_seconds());
        if (PyObject_SetItem(times.ptr(), address.ptr(), now.ptr()) < 0) throw py::error_already_set();
    }
    py::object cls = tv::vendors::vm().attr("TmgIpMasterDriver");
    if (reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())) == cls.ptr()) {
        self.attr("webVersion") = 2.0;
        self.attr("commands") = call(cls.attr("TmgIpMasterCommands"), {self});
    }
    // A master only verified (connect false) is disconnected again; a failure of the connect stays the one
    // reported.
    auto undo_check = [&] {
        if (!connect && truthy(getattr(self, k.connected_flag)))
            call_method(self, k.disconnect, {options, py::bool_(false), py::bool_(false), py::bool_(true)});
    };
    try {
        call_method(self, k.connect, {options, py::bool_(!connect)});
    } TV_PASS_THREAD_EXIT catch (...) {
        std::exception_ptr failure = std::current_exception();
        try {
            undo_check();
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
        } catch (std::exception&) {
        }
        std::rethrow_exception(failure);
    }
    undo_check();
    call_method(registry(), "addMasterDriver", {address, self});
    return py::none();
}

// connect(self, options=None, check=False, activatePorts=True)
py::object ipm_connect(Args& a) {
    py::handle self = a[0], options = a[1];
    const IpmNames& k = ipm_k();
    const bool check = truthy(a[2]), activate = truthy(a[3]);
    py::object address = getattr(self, k.address);
    if (truthy(call_method(self, k.connected, {})))
        fail("Master " + ipm_text(address) + " already connected.");
    const double t0 = wall_seconds();
    drop_entry(getattr(getattr(self, k.base), k.read_buffer), address);
    if (!truthy(call_method(self, k.send_connect, {}))) fail("Failed to connect");
    if (!truthy(call_method(self, k.get_master_info, {})))
        fail("Balluff master not found at " + ipm_text(address));
    if (!check) {
        py::object ports = getattr(self, k.num_ports);
        if (compare(ports, py::int_(0), Py_EQ)) {
            call_method(self, k.get_num_ports, {options});
            call_method(self, k.read_port_modes, {});
        }
        if (activate) call_method(self, k.activate_ports, {py::none(), options});
    }
    call_method(registry(), "addActiveMasterDriver", {address, self});
    if (!check) {
        Ref dt = Ref::steal(PyFloat_FromDouble(wall_seconds() - t0));
        call_method(self, k.connect_stat, {dt});
    }
    setattr(self, k.connected_flag, py::bool_(true));
    if (!check)
        with_lock(getattr(self, k.thread_lock), [&] { return call_method(self, k.setup_event_timer, {}); });
    return py::none();
}

// disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False)
py::object ipm_disconnect(Args& a) {
    py::handle self = a[0], options = a[1], force = a[2], origin = a[3], check = a[4];
    const IpmNames& k = ipm_k();
    py::object address = getattr(self, k.address);
    const bool conn = truthy(call_method(self, k.connected, {}));
    if (!conn && !truthy(origin)) fail("Master " + ipm_text(address) + " already disconnected.");
    py::object generic = base_module().attr("IoddMasterDriver").attr("_disconnectMaster");
    call(generic, {self, options, force, py::bool_(false), py::bool_(true)});
    call_method(self, k.disconnect_default, {py::none(), options, check});
    py::object base = getattr(self, k.base);
    with_lock(getattr(self, k.thread_lock), [&] {
        drop_entry(getattr(base, k.stream_buffers), address);
        return py::object(py::none());
    });
    setattr(self, k.connected_flag, py::bool_(false));
    // The master is told goodbye also when the devices' disconnect failed; that failure is reported after.
    std::exception_ptr failure;
    try {
        call(generic, {self, options, force, origin, py::bool_(false)});
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = std::current_exception();
    }
    if (conn) {
        try {
            Ref telegram = Ref::steal(PyBytes_FromStringAndSize(disconnect_telegram, sizeof disconnect_telegram - 1));
            Ref stat = master_stat(self);
            call_method(base, k.process, {address, telegram, stat, py::bool_(false)}, k.kw_raise);
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!is_exception(e)) throw;
            ipm_log_debug("TMG-IP: failed to disconnect (error %s)", {e.value()});
        } catch (Error& e) {
            py::str text(e.what());
            ipm_log_debug("TMG-IP: failed to disconnect (error %s)", {text});
        }
    }
    if (failure) std::rethrow_exception(failure);
    return py::none();
}

// getIoddMasterBridge(self)
py::object bridge(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    py::object retries = getattr(self, k.retries);
    const long long n = std::max<long long>(1, int_of(retries, "_retries"));
    py::object address = getattr(self, k.address);
    for (long long i = 0; i < n; ++i) {
        py::object found = call_method(getattr(self, k.base), k.discover, {address});
        if (truthy(found)) return found;
    }
    fail("Failed to get master for " + ipm_text(address) +
             ". Please increase connectRetries parameter (actual: " + ipm_text(retries) + ")");
}

// __repr__(self)
py::object ipm_repr(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    const bool locked = truthy(call_method(getattr(self, k.thread_lock), k.locked, {}));
    if (!truthy(call_method(self, k.is_valid, {}))) {
        py::dict report;
        report["IoddMasterDriver"] = "invalid";
        return json(report);
    }
    if (!locked) {
        py::object info = getattr(self, k.master_info);
        if (none(info) || !truthy(info)) call_method(self, k.get_master_info, {});
    }
    py::object modes = getattr(self, k.port_modes);
    py::object ports = modes;
    if (truthy(modes)) {
        py::list texts;
        for (py::handle m : snapshot(modes)) texts.append(steal_or_throw(PyObject_Str(m.ptr())));
        ports = texts;
    }
    py::dict inner;
    inner["address"] = getattr(self, k.address);
    inner["driverInfo"] = undef(call_method(self, k.get_driver_info, {}));
    inner["masterInfo"] = undef(getattr(self, k.master_info));
    inner["portInfo"] = undef(ports);
    inner["connected"] = call_method(self, k.connected, {});
    py::dict report;
    report["IoddMasterDriver"] = inner;
    return json(report);
}

// ---------------------------------------------------------------- master operations

// getMasterInfo(self)
py::object ipm_get_master_info(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    py::object info = call_method(getattr(self, k.base), k.get_master_info,
                                  {getattr(self, k.address), master_stat(self)});
    setattr(self, k.master_info, info);
    return info;
}

// Runs `transfer` with the shared lock held and the event polls suspended; the polls resume also after a
// failure of the transfer.
py::object ds_transfer(py::handle self, const std::function<py::object()>& transfer) {
    const IpmNames& k = ipm_k();
    return with_comm_lock(self, [&] {
        call_method(self, k.disable_events, {});
        Ref result;
        try {
            result = Ref::from(transfer());
        } TV_PASS_THREAD_EXIT catch (...) {
            std::exception_ptr failure = std::current_exception();
            try {
                call_method(self, k.enable_events, {});
            } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
                if (!is_exception(e)) throw;
            } catch (std::exception&) {
            }
            std::rethrow_exception(failure);
        }
        call_method(self, k.enable_events, {});
        return std::move(result).object();
    });
}

// getDataStorage(self, port, iodd=None)
py::object get_ds(Args& a) {
    py::handle self = a[0], port = a[1], iodd = a[2];
    const IpmNames& k = ipm_k();
    Ref read = Ref::from(ds_transfer(self, [&] { return call_method(self, k.read_ds, {port, iodd}); }));
    Ref count, chunks;
    {
        std::vector<py::object> parts = unpack(read, 2);
        count = Ref::from(std::move(parts[0]));
        chunks = Ref::from(std::move(parts[1]));
    }
    return call_method(self, k.decode_ds, {count, chunks});
}

// setDataStorage(self, port, vid, did, chksum, indexList, dsdata, ds0, iodd=None)
py::object set_ds(Args& a) {
    py::handle self = a[0], port = a[1], iodd = a[8];
    const IpmNames& k = ipm_k();
    Ref image = Ref::from(call_method(self, k.encode_ds, {a[2], a[3], a[4], a[5], a[6], a[7]}));
    ds_transfer(self, [&] { return call_method(self, k.write_ds, {port, image, iodd}); });
    return py::none();
}

// The base driver's event-check counter changed by `step`, in one step under the GIL.
py::object event_check_step(Args& a, long step) {
    const IpmNames& k = ipm_k();
    Ref base = get_attr(a[0], k.base);
    Ref count = get_attr(base, k.event_check);
    py::int_ delta(step);
    Ref next = Ref::steal(PyNumber_Add(count.get(), delta.ptr()));
    set_attr(base, k.event_check, next);
    return py::none();
}

// readEvent(self, port=None, timeout=0)
py::object ipm_read_event(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    Ref base = get_attr(self, k.base);
    Ref address = get_attr(self, k.address);
    Ref pair = call_method(base, k.read_event, address, a[1]);
    Ref port, event;
    {
        std::vector<py::object> parts = unpack(pair, 2);
        port = Ref::from(std::move(parts[0]));
        event = Ref::from(std::move(parts[1]));
    }
    return call_method(self, k.dio_event, port, event).object();
}

// getStatusEventAvailable(self, port=None)
py::object ipm_event_available(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    Ref base = get_attr(self, k.base);
    Ref address = get_attr(self, k.address);
    Ref ports = get_attr(self, k.num_ports);
    return call_method(base, k.event_available, address, a[1], ports).object();
}

// streamProcessDataStopCmd(self)
py::object stream_stop(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    Ref base = get_attr(self, k.base);
    Ref address = get_attr(self, k.address);
    Ref port = get_attr(self, k.pd_port);
    call_method(base, k.stop_stream, address, port);
    return py::none();
}

// _activatePorts(self, ports=None, options=None, noLock=False)
py::object ipm_activate_ports(Args& a) {
    py::str def("auto");
    return call_method(a[0], ipm_k().activate_ports_ex, {a[1], a[2], def, a[3]});
}

// _setDataStorageChunk(self, port, cnt, data, stat, iodd=None)
py::object ds_chunk(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    Ref telegram = Ref::from(call_method(self, k.gen_chunk, {a[1], a[2], a[3]}));
    Ref r = Ref::from(call_method(self, k.process, {telegram, a[4], a[5], py::bool_(true)}, k.kw_iodd_nolock));
    return item(r, 0);
}

bool would_block(py::error_already_set& e) { return e.matches(PyExc_BlockingIOError); }

// _hasData(self)
py::object has_data(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    static PyObject* empty_error = leak(py::module_::import("queue").attr("Empty"));
    Ref queue = Ref::from(call_method(self, k.stream_buffer, {}));
    Ref data;
    PyObject* queued = PyObject_CallMethodNoArgs(queue.get(), k.get_nowait);
    if (queued) {
        data = Ref::steal(queued);
    } else {
        if (!PyErr_ExceptionMatches(empty_error)) throw py::error_already_set();
        PyErr_Clear();
        Ref base = get_attr(self, k.base);
        Ref pd_port = get_attr(self, k.pd_port);
        Ref zero = Ref::steal(PyFloat_FromDouble(0.0));
        call_method(base, k.set_udp_timeout, zero);
        try {
            Ref stat = call_method(self, k.get_stat, pd_port);
            data = call_method(self, k.recv, stat, py::handle(Py_True));
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!is_exception(e) || !would_block(e)) {
                call_method(base, k.set_udp_timeout);
                throw;
            }
            data = Ref::steal(PyBytes_FromStringAndSize("", 0));
        } catch (...) {
            call_method(base, k.set_udp_timeout);
            throw;
        }
        call_method(base, k.set_udp_timeout);
    }
    const Py_ssize_t n = PyObject_Size(data.get());
    if (n < 0) throw py::error_already_set();
    Ref size = Ref::steal(PyLong_FromSsize_t(n));
    return Ref::steal(PyTuple_Pack(2, size.get(), data.get())).object();
}

// _processTMG(self, data, stat, confCode=None, wait=0.001, raiseErr=True, errStr=None, iodd=None, retPort=None,
// noLock=False): the refresh when due, then the base driver's exchange, which always returns the port.
py::object ipm_process(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    const bool no_lock = truthy(a[9]);
    if (no_lock) {
        // The caller holds the shared lock: the refresh must not take it again.
        Ref lock = get_attr(self, k.comm_lock);
        IpLinkHeldScope held(lock.handle());
        call_method(self, k.check_refresh);
    } else {
        call_method(self, k.check_refresh);
    }
    Ref base = get_attr(self, k.base);
    Ref address = get_attr(self, k.address);
    PyObject* argv[] = {base.get(), address.get(), a[1].ptr(), a[2].ptr(), a[3].ptr(), a[4].ptr(), a[5].ptr(),
                        a[6].ptr(), a[7].ptr(),  Py_True,        a[9].ptr()};
    return Ref::steal(PyObject_VectorcallMethod(k.process, argv, 11, nullptr)).object();
}

// _processTMGmsg(self, ret, confCode, retPort=None)
py::object ipm_process_msg(Args& a) {
    Ref base = get_attr(a[0], ipm_k().base);
    return call_method(base, ipm_k().process_msg, a[1], a[2], py::handle(Py_True)).object();
}

// _sendTMGdata(self, data, wait=0)
py::object ipm_send_data(Args& a) {
    const IpmNames& k = ipm_k();
    Ref base = get_attr(a[0], k.base);
    Ref address = get_attr(a[0], k.address);
    call_method(base, k.send_data, address, a[1], a[2]);
    return py::none();
}

// _recvTMG(self, stat, readStream=False): the datagram, without its sender.
py::object ipm_recv(Args& a) {
    const IpmNames& k = ipm_k();
    Ref base = get_attr(a[0], k.base);
    Ref address = get_attr(a[0], k.address);
    Ref r = call_method(base, k.recv, address, a[1], a[2]);
    return item(r, 0);
}

// ---------------------------------------------------------------- device driver

void require_master(py::handle master) {
    if (!truthy(call_method(master, ipm_k().connected, {}))) raise(halvix_attr("MasterNotConnectedException")());
}

void require_connected(py::handle self) {
    if (!truthy(getattr(self, ipm_k().connected_flag))) raise(halvix_attr("NotConnectedException")());
}

// TmgIp(master, port, iodd)
py::object ipdev_init(Args& a) {
    py::handle self = a[0];
    require_master(a[1]);
    setattr(self, ipm_k().dev_ident, py::none());
    call(base_module().attr("Kavrel").attr("__init__"), {self, a[1], a[2], a[3]});
    return py::none();
}

// connect(self, options=None, iodd=None)
py::object ipdev_connect(Args& a) {
    py::handle self = a[0], iodd = a[2];
    const IpmNames& k = ipm_k();
    py::object master = getattr(self, k.master);
    require_master(master);
    const double t0 = wall_seconds();
    call_method(self, k.read_page1, {});
    call_method(registry(), "addPort", {getattr(master, k.address), getattr(self, k.port), self});
    setattr(self, k.connected_iodd, iodd);
    Ref dt = Ref::steal(PyFloat_FromDouble(wall_seconds() - t0));
    Ref lock = get_attr(master, k.thread_lock);
    with_lock(lock, [&] {
        Ref stat = get_attr(self, k.stat);
        Ref duration = get_attr(stat, k.connect_duration);
        return call_method(duration, k.add, {dt});
    });
    setattr(self, k.connected_flag, py::bool_(true));
    return getattr(self, k.connected_flag);
}

// disconnect(self, options=None, iodd=None)
py::object ipdev_disconnect(Args& a) {
    py::handle self = a[0], options = a[1], iodd = a[2];
    const IpmNames& k = ipm_k();
    py::object master = getattr(self, k.master);
    py::object port = getattr(self, k.port);
    call_method(master, k.disconnect_default, {port, options, py::bool_(false), iodd});
    call_method(registry(), "removePort", {getattr(master, k.address), port, py::none()});
    setattr(self, k.connected_flag, py::bool_(false));
    setattr(self, k.connected_iodd, py::none());
    return py::none();
}

// read(self, index, subIdx=0, simAccessRightsCheck=True, data=None)
py::object ipdev_read(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    require_connected(self);
    Ref master = get_attr(self, k.master);
    Ref port = get_attr(self, k.port), stat = get_attr(self, k.stat), iodd = get_attr(self, k.iodd);
    PyObject* argv[] = {master.get(), port.get(), a[1].ptr(), a[2].ptr(), stat.get(), iodd.get()};
    return Ref::steal(PyObject_VectorcallMethod(k.read, argv, 6, nullptr)).object();
}

// write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)
py::object ipdev_write(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    require_connected(self);
    Ref master = get_attr(self, k.master);
    Ref port = get_attr(self, k.port), stat = get_attr(self, k.stat), iodd = get_attr(self, k.iodd);
    PyObject* argv[] = {master.get(), port.get(), a[1].ptr(), a[2].ptr(), a[3].ptr(), stat.get(), iodd.get()};
    return Ref::steal(PyObject_VectorcallMethod(k.write, argv, 7, nullptr)).object();
}

// setWriteProcessDataValid(self, pdValid)
py::object ipdev_pd_valid(Args& a) {
    const IpmNames& k = ipm_k();
    Ref master = get_attr(a[0], k.master);
    Ref port = get_attr(a[0], k.port);
    return call_method(master, k.pd_valid, port, a[1]).object();
}

// _updateTimeout(self, minTimeout): the shared socket's time-out only grows.
py::object ipdev_update_timeout(Args& a) {
    const IpmNames& k = ipm_k();
    py::object base = getattr(a[0], k.base);
    if (compare(a[1], getattr(base, k.udp_timeout), Py_GT)) {
        Ref options = Ref::steal(PyDict_New());
        if (PyDict_SetItemString(options.get(), "timeout", a[1].ptr()) < 0) throw py::error_already_set();
        call_method(base, k.refresh_options, {options});
    }
    return py::none();
}

// __repr__(self)
py::object ipdev_repr(Args& a) {
    py::handle self = a[0];
    const IpmNames& k = ipm_k();
    py::object master = getattr(self, k.master);
    const bool locked = truthy(call_method(getattr(master, k.thread_lock), k.locked, {}));
    if (!truthy(call_method(master, k.is_valid, {}))) {
        py::dict report;
        report["Kavrel"] = "invalid";
        return json(report);
    }
    py::object port = getattr(self, k.port);
    if (!locked) {
        py::object info = getattr(master, k.master_info);
        if (none(info) || !truthy(info)) call_method(master, k.get_master_info, {});
        py::object ident = getattr(self, k.dev_ident);
        if (none(ident) || !truthy(ident)) {
            Ref got = Ref::from(call_method(master, k.get_device_info, {port}));
            set_attr(self, k.dev_ident, got);
        }
    }
    // A port without a mode entry (the port count not read yet) shows its mode as undefined.
    py::object mode = py::str("undefined");
    py::object modes = getattr(master, k.port_modes);
    if (PyLong_Check(port.ptr()) && compare(port, py::int_(0), Py_GE)) {
        PyObject* entry = PyObject_GetItem(modes.ptr(), port.ptr());
        if (entry) {
            Ref held = Ref::steal(entry);
            mode = steal_or_throw(PyObject_Str(held.get()));
        } else if (PyErr_ExceptionMatches(PyExc_IndexError) || PyErr_ExceptionMatches(PyExc_KeyError)) {
            PyErr_Clear();
        } else {
            throw py::error_already_set();
        }
    }
    py::dict inner;
    inner["address"] = getattr(master, k.address);
    inner["port"] = port;
    inner["driverInfo"] = undef(call_method(getattr(self, k.base), k.get_driver_info, {}));
    inner["masterInfo"] = undef(getattr(master, k.master_info));
    inner["mode"] = mode;
    inner["connected"] = call_method(self, k.connected, {});
    inner["deviceInfo"] = undef(getattr(self, k.dev_ident));
    py::dict report;
    report["Kavrel"] = inner;
    return json(report);
}

}  // namespace ip_master

void add_tmg_ip_master_ops(OpBodies& b) {
    using namespace ip_master;
    b["__init__"] = ip_master::init;
    b["connect"] = ip_master::ipm_connect;
    b["connected"] = [](Args& a) -> py::object { return getattr(a[0], ipm_k().connected_flag); };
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
    b["_sendTMGdata"] = ip_master::ipm_send_data;
    b["_recvTMG"] = ip_master::ipm_recv;
    b["__repr__"] = ip_master::ipm_repr;
}

void add_tmg_ip_device_ops(OpBodies& b) {
    using namespace ip_master;
    b["__init__"] = ip_master::ipdev_init;
    b["connected"] = [](Args& a) -> py::object { return getattr(a[0], ipm_k().connected_flag); };
    b["connect"] = ip_master::ipdev_connect;
    b["disconnect"] = ip_master::ipdev_disconnect;
    b["read"] = ip_master::ipdev_read;
    b["write"] = ip_master::ipdev_write;
    b["setWriteProcessDataValid"] = ip_master::ipdev_pd_valid;
    b["_updateTimeout"] = ip_master::ipdev_update_timeout;
    b["__repr__"] = ip_master::ipdev_repr;
}

}  // namespace tv::tmg
