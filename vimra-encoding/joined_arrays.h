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

// Room for the decoded values of the pages of one batch, one page's after the other's in
// one pooled block, so the batch's join finds them adjoining and shares them instead of
// copying. Installed on the decoding thread for its life; a decoder that finds one takes
// its output from it. The block is sized from the first page's values per row with a
// quarter to spare; a page that does not fit gets a block of its own.
class BatchOutputArena {
 public:
  explicit BatchOutputArena(uint64_t batch_rows);
  ~BatchOutputArena();
  BatchOutputArena(const BatchOutputArena&) = delete;
  BatchOutputArena& operator=(const BatchOutputArena&) = delete;

  // The arena installed on this thread, or null.
  static BatchOutputArena* current();
  // Writable room for `size` bytes of the values of `rows` rows.
  uint8_t* take(size_t size, uint64_t rows);
  // The bytes of the last take as a buffer; write them all before.
  arrow::Buffer last() const;

 private:
  objstore::Bytes block_;  // written only through take's room, before last() hands it out
  size_t used_ = 0;
  size_t last_at_ = 0, last_len_ = 0;
  uint64_t rows_left_;
  BatchOutputArena* outer_;
};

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
