#pragma once
// The version-1 page table: for every field id and batch, where the field's page of that
// batch begins and how many values it holds. On disk it is one run of 16-byte cells
// (signed 64-bit position, signed 64-bit length), field-major, over the field ids
// [min, max] and the batches [0, num_batches); a pair without a page is two zeros. The
// bounds are not stored: the writer derives them from its schema and the table, the reader
// from the schema (`page_field_id_range`) and the Metadata.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>

#include "vimra-core/deep_size.h"
#include "vimra-core/error.h"
#include "vimra-core/schema.h"
#include "vimra-io/object_writer.h"
#include "vimra-io/reader.h"

namespace vimra::datafile::v1 {

struct PageTableEntry {
  uint64_t position = 0;
  // Values of the page, not bytes.
  uint64_t length = 0;
  bool operator==(const PageTableEntry&) const = default;
};

// The largest page table a writer writes: a reader loads the table whole.
inline constexpr uint64_t kMaxPageTableBytes = uint64_t{1} << 31;

class PageTable {
 public:
  using Batches = std::map<int32_t, PageTableEntry>;

  // Records an entry, replacing one already recorded for the pair.
  void set(int32_t field_id, int32_t batch, PageTableEntry entry) { fields_[field_id][batch] = entry; }
  const PageTableEntry* get(int32_t field_id, int32_t batch) const;
  const std::map<int32_t, Batches>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

  // Writes the table from `field_id_offset` to its largest field id at the writer's
  // position and returns that position. InvalidInput "empty page table",
  // "field_id_offset {} is greater than the minimum field_id {}", a negative batch number,
  // and a table of more than kMaxPageTableBytes (field ids spanning billions).
  Result<uint64_t> write(io::Writer& writer, int32_t field_id_offset) const;

  // The table at `position` over [min_field_id, max_field_id] and `num_batches` batches,
  // every cell an entry (zero cells included). `Internal` "max_field_id {} is less than
  // min_field_id {}". CorruptFile for a table that would run into the file's footer, or a
  // cell whose position or length is negative or whose position lies past the file.
  static Result<PageTable> load(const io::ReaderRef& reader, uint64_t position, int32_t min_field_id,
                                int32_t max_field_id, int32_t num_batches);

  // The bytes the maps hold beyond the table itself: 28 per field id, 23 per entry.
  size_t owned_footprint() const;
  size_t deep_size_of_children(DeepSizeContext&) const { return owned_footprint(); }
  bool operator==(const PageTable&) const = default;

 private:
  std::map<int32_t, Batches> fields_;
};

// The field ids a version-1 file of this schema has pages for, as the page table's range:
// from the schema's smallest field id to the largest id of a field that has pages (not a
// struct, and not inside a fixed-size list, whose items share their list's page). Nothing
// for a schema without such a field.
std::optional<std::pair<int32_t, int32_t>> page_field_id_range(const Schema& schema);

// The same for the fields of a data file: `schema` narrowed to `file_field_ids`.
std::optional<std::pair<int32_t, int32_t>> page_field_id_range(const Schema& schema,
                                                               const std::vector<int32_t>& file_field_ids);

}  // namespace vimra::datafile::v1
