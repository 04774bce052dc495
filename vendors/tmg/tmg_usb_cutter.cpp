#include "vendors/tmg/tmg_usb_cutter.hpp"

#include <algorithm>
#include <array>

namespace tv::tmg::usb {

namespace {

// Whether a telegram can start with these three bytes. Lengths 1 to 3 are kept: the link reports such a
// telegram as too short.
bool plausible_start(uint8_t low, uint8_t high, uint8_t mark) {
    const std::size_t n = low | (std::size_t(high) << 8);
    return mark == FRAME_MARK && n >= 1 && n <= MAX_TELEGRAM;
}

}  // namespace

Assembler::Assembler(Bytes start) : data_(std::move(start)) { sync(); }

void Assembler::sync() {
    std::size_t i = 0;
    while (data_.size() - i >= 3 && !plausible_start(data_[i], data_[i + 1], data_[i + 2])) ++i;
    // Two bytes left whose length is impossible whatever follows.
    if (data_.size() - i == 2) {
        const std::size_t n = data_[i] | (std::size_t(data_[i + 1]) << 8);
        if (n == 0 || n > MAX_TELEGRAM) ++i;
    }
    if (i == 0) return;
    data_.erase(data_.begin(), data_.begin() + static_cast<std::ptrdiff_t>(i));
    dropped_ += i;
}

std::size_t Assembler::wanted() const {
    if (!head_known()) return unknown;
    const std::size_t n = length();
    return n > data_.size() ? n - data_.size() : 0;
}

void Assembler::append(ByteSpan got) {
    data_.insert(data_.end(), got.begin(), got.end());
    sync();
}

CutResult Assembler::finish() && {
    CutResult r;
    // One or two bytes and a silent line: what they tell of the length is all that is known.
    const std::size_t n = data_.size() >= 2 ? length() : data_.empty() ? 0 : data_[0];
    if (n == 0) {
        dropped_ += data_.size();
        r.kind = CutResult::TimedOut;
        return r;
    }
    if (data_.size() < n) {
        r.kind = CutResult::NotEnough;
        r.received = data_.size();
        r.length = n;
        return r;
    }
    r.rest.assign(data_.begin() + static_cast<std::ptrdiff_t>(n), data_.end());
    data_.resize(n);
    r.telegram = std::move(data_);
    r.kind = n < 4 ? CutResult::TooShort : CutResult::Telegram;
    return r;
}

std::string not_enough_text(const std::string& address, std::size_t received, std::size_t length) {
    return "TMG-USB " + address + ": not enough data received (" + std::to_string(received) + "/" +
           std::to_string(length) + ")";
}

std::string too_short_text(ByteSpan telegram) { return "Received data too short: " + hex_dotted(telegram); }

Route route_of(ByteSpan t) {
    if (t.size() >= 4 && t[2] == FRAME_MARK) {
        if (t[3] == code::EVENT) return Route::Event;
        if (t[3] == code::STREAM_SAMPLE) return Route::Stream;
    }
    return Route::Reply;
}

bool starts_with_master_info(ByteSpan data) {
    static constexpr std::array<uint8_t, 4> head{0x14, 0x00, 0x02, 0x67};
    return data.size() >= head.size() && std::equal(head.begin(), head.end(), data.begin());
}

}  // namespace tv::tmg::usb
