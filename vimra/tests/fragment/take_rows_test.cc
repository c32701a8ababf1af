#include "platform/arrow/struct_array.h"
#include "vimra/fragment/take_rows.h"

#include <gtest/gtest.h>

#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using namespace row_take;

uint64_t addr(uint64_t fragment, uint32_t offset) { return (fragment << 32) | offset; }

std::vector<int32_t> ids_of(const arrow::RecordBatch& b) {
  ReadBack r;
  add_batch(r, b);
  return r.ids;
}

std::vector<std::string> names(const arrow::Schema& s) {
  std::vector<std::string> out;
  for (const auto& f : s.fields()) out.push_back(f->name());
  return out;
}

// Fragment 0 holds ids 0..9, fragment 1 ids 10..19, fragment 2 ids 100..2599 (more rows
// than one range-read batch).
struct TakeRowsFixture {
  RowsTable t = RowsTable::memory();
  std::shared_ptr<const Dataset> dataset;

  explicit TakeRowsFixture(bool stable_row_ids = false) {
    t.table.stable_row_ids = stable_row_ids;
    dataset = std::make_shared<const Dataset>(t.create({{rows(0, 10)}, {rows(10, 10)}, {rows(100, 2500)}}));
  }
  std::shared_ptr<const ProjectionPlan> plan(std::vector<std::string> columns) const {
    Schema want;
    for (const auto& c : columns) want.fields.push_back(*dataset->manifest->schema.field(c));
    auto p = ProjectionSpec::schema(std::make_shared<const Schema>(want)).into_plan(dataset);
    EXPECT_TRUE(p) << p.error().to_string();
    return std::make_shared<const ProjectionPlan>(std::move(*p));
  }
  TakeRequest by_address(std::vector<uint64_t> addresses, bool with_row_address = false) const {
    TakeRequest r;
    r.row_addresses = std::move(addresses);
    r.dataset = dataset;
    r.projection = plan({"id", "text"});
    r.with_row_address = with_row_address;
    return r;
  }
  // Deletes the fragment's rows at the offsets and moves the handle to that version.
  void delete_offsets(size_t fragment_index, std::vector<uint32_t> offsets) {
    auto f = dataset->get_fragments()[fragment_index];
    auto changed = std::move(f).delete_row_offsets(RoaringBitmap::from_values(offsets));
    ASSERT_TRUE(changed && changed->has_value());
    t.table.commit(op::Delete{{(*changed)->metadata()}, {}, "test"});
    dataset = std::make_shared<const Dataset>(t.open());
  }
};

TEST(TakeRows, AddressShapesGiveTheRequestedRowsOrTheirErrors) {
  TakeRowsFixture f;
  std::vector<uint64_t> long_run;
  std::vector<int32_t> long_ids;
  for (uint32_t i = 0; i < 2500; ++i) {
    long_run.push_back(addr(2, i));
    long_ids.push_back(static_cast<int32_t>(100 + i));
  }
  struct Case {
    const char* what;
    std::vector<uint64_t> addresses;
    std::vector<int32_t> ids;
    std::optional<VimraError::Kind> error = std::nullopt;
    std::string message = "";
  };
  const Case cases[] = {
      {"one run", {7, 8, 9}, {7, 8, 9}},
      {"one address", {4}, {4}},
      {"ascending with a gap", {7, 9}, {7, 9}},
      {"ascending over two fragments", {9, addr(1, 0), addr(1, 5)}, {9, 10, 15}},
      {"run longer than a read batch", long_run, long_ids},
      {"descending", {9, 7}, {9, 7}},
      {"repeated", {7, 7}, {7, 7}},
      {"any order over fragments", {addr(1, 2), 1, addr(2, 0), 1}, {12, 1, 100, 1}},
      {"unknown fragment, one run", {addr(5, 1)}, {}, VimraError::Kind::InvalidInput,
       "_rowaddr belongs to non-existent fragment: 21474836481"},
      {"unknown fragment, ascending", {1, addr(5, 1), addr(5, 2)}, {}, VimraError::Kind::InvalidInput,
       "_rowaddr 21474836481 belongs to non-existent fragment: 5"},
      {"unknown fragment, any order: its rows are missing", {addr(5, 1), 3, 1}, {3, 1}},
      {"only unknown fragments, any order", {addr(5, 1), addr(5, 0)}, {}},
      {"past the fragment's rows", {10}, {}, VimraError::Kind::InvalidInput, "Invalid read params"},
      // The last 32-bit offset has no range end: read as an offset take, which the reader refuses.
      {"the last offset", {addr(0, 0xFFFFFFFFu)}, {}, VimraError::Kind::InvalidInput, "Invalid read params"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = f.by_address(c.addresses).execute();
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), *c.error);
      EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
      continue;
    }
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(ids_of(*r), c.ids);
    EXPECT_EQ(names(*r->schema()), (std::vector<std::string>{"id", "text"}));
  }
}

TEST(TakeRows, RowAddressColumnOnRequest) {
  TakeRowsFixture f;
  auto r = f.by_address({9, 7, 7, addr(1, 0)}, true).execute();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(names(*r->schema()), (std::vector<std::string>{"id", "text", "_rowaddr"}));
  ReadBack back;
  add_batch(back, *r);
  EXPECT_EQ(back.ids, (std::vector<int32_t>{9, 7, 7, 10}));
  EXPECT_EQ(back.row_addrs, (std::vector<std::optional<uint64_t>>{9, 7, 7, addr(1, 0)}));

  auto missing = f.by_address({9, addr(5, 1), 7}, true).execute();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::NotSupported);
  EXPECT_NE(missing.error().to_string().find(
                "Expected 3 rows, got 2.  A take operation that includes row addresses must not target deleted rows."),
            std::string::npos)
      << missing.error().to_string();

  auto empty = f.by_address({}, true).execute();
  ASSERT_TRUE(empty) << empty.error().to_string();
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(names(*empty->schema()), (std::vector<std::string>{"id", "text"}));
}

// A deleted row is never returned, whichever road the shape of the request takes: a run (range
// read), a gapped ascending list (offset take) or an unordered one.
TEST(TakeRows, DeletedRowsAreLeftOutOnEveryRoad) {
  for (bool stable : {false, true}) {
    SCOPED_TRACE(stable);
    TakeRowsFixture f(stable);
    f.delete_offsets(0, {5});
    const std::vector<std::vector<uint64_t>> shapes = {{4, 5, 6}, {4, 5, 9}, {9, 5, 4}, {5}};
    const std::vector<std::vector<int32_t>> want = {{4, 6}, {4, 9}, {9, 4}, {}};
    for (size_t i = 0; i < shapes.size(); ++i) {
      SCOPED_TRACE(i);
      TakeRequest r;
      r.dataset = f.dataset;
      r.projection = f.plan({"id"});
      if (stable) {
        r.row_ids = shapes[i];
      } else {
        r.row_addresses = shapes[i];
      }
      auto got = r.execute();
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(ids_of(*got), want[i]);
    }
    auto with_address = f.by_address({4, 5, 9}, true).execute();
    ASSERT_FALSE(with_address);
    EXPECT_EQ(with_address.error().kind(), VimraError::Kind::NotSupported);
  }
}

TEST(TakeRows, RowIdsThroughTheIndexOrAsAddresses) {
  for (bool stable : {true, false}) {
    SCOPED_TRACE(stable);
    TakeRowsFixture f(stable);
    TakeRequest r;
    r.dataset = f.dataset;
    r.projection = f.plan({"id"});
    // Stable ids number the rows 0.. in order; without them an id is an address.
    r.row_ids = stable ? std::vector<uint64_t>{12, 3, 99999, 12} : std::vector<uint64_t>{addr(1, 2), 3, addr(1, 2)};
    auto got = r.execute();
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(ids_of(*got), (std::vector<int32_t>{12, 3, 12}));
  }
  // Ids of which none is present give the empty batch.
  TakeRowsFixture f(true);
  TakeRequest r;
  r.dataset = f.dataset;
  r.projection = f.plan({"id"});
  r.row_ids = std::vector<uint64_t>{77777, 88888};
  r.with_row_address = true;
  auto got = r.execute();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(got->num_rows(), 0);
  EXPECT_EQ(names(*got->schema()), (std::vector<std::string>{"id"}));
}

TEST(DatasetTake, OffsetsSkipDeletedRowsAndKeepTheirOrder) {
  TakeRowsFixture f;
  f.delete_offsets(0, {3, 4});
  f.delete_offsets(1, {0});
  auto want = std::make_shared<const Schema>(Schema{{*f.dataset->manifest->schema.field("text"),
                                                     *f.dataset->manifest->schema.field("id")},
                                                    {}});
  struct Case {
    std::vector<uint64_t> offsets;
    std::vector<int32_t> ids;
  };
  const Case cases[] = {
      {{5, 0, 5}, {7, 0, 7}},
      {{2, 3, 4}, {2, 5, 6}},
      {{7, 8, 9}, {9, 11, 12}},  // over the deleted first row of fragment 1
      {{}, {}},
  };
  for (const auto& c : cases) {
    auto r = f.dataset->take(c.offsets, want);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(ids_of(*r), c.ids);
    // The dataset's column order, whatever the projection's.
    EXPECT_EQ(names(*r->schema()), (std::vector<std::string>{"id", "text"}));
  }
  auto past = f.dataset->take(std::vector<uint64_t>{1, 100000}, want);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), VimraError::Kind::InvalidInput);

  // A fragment is counted only once an offset reaches it: one whose count fails (more rows
  // recorded deleted than it has) fails the takes that reach it and no other.
  auto manifest = std::make_shared<table_format::Manifest>(*f.dataset->manifest);
  auto fragments = manifest->fragments->to_vector();
  table_format::DeletionFile damaged;
  damaged.id = 99;
  damaged.num_deleted_rows = *fragments.back().physical_rows + 1;
  fragments.back().deletion_file = damaged;
  manifest->fragments = std::make_shared<const std::vector<table_format::Fragment>>(std::move(fragments));
  Dataset broken = *f.dataset;
  broken.manifest = manifest;
  auto before = broken.take(std::vector<uint64_t>{8, 0, 16}, want);
  ASSERT_TRUE(before) << before.error().to_string();
  EXPECT_EQ(ids_of(*before), (std::vector<int32_t>{11, 0, 19}));
  EXPECT_FALSE(broken.take(std::vector<uint64_t>{0, 17}, want));
  // The first fragment is entered before any offset is looked at: its failing count fails the
  // walk even of no offsets.
  auto first_damaged = std::make_shared<table_format::Manifest>(*f.dataset->manifest);
  auto records = first_damaged->fragments->to_vector();
  damaged.num_deleted_rows = *records.front().physical_rows + 1;
  records.front().deletion_file = damaged;
  first_damaged->fragments = std::make_shared<const std::vector<table_format::Fragment>>(std::move(records));
  broken.manifest = first_damaged;
  EXPECT_FALSE(row_take::offsets_to_row_addresses(broken, {}));
  EXPECT_TRUE(row_take::offsets_to_row_addresses(*f.dataset, {}));
}

// The stream's schema is that of the batches it gives: the dataset's column order, whatever
// the order of the projection asked for.
TEST(RangeTakeStreamTest, TheSchemaIsThatOfItsBatches) {
  RowsTable t = RowsTable::memory();
  auto dataset = std::make_shared<const Dataset>(t.create({{rows(0, 10)}}));
  const Schema& s = dataset->manifest->schema;
  auto reversed = std::make_shared<const Schema>(Schema{{*s.field("text"), *s.field("id")}, {}});
  RangeTakeStream stream(dataset, rt::stream_from_vector<RowRange, VimraError>({{2, 7}}), reversed, 1);
  EXPECT_EQ(names(*stream.schema()), (std::vector<std::string>{"id", "text"}));
  auto item = stream.next();
  ASSERT_TRUE(item && *item) << (item ? "end" : item.error().to_string());
  EXPECT_TRUE((*item)->schema()->equals(*stream.schema())) << (*item)->schema()->debug_string();
  EXPECT_EQ(ids_of(**item), (std::vector<int32_t>{2, 3, 4, 5, 6}));
}

TEST(RangeTakeStreamTest, RangesComeInOrderWithTheirOwnErrors) {
  RowsTable t = RowsTable::memory();
  auto dataset = std::make_shared<const Dataset>(t.create({{rows(0, 100)}, {rows(100, 100)}, {rows(200, 50)}}));
  auto want = std::make_shared<const Schema>(Schema{{*dataset->manifest->schema.field("id")}, {}});
  auto sizes_of = [&](rt::BoxStream<RowRange, VimraError> ranges, size_t width) {
    auto stream = dataset->take_range_stream(std::move(ranges), want, width);
    EXPECT_EQ(names(*stream->schema()), (std::vector<std::string>{"id"}));
    // The dataset's stream gives no estimate until it ends; the range take stream's own is
    // tested below.
    EXPECT_EQ(stream->size_hint(), (rt::SizeHint{0, std::nullopt}));
    std::vector<std::string> out;
    for (;;) {
      auto item = stream->next();
      if (!item) {
        // A range's error arrives as IO holding the SQL layer's text of the engine's error.
        EXPECT_EQ(item.error().kind(), VimraError::Kind::IO);
        EXPECT_NE(item.error().to_string().find("External error: "), std::string::npos) << item.error().to_string();
        out.push_back("error");
        continue;
      }
      if (!*item) break;
      auto ids = ids_of(**item);
      out.push_back(ids.empty() ? "0" : fmt::format("{}@{}", ids.size(), ids.front()));
    }
    EXPECT_EQ(stream->size_hint(), (rt::SizeHint{0, 0}));
    return out;
  };
  for (size_t width : {size_t{1}, size_t{3}}) {
    SCOPED_TRACE(width);
    auto blocks = rt::stream_from_vector<uint64_t, VimraError>({2, 0, 9});
    EXPECT_EQ(sizes_of(chunk_range_stream(std::move(blocks), 100, 250), width),
              (std::vector<std::string>{"50@200", "100@0", "0"}));
    // A range past the rows fails alone (one position: an unknown fragment in ascending
    // order); the one after it still comes.
    auto ranges = rt::stream_from_vector<RowRange, VimraError>({{0, 100}, {300, 301}, {190, 210}});
    EXPECT_EQ(sizes_of(std::move(ranges), width), (std::vector<std::string>{"100@0", "error", "20@190"}));
    // An error of the range stream itself is an item in its place; the ranges after it come.
    auto failing = rt::stream_from_fn<RowRange, VimraError>(
        [i = 0]() mutable -> std::expected<std::optional<RowRange>, VimraError> {
          switch (i++) {
            case 0: return RowRange{0, 100};
            case 1: return std::unexpected(VimraError::io_from_message("the sampler broke"));
            case 2: return RowRange{190, 210};
            default: return std::nullopt;
          }
        },
        rt::AfterError::GoOn);
    EXPECT_EQ(sizes_of(std::move(failing), width), (std::vector<std::string>{"100@0", "error", "20@190"}));
    // Before the first pull: what the range stream has left; of a stream that tells nothing,
    // nothing.
    auto unread = std::make_unique<RangeTakeStream>(dataset, rt::stream_from_vector<RowRange, VimraError>({{0, 10}}), want, width);
    EXPECT_EQ(unread->size_hint(), (rt::SizeHint{1, 1}));
    auto untold = std::make_unique<RangeTakeStream>(
        dataset, rt::stream_from_fn<RowRange, VimraError>(
            [i = 0]() mutable -> std::expected<std::optional<RowRange>, VimraError> {
              if (i++ == 0) return RowRange{0, 10};
              return std::nullopt;
            }),
        want, width);
    EXPECT_EQ(untold->size_hint(), (rt::SizeHint{0, std::nullopt}));
    ASSERT_TRUE(unread->next());
    // Ranges are pulled only for a take there is room for: none before the first pull; a
    // take reads a run of ranges; with width 1 the next run is pulled (and its take started)
    // only once every batch of the last one has been handed out. The size hint counts the
    // ranges pulled and not handed out with those left.
    const size_t per_take = RangeTakeStream::kRangesPerTake, total = 2 * per_take + 10;
    auto pulled = std::make_shared<size_t>(0);
    auto counted = std::make_unique<RangeTakeStream>(
        dataset, rt::stream_from_fn<RowRange, VimraError>(
            [pulled, total]() mutable -> std::expected<std::optional<RowRange>, VimraError> {
              if (*pulled == total) return std::nullopt;
              const uint64_t at = (*pulled)++ % 250;
              return RowRange{at, at + 1};
            }),
        want, width);
    EXPECT_EQ(*pulled, 0u);
    std::vector<int32_t> firsts;
    for (size_t i = 0; i < per_take; ++i) {
      auto item = counted->next();
      ASSERT_TRUE(item && *item);
      firsts.push_back(ids_of(**item).at(0));
      ASSERT_EQ(*pulled, width == 1 ? per_take : std::min(total, width * per_take)) << i;
      // With width 3 the range stream has ended: the hint is exact.
      const uint64_t left = *pulled - i - 1;
      ASSERT_EQ(counted->size_hint(), (rt::SizeHint{left, width == 1 ? std::nullopt : std::optional(left)}));
    }
    ASSERT_TRUE(counted->next());
    EXPECT_EQ(*pulled, width == 1 ? 2 * per_take : total);
    for (size_t i = 0; i < per_take; ++i) EXPECT_EQ(firsts[i], static_cast<int32_t>(i % 250)) << i;
    // Overlapping, repeated and empty ranges each get their own rows.
    auto overlapping = rt::stream_from_vector<RowRange, VimraError>({{150, 250}, {0, 100}, {50, 150}, {5, 5}, {0, 100}});
    EXPECT_EQ(sizes_of(std::move(overlapping), width),
              (std::vector<std::string>{"100@150", "100@0", "100@50", "0", "100@0"}));
  }
}

// Request order restored from a batch read once per address: repetitions repeat, missing
// addresses give no row, struct rows keep their nulls, a struct without children and a batch
// of `_rowaddr` alone keep one row per position.
TEST(RestoreRequestOrder, PositionsOfTheRequestedAddresses) {
  auto addr = [](std::vector<uint64_t> v) { return arrow::UInt64Array::from_vector(std::move(v)); };
  const bool valid[] = {true, false};
  auto inner = arrow::StructArray::try_new({arrow::field("x", arrow::int32(), true)},
                                           {arrow::Int32Array::from_vector({10, 20})},
                                           arrow::NullBuffer::from_bits(arrow::BooleanBuffer::from_bools(valid)))
                   .value();
  auto schema = arrow::schema(
      arrow::Fields{arrow::field("s", inner->data_type(), true), arrow::field("_rowaddr", arrow::uint64(), false)});
  auto batch = arrow::RecordBatch::try_new(schema, {inner, addr({5, 9})}).value();
  struct Case {
    const char* name;
    std::vector<uint64_t> requested;
    std::vector<std::optional<int32_t>> x;  // none: the struct row is null
  };
  for (const Case& c : std::vector<Case>{{"repeated, in request order", {9, 5, 9}, {std::nullopt, 10, std::nullopt}},
                                         {"an address not read gives no row", {5, 7}, {10}},
                                         {"nothing requested", {}, {}}}) {
    SCOPED_TRACE(c.name);
    auto out = restore_request_order(batch, c.requested);
    ASSERT_TRUE(out) << out.error().to_string();
    ASSERT_EQ(out->num_columns(), 1u);
    EXPECT_EQ(out->schema()->field(0)->name(), "s");
    ASSERT_EQ(out->num_rows(), static_cast<int64_t>(c.x.size()));
    const auto& s = arrow::as<arrow::StructArray>(*out->column(0));
    const auto& x = arrow::as<arrow::Int32Array>(*s.column(0));
    for (size_t i = 0; i < c.x.size(); ++i) {
      EXPECT_EQ(s.is_valid(static_cast<int64_t>(i)), c.x[i].has_value()) << i;
      if (c.x[i]) {
        EXPECT_EQ(x.value(static_cast<int64_t>(i)), *c.x[i]);
      }
    }
  }
  auto no_children = arrow::StructArray::try_new_with_length({}, {}, std::nullopt, 2).value();
  auto three = take_struct_array(*no_children, *addr({1, 0, 1}));
  ASSERT_TRUE(three) << three.error().to_string();
  EXPECT_EQ((*three)->length(), 3);
  EXPECT_FALSE(take_struct_array(*no_children, *addr({2})));
  auto only_addresses = arrow::RecordBatch::try_new(arrow::schema(arrow::Fields{arrow::field("_rowaddr", arrow::uint64(), false)}),
                                                    {addr({4, 8})})
                            .value();
  auto bare = restore_request_order(only_addresses, std::vector<uint64_t>{8, 8, 4});
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->num_columns(), 0u);
  EXPECT_EQ(bare->num_rows(), 3);
}

TEST(ProjectionSpecPlan, ExpressionsNameTheOutputAndReadWhatTheyReference) {
  TakeRowsFixture f;
  auto dup = ProjectionSpec::expressions({{"x", "id"}, {"x", "this is not sql ((("}}).into_plan(f.dataset);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(dup.error().to_string().find("Duplicate column name: x"), std::string::npos) << dup.error().to_string();

  auto plan = ProjectionSpec::expressions({{"y", "id * 2"}, {"z", "text"}}).into_plan(f.dataset);
  ASSERT_TRUE(plan) << plan.error().to_string();
  EXPECT_EQ(names(*plan->physical_projection.to_arrow_schema().value()), (std::vector<std::string>{"id", "text"}));
  TakeRequest r;
  r.dataset = f.dataset;
  r.projection = std::make_shared<const ProjectionPlan>(*plan);
  r.row_addresses = std::vector<uint64_t>{3, 1};
  auto got = r.execute();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(names(*got->schema()), (std::vector<std::string>{"y", "z"}));
  EXPECT_EQ(got->num_rows(), 2);
  std::vector<int64_t> y;
  if (auto i64 = arrow::downcast<arrow::Int64Array>(got->column(0))) {
    for (int64_t i = 0; i < i64->length(); ++i) y.push_back(i64->value(i));
  } else if (auto i32 = arrow::downcast<arrow::Int32Array>(got->column(0))) {
    for (int64_t i = 0; i < i32->length(); ++i) y.push_back(i32->value(i));
  }
  EXPECT_EQ(y, (std::vector<int64_t>{6, 2}));

  auto row_id = ProjectionSpec::expressions({{"r", "_rowid"}}).into_plan(f.dataset);
  ASSERT_TRUE(row_id) << row_id.error().to_string();
  EXPECT_TRUE(row_id->physical_projection.with_row_id);

  // Applying a plan runs the SQL layer's projection over the batch: a plain column keeps
  // its field (a non-null id stays non-null), a computed one is typed by its expression; a
  // batch without rows gives one batch without rows; a plan without outputs gives the very
  // batch it was given.
  auto read = r.dataset->manifest->schema.field("id");
  ASSERT_NE(read, nullptr);
  auto ids = arrow::RecordBatch::try_new(arrow::schema(arrow::Fields{read->to_arrow_field()}),
                                         {arrow::Int32Array::from_vector({4, 5})});
  ASSERT_TRUE(ids) << ids.error().to_string();
  auto same = ProjectionSpec::expressions({{"same", "id"}, {"twice", "id * 2"}}).into_plan(f.dataset);
  ASSERT_TRUE(same);
  auto applied = apply_to_batch(*same, *ids);
  ASSERT_TRUE(applied) << applied.error().to_string();
  EXPECT_EQ(applied->schema()->field(0)->is_nullable(), read->nullable);
  EXPECT_EQ(names(*applied->schema()), (std::vector<std::string>{"same", "twice"}));
  auto none = apply_to_batch(*same, ids->slice(0, 0));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(none->num_rows(), 0);
  auto plain = f.plan({"id"});
  auto unchanged = apply_to_batch(*plain, *ids);
  ASSERT_TRUE(unchanged);
  EXPECT_EQ(unchanged->column(0).get(), ids->column(0).get());

  // A name the dataset lacks is tolerated by the plan (nothing is read for it); the take
  // then fails where the expression is evaluated.
  auto unknown = ProjectionSpec::expressions({{"y", "id"}, {"z", "nope + 1"}}).into_plan(f.dataset);
  ASSERT_TRUE(unknown) << unknown.error().to_string();
  EXPECT_EQ(names(*unknown->physical_projection.to_arrow_schema().value()), (std::vector<std::string>{"id"}));
  TakeRequest bad;
  bad.dataset = f.dataset;
  bad.projection = std::make_shared<const ProjectionPlan>(*unknown);
  bad.row_addresses = std::vector<uint64_t>{1};
  EXPECT_FALSE(bad.execute());
}

}  // namespace
}  // namespace vimra
