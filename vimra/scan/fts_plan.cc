// The full-text source of a scan: the query's leaves bound to indexed text columns, the
// search parameters, the prefilter over the fragments the indices cover, and the plan of
// the query tree (index searches, flat searches of the fragments added since, and the
// nodes that combine them), all yielding `_rowid` and `_score`.

#include <fmt/format.h>

#include "platform/sql/exec/basic_ops.h"
#include "platform/sql/exec/ops_aggregate.h"
#include "platform/sql/exec/ops_hash_join.h"
#include "platform/sql/exec/ops_sort.h"
#include "vimra-core/sql_error.h"
#include "vimra-core/tasks.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra/exec/filter.h"
#include "vimra/exec/fts_boolean.h"
#include "vimra/exec/fts_boost.h"
#include "vimra/exec/fts_flat_match.h"
#include "vimra/exec/fts_frame.h"
#include "vimra/exec/fts_match.h"
#include "vimra/exec/fts_phrase.h"
#include "vimra/exec/scan.h"
#include "vimra/dataset/index_lookup.h"
#include "vimra/scan/fts_coverage.h"
#include "vimra/scan/scanner.h"

namespace vimra {

namespace {

constexpr std::string_view kScore = "_score";

bool is_text(const arrow::DataType& type) { return type.is_utf8(); }

// A top-level text column, or a list of texts, may carry a full-text index.
bool may_hold_text(const arrow::DataType& type) {
  if (is_text(type)) return true;
  if (type.id() == arrow::TypeId::List || type.id() == arrow::TypeId::LargeList) {
    return is_text(*type.field()->data_type());
  }
  return false;
}

index::FtsSearchParams unlimited(index::FtsSearchParams params) {
  params.limit.reset();
  return params;
}

// The rows of `input` (one partition), best score first, nulls last, at most `fetch`.
Result<sql::ExecutionPlanRef> sorted_by_score(sql::ExecutionPlanRef input, std::optional<size_t> fetch) {
  VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef score, sql::physical_col(std::string(kScore), *input->schema()));
  sql::LexOrdering keys;
  keys.push_back({std::move(score), sql::SortOptions{true, false}});
  VIMRA_ASSIGN_OR_RETURN(auto sort, sql::SortExec::try_new(std::move(keys), std::move(input), fetch, false));
  return sql::ExecutionPlanRef(std::move(sort));
}

// The union of `inputs`, merged into one partition.
Result<sql::ExecutionPlanRef> merged(std::vector<sql::ExecutionPlanRef> inputs) {
  VIMRA_ASSIGN_OR_RETURN(auto u, sql::UnionExec::try_new(std::move(inputs)));
  VIMRA_ASSIGN_OR_RETURN(auto one, sql::RepartitionExec::try_new(std::move(u), sql::Partitioning::round_robin(1)));
  return sql::ExecutionPlanRef(std::move(one));
}

// The should and must-not clauses: none an empty scored plan, one its own plan, more their
// union in one partition.
Result<sql::ExecutionPlanRef> clause_plan(std::vector<sql::ExecutionPlanRef> plans) {
  if (plans.empty()) return sql::ExecutionPlanRef(std::make_shared<sql::EmptyExec>(fts_result_schema()));
  if (plans.size() == 1) return std::move(plans.front());
  return merged(std::move(plans));
}

// Every column any leaf names, `must_not` leaves too, in tree order.
void every_leaf_column(const index::FtsQuery& query, std::vector<std::string>& out) {
  auto add = [&](const std::optional<std::string>& column) {
    if (column) out.push_back(*column);
  };
  if (const auto* m = std::get_if<index::MatchQuery>(&query.kind)) return add(m->column);
  if (const auto* p = std::get_if<index::PhraseQuery>(&query.kind)) return add(p->column);
  if (const auto* boost = std::get_if<index::Owned<index::BoostQuery>>(&query.kind)) {
    every_leaf_column((*boost)->positive, out);
    return every_leaf_column((*boost)->negative, out);
  }
  if (const auto* multi = std::get_if<index::Owned<index::MultiMatchQuery>>(&query.kind)) {
    for (const auto& member : (*multi)->match_queries) add(member.column);
    return;
  }
  const auto& boolean = *std::get<index::Owned<index::BooleanQuery>>(query.kind);
  for (const auto* list : {&boolean.should, &boolean.must, &boolean.must_not}) {
    for (const auto& sub : *list) every_leaf_column(sub, out);
  }
}

// How deep a query may nest, its leaf counted: as deep as a filter's text may nest its
// expressions. Planning a tree, and every other walk of it, recurses once per level, and
// each level plans nodes of its own; a tree deeper than this is refused before any of that.
constexpr size_t kMaxFtsQueryDepth = 50;

// Whether `query` nests deeper than kMaxFtsQueryDepth; walked without recursion, so that a
// tree of any depth is measured safely.
bool nested_too_deeply(const index::FtsQuery& query) {
  std::vector<std::pair<const index::FtsQuery*, size_t>> pending{{&query, 1}};
  while (!pending.empty()) {
    const auto [q, depth] = pending.back();
    pending.pop_back();
    if (depth > kMaxFtsQueryDepth) return true;
    if (const auto* boost = std::get_if<index::Owned<index::BoostQuery>>(&q->kind)) {
      pending.emplace_back(&(*boost)->positive, depth + 1);
      pending.emplace_back(&(*boost)->negative, depth + 1);
    } else if (const auto* multi = std::get_if<index::Owned<index::MultiMatchQuery>>(&q->kind)) {
      if (!(*multi)->match_queries.empty() && depth + 1 > kMaxFtsQueryDepth) return true;
    } else if (const auto* boolean = std::get_if<index::Owned<index::BooleanQuery>>(&q->kind)) {
      for (const auto* list : {&(*boolean)->should, &(*boolean)->must, &(*boolean)->must_not}) {
        for (const auto& sub : *list) pending.emplace_back(&sub, depth + 1);
      }
    }
  }
  return false;
}

}  // namespace

// What the children of a boost or a multi-match are planned with, each on a task of its
// own: copies of the scanner and of the arguments, since a child still planning when a
// sibling fails finishes on its own after the join has returned.
struct Scanner::FtsPlanning {
  FtsPlanning(const Scanner& scanner, index::FtsSearchParams params, FilterPlan filter_plan, PrefilterSource prefilter)
      : scanner(scanner),
        params(std::move(params)),
        filter_plan(std::move(filter_plan)),
        prefilter(std::move(prefilter)) {}

  Result<sql::ExecutionPlanRef> plan(const std::shared_ptr<const index::FtsQuery>& query) const {
    return scanner.build_fts_plan(query, params, filter_plan, prefilter);
  }
  Result<sql::ExecutionPlanRef> plan_match(const index::MatchQuery& query) const {
    return scanner.build_match_plan(query, params, filter_plan, prefilter);
  }

  Scanner scanner;
  index::FtsSearchParams params;
  FilterPlan filter_plan;
  PrefilterSource prefilter;
};

Status Scanner::full_text_search(index::FullTextSearchQuery query) {
  if (nested_too_deeply(query.query)) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("Full-text query nested too deeply: more than {} levels", kMaxFtsQueryDepth)));
  }
  std::vector<std::string> columns;
  every_leaf_column(query.query, columns);
  for (const std::string& column : columns) {
    if (dataset_->manifest->schema.field(column) == nullptr) {
      return std::unexpected(VimraError::invalid_input(fmt::format("Column {} not found", column)));
    }
  }
  full_text_ = std::move(query);
  return {};
}

Result<index::FtsSearchParams> Scanner::fts_search_params(const index::FullTextSearchQuery& query) const {
  index::FtsSearchParams params;
  if (query.limit) {
    // The search's limit is unsigned: a negative one would become an enormous limit and every row would come back.
    if (*query.limit < 0) return std::unexpected(VimraError::invalid_input("the full-text limit must not be negative"));
    params.limit = static_cast<size_t>(*query.limit);
  } else if (limit_) {
    const int64_t offset = offset_.value_or(0);
    // The setter keeps both non-negative; a sum past the range keeps every row.
    if (*limit_ <= INT64_MAX - offset) params.limit = static_cast<size_t>(*limit_ + offset);
  }
  params.wand_factor = query.wand_factor.value_or(1.0f);
  params.fuzziness = 0;
  params.max_expansions = 50;
  if (const auto* phrase = std::get_if<index::PhraseQuery>(&query.query.kind)) params.phrase_slop = phrase->slop;
  params.prefix_length = 0;
  return params;
}

Result<sql::ExecutionPlanRef> Scanner::build_fts_source(const FilterPlan& filter_plan) const {
  if (include_deleted_rows_) {
    return std::unexpected(VimraError::invalid_input("Cannot include deleted rows in an FTS search"));
  }
  const index::FullTextSearchQuery& full_text = *full_text_;
  VIMRA_ASSIGN_OR_RETURN(index::FtsSearchParams params, fts_search_params(full_text));

  index::FtsQuery query = full_text.query;
  if (query.columns().empty()) {
    std::vector<std::string> indexed;
    for (const Field& field : dataset_->manifest->schema.fields) {
      if (!may_hold_text(*field.data_type())) continue;
      IndexCriteria criteria;
      criteria.column = field.name;
      criteria.kind = ScalarIndexType::Inverted;
      VIMRA_ASSIGN_OR_RETURN(std::optional<IndexMetadata> found, find_index(*dataset_, criteria));
      if (!found) continue;
      VIMRA_ASSIGN_OR_RETURN(ScalarIndexType kind, detect_scalar_index_type(*dataset_, *found, field.name));
      if (kind == ScalarIndexType::Inverted) indexed.push_back(field.name);
    }
    VIMRA_ASSIGN_OR_RETURN(query, query.fill_column(indexed, false));
  }

  const RoaringBitmap scanned = scan_fragment_ids();
  RoaringBitmap covered;
  VIMRA_ASSIGN_OR_RETURN(bool all_recorded, collect_indexed_fragments(query, *dataset_, covered));
  RoaringBitmap required = scanned;
  if (all_recorded) required.intersect_with(covered);
  // A search asked of listed fragments takes their row ids as its prefilter, filter or none:
  // the index answers for every fragment it covers.
  VIMRA_ASSIGN_OR_RETURN(PrefilterSource prefilter, build_prefilter_source(filter_plan, required, fragments_ != nullptr));
  return build_fts_plan(std::make_shared<const index::FtsQuery>(std::move(query)), params, filter_plan, prefilter);
}

Result<sql::ExecutionPlanRef> Scanner::build_fts_plan(const std::shared_ptr<const index::FtsQuery>& tree,
                                                      const index::FtsSearchParams& params,
                                                      const FilterPlan& filter_plan,
                                                      const PrefilterSource& prefilter_source) const {
  const index::FtsQuery& query = *tree;
  // A part of the query, held by the whole tree.
  auto part_of = [&]<typename T>(const T& part) { return std::shared_ptr<const T>(tree, &part); };
  if (const auto* match = std::get_if<index::MatchQuery>(&query.kind)) {
    return build_match_plan(*match, params, filter_plan, prefilter_source);
  }
  if (const auto* phrase = std::get_if<index::PhraseQuery>(&query.kind)) {
    // Every phrase searches with its own slop, nested ones too: their parameters come
    // without one.
    index::FtsSearchParams own = params;
    own.phrase_slop = phrase->slop;
    return sql::ExecutionPlanRef(std::make_shared<PhraseQueryExec>(dataset_, *phrase, std::move(own), prefilter_source));
  }
  if (const auto* boost = std::get_if<index::Owned<index::BoostQuery>>(&query.kind)) {
    // Both sides at once, without the limit; the first failure to arrive is the answer.
    auto shared = std::make_shared<const FtsPlanning>(*this, unlimited(params), filter_plan, prefilter_source);
    std::vector<rt::Future<Result<sql::ExecutionPlanRef>>> pending;
    for (const index::FtsQuery* side : {&(*boost)->positive, &(*boost)->negative}) {
      pending.push_back(rt::spawn([shared, side = part_of(*side)] { return shared->plan(side); }));
    }
    VIMRA_ASSIGN_OR_RETURN(std::vector<sql::ExecutionPlanRef> plans, vimra::try_join(std::move(pending)));
    return sql::ExecutionPlanRef(
        std::make_shared<BoostQueryExec>(part_of(**boost), params, std::move(plans[0]), std::move(plans[1])));
  }
  if (const auto* multi = std::get_if<index::Owned<index::MultiMatchQuery>>(&query.kind)) {
    // No member to search: no rows.
    if ((*multi)->match_queries.empty()) {
      return sql::ExecutionPlanRef(std::make_shared<sql::EmptyExec>(fts_result_schema()));
    }
    // Every member at once, with the limit; the plans in member order, the first failure to
    // arrive the answer.
    auto shared = std::make_shared<const FtsPlanning>(*this, params, filter_plan, prefilter_source);
    auto queries = part_of((*multi)->match_queries);
    std::vector<rt::Future<Result<sql::ExecutionPlanRef>>> pending;
    pending.reserve(queries->size());
    for (size_t i = 0; i < queries->size(); ++i) {
      pending.push_back(rt::spawn([shared, queries, i] { return shared->plan_match((*queries)[i]); }));
    }
    VIMRA_ASSIGN_OR_RETURN(std::vector<sql::ExecutionPlanRef> members, vimra::try_join(std::move(pending)));
    const arrow::SchemaRef first = members.front()->schema();
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef row_id, sql::physical_col(std::string(kRowIdColumn), *first));
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef score, sql::physical_col(std::string(kScore), *first));
    VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef one, merged(std::move(members)));
    VIMRA_ASSIGN_OR_RETURN(auto best, sql::AggregateFunctionExpr::try_new(sql::AggregateKind::Max, {std::move(score)},
                                                                         false, std::string(kScore), *first));
    std::vector<sql::GroupByExpr> group_by;
    group_by.push_back({std::move(row_id), std::string(kRowIdColumn)});
    VIMRA_ASSIGN_OR_RETURN(auto aggregate, sql::AggregateExec::try_new(sql::AggregateMode::Single, std::move(group_by),
                                                                      {std::move(best)}, std::move(one)));
    // The search's own limit (the scanner's limit and offset), so an offset loses no row.
    return sorted_by_score(std::move(aggregate), params.limit);
  }

  const auto& boolean = *std::get<index::Owned<index::BooleanQuery>>(query.kind);
  const index::FtsSearchParams children = unlimited(params);
  auto plan_all = [&](const std::vector<index::FtsQuery>& list) -> Result<std::vector<sql::ExecutionPlanRef>> {
    std::vector<sql::ExecutionPlanRef> plans;
    for (const index::FtsQuery& sub : list) {
      VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan,
                             build_fts_plan(part_of(sub), children, filter_plan, prefilter_source));
      plans.push_back(std::move(plan));
    }
    return plans;
  };
  VIMRA_ASSIGN_OR_RETURN(std::vector<sql::ExecutionPlanRef> should_plans, plan_all(boolean.should));
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef should, clause_plan(std::move(should_plans)));

  std::optional<sql::ExecutionPlanRef> must;
  for (const index::FtsQuery& sub : boolean.must) {
    VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef plan,
                           build_fts_plan(part_of(sub), children, filter_plan, prefilter_source));
    if (!must) {
      must = std::move(plan);
      continue;
    }
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef left, sql::physical_col(std::string(kRowIdColumn), *fts_result_schema()));
    VIMRA_ASSIGN_OR_RETURN(sql::PhysicalExprRef right, sql::physical_col(std::string(kRowIdColumn), *fts_result_schema()));
    sql::JoinOn on;
    on.emplace_back(std::move(left), std::move(right));
    VIMRA_ASSIGN_OR_RETURN(auto join, sql::HashJoinExec::try_new(std::move(*must), std::move(plan), std::move(on),
                                                                sql::JoinType::Inner, sql::PartitionMode::CollectLeft,
                                                                false));
    must = sql::ExecutionPlanRef(std::move(join));
  }

  VIMRA_ASSIGN_OR_RETURN(std::vector<sql::ExecutionPlanRef> must_not_plans, plan_all(boolean.must_not));
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef must_not, clause_plan(std::move(must_not_plans)));
  if (boolean.should.empty() && !must) {
    return std::unexpected(VimraError::invalid_input("boolean query must have at least one should/must query"));
  }
  return sql::ExecutionPlanRef(
      std::make_shared<BooleanQueryExec>(part_of(boolean), params, std::move(should), std::move(must), std::move(must_not)));
}

Result<sql::ExecutionPlanRef> Scanner::build_match_plan(const index::MatchQuery& query,
                                                        const index::FtsSearchParams& params,
                                                        const FilterPlan& filter_plan,
                                                        const PrefilterSource& prefilter_source) const {
  if (!query.column) return std::unexpected(VimraError::invalid_input("the column must be specified in the query"));
  const std::string& column = *query.column;
  IndexCriteria criteria;
  criteria.column = column;
  criteria.kind = ScalarIndexType::Inverted;
  VIMRA_ASSIGN_OR_RETURN(std::optional<IndexMetadata> found, find_index(*dataset_, criteria));
  if (!found) return std::unexpected(VimraError::invalid_input(fmt::format("Column {} has no inverted index", column)));
  VIMRA_ASSIGN_OR_RETURN(std::vector<table_format::Fragment> uncovered, unindexed_fragments(*dataset_, found->name));
  // Only the scanner's listed fragments are searched flat: a search asked of some fragments
  // must not answer with rows of others.
  if (fragments_) {
    const RoaringBitmap listed = scan_fragment_ids();
    std::erase_if(uncovered,
                  [&](const table_format::Fragment& f) { return !listed.contains(static_cast<uint32_t>(f.id)); });
  }

  auto indexed = std::make_shared<MatchQueryExec>(dataset_, query, params, prefilter_source);
  if (uncovered.empty()) return sql::ExecutionPlanRef(std::move(indexed));

  // The rows no index covers are read with the column, the filter's columns and `_rowid`,
  // and the whole filter runs on them: neither the index nor the prefilter saw them.
  std::vector<std::string> columns{column};
  if (filter_plan.full_expr) {
    for (const std::string& name : sqlplan::FilterPlanner::column_names_in_expr(*filter_plan.full_expr)) {
      columns.push_back(name);
    }
  }
  VIMRA_ASSIGN_OR_RETURN(Schema projection, dataset_->manifest->schema.project(columns));
  auto fragments = std::make_shared<const std::vector<table_format::Fragment>>(std::move(uncovered));
  VIMRA_ASSIGN_OR_RETURN(auto scan, build_scan_exec(true, false, false, std::make_shared<const Schema>(std::move(projection)),
                                                    std::move(fragments), std::nullopt, false));
  sql::ExecutionPlanRef rows = std::move(scan);
  if (filter_plan.full_expr) {
    VIMRA_ASSIGN_OR_RETURN(rows, VimraFilterExec::try_new(filter_plan.full_expr, std::move(rows)));
  }
  auto flat = std::make_shared<FlatMatchQueryExec>(dataset_, query, params, std::move(rows));
  VIMRA_ASSIGN_OR_RETURN(sql::ExecutionPlanRef one, merged({std::move(indexed), std::move(flat)}));
  return sorted_by_score(std::move(one), params.limit);
}

}  // namespace vimra
