// The refusals and edge cases of data files: projections, read requests, metadata reads
// and their checks on crafted footers and tables, the metadata cache, and the writer.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <set>
#include <thread>

#include "platform/arrow/boolean_array.h"
#include "vimra-file/in_place_io.h"
#include "vimra-file/tests/data_file_fixture.h"
#include "vimra-io/proto_decoder.h"

namespace vimra::datafile {
namespace {

using testing::collect;
using testing::DataFileTest;
using testing::text_of;

arrow::SchemaRef ints_schema() {
  return std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("a", arrow::int64(), false), arrow::field("b", arrow::utf8(), true)});
}

arrow::RecordBatch ints_batch(int64_t first, int64_t n) {
  std::vector<int64_t> a;
  std::vector<std::string> b;
  for (int64_t i = first; i < first + n; ++i) {
    a.push_back(i * 10);
    b.push_back("b" + std::to_string(i));
  }
  return arrow::RecordBatch::try_new(ints_schema(), {arrow::Int64Array::from_vector(a), arrow::StringArray::from_strings(b)})
      .value();
}

uint64_t u64_at(const std::string& bytes, size_t at) {
  uint64_t v;
  std::memcpy(&v, bytes.data() + at, 8);
  return v;
}
uint32_t u32_at(const std::string& bytes, size_t at) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + at, 4);
  return v;
}
void put_u64(std::string& bytes, size_t at, uint64_t v) { std::memcpy(bytes.data() + at, &v, 8); }
void put_u32(std::string& bytes, size_t at, uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }
void put_u16(std::string& bytes, size_t at, uint16_t v) { std::memcpy(bytes.data() + at, &v, 2); }

Schema engine_schema(const arrow::Fields& fields) {
  return Schema::try_from_arrow(arrow::Schema(fields)).value();
}

// ---- projections ----

TEST(ReaderProjectionTest, ColumnsOwnedByVersion) {
  auto sx = arrow::Fields{arrow::field("x", arrow::int32()), arrow::field("y", arrow::int32())};
  auto plain = engine_schema({arrow::field("a", arrow::int32()), arrow::field("s", arrow::struct_(sx))});
  auto packed = engine_schema({arrow::field("p", arrow::struct_(sx), true, {{"packed", "true"}}),
                               arrow::field("b", arrow::int32())});
  // Marks the two encoders read differently: each file numbers its columns as its writer did.
  auto packed_caps = engine_schema({arrow::field("p", arrow::struct_(sx), true, {{"packed", "TRUE"}}),
                                    arrow::field("b", arrow::int32())});
  auto packed_key = engine_schema({arrow::field("p", arrow::struct_(sx), true, {{"vimra-encoding:packed", "1"}}),
                                   arrow::field("b", arrow::int32())});
  auto list = engine_schema({arrow::field("l", arrow::list(arrow::field("item", arrow::int32())))});
  struct Case {
    const char* name;
    const Schema& schema;
    VimraFileVersion version;
    std::vector<uint32_t> want;
  };
  const Case cases[] = {
      {"struct 2.0", plain, VimraFileVersion::V2_0, {0, 1, 2, 3}},
      {"struct 2.1", plain, VimraFileVersion::V2_1, {0, 1, 2}},
      {"packed 2.1", packed, VimraFileVersion::V2_1, {0, 1}},
      {"packed 2.0", packed, VimraFileVersion::V2_0, {0, 1}},
      {"packed TRUE 2.1", packed_caps, VimraFileVersion::V2_1, {0, 1}},
      {"packed TRUE 2.0", packed_caps, VimraFileVersion::V2_0, {0, 1, 2, 3}},
      {"vimra-encoding:packed 2.1", packed_key, VimraFileVersion::V2_1, {0, 1, 2}},
      {"vimra-encoding:packed 2.0", packed_key, VimraFileVersion::V2_0, {0, 1}},
      {"list 2.1", list, VimraFileVersion::V2_1, {0}},
      {"list 2.0", list, VimraFileVersion::V2_0, {0, 1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReaderProjection::from_whole_schema(c.schema, c.version).column_indices, c.want) << c.name;
  }
  // By ids: a missing id gets no column; in 2.1 a struct's own id is never looked up.
  std::map<uint32_t, uint32_t> ids = {{0, 7}, {1, 8}, {3, 9}};
  EXPECT_EQ(ReaderProjection::by_field_ids(VimraFileVersion::V2_0, plain, ids)->column_indices,
            (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_EQ(ReaderProjection::by_field_ids(VimraFileVersion::V2_1, plain, ids)->column_indices,
            (std::vector<uint32_t>{7, 9}));
  // A packed struct is looked up by its own id in both formats (its writer gave it the column).
  std::map<uint32_t, uint32_t> packed_ids = {{0, 5}, {3, 6}};
  for (auto version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1}) {
    EXPECT_EQ(ReaderProjection::by_field_ids(version, packed, packed_ids)->column_indices,
              (std::vector<uint32_t>{5, 6}));
  }
}

TEST(ReaderProjectionTest, ValidationRefusals) {
  auto schema = std::make_shared<const Schema>(engine_schema({arrow::field("a", arrow::int32())}));
  auto empty = std::make_shared<const Schema>();
  struct Case {
    std::shared_ptr<const Schema> schema;
    std::vector<uint32_t> indices;
    std::string want;  // empty: accepted
    uint32_t columns = 3;
  };
  // Wider than a few columns: repeats are found past the short list's scan too.
  std::vector<uint32_t> wide(40);
  for (uint32_t i = 0; i < wide.size(); ++i) wide[i] = i;
  std::vector<uint32_t> wide_repeat = wide;
  wide_repeat.push_back(5);
  std::vector<uint32_t> wide_past = wide;
  wide_past.push_back(45);
  const Case cases[] = {
      {schema, wide, "", 40},
      {schema, wide_repeat, "The projection specified the column index 5 more than once", 64},
      {schema, wide_past, "The projection specified the column index 45 but there are only 40 columns in the file", 40},
      {schema, {0, 2, 0}, "The projection specified the column index 0 more than once"},
      {schema, {1, 9}, "The projection specified the column index 9 but there are only 3 columns in the file"},
      {schema, {9, 9}, "The projection specified the column index 9 but there are only 3 columns in the file"},
      {empty, {0}, "Attempt to read zero columns from the file, at least one column must be specified"},
      {schema, {}, ""},
      {schema, {2, 0}, ""},
  };
  for (const auto& c : cases) {
    auto r = validate_projection(ReaderProjection{c.schema, c.indices}, c.columns);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error();
    } else {
      ASSERT_FALSE(r.has_value()) << c.want;
      EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_EQ(text_of(r.error()), c.want);
    }
  }
}

// ---- read requests ----

TEST_F(DataFileTest, ReadRequestEdges) {
  ASSERT_TRUE(write("ten.vimra", ints_schema(), {ints_batch(0, 10)}).has_value());
  ASSERT_TRUE(write("zero.vimra", ints_schema(), {}).has_value());
  auto ten = open_reader("ten.vimra").value();
  auto zero = open_reader("zero.vimra").value();
  EXPECT_EQ(zero->num_rows(), 0u);

  auto rows_of = [](const std::shared_ptr<FileReader>& r, const ReadBatchParams& p,
                    uint32_t batch_size) -> Result<std::vector<int64_t>> {
    auto s = VIMRA_TRY(r->read_ranges(p, batch_size, std::nullopt));
    auto batches = VIMRA_TRY(collect(std::move(s)));
    std::vector<int64_t> sizes;
    for (const auto& b : batches) sizes.push_back(b.num_rows());
    return sizes;
  };
  using Sizes = std::vector<int64_t>;
  EXPECT_EQ(rows_of(zero, ReadBatchParams::full(), 10).value(), Sizes{});
  EXPECT_EQ(rows_of(ten, ReadBatchParams::range(5, 5), 10).value(), Sizes{});
  EXPECT_EQ(rows_of(ten, ReadBatchParams::range(7, 3), 10).value(), Sizes{});
  EXPECT_EQ(rows_of(ten, ReadBatchParams::indices(arrow::UInt32Array::from_vector({})), 10).value(), Sizes{});
  EXPECT_EQ(rows_of(ten, ReadBatchParams::to(10), 3).value(), (Sizes{3, 3, 3, 1}));

  const std::pair<ReadBatchParams, std::string> refused[] = {
      {ReadBatchParams::from(10), "cannot read RangeFrom(10..) from file with 10 rows"},
      {ReadBatchParams::to(11), "cannot read RangeTo(..11) from file with 10 rows"},
      {ReadBatchParams::range(0, 11), "cannot read Range(0..11) from file with 10 rows"},
      {ReadBatchParams::ranges({{0, 5}, {8, 12}}), "cannot read Ranges([0..5, 8..12]) from file with 10 rows"},
      {ReadBatchParams::indices(arrow::UInt32Array::from_optional({4, std::nullopt, 99})),
       "Null value in indices array"},
      {ReadBatchParams::indices(arrow::UInt32Array::from_vector({3, 10})),
       "cannot read Indices(PrimitiveArray<UInt32>\n[\n  3,\n  10,\n]) from file with 10 rows"},
  };
  for (const auto& [params, want] : refused) {
    auto r = ten->read_ranges(params, 4, std::nullopt);
    ASSERT_FALSE(r.has_value()) << want;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_EQ(text_of(r.error()), want);
  }
  // A projection of the second column alone, and one the file cannot serve.
  auto only_b = ReaderProjection::by_field_ids(VimraFileVersion::V2_0, engine_schema({ints_schema()->field(1)}),
                                               {{0, 1}})
                    .value();
  auto b = ten->read_stream_with_projection(ReadBatchParams::range(2, 4), 10, 1, only_b);
  ASSERT_TRUE(b.has_value()) << b.error();
  auto got = collect(std::move(*b)).value();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].column(0)->equals(*arrow::StringArray::from_strings({"b2", "b3"})));
  auto bad = ten->read_ranges(ReadBatchParams::full(), 4, ReaderProjection{only_b.schema, {5}});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text_of(bad.error()), "The projection specified the column index 5 but there are only 2 columns in the file");
}

TEST_F(DataFileTest, DebugTexts) {
  EXPECT_EQ((BufferDescriptor{0, 12}.debug_string()), "BufferDescriptor { position: 0, size: 12 }");
  ASSERT_TRUE(write("dbg.vimra", ints_schema(), {ints_batch(0, 3)}).has_value());
  auto text = open_reader("dbg.vimra").value()->debug_string();
  EXPECT_TRUE(text.starts_with("FileReader { scheduler: VimraEncodingsIo(FileScheduler { reader: ")) << text;
  for (const char* part : {", base_projection: ReaderProjection { schema: Schema { fields: [Field { name: \"a\"",
                           "column_indices: [0, 1] }", ", num_rows: 3, metadata: CachedFileMetadata { file_schema: ",
                           "file_buffers: [BufferDescriptor { position: ", ", major_version: 0, minor_version: 3 }",
                           "PageInfo { num_rows: 3, priority: 0, encoding: Legacy(ArrayEncoding {",
                           ", decoder_plugins: DecoderPlugins, cache: VimraCache { cache: "}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  EXPECT_TRUE(text.ends_with(", options: FileReaderOptions { decoder_config: DecoderConfig { cache_repetition_index: "
                             "false, validate_on_decode: false } } }"))
      << text;
}

// ---- metadata reads ----

TEST_F(DataFileTest, MetadataReadsOneTwoOrThreeTimes) {
  ASSERT_TRUE(write("m.vimra", ints_schema(), {ints_batch(0, 100)}).has_value());
  const std::string bytes = read_bytes("m.vimra");
  const uint64_t size = bytes.size();
  const uint64_t gbo = u64_at(bytes, size - 24);
  const uint64_t cms = u64_at(bytes, size - 40);
  ASSERT_LT(cms, gbo);
  struct Case {
    uint64_t block;
    int reads;
  };
  // The whole file; the tables but not the file descriptor; not even the whole global table.
  const Case cases[] = {{4096, 1}, {size - gbo, 2}, {size - gbo - 1, 3}};
  std::shared_ptr<const CachedFileMetadata> first;
  for (const auto& c : cases) {
    auto [file, counting] = open_counted("m.vimra", c.block);
    auto md = read_all_metadata(*file);
    ASSERT_TRUE(md.has_value()) << md.error();
    EXPECT_EQ(counting->reads.load(), c.reads) << "block " << c.block;
    EXPECT_EQ(md->num_rows, 100u);
    EXPECT_EQ(md->column_infos.size(), 2u);
    EXPECT_EQ(md->num_column_metadata_bytes, gbo - cms);
    // Only global buffer 0: descriptor, column metadata, both tables and the footer.
    EXPECT_EQ(md->num_footer_bytes, size - md->file_buffers[0].position);
    EXPECT_EQ(md->file_buffers[0].position + md->file_buffers[0].size, cms);
  }
  // The cache weighs the record with its schema, a schema shared by two records once.
  {
    auto md = read_all_metadata(*open_file("m.vimra")).value();
    const size_t one = deep_size_of(md);
    EXPECT_GT(one, sizeof(CachedFileMetadata) + sizeof(Schema));
    std::vector<CachedFileMetadata> two = {md, md};
    EXPECT_EQ(deep_size_of(two),
              sizeof(two) + two.capacity() * sizeof(CachedFileMetadata) + (one - sizeof(CachedFileMetadata)));
  }
  // Through the cache: the second opener reads nothing.
  auto [file, counting] = open_counted("m.vimra", 4096);
  auto r1 = FileReader::open_cached(file, cache_, {});
  auto r2 = FileReader::open_cached(file, cache_, {});
  ASSERT_TRUE(r1.has_value() && r2.has_value());
  EXPECT_EQ(counting->reads.load(), 1);
  EXPECT_EQ((*r1)->metadata().get(), (*r2)->metadata().get());
  // Another prefix caches the file again.
  auto r3 = FileReader::open_cached(file, cache_.with_key_prefix("other"), {});
  ASSERT_TRUE(r3.has_value());
  EXPECT_EQ(counting->reads.load(), 2);
  EXPECT_NE((*r3)->metadata().get(), (*r1)->metadata().get());
}

TEST_F(DataFileTest, CrafedFootersAndTablesAreRefused) {
  ASSERT_TRUE(write("good.vimra", ints_schema(), {ints_batch(0, 50)}).has_value());
  const std::string good = read_bytes("good.vimra");
  const size_t f = good.size() - 40;
  const uint64_t cms = u64_at(good, f);
  const uint64_t gbo = u64_at(good, f + 16);
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    VimraError::Kind kind;
    std::string message_part;
  };
  const Case cases[] = {
      {"39 bytes", [](std::string& b) { b = b.substr(b.size() - 39); }, VimraError::Kind::IO,
       "does not have sufficient data, len: 39, bytes: b\""},
      {"10 bytes", [](std::string& b) { b = std::string("VIMR\0\x01\t\"\\\xff", 10); }, VimraError::Kind::IO,
       "does not have sufficient data, len: 10, bytes: b\"VIMR\\0\\x01\\t\\\"\\\\\\xff\""},
      {"version 1", [&](std::string& b) { put_u16(b, f + 32, 0), put_u16(b, f + 34, 2), b[f + 39] = 'X'; },
       VimraError::Kind::VersionConflict, "Attempt to use the vimra v2 reader to read a legacy file"},
      {"magic", [&](std::string& b) { b[f + 36] = 'X'; }, VimraError::Kind::IO,
       "file does not appear to be a Vimra file (invalid magic: [88, 73, 77, 82])"},
      {"version pair", [&](std::string& b) { put_u16(b, f + 32, 3), put_u16(b, f + 34, 0); },
       VimraError::Kind::InvalidInput, "Unknown Vimra storage version: 3.0"},
      {"no global buffers", [&](std::string& b) { put_u32(b, f + 24, 0); }, VimraError::Kind::Internal,
       "File did not contain any global buffers, schema expected"},
      {"no global buffers and a column region after the tables",
       [&](std::string& b) { put_u32(b, f + 24, 0), put_u64(b, f, gbo + 1); }, VimraError::Kind::Internal,
       "File did not contain any global buffers, schema expected"},
      {"global table past the footer", [&](std::string& b) { put_u64(b, f + 16, gbo + 8); },
       VimraError::Kind::CorruptFile, "does not end before the footer"},
      // A table that runs past the end of the file is an unexpected end of data.
      {"global table at the end of u64", [&](std::string& b) { put_u64(b, f + 16, ~uint64_t{0} - 8); },
       VimraError::Kind::IO, "failed to fill whole buffer"},
      {"global table count", [&](std::string& b) { put_u32(b, f + 24, 0xFFFFFFFF); }, VimraError::Kind::IO,
       "failed to fill whole buffer"},
      {"column region after the tables", [&](std::string& b) { put_u64(b, f, gbo + 1); },
       VimraError::Kind::CorruptFile, "cannot hold a table"},
      {"column count", [&](std::string& b) { put_u32(b, f + 28, 0x7FFFFFFF); }, VimraError::Kind::CorruptFile,
       "cannot hold a table"},
      {"descriptor past the column region", [&](std::string& b) { put_u64(b, gbo + 8, cms); },
       VimraError::Kind::CorruptFile, "global buffer 0"},
      {"descriptor size overflowing", [&](std::string& b) { put_u64(b, gbo + 8, ~uint64_t{0}); },
       VimraError::Kind::CorruptFile, "global buffer 0"},
      {"column entry outside its region", [&](std::string& b) { put_u64(b, gbo - 32, 0); },
       VimraError::Kind::CorruptFile, "lies outside its region"},
      {"column entry size", [&](std::string& b) { put_u64(b, gbo - 8, gbo); }, VimraError::Kind::CorruptFile,
       "lies outside its region"},
  };
  for (const auto& c : cases) {
    std::string bytes = good;
    c.damage(bytes);
    write_bytes("bad.vimra", bytes);
    auto md = read_all_metadata(*open_file("bad.vimra"));
    ASSERT_FALSE(md.has_value()) << c.name;
    EXPECT_EQ(md.error().kind(), c.kind) << c.name << ": " << md.error();
    EXPECT_NE(md.error().to_string().find(c.message_part), std::string::npos) << c.name << ": " << md.error();
    // A damaged file is named.
    if (c.kind == VimraError::Kind::CorruptFile) {
      EXPECT_TRUE(md.error().message().ends_with("bad.vimra")) << c.name << ": " << md.error();
    }
  }
}

TEST_F(DataFileTest, OnlyTheStoredPairsMakeAReader) {
  ASSERT_TRUE(write("p.vimra", ints_schema(), {ints_batch(0, 4)}).has_value());
  std::string bytes = read_bytes("p.vimra");
  // (2, 0) names format 2.0 too, but no writer stores it in a data file's footer.
  put_u16(bytes, bytes.size() - 8, 2);
  put_u16(bytes, bytes.size() - 6, 0);
  write_bytes("p20.vimra", bytes);
  auto md = read_all_metadata(*open_file("p20.vimra"));
  ASSERT_TRUE(md.has_value()) << md.error();
  auto reader = open_reader("p20.vimra");
  ASSERT_FALSE(reader.has_value());
  EXPECT_EQ(reader.error().kind(), VimraError::Kind::NotSupported);
  EXPECT_EQ(text_of(reader.error()), "Unsupported version: 2.0");
}

TEST(ColumnInfosTest, PageBuffersAndEncodings) {
  auto column = [](std::string page_any, std::vector<uint64_t> offsets, std::vector<uint64_t> sizes) {
    vimra::file::ColumnMetadata c;
    auto& p = *c.add_pages();
    for (auto o : offsets) p.add_buffer_offsets(o);
    for (auto s : sizes) p.add_buffer_sizes(s);
    p.set_length(5);
    p.set_priority(3);
    p.mutable_encoding()->mutable_direct()->set_encoding(page_any);
    c.mutable_encoding()->mutable_direct()->set_encoding(io::encode_any(vimra::encodings::ColumnEncoding()));
    return std::vector<vimra::file::ColumnMetadata>{c};
  };
  vimra::encodings::ArrayEncoding flat;
  flat.mutable_flat()->set_bits_per_value(8);
  const std::string v20 = io::encode_any(flat);
  vimra::encodings21::PageLayout layout;
  layout.mutable_all_null_layout();
  const std::string v21 = io::encode_any(layout);
  google::protobuf::Any long_url;
  long_url.set_type_url("type.example.com/x/vimra.encodings.ArrayEncoding");
  long_url.set_value(flat.SerializeAsString());

  // Three offsets and two sizes give two buffers; position 100 is fine in 2.0.
  auto infos = decode_column_infos(column(v20, {100, 200, 300}, {10, 20}), VimraFileVersion::V2_0, 1000, FileOrigin("edges.vimra"));
  ASSERT_TRUE(infos.has_value()) << infos.error();
  const auto& page = (*infos)[0]->page_infos->at(0);
  EXPECT_EQ(page.buffer_offsets_and_sizes, (std::vector<std::pair<uint64_t, uint64_t>>{{100, 10}, {200, 20}}));
  EXPECT_EQ(page.num_rows, 5u);
  EXPECT_EQ(page.priority, 3u);
  EXPECT_TRUE(page.encoding.is_v2_0());
  EXPECT_TRUE(decode_column_infos(column(long_url.SerializeAsString(), {}, {}), VimraFileVersion::V2_0, 1000, FileOrigin("edges.vimra")));
  auto v21_infos = decode_column_infos(column(v21, {128}, {10}), VimraFileVersion::V2_1, 1000, FileOrigin("edges.vimra"));
  ASSERT_TRUE(v21_infos.has_value()) << v21_infos.error();
  EXPECT_FALSE(v21_infos.value()[0]->page_infos->at(0).encoding.is_v2_0());

  struct Refused {
    const char* name;
    std::vector<vimra::file::ColumnMetadata> columns;
    VimraFileVersion version;
  };
  auto no_encoding = column(v20, {}, {});
  no_encoding[0].mutable_pages(0)->clear_encoding();
  auto indirect = column(v20, {}, {});
  indirect[0].mutable_encoding()->mutable_indirect();
  const Refused refused[] = {
      {"unaligned in 2.1", column(v21, {100}, {10}), VimraFileVersion::V2_1},
      {"2.1 layout in 2.0", column(v21, {}, {}), VimraFileVersion::V2_0},
      {"2.0 encoding in 2.1", column(v20, {}, {}), VimraFileVersion::V2_1},
      {"buffer leaves the file", column(v20, {990}, {11}), VimraFileVersion::V2_0},
      {"buffer size overflowing", column(v20, {64}, {~uint64_t{0}}), VimraFileVersion::V2_0},
      {"page without encoding", no_encoding, VimraFileVersion::V2_0},
      {"indirect column encoding", indirect, VimraFileVersion::V2_0},
      {"not an Any", column("\xff\xff", {}, {}), VimraFileVersion::V2_0},
  };
  for (const auto& r : refused) EXPECT_FALSE(decode_column_infos(r.columns, r.version, 1000, FileOrigin("edges.vimra")).has_value()) << r.name;
}

// Through the scheduler and read in place on the calling thread alike.
TEST_F(DataFileTest, PageReadsComeBackInTheOrderAsked) {
  std::string bytes(300, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  write_bytes("pages.bin", bytes);
  auto scheduled = std::make_shared<VimraEncodingsIo>(open_file("pages.bin"));
  EXPECT_TRUE(scheduled->debug_string().starts_with("VimraEncodingsIo(FileScheduler { reader: "))
      << scheduled->debug_string();
  const std::shared_ptr<encoding::EncodingsIo> ios[] = {scheduled,
                                                         std::make_shared<InPlaceEncodingsIo>(open_file("pages.bin"))};
  const std::vector<io::ByteRange> asked[] = {
      {{0, 10}, {10, 20}, {200, 300}},  // adjacent ranges merged into one read
      {{250, 260}, {0, 4}, {100, 101}},  // out of order
      {{10, 50}, {20, 30}, {40, 40}, {299, 300}},  // overlapping, empty, the last byte
  };
  for (const auto& io : ios) {
    SCOPED_TRACE(io->completes_at_once() ? "in place" : "scheduled");
    for (const auto& ranges : asked) {
      auto got = join(io->submit_request(ranges, 0));
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_EQ(got->size(), ranges.size());
      for (size_t i = 0; i < ranges.size(); ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)[i].data()), (*got)[i].size()),
                  bytes.substr(ranges[i].start, ranges[i].len()))
            << i;
      }
    }
    // A range beyond the file fails the request.
    EXPECT_FALSE(join(io->submit_request({{290, 310}}, 0)).has_value());
    EXPECT_FALSE(join(io->submit_request({{0, 10}, {400, 410}}, 0)).has_value());
    // Into the caller's targets: each range's bytes in its own target; targets that do not
    // fit the ranges are left unused; a target past the end of the file fails the request.
    ASSERT_TRUE(io->reads_into_targets());
    struct Into {
      std::vector<io::ByteRange> ranges;
      std::vector<size_t> target_sizes;
      bool lands;  // the buffers are the targets
    };
    const Into intos[] = {
        {{{0, 10}, {10, 20}, {200, 300}}, {10, 10, 100}, true},
        {{{0, 10}, {20, 30}}, {10, 11}, false},  // a target of the wrong length
        {{{0, 10}}, {}, false},                  // no targets
    };
    for (const auto& c : intos) {
      std::vector<objstore::MutableBytes> targets;
      std::vector<const uint8_t*> at;
      for (size_t n : c.target_sizes) {
        targets.emplace_back(n);
        at.push_back(targets.back().data());
      }
      auto got = join(io->submit_request_into(c.ranges, std::move(targets), 0));
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_EQ(got->size(), c.ranges.size());
      for (size_t i = 0; i < c.ranges.size(); ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)[i].data()), (*got)[i].size()),
                  bytes.substr(c.ranges[i].start, c.ranges[i].len()))
            << i;
        if (c.lands) {
          EXPECT_EQ((*got)[i].data(), at[i]) << "range " << i << " is read into its target";
        }
      }
    }
    std::vector<objstore::MutableBytes> past;
    past.emplace_back(20);
    EXPECT_FALSE(join(io->submit_request_into({{290, 310}}, std::move(past), 0)).has_value());
  }
}

// Read in place into the caller's targets, nearby ascending ranges (a take of rows close
// together) share one read, and each still lands in its own target. A range with an empty
// target (none) is read alone into a buffer of its own, never joined with its neighbours.
TEST_F(DataFileTest, InPlaceReadsIntoTargetsJoinNearbyRanges) {
  std::string bytes(10000, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 + i / 256);
  write_bytes("rows.bin", bytes);
  auto [file, counting] = open_counted("rows.bin", 4096);
  InPlaceEncodingsIo io(file);
  struct Case {
    const char* name;
    std::vector<io::ByteRange> ranges;
    std::vector<std::pair<uint64_t, uint64_t>> reads;
    std::set<size_t> untargeted = {};  // the ranges given an empty target
  };
  const Case cases[] = {
      {"adjacent", {{0, 512}, {512, 1024}, {1024, 1536}}, {{0, 1536}}},
      {"near, then far", {{0, 10}, {100, 110}, {5000, 5010}}, {{0, 110}, {5000, 5010}}},
      {"all far", {{0, 10}, {8000, 8010}}, {{0, 10}, {8000, 8010}}},
      {"an empty range inside a run", {{0, 10}, {20, 20}, {30, 40}}, {{0, 40}}},
      {"out of order: one read each", {{5000, 5010}, {0, 10}}, {{5000, 5010}, {0, 10}}},
      {"the last bytes", {{9000, 9100}, {9990, 10000}}, {{9000, 10000}}},
      {"no target between runs",
       {{0, 10}, {20, 30}, {100, 5000}, {5000, 5010}, {5020, 5030}},
       {{0, 30}, {100, 5000}, {5000, 5030}},
       {2}},
      {"no target between near ranges", {{0, 10}, {10, 20}, {30, 40}}, {{0, 10}, {10, 20}, {30, 40}}, {1}},
      {"no targets at all", {{0, 512}, {512, 1024}}, {{0, 512}, {512, 1024}}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<objstore::MutableBytes> targets;
    std::vector<const uint8_t*> at;
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      targets.emplace_back(c.untargeted.contains(i) ? 0 : c.ranges[i].len());
      at.push_back(c.untargeted.contains(i) ? nullptr : targets.back().data());
    }
    counting->take_ranges();
    auto got = join(io.submit_request_into(c.ranges, std::move(targets), 0));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(counting->take_ranges(), c.reads);
    ASSERT_EQ(got->size(), c.ranges.size());
    for (size_t i = 0; i < c.ranges.size(); ++i) {
      EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)[i].data()), (*got)[i].size()),
                bytes.substr(c.ranges[i].start, c.ranges[i].len()))
          << i;
      if (c.ranges[i].len() > 0 && at[i] != nullptr) {
        EXPECT_EQ((*got)[i].data(), at[i]) << "range " << i << " lands in its target";
      }
    }
  }
  // A run reaching past the end of the file fails the request, and so does a range without
  // a target, alone or beside others.
  std::vector<objstore::MutableBytes> past;
  past.emplace_back(10);
  past.emplace_back(10);
  EXPECT_FALSE(join(io.submit_request_into({{9980, 9990}, {9995, 10005}}, std::move(past), 0)).has_value());
  using Ranges = std::vector<io::ByteRange>;
  for (const auto& ranges : {Ranges{{9995, 10005}}, Ranges{{0, 10}, {9995, 10005}}}) {
    std::vector<objstore::MutableBytes> none(ranges.size());
    EXPECT_FALSE(join(io.submit_request_into(ranges, std::move(none), 0)).has_value()) << ranges.size();
  }
}

// With held blocks, a small run read in place is read alone at its first ask, as the aligned
// blocks it lies in (the file's last block ending at the file's end) at its second, which are
// kept, and served from them from then on, with no read: at a block's ends, across two
// blocks, at the file's last byte, through the caller's targets and without. Each run counts in the stats as the read it stands for,
// whether it was served or read. A run larger than a block, and one past the end of the
// file, are read as without the blocks; blocks of another file at the same offsets are not
// this file's.
TEST_F(DataFileTest, InPlaceSmallReadsAreServedFromHeldBlocks) {
  constexpr uint64_t kSize = 10000;  // blocks [0, 4096), [4096, 8192), [8192, 10000)
  std::string bytes(kSize, '\0'), other(kSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<char>(i * 7 + i / 256);
    other[i] = static_cast<char>(~bytes[i]);
  }
  write_bytes("rows.bin", bytes);
  write_bytes("other.bin", other);
  auto blocks = std::make_shared<io::HeldBlocks>(1 << 20);
  const uint64_t id = blocks->file_id("rows.bin"), other_id = blocks->file_id("other.bin");
  EXPECT_NE(id, other_id);
  EXPECT_EQ(blocks->file_id("rows.bin"), id);
  auto [file, counting] = open_counted("rows.bin", 4096);
  InPlaceEncodingsIo io(file, blocks, id, kSize);
  using Reads = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Case {
    const char* name;
    std::vector<io::ByteRange> ranges;
    Reads first_reads, second_reads;  // what the first two asks read; the third reads nothing
    bool targeted = true;
  };
  const Case cases[] = {
      {"a block's last bytes", {{4090, 4096}}, {{4090, 4096}}, {{0, 4096}}},
      {"the next block's first bytes", {{4096, 4100}}, {{4096, 4100}}, {{4096, 8192}}},
      {"across two held blocks", {{4094, 4098}}, {}, {}},
      {"the file's last bytes", {{9990, 10000}}, {{9990, 10000}}, {{8192, 10000}}},
      {"far apart, all held", {{10, 20}, {5000, 5008}, {9999, 10000}}, {}, {}},
      {"across a block's end, untargeted", {{8190, 8194}, {100, 104}}, {}, {}, false},
      {"an empty range beside a row", {{0, 8}, {0, 0}, {8200, 8216}}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (int ask = 0; ask < 3; ++ask) {
      SCOPED_TRACE(ask);
      std::vector<objstore::MutableBytes> targets;
      for (const auto& r : c.ranges) targets.emplace_back(c.targeted ? r.len() : 0);
      counting->take_ranges();
      const io::IoStats before = scan_->stats();
      auto got = c.targeted ? join(io.submit_request_into(c.ranges, std::move(targets), 0))
                            : join(io.submit_request(c.ranges, 0));
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(counting->take_ranges(), ask == 0 ? c.first_reads : ask == 1 ? c.second_reads : Reads{});
      ASSERT_EQ(got->size(), c.ranges.size());
      uint64_t asked = 0, asked_bytes = 0;
      for (size_t i = 0; i < c.ranges.size(); ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)[i].data()), (*got)[i].size()),
                  bytes.substr(c.ranges[i].start, c.ranges[i].len()))
            << i;
        asked += c.ranges[i].len() > 0 ? 1 : 0;
        asked_bytes += c.ranges[i].len();
      }
      const io::IoStats after = scan_->stats();
      EXPECT_EQ(after.iops - before.iops, asked);
      EXPECT_EQ(after.requests - before.requests, asked);
      EXPECT_EQ(after.bytes_read - before.bytes_read, asked_bytes);
    }
  }
  EXPECT_EQ(blocks->block_count(), 3u);
  // A run of more than a block is read as it is, every time, and kept nowhere.
  for (int ask = 0; ask < 3; ++ask) {
    counting->take_ranges();
    auto got = join(io.submit_request({{100, 5000}}, 0));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(counting->take_ranges(), (Reads{{100, 5000}}));
  }
  // Past the end of the file: an error, held blocks or not.
  EXPECT_FALSE(join(io.submit_request({{9995, 10005}}, 0)).has_value());
  EXPECT_FALSE(join(io.submit_request({{0, 10}, {9995, 10005}}, 0)).has_value());
  // The other file's blocks are read for it, not taken from this file's.
  auto [other_file, other_counting] = open_counted("other.bin", 4096);
  InPlaceEncodingsIo other_io(other_file, blocks, other_id, kSize);
  for (const Reads& reads : {Reads{{4090, 4100}}, Reads{{0, 8192}}, Reads{}}) {
    auto got = join(other_io.submit_request({{4090, 4100}}, 0));
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)[0].data()), (*got)[0].size()), other.substr(4090, 10));
    EXPECT_EQ(other_counting->take_ranges(), reads);
  }
}

// Blocks smaller than a run: a run is served over every block it spans once they are held,
// with the same bytes at any block size, and a run of more than the largest held run is read
// as it is every time.
TEST_F(DataFileTest, HeldBlocksOfAnySizeServeTheRunsTheySpan) {
  constexpr uint64_t kSize = 24000;
  std::string bytes(kSize, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 13 + i / 512);
  write_bytes("spans.bin", bytes);
  using Reads = std::vector<std::pair<uint64_t, uint64_t>>;
  // Further apart than reads are joined across; the third longer than a held run.
  const std::vector<io::ByteRange> rows{{100, 612}, {5000, 6536}, {12000, 16100}, {23990, 24000}};
  for (const uint64_t block : {uint64_t{512}, uint64_t{1024}, uint64_t{4096}}) {
    SCOPED_TRACE(block);
    auto blocks = std::make_shared<io::HeldBlocks>(1 << 20, block);
    ASSERT_EQ(blocks->block_size(), block);
    auto [file, counting] = open_counted("spans.bin", 4096);
    InPlaceEncodingsIo io(file, blocks, blocks->file_id("spans.bin"), kSize);
    for (int ask = 0; ask < 3; ++ask) {
      SCOPED_TRACE(ask);
      std::vector<objstore::MutableBytes> targets;
      for (const auto& r : rows) targets.emplace_back(r.len());
      counting->take_ranges();
      auto got = join(io.submit_request_into(rows, std::move(targets), 0));
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_EQ(got->size(), rows.size());
      for (size_t i = 0; i < rows.size(); ++i) {
        EXPECT_EQ(std::string(reinterpret_cast<const char*>((*got)[i].data()), (*got)[i].size()),
                  bytes.substr(rows[i].start, rows[i].len()))
            << i;
      }
      Reads reads = counting->take_ranges();
      std::sort(reads.begin(), reads.end());
      if (ask == 0) {
        EXPECT_EQ(reads, (Reads{{100, 612}, {5000, 6536}, {12000, 16100}, {23990, 24000}}));
      }
      if (ask == 1) {
        // The blocks each run lies in, the file's last ending at its size.
        auto span = [&](uint64_t s, uint64_t e) {
          return std::pair<uint64_t, uint64_t>{s / block * block, std::min(kSize, (e + block - 1) / block * block)};
        };
        Reads want;
        for (const auto& r : rows) {
          if (r.len() > io::HeldBlocks::kMaxRunBytes) continue;
          auto s = span(r.start, r.end);
          if (!want.empty() && s.first <= want.back().second) {
            want.back().second = std::max(want.back().second, s.second);
          } else {
            want.push_back(s);
          }
        }
        want.push_back({12000, 16100});
        std::sort(want.begin(), want.end());
        EXPECT_EQ(reads, want);
      }
      if (ask == 2) {
        EXPECT_EQ(reads, (Reads{{12000, 16100}})) << "all but the run too long to hold are held";
      }
    }
  }
  // A size that is no power of two, or larger than a held run, is the default one.
  EXPECT_EQ(io::HeldBlocks(1 << 20, 1000).block_size(), io::HeldBlocks::kBlockSize);
  EXPECT_EQ(io::HeldBlocks(1 << 20, 8192).block_size(), io::HeldBlocks::kBlockSize);
}

// Threads reading scattered rows of two files through one set of held blocks too small for
// them (blocks go and come back all the time) each get their rows' own bytes.
TEST_F(DataFileTest, HeldBlocksServeThreadsAtOnceWithinTheirBound) {
  constexpr uint64_t kSize = 1 << 20;
  std::string files[2] = {std::string(kSize, '\0'), std::string(kSize, '\0')};
  for (size_t f = 0; f < 2; ++f) {
    for (size_t i = 0; i < kSize; ++i) files[f][i] = static_cast<char>(i * (f + 3) + i / 4093);
    write_bytes("f" + std::to_string(f), files[f]);
  }
  // Room for about one block in eight of the two files'.
  auto blocks = std::make_shared<io::HeldBlocks>(kSize / 3);
  const uint64_t ids[2] = {blocks->file_id("f0"), blocks->file_id("f1")};
  std::atomic<int> wrong{0}, failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      const size_t f = static_cast<size_t>(t % 2);
      InPlaceEncodingsIo io(open_file("f" + std::to_string(f)), blocks, ids[f], kSize);
      uint64_t state = 0x9e3779b97f4a7c15ull * static_cast<uint64_t>(t + 1);
      for (int q = 0; q < 300; ++q) {
        std::vector<io::ByteRange> ranges;
        for (int r = 0; r < 4; ++r) {
          state = state * 6364136223846793005ull + 1442695040888963407ull;
          const uint64_t start = (state >> 20) % (kSize - 64);
          ranges.push_back({start, start + 1 + (state >> 8) % 40});
        }
        std::sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.start < b.start; });
        auto got = join(io.submit_request(ranges, 0));
        if (!got) {
          failed.fetch_add(1);
          continue;
        }
        for (size_t i = 0; i < ranges.size(); ++i) {
          if (std::string_view(reinterpret_cast<const char*>((*got)[i].data()), (*got)[i].size()) !=
              std::string_view(files[f]).substr(ranges[i].start, ranges[i].len())) {
            wrong.fetch_add(1);
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_LE(blocks->size_bytes(), blocks->capacity());
  EXPECT_GT(blocks->block_count(), 0u);
}

// A full set of held blocks puts a new block in the bytes of one it puts out: blocks of every
// length (a file's short last block among them) taking each other's places each give back
// their own bytes and no byte past their length.
TEST_F(DataFileTest, HeldBlocksPutInThePlaceOfOthersKeepTheirOwnBytes) {
  constexpr uint64_t kBlock = io::HeldBlocks::kBlockSize;
  // Room for a few blocks a shard: puts go on putting others out.
  io::HeldBlocks blocks(64 * 3 * (kBlock + 64));
  std::vector<uint64_t> files;
  for (int f = 0; f < 6; ++f) files.push_back(blocks.file_id("file" + std::to_string(f)));
  uint64_t state = 12345;
  std::vector<uint8_t> bytes(kBlock), out(kBlock + 1);
  for (int i = 0; i < 20000; ++i) {
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    const uint64_t file = files[(state >> 33) % files.size()], block = (state >> 40) % 300;
    // Odd files end in a short block 299.
    const size_t len = block == 299 && file % 2 == 1 ? 1 + (file * 977) % (kBlock - 1) : kBlock;
    for (size_t b = 0; b < len; ++b) bytes[b] = static_cast<uint8_t>(file * 31 + block * 7 + b);
    blocks.put(file, block, std::span<const uint8_t>(bytes.data(), len));
    ASSERT_TRUE(blocks.copy_out(file, block * kBlock, block * kBlock + len, out.data())) << i;
    ASSERT_EQ(std::memcmp(out.data(), bytes.data(), len), 0) << i;
    // A short block does not hold the bytes past its end, whatever block's room it took.
    if (len < kBlock) {
      EXPECT_FALSE(blocks.copy_out(file, block * kBlock, block * kBlock + len + 1, out.data())) << i;
    }
    ASSERT_LE(blocks.size_bytes(), blocks.capacity());
  }
  EXPECT_GT(blocks.block_count(), 64u);
}

// Fails every read that reaches past `limit` and starts before `until`, serving the rest from
// the file.
class FailingIo final : public encoding::EncodingsIo {
 public:
  FailingIo(std::shared_ptr<encoding::EncodingsIo> inner, uint64_t limit, uint64_t until = UINT64_MAX)
      : inner_(std::move(inner)), limit_(limit), until_(until) {}
  io::ReadFuture submit_request(std::vector<io::ByteRange> ranges, uint64_t priority) override {
    for (const auto& r : ranges)
      if (r.end > limit_ && r.start < until_) return io::ReadFuture::ready(std::unexpected(VimraError::io_from_message("injected read failure")));
    return inner_->submit_request(std::move(ranges), priority);
  }

 private:
  std::shared_ptr<encoding::EncodingsIo> inner_;
  uint64_t limit_, until_;
};

TEST_F(DataFileTest, AFailedBatchComesInItsTurn) {
  // Three pages of ten rows, one per batch written.
  V2FileWriterOptions options;
  options.data_cache_bytes = 2;
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("a", arrow::int64(), false)});
  std::vector<arrow::RecordBatch> batches;
  for (int64_t b = 0; b < 3; ++b) {
    std::vector<int64_t> v;
    for (int64_t i = 0; i < 10; ++i) v.push_back(b * 10 + i);
    batches.push_back(arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(v)}).value());
  }
  ASSERT_TRUE(write("three.vimra", schema, batches, options).has_value());
  auto file = open_file("three.vimra");
  auto md = std::make_shared<const CachedFileMetadata>(read_all_metadata(*file).value());
  const auto& pages = *md->column_infos[0]->page_infos;
  ASSERT_EQ(pages.size(), 3u);
  const uint64_t second = pages[1].buffer_offsets_and_sizes.at(0).first;
  const uint64_t third = pages[2].buffer_offsets_and_sizes.at(0).first;
  // The middle page fails: its batch's error comes in its turn and the stream reads on (the
  // last batch fails as well, its column's decoder having lost the page before it).
  for (uint32_t readahead : {1u, 3u}) {
    auto io = std::make_shared<FailingIo>(std::make_shared<VimraEncodingsIo>(file), second, third);
    auto reader = FileReader::from_cached_metadata(io, "three.vimra", std::nullopt, std::make_shared<const encoding::DecoderPlugins>(),
                                                   md, cache_, {})
                      .value();
    auto s = reader->read_stream_projected(ReadBatchParams::full(), 10, readahead).value();
    std::vector<int64_t> firsts;  // -1: the error
    std::optional<VimraError> error;
    for (;;) {
      auto item = s.stream->next();
      if (!item.has_value()) {
        error = item.error();
        firsts.push_back(-1);
        continue;
      }
      if (!*item) break;
      firsts.push_back(std::static_pointer_cast<const arrow::Int64Array>((*item)->column(0))->value(0));
    }
    EXPECT_EQ(firsts, (std::vector<int64_t>{0, -1, -1})) << readahead;
    EXPECT_EQ(s.stream->size_hint(), (rt::SizeHint{0, 0})) << readahead;
    ASSERT_TRUE(error.has_value()) << readahead;
    EXPECT_NE(error->to_string().find("injected read failure"), std::string::npos) << *error;
  }
}

// ---- the metadata cache ----

// Holds every range read until released, so a second opener arrives while the first loads.
class GatedReader final : public io::Reader {
 public:
  explicit GatedReader(io::ReaderRef inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return "GatedReader"; }
  size_t deep_size_of() const override { return sizeof(*this); }
  const io::Path& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return inner_->block_size(); }
  uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  objstore::Result<uint64_t> size() override { return inner_->size(); }
  objstore::Result<io::Bytes> get_range(uint64_t start, uint64_t end) override {
    reads.fetch_add(1);
    for (int i = 0; i < 5000 && !released.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return inner_->get_range(start, end);
  }
  objstore::Result<io::Bytes> get_all() override { return inner_->get_all(); }
  std::atomic<bool> released{false};
  std::atomic<int> reads{0};

 private:
  io::ReaderRef inner_;
};

TEST_F(DataFileTest, ConcurrentOpenersShareOneLoadAndItsFailure) {
  ASSERT_TRUE(write("c.vimra", ints_schema(), {ints_batch(0, 20)}).has_value());
  write_bytes("short.vimra", std::string(39, 'x'));
  for (const char* name : {"c.vimra", "short.vimra"}) {
    auto gated = std::make_shared<GatedReader>(store_->open(io::Path::from(path(name))).value());
    auto file = scan_->open_reader(gated, 0);
    Result<std::shared_ptr<FileReader>> a = std::unexpected(VimraError::internal("not run"));
    Result<std::shared_ptr<FileReader>> b = a;
    std::thread ta([&] { a = FileReader::open_cached(file, cache_, {}); });
    for (int i = 0; i < 5000 && gated->reads.load() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::thread tb([&] { b = FileReader::open_cached(file, cache_, {}); });
    for (int i = 0; i < 5000 && cache_.waiting_calls() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    gated->released = true;
    ta.join();
    tb.join();
    EXPECT_EQ(gated->reads.load(), 1) << name;
    if (std::string(name) == "c.vimra") {
      ASSERT_TRUE(a.has_value() && b.has_value());
      EXPECT_EQ((*a)->metadata().get(), (*b)->metadata().get());
    } else {
      ASSERT_FALSE(a.has_value());
      ASSERT_FALSE(b.has_value());
      EXPECT_NE(a.error().to_string().find("does not have sufficient data, len: 39"), std::string::npos) << a.error();
      EXPECT_EQ(b.error().kind(), VimraError::Kind::Internal);
      EXPECT_EQ(text_of(b.error()), "Failed to retrieve error from cache loader");
      // Nothing was cached: the next opener loads again.
      EXPECT_FALSE(FileReader::open_cached(file, cache_, {}).has_value());
      EXPECT_EQ(gated->reads.load(), 2);
    }
  }
}

// ---- the writer ----

// An encoder of one column that stores each batch as one page holding the batch's row
// count, after `delay`, and ends with column buffers of the given sizes.
class FakeEncoder final : public encoding::FieldEncoder {
 public:
  FakeEncoder(uint32_t column, std::chrono::milliseconds delay, std::vector<size_t> column_buffers, bool fail = false)
      : column_(column), delay_(delay), column_buffers_(std::move(column_buffers)), fail_(fail) {}
  Result<std::vector<encoding::EncodeTask>> maybe_encode(arrow::ArrayRef array, encoding::OutOfLineBuffers&,
                                                         encoding::RepDefBuilder, uint64_t row_number,
                                                         uint64_t num_rows) override {
    (void)array;
    std::vector<encoding::EncodeTask> out;
    out.push_back(encoding::spawn_encode_task([column = column_, delay = delay_, fail = fail_, row_number, num_rows] {
      std::this_thread::sleep_for(delay);
      if (fail) return Result<encoding::EncodedPage>(std::unexpected(VimraError::io_from_message("boom")));
      encoding::EncodedPage page;
      page.data.push_back(encoding::VimraBuffer::owned(std::vector<uint8_t>(num_rows, static_cast<uint8_t>(column))));
      page.description = encoding::PageEncoding::Legacy(vimra::encodings::ArrayEncoding());
      page.num_rows = num_rows;
      page.row_number = row_number;
      page.column_idx = column;
      return Result<encoding::EncodedPage>(std::move(page));
    }));
    return out;
  }
  Result<std::vector<encoding::EncodeTask>> flush(encoding::OutOfLineBuffers&) override { return {}; }
  rt::Future<Result<std::vector<encoding::EncodedColumn>>> finish(encoding::OutOfLineBuffers&) override {
    encoding::EncodedColumn c;
    for (size_t n : column_buffers_) c.column_buffers.push_back(encoding::VimraBuffer::owned(std::vector<uint8_t>(n, 7)));
    std::vector<encoding::EncodedColumn> v;
    v.push_back(std::move(c));
    return rt::Future<Result<std::vector<encoding::EncodedColumn>>>::ready(std::move(v));
  }
  uint32_t num_columns() const override { return 1; }

 private:
  uint32_t column_;
  std::chrono::milliseconds delay_;
  std::vector<size_t> column_buffers_;
  bool fail_;
};

class FakeStrategy final : public encoding::FieldEncodingStrategy {
 public:
  std::string debug_string() const override { return "FakeStrategy"; }
  Result<std::unique_ptr<encoding::FieldEncoder>> create_field_encoder(const FieldEncodingStrategy&, const Field& field,
                                                                      encoding::ColumnIndexSequence& columns,
                                                                      const encoding::EncodingOptions& options) const override {
    seen_options.push_back(options);
    const uint32_t column = columns.next_column_index(static_cast<uint32_t>(field.id));
    // The first column's pages take longest, so the second's complete first.
    return std::make_unique<FakeEncoder>(column, std::chrono::milliseconds(column == 0 ? 60 : 0),
                                         column == 0 ? std::vector<size_t>{10, 70} : std::vector<size_t>{},
                                         field.name == "boom");
  }
  mutable std::vector<encoding::EncodingOptions> seen_options;
};

TEST(DataFileSettingsTest, PageLimitFromItsText) {
  const std::pair<const char*, uint64_t> cases[] = {
      {"+4096", 4096},   {"4096", 4096},           {"4096 ", 33554432}, {"-1", 33554432},
      {"0x100", 33554432}, {"", 33554432},         {"+", 33554432},     {"99999999999999999999", 33554432},
      {"18446744073709551615", 18446744073709551615ull},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(DataFileSettings{text}.max_page_bytes(), want) << text;
  EXPECT_EQ(DataFileSettings{}.max_page_bytes(), 33554432u);
}

TEST_F(DataFileTest, WriterLayoutPaddingAndTaskOrder) {
  auto strategy = std::make_shared<FakeStrategy>();
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("a", arrow::int64()), arrow::field("b", arrow::utf8()), arrow::field("c", arrow::int64())},
      arrow::Metadata{{"k", "schema's"}, {"keep", "1"}});
  V2FileWriterOptions options;
  options.encoding_strategy = strategy;
  options.data_cache_bytes = 100;
  auto ow = store_->create(io::Path::from(path("fake.vimra"))).value();
  auto w = V2FileWriter::try_new(std::move(ow), Schema::try_from_arrow(*schema).value(), options).value();
  ASSERT_EQ(strategy->seen_options.size(), 3u);
  EXPECT_EQ(strategy->seen_options[0].cache_bytes_per_column, 33u);
  EXPECT_EQ(strategy->seen_options[0].buffer_alignment, 64u);
  EXPECT_FALSE(strategy->seen_options[0].keep_input_arrays);
  // The page limit: the variable, read at every set-up, unless the options give one.
  {
    ::setenv("VIMRA_FILE_WRITER_MAX_PAGE_BYTES", "+4096", 1);
    auto env_strategy = std::make_shared<FakeStrategy>();
    V2FileWriterOptions o;
    o.encoding_strategy = env_strategy;
    ASSERT_TRUE(V2FileWriter::try_new(store_->create(io::Path::from(path("env.vimra"))).value(),
                                      Schema::try_from_arrow(*schema).value(), o));
    // Settings the caller gives stand in for the environment's.
    auto given_strategy = std::make_shared<FakeStrategy>();
    V2FileWriterOptions given;
    given.encoding_strategy = given_strategy;
    ASSERT_TRUE(V2FileWriter::try_new(store_->create(io::Path::from(path("env.vimra"))).value(),
                                      Schema::try_from_arrow(*schema).value(), given, DataFileSettings{"8192"}));
    ASSERT_EQ(given_strategy->seen_options.size(), 3u);
    EXPECT_EQ(given_strategy->seen_options[0].max_page_bytes, 8192u);
    o.max_page_bytes = 100;
    ASSERT_TRUE(V2FileWriter::try_new(store_->create(io::Path::from(path("env.vimra"))).value(),
                                      Schema::try_from_arrow(*schema).value(), o));
    ::unsetenv("VIMRA_FILE_WRITER_MAX_PAGE_BYTES");
    ASSERT_TRUE(V2FileWriter::try_new(store_->create(io::Path::from(path("env.vimra"))).value(),
                                      Schema::try_from_arrow(*schema).value(), o));
    ASSERT_EQ(env_strategy->seen_options.size(), 9u);
    EXPECT_EQ(env_strategy->seen_options[0].max_page_bytes, 4096u);
    EXPECT_EQ(env_strategy->seen_options[3].max_page_bytes, 100u);
    EXPECT_EQ(env_strategy->seen_options[6].max_page_bytes, 100u);
    EXPECT_EQ(env_strategy->seen_options[0].cache_bytes_per_column, 8u << 20);
  }

  // An empty batch changes nothing.
  ASSERT_TRUE(w->write_batch(arrow::RecordBatch::new_empty(schema)).has_value());
  EXPECT_EQ(w->tell(), 0u);
  auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector({1, 2, 3}),
                                                    arrow::StringArray::from_strings({"x", "y", "z"}),
                                                    arrow::Int64Array::from_vector({4, 5, 6})})
                   .value();
  ASSERT_TRUE(w->write_batch(batch).has_value());
  // Three pages of 3 bytes, each padded to 64, column 0 first although its task ends last.
  EXPECT_EQ(w->tell(), 192u);
  const std::vector<uint8_t> g1(10, 0xAA), g2(64, 0xBB);
  EXPECT_EQ(w->append_global_buffer(g1).value(), 1u);
  EXPECT_EQ(w->append_global_buffer(g2).value(), 2u);
  w->put_schema_metadata("k", "put");
  w->put_schema_metadata("vimra:ivf", "0");
  w->put_schema_metadata("vimra:ivf", "1");
  ASSERT_EQ(w->finish().value(), 3u);

  const std::string bytes = read_bytes("fake.vimra");
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(bytes.substr(64 * c, 3), std::string(3, static_cast<char>(c))) << c;
    EXPECT_EQ(bytes.substr(64 * c + 3, 61), std::string(61, 'H')) << c;
  }
  // The global buffers: 10 bytes and 54 of padding, then 64 bytes and none.
  EXPECT_EQ(bytes.substr(192, 10), std::string(10, '\xAA'));
  EXPECT_EQ(bytes.substr(202, 54), std::string(54, 'H'));
  EXPECT_EQ(bytes.substr(256, 64), std::string(64, '\xBB'));
  // Column 0's buffers of 10 and 70 bytes at p and p + 64; the descriptor at p + 64 + 128.
  const uint64_t p = 320;
  EXPECT_EQ(bytes.substr(p, 10), std::string(10, '\x07'));
  EXPECT_EQ(bytes.substr(p + 64, 70), std::string(70, '\x07'));
  EXPECT_EQ(bytes.substr(p + 134, 58), std::string(58, 'H'));

  const size_t f = bytes.size() - 40;
  const uint64_t gbo = u64_at(bytes, f + 16);
  EXPECT_EQ(u32_at(bytes, f + 24), 3u);
  EXPECT_EQ(u32_at(bytes, f + 28), 3u);
  EXPECT_EQ(gbo + 16 * 3, bytes.size() - 40);
  EXPECT_EQ(u64_at(bytes, f + 8) + 16 * 3, gbo);
  EXPECT_EQ(bytes.substr(f + 32, 8), std::string("\0\0\3\0VIMR", 8));
  EXPECT_EQ(u64_at(bytes, gbo), p + 192);
  EXPECT_EQ(u64_at(bytes, gbo + 16), 192u);
  EXPECT_EQ(u64_at(bytes, gbo + 24), 10u);
  EXPECT_EQ(u64_at(bytes, gbo + 32), 256u);
  EXPECT_EQ(u64_at(bytes, gbo + 40), 64u);

  // A page task that fails fails the write with its error, once the other tasks are done.
  {
    auto boom_schema = std::make_shared<arrow::Schema>(
        arrow::Fields{arrow::field("a", arrow::int64()), arrow::field("boom", arrow::int64())});
    V2FileWriterOptions o;
    o.encoding_strategy = std::make_shared<FakeStrategy>();
    auto bw = V2FileWriter::try_new(store_->create(io::Path::from(path("boom.vimra"))).value(),
                                    Schema::try_from_arrow(*boom_schema).value(), o)
                  .value();
    auto r = bw->write_batch(arrow::RecordBatch::try_new(boom_schema, {arrow::Int64Array::from_vector({1}),
                                                                       arrow::Int64Array::from_vector({2})})
                                 .value());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(text_of(r.error()), "boom");
  }

  auto md = read_all_metadata(*open_file("fake.vimra"));
  ASSERT_TRUE(md.has_value()) << md.error();
  EXPECT_EQ(md->file_schema->metadata, (arrow::Metadata{{"k", "put"}, {"keep", "1"}, {"vimra:ivf", "1"}}));
  EXPECT_EQ(*md->column_infos[0]->buffer_offsets_and_sizes,
            (std::vector<std::pair<uint64_t, uint64_t>>{{p, 10}, {p + 64, 70}}));
  EXPECT_EQ(md->column_infos[1]->page_infos->at(0).buffer_offsets_and_sizes,
            (std::vector<std::pair<uint64_t, uint64_t>>{{64, 3}}));
  EXPECT_EQ(md->num_global_buffer_bytes, md->file_buffers[0].size + 10 + 64);
}

TEST_F(DataFileTest, FooterVersionPairs) {
  const std::pair<std::optional<VimraFileVersion>, std::string> cases[] = {
      {std::nullopt, std::string("\0\0\3\0", 4)},
      {VimraFileVersion::V2_0, std::string("\0\0\3\0", 4)},
      {VimraFileVersion::Stable, std::string("\0\0\3\0", 4)},
      {VimraFileVersion::V2_1, std::string("\2\0\1\0", 4)},
      {VimraFileVersion::Next, std::string("\2\0\1\0", 4)},
  };
  int i = 0;
  for (const auto& [version, pair] : cases) {
    V2FileWriterOptions options;
    options.format_version = version;
    const std::string name = "v" + std::to_string(i++) + ".vimra";
    auto written = write(name, ints_schema(), {ints_batch(0, 5)}, options);
    ASSERT_TRUE(written.has_value()) << written.error();
    const std::string bytes = read_bytes(name);
    EXPECT_EQ(bytes.substr(bytes.size() - 8), pair + "VIMR") << name;
    auto reader = open_reader(name);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    EXPECT_EQ((*reader)->num_rows(), 5u);
  }
}

TEST_F(DataFileTest, WriterRefusals) {
  auto schema = Schema::try_from_arrow(*ints_schema()).value();
  auto make = [&](V2FileWriterOptions o = {}) {
    return V2FileWriter::try_new(store_->create(io::Path::from(path("w.vimra"))).value(), schema, std::move(o));
  };
  V2FileWriterOptions legacy;
  legacy.format_version = VimraFileVersion::Legacy;
  auto l = make(legacy);
  ASSERT_FALSE(l.has_value());
  EXPECT_EQ(l.error().kind(), VimraError::Kind::InvalidInput);

  auto w = make().value();
  // The second field missing, an extra column beside it: the field is named.
  auto extra = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("a", arrow::int64(), false), arrow::field("zz", arrow::utf8(), true)});
  auto missing = w->write_batch(arrow::RecordBatch::try_new(extra, {arrow::Int64Array::from_vector({1}),
                                                                    arrow::StringArray::from_strings({"q"})})
                                    .value());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(text_of(missing.error()), "Cannot write batch.  The batch was missing the column `b`");

  // Columns in another order: nulls in the nullable `b` are fine, nulls in the non-null `a`
  // are not, whatever their positions.
  auto swapped = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("b", arrow::utf8(), true), arrow::field("a", arrow::int64(), true)});
  auto b_nulls = arrow::StringArray::from_optional({std::nullopt, "x"});
  auto good = w->write_batch(
      arrow::RecordBatch::try_new(swapped, {b_nulls, arrow::Int64Array::from_vector({1, 2})}).value());
  EXPECT_TRUE(good.has_value()) << good.error();
  auto bad = w->write_batch(arrow::RecordBatch::try_new(swapped, {arrow::StringArray::from_strings({"x", "y"}),
                                                                  arrow::Int64Array::from_optional({1, std::nullopt})})
                                .value());
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(text_of(bad.error()),
            "The field `a` contained null values even though the field is marked non-null in the schema");
  ASSERT_EQ(w->finish().value(), 2u);
  auto reader = open_reader("w.vimra").value();
  auto rows = collect(reader->read_stream_projected(ReadBatchParams::full(), 10, 1).value()).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_TRUE(rows[0].column(0)->equals(*arrow::Int64Array::from_vector({1, 2})));
  EXPECT_TRUE(rows[0].column(1)->equals(*b_nulls));

  // 2^32 rows in one batch are refused before anything is encoded.
  auto null_schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("n", arrow::null(), true)});
  auto nw = V2FileWriter::try_new(store_->create(io::Path::from(path("n.vimra"))).value(),
                                  Schema::try_from_arrow(*null_schema).value(), {})
                .value();
  auto huge = arrow::RecordBatch::try_new(null_schema, {arrow::NullArray::make(int64_t{1} << 32)});
  ASSERT_TRUE(huge.has_value());
  auto too_many = nw->write_batch(*huge);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_EQ(text_of(too_many.error()), "cannot write Vimra files with more than 2^32 rows");
  EXPECT_EQ(nw->tell(), 0u);

  // A nullable struct whose non-null child holds a null where the struct is null.
  auto child = arrow::field("x", arrow::int32(), false);
  auto st_schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("s", arrow::struct_({child}), true)});
  auto sw = V2FileWriter::try_new(store_->create(io::Path::from(path("s.vimra"))).value(),
                                  Schema::try_from_arrow(*st_schema).value(), {})
                .value();
  arrow::NullBufferBuilder valid;
  valid.append(true);
  valid.append(false);
  auto st = arrow::StructArray::try_new({child}, {arrow::Int32Array::from_optional({1, std::nullopt})}, valid.finish());
  ASSERT_TRUE(st.has_value());
  auto nested = sw->write_batch(arrow::RecordBatch::try_new(st_schema, {*st}).value());
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(text_of(nested.error()),
            "The field `x` contained null values even though the field is marked non-null in the schema");
}

}  // namespace
}  // namespace vimra::datafile


namespace vimra::datafile {
namespace {

// A file read back through its whole-schema projection gives the rows it was written with,
// however its structs are marked packed: the projection numbers the columns as the encoders
// of the file's format did.
TEST_F(DataFileTest, PackedStructMarksReadBackInBothFormats) {
  auto x = arrow::Int32Array::from_vector({1, 2, 3});
  auto y = arrow::Int32Array::from_vector({4, 5, 6});
  const arrow::Fields sx = {arrow::field("x", arrow::int32(), true), arrow::field("y", arrow::int32(), true)};
  auto s = arrow::StructArray::try_new(sx, {x, y}, std::nullopt).value();
  int n = 0;
  for (const auto version : {VimraFileVersion::V2_0, VimraFileVersion::V2_1}) {
    for (const arrow::Metadata& marks : std::vector<arrow::Metadata>{
             {{"packed", "true"}}, {{"packed", "TRUE"}}, {{"vimra-encoding:packed", "true"}}, {}}) {
      auto schema = arrow::schema({arrow::field("p", arrow::struct_(sx), true, marks), arrow::field("b", arrow::int32(), true)});
      auto batch = arrow::RecordBatch::try_new(schema, {s, x}).value();
      const std::string name = "packed" + std::to_string(n++) + ".vimra";
      SCOPED_TRACE(name);
      V2FileWriterOptions options;
      options.format_version = version;
      ASSERT_TRUE(write(name, schema, {batch}, options).has_value());
      auto reader = open_reader(name);
      ASSERT_TRUE(reader.has_value()) << reader.error();
      auto rows = collect((*reader)->read_stream_projected(ReadBatchParams::full(), 10, 1).value());
      ASSERT_TRUE(rows.has_value()) << rows.error();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_TRUE(rows->front().column(0)->equals(*s));
      EXPECT_TRUE(rows->front().column(1)->equals(*x));
    }
  }
}

// Writes every binary field as a list of UInt8 items, its offsets in one column and its
// bytes in the next, as format 2.0 files of other writers may hold them (ours writes one
// column); every other field as the usual format 2.0 writer does.
class BinaryAsListStrategy final : public encoding::FieldEncodingStrategy {
 public:
  std::string debug_string() const override { return "BinaryAsListStrategy"; }
  Result<std::unique_ptr<encoding::FieldEncoder>> create_field_encoder(
      const encoding::FieldEncodingStrategy& root, const Field& field, encoding::ColumnIndexSequence& column_index,
      const encoding::EncodingOptions& options) const override {
    const auto id = field.data_type()->id();
    if (id != arrow::TypeId::Utf8 && id != arrow::TypeId::LargeBinary)
      return core_.create_field_encoder(root, field, column_index, options);
    auto item = arrow::field("item", arrow::uint8(), false);
    auto type = id == arrow::TypeId::Utf8 ? arrow::list(item) : arrow::large_list(item);
    Field as_list = VIMRA_TRY(Field::try_from_arrow(*arrow::field(field.name, type, field.nullable)));
    as_list.id = field.id;
    as_list.children.at(0).id = field.id + 1000;
    as_list.children.at(0).parent_id = field.id;
    return core_.create_field_encoder(root, as_list, column_index, options);
  }

 private:
  encoding::CoreFieldEncodingStrategy core_ = encoding::CoreFieldEncodingStrategy::for_v2_0();
};

// A format 2.0 file whose text (or bytes) column is stored as a list of bytes, followed by
// an Int32 column, reads back whole with both columns' values: the bytes column belongs to
// the text, so the Int32 field's column is the one after it.
TEST_F(DataFileTest, AWholeReadOfABinaryColumnStoredAsAListFindsTheColumnsAfterIt) {
  const std::vector<std::optional<std::string_view>> texts = {"alpha", std::nullopt, "", "\xce\xb4", "last one"};
  auto numbers = arrow::Int32Array::from_optional({10, std::nullopt, 30, -40, 50});
  auto item = arrow::field("item", arrow::uint8(), false);
  for (const auto id : {arrow::TypeId::Utf8, arrow::TypeId::LargeBinary}) {
    const bool utf8 = id == arrow::TypeId::Utf8;
    SCOPED_TRACE(utf8 ? "utf8" : "large binary");
    std::vector<int64_t> offsets{0};
    std::vector<uint8_t> bytes;
    arrow::NullBufferBuilder valid;
    for (const auto& t : texts) {
      if (t) bytes.insert(bytes.end(), t->begin(), t->end());
      offsets.push_back(static_cast<int64_t>(bytes.size()));
      valid.append(t.has_value());
    }
    arrow::ArrayRef as_list;
    if (utf8) {
      std::vector<int32_t> narrow(offsets.begin(), offsets.end());
      as_list = arrow::ListArray::try_new(item, arrow::Buffer::from_vector(std::move(narrow)),
                                          arrow::UInt8Array::from_vector(bytes), valid.finish())
                    .value();
    } else {
      as_list = arrow::LargeListArray::try_new(item, arrow::Buffer::from_vector(std::move(offsets)),
                                               arrow::UInt8Array::from_vector(bytes), valid.finish())
                    .value();
    }
    arrow::ArrayRef expected_text = utf8 ? arrow::ArrayRef(arrow::StringArray::from_optional(texts))
                                         : arrow::ArrayRef(arrow::LargeBinaryArray::from_optional(texts));
    auto schema = arrow::schema({arrow::field("t", utf8 ? arrow::utf8() : arrow::large_binary(), true),
                                 arrow::field("n", arrow::int32(), true)});
    auto batch = arrow::RecordBatch::try_new(arrow::schema({arrow::field("t", as_list->data_type(), true),
                                                            arrow::field("n", arrow::int32(), true)}),
                                             {as_list, numbers})
                     .value();
    V2FileWriterOptions options;
    options.format_version = VimraFileVersion::V2_0;
    options.encoding_strategy = std::make_shared<BinaryAsListStrategy>();
    const std::string name = utf8 ? "text_as_list.vimra" : "bytes_as_list.vimra";
    ASSERT_TRUE(write(name, schema, {batch}, options).has_value());
    auto reader = open_reader(name);
    ASSERT_TRUE(reader.has_value()) << reader.error();
    // The fixture: offsets, bytes, numbers; the text's first page is a list.
    const auto& columns = (*reader)->metadata()->column_infos;
    ASSERT_EQ(columns.size(), 3u);
    ASSERT_TRUE(columns[0]->page_infos->front().encoding.v2_0_encoding().has_list());
    EXPECT_EQ((*reader)->base_projection().column_indices, (std::vector<uint32_t>{0, 2}));
    auto rows = collect((*reader)->read_stream_projected(ReadBatchParams::full(), 10, 1).value());
    ASSERT_TRUE(rows.has_value()) << rows.error();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_TRUE(rows->front().column(0)->equals(*expected_text)) << rows->front().column(0)->debug_string();
    EXPECT_TRUE(rows->front().column(1)->equals(*numbers)) << rows->front().column(1)->debug_string();
  }
}

}  // namespace
}  // namespace vimra::datafile

namespace vimra::datafile {
namespace {

using testing::DataFileTest;

// A reader of the file `name` over `io`, from its metadata read before; `kept`: the kept root
// schedulers an in-place read uses (none for the scheduled decode).
std::shared_ptr<FileReader> reader_over(std::shared_ptr<encoding::EncodingsIo> io, const std::string& name,
                                        CachedFileMetadataRef md, encoding::KeptRootSchedulersRef kept) {
  return FileReader::from_cached_metadata(std::move(io), name, std::nullopt,
                                          std::make_shared<const encoding::DecoderPlugins>(), std::move(md),
                                          VimraCache::no_cache(), {}, std::move(kept))
      .value();
}

// The rows of a take by offset, every batch it hands out in turn.
Result<std::vector<arrow::RecordBatch>> take_batches(const FileReader& reader, std::vector<uint32_t> rows,
                                                     uint32_t batch_size) {
  auto tasks = VIMRA_TRY(reader.read_ranges(ReadBatchParams::indices(arrow::UInt32Array::from_vector(std::move(rows))),
                                            batch_size, std::nullopt));
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto task = VIMRA_TRY(tasks->next());
    if (!task) break;
    out.push_back(VIMRA_TRY(task->task()));
  }
  return out;
}

// The batches of a read of `params` over the reader's columns `fields` (positions in its
// schema), every batch in turn.
Result<std::vector<arrow::RecordBatch>> read_batches(const FileReader& reader, const ReadBatchParams& params,
                                                     uint32_t batch_size, const std::vector<int>& fields) {
  const auto& whole = reader.base_projection();
  auto columns = std::make_shared<Schema>();
  ReaderProjection p;
  for (int f : fields) columns->fields.push_back(whole.schema->fields[static_cast<size_t>(f)]);
  for (int f : fields) p.column_indices.push_back(whole.column_indices[static_cast<size_t>(f)]);
  p.schema = std::move(columns);
  auto tasks = VIMRA_TRY(reader.read_ranges(params, batch_size, p, "id > 3"));
  std::vector<arrow::RecordBatch> out;
  for (;;) {
    auto task = VIMRA_TRY(tasks->next());
    if (!task) break;
    const uint32_t n = task->num_rows;
    out.push_back(VIMRA_TRY(task->task()));
    if (out.back().num_rows() != n) return std::unexpected(VimraError::internal("a task's rows differ from its batch's"));
  }
  return out;
}

// A take read on the calling thread from plain fixed-width pages (a vector and an id column
// over three pages) gives what the scheduled decode gives: rows across pages, runs, any
// order with repeats, cut at the batch size; pages the file no longer holds give an error.
TEST_F(DataFileTest, InPlaceTakeOfPlainColumnsMatchesTheDecode) {
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), 4), false),
      arrow::field("id", arrow::int64(), false)});
  std::vector<arrow::RecordBatch> batches;
  for (int64_t b = 0; b < 3; ++b) {
    std::vector<float> v;
    std::vector<int64_t> id;
    for (int64_t i = 0; i < 10; ++i) {
      id.push_back(b * 10 + i);
      for (int d = 0; d < 4; ++d) v.push_back(static_cast<float>((b * 10 + i) * 4 + d) + 0.5f);
    }
    auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), 4,
                                                  arrow::Float32Array::from_vector(v), std::nullopt)
                   .value();
    batches.push_back(arrow::RecordBatch::try_new(schema, {vec, arrow::Int64Array::from_vector(id)}).value());
  }
  V2FileWriterOptions options;
  options.data_cache_bytes = 2;  // a page per batch written
  ASSERT_TRUE(write("plain.vimra", schema, batches, options).has_value());
  auto file = open_file("plain.vimra");
  auto md = std::make_shared<const CachedFileMetadata>(read_all_metadata(*file).value());
  ASSERT_EQ(md->column_infos[0]->page_infos->size(), 3u);
  auto kept = std::make_shared<encoding::KeptRootSchedulers>(md->column_infos);
  auto in_place = reader_over(std::make_shared<InPlaceEncodingsIo>(file), "plain.vimra", md, kept);
  auto scheduled = reader_over(std::make_shared<VimraEncodingsIo>(file), "plain.vimra", md, nullptr);
  const std::vector<uint32_t> takes[] = {
      {7},
      {3, 4, 5, 6},             // one run
      {0, 5, 9, 10, 25, 29},    // across every page, page ends included
      {8, 9, 10, 11},           // a run over a page boundary
      {29, 0, 0, 15, 14, 14},   // any order, repeats
  };
  for (const auto& rows : takes) {
    for (uint32_t batch_size : {2u, 1000u}) {
      SCOPED_TRACE(::testing::Message() << "rows " << ::testing::PrintToString(rows) << " batch " << batch_size);
      auto got = take_batches(*in_place, rows, batch_size);
      auto want = take_batches(*scheduled, rows, batch_size);
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_TRUE(want.has_value()) << want.error();
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < got->size(); ++i) {
        EXPECT_TRUE((*got)[i].equals((*want)[i])) << "batch " << i;
      }
      // The values themselves: the ids are the rows asked for, the vectors theirs.
      std::vector<int64_t> ids;
      for (const auto& b : *got) {
        auto a = std::static_pointer_cast<const arrow::Int64Array>(b.column(1));
        for (int64_t j = 0; j < a->length(); ++j) ids.push_back(a->value(j));
      }
      EXPECT_EQ(ids, std::vector<int64_t>(rows.begin(), rows.end()));
    }
  }
  // Reads of row ranges of a few rows take the same road: values across pages, cut alike.
  for (const auto& ranges : std::vector<std::vector<RowRange>>{{{9, 10}}, {{0, 4}, {8, 12}}, {{5, 6}, {19, 30}}}) {
    for (uint32_t batch_size : {3u, 1000u}) {
      auto got = read_batches(*in_place, ReadBatchParams::ranges(ranges), batch_size, {0, 1});
      auto want = read_batches(*scheduled, ReadBatchParams::ranges(ranges), batch_size, {0, 1});
      ASSERT_TRUE(got.has_value()) << got.error();
      ASSERT_TRUE(want.has_value()) << want.error();
      ASSERT_EQ(got->size(), want->size());
      for (size_t i = 0; i < got->size(); ++i) EXPECT_TRUE((*got)[i].equals((*want)[i])) << "batch " << i;
    }
  }
  // Refusals come first, as the decode's do.
  EXPECT_FALSE(take_batches(*in_place, {3, 30}, 100).has_value());

  // The file cut short after its first page: rows there still come, rows past the cut fail.
  const std::string whole = read_bytes("plain.vimra");
  const auto& pages = *md->column_infos[1]->page_infos;
  const uint64_t cut = pages[1].buffer_offsets_and_sizes.at(0).first;
  write_bytes("plain.vimra", whole.substr(0, static_cast<size_t>(cut)));
  auto cut_file = open_file("plain.vimra");
  auto cut_reader = FileReader::from_cached_metadata(std::make_shared<InPlaceEncodingsIo>(cut_file), "plain.vimra",
                                                     std::nullopt, std::make_shared<const encoding::DecoderPlugins>(), md,
                                                     VimraCache::no_cache(), {}, kept)
                        .value();
  EXPECT_FALSE(take_batches(*cut_reader, {1, 25}, 100).has_value());
  EXPECT_FALSE(take_batches(*cut_reader, {25, 1}, 100).has_value());
  auto first = take_batches(*cut_reader, {1, 2}, 100);
  ASSERT_TRUE(first.has_value()) << first.error();
  ASSERT_EQ(first->size(), 1u);
  EXPECT_EQ(std::static_pointer_cast<const arrow::Int64Array>((*first)[0].column(1))->value(1), 2);
}

// A read of a few rows in place whose wide column (vectors) fills a place lent to it (as a
// scored part's read is lent the joined batch's place) puts the vectors there, with no copy,
// beside a narrow column read with them; the rows are the decode's.
TEST_F(DataFileTest, InPlaceReadOfAWideColumnLandsInALentPlace) {
  constexpr int32_t kWide = 1024;
  auto schema = std::make_shared<arrow::Schema>(arrow::Fields{
      arrow::field("v", arrow::fixed_size_list(arrow::field("item", arrow::float32(), true), kWide), false),
      arrow::field("id", arrow::int64(), false)});
  std::vector<float> v;
  std::vector<int64_t> id;
  for (int64_t i = 0; i < 40; ++i) {
    id.push_back(i);
    for (int32_t d = 0; d < kWide; ++d) v.push_back(static_cast<float>(i * kWide + d));
  }
  auto vec = arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32(), true), kWide,
                                                arrow::Float32Array::from_vector(v), std::nullopt)
                 .value();
  ASSERT_TRUE(write("wide.vimra", schema, {arrow::RecordBatch::try_new(schema, {vec, arrow::Int64Array::from_vector(id)}).value()})
                  .has_value());
  auto file = open_file("wide.vimra");
  auto md = std::make_shared<const CachedFileMetadata>(read_all_metadata(*file).value());
  auto kept = std::make_shared<encoding::KeptRootSchedulers>(md->column_infos);
  auto in_place = reader_over(std::make_shared<InPlaceEncodingsIo>(file), "wide.vimra", md, kept);
  auto scheduled = reader_over(std::make_shared<VimraEncodingsIo>(file), "wide.vimra", md, nullptr);
  const auto params = ReadBatchParams::ranges({{3, 23}});
  const size_t place_bytes = 20 * kWide * sizeof(float);
  auto room = io::read_buffer_pool().acquire(place_bytes + 64);
  uint8_t* place = room.data() + 64;
  objstore::Bytes whole = std::move(room).freeze();
  std::optional<Result<std::vector<arrow::RecordBatch>>> got;
  {
    objstore::BlockPool::Lend lent(objstore::MutableBytes::over_block(whole.block(), place, place_bytes));
    got = read_batches(*in_place, params, 1000, {0, 1});
    EXPECT_TRUE(lent.taken());
  }
  ASSERT_TRUE(got->has_value()) << got->error();
  auto want = read_batches(*scheduled, params, 1000, {0, 1});
  ASSERT_TRUE(want.has_value()) << want.error();
  ASSERT_EQ((*got)->size(), 1u);
  ASSERT_EQ(want->size(), 1u);
  EXPECT_TRUE((**got)[0].equals((*want)[0]));
  const auto& values = (**got)[0].column(0)->data().children.at(0).buffers.at(0);
  EXPECT_EQ(values.data(), place) << "the vectors were copied, not read into the lent place";
}

// Reads of a few rows on the calling thread from plain strings (32- and 64-bit offsets, empty
// ones among them) beside plain ids give what the scheduled decode gives, for takes and for
// row ranges alike; a column with nulls, and end positions the file has damaged, give the
// decode's rows or its error.
TEST_F(DataFileTest, InPlaceReadsOfPlainStringsMatchTheDecode) {
  auto schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("id", arrow::int64(), false), arrow::field("name", arrow::utf8(), false),
                    arrow::field("text", arrow::large_utf8(), false), arrow::field("maybe", arrow::utf8(), true)});
  std::vector<arrow::RecordBatch> batches;
  for (int64_t b = 0; b < 3; ++b) {
    std::vector<int64_t> id;
    std::vector<std::string> name, text, maybe_text;
    maybe_text.reserve(10);
    std::vector<std::optional<std::string_view>> maybe;
    for (int64_t i = 0; i < 10; ++i) {
      const int64_t row = b * 10 + i;
      id.push_back(row);
      name.push_back(row % 4 == 1 ? std::string() : "n" + std::to_string(row));
      text.push_back(std::string(static_cast<size_t>(row % 7), static_cast<char>('a' + row % 26)));
      maybe_text.push_back("m" + std::to_string(row));
      maybe.push_back(row % 3 == 0 ? std::nullopt : std::optional<std::string_view>(maybe_text.back()));
    }
    batches.push_back(arrow::RecordBatch::try_new(schema, {arrow::Int64Array::from_vector(id),
                                                           arrow::StringArray::from_strings(name),
                                                           arrow::LargeStringArray::from_strings(text),
                                                           arrow::StringArray::from_optional(maybe)})
                          .value());
  }
  V2FileWriterOptions options;
  options.data_cache_bytes = 2;  // a page per batch written
  ASSERT_TRUE(write("strings.vimra", schema, batches, options).has_value());
  auto file = open_file("strings.vimra");
  auto md = std::make_shared<const CachedFileMetadata>(read_all_metadata(*file).value());
  ASSERT_EQ(md->column_infos[1]->page_infos->size(), 3u);
  auto kept = std::make_shared<encoding::KeptRootSchedulers>(md->column_infos);
  auto reader_of = [&](std::shared_ptr<encoding::EncodingsIo> io, encoding::KeptRootSchedulersRef k) {
    return reader_over(std::move(io), "strings.vimra", md, std::move(k));
  };
  auto in_place = reader_of(std::make_shared<InPlaceEncodingsIo>(file), kept);
  auto scheduled = reader_of(std::make_shared<VimraEncodingsIo>(file), nullptr);
  auto ranges = [](std::vector<RowRange> r) { return ReadBatchParams::ranges(std::move(r)); };
  auto take = [](std::vector<uint32_t> rows) {
    return ReadBatchParams::indices(arrow::UInt32Array::from_vector(std::move(rows)));
  };
  const std::pair<const char*, ReadBatchParams> reads[] = {
      {"one row", ranges({{7, 8}})},
      {"a page's first row", ranges({{10, 11}})},
      {"from row 0", ranges({{0, 3}})},
      {"over a page boundary", ranges({{8, 12}})},
      {"several, one empty", ranges({{1, 2}, {5, 5}, {19, 21}, {29, 30}})},
      {"a range", ReadBatchParams::range(3, 9)},
      {"take across pages", take({0, 5, 9, 10, 25, 29})},
      {"take of a run over a boundary", take({8, 9, 10, 11})},
      {"take in any order, repeats", take({29, 0, 0, 15, 14, 14, 1})},
      {"take of empty strings", take({1, 5, 9})},
  };
  const std::vector<int> projections[] = {{0, 1}, {1}, {2, 0, 1}, {3}, {1, 3}};
  for (const auto& [what, params] : reads) {
    for (const auto& fields : projections) {
      for (uint32_t batch_size : {2u, 1000u}) {
        SCOPED_TRACE(::testing::Message() << what << ", fields " << ::testing::PrintToString(fields) << ", batch "
                                          << batch_size);
        auto got = read_batches(*in_place, params, batch_size, fields);
        auto want = read_batches(*scheduled, params, batch_size, fields);
        ASSERT_TRUE(got.has_value()) << got.error();
        ASSERT_TRUE(want.has_value()) << want.error();
        ASSERT_EQ(got->size(), want->size());
        for (size_t i = 0; i < got->size(); ++i) EXPECT_TRUE((*got)[i].equals((*want)[i])) << "batch " << i;
      }
    }
  }
  // The values themselves: the names of the rows asked for.
  auto got = read_batches(*in_place, take({14, 1, 12}), 1000, {1});
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 1u);
  auto names = std::static_pointer_cast<const arrow::StringArray>((*got)[0].column(0));
  ASSERT_EQ(names->length(), 3);
  EXPECT_EQ(names->value(0), "n14");
  EXPECT_EQ(names->value(1), "");
  EXPECT_EQ(names->value(2), "n12");

  // The second page's end positions damaged (row 12's end before row 11's): the rows there
  // give the decode's error, the rows of other pages still come.
  std::string bytes = read_bytes("strings.vimra");
  const auto& page = (*md->column_infos[1]->page_infos)[1];
  ASSERT_FALSE(page.buffer_offsets_and_sizes.empty());
  const uint64_t ends_at = page.buffer_offsets_and_sizes[0].first;
  ASSERT_GT(u64_at(bytes, static_cast<size_t>(ends_at + 8)), 0u);
  put_u64(bytes, static_cast<size_t>(ends_at + 16), 0);
  write_bytes("strings.vimra", bytes);
  auto damaged_file = open_file("strings.vimra");
  auto damaged = reader_of(std::make_shared<InPlaceEncodingsIo>(damaged_file), kept);
  auto damaged_scheduled = reader_of(std::make_shared<VimraEncodingsIo>(damaged_file), nullptr);
  for (const auto& params : {ranges({{11, 13}}), take({12}), take({1, 12})}) {
    auto bad = read_batches(*damaged, params, 1000, {0, 1});
    auto want = read_batches(*damaged_scheduled, params, 1000, {0, 1});
    ASSERT_FALSE(want.has_value()) << "the scheduled decode refuses the damaged ends";
    ASSERT_FALSE(bad.has_value()) << "a damaged end position was read as rows";
    EXPECT_EQ(bad.error().kind(), want.error().kind());
    EXPECT_EQ(text_of(bad.error()), text_of(want.error()));
  }
  auto intact = read_batches(*damaged, ranges({{3, 5}, {25, 26}}), 1000, {0, 1});
  ASSERT_TRUE(intact.has_value()) << intact.error();
  auto want = read_batches(*damaged_scheduled, ranges({{3, 5}, {25, 26}}), 1000, {0, 1});
  ASSERT_TRUE(want.has_value()) << want.error();
  ASSERT_EQ(intact->size(), 1u);
  EXPECT_TRUE((*intact)[0].equals((*want)[0]));
}

}  // namespace
}  // namespace vimra::datafile
