#pragma once
// Row hashing and row interning over Arrow columns, shared by grouping, distinct counting
// and hash joins. Rows are equal as arrow::rows_equal says (two nulls equal, floats by
// their bits); hashes agree with that equality.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/sql/error.h"

namespace sql::ops {

// Mixes the hash of every row of `col` into `hashes` (one entry per row, same length).
// Nested types other than dictionaries hash to a constant: still correct, only slower.
void hash_column(const arrow::Array& col, std::vector<uint64_t>& hashes);
// Hashes of the rows of the columns taken together (all of equal length).
std::vector<uint64_t> hash_rows(const std::vector<arrow::ArrayRef>& cols, int64_t rows);

// Row i is null in some column (logical nulls, so dictionary values count).
std::vector<bool> rows_with_null(const std::vector<arrow::ArrayRef>& cols, int64_t rows);

// Gives every distinct row of a fixed list of column types a dense id 0, 1, 2, ... in the
// order rows are first seen. Keeps one copy of each distinct row.
class RowInterner {
 public:
  RowInterner() = default;

  // The id of each row of `cols` in `ids` (resized to the row count). Ids at or beyond the
  // size before the call are new.
  Result<void> intern(const std::vector<arrow::ArrayRef>& cols, int64_t rows, std::vector<uint32_t>& ids);
  size_t size() const { return loc_.size(); }
  // Bytes held: the table and every kept column set.
  size_t memory_size() const;
  // One array per column holding the distinct rows in id order; nothing when no column
  // was ever seen.
  Result<std::vector<arrow::ArrayRef>> columns() const;

 private:
  Result<void> compact();
  void grow_table();

  struct Entry {
    uint64_t hash = 0;
    uint32_t id = 0;
    bool used = false;
  };
  std::vector<Entry> table_;
  // Where each id's row is kept: a column set and a row in it.
  std::vector<std::pair<uint32_t, uint32_t>> loc_;
  std::vector<std::vector<arrow::ArrayRef>> sets_;
};

}  // namespace sql::ops
