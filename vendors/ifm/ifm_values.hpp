// Values of the ifm master operations in plain C++: the data texts of the device services, hex and
// Base64 text of parameter and data-storage bytes, the chunk arithmetic of data-storage transfers and
// the data-tree addresses of ports and multi-data reads. No Python.
#pragma once

#include "common/family/bytes.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace tv::ifm {

using family::Bytes;
using family::ByteSpan;
using family::DriverError;
using family::FieldError;

// Lower-case hex, two digits per byte, no separators.
// Hex text in either case; blanks may stand between byte pairs. FieldError for odd or foreign text.
Bytes hex_decode(std::string_view text);

// Base64 text; characters outside the alphabet are skipped, the padding must complete the last group.
// FieldError otherwise.
Bytes base64_decode(std::string_view text);

// Data members (without braces) of the device services.
std::string isdu_read_data(long long index, long long subindex);
std::string isdu_write_data(long long index, long long subindex, ByteSpan value);
std::string stream_start_data(std::uint64_t size);
std::string stream_chunk_data(ByteSpan chunk);

// The chunks of an image of `size` bytes in chunks of `chunk` bytes. DriverError "Invalid data storage
// chunk size: <chunk>" unless chunk > 0.
struct ChunkPlan {
    std::uint64_t size = 0;
    std::uint64_t chunk = 0;
    ChunkPlan(std::uint64_t size, long long chunk);
    std::uint64_t count() const { return size / chunk + (size % chunk ? 1 : 0); }
    std::uint64_t pos(std::uint64_t i) const { return i * chunk; }
    std::uint64_t length(std::uint64_t i) const;
};

// Data-tree addresses of port p (counted from 0): "/iolinkmaster/port[p+1]/..." .
std::string port_address(long long port);
std::string device_address(long long port);
// Multi-data entries: the device's "pdin" and the port's "pin2in".
std::string pdin_address(long long port);
std::string pin2in_address(long long port);

// Port modes of the "mode" and "pin2mode" data points: the Mode / DioMode value for a raw value, -1 when
// the raw value has no row; and back, -1 when the mode has no raw value.
int cq_mode_of_raw(long long raw);
int cq_raw_of_mode(long long mode);
int dio_mode_of_raw(long long raw);
int dio_raw_of_mode(long long mode);

}  // namespace tv::ifm
