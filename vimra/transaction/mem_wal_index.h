#pragma once
// The MemWAL index: one index entry, named `kMemWalIndexName`, whose details list the
// MemWAL entries of the dataset; a MemWAL state change replaces it whole.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/rt/clock.h"
#include "vimra-core/error.h"
#include "vimra/transaction/manifest_builder.h"
#include "vimra/transaction/operation.h"

namespace vimra {

inline constexpr std::string_view kMemWalDetailsTypeUrl = "/vimra.table.MemWalIndexDetails";

// The entries an index record's details hold, in stored order. `Index` errors for missing
// or foreign details, `IO` for a type URL of another message or undecodable bytes.
Result<std::vector<MemWal>> read_mem_wal_details(IndexMetadata&& index);
// A fresh MemWAL index record over the entries, created now by the clock given.
IndexMetadata build_mem_wal_index(uint64_t dataset_version, const std::vector<MemWal>& entries,
                                  rt::Clock& clock = rt::Clock::system());
// Replaces the MemWAL record of `indices` (moved to the end) by one whose entries lost
// `removed` and gained `added` then `updated`, stamped with `committed_version`.
Status apply_mem_wal_state_change(uint64_t read_version, uint64_t committed_version,
                                  std::vector<IndexMetadata>& indices, const std::vector<MemWal>& added,
                                  const std::vector<MemWal>& updated, const std::vector<MemWal>& removed,
                                  rt::Clock& clock = rt::Clock::system());

}  // namespace vimra
