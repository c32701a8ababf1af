#pragma once
// The planner's window onto its session's function registries while it converts function
// calls: scalar, aggregate and window functions by exact name, the registered names of
// each kind (for suggestions when a name is not found), and the engine's own
// "_cast_list_f16", which no registry holds. Tables cannot be referenced.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sql/exec/context.h"
#include "platform/sql/udf.h"

namespace vimra::sqlplan {

class PlannerContextProvider {
 public:
  explicit PlannerContextProvider(std::shared_ptr<const sql::SessionState> state) : state_(std::move(state)) {}

  // Null when no function has that name.
  sql::ScalarUDFRef get_function_meta(const std::string& name) const;
  sql::AggregateUDFRef get_aggregate_meta(const std::string& name) const;
  sql::WindowUDFRef get_window_meta(const std::string& name) const;

  // In registration order; "_cast_list_f16" is never listed.
  std::vector<std::string> udf_names() const;
  std::vector<std::string> udaf_names() const;
  std::vector<std::string> udwf_names() const;

  // Always the not-implemented error "Attempt to reference inner table {name} not supported".
  sql::Result<void> get_table_source(std::string_view name) const;

 private:
  std::shared_ptr<const sql::SessionState> state_;
};

}  // namespace vimra::sqlplan
