/*
 * Checks a stream wrapper that takes the `_rowid` column out of passing batches and hands the
 * collected ids to a receiver when the stream ends. The tests wrap in-memory streams with
 * tap_row_ids and pull them through drain. The drain has to come before a successful try_recv,
 * because the ids are sent at the end of the stream. The boolean argument chooses between ids kept
 * as ascending addresses and ids kept as a segmented sequence, which needs an index to become
 * addresses.
 */
#include "vimra/exec/row_id_tap.h"

#include <gtest/gtest.h>

#include "platform/arrow/primitive_array.h"

namespace vimra {
namespace {

// Two columns go in, so the single column that drain checks for shows that just `_rowid` was
// removed.
arrow::SchemaRef tap_schema() {
  return std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("x", arrow::int32(), true), arrow::field("_rowid", arrow::uint64(), true)});
}

arrow::RecordBatch ids_batch(std::vector<uint64_t> ids) {
  std::vector<int32_t> xs(ids.size(), 1);
  return arrow::RecordBatch::try_new(tap_schema(), {arrow::Int32Array::from_vector(xs), arrow::UInt64Array::from_vector(ids)})
      .value();
}

// Drains the tap; the error message of the first failed pull, if any.
std::string drain(sql::RecordBatchStream& s, size_t* rows = nullptr) {
  // The loop stops at an error as well as at the end, and a second drain of the same stream
  // resumes after that error. The count is added to `rows`, so the caller has to start it at zero.
  for (;;) {
    auto item = s.next();
    if (!item) return item.error().to_string();
    if (!*item) return "";
    EXPECT_EQ((*item)->num_columns(), 1u);
    if (rows) *rows += static_cast<size_t>((*item)->num_rows());
  }
}

TEST(RowIdTap, AddressesInOrderAndTheirOrderErrors) {
  struct Case {
    const char* name;
    std::vector<std::vector<uint64_t>> batches;
    std::string error;
    std::vector<uint64_t> kept;
  };
  // The position in the error counts within the batch: 7 after an earlier batch's 9 fails at
  // element 0, while the second 9 of {5, 9, 9} fails at element 2. A repeat therefore breaks the
  // order too.
  for (const auto& c : std::vector<Case>{
           {"ascending over batches", {{1, 5}, {}, {(1ull << 32) | 2}}, "", {1, 5, (1ull << 32) | 2}},
           {"next batch goes back", {{5, 9}, {7}}, "integers are ordered up to the 0th element", {5, 9}},
           {"repeat inside a batch", {{5, 9, 9}}, "integers are ordered up to the 2th element", {5, 9}},
           {"nothing", {}, "", {}},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<arrow::RecordBatch> batches;
    for (const auto& b : c.batches) batches.push_back(ids_batch(b));
    auto tapped = tap_row_ids(sql::memory_stream(tap_schema(), batches), false);
    ASSERT_TRUE(tapped) << tapped.error().to_string();
    auto& [tap, rx] = *tapped;
    EXPECT_EQ(tap->schema()->num_fields(), 1u);
    std::string error = drain(*tap);
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    if (!c.error.empty()) {
      EXPECT_FALSE(rx.try_recv());  // a tap that did not end sends nothing
      // Polled on after its error, the tap reads on to the end and then sends the ids it
      // kept (those of the failed batch up to the one out of order).
      EXPECT_EQ(drain(*tap), "");
    }
    auto collected = rx.try_recv();
    ASSERT_TRUE(collected);
    EXPECT_EQ(collected->to_row_addresses(nullptr).value().get().to_vector(), c.kept);
    // Collected addresses are handed out as they are, not copied.
    EXPECT_EQ(&collected->to_row_addresses(nullptr).value().get(), collected->addresses());
  }
}

TEST(RowIdTap, StableIdsBecomeSegmentsAndAreMappedThroughTheIndex) {
  std::vector<uint64_t> first, second;
  for (uint64_t i = 10; i < 20; ++i) first.push_back(i);
  for (uint64_t i = 20; i < 30; ++i) second.push_back(i);
  auto tapped = tap_row_ids(sql::memory_stream(tap_schema(), {ids_batch(first), ids_batch(second)}), true);
  ASSERT_TRUE(tapped);
  size_t rows = 0;
  EXPECT_EQ(drain(*tapped->first, &rows), "");
  EXPECT_EQ(rows, 20u);
  auto collected = tapped->second.try_recv().value();
  ASSERT_NE(collected.sequence(), nullptr);
  // Ids 10..19 and 20..29 adjoin, so both batches end up in one segment of 20.
  EXPECT_EQ(collected.sequence()->segments().size(), 1u);
  EXPECT_EQ(collected.sequence()->len(), 20u);
  auto no_index = collected.to_row_addresses(nullptr);
  ASSERT_FALSE(no_index);
  EXPECT_NE(no_index.error().to_string().find("RowIdIndex required for sequence style row ids"), std::string::npos);
}

TEST(RowIdTap, ContractBreachesAreErrors) {
  auto no_ids = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("x", arrow::int32(), true)});
  // A missing column is refused when the tap is made, even over a stream without batches. The
  // wrong type below surfaces when the stream is drained.
  auto r = tap_row_ids(sql::empty_stream(no_ids), false);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Received a batch without row ids"), std::string::npos);

  auto wrong = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("_rowid", arrow::int32(), true)});
  auto batch = arrow::RecordBatch::try_new(wrong, {arrow::Int32Array::from_vector({1})}).value();
  auto tapped = tap_row_ids(sql::memory_stream(wrong, {batch}), false);
  ASSERT_TRUE(tapped);
  EXPECT_NE(drain(*tapped->first).find("Row ids had an unexpected type"), std::string::npos);
}

}  // namespace
}  // namespace vimra
