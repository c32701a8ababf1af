/*
 * Checks how encoded pages are opened, read and decoded, for flat, nullable, binary, fixed-size,
 * dictionary, fsst, bitpacked and packed-struct encodings. A test places bytes in an
 * `ImageBuilder`, describes them with an encoding and a buffer table, and hands both to
 * `create_primitive_page_scheduler`. `schedule_ranges` then issues the reads and gives a decoder
 * whose `decode(skip, n)` counts rows within the requested ranges laid end to end, not within the
 * page. `RecordingIo` stands between scheduler and image where byte ranges, priorities or failures
 * matter. Refusals are pinned to their stage: opening, loading or decoding.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstring>
#include <set>
#include <thread>

#include "fsst/fsst.h"
#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "vimra-encoding/block_compression.h"
#include "vimra-encoding/tests/decode_fixture.h"

namespace vimra::encoding {
namespace {

using testing::ImageBuilder;
using testing::PlacedPage;
using testing::RecordingIo;

// Runs the array through the basic encoder over plain values and places the resulting buffers in
// `image`. The counter numbers the page's buffers from 0, so each page is encoded with a fresh
// one. Several pages may share an image; the positions returned with each page keep them apart.
PlacedPage encode_page(ImageBuilder& image, const arrow::ArrayRef& array) {
  auto block = DataBlock::from_single_array(array);
  EXPECT_TRUE(block.has_value()) << block.error();
  BasicEncoder encoder(std::make_unique<ValueEncoder>());
  uint32_t counter = 0;
  auto encoded = encoder.encode(std::move(*block), array->data_type(), counter);
  EXPECT_TRUE(encoded.has_value()) << encoded.error();
  return testing::place(image, std::move(*encoded), array->length());
}

// Goes through both steps a reader needs, decoding to a block and turning the block into Arrow
// data, and passes on the error of whichever fails first.
Result<arrow::ArrayRef> decode_to_array(const PrimitivePageDecoder& d, uint64_t skip, uint64_t n,
                                        const arrow::DataTypeRef& type) {
  VIMRA_ASSIGN_OR_RETURN(auto block, d.decode(skip, n));
  VIMRA_ASSIGN_OR_RETURN(auto data, to_arrow_data(std::move(block), type, true));
  return arrow::make_array(std::move(data));
}

// Every window row equals the page row it stands for.
void expect_window(const PrimitivePageDecoder& d, const arrow::ArrayRef& page, std::span<const RowRange> ranges,
                   uint64_t skip, uint64_t n) {
  auto got = decode_to_array(d, skip, n, page->data_type());
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ((*got)->length(), static_cast<int64_t>(n));
  // Flattens the ranges into a table from window row to page row. For {0, 1} and {3, 70}, entry 0
  // is page row 0 and entry 1 is page row 3. The caller must keep `skip + n` within the table, as
  // it is indexed without a check.
  std::vector<uint64_t> page_rows;
  for (const auto& r : ranges)
    for (uint64_t i = r.start; i < r.end; ++i) page_rows.push_back(i);
  for (uint64_t i = 0; i < n; ++i) {
    // One-row slices are compared instead of raw values, so nulls count as well and the same
    // helper serves every type.
    auto want = page->slice(static_cast<int64_t>(page_rows[skip + i]), 1);
    auto have = (*got)->slice(static_cast<int64_t>(i), 1);
    EXPECT_TRUE(want->equals(*have)) << "window row " << skip + i;
  }
}

TEST(PrimitivePagesTest, RoundTripsByRangesAndWindows) {
  struct Case {
    const char* name;
    arrow::ArrayRef array;
  };
  std::vector<std::optional<int32_t>> some;
  std::vector<std::optional<bool>> bools;
  for (int i = 0; i < 300; ++i) {
    // Nulls fall at every seventh row here and every fifth in the booleans, so neither pattern
    // lines up with bytes of the validity bitmap.
    some.push_back(i % 7 == 3 ? std::nullopt : std::optional<int32_t>(i * 31 - 500));
    bools.push_back(i % 5 == 0 ? std::nullopt : std::optional<bool>(i % 3 == 0));
  }
  std::vector<float> floats(300);
  for (int i = 0; i < 300; ++i) floats[i] = static_cast<float>(i) * 0.25f;
  std::vector<int8_t> i8(300);
  for (int i = 0; i < 300; ++i) i8[i] = static_cast<int8_t>(i);
  std::vector<uint64_t> u64(300);
  // Values above 2^60 use the upper half of the word, so a page that lost high bytes would not
  // compare equal.
  for (int i = 0; i < 300; ++i) u64[i] = (uint64_t{1} << 60) + i;
  const Case cases[] = {
      {"int8 no nulls", arrow::Int8Array::from_vector(i8)},
      {"int32 some nulls", arrow::Int32Array::from_optional(some)},
      {"uint64", arrow::UInt64Array::from_vector(u64)},
      {"float32", arrow::Float32Array::from_vector(floats)},
      {"bool some nulls", arrow::BooleanArray::from_optional(bools)},
      {"bool no nulls", arrow::BooleanArray::from_vector(std::vector<bool>(300, true))},
      {"all null", arrow::new_null_array(arrow::int64(), 300)},
  };
  // Neighbouring, separated and single-row ranges are mixed, and most bounds are not multiples of
  // 8, so bitmaps have to be cut inside a byte.
  const std::vector<RowRange> ranges = {{0, 1}, {3, 70}, {70, 71}, {133, 300}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder image;
    auto page = encode_page(image, c.array);
    auto sched = create_primitive_page_scheduler(page.encoding, c.array->data_type(), page.num_rows, page.tables());
    ASSERT_TRUE(sched.has_value()) << sched.error();
    auto decoder = (*sched)->schedule_ranges(ranges, image.io(), 0).get();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    // The window counts requested rows: 1 + 67 + 1 + 167 = 236. Window rows 1 to 67 are page rows
    // 3 to 69, row 68 is page row 70, and row 69 starts the last range. That is why the window of
    // 20 rows from 60 touches three ranges.
    const uint64_t window = 1 + 67 + 1 + 167;
    expect_window(**decoder, c.array, ranges, 0, window);  // whole window, across ranges
    expect_window(**decoder, c.array, ranges, 1, 5);       // inside one range
    expect_window(**decoder, c.array, ranges, 60, 20);     // spans three ranges
    expect_window(**decoder, c.array, ranges, window, 0);  // empty
    // An all-null page answers any window; the others refuse rows past theirs.
    if (c.array->null_count() != c.array->length()) {
      // The last window row is 235, so asking for two rows from there runs one row past the end.
      EXPECT_FALSE((*decoder)->decode(window - 1, 2).has_value());
    }
  }
}

TEST(PrimitivePagesTest, ValuePageReadsOnlyItsRowsAndSharesAlignedViews) {
  std::vector<uint8_t> image(2000);
  // Each byte equals its own position modulo 256, so the expected bytes can be written down from
  // file positions alone.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i);
  auto io = std::make_shared<RecordingIo>(
      std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(image.data(), image.size()), testing::image_file()));
  std::vector<std::pair<uint64_t, uint64_t>> table = {{1000, 40}};
  auto sched = create_primitive_page_scheduler(make_flat_encoding(32, 0, std::nullopt), arrow::uint32(), 10,
                                               PageBuffers{table, {}, {}, testing::image_file()});
  ASSERT_TRUE(sched.has_value()) << sched.error();
  const std::vector<RowRange> ranges = {{2, 5}, {7, 9}};
  auto decoder = (*sched)->schedule_ranges(ranges, io, 42).get();
  ASSERT_TRUE(decoder.has_value());
  auto reqs = io->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].priority, 42u);
  // Rows are 4 bytes wide and the page starts at 1000: rows 2 to 5 lie at 1008 to 1020, rows 7 to
  // 9 at 1028 to 1036. The gap between them is not read, yet both ranges travel in one request.
  EXPECT_EQ(reqs[0].ranges, (std::vector<ByteRange>{{1008, 1020}, {1028, 1036}}));

  auto block = (*decoder)->decode(1, 3);
  ASSERT_TRUE(block.has_value());
  const auto& fw = block->as<FixedWidthDataBlock>();
  EXPECT_EQ(fw.bits_per_value, 32u);
  // Window rows 1, 2 and 3 are page rows 3, 4 and 7, whose first bytes are 1012, 1016 and 1028.
  // The rows come from two reads, so the block has to join them without the gap.
  std::vector<uint8_t> want;
  for (uint64_t b : {1012, 1016, 1028})
    for (uint64_t k = 0; k < 4; ++k) want.push_back(static_cast<uint8_t>(b + k));
  EXPECT_EQ(std::vector<uint8_t>(fw.data.bytes().begin(), fw.data.bytes().end()), want);

  auto view = (*decoder)->decode(0, 3);
  ASSERT_TRUE(view.has_value());
  EXPECT_TRUE(view->as<FixedWidthDataBlock>().data.is_borrowed()) << "a decode inside one read is a view";
}

// Where a scan hands a batch's rows out: the first of its values in memory (8 bytes a
// row: float64 values, or pairs of float32 items).
const uint8_t* values_at(const arrow::ArrayRef& column) {
  // Array offsets count rows and the column may be a slice, so the offset has to be added to find
  // its first value. For pairs, a row offset stands for two items of 4 bytes each, on top of the
  // items' own offset.
  const auto& d = column->data();
  if (d.children.empty()) return d.buffers.at(0).data() + d.offset * 8;
  const auto& items = d.children.at(0);
  return items.buffers.at(0).data() + (items.offset + d.offset * 2) * 4;
}

// A value page of tens of megabytes is still one request, of one byte range per row range
// (12-byte values here), and decodes the same in windows across the ranges. So is every
// page of a scan that reads the rows of batches crossing a page end into batch blocks,
// through the nullable wrapper and the fixed-size list alike: those rows land in the
// blocks, the rows between (18 MiB of a large page) come back in parts of at most 16 MiB
// read into the I/O's own buffers, all in the page's one request, and a failed one is the
// scan's error.
TEST(PrimitivePagesTest, LargeValuePageIsOneRequest) {
  constexpr uint64_t kWidth = 12, kRows = 2'000'000;
  std::vector<uint8_t> image(64 + kRows * kWidth);
  // The shifted term changes the pattern every 8 KiB. With `i * 7` alone the bytes would repeat
  // every 256, and rows taken from a place a multiple of 256 bytes away would look right.
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i * 7 + (i >> 13));
  auto io = std::make_shared<RecordingIo>(
      std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(image.data(), image.size()), testing::image_file()));
  std::vector<std::pair<uint64_t, uint64_t>> table = {{64, kRows * kWidth}};
  auto sched = create_primitive_page_scheduler(make_flat_encoding(kWidth * 8, 0, std::nullopt),
                                               arrow::fixed_size_binary(kWidth), kRows, PageBuffers{table, {}, {}, testing::image_file()});
  ASSERT_TRUE(sched.has_value()) << sched.error();
  const std::vector<RowRange> ranges = {{5, 10}, {20, 1'500'000}, {1'600'000, kRows}};
  auto decoder = (*sched)->schedule_ranges(ranges, io, 3).get();
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  ASSERT_EQ(io->requests().size(), 1u);
  EXPECT_EQ(io->requests()[0].priority, 3u);
  EXPECT_EQ(io->requests()[0].ranges, (std::vector<ByteRange>{{64 + 5 * kWidth, 64 + 10 * kWidth},
                                                              {64 + 20 * kWidth, 64 + 1'500'000 * kWidth},
                                                              {64 + 1'600'000 * kWidth, 64 + kRows * kWidth}}));
  // Windows inside one range, across ranges and over all of them.
  const uint64_t window_rows = 5 + 1'499'980 + 400'000;
  // Window {4, 2} takes the last row of the first range and the first row of the second. The
  // second range ends at window row 5 + 1,499,980, so the window from 1,499,980 takes five rows
  // from it and five from the third range. The window from 1,397,000 contains the point 16 MiB
  // into the window's bytes, at about row 1,398,101.
  const std::pair<uint64_t, uint64_t> windows[] = {{0, 3}, {4, 2}, {1'397'000, 3000}, {1'499'980, 10}, {0, window_rows}};
  std::vector<uint64_t> page_rows;
  for (const auto& r : ranges)
    for (uint64_t i = r.start; i < r.end; ++i) page_rows.push_back(i);
  for (auto [skip, n] : windows) {
    auto block = (*decoder)->decode(skip, n);
    ASSERT_TRUE(block.has_value()) << block.error();
    auto bytes = block->as<FixedWidthDataBlock>().data.bytes();
    ASSERT_EQ(bytes.size(), n * kWidth);
    // Long windows are sampled: 1,899,985 rows give a step of 379. The lower bound of 1 keeps the
    // step from becoming zero for windows shorter than 5000 rows, which are compared row by row.
    for (uint64_t i = 0; i < n; i += std::max<uint64_t>(1, n / 5000)) {
      ASSERT_EQ(std::memcmp(bytes.data() + i * kWidth, image.data() + 64 + page_rows[skip + i] * kWidth, kWidth), 0)
          << "window row " << skip + i;
    }
  }

  // A scan from row 0 over five pages, one of them 18 MiB.
  const std::vector<uint64_t> scan_pages = {40'000, (uint64_t{18} << 20) / 8, 70'001, 123'457, 9'999};
  // Both column types take 8 bytes a row, one double or two floats, so the same row counts give
  // pages of the same size; the second page is 18 MiB, or 2,359,296 rows.
  uint64_t total = 0;
  for (uint64_t n : scan_pages) total += n;
  auto item = arrow::field("item", arrow::float32(), true);
  for (bool pairs : {false, true}) {
    SCOPED_TRACE(pairs ? "pairs of float32" : "float64");
    auto schema = std::make_shared<arrow::Schema>(
        arrow::Fields{arrow::field("v", pairs ? arrow::fixed_size_list(item, 2) : arrow::float64(), false)});
    std::vector<std::vector<arrow::ArrayRef>> written;
    // `first` is the scan row at which page `p` begins. The step expression adds the finished
    // page's rows before it moves `p` on, so the two must stay in this order.
    for (uint64_t first = 0, p = 0; p < scan_pages.size(); first += scan_pages[p++]) {
      const uint64_t n = scan_pages[p];
      if (pairs) {
        std::vector<float> v(2 * n);
        for (uint64_t i = 0; i < n; ++i) {
          // Row numbers stay below 2^24 (the pages hold 2,602,753 rows), so a float holds them
          // exactly and each row keeps a value of its own.
          v[2 * i] = static_cast<float>(first + i);
          v[2 * i + 1] = -static_cast<float>(first + i) / 4;
        }
        written.push_back(
            {arrow::FixedSizeListArray::try_new(item, 2, arrow::Float32Array::from_vector(v), std::nullopt).value()});
      } else {
        std::vector<double> v(n);
        for (uint64_t i = 0; i < n; ++i) v[i] = static_cast<double>(first + i) * 0.5 - 7;
        written.push_back({arrow::Float64Array::from_vector(v)});
      }
    }
    // Each written batch is a page of its own.
    auto file = testing::write_columns(CoreFieldEncodingStrategy::for_v2_0(), schema, written, 1);
    file.column_indices = {0};
    const auto& pages = *file.columns[0]->page_infos;
    // The later checks pair request `p` with page `p` and take page ends from `scan_pages`, so the
    // writer must have cut exactly these pages.
    ASSERT_EQ(pages.size(), scan_pages.size());
    for (uint32_t batch_size : {1'000u, 8'192u, 30'001u, 1'000'000u}) {
      SCOPED_TRACE(batch_size);
      // A batch of at least 64 KiB is worth a block of its own.
      const bool lands = batch_size * 8 >= (64u << 10);
      auto io = std::make_shared<RecordingIo>(file.image.io(), false, true);
      auto got = testing::read_columns(file, RowRequest::ranges({{0, total}}), batch_size, io);
      ASSERT_TRUE(got.has_value()) << got.error();
      auto requests = io->requests();
      ASSERT_EQ(requests.size(), pages.size()) << "one request per page";
      // Collects the addresses the reads were told to write to. At 8 bytes a row, batches of 8,192
      // rows are exactly 64 KiB and get blocks; batches of 1,000 rows are 8,000 bytes and get
      // none.
      std::set<const uint8_t*> targets;
      for (size_t p = 0; p < pages.size(); ++p) {
        SCOPED_TRACE(p);
        ASSERT_EQ(pages[p].buffer_offsets_and_sizes.size(), 1u);
        const auto [at, size] = pages[p].buffer_offsets_and_sizes[0];
        ASSERT_EQ(size, scan_pages[p] * 8);
        // The page's bytes alone, in order, each once.
        const auto& ranges = requests[p].ranges;
        ASSERT_FALSE(ranges.empty());
        EXPECT_EQ(ranges.front().start, at);
        EXPECT_EQ(ranges.back().end, at + size);
        // With the first start and the last end already checked, ranges that touch without gap or
        // overlap cover the page's bytes exactly once.
        for (size_t i = 1; i < ranges.size(); ++i) EXPECT_EQ(ranges[i].start, ranges[i - 1].end);
        // The limit of 16 MiB is asked of scans that land rows in blocks; for small batches the
        // large page may come as one longer range.
        for (size_t i = 0; lands && i < ranges.size(); ++i) EXPECT_LE(ranges[i].len(), uint64_t{16} << 20);
        // A null target marks a part without a block to land in, so it is left out of the set.
        for (const uint8_t* t : requests[p].targets) {
          if (t != nullptr) targets.insert(t);
        }
      }
      EXPECT_EQ(targets.empty(), !lands);
      // The rows as written; a batch that crosses a page end starts in a block it landed in.
      uint64_t row = 0;
      for (const auto& b : *got) {
        const auto n = static_cast<uint64_t>(b.num_rows());
        ASSERT_LE(row + n, total);
        ASSERT_TRUE(b.column(0)->equals(*file.expected[0]->slice(static_cast<int64_t>(row), static_cast<int64_t>(n))))
            << "rows from " << row;
        // Adds up page ends until one falls strictly inside the batch. A batch that starts or
        // stops exactly on a page end does not count as crossing. For example, batch size 30,001
        // covers rows 30,001 to 60,002 in its second batch and crosses the end at 40,000.
        uint64_t end = 0;
        bool crosses = false;
        for (uint64_t r : scan_pages) crosses = crosses || (row < (end += r) && end < row + n);
        // A batch that crosses must begin at one of the recorded targets, which shows that its
        // rows were read in place. A batch within one page is left free to be a view of other
        // memory.
        EXPECT_TRUE(!lands || !crosses || targets.contains(values_at(b.column(0)))) << "rows from " << row;
        row += n;
      }
      EXPECT_EQ(row, total);
      // The large page's read fails: so does the scan.
      auto failing = std::make_shared<RecordingIo>(file.image.io(), false, true);
      // Requests are counted from 0 here and go out one per page, so number 1 is the 18 MiB page.
      // The failure therefore comes after a page that reads well, and the scan must still give the
      // error instead of the batches before it.
      failing->fail_request(1);
      auto failed = testing::read_columns(file, RowRequest::ranges({{0, total}}), batch_size, failing);
      ASSERT_FALSE(failed.has_value());
      EXPECT_NE(failed.error().to_string().find("injected read failure"), std::string::npos) << failed.error();
    }
  }
}

TEST(PrimitivePagesTest, BitmapPageReadsTheBytesOfItsBits) {
  // bits: row i set when i % 3 == 0
  std::vector<uint8_t> bits(4, 0);
  // Bits are numbered from the lowest bit of each byte, the order Arrow uses for booleans and
  // validity.
  for (int i = 0; i < 32; ++i)
    if (i % 3 == 0) bits[i / 8] |= static_cast<uint8_t>(1u << (i % 8));
  ImageBuilder image;
  auto pos = image.add(bits);
  auto io = std::make_shared<RecordingIo>(image.io());
  std::vector<std::pair<uint64_t, uint64_t>> table = {pos};
  auto sched = create_primitive_page_scheduler(make_flat_encoding(1, 0, std::nullopt), arrow::boolean(), 32,
                                               PageBuffers{table, {}, {}, testing::image_file()});
  ASSERT_TRUE(sched.has_value());
  const std::vector<RowRange> ranges = {{5, 13}, {20, 30}};
  auto decoder = (*sched)->schedule_ranges(ranges, io, 0).get();
  ASSERT_TRUE(decoder.has_value());
  // Bits cannot be read alone, so each range widens to whole bytes. Bits 5 to 13 need bytes 0 and
  // 1; bits 20 to 30 need bytes 2 and 3. The two byte ranges touch but stay separate.
  EXPECT_EQ(io->requests()[0].ranges,
            (std::vector<ByteRange>{{pos.first, pos.first + 2}, {pos.first + 2, pos.first + 4}}));
  // From the middle of the first chunk into the second: page rows 7..12, then 20..23.
  auto block = (*decoder)->decode(2, 10);
  ASSERT_TRUE(block.has_value());
  const auto& fw = block->as<FixedWidthDataBlock>();
  // The output starts at bit 0 although page row 7 is the top bit of its byte, and row 20 sits at
  // bit 4 of its byte but lands at bit 6 of the output. Both chunks have to be shifted when they
  // are joined.
  std::vector<int> rows = {7, 8, 9, 10, 11, 12, 20, 21, 22, 23};
  for (size_t i = 0; i < rows.size(); ++i)
    EXPECT_EQ((fw.data.data()[i / 8] >> (i % 8)) & 1, rows[i] % 3 == 0 ? 1 : 0) << "page row " << rows[i];
}

TEST(PrimitivePagesTest, NullablePagesOrderTheirReadsAndAllNullReadsNothing) {
  ImageBuilder image;
  auto some = encode_page(image, arrow::Int32Array::from_optional({1, std::nullopt, 3, 4, std::nullopt, 6, 7, 8}));
  auto all = encode_page(image, arrow::new_null_array(arrow::int32(), 8));
  auto io = std::make_shared<RecordingIo>(image.io());
  const std::vector<RowRange> ranges = {{0, 8}};

  auto s_all = create_primitive_page_scheduler(all.encoding, arrow::int32(), 8, all.tables());
  ASSERT_TRUE(s_all.has_value());
  auto d_all = (*s_all)->schedule_ranges(ranges, io, 0).get();
  ASSERT_TRUE(d_all.has_value());
  // The encoding alone says that every row is null, so the decoder is made without touching the
  // I/O.
  EXPECT_TRUE(io->requests().empty());
  auto b = (*d_all)->decode(2, 5);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->as<AllNullDataBlock>().num_values, 5u);

  auto s_some = create_primitive_page_scheduler(some.encoding, arrow::int32(), 8, some.tables());
  ASSERT_TRUE(s_some.has_value());
  // The mode shows the schedulers it holds.
  EXPECT_EQ((*s_all)->debug_string(), "BasicPageScheduler { mode: All }");
  // `rfind` with position 0 can match at the start alone, so this compares a prefix. The text
  // after the values' offset is left open, and the closing braces are checked apart below.
  EXPECT_EQ((*s_some)->debug_string().rfind(fmt::format("BasicPageScheduler {{ mode: Some(DataSchedulers {{ validity: "
                                                        "DenseBitmapScheduler {{ buffer_offset: {} }}, values: "
                                                        "ValuePageScheduler {{ bytes_per_value: 4, buffer_offset: {},",
                                                        some.buffers[0].first, some.buffers[1].first),
                                            0),
            0u)
      << (*s_some)->debug_string();
  EXPECT_TRUE((*s_some)->debug_string().ends_with("}) }")) << (*s_some)->debug_string();
  auto d_some = (*s_some)->schedule_ranges(ranges, io, 0).get();
  ASSERT_TRUE(d_some.has_value());
  auto reqs = io->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The order matters to whoever pairs requests with buffers: the validity bitmap is request 0 and
  // the values are request 1, although both belong to one page.
  EXPECT_EQ(reqs[0].ranges[0].start, some.buffers[0].first) << "validity first";
  EXPECT_EQ(reqs[1].ranges[0].start, some.buffers[1].first);
  auto nb = (*d_some)->decode(3, 5);  // window rows 3..7: valid, null, valid, valid, valid
  ASSERT_TRUE(nb.has_value());
  const auto& n = nb->as<NullableDataBlock>();
  // The lowest bit is the first row: page row 3 valid, 4 null, then 5, 6 and 7 valid gives
  // 0b11101. The mask drops bits past the five rows, whose content is not promised.
  EXPECT_EQ(n.nulls.data()[0] & 0x1f, 0b11101);
}

TEST(PrimitivePagesTest, CompressedValuePagesAreReadWholeAndDecompressedOnce) {
  std::vector<int64_t> values(5000);
  // Values repeat every 17 rows and so compress well, while neighbouring rows still differ, which
  // shows a window that starts at the wrong row.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int64_t>(i % 17) * 1000;
  std::span<const uint8_t> raw(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 8);
  // Zstd is given a level and Lz4 none; the same configuration goes to the compressor and into the
  // page's encoding, as the reader picks its decompressor from the latter.
  for (auto config : {CompressionConfig{CompressionScheme::Zstd, 3}, CompressionConfig{CompressionScheme::Lz4, {}}}) {
    SCOPED_TRACE(compression_scheme_text(config.scheme));
    auto compressor = compressor_for_config(config);
    ASSERT_TRUE(compressor.has_value());
    std::vector<uint8_t> packed;
    ASSERT_TRUE((*compressor)->compress(raw, packed).has_value());
    ImageBuilder image;
    auto pos = image.add(packed);
    auto io = std::make_shared<RecordingIo>(image.io());
    std::vector<std::pair<uint64_t, uint64_t>> table = {pos};
    auto sched = create_primitive_page_scheduler(make_flat_encoding(64, 0, config), arrow::int64(), values.size(),
                                                 PageBuffers{table, {}, {}, testing::image_file()});
    ASSERT_TRUE(sched.has_value()) << sched.error();
    // The ranges are out of page order on purpose of the check: window row 0 must be page row 4000
    // and window rows 1 to 10 page rows 10 to 19.
    const std::vector<RowRange> ranges = {{4000, 4001}, {10, 20}};
    auto decoder = (*sched)->schedule_ranges(ranges, io, 0).get();
    ASSERT_TRUE(decoder.has_value());
    // A row's place in compressed bytes is not known before decompressing, so eleven rows cost the
    // whole buffer, and both ranges share that single read.
    EXPECT_EQ(io->requests()[0].ranges, (std::vector<ByteRange>{{pos.first, pos.first + pos.second}}));
    std::vector<std::thread> threads;
    // Four threads ask the same decoder for rows at once, so whatever it keeps after decompressing
    // must stand up to concurrent first use. A thread that sees an error or a wrong value just
    // does not count, and the total shows it after the joins.
    std::atomic<int> good{0};
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        auto b = (*decoder)->decode(0, 11);
        if (!b.has_value()) return;
        const auto* p = reinterpret_cast<const int64_t*>(b->as<FixedWidthDataBlock>().data.data());
        bool ok = p[0] == values[4000];
        for (int i = 0; i < 10; ++i) ok = ok && p[i + 1] == values[10 + i];
        if (ok) good++;
      });
    for (auto& t : threads) t.join();
    EXPECT_EQ(good.load(), 4);

    // The same bytes said to hold one value more decompress short: an error, not a read past.
    auto short_sched = create_primitive_page_scheduler(make_flat_encoding(64, 0, config), arrow::int64(),
                                                       values.size() + 1, PageBuffers{table, {}, {}, testing::image_file()});
    // Opening cannot tell that the size is off: 5001 values need 40,008 bytes, but the buffer's
    // length is that of the compressed form.
    ASSERT_TRUE(short_sched.has_value());
    auto d = (*short_sched)->schedule_ranges(ranges, io, 0).get();
    ASSERT_TRUE(d.has_value());
    // One row would fit in what was decompressed, yet the decode fails, because the 40,000 bytes
    // are held against the full page size.
    auto bad = (*d)->decode(0, 1);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().kind(), VimraError::Kind::CorruptFile);
  }
}

TEST(PrimitivePagesTest, BadEncodingsAreRefusedBeforeAnyRead) {
  // The whole page table is one buffer of 40 bytes at position 100, and the other two tables are
  // empty. The row counts below are chosen against those 40 bytes. There is no I/O object in this
  // test at all, so a refusal can rest on the encoding and the tables alone.
  std::vector<std::pair<uint64_t, uint64_t>> table = {{100, 40}};
  PageBuffers buffers{table, {}, {}, testing::image_file()};
  // Takes the encoding by value, so the caller's copy is left as it was, and rewrites which table
  // and which entry it points at.
  auto with_buffer = [](pb::ArrayEncoding e, uint32_t index, pb::Buffer::BufferType type) {
    e.mutable_flat()->mutable_buffer()->set_buffer_index(index);
    e.mutable_flat()->mutable_buffer()->set_buffer_type(type);
    return e;
  };
  pb::ArrayEncoding unknown_scheme = make_flat_encoding(32, 0, std::nullopt);
  unknown_scheme.mutable_flat()->mutable_compression()->set_scheme("brotli");
  pb::ArrayEncoding no_values;
  // Sets the validity but leaves out the values, so the nullable node is present and half filled.
  no_values.mutable_nullable()->mutable_some_nulls()->mutable_validity()->CopyFrom(make_flat_encoding(1, 0, {}));
  // 2^62 bits times 1000 values does not fit in 64 bits. A size computed without an overflow check
  // could wrap round to something that seems to fit the buffer.
  pb::ArrayEncoding huge = make_flat_encoding(uint64_t{1} << 62, 0, std::nullopt);
  // Builds a list encoding of the given dimension over 32-bit items, to be read into a type whose
  // dimension is 2.
  auto fsl = [](uint32_t dimension) {
    pb::ArrayEncoding e;
    e.mutable_fixed_size_list()->set_dimension(dimension);
    *e.mutable_fixed_size_list()->mutable_items() = make_flat_encoding(32, 0, std::nullopt);
    return e;
  };
  auto fsl_type = arrow::fixed_size_list(arrow::int32(), 2);
  // Carries two faults at once, an unknown scheme and a width of 12 bits. The expected text fixes
  // which one is reported: the scheme is looked at before the width.
  pb::ArrayEncoding odd_width_unknown_scheme = unknown_scheme;
  odd_width_unknown_scheme.mutable_flat()->set_bits_per_value(12);
  pb::ArrayEncoding fixed_binary;
  fixed_binary.mutable_fixed_size_binary()->set_byte_width(4);
  *fixed_binary.mutable_fixed_size_binary()->mutable_bytes() = make_flat_encoding(32, 0, std::nullopt);
  // Has a single child entry. Read into a plain integer it fails on the type; read into a struct
  // of two fields it fails on the missing second entry.
  pb::ArrayEncoding packed;
  *packed.mutable_packed_struct()->add_inner() = make_flat_encoding(32, 0, std::nullopt);
  packed.mutable_packed_struct()->mutable_buffer()->set_buffer_index(0);
  auto pair_type = arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::int32())});
  pb::ArrayEncoding rle;
  rle.mutable_rle()->set_bits_per_value(32);
  pb::ArrayEncoding plain_struct;
  plain_struct.mutable_struct_();
  struct Case {
    const char* name;
    pb::ArrayEncoding encoding;
    uint64_t num_values;
    VimraError::Kind kind;
    arrow::DataTypeRef type = arrow::int32();
    std::string text = "";
  };
  // Sizes sit just past the 40-byte buffer: 11 values of 4 bytes need 44, 321 bits need 41 bytes
  // where 320 would fit, and 6 lists of 2 items need 48. The kinds differ on purpose: damage is
  // CorruptFile, while a form the reader does not take is NotSupported, so callers can tell them
  // apart.
  const Case cases[] = {
      {"width not whole bytes", make_flat_encoding(12, 0, std::nullopt), 10, VimraError::Kind::NotSupported},
      {"buffer too small", make_flat_encoding(32, 0, std::nullopt), 11, VimraError::Kind::CorruptFile},
      {"bitmap too small", make_flat_encoding(1, 0, std::nullopt), 321, VimraError::Kind::CorruptFile},
      {"size overflows", huge, 1000, VimraError::Kind::CorruptFile},
      {"page index past table", make_flat_encoding(32, 1, std::nullopt), 1, VimraError::Kind::CorruptFile},
      {"column table empty", with_buffer(make_flat_encoding(32, 0, {}), 0, pb::Buffer::Column), 1,
       VimraError::Kind::CorruptFile},
      {"unknown scheme", unknown_scheme, 1, VimraError::Kind::CorruptFile, arrow::int32(),
       "Unknown compression scheme: brotli"},
      {"unknown scheme before the width", odd_width_unknown_scheme, 1, VimraError::Kind::CorruptFile, arrow::int32(),
       "Unknown compression scheme: brotli"},
      {"fixed-size binary into integers", fixed_binary, 1, VimraError::Kind::CorruptFile, arrow::int32(),
       "FixedSizeBinary only supports binary and utf8 types"},
      {"packed struct into integers", packed, 1, VimraError::Kind::CorruptFile, arrow::int32(), "Struct datatype expected"},
      {"packed struct missing a child", packed, 1, VimraError::Kind::CorruptFile, pair_type, "1 of its struct's 2"},
      {"run-length page", rle, 1, VimraError::Kind::NotSupported, arrow::int32(),
       "internal error: entered unreachable code: Unsupported array encoding: ArrayEncoding { array_encoding: "
       "Some(Rle(Rle { bits_per_value: 32 })) }"},
      {"plain struct page", plain_struct, 1, VimraError::Kind::NotSupported, arrow::int32(),
       "internal error: entered unreachable code"},
      {"nullable without values", no_values, 1, VimraError::Kind::CorruptFile},
      {"no encoding", pb::ArrayEncoding(), 1, VimraError::Kind::CorruptFile},
      {"list of dimension 0", fsl(0), 1, VimraError::Kind::NotSupported, fsl_type},
      {"dimension unlike the type's", fsl(3), 1, VimraError::Kind::CorruptFile, fsl_type},
      {"list items past the buffer", fsl(2), 6, VimraError::Kind::CorruptFile, fsl_type},
  };
  for (const auto& c : cases) {
    auto r = create_primitive_page_scheduler(c.encoding, c.type, c.num_values, buffers);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << c.name << ": " << r.error();
  }
  // A packed struct can only hold children of a fixed width.
  pb::ArrayEncoding packed_text;
  // Both children get an entry, so the missing-child check passes and the refusal comes from the
  // text field's type. This one is InvalidInput, as the requested type is at fault rather than the
  // file.
  for (int i = 0; i < 2; ++i) *packed_text.mutable_packed_struct()->add_inner() = make_flat_encoding(32, 0, std::nullopt);
  packed_text.mutable_packed_struct()->mutable_buffer()->set_buffer_index(0);
  auto with_text = arrow::struct_({arrow::field("a", arrow::int32(), false), arrow::field("s", arrow::utf8(), false)});
  auto r = create_primitive_page_scheduler(packed_text, with_text, 1, buffers);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << r.error();
  EXPECT_NE(r.error().to_string().find("Expecting fixed stride data type, found Utf8"), std::string::npos) << r.error();
  // A bitmap has no compressed form to decode, so the scheme it names (fsst too) is not used.
  pb::ArrayEncoding bitmap = make_flat_encoding(1, 0, std::nullopt);
  bitmap.mutable_flat()->mutable_compression()->set_scheme("fsst");
  // Eight rows need one byte of the 40, so nothing but the scheme name could have caused a
  // refusal.
  EXPECT_TRUE(create_primitive_page_scheduler(bitmap, arrow::boolean(), 8, buffers).has_value());
}

// A packed-struct page holds one scheduler per child, built from its own entry of the
// encoding (entries past the children are not looked at), and shows them in its text; the
// rows themselves are read whole, side by side, and cut back into one column per child.
TEST(PackedStructPagesTest, ChildSchedulersAreBuiltAndRowsAreCutPerChild) {
  // Rows of {a: int32, b: uint8}: 5 bytes each, a = 100 + i, b = i.
  constexpr uint64_t kRows = 6;
  std::vector<uint8_t> rows;
  // Rows are laid side by side without padding, so `b` of row i is at 5 * i + 4 and `a` of later
  // rows is not aligned to 4 bytes.
  for (uint8_t i = 0; i < kRows; ++i) {
    const int32_t a = 100 + i;
    rows.insert(rows.end(), reinterpret_cast<const uint8_t*>(&a), reinterpret_cast<const uint8_t*>(&a) + 4);
    rows.push_back(i);
  }
  ImageBuilder image;
  auto pos = image.add(rows);
  auto io = std::make_shared<RecordingIo>(image.io());
  std::vector<std::pair<uint64_t, uint64_t>> table = {pos};
  PageBuffers buffers{table, {}, {}, testing::image_file()};
  auto type = arrow::struct_({arrow::field("a", arrow::int32()), arrow::field("b", arrow::uint8())});
  pb::ArrayEncoding packed;
  *packed.mutable_packed_struct()->add_inner() = make_flat_encoding(32, 0, std::nullopt);
  *packed.mutable_packed_struct()->add_inner() = make_flat_encoding(8, 0, std::nullopt);
  *packed.mutable_packed_struct()->add_inner() = pb::ArrayEncoding();  // no child of its own
  // The third child entry is empty, which would be refused as a page encoding of its own. That the
  // page still opens shows that reading stops at the struct's two fields.
  packed.mutable_packed_struct()->mutable_buffer()->set_buffer_index(0);
  auto sched = create_primitive_page_scheduler(packed, type, kRows, buffers);
  ASSERT_TRUE(sched.has_value()) << sched.error();
  const std::string text = (*sched)->debug_string();
  // Child schedulers are built from their entries and so show the buffer those entries name, which
  // is the same one that holds the packed rows.
  EXPECT_EQ(text.rfind(fmt::format("PackedStructPageScheduler {{ _inner_schedulers: [ValuePageScheduler {{ "
                                   "bytes_per_value: 4, buffer_offset: {}, ",
                                   pos.first),
                       0),
            0u)
      << text;
  EXPECT_NE(text.find("}, ValuePageScheduler { bytes_per_value: 1, "), std::string::npos) << text;
  // The scheme shows by its Debug name, as every other compression setting does.
  EXPECT_NE(text.find("compression_config: CompressionConfig { scheme: None, level: None } }"), std::string::npos) << text;
  EXPECT_NE(text.find(fmt::format("], fields: [{}, {}], buffer_offset: {} }}", type->fields()[0]->debug_string(),
                                  type->fields()[1]->debug_string(), pos.first)),
            std::string::npos)
      << text;

  const std::vector<RowRange> ranges = {{1, 3}, {4, 6}};
  auto decoder = (*sched)->schedule_ranges(ranges, io, 9).get();
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  ASSERT_EQ(io->requests().size(), 1u);
  EXPECT_EQ(io->requests()[0].priority, 9u);
  // Rows are 5 bytes wide: rows 1 to 3 are bytes 5 to 15 and rows 4 to 6 are bytes 20 to 30. The
  // children issue no reads of their own; one request serves both columns.
  EXPECT_EQ(io->requests()[0].ranges,
            (std::vector<ByteRange>{{pos.first + 5, pos.first + 15}, {pos.first + 20, pos.first + 30}}));
  auto block = (*decoder)->decode(1, 3);  // page rows 2, 4 and 5
  ASSERT_TRUE(block.has_value()) << block.error();
  const auto& children = block->as<StructDataBlock>().children;
  ASSERT_EQ(children.size(), 2u);
  const auto a = children[0].as<FixedWidthDataBlock>().data.bytes();
  const auto b = children[1].as<FixedWidthDataBlock>().data.bytes();
  // Three rows of 4 bytes. The bytes are copied out before comparing because nothing here promises
  // their alignment for int32.
  ASSERT_EQ(a.size(), 12u);
  int32_t got[3];
  std::memcpy(got, a.data(), 12);
  EXPECT_EQ(std::vector<int32_t>(got, got + 3), (std::vector<int32_t>{102, 104, 105}));
  EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()), (std::vector<uint8_t>{2, 4, 5}));

  // A child's entry that cannot be read refuses the page, as any page encoding would.
  pb::ArrayEncoding bad_child = packed;
  // The table has one buffer, so index 3 is past it. The rows are read through the struct's own
  // buffer, yet a child entry that cannot be resolved still refuses the page.
  bad_child.mutable_packed_struct()->mutable_inner(1)->mutable_flat()->mutable_buffer()->set_buffer_index(3);
  auto refused = create_primitive_page_scheduler(bad_child, type, kRows, buffers);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::CorruptFile) << refused.error();

  // A struct without children reads nothing and decodes to a struct of no columns.
  pb::ArrayEncoding empty;
  empty.mutable_packed_struct()->mutable_buffer()->set_buffer_index(0);
  auto none = create_primitive_page_scheduler(empty, arrow::struct_(arrow::Fields{}), kRows, buffers);
  ASSERT_TRUE(none.has_value()) << none.error();
  // With no columns there are no bytes to count rows by, so the decoder has to remember that 2 + 2
  // rows were scheduled to be able to refuse rows past them.
  const std::vector<RowRange> two = {{1, 3}, {4, 6}};
  auto nd = (*none)->schedule_ranges(two, io, 0).get();
  ASSERT_TRUE(nd.has_value()) << nd.error();
  auto nb = (*nd)->decode(1, 3);
  ASSERT_TRUE(nb.has_value()) << nb.error();
  EXPECT_TRUE(nb->as<StructDataBlock>().children.empty());
  EXPECT_FALSE((*nd)->decode(2, 3).has_value());  // past the 4 rows scheduled
}

// A page without rows is never scheduled, so what its encoding says is never looked at:
// it neither fails the column nor takes a place, though later pages keep their positions.
TEST(PrimitivePagesTest, PagesWithoutRowsAreSkippedBeforeTheirEncodingIsRead) {
  auto pages = std::make_shared<std::vector<PageInfo>>();
  // Has an encoding with nothing set, which would be refused if it were read. The structural page
  // and the width-0 page below likewise have no rows, so the column is left with pages 1 and 4.
  pages->push_back({PageEncoding::Legacy(pb::ArrayEncoding()), {}, 0, 0});
  // Ten rows of 4 bytes fill the 40 bytes, as five rows fill the 20 bytes of the last page. No
  // read is made in this test, so these positions need no image behind them.
  pages->push_back({PageEncoding::Legacy(make_flat_encoding(32, 0, std::nullopt)), {{100, 40}}, 10, 0});
  pages->push_back({PageEncoding::Structural({}), {}, 0, 0});
  pages->push_back({PageEncoding::Legacy(make_flat_encoding(0, 0, std::nullopt)), {}, 0, 0});
  pages->push_back({PageEncoding::Legacy(make_flat_encoding(32, 0, std::nullopt)), {{140, 20}}, 5, 0});
  ColumnInfo column{3, pages, nullptr, {}, testing::image_file().with_column(3)};
  auto s = PrimitiveFieldScheduler::try_new(arrow::int32(), column, {}, true);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->num_rows(), 15u);
  ASSERT_EQ((*s)->pages_.size(), 2u);
  // `page_index` is the place in the column's full page list, not in the shortened `pages_`.
  // Numbering the kept pages 0 and 1 instead would point errors and lookups at the wrong pages.
  EXPECT_EQ((*s)->pages_[0].page_index, 1u);
  EXPECT_EQ((*s)->pages_[1].page_index, 4u);
  // Every page empty: no rows and nothing to schedule.
  column.page_infos = std::make_shared<std::vector<PageInfo>>(std::vector<PageInfo>{(*pages)[0], (*pages)[3]});
  auto empty = PrimitiveFieldScheduler::try_new(arrow::int32(), column, {}, true);
  ASSERT_TRUE(empty) << empty.error();
  EXPECT_EQ((*empty)->num_rows(), 0u);
  EXPECT_TRUE((*empty)->pages_.empty());
}

// A page may keep its values in a buffer of the file's own table: the column scheduler looks
// it up in the table it is handed, and a page naming an entry past that table is damaged.
TEST(PrimitivePagesTest, AFileBufferIsLookedUpInTheFileTableTheColumnIsHanded) {
  ImageBuilder image;
  const std::vector<int32_t> values{7, 8, 9, 10};
  const auto placed = image.add(std::span(reinterpret_cast<const uint8_t*>(values.data()), values.size() * 4));
  // Index 1 with buffer type File means the second entry of the file's table. The page's own
  // buffer list stays empty, so a lookup in the wrong table cannot succeed by chance.
  pb::ArrayEncoding encoding = make_flat_encoding(32, 1, std::nullopt);
  encoding.mutable_flat()->mutable_buffer()->set_buffer_type(pb::Buffer::File);
  auto pages = std::make_shared<std::vector<PageInfo>>();
  pages->push_back({PageEncoding::Legacy(encoding), {}, 4, 0});
  ColumnInfo column{2, pages, nullptr, {}, testing::image_file().with_column(2)};
  // The first entry is a filler of no bytes; the values are entry 1, so ignoring the index would
  // read nothing.
  const std::vector<std::pair<uint64_t, uint64_t>> file_table{{0, 0}, placed};
  auto scheduler = PrimitiveFieldScheduler::try_new(arrow::int32(), column, file_table, true);
  ASSERT_TRUE(scheduler) << scheduler.error();
  // The context carries the I/O, and the job from `schedule_ranges` issues reads only as
  // `schedule_next` is called with it.
  SchedulingContext context{image.io(), {}, {}};
  SimplePriorityRange priority;
  auto job = (*scheduler)->schedule_ranges({{1, 3}}, FilterExpression{}).value();
  auto line = job->schedule_next(context, priority);
  ASSERT_TRUE(line) << line.error();
  auto& decoder = *line->decoders.at(0).decoder;
  // The decoder must be waited on before it is drained. Waiting for 0 is enough to bring in the
  // page's requested rows, here rows 1 and 2 with the values 8 and 9.
  ASSERT_TRUE(decoder.wait_for_loaded(0));
  auto next = decoder.drain(2);
  ASSERT_TRUE(next) << next.error();
  auto array = std::move(*next->task).decode();
  ASSERT_TRUE(array) << array.error();
  const auto& got = arrow::as<arrow::Int32Array>(**array);
  EXPECT_EQ(std::vector<int32_t>(got.values().begin(), got.values().end()), (std::vector<int32_t>{8, 9}));

  // One table is empty and the other is one entry short. Index 1 against a size of 1 is the
  // closest miss and guards the comparison at the table's edge.
  const std::vector<std::vector<std::pair<uint64_t, uint64_t>>> short_tables{{}, {placed}};
  for (const auto& table : short_tables) {
    auto refused = PrimitiveFieldScheduler::try_new(arrow::int32(), column, table, true);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), VimraError::Kind::CorruptFile) << refused.error();
    EXPECT_NE(refused.error().to_string().find(fmt::format("buffer index 1 past a table of {} buffers", table.size())),
              std::string::npos)
        << refused.error();
  }
}

// Each scheduling step takes one page: the pages before the requested rows are passed over
// without a read, and a range that runs on into the next page is picked up by the next step.
TEST(PrimitivePagesTest, SchedulingStepsTakeOnePageAndReadNoSkippedPage) {
  ImageBuilder image;
  auto pages = std::make_shared<std::vector<PageInfo>>();
  std::vector<std::pair<uint64_t, uint64_t>> page_bytes;
  for (int32_t p = 0; p < 3; ++p) {
    std::vector<int32_t> values(10);
    // Each value equals its row number in the column, so the expected lists below can be read as
    // rows: row 25 is value 25, in page 2.
    for (int32_t i = 0; i < 10; ++i) values[static_cast<size_t>(i)] = p * 10 + i;
    auto placed = encode_page(image, arrow::Int32Array::from_vector(values));
    page_bytes.push_back(placed.buffers.at(0));
    pages->push_back({PageEncoding::Legacy(placed.encoding), placed.buffers, 10, 0});
  }
  ColumnInfo column{0, pages, nullptr, {}, testing::image_file().with_column(0)};
  auto scheduler = PrimitiveFieldScheduler::try_new(arrow::int32(), column, {}, true).value();
  struct Case {
    std::vector<RowRange> ranges;
    std::vector<std::vector<int32_t>> steps;  // the values each step's decoder gives
    std::vector<size_t> pages_read;
  };
  // Row 25 lies in the third page, so one step reads page 2 alone. Rows 5 to 15 straddle the first
  // page end and take two steps of five rows. Two ranges inside page 0 are served together in one
  // step of four rows.
  const Case cases[] = {
      {{{25, 26}}, {{25}}, {2}},
      {{{5, 15}}, {{5, 6, 7, 8, 9}, {10, 11, 12, 13, 14}}, {0, 1}},
      {{{0, 2}, {4, 6}}, {{0, 1, 4, 5}}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} ranges from {}", c.ranges.size(), c.ranges.front().start));
    auto io = std::make_shared<RecordingIo>(image.io());
    SchedulingContext context{io, {}, {}};
    // A job and its priority range are made anew for every case, as steps advance the job; the
    // scheduler itself is shared by all the cases.
    SimplePriorityRange priority;
    auto job = scheduler->schedule_ranges(c.ranges, FilterExpression{}).value();
    for (const auto& want : c.steps) {
      auto line = job->schedule_next(context, priority);
      ASSERT_TRUE(line) << line.error();
      ASSERT_EQ(line->decoders.size(), 1u);
      // `rows_scheduled` is what the caller moves on by, so it must count the rows of this step
      // and not those still to come.
      EXPECT_EQ(line->rows_scheduled, want.size());
      auto& decoder = *line->decoders[0].decoder;
      ASSERT_TRUE(decoder.wait_for_loaded(0));
      auto next = decoder.drain(want.size());
      ASSERT_TRUE(next) << next.error();
      // Draining gives a task, and decoding consumes it, hence the move.
      auto array = std::move(*next->task).decode();
      ASSERT_TRUE(array) << array.error();
      const auto& got = arrow::as<arrow::Int32Array>(**array);
      EXPECT_EQ(std::vector<int32_t>(got.values().begin(), got.values().end()), want);
    }
    // One request per step, every byte of it inside that step's page.
    std::vector<size_t> read;
    for (const auto& request : io->requests()) {
      // Matches the request's byte ranges to the pages that wholly contain them. The set folds
      // several ranges of the same page into one entry.
      std::set<size_t> in;
      for (const auto& r : request.ranges) {
        for (size_t p = 0; p < page_bytes.size(); ++p) {
          if (r.start >= page_bytes[p].first && r.end <= page_bytes[p].first + page_bytes[p].second) in.insert(p);
        }
      }
      ASSERT_EQ(in.size(), 1u);
      read.push_back(*in.begin());
    }
    // Compared in order, so a page read out of turn or a skipped page that was read would both
    // show.
    EXPECT_EQ(read, c.pages_read);
  }
  // A decoder is drained only once its page has loaded, and takes no children.
  SchedulingContext context{image.io(), {}, {}};
  SimplePriorityRange priority;
  auto job = scheduler->schedule_ranges({{0, 3}}, FilterExpression{}).value();
  auto line = job->schedule_next(context, priority);
  ASSERT_TRUE(line) << line.error();
  auto& decoder = *line->decoders[0].decoder;
  EXPECT_EQ(decoder.rows_loaded(), 0u);
  EXPECT_EQ(decoder.rows_drained(), 0u);
  // Draining before waiting is a mistake of the caller, so the error is Internal and not
  // CorruptFile, and it names the data type and the column.
  auto early = decoder.drain(3);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), VimraError::Kind::Internal);
  EXPECT_NE(early.error().to_string().find("drain was called on primitive field decoder for data type Int32 on column "
                                           "0 but the decoder was never awaited"),
            std::string::npos)
      << early.error();
  auto child = decoder.accept_child(DecoderReady{});
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error().kind(), VimraError::Kind::Internal);
  EXPECT_NE(child.error().to_string().find("The decoder PrimitiveFieldDecoder { data_type: Int32, num_rows: 3, "
                                           "rows_drained: 0, .. } does not expect children but received a child"),
            std::string::npos)
      << child.error();
  // The two refused calls have left the decoder as it was: it still loads its three rows and hands
  // them over.
  ASSERT_TRUE(decoder.wait_for_loaded(0));
  EXPECT_EQ(decoder.rows_loaded(), 3u);
  EXPECT_TRUE(decoder.drain(3).has_value());
}

// A list node is scheduled as its offsets node; one without offsets is a damaged page.
TEST(PrimitivePagesTest, AListNodeIsScheduledAsItsOffsets) {
  ImageBuilder image;
  // Forty bytes are ten 32-bit offsets, the number of rows the list page is opened with.
  std::vector<std::pair<uint64_t, uint64_t>> table = {image.add(std::vector<uint8_t>(40, 1))};
  const PageBuffers buffers{table, {}, {}, testing::image_file()};
  pb::ArrayEncoding list;
  *list.mutable_list()->mutable_offsets() = make_flat_encoding(32, 0, std::nullopt);
  auto sched = create_primitive_page_scheduler(list, arrow::int32(), 10, buffers);
  ASSERT_TRUE(sched.has_value()) << sched.error();
  auto flat = create_primitive_page_scheduler(make_flat_encoding(32, 0, std::nullopt), arrow::int32(), 10, buffers);
  // Equal text means that the list node adds no layer of its own; the scheduler is the one the
  // offsets would get alone.
  EXPECT_EQ((*sched)->debug_string(), (*flat)->debug_string());
  // Leaves the list node set but without a child, which must be refused at opening and not taken
  // as a page of no values.
  list.mutable_list()->clear_offsets();
  auto bad = create_primitive_page_scheduler(list, arrow::int32(), 10, buffers);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::CorruptFile);
}

// A flat page of width 0 is a value page of values of no bytes: it reads nothing and yields
// as many empty values as asked within its window.
TEST(PrimitivePagesTest, AFlatPageOfWidthZeroHoldsValuesOfNoBytes) {
  ImageBuilder image;
  // The buffer exists but is empty, which is exactly the 0 bytes that ten values of width 0 need.
  std::vector<std::pair<uint64_t, uint64_t>> table = {image.add(std::vector<uint8_t>{})};
  auto sched = create_primitive_page_scheduler(make_flat_encoding(0, 0, std::nullopt), arrow::fixed_size_binary(0), 10,
                                               PageBuffers{table, {}, {}, testing::image_file()});
  ASSERT_TRUE(sched.has_value()) << sched.error();
  EXPECT_EQ((*sched)->debug_string().rfind("ValuePageScheduler { bytes_per_value: 0,", 0), 0u) << (*sched)->debug_string();
  // The ranges hold 3 + 2 = 5 rows, so four rows from window row 1 just fit.
  const std::vector<RowRange> ranges = {{2, 5}, {7, 9}};
  auto d = (*sched)->schedule_ranges(ranges, image.io(), 0).get();
  ASSERT_TRUE(d.has_value()) << d.error();
  auto block = (*d)->decode(1, 4);
  ASSERT_TRUE(block.has_value()) << block.error();
  const auto& fw = block->as<FixedWidthDataBlock>();
  EXPECT_EQ(fw.bits_per_value, 0u);
  // The count has to travel in the block itself, since dividing the data's size by the value width
  // would be 0 over 0.
  EXPECT_EQ(fw.num_values, 4u);
  EXPECT_EQ(fw.data.size(), 0u);
  auto arr = decode_to_array(**d, 0, 5, arrow::fixed_size_binary(0));
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ((*arr)->length(), 5);
  // Three rows from window row 3 would end at 6. There is no short buffer to notice it, so the row
  // count must be checked in its own right.
  EXPECT_FALSE((*d)->decode(3, 3).has_value()) << "past the five rows scheduled";
}

TEST(PrimitivePagesTest, AReadFailureFailsThePage) {
  ImageBuilder image;
  auto page = encode_page(image, arrow::Int32Array::from_optional({1, std::nullopt, 3}));
  auto io = std::make_shared<RecordingIo>(image.io());
  // Set after the page was encoded and placed, so what fails is the read and not the fixture.
  io->fail_all();
  auto sched = create_primitive_page_scheduler(page.encoding, arrow::int32(), 3, page.tables());
  ASSERT_TRUE(sched.has_value());
  const std::vector<RowRange> ranges = {{0, 3}};
  auto d = (*sched)->schedule_ranges(ranges, io, 0).get();
  ASSERT_FALSE(d.has_value());
  EXPECT_NE(d.error().to_string().find("injected read failure"), std::string::npos) << d.error();

  // Each request fails in its own words: the validity's read goes out first, and the values'
  // failure is the page's.
  struct NumberedFailures final : EncodingsIo {
    // Counts the requests and puts the number in the error, so the message tells which of the two
    // reads it came from.
    int requests = 0;
    io::ReadFuture submit_request(std::vector<ByteRange>, uint64_t) override {
      return io::ReadFuture::ready(std::unexpected(VimraError::io_from_message(fmt::format("request {}", ++requests))));
    }
  };
  auto numbered = std::make_shared<NumberedFailures>();
  auto both = (*sched)->schedule_ranges(ranges, numbered, 0).get();
  ASSERT_FALSE(both.has_value());
  // The values are asked for even though the validity's future was already failed when it was
  // returned, and of the two errors the later request's is reported.
  EXPECT_EQ(numbered->requests, 2);
  EXPECT_NE(both.error().to_string().find("request 2"), std::string::npos) << both.error();
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

// Rows of lengths 3, 5, 0, 4, 6 with row 2 null: ends 3, 8, 8, 12, 18, adjustment 19.
struct BinaryFixture {
  // The image comes first as the constructor adds buffers to it and keeps the positions in
  // `table`: entry 0 holds the end positions, entry 1 the bytes.
  ImageBuilder image;
  pb::ArrayEncoding encoding;
  std::vector<std::pair<uint64_t, uint64_t>> table;

  // A stored end is the row's end in the bytes, and a null row has the adjustment added. The
  // adjustment is the byte count plus one, 18 + 1 = 19, so no real end can reach it. Row 2 is null
  // with end 8 and is stored as 27; row 3 then starts at 27 - 19 = 8 again.
  explicit BinaryFixture(std::vector<uint64_t> stored = {3, 8, 27, 12, 18}, uint64_t adjustment = 19) {
    std::vector<uint8_t> idx(stored.size() * 8);
    std::memcpy(idx.data(), stored.data(), idx.size());
    std::string bytes = "abcdefghijklmnopqr";
    table.push_back(image.add(idx));
    table.push_back(image.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    // The ends are wrapped as a nullable page without nulls, since the nulls are marked in the
    // ends themselves and need no bitmap.
    pb::ArrayEncoding indices;
    *indices.mutable_nullable()->mutable_no_nulls()->mutable_values() = make_flat_encoding(64, 0, std::nullopt);
    encoding = make_binary_encoding(indices, make_flat_encoding(8, 1, std::nullopt), adjustment);
  }
  PageBuffers tables() const { return PageBuffers{table, {}, {}, testing::image_file()}; }
};

std::vector<int32_t> offsets32(const VariableWidthBlock& b) {
  // A block of n values has n + 1 offsets. The caller must know that they are 32 bits wide, as the
  // copy takes 4 bytes for each.
  std::vector<int32_t> out(b.num_values + 1);
  std::memcpy(out.data(), b.offsets.data(), out.size() * 4);
  return out;
}

TEST(BinaryPagesTest, ReadsTheIndicesThenOnlyTheBytesOfTheRequestedRows) {
  BinaryFixture f;
  auto io = std::make_shared<RecordingIo>(f.image.io());
  auto sched = create_primitive_page_scheduler(f.encoding, arrow::utf8(), 5, f.tables());
  ASSERT_TRUE(sched.has_value()) << sched.error();
  const std::vector<RowRange> ranges = {{0, 1}, {2, 4}};
  auto d = (*sched)->schedule_ranges(ranges, io, 9).get();
  ASSERT_TRUE(d.has_value()) << d.error();
  auto reqs = io->requests();
  ASSERT_EQ(reqs.size(), 2u);
  const uint64_t ip = f.table[0].first, bp = f.table[1].first;
  // A row's start is the end of the row before it. Row 0 has none before it and starts at 0, so
  // one end is read; rows 2 to 4 also need the end of row 1, which makes three ends, bytes 8 to
  // 32.
  EXPECT_EQ(reqs[0].ranges, (std::vector<ByteRange>{{ip, ip + 8}, {ip + 8, ip + 32}}));
  // Row 0 spans bytes 0 to 3. Rows 2 and 3 span 8 to 12, once the null's stored 27 is turned back
  // into 8. The five bytes of row 1 are left out.
  EXPECT_EQ(reqs[1].ranges, (std::vector<ByteRange>{{bp, bp + 3}, {bp + 8, bp + 12}}));
  EXPECT_EQ(reqs[1].priority, 9u);

  auto all = (*d)->decode(0, 3);
  ASSERT_TRUE(all.has_value());
  const auto& n = all->as<NullableDataBlock>();
  EXPECT_EQ(n.nulls.data()[0] & 7, 0b101);
  const auto& vw = n.data->as<VariableWidthBlock>();
  // The window holds rows 0, 2 and 3 with lengths 3, 0 and 4. The null row repeats the offset
  // before it, and the bytes of the two reads are joined without the gap.
  EXPECT_EQ(offsets32(vw), (std::vector<int32_t>{0, 3, 3, 7}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(vw.data.data()), vw.data.size()), "abcijkl");

  // A window of valid rows only: plain block, offsets from 0, only its own bytes.
  auto last = (*d)->decode(2, 1);
  ASSERT_TRUE(last.has_value());
  const auto& lw = last->as<VariableWidthBlock>();
  EXPECT_EQ(offsets32(lw), (std::vector<int32_t>{0, 4}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(lw.data.data()), lw.data.size()), "ijkl");

  // Adjacent ranges read overlapping indices and continue their offsets; large types get 64-bit ones.
  auto large = create_primitive_page_scheduler(f.encoding, arrow::large_utf8(), 5, f.tables());
  ASSERT_TRUE(large.has_value());
  // The second range starts where the first stops, so it reads the end of row 2 again as its
  // starting point. That end is the null's 27 and must give 8 here too, or row 3 would start in
  // the wrong place.
  const std::vector<RowRange> adjacent = {{0, 3}, {3, 5}};
  auto d2 = (*large)->schedule_ranges(adjacent, io, 0).get();
  ASSERT_TRUE(d2.has_value()) << d2.error();
  auto b2 = (*d2)->decode(0, 5);
  ASSERT_TRUE(b2.has_value());
  const auto& w2 = b2->as<NullableDataBlock>().data->as<VariableWidthBlock>();
  EXPECT_EQ(w2.bits_per_offset, 64);
  std::vector<int64_t> o(6);
  std::memcpy(o.data(), w2.offsets.data(), 48);
  // The offsets run on over both ranges and do not begin again at 0 in the second one.
  EXPECT_EQ(o, (std::vector<int64_t>{0, 3, 8, 8, 12, 18}));
}

// One range of rows without nulls keeps the end positions as read and makes each window's
// offsets from them: every window of every such range, in both offset widths, gives the
// offsets and bytes of those rows; a fault in such a range is still refused.
TEST(BinaryPagesTest, EveryWindowOfOneRangeWithoutNullsGivesItsRows) {
  const std::vector<uint64_t> ends = {3, 8, 8, 12, 18};  // lengths 3, 5, 0, 4, 6
  const std::string bytes = "abcdefghijklmnopqr";
  // The expected start of a row, worked out from the true ends. It also accepts row 5, one past
  // the last, and then gives the total of 18 bytes.
  auto start_of = [&](uint64_t row) { return row == 0 ? uint64_t{0} : ends[row - 1]; };
  for (const bool large : {false, true}) {
    // The ranges cover the whole page, a start on the empty row, a start and a stop inside the
    // page, and a single row. A start other than 0 matters because the end before it has to be
    // taken off.
    for (const RowRange range : {RowRange{0, 5}, RowRange{2, 5}, RowRange{1, 4}, RowRange{3, 4}}) {
      BinaryFixture f(ends, 19);
      auto sched = create_primitive_page_scheduler(f.encoding, large ? arrow::large_utf8() : arrow::utf8(), 5, f.tables());
      ASSERT_TRUE(sched.has_value()) << sched.error();
      const std::vector<RowRange> ranges = {range};
      auto d = (*sched)->schedule_ranges(ranges, f.image.io(), 0).get();
      ASSERT_TRUE(d.has_value()) << d.error();
      const uint64_t rows = range.len();
      // Both loops include their limits, so empty windows are tried at every place, the very end
      // among them. An empty window must still give one offset, 0.
      for (uint64_t skip = 0; skip <= rows; ++skip) {
        for (uint64_t n = 0; skip + n <= rows; ++n) {
          SCOPED_TRACE(fmt::format("large {}, rows {}..{}, window {}+{}", large, range.start, range.end, skip, n));
          auto got = (*d)->decode(skip, n);
          ASSERT_TRUE(got.has_value()) << got.error();
          const auto& vw = got->as<VariableWidthBlock>();
          ASSERT_EQ(vw.bits_per_offset, large ? 64 : 32);
          // Offsets are counted from the window's first row, not from the range's. In range 1 to 4
          // with skip 1 the window starts at row 2, so 8 is taken off and row 3 ends at 12 - 8 =
          // 4.
          const uint64_t first = start_of(range.start + skip);
          for (uint64_t i = 0; i <= n; ++i) {
            const uint64_t want = start_of(range.start + skip + i) - first;
            uint64_t have = 0;
            if (large) {
              int64_t v;
              std::memcpy(&v, vw.offsets.data() + i * 8, 8);
              have = static_cast<uint64_t>(v);
            } else {
              int32_t v;
              std::memcpy(&v, vw.offsets.data() + i * 4, 4);
              have = static_cast<uint64_t>(v);
            }
            ASSERT_EQ(have, want) << "offset " << i;
          }
          // The data must be cut to the window as well: bytes read for other rows of the range
          // would make it too long.
          EXPECT_EQ(std::string(reinterpret_cast<const char*>(vw.data.data()), vw.data.size()),
                    bytes.substr(first, start_of(range.start + skip + n) - first));
        }
      }
      // Past the window: refused, not read.
      EXPECT_FALSE((*d)->decode(rows, 1).has_value());
    }
  }
  for (const RowRange range : {RowRange{0, 5}, RowRange{1, 5}}) {
    // Row 2 ends at 7, before row 1's end at 8. Nothing here is null, so the drop has to be caught
    // on the path that keeps the ends as read. Both ranges contain rows 1 and 2.
    BinaryFixture f({3, 8, 7, 12, 18}, 19);  // decreasing, no null
    auto sched = create_primitive_page_scheduler(f.encoding, arrow::utf8(), 5, f.tables());
    ASSERT_TRUE(sched.has_value());
    const std::vector<RowRange> ranges = {range};
    auto d = (*sched)->schedule_ranges(ranges, f.image.io(), 0).get();
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().kind(), VimraError::Kind::CorruptFile) << d.error();
  }
}

// The writer gives a page without rows the null adjustment 0 (it has no bytes to count):
// the reader takes it back.
TEST(BinaryPagesTest, AZeroRowPageReadsBack) {
  ImageBuilder image;
  auto empty = arrow::StringArray::from_strings({});
  auto block = DataBlock::from_single_array(empty);
  ASSERT_TRUE(block.has_value()) << block.error();
  // Builds the writer's own encoder, as the case is about what it writes for no rows and a
  // handmade encoding would not show that.
  BinaryEncoder encoder(std::make_unique<BasicEncoder>(std::make_unique<ValueEncoder>()), std::nullopt, nullptr);
  uint32_t counter = 0;
  auto encoded = encoder.encode(std::move(*block), arrow::utf8(), counter);
  ASSERT_TRUE(encoded.has_value()) << encoded.error();
  ASSERT_EQ(encoded->encoding.binary().null_adjustment(), 0u);
  PlacedPage page = testing::place(image, std::move(*encoded), 0);
  auto sched = create_primitive_page_scheduler(page.encoding, arrow::utf8(), 0, page.tables());
  ASSERT_TRUE(sched.has_value()) << sched.error();
  // An empty list of ranges still has to give a decoder, and decoding no rows from it an empty
  // array and not an error.
  auto d = (*sched)->schedule_ranges({}, image.io(), 0).get();
  ASSERT_TRUE(d.has_value()) << d.error();
  auto got = decode_to_array(**d, 0, 0, arrow::utf8());
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ((*got)->length(), 0);
}

TEST(BinaryPagesTest, BadIndicesFailTheLoad) {
  struct Case {
    const char* name;
    std::vector<uint64_t> stored;
    uint64_t adjustment;
  };
  // After the null's 27 - 19 = 8, an end of 2 goes backwards. The 40 is too large for a plain end,
  // and even with 19 taken off it leaves 21, past the 18 bytes. The null's 49 stands for 30, which
  // is past them too: a null's end is checked although its row has no bytes, because the next row
  // starts from it.
  const Case cases[] = {
      {"decreasing ends", {3, 8, 27, 2, 18}, 19},
      {"end past the bytes", {3, 8, 27, 12, 40}, 19},
      {"null end past the bytes", {3, 8, 19 + 30, 12, 18}, 19},
  };
  const std::vector<RowRange> ranges = {{0, 5}};
  for (const auto& c : cases) {
    BinaryFixture f(c.stored, c.adjustment);
    auto sched = create_primitive_page_scheduler(f.encoding, arrow::utf8(), 5, f.tables());
    // Opening sees sizes and the adjustment, which are fine here. The ends themselves are not
    // known until they are read, so the refusal comes from the load.
    ASSERT_TRUE(sched.has_value()) << c.name;
    auto d = (*sched)->schedule_ranges(ranges, f.image.io(), 0).get();
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().kind(), VimraError::Kind::CorruptFile) << c.name << ": " << d.error();
  }
  // An adjustment of 0 would make every stored end count as null. With five rows it is refused at
  // opening, while the writer's page of no rows may carry it.
  BinaryFixture zero({3, 8, 27, 12, 18}, 0);
  auto r = create_primitive_page_scheduler(zero.encoding, arrow::utf8(), 5, zero.tables());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile);
  EXPECT_NE(r.error().to_string().find("a binary page of rows has a null adjustment of 0"), std::string::npos);
  // The adjustment implies the number of bytes, so it can be held against the buffer's size before
  // any end is read.
  BinaryFixture big({3, 8, 27, 12, 18}, 1000);  // says 999 bytes where the buffer holds 18
  r = create_primitive_page_scheduler(big.encoding, arrow::utf8(), 5, big.tables());
  ASSERT_FALSE(r.has_value());
}

// The passes over a page's end positions run in blocks: a fault anywhere among a hundred
// rows (at a block's edges, inside one, in the tail) is refused, and the offsets of windows
// that span blocks are those of their rows, read as one range or as several.
TEST(BinaryPagesTest, EndPositionsAreCheckedAndTurnedIntoOffsetsAcrossBlocks) {
  constexpr uint64_t kRows = 100;
  std::vector<uint64_t> ends(kRows);
  // Whole-number division repeats ends where the 18 bytes are spread thin: rows 0 to 4 end at 0
  // and row 5 at 1. Most rows are empty, and equal neighbours must pass as valid.
  for (uint64_t i = 0; i < kRows; ++i) ends[i] = (i + 1) * 18 / kRows;  // grows to the page's 18 bytes
  const std::vector<std::vector<RowRange>> reads = {{{0, kRows}}, {{3, 60}}, {{0, 20}, {21, 90}}};
  {
    BinaryFixture f(ends, 19);
    auto sched = create_primitive_page_scheduler(f.encoding, arrow::utf8(), kRows, f.tables());
    ASSERT_TRUE(sched.has_value()) << sched.error();
    for (const auto& ranges : reads) {
      // Indexed by window row and not by page row, so a window over two ranges can be checked
      // without knowing where the gap is. For rows 0 to 20 and 21 to 90, window row 20 is page row
      // 21.
      std::vector<uint64_t> starts, stops;  // of the requested rows, in order
      for (const auto& r : ranges) {
        for (uint64_t row = r.start; row < r.end; ++row) {
          starts.push_back(row == 0 ? 0 : ends[row - 1]);
          stops.push_back(ends[row]);
        }
      }
      auto d = (*sched)->schedule_ranges(ranges, f.image.io(), 0).get();
      ASSERT_TRUE(d.has_value()) << d.error();
      // Windows that start at rows 1 and 17 do not line up with powers of two, and both fit the
      // shortest read, which has 57 rows.
      for (const auto& [skip, n] : {std::pair<uint64_t, uint64_t>{0, starts.size()}, {1, 40}, {17, 33}}) {
        SCOPED_TRACE(fmt::format("{} ranges, window {}+{}", ranges.size(), skip, n));
        auto got = (*d)->decode(skip, n);
        ASSERT_TRUE(got.has_value()) << got.error();
        const auto offsets = offsets32(got->as<VariableWidthBlock>());
        // Offsets count the window's own bytes, one row after another.
        uint64_t at = 0;
        ASSERT_EQ(offsets.front(), 0);
        for (uint64_t i = 0; i < n; ++i) {
          // Sums row lengths instead of subtracting ends, as the skipped row 20 would otherwise be
          // counted into the offsets.
          at += stops[skip + i] - starts[skip + i];
          ASSERT_EQ(static_cast<uint64_t>(offsets[i + 1]), at) << "row " << i;
        }
      }
    }
  }
  for (const uint64_t at : {uint64_t{1}, uint64_t{16}, uint64_t{17}, uint64_t{40}, uint64_t{98}, uint64_t{99}}) {
    std::vector<uint64_t> bad = ends;
    // Puts the end one below the one before it. At row 40 the end before is 7, so it becomes 6.
    // Where the end before is 0 there is nothing lower, so both stay 0 for now and the next line
    // raises the earlier one to 1.
    bad[at] = bad[at - 1] == 0 ? 0 : bad[at - 1] - 1;
    if (bad[at] == bad[at - 1]) bad[at - 1] = bad[at] + 1;  // a drop, however small the ends there
    for (const auto& ranges : reads) {
      SCOPED_TRACE(fmt::format("a drop at row {}, {} ranges", at, ranges.size()));
      BinaryFixture f(bad, 19);
      auto sched = create_primitive_page_scheduler(f.encoding, arrow::utf8(), kRows, f.tables());
      ASSERT_TRUE(sched.has_value()) << sched.error();
      bool covered = false;
      // The drop lies between rows `at - 1` and `at`, so a range is sure to see it if it holds
      // both. Row 98 is in the full read alone, while row 1 is also in the range from 0 to 20.
      for (const auto& r : ranges) covered |= r.start < at && at < r.end;
      auto d = (*sched)->schedule_ranges(ranges, f.image.io(), 0).get();
      // For a read that misses the drop no outcome is asserted; opening the page must succeed
      // either way.
      if (covered) {
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().kind(), VimraError::Kind::CorruptFile) << d.error();
      }
    }
  }
}

// A read of the whole page asks for its indices only; the bytes are asked for by the step
// that follows the indices, and only those the rows span. The rows come back the same whether
// the last rows end short of the page's bytes, are null, or hold nothing.
TEST(BinaryPagesTest, TheBytesAreAskedForOnlyOnceTheIndicesAreIn) {
  using Row = std::optional<std::string>;
  struct Case {
    const char* name;
    std::vector<uint64_t> stored;
    std::vector<Row> rows;
    uint64_t whole_page_end;  // the bytes rows [0, 5) span
  };
  // In the second case the last end is 12, so 6 of the 18 bytes belong to no row and must not be
  // asked for. In the third the last row is null and stored as 12 + 19 = 31, which must count as
  // 12. In the last case no row has bytes.
  const Case cases[] = {
      {"a null inside", {3, 8, 27, 12, 18}, {"abc", "defgh", std::nullopt, "ijkl", "mnopqr"}, 18},
      {"last rows end short of the bytes", {3, 8, 8, 12, 12}, {"abc", "defgh", "", "ijkl", ""}, 12},
      {"a null last", {3, 8, 8, 12, 12 + 19}, {"abc", "defgh", "", "ijkl", std::nullopt}, 12},
      {"nothing in any row", {0, 0, 0, 0, 0}, {"", "", "", "", ""}, 0},
  };
  for (const auto& c : cases) {
    for (const RowRange range : {RowRange{0, 5}, RowRange{1, 5}}) {
      SCOPED_TRACE(fmt::format("{}, rows {}..{}", c.name, range.start, range.end));
      BinaryFixture f(c.stored, 19);
      auto io = std::make_shared<RecordingIo>(f.image.io(), /*gate=*/true);
      auto sched = create_primitive_page_scheduler(f.encoding, arrow::utf8(), 5, f.tables());
      ASSERT_TRUE(sched.has_value()) << sched.error();
      const std::vector<RowRange> ranges = {range};
      auto pending = (*sched)->schedule_ranges(ranges, io, 4);
      // The gate holds the reply back, so at this point the scheduler cannot know any end. A
      // second request now would mean that it asked for bytes by guessing.
      ASSERT_EQ(io->requests().size(), 1u) << "only the indices are asked for at first";
      // The indices, then the bytes they name, asked for by a step of its own.
      std::atomic<bool> ready{false};
      // The flag is atomic as the callback may run on another thread than the one polling below.
      pending.on_ready([&ready] { ready = true; });
      // Releasing once is not enough: the request for the bytes is made after the indices arrive
      // and is held at the gate in its turn. The loop gives up after 10,000 rounds, about two
      // seconds of sleep.
      for (int i = 0; i < 10000 && !ready; ++i) {
        io->release();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
      // Checked before `get`, which would otherwise block for good if the second step did not
      // finish.
      ASSERT_TRUE(ready);
      auto d = pending.get();
      ASSERT_TRUE(d.has_value()) << d.error();
      auto reqs = io->requests();
      ASSERT_EQ(reqs.size(), 2u);
      EXPECT_EQ(reqs[1].priority, 4u);
      const uint64_t bp = f.table[1].first;
      // The exact ranges are compared for reads from row 0, where the span starts at byte 0. When
      // no row has bytes there are still two requests, the second one with no ranges.
      if (range.start == 0) {
        const std::vector<ByteRange> want =
            c.whole_page_end == 0 ? std::vector<ByteRange>{} : std::vector<ByteRange>{{bp, bp + c.whole_page_end}};
        EXPECT_EQ(reqs[1].ranges, want);
      }
      auto got = decode_to_array(**d, 0, range.len(), arrow::utf8());
      ASSERT_TRUE(got.has_value()) << got.error();
      const auto& strings = static_cast<const arrow::StringArray&>(**got);
      ASSERT_EQ(strings.length(), static_cast<int64_t>(range.len()));
      for (uint64_t i = 0; i < range.len(); ++i) {
        const auto have = strings.get(static_cast<int64_t>(i));
        const Row& want = c.rows[range.start + i];
        // Presence and text are compared apart, so a null that comes back as an empty string, or
        // the reverse, is a failure.
        EXPECT_EQ(have.has_value(), want.has_value()) << "row " << range.start + i;
        if (have && want) {
          EXPECT_EQ(std::string(*have), *want) << "row " << range.start + i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

TEST(FixedSizePagesTest, ListRowsBecomeItemRangesAndBinaryGetsOffsets) {
  std::vector<uint8_t> image(100000);
  auto io = std::make_shared<RecordingIo>(
      std::make_shared<InMemoryEncodingsIo>(objstore::Bytes::copy_of(image.data(), image.size()), testing::image_file()));
  pb::ArrayEncoding fsl;
  fsl.mutable_fixed_size_list()->set_dimension(768);
  *fsl.mutable_fixed_size_list()->mutable_items() = make_flat_encoding(32, 0, std::nullopt);
  // Twelve rows of 768 floats are 36,864 bytes; the rest of the image lies outside the page. The
  // values do not matter here, as the checks are about ranges and counts.
  std::vector<std::pair<uint64_t, uint64_t>> table = {{0, 12 * 768 * 4}};
  auto type = arrow::fixed_size_list(arrow::float32(), 768);
  auto sched = create_primitive_page_scheduler(fsl, type, 12, PageBuffers{table, {}, {}, testing::image_file()});
  ASSERT_TRUE(sched.has_value()) << sched.error();
  const std::vector<RowRange> ranges = {{2, 4}, {10, 11}};
  auto d = (*sched)->schedule_ranges(ranges, io, 0).get();
  ASSERT_TRUE(d.has_value());
  // A row is 768 items, so rows 2 to 4 become items 1536 to 3072 and rows 10 to 11 items 7680 to
  // 8448, each item 4 bytes wide.
  EXPECT_EQ(io->requests()[0].ranges, (std::vector<ByteRange>{{1536 * 4, 3072 * 4}, {7680 * 4, 8448 * 4}}));
  // Window rows 1 and 2 are page rows 3 and 10, from different reads, so the child holds 2 * 768 =
  // 1536 items joined into one block.
  auto b = (*d)->decode(1, 2);
  ASSERT_TRUE(b.has_value());
  const auto& l = b->as<FixedSizeListBlock>();
  EXPECT_EQ(l.dimension, 768u);
  EXPECT_EQ(l.child->as<FixedWidthDataBlock>().num_values, 1536u);

  ImageBuilder img;
  std::string values = "aaabbbcccddd";
  auto pos = img.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(values.data()), values.size()));
  pb::ArrayEncoding fsb;
  fsb.mutable_fixed_size_binary()->set_byte_width(3);
  *fsb.mutable_fixed_size_binary()->mutable_bytes() = make_flat_encoding(24, 0, std::nullopt);
  std::vector<std::pair<uint64_t, uint64_t>> t2 = {pos};
  auto s2 = create_primitive_page_scheduler(fsb, arrow::utf8(), 4, PageBuffers{t2, {}, {}, testing::image_file()});
  ASSERT_TRUE(s2.has_value()) << s2.error();
  const std::vector<RowRange> all = {{1, 4}};
  auto d2 = (*s2)->schedule_ranges(all, img.io(), 0).get();
  ASSERT_TRUE(d2.has_value());
  // The range starts at row 1, so window rows 1 and 2 are page rows 2 and 3.
  auto arr = decode_to_array(**d2, 1, 2, arrow::utf8());
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_TRUE((*arr)->equals(*arrow::StringArray::from_vector({"ccc", "ddd"})));
  // Read into a large type, the same values get 64-bit offsets.
  auto s3 = create_primitive_page_scheduler(fsb, arrow::large_utf8(), 4, PageBuffers{t2, {}, {}, testing::image_file()});
  ASSERT_TRUE(s3.has_value()) << s3.error();
  auto d3 = (*s3)->schedule_ranges(all, img.io(), 0).get();
  ASSERT_TRUE(d3.has_value());
  auto large = (*d3)->decode(0, 3);
  ASSERT_TRUE(large.has_value()) << large.error();
  const auto& vw = large->as<VariableWidthBlock>();
  EXPECT_EQ(vw.bits_per_offset, 64);
  // Nothing is stored for the offsets: they are made as multiples of the width, 0, 3, 6 and 9 for
  // three values, and there is one more of them than there are values.
  ASSERT_EQ(vw.offsets.size(), 4u * 8);
  for (uint64_t i = 0; i < 4; ++i) {
    uint64_t o = 0;
    std::memcpy(&o, vw.offsets.data() + i * 8, 8);
    EXPECT_EQ(o, i * 3);
  }
  auto larr = decode_to_array(**d3, 1, 2, arrow::large_utf8());
  ASSERT_TRUE(larr.has_value()) << larr.error();
  EXPECT_TRUE((*larr)->equals(*arrow::LargeStringArray::from_vector({"ccc", "ddd"})));
  // The encoder's own form: the value bytes as the values of a page without nulls.
  pb::ArrayEncoding wrapped = fsb;
  // The flat node is copied out first. Setting the nullable node on the same message clears the
  // flat one, since they are alternatives of one field, and there would be nothing left to nest.
  pb::ArrayEncoding flat = wrapped.fixed_size_binary().bytes();
  *wrapped.mutable_fixed_size_binary()->mutable_bytes()->mutable_nullable()->mutable_no_nulls()->mutable_values() = flat;
  auto s4 = create_primitive_page_scheduler(wrapped, arrow::utf8(), 4, PageBuffers{t2, {}, {}, testing::image_file()});
  ASSERT_TRUE(s4.has_value()) << s4.error();
  EXPECT_NE((*s4)->debug_string().find("byte_width: 3, bytes_per_offset: 4 }"), std::string::npos) << (*s4)->debug_string();
  auto d4 = (*s4)->schedule_ranges(all, img.io(), 0).get();
  ASSERT_TRUE(d4.has_value());
  auto warr = decode_to_array(**d4, 1, 2, arrow::utf8());
  ASSERT_TRUE(warr.has_value()) << warr.error();
  EXPECT_TRUE((*warr)->equals(*arrow::StringArray::from_vector({"ccc", "ddd"})));
}

// An fsst page's values must be variable-width strings; anything else is a damaged page.
TEST(FsstPagesTest, ValuesThatAreNotStringsAreACorruptPage) {
  ImageBuilder img;
  std::vector<uint8_t> values(4 * 8, 1);
  auto pos = img.add(std::span<const uint8_t>(values.data(), values.size()));
  pb::ArrayEncoding e;
  e.mutable_fsst()->set_symbol_table(std::string(fsst::FSST_SYMBOL_TABLE_SIZE, '\0'));
  *e.mutable_fsst()->mutable_binary() = make_flat_encoding(64, 0, std::nullopt);
  std::vector<std::pair<uint64_t, uint64_t>> table = {pos};
  auto sched = create_primitive_page_scheduler(e, arrow::utf8(), 4, PageBuffers{table, {}, {}, testing::image_file()});
  // Opening accepts the page though its inner encoding yields 8-byte numbers. What the inner
  // decoder gives is looked at when rows are decoded, so the load succeeds too.
  ASSERT_TRUE(sched.has_value()) << sched.error();
  const std::vector<RowRange> all = {{0, 4}};
  auto d = (*sched)->schedule_ranges(all, img.io(), 0).get();
  ASSERT_TRUE(d.has_value()) << d.error();
  auto b = (*d)->decode(0, 4);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), VimraError::Kind::CorruptFile) << b.error();
  EXPECT_NE(b.error().to_string().find("Received non-variable width data from inner decoder"), std::string::npos)
      << b.error();
}

// A symbol table of another size is no reason to refuse the page: each read fails as the
// file's damage, naming the file, and the scheduler shows the table it holds.
TEST(FsstPagesTest, ATableOfAnotherSizeFailsTheRead) {
  ImageBuilder image;
  // Two rows, "x" and "yy", end at 1 and 3; with 3 bytes in all the adjustment further down is 4.
  std::vector<uint64_t> ends = {1, 3};
  std::vector<uint8_t> end_bytes(16);
  std::memcpy(end_bytes.data(), ends.data(), 16);
  std::string items = "xyy";
  std::vector<std::pair<uint64_t, uint64_t>> table = {
      image.add(end_bytes),
      image.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(items.data()), items.size()))};
  pb::ArrayEncoding e;
  std::string short_table(10, '\0');
  // The table is 10 bytes long, which leaves room for the 8-byte header and two more. A valid
  // header makes the size the thing at fault.
  std::memcpy(short_table.data(), &fsst::FSST_MAGIC, 8);  // a table's header, then too few bytes
  e.mutable_fsst()->set_symbol_table(short_table);
  *e.mutable_fsst()->mutable_binary() =
      make_binary_encoding(make_flat_encoding(64, 0, std::nullopt), make_flat_encoding(8, 1, std::nullopt), 4);
  auto sched = create_primitive_page_scheduler(e, arrow::utf8(), 2, PageBuffers{table, {}, {}, testing::image_file()});
  ASSERT_TRUE(sched.has_value()) << sched.error();
  EXPECT_NE((*sched)->debug_string().find("symbol_table: VimraBuffer::Borrowed(bytes=0x00000000545353460000 #bytes=10)"),
            std::string::npos)
      << (*sched)->debug_string();
  const std::vector<RowRange> all = {{0, 2}};
  auto d = (*sched)->schedule_ranges(all, image.io(), 0).get();
  ASSERT_TRUE(d.has_value()) << d.error();
  auto b = (*d)->decode(0, 2);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind(), VimraError::Kind::CorruptFile) << b.error();
  // The error's message is the path of the file, so a reader of the log knows which file is
  // damaged; the reason is in the full text.
  EXPECT_EQ(b.error().message(), testing::image_file().path()) << b.error();
  EXPECT_NE(b.error().to_string().find("the symbol table buffer for FSST decoder must have size 2312"), std::string::npos)
      << b.error();
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

// Items "x", "yy" (a binary page), indices one byte per row: 0 null, k item k - 1.
TEST(DictionaryPagesTest, ResolvesIndicesAndRefusesKeysPastTheItems) {
  // Runs the same page twice: with key 2, the last valid one as there are two items, and with key
  // 3, the first one past them.
  for (uint8_t bad_key : {uint8_t{2}, uint8_t{3}}) {
    ImageBuilder image;
    // Key 0 is the null row and the others are shifted by one, so key 1 is "x" and key 2 is "yy".
    // The doubtful key is in row 3, and the rows before it are sound.
    std::vector<uint8_t> keys = {1, 0, 2, bad_key, 1};
    std::vector<uint64_t> ends = {1, 3};
    std::vector<uint8_t> end_bytes(16);
    std::memcpy(end_bytes.data(), ends.data(), 16);
    std::string items = "xyy";
    std::vector<std::pair<uint64_t, uint64_t>> table = {
        image.add(keys), image.add(end_bytes),
        image.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(items.data()), items.size()))};
    auto enc = make_dictionary_encoding(make_flat_encoding(8, 0, std::nullopt),
                                        make_binary_encoding(make_flat_encoding(64, 1, std::nullopt),
                                                             make_flat_encoding(8, 2, std::nullopt), 4),
                                        2);
    auto sched = create_primitive_page_scheduler(enc, arrow::utf8(), 5, PageBuffers{table, {}, {}, testing::image_file()});
    ASSERT_TRUE(sched.has_value()) << sched.error();
    const std::vector<RowRange> ranges = {{0, 5}};
    auto d = (*sched)->schedule_ranges(ranges, image.io(), 0).get();
    ASSERT_TRUE(d.has_value()) << d.error();
    // Rows 0 to 2 decode in both runs. Keys are checked for the rows that are asked for, so a bad
    // key further on does not spoil them.
    auto head = decode_to_array(**d, 0, 3, arrow::utf8());
    ASSERT_TRUE(head.has_value()) << head.error();
    EXPECT_TRUE((*head)->equals(*arrow::StringArray::from_optional({"x", std::nullopt, "yy"})));
    auto all = (*d)->decode(0, 5);
    // The limit is inclusive because of the shift: key 2 is item 1 of two. Key 3 would be item 2,
    // which does not exist.
    if (bad_key == 2) {
      EXPECT_TRUE(all.has_value());
    } else {
      ASSERT_FALSE(all.has_value());
      EXPECT_EQ(all.error().kind(), VimraError::Kind::CorruptFile) << all.error();
    }
  }
}

// Items "x" and a null item: a key of the null item is a null row when the keys are resolved,
// and a dictionary column keeps the null item among its items, decoded once for every read.
TEST(DictionaryPagesTest, AKeyOfANullItemIsANullRow) {
  ImageBuilder image;
  // Row 0 is item "x", row 1 names the null item, row 2 is null by its key and row 3 is "x" again.
  // Two different ways of being null have to give the same result.
  std::vector<uint8_t> keys = {1, 2, 0, 1};
  std::vector<uint64_t> ends = {1, 1 + 2};  // the second item's end past the null adjustment (2): null
  std::vector<uint8_t> end_bytes(16);
  std::memcpy(end_bytes.data(), ends.data(), 16);
  std::string items = "x";
  std::vector<std::pair<uint64_t, uint64_t>> table = {
      image.add(keys), image.add(end_bytes),
      image.add(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(items.data()), items.size()))};
  // The items hold one byte, so their adjustment is 2. The null item ends where the one before it
  // does, at 1, and is stored as 1 + 2 = 3.
  auto items_encoding = make_binary_encoding(make_flat_encoding(64, 1, std::nullopt), make_flat_encoding(8, 2, std::nullopt), 2);
  auto enc = make_dictionary_encoding(make_flat_encoding(8, 0, std::nullopt), items_encoding, 2);
  auto sched = create_primitive_page_scheduler(enc, arrow::utf8(), 4, PageBuffers{table, {}, {}, testing::image_file()});
  ASSERT_TRUE(sched.has_value()) << sched.error();
  const std::vector<RowRange> ranges = {{0, 4}};
  auto d = (*sched)->schedule_ranges(ranges, image.io(), 0).get();
  ASSERT_TRUE(d.has_value()) << d.error();
  auto rows = decode_to_array(**d, 0, 4, arrow::utf8());
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_TRUE((*rows)->equals(*arrow::StringArray::from_optional({"x", std::nullopt, std::nullopt, "x"})));

  // Keys of the stored width, 0-based: the items page is the same, read into a dictionary type.
  std::vector<uint8_t> direct_keys = {0, 1, 0};
  // Swaps the keys alone; the encoding and the items' buffers stay. With a dictionary type the
  // keys are taken as they are, so 0 is "x" here and no longer a null row.
  table[0] = image.add(direct_keys);
  auto dict_type = arrow::dictionary(arrow::uint8(), arrow::utf8());
  auto direct = create_primitive_page_scheduler(enc, dict_type, 3, PageBuffers{table, {}, {}, testing::image_file()});
  ASSERT_TRUE(direct.has_value()) << direct.error();
  const std::vector<RowRange> three = {{0, 3}};
  auto dd = (*direct)->schedule_ranges(three, image.io(), 0).get();
  ASSERT_TRUE(dd.has_value()) << dd.error();
  auto first = (*dd)->decode(0, 3);
  // A second decode of other rows from the same decoder, to be compared with the first by address
  // below.
  auto second = (*dd)->decode(1, 2);
  ASSERT_TRUE(first.has_value() && second.has_value());
  const auto& a = first->as<DictionaryDataBlock>();
  const auto& b = second->as<DictionaryDataBlock>();
  const auto* na = a.dictionary->get_if<NullableDataBlock>();
  const auto* nb = b.dictionary->get_if<NullableDataBlock>();
  // The null is kept inside the dictionary, so the items come as a nullable block; the keys are
  // not rewritten to nulls.
  ASSERT_TRUE(na != nullptr && nb != nullptr) << a.dictionary->debug_string();
  EXPECT_EQ(na->data->as<VariableWidthBlock>().data.data(), nb->data->as<VariableWidthBlock>().data.data())
      << "the items are decoded once and shared";
  auto arr = decode_to_array(**dd, 0, 3, dict_type);
  ASSERT_TRUE(arr.has_value()) << arr.error();
  EXPECT_EQ((*arr)->length(), 3);
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

TEST(BitpackedPagesTest, RoundTripsEveryWordWidthAndRefusesBadWidths) {
  struct Case {
    arrow::ArrayRef array;
    uint64_t width;
  };
  std::vector<uint32_t> u32(3000);
  std::vector<std::optional<uint16_t>> u16(3000);
  std::vector<uint64_t> u64(3000);
  std::vector<uint8_t> u8(3000);
  // Every value fits its stated width: the top bit is masked off for 31 and 7 bits, and i below
  // 4096 shifted by 40 needs 52 bits. The 16-bit column is packed at its full width and is the one
  // with nulls, so it also goes through the nullable wrapper.
  for (uint32_t i = 0; i < 3000; ++i) {
    u32[i] = (i * 2654435761u) & 0x7fffffffu;
    u16[i] = i % 10 == 3 ? std::nullopt : std::optional<uint16_t>(static_cast<uint16_t>(i * 7));
    u64[i] = (uint64_t{i} << 40) | i;
    u8[i] = static_cast<uint8_t>(i & 0x7f);
  }
  const Case cases[] = {{arrow::UInt32Array::from_vector(u32), 31},
                        {arrow::UInt16Array::from_optional(u16), 16},
                        {arrow::UInt64Array::from_vector(u64), 52},
                        {arrow::UInt8Array::from_vector(u8), 7}};
  // Values are packed in chunks of 1024. The first range crosses from chunk 0 into chunk 1, the
  // second crosses into chunk 2 with a row on each side, and the third is the last row of the last
  // chunk, which is not full.
  const std::vector<RowRange> ranges = {{5, 1030}, {2047, 2049}, {2999, 3000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.array->data_type()->to_string());
    ImageBuilder image;
    auto block = DataBlock::from_single_array(c.array);
    ASSERT_TRUE(block.has_value());
    BitpackedForNonNegArrayEncoder encoder(c.width, c.array->data_type());
    uint32_t counter = 0;
    auto encoded = encoder.encode(std::move(*block), c.array->data_type(), counter);
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    auto page = testing::place(image, std::move(*encoded), 3000);
    auto sched = create_primitive_page_scheduler(page.encoding, c.array->data_type(), 3000, page.tables());
    ASSERT_TRUE(sched.has_value()) << sched.error();
    auto d = (*sched)->schedule_ranges(ranges, image.io(), 0).get();
    ASSERT_TRUE(d.has_value()) << d.error();
    expect_window(**d, c.array, ranges, 0, 1028);
    // The last eight of the 1025 + 2 + 1 = 1028 rows: page rows 1025 to 1029, then 2047, 2048 and
    // 2999, so one short window takes rows from all three ranges.
    expect_window(**d, c.array, ranges, 1020, 8);

    // The same page said to hold another chunk or packed wider than its values: refused when
    // the page is opened. Values of another width, or packed at width 0, are scheduled and
    // refused when the read unpacks them, before any decoder is made.
    struct Bad {
      // `bits` is the width of the values, `width` the width they are packed at. A 0 in `bits`
      // leaves the page's own value; for `width` that depends on `rows`, as shown where the fields
      // are set.
      uint64_t bits, width, rows;
      const char* read_error;  // null: refused at opening
    };
    // 3000 rows fill three chunks while 4000 would need a fourth, which the buffer lacks. Nine
    // bits cannot be the packed form of 8-bit values. The last two cases pass the size checks and
    // fail on widths the unpacking does not take.
    for (const Bad& b : {Bad{0, 0, 4000, nullptr}, Bad{8, 9, 3000, nullptr},
                         Bad{24, 7, 3000, "bitpacked_for_non_neg_decode only supports 8, 16, 32, 64 "
                                          "uncompressed_bits_per_value"},
                         Bad{0, 0, 3000, "Unsupported width: 0"}}) {
      SCOPED_TRACE(::testing::Message() << b.bits << "/" << b.width << "/" << b.rows);
      auto bad = page.encoding;
      // The column with nulls has its packed values one level down, under the nullable node, so
      // the fields to damage sit in a different place.
      auto* bp = bad.has_nullable() ? bad.mutable_nullable()->mutable_some_nulls()->mutable_values()
                                          ->mutable_bitpacked_for_non_neg()
                                    : bad.mutable_bitpacked_for_non_neg();
      if (b.bits != 0) bp->set_uncompressed_bits_per_value(b.bits);
      // A width of 0 is written when the row count is 3000, as that is the case of the zero width.
      // With 4000 rows the 0 means that the field is left alone and the row count is the single
      // change.
      if (b.width != 0 || b.rows == 3000) bp->set_compressed_bits_per_value(b.width);
      auto r = create_primitive_page_scheduler(bad, c.array->data_type(), b.rows, page.tables());
      if (b.read_error == nullptr) {
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile);
        continue;
      }
      ASSERT_TRUE(r.has_value()) << r.error();
      auto io = std::make_shared<RecordingIo>(image.io());
      auto read = (*r)->schedule_ranges(ranges, io, 0).get();
      ASSERT_FALSE(read.has_value());
      EXPECT_EQ(read.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(read.error().to_string().find(b.read_error), std::string::npos) << read.error();
      if (b.width == 0) {
        // Every range joins the one empty byte range at the buffer's start (a nullable page
        // reads its validity apart).
        const auto values_read = io->requests().back();
        ASSERT_EQ(values_read.ranges.size(), 1u);
        EXPECT_EQ(values_read.ranges[0].start, values_read.ranges[0].end);
      }
    }
  }
}

// One read per call: a range that begins in the chunk where the range before it ends reads
// on from there, so a shared chunk is fetched once; ranges in neighbouring chunks stay apart.
TEST(BitpackedPagesTest, RangesThatShareAChunkShareItsRead) {
  struct Case {
    uint64_t width;
    std::vector<RowRange> ranges;
    std::vector<std::pair<uint64_t, uint64_t>> bytes;  // from the start of the page's buffer
  };
  // A chunk of 1024 values takes 128 bytes per bit of width: 384 at width 3 and 256 at width 2.
  // Rows 0 to 1000 and 1010 to 1500 share chunk 0, so they become one read of two chunks. Rows 0
  // to 1024 end exactly with chunk 0, so the next range begins a read of its own. At width 2, rows
  // 3000 to 3100 touch chunks 2 and 3, bytes 512 to 1024.
  const Case cases[] = {
      {3, {{5, 10}}, {{0, 384}}},
      {3, {{0, 1024}, {1024, 2048}}, {{0, 384}, {384, 768}}},
      {3, {{0, 1000}, {1010, 1500}}, {{0, 768}}},
      {3, {{0, 1025}, {1030, 1040}}, {{0, 768}}},
      {3, {{0, 1025}, {1030, 1040}, {1050, 3000}}, {{0, 1152}}},
      {2, {{100, 200}, {3000, 3100}}, {{0, 256}, {512, 1024}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "width " << c.width << ", " << c.ranges.size() << " ranges from "
                                      << c.ranges[0].start);
    std::vector<uint8_t> values(4096);
    // The mask keeps each value within the width it is packed at, which the encoder is told and
    // the test relies on for comparing.
    for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint8_t>((i * 5 + i / 7) & ((1u << c.width) - 1));
    auto array = arrow::UInt8Array::from_vector(values);
    ImageBuilder image;
    auto block = DataBlock::from_single_array(array);
    ASSERT_TRUE(block.has_value());
    BitpackedForNonNegArrayEncoder encoder(c.width, array->data_type());
    uint32_t counter = 0;
    auto encoded = encoder.encode(std::move(*block), array->data_type(), counter);
    ASSERT_TRUE(encoded.has_value()) << encoded.error();
    auto page = testing::place(image, std::move(*encoded), values.size());
    auto sched = create_primitive_page_scheduler(page.encoding, array->data_type(), values.size(), page.tables());
    ASSERT_TRUE(sched.has_value()) << sched.error();
    auto io = std::make_shared<RecordingIo>(image.io());
    auto d = (*sched)->schedule_ranges(c.ranges, io, 17).get();
    ASSERT_TRUE(d.has_value()) << d.error();
    ASSERT_EQ(io->requests().size(), 1u);
    EXPECT_EQ(io->requests()[0].priority, 17u);
    std::vector<ByteRange> expected;
    const uint64_t p = page.buffers[0].first;
    for (auto [s, e] : c.bytes) expected.push_back({p + s, p + e});
    EXPECT_EQ(io->requests()[0].ranges, expected);
    uint64_t rows = 0;
    for (const auto& r : c.ranges) rows += r.len();
    // Sharing a chunk must not blur the rows: rows 1000 to 1009 are fetched and unpacked in the
    // third case, yet must not appear in the window.
    expect_window(**d, array, c.ranges, 0, rows);
  }
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

// Packs value i into the bits from i * b on, lowest bit first, with no padding between values; the
// last byte is filled up with zeros. {5, 6, 7, 1} at 3 bits gives the bytes 245 and 3, where the
// value 7 is split over both. It is written bit by bit, apart from the code under test.
std::vector<uint8_t> pack_bits(const std::vector<uint64_t>& values, uint64_t b) {
  std::vector<uint8_t> out((values.size() * b + 7) / 8);
  for (size_t i = 0; i < values.size(); ++i)
    for (uint64_t j = 0; j < b; ++j)
      if ((values[i] >> j) & 1) out[(i * b + j) / 8] |= static_cast<uint8_t>(1u << ((i * b + j) % 8));
  return out;
}

TEST(SignedBitpackedPagesTest, WorkedExamples) {
  struct Case {
    const char* name;
    uint64_t b, u;
    bool is_signed;
    std::vector<uint64_t> stored;
    std::vector<RowRange> ranges;
    std::vector<std::pair<uint64_t, uint64_t>> expected_bytes;  // relative to the buffer
    uint64_t skip, take;
    std::vector<int64_t> want;
  };
  // Byte ranges are the bits of the rows widened to whole bytes. At 5 bits, rows 1 to 3 are bits 5
  // to 15, bytes 0 and 1; rows 5 to 7 are bits 25 to 35, bytes 3 and 4. Skipping one row leaves
  // rows 2, 5 and 6: stored 16, 15 and 30, which as signed 5-bit numbers are -16, 15 and -2.
  const Case cases[] = {
      {"3 bits, all rows", 3, 8, false, {0, 1, 2, 3, 4, 5, 6, 7}, {{0, 8}}, {{0, 3}}, 0, 8, {0, 1, 2, 3, 4, 5, 6, 7}},
      {"3 bits, rows 1..3", 3, 8, false, {5, 6, 7, 1}, {{1, 3}}, {{0, 2}}, 0, 2, {6, 7}},
      {"signed 4 of 16", 4, 16, true, {0b1000, 0b0111, 0b1111}, {{0, 3}}, {{0, 2}}, 0, 3, {-8, 7, -1}},
      {"window across ranges", 5, 32, true, {1, 31, 16, 2, 3, 15, 30}, {{1, 3}, {5, 7}}, {{0, 2}, {3, 5}}, 1, 3,
       {-16, 15, -2}},
      {"full width", 64, 64, true, {~uint64_t{0}, 42}, {{0, 2}}, {{0, 16}}, 0, 2, {-1, 42}},
      // Any whole number of bytes at least as wide as the packed values.
      {"signed 5 of 24", 5, 24, true, {0b10000, 3}, {{0, 2}}, {{0, 2}}, 0, 2, {-16, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ImageBuilder image;
    auto pos = image.add(pack_bits(c.stored, c.b));
    pb::ArrayEncoding e;
    auto* bp = e.mutable_bitpacked();
    bp->set_compressed_bits_per_value(c.b);
    bp->set_uncompressed_bits_per_value(c.u);
    bp->set_signed_(c.is_signed);
    bp->mutable_buffer()->set_buffer_index(0);
    std::vector<std::pair<uint64_t, uint64_t>> table = {pos};
    // The type passed is int64 in every case, while the width of the decoded values follows the
    // encoding's own uncompressed width.
    auto sched = create_primitive_page_scheduler(e, arrow::int64(), c.stored.size(), PageBuffers{table, {}, {}, testing::image_file()});
    ASSERT_TRUE(sched.has_value()) << sched.error();
    auto io = std::make_shared<RecordingIo>(image.io());
    auto d = (*sched)->schedule_ranges(c.ranges, io, 0).get();
    ASSERT_TRUE(d.has_value()) << d.error();
    std::vector<ByteRange> expected;
    for (auto [s, e2] : c.expected_bytes) expected.push_back({pos.first + s, pos.first + e2});
    EXPECT_EQ(io->requests()[0].ranges, expected);
    auto block = (*d)->decode(c.skip, c.take);
    ASSERT_TRUE(block.has_value()) << block.error();
    const auto& fw = block->as<FixedWidthDataBlock>();
    EXPECT_EQ(fw.bits_per_value, c.u);
    for (uint64_t i = 0; i < c.take; ++i) {
      // Starts from zero because fewer than 8 bytes may be copied in; the bytes above the value
      // must not hold leftovers.
      int64_t v = 0;
      std::memcpy(&v, fw.data.data() + i * (c.u / 8), c.u / 8);
      // The decoder extends the sign up to `u` bits and the test extends it on to 64. For 24 bits,
      // -16 comes as 0xFFFFF0, bit 23 is set, and the bits from 24 up are filled with ones. At 64
      // bits there is nothing to fill, and the shift would not be defined.
      if (c.u < 64 && c.is_signed && ((v >> (c.u - 1)) & 1)) v |= ~int64_t{0} << c.u;  // widen for comparing
      EXPECT_EQ(v, c.want[i]) << "row " << i;
    }
  }
  // Values wider than a word: the bytes past the packed ones carry the sign.
  {
    ImageBuilder image;
    auto pos = image.add(pack_bits({0b100, 0b011}, 3));
    pb::ArrayEncoding e;
    auto* bp = e.mutable_bitpacked();
    bp->set_compressed_bits_per_value(3);
    bp->set_uncompressed_bits_per_value(128);
    bp->set_signed_(true);
    bp->mutable_buffer()->set_buffer_index(0);
    std::vector<std::pair<uint64_t, uint64_t>> table = {pos};
    auto sched = create_primitive_page_scheduler(e, arrow::decimal128(38, 0), 2, PageBuffers{table, {}, {}, testing::image_file()});
    ASSERT_TRUE(sched.has_value()) << sched.error();
    const std::vector<RowRange> both = {{0, 2}};
    auto d = (*sched)->schedule_ranges(both, image.io(), 0).get();
    ASSERT_TRUE(d.has_value()) << d.error();
    auto block = (*d)->decode(0, 2);
    ASSERT_TRUE(block.has_value()) << block.error();
    const auto& fw = block->as<FixedWidthDataBlock>();
    ASSERT_EQ(fw.data.size(), 32u);
    // Each value takes 16 bytes, lowest byte first. The first is negative, so its bytes are 0xFF
    // but for the lowest, 0xFC; the second is positive, so all bytes above the 3 are zero.
    std::vector<uint8_t> want(32, 0);
    std::fill(want.begin(), want.begin() + 16, 0xFF);
    want[0] = 0xFC;  // -4
    want[16] = 3;
    EXPECT_EQ(std::vector<uint8_t>(fw.data.data(), fw.data.data() + 32), want);
  }
  // Widths that cannot be: refused before any read.
  for (auto [b, u] : {std::pair<uint64_t, uint64_t>{0, 8}, {9, 8}, {3, 12}, {65, 64}, {65, 128}, {3, 264}}) {
    // The pairs are a packed width of 0, packed values wider than their type (9 in 8 and 65 in
    // 64), a type of 12 bits that is not whole bytes, packed values wider than 64 bits even with
    // room for them (65 in 128), and a type of 33 bytes.
    pb::ArrayEncoding e;
    e.mutable_bitpacked()->set_compressed_bits_per_value(b);
    e.mutable_bitpacked()->set_uncompressed_bits_per_value(u);
    // Makes the buffer present, with its index left at the default 0, which exists in the table.
    // Four rows need at most 33 of its 100 bytes, so the widths are what is refused.
    e.mutable_bitpacked()->mutable_buffer();
    std::vector<std::pair<uint64_t, uint64_t>> table = {{0, 100}};
    auto r = create_primitive_page_scheduler(e, arrow::int64(), 4, PageBuffers{table, {}, {}, testing::image_file()});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), VimraError::Kind::CorruptFile);
  }
}

}  // namespace
}  // namespace vimra::encoding
