#pragma once
// Reading binary pages of version-1 files back (layout in binary_encoder.h). Nothing marks
// a null on disk: a decoder made for a nullable field reads an empty value as null.
//
// A take reads the positions of every row from its first to its last row in one request,
// then the values chunk by chunk: rows close together share one read, a run of
// consecutive rows is always one read, and up to the reader's I/O parallelism of chunk
// reads are in flight.

#include <cstdint>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-core/error.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-io/reader.h"

namespace vimra::datafile::v1 {

// Selected rows that share one value read, rebased by the take's first row.
struct TakeChunk {
  arrow::ArrayRef indices;  // UInt32, a view of the rebased row list
  bool contiguous = false;  // every row is its predecessor plus one
};

// A row that does not follow its predecessor starts a new chunk when its value begins more
// than this many bytes after the chunk's first value.
inline constexpr int64_t kTakeChunkSpan = 65536;

// The chunks of a take: `positions` (entry k belongs to row first + k) and the take's
// ascending, non-empty row list. A repeated row never counts as following its predecessor.
Result<std::vector<TakeChunk>> chunk_take_indices(const arrow::Int64Array& positions, const arrow::UInt32Array& indices);

// One page's part of a take spread over pages: where its positions begin, its values, and
// its selected rows (ascending, repeats allowed).
struct PageRows {
  uint64_t position = 0;
  uint64_t length = 0;
  std::span<const uint32_t> rows;
};

// The selected rows of every page, page after page, as one array of the binary `type`:
// per page one read of its positions and one per chunk of values, as BinaryDecoder::take
// reads them (with the same checks), one after another on the calling thread and with no
// array in between. For takes of a few rows from each of many pages, where arrays per page
// would cost more than the reads. IO "Unsupported binary type: {type}" for another type.
Result<arrow::ArrayRef> take_binary_rows(io::Reader& reader, const arrow::DataTypeRef& type, bool nullable,
                                         std::span<const PageRows> pages);

// One decoder per page read; the instances differ in result type and offset width.
template <typename O, bool IsUtf8>
class BinaryDecoder {
 public:
  BinaryDecoder(io::ReaderRef reader, uint64_t position, uint64_t length, bool nullable)
      : reader_(std::move(reader)), position_(position), length_(length), nullable_(nullable) {}

  Result<arrow::ArrayRef> get(const io::ReadBatchParams& params) const;
  Result<arrow::ArrayRef> decode() const { return read_row_range(0, length_); }
  // The listed rows, in list order; the list must ascend (InvalidInput otherwise).
  Result<arrow::ArrayRef> take(const arrow::UInt32Array& indices) const;

 private:
  Result<arrow::ArrayRef> read_row_range(uint64_t start, uint64_t end) const;
  Result<std::shared_ptr<const arrow::Int64Array>> read_positions(uint64_t start, uint64_t end) const;
  Result<arrow::ArrayRef> read_value_range(const arrow::Int64Array& positions, uint64_t r, uint64_t s,
                                           bool nullable) const;

  io::ReaderRef reader_;
  uint64_t position_;
  uint64_t length_;
  bool nullable_;
};

using BinaryPageDecoder = BinaryDecoder<int32_t, false>;
using LargeBinaryPageDecoder = BinaryDecoder<int64_t, false>;
using Utf8PageDecoder = BinaryDecoder<int32_t, true>;
using LargeUtf8PageDecoder = BinaryDecoder<int64_t, true>;

// The selected rows of a binary page of `type` (Binary, LargeBinary, Utf8 or LargeUtf8).
// IO "Unsupported binary type: {type}" for another type, before anything is read.
Result<arrow::ArrayRef> read_binary_page(const io::ReaderRef& reader, const arrow::DataTypeRef& type, bool nullable,
                                         uint64_t position, uint64_t length, const io::ReadBatchParams& params);

}  // namespace vimra::datafile::v1
