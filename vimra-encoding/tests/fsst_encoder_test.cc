/*
 * Checks FSST compression of string pages through the encoder that field metadata selects, and
 * through the block function called directly. A large page is encoded, then rebuilt by hand from
 * its stored indices, bytes and symbol table, nulls included. Small pages must keep their bytes
 * under a table marked as uncompressed, while all-null pages and 64-bit offsets must come out as
 * plain binary. The block function, by contrast, does accept 64-bit offsets and refuses a nullable
 * block.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "fsst/fsst.h"
#include "platform/arrow/binary_array.h"
#include "vimra-encoding/v2_0/array_encoder.h"

namespace vimra::encoding {
namespace {

// The metadata on the field is what asks for fsst. The strategy sees just a one-row null array
// here; the page itself is given later to encode.
std::unique_ptr<ArrayEncoder> fsst_for(const arrow::DataTypeRef& type) {
  CoreArrayEncodingStrategy s(VimraFileVersion::V2_0);
  auto f = Field::try_from_arrow(*arrow::field("s", type, true, {{"vimra-encoding:compression", "fsst"}}));
  auto enc = s.create_array_encoder({arrow::new_null_array(type, 1)}, *f);
  EXPECT_TRUE(enc.has_value());
  return std::move(*enc);
}

// With nulls, rows 3, 10, 17 and so on stay empty. The shared phrase around a small number repeats
// in each row and gives the symbol table something to win.
std::vector<std::optional<std::string>> words(size_t n, bool with_nulls) {
  std::vector<std::optional<std::string>> v(n);
  for (size_t i = 0; i < n; ++i) {
    if (with_nulls && i % 7 == 3) continue;
    v[i] = "the quick brown fox " + std::to_string(i % 97) + " jumps over the lazy dog";
  }
  return v;
}

// The views point into v, which has to stay alive while the array is built.
arrow::ArrayRef utf8(const std::vector<std::optional<std::string>>& v) {
  std::vector<std::optional<std::string_view>> views(v.begin(), v.end());
  return arrow::StringArray::from_optional(views);
}

TEST(FsstEncoderTest, CompressesLargePagesAndKeepsNulls) {
  EXPECT_EQ(fsst_for(arrow::utf8())->debug_string(),
            "FsstArrayEncoder { inner_encoder: BinaryEncoder { indices_encoder: BasicEncoder { values_encoder: "
            "ValueEncoder }, compression_config: None, buffer_compressor: None } }");
  // 3429 rows are non-null with at least 45 bytes each, over 150,000 in all and far above the
  // 32768 bytes at which compression starts.
  auto rows = words(4000, true);
  auto array = utf8(rows);
  uint32_t counter = 0;
  auto r = fsst_for(arrow::utf8())->encode(*DataBlock::from_single_array(array), arrow::utf8(), counter);
  ASSERT_TRUE(r.has_value()) << r.error();
  // One number for the indices and one for the bytes; the symbol table travels inside the encoding
  // and takes none.
  EXPECT_EQ(counter, 2u);
  const auto& f = r->encoding.fsst();
  ASSERT_EQ(f.symbol_table().size(), fsst::FSST_SYMBOL_TABLE_SIZE);
  EXPECT_EQ((static_cast<uint8_t>(f.symbol_table()[3]) & 1), 1);  // compressed flag
  EXPECT_TRUE(f.binary().has_binary());
  const uint64_t null_adjustment = f.binary().binary().null_adjustment();
  auto buffers = std::move(r->data).into_buffers();
  ASSERT_EQ(buffers.size(), 2u);
  // Back from the stored indices and the symbol table, row by row.
  std::vector<uint64_t> idx(buffers[0].size() / 8);
  std::memcpy(idx.data(), buffers[0].data(), buffers[0].size());
  // The stored indices are end offsets, one per row, so the leading 0 has to be added to get rows
  // + 1 offsets.
  std::vector<int64_t> offsets{0};
  // A null row is stored as its end offset plus null_adjustment. Because the adjustment is larger
  // than any real offset, the comparison is unambiguous: with 3 bytes of text and an adjustment of
  // 4, a stored 7 is a null ending at 3.
  for (auto i : idx) offsets.push_back(static_cast<int64_t>(i >= null_adjustment ? i - null_adjustment : i));
  std::vector<uint8_t> out(3 * buffers[1].size() + 16);
  std::vector<int64_t> out_offsets(offsets.size());
  auto table = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.symbol_table().data()),
                                        f.symbol_table().size());
  ASSERT_TRUE(fsst::fsst_decompress(table, buffers[1].bytes(), offsets, out, out_offsets).has_value());
  for (size_t i = 0; i < rows.size(); ++i) {
    const bool is_null = idx[i] >= null_adjustment;
    ASSERT_EQ(is_null, !rows[i].has_value()) << i;
    std::string got(reinterpret_cast<const char*>(out.data()) + out_offsets[i],
                    static_cast<size_t>(out_offsets[i + 1] - out_offsets[i]));
    // A null row adds no bytes, so it must decompress to the empty string.
    EXPECT_EQ(got, rows[i].value_or("")) << i;
  }
}

TEST(FsstEncoderTest, SmallPagesAllNullPagesAndLargeOffsets) {
  // Below 32768 bytes the strings pass unchanged under a table with the flag clear.
  auto small = arrow::StringArray::from_strings({"abc", "de"});
  uint32_t counter = 0;
  auto r = fsst_for(arrow::utf8())->encode(*DataBlock::from_single_array(small), arrow::utf8(), counter);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ((static_cast<uint8_t>(r->encoding.fsst().symbol_table()[3]) & 1), 0);
  auto buffers = std::move(r->data).into_buffers();
  // Five bytes, the two strings end to end, show that the text was passed through as it was.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(buffers[1].data()), buffers[1].size()), "abcde");

  // An all-null page and 64-bit offsets have nothing to compress: a plain binary page.
  struct Case {
    arrow::ArrayRef array;
  } cases[] = {{arrow::StringArray::from_optional({std::nullopt, std::nullopt})},
               {arrow::LargeStringArray::from_strings({"large", "strings"})}};
  for (const auto& c : cases) {
    // The encoder counts on from the value it is given, so the expected 2 holds for each case just
    // when the counter starts from 0.
    counter = 0;
    auto p = fsst_for(c.array->data_type())
                 ->encode(*DataBlock::from_single_array(c.array), c.array->data_type(), counter);
    ASSERT_TRUE(p.has_value()) << p.error();
    EXPECT_TRUE(p->encoding.has_binary()) << p->encoding.ShortDebugString();
    EXPECT_EQ(counter, 2u);
  }
}

TEST(FsstEncoderTest, CompressBlockKeepsTheOffsetWidthAndRefusesOtherBlocks) {
  auto rows = words(3000, false);
  std::vector<std::string> strings;
  for (auto& r : rows) strings.push_back(*r);
  auto large = arrow::LargeStringArray::from_strings(strings);
  auto c = fsst_compress_block(*DataBlock::from_single_array(large));
  ASSERT_TRUE(c.has_value()) << c.error();
  EXPECT_EQ(c->data.bits_per_offset, 64);
  // 3001 offsets of 8 bytes: the compressed block has one more offset than rows, as its input has.
  EXPECT_EQ(c->data.offsets.size(), (strings.size() + 1) * 8);
  EXPECT_LT(c->data.data.size(), static_cast<size_t>(large->data().buffers[1].size()));

  // One null is enough to make this a Nullable block, and the function takes the strings without
  // that wrapper. The message must name the type it was given.
  auto nullable = DataBlock::from_single_array(arrow::StringArray::from_optional({"a", std::nullopt}));
  auto e = fsst_compress_block(std::move(*nullable));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(e.error().to_string().find("Cannot compress a data block of type Nullable with FsstEncoder"),
            std::string::npos);

  ::vimra::encodings21::CompressiveEncoding inner;
  // Touching the accessor selects the variable member even though the message stays empty, and
  // has_variable below depends on that.
  inner.mutable_variable();
  auto enc = make_fsst_compressive_encoding(inner, std::vector<uint8_t>{1, 2, 3});
  EXPECT_EQ(enc.fsst().symbol_table(), std::string("\x01\x02\x03"));
  EXPECT_TRUE(enc.fsst().values().has_variable());
}

}  // namespace
}  // namespace vimra::encoding
