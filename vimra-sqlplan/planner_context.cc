/*
 * Answers function lookups from the session state's three registries, with one built-in scalar
 * function handled ahead of them. The provider keeps no results of its own, so each call reads the
 * shared state.
 */
#include "vimra-sqlplan/planner_context.h"

#include <fmt/format.h>

#include "vimra-sqlplan/cast_list_f16.h"

namespace vimra::sqlplan {

namespace {

template <typename F>
F lookup(const sql::FunctionMap<F>& map, const std::string& name) {
  // The map yields a pointer to its entry, or null for an unknown name; both cases become a plain
  // reference that may be null.
  const F* f = map.find(name);
  return f == nullptr ? nullptr : *f;
}

}  // namespace

sql::ScalarUDFRef PlannerContextProvider::get_function_meta(const std::string& name) const {
  // Tested first, so this name wins over a registered function of the same name; each call builds
  // a new object.
  if (name == "_cast_list_f16") return std::make_shared<const CastListF16Udf>();
  return lookup(state_->functions.scalar, name);
}

sql::AggregateUDFRef PlannerContextProvider::get_aggregate_meta(const std::string& name) const {
  return lookup(state_->functions.aggregate, name);
}

sql::WindowUDFRef PlannerContextProvider::get_window_meta(const std::string& name) const {
  return lookup(state_->functions.window, name);
}

std::vector<std::string> PlannerContextProvider::udf_names() const { return state_->functions.scalar.names(); }
std::vector<std::string> PlannerContextProvider::udaf_names() const { return state_->functions.aggregate.names(); }
std::vector<std::string> PlannerContextProvider::udwf_names() const { return state_->functions.window.names(); }

sql::Result<void> PlannerContextProvider::get_table_source(std::string_view name) const {
  return std::unexpected(sql::SqlError::not_implemented(fmt::format("Attempt to reference inner table {} not supported", name)));
}

}  // namespace vimra::sqlplan
