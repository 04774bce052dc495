// The BLOB channel of a simulated device: segmented uploads and downloads through ISDU index 50.
#pragma once

#include "simulation/device/bit_field.hpp"

#include <functional>
#include <map>

namespace tv::sim {

// What the channel asks of its owner: the checksum of a BLOB, whether a BLOB id may be started,
// and a pause of the given seconds. Each may throw; the channel then changes nothing.
struct BlobHooks {
    std::function<uint32_t(std::span<const uint8_t>)> checksum;
    std::function<bool(int)> id_allowed;
    std::function<void(double)> pause;
};

class BlobChannel {
public:
    // Refusal codes (IO-Link error type).
    static constexpr int kNotReady = 0x8020;
    static constexpr int kBusy = 0x8022;
    static constexpr int kRefused = 0x8030;
    static constexpr int kInvalid = 0x8040;

    int id = 0;
    int state = 0;
    long pointer = 0;
    std::map<int, Bytes> data;       // by the magnitude of the id
    std::map<int, long long> max_size;  // by positive id
    long max_isdu = 201;
    double chunk_duration = 0.001;

    struct Reply {
        Bytes bytes;
        int error = 0;
    };

    // One read of the channel: the reply, or the refusal code.
    Reply read(const BlobHooks& hooks);
    // One request: 0, or the refusal code.
    int write(std::span<const uint8_t> request, const BlobHooks& hooks);

    Bytes stored(int bid) const;
    void set_stored(int bid, Bytes bytes);

private:
    Bytes& slot();
    void advance();
};

}  // namespace tv::sim
