#include "vendors/nubix/nubix_ip_wire.hpp"

#include "vendors/nubix/nubix_codec.hpp"

namespace tv::nubix::ip_wire {

ByteSpan data_field(ByteSpan d) {
    if (d.size() < MIN_EVENT) return {};
    const std::size_t n = d[4];
    const std::size_t have = d.size() - MIN_EVENT;
    return d.subspan(MIN_EVENT, n < have ? n : have);
}

bool is_discovery_answer(ByteSpan d) { return d.size() == 1 && d[0] == 0x30; }

Action classify(ByteSpan d, Sender sender, const Expect& expect) {
    if (sender == Sender::Foreign) return Action::DropForeign;
    if (d.empty()) return Action::DropShort;
    const uint8_t kind = d[0];
    if (is_event_frame(d)) return event_whole(d) ? Action::Event : Action::DropShort;
    if (kind == 3 && !(sender == Sender::Awaited && expect.command == STREAM_REQUEST)) {
        if (d.size() < MIN_EVENT) return Action::DropShort;
        return Action::ProcessData;
    }
    if (sender == Sender::Opened) return Action::DropOther;
    if (expect.command == STREAM_REQUEST) return Action::Taken;
    if (is_discovery_answer(d)) return Action::DropDiscovery;
    if (!expect.command) return Action::DropUnasked;
    if (d.size() < MIN_REPLY) return Action::DropShort;
    if (kind != *expect.command) return Action::DropEcho;
    IsduIds ids;
    if (expect.isdu) {
        const int index = d[3] | (d[4] << 8);
        if (index != expect.index || d[5] != expect.subindex) return Action::DropIsdu;
        ids = {expect.index, expect.subindex};
    }
    // A value cut short is no value: only the master-information texts are taken as far as they go.
    if (!answers(d, kind, expect.isdu ? &ids : nullptr, true)) return Action::DropCut;
    return Action::Reply;
}

Thinning thin(long long discard, long long sample_ms) {
    if (discard > 0) return {false, discard - 1};
    const long long next = sample_ms / 250 - 1;
    return {true, next > 0 ? next : 0};
}

std::string hex_number(long long v) {
    static const char digits[] = "0123456789abcdef";
    std::string s;
    const bool neg = v < 0;
    unsigned long long u = neg ? 0ULL - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
    do {
        s.insert(s.begin(), digits[u & 0xF]);
        u >>= 4;
    } while (u);
    return (neg ? "-0x" : "0x") + s;
}

Bytes discovery_request() {
    Bytes b(20);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(0xFF - i);
    return b;
}

}  // namespace tv::nubix::ip_wire
