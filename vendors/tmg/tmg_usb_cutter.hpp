// Framing of the TMG USB serial link: assembles one telegram from the receive buffer and the bytes the
// line delivers, and cuts it off the byte stream. No Python object is touched here.
#pragma once

#include "vendors/tmg/tmg_codec.hpp"

#include <cstddef>
#include <string>

namespace tv::tmg::usb {

// What one receive pass ends with.
struct CutResult {
    enum Kind {
        Telegram,   // a whole telegram of 4 or more bytes
        TimedOut,   // nothing at all arrived (or only bytes that start no telegram)
        NotEnough,  // the line went silent before the telegram was whole
        TooShort,   // the telegram's length is below 4
    } kind = TimedOut;
    Bytes telegram;          // Telegram and TooShort: the cut telegram
    Bytes rest;              // the bytes behind it, which the next pass starts with
    std::size_t received = 0, length = 0;  // NotEnough: bytes there and bytes wanted
};

// The longest telegram the link takes. No TMG telegram comes near it (an ISDU transfer is at most 264
// bytes, the all-ports process data of a 16-port master about 600); a longer length field is a framing
// error, not a telegram to wait for.
inline constexpr std::size_t MAX_TELEGRAM = 1024;

// One receive pass. Telegrams carry their whole length as 16-bit little-endian in bytes 0 and 1 and the
// mark 0x02 in byte 2. Bytes that cannot start a telegram (another mark, a length of 0 or beyond
// MAX_TELEGRAM) are dropped up to the next plausible start: the stream finds its framing again.
class Assembler {
public:
    // Starts from the bytes kept from the previous pass.
    explicit Assembler(Bytes start);

    // The count the next read must ask for; `unknown` while the length is not known yet (the reader then
    // takes whatever is waiting, at least one byte); 0 when nothing more is needed.
    static constexpr std::size_t unknown = static_cast<std::size_t>(-1);
    std::size_t wanted() const;
    void append(ByteSpan got);
    bool empty() const { return data_.empty(); }
    std::size_t size() const { return data_.size(); }
    // Bytes dropped so far to find a telegram start.
    std::size_t dropped() const { return dropped_; }

    // Ends the pass with what is there.
    CutResult finish() &&;
    // Gives up the bytes gathered, as they are.
    Bytes bytes() && { return std::move(data_); }

private:
    bool head_known() const { return data_.size() >= 3; }
    std::size_t length() const { return data_[0] | (std::size_t(data_[1]) << 8); }
    void sync();
    Bytes data_;
    std::size_t dropped_ = 0;
};

using family::hex_dotted;

// The messages of the link's failures.
std::string not_enough_text(const std::string& address, std::size_t received, std::size_t length);
std::string too_short_text(ByteSpan telegram);

// Routing class of a cut telegram (bytes 2 and 3).
enum class Route { Event, Stream, Reply };
Route route_of(ByteSpan telegram);
// Whether the bytes begin with a master-information reply head (14 00 02 67).
bool starts_with_master_info(ByteSpan data);

}  // namespace tv::tmg::usb
