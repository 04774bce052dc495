// Decoding of the M-sequence capability octet of direct parameter page 1.
#pragma once

#include <optional>
#include <string>

namespace tv::utility::records {

struct MseqCapability {
    bool isdu_support = false;
    std::optional<std::string> operate_type;  // none for an unknown on-request data length
    int operate_isdu_length = 0;
    std::string preoperate_type;
    int preoperate_isdu_length = 0;
    int min_recovery_bit_time = 0;
};

// `capability` needs only its low eight bits; the process-data lengths are in octets.
MseqCapability decode_mseq_capability(unsigned capability, long long pd_in, long long pd_out);

}  // namespace tv::utility::records
