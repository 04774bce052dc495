// The master driver's construction, options, connection, keep-alive, master information, diagnostics,
// statistics, text form, data storage and streaming specification.
#include "common/errors.hpp"
#include "vendors/module/util.hpp"
#include "vendors/turck/turck_ops.hpp"

#include <cstdio>

namespace tv::turck {

namespace master_ops {

Ref fw(const char* cls, const char* op) {
    Ref c = class_of(cls);
    return attr(c, op);
}

Ref options_or_empty(py::handle options) { return family::none(options) ? Ref::steal(PyDict_New()) : Ref::borrow(options); }

// options.get(key), or a null Ref when the options have no such key or hold None.
Ref option(py::handle options, const char* key) {
    if (family::none(options)) return Ref();
    Ref k = text(key);
    Ref v = call(options, "get", {k});
    if (v.is_none()) return Ref();
    return v;
}

void apply_read_retries(py::handle self, py::handle options) {
    Ref v = option(options, "readRetries");
    if (!v) return;
    Ref n = Ref::steal(PyNumber_Long(v.get()));
    Ref one = int_ref(1);
    const int lt = PyObject_RichCompareBool(n.get(), one.get(), Py_LT);
    if (lt < 0) throw py::error_already_set();
    hold(self, kReadRetries, lt ? one.handle() : n.handle());
}

std::string addr(py::handle self) { return family::address_of(self); }

py::object init(Args& a) {
    py::handle self = a[0], baseDrv = a[1], address = a[2], options = a[3], connect = a[4];
    {
        Ref fn = fw("CommonMasterDriver", "__init__");
        Ref zero = int_ref(0);
        family::call_fn(fn, {self, baseDrv, address, options, connect, zero});
    }
    {
        Ref fn = fw("TcpMasterDriver", "__init__");
        Ref port = int_ref(58554);
        family::call_fn(fn, {self, baseDrv, address, port, options, connect});
    }
    family::put_attr(self, "_portCache", Py_None);
    hold(self, kOutputCache, Py_None);
    {
        Ref t = family::float_ref(1.0);
        family::put_attr(self, "minEventcheckTime", t);
    }
    {
        Ref cls = attr(class_of("TurckIpMasterDriver"), "TurckMasterCommands");
        Ref commands = family::call_fn(cls, {self});
        family::put_attr(self, "commands", commands);
    }
    {
        Ref d = Ref::steal(PyDict_New());
        family::put_attr(self, "_lastEvent", d);
        Ref q = Ref::steal(PyDict_New());
        family::put_attr(self, "_statusEvents", q);
    }
    {
        Ref now = family::float_ref(family::wall_seconds());
        hold(self, kLastConnTime, now);
    }
    family::put_attr(self, "_refreshConnTimer", Py_None);
    hold(self, kPdInLen, Py_None);
    hold(self, kCycleTimes, Py_None);
    forget_link(self);
    {
        Ref factory = attr(class_of("IoddBaseDriver"), "getThreadingLock");
        Ref lock = family::call_fn(factory, {});
        hold(self, kOutputLock, lock);
    }
    {
        Ref r = int_ref(15);
        hold(self, kReadRetries, r);
    }
    apply_read_retries(self, options);
    family::finish_master_init(self, options, truth(connect), address);
    return py::none();
}

py::object refresh_options(Args& a) {
    Ref options = options_or_empty(a[1]);
    Ref fn = fw("TcpMasterDriver", "refreshOptions");
    family::call_fn(fn, {a[0], options});
    apply_read_retries(a[0], options);
    return py::none();
}

py::object connect(Args& a) {
    py::handle self = a[0];
    hold(self, kOutputCache, Py_None);
    {
        Ref fn = fw("TcpMasterDriver", "connect");
        family::call_fn(fn, {self, a[1], a[2], a[3]});
    }
    Ref failure;
    try {
        const long long n = num_ports(self);
        {
            Ref zeros = Ref::steal(PyList_New(0));
            for (long long i = 0; i < n; ++i) {
                Ref z = int_ref(0);
                if (PyList_Append(zeros.get(), z.get()) < 0) throw py::error_already_set();
            }
            hold(self, kCycleTimes, zeros);
        }
        if (!truth(a[2])) {
            Ref timer = attr(self, "_eventTimer");
            if (!truth(timer)) call(self, "_startConnRefresh");
        }
    } TV_PASS_THREAD_EXIT catch (...) {
        failure = family::caught_exception();
    }
    if (failure) {
        // A connect that fails after the link opened leaves nothing open.
        try {
            call(self, "disconnect", {a[1]}, {{"force", Py_True}, {"check", Py_True}});
        } TV_PASS_THREAD_EXIT catch (py::error_already_set& e) {
            if (!e.matches(PyExc_Exception)) throw;
        } catch (Error&) {
        }
        family::raise_caught(std::move(failure));
    }
    return py::none();
}

py::object disconnect(Args& a) {
    py::handle self = a[0];
    call(self, "_stopConnRefresh");
    hold(self, kOutputCache, Py_None);
    Ref fn = fw("TcpMasterDriver", "disconnect");
    family::call_fn(fn, {self, a[1], a[2], a[3], a[4]});
    return py::none();
}

Ref list_of(long long n, py::handle value) {
    Ref l = Ref::steal(PyList_New(0));
    for (long long i = 0; i < n; ++i)
        if (PyList_Append(l.get(), value.ptr()) < 0) throw py::error_already_set();
    return l;
}

py::object get_num_ports(Args& a) {
    py::handle self = a[0];
    call(self, "getPortConfigs");
    const long long n = num_ports(self);
    family::log_debug(addr(self) + ": " + std::to_string(n) + " ports detected");
    if (n <= 0) {
        Ref cls = Ref::from(halvix().attr("MasterMalfunctionException"));
        Ref exc = family::call_fn(cls, {self});
        raise(exc);
    }
    {
        Ref l = list_of(n, Py_None);
        hold(self, kPdInLen, l);
    }
    {
        Ref modes = held(self, kPortModes);
        Ref copy = Ref::steal(PySequence_List(modes.get()));
        Ref active = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
            Ref m = Ref::borrow(PyList_GET_ITEM(copy.get(), i));
            Ref on = call(m, "activated");
            PyList_Append(active.get(), on.get());
        }
        family::put_attr(self, "_portsActivated", active);
    }
    {
        Ref z = int_ref(0);
        Ref l = list_of(2 * n, z);
        family::put_attr(self, "_status", l);
    }
    return py::none();
}

void stop_refresh(py::handle self) {
    Ref timer = attr(self, "_refreshConnTimer");
    if (timer.is_none()) return;
    family::log_debug("Stop connection refresh timer: " + addr(self));
    call(timer, "cancel");
    forget_before_exit(timer);
    family::put_attr(self, "_refreshConnTimer", Py_None);
}

void start_refresh(py::handle self) {
    stop_refresh(self);
    family::log_debug("Start connection refresh timer: " + addr(self));
    Ref cls = Ref::from(halvix().attr("RepeatTimer"));
    Ref name = text("connection timer");
    Ref period = family::float_ref(15.0);
    Ref fn = attr(self, "_checkRefreshConnection");
    Ref timer = family::call_fn(cls, {name, period, fn});
    family::put_attr(self, "_refreshConnTimer", timer);
    // A connected master must not keep the interpreter from ending.
    cancel_before_exit(timer);
    call(timer, "start");
}

py::object check_refresh(Args& a) {
    py::handle self = a[0];
    const double t0 = family::wall_seconds();
    Ref last = held(self, kLastConnTime);
    const double lt = PyFloat_AsDouble(last.get());
    if (lt == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    const double dt = t0 - lt;
    if (dt < 35.0) return py::none();
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", dt);
    family::log_debug("Turck-IP: " + addr(self) + ": sending connection refresh (" + buf + " s)");
    {
        Ref now = family::float_ref(t0);
        hold(self, kLastConnTime, now);
    }
    Ref sock = held(self, kSock);
    if (!truth(sock)) return py::none();
    Ref stat = stat_of(self, -1);
    Ref failure;
    try {
        read_gom(self, "10 00 0F", stat);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_Exception)) throw;
        failure = Ref::borrow(e.value());
    }
    // A failed refresh is logged; the timer runs on and tries again at its next tick.
    if (failure) family::log_debug("Turck-IP: " + addr(self) + ": connection refresh failed: " + family::loose_text(failure));
    return py::none();
}

// ---- master information ----

py::object master_info(Args& a) {
    py::handle self = a[0];
    Ref stat = stat_of(self, -1);
    {
        Ref mac = attr(self, "mac");
        if (!truth(mac)) {
            Ref m = call(self, "_readMasterMac", {stat});
            family::put_attr(self, "mac", m);
        }
    }
    Ref d = Ref::steal(PyDict_New());
    Ref address = held(self, kAddress);
    family::put(d, "Address", address);
    Ref mac = attr(self, "mac");
    family::put(d, "MAC Address", mac);
    family::put(d, "Vendor ID", Py_None);
    family::put(d, "Device ID", Py_None);
    family::put(d, "Serial Number", Py_None);
    Ref vendor = text("Turck");
    family::put(d, "Vendor Name", vendor);
    struct Row {
        const char* key;
        const char* method;
        const char* gom;
    };
    const Row rows[] = {{"Product Name", "_readGomString", "03 00 06"}, {"Product Code", "_readGomInt", "16 00 42"},
                        {"Firmware Version", "readFirmwareVer", nullptr},   {"Stack Version", "_readGomInt", "1E 00 42"},
                        {"Hardware-Revision", "_readGomInt", "25 00 42"},   {"Bootloader-Revision", "_readGomRevision", "02 00 1C"},
                        {"Application Tag", "_readMasterTagName", nullptr}};
    for (const Row& r : rows) {
        Ref v;
        if (r.gom) {
            Ref g = gom_ref(r.gom);
            v = call(self, r.method, {g, stat});
        } else {
            v = call(self, r.method, {stat});
        }
        family::put(d, r.key, v);
    }
    family::put_attr(self, "_masterInfo", d);
    return std::move(d).object();
}

py::object read_mac(Args& a) {
    Ref idx = int_ref(MAC_INDEX);
    Ref p = call(a[0], "_readIdx", {idx, a[1]});
    const Bytes b = family::bytes_of(p, "payload");
    return py::str(family::hex(b, ":", true));
}

py::object net_cfg(Args& a) {
    Ref p = read_gom(a[0], "18 00 0F", a[1]);
    const Bytes b = family::bytes_of(p, "payload");
    auto part = [&](std::size_t from) {
        if (from >= b.size()) return std::string();
        return dotted(ByteSpan(b).subspan(from, std::min<std::size_t>(4, b.size() - from)));
    };
    Ref d = Ref::steal(PyDict_New());
    const char* keys[] = {"address", "mask", "gateway"};
    for (int i = 0; i < 3; ++i) {
        Ref v = Ref::from(py::str(part(4 * i)));
        family::put(d, keys[i], v);
    }
    return std::move(d).object();
}

uint8_t byte_at(py::handle payload, std::size_t i) {
    const Bytes b = family::bytes_of(payload, "payload");
    if (i >= b.size()) throw Error("IndexError", "index out of range");
    return b[i];
}

py::object repr(Args& a) {
    py::handle self = a[0];
    Ref lock = held(self, kThreadLock);
    Ref held_r = call(lock, "locked");
    const bool locked = is_true(held_r);
    Ref valid = call(self, "isValid");
    Ref doc = Ref::steal(PyDict_New());
    if (!is_true(valid)) {
        Ref inv = text("invalid");
        family::put(doc, "IoddMasterDriver", inv);
        return family::json_text(doc).object();
    }
    {
        Ref info = attr(self, "_masterInfo");
        if (!locked && !truth(info)) call(self, "getMasterInfo");
    }
    Ref modes = held(self, kPortModes);
    Ref ports;
    if (!truth(modes)) {
        ports = Ref::borrow(modes);
    } else {
        Ref copy = Ref::steal(PySequence_List(modes.get()));
        ports = Ref::steal(PyList_New(0));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(copy.get()); ++i) {
            Ref s = Ref::steal(PyObject_Str(PyList_GET_ITEM(copy.get(), i)));
            PyList_Append(ports.get(), s.get());
        }
    }
    Ref undef = Ref::from(halvix().attr("undefIfNone"));
    Ref inner = Ref::steal(PyDict_New());
    Ref address = held(self, kAddress);
    family::put(inner, "address", address);
    // The base driver keeps no version record: its driver information then shows as undefined.
    Ref drv;
    try {
        drv = call(self, "getDriverInfo");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_RuntimeError)) throw;
    }
    if (!drv) drv = Ref::borrow(Py_None);
    Ref drv_u = family::call_fn(undef, {drv});
    family::put(inner, "driverInfo", drv_u);
    Ref info = attr(self, "_masterInfo");
    Ref info_u = family::call_fn(undef, {info});
    family::put(inner, "masterInfo", info_u);
    Ref ports_u = family::call_fn(undef, {ports});
    family::put(inner, "portInfo", ports_u);
    Ref conn = call(self, "connected");
    family::put(inner, "connected", conn);
    family::put(doc, "IoddMasterDriver", inner);
    return family::json_text(doc).object();
}

py::object not_supported(Args&) { throw Error("NotSupportedError", "Not supported by this master"); }

py::object streaming_spec(Args&) {
    Ref platform = Ref::steal(PyImport_ImportModule("platform"));
    Ref name = call(platform, "system");
    Ref win = text("Windows");
    const int eq = PyObject_RichCompareBool(name.get(), win.get(), Py_EQ);
    if (eq < 0) throw py::error_already_set();
    return py::make_tuple(2147483647LL, 1, -1, eq ? 50 : 1);
}

py::object stream_start(Args& a) {
    py::handle self = a[0];
    Ref spec = call(self, "getStreamingSpec");
    auto item = [&](Py_ssize_t i) { return Ref::steal(PySequence_GetItem(spec.get(), i)); };
    Ref minDt = item(0), scale = item(1), maxDt = item(2), timedMs = item(3);
    Ref r = call(self, "_checkStreamSetup", {a[2], scale, minDt, maxDt, timedMs, a[3]});
    Ref st = Ref::steal(PySequence_GetItem(r.get(), 0));
    Ref sc = Ref::steal(PySequence_GetItem(r.get(), 1));
    Ref t = Ref::steal(PyNumber_Multiply(st.get(), sc.get()));
    Ref minus = int_ref(-1);
    return py::make_tuple(py::reinterpret_borrow<py::object>(minus.handle()), py::reinterpret_borrow<py::object>(t.handle()));
}

}  // namespace master_ops

void add_master_ops(Bodies& b) {
    using namespace master_ops;
    b["__init__"] = init;
    b["refreshOptions"] = refresh_options;
    b["connect"] = connect;
    b["disconnect"] = disconnect;
    b["_getNumPorts"] = get_num_ports;
    b["_startConnRefresh"] = [](Args& a) -> py::object {
        start_refresh(a[0]);
        return py::none();
    };
    b["_stopConnRefresh"] = [](Args& a) -> py::object {
        stop_refresh(a[0]);
        return py::none();
    };
    b["_checkRefreshConnection"] = check_refresh;
    b["_startEventCallback"] = [](Args& a) -> py::object {
        stop_refresh(a[0]);
        return py::none();
    };
    b["_stopEventCallback"] = [](Args& a) -> py::object {
        if (!truth(family::arg_or_none(a, 1))) start_refresh(a[0]);
        return py::none();
    };
    b["getMasterInfo"] = master_info;
    b["readFirmwareVer"] = [](Args& a) -> py::object {
        Ref g = gom_ref("01 00 42");
        return call(a[0], "_readGomRevision", {g, a[1]}).object();
    };
    b["_readMasterTagName"] = [](Args& a) -> py::object {
        Ref g = gom_ref("01 00 2D");
        return call(a[0], "_readGomString", {g, a[1]}).object();
    };
    b["_readMasterMac"] = read_mac;
    b["_readNetCfg"] = net_cfg;
    b["_readDiag"] = [](Args& a) -> py::object {
        const long long p = family::int_of(a[1], "port");
        return read_gom(a[0], "13 00 3C", a[2], p).object();
    };
    b["_readStatistics"] = [](Args& a) -> py::object {
        const long long p = family::int_of(a[1], "port");
        return read_gom(a[0], "0D 00 3C", a[2], p).object();
    };
    b["_readDiagWrongDev"] = [](Args& a) -> py::object {
        Ref d = call(a[0], "_readDiag", {a[1], a[2]});
        return py::bool_(byte_at(d, 1) & 0x40);
    };
    b["isWrongDevice"] = [](Args& a) -> py::object {
        Ref ports = attr(a[1], "port");
        Ref port = Ref::steal(PySequence_GetItem(ports.get(), 1));
        return call(a[0], "_readDiagWrongDev", {port}).object();
    };
    b["_readStatisticsStatusDataLink"] = [](Args& a) -> py::object {
        Ref s = call(a[0], "_readStatistics", {a[1], a[2]});
        return py::int_(byte_at(s, 64));
    };
    b["_readStatisticsStatusPreop"] = [](Args& a) -> py::object {
        Ref s = call(a[0], "_readStatistics", {a[1], a[2]});
        return py::bool_(byte_at(s, 64) == 3);
    };
    b["__repr__"] = repr;
    for (const char* name : {"getDataStorage", "setDataStorage", "dataStorageCommand", "parseStreamProcessDataCmd",
                             "streamProcessDataStopCmd", "getStatusPdInvalid"})
        b[name] = not_supported;
    b["getStreamingSpec"] = streaming_spec;
    b["streamProcessDataStartCmd"] = stream_start;
}

}  // namespace tv::turck
