// Small records for the transaction and manifest-building tests.
#pragma once

#include <vector>

#include "vimra/transaction/transaction.h"

namespace vimra::testing_fixtures {

// The file name and the last value both follow from `id`: fragment(5, 20) holds one file,
// "data/f5.vimra", ending in 1005. Fragments with different ids therefore never share a path.
inline Fragment fragment(uint64_t id, uint64_t rows, std::vector<int32_t> fields = {0, 1}) {
  Fragment f;
  f.id = id;
  f.physical_rows = rows;
  f.files = {DataFile{"data/f" + std::to_string(id) + ".vimra", fields, {0, 1}, 2, 0, 1000 + id}};
  return f;
}

inline Field field(int32_t id, std::string name, std::string type = "int32") {
  Field f;
  f.id = id;
  f.name = std::move(name);
  f.logical_type = LogicalType(std::move(type));
  return f;
}

// Fields keep the caller's order and ids, and gaps are allowed: the Merge record below uses ids 0
// and 2.
inline Schema schema_of(std::vector<Field> fields, StringMap metadata = {}) {
  Schema s;
  s.fields = std::move(fields);
  s.metadata = std::move(metadata);
  return s;
}

inline Schema two_columns(StringMap metadata = {}) {
  return schema_of({field(0, "a"), field(1, "b", "string")}, std::move(metadata));
}

// `uuid_seed` is copied into each byte of the uuid, so two entries with the same seed are the same
// index by uuid. Pass different seeds when entries must differ, as 7 and 9 do below. A `bitmap` of
// nullopt leaves the bitmap absent, which is not the same as an empty one.
inline IndexMetadata index_entry(std::string name, std::vector<int32_t> fields, std::optional<RoaringBitmap> bitmap,
                           uint8_t uuid_seed = 1, uint64_t dataset_version = 1, bool vector = false) {
  IndexMetadata i;
  i.uuid.fill(uuid_seed);
  i.name = std::move(name);
  i.fields = std::move(fields);
  i.fragment_bitmap = std::move(bitmap);
  i.dataset_version = dataset_version;
  if (vector) i.index_details = table_format::IndexDetails{"/vimra.index.pb.VectorIndexDetails", ""};
  return i;
}

inline MemWal mem_wal(std::string region, uint64_t generation, MemWalState state = MemWalState::Open) {
  MemWal w;
  // Must come first: `region` is moved into the id here, and both locations below read it back
  // from there. They ignore the generation, so two generations of one region get equal locations.
  w.id = {std::move(region), generation};
  w.mem_table_location = "mem/" + w.id.region;
  w.wal_location = "wal/" + w.id.region;
  // Raw bytes rather than text, so the length is given explicitly instead of being found by a
  // terminator.
  w.wal_entries = std::string("\x01\x02", 2);
  w.state = state;
  w.owner_id = "owner";
  w.last_updated_dataset_version = 3;
  return w;
}

// One transaction of each kind, in the order of kinds, with every field filled the way a
// writer fills it, plus the optionals a round trip cannot tell from empty.
inline std::vector<Transaction> every_kind() {
  // Goes into both the Append and the Delete record, so a fragment with a deletion file is covered
  // in two kinds.
  Fragment with_deletion = fragment(5, 20);
  with_deletion.deletion_file = table_format::DeletionFile{4, 9, table_format::DeletionFileType::Bitmap, 2};
  IndexMetadata idx = index_entry("idx", {0}, RoaringBitmap{1, 2}, 7, 3, true);
  idx.created_at = table_format::UtcDateTime{1'700'000'000, 5'000'000};
  std::vector<Transaction> out;
  auto props = std::make_shared<const StringMap>(StringMap{{"p", "q"}});
  out.push_back(Transaction::create(1, op::Append{{fragment(0, 10), with_deletion}},
                                    Operation(op::Append{{fragment(0, 3)}}), "tagged", props));
  out.push_back(Transaction::create(2, op::Delete{{with_deletion}, {2, 9}, "a > 1"}));
  // Here the first operation's last map is given but empty, while the second operation's map is
  // filled. The closing string is likewise passed empty instead of being left out.
  out.push_back(Transaction::create(3, op::Overwrite{{fragment(0, 1)}, two_columns({{"m", "1"}}), StringMap{}},
                                    Operation(op::Overwrite{{fragment(0, 2)}, two_columns({{"n", "2"}}),
                                                            StringMap{{"c", "d"}}}),
                                    std::string()));
  out.push_back(Transaction::create(4, op::CreateIndex{{idx}, {index_entry("old", {1}, std::nullopt, 9)}}));
  Uuid a{};
  a.fill(0xaa);
  Uuid b{};
  b.fill(0xbb);
  // The group keeps its row count: two fragments of 5 rows become one of 10.
  out.push_back(Transaction::create(
      5, op::Rewrite{{RewriteGroup{{fragment(1, 5), fragment(2, 5)}, {fragment(0, 10)}}}, {RewrittenIndex{a, b}},
                     index_entry("__vimra_frag_reuse", {}, std::nullopt)}));
  out.push_back(Transaction::create(6, op::DataReplacement{{DataReplacementGroup{3, DataFile{"data/r.vimra", {1}, {0}, 2, 1, 77}}}}));
  out.push_back(Transaction::create(7, op::Merge{{fragment(1, 5, {0, 1, 2})}, schema_of({field(0, "a"), field(2, "c")}, {{"x", "y"}})}));
  out.push_back(Transaction::create(8, op::Restore{7}));
  out.push_back(Transaction::create(9, op::ReserveFragments{5}));
  out.push_back(Transaction::create(
      10, op::Update{{1}, {fragment(2, 5)}, {fragment(0, 4)}, {5, 6}, mem_wal("r", 2, MemWalState::Sealed)}));
  out.push_back(Transaction::create(11, op::Project{schema_of({field(0, "a")})}));
  // Mixes present-but-empty values with filled ones: the list of strings is empty, and key 0 maps
  // to an empty map while key 1 holds a pair.
  out.push_back(Transaction::create(12, op::UpdateConfig{StringMap{{"a", "1"}}, std::vector<std::string>{},
                                                        StringMap{{"x", "y"}},
                                                        std::map<uint32_t, StringMap>{{0, {}}, {1, {{"k", "v"}}}}}));
  out.push_back(Transaction::create(13, op::UpdateMemWalState{{mem_wal("a", 1)}, {}, {mem_wal("b", 2, MemWalState::Flushed)}}));
  return out;
}

}  // namespace vimra::testing_fixtures
