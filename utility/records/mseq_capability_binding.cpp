#include "utility/records/helpers.hpp"
#include "utility/records/mseq_capability.hpp"

#include <climits>

namespace tv::utility::records {

namespace {

long long length_value(py::handle v) {
    py::object i = steal_or_throw(PyNumber_Index(v.ptr()));
    int overflow = 0;
    long long r = PyLong_AsLongLongAndOverflow(i.ptr(), &overflow);
    if (r == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow) return overflow > 0 ? LLONG_MAX / 4 : LLONG_MIN / 4;
    return r;
}

}  // namespace

py::object parse_mseq_capability(Args& a) {
    // Only bits 0 to 5 are read; masking keeps any integer, also a wide one, in range.
    py::object capability = steal_or_throw(PyNumber_Index(a[0].ptr()));
    py::object low = steal_or_throw(PyNumber_And(capability.ptr(), py::int_(0xFF).ptr()));
    MseqCapability c = decode_mseq_capability(low.cast<unsigned>(), length_value(a[1]), length_value(a[2]));
    py::dict operate, preoperate, out;
    operate["type"] = c.operate_type ? py::object(py::str(*c.operate_type)) : py::object(py::none());
    operate["IsduByteLength"] = c.operate_isdu_length;
    preoperate["type"] = c.preoperate_type;
    preoperate["IsduByteLength"] = c.preoperate_isdu_length;
    preoperate["MinRecoveryBitTime"] = c.min_recovery_bit_time;
    out["IsduSupport"] = py::bool_(c.isdu_support);
    out["Operate"] = operate;
    out["Preoperate"] = preoperate;
    return out;
}

}  // namespace tv::utility::records
