/*
 * Carries out the common operations on a data block, a variant over the block kinds, by visiting
 * the kind held and recursing into the blocks nested in it. Sizes, counts, debug text and both
 * kinds of clone leave the tree in place, while into_buffers and flatten_fixed_width take it apart
 * and use it up. Nested blocks sit behind unique pointers or in a vector, so a clone has to build
 * each level anew. Statistics travel in a BlockInfo whose map is read here under a shared lock. In
 * most visitors the final else branch stands for the dictionary kind, so a new kind needs its own
 * branch ahead of it.
 */
#include "vimra-encoding/data_block.h"

#include <fmt/format.h>

#include "platform/arrow/primitive_array.h"

namespace vimra::encoding {

// The switch has no default label, so compilers that warn of unhandled enumerators can point out a
// missing one. The "?" is reached just for a value that matches no enumerator.
std::string_view stat_name(Stat s) {
  switch (s) {
    case Stat::BitWidth: return "BitWidth";
    case Stat::DataSize: return "DataSize";
    case Stat::Cardinality: return "Cardinality";
    case Stat::FixedSize: return "FixedSize";
    case Stat::NullCount: return "NullCount";
    case Stat::MaxLength: return "MaxLength";
    case Stat::RunCount: return "RunCount";
    case Stat::BytePositionEntropy: return "BytePositionEntropy";
  }
  return "?";
}

// The answer holds for the moment of the lock; another thread may add a statistic right after it
// is released.
bool BlockInfo::empty() const {
  std::shared_lock lock(s_->mu);
  return s_->map.empty();
}

// The shared lock is held until the text is complete, so the entries printed come from one state
// of the map.
std::string BlockInfo::debug_string() const {
  std::shared_lock lock(s_->mu);
  std::string out = "BlockInfo(RwLock { data: {";
  bool first = true;
  // A fixed order keeps the text stable.
  for (int k = 0; k <= static_cast<int>(Stat::BytePositionEntropy); ++k) {
    // The loop runs over the numeric values up to BytePositionEntropy, so a statistic numbered
    // above it would be missing from the text. Those not computed are skipped.
    auto it = s_->map.find(static_cast<Stat>(k));
    if (it == s_->map.end()) continue;
    if (!first) out += ", ";
    first = false;
    out += fmt::format("{}: {}", stat_name(it->first), it->second->debug_string());
  }
  out += "} })";
  return out;
}

std::string_view DataBlock::name() const {
  static constexpr std::string_view names[] = {"Empty",         "Constant",      "AllNull", "Nullable",
                                               "FixedWidth",    "FixedSizeList", "VariableWidth",
                                               "Opaque",        "Struct",        "Dictionary"};
  // The table is indexed by the variant's position, so its order has to follow the order of the
  // alternatives in `v`. Moving one without the other would give wrong names in error messages
  // such as those of ValueEncoder.
  return names[v.index()];
}

namespace {

// Kept apart from the visitor because a dictionary holds its indices as a bare
// FixedWidthDataBlock, whose text appears without the "FixedWidth(...)" around it.
std::string fw_debug(const FixedWidthDataBlock& b) {
  return fmt::format("FixedWidthDataBlock {{ data: {}, bits_per_value: {}, num_values: {}, block_info: {} }}",
                     b.data.debug_string(), b.bits_per_value, b.num_values, b.block_info.debug_string());
}

}  // namespace

std::string DataBlock::debug_string() const {
  return std::visit(
      [](const auto& b) -> std::string {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, EmptyBlock>) {
          return "Empty";
        } else if constexpr (std::is_same_v<T, ConstantDataBlock>) {
          return fmt::format("Constant(ConstantDataBlock {{ data: {}, num_values: {} }})", b.data.debug_string(),
                             b.num_values);
        } else if constexpr (std::is_same_v<T, AllNullDataBlock>) {
          return fmt::format("AllNull(AllNullDataBlock {{ num_values: {} }})", b.num_values);
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          return fmt::format("Nullable(NullableDataBlock {{ data: {}, nulls: {}, block_info: {} }})",
                             b.data->debug_string(), b.nulls.debug_string(), b.block_info.debug_string());
        } else if constexpr (std::is_same_v<T, FixedWidthDataBlock>) {
          return fmt::format("FixedWidth({})", fw_debug(b));
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          return fmt::format("FixedSizeList(FixedSizeListBlock {{ child: {}, dimension: {} }})",
                             b.child->debug_string(), b.dimension);
        } else if constexpr (std::is_same_v<T, VariableWidthBlock>) {
          return fmt::format(
              "VariableWidth(VariableWidthBlock {{ data: {}, offsets: {}, bits_per_offset: {}, num_values: {}, "
              "block_info: {} }})",
              b.data.debug_string(), b.offsets.debug_string(), b.bits_per_offset, b.num_values,
              b.block_info.debug_string());
        } else if constexpr (std::is_same_v<T, OpaqueBlock>) {
          std::string bufs;
          // The separator is put before each buffer but the first, so an empty list prints as [].
          for (size_t i = 0; i < b.buffers.size(); ++i) bufs += (i ? ", " : "") + b.buffers[i].debug_string();
          return fmt::format("Opaque(OpaqueBlock {{ buffers: [{}], num_values: {}, block_info: {} }})", bufs,
                             b.num_values, b.block_info.debug_string());
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          std::string kids;
          for (size_t i = 0; i < b.children.size(); ++i) kids += (i ? ", " : "") + b.children[i].debug_string();
          // The validity of a struct is summed up as its length and null count; the bits are not
          // printed.
          return fmt::format("Struct(StructDataBlock {{ children: [{}], block_info: {}, validity: {} }})", kids,
                             b.block_info.debug_string(),
                             b.validity ? fmt::format("Some(NullBuffer {{ len: {}, null_count: {} }})",
                                                      b.validity->len(), b.validity->null_count())
                                        : std::string("None"));
        } else {
          return fmt::format("Dictionary(DictionaryDataBlock {{ indices: {}, dictionary: {} }})", fw_debug(b.indices),
                             b.dictionary->debug_string());
        }
      },
      v);
}

// Works on a non-const block and has no way to fail, whereas try_clone takes a const block and may
// return an error. Both keep the kind, counts and widths, and hand on block_info where the kind
// has one.
DataBlock DataBlock::borrow_and_clone() {
  return std::visit(
      [](auto& b) -> DataBlock {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, EmptyBlock>) {
          return DataBlock(EmptyBlock{});
        } else if constexpr (std::is_same_v<T, AllNullDataBlock>) {
          return DataBlock(AllNullDataBlock{b.num_values});
        } else if constexpr (std::is_same_v<T, ConstantDataBlock>) {
          return DataBlock(ConstantDataBlock{b.data.borrow_and_clone(), b.num_values});
        } else if constexpr (std::is_same_v<T, FixedWidthDataBlock>) {
          return DataBlock(FixedWidthDataBlock{b.data.borrow_and_clone(), b.bits_per_value, b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, VariableWidthBlock>) {
          return DataBlock(VariableWidthBlock{b.data.borrow_and_clone(), b.offsets.borrow_and_clone(), b.bits_per_offset,
                                              b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, OpaqueBlock>) {
          std::vector<VimraBuffer> buffers;
          buffers.reserve(b.buffers.size());
          for (auto& buf : b.buffers) buffers.push_back(buf.borrow_and_clone());
          return DataBlock(OpaqueBlock{std::move(buffers), b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(b.data->borrow_and_clone()),
                                             b.nulls.borrow_and_clone(), b.block_info});
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(b.child->borrow_and_clone()), b.dimension});
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          StructDataBlock out;
          out.children.reserve(b.children.size());
          for (auto& c : b.children) out.children.push_back(c.borrow_and_clone());
          out.block_info = b.block_info;
          out.validity = b.validity;
          return DataBlock(std::move(out));
        } else {
          // The indices are a plain member and not a DataBlock, so they are rebuilt field by field
          // here, while the dictionary goes through the recursive call.
          FixedWidthDataBlock indices{b.indices.data.borrow_and_clone(), b.indices.bits_per_value, b.indices.num_values,
                                      b.indices.block_info};
          return DataBlock(DictionaryDataBlock{std::move(indices), std::make_unique<DataBlock>(b.dictionary->borrow_and_clone())});
        }
      },
      v);
}

Result<DataBlock> DataBlock::try_clone() const {
  // The lambda names Result<DataBlock> as its return type because the branches return a plain
  // DataBlock while VIMRA_TRY has to be able to leave with an error. The first buffer that fails
  // ends the clone, and the partial copy is dropped.
  return std::visit(
      [](const auto& b) -> Result<DataBlock> {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, EmptyBlock>) {
          return DataBlock(EmptyBlock{});
        } else if constexpr (std::is_same_v<T, AllNullDataBlock>) {
          return DataBlock(AllNullDataBlock{b.num_values});
        } else if constexpr (std::is_same_v<T, ConstantDataBlock>) {
          return DataBlock(ConstantDataBlock{VIMRA_TRY(b.data.try_clone()), b.num_values});
        } else if constexpr (std::is_same_v<T, FixedWidthDataBlock>) {
          return DataBlock(FixedWidthDataBlock{VIMRA_TRY(b.data.try_clone()), b.bits_per_value, b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, VariableWidthBlock>) {
          return DataBlock(VariableWidthBlock{VIMRA_TRY(b.data.try_clone()), VIMRA_TRY(b.offsets.try_clone()),
                                              b.bits_per_offset, b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, OpaqueBlock>) {
          std::vector<VimraBuffer> buffers;
          buffers.reserve(b.buffers.size());
          for (const auto& buf : b.buffers) buffers.push_back(VIMRA_TRY(buf.try_clone()));
          return DataBlock(OpaqueBlock{std::move(buffers), b.num_values, b.block_info});
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          return DataBlock(NullableDataBlock{std::make_unique<DataBlock>(VIMRA_TRY(b.data->try_clone())),
                                             VIMRA_TRY(b.nulls.try_clone()), b.block_info});
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          return DataBlock(FixedSizeListBlock{std::make_unique<DataBlock>(VIMRA_TRY(b.child->try_clone())), b.dimension});
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          StructDataBlock out;
          out.children.reserve(b.children.size());
          for (const auto& c : b.children) out.children.push_back(VIMRA_TRY(c.try_clone()));
          out.block_info = b.block_info;
          out.validity = b.validity;
          return DataBlock(std::move(out));
        } else {
          FixedWidthDataBlock indices{VIMRA_TRY(b.indices.data.try_clone()), b.indices.bits_per_value,
                                      b.indices.num_values, b.indices.block_info};
          return DataBlock(
              DictionaryDataBlock{std::move(indices), std::make_unique<DataBlock>(VIMRA_TRY(b.dictionary->try_clone()))});
        }
      },
      v);
}

// Adds up the sizes of the buffers held, not the count times the width. A constant block with a
// 4-byte scalar and 1000 values therefore counts as 4 bytes, and an all-null block as 0.
uint64_t DataBlock::data_size() const {
  return std::visit(
      [](const auto& b) -> uint64_t {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, EmptyBlock> || std::is_same_v<T, AllNullDataBlock>) {
          return 0;
        } else if constexpr (std::is_same_v<T, ConstantDataBlock> || std::is_same_v<T, FixedWidthDataBlock>) {
          return b.data.size();
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          // The bitmap counts as data here, as do the offsets of variable-width blocks and the
          // indices of dictionaries.
          return b.data->data_size() + b.nulls.size();
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          return b.child->data_size();
        } else if constexpr (std::is_same_v<T, VariableWidthBlock>) {
          return b.data.size() + b.offsets.size();
        } else if constexpr (std::is_same_v<T, OpaqueBlock>) {
          uint64_t n = 0;
          for (const auto& buf : b.buffers) n += buf.size();
          return n;
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          uint64_t n = 0;
          for (const auto& c : b.children) n += c.data_size();
          return n;
        } else {
          return b.indices.data.size() + b.dictionary->data_size();
        }
      },
      v);
}

// Counts rows at the top level, not leaf items. Wrappers have no count of their own and derive it
// from what they hold.
uint64_t DataBlock::num_values() const {
  return std::visit(
      [](const auto& b) -> uint64_t {
        using T = std::decay_t<decltype(b)>;
        if constexpr (std::is_same_v<T, EmptyBlock>) {
          return 0;
        } else if constexpr (std::is_same_v<T, NullableDataBlock>) {
          return b.data->num_values();
        } else if constexpr (std::is_same_v<T, FixedSizeListBlock>) {
          // A dimension of 0 would divide by zero, so it gives 0 rows. Otherwise a child of 24
          // values under dimension 3 gives 8, and nested lists divide once per level.
          return b.dimension == 0 ? 0 : b.child->num_values() / b.dimension;
        } else if constexpr (std::is_same_v<T, StructDataBlock>) {
          // The first child speaks for the whole struct, which presumes children of equal length.
          return b.children.empty() ? 0 : b.children.front().num_values();
        } else if constexpr (std::is_same_v<T, DictionaryDataBlock>) {
          return b.indices.num_values;
        } else {
          return b.num_values;
        }
      },
      v);
}

// Hands the buffers over by moving them, hence the && qualifier: the block must not be used
// afterwards. The order is depth first, with a wrapper's own buffer ahead of what it wraps. A list
// with nullable items nested in another such list yields the outer bitmap, the inner bitmap and
// then the items.
std::vector<VimraBuffer> DataBlock::into_buffers() && {
  std::vector<VimraBuffer> out;
  struct Walk {
    std::vector<VimraBuffer>& out;
    void operator()(DataBlock&& block) {
      // The walker passes itself as the visitor, so the overloads for the single kinds append to
      // the same `out`, and they come back through this overload for nested blocks.
      std::visit(*this, std::move(block.v));
    }
    void operator()(EmptyBlock&&) {}
    void operator()(AllNullDataBlock&&) {}
    void operator()(ConstantDataBlock&& b) { out.push_back(std::move(b.data)); }
    void operator()(NullableDataBlock&& b) {
      out.push_back(std::move(b.nulls));
      (*this)(std::move(*b.data));
    }
    void operator()(FixedWidthDataBlock&& b) { out.push_back(std::move(b.data)); }
    // A list has no buffer of its own. Its dimension is lost here and has to be known from
    // elsewhere to rebuild the block.
    void operator()(FixedSizeListBlock&& b) { (*this)(std::move(*b.child)); }
    void operator()(VariableWidthBlock&& b) {
      // Offsets come before the bytes they point into, so swapping the two lines would change the
      // order of the buffers for whoever reads them.
      out.push_back(std::move(b.offsets));
      out.push_back(std::move(b.data));
    }
    void operator()(OpaqueBlock&& b) {
      for (auto& buf : b.buffers) out.push_back(std::move(buf));
    }
    void operator()(StructDataBlock&& b) {
      for (auto& c : b.children) (*this)(std::move(c));
    }
    void operator()(DictionaryDataBlock&& b) {
      out.push_back(std::move(b.indices.data));
      (*this)(std::move(*b.dictionary));
    }
  };
  Walk{out}(std::move(*this));
  return out;
}

Result<DataBlock> DataBlock::from_single_array(arrow::ArrayRef array) {
  // The length has to be read before the array is moved into the vector.
  uint64_t n = static_cast<uint64_t>(array->length());
  std::vector<arrow::ArrayRef> arrays{std::move(array)};
  return from_arrays(arrays, n);
}

// Folds nested lists into one fixed-width block with wider values, leaving the bytes alone. For
// dimensions 3 and 2 over 24 items of 16 bits, the inner call gives 12 values of 32 bits and the
// outer one 4 values of 96 bits. An empty optional means that nullable items stand in the way,
// while a dimension of 0 or another kind of child is an error. The list is taken by value, so an
// empty result does not give the data back.
Result<std::optional<FixedWidthDataBlock>> flatten_fixed_width(FixedSizeListBlock list) {
  if (list.dimension == 0) {
    return std::unexpected(VimraError::invalid_input("Cannot flatten a fixed-size list of dimension 0"));
  }
  DataBlock child = std::move(*list.child);
  if (auto* fw = child.get_if<FixedWidthDataBlock>()) {
    FixedWidthDataBlock out = std::move(*fw);
    out.bits_per_value *= list.dimension;
    out.num_values /= list.dimension;
    return std::optional<FixedWidthDataBlock>(std::move(out));
  }
  if (auto* inner = child.get_if<FixedSizeListBlock>()) {
    VIMRA_ASSIGN_OR_RETURN(auto flat, flatten_fixed_width(std::move(*inner)));
    // Nullable items at a deeper level rule out flattening for the lists above them as well, so
    // the empty result is passed up.
    if (!flat) return std::optional<FixedWidthDataBlock>();
    flat->bits_per_value *= list.dimension;
    flat->num_values /= list.dimension;
    return flat;
  }
  if (child.is<NullableDataBlock>()) return std::optional<FixedWidthDataBlock>();
  // The child was moved out of `list` above, so the list is put together again for the error text
  // to show the whole block.
  DataBlock whole(FixedSizeListBlock{std::make_unique<DataBlock>(std::move(child)), list.dimension});
  return std::unexpected(VimraError::invalid_input(
      fmt::format("Expected FixedSizeList or FixedWidth data block but found {}", whole.debug_string())));
}

// Reads entry 0 of a statistic, with an empty optional when the statistic is absent or its array
// has no entries. The array is taken to be a UInt64Array, so callers should pass statistics stored
// in that type.
std::optional<uint64_t> first_stat_value(const DataBlock& block, Stat stat) {
  auto a = block.get_stat(stat);
  if (!a) return std::nullopt;
  const auto& u = arrow::as<arrow::UInt64Array>(**a);
  if (u.length() == 0) return std::nullopt;
  return u.value(0);
}

}  // namespace vimra::encoding
