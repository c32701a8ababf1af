/*
 * Checks how a manifest's reader and writer feature words are judged and rebuilt, and how its
 * index list is loaded from storage. The two check functions accept or refuse words already in a
 * manifest, while apply_feature_flags derives them again from the fragments and the config. The
 * last test needs no flags: it puts a small manifest file in an in-memory store and follows the
 * manifest's index_section offset to the list.
 */
#include "vimra-table/feature_flags.h"

#include <gtest/gtest.h>

#include "vimra-io/object_writer.h"

namespace vimra::table_format {
namespace {

// 15 sets bits 1, 2, 4 and 8, which a reader accepts together. 16 is the next bit up, and 17 adds
// an accepted bit to it, which must not rescue the word.
TEST(FeatureFlags, ReadAndWriteRefusals) {
  Manifest m;
  m.reader_feature_flags = 15;
  m.writer_feature_flags = 8;
  EXPECT_TRUE(check_reader_flags(m));
  EXPECT_TRUE(check_writer_flags(m));
  for (uint64_t flags : {16, 17}) {
    m.reader_feature_flags = flags;
    m.writer_feature_flags = flags;
    auto r = check_reader_flags(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::NotSupported);
    // The message carries the whole word in decimal, so 17 is reported as 17 and not just as the
    // refused bit 16.
    EXPECT_NE(r.error().to_string().find(
                  "This dataset cannot be read by this version of Vimra. Please upgrade Vimra to read this "
                  "dataset.\n Flags: " + std::to_string(flags)),
              std::string::npos)
        << r.error().to_string();
    auto w = check_writer_flags(m);
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().to_string().find("Please upgrade Vimra to write to this dataset.\n Flags: " +
                                         std::to_string(flags)),
              std::string::npos);
  }
}

// A deletion file adds 1 and row ids add 2 to both words; a config entry adds 8 to the writer word
// alone. The fourth case has all three: reader 1 + 2 = 3, writer 1 + 2 + 8 = 11.
TEST(FeatureFlags, WordsRecomputedFromTheManifest) {
  Fragment plain;
  Fragment deleted;
  deleted.deletion_file = DeletionFile{};
  Fragment with_ids;
  with_ids.row_id_meta = RowIdMeta::inline_bytes("");
  struct Case {
    std::vector<Fragment> fragments;
    bool config;
    bool enable_row_ids;
    uint64_t reader, writer;
    // Last and defaulted, so that only the refused cases spell it out. Their two zero words are
    // placeholders that are not compared.
    bool ok = true;
  };
  Fragment deleted_with_ids = deleted;
  deleted_with_ids.row_id_meta = with_ids.row_id_meta;
  // Row ids are all or nothing: a mixed list is refused even when enable_row_ids is false, and a
  // list without them is refused when it is true. An empty list has no fragment lacking ids, so
  // enabling them there gives 2 and 2.
  for (const Case& c : std::vector<Case>{{{plain}, false, false, 0, 0},
                                         {{plain, deleted}, false, false, 1, 1},
                                         {{plain}, true, false, 0, 8},
                                         {{deleted_with_ids, with_ids}, true, false, 3, 11},
                                         {{}, false, true, 2, 2},
                                         {{with_ids, plain}, false, false, 0, 0, false},
                                         {{plain}, false, true, 0, 0, false}}) {
    Manifest m;
    m.reader_feature_flags = 4;  // never kept: the words start over
    m.fragments = std::make_shared<const std::vector<Fragment>>(c.fragments);
    if (c.config) m.config = {{"k", "v"}};
    auto r = apply_feature_flags(m, c.enable_row_ids);
    ASSERT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(r.error().to_string().find("All fragments must have row ids"), std::string::npos);
      continue;
    }
    EXPECT_EQ(m.reader_feature_flags, c.reader);
    EXPECT_EQ(m.writer_feature_flags, c.writer);
  }
}

TEST(FeatureFlags, IndexListFromTheManifestFile) {
  auto store = io::ObjectStore::memory();
  ASSERT_TRUE(store);
  ManifestLocation location;
  location.path = Path::from("_versions/1.manifest");

  // No index section: nothing is opened, so a missing file does not matter.
  Manifest without;
  auto none = read_manifest_indexes(**store, location, without);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_TRUE(none->empty());

  IndexMetadata index;
  index.uuid[0] = 1;
  index.name = "a";
  vimra::table::IndexSection section;
  *section.add_indices() = index.to_proto();
  std::string body = section.SerializeAsString();
  uint32_t n = static_cast<uint32_t>(body.size());
  // Two filler bytes, a 4-byte length, then the section. The offset of 2 set below therefore
  // points at the length, not at the section's first byte.
  std::string file = "xx" + std::string(reinterpret_cast<const char*>(&n), 4) + body;
  ASSERT_TRUE((*store)->put(location.path, {reinterpret_cast<const uint8_t*>(file.data()), file.size()}));
  Manifest with;
  with.index_section = 2;
  // The file size in the location is optional, and the list must come out the same with or without
  // it.
  for (std::optional<uint64_t> size : {std::optional<uint64_t>(), std::optional<uint64_t>(file.size())}) {
    location.size = size;
    auto list = read_manifest_indexes(**store, location, with);
    ASSERT_TRUE(list) << list.error().to_string();
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ(list->front(), index);
  }
}

}  // namespace
}  // namespace vimra::table_format
