// The index branch of a nearest-neighbour scan: the partitions of every segment of the
// chosen index ranked and searched, the candidates sorted and cut, re-ranked by exact
// distance when asked, and joined with a flat search of the fragments the index misses.

#include <fmt/format.h>

#include <algorithm>

#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_projection.h"
#include "platform/sql/exec/ops_sort.h"
#include "vimra-core/projection.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/uuid.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/exec/ann_partition.h"
#include "vimra/exec/ann_search.h"
#include "vimra/exec/ann_sub_index.h"
#include "vimra/exec/filter.h"
#include "vimra/exec/knn.h"
#include "vimra/exec/multivector.h"
#include "vimra/exec/scan.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/index_access/vector_index_open.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace {

// `_distance` then `_rowid`, both ascending with nulls last, keeping the first `fetch` rows.
Result<sql::ExecutionPlanRef> top_sort(sql::ExecutionPlanRef plan, uint64_t fetch) {
  sql::LexOrdering keys;
  for (const std::string& name : {std::string("_distance"), std::string(kRowIdColumn)}) {
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef expr, sql::physical_col(name, *plan->schema()));
    keys.push_back({std::move(expr), sql::SortOptions{false, false}});
  }
  VIMRA_ASSIGN_OR_RETURN(auto sorted, sql::SortExec::try_new(std::move(keys), std::move(plan), static_cast<size_t>(fetch), false));
  return sql::ExecutionPlanRef(std::move(sorted));
}

// The table's fragments none of the segments covers, in table order: what
// unindexed_fragments gives for the segments' name, from the segments the plan holds. (It
// stands in for that call, which loaded the index list by name a second time and joined
// the segments' bitmaps into a copy: about a sixth of the allocations of a one-thread
// ann_search_bench IVF_HNSW query's planning.)
Result<std::vector<table_format::Fragment>> fragments_outside(const Dataset& dataset,
                                                              const std::vector<table_format::IndexMetadata>& segments) {
  for (const auto& s : segments) {
    // Taking such a record to cover nothing would search its fragments twice, through the
    // index and beside it.
    if (!s.fragment_bitmap) {
      return std::unexpected(VimraError::index("Please upgrade vimra to 0.8+ to use this function"));
    }
  }
  std::vector<table_format::Fragment> out;
  for (const auto& f : *dataset.manifest->fragments) {
    const bool covered = f.id <= UINT32_MAX && std::any_of(segments.begin(), segments.end(), [&](const auto& s) {
                           return s.fragment_bitmap->contains(static_cast<uint32_t>(f.id));
                         });
    if (!covered) out.push_back(f);
  }
  return out;
}

uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

}  // namespace

RoaringBitmap Scanner::indexed_fragments(const std::vector<table_format::IndexMetadata>& segments) const {
  for (const auto& s : segments) {
    if (!s.fragment_bitmap) return scan_fragment_ids();
  }
  // The scanned fragments' ids that a segment holds: the segments' union meeting the scanned
  // ids, without the two bitmaps and the copy that union was made in (about a twentieth of
  // the allocations of a one-thread ann_search_bench IVF_HNSW query).
  RoaringBitmap covered;
  const auto& fragments = fragments_ ? *fragments_ : *dataset_->manifest->fragments;
  for (const auto& f : fragments) {
    const auto id = static_cast<uint32_t>(f.id);
    if (std::any_of(segments.begin(), segments.end(), [&](const auto& s) { return s.fragment_bitmap->contains(id); })) {
      covered.add(id);
    }
  }
  return covered;
}

Result<sql::ExecutionPlanRef> Scanner::build_ann_plan(const Segments& segments, const VectorQuery& query,
                                                      PrefilterSource prefilter) const {
  std::vector<std::string> uuids;
  for (const auto& s : *segments) uuids.push_back(uuid_to_string(s.uuid));
  VIMRA_ASSIGN_OR_RETURN(auto partitions, ANNIvfPartitionExec::try_new(dataset_, std::move(uuids), query));
  VIMRA_ASSIGN_OR_RETURN(auto search,
                         ANNIvfSubIndexExec::try_new(std::move(partitions), dataset_, segments, query, std::move(prefilter)));
  return sql::ExecutionPlanRef(std::move(search));
}

Result<sql::ExecutionPlanRef> Scanner::build_indexed_ann_plan(const VectorQuery& query, const Segments& segments,
                                                              const FilterPlan& filter_plan) const {
  // The index answers for every fragment it covers: a search asked of listed fragments takes
  // their row ids as its filter even when no filter was given.
  VIMRA_ASSIGN_OR_RETURN(PrefilterSource prefilter,
                         build_prefilter_source(filter_plan, indexed_fragments(*segments), fragments_ != nullptr));
  VIMRA_ASSIGN_OR_RETURN(auto plan, build_ann_plan(segments, query, std::move(prefilter)));
  return top_sort(std::move(plan), ann_fetch(query.k, query.refine_factor));
}

Result<sql::ExecutionPlanRef> Scanner::build_multivector_ann_plan(const VectorQuery& query, const Segments& segments,
                                                                  const FilterPlan& filter_plan) const {
  VIMRA_ASSIGN_OR_RETURN(uint32_t overfetch, settings_.overfetch());
  VIMRA_ASSIGN_OR_RETURN(PrefilterSource prefilter,
                         build_prefilter_source(filter_plan, indexed_fragments(*segments), fragments_ != nullptr));
  const arrow::SchemaRef schema = VIMRA_TRY(Projection::full(projection_plan_.base).to_arrow_schema());
  VIMRA_ASSIGN_OR_RETURN(uint64_t dim, vector_column_dim(*schema, query.column));
  // Vectors of no values give no way to split the key.
  if (dim == 0) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("the multivector column {} has vectors of dimension 0", query.column)));
  }
  const uint64_t n = static_cast<uint64_t>(query.key->length()) / dim;
  std::vector<sql::ExecutionPlanRef> inputs;
  for (uint64_t i = 0; i < n; ++i) {
    VectorQuery one = query;
    one.key = query.key->slice(static_cast<int64_t>(i * dim), static_cast<int64_t>(dim));
    one.refine_factor = overfetch;
    VIMRA_ASSIGN_OR_RETURN(auto plan, build_ann_plan(segments, one, prefilter));
    VIMRA_ASSIGN_OR_RETURN(plan, top_sort(std::move(plan), saturating_mul(query.k, overfetch)));
    inputs.push_back(std::move(plan));
  }
  auto scored = std::make_shared<MultivectorScoringExec>(std::move(inputs), query);
  return top_sort(std::move(scored), ann_fetch(query.k, query.refine_factor));
}

Result<sql::ExecutionPlanRef> Scanner::combine_with_unindexed(const VectorQuery& query,
                                                              const table_format::IndexMetadata& index,
                                                              const std::vector<table_format::IndexMetadata>& segments,
                                                              sql::ExecutionPlanRef plan,
                                                              const FilterPlan& filter_plan) const {
  VIMRA_ASSIGN_OR_RETURN(std::vector<table_format::Fragment> missing, fragments_outside(*dataset_, segments));
  // Only the scanner's listed fragments are searched: a search asked of some fragments must
  // not answer with rows of others.
  if (fragments_) {
    const RoaringBitmap listed = scan_fragment_ids();
    std::erase_if(missing, [&](const table_format::Fragment& f) { return !listed.contains(static_cast<uint32_t>(f.id)); });
  }
  if (missing.empty()) return plan;
  index::NoOpMetricsCollector none;
  VIMRA_ASSIGN_OR_RETURN(auto opened, dataset_->open_vector_index(query.column, uuid_to_string(index.uuid), none));
  VectorQuery exact = query;
  exact.metric_type = opened->metric_type();
  if (!plan->schema()->field_with_name(query.column)) {
    Projection vector = Projection::empty_of(projection_plan_.base);
    VIMRA_ASSIGN_OR_RETURN(vector, std::move(vector).union_columns({query.column}, MissingMode::Fail));
    VIMRA_ASSIGN_OR_RETURN(plan, take_remaining_columns(std::move(plan), vector));
  }
  std::vector<std::string> columns{query.column};
  if (filter_plan.full_expr) {
    for (auto& c : sqlplan::FilterPlanner::column_names_in_expr(*filter_plan.full_expr)) columns.push_back(c);
  }
  Projection read = Projection::empty_of(projection_plan_.base);
  VIMRA_ASSIGN_OR_RETURN(read, std::move(read).union_columns(columns, MissingMode::Fail));
  auto fragments = std::make_shared<const std::vector<table_format::Fragment>>(std::move(missing));
  VIMRA_ASSIGN_OR_RETURN(auto scan, build_scan_exec(true, false, false, std::make_shared<const Schema>(read.to_schema()),
                                                    std::move(fragments), std::nullopt, false));
  sql::ExecutionPlanRef flat = std::move(scan);
  if (filter_plan.full_expr) {
    VIMRA_ASSIGN_OR_RETURN(flat, VimraFilterExec::try_new(filter_plan.full_expr, std::move(flat)));
  }
  VIMRA_ASSIGN_OR_RETURN(flat, build_flat_knn_plan(std::move(flat), exact));
  // The flat side takes the index side's columns, by name and in its order.
  std::vector<sql::ProjectionExpr> outputs;
  for (const auto& f : plan->schema()->fields()) {
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef expr, sql::physical_col(f->name(), *flat->schema()));
    outputs.push_back({std::move(expr), f->name()});
  }
  VIMRA_ASSIGN_OR_RETURN(auto projected, sql::ProjectionExec::try_new(std::move(outputs), std::move(flat)));
  VIMRA_ASSIGN_OR_RETURN(auto both, sql::UnionExec::try_new({std::move(projected), std::move(plan)}));
  VIMRA_ASSIGN_OR_RETURN(auto one, sql::RepartitionExec::try_new(std::move(both), sql::Partitioning::round_robin(1)));
  return build_flat_knn_plan(std::move(one), exact);
}

Result<sql::ExecutionPlanRef> Scanner::build_index_search_plan(const VectorQuery& query,
                                                               const table_format::IndexMetadata& index,
                                                               const FilterPlan& filter_plan,
                                                               const VectorColumnType& column_type) const {
  VIMRA_ASSIGN_OR_RETURN(std::vector<table_format::IndexMetadata> loaded, load_indices_by_name(*dataset_, index.name));
  // Shared by the nodes planned over them: each search node held a copy of every segment's
  // record (bitmap, details and all), about a tenth of the allocations of a one-thread
  // ann_search_bench IVF_HNSW query's planning.
  const Segments segments = std::make_shared<const std::vector<table_format::IndexMetadata>>(std::move(loaded));
  sql::ExecutionPlanRef plan;
  if (column_type.column_type->id() == arrow::TypeId::List) {
    VIMRA_ASSIGN_OR_RETURN(plan, build_multivector_ann_plan(query, segments, filter_plan));
  } else {
    VIMRA_ASSIGN_OR_RETURN(plan, build_indexed_ann_plan(query, segments, filter_plan));
  }
  if (query.refine_factor) {
    Projection vector = Projection::empty_of(projection_plan_.base);
    VIMRA_ASSIGN_OR_RETURN(vector, std::move(vector).union_columns({query.column}, MissingMode::Fail));
    VIMRA_ASSIGN_OR_RETURN(plan, take_remaining_columns(std::move(plan), vector));
    index::NoOpMetricsCollector none;
    VIMRA_ASSIGN_OR_RETURN(auto opened, dataset_->open_vector_index(query.column, uuid_to_string(index.uuid), none));
    VectorQuery exact = query;
    exact.metric_type = opened->metric_type();
    VIMRA_ASSIGN_OR_RETURN(plan, build_flat_knn_plan(std::move(plan), exact));
  }
  if (!indexed_only_) {
    VIMRA_ASSIGN_OR_RETURN(plan, combine_with_unindexed(query, index, *segments, std::move(plan), filter_plan));
  }
  return plan;
}

}  // namespace vimra
