/*
 * Encodes small columns through the field encoders into an in-memory image, decodes them through
 * create_decode_stream and compares the rows that come back with the arrays that went in.
 * sample_file and list_file build the two large inputs; write_file adds the column numbering to
 * what the fixture wrote, read_all pulls the batches, and expect_rows checks them against the
 * wanted file rows. Tests that need failures, gates or damage alter copies of the column infos or
 * wrap the image's I/O, and drive the stream by hand where read_all would stop at the first error.
 * Some later tests call the priority, struct and list scheduling pieces directly, with numbers
 * small enough to follow.
 */
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <future>
#include <mutex>
#include <thread>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/compute/concat.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/primitive_array.h"
#include <functional>
#include "platform/arrow/struct_array.h"
#include "platform/rt/window.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-encoding/decode_scheduling.h"
#include "vimra-core/warnings.h"
#include "vimra-encoding/v2_0/list_field.h"
#include "vimra-encoding/tests/decode_fixture.h"

namespace vimra::encoding {
namespace {

using testing::ImageBuilder;
using testing::RecordingIo;

// A format 2.0 file image written by the field encoders, and the column infos a reader
// would make from its metadata.
using testing::WrittenFile;

// Numbers the columns depth first, a parent before its children, and appends one entry per field
// visited. `next` is a reference so that the count carries on after a nested field: with a, b, c
// and then a struct s of x and y, s gets 3, x gets 4, y gets 5 and the field after s gets 6. The
// order must match the one in which the encoders number their columns, or a field would read
// another field's pages.
void preorder_indices(const arrow::Fields& fields, uint32_t& next, std::vector<uint32_t>& out) {
  for (const auto& f : fields) {
    out.push_back(next++);
    // A packed struct is one column; its children take no entries.
    const auto id = f->data_type()->id();
    // The presence of the key decides, not its value. Descending into a packed struct would push
    // entries for columns that were not written and shift the numbers of the fields after it.
    if (id == arrow::TypeId::Struct && !f->metadata().contains("packed"))
      preorder_indices(f->data_type()->fields(), next, out);
    // Both list widths have an offsets column followed by their items, so the item field is
    // numbered next and may itself be nested. A fixed-size list is not descended into: its items
    // share its single column.
    if (id == arrow::TypeId::List || id == arrow::TypeId::LargeList)
      preorder_indices({f->data_type()->field()}, next, out);
  }
}

// Writes `batches` with the 2.0 strategy and fills in the column numbering that write_columns
// leaves empty. A smaller `cache_bytes` cuts pages sooner, which is how tests get pages that break
// at different rows in columns of different widths.
WrittenFile write_file(arrow::SchemaRef schema, const std::vector<std::vector<arrow::ArrayRef>>& batches,
                       uint64_t cache_bytes) {
  WrittenFile file =
      testing::write_columns(CoreFieldEncodingStrategy::for_v2_0(), std::move(schema), batches, cache_bytes);
  // `schema` was moved into the call above, so the numbering walks the reference that the file
  // kept.
  uint32_t next = 0;
  preorder_indices(file.schema->fields(), next, file.column_indices);
  return file;
}

// Gives the batches of a read, or its first error, in which case the batches before it are dropped
// too. With a null `io` the bytes come from the file's own image.
Result<std::vector<arrow::RecordBatch>> read_all(const WrittenFile& file, RowRequest rows, uint32_t batch_size,
                                                 EncodingsIoRef io = nullptr) {
  return testing::read_columns(file, std::move(rows), batch_size, std::move(io));
}

// The batches hold exactly the rows `want`, in order.
void expect_rows(const WrittenFile& file, const std::vector<arrow::RecordBatch>& batches,
                 const std::vector<uint64_t>& want) {
  // `k` runs on across batches, so a row is compared with want[k] wherever the batch cuts fall.
  // The comparison goes one row at a time because `want` may skip or repeat rows, which no single
  // slice of the expected column could show.
  size_t k = 0;
  for (const auto& b : batches) {
    ASSERT_EQ(b.num_columns(), file.expected.size());
    for (int64_t r = 0; r < b.num_rows(); ++r, ++k) {
      // A surplus row stops here, before want[k] is read past its end; missing rows show in the
      // count after the loops. The ASSERTs return from this helper alone, so a caller goes on
      // after a mismatch.
      ASSERT_LT(k, want.size());
      for (size_t c = 0; c < file.expected.size(); ++c) {
        auto have = b.column(c)->slice(r, 1);
        auto expect = file.expected[c]->slice(static_cast<int64_t>(want[k]), 1);
        ASSERT_TRUE(expect->equals(*have)) << "row " << want[k] << " column " << c;
      }
    }
  }
  EXPECT_EQ(k, want.size());
}

// Spells half-open ranges out as row numbers: {3, 5} gives 3 and 4. An empty or reversed range
// adds nothing, which is also how the reader is expected to treat it.
std::vector<uint64_t> rows_of(const std::vector<RowRange>& ranges) {
  std::vector<uint64_t> out;
  for (const auto& r : ranges)
    for (uint64_t i = r.start; i < r.end; ++i) out.push_back(i);
  return out;
}

// Columns whose pages break at different rows, a nested struct, nulls of every kind.
WrittenFile sample_file(uint64_t cache_bytes = 600) {
  // Children of fixed width without nulls, the last a pair of uint16, so the values of one packed
  // row take 4 + 8 + 2 * 2 = 16 bytes.
  auto packed = arrow::Fields{arrow::field("pi", arrow::int32(), false), arrow::field("pf", arrow::float64(), false),
                              arrow::field("pl", arrow::fixed_size_list(arrow::field("item", arrow::uint16(), false), 2), false)};
  auto inner = arrow::Fields{arrow::field("x", arrow::int64(), true), arrow::field("y", arrow::uint8(), true)};
  // Twelve fields make fourteen columns: s takes a header column, 3, before x and y, and the other
  // fields take one each. Tests address columns by these positions, some counting from the back
  // (blob last, f before it, then p and d), so a field added or moved here changes what they look
  // at.
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::float32(), true),
      arrow::field("c", arrow::boolean(), true), arrow::field("s", arrow::struct_(inner), true),
      arrow::field("n", arrow::int16(), true), arrow::field("t", arrow::utf8(), true),
      arrow::field("z", arrow::large_binary(), true, {{"vimra-encoding:compression", "zstd"}}),
      arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 768), true),
      arrow::field("d", arrow::utf8(), true), arrow::field("p", arrow::struct_(packed), false, {{"packed", "true"}}),
      arrow::field("f", arrow::utf8(), true, {{"vimra-encoding:compression", "fsst"}}),
      arrow::field("blob", arrow::large_binary(), true, {{"vimra-encoding:blob", "true"}})});
  std::vector<std::vector<arrow::ArrayRef>> batches;
  uint64_t row = 0;
  // The batches end at rows 700, 701, 1000 and 1500. `row` counts file rows across them; after the
  // inner loop it stands at the batch's end, which is why the later loops work from row - len.
  for (int64_t len : {700, 1, 299, 500}) {
    std::vector<std::optional<int32_t>> a;
    std::vector<float> b;
    std::vector<std::optional<bool>> c;
    std::vector<int64_t> x;
    std::vector<std::optional<uint8_t>> y;
    std::vector<std::string> text_store, blob_store;
    for (int64_t i = 0; i < len; ++i, ++row) {
      a.push_back(row % 11 == 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(row * 3)));
      b.push_back(static_cast<float>(row) / 4);
      c.push_back(row % 4 == 1 ? std::nullopt : std::optional<bool>(row % 3 == 0));
      // The shift puts values beyond 32 bits from row 1 on (1 << 33 is 8589934592), so a reader
      // that kept just the low half would be caught.
      x.push_back(static_cast<int64_t>(row) << 33);
      // Nulls come from the one-row batch alone, file row 700; elsewhere the value is the row
      // modulo 256.
      y.push_back(len == 1 ? std::nullopt : std::optional<uint8_t>(static_cast<uint8_t>(row)));
      // Distinct strings, so pages stay plain binary; some empty, some null.
      text_store.push_back(row % 9 == 4 ? std::string() : "row-" + std::to_string(row) + std::string(row % 13, 'x'));
      // Not empty in any row, as the digits follow the row % 5 leading bytes, and those bytes need
      // not be text: row 201 gives the byte 201 and then "1407".
      blob_store.push_back(std::string(row % 5, static_cast<char>(row)) + std::to_string(row * 7));
    }
    std::vector<float> v(static_cast<size_t>(len) * 768);
    // row - len is the batch's first file row, so an item's value is its index in the whole
    // column. The largest, below 1500 * 768 = 1152000, is under 2^24 and therefore exact in a
    // float: no two items are equal.
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(row - len) * 768 + static_cast<float>(i);
    arrow::NullBufferBuilder v_valid;
    // The rule counts file rows rather than batch rows: row 5 is null, and so is row 702, the
    // second row of the third batch.
    for (int64_t i = 0; i < len; ++i) v_valid.append((row - len + i) % 17 != 5);
    auto vectors = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), 768,
                                                      arrow::Float32Array::from_vector(v),
                                                      v_valid.finish());
    EXPECT_TRUE(vectors.has_value());
    // The empty string is a value of its own here, so a page dictionary must keep it apart from
    // the null rows.
    static const char* kinds[] = {"pdf", "text/plain", "", "image/png"};
    std::vector<int32_t> pi;
    std::vector<double> pf;
    std::vector<uint16_t> pl;
    for (int64_t i = 0; i < len; ++i) {
      // The file row again: at i = 0 of the second batch `row` is 701 and `len` is 1, so r is 700.
      const auto r = static_cast<int64_t>(row) - len + i;
      pi.push_back(static_cast<int32_t>(-r));
      pf.push_back(static_cast<double>(r) * 1.5);
      pl.push_back(static_cast<uint16_t>(r));
      pl.push_back(static_cast<uint16_t>(r * 3));
    }
    auto pls = arrow::FixedSizeListArray::try_new(packed[2]->data_type()->field(), 2, arrow::UInt16Array::from_vector(pl),
                                                  std::nullopt);
    EXPECT_TRUE(pls.has_value());
    auto ps = arrow::StructArray::try_new(packed, {arrow::Int32Array::from_vector(pi), arrow::Float64Array::from_vector(pf),
                                                   *pls}, std::nullopt);
    EXPECT_TRUE(ps.has_value()) << ps.error().to_string();
    // Views into text_store and blob_store, which were filled completely before this point; a
    // push_back after it could move the strings and leave the views dangling.
    std::vector<std::optional<std::string_view>> t, z, d;
    for (size_t i = 0; i < text_store.size(); ++i) {
      const uint64_t r = row - text_store.size() + i;
      // A null wins over an empty text: row 58 is 4 modulo 9 and 2 modulo 7, so its empty string
      // is replaced by a null.
      t.push_back(r % 7 == 2 ? std::nullopt : std::optional<std::string_view>(text_store[i]));
      z.push_back(r % 10 == 0 ? std::nullopt : std::optional<std::string_view>(blob_store[i]));
      // Few distinct values: written as a page dictionary.
      d.push_back(r % 6 == 5 ? std::nullopt : std::optional<std::string_view>(kinds[r % 4]));
    }
    auto s = arrow::StructArray::try_new(inner, {arrow::Int64Array::from_vector(x), arrow::UInt8Array::from_optional(y)},
                                         std::nullopt);
    EXPECT_TRUE(s.has_value());
    // f gets the same strings as t, and blob the same bytes as z. Apart from their names these
    // fields differ in metadata alone, so the same values pass through different ways of storing
    // them.
    batches.push_back({arrow::Int32Array::from_optional(a), arrow::Float32Array::from_vector(b),
                       arrow::BooleanArray::from_optional(c), *s, arrow::new_null_array(arrow::int16(), len),
                       arrow::StringArray::from_optional(t), arrow::LargeBinaryArray::from_optional(z), *vectors,
                       arrow::StringArray::from_optional(d), *ps, arrow::StringArray::from_optional(t),
                       arrow::LargeBinaryArray::from_optional(z)});
  }
  return write_file(schema, batches, cache_bytes);
}

// Reads three requests at three batch sizes. The encoding checks come first so that a change in
// how the writer picks encodings fails here rather than leaving a decoder untested.
TEST(DecodeStreamTest, RoundTripsByRangesAndIndicesInEveryBatchSize) {
  auto file = sample_file();
  ASSERT_GT(file.columns[0]->page_infos->size(), 2u) << "the fixture should cut several pages";
  auto encoding_of = [&](size_t column) -> const pb::ArrayEncoding& {
    return file.columns[column]->page_infos->front().encoding.v2_0_encoding();
  };
  // Counted from the back of the fourteen columns: 1 is blob, 2 is f, 3 is p, 4 is d and 7 is t.
  // For the page encodings it is the first page that is looked at.
  ASSERT_TRUE(file.columns.back()->encoding.has_blob());
  ASSERT_TRUE(encoding_of(file.columns.size() - 2).has_fsst()) << encoding_of(file.columns.size() - 2).ShortDebugString();
  ASSERT_TRUE(encoding_of(file.columns.size() - 3).has_packed_struct());
  ASSERT_TRUE(encoding_of(file.columns.size() - 4).has_dictionary()) << encoding_of(file.columns.size() - 4).ShortDebugString();
  ASSERT_TRUE(encoding_of(file.columns.size() - 7).has_binary()) << encoding_of(file.columns.size() - 7).ShortDebugString();
  const uint64_t total = 1500;
  struct Case {
    const char* name;
    RowRequest request;
    std::vector<uint64_t> rows;
  };
  std::vector<Case> cases;
  cases.push_back({"all", RowRequest::ranges({{0, total}}), rows_of({{0, total}})});
  // {10, 10} asks for no row and must leave neither a gap nor an empty batch; {650, 1010} runs
  // over the write batches' ends at 700, 701 and 1000.
  cases.push_back({"ranges with an empty one", RowRequest::ranges({{3, 10}, {10, 10}, {650, 1010}, {1499, 1500}}),
                   rows_of({{3, 10}, {650, 1010}, {1499, 1500}})});
  // Ascending with a repeat: row 701 is asked for twice and must come back twice. 699 and 701 lie
  // on either side of the one-row batch at 700.
  std::vector<uint64_t> idx = {0, 2, 3, 4, 9, 699, 700, 701, 701, 1200, 1499};
  cases.push_back({"indices with a repeat", RowRequest::indices(idx), idx});
  for (const auto& c : cases) {
    for (uint32_t batch_size : {1u, 7u, 1024u}) {
      SCOPED_TRACE(std::string(c.name) + ", batch " + std::to_string(batch_size));
      auto batches = read_all(file, c.request, batch_size);
      ASSERT_TRUE(batches.has_value()) << batches.error();
      // Batches before the last are full, whatever ranges or pages they span: the 368 rows of the
      // second case at 7 a batch make 52 full ones and one of 4. The bound is written i + 1 < size
      // so that an empty result does not wrap below zero.
      for (size_t i = 0; i + 1 < batches->size(); ++i)
        EXPECT_EQ((*batches)[i].num_rows(), static_cast<int64_t>(batch_size));
      expect_rows(file, *batches, c.rows);
    }
  }
}

// A root of more columns than its per-call lists keep on the stack (16), of two widths so
// that their pages end at different rows: each read waits on and schedules its lagging
// columns in turn, by ranges and by indices, as a root of few columns does.
TEST(DecodeStreamTest, RootsOfManyColumnsReadBackAcrossTheirPages) {
  arrow::Fields fields;
  for (int c = 0; c < 20; ++c)
    fields.push_back(arrow::field("c" + std::to_string(c), c % 2 == 0 ? arrow::int32() : arrow::int64(), true));
  auto schema = std::make_shared<arrow::Schema>(fields);
  std::vector<std::vector<arrow::ArrayRef>> batches;
  for (int64_t at = 0; at < 900; at += 300) {
    std::vector<arrow::ArrayRef> columns;
    for (int c = 0; c < 20; ++c) {
      std::vector<std::optional<int64_t>> v;
      // Nulls sit on a diagonal, so columns c and c + 11 share their null rows and the others
      // differ. r * 20 + c is unique to its cell, so a value read from the wrong column or row
      // cannot match.
      for (int64_t r = at; r < at + 300; ++r) v.push_back(r % 11 == c % 11 ? std::nullopt : std::optional(r * 20 + c));
      if (c % 2 == 0) {
        // The range constructor converts the optionals one by one and keeps the empty ones empty;
        // the largest value, 899 * 20 + 18, fits an int32 easily.
        std::vector<std::optional<int32_t>> narrow(v.begin(), v.end());
        columns.push_back(arrow::Int32Array::from_optional(narrow));
      } else {
        columns.push_back(arrow::Int64Array::from_optional(v));
      }
    }
    batches.push_back(std::move(columns));
  }
  auto file = write_file(schema, batches, 1500);
  ASSERT_GT(file.columns[0]->page_infos->size(), 1u) << "the fixture should cut several pages";
  // 299, 300 and 301 straddle the end of the first write batch, and 450 is asked for twice.
  const std::vector<uint64_t> idx = {0, 1, 299, 300, 301, 450, 450, 899};
  for (uint32_t batch_size : {7u, 1024u}) {
    SCOPED_TRACE("batch " + std::to_string(batch_size));
    auto ranged = read_all(file, RowRequest::ranges({{0, 900}}), batch_size);
    ASSERT_TRUE(ranged.has_value()) << ranged.error();
    expect_rows(file, *ranged, rows_of({{0, 900}}));
    auto taken = read_all(file, RowRequest::indices(idx), batch_size);
    ASSERT_TRUE(taken.has_value()) << taken.error();
    expect_rows(file, *taken, idx);
  }
}

// An empty range, a reversed one and an empty index list all mean no rows: the stream ends at once
// with success, not with a failed item or a batch of no rows.
TEST(DecodeStreamTest, EmptyRequestsGiveNoBatches) {
  auto file = sample_file();
  for (auto req : {RowRequest::ranges({{0, 0}, {5, 5}}), RowRequest::ranges({{7, 3}}), RowRequest::indices({})}) {
    auto batches = read_all(file, req, 8);
    ASSERT_TRUE(batches.has_value());
    EXPECT_TRUE(batches->empty());
  }
}

// Holds all reads at a gate to see what scheduling asks for before any data arrives, then opens
// the gate from a second thread and drains the stream.
TEST(DecodeStreamTest, AllReadsGoOutBeforeAnyCompletesAtTopLevelPriorities) {
  auto file = sample_file();
  auto io = std::make_shared<RecordingIo>(file.image.io(), /*gate=*/true);
  const size_t threads_before = rt::TaskPool::global().threads();
  DecodeSettings settings{io, 100, {false}};
  auto stream = create_decode_stream(file.columns, RowRequest::ranges({{0, 1500}}), file.column_indices, file.schema,
                                     settings);
  // Every page of the read is requested while nothing has completed.
  size_t expected_pages = 0;
  // Struct headers and all-null pages are left out of the count as pages that need no read. The
  // total serves as a lower bound, since a page may send more than one request.
  for (const auto& c : file.columns)
    for (const auto& p : *c->page_infos)
      if (!p.encoding.v2_0_encoding().has_struct_() && !p.encoding.v2_0_encoding().nullable().has_all_nulls())
        ++expected_pages;
  // The scheduling task never waits on a read: its requests stop coming while all are held.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  size_t seen = 0;
  // Scheduling goes on in the background and gives no signal when it has sent its last request, so
  // the loop waits for silence: about 100 checks of 2 ms, some 200 ms, in which the held count has
  // not changed. The deadline bounds the wait if requests keep coming.
  for (int quiet = 0; quiet < 100 && std::chrono::steady_clock::now() < deadline; ++quiet) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    if (io->held() != seen) {
      seen = io->held();
      quiet = 0;
    }
  }
  ASSERT_GE(io->held(), expected_pages);
  EXPECT_EQ(io->held(), io->requests().size()) << "every read went out before any completed";
  // Pages waiting on their reads hold no thread.
  EXPECT_LT(rt::TaskPool::global().threads(), threads_before + 8) << io->held() << " reads held";
  // Priorities are the top-level rows the reads serve, and never decrease along the pass.
  uint64_t last = 0;
  // Requests are recorded in the order they were sent, so a falling priority would show that the
  // pass had gone back to earlier rows.
  for (const auto& r : io->requests()) {
    EXPECT_GE(r.priority, last);
    EXPECT_LT(r.priority, 1500u);
    last = r.priority;
  }
  // Without this, priorities that were all 0 would satisfy the loop above.
  EXPECT_GT(last, 0u);
  // Binary pages send their bytes reads once their indices are in: keep opening the gate.
  std::atomic<bool> done{false};
  // One release is not enough: a request sent after it is held in its turn. The loop goes on until
  // the last task has returned, so a late read is still answered and the stream does not hang on
  // it.
  std::thread opener([&] {
    while (!done) {
      io->release();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  auto out = rt::collect(*stream);
  ASSERT_TRUE(out.has_value());
  uint64_t rows = 0;
  for (auto& t : *out) {
    auto b = t.task();
    ASSERT_TRUE(b.has_value()) << b.error();
    rows += b->num_rows();
  }
  // Set before the join, or the opener would not leave its loop.
  done = true;
  opener.join();
  EXPECT_EQ(rows, 1500u);
}

// Watches RecordingIo's taken count around the first next(): completing the reads must leave it at
// 0, and one small batch must raise it, though not to the number of reads.
TEST(DecodeStreamTest, LoadedPagesKeepTheirBytesUntilABatchNeedsThem) {
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::float64(), false)});
  std::vector<std::vector<arrow::ArrayRef>> batches;
  for (int k = 0; k < 4; ++k) {
    std::vector<std::optional<int32_t>> a(500);
    std::vector<double> b(500);
    for (int i = 0; i < 500; ++i) {
      a[i] = i % 3 ? std::optional<int32_t>(i) : std::nullopt;
      b[i] = i * 0.5;
    }
    batches.push_back({arrow::Int32Array::from_optional(a), arrow::Float64Array::from_vector(b)});
  }
  // 500 rows are 2000 bytes of a and 4000 of b, both past the budget of 1000, so neither column
  // ends up as a single page.
  auto file = write_file(schema, batches, 1000);
  auto io = std::make_shared<RecordingIo>(file.image.io(), /*gate=*/true);
  DecodeSettings settings{io, 10, {false}};
  auto stream = create_decode_stream(file.columns, RowRequest::ranges({{0, 2000}}), file.column_indices, file.schema,
                                     settings);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Four held requests show that the pass is under way; the pause after the loop gives the
  // remaining ones time to arrive, since release() completes just those held at that moment.
  while (io->held() < 4 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Counted before the release, as the upper bound for the check after the first batch.
  const size_t reads = io->requests().size();
  io->release();
  // Leaves time for a reader that took the bytes as soon as they arrived to show itself.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(io->taken(), 0u) << "complete reads stay with their pages until a batch needs them";
  auto first = stream->next();
  ASSERT_TRUE(first.has_value() && first->has_value());
  EXPECT_GT(io->taken(), 0u);
  EXPECT_LT(io->taken(), reads) << "the first batch of 10 rows takes only its own pages' bytes";
  auto b = (*first)->task();
  ASSERT_TRUE(b.has_value()) << b.error();
  EXPECT_EQ(b->num_rows(), 10);
}

// Reads a dictionary column without its first and last row and checks the keys as well as the
// nulls, so a reader that decoded to plain strings or renumbered the items would fail.
TEST(DecodeStreamTest, ArrowDictionaryColumnsStayDictionaryEncoded) {
  auto type = arrow::dictionary(arrow::uint8(), arrow::utf8());
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("k", type, true)});
  std::vector<std::vector<arrow::ArrayRef>> batches;
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> keys(300);
    // Batch k starts its cycle at key k, so the three batches differ at the same offset.
    for (int i = 0; i < 300; ++i) keys[i] = static_cast<uint8_t>((i + k) % 4);
    // Key 3 points at a null value: the stored form's way of writing a null row.
    auto d = arrow::DictionaryArray::try_new(arrow::UInt8Array::from_vector(keys),
                                             arrow::StringArray::from_optional({"red", "green", "blue", std::nullopt}));
    ASSERT_TRUE(d.has_value());
    batches.push_back({*d});
  }
  auto file = write_file(schema, batches, 100000);
  for (uint32_t batch_size : {7u, 1024u}) {
    auto out = read_all(file, RowRequest::ranges({{1, 899}}), batch_size);
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ((*out)[0].column(0)->data_type()->id(), arrow::TypeId::Dictionary);
    uint64_t row = 1;
    for (const auto& b : *out) {
      const auto& keys = static_cast<const arrow::DictionaryArray&>(*b.column(0)).keys();
      const auto& arr = *b.column(0);
      for (int64_t i = 0; i < arr.length(); ++i, ++row) {
        const uint8_t key = static_cast<const arrow::UInt8Array&>(*keys).value(i);
        // row % 300 is the offset in the write batch and row / 300 the batch number: row 601 gives
        // 1 + 2 = 3, a null row.
        EXPECT_EQ(key, (row % 300 + row / 300) % 4) << "row " << row;
        EXPECT_EQ(arr.is_null(i), key == 3) << "null rows show in the keys";
      }
    }
    // The range {1, 899} holds 898 rows, so counting from 1 ends at 899.
    EXPECT_EQ(row, 899u);
  }
}

// A null row of a dictionary column is stored as a key of a null item; when that item's
// index does not fit the key type, the stored keys are wider than the column's and read back
// as null keys of the column's own type.
TEST(DecodeStreamTest, DictionaryNullRowsBeyondTheKeyTypeReadBack) {
  // The null item is numbered after the real ones: with 128 items its index is 128, past int8's
  // 127, and with 256 items it is 256, past uint8's 255. With 100 items it fits, which covers the
  // ordinary path in the same way.
  struct Case {
    arrow::DataTypeRef key_type;
    int items;
  } cases[] = {{arrow::int8(), 128}, {arrow::uint8(), 256}, {arrow::int8(), 100}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key_type->to_string() + " " + std::to_string(c.items));
    auto type = arrow::dictionary(c.key_type, arrow::utf8());
    auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("k", type, true)});
    // Every item once, a null row after every tenth row.
    std::vector<std::optional<int64_t>> rows;
    // 128 items make 140 rows, 12 of them null; 256 items make 281 rows and 100 items make 110.
    for (int i = 0; i < c.items; ++i) {
      rows.push_back(i);
      if (i % 10 == 9) rows.push_back(std::nullopt);
    }
    // Keys are laid down as raw bytes because their type varies by case. Both key types are one
    // byte wide, so writing a single byte per row fills the whole key.
    std::vector<uint8_t> key_bytes(rows.size() * c.key_type->byte_width().value());
    std::vector<bool> valid;
    for (size_t r = 0; r < rows.size(); ++r) {
      // A null row gets key 0, which names a real item; the validity bitmap alone marks the row as
      // null.
      key_bytes[r * c.key_type->byte_width().value()] = static_cast<uint8_t>(rows[r].value_or(0));
      valid.push_back(rows[r].has_value());
    }
    // std::vector<bool> packs its bits and has no array of bool to point at, so the flags are
    // copied into one for from_bools.
    std::unique_ptr<bool[]> flags(new bool[valid.size()]);
    for (size_t r = 0; r < valid.size(); ++r) flags[r] = valid[r];
    arrow::ArrayData kd;
    kd.type = c.key_type;
    kd.length = static_cast<int64_t>(rows.size());
    kd.buffers.push_back(arrow::Buffer::from_vector(std::move(key_bytes)));
    kd.nulls = arrow::NullBuffer(arrow::BooleanBuffer::from_bools({flags.get(), valid.size()}));
    std::vector<std::string> items(c.items);
    for (int i = 0; i < c.items; ++i) items[i] = "item-" + std::to_string(i);
    auto d = arrow::DictionaryArray::try_new(arrow::make_array(std::move(kd)), arrow::StringArray::from_strings(items));
    ASSERT_TRUE(d.has_value());
    auto file = write_file(schema, {{*d}}, 1 << 20);
    for (uint32_t batch_size : {7u, 1024u}) {
      auto out = read_all(file, RowRequest::ranges({{0, rows.size()}}), batch_size);
      ASSERT_TRUE(out.has_value()) << out.error();
      size_t r = 0;
      for (const auto& batch : *out) {
        // Wider stored keys must not show in the result: the batch has the column's own key type
        // in all three cases.
        ASSERT_TRUE(arrow::type_equals(batch.column(0)->data_type(), type));
        const auto& dict = static_cast<const arrow::DictionaryArray&>(*batch.column(0));
        const auto& values = static_cast<const arrow::StringArray&>(*dict.values());
        for (int64_t i = 0; i < dict.length(); ++i, ++r) {
          ASSERT_LT(r, rows.size());
          ASSERT_EQ(dict.is_null(i), !rows[r].has_value()) << "row " << r;
          // The key of a null row says nothing, so items are compared for valid rows alone.
          if (rows[r]) {
            EXPECT_EQ(values.value(dict.key(i)), items[*rows[r]]) << "row " << r;
          }
        }
      }
      EXPECT_EQ(r, rows.size());
    }
  }
}

// Arrays buffered for one page whose dictionaries together outgrow the column's key type are
// written as a page each; arrays that share their dictionary still make one page.
TEST(DecodeStreamTest, DictionariesThatOutgrowTheKeyTypeTogetherReadBack) {
  auto type = arrow::dictionary(arrow::int8(), arrow::utf8());
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("k", type, true)});
  // The 100 items named after dictionary `b`, such as "b1-42". Two dictionaries with different
  // numbers share no item, so together they need 200 keys, and int8 has room for 128 from 0 up.
  auto shared_items = [](int b) {
    std::vector<std::string> items(100);
    for (int i = 0; i < 100; ++i) items[i] = "b" + std::to_string(b) + "-" + std::to_string(i);
    return items;
  };
  // Batches with the same number build separate arrays of equal items, so sharing is a matter of
  // contents: three of them make one page. {0, 1, 1} makes three pages, not two: once the buffered
  // dictionaries do not fit together, the equal pair is not joined either.
  struct Case {
    std::vector<int> dictionaries;  // the dictionary of each batch
    size_t pages;
  } cases[] = {{{0, 1}, 2}, {{0, 0, 0}, 1}, {{0, 1, 1}, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pages);
    std::vector<std::vector<arrow::ArrayRef>> batches;
    std::vector<std::string> want;
    for (int b : c.dictionaries) {
      std::vector<int8_t> keys(100);
      // 7 and 100 have no common factor, so the keys go through all 100 items once, in scrambled
      // order.
      for (int i = 0; i < 100; ++i) keys[i] = static_cast<int8_t>((i * 7) % 100);
      auto items = shared_items(b);
      // The wanted strings are kept apart from file.expected, which holds no array for a column
      // whose joined dictionaries do not fit its keys.
      for (int8_t k : keys) want.push_back(items[k]);
      auto d = arrow::DictionaryArray::try_new(arrow::Int8Array::from_vector(keys), arrow::StringArray::from_strings(items));
      ASSERT_TRUE(d.has_value());
      batches.push_back({*d});
    }
    // The budget is far larger than the data, so the batches are buffered together and a page
    // break comes from the dictionaries alone.
    auto file = write_file(schema, batches, 1 << 20);
    EXPECT_EQ(file.columns[0]->page_infos->size(), c.pages);
    auto out = read_all(file, RowRequest::ranges({{0, want.size()}}), 64);
    ASSERT_TRUE(out.has_value()) << out.error();
    size_t r = 0;
    for (const auto& batch : *out) {
      const auto& dict = static_cast<const arrow::DictionaryArray&>(*batch.column(0));
      const auto& values = static_cast<const arrow::StringArray&>(*dict.values());
      for (int64_t i = 0; i < dict.length(); ++i, ++r) {
        ASSERT_LT(r, want.size());
        ASSERT_FALSE(dict.is_null(i));
        EXPECT_EQ(values.value(dict.key(i)), want[r]) << "row " << r;
      }
    }
    EXPECT_EQ(r, want.size());
  }
}

// Columns the sample file leaves out: fixed-size lists of strings (with null rows and null
// items), a dictionary of integers, an all-null dictionary column, decimals and large strings.
TEST(DecodeStreamTest, FixedSizeListsOfStringsAndOtherRareColumnsReadBack) {
  auto fsl_t = arrow::fixed_size_list(arrow::field("item", arrow::utf8(), true), 2);
  auto dict_i64 = arrow::dictionary(arrow::int16(), arrow::int64());
  auto dict_s = arrow::dictionary(arrow::int32(), arrow::utf8());
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("fs", fsl_t, true), arrow::field("di", dict_i64, true), arrow::field("dn", dict_s, true),
      arrow::field("dec", arrow::decimal128(20, 3), true), arrow::field("ls", arrow::large_utf8(), true)});
  std::vector<std::vector<arrow::ArrayRef>> batches;
  for (int b = 0; b < 3; ++b) {
    const int n = 50;
    std::vector<std::optional<std::string_view>> items;
    std::vector<std::string> store;
    // Filled completely before the next loop takes views of it: growth of the vector could move
    // the strings and leave the views dangling.
    for (int i = 0; i < 2 * n; ++i) store.push_back("s" + std::to_string(b * 1000 + i));
    for (int i = 0; i < 2 * n; ++i) items.push_back(i % 5 == 1 ? std::nullopt : std::optional<std::string_view>(store[i]));
    arrow::NullBufferBuilder fv;
    // A null row still owns two items in the child array, so the items of the rows after it must
    // be found two places further on.
    for (int i = 0; i < n; ++i) fv.append(i % 7 != 3);
    auto fsl = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::utf8(), true), 2,
                                                  arrow::StringArray::from_optional(items), fv.finish());
    ASSERT_TRUE(fsl.has_value());
    std::vector<int16_t> keys(n);
    for (int i = 0; i < n; ++i) keys[i] = static_cast<int16_t>(i % 4);
    // The first item differs by batch (10, 11, 12) while the keys are the same, so a reader or
    // writer that took one batch's items for all of them would give wrong values.
    auto di = arrow::DictionaryArray::try_new(arrow::Int16Array::from_vector(keys), arrow::Int64Array::from_vector({10 + b, 20, 30, 40}));
    ASSERT_TRUE(di.has_value());
    auto dn = arrow::new_null_array(dict_s, n);
    // `dec` holds 16 bytes per decimal, the low byte first on a little-endian machine: row 7 of a
    // batch has the unscaled value 7 and, at scale 3, reads 0.007.
    std::vector<uint8_t> dec(n * 16, 0), iv(n * 16, 0);
    for (int i = 0; i < n; ++i) { dec[i * 16] = static_cast<uint8_t>(i); iv[i * 16 + 4] = static_cast<uint8_t>(i + b); }
    arrow::ArrayData decd; decd.type = arrow::decimal128(20, 3); decd.length = n; decd.buffers.push_back(arrow::Buffer::from_vector(std::move(dec)));
    arrow::ArrayData ivd; ivd.type = arrow::interval(arrow::IntervalUnit::MonthDayNano); ivd.length = n; ivd.buffers.push_back(arrow::Buffer::from_vector(std::move(iv)));
    std::vector<std::optional<std::string_view>> ls;
    for (int i = 0; i < n; ++i) ls.push_back(i % 3 == 0 ? std::nullopt : std::optional<std::string_view>(store[i]));
    batches.push_back({*fsl, *di, dn, arrow::make_array(std::move(decd)), arrow::LargeStringArray::from_optional(ls)});
  }
  // At 100 bytes pages are cut often, while 1 MiB is far more than the 150 rows need. Both layouts
  // must give the same rows.
  for (uint64_t cache : {100u, 1u << 20}) {
    auto file = write_file(schema, batches, cache);
    for (uint32_t bs : {7u, 1024u}) {
      auto out = read_all(file, RowRequest::ranges({{0, 150}}), bs);
      ASSERT_TRUE(out.has_value()) << out.error();
      expect_rows(file, *out, rows_of({{0, 150}}));
      out = read_all(file, RowRequest::indices({1, 2, 60, 149}), bs);
      ASSERT_TRUE(out.has_value()) << out.error();
      expect_rows(file, *out, {1, 2, 60, 149});
    }
  }
}

// A batch of more than 10 MiB is warned of once per stream, however many there are.
TEST(DecodeStreamTest, ALargeBatchIsWarnedOfOncePerStream) {
  std::vector<std::string> warnings;
  std::mutex mu;
  // The sink refers to locals of this test, so the previous one has to be put back before they go
  // out of scope. The lock is for warnings raised on another thread.
  auto previous = set_warning_sink([&](std::string_view w) {
    std::lock_guard lock(mu);
    warnings.emplace_back(w);
  });
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("v", arrow::int64(), false)});
  constexpr int64_t kRows = 1'500'000;  // 12 MB a batch
  std::vector<int64_t> values(kRows);
  for (int64_t i = 0; i < kRows; ++i) values[i] = i;
  auto column = arrow::Int64Array::from_vector(values);
  auto file = write_file(schema, {{column}, {column}}, 1u << 20);
  // A stream reads two batches of 12,000,000 bytes, above the 10,485,760 bytes of 10 MiB, yet adds
  // one warning: the count is 1 after the first stream and 2 after the second.
  for (int stream = 0; stream < 2; ++stream) {
    auto out = read_all(file, RowRequest::ranges({{0, 2 * kRows}}), static_cast<uint32_t>(kRows));
    ASSERT_TRUE(out.has_value()) << out.error();
    ASSERT_EQ(out->size(), 2u);
    ASSERT_EQ(warnings.size(), static_cast<size_t>(stream + 1));
    EXPECT_NE(warnings.back().find("more than 10 MiB"), std::string::npos) << warnings.back();
  }
  // Small batches of the same pages: no warning, though they are views of large blocks.
  ASSERT_TRUE(read_all(file, RowRequest::ranges({{0, 2 * kRows}}), 100'000).has_value());
  // 100,000 rows are 800,000 bytes, so these batches stay under the limit and the count is still
  // 2. What is measured is the rows of the batch, not the memory that its views keep alive.
  EXPECT_EQ(warnings.size(), 2u);
  set_warning_sink(std::move(previous));
}

// Pages large enough for FSST to compress, an lz4-compressed bytes buffer, and a large-string
// column that asks for FSST (which keeps its plain binary pages), read by ranges.
TEST(DecodeStreamTest, CompressedStringPagesReadBackByRanges) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("f", arrow::utf8(), true, {{"vimra-encoding:compression", "fsst"}}),
      arrow::field("z", arrow::utf8(), true, {{"vimra-encoding:compression", "lz4"}}),
      arrow::field("lf", arrow::large_utf8(), true, {{"vimra-encoding:compression", "fsst"}})});
  std::vector<std::vector<arrow::ArrayRef>> batches;
  std::vector<std::string> store;
  // One string in thirteen is empty; the others share phrases around a number, which gives the
  // compressors repeated text to work with. The whole store is filled before views of it are
  // taken.
  for (int i = 0; i < 5000; ++i) store.push_back(i % 13 == 0 ? std::string() : "the quick brown fox " + std::to_string(i * 31) + " jumps over");
  for (int b = 0; b < 2; ++b) {
    std::vector<std::optional<std::string_view>> v;
    for (int i = 0; i < 2500; ++i) v.push_back(i % 11 == 3 ? std::nullopt : std::optional<std::string_view>(store[b * 2500 + i]));
    batches.push_back({arrow::StringArray::from_optional(v), arrow::StringArray::from_optional(v), arrow::LargeStringArray::from_optional(v)});
  }
  auto file = write_file(schema, batches, 1 << 20);
  const auto& fsst = file.columns[0]->page_infos->front().encoding.v2_0_encoding();
  // Being marked as FSST is not enough, as the page could still hold its strings uncompressed and
  // leave the decompressor untested; hence the second check.
  ASSERT_TRUE(fsst.has_fsst());
  ASSERT_EQ(static_cast<uint8_t>(fsst.fsst().symbol_table()[3]) & 1, 1) << "the page should be compressed";
  // 7 cuts batches in the middle of pages, while 8192 puts all 5000 rows in one batch.
  for (uint32_t bs : {7u, 1000u, 8192u}) {
    auto out = read_all(file, RowRequest::ranges({{0, 5000}}), bs);
    ASSERT_TRUE(out.has_value()) << out.error();
    expect_rows(file, *out, rows_of({{0, 5000}}));
    // {2499, 2600} starts on the last row of the first write batch and goes on into the second.
    out = read_all(file, RowRequest::ranges({{3, 4}, {2499, 2600}, {4990, 5000}}), bs);
    ASSERT_TRUE(out.has_value()) << out.error();
    expect_rows(file, *out, rows_of({{3, 4}, {2499, 2600}, {4990, 5000}}));
  }
}

// The bytes of a blob column are fetched one request per load, one range per row, at the
// priority of the load's first top-level row, over pages of descriptions and batches that
// cut across them.
TEST(DecodeStreamTest, BlobBytesAreFetchedPerLoadAtTheirRowsPriority) {
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("blob", arrow::large_binary(), true, {{"vimra-encoding:blob", "true"}})});
  std::vector<std::string> store;
  std::vector<std::optional<std::string_view>> values;
  for (int i = 0; i < 300; ++i) store.push_back(std::string(static_cast<size_t>(i % 4), 'b') + std::to_string(i));
  for (int i = 0; i < 300; ++i) {
    // Views of `store` itself: a conditional of "" and a string would make a temporary.
    const std::string_view value = i % 7 == 0 ? std::string_view("") : std::string_view(store[i]);
    // Row 56 is 0 modulo 7 and 2 modulo 9: the null takes precedence over the empty value.
    values.push_back(i % 9 == 2 ? std::nullopt : std::optional<std::string_view>(value));
  }
  std::vector<std::vector<arrow::ArrayRef>> batches;
  auto whole = arrow::LargeBinaryArray::from_optional(values);
  // Slices of one array, seven of 40 rows and a last one of 20, so the writer also meets arrays
  // that do not start at the beginning of their buffers.
  for (int64_t at = 0; at < 300; at += 40) batches.push_back({whole->slice(at, std::min<int64_t>(40, 300 - at))});
  auto file = write_file(schema, batches, 600);
  ASSERT_GT(file.columns[0]->page_infos->size(), 2u);
  // write_columns puts the out-of-line values into the image before any page buffer. The lowest
  // page position therefore separates two kinds of request below: those that fetch values and
  // those that fetch descriptions.
  uint64_t first_page_byte = UINT64_MAX;
  for (const auto& p : *file.columns[0]->page_infos)
    for (const auto& [at, size] : p.buffer_offsets_and_sizes) first_page_byte = std::min(first_page_byte, at);
  for (uint32_t batch_size : {37u, 1000u}) {
    SCOPED_TRACE(batch_size);
    auto io = std::make_shared<RecordingIo>(file.image.io());
    auto out = read_all(file, RowRequest::ranges({{0, 300}}), batch_size, io);
    ASSERT_TRUE(out.has_value()) << out.error();
    expect_rows(file, *out, rows_of({{0, 300}}));
    uint64_t next_row = 0;
    for (const auto& r : io->requests()) {
      // A request counts as a fetch of values when all its ranges end at or before the first page
      // buffer.
      const bool bytes = std::all_of(r.ranges.begin(), r.ranges.end(),
                                     [&](const ByteRange& b) { return b.end <= first_page_byte; });
      if (!bytes) continue;
      // Null and empty rows have a range too, so ranges add up to rows, and the sum so far is the
      // first row of the next load. After a load of rows 0 to 36 the next request must carry
      // priority 37.
      EXPECT_EQ(r.priority, next_row);
      next_row += r.ranges.size();
    }
    EXPECT_EQ(next_row, 300u) << "every row's bytes are requested once";
  }
}

// A blob column whose descriptions fail to load fails every batch that needs them, each
// with the load's error: a later batch never reads descriptions that were not loaded.
TEST(DecodeStreamTest, ABlobColumnWhoseDescriptionsFailFailsEveryBatch) {
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("blob", arrow::large_binary(), true, {{"vimra-encoding:blob", "true"}})});
  std::vector<std::string> store;
  for (int i = 0; i < 120; ++i) store.push_back("value " + std::to_string(i));
  std::vector<std::optional<std::string_view>> values(store.begin(), store.end());
  auto file = write_file(schema, {{arrow::LargeBinaryArray::from_optional(values)}}, 600);
  // Fails the first request in one run and the second in the other, each with a fresh I/O and a
  // fresh stream.
  for (size_t failed : {size_t{0}, size_t{1}}) {
    SCOPED_TRACE(failed);
    auto io = std::make_shared<RecordingIo>(file.image.io());
    io->fail_request(failed);
    // 120 rows at 40 a batch are three items, and the count at the end expects three whether or
    // not they fail.
    DecodeSettings settings{io, 40, {false}};
    auto stream =
        create_decode_stream(file.columns, RowRequest::ranges({{0, 120}}), file.column_indices, file.schema, settings);
    size_t batches = 0, errors = 0;
    for (;;) {
      auto item = stream->next();
      // A failed load is reported by the batch's task; next() itself keeps succeeding.
      ASSERT_TRUE(item.has_value());
      if (!item->has_value()) break;
      ++batches;
      auto b = (*item)->task();
      if (!b.has_value()) {
        ++errors;
        EXPECT_NE(b.error().to_string().find("injected read failure"), std::string::npos) << b.error();
      }
      // Ends the test should a failing stream give items without end.
      ASSERT_LT(batches, 10u);
    }
    EXPECT_EQ(batches, 3u);
    // One failure is enough here, since a batch whose descriptions did load may still succeed.
    EXPECT_GE(errors, 1u);
  }
}

// Blob columns under a struct and read as one: a struct whose child is a blob column reads
// back whole, and a blob column read as a struct of (position, size) gives each row's
// description, where a null row is (1, 0), an empty value (0, 0) and any other the range of
// the file that holds its bytes.
TEST(DecodeStreamTest, BlobColumnsUnderAStructAndReadAsOne) {
  const arrow::Fields children{arrow::field("n", arrow::int32(), false),
                               arrow::field("b", arrow::large_binary(), true, {{"vimra-encoding:blob", "true"}})};
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("s", arrow::struct_(children), false),
                    arrow::field("blob", arrow::large_binary(), true, {{"vimra-encoding:blob", "true"}})});
  std::vector<std::string> store;
  std::vector<std::optional<std::string_view>> values;
  std::vector<int32_t> numbers;
  for (int i = 0; i < 300; ++i) store.push_back(std::string(static_cast<size_t>(i % 6), 'q') + std::to_string(i * 3));
  for (int i = 0; i < 300; ++i) {
    const std::string_view value = i % 7 == 0 ? std::string_view("") : std::string_view(store[i]);
    values.push_back(i % 9 == 2 ? std::nullopt : std::optional<std::string_view>(value));
    numbers.push_back(-i);
  }
  // The same array serves the struct's child and the top-level column, so both are checked against
  // one set of values.
  auto blobs = arrow::LargeBinaryArray::from_optional(values);
  auto numbers_array = arrow::Int32Array::from_vector(numbers);
  std::vector<std::vector<arrow::ArrayRef>> batches;
  for (int64_t at = 0; at < 300; at += 40) {
    const int64_t len = std::min<int64_t>(40, 300 - at);
    auto s =
        arrow::StructArray::try_new(children, {numbers_array->slice(at, len), blobs->slice(at, len)}, std::nullopt);
    ASSERT_TRUE(s.has_value()) << s.error().to_string();
    batches.push_back({*s, blobs->slice(at, len)});
  }
  auto file = write_file(schema, batches, 600);
  // The header of s is column 0, n is 1, b is 2 and blob is 3, the positions that the next two
  // checks use.
  ASSERT_EQ(file.columns.size(), 4u);
  ASSERT_TRUE(file.columns[2]->encoding.has_blob());
  ASSERT_TRUE(file.columns[3]->encoding.has_blob());
  for (uint32_t batch_size : {37u, 1000u}) {
    SCOPED_TRACE(batch_size);
    auto out = read_all(file, RowRequest::ranges({{0, 300}}), batch_size);
    ASSERT_TRUE(out.has_value()) << out.error();
    expect_rows(file, *out, rows_of({{0, 300}}));
  }

  const arrow::Fields description{arrow::field("position", arrow::uint64(), false),
                                  arrow::field("size", arrow::uint64(), false)};
  // The same columns and column numbers under another schema: the blob field is now a struct, but
  // it still takes the single entry it had, so the numbering is not worked out again.
  WrittenFile as_struct = file;
  as_struct.schema = std::make_shared<arrow::Schema>(
      arrow::Fields{schema->field(0), arrow::field("blob", arrow::struct_(description), true)});
  // Rows 0 and 7 are empty, 2 and 299 are null, 8 and 41 hold bytes: row 8 is "qq24".
  const std::vector<uint64_t> rows{0, 2, 7, 8, 41, 299};
  auto out = read_all(as_struct, RowRequest::indices(rows), 1000);
  ASSERT_TRUE(out.has_value()) << out.error();
  ASSERT_EQ(out->size(), 1u);
  const auto& read = static_cast<const arrow::StructArray&>(*(*out)[0].column(1));
  ASSERT_EQ(read.length(), 6);
  const auto& positions = static_cast<const arrow::UInt64Array&>(*read.column(0));
  const auto& sizes = static_cast<const arrow::UInt64Array&>(*read.column(1));
  for (size_t k = 0; k < rows.size(); ++k) {
    const uint64_t row = rows[k];
    SCOPED_TRACE(row);
    const std::pair<uint64_t, uint64_t> got{positions.value(static_cast<int64_t>(k)),
                                            sizes.value(static_cast<int64_t>(k))};
    // Both a null and an empty value have size 0; the position is what tells them apart.
    if (!values[row]) {
      EXPECT_EQ(got, (std::pair<uint64_t, uint64_t>{1, 0}));
    } else if (values[row]->empty()) {
      EXPECT_EQ(got, (std::pair<uint64_t, uint64_t>{0, 0}));
    } else {
      ASSERT_EQ(got.second, values[row]->size());
      // The range is checked against the image before a view is laid over it. Positions count from
      // the start of the image, so its bytes can be compared directly.
      ASSERT_LE(got.first + got.second, file.image.bytes.size());
      EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(file.image.bytes.data()) + got.first, got.second),
                *values[row]);
    }
  }
}

// A raised dictionary threshold lets a page of more distinct strings than 8-bit indices can
// number reach the dictionary encoder: the page is written as a binary page and reads back.
TEST(DecodeStreamTest, StringPagesBeyondTheDictionaryIndicesReadBack) {
  // The lookup answers one name with 1000 and all others with nothing, which raises the threshold
  // for this strategy without touching the process's environment.
  auto settings = std::make_shared<const EncodingSettings>(EncodingSettings{[](const char* name) {
    return std::string_view(name) == "VIMRA_DICT_ENCODING_THRESHOLD" ? std::optional<std::string>("1000")
                                                                     : std::nullopt;
  }});
  CoreFieldEncodingStrategy strategy(std::make_shared<CoreArrayEncodingStrategy>(VimraFileVersion::V2_0, settings),
                                     VimraFileVersion::V2_0);
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("s", arrow::utf8(), true)});
  // 255 and 256 sit on either side of the limit: 255 distinct strings still make a dictionary
  // page, one more makes a binary page.
  struct Case {
    int distinct;
    bool dictionary;
  } cases[] = {{255, true}, {256, false}, {300, false}};
  for (const auto& c : cases) {
    std::vector<std::optional<std::string>> values(1000);
    // Values repeat with period c.distinct, and one row in seven is left null. For rows below
    // c.distinct, i % c.distinct is i itself, so the second loop changes just the rows that this
    // one left null.
    for (int i = 0; i < 1000; ++i) {
      if (i % 7 != 3) values[i] = "v" + std::to_string(i % c.distinct);
    }
    // Every distinct value appears at a row that is not null.
    for (int i = 0; i < c.distinct; ++i) values[i] = "v" + std::to_string(i);
    std::vector<std::optional<std::string_view>> views(values.begin(), values.end());
    arrow::ArrayRef column = arrow::StringArray::from_optional(views);
    // Calls write_columns directly because write_file fixes the strategy; the column numbering, a
    // single entry here, then has to be given by hand.
    WrittenFile file = testing::write_columns(strategy, schema, {{column}}, 1 << 20);
    file.column_indices = {0};
    // With a single page, the encoding seen on page 0 is that of all 1000 rows.
    ASSERT_EQ(file.columns[0]->page_infos->size(), 1u);
    EXPECT_EQ(file.columns[0]->page_infos->at(0).encoding.v2_0_encoding().has_dictionary(), c.dictionary)
        << c.distinct;
    auto out = read_all(file, RowRequest::ranges({{0, 1000}}), 333);
    ASSERT_TRUE(out.has_value()) << out.error();
    expect_rows(file, *out, rows_of({{0, 1000}}));
  }
}

// Runs the decode tasks on a thread pool in a window of eight and expects the batches that the
// calling thread gave, in the same order. This holds as long as the tasks of one stream do not
// depend on which of them runs first.
TEST(DecodeStreamTest, ParallelDecodingInAnOrderedWindowEqualsSequential) {
  auto file = sample_file();
  auto sequential = read_all(file, RowRequest::ranges({{0, 1500}}), 64);
  ASSERT_TRUE(sequential.has_value());
  auto pool = cpu_pool();
  ASSERT_TRUE(pool.has_value());
  DecodeSettings settings{file.image.io(), 64, {true}};
  auto stream = create_decode_stream(file.columns, RowRequest::ranges({{0, 1500}}), file.column_indices, file.schema,
                                     settings);
  // Turns the decode stream into a stream of its tasks: next() is called as the window pulls, and
  // what runs in parallel is the work it returned. The closure owns the decode stream and so keeps
  // it alive while items are still being pulled.
  auto works = rt::stream_from_fn<rt::Work<arrow::RecordBatch, VimraError>, VimraError>(
      [s = std::move(stream)]() mutable -> Result<std::optional<rt::Work<arrow::RecordBatch, VimraError>>> {
        auto item = VIMRA_TRY(s->next());
        if (!item.has_value()) return std::nullopt;
        return std::optional<rt::Work<arrow::RecordBatch, VimraError>>(std::move(item->task));
      });
  auto window = rt::ordered_window<arrow::RecordBatch, VimraError>(
      std::move(works), 8, [](rt::JoinError e) { return VimraError::from_join_error(std::move(e)); }, **pool);
  auto parallel = rt::collect(*window);
  ASSERT_TRUE(parallel.has_value()) << parallel.error();
  // 24 batches on both sides: 23 of 64 rows and a last one of 28.
  ASSERT_EQ(parallel->size(), sequential->size());
  for (size_t i = 0; i < parallel->size(); ++i)
    for (size_t c = 0; c < file.expected.size(); ++c)
      EXPECT_TRUE((*parallel)[i].column(c)->equals(*(*sequential)[i].column(c))) << "batch " << i;
}

// A failure is an item, a failed batch of no rows, and the stream goes on: a scheduling
// pass that fails has ended, so what it scheduled before is still read and then the stream
// ends; a root decoder that failed has lost rows of a column, so every later batch fails the
// same way rather than read the next page's rows in their place.
TEST(DecodeStreamTest, FailuresAreItemsAndTheStreamGoesOn) {
  auto file = sample_file();
  // What one item came to: the rows it announced, or 0 and the error of its task.
  struct Item {
    uint32_t rows;
    std::optional<VimraError> error;
  };
  // Drains a stream to its end and goes on after failed items, which read_all would not. The
  // columns are a parameter so that a case can pass altered ones; schema and numbering stay those
  // of the sample file.
  auto items_of = [&](RowRequest req, uint32_t batch_size, EncodingsIoRef io,
                      std::vector<ColumnInfoRef> columns) -> std::vector<Item> {
    DecodeSettings settings{io ? io : file.image.io(), batch_size, {false}};
    auto stream = create_decode_stream(std::move(columns), std::move(req), file.column_indices, file.schema, settings);
    std::vector<Item> items;
    for (;;) {
      auto item = stream->next();
      EXPECT_TRUE(item.has_value());
      if (!item.has_value() || !item->has_value()) break;
      auto b = (*item)->task();
      if (b.has_value()) {
        items.push_back({(*item)->num_rows, std::nullopt});
      } else {
        // A failed item announces no rows, so a caller that adds up num_rows counts just the rows
        // it was given.
        EXPECT_EQ((*item)->num_rows, 0u);
        items.push_back({0, b.error()});
      }
      EXPECT_LT(items.size(), 10000u);
    }
    return items;
  };
  auto first_error = [](const std::vector<Item>& items) -> std::optional<VimraError> {
    for (const auto& i : items)
      if (i.error) return i.error;
    return std::nullopt;
  };
  // A batch size of 0: one failed batch (a read of many rows must not give none silently).
  auto items = items_of(RowRequest::ranges({{0, 10}}), 0, nullptr, file.columns);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].error->kind(), VimraError::Kind::InvalidInput);

  // A schema field without a column: the pass fails before it schedules anything.
  auto missing = file.columns;
  // Drops the blob column, so the entry of the last schema field points past the columns given.
  missing.pop_back();
  items = items_of(RowRequest::ranges({{0, 10}}), 8, nullptr, missing);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_NE(items[0].error->to_string().find("there were more fields in the schema than provided column indices / infos"),
            std::string::npos);

  // The range passes the end by one row. first_error looks through all the items, so the case does
  // not settle how many good batches come before the failure.
  auto e = first_error(items_of(RowRequest::ranges({{0, 1501}}), 8, nullptr, file.columns));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), VimraError::Kind::InvalidInput);

  // An index past the column is a failed item, the last index a u64 holds too (its range's
  // end wraps), never an empty read.
  for (uint64_t past : {uint64_t{1500}, UINT64_MAX - 1, UINT64_MAX}) {
    items = items_of(RowRequest::indices({past}), 8, nullptr, file.columns);
    ASSERT_EQ(items.size(), 1u) << past;
    ASSERT_TRUE(items[0].error) << past;
    EXPECT_EQ(items[0].error->kind(), VimraError::Kind::InvalidInput) << *items[0].error;
  }
  // Indices out of order would read wrong rows of an earlier page.
  e = first_error(items_of(RowRequest::indices({1200, 3}), 8, nullptr, file.columns));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->kind(), VimraError::Kind::InvalidInput) << *e;

  // Every read fails: each of the 15 batches is a failed item.
  auto failing = std::make_shared<RecordingIo>(file.image.io());
  failing->fail_all();
  items = items_of(RowRequest::ranges({{0, 1500}}), 100, failing, file.columns);
  ASSERT_EQ(items.size(), 15u);
  for (const auto& i : items) {
    ASSERT_TRUE(i.error);
    EXPECT_NE(i.error->to_string().find("injected read failure"), std::string::npos);
  }

  // A child column shorter than its siblings: the batches before the shortfall are read, and
  // from the first failed one on every batch fails.
  auto shorter = file.columns;
  // The column info and its page list are shared with `file`, so both are copied before a page is
  // taken away from column 1, the float column b.
  auto info = std::make_shared<ColumnInfo>(*shorter[1]);
  auto pages = std::make_shared<std::vector<PageInfo>>();
  for (const auto& p : *info->page_infos) pages->push_back(PageInfo{p.encoding, p.buffer_offsets_and_sizes, p.num_rows, 0});
  // Without its last page b ends before row 1500 while the other columns go on.
  pages->pop_back();
  info->page_infos = pages;
  shorter[1] = info;
  items = items_of(RowRequest::ranges({{0, 1500}}), 100, nullptr, shorter);
  auto failed = std::find_if(items.begin(), items.end(), [](const Item& i) { return i.error.has_value(); });
  ASSERT_NE(failed, items.end());
  EXPECT_TRUE(std::all_of(failed, items.end(), [](const Item& i) { return i.error.has_value(); }));
  uint64_t read = 0;
  for (auto it = items.begin(); it != failed; ++it) read += it->rows;
  // The batches before the failure are all full; none is cut short at the row where b ran out.
  EXPECT_EQ(read, 100u * static_cast<uint64_t>(failed - items.begin()));
}

// Reads of one file given one set of kept trees: the first read of some columns builds their
// tree, later reads of the same columns (other rows, by offsets, through another io, several
// at once) build none and give the same rows; other columns get a tree of their own; a tree
// that fails to build is not kept, so each read fails the same way.
TEST(DecodeStreamTest, KeptSchedulerTreesServeLaterAndConcurrentReads) {
  auto file = sample_file();
  auto kept = std::make_shared<KeptRootSchedulers>(file.columns);
  // Like read_all, but with the kept trees in the settings, and with schema and numbering as
  // parameters so that a read can choose other fields.
  auto read = [&](RowRequest rows, uint32_t batch_size, const arrow::SchemaRef& schema,
                  const std::vector<uint32_t>& indices, EncodingsIoRef io) -> Result<std::vector<arrow::RecordBatch>> {
    DecodeSettings settings{io ? io : file.image.io(), batch_size, {true}};
    settings.kept_roots = kept;
    auto stream = create_decode_stream(file.columns, std::move(rows), indices, schema, settings);
    std::vector<arrow::RecordBatch> out;
    for (;;) {
      auto item = VIMRA_TRY(stream->next());
      if (!item.has_value()) return out;
      out.push_back(VIMRA_TRY(item->task()));
    }
  };
  auto all = read(RowRequest::ranges({{0, 1500}}), 100, file.schema, file.column_indices, nullptr);
  ASSERT_TRUE(all.has_value()) << all.error();
  expect_rows(file, *all, rows_of({{0, 1500}}));
  // builds() counts the trees built so far, failed ones included, and the later checks rest on its
  // running total: a reuse leaves it alone, a new set of fields adds 1.
  EXPECT_EQ(kept->builds(), 1u);
  EXPECT_GT(kept->kept_bytes(), 0u);
  EXPECT_LE(kept->kept_bytes(), kept->budget_bytes());

  const std::vector<uint64_t> picked = {3, 699, 700, 701, 1000, 1499};
  auto some = read(RowRequest::indices(picked), 2, file.schema, file.column_indices, nullptr);
  ASSERT_TRUE(some.has_value()) << some.error();
  expect_rows(file, *some, picked);
  // Goes through an I/O of its own, so the kept tree must not be tied to the one it was first used
  // with.
  auto spawned = read(RowRequest::ranges({{10, 20}, {690, 720}}), 7, file.schema, file.column_indices,
                      std::make_shared<RecordingIo>(file.image.io()));
  ASSERT_TRUE(spawned.has_value()) << spawned.error();
  expect_rows(file, *spawned, rows_of({{10, 20}, {690, 720}}));
  EXPECT_EQ(kept->builds(), 1u);

  // Two fields of their own: a new tree, kept beside the first.
  auto two = std::make_shared<arrow::Schema>(arrow::Fields{file.schema->field(0), file.schema->field(5)});
  // Schema position 5 is t, but its column entry is at position 7: s took one entry for itself and
  // two for its children, two more than a plain field.
  const std::vector<uint32_t> two_indices = {file.column_indices[0], file.column_indices[7]};
  // The first round builds the tree for these two fields and the second finds it: one more build,
  // not two.
  for (int round = 0; round < 2; ++round) {
    auto r = read(RowRequest::ranges({{650, 750}}), 64, two, two_indices, nullptr);
    ASSERT_TRUE(r.has_value()) << r.error();
    size_t k = 650;
    for (const auto& b : *r) {
      ASSERT_EQ(b.num_columns(), 2);
      EXPECT_TRUE(b.column(0)->equals(*file.expected[0]->slice(static_cast<int64_t>(k), b.num_rows())));
      EXPECT_TRUE(b.column(1)->equals(*file.expected[5]->slice(static_cast<int64_t>(k), b.num_rows())));
      k += static_cast<size_t>(b.num_rows());
    }
    EXPECT_EQ(k, 750u);
  }
  EXPECT_EQ(kept->builds(), 2u);

  // Reads at once over the kept tree, each of its own rows and batch size.
  std::vector<std::future<std::string>> runs;
  for (uint64_t t = 0; t < 4; ++t) {
    runs.push_back(std::async(std::launch::async, [&, t]() -> std::string {
      for (uint64_t i = 0; i < 8; ++i) {
        // The start is below 1400 and a range has at most 11 rows, since t + i is at most 10, so
        // all of them stay within the 1500 rows. t = 3 and i = 7 give rows 272 to 282.
        const uint64_t start = (t * 331 + i * 97) % 1400;
        const std::vector<RowRange> ranges = {{start, start + 1 + (t + i) % 90}};
        auto io = (t + i) % 2 == 0 ? EncodingsIoRef(std::make_shared<RecordingIo>(file.image.io())) : nullptr;
        auto r = read(RowRequest::ranges(ranges), static_cast<uint32_t>(5 + t), file.schema, file.column_indices, io);
        // The thread hands an error back as text, because the ASSERT macros cannot be used in a
        // function that returns a value; an empty string means success.
        if (!r.has_value()) return r.error().to_string();
        expect_rows(file, *r, rows_of(ranges));
      }
      return {};
    }));
  }
  for (auto& run : runs) EXPECT_EQ(run.get(), "");
  // 32 reads from four threads have built no further tree.
  EXPECT_EQ(kept->builds(), 2u);

  // A field past the columns: each read builds, and fails, anew.
  auto beyond = std::make_shared<arrow::Schema>(arrow::Fields{file.schema->field(0), file.schema->field(1)});
  for (uint64_t round = 1; round <= 2; ++round) {
    // Entry 999 is beyond the fourteen columns. The failed tree is not kept, so the count goes up
    // by one in both rounds.
    auto r = read(RowRequest::ranges({{0, 10}}), 8, beyond, {0, 999}, nullptr);
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find("there were more fields in the schema than provided column indices / infos"),
              std::string::npos)
        << r.error();
    EXPECT_EQ(kept->builds(), 2u + round);
  }
}

// Parks the scheduling task inside its `block_at`-th request until released.
class ParkingIo final : public EncodingsIo {
 public:
  // `block_at` counts from 1. SIZE_MAX is not reached in practice, which turns the object into a
  // plain request counter.
  ParkingIo(EncodingsIoRef inner, size_t block_at) : inner_(std::move(inner)), block_at_(block_at) {}
  io::ReadFuture submit_request(std::vector<ByteRange> ranges, uint64_t priority) override {
    // The increment gives a call its own number, so a single call matches and the promise is set
    // once; a second set_value would throw. The signal goes out before the wait, or the test would
    // not learn that the task is parked.
    if (++requests_ == block_at_) {
      parked_.set_value();
      release_.get_future().wait();
    }
    return inner_->submit_request(std::move(ranges), priority);
  }
  // Good for one call, as release() is: a promise gives out its future once and takes its value
  // once.
  void wait_parked() { parked_.get_future().wait(); }
  void release() { release_.set_value(); }
  size_t requests() const { return requests_.load(); }

 private:
  EncodingsIoRef inner_;
  size_t block_at_;
  // Atomic because the scheduling task counts while the test may read the total from its own
  // thread.
  std::atomic<size_t> requests_{0};
  std::promise<void> parked_, release_;
};

// Compares a full pass, counted without parking, with one whose stream is dropped during its fifth
// request.
TEST(DecodeStreamTest, ADroppedStreamEndsItsSchedulingTask) {
  auto file = sample_file();
  const std::vector<RowRange> all = {{0, 1500}};
  auto counting = std::make_shared<ParkingIo>(file.image.io(), SIZE_MAX);
  auto whole = read_all(file, RowRequest::ranges(all), 100, counting);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  const size_t every_request = counting->requests();

  auto io = std::make_shared<ParkingIo>(file.image.io(), 5);
  {
    // The inner scope also ends `settings`, which holds a reference to the I/O that the use count
    // below would otherwise include.
    DecodeSettings settings{io, 100, {false}};
    // The filter is opaque to format 2.0 schedulers; it travels with the read all the same.
    auto stream = create_decode_stream(file.columns, RowRequest::ranges(all), FilterExpression{"x > 1"},
                                       file.column_indices, file.schema, settings);
    // From here on the pass is known to stand inside its fifth request, so the drop meets a
    // running task and not one that has already ended.
    io->wait_parked();
    // The drop waits for the parked task, which goes on once released and stops at its
    // next send.
    std::thread releaser([&io] {
      // Gives reset() on the test's thread time to begin its wait, so that the release comes while
      // the drop is in progress.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      io->release();
    });
    // Blocks until the parked task has ended, which is why the release has to come from another
    // thread.
    stream.reset();
    releaser.join();
  }
  // Once the drop has returned, the task and the steps after its reads are gone, and so is
  // everything they held, the I/O included.
  EXPECT_EQ(io.use_count(), 1) << "work of the read outlived its stream";
  EXPECT_LT(io->requests(), every_request) << "the pass ran to its end after the stream was gone";
}

// Declared ahead because the tests of damaged columns below use it before its definition among the
// list tests.
WrittenFile list_file();

// A column the tree cannot decode as the schema's field is refused before any page is read:
// a column that is not a column of values, a struct column that is not one struct page, a
// dictionary over values with no decoder.
TEST(DecodeStreamTest, ColumnsOfAnotherShapeAreRefusedWhenTheTreeIsBuilt) {
  // Four columns: a is 0, the header of s is 1, x is 2 and t is 3.
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("a", arrow::int32(), true),
      arrow::field("s", arrow::struct_({arrow::field("x", arrow::int64(), true)}), true),
      arrow::field("t", arrow::utf8(), true)});
  std::vector<int32_t> a(20);
  std::vector<int64_t> x(20);
  std::vector<std::string> t(20, "text");
  auto s = arrow::StructArray::try_new(schema->field(1)->data_type()->fields(), {arrow::Int64Array::from_vector(x)},
                                       std::nullopt);
  ASSERT_TRUE(s.has_value());
  const WrittenFile file =
      write_file(schema, {{arrow::Int32Array::from_vector(a), *s, arrow::StringArray::from_strings(t)}}, 600);
  // The unchanged file reads, so a refusal below comes from the change made to it.
  ASSERT_TRUE(read_all(file, RowRequest::ranges({{0, 20}}), 8).has_value());

  // Copies the file and puts a changed copy of column `ci` in it. Copies of a file share their
  // column infos, so the info is cloned before `change` sees it; the page list inside is still
  // shared, and a change to pages has to clone that as well.
  auto with_column = [&](size_t ci, const std::function<void(ColumnInfo&)>& change) {
    WrittenFile damaged = file;
    auto info = std::make_shared<ColumnInfo>(*file.columns[ci]);
    change(*info);
    damaged.columns[ci] = info;
    return damaged;
  };
  auto structural_page = [](ColumnInfo& c) {
    auto pages = std::make_shared<std::vector<PageInfo>>(*c.page_infos);
    pages->front().encoding = PageEncoding::Structural({});
    c.page_infos = pages;
  };
  // Here the schema changes and the columns do not: the int32 column a is asked for as a
  // dictionary over structs.
  WrittenFile dictionary_of_structs = file;
  dictionary_of_structs.schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("a", arrow::dictionary(arrow::int32(), schema->field(1)->data_type()), true), schema->field(1),
      schema->field(2)});
  struct Case {
    WrittenFile file;
    VimraError::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      // What the columns' own encodings say is checked by ColumnsThatAreNotPlainValuesAreRefusedByName.
      {with_column(3, structural_page), VimraError::Kind::InvalidInput, "Expected a legacy encoding"},
      {dictionary_of_structs, VimraError::Kind::NotSupported, "No way to decode into a dictionary field of type Struct("},
  };
  for (const auto& c : cases) {
    auto r = read_all(c.file, RowRequest::ranges({{0, 20}}), 8);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error();
  }
}

// Damages one page of one column per round, in ways drawn from a fixed seed so that a failure can
// be repeated, and reads the result. A batch may fail or, where the damage goes unnoticed, succeed
// with other values; what must hold is that next() itself succeeds and that a corruption error
// names the file.
TEST(DecodeStreamTest, CorruptPagesFailTheirReadNeverTheProcess) {
  // Lists too: their ends, adjustments and item pages.
  for (const auto& file : {sample_file(), list_file()}) {
    // Mutate the encoding fields and row counts of every page in turn.
    std::mt19937_64 rng(7);
    // Counts the errors that name the file, so that the check on their text cannot pass for want
    // of any.
    int named = 0;
    for (int round = 0; round < 400; ++round) {
      auto columns = file.columns;
      const size_t ci = rng() % columns.size();
      // Fresh copies of the info and its page list, so that damage does not carry over into later
      // rounds.
      auto info = std::make_shared<ColumnInfo>(*columns[ci]);
      auto pages = std::make_shared<std::vector<PageInfo>>();
      for (const auto& p : *info->page_infos)
        pages->push_back(PageInfo{p.encoding, p.buffer_offsets_and_sizes, p.num_rows, 0});
      auto& page = (*pages)[rng() % pages->size()];
      EncodingsIoRef io = file.image.io();
      // Two of the six outcomes damage buffer bytes; the others change the row count, the first
      // buffer's size or position, or the encoding message.
      switch (rng() % 6) {
        case 4:
        case 5: {
          // Damage the bytes of the page's buffers: values, bitmaps, offsets, symbol tables.
          std::vector<uint8_t> damaged = file.image.bytes;
          // Four draws for each buffer that is not empty. The mask has its low bit set, so an xor
          // does change its byte, though two draws may land on the same one.
          for (const auto& [at, size] : page.buffer_offsets_and_sizes)
            for (int k = 0; k < 4 && size > 0; ++k) damaged[at + rng() % size] ^= static_cast<uint8_t>(rng() | 1);
          io = std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(damaged.data(), damaged.size()), testing::image_file());
          break;
        }
        // A page of 100 rows claims 201, more than it was written with.
        case 0: page.num_rows = page.num_rows * 2 + 1; break;
        case 1:
          if (!page.buffer_offsets_and_sizes.empty()) page.buffer_offsets_and_sizes[0].second /= 2;
          break;
        case 2:
          // Adding a size above 3 to this position wraps around 64 bits: with size 8 the end comes
          // out as 4, below the start.
          if (!page.buffer_offsets_and_sizes.empty()) page.buffer_offsets_and_sizes[0].first = UINT64_MAX - 3;
          break;
        case 3: {
          auto enc = page.encoding.v2_0_encoding();
          std::string bytes = enc.SerializeAsString();
          // Flips one bit of the serialized message. Where the result no longer parses, the page
          // keeps its encoding and the round reads undamaged data.
          if (!bytes.empty()) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
          pb::ArrayEncoding mutated;
          if (mutated.ParseFromString(bytes)) page.encoding = PageEncoding::Legacy(mutated);
          break;
        }
      }
      info->page_infos = pages;
      columns[ci] = info;
      DecodeSettings settings{io, 256, {round % 2 == 0}};
      auto stream = create_decode_stream(columns, RowRequest::ranges({{0, 1500}}), file.column_indices, file.schema,
                                         settings);
      // 1500 rows at 256 a batch are 6 items; the bound of 100 is there for a stream that would
      // not end.
      for (int items = 0; items < 100; ++items) {
        auto item = stream->next();
        ASSERT_TRUE(item.has_value());
        if (!item->has_value()) break;
        auto batch = (*item)->task();
        // Whatever found the damage names the file it found it in.
        if (!batch.has_value() && batch.error().to_string().find("Encountered corrupt file") != std::string::npos) {
          ++named;
          EXPECT_NE(batch.error().to_string().find("Encountered corrupt file image.vimra: "), std::string::npos)
              << batch.error();
        }
      }
    }
    EXPECT_GT(named, 0);
  }
}

// Only a column of plain values has a reader: a column-level encoding this build cannot read
// (or none at all) is refused by name before any page is looked at, and a struct's header
// column must be the one struct page the writer makes.
TEST(DecodeStreamTest, ColumnsThatAreNotPlainValuesAreRefusedByName) {
  const auto sample = sample_file();
  const auto lists = list_file();
  // A column encoding other than plain values, with no decoder registered for it. Its 8 rows per
  // zone show up again in the message that the cases expect.
  auto zone_index = [] {
    pb::ColumnEncoding e;
    e.mutable_zone_index()->set_rows_per_zone(8);
    e.mutable_zone_index()->mutable_inner()->mutable_values();
    return e;
  };
  // `file` points at one of the two files above instead of copying it, and `text` is the part of
  // the refusal's message that must be present.
  struct Case {
    const char* name;
    const WrittenFile* file;
    size_t column;
    std::function<void(ColumnInfo&)> damage;
    std::string text;
  };
  // In the sample file column 0 is a, 1 is b, 3 is the header of s and the last one is blob; in
  // the list file column 1 holds the offsets of l.
  const Case cases[] = {
      {"no column encoding", &sample, 0, [](ColumnInfo& c) { c.encoding.Clear(); },
       "the column at index 0 was missing a ColumnEncoding"},
      {"a zone index", &sample, 1, [&](ColumnInfo& c) { c.encoding = zone_index(); },
       "the column at index 1 mapping to the input field b has column encoding ZoneIndex(ZoneIndex { inner: "
       "Some(Values(())), rows_per_zone: 8, zone_map_buffer: None }) and no decoder is registered to handle it"},
      {"a blob wrapping a zone index", &sample, sample.columns.size() - 1,
       [&](ColumnInfo& c) { *c.encoding.mutable_blob()->mutable_inner() = zone_index(); },
       "mapping to the input field description has column encoding ZoneIndex("},
      {"a blob over a column that is neither bytes nor a struct", &sample, 0,
       [](ColumnInfo& c) { c.encoding.mutable_blob()->mutable_inner()->mutable_values(); },
       "the column at index 0 mapping to the input field a has column encoding Blob(Blob { inner: Some(Values(())) }) "
       "and no decoder is registered to handle it"},
      {"a struct header with a zone index", &sample, 3, [&](ColumnInfo& c) { c.encoding = zone_index(); },
       "the column at index 3 mapping to the input field s has column encoding ZoneIndex("},
      {"list offsets with a zone index", &lists, 1, [&](ColumnInfo& c) { c.encoding = zone_index(); },
       "the column at index 1 mapping to the input field l has column encoding ZoneIndex("},
      {"a struct header of two pages", &sample, 3,
       [](ColumnInfo& c) {
         // The page list is shared with the sample file, so it is cloned before the extra page
         // goes in; otherwise the later cases would see it too.
         auto pages = std::make_shared<std::vector<PageInfo>>(*c.page_infos);
         pages->push_back(pages->front());
         c.page_infos = pages;
       },
       "Due to schema we expected a struct column but we received a column with 2 pages and right now we only "
       "support struct columns with 1 page"},
      {"a struct header that is a value page", &sample, 3,
       [&](ColumnInfo& c) {
         // Cloned for the same reason. The struct header then carries the encoding of a's first
         // page, the nullable one that the message names.
         auto pages = std::make_shared<std::vector<PageInfo>>(*c.page_infos);
         pages->front().encoding = (*sample.columns[0]->page_infos)[0].encoding;
         c.page_infos = pages;
       },
       "Expected a struct encoding because we have a struct field in the schema but got the encoding "
       "Legacy(ArrayEncoding { array_encoding: Some(Nullable(..)) })"},
  };
  for (const auto& c : cases) {
    auto columns = c.file->columns;
    auto info = std::make_shared<ColumnInfo>(*columns[c.column]);
    c.damage(*info);
    columns[c.column] = info;
    // Builds the tree on its own, without a stream or a batch, so a refusal can come from nowhere
    // but the build.
    auto root = create_v2_0_root_scheduler(*c.file->schema, c.file->column_indices, columns, {});
    ASSERT_FALSE(root.has_value()) << c.name;
    EXPECT_EQ(root.error().kind(), VimraError::Kind::InvalidInput) << c.name << ": " << root.error();
    EXPECT_NE(root.error().to_string().find(c.text), std::string::npos) << c.name << ": " << root.error();
  }
  // Every column as written reads.
  EXPECT_TRUE(create_v2_0_root_scheduler(*sample.schema, sample.column_indices, sample.columns, {}).has_value());
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

// Advances a range over items and checks the row it stands in. The offsets give lists of 10, 10,
// 0, 0 and 5 items, and the outer range starts at row 7, so the lists are rows 7 to 11.
TEST(PriorityRangeTest, ListItemsCountBackIntoTheirRows) {
  auto offsets = std::make_shared<const std::vector<uint64_t>>(std::vector<uint64_t>{0, 10, 20, 20, 20, 25});
  ListPriorityRange r(std::make_unique<SimplePriorityRange>(7), offsets);
  // Item 5 is in row 7, item 10 begins row 8, and item 25 is past the last list, which gives 7 + 5
  // = 12.
  const std::pair<uint64_t, uint64_t> steps[] = {{5, 7}, {5, 8}, {15, 12}};  // empty lists pass in the same step
  std::unique_ptr<PriorityRange> copy;
  for (auto [items, priority] : steps) {
    r.advance(items);
    EXPECT_EQ(r.current_priority(), priority) << r.debug_string();
    // Cloned at item 5, after the first step. Advancing the clone by 5 later must give row 8 and
    // leave the original at 12: the two may share the offsets but not their position.
    if (!copy) copy = r.box_clone();
  }
  copy->advance(5);
  EXPECT_EQ(copy->current_priority(), 8u);
  EXPECT_EQ(r.current_priority(), 12u);
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

// A struct without children has no column to take its length from, so the scheduler is told its 30
// rows. The test takes such a struct through scheduling, draining and decoding, then checks what
// it refuses.
TEST(StructSchedulingTest, AStructWithoutChildrenSchedulesAllRowsInOneLine) {
  SimpleStructScheduler empty({}, {}, 30, std::nullopt);
  auto job = empty.schedule_ranges({{0, 10}, {20, 25}}, FilterExpression::no_filter());
  ASSERT_TRUE(job.has_value()) << job.error();
  // 10 rows of the first range and 5 of the second; both ranges come out as one line with one
  // decoder.
  EXPECT_EQ((*job)->num_rows(), 15u);
  SchedulingContext context{nullptr, {}, {}};
  SimplePriorityRange priority;
  auto line = (*job)->schedule_next(context, priority);
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->rows_scheduled, 15u);
  ASSERT_EQ(line->decoders.size(), 1u);
  auto& decoder = line->decoders[0].decoder;
  ASSERT_TRUE(decoder->wait_for_loaded(14).has_value());
  auto task = decoder->drain(15);
  ASSERT_TRUE(task.has_value());
  auto array = std::move(*task->task).decode();
  ASSERT_TRUE(array.has_value()) << array.error();
  EXPECT_EQ((*array)->length(), 15);
  EXPECT_EQ((*array)->null_count(), 0);
  EXPECT_FALSE(empty.schedule_ranges({{25, 31}}, FilterExpression::no_filter()).has_value()) << "rows past the struct";
  // The empty struct's decoder takes no child.
  EXPECT_EQ(decoder->debug_string(), "EmptyStructDecoder { num_rows: 15, rows_drained: 15, data_type: " +
                                         decoder->data_type()->to_string() + " }");
  auto refused = decoder->accept_child(DecoderReady{DecoderPath{0}, make_struct_decoder({}, 1)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Internal);
  EXPECT_NE(refused.error().to_string().find("The decoder EmptyStructDecoder { num_rows: 15, rows_drained: 15"),
            std::string::npos)
      << refused.error();
  EXPECT_NE(refused.error().to_string().find(" does not expect children but received a child"), std::string::npos);
}

// Each scheduling step goes to the child with the fewest rows scheduled, the lower position on
// a tie, and a line ends once the least of the children has moved.
TEST(StructSchedulingTest, TheLaggingChildIsScheduledFirstTiesToTheLowerPosition) {
  // A child whose pages have the given sizes; each step logs its name.
  struct PagedJob final : SchedulingJob {
    std::string name;
    std::vector<uint64_t> pages;
    std::vector<std::string>* log;
    size_t next = 0;
    std::string debug_string() const override { return name; }
    uint64_t num_rows() const override { return 12; }
    // Hands out the page sizes in turn as rows scheduled, without any decoder. at() throws if the
    // struct asks for more pages than the child has.
    Result<ScheduledScanLine> schedule_next(SchedulingContext&, const PriorityRange&) override {
      log->push_back(name);
      return ScheduledScanLine{{}, pages.at(next++)};
    }
  };
  struct Paged final : FieldScheduler {
    std::string name;
    std::vector<uint64_t> pages;
    std::vector<std::string>* log;
    std::string debug_string() const override { return name; }
    uint64_t num_rows() const override { return 12; }
    // Ignores the ranges asked for: the job covers the 12 rows that the page sizes of each child
    // add up to.
    Result<std::unique_ptr<SchedulingJob>> schedule_ranges(const std::vector<RowRange>&,
                                                           const FilterExpression&) const override {
      auto job = std::make_unique<PagedJob>();
      job->name = name;
      job->pages = pages;
      job->log = log;
      // Converted to the base pointer explicitly, as the Result holds that type.
      return std::unique_ptr<SchedulingJob>(std::move(job));
    }
  };
  // One log for all children, so it shows their steps in relation to each other.
  std::vector<std::string> log;
  std::vector<FieldSchedulerRef> children;
  arrow::Fields fields;
  for (auto [name, pages] : {std::pair<const char*, std::vector<uint64_t>>{"a", {3, 3, 3, 3}},
                             {"b", {5, 5, 2}}, {"c", {4, 4, 4}}}) {
    auto child = std::make_shared<Paged>();
    child->name = name;
    child->pages = pages;
    child->log = &log;
    children.push_back(child);
    fields.push_back(arrow::field(name, arrow::int32(), false));
  }
  SimpleStructScheduler root(children, fields, 12, std::nullopt);
  auto job = root.schedule_ranges({{0, 12}}, FilterExpression::no_filter());
  ASSERT_TRUE(job.has_value()) << job.error();
  SchedulingContext context{nullptr, {}, {}};
  SimplePriorityRange priority;
  std::vector<uint64_t> lines;
  // A line reports how far the least advanced child has moved, so `done` counts the rows for which
  // all the children are scheduled.
  for (uint64_t done = 0; done < 12;) {
    auto line = (*job)->schedule_next(context, priority);
    ASSERT_TRUE(line.has_value()) << line.error();
    lines.push_back(line->rows_scheduled);
    done += line->rows_scheduled;
  }
  // All start at 0, so the tie goes a, b, c, and they then stand at 3, 5 and 4. After that a goes
  // to 6, c to 8, b to 10, a to 9, c to 12, a to 12 and b to 12.
  EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "c", "a", "c", "b", "a", "c", "a", "b"}));
  // The least of the three after each line is 3, 4, 5, 6, 8, 9, 10 and 12, and a line is the
  // difference between two of these. The first line takes three steps, since the least stays at 0
  // until c has moved too.
  EXPECT_EQ(lines, (std::vector<uint64_t>{3, 1, 1, 1, 2, 1, 1, 2}));
  // Asking again after the last row is an error, not an empty line.
  auto finished = (*job)->schedule_next(context, priority);
  ASSERT_FALSE(finished.has_value());
  EXPECT_EQ(finished.error().kind(), VimraError::Kind::Internal);
}

// A read's batches are made from the root struct's children without a struct array: the
// checks that array made still hold. Nulls under a field read as non-nullable fail the batch
// with the struct's own words, and the batches of a tree kept for two reads share its schema.
TEST(StructSchedulingTest, RootBatchesKeepTheStructsChecks) {
  auto values = arrow::Int32Array::from_optional({1, std::nullopt, 3, 4});
  auto file = write_file(arrow::schema({arrow::field("v", arrow::int32(), true)}), {{values}}, 0);
  auto kept = std::make_shared<KeptRootSchedulers>(file.columns);
  // Reads through the kept trees, with the schema as a parameter so that the same column can be
  // read as nullable and as not.
  auto read = [&](const arrow::SchemaRef& schema) -> Result<std::vector<arrow::RecordBatch>> {
    DecodeSettings settings{file.image.io(), 1024, {true}};
    settings.kept_roots = kept;
    auto stream = create_decode_stream(file.columns, RowRequest::ranges({{0, 4}}), file.column_indices, schema, settings);
    std::vector<arrow::RecordBatch> out;
    for (;;) {
      auto item = VIMRA_TRY(stream->next());
      if (!item.has_value()) return out;
      out.push_back(VIMRA_TRY(item->task()));
    }
  };
  auto first = read(file.schema);
  auto second = read(file.schema);
  ASSERT_TRUE(first.has_value() && second.has_value());
  ASSERT_EQ(first->size(), 1u);
  EXPECT_TRUE((*first)[0].column(0)->equals(*values));
  // Compares the schema pointers, not their contents: both reads hand out the same object.
  EXPECT_EQ((*first)[0].schema(), (*second)[0].schema()) << "one kept tree, one schema";
  EXPECT_EQ((*first)[0].schema()->field(0)->name(), "v");

  // Another schema over the same column: row 1 is null and the field no longer allows it.
  auto strict = read(arrow::schema({arrow::field("v", arrow::int32(), false)}));
  ASSERT_FALSE(strict.has_value());
  EXPECT_NE(strict.error().to_string().find("Error decoding batch"), std::string::npos) << strict.error();
  EXPECT_NE(strict.error().to_string().find("unmasked nulls"), std::string::npos) << strict.error();
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

// Lists from per-row item counts (nullopt: a null list) over `items`.
template <typename O>
arrow::ArrayRef make_list(const arrow::FieldRef& item, const std::vector<std::optional<int64_t>>& lengths,
                          arrow::ArrayRef items) {
  // Turns lengths into running ends, one more than there are lists. A null list adds no items but
  // still gets an offset: {2, nullopt, 1} gives {0, 2, 2, 3}, and the validity tells the null list
  // from an empty one. `items` must hold the items of the other lists in order, with nothing for
  // the null ones.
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

// List columns of every shape: nulls and empties, 64-bit offsets, lists with no items at
// all, lists of lists and of structs. Pages break at different rows in each column.
WrittenFile list_file() {
  auto i32_item = arrow::field("item", arrow::int32(), true);
  auto str_item = arrow::field("item", arrow::utf8(), true);
  auto i64_item = arrow::field("item", arrow::int64(), true);
  auto u16_item = arrow::field("item", arrow::uint16(), true);
  auto inner_list_item = arrow::field("item", arrow::list(u16_item), true);
  auto sfields = arrow::Fields{arrow::field("a", arrow::int32(), true), arrow::field("b", arrow::utf8(), true)};
  auto struct_item = arrow::field("item", arrow::struct_(sfields), true);
  // Nested fields add columns depth first: id 0, l 1 with its items 2, ll 3 and 4, e 5 and 6, nl 7
  // to 9, sl 10 with its struct 11 and the children 12 and 13.
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("id", arrow::uint32(), false), arrow::field("l", arrow::list(i32_item), true),
      arrow::field("ll", arrow::large_list(str_item), false), arrow::field("e", arrow::list(i64_item), true),
      arrow::field("nl", arrow::list(inner_list_item), true), arrow::field("sl", arrow::list(struct_item), true)});
  std::vector<std::vector<arrow::ArrayRef>> batches;
  uint64_t row = 0;
  // The same batch lengths as in the sample file, 1500 rows in all; the corruption test reads both
  // files with one range and relies on that total.
  for (int64_t len : {700, 1, 299, 500}) {
    std::vector<uint32_t> id;
    std::vector<std::optional<int64_t>> l_len, ll_len, e_len, nl_len, inner_len, sl_len;
    std::vector<std::optional<int32_t>> l_items, sa;
    std::vector<std::string> ll_store, sb_store;
    std::vector<std::optional<uint16_t>> nl_items;
    for (int64_t i = 0; i < len; ++i, ++row) {
      id.push_back(static_cast<uint32_t>(row));
      if (row % 7 == 3) {
        l_len.push_back(std::nullopt);
      } else {
        const int64_t n = row % 5 == 1 ? 0 : static_cast<int64_t>(row % 4 + 1);
        l_len.push_back(n);
        // The third item is null in rows divisible by 3 that have one: row 18 has 3 items, the
        // last of them null. Values come from row and position, so an item that lands in the wrong
        // list shows.
        for (int64_t j = 0; j < n; ++j)
          l_items.push_back(j == 2 && row % 3 == 0 ? std::nullopt : std::optional<int32_t>(static_cast<int32_t>(row * 10 + j)));
      }
      // Empty in one row of six, otherwise 1 to 3 items; the field is not nullable, so there are
      // no null lists.
      const int64_t m = row % 6 == 0 ? 0 : static_cast<int64_t>(row % 3 + 1);
      ll_len.push_back(m);
      for (int64_t j = 0; j < m; ++j) ll_store.push_back("s" + std::to_string(row) + "-" + std::to_string(j));
      // Null on even rows and empty on odd ones, so the whole column has no item and is written
      // over an empty item array.
      e_len.push_back(row % 2 == 0 ? std::nullopt : std::optional<int64_t>(0));
      if (row % 9 == 4) {
        nl_len.push_back(std::nullopt);
      } else {
        const int64_t outer = static_cast<int64_t>(row % 4);
        nl_len.push_back(outer);
        for (int64_t j = 0; j < outer; ++j) {
          // A null inner list counts in the outer length and gets its entry in inner_len, but adds
          // no items. Row 7 becomes [null, [7, 8], []].
          if ((row + j) % 5 == 2) {
            inner_len.push_back(std::nullopt);
            continue;
          }
          const int64_t k = static_cast<int64_t>((row + j) % 3);
          inner_len.push_back(k);
          for (int64_t q = 0; q < k; ++q) nl_items.push_back(static_cast<uint16_t>(row + q));
        }
      }
      const int64_t sn = row % 11 == 10 ? 0 : static_cast<int64_t>(row % 2 + 1);
      // Nullness is decided apart from the length: row 32 falls under both rules and is null. The
      // item loop repeats the test, since structs pushed for a null row would shift the items of
      // the lists after it.
      sl_len.push_back(row % 13 == 6 ? std::nullopt : std::optional<int64_t>(sn));
      if (row % 13 != 6)
        for (int64_t j = 0; j < sn; ++j) {
          sa.push_back(static_cast<int32_t>(row * 2 + j));
          sb_store.push_back(std::string(static_cast<size_t>(row % 4), 'b'));
        }
    }
    // Taken once the stores have stopped growing, so the views stay valid while the arrays are
    // built.
    std::vector<std::optional<std::string_view>> ll_items(ll_store.begin(), ll_store.end());
    std::vector<std::optional<std::string_view>> sb(sb_store.begin(), sb_store.end());
    auto structs = arrow::StructArray::try_new(sfields, {arrow::Int32Array::from_optional(sa),
                                                         arrow::StringArray::from_optional(sb)}, std::nullopt);
    EXPECT_TRUE(structs.has_value());
    batches.push_back({arrow::UInt32Array::from_vector(id),
                       make_list<int32_t>(i32_item, l_len, arrow::Int32Array::from_optional(l_items)),
                       make_list<int64_t>(str_item, ll_len, arrow::StringArray::from_optional(ll_items)),
                       make_list<int32_t>(i64_item, e_len, arrow::new_empty_array(arrow::int64())),
                       make_list<int32_t>(inner_list_item, nl_len,
                                          make_list<int32_t>(u16_item, inner_len, arrow::UInt16Array::from_optional(nl_items))),
                       make_list<int32_t>(struct_item, sl_len, *structs)});
  }
  return write_file(schema, batches, 700);
}

// Reads lists back by ranges and by indices, with requests placed around a page end of l that is
// worked out from the pages as written.
TEST(ListDecodeTest, RoundTripsNullEmptyNestedAndLargeLists) {
  auto file = list_file();
  ASSERT_GT(file.columns[1]->page_infos->size(), 2u) << "the fixture should cut several list pages";
  ASSERT_TRUE(file.columns[1]->page_infos->front().encoding.v2_0_encoding().has_list());
  const uint64_t total = 1500;
  std::vector<std::pair<uint64_t, uint64_t>> page_starts;  // (start, end) of the "l" column's pages
  uint64_t at = 0;
  for (const auto& p : *file.columns[1]->page_infos) {
    page_starts.push_back({at, at + p.num_rows});
    at += p.num_rows;
  }
  // The pages of a list column count lists, not items, so their rows add up to the rows of the
  // file.
  ASSERT_EQ(at, total);
  // The first row of the second page; the cases below reach a few rows to both sides of it.
  const uint64_t second_page = page_starts[1].first;
  struct Case {
    std::string name;
    RowRequest request;
    std::vector<uint64_t> rows;
  };
  std::vector<Case> cases;
  cases.push_back({"all", RowRequest::ranges({{0, total}}), rows_of({{0, total}})});
  cases.push_back({"mid-page ranges and one across a page end",
                   RowRequest::ranges({{5, 10}, {20, 30}, {second_page - 3, second_page + 4}, {1490, 1500}}),
                   rows_of({{5, 10}, {20, 30}, {second_page - 3, second_page + 4}, {1490, 1500}})});
  // A repeat on a page's first row puts two runs that begin the page in one step.
  std::vector<uint64_t> idx = {0, 1, 2, 2, second_page - 1, second_page, second_page, second_page + 1, 1499};
  cases.push_back({"indices with repeats at a page start", RowRequest::indices(idx), idx});
  // Rows whose lists of "e" are all null or empty, and none of whose "l" lists hold items.
  cases.push_back({"lists without items", RowRequest::indices({3, 6, 10, 11}), {3, 6, 10, 11}});
  // In the last case rows 3 and 10 are null in l while 6 and 11 are empty, so a batch is built for
  // which l and e have no item at all.
  for (const auto& c : cases) {
    for (uint32_t batch_size : {1u, 7u, 1024u}) {
      SCOPED_TRACE(c.name + ", batch " + std::to_string(batch_size));
      auto batches = read_all(file, c.request, batch_size);
      ASSERT_TRUE(batches.has_value()) << batches.error();
      expect_rows(file, *batches, c.rows);
    }
  }
  // Batches carry no validity when every list in them is valid.
  auto batches = read_all(file, RowRequest::indices({0, 1, 2}), 3);
  // Rows 0, 1 and 2 of l have 1, 0 and 3 items and are all valid, though the column as a whole has
  // nulls.
  ASSERT_TRUE(batches.has_value());
  EXPECT_FALSE((*batches)[0].column(1)->nulls().has_value());
  EXPECT_EQ((*batches)[0].column(2)->type_id(), arrow::TypeId::LargeList);
}

// Checks the arithmetic on stored list ends with numbers worked out by hand, then the errors for
// ends that make no sense.
TEST(ListDecodeTest, NormalisesStoredEndsIntoItemRanges) {
  // Three lists beginning a page, then two after an extra offset; the third list is null.
  std::vector<ListRequest> runs = {{3, false, 26, 100, 26}, {2, true, 26, 100, 26}};
  // The first run has the ends 4, 9 and 35; 35 is 9 with the adjustment of 26 added, which marks
  // the third list as null and leaves it no items. In the second run 20 is the start of its first
  // list, and 22 and 25 give lengths of 2 and 3.
  const uint64_t values[] = {4, 9, 35, 20, 22, 25};
  auto n = normalize_list_offsets(values, runs, 26, FileOrigin("lists.vimra"));
  ASSERT_TRUE(n.has_value()) << n.error();
  // Offsets go on from one run to the next: 9, then 9 + 2 and 9 + 5. Items count from base 100, so
  // the runs need 100 to 108 and 120 to 124, and the 11 items between them stay out of the ranges.
  EXPECT_EQ(n->offsets, (std::vector<uint64_t>{0, 4, 9, 9, 11, 14}));
  std::vector<bool> bits;
  for (int64_t i = 0; i < n->validity.len(); ++i) bits.push_back(n->validity.value(i));
  EXPECT_EQ(bits, (std::vector<bool>{true, true, false, true, true}));
  EXPECT_EQ(n->item_ranges, (std::vector<RowRange>{{100, 109}, {120, 125}}));

  struct Bad {
    const char* name;
    std::vector<uint64_t> values;
    std::vector<ListRequest> runs;
    uint64_t adj;
    const char* text;
  };
  // The third case gives one offset for two lists. In the last one 30 is below the adjustment of
  // 40, so it stands for an ordinary end, but the page has just 26 items.
  const std::vector<Bad> bad = {
      {"end below start", {4, 3}, {{2, false, 26, 0, 26}}, 26, "End is less than start"},
      {"zero adjustment", {4, 9}, {{2, false, 0, 0, 26}}, 0, "adjustment of 0"},
      {"too few offsets", {4}, {{2, false, 26, 0, 26}}, 26, "offsets its lists need"},
      {"ends past the page's items", {4, 30}, {{2, false, 40, 0, 26}}, 40, "references 26 items"},
  };
  for (const auto& b : bad) {
    // The origin carries column 4, to see that it reaches the message along with the file's name.
    auto r = normalize_list_offsets(b.values, b.runs, b.adj, FileOrigin("lists.vimra").with_column(4));
    ASSERT_FALSE(r.has_value()) << b.name;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile) << b.name;
    EXPECT_NE(r.error().to_string().find(b.text), std::string::npos) << b.name << ": " << r.error();
    EXPECT_NE(r.error().to_string().find("lists.vimra: column 4: "), std::string::npos) << b.name << ": " << r.error();
  }
}

// Follows three row ranges over two pages of 40 lists each: which offsets are requested, how a
// range splits at the page end, and how offsets that arrive in two steps are matched to their
// lists again.
TEST(ListDecodeTest, RequestsSplitAtPagesAndCountExtraOffsets) {
  const std::vector<OffsetPageInfo> pages = {{40, 1000, 300}, {40, 2000, 500}};
  auto it = ListRequestsIter::from_ranges({{5, 10}, {20, 30}, {35, 45}}, pages);
  ASSERT_TRUE(it.has_value()) << it.error();
  // A range starts one offset early, as a list's start is the end of the list before it: lists 5
  // to 9 need offsets 4 to 9, six of them.
  EXPECT_EQ(it->offsets_requests, (std::vector<RowRange>{{4, 10}, {19, 30}, {34, 45}}));
  ASSERT_EQ(it->list_requests.size(), 4u);
  // Rows 40 to 44, the part of {35, 45} that lies in the second page. They begin that page, so the
  // first of them starts at the page's item 0 and needs no earlier offset; their items come after
  // the 300 of the first page.
  const auto& across = it->list_requests[3];
  EXPECT_FALSE(across.includes_extra_offset);
  EXPECT_EQ(across.null_offset_adjustment, 2000u);
  EXPECT_EQ(across.items_offset, 300u);
  EXPECT_EQ(across.num_lists, 5u);
  // One page's step: 6 + 11 offsets for [5, 10) and [20, 30), 6 more for [35, 40).
  auto first = it->take_offsets(6 + 11 + 6);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->size(), 3u);
  // The 5 offsets of the second page, with no extra one. They use up the last request, so a
  // further take fails.
  auto second = it->take_offsets(5);
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 1u);
  EXPECT_TRUE(it->list_requests.empty());
  EXPECT_FALSE(it->take_offsets(1).has_value());
  // The two pages hold 80 lists, so row 80 does not exist.
  EXPECT_FALSE(ListRequestsIter::from_ranges({{75, 81}}, pages).has_value()) << "rows past the pages";
  EXPECT_FALSE(ListRequestsIter::from_ranges({{0, 1}}, {}).has_value()) << "a column without list pages";

  // Lists of 3, 2, 0, 0 and 2 items. With 5 items read the two empty lists are covered as well,
  // which makes 4; with 6 the last list is half read and does not count.
  const std::vector<uint64_t> offsets = {0, 3, 5, 5, 5, 7};
  const std::pair<uint64_t, uint64_t> covered[] = {{5, 4}, {6, 4}, {7, 5}, {0, 0}};
  for (auto [items, lists] : covered) EXPECT_EQ(lists_covered_by_items(offsets, items), lists) << items;
  // A leading empty list is covered before any item has been read.
  EXPECT_EQ(lists_covered_by_items(std::vector<uint64_t>{0, 0, 2}, 0), 1u);
}

// Bytes written as lists of UInt8 values read back as strings or bytes.
TEST(ListDecodeTest, BinaryColumnsStoredAsListsOfBytes) {
  auto item = arrow::field("item", arrow::uint8(), false);
  auto written = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("t", arrow::list(item), true),
                                                               arrow::field("bad", arrow::list(item), true),
                                                               arrow::field("n", arrow::int32(), true)});
  std::vector<int32_t> numbers;
  std::vector<std::optional<int64_t>> lengths;
  std::vector<uint8_t> bytes, bad_bytes;
  std::vector<std::optional<std::string>> strings;
  std::vector<std::optional<int64_t>> bad_lengths;
  for (int r = 0; r < 900; ++r) {
    if (r % 10 == 3) {
      lengths.push_back(std::nullopt);
      strings.push_back(std::nullopt);
    } else {
      std::string s = r % 7 == 0 ? std::string() : "z\xc3\xa9" + std::to_string(r);  // "zé…": multi-byte
      lengths.push_back(static_cast<int64_t>(s.size()));
      bytes.insert(bytes.end(), s.begin(), s.end());
      strings.push_back(s);
    }
    // Row 500 ends inside a two-byte character: bytes fine, text not.
    const std::string b = r == 500 ? "a\xc3" : (r == 501 ? "\xa9" "b" : "ok");
    // Put end to end, rows 500 and 501 are valid text: "a", one two-byte character and "b". A
    // check on the joined bytes alone would pass, so a text read also has to look at where a row
    // begins.
    bad_lengths.push_back(static_cast<int64_t>(b.size()));
    bad_bytes.insert(bad_bytes.end(), b.begin(), b.end());
    numbers.push_back(r * 5 - 7);
  }
  auto t = make_list<int32_t>(item, lengths, arrow::UInt8Array::from_vector(bytes));
  auto b = make_list<int32_t>(item, bad_lengths, arrow::UInt8Array::from_vector(bad_bytes));
  auto n = arrow::Int32Array::from_vector(numbers);
  std::vector<std::vector<arrow::ArrayRef>> batches;
  for (int64_t at = 0; at < 900; at += 300) batches.push_back({t->slice(at, 300), b->slice(at, 300), n->slice(at, 300)});
  auto file = write_file(written, batches, 300);
  ASSERT_GT(file.columns[0]->page_infos->size(), 1u);
  std::vector<std::optional<std::string_view>> views(strings.begin(), strings.end());
  for (auto type : {arrow::utf8(), arrow::large_utf8(), arrow::binary(), arrow::large_binary()}) {
    SCOPED_TRACE(type->to_string());
    // The stored columns stay lists of uint8; what changes is the schema they are read with.
    file.schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("t", type, true)});
    auto one_field = file;
    // One entry per field read: the bytes are the column after the list's own, without one.
    one_field.column_indices = {0};
    // The expected column is rebuilt in the type being read, as the rows are compared as arrays of
    // that type.
    switch (type->id()) {
      case arrow::TypeId::Utf8: one_field.expected = {arrow::StringArray::from_optional(views)}; break;
      case arrow::TypeId::LargeUtf8: one_field.expected = {arrow::LargeStringArray::from_optional(views)}; break;
      case arrow::TypeId::Binary: one_field.expected = {arrow::BinaryArray::from_optional(views)}; break;
      default: one_field.expected = {arrow::LargeBinaryArray::from_optional(views)}; break;
    }
    auto batches = read_all(one_field, RowRequest::ranges({{0, 900}}), 128);
    ASSERT_TRUE(batches.has_value()) << batches.error();
    expect_rows(one_field, *batches, rows_of({{0, 900}}));
    ASSERT_EQ((*batches)[0].column(0)->type_id(), type->id());
    // Row 3 is null, row 7 is empty, and rows 8 and 899 hold text.
    batches = read_all(one_field, RowRequest::indices({3, 7, 8, 899}), 2);
    ASSERT_TRUE(batches.has_value()) << batches.error();
    expect_rows(one_field, *batches, {3, 7, 8, 899});
  }
  // A column after the text: its entry is its own column, past the text's bytes.
  auto with_next = file;
  with_next.schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("t", arrow::utf8(), true), arrow::field("n", arrow::int32(), true)});
  // t is column 0 with its bytes in 1, bad is 2 with its bytes in 3, and n is 4.
  with_next.column_indices = {0, 4};
  with_next.expected = {arrow::StringArray::from_optional(views), n};
  auto read = read_all(with_next, RowRequest::ranges({{0, 900}}), 256);
  ASSERT_TRUE(read.has_value()) << read.error();
  expect_rows(with_next, *read, rows_of({{0, 900}}));
  // The misplaced character boundary: a text read fails, a bytes read does not.
  auto bad = file;
  bad.column_indices = {0, 2};
  bad.schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("t", arrow::binary(), true), arrow::field("bad", arrow::utf8(), true)});
  EXPECT_FALSE(read_all(bad, RowRequest::ranges({{0, 900}}), 1000).has_value());
  // Rows 0 to 499 stop short of the split character, so the same column reads as text there.
  EXPECT_TRUE(read_all(bad, RowRequest::ranges({{0, 500}}), 1000).has_value());
  bad.schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("t", arrow::binary(), true), arrow::field("bad", arrow::binary(), true)});
  EXPECT_TRUE(read_all(bad, RowRequest::ranges({{0, 900}}), 1000).has_value());
}

// FSST-compressed and dictionary strings decompress into the offsets of the type they are
// read as.
TEST(DecodeStreamTest, StringPagesReadIntoEitherOffsetWidth) {
  std::vector<std::optional<std::string>> values, few;
  // `values` are distinct strings, while `few` holds two strings over and over, which is what
  // leads the writer to a dictionary for d; f asks for FSST in its metadata.
  for (int r = 0; r < 700; ++r) {
    if (r % 9 == 4) {
      values.push_back(std::nullopt);
    } else {
      values.push_back("fsst-compressed value " + std::to_string(r * 37));
    }
    few.push_back(r % 11 == 3 ? std::nullopt : std::optional<std::string>(r % 3 ? "left" : "right"));
  }
  std::vector<std::optional<std::string_view>> views(values.begin(), values.end()), few_views(few.begin(), few.end());
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("f", arrow::utf8(), true, {{"vimra-encoding:compression", "fsst"}}),
                    arrow::field("d", arrow::utf8(), true)});
  auto f = arrow::ArrayRef(arrow::StringArray::from_optional(views));
  auto d = arrow::ArrayRef(arrow::StringArray::from_optional(few_views));
  // Two write batches, rows 0 to 299 and 300 to 699; the index read below takes rows on both sides
  // of the cut.
  auto file = write_file(schema, {{f->slice(0, 300), d->slice(0, 300)}, {f->slice(300, 400), d->slice(300, 400)}}, 1);
  // Searches the printed encoding, which finds the name at whatever depth it is nested. Without
  // these two checks the reads below could pass on plain binary pages.
  const std::string fsst = file.columns[0]->page_infos->front().encoding.v2_0_encoding().ShortDebugString();
  ASSERT_NE(fsst.find("fsst {"), std::string::npos) << fsst;
  const std::string dict = file.columns[1]->page_infos->front().encoding.v2_0_encoding().ShortDebugString();
  ASSERT_NE(dict.find("dictionary {"), std::string::npos) << dict;
  // Builds the expected values in the type being read. The stored pages are the same for all four
  // types; the offset width and the choice of text or bytes are what differ.
  auto array_of = [](const arrow::DataTypeRef& type, const std::vector<std::optional<std::string_view>>& v) {
    switch (type->id()) {
      case arrow::TypeId::Utf8: return arrow::ArrayRef(arrow::StringArray::from_optional(v));
      case arrow::TypeId::LargeUtf8: return arrow::ArrayRef(arrow::LargeStringArray::from_optional(v));
      case arrow::TypeId::Binary: return arrow::ArrayRef(arrow::BinaryArray::from_optional(v));
      default: return arrow::ArrayRef(arrow::LargeBinaryArray::from_optional(v));
    }
  };
  for (auto type : {arrow::utf8(), arrow::large_utf8(), arrow::binary(), arrow::large_binary()}) {
    SCOPED_TRACE(type->to_string());
    // All four types take a single column, as the written ones do, so the file's column numbering
    // still holds under the new schema.
    auto as = file;
    as.schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("f", type, true), arrow::field("d", type, true)});
    as.expected = {array_of(type, views), array_of(type, few_views)};
    auto batches = read_all(as, RowRequest::ranges({{0, 700}}), 64);
    ASSERT_TRUE(batches.has_value()) << batches.error();
    ASSERT_EQ((*batches)[0].column(0)->type_id(), type->id());
    ASSERT_EQ((*batches)[0].column(1)->type_id(), type->id());
    expect_rows(as, *batches, rows_of({{0, 700}}));
    // Row 3 is null in d and row 4 is null in f, so a batch of these two has a null in either
    // column.
    batches = read_all(as, RowRequest::indices({3, 4, 299, 300, 699}), 2);
    ASSERT_TRUE(batches.has_value()) << batches.error();
    expect_rows(as, *batches, {3, 4, 299, 300, 699});
  }
}

}  // namespace
}  // namespace vimra::encoding
