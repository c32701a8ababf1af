// Full-text and hybrid queries on a table with vectors, text and an inverted index on the
// text, rows added after the index was built included.

#include <gtest/gtest.h>

#include <set>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-index/scalar/inverted/params.h"
#include "vimra/index_ops/index_create.h"
#include "vimradb/connection.h"
#include "vimradb/hybrid.h"
#include "vimradb/tests/table_fixtures.h"

namespace vimradb {
namespace {

using namespace testing_tables;

vimra::index::FullTextSearchQuery words(std::string terms) {
  vimra::index::MatchQuery m;
  m.terms = std::move(terms);
  vimra::index::FullTextSearchQuery q;
  q.query = vimra::index::FtsQuery{m};
  return q;
}

// Row i has the vector (i, i, i, i) and its text as its path.
std::vector<std::string> texts() {
  std::vector<std::string> out{"red apple pie", "green apple tart", "blue sky", "red sky at night", "apple orchard"};
  for (int i = 5; i < 25; ++i) out.push_back("filler row " + std::to_string(i));
  return out;
}

struct Rows {
  std::vector<std::string> text;
  std::vector<float> score;  // the named score column, when asked
};

Rows collect_rows(ResultBatchStream& s, const std::string& score) {
  Rows out;
  for (;;) {
    auto b = s.next();
    EXPECT_TRUE(b) << b.error().to_string();
    if (!b || !*b) return out;
    const auto& text = arrow::as<arrow::StringArray>(*(*b)->column_by_name("text"));
    for (int64_t i = 0; i < text.length(); ++i) out.text.emplace_back(text.value(i));
    if (!score.empty()) {
      auto column = (*b)->column_by_name(score);
      EXPECT_TRUE(column) << score;
      if (!column) return out;
      const auto& scores = arrow::as<arrow::Float32Array>(*column);
      for (int64_t i = 0; i < scores.length(); ++i) out.score.push_back(scores.value(i));
    }
  }
}

class FullTextQueries : public ::testing::Test {
 protected:
  void SetUp() override {
    uri = dir.str() + "/documents.vimra";
    vimra::Dataset d = write_dataset(uri, rows(texts()));
    auto params = std::make_shared<vimra::index::InvertedIndexParams>();
    ASSERT_TRUE(vimra::create_index(d, {"text"}, vimra::index::IndexType::Inverted, std::nullopt, params, false));
    table = open_table(uri);
    // Added after the index: searched row by row.
    ASSERT_TRUE(table->add(reader_of(rows({"apple crumble"}, 25)), {}));
  }

  TempDir dir;
  std::string uri;
  std::shared_ptr<NativeTable> table;
};

TEST_F(FullTextQueries, APlainQueryAnswersTheMatchingRowsBestFirst) {
  auto stream = TableQuery(table).full_text_search(words("apple")).execute_with_options({});
  ASSERT_TRUE(stream) << stream.error().to_string();
  Rows got = collect_rows(**stream, "_score");
  EXPECT_EQ(std::set<std::string>(got.text.begin(), got.text.end()),
            (std::set<std::string>{"red apple pie", "green apple tart", "apple orchard", "apple crumble"}));
  for (size_t i = 1; i < got.score.size(); ++i) EXPECT_GE(got.score[i - 1], got.score[i]);

  // A filter and a limit on the same query.
  auto filtered =
      TableQuery(table).full_text_search(words("apple")).only_if("text != 'apple orchard'").limit(2).execute_with_options({});
  ASSERT_TRUE(filtered) << filtered.error().to_string();
  Rows two = collect_rows(**filtered, "_score");
  EXPECT_EQ(two.text.size(), 2u);
  for (const auto& t : two.text) EXPECT_NE(t, "apple orchard");
}

TEST_F(FullTextQueries, AHybridQueryFusesBothSides) {
  for (NormalizeMethod norm : {NormalizeMethod::Score, NormalizeMethod::Rank}) {
    SCOPED_TRACE(static_cast<int>(norm));
    TableVectorQuery q = TableQuery(table).nearest_to({20.0f, 20.0f, 20.0f, 20.0f});
    q.full_text_search(words("sky")).norm(norm);
    auto stream = q.execute_with_options({});
    ASSERT_TRUE(stream) << stream.error().to_string();
    Rows got = collect_rows(**stream, kRelevanceScoreColumn);
    // Ten rows by default, best first; each side's best row leads with 1/60.
    ASSERT_EQ(got.text.size(), 10u);
    for (size_t i = 1; i < got.score.size(); ++i) EXPECT_GE(got.score[i - 1], got.score[i]);
    std::set<std::string> top2(got.text.begin(), got.text.begin() + 2);
    EXPECT_TRUE(top2.count("filler row 20")) << got.text[0] << ", " << got.text[1];
    const std::set<std::string> all(got.text.begin(), got.text.end());
    // Both rows holding "sky" come from the text side alone: no vector lies near them.
    EXPECT_TRUE(all.count("blue sky") && all.count("red sky at night"));
    EXPECT_NEAR(got.score[0], 1.0f / 60.0f, 1e-6f);
  }
}

}  // namespace
}  // namespace vimradb
