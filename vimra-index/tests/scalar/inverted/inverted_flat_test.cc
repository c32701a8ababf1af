// The flat search of rows the index does not cover.

#include <gtest/gtest.h>

#include "inverted_test_support.h"
#include "vimra-index/scalar/inverted/bm25.h"
#include "vimra-index/scalar/inverted/flat.h"

namespace vimra::index {
namespace {

using namespace testing;

// The views point into `texts`, so the caller's vector must stay alive while the array is built. A
// nullopt becomes a null row and still uses up an id: five texts from `first_id` 0 get the ids 0
// to 4.
arrow::RecordBatch rows(const std::vector<std::optional<std::string>>& texts, uint64_t first_id = 0) {
  std::vector<std::optional<std::string_view>> v(texts.begin(), texts.end());
  std::vector<uint64_t> ids;
  for (size_t i = 0; i < texts.size(); ++i) ids.push_back(first_id + i);
  return arrow::RecordBatch::try_new(text_schema(), {arrow::StringArray::from_optional(v), arrow::UInt64Array::from_vector(ids)})
      .value();
}

struct Scored {
  std::vector<uint64_t> ids;
  std::vector<float> scores;
};
// Unpacks a result batch by position, ids first and scores second. The schema check is an EXPECT
// because an ASSERT returns void and can't stand in a function with a result; after a mismatch the
// downcasts still run.
Scored scored(const arrow::RecordBatch& b) {
  EXPECT_EQ(b.schema(), fts_result_schema());
  auto ids = arrow::downcast<arrow::UInt64Array>(b.column(0));
  auto scores = arrow::downcast<arrow::Float32Array>(b.column(1));
  return {{ids->values().begin(), ids->values().end()}, {scores->values().begin(), scores->values().end()}};
}

// The default analysis stems, so queries filled in by hand below must name the stem, as in "appl"
// for "apple".
TextTokenizer plain_tokenizer() { return build_tokenizer(InvertedIndexParams()).value(); }

TEST(InvertedFlat, RowsAreScoredWithTheIndexStatisticsAndTheirWholeLength) {
  FlatBm25Query q;
  q.column = "text";
  q.tokens = {"x"};
  // One document count for each token, in the order of `tokens`. The figures describe the index,
  // not the batch: a row is scored with 2 of 10 documents even when it is alone in its batch.
  q.token_docs = {2};
  q.num_docs = 10;
  q.avg_doc_length = 5;
  TextTokenizer t = plain_tokenizer();
  // N = 10, avgdl = 5, df = 2 and the row "x x": (2 * 2.2 / 2.66) * ln 4.4.
  auto golden = scored(flat_bm25_search(rows({"x x"}), q, t).value());
  // The 2.66 is 2 + 1.2 * (0.25 + 0.75 * 2 / 5), and the 4.4 is 1 + (10 - 2 + 0.5) / (2 + 0.5).
  ASSERT_EQ(golden.ids, std::vector<uint64_t>{0});
  EXPECT_NEAR(golden.scores[0], 2.4508f, 1e-4);
  EXPECT_EQ(golden.scores[0], bm25_idf(2, 10) * bm25_tf(2, 2, 5));

  // Null rows, rows without a query token and rows of no tokens at all are left out; a
  // longer row holding the token scores below a shorter one.
  auto some = scored(flat_bm25_search(rows({std::nullopt, "y z", "", "x y z w", "x"}), q, t).value());
  EXPECT_EQ(some.ids, (std::vector<uint64_t>{3, 4}));
  // The frequency is 1 but the length is 4: y, z and w count towards the length without being
  // query tokens.
  EXPECT_EQ(some.scores[0], bm25_idf(2, 10) * bm25_tf(1, 4, 5));
  EXPECT_LT(some.scores[0], some.scores[1]);
  EXPECT_EQ(flat_bm25_search(rows({}), q, t).value().num_rows(), 0);
  EXPECT_EQ(flat_bm25_search(rows({"y"}), q, t).value().num_rows(), 0);

  // And needs every token; the boost multiplies.
  q.tokens = {"blue", "red"};
  q.token_docs = {3, 1};
  q.op = Operator::And;
  q.boost = 2.0f;
  auto both = scored(flat_bm25_search(rows({"blue red blue", "red", "green"}), q, t).value());
  ASSERT_EQ(both.ids, std::vector<uint64_t>{0});
  // Only the first row holds both tokens, blue twice and red once among three. Doubling a float is
  // exact, so the equality holds whether the boost is applied to each term or to the sum.
  const float blue = bm25_idf(3, 10) * bm25_tf(2, 3, 5), red = bm25_idf(1, 10) * bm25_tf(1, 3, 5);
  EXPECT_EQ(both.scores[0], (blue + red) * 2.0f);

  // A batch without the column is an error, not a stop.
  auto missing = flat_bm25_search(arrow::RecordBatch::try_new(row_id_schema(), {arrow::UInt64Array::from_vector({1})}).value(), q, t);
  EXPECT_FALSE(missing.has_value());
}

TEST(InvertedFlat, StatisticsComeFromEveryPartitionAndAnEmptyIndexStillScores) {
  LocalIndexDir dir;
  std::vector<std::optional<std::string>> texts = {"apple pie", "apple tart", "pear"};
  ASSERT_TRUE(build_index_from_stream(doc_stream(texts, {1, 2, 3}, 1), *dir.store("a"), InvertedIndexParams(),
                                      FtsBuildLimits{1, 0, 1 << 20, 0}));
  auto index = InvertedIndex::load(dir.store("a"), nullptr, VimraCache::no_cache()).value();
  // With a single partition the counts below would not show that figures are added up across
  // partitions.
  ASSERT_GT(index->partitions().size(), 1u);
  // The query text is analyzed like a document, and a repeated word is kept once, at its first
  // place.
  FlatBm25Query q = flat_bm25_query(*index, "text", "apple kiwi apple", Operator::Or, 1.0f);
  EXPECT_EQ(q.tokens, (std::vector<std::string>{"appl", "kiwi"}));
  EXPECT_EQ(q.token_docs, (std::vector<uint64_t>{2, 1}));  // a token no partition holds counts once
  EXPECT_EQ(q.num_docs, 3u);
  EXPECT_EQ(q.avg_doc_length, 5.0f / 3.0f);

  ASSERT_TRUE(build_index_from_stream(doc_stream({}, {}), *dir.store("empty"), InvertedIndexParams(), FtsBuildLimits{}));
  auto empty = InvertedIndex::load(dir.store("empty"), nullptr, VimraCache::no_cache()).value();
  FlatBm25Query e = flat_bm25_query(*empty, "text", "apple", Operator::Or, 1.0f);
  // An index without documents reports one document of length one, which keeps the average usable
  // as a divisor. With an absent token counted once too, the idf is ln(1 + 0.5 / 1.5), about 0.29,
  // so a match still scores above zero.
  EXPECT_EQ(e.num_docs, 1u);
  EXPECT_EQ(e.avg_doc_length, 1.0f);
  TextTokenizer t = index->tokenizer();
  auto got = scored(flat_bm25_search(rows({"an apple", "nothing"}), e, t).value());
  ASSERT_EQ(got.ids, std::vector<uint64_t>{0});
  EXPECT_GT(got.scores[0], 0.0f);
}

TEST(InvertedFlat, AListColumnIsScoredPerElementUnderItsRow) {
  arrow::ListBuilder<arrow::StringBuilder> lists(arrow::StringBuilder(), arrow::field("item", arrow::utf8(), true));
  for (const auto& row : std::vector<std::vector<std::string>>{{"apple", "no"}, {}, {"apple apple", "apple"}}) {
    // Elements go into the child builder first; append(true) then closes them off as one non-null
    // row, so the second row is an empty list and not a null.
    for (const auto& s : row) lists.values().append_value(s);
    lists.append(true);
  }
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("tags", arrow::list(arrow::field("item", arrow::utf8(), true)), true), row_id_field()});
  auto batch = arrow::RecordBatch::try_new(schema, {lists.finish(), arrow::UInt64Array::from_vector({7, 8, 9})}).value();
  FlatBm25Query q;
  q.column = "tags";
  q.tokens = {"appl"};
  q.token_docs = {1};
  q.num_docs = 4;
  q.avg_doc_length = 1;
  TextTokenizer t = plain_tokenizer();
  auto stream = flat_bm25_stream(sql::memory_stream(schema, {batch}), q, plain_tokenizer());
  auto out = sql::collect(*stream).value();
  ASSERT_EQ(out.size(), 1u);
  auto got = scored(out[0]);
  // Each element is a document of its own. Row 7 matches through one element, row 8 has none, and
  // row 9 comes out twice, its scores not added up.
  EXPECT_EQ(got.ids, (std::vector<uint64_t>{7, 9, 9}));
  EXPECT_EQ(got.scores[1], bm25_idf(1, 4) * bm25_tf(2, 2, 1));
  // A one-word "apple" scores the same under either row, so the other elements of a list don't add
  // to its length.
  EXPECT_EQ(got.scores[0], got.scores[2]);
}

TEST(InvertedFlat, TheStreamPassesAnInputErrorOnAndGoesOnWithItsInputsHint) {
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("text", arrow::utf8(), true), row_id_field()});
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::StringArray::from_vector({"apple"}),
                                                    arrow::UInt64Array::from_vector({3})}).value();
  FlatBm25Query q;
  q.column = "text";
  q.tokens = {"appl"};
  q.token_docs = {1};
  q.num_docs = 2;
  q.avg_doc_length = 1;
  // The hint is the input's, unchanged.
  auto counted = flat_bm25_stream(sql::memory_stream(schema, {batch, batch}), q, plain_tokenizer());
  EXPECT_EQ(counted->size_hint(), (rt::SizeHint{2, 2}));
  // An input that goes on after an error: the error passes unchanged, the next batch follows.
  int pulls = 0;
  // `pulls` is captured by reference and must live as long as the stream reads. Calls 0 and 2 give
  // the batch, call 1 the error, and every later call an empty optional, which means the end.
  auto input = sql::stream_from_fn(schema, [&pulls, batch]() -> sql::BatchResult {
    switch (pulls++) {
      case 0: case 2: return std::optional<arrow::RecordBatch>(batch);
      case 1: return std::unexpected(sql::SqlError(sql::SqlErrorKind::Execution, "read failed"));
      default: return std::optional<arrow::RecordBatch>();
    }
  }, rt::AfterError::GoOn);
  auto stream = flat_bm25_stream(std::move(input), q, plain_tokenizer());
  EXPECT_EQ(stream->after_error(), rt::AfterError::GoOn);
  auto first = stream->next();
  ASSERT_TRUE(first && *first);
  EXPECT_EQ(scored(**first).ids, (std::vector<uint64_t>{3}));
  auto failed = stream->next();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), sql::SqlErrorKind::Execution);
  EXPECT_EQ(failed.error().message(), "read failed");
  auto third = stream->next();
  ASSERT_TRUE(third && *third);
  EXPECT_EQ(scored(**third).ids, (std::vector<uint64_t>{3}));
  auto end = stream->next();
  // The end is a success that holds nothing, unlike the error above.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
}

}  // namespace
}  // namespace vimra::index
