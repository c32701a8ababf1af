#include "vimra/scan/limit_plan.h"

#include <limits>

#include "platform/sql/exec/basic_ops.h"
#include "vimra/scan/scanner.h"

namespace vimra {

bool Scanner::wants_limit_node(bool limit_pushed_down) const {
  // A limit of 0 is a request for no rows: it must not read as "no limit".
  return !limit_pushed_down && (limit_.has_value() || offset_.has_value());
}

sql::ExecutionPlanRef Scanner::limit_node(sql::ExecutionPlanRef input) const {
  const size_t skip = offset_ ? static_cast<size_t>(*offset_) : 0;
  std::optional<size_t> fetch;
  if (limit_) fetch = static_cast<size_t>(*limit_);
  return std::make_shared<sql::GlobalLimitExec>(std::move(input), skip, fetch);
}

std::optional<RowRange> scan_row_range(uint64_t row_count, std::optional<int64_t> limit, std::optional<int64_t> offset) {
  if (!limit && !offset) return std::nullopt;
  // Both are non-negative (the setter refuses others); their sum may pass 2^63 and saturates.
  const uint64_t start = std::min<uint64_t>(row_count, offset ? static_cast<uint64_t>(*offset) : 0);
  if (!limit) return RowRange{start, row_count};
  uint64_t end = 0;
  if (__builtin_add_overflow(start, static_cast<uint64_t>(*limit), &end)) end = std::numeric_limits<uint64_t>::max();
  return RowRange{start, std::min(row_count, end)};
}

}  // namespace vimra
