// Reading version-1 pages back: plain pages by range and by row list (with the runs each
// list is read in), binary pages and their take chunks, and dictionary key pages.

#include <gtest/gtest.h>

#include <numeric>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/dictionary_array.h"
#include "platform/arrow/list_array.h"
#include "vimra-file/tests/v1/v1_fixture.h"
#include "vimra-file/v1/binary_decoder.h"
#include "vimra-file/v1/dictionary_decoder.h"
#include "vimra-file/v1/plain_decoder.h"

namespace vimra::datafile::v1 {
namespace {

using io::ReadBatchParams;
using testing::le;
using testing::text_of;
using Ranges = std::vector<std::pair<uint64_t, uint64_t>>;

std::shared_ptr<const arrow::UInt32Array> rows(std::vector<uint32_t> v) { return arrow::UInt32Array::from_vector(std::move(v)); }

class V1Decoders : public testing::V1Test {};

// Row ranges become byte ranges by the width of a value, counted from the page's position.
// r->take_ranges() gives the byte ranges asked for since the last call and starts the record and
// the read count afresh.
TEST_F(V1Decoders, PlainRanges) {
  // Ten Int32 values at position 1000; the rest of the file is a zero tail.
  std::vector<int32_t> ten(10);
  std::iota(ten.begin(), ten.end(), 0);
  // The page starts at 1000 rather than 0, so a decoder that left out its position would read the
  // wrong bytes.
  auto r = reader_of("ints", std::string(1000, 'x') + le<int32_t>(std::initializer_list<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}) +
                                 std::string(64, '\0'));
  PlainDecoder ints(r, arrow::int32(), 1000, 10);
  auto mid = ints.read_range(2, 5).value();
  EXPECT_TRUE(mid->equals(*arrow::Int32Array::from_vector({2, 3, 4})));
  // Int32 rows 2..5 are bytes 1000 + 2 * 4 = 1008 to 1000 + 5 * 4 = 1020.
  EXPECT_EQ(r->take_ranges(), (Ranges{{1008, 1020}}));
  EXPECT_EQ(ints.read_range(5, 5).value()->length(), 0);
  EXPECT_EQ(ints.read_range(7, 3).value()->length(), 0);
  // The count is 0 because take_ranges() above reset it, and neither the empty range nor the
  // reversed one reads.
  EXPECT_EQ(r->reads.load(), 0);
  EXPECT_EQ(ints.read_range(0, 10).value()->length(), 10);
  auto past = ints.read_range(0, 11);
  ASSERT_FALSE(past);
  EXPECT_EQ(text_of(past.error()), "PlainDecoder: request([0..11]) out of range: [0..10]");
  // from(12) starts past the ten rows and gives an empty array, while to(12) asks for rows that do
  // not exist and is refused.
  EXPECT_TRUE(ints.take(ReadBatchParams::from(12)).value()->is_empty());
  EXPECT_EQ(text_of(ints.take(ReadBatchParams::to(12)).error()), "PlainDecoder: request([0..12]) out of range: [0..10]");
  EXPECT_TRUE(ints.take(ReadBatchParams::full()).value()->equals(*ints.decode().value()));
  EXPECT_FALSE(ints.take(ReadBatchParams::ranges({{0, 2}})));
  // Drops the reads recorded so far, so the next check sees just its own.
  r->take_ranges();

  // An unaligned Int64 block still gives the right values.
  PlainDecoder longs(r, arrow::int64(), 1001, 2);
  auto l = longs.decode().value();
  EXPECT_EQ(r->take_ranges(), (Ranges{{1001, 1017}}));
  int64_t expect0;
  std::string file = bytes_of("ints");
  // The value lies at an odd file position, so it is copied out with memcpy; reading it through an
  // int64_t pointer could be a misaligned access.
  std::memcpy(&expect0, file.data() + 1001, 8);
  EXPECT_EQ(arrow::as<arrow::Int64Array>(*l).value(0), expect0);

  // Booleans are read by whole bytes; the shift is the array's offset.
  PlainDecoder bits(r, arrow::boolean(), 1000, 64);
  // Bits 3..13 touch bytes 0 and 1 of the page, read as 1000..1002. The buffer then begins at bit
  // 0 of the first byte, and offset 3 skips the bits before the range, so the bitmap need not be
  // shifted.
  auto b = bits.read_range(3, 13).value();
  EXPECT_EQ(r->take_ranges(), (Ranges{{1000, 1002}}));
  EXPECT_EQ(b->offset(), 3);
  EXPECT_EQ(b->length(), 10);
  // Bit 8 opens byte 1, so bits 8..16 need just that byte.
  ASSERT_TRUE(bits.read_range(8, 16));
  EXPECT_EQ(r->take_ranges(), (Ranges{{1001, 1002}}));

  // A block too short for its values: Arrow's refusal of the bitmap for Booleans; other
  // types are refused too rather than padded with made-up zero values.
  objstore::Bytes one = objstore::Bytes::from_string(std::string(1, '\xff'));
  // Ten bits need two bytes and one is given.
  auto short_bits = array_from_page_bytes(arrow::boolean(), one, 10, 0);
  ASSERT_FALSE(short_bits);
  EXPECT_EQ(short_bits.error().kind(), VimraError::Kind::Arrow);
  EXPECT_NE(text_of(short_bits.error()).find("1 bytes hold fewer than the 10 Boolean values asked for"), std::string::npos);
  EXPECT_FALSE(array_from_page_bytes(arrow::int32(), one, 1, 0));
}

TEST_F(V1Decoders, FixedSizeValues) {
  // The twelve floats fill 48 bytes, which are read below both as 4-byte binary values and as
  // lists of three floats.
  auto r = reader_of("fixed", le<float>({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}) + std::string(32, '\0'));
  PlainDecoder fsb(r, arrow::fixed_size_binary(4), 0, 4);
  auto two = fsb.read_range(1, 3).value();
  EXPECT_EQ(r->take_ranges(), (Ranges{{4, 12}}));
  // Index 1 of the result is row 2 of the page, whose four bytes are those of the float 2.
  EXPECT_EQ(arrow::as<arrow::FixedSizeBinaryArray>(*two).value(1), le<float>({2}));
  // Five rows of 4 bytes are 20 bytes against a page of 4 * 4 = 16: the bounds in this message
  // count bytes, not rows.
  EXPECT_EQ(text_of(fsb.read_range(0, 5).error()), "PlainDecoder: request([0..20]) out of range: [0..16]");

  PlainDecoder fsl(r, arrow::fixed_size_list(arrow::float32(), 3), 0, 4);
  auto lists = fsl.read_range(1, 3).value();
  // A row of three floats is 12 bytes, so rows 1..3 are bytes 12..36, and the second list holds
  // floats 6, 7 and 8.
  EXPECT_EQ(r->take_ranges(), (Ranges{{12, 36}}));
  const auto& l = arrow::as<arrow::FixedSizeListArray>(*lists);
  EXPECT_EQ(l.length(), 2);
  EXPECT_TRUE(l.value(1)->equals(*arrow::Float32Array::from_vector({6, 7, 8})));
  // For lists the bounds count items: 5 * 3 = 15 against 4 * 3 = 12.
  EXPECT_EQ(text_of(fsl.read_range(0, 5).error()), "PlainDecoder: request([0..15]) out of range: [0..12]");

  PlainDecoder strings(r, arrow::fixed_size_list(arrow::utf8(), 3), 0, 4);
  // An empty range returns before the item type is looked at, so it succeeds even for a list type
  // whose values are refused just below.
  EXPECT_EQ(strings.read_range(2, 2).value()->length(), 0);
  auto bad = strings.read_range(0, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Items for fixed size list should be primitives but found Utf8");
  auto not_fixed = read_fixed_stride_page(r, arrow::utf8(), 0, 4, ReadBatchParams::full());
  ASSERT_FALSE(not_fixed);
  EXPECT_EQ(not_fixed.error().message(), "Utf8 is not a fixed stride type");
  // The refusals by bounds and by type come before the reader is asked for anything.
  EXPECT_EQ(r->reads.load(), 0);
}

// A row list is split into runs, and each run is one read from its first row to its last. For
// types other than Boolean a row stays in the run if it directly follows the row before it, or
// starts at most one block of 4096 bytes past the run's first row. Boolean rows are grouped by
// 32768, the number of bits in a block.
TEST_F(V1Decoders, RowListsAreReadInRuns) {
  struct Case {
    const char* name;
    arrow::DataTypeRef type;
    uint64_t length;
    std::vector<uint32_t> rows;
    Ranges reads;  // byte ranges, in run order
  };
  auto fsl = arrow::fixed_size_list(arrow::float32(), 768);
  std::vector<uint32_t> many(10000);
  std::iota(many.begin(), many.end(), 0);
  // In the first case row 1024 is 4096 bytes past row 0 and joins, 1025 joins as the next row, and
  // 2000 is neither, so it starts a run at byte 8000. A wide row is 768 * 4 = 3072 bytes, so row 2
  // lies 6144 bytes past row 0 and splits off. Boolean rows 32767 and 32768 split although they
  // are consecutive, because they fall in different groups.
  std::vector<Case> cases = {
      {"gap of one block joins", arrow::int32(), 4000, {0, 1, 2, 1024, 1025, 2000}, {{0, 4104}, {8000, 8004}}},
      {"a byte past a block starts a run", arrow::int32(), 4000, {0, 1025}, {{0, 4}, {4100, 4104}}},
      {"exactly a block joins", arrow::int32(), 4000, {0, 1024}, {{0, 4100}}},
      {"consecutive rows never split", arrow::int64(), 10000, many, {{0, 80000}}},
      {"wide rows", fsl, 4, {0, 1, 3}, {{0, 6144}, {9216, 12288}}},
      {"wide rows with a gap", fsl, 4, {0, 2}, {{0, 3072}, {6144, 9216}}},
      {"booleans by blocks of 32768", arrow::boolean(), 40000, {5, 32767, 32768}, {{0, 4096}, {4096, 4097}}},
      {"repeats read once", arrow::int32(), 4000, {7, 7, 7}, {{28, 32}}},
  };
  auto r = reader_of("pages", std::string(12288 + 80000, '\1'));
  for (const auto& c : cases) {
    PlainDecoder d(r, c.type, 0, c.length);
    auto got = d.take(ReadBatchParams::indices(rows(c.rows)));
    ASSERT_TRUE(got) << c.name << ": " << got.error().to_string();
    EXPECT_EQ((*got)->length(), static_cast<int64_t>(c.rows.size())) << c.name;
    auto reads = r->take_ranges();
    // Runs can be read at the same time, so the order in which their reads are recorded is not
    // fixed; sorting makes it comparable.
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, c.reads) << c.name;
  }
  // The values come back in list order, repeats included.
  auto vals = reader_of("vals", le<int32_t>({10, 11, 12, 13, 14, 15, 16, 17, 18, 19}));
  PlainDecoder ints(vals, arrow::int32(), 0, 10);
  EXPECT_TRUE(ints.take_indices(*rows({1, 1, 4, 9})).value()->equals(*arrow::Int32Array::from_vector({11, 11, 14, 19})));
  EXPECT_TRUE(ints.take_indices(*rows({})).value()->is_empty());
  // The run goes from row 2 to row 10 and is asked for as 2..11, one past the ten rows.
  auto past = ints.take_indices(*rows({2, 10}));
  EXPECT_EQ(text_of(past.error()), "PlainDecoder: request([2..11]) out of range: [0..10]");
  vals->take_ranges();
  // Each run is read from its first to its last row: a list out of order is served where
  // every row lies between those two, and fails, without reading outside, where one does not.
  EXPECT_TRUE(ints.take_indices(*rows({0, 5, 3, 7})).value()->equals(*arrow::Int32Array::from_vector({10, 15, 13, 17})));
  // Rows 0, 5, 3, 7 form one run from row 0 to row 7, which is bytes 0..32, and each row is then
  // picked out of it in list order.
  EXPECT_EQ(vals->take_ranges(), (Ranges{{0, 32}}));
  PlainDecoder bits(vals, arrow::boolean(), 0, 80);
  struct Refusal {
    const PlainDecoder* decoder;
    std::vector<uint32_t> rows;
    std::string text;
  };
  // The first four lists end below the row they start with, so the subtraction that sizes the run
  // overflows before any read. The list 3, 5, 4 makes a run of rows 3 to 4, and row 5 falls
  // outside the values read.
  for (const auto& c : std::vector<Refusal>{{&ints, {3, 0}, "Overflow happened on: 0 - 3"},
                                           {&bits, {3, 0}, "Overflow happened on: 0 - 3"},
                                           // One run under 32-bit wrapping, but not consecutive rows.
                                           {&ints, {4294967295u, 0}, "Overflow happened on: 0 - 4294967295"},
                                           {&bits, {4294967295u, 0}, "Overflow happened on: 0 - 4294967295"},
                                           {&ints, {3, 5, 4}, "out of bounds"}}) {
    auto bad = c.decoder->take_indices(*rows(c.rows));
    ASSERT_FALSE(bad) << c.text;
    EXPECT_EQ(bad.error().kind(), VimraError::Kind::Arrow) << c.text;
    EXPECT_NE(bad.error().to_string().find(c.text), std::string::npos) << bad.error().to_string();
  }
  // One read is left by all five refusals: rows 3 to 4 of the last list, bytes 12..20.
  EXPECT_EQ(vals->take_ranges(), (Ranges{{12, 20}}));
}

TEST_F(V1Decoders, RunsInFlightStayWithinTheReadersParallelism) {
  // 20 runs, far apart, over a reader that serves 8 reads at once and holds each a while.
  auto r = reader_of("spread", std::string(20 * 8192, '\2'), 4096, 8);
  // Each read is held for 2 ms so that reads overlap. Without this, one could end before the next
  // begins, and the check for more than one in flight could fail.
  r->hold = std::chrono::microseconds(2000);
  std::vector<uint32_t> list;
  // Rows 2048 apart are 8192 bytes apart, twice the block, so no two of them join and the 20 rows
  // make 20 reads.
  for (uint32_t i = 0; i < 20; ++i) list.push_back(i * 2048);
  PlainDecoder d(r, arrow::int32(), 0, 20 * 2048);
  auto got = d.take_indices(*rows(list));
  ASSERT_TRUE(got);
  EXPECT_EQ((*got)->length(), 20);
  EXPECT_EQ(r->reads.load(), 20);
  EXPECT_LE(r->max_in_flight.load(), 8);
  EXPECT_GT(r->max_in_flight.load(), 1);
}

TEST_F(V1Decoders, BinaryPages) {
  // ab, "", cde at 100.
  std::string page = std::string(100, '\0') + "abcde" + le<int64_t>({100, 102, 102, 105});
  // The positions count from the start of the file, and there is one more of them than rows: row i
  // spans positions[i] to positions[i + 1]. Row 1 spans 102..102 and is empty.
  auto r = reader_of("bin", page);
  Utf8PageDecoder nullable(r, 105, 3, true);
  Utf8PageDecoder plain(r, 105, 3, false);
  auto n = nullable.decode().value();
  auto p = plain.decode().value();
  // The page keeps no validity. A zero-length row is a null to the nullable decoder and an empty
  // string to the other.
  EXPECT_TRUE(n->equals(*arrow::StringArray::from_optional({"ab", std::nullopt, "cde"})));
  EXPECT_TRUE(p->equals(*arrow::StringArray::from_vector({"ab", "", "cde"})));
  EXPECT_FALSE(p->nulls());
  // Each decode reads the four positions first, 105 to 105 + 4 * 8 = 137, because they tell where
  // the value bytes lie.
  EXPECT_EQ(r->take_ranges(), (Ranges{{105, 137}, {100, 105}, {105, 137}, {100, 105}}));
  // All-empty rows read no value bytes.
  EXPECT_EQ(plain.get(ReadBatchParams::range(1, 2)).value()->length(), 1);
  // Row 1 needs positions 1 and 2, at 105 + 8 = 113 up to 129. Both are 102, so no second read
  // follows.
  EXPECT_EQ(r->take_ranges(), (Ranges{{113, 129}}));
  // The bounds in this message count positions: rows 1..4 need positions 1..5, and a page of three
  // rows has four.
  EXPECT_EQ(text_of(plain.get(ReadBatchParams::range(1, 4)).error()),
            "PlainDecoder: request([1..5]) out of range: [0..4]");
  // The large kinds read the same page with 64-bit offsets.
  auto large = read_binary_page(r, arrow::large_binary(), false, 105, 3, ReadBatchParams::full()).value();
  EXPECT_EQ(large->type_id(), arrow::TypeId::LargeBinary);
  EXPECT_EQ(arrow::binary_value(*large, 2), "cde");
  auto wrong = read_binary_page(r, arrow::fixed_size_binary(2), false, 105, 3, ReadBatchParams::full());
  EXPECT_EQ(text_of(wrong.error()), "Unsupported binary type: FixedSizeBinary(2)");

  // An empty page holds one position.
  auto empty = reader_of("empty", le<int64_t>({0}));
  EXPECT_TRUE(BinaryPageDecoder(empty, 0, 0, false).decode().value()->is_empty());
  EXPECT_EQ(empty->take_ranges(), (Ranges{{0, 8}}));
}

TEST_F(V1Decoders, BinaryTakes) {
  // 1,200 values of 100 bytes each (value i is the byte i % 250 + 1, repeated).
  std::string values;
  std::vector<int64_t> positions{0};
  for (int i = 0; i < 1200; ++i) {
    // Neighbouring rows have different bytes, so a value taken from the row next to the right one
    // is noticed.
    values += std::string(100, static_cast<char>(i % 250 + 1));
    positions.push_back(static_cast<int64_t>(values.size()));
  }
  std::string page = values + std::string(reinterpret_cast<const char*>(positions.data()), positions.size() * 8);
  auto r = reader_of("big", page);
  BinaryPageDecoder d(r, values.size(), 1200, false);
  struct Case {
    std::vector<uint32_t> rows;
    Ranges reads;  // sorted
  };
  uint64_t p = values.size();
  // Positions are read in one piece from the first row to the end of the last: rows 10 to 400 need
  // entries 10..402, bytes p + 80 to p + 3216. Values share a read while they lie within 64 KiB.
  // Row 400 starts at 40000, 39000 bytes past row 10, and joins; row 1000 starts at 100000 and
  // gets a read of its own.
  std::vector<Case> cases = {
      {{10, 11, 12, 400}, {{1000, 40100}, {p + 80, p + 3216}}},
      {{10, 11, 12, 1000}, {{1000, 1300}, {100000, 100100}, {p + 80, p + 8016}}},
      {{5, 5}, {{500, 600}, {p + 40, p + 56}}},
      {{3, 4, 4, 9}, {{300, 1000}, {p + 24, p + 88}}},
  };
  for (const auto& c : cases) {
    auto got = d.take(*rows(c.rows));
    ASSERT_TRUE(got) << got.error().to_string();
    ASSERT_EQ((*got)->length(), static_cast<int64_t>(c.rows.size()));
    for (size_t k = 0; k < c.rows.size(); ++k) {
      EXPECT_EQ(arrow::binary_value(**got, static_cast<int64_t>(k)), std::string(100, static_cast<char>(c.rows[k] % 250 + 1)));
    }
    auto reads = r->take_ranges();
    std::sort(reads.begin(), reads.end());
    EXPECT_EQ(reads, c.reads);
  }
  EXPECT_TRUE(d.take(*rows({})).value()->is_empty());
  EXPECT_EQ(r->reads.load(), 0);
  // Binary takes refuse a descending list as bad input, where a plain page serves an unordered
  // list if its rows lie within the run.
  EXPECT_EQ(d.take(*rows({9, 3})).error().kind(), VimraError::Kind::InvalidInput);

  // Values wider than a chunk's span, rows apart: every row is a chunk of its own, read at
  // most the reader's I/O parallelism at a time and put in the result in row order.
  std::string wide;
  std::vector<int64_t> wide_positions{0};
  for (int i = 0; i < 18; ++i) {
    wide += std::string(70000, static_cast<char>('a' + i));
    wide_positions.push_back(static_cast<int64_t>(wide.size()));
  }
  auto wr = reader_of("wide", wide + std::string(reinterpret_cast<const char*>(wide_positions.data()),
                                                 wide_positions.size() * 8),
                      4096, 2);
  // Held reads overlap, so a take that ignored the reader's limit of 2 would show in
  // max_in_flight.
  wr->hold = std::chrono::milliseconds(2);
  BinaryPageDecoder wd(wr, wide.size(), 18, false);
  const std::vector<uint32_t> picked = {0, 2, 4, 6, 8, 10, 12, 14, 17};
  auto got = wd.take(*rows(picked));
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ((*got)->length(), static_cast<int64_t>(picked.size()));
  for (size_t k = 0; k < picked.size(); ++k) {
    EXPECT_EQ(arrow::binary_value(**got, static_cast<int64_t>(k)), std::string(70000, static_cast<char>('a' + picked[k])));
  }
  // No two picked rows are neighbours and a single value of 70000 bytes already passes 64 KiB, so
  // the nine rows cost nine value reads after the one read of the positions.
  EXPECT_EQ(wr->reads.load(), 1 + static_cast<int>(picked.size()));
  EXPECT_LE(wr->max_in_flight.load(), 2);
}

// A take over many pages reads what the take of each page reads, straight into one array.
TEST_F(V1Decoders, BinaryRowsOfManyPages) {
  // Two pages of 300 values of 100 bytes; the second holds one invalid UTF-8 value (row 7).
  std::string file;
  std::vector<uint64_t> at;  // each page's positions
  for (int page = 0; page < 2; ++page) {
    std::vector<int64_t> positions{static_cast<int64_t>(file.size())};
    for (int i = 0; i < 300; ++i) {
      // The letters of the second page are shifted by one, so a row read from the wrong page has
      // the wrong letter.
      std::string v(100, static_cast<char>('a' + (i + page) % 26));
      // The byte 0xff never occurs in UTF-8, so it spoils this value and leaves the rest of the
      // page readable as text.
      if (page == 1 && i == 7) v[50] = '\xff';
      file += v;
      positions.push_back(static_cast<int64_t>(file.size()));
    }
    // Recorded between the two appends: the values of the page are in the file by now and its
    // positions come next.
    at.push_back(file.size());
    file += std::string(reinterpret_cast<const char*>(positions.data()), positions.size() * 8);
  }
  auto r = reader_of("pages", file);
  const std::vector<uint32_t> first_rows{10, 11, 12, 200}, second_rows{3, 3}, spanning{6, 8};
  std::vector<PageRows> pages{{at[0], 300, first_rows}, {at[1], 300, second_rows}};
  auto got = take_binary_rows(*r, arrow::utf8(), false, pages);
  ASSERT_TRUE(got) << got.error().to_string();
  ASSERT_EQ((*got)->length(), 6);
  const std::vector<std::pair<int, int>> want{{0, 10}, {0, 11}, {0, 12}, {0, 200}, {1, 3}, {1, 3}};
  for (size_t k = 0; k < want.size(); ++k) {
    auto [page, row] = want[k];
    EXPECT_EQ(arrow::binary_value(**got, static_cast<int64_t>(k)), std::string(100, static_cast<char>('a' + (row + page) % 26)));
  }
  // Per page its positions, then a value read per chunk (rows 10..12 and 200 lie within
  // 64 KiB: one read).
  auto reads = r->take_ranges();
  std::sort(reads.begin(), reads.end());
  // Page 0 has 301 positions, or 2408 bytes, so the values of page 1 start at at[0] + 2408. Row 3
  // there is bytes 300 to 400 past that point, and naming it twice costs one read. Its positions
  // are entries 3 and 4, at[1] + 24 to at[1] + 40.
  EXPECT_EQ(reads, (Ranges{{1000, 20100}, {at[0] + 80, at[0] + 1616}, {at[0] + 2408 + 300, at[0] + 2408 + 400}, {at[1] + 24, at[1] + 40}}));

  struct Case {
    const char* what;
    PageRows page;
    arrow::DataTypeRef type;
    VimraError::Kind kind;
    std::string text;
  };
  const std::vector<uint32_t> down{9, 3}, past{300};
  // Rows 6 and 8 are read together with row 7 between them, and the whole stretch is checked as
  // text. The message counts from row 6, so row 7 is index 1. Row 300 is one past the last, as 300
  // values end at row 299.
  const std::vector<Case> refusals{
      {"an invalid value between two selected ones", {at[1], 300, spanning}, arrow::utf8(), VimraError::Kind::Arrow,
       "Invalid UTF8 sequence at string index 1"},
      {"rows out of order", {at[0], 300, down}, arrow::utf8(), VimraError::Kind::InvalidInput,
       "the rows of a take must be in ascending order: row 3 follows row 9"},
      {"a row past the page", {at[0], 300, past}, arrow::utf8(), VimraError::Kind::InvalidInput,
       "row 300 of a take lies beyond the 300 values of its page"},
      {"not a binary type", {at[0], 300, first_rows}, arrow::int32(), VimraError::Kind::IO, "Unsupported binary type: Int32"},
  };
  for (const Case& c : refusals) {
    auto bad = take_binary_rows(*r, c.type, false, std::span(&c.page, 1));
    ASSERT_FALSE(bad) << c.what;
    EXPECT_EQ(bad.error().kind(), c.kind) << c.what;
    EXPECT_NE(bad.error().to_string().find(c.text), std::string::npos) << c.what << ": " << bad.error().to_string();
  }
  // Bytes are not text: the same rows read as Binary.
  EXPECT_TRUE(take_binary_rows(*r, arrow::binary(), false, std::vector<PageRows>{{at[1], 300, spanning}}));
}

// chunk_take_indices() gets the positions from the first listed row on, so the rows in its chunks
// are counted from that row: 10 and 5000 become 0 and 4990. A chunk is contiguous if each of its
// rows is one more than the row before.
TEST(V1Chunks, ChunkTakeIndices) {
  struct Case {
    std::vector<uint32_t> rows;
    std::vector<int64_t> positions;  // for rows first..last + 1
    std::vector<std::pair<std::vector<uint32_t>, bool>> chunks;
  };
  // Sets position i to i * step, then adds `by` to the positions from `at` on: spaced(4, 0, {{2,
  // 65536}}) gives 0, 0, 65536, 65536.
  auto spaced = [](size_t n, int64_t step, std::vector<std::pair<size_t, int64_t>> jumps = {}) {
    std::vector<int64_t> p(n);
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<int64_t>(i) * step;
    for (auto [at, by] : jumps) {
      for (size_t i = at; i < n; ++i) p[i] += by;
    }
    return p;
  };
  // In the two cases with rows 0 and 2, row 2 is an empty value at 65536 or at 65537: a span of
  // exactly 64 KiB still makes one chunk, and one byte more starts another. Row 5000 starts 100000
  // bytes past row 10 and so stands alone.
  std::vector<Case> cases = {
      {{7}, spaced(2, 10), {{{0}, true}}},
      {{10, 11, 12}, spaced(4, 10), {{{0, 1, 2}, true}}},
      {{10, 12}, spaced(4, 10), {{{0, 2}, false}}},
      {{10, 5000}, spaced(4992, 0, {{4990, 100000}}), {{{0}, true}, {{4990}, true}}},
      {{10, 12, 5000}, spaced(4992, 0, {{4990, 100000}}), {{{0, 2}, false}, {{4990}, true}}},
      {{0, 2}, spaced(4, 0, {{2, 65536}}), {{{0, 2}, false}}},
      {{0, 2}, spaced(4, 0, {{2, 65537}}), {{{0}, true}, {{2}, true}}},
      // A repeat never continues a run, the first row's included.
      {{5, 5, 6}, spaced(3, 10), {{{0, 0, 1}, false}}},
  };
  for (const auto& c : cases) {
    auto chunks = chunk_take_indices(*arrow::Int64Array::from_vector(c.positions), *rows(c.rows)).value();
    ASSERT_EQ(chunks.size(), c.chunks.size());
    for (size_t k = 0; k < chunks.size(); ++k) {
      EXPECT_TRUE(chunks[k].indices->equals(*rows(c.chunks[k].first)));
      EXPECT_EQ(chunks[k].contiguous, c.chunks[k].second);
    }
  }
  // Row 10 lies below the first row, 12, so its distance from that row would be negative, which an
  // unsigned row number cannot hold.
  auto below = chunk_take_indices(*arrow::Int64Array::from_vector({0, 1, 2}), *rows({12, 10}));
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().kind(), VimraError::Kind::Arrow);
  // An empty list has no first row to count from. In the check after it, row 5 lies beyond the two
  // positions given.
  EXPECT_FALSE(chunk_take_indices(*arrow::Int64Array::from_vector({0}), *rows({})));
  EXPECT_FALSE(chunk_take_indices(*arrow::Int64Array::from_vector({0, 1}), *rows({0, 5})));
}

TEST_F(V1Decoders, DictionaryKeys) {
  auto values = arrow::StringArray::from_vector({"a", "b", "c"});
  // Three key pages share this file: four Int32 keys at 0, one Int8 key at 16 and one UInt64 key
  // at 17.
  auto r = reader_of("keys", le<int32_t>({2, 0, 1, 3}) + le<int8_t>({-1}) + le<uint64_t>({uint64_t{1} << 63}));
  auto type = arrow::dictionary(arrow::int32(), arrow::utf8());
  DictionaryDecoder d(r, 0, 4, type, values);
  auto text = [](const arrow::ArrayRef& a) {
    std::vector<std::string> out;
    const auto& dict = arrow::as<arrow::DictionaryArray>(*a);
    for (int64_t i = 0; i < dict.length(); ++i) out.emplace_back(arrow::binary_value(*dict.values(), dict.key(i)));
    return out;
  };
  // Key 3 is out of range for three values, yet rows 0..3 decode, because it belongs to row 3 and
  // just the selected keys are checked.
  auto three = d.decode(ReadBatchParams::range(0, 3)).value();
  EXPECT_EQ(text(three), (std::vector<std::string>{"c", "a", "b"}));
  // The result refers to the data buffer of the given values rather than to a copy of it.
  EXPECT_TRUE(arrow::as<arrow::DictionaryArray>(*three).values()->data().buffers[1].ptr_eq(values->data().buffers[1]));
  EXPECT_EQ(text(d.decode(ReadBatchParams::range(1, 3)).value()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.decode(ReadBatchParams::range(3, 3)).value()->length(), 0);
  EXPECT_EQ(d.decode(ReadBatchParams::from(9)).value()->length(), 0);
  // Key 3 of row 3 lies outside the three values: reported at its place in the keys read.
  auto bad = d.decode(ReadBatchParams::indices(rows({0, 3})));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Invalid argument error: Invalid dictionary key 3 at index 1, expected 0 <= key < 3");
  auto signed_byte = DictionaryDecoder(r, 16, 1, arrow::dictionary(arrow::int8(), arrow::utf8()), values).decode(ReadBatchParams::full());
  EXPECT_EQ(signed_byte.error().message(), "Invalid argument error: Invalid dictionary key -1 at index 0, expected 0 <= key < 3");
  // The key 2^63 has just its top bit set and does not fit a signed 64-bit integer; it has to end
  // as an error and not as an index.
  auto top_bit = DictionaryDecoder(r, 17, 1, arrow::dictionary(arrow::uint64(), arrow::utf8()), values).decode(ReadBatchParams::full());
  EXPECT_FALSE(top_bit);
  std::vector<std::string> many(256, "v");
  // The byte at 16 that reads as -1 for Int8 is 255 for UInt8, which is the last valid key of 256
  // values.
  auto wide = arrow::StringArray::from_strings(many);
  EXPECT_TRUE(DictionaryDecoder(r, 16, 1, arrow::dictionary(arrow::uint8(), arrow::utf8()), wide).decode(ReadBatchParams::full()));
  // Starts the count afresh, so the 0 below shows that unsuitable types are refused before a read.
  r->take_ranges();
  auto float_keys = DictionaryDecoder(r, 0, 4, arrow::dictionary(arrow::float32(), arrow::utf8()), values).decode(ReadBatchParams::full());
  EXPECT_EQ(float_keys.error().message(), "Dictionary encoding does not support index type: Float32");
  auto not_dict = DictionaryDecoder(r, 0, 4, arrow::int32(), values).decode(ReadBatchParams::full());
  EXPECT_EQ(not_dict.error().message(), "Not a dictionary type: Int32");
  EXPECT_EQ(r->reads.load(), 0);
  // A null value shows as null rows where the keys name it.
  auto with_null = arrow::StringArray::from_optional({"a", std::nullopt, "c"});
  // The keys are 2, 0, 1, so rows 0 and 1 name values that are not null. null_count() is 0 because
  // it looks at the keys, and none of them is null.
  auto rows2 = DictionaryDecoder(r, 0, 3, type, with_null).decode(ReadBatchParams::full()).value();
  EXPECT_FALSE(rows2->is_logical_null(0));
  EXPECT_FALSE(rows2->is_logical_null(1));
  EXPECT_EQ(rows2->null_count(), 0);
}

}  // namespace
}  // namespace vimra::datafile::v1
