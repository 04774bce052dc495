// The data-storage object of index 3: its index lists and its parameter checksum field.
#pragma once

#include "simulation/device/bit_field.hpp"

#include <optional>
#include <utility>
#include <vector>

namespace tv::sim {

struct DsEntry {
    long index;
    long subindex;
};

// The index lists in storage order: the first belongs to index 3, each further one to its own index.
struct DsLists {
    Bytes first;
    std::vector<std::pair<long, Bytes>> further;
};

constexpr size_t kDsEntriesPerList = 70;
constexpr size_t kDsHeaderSize = 10;

// Splits the entries into lists of at most 70, chained by the indexes of `list_indexes` and then
// by the consecutive indexes after its last one. Nothing when more than one list is needed and
// `list_indexes` is empty. Indexes and subindexes must fit 16 and 8 bits.
std::optional<DsLists> build_ds_lists(const std::vector<DsEntry>& entries, const std::vector<long>& list_indexes);

// Writes `checksum` into bytes 6 to 9 of a stored data-storage object; false when it is too short.
bool patch_ds_checksum(Bytes& object, uint32_t checksum);

}  // namespace tv::sim
