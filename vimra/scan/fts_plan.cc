// The full-text source of a scan.

#include <fmt/format.h>

#include "vimra/scan/scanner.h"

namespace vimra {

Status Scanner::full_text_search(index::FullTextSearchQuery query) {
  for (const std::string& column : query.query.columns()) {
    if (dataset_->manifest->schema.field(column) == nullptr) {
      return std::unexpected(VimraError::invalid_input(fmt::format("Column {} not found", column)));
    }
  }
  full_text_ = std::move(query);
  return {};
}

Result<sql::ExecutionPlanRef> Scanner::build_fts_source(const FilterPlan&) const {
  if (include_deleted_rows_) {
    return std::unexpected(VimraError::invalid_input("Cannot include deleted rows in an FTS search"));
  }
  return std::unexpected(VimraError::not_supported("full-text search is not supported yet"));
}

}  // namespace vimra
