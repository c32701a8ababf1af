// Fragment lists made from runs of earlier lists: every version keeps exactly its own
// records whatever is built from it later, and a change copies only around what it changes.
#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "vimra-table/fragment_list.h"

namespace vimra::table_format {
namespace {

constexpr size_t K = FragmentSeq::kChunkRecords;

Fragment fragment(uint64_t id, uint64_t rows = 10) {
  Fragment f;
  f.id = id;
  f.physical_rows = rows;
  DataFile& file = f.files.emplace_back();
  // Long enough to live on the heap: a copy that shared it with its source would show.
  file.path = fmt::format("data/{:08}-a-name-longer-than-the-inline-room-of-a-path.vimra", id);
  file.fields = {0, 1};
  return f;
}

std::set<const FragmentSeq::Chunk*> chunks_of(const FragmentSeq& s) {
  std::set<const FragmentSeq::Chunk*> out;
  for (size_t i = 0; i < s.chunk_count(); ++i) out.insert(s.chunk(i).get());
  return out;
}

// Records of `next` in chunks that `base` does not hold.
size_t records_not_shared(const FragmentSeq& next, const FragmentSeq& base) {
  const auto shared = chunks_of(base);
  size_t n = 0;
  for (size_t i = 0; i < next.chunk_count(); ++i) {
    if (!shared.contains(next.chunk(i).get())) n += next.chunk(i)->size();
  }
  return n;
}

// Row counts that differ record by record, some unknown: a total taken from the wrong
// chunk or the wrong version shows.
Fragment counted(uint64_t id) {
  Fragment f = fragment(id, id % 7 + 1);
  if (id % 11 == 0) f.physical_rows.reset();
  return f;
}

// Every version's row totals, record by record, as its own records give them.
void expect_own_row_totals(const FragmentSeq& list, const std::vector<Fragment>& model, size_t version) {
  uint64_t total = 0;
  for (size_t i = 0; i < model.size(); ++i) {
    ASSERT_EQ(list.rows_before(i), total) << "version " << version << " record " << i;
    total += model[i].num_rows().value_or(0);
  }
  ASSERT_EQ(list.rows_before(model.size()), total) << "version " << version;
  ASSERT_EQ(list.rows(), total) << "version " << version;
}

TEST(FragmentSeq, ChangesLeaveEveryEarlierListAsItWasAndCopyOnlyNearWhatTheyChange) {
  std::mt19937_64 rng(60);
  struct Version {
    FragmentSeq list;
    std::vector<Fragment> model;
  };
  std::vector<Version> versions;
  {
    // A decoded list arrives as one chunk.
    std::vector<Fragment> first;
    for (uint64_t id = 1; id <= 40; ++id) first.push_back(counted(id));
    versions.push_back({FragmentSeq(first), first});
  }
  uint64_t next_id = 41;
  for (int step = 0; step < 600; ++step) {
    // Mostly the newest version, sometimes an older one: two changes built on one base.
    const size_t from = rng() % 4 == 0 ? rng() % versions.size() : versions.size() - 1;
    const Version& base = versions[from];
    const size_t n = base.model.size();
    FragmentSeq::Builder b;
    std::vector<Fragment> model;
    // Half appends, the rest deletes of one record or a run, and updates of one record.
    const int pick = static_cast<int>(rng() % 8);
    const int kind = pick < 4 || n == 0 ? 0 : pick == 4 ? 1 : pick == 5 ? 2 : 3;
    if (kind == 0) {  // append a few
      b.append(base.list);
      model = base.model;
      for (size_t k = 1 + rng() % 6; k > 0; --k) {
        b.push_back(counted(next_id));
        model.push_back(counted(next_id++));
      }
      // New records and at most the short chunks at the end they were added to.
      EXPECT_LE(records_not_shared(std::move(FragmentSeq::Builder(b)).finish(), base.list), 2 * K + 6);
    } else {
      const size_t at = rng() % n;
      const size_t len = kind == 3 ? std::min<size_t>(n - at, 1 + rng() % 8) : 1;
      b.append(base.list, 0, at);
      model.assign(base.model.begin(), base.model.begin() + static_cast<ptrdiff_t>(at));
      if (kind == 2) {  // an update of one record
        Fragment changed = base.model[at];
        changed.deletion_file = DeletionFile{7, static_cast<uint64_t>(step), DeletionFileType::Bitmap, 1};
        b.push_back(changed);
        model.push_back(changed);
      }
      b.append(base.list, at + len, n);
      model.insert(model.end(), base.model.begin() + static_cast<ptrdiff_t>(at + len), base.model.end());
    }
    ASSERT_EQ(b.size(), model.size());
    FragmentSeq made = std::move(b).finish();
    ASSERT_TRUE(made == model) << "step " << step;
    if (kind != 0) {
      // Besides the change itself, the rest of the chunks it falls in (the first list's
      // one chunk of 40 at most) and a short chunk beside them.
      EXPECT_LE(records_not_shared(made, base.list), 2 * 40 + 2 * K) << "step " << step;
    }
    // Chunks stay few whatever the history: about four per K records at most.
    EXPECT_LE(made.chunk_count(), 4 * made.size() / K + 2) << "step " << step;
    versions.push_back({std::move(made), std::move(model)});
  }
  for (size_t v = 0; v < versions.size(); ++v) {
    ASSERT_TRUE(versions[v].list == versions[v].model) << "version " << v;
    expect_own_row_totals(versions[v].list, versions[v].model, v);
  }
}

TEST(FragmentSeq, IteratesAndIndexesAcrossChunks) {
  static_assert(std::random_access_iterator<FragmentSeq::const_iterator>);
  FragmentSeq::Builder b;
  FragmentSeq small(std::vector<Fragment>{fragment(1), fragment(2), fragment(3)});
  std::vector<Fragment> big;
  for (uint64_t id = 4; id < 4 + 3 * K; ++id) big.push_back(fragment(id));
  FragmentSeq large(big);
  b.append(small);
  b.append(large);
  for (uint64_t id = 4 + 3 * K; id < 10 + 3 * K; ++id) b.push_back(fragment(id));
  const FragmentSeq s = std::move(b).finish();
  ASSERT_GT(s.chunk_count(), 1u);
  ASSERT_EQ(s.size(), 9 + 3 * K);

  std::vector<uint64_t> forward, backward;
  for (const Fragment& f : s) forward.push_back(f.id);
  for (auto it = s.end(); it != s.begin();) backward.push_back((--it)->id);
  std::reverse(backward.begin(), backward.end());
  EXPECT_EQ(forward, backward);
  for (size_t i = 0; i < s.size(); ++i) {
    EXPECT_EQ(forward[i], i + 1);
    EXPECT_EQ(s[i].id, i + 1);
    EXPECT_EQ((s.begin() + static_cast<ptrdiff_t>(i))->id, i + 1);
    EXPECT_EQ((s.end() - static_cast<ptrdiff_t>(s.size() - i))->id, i + 1);
    EXPECT_EQ(s.begin()[static_cast<ptrdiff_t>(i)].id, i + 1);
  }
  EXPECT_EQ(s.end() - s.begin(), static_cast<ptrdiff_t>(s.size()));
  EXPECT_EQ(s.front().id, 1u);
  EXPECT_EQ(s.back().id, s.size());
  const auto found = std::lower_bound(s.begin(), s.end(), uint64_t{K + 5},
                                      [](const Fragment& f, uint64_t id) { return f.id < id; });
  EXPECT_EQ(found.index(), K + 4);
  EXPECT_EQ(s.to_vector().size(), s.size());

  const FragmentSeq empty;
  EXPECT_TRUE(empty.begin() == empty.end());
  EXPECT_EQ(FragmentSeq(std::vector<Fragment>{}).chunk_count(), 0u);
  FragmentSeq::Builder none;
  none.append(s, 3, 3);
  EXPECT_TRUE(std::move(none).finish().empty());
}

TEST(FragmentList, WeighsEveryChunkInEachListAndSharedOnesOnceInOneMeasurement) {
  std::vector<Fragment> records;
  for (uint64_t id = 1; id <= 5 * K; ++id) records.push_back(fragment(id));
  FragmentList base = std::make_shared<const std::vector<Fragment>>(records);
  FragmentSeq::Builder b;
  b.append(*base);
  b.push_back(fragment(5 * K + 1));
  FragmentList next(std::move(b).finish());
  ASSERT_EQ(records_not_shared(*next, *base), 1u);

  const size_t heap_path = fragment(1).files.front().path.size();
  const size_t base_weight = deep_size_of(base);
  const size_t next_weight = deep_size_of(next);
  // Each list alone counts all its records, also those it shares: a cache entry weighed
  // this way never claims less than it keeps alive.
  EXPECT_GE(base_weight, 5 * K * (sizeof(Fragment) + heap_path));
  EXPECT_GE(next_weight, base_weight + sizeof(Fragment));
  DeepSizeContext ctx;
  const size_t both = deep_size_of_children(base, ctx) + deep_size_of_children(next, ctx);
  EXPECT_LT(both, base_weight + next_weight - 4 * K * sizeof(Fragment));

  EXPECT_EQ(deep_size_of(FragmentList()), sizeof(FragmentList));
  EXPECT_TRUE(FragmentList() == nullptr);
  EXPECT_TRUE(base == FragmentList(base));
  EXPECT_FALSE(base == next);
}

TEST(FragmentList, ListsBuiltFromOneVersionOnManyThreadsLeaveItWhole) {
  std::vector<Fragment> records;
  for (uint64_t id = 1; id <= 300; ++id) records.push_back(fragment(id));
  const FragmentList base = std::make_shared<const std::vector<Fragment>>(records);
  std::vector<std::thread> threads;
  std::vector<int> bad(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      FragmentList at = base;
      for (int round = 0; round < 200; ++round) {
        FragmentSeq::Builder b;
        const size_t n = at->size();
        const size_t cut = (static_cast<size_t>(t) * 37 + static_cast<size_t>(round) * 11) % n;
        b.append(*at, 0, cut);
        Fragment changed = (*at)[cut];
        changed.physical_rows = 1000 + static_cast<uint64_t>(t);
        b.push_back(std::move(changed));
        b.append(*at, cut + 1, n);
        b.push_back(fragment(10'000 + static_cast<uint64_t>(t) * 1000 + static_cast<uint64_t>(round)));
        at = FragmentList(std::move(b).finish());
        if (*base != records) ++bad[static_cast<size_t>(t)];
      }
      if (at->size() != 500) ++bad[static_cast<size_t>(t)];
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad, std::vector<int>(8, 0));
  EXPECT_TRUE(*base == records);
}

}  // namespace
}  // namespace vimra::table_format
