// The ifm IP family: comm mixin, base driver (options, pool, HTTP exchange, request operations), master driver
// (construction, connection, call-back addresses) and the per-port device driver.
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/module/util.hpp"

#include <cstring>
#include <optional>

namespace tv::ifm {

using namespace family;

namespace ip_family {

constexpr const char* family_name = "ifm-IP";

Ref cls_of(const char* name) { return Ref::from(vendors::vm().attr(name)); }

Ref fw(const char* name) { return framework_class(name); }


void run_init(Ref cls, std::initializer_list<py::handle> args) {
    Ref init = get_attr(cls, attr_name("__init__"));
    call(init.handle(), args);
}

[[noreturn]] void fail(const std::string& text) { throw Error("DriverException", text); }

[[noreturn]] void raise_named(const char* name) {
    Ref cls = Ref::from(halvix_attr(name));
    Ref exc = call(cls);
    raise(exc);
}

Ref new_dict() { return Ref::steal(PyDict_New()); }

void set_item(py::handle mapping, py::handle key, py::handle value) {
    if (PyObject_SetItem(mapping.ptr(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
}

// `mapping.get(key)` for a dict-like `mapping`; null when absent.
Ref lookup(py::handle mapping, const char* key) {
    Ref k = text_ref(key);
    Ref v = call_method(mapping, attr_name("get"), k);
    if (v.is_none()) return Ref();
    return v;
}

void log_to(const char* level, const char* fmt, std::initializer_list<py::handle> values) {
    Ref logger = registry_logger();
    if (!logger || logger.is_none()) return;
    Ref f = text_ref(fmt);
    std::vector<PyObject*> argv{logger.get(), f.get()};
    for (py::handle v : values) argv.push_back(v.ptr());
    Ref::steal(PyObject_VectorcallMethod(attr_name(level), argv.data(), argv.size(), nullptr));
    if (PyErr_Occurred()) throw py::error_already_set();
}

// The request text with the credentials masked, for the log.
std::string masked_request(std::string text) {
    static const std::string key = "\"auth\":";
    std::size_t at = text.find(key);
    while (at != std::string::npos) {
        std::size_t end = at + key.size();
        if (end < text.size() && text[end] == '{') {
            std::size_t close = text.find('}', end);
            end = close == std::string::npos ? text.size() : close + 1;
        } else {
            while (end < text.size() && text[end] != ',' && text[end] != '}') ++end;
        }
        const std::string mask = "\"auth\":\"***\"";
        text.replace(at, end - at, mask);
        at = text.find(key, at + mask.size());
    }
    return text;
}

bool matches_urllib3(py::error_already_set& e, const char* name) {
    Ref cls = Ref::from(py::module_::import("urllib3.exceptions").attr(name));
    return e.matches(cls.handle());
}

// ---------------------------------------------------------------- base driver

// refreshOptions(self, options)
py::object refresh_options(Args& a) {
    py::handle self = a[0];
    Ref options = none(a[1]) ? new_dict() : Ref::from(py::reinterpret_borrow<py::object>(a[1]));
    {
        Ref iodd = fw("IoddBaseDriver");
        call_method(iodd, attr_name("refreshOptions"), self, options);
        Ref eth = fw("EthBaseDriver");
        call_method(eth, attr_name("refreshOptions"), self, options);
    }
    Ref timeout;
    if (Ref old = lookup(options, "httpTimeout")) {
        Ref logger = registry_logger();
        if (logger && !logger.is_none()) {
            Ref msg = text_ref("'httpTimeout': use 'timeout' instead.");
            call_method(logger, attr_name("deprecated"), msg);
        }
        timeout = std::move(old);
    }
    if (Ref t = lookup(options, "timeout")) timeout = std::move(t);
    auto as_int = [](const Ref& v) { return Ref::steal(PyNumber_Long(v.get())) ; };
    auto set_int = [&](const char* key, const char* member) {
        if (Ref v = lookup(options, key)) {
            Ref n = as_int(v);
            if (!n) throw py::error_already_set();
            set_attr(self, attr_name(member), n);
        }
    };
    set_int("eventListenerPort", "_eventListenPort");
    set_int("maxConnections", "_maxConnections");
    set_int("eventListenerMaxConnections", "_eventListenerMaxConnections");
    if (Ref v = lookup(options, "discoverTimeout")) {
        Ref cls = cls_of("IfmIpBaseDriver");
        set_attr(cls, attr_name("_discoverTimeout"), v);
    }
    set_int("maxNumParallelDiscoveries", "_maxNumParallelDiscoveries");
    if (Ref v = lookup(options, "smobEnabled")) set_attr(self, attr_name("_smobEnabled"), flag(is_true(v)));
    if (Ref v = lookup(options, "timersEnabled")) {
        Ref seq = Ref::steal(PySequence_Tuple(v.get()));
        if (!seq) throw py::error_already_set();
        set_attr(self, attr_name("_timersEnabled"), seq);
    }
    if (timeout) {
        set_attr(self, attr_name("_httpTimeout"), timeout);
        Ref pool = get_attr(self, attr_name("_http"));
        if (!pool.is_none() && is_true(pool)) {
            Ref lock = get_attr(self, attr_name("_threadLock"));
            under_lock(lock, [&] {
                invoke(pool, "clear", {});
                set_attr(self, attr_name("_http"), Py_None);
                Ref size = get_attr(self, attr_name("_maxConnections"));
                return call_method(self, attr_name("initHttp"), size);
            });
        }
    }
    return py::none();
}

// __init__(self, driverPaths=None, options=None, portNumbering=0)
py::object base_init(Args& a) {
    py::handle self = a[0], paths = a[1], numbering = a[3];
    Ref options = none(a[2]) ? new_dict() : Ref::from(py::reinterpret_borrow<py::object>(a[2]));
    set_attr(self, attr_name("_active"), Py_False);
    for (const char* name : {"_eventListenerThreads", "_eventListenerPorts", "_smobListenerPorts", "_timerListenerAdrs",
                             "_smobListenerDtMs", "_timerListenerDtMs"}) {
        Ref d = new_dict();
        set_attr(self, attr_name(name), d);
    }
    {
        Ref iodd = fw("IoddBaseDriver");
        Ref lock = invoke(iodd, "getThreadingLock", {});
        set_attr(self, attr_name("_registryLock"), lock);
    }
    run_init(cls_of("IfmBaseDriver"), {self});
    {
        Ref cls = cls_of("IfmIpBaseDriver");
        Ref reg = driver_registry();
        Ref active = call_method(reg, attr_name("checkBaseDriverActive"), cls);
        if (is_true(active)) fail(std::string(family_name) + " already active.");
    }
    for (const char* name : {"_hasConnErr", "_masterThreadLocks", "_dataStreamBuffer"}) {
        Ref d = new_dict();
        set_attr(self, attr_name(name), d);
    }
    run_init(cls_of("IfmIpCommDriver"), {self});
    Ref ten = float_ref(10.0);
    run_init(fw("HttpBaseDriver"), {self, paths, options, numbering, ten});
    run_init(fw("TcpListenerBaseDriver"), {self, paths, options, numbering, ten});
    set_attr(self, attr_name("_version"), text_ref("1.6.13"));
    set_attr(self, attr_name("_build"), text_ref("0005"));
    set_attr(self, attr_name("_datum"), text_ref("2024/11/21"));
    for (const char* name : {"_lastEventCheckTime", "_eventCheckDisabled"}) {
        Ref d = new_dict();
        set_attr(self, attr_name(name), d);
    }
    set_attr(self, attr_name("_active"), Py_True);
    set_attr(self, attr_name("_smobUseTimer0"), Py_True);
    set_attr(self, attr_name("_cbAdr"), text_ref("/varnelo"));
    set_attr(self, attr_name("_discoverRetries"), int_ref(3));
    set_attr(self, attr_name("_eventListenPort"), int_ref(8080));
    set_attr(self, attr_name("_maxConnections"), int_ref(10));
    set_attr(self, attr_name("_eventListenerMaxConnections"), int_ref(20));
    set_attr(self, attr_name("_smobEnabled"), Py_True);
    {
        Ref one = int_ref(1), two = int_ref(2);
        Ref timers = Ref::steal(PyTuple_Pack(2, one.get(), two.get()));
        set_attr(self, attr_name("_timersEnabled"), timers);
    }
    call_method(self, attr_name("refreshOptions"), options);
    {
        Ref size = get_attr(self, attr_name("_maxConnections"));
        call_method(self, attr_name("initHttp"), size);
    }
    Ref reg = driver_registry();
    call_method(reg, attr_name("addBaseDriver"), self);
    return py::none();
}

// getMasterInfo(self, address, stat, noLock=False)
py::object base_master_info(Args& a) {
    py::handle self = a[0], address = a[1], stat = a[2], no_lock = a[3];
    // The address becomes a URL: refused before it names a lock or a time stamp.
    require_concat_text(address);
    Ref send = get_attr(self, attr_name("_sendRcv"));
    Ref minus_one = int_ref(-1);
    Ref tree = invoke(self, "_getTree", {address, send, stat, py::handle(Py_None), minus_one, no_lock});
    Ref info = master_info(address, tree, send, stat, no_lock);
    call_method(self, attr_name("_registerMasterIp"), address);
    return std::move(info).object();
}

// discover(self, address=None, options=None, match=None)
py::object base_discover(Args& a) {
    Ref http = fw("HttpBaseDriver");
    Ref prefix = text_ref("00:02:01:");
    return invoke(http, "discover", {a[0], a[1], a[2], a[3], prefix}).object();
}

// discoveryBlink(self, target)
py::object base_blink(Args& a) {
    py::handle self = a[0];
    Ref iodd = fw("IoddBaseDriver");
    Ref address = call_method(iodd, attr_name("_targetToAddress"), a[1]);
    Ref minus_one = int_ref(-1);
    Ref stat = call_method(self, attr_name("_getStat"), address, minus_one);
    Ref adr = text_ref("firmware/signal");
    call_method(self, attr_name("_getTlg"), address, adr, stat);
    return py::none();
}

// getMaster(self, target, options=None, connect=False)
py::object base_get_master(Args& a) {
    py::handle self = a[0], target = a[1], connect = a[3];
    Ref options = call_method(self, attr_name("getOptions"), a[2]);
    Ref cls = cls_of("IfmIpMasterDriver");
    try {
        return call(cls.handle(), {self, target, options.handle(), connect});
    } catch (py::error_already_set& e) {
        Ref gai = Ref::from(py::module_::import("socket").attr("gaierror"));
        Ref bad_json = Ref::from(py::module_::import("json").attr("JSONDecodeError"));
        bool mapped = matches_urllib3(e, "RequestError") || matches_urllib3(e, "ConnectTimeoutError") ||
                      matches_urllib3(e, "NameResolutionError") || e.matches(bad_json.handle()) ||
                      e.matches(gai.handle());
        // A JSON reply that does not decode is a ValueError; the system's own exceptions pass unchanged.
        if (mapped) {
            Ref base_exc = Ref::from(halvix_attr("VarneloException"));
            if (e.matches(base_exc.handle())) mapped = false;
        }
        if (!mapped) throw;
        Ref text = Ref::steal(PyObject_Str(e.value().ptr()));
        if (!text) throw py::error_already_set();
        Ref exc_cls = Ref::from(halvix_attr("CouldNotOpenMasterException"));
        Ref exc = call(exc_cls, text);
        raise(exc);
    }
}

// The integer "cid" of a JSON object text; nothing for text that is no such object.
std::optional<long long> client_id_of(py::handle text) {
    Ref obj;
    try {
        obj = json_parse(text);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return std::nullopt;
    }
    if (!PyDict_Check(obj.get())) return std::nullopt;
    PyObject* cid = PyDict_GetItemString(obj.get(), "cid");
    if (!cid || !PyLong_Check(cid) || PyBool_Check(cid)) return std::nullopt;
    int overflow = 0;
    const long long v = PyLong_AsLongLongAndOverflow(cid, &overflow);
    if (overflow || (v == -1 && PyErr_Occurred())) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

// A reply that names another client id answers another request: refused, as the USB link refuses it. A
// reply that names none is taken.
void check_client_id(py::handle address, py::handle request, py::handle body) {
    const std::optional<long long> ours = client_id_of(request);
    if (!ours) return;
    const std::optional<long long> theirs = client_id_of(body);
    if (!theirs || *theirs == *ours) return;
    fail("Reply of another client id from " + loose_text(address) + ": " + std::to_string(*theirs) +
         " (expected " + std::to_string(*ours) + ")");
}

// _sendRcv(self, address, data, stat=None, auth=None, noLock=False, timeout=0, wait=0)
py::object send_rcv(Args& a) {
    py::handle self = a[0], address = a[1], data = a[2], timeout = a[6];
    {
        Ref times = get_attr(self, attr_name("_lastEventCheckTime"));
        Ref now = float_ref(wall_seconds());
        set_item(times, address, now);
    }
    {
        // The host API must exist: its logger is looked up before anything is sent.
        Ref manager = Ref::from(halvix_attr("CommonDriverManager"));
        Ref iodd = get_attr(manager, attr_name("iodd"));
        Ref logger = get_attr(iodd, attr_name("_logger"));
    }
    Ref locks = get_attr(self, attr_name("_masterThreadLocks"));
    Ref lock = call_method(locks, attr_name("get"), address);
    if (lock.is_none()) {
        Ref iodd = fw("IoddBaseDriver");
        Ref made = invoke(iodd, "getThreadingLock", {});
        lock = call_method(locks, attr_name("setdefault"), address, made);
    }
    Ref name = text_ref(family_name);
    Ref reply = under_lock(lock, [&]() -> Ref {
        {
            const std::string text = PyUnicode_Check(data.ptr()) ? masked_request(str_of(data)) : loose_text(data);
            Ref shown = text_ref(text);
            log_to("debugSendRecv", "ifm-IP %s: send %s", {address, shown});
        }
        try {
            return invoke(self, "postHttp", {address, data, py::handle(Py_None), timeout});
        } catch (py::error_already_set& e) {
            if (matches_urllib3(e, "MaxRetryError") || matches_urllib3(e, "ConnectTimeoutError")) {
                Ref errs = get_attr(self, attr_name("_hasConnErr"));
                Ref had = call_method(errs, attr_name("get"), address, py::handle(Py_False));
                if (!is_true(had)) log_to("debug", "ifm-IP %s: connection error", {address});
                set_item(errs, address, Py_True);
                throw;
            }
            if (matches_urllib3(e, "ProtocolError")) {
                // A broken link: its own RequestException, caused by the client's error.
                Ref cause = Ref::from(e.value());
                Ref text = Ref::steal(PyObject_Str(cause.get()));
                if (!text) throw py::error_already_set();
                Ref cls = Ref::from(halvix_attr("RequestException"));
                Ref code = int_ref(404);
                Ref exc = call(cls, text, code);
                PyException_SetCause(exc.get(), Py_NewRef(cause.get()));
                raise(exc);
            }
            throw;
        }
    });
    {
        Ref errs = get_attr(self, attr_name("_hasConnErr"));
        Ref had = call_method(errs, attr_name("get"), address, py::handle(Py_False));
        if (is_true(had)) log_to("debug", "ifm-IP %s: connection back again", {address});
        set_item(errs, address, Py_False);
    }
    Ref status = get_attr(reply, attr_name("status"));
    Ref ok = int_ref(200);
    if (!compare(status, ok, Py_EQ)) {
        Ref text = Ref::steal(PyObject_Str(status.get()));
        if (!text) throw py::error_already_set();
        fail("Failed to read request for " + loose_text(address) + ": " + str_of(text));
    }
    Ref body = get_attr(reply, attr_name("data"));
    {
        Ref shown = Ref::steal(PyObject_Repr(body.get()));
        if (!shown) throw py::error_already_set();
        log_to("debugSendRecv", "ifm-IP %s: recv %s", {address, shown});
    }
    check_client_id(address, data, body);
    return std::move(body).object();
}

// A request operation: IfmCommDriver.<name>(address, self._sendRcv, <own arguments with cid replaced>).
Impl forward(const char* name, std::size_t cid_at) {
    return [name, cid_at](Args& a) -> py::object {
        py::handle self = a[0];
        Ref send = get_attr(self, attr_name("_sendRcv"));
        Ref cid = get_attr(self, attr_name("_cid"));
        std::vector<PyObject*> argv{a[1].ptr(), send.get()};
        for (std::size_t i = 2; i + 1 < a.size(); ++i) argv.push_back(i == cid_at ? cid.get() : a[i].ptr());
        argv.push_back(a[a.size() - 1].ptr());  // noLock, by name
        Ref kw = Ref::steal(Py_BuildValue("(s)", "noLock"));
        Ref cls = cls_of("IfmCommDriver");
        Ref fn = get_attr(cls, attr_name(name));
        Ref r = Ref::steal(PyObject_Vectorcall(fn.get(), argv.data(), argv.size() - 1, kw.get()));
        if (!r) throw py::error_already_set();
        return std::move(r).object();
    };
}

// ---------------------------------------------------------------- master driver

Ref master_stat(py::handle self) {
    Ref minus_one = int_ref(-1);
    return call_method(self, attr_name("_getStat"), minus_one);
}

// __init__(self, baseDrv, address, options=None, connect=False)
py::object master_init(Args& a) {
    py::handle self = a[0], base = a[1], address = a[2], options = a[3];
    const bool connect = is_true(a[4]);
    Ref zero = int_ref(0);
    run_init(cls_of("IfmMasterDriver"), {self, base, address, options, a[4], zero});
    run_init(fw("IpMasterDriver"), {self, base, address, options, a[4]});
    Ref addr = get_attr(self, attr_name("address"));
    set_attr(self, attr_name("_commAddr"), addr);
    {
        Ref send = get_attr(base, attr_name("_sendRcv"));
        set_attr(self, attr_name("_sendRcv"), send);
    }
    set_attr(self, attr_name("_urlStart"), text_ref("http://"));
    {
        Ref ip = invoke(self, "_initEventCallbackIp", {});
        set_attr(self, attr_name("_netip"), ip);
        Ref port = get_attr(base, attr_name("_eventListenPort"));
        set_attr(self, attr_name("_netport"), port);
    }
    set_attr(self, attr_name("minEventcheckTime"), float_ref(1.0));
    {
        Ref cmds_cls = get_attr(self, attr_name("IfmMasterCommands"));
        Ref commands = call(cmds_cls.handle(), self);
        set_attr(self, attr_name("commands"), commands);
    }
    finish_master_init(self, options, connect, address);
    return py::none();
}

// connect(self, options=None, check=False, activatePorts=True)
py::object master_connect(Args& a) {
    py::handle self = a[0], options = a[1];
    const bool check = is_true(a[2]), activate = is_true(a[3]);
    Ref address = get_attr(self, attr_name("address"));
    {
        Ref connected = invoke(self, "connected", {});
        if (is_true(connected)) fail("Master " + loose_text(address) + " already connected.");
    }
    const double t0 = wall_seconds();
    {
        Ref info = invoke(self, "getMasterInfo", {});
        if (info.is_none() || !is_true(info)) fail("ifm-IP master not found at " + loose_text(address));
    }
    Ref base = get_attr(self, attr_name("baseDrv"));
    {
        Ref times = get_attr(base, attr_name("_lastEventCheckTime"));
        Ref now = float_ref(wall_seconds());
        set_item(times, address, now);
        Ref disabled = get_attr(base, attr_name("_eventCheckDisabled"));
        Ref zero = int_ref(0);
        set_item(disabled, address, zero);
    }
    invoke(self, "_getTree", {});
    invoke(self, "_unsubscribeTimers", {});
    if (!check) {
        Ref ports = get_attr(self, attr_name("numPorts"));
        Ref zero = int_ref(0);
        if (compare(ports, zero, Py_EQ)) invoke(self, "_getNumPorts", {options});
        if (activate) invoke(self, "_activatePorts", {py::handle(Py_None), options});
    }
    finish_master_connect(self, address, check, t0);
    return py::none();
}

// disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False)
py::object master_disconnect(Args& a) {
    py::handle self = a[0], options = a[1], force = a[2], origin = a[3], check = a[4];
    Ref address = get_attr(self, attr_name("address"));
    {
        Ref connected = invoke(self, "connected", {});
        if (!is_true(connected) && !is_true(origin)) fail("Master " + loose_text(address) + " already disconnected.");
    }
    Ref generic = get_attr(fw("IoddMasterDriver"), attr_name("_disconnectMaster"));
    call(generic.handle(), {self, options, force, flag(false), flag(true)});
    invoke(self, "_disconnectDefault", {py::handle(Py_None), options, check});
    set_attr(self, attr_name("_connected"), Py_False);
    call(generic.handle(), {self, options, force, origin, flag(false)});
    return py::none();
}

// getMasterInfo(self)
py::object master_info_op(Args& a) {
    py::handle self = a[0];
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref address = get_attr(self, attr_name("address"));
    Ref stat = master_stat(self);
    Ref info = call_method(base, attr_name("getMasterInfo"), address, stat);
    set_attr(self, attr_name("_masterInfo"), info);
    return std::move(info).object();
}

double number_of(py::handle v, const char* what) {
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw Error("TypeError", std::string(what) + " must be a number");
    }
    return d;
}

// _checkMasterComm(self, stat)
py::object check_master_comm(Args& a) {
    py::handle self = a[0];
    const double now = wall_seconds();
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref address = get_attr(self, attr_name("address"));
    Ref disabled_map = get_attr(base, attr_name("_eventCheckDisabled"));
    Ref times = get_attr(base, attr_name("_lastEventCheckTime"));
    Ref disabled = Ref::steal(PyObject_GetItem(disabled_map.get(), address.get()));
    if (!disabled) throw py::error_already_set();
    Ref last = Ref::steal(PyObject_GetItem(times.get(), address.get()));
    if (!last) throw py::error_already_set();
    Ref zero = int_ref(0);
    if (!compare(disabled, zero, Py_EQ)) return py::none();
    Ref least = get_attr(self, attr_name("minEventcheckTime"));
    if (now - number_of(last, "_lastEventCheckTime") < number_of(least, "minEventcheckTime")) return py::none();
    Ref adr = text_ref("/deviceinfo/serialnumber/getdata");
    Ref timeout = float_ref(2.0);
    call_kw(self, "_getTlg", {adr, a[1]}, {{"timeout", timeout}});
    return py::none();
}

// _getSubscriptionCallback(self, callbackAddr)
py::object subscription_callback(Args& a) {
    py::handle self = a[0], cb = a[1];
    Ref start = get_attr(self, attr_name("_urlStart"));
    std::string url = str_of(start);
    if (PyTuple_Check(cb.ptr())) {
        const Py_ssize_t n = PyTuple_GET_SIZE(cb.ptr());
        if (n < 2) throw Error("ValueError", "callbackAddr must hold a host and a port");
        std::string path;
        if (n == 3) {
            path = loose_text(PyTuple_GET_ITEM(cb.ptr(), 2));
        } else {
            Ref base = get_attr(self, attr_name("baseDrv"));
            path = loose_text(get_attr(base, attr_name("_cbAdr")));
        }
        return text_ref(url + loose_text(PyTuple_GET_ITEM(cb.ptr(), 0)) + ":" +
                        loose_text(PyTuple_GET_ITEM(cb.ptr(), 1)) + path)
            .object();
    }
    std::string path;
    if (none(cb)) {
        Ref base = get_attr(self, attr_name("baseDrv"));
        path = loose_text(get_attr(base, attr_name("_cbAdr")));
    } else {
        if (!PyUnicode_Check(cb.ptr())) throw Error("TypeError", "callbackAddr must be None, a text or a tuple");
        path = str_of(cb);
        if (!path.empty() && path[0] != '/') return py::reinterpret_borrow<py::object>(cb);
    }
    Ref ip = get_attr(self, attr_name("_netip")), port = get_attr(self, attr_name("_netport"));
    return text_ref(url + loose_text(ip) + ":" + loose_text(port) + path).object();
}

// _unsubscribeSmobTimer(self)
py::object unsubscribe_smob_timer(Args& a) {
    py::handle self = a[0];
    Ref zero = int_ref(0), slash = text_ref("/"), stat = master_stat(self), cid = int_ref(5002);
    call_kw(self, "_unsubscribeTimer", {zero, slash, stat}, {{"cid", cid}, {"check", Py_True}});
    return py::none();
}

// _unsubscribeTimers(self)
py::object unsubscribe_timers(Args& a) {
    py::handle self = a[0];
    invoke(self, "_unsubscribeSmobTimer", {});
    Ref stat = master_stat(self);
    Ref tree = invoke(self, "_getTree", {});
    Ref comm = cls_of("IfmCommDriver");
    Ref master_cls = cls_of("IfmMasterDriver");
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref cid = get_attr(base, attr_name("_cid"));
    // Timer 0 too: a subscription of this driver's own left there by an earlier connection.
    for (long idx : {0L, 1L, 2L}) {
        Ref i = int_ref(idx);
        Ref adr = call_method(master_cls, attr_name("_getTimerCounterAdr"), i);
        Ref has = call_method(comm, attr_name("_hasService"), tree, adr);
        if (is_true(has))
            call_kw(self, "_unsubscribeTimer", {i, py::handle(Py_None), stat}, {{"cid", cid}, {"check", Py_True}});
    }
    return py::none();
}

// ---------------------------------------------------------------- device driver

bool listen_port_set(py::handle self) {
    Ref base = get_attr(self, attr_name("baseDrv"));
    Ref port = get_attr(base, attr_name("_eventListenPort"));
    return is_true(port);
}

// With a listen port, a connected port's events come to the family's listener.
void add_listener(py::handle self, py::handle master, py::handle port) {
    if (!listen_port_set(self)) return;
    Ref enabled = invoke(master, "_isEventCollectionEnabled", {});
    if (!is_true(enabled)) return;
    Ref lock = get_attr(master, attr_name("_threadLock"));
    under_lock(lock, [&] { return call_method(master, attr_name("_addEventListener"), port); });
}

// The listener of a disconnected port goes once the event call-back is no longer running.
void remove_listener(py::handle self, py::handle master, py::handle port) {
    if (!listen_port_set(self)) return;
    Ref has = call_method(master, attr_name("_hasEventListener"), port);
    if (!is_true(has)) return;
    Ref lock = get_attr(master, attr_name("_threadLock"));
    under_lock(lock, [&] {
        for (int i = 0; i < 7; ++i) {
            Ref active = get_attr(master, attr_name("_eventTimerCbActive"));
            if (!is_true(active)) break;
            Ref half = float_ref(0.5);
            Ref sleep = Ref::from(py::module_::import("time").attr("sleep"));
            call(sleep.handle(), half);
        }
        return call_method(master, attr_name("_removeEventListener"), port);
    });
}

// _updateTimeout(self, minTimeout): the family's HTTP time-out only grows.
py::object dev_update_timeout(Args& a) {
    Ref base = get_attr(a[0], attr_name("baseDrv"));
    Ref current = get_attr(base, attr_name("_httpTimeout"));
    if (!compare(a[1], current, Py_GT)) return py::none();
    Ref lock = get_attr(base, attr_name("_threadLock"));
    // Only the time-out and the pool change: the other options keep their values.
    under_lock(lock, [&] {
        set_attr(base, attr_name("_httpTimeout"), a[1]);
        Ref pool = get_attr(base, attr_name("_http"));
        if (!pool.is_none() && is_true(pool)) {
            invoke(pool, "clear", {});
            set_attr(base, attr_name("_http"), Py_None);
            Ref size = get_attr(base, attr_name("_maxConnections"));
            call_method(base, attr_name("initHttp"), size);
        }
        return Ref::from(py::none());
    });
    return py::none();
}

}  // namespace ip_family

void add_ifm_ip_comm_ops(Bodies& b) {
    using namespace ip_family;
    b["__init__"] = [](Args& a) -> py::object {
        run_init(fw("IpCommDriver"), {a[0]});
        run_init(cls_of("IfmCommDriver"), {a[0]});
        return py::none();
    };
}

void add_ifm_ip_base_ops(Bodies& b) {
    using namespace ip_family;
    b["__init__"] = base_init;
    b["getMaster"] = base_get_master;
    b["getMasterInfo"] = base_master_info;
    b["discover"] = base_discover;
    b["discoveryBlink"] = base_blink;
    b["refreshOptions"] = refresh_options;
    b["_sendRcv"] = send_rcv;
    add_ifm_ip_listener_ops(b);
    b["_getTlgValue"] = forward("_getTlgValue", 6);
    b["_getTlgData"] = forward("_getTlgData", 6);
    b["_getTlg"] = forward("_getTlg", 6);
    b["_getTlgMulti"] = forward("_getTlgMulti", 5);
    b["_setTlgValue"] = forward("_setTlgValue", 6);
    b["_setTlgValueStr"] = forward("_setTlgValueStr", 6);
}

void add_ifm_ip_master_ops(Bodies& b) {
    using namespace ip_family;
    b["__init__"] = master_init;
    b["connect"] = master_connect;
    b["connected"] = [](Args& a) -> py::object { return get_attr(a[0], attr_name("_connected")).object(); };
    b["disconnect"] = master_disconnect;
    b["getMasterInfo"] = master_info_op;
    b["_checkMasterComm"] = check_master_comm;
    b["_getSubscriptionCallback"] = subscription_callback;
    b["_initEventCallbackIp"] = [](Args& a) -> py::object {
        Ref cls = fw("TcpListenerBaseDriver");
        Ref address = get_attr(a[0], attr_name("address"));
        return call_method(cls, attr_name("_initCallbackIp"), address).object();
    };
    b["_getEventCallbackAddr"] = [](Args& a) -> py::object {
        Ref ip = get_attr(a[0], attr_name("_netip")), port = get_attr(a[0], attr_name("_netport"));
        return Ref::steal(PyTuple_Pack(2, ip.get(), port.get())).object();
    };
    b["_unsubscribeTimers"] = unsubscribe_timers;
    b["_unsubscribeSmobTimer"] = unsubscribe_smob_timer;
    add_ifm_ip_master_event_ops(b);
    add_ifm_ip_stream_ops(b);
}

void add_ifm_ip_device_ops(Bodies& b) {
    using namespace ip_family;
    add_ip_device_ops(b, {"CommonDrv", add_listener, remove_listener});
    b["setWriteProcessDataValid"] = [](Args&) -> py::object { raise_named("NotSupportedError"); };
    b["_updateTimeout"] = dev_update_timeout;
}

}  // namespace tv::ifm
