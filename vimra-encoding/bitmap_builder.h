// Joins ranges of 1-bit fixed-width blocks (bitmaps) into one bitmap block.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vimra-core/error.h"
#include "vimra-core/file_origin.h"
#include "vimra-encoding/data_block.h"

namespace vimra::encoding {

class BitmapDataBlockBuilder {
 public:
  // Room for `estimated_values` bits.
  explicit BitmapDataBlockBuilder(uint64_t estimated_values = 0) { bytes_.reserve((estimated_values + 7) / 8); }

  std::string debug_string() const { return "BitmapDataBlockBuilder"; }
  // Appends bits [start, end) of a 1-bit FixedWidth block. A source shorter than `end` bits
  // (a damaged chunk) is CorruptFile naming `origin` and leaves the bitmap as it was.
  Status append(const DataBlock& block, uint64_t start, uint64_t end, const FileOrigin& origin);
  // The bitmap as a FixedWidth block of 1 bit per value.
  DataBlock finish() &&;

  uint64_t len() const { return len_; }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t len_ = 0;
};

}  // namespace vimra::encoding
