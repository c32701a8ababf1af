#include "vimra-core/row_id_mask.h"

#include <fmt/format.h>

#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"

namespace vimra {
namespace {

// The rows a mask with an allow list selects, as one set.
RowIdTreeMap selection_of(RowIdMask mask) {
  RowIdTreeMap rows = std::move(*mask.allow_list);
  if (mask.block_list) rows.subtract_in_place(*mask.block_list);
  return rows;
}

}  // namespace

bool RowIdMask::selected(uint64_t address) const {
  if (allow_list && !allow_list->contains(address)) return false;
  if (block_list && block_list->contains(address)) return false;
  return true;
}

RowIdMask RowIdMask::and_(RowIdMask left, RowIdMask right) {
  RowIdMask out;
  if (left.allow_list && right.allow_list) {
    left.allow_list->intersect_in_place(*right.allow_list);
    out.allow_list = std::move(left.allow_list);
  } else {
    out.allow_list = left.allow_list ? std::move(left.allow_list) : std::move(right.allow_list);
  }
  if (left.block_list && right.block_list) {
    left.block_list->union_in_place(std::move(*right.block_list));
    out.block_list = std::move(left.block_list);
  } else {
    out.block_list = left.block_list ? std::move(left.block_list) : std::move(right.block_list);
  }
  return out;
}

// The union is computed exactly. Combining the lists one by one (allow lists
// united, block lists intersected, a lone block list kept) loses rows: a mask
// with only a block list B or'ed with one that selects every row would still
// block B. Each case below gives a pair of lists that selects exactly the rows
// either input selects.
RowIdMask RowIdMask::or_(RowIdMask left, RowIdMask right) {
  if (left.allow_list && right.allow_list) {
    RowIdTreeMap rows = selection_of(std::move(left));
    rows.union_in_place(selection_of(std::move(right)));
    return from_allowed(std::move(rows));
  }
  if (left.allow_list || right.allow_list) {
    RowIdMask& with = left.allow_list ? left : right;
    RowIdMask& without = left.allow_list ? right : left;
    if (!without.block_list) return all_rows();
    // Everything except what `without` blocks and `with` does not select.
    RowIdTreeMap blocked = std::move(*without.block_list);
    blocked.subtract_in_place(selection_of(std::move(with)));
    return from_block(std::move(blocked));
  }
  if (left.block_list && right.block_list) {
    left.block_list->intersect_in_place(*right.block_list);
    return from_block(std::move(*left.block_list));
  }
  return all_rows();
}

std::optional<AllowedAddressIter> RowIdMask::allowed_addresses() const {
  if (!allow_list) return std::nullopt;
  std::optional<AllowedAddressIter> out(AllowedAddressIter{});
  if (!allow_list->addresses_into(out->allowed_)) return std::nullopt;
  if (block_list) {
    if (!block_list->addresses_into(out->blocked_)) return std::nullopt;
    out->has_block_list_ = true;
  }
  return out;
}

std::optional<uint64_t> AllowedAddressIter::next() {
  while (auto c = allowed_.next()) {
    if (!has_block_list_) return c;
    if (!blocked_started_) {
      next_blocked_ = blocked_.next();
      blocked_started_ = true;
    }
    while (next_blocked_ && *next_blocked_ < *c) next_blocked_ = blocked_.next();
    if (next_blocked_ && *next_blocked_ == *c) continue;
    return c;
  }
  return std::nullopt;
}

Result<std::shared_ptr<const arrow::BinaryArray>> RowIdMask::to_binary_array() const {
  size_t block_size = block_list ? block_list->encoded_size() : 0;
  size_t allow_size = allow_list ? allow_list->encoded_size() : 0;
  // Refused rather than stopping the process: a mask past 32-bit offsets cannot be one binary array.
  if (block_size + allow_size > static_cast<size_t>(INT32_MAX)) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "A row mask of {} bytes is too large for a binary array with 32-bit offsets", block_size + allow_size)));
  }
  std::vector<int32_t> offsets{0, static_cast<int32_t>(block_size), static_cast<int32_t>(block_size + allow_size)};
  // Every byte is written by the two encodings.
  arrow::MutableBuffer values;
  values.resize_uninitialized(static_cast<int64_t>(block_size + allow_size));
  std::span<uint8_t> out(values.data(), block_size + allow_size);
  arrow::NullBufferBuilder nulls;
  if (block_list) VIMRA_TRY(block_list->encode_into(out.first(block_size)));
  nulls.append(block_list.has_value());
  if (allow_list) VIMRA_TRY(allow_list->encode_into(out.subspan(block_size)));
  nulls.append(allow_list.has_value());
  return VIMRA_TRY(arrow::BinaryArray::try_new(arrow::Buffer::from_vector(std::move(offsets)),
                                               std::move(values).finish(), nulls.finish()));
}

Result<RowIdMask> RowIdMask::from_binary_array(const arrow::BinaryArray& array) {
  // Refused rather than stopping the process: an array of the wrong shape holds no block and allow pair.
  if (array.length() < 2) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("A row mask array has two elements, this one has {}", array.length())));
  }
  auto list_at = [&](int64_t i) -> Result<std::optional<RowIdTreeMap>> {
    if (array.is_null(i)) return std::nullopt;
    std::string_view bytes = array.value(i);
    return VIMRA_TRY(RowIdTreeMap::decode_from(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
  };
  RowIdMask mask;
  mask.block_list = VIMRA_TRY(list_at(0));
  mask.allow_list = VIMRA_TRY(list_at(1));
  return mask;
}

size_t RowIdMask::deep_size() const {
  return (allow_list ? allow_list->deep_size() : 0) + (block_list ? block_list->deep_size() : 0);
}

std::string RowIdMask::debug_string() const {
  return debug::Struct("RowIdMask").field("allow_list", allow_list).field("block_list", block_list).finish();
}

}  // namespace vimra
