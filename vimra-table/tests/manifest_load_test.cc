#include "vimra-table/manifest_load.h"

#include <gtest/gtest.h>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-io/open_file_cache.h"
#include "vimra-table/cache_keys.h"
#include "vimra-table/feature_flags.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/tests/counting_store.h"
#include "vimra-table/tests/manifest_fixtures.h"

namespace vimra::table_format {
namespace {

using testing::Fixture;

Manifest sample(size_t config_bytes = 0) {
  Manifest m = testing::manifest_of(4);
  if (config_bytes > 0) m.config = {{"big", std::string(config_bytes, 'c')}};
  return m;
}

std::vector<IndexMetadata> one_index() {
  IndexMetadata index;
  index.uuid[3] = 3;
  index.name = "idx";
  index.fragment_bitmap = RoaringBitmap{0, 1};
  return {index};
}

struct Loaded {
  Result<Manifest> manifest;
  std::shared_ptr<const std::vector<IndexMetadata>> cached;
  int gets;
};

Loaded load(Fixture& fx, std::optional<uint64_t> size, uint64_t version = 4) {
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  ManifestLocation location;
  location.version = version;
  location.path = fx.path;
  location.size = size;
  fx.reset();
  auto m = load_dataset_manifest(fx.store, location, "memory:///ds", cache);
  return {std::move(m), cache.with_key_prefix("memory:///ds").get_by_key(IndexMetadataCacheKey(version)),
          fx.client->gets.load()};
}

TEST(ManifestLoad, OneRequestAndTheIndexListCachedFromTheTail) {
  Fixture fx;
  Manifest m = sample();
  auto written = write_manifest(fx.store, m, one_index(), fx.path);
  ASSERT_TRUE(written);
  Loaded l = load(fx, written->size);
  ASSERT_TRUE(l.manifest) << l.manifest.error().to_string();
  EXPECT_EQ(l.gets, 1);
  EXPECT_EQ(l.manifest->schema, m.schema);
  ASSERT_TRUE(l.cached);
  EXPECT_EQ(*l.cached, one_index());
}

TEST(ManifestLoad, ManifestBeforeTheTailIsReadAndNoListCached) {
  Fixture fx;
  Manifest m = sample(10000);  // larger than the store's 4 KiB block
  auto written = write_manifest(fx.store, m, one_index(), fx.path);
  ASSERT_TRUE(written);
  Loaded l = load(fx, written->size);
  ASSERT_TRUE(l.manifest) << l.manifest.error().to_string();
  EXPECT_EQ(l.manifest->config, m.config);
  EXPECT_TRUE(l.manifest->index_section);
  EXPECT_FALSE(l.cached);
}

// A manifest is read whole once and its bytes kept by the caller, so no way of reading one
// leaves its descriptor in the local store's open-file cache: kept, a writer that loads the
// versions others commit held one descriptor per version, and each growth of its descriptor
// table past a power of two held every file open of the process for an RCU grace period.
TEST(ManifestLoad, NoReadOfAManifestKeepsItsDescriptor) {
  objstore::testing::TempDir dir;
  auto store = io::ObjectStore::local().value();
  ASSERT_NE(store->open_files, nullptr);
  const Path path = Path::from(dir.path() + "/4.manifest");
  Manifest m = sample(10000);  // more than a block: the store reads it through a local reader
  auto written = write_manifest(*store, m, one_index(), path);
  ASSERT_TRUE(written) << written.error().to_string();
  const ManifestLocation location{4, path, written->size, ManifestNamingScheme::V1, std::nullopt};
  VimraCache cache = VimraCache::with_capacity(1 << 20);
  auto outcome = [](const auto& read) -> Status {
    if (!read) return std::unexpected(read.error());
    return {};
  };
  const std::vector<std::pair<const char*, std::function<Status()>>> reads = {
      {"load_dataset_manifest", [&] { return outcome(load_dataset_manifest(*store, location, "ds", cache)); }},
      {"read_manifest", [&] { return outcome(read_manifest(*store, path, written->size)); }},
      {"read_manifest_indexes", [&] { return outcome(read_manifest_indexes(*store, location, m)); }},
      {"read_manifest_facts", [&] { return outcome(read_manifest_facts(*store, path, written->size)); }},
  };
  m.index_section = read_manifest(*store, path, written->size).value().index_section;
  for (const auto& [name, read] : reads) {
    SCOPED_TRACE(name);
    Status ok = read();
    ASSERT_TRUE(ok) << ok.error().to_string();
    EXPECT_EQ(store->open_files->size(), 0u);
  }
  // A reader of the same file through the cache is kept: the check above would see one.
  ASSERT_TRUE(store->open_reader(path, written->size));
  EXPECT_EQ(store->open_files->size(), 1u);
}

TEST(ManifestLoad, Refusals) {
  Fixture fx;
  // Reader flags this engine lacks: refused, and nothing cached.
  Manifest flagged = sample();
  flagged.reader_feature_flags = 16;
  ASSERT_TRUE(write_manifest(fx.store, flagged, one_index(), fx.path));
  Loaded l = load(fx, std::nullopt);
  ASSERT_FALSE(l.manifest);
  EXPECT_EQ(l.manifest.error().kind(), VimraError::Kind::NotSupported);
  EXPECT_NE(l.manifest.error().to_string().find("\n Flags: 16"), std::string::npos) << l.manifest.error().to_string();
  EXPECT_FALSE(l.cached);

  Fixture missing;
  Loaded gone = load(missing, std::nullopt);
  ASSERT_FALSE(gone.manifest);
  EXPECT_EQ(gone.manifest.error().kind(), VimraError::Kind::DatasetNotFound);

  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  auto footer = [](uint64_t position) {
    std::string f(8, '\0');
    std::memcpy(f.data(), &position, 8);
    return f + std::string("\x00\x00\x01\x00VIMR", 8);
  };
  // A corrupt index section in the tail fails the load although the manifest decodes.
  Manifest good = sample();
  good.index_section = 0;
  std::string body = good.to_protobuf().SerializeAsString();
  uint32_t n = static_cast<uint32_t>(body.size());
  std::string bad_section = std::string("\x02\x00\x00\x00\x0a\x05", 6);
  std::string with_bad_section =
      bad_section + std::string(reinterpret_cast<const char*>(&n), 4) + body + footer(bad_section.size());
  for (const Case& c : std::vector<Case>{
           {"ten bytes", std::string(10, 'x'), "does not have sufficient data, len: 10, bytes: b\"xxxxxxxxxx\""},
           {"position past the end", std::string(20, '\0') + footer(1000), "file size is too small"},
           {"frame cut in the tail", std::string("\xff\xff", 2) + footer(0), "file size is too small"},
           {"corrupt index section", with_bad_section, "failed to decode Protobuf message: "},
       }) {
    fx.put(c.bytes);
    Loaded r = load(fx, c.bytes.size());
    ASSERT_FALSE(r.manifest) << c.name;
    EXPECT_EQ(r.manifest.error().kind(), VimraError::Kind::IO) << c.name;
    EXPECT_NE(r.manifest.error().to_string().find(c.text), std::string::npos)
        << c.name << ": " << r.manifest.error().to_string();
  }
}

// Damage that still decodes: a frame of length 0 is a record of default fields (version 0,
// no schema), and a changed byte can leave another version or drop the schema. Each is a
// damaged file naming the manifest, never another version opened in its place.
TEST(ManifestLoad, RecordsThatAreNotTheVersionReadAreCorruptFiles) {
  auto footer = [](uint64_t position) {
    std::string f(8, '\0');
    std::memcpy(f.data(), &position, 8);
    return f + std::string("\x00\x00\x01\x00VIMR", 8);
  };
  auto file_of = [&](const Manifest& m) {
    std::string body = m.to_protobuf().SerializeAsString();
    const uint32_t n = static_cast<uint32_t>(body.size());
    return std::string(reinterpret_cast<const char*>(&n), 4) + body + footer(0);
  };
  Fragment fragment;
  fragment.id = 0;
  DataFile file;
  file.path = "a.vimra";
  file.fields = {0};
  file.file_major_version = 2;
  fragment.files.push_back(file);
  fragment.physical_rows = 10;
  Manifest with_rows = sample();
  with_rows.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>{fragment});
  Manifest other_version = with_rows;
  other_version.version = 3;
  Manifest no_schema = with_rows;
  no_schema.schema.fields.clear();
  struct Case {
    const char* name;
    std::string bytes;
    std::string text;
  };
  Fixture fx;
  for (const Case& c : std::vector<Case>{
           {"length zero", std::string(4, '\0') + footer(0), "the manifest holds version 0 where version 4 was read"},
           {"another version", file_of(other_version), "the manifest holds version 3 where version 4 was read"},
           {"no schema", file_of(no_schema), "the manifest of version 4 holds 1 fragments but no schema"},
       }) {
    SCOPED_TRACE(c.name);
    fx.put(c.bytes);
    for (std::optional<uint64_t> size : {std::optional<uint64_t>(c.bytes.size()), std::optional<uint64_t>()}) {
      Loaded r = load(fx, size);
      ASSERT_FALSE(r.manifest);
      EXPECT_EQ(r.manifest.error().kind(), VimraError::Kind::CorruptFile);
      EXPECT_EQ(r.manifest.error().to_string().find("Encountered corrupt file " + fx.path.as_str() + ": " + c.text), 0u)
          << r.manifest.error().to_string();
      EXPECT_FALSE(r.cached);
    }
  }
  // The same record under its own version loads, and an empty table needs no schema.
  fx.put(file_of(with_rows));
  EXPECT_TRUE(load(fx, std::nullopt).manifest);
  Manifest empty = sample();
  empty.schema.fields.clear();
  fx.put(file_of(empty));
  EXPECT_TRUE(load(fx, std::nullopt).manifest);
}

TEST(CacheKeys, TextsAndWeights) {
  ManifestLocation at;
  at.version = 12;
  EXPECT_EQ(ManifestCacheKey(at).key(), "manifest/12");
  at.e_tag = "\"abc\"";
  EXPECT_EQ(ManifestCacheKey(at).key(), "manifest/12/\"abc\"");
  EXPECT_EQ(TransactionCacheKey<int>(7).key(), "txn/7");
  EXPECT_EQ(IndexMetadataCacheKey(18446744073709551615ull).key(), "18446744073709551615");
  EXPECT_EQ(DeletionVectorCacheKey(3, DeletionFile{5, 9, DeletionFileType::Bitmap, std::nullopt}).key(),
            "deletion/3/5/9/bin");
  EXPECT_EQ(DeletionVectorCacheKey(3, DeletionFile{5, 9, DeletionFileType::Array, 1}).key(), "deletion/3/5/9/arrow");

  EXPECT_EQ(roaring_heap_bytes(RoaringBitmap{}), 8u);
  EXPECT_EQ(roaring_heap_bytes(RoaringBitmap{1, 2, 70000}), 8u + 8 + 4 + 8 + 2);
  EXPECT_EQ(roaring_heap_bytes(RoaringBitmap::from_range(0, 5000)), 8u + 8 + 8192);
  // A manifest's shared fragment list counts once however many copies hold it.
  Manifest m = sample();
  Fragment f;
  f.files = {DataFile{std::string(100, 'p'), {1, 2}, {0, 1}, 2, 1, 10}};
  m.fragments = std::make_shared<const std::vector<Fragment>>(std::vector<Fragment>(10, f));
  std::vector<Manifest> two{m, m};
  EXPECT_LT(deep_size_of(two) - sizeof(Manifest) * 2, 2 * (deep_size_of(m) - sizeof(Manifest)));
  EXPECT_GT(deep_size_of(m), 10 * 100u);

  // A schema weighs at least its field records and their texts, children included.
  Schema schema;
  for (int i = 0; i < 4; ++i) {
    Field field;
    field.name = fmt::format("a field name longer than a short text {}", i);
    field.id = i;
    field.logical_type = LogicalType(i == 0 ? "struct" : "string");
    if (i == 0) {
      Field child;
      child.name = "child";
      child.logical_type = LogicalType("string");
      field.children.push_back(child);
    }
    schema.fields.push_back(field);
  }
  DeepSizeContext ctx;
  const size_t records = schema.fields.capacity() * sizeof(Field) + schema.fields[0].children.capacity() * sizeof(Field);
  EXPECT_GE(schema_heap_bytes(schema, ctx), records + 4 * schema.fields[1].name.size());
}

}  // namespace
}  // namespace vimra::table_format
