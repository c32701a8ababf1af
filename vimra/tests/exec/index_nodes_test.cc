// The plan nodes over index answers (ScalarIndexExec, MaterializeIndexExec), the prefilter of
// index searches and its mask loaders. Index answers come from a stand-in loader that hands
// each index name a fixed answer; the datasets, deletion files and row-id sequences are real.

#include <gtest/gtest.h>

#include <thread>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/context.h"
#include "vimra-core/field.h"
#include "vimra-core/uuid.h"
#include "vimra-index/common/index.h"
#include "vimra-sqlplan/execute.h"
#include "vimra-sqlplan/filter_planner.h"
#include "vimra-sqlplan/one_shot_exec.h"
#include "vimra/exec/filtered_read.h"
#include "vimra/exec/materialize_index_exec.h"
#include "vimra/exec/scalar_index_exec.h"
#include "vimra/index_access/prefilter.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/delete.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using index::ResultKind;
using index::SearchResult;

// An index that answers every query with its fixed result.
class FixedIndex final : public index::ScalarIndex {
 public:
  // The answer is held as a Result, so a failed search can be fixed as easily as a good one: the
  // failure then comes out of search, after the index has been opened, and not out of the loader.
  explicit FixedIndex(Result<SearchResult> answer) : answer_(std::move(answer)) {}
  std::string debug_string() const override { return "FixedIndex"; }
  size_t deep_size_of() const override { return sizeof(*this); }
  size_t deep_size_of_children(DeepSizeContext&) const override { return 0; }
  Result<nlohmann::json> statistics() const override { return nlohmann::json::object(); }
  Status prewarm() const override { return {}; }
  index::IndexType index_type() const override { return index::IndexType::BTree; }
  Result<RoaringBitmap> calculate_included_frags() const override { return RoaringBitmap{}; }
  Result<SearchResult> search(const index::AnyQuery&, index::MetricsCollector& metrics) const override {
    // The fixed count of 3 lets a test tell how many searches ran: an AND over two leaves must
    // report 2 * 3 = 6 comparisons.
    metrics.record_comparisons(3);
    return answer_;
  }
  bool can_remap() const override { return false; }
  Status remap(const index::RowIdMap&, const index::IndexStore&) const override { return {}; }
  Status update(sql::SendableRecordBatchStream, const index::IndexStore&) const override { return {}; }

 private:
  Result<SearchResult> answer_;
};

// Hands each index name its answer; an unknown name is an error.
class FixedLoader final : public index::ScalarIndexLoader {
 public:
  // Filled by the test before a node or expression uses the loader. A stored error stands for an
  // index that opens but fails its search, while a name left out of the map fails the open itself.
  std::map<std::string, Result<SearchResult>> answers;
  Result<index::ScalarIndexRef> load_index(std::string_view, std::string_view name,
                                           index::MetricsCollector& metrics) const override {
    auto it = answers.find(std::string(name));
    if (it == answers.end()) return std::unexpected(VimraError::index("no answer for " + std::string(name)));
    // Counted only once the name is found, and before the search runs. A leaf whose fixed answer
    // is an error therefore still counts as opened, which is what the evaluation test relies on to
    // see that both sides ran.
    metrics.record_index_load();
    // Builds a new index from a copy of the stored answer, so the same name can be loaded many
    // times over, as the chain of 201 leaves does.
    return index::ScalarIndexRef(std::make_shared<FixedIndex>(it->second));
  }
};

// Takes row addresses, with the fragment in the upper 32 bits and the offset in the lower ones. A
// small number such as 3 is thus row 3 of fragment 0, and rows of other fragments are given
// through row_address.
RowIdTreeMap rows_of(std::initializer_list<uint64_t> ids) {
  RowIdTreeMap m;
  for (uint64_t id : ids) m.insert(id);
  return m;
}

// FixedIndex ignores the query, so IS NULL matters only for the plan's display text, as in "[id IS
// NULL]@a". The last flag is false here, in contrast to the nullable leaves of the evaluation
// test, which set it to true.
ScalarIndexExpr leaf(std::string name) {
  return ScalarIndexExpr::query(ScalarIndexSearch{
      "id", std::move(name), std::make_shared<index::SargableQuery>(index::SargableQuery::is_null()), false});
}

// An absent bitmap is not the same as an empty one: it says that the index does not record which
// fragments it covers. Each call draws a new uuid, so two entries with the same name still differ.
IndexMetadata covering(std::string name, std::optional<RoaringBitmap> fragments) {
  IndexMetadata m;
  m.uuid = random_uuid_v4_bytes();
  m.name = std::move(name);
  m.fields = {0};
  m.fragment_bitmap = std::move(fragments);
  return m;
}

// Pulls one partition to its end and returns the batches in stream order. An error item also ends
// the loop, and the batches before it are still returned; a test that expects a failure passes
// error to receive it, converted back to a VimraError.
std::vector<arrow::RecordBatch> run(const sql::ExecutionPlanRef& plan, size_t partition = 0, size_t batch_size = 8192,
                                    std::optional<VimraError>* error = nullptr) {
  // The batch size reaches the node only through the session configuration of the task context,
  // which is how the chunking test sets it.
  auto ctx = std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config().with_batch_size(batch_size),
                                                *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
  auto stream = plan->execute(partition, ctx);
  EXPECT_TRUE(stream);
  std::vector<arrow::RecordBatch> out;
  while (true) {
    auto item = (*stream)->next();
    if (!item) {
      if (error) *error = VimraError::from_sql_engine_error(std::move(item).error());
      break;
    }
    if (!item->has_value()) break;
    out.push_back(std::move(**item));
  }
  // Past its end a stream stays ended.
  auto after = (*stream)->next();
  EXPECT_TRUE(after && !after->has_value());
  return out;
}

// Keeps the order of batches and of rows within them, so that callers can check the order of the
// ids as well as the set. Column 0 must be a UInt64 column.
std::vector<uint64_t> ids_of(const std::vector<arrow::RecordBatch>& batches) {
  std::vector<uint64_t> out;
  for (const auto& b : batches) {
    auto col = arrow::downcast<arrow::UInt64Array>(b.column(0));
    for (int64_t i = 0; i < col->length(); ++i) out.push_back(col->value(i));
  }
  return out;
}

// Returns nothing when no metric has this name in this partition, which keeps a metric that was
// registered and stayed at 0 apart from one that does not exist. The first match is taken and
// values are not summed over partitions.
std::optional<uint64_t> metric(const sql::ExecutionPlan& plan, const std::string& name, size_t partition) {
  const sql::MetricsSet set = *plan.metrics();
  for (const auto& m : set.metrics()) {
    if (m->name == name && m->partition == partition) return m->value();
  }
  return std::nullopt;
}

// Evaluation combines the leaves' answers by the tree; both sides of AND and OR finish and
// the left side's error wins.
TEST(ScalarIndexExprEvaluate, AnswersCombineAndErrorsComeLeftFirst) {
  FixedLoader loader;
  loader.answers.emplace("x", SearchResult::exact(rows_of({1, 2, 3})));
  loader.answers.emplace("y", SearchResult::at_least(rows_of({3, 4})));
  loader.answers.emplace("left_fails", std::unexpected(VimraError::io_from_message("left")));
  loader.answers.emplace("right_fails", std::unexpected(VimraError::io_from_message("right")));
  struct CountingMetrics final : index::MetricsCollector {
    std::atomic<size_t> indices{0}, comparisons{0};
    void record_parts_loaded(size_t) override {}
    // The loader calls record_index_load for one index at a time, and each such call arrives here
    // as a count. The total is therefore the number of leaves opened since the last reset.
    void record_index_loads(size_t n) override { indices += n; }
    void record_comparisons(size_t n) override { comparisons += n; }
  } metrics;
  // Leaves with the last flag set to true. For these, NOT has to reckon with rows whose value is
  // null, so the kind of query starts to matter even though the index's answer is fixed.
  auto nullable = [](std::string name, index::SargableQuery q) {
    return ScalarIndexExpr::query(
        ScalarIndexSearch{"c", std::move(name), std::make_shared<index::SargableQuery>(std::move(q)), true});
  };
  using E = ScalarIndexExpr;
  // With x exactly {1,2,3} and y at least {3,4}, y may hold more rows than it names. Their AND can
  // be no more than x, hence AtMost {1,2,3}, and their OR holds at least {1,2,3,4}. Blocking
  // {1,2,3} under NOT also lets null rows through, which a negated equality does not match, so
  // that answer is only an upper bound. IS NULL is itself true or false for a null, so its
  // negation stays exact.
  const struct {
    const char* what;
    ScalarIndexExpr expr;
    ResultKind kind;
    RowIdMask mask;
  } cases[] = {
      {"a leaf", leaf("x"), ResultKind::Exact, RowIdMask::from_allowed(rows_of({1, 2, 3}))},
      {"not of a leaf", E::not_(leaf("x")), ResultKind::Exact, RowIdMask::from_block(rows_of({1, 2, 3}))},
      {"not of not", E::not_(E::not_(leaf("x"))), ResultKind::Exact, RowIdMask::from_allowed(rows_of({1, 2, 3}))},
      {"and of exact and lower bound", E::and_(leaf("x"), leaf("y")), ResultKind::AtMost,
       RowIdMask::from_allowed(rows_of({1, 2, 3}))},
      {"or of exact and lower bound", E::or_(leaf("x"), leaf("y")), ResultKind::AtLeast,
       RowIdMask::from_allowed(rows_of({1, 2, 3, 4}))},
      {"not over a nullable column takes in its nulls", E::not_(nullable("x", index::SargableQuery::equals(sql::ScalarValue::int64(1)))),
       ResultKind::AtMost, RowIdMask::from_block(rows_of({1, 2, 3}))},
      {"not of IS NULL holds exactly", E::not_(nullable("x", index::SargableQuery::is_null())), ResultKind::Exact,
       RowIdMask::from_block(rows_of({1, 2, 3}))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto answer = c.expr.evaluate(loader, metrics);
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(answer->kind, c.kind);
    EXPECT_EQ(answer->mask, c.mask);
  }
  // needs_recheck is told from the expression alone, without a loader or an evaluation. It must
  // agree with the kinds above: true for the negation that came out as AtMost, false for the two
  // that came out Exact.
  EXPECT_TRUE(E::not_(nullable("x", index::SargableQuery::equals(sql::ScalarValue::int64(1)))).needs_recheck());
  EXPECT_FALSE(E::not_(nullable("x", index::SargableQuery::is_null())).needs_recheck());
  EXPECT_FALSE(E::not_(leaf("x")).needs_recheck());

  // The cases above have already counted their loads, so the counter starts afresh before the
  // number of opened leaves is checked.
  metrics.indices = 0;
  auto both = E::or_(leaf("left_fails"), E::and_(leaf("x"), leaf("right_fails"))).evaluate(loader, metrics);
  ASSERT_FALSE(both);
  EXPECT_NE(both.error().to_string().find("left"), std::string::npos) << both.error().to_string();
  // The right side ran to its end all the same: all three leaves were opened.
  EXPECT_EQ(metrics.indices, 3u);
  // Here the left side succeeds, so the error of the right side has to come through instead of
  // being covered by a good left answer.
  auto right = E::and_(leaf("x"), leaf("right_fails")).evaluate(loader, metrics);
  ASSERT_FALSE(right);
  EXPECT_NE(right.error().to_string().find("right"), std::string::npos);
  // A deep chain evaluates every leaf.
  ScalarIndexExpr chain = leaf("x");
  // Each step puts the whole chain so far on the left of a new AND, giving a tree 200 levels deep
  // with 201 leaves. Since every leaf gives {1,2,3}, the intersection stays {1,2,3} whatever the
  // depth.
  for (int i = 0; i < 200; ++i) chain = E::and_(std::move(chain), leaf("x"));
  metrics.indices = 0;
  auto deep = chain.evaluate(loader, metrics);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->mask, RowIdMask::from_allowed(rows_of({1, 2, 3})));
  EXPECT_EQ(metrics.indices, 201u);
}

TEST(ScalarIndexExec, OneBatchOfTheAnswerAndWhatItCovers) {
  RowsTable t = RowsTable::memory();
  // Four fragments, numbered 0 to 3, of ten rows each. Index c claims fragment 5, which the table
  // does not have, so its coverage shares nothing with that of a.
  t.create({{rows(0, 10)}, {rows(10, 10)}, {rows(20, 10)}, {rows(30, 10)}});
  t.table.commit(op::CreateIndex{{covering("a", RoaringBitmap{0, 1, 2}), covering("b", RoaringBitmap{1, 2, 3}),
                                  covering("c", RoaringBitmap{5})},
                                 {}});
  // Opened after the commit, because the node finds the coverage of its indices in the manifest of
  // the dataset it is given.
  auto d = std::make_shared<const Dataset>(t.open());
  auto loader = std::make_shared<FixedLoader>();
  loader->answers.emplace("a", SearchResult::exact(rows_of({1, row_address(1, 4)})));
  loader->answers.emplace("b", SearchResult::exact(rows_of({row_address(1, 4)})));
  loader->answers.emplace("c", SearchResult::exact(RowIdTreeMap()));
  // A combined answer covers only the fragments that all its indices cover: {0,1,2} and {1,2,3}
  // give {1,2}. This holds for OR too, since in fragment 0 the rows that b would have matched are
  // unknown. NOT leaves the coverage as it is.
  const struct {
    const char* what;
    ScalarIndexExpr expr;
    std::vector<uint32_t> covered;
  } cases[] = {
      {"one leaf", leaf("a"), {0, 1, 2}},
      {"and", ScalarIndexExpr::and_(leaf("a"), leaf("b")), {1, 2}},
      {"or", ScalarIndexExpr::or_(leaf("a"), leaf("b")), {1, 2}},
      {"not", ScalarIndexExpr::not_(leaf("a")), {0, 1, 2}},
      {"disjoint", ScalarIndexExpr::or_(leaf("a"), leaf("c")), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto node = std::make_shared<const ScalarIndexExec>(d, c.expr, loader);
    auto batches = run(node, 3);
    ASSERT_EQ(batches.size(), 1u);
    // Two rows are the fixed shape of an encoded answer and not a count of matching ids: the
    // negated and the disjoint cases give two as well. The output_rows metric below is 2 for the
    // same reason.
    EXPECT_EQ(batches[0].num_rows(), 2);
    EXPECT_EQ(batches[0].schema(), index::index_result_schema());
    auto decoded = index::decode_index_result(batches[0]);
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    EXPECT_EQ(decoded->fragments_covered.to_vector(), c.covered);
    // The stream's own metrics carry the asked partition, the search's partition 0.
    EXPECT_EQ(metric(*node, "output_batches", 3), 1u);
    EXPECT_EQ(metric(*node, "output_rows", 3), 2u);
    EXPECT_TRUE(metric(*node, "indices_loaded", 0));
    EXPECT_TRUE(metric(*node, "search_time", 0));
    EXPECT_TRUE(metric(*node, "ser_time", 0));
  }
  // A node of its own, so that the load and comparison counts below belong to a single run. Index
  // a selects rows 1 and (1,4), b only (1,4), and two exact answers keep their AND exact, with
  // (1,4) left.
  auto and_node = std::make_shared<const ScalarIndexExec>(d, ScalarIndexExpr::and_(leaf("a"), leaf("b")), loader);
  auto answer = index::decode_index_result(run(and_node)[0]).value();
  EXPECT_EQ(answer.result, (index::IndexExprResult{ResultKind::Exact, RowIdMask::from_allowed(rows_of({row_address(1, 4)}))}));
  EXPECT_EQ(metric(*and_node, "indices_loaded", 0), 2u);
  EXPECT_EQ(metric(*and_node, "index_comparisons", 0), 6u);

  EXPECT_EQ(and_node->display(sql::DisplayFormatType::Default), "ScalarIndexQuery: query=AND([id IS NULL]@a,[id IS NULL]@b)");
  EXPECT_EQ(and_node->display(sql::DisplayFormatType::TreeRender), "ScalarIndexQuery\nquery=AND([id IS NULL]@a,[id IS NULL]@b)");
  // With no children to replace, the node hands back itself and not a copy, hence the comparison
  // of pointers. A non-empty list of children is refused.
  EXPECT_EQ(and_node->with_new_children({}).value().get(), and_node.get());
  auto child = and_node->with_new_children({and_node});
  ASSERT_FALSE(child);
  EXPECT_NE(child.error().to_string().find("ScalarIndexExec does not have children"), std::string::npos);
  // The two encoded rows are known before the node runs, but only for the plan as a whole: asked
  // about one partition, it gives no row count.
  EXPECT_EQ(and_node->statistics()->num_rows.get(), std::optional<size_t>(2));
  EXPECT_FALSE(and_node->partition_statistics(0)->num_rows.get());

  // A failing search: one error item, then the end; no batch counted.
  loader->answers.emplace("broken", std::unexpected(VimraError::io_from_message("disk gone")));
  auto failing = std::make_shared<const ScalarIndexExec>(d, ScalarIndexExpr::and_(leaf("broken"), leaf("a")), loader);
  std::optional<VimraError> error;
  EXPECT_TRUE(run(failing, 0, 8192, &error).empty());
  ASSERT_TRUE(error);
  EXPECT_NE(error->to_string().find("disk gone"), std::string::npos) << error->to_string();
  // The count must be present and 0, since a missing metric would compare unequal. The output
  // metrics are thus registered even when the search fails before a batch is made.
  EXPECT_EQ(metric(*failing, "output_batches", 0), 0u);
  EXPECT_NE(metric(*failing, "end_timestamp", 0), 0u);
}

// The filtered read takes a ScalarIndexExec's answer as it is (its covered fragments shared
// with the version's index list) and any other index input as its batch: both roads must
// give the same rows, for an exact answer (rechecked by the filter all the same), inexact
// ones, deleted rows among the selected, and a fragment the index does not cover.
TEST(ScalarIndexExec, TheFilteredReadGivesTheSameRowsFromTheAnswerAsFromItsBatch) {
  RowsTable t = RowsTable::memory();
  // Fragments 0, 1 and 2 hold ids 0-9, 10-19 and 20-29, so id 3 is row (0,3) and id 14 is row
  // (1,4). The delete updates base in place, and the manifest taken from it below carries the
  // deletion files.
  Dataset base = t.create({{rows(0, 10)}, {rows(10, 10)}, {rows(20, 10)}});
  auto deleted = delete_rows(base, "id = 3 OR id = 14");
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  t.table.current = *base.manifest;  // the index is committed on top of the deletions
  t.table.commit(op::CreateIndex{{covering("a", RoaringBitmap{0, 1})}, {}});
  auto d = std::make_shared<const Dataset>(t.open());
  // Guards the setup: if the index commit had lost the deletions, the cases below would no longer
  // test deleted rows among the selected ones.
  ASSERT_TRUE(d->manifest->fragments->front().deletion_file.has_value());
  // Ids 1, 3 (deleted), 14 (deleted), 16 and 25 (in fragment 2, which the index does not
  // cover: the answer's entry for it is not taken).
  const RowIdTreeMap selected = rows_of({1, 3, row_address(1, 4), row_address(1, 6), row_address(2, 5)});
  // Marks fragment 1 as selected whole, without listing its rows. As a lower bound this says
  // nothing about which rows of fragment 0 match.
  RowIdTreeMap whole;
  whole.insert_fragment(1);
  // The read's filter; fragment 2 is read whole with it.
  const std::string filter = "id != 16";
  const std::vector<int32_t> uncovered = {20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  std::vector<int32_t> every_live;
  for (int32_t id = 0; id < 30; ++id)
    if (id != 3 && id != 14 && id != 16) every_live.push_back(id);
  struct Case {
    const char* what;
    SearchResult answer;
    std::vector<int32_t> expected;
  };
  // The order matters, because the results are compared as vectors: rows from the covered
  // fragments 0 and 1 come first, then fragment 2 with ids 20 to 29.
  auto with_uncovered = [&](std::vector<int32_t> ids) {
    ids.insert(ids.end(), uncovered.begin(), uncovered.end());
    return ids;
  };
  // The selected rows are ids 1, 3, 14, 16 and 25. Ids 3 and 14 are deleted, the filter drops 16,
  // and 25 comes from reading fragment 2 whole, so 1 is left, followed by 20 to 29. The upper
  // bound gives the same because the filter is applied again. The lower bound may lack matches, so
  // fragments 0 and 1 are read in full, giving all 27 live rows other than 16.
  const Case cases[] = {
      {"exact", SearchResult::exact(selected), with_uncovered({1})},
      {"exact, no row", SearchResult::exact(RowIdTreeMap()), uncovered},
      {"at most", SearchResult::at_most(selected), with_uncovered({1})},
      {"at least: the covered fragments read whole", SearchResult::at_least(whole), every_live},
  };
  auto full = sqlplan::FilterPlanner::make(d->manifest->schema.to_arrow())->parse_filter(filter).value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loader = std::make_shared<FixedLoader>();
    loader->answers.emplace("a", c.answer);
    auto options = FilteredReadOptions::basic_full_read(d);
    // Projecting onto id alone makes it column 0 of the output, which is where read_ids looks for
    // it.
    options.projection =
        Projection::empty_of(options.projection.schema_source).union_columns({"id"}, MissingMode::Fail).value();
    options = std::move(options).with_filter(nullptr, full);
    // Builds a new read from the same options for each index input, so that the kind of input node
    // is the only difference between the two roads.
    auto read_ids = [&](sql::ExecutionPlanRef index_input) {
      auto node = FilteredReadExec::try_new(d, options, std::move(index_input)).value();
      std::vector<int32_t> ids;
      for (const auto& b : run(node)) {
        const auto& col = arrow::as<arrow::Int32Array>(*b.column(0));
        for (int64_t i = 0; i < col.length(); ++i) ids.push_back(col.value(i));
      }
      return ids;
    };
    const std::vector<int32_t> direct =
        read_ids(std::make_shared<const ScalarIndexExec>(d, leaf("a"), loader));
    // Runs the index node first and wraps its batch in a OneShotExec. The read then sees a plan
    // node that is not a ScalarIndexExec and has to decode the batch. The wrapped stream can be
    // consumed once, so it is made anew for each case.
    auto batches = run(std::make_shared<const ScalarIndexExec>(d, leaf("a"), loader));
    ASSERT_EQ(batches.size(), 1u);
    // The schema is copied out first: the call below moves the batches away, and the order in
    // which its arguments are evaluated is not fixed.
    auto schema = batches.front().schema();
    const std::vector<int32_t> batch_road =
        read_ids(sqlplan::OneShotExec::make(sql::memory_stream(schema, std::move(batches))));
    EXPECT_EQ(direct, c.expected);
    EXPECT_EQ(batch_road, c.expected);
  }
}

// The filtered read takes the node's answer as it is: it must be the batch's answer decoded,
// with the same metrics and the same error.
TEST(ScalarIndexExec, TheAnswerItselfIsItsBatchDecoded) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}, {rows(10, 10)}, {rows(20, 10)}, {rows(30, 10)}});
  t.table.commit(op::CreateIndex{{covering("a", RoaringBitmap{0, 1, 2}), covering("b", RoaringBitmap{1, 2, 3}),
                                  covering("c", RoaringBitmap{5})},
                                 {}});
  auto d = std::make_shared<const Dataset>(t.open());
  auto loader = std::make_shared<FixedLoader>();
  // Mixes a fragment selected whole with a single row of another fragment, so both forms of entry
  // have to survive being encoded in a batch and decoded again.
  RowIdTreeMap whole;
  whole.insert_fragment(1);
  whole.insert(row_address(2, 7));
  loader->answers.emplace("a", SearchResult::exact(rows_of({1, row_address(1, 4)})));
  loader->answers.emplace("b", SearchResult::at_most(std::move(whole)));
  loader->answers.emplace("c", SearchResult::exact(RowIdTreeMap()));
  loader->answers.emplace("broken", std::unexpected(VimraError::io_from_message("disk gone")));
  // Between them the cases bring exact answers and an upper bound, allow lists and block lists,
  // and coverage that ends up empty, as when a over {0,1,2} meets c over {5}.
  const ScalarIndexExpr cases[] = {
      leaf("a"),
      leaf("b"),
      leaf("c"),
      ScalarIndexExpr::and_(leaf("a"), leaf("b")),
      ScalarIndexExpr::or_(leaf("a"), leaf("b")),
      ScalarIndexExpr::not_(leaf("a")),
      ScalarIndexExpr::not_(ScalarIndexExpr::or_(leaf("b"), leaf("c"))),
      ScalarIndexExpr::or_(leaf("a"), leaf("c")),
  };
  for (const auto& expr : cases) {
    SCOPED_TRACE(expr.to_string());
    // Two nodes over the same expression, because each keeps its own metrics. Running both roads
    // on one node would add their counts together and leave nothing to compare.
    auto batch_node = std::make_shared<const ScalarIndexExec>(d, expr, loader);
    auto direct_node = std::make_shared<const ScalarIndexExec>(d, expr, loader);
    auto decoded = index::decode_index_result(run(batch_node, 2).at(0));
    ASSERT_TRUE(decoded) << decoded.error().to_string();
    // Asks for partition 2, as the batch road does. No batch leaves the node here, yet
    // output_batches and output_rows must be counted under that partition as if one had.
    auto direct = direct_node->answer(2);
    ASSERT_TRUE(direct) << direct.error().to_string();
    EXPECT_EQ(direct->result, decoded->result);
    EXPECT_EQ(direct->fragments_covered.to_vector(), decoded->fragments_covered.to_vector());
    for (const char* m : {"output_batches", "output_rows"}) EXPECT_EQ(metric(*direct_node, m, 2), metric(*batch_node, m, 2)) << m;
    for (const char* m : {"indices_loaded", "index_comparisons"}) EXPECT_EQ(metric(*direct_node, m, 0), metric(*batch_node, m, 0)) << m;
    // Only the presence of the timer is checked, since two runs do not take the same time.
    EXPECT_TRUE(metric(*direct_node, "ser_time", 0).has_value());
  }
  const auto failing_expr = ScalarIndexExpr::and_(leaf("broken"), leaf("a"));
  auto batch_node = std::make_shared<const ScalarIndexExec>(d, failing_expr, loader);
  auto direct_node = std::make_shared<const ScalarIndexExec>(d, failing_expr, loader);
  std::optional<VimraError> error;
  EXPECT_TRUE(run(batch_node, 0, 8192, &error).empty());
  ASSERT_TRUE(error);
  auto direct = direct_node->answer(0);
  ASSERT_FALSE(direct);
  // The same error: its kind and text, with the places it passed (the last is where each
  // test turned it back).
  const std::string direct_text = VimraError::from_sql_engine_error(direct.error()).to_string();
  const std::string batch_text = error->to_string();
  EXPECT_EQ(direct_text.substr(0, direct_text.rfind(", ")), batch_text.substr(0, batch_text.rfind(", ")));
  EXPECT_EQ(metric(*direct_node, "output_batches", 0), 0u);
  EXPECT_NE(metric(*direct_node, "end_timestamp", 0), 0u);
}

TEST(MaterializeIndexExec, RowIdsOfTheAnswerWithinTheFragments) {
  RowsTable t = RowsTable::memory();
  Dataset base = t.create({{rows(0, 10)}, {rows(10, 3)}});
  auto d = std::make_shared<const Dataset>(base);
  // The delete works on a copy, so d still shows fragment 0 with all ten rows while with_deletion
  // shows it without id 5. The same answer can then be listed with and without the deletion.
  Dataset deleted_copy = base;
  ASSERT_TRUE(delete_rows(deleted_copy, "id = 5"));
  auto with_deletion = std::make_shared<const Dataset>(deleted_copy);
  // Takes fragments from the manifest by position and keeps the order asked for, which may differ
  // from the order in the manifest: {1, 0} lists fragment 1 first.
  auto fragments = [](const Dataset& ds, std::vector<size_t> which) {
    auto out = std::make_shared<std::vector<table_format::Fragment>>();
    for (size_t i : which) out->push_back((*ds.manifest->fragments)[i]);
    return MaterializeIndexExec::Fragments(std::move(out));
  };
  RowIdTreeMap whole;
  whole.insert_fragment(0);
  const uint64_t f1 = uint64_t{1} << 32;
  // The negated case blocks row 1 and walks the fragments as listed, {1, 0}: three rows of
  // fragment 1, starting at address 1 << 32, then the nine others of fragment 0. Row (7,2) is
  // dropped because fragment 7 is not listed. The upper bound comes out unchanged, so any recheck
  // is left to whoever reads the ids.
  const struct {
    const char* what;
    std::shared_ptr<const Dataset> dataset;
    SearchResult answer;
    bool negated;
    std::vector<size_t> fragments;
    std::vector<uint64_t> ids;
  } cases[] = {
      {"an exact answer", d, SearchResult::exact(rows_of({1, 5})), false, {0, 1}, {1, 5}},
      {"a deleted row is left out", with_deletion, SearchResult::exact(rows_of({1, 5})), false, {0, 1}, {1}},
      {"rows of other fragments are dropped", d, SearchResult::exact(rows_of({1, row_address(7, 2)})), false, {0}, {1}},
      {"a fragment answered whole", d, SearchResult::exact(whole), false, {1, 0}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"a negated answer walks the fragments", d, SearchResult::exact(rows_of({1})), true, {1, 0},
       {f1, f1 + 1, f1 + 2, 0, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"an upper bound is listed as it is", d, SearchResult::at_most(rows_of({2})), false, {0}, {2}},
      {"nothing matches", d, SearchResult::exact(RowIdTreeMap()), false, {0, 1}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto loader = std::make_shared<FixedLoader>();
    loader->answers.emplace("ix", c.answer);
    ScalarIndexExpr expr = c.negated ? ScalarIndexExpr::not_(leaf("ix")) : leaf("ix");
    // The fragments must come from the case's own dataset: the deletion file is recorded on the
    // fragment, and those of d would bring id 5 back.
    auto node = std::make_shared<const MaterializeIndexExec>(c.dataset, expr, fragments(*c.dataset, c.fragments), loader);
    auto batches = run(node);
    EXPECT_EQ(ids_of(batches), c.ids);
    // An answer without rows ends the stream at once instead of giving one empty batch.
    if (c.ids.empty()) {
      EXPECT_TRUE(batches.empty());
    }
  }

  auto loader = std::make_shared<FixedLoader>();
  // A lower bound may lack matching rows, so listing its ids could lose some. The node can still
  // be built and executed; the refusal comes as an error item of the stream.
  loader->answers.emplace("lower", SearchResult::at_least(rows_of({1})));
  auto lower = std::make_shared<const MaterializeIndexExec>(d, leaf("lower"), fragments(*d, {0}), loader);
  std::optional<VimraError> error;
  EXPECT_TRUE(run(lower, 0, 8192, &error).empty());
  ASSERT_TRUE(error);
  EXPECT_NE(error->to_string().find("not yet implemented: Support AtLeast in MaterializeIndexExec"), std::string::npos);
  EXPECT_EQ(lower->display(sql::DisplayFormatType::Default), "MaterializeIndex: query=[id IS NULL]@lower");
  EXPECT_EQ(lower->with_new_children({}).value().get(), lower.get());
  EXPECT_NE(lower->with_new_children({lower}).error().to_string().find("MaterializeIndexExec does not have children"),
            std::string::npos);
}

TEST(MaterializeIndexExec, ChunksOfTheSessionBatchSize) {
  RowsTable t = RowsTable::memory();
  auto d = std::make_shared<const Dataset>(t.create({{rows(0, 20000)}}));
  RowIdTreeMap all;
  all.insert_fragment(0);
  auto loader = std::make_shared<FixedLoader>();
  loader->answers.emplace("ix", SearchResult::exact(all));
  auto node = std::make_shared<const MaterializeIndexExec>(d, leaf("ix"), d->manifest->fragments, loader);
  auto batches = run(node, 0, 8192);
  std::vector<int64_t> sizes;
  for (const auto& b : batches) sizes.push_back(b.num_rows());
  // 20000 rows split as 8192 + 8192 + 3616: full chunks as long as the rows last, then the rest.
  EXPECT_EQ(sizes, (std::vector<int64_t>{8192, 8192, 3616}));
  EXPECT_EQ(ids_of(batches).back(), 19999u);
}

TEST(MaterializeIndexExec, StableRowIds) {
  RowsTable t = RowsTable::memory();
  // Has to be set before the table is created, so that the fragments are written with row-id
  // sequences.
  t.table.stable_row_ids = true;
  Dataset base = t.create({{rows(0, 4)}, {rows(4, 3)}});
  ASSERT_TRUE(delete_rows(base, "id = 1"));
  auto d = std::make_shared<const Dataset>(base);
  auto loader = std::make_shared<FixedLoader>();
  // A block list naming ids of no listed fragment: the size estimate does not wrap.
  loader->answers.emplace("none", SearchResult::exact(rows_of({100, 101, 102, 103, 104, 105, 106, 107, 108})));
  auto node = std::make_shared<const MaterializeIndexExec>(d, ScalarIndexExpr::not_(leaf("none")), d->manifest->fragments,
                                                           loader);
  std::vector<uint64_t> ids = ids_of(run(node));
  // Sorted first, so this test fixes the set of ids and not their order.
  std::sort(ids.begin(), ids.end());
  // Stable ids 0..6 as written, id 1 deleted.
  EXPECT_EQ(ids, (std::vector<uint64_t>{0, 2, 3, 4, 5, 6}));
}

TEST(DatasetPreFilter, DeletionsGoneFragmentsAndFilters) {
  RowsTable t = RowsTable::memory();
  Dataset base = t.create({{rows(0, 5)}, {rows(5, 5)}, {rows(10, 5)}});
  auto clean = std::make_shared<const Dataset>(base);
  // Id 12 is row (2,2). The dataset clean was copied before this, so it still has no deletions.
  ASSERT_TRUE(delete_rows(base, "id = 12"));  // fragment 2, the newest one
  auto deleted = std::make_shared<const Dataset>(base);
  ASSERT_EQ(deleted->manifest->max_fragment_id, std::optional<uint32_t>(2));

  // Nothing to filter.
  DatasetPreFilter none(clean, {covering("a", RoaringBitmap{0, 1, 2})}, nullptr);
  EXPECT_TRUE(none.is_empty());
  ASSERT_TRUE(none.wait_for_ready());
  EXPECT_EQ(*none.mask(), RowIdMask::all_rows());

  // Only what an index may return needs blocking. Without a bitmap it may cover fragment 2, so the
  // deleted row (2,2) is blocked. Fragment 7 is covered but not in the dataset, so it is blocked
  // at whatever offset, even 99. Where fragment 2 is not covered, its deletion is left out of the
  // mask and (2,2) stays selected.
  const struct {
    const char* what;
    std::vector<IndexMetadata> indices;
    std::vector<uint64_t> blocked;
    std::vector<uint64_t> kept;
  } cases[] = {
      {"the newest fragment, covered by an index without a bitmap", {covering("old", std::nullopt)},
       {row_address(2, 2)}, {row_address(2, 1), row_address(0, 2)}},
      {"a covered fragment that is gone", {covering("a", RoaringBitmap{0, 7})}, {row_address(7, 0), row_address(7, 99)},
       {row_address(0, 2), row_address(2, 2)}},
      {"an uncovered deletion", {covering("a", RoaringBitmap{0, 1})}, {}, {row_address(2, 2)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DatasetPreFilter p(deleted, c.indices, nullptr);
    ASSERT_TRUE(p.wait_for_ready());
    for (uint64_t id : c.blocked) EXPECT_FALSE(p.mask()->selected(id)) << format_row_address(id);
    for (uint64_t id : c.kept) EXPECT_TRUE(p.mask()->selected(id)) << format_row_address(id);
  }

  // The mask is built for each prefilter from the deletion vectors the metadata cache keeps:
  // another prefilter over the same fragments gets the same rows and adds no entry.
  DatasetPreFilter first(deleted, {covering("a", RoaringBitmap{2})}, nullptr);
  ASSERT_TRUE(first.wait_for_ready());
  // Read only after the first prefilter is ready, when its deletion vector is already in the
  // cache. From here on a new entry or a miss would mean that the vector was loaded a second time.
  const uint64_t entries = deleted->metadata_cache.item_count();
  const uint64_t misses = deleted->metadata_cache.misses();
  DatasetPreFilter again(deleted, {covering("b", RoaringBitmap{2})}, nullptr);
  ASSERT_TRUE(again.wait_for_ready());
  EXPECT_EQ(*first.mask(), *again.mask());
  EXPECT_EQ(deleted->metadata_cache.item_count(), entries);
  EXPECT_EQ(deleted->metadata_cache.misses(), misses);
  // This index also covers the missing fragment 7, so its mask blocks (7,0) while the first one
  // does not. A mask shared by all prefilters of the dataset would get one of the two wrong.
  DatasetPreFilter wider(deleted, {covering("c", RoaringBitmap{0, 2, 7})}, nullptr);
  ASSERT_TRUE(wider.wait_for_ready());
  EXPECT_NE(wider.mask().get(), first.mask().get());
  EXPECT_FALSE(wider.mask()->selected(row_address(7, 0)));
  EXPECT_TRUE(first.mask()->selected(row_address(7, 0)));

  // A filter and the deletions together; positions count every value.
  auto filter_rows = sql::memory_stream(
      row_id_schema(),
      {arrow::RecordBatch::try_new(row_id_schema(), {arrow::UInt64Array::from_vector({row_address(2, 2), row_address(2, 3), 1})})
           .value()});
  DatasetPreFilter both(deleted, {covering("a", RoaringBitmap{2})},
                        std::make_unique<RowIdStreamMaskLoader>(std::move(filter_rows)));
  EXPECT_FALSE(both.is_empty());
  // Many first waiters build the combined mask once.
  std::vector<std::thread> waiters;
  // Given its full size before the threads start, so each thread writes only its own slot and the
  // vector does not move under them. The pointers stay valid because the prefilter outlives the
  // comparison.
  std::vector<const RowIdMask*> seen(6);
  for (size_t i = 0; i < seen.size(); ++i) {
    waiters.emplace_back([&, i] {
      EXPECT_TRUE(both.wait_for_ready());
      seen[i] = both.mask().get();
    });
  }
  for (auto& w : waiters) w.join();
  for (const RowIdMask* m : seen) EXPECT_EQ(m, seen[0]);
  // Row (2,2) passes the filter but is deleted, (2,3) and 1 pass both, and 2 is not in the filter.
  // The result holds positions in this list, not row ids, hence {1, 2}.
  const std::vector<uint64_t> values{row_address(2, 2), row_address(2, 3), 1, 2};
  EXPECT_EQ(both.selected_positions(values), (std::vector<uint64_t>{1, 2}));
  EXPECT_TRUE(both.selected_positions({}).empty());
}

TEST(DatasetPreFilter, StableRowIdMaskIsBuiltOncePerVersion) {
  RowsTable t = RowsTable::memory();
  t.table.stable_row_ids = true;
  Dataset base = t.create({{rows(0, 4)}, {rows(4, 4)}});
  ASSERT_TRUE(delete_rows(base, "id = 1 OR id = 6"));
  auto d = std::make_shared<const Dataset>(base);
  // An index covering only fragment 0 still gets the ids of every fragment.
  std::vector<std::unique_ptr<DatasetPreFilter>> filters;
  // All four prefilters share one dataset and are waited for on separate threads, so several may
  // ask for the version's mask at the same moment.
  for (int i = 0; i < 4; ++i) filters.push_back(std::make_unique<DatasetPreFilter>(d, std::vector{covering("a", RoaringBitmap{0})}, nullptr));
  std::vector<std::thread> waiters;
  for (auto& f : filters) waiters.emplace_back([&f] { EXPECT_TRUE(f->wait_for_ready()); });
  for (auto& w : waiters) w.join();
  // The key is made from the dataset version alone, without the index or its fragments, so
  // prefilters for different indices of one version find the same entry.
  auto cached = d->metadata_cache.get_by_key(RowIdMaskKey(d->version()));
  ASSERT_NE(cached, nullptr);
  for (const auto& f : filters) EXPECT_EQ(*f->mask(), *cached);
  const RowIdMask& live = *cached;
  // A stable id does not tell its fragment, so the mask lists the live ids instead of blocking
  // deleted addresses: eight rows less ids 1 and 6 leave six. Id 6 lies in fragment 1 and is left
  // out although the index covers only fragment 0.
  EXPECT_FALSE(live.block_list);
  ASSERT_TRUE(live.allow_list);
  EXPECT_EQ(live.allow_list->len(), std::optional<uint64_t>(6));
  EXPECT_FALSE(live.selected(1));
  EXPECT_FALSE(live.selected(6));
  EXPECT_TRUE(live.selected(7));
}

TEST(DatasetPreFilter, AFailedDeletionLoadReachesEveryWaiter) {
  // A table on disk, since the test makes the load fail by removing the directory of deletion
  // files. The manifest still names the file, so the prefilter tries to read it.
  RowsTable t = RowsTable::local();
  Dataset base = t.create({{rows(0, 5)}});
  ASSERT_TRUE(delete_rows(base, "id = 2"));
  std::filesystem::remove_all(std::filesystem::path(t.dir->path()) / "_deletions");
  auto d = std::make_shared<const Dataset>(base);
  DatasetPreFilter p(d, {covering("a", RoaringBitmap{0})}, nullptr);
  // The second wait must give the same failure again. It may neither hang nor succeed because the
  // first waiter has already taken the error.
  for (int i = 0; i < 2; ++i) {
    auto ready = p.wait_for_ready();
    ASSERT_FALSE(ready);
    EXPECT_EQ(ready.error().kind(), VimraError::Kind::PrerequisiteFailed);
  }
}

// A prefilter dropped while its filter's scan is under way (the search failed, or was dropped)
// stops the scan at its next batch and waits for it: no read of the search is left running.
TEST(DatasetPreFilter, ADroppedPrefilterStopsItsScanAndAwaitsIt) {
  RowsTable t = RowsTable::memory();
  auto d = std::make_shared<const Dataset>(t.create({{rows(0, 5)}}));
  // Reports when the scan's closure is destroyed. It is held through a shared_ptr, so copying or
  // moving the closure does not set the flag early: that happens when the last owner goes.
  struct Gone {
    explicit Gone(std::atomic<bool>* f) : flag(f) {}
    ~Gone() { flag->store(true); }
    std::atomic<bool>* flag;
  };
  std::atomic<bool> scan_gone{false};
  std::atomic<int> pulls{0};
  // A scan of some two seconds, one batch a millisecond.
  auto scan = sql::stream_from_fn(row_id_schema(), [&pulls, gone = std::make_shared<Gone>(&scan_gone)]() -> sql::BatchResult {
    if (++pulls > 2000) return std::optional<arrow::RecordBatch>();
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return std::optional<arrow::RecordBatch>(
        arrow::RecordBatch::try_new(row_id_schema(), {arrow::UInt64Array::from_vector({1})}).value());
  });
  auto p = std::make_unique<DatasetPreFilter>(d, std::vector{covering("a", RoaringBitmap{0})},
                                              std::make_unique<RowIdStreamMaskLoader>(std::move(scan)));
  while (pulls.load() < 5) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  p.reset();
  // Checked right after the reset with no pause, so the destructor itself must have waited for the
  // scan to be gone. The pull count below shows that the scan was cut short and not drained to its
  // end.
  EXPECT_TRUE(scan_gone.load());
  EXPECT_LT(pulls.load(), 2000);
}

sql::SendableRecordBatchStream batches_of(arrow::SchemaRef schema, std::vector<arrow::RecordBatch> batches) {
  return sql::memory_stream(std::move(schema), std::move(batches));
}

TEST(MaskLoaders, RowIdsAndSelectionVectors) {
  auto ids = [](std::vector<std::optional<uint64_t>> v) {
    return arrow::RecordBatch::try_new(row_id_schema(), {arrow::UInt64Array::from_optional(v)}).value();
  };
  {
    // A filter stream without rows means that nothing matched, so the result is an empty allow
    // list that selects no row. An absent allow list would let every row through.
    RowIdStreamMaskLoader none(batches_of(row_id_schema(), {}));
    auto mask = none.load();
    ASSERT_TRUE(mask);
    ASSERT_TRUE(mask->allow_list);
    EXPECT_TRUE(mask->allow_list->is_empty());
    EXPECT_FALSE(mask->block_list);
    // The null id is skipped and the empty batch adds nothing. 4294967298 is 2^32 + 2, which is
    // row 2 of fragment 1.
    RowIdStreamMaskLoader some(batches_of(row_id_schema(), {ids({3, std::nullopt, 4294967298ull}), ids({})}));
    EXPECT_EQ(some.load().value(), RowIdMask::from_allowed(rows_of({3, row_address(1, 2)})));
    auto other = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("x", arrow::uint64(), true)});
    RowIdStreamMaskLoader missing(
        batches_of(other, {arrow::RecordBatch::try_new(other, {arrow::UInt64Array::from_vector({1})}).value()}));
    EXPECT_EQ(missing.load().error().message(),
              "input batch missing row id column even though it is in the schema for the stream");
  }
  // Encodes an answer the way an index node does. The fragment set is part of that encoding, but
  // the loader's result is judged by the mask alone.
  auto answer = [](ResultKind kind, RowIdMask mask) {
    return index::IndexExprResult{kind, std::move(mask)}.to_record_batch(RoaringBitmap{0}).value();
  };
  auto text_result = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("result", arrow::utf8(), true)});
  // Nothing rechecks rows after a prefilter, so only exact answers are taken: an upper bound could
  // let wrong rows in and a lower bound could shut right ones out. In the two-batch case the
  // second batch is a lower bound, which would be refused if it were read. A stream without
  // batches is an error here, unlike for a row-id stream, because even an empty answer is encoded
  // as a batch.
  const struct {
    const char* what;
    std::vector<arrow::RecordBatch> batches;
    std::optional<RowIdMask> mask;  // none: refused with `text`
    const char* text;
  } cases[] = {
      {"neither list", {answer(ResultKind::Exact, RowIdMask::all_rows())}, RowIdMask::all_rows(), ""},
      {"only the first batch is read",
       {answer(ResultKind::Exact, RowIdMask::from_block(rows_of({1}))), answer(ResultKind::AtLeast, RowIdMask{})},
       RowIdMask::from_block(rows_of({1})), ""},
      {"no batch", {}, std::nullopt, "Selection vector source for prefilter did not yield any batches"},
      {"an upper bound is no filter", {answer(ResultKind::AtMost, RowIdMask::from_allowed(rows_of({1})))}, std::nullopt,
       "only an exact index answer"},
      {"a lower bound neither", {answer(ResultKind::AtLeast, RowIdMask::from_allowed(rows_of({1})))}, std::nullopt,
       "only an exact index answer"},
      {"text in place of bytes",
       {arrow::RecordBatch::try_new(text_result, {arrow::StringArray::from_strings({"a", "b"})}).value()}, std::nullopt,
       "Expected selection vector input to yield binary arrays but got Utf8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The case without batches has none to take a schema from, so it uses that of an index result;
    // the text case must keep its own so that the loader meets the wrong column type.
    auto schema = c.batches.empty() ? index::index_result_schema() : c.batches.front().schema();
    SelectionVectorMaskLoader loader(batches_of(schema, c.batches));
    auto mask = loader.load();
    if (c.mask) {
      ASSERT_TRUE(mask) << mask.error().to_string();
      EXPECT_EQ(*mask, *c.mask);
    } else {
      ASSERT_FALSE(mask);
      EXPECT_NE(mask.error().to_string().find(c.text), std::string::npos) << mask.error().to_string();
    }
  }
}

}  // namespace
}  // namespace vimra
