#include "vimra-table/kept_versions.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "platform/objstore/tests/temp_dir.h"

namespace vimra::table_format {
namespace {

namespace fs = std::filesystem;

void touch(const fs::path& p) { std::ofstream(p) << "x"; }

// The names a reader holds after applying `changes` to `names`.
void apply_changes(std::set<std::string>& names, const KeptChanges<std::string>& changes) {
  if (changes.whole) names.clear();
  for (const auto& c : changes.changes) {
    if (c.added) {
      names.insert(c.name);
    } else {
      names.erase(c.name);
    }
  }
}

std::set<std::string> folder_names(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A reader that keeps the point it was last given learns only what changed since, in order,
// and ends with the names a read of the folder gives; a point the folder no longer reaches
// back to (more changes than it remembers, the folder made again) gets every name.
TEST(KeptFileChanges, AReaderFollowsTheFolderFromItsPoint) {
  objstore::testing::TempDir dir;
  const fs::path folder = fs::path(dir.path()) / "_transactions";
  fs::create_directories(folder);
  touch(folder / "a.txn");
  touch(folder / "b.txn");
  std::set<std::string> names;
  auto first = kept_file_changes(folder.string(), std::nullopt);
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->whole);
  apply_changes(names, *first);
  EXPECT_EQ(names, folder_names(folder));

  // Made, removed, renamed, made and removed again, a staging file: each in order.
  touch(folder / "c.txn");
  fs::remove(folder / "a.txn");
  fs::rename(folder / "b.txn", folder / "d.txn");
  touch(folder / "e.txn");
  fs::remove(folder / "e.txn");
  touch(folder / "x.vimra#0123456789abcdef.tmp");
  auto second = kept_file_changes(folder.string(), first->point);
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->whole);
  EXPECT_EQ(second->changes.size(), 6u);
  apply_changes(names, *second);
  EXPECT_EQ(names, (std::set<std::string>{"c.txn", "d.txn"}));

  // Nothing changed: nothing to learn.
  auto same = kept_file_changes(folder.string(), second->point);
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->whole);
  EXPECT_TRUE(same->changes.empty());

  // More changes than the folder remembers.
  for (int i = 0; i < 9000; ++i) {
    touch(folder / ("n" + std::to_string(i)));
    fs::remove(folder / ("n" + std::to_string(i)));
  }
  touch(folder / "f.txn");
  auto overflowed = kept_file_changes(folder.string(), same->point);
  ASSERT_TRUE(overflowed);
  EXPECT_TRUE(overflowed->whole);
  apply_changes(names, *overflowed);
  std::set<std::string> expected = folder_names(folder);
  expected.erase("x.vimra#0123456789abcdef.tmp");
  EXPECT_EQ(names, expected);

  // The folder made again under the same name: its names start afresh.
  fs::remove_all(folder);
  fs::create_directories(folder);
  touch(folder / "g.txn");
  auto again = kept_file_changes(folder.string(), overflowed->point);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->whole);
  apply_changes(names, *again);
  EXPECT_EQ(names, (std::set<std::string>{"g.txn"}));
}

}  // namespace
}  // namespace vimra::table_format

// Folders are kept unless the setting says "0".
TEST(KeptVersionsSettings, OnUnlessZero) {
  const std::pair<std::optional<std::string>, bool> cases[] = {
      {std::nullopt, true}, {"0", false}, {"1", true}, {"", true}, {"00", true}};
  for (const auto& [text, on] : cases) {
    EXPECT_EQ((vimra::table_format::KeptVersionsSettings{text}.enabled()), on) << text.value_or("(unset)");
  }
}
