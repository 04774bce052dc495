#include "vendors/turck/turck_codec.hpp"

#include <algorithm>

namespace tv::turck {

namespace {

unsigned le(ByteSpan b, std::size_t from, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = 0; i < n && from + i < b.size(); ++i) v |= static_cast<unsigned>(b[from + i]) << (8 * i);
    return v;
}

unsigned be(ByteSpan b, std::size_t from, std::size_t n) {
    unsigned v = 0;
    for (std::size_t i = 0; i < n && from + i < b.size(); ++i) v = (v << 8) | b[from + i];
    return v;
}

}  // namespace

namespace {

// The CRC of each byte value, one byte at a time instead of one bit.
constexpr std::array<uint16_t, 256> crc_table() {
    std::array<uint16_t, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
        uint16_t c = static_cast<uint16_t>(v);
        for (int i = 0; i < 8; ++i) c = (c & 1) ? static_cast<uint16_t>((c >> 1) ^ 0x8408) : static_cast<uint16_t>(c >> 1);
        t[v] = c;
    }
    return t;
}

constexpr std::array<uint16_t, 256> CRC_TABLE = crc_table();

}  // namespace

uint16_t crc(ByteSpan data) {
    uint16_t c = 0xFFFF;
    for (uint8_t b : data) c = static_cast<uint16_t>((c >> 8) ^ CRC_TABLE[(c ^ b) & 0xFF]);
    return c;
}

Bytes request(uint8_t idx, ByteSpan gom, uint8_t port, ByteSpan data) {
    // Written in place: the frame's length is known before its first byte.
    auto put16 = [](uint8_t* at, std::size_t v) {
        at[0] = static_cast<uint8_t>(v & 0xFF);
        at[1] = static_cast<uint8_t>((v >> 8) & 0xFF);
    };
    Bytes out(gom.empty() ? 7 : 12 + gom.size() + data.size());
    uint8_t* p = out.data();
    *p++ = START;
    *p++ = idx;
    if (gom.empty()) {
        *p++ = 0x01;
        *p++ = 0x00;
        *p++ = 0x00;
    } else {
        const std::size_t dlen = data.empty() ? 1 : data.size();
        *p++ = 0x09;
        put16(p, data.empty() ? 8 : data.size() + 8);
        p += 2;
        p = std::copy(gom.begin(), gom.end(), p);
        *p++ = 0x00;
        *p++ = port;
        *p++ = 0x00;
        put16(p, dlen);
        p += 2;
        p = std::copy(data.begin(), data.end(), p);
    }
    const std::size_t body = static_cast<std::size_t>(p - out.data());
    put16(p, crc(ByteSpan(out.data(), body)));
    return out;
}

ReplyCheck check_reply(uint8_t idx, ByteSpan reply, bool has_gom) {
    ReplyCheck r;
    if (reply.size() < 7) {
        r.fault = ReplyFault::Underrun;
        return r;
    }
    if (reply[0] != START || reply[1] != idx || reply[2] != (has_gom ? OBJECT_REPLY : INDEX_REPLY)) {
        r.fault = ReplyFault::Invalid;
        return r;
    }
    r.dlen = le(reply, 3, 2);
    if (reply.size() != r.dlen + 7) {
        r.fault = ReplyFault::Length;
        return r;
    }
    r.expected = crc(reply.first(reply.size() - 2));
    if (le(reply, reply.size() - 2, 2) != r.expected) r.fault = ReplyFault::Checksum;
    return r;
}

std::optional<std::size_t> frame_length(ByteSpan buffer) {
    if (buffer.empty()) return 0;
    if (buffer[0] != START) return std::nullopt;
    if (buffer.size() < 3) return 0;
    if (buffer[2] != OBJECT_REPLY && buffer[2] != INDEX_REPLY) return std::nullopt;
    if (buffer.size() < 5) return 0;
    const std::size_t dlen = le(buffer, 3, 2);
    if (dlen > MAX_PAYLOAD) return std::nullopt;
    return dlen + 7;
}

ByteSpan cut_text(ByteSpan data) {
    for (std::size_t i = 0; i < data.size(); ++i)
        if (data[i] == 0) return data.first(i);
    return data;
}

std::string dotted(ByteSpan data) {
    std::string s;
    for (std::size_t i = data.size(); i-- > 0;) {
        s += std::to_string(data[i]);
        if (i) s += '.';
    }
    return s;
}

// ---- port records ----

PortRecordView decode_record(ByteSpan record) {
    if (record.size() < 3) throw OutOfRange("index out of range");
    PortRecordView v;
    const uint8_t b0 = record[0], b2 = record[2];
    v.mode_code = b0 & 0x0F;
    v.insp_code = b0 & 0x03;
    v.ds_code = (b0 >> 4) & 0x03;
    v.quick = (b0 & 0x40) != 0;
    v.iol10 = (b2 & 0x01) != 0;
    v.diag_pd = (b2 & 0x02) == 0;
    v.diag_off = (b2 >> 2) & 0x03;
    v.map_in = (b2 >> 4) & 0x03;
    v.map_out = (b2 >> 6) & 0x03;
    v.vid = le(record, 8, 2);
    v.did = le(record, 10, 3);
    return v;
}

long long mode_of_code(int code) {
    if (code == 4) return mode::SIO_INPUT;
    if (code == 8) return mode::SIO_PARAM_INPUT;
    return mode::OPERATE;
}

long long insp_of_code(int code) {
    static const long long levels[] = {insp::NO_CHECK, insp::FAMILY_COMPATIBLE, insp::COMPATIBLE, insp::IDENTICAL};
    return levels[code & 3];
}

long long ds_of_code(int code) {
    static const long long settings[] = {dscfg::UPLOAD_DOWNLOAD, dscfg::DOWNLOAD, dscfg::UPLOAD, dscfg::DISABLED};
    return settings[code & 3];
}

std::optional<int> encode_record(Bytes& record, const RecordEdit& edit) {
    const PortRecordView now = decode_record(record);
    if (edit.mode || edit.ds || edit.insp) {
        const long long m = edit.mode ? *edit.mode : mode_of_code(now.mode_code);
        int code = 0;
        if (m == mode::OPERATE) {
            const long long level = edit.insp ? *edit.insp : insp_of_code(now.insp_code);
            switch (level) {
                case insp::NO_CHECK: code = 0; break;
                case insp::FAMILY_COMPATIBLE: code = 1; break;
                case insp::COMPATIBLE: code = 2; break;
                case insp::IDENTICAL: code = 3; break;
                default: throw MissingKey(std::to_string(level));
            }
        } else if (m == mode::SIO_INPUT) {
            code = 4;
        } else if (m == mode::SIO_PARAM_INPUT) {
            code = 8;
        } else {
            throw NotSupported("Turck only supports OPERATE, SIO_INPUT and SIO_PARAM_INPUT for pin 4 mode");
        }
        const long long ds = edit.ds ? *edit.ds : ds_of_code(now.ds_code);
        int dcode = 0;
        switch (ds) {
            case dscfg::UPLOAD_DOWNLOAD: dcode = 0; break;
            case dscfg::DOWNLOAD: dcode = 1; break;
            case dscfg::UPLOAD: dcode = 2; break;
            case dscfg::DISABLED: dcode = 3; break;
            default: throw NotSupported("Turck does not support ENABLED data storage mode");
        }
        record[0] = static_cast<uint8_t>((record[0] & 0xC0) | code | (dcode << 4));
    }
    std::optional<int> direction;
    if (edit.dio) {
        if (*edit.dio == dio::INPUT)
            direction = 0;
        else if (*edit.dio == dio::OUTPUT)
            direction = 2;
        else
            throw NotSupported("Turck only supports DI/DO for DIO port mode");
    }
    if (edit.iol10) record[2] = static_cast<uint8_t>((record[2] & 0xFE) | (*edit.iol10 ? 1 : 0));
    auto put = [&](std::size_t at, long long v, int n, long long max) {
        if (v < 0 || v > max) throw Overflow("int too big to convert");
        if (record.size() < at + n) record.resize(at + n, 0);
        for (int i = 0; i < n; ++i) record[at + i] = static_cast<uint8_t>((v >> (8 * i)) & 0xFF);
    };
    if (edit.vid) put(8, *edit.vid, 2, 0xFFFF);
    if (edit.did) put(10, *edit.did, 3, 0xFFFFFF);
    return direction;
}

// ---- ISDU ----

Bytes isdu_request(long long port, long long index, long long subidx, uint8_t id) {
    if (port + 1 < 0 || port + 1 > 255) throw Overflow("port out of range");
    if (index < 0 || index > 0xFFFF) throw Overflow("index out of range");
    if (subidx < 0 || subidx > 0xFF) throw Overflow("subindex out of range");
    return Bytes{0x08, static_cast<uint8_t>(port + 1), 0xFE, 0x4A, id, static_cast<uint8_t>(index >> 8),
                 static_cast<uint8_t>(index & 0xFF), static_cast<uint8_t>(subidx)};
}

IsduVerdict judge_isdu(ByteSpan a, long long port, long long index, long long subidx) {
    IsduVerdict v;
    if (a.size() < 8 || a[0] != 0x08 || a[2] != 0xFE || a[3] != 0x4A) return v;
    const long long rport = a[1], ridx = be(a, 5, 2);
    const bool match = rport == port + 1 && ridx == index;
    if (!match) {
        if (a[4] != 0 && rport == 0 && ridx == 0xFFFF && a.size() >= 10) {
            v.kind = IsduKind::GeneralError;
            v.code = static_cast<uint16_t>(be(a, 8, 2));
        }
        return v;
    }
    if (a[4] != 0) {
        if (a.size() < 12) return v;
        v.kind = IsduKind::Error;
        v.code = static_cast<uint16_t>(be(a, 10, 2));
        return v;
    }
    if (a[7] != subidx) {
        v.kind = IsduKind::SubIndex;
        v.code = 0x8012;
        return v;
    }
    v.kind = IsduKind::Value;
    return v;
}

// ---- process-data images ----

Bytes out_slot(ByteSpan d) {
    Bytes out;
    out.reserve(std::max<std::size_t>(32, d.size() + 1));
    for (std::size_t x = 0; x < d.size(); x += 2) {
        out.push_back(x + 1 < d.size() ? d[x + 1] : 0x00);
        out.push_back(d[x]);
    }
    if (out.size() < 32) out.resize(32, 0x00);
    return out;
}

// ---- event history ----

History parse_history(ByteSpan r) {
    History h;
    const std::size_t ring = le(r, 0, 2), flagged = le(r, 2, 2);
    const std::size_t slots = r.size() >= 12 ? (r.size() - 4) / 8 : 0;
    h.entries.reserve(slots);
    for (std::size_t p = 0; p < slots; ++p) {
        std::size_t slot = p + ring;
        if (slot >= slots) slot -= slots;
        const std::size_t at = 4 + 8 * slot;
        if (at + 4 >= r.size()) throw OutOfRange("index out of range");
        const std::size_t end = std::min(r.size(), at + 8);
        HistoryEntry e;
        e.port = (r[at + 4] & 0x0F) - 1;
        e.flagged = p + flagged >= slots;
        e.raw.assign(r.begin() + at, r.begin() + at + 4);
        e.raw.insert(e.raw.end(), r.begin() + at + 5, r.begin() + end);
        h.entries.push_back(std::move(e));
    }
    return h;
}

std::vector<ActiveEvent> parse_active(ByteSpan r) {
    std::vector<ActiveEvent> out;
    for (std::size_t a = 2; a < r.size(); a += 4) {
        if (a + 1 >= r.size()) throw OutOfRange("index out of range");
        const int q = r[a];
        out.push_back({r[a + 1] & 0x0F, q & 7, (q >> 3) & 1, (q >> 4) & 3, (q >> 6) & 3,
                       static_cast<int>(be(r, a + 2, std::min<std::size_t>(2, r.size() - (a + 2))))});
    }
    return out;
}

// ---- port identification ----

Ident parse_ident(ByteSpan r) {
    if (r.size() < 28) throw OutOfRange("index out of range");
    Ident id;
    id.vid = be(r, 0, 2);
    id.did = be(r, 3, 3);
    ByteSpan serial = cut_text(r.subspan(8, 16));
    id.serial.assign(serial.begin(), serial.end());
    id.cycle = r[27];
    return id;
}

}  // namespace tv::turck
