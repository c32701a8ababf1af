// Reads of a format 2.0 file image held in memory whose projected columns all keep their rows
// as plain values: fixed-width ones (vectors, ids, times), or strings and bytes as plain end
// positions beside their plain bytes (paths, texts). A batch's column is a view of the image's
// bytes, or one copy where the batch's rows lie in several places; a string column's offsets
// are made from its end positions. The scheduled read would build a job, its decoders,
// futures and a channel per read only to hand out the same values; for a file of a few rows
// (a small fragment) that set-up is most of the read.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/datatype.h"
#include "platform/arrow/field.h"
#include "platform/objstore/bytes.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-core/file_origin.h"
#include "vimra-core/row_range.h"
#include "vimra-encoding/read_batch_task.h"

namespace vimra::encoding {
class SimpleStructScheduler;
class EncodingsIo;
}

namespace vimra::encoding::v2_0 {

// The least and the greatest of a column's values, as views of where they are kept.
struct StringBoundsView {
  std::string_view least;
  std::string_view greatest;
};

class PlainViewPlan : public std::enable_shared_from_this<PlainViewPlan> {
 public:
  // The plan of a scheduler tree's reads; none when a column of the tree is neither one plain
  // fixed-width column nor one plain string or bytes column (nested, nullable, compressed,
  // encoded otherwise).
  static std::shared_ptr<const PlainViewPlan> of(const SimpleStructScheduler& root);

  // The batches of `ranges` (ascending, none empty), `batch_size` rows each (the last the
  // rest), as the scheduled read cuts them. None when a range passes the columns' rows or
  // the image is shorter than the pages, and when a string column's rows hold a null or end
  // positions that decrease or pass the page's bytes: the scheduled read then reads or
  // reports it.
  std::optional<ReadTaskStream> read(const objstore::Bytes& image, std::vector<RowRange> ranges,
                                     uint32_t batch_size) const;

  // The bytes of column `column`'s rows in `ranges` (ascending, none empty), in row order, as
  // views of `image` appended to `out` (adjacent ones as one): what read's batch would hold,
  // for a caller that copies the rows straight to where it wants them. False, with `out` as
  // it was, when the column is not there or holds strings, a range passes the rows or the
  // image is shorter than the pages.
  bool column_pieces(const objstore::Bytes& image, const std::vector<RowRange>& ranges, size_t column,
                     std::vector<std::span<const uint8_t>>& out) const;
  // The same for a string or bytes column: its rows' bytes as views appended to `pieces`
  // (adjacent ones as one), and the end of each row's bytes within them, counted from the
  // first row's start, appended to `ends`. False, with both as they were, when the column is
  // not there or holds no strings, a range passes the rows, the image is shorter than the
  // pages, or the rows are not what read hands out (a null, end positions that decrease or
  // pass their page's bytes, more bytes than 32-bit offsets reach): the scheduled read then
  // reads or reports them.
  bool string_pieces(const objstore::Bytes& image, const std::vector<RowRange>& ranges, size_t column,
                     std::vector<uint64_t>& ends, std::vector<std::span<const uint8_t>>& pieces) const;
  // The least and the greatest value of string or bytes column `column`, compared byte by
  // byte, over every row of the image; none under string_pieces' conditions, for a column of
  // no rows, and when the rows hold more than kMaxBoundedBytes in all (a text, not a name).
  struct StringBounds {
    std::string least;
    std::string greatest;
  };
  static constexpr uint64_t kMaxBoundedBytes = 64 * 1024;
  std::optional<StringBounds> string_bounds(const objstore::Bytes& image, size_t column) const;
  // `rows` (any order, repeats allowed) as batches of `batch_size` rows each (the last the
  // rest), in that order, every row's bytes read by `io` straight into its batch's values:
  // a run of rows side by side in the file as one range. A string column's rows are read as
  // the scheduled read reads them (the runs' end positions, then the bytes they span), and
  // are the strings read hands out. For an `io` whose reads complete at once (a take of a
  // few rows read on the calling thread). None when `io` is not such, a row passes the
  // columns' rows, a read fails, or a string column's rows are not what read hands out (a
  // null, end positions that decrease or pass the page's bytes, more bytes than its offsets
  // reach): the scheduled read then reads them and reports what it finds.
  std::optional<std::vector<arrow::RecordBatch>> take(EncodingsIo& io, std::span<const uint64_t> rows,
                                                      uint32_t batch_size, uint64_t priority) const;
  // The columns' fields, in column order.
  const arrow::SchemaRef& schema() const { return schema_; }
  size_t num_columns() const { return columns_.size(); }
  // Whether a column holds strings.
  bool holds_strings() const { return strings_; }
  // Whether column `column` (below num_columns) holds strings or bytes.
  bool column_holds_strings(size_t column) const { return columns_[column].strings; }

  struct Page {
    uint64_t first_row = 0;
    uint64_t num_rows = 0;
    uint64_t offset = 0;  // of the values; of the end positions in a string column
    // A string column's: where its bytes start, how many there are, and the lift of a null's
    // end position.
    uint64_t bytes_offset = 0;
    uint64_t num_bytes = 0;
    uint64_t null_adjustment = 0;
  };
  struct Column {
    arrow::DataTypeRef type;
    uint64_t row_bytes = 0;  // 8 (one end position) in a string column
    uint64_t value_bytes = 0;
    bool strings = false;
    bool large_offsets = false;
    std::vector<Page> pages;  // by first row, none empty
  };

  // The image's bytes through the checked reader, naming the file.
  ByteCursor cursor_over(const objstore::Bytes& image) const { return ByteCursor(image, origin_); }

 private:
  FileOrigin origin_{""};
  std::vector<Column> columns_;
  arrow::SchemaRef schema_;
  uint64_t num_rows_ = 0;
  // Whether a column holds strings: those only the read hands out.
  bool strings_ = false;
  // One past the last byte any page names.
  uint64_t bytes_end_ = 0;
};

// `values` (one buffer of `rows` fixed-width values) as an array of `type`: fixed-size lists, at
// any depth, over their items.
arrow::ArrayData nest_plain_values(const arrow::DataTypeRef& type, int64_t rows, arrow::Buffer values);

}  // namespace vimra::encoding::v2_0
