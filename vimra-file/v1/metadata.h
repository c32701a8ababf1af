#pragma once
// The version-1 data file's Metadata record in memory, and its reading from a file.
//
// A version-1 file ends in a 16-byte footer: the position of the framed Metadata message
// (u64), the version pair 0.2 (two u16) and the magic "VIMR". The record says how the
// rows are cut into batches (`batch_offsets`), where the page table and the page
// statistics are, and where the file keeps its own schema.

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "vimra-core/cache.h"
#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-file/file.pb.h"
#include "vimra-io/reader.h"

namespace vimra::datafile::v1 {

// Footer of a version-1 file: position, version pair, magic.
inline constexpr uint64_t kFooterSize = 16;
inline constexpr uint16_t kMajorVersion = 0;
inline constexpr uint16_t kMinorVersion = 2;

struct StatisticsMetadata {
  // Named by the decimal field ids of the data fields, each a struct of "null_count",
  // "min_value" and "max_value"; ids numbered from 0 in pre-order.
  Schema schema;
  // The statistics schema's field ids, pre-order: the columns of its page table.
  std::vector<int32_t> fields;
  uint64_t page_table_position = 0;

  bool operator==(const StatisticsMetadata&) const = default;
};

struct Metadata {
  // 0, then the running row count after each batch.
  std::vector<int32_t> batch_offsets;
  uint64_t page_table_position = 0;
  // Where the file stores its schema as a framed Manifest record.
  std::optional<uint64_t> manifest_position;
  std::optional<StatisticsMetadata> statistics;

  // A stored 0 reads as no manifest position; statistics are kept as stored, whatever field
  // ids they list. `Schema` when the statistics schema cannot be built.
  static Result<Metadata> from_proto(vimra::file::Metadata&& message);
  vimra::file::Metadata to_proto() const;

  uint32_t num_batches() const { return batch_offsets.empty() ? 0 : static_cast<uint32_t>(batch_offsets.size() - 1); }
  uint64_t num_rows() const { return batch_offsets.empty() ? 0 : static_cast<uint64_t>(batch_offsets.back()); }
  // Rows of batch `batch`; 0 past the last batch.
  uint64_t rows_in_batch(uint64_t batch) const;

  // The row range [start, end) of the whole file as (batch, range within the batch) pairs,
  // in batch order; empty batches in front of `start` are skipped. IO "Range {}..{} is out
  // of bounds {}" when `end` passes the file's last row.
  Result<std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>>> split_row_range(uint64_t start,
                                                                                        uint64_t end) const;

  // CorruptFile (naming `path`) unless the batch offsets start at 0, never decrease and no
  // position lies past `file_size`.
  Status check(uint64_t file_size, std::string_view path) const;

  size_t deep_size_of_children(DeepSizeContext& ctx) const;
  bool operator==(const Metadata&) const = default;
};

using MetadataRef = std::shared_ptr<const Metadata>;

// The file's Metadata: one size query and one read of the file's last block when the record
// lies there (the usual case), one or two more reads otherwise. The footer must carry the
// magic "VIMR" (its version pair is not looked at here). With a cache the record is read once per file
// and shared (key: the file's path).
Result<MetadataRef> read_file_metadata(const io::ReaderRef& reader, const VimraCache* cache);

}  // namespace vimra::datafile::v1
