/*
 * Encodes Arrow arrays into pages through encode_structural_primitive and checks which layout is
 * chosen, which buffers the page has and what bytes they hold. encode() drives flat columns and
 * list_page() single-level lists; both derive the level input from the array and hand it over with
 * the values. The tests then inspect the page description and raw buffers, or take mini-block
 * chunks apart with read_chunks(). check_repetition_index() and decode_values() build on that
 * reader, so a change to the chunk format has to be mirrored there first. The last test covers
 * input that the encoder must refuse.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <random>

#include "platform/arrow/binary_array.h"
#include "platform/arrow/boolean_array.h"
#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "platform/arrow/struct_array.h"
#include "vimra-encoding/compression/compression.h"
#include "vimra-encoding/structural/control_word.h"
#include "vimra-encoding/structural/page_encoder.h"

namespace vimra::encoding {
namespace {

const FileOrigin kPage("page.vimra");

namespace pb21 = ::vimra::encodings21;

// The lookup owns a copy of the map, so it stays usable after the argument is gone. A name absent
// from the map reads as unset, whatever the process environment holds.
EncodingSettings env_of(std::map<std::string, std::string> vars) {
  return EncodingSettings{[vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  }};
}

struct Page {
  Result<EncodedPage> page;
  // Dereferences the result unchecked, so a test has to assert page.has_value() before calling
  // this.
  const pb21::PageLayout& layout() const { return page->description.structural(); }
};

// One flat page of `arrays` under leaf field `name`, as a primitive encoder would flush it.
Page encode(std::vector<arrow::ArrayRef> arrays, arrow::Metadata field_metadata = {},
            arrow::Metadata top_metadata = {}, const EncodingSettings& settings = env_of({})) {
  // The field type is taken from the first array, so the vector must not be empty. The name "col"
  // turns up again in the error text that ChoosesPageKinds looks for.
  auto field = *Field::try_from_arrow(*arrow::field("col", arrays[0]->data_type(), true, std::move(field_metadata)));
  std::vector<RepDefBuilder> repdefs;
  uint64_t rows = 0;
  for (const auto& a : arrays) {
    // One builder per array, in the same order, because levels and values are handed over as
    // parallel vectors. A flat column has a single layer, the item validity, and no offsets to
    // add.
    RepDefBuilder b;
    if (a->nulls()) {
      b.add_validity_bitmap(*a->nulls());
    } else {
      b.add_no_null(static_cast<uint64_t>(a->length()));
    }
    repdefs.push_back(std::move(b));
    rows += static_cast<uint64_t>(a->length());
  }
  // The literals 7 and 3 are the row number and the column index; the flat mini-block test expects
  // to find both in the page.
  return Page{encode_structural_primitive(std::move(arrays), std::move(repdefs), field,
                                          std::make_shared<DefaultCompressionStrategy>(),
                                          std::make_shared<const arrow::Metadata>(std::move(top_metadata)), 7, rows,
                                          3, settings)};
}

// Value i is the decimal text of i % distinct, padded with dots to len, which gives min(n,
// distinct) different values: strings(100, 20) runs from "0......." to "19......" five times.
// Padding cannot make two numbers collide, as "1......." and "10......" show, and max() keeps a
// number longer than len from being cut.
arrow::ArrayRef strings(size_t n, size_t distinct, size_t len = 8) {
  std::vector<std::string> v(n);
  for (size_t i = 0; i < n; ++i) {
    v[i] = std::to_string(i % distinct);
    v[i].resize(std::max(len, v[i].size()), '.');
  }
  std::vector<std::string_view> views(v.begin(), v.end());
  return arrow::StringArray::from_vector(views);
}

// A row takes dim * 4 bytes: 32 floats make 128 bytes and 768 make 3072, on either side of the
// size at which the layout choice changes.
arrow::ArrayRef floats_fsl(size_t rows, int32_t dim) {
  std::vector<float> v(rows * static_cast<size_t>(dim));
  for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<float>(i) * 0.5f;
  return *arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(std::move(v)), dim);
}

// true marks a valid slot and false a null one, as in Arrow's validity bitmaps.
arrow::NullBuffer nulls_of(const std::vector<bool>& valid) {
  arrow::BooleanBufferBuilder bb;
  for (bool v : valid) bb.append(v);
  return arrow::NullBuffer(bb.finish());
}

// In the page description a dictionary page is a mini-block layout that carries a dictionary. It
// gets its own value here so that the tests can tell the two choices apart.
enum class Kind { MiniBlock, Dictionary, FullZip, AllNull };

// AllNull is the fallback for whatever is neither mini-block nor full-zip, so a new layout would
// be reported as AllNull until it gets a branch here.
Kind kind_of(const pb21::PageLayout& l) {
  if (l.has_mini_block_layout()) {
    return l.mini_block_layout().has_dictionary() ? Kind::Dictionary : Kind::MiniBlock;
  }
  return l.has_full_zip_layout() ? Kind::FullZip : Kind::AllNull;
}

TEST(StructuralPageEncoder, ChoosesPageKinds) {
  std::vector<int32_t> ints(5000);
  for (size_t i = 0; i < ints.size(); ++i) ints[i] = static_cast<int32_t>(i * 7919 % 100003);
  // Only the lowest of the 16 bytes of each decimal varies, so 100 values have 10 distinct ones,
  // well below the limit of 100 / 2.
  auto decimals = [] {
    arrow::ArrayData d;
    d.type = arrow::decimal128(38, 0);
    d.length = 100;
    std::vector<uint8_t> bytes(100 * 16, 0);
    for (size_t i = 0; i < 100; ++i) bytes[i * 16] = static_cast<uint8_t>(i % 10);
    d.buffers.push_back(arrow::Buffer::from_vector(std::move(bytes)));
    return arrow::make_array(std::move(d));
  }();
  struct Case {
    std::string name;
    arrow::ArrayRef array;
    arrow::Metadata field_md, top_md;
    // Numbers in these variables are parsed strictly. "+50" is accepted, so 60 values pass the
    // size check; "-5" and "5 " are rejected and leave the default of 100 in force, which 60
    // values miss.
    std::map<std::string, std::string> env;
    Kind want;
  };
  // The cases pass this key in top_md, the dictionary divisor in field_md. Its value is matched
  // without regard to case, and it overrides the size rule but not the dictionary choice: 200
  // strings with 3 distinct values stay a dictionary page even under "fullzip".
  const std::string struct_key = kStructuralEncodingKey;
  // By default a dictionary needs at least 100 values and fewer distinct ones than values / 2, so
  // 99 values fail on size alone. A divisor of 100 lowers the limit to 100 / 100 = 1, too low for
  // 20 distinct values. The malformed key "abc" yields the default divisor 2 and not the one from
  // the environment, otherwise that page would be MiniBlock. With 1000 values the limit is 500,
  // but a maximum cardinality of 10 still rules out 20 distinct values.
  const std::vector<Case> cases{
      {"99 values, 2 distinct", strings(99, 2), {}, {}, {}, Kind::MiniBlock},
      {"100 values, 20 distinct", strings(100, 20), {}, {}, {}, Kind::Dictionary},
      {"100 values, 80 distinct", strings(100, 80), {}, {}, {}, Kind::MiniBlock},
      // The cardinality must be below the threshold (100 / 2): equal is not enough.
      {"100 values, 49 distinct", strings(100, 49), {}, {}, {}, Kind::Dictionary},
      {"100 values, 50 distinct", strings(100, 50), {}, {}, {}, Kind::MiniBlock},
      {"too small +50", strings(60, 5), {}, {}, {{"VIMRA_ENCODING_DICT_TOO_SMALL", "+50"}}, Kind::Dictionary},
      {"too small -5", strings(60, 5), {}, {}, {{"VIMRA_ENCODING_DICT_TOO_SMALL", "-5"}}, Kind::MiniBlock},
      {"too small '5 '", strings(60, 5), {}, {}, {{"VIMRA_ENCODING_DICT_TOO_SMALL", "5 "}}, Kind::MiniBlock},
      {"too small empty", strings(60, 5), {}, {}, {{"VIMRA_ENCODING_DICT_TOO_SMALL", ""}}, Kind::MiniBlock},
      {"bad divisor key ignores env", strings(100, 20), {{kDictDivisorKey, "abc"}}, {},
       {{"VIMRA_ENCODING_DICT_DIVISOR", "100"}}, Kind::Dictionary},
      {"divisor env 100", strings(100, 20), {}, {}, {{"VIMRA_ENCODING_DICT_DIVISOR", "100"}}, Kind::MiniBlock},
      {"divisor 0", strings(100, 2), {{kDictDivisorKey, "0"}}, {}, {}, Kind::MiniBlock},
      {"max cardinality", strings(1000, 20), {}, {}, {{"VIMRA_ENCODING_DICT_MAX_CARDINALITY", "10"}},
       Kind::MiniBlock},
      {"nullable strings", [] {
         std::vector<std::optional<std::string_view>> v(300);
         // Every fourth slot stays null, 75 of 300, and the rest use two words: nulls must not
         // keep a column from getting a dictionary.
         for (size_t i = 0; i < v.size(); ++i) {
           if (i % 4) v[i] = i % 3 ? "left" : "right";
         }
         return arrow::ArrayRef(arrow::StringArray::from_optional(v));
       }(), {}, {}, {}, Kind::Dictionary},
      {"nullable 768 floats", [] {
         auto fsl = floats_fsl(4, 768);
         auto d = fsl->data();
         // The nulls belong to the list and not to its floats, so row 1 is null as a whole.
         d.nulls = nulls_of({true, false, true, true});
         return arrow::make_array(std::move(d));
       }(), {}, {}, {}, Kind::FullZip},
      {"int32 never", arrow::Int32Array::from_vector(std::vector<int32_t>(500, 1)), {}, {}, {}, Kind::MiniBlock},
      {"decimal128", decimals, {}, {}, {}, Kind::Dictionary},
      {"255-byte strings", strings(3, 3, 255), {}, {}, {}, Kind::MiniBlock},
      {"256-byte strings", strings(3, 3, 256), {}, {}, {}, Kind::FullZip},
      {"768 floats", floats_fsl(4, 768), {}, {}, {}, Kind::FullZip},
      {"32 floats", floats_fsl(4, 32), {}, {}, {}, Kind::MiniBlock},
      {"booleans", arrow::BooleanArray::from_vector({true, false, true}), {}, {}, {}, Kind::MiniBlock},
      {"MiniBlock forces", strings(3, 3, 300), {}, {{struct_key, "MiniBlock"}}, {}, Kind::MiniBlock},
      {"FULLZIP forces", arrow::Int32Array::from_vector(std::move(ints)), {}, {{struct_key, "FULLZIP"}}, {},
       Kind::FullZip},
      {"dictionary before the key", strings(200, 3), {}, {{struct_key, "fullzip"}}, {}, Kind::Dictionary},
  };
  for (const auto& c : cases) {
    auto p = encode({c.array}, c.field_md, c.top_md, env_of(c.env));
    ASSERT_TRUE(p.page.has_value()) << c.name << ": " << p.page.error().to_string();
    EXPECT_EQ(kind_of(p.layout()), c.want) << c.name;
  }
  // An unknown value must be an error instead of falling back to the size rule, and the message
  // has to name both the field and the key so that the setting can be found.
  auto bad = encode({arrow::Int32Array::from_vector({1})}, {}, {{struct_key, "zip"}});
  ASSERT_FALSE(bad.page.has_value());
  EXPECT_EQ(bad.page.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(bad.page.error().to_string().find("Cannot determine structural encoding for field col.  This typically "
                                              "indicates an invalid value of the field metadata key "
                                              "vimra-encoding:structural-encoding"),
            std::string::npos);
}

TEST(StructuralPageEncoder, DictionaryNumbersValuesByFirstAppearance) {
  // "b", "a" and "c" are numbered 0, 1 and 2 as they first occur, so the five inputs become 0 1 0
  // 2 1 and the dictionary bytes read "bac". A sorted dictionary would give "abc" and fail here.
  auto d = dictionary_encode(*DataBlock::from_single_array(arrow::StringArray::from_vector({"b", "a", "b", "c", "a"})));
  ASSERT_TRUE(d.has_value());
  const auto& idx = d->indices.as<FixedWidthDataBlock>();
  EXPECT_EQ(idx.bits_per_value, 32u);
  std::vector<int32_t> got(5);
  // Five 32-bit indices take 20 bytes.
  std::memcpy(got.data(), idx.data.data(), 20);
  EXPECT_EQ(got, (std::vector<int32_t>{0, 1, 0, 2, 1}));
  const auto& dict = d->dictionary.as<VariableWidthBlock>();
  EXPECT_EQ(dict.num_values, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(dict.data.data()), dict.data.size()), "bac");
  EXPECT_TRUE(idx.block_info.empty() == false);

  // The index width follows the offset width of the input: 64-bit offsets give 64-bit indices and
  // a dictionary with 64-bit offsets, even when one entry is enough.
  auto large = dictionary_encode(*DataBlock::from_single_array(arrow::LargeStringArray::from_vector({"x", "x"})));
  ASSERT_TRUE(large.has_value());
  EXPECT_EQ(large->indices.as<FixedWidthDataBlock>().bits_per_value, 64u);
  EXPECT_EQ(large->dictionary.as<VariableWidthBlock>().bits_per_offset, 64);
}

TEST(StructuralPageEncoder, RemovesOnlyTheOuterValidity) {
  // A nullable block is unwrapped to the values beneath it, while a block without validity comes
  // back as the same kind, so a caller need not test for nulls first.
  auto block = *DataBlock::from_single_array(arrow::Int32Array::from_optional({1, std::nullopt}));
  ASSERT_TRUE(block.is<NullableDataBlock>());
  EXPECT_TRUE(remove_outer_validity(std::move(block)).is<FixedWidthDataBlock>());
  auto plain = *DataBlock::from_single_array(arrow::Int32Array::from_vector({1, 2}));
  EXPECT_TRUE(remove_outer_validity(std::move(plain)).is<FixedWidthDataBlock>());
}

// ---- reading pages back the way a reader would, to check their bytes ----

uint16_t u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
// p need not be 8-byte aligned, hence the memcpy. The result is in host byte order, whereas u16
// assembles its bytes as little-endian on any host.
uint64_t u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// One mini-block chunk taken apart: bytes and log2 come from its metadata word, the rest from the
// chunk itself. Callers trust log2 as a value count for all chunks but the last, whose count is
// the page total minus the values already seen.
struct Chunk {
  uint64_t bytes = 0;
  uint8_t log2 = 0;
  uint16_t num_levels = 0;
  std::vector<uint16_t> rep, def;
  // Sizes without padding, parallel to pieces.
  std::vector<uint16_t> value_sizes;
  std::vector<VimraBuffer> pieces;
};

std::vector<Chunk> read_chunks(const EncodedPage& page) {
  const auto& mb = page.description.structural().mini_block_layout();
  const auto& meta = page.data.at(0);
  const auto& data = page.data.at(1);
  std::vector<Chunk> out;
  // A chunk's position is not stored: it is the sum of the sizes before it, so one wrong size
  // shifts every later chunk.
  uint64_t at = 0;
  for (size_t k = 0; k * 2 < meta.size(); ++k) {
    const uint16_t word = u16(meta.data() + k * 2);
    Chunk c;
    // The low 4 bits hold the log2 of the value count, the upper 12 the size in 8-byte words minus
    // one. The word 0x00A9, for example, means 2^9 = 512 values in (10 + 1) * 8 = 88 bytes.
    c.log2 = word & 0xF;
    c.bytes = ((word >> 4) + 1) * 8;
    const uint8_t* p = data.data() + at;
    c.num_levels = u16(p);
    size_t h = 2;
    uint16_t rep_size = 0, def_size = 0;
    // The header is a run of 16-bit numbers: level count, repetition size, definition size, then
    // one size per value buffer. The two level sizes are there only if the layout names a
    // compression for them, so reading an absent one would misplace all that follows.
    if (mb.has_rep_compression()) rep_size = u16(p + h), h += 2;
    if (mb.has_def_compression()) def_size = u16(p + h), h += 2;
    for (uint64_t i = 0; i < mb.num_buffers(); ++i) c.value_sizes.push_back(u16(p + h)), h += 2;
    // The header is padded to 8 bytes: with definition levels and one value buffer it is 2 + 2 + 2
    // = 6 bytes long, and the first section starts at 8.
    h = (h + 7) / 8 * 8;
    // Levels are read as plain 16-bit numbers, which holds as long as they are stored flat at 16
    // bits. The recorded size excludes padding, so the step to the next section rounds it up.
    for (uint16_t i = 0; i < rep_size / 2; ++i) c.rep.push_back(u16(p + h + i * 2));
    h += (rep_size + 7) / 8 * 8;
    for (uint16_t i = 0; i < def_size / 2; ++i) c.def.push_back(u16(p + h + i * 2));
    h += (def_size + 7) / 8 * 8;
    for (auto s : c.value_sizes) {
      // Each piece is copied at its exact size, so the decompressor sees no padding; only the step
      // to the next piece is rounded up.
      c.pieces.push_back(VimraBuffer::copy_of(std::span<const uint8_t>(p + h, s)));
      h += (s + 7u) / 8 * 8;
    }
    // The padded sections must fill the chunk exactly as the metadata word says. The word could
    // express up to 4096 * 8 = 32768 bytes, but a chunk is held to half of that.
    EXPECT_EQ(h, c.bytes) << "chunk " << k;
    EXPECT_LE(c.bytes, 16384u);
    at += c.bytes;
    out.push_back(std::move(c));
  }
  // Together the chunks must account for the whole data buffer, with no gap or tail.
  EXPECT_EQ(at, data.size());
  return out;
}

EncodedPage list_page(arrow::ArrayRef list, std::map<std::string, std::string> top = {}) {
  // Layers go in from the outside to the inside: first the list offsets with their nulls, then the
  // validity of the items.
  RepDefBuilder b;
  const auto& l = arrow::as<arrow::ListArray>(*list);
  b.add_offsets(l.value_offsets(), l.nulls());
  // Keeps just the values that the offsets refer to: offsets running from 2 to 7 would select 5
  // values starting at 2. The item layer must describe this same slice, or levels and values would
  // drift apart.
  auto values = l.values()->slice(l.value_offset(0), l.value_offset(l.length()) - l.value_offset(0));
  if (values->nulls()) {
    b.add_validity_bitmap(*values->nulls());
  } else {
    b.add_no_null(static_cast<uint64_t>(values->length()));
  }
  auto field = *Field::try_from_arrow(*arrow::field("items", values->data_type()));
  arrow::Metadata md(top.begin(), top.end());
  // The row count is the number of lists, not of items; an empty list is a row too.
  auto page = encode_structural_primitive({values}, {b}, field, std::make_shared<DefaultCompressionStrategy>(),
                                          std::make_shared<const arrow::Metadata>(md), 0,
                                          static_cast<uint64_t>(l.length()), 0, env_of({}));
  EXPECT_TRUE(page.has_value()) << page.error().to_string();
  return std::move(*page);
}

arrow::ArrayRef list_of(const std::vector<int32_t>& lengths, const std::vector<bool>& valid = {}) {
  // Offsets are running sums with a leading 0: lengths {3, 2} give {0, 3, 5} and five values.
  std::vector<int32_t> offsets{0};
  for (auto n : lengths) offsets.push_back(offsets.back() + n);
  std::vector<int32_t> values(static_cast<size_t>(offsets.back()));
  // Multiplying by a large odd constant scatters the values, and the modulus keeps them below
  // 2^20, well inside int32_t.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int32_t>(i * 2654435761u % 1000003);
  std::optional<arrow::NullBuffer> nulls;
  // An empty valid vector means a list column with no null buffer at all, not one with zero valid
  // rows.
  if (!valid.empty()) nulls = nulls_of(valid);
  return *arrow::ListArray::try_new(arrow::field("item", arrow::int32()), arrow::Buffer::from_vector(std::move(offsets)),
                                    arrow::Int32Array::from_vector(std::move(values)), std::move(nulls));
}

TEST(MiniBlockLayout, FlatPagesCarryOnlyTheLevelsTheyNeed) {
  auto plain = encode({arrow::Int32Array::from_vector(std::vector<int32_t>(10000, 3))});
  ASSERT_TRUE(plain.page.has_value());
  const auto& mb = plain.layout().mini_block_layout();
  EXPECT_FALSE(mb.has_rep_compression());
  EXPECT_FALSE(mb.has_def_compression());
  EXPECT_EQ(mb.repetition_index_depth(), 0u);
  EXPECT_EQ(mb.num_items(), 10000u);
  // The two buffers are chunk metadata and chunk data. A repetition index would be a third, but
  // without lists a row is simply a value.
  EXPECT_EQ(plain.page->data.size(), 2u);
  EXPECT_EQ(plain.page->row_number, 7u);
  EXPECT_EQ(plain.page->column_idx, 3u);
  for (const auto& c : read_chunks(*plain.page)) EXPECT_EQ(c.num_levels, 0);

  std::vector<std::optional<int32_t>> v(5000);
  for (size_t i = 0; i < v.size(); ++i) {
    // Slots 0, 3, 6 and so on stay null, a pattern that the definition levels must reproduce
    // below.
    if (i % 3) v[i] = static_cast<int32_t>(i);
  }
  auto nullable = encode({arrow::Int32Array::from_optional(v)});
  ASSERT_TRUE(nullable.page.has_value());
  const auto& nm = nullable.layout().mini_block_layout();
  EXPECT_FALSE(nm.has_rep_compression());
  ASSERT_TRUE(nm.has_def_compression());
  EXPECT_TRUE(nm.def_compression().has_flat());
  EXPECT_EQ(nm.def_compression().flat().bits_per_value(), 16u);
  EXPECT_EQ(nullable.page->data.size(), 2u);
  std::vector<uint16_t> defs;
  uint64_t seen = 0;
  auto chunks = read_chunks(*nullable.page);
  for (size_t k = 0; k < chunks.size(); ++k) {
    // All chunks but the last hold a power of two values; the last holds what is left of 5000.
    // Without lists there is one level per value, nulls included, so num_levels must equal that
    // count.
    const uint64_t n = k + 1 < chunks.size() ? (uint64_t{1} << chunks[k].log2) : 5000 - seen;
    seen += n;
    EXPECT_EQ(chunks[k].num_levels, n);
    defs.insert(defs.end(), chunks[k].def.begin(), chunks[k].def.end());
  }
  ASSERT_EQ(defs.size(), 5000u);
  // Level 0 is a valid item and 1 a null one.
  for (size_t i = 0; i < defs.size(); ++i) ASSERT_EQ(defs[i], i % 3 ? 0 : 1) << i;
}

// Rows ending and the trailer of each chunk, recomputed from the chunk's own levels.
void check_repetition_index(const EncodedPage& page, uint64_t num_rows) {
  const auto chunks = read_chunks(page);
  const auto& index = page.data.back();
  // The index is the page's last buffer and holds two 64-bit numbers for each chunk, 16 bytes in
  // all.
  ASSERT_EQ(index.size(), chunks.size() * 16);
  uint64_t rows = 0;
  for (size_t k = 0; k < chunks.size(); ++k) {
    const uint64_t ended = u64(index.data() + k * 16), trailer = u64(index.data() + k * 16 + 8);
    rows += ended;
    const bool last = k + 1 == chunks.size();
    // A chunk has a trailer exactly when the next chunk does not start a new row.
    if (!last) {
      const auto& next = chunks[k + 1].rep;
      // With one list level, repetition level 1 opens a new row and 0 continues the current one. A
      // next chunk whose first level is 0 therefore means that this chunk stops in the middle of a
      // row. A chunk without levels continues nothing.
      const bool next_starts_row = next.empty() || next[0] == 1;
      EXPECT_EQ(trailer != 0, !next_starts_row) << "chunk " << k;
    } else {
      // A page ends where its last row ends, so nothing can be left over.
      EXPECT_EQ(trailer, 0u);
    }
  }
  // A row spanning several chunks must be counted once, in the chunk where it ends, or this sum
  // comes out wrong.
  EXPECT_EQ(rows, num_rows);
}

TEST(MiniBlockLayout, RepetitionIndexFollowsRowsAcrossChunks) {
  // A row long enough to span several chunks between short rows.
  std::vector<int32_t> lengths{3, 2, 20000, 1, 0, 4};
  auto page = list_page(list_of(lengths));
  // Metadata, data and, because the page has lists, the repetition index.
  ASSERT_EQ(page.data.size(), 3u);
  const auto& mb = page.description.structural().mini_block_layout();
  EXPECT_EQ(mb.repetition_index_depth(), 1u);
  auto chunks = read_chunks(page);
  ASSERT_GE(chunks.size(), 4u);
  check_repetition_index(page, lengths.size());
  // The chunks wholly inside the long row end no row and carry a trailer.
  const auto& index = page.data.back();
  // Chunk 0 also holds the two short rows in front. The last two chunks are left out because only
  // 5 values follow the long row, so it may end in either of them, depending on how many values
  // the last chunk gets.
  for (size_t k = 1; k + 2 < chunks.size(); ++k) {
    EXPECT_EQ(u64(index.data() + k * 16), 0u) << k;
    EXPECT_NE(u64(index.data() + k * 16 + 8), 0u) << k;
  }

  // Many short rows: boundaries falling exactly before a row become (rows + 1, 0).
  std::vector<int32_t> small(3000, 2);
  check_repetition_index(list_page(list_of(small)), small.size());
  // Values filling whole chunks exactly: a last chunk of no values may close the page.
  for (size_t n : {1024, 4096, 8192}) {
    // Two values per list make n values in n / 2 rows, so the values can end exactly on a chunk
    // boundary.
    std::vector<int32_t> pairs(n / 2, 2);
    check_repetition_index(list_page(list_of(pairs)), pairs.size());
  }
  // Empty and null lists between values.
  std::vector<int32_t> mixed;
  std::vector<bool> valid;
  for (int i = 0; i < 4000; ++i) {
    mixed.push_back(i % 5 == 0 ? 0 : i % 4);
    valid.push_back(i % 7 != 0);
  }
  for (size_t i = 0; i < mixed.size(); ++i) {
    // Null lists are given length 0, so they own no values and appear in the levels alone.
    if (!valid[i]) mixed[i] = 0;
  }
  check_repetition_index(list_page(list_of(mixed, valid)), mixed.size());
}

// The values of every chunk through the decompressor its record names.
std::vector<DataBlock> decode_values(const EncodedPage& page) {
  const auto& mb = page.description.structural().mini_block_layout();
  auto dec = DefaultDecompressionStrategy().create_miniblock_decompressor(mb.value_compression(), kPage);
  EXPECT_TRUE(dec.has_value());
  std::vector<DataBlock> out;
  uint64_t seen = 0;
  auto chunks = read_chunks(page);
  for (size_t k = 0; k < chunks.size(); ++k) {
    // The last chunk's count is derived from num_items. That fits the flat pages decoded here,
    // where items and values are the same number.
    const uint64_t n = k + 1 < chunks.size() ? (uint64_t{1} << chunks[k].log2) : mb.num_items() - seen;
    seen += n;
    // The count has to be passed in, since the pieces alone do not tell how many values they hold.
    auto block = (*dec)->decompress(std::move(chunks[k].pieces), n, kPage);
    EXPECT_TRUE(block.has_value()) << block.error().to_string();
    out.push_back(std::move(*block));
  }
  return out;
}

TEST(MiniBlockLayout, ValuesReadBackChunkByChunk) {
  std::mt19937 rng(7);
  std::vector<int32_t> ints(20000);
  // Values below 5000 fit in 13 bits, far fewer than the type has, yet the decoded blocks must
  // come back at 32 bits each.
  for (auto& v : ints) v = static_cast<int32_t>(rng() % 5000);
  auto p = encode({arrow::Int32Array::from_vector(std::vector<int32_t>(ints))});
  ASSERT_TRUE(p.page.has_value());
  std::vector<int32_t> back;
  for (auto& b : decode_values(*p.page)) {
    const auto& fw = b.as<FixedWidthDataBlock>();
    ASSERT_EQ(fw.bits_per_value, 32u);
    const auto* v = reinterpret_cast<const int32_t*>(fw.data.data());
    back.insert(back.end(), v, v + fw.num_values);
  }
  EXPECT_EQ(back, ints);

  std::vector<std::string> words(3000);
  for (size_t i = 0; i < words.size(); ++i) {
    // Lengths cycle from 0 to 36, so empty strings occur throughout and most words differ, which
    // keeps the page from getting a dictionary.
    for (size_t c = 0; c < i % 37; ++c) words[i] += static_cast<char>('a' + rng() % 26);
  }
  std::vector<std::string_view> views(words.begin(), words.end());
  auto sp = encode({arrow::StringArray::from_vector(views)});
  ASSERT_TRUE(sp.page.has_value());
  // On a dictionary page the chunks would carry indices instead of strings, and the comparison
  // below would be meaningless.
  ASSERT_EQ(kind_of(sp.layout()), Kind::MiniBlock);
  std::vector<std::string> got;
  for (auto& b : decode_values(*sp.page)) {
    const auto& vw = b.as<VariableWidthBlock>();
    ASSERT_EQ(vw.bits_per_offset, 32);
    // Each chunk decodes to a block with its own offsets, n + 1 of them for n strings; string i
    // spans o[i] to o[i + 1] in that block's data.
    const auto* o = reinterpret_cast<const uint32_t*>(vw.offsets.data());
    for (uint64_t i = 0; i < vw.num_values; ++i) {
      got.emplace_back(reinterpret_cast<const char*>(vw.data.data()) + o[i], o[i + 1] - o[i]);
    }
  }
  EXPECT_EQ(got, words);
}

TEST(MiniBlockLayout, DictionaryListPageOrdersItsBuffers) {
  std::vector<int32_t> offsets{0};
  std::vector<std::string_view> words;
  for (int i = 0; i < 300; ++i) {
    words.push_back(i % 3 == 0 ? "alpha" : i % 3 == 1 ? "beta" : "gamma");
    // Closes a list after every fourth word, giving 75 lists of 4.
    if (i % 4 == 3) offsets.push_back(static_cast<int32_t>(words.size()));
  }
  auto list = *arrow::ListArray::try_new(arrow::field("item", arrow::utf8()),
                                         arrow::Buffer::from_vector(std::move(offsets)),
                                         arrow::StringArray::from_vector(words), std::nullopt);
  auto page = list_page(list);
  const auto& mb = page.description.structural().mini_block_layout();
  ASSERT_TRUE(mb.has_dictionary());
  EXPECT_EQ(mb.num_dictionary_items(), 3u);
  ASSERT_EQ(page.data.size(), 4u);
  // Metadata, data, dictionary, repetition index.
  EXPECT_EQ(page.data[3].size(), page.data[0].size() / 2 * 16);
  // The entries lie in the order of first appearance, one straight after the other, and
  // uncompressed, so they can be found as plain text.
  EXPECT_NE(std::string(reinterpret_cast<const char*>(page.data[2].data()), page.data[2].size()).find("alphabetagamma"),
            std::string::npos);
}

TEST(FullZipLayout, ZipsValuesWithTheirControlWords) {
  auto big = strings(3, 3, 300);
  auto p = encode({big});
  ASSERT_TRUE(p.page.has_value());
  const auto& fz = p.layout().full_zip_layout();
  EXPECT_EQ(fz.bits_per_offset(), 32u);
  // Neither lists nor nulls occur, so no control word precedes the values.
  EXPECT_EQ(fz.bits_rep(), 0u);
  EXPECT_EQ(fz.bits_def(), 0u);
  EXPECT_EQ(fz.num_items(), 3u);
  ASSERT_EQ(p.page->data.size(), 2u);
  const auto& index = p.page->data[1];
  ASSERT_EQ(index.size(), 8u);
  std::vector<uint16_t> entries;
  for (int i = 0; i < 4; ++i) entries.push_back(u16(index.data() + i * 2));
  // Each string takes a 4-byte length plus 300 bytes, 304 in all. The index holds the start of
  // each row and the total, and since 912 does not fit in one byte the entries are 2 bytes wide: 4
  // * 2 = 8.
  EXPECT_EQ(entries, (std::vector<uint16_t>{0, 304, 608, 912}));
  EXPECT_EQ(p.page->data[0].size(), 912u);

  // Definition levels only: one byte per item, a null item nothing more.
  std::vector<std::optional<std::string_view>> v{std::string_view(std::string(300, 'a')), std::nullopt};
  std::string keep(300, 'a');
  v[0] = keep;
  auto with_null = encode({arrow::StringArray::from_optional(v)});
  ASSERT_TRUE(with_null.page.has_value());
  const auto& zipped = with_null.page->data[0];
  // The valid item takes a control byte, a 4-byte length and 300 bytes, which puts the null item's
  // control byte at 1 + 4 + 300 = 305 and makes it the last byte.
  EXPECT_EQ(zipped.size(), 1u + 4 + 300 + 1);
  EXPECT_EQ(zipped.data()[0], 0);
  EXPECT_EQ(zipped.data()[305], 1);

  // Fixed-width rows without lists: no index.
  auto fixed = encode({floats_fsl(3, 768)});
  ASSERT_TRUE(fixed.page.has_value());
  // Every row has the same size, so its position is a multiplication and an index would add
  // nothing. A row is 768 * 32 bits, or 3072 bytes.
  EXPECT_EQ(fixed.page->data.size(), 1u);
  EXPECT_EQ(fixed.layout().full_zip_layout().bits_per_value(), 768u * 32);
  EXPECT_EQ(fixed.page->data[0].size(), 3u * 3072);
}

TEST(FullZipLayout, ListsOfLargeValuesIndexEveryRow) {
  std::vector<std::string> storage;
  for (int i = 0; i < 5; ++i) storage.push_back(std::string(400, static_cast<char>('a' + i)));
  std::vector<std::string_view> views(storage.begin(), storage.end());
  auto list = *arrow::ListArray::try_new(arrow::field("item", arrow::utf8()),
                                         arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 2, 5}),
                                         arrow::StringArray::from_vector(views),
                                         nulls_of({true, true, false, true}));
  auto page = list_page(list);
  const auto& fz = page.description.structural().full_zip_layout();
  EXPECT_EQ(fz.bits_rep(), 1u);
  EXPECT_EQ(fz.num_items(), 7u);  // 5 values, an empty and a null list
  EXPECT_EQ(fz.num_visible_items(), 5u);
  ASSERT_EQ(page.data.size(), 2u);
  // 4 rows + the total, 2-byte entries (the bound is above 255).
  const auto& index = page.data[1];
  ASSERT_EQ(index.size(), 10u);
  // Control word, length and text of one string: 405 bytes. An empty or null list is a control
  // word alone, 1 byte, so the rows start at 0, 810, 811 and 812 and the page ends at 2027.
  const uint64_t item = 1 + 4 + 400;
  std::vector<uint16_t> want{0, static_cast<uint16_t>(2 * item), static_cast<uint16_t>(2 * item + 1),
                             static_cast<uint16_t>(2 * item + 2), static_cast<uint16_t>(5 * item + 2)};
  std::vector<uint16_t> got;
  for (int i = 0; i < 5; ++i) got.push_back(u16(index.data() + i * 2));
  EXPECT_EQ(got, want);
}

TEST(FullZipLayout, ZippedItemsReadBackWithTheirLevels) {
  // List<Utf8?> rows: [v0, null], [], null, [v1, v2, v3].
  std::vector<std::string> storage;
  // Lengths 300 to 303 and a different letter each, so a read that starts at the wrong place
  // cannot pass for the right string.
  for (int i = 0; i < 4; ++i) storage.push_back(std::string(300 + i, static_cast<char>('k' + i)));
  auto values = arrow::StringArray::from_optional({std::string_view(storage[0]), std::nullopt,
                                                   std::string_view(storage[1]), std::string_view(storage[2]),
                                                   std::string_view(storage[3])});
  auto list = *arrow::ListArray::try_new(arrow::field("item", arrow::utf8()),
                                         arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 2, 5}), values,
                                         nulls_of({true, true, false, true}));
  auto page = list_page(list);
  const auto& fz = page.description.structural().full_zip_layout();
  ControlWordParser parser(fz.bits_rep(), fz.bits_def());
  const auto& z = page.data[0];
  std::vector<uint16_t> rep, def;
  std::vector<std::optional<std::string>> items;
  size_t at = 0;
  // Runs over all items, not just the visible ones, because the empty and the null list have a
  // control word in the stream too.
  for (uint32_t i = 0; i < fz.num_items(); ++i) {
    ASSERT_LE(at + parser.bytes_per_word(), z.size());
    parser.parse(z.data() + at, rep, def);
    // The descriptor is read from the same control word as the levels, so both calls must come
    // before at moves on.
    auto desc = parser.parse_desc(z.data() + at, 1, 1);
    at += parser.bytes_per_word();
    // Nothing follows the control word of an empty or null list, and no item is recorded. A null
    // item has no bytes after it either, not even a length, but it does take a slot in items.
    if (!desc.is_visible) continue;
    if (!desc.is_valid_item) {
      items.push_back(std::nullopt);
      continue;
    }
    uint32_t len;
    std::memcpy(&len, z.data() + at, 4);
    items.emplace_back(std::string(reinterpret_cast<const char*>(z.data() + at + 4), len));
    at += 4 + len;
  }
  // Ending exactly at the buffer's size shows that no item was skipped or read at the wrong
  // length.
  EXPECT_EQ(at, z.size());
  // A 1 opens each of the four rows, including the empty and the null one.
  EXPECT_EQ(rep, (std::vector<uint16_t>{1, 0, 1, 1, 1, 0, 0}));
  // Null item 1, null list 2, empty list 3.
  EXPECT_EQ(def, (std::vector<uint16_t>{0, 1, 3, 2, 0, 0, 0}));
  const std::vector<std::optional<std::string>> want{storage[0], std::nullopt, storage[1], storage[2], storage[3]};
  EXPECT_EQ(items, want);
}

TEST(AllNullLayout, SimpleAndComplexForms) {
  auto simple = encode({arrow::Int32Array::from_optional({std::nullopt, std::nullopt})});
  ASSERT_TRUE(simple.page.has_value());
  // When all items are null and there are no lists, the description and the row count say
  // everything, so the page has no buffers.
  EXPECT_TRUE(simple.page->data.empty());
  EXPECT_EQ(simple.page->num_rows, 2u);
  std::string bytes;
  ASSERT_TRUE(simple.layout().SerializeToString(&bytes));
  // Comparing the serialized bytes pins the message format itself, which the accessors would not
  // notice changing.
  EXPECT_EQ(bytes, std::string("\x12\x03\x2A\x01\x03", 5));

  // Only empty lists: levels kept, no values.
  auto empty = list_page(list_of({0, 0, 0}));
  ASSERT_TRUE(empty.description.structural().has_all_null_layout());
  ASSERT_EQ(empty.data.size(), 2u);
  // Three lists give three levels of 2 bytes in each of the two level buffers.
  EXPECT_EQ(empty.data[0].size(), 6u);
  EXPECT_EQ(empty.data[1].size(), 6u);
  // With neither null items nor null lists on the page, an empty list gets definition level 1, not
  // the 3 it has when all three kinds occur.
  EXPECT_EQ(u16(empty.data[1].data()), 1);

  // Null items inside non-null lists.
  auto list = *arrow::ListArray::try_new(arrow::field("item", arrow::int32()),
                                         arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 3}),
                                         arrow::Int32Array::from_optional({std::nullopt, std::nullopt, std::nullopt}),
                                         std::nullopt);
  auto nulls = list_page(list);
  const auto& an = nulls.description.structural().all_null_layout();
  // Layers are listed from the inside out: the nullable items first, then the list, which has no
  // nulls.
  ASSERT_EQ(an.layers_size(), 2);
  EXPECT_EQ(an.layers(0), pb21::RepdefNullableItem);
  EXPECT_EQ(an.layers(1), pb21::RepdefAllValidList);
  EXPECT_EQ(nulls.data[0].size(), 6u);
  EXPECT_EQ(nulls.data[1].size(), 6u);
}

TEST(StructuralPageEncoder, RefusesWhatTheLayoutsCannotStore) {
  // Thousands of empty lists before one value: one chunk would hold more than 65535 levels.
  std::vector<int32_t> lengths(70000, 0);
  lengths.push_back(1);
  RepDefBuilder b;
  auto l = list_of(lengths);
  const auto& la = arrow::as<arrow::ListArray>(*l);
  b.add_offsets(la.value_offsets(), std::nullopt);
  b.add_no_null(1);
  auto field = *Field::try_from_arrow(*arrow::field("deep", arrow::int32()));
  // Calls the encoder directly because list_page() expects success, and with column index 9 so
  // that the message can be checked for both index and field name.
  auto r = encode_structural_primitive({la.values()}, {b}, field, std::make_shared<DefaultCompressionStrategy>(),
                                       std::make_shared<const arrow::Metadata>(), 0, lengths.size(), 9, env_of({}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(r.error().to_string().find("column 9 (deep)"), std::string::npos) << r.error().to_string();

  struct Case {
    std::string name;
    arrow::ArrayRef array;
    arrow::Metadata top;
    VimraError::Kind kind;
    std::string text = "";
  };
  const std::string unaligned = "Non-byte aligned full-zip compression not yet supported";
  // Wraps the child in a struct with the one field "a" and no validity of its own.
  auto packed = [](arrow::ArrayRef child) {
    return arrow::ArrayRef(*arrow::StructArray::try_new({arrow::field("a", child->data_type())}, {child}, std::nullopt));
  };
  // Booleans and pairs of booleans take 1 or 2 bits, which full-zip cannot place on byte
  // boundaries. Strings of 70000 bytes exceed both the 65535 that a buffer size in a chunk header
  // can express and the largest chunk; with just 20 values no dictionary steps in before the
  // forced layout.
  const std::vector<Case> cases{
      {"booleans forced to full-zip", arrow::BooleanArray::from_vector({true, false}),
       {{kStructuralEncodingKey, "fullzip"}}, VimraError::Kind::NotSupported, unaligned},
      {"boolean lists without validity forced to full-zip",
       *arrow::FixedSizeListArray::try_new_from_values(arrow::BooleanArray::from_vector({true, false, false, true}), 2),
       {{kStructuralEncodingKey, "fullzip"}}, VimraError::Kind::NotSupported, unaligned},
      {"nullable boolean lists forced to full-zip",
       *arrow::FixedSizeListArray::try_new_from_values(
           arrow::BooleanArray::from_optional({true, std::nullopt, false, true}), 2),
       {{kStructuralEncodingKey, "fullzip"}}, VimraError::Kind::NotSupported},
      {"70 KB strings forced to mini-block", strings(20, 20, 70000), {{kStructuralEncodingKey, "miniblock"}},
       VimraError::Kind::InvalidInput},
      {"packed boolean child", packed(arrow::BooleanArray::from_vector({true})), {}, VimraError::Kind::InvalidInput},
      {"packed variable child", packed(arrow::StringArray::from_vector({"x"})), {}, VimraError::Kind::InvalidInput},
      {"packed 256-byte rows", packed(*arrow::FixedSizeBinaryArray::try_new(256, arrow::Buffer::zeroed(512), std::nullopt)),
       {}, VimraError::Kind::NotSupported},
  };
  for (const auto& c : cases) {
    auto p = encode({c.array}, {}, c.top);
    ASSERT_FALSE(p.page.has_value()) << c.name;
    EXPECT_EQ(p.page.error().kind(), c.kind) << c.name << ": " << p.page.error().to_string();
    EXPECT_NE(p.page.error().to_string().find(c.text), std::string::npos) << c.name << ": " << p.page.error().to_string();
  }
}

}  // namespace
}  // namespace vimra::encoding
