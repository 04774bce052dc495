// The data-storage object list: entries of index (2 bytes), subindex, length and data, back to back.
#pragma once

#include <cstdint>
#include <span>
#include <stdexcept>
#include <vector>

namespace tv::ds {

enum class ByteOrder { Big, Little };

// One entry; `data` points into the decoded input or the caller's buffers.
struct Entry {
    long long index;
    long long subindex;
    std::span<const uint8_t> data;
};

// An entry's length reaches past the end: the length minus 3 and the offset just past the entry.
struct TooShort : std::runtime_error {
    std::size_t available, needed;
    TooShort(std::size_t available_, std::size_t needed_);
};

// The subindex or length byte of a last entry lies past the end.
struct Truncated : std::out_of_range {
    Truncated() : std::out_of_range("index out of range") {}
};

// A value that its field cannot hold.
struct PackError : std::invalid_argument {
    using std::invalid_argument::invalid_argument;
};

// Index 0 ends a decoded list, so it cannot be written.
struct ZeroIndex : std::invalid_argument {
    ZeroIndex() : std::invalid_argument("Data storage index 0 cannot be encoded") {}
};

// Entries up to the end or the first index 0.
std::vector<Entry> decode(std::span<const uint8_t> bytes, ByteOrder order);

// The entries in order, without header or terminator.
std::vector<uint8_t> encode(std::span<const Entry> entries, ByteOrder order);

}  // namespace tv::ds
