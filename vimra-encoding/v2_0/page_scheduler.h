// Format 2.0 pages on the read side: a page scheduler turns row ranges of one page into
// byte-range reads, and the page decoder it yields turns the loaded bytes into data blocks.
//
// Rows given to a page scheduler are relative to the page's first row; the decoder numbers
// the scheduled rows 0, 1, 2, ... over the ranges in order (its row window).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/arrow/datatype.h"
#include "vimra-core/error.h"
#include "vimra-core/file_origin.h"
#include "vimra-core/row_range.h"
#include "vimra-encoding/compression_config.h"
#include "vimra-encoding/data_block.h"
#include "vimra-encoding/encodings.pb.h"
#include "vimra-encoding/encodings_io.h"

namespace vimra::encoding {

class PrimitivePageDecoder {
 public:
  virtual ~PrimitivePageDecoder() = default;
  // Rows [rows_to_skip, rows_to_skip + num_rows) of the row window. Shared by concurrent
  // decode tasks: implementations are safe to call from several threads at once.
  virtual Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const = 0;
};
using PageDecoderPtr = std::unique_ptr<PrimitivePageDecoder>;
using PendingPageDecoder = Lazy<PageDecoderPtr>;

// Batch-sized blocks that a column's plainly stored values are read into where a batch
// crosses a page end: the batch then finds its values side by side in one block and is
// handed on as a view of it, so its bytes are copied once, by the read, instead of read
// into page buffers and joined again. A batch inside one page stays a view of the page's
// buffers. Rows are counted in the order the column's scheduling job hands them to its
// pages, which is the order the decode stream cuts its batches in.
class ValueLanding {
 public:
  struct Room {
    uint64_t rows;
    objstore::MutableBytes bytes;
  };

  // `batch_rows` rows per batch over `total_rows` rows in all.
  ValueLanding(uint64_t batch_rows, uint64_t total_rows) : batch_rows_(batch_rows), rows_left_(total_rows) {}

  // Whether rows of `row_bytes` each can land here: one batch of them must fit a block.
  bool accepts(uint64_t row_bytes) const;
  // Of a page's next `rows` rows, how many at its start finish a batch begun in an earlier
  // page, and how many at its end begin one that goes on in a later page: the rows worth
  // landing. They do not overlap.
  std::pair<uint64_t, uint64_t> crossing(uint64_t rows) const;
  // Room for the next `rows` rows of `row_bytes` each (accepted), cut where a batch ends.
  std::vector<Room> take(uint64_t rows, uint64_t row_bytes);
  uint64_t batch_rows() const { return batch_rows_; }
  // Rows read elsewhere: their place in the current batch's block stays unused.
  void pass(uint64_t rows);

 private:
  void advance(uint64_t rows);

  uint64_t batch_rows_;
  uint64_t rows_left_;
  uint64_t row_bytes_ = 0;
  uint64_t at_ = 0;  // rows of the current batch placed so far
  uint64_t block_rows_ = 0;
  std::shared_ptr<const objstore::Block> block_;
  uint8_t* base_ = nullptr;
};

// Where a page stores its rows as plain fixed-width values, one row after another from
// `offset` on: `row_bytes` per row, made of values `value_bytes` wide (the leaf's width,
// which decides the alignment a view of the bytes needs).
struct PlainPageLayout {
  uint64_t offset = 0;
  uint64_t row_bytes = 0;
  uint64_t value_bytes = 0;
};

// A page of strings or bytes stored as plain 64-bit end positions (one per row, a null's
// lifted by `null_adjustment`) and plain bytes, uncompressed.
struct PlainBinaryLayout {
  uint64_t ends_offset = 0;
  uint64_t bytes_offset = 0;
  uint64_t num_bytes = 0;
  uint64_t null_adjustment = 0;
};

class PageScheduler {
 public:
  virtual ~PageScheduler() = default;
  virtual std::string debug_string() const = 0;
  // Submits every read of the page (nested schedulers' included) before returning, all
  // with `priority`. The ranges lie within the page's rows.
  virtual PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                             uint64_t priority) const = 0;
  // schedule_ranges with the values read into `landing`, where this page stores them
  // plainly; `items_per_row` of its values make one of the landing's rows. Nothing where
  // it does not: then nothing was read or taken from the landing.
  virtual std::optional<PendingPageDecoder> schedule_landed(std::span<const RowRange> /*ranges*/,
                                                            const EncodingsIoRef& /*io*/, uint64_t /*priority*/,
                                                            ValueLanding& /*landing*/,
                                                            uint64_t /*items_per_row*/) const {
    return std::nullopt;
  }
  // The page's layout when its rows are plain uncompressed values without nulls, which a
  // reader holding the file's bytes can hand out as views; none for any other page. The
  // page's buffers were checked to hold its values when the scheduler was made.
  virtual std::optional<PlainPageLayout> plain_layout() const { return std::nullopt; }
  // The page's layout when it is a binary page over plain end positions and plain bytes;
  // none for any other page. Its buffers were checked as for plain_layout; the end
  // positions themselves are not.
  virtual std::optional<PlainBinaryLayout> plain_binary_layout() const { return std::nullopt; }
};
using PageSchedulerRef = std::shared_ptr<const PageScheduler>;

// Positions and sizes of the buffers a page's encoding may name.
using BufferTable = std::span<const std::pair<uint64_t, uint64_t>>;
struct PageBuffers {
  BufferTable page;
  BufferTable column;
  BufferTable file;
  // The file and column the buffers lie in: what a damaged page's error names.
  FileOrigin origin;
};

// Where a named buffer lies in the file; an unknown table or an index past it is a corrupt
// encoding.
Result<std::pair<uint64_t, uint64_t>> resolve_buffer(const ::vimra::encodings::Buffer& buffer,
                                                     const PageBuffers& buffers);

// A page encoding as its error texts name it: "ArrayEncoding { array_encoding: Some(Flat(..)) }".
std::string array_encoding_text(const ::vimra::encodings::ArrayEncoding& encoding);

// The scheduler of one page's encoding for a column of `data_type`. `num_values` is the
// number of values the node describes (the page's rows, times the dimension under a
// fixed-size list): every buffer is checked to hold them before anything is read.
Result<PageSchedulerRef> create_primitive_page_scheduler(const ::vimra::encodings::ArrayEncoding& encoding,
                                                         const arrow::DataTypeRef& data_type, uint64_t num_values,
                                                         const PageBuffers& buffers);

}  // namespace vimra::encoding
