/*
 * Runs the rename, conditional-put and unsafe commit handlers against local folders, in-memory
 * stores and stores that fail on demand. A commit takes a manifest, a writer function, a base path
 * and a naming scheme, and ends in a location, a conflict or another error. The rename handler
 * stores a staging file and renames it to the final name, so its tests look at the names left in
 * `_versions` and at the order of syncs reported to an observer. The conditional put has no
 * staging name and is judged by its requests, entity tags and stored bytes.
 */
#include "vimra-table/commit_handler.h"

#include <gtest/gtest.h>

#include <barrier>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/objstore/local.h"
#include "platform/objstore/memory.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/tests/support/child_process.h"
#include "vimra-io/tests/flaky_store.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/tests/manifest_fixtures.h"
#include "vimra-table/tests/wrapped_store.h"

namespace vimra::table_format {
namespace {

using testing::manifest_of;

const ManifestNamingScheme kV1 = ManifestNamingScheme::V1;
const ManifestNamingScheme kV2 = ManifestNamingScheme::V2;

// Sorted because a directory iterator gives entries in no fixed order. A folder that does not
// exist makes the iterator throw, which fails the test.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Sets the client and the scheme and leaves the other fields at their defaults. The caller can
// keep its own pointer to the client, to inject failures, count requests or look at the stored
// objects directly.
std::shared_ptr<io::ObjectStore> store_over(std::shared_ptr<objstore::ObjectStore> client, std::string scheme) {
  auto store = std::make_shared<io::ObjectStore>();
  store->inner = std::move(client);
  store->scheme = std::move(scheme);
  return store;
}

TEST(CommitHandler, RenameRaceAcrossThreadsHasOneWinner) {
  objstore::testing::TempDir dir;
  auto store = io::ObjectStore::local().value();
  Path base = Path::from(dir.path());
  RenameCommitHandler handler;
  constexpr int kWriters = 8;
  // Sized up front so that each thread writes a slot of its own without a lock. The main thread
  // reads the slots after the joins, which order the writes before the reads.
  std::vector<std::optional<CommitResult<ManifestLocation>>> results(kWriters);
  // Holds the writers until all eight have built their manifests, so that the commits overlap
  // instead of running one after another as the threads start.
  std::barrier start(kWriters);
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // The index is captured by value because the loop changes it while threads run. The rest can
    // be taken by reference, as the joins come before those locals go away.
    threads.emplace_back([&, i] {
      Manifest m = manifest_of(5, "w" + std::to_string(i));
      start.arrive_and_wait();
      results[i] = handler.commit(m, std::nullopt, base, *store, write_manifest, kV1);
    });
  }
  for (auto& t : threads) t.join();
  int wins = 0;
  for (auto& r : results) {
    ASSERT_TRUE(r.has_value());
    if (*r) {
      ++wins;
      EXPECT_EQ((*r)->path, base.child("_versions").child("5.manifest"));
      EXPECT_EQ((*r)->size, std::filesystem::file_size(dir.path() + "/_versions/5.manifest"));
      // A rename reports no entity tag, unlike the conditional put further down, which passes on
      // the one its store gave.
      EXPECT_EQ((*r)->e_tag, std::nullopt);
      EXPECT_EQ((*r)->version, 5u);
    } else {
      // A loser has to see a conflict and not a plain error, since that is how a caller learns
      // that version 5 is already taken.
      EXPECT_TRUE(r->error().is_conflict()) << r->error().to_string();
    }
  }
  EXPECT_EQ(wins, 1);
  // Losers take their staging objects away.
  EXPECT_EQ(names_in(dir.path() + "/_versions"), std::vector<std::string>{"5.manifest"});
  // Decoding the file shows that the final name holds one whole manifest, not a mix of several
  // writers' bytes.
  EXPECT_EQ(read_manifest(*store, base.child("_versions").child("5.manifest"), std::nullopt).value().version, 5u);
}

// One commit of version 5 in a process of its own; the outcome goes to a file.
TEST(CommitHandlerChild, CommitOnce) {
  const char* dir = std::getenv("ROWIDS_COMMIT_DIR");
  const char* out = std::getenv("ROWIDS_COMMIT_OUT");
  // In an ordinary run of the suite the variables are not set, so the test skips itself. It does
  // its work when the parent test spawns it with both.
  if (dir == nullptr || out == nullptr) GTEST_SKIP() << "run by RenameRaceAcrossProcessesHasOneWinner";
  auto store = io::ObjectStore::local().value();
  // The outcome path differs from child to child, so it also serves as the writer's name in the
  // manifest.
  Manifest m = manifest_of(5, out);
  auto r = RenameCommitHandler().commit(m, std::nullopt, Path::from(dir), *store, write_manifest, kV1);
  // The parent compares these texts exactly. Any other error is written out in full and counts as
  // neither a win nor a conflict, so the parent's totals then fail.
  std::ofstream(out) << (r ? "won" : r.error().is_conflict() ? "conflict" : r.error().to_string());
}

TEST(CommitHandler, RenameRaceAcrossProcessesHasOneWinner) {
  objstore::testing::TempDir dir;
  constexpr int kProcesses = 6;
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    // The parent does not create the `ds` folder, so the children also race to make it and
    // `_versions` below it.
    pids.push_back(test_support::spawn_self("CommitHandlerChild.CommitOnce",
                                            {"ROWIDS_COMMIT_DIR=" + dir.path() + "/ds",
                                             "ROWIDS_COMMIT_OUT=" + dir.path() + "/outcome-" + std::to_string(i)}));
  }
  // Losing the race is no failure of the child: it records the conflict and still has to exit
  // cleanly.
  for (pid_t pid : pids) EXPECT_TRUE(test_support::exited_cleanly(test_support::wait_child(pid)));
  int wins = 0, conflicts = 0;
  for (int i = 0; i < kProcesses; ++i) {
    const std::string outcome = test_support::read_file(dir.path() + "/outcome-" + std::to_string(i));
    wins += outcome == "won";
    conflicts += outcome == "conflict";
  }
  EXPECT_EQ(wins, 1);
  // Together with the single win this accounts for all six children: 1 + 5, so none ended with a
  // different error.
  EXPECT_EQ(conflicts, kProcesses - 1);
  EXPECT_EQ(names_in(dir.path() + "/ds/_versions"), std::vector<std::string>{"5.manifest"});
}

// A commit that reports success must have its bytes and its folder entry on disk.
TEST(CommitHandler, RenameCommitIsDurableBeforeItReturns) {
  objstore::testing::TempDir dir;
  auto store = io::ObjectStore::local().value();
  std::vector<std::pair<objstore::detail::SyncKind, std::string>> syncs;
  objstore::detail::set_sync_observer([&](objstore::detail::SyncKind kind, const std::string& path) {
    syncs.emplace_back(kind, path);
  });
  Manifest m = manifest_of(3);
  auto r = RenameCommitHandler().commit(m, std::nullopt, Path::from(dir.path()), *store, write_manifest, kV1);
  // The observer writes to a local vector by reference, so it is taken off before the assertion
  // below can leave the test.
  objstore::detail::set_sync_observer(nullptr);
  ASSERT_TRUE(r) << r.error().to_string();
  // The temporary folder may be reached through a symbolic link, so both sides are made canonical
  // before their paths are compared.
  std::string versions = std::filesystem::canonical(dir.path() + "/_versions").string();
  // The staging file's bytes were synced before it was published ...
  auto file_sync = std::find_if(syncs.begin(), syncs.end(),
                                [](auto& s) { return s.first == objstore::detail::SyncKind::File; });
  ASSERT_NE(file_sync, syncs.end());
  EXPECT_TRUE(file_sync->second.find("3.manifest-") != std::string::npos) << file_sync->second;
  // ... and the last step before success is the sync of the folder that holds the final name.
  ASSERT_FALSE(syncs.empty());
  EXPECT_EQ(syncs.back().first, objstore::detail::SyncKind::Folder);
  EXPECT_EQ(std::filesystem::canonical(syncs.back().second).string(), versions);
  // The staging name is never synced into its folder: only the rename's folder sync counts.
  EXPECT_EQ(std::count_if(syncs.begin(), syncs.end(),
                          [&](auto& s) {
                            // Syncs of other folders are left out of the count, such as that of
                            // the parent when `_versions` is made.
                            return s.first == objstore::detail::SyncKind::Folder &&
                                   std::filesystem::canonical(s.second).string() == versions;
                          }),
            1);
}

TEST(CommitHandler, RenameFailuresLeaveTheStagingObject) {
  objstore::testing::TempDir dir;
  auto wrapped = std::make_shared<testing::WrappedStore>(std::make_shared<objstore::LocalFileSystem>());
  // Running as root, a permission error cannot be provoked on the disk itself.
  wrapped->rename_error = objstore::Error::generic("LocalFileSystem", "Permission denied (os error 13)");
  // The wrapped store passes the staging put on to the real file system, and its set error makes
  // the rename fail. The commit thus breaks between its two steps.
  auto store = store_over(wrapped, "file");
  Path base = Path::from(dir.path());
  Manifest m = manifest_of(7);
  auto r = RenameCommitHandler().commit(m, std::nullopt, base, *store, write_manifest, kV1);
  ASSERT_FALSE(r);
  // A failed rename does not prove that the version is taken, so it must not be reported as a lost
  // race.
  ASSERT_FALSE(r.error().is_conflict());
  EXPECT_EQ(r.error().error()->kind(), VimraError::Kind::IO);
  auto names = names_in(dir.path() + "/_versions");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].starts_with("7.manifest-")) << names[0];
  // The staging file stays behind after such a failure, so its name must not read as a manifest.
  // `7.manifest-` with a suffix matches neither naming scheme and a listing will not take it for
  // version 7.
  EXPECT_EQ(ManifestNamingScheme::detect_scheme(names[0]), std::nullopt);

  // A writer that fails: its error, and nothing under the final name.
  ManifestWriter failing = [](const io::ObjectStore&, Manifest&, std::optional<std::vector<IndexMetadata>>,
                              const Path&) -> Result<io::WriteResult> {
    return std::unexpected(VimraError::io_from_message("disk full"));
  };
  // A plain local store, without the rename error set above, so that the writer is the one thing
  // that fails.
  auto local = io::ObjectStore::local().value();
  Manifest m8 = manifest_of(8);
  auto w = RenameCommitHandler().commit(m8, std::nullopt, base, *local, failing, kV1);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().error()->to_string().find("disk full"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/_versions/8.manifest"));
  // Nor under a staging name of its own: the one made while the writer ran is taken away.
  for (const auto& name : names_in(dir.path() + "/_versions")) EXPECT_FALSE(name.starts_with("8.manifest")) << name;
}

// A staged commit runs its wait once the staging file is stored and synced, before the
// rename; a failed wait publishes nothing and leaves no staging file. A handler without a
// staging name runs it after the writer, before its one put.
TEST(CommitHandler, AStagedCommitWaitsBetweenTheStagingPutAndThePublish) {
  objstore::testing::TempDir dir;
  auto store = io::ObjectStore::local().value();
  const Path base = Path::from(dir.path());
  std::vector<std::string> seen;
  objstore::detail::set_sync_observer([&](objstore::detail::SyncKind, const std::string& path) { seen.push_back(path); });
  std::vector<std::string> at_wait;
  Manifest m = manifest_of(4);
  // Takes a copy of the syncs seen so far. After the commit, the copy's last entry must be the
  // staging file, and the full list must have grown by the syncs that publishing needs.
  auto r = RenameCommitHandler().commit_staged(m, std::nullopt, base, *store, write_manifest, kV1, [&]() -> Status {
    at_wait = seen;
    // EXPECT is used because ASSERT contains a bare return, which does not compile in a lambda
    // that returns a Status.
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/_versions/4.manifest"));
    return {};
  });
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_FALSE(at_wait.empty());
  EXPECT_NE(at_wait.back().find("4.manifest-"), std::string::npos) << "the staging file was synced before the wait";
  EXPECT_GT(seen.size(), at_wait.size()) << "the publish's folder sync comes after the wait";

  Manifest m5 = manifest_of(5);
  auto failed = RenameCommitHandler().commit_staged(m5, std::nullopt, base, *store, write_manifest, kV1, [] {
    return Status(std::unexpected(VimraError::io_from_message("the data file's sync failed")));
  });
  objstore::detail::set_sync_observer(nullptr);
  ASSERT_FALSE(failed);
  // An error from the wait comes back as it is. Taken for a conflict, it would suggest that
  // another writer had committed version 5.
  ASSERT_FALSE(failed.error().is_conflict());
  EXPECT_NE(failed.error().to_string().find("the data file's sync failed"), std::string::npos);
  // The prefix `5.` covers both the final name and a staging name, while the `4.manifest`
  // committed above may stay.
  for (const auto& name : names_in(dir.path() + "/_versions")) EXPECT_FALSE(name.starts_with("5.")) << name;

  auto memory = io::ObjectStore::memory().value();
  bool waited = false;
  Manifest m6 = manifest_of(6);
  auto put = ConditionalPutCommitHandler().commit_staged(m6, std::nullopt, Path::from("ds"), *memory, write_manifest,
                                                         kV1, [&]() -> Status {
                                                           waited = true;
                                                           // With no staging name there is nothing to see in
                                                           // the store yet: the writer has run, but the put
                                                           // that makes version 6 visible has not.
                                                           EXPECT_FALSE(memory->exists(kV1.manifest_path(Path::from("ds"), 6)).value());
                                                           return {};
                                                         });
  ASSERT_TRUE(put) << put.error().to_string();
  // Needed because the check inside the callback would pass unnoticed if the callback were never
  // called.
  EXPECT_TRUE(waited);
}

// What a staged commit lets its caller give up after the rename (the writers' turn) is given
// up once the final name is there and before the folder's sync that makes it durable, which
// still comes before the commit returns; a lost rename gives up nothing. A handler without a
// staging name gives it up after its put.
TEST(CommitHandler, AStagedCommitEndsThePublicationBeforeTheFolderSync) {
  objstore::testing::TempDir dir;
  auto store = io::ObjectStore::local().value();
  const Path base = Path::from(dir.path());
  std::vector<std::pair<objstore::detail::SyncKind, std::string>> syncs;
  objstore::detail::set_sync_observer([&](objstore::detail::SyncKind kind, const std::string& path) {
    syncs.emplace_back(kind, path);
  });
  // Syncs of the versions folder (making it syncs the folder above it first).
  const auto folder_syncs = [&] {
    return std::count_if(syncs.begin(), syncs.end(), [](auto& s) {
      return s.first == objstore::detail::SyncKind::Folder && s.second.ends_with("/_versions");
    });
  };
  // Shared by the three commits below: 1 after the rename that wins, still 1 after the one that
  // loses, and 2 after the conditional put.
  int ended = 0;
  std::function<void()> end = [&] {
    ++ended;
    // The final name must already be there: a next writer let in at this point has to find version
    // 4 taken.
    EXPECT_TRUE(std::filesystem::exists(dir.path() + "/_versions/4.manifest"));
    EXPECT_EQ(folder_syncs(), 0) << "the folder was synced before the publication ended";
  };
  Manifest m = manifest_of(4);
  auto r = RenameCommitHandler().commit_staged(m, std::nullopt, base, *store, write_manifest, kV1,
                                               [] { return Status{}; }, end);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(ended, 1);
  ASSERT_EQ(folder_syncs(), 1);
  EXPECT_EQ(std::filesystem::canonical(syncs.back().second).string(),
            std::filesystem::canonical(dir.path() + "/_versions").string());

  // Version 4 exists by now, so this rename loses. Its callback must not run, as nothing was
  // published.
  Manifest again = manifest_of(4);
  auto lost = RenameCommitHandler().commit_staged(again, std::nullopt, base, *store, write_manifest, kV1,
                                                  [] { return Status{}; }, [&] { ++ended; });
  objstore::detail::set_sync_observer(nullptr);
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().is_conflict());
  EXPECT_EQ(ended, 1);

  auto memory = io::ObjectStore::memory().value();
  Manifest m5 = manifest_of(5);
  auto put = ConditionalPutCommitHandler().commit_staged(m5, std::nullopt, Path::from("ds"), *memory, write_manifest,
                                                         kV1, [] { return Status{}; }, [&] {
                                                           ++ended;
                                                           EXPECT_TRUE(memory->exists(kV1.manifest_path(Path::from("ds"), 5)).value());
                                                         });
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_EQ(ended, 2);
}

TEST(CommitHandler, ConditionalPutCommitsOnceWithTheStoredSizeAndEtag) {
  auto memory = objstore::InMemory::make();
  auto store = store_over(memory, "memory");
  Path base = Path::from("ds");
  ConditionalPutCommitHandler handler;
  Manifest first = manifest_of(3, "first");
  auto r = handler.commit(first, std::nullopt, base, *store, write_manifest, kV2).value();
  auto meta = memory->head(kV2.manifest_path(base, 3)).value();
  EXPECT_EQ(r.path, kV2.manifest_path(base, 3));
  // Size and entity tag are compared with a separate head request to the store, so the location
  // must describe the object as stored.
  EXPECT_EQ(r.size, meta.size);
  EXPECT_EQ(r.e_tag, meta.e_tag);
  EXPECT_EQ(r.naming_scheme, kV2);

  Manifest second = manifest_of(3, "second");
  auto again = handler.commit(second, std::nullopt, base, *store, write_manifest, kV2);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_conflict());
  // The refused commit must leave the bytes alone, so the manifest still names the first writer.
  EXPECT_EQ(read_manifest(*store, r.path, std::nullopt).value().config.at("writer"), "first");
  // Lists the whole store and not just the versions folder: neither commit may leave a helper
  // object anywhere.
  EXPECT_EQ(memory->list(std::nullopt).collect().value().size(), 1u);
}

TEST(CommitHandler, ConditionalPutFailuresAndMissingEtags) {
  auto flaky = std::make_shared<io::testing::FlakyStore>();
  auto store = store_over(flaky, "memory");
  Path base = Path::from("ds");
  ConditionalPutCommitHandler handler;

  // A failing manifest writer is an OtherError and makes no request of the dataset's store.
  ManifestWriter failing = [](const io::ObjectStore&, Manifest&, std::optional<std::vector<IndexMetadata>>,
                              const Path&) -> Result<io::WriteResult> {
    return std::unexpected(VimraError::io_from_message("writer broke"));
  };
  Manifest m1 = manifest_of(1);
  auto broken = handler.commit(m1, std::nullopt, base, *store, failing, kV2);
  ASSERT_FALSE(broken);
  ASSERT_FALSE(broken.error().is_conflict());
  EXPECT_NE(broken.error().error()->to_string().find("writer broke"), std::string::npos);
  EXPECT_EQ(flaky->puts.load(), 0);

  // A store that answers without an entity tag: none in the location.
  flaky->drop_e_tags = true;
  Manifest m2 = manifest_of(2);
  auto untagged = handler.commit(m2, std::nullopt, base, *store, write_manifest, kV2);
  ASSERT_TRUE(untagged) << untagged.error().to_string();
  EXPECT_FALSE(untagged->e_tag);
  // The counter runs from the start of the test. The broken writer above added nothing, so this
  // one put is all there is.
  EXPECT_EQ(flaky->puts.load(), 1);

  // A refused precondition means another writer holds the version; any other store
  // failure is an IO error to report.
  struct Case {
    objstore::ErrorKind kind;
    bool conflict;
  };
  for (const Case& c : {Case{objstore::ErrorKind::Precondition, true}, Case{objstore::ErrorKind::Generic, false}}) {
    flaky->fail_kind = c.kind;
    flaky->fail_requests = 1;
    // No commit of version 3 ever succeeds here, so the version is free in both rounds. The
    // verdict therefore rests on the kind of the store's error, not on an object already in place.
    Manifest m3 = manifest_of(3);
    auto failed = handler.commit(m3, std::nullopt, base, *store, write_manifest, kV2);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().is_conflict(), c.conflict);
    if (!c.conflict) {
      EXPECT_EQ(failed.error().error()->kind(), VimraError::Kind::IO);
    }
  }
}

TEST(CommitHandler, UnsafeCommitsOverwriteEachOther) {
  auto memory = objstore::InMemory::make();
  auto store = store_over(memory, "memory");
  Path base = Path::from("ds");
  UnsafeCommitHandler handler;
  Manifest a = manifest_of(2, "a"), b = manifest_of(2, "b");
  auto ra = handler.commit(a, std::nullopt, base, *store, write_manifest, kV1).value();
  auto rb = handler.commit(b, std::nullopt, base, *store, write_manifest, kV1).value();
  EXPECT_EQ(ra.path, rb.path);
  // The second location carries the tag of the object now stored. The first result names the same
  // path, but its bytes have been replaced.
  EXPECT_EQ(rb.e_tag, memory->head(rb.path).value().e_tag);
  EXPECT_EQ(read_manifest(*store, rb.path, std::nullopt).value().config.at("writer"), "b");
}

TEST(CommitHandler, NamesDebugTextsAndDelete) {
  // The top bit marks a detached version. The name keeps the full number after a `d`:
  // 9223372036854775808 + 9 = 9223372036854775817.
  const uint64_t detached = (uint64_t{1} << 63) | 9;
  std::vector<std::shared_ptr<const CommitHandler>> handlers = {
      std::make_shared<RenameCommitHandler>(), std::make_shared<ConditionalPutCommitHandler>(),
      std::make_shared<UnsafeCommitHandler>()};
  // Matched to the handlers by index, so both lists must keep the same order.
  const char* debug[] = {"RenameCommitHandler", "ConditionalPutCommitHandler", "UnsafeCommitHandler"};
  for (size_t i = 0; i < handlers.size(); ++i) {
    SCOPED_TRACE(debug[i]);
    EXPECT_EQ(handlers[i]->debug_string(), debug[i]);
    EXPECT_TRUE(handlers[i]->delete_(Path::from("anything")));
    // A fresh store for each handler, since version 1 left by the one before would turn the next
    // commit into a conflict.
    auto memory = objstore::InMemory::make();
    auto store = store_over(memory, "memory");
    Path base = Path::from("ds");
    Manifest v2 = manifest_of(1);
    // The V2 scheme names a version by its distance from the largest 64-bit number,
    // 18446744073709551615 - 1 for version 1, so newer versions sort first in a listing.
    EXPECT_EQ(handlers[i]->commit(v2, std::nullopt, base, *store, write_manifest, kV2).value().path.as_str(),
              "ds/_versions/18446744073709551614.manifest");
    Manifest d = manifest_of(detached);
    EXPECT_EQ(handlers[i]->commit(d, std::nullopt, base, *store, write_manifest, kV2).value().path.as_str(),
              "ds/_versions/d9223372036854775817.manifest");
    // The lookups find what was committed; the detached version is not history.
    EXPECT_EQ(handlers[i]->resolve_latest_location(base, *store).value().version, 1u);
  }
}

}  // namespace
}  // namespace vimra::table_format
