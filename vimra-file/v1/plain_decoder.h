#pragma once
// Reading plain pages of version-1 files back: the whole page, a range of rows, or the rows
// a selection names. A row list is cut into runs of nearby rows, each read with one range
// request, up to the reader's I/O parallelism of runs in flight, and the picked rows are
// joined in list order.

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/objstore/bytes.h"
#include "vimra-core/error.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-io/reader.h"

namespace vimra::datafile::v1 {

// The types a plain page (and a fixed-size list's items) may have.
bool is_fixed_stride(const arrow::DataType& type);

// An array of `len` rows of `type` over `block`, the first row `offset` values (bits, for
// Boolean) into it. Shared when the block is aligned for the type, else copied.
// `Internal` for a type whose layout is not one buffer; `InvalidInput` for a block shorter
// than the rows.
Result<arrow::ArrayRef> array_from_page_bytes(const arrow::DataTypeRef& type, const objstore::Bytes& block, int64_t len,
                                              int64_t offset);

// Half-open runs [p, q) of positions in a row list, each fetched with one read: a
// row joins the run when it follows its predecessor, or when its byte offset lies at most
// `block_size` bytes after the run's first row.
std::vector<std::pair<size_t, size_t>> plan_take_runs(std::span<const uint32_t> rows, uint64_t width,
                                                      uint64_t block_size);

class PlainDecoder {
 public:
  PlainDecoder(io::ReaderRef reader, arrow::DataTypeRef data_type, uint64_t position, uint64_t length)
      : reader_(std::move(reader)), data_type_(std::move(data_type)), position_(position), length_(length) {}

  // Rows [start, end); empty when start >= end. IO "PlainDecoder: request([{}..{}]) out of
  // range: [0..{}]" past the page's rows.
  Result<arrow::ArrayRef> read_range(uint64_t start, uint64_t end) const;
  Result<arrow::ArrayRef> decode() const { return read_range(0, length_); }
  // The rows the selection names; `Ranges` is not served.
  Result<arrow::ArrayRef> take(const io::ReadBatchParams& params) const;
  // One row per listed row number, in list order. Callers list rows in ascending order
  // (repeats allowed); each run is read from its first to its last row, so a row below its
  // run's first is an `Arrow` overflow error and one above its last an `Arrow` error too.
  Result<arrow::ArrayRef> take_indices(const arrow::UInt32Array& rows) const;
  // The Boolean page's form of take_indices: runs are blocks of 8 × block size rows.
  Result<arrow::ArrayRef> take_boolean(const arrow::UInt32Array& rows) const;

  const arrow::DataTypeRef& data_type() const { return data_type_; }
  uint64_t length() const { return length_; }

 private:
  Result<arrow::ArrayRef> read_runs(const arrow::UInt32Array& rows, const std::vector<std::pair<size_t, size_t>>& runs) const;

  io::ReaderRef reader_;
  arrow::DataTypeRef data_type_;
  uint64_t position_;
  uint64_t length_;
};

// The selected rows of a plain page of a fixed-stride type. `Schema` "{type} is not a fixed
// stride type" for another type, before anything is read.
Result<arrow::ArrayRef> read_fixed_stride_page(const io::ReaderRef& reader, const arrow::DataTypeRef& type,
                                               uint64_t position, uint64_t length, const io::ReadBatchParams& params);

// InvalidInput unless the row numbers ascend (repeats allowed) and hold no nulls.
Status check_sorted_rows(const arrow::UInt32Array& rows);

}  // namespace vimra::datafile::v1
