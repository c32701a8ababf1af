// Kill trials: a child appends, deletes (by path and by range), compacts and prunes a table
// of 768-float rows in a loop, reporting every commit with the rows it holds; the test kills
// it at random moments (seeded) and then checks the table: it opens, its newest version is
// not behind the last reported commit, and every listed version reads and holds exactly the
// rows reported for it (a version that landed unreported holds the rows of the change that
// was pending). CI runs 50 kills, SORVI_FAULT_TRIALS=long 400.
// The index layer's trial does the same with a child that builds, replaces and optimizes
// indices (btree, full-text, IVF_FLAT) and compacts between appends and deletes; after each
// kill the indices' answers must equal what a flat scan of the same version finds. CI runs
// 30 kills, SORVI_FAULT_TRIALS=long 200.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include <fmt/format.h>

#include "platform/arrow/list_array.h"
#include "platform/arrow/primitive_array.h"
#include "tests/support/fault_table.h"
#include "vimradb/query.h"
#include "vimradb/table_indices.h"

namespace sorvi::faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Folder {
  fs::path path = fs::temp_directory_path() / ("sorvi_kill_trial_" + std::to_string(::getpid()));
  Folder() {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

std::vector<std::string> words(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

struct TrialCounts {
  int mid_change = 0, landed_unreported = 0, versions_checked = 0, commits = 0;
};

// `kills` rounds of the child `command` over the table in `db`, each killed at a seeded
// moment, then the versions checked against what it reported and `after_kill` run.
// `committed` holds the rows of each version the table had before the first round.
void kill_rounds(const std::string& command, const std::string& db, int kills, uint64_t seed, TrialCounts& counts,
                 const std::function<void()>& after_kill,
                 std::map<uint64_t, RowSet> committed = {{1, RowSet{}}}) {
  std::map<uint64_t, RowSet> reported = std::move(committed);
  uint64_t last_committed = reported.rbegin()->first;
  std::mt19937_64 rng(seed);
  for (int round = 0; round < kills; ++round) {
    SCOPED_TRACE("kill " + std::to_string(round));
    auto child = Child::start({child_program(), command, db, std::to_string(rng())});
    ASSERT_TRUE(child) << child.error();
    std::vector<std::string> lines;
    const auto ready_by = Clock::now() + std::chrono::seconds(60);
    while (lines.empty() && Clock::now() < ready_by) {
      child->read_until(std::min(ready_by, Clock::now() + std::chrono::milliseconds(20)), lines);
    }
    ASSERT_FALSE(lines.empty()) << "the writer never became ready: " << child->errors();
    ASSERT_TRUE(lines.front().starts_with("READY")) << lines.front() << child->errors();
    child->read_until(Clock::now() + std::chrono::milliseconds(rng() % 250), lines);
    child->kill_now();
    auto end = child->wait(Clock::now() + std::chrono::seconds(30));
    child->read_until(Clock::now(), lines);
    ASSERT_FALSE(end.exited) << "the writer stopped on its own: " << lines.back() << " " << child->errors();

    std::optional<RowSet> pending;
    for (size_t i = 1; i < lines.size(); ++i) {
      auto w = words(lines[i]);
      ASSERT_FALSE(w.empty());
      if (w[0] == "PENDING" && w.size() >= 3) {
        pending = RowSet::parse(w[1], w[2]);
      } else if (w[0] == "COMMITTED" && w.size() == 4) {
        const uint64_t v = std::stoull(w[1]);
        auto rows = RowSet::parse(w[2], w[3]);
        ASSERT_TRUE(rows);
        ASSERT_GE(v, last_committed) << lines[i];
        reported[v] = *rows;
        last_committed = v;
        pending.reset();
        ++counts.commits;
      } else {
        FAIL() << "the writer said: " << lines[i];
      }
    }
    if (pending) ++counts.mid_change;

    auto state = read_every_version(db);
    ASSERT_TRUE(state) << state.error();
    ASSERT_GE(state->latest, last_committed);
    for (const auto& v : state->versions) {
      ++counts.versions_checked;
      ASSERT_TRUE(v.rows) << "version " << v.version << " does not read: " << v.error;
      auto it = reported.find(v.version);
      if (it != reported.end() && v.version <= last_committed) {
        EXPECT_EQ(v.rows->text(), it->second.text()) << "version " << v.version;
        continue;
      }
      if (it == reported.end() && v.version < last_committed) {
        // A step of a change that commits more than once (a compaction that remaps indices
        // first commits a reservation of fragment ids): the rows before or after it.
        auto above = reported.upper_bound(v.version);
        auto below = std::prev(reported.lower_bound(v.version));
        ASSERT_NE(above, reported.end());
        EXPECT_TRUE(v.rows->text() == below->second.text() || v.rows->text() == above->second.text())
            << "version " << v.version << " holds " << v.rows->text() << ", between " << below->second.text()
            << " and " << above->second.text();
        reported[v.version] = *v.rows;
        continue;
      }
      // Newer than anything reported: the change that was pending landed before the kill.
      ASSERT_TRUE(pending) << "version " << v.version << " appeared with no change pending";
      EXPECT_EQ(v.rows->text(), pending->text()) << "version " << v.version;
      reported[v.version] = *pending;
    }
    if (state->latest > last_committed) {
      ++counts.landed_unreported;
      last_committed = state->latest;
    }
    if (after_kill) after_kill();
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(KillTrial, EveryCommittedVersionSurvivesAKill) {
  const int kills = long_trials() ? 400 : 50;
  Folder folder;
  const std::string db = folder.path.string();
  ASSERT_TRUE(create_table(db, 768));
  TrialCounts counts;
  kill_rounds("writer", db, kills, 51, counts, nullptr);
  if (HasFailure()) return;
  // The table takes writes after all that.
  auto conn = connect(db);
  ASSERT_TRUE(conn);
  auto table = conn->open_table(kTable).execute();
  ASSERT_TRUE(table);
  ASSERT_TRUE(table->add(reader_of(rows_of({1u << 30}, 768))));
  std::printf("kill trial: %d kills (%d in the middle of a change, %d of those after it landed), %d commits "
              "reported, %d version reads checked\n",
              kills, counts.mid_change, counts.landed_unreported, counts.commits, counts.versions_checked);
}

// The ids a query yields, sorted, or its error.
std::expected<std::vector<uint64_t>, std::string> ids_of(vimradb::Result<vimradb::ResultBatchStreamRef> stream) {
  if (!stream) return std::unexpected(stream.error().to_string());
  std::vector<uint64_t> ids;
  for (;;) {
    auto item = (*stream)->next();
    if (!item) return std::unexpected(item.error().to_string());
    if (!*item) break;
    auto column = arrow::downcast<arrow::UInt64Array>((*item)->column_by_name("id"));
    if (!column) return std::unexpected(std::string("no id column"));
    for (int64_t i = 0; i < column->length(); ++i) ids.push_back(column->value(i));
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The distances of a nearest-neighbour answer, in its order.
std::expected<std::vector<float>, std::string> distances_of(vimradb::Result<vimradb::ResultBatchStreamRef> stream) {
  if (!stream) return std::unexpected(stream.error().to_string());
  std::vector<float> out;
  for (;;) {
    auto item = (*stream)->next();
    if (!item) return std::unexpected(item.error().to_string());
    if (!*item) break;
    auto column = arrow::downcast<arrow::Float32Array>((*item)->column_by_name("_distance"));
    if (!column) return std::unexpected(std::string("no _distance column"));
    for (int64_t i = 0; i < column->length(); ++i) out.push_back(column->value(i));
  }
  return out;
}

TEST(KillTrial, AKilledIndexOperationLeavesIndicesThatAnswerAsAFlatScan) {
  constexpr int32_t kDim = 8;
  const int kills = long_trials() ? 200 : 30;
  Folder folder;
  const std::string db = folder.path.string();
  ASSERT_TRUE(create_table(db, kDim));
  // The child builds indices only over 64 rows or more. Each round lives a few hundred
  // milliseconds, so on a slow or loaded machine appends alone might never get the table
  // there: it starts with 96 rows, and the trial kills index work from its first round.
  std::vector<uint64_t> first_rows;
  for (uint64_t id = 1; id <= 96; ++id) first_rows.push_back(id);
  {
    auto conn = connect(db);
    ASSERT_TRUE(conn);
    auto table = conn->open_table(kTable).execute();
    ASSERT_TRUE(table) << table.error().to_string();
    ASSERT_TRUE(table->add(reader_of(rows_of(first_rows, kDim))));
  }
  TrialCounts counts;
  int with_btree = 0, with_fts = 0, with_ivf = 0;
  kill_rounds("indexer", db, kills, 64, counts, [&] {
    auto conn = connect(db);
    ASSERT_TRUE(conn);
    auto table = conn->open_table(kTable).execute();
    ASSERT_TRUE(table) << table.error().to_string();
    auto indices = table->base()->list_indices();
    ASSERT_TRUE(indices) << indices.error().to_string();
    auto flat = scan_ids(table->base());
    ASSERT_TRUE(flat) << flat.error();
    std::sort(flat->begin(), flat->end());
    if (flat->empty()) return;
    const uint64_t middle = (*flat)[flat->size() / 2];
    for (const auto& index : *indices) {
      const std::string& column = index.columns.at(0);
      SCOPED_TRACE(index.name);
      if (column == "id") {
        ++with_btree;
        auto got = ids_of(vimradb::TableQuery(table->base())
                              .select_columns({"id"})
                              .only_if(fmt::format("id > {}", middle))
                              .execute_with_options({}));
        ASSERT_TRUE(got) << got.error();
        std::vector<uint64_t> want;
        for (uint64_t id : *flat) if (id > middle) want.push_back(id);
        EXPECT_EQ(*got, want);
      } else if (column == "path") {
        ++with_fts;
        vimra::index::MatchQuery m;
        m.column = "path";
        m.terms = path_of(middle);
        auto got = ids_of(vimradb::TableQuery(table->base())
                              .select_columns({"id"})
                              .full_text_search(vimra::index::FullTextSearchQuery{vimra::index::FtsQuery{std::move(m)},
                                                                                  1000, std::nullopt})
                              .execute_with_options({}));
        ASSERT_TRUE(got) << got.error();
        std::vector<uint64_t> want;
        for (uint64_t id : *flat) if (path_of(id) == path_of(middle)) want.push_back(id);
        EXPECT_EQ(*got, want);
      } else if (column == "vector") {
        ++with_ivf;
        auto near = rows_of({middle}, kDim).column_by_name("vector");
        const auto& values = arrow::as<arrow::Float32Array>(*arrow::as<arrow::FixedSizeListArray>(*near).values());
        std::vector<float> q;
        for (int64_t i = 0; i < values.length(); ++i) q.push_back(values.value(i));
        auto query = vimradb::TableQuery(table->base()).select_columns({"id"}).nearest_to(q).limit(10);
        auto got = distances_of(query.minimum_nprobes(1000).maximum_nprobes(1000).execute_with_options({}));
        auto want = distances_of(query.bypass_vector_index().execute_with_options({}));
        ASSERT_TRUE(got) << got.error();
        ASSERT_TRUE(want) << want.error();
        EXPECT_EQ(*got, *want);
      }
    }
  }, {{1, RowSet{}}, {2, row_set_of(first_rows)}});
  std::printf("index kill trial: %d kills (%d in the middle of a change, %d of those after it landed), %d commits "
              "reported, %d version reads checked; answers compared with a flat scan: %d btree, %d full-text, "
              "%d IVF_FLAT\n",
              kills, counts.mid_change, counts.landed_unreported, counts.commits, counts.versions_checked, with_btree,
              with_fts, with_ivf);
  EXPECT_GT(with_btree + with_fts + with_ivf, 0);
}

}  // namespace
}  // namespace sorvi::faults
