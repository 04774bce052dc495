/*
 * Parses a byte run into entries and writes entries back, with the caller choosing the byte order
 * of the two-byte index. Decoding copies no data: the entries view the input, which must outlive
 * them. Encoding checks all entries before it writes the first byte, so it either throws or
 * returns the complete list.
 */
#include "framework/master/ds_codec.hpp"

#include <string>

namespace tv::ds {

// For 10 bytes available and an entry ending at 12 the text reads "7/12 Bytes". The cast to a
// signed type comes before the subtraction, so a count below 3 cannot wrap around.
TooShort::TooShort(std::size_t available_, std::size_t needed_)
    : std::runtime_error("Data storage too short: " + std::to_string(static_cast<long long>(available_) - 3) + "/" +
                         std::to_string(needed_) + " Bytes"),
      available(available_),
      needed(needed_) {}

std::vector<Entry> decode(std::span<const uint8_t> bytes, ByteOrder order) {
    std::vector<Entry> entries;
    const std::size_t size = bytes.size();
    std::size_t i = 0;
    while (i < size) {
        long long index = bytes[i];
        // A lone last byte is taken as the index by itself: zero ends the list quietly, anything
        // else runs into Truncated below.
        if (i + 1 < size)
            index = order == ByteOrder::Big ? (bytes[i] << 8) | bytes[i + 1] : (bytes[i + 1] << 8) | bytes[i];
        if (index == 0) break;
        if (i + 3 >= size) throw Truncated();
        const std::size_t length = bytes[i + 3];
        const std::size_t next = i + 4 + length;
        // With 00 10 01 02 61 62 in big-endian order, the index is 16, the length 2 and `next` 6,
        // which equals the size and passes. Without the last byte this throws TooShort(5, 6).
        if (next > size) throw TooShort(size, next);
        entries.push_back({index, bytes[i + 2], bytes.subspan(i + 4, length)});
        i = next;
    }
    return entries;
}

std::vector<uint8_t> encode(std::span<const Entry> entries, ByteOrder order) {
    std::size_t total = 0;
    for (const Entry& e : entries) {
        // These checks run on the wide integers, so the casts to uint8_t in the second loop lose
        // no bits.
        if (e.index < 0 || e.index > 0xFFFF) throw PackError("'H' format requires 0 <= number <= 65535");
        if (e.index == 0) throw ZeroIndex();
        if (e.subindex < 0 || e.subindex > 0xFF) throw PackError("ubyte format requires 0 <= number <= 255");
        if (e.data.size() > 0xFF) throw PackError("ubyte format requires 0 <= number <= 255");
        total += 4 + e.data.size();
    }
    std::vector<uint8_t> out;
    out.reserve(total);
    for (const Entry& e : entries) {
        // Index 0x1234 is written as 12 34 for Big and as 34 12 for Little.
        const auto high = static_cast<uint8_t>(e.index >> 8), low = static_cast<uint8_t>(e.index & 0xFF);
        if (order == ByteOrder::Big) {
            out.push_back(high);
            out.push_back(low);
        } else {
            out.push_back(low);
            out.push_back(high);
        }
        out.push_back(static_cast<uint8_t>(e.subindex));
        out.push_back(static_cast<uint8_t>(e.data.size()));
        out.insert(out.end(), e.data.begin(), e.data.end());
    }
    return out;
}

}  // namespace tv::ds
