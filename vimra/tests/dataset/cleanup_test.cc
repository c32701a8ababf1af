// Old-version cleanup on a real folder: thirty versions with deletion, transaction and
// index files, orphans and look-alike files, cleaned at several cutoffs with the clock
// injected. Every kept version must still open, and only files nothing kept names go.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/uuid.h"
#include "vimra-table/deletion_file.h"
#include "vimra-table/kept_versions.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/naming.h"
#include "vimra-table/tests/wrapped_store.h"
#include "vimra/commit/commit.h"
#include "vimra/dataset/cleanup.h"
#include "vimra/dataset/session.h"
#include "vimra/tests/dataset_fixtures.h"

namespace vimra {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing_fixtures::TestTable;

class CleanupTest : public ::testing::Test {
 protected:
  objstore::testing::TempDir dir;
  std::string root = dir.path() + "/ds";
  TestTable table = TestTable::local(root);
  Uuid first_index{};
  Uuid second_index{};
  rt::ManualClock clock{rt::Instant{} + std::chrono::hours(1), table.time_of(40)};

  void write(const std::string& rel, size_t size, rt::WallTime mtime) {
    fs::path p = fs::path(root) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << std::string(size, 'x');
    set_mtime(p, mtime);
  }
  static void set_mtime(const fs::path& p, rt::WallTime t) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }

  void SetUp() override {
    first_index.fill(0x11);
    second_index.fill(0x22);
    table.commit(op::Overwrite{{table.new_fragment(), table.new_fragment()}, testing_fixtures::two_columns(), {}});
    table.commit(op::Append{{table.new_fragment()}});
    table.commit(op::CreateIndex{{testing_fixtures::index_entry("a_idx", {0}, RoaringBitmap{0, 1}, 0x11)}, {}});
    Fragment with_deletion = (*table.current->fragments)[1];
    with_deletion.deletion_file = table_format::DeletionFile{3, 77, table_format::DeletionFileType::Array, 1};
    table.commit(op::Delete{{with_deletion}, {}, "a = 1"});
    while (table.current->version < 7) table.commit(op::Append{{table.new_fragment()}});
    table.commit(op::Overwrite{{table.new_fragment(), table.new_fragment()}, testing_fixtures::two_columns(), {}});
    while (table.current->version < 14) table.commit(op::Append{{table.new_fragment()}});
    table.commit(op::CreateIndex{{testing_fixtures::index_entry("b_idx", {1}, RoaringBitmap{0}, 0x22)}, {}});
    while (table.current->version < 30) table.commit(op::Append{{table.new_fragment()}});

    // The files the versions name, written long ago with sizes of their own.
    rt::WallTime long_ago = table.time_of(0);
    size_t size = 100;
    for (const auto& m : table.history) {
      for (const auto& f : *m.fragments) {
        for (const auto& file : f.files) {
          if (!fs::exists(fs::path(root) / "data" / file.path.str())) write("data/" + file.path, size++, long_ago);
        }
        if (f.deletion_file) {
          write(relative_to_base(table.base, table_format::deletion_file_path(table.base, f.id, *f.deletion_file)),
                size++, long_ago);
        }
      }
    }
    write("_indices/" + uuid_to_string(first_index) + "/index.idx", 500, long_ago);
    write("_indices/" + uuid_to_string(second_index) + "/index.idx", 600, long_ago);
    // Orphans: an old and a young unreferenced data file, a left-over temporary manifest.
    write("data/orphan_old.vimra", 11, table.time_of(2));
    write("data/orphan_young.vimra", 13, clock.wall_now() - std::chrono::hours(24 * 6));
    write("_versions/.tmp_left_over", 17, long_ago);
    // Look-alikes the dataset does not own.
    for (const char* decoy : {"data.vimra", "data_old/x.vimra", "_indicesX/y.vimra", "_blobs/data/z.vimra",
                              "_transactionsX/t.txn", "notes.txt", "_deletionsX/1-1-1.arrow"}) {
      write(decoy, 7, long_ago);
    }
    // Everything the commits wrote is old as well.
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file() && e.path().string().find("orphan_young") == std::string::npos &&
          e.path().filename() != "orphan_old.vimra") {
        set_mtime(e.path(), long_ago);
      }
    }
  }

  std::map<std::string, uint64_t> files() const {
    std::map<std::string, uint64_t> out;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), root).string()] = fs::file_size(e.path());
    }
    return out;
  }

  Dataset latest() { return table.builder().load().value(); }
};

// The runs below in one session start from the manifests the run before met; each handle
// opened without one learns them afresh.
class CleanupSeriesTest : public CleanupTest, public ::testing::WithParamInterface<bool> {
 protected:
  std::shared_ptr<Session> shared = GetParam() ? Session::new_default() : nullptr;
  Dataset latest() { return table.builder(shared).load().value(); }
};

INSTANTIATE_TEST_SUITE_P(Sessions, CleanupSeriesTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "OneSession" : "ASessionEach"; });

TEST_P(CleanupSeriesTest, KeepsEveryVersionItShouldAndRemovesExactlyTheRest) {
  ASSERT_TRUE(latest().tags.create("young", 25));
  uint64_t removed_so_far = 0;
  for (uint64_t keep_from : {5u, 12u, 20u}) {
    SCOPED_TRACE(keep_from);
    auto before = files();
    auto stats = cleanup_old_versions(latest(), table.time_of(keep_from), std::nullopt, std::nullopt, clock);
    ASSERT_TRUE(stats) << stats.error().to_string();
    auto after = files();

    uint64_t gone_bytes = 0;
    for (const auto& [path, size] : before) {
      if (!after.contains(path)) gone_bytes += size;
    }
    EXPECT_EQ(stats->removed_bytes, gone_bytes);
    EXPECT_EQ(stats->removed_versions, keep_from - 1 - removed_so_far);
    removed_so_far = keep_from - 1;

    // Every kept version opens, and every file it names is there.
    Dataset ds = latest();
    auto versions = ds.list_versions();
    ASSERT_TRUE(versions) << versions.error().to_string();
    ASSERT_EQ(versions->size(), 31 - keep_from);
    EXPECT_EQ(versions->front().version, keep_from);
    for (const auto& v : *versions) {
      auto at = ds.checkout_by_version(v.version);
      ASSERT_TRUE(at) << v.version << ": " << at.error().to_string();
      for (const auto& f : *at->manifest->fragments) {
        for (const auto& file : f.files) EXPECT_TRUE(after.contains("data/" + file.path)) << file.path;
        if (f.deletion_file) {
          EXPECT_TRUE(after.contains(
              relative_to_base(table.base, table_format::deletion_file_path(table.base, f.id, *f.deletion_file))));
        }
      }
      EXPECT_TRUE(after.contains("_transactions/" + *at->manifest->transaction_file));
    }
    for (const char* decoy : {"data.vimra", "data_old/x.vimra", "_indicesX/y.vimra", "_blobs/data/z.vimra",
                              "_transactionsX/t.txn", "notes.txt", "_deletionsX/1-1-1.arrow",
                              "data/orphan_young.vimra", "_refs/tags/young.json"}) {
      EXPECT_TRUE(after.contains(decoy)) << decoy;
    }
    EXPECT_FALSE(after.contains("data/orphan_old.vimra"));
    EXPECT_FALSE(after.contains("_versions/.tmp_left_over"));
    std::string second = "_indices/" + uuid_to_string(second_index) + "/index.idx";
    std::string first = "_indices/" + uuid_to_string(first_index) + "/index.idx";
    EXPECT_TRUE(after.contains(second));
    // The first index and the deleted rows belong to versions 3-7 only.
    EXPECT_EQ(after.contains(first), keep_from <= 7);
  }
  // A young orphan older than the cutoff waits out the grace period, unless it is waived.
  auto late = cleanup_old_versions(latest(), table.time_of(36), std::nullopt, false, clock);
  ASSERT_TRUE(late) << late.error().to_string();
  EXPECT_EQ(late->removed_versions, 9u);  // 20 to 29 but the tagged 25
  EXPECT_TRUE(files().contains("data/orphan_young.vimra"));
  auto orphans = cleanup_old_versions(latest(), table.time_of(36), true, false, clock);
  ASSERT_TRUE(orphans);
  EXPECT_EQ(orphans->removed_versions, 0u);
  EXPECT_EQ(orphans->removed_bytes, 13u);
}

// The cleanup's two steps called one after the other: the scan decides every version by its
// time, tags and the handle's version, and the removal takes exactly what the scan left
// unreferenced; a full run at the same cutoff then finds nothing more to remove.
TEST_F(CleanupTest, TheScanAndTheRemovalCalledInTurnRemoveWhatARunWould) {
  VersionCleanup cleanup;
  cleanup.dataset = std::make_shared<const Dataset>(latest());
  cleanup.cutoff = table.time_of(12);
  cleanup.clock = &clock;
  auto tagged = scan_manifests(cleanup, {5});
  ASSERT_TRUE(tagged) << tagged.error().to_string();
  EXPECT_EQ(tagged->old_tagged_versions, (std::set<uint64_t>{5}));
  EXPECT_EQ(tagged->removable_manifests.size(), 10u);

  auto scan = scan_manifests(cleanup, {});
  ASSERT_TRUE(scan) << scan.error().to_string();
  EXPECT_TRUE(scan->old_tagged_versions.empty());
  EXPECT_EQ(scan->removable_manifests.size(), 11u);
  const std::string first = "_indices/" + uuid_to_string(first_index);
  EXPECT_TRUE(scan->removable_files.index_dirs.contains(uuid_to_string(first_index)));
  EXPECT_TRUE(scan->retained_files.index_dirs.contains(uuid_to_string(second_index)));

  auto before = files();
  auto stats = remove_unreferenced(cleanup, *scan);
  ASSERT_TRUE(stats) << stats.error().to_string();
  auto after = files();
  uint64_t gone_bytes = 0;
  for (const auto& [path, size] : before) {
    if (!after.contains(path)) gone_bytes += size;
  }
  EXPECT_EQ(stats->removed_versions, 11u);
  EXPECT_EQ(stats->removed_bytes, gone_bytes);
  EXPECT_FALSE(after.contains(first + "/index.idx"));
  EXPECT_FALSE(after.contains("data/orphan_old.vimra"));
  EXPECT_TRUE(after.contains("data/orphan_young.vimra"));

  auto again = cleanup_old_versions(latest(), table.time_of(12), std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, CleanupStats{});
}

// A cleanup learns a manifest's version and time from those fields alone, but a manifest
// damaged anywhere else still stops every removal: the file sets are read from whole
// manifests before anything goes.
TEST_F(CleanupTest, AManifestDamagedInsideItsFragmentsStopsTheCleanup) {
  const uint64_t damaged_version = 10;
  std::string damaged_name;
  for (const auto& e : fs::directory_iterator(fs::path(root) / "_versions")) {
    auto scheme = table_format::ManifestNamingScheme::detect_scheme(e.path().filename().string());
    if (scheme && scheme->parse_version(e.path().filename().string()) == damaged_version) damaged_name = e.path();
  }
  ASSERT_FALSE(damaged_name.empty());
  auto m = table_format::read_manifest(*latest().object_store,
                                       objstore::Path::from(damaged_name.substr(1)), std::nullopt);
  ASSERT_TRUE(m) << m.error().to_string();
  // The first data file's name, inside the first fragment, becomes bytes that are not UTF-8.
  const std::string name = (*m->fragments)[0].files[0].path;
  std::string bytes;
  {
    std::ifstream in(damaged_name, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  size_t at = bytes.find(name);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = '\xff';
  std::ofstream(damaged_name, std::ios::binary | std::ios::trunc) << bytes;
  set_mtime(damaged_name, table.time_of(0));

  auto facts = table_format::read_manifest_facts(*latest().object_store,
                                                 objstore::Path::from(damaged_name.substr(1)), bytes.size());
  ASSERT_TRUE(facts);
  ASSERT_TRUE(*facts) << "the two fields still read";
  auto before = files();
  auto run = cleanup_old_versions(latest(), table.time_of(20), std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().to_string(), HasSubstr("DataFile.path"));
  EXPECT_EQ(files(), before);
  // An old tagged version is judged only once every manifest has read.
  Dataset tagged = latest();
  ASSERT_TRUE(tagged.tags.create("old", 3));
  const auto with_tag = files();
  auto again = cleanup_old_versions(tagged, table.time_of(20), std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().to_string(), HasSubstr("DataFile.path"));
  EXPECT_EQ(files(), with_tag);
}

// A run with nothing to remove that would refuse an old tagged version reads the versions
// first: a damaged manifest is reported as itself, not as the tag.
TEST(CleanupRefusals, ADamagedTaggedVersionIsReportedAsItself) {
  objstore::testing::TempDir dir;
  const std::string root = dir.path() + "/ds";
  TestTable table = TestTable::local(root);
  table.commit(op::Overwrite{{table.new_fragment()}, testing_fixtures::two_columns(), {}});
  table.commit(op::Append{{table.new_fragment()}});
  rt::ManualClock clock{rt::Instant{} + std::chrono::hours(1), table.time_of(40)};
  Dataset ds = table.builder().load().value();
  ASSERT_TRUE(ds.tags.create("old", 1));
  std::string first;
  for (const auto& e : fs::directory_iterator(fs::path(root) / "_versions")) {
    auto scheme = table_format::ManifestNamingScheme::detect_scheme(e.path().filename().string());
    if (scheme && scheme->parse_version(e.path().filename().string()) == 1) first = e.path();
  }
  ASSERT_FALSE(first.empty());
  std::string bytes;
  {
    std::ifstream in(first, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const size_t at = bytes.find(table.history[0].fragments->front().files[0].path);
  ASSERT_NE(at, std::string::npos);
  bytes[at] = '\xff';
  std::ofstream(first, std::ios::binary | std::ios::trunc) << bytes;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (!e.is_regular_file()) continue;
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(table.time_of(0).time_since_epoch()).count();
    timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000}, {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, e.path().c_str(), times, 0), 0);
  }
  auto run = cleanup_old_versions(table.builder().load().value(), table.time_of(20), std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(run);
  EXPECT_THAT(run.error().to_string(), HasSubstr("DataFile.path"));
}

TEST_F(CleanupTest, TaggedOldVersions) {
  Dataset ds = latest();
  ASSERT_TRUE(ds.tags.create("old", 3));
  ASSERT_TRUE(ds.tags.create("also_old", 3));
  ASSERT_TRUE(ds.tags.create("current", 30));
  auto before = files();
  auto refused = cleanup_old_versions(ds, table.time_of(10), std::nullopt, std::nullopt, clock);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Cleanup);
  EXPECT_THAT(refused.error().message(),
              HasSubstr("2 tagged version(s) have been marked for cleanup. Either set `error_if_tagged_old_versions=false` "
                        "or delete the following tag(s) to enable cleanup: {"));
  EXPECT_THAT(refused.error().message(), HasSubstr("\"old\": 3"));
  EXPECT_EQ(files(), before);

  auto kept = cleanup_old_versions(ds, table.time_of(10), std::nullopt, false, clock);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(kept->removed_versions, 8u);
  EXPECT_TRUE(ds.checkout_by_version(3));
  EXPECT_FALSE(ds.checkout_by_version(4));

  // A handle at an old version keeps it and everything newer whatever their age.
  auto at_12 = ds.checkout_by_version(12).value();
  auto none = cleanup_old_versions(at_12, table.time_of(30), std::nullopt, false, clock);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->removed_versions, 2u);  // 10 and 11
}

// A run cut short after any one deletion (a kill, a full or failing disk) leaves every
// version still listed readable: manifests go before the files they name.
TEST_F(CleanupTest, InterruptedAfterAnyDeletionEveryListedVersionReads) {
  int runs = 0;
  for (;; ++runs) {
    ASSERT_LT(runs, 200) << "the cleanup never finished";
    Dataset ds = latest();
    auto wrapped = std::make_shared<table_format::testing::WrappedStore>(ds.object_store->inner);
    wrapped->delete_error_from = 2;  // one deletion per run, then the failure
    auto store = std::make_shared<io::ObjectStore>(*ds.object_store);
    store->inner = wrapped;
    ds.object_store = store;
    auto stats = cleanup_old_versions(ds, table.time_of(20), std::nullopt, false, clock);
    auto present = files();
    auto versions = latest().list_versions();
    ASSERT_TRUE(versions) << versions.error().to_string();
    for (const auto& v : *versions) {
      auto at = latest().checkout_by_version(v.version);
      ASSERT_TRUE(at) << "run " << runs << ", version " << v.version << ": " << at.error().to_string();
      for (const auto& f : *at->manifest->fragments) {
        for (const auto& file : f.files) {
          ASSERT_TRUE(present.contains("data/" + file.path)) << "run " << runs << ", version " << v.version;
        }
        if (f.deletion_file) {
          ASSERT_TRUE(present.contains(relative_to_base(
              table.base, table_format::deletion_file_path(table.base, f.id, *f.deletion_file))))
              << "run " << runs << ", version " << v.version;
        }
      }
    }
    if (stats) break;
    EXPECT_THAT(stats.error().to_string(), HasSubstr("injected failure"));
  }
  // Nothing was left behind: 19 manifests and the files only they named, one per run.
  EXPECT_GT(runs, 19);
  EXPECT_EQ(latest().list_versions()->size(), 11u);
  EXPECT_FALSE(files().contains("data/orphan_old.vimra"));
}

// The manifests' removal is made durable before any file they name goes: after a crash of
// the machine no removed manifest comes back naming files that are gone. A failing sync
// stops the run before the first file.
class CleanupSyncTest : public CleanupTest, public ::testing::WithParamInterface<bool> {};
INSTANTIATE_TEST_SUITE_P(Sync, CleanupSyncTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Fails" : "Succeeds"; });

TEST_P(CleanupSyncTest, TheVersionsFolderIsSyncedBetweenTheManifestsAndTheirFiles) {
  const bool sync_fails = GetParam();
  Dataset ds = latest();
  auto wrapped = std::make_shared<table_format::testing::WrappedStore>(ds.object_store->inner);
  if (sync_fails) wrapped->sync_folder_error = objstore::Error::generic("Wrapped", "injected sync failure");
  auto store = std::make_shared<io::ObjectStore>(*ds.object_store);
  store->inner = wrapped;
  ds.object_store = store;
  const auto before = files();
  auto stats = cleanup_old_versions(ds, table.time_of(20), std::nullopt, false, clock);
  const std::vector<std::string> log = wrapped->log;
  const std::string versions_sync = "sync " + table.base.child("_versions").as_str();
  std::optional<size_t> last_manifest, first_file, sync_at;
  for (size_t i = 0; i < log.size(); ++i) {
    const bool manifest = log[i].find("/_versions/") != std::string::npos && log[i].ends_with(".manifest");
    if (log[i].starts_with("delete ") && manifest) last_manifest = i;
    if (log[i].starts_with("delete ") && !manifest && !first_file) first_file = i;
    if (log[i] == versions_sync && last_manifest) sync_at = i;
  }
  ASSERT_TRUE(last_manifest);
  ASSERT_TRUE(sync_at);
  EXPECT_GT(*sync_at, *last_manifest);
  if (sync_fails) {
    ASSERT_FALSE(stats);
    EXPECT_THAT(stats.error().to_string(), HasSubstr("injected sync failure"));
    EXPECT_FALSE(first_file);
    const auto after = files();
    for (const auto& [path, size] : before) {
      if (!path.starts_with("_versions/")) {
        EXPECT_TRUE(after.contains(path)) << path;
      }
    }
  } else {
    ASSERT_TRUE(stats) << stats.error().to_string();
    ASSERT_TRUE(first_file);
    EXPECT_GT(*first_file, *sync_at);
  }
}

// The folders a due cleanup lists are kept by their names once a cleanup has read them (where
// the store is local), and brought up to date by their change events: files another process
// adds, removes or renames there afterwards are judged as a read of the folders now would
// judge them, staged files stay unseen as the listing leaves them out, and a sub-folder sends
// the cleanup back to reading that folder whole. Run with the folders kept and without.
class CleanupKeptFoldersTest : public CleanupTest, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    CleanupTest::SetUp();
    table_format::set_kept_versions_enabled(GetParam());
  }
  void TearDown() override { table_format::set_kept_versions_enabled(true); }

  // Runs `script` in a shell of its own, in the table's folder; every file it makes is dated
  // long ago.
  void in_another_process(const std::string& script) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(table.time_of(0).time_since_epoch()).count();
    const std::string command = "cd '" + root + "' && " + script + " && find . -newer _versions/.stamp -type f " +
                                "-exec touch -d @" + std::to_string(secs) + " {} +";
    ASSERT_EQ(std::system(("touch '" + root + "/_versions/.stamp' && sleep 0.01").c_str()), 0);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  static std::map<std::string, uint64_t> listing(const std::string& at) {
    std::map<std::string, uint64_t> out;
    for (const auto& e : fs::recursive_directory_iterator(at)) {
      if (e.is_regular_file()) out[fs::relative(e.path(), at).string()] = fs::file_size(e.path());
    }
    return out;
  }

  // Runs the cleanup at `cutoff` on `ds` (tagged old versions kept without an error), and beside
  // it a reference that reads every folder whole and every manifest afresh, on a copy of the
  // table as it stood before: both remove the same, and at least one version. Unless
  // `may_read_whole`, the run reads no kept folder whole again (where folders are kept).
  void expect_run_as_fresh(const Dataset& ds, uint64_t cutoff, const std::string& copy_name, bool may_read_whole) {
    const std::string copy = dir.path() + "/" + copy_name;
    ASSERT_EQ(std::system(("cp -a '" + root + "' '" + copy + "'").c_str()), 0);
    const uint64_t reads = table_format::kept_versions_whole_reads();
    auto remembered = cleanup_old_versions(ds, table.time_of(cutoff), std::nullopt, false, clock);
    ASSERT_TRUE(remembered) << remembered.error().to_string();
    if (GetParam() && !may_read_whole) {
      EXPECT_EQ(table_format::kept_versions_whole_reads(), reads);
    }
    table_format::set_kept_versions_enabled(false);
    auto fresh_ds = DatasetBuilder::from_uri(copy).load();
    ASSERT_TRUE(fresh_ds) << fresh_ds.error().to_string();
    auto fresh = cleanup_old_versions(*fresh_ds, table.time_of(cutoff), std::nullopt, false, clock);
    table_format::set_kept_versions_enabled(GetParam());
    ASSERT_TRUE(fresh) << fresh.error().to_string();
    EXPECT_EQ(*remembered, *fresh);
    EXPECT_GT(remembered->removed_versions, 0u);
    EXPECT_EQ(listing(root), listing(copy));
  }

  std::string manifest_of(uint64_t version) const {
    return "_versions/" + table_format::ManifestNamingScheme(table_format::ManifestNamingScheme::V2)
                              .manifest_path(table.base, version)
                              .filename()
                              .value();
  }
};

INSTANTIATE_TEST_SUITE_P(Folders, CleanupKeptFoldersTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Kept" : "ReadEachTime"; });

TEST_P(CleanupKeptFoldersTest, FilesChangedByAnotherProcessAreJudgedAsAReadOfTheFoldersWould) {
  auto first = cleanup_old_versions(latest(), table.time_of(3), std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->removed_versions, 2u);
  in_another_process(
      "printf 1234 > data/late.vimra && printf 12345 > _transactions/late.txn && "
      "printf 123456 > _deletions/9-9-9.arrow && printf 1234567 > _versions/.tmp_late && "
      "printf 12 > 'data/staged.vimra#0123456789abcdef.tmp' && printf 123 > data/moved.tmp && "
      "mv data/moved.tmp data/moved.vimra && printf 1 > data/gone.vimra && rm data/gone.vimra && "
      "printf 12345678 > 'data/odd#name.vimra' && printf 123 > _transactions/.txn && printf 12 > data/.vimra");
  const uint64_t reads = table_format::kept_versions_whole_reads();
  auto before = files();
  auto second = cleanup_old_versions(latest(), table.time_of(5), std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(second) << second.error().to_string();
  auto after = files();
  // The folders kept since the first run are not read again.
  if (GetParam()) {
    EXPECT_EQ(table_format::kept_versions_whole_reads(), reads);
  }
  uint64_t gone_bytes = 0;
  for (const auto& [path, size] : before) {
    if (!after.contains(path)) gone_bytes += size;
  }
  EXPECT_EQ(second->removed_bytes, gone_bytes);
  EXPECT_EQ(second->removed_versions, 2u);
  for (const char* orphan : {"data/late.vimra", "_transactions/late.txn", "_deletions/9-9-9.arrow",
                             "_versions/.tmp_late", "data/moved.vimra", "data/odd#name.vimra",
                             "_transactions/.txn", "data/.vimra"}) {
    EXPECT_FALSE(after.contains(orphan)) << orphan;
  }
  EXPECT_TRUE(after.contains("data/staged.vimra#0123456789abcdef.tmp"));
  for (const char* decoy : {"data.vimra", "data_old/x.vimra", "_transactionsX/t.txn", "data/orphan_young.vimra"}) {
    EXPECT_TRUE(after.contains(decoy)) << decoy;
  }

  // A sub-folder: its files are found as the listing finds them.
  in_another_process("mkdir -p data/sub && printf 123456789 > data/sub/deep.vimra && printf 1 > data/after.vimra");
  auto third = cleanup_old_versions(latest(), table.time_of(6), std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(third) << third.error().to_string();
  EXPECT_FALSE(files().contains("data/sub/deep.vimra"));
  EXPECT_FALSE(files().contains("data/after.vimra"));
  // Every version kept still reads.
  Dataset ds = latest();
  auto versions = ds.list_versions();
  ASSERT_TRUE(versions) << versions.error().to_string();
  const auto present = files();
  for (const auto& v : *versions) {
    auto at = ds.checkout_by_version(v.version);
    ASSERT_TRUE(at) << v.version << ": " << at.error().to_string();
    for (const auto& f : *at->manifest->fragments)
      for (const auto& file : f.files) EXPECT_TRUE(present.contains("data/" + file.path)) << file.path;
  }
}

// A session's cleanups start from what its last run remembered and the folders' changes
// since: after commits by another writer and changes by another process (versions and
// transaction files removed, orphans made, a file renamed, a tag on an old version), each run
// removes exactly what a run that reads everything afresh removes from a copy of the folder as
// it stood.
TEST_P(CleanupKeptFoldersTest, ARunFromTheSessionsMemoryRemovesWhatAFreshRunWould) {
  auto session = Session::new_default();
  auto ours = [&] { return table.builder(session).load().value(); };
  auto first = cleanup_old_versions(ours(), table.time_of(3), std::nullopt, false, clock);
  ASSERT_TRUE(first) << first.error().to_string();
  ASSERT_EQ(first->removed_versions, 2u);

  struct Round {
    std::string script;
    uint64_t cutoff;
    std::optional<uint64_t> tag;
  };
  const std::vector<Round> rounds = {
      {"rm " + manifest_of(4) + " " + manifest_of(5) + " && rm _transactions/$(ls _transactions | head -1) && "
       "printf 12345 > _transactions/orphan.txn && printf 1 > _transactions/moved.tmp && "
       "mv _transactions/moved.tmp _transactions/moved.txn && printf 12 > data/orphan.vimra",
       8, std::nullopt},
      {"rm _transactions/$(ls _transactions | tail -1) && printf 123 > _transactions/late.txn && rm " + manifest_of(9),
       12, 10},
      {"true", 13, std::nullopt},
  };
  for (size_t i = 0; i < rounds.size(); ++i) {
    SCOPED_TRACE(i);
    // Another writer commits a few versions, then another process changes the folders.
    for (int n = 0; n < 3; ++n) table.commit(op::Append{{table.new_fragment()}});
    in_another_process(rounds[i].script);
    if (rounds[i].tag) {
      ASSERT_TRUE(ours().tags.create("old", *rounds[i].tag));
    }
    // The folders are not read whole again: the run goes by their changes.
    expect_run_as_fresh(ours(), rounds[i].cutoff, "copy" + std::to_string(i), false);
  }
}

// The first due cleanup of a session starts from what the session's warm-up learned and
// checked against the kept folders; a later one whose folders' kept names were let go
// meanwhile checks its memory against the versions folder read whole. After another writer's
// commits and another process's removals, each removes what a fresh run removes.
TEST_P(CleanupKeptFoldersTest, ARunFromTheWarmUpsMemoryRemovesWhatAFreshRunWould) {
  auto session = Session::new_default();
  auto ours = [&] { return table.builder(session).load().value(); };
  ASSERT_TRUE(start_cleanup_warmup(ours()));
  wait_for_cleanup_warmup(ours());
  for (int n = 0; n < 3; ++n) table.commit(op::Append{{table.new_fragment()}});
  in_another_process("rm " + manifest_of(2) + " && rm _transactions/$(ls _transactions | head -1) && "
                     "printf 12345 > _transactions/orphan.txn");
  // The data and deletion folders are kept from this run on.
  expect_run_as_fresh(ours(), 6, "after-warm-up", true);

  // Their files dated long ago: only what the versions name keeps them.
  for (int n = 0; n < 3; ++n) table.commit(op::Append{{table.new_fragment()}});
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) set_mtime(e.path(), table.time_of(0));
  }
  // An old version and a young one go, the young one's transaction file stays behind.
  in_another_process("rm " + manifest_of(8) + " " + manifest_of(20) + " && printf 1 > _transactions/late.txn");
  // Other tables' versions folders, kept after this one, push it out of the kept folders.
  for (int i = 0; i < 8; ++i) {
    const std::string other = dir.path() + "/other" + std::to_string(i) + "/_versions";
    fs::create_directories(other);
    (void)table_format::open_kept_versions(other);
  }
  expect_run_as_fresh(ours(), 12, "after-whole-read", true);
}

// A listing that leaves out the handle's own manifest (one that broke off part way and was
// taken for a short one) must not cost that version its files.
TEST_F(CleanupTest, TheHandlesVersionKeepsItsFilesWhenTheListingMissesIt) {
  // Every folder through the store's listing, which the wrapper below cuts short.
  table_format::set_kept_versions_enabled(false);
  struct Restore {
    ~Restore() { table_format::set_kept_versions_enabled(true); }
  } restore;
  Dataset ds = latest();
  auto wrapped = std::make_shared<table_format::testing::WrappedStore>(ds.object_store->inner);
  const std::string newest = ds.manifest_location.path.as_str();
  wrapped->reorder = [newest](std::vector<objstore::ObjectMeta>& all) {
    const size_t before = all.size();
    std::erase_if(all, [&](const objstore::ObjectMeta& m) { return m.location.as_str() == newest; });
    EXPECT_EQ(all.size() + 1, before);
  };
  auto store = std::make_shared<io::ObjectStore>(*ds.object_store);
  store->inner = wrapped;
  ds.object_store = store;
  auto stats = cleanup_old_versions(ds, table.time_of(40), std::nullopt, false, clock);
  ASSERT_TRUE(stats) << stats.error().to_string();
  auto present = files();
  Dataset after = latest();
  EXPECT_EQ(after.version(), 30u);
  for (const auto& f : *after.manifest->fragments) {
    for (const auto& file : f.files) EXPECT_TRUE(present.contains("data/" + file.path)) << file.path;
  }
  EXPECT_TRUE(present.contains("_indices/" + uuid_to_string(second_index) + "/index.idx"));
}

// A store that passes every call on and notes, for each object it hands out (listed, or
// looked up by name; manifests aside, which the cleanup takes by its verdicts), how many more
// objects it handed out before that object was deleted. A listing of `failing_prefix` may
// fail after a number of objects.
class PullCountingStore final : public objstore::ObjectStore {
 public:
  explicit PullCountingStore(std::shared_ptr<objstore::ObjectStore> target) : target_(std::move(target)) {}

  std::optional<objstore::Path> failing_prefix;
  size_t fail_after = 0;
  // Called before each metadata request is passed on.
  std::function<void(const objstore::Path&)> before_head;

  // Over the deletions of the objects it handed out.
  size_t most_handed_out_ahead() const {
    std::lock_guard lock(mu_);
    return most_ahead_;
  }
  size_t deleted_files() const {
    std::lock_guard lock(mu_);
    return deleted_files_;
  }

  std::string display() const override { return "Counting(" + target_->display() + ")"; }
  objstore::Result<void> sync_folder(const objstore::Path& l) override { return target_->sync_folder(l); }
  objstore::Result<void> sync_contents(const objstore::Path& l) override { return target_->sync_contents(l); }
  objstore::Result<objstore::PutResult> put_opts(const objstore::Path& l, objstore::Bytes b,
                                                 const objstore::PutOptions& o) override {
    return target_->put_opts(l, std::move(b), o);
  }
  objstore::Result<std::unique_ptr<objstore::MultipartUpload>> put_multipart_opts(
      const objstore::Path& l, const objstore::PutMultipartOptions& o) override {
    return target_->put_multipart_opts(l, o);
  }
  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& l, const objstore::GetOptions& o) override {
    return target_->get_opts(l, o);
  }
  objstore::Result<objstore::ObjectMeta> head(const objstore::Path& l) override {
    if (before_head) before_head(l);
    auto meta = target_->head(l);
    if (meta) hand_out(l);
    return meta;
  }
  objstore::Result<void> delete_object(const objstore::Path& l) override {
    {
      std::lock_guard lock(mu_);
      auto at = handed_out_.find(l.as_str());
      if (at != handed_out_.end()) {
        ++deleted_files_;
        most_ahead_ = std::max(most_ahead_, count_ - 1 - at->second);
      }
    }
    return target_->delete_object(l);
  }
  objstore::ListStream list(const std::optional<objstore::Path>& prefix) override {
    auto inner = std::make_shared<objstore::ListStream>(target_->list(prefix));
    std::optional<size_t> left;
    if (failing_prefix && prefix == failing_prefix) left = fail_after;
    return objstore::ListStream([this, inner, left]() mutable -> objstore::Result<std::optional<objstore::ObjectMeta>> {
      if (left && (*left)-- == 0) return std::unexpected(objstore::Error::not_supported("listing broke"));
      auto item = inner->next();
      if (item && *item) hand_out((*item)->location);
      return item;
    });
  }
  objstore::Result<objstore::ListResult> list_with_delimiter(const std::optional<objstore::Path>& p) override {
    return target_->list_with_delimiter(p);
  }
  objstore::Result<void> copy(const objstore::Path& f, const objstore::Path& t) override { return target_->copy(f, t); }
  objstore::Result<void> copy_if_not_exists(const objstore::Path& f, const objstore::Path& t) override {
    return target_->copy_if_not_exists(f, t);
  }
  objstore::Result<void> rename_if_not_exists(const objstore::Path& f, const objstore::Path& t) override {
    return target_->rename_if_not_exists(f, t);
  }

 private:
  void hand_out(const objstore::Path& l) {
    if (l.as_str().ends_with(".manifest")) return;
    std::lock_guard lock(mu_);
    handed_out_[l.as_str()] = count_++;
  }

  std::shared_ptr<objstore::ObjectStore> target_;
  mutable std::mutex mu_;
  std::map<std::string, size_t> handed_out_;
  size_t count_ = 0;
  size_t most_ahead_ = 0;
  size_t deleted_files_ = 0;
};

// `ds` with a counting store put under its object store; the counting store is returned.
std::shared_ptr<PullCountingStore> count_pulls_of(Dataset& ds) {
  auto counting = std::make_shared<PullCountingStore>(ds.object_store->inner);
  auto store = std::make_shared<io::ObjectStore>(*ds.object_store);
  store->inner = counting;
  ds.object_store = store;
  return counting;
}

// The removal holds no listing: each object is classified and deleted before the next is
// listed (or looked up by its kept name), however many old files there are. The outcome is
// what the rules say.
TEST_P(CleanupKeptFoldersTest, EachListedObjectGoesBeforeTheNextIsListed) {
  const rt::WallTime long_ago = table.time_of(0);
  for (int i = 0; i < 150; ++i) write(fmt::format("data/orphan_{:03}.vimra", i), 3, long_ago);
  for (int i = 0; i < 30; ++i) write(fmt::format("_transactions/orphan_{:02}.txn", i), 5, long_ago);
  Dataset ds = latest();
  auto counting = count_pulls_of(ds);
  const auto before = files();
  auto stats = cleanup_old_versions(ds, table.time_of(20), std::nullopt, false, clock);
  ASSERT_TRUE(stats) << stats.error().to_string();
  const auto after = files();
  EXPECT_GE(counting->deleted_files(), 180u);
  EXPECT_LE(counting->most_handed_out_ahead(), 1u);
  uint64_t gone_bytes = 0;
  for (const auto& [path, size] : before) {
    if (!after.contains(path)) gone_bytes += size;
  }
  EXPECT_EQ(stats->removed_bytes, gone_bytes);
  EXPECT_EQ(stats->removed_versions, 19u);
  for (int i = 0; i < 150; ++i) EXPECT_FALSE(after.contains(fmt::format("data/orphan_{:03}.vimra", i))) << i;
  for (int i = 0; i < 30; ++i) EXPECT_FALSE(after.contains(fmt::format("_transactions/orphan_{:02}.txn", i))) << i;
  EXPECT_TRUE(after.contains("data/orphan_young.vimra"));
  EXPECT_TRUE(after.contains("_indices/" + uuid_to_string(second_index) + "/index.idx"));
}

// A kept name that has become a folder by the time the removal looks it up hands the rest of
// its folder to the folder's listing, which takes over after the last name taken: every
// object is met once, and the statistics count each once.
TEST_F(CleanupTest, AKeptNameThatBecameAFolderHandsTheRestToTheListing) {
  const rt::WallTime long_ago = table.time_of(0);
  for (const char* name : {"a", "m", "z"}) write(fmt::format("data/{}_orphan.vimra", name), 3, long_ago);
  Dataset ds = latest();
  auto counting = count_pulls_of(ds);
  bool became_folder = false;
  counting->before_head = [&](const objstore::Path& p) {
    if (became_folder || !p.as_str().ends_with("/data/m_orphan.vimra")) return;
    became_folder = true;
    fs::remove(fs::path(root) / "data/m_orphan.vimra");
    write("data/m_orphan.vimra/deep.vimra", 4, long_ago);
  };
  const auto before = files();
  auto stats = cleanup_old_versions(ds, table.time_of(20), std::nullopt, false, clock);
  ASSERT_TRUE(stats) << stats.error().to_string();
  ASSERT_TRUE(became_folder) << "the names were not looked up one by one";
  const auto after = files();
  // The file made in the folder went, the one it replaced did not go by the cleanup.
  uint64_t gone_bytes = 4;
  for (const auto& [path, size] : before) {
    if (!after.contains(path) && path != "data/m_orphan.vimra") gone_bytes += size;
  }
  EXPECT_EQ(stats->removed_bytes, gone_bytes);
  for (const char* gone : {"data/a_orphan.vimra", "data/m_orphan.vimra/deep.vimra", "data/z_orphan.vimra",
                           "data/orphan_old.vimra"}) {
    EXPECT_FALSE(after.contains(gone)) << gone;
  }
  const Dataset now = latest();
  for (const auto& f : *now.manifest->fragments) {
    for (const auto& file : f.files) EXPECT_TRUE(after.contains("data/" + file.path)) << file.path;
  }
}

// A listing that fails during the removal ends the run with an I/O error. Failing at its
// first object it removes nothing; failing part way, after the manifests went, it leaves
// every version still listed with all its files, and the next run removes the rest.
TEST_F(CleanupTest, AListingThatFailsDuringTheRemovalLeavesEveryListedVersionWhole) {
  table_format::set_kept_versions_enabled(false);
  struct Restore {
    ~Restore() { table_format::set_kept_versions_enabled(true); }
  } restore;
  const size_t objects = files().size();
  for (size_t fail_after : {size_t{0}, objects / 2}) {
    SCOPED_TRACE(fail_after);
    Dataset ds = latest();
    auto wrapped = count_pulls_of(ds);
    wrapped->failing_prefix = table.base;
    wrapped->fail_after = fail_after;
    const auto before = files();
    auto stats = cleanup_old_versions(ds, table.time_of(20), std::nullopt, false, clock);
    ASSERT_FALSE(stats);
    EXPECT_EQ(stats.error().kind(), VimraError::Kind::IO);
    EXPECT_THAT(stats.error().to_string(), HasSubstr("listing broke"));
    const auto present = files();
    if (fail_after == 0) {
      EXPECT_EQ(present, before);
    }
    auto versions = latest().list_versions();
    ASSERT_TRUE(versions) << versions.error().to_string();
    EXPECT_EQ(versions->size(), fail_after == 0 ? 30u : 11u);
    for (const auto& v : *versions) {
      auto at = latest().checkout_by_version(v.version);
      ASSERT_TRUE(at) << v.version << ": " << at.error().to_string();
      for (const auto& f : *at->manifest->fragments) {
        for (const auto& file : f.files) EXPECT_TRUE(present.contains("data/" + file.path)) << file.path;
      }
    }
  }
  auto rest = cleanup_old_versions(latest(), table.time_of(20), std::nullopt, false, clock);
  ASSERT_TRUE(rest) << rest.error().to_string();
  EXPECT_EQ(rest->removed_versions, 0u);
  EXPECT_FALSE(files().contains("data/orphan_old.vimra"));
  EXPECT_FALSE(files().contains("_versions/.tmp_left_over"));
}

// A cleanup learns each manifest's version and time once per session: a later run reads
// only the manifests it has not met, and with nothing to remove no file set at all. The
// outcome is the same as reading everything.
// The manifests a cleanup or its warm-up reads for their facts or files are read once per
// session: their descriptors are not kept in the store's open-file cache. Kept, a warm-up
// over a long history grew the process's descriptor table past a power of two again and
// again, and each growth held every commit's file opens beside it for an RCU grace period.
TEST(CleanupReads, TheManifestsReadLeaveNoDescriptorOpen) {
  objstore::testing::TempDir dir;
  TestTable table = TestTable::local(dir.path() + "/ds");
  // Manifests of well over a block each, which the store reads through kept readers.
  std::vector<Fragment> many;
  for (int i = 0; i < 400; ++i) many.push_back(table.new_fragment());
  table.commit(op::Overwrite{std::move(many), testing_fixtures::two_columns(), std::nullopt});
  table.commit_versions(30);
  ASSERT_GT(fs::file_size(fs::path(dir.path()) / "ds" / "_versions" /
                          table_format::ManifestNamingScheme(table_format::ManifestNamingScheme::V2)
                              .manifest_path(table.base, 10)
                              .filename()
                              .value()),
            8192u);
  for (bool warm_up : {true, false}) {
    SCOPED_TRACE(warm_up);
    auto session = Session::new_default();
    Dataset ds = table.builder(session).load().value();
    ASSERT_NE(ds.object_store->open_files, nullptr);
    const size_t open_before = ds.object_store->open_files->size();
    if (warm_up) {
      ASSERT_TRUE(start_cleanup_warmup(ds));
      wait_for_cleanup_warmup(ds);
    }
    // Facts alone, then the files of the half that stays as the other half goes.
    auto none = cleanup_old_versions(ds, table.time_of(0));
    ASSERT_TRUE(none) << none.error().to_string();
    EXPECT_EQ(none->removed_versions, 0u);
    EXPECT_LE(ds.object_store->open_files->size(), open_before + 1);
    auto removed = cleanup_old_versions(ds, table.time_of(ds.version() - 15));
    ASSERT_TRUE(removed) << removed.error().to_string();
    EXPECT_EQ(removed->removed_versions, 15u);
    EXPECT_LE(ds.object_store->open_files->size(), open_before + 1);
    table.commit_versions(15);
  }
}

TEST(CleanupReads, EachManifestIsReadOncePerSession) {
  auto client = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable table = TestTable::memory(client);
  table.commit_versions(6);
  Dataset ds = table.builder().load().value();
  // The stored objects are written now, long after every version's commit time.
  const rt::WallTime before_all = table.time_of(0);
  int gets = client->gets;
  auto first = cleanup_old_versions(ds, before_all);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_EQ(*first, CleanupStats{});
  const int first_reads = client->gets - gets;
  ASSERT_GT(first_reads, 0);
  ASSERT_EQ(first_reads % 6, 0) << "each of the 6 manifests read alike";

  gets = client->gets;
  ASSERT_TRUE(cleanup_old_versions(ds, before_all));
  EXPECT_EQ(client->gets, gets) << "a second run re-read manifests it knew";

  table.commit(op::Append{{table.new_fragment()}});
  Dataset next = table.builder(ds.session).load().value();
  gets = client->gets;
  ASSERT_TRUE(cleanup_old_versions(next, before_all));
  EXPECT_EQ(client->gets - gets, first_reads / 6) << "only the new manifest is read";

  // A version this session commits itself is known without reading it back.
  ASSERT_TRUE(next.apply_commit(Transaction::create(next.version(), op::Append{{table.new_fragment()}}), {}, {}));
  Dataset own = table.builder(ds.session).load().value();
  ASSERT_EQ(own.version(), 8u);
  gets = client->gets;
  ASSERT_TRUE(cleanup_old_versions(own, before_all));
  EXPECT_EQ(client->gets, gets) << "the session's own commit was read back";

  // Versions 1-3 were committed before the cutoff: they go, and the rest all still open.
  auto removed = cleanup_old_versions(own, table.time_of(4));
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(removed->removed_versions, 3u);
  auto versions = own.list_versions();
  ASSERT_TRUE(versions);
  ASSERT_EQ(versions->size(), 5u);
  for (const auto& v : *versions) EXPECT_TRUE(own.checkout_by_version(v.version)) << v.version;
}

// The session's warm-up reads what a cleanup decides by, once per dataset: the cleanup
// after it reads no manifest and decides as a cold one does. A stopped session starts
// nothing more and its stop waits for what runs.
TEST(CleanupReads, AWarmUpLearnsTheFactsBeforeTheCleanup) {
  auto client = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable table = TestTable::memory(client);
  table.commit_versions(6);
  Dataset ds = table.builder().load().value();
  int gets = client->gets;
  ASSERT_TRUE(start_cleanup_warmup(ds));
  EXPECT_FALSE(start_cleanup_warmup(ds)) << "a second warm-up of the same dataset";
  wait_for_cleanup_warmup(ds);
  const int warm_reads = client->gets - gets;
  ASSERT_GT(warm_reads, 0);
  EXPECT_EQ(warm_reads % 6, 0) << "each of the 6 manifests read alike";
  gets = client->gets;
  auto removed = cleanup_old_versions(ds, table.time_of(4));
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(removed->removed_versions, 3u);
  // The removal reads the file sets, never the facts again: a cold run reads more.
  const int cleanup_reads = client->gets - gets;
  auto cold_client = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable cold = TestTable::memory(cold_client);
  cold.commit_versions(6);
  Dataset cold_ds = cold.builder().load().value();
  gets = cold_client->gets;
  auto cold_removed = cleanup_old_versions(cold_ds, cold.time_of(4));
  ASSERT_TRUE(cold_removed) << cold_removed.error().to_string();
  EXPECT_EQ(cold_removed->removed_versions, 3u);
  EXPECT_EQ(cold_client->gets - gets, cleanup_reads + warm_reads);

  // Work that runs until it is told to stop, on the pool and on an idle thread of its own:
  // stop_and_wait tells that piece alone and waits for it.
  for (auto priority : {BackgroundWork::Priority::Pool, BackgroundWork::Priority::Idle}) {
    const bool idle = priority == BackgroundWork::Priority::Idle;
    SCOPED_TRACE(idle);
    const std::string key = idle ? "idle" : "pool";
    std::atomic<bool> stopped{false};
    std::atomic<int> policy{-1};
    ASSERT_TRUE(ds.session->background.start_once(
        key,
        [&](const std::atomic<bool>& stopping) {
          policy = ::sched_getscheduler(0);
          while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
          stopped = true;
        },
        priority));
    ds.session->background.stop_and_wait(key);
    EXPECT_TRUE(stopped.load());
    EXPECT_FALSE(ds.session->background.running(key));
    EXPECT_EQ(policy.load() == SCHED_IDLE, idle);
    EXPECT_FALSE(ds.session->background.start_once(key, [](const std::atomic<bool>&) {})) << "started twice";
  }
  // Work that runs until it is told to stop: the stop tells it and waits for it.
  std::atomic<bool> over{false};
  ASSERT_TRUE(ds.session->background.start_once("until-stopped", [&](const std::atomic<bool>& stopping) {
    while (!stopping.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    over = true;
  }));
  ds.session->background.stop();
  EXPECT_TRUE(over.load());
  EXPECT_FALSE(ds.session->background.start_once("another", [](const std::atomic<bool>&) {}));
}

// A cleanup in a session starts from the manifests its last run met and decides by the folder
// as it is now: versions another writer committed since are judged, versions another cleanup
// removed since are passed over, and the transaction files of the versions kept stay however
// old they are.
TEST(CleanupReads, ARunStartsFromWhatTheLastRunMetAndTheFolderAsItIsNow) {
  objstore::testing::TempDir dir;
  TestTable table = TestTable::local(dir.path() + "/ds");
  table.commit_versions(6);
  auto session = Session::new_default();
  auto none = cleanup_old_versions(table.builder(session).load().value(), table.time_of(0));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, CleanupStats{});

  table.commit_versions(2);  // versions 7 and 8, by another writer
  auto elsewhere = cleanup_old_versions(table.builder().load().value(), table.time_of(3));
  ASSERT_TRUE(elsewhere) << elsewhere.error().to_string();
  EXPECT_EQ(elsewhere->removed_versions, 2u);
  std::vector<fs::path> files;
  for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
    if (e.is_regular_file()) files.push_back(e.path());
  }
  for (const auto& f : files) {
    timespec long_ago[2] = {{1'000'000, 0}, {1'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), long_ago, 0), 0);
  }

  Dataset ds = table.builder(session).load().value();
  auto removed = cleanup_old_versions(ds, table.time_of(6));
  ASSERT_TRUE(removed) << removed.error().to_string();
  EXPECT_EQ(removed->removed_versions, 3u);
  auto versions = ds.list_versions();
  ASSERT_TRUE(versions) << versions.error().to_string();
  std::vector<uint64_t> left;
  for (const auto& v : *versions) left.push_back(v.version);
  EXPECT_EQ(left, (std::vector<uint64_t>{6, 7, 8}));
  for (const auto& m : table.history) {
    const bool kept = m.version >= 6;
    EXPECT_EQ(fs::exists(dir.path() + "/ds/_transactions/" + *m.transaction_file), kept) << m.version;
  }
}

// The manifests under base/_versions, by name.
std::vector<std::string> manifest_names(objstore::ObjectStore& store, const objstore::Path& base) {
  std::vector<std::string> out;
  auto listed = store.list(base.child("_versions")).collect();
  EXPECT_TRUE(listed);
  if (!listed) return out;
  for (const auto& m : *listed) out.push_back(m.location.filename().value_or(""));
  std::sort(out.begin(), out.end());
  return out;
}

// An automatic cleanup due while the session still learns the facts in the background
// stops that work and waits for what it needs: it returns only once it has removed what the
// rules say.
TEST(CleanupReads, ADueCleanupWhileTheFactsAreLearnedRunsAndWaits) {
  auto client = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable table = TestTable::memory(client);
  table.commit_versions(6);
  Dataset ds = table.builder().load().value();
  ASSERT_EQ(manifest_names(*client->target, table.base).size(), 6u);
  std::mutex mu;
  std::condition_variable opened;
  bool held = true;
  client->before_get = [&](const objstore::Path& p) {
    if (p.as_str().find("_versions") == std::string::npos) return;
    std::unique_lock lock(mu);
    opened.wait(lock, [&] { return !held; });
  };
  ASSERT_TRUE(start_cleanup_warmup(ds));
  table_format::Manifest due;
  due.version = 20;
  due.config = {{"vimra.auto_cleanup.interval", "20"}, {"vimra.auto_cleanup.older_than", "1s"}};
  CommitEnv env;
  std::optional<Result<bool>> outcome;
  std::atomic<bool> done{false};
  std::thread hook([&] {
    outcome.emplace(auto_cleanup_hook(ds, due, env));
    done = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(done.load()) << "the due cleanup returned before the reads it needs";
    held = false;
  }
  opened.notify_all();
  hook.join();
  ASSERT_TRUE(outcome && *outcome) << outcome->error().to_string();
  EXPECT_TRUE(**outcome);
  // Every version but the handle's was committed long before the cutoff.
  EXPECT_EQ(manifest_names(*client->target, table.base),
            std::vector<std::string>{ds.manifest_location.path.filename().value()});
  wait_for_cleanup_warmup(ds);
  EXPECT_TRUE(table.builder().load()) << "the handle's version must still open";
}

// An open reads its listing and its manifest and nothing more, also at a long history with
// auto-cleanup settings in a caller's session: a warm-up is started by hand only, and the
// cleanup after it reads no manifest.
TEST(CleanupReads, OpeningALongHistoryStartsNoWarmUp) {
  auto client = std::make_shared<table_format::testing::WrappedStore>(objstore::InMemory::make());
  TestTable table = TestTable::memory(client);
  table.commit_versions(1);
  table.commit(op::UpdateConfig{std::map<std::string, std::string>{{"vimra.auto_cleanup.interval", "20"},
                                                                    {"vimra.auto_cleanup.older_than", "14days"}},
                                std::nullopt, std::nullopt, std::nullopt});
  table.commit_versions(98);
  ASSERT_EQ(table.current->version, 100u);

  auto session = Session::new_default();
  const int before = client->gets;
  Dataset ds = table.builder(session).load().value();
  EXPECT_EQ(client->gets, before + 1) << "the open read its manifest alone";
  EXPECT_FALSE(cleanup_warmup_running(ds));
  EXPECT_TRUE(start_cleanup_warmup(ds)) << "the open did not start it";
  wait_for_cleanup_warmup(ds);
  const int gets = client->gets;
  auto none = cleanup_old_versions(ds, table.time_of(0));
  ASSERT_TRUE(none) << none.error().to_string();
  EXPECT_EQ(*none, CleanupStats{});
  EXPECT_EQ(client->gets, gets) << "the cleanup read manifests the warm-up knew";
}

TEST(CleanupAge, CutoffIsNowMinusAge) {
  objstore::testing::TempDir dir;
  TestTable table = TestTable::local(dir.path() + "/ds");
  table.commit_versions(1);
  rt::ManualClock clock;
  auto ds = table.builder().load().value();
  auto run = cleanup_older_than(ds, std::chrono::hours(24 * 14), std::nullopt, std::nullopt, clock);
  ASSERT_TRUE(run);
  EXPECT_EQ(clock.wall_now() - run->cutoff, std::chrono::seconds(1'209'600));
  EXPECT_FALSE(run->delete_recent_orphans);
  EXPECT_TRUE(run->error_if_tagged_old_versions);
  EXPECT_EQ(relative_to_base(objstore::Path::from("a/b"), objstore::Path::from("a/b/c/d")), "c/d");
  EXPECT_EQ(relative_to_base(objstore::Path::from("a/b"), objstore::Path::from("a/bc/d")), "a/bc/d");
  EXPECT_EQ(relative_to_base(objstore::Path(), objstore::Path::from("x/y")), "x/y");
}

}  // namespace
}  // namespace vimra
