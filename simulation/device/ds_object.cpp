#include "simulation/device/ds_object.hpp"

#include "common/errors.hpp"

namespace tv::sim {

namespace {

void put_u16(Bytes& out, long v) {
    out.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    out.push_back(static_cast<uint8_t>(v & 0xFF));
}

}  // namespace

std::optional<DsLists> build_ds_lists(const std::vector<DsEntry>& entries, const std::vector<long>& list_indexes) {
    DsLists lists;
    Bytes* current = &lists.first;
    size_t count = 0;
    size_t opened = 0;
    for (const DsEntry& e : entries) {
        if (e.index < 0 || e.index > 0xFFFF || e.subindex < 0 || e.subindex > 0xFF)
            throw Error("ValueError", "data-storage entry out of range: index " + std::to_string(e.index) +
                                          ", subindex " + std::to_string(e.subindex));
        if (++count > kDsEntriesPerList) {
            if (list_indexes.empty()) return std::nullopt;
            long next = opened < list_indexes.size()
                            ? list_indexes[opened]
                            : list_indexes.back() + static_cast<long>(opened + 1 - list_indexes.size());
            if (next < 0 || next > 0xFFFF)
                throw Error("ValueError", "data-storage list index out of range: " + std::to_string(next));
            ++opened;
            put_u16(*current, next);
            lists.further.emplace_back(next, Bytes{});
            current = &lists.further.back().second;
            count -= kDsEntriesPerList;
        }
        put_u16(*current, e.index);
        current->push_back(static_cast<uint8_t>(e.subindex));
    }
    put_u16(*current, 0);
    return lists;
}

bool patch_ds_checksum(Bytes& object, uint32_t checksum) {
    if (object.size() < kDsHeaderSize) return false;
    for (int k = 0; k < 4; ++k) object[6 + k] = static_cast<uint8_t>(checksum >> (24 - 8 * k));
    return true;
}

}  // namespace tv::sim
