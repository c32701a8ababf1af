#pragma once
// One dataset version as a table of the SQL engine: scans are planned by the dataset's own
// scanner, with the special columns `_rowid` and `_rowaddr` on request. There is no
// catalogue here; whoever builds a plan asks the provider for its scan directly.

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/error.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "vimra/dataset/dataset.h"

namespace vimra {

// How the provider applies a filter it is offered.
enum class FilterPushdown : uint8_t { Unsupported, Inexact, Exact };

class VimraTableProvider {
 public:
  // The dataset's fields, then `_rowid` and then `_rowaddr` when asked for. A dataset that
  // already has a column of either name cannot take the special one: SchemaMismatch.
  static Result<VimraTableProvider> make(std::shared_ptr<const Dataset> dataset, bool with_row_id,
                                         bool with_row_addr, bool ordered);

  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const arrow::SchemaRef& schema() const { return full_schema_; }
  std::optional<size_t> row_id_idx() const { return row_id_idx_; }
  std::optional<size_t> row_addr_idx() const { return row_addr_idx_; }
  bool ordered() const { return ordered_; }

  // A scanner plan over positions of `schema()` (none: the scanner's default columns),
  // every filter applied (joined with AND, left to right) and at most `limit` rows.
  sql::Result<sql::ExecutionPlanRef> scan(const std::optional<std::vector<size_t>>& projection,
                                          const std::vector<sql::ExprRef>& filters,
                                          std::optional<uint64_t> limit) const;
  // Every filter is applied exactly by the scan.
  std::vector<FilterPushdown> filter_pushdown_support(const std::vector<sql::ExprRef>& filters) const {
    return std::vector<FilterPushdown>(filters.size(), FilterPushdown::Exact);
  }

  std::string debug_string() const;

 private:
  VimraTableProvider() = default;
  std::shared_ptr<const Dataset> dataset_;
  arrow::SchemaRef full_schema_;
  std::optional<size_t> row_id_idx_;
  std::optional<size_t> row_addr_idx_;
  bool ordered_ = false;
};

}  // namespace vimra
