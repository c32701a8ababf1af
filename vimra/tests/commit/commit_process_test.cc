// Commits from several processes at once, and commits killed at each step: the history
// stays gapless, every commit lands exactly once, and a killed commit leaves a dataset that
// opens at its last version and takes the next commit.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <set>
#include <sstream>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/tests/support/child_process.h"
#include "vimra/commit/commit_entries.h"
#include "vimra/tests/transaction_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using test_support::read_file;
using test_support::spawn_self;

// Every fragment is the same fixture fragment apart from its path, so the path alone tells which
// commit a fragment in a manifest came from.
Fragment at_path(const std::string& path) {
  Fragment f = fragment(0, 10);
  f.files[0].path = path;
  return f;
}

// Kills its own process at a named point of a commit, inside the manifest write too.
class KillingHandler final : public table_format::CommitHandler {
 public:
  explicit KillingHandler(std::string point) : point_(std::move(point)) {}
  std::string debug_string() const override { return "KillingHandler"; }
  table_format::CommitResult<table_format::ManifestLocation> commit(
      table_format::Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices, const objstore::Path& base,
      const io::ObjectStore& store, const table_format::ManifestWriter& writer,
      table_format::ManifestNamingScheme scheme) const override {
    // Stands in for the manifest writer handed to the real handler, so a kill falls inside the
    // real commit sequence, at the very path that handler chose. A point matching neither check
    // passes straight through to the writer.
    auto killing = [&](const io::ObjectStore& s, table_format::Manifest& m,
                       std::optional<std::vector<IndexMetadata>> i, const objstore::Path& path) -> Result<io::WriteResult> {
      if (point_ == "mid_manifest") {
        // These 15 bytes are stored in place of a manifest, and the process dies before the real
        // writer is called. The put's result is dropped because nothing after it runs.
        const std::string half = "half a manifest";
        (void)s.put(path, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(half.data()), half.size()));
        raise(SIGKILL);
      }
      auto r = writer(s, m, std::move(i), path);
      // The writer has returned but control has not gone back to the rename handler, so the
      // manifest is written and not yet published.
      if (point_ == "after_staging_manifest") raise(SIGKILL);
      return r;
    };
    return real_.commit(manifest, std::move(indices), base, store, killing, scheme);
  }

 private:
  std::string point_;
  table_format::RenameCommitHandler real_;
};

// Run in a process of its own by the tests below; the outcome goes to a file.
TEST(CommitChild, Run) {
  const char* uri = std::getenv("COMMIT_CHILD_URI");
  const char* mode = std::getenv("COMMIT_CHILD_MODE");
  const char* out = std::getenv("COMMIT_CHILD_OUT");
  // In an ordinary run of the whole test binary the variables are unset and this test steps aside;
  // the check comes before the outcome file is opened.
  if (uri == nullptr || mode == nullptr || out == nullptr) GTEST_SKIP() << "run by the multi-process tests";
  std::ofstream result(out);
  const std::string m = mode;
  if (m == "create") {
    // Both creators are past the builder's "no dataset here" finding: they race for the
    // first manifest itself.
    auto store = *io::ObjectStore::local();
    auto session = Session::new_default();
    auto r = commit_new_dataset(*store, table_format::RenameCommitHandler(), objstore::Path::from(uri), uri,
                                Transaction::create(0, op::Overwrite{{at_path("data/first.vimra")}, two_columns(),
                                                                     std::nullopt}),
                                ManifestBuildOptions{}, table_format::ManifestNamingScheme::V2, *session);
    // An unexpected error is written out as text rather than failing here: the child still exits
    // with 0, and the parent's comparison of outcomes shows the message.
    result << (r ? "won" : r.error().kind() == VimraError::Kind::DatasetAlreadyExists ? "exists" : r.error().to_string());
    return;
  }
  if (m.starts_with("append ")) {
    // Drops the 7 characters of "append ", so "append p2" gives "p2" and the files data/p2-0.vimra
    // to data/p2-4.vimra.
    const std::string name = m.substr(7);
    CommitConfig config;
    // The three other appenders make 15 commits between them, so 500 retries leave ample room for
    // races lost to them.
    config.num_retries = 500;
    for (int i = 0; i < 5; ++i) {
      auto r = CommitBuilder(uri).with_commit_config(config).execute(
          Transaction::create(0, op::Append{{at_path(fmt::format("data/{}-{}.vimra", name, i))}}));
      if (!r) {
        result << "error " << r.error().to_string() << "\n";
        return;
      }
      // One version per line, which the parent parses as a number; a line starting with "error"
      // ends the child's work and fails the parent.
      result << r->version() << "\n";
    }
    return;
  }
  // "kill <point>": one append that dies at the point.
  const std::string point = m.substr(5);
  CommitEnv env;
  // The same point name goes to this hook and to KillingHandler. Whichever of them recognises it
  // kills the process, so a case can name a step of the commit loop or one inside the manifest
  // write.
  env.fault_hook = [point](std::string_view at) {
    if (at == point) raise(SIGKILL);
  };
  auto r = CommitBuilder(uri)
               .with_commit_handler(std::make_shared<KillingHandler>(point))
               .with_env(env)
               .execute(Transaction::create(0, op::Append{{at_path("data/killed.vimra")}}));
  // Reached only if no kill happened; the parent prints this text when it finds that the child was
  // not killed.
  result << (r ? "committed" : r.error().to_string());
}

struct Child {
  pid_t pid = 0;
  std::string out;
};

// The name must match the CommitChild.Run test and the variables must match those it reads. With
// one missing the child skips and writes no outcome file.
Child spawn_child(const std::string& uri, const std::string& mode, const std::string& out) {
  return {spawn_self("CommitChild.Run", {"COMMIT_CHILD_URI=" + uri, "COMMIT_CHILD_MODE=" + mode, "COMMIT_CHILD_OUT=" + out}),
          out};
}

// Returns the raw wait status, not an exit code: 0 means a normal exit with code 0, and a killed
// child needs the WIFSIGNALED macros to be read.
int wait_child(const Child& c) { return test_support::wait_child(c.pid); }

TEST(CommitProcesses, TwoCreatorsOneDataset) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path() + "/ds";
  std::vector<Child> children;
  // Both children are started before either is waited for, so that their commits can overlap.
  for (int i = 0; i < 2; ++i) children.push_back(spawn_child(uri, "create", dir.path() + "/out" + std::to_string(i)));
  for (const auto& c : children) EXPECT_EQ(wait_child(c), 0);
  // A multiset ignores which child won but keeps duplicates, so two winners would not compare
  // equal.
  std::multiset<std::string> outcomes;
  for (const auto& c : children) outcomes.insert(read_file(c.out));
  EXPECT_EQ(outcomes, (std::multiset<std::string>{"exists", "won"}));
}

TEST(CommitProcesses, FourAppendersOneGaplessHistory) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path() + "/ds";
  ASSERT_TRUE(CommitBuilder(uri).execute(
      Transaction::create(0, op::Overwrite{{at_path("data/first.vimra")}, two_columns(), std::nullopt})));
  std::vector<Child> children;
  for (int i = 0; i < 4; ++i) {
    children.push_back(spawn_child(uri, "append p" + std::to_string(i), dir.path() + "/out" + std::to_string(i)));
  }
  for (const auto& c : children) EXPECT_EQ(wait_child(c), 0);
  std::set<uint64_t> versions;
  for (const auto& c : children) {
    std::istringstream lines(read_file(c.out));
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
      ASSERT_FALSE(line.starts_with("error")) << line;
      // The insert fails if two commits report the same version, whether they come from one child
      // or from two.
      EXPECT_TRUE(versions.insert(std::stoull(line)).second) << line;
      ++n;
    }
    // An empty outcome file would pass the loop without a single check; the count catches it.
    EXPECT_EQ(n, 5);
  }
  // Twenty distinct versions with lowest 2 and highest 21 can only be 2 to 21 without a gap, since
  // version 1 is the overwrite above.
  ASSERT_EQ(versions.size(), 20u);
  EXPECT_EQ(*versions.begin(), 2u);
  EXPECT_EQ(*versions.rbegin(), 21u);
  auto latest = DatasetBuilder::from_uri(uri).load();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version(), 21u);
  // Counting paths in a multiset shows a commit applied twice as 2, and one lost in a rebase as 0.
  std::multiset<std::string> paths;
  for (const auto& f : *latest->manifest->fragments) paths.insert(f.files[0].path);
  for (int p = 0; p < 4; ++p)
    for (int i = 0; i < 5; ++i) EXPECT_EQ(paths.count(fmt::format("data/p{}-{}.vimra", p, i)), 1u);
  std::set<std::string> transaction_files;
  for (uint64_t v = 1; v <= 21; ++v) {
    auto at = latest->checkout_by_version(v);
    ASSERT_TRUE(at);
    // A version that names no transaction file counts as an empty name, so two of those clash just
    // as two sharing a file do.
    EXPECT_TRUE(transaction_files.insert(at->manifest->transaction_file.value_or("")).second) << v;
  }
}

TEST(CommitProcesses, AKilledCommitLeavesAnOpenableDataset) {
  struct Case {
    std::string point;
    uint64_t after;  // the version the dataset opens at after the kill
  };
  // Publication is the dividing line: a kill before it leaves version 1 as the latest, while a
  // kill after it leaves version 2 in place although the child never reported success.
  const Case cases[] = {
      {std::string(kAfterTransactionFile), 1}, {"after_staging_manifest", 1}, {"mid_manifest", 1},
      {std::string(kAfterPublish), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.point);
    objstore::testing::TempDir dir;
    const std::string uri = dir.path() + "/ds";
    ASSERT_TRUE(CommitBuilder(uri).execute(
        Transaction::create(0, op::Overwrite{{at_path("data/first.vimra")}, two_columns(), std::nullopt})));
    Child child = spawn_child(uri, "kill " + c.point, dir.path() + "/out");
    const int status = wait_child(child);
    // A child that exits normally never reached its point, and the case would prove nothing about
    // a killed commit.
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << read_file(child.out);
    auto opened = DatasetBuilder::from_uri(uri).load();
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(opened->version(), c.after);
    auto next = CommitBuilder(uri).execute(Transaction::create(0, op::Append{{at_path("data/next.vimra")}}));
    ASSERT_TRUE(next) << next.error().to_string();
    // The next commit takes the number right after the opened version, 2 or 3 here, so whatever
    // the killed commit left behind neither blocks a version nor uses one up.
    EXPECT_EQ(next->version(), c.after + 1);
  }
}

}  // namespace
}  // namespace vimra
