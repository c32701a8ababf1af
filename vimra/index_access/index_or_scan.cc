#include "vimra/index_access/index_or_scan.h"

#include "platform/arrow/primitive_array.h"
#include "vimra-index/scalar/btree/btree_index.h"

namespace vimra {

namespace {

// Below this many pages (a quarter of a million rows) any answer is cheap beside the rest of
// a query.
constexpr size_t kFewestPages = 64;
// Below this share of the rows the answer is small enough that reading its rows wins.
constexpr uint64_t kFewRowsShare = 256;
// From this share on, searching the pages costs as much as scanning the column.
constexpr uint64_t kManyRowsShare = 4;
// Rows of a page count as side by side when they fall in runs of this many rows on average.
constexpr size_t kRunRows = 16;

// Whether the page's row ids lie in long runs of neighbours, taken in the page's (value)
// order: sorting them cost more than the estimate itself. Rows side by side in the table
// but shuffled among themselves count as spread, which only sends the read to the scan.
bool side_by_side(const arrow::UInt64Array& ids) {
  const auto values = ids.values();
  if (values.empty()) return true;
  size_t runs = 1;
  for (size_t i = 1; i < values.size(); ++i) runs += values[i] != values[i - 1] + 1 ? 1 : 0;
  return runs * kRunRows <= values.size();
}

}  // namespace

bool scan_beats_index_answer(const ScalarIndexExpr& expr, const index::ScalarIndexLoader& loader) {
  if (expr.kind() != ScalarIndexExpr::Kind::Query) return false;
  const ScalarIndexSearch& search = expr.search();
  const auto* query = dynamic_cast<const index::SargableQuery*>(search.query.get());
  if (query == nullptr) return false;
  index::NoOpMetricsCollector none;
  auto opened = loader.load_index(search.column, search.index_name, none);
  if (!opened) return false;
  const auto* btree = dynamic_cast<const index::BTreeIndex*>(opened->get());
  if (btree == nullptr || btree->lookup_pages() < kFewestPages) return false;
  auto estimate = btree->estimate_answer(*query, none);
  if (!estimate || !estimate->sample_page) return false;
  const uint64_t rows = btree->lookup_pages() * btree->batch_size();
  if (estimate->rows * kFewRowsShare < rows) return false;
  if (estimate->rows * kManyRowsShare >= rows) return true;
  auto ids = btree->page_row_ids(*estimate->sample_page, none);
  return ids && !side_by_side(**ids);
}

}  // namespace vimra
