// Iq2MasterDriver: ISDU read and write, waiting out the busy on-request data bit.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/exchange.hpp"
#include "common/family/family.hpp"
#include "vendors/iq2/iq2_codec.hpp"

#include <cmath>

namespace tv::iq2 {

namespace isdu_ops {

using namespace family;
using namespace master_ops;

[[noreturn]] void raise_iolink(long code, py::handle iodd) {
    Ref cls = Ref::from(halvix_attr("IOLinkException"));
    Ref c = int_ref(code);
    Ref exc = call(cls.handle(), c, iodd);
    raise(exc.handle());
}

double isdu_timeout(py::handle self) {
    Ref v = held_or_none(master_state(), self, kIsduTimeoutSlot);
    if (!v) return 5.0;
    const double t = PyFloat_AsDouble(v.get());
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

Ref isdu_lock(py::handle self) { return held(master_state(), self, kIsduLockSlot); }

Bytes isdu_request(py::handle index, py::handle sub, ByteSpan value) {
    const long long i = int_in(index, "index", 0, 0xFFFF);
    const long long s = int_in(sub, "subIdx", 0, 0xFF);
    const uint8_t head[] = {static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), static_cast<uint8_t>(s)};
    // Refused as the codec refuses such a request, before a buffer of that size is made.
    if (value.size() > MAX_SEND - sizeof head) throw Error("DriverException", send_too_big(sizeof head + value.size()));
    return family::concat({head, value});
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
    int_of(a[1], "port");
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
    return iq2_master_locked(self, lock, body).object();
}

// write(self, port, index, subIdx, data, stat, iodd=None)
py::object write(Args& a) {
    py::handle self = a[0], iodd = a[6];
    int_of(a[1], "port");
    const Bytes value = bytes_of(a[4], "data");
    const Bytes req = isdu_request(a[2], a[3], value);
    if (req.size() > MAX_DATA) codec([&] { return build_request(CHANNEL_IOL, 0x24, req); });
    Ref stat = is_true(a[5]) ? Ref::borrow(a[5]) : stat_of(self, a[1]);
    Ref lock = isdu_lock(self);
    iq2_master_locked(self, lock, [&]() -> Ref {
        iol_cmd(self, 0x24, req, stat, false);
        wait_od(self, stat, false, iodd);
        isdu_result(self, 0x25, stat, false, iodd);
        return Ref::borrow(Py_None);
    });
    return py::int_(0);
}

}  // namespace isdu_ops

void add_iq2_isdu_ops(family::Bodies& b) {
    using namespace isdu_ops;
    b["read"] = read;
    b["write"] = write;
    b["prepareMultiData"] = [](Args&) -> py::object { not_supported(); };
    b["readMultiData"] = [](Args&) -> py::object { not_supported(); };
    b["multiDataCapabilities"] = [](Args&) -> py::object { return py::tuple(); };
}

}  // namespace tv::iq2
