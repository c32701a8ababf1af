#pragma once
// The column joins of the filtered read: a run's batches, or its fragments' rows straight
// from their held file images, joined into one batch whose fixed-width values lie in blocks of
// the read buffer pool; a fragment's rows as a batch over its held image; and the scored
// parts of a piece joined as they come.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/objstore/bytes.h"
#include "vimra-core/error.h"
#include "vimra/exec/filtered_read_planning.h"
#include "vimra/reader/fragment_reader.h"

namespace vimra {

// A run's batches (at least one, of one schema) as one: columns of fixed-width values, or
// fixed-size lists of them, without nulls are joined into blocks of the read buffer pool;
// any other column as the generic concat joins it.
Result<arrow::RecordBatch> join_run_batches(const std::vector<arrow::RecordBatch>& parts);

// The fragments' rows copied straight from their file images into one batch, as the batches
// of read_ranges_in_place joined by join_run_batches would hold them: each value is copied
// once, and no batch is built per fragment. `plans` are the fragments' own, in their order.
// None when a fragment's rows are not what the schema holds; those take the decoding road.
std::optional<arrow::RecordBatch> join_plain_rows(const FragmentReader::PlainRows& fragments,
                                                  const arrow::SchemaRef& schema,
                                                  std::span<const FragmentReadPlan> plans);

// Fragment `f`'s rows of a run as a batch over its held image, as join_plain_rows would
// hold them for that fragment alone: each value column a view of its one piece of the image
// (`keep` holds the image), copied only when the piece does not start aligned for its
// values; row ids or addresses written out. None when a column's rows are not one piece of
// exactly their values.
std::optional<arrow::RecordBatch> plain_rows_in_place(const FragmentReader::PlainRows& fragments, size_t f,
                                                      const std::shared_ptr<const void>& keep,
                                                      const arrow::SchemaRef& schema, const FragmentReadPlan& plan);

// The scored parts of one piece joined into one batch as they come. Columns of fixed-width
// values, or fixed-size lists of them, without nulls go into one block of the read buffer
// pool each; any other column (or one of a part with nulls) is kept and joined by the
// generic concat at the end. The widest such column's block is lent to each part's read
// (BlockPool::Lend), so that the read lands where the joined batch keeps it and nothing is
// copied; the other columns' values are copied.
class ScoredPartJoiner {
 public:
  ScoredPartJoiner(arrow::SchemaRef schema, int64_t max_rows);

  // The rows of a part are best a multiple of this: each part's place in the lent column then
  // starts as aligned as a block does.
  int64_t row_step() const;

  // The place the next part's `rows` rows of the widest flat column go, lent to that part's
  // read; none when there is no such column or the place is not aligned as a block's start.
  std::optional<objstore::MutableBytes> lend(int64_t rows);

  // False when the part's schema is not the joined one. `lend_taken`: whether the place lent
  // to the part's read was taken, by that read or by anything else on its thread.
  bool add(const arrow::RecordBatch& part, bool lend_taken);

  int64_t rows() const { return rows_; }

  Result<arrow::RecordBatch> finish();

 private:
  struct Column {
    arrow::DataTypeRef type;
    bool flat = false;
    int64_t width = 0;  // bytes per value
    int64_t values_per_row = 1;
    objstore::Bytes whole;  // max_rows_ rows, while flat
    uint8_t* base = nullptr;
    int64_t rows = 0;                     // rows in `whole`
    std::vector<arrow::ArrayRef> arrays;  // once not flat: the arrays to join
    size_t bytes(int64_t n) const { return static_cast<size_t>(n * values_per_row * width); }
  };

  // The first value of the array's `n` rows, when the array is of the column's flat kind,
  // has no nulls and holds them in its buffer; none otherwise.
  const uint8_t* values_of(const Column& col, const arrow::Array& a, int64_t n) const;
  bool copy_into(Column& col, const arrow::Array& a, int64_t n);
  bool lies_in_place(Column& col, const arrow::Array& a, int64_t n);

  arrow::SchemaRef schema_;
  int64_t max_rows_;
  std::vector<Column> columns_;
  std::optional<size_t> lent_;  // the widest flat column
  int64_t rows_ = 0;
};

}  // namespace vimra
