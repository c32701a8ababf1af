// The encoding layer's in-memory block of column values: one variant per physical shape,
// independent of the Arrow types the values came from or will become. Blocks that are to be
// encoded carry statistics (computed once, right after construction) that the encoders read
// to choose an encoding.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "platform/arrow/array.h"
#include "platform/arrow/array_data.h"
#include "vimra-core/error.h"
#include "vimra-encoding/vimra_buffer.h"

namespace vimra::encoding {

enum class Stat : uint8_t {
  BitWidth,
  DataSize,
  Cardinality,
  FixedSize,
  NullCount,
  MaxLength,
  RunCount,
  BytePositionEntropy,
};
std::string_view stat_name(Stat s);

// The statistics of one block: a shared map, behind a read-write lock, from kind to a
// shared UInt64 array. Copies of the handle share the map.
class BlockInfo {
 public:
  struct State {
    mutable std::shared_mutex mu;
    std::unordered_map<Stat, arrow::ArrayRef> map;
  };
  // A new handle on an empty map.
  static BlockInfo create() { return BlockInfo(std::make_shared<State>()); }
  BlockInfo() : BlockInfo(std::make_shared<State>()) {}

  State& state() const { return *s_; }
  bool empty() const;
  bool same_as(const BlockInfo& o) const { return s_ == o.s_; }
  std::string debug_string() const;

 private:
  explicit BlockInfo(std::shared_ptr<State> s) : s_(std::move(s)) {}
  std::shared_ptr<State> s_;
};

struct DataBlock;

struct EmptyBlock {};

struct ConstantDataBlock {
  VimraBuffer data;
  uint64_t num_values = 0;
};

struct AllNullDataBlock {
  uint64_t num_values = 0;
};

struct NullableDataBlock {
  std::unique_ptr<DataBlock> data;
  VimraBuffer nulls;
  BlockInfo block_info;
};

struct FixedWidthDataBlock {
  VimraBuffer data;
  uint64_t bits_per_value = 0;
  uint64_t num_values = 0;
  BlockInfo block_info;
};

struct FixedSizeListBlock {
  std::unique_ptr<DataBlock> child;
  uint64_t dimension = 0;
};

struct VariableWidthBlock {
  VimraBuffer data;
  VimraBuffer offsets;
  uint8_t bits_per_offset = 32;
  uint64_t num_values = 0;
  BlockInfo block_info;
};

struct OpaqueBlock {
  std::vector<VimraBuffer> buffers;
  uint64_t num_values = 0;
  BlockInfo block_info;
};

struct StructDataBlock {
  std::vector<DataBlock> children;
  BlockInfo block_info;
  std::optional<arrow::NullBuffer> validity;
};

struct DictionaryDataBlock {
  FixedWidthDataBlock indices;
  std::unique_ptr<DataBlock> dictionary;
};

struct DataBlock {
  using Variant = std::variant<EmptyBlock, ConstantDataBlock, AllNullDataBlock, NullableDataBlock,
                               FixedWidthDataBlock, FixedSizeListBlock, VariableWidthBlock, OpaqueBlock,
                               StructDataBlock, DictionaryDataBlock>;
  Variant v;

  DataBlock() : v(EmptyBlock{}) {}
  template <typename T>
    requires(!std::is_same_v<std::decay_t<T>, DataBlock>)
  DataBlock(T&& payload) : v(std::forward<T>(payload)) {}  // NOLINT: implicit by design
  DataBlock(DataBlock&&) noexcept = default;
  DataBlock& operator=(DataBlock&&) noexcept = default;

  template <typename T>
  bool is() const { return std::holds_alternative<T>(v); }
  template <typename T>
  T& as() { return std::get<T>(v); }
  template <typename T>
  const T& as() const { return std::get<T>(v); }
  template <typename T>
  T* get_if() { return std::get_if<T>(&v); }
  template <typename T>
  const T* get_if() const { return std::get_if<T>(&v); }

  // "Empty", "Constant", "AllNull", "Nullable", "FixedWidth", "FixedSizeList",
  // "VariableWidth", "Opaque", "Struct" or "Dictionary".
  std::string_view name() const;
  std::string debug_string() const;

  // Bytes the values occupy. A struct's is the sum of its children's, a dictionary's that of
  // its indices plus its dictionary.
  uint64_t data_size() const;
  // A fixed-size list of dimension 0 and a struct without children hold 0 values.
  uint64_t num_values() const;

  // Fills the statistics (once, right after construction; struct children first).
  Status compute_stat();
  // A statistic as a shared UInt64 array, or nothing when the block has none of that kind.
  std::optional<arrow::ArrayRef> get_stat(Stat stat) const;

  // A second block over the same bytes: every owned buffer of this block becomes shared in
  // place (nothing is copied), statistics handles are shared, counts copied.
  DataBlock borrow_and_clone();
  // A copy sharing every buffer, for a block whose buffers are all borrowed; a block holding
  // an owned buffer fails with Internal "try_clone called on an owned buffer".
  Result<DataBlock> try_clone() const;

  // The block's buffers in page order, consuming it: the order in which the array encoders
  // number a page's buffers.
  std::vector<VimraBuffer> into_buffers() &&;

  // One block from the Arrow arrays of one column (all of the first array's type) with
  // `num_values` their total length; statistics are computed.
  static Result<DataBlock> from_arrays(const std::vector<arrow::ArrayRef>& arrays, uint64_t num_values);
  static Result<DataBlock> from_single_array(arrow::ArrayRef array);
};

// Nested fixed-size lists over fixed-width values as one fixed-width block of wider values;
// nothing when a level carries validity.
Result<std::optional<FixedWidthDataBlock>> flatten_fixed_width(FixedSizeListBlock list);

// Arrow array data of `type` from a block, consuming it. The layout is always checked against
// the type (buffer sizes, offset width and bounds, dictionary keys), since decoders hand in
// blocks made from file bytes; `validate` adds Arrow's full validation (UTF-8 included).
Result<arrow::ArrayData> to_arrow_data(DataBlock block, const arrow::DataTypeRef& type, bool validate);

// Statistics helpers for the encoders: the first value of a statistic, if present.
std::optional<uint64_t> first_stat_value(const DataBlock& block, Stat stat);

}  // namespace vimra::encoding
