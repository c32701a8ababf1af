#include "vimra/scan/scanner.h"

#include <fmt/format.h>

#include <set>
#include <span>

#include "platform/arrow/datatype.h"
#include "platform/arrow/field.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/field.h"
#include "vimra-core/projection.h"
#include "vimra-core/recent_values.h"
#include "vimra-core/sql_error.h"
#include "vimra-index/scalar/index_fields.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/quote_field_path.h"
#include "vimra/dataset/kept_version.h"
#include "vimra/exec/filtered_read_options.h"

namespace vimra {

Scanner Dataset::scan() const { return Scanner(std::make_shared<const Dataset>(*this)); }

Scanner::Scanner(std::shared_ptr<const Dataset> dataset)
    : dataset_(std::move(dataset)),
      projection_plan_(sqlplan::ProjectionPlan::full(dataset_schema_source(dataset_))),
      batch_readahead_(get_num_compute_intensive_cpus()),
      file_reader_options_(dataset_->file_reader_options) {}

namespace {

// The columns and outputs a list of (name, expression) pairs makes of a version's schema: a
// pure function of the two (the expressions are parsed, never folded, here), asked for by
// every query of a table. The last few are kept per thread.
struct KeptProjection {
  KeptVersion version;
  std::vector<std::pair<std::string, std::string>> pairs;
  FieldIdSet field_ids;
  std::vector<sqlplan::RequestedOutput> outputs;

  // `asked` as the caller gave it, each item's name and expression read by `name_of` and
  // `expression_of`: its row and search columns are passed over here, as they were when the
  // pairs were kept (matched in place, not through a list of the rest: that list was an
  // allocation of every query of a table). Plain column names are asked as their quoted
  // paths, as `Scanner::project` asks them, without the list of pairs that call would make.
  template <typename Asked, typename NameOf, typename ExpressionOf>
  bool matches(const Dataset& dataset, const Asked& asked, NameOf name_of, ExpressionOf expression_of) const {
    size_t i = 0;
    for (const auto& item : asked) {
      const std::string& name = name_of(item);
      if (sqlplan::is_scan_made_column(name)) continue;
      if (i == pairs.size() || pairs[i].first != name || pairs[i].second != expression_of(item)) return false;
      ++i;
    }
    return i == pairs.size() && version.is(dataset);
  }
};

// As from_expressions makes it: the named columns, the row flags as they were.
void use_kept(sqlplan::ProjectionPlan& plan, const KeptProjection& found) {
  Projection physical = Projection::empty_of(plan.base);
  physical.field_ids = found.field_ids;
  physical.with_row_id = plan.physical_projection.with_row_id;
  physical.with_row_addr = plan.physical_projection.with_row_addr;
  plan.physical_projection = std::move(physical);
  plan.requested_outputs = found.outputs;
}

RecentValues<KeptProjection, 8>& kept_projections() {
  thread_local RecentValues<KeptProjection, 8> kept;
  return kept;
}

}  // namespace

Status Scanner::project(const std::vector<std::string>& columns) {
  for (const auto& name : columns) {
    if (name == kRowIdColumn && !with_row_id_) {
      return std::unexpected(
          VimraError::invalid_input(fmt::format("Cannot project {} without enabling with_row_id", name)));
    }
    if (name == kRowAddrColumn && !with_row_address_) {
      return std::unexpected(
          VimraError::invalid_input(fmt::format("Cannot project {} without enabling with_row_address", name)));
    }
  }
  if (dataset_->manifest != nullptr) {
    const KeptProjection* found =
        kept_projections().find([&](const KeptProjection& k) {
          return k.matches(
              *dataset_, columns, [](const std::string& name) -> const std::string& { return name; },
              [](const std::string& name) { return sqlplan::quote_field_path(name); });
        });
    if (found != nullptr) {
      use_kept(projection_plan_, *found);
      return {};
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(columns.size());
  for (const auto& name : columns) pairs.emplace_back(name, sqlplan::quote_field_path(name));
  return project_with_transform(pairs);
}

Status Scanner::project_column(std::string column) { return project({std::move(column)}); }

Status Scanner::project_with_transform(const std::vector<std::pair<std::string, std::string>>& columns) {
  // The row columns come from the row flags and the search columns from the searches: they
  // never enter the projection plan.
  const bool keeps = dataset_->manifest != nullptr;
  if (keeps) {
    const KeptProjection* found =
        kept_projections().find([&](const KeptProjection& k) {
          return k.matches(
              *dataset_, columns, [](const auto& pair) -> const std::string& { return pair.first; },
              [](const auto& pair) -> const std::string& { return pair.second; });
        });
    if (found != nullptr) {
      use_kept(projection_plan_, *found);
      return {};
    }
  }
  // The rest are views on the caller's pairs, used only within this call.
  std::vector<std::pair<std::string_view, std::string_view>> kept;
  for (const auto& [name, expression] : columns) {
    if (!sqlplan::is_scan_made_column(name)) kept.emplace_back(name, expression);
  }
  sqlplan::ProjectionPlan next = projection_plan_;
  VIMRA_TRY(next.from_expressions(kept));
  if (keeps) {
    KeptProjection made{KeptVersion::of(*dataset_), {}, next.physical_projection.field_ids,
                        next.requested_outputs.value_or(std::vector<sqlplan::RequestedOutput>{})};
    made.pairs.reserve(kept.size());
    for (const auto& [name, expression] : kept) made.pairs.emplace_back(name, expression);
    kept_projections().put(std::move(made));
  }
  projection_plan_ = std::move(next);
  return {};
}

Status Scanner::limit(std::optional<int64_t> limit, std::optional<int64_t> offset) {
  if (limit && *limit < 0) return std::unexpected(VimraError::invalid_input("Limit must be non-negative"));
  if (offset && *offset < 0) return std::unexpected(VimraError::invalid_input("Offset must be non-negative"));
  limit_ = limit;
  offset_ = offset;
  return {};
}

Status Scanner::order_by(std::optional<std::vector<SortKey>> ordering) {
  if (!ordering || ordering->empty()) {
    ordering_.reset();
    return {};
  }
  const Schema& schema = dataset_->manifest->schema;
  for (const auto& key : *ordering) {
    if (!schema.field_path(key.column)) {
      return std::unexpected(VimraError::invalid_input(fmt::format("Column {} not found", key.column)));
    }
  }
  ordering_ = std::move(ordering);
  return {};
}

Scanner& Scanner::filter(std::string sql) {
  filter_ = ScanFilter{std::move(sql)};
  return *this;
}
Scanner& Scanner::filter_substrait(std::vector<uint8_t> bytes) {
  filter_ = ScanFilter{ScanFilter::Substrait{std::move(bytes)}};
  return *this;
}
Scanner& Scanner::set_filter_expr(sql::ExprRef expr) {
  filter_ = ScanFilter{std::move(expr)};
  return *this;
}
Scanner& Scanner::with_row_id() {
  with_row_id_ = true;
  projection_plan_.physical_projection.with_row_id = true;
  return *this;
}
Scanner& Scanner::with_row_address() {
  with_row_address_ = true;
  projection_plan_.physical_projection.with_row_addr = true;
  return *this;
}
Scanner& Scanner::batch_size(uint64_t n) {
  batch_size_ = n;
  return *this;
}
Scanner& Scanner::batch_readahead(uint64_t n) {
  batch_readahead_ = n;
  return *this;
}
Scanner& Scanner::fragment_readahead(uint64_t n) {
  fragment_readahead_ = n;
  return *this;
}
Scanner& Scanner::io_buffer_size(uint64_t n) {
  io_buffer_size_ = n;
  return *this;
}
Scanner& Scanner::prefilter(bool on) {
  prefilter_ = on;
  return *this;
}
Scanner& Scanner::use_scalar_index(bool on) {
  use_scalar_index_ = on;
  return *this;
}
Scanner& Scanner::use_stats(bool on) {
  use_stats_ = on;
  return *this;
}
Scanner& Scanner::ordered(bool on) {
  ordered_ = on;
  return *this;
}
Scanner& Scanner::indexed_only(bool on) {
  indexed_only_ = on;
  return *this;
}
Scanner& Scanner::include_deleted_rows(bool on) {
  include_deleted_rows_ = on;
  return *this;
}
Scanner& Scanner::strict_batch_size(bool on) {
  strict_batch_size_ = on;
  return *this;
}
Scanner Scanner::from_fragment(std::shared_ptr<const Dataset> dataset, table_format::Fragment fragment) {
  Scanner scanner(std::move(dataset));
  scanner.with_fragments({std::move(fragment)});
  return scanner;
}

Scanner& Scanner::with_fragments(std::vector<table_format::Fragment> fragments) {
  fragments_ = table_format::FragmentList(table_format::FragmentSeq(std::move(fragments)));
  return *this;
}
Scanner& Scanner::scan_stats_callback(std::shared_ptr<const sqlplan::PlanRunListener> callback) {
  stats_callback_ = std::move(callback);
  return *this;
}
Scanner& Scanner::early_columns(EarlyColumns policy) {
  early_columns_ = std::move(policy);
  return *this;
}
Scanner& Scanner::with_settings(ScanSettings settings) {
  settings_ = std::move(settings);
  return *this;
}

Status Scanner::check_options() const {
  if (include_deleted_rows_ && !with_row_id_) {
    return std::unexpected(VimraError::invalid_input("include_deleted_rows is set but with_row_id is false"));
  }
  // A batch of no rows would never make progress.
  VIMRA_ASSIGN_OR_RETURN(uint64_t rows, effective_batch_size());
  if (rows == 0) return std::unexpected(VimraError::invalid_input("batch size must be greater than 0"));
  return {};
}

Result<uint64_t> Scanner::effective_batch_size() const {
  const uint64_t block_size = dataset_->object_store ? dataset_->object_store->block_size : 0;
  return vimra::effective_batch_size(settings_, BatchSizeOrder::SettingFirst, batch_size_,
                                     default_scan_batch_size(block_size));
}

Result<arrow::SchemaRef> Scanner::filter_schema() const {
  Projection full = Projection::full(projection_plan_.base);
  full.with_row_id = true;
  full.with_row_addr = true;
  const Schema read = VIMRA_TRY(full.to_schema_with_row_columns());
  arrow::Fields extra;
  extra.push_back(arrow::field("_rowoffset", arrow::uint64(), true));
  if (nearest_) extra.push_back(index::nullable_distance_result_schema()->field(0));
  if (full_text_) extra.push_back(index::score_field());
  // Merged, not appended: a table column of the same name becomes one field (or the merge's
  // error when its type differs), so a filter naming it resolves to one column.
  const Schema merged = VIMRA_TRY(read.merge(arrow::Schema(std::move(extra))));
  return merged.to_arrow();
}

Result<std::optional<sql::ExprRef>> Scanner::filter_expression() const {
  if (!filter_) return std::optional<sql::ExprRef>();
  VIMRA_ASSIGN_OR_RETURN(arrow::SchemaRef schema, filter_schema());
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef expr, filter_->to_expr(schema));
  return std::optional<sql::ExprRef>(std::move(expr));
}

Result<sql::ExprRef> ScanFilter::to_expr(const arrow::SchemaRef& filter_schema) const {
  if (const auto* expr = std::get_if<sql::ExprRef>(&form)) return *expr;
  if (std::holds_alternative<Substrait>(form)) {
    return std::unexpected(VimraError::not_supported("Substrait filter is not supported in this build"));
  }
  const std::string& text = std::get<std::string>(form);
  auto planner = sqlplan::FilterPlanner::make(filter_schema);
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef parsed, planner->parse_filter(text));
  VIMRA_ASSIGN_OR_RETURN(arrow::DataTypeRef type, parsed->data_type(*filter_schema));
  if (type->id() != arrow::TypeId::Boolean) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("The filter {} does not return a boolean", parsed->to_string())));
  }
  auto optimized = planner->optimize_expr(parsed);
  if (!optimized) {
    // error text kept as a display: a filter the optimizer refuses is InvalidInput, its display after the filter's text
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Error optimizing sql filter: {} ({})", text, optimized.error().to_string())));
  }
  return *optimized;
}

}  // namespace vimra
