// Joins row ranges of decoded blocks of one shape into one block, copying each byte once.
// Page decode tasks use it for a page's values and to resolve dictionary indices. The blocks
// come from file bytes, so every range and shape is checked: CorruptFile, never a stop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "vimra-core/error.h"
#include "vimra-core/file_origin.h"
#include "vimra-encoding/data_block.h"

namespace vimra::encoding {

class TypedBlockBuilder {
 public:
  virtual ~TypedBlockBuilder() = default;
  virtual std::string debug_string() const = 0;
  // A block of another shape, or rows it does not hold, is CorruptFile naming `origin`.
  virtual Status append(const DataBlock& block, uint64_t start, uint64_t end, const FileOrigin& origin) = 0;
  virtual DataBlock finish() && = 0;
};

// A builder for the shape of `block`, sized from `estimated_size_bytes`; NotSupported for the
// shapes that have none (Empty, Constant, AllNull, Opaque, Dictionary).
// `estimated_items` (0: unknown) sizes the offsets of variable-width values.
Result<std::unique_ptr<TypedBlockBuilder>> make_block_builder(const DataBlock& block, const FileOrigin& origin,
                                                              uint64_t estimated_size_bytes, uint64_t estimated_items = 0);

class DataBlockBuilder {
 public:
  // `origin` is the file and column of the blocks joined: what a damaged one's error names.
  DataBlockBuilder(FileOrigin origin, uint64_t estimated_size_bytes, uint64_t estimated_items = 0)
      : origin_(std::move(origin)), estimated_size_bytes_(estimated_size_bytes), estimated_items_(estimated_items) {}
  // Rows [start, end) of `block`; the first block fixes the shape of all later ones.
  Status append(const DataBlock& block, uint64_t start, uint64_t end);
  // At least one append must have happened.
  Result<DataBlock> finish() &&;

 private:
  FileOrigin origin_;
  uint64_t estimated_size_bytes_;
  uint64_t estimated_items_;
  std::unique_ptr<TypedBlockBuilder> builder_;
};

}  // namespace vimra::encoding
