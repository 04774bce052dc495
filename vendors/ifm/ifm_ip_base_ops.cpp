// IfmIpBaseDriver: options, the HTTP exchange with its client-id check, and the request operations.
#include "common/errors.hpp"
#include "common/family/link_lock.hpp"
#include "common/family/http_wait.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_ip_util.hpp"
#include "vendors/ifm/ifm_codec.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_usb_exchange.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/module/util.hpp"

#include <optional>

namespace tv::ifm {

using namespace family;

namespace ip_family {

constexpr const char* family_name = "ifm-IP";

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
        Ref failure = Ref::borrow(e.value());
        family::could_not_open(failure, target);
    }
}

// The text of a request or reply held as str or bytes; nothing for any other object.
std::optional<std::string_view> text_in(py::handle text) {
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(text.ptr())) {
        data = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
    } else if (PyBytes_Check(text.ptr())) {
        if (PyBytes_AsStringAndSize(text.ptr(), const_cast<char**>(&data), &size) < 0) data = nullptr;
    }
    if (!data) {
        PyErr_Clear();
        return std::nullopt;
    }
    return std::string_view(data, static_cast<std::size_t>(size));
}

// A request on a datachanged service keeps the client id it was built with: the master sends the
// notifications of a subscription under that id, and the listener knows the system's own by it.
bool keeps_client_id(std::string_view request) {
    bool keeps = false;
    json_members(request, [&](const JsonMember& m) {
        if (m.key != "adr") return;
        const std::optional<std::string> adr = json_string(request.substr(m.first, m.last - m.first));
        keeps = adr && adr->find("/datachanged/") != std::string::npos;
    });
    return keeps;
}

// The request as it goes out and the client id its reply must carry (none: the request names none).
struct Outgoing {
    Ref text;
    std::optional<long long> id;
};

// Every request gets a client id of its own in place of the one its text holds, as on the serial link, so
// that an earlier reply sent again never answers it.
Outgoing outgoing(py::handle data) {
    const std::optional<std::string_view> text = text_in(data);
    if (!text) return {Ref::borrow(data), std::nullopt};
    const ClientId at = client_id_in(*text);
    if (!at.integer || keeps_client_id(*text)) return {Ref::borrow(data), at.value};
    const long long id = fresh_client_id();
    const std::string out = with_client_id(*text, id, at);
    const auto n = static_cast<Py_ssize_t>(out.size());
    Ref made = PyUnicode_Check(data.ptr()) ? Ref::steal(PyUnicode_FromStringAndSize(out.data(), n))
                                           : Ref::steal(PyBytes_FromStringAndSize(out.data(), n));
    return {std::move(made), id};
}

// The client id of a reply that names another one than `ours`; nothing when it names ours or none.
std::optional<long long> foreign_client_id(const std::optional<long long>& ours, py::handle body) {
    if (!ours) return std::nullopt;
    const std::optional<std::string_view> text = text_in(body);
    if (!text) return std::nullopt;
    const std::optional<long long> theirs = client_id(*text);
    if (!theirs || *theirs == *ours) return std::nullopt;
    return theirs;
}

// The connections kept to `address` are closed: the answer of a request may still be under way on one of
// them, and must not be read as the answer of the next. A pool of another kind keeps its connections.
void close_kept_connections(py::handle self, py::handle address) {
    try {
        Ref manager = get_attr(self, attr_name("_http"));
        Ref url = Ref::steal(PyUnicode_FromFormat("http://%S", address.ptr()));
        Ref pool = call_method(manager, attr_name("connection_from_url"), url);
        Ref idle = get_attr(pool, attr_name("pool"));
        if (idle.is_none()) return;
        Ref waiting = get_attr(idle, attr_name("queue"));
        Ref conns = Ref::steal(PySequence_List(waiting.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(conns.get()); ++i) {
            py::handle conn = PyList_GET_ITEM(conns.get(), i);
            if (!none(conn)) call_method(conn, attr_name("close"));
        }
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
    }
}

// _sendRcv(self, address, data, stat=None, auth=None, noLock=False, timeout=0, wait=0)
py::object send_rcv(Args& a) {
    py::handle self = a[0], address = a[1], data = a[2], timeout = a[6];
    {
        Ref times = held(ip_base_state(), self, kIpLastCheck);
        Ref now = float_ref(wall_seconds());
        set_item(times, address, now);
    }
    {
        // The host API must exist: its logger is looked up before anything is sent.
        Ref manager = Ref::from(halvix_attr("CommonDriverManager"));
        Ref iodd = get_attr(manager, attr_name("iodd"));
        Ref logger = get_attr(iodd, attr_name("_logger"));
    }
    Ref locks = held(ip_base_state(), self, kIpLocks);
    Ref lock = call_method(locks, attr_name("get"), address);
    if (lock.is_none()) {
        Ref iodd = fw("IoddBaseDriver");
        Ref made = invoke(iodd, "getThreadingLock", {});
        lock = call_method(locks, attr_name("setdefault"), address, made);
    }
    Ref name = text_ref(family_name);
    const Outgoing out = outgoing(data);
    std::optional<long long> foreign;
    // Through the lock's queue: a thread that waits gets its turn however often another asks again. The wait
    // counts against the time of the request.
    const WaitBound within = [&] { return http_request_seconds(self, address, "POST", timeout); };
    const WaitExpired expired = [&] { http_timed_out_at(self, address, "POST", timeout); };
    Ref reply = link_turn_locked(lock, within, expired, [&]() -> Ref {
        {
            const std::string text =
                PyUnicode_Check(out.text.get()) ? masked_request(str_of(out.text.handle())) : loose_text(out.text.handle());
            Ref shown = text_ref(text);
            log_to("debugSendRecv", "ifm-IP %s: send %s", {address, shown});
        }
        try {
            Ref got = invoke(self, "postHttp", {address, out.text.handle(), py::handle(Py_None), timeout});
            // Judged while the lock is held: no other request takes a connection that may still carry
            // this request's answer.
            Ref body = get_attr(got, attr_name("data"));
            foreign = foreign_client_id(out.id, body);
            if (foreign) close_kept_connections(self, address);
            return got;
        } catch (py::error_already_set& e) {
            if (matches_urllib3(e, "MaxRetryError") || matches_urllib3(e, "ConnectTimeoutError")) {
                Ref errs = held(ip_base_state(), self, kIpConnErr);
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
        Ref errs = held(ip_base_state(), self, kIpConnErr);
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
    if (foreign)
        fail("Reply of another client id from " + loose_text(address) + ": " + std::to_string(*foreign) +
             " (expected " + std::to_string(*out.id) + ")");
    return std::move(body).object();
}

// A request operation: IfmCommDriver.<name>(address, self._sendRcv, <own arguments with cid replaced>).
Impl forward(const char* name, std::size_t cid_at) {
    return [name, cid_at](Args& a) -> py::object {
        py::handle self = a[0];
        Ref send = get_attr(self, attr_name("_sendRcv"));
        Ref cid = base_client_id(self);
        std::vector<PyObject*> argv{a[1].ptr(), send.get()};
        for (std::size_t i = 2; i + 1 < a.size(); ++i) argv.push_back(i == cid_at ? cid.get() : a[i].ptr());
        argv.push_back(a[a.size() - 1].ptr());  // noLock, by name
        Ref cls = cls_of("IfmCommDriver");
        Ref fn = get_attr(cls, attr_name(name));
        Ref r = Ref::steal(PyObject_Vectorcall(fn.get(), argv.data(), argv.size() - 1, family::kw_names({"noLock"})));
        if (!r) throw py::error_already_set();
        return std::move(r).object();
    };
}

}  // namespace ip_family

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

}  // namespace tv::ifm
