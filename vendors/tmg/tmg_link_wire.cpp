#include "vendors/tmg/tmg_link_wire.hpp"

namespace tv::tmg {

Route route_datagram(ByteSpan d, const RouteContext& ctx) {
    if (!ctx.knownSender) return Route::Foreign;
    if (d.size() < 4) return Route::TooShort;
    const bool framed = d[2] == FRAME_MARK;
    if (framed && (d[3] == code::EVENT || d[3] == code::STREAM_SAMPLE) && d.size() < 5) return Route::TooShort;
    if (framed && d[3] == code::EVENT) return Route::Event;
    if (framed && d[3] == code::STREAM_SAMPLE) {
        if (ctx.readStream && (!ctx.awaiting || ctx.fromAwaited)) return Route::StreamReturn;
        return Route::StreamFile;
    }
    if (ctx.awaiting && !ctx.fromAwaited) return Route::Hold;
    return Route::Reply;
}

namespace {

// Codes from here on address the master, not a port; their replies carry no port of the request.
constexpr uint8_t MASTER_CODES = 0x60;

// A master that refuses a request answers with code 0x02 and its error bytes.
constexpr uint8_t MASTER_ERROR = 0x02;

// Codes the master answers the link's requests with, or sends unasked: a telegram of one of them is a
// reply to another request (or an event or sample), never an error reply of an ISDU request.
bool known_code(uint8_t c) {
    switch (c) {
        case code::PORT_COMMAND:
        case code::ISDU_READ:
        case code::ISDU_WRITE:
        case code::EVENT:
        case code::ISDU_WRITE_CONF:
        case code::ISDU_READ_CONF:
        case code::DS_COMMAND:
        case code::DS_UPLOAD:
        case code::DS_CHUNK:
        case code::DS_DOWNLOAD:
        case code::STREAM_START:
        case code::STREAM_STOP_USB:
        case code::STREAM_SAMPLE:
        case code::MASTER_INFO:
            return true;
        default:
            return c >= code::PD_IN && c <= code::PORT_CONFIG_READ;
    }
}

bool isdu(uint8_t request) { return request == code::ISDU_READ || request == code::ISDU_WRITE; }

bool confirms(uint8_t request, uint8_t reply, std::span<const uint8_t> extra) {
    if (reply == request || reply == MASTER_ERROR) return true;
    if (request == code::ISDU_READ && reply == code::ISDU_READ_CONF) return true;
    if (request == code::ISDU_WRITE && reply == code::ISDU_WRITE_CONF) return true;
    for (uint8_t c : extra)
        if (c == reply) return true;
    return false;
}

}  // namespace

bool answers(ByteSpan request, ByteSpan reply, std::span<const uint8_t> extra) {
    if (request.size() < 5 || reply.size() < 5 || reply[2] != FRAME_MARK) return false;
    const std::size_t length = reply[0] | (std::size_t(reply[1]) << 8);
    if (length != reply.size()) return false;
    const uint8_t req = request[3], got = reply[3];
    if (got == code::EVENT || got == code::STREAM_SAMPLE) return false;
    if (req < MASTER_CODES && reply[4] != request[4]) return false;
    // An ISDU request refused by the device: any other code, with the error code and its additional code.
    if (isdu(req) && !known_code(got)) return reply.size() >= 7;
    if (!confirms(req, got, extra)) return false;
    if (got == code::ISDU_READ_CONF) return reply.size() >= 6 && reply.size() == 6u + reply[5];
    if (got == code::ISDU_WRITE_CONF) return reply.size() == 5;
    // An ISDU request refused: a master error (one byte) or an ISDU error (two, maybe followed by more).
    if (isdu(req) && (got == req || got == MASTER_ERROR))
        return reply.size() >= 6;
    return true;
}

std::string printed(ByteSpan data) {
    bool single = false, dbl = false;
    for (uint8_t b : data) {
        single = single || b == '\'';
        dbl = dbl || b == '"';
    }
    const char quote = (single && !dbl) ? '"' : '\'';
    static const char digits[] = "0123456789abcdef";
    std::string s = "b";
    s += quote;
    for (uint8_t b : data) {
        if (b == static_cast<uint8_t>(quote) || b == '\\') {
            s += '\\';
            s += static_cast<char>(b);
        } else if (b == '\t') {
            s += "\\t";
        } else if (b == '\n') {
            s += "\\n";
        } else if (b == '\r') {
            s += "\\r";
        } else if (b < 0x20 || b >= 0x7F) {
            s += "\\x";
            s += digits[b >> 4];
            s += digits[b & 0x0F];
        } else {
            s += static_cast<char>(b);
        }
    }
    s += quote;
    return s;
}

}  // namespace tv::tmg
