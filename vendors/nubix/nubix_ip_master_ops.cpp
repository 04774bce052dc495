// The Nubix IP master driver: connect and its check, the connection refresh, ISDU and page-1 reads,
// process data and streaming, all through the base driver's command exchange.
#include "vendors/nubix/nubix_ip_ops.hpp"
#include "vendors/nubix/nubix_ip_wire.hpp"
#include "vendors/nubix/nubix_state.hpp"

#include "common/family/attr_site.hpp"
#include "common/family/link_lock.hpp"
#include "common/family/port_stat.hpp"

#include "vendors/module/util.hpp"

#include <cstdio>

namespace tv::nubix {

using namespace family;

namespace ip_master {

namespace py = pybind11;
using namespace ip_common;

Ref call0(py::handle self, const char* name) { return Ref::from(call_method(self, attr_name(name))); }

Ref empty_bytes() { return Ref::steal(PyBytes_FromStringAndSize(nullptr, 0)); }

// A member of the master's holder, or the read by name where it holds none.
Ref held_of(py::handle self, held::IpMaster member) { return held::ip_master().read(self, member); }
// The same of its base driver.
Ref base_held(py::handle base, held::IpBase member) { return held::ip_base().read(base, member); }

Ref base_of(py::handle self) { return held_of(self, held::kIpBaseDrv); }
Ref address_ref(py::handle self) { return held_of(self, held::kIpAddress); }

// `self.baseDrv.<op>(self.address, args...)`.
Ref forward(py::handle self, const char* op, std::initializer_list<py::handle> args, PyObject* kwnames = nullptr) {
    Ref base = base_of(self), address = address_ref(self);
    std::vector<PyObject*> argv{base.get(), address.get()};
    for (py::handle h : args) argv.push_back(h.ptr());
    size_t npos = argv.size();
    if (kwnames) npos -= static_cast<size_t>(PyTuple_GET_SIZE(kwnames));
    return Ref::steal(PyObject_VectorcallMethod(attr_name(op), argv.data(), npos, kwnames));
}

Ref stat_of(py::handle self, py::handle port) { return family::port_stat(self, port, held::ip_master()); }

Ref write_cmd(py::handle self, int cmd, py::handle stat, py::handle value, bool noLock) {
    Ref c = int_ref(cmd);
    return call_method(self, attr_name("_writeCmd"), c.handle(), stat, value, flag(noLock));
}

// `self._writeCmdEx(...)`: while it is the master's own, straight to the base driver's.
Ref write_cmd_ex(py::handle self, int cmd, py::handle stat, py::handle value, bool noLock, py::handle rwIsdu,
                 py::handle retries) {
    static OwnSite site("_writeCmdEx");
    static PyObject* impl = nullptr;
    if (!impl) impl = own_function(vclass("NubixIpMasterDriver").handle(), attr_name("_writeCmdEx"));
    Ref c = int_ref(cmd);
    if (site.is_own(self, impl)) {
        Ref base = base_of(self), address = address_ref(self);
        return ip_link::base_write_cmd_ex(base.handle(), address.handle(), c.handle(), stat, value, noLock, rwIsdu,
                                          retries);
    }
    return call_method(self, attr_name("_writeCmdEx"), c.handle(), stat, value, flag(noLock), rwIsdu, retries);
}

std::string address_text(py::handle self) { return address_of(self); }

// ---- construction, connect, disconnect ----

py::object init(Args& a) {
    py::handle self = a[0], baseDrv = a[1], target = a[2], connect = a[4];
    Ref options = none(a[3]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[3]);
    {
        Ref core = vclass("NubixMasterDriver");
        Ref init = attr(core.handle(), "__init__");
        Ref zero = int_ref(0);
        call(init.handle(), {self, baseDrv, target, options.handle(), connect, zero.handle()});
    }
    {
        Ref ip = vclass("IpMasterDriver");
        Ref init = attr(ip.handle(), "__init__");
        call(init.handle(), {self, baseDrv, target, options.handle(), connect});
    }
    set(self, "_refreshConnTimer", Py_None);
    set(self, "_sendConnectRot", int_ref(1).handle());
    set(self, "_streamReqCnt", int_ref(0).handle());
    Ref address = address_ref(self);
    {
        Ref times = base_held(baseDrv, held::kLastConnTime);
        Ref now = float_ref(wall_seconds());
        dict_set(times.handle(), address.handle(), now.handle());
    }
    {
        Ref key = text("connectRetries");
        Ref given = dict_get(options.handle(), key.handle());
        long long n = 3;
        if (given) {
            Ref v = Ref::steal(PyNumber_Long(given.get()));
            n = int_of(v.handle(), "connectRetries");
        }
        set(self, "_retries", int_ref(n <= 1 ? 1 : n).handle());
    }
    // Datagrams of this master are taken from now on, while it is being built.
    Ref opening = base_held(baseDrv, held::kOpeningMasters);
    if (PySet_Add(opening.get(), address.get()) < 0) throw py::error_already_set();
    struct Opening {
        PyObject* set;
        PyObject* address;
        ~Opening() {
            if (python_usable() && PySet_Discard(set, address) < 0) PyErr_Clear();
        }
    } opened{opening.get(), address.get()};
    finish_master_init(self, options, is_true(connect), address);
    return py::none();
}

// The master cycle time may raise the shared time-out before the master counts as connected.
void raise_timeout(py::handle self, py::handle address) {
    Ref zero = int_ref(0), two = int_ref(2);
    Ref byte = call_method(self, attr_name("read"), zero.handle(), zero.handle(), two.handle());
    const Bytes b = bytes_of(byte.handle(), "cycle time");
    if (b.empty()) throw Error("DriverException", "Failed command 0x1: empty reply");
    Ref kavrel = vclass("Kavrel");
    Ref first = int_ref(b[0]);
    Ref parsed = call_method(kavrel.handle(), attr_name("parseCycleTimeMs"), first.handle());
    Ref ms = Ref::steal(PySequence_GetItem(parsed.get(), 0));
    // A byte without a cycle time (0) leaves the time-out as it is.
    const double cycle = ms.is_none() ? 0.0 : PyFloat_AsDouble(ms.get());
    if (cycle == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const double minTimeout = cycle / 1000.0 * 232.0;
    Ref base = base_of(self);
    Ref current = base_held(base, held::kUdpTimeout);
    const double now = PyFloat_AsDouble(current.get());
    if (now == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (minTimeout > now) {
        Ref name = call0(self, "driverName");
        Ref t = float_ref(minTimeout);
        log_at(LOG_INFO, "info", "%s %s: Increasing timeout to %.1f s (master cycle time %s ms)",
               {name.handle(), address, t.handle(), ms.handle()});
        set(base.handle(), "_udpTimeout", t.handle());
        call0(base.handle(), "setUdpTimeout");
    }
}

py::object connect(Args& a) {
    py::handle self = a[0];
    IpConnect how;
    how.connect_cmd = true;
    // A failed connect leaves no active registration behind; this master keeps no event timer.
    how.event_timer = false;
    how.unchecked = [&](py::handle address) { raise_timeout(self, address); };
    how.done = [&](py::handle) { call0(self, "_startConnRefresh"); };
    ip_master_connect(self, a[1], is_true(a[2]), is_true(a[3]), how);
    return py::none();
}

py::object disconnect(Args& a) {
    py::handle self = a[0];
    IpDisconnect how;
    how.released = [&](py::handle) { call0(self, "_stopConnRefresh"); };
    ip_master_disconnect(self, a[1], a[2], a[3], a[4], how);
    return py::none();
}

py::object get_iodd_master_bridge(py::handle self) {
    const long long retries = int_of(held_of(self, held::kRetries).handle(), "_retries");
    Ref base = base_of(self), address = address_ref(self);
    Ref result;
    for (long long i = 0; i < retries; ++i) {
        result = call_method(base.handle(), attr_name("discover"), address.handle());
        if (is_true(result.handle())) return std::move(result).object();
    }
    throw Error("DriverException", "Failed to get master for " + loose_text(address.handle()) +
                                       ". Please reboot master or increase connectRetries parameter (actual: " +
                                       std::to_string(retries) + ")");
}

// ---- connection refresh ----

Ref comm_lock(py::handle self) { return held_of(self, held::kCommThreadLock); }

bool has_socket(py::handle base) { return !base_held(base, held::kUdp).is_none(); }

py::object send_connect_cmd(py::handle self, py::handle timeout) {
    Ref base = base_of(self);
    if (!has_socket(base)) return py::bool_(false);
    Ref lock = comm_lock(self);
    Ref payload = family::link_turn_locked(lock.handle(), [&]() -> Ref {
        // The base driver may have been closed while this waited for the link.
        if (!has_socket(base)) return Ref::borrow(Py_False);
        if (!none(timeout)) call_method(base.handle(), attr_name("setUdpTimeout"), timeout);
        Ref got;
        Ref failure;
        try {
            Ref rot = held_of(self, held::kSendConnectRot);
            const long long r = int_of(rot.handle(), "_sendConnectRot");
            const uint8_t v = static_cast<uint8_t>(r);
            Ref val = bytes_ref(ByteSpan(&v, 1));
            got = write_cmd(self, 1, Py_None, val.handle(), true);
            set(self, "_sendConnectRot", int_ref(r + 1 > 16 ? 1 : r + 1).handle());
        } TV_PASS_THREAD_EXIT catch (...) {
            failure = caught_exception();
        }
        // The usual time-out goes back on the socket, unless a close has taken the socket meanwhile.
        if (!none(timeout) && has_socket(base)) call0(base.handle(), "setUdpTimeout");
        if (failure) raise_caught(std::move(failure));
        return got;
    });
    if (!is_true(payload.handle())) return py::bool_(false);
    Ref times = base_held(base, held::kLastConnTime), address = address_ref(self);
    Ref now = float_ref(wall_seconds());
    dict_set(times.handle(), address.handle(), now.handle());
    return py::bool_(true);
}

double seconds(py::handle v, const char* what) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    (void)what;
    return d;
}

py::object check_refresh(py::handle self) {
    Ref base = base_of(self), address = address_ref(self);
    Ref times = base_held(base, held::kLastConnTime);
    Ref last = dict_get(times.handle(), address.handle());
    const double dt = wall_seconds() - (last ? seconds(last.handle(), "lastConnTime") : 0.0);
    Ref timeout = base_held(base, held::kUdpTimeout);
    const double repDt = seconds(timeout.handle(), "_udpTimeout") < 5.0 ? 2.1 : 10.0;
    if (dt < repDt) return py::none();
    {
        Ref d = float_ref(dt);
        log_at(LOG_DEBUG, "debug", "nubix-IP: %s: sending connection refresh (%.1f s)", {address.handle(), d.handle()});
    }
    Ref failure;
    try {
        Ref t = float_ref(0.1);
        Ref kw = Ref::borrow(kw_names({"timeout"}));
        call_method(self, attr_name("_sendConnectCmd"), {t.handle()}, kw.handle());
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = caught_exception();
    }
    if (!failure) return py::none();
    // A socket error or an error reply ends only this refresh, never the timer; so does any failure once the
    // base driver has been closed meanwhile.
    Ref drv = Ref::from(halvix_attr("DriverException"));
    const bool error_reply = PyErr_GivenExceptionMatches(failure.get(), drv.get());
    if (!error_reply && !PyErr_GivenExceptionMatches(failure.get(), PyExc_OSError)) {
        if (!PyErr_GivenExceptionMatches(failure.get(), PyExc_Exception) || has_socket(base))
            raise_caught(std::move(failure));
        return py::none();
    }
    if (error_reply) {
        Ref why = Ref::steal(PyObject_Str(failure.get()));
        log_at(LOG_DEBUG, "debug", "nubix-IP: %s: connection refresh failed: %s", {address.handle(), why.handle()});
    }
    return py::none();
}

py::object start_refresh(py::handle self) {
    Ref address = address_ref(self);
    if (logs(LOG_DEBUG)) {
        Ref line = text("Start connection refresh timer: " + loose_text(address.handle()));
        log_at(LOG_DEBUG, "debug", "%s", {line.handle()});
    }
    Ref cls = Ref::from(py::module_::import("tarnvik.base.Halvix").attr("RepeatTimer"));
    Ref name = text("connection timer");
    Ref period = float_ref(1.5);
    Ref cb = attr(self, "_checkRefreshConnection");
    Ref timer = call(cls.handle(), name.handle(), period.handle(), cb.handle());
    set(timer.handle(), "daemon", Py_True);
    set(self, "_refreshConnTimer", timer.handle());
    cancel_before_exit(timer.handle());
    call0(timer.handle(), "start");
    return py::none();
}

py::object stop_refresh(py::handle self) {
    Ref timer = held_of(self, held::kRefreshConnTimer);
    if (timer.is_none()) return py::none();
    Ref address = address_ref(self);
    if (logs(LOG_DEBUG)) {
        Ref line = text("Stop connection refresh timer: " + loose_text(address.handle()));
        log_at(LOG_DEBUG, "debug", "%s", {line.handle()});
    }
    set(self, "_refreshConnTimer", Py_None);
    forget_before_exit(timer.handle());
    call0(timer.handle(), "cancel");
    return py::none();
}

// ---- ISDU, page 1, process data ----

py::object read(Args& a) {
    py::handle self = a[0], port = a[1], index = a[2], sub = a[3];
    const bool noLock = is_true(a[6]);
    Ref stat = Ref::borrow(a[4]);
    if (none(a[4]) || !is_true(a[4])) stat = stat_of(self, port);
    const long long idx = int_of(index, "index");
    const long long si = int_of(sub, "subIdx");
    if (idx < 0 || idx > 0xFFFF) throw Error("OverflowError", "index out of range 0..65535");
    if (si < 0 || si > 0xFF) throw Error("OverflowError", "subIdx out of range 0..255");
    if (idx == 0) {
        const std::size_t want = si == 0 ? 16 : 1;
        Bytes page;
        // A master that answers without data makes no progress: the read fails instead of looping.
        for (int round = 0; page.size() < want; ++round) {
            const long long start = si + static_cast<long long>(page.size());
            if (start > 0xFF) throw Error("OverflowError", "page-1 address out of range 0..255");
            const uint8_t b = static_cast<uint8_t>(start);
            Ref val = bytes_ref(ByteSpan(&b, 1));
            Ref got = write_cmd(self, 1, stat.handle(), val.handle(), noLock);
            const Bytes part = bytes_of(got.handle(), "page 1");
            if (part.empty()) throw Error("DriverException", "Failed command 0x1: empty reply");
            page.insert(page.end(), part.begin(), part.end());
        }
        page.resize(want);
        return to_bytes(page);
    }
    Bytes payload{static_cast<uint8_t>(idx & 0xFF), static_cast<uint8_t>(idx >> 8), static_cast<uint8_t>(si), 1, 0, 0};
    Ref val = bytes_ref(payload);
    Ref rw = Ref::steal(PyTuple_Pack(3, index.ptr(), sub.ptr(), a[5].ptr()));
    return write_cmd_ex(self, 4, stat.handle(), val.handle(), noLock, rw.handle(), Py_None).object();
}

py::object write(Args& a) {
    py::handle self = a[0], port = a[1], index = a[2], sub = a[3];
    Ref stat = Ref::borrow(a[5]);
    if (none(a[5]) || !is_true(a[5])) stat = stat_of(self, port);
    const long long idx = int_of(index, "index");
    const long long si = int_of(sub, "subIdx");
    if (idx < 0 || idx > 0xFFFF) throw Error("OverflowError", "index out of range 0..65535");
    if (si < 0 || si > 0xFF) throw Error("OverflowError", "subIdx out of range 0..255");
    const Bytes data = bytes_of(a[4], "data");
    if (data.size() > 247) throw Error("OverflowError", "data longer than 247 bytes");
    Bytes payload{static_cast<uint8_t>(idx & 0xFF), static_cast<uint8_t>(idx >> 8), static_cast<uint8_t>(si), 0, 0,
                  static_cast<uint8_t>(data.size())};
    payload.insert(payload.end(), data.begin(), data.end());
    Ref val = bytes_ref(payload);
    Ref rw = Ref::steal(PyTuple_Pack(3, index.ptr(), sub.ptr(), a[6].ptr()));
    Ref got = write_cmd_ex(self, 4, stat.handle(), val.handle(), false, rw.handle(), Py_None);
    return py::int_(!got.is_none() && is_true(got.handle()) ? 1 : 0);
}

py::object read_pd(py::handle self) {
    Ref base = base_of(self), address = address_ref(self);
    Ref pdIn = base_held(base, held::kPdIn);
    Ref v = dict_get(pdIn.handle(), address.handle());
    if (!v) return py::none();
    return std::move(v).object();
}

py::object write_pd(py::handle self, py::handle pdOut, py::handle stat) {
    const Bytes data = bytes_of(pdOut, "pdOut");
    if (data.size() > 251) throw Error("OverflowError", "process data longer than 251 bytes");
    Bytes payload{0, static_cast<uint8_t>(data.size())};
    payload.insert(payload.end(), data.begin(), data.end());
    Ref val = bytes_ref(payload);
    Ref got = write_cmd(self, 6, stat, val.handle(), false);
    return py::int_(is_true(got.handle()) ? 1 : 0);
}

py::object set_pd_valid(py::handle self, py::handle port, py::handle valid) {
    Ref stat = stat_of(self, port);
    const uint8_t v = !none(valid) && is_true(valid) ? 0x98 : 0x99;
    Ref val = bytes_ref(ByteSpan(&v, 1));
    Ref got = write_cmd(self, 8, stat.handle(), val.handle(), false);
    return py::int_(is_true(got.handle()) ? 1 : 0);
}

// ---- streaming ----

py::object stream_start(Args& a) {
    py::handle self = a[0];
    Ref spec = call0(self, "getStreamingSpec");
    Ref minDt = Ref::steal(PySequence_GetItem(spec.get(), 0));
    Ref scale = Ref::steal(PySequence_GetItem(spec.get(), 1));
    Ref maxDt = Ref::steal(PySequence_GetItem(spec.get(), 2));
    Ref minTimed = Ref::steal(PySequence_GetItem(spec.get(), 3));
    Ref setup = call_method(self, attr_name("_checkStreamSetup"), a[2], scale.handle(), minDt.handle(), maxDt.handle(),
                            minTimed.handle(), a[3]);
    Ref dt = Ref::steal(PySequence_GetItem(setup.get(), 0));
    Ref sc = Ref::steal(PySequence_GetItem(setup.get(), 1));
    Ref timed = Ref::steal(PySequence_GetItem(setup.get(), 2));
    Ref dtMs = Ref::steal(PyNumber_Multiply(dt.get(), sc.get()));
    if (is_true(timed.handle())) {
        Ref code = int_ref(-1);
        return py::make_tuple(std::move(code).object(), std::move(dtMs).object());
    }
    set(self, "_streamReqCnt", int_ref(0).handle());
    call0(self, "clearStreamBuffer");
    Ref base = base_of(self), address = address_ref(self);
    {
        Ref times = base_held(base, held::kPdSampleTime);
        dict_set(times.handle(), address.handle(), dtMs.handle());
        Ref discard = base_held(base, held::kStreamDiscard);
        Ref zero = int_ref(0);
        dict_set(discard.handle(), address.handle(), zero.handle());
    }
    call0(self, "_sendConnectCmd");
    Ref code = int_ref(0);
    return py::make_tuple(std::move(code).object(), std::move(dtMs).object());
}

py::object stream_stop(py::handle self) {
    Ref base = base_of(self), address = address_ref(self);
    Ref discard = base_held(base, held::kStreamDiscard);
    Ref d = dict_get(discard.handle(), address.handle());
    if (d) {
        if (PyObject_DelItem(discard.get(), address.get()) < 0) throw py::error_already_set();
        Ref times = base_held(base, held::kPdSampleTime);
        if (PyObject_DelItem(times.get(), address.get()) < 0) throw py::error_already_set();
    }
    return py::none();
}

// One queued sample, or a null Ref when the queue is empty.
Ref take_sample(py::handle queue) {
    Ref empty = call0(queue, "empty");
    if (is_true(empty.handle())) return {};
    try {
        return call0(queue, "get_nowait");
    } catch (py::error_already_set& e) {
        Ref qmod = Ref::from(py::module_::import("queue").attr("Empty"));
        if (e.matches(qmod.get())) return {};
        throw;
    }
}

py::object result_of(Ref data) {
    const Py_ssize_t n = PyObject_Length(data.get());
    if (n < 0) throw py::error_already_set();
    Ref count = int_ref(n);
    return py::make_tuple(std::move(count).object(), std::move(data).object());
}

py::object has_data(py::handle self) {
    Ref queue = call0(self, "getStreamBuffer");
    if (Ref s = take_sample(queue.handle())) return result_of(std::move(s));
    Ref zero = int_ref(0);
    Ref stat = stat_of(self, zero.handle());
    Ref base = base_of(self);
    {
        Ref shortTimeout = float_ref(0.03);
        call_method(base.handle(), attr_name("setUdpTimeout"), shortTimeout.handle());
    }
    Ref data;
    try {
        Ref cnt = held_of(self, held::kStreamReqCnt);
        const long long c = int_of(cnt.handle(), "_streamReqCnt");
        if (c <= 0) {
            set(self, "_streamReqCnt", int_ref(3).handle());
            try {
                Ref empty = empty_bytes(), one = int_ref(1);
                write_cmd_ex(self, ip_wire::STREAM_REQUEST, stat.handle(), empty.handle(), true, Py_None, one.handle());
            } catch (py::error_already_set& e) {
                if (!is_timeout(e)) throw;
            }
        } else {
            set(self, "_streamReqCnt", int_ref(c - 1).handle());
        }
        data = take_sample(queue.handle());
        if (!data) {
            try {
                Ref address = address_ref(self), one = int_ref(1);
                data = Ref::from(call_method(base.handle(), attr_name("_rcv"),
                                             {address.handle(), stat.handle(), py::handle(Py_None), py::handle(Py_None),
                                              py::handle(Py_True), one.handle()},
                                             kw_names({"rwIsdu", "readStream", "retries"})));
            } catch (py::error_already_set& e) {
                if (!is_timeout(e)) throw;
                data = empty_bytes();
            }
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        call0(base.handle(), "setUdpTimeout");
        throw;
    }
    call0(base.handle(), "setUdpTimeout");
    return result_of(std::move(data));
}

}  // namespace ip_master

void add_nubix_ip_master_ops(Bodies& b) {
    using namespace ip_master;
    b["__init__"] = init;
    b["connect"] = connect;
    b["disconnect"] = disconnect;
    b["read"] = read;
    b["write"] = write;
    b["readProcessData"] = [](Args& a) -> py::object { return read_pd(a[0]); };
    b["writeProcessData"] = [](Args& a) -> py::object { return write_pd(a[0], a[2], a[3]); };
    b["transferProcessData"] = [](Args& a) -> py::object {
        Ref got = call_method(a[0], attr_name("readProcessData"), a[1], a[3]);
        call_method(a[0], attr_name("writeProcessData"), a[1], a[2], a[3]);
        return std::move(got).object();
    };
    b["setWriteProcessDataValid"] = [](Args& a) -> py::object { return set_pd_valid(a[0], a[1], a[2]); };
    b["getMasterInfo"] = [](Args& a) -> py::object {
        Ref minus = int_ref(-1);
        Ref stat = stat_of(a[0], minus.handle());
        Ref info = forward(a[0], "getMasterInfo", {stat.handle()});
        set(a[0], "_masterInfo", info.handle());
        return std::move(info).object();
    };
    b["streamProcessDataStartCmd"] = stream_start;
    b["streamProcessDataStopCmd"] = [](Args& a) -> py::object { return stream_stop(a[0]); };
    b["getIoddMasterBridge"] = [](Args& a) -> py::object { return get_iodd_master_bridge(a[0]); };
    b["disableEventChecking"] = [](Args&) -> py::object { return py::none(); };
    b["enableEventChecking"] = [](Args&) -> py::object { return py::none(); };
    b["_startConnRefresh"] = [](Args& a) -> py::object { return start_refresh(a[0]); };
    b["_stopConnRefresh"] = [](Args& a) -> py::object { return stop_refresh(a[0]); };
    b["_hasData"] = [](Args& a) -> py::object { return has_data(a[0]); };
    b["_checkRefreshConnection"] = [](Args& a) -> py::object { return check_refresh(a[0]); };
    b["_sendConnectCmd"] = [](Args& a) -> py::object { return send_connect_cmd(a[0], a[2]); };
    b["_readCmdStr"] = [](Args& a) -> py::object {
        Ref kw = Ref::borrow(kw_names({"noLock"}));
        return forward(a[0], "_readCmdStr", {a[1], a[2], a[3]}, kw.get()).object();
    };
    b["_writeCmd"] = [](Args& a) -> py::object {
        Ref kw = Ref::borrow(kw_names({"noLock"}));
        return forward(a[0], "_writeCmd", {a[1], a[2], a[3], a[4]}, kw.get()).object();
    };
    b["_writeCmdEx"] = [](Args& a) -> py::object {
        Ref kw = Ref::borrow(kw_names({"noLock", "rwIsdu", "retries"}));
        return forward(a[0], "_writeCmdEx", {a[1], a[2], a[3], a[4], a[5], a[6]}, kw.get()).object();
    };
}

}  // namespace tv::nubix
