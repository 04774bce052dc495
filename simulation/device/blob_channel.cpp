#include "simulation/device/blob_channel.hpp"

#include <algorithm>
#include <cstdlib>

namespace tv::sim {

namespace {

void put_u32(Bytes& out, unsigned long long v) {
    for (int k = 3; k >= 0; --k) out.push_back(static_cast<uint8_t>((v >> (8 * k)) & 0xFF));
}

constexpr long long kDefaultMaxSizeId1 = 4000000;
constexpr long long kDefaultMaxSize = 100000;

}  // namespace

Bytes BlobChannel::stored(int bid) const {
    auto it = data.find(std::abs(bid));
    return it == data.end() ? Bytes{} : it->second;
}

void BlobChannel::set_stored(int bid, Bytes bytes) { data[std::abs(bid)] = std::move(bytes); }

Bytes& BlobChannel::slot() { return data[std::abs(id)]; }

void BlobChannel::advance() { state = state >= 17 ? 2 : state + 1; }

BlobChannel::Reply BlobChannel::read(const BlobHooks& hooks) {
    Reply r;
    if (id == 0) return {{}, kNotReady};
    if (state == 1) {
        if (id < 0) {
            r.bytes.push_back(0x10);
            put_u32(r.bytes, stored(id).size());
        } else {
            auto it = max_size.find(id);
            long long size = it != max_size.end() ? it->second : (id == 1 ? kDefaultMaxSizeId1 : kDefaultMaxSize);
            r.bytes.push_back(0x11);
            put_u32(r.bytes, static_cast<unsigned long long>(size));
            r.bytes.push_back(static_cast<uint8_t>(max_isdu));
        }
        state = 2;
        return r;
    }
    if (state >= 2 && state <= 17) {
        if (id > 0) return {{}, kNotReady};
        static const Bytes kEmpty;
        auto it = data.find(std::abs(id));
        const Bytes& blob = it == data.end() ? kEmpty : it->second;
        const long size = static_cast<long>(blob.size());
        const long begin = std::min(pointer, size);
        const long end = pointer + max_isdu - 1;
        if (chunk_duration != 0) hooks.pause(chunk_duration);
        if (end >= size) {
            r.bytes.push_back(0x30);
            r.bytes.insert(r.bytes.end(), blob.begin() + begin, blob.end());
            state = 18;
        } else {
            r.bytes.push_back(static_cast<uint8_t>(0x20 + state - 2));
            r.bytes.insert(r.bytes.end(), blob.begin() + begin, blob.begin() + std::max(begin, end));
            advance();
            pointer += max_isdu - 1;
        }
        return r;
    }
    if (state == 18) {
        uint32_t sum = hooks.checksum(stored(id));
        r.bytes.push_back(0x40);
        put_u32(r.bytes, sum);
        return r;
    }
    return {{}, kNotReady};
}

int BlobChannel::write(std::span<const uint8_t> req, const BlobHooks& hooks) {
    const long n = static_cast<long>(req.size());
    const int first = n > 0 ? req[0] : -1;
    if (n == 1 && first == 0xF0) {
        if (id == 0) return kRefused;
        state = 0;
        id = 0;
        return 0;
    }
    if (n == 3 && first == 0xF1) {
        if (id != 0) return kBusy;
        int bid = (req[1] << 8) | req[2];
        if (bid >= 0x8000) bid -= 0x10000;
        if (!hooks.id_allowed(bid)) return kRefused;
        id = bid;
        state = 1;
        pointer = 0;
        if (bid > 0) data[bid].clear();
        return 0;
    }
    if (n == 1 && first == 0xF2) {
        if (state != 18) return kRefused;
        id = 0;
        state = 0;
        return 0;
    }
    const bool segment_phase = state >= 2 && state <= 17;
    // Segments belong to downloads; an upload (negative id) takes none.
    if (segment_phase && id > 0 && n == max_isdu && first >= 0x20 && first <= 0x2F) {
        const int counter = first & 0x0F;
        if (chunk_duration != 0) hooks.pause(chunk_duration);
        Bytes& blob = slot();
        if (counter == state - 2) {
            blob.insert(blob.end(), req.begin() + 1, req.end());
            advance();
            return 0;
        }
        const int previous = state == 2 ? 15 : state - 3;
        const size_t len = static_cast<size_t>(n - 1);
        if (!blob.empty() && counter == previous && blob.size() >= len) {
            std::copy(req.begin() + 1, req.end(), blob.end() - static_cast<long>(len));
            return 0;
        }
        return kRefused;
    }
    if (segment_phase && id > 0 && n <= max_isdu && first == 0x30) {
        Bytes& blob = slot();
        blob.insert(blob.end(), req.begin() + 1, req.end());
        state = 19;
        return 0;
    }
    if (state == 19 && n == 5 && first == 0x40) {
        uint32_t given = (uint32_t(req[1]) << 24) | (uint32_t(req[2]) << 16) | (uint32_t(req[3]) << 8) | req[4];
        if (given != hooks.checksum(stored(id))) return kInvalid;
        state = 18;
        return 0;
    }
    return kInvalid;
}

}  // namespace tv::sim
