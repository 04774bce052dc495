#include "vendors/tmg/tmg_link_wire.hpp"

namespace tv::tmg {

Split check_reply(ByteSpan t, const std::function<bool(uint8_t)>& accepts, bool retPort) {
    check_frame(t);
    const uint8_t c = t[3];
    const bool ok = accepts(c);
    if (ok && retPort && t.size() < 5) throw DriverError("Wrong data length: " + std::to_string(t.size()) + "/5 Bytes");
    const uint8_t one[1] = {c};
    return split(t, ok ? ByteSpan(one, 1) : ByteSpan(), retPort);
}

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
