// The commit loop on a real local dataset: concurrent writers, lost publications and their
// waits, rebases, restores, and the cache entries of a committed version.
#include "vimra/commit/commit.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "platform/objstore/local.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra/dataset/cleanup.h"
#include "vimra/tests/dataset_fixtures.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/write/insert.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;
using table_format::CommitResult;
using table_format::ManifestLocation;

// A clock whose sleeps return at once, recording how long they would have lasted.
class RecordingClock final : public rt::Clock {
 public:
  rt::Instant now() const override {
    std::lock_guard g(mu_);
    return now_;
  }
  rt::WallTime wall_now() const override { return rt::WallTime{} + std::chrono::hours(24 * 365 * 56); }
  void sleep_until(rt::Instant deadline) override {
    std::lock_guard g(mu_);
    sleeps_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now_).count());
    if (deadline > now_) now_ = deadline;
  }
  void advance(std::chrono::milliseconds d) {
    std::lock_guard g(mu_);
    now_ += d;
  }
  std::vector<int64_t> sleeps() const {
    std::lock_guard g(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  rt::Instant now_{std::chrono::hours(1)};
  std::vector<int64_t> sleeps_;
};

// The rename handler with failures on demand: conflicts without writing, or a failure
// reported after the manifest was (or was not) published.
class FlakyHandler final : public table_format::CommitHandler {
 public:
  table_format::RenameCommitHandler real;
  std::atomic<int> conflicts{0};             // conflicts still to report
  std::atomic<bool> fail_after_publish{false};
  std::atomic<bool> fail_before_publish{false};
  std::function<void()> on_commit;
  std::atomic<int> commits{0};

  std::string debug_string() const override { return "FlakyHandler"; }
  CommitResult<ManifestLocation> commit(table_format::Manifest& manifest,
                                        std::optional<std::vector<IndexMetadata>> indices, const objstore::Path& base,
                                        const io::ObjectStore& store, const table_format::ManifestWriter& writer,
                                        table_format::ManifestNamingScheme scheme) const override {
    auto* self = const_cast<FlakyHandler*>(this);
    ++self->commits;
    if (on_commit) on_commit();
    if (self->conflicts > 0) {
      --self->conflicts;
      return std::unexpected(table_format::CommitError::commit_conflict());
    }
    if (fail_before_publish) return std::unexpected(VimraError::io_from_message("the store went away"));
    auto r = real.commit(manifest, std::move(indices), base, store, writer, scheme);
    if (r && fail_after_publish) return std::unexpected(VimraError::io_from_message("the folder sync failed"));
    return r;
  }
};

struct Fixture {
  objstore::testing::TempDir dir;
  TestTable table = TestTable::local(dir.path() + "/ds");
  std::shared_ptr<FlakyHandler> flaky = std::make_shared<FlakyHandler>();
  RecordingClock clock;
  CommitEnv env;

  Fixture() {
    table.commit_versions(1);
    env.clock = &clock;
    env.backoff = [] { return SlotBackoff(2, 50, 2, Xoshiro256pp({1, 2, 3, 4})); };
  }
  Dataset open() {
    auto d = table.builder().load();
    EXPECT_TRUE(d) << d.error().to_string();
    return *std::move(d);
  }
  Result<CommittedVersion> commit(const Dataset& d, Operation op, CommitConfig config = {},
                                  std::optional<uint64_t> read_version = std::nullopt,
                                  std::optional<RowIdTreeMap> rows = std::nullopt) {
    Transaction txn = Transaction::create(read_version.value_or(d.version()), std::move(op));
    return commit_transaction(d, *table.store, *flaky, txn, ManifestBuildOptions{}, config,
                              table_format::ManifestNamingScheme::V2, std::move(rows), env);
  }
};

Fragment new_fragment(const std::string& path) {
  Fragment f = fragment(0, 10);
  f.files[0].path = path;
  return f;
}

std::multiset<std::string> paths_of(const table_format::Manifest& m) {
  std::multiset<std::string> out;
  for (const auto& f : *m.fragments)
    for (const auto& d : f.files) out.insert(d.path);
  return out;
}

TEST(CommitLoop, AppendsOverConcurrentCommitsAndCachesTheVersion) {
  Fixture fx;
  Dataset at_one = fx.open();
  // Another writer appends meanwhile: compatible, so this one lands on top of it.
  fx.table.commit(op::Append{{new_fragment("data/theirs.vimra")}});
  auto committed = fx.commit(at_one, op::Append{{new_fragment("data/ours.vimra")}});
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_EQ(committed->manifest.version, 3u);
  EXPECT_EQ(committed->location.version, 3u);
  auto paths = paths_of(committed->manifest);
  EXPECT_EQ(paths.count("data/ours.vimra"), 1u);
  EXPECT_EQ(paths.count("data/theirs.vimra"), 1u);
  ASSERT_TRUE(committed->manifest.transaction_file);

  // The version reads back from storage with its transaction, and the caches hold both.
  Dataset latest = fx.open();
  EXPECT_EQ(latest.version(), 3u);
  EXPECT_EQ(latest.manifest->transaction_file, committed->manifest.transaction_file);
  auto txn = load_version_transaction(latest, *latest.manifest);
  ASSERT_TRUE(txn) << txn.error().to_string();
  EXPECT_TRUE(txn->second->operation.is<op::Append>());
  EXPECT_NE(at_one.metadata_cache.get_by_key(TransactionCacheKey(3)), nullptr);
  EXPECT_NE(at_one.metadata_cache.get_by_key(table_format::ManifestCacheKey(committed->location)), nullptr);

  // An overwrite committed meanwhile can never go with an append.
  fx.table.current.reset();
  Dataset at_three = fx.open();
  fx.table.current = *latest.manifest;
  fx.table.commit(op::Overwrite{{new_fragment("data/new.vimra")}, two_columns(), std::nullopt});
  auto lost = fx.commit(at_three, op::Append{{new_fragment("data/late.vimra")}});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), Kind::CommitConflict);
  EXPECT_EQ(lost.error().version(), 4u);
  EXPECT_TRUE(fx.clock.sleeps().empty());

  // A retryable verdict is returned at once, without a wait or a second attempt.
  Dataset at_four = fx.open();
  fx.table.commit(op::Append{{new_fragment("data/more.vimra")}});
  const int before = fx.flaky->commits;
  auto merge = fx.commit(at_four, op::Merge{{new_fragment("data/m.vimra")}, two_columns()});
  ASSERT_FALSE(merge);
  EXPECT_EQ(merge.error().kind(), Kind::RetryableCommitConflict);
  EXPECT_EQ(fx.flaky->commits, before);
  EXPECT_TRUE(fx.clock.sleeps().empty());
}

TEST(CommitLoop, LostPublicationsWaitGrowingSlotsThenGiveUp) {
  {
    Fixture fx;
    fx.flaky->conflicts = 1000;
    CommitConfig once;
    once.num_retries = 0;
    auto r = fx.commit(fx.open(), op::Append{{new_fragment("data/a.vimra")}}, once);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::CommitConflict);
    EXPECT_NE(r.error().to_string().find("Failed to commit the transaction after 0 retries."), std::string::npos);
    EXPECT_EQ(fx.flaky->commits, 1);
    EXPECT_TRUE(fx.clock.sleeps().empty());
  }
  Fixture fx;
  fx.flaky->conflicts = 1000;
  // The first attempt takes 120 ms: a slot is 132 ms from then on.
  fx.flaky->on_commit = [&] {
    if (fx.flaky->commits == 1) fx.clock.advance(std::chrono::milliseconds(120));
  };
  auto r = fx.commit(fx.open(), op::Append{{new_fragment("data/a.vimra")}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::CommitConflict);
  EXPECT_EQ(r.error().version(), 2u);
  EXPECT_NE(r.error().to_string().find("Failed to commit the transaction after 20 retries."), std::string::npos);
  EXPECT_EQ(fx.flaky->commits, 20);
  auto sleeps = fx.clock.sleeps();
  ASSERT_EQ(sleeps.size(), 19u);
  // The range doubles with every conflict: wait i is drawn from 2^(i + 2) slots, so the
  // later waits reach far past the first ranges.
  for (size_t i = 0; i < sleeps.size(); ++i) {
    EXPECT_EQ(sleeps[i] % 132, 0) << i;
    EXPECT_LT(sleeps[i], int64_t{132} << (i + 2)) << i;
  }
  EXPECT_GT(*std::max_element(sleeps.begin(), sleeps.end()), int64_t{132} * 7);

  // Once the publications go through again the commit lands, at the next free version.
  Fixture ok;
  ok.flaky->conflicts = 2;
  auto landed = ok.commit(ok.open(), op::Append{{new_fragment("data/b.vimra")}});
  ASSERT_TRUE(landed) << landed.error().to_string();
  EXPECT_EQ(landed->manifest.version, 2u);
  EXPECT_EQ(ok.clock.sleeps().size(), 2u);
}

// Versions committed while an attempt loads the ones it found are judged before its race:
// the attempt looks again, so it neither publishes under them nor waits.
TEST(CommitLoop, VersionsCommittedWhileAnAttemptLoadsAreJudgedBeforeItPublishes) {
  {
    Fixture fx;
    Dataset at_one = fx.open();
    fx.table.commit(op::Append{{new_fragment("data/second.vimra")}});
    int loads = 0;
    fx.env.fault_hook = [&](std::string_view point) {
      if (point == kAfterLoadingNewer && ++loads == 1) fx.table.commit(op::Append{{new_fragment("data/third.vimra")}});
    };
    auto committed = fx.commit(at_one, op::Append{{new_fragment("data/ours.vimra")}});
    ASSERT_TRUE(committed) << committed.error().to_string();
    EXPECT_EQ(committed->manifest.version, 4u);
    EXPECT_EQ(fx.flaky->commits, 1);
    EXPECT_TRUE(fx.clock.sleeps().empty());
    auto paths = paths_of(committed->manifest);
    for (const char* p : {"data/second.vimra", "data/third.vimra", "data/ours.vimra"}) EXPECT_EQ(paths.count(p), 1u) << p;
  }
  // One that cannot go with this transaction fails it at once, as any other version would.
  Fixture fx;
  Dataset at_one = fx.open();
  fx.table.commit(op::Append{{new_fragment("data/second.vimra")}});
  fx.env.fault_hook = [&](std::string_view point) {
    if (point == kAfterLoadingNewer && fx.table.current->version == 2) {
      fx.table.commit(op::Overwrite{{new_fragment("data/new.vimra")}, two_columns(), std::nullopt});
    }
  };
  auto lost = fx.commit(at_one, op::Append{{new_fragment("data/late.vimra")}});
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), Kind::CommitConflict);
  EXPECT_EQ(fx.flaky->commits, 0);
  EXPECT_TRUE(fx.clock.sleeps().empty());
}

// A version that appears while an attempt writes its manifest (and waits for its transaction
// file) is found before the rename: the attempt stores nothing, builds on it at once and
// publishes above it, with no lost publication and no wait. The staging manifest it gave up
// is gone.
TEST(CommitLoop, AVersionThatAppearsBeforeTheRenameIsBuiltOnWithoutAWait) {
  Fixture fx;
  Dataset at_one = fx.open();
  table_format::RenameCommitHandler rename;
  int publishing = 0;
  fx.env.fault_hook = [&](std::string_view point) {
    if (point == kBeforePublish && ++publishing == 1) fx.table.commit(op::Append{{new_fragment("data/theirs.vimra")}});
  };
  const uint64_t given_up = commit_loop_totals().superseded;
  Transaction txn = Transaction::create(at_one.version(), op::Append{{new_fragment("data/ours.vimra")}});
  auto committed = commit_transaction(at_one, *fx.table.store, rename, txn, ManifestBuildOptions{}, CommitConfig{},
                                      table_format::ManifestNamingScheme::V2, std::nullopt, fx.env);
  ASSERT_TRUE(committed) << committed.error().to_string();
  EXPECT_EQ(committed->manifest.version, 3u);
  EXPECT_EQ(publishing, 2);
  EXPECT_TRUE(fx.clock.sleeps().empty());
  EXPECT_EQ(commit_loop_totals().superseded, given_up + 1);
  auto paths = paths_of(committed->manifest);
  for (const char* p : {"data/theirs.vimra", "data/ours.vimra"}) EXPECT_EQ(paths.count(p), 1u) << p;
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(fx.dir.path() + "/ds/_versions"))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names.size(), 3u) << ::testing::PrintToString(names);
}

// A lost publication costs no new transaction file: an append's is written once before the
// first attempt, and a delete's rebase stands while nothing changes its fragments.
TEST(CommitLoop, LostPublicationsWriteTheTransactionFileOnce) {
  Fixture fx;
  auto transaction_files = [&] {
    const std::filesystem::path dir = fx.dir.path() + "/ds/_transactions";
    return std::filesystem::exists(dir) ? std::distance(std::filesystem::directory_iterator(dir), {}) : 0;
  };
  const auto before = transaction_files();
  fx.flaky->conflicts = 3;
  auto appended = fx.commit(fx.open(), op::Append{{new_fragment("data/a.vimra")}});
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ(fx.flaky->commits, 4);
  EXPECT_EQ(transaction_files(), before + 1);

  Dataset at_two = fx.open();
  Fragment changed = at_two.manifest->fragments->back();
  changed.deletion_file = table_format::DeletionFile{2, 99, table_format::DeletionFileType::Array, 1};
  fx.flaky->conflicts = 3;
  auto deleted = fx.commit(at_two, op::Delete{{changed}, {}, "x = 1"});
  ASSERT_TRUE(deleted) << deleted.error().to_string();
  EXPECT_EQ(fx.flaky->commits, 8);
  EXPECT_EQ(transaction_files(), before + 2);
}

// An attempt writes its transaction file only once its conflict checks have passed: one that
// fails them leaves the folder as it was, whether its file would be written on its own, beside
// its manifest, or anew by every attempt.
TEST(CommitLoop, AFailedConflictCheckLeavesNoTransactionFile) {
  table_format::RenameCommitHandler rename;
  auto append = [](const Dataset&) -> Operation { return op::Append{{new_fragment("data/ours.vimra")}}; };
  auto remove = [](const Dataset& d) -> Operation {
    Fragment changed = d.manifest->fragments->front();
    changed.deletion_file = table_format::DeletionFile{1, 7, table_format::DeletionFileType::Array, 1};
    return op::Delete{{changed}, {}, "x = 1"};
  };
  auto merge = [](const Dataset&) -> Operation { return op::Merge{{new_fragment("data/m.vimra")}, two_columns()}; };
  const struct {
    const char* what;
    std::function<Operation(const Dataset&)> ours;
    bool after_overwrite;  // else after an append
    bool beside_manifest;
    Kind kind;
  } cases[] = {
      {"an append after an overwrite", append, true, false, Kind::CommitConflict},
      {"an append after an overwrite, its file beside the manifest", append, true, true, Kind::CommitConflict},
      {"a delete after an overwrite", remove, true, false, Kind::CommitConflict},
      {"a merge after an append", merge, false, false, Kind::RetryableCommitConflict},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture fx;
    Dataset at_one = fx.open();
    if (c.after_overwrite) {
      fx.table.commit(op::Overwrite{{new_fragment("data/new.vimra")}, two_columns(), std::nullopt});
    } else {
      fx.table.commit(op::Append{{new_fragment("data/theirs.vimra")}});
    }
    const std::filesystem::path folder = fx.dir.path() + "/ds/_transactions";
    auto names = [&] {
      std::set<std::string> out;
      for (const auto& e : std::filesystem::directory_iterator(folder)) out.insert(e.path().filename().string());
      return out;
    };
    const std::set<std::string> before = names();
    ASSERT_EQ(before.size(), 2u);

    Transaction txn = Transaction::create(at_one.version(), c.ours(at_one));
    const table_format::CommitHandler& handler =
        c.beside_manifest ? static_cast<const table_format::CommitHandler&>(rename) : *fx.flaky;
    auto lost = commit_transaction(at_one, *fx.table.store, handler, txn, ManifestBuildOptions{}, CommitConfig{},
                                   table_format::ManifestNamingScheme::V2, std::nullopt, fx.env);
    ASSERT_FALSE(lost);
    EXPECT_EQ(lost.error().kind(), c.kind) << lost.error().to_string();
    EXPECT_EQ(names(), before);
    EXPECT_EQ(fx.flaky->commits, 0);
    EXPECT_EQ(fx.open().version(), 2u);
  }
}

// The transaction file is written beside the manifest, and is on disk (bytes and folder
// entry, synced side by side under its name) before the rename that publishes the manifest
// naming it, whose folder sync is the last step; the staging manifest's bytes are synced,
// its folder entry is not.
TEST(CommitLoop, TheTransactionFileIsDurableBeforeTheVersionIsPublished) {
  Fixture fx;
  Dataset d = fx.open();
  std::mutex mu;
  std::vector<std::pair<objstore::detail::SyncKind, std::string>> syncs;
  objstore::detail::set_sync_observer([&](objstore::detail::SyncKind kind, const std::string& path) {
    std::lock_guard lock(mu);
    syncs.emplace_back(kind, path);
  });
  table_format::RenameCommitHandler handler;
  Transaction txn = Transaction::create(d.version(), op::Append{{new_fragment("data/a.vimra")}});
  auto r = commit_transaction(d, *fx.table.store, handler, txn, ManifestBuildOptions{}, CommitConfig{},
                              table_format::ManifestNamingScheme::V2, std::nullopt, fx.env);
  objstore::detail::set_sync_observer(nullptr);
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_TRUE(r->manifest.transaction_file);
  const std::string root = std::filesystem::canonical(fx.dir.path() + "/ds").string();
  auto find = [&](objstore::detail::SyncKind kind, const std::string& path) {
    return std::find_if(syncs.begin(), syncs.end(), [&](auto& s) {
      return s.first == kind && s.second.find(path) != std::string::npos;
    });
  };
  using objstore::detail::SyncKind;
  auto txn_file = find(SyncKind::File, "_transactions/" + *r->manifest.transaction_file);
  auto txn_folder = find(SyncKind::Folder, "_transactions");
  auto manifest_file = find(SyncKind::File, "_versions/");
  ASSERT_NE(txn_file, syncs.end());
  ASSERT_NE(txn_folder, syncs.end());
  ASSERT_NE(manifest_file, syncs.end());
  EXPECT_EQ(txn_file->second.find('#'), std::string::npos) << "synced under its name: " << txn_file->second;
  EXPECT_LT(txn_file, syncs.end() - 1);
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs.back().first, SyncKind::Folder);
  EXPECT_EQ(std::filesystem::canonical(syncs.back().second).string(), root + "/_versions");
  EXPECT_LT(txn_folder, syncs.end() - 1);
  EXPECT_EQ(std::count_if(syncs.begin(), syncs.end(),
                          [&](auto& s) { return s.first == SyncKind::Folder && s.second.ends_with("_versions"); }),
            1);
  // The version reads back with its transaction.
  Dataset latest = fx.open();
  EXPECT_EQ(latest.version(), 2u);
  auto loaded = load_version_transaction(latest, *latest.manifest);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
}

TEST(CommitLoop, AnAppendsDataFilesAreDurableBeforeTheVersionIsPublished) {
  objstore::testing::TempDir dir;
  const std::string uri = dir.path() + "/ds";
  const Schema schema = Schema::try_from_arrow(*rows_arrow_schema()).value();
  using objstore::detail::SyncKind;
  std::mutex mu;
  std::vector<std::pair<SyncKind, std::string>> syncs;
  objstore::detail::set_sync_observer([&](SyncKind kind, const std::string& path) {
    std::lock_guard lock(mu);
    syncs.emplace_back(kind, path);
  });
  struct Stop {
    ~Stop() { objstore::detail::set_sync_observer(nullptr); }
  } stop;
  auto is = [](const std::pair<SyncKind, std::string>& s, SyncKind kind, const std::string& tail) {
    return s.first == kind && s.second.ends_with(tail);
  };
  // The data file and its folder entry are synced before the rename that publishes the
  // version, whose folder sync comes last; the file and the folder are synced once each.
  // A write that syncs its own file does so before the folder entry (at the staging name);
  // a commit that syncs the file does so under the name the manifest gives.
  auto check = [&](const std::string& what, bool by_commit) {
    SCOPED_TRACE(what);
    auto is_data_file = [](auto& s) { return s.first == SyncKind::File && s.second.find("/ds/data/") != std::string::npos; };
    auto data_file = std::find_if(syncs.begin(), syncs.end(), is_data_file);
    auto data_folder = std::find_if(syncs.begin(), syncs.end(), [&](auto& s) { return is(s, SyncKind::Folder, "/ds/data"); });
    ASSERT_NE(data_file, syncs.end());
    ASSERT_NE(data_folder, syncs.end());
    EXPECT_EQ(std::count_if(syncs.begin(), syncs.end(), is_data_file), 1);
    if (by_commit) {
      EXPECT_TRUE(data_file->second.ends_with(".vimra")) << data_file->second;
      EXPECT_LT(data_file, syncs.end() - 1);
    } else {
      EXPECT_LT(data_file, data_folder);
    }
    EXPECT_EQ(std::count_if(syncs.begin(), syncs.end(), [&](auto& s) { return is(s, SyncKind::Folder, "/ds/data"); }), 1);
    ASSERT_FALSE(syncs.empty());
    EXPECT_TRUE(is(syncs.back(), SyncKind::Folder, "/ds/_versions"));
    EXPECT_LT(data_folder, syncs.end() - 1);
  };

  // A new table: the write syncs its own folder entries.
  auto created = InsertBuilder(uri).execute(stream_of({rows(0, 10)}), schema);
  ASSERT_TRUE(created) << created.error().to_string();
  check("create", false);

  // An append to it: the commit syncs the data file and its folder, beside the transaction file.
  syncs.clear();
  WriteParams append;
  append.mode = WriteMode::Append;
  auto appended = InsertBuilder(uri).with_params(append).execute(stream_of({rows(10, 10)}), schema);
  ASSERT_TRUE(appended) << appended.error().to_string();
  check("append", true);
  EXPECT_EQ(appended->version(), 2u);
  EXPECT_EQ(appended->count_rows().value(), 20u);

  // Fragments written now and committed later: the write has synced the folder before it
  // returns, whoever commits them.
  syncs.clear();
  auto fragments = write_fragments(WriteParams{}, *appended->object_store, appended->base, schema, stream_of({rows(20, 10)}));
  ASSERT_TRUE(fragments) << fragments.error().to_string();
  EXPECT_EQ(std::count_if(syncs.begin(), syncs.end(), [&](auto& s) { return is(s, SyncKind::Folder, "/ds/data"); }), 1);
  EXPECT_TRUE(is(syncs.back(), SyncKind::Folder, "/ds/data"));
}

TEST(CommitLoop, APublishOfUnknownOutcomeIsReadBack) {
  // The manifest went in but the handler failed afterwards: ours, so a success, and no
  // second copy of the rows at another version.
  Fixture fx;
  fx.flaky->fail_after_publish = true;
  auto r = fx.commit(fx.open(), op::Append{{new_fragment("data/once.vimra")}});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->location.version, 2u);
  fx.flaky->fail_after_publish = false;
  Dataset latest = fx.open();
  EXPECT_EQ(latest.version(), 2u);
  EXPECT_EQ(paths_of(*latest.manifest).count("data/once.vimra"), 1u);

  // Nothing went in: the handler's error comes back.
  Fixture none;
  none.flaky->fail_before_publish = true;
  auto failed = none.commit(none.open(), op::Append{{new_fragment("data/x.vimra")}});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::IO);
  EXPECT_EQ(none.open().version(), 1u);

  // Another writer took the version and our publish failed: treated as lost, retried on top.
  Fixture other;
  other.flaky->on_commit = [&] {
    if (other.flaky->commits == 1) {
      other.table.commit(op::Append{{new_fragment("data/theirs.vimra")}});
      other.flaky->fail_before_publish = true;
    } else {
      other.flaky->fail_before_publish = false;
    }
  };
  auto retried = other.commit(other.open(), op::Append{{new_fragment("data/ours.vimra")}});
  ASSERT_TRUE(retried) << retried.error().to_string();
  EXPECT_EQ(retried->manifest.version, 3u);
}

// The versions judged start at the transaction's read version, not at the handle it is
// committed through; a read version of 0 means the handle's, except for an overwrite that
// may not retry, which starts from version 0 itself.
TEST(CommitLoop, TheVersionsJudgedStartAtTheReadVersion) {
  Fixture fx;
  fx.table.commit(op::Overwrite{{new_fragment("data/two.vimra")}, two_columns(), std::nullopt});
  fx.table.commit(op::Append{{new_fragment("data/three.vimra")}});
  Dataset at_three = fx.open();
  ASSERT_EQ(at_three.version(), 3u);

  // Read at 1, handed over through a handle at 3: the overwrite at 2 is judged.
  auto stale = fx.commit(at_three, op::Append{{new_fragment("data/late.vimra")}}, {}, 1);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), Kind::CommitConflict);

  // Read version 0: only what came after the handle is judged.
  auto unread = fx.commit(at_three, op::Append{{new_fragment("data/unread.vimra")}}, {}, 0);
  ASSERT_TRUE(unread) << unread.error().to_string();
  EXPECT_EQ(unread->manifest.version, 4u);

  // A strict overwrite of read version 0 opens version 0, which was never written.
  CommitConfig once;
  once.num_retries = 0;
  const int before = fx.flaky->commits;
  auto strict = fx.commit(fx.open(), op::Overwrite{{new_fragment("data/o.vimra")}, two_columns(), std::nullopt},
                          once, 0);
  ASSERT_FALSE(strict);
  EXPECT_EQ(fx.flaky->commits, before);
  EXPECT_EQ(fx.open().version(), 4u);
  // With retries allowed the same overwrite is judged from the handle, and lands.
  auto loose = fx.commit(fx.open(), op::Overwrite{{new_fragment("data/o.vimra")}, two_columns(), std::nullopt}, {}, 0);
  ASSERT_TRUE(loose) << loose.error().to_string();
  EXPECT_EQ(loose->manifest.version, 5u);
}

TEST(CommitLoop, RestoreAndTheLastRegularVersion) {
  Fixture fx;
  fx.table.commit(op::Append{{new_fragment("data/two.vimra")}});
  fx.table.commit(op::Append{{new_fragment("data/three.vimra")}});
  Dataset latest = fx.open();
  auto restored = fx.commit(latest, op::Restore{1});
  ASSERT_TRUE(restored) << restored.error().to_string();
  EXPECT_EQ(restored->manifest.version, 4u);
  Dataset at_four = fx.open();
  EXPECT_EQ(at_four.version(), 4u);
  EXPECT_EQ(paths_of(*at_four.manifest).count("data/two.vimra"), 0u);
  EXPECT_EQ(at_four.manifest->fragments->size(), 1u);
  EXPECT_NE(at_four.manifest->transaction_file, latest.manifest->transaction_file);
  auto txn = load_version_transaction(at_four, *at_four.manifest);
  ASSERT_TRUE(txn);
  EXPECT_TRUE(txn->second->operation.is<op::Restore>());

  // A dataset at version 2^63 - 1: the next regular number would be a detached one.
  Fixture last;
  auto next = *last.table.current;
  next.version = (uint64_t{1} << 63) - 1;
  next.index_section.reset();
  ASSERT_TRUE(last.table.handler->commit(next, std::nullopt, last.table.base, *last.table.store,
                                         table_format::write_manifest, table_format::ManifestNamingScheme::V2));
  Dataset top = last.open();
  ASSERT_EQ(top.version(), (uint64_t{1} << 63) - 1);
  auto refused = last.commit(top, op::Append{{new_fragment("data/z.vimra")}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Internal);
  EXPECT_NE(refused.error().to_string().find("more than 2^65 versions"), std::string::npos);
}

TEST(CommitLoop, ManyWritersOneHistory) {
  Fixture fx;
  const Dataset start = fx.open();
  constexpr int kThreads = 8, kEach = 4;
  const CommitLoopTotals before = commit_loop_totals();
  std::vector<std::vector<uint64_t>> versions(kThreads);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      CommitEnv env;  // real clock and waits
      CommitConfig config;
      config.num_retries = 200;
      for (int i = 0; i < kEach; ++i) {
        auto d = fx.table.builder().load();
        if (!d) {
          ++failures;
          continue;
        }
        Transaction txn = Transaction::create(d->version(), op::Append{{new_fragment(fmt::format("data/{}-{}.vimra", t, i))}});
        auto r = commit_transaction(*d, *fx.table.store, fx.flaky->real, txn, ManifestBuildOptions{}, config,
                                    table_format::ManifestNamingScheme::V2, std::nullopt, env);
        if (!r) {
          ADD_FAILURE() << r.error().to_string();
          ++failures;
          continue;
        }
        versions[t].push_back(r->manifest.version);
      }
    });
  }
  for (auto& th : threads) th.join();
  ASSERT_EQ(failures, 0);
  const CommitLoopTotals after = commit_loop_totals();
  EXPECT_EQ(after.commits - before.commits, uint64_t{kThreads * kEach});
  std::set<uint64_t> all;
  for (const auto& v : versions) all.insert(v.begin(), v.end());
  ASSERT_EQ(all.size(), size_t{kThreads * kEach});  // one version per commit
  EXPECT_EQ(*all.begin(), 2u);
  EXPECT_EQ(*all.rbegin(), 1u + kThreads * kEach);  // no gap
  Dataset latest = fx.open();
  auto paths = paths_of(*latest.manifest);
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(paths.count(fmt::format("data/{}-{}.vimra", t, i)), 1u) << t << "-" << i;
  // Every version names its own transaction file.
  std::set<std::string> files;
  for (uint64_t v = 2; v <= latest.version(); ++v) {
    auto at = latest.checkout_by_version(v);
    ASSERT_TRUE(at);
    ASSERT_TRUE(at->manifest->transaction_file);
    EXPECT_TRUE(files.insert(*at->manifest->transaction_file).second);
  }
}

TEST(AutoCleanup, SettingsDecideWhenAndRefuseWhatTheyCannotRead) {
  Fixture fx;
  Dataset d = fx.open();
  int runs = 0;
  fx.env.cleanup = [&](const Dataset&, rt::WallTime) -> Status {
    ++runs;
    return {};
  };
  auto hook = [&](uint64_t version, std::map<std::string, std::string> config) {
    table_format::Manifest m;
    m.version = version;
    m.config = std::move(config);
    return auto_cleanup_hook(d, m, fx.env);
  };
  const std::string interval = "vimra.auto_cleanup.interval", older = "vimra.auto_cleanup.older_than";
  EXPECT_EQ(hook(40, {{interval, "20"}, {older, "14days"}}), true);
  EXPECT_EQ(hook(41, {{interval, "20"}, {older, "14days"}}), false);
  EXPECT_EQ(hook(40, {{interval, "+20"}, {older, "1day 1h 1m 1s"}}), true);
  EXPECT_EQ(hook(40, {{interval, "20"}}), false);
  EXPECT_EQ(hook(40, {}), false);
  EXPECT_EQ(runs, 2);
  {
    // A commit that is not due leaves nothing running after it, whatever the history.
    auto own = fx.env.cleanup;
    fx.env.cleanup = nullptr;
    ASSERT_TRUE(d.session);
    EXPECT_EQ(hook(141, {{interval, "20"}, {older, "14days"}}), false);
    EXPECT_FALSE(cleanup_warmup_running(d));
    fx.env.cleanup = std::move(own);
  }
  for (auto [i, o] : std::vector<std::pair<std::string, std::string>>{
           {"-20", "14days"}, {" 20", "14days"}, {"20 ", "14days"}, {"", "14days"}, {"+", "14days"},
           {"0", "14days"}, {"99999999999999999999", "14days"}, {"20", "fortnight"}, {"20", ""},
           {"20", "14"}}) {
    auto r = hook(41, {{interval, i}, {older, o}});  // refused whether due or not
    ASSERT_FALSE(r) << i << " / " << o;
    EXPECT_EQ(r.error().kind(), Kind::Cleanup) << i << " / " << o << ": " << r.error().to_string();
  }
  // An age reaching before the earliest time that can be held, when a cleanup is due.
  auto too_old = hook(40, {{interval, "20"}, {older, "300000years"}});
  ASSERT_FALSE(too_old);
  EXPECT_EQ(too_old.error().kind(), Kind::Cleanup);
  EXPECT_EQ(runs, 2);

  // After a commit the hook's outcome is kept with the committed version; a failure leaves
  // the commit successful and is dropped: nothing is said.
  fx.env.cleanup = [](const Dataset&, rt::WallTime) -> Status {
    return std::unexpected(VimraError::io_from_message("cannot list"));
  };
  struct After {
    std::string name;
    std::map<std::string, std::string> config;
    std::optional<Kind> failure;  // none: the cleanup ran
    std::string said;             // in the kept error
  };
  std::vector<After> afters = {
      {"a cleanup that fails", {{interval, "1"}, {older, "1s"}}, Kind::IO, "cannot list"},
      {"settings that do not read", {{interval, "often"}, {older, "1s"}}, Kind::Cleanup, interval},
  };
  for (const auto& a : afters) {
    SCOPED_TRACE(a.name);
    ::testing::internal::CaptureStderr();
    auto committed =
        fx.commit(fx.open(), op::UpdateConfig{a.config, std::nullopt, std::nullopt, std::nullopt});
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(committed) << committed.error().to_string();
    ASSERT_FALSE(committed->auto_cleanup);
    EXPECT_EQ(committed->auto_cleanup.error().kind(), *a.failure) << committed->auto_cleanup.error().to_string();
    EXPECT_NE(committed->auto_cleanup.error().to_string().find(a.said), std::string::npos);
    EXPECT_EQ(err, "");
  }
  fx.env.cleanup = [](const Dataset&, rt::WallTime) -> Status { return {}; };
  ::testing::internal::CaptureStderr();
  auto ran = fx.commit(fx.open(), op::UpdateConfig{std::map<std::string, std::string>{{interval, "1"}, {older, "1s"}},
                                                    std::nullopt, std::nullopt, std::nullopt});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(ran) << ran.error().to_string();
  EXPECT_EQ(ran->auto_cleanup, true);
  CommitConfig skip;
  skip.skip_auto_cleanup = true;
  auto skipped = fx.commit(fx.open(), op::UpdateConfig{std::map<std::string, std::string>{{interval, "1"}, {older, "1s"}},
                                                        std::nullopt, std::nullopt, std::nullopt},
                           skip);
  ASSERT_TRUE(skipped) << skipped.error().to_string();
  EXPECT_EQ(skipped->auto_cleanup, false);
}

TEST(CommitLoop, ABlobOperationWithoutABlobDatasetIsRefused) {
  Fixture fx;
  Transaction txn = Transaction::create(1, op::Append{{new_fragment("data/a.vimra")}}, Operation(op::Append{}));
  auto r = commit_transaction(fx.open(), *fx.table.store, *fx.flaky, txn, ManifestBuildOptions{}, CommitConfig{},
                              table_format::ManifestNamingScheme::V2, std::nullopt, fx.env);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(fx.flaky->commits, 0);
}

}  // namespace
}  // namespace vimra
