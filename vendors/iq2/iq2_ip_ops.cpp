// Iq2IpBaseDriver (UDP discovery, opening masters, master information) and Iq2Ip, the IP device driver.
#include "vendors/iq2/iq2_ops.hpp"

#include "common/family/family.hpp"
#include "common/net_socket.hpp"
#include "vendors/iq2/iq2_codec.hpp"
#include "vendors/module/util.hpp"

namespace tv::iq2 {

namespace ip_ops {

using namespace family;

PyObject* N(const char* s) { return attr_name(s); }

Ref call0(py::handle self, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(self.ptr(), name)); }

Ref fw(const char* cls, const char* name) {
    Ref c = framework_class(cls);
    return get_attr(c, N(name));
}


void close_udp(py::handle self) {
    PyObject* s = PyObject_GetAttr(self.ptr(), N("_udp"));
    if (!s) {
        PyErr_Clear();
        return;
    }
    Ref sock = Ref::steal(s);
    if (!sock.is_none()) call0(sock, N("close"));
    set_attr(self, N("_udp"), Py_None);
}

// __init__(self, driverPaths=None, options=None, portNumbering=0)
py::object init(Args& a) {
    py::handle self = a[0];
    Ref options = none(a[2]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[2]);
    set_attr(self, N("_active"), Py_False);
    {
        Ref fn = fw("IoddBaseDriver", "__init__");
        call(fn.handle(), self, a[1], options, a[3]);
    }
    Ref reg = family::driver_registry();
    {
        Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        Ref active = call_method(reg, N("checkBaseDriverActive"), cls);
        if (is_true(active)) throw Error("DriverException", "IQ2-IP already active.");
    }
    {
        Ref fn = fw("UdpBaseDriver", "__init__");
        Ref port = int_ref(30718);
        call(fn.handle(), self, port, a[1], options, a[3]);
    }
    {
        Ref errs = Ref::steal(PyDict_New());
        held_put(ip_base_state(), self, kConnErrorsSlot, errs);
    }
    {
        Ref fn = fw("IpCommDriver", "__init__");
        call(fn.handle(), self);
        Ref errs = Ref::steal(PyDict_New());
        held_put(ip_base_state(), self, kConnErrorsSlot, errs);
    }
    Ref v = text_ref("1.7.1"), b = text_ref("0001"), d = text_ref("2025/05/05");
    set_attr(self, N("_version"), v);
    set_attr(self, N("_build"), b);
    set_attr(self, N("_datum"), d);
    {
        Ref port = int_ref(30718);
        call_method(self, N("initUdp"), port);
    }
    try {
        set_attr(self, N("_active"), Py_True);
        Ref three = int_ref(3);
        set_attr(self, N("_discoverRetries"), three);
        call_method(self, N("refreshOptions"), options);
        call_method(reg, N("addBaseDriver"), self);
    } TV_PASS_THREAD_EXIT catch (...) {
        // The discovery socket is open: a failed step after it closes it again.
        try {
            close_udp(self);
            set_attr(self, N("_active"), Py_False);
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        throw;
    }
    return py::none();
}

// refreshOptions(self, options)
py::object refresh_options(Args& a) {
    py::handle self = a[0];
    Ref options = none(a[1]) ? Ref::steal(PyDict_New()) : Ref::borrow(a[1]);
    {
        Ref fn = fw("IoddBaseDriver", "refreshOptions");
        call(fn.handle(), self, options);
    }
    {
        Ref fn = fw("EthBaseDriver", "refreshOptions");
        call(fn.handle(), self, options);
    }
    PyObject* key = N("timeout");
    if (contains(options, key)) {
        Ref t = Ref::steal(PyObject_GetItem(options.get(), key));
        {
            Ref number = Ref::steal(PyNumber_Float(t.get()));
            const double secs = PyFloat_AsDouble(number.get());
            if (!(secs >= 0)) throw Error("ValueError", "timeout must be a number of seconds of at least 0");
        }
        set_attr(self, N("_udpTimeout"), t);
        Ref lock = get_attr(self, N("_threadLock"));
        iq2_locked(lock, [&] {
            Ref sock = get_attr(self, N("_udp"));
            if (!sock.is_none()) call_method(sock, N("settimeout"), t);
            return Ref::borrow(Py_None);
        });
    }
    return py::none();
}

// getMaster(self, target, options=None, connect=False)
py::object get_master(Args& a) {
    py::handle self = a[0];
    Ref opts = call_method(self, N("getOptions"), a[2]);
    try {
        Ref cls = Ref::from(vendors::vm().attr("Iq2IpMasterDriver"));
        return call(cls.handle(), self, a[1], opts, a[3]).object();
    } catch (py::error_already_set& e) {
        Ref json_mod = Ref::steal(PyImport_ImportModule("json"));
        Ref json_error = get_attr(json_mod, N("JSONDecodeError"));
        // An address that cannot be reached (no route, refused, no name) is a master that could not be opened.
        if (!e.matches(PyExc_OSError) && !e.matches(json_error.get())) throw;
        Ref failure = Ref::borrow(e.value());
        family::could_not_open(failure, a[1]);
    }
}

// getMasterInfo(self, address, stat, noLock=False): the base driver's master of the address is reused; one
// made here is unregistered again, so that `getMaster` can open the address later.
py::object get_master_info(Args& a) {
    py::handle self = a[0], address = a[1];
    Ref reg = family::driver_registry();
    Ref info;
    Ref known = call_method(reg, N("checkMasterDriver"), address);
    Ref drv;
    if (is_true(known)) drv = call_method(reg, N("getMasterDriver"), address);
    bool own = false;
    if (drv) {
        Ref base = held(master_state(), drv, kBaseDrvSlot);
        own = base.is(self);
    }
    if (own) {
        Ref connected = call0(drv, N("connected"));
        if (is_true(connected)) {
            info = call0(drv, N("getMasterInfo"));
        } else {
            PyObject* kw = family::kw_names({"check"});
            call_method(drv, N("connect"), {py::handle(Py_None), Py_True}, kw);
            info = get_attr(drv, N("_masterInfo"));
            call_method(drv, N("disconnect"), {py::handle(Py_None), Py_True}, kw);
        }
    } else {
        drv = call_method(self, N("getMaster"), address);
        info = get_attr(drv, N("_masterInfo"));
        Ref master_address = held(master_state(), drv, kAddressSlot);
        call_method(reg, N("removeMasterDriver"), master_address);
    }
    call_method(self, N("_registerMasterIp"), address);
    return std::move(info).object();
}

// _processDiscoverData(self, data, addr, options=None)
py::object discover_data(Args& a) {
    if (!PyObject_CheckBuffer(a[1].ptr())) return py::none();
    Bytes data;
    try {
        data = bytes_of(a[1], "data");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        PyErr_Clear();
        return py::none();
    }
    const auto mac = discovery_mac(data);
    if (!mac) return py::none();
    return py::make_tuple(*mac, py::none(), 576, 0, py::none(), "IQ2", "iqInterface", py::none(), py::none());
}

// Takes off, without waiting, what is waiting on the discovery socket: nothing there can answer the
// request about to be sent. A reply that arrives late after this is still taken: a discovery reply does not
// name the request it answers.
void drain_discovery(py::handle self) {
    Ref udp = get_attr(self, N("_udp"));
    auto sock = net::native_socket_or_null(udp.handle());
    if (!sock) return;
    Ref lock = get_attr(self, N("_threadLock"));
    iq2_locked(lock, [&]() -> Ref {
        long dropped = 0;
        for (; dropped < 1024; ++dropped) {
            std::optional<std::pair<std::string, std::pair<std::string, int>>> got;
            try {
                got = sock->try_recv_from(1024);
            } catch (const net::SocketFailure&) {
                break;  // the discovery's own send and receive report a broken socket
            }
            if (!got) break;
        }
        if (dropped) {
            Ref count = Ref::steal(PyLong_FromLong(dropped));
            iq2_log("debug", "IQ2-IP: %s datagrams waiting before discovery dropped", {count.handle()});
        }
        return Ref::borrow(Py_None);
    });
}

}  // namespace ip_ops

void add_iq2_ip_comm_ops(family::Bodies& b) {
    using namespace ip_ops;
    // Iq2CommDriver has no state of its own.
    b["__init__"] = [](Args& a) -> py::object {
        Ref fn = fw("IpCommDriver", "__init__");
        call(fn.handle(), a[0]);
        return py::none();
    };
}

void add_iq2_ip_base_ops(family::Bodies& b) {
    using namespace ip_ops;
    b["__init__"] = init;
    b["getMaster"] = get_master;
    b["getMasterInfo"] = get_master_info;
    b["discover"] = [](Args& a) -> py::object {
        const uint8_t req[] = {0x00, 0x01, 0x00, 0xF6};
        drain_discovery(a[0]);
        Ref udp = bytes_ref(req);
        return call_method(a[0], N("_udpDiscover"), udp, a[1], a[2], a[3]).object();
    };
    b["discoveryBlink"] = [](Args&) -> py::object { raise_named("NotSupportedError"); };
    b["refreshOptions"] = refresh_options;
    b["_processDiscoverRet"] = [](Args& a) -> py::object {
        const Py_ssize_t n = PyObject_Length(a[1].ptr());
        if (n < 0) throw py::error_already_set();
        return py::make_tuple(a[1], n >= 30);
    };
    b["_processDiscoverData"] = discover_data;
    b["_checkAndStopStreaming"] = [](Args&) -> py::object { return py::none(); };
}

void add_iq2_ip_device_ops(family::Bodies& b) {
    family::IpDevice how;
    how.pd_valid = [](Args&) -> py::object { raise_named("NotSupportedError"); };
    family::add_ip_device_ops(b, how);
    // The port's exchanges wait by the master's "tcpTimeout"; page 1 changes nothing here.
    b["_updateTimeout"] = [](Args&) -> py::object { return py::none(); };
}

}  // namespace tv::iq2
