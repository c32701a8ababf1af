// Concurrent writers: processes that append to one table side by side get contiguous
// versions and every row once; deleters of disjoint rows of one fragment beside appenders
// all land, each within its retries (a delete of a fragment another delete changed meanwhile
// is a retryable conflict, and the deleter tries again on the newest version); a writer whose handle stayed at its own version while
// others committed and cleaned up publishes above the newest version, never in a gap the
// cleanup left. CI runs 8 processes of 25 appends, SORVI_FAULT_TRIALS=long
// 50 each.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <fmt/format.h>

#include "tests/support/fault_table.h"

namespace sorvi::faults {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int32_t kDim = 768;
constexpr uint64_t kRowsPerAdd = 10;

struct Folder {
  fs::path path;
  explicit Folder(const std::string& name)
      : path(fs::temp_directory_path() / ("sorvi_" + name + "_" + std::to_string(::getpid()))) {
    fs::remove_all(path);
    fs::create_directories(path);
  }
  ~Folder() { fs::remove_all(path); }
};

struct Ran {
  std::vector<std::string> lines;
  std::string errors;
};

// Starts every child, then waits for all of them.
std::vector<Ran> run_all(const std::vector<std::vector<std::string>>& commands) {
  std::vector<Child> children;
  for (const auto& argv : commands) {
    auto c = Child::start(argv);
    EXPECT_TRUE(c) << c.error();
    if (c) children.push_back(std::move(*c));
  }
  std::vector<Ran> out;
  for (auto& c : children) {
    auto end = c.wait(Clock::now() + std::chrono::minutes(5));
    EXPECT_TRUE(end.exited && end.code == 0) << "a writer " << end.describe() << ": " << c.errors()
                                             << (c.out_lines().empty() ? "" : c.out_lines().back());
    out.push_back({c.out_lines(), c.errors()});
  }
  return out;
}

std::vector<uint64_t> latest_ids(const std::string& db) {
  auto conn = connect(db);
  EXPECT_TRUE(conn);
  auto table = conn->open_table(kTable).execute();
  EXPECT_TRUE(table);
  auto ids = scan_ids(table->base());
  EXPECT_TRUE(ids) << (ids ? "" : ids.error());
  std::vector<uint64_t> sorted = ids.value_or(std::vector<uint64_t>{});
  std::sort(sorted.begin(), sorted.end());
  return sorted;
}

void expect_contiguous_versions(const std::string& db, uint64_t newest) {
  auto state = read_every_version(db);
  ASSERT_TRUE(state) << state.error();
  EXPECT_EQ(state->latest, newest);
  ASSERT_EQ(state->versions.size(), newest);
  for (size_t i = 0; i < state->versions.size(); ++i) {
    EXPECT_EQ(state->versions[i].version, i + 1);
    EXPECT_TRUE(state->versions[i].rows) << state->versions[i].error;
  }
}

TEST(ConcurrentWriters, AppendersGetContiguousVersionsAndEveryRowOnce) {
  const uint64_t processes = 8, appends = long_trials() ? 50 : 25;
  Folder folder("concurrent_appends");
  const std::string db = folder.path.string();
  ASSERT_TRUE(create_table(db, kDim));
  std::vector<std::vector<std::string>> commands;
  for (uint64_t p = 0; p < processes; ++p) {
    commands.push_back({child_program(), "append", db, std::to_string(p * 1'000'000), std::to_string(appends),
                        std::to_string(kRowsPerAdd)});
  }
  const auto start = Clock::now();
  auto ran = run_all(commands);
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  std::set<uint64_t> versions;
  for (const auto& r : ran) {
    ASSERT_EQ(r.lines.size(), appends) << r.errors;
    for (const auto& l : r.lines) EXPECT_TRUE(versions.insert(std::stoull(l.substr(2))).second) << "two adds got " << l;
  }
  const uint64_t newest = 1 + processes * appends;
  EXPECT_EQ(*versions.begin(), 2u);
  EXPECT_EQ(*versions.rbegin(), newest);
  expect_contiguous_versions(db, newest);
  std::vector<uint64_t> expected;
  for (uint64_t p = 0; p < processes; ++p)
    for (uint64_t i = 0; i < appends * kRowsPerAdd; ++i) expected.push_back(p * 1'000'000 + i);
  EXPECT_EQ(latest_ids(db), expected);
  std::printf("concurrent appends: %lu processes x %lu appends in %.1f s, versions 2 to %lu\n",
              static_cast<unsigned long>(processes), static_cast<unsigned long>(appends), seconds,
              static_cast<unsigned long>(newest));
}

TEST(ConcurrentWriters, DeletesOfDisjointRowsLandBesideAppends) {
  // Four deleters of one fragment: a delete may lose to each of the others' several times.
  const uint64_t deleters = 4, appenders = 4, deletes = 10, appends = long_trials() ? 50 : 25, retries = 100;
  Folder folder("concurrent_deletes");
  const std::string db = folder.path.string();
  ASSERT_TRUE(create_table(db, kDim));
  // One fragment of 400 rows: every delete changes the same fragment.
  std::vector<uint64_t> first(400);
  for (uint64_t i = 0; i < first.size(); ++i) first[i] = i;
  {
    auto conn = connect(db);
    ASSERT_TRUE(conn);
    auto table = conn->open_table(kTable).execute();
    ASSERT_TRUE(table);
    ASSERT_TRUE(table->add(reader_of(rows_of(first, kDim))));
  }
  std::vector<std::vector<std::string>> commands;
  std::set<uint64_t> kept(first.begin(), first.end());
  for (uint64_t d = 0; d < deleters; ++d) {
    std::vector<std::string> argv{child_program(), "delete", db, std::to_string(retries)};
    for (uint64_t j = 0; j < deletes; ++j) {
      const uint64_t from = d * 100 + j * 10, to = from + 5;
      argv.push_back(std::to_string(from) + "-" + std::to_string(to));
      for (uint64_t id = from; id < to; ++id) kept.erase(id);
    }
    commands.push_back(std::move(argv));
  }
  for (uint64_t a = 0; a < appenders; ++a) {
    commands.push_back({child_program(), "append", db, std::to_string((a + 1) * 1'000'000), std::to_string(appends),
                        std::to_string(kRowsPerAdd)});
    for (uint64_t i = 0; i < appends * kRowsPerAdd; ++i) kept.insert((a + 1) * 1'000'000 + i);
  }
  auto ran = run_all(commands);
  uint64_t attempts = 0, retried = 0;
  for (uint64_t d = 0; d < deleters; ++d) {
    ASSERT_EQ(ran[d].lines.size(), deletes) << ran[d].errors;
    for (const auto& l : ran[d].lines) {
      ASSERT_TRUE(l.starts_with("D ")) << l;
      const uint64_t a = std::stoull(l.substr(l.rfind(' ') + 1));
      attempts += a;
      if (a > 1) ++retried;
    }
  }
  for (uint64_t a = 0; a < appenders; ++a) ASSERT_EQ(ran[deleters + a].lines.size(), appends);
  expect_contiguous_versions(db, 2 + deleters * deletes + appenders * appends);
  EXPECT_EQ(latest_ids(db), std::vector<uint64_t>(kept.begin(), kept.end()));
  std::printf("concurrent deletes: %lu deletes beside %lu appends, %lu attempts, %lu deletes tried again\n",
              static_cast<unsigned long>(deleters * deletes), static_cast<unsigned long>(appenders * appends),
              static_cast<unsigned long>(attempts), static_cast<unsigned long>(retried));
}

// The version a child reported last ("V <version>").
uint64_t last_version(const std::vector<std::string>& lines) {
  for (auto it = lines.rbegin(); it != lines.rend(); ++it)
    if (it->starts_with("V ")) return std::stoull(it->substr(2));
  return 0;
}

// A writer holds its handle at version n (tagged or not) while another process commits
// n+1..n+5 and a cleanup removes every version it may: n+1..n+4 are gone (and n, unless
// tagged). The writer's next add must see n+5 and publish n+6 above it; publishing in the
// gap at n+1 would hide its rows under n+5. With the kept folder read and without it.
TEST(ConcurrentWriters, AHeldWriterPublishesAboveVersionsACleanupRemovedBelowTheNewest) {
  struct Case {
    const char* name;
    bool tag;
    bool kept;
  };
  for (const Case c : {Case{"tagged", true, true}, Case{"untagged", false, true}, Case{"untagged, whole reads", false, false}}) {
    SCOPED_TRACE(c.name);
    Folder folder("held_writer");
    const std::string db = folder.path.string();
    ASSERT_TRUE(create_table(db, kDim));
    const std::string go = (folder.path / "go").string();
    std::vector<std::pair<std::string, std::string>> env;
    if (!c.kept) env.emplace_back("VIMRA_KEPT_VERSIONS", "0");
    auto held = Child::start({child_program(), "hold", db, "0", std::to_string(kRowsPerAdd), go, c.tag ? "tag" : "untagged"}, env);
    ASSERT_TRUE(held) << held.error();
    std::vector<std::string> lines;
    const auto deadline = Clock::now() + std::chrono::minutes(2);
    while (std::find(lines.begin(), lines.end(), "HELD") == lines.end() && Clock::now() < deadline) {
      held->read_until(Clock::now() + std::chrono::milliseconds(50), lines);
    }
    ASSERT_NE(std::find(lines.begin(), lines.end(), "HELD"), lines.end()) << held->errors();
    const uint64_t n = last_version(lines);
    ASSERT_EQ(n, 2u);

    auto others = run_all({{child_program(), "append", db, "1000000", "5", std::to_string(kRowsPerAdd)}});
    ASSERT_EQ(last_version(others[0].lines), n + 5);
    auto pruned = run_all({{child_program(), "prune", db}});
    ASSERT_EQ(pruned[0].lines.size(), 1u) << pruned[0].errors;
    // Versions 1..n+4 go but for a tagged n.
    EXPECT_EQ(pruned[0].lines[0], fmt::format("P {}", c.tag ? n + 3 : n + 4));
    ASSERT_FALSE(fs::exists(folder.path / "t.vimra" / "_versions" / fmt::format("{}.manifest", n + 1)));

    { std::ofstream(go).put('1'); }
    auto end = held->wait(Clock::now() + std::chrono::minutes(2));
    ASSERT_TRUE(end.exited && end.code == 0) << end.describe() << held->errors();
    EXPECT_EQ(last_version(held->out_lines()), n + 6);
    std::vector<uint64_t> expected;
    for (uint64_t i = 0; i < 2 * kRowsPerAdd; ++i) expected.push_back(i);
    for (uint64_t i = 0; i < 5 * kRowsPerAdd; ++i) expected.push_back(1'000'000 + i);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(latest_ids(db), expected);
  }
}

// Appenders beside a process that removes every removable version again and again: every
// add lands above the newest version of its time, so the newest version holds every row
// that any add reported, and each appender's versions rise.
TEST(ConcurrentWriters, AppendsBesideARepeatedCleanupKeepEveryRow) {
  const uint64_t processes = 4, appends = long_trials() ? 50 : 20;
  Folder folder("appends_beside_cleanup");
  const std::string db = folder.path.string();
  ASSERT_TRUE(create_table(db, kDim));
  const std::string stop = (folder.path / "stop").string();
  auto cleaner = Child::start({child_program(), "prune", db, stop});
  ASSERT_TRUE(cleaner) << cleaner.error();
  std::vector<std::vector<std::string>> commands;
  for (uint64_t p = 0; p < processes; ++p) {
    commands.push_back({child_program(), "append", db, std::to_string(p * 1'000'000), std::to_string(appends),
                        std::to_string(kRowsPerAdd), "retry"});
  }
  auto ran = run_all(commands);
  { std::ofstream(stop).put('1'); }
  auto end = cleaner->wait(Clock::now() + std::chrono::minutes(2));
  ASSERT_TRUE(end.exited && end.code == 0) << end.describe() << cleaner->errors()
                                           << (cleaner->out_lines().empty() ? "" : cleaner->out_lines().back());
  uint64_t removed = 0;
  for (const auto& l : cleaner->out_lines()) {
    ASSERT_TRUE(l.starts_with("P ")) << l;
    removed += std::stoull(l.substr(2));
  }
  // An add that was loading a version the cleanup removed lists the versions again and
  // does not fail. One whose version went under a newer one and was removed by the cleanup
  // before it was taken back did not land, and says so as a retryable conflict (its new
  // files may go with that version, so it is not made again inside the commit): the child
  // says "R <error>" and makes it again. No other failure.
  uint64_t made_again = 0;
  std::string failures;
  for (const auto& r : ran) {
    std::vector<uint64_t> versions;
    for (const auto& l : r.lines) {
      if (l.starts_with("R ")) {
        ++made_again;
        if (l.find("Retryable commit conflict") == std::string::npos) failures += l + "\n";
      }
      if (l.starts_with("V ")) versions.push_back(std::stoull(l.substr(2)));
    }
    ASSERT_EQ(versions.size(), appends) << r.errors;
    for (size_t i = 1; i < versions.size(); ++i) EXPECT_LT(versions[i - 1], versions[i]);
  }
  EXPECT_EQ(failures, "");
  std::vector<uint64_t> expected;
  for (uint64_t p = 0; p < processes; ++p)
    for (uint64_t i = 0; i < appends * kRowsPerAdd; ++i) expected.push_back(p * 1'000'000 + i);
  EXPECT_EQ(latest_ids(db), expected);
  std::printf("appends beside cleanup: %lu processes x %lu appends, %lu versions removed meanwhile, %lu adds made again\n",
              static_cast<unsigned long>(processes), static_cast<unsigned long>(appends),
              static_cast<unsigned long>(removed), static_cast<unsigned long>(made_again));
}

}  // namespace
}  // namespace sorvi::faults
