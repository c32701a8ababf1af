/*
 * Pins the stored form of index metadata and the rules for reading it back. Records go through
 * to_proto and try_from_proto, with golden bytes for the fragment bitmap and the entry fields, so
 * a change to either direction shows even if the two still agree with each other. Refusals are
 * matched by message, which also fixes the order in which the fields are checked.
 */
#include <gtest/gtest.h>

#include "vimra-io/proto_decoder.h"
#include "vimra-table/index_metadata.h"

namespace vimra::table_format {
namespace {

namespace pb = vimra::table;

// The least that converts: a uuid of exactly 16 bytes. Tests add the one field they are about.
pb::IndexMetadata with_uuid() {
  pb::IndexMetadata m;
  m.mutable_uuid()->set_uuid(std::string(16, '\x07'));
  return m;
}

// Takes ints so that values above 127 and embedded zeros can be listed plainly; a string literal
// read as a C string would end at the first zero.
std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s += static_cast<char>(b);
  return s;
}

// Gives "ok" when the conversion succeeds, so a search for an error text then fails instead of
// reading an error that is not there.
std::string refusal(pb::IndexMetadata m) {
  auto r = IndexMetadata::try_from_proto(std::move(m));
  if (r) return "ok";
  EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
  return r.error().to_string();
}

TEST(IndexMetadataRecord, FragmentBitmapsGoldenBytes) {
  struct Case {
    RoaringBitmap set;
    std::string bytes;
  };
  // After the 4-byte cookie and the container count come key 0 and the cardinality less one (3 - 1
  // = 2), then the offset 0x10 of the values: 4 + 4 + 4 + 4 = 16. The values 0, 1 and 5 follow,
  // two bytes each.
  for (const Case& c : std::vector<Case>{
           {RoaringBitmap{}, bytes_of({0x3A, 0x30, 0, 0, 0, 0, 0, 0})},
           {RoaringBitmap{0, 1, 5}, bytes_of({0x3A, 0x30, 0, 0, 1, 0, 0, 0, 0, 0, 2, 0, 0x10, 0, 0, 0, 0, 0, 1, 0, 5, 0})},
       }) {
    IndexMetadata r;
    r.fragment_bitmap = c.set;
    pb::IndexMetadata m = r.to_proto();
    EXPECT_EQ(m.fragment_bitmap(), c.bytes);
    auto back = IndexMetadata::try_from_proto(std::move(m));
    ASSERT_TRUE(back);
    ASSERT_TRUE(back->fragment_bitmap);  // an empty set stays present
    EXPECT_EQ(*back->fragment_bitmap, c.set);
  }
  // Absent stays absent: field 5 is not written.
  IndexMetadata none;
  EXPECT_EQ(none.to_proto().SerializeAsString().find('\x2a'), std::string::npos);
  auto back = IndexMetadata::try_from_proto(none.to_proto());
  ASSERT_TRUE(back);
  EXPECT_FALSE(back->fragment_bitmap);
  // A container of 4,096 values stays sorted values; one of 4,097 becomes a bitmap.
  for (auto [n, size] : std::vector<std::pair<uint64_t, size_t>>{{4096, 16 + 2 * 4096}, {4097, 16 + 8192}}) {
    IndexMetadata r;
    r.fragment_bitmap = RoaringBitmap::from_range(0, n);
    // Both sizes are 8208, since 4,096 two-byte values fill as much as a bitmap of 65,536 bits.
    // Sorted values for 4,097 would take 8210, and a run-length form of these ranges would be far
    // smaller.
    EXPECT_EQ(r.to_proto().fragment_bitmap().size(), size) << n;
  }
}

TEST(IndexMetadataRecord, EntryFieldsGoldenBytes) {
  // Present fields are written even when empty or zero; a negative version takes ten bytes.
  pb::IndexMetadata m;
  m.mutable_uuid();
  m.set_index_version(-1);
  EXPECT_EQ(m.SerializeAsString(), bytes_of({0x0A, 0x00, 0x38, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}));
  // Empty fields and name, no details and no creation time: none of fields 2, 3, 6, 8.
  IndexMetadata plain;
  const std::string bytes = plain.to_proto().SerializeAsString();
  EXPECT_EQ(bytes.substr(0, 2), bytes_of({0x0A, 0x12}));
  // The search starts at 18 because the second byte, the uuid's length 0x12, equals the key of
  // field 2.
  for (char key : {'\x12', '\x1A', '\x32', '\x40'}) EXPECT_EQ(bytes.find(key, 18), std::string::npos);
}

TEST(IndexMetadataRecord, RefusalsInConversionOrder) {
  pb::IndexMetadata bad_bitmap;  // also lacks its uuid: the bitmap is reported first
  // The cookie reads 0x303C, where the golden bytes above have 0x303A.
  bad_bitmap.set_fragment_bitmap(bytes_of({0x3C, 0x30, 0, 0}));
  EXPECT_NE(refusal(bad_bitmap).find("unknown cookie value"), std::string::npos);

  EXPECT_NE(refusal(pb::IndexMetadata()).find("uuid field does not exist in Index metadata"), std::string::npos);
  // A uuid that is present with the wrong length, even 0, gets a different message from one that
  // is absent.
  for (size_t n : {0, 15, 17}) {
    pb::IndexMetadata m;
    m.mutable_uuid()->set_uuid(std::string(n, 'u'));
    EXPECT_NE(refusal(m).find("Protobuf UUID is malformed"), std::string::npos) << n;
  }
  pb::IndexMetadata too_late = with_uuid();
  too_late.set_created_at(static_cast<uint64_t>(INT64_MAX));
  EXPECT_NE(refusal(too_late).find("Invalid timestamp in index metadata"), std::string::npos);

  pb::IndexSection section;
  *section.add_indices() = with_uuid();
  // The second entry has no uuid, and that alone refuses the whole list, the good first entry
  // included.
  section.add_indices();
  auto all = indices_from_section(std::move(*section.mutable_indices()));
  ASSERT_FALSE(all);
  EXPECT_NE(all.error().to_string().find("uuid field does not exist"), std::string::npos);
}

TEST(IndexMetadataRecord, CreationTimesAndVersions) {
  struct Case {
    uint64_t stored;
    UtcDateTime time;
  };
  // The stored number is signed milliseconds: UINT64_MAX is -1 ms, held as second -1 plus
  // 999,000,000 ns, so the nanosecond part stays positive.
  for (const Case& c : std::vector<Case>{{0, {0, 0}},
                                         {UINT64_MAX, {-1, 999'000'000}},
                                         {1'700'000'000'123, {1'700'000'000, 123'000'000}}}) {
    pb::IndexMetadata m = with_uuid();
    m.set_created_at(c.stored);
    auto r = IndexMetadata::try_from_proto(std::move(m));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->created_at, std::optional<UtcDateTime>(c.time));
    EXPECT_EQ(r->to_proto().created_at(), c.stored);
  }
  IndexMetadata r;
  r.created_at = UtcDateTime{5, 123'456'789};
  // 5.123456789 s is stored as 5123 ms; what lies below a millisecond is lost.
  EXPECT_EQ(r.to_proto().created_at(), 5123u);

  // No index version reads as 0 and is written back present.
  auto v = IndexMetadata::try_from_proto(with_uuid());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->index_version, 0);
  EXPECT_TRUE(v->to_proto().has_index_version());
  // A missing time stays missing, unlike a stored 0, which reads as the epoch.
  EXPECT_FALSE(v->created_at);
}

TEST(IndexMetadataRecord, RoundTripThroughTheWire) {
  IndexMetadata r;
  for (size_t i = 0; i < 16; ++i) r.uuid[i] = static_cast<uint8_t>(i);
  r.fields = {3, -1};
  r.name = "vec_idx";
  r.dataset_version = 9;
  r.fragment_bitmap = RoaringBitmap{1, 70000};
  r.index_details = IndexDetails{"/vimra.index.VectorIndexDetails", "\x01\x02"};
  r.index_version = 2;
  // Whole milliseconds, otherwise the equality below would fail.
  r.created_at = UtcDateTime{1'700'000'000, 5'000'000};
  auto m = io::decode_record<pb::IndexMetadata>(r.to_proto().SerializeAsString());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->uuid().uuid()[15], '\x0f');
  auto back = IndexMetadata::try_from_proto(std::move(*m));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, r);
  // Two containers, keys 0 and 1, in that order.
  std::string bitmap = r.to_proto().fragment_bitmap();
  // 70000 is 65536 + 4464, so it falls under key 1. Past the cookie come the count 2, then each
  // key with its cardinality less one, here 0.
  EXPECT_EQ(bitmap.substr(4, 12), bytes_of({2, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}));
}

}  // namespace
}  // namespace vimra::table_format
