// The read source of a scan: a filtered read of the version's fragments, or of the rows a
// filter names directly.

#include <fmt/format.h>

#include <limits>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/stream.h"
#include "platform/sql/udf.h"
#include "vimra-core/projection.h"
#include "vimra-core/recent_values.h"
#include "vimra-core/roaring_portable.h"
#include "vimra-core/row_id_mask.h"
#include "vimra-file/file_version.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra-table/manifest.h"
#include "vimra/dataset/kept_version.h"
#include "vimra/dataset/row_id_load.h"
#include "vimra/fragment/take_rows.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/scalar_index_exec.h"
#include "vimra/fragment/fragment.h"
#include "vimra/scan/filter_take.h"
#include "vimra/scan/limit_plan.h"
#include "vimra/index_access/index_or_scan.h"
#include "vimra/scan/scanner.h"

namespace vimra {

Result<Projection> Scanner::filter_projection(const sql::ExprRef& full_expr, const Projection& desired) const {
  Projection filter_columns = Projection::empty_of(projection_plan_.base);
  if (full_expr) {
    // The names are used before any other filter's are asked for on this thread.
    VIMRA_ASSIGN_OR_RETURN(filter_columns, std::move(filter_columns)
                                               .union_columns(sqlplan::FilterPlanner::kept_column_names(full_expr),
                                                              MissingMode::Fail));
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
  bool other_storage = false;
  auto walk = [&](const Field& f, auto& self) -> void {
    other_storage = other_storage || f.storage_class != StorageClass::Default;
    if (is_late(f)) result.field_ids.erase(f.id);
    for (const Field& c : f.children) self(c, self);
  };
  for (const Field& f : dataset_->manifest->schema.fields) walk(f, walk);
  // Only a table holding columns of another storage class has filter columns to check.
  if (other_storage) {
    const Schema filter_schema = filter_columns.to_schema();
    for (const Field* f : filter_schema.fields_pre_order()) {
      if (f->storage_class != StorageClass::Default) {
        return std::unexpected(VimraError::not_supported("non-default storage columns cannot be used as filters"));
      }
    }
  }
  result.field_ids.insert(filter_columns.field_ids.begin(), filter_columns.field_ids.end());
  return result;
}

Status Scanner::check_reads_something() const {
  const Projection& physical = projection_plan_.physical_projection;
  const bool reads_nothing = physical.field_ids.empty() && !physical.with_row_id && !physical.with_row_addr;
  const auto& requested = projection_plan_.requested_outputs;
  if (reads_nothing && ((requested && !requested->empty()) || with_row_id_ || with_row_address_)) {
    // The outputs formed over a schema of no column: one that names a column (a column the
    // table lacks) fails there, and that error is the one given.
    VIMRA_ASSIGN_OR_RETURN(auto outputs, output_expressions(*arrow::Schema::empty()));
    std::string list;
    for (const auto& o : outputs) list += (list.empty() ? "" : ", ") + o.expr->to_string() + " AS " + o.name;
    return std::unexpected(VimraError::not_supported(
        fmt::format("Scans must request at least one column.  Received only dynamic expressions: [{}]", list)));
  }
  return {};
}

namespace {

// A filter text planned for a version: its parse, simplification and split by the version's
// index catalog are pure functions of the text, the version's schema and its indices, and
// cost a point lookup more than its index search. Kept for its version the way the catalog
// itself is. What depends on the rows (the index's own estimate of
// its answer) is still judged for each query.
struct KeptFilterPlan {
  KeptVersion version;
  std::string text;
  bool use_index = false;
  bool nearest = false;
  bool full_text = false;
  FilterPlan plan;

  bool matches(const Dataset& dataset, std::string_view filter, bool index, bool knn, bool fts) const {
    return use_index == index && nearest == knn && full_text == fts && text == filter && version.is(dataset);
  }
};

RecentValues<KeptFilterPlan, 16>& kept_filter_plans() {
  thread_local RecentValues<KeptFilterPlan, 16> kept;
  return kept;
}

}  // namespace

Result<FilterPlan> Scanner::plan_text_filter(bool use_index) const {
  const auto* text = filter_ ? std::get_if<std::string>(&filter_->form) : nullptr;
  if (text != nullptr && dataset_->manifest) {
    const KeptFilterPlan* found = kept_filter_plans().find([&](const KeptFilterPlan& k) {
      return k.matches(*dataset_, *text, use_index, nearest_.has_value(), full_text_.has_value());
    });
    if (found != nullptr) return found->plan;
  }
  VIMRA_ASSIGN_OR_RETURN(arrow::SchemaRef schema, filter_schema());
  auto planner = sqlplan::FilterPlanner::make(schema);
  VIMRA_ASSIGN_OR_RETURN(sql::ExprRef expr, filter_->to_expr(schema));
  VIMRA_ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndexCatalog> catalog, kept_scalar_index_columns(*dataset_));
  VIMRA_ASSIGN_OR_RETURN(FilterPlan plan, plan_filter(*planner, expr, *catalog, use_index));
  // The parse is the planner's kept one; failures are not kept.
  if (text != nullptr && dataset_->manifest) {
    auto parsed = planner->parse_filter(*text);
    if (parsed && sqlplan::FilterPlanner::calls_only_immutable_functions(*parsed)) {
      kept_filter_plans().put(KeptFilterPlan{KeptVersion::of(*dataset_), *text, use_index,
                                             nearest_.has_value(), full_text_.has_value(), plan});
    }
  }
  return plan;
}

Result<FilterPlan> Scanner::plan_scan_filter() const {
  if (!filter_) return FilterPlan{};
  // A filter applied after a search runs on the search's few rows: no index takes part.
  const bool use_index = use_scalar_index_ && (prefilter_ || !nearest_);
  VIMRA_ASSIGN_OR_RETURN(FilterPlan plan, plan_text_filter(use_index));
  if (!plan.index_query) return plan;
  // Left without its index part, the plan is the one planned without indices: the whole
  // filter, simplified the same way, runs on rows.
  // An index result is matched against rows by position, which needs every fragment's row count.
  const auto& fragments = fragments_ ? *fragments_ : *dataset_->manifest->fragments;
  for (const auto& f : fragments) {
    if (!f.physical_rows) return plan.to_refine_only();
  }
  // A plain read checks its rows against the whole filter, so a scan finds the rows the
  // index would name: a btree that would select a large share of a big table, spread over
  // it, costs more than that scan and is left out (by its own page lookup).
  if (!nearest_ && !full_text_ && scan_beats_index_answer(*plan.index_query, *dataset_)) {
    return plan.to_refine_only();
  }
  return plan;
}

FilteredReadOptions Scanner::with_reader_batch_size(FilteredReadOptions options) const {
  if (!batch_size_) return options;
  return std::move(options).with_batch_size(batch_size_for_reader(*batch_size_));
}

Result<ScanSourcePlan> Scanner::build_scan_source(const FilterPlan& filter_plan, Projection projection,
                                                  bool make_deletions_null, table_format::FragmentList fragments,
                                                  std::optional<RowRange> scan_range, bool for_prefilter) const {
  VIMRA_ASSIGN_OR_RETURN(bool legacy, uses_legacy_family());
  if (legacy) {
    if (!fragments) fragments = dataset_->manifest->fragments;
    return build_legacy_scan_source(filter_plan, std::move(projection), make_deletions_null, std::move(fragments),
                                    scan_range, for_prefilter);
  }
  sql::ExecutionPlanRef index_input;
  if (filter_plan.index_query) index_input = std::make_shared<const ScalarIndexExec>(dataset_, *filter_plan.index_query);
  return build_filtered_read(filter_plan, std::move(projection), make_deletions_null, std::move(fragments), scan_range,
                             std::move(index_input));
}

Result<ScanSourcePlan> Scanner::build_filtered_read(const FilterPlan& filter_plan, Projection projection,
                                                    bool make_deletions_null, table_format::FragmentList fragments,
                                                    std::optional<RowRange> scan_range,
                                                    sql::ExecutionPlanRef index_input,
                                                    bool scanner_read_settings) const {
  // The read applies the whole filter itself, to every row it reads (under an exact index
  // answer too, whose rows then pass it).
  FilteredReadOptions options =
      FilteredReadOptions::basic_full_read(dataset_).with_filter_plan(filter_plan).with_projection(std::move(projection));
  if (fragments) options = std::move(options).with_fragments(std::move(fragments));
  if (scan_range) {
    VIMRA_ASSIGN_OR_RETURN(options, std::move(options).with_scan_range_before_filter(*scan_range));
  }
  if (scanner_read_settings) {
    options = with_reader_batch_size(std::move(options));
    if (fragment_readahead_) options = std::move(options).with_fragment_readahead(*fragment_readahead_);
  }
  if (make_deletions_null) {
    VIMRA_ASSIGN_OR_RETURN(options, std::move(options).with_deleted_rows_included());
  }
  VIMRA_ASSIGN_OR_RETURN(auto read,
                         FilteredReadExec::try_new(dataset_, std::move(options), std::move(index_input), settings_));
  return ScanSourcePlan{sql::ExecutionPlanRef(std::move(read)), scan_range.has_value(), true};
}

Result<ScanSourcePlan> Scanner::build_read_source(const FilterPlan& filter_plan) const {
  const sql::ExprRef& filter = filter_plan.full_expr;
  VIMRA_ASSIGN_OR_RETURN(bool legacy, uses_legacy_family());
  // A filter that names its rows reads only those rows; what the take does not cover still
  // runs on them. Version-1 fragments are only ever scanned: the take's filtered read cannot
  // read their files, so a filter naming rows by id would fail every read of them.
  std::optional<FilterTake> take;
  if (filter && !legacy) take = FilterTake::from_filter(*filter);
  VIMRA_TRY(check_reads_something());
  const Projection& physical = projection_plan_.physical_projection;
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
  // A read of no column still has to say how many rows there are; a read of named rows takes
  // the projection as it is (a read of nothing is refused there).
  if (!take && read.field_ids.empty() && !read.with_row_id && !read.with_row_addr) read.with_row_addr = true;

  if (take) {
    // Rows named by id or address are read wherever they are: the scanner's fragment list
    // does not narrow such a read (it picks fragments to scan, and a take scans none). They
    // are read as they are; a deleted one, read as nulls, would never pass the filter that
    // names it anyway.
    VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef take_input, direct_take_input(*take, *dataset_->manifest->fragments));
    const FilterPlan rest = take->remainder ? FilterPlan::refine_only(*take->remainder) : FilterPlan{};
    // The read of named rows takes the full read's own settings (no batch size, no fragment
    // readahead of the scanner's), as every other read of named rows does.
    return build_filtered_read(rest, std::move(read), false, nullptr, std::nullopt, std::move(take_input), false);
  }

  // Without a filter a limit and an offset become a range of rows to read. Not under an
  // ordering: the limit then belongs after the sort, or the top rows of the first ones
  // would come back instead of the top rows of all.
  std::optional<RowRange> range;
  if (!filter && !ordering_) {
    VIMRA_ASSIGN_OR_RETURN(range, limit_range(*scanned_fragments()));
  }
  return build_scan_source(filter_plan, std::move(read), include_deleted_rows_, fragments_, range, false);
}

Result<sql::ExecutionPlanRef> Scanner::direct_take_input(const FilterTake& take,
                                                         const table_format::FragmentSeq& fragments) const {
  // The read selects rows by id. Ids are addresses unless the dataset keeps stable row ids,
  // where an address is turned into the id of the row stored there.
  std::vector<uint64_t> ids;
  if (take.kind == FilterTake::Kind::RowIds) {
    ids = take.values;
  } else {
    std::vector<uint64_t> addresses;
    if (take.kind == FilterTake::Kind::RowOffsets) {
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
  // Every read fragment is covered: rows the take does not name are not read at all.
  RoaringBitmap covered;
  for (const auto& f : fragments) covered.add(static_cast<uint32_t>(f.id));
  const index::IndexExprResult answer{index::ResultKind::Exact, RowIdMask::from_allowed(std::move(allowed))};
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch batch, answer.to_record_batch(covered));
  const arrow::SchemaRef& schema = index::index_result_schema();
  return sql::ExecutionPlanRef(sqlplan::OneShotExec::make(sql::memory_stream(schema, {std::move(batch)})));
}

}  // namespace vimra
