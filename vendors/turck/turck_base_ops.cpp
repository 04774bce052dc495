// The Turck IP base driver (a driver that opens nothing of its own), the command set and the per-port
// device driver's IO-Link check.
#include "vendors/module/util.hpp"
#include "vendors/turck/turck_ops.hpp"

namespace tv::turck {

namespace base_ops {

Ref fw(const char* cls, const char* op) {
    Ref c = class_of(cls);
    return attr(c, op);
}

Ref options_or_empty(py::handle options) { return family::none(options) ? Ref::steal(PyDict_New()) : Ref::borrow(options); }

py::object init(Args& a) {
    py::handle self = a[0];
    Ref options = options_or_empty(a[2]);
    family::put_attr(self, "_active", Py_False);
    Ref registry = family::driver_registry();
    {
        Ref cls = Ref::borrow(reinterpret_cast<PyObject*>(Py_TYPE(self.ptr())));
        Ref active = call(registry, "checkBaseDriverActive", {cls});
        if (is_true(active)) {
            Ref name = call(self, "driverName");
            throw Error("DriverException", family::loose_text(name) + " already active.");
        }
    }
    {
        Ref fn = fw("HttpBaseDriver", "__init__");
        family::call_fn(fn, {self, a[1], options, a[3]});
    }
    {
        Ref fn = fw("IpCommDriver", "__init__");
        family::call_fn(fn, {self});
    }
    family::put_attr(self, "_active", Py_True);
    call(self, "refreshOptions", {options});
    call(registry, "addBaseDriver", {self});
    return py::none();
}

py::object refresh_options(Args& a) {
    Ref options = options_or_empty(a[1]);
    for (const char* cls : {"IoddBaseDriver", "EthBaseDriver"}) {
        Ref fn = fw(cls, "refreshOptions");
        family::call_fn(fn, {a[0], options});
    }
    return py::none();
}

py::object get_master(Args& a) {
    py::handle self = a[0], target = a[1], connect = a[3];
    Ref options = options_or_empty(a[2]);
    Ref own = call(self, "getOptions", {options});
    Ref failure;
    try {
        Ref cls = class_of("TurckIpMasterDriver");
        return family::call_fn(cls, {self, target, own, connect}).object();
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError)) throw;
        failure = Ref::borrow(e.value());
    }
    family::could_not_open(failure, target);
}

py::object events_state(Args& a) {
    py::handle self = a[0], address = a[4];
    Ref wrong = attr(self, "_wrongDevice"), lost = attr(self, "_lostDevice");
    Ref w = Ref::steal(PyObject_GetItem(wrong.get(), address.ptr()));
    Ref l = Ref::steal(PyObject_GetItem(lost.get(), address.ptr()));
    Ref master = class_of("TurckIpMasterDriver");
    call(master, "_processMasterEventsState", {a[1], a[2], a[3], address, a[5], w, l});
    return py::none();
}

uint8_t byte_arg(py::handle v, const char* what) {
    const long long x = family::int_of(v, what);
    if (x < 0 || x > 255) throw Error("OverflowError", std::string(what) + " must be 0..255");
    return static_cast<uint8_t>(x);
}

}  // namespace base_ops

void add_base_ops(Bodies& b) {
    using namespace base_ops;
    b["__init__"] = init;
    b["refreshOptions"] = refresh_options;
    b["close"] = [](Args& a) -> py::object {
        Ref fn = fw("HttpBaseDriver", "close");
        family::call_fn(fn, {a[0]});
        return py::none();
    };
    b["getMaster"] = get_master;
    b["_processMasterEventsState"] = events_state;
    b["_checkUpdateEvents"] = [](Args&) -> py::object { return py::none(); };
    b["_reqTcp"] = [](Args& a) -> py::object {
        const uint8_t idx = byte_arg(a[0], "idx");
        const Bytes gom = family::bytes_of(a[1], "gom");
        const uint8_t port = byte_arg(a[2], "port");
        const Bytes data = family::bytes_of(a[3], "data");
        if (!gom.empty() && gom.size() != 3) throw Error("ValueError", "gom must be 3 bytes");
        if (data.size() > 0xFFFF - 8) throw Error("OverflowError", "data too long");
        return family::to_bytes(request(idx, gom, port, data));
    };
    b["_decodeTcp"] = [](Args& a) -> py::object {
        const uint8_t idx = byte_arg(a[0], "idx");
        const Bytes data = family::bytes_of(a[1], "data");
        Bytes payload = checked_payload(idx, data, truth(a[2]));
        if (truth(a[3])) return decode_text(payload).object();
        return family::to_bytes(payload);
    };
    b["_decodeString"] = [](Args& a) -> py::object { return decode_text(family::bytes_of(a[0], "data")).object(); };
    b["_decodeIp"] = [](Args& a) -> py::object { return py::str(dotted(family::bytes_of(a[0], "data"))); };
    b["_crc"] = [](Args& a) -> py::object { return py::int_(crc(family::bytes_of(a[0], "data"))); };
}

namespace command_ops {

const char* const STAT_NAMES[] = {"number of sent frames", "number of received valid frames", "number of time-outs",
                                  "number of frame errors", "number of frame checksum errors",
                                  "number of sent wake-up signals", "number of sent wake-up sequences",
                                  "number of successful connections", "seconds since power-up",
                                  "number of ISDU requests", "number of positive ISDU requests"};
const int STAT_OFFSETS[] = {0, 4, 8, 12, 16, 20, 32, 36, 40, 44, 48};
const char* const LINK_STATES[] = {"idle", "establish", "startup", "preoperate", "operate"};
const char* const DS_STATES[] = {"idle", "upload", "download", "locked", "ready", "fault", "check"};

Ref status_word(int code, const char* const* words, int n) {
    if (code < n) return text(words[code]);
    return int_ref(code);
}

Ref statistics_of(py::handle master, py::handle port) {
    Ref raw = call(master, "_readStatistics", {port});
    const Bytes s = family::bytes_of(raw, "statistics");
    if (s.size() < 69) throw Error("CommException", "Invalid data length: " + repr_text(s));
    Ref d = Ref::steal(PyDict_New());
    for (int i = 0; i < 11; ++i) {
        const int o = STAT_OFFSETS[i];
        Ref v = Ref::steal(PyLong_FromUnsignedLong(s[o] | (s[o + 1] << 8) | (s[o + 2] << 16) | (static_cast<unsigned long>(s[o + 3]) << 24)));
        family::put(d, STAT_NAMES[i], v);
    }
    Ref link = status_word(s[64], LINK_STATES, 5);
    family::put(d, "data-link status", link);
    Ref ds = status_word(s[68], DS_STATES, 7);
    family::put(d, "data-storage status", ds);
    return d;
}

Ref diagnostics_of(py::handle master, py::handle port) {
    Ref raw = call(master, "_readDiag", {port});
    const Bytes s = family::bytes_of(raw, "diagnostics");
    if (s.size() < 2) throw Error("CommException", "Invalid data length: " + repr_text(s));
    Ref d = Ref::steal(PyDict_New());
    family::put(d, "data-storage error", family::flag(s[0] & 0x08));
    family::put(d, "wrong cycle time", family::flag(s[0] & 0x40));
    family::put(d, "process data in invalid", family::flag(s[1] & 0x01));
    family::put(d, "no device", family::flag(s[1] & 0x20));
    family::put(d, "wrong device", family::flag(s[1] & 0x40));
    return d;
}

// One port, or a list over all ports for None.
Ref per_port(py::handle self, py::handle port, Ref (*one)(py::handle, py::handle)) {
    Ref master = attr(self, "_master");
    if (!family::none(port)) return one(master, port);
    const long long n = num_ports(master);
    Ref list = Ref::steal(PyList_New(0));
    for (long long p = 0; p < n; ++p) {
        Ref pr = int_ref(p);
        Ref v = one(master, pr);
        if (PyList_Append(list.get(), v.get()) < 0) throw py::error_already_set();
    }
    return list;
}

}  // namespace command_ops

void add_command_ops(Bodies& b) {
    using namespace command_ops;
    b["__init__"] = [](Args& a) -> py::object {
        Ref base = attr(class_of("IoddMasterDriver"), "IpMasterCommands");
        Ref fn = attr(base, "__init__");
        family::call_fn(fn, {a[0], a[1]});
        return py::none();
    };
    b["configNames"] = [](Args& a) -> py::object {
        Ref master = attr(a[0], "_master");
        Ref gom = gom_ref("01 00 2D");
        if (family::none(a[1])) return call(master, "_readGomString", {gom}).object();
        const std::string name = str_of(a[1], "names");
        Bytes data(name.begin(), name.end());
        data.push_back(0);
        Ref d = family::bytes_ref(data);
        call(master, "_writeGom", {gom, d});
        return py::none();
    };
    b["getStatistics"] = [](Args& a) -> py::object { return per_port(a[0], a[1], statistics_of).object(); };
    b["getDiagnostics"] = [](Args& a) -> py::object { return per_port(a[0], a[1], diagnostics_of).object(); };
    b["_statusValue"] = [](Args& a) -> py::object {
        // (code, table): the table's word, or the code when the table has none.
        if (a.size() < 2) throw Error("TypeError", "_statusValue() takes a code and a table");
        PyObject* v = PyObject_GetItem(a[1].ptr(), a[0].ptr());
        if (v) return py::reinterpret_steal<py::object>(v);
        PyErr_Clear();
        return py::reinterpret_borrow<py::object>(a[0]);
    };
}

// _updateTimeout(self, minTimeout): the master's "tcpTimeout", read by every exchange, only grows.
py::object device_update_timeout(Args& a) {
    Ref master = attr(a[0], "master");
    Ref current = attr(master, "tcpTimeout");
    if (family::none(current) || compare(a[1], current, Py_GT)) family::put_attr(master, "tcpTimeout", a[1]);
    return py::none();
}

void add_device_ops(Bodies& b) {
    family::IpDevice how;
    // The master keeps no valid flag of its process data out.
    how.pd_valid = [](Args&) -> py::object { raise_named("NotSupportedError"); };
    family::add_ip_device_ops(b, how);
    b["_updateTimeout"] = device_update_timeout;
    b["hasIolink"] = [](Args& a) -> py::object {
        Ref master = attr(a[0], "master");
        Ref port = attr(a[0], "port");
        return call(master, "_readStatisticsStatusPreop", {port}).object();
    };
}

}  // namespace tv::turck
