#include "vimra-index/scalar/index_fields.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "vimra-core/field.h"

namespace vimra::index {
namespace {

TEST(IndexFields, SharedOnceWithTheirDefinitions) {
  // First uses from several threads share one value.
  std::vector<const void*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = text_search_result_schema().get(); });
  for (auto& t : threads) t.join();
  for (const void* p : seen) EXPECT_EQ(p, seen[0]);

  const auto& text = *text_search_result_schema();
  ASSERT_EQ(text.fields().size(), 2u);
  EXPECT_EQ(text.field(0).get(), row_id_field().get());
  EXPECT_EQ(text.field(1).get(), score_field().get());
  EXPECT_TRUE(score_field()->is_nullable());
  EXPECT_TRUE(arrow::type_equals(score_field()->data_type(), arrow::float32()));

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
    EXPECT_EQ(f->data_type()->field()->name(), "item");
    EXPECT_TRUE(arrow::type_equals(f->data_type()->field()->data_type(), item));
    EXPECT_TRUE(f->is_nullable());
  }
  EXPECT_EQ(ivf_partition_id_field()->name(), "__ivf_part_id");
  EXPECT_EQ(vector_id_field()->name(), "__vector_id");
}

}  // namespace
}  // namespace vimra::index
