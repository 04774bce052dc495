#include "common/family/ip_device.hpp"

#include "common/errors.hpp"
#include "common/family/call.hpp"
#include "common/family/clock.hpp"
#include "common/family/convert.hpp"
#include "common/family/json.hpp"
#include "common/family/master_init.hpp"
#include "common/family/names.hpp"
#include "common/pyutil.hpp"

namespace tv::family {

namespace ip_device {

Ref member(py::handle obj, const char* name) { return get_attr(obj, attr_name(name)); }

Ref ask(py::handle obj, const char* name) { return call_kw(obj, name, {}); }

Ref undefined_if_none(Ref v) { return none(v) ? text_ref("undefined") : std::move(v); }

// The base driver's information; None for a driver that keeps no version record.
Ref driver_info(py::handle base) {
    try {
        return ask(base, "getDriverInfo");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
        return Ref::borrow(Py_None);
    }
}

// The cached mode of a port by its member name; "undefined" for a port without an entry.
Ref mode_text(py::handle master, py::handle port) {
    if (!PyLong_Check(port.ptr()) || PyObject_RichCompareBool(port.ptr(), int_ref(0).get(), Py_GE) != 1) {
        PyErr_Clear();
        return text_ref("undefined");
    }
    Ref modes = member(master, "_portModes");
    PyObject* entry = PyObject_GetItem(modes.get(), port.ptr());
    if (!entry) {
        if (!PyErr_ExceptionMatches(PyExc_IndexError) && !PyErr_ExceptionMatches(PyExc_KeyError) &&
            !PyErr_ExceptionMatches(PyExc_TypeError))
            throw py::error_already_set();
        PyErr_Clear();
        return text_ref("undefined");
    }
    Ref mode = Ref::steal(entry);
    if (mode.is_none()) return text_ref("undefined");
    PyObject* name = PyObject_GetAttr(mode.get(), attr_name("name"));
    if (name) return Ref::steal(name);
    PyErr_Clear();
    PyObject* text = PyObject_Str(mode.get());
    if (!text) throw py::error_already_set();
    return Ref::steal(text);
}

Impl init_with(const char* base) {
    return [base](Args& a) -> py::object {
        require_family_master(a[0], a[1]);
        require_master_connected(a[1]);
        Ref fn = get_attr(framework_class(base), attr_name("__init__"));
        call_fn(fn, {a[0], a[1], a[2], a[3]});
        return py::none();
    };
}

// connect(self, options=None, iodd=None)
Impl connect_with(DeviceStep step) {
    return [step](Args& a) -> py::object {
        py::handle self = a[0], iodd = a[2];
        {
            Ref master = member(self, "master");
            require_master_connected(master);
        }
        const double t0 = wall_seconds();
        ask(self, "_connectReadPage1");
        finish_device_connect(self, iodd, t0, step);
        return py::bool_(true);
    };
}

// disconnect(self, options=None, iodd=None)
Impl disconnect_with(DeviceStep step) {
    return [step](Args& a) -> py::object {
        py::handle self = a[0], options = a[1], iodd = a[2];
        Ref master = member(self, "master");
        Ref port = member(self, "port");
        call_kw(master, "_disconnectDefault", {port, options, Py_False, iodd});
        {
            Ref drivers = driver_registry();
            Ref address = member(master, "address");
            call_kw(drivers, "removePort", {address, port, Py_None});
        }
        set_attr(self, attr_name("_connected"), Py_False);
        set_attr(self, attr_name("_connectediodd"), Py_None);
        if (step) step(self, master, port);
        return py::none();
    };
}

// read(self, index, subIdx=0, simAccessRightsCheck=True, data=None): the simulation arguments stay here.
py::object read(Args& a) {
    py::handle self = a[0];
    require_device_connected(self);
    Ref master = member(self, "master"), port = member(self, "port"), stat = member(self, "stat"),
        iodd = member(self, "iodd");
    return call_kw(master, "read", {port, a[1], a[2], stat, iodd}).object();
}

// write(self, index, subIdx, data, simAccessRightsCheck=True, simWriteValueCheck=True)
py::object write(Args& a) {
    py::handle self = a[0];
    require_device_connected(self);
    Ref master = member(self, "master"), port = member(self, "port"), stat = member(self, "stat"),
        iodd = member(self, "iodd");
    return call_kw(master, "write", {port, a[1], a[2], a[3], stat, iodd}).object();
}

Impl pd_valid_with(bool needs_connection) {
    return [needs_connection](Args& a) -> py::object {
        py::handle self = a[0];
        if (needs_connection) require_device_connected(self);
        Ref master = member(self, "master"), port = member(self, "port");
        return call_kw(master, "setWriteProcessDataValid", {port, a[1]}).object();
    };
}

// __repr__(self): nothing is asked of the master while its lock is held.
py::object repr(Args& a) {
    py::handle self = a[0];
    Ref master = member(self, "master");
    bool locked;
    {
        Ref lock = member(master, "_threadLock");
        Ref state = ask(lock, "locked");
        locked = is_true(state);
    }
    Ref report = Ref::steal(PyDict_New());
    {
        Ref valid = ask(self, "isValid");
        if (!is_true(valid)) {
            put(report, "Kavrel", text_ref("invalid"));
            return json_text(report).object();
        }
    }
    Ref port = member(self, "port");
    if (!locked) {
        Ref info = member(master, "_masterInfo");
        if (none(info) || !is_true(info)) ask(master, "getMasterInfo");
        Ref ident = member(self, "_devIdent");
        if (none(ident) || !is_true(ident)) {
            Ref got = call_kw(master, "getDeviceInfo", {port});
            set_attr(self, attr_name("_devIdent"), got);
        }
    }
    Ref inner = Ref::steal(PyDict_New());
    put(inner, "address", member(master, "address"));
    put(inner, "port", port);
    put(inner, "driverInfo", undefined_if_none(driver_info(member(self, "baseDrv"))));
    put(inner, "masterInfo", undefined_if_none(member(master, "_masterInfo")));
    put(inner, "mode", mode_text(master, port));
    put(inner, "connected", ask(self, "connected"));
    put(inner, "deviceInfo", undefined_if_none(member(self, "_devIdent")));
    put(report, "Kavrel", inner);
    return json_text(report).object();
}

}  // namespace ip_device

void require_family_master(py::handle cls_or_self, py::handle master) {
    // A device driver runs on its own family's master only: another family's lacks what it calls.
    PyObject* cls = PyType_Check(cls_or_self.ptr()) ? cls_or_self.ptr() : reinterpret_cast<PyObject*>(Py_TYPE(cls_or_self.ptr()));
    PyObject* own = PyObject_GetAttr(cls, attr_name("driverName"));
    if (!own) {
        PyErr_Clear();
        return;
    }
    Ref own_fn = Ref::steal(own);
    PyObject* theirs = PyObject_GetAttr(master.ptr(), attr_name("driverName"));
    if (!theirs) {
        PyErr_Clear();
        return;
    }
    Ref their_fn = Ref::steal(theirs);
    Ref mine = Ref::steal(PyObject_CallNoArgs(own_fn.get()));
    Ref other = Ref::steal(PyObject_CallNoArgs(their_fn.get()));
    if (!PyUnicode_Check(mine.get()) || !PyUnicode_Check(other.get()) ||
        PyUnicode_Compare(mine.get(), other.get()) == 0)
        return;
    // A master of another name whose device drivers are of this class (Balluff's are TMG IP's) is one of the line.
    PyObject* kind = PyObject_CallMethodNoArgs(master.ptr(), attr_name("getDriverType"));
    if (!kind) {
        PyErr_Clear();
    } else {
        Ref kind_ref = Ref::steal(kind);
        auto* made = reinterpret_cast<PyTypeObject*>(kind);
        auto* asked = reinterpret_cast<PyTypeObject*>(cls);
        if (PyType_Check(kind) && (PyType_IsSubtype(made, asked) || PyType_IsSubtype(asked, made))) return;
    }
    Ref address = Ref::steal(PyObject_GetAttr(master.ptr(), attr_name("address")));
    Ref shown = Ref::steal(PyObject_Str(address.get()));
    PyErr_Format(PyExc_TypeError,
                 "master must be of the family %U for a %.200s device driver; master %U is of the family %U (%.200s)",
                 mine.get(), reinterpret_cast<PyTypeObject*>(cls)->tp_name, shown.get(), other.get(),
                 Py_TYPE(master.ptr())->tp_name);
    throw py::error_already_set();
}

void require_master_connected(py::handle master) {
    Ref connected = ip_device::ask(master, "connected");
    if (!is_true(connected)) raise_named("MasterNotConnectedException");
}

void require_device_connected(py::handle self) {
    Ref connected = ip_device::member(self, "_connected");
    if (!is_true(connected)) raise_named("NotConnectedException");
}

void finish_device_connect(py::handle self, py::handle iodd, double t0, DeviceStep step) {
    using ip_device::member;
    Ref master = member(self, "master");
    Ref port = member(self, "port");
    {
        Ref drivers = driver_registry();
        Ref address = member(master, "address");
        call_kw(drivers, "addPort", {address, port, self});
    }
    set_attr(self, attr_name("_connectediodd"), iodd);
    if (step) step(self, master, port);
    Ref dt = float_ref(wall_seconds() - t0);
    Ref lock = member(master, "_threadLock");
    under_lock(lock, [&] {
        Ref stat = member(self, "stat");
        Ref duration = member(stat, "drvConnectDuration");
        call_kw(duration, "add", {dt});
    });
    set_attr(self, attr_name("_connected"), Py_True);
}

void add_device_core_ops(Bodies& b, const IpDevice& how) {
    using namespace ip_device;
    b["__init__"] = init_with(how.base);
    b["connected"] = [](Args& a) -> py::object { return member(a[0], "_connected").object(); };
    b["disconnect"] = disconnect_with(how.on_disconnect);
    b["__repr__"] = repr;
}

void add_device_forward_ops(Bodies& b, const IpDevice& how) {
    using namespace ip_device;
    b["connect"] = connect_with(how.on_connect);
    b["read"] = read;
    b["write"] = write;
    b["setWriteProcessDataValid"] = how.pd_valid ? how.pd_valid : pd_valid_with(how.pd_valid_needs_connection);
}

void add_ip_device_ops(Bodies& b, const IpDevice& how) {
    add_device_core_ops(b, how);
    add_device_forward_ops(b, how);
}

Impl base_timeout_grows(const char* name) {
    return [name](Args& a) -> py::object {
        Ref base = ip_device::member(a[0], "baseDrv");
        Ref current = ip_device::member(base, name);
        if (compare(a[1], current, Py_GT)) {
            Ref options = Ref::steal(PyDict_New());
            put(options, "timeout", a[1]);
            // The interfaces the base driver uses stay: without them the refresh would take every host interface.
            if (PyObject* kept = PyObject_GetAttr(base.get(), attr_name("_addresses"))) {
                Ref held = Ref::steal(kept);
                if (PyList_Check(kept) && PyList_GET_SIZE(kept) > 0) put(options, "interfaces", held);
            } else {
                PyErr_Clear();
            }
            call_kw(base, "refreshOptions", {options});
        }
        return py::none();
    };
}

}  // namespace tv::family
