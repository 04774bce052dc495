// Iq2MasterDriver: the IQI telegram layer and status byte, and the master's operations on them (with those it
// does not support).
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"
#include "vendors/iq2/iq2_codec.hpp"
#include "vendors/iq2/iq2_link.hpp"
#include "vendors/module/util.hpp"

namespace tv::iq2 {

namespace master_ops {

using namespace family;

// `self._iq2sendRcvNoLock(data, stat)`: the transport's own body is called directly while neither a subclass
// nor the instance replaced it. Either `request` holds the bytes of a whole telegram, made here, and the bytes
// object `data` is made only for a hook of another body; or `data` is the caller's, read as the own body reads
// it. `reply` takes the reply's bytes where the caller needs no object; else the object is returned.
Ref exchange_hook(py::handle self, const Bytes* request, py::handle data, py::handle stat, Bytes* reply) {
    static PyObject* const hook = IQ2_NAME("_iq2sendRcvNoLock");
    static OwnSite tcp_site("_iq2sendRcvNoLock"), usb_site("_iq2sendRcvNoLock");
    static PyObject* tcp_impl = nullptr;
    static PyObject* usb_impl = nullptr;
    if (!tcp_impl) tcp_impl = own_function(vendors::vm().attr("Iq2IpMasterDriver"), hook);
    if (!usb_impl) usb_impl = own_function(vendors::vm().attr("Iq2UsbSerialMasterDriver"), hook);
    const bool tcp = tcp_site.is_own(self, tcp_impl);
    if (tcp || usb_site.is_own(self, usb_impl)) {
        Bytes given;
        if (!request) {
            given = bytes_of(data, "data");
            codec([&] { check_request(given); });
            request = &given;
        }
        Bytes got = tcp ? iq2_tcp_exchange(self, *request, stat) : iq2_usb_exchange(self, *request, stat, 0.0001);
        if (!reply) return bytes_ref(got);
        *reply = std::move(got);
        return Ref();
    }
    Ref made;
    if (request) {
        made = bytes_ref(*request);
        data = made.handle();
    }
    Ref got = call_method(self, hook, data, stat);
    if (reply) *reply = bytes_of(got, "reply");
    return got;
}

// One exchange through the transport hook (see `exchange_hook`), under the master lock unless the caller
// holds it.
// The link lock keeps exchanges whole on the wire also for callers that pass noLock while holding another
// lock than the master lock (the stream timer holds `_commThreadLock`); it is taken last and held only
// around the hook.
Ref locked_exchange(py::handle self, const Bytes* request, py::handle data, py::handle stat, bool no_lock,
                    Bytes* reply) {
    const HeldState& s = master_state();
    auto exchange = [&] {
        Ref link = held(s, self, kLinkLockSlot);
        return iq2_master_locked(self, link, [&] { return exchange_hook(self, request, data, stat, reply); });
    };
    if (no_lock) return exchange();
    Ref lock = held(s, self, kThreadLockSlot);
    return iq2_master_locked(self, lock, exchange);
}

Ref send_rcv(py::handle self, py::handle data, py::handle stat, bool no_lock) {
    return locked_exchange(self, nullptr, data, stat, no_lock, nullptr);
}

Bytes iq2comm(py::handle self, uint8_t ch, uint8_t cmd, ByteSpan val, py::handle stat, bool no_lock) {
    const Bytes request = codec([&] { return build_request(ch, cmd, val); });
    Bytes r;
    locked_exchange(self, &request, py::handle(), stat, no_lock, &r);
    return codec([&] { return check_reply(r, ch, cmd); });
}

Bytes iol_cmd(py::handle self, uint8_t cmd, ByteSpan data, py::handle stat, bool no_lock) {
    return iq2comm(self, CHANNEL_IOL, cmd, data, stat, no_lock);
}

Bytes read_param(py::handle self, uint8_t par, py::handle stat, bool no_lock) {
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

}  // namespace master_ops

void add_iq2_master_ops(family::Bodies& b) {
    using namespace master_ops;
    b["__init__"] = [](Args& a) -> py::object {
        py::handle self = a[0];
        require_master_address(a[2]);
        set_attr(self, IQ2_NAME("_commAddr"), Py_None);
        Ref init;
        {
            Ref cls = framework_class("CommonMasterDriver");
            init = get_attr(cls, IQ2_NAME("__init__"));
        }
        call(init.handle(), self, a[1], a[2], a[3], a[4], a[5]);
        Ref base = framework_class("IoddBaseDriver");
        const HeldState& s = master_state();
        Ref lock = call0(base, IQ2_NAME("getThreadingLock"));
        held_put(s, self, kIsduLockSlot, lock);
        Ref link = call0(base, IQ2_NAME("getThreadingLock"));
        held_put(s, self, kLinkLockSlot, link);
        Ref t = float_ref(5.0);
        held_put(s, self, kIsduTimeoutSlot, t);
        return py::none();
    };
    b["getStatusEventAvailable"] = [](Args& a) -> py::object {
        Ref stat = stat_of(a[0], 0);
        return one_or_list(a[1], status_byte(a[0], stat, false) & 0x20);
    };
    b["getStatusPdInvalid"] = [](Args& a) -> py::object {
        Ref stat = stat_of(a[0], 0);
        return one_or_list(a[1], status_byte(a[0], stat, false) & 0x10);
    };
    for (const char* name : {"getWriteProcessData", "readDigitalInput", "writeDigitalOutput", "getWriteDigitalOutput",
                             "getWriteSioOutput", "getDataStorage", "setDataStorage", "parseStreamProcessDataCmd",
                             "streamProcessDataStopCmd"})
        b[name] = [](Args&) -> py::object { not_supported(); };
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
    b["_calc6bitChecksum"] = [](Args& a) -> py::object {
        const Bytes t = bytes_of(a[0], "data");
        if (t.size() < 2) throw Error("ValueError", "an IQI telegram has at least two bytes");
        return py::int_(checksum6(t));
    };
}

}  // namespace tv::iq2
