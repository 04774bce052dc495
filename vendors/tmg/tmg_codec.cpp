/*
 * Builds request telegrams as byte vectors and decodes replies from byte spans, keeping no state
 * of its own between calls; what must last, such as port status or upload chunks, sits in objects
 * the caller passes in. Builders range-check their numbers through field, which throws FieldError,
 * and most end in frame. A received telegram passes check_frame, is split into code, port and
 * payload, and the payload goes to the decoder for its code, which throws DriverError on bad data.
 * Data storage adds a second layer: chunks are joined into an image and then decoded, or an
 * encoded image is cut by a plan into chunks.
 */
#include "vendors/tmg/tmg_codec.hpp"

#include <algorithm>
#include <array>

namespace tv::tmg {

namespace {

const std::string INVALID_PORT = "Invalid port data. Please send report!";

void put_le16(Bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v & 0xFF));
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
}

// High byte first, so 0x1234 at width 2 gives 12 34. Bits above the width are dropped without an
// error, so callers range-check or mask the value beforehand.
void put_be(Bytes& out, uint32_t v, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<uint8_t>((v >> (8 * i)) & 0xFF));
}

// A field of `width` bytes at `off`, read from the bytes present; 0 when none are.
uint64_t read_be(ByteSpan b, std::size_t off, std::size_t width) {
    uint64_t v = 0;
    // Stopping at the end of the span keeps a short reply from being overrun. The bytes present
    // are not shifted up for the missing ones: a two-byte field with only 12 left reads as 0x12,
    // not 0x1200.
    for (std::size_t i = off; i < off + width && i < b.size(); ++i) v = (v << 8) | b[i];
    return v;
}

// Missing high bytes count as zero, so a lone 05 reads as 5. The cast to 64 bits comes before the
// shift because a plain byte would be shifted as an int.
uint64_t read_le(ByteSpan b, std::size_t off, std::size_t width) {
    uint64_t v = 0;
    int shift = 0;
    for (std::size_t i = off; i < off + width && i < b.size(); ++i, shift += 8) v |= uint64_t(b[i]) << shift;
    return v;
}

uint8_t byte_field(long long v, const char* name) { return static_cast<uint8_t>(field(v, 8, name)); }

}  // namespace

Bytes ip_connect() {
    // The size minus one leaves out the literal's terminating zero; the 0x00 after the name is
    // added explicitly below.
    const ByteSpan name(reinterpret_cast<const uint8_t*>(TOOL_NAME), sizeof TOOL_NAME - 1);
    return frame(0x99, 0, family::concat({Bytes{0xFF}, name, Bytes{0x00}}));
}

// The range is tested on the signed 64-bit value before the cast, since -1 would otherwise turn
// into 0xFFFFFFFF. field(256, 8, "port") throws "port out of range: 256 (0 to 255)".
uint32_t field(long long value, int bits, const char* name) {
    const long long max = (bits >= 32) ? 0xFFFFFFFFLL : ((1LL << bits) - 1);
    if (value < 0 || value > max)
        throw FieldError(std::string(name) + " out of range: " + std::to_string(value) + " (0 to " +
                         std::to_string(max) + ")");
    return static_cast<uint32_t>(value);
}

// ---- frame ----

Bytes frame(uint8_t code, long long port, ByteSpan payload) {
    // The 5 is the header: two length bytes, mark, code and port. An empty payload therefore gives
    // 05 00, and the 16-bit limit allows at most 65530 payload bytes.
    const uint32_t len = field(static_cast<long long>(payload.size()) + 5, 16, "telegram length");
    Bytes out;
    out.reserve(len);
    put_le16(out, len);
    out.push_back(FRAME_MARK);
    out.push_back(code);
    out.push_back(byte_field(port, "port"));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void check_frame(ByteSpan t) {
    // Four bytes are the least that hold a code, so callers may read t[3] after this check. The
    // size test comes first because t[2] must exist before it is compared.
    if (t.size() < 4 || t[2] != FRAME_MARK) throw DriverError("Invalid data format: " + hex(t, "."));
    const std::size_t want = read_le(t, 0, 2);
    // Only a telegram shorter than its length field fails here. Bytes beyond that length stay in
    // the span and reach the payload.
    if (t.size() < want)
        throw DriverError("Wrong data length: " + std::to_string(t.size()) + "/" + std::to_string(want) + " Bytes");
}

// Needs a telegram of at least four bytes, as check_frame ensures. The returned payload points
// into the telegram, so the telegram's storage must outlive it.
SplitView split_view(ByteSpan t, bool accepted, bool retPort) {
    SplitView s;
    if (!accepted) {
        // The tail keeps the code as its first byte and the port as its second; error_reply_text
        // relies on these positions.
        s.payload = t.subspan(3);
        return s;
    }
    s.accepted = true;
    s.code = t[3];
    if (retPort) {
        // A four-byte telegram has no port byte, so the port stays empty, which check_port treats
        // as a mismatch.
        if (t.size() > 4) s.port = t[4];
        if (t.size() > 5) s.payload = t.subspan(5);
    } else if (t.size() > 4) {
        s.payload = t.subspan(4);
    }
    return s;
}

Split split(ByteSpan t, std::span<const uint8_t> accept, bool retPort) {
    // Must run before the next line, which reads t[3] to look up the code. The payload is copied
    // at the end, so the result does not depend on the telegram's lifetime.
    check_frame(t);
    const SplitView v = split_view(t, std::find(accept.begin(), accept.end(), t[3]) != accept.end(), retPort);
    return {v.accepted, v.code, v.port, Bytes(v.payload.begin(), v.payload.end())};
}

std::string unexpected_response(const std::string& address, ByteSpan tail) {
    return "Unexpected response " + address + ": " + hex(tail, ".");
}

// The three-byte case must be tested before the general short-tail case, which would otherwise
// take it. For request port 1 the tail 02 01 05 gives error code 5. When nothing is returned, the
// tail has at least four bytes, so its bytes 2 and 3 can be read.
std::optional<std::string> error_reply_text(ByteSpan tail, uint8_t request_port, const std::string& address) {
    if (tail.size() == 3 && tail[0] == 0x02 && tail[1] == request_port)
        return "Unexpected master error code " + address + ": " + std::to_string(tail[2]);
    if (tail.size() < 4) return unexpected_response(address, tail);
    return std::nullopt;
}

void invalid_port_data() { throw DriverError(INVALID_PORT); }

void check_port(long long port, std::optional<uint8_t> rport) {
    // The byte is widened for the comparison and the port is not narrowed, so port 256 does not
    // match a reply from port 0.
    if (!rport || *rport != port) invalid_port_data();
}

// ---- port command ----

Bytes port_command(long long port, long long cmd) {
    // The command is the second payload byte, after a fixed zero: command 8 for port 1 becomes 07
    // 00 02 01 01 00 08.
    const std::array<uint8_t, 2> p{0, byte_field(cmd, "command")};
    Bytes out = frame(code::PORT_COMMAND, port, p);
    return out;
}

uint8_t result_byte(ByteSpan payload) {
    if (payload.empty()) throw DriverError("Invalid data length");
    return payload[0];
}

// ---- raw mode pairs ----

namespace {

// One table serves both directions: to_raw searches by key, from_raw by code and detail. Several
// entries may share a code if their details differ, and then one of them is the default.
struct MapEntry {
    std::optional<int> key;  // none: the entry without a mode
    int code;
    int detail;  // -1: a single code, the detail is not compared
    // Marks the mode assumed when the code is known but its detail is not. Keep at most one per
    // code, because from_raw would take the last one it passes.
    bool isDefault;
};

// Mode: INACTIVE 0, SIO_INPUT 1, SIO_INVERTED_INPUT 2, SIO_DIAGNOSTIC_INPUT 3, SIO_OUTPUT 4,
// PREOPERATE 6, PREOPERATE_FALLBACK 7, OPERATE 8, OPERATE_FALLBACK 9, FALLBACK 10.
const MapEntry CQ_MAP[] = {
    {std::nullopt, 15, -1, false}, {0, 0, -1, false},  {6, 1, -1, false}, {1, 3, 0, true},
    {3, 3, 1, false},              {2, 3, 2, false},   {4, 4, -1, false}, {7, 10, -1, false},
    {9, 11, -1, false},            {8, 12, -1, false}, {10, 13, -1, false},
};
// DioMode: DISABLED 0, INPUT 1, OUTPUT 2, DIAGNOSTIC_INPUT 3, INVERTED_INPUT 4.
const MapEntry DIO_MAP[] = {
    {std::nullopt, 15, -1, false}, {0, 0, -1, false}, {1, 3, 0, true},
    {3, 3, 1, false},              {4, 3, 2, false},  {2, 4, -1, false},
};

std::span<const MapEntry> table(Pin pin) {
    if (pin == Pin::CQ) return CQ_MAP;
    return DIO_MAP;
}

}  // namespace

// An empty mode matches the entry without a key and gives code 15. For CQ, mode 2 gives 3,2, while
// mode 5 has no entry and comes back without a code. An entry whose detail is not compared sends
// detail 0.
RawPair to_raw(Pin pin, std::optional<int> mode) {
    for (const MapEntry& e : table(pin))
        if (e.key == mode) return {e.code, e.detail < 0 ? 0 : e.detail};
    return {std::nullopt, 0};
}

// For CQ, 3,2 gives mode 2 with no warning; 3,7 gives mode 1, the default for code 3, with a
// warning; an unlisted code gives MODE_UNKNOWN with a warning.
FromRaw from_raw(Pin pin, long long rawCode, long long detail, const std::string& address,
                 const std::string& port) {
    std::optional<int> found;
    bool matched = false;
    std::optional<int> def;
    for (const MapEntry& e : table(pin)) {
        if (e.code != rawCode) continue;
        if (e.detail < 0 || e.detail == detail) {
            found = e.key;
            matched = true;
            break;
        }
        // The search goes on after noting the default, because a later entry can still match
        // exactly: 3,1 passes the default entry for detail 0 and then finds its own.
        if (e.isDefault) def = e.key;
    }
    // Both conditions count: code 15 matches an entry that has no mode, so it falls through to the
    // unknown-mode result.
    if (matched && found) return {*found, {}};
    const std::string pair = std::to_string(rawCode) + "," + std::to_string(detail);
    if (!def) return {MODE_UNKNOWN, address + ", port " + port + ": unknown port mode: " + pair};
    return {*def, address + ", port " + port + ": unknown port mode detail: " + pair + ". Assuming mode " +
                      mode_name(pin, *def)};
}

const char* mode_name(Pin pin, int mode) {
    if (mode == MODE_UNKNOWN) return "UNKNOWN";
    if (pin == Pin::DIO) {
        switch (mode) {
            case 0: return "DISABLED";
            case 1: return "INPUT";
            case 2: return "OUTPUT";
            case 3: return "DIAGNOSTIC_INPUT";
            case 4: return "INVERTED_INPUT";
            // This value has a name but no entry in DIO_MAP, so to_raw finds no raw code for it.
            case 255: return "NOT_SUPPORTED";
        }
        return "UNKNOWN";
    }
    // The position in the array is the mode's numeric value, so the order must be kept. Modes 5
    // and 11 can be named although CQ_MAP has no entry for them.
    static const char* names[] = {"INACTIVE",  "SIO_INPUT",           "SIO_INVERTED_INPUT", "SIO_DIAGNOSTIC_INPUT",
                                  "SIO_OUTPUT", "STARTUP",            "PREOPERATE",         "PREOPERATE_FALLBACK",
                                  "OPERATE",    "OPERATE_FALLBACK",   "FALLBACK",           "SIO_PARAM_INPUT"};
    if (mode >= 0 && mode < 12) return names[mode];
    return "UNKNOWN";
}

// The values are those of the CQ modes; the fallback variants 7 and 9 do not count as activated.
bool mode_activated(int mode) { return mode == 6 || mode == 8; }

// ---- port configuration ----

Bytes port_config_read(long long port) { return frame(code::PORT_CONFIG_READ, port); }
Bytes port_state_read(long long port) { return frame(code::PORT_STATE, port); }

PortConfig decode_port_config(ByteSpan p) {
    if (p.size() < 32) throw DriverError("Port not available");
    const std::size_t n = p.size();
    // The offsets are those of the payload in port_config_write plus one, as the reply has a
    // leading byte that is skipped here. The two process data lengths are read from the end, so in
    // a longer reply they are still its last two bytes. Only the low four bits of byte 2 form the
    // mode.
    return PortConfig{p[1],
                      static_cast<uint8_t>(p[2] & 0x0F),
                      p[3],
                      p[4],
                      p[8],
                      p[n - 2],
                      p[n - 1],
                      static_cast<uint32_t>(read_be(p, 9, 2)),
                      static_cast<uint32_t>(read_be(p, 11, 3))};
}

std::pair<uint8_t, uint8_t> decode_dio_config(ByteSpan p) {
    if (p.size() < 3) throw DriverError("Port not available");
    // The detail comes first in this pair, whereas from_raw takes the raw code first.
    return {p[1], static_cast<uint8_t>(p[2] & 0x0F)};
}

std::string iol_rev_text(uint8_t rev) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string{digits[rev >> 4], '.', digits[rev & 0x0F]};
}

// The result is not limited to a byte or to positive values: "11.22" gives 0x1122 and "-1.1" gives
// -0x11. Both are refused later, when port_config_write fits the revision into eight bits.
long long iol_rev_from_text(const std::string& text) {
    std::string digits;
    for (char ch : text)
        if (ch != '.') digits += ch;
    // Like int(text, 16): optional blanks around, one sign, "0x" prefix, "_" between digits.
    std::size_t b = 0, e = digits.size();
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
    while (b < e && blank(digits[b])) ++b;
    while (e > b && blank(digits[e - 1])) --e;
    std::string s = digits.substr(b, e - b);
    bool neg = false;
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    // The prefix needs both characters, so a lone "0" is still read as a digit.
    if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        if (i < s.size() && s[i] == '_') ++i;
    }
    const std::string err = "invalid literal for int() with base 16: '" + digits + "'";
    // Nothing is left to read for an empty text, for dots alone, or after a bare sign or a bare
    // "0x".
    if (i >= s.size()) throw FieldError(err);
    long long v = 0;
    bool lastUnderscore = false;
    for (; i < s.size(); ++i) {
        const char c = s[i];
        int d;
        if (c == '_') {
            if (lastUnderscore) throw FieldError(err);
            lastUnderscore = true;
            continue;
        }
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else throw FieldError(err);
        lastUnderscore = false;
        // Tested before the multiplication, so v * 16 + 15 still fits a signed 64-bit integer.
        if (v > (0x7FFFFFFFFFFFFFFFLL >> 4)) throw FieldError("IO-Link revision out of range");
        v = v * 16 + d;
    }
    // The loop accepts an underscore before it knows whether a digit follows, so one at the end is
    // caught here.
    if (lastUnderscore) throw FieldError(err);
    return neg ? -v : v;
}

// Short payloads raise no error: absent bytes leave their optional or vector empty, so the caller
// must test before use. Bytes 0, 3 and 4 are not reported.
PortState decode_port_state(ByteSpan p) {
    PortState s;
    if (p.size() > 1) s.rawMode = p[1];
    if (p.size() > 2) s.cycle = p[2];
    for (std::size_t i = 5; i < 7 && i < p.size(); ++i) s.vendor.push_back(p[i]);
    if (p.size() > 7) s.device.assign(p.begin() + 7, p.end());
    return s;
}

Bytes port_config_write(const PortConfigFields& f) {
    Bytes payload;
    payload.reserve(31);
    payload.push_back(byte_field(f.detail, "mode detail"));
    payload.push_back(byte_field(f.mode, "mode"));
    payload.push_back(byte_field(f.iolRev, "IO-Link revision"));
    payload.push_back(byte_field(f.dsCfg, "data storage"));
    // Filler that puts the inspection level at payload offset 7, followed by the vendor ID at 8
    // and the device ID at 10.
    payload.insert(payload.end(), 3, 0);
    payload.push_back(byte_field(f.inspLevel, "inspection level"));
    put_be(payload, field(f.vid, 16, "vendor ID"), 2);
    put_be(payload, field(f.did, 24, "device ID"), 3);
    // Fills offsets 13 to 28, so the two lengths land at 29 and 30 and the payload is 31 bytes
    // long.
    payload.insert(payload.end(), 16, 0);
    payload.push_back(byte_field(f.inBytes, "inBytes"));
    payload.push_back(byte_field(f.outBytes, "outBytes"));
    return frame(code::PORT_CONFIG_WRITE, f.port, payload);
}

// ---- ISDU ----

std::array<uint8_t, 8> isdu_read_frame(long long port, long long index, long long subindex) {
    const uint32_t i = field(index, 16, "index");
    const uint8_t sub = byte_field(subindex, "subindex");
    // This header is written by hand rather than by frame, so the length 8 must be kept in step
    // with the layout: five header bytes, two index bytes, one subindex. Port 1, index 16,
    // subindex 0 gives 08 00 02 02 01 10 00 00.
    return {8, 0, FRAME_MARK, code::ISDU_READ, byte_field(port, "port"), static_cast<uint8_t>(i & 0xFF),
            static_cast<uint8_t>(i >> 8), sub};
}

Bytes isdu_read(long long port, long long index, long long subindex) {
    const auto t = isdu_read_frame(port, index, subindex);
    return Bytes(t.begin(), t.end());
}

ByteSpan isdu_read_value(ByteSpan payload) {
    // The length byte must match the remaining bytes exactly: 02 41 42 passes, 02 41 42 43 fails,
    // and a single 00 is a valid empty value. The empty test comes first because payload[0] is
    // read next.
    if (payload.empty() || payload[0] != payload.size() - 1) throw DriverError("Invalid data length");
    return payload.subspan(1);
}

Bytes decode_isdu_read(ByteSpan payload) {
    const ByteSpan v = isdu_read_value(payload);
    return Bytes(v.begin(), v.end());
}

Bytes isdu_write(long long port, long long index, long long subindex, ByteSpan data) {
    // Checked up front so that oversized data raises DriverError, and so that the cast to a single
    // length byte below loses nothing.
    if (data.size() > 255) throw DriverError("Parameter length exceeded");
    Bytes p;
    p.reserve(4 + data.size());
    put_le16(p, field(index, 16, "index"));
    p.push_back(byte_field(subindex, "subindex"));
    p.push_back(static_cast<uint8_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    return frame(code::ISDU_WRITE, port, p);
}

// ---- process data ----

Bytes pd_read(uint8_t c, long long port) { return frame(c, port); }

// For PD_IN, the payload 01 02 80 from port 0 returns 01 02 and stores 0x80 in status[0]. Other
// codes carry no status byte here and are returned whole.
Bytes decode_pd_one(ByteSpan payload, long long port, uint8_t c, long long numPorts, std::vector<int>& status) {
    if (c != code::PD_IN) return Bytes(payload.begin(), payload.end());
    if (payload.empty()) invalid_port_data();
    // The vector's size is tested as well, since it may be shorter than numPorts. When the port
    // does not fit, the status is dropped and the data is still returned.
    if (port >= 0 && port < numPorts && static_cast<std::size_t>(port) < status.size())
        status[port] = payload.back();
    return Bytes(payload.begin(), payload.end() - 1);
}

std::vector<Bytes> decode_pd_all(ByteSpan payload, uint8_t c, std::vector<int>& status) {
    std::vector<Bytes> records;
    // Status bytes are gathered here and copied out only after the whole payload has been walked,
    // so a malformed record leaves the caller's status as it was.
    std::vector<int> seen;
    std::size_t j = 0;
    while (j < payload.size()) {
        // For PD_IN this length includes the status byte. The payload 03 11 22 80 00 gives the
        // records 11 22 and empty, with the statuses 0x80 and 0.
        const std::size_t n = payload[j];
        const std::size_t end = j + 1 + n;
        if (end > payload.size()) invalid_port_data();
        if (c == code::PD_IN) {
            // This bound keeps the final copy inside the vector. An empty status vector means that
            // none is wanted, and the number of records is then not limited.
            if (!status.empty() && records.size() >= status.size()) invalid_port_data();
            if (n == 0) {
                records.emplace_back();
                // A zero-length record has no status byte; storing 0 keeps the list aligned with
                // the records.
                seen.push_back(0);
            } else {
                records.emplace_back(payload.begin() + j + 1, payload.begin() + end - 1);
                seen.push_back(payload[end - 1]);
            }
        } else {
            records.emplace_back(payload.begin() + j + 1, payload.begin() + end);
        }
        j = end;
    }
    if (!status.empty())
        for (std::size_t i = 0; i < seen.size(); ++i) status[i] = seen[i];
    return records;
}

namespace {

PdItem data_item(const Bytes& b) { return {PdItem::Data, b}; }
// An empty record becomes an item of kind None, not the integer 0.
PdItem int_item(const Bytes& b) {
    if (b.empty()) return {};
    return {PdItem::Int, b};
}

}  // namespace

PdRet pd_result(Sel sel, std::span<const long long> ports, bool single, const Bytes& one,
                const std::vector<Bytes>& records, int pdSel) {
    PdRet r;
    // The records are taken as two equal halves, process data first and DIO second, the order in
    // which pd_all_payload writes them.
    const std::size_t h = records.size() / 2;
    if (sel == Sel::None) {
        if (single) {  // a selection of all ports always reads all; kept for completeness
            r.items.push_back(data_item(one));
            return r;
        }
        r.list = true;
        if (pdSel == 0) {
            for (const Bytes& b : records) r.items.push_back(data_item(b));
        } else if (pdSel % 2 == 1) {
            for (std::size_t i = 0; i < h; ++i) r.items.push_back(data_item(records[i]));
        } else {
            // An empty record here counts as the integer 0, and only the first byte of a longer
            // one is used.
            for (std::size_t i = h; i < records.size(); ++i)
                r.items.push_back({PdItem::Int, Bytes{records[i].empty() ? uint8_t(0) : records[i][0]}});
        }
        return r;
    }
    if (sel == Sel::Number) {
        if (single) {
            if (pdSel >= 2) {
                if (one.empty()) r.items.emplace_back();
                else r.items.push_back({PdItem::Int, Bytes{one[0]}});
            } else {
                r.items.push_back(data_item(one));
            }
            return r;
        }
        if (pdSel >= 2) {
            if (records.empty()) r.items.emplace_back();
            else r.items.push_back(data_item(records[0]));
            return r;
        }
        r.list = true;
        for (const Bytes& b : records) r.items.push_back(data_item(b));
        return r;
    }
    r.list = true;
    // The second half is addressed by shifting the port number: with 16 records and pdSel 2, port
    // 3 reads record 11. This branch works on records alone and does not look at single or one.
    const std::size_t base = pdSel == 2 ? h : 0;
    for (long long p : ports) {
        // The sign is tested before the cast, since a negative port would become a huge index. One
        // port out of range fails the whole selection.
        if (p < 0 || base + static_cast<std::size_t>(p) >= records.size()) invalid_port_data();
        const Bytes& rec = records[base + static_cast<std::size_t>(p)];
        r.items.push_back(pdSel >= 2 ? int_item(rec) : data_item(rec));
    }
    return r;
}

Bytes pd_write(uint8_t c, long long port, ByteSpan data, bool checkLength) {
    // With checkLength false, the limit left is the 16-bit length in frame, which leaves room for
    // joined payloads longer than 32 bytes.
    if (checkLength && data.size() > MAX_PD_LEN) throw DriverError("Process data length exceeded");
    return frame(c, port, data);
}

// Position identifies the port, so gaps must be filled. With two ports, process data AA BB for
// port 1 and DIO data 01 for port 0 give 00 02 AA BB 01 01 00. Map entries outside 0 to numPorts -
// 1 are not sent.
Bytes pd_all_payload(long long numPorts, const std::map<long long, Bytes>& pdHalf,
                     const std::map<long long, Bytes>& dioHalf) {
    Bytes out;
    for (const auto* half : {&pdHalf, &dioHalf}) {
        for (long long p = 0; p < numPorts; ++p) {
            auto it = half->find(p);
            if (it == half->end()) {
                out.push_back(0);
                continue;
            }
            out.push_back(byte_field(static_cast<long long>(it->second.size()), "process data length"));
            out.insert(out.end(), it->second.begin(), it->second.end());
        }
    }
    return out;
}

// ---- streaming ----

Bytes stream_start(long long port, long long count) {
    const std::array<uint8_t, 4> p{byte_field(count, "sample time"), 0, 0, 0};
    return frame(code::STREAM_START, port, p);
}

bool is_stream_end(ByteSpan f) { return f.size() >= 4 && f[2] == FRAME_MARK && f[3] != code::STREAM_SAMPLE; }

StreamSample decode_stream_sample(ByteSpan f, bool ip) {
    // The declared return type lets the checks below write return fail(), although it throws and
    // does not return a sample.
    auto fail = [&]() -> StreamSample { throw DriverError("Failed reading stream data: " + hex(f, " ")); };
    // One byte more than check_frame asks for, because the port in f[4] is read later.
    if (f.size() < 5) return fail();
    check_frame(f);
    if (f[3] != code::STREAM_SAMPLE) return fail();
    const ByteSpan payload = f.subspan(5);
    ByteSpan pd;
    if (ip) {
        pd = payload;
    } else {
        // Outside IP, payload byte 1 gives the length and byte 0 is skipped: 00 03 11 22 80 gives
        // the data 11 22 and the status 0x80. Bytes after the stated length are ignored.
        if (payload.size() < 2) return fail();
        const std::size_t n = payload[1];
        if (payload.size() < 2 + n) return fail();
        pd = payload.subspan(2, n);
    }
    // The last byte is the status, so at least one must be there before it is split off.
    if (pd.empty()) return fail();
    return {f[4], Bytes(pd.begin(), pd.end() - 1), pd.back()};
}

// ---- data-storage transfers ----

Bytes ds_command(long long port, long long cmd) {
    const std::array<uint8_t, 1> p{byte_field(cmd, "data storage command")};
    return frame(code::DS_COMMAND, port, p);
}
Bytes ds_upload(long long port) { return frame(code::DS_UPLOAD, port); }
Bytes ds_download(long long port) { return frame(code::DS_DOWNLOAD, port); }

Chunk decode_upload_chunk(ByteSpan t) {
    const std::array<uint8_t, 1> accept{code::DS_UPLOAD};
    const Split s = split(t, accept, true);
    // The payload of a refused reply starts at the code byte, so the message shows the received
    // code.
    if (!s.accepted) throw DriverError("Failed to read data storage chunk: " + hex(s.payload, " "));
    return decode_chunk_payload(s.payload);
}

Chunk decode_chunk_payload(ByteSpan payload) {
    Chunk c;
    // Returns the default chunk: final, index -1, no data. Upload::add turns that into a count of
    // 0, which is a completed, empty upload.
    if (payload.size() <= 1) return c;
    const std::size_t length = read_le(payload, 1, 2);
    // Signed on purpose: a two-byte payload gives -1, which fails the test below, where an
    // unsigned value would wrap to a huge number and pass.
    const long long have = static_cast<long long>(payload.size()) - 3;
    if (have < static_cast<long long>(length))
        throw DriverError("Wrong data storage length: " + std::to_string(have) + "/" + std::to_string(length) +
                          " Bytes");
    // The low seven bits are the chunk number and the top bit marks the last chunk, so 0x83 is
    // chunk 3 and final.
    c.index = payload[0] & 0x7F;
    c.final = (payload[0] & 0x80) != 0;
    c.length = length;
    c.payload.assign(payload.begin(), payload.end());
    return c;
}

// Chunks may come in a different order: final chunk 2 sets the count to 3, and the upload
// completes once three chunks are stored. Until a final chunk arrives the count stays -1. A
// repeated index replaces the earlier data.
bool Upload::add(const Chunk& c) {
    if (c.length > 0) {
        ByteSpan d = c.data();
        chunks[c.index] = Bytes(d.begin(), d.end());
    }
    if (c.final) count = c.index + 1;
    return count >= 0 && static_cast<std::size_t>(count) <= chunks.size();
}

std::size_t download_chunk_size(ByteSpan payload) {
    if (payload.size() < 3) throw DriverError("Invalid data storage download reply: " + hex(payload, " "));
    // Byte 0 is not evaluated; the size follows it with the low byte first, so 00 01 in bytes 1
    // and 2 means 256.
    const std::size_t size = read_le(payload, 1, 2);
    if (size == 0) throw DriverError("Invalid data storage chunk size: 0");
    return size;
}

std::vector<ChunkPlan> plan_download(std::size_t n, std::size_t chunkSize) {
    if (chunkSize == 0) throw DriverError("Invalid data storage chunk size: 0");
    // Rounds up, and an empty image still gets one chunk, because the last chunk carries the end
    // mark.
    const std::size_t total = n == 0 ? 1 : (n + chunkSize - 1) / chunkSize;
    // The chunk number has seven bits beside the end mark, so the highest last chunk is 0x80 + 127
    // = 0xFF.
    if (total > 128)
        throw DriverError("Data storage too large: " + std::to_string(n) + " Bytes need " + std::to_string(total) +
                          " chunks of " + std::to_string(chunkSize) + " Bytes, at most 128");
    const std::size_t full = total - 1;
    std::vector<ChunkPlan> plan;
    for (std::size_t i = 0; i < full; ++i) plan.push_back({static_cast<uint8_t>(i), i * chunkSize, chunkSize});
    // The last chunk takes the remainder: 500 bytes in chunks of 200 give number 0 at offset 0,
    // number 1 at offset 200, and 0x82 at offset 400 with 100 bytes.
    plan.push_back({static_cast<uint8_t>(0x80 + full), full * chunkSize, n - full * chunkSize});
    return plan;
}

// ---- data-storage image ----

uint16_t crc16(ByteSpan data, uint16_t start) {
    // A CRC with polynomial 0x1021, computed a byte at a time by shifts instead of a table. From
    // start 0, the byte 01 gives 0x1000 ^ 0x20 ^ 0x01 = 0x1021. Empty data returns the start
    // value.
    uint32_t crc = start;
    for (uint8_t b : data) {
        // The previous round's shifts leave bits above 16 in the wider variable; they must go
        // before crc >> 8 can give the high byte.
        crc &= 0xFFFF;
        uint32_t t = (crc >> 8) ^ b;
        t ^= t >> 4;
        crc = (crc << 8) ^ (t << 12) ^ (t << 5) ^ t;
    }
    return static_cast<uint16_t>(crc & 0xFFFF);
}

DsRecord decode_ds_image(long long count, const std::map<long long, Bytes>& chunks, bool v3) {
    // A count of 0 is what an empty upload ends with, so it gives the empty record rather than an
    // error.
    if (count <= 0) return {};
    Bytes image;
    for (long long i = 0; i < count; ++i) {
        // Lookup by number joins the chunks in image order, and a gap stops the decoding instead
        // of shifting the later bytes.
        auto it = chunks.find(i);
        if (it == chunks.end()) throw DriverError("Missing data storage chunk: " + std::to_string(i));
        image.insert(image.end(), it->second.begin(), it->second.end());
    }
    return decode_ds_image(image, v3);
}

DsRecord decode_ds_image(ByteSpan image, bool v3) {
    const long long L = static_cast<long long>(image.size());
    // Both layouts start with the checksum. Without v3, the length is at 2, the IDs at 4 and the
    // objects at 15; v3 inserts three header bytes after the checksum and one more filler byte
    // before the objects.
    const std::size_t lenOff = v3 ? 5 : 2, listOff = v3 ? 19 : 15, idOff = v3 ? 7 : 4;
    // The v3 length counts only the object list, the other one everything after the checksum. The
    // arithmetic is signed, so an image shorter than the fixed part gives a negative number and a
    // mismatch.
    const long long expected = v3 ? L - 19 : L - 2;
    const long long lenField = static_cast<long long>(read_le(image, lenOff, 2));
    if (expected != lenField)
        throw DriverError("Wrong data storage size: " + std::to_string(expected) + "/" + std::to_string(lenField));
    DsRecord r;
    r.chksum = static_cast<uint32_t>(read_be(image, idOff, 4));
    r.vid = static_cast<uint32_t>(read_be(image, idOff + 4, 2));
    r.did = static_cast<uint32_t>(read_be(image, idOff + 6, 3));
    // Leaves before the checksum and header tests, so blank images do not fail on them. A fresh
    // record is returned, which drops the values already read into r.
    if (lenField == 0 || r.vid == 0) return {};
    const uint16_t stored = static_cast<uint16_t>(read_le(image, 0, 2));
    // The checksum covers the image from the length field on, so the three v3 header bytes are
    // outside it and are compared separately.
    const ByteSpan covered = image.size() > lenOff ? image.subspan(lenOff) : ByteSpan{};
    if (crc16(covered, v3 ? 0x0000 : 0xFFFF) != stored)
        throw DriverError(std::string("Data storage check failed. Please contact developer! V3 = ") +
                          (v3 ? "True" : "False") + ", data: " + hex(image, " "));
    if (v3 && !(image.size() >= 5 && image[2] == 0x41 && image[3] == 0x1F && image[4] == 0x01))
        throw DriverError("Data storage unknown header. Please contact developer! data: " + hex(image, " "));
    r.empty = false;
    const ByteSpan list = image.size() > listOff ? image.subspan(listOff) : ByteSpan{};
    const std::size_t size = list.size();
    std::size_t i = 0;
    while (i < size) {
        long long index = list[i];
        if (i + 1 < size) index = v3 ? (list[i] << 8) | list[i + 1] : (list[i + 1] << 8) | list[i];
        // Index 0 ends the list, so zero padding after the last object is not decoded.
        if (index == 0) break;
        // The length byte must exist before it is read, and the object's data must fit before it
        // is copied. Without v3, 10 00 00 02 41 42 is index 16, subindex 0, data 41 42, and the
        // loop moves on by 6.
        if (i + 3 >= size || i + 4 + list[i + 3] > size) {
            const std::size_t next = i + 3 < size ? i + 4 + list[i + 3] : i + 4;
            throw DriverError("Data storage too short: " + std::to_string(static_cast<long long>(size) - 3) + "/" +
                              std::to_string(next) + " Bytes");
        }
        const std::size_t m = list[i + 3];
        r.objects.push_back({index, list[i + 2], Bytes(list.begin() + i + 4, list.begin() + i + 4 + m)});
        i += 4 + m;
    }
    return r;
}

// Writes the layout that decode_ds_image reads, so offsets, byte order and checksum range must
// change in both together. Objects are written as given, without sorting or merging.
Bytes encode_ds_image(long long vid, long long did, long long chksum, const std::vector<DsObject>& objects,
                      bool v3) {
    const uint32_t v = field(vid, 16, "vid"), d = field(did, 32, "did"), c = field(chksum, 32, "chksum");
    Bytes list;
    for (const DsObject& o : objects) {
        const uint32_t index = field(o.index, 16, "index");
        const uint8_t sub = byte_field(o.subindex, "subindex");
        const uint8_t m = byte_field(static_cast<long long>(o.data.size()), "data length");
        if (v3) put_be(list, index, 2);
        else put_le16(list, index);
        list.push_back(sub);
        list.push_back(m);
        list.insert(list.end(), o.data.begin(), o.data.end());
    }
    const long long listLen = static_cast<long long>(list.size());
    // The 13 covers the length field itself, the checksum value, the vendor and device IDs and two
    // filler bytes: 2 + 4 + 2 + 3 + 2. In v3 an empty object list gives length 0, which decodes as
    // the empty record.
    const uint32_t lenField = field(v3 ? listLen : listLen + 13, 16, "data storage length");
    Bytes body;
    if (v3) body = {0x41, 0x1F, 0x01};
    put_le16(body, lenField);
    put_be(body, c, 4);
    put_be(body, v, 2);
    put_be(body, d & 0xFFFFFF, 3);
    // With the two checksum bytes placed in front at the end, this filler makes the objects start
    // at 19 for v3 and at 15 otherwise.
    body.insert(body.end(), v3 ? 3 : 2, 0);
    body.insert(body.end(), list.begin(), list.end());
    // Computed last, once the body is complete. For v3 it skips the three header bytes, matching
    // the range checked when decoding.
    const uint16_t crc = crc16(ByteSpan(body).subspan(v3 ? 3 : 0), v3 ? 0x0000 : 0xFFFF);
    Bytes out;
    out.reserve(body.size() + 2);
    put_le16(out, crc);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

Bytes ds_chunk(long long port, long long cnt, ByteSpan data) {
    // The limit is 65535 less five header bytes and the three bytes of number and length, so
    // neither 16-bit length can overflow.
    if (data.size() > 65527) throw FieldError("chunk data out of range: " + std::to_string(data.size()));
    Bytes p;
    // Takes the number as plan_download made it, with the end mark already in the top bit.
    p.push_back(byte_field(cnt, "chunk"));
    put_le16(p, static_cast<uint32_t>(data.size()));
    p.insert(p.end(), data.begin(), data.end());
    return frame(code::DS_CHUNK, port, p);
}

}  // namespace tv::tmg
