#pragma once
// The stored form of a row-id sequence: protobuf bytes of vimra.table.RowIdSequence.

#include <cstdint>
#include <span>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-table/row_id_sequence.h"

namespace vimra::table_format {

std::vector<uint8_t> write_row_ids(const RowIdSequence& sequence);

// Every segment read is checked so that no operation on it can leave its arrays:
// ranges run forwards, holes are ascending and inside their range, a bitmap covers its
// range, and base + offset stays below 2^64. A failure is InvalidInput (IO for bytes
// that are no message at all).
Result<RowIdSequence> read_row_ids(std::span<const uint8_t> bytes);

}  // namespace vimra::table_format
