// Format 2.0 pages on the read side: a page scheduler turns row ranges of one page into
// byte-range reads, and the page decoder it yields turns the loaded bytes into data blocks.
//
// Rows given to a page scheduler are relative to the page's first row; the decoder numbers
// the scheduled rows 0, 1, 2, ... over the ranges in order (its row window).
#pragma once

#include <cstdint>
#include <memory>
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

class PageScheduler {
 public:
  virtual ~PageScheduler() = default;
  virtual std::string debug_string() const = 0;
  // Submits every read of the page (nested schedulers' included) before returning, all
  // with `priority`. The ranges lie within the page's rows.
  virtual PendingPageDecoder schedule_ranges(std::span<const RowRange> ranges, const EncodingsIoRef& io,
                                             uint64_t priority) const = 0;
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

// The scheduler of one page's encoding for a column of `data_type`. `num_values` is the
// number of values the node describes (the page's rows, times the dimension under a
// fixed-size list): every buffer is checked to hold them before anything is read.
Result<PageSchedulerRef> create_primitive_page_scheduler(const ::vimra::encodings::ArrayEncoding& encoding,
                                                         const arrow::DataTypeRef& data_type, uint64_t num_values,
                                                         const PageBuffers& buffers);

}  // namespace vimra::encoding
