// Iq2MasterDriver: the IQI telegram layer, status byte, port configuration, ISDU, process data, events,
// streaming and master information, and the master command set.
#include "vendors/iq2/iq2_ops.hpp"

#include "common/family/family.hpp"
#include "common/family/held_locks.hpp"
#include "vendors/iq2/iq2_codec.hpp"
#include "vendors/iq2/iq2_link.hpp"
#include "vendors/module/util.hpp"

#include <array>
#include <cmath>
#include <functional>

namespace tv::iq2 {

namespace master_ops {

using namespace family;

PyObject* N(const char* s) { return attr_name(s); }

Ref call0(py::handle self, PyObject* name) { return Ref::steal(PyObject_CallMethodNoArgs(self.ptr(), name)); }

[[noreturn]] void not_supported() { raise(halvix_attr("NotSupportedError")); }

uint8_t byte_arg(py::handle v, const char* what) {
    const long long x = int_of(v, what);
    if (x < 0 || x > 255) throw Error("ValueError", std::string(what) + " must be 0 to 255, not " + std::to_string(x));
    return static_cast<uint8_t>(x);
}

Ref stat_of(py::handle self, py::handle port) { return family::port_stat(self, port); }

Ref stat_of(py::handle self, long port) {
    Ref p = int_ref(port);
    return stat_of(self, p.handle());
}

// One exchange of a complete request through the transport hook, under the master lock unless the caller
// holds it.
// The link lock keeps exchanges whole on the wire also for callers that pass noLock while holding another
// lock than the master lock (the stream timer holds `_commThreadLock`); it is taken last and held only
// around the hook.
Ref send_rcv(py::handle self, py::handle data, py::handle stat, bool no_lock) {
    auto exchange = [&] {
        Ref link = get_attr(self, N("_linkLock"));
        return iq2_locked(link, [&] { return call_method(self, N("_iq2sendRcvNoLock"), data, stat); });
    };
    if (no_lock) return exchange();
    Ref lock = get_attr(self, N("_threadLock"));
    return iq2_locked(lock, exchange);
}

Bytes iq2comm(py::handle self, uint8_t ch, uint8_t cmd, ByteSpan val, py::handle stat, bool no_lock) {
    const Bytes request = codec([&] { return build_request(ch, cmd, val); });
    Ref data = bytes_ref(request);
    Ref reply = send_rcv(self, data, stat, no_lock);
    const Bytes r = bytes_of(reply, "reply");
    return codec([&] { return check_reply(r, ch, cmd); });
}

Bytes iol_cmd(py::handle self, uint8_t cmd, ByteSpan data, py::handle stat, bool no_lock) {
    return iq2comm(self, CHANNEL_IOL, cmd, data, stat, no_lock);
}

Bytes read_param(py::handle self, uint8_t par, py::handle stat, bool no_lock = false) {
    const uint8_t d[] = {par};
    return iol_cmd(self, 0x12, d, stat, no_lock);
}

Bytes write_param(py::handle self, uint8_t par, ByteSpan val, py::handle stat) {
    Bytes d{par};
    d.insert(d.end(), val.begin(), val.end());
    return iol_cmd(self, 0x11, d, stat, false);
}

Bytes status_pd_in(py::handle self, py::handle stat, bool no_lock) {
    Bytes r = iol_cmd(self, 0x22, {}, stat, no_lock);
    if (r.empty()) throw Error("DriverException", "IQ2 status reply holds no status byte");
    return r;
}

uint8_t status_byte(py::handle self, py::handle stat, bool no_lock) { return status_pd_in(self, stat, no_lock)[0]; }

py::object result(Bytes b) { return to_bytes(b); }

bool single(py::handle port) { return !none(port) && !is_list(port); }

py::object one_or_list(py::handle port, bool v) {
    if (single(port)) return py::bool_(v);
    py::list l;
    l.append(py::bool_(v));
    return l;
}

Ref master_class(const char* name) { return framework_class(name); }

Ref mode_enum() {
    Ref cls = framework_class("IoddMasterDriver");
    return get_attr(cls, N("Mode"));
}

// The Mode member of a port-state code; the code itself for 6 and 7.
Ref mode_of_state(unsigned state) {
    static const char* names[] = {"INACTIVE", "SIO_OUTPUT", "SIO_INPUT", "OPERATE", "PREOPERATE", "OPERATE"};
    if (state > 5) return int_ref(state);
    Ref modes = mode_enum();
    return get_attr(modes, N(names[state]));
}

// The code written for a Mode member; -1 when it has none.
int state_of_mode(py::handle mode) {
    static const std::pair<const char*, int> codes[] = {
        {"INACTIVE", 0}, {"SIO_OUTPUT", 1}, {"SIO_INPUT", 2}, {"PREOPERATE", 4}, {"OPERATE", 5}};
    Ref modes = mode_enum();
    for (const auto& [name, code] : codes) {
        Ref m = get_attr(modes, N(name));
        if (m.is(mode)) return code;
    }
    return -1;
}

std::string name_of(py::handle v) {
    PyObject* n = PyObject_GetAttr(v.ptr(), N("name"));
    if (!n) {
        PyErr_Clear();
        return loose_text(v);
    }
    Ref held = Ref::steal(n);
    return loose_text(held);
}

[[noreturn]] void raise_iolink(long code, py::handle iodd) {
    Ref cls = Ref::from(halvix_attr("IOLinkException"));
    Ref c = int_ref(code);
    Ref exc = call(cls.handle(), c, iodd);
    raise(exc.handle());
}

double isdu_timeout(py::handle self) {
    PyObject* v = PyObject_GetAttr(self.ptr(), N("_isduTimeout"));
    if (!v) {
        PyErr_Clear();
        return 5.0;
    }
    Ref held = Ref::steal(v);
    const double t = PyFloat_AsDouble(v);
    if (t == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    if (std::isnan(t)) throw Error("ValueError", "_isduTimeout must be a number of seconds, not NaN");
    return t;
}

// Waits while the status bit 0x40 (on-request data busy) is set, at most `_isduTimeout` seconds.
void wait_od(py::handle self, py::handle stat, bool no_lock, py::handle iodd) {
    const Deadline until(isdu_timeout(self));
    while (status_byte(self, stat, no_lock) & 0x40) {
        if (until.passed()) raise_iolink(0x1100, iodd);
        pause_seconds(0.001);
    }
}

Ref isdu_lock(py::handle self) { return get_attr(self, N("_isduLock")); }

Bytes isdu_request(py::handle index, py::handle sub, ByteSpan value) {
    const long long i = int_of(index, "index");
    const long long s = int_of(sub, "subIdx");
    if (i < 0 || i > 0xFFFF) throw Error("ValueError", "ISDU index must be 0 to 65535, not " + std::to_string(i));
    if (s < 0 || s > 0xFF) throw Error("ValueError", "ISDU subindex must be 0 to 255, not " + std::to_string(s));
    Bytes d{static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), static_cast<uint8_t>(s)};
    if (!value.empty()) d.insert(d.end(), value.begin(), value.end());
    return d;
}

Bytes isdu_result(py::handle self, uint8_t fetch, py::handle stat, bool no_lock, py::handle iodd) {
    const Bytes r = iol_cmd(self, fetch, {}, stat, no_lock);
    if (r.empty()) throw Error("DriverException", "IQ2 ISDU result reply is empty");
    if (r[0] != 0) raise_iolink(r.size() > 1 ? (r[0] << 8 | r[1]) : r[0], iodd);
    return r;
}

// read(self, port, index, subIdx=0, stat=None, iodd=None, noLock=False)
py::object read(Args& a) {
    py::handle self = a[0], iodd = a[5];
    const bool no_lock = is_true(a[6]);
    const Bytes req = isdu_request(a[2], a[3], {});
    Ref stat = is_true(a[4]) ? Ref::borrow(a[4]) : stat_of(self, a[1]);
    auto body = [&]() -> Ref {
        iol_cmd(self, 0x26, req, stat, no_lock);
        wait_od(self, stat, no_lock, iodd);
        const Bytes r = isdu_result(self, 0x27, stat, no_lock, iodd);
        return bytes_ref(ByteSpan(r).subspan(1));
    };
    if (no_lock) return body().object();
    Ref lock = isdu_lock(self);
    return iq2_locked(lock, body).object();
}

// write(self, port, index, subIdx, data, stat, iodd=None)
py::object write(Args& a) {
    py::handle self = a[0], iodd = a[6];
    const Bytes value = bytes_of(a[4], "data");
    const Bytes req = isdu_request(a[2], a[3], value);
    if (req.size() > MAX_DATA) codec([&] { return build_request(CHANNEL_IOL, 0x24, req); });
    Ref stat = is_true(a[5]) ? Ref::borrow(a[5]) : stat_of(self, a[1]);
    Ref lock = isdu_lock(self);
    iq2_locked(lock, [&]() -> Ref {
        iol_cmd(self, 0x24, req, stat, false);
        wait_od(self, stat, false, iodd);
        isdu_result(self, 0x25, stat, false, iodd);
        return Ref::borrow(Py_None);
    });
    return py::int_(0);
}

// getPortMode(self, port, noLock=False)
Ref port_mode(py::handle self, py::handle port, bool no_lock) {
    Ref stat = stat_of(self, port);
    return mode_of_state(status_byte(self, stat, no_lock) & 0x07);
}

bool activated(py::handle mode) {
    PyObject* f = PyObject_GetAttr(mode.ptr(), N("activated"));
    if (!f) {
        PyErr_Clear();
        return false;
    }
    Ref fn = Ref::steal(f);
    Ref r = call(fn.handle());
    return is_true(r);
}

// getDeviceInfo(self, ports=None, identIndexes=(16..24), logger=None)
py::object device_info(Args& a) {
    py::handle self = a[0], ports = a[1];
    Ref port_list = call_method(self, N("_parsePorts"), ports);
    Ref host;
    {
        Ref mgr = Ref::from(halvix_attr("CommonDriverManager"));
        host = get_attr(mgr, N("iodd"));
    }
    Ref logger = is_true(a[3]) ? Ref::borrow(a[3]) : get_attr(host, N("_logger"));
    Ref indexes;
    if (PyObject_HasAttrString(a[2].ptr(), "__iter__")) {
        indexes = Ref::steal(PySequence_List(a[2].ptr()));
    } else {
        indexes = Ref::steal(PyList_New(0));
        if (PyList_Append(indexes.get(), a[2].ptr()) < 0) throw py::error_already_set();
    }
    Ref ports_copy = Ref::steal(PySequence_List(port_list.get()));
    Ref out = Ref::steal(PyList_New(0));
    const Py_ssize_t np = PyList_GET_SIZE(ports_copy.get());
    for (Py_ssize_t pi = 0; pi < np; ++pi) {
        Ref port = Ref::borrow(PyList_GET_ITEM(ports_copy.get(), pi));
        Ref record = Ref::steal(PyDict_New());
        Ref mode = port_mode(self, port, false);
        if (activated(mode)) {
            bool found = false;
            const Py_ssize_t ni = PyList_GET_SIZE(indexes.get());
            for (Py_ssize_t ii = 0; ii < ni; ++ii) {
                Ref index = Ref::borrow(PyList_GET_ITEM(indexes.get(), ii));
                Ref var = call_method(host, N("_getIndexVar"), index);
                if (!is_true(var)) continue;
                Ref name = call_method(self, N("getIdentName"), index, var);
                Ref value;
                try {
                    Ref fmt = text_ref("reading index %s");
                    call_method(logger, N("rw"), fmt, index);
                    Ref stat = stat_of(self, port);
                    Ref zero = int_ref(0);
                    Ref data = call_method(self, N("read"), port, index, zero, stat, host);
                    Bytes raw = bytes_of(data, "data");
                    if (!raw.empty()) found = true;
                    std::string text;
                    for (uint8_t c : raw)
                        if (c) text.push_back(static_cast<char>(c));
                    value = Ref::steal(PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict"));
                } catch (py::error_already_set& e) {
                    if (!e.matches(PyExc_Exception)) throw;
                    Ref err = Ref::from(e.value());
                    e.restore();
                    PyErr_Clear();
                    Ref hl = get_attr(host, N("_logger"));
                    Ref address = get_attr(self, N("address"));
                    Ref fmt = text_ref("%s, port %s: read device info index %s: %s");
                    call_method(hl, N("debug"), fmt, address, port, index, err);
                    const long long iv = PyLong_Check(index.get()) ? PyLong_AsLongLong(index.get()) : -1;
                    if (iv == -1 && PyErr_Occurred()) PyErr_Clear();
                    if (iv == 16 || iv == 18) break;
                    value = Ref::borrow(Py_None);
                }
                if (PyObject_SetItem(record.get(), name.get(), value.get()) < 0) throw py::error_already_set();
            }
            if (!found) record = Ref::steal(PyDict_New());
        }
        if (PyList_Append(out.get(), record.get()) < 0) throw py::error_already_set();
    }
    if (PyList_GET_SIZE(out.get()) == 1 && !PyList_Check(ports.ptr()))
        return Ref::borrow(PyList_GET_ITEM(out.get(), 0)).object();
    return std::move(out).object();
}

// The data-storage bytes of 0x3C, 0x3D, 0x3E for a setting.
std::array<uint8_t, 3> ds_bytes(py::handle cfg) {
    Ref cls = framework_class("IoddMasterDriver");
    Ref ds = get_attr(cls, N("DataStorageCfg"));
    static const std::pair<const char*, std::array<uint8_t, 3>> rows[] = {
        {"DISABLED", {1, 0, 0}}, {"UPLOAD_DOWNLOAD", {0, 1, 1}}, {"UPLOAD", {0, 0, 1}}, {"DOWNLOAD", {0, 1, 0}}};
    for (const auto& [name, bytes] : rows) {
        Ref m = get_attr(ds, N(name));
        if (m.is(cfg) || compare(m, cfg, Py_EQ)) return bytes;
    }
    return {0, 0, 0};
}

Ref ds_cfg(uint8_t active, uint8_t down, uint8_t up) {
    Ref cls = framework_class("IoddMasterDriver");
    Ref ds = get_attr(cls, N("DataStorageCfg"));
    const char* name = active == 1 ? "DISABLED"
                       : (up && down) ? "UPLOAD_DOWNLOAD"
                       : up           ? "UPLOAD"
                       : down         ? "DOWNLOAD"
                                      : "ENABLED";
    return get_attr(ds, N(name));
}

uint8_t first(const Bytes& b, const char* what) {
    if (b.empty()) throw Error("DriverException", std::string("IQ2 parameter reply is empty: ") + what);
    return b[0];
}

// getPortConfig(self, port, noLock=False)
py::object get_port_config(Args& a) {
    py::handle self = a[0], port = a[1];
    const bool no_lock = is_true(a[2]);
    Ref stat = stat_of(self, port);
    const uint8_t ver = first(read_param(self, 0x18, stat), "iolVer");
    const uint8_t insp = first(read_param(self, 0x19, stat), "inspLevel");
    Ref level;
    {
        Ref cls = framework_class("IoddMasterDriver");
        Ref levels = get_attr(cls, N("InspectionLevel"));
        Ref v = int_ref(insp);
        level = call(levels.handle(), v);
    }
    const Bytes vid = read_param(self, 0x1A, stat);
    const Bytes did = read_param(self, 0x1B, stat);
    const uint8_t active = first(read_param(self, 0x3C, stat), "dsActiveState");
    const uint8_t down = first(read_param(self, 0x3D, stat), "dsDownloadEnable");
    const uint8_t up = first(read_param(self, 0x3E, stat), "dsUploadEnable");
    Ref ds = ds_cfg(active, down, up);
    Ref mode = call_method(self, N("getPortMode"), port, flag(no_lock));
    Ref vid_v = Ref::from(int_be(vid)), did_v = Ref::from(int_be(did));
    call_method(self, N("_setCachedInspLevel"), port, level, vid_v, did_v);
    Ref rec = Ref::steal(PyDict_New());
    Ref rev = text_ref(ver == 0x11 ? "1.1" : "1.0");
    Ref ok = text_ref("ok");
    put(rec, "modeCQ", mode);
    put(rec, "modeDIO", Py_None);
    put(rec, "iolRev", rev);
    put(rec, "DS", ds);
    put(rec, "inspLevel", level);
    put(rec, "vid", vid_v);
    put(rec, "did", did_v);
    put(rec, "inBytes", Py_None);
    put(rec, "outBytes", Py_None);
    put(rec, "status", ok);
    return std::move(rec).object();
}

Bytes be_bytes(py::handle v, int width, const char* what) {
    const long long x = int_of(v, what);
    if (x < 0 || (width < 8 && x >= (1LL << (8 * width))))
        throw Error("OverflowError", std::string(what) + " does not fit " + std::to_string(width) + " unsigned bytes: " +
                                         std::to_string(x));
    Bytes b(static_cast<std::size_t>(width));
    for (int i = 0; i < width; ++i) b[static_cast<std::size_t>(width - 1 - i)] = static_cast<uint8_t>(x >> (8 * i));
    return b;
}

// setPortConfig(self, port, pinCQ, pinDIO, inBytes, outBytes, dsCfg, iolVer, inspLevel, vid, did, lastPort,
// noLock, check): every argument is checked before anything is sent.
py::object set_port_config(Args& a) {
    py::handle self = a[0], port = a[1], pin_cq = a[2], pin_dio = a[3], ds = a[6], ver = a[7], insp = a[8],
               vid = a[9], did = a[10], last = a[11];
    const bool no_lock = is_true(a[12]);
    if (!none(pin_dio)) throw Error("NotSupportedError", "IQ2 does not support DIO mode");
    int code = -1;
    if (!none(pin_cq)) {
        code = state_of_mode(pin_cq);
        if (code < 0) throw Error("NotSupportedError", "IQ2 not supporting this port mode: " + name_of(pin_cq));
    }
    Bytes ver_b, insp_b, vid_b, did_b;
    if (!none(ver)) ver_b = be_bytes(ver, 1, "iolVer");
    if (!none(insp)) {
        const long long lv = int_of(insp, "inspLevel");
        if (lv >= 3) throw Error("NotSupportedError", "IQ2 not supporting this inspection level: " + name_of(insp));
        insp_b = be_bytes(insp, 1, "inspLevel");
    }
    if (!none(vid)) vid_b = be_bytes(vid, 2, "vid");
    if (!none(did)) did_b = be_bytes(did, 3, "did");
    std::array<uint8_t, 3> ds_b{};
    if (!none(ds)) ds_b = ds_bytes(ds);
    if (!PyLong_Check(port.ptr())) throw Error("TypeError", "port must be an int, not " + std::string(Py_TYPE(port.ptr())->tp_name));

    Ref stat = stat_of(self, port);
    if (code >= 0) {
        const uint8_t d[] = {static_cast<uint8_t>(code)};
        iol_cmd(self, 0x21, d, stat, no_lock);
        {
            Ref modes = get_attr(self, N("_portModes"));
            if (PyObject_SetItem(modes.get(), port.ptr(), pin_cq.ptr()) < 0) throw py::error_already_set();
            Ref act = get_attr(self, N("_portsActivated"));
            if (PyObject_SetItem(act.get(), port.ptr(), flag(activated(pin_cq)).ptr()) < 0) throw py::error_already_set();
        }
        if (code == 0) {
            pause_seconds(0.5);
        } else {
            bool reached = false;
            for (int i = 0; i < 100 && !reached; ++i) {
                Ref got = call_method(self, N("getPortMode"), port, flag(no_lock));
                reached = got.is(pin_cq) || compare(got, pin_cq, Py_EQ);
                if (!reached) pause_seconds(0.05);
            }
            if (!reached) {
                Ref address = get_attr(self, N("address"));
                iq2_log("warning", "%s, port %s: failed setting port mode", {address, port});
            }
        }
    }
    if (!ver_b.empty()) write_param(self, 0x18, ver_b, stat);
    if (!insp_b.empty()) write_param(self, 0x19, insp_b, stat);
    if (!vid_b.empty()) write_param(self, 0x1A, vid_b, stat);
    if (!did_b.empty()) write_param(self, 0x1B, did_b, stat);
    if (!none(ds)) {
        for (int i = 0; i < 3; ++i) {
            const uint8_t d[] = {ds_b[static_cast<std::size_t>(i)]};
            write_param(self, static_cast<uint8_t>(0x3C + i), d, stat);
        }
    }
    call_method(self, N("_updatePortCfg"), port, pin_cq, py::handle(Py_None), last, flag(no_lock), flag(true));
    call_method(self, N("_setCachedInspLevel"), port, insp, vid, did);
    return py::none();
}

// getMasterInfo(self, noLock=False)
py::object get_master_info(Args& a) {
    py::handle self = a[0];
    const bool no_lock = is_true(a[1]);
    Ref stat = stat_of(self, -1);
    const Bytes serial = read_param(self, 0x05, stat, no_lock);
    const Bytes stack = read_param(self, 0x10, stat, no_lock);
    Ref serial_text = Ref::steal(PyUnicode_DecodeUTF8(reinterpret_cast<const char*>(serial.data()),
                                                      static_cast<Py_ssize_t>(serial.size()), "strict"));
    if (stack.size() < 2) throw Error("DriverException", "IQ2 stack version reply too short");
    Ref version = text_ref(std::to_string(stack[0]) + "." + std::to_string(stack[1]));
    Ref rec = Ref::steal(PyDict_New());
    Ref address = get_attr(self, N("address"));
    Ref unknown = text_ref("unknown");
    put(rec, "Address", address);
    put(rec, "Vendor ID", Py_None);
    put(rec, "Device ID", Py_None);
    put(rec, "Vendor Name", unknown);
    put(rec, "Product Name", Py_None);
    put(rec, "Product Code", Py_None);
    put(rec, "Firmware Version", Py_None);
    put(rec, "Serial Number", serial_text);
    put(rec, "Stack Version", version);
    set_attr(self, N("_masterInfo"), rec);
    return std::move(rec).object();
}

Ref undef(py::handle v) {
    Ref fn = Ref::from(halvix_attr("undefIfNone"));
    return call(fn.handle(), v);
}

Ref json_of(py::handle key, py::handle value) {
    Ref outer = Ref::steal(PyDict_New());
    if (PyDict_SetItem(outer.get(), key.ptr(), value.ptr()) < 0) throw py::error_already_set();
    return json_text(outer);
}

// __repr__(self)
py::object repr(Args& a) {
    py::handle self = a[0];
    bool locked;
    {
        Ref lock = get_attr(self, N("_threadLock"));
        Ref state = call0(lock, N("locked"));
        locked = is_true(state);
    }
    Ref key = text_ref("IoddMasterDriver");
    bool connected;
    {
        Ref c = call0(self, N("connected"));
        connected = is_true(c);
    }
    {
        Ref valid = call0(self, N("isValid"));
        if (!is_true(valid)) {
            Ref invalid = text_ref("invalid");
            return json_of(key, invalid).object();
        }
    }
    if (connected && !locked) {
        Ref info = get_attr(self, N("_masterInfo"));
        if (none(info) || !is_true(info)) call0(self, N("getMasterInfo"));
    }
    Ref rec = Ref::steal(PyDict_New());
    Ref address = get_attr(self, N("address"));
    put(rec, "address", address);
    {
        Ref di = call0(self, N("getDriverInfo"));
        Ref u = undef(di);
        put(rec, "driverInfo", u);
    }
    {
        Ref mi = get_attr(self, N("_masterInfo"));
        Ref u = undef(mi);
        put(rec, "masterInfo", u);
    }
    {
        Ref modes = get_attr(self, N("_portModes"));
        Ref shown;
        if (none(modes)) {
            shown = text_ref("undefined");
        } else {
            Ref items = Ref::steal(PySequence_List(modes.get()));
            const Py_ssize_t n = PyList_GET_SIZE(items.get());
            shown = Ref::steal(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* text = PyObject_Str(PyList_GET_ITEM(items.get(), i));
                if (!text) throw py::error_already_set();
                PyList_SET_ITEM(shown.get(), i, text);
            }
        }
        put(rec, "portInfo", shown);
    }
    put(rec, "connected", flag(connected));
    return json_of(key, rec).object();
}

// readEvent(self, port=None, stat=None, timeout=0)
py::object read_event(Args& a) {
    py::handle self = a[0];
    Ref zero = int_ref(0);
    {
        Ref avail = call_method(self, N("getStatusEventAvailable"), zero);
        if (!is_true(avail)) return py::make_tuple(py::none(), py::none(), false);
    }
    Ref stat = stat_of(self, zero);
    const Bytes raw = iol_cmd(self, 0x28, {}, stat, false);
    Ref ret = bytes_ref(raw);
    Ref address = get_attr(self, N("address"));
    Ref parser;
    {
        Ref cls = Ref::from(vendors::vm().attr("Iq2MasterDriver"));
        parser = get_attr(cls, N("_parseRawEvent"));
    }
    Ref store = Ref::borrow(Py_False);
    Ref ev = call_method(self, N("_iq2processEvent"), zero, ret, address, parser, store);
    Ref out = Ref::steal(PyTuple_Pack(3, zero.get(), ev.get(), Py_False));
    return std::move(out).object();
}

// _parseRawEvent(ret, port, address, eventCounters)
py::object parse_raw_event(Args& a) {
    py::handle ret = a[0], port = a[1], counters = a[3];
    const Bytes raw = bytes_of(ret, "ret");
    RawEvent ev{};
    try {
        ev = decode_event(raw);
    } catch (const ShortRecord& e) {
        throw Error("IndexError", e.what());
    }
    Ref common = framework_class("CommonMasterDriver");
    Ref q = int_ref(ev.qualifier);
    Ref type = call_method(common, N("_evTypeFromRaw"), q);
    Ref mode = call_method(common, N("_evModeFromRaw"), q);
    if (PySequence_Contains(counters.ptr(), port.ptr()) == 0) {
        Ref z = int_ref(0);
        if (PyObject_SetItem(counters.ptr(), port.ptr(), z.get()) < 0) throw py::error_already_set();
    } else if (PyErr_Occurred()) {
        throw py::error_already_set();
    }
    {
        Ref cur = Ref::steal(PyObject_GetItem(counters.ptr(), port.ptr()));
        Ref one = int_ref(1);
        Ref next = Ref::steal(PyNumber_Add(cur.get(), one.get()));
        if (PyObject_SetItem(counters.ptr(), port.ptr(), next.get()) < 0) throw py::error_already_set();
    }
    Ref source;
    {
        Ref kavrel = framework_class("Kavrel");
        Ref es = get_attr(kavrel, N("EventSource"));
        source = call_method(es, N("fromSimple"), flag(ev.master()));
    }
    Ref count = Ref::steal(PyObject_GetItem(counters.ptr(), port.ptr()));
    Ref code = int_ref(ev.code);
    Ref now = float_ref(wall_seconds());
    Ref tuple = Ref::steal(PyTuple_Pack(7, code.get(), type.get(), mode.get(), source.get(), count.get(), now.get(), Py_None));
    Ref inst = int_ref(ev.instance());
    Ref out = Ref::steal(PyTuple_Pack(4, tuple.get(), inst.get(), flag(ev.master()).ptr(), port.ptr()));
    return std::move(out).object();
}

Ref std_events() {
    Ref common = framework_class("CommonMasterDriver");
    Ref tables = get_attr(common, N("_masterEvents"));
    Ref key = text_ref("STD");
    return Ref::steal(PyObject_GetItem(tables.get(), key.get()));
}

bool is_windows() {
    Ref platform = Ref::steal(PyImport_ImportModule("platform"));
    Ref name = call0(platform, N("system"));
    Ref win = text_ref("Windows");
    return compare(name, win, Py_EQ);
}

py::object streaming_spec() {
    return py::make_tuple(2147483647, 1, -1, is_windows() ? 50 : 1);
}

// streamProcessDataStartCmd(self, port, sampleTimeMs=100, timedSampling=None)
py::object stream_start(Args& a) {
    py::handle self = a[0];
    Ref spec = call0(self, N("getStreamingSpec"));
    Ref items = Ref::steal(PySequence_Tuple(spec.get()));
    if (PyTuple_GET_SIZE(items.get()) != 4) throw Error("ValueError", "streaming spec must hold four values");
    PyObject* s = items.get();
    Ref checked = call_method(self, N("_checkStreamSetup"), a[2], py::handle(PyTuple_GET_ITEM(s, 1)),
                              py::handle(PyTuple_GET_ITEM(s, 0)), py::handle(PyTuple_GET_ITEM(s, 2)),
                              py::handle(PyTuple_GET_ITEM(s, 3)), a[3]);
    Ref got = Ref::steal(PySequence_Tuple(checked.get()));
    if (PyTuple_GET_SIZE(got.get()) < 3) throw Error("ValueError", "stream set-up check must give three values");
    if (!is_true(PyTuple_GET_ITEM(got.get(), 2))) throw Error("NotSupportedError", "IQ2: only SW streaming available");
    Ref ms = Ref::steal(PyNumber_Multiply(PyTuple_GET_ITEM(got.get(), 0), PyTuple_GET_ITEM(got.get(), 1)));
    Ref minus = int_ref(-1);
    return Ref::steal(PyTuple_Pack(2, minus.get(), ms.get())).object();
}

// writeProcessData(self, ports, pdOut, stat)
py::object write_pd(Args& a) {
    py::handle self = a[0], stat = a[3];
    const Bytes out = bytes_of(a[2], "pdOut");
    iol_cmd(self, 0x23, out, stat, false);
    for (int i = 0; i < 200; ++i) {
        if (!(status_byte(self, stat, false) & 0x80)) return py::int_(0);
        pause_seconds(0.001);
    }
    return py::int_(1);
}

Bytes read_pd(py::handle self, py::handle stat, bool no_lock) {
    const Bytes r = status_pd_in(self, stat, no_lock);
    return Bytes(r.begin() + 1, r.end());
}

}  // namespace master_ops

void iq2_log(const char* level, const char* fmt, std::initializer_list<py::handle> args) {
    Ref logger = family::registry_logger();
    if (!logger || logger.is_none()) return;
    Ref f = Ref::steal(PyUnicode_FromString(fmt));
    std::vector<PyObject*> argv{logger.get(), f.get()};
    for (py::handle v : args) argv.push_back(v.ptr());
    Ref::steal(PyObject_VectorcallMethod(family::attr_name(level), argv.data(), argv.size(), nullptr));
}

Ref iq2_locked(py::handle lock, const std::function<Ref()>& body) {
    // These locks are not re-entrant: a thread that holds one already fails instead of waiting for itself.
    if (family::holds_lock(lock.ptr())) throw Error("DriverException", "IQ2 master lock already held by this thread");
    call_method(lock, family::attr_name("acquire"));
    family::note_lock_held(lock.ptr());
    Ref r;
    try {
        r = body();
    } TV_PASS_THREAD_EXIT catch (...) {
        family::forget_lock(lock.ptr());
        call_method(lock, family::attr_name("release"));
        throw;
    }
    family::forget_lock(lock.ptr());
    call_method(lock, family::attr_name("release"));
    return r;
}

namespace settle_store {

bool whole(PyObject* o, unsigned long long& out) {
    if (!PyLong_Check(o)) return false;
    out = PyLong_AsUnsignedLongLong(o);
    if (PyErr_Occurred()) {
        PyErr_Clear();
        return false;
    }
    return true;
}

}  // namespace settle_store

// Kept as the tuple (stream, writes, last request, the owed settles...).
SettleLog settle_log_of(py::handle self, py::handle stream) {
    PyObject* v = PyObject_GetAttr(self.ptr(), family::attr_name("_linkSettles"));
    if (!v) {
        PyErr_Clear();
        return {};
    }
    Ref held = Ref::steal(v);
    PyObject* t = held.get();
    if (!PyTuple_Check(t) || PyTuple_GET_SIZE(t) < 3 || PyTuple_GET_ITEM(t, 0) != stream.ptr()) return {};
    SettleLog log;
    if (!settle_store::whole(PyTuple_GET_ITEM(t, 1), log.writes) ||
        !settle_store::whole(PyTuple_GET_ITEM(t, 2), log.last_request))
        return {};
    for (Py_ssize_t i = 3; i < PyTuple_GET_SIZE(t); ++i) {
        unsigned long long order = 0;
        if (!settle_store::whole(PyTuple_GET_ITEM(t, i), order) || order > log.writes ||
            (!log.owed.empty() && order <= log.owed.back()))
            return {};
        log.owed.push_back(order);
    }
    return log;
}

void keep_settle_log(py::handle self, py::handle stream, const SettleLog& log) {
    Ref t = Ref::steal(PyTuple_New(static_cast<Py_ssize_t>(3 + log.owed.size())));
    if (!t) throw py::error_already_set();
    auto put = [&](Py_ssize_t i, PyObject* item) {
        if (!item) throw py::error_already_set();
        PyTuple_SET_ITEM(t.get(), i, item);
    };
    Py_INCREF(stream.ptr());
    put(0, stream.ptr());
    put(1, PyLong_FromUnsignedLongLong(log.writes));
    put(2, PyLong_FromUnsignedLongLong(log.last_request));
    Py_ssize_t i = 3;
    for (unsigned long long order : log.owed) put(i++, PyLong_FromUnsignedLongLong(order));
    set_attr(self, family::attr_name("_linkSettles"), t.handle());
}

void add_iq2_master_ops(family::Bodies& b) {
    using namespace master_ops;
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        require_master_address(a[2]);
        set_attr(self, N("_commAddr"), Py_None);
        Ref init;
        {
            Ref cls = framework_class("CommonMasterDriver");
            init = get_attr(cls, N("__init__"));
        }
        call(init.handle(), self, a[1], a[2], a[3], a[4], a[5]);
        Ref base = framework_class("IoddBaseDriver");
        Ref lock = call0(base, N("getThreadingLock"));
        set_attr(self, N("_isduLock"), lock);
        Ref link = call0(base, N("getThreadingLock"));
        set_attr(self, N("_linkLock"), link);
        Ref t = float_ref(5.0);
        set_attr(self, N("_isduTimeout"), t);
        return py::none();
    };
    b["getMasterInfo"] = get_master_info;
    b["getStatusEventAvailable"] = [](Args& a) -> py::object {
        Ref stat = stat_of(a[0], 0);
        return one_or_list(a[1], status_byte(a[0], stat, false) & 0x20);
    };
    b["getStatusPdInvalid"] = [](Args& a) -> py::object {
        Ref stat = stat_of(a[0], 0);
        return one_or_list(a[1], status_byte(a[0], stat, false) & 0x10);
    };
    b["isWrongDevice"] = [](Args& a) -> py::object {
        Ref wrong = call0(a[1], N("_checkInspectionLevelWrongDev"));
        if (!is_true(wrong)) return std::move(wrong).object();
        Ref lost = call0(a[1], N("_checkLostDev"));
        return py::bool_(!is_true(lost));
    };
    b["getPortMode"] = [](Args& a) -> py::object { return port_mode(a[0], a[1], is_true(a[2])).object(); };
    b["getPortConfig"] = get_port_config;
    b["setPortConfig"] = set_port_config;
    b["getDeviceInfo"] = device_info;
    b["read"] = read;
    b["write"] = write;
    b["prepareMultiData"] = [](Args&) -> py::object { not_supported(); };
    b["readMultiData"] = [](Args&) -> py::object { not_supported(); };
    b["readEvent"] = read_event;
    b["readProcessData"] = [](Args& a) -> py::object { return result(read_pd(a[0], a[2], is_true(a[3]))); };
    b["writeProcessData"] = write_pd;
    b["transferProcessData"] = [](Args& a) -> py::object {
        Ref got = bytes_ref(read_pd(a[0], a[3], false));
        call_method(a[0], N("writeProcessData"), a[1], a[2], a[3]);
        return std::move(got).object();
    };
    for (const char* name : {"getWriteProcessData", "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput",
                             "getWriteSioOutput", "getDataStorage", "setDataStorage", "parseStreamProcessDataCmd",
                             "streamProcessDataStopCmd"})
        b[name] = [](Args&) -> py::object { not_supported(); };
    b["readSioInput"] = [](Args& a) -> py::object {
        const Bytes pd = read_pd(a[0], a[2], false);
        if (pd.empty()) throw Error("DriverException", "IQ2 process data in is empty: no SIO input");
        return py::int_(pd[0]);
    };
    b["writeSioOutput"] = [](Args& a) -> py::object {
        py::handle value = a[2];
        Ref out;
        if (PyLong_Check(value.ptr())) {
            const uint8_t v[] = {byte_arg(value, "value")};
            out = bytes_ref(v);
        } else {
            out = Ref::borrow(value);
        }
        return call_method(a[0], N("writeProcessData"), a[1], out, a[3]).object();
    };
    b["dataStorageCommand"] = [](Args& a) -> py::object {
        Ref cls = framework_class("IoddMasterDriver");
        Ref cmds = get_attr(cls, N("DataStorageCmd"));
        Ref upload = get_attr(cmds, N("UPLOAD"));
        if (!compare(a[2], upload, Py_EQ))
            throw Error("NotSupportedError", "Data Storage command not supported by Iq2 masters");
        Ref two = int_ref(2), zero = int_ref(0);
        const uint8_t cmd[] = {0x05};
        Ref data = bytes_ref(cmd);
        call_method(a[0], N("write"), a[1], two, zero, data, py::handle(Py_None));
        return py::none();
    };
    b["getStreamingSpec"] = [](Args&) -> py::object { return streaming_spec(); };
    b["streamProcessDataStartCmd"] = stream_start;
    b["_readPortModes"] = [](Args&) -> py::object { return py::none(); };
    b["_getNumPorts"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref one = int_ref(1);
        set_attr(self, N("numPorts"), one);
        auto list_of = [](std::initializer_list<PyObject*> items) {
            Ref l = Ref::steal(PyList_New(0));
            for (PyObject* i : items)
                if (PyList_Append(l.get(), i) < 0) throw py::error_already_set();
            return l;
        };
        Ref zero = int_ref(0);
        Ref act = list_of({Py_False}), modes = list_of({Py_None}), dio = list_of({Py_None}),
            status = list_of({zero.get(), zero.get()}), insp = list_of({Py_None});
        set_attr(self, N("_portsActivated"), act);
        set_attr(self, N("_portModes"), modes);
        set_attr(self, N("_dioModes"), dio);
        set_attr(self, N("_status"), status);
        set_attr(self, N("_inspLevels"), insp);
        return py::none();
    };
    b["_getStatusOd"] = [](Args& a) -> py::object { return py::bool_(status_byte(a[0], a[1], is_true(a[2])) & 0x40); };
    b["_getStatusPdOutSet"] = [](Args& a) -> py::object {
        return py::bool_(status_byte(a[0], a[1], is_true(a[2])) & 0x80);
    };
    b["_getStatus"] = [](Args& a) -> py::object {
        const Status s = decode_status(status_byte(a[0], a[1], is_true(a[2])));
        Ref rec = Ref::steal(PyDict_New());
        Ref state = int_ref(s.state);
        put(rec, "state", state);
        put(rec, "pdOutInvalid", flag(s.pdOutInvalid));
        put(rec, "pdInInvalid", flag(s.pdInInvalid));
        put(rec, "event", flag(s.event));
        put(rec, "od", flag(s.od));
        put(rec, "pdOutSet", flag(s.pdOutSet));
        return std::move(rec).object();
    };
    b["_getStatusEx"] = [](Args& a) -> py::object { return py::int_(status_byte(a[0], a[1], is_true(a[2]))); };
    b["_getStatusPdIn"] = [](Args& a) -> py::object { return result(status_pd_in(a[0], a[1], is_true(a[2]))); };
    b["_checkAndReactivateIolinkMode"] = [](Args&) -> py::object { return py::int_(0); };
    b["_activatePorts"] = [](Args& a) -> py::object {
        Ref def = text_ref("auto");
        return call_method(a[0], N("_activatePortsEx"), a[1], a[2], def, flag(is_true(a[3]))).object();
    };
    b["_isPortActive"] = [](Args& a) -> py::object {
        Ref stat = stat_of(a[0], a[1]);
        const unsigned state = status_byte(a[0], stat, is_true(a[2])) & 0x07;
        if (state >= 3 && state <= 5) return py::make_tuple(true, state, "OK");
        return py::make_tuple(false, 0, "not connected");
    };
    b["_readParam"] = [](Args& a) -> py::object {
        return result(read_param(a[0], byte_arg(a[1], "par"), a[2], is_true(a[3])));
    };
    b["_writeParam"] = [](Args& a) -> py::object {
        const Bytes val = bytes_of(a[2], "val");
        return result(write_param(a[0], byte_arg(a[1], "par"), val, a[3]));
    };
    b["_iolCmd"] = [](Args& a) -> py::object {
        const Bytes data = bytes_of(a[2], "data");
        return result(iol_cmd(a[0], byte_arg(a[1], "cmd"), data, a[3], is_true(a[4])));
    };
    b["_serviceModeCmd"] = [](Args& a) -> py::object {
        Bytes data{byte_arg(a[1], "cmd")};
        const Bytes more = bytes_of(a[2], "data");
        data.insert(data.end(), more.begin(), more.end());
        Ref stat = stat_of(a[0], -1);
        return result(iq2comm(a[0], CHANNEL_SERVICE, 0x7F, data, stat, false));
    };
    b["_iq2comm"] = [](Args& a) -> py::object {
        const Bytes val = bytes_of(a[3], "val");
        return result(iq2comm(a[0], byte_arg(a[1], "ch"), byte_arg(a[2], "cmd"), val, a[4], is_true(a[5])));
    };
    b["_iq2sendRcv"] = [](Args& a) -> py::object { return send_rcv(a[0], a[1], a[2], is_true(a[3])).object(); };
    b["_iq2sendRcvLock"] = [](Args& a) -> py::object { return send_rcv(a[0], a[1], a[2], false).object(); };
    b["_parseRawEvent"] = parse_raw_event;
    b["_calc6bitChecksum"] = [](Args& a) -> py::object {
        const Bytes t = bytes_of(a[0], "data");
        if (t.size() < 2) throw Error("ValueError", "an IQI telegram has at least two bytes");
        return py::int_(checksum6(t));
    };
    b["__repr__"] = repr;
    b["isMasterEventCode"] = [](Args& a) -> py::object {
        Ref t = std_events();
        const int r = PySequence_Contains(t.get(), a[0].ptr());
        if (r < 0) throw py::error_already_set();
        return py::bool_(r == 1);
    };
    b["getMasterEventName"] = [](Args& a) -> py::object {
        Ref t = std_events();
        Ref cls = framework_class("IoddMasterDriver");
        return call_method(cls, N("getMasterEventNameEx"), t, a[0], a[1]).object();
    };
    b["getMasterEventDef"] = [](Args&) -> py::object { return std_events().object(); };
    b["multiDataCapabilities"] = [](Args&) -> py::object { return py::tuple(); };
}

void add_iq2_command_ops(family::Bodies& b) {
    using namespace master_ops;
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        Ref init;
        {
            Ref cls = framework_class("IoddMasterDriver");
            Ref cmds = get_attr(cls, N("IpMasterCommands"));
            init = get_attr(cmds, N("__init__"));
        }
        call(init.handle(), self, a[1]);
        Ref stat = stat_of(a[1], -1);
        set_attr(self, N("_stat"), stat);
        return py::none();
    };
    auto write_cmd = [](py::handle self, uint8_t par, Bytes val) -> py::object {
        Ref master = get_attr(self, N("_master"));
        Ref stat = get_attr(self, N("_stat"));
        return result(write_param(master, par, val, stat));
    };
    b["powerControl"] = [](Args& a) -> py::object {
        Ref as_int = Ref::steal(PyNumber_Long(a[1].ptr()));
        const uint8_t v[] = {byte_arg(as_int, "switch")};
        Ref master = get_attr(a[0], N("_master"));
        Ref stat = get_attr(a[0], N("_stat"));
        return result(iol_cmd(master, 0x13, v, stat, false));
    };
    b["setIsduCacheMode"] = [write_cmd](Args& a) -> py::object {
        return write_cmd(a[0], 0x5A, Bytes{byte_arg(a[1], "mode"), 0x00});
    };
    b["interferenceActivateInvalidMSeq"] = [write_cmd](Args& a) -> py::object {
        return write_cmd(a[0], 0x16, Bytes{byte_arg(a[1], "freq"), byte_arg(a[2], "itype")});
    };
    b["factoryReset"] = [write_cmd](Args& a) -> py::object { return write_cmd(a[0], 0x27, Bytes{0x00}); };
    b["reboot"] = [write_cmd](Args& a) -> py::object { return write_cmd(a[0], 0x26, Bytes{0x00}); };
}

}  // namespace tv::iq2
