// The exchange of one IQI telegram over a byte stream (TCP or serial), on the family's exchange contract:
// waiting input is taken off before a request, only an intact telegram that can answer the request is
// taken, a damaged one makes the link drop what waits and resynchronise, and after an exchange that may
// have left a reply under way the next one first settles the stream.
#pragma once

#include "common/family/settle_log.hpp"

#include "common/family/exchange.hpp"
#include "vendors/iq2/iq2_codec.hpp"

#include <vector>
#include <functional>
#include <optional>
#include <string>

namespace tv::iq2 {

// The byte stream of one master. `read` gives at most `max` bytes within `seconds` (nothing when the
// time ran out); `drain` throws away what waits.
struct StreamIo {
    std::function<void()> drain;
    std::function<void(const Bytes&)> write;
    std::function<Bytes(std::size_t max, double seconds)> read;
    std::function<void(const std::string&)> debug;  // a debug line about dropped input
};

struct StreamEnd {
    std::optional<Bytes> reply;
    long long attempt = 0;
    bool length_seen = false;   // some attempt brought a length byte
    bool short_length = false;  // the last length byte was below 2
    bool unsettled = false;     // a reply may still be under way
};

// What a stream link keeps from one exchange to the next about its settling requests (written to the stream).
using SettleLog = family::SettleLog;

// The request that settles a stream: a command no operation uses; a master answers it with an error reply
// (unknown command) or its confirmation, after every earlier reply.
const Bytes& settle_request();
bool settles(ByteSpan reply);

// The bytes of a request telegram given by a caller; ValueError unless its length byte counts the rest.
void check_request(ByteSpan request);

// One exchange of `request` in at most `attempts` sendings of `attempt_seconds` each. `log` is the stream's,
// kept by the caller also when this throws.
StreamEnd stream_exchange(StreamIo& io, const Bytes& request, long long attempts, double attempt_seconds,
                          bool unsettled, SettleLog& log);

}  // namespace tv::iq2
