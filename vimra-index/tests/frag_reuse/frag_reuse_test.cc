#include "vimra-index/frag_reuse/frag_reuse.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "platform/arrow/primitive_array.h"
#include "vimra-core/cache.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-table/frag_reuse_details.h"

namespace vimra::index {
namespace {

namespace pb = vimra::table;
using table_format::IndexDetails;
using table_format::IndexMetadata;

constexpr uint64_t addr(uint32_t frag, uint32_t offset) { return row_address(frag, offset); }

std::string changed_bytes(std::initializer_list<uint64_t> addresses) {
  RoaringBitmap64 set;
  for (uint64_t a : addresses) set.add(a);
  auto bytes = set.to_portable();
  return std::string(bytes.begin(), bytes.end());
}

FragReuseGroup group(std::initializer_list<uint64_t> changed, std::vector<FragDigest> old_frags,
                     std::vector<FragDigest> new_frags) {
  return FragReuseGroup{changed_bytes(changed), std::move(old_frags), std::move(new_frags)};
}

// Fragment 3 held offsets 0..9 with 2 and 5 deleted; fragment 8 took the eight others.
FragReuseGroup three_into_eight() {
  return group({addr(3, 0), addr(3, 1), addr(3, 3), addr(3, 4), addr(3, 6), addr(3, 7), addr(3, 8), addr(3, 9)},
               {{3, 10, 2}}, {{8, 8, 0}});
}

FragReuseIndex make_index(std::vector<FragReuseVersion> versions) {
  auto index = FragReuseIndex::create(Uuid{1, 2, 3}, FragReuseIndexDetails{std::move(versions)});
  EXPECT_TRUE(index) << index.error().to_string();
  return *std::move(index);
}

TEST(FragReuseTranspose, CarriedRowsPairInOrderAndTheRestAreDropped) {
  RoaringBitmap64 changed;
  for (uint32_t o : {0, 1, 3, 4, 6, 7, 8, 9}) changed.add(addr(3, o));
  auto map = transpose_row_addrs(changed, {{3, 10, 2}}, {{8, 8, 0}});
  ASSERT_TRUE(map) << map.error().to_string();
  RowIdMap expected{{addr(3, 2), std::nullopt}, {addr(3, 5), std::nullopt}};
  uint32_t next = 0;
  for (uint32_t o : {0, 1, 3, 4, 6, 7, 8, 9}) expected[addr(3, o)] = addr(8, next++);
  EXPECT_EQ(*map, expected);

  // Two old fragments into two new ones: the pairing runs across fragment bounds.
  RoaringBitmap64 two;
  for (uint64_t a : {addr(1, 1), addr(2, 0), addr(2, 2)}) two.add(a);
  auto across = transpose_row_addrs(two, {{1, 2, 1}, {2, 3, 1}}, {{5, 2, 0}, {6, 1, 0}});
  ASSERT_TRUE(across);
  EXPECT_EQ(*across, (RowIdMap{{addr(1, 0), std::nullopt},
                                      {addr(1, 1), addr(5, 0)},
                                      {addr(2, 0), addr(5, 1)},
                                      {addr(2, 1), std::nullopt},
                                      {addr(2, 2), addr(6, 0)}}));

  // An empty change set drops every old row.
  auto none = transpose_row_addrs(RoaringBitmap64{}, {{4, 3, 0}}, {});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, (RowIdMap{{addr(4, 0), std::nullopt}, {addr(4, 1), std::nullopt}, {addr(4, 2), std::nullopt}}));
}

TEST(FragReuseTranspose, RefusedGroups) {
  auto empty_old = transpose_row_addrs(RoaringBitmap64{}, {}, {{1, 1, 0}});
  ASSERT_FALSE(empty_old);
  EXPECT_EQ(empty_old.error().kind(), VimraError::Kind::InvalidInput);
  auto over_deleted = transpose_row_addrs(RoaringBitmap64{}, {{1, 3, 4}}, {});
  ASSERT_FALSE(over_deleted);
  EXPECT_EQ(over_deleted.error().kind(), VimraError::Kind::InvalidInput);

  // Stored groups like these make the index's build fail with CorruptFile, not a stop.
  for (auto bad : {group({}, {}, {{1, 1, 0}}), group({}, {{1, 3, 4}}, {}),
                   FragReuseGroup{"\x01\x00", {{1, 1, 0}}, {}}}) {
    auto index = FragReuseIndex::create({}, FragReuseIndexDetails{{FragReuseVersion{7, {bad}}}});
    ASSERT_FALSE(index);
    EXPECT_EQ(index.error().kind(), VimraError::Kind::CorruptFile) << index.error().to_string();
  }
}

TEST(FragReuseIndex, RemapRowIdThroughTheVersions) {
  // Version 1: 3 -> 8 as above. Version 2: fragment 8 into 12, keeping all but offset 0
  // (the row carried from 3|0); its group also names 3|2, which version 1 dropped.
  FragReuseVersion v1{10, {three_into_eight()}};
  FragReuseVersion v2{11,
                      {group({addr(3, 2), addr(8, 1), addr(8, 2), addr(8, 3), addr(8, 4), addr(8, 5), addr(8, 6),
                              addr(8, 7)},
                             {{3, 3, 0}, {8, 8, 0}}, {{12, 8, 0}})}};
  const FragReuseIndex index = make_index({v1, v2});
  struct Case {
    uint64_t from;
    std::optional<uint64_t> to;
  };
  const Case cases[] = {
      {addr(3, 1), addr(12, 1)},   // carried twice: straight to its place in 12
      {addr(3, 0), std::nullopt},  // carried by 1, dropped by 2
      {addr(3, 2), std::nullopt},  // dropped by 1 stays dropped although 2 carries "3|2"
      {addr(3, 9), addr(12, 7)},
      {addr(8, 0), std::nullopt},  // an address only the second version knows
      {addr(5, 4), addr(5, 4)},    // a fragment no group rewrote
  };
  for (const auto& c : cases) EXPECT_EQ(index.remap_row_id(c.from), c.to) << format_row_address(c.from);

  const FragReuseIndex empty = make_index({});
  EXPECT_EQ(empty.remap_row_id(addr(3, 1)), addr(3, 1));
}

TEST(FragReuseIndex, LaterGroupOfAVersionWins) {
  // Stored data that makes two groups share an old address: the later group's entry.
  const FragReuseIndex index =
      make_index({FragReuseVersion{1, {group({addr(1, 0)}, {{1, 1, 0}}, {{7, 1, 0}}),
                                       group({addr(1, 0)}, {{1, 1, 0}}, {{9, 1, 0}})}}});
  EXPECT_EQ(index.remap_row_id(addr(1, 0)), addr(9, 0));
}

arrow::RecordBatch two_columns(std::vector<uint64_t> ids, std::vector<int32_t> values, bool ids_first) {
  auto id_field = arrow::field("_rowid", arrow::uint64(), true);
  auto value_field = arrow::field("v", arrow::int32(), true);
  arrow::ArrayRef id_col = arrow::UInt64Array::from_vector(std::move(ids));
  arrow::ArrayRef value_col = arrow::Int32Array::from_vector(std::move(values));
  auto schema = ids_first ? arrow::schema({id_field, value_field}) : arrow::schema({value_field, id_field});
  return *arrow::RecordBatch::try_new(schema, ids_first ? std::vector{id_col, value_col} : std::vector{value_col, id_col});
}

TEST(FragReuseIndex, RemapRecordBatches) {
  const FragReuseIndex index = make_index({FragReuseVersion{1, {three_into_eight()}}});
  for (bool ids_first : {true, false}) {
    SCOPED_TRACE(ids_first);
    const size_t id_col = ids_first ? 0 : 1;
    auto in = two_columns({addr(3, 9), addr(3, 2), addr(5, 1), addr(3, 0)}, {10, 20, 30, 40}, ids_first);
    auto out = index.remap_row_ids_record_batch(in, id_col);
    ASSERT_TRUE(out) << out.error().to_string();
    EXPECT_TRUE(out->equals(two_columns({addr(8, 7), addr(5, 1), addr(8, 0)}, {10, 30, 40}, ids_first)));

    auto all_dropped = index.remap_row_ids_record_batch(two_columns({addr(3, 2), addr(3, 5)}, {1, 2}, ids_first), id_col);
    ASSERT_TRUE(all_dropped);
    EXPECT_EQ(all_dropped->num_rows(), 0);
    EXPECT_TRUE(all_dropped->schema()->equals(*in.schema()));
  }
  const FragReuseIndex empty = make_index({});
  auto in = two_columns({addr(3, 2)}, {1}, true);
  EXPECT_TRUE(empty.remap_row_ids_record_batch(in, 0)->equals(in));

  // Shapes the remap cannot read are refused, not trusted.
  auto three = *arrow::RecordBatch::try_new(
      arrow::schema({arrow::field("a", arrow::uint64()), arrow::field("b", arrow::uint64()),
                     arrow::field("c", arrow::uint64())}),
      {arrow::UInt64Array::from_vector({1}), arrow::UInt64Array::from_vector({1}), arrow::UInt64Array::from_vector({1})});
  for (auto [batch, col] : {std::pair{three, size_t{0}}, std::pair{in, size_t{1}}, std::pair{in, size_t{2}}}) {
    auto r = index.remap_row_ids_record_batch(batch, col);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput) << r.error().to_string();
  }
}

TEST(FragReuseIndex, RemapTreeMaps) {
  const FragReuseIndex index = make_index({FragReuseVersion{1, {three_into_eight()}}});
  RowIdTreeMap in;
  for (uint64_t a : {addr(3, 0), addr(3, 2), addr(3, 4), addr(6, 1)}) in.insert(a);
  auto out = index.remap_row_ids_tree_map(in);
  ASSERT_TRUE(out);
  RowIdTreeMap expected;
  for (uint64_t a : {addr(8, 0), addr(8, 3), addr(6, 1)}) expected.insert(a);
  EXPECT_EQ(*out, expected);

  in.insert_fragment(9);
  auto whole = index.remap_row_ids_tree_map(in);
  ASSERT_FALSE(whole);
  EXPECT_EQ(whole.error().kind(), VimraError::Kind::InvalidInput);
}

TEST(FragReuseIndex, RemapFragmentBitmaps) {
  const FragReuseIndex index = make_index({FragReuseVersion{1, {group({addr(1, 0), addr(2, 0)}, {{1, 1, 0}, {2, 1, 0}},
                                                                      {{7, 2, 0}})}},
                                           // A later compaction rewrote 7 again: its second successor counts.
                                           FragReuseVersion{2, {group({addr(7, 0)}, {{7, 2, 1}}, {{9, 1, 0}})}}});
  RoaringBitmap covered{1, 2, 3};
  ASSERT_TRUE(index.remap_fragment_bitmap(covered));
  EXPECT_EQ(covered, (RoaringBitmap{3, 9}));

  RoaringBitmap untouched{3};
  ASSERT_TRUE(index.remap_fragment_bitmap(untouched));
  EXPECT_EQ(untouched, RoaringBitmap{3});

  RoaringBitmap split{1, 3};
  auto r = index.remap_fragment_bitmap(split);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_NE(r.error().to_string().find(
                "The compaction plan included a rewrite group that was a split of indexed and non-indexed data: "
                "[FragDigest { id: 1, physical_rows: 1, num_deleted_rows: 0 }, "
                "FragDigest { id: 2, physical_rows: 1, num_deleted_rows: 0 }]"),
            std::string::npos)
      << r.error().to_string();
}

// The footprint the index cache charges: the record, its lists by capacity, each version
// map by the entries it has room for; in the cache, with the handle it is kept under.
TEST(FragReuseIndex, WeighsItsRecordListsAndMapRoom) {
  const FragReuseIndex empty = make_index({});
  EXPECT_EQ(empty.deep_size_of(), sizeof(FragReuseIndex));
  EXPECT_EQ(VimraCache::measure(empty), sizeof(FragReuseIndex) + 16);

  const FragReuseIndex one = make_index({FragReuseVersion{4, {three_into_eight()}}});
  size_t maps = one.row_id_maps().capacity() * sizeof(RowIdMap);
  for (const RowIdMap& m : one.row_id_maps()) {
    ASSERT_GE(m.bucket_count(), m.size());
    maps += static_cast<size_t>(static_cast<double>(m.bucket_count()) * m.max_load_factor()) *
            sizeof(RowIdMap::value_type);
  }
  const auto& versions = one.details().versions;
  const FragReuseGroup& g = versions[0].groups[0];
  const size_t history = versions.capacity() * sizeof(FragReuseVersion) +
                         versions[0].groups.capacity() * sizeof(FragReuseGroup) + g.changed_row_addrs.capacity() +
                         (g.old_frags.capacity() + g.new_frags.capacity()) * sizeof(FragDigest);
  EXPECT_EQ(one.deep_size_of(), sizeof(FragReuseIndex) + maps + history);
}

// ---- loading ----

FragReuseIndexDetails sample_details() {
  return FragReuseIndexDetails{{FragReuseVersion{4, {three_into_eight()}},
                                FragReuseVersion{0, {FragReuseGroup{changed_bytes({}), {{0, 2, 0}}, {}}}}}};
}

struct LocalIndexFolder {
  objstore::testing::TempDir dir;
  objstore::Path base = objstore::Path::from(dir.path());
  std::shared_ptr<io::ObjectStore> store = *io::ObjectStore::local();
  Uuid uuid{0xab, 0xcd, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 0xef};

  std::string folder() const { return dir.path() + "/_indices/abcd0102-0304-0506-0708-090a0b0c0def"; }
  void write(const std::string& name, const std::string& bytes) const {
    std::filesystem::create_directories(folder());
    std::ofstream(folder() + "/" + name, std::ios::binary) << bytes;
  }
  IndexMetadata record(std::string type_url, std::string value) const {
    IndexMetadata r;
    r.uuid = uuid;
    r.name = std::string(kFragReuseIndexName);
    r.index_details = IndexDetails{std::move(type_url), std::move(value)};
    return r;
  }
  Result<std::shared_ptr<const FragReuseIndexDetails>> load(const IndexMetadata& r) const {
    return FragReuseIndex::load_details(base, *store, r);
  }
};

std::string inline_value(const FragReuseIndexDetails& d) {
  pb::FragmentReuseIndexDetails m;
  *m.mutable_inline_() = d.to_proto();
  return m.SerializeAsString();
}

TEST(FragReuseLoad, InlineRecordsAndTypeUrls) {
  LocalIndexFolder fx;
  const FragReuseIndexDetails details = sample_details();
  const std::string value = inline_value(details);
  struct Case {
    std::string type_url;
    std::string value;
    std::optional<VimraError::Kind> error;
    std::string message;
  };
  pb::FragmentReuseIndexDetails no_content;
  const Case cases[] = {
      {"/vimra.table.FragmentReuseIndexDetails", value, std::nullopt, ""},
      {"type.example.com/x/vimra.table.FragmentReuseIndexDetails", value, std::nullopt, ""},
      {"/vimra.table.BTreeIndexDetails", value, VimraError::Kind::Index,
       "Index details is not for the fragment reuse index"},
      {"vimra.table.FragmentReuseIndexDetails", value, VimraError::Kind::IO, "vimra.table.FragmentReuseIndexDetails"},
      {"/other.FragmentReuseIndexDetails", value, VimraError::Kind::IO,
       "unexpected type URL.type_url: expected type URL: \"/vimra.table.FragmentReuseIndexDetails\" (got: "
       "\"/other.FragmentReuseIndexDetails\")"},
      {"/vimra.table.FragmentReuseIndexDetails", no_content.SerializeAsString(), VimraError::Kind::Index,
       "Index details content is not found"},
      {"/vimra.table.FragmentReuseIndexDetails", "\x0a\x05\x0a\x03\x08", VimraError::Kind::IO, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type_url);
    auto got = fx.load(fx.record(c.type_url, c.value));
    if (!c.error) {
      ASSERT_TRUE(got) << got.error().to_string();
      EXPECT_EQ(**got, details);
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), *c.error) << got.error().to_string();
    EXPECT_NE(got.error().to_string().find(c.message), std::string::npos) << got.error().to_string();
  }
  IndexMetadata bare = fx.record("", "");
  bare.index_details.reset();
  auto missing = fx.load(bare);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::Index);

  // A version carrying the unused field 2 loads, the field passed over.
  std::string version_body = "\x08\x05\x10\x07";  // dataset_version 5, field 2 = 7
  std::string content = "\x0a" + std::string(1, char(version_body.size())) + version_body;
  std::string with_field_2 = "\x0a" + std::string(1, char(content.size())) + content;
  auto skipped = fx.load(fx.record("/vimra.table.FragmentReuseIndexDetails", with_field_2));
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_EQ(**skipped, (FragReuseIndexDetails{{FragReuseVersion{5, {}}}}));
}

TEST(FragReuseLoad, ExternalDetailsFromTheIndexFolder) {
  LocalIndexFolder fx;
  // Written as the table format's writer decides: past 204,800 bytes the list goes to
  // "details.binpb".
  FragReuseIndexDetails big;
  for (uint64_t v = 0; v < 9000; ++v) big.versions.push_back(FragReuseVersion{v, {three_into_eight()}});
  const auto proto = big.to_proto();
  auto encoded = table_format::encode_frag_reuse_details(proto.versions());
  ASSERT_TRUE(encoded.external_body);
  fx.write("details.binpb", *encoded.external_body);
  auto loaded = fx.load(fx.record("/vimra.table.FragmentReuseIndexDetails", encoded.details));
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(**loaded, big);

  auto external = [&](std::string path, uint64_t offset, uint64_t size) {
    pb::FragmentReuseIndexDetails m;
    m.mutable_external()->set_path(path);
    m.mutable_external()->set_offset(offset);
    m.mutable_external()->set_size(size);
    return fx.record("/vimra.table.FragmentReuseIndexDetails", m.SerializeAsString());
  };
  // Bytes inside a larger file, at an offset.
  const std::string body = sample_details().to_proto().SerializeAsString();
  fx.write("part.bin", "xyz" + body + "tail");
  auto at_offset = fx.load(external("part.bin", 3, body.size()));
  ASSERT_TRUE(at_offset) << at_offset.error().to_string();
  EXPECT_EQ(**at_offset, sample_details());

  struct Bad {
    IndexMetadata record;
    VimraError::Kind kind;
  };
  const Bad bad[] = {
      // The store's own errors, unchanged: a missing file, a range the local reader
      // cannot fill.
      {external("missing.binpb", 0, 4), VimraError::Kind::NotFound},
      {external("part.bin", 3, body.size() + 100), VimraError::Kind::IO},
      {external("part.bin", UINT64_MAX - 1, 4), VimraError::Kind::CorruptFile},
      {external("..", 0, 4), VimraError::Kind::CorruptFile},
      {external("", 0, 4), VimraError::Kind::CorruptFile},
  };
  for (const auto& b : bad) {
    auto r = fx.load(b.record);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), b.kind) << r.error().to_string();
  }
}

TEST(FragReuseLoad, CorruptedDetailsGiveAnErrorOrAnIndexThatStaysInBounds) {
  LocalIndexFolder fx;
  FragReuseIndexDetails details = sample_details();
  details.versions.push_back(FragReuseVersion{9, {group({addr(2, 1)}, {{2, 3, 1}, {4, 2, 0}}, {{5, 2, 0}})}});
  const std::string value = inline_value(details);
  std::mt19937 rng(7);
  size_t loaded = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string bytes = value;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] ^= static_cast<char>(1u << (rng() % 8));
    auto d = fx.load(fx.record("/vimra.table.FragmentReuseIndexDetails", bytes));
    if (!d) continue;
    auto index = FragReuseIndex::create(fx.uuid, **d);
    if (!index) continue;
    ++loaded;
    // Whatever survived decoding is used as any caller would.
    for (uint64_t a : {addr(3, 0), addr(3, 7), addr(0, 1), addr(2, 2)}) (void)index->remap_row_id(a);
    RoaringBitmap frags{0, 2, 3, 4};
    (void)index->remap_fragment_bitmap(frags);
    auto batch = two_columns({addr(3, 1), addr(2, 0)}, {1, 2}, true);
    auto out = index->remap_row_ids_record_batch(batch, 0);
    ASSERT_TRUE(out);
    EXPECT_LE(out->num_rows(), 2);
  }
  EXPECT_GT(loaded, 0u);
}

}  // namespace
}  // namespace vimra::index
