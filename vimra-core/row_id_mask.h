// A row filter: an optional allow list and an optional block list of row
// addresses. A missing allow list allows every row; a missing block list
// blocks none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/arrow/binary_array.h"
#include "vimra-core/row_id_tree_map.h"

namespace vimra {

// Allowed addresses minus blocked ones, ascending; borrows the mask's lists.
class AllowedAddressIter {
 public:
  std::optional<uint64_t> next();

 private:
  friend class RowIdMask;
  AllowedAddressIter() = default;

  RowAddressIter allowed_;
  RowAddressIter blocked_;
  bool has_block_list_ = false;
  std::optional<uint64_t> next_blocked_;  // peeked, not yet passed
  bool blocked_started_ = false;
};

struct RowIdMask {
  std::optional<RowIdTreeMap> allow_list;
  std::optional<RowIdTreeMap> block_list;

  static RowIdMask all_rows() { return {}; }
  static RowIdMask from_allowed(RowIdTreeMap allowed) { return {std::move(allowed), std::nullopt}; }
  static RowIdMask from_block(RowIdTreeMap blocked) { return {std::nullopt, std::move(blocked)}; }

  bool selected(uint64_t address) const;

  // Rows selected by both masks.
  static RowIdMask and_(RowIdMask left, RowIdMask right);
  // Rows selected by either mask, exactly.
  static RowIdMask or_(RowIdMask left, RowIdMask right);
  friend RowIdMask operator&(RowIdMask l, RowIdMask r) { return and_(std::move(l), std::move(r)); }
  friend RowIdMask operator|(RowIdMask l, RowIdMask r) { return or_(std::move(l), std::move(r)); }

  // Absent when the allowed rows cannot be enumerated (no allow list, or a
  // whole fragment in either list).
  std::optional<AllowedAddressIter> allowed_addresses() const;

  // The two-element binary-array form: element 0 the block list's encoding,
  // element 1 the allow list's, a null element for an absent list.
  Result<std::shared_ptr<const arrow::BinaryArray>> to_binary_array() const;
  static Result<RowIdMask> from_binary_array(const arrow::BinaryArray& array);

  // Weight of a cached mask.
  size_t deep_size() const;

  bool operator==(const RowIdMask& other) const = default;
  std::string debug_string() const;
};

}  // namespace vimra
