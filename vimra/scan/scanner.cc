#include "vimra/scan/scanner.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>

#include "platform/arrow/datatype.h"
#include "platform/arrow/field.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_aggregate.h"
#include "platform/sql/exec/ops_filter.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/exec/ops_sort.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-sqlplan/strict_batch_size_exec.h"
#include "vimra/fragment/fragment.h"
#include "vimra/exec/filtered_read.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/projection.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/literal_coercion.h"
#include "vimra-sqlplan/quote_field_path.h"
#include "platform/arrow/compute/cast.h"
#include "platform/arrow/list_array.h"
#include "vimra/exec/filter.h"
#include "vimra/exec/knn.h"
#include "vimra/scan/optimizer_rules.h"
#include "vimra/exec/take.h"
#include "platform/arrow/binary_array.h"
#include "platform/sql/exec/stream.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_mask.h"
#include "vimra-table/manifest.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/dataset/take_rows.h"
#include "vimra/commit/commit.h"
#include "vimra-file/file_version.h"

namespace vimra {

namespace {

bool is_special_output(const std::string& name) {
  return name == "_rowid" || name == "_rowaddr" || name == "_distance" || name == "_score";
}

}  // namespace

const arrow::SchemaRef& row_id_schema() {
  static const arrow::SchemaRef schema =
      std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::uint64(), true)});
  return schema;
}

const arrow::SchemaRef& ann_result_schema() {
  static const arrow::SchemaRef schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("_distance", arrow::float32(), true), arrow::field("_rowid", arrow::uint64(), true)});
  return schema;
}

Scanner Dataset::scan() const { return Scanner(std::make_shared<const Dataset>(*this)); }

Scanner::Scanner(std::shared_ptr<const Dataset> dataset)
    : dataset_(std::move(dataset)),
      projection_plan_(sqlplan::ProjectionPlan::full(dataset_schema_source(dataset_))),
      batch_readahead_(get_num_compute_intensive_cpus()),
      file_reader_options_(dataset_->file_reader_options) {}

Status Scanner::project(const std::vector<std::string>& columns) {
  for (const auto& name : columns) {
    if (name == "_rowid" && !with_row_id_) {
      return std::unexpected(
          VimraError::invalid_input(fmt::format("Cannot project {} without enabling with_row_id", name)));
    }
    if (name == "_rowaddr" && !with_row_address_) {
      return std::unexpected(
          VimraError::invalid_input(fmt::format("Cannot project {} without enabling with_row_address", name)));
    }
  }
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.reserve(columns.size());
  for (const auto& name : columns) pairs.emplace_back(name, sqlplan::quote_field_path(name));
  return project_with_transform(pairs);
}

Status Scanner::project_with_transform(const std::vector<std::pair<std::string, std::string>>& columns) {
  // The row columns come from the row flags and the search columns from the searches: they
  // never enter the projection plan.
  std::vector<std::pair<std::string, std::string>> kept;
  for (const auto& pair : columns) {
    if (!is_special_output(pair.first)) kept.push_back(pair);
  }
  sqlplan::ProjectionPlan next = projection_plan_;
  VIMRA_TRY(next.from_expressions(kept));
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
    if (!schema.resolve_path(key.column)) {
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
Scanner& Scanner::filter_expr(sql::ExprRef expr) {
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
Scanner& Scanner::with_fragments(std::vector<table_format::Fragment> fragments) {
  fragments_ = std::move(fragments);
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
  return vimra::effective_batch_size(settings_, batch_size_, block_size);
}

Result<arrow::SchemaRef> Scanner::filter_schema() const {
  Projection full = Projection::full(projection_plan_.base);
  full.with_row_id = true;
  full.with_row_addr = true;
  arrow::Fields fields = full.to_arrow_schema()->fields();
  fields.push_back(arrow::field("_rowoffset", arrow::uint64(), true));
  if (nearest_) fields.push_back(arrow::field("_distance", arrow::float32(), true));
  if (full_text_) fields.push_back(arrow::field("_score", arrow::float32(), true));
  return std::make_shared<const arrow::Schema>(std::move(fields));
}

Result<std::optional<sql::ExprRef>> Scanner::filter_expression() const {
  if (!filter_) return std::optional<sql::ExprRef>();
  VIMRA_ASSIGN_OR_RETURN(arrow::SchemaRef schema, filter_schema());
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef expr, filter_->to_expr(schema));
  return std::optional<sql::ExprRef>(std::move(expr));
}

Result<sql::ExecutionPlanRef> Scanner::build_plan() const {
  VIMRA_TRY(check_options());
  VIMRA_ASSIGN_OR_RETURN(FilterPlan filter_plan, plan_scan_filter());
  VIMRA_ASSIGN_OR_RETURN(uint64_t batch_rows, effective_batch_size());

  sql::ExecutionPlanRef plan;
  bool range_pushed = false;
  // What the source leaves of the filter: a search without a prefilter applies none of it.
  sql::ExprRef refine;
  if (nearest_ && full_text_) {
    return std::unexpected(VimraError::invalid_input("Cannot have both nearest and full text search"));
  }
  if (full_text_) {
    VIMRA_ASSIGN_OR_RETURN(plan, build_fts_source(prefilter_ ? filter_plan : FilterPlan{}));
  } else if (nearest_) {
    VIMRA_ASSIGN_OR_RETURN(plan, build_vector_search_plan(filter_plan.full_expr, batch_rows));
    if (filter_plan.full_expr && !prefilter_) refine = filter_plan.full_expr;
  } else {
    VIMRA_TRY(check_scan_family());
    VIMRA_ASSIGN_OR_RETURN(plan, build_read_plan(filter_plan, batch_rows, range_pushed));
  }

  // The columns the rest of the filter and the ordering need, for the rows that got here.
  Projection needed = Projection::empty_of(projection_plan_.base);
  if (refine) {
    VIMRA_ASSIGN_OR_RETURN(needed, std::move(needed).union_columns(
                                       sqlplan::FilterPlanner::column_names_in_expr(*refine), MissingMode::Skip));
  }
  if (ordering_) {
    std::vector<std::string> names;
    for (const auto& key : *ordering_) names.push_back(key.column);
    VIMRA_ASSIGN_OR_RETURN(needed, std::move(needed).union_columns(names, MissingMode::Fail));
  }
  VIMRA_ASSIGN_OR_RETURN(plan, take_remaining_columns(std::move(plan), needed));
  if (refine) {
    VIMRA_ASSIGN_OR_RETURN(plan, VimraFilterExec::try_new(refine, std::move(plan)));
  }

  if (ordering_) {
    VIMRA_ASSIGN_OR_RETURN(sql::LexOrdering keys, ordering_sort_keys(*plan->schema()));
    VIMRA_ASSIGN_OR_RETURN(plan, sql::SortExec::try_new(std::move(keys), plan));
  }
  if (wants_limit_node(range_pushed)) plan = limit_node(plan);
  // Only the rows that passed the filter and the limit read the rest of their columns.
  VIMRA_ASSIGN_OR_RETURN(plan, take_remaining_columns(std::move(plan), projection_plan_.physical_projection));

  VIMRA_ASSIGN_OR_RETURN(auto outputs, output_expressions(*plan->schema()));
  std::vector<sql::ProjectionExpr> columns;
  columns.reserve(outputs.size());
  for (auto& o : outputs) columns.push_back({std::move(o.expr), std::move(o.name)});
  VIMRA_ASSIGN_OR_RETURN(plan, sql::ProjectionExec::try_new(std::move(columns), plan));

  if (strict_batch_size_) plan = sqlplan::StrictBatchSizeExec::make(plan, batch_rows);
  const sql::SessionConfig config;
  for (const auto& rule : scanner_optimizer_rules()) {
    auto rewritten = rule->optimize(std::move(plan), config);
    if (!rewritten) return std::unexpected(VimraError::from_sql_engine_error(std::move(rewritten.error())));
    plan = std::move(*rewritten);
  }
  return plan;
}

Result<Projection> Scanner::filter_projection(const sql::ExprRef& full_expr, const Projection& desired) const {
  Projection filter_columns = Projection::empty_of(projection_plan_.base);
  if (full_expr) {
    VIMRA_ASSIGN_OR_RETURN(filter_columns,
                           std::move(filter_columns)
                               .union_columns(sqlplan::FilterPlanner::column_names_in_expr(*full_expr), MissingMode::Fail));
  }
  const Schema filter_schema = filter_columns.to_schema();
  for (const Field* f : filter_schema.fields_pre_order()) {
    if (f->storage_class != StorageClass::Default) {
      return std::unexpected(VimraError::not_supported("non-default storage columns cannot be used as filters"));
    }
  }
  // A take costs a request per row, so columns that are cheap to read for every row are
  // read at once; on a local store a request is cheap and only the narrowest are.
  const std::string scheme = dataset_->object_store ? dataset_->object_store->scheme : "file";
  const int64_t width_limit = scheme == "file" || scheme == "memory" ? 10 : 1000;
  auto is_late = [&](const Field& f) {
    switch (early_columns_.kind) {
      case EarlyColumns::Kind::All: return false;
      case EarlyColumns::Kind::None: return true;
      case EarlyColumns::Kind::Ids:
        return std::find(early_columns_.field_ids.begin(), early_columns_.field_ids.end(), f.id) !=
               early_columns_.field_ids.end();
      case EarlyColumns::Kind::Default: break;
    }
    if (f.is_blob()) return false;
    const std::optional<int64_t> width = f.data_type()->byte_width();
    return !width || *width >= width_limit;
  };
  Projection result = desired;
  for (const Field* f : dataset_->manifest->schema.fields_pre_order()) {
    if (is_late(*f)) result.field_ids.erase(f->id);
  }
  result.field_ids.insert(filter_columns.field_ids.begin(), filter_columns.field_ids.end());
  return result;
}

Result<sql::ExecutionPlanRef> Scanner::take_remaining_columns(sql::ExecutionPlanRef input,
                                                              const Projection& projection) const {
  VIMRA_ASSIGN_OR_RETURN(uint64_t rows, effective_batch_size());
  // Takes read one request per run of rows: small batches from a selective filter are
  // gathered first.
  auto coalesced = std::make_shared<sql::CoalesceBatchesExec>(input, static_cast<size_t>(rows));
  auto take = TakeExec::try_new(dataset_, std::move(coalesced), projection);
  if (!take) return std::unexpected(VimraError::from_sql_engine_error(std::move(take.error())));
  if (!*take) return input;
  return sql::ExecutionPlanRef(std::move(**take));
}

Status Scanner::check_scan_family() const {
  VIMRA_ASSIGN_OR_RETURN(auto version, datafile::parse_file_version(dataset_->manifest->data_storage_format.version));
  if (version == encoding::VimraFileVersion::Legacy) {
    return std::unexpected(
        VimraError::not_supported("Reading datasets stored in the legacy data storage version is not supported yet"));
  }
  return {};
}

Result<sql::ExecutionPlanRef> Scanner::build_fts_source(const FilterPlan&) const {
  if (include_deleted_rows_) {
    return std::unexpected(VimraError::invalid_input("Cannot include deleted rows in an FTS search"));
  }
  return std::unexpected(VimraError::not_supported("full-text search is not supported yet"));
}

Result<FilterPlan> Scanner::plan_scan_filter() const {
  if (!filter_) return FilterPlan{};
  // A filter applied after a search runs on the search's few rows: no index takes part.
  const bool use_index = use_scalar_index_ && (prefilter_ || !nearest_);
  VIMRA_ASSIGN_OR_RETURN(arrow::SchemaRef schema, filter_schema());
  auto planner = sqlplan::FilterPlanner::make(schema);
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef expr, filter_->to_expr(schema));
  VIMRA_ASSIGN_OR_RETURN(ScalarIndexCatalog catalog, scalar_index_columns(*dataset_));
  VIMRA_ASSIGN_OR_RETURN(FilterPlan plan, plan_filter(*planner, expr, catalog, use_index));
  if (!plan.index_query) return plan;
  // An index result is matched against rows by position, which needs every fragment's row count.
  const auto& fragments = fragments_ ? *fragments_ : *dataset_->manifest->fragments;
  for (const auto& f : fragments) {
    if (!f.physical_rows) return plan_filter(*planner, expr, catalog, false);
  }
  return plan;
}

Result<sql::ExecutionPlanRef> Scanner::build_read_plan(const FilterPlan& filter_plan, uint64_t batch_rows,
                                                       bool& range_pushed) const {
  const sql::ExprRef& filter = filter_plan.full_expr;
  // The columns the read's own filter names (`_rowoffset` is no column a read can filter on).
  std::vector<std::string> extra;
  if (filter) {
    for (auto& c : sqlplan::FilterPlanner::column_names_in_expr(*filter)) extra.push_back(std::move(c));
  }
  // A filter that names its rows reads only those rows; what the take does not cover still
  // runs on them.
  std::optional<TakeRequest> take;
  if (filter && !include_deleted_rows_) take = TakeRequest::from_filter(*filter);
  if (take) {
    extra.clear();
    if (take->remainder) {
      for (auto& c : sqlplan::FilterPlanner::column_names_in_expr(**take->remainder)) extra.push_back(std::move(c));
    }
  }
  for (const auto& c : extra) {
    if (c == "_rowoffset") {
      return std::unexpected(VimraError::not_supported("filters on _rowoffset are not supported yet"));
    }
  }
  const Projection& physical = projection_plan_.physical_projection;
  const bool reads_nothing = physical.field_ids.empty() && !physical.with_row_id && !physical.with_row_addr;
  const auto& requested = projection_plan_.requested_outputs;
  if (reads_nothing && ((requested && !requested->empty()) || with_row_id_ || with_row_address_)) {
    std::string list;
    for (const auto& o : *requested) list += (list.empty() ? "" : ", ") + o.expr->to_string() + " AS " + o.name;
    return std::unexpected(VimraError::not_supported(
        fmt::format("Scans must request at least one column.  Received only dynamic expressions: [{}]", list)));
  }
  // A read under a filter carries the filter's columns and the cheap ones; the rest are
  // taken for the rows that pass. A take reads only its rows, so it reads them whole.
  Projection read = physical;
  if (filter && !take) {
    VIMRA_ASSIGN_OR_RETURN(read, filter_projection(filter, physical));
    read.with_row_id = true;
  }
  // Without a filter every row is sorted, so the ordering's columns are read with the rows;
  // under a filter only the rows that pass take them.
  if (ordering_ && (!filter || take)) {
    std::vector<std::string> names;
    for (const auto& key : *ordering_) names.push_back(key.column);
    VIMRA_ASSIGN_OR_RETURN(read, std::move(read).union_columns(names, MissingMode::Fail));
  }
  // A read of no column still has to say how many rows there are.
  if (read.field_ids.empty() && !read.with_row_id && !read.with_row_addr) read.with_row_addr = true;

  auto fragments = fragments_ ? std::make_shared<const std::vector<table_format::Fragment>>(*fragments_)
                              : dataset_->manifest->fragments;

  // Without a filter a limit and an offset become a range of rows to read. Not under an
  // ordering: the limit then belongs after the sort, or the top rows of the first ones
  // would come back instead of the top rows of all.
  std::optional<io::U64Range> range;
  if (!filter && !ordering_ && (limit_ || offset_)) {
    uint64_t rows = 0;
    for (const auto& f : *fragments) {
      VIMRA_ASSIGN_OR_RETURN(uint64_t n, FileFragment(dataset_, f).count_rows());
      rows += n;
    }
    range = scan_row_range(rows, limit_, offset_);
  }

  FilteredReadOptions options = FilteredReadOptions::basic_full_read(dataset_)
                                    .with_fragments(std::move(fragments))
                                    .with_projection(std::move(read))
                                    .with_batch_size(batch_size_for_reader(batch_rows));
  if (fragment_readahead_) options = std::move(options).with_fragment_readahead(*fragment_readahead_);
  sql::ExecutionPlanRef take_input;
  if (take) {
    VIMRA_ASSIGN_OR_RETURN(take_input, take_input_from_request(*take, *options.fragments));
    if (take->remainder) options = std::move(options).with_filter(*take->remainder, *take->remainder);
  } else if (filter) {
    // The read applies the whole filter itself.
    options = std::move(options).with_filter_plan(filter_plan);
  }
  if (range) {
    VIMRA_ASSIGN_OR_RETURN(options, std::move(options).with_scan_range_before_filter(*range));
  }
  if (include_deleted_rows_) {
    VIMRA_ASSIGN_OR_RETURN(options, std::move(options).with_deleted_rows_included());
  }
  range_pushed = range.has_value();
  VIMRA_ASSIGN_OR_RETURN(auto source,
                         FilteredReadExec::try_new(dataset_, std::move(options), std::move(take_input), settings_));
  return sql::ExecutionPlanRef(std::move(source));
}

Result<sql::ExecutionPlanRef> Scanner::take_input_from_request(const TakeRequest& take,
                                                               const std::vector<table_format::Fragment>& fragments) const {
  // The read selects rows by id. Ids are addresses unless the dataset keeps stable row ids,
  // where an address is turned into the id of the row stored there.
  std::vector<uint64_t> ids;
  if (take.kind == TakeRequest::Kind::RowIds) {
    ids = take.values;
  } else {
    std::vector<uint64_t> addresses;
    if (take.kind == TakeRequest::Kind::RowOffsets) {
      VIMRA_ASSIGN_OR_RETURN(addresses, row_take::offsets_to_row_addresses(*dataset_, take.values));
      std::erase(addresses, std::numeric_limits<uint64_t>::max());
    } else {
      addresses = take.values;
    }
    if ((dataset_->manifest->reader_feature_flags & table_format::kFeatureStableRowIds) == 0) {
      ids = std::move(addresses);
    } else {
      std::map<uint64_t, std::shared_ptr<const table_format::RowIdSequence>> sequences;
      for (const auto& f : fragments) {
        VIMRA_ASSIGN_OR_RETURN(sequences[f.id], load_row_id_sequence(*dataset_, f));
      }
      for (uint64_t address : addresses) {
        auto it = sequences.find(address >> 32);
        if (it == sequences.end()) continue;  // not a fragment this read covers
        const uint64_t offset = address & 0xFFFFFFFFull;
        for (uint64_t id : it->second->select(std::span<const uint64_t>(&offset, 1))) ids.push_back(id);
      }
    }
  }
  RowIdTreeMap allowed;
  for (uint64_t id : ids) allowed.insert(id);
  VIMRA_ASSIGN_OR_RETURN(auto lists, RowIdMask::from_allowed(std::move(allowed)).to_binary_array());
  // Every read fragment is covered: rows the take does not name are not read at all.
  std::vector<uint32_t> covered;
  covered.reserve(fragments.size());
  for (const auto& f : fragments) covered.push_back(static_cast<uint32_t>(f.id));
  const std::vector<uint8_t> bytes = RoaringBitmap::from_values(covered).to_portable();
  const std::string text(bytes.begin(), bytes.end());
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("mask", arrow::binary(), true),
                                                                    arrow::field("kind", arrow::uint32(), true),
                                                                    arrow::field("fragments", arrow::binary(), true)});
  const auto exact = static_cast<uint32_t>(IndexExprResult::Exact);
  auto batch = arrow::RecordBatch::try_new(schema, {lists, arrow::UInt32Array::from_vector({exact, exact}),
                                                    arrow::BinaryArray::from_strings({text, text})});
  if (!batch) return std::unexpected(VimraError::from_arrow_error(batch.error()));
  return sql::ExecutionPlanRef(sqlplan::OneShotExec::make(sql::memory_stream(schema, {std::move(*batch)})));
}

Result<sql::ExecutionPlanRef> Scanner::build_vector_search_plan(const sql::ExprRef& filter, uint64_t batch_rows) const {
  const VectorQuery& query = *nearest_;
  if (include_deleted_rows_) {
    return std::unexpected(VimraError::invalid_input("Cannot include deleted rows in a nearest neighbor search"));
  }
  // The search's rows are addressed by id only; an address column would need a take that
  // the plan cannot serve.
  if (with_row_address_) {
    return std::unexpected(
        VimraError::invalid_input("with_row_address is not supported together with a nearest neighbor search"));
  }
  const arrow::SchemaRef dataset_schema = Projection::full(projection_plan_.base).to_arrow_schema();
  VIMRA_TRY(check_vector_column_type(*dataset_schema, query.column));
  const Field* vector_field = dataset_->manifest->schema.field(query.column);
  if (vector_field == nullptr) return std::unexpected(VimraError::schema("Vector column not in schema"));
  if (query.use_index) {
    VIMRA_ASSIGN_OR_RETURN(auto indices, load_indices(*dataset_));
    for (const auto& index : *indices) {
      if (std::find(index.fields.begin(), index.fields.end(), vector_field->id) == index.fields.end()) continue;
      if (query.refine_factor == 0u) {
        return std::unexpected(VimraError::invalid_input("Refine factor cannot be zero"));
      }
      // Searching an index opens its files, and no vector index kind can be opened yet.
      return std::unexpected(
          VimraError::not_supported("vector index search is not supported yet; set use_index to false"));
    }
  }
  VIMRA_TRY(check_scan_family());

  // Only the vectors and the row ids are read for every row; the k results take the rest.
  // A prefilter's columns are read by the filtered read itself.
  Projection read = Projection::empty_of(projection_plan_.base);
  read.with_row_id = true;
  VIMRA_ASSIGN_OR_RETURN(read, std::move(read).union_columns({query.column}, MissingMode::Fail));

  // Only the listed fragments are searched when the scanner has a list.
  auto fragments = fragments_ ? std::make_shared<const std::vector<table_format::Fragment>>(*fragments_)
                              : dataset_->manifest->fragments;
  FilteredReadOptions options = FilteredReadOptions::basic_full_read(dataset_)
                                    .with_fragments(std::move(fragments))
                                    .with_projection(std::move(read))
                                    .with_batch_size(batch_size_for_reader(batch_rows));
  if (fragment_readahead_) options = std::move(options).with_fragment_readahead(*fragment_readahead_);
  if (filter && prefilter_) options = std::move(options).with_filter(filter, filter);
  VIMRA_ASSIGN_OR_RETURN(auto source, FilteredReadExec::try_new(dataset_, std::move(options), nullptr, settings_));
  // Without a prefilter the plan driver filters the k nearest rows, which may leave fewer.
  return build_flat_knn_plan(std::move(source), query);
}

Result<sql::ExecutionPlanRef> Scanner::build_flat_knn_plan(sql::ExecutionPlanRef input, const VectorQuery& query) {
  VIMRA_ASSIGN_OR_RETURN(auto distances,
                         KNNVectorDistanceExec::try_new(std::move(input), query.column, query.key, query.metric_type));
  sql::ExecutionPlanRef plan = distances;
  // Bounds pick the candidates before the top k, not after.
  sql::ExprRef bounds;
  if (query.lower_bound) {
    bounds = sql::binary(sql::col("_distance"), sql::Operator::GtEq, sql::lit(sql::ScalarValue::float32(*query.lower_bound)));
  }
  if (query.upper_bound) {
    sql::ExprRef upper =
        sql::binary(sql::col("_distance"), sql::Operator::Lt, sql::lit(sql::ScalarValue::float32(*query.upper_bound)));
    bounds = bounds ? sql::and_(bounds, upper) : upper;
  }
  if (bounds) {
    VIMRA_ASSIGN_OR_RETURN(plan, VimraFilterExec::try_new(std::move(bounds), std::move(plan)));
  }
  sql::LexOrdering keys;
  for (const char* name : {"_distance", "_rowid"}) {
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef expr, sql::physical_col(name, *plan->schema()));
    keys.push_back({std::move(expr), sql::SortOptions{false, false}});
  }
  VIMRA_ASSIGN_OR_RETURN(plan, sql::SortExec::try_new(std::move(keys), plan, static_cast<size_t>(query.k), false));
  // Null distances (null vectors, deleted rows) sort last; they are never a result.
  VIMRA_ASSIGN_OR_RETURN(plan, VimraFilterExec::try_new(sql::is_not_null(sql::col("_distance")), std::move(plan)));
  return plan;
}

Status Scanner::full_text_search(FullTextSearchQuery query) {
  for (const std::string& column : query.query.columns()) {
    if (dataset_->manifest->schema.field(column) == nullptr) {
      return std::unexpected(VimraError::invalid_input(fmt::format("Column {} not found", column)));
    }
  }
  full_text_ = std::move(query);
  return {};
}

Status Scanner::nearest(const std::string& column, const arrow::ArrayRef& key, uint64_t k) {
  if (fragments_ && !prefilter_) {
    return std::unexpected(VimraError::io_from_message("This operation is not supported for fragment scan"));
  }
  if (k == 0) return std::unexpected(VimraError::invalid_input("k must be positive"));
  if (!key || key->length() == 0) {
    return std::unexpected(VimraError::invalid_input("Query vector must have non-zero length"));
  }
  const arrow::SchemaRef schema = Projection::full(projection_plan_.base).to_arrow_schema();
  VIMRA_ASSIGN_OR_RETURN(VectorColumnType column_type, check_vector_column_type(*schema, column));
  VIMRA_ASSIGN_OR_RETURN(uint64_t dim, vector_column_dim(*schema, column));
  auto dim_error = [&](int64_t got) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("query dim({}) doesn't match the column {} vector dim({})", got, column, dim)));
  };
  arrow::ArrayRef values = key;
  const arrow::TypeId key_id = key->data_type()->id();
  if (key_id == arrow::TypeId::List || key_id == arrow::TypeId::FixedSizeList) {
    if (column_type.column_type->id() != arrow::TypeId::List) {
      return std::unexpected(VimraError::invalid_input(fmt::format("Query is multivector but column {}({})is not multivector",
                                                                   column, column_type.column_type->to_string())));
    }
    if (key_id == arrow::TypeId::List) {
      const auto& list = static_cast<const arrow::ListArray&>(*key);
      for (int64_t i = 0; i < list.length(); ++i) {
        if (static_cast<uint64_t>(list.value_length(i)) != dim) return dim_error(list.value_length(i));
      }
      values = list.values()->slice(list.value_offset(0), list.value_offset(list.length()) - list.value_offset(0));
    } else {
      const auto& list = static_cast<const arrow::FixedSizeListArray&>(*key);
      if (static_cast<uint64_t>(list.value_length()) != dim) return dim_error(list.value_length());
      values = list.values()->slice(list.value_offset(0), list.length() * list.value_length());
    }
  } else if (static_cast<uint64_t>(key->length()) != dim) {
    return dim_error(key->length());
  }
  const arrow::DataTypeRef& element = column_type.element_type;
  if (!values->data_type()->equals(*element)) {
    if (element->is_floating() && values->data_type()->id() == arrow::TypeId::Float32) {
      auto converted = arrow::compute::cast(*values, element);
      if (!converted) return std::unexpected(VimraError::from_arrow_error(converted.error()));
      values = std::move(*converted);
    } else {
      return std::unexpected(VimraError::invalid_input(fmt::format("Column {} has element type {} and the query vector is {}",
                                                                   column, element->to_string(),
                                                                   values->data_type()->to_string())));
    }
  }
  VectorQuery query;
  query.column = column;
  query.key = std::move(values);
  query.k = k;
  nearest_ = std::move(query);
  return {};
}

Scanner& Scanner::distance_bounds(std::optional<float> lower, std::optional<float> upper) {
  if (nearest_) {
    nearest_->lower_bound = lower;
    nearest_->upper_bound = upper;
  }
  return *this;
}
Scanner& Scanner::minimum_nprobes(uint64_t n) {
  if (nearest_) nearest_->minimum_nprobes = n;
  return *this;
}
Scanner& Scanner::maximum_nprobes(uint64_t n) {
  if (nearest_) nearest_->maximum_nprobes = n;
  return *this;
}
Scanner& Scanner::ef(uint64_t n) {
  if (nearest_) nearest_->ef = n;
  return *this;
}
Scanner& Scanner::refine_factor(uint32_t n) {
  if (nearest_) nearest_->refine_factor = n;
  return *this;
}
Scanner& Scanner::metric_type(linalg::DistanceType t) {
  if (nearest_) nearest_->metric_type = t;
  return *this;
}
Scanner& Scanner::use_index(bool on) {
  if (nearest_) nearest_->use_index = on;
  return *this;
}

Result<sql::SendableRecordBatchStream> Scanner::into_stream() const {
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, build_plan());
  sqlplan::PlanRunOptions options;
  if (batch_size_) options.batch_rows = *batch_size_;
  options.summary_listener = stats_callback_;
  return sqlplan::execute_plan(std::move(plan), std::move(options));
}

Result<sql::ExecutionPlanRef> Scanner::build_count_plan() const {
  const Projection& physical = projection_plan_.physical_projection;
  if (physical.field_ids.empty() && !physical.with_row_id && !physical.with_row_addr) {
    return std::unexpected(VimraError::invalid_input("count_rows called but with_row_id is false"));
  }
  if (!physical.field_ids.empty()) {
    std::string names;
    const arrow::SchemaRef selected = physical.to_arrow_schema();
    for (const auto& f : selected->fields()) names += (names.empty() ? "" : ", ") + f->name();
    return std::unexpected(VimraError::invalid_input(
        fmt::format("count_rows should not be called on a plan selecting columns. selected columns: [{}]", names)));
  }
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, build_plan());
  // count(1): every row counts, whatever nulls the data holds.
  VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef one, sql::create_physical_expr(*sql::lit(sql::ScalarValue::uint8(1)),
                                                                             *plan->schema(), sql::ExecutionProps{}));
  VIMRA_ASSIGN_OR_RETURN(auto count, sql::AggregateFunctionExpr::try_new(sql::AggregateKind::Count, {one}, false,
                                                                         "count_rows", *plan->schema()));
  VIMRA_ASSIGN_OR_RETURN(auto aggregate,
                         sql::AggregateExec::try_new(sql::AggregateMode::Single, {}, {count}, std::move(plan)));
  return sql::ExecutionPlanRef(std::move(aggregate));
}

Result<uint64_t> Scanner::count_rows() const {
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan, build_count_plan());
  VIMRA_ASSIGN_OR_RETURN(sql::SendableRecordBatchStream stream, sqlplan::execute_plan(std::move(plan), {}));
  VIMRA_ASSIGN_OR_RETURN(std::optional<arrow::RecordBatch> first, stream->next());
  if (!first) return 0;
  if (first->num_columns() == 0 || first->num_rows() == 0 ||
      first->column(0)->data_type()->id() != arrow::TypeId::Int64) {
    return std::unexpected(VimraError::io_from_message("count_rows: the count is not one Int64 value"));
  }
  return static_cast<uint64_t>(static_cast<const arrow::Int64Array&>(*first->column(0)).value(0));
}

Result<std::vector<sqlplan::OutputExpr>> Scanner::output_expressions(const arrow::Schema& input) const {
  VIMRA_ASSIGN_OR_RETURN(auto outputs, projection_plan_.output_expressions(input));
  auto append = [&](const std::string& name) -> Status {
    for (const auto& o : outputs) {
      if (o.name == name) return {};
    }
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef expr, sql::physical_col(name, input));
    outputs.push_back({std::move(expr), name});
    return {};
  };
  if (nearest_) VIMRA_TRY(append("_distance"));
  if (full_text_) VIMRA_TRY(append("_score"));
  if (with_row_id_) VIMRA_TRY(append("_rowid"));
  if (with_row_address_) VIMRA_TRY(append("_rowaddr"));
  return outputs;
}

Result<sql::LexOrdering> Scanner::ordering_sort_keys(const arrow::Schema& input) const {
  sql::LexOrdering keys;
  if (!ordering_) return keys;
  for (const auto& key : *ordering_) {
    sql::PhysicalExprRef expr;
    if (input.field_with_name(key.column) || key.column.find('.') == std::string::npos) {
      VIMRA_ASSIGN_OR_RETURN(expr, sql::physical_col(key.column, input));
    } else {
      // A dotted path (the setter accepts them) names a field inside a struct column.
      auto planner = sqlplan::FilterPlanner::make(std::make_shared<const arrow::Schema>(input));
      VIMRA_ASSIGN_OR_RETURN(sql::ExprRef nested, planner->parse_expr(sqlplan::quote_field_path(key.column)));
      VIMRA_ASSIGN_OR_RETURN(expr, planner->create_physical_expr(*nested));
    }
    keys.push_back({std::move(expr), sql::SortOptions{!key.ascending, key.nulls_first}});
  }
  return keys;
}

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
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Error optimizing sql filter: {} ({})", text, optimized.error().to_string())));
  }
  return *optimized;
}

std::optional<std::pair<uint64_t, uint64_t>> scan_row_range(uint64_t row_count, std::optional<int64_t> limit,
                                                            std::optional<int64_t> offset) {
  if (!limit && !offset) return std::nullopt;
  // Both are non-negative (the setter refuses others); their sum may pass 2^63 and saturates.
  const uint64_t start = std::min<uint64_t>(row_count, offset ? static_cast<uint64_t>(*offset) : 0);
  if (!limit) return std::pair{start, row_count};
  uint64_t end = 0;
  if (__builtin_add_overflow(start, static_cast<uint64_t>(*limit), &end)) end = std::numeric_limits<uint64_t>::max();
  return std::pair{start, std::min(row_count, end)};
}

namespace {

std::optional<TakeRequest::Kind> take_kind_of(const sql::Expr& expr) {
  const auto* column = expr.as<sql::Column>();
  if (!column || column->relation) return std::nullopt;
  if (column->name == "_rowid") return TakeRequest::Kind::RowIds;
  if (column->name == "_rowaddr") return TakeRequest::Kind::RowAddresses;
  if (column->name == "_rowoffset") return TakeRequest::Kind::RowOffsets;
  return std::nullopt;
}

std::optional<uint64_t> take_value_of(const sql::Expr& expr) {
  const auto* literal = expr.as<sql::Literal>();
  if (!literal) return std::nullopt;
  auto value = sqlplan::coerce_scalar_to_type(literal->value, arrow::uint64());
  if (!value || value->is_null()) return std::nullopt;
  return static_cast<const arrow::UInt64Array&>(*value->array()).value(0);
}

}  // namespace

std::optional<TakeRequest> TakeRequest::from_filter(const sql::Expr& expr) {
  if (const auto* binary = expr.as<sql::BinaryExpr>()) {
    if (binary->op == sql::Operator::Eq) {
      auto kind = take_kind_of(*binary->left);
      if (!kind) return std::nullopt;
      auto value = take_value_of(*binary->right);
      if (!value) return std::nullopt;
      return TakeRequest{*kind, {*value}, std::nullopt};
    }
    if (binary->op == sql::Operator::And) {
      auto left = from_filter(*binary->left);
      auto right = from_filter(*binary->right);
      if (left.has_value() == right.has_value()) return std::nullopt;
      if (left) {
        left->remainder = left->remainder ? sql::and_(*left->remainder, binary->right) : binary->right;
        return left;
      }
      right->remainder = right->remainder ? sql::and_(*right->remainder, binary->left) : binary->left;
      return right;
    }
    if (binary->op == sql::Operator::Or) {
      auto left = from_filter(*binary->left);
      auto right = from_filter(*binary->right);
      if (!left || !right || left->remainder || right->remainder) return std::nullopt;
      return merge(std::move(*left), std::move(*right));
    }
    return std::nullopt;
  }
  if (const auto* in = expr.as<sql::InList>()) {
    if (in->negated) return std::nullopt;
    auto kind = take_kind_of(*in->expr);
    if (!kind) return std::nullopt;
    TakeRequest take{*kind, {}, std::nullopt};
    take.values.reserve(in->list.size());
    for (const auto& item : in->list) {
      auto value = take_value_of(*item);
      if (!value) return std::nullopt;
      take.values.push_back(*value);
    }
    return take;
  }
  return std::nullopt;
}

std::optional<TakeRequest> TakeRequest::merge(TakeRequest left, TakeRequest right) {
  if (left.kind != right.kind) return std::nullopt;
  left.values.insert(left.values.end(), right.values.begin(), right.values.end());
  return left;
}

Result<uint64_t> Dataset::count_rows(std::optional<std::string_view> filter) const {
  if (!filter) return count_rows();
  Scanner scanner(std::make_shared<const Dataset>(*this));
  scanner.filter(std::string(*filter));
  VIMRA_TRY(scanner.project({}));
  scanner.with_row_id();
  return scanner.count_rows();
}

}  // namespace vimra
