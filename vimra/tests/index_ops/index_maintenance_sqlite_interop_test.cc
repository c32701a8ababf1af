// Indices kept up to date (optimize after appends, remap through compaction) answer every
// filter as SQLite does over the same rows (python3's sqlite3 module is the independent peer).

#include <gtest/gtest.h>

#include "vimra/transaction/mem_wal_index.h"
#include "vimra/index_ops/index_create.h"
#include "vimra/dataset/index_list.h"
#include "vimra/index_ops/index_optimize.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/optimize/compaction.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/tests/sqlite_peer.h"
#include "vimra/tests/transaction_protoc.h"
#include "vimra/write/delete.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using index::IndexType;
using table_format::IndexMetadata;

// Builds n rows with ids start to start + n - 1, every column derived from the id, so separately
// made batches line up as one sequence. Column a is id % 37 but null on multiples of 11: id 40
// gives a = 3, b = 0 and "s1", while id 33 gives a null. Id 0 is null too, so a = 0 first appears
// at id 37.
std::vector<Row> make_rows(int64_t start, int64_t n) {
  std::vector<Row> out;
  for (int64_t id = start; id < start + n; ++id) {
    Row r{id, id % 11 == 0 ? std::nullopt : std::optional<int64_t>(id % 37), static_cast<int32_t>(id % 5),
          "s" + std::to_string(id % 3)};
    out.push_back(r);
  }
  return out;
}

// Equality, ranges, null, set membership and negation, plus a conjunction that needs both columns.
// The constants follow make_rows: a runs from 0 to 36 and b from 0 to 4. Below id 192, "a = 7 AND
// b = 2" matches id 7 alone, so losing a single row shows up.
const std::vector<std::string> kFilters = {"a = 3", "a < 5", "a >= 30", "a IS NULL", "a IN (1, 2, 36)",
                                           "b = 2", "b != 4", "a = 7 AND b = 2"};

// Every filter through the indices equals SQLite's answer over `rows`.
void expect_sqlite_answers(const Dataset& d, const std::vector<Row>& rows) {
  // SQLite answers the whole list in one call, and the size check keeps want[i] within bounds
  // below. A failed ASSERT leaves this helper, not the test that called it.
  const auto want = sqlite_answers(rows, kFilters);
  ASSERT_EQ(want.size(), kFilters.size());
  for (size_t i = 0; i < kFilters.size(); ++i) {
    SCOPED_TRACE(kFilters[i]);
    std::string plan;
    auto got = engine_answer(d, kFilters[i], true, &plan);
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(*got, want[i]) << plan;
  }
}

// Returns a copy, so a list taken before a commit can still be compared with one taken after it.
std::vector<IndexMetadata> indices_of(const Dataset& d) { return **load_indices(d); }

std::vector<IndexMetadata> named(const Dataset& d, std::string_view name) {
  std::vector<IndexMetadata> out;
  for (const auto& e : indices_of(d))
    if (e.name == name) out.push_back(e);
  return out;
}

// Pairs the stored table with `rows`, the in-memory model that SQLite is asked about. Every change
// to the dataset must be mirrored in `rows`, or the two answers drift apart.
struct Table {
  RowsTable t = RowsTable::local();
  std::vector<Row> rows;
  Table() { t.schema = Schema::try_from_arrow(*table_schema()).value(); }
  // Each size becomes one fragment, with ids running on across them: {40, 40} gives ids 0 to 39
  // and 40 to 79.
  Dataset create(const std::vector<int64_t>& sizes) {
    std::vector<std::vector<arrow::RecordBatch>> fragments;
    for (int64_t n : sizes) {
      auto r = make_rows(static_cast<int64_t>(rows.size()), n);
      rows.insert(rows.end(), r.begin(), r.end());
      fragments.push_back({batch_of(r)});
    }
    return t.create(std::move(fragments));
  }
  // New ids start at rows.size(), so append has to come before rows are erased from the model;
  // afterwards it would hand out ids already in use. The commit moves `d` itself to the new
  // version.
  void append(Dataset& d, int64_t n) {
    auto r = make_rows(static_cast<int64_t>(rows.size()), n);
    rows.insert(rows.end(), r.begin(), r.end());
    auto fragments = t.write({batch_of(r)});
    ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::Append{fragments})));
  }
};

std::shared_ptr<const index::IndexParams> params() { return std::make_shared<ScalarIndexParams>(); }

TEST(OptimizeIndices, AppendsThenOptimizeAnswerAsSqlite) {
  Table table;
  Dataset d = table.create({40, 40});
  ASSERT_TRUE(create_index(d, {"a"}, IndexType::BTree, std::nullopt, params(), false));
  ASSERT_TRUE(create_index(d, {"b"}, IndexType::Bitmap, std::nullopt, params(), false));
  expect_sqlite_answers(d, table.rows);
  table.append(d, 30);
  table.append(d, 25);
  // The indices were built before ids 80 to 134 arrived, so a correct answer here must also
  // include rows that no index covers yet.
  expect_sqlite_answers(d, table.rows);

  // Nothing selected: nothing committed.
  const uint64_t before = d.version();
  // An empty name list selects no index, unlike the default options used further down, which
  // select every name.
  ASSERT_TRUE(optimize_indices(d, OptimizeOptions{std::vector<std::string>{}}));
  ASSERT_TRUE(optimize_indices(d, OptimizeOptions{std::vector<std::string>{"unknown"}}));
  EXPECT_EQ(d.version(), before);

  // Both names in one CreateIndex.
  const auto old_a = named(d, "a_idx");
  ASSERT_TRUE(optimize_indices(d));
  EXPECT_EQ(d.version(), before + 1);
  for (const char* name : {"a_idx", "b_idx"}) {
    auto now = named(d, name);
    ASSERT_EQ(now.size(), 1u) << name;
    EXPECT_EQ(now[0].fragment_bitmap, (RoaringBitmap{0, 1, 2, 3})) << name;
  }
  // The merged index is stored under a fresh uuid rather than written over the old one.
  EXPECT_NE(named(d, "a_idx")[0].uuid, old_a[0].uuid);
  expect_sqlite_answers(d, table.rows);

  // One delta and nothing new: rewritten with the same coverage.
  const auto once = named(d, "a_idx");
  ASSERT_TRUE(optimize_indices(d, OptimizeOptions{std::vector<std::string>{"a_idx"}}));
  const auto twice = named(d, "a_idx");
  ASSERT_EQ(twice.size(), 1u);
  EXPECT_NE(twice[0].uuid, once[0].uuid);
  EXPECT_EQ(twice[0].fragment_bitmap, once[0].fragment_bitmap);
  expect_sqlite_answers(d, table.rows);
}

// Three deltas, each holding the rows of its own fragment: the merged index still finds the
// rows of the newer two, and every delta is gone from the list.
TEST(OptimizeIndices, ThreeDeltaGroupKeepsEveryRow) {
  Table table;
  Dataset d = table.create({30, 30, 30});
  std::vector<IndexMetadata> deltas;
  for (uint32_t k = 0; k < 3; ++k) {
    // Training sees a copy of the dataset whose manifest lists fragment k alone. The manifest is
    // cloned before it is changed, so `d` keeps all three fragments. The fragment keeps its own id
    // in the shortened list, which is why the bitmap below holds k and not 0.
    Dataset one = d;
    auto manifest = std::make_shared<table_format::Manifest>(*d.manifest);
    manifest->fragments = std::make_shared<const std::vector<table_format::Fragment>>(
        std::vector<table_format::Fragment>{d.manifest->fragments->at(k)});
    one.manifest = manifest;
    IndexMetadata e;
    // The uuid is picked before training because the index store is opened by it; the record and
    // the trained files must share it.
    e.uuid = random_uuid_v4_bytes();
    e.name = "a_idx";
    e.fields = {d.manifest->schema.field("a")->id};
    e.dataset_version = d.version();
    e.fragment_bitmap = RoaringBitmap{k};
    auto store = open_index_store(d, e.uuid);
    auto details = train_scalar_index_into(one, "a", ScalarIndexParams{}, true, *store);
    ASSERT_TRUE(details) << details.error().to_string();
    e.index_details = *details;
    deltas.push_back(e);
  }
  ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::CreateIndex{deltas, {}})));
  ASSERT_TRUE(create_index(d, {"b"}, IndexType::Bitmap, std::nullopt, params(), false));
  // Adds ids 90 to 109 as fragment 3, so the merge has to combine three existing deltas with
  // unindexed rows.
  table.append(d, 20);
  expect_sqlite_answers(d, table.rows);
  ASSERT_TRUE(optimize_indices(d));
  auto now = named(d, "a_idx");
  ASSERT_EQ(now.size(), 1u);
  EXPECT_EQ(now[0].fragment_bitmap, (RoaringBitmap{0, 1, 2, 3}));
  for (const auto& old : deltas) EXPECT_NE(now[0].uuid, old.uuid);
  expect_sqlite_answers(d, table.rows);
}

// Two deltas of one name that open as different kinds: the group is refused with every
// record described, and nothing is committed.
TEST(OptimizeIndices, DeltasOfTwoKindsAreRefused) {
  Table table;
  Dataset d = table.create({30, 30});
  std::vector<IndexMetadata> deltas;
  for (uint32_t k = 0; k < 2; ++k) {
    Dataset one = d;
    auto manifest = std::make_shared<table_format::Manifest>(*d.manifest);
    manifest->fragments = std::make_shared<const std::vector<table_format::Fragment>>(
        std::vector<table_format::Fragment>{d.manifest->fragments->at(k)});
    one.manifest = manifest;
    IndexMetadata e;
    e.uuid = random_uuid_v4_bytes();
    e.name = "b_idx";
    e.fields = {d.manifest->schema.field("b")->id};
    e.dataset_version = d.version();
    e.fragment_bitmap = RoaringBitmap{k};
    // Only the second record gets a creation time, so the error text must show both the None and
    // the Some form.
    if (k == 1) e.created_at = table_format::UtcDateTime{1'700'000'000, 5};
    auto store = open_index_store(d, e.uuid);
    // Both deltas are called b_idx, but the first is trained as a btree and the second as a
    // bitmap.
    ScalarIndexParams kind(k == 0 ? index::ScalarIndexType::BTree : index::ScalarIndexType::Bitmap);
    auto details = train_scalar_index_into(one, "b", kind, true, *store);
    ASSERT_TRUE(details) << details.error().to_string();
    e.index_details = *details;
    deltas.push_back(e);
  }
  // The commit accepts the mixed group; the refusal comes later, from optimize_indices.
  ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::CreateIndex{deltas, {}})));
  const uint64_t before = d.version();
  auto s = optimize_indices(d);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), VimraError::Kind::Index);
  const std::string field = std::to_string(deltas[0].fields[0]);
  // The expected text stops where the details' bytes begin, so it does not depend on what training
  // produced.
  const std::string first = "Index { uuid: " + uuid_to_string(deltas[0].uuid) + ", fields: [" + field +
                            "], name: \"b_idx\", dataset_version: " + std::to_string(deltas[0].dataset_version) +
                            ", fragment_bitmap: Some([0]), index_details: Some(Any { type_url: \"" +
                            deltas[0].index_details->type_url + "\", value: b\"";
  EXPECT_NE(s.error().to_string().find("Append index: invalid index deltas: [" + first), std::string::npos)
      << s.error().to_string();
  // Spans the end of the first record and the start of the second, which pins their order and
  // separator.
  EXPECT_NE(s.error().to_string().find("index_version: 0, created_at: None }, Index { uuid: " +
                                       uuid_to_string(deltas[1].uuid)),
            std::string::npos)
      << s.error().to_string();
  // 1,700,000,000 seconds after the Unix epoch is 2023-11-14 22:13:20 UTC, and the 5 nanoseconds
  // print as nine digits. The closing bracket shows that this record is the last one.
  EXPECT_NE(s.error().to_string().find("created_at: Some(2023-11-14T22:13:20.000000005Z) }]"), std::string::npos)
      << s.error().to_string();
  EXPECT_EQ(d.version(), before);
}

// 1,000 small fragments with deletions under a btree and a bitmap, compacted: the indices
// are remapped before the commit, the Rewrite names them, and every answer equals SQLite's.
TEST(CompactionRemap, ManySmallFragmentsUnderTwoIndices) {
  Table table;
  // Ids 0 to 2999, three to a fragment.
  Dataset d = table.create(std::vector<int64_t>(1000, 3));
  ASSERT_TRUE(create_index(d, {"a"}, IndexType::BTree, std::nullopt, params(), false));
  ASSERT_TRUE(create_index(d, {"b"}, IndexType::Bitmap, std::nullopt, params(), false));
  // Deleting after the indices are built leaves them trained on rows that are now gone. Three
  // consecutive ids hold at most one multiple of 7, so every fragment keeps at least two rows and
  // all 1000 remain for compaction to replace.
  ASSERT_TRUE(delete_rows(d, "id % 7 = 0"));
  std::erase_if(table.rows, [](const Row& r) { return r.id % 7 == 0; });
  const auto before = indices_of(d);

  CompactionOptions o;
  o.target_rows_per_fragment = 1000;
  auto metrics = compact_files(d, o);
  ASSERT_TRUE(metrics) << metrics.error().to_string();
  EXPECT_EQ(metrics->fragments_removed, 1000u);
  const auto after = indices_of(d);
  ASSERT_EQ(after.size(), 2u);
  for (size_t i = 0; i < 2; ++i) EXPECT_NE(after[i].uuid, before[i].uuid);
  // Compaction moved the surviving rows into new fragments, so an index still pointing at the old
  // locations would give wrong answers here.
  expect_sqlite_answers(d, table.rows);

  ASSERT_TRUE(d.manifest->transaction_file);
  // Reads the transaction file named by the new manifest, so the check covers what was written to
  // disk and not just the state in memory. The leading slash makes the store's path absolute.
  auto run = decode_transaction(
      file_bytes("/" + d.base.child("_transactions").child(*d.manifest->transaction_file).as_str()));
  ASSERT_EQ(run.status, 0) << run.output;
  const std::string text = sorvi::testing::one_line(run.output);
  EXPECT_NE(text.find("rewritten_indices"), std::string::npos) << text.substr(0, 2000);
}

TEST(CompactionRemap, MemWalIndexIsRefused) {
  Table table;
  Dataset d = table.create({3, 3, 3});
  // Adds a mem-WAL record with no entries and no fragment bitmap as the table's sole index.
  IndexMetadata mem_wal = build_mem_wal_index(d.version(), {});
  mem_wal.fragment_bitmap.reset();
  ASSERT_TRUE(d.apply_commit(Transaction::create(d.version(), op::CreateIndex{{mem_wal}, {}})));
  CompactionOptions o;
  // Nine rows in three fragments fall well short of 100, so compaction has fragments to merge and
  // gets as far as handling the index.
  o.target_rows_per_fragment = 100;
  auto r = compact_files(d, o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
  EXPECT_NE(r.error().to_string().find("Index type MemWal is not supported"), std::string::npos)
      << r.error().to_string();
}

}  // namespace
}  // namespace vimra
