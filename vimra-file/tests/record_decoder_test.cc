// The shared record decoder against hand-made wire bytes: what libprotobuf alone would
// accept or only log must be refused here, with the description and the field path.
#include <gtest/gtest.h>

#include "vimra-encoding/encodings.pb.h"
#include "vimra-encoding/encodings21.pb.h"
#include "vimra-file/file.pb.h"
#include "vimra-file/tests/wire.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-io/proto_debug.h"

namespace vimra::datafile {
namespace {

using namespace vimra::datafile::testing;
namespace enc = vimra::encodings;

// Wraps a body as field 1 with its key and length, so the tests below state only what goes inside
// the Flat message.
std::string flat(const std::string& body) { return len(1, body); }  // ArrayEncoding.flat

// Success becomes the text "ok", which lets one expected string per table row cover both accepted
// and refused input.
template <typename M>
std::string decode_error(const std::string& bytes) {
  auto r = io::decode_record<M>(bytes);
  if (r) return "ok";
  return r.error().to_string();
}

// The path in an error runs from the innermost field outwards, and a oneof member appears under
// the name of its oneof, as in "Flat.bits_per_value: ArrayEncoding.array_encoding". A fault in a
// top-level key has no path, since no field has been entered yet.
TEST(RecordDecoder, RefusalsCarryDescriptionAndPath) {
  const std::string P = "failed to decode Protobuf message: ";
  struct Case {
    const char* name;
    std::string bytes;
    std::string error;
  };
  // Nine varint bytes carry 63 bits, so the tenth may add only bit 63 and must be 0 or 1. A 2
  // there would need a 65th bit.
  std::string ten_bytes_over(9, '\xff');
  ten_bytes_over += '\x02';
  // Buffer.buffer_type is an enum and travels as a varint. Here it is sent as an empty
  // length-delimited field, two messages down, which also gives the error a path of three steps.
  std::string buffer_with_len_type = flat(len(2, len(2, "")));
  // Some rows differ by little. The key 2^32 + 8 cut to 32 bits would be 8, a valid key for field
  // 1, so it must be checked before narrowing. A length of 3 with two bytes left is an underflow,
  // whereas a nested field of three bytes in a message declared as two ends past its parent and
  // exceeds the delimited length. Groups are skipped only if each end matches the innermost open
  // start.
  std::vector<Case> cases = {
      {"wrong wire type of a listed field", buffer_with_len_type,
       P + "Buffer.buffer_type: Flat.buffer: ArrayEncoding.array_encoding: invalid wire type: LengthDelimited "
           "(expected Varint)"},
      {"tenth varint byte above 1", flat(key(1, 0) + ten_bytes_over),
       P + "Flat.bits_per_value: ArrayEncoding.array_encoding: invalid varint"},
      {"varint cut short", flat(key(1, 0)) , P + "Flat.bits_per_value: ArrayEncoding.array_encoding: invalid varint"},
      {"key above 32 bits", varint((1ull << 32) + 8), P + "invalid key value: 4294967304"},
      {"wire type 6", key(1, 6), P + "invalid wire type value: 6"},
      {"wire type 7", key(30, 7), P + "invalid wire type value: 7"},
      {"field number 0", key(0, 0) + varint(1), P + "invalid tag value: 0"},
      {"end group with no group open", key(30, 4), P + "unexpected end group tag"},
      {"end group closing another group", key(30, 3) + key(31, 4), P + "unexpected end group tag"},
      {"length one past the data", key(1, 2) + varint(3) + "ab", P + "ArrayEncoding.array_encoding: buffer underflow"},
      {"nested field one past its message", key(1, 2) + varint(2) + vint(1, 300),
       P + "ArrayEncoding.array_encoding: delimited length exceeded"},
      {"scheme not UTF-8", flat(len(3, len(1, "\xff"))),
       P + "Compression.scheme: Flat.compression: ArrayEncoding.array_encoding: invalid string value: data is not "
           "UTF-8 encoded"},
      {"fixed64 cut short", key(30, 1) + "1234567", P + "buffer underflow"},
      {"skipped group", key(30, 3) + vint(1, 5) + len(2, "xy") + key(31, 3) + key(31, 4) + key(30, 4), "ok"},
      {"unlisted member 22", len(22, "anything"), "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(decode_error<enc::ArrayEncoding>(c.bytes), c.error) << c.name;

  // A map entry adds no pair of its own; the map field does.
  auto r = io::decode_record<vimra::file::Schema>(len(5, len(1, "\xc3") + len(2, "v")));
  ASSERT_FALSE(r);
  // The key 0xC3 opens a two-byte UTF-8 sequence that never finishes. The path names
  // Schema.metadata alone, with no step for the entry's key.
  EXPECT_EQ(r.error().to_string(), P + "Schema.metadata: invalid string value: data is not UTF-8 encoded");
}

// ArrayEncoding -> Nullable -> NoNull -> ArrayEncoding ... puts an ArrayEncoding at every
// third level; a Flat member of the one at level 99 sits at level 100.
std::string nest_to_level_100(const std::string& flat_body) {
  std::string inner = len(1, flat_body);  // level 99's ArrayEncoding body
  // Each turn wraps three levels, from inside out: NoNull.values, Nullable's no-nulls member and
  // ArrayEncoding's nullable member. Going from 96 down to 0 in steps of 3 makes 33 turns, or 99
  // levels, which puts the Flat at level 100.
  for (int level = 96; level >= 0; level -= 3) inner = len(2, len(1, len(1, inner)));
  return inner;
}

// Level 100 is the last one allowed. A listed scalar inside that Flat needs no further level and
// is accepted, while entering a message or skipping an unlisted field does need one.
TEST(RecordDecoder, DepthBudgetCountsEnteredAndSkippedFields) {
  auto ok = io::decode_record<enc::ArrayEncoding>(nest_to_level_100(vint(1, 32)));
  ASSERT_TRUE(ok) << ok.error().to_string();
  const enc::ArrayEncoding* a = &*ok;
  // 33 steps, one for each turn of the loop that built the nesting, lead to the innermost
  // ArrayEncoding. The pointer refers into ok and is valid only as long as ok is.
  for (int i = 0; i < 33; ++i) a = &a->nullable().no_nulls().values();
  EXPECT_EQ(a->flat().bits_per_value(), 32u);

  // Three ways past the budget: an empty Buffer to enter, an unlisted varint to skip and an
  // unlisted group to skip. The varint shows that skipping is charged even when nothing is nested
  // inside it.
  for (const std::string& body : {len(2, ""), vint(9, 1), key(9, 3) + key(9, 4)}) {
    auto r = io::decode_record<enc::ArrayEncoding>(nest_to_level_100(body));
    ASSERT_FALSE(r);
    // Only the two ends of the message are compared, because the path between them repeats the
    // same three steps for every turn of nesting.
    std::string text = r.error().to_string();
    EXPECT_TRUE(text.ends_with(": recursion limit reached")) << text;
    EXPECT_TRUE(text.starts_with("failed to decode Protobuf message: ")) << text;
  }
  auto r = io::decode_record<enc::ArrayEncoding>(nest_to_level_100(len(2, "")));
  // The path begins with the field that could not be entered, then climbs through the repeating
  // steps. A Flat.buffer entry at the front shows that the refused field itself is included.
  EXPECT_TRUE(r.error().to_string().starts_with(
      "failed to decode Protobuf message: Flat.buffer: ArrayEncoding.array_encoding: NoNull.values: "
      "Nullable.nullability: ArrayEncoding.array_encoding: "));
}

TEST(RecordDecoder, AcceptanceRules) {
  // Last oneof member wins; the same member twice merges.
  auto last = io::decode_record<enc::ArrayEncoding>(flat(vint(1, 8)) + len(6, ""));
  // Choosing the later member clears the earlier one, so the flat encoding that came first is
  // gone.
  ASSERT_TRUE(last);
  EXPECT_TRUE(last->has_binary());
  EXPECT_FALSE(last->has_flat());
  // Both occurrences hold nullable with some_nulls, one carrying the validity and the other the
  // values. They must merge at each level, since replacing the first by the second would lose a
  // half.
  auto merged = io::decode_record<enc::ArrayEncoding>(len(2, len(2, len(1, ""))) + len(2, len(2, len(2, ""))));
  ASSERT_TRUE(merged);
  EXPECT_TRUE(merged->nullable().some_nulls().has_validity());
  EXPECT_TRUE(merged->nullable().some_nulls().has_values());
  // A known member before an unlisted one stays set.
  auto kept = io::decode_record<enc::ArrayEncoding>(flat("") + len(40, "x"));
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->has_flat());

  // Low 32 bits of an over-wide uint32; any non-zero bool is true; unlisted enum values kept.
  auto buffer = io::decode_record<enc::Buffer>(vint(1, (1ull << 32) + 5) + vint(2, 7));
  // 2^32 + 5 becomes 5 here, while a field key of the same width is refused. Narrowing applies to
  // values and not to keys.
  ASSERT_TRUE(buffer);
  EXPECT_EQ(buffer->buffer_index(), 5u);
  EXPECT_EQ(static_cast<int>(buffer->buffer_type()), 7);
  auto fsl = io::decode_record<enc::FixedSizeList>(vint(3, 2));
  ASSERT_TRUE(fsl);
  EXPECT_TRUE(fsl->has_validity());

  // Packed and unpacked runs of one repeated field, mixed, append in order.
  auto packed = io::decode_record<enc::PackedStructFixedWidthMiniBlock>(len(2, varint(1) + varint(2) + varint(300)) +
                                                                        vint(2, 4));
  ASSERT_TRUE(packed);
  // The packed run holds three values in four bytes, as 300 takes two, so elements must be counted
  // by decoding and not by length. The single 4 sent on its own then lands at the end.
  EXPECT_EQ(std::vector<uint32_t>(packed->bits_per_values().begin(), packed->bits_per_values().end()),
            (std::vector<uint32_t>{1, 2, 300, 4}));

  // Explicit presence: a level of 0 on the wire is present.
  auto level = io::decode_record<enc::Compression>(vint(2, 0));
  ASSERT_TRUE(level);
  // Level has presence, so a stored 0 can be told from no level, and the debug text below prints
  // it as Some(0).
  EXPECT_TRUE(level->has_level());
  // Field 1 of InlineBitpacking is not listed and is skipped.
  auto inline_bp = io::decode_record<enc::InlineBitpacking>(vint(1, 9) + vint(2, 16));
  ASSERT_TRUE(inline_bp);
  EXPECT_EQ(inline_bp->uncompressed_bits_per_value(), 16u);
}

// The name must follow a slash and match exactly. What precedes the last slash is ignored, so a
// host and path are fine, but a bare name without a slash matches nothing and a leading dot is not
// stripped.
TEST(RecordDecoder, AnyNamesTheRecordAfterItsLastSlash) {
  struct Case {
    const char* url;
    bool matches;
  };
  for (const Case& c : std::vector<Case>{{"/vimra.encodings.ArrayEncoding", true},
                                         {"type.example.com/x/vimra.encodings.ArrayEncoding", true},
                                         {"vimra.encodings.ArrayEncoding", false},
                                         {"/", false},
                                         {"/.vimra.encodings.ArrayEncoding", false},
                                         {"/vimra.encodings21.PageLayout", false}}) {
    EXPECT_EQ(io::any_names(c.url, "vimra.encodings.ArrayEncoding"), c.matches) << c.url;
  }
  enc::ArrayEncoding page;
  page.mutable_flat()->set_bits_per_value(32);
  // encode_any gives the serialized Any, ready for a bytes field, while pack_any gives the message
  // itself. Both use a URL with nothing before the slash.
  std::string any = io::encode_any(page);
  EXPECT_EQ(io::pack_any(page).type_url(), "/vimra.encodings.ArrayEncoding");
  auto back = io::unpack_any<enc::ArrayEncoding>(any);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flat().bits_per_value(), 32u);
  // Asking for another type must fail on the name, and the error has to give both the type wanted
  // and the URL found.
  auto wrong = io::unpack_any<enc::ColumnEncoding>(any);
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().to_string().find("vimra.encodings.ColumnEncoding"), std::string::npos);
  EXPECT_NE(wrong.error().to_string().find("/vimra.encodings.ArrayEncoding"), std::string::npos);
}

// Pins the exact debug text. Unset messages print as None and set ones as Some, a oneof prints its
// chosen member inside its own name, and bytes print as decimal lists. Plain scalars appear even
// at zero, as priority does here.
TEST(RecordDebugText, FieldsInDeclarationOrder) {
  vimra::file::ColumnMetadata column;
  column.mutable_encoding()->mutable_direct()->set_encoding(std::string("\x01\xff", 2));
  vimra::file::Page& page = *column.add_pages();
  page.add_buffer_offsets(0);
  page.add_buffer_sizes(12);
  page.set_length(3);
  column.add_buffer_offsets(64);
  EXPECT_EQ(io::record_debug_text(column),
            "ColumnMetadata { encoding: Some(Encoding { location: Some(Direct(DirectEncoding { encoding: [1, 255] "
            "})) }), pages: [Page { buffer_offsets: [0], buffer_sizes: [12], length: 3, encoding: None, priority: 0 "
            "}], buffer_offsets: [64], buffer_sizes: [] }");

  enc::ArrayEncoding a;
  enc::Flat& f = *a.mutable_flat();
  // The unlisted buffer type 7 prints as a number, and bits_per_value, never set, still prints as
  // 0.
  f.mutable_buffer()->set_buffer_type(static_cast<enc::Buffer::BufferType>(7));
  f.mutable_compression()->set_scheme("zstd");
  f.mutable_compression()->set_level(0);
  EXPECT_EQ(io::record_debug_text(a),
            "ArrayEncoding { array_encoding: Some(Flat(Flat { bits_per_value: 0, buffer: Some(Buffer { "
            "buffer_index: 0, buffer_type: 7 }), compression: Some(Compression { scheme: \"zstd\", level: Some(0) "
            "}) })) }");
  enc::ColumnEncoding c;
  c.mutable_values();
  EXPECT_EQ(io::record_debug_text(c), "ColumnEncoding { column_encoding: Some(Values(Empty)) }");
  // Fields print in their records' debug order, which is not their numbers' order.
  enc::ColumnEncoding zoned;
  enc::ZoneIndex& z = *zoned.mutable_zone_index();
  z.set_rows_per_zone(1024);
  z.mutable_zone_map_buffer()->set_buffer_index(2);
  z.mutable_inner()->mutable_values();
  // The inner encoding is printed first although rows_per_zone was set before it and, as the
  // stored bytes below show, has field number 1.
  EXPECT_EQ(io::record_debug_text(zoned),
            "ColumnEncoding { column_encoding: Some(ZoneIndex(ZoneIndex { inner: Some(ColumnEncoding { "
            "column_encoding: Some(Values(Empty)) }), rows_per_zone: 1024, zone_map_buffer: Some(Buffer { "
            "buffer_index: 2, buffer_type: Page }) })) }");
  vimra::encodings21::FixedSizeList list;
  list.set_items_per_value(3);
  list.set_has_validity(true);
  EXPECT_EQ(io::record_debug_text(list), "FixedSizeList { items_per_value: 3, has_validity: true, values: None }");
  // The stored form is still by number.
  std::string bytes;
  ASSERT_TRUE(z.SerializeToString(&bytes));
  // 0x08 is the key of field 1 as a varint, and 0x80 0x08 is 1024, since 8 shifted left by 7 is
  // 1024. A change to the debug order must not move these bytes.
  EXPECT_EQ(bytes.substr(0, 3), std::string("\x08\x80\x08", 3));

  vimra::file::Schema s;
  (*s.mutable_metadata())["b"] = "2";
  (*s.mutable_metadata())["a"] = "1";
  // Entries come out sorted by key although "b" was added first. Protobuf maps iterate in no fixed
  // order, so without sorting the text could vary. The values are bytes, so "1" prints as [49].
  EXPECT_EQ(io::record_debug_text(s), "Schema { fields: [], metadata: {\"a\": [49], \"b\": [50]} }");
}

}  // namespace
}  // namespace vimra::datafile
