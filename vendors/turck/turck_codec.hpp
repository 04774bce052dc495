// The Turck TCP object protocol: frames, the frame CRC, port records, ISDU records, process-data images,
// the event history, the active events and the port identification. Plain C++ over byte spans.
#pragma once

#include "common/family/bytes.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace tv::turck {

using family::Bytes;
using family::ByteSpan;

// Failures that the bindings raise as NotSupportedError, KeyError, OverflowError and IndexError.
struct NotSupported : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct MissingKey : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct Overflow : std::runtime_error {
    using std::runtime_error::runtime_error;
};
struct OutOfRange : std::runtime_error {
    using std::runtime_error::runtime_error;
};

constexpr uint8_t START = 0xAA;
constexpr uint8_t READ = 0x47;
constexpr uint8_t WRITE = 0x48;
constexpr uint8_t OBJECT_REPLY = 0x49;
constexpr uint8_t INDEX_REPLY = 0x41;
constexpr uint8_t MAC_INDEX = 0x25;
// The longest payload a reply may announce; a longer one is a framing error.
constexpr std::size_t MAX_PAYLOAD = 8192;

// Reflected CRC of polynomial 0x1021, start 0xFFFF, no final XOR.
uint16_t crc(ByteSpan data);

// A request frame: the object form with a 3-byte object address, the index form without one.
Bytes request(uint8_t idx, ByteSpan gom, uint8_t port, ByteSpan data);

enum class ReplyFault { None, Underrun, Invalid, Length, Checksum };

struct ReplyCheck {
    ReplyFault fault = ReplyFault::None;
    uint16_t expected = 0;  // the CRC the reply should carry (Checksum)
    std::size_t dlen = 0;
};

// The checks of a reply to request code `idx`, in their order; the payload is bytes 5 .. 5 + dlen.
ReplyCheck check_reply(uint8_t idx, ByteSpan reply, bool has_gom);

// The length of the frame that starts `buffer` (at least 7), 0 while its head is incomplete, or nothing
// when the head is no frame head (no start byte, or a payload beyond MAX_PAYLOAD).
std::optional<std::size_t> frame_length(ByteSpan buffer);

// The bytes before the first zero byte (all when none).
ByteSpan cut_text(ByteSpan data);
// Each byte in decimal, last byte first, joined by ".".
std::string dotted(ByteSpan data);

// ---- port records ----

struct PortRecordView {
    int mode_code = 0;     // byte 0 bits 0-3
    int insp_code = 0;     // byte 0 bits 0-1
    int ds_code = 0;       // byte 0 bits 4-5
    bool quick = false;    // byte 0 bit 6
    bool iol10 = false;    // byte 2 bit 0
    bool diag_pd = false;  // byte 2 bit 1 clear
    int diag_off = 0;      // byte 2 bits 2-3
    int map_in = 0;        // byte 2 bits 4-5
    int map_out = 0;       // byte 2 bits 6-7
    long long vid = 0;
    long long did = 0;
};

// Decodes a port record; fewer than 3 bytes is OutOfRange; vid and did from the bytes present.
PortRecordView decode_record(ByteSpan record);

// The wanted changes of a record, as the enumerations' values; nothing keeps a field.
struct RecordEdit {
    std::optional<long long> mode;  // Mode value
    std::optional<long long> dio;   // DioMode value
    std::optional<long long> ds;    // DataStorageCfg value
    std::optional<bool> iol10;      // IolVersion is IOL_10
    std::optional<long long> insp;  // InspectionLevel value
    std::optional<long long> vid;
    std::optional<long long> did;
};

// Edits `record` in place step by step; returns the pin-2 direction code (0 or 2) when `dio` is given.
std::optional<int> encode_record(Bytes& record, const RecordEdit& edit);

// Mode values of the enumerations used by the record codec.
namespace mode {
constexpr long long OPERATE = 8, SIO_INPUT = 1, SIO_PARAM_INPUT = 11;
}
namespace dio {
constexpr long long INPUT = 1, OUTPUT = 2;
}
namespace dscfg {
constexpr long long DISABLED = 0, UPLOAD = 129, DOWNLOAD = 130, UPLOAD_DOWNLOAD = 131;
}
namespace insp {
constexpr long long NO_CHECK = 0, COMPATIBLE = 1, IDENTICAL = 2, FAMILY_COMPATIBLE = 3;
}
// Record codes to enumeration values.
long long mode_of_code(int code);
long long insp_of_code(int code);
long long ds_of_code(int code);

// ---- ISDU ----

// The request record (8 bytes): 0x08, port + 1, FE 4A, id, index (big-endian), subindex.
Bytes isdu_request(long long port, long long index, long long subidx, uint8_t id);

enum class IsduKind { Value, GeneralError, Failed, Error, SubIndex };

struct IsduVerdict {
    IsduKind kind = IsduKind::Failed;
    uint16_t code = 0;
};

// Judges an answer record for (port, index, subidx). An answer too short for a field judged is Failed.
IsduVerdict judge_isdu(ByteSpan answer, long long port, long long index, long long subidx);

// ---- process-data images ----

// Process data out as a slot holds it: byte pairs swapped, an odd last byte after 0x00, 0x00 up to 32.
Bytes out_slot(ByteSpan data);

// ---- event history ----

struct HistoryEntry {
    int port = -1;
    bool flagged = false;
    Bytes raw;  // time stamp (4), qualifier, code (2): the slot without its port byte
};

struct History {
    std::vector<HistoryEntry> entries;  // oldest first
};

// The entries of the history object; a slot whose port byte lies beyond the data is OutOfRange.
History parse_history(ByteSpan object);

struct ActiveEvent {
    int port, instance, source, type, mode, code;
};
std::vector<ActiveEvent> parse_active(ByteSpan object);

// ---- port identification ----

struct Ident {
    long long vid = 0, did = 0;
    uint8_t cycle = 0;
    Bytes serial;  // before the first zero byte
};
// Fewer than 28 bytes is OutOfRange.
Ident parse_ident(ByteSpan object);

}  // namespace tv::turck
