#include "vimra/index_ops/index_statistics.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "tests/support/protoc_peer.h"
#include "vimra-core/uuid.h"
#include "vimra/index_access/index_coverage.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/dataset/index_list.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/tests/transaction_fixtures.h"
#include "vimra-index/tests/common/counting_metrics.h"
#include "vimra/commit/commit.h"
#include "vimra/write/delete.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using index::IndexType;
using table_format::IndexMetadata;

// A btree delta of `name` on "id" trained into a directory of its own, covering `fragments`.
IndexMetadata delta(const Dataset& d, const std::string& name, std::vector<uint32_t> fragments, int64_t created) {
  IndexMetadata e;
  e.uuid = random_uuid_v4_bytes();
  e.name = name;
  e.fields = {d.manifest->schema.field("id")->id};
  e.dataset_version = d.version();
  RoaringBitmap bitmap;
  for (uint32_t f : fragments) bitmap.add(f);
  e.fragment_bitmap = bitmap;
  auto store = open_index_store(d, e.uuid);
  auto details = train_scalar_index_into(d, "id", ScalarIndexParams{}, true, *store);
  EXPECT_TRUE(details) << details.error().to_string();
  e.index_details = details.value_or(table_format::IndexDetails{});
  e.created_at = table_format::UtcDateTime{created, 123'456'789};
  return e;
}

// Python's json module with sorted keys and compact separators writes the same text back.
void expect_sorted_compact(const std::string& text) {
  const std::string path = ::testing::TempDir() + "/stats_" + std::to_string(getpid()) + ".json";
  std::ofstream(path, std::ios::binary) << text;
  const std::string command = "python3 -c 'import json,sys; sys.stdout.write(json.dumps(json.load(open(sys.argv[1])), "
                              "sort_keys=True, separators=(\",\", \":\")))' " + path;
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  int status = -1;
  if (p != nullptr) {
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    status = pclose(p);
  }
  std::remove(path.c_str());
  ASSERT_EQ(status, 0) << command;
  EXPECT_EQ(out, text);
}

TEST(IndexStatistics, ThreeDeltasAndTheSystemNames) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}, {rows(10, 20)}, {rows(30, 5)}, {rows(35, 7)}});
  ASSERT_TRUE(delete_rows(d, "id = 11"));
  // Created out of order: the latest time counts, wherever it stands.
  ASSERT_TRUE(d.apply_commit(Transaction::create(
      d.version(), op::CreateIndex{{delta(d, "ids", {0}, 100), delta(d, "ids", {1}, 300), delta(d, "ids", {2}, 200)},
                                   {}})));
  auto text = index_statistics(d, "ids");
  ASSERT_TRUE(text) << text.error().to_string();
  expect_sorted_compact(*text);
  auto v = nlohmann::json::parse(*text);
  EXPECT_EQ(v["index_type"], "BTree");
  EXPECT_EQ(v["name"], "ids");
  EXPECT_EQ(v["num_indices"], 3);
  EXPECT_EQ(v["indices"].size(), 3u);
  EXPECT_EQ(v["num_indexed_rows_per_delta"], nlohmann::json::parse("[10,19,5]"));
  EXPECT_EQ(v["num_indexed_rows"], 34);
  EXPECT_EQ(v["num_indexed_fragments"], 3);
  EXPECT_EQ(v["num_unindexed_fragments"], 1);
  EXPECT_EQ(v["num_unindexed_rows"], 7);
  EXPECT_EQ(v["updated_at_timestamp_ms"], 300'123);
  EXPECT_LT(text->find("\"index_type\""), text->find("\"indices\""));

  auto covered = indexed_fragments(d, "ids");
  ASSERT_TRUE(covered);
  ASSERT_EQ(covered->size(), 3u);
  EXPECT_EQ((*covered)[1].size(), 1u);
  EXPECT_EQ((*covered)[1][0].id, 1u);

  for (const char* missing : {"nope", "__vimra_mem_wal", "__vimra_frag_reuse"}) {
    auto r = index_statistics(d, missing);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::IndexNotFound);
    EXPECT_NE(r.error().to_string().find(std::string("name=") + missing), std::string::npos);
  }
  EXPECT_EQ(prewarm_index(d, "nope").error().kind(), VimraError::Kind::IndexNotFound);
}

// The mem-WAL index: absent without a record; read once, then served from the index cache;
// its statistics count entries over all regions.
TEST(IndexStatistics, MemWalIndexLoadsOnceThroughTheCache) {
  RowsTable t = RowsTable::local();
  Dataset plain = t.create({{rows(0, 10)}});
  index::testing::CountingMetrics metrics;
  auto none = open_mem_wal_index(plain, metrics);
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, nullptr);

  t.table.commit(op::UpdateMemWalState{{mem_wal("r", 1), mem_wal("r", 2), mem_wal("s", 1)}, {}, {}});
  const Dataset d = t.open();
  auto first = open_mem_wal_index(d, metrics);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_NE(*first, nullptr);
  EXPECT_EQ((*first)->num_entries(), 3u);
  EXPECT_EQ((*first)->num_regions(), 2u);
  EXPECT_EQ(metrics.indices.load(), 1u);
  EXPECT_EQ(open_mem_wal_index(d, metrics).value().get(), first->get());
  EXPECT_EQ(metrics.indices.load(), 1u);
  EXPECT_EQ(index_statistics(d, "__vimra_mem_wal").value(), R"({"num_mem_wal":3,"num_regions":2})");
}

// Entries are looked up by region, then by generation in ascending order; a region and
// generation listed twice keeps the later entry.
TEST(IndexStatistics, MemWalEntriesGroupByRegionWithTheLaterOfTwinsKept) {
  EXPECT_TRUE(group_mem_wals({}).by_region.empty());
  MemWal first = mem_wal("r", 2), later = mem_wal("r", 2, MemWalState::Sealed);
  later.owner_id = "later";
  const MemWalIndex index =
      group_mem_wals({mem_wal("r", 3), first, mem_wal("s", 7), mem_wal("r", 1), later});
  ASSERT_EQ(index.num_regions(), 2u);
  EXPECT_EQ(index.num_entries(), 4u);
  std::vector<uint64_t> generations;
  for (const auto& [generation, wal] : index.by_region.at("r")) {
    EXPECT_EQ(wal.id.generation, generation);
    generations.push_back(generation);
  }
  EXPECT_EQ(generations, (std::vector<uint64_t>{1, 2, 3}));
  EXPECT_EQ(index.by_region.at("r").at(2).owner_id, "later");
  EXPECT_EQ(index.by_region.at("r").at(2).state, MemWalState::Sealed);
  EXPECT_EQ(index.by_region.at("s").size(), 1u);
}

// An index whose name is not its column is prewarmed through its column.
TEST(IndexStatistics, PrewarmOpensByTheColumn) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}});
  ASSERT_TRUE(create_index(d, {"id"}, IndexType::BTree, "by_id", std::make_shared<ScalarIndexParams>(), false));
  EXPECT_TRUE(prewarm_index(d, "by_id"));
}

// Overlapping deltas: with migration off the Internal error; with it on one repair write,
// and when that write leaves the defect (the overlap is in the index list, which a delete
// keeps) the error comes back after exactly one repair.
TEST(IndexStatistics, MigrationRepairsAtMostOnce) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}, {rows(10, 10)}});
  // Written as an older writer did, past the commit's own coverage repair.
  t.table.commit(op::CreateIndex{{delta(d, "ids", {0, 1}, 1), delta(d, "ids", {1}, 2)}, {}});
  d = t.open();
  const uint64_t version = d.version();

  WriteSettings off{"false"};
  auto r = index_statistics(d, "ids", off);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::Internal);
  EXPECT_NE(r.error().to_string().find("Overlap in indexed fragments"), std::string::npos);
  EXPECT_EQ(d.latest_version_id().value(), version);

  WriteSettings on{std::nullopt};
  r = index_statistics(d, "ids", on);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Overlap in indexed fragments"), std::string::npos);
  EXPECT_EQ(d.latest_version_id().value(), version + 1);
  EXPECT_EQ(d.version(), version);
}

// A fragment whose deletion file lacks its count: migration on repairs it with one delete
// of no rows; off, the row-count error and no write.
TEST(IndexStatistics, MissingDeletedCountIsMigrated) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}, {rows(10, 10)}});
  ASSERT_TRUE(delete_rows(d, "id < 3"));
  ASSERT_TRUE(create_index(d, {"id"}, IndexType::BTree, std::nullopt, std::make_shared<ScalarIndexParams>(), false));
  // An older writer's manifest: the same version without the deleted-row count.
  auto fragments = d.manifest->fragments->to_vector();
  ASSERT_TRUE(fragments[0].deletion_file);
  fragments[0].deletion_file->num_deleted_rows.reset();
  auto manifest = std::make_shared<table_format::Manifest>(*d.manifest);
  manifest->fragments = std::make_shared<const std::vector<table_format::Fragment>>(fragments);
  Dataset old = d;
  old.manifest = manifest;

  auto r = index_statistics(old, "id_idx", WriteSettings{"no"});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("Fragment should have row counts"), std::string::npos);
  const uint64_t version = d.latest_version_id().value();
  EXPECT_EQ(version, d.version());

  r = index_statistics(old, "id_idx", WriteSettings{"TRUE"});
  ASSERT_TRUE(r) << r.error().to_string();
  auto v = nlohmann::json::parse(*r);
  EXPECT_EQ(v["num_indexed_rows"], 17);
  EXPECT_EQ(v["num_unindexed_rows"], 0);
  EXPECT_EQ(d.latest_version_id().value(), version + 1);
}

}  // namespace
}  // namespace vimra

namespace vimra {
namespace {

// The commit's repair recomputes an untrusted bitmap from the opened index.
TEST(CoverageRepair, RecomputesFromTheIndex) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}, {rows(10, 10)}});
  IndexMetadata e = delta(d, "ids", {0, 1}, 1);
  ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::CreateIndex{{e}, {}})));
  // Two segments over one fragment, and a record without a bitmap.
  std::vector<IndexMetadata> overlapping{e, e};
  overlapping[0].fragment_bitmap = RoaringBitmap{1};
  overlapping[1].fragment_bitmap = RoaringBitmap{1};
  std::vector<IndexMetadata> unknown{e};
  unknown[0].fragment_bitmap = std::nullopt;
  for (auto* indices : {&overlapping, &unknown}) {
    ASSERT_TRUE(repair_index_fragment_bitmaps(d, *indices));
    for (const auto& i : *indices) {
      ASSERT_TRUE(i.fragment_bitmap);
      EXPECT_EQ(i.fragment_bitmap->to_vector(), (std::vector<uint32_t>{0, 1}));
    }
  }
}

}  // namespace
}  // namespace vimra
