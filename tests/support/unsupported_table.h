// A base for table doubles: every operation a double does not stand in for answers
// NotSupported with the operation's name, so a test that reaches one sees which.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vimra/dataset/dataset.h"
#include "vimra/write/add_columns.h"
#include "vimra/write/alter_columns.h"
#include "vimradb/database.h"
#include "vimradb/optimize.h"
#include "vimradb/table_indices.h"
#include "vimradb/table_tags.h"

namespace sorvi::testing {

// Gives a table double a complete set of refusals to start from: a double derives from this class
// and overrides what its test needs. The remaining calls go through one private helper, which
// builds a NotSupported error from the operation's name. No state is kept and arguments are never
// looked at, so the answers do not depend on call order.
class UnsupportedTable : public vimradb::BaseTable {
 public:
  template <typename T>
  using Result = vimradb::Result<T>;

  Result<arrow::SchemaRef> schema() override { return refuse("schema"); }
  Result<uint64_t> count_rows(std::optional<std::string>) override { return refuse("count_rows"); }
  Result<std::string> analyze_plan(const vimradb::PlanRequest&, const vimradb::QueryExecutionOptions&) override {
    return refuse("analyze_plan");
  }
  Result<void> create_index(vimradb::IndexBuilder) override { return refuse("create_index"); }
  // An error rather than an empty list, so a caller cannot take the refusal for a table without
  // indices.
  Result<std::vector<vimradb::IndexConfig>> list_indices() override { return refuse("list_indices"); }
  Result<void> drop_index(std::string_view) override { return refuse("drop_index"); }
  Result<void> prewarm_index(std::string_view) override { return refuse("prewarm_index"); }
  Result<std::optional<vimradb::IndexStatistics>> index_stats(std::string_view) override { return refuse("index_stats"); }
  // Returns at once: neither the timeout nor the cancel token is consulted.
  Result<void> wait_for_index(const std::vector<std::string>&, std::chrono::nanoseconds, const rt::CancelToken&) override {
    return refuse("wait_for_index");
  }
  Result<vimradb::TableStatistics> stats() override { return refuse("stats"); }
  Result<uint64_t> drop_columns(const std::vector<std::string>&) override { return refuse("drop_columns"); }
  Result<uint64_t> version() override { return refuse("version"); }
  Result<void> checkout(uint64_t) override { return refuse("checkout"); }
  Result<void> checkout_tag(std::string) override { return refuse("checkout_tag"); }
  Result<void> checkout_latest() override { return refuse("checkout_latest"); }
  Result<void> restore() override { return refuse("restore"); }
  Result<std::vector<vimra::DatasetVersion>> list_versions() override { return refuse("list_versions"); }
  Result<vimradb::TableDefinition> table_definition() override { return refuse("table_definition"); }
  Result<vimradb::UpdateResult> update(const vimradb::UpdateRequest&) override { return refuse("update"); }
  // The reader arrives by value, so a caller that moves one in loses it: it is destroyed unread
  // although the merge is refused.
  Result<vimradb::MergeInsertResult> merge_insert(const vimradb::MergeInsertRequest&,
                                                  std::unique_ptr<vimradb::RecordBatchReader>) override {
    return refuse("merge_insert");
  }
  Result<std::shared_ptr<vimradb::TableTagOps>> tags() override { return refuse("tags"); }
  Result<vimradb::OptimizeStats> optimize(const vimradb::OptimizeAction&) override { return refuse("optimize"); }
  Result<uint64_t> add_columns(vimra::NewColumnSource, std::optional<std::vector<std::string>>) override {
    return refuse("add_columns");
  }
  Result<uint64_t> alter_columns(const std::vector<vimra::ColumnChange>&) override { return refuse("alter_columns"); }

 private:
  // The return type does not depend on T: the unexpected value converts to whichever Result the
  // caller returns, void included. That lets one helper serve all the overrides.
  static std::unexpected<vimradb::VimraDBError> refuse(std::string_view operation) {
    // The name is copied into a string here, so the error does not rely on the view's storage.
    return std::unexpected(vimradb::VimraDBError::not_supported(std::string(operation)));
  }
};

}  // namespace sorvi::testing
