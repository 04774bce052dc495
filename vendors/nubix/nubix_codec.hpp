// Nubix command frames, replies, ISDU replies, event frames and the page-1 assembly. Plain C++ over byte
// spans: the Python bodies convert at the edge.
#pragma once

#include "common/family/bytes.hpp"

#include <cstdint>
#include <stdexcept>
#include <string>

namespace tv::nubix {

using family::ByteSpan;
using family::Bytes;

// A value that does not fit its byte: nothing is built.
struct FrameOverflow : std::overflow_error {
    using std::overflow_error::overflow_error;
};
// A reply too short for a byte that a check reads.
struct ShortFrame : std::out_of_range {
    using std::out_of_range::out_of_range;
};
// The echoed command or ISDU index differs from the request.
struct InvalidReply : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The ISDU was refused without a two-byte IO-Link error.
struct RefusedIsdu : std::runtime_error {
    using std::runtime_error::runtime_error;
};
// The ISDU was refused with the IO-Link error `code`.
struct IolinkError : std::runtime_error {
    int code;
    explicit IolinkError(int c) : std::runtime_error("IO-Link error"), code(c) {}
};

constexpr std::size_t kMaxPayload = 253;
constexpr std::size_t kMaxIsduWrite = kMaxPayload - 6;

namespace cmd {
constexpr int PAGE1 = 0x01;
constexpr int PD_FRAME = 0x03;
constexpr int ISDU = 0x04;
constexpr int MASTER_EVENT = 0x05;
constexpr int PD_OUT = 0x06;
constexpr int DEVICE_EVENT = 0x07;
constexpr int PD_VALID = 0x08;
constexpr int SERIAL = 0x20;
constexpr int PRODUCT = 0x21;
constexpr int VENDOR = 0x22;
constexpr int STACK = 0x23;
constexpr int FIRMWARE = 0x24;
constexpr int STREAM = 0x30;
}  // namespace cmd

// "0x" and lower-case digits without leading zeros; a negative value keeps its sign.
std::string hex_int(long long v);
using family::hex_dotted;

// Command code, frame length, payload.
Bytes gen_cmd(long long code, ByteSpan payload);

// InvalidReply unless byte 0 of `reply` is `code`.
void check_cmd_ret(ByteSpan reply, long long code);
// The payload of a reply to `code`; family::DriverError when its error byte is set.
Bytes process_cmd_ret(ByteSpan reply, long long code);
// The data of an ISDU reply to (`index`, `sub`); InvalidReply, RefusedIsdu or IolinkError as it says.
Bytes process_isdu_ret(ByteSpan reply, long long index, long long sub);

// ISDU request payloads.
Bytes isdu_read_payload(long long index, long long sub);
Bytes isdu_write_payload(long long index, long long sub, ByteSpan data);
// Process-data-out payload: 00, length, data.
Bytes pd_out_payload(ByteSpan data);

// Whether a frame on the command channel is an event (first byte 5 or 7).
inline bool is_event_frame(ByteSpan f) { return !f.empty() && (f[0] == cmd::MASTER_EVENT || f[0] == cmd::DEVICE_EVENT); }

// Whether an event frame holds the fields its kind is parsed for: the data length (offset 4) and, for a
// port event, six bytes of event data. A shorter one is dropped, never parsed.
bool event_whole(ByteSpan frame);

// The request identity an ISDU reply echoes.
struct IsduIds {
    long long index = 0;
    long long sub = 0;
};

// Whether `reply` answers command `code` (with `isdu`, the ISDU request for those ids): its echo, the
// ISDU index and subindex, and every byte its length field (offset 7) counts. A refusal of a plain command
// (error byte set) carries nothing to take. With `texts_as_they_come`, a master-information text (33 to 36)
// is taken as far as it goes. A repeated reply to the same request cannot be told from the answer.
bool answers(ByteSpan reply, long long code, const IsduIds* isdu, bool texts_as_they_come = false);

// A parsed event frame. A master event's code is `payload` as a little-endian number of any width.
struct RawEvent {
    bool master = false;
    Bytes payload;
    int instance = 0;
    int type_bits = 0;  // two low bits of the type byte
    int mode_bits = 0;  // two low bits of the mode byte
    unsigned code = 0;  // device events only
    int source = 0;     // byte 5 of a device event's payload, as received
};
RawEvent parse_event(ByteSpan frame);

// The page-1 read: the addresses to ask and the bytes gathered.
class Page1Reader {
public:
    Page1Reader(long long sub);
    bool done() const { return got_.size() >= want_; }
    // The page-1 address the next request starts at; FrameOverflow past 255.
    uint8_t next_address() const;
    // Adds the data of one reply; family::DriverError for an empty one, which would never end the read.
    void add(ByteSpan data);
    Bytes result() const;

private:
    long long sub_;
    std::size_t want_;
    Bytes got_;
};

}  // namespace tv::nubix
