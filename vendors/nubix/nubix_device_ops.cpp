// The per-port device drivers NubixIp and NubixBle: what both transports share.
#include "vendors/nubix/nubix_ops.hpp"

#include "common/pyutil.hpp"

namespace tv::nubix {

namespace device_ops {

using namespace family;

Ref registry() { return get_attr(framework_class("IoddBaseDriver"), attr_name("commonDrivers")); }

Ref call0(py::handle obj, const char* name) { return Ref::from(tv::call_method(obj, attr_name(name), {})); }

void put(const Ref& dict, const char* key, py::handle value) {
    if (PyDict_SetItemString(dict.get(), key, value.ptr()) < 0) throw py::error_already_set();
}

Ref undef(Ref v) { return v.is_none() ? text_ref("undefined") : std::move(v); }

// NubixIp / NubixBle (master, port, iodd)
py::object init(Args& a) {
    {
        Ref connected = call0(a[1], "connected");
        if (!is_true(connected)) raise(halvix_attr("MasterNotConnectedException"));
    }
    Ref init = get_attr(framework_class("Kavrel"), attr_name("__init__"));
    call(init, {a[0], a[1], a[2], a[3]});
    return py::none();
}

// disconnect(self, options=None, iodd=None)
py::object disconnect(Args& a) {
    py::handle self = a[0], options = a[1], iodd = a[2];
    Ref master = get_attr(self, attr_name("master"));
    Ref port = get_attr(self, attr_name("port"));
    tv::call_method(master, attr_name("_disconnectDefault"), {port, options, flag(false), iodd});
    {
        Ref reg = registry();
        Ref address = get_attr(master, attr_name("address"));
        tv::call_method(reg, attr_name("removePort"), {address, port, py::handle(Py_None)});
    }
    call0(master, "disconnect");
    set_attr(self, attr_name("_connected"), Py_False);
    set_attr(self, attr_name("_connectediodd"), Py_None);
    return py::none();
}

// The cached mode of the port as its member name, "None" when nothing is cached.
Ref mode_text(py::handle master, py::handle port) {
    Ref modes = get_attr(master, attr_name("_portModes"));
    PyObject* entry = PyObject_GetItem(modes.get(), port.ptr());
    if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError) && !PyErr_ExceptionMatches(PyExc_KeyError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return text_ref("None");
    }
    Ref mode = Ref::steal(entry);
    if (mode.is_none()) return text_ref("None");
    PyObject* name = PyObject_GetAttr(mode.get(), attr_name("name"));
    if (name) return Ref::steal(name);
    PyErr_Clear();
    return Ref::steal(PyObject_Str(mode.get()));
}

// __repr__(self)
py::object repr(Args& a) {
    py::handle self = a[0];
    Ref master = get_attr(self, attr_name("master"));
    bool locked;
    {
        Ref lock = get_attr(master, attr_name("_threadLock"));
        Ref state = call0(lock, "locked");
        locked = is_true(state);
    }
    Ref report = Ref::steal(PyDict_New());
    {
        Ref valid = call0(self, "isValid");
        if (!is_true(valid)) {
            Ref invalid = text_ref("invalid");
            put(report, "Kavrel", invalid);
            return json_text(report).object();
        }
    }
    Ref port = get_attr(self, attr_name("port"));
    if (!locked) {
        Ref info = get_attr(master, attr_name("_masterInfo"));
        if (none(info) || !is_true(info)) call0(master, "getMasterInfo");
        Ref ident = get_attr(self, attr_name("_devIdent"));
        if (none(ident) || !is_true(ident)) {
            Ref got = Ref::from(tv::call_method(master, attr_name("getDeviceInfo"), {port}));
            set_attr(self, attr_name("_devIdent"), got);
        }
    }
    Ref inner = Ref::steal(PyDict_New());
    Ref address = get_attr(master, attr_name("address"));
    put(inner, "address", address);
    put(inner, "port", port);
    {
        Ref base = get_attr(master, attr_name("baseDrv"));
        Ref driver = undef(call0(base, "getDriverInfo"));
        put(inner, "driverInfo", driver);
    }
    Ref info = undef(get_attr(master, attr_name("_masterInfo")));
    put(inner, "masterInfo", info);
    Ref mode = mode_text(master, port);
    put(inner, "mode", mode);
    Ref connected = call0(self, "connected");
    put(inner, "connected", connected);
    Ref ident = undef(get_attr(self, attr_name("_devIdent")));
    put(inner, "deviceInfo", ident);
    put(report, "Kavrel", inner);
    return json_text(report).object();
}

}  // namespace device_ops

Impl update_timeout_body(const char* member) {
    return [member](Args& a) -> py::object {
        Ref base = get_attr(a[0], family::attr_name("baseDrv"));
        Ref current = get_attr(base, family::attr_name(member));
        if (compare(a[1], current, Py_GT)) {
            Ref options = Ref::steal(PyDict_New());
            if (PyDict_SetItemString(options.get(), "timeout", a[1].ptr()) < 0) throw py::error_already_set();
            tv::call_method(base, family::attr_name("refreshOptions"), {options});
        }
        return py::none();
    };
}

void add_device_shared_ops(family::Bodies& b) {
    b["__init__"] = device_ops::init;
    b["connected"] = [](Args& a) -> py::object { return getattr(a[0], family::attr_name("_connected")); };
    b["disconnect"] = device_ops::disconnect;
    b["__repr__"] = device_ops::repr;
}

}  // namespace tv::nubix
