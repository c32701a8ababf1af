#include "vimra/fragment/dataset_row_taker.h"

#include <gtest/gtest.h>

#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

std::vector<std::string> column_names(const arrow::RecordBatch& b) {
  std::vector<std::string> out;
  for (const auto& f : b.schema()->fields()) out.push_back(f->name());
  return out;
}

TEST(DatasetRowTaker, TakesColumnsInTheRequestedOrder) {
  RowsTable t = RowsTable::memory();
  auto taker = dataset_row_taker(std::make_shared<const Dataset>(t.create({{rows(0, 10)}, {rows(10, 5)}})));
  const Schema& full = taker->schema();
  Schema text_then_id{{*full.field("text"), *full.field("id")}, {}};

  // Row addresses: fragment 1's second row is (1 << 32) | 1.
  auto b = taker->take_rows({(uint64_t{1} << 32) | 1, 4}, text_then_id)();
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(column_names(*b), (std::vector<std::string>{"text", "id"}));
  auto ids = arrow::downcast<arrow::Int32Array>(b->column_by_name("id"));
  ASSERT_EQ(ids->length(), 2);
  EXPECT_EQ(ids->value(0), 11);
  EXPECT_EQ(ids->value(1), 4);

  auto empty = taker->take_rows({}, text_then_id)();
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(column_names(*empty), (std::vector<std::string>{"text", "id"}));

  Schema missing{{*full.field("id"), *full.field("text")}, {}};
  missing.fields[1].name = "nope";
  auto refused = taker->take_rows({1}, missing)();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Field nope not found"), std::string::npos);
}

}  // namespace
}  // namespace vimra
