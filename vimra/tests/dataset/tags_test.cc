// Tags: names, the file written and the files read, the operations and their errors, and
// racing creates between threads and between processes.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/tests/support/child_process.h"
#include "vimra-table/tests/wrapped_store.h"
#include "vimra/dataset/tags.h"
#include "vimra/tests/dataset_fixtures.h"

namespace vimra {
namespace {

using ::testing::HasSubstr;
using testing_fixtures::TestTable;

// Besides the rules, the table fixes which one is reported when a name breaks several. "a b." gets
// the character error before the trailing dot, "." the leading dot before the trailing one, and
// "x..lock" the .lock ending before the doubled dots. A combining accent, an emoji and a byte that
// is not UTF-8 all count as bad characters.
TEST(TagNames, Rules) {
  struct Case {
    std::string name;
    std::string error;  // empty: valid
  } cases[] = {
      {"rel-1.0", ""},
      {"release_2024-01", ""},
      {"версия2", ""},
      {"版本٣", ""},
      // Numbers of every kind count, not only digits: superscripts, fractions, circled.
      {"v²", ""},
      {"½-①", ""},
      {"Ⅻ", ""},
      {"①-௰", ""},
      {"a\u0301", "Ref characters must be either alphanumeric, '.', '-' or '_'"},
      {"x😀", "Ref characters must be either alphanumeric, '.', '-' or '_'"},
      {"", "Ref cannot be empty"},
      {"a b", "Ref characters must be either alphanumeric, '.', '-' or '_'"},
      {"a/b", "Ref characters must be either alphanumeric, '.', '-' or '_'"},
      {"a b.", "Ref characters must be either alphanumeric, '.', '-' or '_'"},
      {std::string("a\xff"), "Ref characters must be either alphanumeric, '.', '-' or '_'"},
      {"..", "Ref cannot begin with a dot"},
      {".lock", "Ref cannot begin with a dot"},
      {".", "Ref cannot begin with a dot"},
      {"x.lock.", "Ref cannot end with a dot"},
      {"x..lock", "Ref cannot end with .lock"},
      {"a..b", "Ref cannot have two consecutive dots"},
  };
  for (const auto& c : cases) {
    auto r = check_ref_name(c.name);
    if (c.error.empty()) {
      // The streamed message is evaluated only when the expectation fails, so a valid result is
      // not asked for its error.
      EXPECT_TRUE(r) << c.name << ": " << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidRef) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// Besides an object, a file may hold a two-element array, version first. Unknown keys and
// surrounding whitespace are ignored, but a missing or repeated field, or text after the value, is
// an error. Versions reach 18446744073709551615, the largest uint64_t; one more is refused, as are
// negative, fractional and quoted numbers.
TEST(TagFile, ReadingRules) {
  struct Case {
    std::string text;
    // Empty when the text must be refused; `error` is then a substring of the expected message, so
    // the exact column can stay open.
    std::optional<TagContents> want;
    std::string error;
  } cases[] = {
      {"{\n  \"version\": 2,\n  \"manifestSize\": 5\n}", TagContents{2, 5}, ""},
      {" { \"manifestSize\" : 5 , \"version\":2, \"extra\": [1, {\"a\": null}] } \n", TagContents{2, 5}, ""},
      {"[2, 5]", TagContents{2, 5}, ""},
      {"{\"version\": 18446744073709551615, \"manifestSize\": 0}", TagContents{UINT64_MAX, 0}, ""},
      {"{\"version\": 2}", std::nullopt, "missing field `manifestSize` at line 1 column "},
      {"{\"version\": 2, \"version\": 3, \"manifestSize\": 1}", std::nullopt, "duplicate field `version` at line 1"},
      {"[2]", std::nullopt, "invalid length 1, expected struct TagContents with 2 elements"},
      {"{\"version\": -1, \"manifestSize\": 1}", std::nullopt, "at line 1"},
      {"{\"version\": 2.0, \"manifestSize\": 1}", std::nullopt, "at line 1"},
      {"{\"version\": \"2\", \"manifestSize\": 1}", std::nullopt, "at line 1"},
      {"{\"version\": 18446744073709551616, \"manifestSize\": 1}", std::nullopt, "at line 1"},
      {"{\"version\": 2, \"manifestSize\": 1} x", std::nullopt, "trailing characters at line 1"},
      {"{\"version\": 2, \"manifestSize\": 1", std::nullopt, "at line 1"},
      {"", std::nullopt, "at line 1"},
      {std::string("{\"version\": 2, \"manifestSize\": 1, \"k\": \"\xc3\x28\"}"), std::nullopt, "not UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parse_tag_file(c.text);
    if (c.want) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().to_string();
      EXPECT_EQ(*r, *c.want) << c.text;
      continue;
    }
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Arrow) << c.text;
    EXPECT_THAT(r.error().to_string(), HasSubstr(c.error)) << c.text;
  }

  // Damaged files give an error or a value, never a crash.
  std::mt19937 rng(7);
  // The fixed seed gives the same damaged texts on each run, so a crash found here can be
  // repeated.
  std::string good = tag_file_text({123456, 789});
  for (int round = 0; round < 2000; ++round) {
    std::string damaged = good;
    int edits = 1 + static_cast<int>(rng() % 3);
    for (int k = 0; k < edits; ++k) {
      // The modulo needs a text that is not empty. The good text has 46 characters and a round
      // erases at most three, so this holds.
      size_t at = rng() % damaged.size();
      switch (rng() % 3) {
        case 0: damaged[at] = static_cast<char>(rng()); break;
        case 1: damaged.erase(at, 1); break;
        // The literal has 14 characters plus its terminating zero, so the index 14 inserts a zero
        // byte. The \x80 is a UTF-8 continuation byte, invalid on its own.
        default: damaged.insert(at, 1, "{}[],:\"0-9e. \x80"[rng() % 15]); break;
      }
    }
    (void)parse_tag_file(damaged);
  }
}

// A store that cannot create only if absent still takes tags: the existence check refuses
// a second create. (The store stands for S3 with aws_conditional_put off, which refuses
// such puts as NotSupported; no S3 server runs in these tests.)
TEST(Tags, AStoreWithoutConditionalPutsTakesThem) {
  auto client = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable table = TestTable::memory(client);
  table.commit_versions(2);
  auto dataset = table.builder().load();
  ASSERT_TRUE(dataset) << dataset.error().to_string();
  // Set after the commits and the load, so that just the tag calls below meet a store without
  // conditional puts.
  client->no_conditional_puts = true;
  const Tags& tags = dataset->tags;
  ASSERT_TRUE(tags.create("t", 1));
  EXPECT_EQ(*tags.get_version("t"), 1u);
  auto again = tags.create("t", 2);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), VimraError::Kind::RefConflict);
  // The refused create asked for version 2; still reading 1 shows that it did not overwrite the
  // file.
  EXPECT_EQ(*tags.get_version("t"), 1u);
  ASSERT_TRUE(tags.update("t", 2));
  EXPECT_EQ(*tags.get_version("t"), 2u);
}

// Runs each test on a local folder (parameter true) and in memory (false), over a table with three
// versions.
class TagsOnStores : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    table.commit_versions(3);
    // Opened after the last commit, so the handle is at version 3 and its manifest_location is
    // that version's file, whose size the tests compare with.
    dataset.emplace(table.builder().load().value());
  }
  // Must stay above `table`, whose initializer uses its path; being declared first, it is also
  // destroyed after the table and the dataset.
  objstore::testing::TempDir dir;
  TestTable table = GetParam() ? TestTable::local(dir.path() + "/ds") : TestTable::memory();
  std::optional<Dataset> dataset;
  // Reads the stored bytes without going through Tags, so a test can compare the exact text and
  // see whether a refused call changed it.
  std::string read(const std::string& name) {
    auto bytes = table.store->read_whole_object(tag_path(table.base, name));
    EXPECT_TRUE(bytes);
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
  }
};

INSTANTIATE_TEST_SUITE_P(Stores, TagsOnStores, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Local" : "Memory"; });

TEST_P(TagsOnStores, CreateUpdateDeleteAndList) {
  const Tags& tags = dataset->tags;
  // A table that never had a tag lists as empty, not as an error.
  EXPECT_TRUE(tags.list()->empty());
  ASSERT_TRUE(tags.create("t", 3));
  uint64_t size = *table.store->size(dataset->manifest_location.path);
  std::string text = read("t");
  EXPECT_EQ(text, fmt::format("{{\n  \"version\": 3,\n  \"manifestSize\": {}\n}}", size));
  // The lines take 2 + 16 + 23 + 1 characters, line breaks included, with no line break after the
  // closing brace.
  EXPECT_EQ(tag_file_text({3, 1234}).size(), 42u);

  auto again = tags.create("t", 1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), VimraError::Kind::RefConflict);
  EXPECT_EQ(again.error().message(), "tag t already exists");
  EXPECT_EQ(read("t"), text);
  auto no_version = tags.create("u", 9);
  ASSERT_FALSE(no_version);
  EXPECT_EQ(no_version.error().kind(), VimraError::Kind::VersionNotFound);
  EXPECT_EQ(no_version.error().message(), "version 9 does not exist");
  // The version is checked before anything is written, so a failed create leaves no file.
  EXPECT_FALSE(*table.store->exists(tag_path(table.base, "u")));

  ASSERT_TRUE(tags.update("t", 1));
  EXPECT_EQ(*tags.get_version("t"), 1u);
  // An update does not create a missing tag; like a delete, it reports RefNotFound.
  for (auto r : {tags.update("gone", 1), tags.delete_("gone")}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::RefNotFound);
    EXPECT_EQ(r.error().message(), "tag gone does not exist");
  }
  ASSERT_TRUE(tags.create("two", 2));
  auto listed = tags.list();
  ASSERT_TRUE(listed) << listed.error().to_string();
  EXPECT_EQ(listed->size(), 2u);
  EXPECT_EQ(listed->at("two").version, 2u);
  ASSERT_TRUE(tags.delete_("t"));
  EXPECT_EQ(tags.get_version("t").error().message(), "tag t does not exist");

  // Names in the folder: ".json" alone is the empty name, others ignored; one bad file
  // fails the whole listing.
  auto put = [&](const std::string& name, const std::string& body) {
    // Writes below Tags, so that names and contents which its own calls refuse can be in the
    // folder. ASSERT_TRUE returns from this lambda only; the test itself goes on.
    ASSERT_TRUE(table.store->inner->put(table.base.child("_refs").child("tags").child(name),
                                        objstore::Bytes::copy_of(body)));
  };
  put(".json", tag_file_text({1, 1}));
  put("notes.txt", "x");
  put("with space.json", tag_file_text({2, 2}));
  listed = tags.list();
  ASSERT_TRUE(listed) << listed.error().to_string();
  // The three are "two", the empty name and "with space". "t" was deleted above, and notes.txt
  // lacks the .json ending.
  EXPECT_EQ(listed->size(), 3u);
  EXPECT_TRUE(listed->contains(""));
  // Name rules apply to lookups but not to listing, so a tag can be listed that get_version
  // refuses.
  EXPECT_EQ(tags.get_version("with space").error().kind(), VimraError::Kind::InvalidRef);
  // A folder named like a tag file lists as one, and cannot be read.
  const objstore::Path inner = table.base.child("_refs").child("tags").child("sub.json").child("inner");
  ASSERT_TRUE(table.store->inner->put(inner, objstore::Bytes::copy_of("x")));
  EXPECT_FALSE(tags.list());
  ASSERT_TRUE(table.store->inner->delete_object(inner));
  // Deleting the inner object can leave an empty folder on disk, which would still be listed as a
  // tag; in memory no folder remains without objects.
  if (GetParam()) std::filesystem::remove(dir.path() + "/ds/_refs/tags/sub.json");
  ASSERT_TRUE(tags.list());
  put("bad.json", "{");
  EXPECT_FALSE(tags.list());
}

// The threads share one dataset handle. Their versions run 1, 2, 3, 1, 2, 3, 1, 2, all of which
// exist, so a loser can fail only because the tag is taken.
TEST_P(TagsOnStores, RacingCreatesHaveOneWinner) {
  constexpr int kThreads = 8;
  std::barrier start(kThreads);
  std::vector<Status> results(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Lines the threads up so that their creates overlap, instead of the later ones simply
      // finding a finished tag.
      start.arrive_and_wait();
      results[i] = dataset->tags.create("race", 1 + static_cast<uint64_t>(i % 3));
    });
  }
  for (auto& t : threads) t.join();
  int wins = 0;
  for (const auto& r : results) {
    if (r) {
      ++wins;
    } else {
      EXPECT_EQ(r.error().kind(), VimraError::Kind::RefConflict) << r.error().to_string();
    }
  }
  EXPECT_EQ(wins, 1);
}

// One create of the tag "race" in a process of its own; the outcome goes to a file.
TEST(TagsChild, CreateOnce) {
  const char* dir = std::getenv("TAGS_RACE_DIR");
  const char* out = std::getenv("TAGS_RACE_OUT");
  // An ordinary run sets neither variable and skips this test; the parent test starts it by name
  // with both set.
  if (dir == nullptr || out == nullptr) GTEST_SKIP() << "run by TagsRace.AcrossProcessesOneWins";
  auto ds = DatasetBuilder::from_uri(dir).load();
  if (!ds) {
    // Failures go to the outcome file instead of failing the child, so the process still exits
    // cleanly and the parent can report the text.
    std::ofstream(out) << ds.error().to_string();
    return;
  }
  auto r = ds->tags.create("race", 1);
  std::ofstream(out) << (r ? "won" : r.error().kind() == VimraError::Kind::RefConflict ? "conflict" : r.error().to_string());
}

TEST(TagsRace, AcrossProcessesOneWins) {
  objstore::testing::TempDir dir;
  // The table has to be on disk, since an in-memory store is not visible to other processes.
  TestTable table = TestTable::local(dir.path() + "/ds");
  table.commit_versions(1);
  constexpr int kProcesses = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    // Each child gets an outcome file of its own, outcome-0 to outcome-5, so their writes cannot
    // mix.
    pids.push_back(test_support::spawn_self("TagsChild.CreateOnce", {"TAGS_RACE_DIR=" + dir.path() + "/ds",
                                                                     "TAGS_RACE_OUT=" + dir.path() + "/outcome-" +
                                                                         std::to_string(i)}));
  }
  // Waits for all children before any outcome is read, so the files are complete.
  for (pid_t pid : pids) EXPECT_TRUE(test_support::exited_cleanly(test_support::wait_child(pid)));
  int wins = 0, conflicts = 0;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string outcome = test_support::read_file(dir.path() + "/outcome-" + std::to_string(i));
    wins += outcome == "won";
    conflicts += outcome == "conflict";
    // Any other text is an error message from a child, shown here because the two counts alone
    // would not tell the cause.
    if (outcome != "won" && outcome != "conflict") ADD_FAILURE() << outcome;
  }
  EXPECT_EQ(wins, 1);
  EXPECT_EQ(conflicts, kProcesses - 1);
}

}  // namespace
}  // namespace vimra
