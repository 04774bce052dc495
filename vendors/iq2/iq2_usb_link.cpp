// The IQ2 USB family: base driver with its discovery rule, comm mixin, the master on one serial port with its
// telegram exchange, and the device driver.
#include "vendors/iq2/iq2_ops.hpp"

#include "common/family/family.hpp"
#include "common/net_socket.hpp"
#include "vendors/iq2/iq2_link.hpp"
#include "vendors/module/util.hpp"

#include <cmath>
#include <functional>

namespace tv::iq2 {

namespace usb_link {

using namespace family;

PyObject* N(const char* s) { return attr_name(s); }

Ref call0(py::handle self, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(self.ptr(), name)); }

Ref vclass(const char* name) { return Ref::from(vendors::vm().attr(name)); }

Ref serial_module() { return Ref::steal(PyImport_ImportModule("serial")); }

// The open port of the master; MasterNotConnectedException without one.
Ref port_of(py::handle self) {
    Ref port = held(usb_state(), self, kHandleSlot);
    if (port.is_none()) raise_named("MasterNotConnectedException");
    return port;
}

// At most `max` bytes within `seconds`: natively on a descriptor, else through the port's `read` (bounded by
// its own read time-out).
Bytes read_port(py::handle port, int fd, std::size_t max, double seconds) {
    if (fd < 0) {
        Ref n = Ref::steal(PyLong_FromSize_t(max));
        Ref got = call_method(port, IQ2_NAME("read"), n);
        return none(got) ? Bytes{} : bytes_of(got, "read data");
    }
    return serial_fd_read(fd, max, seconds, false);
}

// The port's input as the link reads it. On a descriptor one wait takes what has come (mostly a whole
// telegram), and what it brought beyond the bytes asked for waits here for the next read.
class PortReader {
public:
    PortReader(py::handle port, int fd) : port_(port), fd_(fd) {}

    Bytes read(std::size_t max, double seconds) {
        if (fd_ < 0) return read_port(port_, fd_, max, seconds);
        if (pos_ == held_.size()) {
            held_ = serial_fd_read(fd_, 4096, seconds, false);
            pos_ = 0;
        }
        const std::size_t n = std::min(max, held_.size() - pos_);
        Bytes out(held_.begin() + static_cast<std::ptrdiff_t>(pos_), held_.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
        pos_ += n;
        return out;
    }

    void drain() {
        held_.clear();
        pos_ = 0;
        if (fd_ >= 0) {
            while (!serial_fd_read(fd_, 4096, 0.0, false).empty()) {
            }
        } else {
            call0(port_, IQ2_NAME("reset_input_buffer"));
        }
    }

private:
    py::handle port_;
    int fd_;
    Bytes held_;
    std::size_t pos_ = 0;
};

// Writes `b` on the port: natively when it is the serial package's own, else through its `write`.
void write_port(py::handle port, int fd, const Bytes& b) {
    if (serial_fd_write(port, fd, b)) return;
    Ref whole = bytes_ref(ByteSpan(b));
    call_method(port, IQ2_NAME("write"), whole);
}

double seconds_of(py::handle v, const char* what, double def) {
    if (none(v)) return def;
    const double d = PyFloat_AsDouble(v.ptr());
    if (d == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (!(d >= 0)) throw Error("ValueError", std::string(what) + " must be a number of seconds of at least 0");
    return d;
}

// _iq2sendRcvNoLock(self, data, stat, wait=0.0001)
py::object send_rcv(Args& a) {
    // A pause of 0 or below is none.
    const Bytes request = bytes_of(a[1], "data");
    codec([&] { check_request(request); });
    double wait = PyFloat_AsDouble(a[3].ptr());
    if (wait == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(wait)) throw Error("ValueError", "wait must be a number of seconds, not NaN");
    return to_bytes(iq2_usb_exchange(a[0], request, a[2], wait));
}

}  // namespace usb_link

double iq2_usb_exchange_seconds(py::handle self) {
    using namespace usb_link;
    const HeldState& us = usb_state();
    Ref r = held(us, self, kRecvRetriesSlot);
    Ref t = held(us, self, kTimeoutSlot);
    return static_cast<double>(std::max(1LL, int_of(r, "_recvRetries"))) * seconds_of(t, "timeout", 1e6);
}

Bytes iq2_usb_exchange(py::handle self, const Bytes& request, py::handle stat, double wait) {
    using namespace usb_link;
    const HeldState& ms = master_state();
    const HeldState& us = usb_state();
    const double t0 = wall_seconds();
    Ref address = held(ms, self, kAddressSlot);
    Ref port = port_of(self);
    const int fd = serial_fd(port);
    long long attempts = 1;
    {
        Ref r = held(us, self, kRecvRetriesSlot);
        attempts = std::max(1LL, int_of(r, "_recvRetries"));
    }
    double slice;
    {
        Ref t = held(us, self, kTimeoutSlot);
        slice = seconds_of(t, "timeout", 1e6);
    }
    StreamIo io;
    PortReader reader(port, fd);
    io.drain = [&] { reader.drain(); };
    // Held by reference: the function keeps no copy of what it names.
    auto write = [&](const Bytes& b) {
        if (b == request) {
            if (Ref logger = iq2_logger("debugSendRecv")) {
                Ref shown = bytes_ref(request);
                family::log_to(logger, "debugSendRecv", "IQ2-USB %s: send %s", {address, shown});
            }
        }
        try {
            write_port(port, fd, b);
        } catch (py::error_already_set& e) {
            Ref mod = serial_module();
            Ref failure = get_attr(mod, IQ2_NAME("SerialException"));
            if (e.matches(failure.get())) held_put(us, self, kUsbConnErrSlot, Py_True);
            throw;
        }
        held_put(us, self, kUsbConnErrSlot, Py_False);
        if (wait > 0) pause_seconds(wait);
    };
    io.write = std::ref(write);
    io.read = [&](std::size_t max, double secs) { return reader.read(max, secs); };
    io.debug = [&](const std::string& line) {
        Ref text = text_ref(line);
        iq2_log("debug", "IQ2-USB %s: %s", {address, text});
    };
    bool unsettled = false;
    PyObject* kept_flag = nullptr;  // the bool kept, when it is one: an unchanged one is not written again
    if (Ref v = held_or_none(ms, self, kLinkUnsettledSlot)) {
        unsettled = is_true(v);
        if (v.is(Py_True) || v.is(Py_False)) kept_flag = v.get();
    }
    StreamEnd end;
    SettleLog log = settle_log_of(self, port);
    try {
        end = stream_exchange(io, request, attempts, slice, unsettled, log);
    } TV_PASS_THREAD_EXIT catch (...) {
        keep_settle_log(self, port, log);
        held_put(ms, self, kLinkUnsettledSlot, Py_True);
        throw;
    }
    keep_settle_log(self, port, log);
    if (kept_flag != flag(end.unsettled).ptr()) held_put(ms, self, kLinkUnsettledSlot, flag(end.unsettled));
    if (!end.reply) {
        if (!end.length_seen || end.short_length) throw Error("DriverException", "Invalid message size");
        serial_error("SerialTimeoutException", "timed out");
    }
    if (Ref logger = iq2_logger("debugSendRecv")) {
        Ref reply = bytes_ref(*end.reply);
        family::log_to(logger, "debugSendRecv", "IQ2-USB %s: recv %s", {address, reply});
    }
    iq2_receive_stat(stat, wall_seconds() - t0, end.attempt);
    return std::move(*end.reply);
}

namespace usb_link {

// __init__(self, baseDrv, address, options=None, connect=False)
py::object master_init(Args& a) {
    py::handle self = a[0], base = a[1], target = a[2], options = a[3], connect = a[4];
    require_master_address(target);
    {
        Ref cls = vclass("Iq2UsbCommDriver");
        Ref fn = get_attr(cls, IQ2_NAME("__init__"));
        call(fn.handle(), self);
    }
    {
        Ref cls = vclass("Iq2MasterDriver");
        Ref fn = get_attr(cls, IQ2_NAME("__init__"));
        Ref zero = int_ref(0);
        call(fn.handle(), self, base, target, options, connect, zero);
    }
    Ref address = held(master_state(), self, kAddressSlot);
    set_attr(self, IQ2_NAME("_commAddr"), address);
    held_put(master_state(), self, kLinkUnsettledSlot, Py_False);
    {
        Ref cls = framework_class("UsbSerialMasterDriver");
        Ref fn = get_attr(cls, IQ2_NAME("__init__"));
        call(fn.handle(), self, base, target, options, connect);
    }
    {
        Ref cls = vclass("Iq2MasterDriver");
        Ref cmds = get_attr(cls, IQ2_NAME("Iq2MasterCommands"));
        Ref made = call(cmds.handle(), self);
        set_attr(self, IQ2_NAME("commands"), made);
    }
    try {
        family::finish_master_init(self, options, is_true(connect), address);
    } TV_PASS_THREAD_EXIT catch (...) {
        try {
            // A port opened before the connect failed is closed again.
            Ref h = held(usb_state(), self, kHandleSlot);
            if (!h.is_none()) {
                call0(h, IQ2_NAME("close"));
                held_put(usb_state(), self, kHandleSlot, Py_None);
            }
        } catch (py::error_already_set&) {
            PyErr_Clear();
        }
        throw;
    }
    return py::none();
}

Ref get_item_or(py::handle map, const char* key, py::handle def) {
    if (none(map)) return Ref::borrow(def);
    Ref k = text_ref(key);
    PyObject* getter = PyObject_GetAttr(map.ptr(), IQ2_NAME("get"));
    if (!getter) {
        PyErr_Clear();
        return Ref::borrow(def);
    }
    Ref g = Ref::steal(getter);
    return call(g.handle(), k, def);
}

// The [vendor ID, product ID] pairs the caller lets discovery probe: "usbIds" of discover's options, else
// of the base driver's.
std::vector<std::pair<long long, long long>> usb_ids(py::handle self, py::handle options) {
    Ref ids;
    Ref key = text_ref("usbIds");
    if (!none(options) && PyMapping_Check(options.ptr()) && PySequence_Contains(options.ptr(), key.get()) == 1) {
        ids = Ref::steal(PyObject_GetItem(options.ptr(), key.get()));
    } else {
        PyErr_Clear();
        Ref own = call_method(self, IQ2_NAME("getOptions"), py::handle(Py_None));
        Ref empty = Ref::steal(PyList_New(0));
        ids = get_item_or(own, "usbIds", empty);
    }
    std::vector<std::pair<long long, long long>> out;
    if (none(ids)) return out;
    Ref seq = Ref::steal(PySequence_List(ids.get()));
    const Py_ssize_t n = PyList_GET_SIZE(seq.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref pair = Ref::steal(PySequence_Tuple(PyList_GET_ITEM(seq.get(), i)));
        if (PyTuple_GET_SIZE(pair.get()) != 2)
            throw Error("ValueError", "usbIds entries must be [vendor ID, product ID] pairs");
        out.emplace_back(int_of(PyTuple_GET_ITEM(pair.get(), 0), "USB vendor ID"),
                         int_of(PyTuple_GET_ITEM(pair.get(), 1), "USB product ID"));
    }
    return out;
}

Ref vendor_list() {
    return Ref::steal(Py_BuildValue("[iii]", 0, -0x2843, -0x2630));
}

// discover(self, address=None, options=None, match=None, info=None, noLock=False): a port gets bytes only
// when the caller names it (by device name, by "usbpid" and "serial" of `match`, or by its IDs in "usbIds").
py::object discover(Args& a) {
    py::handle self = a[0], address = a[1], options = a[2], match = a[3], info = a[4], no_lock = a[5];
    Ref vids = vendor_list();
    Ref zero = int_ref(0);
    if (is_true(address))
        return call_method(self, IQ2_NAME("_getSerialMasters"), vids, zero, address, options, match, info, no_lock).object();
    if (!none(match) && is_true(match)) {
        Ref pid = get_item_or(match, "usbpid", Py_None), serial = get_item_or(match, "serial", Py_None);
        if (is_true(pid) && is_true(serial))
            return call_method(self, IQ2_NAME("_getSerialMasters"), vids, zero, address, options, match, info, no_lock)
                .object();
    }
    const auto ids = usb_ids(self, options);
    Ref found = Ref::steal(PyList_New(0));
    Ref list_ports = Ref::steal(PyImport_ImportModule("serial.tools.list_ports"));
    Ref ports = call0(list_ports, IQ2_NAME("comports"));
    Ref copy = Ref::steal(PySequence_List(ports.get()));
    const Py_ssize_t n = PyList_GET_SIZE(copy.get());
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref port = Ref::borrow(PyList_GET_ITEM(copy.get(), i));
        Ref vid = get_attr(port, IQ2_NAME("vid")), pid = get_attr(port, IQ2_NAME("pid")), device = get_attr(port, IQ2_NAME("device"));
        if (vid.is_none() || pid.is_none()) continue;
        const long long v = int_of(vid, "vid"), p = int_of(pid, "pid");
        if (v == 0x2843 || v == 0x2630) continue;
        bool named = false;
        for (const auto& [iv, ip] : ids) named = named || (iv == v && ip == p);
        if (!named) {
            iq2_log("debug", "IQ2-USB: %s (USB %04X:%04X) not probed: not named by address, match or usbIds",
                    {device, Ref(int_ref(v)).handle(), Ref(int_ref(p)).handle()});
            continue;
        }
        Ref one = Ref::steal(Py_BuildValue("[L]", v));
        Ref got = call_method(self, IQ2_NAME("_getSerialMasters"), one, pid, device, options, py::handle(Py_None),
                              py::handle(Py_None), no_lock);
        if (PyList_Check(got.get())) {
            const Py_ssize_t m = PyList_GET_SIZE(got.get());
            for (Py_ssize_t j = 0; j < m; ++j)
                if (PyList_Append(found.get(), PyList_GET_ITEM(got.get(), j)) < 0) throw py::error_already_set();
        } else if (!got.is_none()) {
            if (PyList_Append(found.get(), got.get()) < 0) throw py::error_already_set();
        }
    }
    return std::move(found).object();
}

}  // namespace usb_link

void add_iq2_usb_base_ops(family::Bodies& b) {
    using namespace usb_link;
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        {
            Ref fn = get_attr(framework_class("SerialBaseDriver"), IQ2_NAME("__init__"));
            call(fn.handle(), self, a[1], a[2], a[3]);
        }
        Ref v = text_ref("1.7.1"), bd = text_ref("0001"), d = text_ref("2025/05/05");
        set_attr(self, IQ2_NAME("_version"), v);
        set_attr(self, IQ2_NAME("_build"), bd);
        set_attr(self, IQ2_NAME("_datum"), d);
        set_attr(self, IQ2_NAME("_active"), Py_True);
        Ref reg = family::driver_registry();
        call_method(reg, IQ2_NAME("addBaseDriver"), self);
        return py::none();
    };
    b["discover"] = discover;
    b["discoveryBlink"] = [](Args&) -> py::object { raise_named("NotSupportedError"); };
}

void add_iq2_usb_comm_ops(family::Bodies& b) {
    using namespace usb_link;
    b["__init__"] = [](Args& a) -> py::object {
        Ref fn = get_attr(framework_class("UsbCommDriver"), IQ2_NAME("__init__"));
        call(fn.handle(), a[0]);
        return py::none();
    };
}

void add_iq2_usb_master_ops(family::Bodies& b) {
    using namespace usb_link;
    b["__init__"] = master_init;
    b["getLostDeviceInfo"] = [](Args& a) -> py::object {
        Ref lost = get_attr(a[0], IQ2_NAME("_lostDevice"));
        Ref got = call_method(lost, IQ2_NAME("get"), a[1], py::handle(Py_False));
        return std::move(got).object();
    };
    b["_iq2processEvent"] = [](Args& a) -> py::object {
        Ref handler = get_attr(a[0], IQ2_NAME("_processUsbMasterStdEventsState"));
        Ref fn = get_attr(framework_class("UsbCommDriver"), IQ2_NAME("_processEvent"));
        return call(fn.handle(), a[0], a[1], a[2], a[3], a[4], handler, a[5]).object();
    };
    b["_iq2sendRcvNoLock"] = send_rcv;
}

void add_iq2_usb_device_ops(family::Bodies& b) {
    b["setWriteProcessDataValid"] = [](Args&) -> py::object { raise_named("NotSupportedError"); };
}

}  // namespace tv::iq2
