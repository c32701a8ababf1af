#include "vimra/optimize/compaction.h"

#include <gtest/gtest.h>

#include <numeric>

#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-table/deletion_file.h"
#include "vimra/fragment/take_rows.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/dataset/index_list.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// Every row of the version, in dataset order, by its "id".
std::vector<int32_t> all_ids(const Dataset& d) {
  auto n = d.count_rows();
  EXPECT_TRUE(n) << n.error().to_string();
  std::vector<uint64_t> offsets(n.value_or(0));
  std::iota(offsets.begin(), offsets.end(), 0);
  auto want = std::make_shared<const Schema>(Schema{{*d.manifest->schema.field("id")}, {}});
  auto b = d.take(offsets, want);
  EXPECT_TRUE(b) << b.error().to_string();
  if (!b) return {};
  ReadBack r;
  add_batch(r, *b);
  return r.ids;
}

TEST(CompactionPlanning, SplitByRowsKeepsSmallRestsWithTheBinBefore) {
  struct Case {
    std::vector<uint64_t> rows;
    uint64_t min_rows;
    std::vector<size_t> sizes;
  };
  const Case cases[] = {
      {{400'000, 700'000, 300'000, 900'000, 100'000}, 1'048'576, {2, 3}},
      {{1'200'000, 1'200'000}, 1'048'576, {1, 1}},
      {{10, 10, 10}, 15, {3}},
      {{5, 5, 5, 5}, 10, {2, 2}},
      {{1, 2}, 100, {2}},
      {{0, 0, 7}, 5, {3}},
      {{60, 60, 60, 60}, 100, {2, 2}},
      {{60, 60, 60}, 100, {3}},
      {{150, 10, 200}, 100, {1, 2}},
      {{100, 100, 100}, 100, {1, 1, 1}},
      {{}, 100, {0}},  // an empty bin comes back as the only bin
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.rows));
    CompactionBin g;
    g.positions = {4, 4 + c.rows.size()};
    g.group_keys = {1, 2};
    for (size_t i = 0; i < c.rows.size(); ++i) {
      table_format::Fragment f;
      f.id = i;
      g.fragments.push_back(f);
      g.reasons.push_back(CandidateReason::TooFewRows);
      g.row_counts.push_back(c.rows[i]);
    }
    std::vector<size_t> sizes;
    size_t next_id = 0;
    size_t next_position = 4;
    for (const auto& cut : std::move(g).split_by_rows(c.min_rows)) {
      sizes.push_back(cut.fragments.size());
      for (const auto& f : cut.fragments) EXPECT_EQ(f.id, next_id++);
      // The position ranges are adjacent and cover the bin's.
      EXPECT_EQ(cut.positions, (std::pair<size_t, size_t>{next_position, next_position + cut.fragments.size()}));
      next_position = cut.positions.second;
      EXPECT_EQ(cut.row_counts.size(), cut.fragments.size());
      EXPECT_EQ(cut.group_keys, (std::vector<uint64_t>{1, 2}));
    }
    EXPECT_EQ(sizes, c.sizes);
    EXPECT_EQ(next_position, 4 + c.rows.size());
  }
}

struct CompactFixture {
  RowsTable t = RowsTable::memory();
  Dataset dataset;

  // One fragment per entry of `sizes`, ids counted on from 0.
  explicit CompactFixture(const std::vector<int32_t>& sizes) : dataset(make(sizes)) {}
  CompactFixture(RowsTable table, const std::vector<int32_t>& sizes) : t(std::move(table)), dataset(make(sizes)) {}
  Dataset make(const std::vector<int32_t>& sizes) {
    std::vector<std::vector<arrow::RecordBatch>> fragments;
    int32_t next = 0;
    for (int32_t n : sizes) {
      fragments.push_back({rows(next, n)});
      next += n;
    }
    return t.create(std::move(fragments));
  }
  void delete_offsets(size_t fragment_index, std::vector<uint32_t> offsets) {
    auto f = dataset.get_fragments()[fragment_index];
    auto changed = std::move(f).delete_row_offsets(RoaringBitmap::from_values(offsets));
    ASSERT_TRUE(changed) << changed.error().to_string();
    if (changed->has_value()) {
      t.table.commit(op::Delete{{(*changed)->metadata()}, {}, "test"});
    } else {
      t.table.commit(op::Delete{{}, {dataset.get_fragments()[fragment_index].id()}, "test"});
    }
    dataset = t.open();
  }
  std::vector<std::vector<uint64_t>> planned(const CompactionOptions& o) const {
    auto plan = plan_compaction(dataset, o);
    EXPECT_TRUE(plan) << plan.error().to_string();
    std::vector<std::vector<uint64_t>> out;
    for (const auto& task : plan.value_or(CompactionPlan{}).tasks) {
      out.emplace_back();
      for (const auto& f : task.fragments) out.back().push_back(f.id);
    }
    return out;
  }
};

TEST(CompactionPlanning, SmallAndDeletedFragmentsGroupInRuns) {
  using Plan = std::vector<std::vector<uint64_t>>;
  // Fragments of 10, 10, 100, 10 and 100 rows; the third has 20 rows deleted.
  CompactFixture f({10, 10, 100, 10, 100});
  f.delete_offsets(2, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19});
  struct Case {
    const char* what;
    CompactionOptions options;
    Plan plan;
  };
  auto opts = [](uint64_t target, bool compact_deletions, float threshold) {
    CompactionOptions o;
    o.target_rows_per_fragment = target;
    o.compact_deletions = compact_deletions;
    o.deletion_share_threshold = threshold;
    return o;
  };
  const Case cases[] = {
      {"deletions join the small run", opts(50, true, 0.1f), {{0, 1, 2, 3}}},
      {"deletions not compacted: the lone small fragment stays", opts(50, false, 0.1f), {{0, 1}}},
      {"a share equal to the threshold does not select", opts(50, true, 0.2f), {{0, 1}}},
      {"a NaN threshold selects nothing by deletions", opts(50, true, std::numeric_limits<float>::quiet_NaN()),
       {{0, 1}}},
      {"exactly the target is not small", opts(10, false, 0.1f), Plan{}},
      {"everything small, a tail below the target stays", opts(101, false, 0.1f), {{0, 1, 2, 3, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(f.planned(c.options), c.plan);
  }
  // The statistics come from the records: with the deletion file gone, a new handle plans the
  // same without reading it.
  const Fragment deleted = f.dataset.manifest->fragments->at(2);
  ASSERT_TRUE(deleted.deletion_file && deleted.deletion_file->num_deleted_rows);
  ASSERT_TRUE(f.dataset.object_store->inner->delete_object(
      table_format::deletion_file_path(f.dataset.base, deleted.id, *deleted.deletion_file)));
  f.dataset = f.t.open();
  EXPECT_EQ(f.planned(cases[0].options), cases[0].plan);
  CompactionOptions zero;
  zero.target_rows_per_fragment = 0;
  auto refused = plan_compaction(f.dataset, zero);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
}

TEST(Compaction, ManySmallFragmentsKeepEveryLiveRowOnce) {
  // 1,000 one-file fragments of 3 rows; some rows deleted, one fragment entirely.
  CompactFixture f(std::vector<int32_t>(1000, 3));
  std::set<int32_t> deleted;
  for (size_t frag : {size_t{5}, size_t{500}, size_t{998}}) {
    f.delete_offsets(frag, {1});
    deleted.insert(static_cast<int32_t>(frag * 3 + 1));
  }
  f.delete_offsets(7, {0, 1, 2});
  for (int32_t id : {21, 22, 23}) deleted.insert(id);
  std::vector<int32_t> expected;
  for (int32_t id = 0; id < 3000; ++id)
    if (!deleted.contains(id)) expected.push_back(id);

  Dataset before = f.dataset;
  CompactionOptions o;
  o.target_rows_per_fragment = 1000;
  o.num_threads = 3;
  auto metrics = compact_files(f.dataset, o);
  ASSERT_TRUE(metrics) << metrics.error().to_string();
  EXPECT_EQ(metrics->fragments_removed, 999u);
  // One data file each, and a deletion file for fragments 5, 500 and 998.
  EXPECT_EQ(metrics->files_removed, 1002u);
  EXPECT_EQ(metrics->fragments_added, metrics->files_added);
  // Two tasks (about 1,000 live rows, and the rest: a tail under the target stays with the
  // task before it), written in files of at most 1,000 rows.
  EXPECT_GE(metrics->fragments_added, 3u);
  EXPECT_LE(metrics->fragments_added, 6u);
  // Each rewrite reserves its fragments' ids in a version of its own, then the Rewrite.
  EXPECT_EQ(f.dataset.version(), before.version() + 3);
  EXPECT_EQ(f.dataset.get_fragments().size(), metrics->fragments_added);
  EXPECT_EQ(all_ids(f.dataset), expected);

  // The old version still reads all its rows from its own files.
  auto old = f.dataset.checkout_version(Ref::version(before.version()));
  ASSERT_TRUE(old) << old.error().to_string();
  EXPECT_EQ(all_ids(*old), expected);
  EXPECT_EQ(old->get_fragments().size(), 999u);

  // Nothing is left to do: no commit.
  auto again = compact_files(f.dataset, o);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, CompactionMetrics{});
  EXPECT_EQ(f.dataset.version(), before.version() + 3);

  CompactionOptions no_threads;
  no_threads.num_threads = 0;
  auto refused = compact_files(f.dataset, no_threads);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
}

TEST(CompactionPlanning, OnlyFragmentsUnderTheSameIndicesGroup) {
  // Six small fragments; "a" covers 0 and 1, "b" (no bitmap, built on version 1) all of them.
  CompactFixture f({2, 2, 2, 2, 2, 2});
  f.t.table.commit(op::CreateIndex{{testing_fixtures::index_entry("a", {0}, RoaringBitmap{0, 1}, 1), testing_fixtures::index_entry("b", {0}, std::nullopt, 2, 1)}, {}});
  f.dataset = f.t.open();
  CompactionOptions o;
  o.target_rows_per_fragment = 100;
  EXPECT_EQ(f.planned(o), (std::vector<std::vector<uint64_t>>{{0, 1}, {2, 3, 4, 5}}));

  // Rows of indexed fragments move under the indices, which are remapped before the commit;
  // these records name no index files, so the remap fails and no Rewrite is committed.
  auto refused = compact_files(f.dataset, o);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("page_lookup.vimra not found"), std::string::npos) << refused.error().to_string();
  EXPECT_EQ(f.dataset.version(), 2u);
}

TEST(Compaction, StableRowIdsStayWithTheirRows) {
  CompactFixture f = [] {
    RowsTable t = RowsTable::memory();
    t.table.stable_row_ids = true;
    return CompactFixture(std::move(t), {4, 4, 4, 4});
  }();
  f.delete_offsets(1, {2});  // id 6 (row id 6) goes
  auto ids_by_row_id = [](const Dataset& d, std::vector<uint64_t> row_ids) {
    row_take::TakeRequest r;
    r.dataset = std::make_shared<const Dataset>(d);
    r.projection = std::make_shared<const row_take::ProjectionPlan>(
        row_take::ProjectionSpec::schema(std::make_shared<const Schema>(Schema{{*d.manifest->schema.field("id")}, {}}))
            .into_plan(r.dataset)
            .value());
    r.row_ids = std::move(row_ids);
    auto b = r.execute();
    EXPECT_TRUE(b) << b.error().to_string();
    ReadBack back;
    if (b) add_batch(back, *b);
    return back.ids;
  };
  const std::vector<uint64_t> asked{15, 0, 6, 7, 9};
  EXPECT_EQ(ids_by_row_id(f.dataset, asked), (std::vector<int32_t>{15, 0, 7, 9}));
  CompactionOptions o;
  o.target_rows_per_fragment = 100;
  const uint64_t before = f.dataset.version();
  auto metrics = compact_files(f.dataset, o);
  ASSERT_TRUE(metrics) << metrics.error().to_string();
  EXPECT_EQ(metrics->fragments_added, 1u);
  EXPECT_EQ(ids_by_row_id(f.dataset, asked), (std::vector<int32_t>{15, 0, 7, 9}));
  // Ids are not handed out again: a new row gets the next one.
  EXPECT_EQ(f.dataset.manifest->next_row_id, 16u);
  // The new fragment's id is reserved at the commit, a version of its own; no index record.
  EXPECT_EQ(f.dataset.version(), before + 2);
  ASSERT_EQ(f.dataset.get_fragments().size(), 1u);
  EXPECT_EQ(f.dataset.get_fragments()[0].id(), 4u);
  auto indices = load_index_section(f.dataset);
  ASSERT_TRUE(indices);
  EXPECT_TRUE((*indices)->empty());
}

// Where the commit records the row addresses' changes: with `postpone_index_remap` a
// fragment-reuse index record is made for address-style and stable row ids alike (empty
// addresses for stable ids), also without any index; without it nothing is recorded.
TEST(Compaction, PostponedRemapRecordsAReuseIndexWithoutIndicesToo) {
  for (bool stable : {false, true}) {
    for (bool postpone : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "stable " << stable << ", postpone " << postpone);
      RowsTable t = RowsTable::memory();
      t.table.stable_row_ids = stable;
      CompactFixture f(std::move(t), {3, 3});
      const uint64_t before = f.dataset.version();
      CompactionOptions o;
      o.target_rows_per_fragment = 100;
      o.postpone_index_remap = postpone;
      auto metrics = compact_files(f.dataset, o);
      ASSERT_TRUE(metrics) << metrics.error().to_string();
      // A reservation (by the rewrite, or for stable ids by the commit) unless the stable ids
      // are postponed, which reserve nothing, then the Rewrite.
      EXPECT_EQ(f.dataset.version(), before + (stable && postpone ? 1 : 2));
      EXPECT_EQ(all_ids(f.dataset), (std::vector<int32_t>{0, 1, 2, 3, 4, 5}));
      auto section = load_index_section(f.dataset);
      ASSERT_TRUE(section);
      const IndexMetadata* reuse = nullptr;
      for (const auto& i : **section)
        if (i.name == index::kFragReuseIndexName) reuse = &i;
      ASSERT_EQ(reuse != nullptr, postpone);
      if (!postpone) continue;
      auto details = index::FragReuseIndex::load_details(f.dataset.base, *f.dataset.object_store, *reuse);
      ASSERT_TRUE(details) << details.error().to_string();
      ASSERT_EQ((*details)->versions.size(), 1u);
      ASSERT_EQ((*details)->versions[0].groups.size(), 1u);
      const auto& group = (*details)->versions[0].groups[0];
      EXPECT_EQ(group.old_frags.size(), 2u);
      ASSERT_EQ(group.new_frags.size(), 1u);
      EXPECT_EQ(reuse->fragment_bitmap, (RoaringBitmap{static_cast<uint32_t>(group.new_frags[0].id)}));
      // The old addresses read; for stable ids, which did not move, the empty bitmap (eight
      // zero bytes).
      const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(group.changed_row_addrs.data()),
                                           group.changed_row_addrs.size());
      auto read = RoaringBitmap64::read_portable(bytes);
      ASSERT_TRUE(read);
      const std::vector<uint64_t> addresses =
          stable ? std::vector<uint64_t>{} : std::vector<uint64_t>{0, 1, 2, 1ull << 32, (1ull << 32) + 1, (1ull << 32) + 2};
      EXPECT_EQ(read->bitmap.to_vector(), addresses);
      if (stable) {
        EXPECT_EQ(group.changed_row_addrs, std::string(8, '\0'));
      }
    }
  }
}

// Records of an older writer lack their physical row counts: the rewrite counts them from
// the files, so the address map of every old row is still made.
TEST(Compaction, FragmentsWithoutRecordedRowCountsAreCountedFromTheirFiles) {
  RowsTable t = RowsTable::memory();
  std::vector<Fragment> written;
  for (int32_t first : {0, 4, 8})
    for (Fragment& frag : t.write({rows(first, 4)})) written.push_back(std::move(frag));
  for (Fragment& frag : written) frag.physical_rows.reset();
  t.table.commit(op::Overwrite{written, t.schema, std::nullopt});
  Dataset d = t.open();
  ASSERT_FALSE(d.manifest->fragments->front().physical_rows);
  CompactionOptions o;
  o.target_rows_per_fragment = 100;
  auto metrics = compact_files(d, o);
  ASSERT_TRUE(metrics) << metrics.error().to_string();
  EXPECT_EQ(metrics->fragments_removed, 3u);
  EXPECT_EQ(metrics->fragments_added, 1u);
  EXPECT_EQ(all_ids(d), (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}


TEST(Compaction, PostponedRemapRecordsWhereAddressedRowsWent) {
  // Fragments 0..2 of 4 rows under "a"; fragment 1 loses its row 1 (id 5).
  CompactFixture f({4, 4, 4});
  f.delete_offsets(1, {1});
  f.t.table.commit(op::CreateIndex{{testing_fixtures::index_entry("a", {0}, RoaringBitmap{0, 1, 2}, 1)}, {}});
  f.dataset = f.t.open();
  const uint64_t before = f.dataset.version();
  auto expected = all_ids(f.dataset);
  CompactionOptions o;
  o.target_rows_per_fragment = 100;


  auto reuse_of = [](const Dataset& d) -> std::optional<index::FragReuseIndex> {
    auto indices = load_indices(d);
    EXPECT_TRUE(indices) << indices.error().to_string();
    for (const auto& i : *indices.value())
      if (i.name == index::kFragReuseIndexName) {
        auto details = index::FragReuseIndex::load_details(d.base, *d.object_store, i);
        EXPECT_TRUE(details) << details.error().to_string();
        auto reuse = index::FragReuseIndex::create(i.uuid, **details);
        EXPECT_TRUE(reuse) << reuse.error().to_string();
        return std::move(*reuse);
      }
    return std::nullopt;
  };
  auto addr = [](uint64_t fragment, uint64_t offset) { return fragment << 32 | offset; };
  o.postpone_index_remap = true;
  auto metrics = compact_files(f.dataset, o);
  ASSERT_TRUE(metrics) << metrics.error().to_string();
  EXPECT_EQ(metrics->fragments_removed, 3u);
  ASSERT_EQ(metrics->fragments_added, 1u);
  // A reservation version, then the Rewrite; the new fragment has the reserved id 3.
  EXPECT_EQ(f.dataset.version(), before + 2);
  ASSERT_EQ(f.dataset.get_fragments().size(), 1u);
  EXPECT_EQ(f.dataset.get_fragments()[0].id(), 3u);
  EXPECT_EQ(all_ids(f.dataset), expected);
  auto reuse = reuse_of(f.dataset);
  ASSERT_TRUE(reuse);
  ASSERT_EQ(reuse->details().versions.size(), 1u);
  EXPECT_EQ(reuse->details().versions[0].dataset_version, before);
  // Old addresses point at the same rows in the new fragment; the deleted row maps to none.
  const std::vector<std::pair<uint64_t, std::optional<uint64_t>>> cases{
      {addr(0, 0), addr(3, 0)}, {addr(0, 3), addr(3, 3)}, {addr(1, 0), addr(3, 4)},
      {addr(1, 1), std::nullopt}, {addr(1, 2), addr(3, 5)}, {addr(2, 3), addr(3, 10)}};
  for (const auto& [old_address, want] : cases) EXPECT_EQ(reuse->remap_row_id(old_address), want) << old_address;
  // The index record itself is left for the later remap: it still names the old fragments,
  // while readers see its coverage carried to the new one.
  auto section = load_index_section(f.dataset);
  ASSERT_TRUE(section);
  for (const auto& i : **section)
    if (i.name == "a") {
      EXPECT_EQ(i.fragment_bitmap, (RoaringBitmap{0, 1, 2}));
    }
  auto indices = load_indices(f.dataset);
  ASSERT_TRUE(indices);
  for (const auto& i : **indices)
    if (i.name == "a") {
      EXPECT_EQ(i.fragment_bitmap, (RoaringBitmap{3}));
    }

  // A second compaction, of two appended fragments under "b", extends the history in a new
  // record, the older version first; addresses follow both rewrites. (Fragment 3 stays: the
  // reuse record covers it, so it is not grouped with them.)
  for (Operation op : {Operation(op::Append{f.t.write({rows(12, 4)})}), Operation(op::Append{f.t.write({rows(16, 4)})}),
                       Operation(op::CreateIndex{{testing_fixtures::index_entry("b", {0}, RoaringBitmap{4, 5}, 2)}, {}})}) {
    ASSERT_TRUE(f.dataset.apply_commit(Transaction::create(f.dataset.version(), std::move(op))));
  }
  const uint64_t second = f.dataset.version();
  auto again = compact_files(f.dataset, o);
  ASSERT_TRUE(again) << again.error().to_string();
  ASSERT_EQ(f.dataset.get_fragments().size(), 2u);
  EXPECT_EQ(f.dataset.get_fragments()[1].id(), 6u);
  auto extended = reuse_of(f.dataset);
  ASSERT_TRUE(extended);
  EXPECT_NE(extended->uuid(), reuse->uuid());
  ASSERT_EQ(extended->details().versions.size(), 2u);
  EXPECT_EQ(extended->details().versions[0], reuse->details().versions[0]);
  EXPECT_EQ(extended->details().versions[1].dataset_version, second);
  EXPECT_EQ(extended->remap_row_id(addr(1, 2)), addr(3, 5));
  EXPECT_EQ(extended->remap_row_id(addr(1, 1)), std::nullopt);
  EXPECT_EQ(extended->remap_row_id(addr(5, 1)), addr(6, 5));
  expected.insert(expected.end(), {12, 13, 14, 15, 16, 17, 18, 19});
  EXPECT_EQ(all_ids(f.dataset), expected);

}

}  // namespace
}  // namespace vimra
