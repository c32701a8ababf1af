/*
 * Finds run boundaries in one pass by comparing each row with its predecessor, so equal rows that
 * are not adjacent land in separate ranges.
 */
#include "platform/arrow/compute/partition.h"

#include "platform/arrow/row_equal.h"

namespace arrow::compute {

Result<std::vector<std::pair<int64_t, int64_t>>> partition(const std::vector<ArrayRef>& columns) {
  if (columns.empty()) return std::unexpected(Error::invalid_argument("Partition requires at least one column"));
  int64_t n = columns[0]->length();
  for (const auto& c : columns) {
    if (c->length() != n) {
      return std::unexpected(Error::invalid_argument("Partition columns have different row counts"));
    }
  }
  std::vector<std::pair<int64_t, int64_t>> out;
  int64_t start = 0;
  // The extra step at i == n closes the last run: [7, 7, 8] gives (0, 2), then (2, 3). Zero rows
  // give no ranges.
  for (int64_t i = 1; i <= n; ++i) {
    bool same = i < n;
    for (size_t c = 0; same && c < columns.size(); ++c) same = rows_equal(*columns[c], i - 1, *columns[c], i);
    if (!same) {
      out.emplace_back(start, i);
      start = i;
    }
  }
  return out;
}

}  // namespace arrow::compute
