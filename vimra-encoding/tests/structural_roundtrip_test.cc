// Format 2.1 round trips: columns written by the structural field encoders into an in-memory
// file at 64-byte aligned positions, read back through create_decode_stream by random sorted
// ranges and batch sizes, and compared with what was written.
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <cstring>
#include <limits>
#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <set>
#include <random>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-core/field.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-encoding/structural/data_block_builder.h"
#include "vimra-encoding/structural/field_encoders.h"
#include "vimra-encoding/tests/decode_fixture.h"

namespace vimra::encoding {
namespace {

using testing::ImageBuilder;
using testing::RecordingIo;
using Rng = std::mt19937_64;

using File21 = testing::WrittenFile;

// Each inner vector of `batches` is one batch with one array per schema field, in schema order.
// `cache_bytes` steers how pages are cut: tests pass 1 to get separate pages for each batch, and 1
// << 24 to keep a whole column in one page.
File21 write21(arrow::SchemaRef schema, const std::vector<std::vector<arrow::ArrayRef>>& batches,
               uint64_t cache_bytes) {
  File21 file =
      testing::write_columns(StructuralEncodingStrategy::for_v2_1(), std::move(schema), batches, cache_bytes);
  // Every column is read by its own index.
  for (uint32_t ci = 0; ci < file.columns.size(); ++ci) file.column_indices.push_back(ci);
  return file;
}

// A failed read comes back as the error of the Result rather than as a test failure, so the round
// trips can assert success while the corruption tests inspect the message.
Result<std::vector<arrow::RecordBatch>> read21(const File21& file, RowRequest rows, uint32_t batch_size,
                                               EncodingsIoRef io = nullptr) {
  return testing::read_columns(file, std::move(rows), batch_size, std::move(io));
}

// Random sorted, non-overlapping, non-empty ranges over [0, n).
std::vector<RowRange> random_ranges(Rng& rng, uint64_t n) {
  // Needs n of at least 1. For n = 2000 each gap is 0 to 499 rows and each length 1 to 666, cut
  // off at row 2000.
  std::vector<RowRange> out;
  uint64_t at = 0;
  while (at < n) {
    // The max keeps the modulus from being zero when n is below 4; the gap is then 0. The length
    // below needs the same guard for n below 3.
    at += rng() % std::max<uint64_t>(1, n / 4);
    if (at >= n) break;
    const uint64_t len = 1 + rng() % std::max<uint64_t>(1, n / 3);
    out.push_back({at, std::min(n, at + len)});
    // The next range starts at or after this end, which keeps the list sorted and free of overlap.
    // When this gap and the next one are both 0, two ranges touch without merging.
    at = out.back().end + rng() % 3;
  }
  if (out.empty()) out.push_back({0, std::min<uint64_t>(n, 1)});
  return out;
}

// Reads `ranges` back and compares every column with the written rows.
void expect_round_trip(const File21& file, const std::vector<RowRange>& ranges, uint32_t batch_size) {
  // The rows are compared as one joined array per column, so it doesn't matter where the batches
  // were cut, and batch sizes themselves are not checked. The ASSERTs return from this helper
  // only; a caller that loops has to test HasFatalFailure to stop.
  auto batches = read21(file, RowRequest::ranges(ranges), batch_size);
  ASSERT_TRUE(batches.has_value()) << batches.error().to_string();
  for (size_t c = 0; c < file.schema->num_fields(); ++c) {
    // `want` gets one slice per requested range, cut from the column as written across all
    // batches, and `got` one array per decoded batch. The two lists seldom have the same length,
    // so both are joined before comparing.
    std::vector<arrow::ArrayRef> want, got;
    for (const auto& r : ranges)
      want.push_back(file.expected[c]->slice(static_cast<int64_t>(r.start), static_cast<int64_t>(r.len())));
    for (const auto& b : *batches) got.push_back(b.column(c));
    auto w = arrow::compute::concat(want);
    ASSERT_TRUE(w.has_value());
    // A read that ended without any batch fails here instead of handing concat an empty list.
    ASSERT_FALSE(got.empty());
    auto g = arrow::compute::concat(got);
    ASSERT_TRUE(g.has_value()) << g.error().to_string();
    ASSERT_TRUE((*g)->equals(**w)) << "column " << file.schema->field(c)->name() << "\nread:\n"
                                   << (*g)->debug_string() << "\nwritten:\n"
                                   << (*w)->debug_string();
  }
}

// ---- shapes ----

using Gen = std::function<arrow::ArrayRef(Rng&, int64_t)>;

// Builds a list array from one optional length per row. `items` must hold as many values as the
// lengths add up to. `O` has to fit the list type of the field: int32_t for list, int64_t for
// large_list.
template <typename O>
arrow::ArrayRef make_list(const arrow::FieldRef& item, const std::vector<std::optional<int64_t>>& lengths,
                          arrow::ArrayRef items) {
  // There is one more offset than rows. Lengths {2, null, 0, 3} give offsets 0, 2, 2, 2, 5: a null
  // and an empty list both repeat the last offset, and only the validity bits tell them apart.
  std::vector<O> offsets{0};
  arrow::NullBufferBuilder valid;
  for (const auto& n : lengths) {
    offsets.push_back(static_cast<O>(offsets.back() + n.value_or(0)));
    valid.append(n.has_value());
  }
  auto list = arrow::GenericListArray<O>::try_new(item, arrow::Buffer::from_vector(std::move(offsets)),
                                                  std::move(items), valid.finish());
  EXPECT_TRUE(list.has_value()) << list.error().to_string();
  return *list;
}

// List lengths: null (when allowed) 1 in 6, empty 1 in 6, else 1..max.
std::vector<std::optional<int64_t>> list_lengths(Rng& rng, int64_t n, bool nulls, int64_t max, int64_t* total) {
  // `total` is overwritten, not added to. It is the number of items the caller must generate for
  // the child array, so this call has to come before the child's generator.
  std::vector<std::optional<int64_t>> out;
  *total = 0;
  for (int64_t i = 0; i < n; ++i) {
    // One draw picks the kind. With nulls off, a 0 falls through to the last branch, so empty
    // lists stay at 1 in 6 and lists with items rise to 5 in 6.
    const auto k = rng() % 6;
    if (nulls && k == 0) {
      out.push_back(std::nullopt);
    } else if (k == 1) {
      out.push_back(0);
    } else {
      const int64_t len = 1 + static_cast<int64_t>(rng() % max);
      out.push_back(len);
      *total += len;
    }
  }
  return out;
}

// Values lie in 0 to range - 1, and about one in `null_one_in` is null. Passing 0 means no nulls:
// the short circuit then skips the modulo, which would otherwise divide by zero.
arrow::ArrayRef ints(Rng& rng, int64_t n, int null_one_in, int32_t range = 1000) {
  std::vector<std::optional<int32_t>> v;
  for (int64_t i = 0; i < n; ++i)
    v.push_back(null_one_in && rng() % null_one_in == 0 ? std::nullopt
                                                        : std::optional<int32_t>(static_cast<int32_t>(rng() % range)));
  return arrow::Int32Array::from_optional(v);
}

// One key fixes the length, the fill letter and the suffix of a string, so equal keys give equal
// strings. With lengths 0 to 12, key 29 gives 29 % 13 = 3 letters 'd' and then its digits:
// "ddd29". `max_len` bounds the fill only; the digits come on top.
arrow::ArrayRef strings(Rng& rng, int64_t n, int null_one_in, size_t min_len, size_t max_len, int distinct = 0) {
  std::vector<std::string> store;
  std::vector<bool> null;
  for (int64_t i = 0; i < n; ++i) {
    null.push_back(null_one_in && rng() % null_one_in == 0);
    // `distinct` of 0 uses the whole 64-bit draw, so repeats are very unlikely. Otherwise the keys
    // are 0 to distinct - 1, which caps the number of different strings.
    const uint64_t key = distinct ? rng() % distinct : rng();
    const size_t len = min_len + key % (max_len - min_len + 1);
    store.push_back(std::string(len, static_cast<char>('a' + key % 26)) + std::to_string(key));
  }
  // The views are taken in a second pass, once `store` has stopped growing. A view taken during
  // the first loop could dangle when the vector reallocates and moves its short strings.
  std::vector<std::optional<std::string_view>> v;
  for (int64_t i = 0; i < n; ++i) v.push_back(null[i] ? std::nullopt : std::optional<std::string_view>(store[i]));
  return arrow::StringArray::from_optional(v);
}

// A named column type with a generator for it. The generator must return exactly the requested
// number of rows, of the type of `field`.
struct Shape {
  // More than a label: EveryShapeByRandomRangesAndBatchSizes seeds its generator from the name and
  // compares it to choose the cache size and the expected column count. Renaming a shape changes
  // its data and may change those choices.
  std::string name;
  arrow::FieldRef field;
  Gen gen;
};

// The order matters. Other tests take entry 0 as the int32 shape and entry 2 as the 300-byte
// strings, and the nested schema generator uses the first four as its leaves. Add new shapes at
// the end.
std::vector<Shape> shapes() {
  auto i32_item = arrow::field("item", arrow::int32(), true);
  auto str_item = arrow::field("item", arrow::utf8(), true);
  auto sfields = arrow::Fields{arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::utf8(), true)};
  auto struct_item = arrow::field("item", arrow::struct_(sfields), true);
  auto inner_list = arrow::field("item", arrow::list(i32_item), true);
  auto vec_item = arrow::field("item", arrow::float32(), true);
  auto packed_fields = arrow::Fields{arrow::field("x", arrow::int32(), false), arrow::field("y", arrow::float64(), false)};
  std::vector<Shape> out;
  out.push_back({"int32", arrow::field("v", arrow::int32(), true), [](Rng& r, int64_t n) { return ints(r, n, 7); }});
  out.push_back({"utf8", arrow::field("v", arrow::utf8(), true), [](Rng& r, int64_t n) { return strings(r, n, 5, 0, 12); }});
  // 300 is the length of the fill; with the digits of the key each string is a little longer.
  // FullZipIndexIsCachedWhenAsked relies on this shape being written as full-zip pages.
  out.push_back({"300-byte strings", arrow::field("v", arrow::utf8(), true),
                 [](Rng& r, int64_t n) { return strings(r, n, 4, 300, 300); }});
  out.push_back({"booleans", arrow::field("v", arrow::boolean(), true), [](Rng& r, int64_t n) {
                   std::vector<std::optional<bool>> v;
                   for (int64_t i = 0; i < n; ++i)
                     v.push_back(r() % 5 == 0 ? std::nullopt : std::optional<bool>(r() % 2 == 0));
                   return arrow::ArrayRef(arrow::BooleanArray::from_optional(v));
                 }});
  out.push_back({"768 floats per row", arrow::field("v", arrow::fixed_size_list(vec_item, 768), false),
                 [](Rng& r, int64_t n) {
                   // The values are one flat run of n * 768 floats, 3072 bytes per row, which
                   // try_new_from_values cuts into rows of 768. No nulls are generated, although
                   // the item field allows them.
                   std::vector<float> v(static_cast<size_t>(n) * 768);
                   for (auto& f : v) f = static_cast<float>(r() % 10000) / 7.0f;
                   auto values = arrow::Float32Array::from_vector(std::move(v));
                   return arrow::ArrayRef(*arrow::FixedSizeListArray::try_new_from_values(values, 768));
                 }});
  // The "packed" metadata on the field sets this struct apart: it is expected to be written as a
  // single column, where the other structs here with two children give two.
  out.push_back({"packed struct", arrow::field("v", arrow::struct_(packed_fields), false, {{"packed", "true"}}),
                 [packed_fields](Rng& r, int64_t n) {
                   std::vector<int32_t> x;
                   std::vector<double> y;
                   for (int64_t i = 0; i < n; ++i) {
                     x.push_back(static_cast<int32_t>(r() % 100000));
                     y.push_back(static_cast<double>(r() % 1000) / 3.0);
                   }
                   return arrow::ArrayRef(*arrow::StructArray::try_new(
                       packed_fields, {arrow::Int32Array::from_vector(x), arrow::Float64Array::from_vector(y)},
                       std::nullopt));
                 }});
  // Keys 0 to 5 allow at most six different strings. Key 5, for example, gives 4 + 5 % 5 = 4
  // letters and the digit: "ffff5".
  out.push_back({"dictionary strings", arrow::field("v", arrow::utf8(), true),
                 [](Rng& r, int64_t n) { return strings(r, n, 9, 4, 8, 6); }});
  out.push_back({"simple all-null", arrow::field("v", arrow::int32(), true),
                 [](Rng&, int64_t n) { return arrow::new_null_array(arrow::int32(), n); }});
  out.push_back({"complex all-null", arrow::field("v", arrow::list(i32_item), true),
                 [i32_item](Rng&, int64_t n) { return arrow::new_null_array(arrow::list(i32_item), n); }});
  out.push_back({"nullable struct", arrow::field("v", arrow::struct_(sfields), true), [sfields](Rng& r, int64_t n) {
                   // Validity is drawn apart from the children, which get a value or null for
                   // every row. A null struct can therefore sit above children that are not null.
                   arrow::NullBufferBuilder valid;
                   for (int64_t i = 0; i < n; ++i) valid.append(r() % 4 != 0);
                   // The braces evaluate from left to right, so the ints are drawn before the
                   // strings on every compiler and one seed keeps giving the same rows.
                   return arrow::ArrayRef(*arrow::StructArray::try_new(sfields, {ints(r, n, 5), strings(r, n, 6, 0, 6)},
                                                                       valid.finish()));
                 }});
  out.push_back({"list of nullable ints", arrow::field("v", arrow::list(i32_item), true), [i32_item](Rng& r, int64_t n) {
                   int64_t total = 0;
                   auto lens = list_lengths(r, n, true, 5, &total);
                   return make_list<int32_t>(i32_item, lens, ints(r, total, 4));
                 }});
  out.push_back({"large list of strings", arrow::field("v", arrow::large_list(str_item), false),
                 [str_item](Rng& r, int64_t n) {
                   int64_t total = 0;
                   // The field is declared non-nullable, so no null lists may be generated. The
                   // 64-bit offsets in the next line go with large_list.
                   auto lens = list_lengths(r, n, false, 4, &total);
                   return make_list<int64_t>(str_item, lens, strings(r, total, 5, 0, 9));
                 }});
  out.push_back({"list of lists", arrow::field("v", arrow::list(inner_list), true),
                 [i32_item, inner_list](Rng& r, int64_t n) {
                   int64_t outer_total = 0, inner_total = 0;
                   auto outer = list_lengths(r, n, true, 4, &outer_total);
                   // The items of the outer lists are the inner lists, so the outer total is the
                   // row count here. Outer lengths {2, null, 1} ask for 3 inner lists, and their
                   // total in turn says how many ints are needed.
                   auto inner = list_lengths(r, outer_total, true, 3, &inner_total);
                   return make_list<int32_t>(inner_list, outer,
                                             make_list<int32_t>(i32_item, inner, ints(r, inner_total, 5)));
                 }});
  out.push_back({"list of structs", arrow::field("v", arrow::list(struct_item), true),
                 [sfields, struct_item](Rng& r, int64_t n) {
                   int64_t total = 0;
                   auto lens = list_lengths(r, n, true, 3, &total);
                   // This is the validity of the struct items, one bit per item, not per row. The
                   // nulls of the lists themselves come from `lens`.
                   arrow::NullBufferBuilder valid;
                   for (int64_t i = 0; i < total; ++i) valid.append(r() % 5 != 0);
                   auto items = *arrow::StructArray::try_new(sfields, {ints(r, total, 3), strings(r, total, 4, 1, 5)},
                                                             valid.finish());
                   return make_list<int32_t>(struct_item, lens, items);
                 }});
  out.push_back({"nullable small vectors", arrow::field("v", arrow::fixed_size_list(i32_item, 3), true),
                 [i32_item](Rng& r, int64_t n) {
                   arrow::NullBufferBuilder valid;
                   for (int64_t i = 0; i < n; ++i) valid.append(r() % 4 != 0);
                   // A fixed-size list has no offsets, so a null row still takes up its three
                   // slots. That is why n * 3 ints are made no matter how many rows are null.
                   return arrow::ArrayRef(*arrow::FixedSizeListArray::try_new(i32_item, 3, ints(r, n * 3, 5), valid.finish(), n));
                 }});
  out.push_back({"large utf8", arrow::field("v", arrow::large_utf8(), true), [](Rng& r, int64_t n) {
                   // `a` must stay alive until the large array is built, because the views
                   // collected in `v` come from its values.
                   auto a = strings(r, n, 4, 0, 20);
                   std::vector<std::optional<std::string_view>> v;
                   const auto& s = static_cast<const arrow::StringArray&>(*a);
                   for (int64_t i = 0; i < n; ++i) v.push_back(s.get(i));
                   return arrow::ArrayRef(arrow::LargeStringArray::from_optional(v));
                 }});
  // The child fields are spelled out here and again in the generator. The two must stay the same,
  // or the arrays no longer match the schema.
  out.push_back({"int64 and float64 in a struct", arrow::field("v", arrow::struct_({arrow::field("i", arrow::int64(), true), arrow::field("f", arrow::float64(), true)}), false),
                 [](Rng& r, int64_t n) {
                   std::vector<std::optional<int64_t>> i;
                   std::vector<std::optional<double>> f;
                   for (int64_t k = 0; k < n; ++k) {
                     // The raw 64-bit draw is cast, so negative and very large values occur too.
                     i.push_back(r() % 6 == 0 ? std::nullopt : std::optional<int64_t>(static_cast<int64_t>(r())));
                     f.push_back(r() % 7 == 0 ? std::nullopt : std::optional<double>(static_cast<double>(r() % 1000) / 8));
                   }
                   return arrow::ArrayRef(*arrow::StructArray::try_new(
                       {arrow::field("i", arrow::int64(), true), arrow::field("f", arrow::float64(), true)},
                       {arrow::Int64Array::from_optional(i), arrow::Float64Array::from_optional(f)}, std::nullopt));
                 }});
  return out;
}

// Three batches of different sizes, each flushed as its own pages (a small cache).
File21 write_shape(const Shape& s, Rng& rng, std::vector<int64_t> sizes = {700, 1, 1300}, uint64_t cache = 1) {
  // All batches draw from the caller's generator one after another, so they hold different data.
  // Tests that go on to draw ranges from the same generator depend on the sizes written here as
  // well.
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{s.field});
  std::vector<std::vector<arrow::ArrayRef>> batches;
  for (int64_t n : sizes) batches.push_back({s.gen(rng, n)});
  return write21(schema, batches, cache);
}

// The layouts a file's pages use: "mini-block", "dictionary", "full-zip", "all-null", "all-null with levels".
std::set<std::string> layouts_of(const File21& file) {
  std::set<std::string> out;
  for (const auto& c : file.columns)
    for (const auto& p : *c->page_infos) {
      // A set is returned, so a layout counts once however many pages use it. Tests compare the
      // whole set to prove that a file has one layout only.
      const auto& l = p.encoding.structural();
      if (l.has_mini_block_layout()) out.insert(l.mini_block_layout().has_dictionary() ? "dictionary" : "mini-block");
      if (l.has_full_zip_layout()) out.insert("full-zip");
      // Plain "all-null" needs exactly one layer, and that layer must have the value 3. Every
      // other all-null page is reported as having levels.
      if (l.has_all_null_layout())
        out.insert(l.all_null_layout().layers_size() == 1 && l.all_null_layout().layers(0) == 3 ? "all-null"
                                                                                                 : "all-null with levels");
    }
  return out;
}

// Writes each shape to a file of its own, reads it whole and then by four random selections, and
// collects the page layouts seen on the way.
TEST(StructuralRoundTrip, EveryShapeByRandomRangesAndBatchSizes) {
  std::set<std::string> seen;
  for (const auto& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    // Seeding by name keeps the data of one shape unchanged when others are added or moved. The
    // value of std::hash depends on the standard library, so a failure may not repeat on another
    // one.
    Rng rng(std::hash<std::string>{}(shape.name));
    // A batch of 700 such rows is 700 * 3072 = 2,150,400 bytes, already more than this cache of
    // 1,048,576 bytes; the one-row batch is far below it.
    const uint64_t cache = shape.name == "768 floats per row" ? 1 << 20 : 1;
    auto file = write_shape(shape, rng, {700, 1, 1300}, cache);
    // These are the shapes whose struct children become columns of their own. A new shape with an
    // unpacked struct must be added here if it has two leaves.
    const bool two = shape.name == "nullable struct" || shape.name == "list of structs" ||
                     shape.name == "int64 and float64 in a struct";
    ASSERT_EQ(file.columns.size(), two ? 2u : 1u);
    for (const auto& l : layouts_of(file)) seen.insert(l);
    // The file has 700 + 1 + 1300 = 2001 rows, so a first batch of 1024 rows runs from the first
    // written batch through the single row into the third.
    expect_round_trip(file, {{0, file.num_rows}}, 1024);
    for (int round = 0; round < 4; ++round) {
      const auto ranges = random_ranges(rng, file.num_rows);
      const uint32_t batch = static_cast<uint32_t>(1 + rng() % 700);
      SCOPED_TRACE(::testing::Message() << "round " << round << " batch " << batch);
      expect_round_trip(file, ranges, batch);
      // A fatal failure inside the helper ends only the helper. Without this check the remaining
      // rounds and shapes would still run and bury the first failure.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
  // Guards the coverage of the shapes. If the encoder stopped choosing one of these layouts, the
  // round trips above could still pass without ever testing it.
  EXPECT_EQ(seen, (std::set<std::string>{"mini-block", "dictionary", "full-zip", "all-null", "all-null with levels"}));
}

// A list of nullable ints with no null or empty list whose first item is null; a nullable
// struct around a list that is never null; empty inner lists.
TEST(StructuralRoundTrip, LevelCornerCases) {
  auto i32_item = arrow::field("item", arrow::int32(), true);
  auto list_field = arrow::field("l", arrow::list(i32_item), false);
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("a", arrow::list(i32_item), false),
      arrow::field("s", arrow::struct_({list_field}), true),
      arrow::field("n", arrow::list(arrow::field("item", arrow::list(i32_item), false)), false)});
  // The same five items are cut up three ways below. The lengths passed with them must add up to 5
  // each time.
  std::vector<std::optional<int32_t>> items = {std::nullopt, 2, std::nullopt, 4, 5};
  // The rows are [null, 2], [null] and [4, 5].
  auto a = make_list<int32_t>(i32_item, {2, 1, 2}, arrow::Int32Array::from_optional(items));
  // The lists are [null], [2, null] and [4, 5]. The middle struct is null, so a list with items
  // lies beneath a null parent although the list field itself allows no nulls.
  auto inner = make_list<int32_t>(i32_item, {1, 2, 2}, arrow::Int32Array::from_optional(items));
  arrow::NullBufferBuilder valid;
  for (bool v : {true, false, true}) valid.append(v);
  auto s = *arrow::StructArray::try_new({list_field}, {inner}, valid.finish());
  // The inner lists are [], [null], [] and [2, null, 4, 5]. Outer lengths 2, 1, 1 turn them into
  // the rows [[], [null]], [[]] and [[2, null, 4, 5]], so the second row has a list but no item.
  auto inner_lists = make_list<int32_t>(i32_item, {0, 1, 0, 4}, arrow::Int32Array::from_optional(items));
  auto n = make_list<int32_t>(arrow::field("item", arrow::list(i32_item), false), {2, 1, 1}, inner_lists);
  auto file = write21(schema, {{a, s, n}}, 1);
  expect_round_trip(file, {{0, 3}}, 1024);
  // Starting at row 1 with one row per batch makes the reader begin past the first row and decode
  // each remaining row alone.
  expect_round_trip(file, {{1, 3}}, 1);
}

// One batch over a page with nulls and one without, and a batch that covers both.
TEST(StructuralRoundTrip, PagesWithAndWithoutNullsInOneBatch) {
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("v", arrow::int32(), true),
                                                                    arrow::field("w", arrow::utf8(), true)});
  Rng rng(5);
  // The first batch is made with no nulls and the second with about one in three. The cache of 1
  // keeps them from sharing a page.
  auto file = write21(schema, {{ints(rng, 100, 0), strings(rng, 100, 0, 1, 5)}, {ints(rng, 100, 3), strings(rng, 100, 3, 1, 5)}}, 1);
  // With a single page the test would pass without mixing the two kinds.
  ASSERT_GE(file.columns[0]->page_infos->size(), 2u);
  expect_round_trip(file, {{0, 200}}, 200);
  // The pages meet at row 100. With batches of 64, the first holds rows 50 to 113 and crosses that
  // border, and the second holds rows 114 to 149.
  expect_round_trip(file, {{50, 150}}, 64);
}

// Many rows of small values: a page of several chunks, read by ranges inside and across them.
TEST(StructuralRoundTrip, RowsOverSeveralChunks) {
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field("v", arrow::int32(), true),
      arrow::field("l", arrow::list(arrow::field("item", arrow::int32(), true)), true)});
  Rng rng(9);
  int64_t total = 0;
  // The lengths are drawn in a statement of their own because `total` must be known before the
  // items are generated.
  auto lens = list_lengths(rng, 20000, true, 6, &total);
  auto file = write21(schema,
                      {{ints(rng, 20000, 11, 1 << 20),
                        make_list<int32_t>(arrow::field("item", arrow::int32(), true), lens, ints(rng, total, 6))}},
                      1 << 24);
  // All 20000 rows must share one page; otherwise the ranges would cross pages rather than chunks
  // within a page.
  ASSERT_EQ(file.columns[0]->page_infos->size(), 1u);
  for (int round = 0; round < 6; ++round) {
    const auto ranges = random_ranges(rng, file.num_rows);
    expect_round_trip(file, ranges, static_cast<uint32_t>(1 + rng() % 5000));
  }
}

// Every request of a mini-block schedule is one read; page metadata at priority 0; a second
// read of the same columns with the same cache reads no metadata again.
TEST(StructuralRoundTrip, ReadsOnePerScheduleAndMetadataOnce) {
  Rng rng(2);
  auto shape = shapes()[0];
  auto file = write_shape(shape, rng, {3000}, 1 << 24);
  ASSERT_EQ(file.columns[0]->page_infos->size(), 1u);
  // Created outside the loop, so that the second pass finds what the first one stored.
  auto cache = VimraCache::with_capacity(1 << 20);
  for (int pass = 0; pass < 2; ++pass) {
    // A new recorder for each pass, so the request counts below start from zero.
    auto io = std::make_shared<RecordingIo>(file.image.io());
    // Each pass wraps its own copy of the cache handle. The test therefore relies on copies
    // sharing their entries.
    DecodeSettings settings{io, 100, {}, std::make_shared<const VimraCache>(cache)};
    auto stream = create_decode_stream(file.columns, RowRequest::ranges({{10, 20}, {2000, 2100}}), file.column_indices,
                                       file.schema, settings);
    uint64_t rows = 0;
    // next() gives a Result around an optional: an error, an item, or an empty optional at the end
    // of the stream. The rows are decoded only when the item's task is run, and that can fail on
    // its own.
    for (;;) {
      auto item = stream->next();
      ASSERT_TRUE(item.has_value());
      if (!item->has_value()) break;
      auto b = (*item)->task();
      ASSERT_TRUE(b.has_value()) << b.error().to_string();
      rows += b->num_rows();
    }
    // 10 rows from {10, 20} and 100 from {2000, 2100}.
    EXPECT_EQ(rows, 110u);
    auto reqs = io->requests();
    // The first pass makes one request for metadata and one for data. Both row ranges belong to a
    // single schedule, so they share the data request, which is all that remains in the second
    // pass.
    ASSERT_EQ(reqs.size(), pass == 0 ? 2u : 1u);
    if (pass == 0) {
      EXPECT_EQ(reqs[0].priority, 0u);
    }
  }
}

// An index past the rows, the last one a u64 holds included, is a failed item, never an
// empty read.
TEST(StructuralRoundTrip, AnIndexPastTheRowsIsAFailedItem) {
  Rng rng(2);
  auto file = write_shape(shapes()[0], rng, {300}, 1 << 24);
  // 300 is the first index past a file of 300 rows. For UINT64_MAX, adding one wraps to 0, so a
  // one-row range built as {past, past + 1} would look empty.
  for (uint64_t past : {uint64_t{300}, UINT64_MAX}) {
    SCOPED_TRACE(past);
    DecodeSettings settings{file.image.io(), 100, {}};
    auto stream = create_decode_stream(file.columns, RowRequest::indices({past}), file.column_indices, file.schema,
                                       settings);
    auto item = stream->next();
    // The stream itself must not fail here: the error belongs to the item and shows up when its
    // task is run.
    ASSERT_TRUE(item.has_value());
    ASSERT_TRUE(item->has_value()) << "the stream ended with no item";
    auto b = (*item)->task();
    ASSERT_FALSE(b.has_value());
    EXPECT_EQ(b.error().kind(), VimraError::Kind::InvalidInput) << b.error().to_string();
    // Drains what is left. The stream may finish or report an error; the test only needs it to
    // stop.
    for (auto more = stream->next(); more.has_value() && more->has_value(); more = stream->next()) {
    }
  }
}

// With cache_repetition_index a full-zip page reads its whole index once; later reads of
// the same column with the same cache read only their rows.
TEST(StructuralRoundTrip, FullZipIndexIsCachedWhenAsked) {
  Rng rng(8);
  auto shape = shapes()[2];
  // Catches a change in the order of shapes(), which would make the request counts below
  // meaningless.
  ASSERT_EQ(shape.name, "300-byte strings");
  auto file = write_shape(shape, rng, {400}, 1 << 24);
  ASSERT_EQ(layouts_of(file), (std::set<std::string>{"full-zip"}));
  auto cache = VimraCache::with_capacity(1 << 20);
  for (bool cached : {false, true}) {
    for (int pass = 0; pass < 2; ++pass) {
      SCOPED_TRACE(::testing::Message() << "cached " << cached << " pass " << pass);
      // The counters run on across all four reads, so each pass compares against a snapshot taken
      // before it.
      const uint64_t hits = cache.hits(), misses = cache.misses();
      auto io = std::make_shared<RecordingIo>(file.image.io());
      DecoderConfig config;
      config.cache_repetition_index = cached;
      // The uncached reads get no cache at all, which is why hits and misses must both stay
      // unchanged for them.
      DecodeSettings settings{io, 1000, config, cached ? std::make_shared<const VimraCache>(cache) : nullptr};
      auto stream = create_decode_stream(file.columns, RowRequest::ranges({{5, 9}, {300, 310}}), file.column_indices,
                                         file.schema, settings);
      for (;;) {
        auto item = stream->next();
        ASSERT_TRUE(item.has_value());
        if (!item->has_value()) break;
        ASSERT_TRUE((*item)->task().has_value());
      }
      // Uncached: two index entries per range, then the data. Cached: the whole index at
      // priority 0 on the first pass only, then the data.
      const auto reqs = io->requests();
      if (!cached) {
        // Without the cached index every pass costs the same two requests, the second pass
        // included.
        ASSERT_EQ(reqs.size(), 2u);
        EXPECT_EQ(reqs[0].ranges.size(), 4u);
      } else {
        ASSERT_EQ(reqs.size(), pass == 0 ? 2u : 1u);
        if (pass == 0) {
          EXPECT_EQ(reqs[0].priority, 0u);
          EXPECT_EQ(reqs[0].ranges.size(), 1u);
        }
      }
      // The last request is the one for data in every case, with one byte range for each of the
      // two row ranges.
      EXPECT_EQ(reqs.back().ranges.size(), 2u);
      // The column's states are looked up once a read: a miss the first time, then a hit.
      EXPECT_EQ(cache.misses() - misses, cached && pass == 0 ? 1u : 0u);
      EXPECT_EQ(cache.hits() - hits, cached && pass == 1 ? 1u : 0u);
    }
  }
  // The loop above counts requests and checks only that decoding succeeds; this compares the
  // values. Batches of 3 also split the 4-row and 10-row ranges.
  expect_round_trip(file, {{5, 9}, {300, 310}}, 3);
}

// The page metadata of every column goes out before any of it is awaited.
TEST(StructuralRoundTrip, MetadataReadsOfAllColumnsGoOutTogether) {
  Rng rng(6);
  auto schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::utf8(), true)});
  auto file = write21(schema, {{ints(rng, 500, 3), strings(rng, 500, 3, 1, 4)}}, 1 << 24);
  // The gate holds requests back until release() is called, so the number of held requests shows
  // what was sent before any answer arrived.
  auto io = std::make_shared<RecordingIo>(file.image.io(), /*gate=*/true);
  DecodeSettings settings{io, 100, {}};
  auto stream = create_decode_stream(file.columns, RowRequest::ranges({{0, 500}}), file.column_indices, file.schema,
                                     settings);
  // The reads may be sent from another thread, so the test polls for them. The deadline turns a
  // missing request into a failed expectation instead of an endless wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (io->held() < 2 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Two held requests, one per column, before next() has been called at all. If the second read
  // waited for the first, the count would stay at 1.
  EXPECT_EQ(io->held(), 2u);
  std::atomic<bool> done = false;
  // Releasing once is not enough: the data reads that follow the metadata are gated too, while
  // this thread is blocked in the stream. The releaser keeps going until all rows are read.
  std::thread releaser([&] {
    while (!done) {
      io->release();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  uint64_t rows = 0;
  for (;;) {
    auto item = stream->next();
    ASSERT_TRUE(item.has_value());
    if (!item->has_value()) break;
    auto b = (*item)->task();
    ASSERT_TRUE(b.has_value()) << b.error().to_string();
    rows += b->num_rows();
  }
  // Must be set before join(), as the releaser loops until it sees the flag.
  done = true;
  releaser.join();
  EXPECT_EQ(rows, 500u);
}

// A seeded generator of nested schemas (depth up to 3) over the leaf shapes.
TEST(StructuralRoundTrip, GeneratedNestedSchemas) {
  Rng rng(42);
  const auto leaves = shapes();
  // A std::function rather than a plain lambda, because `make` calls itself. It returns the field
  // together with a generator for that field, so type and data are built side by side.
  std::function<std::pair<arrow::FieldRef, Gen>(int, const std::string&)> make = [&](int depth, const std::string& name)
      -> std::pair<arrow::FieldRef, Gen> {
    // At depth 0 only a leaf is possible, which ends the recursion. Above that a leaf, a list and
    // a struct are equally likely, so a schema may be shallower than its limit.
    const auto kind = depth == 0 ? 0 : rng() % 3;
    if (kind == 0) {
      const auto& leaf = leaves[rng() % 4];  // int32, utf8, 300-byte strings, booleans
      // Only the type and generator of the leaf are taken; the field gets a new name and is always
      // nullable.
      return {arrow::field(name, leaf.field->data_type(), true), leaf.gen};
    }
    if (kind == 1) {
      auto [child, gen] = make(depth - 1, "item");
      // Decides only whether null lists are generated. The field is declared nullable either way,
      // so some schemas allow nulls in a list that has none.
      const bool nullable = rng() % 2 == 0;
      auto f = arrow::field(name, arrow::list(child), true);
      // Captured by value, because the generator runs after this call of `make` has returned and
      // its locals are gone.
      Gen g = [child, gen, nullable](Rng& r, int64_t n) {
        int64_t total = 0;
        auto lens = list_lengths(r, n, nullable, 3, &total);
        return make_list<int32_t>(child, lens, gen(r, total));
      };
      return {f, g};
    }
    arrow::Fields fields;
    std::vector<Gen> gens;
    const int nchildren = 1 + static_cast<int>(rng() % 2);
    for (int i = 0; i < nchildren; ++i) {
      // Adding the child's number keeps sibling names apart: the children of "f0" are "f0_0" and
      // "f0_1".
      auto [c, g] = make(depth - 1, name + "_" + std::to_string(i));
      fields.push_back(c);
      gens.push_back(g);
    }
    Gen g = [fields, gens](Rng& r, int64_t n) {
      std::vector<arrow::ArrayRef> cols;
      // Every child gets the row count of the struct, null structs included, since all arrays of a
      // struct must be equally long.
      for (const auto& cg : gens) cols.push_back(cg(r, n));
      arrow::NullBufferBuilder valid;
      for (int64_t i = 0; i < n; ++i) valid.append(r() % 5 != 0);
      return arrow::ArrayRef(*arrow::StructArray::try_new(fields, cols, valid.finish()));
    };
    return {arrow::field(name, arrow::struct_(fields), true), g};
  };
  // One generator runs through all eight schemas and their data, so a schema depends on everything
  // drawn before it and can't be reproduced by its number alone.
  for (int schema_no = 0; schema_no < 8; ++schema_no) {
    auto [field, gen] = make(3, "f" + std::to_string(schema_no));
    SCOPED_TRACE(field->data_type()->to_string());
    Shape shape{"generated", field, gen};
    auto file = write_shape(shape, rng, {300, 200}, 1);
    expect_round_trip(file, {{0, file.num_rows}}, 128);
    expect_round_trip(file, random_ranges(rng, file.num_rows), static_cast<uint32_t>(1 + rng() % 200));
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// A dictionary index at or past the dictionary's items, an empty dictionary, or a count of
// items whose offsets 64 bits cannot count, is corrupt.
TEST(StructuralRoundTrip, DictionaryCountsFromTheFileAreChecked) {
  // 16-byte values of four kinds: dictionary pages whose items are stored flat (fixed-size
  // binary) or as a binary block (strings).
  std::vector<std::string> kinds = {std::string(16, 'a'), std::string(16, 'b'), std::string(16, 'c'),
                                    std::string(16, 'd')};
  // The views point into `kinds`, which must not change while `v` is in use. Both files are
  // written from this one vector.
  std::vector<std::optional<std::string_view>> v;
  // 7 leaves remainder 3 when divided by 4, so the rows run a, d, c, b and repeat. Each kind
  // occurs 150 times.
  for (int i = 0; i < 600; ++i) v.push_back(kinds[(i * 7) % 4]);
  auto flat_schema = std::make_shared<const arrow::Schema>(
      arrow::Fields{arrow::field("v", arrow::fixed_size_binary(16), false)});
  const File21 flat = write21(flat_schema, {{*arrow::FixedSizeBinaryArray::from_optional(16, v)}}, 1 << 24);
  auto string_schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("v", arrow::utf8(), false)});
  const File21 strings = write21(string_schema, {{arrow::StringArray::from_optional(v)}}, 1 << 24);
  // One damaged copy of a file: the item count to put into the page description, and a piece of
  // the error text it must cause.
  struct Case {
    const char* name;
    const File21* file;
    uint64_t items;
    const char* error;
    // The binary block's header rewritten so that its values start right after it: what a
    // count whose offsets wrap to none would fit.
    bool no_offsets = false;
  };
  // Four different values need four different indices, so with a declared count of 1 some index
  // must be out of range. With 0 there is nothing an index could point to.
  const Case cases[] = {
      {"flat, no items", &flat, 0, "a dictionary of no items"},
      {"flat, fewer items than an index", &flat, 1, "dictionary index"},
      {"strings, offsets past 2^64", &strings, UINT64_MAX, "a binary block's values start at", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Checks the starting point: the page really has a dictionary, and the undamaged file reads
    // back correctly. A later error must then come from the change made below.
    ASSERT_EQ(layouts_of(*c.file), (std::set<std::string>{"dictionary"}));
    expect_round_trip(*c.file, {{0, 600}}, 256);
    // The files are shared between cases, so the column, its pages and the layout are copied,
    // changed and put back into new objects. Writing through the shared pointers would damage the
    // next case.
    auto column = std::make_shared<ColumnInfo>(*c.file->columns[0]);
    auto pages = *column->page_infos;
    auto layout = pages[0].encoding.structural();
    layout.mutable_mini_block_layout()->set_num_dictionary_items(c.items);
    pages[0].encoding = PageEncoding::Structural(layout);
    column->page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(pages));
    File21 bad = *c.file;
    bad.columns = {column};
    if (c.no_offsets) {
      const auto [pos, size] = column->page_infos->at(0).buffer_offsets_and_sizes.at(2);
      const uint8_t header[] = {32, 0, 0, 0, 0, 9, 0, 0, 0};
      // The header must fit into the buffer, or the copy would overwrite bytes that belong to
      // something else.
      ASSERT_GE(size, sizeof header);
      std::copy(std::begin(header), std::end(header), bad.image.bytes.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    auto r = read21(bad, RowRequest::ranges({{0, 600}}), 100);
    ASSERT_FALSE(r.has_value());
    // Checking the text as well as the failure makes sure that the read stopped for the intended
    // reason.
    EXPECT_NE(r.error().to_string().find(c.error), std::string::npos) << r.error().to_string();
  }
}

// A batch whose rows hold no item of a dictionary page still decodes to the item type.
TEST(StructuralRoundTrip, DictionaryPageBatchWithoutItems) {
  auto item = arrow::field("item", arrow::utf8(), true);
  // 100 empty lists come first, followed by 500 lists of three words: 600 rows and 1500 items.
  std::vector<std::optional<int64_t>> lens(100, 0);
  std::vector<std::optional<std::string_view>> words;
  const std::vector<std::string> kinds = {"alpha", "beta", "gamma", "delta"};
  for (int i = 0; i < 500; ++i) {
    lens.push_back(3);
    for (int k = 0; k < 3; ++k) words.push_back(kinds[(i + k) % 4]);
  }
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("l", arrow::list(item), false)});
  auto file = write21(schema, {{make_list<int32_t>(item, lens, arrow::StringArray::from_optional(words))}}, 1 << 24);
  ASSERT_EQ(layouts_of(file), (std::set<std::string>{"dictionary"}));
  // Rows 0 to 49 are all empty lists, so none of these batches holds an item.
  expect_round_trip(file, {{0, 50}}, 16);
  // With batches of 7, rows 90 to 96 have no items, and rows 97 to 103 mix empty lists with the
  // first ones that hold words.
  expect_round_trip(file, {{90, 110}, {590, 600}}, 7);
}

// Damaged page bytes and page descriptions end in batches or an error, never a crash.
TEST(StructuralRoundTrip, CorruptPagesFailCleanly) {
  Rng rng(77);
  auto all = shapes();
  arrow::Fields fields;
  // All shapes go into one file as columns c0, c1 and so on, because their own fields are all
  // named "v". Nullability and metadata are carried over, as the "packed" mark of the packed
  // struct lives in the metadata.
  for (size_t i = 0; i < all.size(); ++i)
    fields.push_back(arrow::field("c" + std::to_string(i), all[i].field->data_type(), all[i].field->is_nullable(),
                                  all[i].field->metadata()));
  auto schema = std::make_shared<const arrow::Schema>(fields);
  std::vector<std::vector<arrow::ArrayRef>> batches;
  for (int64_t n : {40, 25}) {
    std::vector<arrow::ArrayRef> b;
    for (const auto& s : all) b.push_back(s.gen(rng, n));
    batches.push_back(std::move(b));
  }
  const File21 file = write21(schema, batches, 1);
  // The undamaged file must read back first, so that the errors counted below can be put down to
  // the damage.
  expect_round_trip(file, {{0, file.num_rows}}, 16);
  int failed = 0, named = 0, with_column = 0;
  for (int round = 0; round < 300; ++round) {
    // Each round starts from the intact file and changes one page of one column, so damage never
    // adds up between rounds.
    File21 bad = file;
    const auto ci = rng() % bad.columns.size();
    auto column = std::make_shared<ColumnInfo>(*bad.columns[ci]);
    auto pages = *column->page_infos;
    auto& page = pages[rng() % pages.size()];
    switch (rng() % 3) {
      case 0: {  // bytes of one of the page's buffers
        // A page without buffers, or an empty buffer, leaves this round undamaged. The read may
        // then succeed, which the test accepts.
        if (page.buffer_offsets_and_sizes.empty()) break;
        const auto [pos, size] = page.buffer_offsets_and_sizes[rng() % page.buffer_offsets_and_sizes.size()];
        if (size == 0) break;
        // The mask is 1 to 255, never 0, so every single XOR changes its byte.
        for (int k = 0; k < 3; ++k) bad.image.bytes[pos + rng() % size] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
      }
      case 1: {  // a field of the page description
        auto layout = page.encoding.structural();
        // One draw in four may be any 64-bit number; the rest are 0 to 69, close to the real
        // counts of a file with 65 rows. Setters of 32-bit fields keep only the low half.
        const uint64_t v = rng() % 4 == 0 ? rng() : rng() % 70;
        if (layout.has_mini_block_layout()) {
          auto* m = layout.mutable_mini_block_layout();
          switch (rng() % 6) {
            case 0: m->set_num_items(v); break;
            case 1: m->set_num_buffers(v); break;
            case 2: m->set_repetition_index_depth(static_cast<uint32_t>(v)); break;
            case 3: m->set_num_dictionary_items(v); break;
            case 4: if (m->layers_size()) m->set_layers(0, static_cast<::vimra::encodings21::RepDefLayer>(v % 8)); break;
            default: m->mutable_value_compression()->mutable_flat()->set_bits_per_value(v); break;
          }
        } else if (layout.has_full_zip_layout()) {
          auto* z = layout.mutable_full_zip_layout();
          switch (rng() % 5) {
            case 0: z->set_bits_rep(static_cast<uint32_t>(v)); break;
            case 1: z->set_bits_def(static_cast<uint32_t>(v)); break;
            case 2: z->set_bits_per_offset(static_cast<uint32_t>(v)); break;
            case 3: if (z->layers_size()) z->set_layers(0, static_cast<::vimra::encodings21::RepDefLayer>(v % 8)); break;
            default: z->set_num_items(static_cast<uint32_t>(v)); break;
          }
        } else if (layout.has_all_null_layout() && layout.all_null_layout().layers_size()) {
          layout.mutable_all_null_layout()->set_layers(0, static_cast<::vimra::encodings21::RepDefLayer>(v % 8));
        }
        // `layout` is a copy, so the change takes effect only once it is put back into the page.
        page.encoding = PageEncoding::Structural(std::move(layout));
        break;
      }
      default: {  // rows, buffer positions and sizes
        const auto k = rng() % 3;
        // The real pages come from batches of 40 and 25 rows, so 0 to 99 gives counts both below
        // and above the true one.
        if (k == 0) page.num_rows = rng() % 4 == 0 ? rng() : rng() % 100;
        if (k > 0 && !page.buffer_offsets_and_sizes.empty()) {
          // k = 1 changes the position and k = 2 the size. The smaller draws reach up to 9 bytes
          // past the end of the image, so they fall just inside or just outside it.
          auto& b = page.buffer_offsets_and_sizes[rng() % page.buffer_offsets_and_sizes.size()];
          (k == 1 ? b.first : b.second) = rng() % 2 ? rng() : rng() % (bad.image.bytes.size() + 10);
        }
        break;
      }
    }
    column->page_infos = std::make_shared<const std::vector<PageInfo>>(std::move(pages));
    bad.columns[ci] = column;
    // The ranges are drawn from the true row count, so the request itself is valid. Rows that do
    // come back are not compared, since damaged bytes can decode to other values.
    auto r = read21(bad, RowRequest::ranges(random_ranges(rng, file.num_rows)), static_cast<uint32_t>(1 + rng() % 40));
    failed += !r.has_value();
    // Whatever found the damage names the file it found it in (and the column, where known).
    if (!r.has_value() && r.error().to_string().find("Encountered corrupt file") != std::string::npos) {
      ++named;
      // An error that speaks of a corrupt file must also name it. Other kinds of error are counted
      // as failed but not checked further.
      EXPECT_NE(r.error().to_string().find("Encountered corrupt file image.vimra: "), std::string::npos)
          << r.error();
      with_column += r.error().to_string().find("image.vimra: column ") != std::string::npos;
    }
  }
  // Without these three checks the loop would also pass if no damage were ever noticed or no error
  // carried the file or column name.
  EXPECT_GT(failed, 0);
  EXPECT_GT(named, 0);
  EXPECT_GT(with_column, 0);
}

// 32-bit offsets cannot join values past 2^31 - 1 bytes; the check comes before any copy.
TEST(DataBlockBuilderLimits, ThirtyTwoBitValuesPastTheLimitAskForLargeTypes) {
  // 2^31 bytes, one more than the largest 32-bit offset, so the single value of 2^31 - 1 bytes
  // lies inside the mapping.
  const size_t len = size_t{1} << 31;
  // An anonymous mapping without reserved swap takes up address space, but no memory until its
  // pages are touched. The test can thus offer a 2 GiB value cheaply, as long as the builder
  // refuses it before reading it.
  void* p = mmap(nullptr, len, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // Unmaps the region when the last reference is gone. The buffer made from `p` is given this
  // owner, so the mapping lasts as long as either needs it.
  auto owner = std::shared_ptr<void>(p, [len](void* q) { munmap(q, len); });
  // One value, from 0 to 2^31 - 1. On its own it still fits 32-bit offsets; only joining it to
  // another value goes past the limit.
  std::vector<int32_t> offsets = {0, std::numeric_limits<int32_t>::max()};
  std::vector<uint8_t> ob(8);
  std::memcpy(ob.data(), offsets.data(), 8);
  DataBlock big(VariableWidthBlock{VimraBuffer::borrowed(arrow::Buffer::from_foreign(p, static_cast<int64_t>(len), owner)),
                                   VimraBuffer::owned(ob), 32, 1, BlockInfo()});
  std::vector<int32_t> one = {0, 1};
  std::vector<uint8_t> ob1(8);
  std::memcpy(ob1.data(), one.data(), 8);
  DataBlock small(VariableWidthBlock{VimraBuffer::owned({'x'}), VimraBuffer::owned(ob1), 32, 1, BlockInfo()});
  DataBlockBuilder b(testing::image_file(), 0);
  // The one-byte value goes in first, so the next append would end at 1 + (2^31 - 1) = 2^31, one
  // past what a 32-bit offset can hold.
  ASSERT_TRUE(b.append(small, 0, 1).has_value());
  auto st = b.append(big, 0, 1);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(st.error().to_string().find("large container type is required"), std::string::npos);
}

}  // namespace
}  // namespace vimra::encoding
