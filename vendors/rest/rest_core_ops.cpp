// Paths, the request operations, the port count with its caches, port status, hooks and the text form.
#include "vendors/module/util.hpp"
#include "vendors/rest/rest_master_ops.hpp"
#include "vendors/rest/rest_state.hpp"

namespace tv::rest {

namespace core_ops {

using namespace family;

py::object path(const std::string& s) { return text_ref(s).object(); }

// The comm driver's request operation `name`, looked up per call.
Ref comm_op(const char* name) {
    Ref cls = get_attr(vendors::vm(), attr_name("RestCommDriver"));
    return get_attr(cls, attr_name(name));
}

struct Transport {
    Ref addr, send, auth;
    explicit Transport(py::handle self)
        : addr(master_member(self, kCommAddrSlot)),
          send(master_member(self, kSendRcvSlot)),
          auth(master_member(self, kAuthSlot)) {}
};

// _setTlgValueStr / _setTlgValue(self, adr, stat, value, iodd=None, noLock=False)
Impl set_value(const char* name) {
    return [name](Args& a) -> py::object {
        Transport t(a[0]);
        Ref op = comm_op(name);
        return call_fn(op, {t.addr, t.send, a[1], a[2], a[3], t.auth, arg_or_none(a, 4), flag(flag_arg(a, 5, false))})
            .object();
    };
}

// _getTlg(self, adr, stat, data=None, iodd=None, noLock=False, timeout=0, req=None)
py::object get_tlg_op(Args& a) {
    Transport t(a[0]);
    Ref op = comm_op("_getTlg");
    Ref timeout = a.size() > 6 ? Ref::borrow(a[6]) : int_ref(0);
    return call_fn(op, {t.addr, t.send, a[1], a[2], arg_or_none(a, 3), t.auth, arg_or_none(a, 4),
                        a.size() > 5 ? a[5] : py::handle(Py_False), timeout, arg_or_none(a, 7)})
        .object();
}

// _getTlgWithNoneCode(self, adr, stat, noneCode, data=None, iodd=None, noLock=False, timeout=0)
py::object get_tlg_none_code(Args& a) {
    Transport t(a[0]);
    Ref op = comm_op("_getTlgWithNoneCode");
    Ref timeout = a.size() > 7 ? Ref::borrow(a[7]) : int_ref(0);
    return call_fn(op, {t.addr, t.send, a[1], a[2], a[3], arg_or_none(a, 4), t.auth, arg_or_none(a, 5),
                        a.size() > 6 ? a[6] : py::handle(Py_False), timeout})
        .object();
}

// __init__(self, baseDrv, address, options, connect, numPorts)
py::object construct(Args& a) {
    py::handle self = a[0];
    require_master_address(a[2]);
    for (const char* name : {"_commAddr", "_auth", "_tree"}) set_attr(self, attr_name(name), Py_None);
    set_attr(self, attr_name("_pdOutValid"), Py_True);
    set_attr(self, attr_name("_cqIqInStates"), Py_None);
    set_attr(self, attr_name("_cqIqOutStates"), Py_None);
    Ref init = get_attr(framework_class("CommonMasterDriver"), attr_name("__init__"));
    call(init, {self, a[1], a[2], a[3], a[4], a[5]});
    return py::none();
}

Ref state_cache(long long n) {
    Ref rows = Ref::steal(PyList_New(0));
    for (int i = 0; i < 3; ++i) {
        Ref row = none_list(n);
        if (PyList_Append(rows.get(), row.get()) < 0) throw py::error_already_set();
    }
    return rows;
}

// _getNumPorts(self, options=None)
py::object get_num_ports(Args& a) {
    py::handle self = a[0];
    Ref stat = stat_of(self, -1);
    Ref reply = master_request(self, master_adr("1", std::nullopt) + "capabilities", stat);
    Ref count = reply_field(self, reply, "numberOfPorts");
    if (!is_true(count)) raise_named("MasterMalfunctionException", {self});
    // A count the master cannot have would size every per-port cache.
    const std::optional<long long> n = int_value_of(count);
    if (!n || *n < 1 || *n > 255)
        throw Error("DriverException", "Invalid number of ports from " + address_of(self) + ": " + text_of(count));
    log_debug(address_of(self) + ": " + std::to_string(*n) + " ports detected");
    Ref current = get_attr(self, attr_name("numPorts"));
    if (int_value_of(current) != n) {
        set_attr(self, attr_name("numPorts"), int_ref(*n));
        Ref zeros = Ref::steal(PyList_New(0));
        for (long long i = 0; i < *n; ++i) {
            Ref z = int_ref(0);
            if (PyList_Append(zeros.get(), z.get()) < 0) throw py::error_already_set();
        }
        set_attr(self, attr_name("_status"), zeros);
        Ref insp = none_list(*n), dio = none_list(*n);
        set_attr(self, attr_name("_inspLevels"), insp);
        set_attr(self, attr_name("_dioModes"), dio);
    }
    Ref modes = Ref::steal(PyList_New(0)), active = Ref::steal(PyList_New(0));
    for (long long p = 0; p < *n; ++p) {
        Ref mode = call_kw(self, "getPortMode", {int_ref(p)});
        if (PyList_Append(modes.get(), mode.get()) < 0) throw py::error_already_set();
        if (PyList_Append(active.get(), flag(mode_activated(mode)).ptr()) < 0) throw py::error_already_set();
    }
    set_attr(self, attr_name("_portModes"), modes);
    set_attr(self, attr_name("_portsActivated"), active);
    Ref in = state_cache(*n), out = state_cache(*n);
    set_attr(self, attr_name("_cqIqInStates"), in);
    set_attr(self, attr_name("_cqIqOutStates"), out);
    return py::none();
}

// _getPortStatus(self, port, noLock=False)
py::object get_port_status(Args& a) {
    py::handle self = a[0];
    const std::string adr = port_adr_of(a[1]) + "status";
    Ref stat = stat_of(self, a[1]);
    return master_request(self, adr, stat, {{"noLock", flag(flag_arg(a, 2, false))}}).object();
}

// _isPortActive(self, port, noLock=False) -> (online, identification or None, status text)
py::object is_port_active(Args& a) {
    py::handle self = a[0];
    Ref status = call_kw(self, "_getPortStatus", {a[1]}, {{"noLock", flag(flag_arg(a, 2, false))}});
    Ref info = reply_field(self, status, "statusInfo");
    const bool is_text = PyUnicode_Check(info.get());
    const std::string s = is_text ? str_of(info, "statusInfo") : std::string();
    const bool online = is_text && s == "DEVICE_ONLINE";
    Ref ident = online ? call_kw(self, "getDeviceInfo", {a[1]}) : Ref::borrow(Py_None);
    Ref shown = is_text ? text_ref(status_text(s)) : Ref::borrow(info);
    return py::make_tuple(py::bool_(online), std::move(ident).object(), std::move(shown).object());
}

// _activatePorts(self, ports=None, options=None, noLock=False)
py::object activate_ports(Args& a) {
    Ref mode = text_ref("auto");
    return call_kw(a[0], "_activatePortsEx", {arg_or_none(a, 1), arg_or_none(a, 2), mode, flag(flag_arg(a, 3, false))})
        .object();
}

Ref undef(py::handle v) {
    if (none(v)) return text_ref("undefined");
    return Ref::borrow(v);
}

// The text form: JSON under "IoddMasterDriver"; the credentials never show.
py::object text_form(Args& a) {
    py::handle self = a[0];
    Ref outer = new_dict();
    {
        Ref valid = call_kw(self, "isValid", {});
        if (!is_true(valid)) {
            Ref inv = text_ref("invalid");
            put(outer, "IoddMasterDriver", inv);
            return json_text(outer).object();
        }
    }
    {
        Ref info = Ref::from(getattr_or_null(self, attr_name("_masterInfo")));
        if (!info || none(info) || !is_true(info)) call_kw(self, "getMasterInfo", {});
    }
    Ref modes = master_member(self, kPortModesSlot);
    Ref ports = Ref::borrow(modes);
    if (!none(modes) && is_true(modes)) {
        Ref all = Ref::steal(PySequence_List(modes.get()));
        Ref texts = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(all.get()); ++i) {
            Ref t = Ref::steal(PyObject_Str(PyList_GET_ITEM(all.get(), i)));
            if (PyList_Append(texts.get(), t.get()) < 0) throw py::error_already_set();
        }
        ports = std::move(texts);
    }
    Ref address = get_attr(self, attr_name("address"));
    Ref driver = call_kw(self, "getDriverInfo", {});
    Ref master = Ref::from(getattr_or_null(self, attr_name("_masterInfo")));
    if (!master) master = Ref::borrow(Py_None);
    Ref connected = call_kw(self, "connected", {});
    Ref inner = new_dict();
    put(inner, "address", address);
    put(inner, "driverInfo", undef(driver));
    put(inner, "masterInfo", undef(master));
    put(inner, "portInfo", undef(ports));
    put(inner, "connected", connected);
    put(outer, "IoddMasterDriver", inner);
    return json_text(outer).object();
}

// ---- paths ----

py::object base_path(Args& a) { return path(base_adr(base_of(arg_or_none(a, 0)))); }
py::object masters_path(Args& a) { return path(masters_adr(base_of(arg_or_none(a, 0)))); }
py::object master_path(Args& a) { return path(master_adr(path_word(a[0], "master number"), base_of(arg_or_none(a, 1)))); }
py::object port_path(Args& a) {
    const std::string master = a.size() > 1 ? path_word(a[1], "master number") : "1";
    return path(port_adr(path_port(a[0]), master, base_of(arg_or_none(a, 2))));
}
py::object dev_path(Args& a) { return path(dev_adr_of(a[0], arg_or_none(a, 1))); }
py::object param_path(Args& a) {
    long long sub = 0;
    if (a.size() > 1 && !none(a[1])) {
        if (!PyIndex_Check(a[1].ptr()))
            throw Error("TypeError", std::string("subIdx must be an integer, not ") + Py_TYPE(a[1].ptr())->tp_name);
        const std::optional<long long> v = index_value(a[1]);
        if (!v) throw Error("OverflowError", "subIdx out of range");
        sub = *v;
    }
    return path(param_adr(index_word(a[0]), sub));
}

}  // namespace core_ops

void add_rest_path_ops(family::Bodies& b) {
    using namespace core_ops;
    b["_getBaseAdr"] = base_path;
    b["_getGatewayAdr"] = [](Args&) { return path(gateway_adr()); };
    b["_getGatewayEventAdr"] = [](Args&) { return path(gateway_event_adr()); };
    b["_getMastersAdr"] = masters_path;
    b["_getMasterAdr"] = master_path;
    b["_getPortAdr"] = port_path;
    b["_getDsAdr"] = [](Args& a) { return path(ds_adr(path_port(a[0]))); };
    b["_getDevsAdr"] = [](Args& a) { return path(devs_adr(base_of(arg_or_none(a, 0)))); };
    b["_getDevAdr"] = dev_path;
    b["_getBlockAdr"] = [](Args& a) { return path(dev_adr_of(a[0]) + "blockparametrization"); };
    b["_getIolEventAdr"] = [](Args& a) { return path(dev_adr_of(a[0]) + "events"); };
    b["_getParamAdr"] = param_path;
}

void add_rest_core_ops(family::Bodies& b) {
    using namespace core_ops;
    b["__init__"] = construct;
    b["_setTlgValueStr"] = set_value("_setTlgValueStr");
    b["_setTlgValue"] = set_value("_setTlgValue");
    b["_getTlg"] = get_tlg_op;
    b["_getTlgWithNoneCode"] = get_tlg_none_code;
    b["_getNumPorts"] = get_num_ports;
    b["_getPortStatus"] = get_port_status;
    b["_isPortActive"] = is_port_active;
    b["_getMasterCycleTime"] = [](Args&) -> py::object {
        PyErr_SetNone(PyExc_NotImplementedError);
        throw py::error_already_set();
    };
    // Nothing changed: activation adds the hooks' results up.
    b["_checkAndReactivateIolinkMode"] = [](Args&) { return py::object(py::int_(0)); };
    b["_readPortModes"] = [](Args&) { return py::object(py::none()); };
    b["_activatePorts"] = activate_ports;
    b["__repr__"] = text_form;
}

}  // namespace tv::rest
