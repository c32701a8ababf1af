/*
 * Evaluates boolean logic on whole bitmaps, not row by row. Each operand contributes a value
 * bitmap and an optional validity bitmap, where a set bit means the row is valid; results combine
 * the two separately. The binary functions first require equal lengths.
 */
#include "platform/arrow/compute/boolean.h"

#include <fmt/format.h>

#include "platform/rt/try.h"

namespace arrow::compute {

namespace {

Result<void> same_length(const BooleanArray& l, const BooleanArray& r) {
  if (l.length() != r.length()) {
    return std::unexpected(Error::compute(
        fmt::format("Cannot perform bitwise operation on arrays of different length, got {} vs {}", l.length(), r.length())));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const BooleanArray>> and_(const BooleanArray& l, const BooleanArray& r) {
  VIMRA_TRY(same_length(l, r));
  // The value bits under null rows are combined too, but the merged null buffer hides them.
  return BooleanArray::from_bits(l.values() & r.values(), NullBuffer::union_(l.nulls(), r.nulls()));
}

Result<std::shared_ptr<const BooleanArray>> or_(const BooleanArray& l, const BooleanArray& r) {
  VIMRA_TRY(same_length(l, r));
  return BooleanArray::from_bits(l.values() | r.values(), NullBuffer::union_(l.nulls(), r.nulls()));
}

Result<std::shared_ptr<const BooleanArray>> and_kleene(const BooleanArray& l, const BooleanArray& r) {
  VIMRA_TRY(same_length(l, r));
  // Without nulls both kinds of logic agree, so the plain version does the work.
  if (!l.nulls() && !r.nulls()) return and_(l, r);
  const int64_t n = l.length();
  BooleanBuffer lv = l.values(), rv = r.values();
  // An absent null buffer means that all rows are valid.
  BooleanBuffer lvalid = l.nulls() ? l.nulls()->inner() : BooleanBuffer::new_set(n);
  BooleanBuffer rvalid = r.nulls() ? r.nulls()->inner() : BooleanBuffer::new_set(n);
  // Known false on either side decides the row; otherwise both must be known.
  BooleanBuffer lfalse = lvalid.and_not(lv), rfalse = rvalid.and_not(rv);
  // For false AND null, lfalse is set and the row is valid; for true AND null, all three terms are
  // 0 and the row is null.
  BooleanBuffer valid = (lvalid & rvalid) | lfalse | rfalse;
  // No masking is needed: a row decided by a known false already has a 0 bit on that side.
  return BooleanArray::from_bits(lv & rv, NullBuffer::from_bits(valid));
}

Result<std::shared_ptr<const BooleanArray>> or_kleene(const BooleanArray& l, const BooleanArray& r) {
  VIMRA_TRY(same_length(l, r));
  if (!l.nulls() && !r.nulls()) return or_(l, r);
  const int64_t n = l.length();
  BooleanBuffer lvalid = l.nulls() ? l.nulls()->inner() : BooleanBuffer::new_set(n);
  BooleanBuffer rvalid = r.nulls() ? r.nulls()->inner() : BooleanBuffer::new_set(n);
  BooleanBuffer ltrue = lvalid & l.values(), rtrue = rvalid & r.values();
  BooleanBuffer valid = (lvalid & rvalid) | ltrue | rtrue;
  // Only known true bits enter the value, so a stray bit under a null cannot turn a row true.
  return BooleanArray::from_bits(ltrue | rtrue, NullBuffer::from_bits(valid));
}

std::shared_ptr<const BooleanArray> not_(const BooleanArray& a) { return BooleanArray::from_bits(~a.values(), a.nulls()); }

std::shared_ptr<const BooleanArray> is_null(const Array& a) {
  auto n = a.logical_nulls();
  if (!n) return BooleanArray::from_bits(BooleanBuffer::new_unset(a.length()));
  // Validity is the complement of the answer, hence the inversion.
  return BooleanArray::from_bits(~n->inner());
}

std::shared_ptr<const BooleanArray> is_not_null(const Array& a) {
  auto n = a.logical_nulls();
  if (!n) return BooleanArray::from_bits(BooleanBuffer::new_set(a.length()));
  return BooleanArray::from_bits(n->inner().compact());
}

}  // namespace arrow::compute
