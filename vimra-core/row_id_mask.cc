#include "vimra-core/row_id_mask.h"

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

size_t RowIdMask::deep_size() const {
  return (allow_list ? allow_list->deep_size() : 0) + (block_list ? block_list->deep_size() : 0);
}

std::string RowIdMask::debug_string() const {
  return debug::Struct("RowIdMask").field("allow_list", allow_list).field("block_list", block_list).finish();
}

}  // namespace vimra
