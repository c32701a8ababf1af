/*
 * Checks a row taker built over an in-memory dataset: rows are named by address, columns by a
 * projection schema, and take_rows returns a callable whose invocation yields a record batch or an
 * error. One test covers row and column order, an empty request and an unknown column. The other
 * compares debug texts with live counts from the session shared through the dataset.
 */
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
  // Fragment 1 starts at id 10, so its offset 1 holds id 11. The higher address comes first
  // because results follow request order, not address order.
  EXPECT_EQ(ids->value(0), 11);
  EXPECT_EQ(ids->value(1), 4);

  // No addresses still gives a batch with the projected columns, not an error.
  auto empty = taker->take_rows({}, text_then_id)();
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(column_names(*empty), (std::vector<std::string>{"text", "id"}));

  Schema missing{{*full.field("id"), *full.field("text")}, {}};
  // Only the name changes; the field keeps the id of "text", so the refusal shows that the name
  // must match too.
  missing.fields[1].name = "nope";
  auto refused = taker->take_rows({1}, missing)();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("Field nope not found"), std::string::npos);
}

// The dataset's debug text names its base and version and counts every item of its
// session: both caches' entries and the index extensions, not the index cache's alone.
TEST(DatasetRowTaker, DebugTextsCountEverythingTheSessionHolds) {
  RowsTable t = RowsTable::memory();
  auto dataset = std::make_shared<const Dataset>(t.create({{rows(0, 10)}}));
  auto taker = dataset_row_taker(dataset);
  // This read must come before the counts below, since it fills the metadata cache.
  ASSERT_TRUE(taker->take_rows({1}, taker->schema())());
  ASSERT_NE(dataset->session, nullptr);
  Session& session = *dataset->session;
  session.index_extensions["pq_extra"] = nullptr;
  session.index_extensions["fts_extra"] = nullptr;
  const uint64_t metadata_items = session.file_metadata_cache.item_count();
  ASSERT_GT(metadata_items, 0u) << "the read leaves file metadata in the cache";
  // The 2 stands for the extensions added above, which count even with null values.
  const uint64_t items = session.index_cache.item_count() + metadata_items + 2;
  EXPECT_EQ(taker->debug_string(), fmt::format("Dataset {{ base: \"{}\", version: {}, cache_num_items: {} }}",
                                               dataset->base.as_str(), dataset->version(), items));
  // Extensions are listed by name, although "pq_extra" was added first.
  EXPECT_EQ(session.debug_string(),
            fmt::format("Session {{ index_cache: IndexCache(items={}), file_metadata_cache: VimraCache(items={}, "
                        "size_bytes={}), index_extensions: [\"fts_extra\", \"pq_extra\"] }}",
                        session.index_cache.item_count(), metadata_items, session.file_metadata_cache.size_bytes()));
}

}  // namespace
}  // namespace vimra
