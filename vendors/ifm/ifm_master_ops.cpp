// IfmMasterDriver: constructor, port status hooks, the request wrappers with their none-code variants,
// the tree-value access and the master's data tree.
#include "common/errors.hpp"
#include "common/family/port_stat.hpp"
#include "common/pyutil.hpp"
#include "vendors/ifm/ifm_ops.hpp"
#include "vendors/ifm/ifm_request.hpp"
#include "vendors/ifm/ifm_state.hpp"
#include "vendors/module/util.hpp"

namespace tv::ifm {

using namespace family;

namespace master_ops {

Ref stat_of(py::handle self, py::handle port) { return family::port_stat(self, port, master_state()); }

Ref concat(const Ref& head, const char* tail) {
    Ref t = text_ref(tail);
    return Ref::steal(PyNumber_Add(head.get(), t.get()));
}

Ref dev_adr(py::handle self, py::handle port) { return call_method(self, attr_name("_getDevAdr"), port); }
Ref port_adr(py::handle self, py::handle port) { return call_method(self, attr_name("_getPortAdr"), port); }

struct RouteKeys {
    AttrSite sendRcv{"_sendRcv"};
    OwnSite tlgValue{"_getTlgValue"};
};

RouteKeys& route_keys() {
    static RouteKeys* k = new RouteKeys;
    return *k;
}

// The transport of the master and its base driver's client id, read at each call.
struct Route {
    Ref address, send, cid;
    py::handle owner;  // the master, when its `_sendRcv` is the USB master's own (`send` stays empty)
    explicit Route(py::handle self) : address(held(master_state(), self, kMasterCommAddr)) {
        if (usb_sends_own(self)) owner = self;
        else send = get_attr(self, route_keys().sendRcv);
        Ref base = held(master_state(), self, kMasterBase);
        cid = base_client_id(base);
    }
    Tlg tlg(py::handle adr, py::handle stat) const {
        Tlg t{address.handle(), send.handle(), adr, stat};
        t.owner = owner;
        return t;
    }
};

py::object invoke_obj(py::handle self, const char* name, std::initializer_list<py::handle> args,
                      PyObject* kwnames = nullptr) {
    return invoke(self, name, args, kwnames).object();
}

bool is_request_exception(const py::error_already_set& e) {
    Ref cls = Ref::from(halvix_attr("RequestException"));
    return e.matches(cls.handle());
}

// Whether `e` is a RequestException whose code equals `none_code`.
bool has_code(py::error_already_set& e, py::handle none_code) {
    if (!is_request_exception(e)) return false;
    // A link that broke during the exchange is no answer of the master: it never reads as "does not exist".
    if (PyObject* cause = PyException_GetCause(e.value().ptr())) {
        Ref held = Ref::steal(cause);
        Ref broken = Ref::from(py::module_::import("urllib3.exceptions").attr("ProtocolError"));
        const int is_broken = PyObject_IsInstance(held.get(), broken.get());
        if (is_broken < 0) throw py::error_already_set();
        if (is_broken) return false;
    }
    Ref code = get_attr(e.value(), attr_name("code"));
    return compare(code.handle(), none_code, Py_EQ);
}

// self._getTlgValue(adr, stat, data, auth, cid, iodd, noLock, timeout), None when it fails with `none_code`.
py::object value_or_none(py::handle self, std::initializer_list<py::handle> args, py::handle none_code) {
    try {
        return call_method(self, attr_name("_getTlgValue"), args);
    } catch (py::error_already_set& e) {
        if (has_code(e, none_code)) return py::none();
        throw;
    }
}

py::object set_or_false(py::handle self, std::initializer_list<py::handle> args, py::handle none_code) {
    try {
        call_method(self, attr_name("_setTlgValue"), args);
        return py::bool_(true);
    } catch (py::error_already_set& e) {
        if (has_code(e, none_code)) return py::bool_(false);
        throw;
    }
}

Ref port_status(py::handle self, py::handle port, py::handle no_lock) {
    Ref stat = stat_of(self, port);
    Ref adr = concat(dev_adr(self, port), "status/getdata");
    Ref code = int_ref(503);
    Ref value = invoke(self, "_getTlgValueWithNoneCode", {adr, stat, code, no_lock},
                            kw_names({"noLock"}));
    Ref comm = Ref::from(vendors::vm().attr("IfmCommDriver"));
    Ref cls = get_attr(comm, attr_name("PortStatus"));
    if (value.is_none()) return get_attr(cls, attr_name("NOT_CONNECTED"));
    return call(cls.handle(), value);
}

bool active(const Ref& status) { return is_true(invoke(status.handle(), "active", {}).handle()); }

Ref cycle_time(py::handle self, py::handle port, py::handle no_lock) {
    Ref stat = stat_of(self, port);
    Ref adr = concat(port_adr(self, port), "mastercycletime_actual/getdata");
    return invoke(self, "_getTlgValueNotAvail", {adr, stat, no_lock}, kw_names({"noLock"}));
}

Ref tree_of(py::handle self) { return invoke(self, "_getTree", {}); }

bool text_equals(py::handle v, const char* text) {
    return PyUnicode_Check(v.ptr()) && PyUnicode_CompareWithASCIIString(v.ptr(), text) == 0;
}

// list[value], None when not listed.
Ref listed(py::handle list, py::handle value) {
    PyObject* hit = PyDict_GetItemWithError(list.ptr(), value.ptr());
    if (hit) return Ref::borrow(hit);
    if (PyErr_Occurred()) throw py::error_already_set();
    return Ref::borrow(Py_None);
}

bool present(const Ref& list) { return PyDict_Check(list.get()) && PyDict_GET_SIZE(list.get()) > 0; }

void print_line(const std::string& line) {
    static PyObject* const print = leak(py::module_::import("builtins").attr("print"));
    Ref text = text_ref(line);
    call(print, text);
}

// _getTlgValue(self, adr, stat, data, auth, cid, iodd, noLock, timeout)
Ref tlg_value(py::handle self, py::handle adr, py::handle stat, py::handle data, py::handle auth, py::handle iodd,
              py::handle no_lock, py::handle timeout, std::string* plain = nullptr) {
    Route r(self);
    Tlg t = r.tlg(adr, stat);
    t.data = data, t.auth = auth, t.cid = r.cid, t.iodd = iodd, t.no_lock = no_lock, t.timeout = timeout;
    return get_tlg_value(t, plain);
}

}  // namespace master_ops

Ref ifm_tlg_value(py::handle self, py::handle adr, py::handle stat, py::handle data, py::handle iodd,
                  py::handle no_lock, std::string* plain) {
    using namespace master_ops;
    // Looked up under the GIL without a static guard, which a thread waiting for the GIL could deadlock on.
    static PyObject* own = nullptr;
    if (!own) own = own_function(Ref::from(vendors::vm().attr("IfmMasterDriver")), route_keys().tlgValue.name());
    if (route_keys().tlgValue.is_own(self, own)) {
        static PyObject* const zero = PyLong_FromLong(0);
        return tlg_value(self, adr, stat, data, Py_None, iodd, no_lock, zero, plain);
    }
    return call_kw(self, "_getTlgValue", {adr, stat, data}, {{"iodd", iodd}, {"noLock", no_lock}});
}

void add_ifm_master_core_ops(Bodies& b) {
    using namespace master_ops;
    // __init__(self, baseDrv, address, options, connect, numPorts)
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        require_master_address(a[2]);
        set_attr(self, attr_name("_commAddr"), Py_None);
        Ref timers = Ref::steal(PyList_New(0));
        set_attr(self, attr_name("_timerWithIntervals"), timers);
        for (const char* name : {"_lastEvent", "_statusEvents"}) {
            Ref d = Ref::steal(PyDict_New());
            set_attr(self, attr_name(name), d);
        }
        Ref cls = Ref::from(vendors::vm().attr("CommonMasterDriver"));
        Ref init = get_attr(cls, attr_name("__init__"));
        call(init.handle(), {self, a[1], a[2], a[3], a[4], a[5]});
        return py::none();
    };
    b["isWrongDevice"] = [](Args& a) -> py::object {
        Ref check = invoke(a[1], "_checkInspectionLevelWrongDev", {});
        if (!is_true(check.handle())) return std::move(check).object();
        Ref lost = invoke(a[1], "_checkLostDev", {});
        return py::bool_(!is_true(lost.handle()));
    };
    b["_readPortModes"] = [](Args&) -> py::object { return py::none(); };
    // _getPortStatus(self, port, noLock)
    b["_getPortStatus"] = [](Args& a) -> py::object { return port_status(a[0], a[1], a[2]).object(); };
    // _isPortActive(self, port, noLock)
    b["_isPortActive"] = [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1];
        py::handle no_lock = a.size() > 2 && a[2] ? a[2] : py::handle(Py_False);
        Ref stat = stat_of(self, port);
        Ref base = dev_adr(self, port);
        Ref status = port_status(self, port, no_lock);
        Ref is_active = Ref::borrow(active(status) ? Py_True : Py_False);
        Ref adr = concat(base, "deviceid/getdata");
        Ref did = invoke(self, "_getTlgValueNotAvail", {adr, stat, no_lock}, kw_names({"noLock"}));
        Ref text = Ref::steal(PyObject_Str(status.get()));
        return Ref::steal(PyTuple_Pack(3, is_active.get(), did.get(), text.get())).object();
    };
    b["_getMasterCycleTime"] = [](Args& a) -> py::object { return cycle_time(a[0], a[1], a[2]).object(); };
    // _getDsMode(self, port, base, stat, noLock, statusOk)
    b["_getDsMode"] = [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1], no_lock = a[4];
        Ref adr = concat(Ref::borrow(a[2]), "validation_datastorage_mode/getdata");
        Ref raw = invoke(self, "_getTlgValue", {adr, a[3], no_lock}, kw_names({"noLock"}));
        Ref mode = Ref::steal(PyNumber_Long(raw.get()));
        Ref status_ok = Ref::borrow(a[5]);
        if (status_ok.is_none() && PyLong_AsLong(mode.get()) == 0 && !PyErr_Occurred()) {
            // The lock flag goes on: a caller holding the link lock must not wait for itself.
            Ref status = port_status(self, port, no_lock);
            status_ok = Ref::borrow(active(status) ? Py_True : Py_False);
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        return invoke_obj(self, "_parseDsMode", {mode, port, status_ok, no_lock}, kw_names({"noLock"}));
    };
    // _checkAndReactivateIolinkMode(self, port, portMode, dsCfg, outBytes, checkConn, noLock)
    b["_checkAndReactivateIolinkMode"] = [](Args& a) -> py::object {
        py::handle self = a[0], port = a[1], no_lock = a[6];
        const bool check_conn = is_true(a[5]);
        for (int r = 0; r < 2; ++r) {
            Ref status = port_status(self, port, no_lock);
            Ref cycle = Ref::borrow(Py_None);
            if (check_conn) cycle = cycle_time(self, port, no_lock);
            if (active(status) && (!check_conn || !cycle.is_none())) return py::int_(r);
        }
        return py::int_(0);
    };
    // _activatePorts(self, ports, options, noLock)
    b["_activatePorts"] = [](Args& a) -> py::object {
        Ref mode = text_ref("auto");
        return invoke_obj(a[0], "_activatePortsEx", {a[1], a[2], mode, a[3]});
    };

    // ---- request wrappers: the base driver's client id whatever cid says ----

    // _getTlg(self, adr, stat, data, auth, cid, iodd, noLock, timeout)
    b["_getTlg"] = [](Args& a) -> py::object {
        Route r(a[0]);
        Tlg t = r.tlg(a[1], a[2]);
        t.data = a[3], t.auth = a[4], t.cid = r.cid, t.iodd = a[6], t.no_lock = a[7], t.timeout = a[8];
        return get_tlg(t).value.object();
    };
    b["_getTlgValue"] = [](Args& a) -> py::object {
        return tlg_value(a[0], a[1], a[2], a[3], a[4], a[6], a[7], a[8]).object();
    };
    // _getTlgData(self, adr, stat, data, auth, cid, iodd, noLock)
    b["_getTlgData"] = [](Args& a) -> py::object {
        Route r(a[0]);
        Tlg t = r.tlg(a[1], a[2]);
        t.data = a[3], t.auth = a[4], t.cid = r.cid, t.iodd = a[6], t.no_lock = a[7];
        return get_tlg_data(t).object();
    };
    // _getTlgMulti(self, adrs, stat, auth, cid, base, strip, iodd, noLock)
    b["_getTlgMulti"] = [](Args& a) -> py::object {
        Route r(a[0]);
        Tlg t = r.tlg(a[1], a[2]);
        t.auth = a[3], t.cid = r.cid, t.iodd = a[7], t.no_lock = a[8];
        return get_tlg_multi(t, a[5], a[6]).object();
    };
    // _setTlgValue(self, adr, stat, value, auth, cid, duration, iodd, noLock)
    auto set = [](Args& a, bool as_str) -> py::object {
        Route r(a[0]);
        Tlg t = r.tlg(a[1], a[2]);
        t.auth = a[4], t.cid = r.cid, t.iodd = a[7], t.no_lock = a[8];
        return set_tlg_value(t, a[3], a[6], as_str).object();
    };
    b["_setTlgValue"] = [set](Args& a) -> py::object { return set(a, false); };
    b["_setTlgValueStr"] = [set](Args& a) -> py::object { return set(a, true); };
    // _getTlgValueWithNoneCode(self, adr, stat, noneCode, data, auth, cid, iodd, noLock, timeout)
    b["_getTlgValueWithNoneCode"] = [](Args& a) -> py::object {
        return value_or_none(a[0], {a[1], a[2], a[4], a[5], a[6], a[7], a[8], a[9]}, a[3]);
    };
    // _getTlgValueNotAvail(self, adr, stat, data, auth, cid, iodd, noLock, timeout)
    b["_getTlgValueNotAvail"] = [](Args& a) -> py::object {
        Ref code = int_ref(503);
        return value_or_none(a[0], {a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]}, code);
    };
    // _getTlgValueNotExist(self, adr, stat, data, auth, cid, iodd, noLock)
    b["_getTlgValueNotExist"] = [](Args& a) -> py::object {
        Ref code = int_ref(404), zero = int_ref(0);
        return value_or_none(a[0], {a[1], a[2], a[3], a[4], a[5], a[6], a[7], zero}, code);
    };
    // _setTlgValueWithNoneCode(self, adr, stat, value, noneCode, auth, cid, duration, iodd, noLock)
    b["_setTlgValueWithNoneCode"] = [](Args& a) -> py::object {
        return set_or_false(a[0], {a[1], a[2], a[3], a[5], a[6], a[7], a[8], a[9]}, a[4]);
    };
    // _setTlgValueNotExist(self, adr, stat, value, auth, cid, duration, iodd, noLock)
    b["_setTlgValueNotExist"] = [](Args& a) -> py::object {
        Ref code = int_ref(404);
        return set_or_false(a[0], {a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8]}, code);
    };

    // ---- the data tree and values by tree address ----

    // _getTree(self, auth, cid)
    b["_getTree"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref base = held(master_state(), self, kMasterBase);
        Ref address = held(master_state(), self, kMasterAddress);
        Ref send = get_attr(self, attr_name("_sendRcv"));
        Ref minus_one = int_ref(-1);
        Ref stat = stat_of(self, minus_one);
        Ref tree = invoke(base.handle(), "_getTree", {address, send, stat, a[1], a[2]});
        Ref timers = get_attr(self, attr_name("_timerWithIntervals"));
        if (!is_true(timers.handle()) && !tree.is_none()) {
            for (int i = 0; i < 3; ++i) {
                Ref adr = text_ref("/timer[" + std::to_string(i) + "]/interval");
                if (!tree_has(tree.handle(), adr.handle())) continue;
                Ref idx = int_ref(i);
                call_method(timers.handle(), attr_name("append"), idx);
            }
        }
        return std::move(tree).object();
    };
    // _getTlgTreeValue(self, name, adr, stat, auth, cid, raw, check)
    b["_getTlgTreeValue"] = [](Args& a) -> py::object {
        py::handle self = a[0], name = a[1], adr = a[2], stat = a[3];
        const bool raw = is_true(a[6]);
        const bool check = !raw || is_true(a[7]);
        Ref list = Ref::borrow(Py_None);
        if (check) {
            Ref tree = tree_of(self);
            ValueInfo info = tree_value_info(tree.handle(), adr, name, false);
            if (text_equals(info.type.handle(), "structure")) {
                const std::string sub = text_arg(adr, "adr");
                Ref ident = text_ref("getdata");
                Ref adrs = tree_services(tree.handle(), sub, ident.handle(), "", name, false, Py_None);
                std::string strip = sub;
                if (sub.empty() || sub.front() != '/') strip.insert(strip.begin(), '/');
                if (sub.empty() || sub.back() != '/') strip += '/';
                Ref strip_text = text_ref(strip);
                return call_method(self, attr_name("_getTlgMultiTreeValues"),
                                   {name, adrs, stat, strip_text, a[6]}, kw_names({"strip", "raw"}));
            }
            list = std::move(info.list);
        }
        std::string read = text_arg(adr, "adr");
        if (read.size() < 8 || read.compare(read.size() - 8, 8, "/getdata") != 0) read += "/getdata";
        Ref read_adr = text_ref(read);
        Ref value = invoke(self, "_getTlgValue", {read_adr, stat, Py_None, a[4], a[5]});
        if (!raw && present(list)) return listed(list.handle(), value.handle()).object();
        return std::move(value).object();
    };
    // _getTlgMultiTreeValues(self, name, adrs, stat, auth, cid, base, strip, raw)
    b["_getTlgMultiTreeValues"] = [](Args& a) -> py::object {
        py::handle self = a[0], name = a[1], stat = a[3], strip_arg = a[7];
        const bool raw = is_true(a[8]);
        Ref tree = tree_of(self);
        Ref adrs = Ref::from(snapshot(a[2]));
        std::vector<std::pair<std::string, Ref>> lists;
        if (!raw) {
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(adrs.get()); ++i) {
                py::handle adr = PyList_GET_ITEM(adrs.get(), i);
                ValueInfo info = tree_value_info(tree.handle(), adr, name, false);
                if (present(info.list)) lists.emplace_back(text_arg(adr, "address"), std::move(info.list));
            }
        }
        Ref ret = invoke(self, "_getTlgMulti", {adrs, stat, a[4], a[5], a[6], strip_arg});
        if (raw) return std::move(ret).object();
        const std::string strip = none(strip_arg) ? std::string() : text_arg(strip_arg, "strip");
        for (auto& [adr, list] : lists) {
            std::string key = adr;
            if (key.size() >= 8 && key.compare(key.size() - 8, 8, "/getdata") == 0) key.resize(key.size() - 8);
            if (!strip.empty() && key.compare(0, strip.size(), strip) == 0) key.erase(0, strip.size());
            Ref k = text_ref(key);
            Ref value = Ref::steal(PyObject_GetItem(ret.get(), k.get()));
            Ref text = listed(list.handle(), value.handle());
            if (PyObject_SetItem(ret.get(), k.get(), text.get()) < 0) throw py::error_already_set();
        }
        return std::move(ret).object();
    };
    // _setTlgTreeValue(self, name, adr, stat, value, auth, cid)
    b["_setTlgTreeValue"] = [](Args& a) -> py::object {
        py::handle self = a[0], name = a[1], adr = a[2], stat = a[3];
        Ref tree = tree_of(self);
        ValueInfo info = tree_value_info(tree.handle(), adr, name, false);
        if (text_equals(a[4], "?")) {
            if (present(info.list)) {
                print_line(str_form(name));
                Ref pairs = Ref::steal(PyDict_Items(info.list.get()));
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
                    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
                    print_line("  value " + str_form(PyTuple_GET_ITEM(pair, 0)) + " : " +
                               str_form(PyTuple_GET_ITEM(pair, 1)));
                }
                return py::none();
            }
            std::string line = str_form(name) + ": " + str_form(info.type.handle());
            if (!info.valuation.is_none() && is_true(info.valuation.handle())) {
                Ref pairs = Ref::steal(PyMapping_Items(info.valuation.get()));
                line += " (";
                for (Py_ssize_t i = 0; i < PyList_GET_SIZE(pairs.get()); ++i) {
                    PyObject* pair = PyList_GET_ITEM(pairs.get(), i);
                    if (i) line += ", ";
                    line += str_form(PyTuple_GET_ITEM(pair, 0)) + ": " + str_form(PyTuple_GET_ITEM(pair, 1));
                }
                line += ")";
            }
            print_line(line);
            return py::none();
        }
        Ref value = Ref::borrow(a[4]);
        if (present(info.list)) {
            Ref cls = Ref::from(vendors::vm().attr("IoddBaseDriver"));
            value = call_method(cls.handle(), attr_name("_getSetValue"), info.list, value);
        }
        return invoke_obj(self, "_setTlgValue", {adr, stat, value, a[5], a[6]});
    };
}

}  // namespace tv::ifm
