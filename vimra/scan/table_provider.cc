/*
 * Builds a table over one dataset version and plans its scans. make() lays out the schema and
 * records where the special columns landed; scan() uses those recorded positions to tell special
 * columns, which are switched on by flag, from ordinary ones, which go to the scanner by name.
 * Positions handed to scan() must therefore come from the schema of the same provider. Every scan
 * sets up its own scanner over a copy of the dataset handle, so planning leaves the provider
 * unchanged.
 */
#include "vimra/scan/table_provider.h"

#include <fmt/format.h>

#include "vimra-core/field.h"
#include "vimra-core/sql_error.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace {

// Compares by name alone and returns before touching the list when it finds a match, so a failed
// call leaves the fields as they were.
Status append_special(arrow::Fields& fields, const arrow::FieldRef& field) {
  for (const auto& f : fields) {
    if (f->name() == field->name()) {
      return std::unexpected(VimraError::schema_mismatch(
          fmt::format("Unable to add field {}: the dataset already has a column of that name", field->name())));
    }
  }
  fields.push_back(field);
  return {};
}

}  // namespace

Result<VimraTableProvider> VimraTableProvider::make(std::shared_ptr<const Dataset> dataset, bool with_row_id,
                                                    bool with_row_addr, bool ordered) {
  arrow::SchemaRef base = dataset->manifest->schema.to_arrow();
  arrow::Fields fields = base->fields();
  VimraTableProvider p;
  if (with_row_id) {
    VIMRA_TRY(append_special(fields, row_id_field()));
    // The index is taken right after the append, so it is the last position. With three dataset
    // columns and both flags set, the row id sits at 3 and the row address at 4; with the address
    // alone, that one is at 3.
    p.row_id_idx_ = fields.size() - 1;
  }
  if (with_row_addr) {
    VIMRA_TRY(append_special(fields, row_addr_field()));
    p.row_addr_idx_ = fields.size() - 1;
  }
  p.full_schema_ = std::make_shared<arrow::Schema>(std::move(fields), base->metadata());
  p.dataset_ = std::move(dataset);
  p.ordered_ = ordered;
  return p;
}

sql::Result<sql::ExecutionPlanRef> VimraTableProvider::scan(const std::optional<std::vector<size_t>>& projection,
                                                            const std::vector<sql::ExprRef>& filters,
                                                            std::optional<uint64_t> limit) const {
  Scanner scanner(std::make_shared<const Dataset>(*dataset_));
  if (projection) {
    std::vector<std::string> names;
    for (size_t pos : *projection) {
      VIMRA_CHECK(pos < static_cast<size_t>(full_schema_->num_fields()), "scan position inside the table's schema");
      // An empty optional never equals a number, so a provider made without a special column sends
      // every position to the by-name branch.
      if (pos == row_id_idx_) {
        scanner.with_row_id();
      } else if (pos == row_addr_idx_) {
        scanner.with_row_address();
      } else {
        names.push_back(full_schema_->field(static_cast<int>(pos))->name());
      }
    }
    // Only special columns asked for: the scanner keeps its default columns beside them.
    if (!names.empty() || projection->empty()) VIMRA_TRY(scanner.project(names));
  } else {
    // The whole table, its special columns included.
    if (row_id_idx_) scanner.with_row_id();
    if (row_addr_idx_) scanner.with_row_address();
  }
  sql::ExprRef filter;
  // A null filter stands for no condition yet: the first filter is taken as it is, and three of
  // them become ((f0 AND f1) AND f2). With an empty list the filter stays null and the scanner is
  // given none.
  for (const auto& f : filters) filter = filter ? sql::and_(filter, f) : f;
  if (filter) scanner.set_filter_expr(filter);
  // The scanner takes a signed limit: one of 2^63 or more reads as negative, which the
  // scanner refuses ("Limit must be non-negative") before anything is planned.
  std::optional<int64_t> signed_limit;
  if (limit) signed_limit = static_cast<int64_t>(*limit);
  VIMRA_TRY(scanner.limit(signed_limit, std::nullopt));
  scanner.ordered(ordered_);
  return VIMRA_TRY(scanner.build_plan());
}

std::string VimraTableProvider::debug_string() const {
  auto opt = [](const std::optional<size_t>& v) { return v ? fmt::format("Some({})", *v) : std::string("None"); };
  return fmt::format("VimraTableProvider {{ dataset: {}, full_schema: {}, row_id_idx: {}, row_addr_idx: {}, ordered: {} }}",
                     dataset_->uri, full_schema_->debug_string(), opt(row_id_idx_), opt(row_addr_idx_), ordered_);
}

}  // namespace vimra
