/*
 * Compares the fragment reuse encoders with exact protobuf bytes and with the generated decoder.
 * Small messages pin the encoding of each nesting level, then two large ones straddle the size at
 * which the versions move out of the details into a separate body.
 */
#include "vimra-table/frag_reuse_details.h"

#include <gtest/gtest.h>

#include "vimra-io/proto_decoder.h"

namespace vimra::table_format {
namespace {

namespace pb = vimra::table;
using Details = pb::FragmentReuseIndexDetails;

TEST(FragReuseDetails, SmallEncodingsGoldenBytes) {
  FragReuseVersions none;
  EXPECT_EQ(encoded_len_versions(none), 0u);
  // No versions encode to no bytes, yet the details still hold key 0x0a with length 0, so the
  // inline content stays present.
  EXPECT_EQ(encode_frag_reuse_details(none).details, std::string("\x0a\x00", 2));

  FragReuseVersions one;
  one.Add();
  std::string body;
  encode_versions(one, body);
  EXPECT_EQ(body, std::string("\x0a\x00", 2));

  FragReuseVersions grouped;
  auto& v = *grouped.Add();
  v.set_dataset_version(3);
  auto& g = *v.add_groups();
  g.add_old_fragments();  // all zero: key and length only
  auto& d = *g.add_new_fragments();
  d.set_id(1);
  d.set_physical_rows(2);
  d.set_num_deleted_rows(300);
  body.clear();
  encode_versions(grouped, body);
  // Lengths from the inside out: the digest takes 7 bytes, the group 2 + 2 + 7 = 11, the version 2
  // + 2 + 11 = 15 (0x0f). 300 is the varint ac 02.
  EXPECT_EQ(body, std::string("\x0a\x0f\x08\x03\x1a\x0b\x12\x00\x1a\x07\x08\x01\x10\x02\x18\xac\x02", 17));
  EXPECT_EQ(encoded_len_versions(grouped), body.size());

  FragReuseVersions empty_group;
  empty_group.Add()->add_groups();
  body.clear();
  encode_versions(empty_group, body);
  EXPECT_EQ(body, std::string("\x0a\x02\x1a\x00", 4));

  // A digest and a file reference as fields of their own: key, length, body without zeros.
  std::string digest_field;
  encode_fragment_digest(3, d, digest_field);
  EXPECT_EQ(digest_field, std::string("\x1a\x07\x08\x01\x10\x02\x18\xac\x02", 9));
  digest_field.clear();
  encode_fragment_digest(2, Details::FragmentDigest(), digest_field);
  EXPECT_EQ(digest_field, std::string("\x12\x00", 2));
  pb::ExternalFile file;
  file.set_path("d");
  file.set_size(5);
  std::string file_field;
  encode_external_file_field(6, file, file_field);
  EXPECT_EQ(file_field, std::string("\x32\x05\x0a\x01\x64\x18\x05", 7));

  // A Version with the unused field 2 decodes without it.
  auto read = io::decode_record<Details::Version>(std::string("\x08\x05\x10\x07", 4));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->dataset_version(), 5u);
}

TEST(FragReuseDetails, InlineUpToTheLimitThenExternal) {
  // The 12 extra bytes are a one-byte key and a three-byte length at each of three levels:
  // version, group and row addresses. 204788 + 12 = 204800 still goes inline; one byte more goes
  // external.
  for (auto [size, external] : std::vector<std::pair<size_t, bool>>{{204788, false}, {204789, true}}) {
    FragReuseVersions versions;
    versions.Add()->add_groups()->set_changed_row_addrs(std::string(size, 'r'));
    EXPECT_EQ(encoded_len_versions(versions), size + 12);
    FragReuseDetailsEncoding enc = encode_frag_reuse_details(versions);
    auto details = io::decode_record<Details>(enc.details);
    ASSERT_TRUE(details);
    EXPECT_EQ(enc.external_body.has_value(), external);
    if (!external) {
      EXPECT_EQ(details->inline_().versions_size(), 1);
      continue;
    }
    EXPECT_EQ(details->external().path(), "details.binpb");
    EXPECT_EQ(details->external().offset(), 0u);
    EXPECT_EQ(details->external().size(), size + 12);
    // This searches the whole message, so it also relies on no other byte being 0x10. The path
    // length is 0x0d and the size 204801 is 81 c0 0c; another path or size could break the check.
    EXPECT_EQ(enc.details.find("\x10"), std::string::npos) << "an offset of 0 is not written";
    // The external body is a complete InlineContent message, so one decoder serves both
    // placements.
    auto content = io::decode_record<Details::InlineContent>(*enc.external_body);
    ASSERT_TRUE(content);
    EXPECT_EQ(content->versions(0).groups(0).changed_row_addrs().size(), size);
  }
}

}  // namespace
}  // namespace vimra::table_format
