// IfmIpMasterDriver: construction, connection, master information and call-back addresses.
#include "common/errors.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_ip_util.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_state.hpp"

namespace tv::ifm {

using namespace family;

namespace ip_family {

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
    Ref addr = held(master_state(), self, kMasterAddress);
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
    py::handle self = a[0];
    IpConnect how;
    how.kind = "ifm-IP";
    how.identified = [&](py::handle address) {
        Ref base = held(master_state(), self, kMasterBase);
        {
            Ref times = held(ip_base_state(), base, kIpLastCheck);
            Ref now = float_ref(wall_seconds());
            set_item(times, address, now);
            Ref disabled = get_attr(base, attr_name("_eventCheckDisabled"));
            Ref zero = int_ref(0);
            set_item(disabled, address, zero);
        }
        invoke(self, "_getTree", {});
        invoke(self, "_unsubscribeTimers", {});
    };
    ip_master_connect(self, a[1], is_true(a[2]), is_true(a[3]), how);
    return py::none();
}

// disconnect(self, options=None, force=False, removeDriverOrigin=False, check=False)
py::object master_disconnect(Args& a) {
    ip_master_disconnect(a[0], a[1], a[2], a[3], a[4]);
    return py::none();
}

// getMasterInfo(self)
py::object master_info_op(Args& a) {
    py::handle self = a[0];
    Ref base = held(master_state(), self, kMasterBase);
    Ref address = held(master_state(), self, kMasterAddress);
    Ref stat = master_stat(self);
    Ref info = call_method(base, attr_name("getMasterInfo"), address, stat);
    set_attr(self, attr_name("_masterInfo"), info);
    return std::move(info).object();
}

// _checkMasterComm(self, stat)
py::object check_master_comm(Args& a) {
    py::handle self = a[0];
    const double now = wall_seconds();
    Ref base = held(master_state(), self, kMasterBase);
    Ref address = held(master_state(), self, kMasterAddress);
    Ref disabled_map = get_attr(base, attr_name("_eventCheckDisabled"));
    Ref times = held(ip_base_state(), base, kIpLastCheck);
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
            Ref base = held(master_state(), self, kMasterBase);
            path = loose_text(get_attr(base, attr_name("_cbAdr")));
        }
        return text_ref(url + loose_text(PyTuple_GET_ITEM(cb.ptr(), 0)) + ":" +
                        loose_text(PyTuple_GET_ITEM(cb.ptr(), 1)) + path)
            .object();
    }
    std::string path;
    if (none(cb)) {
        Ref base = held(master_state(), self, kMasterBase);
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
    Ref base = held(master_state(), self, kMasterBase);
    Ref cid = base_client_id(base);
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

}  // namespace ip_family

void add_ifm_ip_master_ops(Bodies& b) {
    using namespace ip_family;
    b["__init__"] = master_init;
    b["connect"] = master_connect;
    b["connected"] = [](Args& a) -> py::object { return held(master_state(), a[0], kMasterConnected).object(); };
    b["disconnect"] = master_disconnect;
    b["getMasterInfo"] = master_info_op;
    b["_checkMasterComm"] = check_master_comm;
    b["_getSubscriptionCallback"] = subscription_callback;
    b["_initEventCallbackIp"] = [](Args& a) -> py::object {
        Ref cls = fw("TcpListenerBaseDriver");
        Ref address = held(master_state(), a[0], kMasterAddress);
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

}  // namespace tv::ifm
