#pragma once
// Training and writing a bitmap index. The index is one file, "bitmap_page_lookup.vimra":
// one row per distinct value of the column, "keys" (the value, null for the null rows) and
// "bitmaps" (Binary: the value's rows as a serialized row-id set), in no particular order.

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/scalar.h"
#include "vimra-core/row_id_tree_map.h"
#include "vimra-index/common/index_store.h"
#include "vimra-index/scalar/training_source.h"

namespace vimra::index {

inline constexpr const char* kBitmapLookupFile = "bitmap_page_lookup.vimra";

// A batch of a bitmap or postings file holds less than this many bytes of serialized sets
// (a set longer than that goes alone in its batch): 2^31 - 2^20, inside the 32-bit offsets
// of Binary with a margin.
inline constexpr uint64_t kMaxSetBytesPerBatch = (uint64_t{1} << 31) - (uint64_t{1} << 20);

// The rows of each distinct value of one column while a bitmap index is trained, updated
// or rewritten. Two values are one key when the SQL engine's scalars are equal: floats by
// their bits (so 0.0 and -0.0 are two keys), and all nulls are one key, the null key.
class BitmapValueMap {
 public:
  explicit BitmapValueMap(arrow::DataTypeRef value_type);

  const arrow::DataTypeRef& value_type() const { return value_type_; }
  size_t size() const { return entries_.size() + (has_null_ ? 1 : 0); }

  // Adds row i of `values` with row id `ids[i]`, for every row.
  Status add(const arrow::Array& values, std::span<const uint64_t> ids);
  // Unites `rows` into the set of `key` (a null key: the null rows).
  Status insert(const sql::ScalarValue& key, RowIdTreeMap rows);
  // Takes `ids` out of every set, but a fragment a set holds whole stays whole; a key whose
  // set empties stays.
  void remove_all(const RowIdTreeMap& ids);
  // Adds every key and set of `other` to this map.
  Status merge(BitmapValueMap other);

  struct Entry {
    sql::ScalarValue key;  // the null of the value type for the null rows
    RowIdTreeMap rows;
  };
  // Every key with its set, the map left empty.
  std::vector<Entry> take_entries();

 private:
  struct Slot {
    sql::ScalarValue key;
    RowIdTreeMap rows;
    std::vector<uint64_t> pending;  // ids not yet in `rows`
  };
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
  };
  Slot& slot_for(const arrow::Array& values, int64_t row, bool& ok);
  static void settle(Slot& s);

  arrow::DataTypeRef value_type_;
  // Keys by the bytes that tell one value from another.
  std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> by_bytes_;
  std::vector<Slot> entries_;
  bool has_null_ = false;
  Slot null_;
  std::string scratch_;
};

// The file's batch: "keys" and "bitmaps" under the arrays' types, both nullable. Arrays of
// different lengths are an Arrow error.
Result<arrow::RecordBatch> make_bitmap_lookup_batch(const arrow::ArrayRef& keys, const arrow::ArrayRef& bitmaps);

// Writes `map` as "bitmap_page_lookup.vimra" into `store`: one row per key, batches cut so
// that the sets of one batch stay below `max_batch_bytes` (a set alone may pass it, a set
// of 2^31 bytes or more is InvalidInput).
Status write_bitmap_index(BitmapValueMap map, const IndexStore& store,
                          uint64_t max_batch_bytes = kMaxSetBytesPerBatch);

// Adds the (value, row id) rows of `stream` to `map` and writes it into `store`. When
// `replaced` is set, the ids of the stream leave the sets `map` already had first (a row
// that comes again with another value is not kept under its old one).
Status train_bitmap_from_stream(sql::SendableRecordBatchStream stream, BitmapValueMap map, const IndexStore& store,
                                bool replaced = false);

// Trains a bitmap index over the source's unordered chunks of 4096 rows.
Status train_bitmap_index(TrainingSource&& source, const IndexStore& store);

}  // namespace vimra::index
