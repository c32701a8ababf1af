/*
 * Checks that the schema and field accessors hand out shared objects and that the index code puts
 * those same objects into its results. The first test looks at the definitions themselves:
 * identity across threads, field order, names, types and nullability. The second runs a graph
 * search, a flat scan and the partition labelling over small in-memory data, then compares the
 * schema or field pointer of what comes back. Comparing pointers is stricter than comparing
 * contents: a batch that built its own equal schema would still fail here.
 */
#include "vimra-index/scalar/index_fields.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vimra-core/field.h"
#include "vimra-index/scalar/inverted/flat.h"
#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/vector/v1/legacy_shuffler.h"

namespace vimra::index {
namespace {

TEST(IndexFields, SharedOnceWithTheirDefinitions) {
  // First uses from several threads share one value.
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  // Each thread writes a slot of its own, so the vector needs no lock; the joins below must come
  // before the slots are read.
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = text_search_result_schema().get(); });
  for (auto& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);

  const auto& text = *text_search_result_schema();
  // An assertion, not an expectation, because the lines below index fields 0 and 1.
  ASSERT_EQ(text.fields().size(), 2u);
  EXPECT_EQ(text.field(0).get(), row_id_field().get());
  EXPECT_EQ(text.field(1).get(), score_field().get());
  EXPECT_TRUE(score_field()->is_nullable());
  EXPECT_TRUE(arrow::type_equals(score_field()->data_type(), arrow::float32()));

  // Distance results put the row id second, while the text schema above has it first, so code that
  // reads columns by index cannot treat the two alike.
  for (const auto* s : {distance_result_schema().get(), nullable_distance_result_schema().get()}) {
    ASSERT_EQ(s->fields().size(), 2u);
    EXPECT_EQ(s->field(0)->name(), "_distance");
    EXPECT_EQ(s->field(1).get(), row_id_field().get());
  }
  EXPECT_FALSE(distance_result_schema()->field(0)->is_nullable());
  EXPECT_TRUE(nullable_distance_result_schema()->field(0)->is_nullable());
  EXPECT_FALSE(distance_result_schema()->equals(*nullable_distance_result_schema()));

  for (const auto& [f, name, item] : {std::tuple{distance_list_field(), "_distance", arrow::float32()},
                                       std::tuple{neighbors_field(), "__neighbors", arrow::uint32()}}) {
    EXPECT_EQ(f->name(), name);
    ASSERT_EQ(f->data_type()->id(), arrow::TypeId::List);
    // The child's name is checked by itself because the next check compares the child's data type
    // alone.
    EXPECT_EQ(f->data_type()->field()->name(), "item");
    EXPECT_TRUE(arrow::type_equals(f->data_type()->field()->data_type(), item));
    EXPECT_TRUE(f->is_nullable());
  }
  EXPECT_EQ(ivf_partition_id_field()->name(), "__ivf_part_id");
  EXPECT_EQ(vector_id_field()->name(), "__vector_id");
}

// The result batches of each kind carry the very schema, or field, of their kind.
TEST(IndexFields, ResultBatchesOfEachKind) {
  constexpr size_t kDim = 4;
  std::vector<uint64_t> ids(60);
  // Ids run from 100 to 159, so a row id cannot be mistaken for a row's place in the storage.
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = 100 + i;
  const std::vector<float> rows = testing::clustered(ids.size(), kDim, 3, 5);
  auto storage = testing::QuantKit<FlatQuantizer>::store(FlatQuantizer{kDim, DistanceType::L2}, ids, rows);
  // The query is a copy of the first stored row.
  auto query = arrow::Float32Array::from_vector(std::vector<float>(rows.begin(), rows.begin() + kDim));
  // A graph's answers, found or none: `_distance` never null.
  auto graph = testing::SubKit<HNSW>::build(storage);
  for (size_t k : {size_t{5}, size_t{0}}) {
    auto found = graph->search(*query, k, HnswSearchParams{20, std::nullopt, std::nullopt}, storage, nullptr);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->schema().get(), distance_result_schema().get()) << k;
  }
  // A flat scan's answers, few and many rows: `_distance` nullable.
  for (size_t k : {size_t{5}, size_t{50}}) {
    SearchWorkCounters counters;
    auto found = FlatIndex::search(*query, k, std::nullopt, std::nullopt, storage, nullptr, counters);
    ASSERT_TRUE(found) << found.error();
    EXPECT_EQ(found->schema().get(), nullable_distance_result_schema().get()) << k;
  }
  EXPECT_EQ(ann_result_schema().get(), nullable_distance_result_schema().get());
  // Full-text answers.
  EXPECT_EQ(fts_result_schema().get(), text_search_result_schema().get());
  // The partition column the version-1 shuffle appends.
  auto batch = arrow::RecordBatch::try_new(
                   std::make_shared<const arrow::Schema>(arrow::Fields{row_id_field()}),
                   {arrow::UInt64Array::from_vector({1, 2, 3})})
                   .value();
  // The pairs name ids 1 and 3 but not 2, so labelling must also succeed for a batch holding an id
  // without an entry.
  auto labelled = add_partition_id_column(batch, PrecomputedPartitions{{1, 0}, {3, 1}}, 2);
  ASSERT_TRUE(labelled) << labelled.error();
  ASSERT_EQ(labelled->num_columns(), 2);
  EXPECT_EQ(labelled->schema()->field(1).get(), ivf_partition_id_field().get());
}

}  // namespace
}  // namespace vimra::index
