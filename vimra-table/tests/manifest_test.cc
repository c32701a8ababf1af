/*
 * Checks the conversion between stored manifest records and the Manifest type, in both directions,
 * along with a few helpers on the result. Records come from generated protobuf setters or, where
 * the exact wire form matters, from bytes assembled by hand. Those bytes pass through load, which
 * decodes them and then converts, so a failure can come from either stage and the tests tell them
 * apart by error kind and text. The remaining tests compare writer versions and check field ids,
 * timestamps and config keys.
 */
#include <gtest/gtest.h>

#include "vimra-io/proto_decoder.h"
#include "vimra-table/manifest.h"

namespace vimra::table_format {
namespace {

namespace pb = vimra::table;

// Writes seven bits at a time, lowest group first, with the high bit set on every byte but the
// last. 300 becomes 0xAC 0x02: the low seven bits, 0x2C, plus the continuation bit, then 2. Zero
// skips the loop and is still one byte.
std::string varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out += static_cast<char>((v & 0x7f) | 0x80);
    v >>= 7;
  }
  return out + static_cast<char>(v);
}
// A field key packs the field number above three bits of wire type: field 2 with type 2 is 2 * 8 +
// 2 = 18.
std::string key(uint64_t n, int wt) { return varint((n << 3) | static_cast<uint64_t>(wt)); }
// Wire type 2 is a length followed by that many bytes. It serves strings, nested messages and
// packed numbers alike, so calls can be nested to build a record from the inside out.
std::string len(uint64_t n, const std::string& body) { return key(n, 2) + varint(body.size()) + body; }

// A decode error returns at the first line, before from_protobuf runs, so an IO error about the
// protobuf message comes from this step.
Result<Manifest> load(const std::string& bytes) {
  auto m = VIMRA_TRY(io::decode_record<pb::Manifest>(bytes));
  return Manifest::from_protobuf(std::move(m));
}

// One file per version pair, all with the same path, since these tests care about the versions
// alone. An empty list gives a fragment without files.
pb::DataFragment fragment_with_files(std::vector<std::pair<uint32_t, uint32_t>> versions) {
  pb::DataFragment f;
  for (auto [major, minor] : versions) {
    pb::DataFile& d = *f.add_files();
    d.set_path("a.vimra");
    d.set_file_major_version(major);
    d.set_file_minor_version(minor);
  }
  return f;
}

// Empty bytes are a valid record. The row offsets hold one entry more than there are fragments, so
// even an empty manifest has the single offset 0.
TEST(ManifestRecord, EmptyRecordReadsAsDefaults) {
  auto m = load("");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->version, 0u);
  EXPECT_TRUE(m->fragments->empty());
  EXPECT_EQ(m->fragment_row_offsets(), std::vector<uint64_t>{0});
  EXPECT_EQ(m->timestamp_ns, 0u);
  EXPECT_FALSE(m->tag || m->transaction_file || m->writer_version || m->index_section || m->blob_dataset_version);
  EXPECT_EQ(m->data_storage_format, (DataStorageFormat{"vimra", "0.1"}));

  // With no data files and no stored format, the writer flags decide the storage version: this
  // flag moves the fallback from 0.1 to 2.0.
  pb::Manifest flagged;
  flagged.set_writer_feature_flags(kFeatureReserved4);
  EXPECT_EQ(Manifest::from_protobuf(std::move(flagged))->data_storage_format, (DataStorageFormat{"vimra", "2.0"}));
}

TEST(ManifestRecord, StorageVersionInferredFromTheDataFiles) {
  struct Case {
    std::vector<std::vector<std::pair<uint32_t, uint32_t>>> fragments;
    std::string version_or_error;
  };
  // Fragments without files have no say, as the first case shows. 0.3 counts as 2.0, so the second
  // case is no conflict, while 2.0 beside 2.1 is one. 3.0 is unknown and refused, and 0.2 falls
  // under 0.1.
  std::vector<Case> cases = {
      {{{}, {{2, 1}}, {{2, 1}, {2, 1}}}, "2.1"},
      {{{{0, 3}}, {{2, 0}}}, "2.0"},
      {{{{2, 0}}, {{2, 1}}}, "All data files must have the same version.  Detected both 2.0 and 2.1"},
      {{{{3, 0}}}, "Unknown Vimra storage version: 3.0"},
      {{{{0, 2}}}, "0.1"},
  };
  for (const Case& c : cases) {
    pb::Manifest m;
    for (const auto& f : c.fragments) *m.add_fragments() = fragment_with_files(f);
    auto r = Manifest::from_protobuf(std::move(m));
    // One string serves both outcomes. A conversion that succeeds where an error is expected still
    // fails the test, because its version cannot equal the error text.
    if (r) {
      EXPECT_EQ(r->data_storage_format.version, c.version_or_error);
    } else {
      EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
      EXPECT_NE(r.error().to_string().find(c.version_or_error), std::string::npos) << r.error().to_string();
    }
  }
  // A stored format is taken as it stands; no data file is looked at.
  pb::Manifest stored;
  *stored.add_fragments() = fragment_with_files({{2, 0}, {2, 1}});
  stored.mutable_data_format()->set_file_format("other");
  stored.mutable_data_format()->set_version("9.9");
  EXPECT_EQ(Manifest::from_protobuf(std::move(stored))->data_storage_format, (DataStorageFormat{"other", "9.9"}));
}

TEST(ManifestRecord, RefusalsOfTheConversion) {
  auto with_deletion_type = [](int type) {
    pb::Manifest m;
    // The cast lets the test store numbers the enum does not name, such as 2 and -1, as a record
    // from elsewhere could carry them.
    m.add_fragments()->mutable_deletion_file()->set_file_type(static_cast<pb::DeletionFile::DeletionFileType>(type));
    return Manifest::from_protobuf(std::move(m));
  };
  for (int type : {2, -1}) {
    auto r = with_deletion_type(type);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::NotSupported);
    EXPECT_NE(r.error().to_string().find("Unknown deletion file type"), std::string::npos);
  }
  EXPECT_TRUE(with_deletion_type(1));

  pb::Manifest row_ids;
  row_ids.set_reader_feature_flags(kFeatureStableRowIds);
  // Converted from a copy, since from_protobuf consumes its argument and the same record is
  // extended for the next check. With no fragments the row id rule holds trivially.
  EXPECT_TRUE(Manifest::from_protobuf(pb::Manifest(row_ids)));
  // An empty inline sequence still counts as having row ids: presence is what is checked, not
  // content.
  row_ids.add_fragments()->set_inline_sequence("");
  EXPECT_TRUE(Manifest::from_protobuf(pb::Manifest(row_ids)));
  // One fragment without row ids is enough to refuse the manifest while the feature flag is set.
  // With the flag cleared below, the same fragments are accepted.
  row_ids.add_fragments();
  auto missing = Manifest::from_protobuf(pb::Manifest(row_ids));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::Internal);
  EXPECT_NE(missing.error().to_string().find("All fragments must have row ids"), std::string::npos);
  row_ids.set_reader_feature_flags(0);
  EXPECT_TRUE(Manifest::from_protobuf(pb::Manifest(row_ids)));
}

// Offsets add up live rows, meaning physical rows less deleted ones: 10, then 7 - 2 = 5 more for
// 15, then nothing for the fragment with no recorded count. The last entry is the total.
TEST(ManifestRecord, RowOffsetsAndImpossibleCounts) {
  pb::Manifest m;
  m.add_fragments()->set_physical_rows(10);
  pb::DataFragment& seven = *m.add_fragments();
  seven.set_physical_rows(7);
  seven.mutable_deletion_file()->set_num_deleted_rows(2);
  m.add_fragments();  // rows not recorded
  auto r = Manifest::from_protobuf(pb::Manifest(m));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->fragment_row_offsets(), (std::vector<uint64_t>{0, 10, 15, 15}));

  // Counts that would wrap into huge offsets make the manifest malformed.
  pb::Manifest more_deleted;
  // Three rows with four deleted would make 3 - 4 wrap round to a huge unsigned number.
  pb::DataFragment& f = *more_deleted.add_fragments();
  f.set_physical_rows(3);
  f.mutable_deletion_file()->set_num_deleted_rows(4);
  pb::Manifest past_64_bits;
  // The running total is at its maximum after the first fragment, so one more row would wrap it to
  // 0.
  past_64_bits.add_fragments()->set_physical_rows(UINT64_MAX);
  past_64_bits.add_fragments()->set_physical_rows(1);
  for (pb::Manifest* bad : {&more_deleted, &past_64_bits}) {
    auto e = Manifest::from_protobuf(std::move(*bad));
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().kind(), VimraError::Kind::IO);
    EXPECT_NE(e.error().to_string().find("Invalid format: "), std::string::npos) << e.error().to_string();
  }
}

// Absent values and values that are present but zero must stay apart across a write and a read.
// The input therefore mixes both kinds, with max_fragment_id and index_section set to 0 while tag
// and blob_dataset_version are left out.
TEST(ManifestRecord, RoundTripKeepsPresenceAndAbsence) {
  Manifest in;
  Field id;
  id.name = "id";
  id.id = 0;
  id.logical_type = LogicalType("int64");
  Field blob = id;
  blob.name = "b";
  blob.id = 1;
  blob.logical_type = LogicalType("large_binary");
  blob.storage_class = StorageClass::Blob;
  in.schema.fields = {id, blob};
  in.schema.metadata = {{"k", "v"}};
  in.version = 7;
  in.timestamp_ns = 1'000'000'005;
  in.max_fragment_id = 0;
  in.index_section = 0;
  in.writer_version = WriterVersion{"vimra", "1.2.3"};
  in.config = {{"vimra.auto_cleanup.interval", "20"}};
  // Next is a moving name; what is written is the concrete version behind it, and it reads back as
  // 2.1.
  in.data_storage_format = DataStorageFormat::of(VimraFileVersion::Next);
  Fragment f;
  f.id = 3;
  f.files = {DataFile{"x.vimra", {0, -5}, {0, 1}, 2, 1, 4096}};
  f.deletion_file = DeletionFile{6, 9, DeletionFileType::Bitmap, std::nullopt};
  f.row_id_meta = RowIdMeta::external(ExternalFile{"seq", 10, 20});
  Fragment g;
  g.id = 4;
  g.physical_rows = 12;
  // The length is passed explicitly because the sequence ends in a zero byte, which a plain
  // literal would cut off.
  g.row_id_meta = RowIdMeta::inline_bytes(std::string("\x01\x00", 2));
  in.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{f, g});

  pb::Manifest wire = in.to_protobuf();
  // 1,000,000,005 ns is split into one whole second and 5 ns.
  EXPECT_EQ(wire.timestamp().seconds(), 1);
  EXPECT_EQ(wire.timestamp().nanos(), 5);
  EXPECT_TRUE(wire.has_max_fragment_id());
  // An unknown row count is written as 0, and reading turns that 0 back into no value, which is
  // why the fragments can compare equal below.
  EXPECT_EQ(wire.fragments(0).physical_rows(), 0u);
  auto out = load(wire.SerializeAsString());
  ASSERT_TRUE(out) << out.error().to_string();
  EXPECT_EQ(out->schema, in.schema);
  // Leaves out the field with blob storage, so one of the two fields remains.
  EXPECT_EQ(out->default_class_schema().fields.size(), 1u);
  EXPECT_EQ(*out->fragments, *in.fragments);
  EXPECT_EQ(out->timestamp_ns, in.timestamp_ns);
  EXPECT_EQ(out->max_fragment_id, std::optional<uint32_t>(0));
  EXPECT_EQ(out->index_section, std::optional<uint64_t>(0));
  EXPECT_EQ(out->writer_version, in.writer_version);
  EXPECT_EQ(out->config, in.config);
  EXPECT_EQ(out->data_storage_format, (DataStorageFormat{"vimra", "2.1"}));
  EXPECT_FALSE(out->tag);
  EXPECT_FALSE(out->blob_dataset_version);
  // Without a timestamp nothing is written for it.
  in.timestamp_ns = 0;
  EXPECT_FALSE(in.to_protobuf().has_timestamp());

  EXPECT_EQ(f.debug_string(),
            "Fragment { id: 3, files: [DataFile { path: \"x.vimra\", fields: [0, -5], column_indices: [0, 1], "
            "file_major_version: 2, file_minor_version: 1, file_size_bytes: 4096 }], deletion_file: "
            "Some(DeletionFile { read_version: 6, id: 9, file_type: Bitmap, num_deleted_rows: None }), "
            "row_id_meta: Some(External(ExternalFile { path: \"seq\", offset: 10, size: 20 })), physical_rows: None }");
}

// A field's type is stored as text, so a misspelt or impossible one shows up just when it is
// parsed. Loading must refuse it as a corrupt file and name both the manifest version and the
// field at fault.
TEST(ManifestRecord, FieldTypesThatDoNotReadBackMakeItCorrupt) {
  auto field = [](int32_t id, int32_t parent, std::string name, std::string type) {
    Field f;
    f.id = id;
    f.parent_id = parent;
    f.name = std::move(name);
    f.logical_type = LogicalType(std::move(type));
    return f;
  };
  struct Case {
    std::vector<Field> fields;  // top level; a struct carries its children
    std::string named;          // the field the error names, empty: the schema reads
  };
  // The bad type sits on a child. The error has to name "y" itself, not the struct around it, so
  // the check must go down into children.
  Field point = field(1, -1, "point", "struct");
  point.children = {field(2, 1, "x", "float"), field(3, 1, "y", "flaot")};
  Field listed = field(4, -1, "tags", "list");
  listed.children = {field(5, 4, "item", "string")};
  // The rest cover a misspelt element type, a negative list size, and a list with no child to give
  // its item type.
  for (const Case& c : std::vector<Case>{
           {{field(0, -1, "vector", "fixed_size_list:float:768")}, ""},
           {{field(0, -1, "vector", "fixed_size_list:flaot:768")}, "vector"},
           {{field(0, -1, "vector", "fixed_size_list:float:-3")}, "vector"},
           {{field(0, -1, "id", "uint64"), point}, "y"},
           {{listed}, ""},
           {{field(4, -1, "tags", "list")}, "tags"},
       }) {
    Manifest in;
    in.version = 9;
    in.schema.fields = c.fields;
    auto out = load(in.to_protobuf().SerializeAsString());
    if (c.named.empty()) {
      ASSERT_TRUE(out) << out.error().to_string();
      // Walks nested fields as well, so the item below "tags" is checked along with its parent.
      for (const Field* f : out->schema.fields_pre_order()) EXPECT_TRUE(f->check_data_type()) << f->name;
      continue;
    }
    ASSERT_FALSE(out) << c.named;
    EXPECT_EQ(out.error().kind(), VimraError::Kind::CorruptFile);
    const std::string text = out.error().to_string();
    EXPECT_NE(text.find("manifest of version 9"), std::string::npos) << text;
    EXPECT_NE(text.find("field \"" + c.named + "\""), std::string::npos) << text;
  }
}

TEST(ManifestRecord, WireRulesAndDecodeErrors) {
  // Row ids as field 5 then 6 keep only the external one; field 7 of a fragment is skipped
  // and not written back; packed and single field ids mix, negative ids included.
  std::string data_file = len(1, "p") + len(2, varint(1) + varint(2)) + key(2, 0) + varint(static_cast<uint64_t>(-3));
  std::string fragment = len(2, data_file) + len(5, "in") + len(6, len(1, "ext")) + key(7, 0) + varint(1);
  auto m = load(len(2, fragment));
  ASSERT_TRUE(m) << m.error().to_string();
  const Fragment& f = m->fragments->front();
  EXPECT_EQ(f.files[0].fields, (std::vector<int32_t>{1, 2, -3}));
  ASSERT_TRUE(f.row_id_meta);
  EXPECT_FALSE(f.row_id_meta->is_inline());
  // This key is the single byte 56, and the search covers the whole serialised fragment. Changing
  // the values above so that the byte turns up in a path, id or length would fail the check
  // without field 7 being written.
  EXPECT_EQ(m->to_protobuf().fragments(0).SerializeAsString().find(key(7, 0)), std::string::npos);

  struct Case {
    std::string bytes;
    std::string text;
  };
  const std::string P = "failed to decode Protobuf message: ";
  // The path in each message runs from the innermost field outwards. "\x18" is the key of field 3
  // with wire type 0 and nothing after it, so reading the version runs out of bytes.
  for (const Case& c : std::vector<Case>{
           {len(2, len(2, len(1, "\xff"))),
            P + "DataFile.path: DataFragment.files: Manifest.fragments: invalid string value: data is not UTF-8 "
                "encoded"},
           {"\x18", P + "Manifest.version: invalid varint"},
           {len(16, len(1, "k") + len(2, "\xfe")), P + "Manifest.config: invalid string value: data is not UTF-8 "
                                                       "encoded"},
       }) {
    auto r = load(c.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::IO);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
  // Bad bytes in a schema metadata value are replaced, not refused.
  auto lossy = load(len(5, len(1, "k") + len(2, "a\xff")));
  ASSERT_TRUE(lossy);
  EXPECT_EQ(lossy->schema.metadata.at("k"), "a\xef\xbf\xbd");
}

TEST(ManifestHelpers, WriterVersionsCompare) {
  struct Case {
    const char* text;
    std::optional<bool> older;  // none: the text does not read
  };
  // Parts compare as numbers: 0.33.0 is newer than 0.8.15, though as text it would sort before it.
  // Missing parts make a version older when the rest is equal, extra ones do not, and a leading
  // plus is accepted. An empty or negative part does not read, nor does 4294967296, one past the
  // 32-bit range.
  for (const Case& c : std::vector<Case>{{"0.8.14", true},
                                         {"0.7.99", true},
                                         {"0.8.15", false},
                                         {"0.8.15.1", false},
                                         {"0.9.0", false},
                                         {"1.0", false},
                                         {"0.33.0", false},
                                         {"0.8", true},
                                         {"0", true},
                                         {"+0.8.20", false},
                                         {"0..15", std::nullopt},
                                         {"dev", std::nullopt},
                                         {"0.8.-1", std::nullopt},
                                         {"0.4294967296.0", std::nullopt}}) {
    auto r = WriterVersion{"vimra", c.text}.older_than(0, 8, 15);
    // Tests whether an answer is expected at all, not whether it is true; the next comparison
    // looks at the value.
    if (c.older) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_EQ(*r, *c.older) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_NE(r.error().to_string().find(std::string("Invalid writer version: ") + c.text), std::string::npos);
    }
  }
}

TEST(ManifestHelpers, FieldIdsTimesKeysAndFreshManifests) {
  Field a;
  a.id = 0;
  Field b;
  b.id = 1;
  Field child;
  child.id = 5;
  b.children = {child};
  Fragment f;
  f.files = {DataFile{"x", {2, 7}, {}, 2, 1, 0}};
  Manifest empty = Manifest::create(Schema{}, std::make_shared<const std::vector<Fragment>>(), DataStorageFormat::of(VimraFileVersion::V2_0), std::nullopt);
  // With neither schema fields nor data files the result is -1, so the id after the highest is 0.
  EXPECT_EQ(empty.max_field_id(), -1);
  EXPECT_EQ(empty.version, 1u);
  EXPECT_EQ(empty.writer_version, (WriterVersion{"vimra", "0.33.0"}));
  EXPECT_EQ(empty.fragment_row_offsets(), std::vector<uint64_t>{0});
  Schema s;
  s.fields = {a, b};
  Manifest m = Manifest::create(s, std::make_shared<const std::vector<Fragment>>(), DataStorageFormat::of(VimraFileVersion::V2_0), 3);
  // The highest id is on the nested child, so the top-level ids 0 and 1 are not enough to look at.
  EXPECT_EQ(m.max_field_id(), 5);
  EXPECT_EQ(m.blob_dataset_version, std::optional<uint64_t>(3));
  // The fragment list is shared and const, so it is replaced as a whole. Its file lists field 7,
  // which the schema lacks, and that id still counts.
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{f});
  EXPECT_EQ(m.max_field_id(), 7);

  EXPECT_EQ(m.timestamp(), (UtcDateTime{0, 0}));
  m.timestamp_ns = static_cast<unsigned __int128>(1'500'000'000'123'456'789ull);
  EXPECT_EQ(m.timestamp(), (UtcDateTime{1'500'000'000, 123'456'789}));
  // Widened before the multiplication, because 2^62 seconds in nanoseconds does not fit 64 bits. A
  // time beyond what a date can hold reads as the epoch, the same as an unset one.
  m.timestamp_ns = static_cast<unsigned __int128>(uint64_t{1} << 62) * 1000000000u;  // far past any date
  EXPECT_EQ(m.timestamp(), (UtcDateTime{0, 0}));

  m.config = {{"a", "1"}, {"b", "2"}};
  // Keys match by exact case, so deleting "A" leaves "a" in place, and asking for a key that is
  // not there does nothing.
  std::vector<std::string> upper{"A"};
  m.delete_config_keys(upper);
  EXPECT_EQ(m.config.size(), 2u);
  std::vector<std::string> lower{"a"};
  m.delete_config_keys(lower);
  EXPECT_EQ(m.config, (std::map<std::string, std::string>{{"b", "2"}}));
}

}  // namespace
}  // namespace vimra::table_format
