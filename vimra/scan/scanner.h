#pragma once
// The read request over one dataset version: which columns, which rows (filter, limit,
// offset, fragments), in what order, and how they are batched. Setters that check their
// input leave the scanner unchanged when they refuse it. The plans it builds live beside it:
// the driver (plan.cc), the read (read_plan.cc), nearest neighbours (knn_plan.cc), full-text
// search (fts_plan.cc), counting (count_plan.cc) and the limit (limit_plan.cc).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/arrow/field.h"
#include "platform/sql/exec/plan.h"
#include "platform/sql/expr.h"
#include "platform/sql/physical_expr.h"
#include "vimra-core/error.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/projection_plan.h"
#include "vimra-table/fragment.h"
#include "vimra-io/read_batch_params.h"
#include "vimra-linalg/distance_type.h"
#include "vimra/dataset/dataset.h"
#include "vimra/exec/filtered_read_options.h"
#include "vimra/index_access/filter_plan.h"
#include "vimra-index/common/fts_query.h"
#include "vimra-index/vector/vector_query.h"
#include "vimra/exec/scan_settings.h"

namespace vimra {

struct FilterTake;
class VimraScanExec;
struct VectorColumnType;

// The row filter in one of its three forms.
struct ScanFilter {
  struct Substrait {
    std::vector<uint8_t> bytes;
  };
  std::variant<std::string, Substrait, sql::ExprRef> form;

  // One logical expression over `filter_schema`: SQL text is parsed, type-checked and
  // simplified; a logical expression is taken as it is; Substrait is refused.
  Result<sql::ExprRef> to_expr(const arrow::SchemaRef& filter_schema) const;
};

// The first stage of a plan that reads rows, and what of the request it already applies:
// the scan range (the caller adds no limit and offset of its own) and the filter plan's
// refine filter (the caller adds no filter node).
struct ScanSourcePlan {
  sql::ExecutionPlanRef plan;
  bool range_applied = false;
  bool filter_applied = false;
};

struct SortKey {
  std::string column;
  bool ascending = true;
  bool nulls_first = false;
};

// Which projected columns are read with the filter columns; the rest (the late ones) come
// by a take for the rows that pass. Default: narrow fixed-width columns and blob columns are
// early. All: every column early. None: every column late. Ids: every column early but the
// listed field ids.
struct EarlyColumns {
  enum class Kind { Default, All, None, Ids };
  Kind kind = Kind::Default;
  std::vector<int32_t> field_ids;  // Kind::Ids only: the late fields
};

using index::ann_result_schema;
using index::VectorQuery;

class Scanner {
 public:
  explicit Scanner(std::shared_ptr<const Dataset> dataset);
  // A scanner with default options whose fragment list is `fragment` alone.
  static Scanner from_fragment(std::shared_ptr<const Dataset> dataset, table_format::Fragment fragment);

  // ---- checking setters ----
  // Names, nested ones as dotted paths; `_rowid` / `_rowaddr` need their row flag first.
  Status project(const std::vector<std::string>& columns);
  // The same for one column.
  Status project_column(std::string column);
  // (output name, SQL expression) pairs over the dataset's columns.
  Status project_with_transform(const std::vector<std::pair<std::string, std::string>>& columns);
  Status limit(std::optional<int64_t> limit, std::optional<int64_t> offset);
  // None or an empty list clears the ordering.
  Status order_by(std::optional<std::vector<SortKey>> ordering);

  // Every column the query names must be a dataset field ("Column {} not found").
  Status full_text_search(index::FullTextSearchQuery query);

  // The k rows nearest to `key` in `column`; replaces any earlier query. Unchanged on error.
  Status nearest(const std::string& column, const arrow::ArrayRef& key, uint64_t k);
  // Settings of the stored query; without one they do nothing.
  Scanner& distance_bounds(std::optional<float> lower, std::optional<float> upper);
  Scanner& minimum_nprobes(uint64_t n);
  Scanner& maximum_nprobes(uint64_t n);
  Scanner& ef(uint64_t n);
  Scanner& refine_factor(uint32_t n);
  Scanner& metric_type(linalg::DistanceType t);
  Scanner& use_index(bool on);

  // ---- plain setters ----
  Scanner& filter(std::string sql);
  Scanner& filter_substrait(std::vector<uint8_t> bytes);
  Scanner& set_filter_expr(sql::ExprRef expr);
  Scanner& with_row_id();
  Scanner& with_row_address();
  Scanner& batch_size(uint64_t n);
  Scanner& batch_readahead(uint64_t n);
  Scanner& fragment_readahead(uint64_t n);
  Scanner& io_buffer_size(uint64_t n);
  Scanner& prefilter(bool on);
  Scanner& use_scalar_index(bool on);
  Scanner& use_stats(bool on);
  Scanner& ordered(bool on);
  Scanner& indexed_only(bool on);
  Scanner& include_deleted_rows(bool on);
  Scanner& strict_batch_size(bool on);
  Scanner& with_fragments(std::vector<table_format::Fragment> fragments);
  Scanner& scan_stats_callback(std::shared_ptr<const sqlplan::PlanRunListener> callback);
  Scanner& early_columns(EarlyColumns policy);
  Scanner& with_settings(ScanSettings settings);

  // ---- planning and running ----
  // One plan with a single output partition; the scanner is only read.
  Result<sql::ExecutionPlanRef> build_plan() const;
  // The plan, started: batches of `batch_size` rows when set, statistics to the callback.
  Result<sql::SendableRecordBatchStream> into_stream() const;

  // The rows a read would return, counted by the SQL engine over the read's own plan. The
  // scanner must select no column and ask for `_rowid` or `_rowaddr`.
  Result<sql::ExecutionPlanRef> build_count_plan() const;
  Result<uint64_t> count_rows() const;

  // The exhaustive search over `input` (which carries the query's column and `_rowid`): the
  // k rows of smallest `_distance` within the bounds, ties by `_rowid`, no null distances.
  static Result<sql::ExecutionPlanRef> build_flat_knn_plan(sql::ExecutionPlanRef input, const VectorQuery& query);

  // ---- planning helpers ----
  // The request's own refusals, before any source is planned.
  Status check_options() const;
  // Rows per batch by the variable, the scanner's own setting and the store's block size.
  Result<uint64_t> effective_batch_size() const;
  // Every dataset field, `_rowid`, `_rowaddr`, then `_rowoffset` (and the search columns).
  Result<arrow::SchemaRef> filter_schema() const;
  // The filter as one expression over `filter_schema`, or none.
  Result<std::optional<sql::ExprRef>> filter_expression() const;
  // The final projection's columns over `input`: the plan's outputs, then `_rowid` and
  // `_rowaddr` when asked for and not already there.
  Result<std::vector<sqlplan::OutputExpr>> output_expressions(const arrow::Schema& input) const;
  // The final projection over `input`: the columns of output_expressions, as a projection
  // node.
  Result<sql::ExecutionPlanRef> final_projection(sql::ExecutionPlanRef input) const;
  // One sort key per ordering entry, looked up by name in `input`.
  Result<sql::LexOrdering> ordering_sort_keys(const arrow::Schema& input) const;
  // Whether a limit node belongs over the source: a set limit (0 included, which returns no
  // rows) or an offset, unless the source already applied them.
  bool wants_limit_node(bool limit_pushed_down) const;
  // The global limit over `input`: skip the offset, fetch the limit.
  sql::ExecutionPlanRef limit_node(sql::ExecutionPlanRef input) const;
  // What a read under the filter `full_expr` carries at first: `desired` without its late
  // fields, plus every column the filter names (InvalidInput "Column {} does not exist"
  // for one the dataset lacks).
  Result<Projection> filter_projection(const sql::ExprRef& full_expr, const Projection& desired) const;
  // `input` with every column of `projection` it lacks, read by row id or address for the
  // rows that reach it (a batch-coalescing node, then a take); `input` itself when it lacks
  // none.
  Result<sql::ExecutionPlanRef> take_remaining_columns(sql::ExecutionPlanRef input, const Projection& projection) const;

  // The source of rows under `filter_plan`: one filtered read of `projection` (which applies
  // the index part, the range and the filter itself) on datasets of the current formats; on
  // legacy ones a scalar-indexed scan, the statistics pushdown scan, or a scan of whole
  // fragments, filtered in place for a prefilter. `fragments` null: every fragment of the
  // version; `scan_range`: rows [start, end) in scan order, taken before any filter;
  // `make_deletions_null`: deleted rows come as rows of nulls.
  Result<ScanSourcePlan> build_scan_source(const FilterPlan& filter_plan, Projection projection, bool make_deletions_null,
                                           table_format::FragmentList fragments, std::optional<RowRange> scan_range,
                                           bool for_prefilter) const;
  // How a search restricted to the fragments in `required` learns the rows passing the filter.
  // `narrow_always`: without a filter too, the rows of `required` are listed (a search whose
  // index answers for more fragments than the scan asks for).
  Result<PrefilterSource> build_prefilter_source(const FilterPlan& filter_plan, const RoaringBitmap& required,
                                                 bool narrow_always = false) const;
  // The scanner's fragment list, else every fragment of the version.
  RoaringBitmap scan_fragment_ids() const;

  // A VimraScanExec over whole `fragments` (those an index does not cover): rows per batch
  // by the batch-size rule, the scanner's readaheads, its I/O budget or the process default.
  Result<std::shared_ptr<const VimraScanExec>> build_scan_exec(
      bool with_row_id, bool with_row_address, bool with_make_deletions_null, std::shared_ptr<const Schema> projection,
      table_format::FragmentList fragments, std::optional<RowRange> range,
      bool ordered) const;
  // `fragments` split, each in input order, into those `query`'s indices all cover and the rest.
  Result<std::pair<std::vector<table_format::Fragment>, std::vector<table_format::Fragment>>>
  split_fragments_by_index_coverage(const ScalarIndexExpr& query, const table_format::FragmentSeq& fragments) const;

  // ---- read access ----
  const std::shared_ptr<const Dataset>& dataset() const { return dataset_; }
  const sqlplan::ProjectionPlan& projection_plan() const { return projection_plan_; }
  bool row_id_enabled() const { return with_row_id_; }
  std::optional<int64_t> limit_value() const { return limit_; }
  std::optional<int64_t> offset_value() const { return offset_; }
  const std::optional<std::vector<SortKey>>& ordering() const { return ordering_; }
  uint64_t batch_readahead_value() const { return batch_readahead_; }
  const std::shared_ptr<const sqlplan::PlanRunListener>& stats_callback() const { return stats_callback_; }
  const std::optional<VectorQuery>& vector_query() const { return nearest_; }
  const std::optional<index::FullTextSearchQuery>& full_text_query() const { return full_text_; }
  bool prefilter_on() const { return prefilter_; }
  bool use_scalar_index_on() const { return use_scalar_index_; }
  bool use_stats_on() const { return use_stats_; }
  bool ordered_on() const { return ordered_; }

 private:
  // The filter split into what indices answer and what runs on rows; empty without a filter.
  Result<FilterPlan> plan_scan_filter() const;
  // The filter planned as plan_filter plans it (`use_index`: split by the version's index
  // catalog); a text filter calling no current-time or volatile function is planned once
  // for a version on each thread.
  Result<FilterPlan> plan_text_filter(bool use_index) const;
  // The source of a plain (no search) scan: the read of the request's columns and rows, or a
  // read of the rows a filter names directly.
  Result<ScanSourcePlan> build_read_source(const FilterPlan& filter_plan) const;
  // The filtered read of build_scan_source over `index_input` (an index search, or the rows a
  // filter names); `fragments` set in its options only when given. The scanner's batch size
  // and fragment readahead go into the options only with `scanner_read_settings`.
  Result<ScanSourcePlan> build_filtered_read(const FilterPlan& filter_plan, Projection projection, bool make_deletions_null,
                                             table_format::FragmentList fragments, std::optional<RowRange> scan_range,
                                             sql::ExecutionPlanRef index_input, bool scanner_read_settings = true) const;
  // `filter_plan` is the whole planned filter with the prefilter on (the search applies it
  // before it ranks), else empty.
  Result<sql::ExecutionPlanRef> build_vector_search_plan(const FilterPlan& filter_plan) const;
  // The scanner's own batch size for a filtered read, which without one takes the
  // variable's, else the store's default, itself.
  FilteredReadOptions with_reader_batch_size(FilteredReadOptions options) const;
  // The index branch of a vector search over the index entry `index` (vimra/scan/ann_plan.cc):
  // the ANN plan of every segment of its name, the exact re-ranking when the query has a
  // refine factor, and the flat search of the fragments no segment covers unless only
  // indexed rows are asked for.
  // `column_type` is the query column's, as the caller checked it.
  Result<sql::ExecutionPlanRef> build_index_search_plan(const VectorQuery& query, const table_format::IndexMetadata& index,
                                                        const FilterPlan& filter_plan,
                                                        const VectorColumnType& column_type) const;
  // The segments are shared by the search nodes planned over them, never copied.
  using Segments = std::shared_ptr<const std::vector<table_format::IndexMetadata>>;
  Result<sql::ExecutionPlanRef> build_ann_plan(const Segments& segments, const VectorQuery& query,
                                               PrefilterSource prefilter) const;
  Result<sql::ExecutionPlanRef> build_indexed_ann_plan(const VectorQuery& query, const Segments& segments,
                                                       const FilterPlan& filter_plan) const;
  Result<sql::ExecutionPlanRef> build_multivector_ann_plan(const VectorQuery& query, const Segments& segments,
                                                           const FilterPlan& filter_plan) const;
  // `segments`: the index's segments, as load_indices_by_name gives them for its name.
  Result<sql::ExecutionPlanRef> combine_with_unindexed(const VectorQuery& query, const table_format::IndexMetadata& index,
                                                       const std::vector<table_format::IndexMetadata>& segments,
                                                       sql::ExecutionPlanRef plan, const FilterPlan& filter_plan) const;
  // The scan's fragments that the segments cover (all of them when a segment has no bitmap).
  RoaringBitmap indexed_fragments(const std::vector<table_format::IndexMetadata>& segments) const;
  // The full-text search source, after the checks its planning runs first.
  Result<sql::ExecutionPlanRef> build_fts_source(const FilterPlan& filter_plan) const;
  // The parameters every full-text node gets: the query's limit, else the scanner's limit
  // plus its offset; a top-level phrase's slop.
  Result<index::FtsSearchParams> fts_search_params(const index::FullTextSearchQuery& query) const;
  // The plan of one node of the query tree; a match over the fragments its index lacks adds
  // a flat search of them, filtered by `filter_plan`'s whole filter. `query` points into the
  // whole tree, which the plan's nodes share.
  Result<sql::ExecutionPlanRef> build_fts_plan(const std::shared_ptr<const index::FtsQuery>& query,
                                               const index::FtsSearchParams& params,
                                               const FilterPlan& filter_plan,
                                               const PrefilterSource& prefilter_source) const;
  Result<sql::ExecutionPlanRef> build_match_plan(const index::MatchQuery& query, const index::FtsSearchParams& params,
                                                 const FilterPlan& filter_plan,
                                                 const PrefilterSource& prefilter_source) const;
  // The children of a boost or a multi-match are planned at once, one task each.
  struct FtsPlanning;
  // Whether the version's data storage version is the legacy one, whose version-1
  // fragments only the legacy family reads (vimra/scan/legacy_plan.cc).
  Result<bool> uses_legacy_family() const;
  // NotSupported for a filter on `_rowoffset`, which no read can evaluate.
  Status check_filter_columns(const sql::ExprRef& filter) const;
  // NotSupported "Scans must request at least one column..." for a scan of only dynamic
  // expressions.
  Status check_reads_something() const;
  // The rows a limit and an offset leave of `fragments`, counted over their live rows; none
  // without either.
  Result<std::optional<RowRange>> limit_range(const table_format::FragmentSeq& fragments) const;
  // The scanner's fragment list, else every fragment of the version.
  table_format::FragmentList scanned_fragments() const;
  // The statistics pushdown scan for a filter plan with a refine expression and no index
  // query; otherwise a scan of whole fragments, filtered in place for a prefilter.
  Result<ScanSourcePlan> build_legacy_scan_source(const FilterPlan& filter_plan, Projection projection,
                                                bool make_deletions_null,
                                                table_format::FragmentList fragments,
                                                std::optional<RowRange> range, bool is_prefilter) const;
  Result<sql::ExecutionPlanRef> build_pushdown_scan(const FilterPlan& filter_plan) const;
  // The legacy family's source under a filter plan with an index query: the rows the index
  // answer selects in the fragments its indices cover, read by id and checked against the
  // whole filter, beside a filtered scan of the other fragments.
  Result<ScanSourcePlan> build_legacy_indexed_scan(const FilterPlan& filter_plan, const Projection& projection,
                                                 const table_format::FragmentSeq& fragments) const;
  // A one-shot index input that selects exactly the take's rows within `fragments`.
  Result<sql::ExecutionPlanRef> direct_take_input(const FilterTake& take,
                                                  const table_format::FragmentSeq& fragments) const;

  std::shared_ptr<const Dataset> dataset_;
  sqlplan::ProjectionPlan projection_plan_;
  bool with_row_id_ = false;
  bool with_row_address_ = false;
  EarlyColumns early_columns_;
  std::optional<ScanFilter> filter_;
  std::optional<uint64_t> batch_size_;
  uint64_t batch_readahead_ = 1;
  std::optional<uint64_t> fragment_readahead_;
  std::optional<uint64_t> io_buffer_size_;
  std::optional<int64_t> limit_;
  std::optional<int64_t> offset_;
  std::optional<std::vector<SortKey>> ordering_;
  table_format::FragmentList fragments_;  // null: every fragment of the version
  std::shared_ptr<const sqlplan::PlanRunListener> stats_callback_;
  std::optional<datafile::FileReaderOptions> file_reader_options_;
  bool prefilter_ = false;
  bool use_scalar_index_ = true;
  bool use_stats_ = true;
  bool ordered_ = true;
  bool indexed_only_ = false;
  bool include_deleted_rows_ = false;
  bool strict_batch_size_ = false;
  ScanSettings settings_ = ScanSettings::from_process();
  std::optional<VectorQuery> nearest_;
  std::optional<index::FullTextSearchQuery> full_text_;
};

}  // namespace vimra
