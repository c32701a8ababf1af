#pragma once
// Decoded pieces of one batch joined into one array. A batch that spans pages (or read
// parts of one page) decodes to one piece per page; joining them is a copy, and the copy's
// destination comes from the process's pool of read buffers, so a scan does not fault in
// fresh memory for every batch that crosses a page.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/buffer.h"
#include "platform/objstore/bytes.h"
#include "vimra-core/error.h"

namespace vimra::encoding {

// `size` writable bytes from the read-buffer pool, frozen into an Arrow buffer by `fill`'s
// caller: the callback writes all `size` bytes.
arrow::Buffer pooled_buffer(uint64_t size, const std::function<void(uint8_t*)>& fill);

// The pieces as one buffer without a copy, when they lie one after another in one
// allocation (adjoining pages read by one read); otherwise nothing.
struct BufferPiece {
  const arrow::Buffer* source;  // the buffer the piece lies in
  std::span<const uint8_t> bytes;
};
std::optional<arrow::Buffer> adjoining_view(std::span<const BufferPiece> pieces);

// The arrays one after another, as arrow::compute::concat joins them. Fixed-width values,
// fixed-size lists of them and variable-width values without nulls are copied into a pooled
// buffer, or shared without a copy where their values adjoin in one allocation; every
// other array goes through concat. One array comes back as it is.
Result<arrow::ArrayRef> join_decoded(const std::vector<arrow::ArrayRef>& arrays);

}  // namespace vimra::encoding
