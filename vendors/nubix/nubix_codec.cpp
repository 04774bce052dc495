#include "vendors/nubix/nubix_codec.hpp"

#include <algorithm>
#include <cstdio>

namespace tv::nubix {

namespace codec_detail {

uint8_t byte_at(ByteSpan f, std::size_t i) {
    if (i >= f.size()) throw ShortFrame("reply too short: no byte " + std::to_string(i));
    return f[i];
}

// The bytes from 8 on, as many as byte 7 says (fewer when the frame ends earlier).
Bytes payload_of(ByteSpan f) {
    const std::size_t n = byte_at(f, 7);
    const std::size_t end = std::min(f.size(), 8 + n);
    return Bytes(f.begin() + 8, f.begin() + static_cast<std::ptrdiff_t>(end));
}

uint8_t fit_byte(long long v, const char* what) {
    if (v < 0 || v > 255) throw FrameOverflow(std::string(what) + " does not fit in one byte: " + std::to_string(v));
    return static_cast<uint8_t>(v);
}

}  // namespace codec_detail

using namespace codec_detail;

std::string hex_int(long long v) {
    char buf[32];
    if (v < 0) {
        std::snprintf(buf, sizeof buf, "-0x%llx", static_cast<unsigned long long>(-(v + 1)) + 1ULL);
    } else {
        std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(v));
    }
    return buf;
}

Bytes gen_cmd(long long code, ByteSpan payload) {
    const uint8_t c = fit_byte(code, "command");
    if (payload.size() > kMaxPayload)
        throw FrameOverflow("frame length does not fit in one byte: " + std::to_string(payload.size() + 2));
    const uint8_t head[] = {c, static_cast<uint8_t>(payload.size() + 2)};
    return family::concat({head, payload});
}

void check_cmd_ret(ByteSpan reply, long long code) {
    const uint8_t echo = byte_at(reply, 0);
    if (echo != code) throw InvalidReply("Invalid data index: " + hex_int(echo) + ". Expected " + hex_int(code));
}

Bytes process_cmd_ret(ByteSpan reply, long long code) {
    const uint8_t error = byte_at(reply, 2);
    if (error != 0) throw family::DriverError("Failed command " + hex_int(code) + ": error " + hex_int(error));
    return payload_of(reply);
}

Bytes process_isdu_ret(ByteSpan reply, long long index, long long sub) {
    const uint8_t error = byte_at(reply, 2);
    const long long echoed = byte_at(reply, 3) | (byte_at(reply, 4) << 8);
    const long long echoed_sub = byte_at(reply, 5);
    if (echoed != index || echoed_sub != sub)
        throw InvalidReply("Invalid data received: " + hex_dotted(reply) + ". Expected read isdu " +
                           std::to_string(index) + ", " + std::to_string(sub));
    Bytes data = payload_of(reply);
    if (error == 0) return data;
    if (data.size() != 2)
        throw RefusedIsdu("Failed read or write ISDU " + std::to_string(index) + ", " + std::to_string(sub));
    throw IolinkError(data[0] * 256 + data[1]);
}

namespace codec_detail {

Bytes isdu_head(long long index, long long sub, uint8_t dir, uint8_t len) {
    if (index < 0 || index > 0xFFFF)
        throw FrameOverflow("ISDU index does not fit in two bytes: " + std::to_string(index));
    return {static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(index >> 8), fit_byte(sub, "subindex"), dir, 0, len};
}

}  // namespace codec_detail

Bytes isdu_read_payload(long long index, long long sub) { return isdu_head(index, sub, 1, 0); }

Bytes isdu_write_payload(long long index, long long sub, ByteSpan data) {
    if (data.size() > kMaxIsduWrite)
        throw FrameOverflow("ISDU data length does not fit the frame: " + std::to_string(data.size()));
    Bytes p = isdu_head(index, sub, 0, static_cast<uint8_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    return p;
}

Bytes pd_out_payload(ByteSpan data) {
    if (data.size() > kMaxPayload - 2)
        throw FrameOverflow("process data length does not fit the frame: " + std::to_string(data.size()));
    Bytes p(data.size() + 2);
    p[1] = static_cast<uint8_t>(data.size());
    std::copy(data.begin(), data.end(), p.begin() + 2);
    return p;
}

bool event_whole(ByteSpan f) {
    if (!is_event_frame(f) || f.size() < 5) return false;
    if (f[0] == cmd::MASTER_EVENT) return true;
    return std::min<std::size_t>(f[4], f.size() - 5) >= 6;
}

bool answers(ByteSpan r, long long code, const IsduIds* isdu, bool texts_as_they_come) {
    if (r.size() < 3 || r[0] != code) return false;
    const bool whole = r.size() >= 8 && r.size() >= 8u + r[7];
    if (isdu) return whole && (r[3] | (r[4] << 8)) == isdu->index && r[5] == isdu->sub;
    if (texts_as_they_come && code >= cmd::PRODUCT && code <= cmd::FIRMWARE) return true;
    return r[2] != 0 || whole;
}

RawEvent parse_event(ByteSpan frame) {
    RawEvent e;
    const uint8_t kind = byte_at(frame, 0);
    const std::size_t n = byte_at(frame, 4);
    const std::size_t end = std::min(frame.size(), 5 + n);
    e.payload.assign(frame.begin() + 5, frame.begin() + static_cast<std::ptrdiff_t>(end));
    if (kind == cmd::MASTER_EVENT) {
        e.master = true;
        return e;
    }
    ByteSpan p(e.payload);
    e.instance = byte_at(p, 0);
    e.mode_bits = byte_at(p, 2) & 0x03;
    e.type_bits = byte_at(p, 1) & 0x03;
    e.source = byte_at(p, 5);
    e.code = static_cast<unsigned>(byte_at(p, 3) | (byte_at(p, 4) << 8));
    return e;
}

Page1Reader::Page1Reader(long long sub) : sub_(sub), want_(sub == 0 ? 16 : 1) {}

uint8_t Page1Reader::next_address() const {
    return fit_byte(sub_ + static_cast<long long>(got_.size()), "page-1 address");
}

void Page1Reader::add(ByteSpan data) {
    if (data.empty()) throw family::DriverError("Failed command 0x1: empty reply");
    got_.insert(got_.end(), data.begin(), data.end());
}

Bytes Page1Reader::result() const {
    Bytes r = got_;
    if (r.size() > want_) r.resize(want_);
    return r;
}

}  // namespace tv::nubix
