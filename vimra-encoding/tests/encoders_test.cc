/*
 * Checks the encoders by running small inputs through them and comparing the encoding description,
 * the buffers and the buffer counter with values worked out by hand. An array becomes a DataBlock,
 * a strategy or helper supplies the encoder tree, and encode returns the rewritten block together
 * with a protobuf description. Buffers are tied to that description by the index each one takes
 * from the counter, so the order in which nested encoders take indices has to match the order of
 * into_buffers. Later tests move up a level, to encode tasks, column numbering, page splitting and
 * the queue that gathers arrays before a page is cut. Several strategy tests depend on a
 * process-wide environment variable, which EnvGuard sets or clears first.
 */
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdlib>
#include <cstring>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-encoding/v2_0/array_encoder.h"
#include "vimra-encoding/field_encoder.h"

namespace vimra::encoding {
namespace {

// Copies the values into an owned buffer and describes them as sizeof(T) * 8 bits each, so two
// uint32_t values become 8 bytes at 32 bits per value. T must be trivially copyable.
template <typename T>
DataBlock fixed(const std::vector<T>& values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // An empty vector may return a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return DataBlock(
      FixedWidthDataBlock{VimraBuffer::owned(std::move(bytes)), sizeof(T) * 8, values.size(), BlockInfo::create()});
}

// Fields holding their default value are left out of this text, so an expected "buffer { }" means
// buffer index 0, while index 5 is printed as "buffer_index: 5".
std::string text(const pb::ArrayEncoding& e) { return e.ShortDebugString(); }

// Reads the buffer as 64-bit values in host byte order. A tail shorter than 8 bytes is dropped by
// the division, so tests that care about the exact size check it separately.
std::vector<uint64_t> u64s(const VimraBuffer& b) {
  std::vector<uint64_t> out(b.size() / 8);
  if (!out.empty()) std::memcpy(out.data(), b.data(), out.size() * 8);
  return out;
}

// Fields made here are nullable and carry the metadata through which the strategies receive their
// per-field options.
Field make_field(std::string name, arrow::DataTypeRef type, arrow::Metadata md = {}) {
  auto f = Field::try_from_arrow(*arrow::field(std::move(name), std::move(type), true, std::move(md)));
  EXPECT_TRUE(f.has_value());
  return *f;
}

TEST(ValueEncoderTest, BufferCounterMoves) {
  BasicEncoder basic(std::make_unique<ValueEncoder>());
  // Starting at 5 rather than 0 shows that the index comes from the caller's counter, and it also
  // makes the index visible in the debug text.
  uint32_t counter = 5;
  auto r = basic.encode(fixed(std::vector<uint32_t>{1, 2}), arrow::uint32(), counter);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text(r->encoding),
            "nullable { no_nulls { values { flat { bits_per_value: 32 buffer { buffer_index: 5 } } } } }");
  EXPECT_EQ(counter, 6u);

  counter = 5;
  // The validity byte 1 has just bit 0 set, so row 0 is valid and row 1 is null. Validity is
  // encoded before the values and takes index 5, leaving 6 for the values and 7 in the counter.
  DataBlock nullable(NullableDataBlock{std::make_unique<DataBlock>(fixed(std::vector<uint64_t>{1, 2})),
                                       VimraBuffer::owned({1}), BlockInfo::create()});
  r = basic.encode(std::move(nullable), arrow::uint64(), counter);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text(r->encoding),
            "nullable { some_nulls { validity { flat { bits_per_value: 1 buffer { buffer_index: 5 } } } values { flat "
            "{ bits_per_value: 64 buffer { buffer_index: 6 } } } } }");
  EXPECT_EQ(counter, 7u);
  EXPECT_TRUE(r->data.as<NullableDataBlock>().block_info.empty());

  // An all-null block has nothing to store, so no index is taken and the counter stays at 5.
  counter = 5;
  r = basic.encode(DataBlock(AllNullDataBlock{3}), arrow::uint64(), counter);
  EXPECT_EQ(text(r->encoding), "nullable { all_nulls { } }");
  EXPECT_EQ(counter, 5u);

  // Refusals keep the counter advanced by the indices taken before them.
  struct Refusal {
    DataBlock block;
    // True sends the block through BasicEncoder, which handles the validity first; false hands it
    // straight to ValueEncoder.
    bool through_basic;
    // Counter value expected after the refusal, starting from 0.
    uint32_t advance;
    // Block type the error message must name. For a nullable block sent through BasicEncoder this
    // is the type of the inner block.
    std::string name;
  };
  std::vector<Refusal> refusals;
  // ValueEncoder takes its index before it looks at the block type, so even a direct refusal moves
  // the counter by 1.
  refusals.push_back({DataBlock(VariableWidthBlock{}), false, 1, "VariableWidth"});
  // Validity takes index 0 and ValueEncoder takes index 1 before refusing the inner block, hence
  // an advance of 2.
  refusals.push_back({DataBlock(NullableDataBlock{std::make_unique<DataBlock>(VariableWidthBlock{}),
                                                  VimraBuffer::owned({1}), BlockInfo::create()}),
                      true, 2, "VariableWidth"});
  // ValueEncoder does not unwrap nulls itself: a nullable block given to it directly is refused
  // although the values inside are fixed width.
  refusals.push_back({DataBlock(NullableDataBlock{std::make_unique<DataBlock>(fixed(std::vector<uint8_t>{1})),
                                                  VimraBuffer::owned({1}), BlockInfo::create()}),
                      false, 1, "Nullable"});
  // The loop variable is a non-const reference because the block is moved into encode, which uses
  // the case up.
  for (auto& c : refusals) {
    counter = 0;
    ValueEncoder value;
    auto e = c.through_basic ? basic.encode(std::move(c.block), arrow::utf8(), counter)
                             : value.encode(std::move(c.block), arrow::utf8(), counter);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), VimraError::Kind::InvalidInput);
    EXPECT_NE(e.error().to_string().find("Cannot encode a data block of type " + c.name + " with ValueEncoder"),
              std::string::npos);
    EXPECT_EQ(counter, c.advance);
  }
}

TEST(FslEncoderTest, ItemsFollowTheRowValidityAndOtherTypesAreRefused) {
  CoreArrayEncodingStrategy strategy(VimraFileVersion::V2_0);
  static constexpr bool kValid[] = {false, true};
  // Two rows of three floats, the first row null. The items of the null row stay in the child
  // array, and the child has no nulls of its own.
  auto fsl = *arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32()), 3,
                                                 arrow::Float32Array::from_vector({1, 2, 3, 4, 5, 6}),
                                                 arrow::NullBuffer::from_bits(arrow::BooleanBuffer::from_bools(kValid)));
  auto enc = strategy.create_array_encoder({fsl}, make_field("v", fsl->data_type()));
  ASSERT_TRUE(enc.has_value()) << enc.error();
  uint32_t counter = 0;
  auto page = (*enc)->encode(*DataBlock::from_single_array(fsl), fsl->data_type(), counter);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(text(page->encoding),
            "nullable { some_nulls { validity { flat { bits_per_value: 1 buffer { } } } values { fixed_size_list { "
            "dimension: 3 items { nullable { no_nulls { values { flat { bits_per_value: 32 buffer { buffer_index: 1 "
            "} } } } } } } } } }");
  auto buffers = std::move(page->data).into_buffers();
  ASSERT_EQ(buffers.size(), 2u);
  // Row 0 is null and row 1 valid, so the low two bits read 0b10, which is 2. The mask ignores the
  // bits past the last row.
  EXPECT_EQ(buffers[0].bytes()[0] & 3, 2);
  // All six floats are stored, 6 * 4 = 24 bytes, including the three under the null row, so that a
  // row's items can be found by multiplying its number by the dimension.
  EXPECT_EQ(buffers[1].size(), 24u);

  // With no list type to unwrap, the encoder refuses on the data type argument before an index is
  // taken, so the counter stays at 0, unlike a ValueEncoder refusal.
  FslEncoder plain(std::make_unique<ValueEncoder>(), 3);
  counter = 0;
  auto refused = plain.encode(fixed(std::vector<float>{1, 2, 3}), arrow::float32(), counter);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Expected fixed size list data type and got " +
                                             arrow::float32()->to_string()),
            std::string::npos)
      << refused.error();
  EXPECT_EQ(counter, 0u);
}

// Builds the encoder with 64-bit row ends stored by a plain value encoder. The config is passed on
// beside the compressor made from it, because the config is what the encoding description records;
// with no config the compressor is null.
std::unique_ptr<BinaryEncoder> binary_encoder(std::optional<CompressionConfig> config = std::nullopt) {
  std::unique_ptr<BufferCompressor> compressor;
  if (config) compressor = *compressor_for_config(*config);
  return std::make_unique<BinaryEncoder>(std::make_unique<BasicEncoder>(std::make_unique<ValueEncoder>()), config,
                                         std::move(compressor));
}

TEST(BinaryEncoderTest, WorkedExamplesAsLayouts) {
  struct Case {
    std::vector<std::optional<std::string_view>> rows;
    arrow::DataTypeRef type;
    // Expected end position of each row in the joined bytes, without a leading zero. A null row
    // holds its end position plus the null adjustment.
    std::vector<uint64_t> stored;
    // One more than the total number of bytes, or 0 when there are no rows. Valid ends are at most
    // the total, so a stored value at or above the adjustment can only belong to a null row.
    uint64_t null_adjustment;
    std::string bytes;
  };
  // In the first case the ends are 2, 2, 2 and 5 and the adjustment is 5 + 1 = 6, so the null row
  // becomes 2 + 6 = 8 while the empty string keeps 2. With four nulls there are no bytes, the
  // adjustment is 1 and each row stores 0 + 1.
  std::vector<Case> cases = {
      {{"ab", std::nullopt, "", "cde"}, arrow::utf8(), {2, 8, 2, 5}, 6, "abcde"},
      {{std::nullopt, std::nullopt, std::nullopt, std::nullopt}, arrow::large_utf8(), {1, 1, 1, 1}, 1, ""},
      {{"", ""}, arrow::utf8(), {0, 0}, 1, ""},
      {{}, arrow::utf8(), {}, 0, ""},
  };
  for (const auto& c : cases) {
    // The case's type picks the array class. Both 32-bit and 64-bit input offsets must come out as
    // 64-bit ends, which the shared expectation on the indices checks.
    arrow::ArrayRef a = arrow::StringArray::from_optional(c.rows);
    if (c.type->id() == arrow::TypeId::LargeUtf8) a = arrow::LargeStringArray::from_optional(c.rows);
    auto block = DataBlock::from_single_array(a);
    ASSERT_TRUE(block.has_value());
    uint32_t counter = 0;
    auto r = binary_encoder()->encode(std::move(*block), c.type, counter);
    ASSERT_TRUE(r.has_value()) << r.error();
    EXPECT_EQ(r->encoding.binary().null_adjustment(), c.null_adjustment);
    EXPECT_EQ(text(r->encoding.binary().indices()),
              "nullable { no_nulls { values { flat { bits_per_value: 64 buffer { } } } } }");
    EXPECT_EQ(text(r->encoding.binary().bytes()), "flat { bits_per_value: 8 buffer { buffer_index: 1 } }");
    // Two indices are taken even when there are no rows or no bytes: 0 for the row ends and 1 for
    // the bytes. The empty buffers are still present in the page.
    EXPECT_EQ(counter, 2u);
    auto buffers = std::move(r->data).into_buffers();
    ASSERT_EQ(buffers.size(), 2u);
    EXPECT_EQ(u64s(buffers[0]), c.stored);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[1].data()), buffers[1].size()), c.bytes);
  }

  // A "none" compression passes the bytes through and is still recorded.
  uint32_t counter = 0;
  auto r = binary_encoder(CompressionConfig{CompressionScheme::None, std::nullopt})
               ->encode(*DataBlock::from_single_array(arrow::StringArray::from_strings({"x"})), arrow::utf8(), counter);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(text(r->encoding.binary().bytes()),
            "flat { bits_per_value: 8 buffer { buffer_index: 1 } compression { scheme: \"none\" } }");

  counter = 0;
  auto e = binary_encoder()->encode(fixed(std::vector<uint8_t>{1}), arrow::utf8(), counter);
  ASSERT_FALSE(e.has_value());
  EXPECT_NE(e.error().to_string().find("Expected variable width data block but got FixedWidth"), std::string::npos);
}

// Joins a plain encoder for the indices with the binary encoder for the distinct strings, so a
// dictionary page has three buffers: indices, item ends and item bytes.
std::unique_ptr<DictionaryEncoder> dictionary_encoder() {
  return std::make_unique<DictionaryEncoder>(std::make_unique<BasicEncoder>(std::make_unique<ValueEncoder>()),
                                             binary_encoder());
}

TEST(DictionaryEncoderTest, IndicesItemsAndBufferOrder) {
  auto strings = arrow::StringArray::from_optional({"a", std::nullopt, "b", "a", "b"});
  uint32_t counter = 0;
  auto r = dictionary_encoder()->encode(*DataBlock::from_single_array(strings), arrow::utf8(), counter);
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(counter, 3u);
  const auto& d = r->encoding.dictionary();
  // Index 0 is kept for null and is not counted here, which leaves "a" as 1 and "b" as 2.
  EXPECT_EQ(d.num_dictionary_items(), 2u);
  EXPECT_EQ(text(d.indices()), "nullable { no_nulls { values { flat { bits_per_value: 8 buffer { } } } } }");
  EXPECT_EQ(d.items().binary().indices().nullable().no_nulls().values().flat().buffer().buffer_index(), 1u);
  EXPECT_EQ(d.items().binary().bytes().flat().buffer().buffer_index(), 2u);
  auto buffers = std::move(r->data).into_buffers();
  ASSERT_EQ(buffers.size(), 3u);
  // Rows a, null, b, a, b map to 1, 0, 2, 1, 2, numbered by first appearance.
  EXPECT_EQ(std::vector<uint8_t>(buffers[0].bytes().begin(), buffers[0].bytes().end()),
            (std::vector<uint8_t>{1, 0, 2, 1, 2}));
  // These are the end positions of the two items in "ab"; the null slot has no entry among them.
  EXPECT_EQ(u64s(buffers[1]), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[2].data()), buffers[2].size()), "ab");

  // Only nulls: one null item.
  counter = 0;
  auto nulls = dictionary_encoder()->encode(
      *DataBlock::from_single_array(arrow::StringArray::from_optional({std::nullopt, std::nullopt})), arrow::utf8(),
      counter);
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_EQ(nulls->encoding.dictionary().num_dictionary_items(), 1u);

  // Too many distinct strings for 8-bit indices: a plain binary page instead.
  std::vector<std::string> many(300);
  // An 8-bit index has 256 values, so 300 distinct strings cannot be numbered.
  for (int i = 0; i < 300; ++i) many[i] = "s" + std::to_string(i);
  counter = 0;
  auto big = dictionary_encoder()->encode(*DataBlock::from_single_array(arrow::StringArray::from_strings(many)),
                                          arrow::utf8(), counter);
  ASSERT_TRUE(big.has_value()) << big.error();
  EXPECT_TRUE(big->encoding.has_binary());
  // A dictionary page would have taken three indices. Two means the fallback starts from the
  // untouched counter, so the page's indices have no gap.
  EXPECT_EQ(counter, 2u);

  counter = 0;
  // The block is fixed width as well, yet the message names LargeUtf8, which shows that the data
  // type is checked before the block.
  auto wrong = dictionary_encoder()->encode(fixed(std::vector<uint8_t>{1}), arrow::large_utf8(), counter);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_NE(wrong.error().to_string().find("DictionaryEncoder only supports string arrays but got LargeUtf8"),
            std::string::npos);
}

// Sets the dictionary threshold variable for one scope, or clears it when given null. The
// destructor clears it instead of putting an earlier value back, so guards must not be nested. The
// environment belongs to the whole process, so tests using this must not run in parallel threads.
struct EnvGuard {
  explicit EnvGuard(const char* v) {
    if (v) setenv("VIMRA_DICT_ENCODING_THRESHOLD", v, 1); else unsetenv("VIMRA_DICT_ENCODING_THRESHOLD");
  }
  ~EnvGuard() { unsetenv("VIMRA_DICT_ENCODING_THRESHOLD"); }
};

// Repeats a cycle of strings: with 100 rows and 99 distinct values, just the last row is a repeat.
// The number of distinct values must be above zero, and is reached only when there are at least
// that many rows.
arrow::ArrayRef distinct_strings(int rows, int distinct) {
  std::vector<std::string> v(rows);
  for (int i = 0; i < rows; ++i) v[i] = "value-" + std::to_string(i % distinct);
  return arrow::StringArray::from_strings(v);
}

TEST(ArrayStrategyTest, TreesByDebugText) {
  // Clears the variable so that the default threshold of 100 applies, which the row counts of 99
  // and 100 below rely on.
  EnvGuard env(nullptr);
  CoreArrayEncodingStrategy strategy(VimraFileVersion::V2_0);
  EXPECT_EQ(strategy.debug_string(), "CoreArrayEncodingStrategy { version: V2_0 }");
  const std::string basic = "BasicEncoder { values_encoder: ValueEncoder }";
  const std::string binary = "BinaryEncoder { indices_encoder: " + basic +
                             ", compression_config: None, buffer_compressor: None }";
  std::vector<float> f(768 * 2);
  auto fsl = *arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32()), 768,
                                                 arrow::Float32Array::from_vector(f), std::nullopt);
  // The string cases sit on both sides of the threshold of 100. With 99 rows a single repeated
  // value still stays binary, 100 rows with 99 distinct values get a dictionary, and 100 distinct
  // values do not. LargeUtf8 stays binary even with 200 equal rows, since DictionaryEncoder does
  // not accept that type.
  struct Case {
    arrow::ArrayRef array;
    // Scheme names are matched by case: "ZSTD" behaves as if no compression had been asked for. A
    // level that does not parse does not fail the field; it is recorded as None and the compressor
    // is built with level 0.
    arrow::Metadata md;
    std::string want;
  } cases[] = {
      {arrow::Int32Array::from_vector({1}), {}, basic},
      {fsl, {}, "BasicEncoder { values_encoder: FslEncoder { items_encoder: " + basic + ", dimension: 768 } }"},
      {distinct_strings(99, 1), {}, binary},
      {distinct_strings(100, 99), {}, "DictionaryEncoder { indices_encoder: " + basic + ", items_encoder: " + binary + " }"},
      {distinct_strings(100, 100), {}, binary},
      {arrow::LargeStringArray::from_strings(std::vector<std::string>(200, "x")), {}, binary},
      {distinct_strings(1, 1), {{"vimra-encoding:compression", "zstd"}, {"vimra-encoding:compression-level", "9"}},
       "BinaryEncoder { indices_encoder: " + basic +
           ", compression_config: Some(CompressionConfig { scheme: Zstd, level: Some(9) }), buffer_compressor: "
           "Some(ZstdBufferCompressor { compression_level: 9 }) }"},
      {distinct_strings(1, 1), {{"vimra-encoding:compression", "ZSTD"}}, binary},
      {distinct_strings(1, 1), {{"vimra-encoding:compression", "zstd"}, {"vimra-encoding:compression-level", "abc"}},
       "BinaryEncoder { indices_encoder: " + basic +
           ", compression_config: Some(CompressionConfig { scheme: Zstd, level: None }), buffer_compressor: "
           "Some(ZstdBufferCompressor { compression_level: 0 }) }"},
      // One sign only: "+-5" is no level.
      {distinct_strings(1, 1), {{"vimra-encoding:compression", "zstd"}, {"vimra-encoding:compression-level", "+-5"}},
       "BinaryEncoder { indices_encoder: " + basic +
           ", compression_config: Some(CompressionConfig { scheme: Zstd, level: None }), buffer_compressor: "
           "Some(ZstdBufferCompressor { compression_level: 0 }) }"},
      {distinct_strings(1, 1), {{"vimra-encoding:compression", "fsst"}}, "FsstArrayEncoder { inner_encoder: " + binary + " }"},
      {*arrow::FixedSizeBinaryArray::from_optional(2, {std::string_view("ab")}), {}, basic},
  };
  for (const auto& c : cases) {
    auto enc = strategy.create_array_encoder({c.array}, make_field("c", c.array->data_type(), c.md));
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ((*enc)->debug_string(), c.want) << c.array->data_type()->to_string();
  }
}

// Gives settings whose lookup answers for this one variable without touching the environment. Null
// stands for an unset variable. The lambda keeps the bare pointer, so the text must outlive the
// settings, as string literals do.
std::shared_ptr<const EncodingSettings> threshold_is(const char* value) {
  return std::make_shared<const EncodingSettings>(EncodingSettings{[value](const char* name) {
    return std::string_view(name) == "VIMRA_DICT_ENCODING_THRESHOLD" && value ? std::optional<std::string>(value)
                                                                              : std::nullopt;
  }});
}

TEST(ArrayStrategyTest, ThresholdFromTheSettings) {
  // A leading plus is accepted, so "+50" gives 50. A negative number or trailing characters make
  // the whole value invalid, and "-5" and "5x" fall back to the default of 100.
  struct Case {
    const char* value;
    uint64_t want;
  } cases[] = {{nullptr, 100}, {"+50", 50}, {"-5", 100}, {"5x", 100}, {"", 100}, {"300", 300}};
  for (const auto& c : cases) {
    EnvGuard env(c.value);
    // The variable changes on each pass, so from_process has to see the current environment and
    // may not keep the first value it read.
    EXPECT_EQ(EncodingSettings::from_process()->dict_encoding_threshold(), c.want) << (c.value ? c.value : "unset");
    EXPECT_EQ(threshold_is(c.value)->dict_encoding_threshold(), c.want) << (c.value ? c.value : "unset");
  }
  EnvGuard env("50");
  const auto& process = *EncodingSettings::from_process();
  // With a threshold of 50, 60 rows of 10 distinct values qualify. The 40 rows below fall short of
  // the threshold and are turned down although they hold a single distinct value.
  EXPECT_TRUE(should_dictionary_encode({distinct_strings(60, 10)}, process));
  EXPECT_FALSE(should_dictionary_encode({distinct_strings(40, 1)}, process));
  // A strategy given its own settings decides by them, whatever the environment says.
  const std::string dictionary = "DictionaryEncoder";
  // Returns the error text when no encoder could be made, so a failure shows up as a string that
  // does not start with the expected name.
  auto strategy_text = [&](const CoreArrayEncodingStrategy& s) {
    auto enc = s.create_array_encoder({distinct_strings(40, 1)}, make_field("s", arrow::utf8()));
    return enc ? (*enc)->debug_string() : enc.error().to_string();
  };
  // The same 40 rows are tried twice: under the environment's 50 they get no dictionary, and under
  // the strategy's own threshold of 10 they do. Calling rfind with position 0 returns 0 exactly
  // when the text starts with the name.
  EXPECT_NE(strategy_text(CoreArrayEncodingStrategy(VimraFileVersion::V2_0)).rfind(dictionary, 0), 0u);
  EXPECT_EQ(strategy_text(CoreArrayEncodingStrategy(VimraFileVersion::V2_0, threshold_is("10"))).rfind(dictionary, 0),
            0u);

  // V2_1: a string page with nulls keeps the binary encoder, one without gets fixed width.
  CoreArrayEncodingStrategy v21(VimraFileVersion::V2_1);
  auto with_nulls = arrow::StringArray::from_optional({"ab", std::nullopt, "cd"});
  auto r = v21.create_array_encoder({with_nulls}, make_field("s", arrow::utf8()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((*r)->debug_string().rfind("BinaryEncoder", 0), 0u) << (*r)->debug_string();
  auto without = arrow::StringArray::from_strings({"ab", "cd"});
  r = v21.create_array_encoder({without}, make_field("s", arrow::utf8()));
  ASSERT_TRUE(r.has_value());
  EXPECT_NE((*r)->debug_string().find("FixedSizeBinaryEncoder"), std::string::npos);
  uint32_t counter = 0;
  // Both strings are two bytes long, so no row ends are needed: the page has a single buffer of
  // 16-bit values and a byte width of 2.
  auto page = (*r)->encode(*DataBlock::from_single_array(without), arrow::utf8(), counter);
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(text(page->encoding),
            "nullable { no_nulls { values { fixed_size_binary { bytes { nullable { no_nulls { values { flat { "
            "bits_per_value: 16 buffer { } } } } } } byte_width: 2 } } } }");
}

TEST(EncodeTaskTest, PagesFromArrays) {
  auto strategy = std::make_shared<CoreArrayEncodingStrategy>(VimraFileVersion::V2_0);
  Field f = make_field("n", arrow::int32());
  // The three arrays join into one page of 10 + 0 + 5 = 15 rows. The empty one adds nothing, and
  // the values end up in a single buffer of 15 * 4 = 60 bytes.
  std::vector<arrow::ArrayRef> arrays = {arrow::Int32Array::from_vector(std::vector<int32_t>(10, 1)),
                                         arrow::Int32Array::from_vector({}),
                                         arrow::Int32Array::from_vector(std::vector<int32_t>(5, 2))};
  auto task = create_encode_task(arrays, f, strategy, 7);
  ASSERT_TRUE(task.has_value());
  auto page = task->get();
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_EQ(page->num_rows, 15u);
  // The task is not told where its rows start, so the page reports row 0, while the column index 7
  // is carried through.
  EXPECT_EQ(page->row_number, 0u);
  EXPECT_EQ(page->column_idx, 7u);
  ASSERT_EQ(page->data.size(), 1u);
  EXPECT_EQ(page->data[0].size(), 60u);
  EXPECT_EQ(page->description.v2_0_encoding().nullable().no_nulls().values().flat().buffer().buffer_index(), 0u);

  // The encoder's own error comes back as it is.
  struct Failing final : ArrayEncoder {
    std::string debug_string() const override { return "Failing"; }
    Result<EncodedArray> encode(DataBlock, const arrow::DataTypeRef&, uint32_t&) const override {
      return std::unexpected(VimraError::invalid_input("no"));
    }
  };
  // Creating the encoder succeeds here, so the failure arises in encode, while the task is
  // running.
  struct FailingStrategy final : ArrayEncodingStrategy {
    std::string debug_string() const override { return "FailingStrategy"; }
    Result<std::unique_ptr<ArrayEncoder>> create_array_encoder(const std::vector<arrow::ArrayRef>&,
                                                               const Field&) const override {
      return std::unique_ptr<ArrayEncoder>(std::make_unique<Failing>());
    }
  };
  auto bad = create_encode_task({arrow::Int32Array::from_vector({1})}, f, std::make_shared<FailingStrategy>(), 0);
  // The task is still created without error; the encoder's failure is delivered by get.
  ASSERT_TRUE(bad.has_value());
  auto err = bad->get();
  ASSERT_FALSE(err.has_value());
  EXPECT_EQ(err.error().kind(), VimraError::Kind::InvalidInput);

  // A work that throws is the runtime's failure.
  auto thrown = spawn_encode_task([]() -> Result<EncodedPage> { throw std::runtime_error("boom"); });
  // The exception does not escape from get. It comes back as an Internal error that keeps the
  // exception's text.
  auto t = thrown.get();
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error().kind(), VimraError::Kind::Internal);
  EXPECT_NE(t.error().to_string().find("boom"), std::string::npos);
}

TEST(FieldStrategyTest, ColumnIndexesAndEncoderChoice) {
  auto strategy = CoreFieldEncodingStrategy::for_v2_0();
  EXPECT_EQ(strategy.debug_string(),
            "CoreFieldEncodingStrategy { array_encoding_strategy: CoreArrayEncodingStrategy { version: V2_0 }, "
            "version: V2_0 }");
  EncodingOptions options;
  // Both fields draw from this one sequence, so column numbers continue from the first field into
  // the second: 0 for the integer, then 1 to 3 for the struct.
  ColumnIndexSequence seq;
  auto st = arrow::struct_({arrow::field("x", arrow::int8()), arrow::field("y", arrow::float32())});
  Field a = make_field("a", arrow::int32());
  Field c = make_field("c", st);
  auto ea = create_field_encoder(strategy, a, seq, options);
  auto ec = create_field_encoder(strategy, c, seq, options);
  ASSERT_TRUE(ea.has_value() && ec.has_value());
  EXPECT_EQ((*ea)->num_columns(), 1u);
  // A struct takes one column for itself and one for each child, here 1 + 2.
  EXPECT_EQ((*ec)->num_columns(), 3u);
  std::vector<uint32_t> cols;
  for (auto [id, col] : seq.mapping) cols.push_back(col);
  EXPECT_EQ(cols, (std::vector<uint32_t>{0, 1, 2, 3}));

  ColumnIndexSequence one;
  // The packed flag stores the whole struct in one column in place of one for itself and one per
  // child.
  auto packed = create_field_encoder(strategy, make_field("p", st, {{"packed", "true"}}), one, options);
  ASSERT_TRUE(packed.has_value());
  EXPECT_EQ((*packed)->num_columns(), 1u);
  // Neither "false" under the first key nor "1" under the second turns packing on, so the struct
  // is laid out as three columns again.
  auto not_packed = create_field_encoder(
      strategy, make_field("p", st, {{"packed", "false"}, {"vimra-encoding:packed", "1"}}), one, options);
  ASSERT_TRUE(not_packed.has_value());
  EXPECT_EQ((*not_packed)->num_columns(), 3u);

  ColumnIndexSequence dict;
  // A dictionary-typed field is one column and takes one index; its indices and values are not
  // numbered apart.
  auto d = create_field_encoder(strategy, make_field("d", arrow::dictionary(arrow::int32(), arrow::utf8())), dict,
                                options);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ((*d)->num_columns(), 1u);
  EXPECT_EQ(dict.mapping.size(), 1u);

  EncodingOptions zero;
  // A page limit of zero is turned down when the encoder is created, before any array is given to
  // it.
  zero.max_page_bytes = 0;
  auto z = create_field_encoder(strategy, a, one, zero);
  ASSERT_FALSE(z.has_value());
  EXPECT_EQ(z.error().kind(), VimraError::Kind::InvalidInput);
}

// A format 2.0 struct column has no validity of its own: null rows are refused, not read back
// as rows of their children's values.
TEST(FieldStrategyTest, StructColumnsRefuseNullRows) {
  auto strategy = CoreFieldEncodingStrategy::for_v2_0();
  auto fields = arrow::Fields{arrow::field("x", arrow::int64(), true)};
  static constexpr bool kValid[] = {true, false, true};
  // The middle row is null in the struct alone; the child holds plain values 1, 2, 3 and has no
  // nulls. The check must therefore look at the struct's own validity, and it reports 1 of 3 rows.
  auto with_nulls = *arrow::StructArray::try_new(fields, {arrow::Int64Array::from_vector({1, 2, 3})},
                                                 arrow::NullBuffer::from_bits(arrow::BooleanBuffer::from_bools(kValid)));
  auto without = *arrow::StructArray::try_new(fields, {arrow::Int64Array::from_vector({1, 2, 3})}, std::nullopt);
  ColumnIndexSequence seq;
  auto enc = create_field_encoder(strategy, make_field("s", arrow::struct_(fields)), seq, EncodingOptions{});
  ASSERT_TRUE(enc.has_value());
  OutOfLineBuffers ext(0, 64);
  // The same encoder takes the batch without nulls first, which shows that the refusal depends on
  // the data and not on the struct type.
  EXPECT_TRUE((*enc)->maybe_encode(without, ext, RepDefBuilder{}, 0, 3).has_value());
  auto refused = (*enc)->maybe_encode(with_nulls, ext, RepDefBuilder{}, 3, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(refused.error().to_string().find("Format 2.0 cannot store null struct rows (1 of 3 rows are null)"),
            std::string::npos)
      << refused.error();
}

// Waits for the tasks in order and collects their row counts. A failed page adds 0, so the later
// counts keep their positions in the comparison.
std::vector<uint64_t> page_rows(std::vector<EncodeTask> tasks) {
  std::vector<uint64_t> out;
  for (auto& t : tasks) {
    auto p = t.get();
    EXPECT_TRUE(p.has_value()) << p.error();
    out.push_back(p ? p->num_rows : 0);
  }
  return out;
}

TEST(FieldStrategyTest, SplitsBatchesIntoPages) {
  auto strategy = std::make_shared<CoreArrayEncodingStrategy>(VimraFileVersion::V2_0);
  auto ten = arrow::Int64Array::from_vector(std::vector<int64_t>(10, 3));
  // Page limits are set as fractions of the measured size, so the cases hold whatever memory_size
  // counts besides the values.
  const uint64_t mem = static_cast<uint64_t>(ten->memory_size());
  struct Case {
    arrow::ArrayRef array;
    uint64_t max_page_bytes;
    // For the first case, 2.5 pages round up to 3, and 10 rows over 3 pages round up to 4 per
    // page, leaving 4, 4 and 2. A page has at least one row, so the two-row slice gives two pages
    // despite its tiny limit. An array that just fits the limit is not split.
    std::vector<uint64_t> want;
  } cases[] = {
      {ten, mem * 2 / 5, {4, 4, 2}},  // 2.5 times the page size
      {ten->slice(0, 2), mem / 10, {1, 1}},
      {ten, mem, {10}},
  };
  for (const auto& c : cases) {
    EncodingOptions o;
    o.max_page_bytes = c.max_page_bytes;
    PrimitiveFieldEncoder enc(make_field("n", arrow::int64()), o, strategy, 0);
    auto tasks = enc.split_into_pages({c.array});
    ASSERT_TRUE(tasks.has_value());
    EXPECT_EQ(page_rows(std::move(*tasks)), c.want);
  }

  EncodingOptions o;
  PrimitiveFieldEncoder enc(make_field("n", arrow::int64()), o, strategy, 0);
  OutOfLineBuffers ext(0, 64);
  for (int i = 0; i < 3; ++i) {
    // With default options these small arrays stay below the cache limit, so maybe_encode keeps
    // them and returns no tasks. The row number moves on by 10 for each batch.
    auto t = enc.maybe_encode(ten, ext, RepDefBuilder{}, static_cast<uint64_t>(i) * 10, 10);
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(t->empty());
  }
  // Flushing turns the three cached arrays into one page of 30 rows and empties the cache, which
  // is why the second flush returns nothing.
  auto flushed = enc.flush(ext);
  ASSERT_TRUE(flushed.has_value());
  EXPECT_EQ(page_rows(std::move(*flushed)), (std::vector<uint64_t>{30}));
  auto again = enc.flush(ext);
  EXPECT_TRUE(again->empty());
  // Called after the last flush, when no rows are waiting. It yields the description of the one
  // column this encoder writes.
  auto cols = enc.finish(ext).get();
  ASSERT_TRUE(cols.has_value() && cols->has_value());
  ASSERT_EQ((*cols)->size(), 1u);
  EXPECT_TRUE((**cols)[0].encoding.has_values());
}

// Utf8 arrays whose joined offsets would pass 2^31 - 1 become one page each. The values
// lie in an untouched mapping, so no memory is used.
TEST(FieldStrategyTest, OversizedStringBatchesSplitPerArray) {
  // 1100 MiB is 1,153,433,600 bytes, which fits a 32-bit offset. Two of them make 2,306,867,200,
  // past the limit of 2,147,483,647.
  const int64_t len = int64_t{1100} << 20;
  void* p = mmap(nullptr, static_cast<size_t>(len), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(p, MAP_FAILED);
  // The mapping is released when the last owner goes away, so it stays valid for as long as an
  // array or a running task holds the buffer.
  auto owner = std::shared_ptr<const void>(p, [len](const void* q) { munmap(const_cast<void*>(q), len); });
  arrow::ArrayData d;
  d.type = arrow::binary();
  d.length = 1;
  // Offsets 0 and len describe a single value that spans the whole mapping.
  d.buffers = {arrow::Buffer::from_values<int32_t>(std::vector<int32_t>{0, static_cast<int32_t>(len)}),
               arrow::Buffer::from_foreign(p, len, owner)};
  auto a = arrow::make_array(d);
  EncodingOptions o;
  PrimitiveFieldEncoder enc(make_field("b", arrow::binary()), o,
                            std::make_shared<CoreArrayEncodingStrategy>(VimraFileVersion::V2_0), 0);
  // Passing the same array twice reaches the overflowing total with one mapping. The split must
  // follow array borders, since neither array needs splitting for its offsets.
  auto tasks = enc.split_into_pages({a, a});
  ASSERT_TRUE(tasks.has_value());
  EXPECT_EQ(tasks->size(), 2u);
  // The pages are encoded on the CPU pool as soon as they are split; each is awaited here,
  // so no encode outlives the test (one still running at exit tore down the process).
  for (auto& t : *tasks) {
    auto page = t.get();
    ASSERT_TRUE(page.has_value()) << page.error().to_string();
    EXPECT_EQ(page->num_rows, 1u);
  }
}

TEST(FieldStrategyTest, OutOfLineBufferPositions) {
  // Positions start at 1024 and are aligned to 64. The first buffer is returned at 1024, and its 3
  // bytes are padded up to 1088; the second is 128 bytes, already a multiple of 64, so the next
  // position is 1088 + 128 = 1216.
  OutOfLineBuffers ext(1024, 64);
  EXPECT_EQ(ext.add_buffer(VimraBuffer::owned({1, 2, 3})), 1024u);
  EXPECT_EQ(ext.position, 1088u);
  EXPECT_EQ(ext.add_buffer(VimraBuffer::owned(std::vector<uint8_t>(128))), 1088u);
  EXPECT_EQ(ext.position, 1216u);
  // Column numbers follow the order of the calls and not the field ids, so id 9 gets column 0 and
  // id 4 gets column 1.
  ColumnIndexSequence seq;
  EXPECT_EQ(seq.next_column_index(9), 0u);
  EXPECT_EQ(seq.next_column_index(4), 1u);
  EXPECT_EQ(seq.mapping, (std::vector<std::pair<uint32_t, uint32_t>>{{9, 0}, {4, 1}}));
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

// Pins the two spellings of a version: the debug name, which also appears in the strategies' debug
// text, and the display form.
TEST(VersionTest, OrderedWithDebugNamesAndDisplay) {
  struct Case {
    VimraFileVersion v;
    const char* debug;
    const char* display;
    bool v21;
  } cases[] = {{VimraFileVersion::Legacy, "Legacy", "0.1", false},
               {VimraFileVersion::V2_0, "V2_0", "2.0", false},
               {VimraFileVersion::Stable, "Stable", "stable", false},
               {VimraFileVersion::V2_1, "V2_1", "2.1", true},
               {VimraFileVersion::Next, "Next", "next", true}};
  for (const auto& c : cases) {
    EXPECT_EQ(version_debug_name(c.v), c.debug);
    EXPECT_EQ(version_display(c.v), c.display);
    EXPECT_EQ(is_v2_1_or_later(c.v), c.v21) << c.debug;
  }
  // The order of the enum values carries meaning: Stable sorts before V2_1 and so is not treated
  // as 2.1 or later, while Next is.
  EXPECT_LT(VimraFileVersion::Stable, VimraFileVersion::V2_1);
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

TEST(AccumulationQueueTest, BuffersUntilTheBudgetAndCopiesUnlessAskedNotTo) {
  auto a = arrow::Int64Array::from_vector(std::vector<int64_t>(16, 1));
  const uint64_t size = AccumulationQueue::memory_size_of(*a);
  for (bool keep : {false, true}) {
    // The budget is exactly two arrays. Reaching it is not enough to release a batch: the first
    // two inserts are held back, and the third, which goes over, returns all three.
    AccumulationQueue q(size * 2, 3, keep);
    EXPECT_FALSE(q.insert(a, 10, 16).has_value());
    EXPECT_FALSE(q.insert(a, 26, 16).has_value());
    auto batch = q.insert(a, 42, 16);
    ASSERT_TRUE(batch.has_value());
    ASSERT_EQ(batch->arrays.size(), 3u);
    // The batch takes its row number from the first insert, 10, and adds up the rows, 3 * 16 = 48.
    EXPECT_EQ(batch->row_number, 10u);
    EXPECT_EQ(batch->num_rows, 48u);
    // Kept arrays share the caller's memory; copies free it.
    EXPECT_EQ(batch->arrays[0]->data().buffers[0].data() == a->data().buffers[0].data(), keep);
    EXPECT_TRUE(batch->arrays[0]->equals(*a));
    // Handing out the batch also empties the queue, so nothing is left to flush and no row is
    // returned twice.
    EXPECT_FALSE(q.flush().has_value());
  }
}

// A cached slice is copied from its rows alone: slices of one large batch, each cached by a
// writer of its own, do not each keep a copy of the whole batch.
TEST(AccumulationQueueTest, ACopiedSliceHoldsOnlyItsRows) {
  auto whole = arrow::Int64Array::from_vector(std::vector<int64_t>(100'000, 5));
  auto slice = whole->slice(60'000, 4);
  // The largest possible budget keeps insert from releasing a batch, so the copy is examined after
  // an explicit flush.
  AccumulationQueue q(UINT64_MAX, 0, false);
  EXPECT_FALSE(q.insert(slice, 0, 4).has_value());
  auto batch = q.flush();
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->arrays.size(), 1u);
  EXPECT_TRUE(batch->arrays[0]->equals(*slice));
  // Four rows need 32 bytes against 800,000 for the whole batch. The bound leaves room for padding
  // and bookkeeping but not for a copy of the full buffer.
  EXPECT_LT(batch->arrays[0]->memory_size(), 1024);
}

}  // namespace
}  // namespace vimra::encoding

namespace vimra::encoding {
namespace {

TEST(ArrayStrategyTest, Version21Choices) {
  EnvGuard env(nullptr);
  CoreArrayEncodingStrategy v21(VimraFileVersion::V2_1);
  std::vector<int64_t> small(50);
  // The largest value is 49 * 20 = 980, which is below 1024 and therefore needs 10 bits, the width
  // expected below.
  for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<int64_t>(i * 20);  // all below 1000
  std::vector<std::string> big;
  size_t bytes = 0;
  for (int i = 0; bytes < 5 * 1024 * 1024; ++i) {
    // The row number makes each string distinct, which rules out a dictionary, and the 0 to 39
    // extra characters vary the lengths, which rules out the fixed-width encoder.
    big.push_back("row " + std::to_string(i) + std::string(static_cast<size_t>(i % 40), 'x'));
    bytes += big.back().size();
  }
  struct Case {
    arrow::ArrayRef array;
    // Compared with the start of the debug text. The comma after the bit width closes the number,
    // so 10 cannot match a longer one such as 100.
    std::string prefix;
  } cases[] = {
      {arrow::Int64Array::from_vector(small), "BitpackedForNonNegArrayEncoder { compressed_bit_width: 10,"},
      {arrow::StringArray::from_strings(big), "FsstArrayEncoder"},
      {arrow::LargeStringArray::from_strings(big), "BinaryEncoder"},
      {arrow::StringArray::from_strings({"ab", ""}), "BinaryEncoder"},
  };
  for (const auto& c : cases) {
    auto enc = v21.create_array_encoder({c.array}, make_field("c", c.array->data_type()));
    ASSERT_TRUE(enc.has_value()) << enc.error();
    EXPECT_EQ((*enc)->debug_string().rfind(c.prefix, 0), 0u) << (*enc)->debug_string();
  }
}

}  // namespace
}  // namespace vimra::encoding
