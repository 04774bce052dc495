// The TMG IP base driver's life cycle: construction, options, the master it opens for an address, closing.
#include "vendors/tmg/tmg_transport_ops.hpp"

#include "common/family/family.hpp"
#include "vendors/module/util.hpp"
#include "vendors/tmg/tmg_calls.hpp"

namespace tv::tmg {

using namespace family;

namespace ip_base {

Ref fw_op(const char* cls, const char* op) { return Ref::from(vendors::vm().attr(cls).attr(op)); }

py::object init(Args& a) {
    py::handle self = a[0];
    Ref options = none(a[2]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[2]);
    set_attr(self, attr_name("_active"), Py_False);
    Ref registry = family::driver_registry();
    {
        Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        Ref active = Ref::from(call_method(registry.handle(), "checkBaseDriverActive", {cls.handle()}));
        if (is_true(active.handle())) {
            Ref name = Ref::from(call_method(self, "driverName"));
            throw Error("DriverException", loose_text(name.handle()) + " already active.");
        }
    }
    set_attr(self, attr_name("_readBuffer"), Ref::steal(PyDict_New()).handle());
    set_attr(self, attr_name("minEventcheckTime"), Ref::steal(PyFloat_FromDouble(1.0)).handle());
    set_attr(self, attr_name("_lastEventCheckTime"), Ref::steal(PyFloat_FromDouble(wall_seconds())).handle());
    set_attr(self, attr_name("_eventCheckDisabled"), int_ref(0).handle());
    set_attr(self, attr_name("lastConnTime"), Ref::steal(PyDict_New()).handle());
    {
        static PyObject* const discoverRetries = interned("_discoverRetries");
        set_attr(self, discoverRetries, int_ref(3).handle());
    }
    set_attr(self, attr_name("_sendRetries"), int_ref(4).handle());
    set_attr(self, attr_name("_recvRetries"), int_ref(2).handle());
    set_attr(self, attr_name("_sentTo"), Ref::steal(PySet_New(nullptr)).handle());
    set_attr(self, attr_name("_unsettledMasters"), Ref::steal(PySet_New(nullptr)).handle());
    {
        Ref init = fw_op("UdpBaseDriver", "__init__");
        Ref port = int_ref(1999);
        call(init.handle(), {self, port.handle(), a[1], options.handle(), a[3]});
    }
    {
        Ref init = fw_op("HttpBaseDriver", "__init__");
        call(init.handle(), {self, a[1], options.handle(), a[3]});
    }
    {
        static PyObject* const version = interned("_version");
        static PyObject* const build = interned("_build");
        static PyObject* const datum = interned("_datum");
        set_attr(self, version, Ref::steal(PyUnicode_FromString("1.6.11")).handle());
        set_attr(self, build, Ref::steal(PyUnicode_FromString("0008")).handle());
        set_attr(self, datum, Ref::steal(PyUnicode_FromString("2024/03/14")).handle());
    }
    {
        Ref init = fw_op("IpCommDriver", "__init__");
        call(init.handle(), {self});
    }
    {
        Ref port = int_ref(2000);
        call_method(self, "initUdp", {port.handle()});
    }
    set_attr(self, attr_name("_active"), Py_True);
    call_method(self, "refreshOptions", {options.handle()});
    call_method(registry.handle(), "addBaseDriver", {self});
    return py::none();
}

py::object close(Args& a) {
    {
        Ref close = fw_op("UdpBaseDriver", "close");
        call(close.handle(), {a[0]});
    }
    Ref close = fw_op("HttpBaseDriver", "close");
    call(close.handle(), {a[0]});
    return py::none();
}

bool option_true(py::handle opts, const char* key) {
    static PyObject* const getName = interned("get");
    PyObject* get = PyObject_GetAttr(opts.ptr(), getName);
    if (!get) {
        PyErr_Clear();
        return false;
    }
    Ref held = Ref::steal(get);
    Ref name = Ref::steal(PyUnicode_FromString(key));
    Ref value = call(held.handle(), name.handle(), py::handle(Py_False));
    return is_true(value.handle());
}

py::object get_master(Args& a) {
    py::handle self = a[0], target = a[1], connect = a[3];
    Ref address;
    {
        Ref fn = fw_op("IoddBaseDriver", "_targetToAddress");
        address = call(fn.handle(), target);
    }
    Ref options = none(a[2]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[2]);
    Ref tmgOptions = Ref::from(call_method(self, "getOptions", {options.handle()}));
    if (!option_true(tmgOptions.handle(), "useBasicDriver")) {
        try {
            bool balluff = false;
            {
                Ref vid;
                Ref bridge = Ref::from(vendors::vm().attr("IoddMasterBridge"));
                const int isBridge = PyObject_IsInstance(target.ptr(), bridge.get());
                if (isBridge < 0) throw py::error_already_set();
                if (isBridge) {
                    static PyObject* const vendorId = interned("vendorId");
                    vid = get_attr(target, vendorId);
                } else {
                    Ref info = Ref::from(call_method(self, "getMasterInfo", {address.handle(), py::handle(Py_None)}));
                    Ref key = Ref::steal(PyUnicode_FromString("Vendor ID"));
                    vid = Ref::steal(PyObject_GetItem(info.get(), key.get()));
                }
                Ref code = int_ref(888);
                const int eq = PyObject_RichCompareBool(vid.get(), code.get(), Py_EQ);
                if (eq < 0) throw py::error_already_set();
                balluff = eq != 0;
            }
            if (balluff) {
                Ref balluffOptions;
                {
                    Ref names = Ref::steal(Py_BuildValue("[ss]", "TMG-IP", "Balluff"));
                    Ref fn = fw_op("IoddBaseDriver", "getDriverOptions");
                    balluffOptions = call(fn.handle(), options.handle(), names.handle());
                }
                if (!option_true(balluffOptions.handle(), "useBasicDriver")) {
                    Ref cls = Ref::from(vendors::vm().attr("BalluffMasterDriver"));
                    return call(cls.handle(), {self, target, balluffOptions.handle(), connect});
                }
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_OSError)) throw;
            std::string text = loose_text(e.value());
            throw Error("CouldNotOpenMasterException", text + " (" + loose_text(address.handle()) + ")");
        }
    }
    try {
        Ref cls = Ref::from(vendors::vm().attr("TmgIpMasterDriver"));
        return call(cls.handle(), {self, target, tmgOptions.handle(), connect});
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_TimeoutError)) throw;
        throw Error("CouldNotOpenMasterException", loose_text(e.value()));
    }
}

py::object refresh_options(Args& a) {
    py::handle self = a[0];
    Ref options = none(a[1]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[1]);
    {
        Ref fn = fw_op("IoddBaseDriver", "refreshOptions");
        call(fn.handle(), {self, options.handle()});
    }
    {
        Ref fn = fw_op("EthBaseDriver", "refreshOptions");
        call(fn.handle(), {self, options.handle()});
    }
    static PyObject* const timeoutKey = interned("timeout");
    static PyObject* const httpKey = interned("httpTimeout");
    static PyObject* const retriesKey = interned("discoverRetries");
    static PyObject* const httpTimeout = interned("_httpTimeout");
    static PyObject* const discoverRetries = interned("_discoverRetries");
    py::handle opts = options.handle();
    for (PyObject* key : {timeoutKey, httpKey}) {
        if (!contains(opts, key)) continue;
        Ref value = Ref::steal(PyObject_GetItem(opts.ptr(), key));
        if (!value.is_none()) family::number_option(value.handle(), PyUnicode_AsUTF8(key));
    }
    if (contains(opts, timeoutKey)) {
        {
            Ref t = Ref::steal(PyObject_GetItem(opts.ptr(), timeoutKey));
            set_attr(self, attr_name("_udpTimeout"), t.handle());
        }
        Ref lock = get_attr(self, attr_name("_threadLock"));
        family::link_locked(lock.handle(), [&] {
            Ref sock = get_attr(self, attr_name("_udp"));
            if (!sock.is_none()) {
                Ref value = get_attr(self, attr_name("_udpTimeout"));
                call_method(sock.handle(), attr_name("settimeout"), value.handle());
            }
        });
    }
    if (contains(opts, httpKey)) {
        Ref t = Ref::steal(PyObject_GetItem(opts.ptr(), httpKey));
        set_attr(self, httpTimeout, t.handle());
    }
    if (contains(opts, retriesKey)) {
        Ref given = Ref::steal(PyObject_GetItem(opts.ptr(), retriesKey));
        Ref n = Ref::steal(PyNumber_Long(given.get()));
        Ref one = int_ref(1);
        const int lt = PyObject_RichCompareBool(n.get(), one.get(), Py_LT);
        if (lt < 0) throw py::error_already_set();
        set_attr(self, discoverRetries, lt ? one.handle() : n.handle());
    }
    return py::none();
}

}  // namespace ip_base

void add_tmg_ip_base_life_ops(OpBodies& bodies) {
    bodies["__init__"] = ip_base::init;
    bodies["close"] = ip_base::close;
    bodies["getMaster"] = ip_base::get_master;
    bodies["refreshOptions"] = ip_base::refresh_options;
}

}  // namespace tv::tmg
