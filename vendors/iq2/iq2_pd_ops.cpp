// Iq2MasterDriver: process data and the SIO input and output on it.
#include "vendors/iq2/iq2_master_ops.hpp"

#include "common/family/family.hpp"

namespace tv::iq2 {

namespace pd_ops {

using namespace family;
using namespace master_ops;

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

}  // namespace pd_ops

void add_iq2_pd_ops(family::Bodies& b) {
    using namespace pd_ops;
    b["readProcessData"] = [](Args& a) -> py::object { return result(read_pd(a[0], a[2], is_true(a[3]))); };
    b["writeProcessData"] = write_pd;
    b["transferProcessData"] = [](Args& a) -> py::object {
        Ref got = bytes_ref(read_pd(a[0], a[3], false));
        call_method(a[0], N("writeProcessData"), a[1], a[2], a[3]);
        return std::move(got).object();
    };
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
}

}  // namespace tv::iq2
