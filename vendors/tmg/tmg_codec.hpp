// TMG telegrams: builders and reply decoders over byte spans. No Python object is touched here;
// the driver converts at its boundary and turns DriverError into DriverException.
#pragma once

#include "common/family/bytes.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tv::tmg {

using family::ByteSpan;
using family::Bytes;
using family::DriverError;
using family::FieldError;

inline constexpr uint8_t FRAME_MARK = 0x02;
// The name the tool gives itself to an IP master: in the connect telegram and the discovery block.
inline constexpr char TOOL_NAME[] = "IO-Link-Device-Tool";
inline constexpr uint8_t ALL_PORTS = 0xFF;
inline constexpr std::size_t MAX_PD_LEN = 32;

// Command and reply codes (byte 3).
namespace code {
inline constexpr uint8_t PORT_COMMAND = 0x01;
inline constexpr uint8_t ISDU_READ = 0x02;
inline constexpr uint8_t ISDU_WRITE = 0x03;
inline constexpr uint8_t EVENT = 0x04;
inline constexpr uint8_t ISDU_WRITE_CONF = 0x08;
inline constexpr uint8_t ISDU_READ_CONF = 0x09;
inline constexpr uint8_t PD_IN = 0x0A;
inline constexpr uint8_t PD_OUT = 0x0B;
inline constexpr uint8_t PD_TRANSFER = 0x0C;
inline constexpr uint8_t PD_OUT_READBACK = 0x0D;
inline constexpr uint8_t PORT_STATE = 0x0E;
inline constexpr uint8_t PORT_CONFIG_WRITE = 0x0F;
inline constexpr uint8_t PORT_CONFIG_READ = 0x10;
inline constexpr uint8_t DS_COMMAND = 0x15;
inline constexpr uint8_t DS_UPLOAD = 0x16;
inline constexpr uint8_t DS_CHUNK = 0x17;
inline constexpr uint8_t DS_DOWNLOAD = 0x18;
inline constexpr uint8_t STREAM_START = 0x1E;  // also the stream-stop reply of IP masters
inline constexpr uint8_t STREAM_STOP_USB = 0x1F;
inline constexpr uint8_t STREAM_SAMPLE = 0x20;
inline constexpr uint8_t MASTER_INFO = 0x67;  // a transport's request; the links settle with it
}  // namespace code

// Port state commands of telegram 0x01.
enum class PortCommand : uint8_t {
    INACTIVE = 0,
    IO_LINK = 1,
    SIO_INPUT = 3,
    SIO_OUTPUT = 4,
    FALLBACK = 5,
    PD_OUT_VALID = 6,
    PD_OUT_INVALID = 7,
    OPERATE = 8,
    RESTART = 9,
};

// ---- helpers ----

using family::hex;
// A field value that must fit `bits` bits, unsigned.
uint32_t field(long long value, int bits, const char* name);

// ---- frame ----

// length (LE, whole telegram), 0x02, code, port, payload.
Bytes frame(uint8_t code, long long port, ByteSpan payload = {});

// The IP connect telegram: code 0x99, port 0, 0xFF, the tool name, 0x00.
Bytes ip_connect();

// The frame check of a received telegram: "Invalid data format: ..." or "Wrong data length: ...".
void check_frame(ByteSpan telegram);

// A checked telegram split as the exchange returns it.
struct Split {
    bool accepted = false;
    uint8_t code = 0;               // byte 3 (accepted only)
    std::optional<uint8_t> port;    // byte 4 when split off and present
    Bytes payload;                  // accepted: from offset 5 (port split) or 4; else the tail from offset 3
};
// `accept`: accepted codes. Checks the frame first.
Split split(ByteSpan telegram, std::span<const uint8_t> accept, bool retPort);
// The same split in place, of a telegram whose frame is checked: `payload` views the telegram.
struct SplitView {
    bool accepted = false;
    uint8_t code = 0;
    std::optional<uint8_t> port;
    ByteSpan payload;
};
SplitView split_view(ByteSpan telegram, bool accepted, bool retPort);

// "Unexpected response <address>: <dotted hex>" for a reply with another code.
std::string unexpected_response(const std::string& address, ByteSpan tail);
// The failure of a raising exchange for a not accepted reply (tail = reply from offset 3). Returns the
// message of the DriverException, or nothing when it is an ISDU error (tail bytes 2 and 3).
std::optional<std::string> error_reply_text(ByteSpan tail, uint8_t request_port, const std::string& address);

// The reply's port must be the requested one: "Invalid port data. Please send report!".
void check_port(long long port, std::optional<uint8_t> rport);
[[noreturn]] void invalid_port_data();

// ---- port command ----
Bytes port_command(long long port, long long cmd);
// Byte 0 of the payload, the command result.
uint8_t result_byte(ByteSpan payload);

// ---- raw mode pairs ----

enum class Pin { CQ, DIO };
inline constexpr int MODE_UNKNOWN = 256;

struct RawPair {
    std::optional<int> code;  // none: the mode has no raw code
    int detail = 0;
};
// `mode`: the numeric value of Mode (pin 4) or DioMode (pin 2); nullopt for the entry without a mode.
RawPair to_raw(Pin pin, std::optional<int> mode);

struct FromRaw {
    int mode = MODE_UNKNOWN;  // Mode/DioMode value, or MODE_UNKNOWN (Mode.UNKNOWN)
    std::string warning;      // empty: no warning to log
};
FromRaw from_raw(Pin pin, long long rawCode, long long detail, const std::string& address, const std::string& port);

// Member name of a Mode / DioMode value.
const char* mode_name(Pin pin, int mode);
// OPERATE or PREOPERATE.
bool mode_activated(int mode);

// ---- port configuration ----

Bytes port_config_read(long long port);   // 05 00 02 10 port
Bytes port_state_read(long long port);    // 05 00 02 0E port

struct PortConfig {
    uint8_t detail, rawMode, iolRev, ds, insp, inBytes, outBytes;
    uint32_t vid, did;
};
// Payload from offset 5; under 32 bytes: "Port not available".
PortConfig decode_port_config(ByteSpan payload);
// Pin-2 pseudo-port reply: bytes 1 and 2 (detail, raw code); under 3 bytes: "Port not available".
std::pair<uint8_t, uint8_t> decode_dio_config(ByteSpan payload);
// "1.1" from 0x11.
std::string iol_rev_text(uint8_t rev);
// The revision byte from its text, dots removed, read as hex ("1.1" -> 0x11).
long long iol_rev_from_text(const std::string& text);

struct PortState {
    std::optional<uint8_t> rawMode;  // P[1]
    std::optional<uint8_t> cycle;    // P[2]
    Bytes vendor;                    // P[5..6], as many as present
    Bytes device;                    // P[7..], big-endian
};
PortState decode_port_state(ByteSpan payload);

struct PortConfigFields {
    long long port, detail, mode, iolRev = 0, dsCfg = 0, inspLevel = 0, vid = 0, did = 0, inBytes = 0,
              outBytes = 0;
};
// The 36-byte 0x0F telegram; FieldError for a value that does not fit.
Bytes port_config_write(const PortConfigFields& f);

// ---- ISDU ----
Bytes isdu_read(long long port, long long index, long long subindex);
// The same telegram in place, for the read made on every call.
std::array<uint8_t, 8> isdu_read_frame(long long port, long long index, long long subindex);
// Payload from offset 5: length byte then the value; "Invalid data length".
Bytes decode_isdu_read(ByteSpan payload);
// The same, as a view into `payload`.
ByteSpan isdu_read_value(ByteSpan payload);
// "Parameter length exceeded" above 255 bytes.
Bytes isdu_write(long long port, long long index, long long subindex, ByteSpan data);

// ---- process data ----

// 05 00 02 code port (0x0A or 0x0D).
Bytes pd_read(uint8_t code, long long port);

// One port's payload. Code 0x0A: the last byte is the status, stored in status[port] when
// port < numPorts; an empty payload fails with "Invalid port data. Please send report!".
Bytes decode_pd_one(ByteSpan payload, long long port, uint8_t code, long long numPorts, std::vector<int>& status);
// All-ports records. Code 0x0A: the status bytes go into status[i] when status is not empty; a record
// past the payload or past status fails before anything is stored.
std::vector<Bytes> decode_pd_all(ByteSpan payload, uint8_t code, std::vector<int>& status);

// One result value of a PD read.
struct PdItem {
    enum Kind { Data, Int, None } kind = None;
    Bytes data;  // Data: the bytes; Int: the value as little-endian bytes (any length)
};
struct PdRet {
    bool list = false;
    std::vector<PdItem> items;  // one item when not a list
};
enum class Sel { None, Number, List };
// The caller's result from a decoded reply: `one` for a single port, else `records`.
PdRet pd_result(Sel sel, std::span<const long long> ports, bool single, const Bytes& one,
                const std::vector<Bytes>& records, int pdSel);

// Single-port PD out telegram (0x0B/0x0C); ports below 255 are limited to 32 bytes:
// "Process data length exceeded".
Bytes pd_write(uint8_t code, long long port, ByteSpan data, bool checkLength);
// All-ports payload: per port 0..numPorts-1 of each half, a length byte then the value; a port not
// written is the single byte 00.
Bytes pd_all_payload(long long numPorts, const std::map<long long, Bytes>& pdHalf,
                     const std::map<long long, Bytes>& dioHalf);

// ---- streaming ----

Bytes stream_start(long long port, long long count);
// Whether a frame is the end-of-stream reply while finishing: byte 2 = 0x02 and byte 3 not 0x20.
bool is_stream_end(ByteSpan frame);
// The PD in and status of one stream sample telegram; frames under 5 bytes, with another code or a
// payload too short fail with "Failed reading stream data: <hex>".
struct StreamSample {
    uint8_t port;
    Bytes pd;
    uint8_t status;
};
StreamSample decode_stream_sample(ByteSpan frame, bool ip);

// ---- data-storage transfers ----

Bytes ds_command(long long port, long long cmd);
Bytes ds_upload(long long port);    // 05 00 02 16 port
Bytes ds_download(long long port);  // 05 00 02 18 port

struct Chunk {
    Bytes payload;
    int index = -1;
    bool final = true;
    std::size_t length = 0;
    // The chunk data (payload bytes 3 .. 3 + length - 1).
    ByteSpan data() const { return ByteSpan(payload).subspan(payload.empty() ? 0 : 3, length); }
};
// A received upload telegram: "Failed to read data storage chunk: <hex>" for another code,
// "Wrong data storage length: a/b Bytes" for too few data bytes.
Chunk decode_upload_chunk(ByteSpan telegram);
// The same from the payload (offset 5) of an accepted 0x16 telegram.
Chunk decode_chunk_payload(ByteSpan payload);

// Upload state: add chunks until done() gives the count.
struct Upload {
    int count = -1;
    std::map<int, Bytes> chunks;
    // Returns true when the upload is complete.
    bool add(const Chunk& c);
};

// Chunk size from the download start reply payload (offset 5): short payload, size 0 fail.
std::size_t download_chunk_size(ByteSpan payload);
struct ChunkPlan {
    uint8_t cnt;
    std::size_t offset, length;
};
// The chunks of an image; more than 128 fails before the first chunk.
std::vector<ChunkPlan> plan_download(std::size_t imageLen, std::size_t chunkSize);

// ---- data-storage image ----

uint16_t crc16(ByteSpan data, uint16_t crc);

struct DsObject {
    long long index, subindex;
    Bytes data;
};
struct DsRecord {
    bool empty = true;  // the empty record (0, 0, 0, [], {}, 0)
    uint32_t vid = 0, did = 0, chksum = 0;
    std::vector<DsObject> objects;  // in image order; a repeated pair replaces the earlier data in the map
};
// Joins chunks 0..count-1 and decodes the image.
DsRecord decode_ds_image(long long count, const std::map<long long, Bytes>& chunks, bool v3);
DsRecord decode_ds_image(ByteSpan image, bool v3);
// Builds the image of the objects (in list order).
Bytes encode_ds_image(long long vid, long long did, long long chksum, const std::vector<DsObject>& objects,
                      bool v3);
// 0x17 download chunk telegram.
Bytes ds_chunk(long long port, long long cnt, ByteSpan data);

}  // namespace tv::tmg
