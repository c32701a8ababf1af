// The full-text nodes that search a column's index (match, phrase, flat match) over a
// committed table with an inverted index: their answers beside the search they wrap, their
// errors as items, the prefilter, per-execution counters, and the rebuild table of all five
// full-text nodes.

#include <gtest/gtest.h>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/sql/exec/basic_ops.h"
#include "vimra-core/uuid.h"
#include "vimra-index/common/vimra_index_store.h"
#include "vimra-index/scalar/inverted/flat.h"
#include "vimra-index/tests/scalar/inverted/inverted_test_support.h"
#include "vimra/transaction/transaction.h"
#include "vimra/exec/fts_boolean.h"
#include "vimra/exec/fts_boost.h"
#include "vimra/exec/fts_flat_match.h"
#include "vimra/exec/fts_frame.h"
#include "vimra/exec/fts_match.h"
#include "vimra/exec/fts_phrase.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/delete.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// A text's position here is also its row offset, its value in `n` and the id the index returns for
// it. Each non-null text holds "quick" and row 4 is null, so an any-word match on "quick fox"
// finds five rows: 0, 1, 2, 3 and 5. Changing or reordering the texts shifts the row lists
// expected throughout these tests.
const std::vector<std::optional<std::string>> kTexts{"the quick brown fox", "a brown quick fox", "quick brown dogs",
                                                     "brown bears and a quick fox", std::nullopt, "foxes are quick"};

using Rows = std::vector<std::pair<uint64_t, float>>;

// Keeps batch order and row order and does no sorting, so comparing two results also compares
// their ranking. The schema check comes before the columns are read by position: 0 is the row id
// and 1 is the score.
Rows rows_of(const std::vector<arrow::RecordBatch>& batches) {
  Rows out;
  for (const auto& b : batches) {
    EXPECT_EQ(b.schema(), fts_result_schema());
    const auto& ids = arrow::as<arrow::UInt64Array>(*b.column(0));
    const auto& scores = arrow::as<arrow::Float32Array>(*b.column(1));
    for (int64_t i = 0; i < b.num_rows(); ++i) out.emplace_back(ids.value(i), scores.value(i));
  }
  return out;
}

sql::TaskContextRef context() {
  return std::make_shared<sql::TaskContext>("test", sql::SessionConfig::default_config(),
                                            *sql::RuntimeEnvBuilder().build(), sql::FunctionRegistry{});
}

// One partition holding one batch. An empty id list still gives a batch, with zero rows, so a node
// over this plan sees input without rows rather than no input batch.
sql::ExecutionPlanRef row_ids_plan(std::vector<uint64_t> ids) {
  auto schema = arrow::schema({arrow::field("_rowid", arrow::uint64(), true)});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(std::move(ids))}).value();
  return std::make_shared<sql::MemoryExec>(schema, std::vector<std::vector<arrow::RecordBatch>>{{batch}});
}

// One fragment of (n Int64, text Utf8) with a full-text index (positions kept) on `text`,
// committed; `n` has none.
class FtsIndexNodes : public ::testing::Test {
 protected:
  void SetUp() override {
    auto schema = std::make_shared<arrow::Schema>(
        arrow::Fields{arrow::field("n", arrow::int64(), true), arrow::field("text", arrow::utf8(), true)});
    // The views point into kTexts, which has static storage, so they stay valid while the array is
    // built. A null entry becomes nullopt and so a null in the column, not an empty string.
    std::vector<std::optional<std::string_view>> texts;
    for (const auto& t : kTexts) texts.push_back(t ? std::optional<std::string_view>(*t) : std::nullopt);
    auto batch = arrow::RecordBatch::try_new(
                     schema, {arrow::Int64Array::from_vector({0, 1, 2, 3, 4, 5}), arrow::StringArray::from_optional(texts)})
                     .value();
    t.schema = Schema::try_from_arrow(*schema).value();
    Dataset d = t.create({{batch}});

    table_format::IndexMetadata m;
    // The uuid ties the steps together: the store is opened under it, the committed metadata
    // carries it, and the index is opened again by its string form. It has to be set before the
    // store is opened.
    m.uuid = random_uuid_v4_bytes();
    m.name = "text_idx";
    // The field id is read from the created dataset's manifest, because the index metadata names
    // its column by id and not by name.
    m.fields = {d.manifest->schema.field("text")->id};
    m.dataset_version = d.version();
    // The index covers fragment 0 alone, which is the one fragment the table has.
    m.fragment_bitmap = RoaringBitmap{0};
    m.index_details =
        table_format::IndexDetails{std::string(scalar_index_type_url(index::ScalarIndexType::Inverted)), ""};
    auto store = open_index_store(d, m.uuid);
    index::InvertedIndexParams params;
    // Phrase search compares word positions, so the phrase tests depend on this flag.
    params.with_position = true;
    // Row addresses of fragment 0 are the offsets.
    ASSERT_TRUE(index::build_index_from_stream(index::testing::doc_stream(kTexts, {0, 1, 2, 3, 4, 5}), *store, params,
                                               index::FtsBuildLimits{}));
    // The index is built into its store first and made part of the dataset by this commit second.
    // The metadata then describes files that already exist.
    ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::CreateIndex{{m}, {}})));
    // Copied after the commit, so the shared snapshot already lists the index and the nodes can
    // find it by column.
    dataset = std::make_shared<const Dataset>(d);
    index::NoOpMetricsCollector none;
    auto opened = open_scalar_index(d, "text", uuid_to_string(m.uuid), none);
    ASSERT_TRUE(opened) << opened.error().to_string();
    // The typed handle lets a test call the search directly and compare a node's answer with it. A
    // failed cast gives null, which the next check turns into a set-up failure instead of a crash
    // later on.
    inverted = std::dynamic_pointer_cast<const index::InvertedIndex>(*opened);
    ASSERT_NE(inverted, nullptr);
  }

  // The stream's items up to its end or first error; the error's message, when one came.
  static Rows run(const sql::ExecutionPlan& plan, std::string* error = nullptr, size_t* batches = nullptr) {
    // Partition 0 is the only one these nodes have. Errors met while searching come out of the
    // stream, so a refusal at this point fails the helper; tests that expect such a refusal call
    // execute themselves.
    auto stream = plan.execute(0, context());
    EXPECT_TRUE(stream.has_value()) << stream.error().to_string();
    std::vector<arrow::RecordBatch> got;
    for (;;) {
      auto item = (*stream)->next();
      if (!item) {
        // A caller that passes no error pointer expects success, so an error item then fails the
        // test. With a pointer, the message is handed back for the caller to compare.
        EXPECT_NE(error, nullptr) << item.error().to_string();
        if (error) *error = item.error().message();
        // An error is the last item.
        auto after = (*stream)->next();
        EXPECT_TRUE(after.has_value() && !after->has_value());
        break;
      }
      // Two layers are unwrapped here: the outer one holds a batch or an error, and the inner
      // optional is empty at the end of the stream.
      if (!*item) break;
      got.push_back(std::move(**item));
    }
    // The batch count tells one empty batch from no batch at all, which the returned rows cannot,
    // since both give an empty list.
    if (batches) *batches = got.size();
    return rows_of(got);
  }

  // Passing std::nullopt as the column leaves it unset, which the error tests need; leaving the
  // argument out searches `text`.
  static index::MatchQuery match(std::string terms, std::optional<std::string> column = "text") {
    index::MatchQuery q;
    q.terms = std::move(terms);
    q.column = std::move(column);
    return q;
  }

  // The slop has no default, so each test states how far apart the words may stand.
  static index::PhraseQuery phrase(std::string terms, uint32_t slop, std::optional<std::string> column = "text") {
    index::PhraseQuery q;
    q.terms = std::move(terms);
    q.slop = slop;
    q.column = std::move(column);
    return q;
  }

  // gtest builds a new fixture object for each test, so each one starts from its own in-memory
  // table and commits in one test do not reach another.
  RowsTable t = RowsTable::memory();
  // Held as const and shared by the nodes. A test that changes rows has to copy it first.
  std::shared_ptr<const Dataset> dataset;
  // The same index the nodes look up, opened directly, as the source of the expected answers.
  std::shared_ptr<const index::InvertedIndex> inverted;
};

TEST_F(FtsIndexNodes, MatchAnswersAsTheIndexSearchAndItsPrefilter) {
  // The expected answer comes from the search function the node wraps, called with default
  // parameters. The test therefore pins the node to that function and hard-codes no scores.
  auto direct = [&](const index::MatchQuery& q) {
    auto b = match_search_batch(*inverted, q, {}, nullptr, std::make_shared<index::NoOpMetricsCollector>());
    EXPECT_TRUE(b) << b.error().to_string();
    return rows_of({*b});
  };
  const Rows plain = direct(match("quick fox"));
  ASSERT_EQ(plain.size(), 5u);
  size_t batches = 0;
  // The comparison is exact, covering row ids, scores and order, and the whole answer must arrive
  // in a single batch.
  EXPECT_EQ(run(MatchQueryExec(dataset, match("quick fox"), {}, {}), nullptr, &batches), plain);
  EXPECT_EQ(batches, 1u);
  index::MatchQuery half = match("quick fox");
  half.boost = 0.5f;
  const Rows halved = run(MatchQueryExec(dataset, half, {}, {}));
  ASSERT_EQ(halved.size(), plain.size());
  // The boost scales each score and leaves the ranking alone, so the rows can be compared index by
  // index. Multiplying a float of ordinary size by 0.5 loses no bits, so plain equality works: a
  // score of 1.5 must come back as 0.75.
  for (size_t i = 0; i < plain.size(); ++i) EXPECT_EQ(halved[i], std::make_pair(plain[i].first, plain[i].second * 0.5f));
  // Nothing found is one empty batch.
  EXPECT_EQ(run(MatchQueryExec(dataset, match("zebra"), {}, {}), nullptr, &batches), Rows{});
  EXPECT_EQ(batches, 1u);

  // An allow list from the prefilter plan: only its rows, with the scores they had.
  const MatchQueryExec filtered(dataset, match("quick fox"), {},
                                PrefilterSource{PrefilterSource::Kind::FilteredRowIds, row_ids_plan({1, 5}), nullptr});
  // Built by filtering the unfiltered answer, so it keeps that answer's order and scores. A node
  // that recomputed its word statistics over just the allowed rows would fail here.
  Rows want;
  for (const auto& r : plain) {
    if (r.first == 1 || r.first == 5) want.push_back(r);
  }
  EXPECT_EQ(run(filtered), want);
}

TEST_F(FtsIndexNodes, RowsDeletedSinceTheBuildAreNeverReturned) {
  // The fixture's dataset is const, so the deletion is applied to a copy and the nodes below are
  // given that later version.
  Dataset d = *dataset;
  // Since `n` equals the row offset, this deletes rows 1 and 3. The index is not rebuilt and still
  // holds their words, so leaving them out is up to the search.
  ASSERT_TRUE(delete_rows(d, "n = 1 OR n = 3"));
  auto after = std::make_shared<const Dataset>(d);
  const struct {
    const char* what;
    sql::ExecutionPlanRef node;
  } cases[] = {
      {"match", std::make_shared<MatchQueryExec>(after, match("quick fox"), index::FtsSearchParams{}, PrefilterSource{})},
      {"phrase", std::make_shared<PhraseQueryExec>(after, phrase("quick fox", 1), index::FtsSearchParams{}, PrefilterSource{})},
      {"match under an allow list holding a deleted row",
       std::make_shared<MatchQueryExec>(after, match("quick fox"), index::FtsSearchParams{},
                                        PrefilterSource{PrefilterSource::Kind::FilteredRowIds, row_ids_plan({1, 5}), nullptr})},
  };
  // In the order of the cases. The match loses 1 and 3 from {0, 1, 2, 3, 5}. The phrase with slop
  // 1 finds {0, 1, 3} and keeps 0. The allow list {1, 5} keeps 5, as being allowed does not bring
  // back a deleted row.
  const std::vector<std::vector<uint64_t>> want{{0, 2, 5}, {0}, {5}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<uint64_t> ids;
    for (const auto& r : run(*cases[i].node)) ids.push_back(r.first);
    // The question is which rows come back, not how they rank, so the ids are sorted before
    // comparing.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, want[i]) << cases[i].what;
  }
}

TEST_F(FtsIndexNodes, ErrorsComeAsTheStreamsOneItem) {
  const struct {
    const char* what;
    sql::ExecutionPlanRef node;
    std::string message;
  } cases[] = {
      {"match on a column without index", std::make_shared<MatchQueryExec>(dataset, match("1", "n"), index::FtsSearchParams{}, PrefilterSource{}),
       "No Inverted index found for column n"},
      {"phrase on a column without index",
       std::make_shared<PhraseQueryExec>(dataset, phrase("1", 0, "n"), index::FtsSearchParams{}, PrefilterSource{}),
       "No Inverted index found for column n"},
      {"phrase without column", std::make_shared<PhraseQueryExec>(dataset, phrase("quick fox", 0, std::nullopt), index::FtsSearchParams{}, PrefilterSource{}),
       "column not set for PhraseQuery quick fox"},
      {"flat on a column without index, with no input rows",
       std::make_shared<FlatMatchQueryExec>(dataset, match("1", "n"), index::FtsSearchParams{}, row_ids_plan({})),
       "No Inverted index found for column n"},
  };
  // In these cases execute succeeds and the message arrives as a stream item. The flat case shows
  // that the index is looked up even when the input has no rows to score.
  for (const auto& c : cases) {
    std::string error;
    EXPECT_EQ(run(*c.node, &error), Rows{}) << c.what;
    EXPECT_EQ(error, c.message) << c.what;
  }
  // Without a column the match and flat nodes refuse at execute, their counters registered.
  const MatchQueryExec no_column(dataset, match("quick", std::nullopt), {}, {});
  // The child has no rows, so the refusal cannot depend on any input being read.
  const FlatMatchQueryExec flat_no_column(dataset, match("quick", std::nullopt), {}, row_ids_plan({}));
  // The casts give the braced list one element type; without them the two pointer types would not
  // deduce.
  for (const sql::ExecutionPlan* node : {static_cast<const sql::ExecutionPlan*>(&no_column),
                                         static_cast<const sql::ExecutionPlan*>(&flat_no_column)}) {
    auto stream = node->execute(0, context());
    ASSERT_FALSE(stream.has_value());
    EXPECT_EQ(stream.error().kind(), sql::SqlErrorKind::Execution);
    EXPECT_EQ(stream.error().message(), "column not set for MatchQuery quick");
    // The sum is an optional, and an empty optional does not equal 0u. The check thus asks for a
    // registered counter that reads zero, not just for the lack of a count.
    EXPECT_EQ(node->metrics()->sum(sql::MetricKind::Count, "index_comparisons"), 0u);
    EXPECT_EQ(node->metrics()->sum(sql::MetricKind::Count, "parts_loaded"), 0u);
  }
}

TEST_F(FtsIndexNodes, PhraseKeepsItsOwnSlopWhateverTheParameters) {
  // "quick fox" side by side in rows 1 and 3, one word apart in row 0, swapped in row 5.
  const struct {
    uint32_t slop;
    std::vector<uint64_t> rows;
  } cases[] = {{0, {1, 3}}, {1, {0, 1, 3}}};
  // With slop 0 the words must be neighbours. Slop 1 also admits row 0, where "brown" stands
  // between them. Row 5 has them in reverse order and stays out both times, and row 2 has no "fox"
  // at all.
  for (const auto& c : cases) {
    // Parameters without a slop, as a nested phrase gets them.
    const Rows got = run(PhraseQueryExec(dataset, phrase("quick fox", c.slop), {}, {}));
    std::vector<uint64_t> ids;
    for (const auto& r : got) ids.push_back(r.first);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.rows) << c.slop;
  }
  // A word no document holds: one empty batch.
  size_t batches = 0;
  // "quick" is in the index and "zebra" is not. One missing word is enough to empty a phrase,
  // unlike a match, which takes any of its words.
  EXPECT_EQ(run(PhraseQueryExec(dataset, phrase("quick zebra", 0), {}, {}), nullptr, &batches), Rows{});
  EXPECT_EQ(batches, 1u);
}

TEST_F(FtsIndexNodes, FlatScoresEachInputBatchAgainstTheIndex) {
  // Rows written after the index: ids past it, one empty batch, one null text.
  auto schema = arrow::schema({arrow::field("text", arrow::utf8(), true), arrow::field("_rowid", arrow::uint64(), true)});
  // Texts and ids must have the same length, since they form the two columns of one batch.
  auto batch = [&](std::vector<std::optional<std::string_view>> texts, std::vector<uint64_t> ids) {
    return arrow::RecordBatch::try_new(
               schema, {arrow::StringArray::from_optional(texts), arrow::UInt64Array::from_vector(std::move(ids))})
        .value();
  };
  // Three rows should match: 100 has both words, while 103 and 104 have one each, which is enough
  // under Or. Row 101 is null and 102 has neither word. The empty middle batch checks that batches
  // are not dropped or merged.
  const std::vector<arrow::RecordBatch> input{batch({"quick red fox", std::nullopt, "no match here"}, {100, 101, 102}),
                                              batch({}, {}), batch({"fox fox", "quick"}, {103, 104})};
  auto child = std::make_shared<sql::MemoryExec>(schema, std::vector<std::vector<arrow::RecordBatch>>{input});
  // A new node is made for each boost, so the counters checked at the end start from zero. The
  // child is shared and executed once per round.
  for (const float boost : {1.0f, 2.0f}) {
    index::MatchQuery q = match("quick fox");
    q.boost = boost;
    const FlatMatchQueryExec node(dataset, q, {}, child);
    auto stream = node.execute(0, context());
    ASSERT_TRUE(stream.has_value());
    auto got = sql::collect(**stream);
    ASSERT_TRUE(got) << got.error().to_string();
    // One batch per input batch, each as the flat search of the index's statistics gives it.
    ASSERT_EQ(got->size(), input.size());
    index::TextTokenizer tokenizer = inverted->tokenizer();
    // The word statistics come from the index, not from the new rows. The boost goes into the
    // query here, so the expected scores already include it.
    const index::FlatBm25Query flat = index::flat_bm25_query(*inverted, "text", "quick fox", index::Operator::Or, boost);
    for (size_t i = 0; i < input.size(); ++i) {
      auto want = index::flat_bm25_search(input[i], flat, tokenizer);
      ASSERT_TRUE(want);
      EXPECT_EQ(rows_of({(*got)[i]}), rows_of({*want})) << i;
    }
    EXPECT_EQ(rows_of(*got).size(), 3u);
    // The rows and batches handed out are counted.
    EXPECT_EQ(node.metrics()->output_rows(), 3u);
    // Three input batches give three output batches, so the empty one is counted too, although it
    // adds nothing to the row count.
    EXPECT_EQ(node.metrics()->sum(sql::MetricKind::Count, "output_batches"), 3u);
  }
}

TEST_F(FtsIndexNodes, EachExecutionRegistersItsOwnCounters) {
  const MatchQueryExec match_node(dataset, match("quick fox"), {}, {});
  const PhraseQueryExec phrase_node(dataset, phrase("quick fox", 0), {}, {});
  const FlatMatchQueryExec flat_node(dataset, match("quick fox"), {}, row_ids_plan({}));
  for (const sql::ExecutionPlan* node : {static_cast<const sql::ExecutionPlan*>(&match_node),
                                         static_cast<const sql::ExecutionPlan*>(&phrase_node),
                                         static_cast<const sql::ExecutionPlan*>(&flat_node)}) {
    // Running the same node twice shows that a second execution adds a new set of counters and
    // does not reuse or clear the first.
    for (int i = 0; i < 2; ++i) {
      auto stream = node->execute(0, context());
      ASSERT_TRUE(stream.has_value());
      // The flat node's child has no text column; only the counters matter here.
      (void)sql::collect(**stream);
    }
    std::vector<std::string> names;
    const sql::MetricsSet set = node->metrics().value();
    for (const auto& m : set.metrics()) {
      // Other kinds of metric and the general batch counter are skipped, leaving the index
      // counters in the order they were registered.
      if (m->kind != sql::MetricKind::Count || m->name == "output_batches") continue;
      names.push_back(m->name);
      EXPECT_EQ(m->partition, 0u);
    }
    // Three names per execution, repeated once: six entries. The order matters, because the whole
    // vector is compared.
    EXPECT_EQ(names, (std::vector<std::string>{"indices_loaded", "parts_loaded", "index_comparisons", "indices_loaded",
                                               "parts_loaded", "index_comparisons"}))
        << node->name();
  }
  // Checked for the match node alone: its counter must really have been fed by the search, not
  // just registered.
  EXPECT_GT(match_node.metrics()->sum(sql::MetricKind::Count, "index_comparisons").value_or(0), 0u);
}

// Every full-text node's rebuild, by the children given and the prefilter source it has.
TEST_F(FtsIndexNodes, RebuildTableOverTheFiveNodes) {
  // Three separate plan objects. The child comparisons below are between shared pointers, so they
  // tell which plan was kept, not whether the contents are alike.
  auto a = row_ids_plan({1}), b = row_ids_plan({2}), c = row_ids_plan({3});
  const PrefilterSource none{};
  const PrefilterSource rows{PrefilterSource::Kind::FilteredRowIds, a, nullptr};
  const PrefilterSource scalar{PrefilterSource::Kind::ScalarIndexQuery, a, nullptr};
  const index::BoostQuery bq{index::FtsQuery{index::MatchQuery{}}, index::FtsQuery{index::MatchQuery{}}, 0.5f};
  // The prefilter source decides what a rebuild accepts. A match node takes exactly the children
  // it already has, whereas a phrase node with a row id source may also be rebuilt with none. Flat
  // and boost want their fixed count, and a boolean node accepts one to three.
  const struct {
    const char* what;
    sql::ExecutionPlanRef node;
    size_t children;  // now
    std::vector<std::string> rebuilt;  // by child count 0, 1, 2, 3: "" ok, else the message
  } cases[] = {
      {"match, no source", std::make_shared<MatchQueryExec>(dataset, match("x"), index::FtsSearchParams{}, none), 0,
       {"", "Unexpected prefilter source", "Unexpected number of children", "Unexpected number of children"}},
      {"match, row ids", std::make_shared<MatchQueryExec>(dataset, match("x"), index::FtsSearchParams{}, rows), 1,
       {"Unexpected prefilter source", "", "Unexpected number of children", "Unexpected number of children"}},
      {"match, scalar index", std::make_shared<MatchQueryExec>(dataset, match("x"), index::FtsSearchParams{}, scalar), 1,
       {"Unexpected prefilter source", "", "Unexpected number of children", "Unexpected number of children"}},
      {"phrase, no source", std::make_shared<PhraseQueryExec>(dataset, phrase("x", 0), index::FtsSearchParams{}, none), 0,
       {"", "Unexpected prefilter source", "Unexpected number of children", "Unexpected number of children"}},
      {"phrase, row ids", std::make_shared<PhraseQueryExec>(dataset, phrase("x", 0), index::FtsSearchParams{}, rows), 1,
       {"", "", "Unexpected number of children", "Unexpected number of children"}},
      {"flat", std::make_shared<FlatMatchQueryExec>(dataset, match("x"), index::FtsSearchParams{}, a), 1,
       {"Unexpected number of children", "", "Unexpected number of children", "Unexpected number of children"}},
      {"boost", std::make_shared<BoostQueryExec>(bq, index::FtsSearchParams{}, a, b), 2,
       {"Unexpected number of children", "Unexpected number of children", "", "Unexpected number of children"}},
      {"boolean with must", std::make_shared<BooleanQueryExec>(index::BooleanQuery{}, index::FtsSearchParams{}, a, b, c), 3,
       {"Unexpected number of children", "", "", ""}},
  };
  // Starts with b while the nodes were built with a as their first child. A rebuild that silently
  // kept its old child would therefore fail the comparison of children.
  const std::vector<sql::ExecutionPlanRef> pool{b, c, a};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_EQ(k.node->children().size(), k.children);
    // Distribution: one single partition per child; the index nodes keep no input order.
    EXPECT_EQ(k.node->required_input_distribution().size(), k.children);
    for (const auto& d : k.node->required_input_distribution()) {
      // The number of requirements is checked for each node, the kind for all but the flat node.
      if (k.node->name() != "FlatMatchQueryExec") {
        EXPECT_EQ(d.kind, sql::Distribution::Kind::SinglePartition);
      }
    }
    for (bool kept : k.node->maintains_input_order()) EXPECT_FALSE(kept);
    // The query field shows the node's own query record, not the tree kind around it.
    for (const char* kind : {"MatchQuery", "PhraseQuery"}) {
      // The flat node has no query record of its own name; it carries a MatchQuery, so it is
      // checked in the round for that kind.
      if (k.node->name() == std::string(kind) + "Exec" || (k.node->name() == "FlatMatchQueryExec" && kind[0] == 'M')) {
        EXPECT_NE(k.node->debug_string().find(std::string("query: ") + kind + " {"), std::string::npos)
            << k.node->debug_string();
      }
    }
    // The match and boolean queries' children are required whole, so they gain nothing from
    // more partitions.
    if (k.node->name() == "MatchQueryExec" || k.node->name() == "BooleanQueryExec") {
      // The flags come one per child, so a match node without a prefilter must return an empty
      // vector.
      EXPECT_EQ(k.node->benefits_from_input_partitioning(), std::vector<bool>(k.children, false));
    }
    for (size_t n = 0; n < k.rebuilt.size(); ++n) {
      // Takes the first n plans of the pool. With n = 2 the node is offered {b, c}.
      auto rebuilt = k.node->with_new_children(std::vector<sql::ExecutionPlanRef>(pool.begin(), pool.begin() + n));
      if (!k.rebuilt[n].empty()) {
        ASSERT_FALSE(rebuilt.has_value()) << n;
        EXPECT_EQ(rebuilt.error().kind(), sql::SqlErrorKind::Internal);
        EXPECT_EQ(rebuilt.error().message(), k.rebuilt[n]) << n;
        continue;
      }
      ASSERT_TRUE(rebuilt.has_value()) << n << ": " << rebuilt.error().message();
      EXPECT_EQ((*rebuilt)->name(), k.node->name());
      // The boolean node is left out because its result need not equal the list given: with one
      // child it adds its own must_not plan.
      if (k.node->name() != "BooleanQueryExec") {
        EXPECT_EQ((*rebuilt)->children(), std::vector<sql::ExecutionPlanRef>(pool.begin(), pool.begin() + n)) << n;
      }
      // A rebuilt node starts with an empty metrics set, so counts of the old node do not carry
      // over.
      EXPECT_TRUE((*rebuilt)->metrics()->metrics().empty());
    }
  }
  // A rebuilt prefilter keeps its kind.
  auto rebuilt = MatchQueryExec(dataset, match("x"), {}, scalar).with_new_children({b});
  ASSERT_TRUE(rebuilt);
  // A cast to a reference throws on a wrong type, which fails the test at once. The reference
  // points into `rebuilt`, which has to outlive it.
  const auto& as_match = dynamic_cast<const MatchQueryExec&>(**rebuilt);
  EXPECT_EQ(as_match.prefilter_source().kind, PrefilterSource::Kind::ScalarIndexQuery);
  // The kind comes from the old node and the plan from the new child.
  EXPECT_EQ(as_match.prefilter_source().plan, b);
}

TEST_F(FtsIndexNodes, DisplaysAndTheFrame) {
  // The quotes inside the terms must appear in the display as they are, without escaping.
  const MatchQueryExec m(dataset, match("quick \"fox\""), {}, {});
  const PhraseQueryExec p(dataset, phrase("quick fox", 1), {}, {});
  const FlatMatchQueryExec f(dataset, match("quick fox"), {}, row_ids_plan({}));
  // Match and phrase emit their answer at the end. The flat node answers batch by batch as input
  // arrives, hence Incremental.
  const struct {
    const sql::ExecutionPlan* node;
    std::string shown, tree;
    sql::EmissionType emission;
  } cases[] = {
      {&m, "MatchQuery: query=quick \"fox\"", "MatchQuery\nquery=quick \"fox\"", sql::EmissionType::Final},
      {&p, "PhraseQuery: query=quick fox", "PhraseQuery\nquery=quick fox", sql::EmissionType::Final},
      {&f, "FlatMatchQuery: query=quick fox", "FlatMatchQuery\nquery=quick fox", sql::EmissionType::Incremental},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.node->display(sql::DisplayFormatType::Default), c.shown);
    EXPECT_EQ(c.node->display(sql::DisplayFormatType::Verbose), c.shown);
    EXPECT_EQ(c.node->display(sql::DisplayFormatType::TreeRender), c.tree);
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(c.node->debug_string().rfind(c.node->name() + " {", 0), 0u) << c.node->debug_string();
    EXPECT_EQ(c.node->schema(), fts_result_schema());
    EXPECT_EQ(c.node->properties().emission_type, c.emission);
    EXPECT_EQ(c.node->properties().partitioning.partition_count(), 1u);
    // The one partition has index 0, so 1 is the first index out of range.
    auto past = c.node->partition_statistics(1);
    ASSERT_FALSE(past.has_value());
    EXPECT_EQ(past.error().message(), "Invalid partition index: 1, the partition count is 1");
  }
}

}  // namespace
}  // namespace vimra
