// What every scalar index kind answers alike: none of them is a vector index, and each
// says so in its own words.

#include <gtest/gtest.h>

#include "platform/arrow/builder.h"
#include "vimra-index/scalar/bitmap/bitmap_index.h"
#include "vimra-index/scalar/bitmap/bitmap_train.h"
#include "vimra-index/scalar/btree/btree_index.h"
#include "vimra-index/scalar/flat/flat_index.h"
#include "vimra-index/scalar/inverted/index.h"
#include "vimra-index/scalar/label_list/label_list_index.h"
#include "vimra-index/scalar/ngram/ngram_index.h"
#include "vimra-index/tests/scalar/inverted/inverted_test_support.h"
#include "vimra-index/tests/scalar/scalar_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;

// Six small factories each build one kind of index over one or two rows, and the single test asks
// each for its vector view and checks the refusal. Except for flat(), a factory trains into a
// fresh memory store and then loads from that same store, so training has to come first. A
// training failure is recorded without stopping the factory, which still goes on to load. The test
// holds the results as ScalarIndexRef, so one loop covers every kind.
ScalarIndexRef btree() {
  auto store = memory_store("btree");
  EXPECT_TRUE(train_btree_index(BatchSource(value_batch(arrow::Int64Array::from_vector({3, 1}), {0, 1})),
                                FlatIndexMetadata(arrow::int64()), *store, kBTreePageSize));
  return BTreeIndex::load(store, nullptr, VimraCache::no_cache()).value();
}

ScalarIndexRef bitmap() {
  auto store = memory_store("bitmap");
  EXPECT_TRUE(train_bitmap_index(BatchSource(value_batch(arrow::Int64Array::from_vector({3, 1}), {0, 1})), *store));
  return BitmapIndex::load(store, nullptr, VimraCache::no_cache()).value();
}

ScalarIndexRef label_list() {
  arrow::ListBuilder<arrow::StringBuilder> lists{arrow::StringBuilder()};
  // Items go into the child builder first; append(true) then closes them into one non-null list,
  // here the single label "a" for row 0.
  lists.values().append_value("a");
  lists.append(true);
  auto store = memory_store("labels");
  // The bitmap trainer fills this store from the wrapped list column, and LabelListIndex then
  // loads what that trainer wrote.
  EXPECT_TRUE(train_bitmap_index(ListItemSource(std::make_unique<BatchSource>(value_batch(lists.finish(), {0}))), *store));
  return LabelListIndex::load(store, nullptr, VimraCache::no_cache()).value();
}

ScalarIndexRef flat() {
  // This kind needs no store: load_subindex takes a ready page holding the value 1 at row id 0.
  // The arrays must come in the column order of page_schema().
  return FlatIndexMetadata(arrow::int64())
      .load_subindex(arrow::RecordBatch::try_new(FlatIndexMetadata(arrow::int64()).page_schema(),
                                                 {arrow::Int64Array::from_vector({1}), arrow::UInt64Array::from_vector({0})})
                         .value())
      .value();
}

ScalarIndexRef ngram() {
  auto store = memory_store("ngram");
  auto rows = value_batch(arrow::StringArray::from_vector({"abcd"}), {0}, "text");
  EXPECT_TRUE(train_ngram_index(sql::memory_stream(rows.schema(), {rows}), *store,
                                IndexBuildSettings::from_texts({.ngram_num_partitions = "2"}, size_t{2})));
  return NGramIndex::load(store, nullptr, VimraCache::no_cache()).value();
}

ScalarIndexRef inverted() {
  auto store = memory_store("fts");
  EXPECT_TRUE(build_index_from_stream(doc_stream({"a text"}, {0}), *store, InvertedIndexParams(), FtsBuildLimits()));
  return InvertedIndex::load(store, nullptr, VimraCache::no_cache()).value();
}

TEST(ScalarIndexKinds, NoneIsAVectorIndex) {
  const struct {
    ScalarIndexRef index;
    VimraError::Kind kind;
    // Looked up inside the error's text, so it must keep the exact wording the index reports.
    const char* text;
  } cases[] = {
      {btree(), VimraError::Kind::NotSupported, "BTreeIndex is not vector index"},
      {bitmap(), VimraError::Kind::NotSupported, "BitmapIndex is not a vector index"},
      {label_list(), VimraError::Kind::NotSupported, "LabeListIndex is not a vector index"},
      {flat(), VimraError::Kind::NotSupported, "FlatIndex is not vector index"},
      {ngram(), VimraError::Kind::InvalidInput, "NGramIndex is not a vector index"},
      {inverted(), VimraError::Kind::InvalidInput, "inverted index cannot be cast to vector index"},
  };
  for (const auto& c : cases) {
    auto v = c.index->as_vector_index();
    // ASSERT, because the checks below read v.error(), which needs a refusal. A kind that did
    // return a vector index would end the test here and leave the later kinds unchecked.
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().kind(), c.kind) << c.text;
    EXPECT_NE(v.error().to_string().find(c.text), std::string::npos) << v.error().to_string();
  }
}

}  // namespace
}  // namespace vimra::index
