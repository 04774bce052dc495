#include "utility/records/mseq_capability.hpp"

namespace tv::utility::records {

MseqCapability decode_mseq_capability(unsigned capability, long long pd_in, long long pd_out) {
    MseqCapability r;
    if (pd_in == 0 && pd_out == 0) {
        // Without process data the OPERATE code (bits 1 to 3) names the on-request data
        // length: 0 one octet, 1 two, 6 eight, 7 thirty-two; 2 to 5 are reserved.
        switch ((capability >> 1) & 7) {
            case 0: r.operate_isdu_length = 1; r.operate_type = "TYPE_0"; break;
            case 1: r.operate_isdu_length = 2; r.operate_type = "TYPE_1_2"; break;
            case 6: r.operate_isdu_length = 8; r.operate_type = "TYPE_1_V"; break;
            case 7: r.operate_isdu_length = 32; r.operate_type = "TYPE_1_V"; break;
            default: r.operate_isdu_length = 0; break;
        }
    } else if (pd_in > 2 || pd_out > 2) {
        r.operate_type = "TYPE_1_1/1_2";
        r.operate_isdu_length = 2;
    } else {
        long long n = pd_in + (pd_out + 2 + (pd_in > 0 ? 1 : 0)) * (pd_out > 0 ? 1 : 0);
        r.operate_type = "TYPE_2_" + std::to_string(n);
        r.operate_isdu_length = 1;
    }
    static const struct {
        const char* type;
        int length;
        int recovery;
    } preoperate[4] = {{"TYPE_0", 1, 100}, {"TYPE_1_2", 2, 100}, {"TYPE_1_V", 8, 210}, {"TYPE_1_V", 32, 550}};
    const auto& p = preoperate[(capability >> 4) & 3];
    r.preoperate_type = p.type;
    r.preoperate_isdu_length = p.length;
    r.min_recovery_bit_time = p.recovery;
    r.isdu_support = (capability & 1) != 0;
    return r;
}

}  // namespace tv::utility::records
