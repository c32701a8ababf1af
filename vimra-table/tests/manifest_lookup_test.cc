/*
 * Exercises how a dataset's manifests are found: the newest one, one by number, and whole
 * listings, sorted or cut off at a floor. Data comes either from files written to a temporary
 * _versions folder or from an in-memory store, and a small wrapper gives the client a scheme and
 * an ordering claim that steer the lookup. WrappedStore sits in between to shuffle a listing, make
 * it fail part way or count head requests. The later tests share one global switch and one counter
 * for kept folder reads, so a test that turns the switch off must turn it on again.
 */
#include "vimra-table/manifest_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/objstore/local.h"
#include "platform/objstore/memory.h"
#include "platform/objstore/tests/temp_dir.h"
#include "vimra-table/kept_versions.h"
#include "vimra-table/tests/wrapped_store.h"

namespace vimra::table_format {
namespace {

using testing::WrappedStore;
const ManifestNamingScheme kV1 = ManifestNamingScheme::V1;
const ManifestNamingScheme kV2 = ManifestNamingScheme::V2;

// Members initialise in declaration order, and both base and versions call dir.path(), so dir has
// to stay first. base is the folder as an object store path, while versions is the plain
// filesystem path of its _versions subfolder.
struct LocalDataset {
  objstore::testing::TempDir dir;
  Path base = Path::from(dir.path());
  std::string versions = dir.path() + "/_versions";

  // The folder appears with the first write, so a dataset that never writes has no _versions at
  // all. The contents are filler; tests look at the length. The temporary stream closes at the end
  // of its statement, so the bytes are in the file before the caller goes on, and an existing file
  // of that name is truncated.
  void write(const std::string& name, size_t size = 3) {
    std::filesystem::create_directories(versions);
    std::ofstream(versions + "/" + name) << std::string(size, 'x');
  }
};

// The scheme matters as much as the client: tests pass "file" to send a lookup down the local
// folder road and "memory" to have it work from the client's listing.
std::shared_ptr<io::ObjectStore> store_over(std::shared_ptr<objstore::ObjectStore> client, std::string scheme,
                                            bool lexical) {
  auto store = std::make_shared<io::ObjectStore>();
  store->inner = std::move(client);
  store->scheme = std::move(scheme);
  // This is a claim about the client, not something enforced here. A test may set it over a
  // WrappedStore whose reorder hook has broken the order.
  store->list_is_lexically_ordered = lexical;
  return store;
}

// ASSERT_TRUE needs a void function and on failure leaves just this helper, so the calling test
// runs on with the object absent.
void put(objstore::ObjectStore& client, const Path& path, size_t size = 3) {
  ASSERT_TRUE(client.put(path, objstore::Bytes::copy_of(std::string(size, 'm'))));
}

// The tag is three parts joined by dashes: a zero, the modification time in microseconds and the
// size, the last two in hex, so 1234 bytes gives 4d2. A time before the epoch is clamped, which is
// why -5 reads as 0.
TEST(LocalFileEtag, Golden) {
  EXPECT_EQ(local_file_etag(1609459200000000, 1234), "0-5b7cb6be58000-4d2");
  EXPECT_EQ(local_file_etag(-5, 0), "0-0-0");
}

// The three variants are no _versions folder, an empty one, and one holding just a staging file.
// They must be indistinguishable to the caller: the same NotFound, with the _versions path as the
// message.
TEST(LatestManifest, LocalFoldersWithoutAManifestAreNotFound) {
  auto store = io::ObjectStore::local().value();
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    LocalDataset ds;
    if (variant == 1) std::filesystem::create_directories(ds.versions);
    if (variant == 2) ds.write("3.manifest-0f0e0d0c-0b0a-4908-8706-050403020100");
    auto r = latest_manifest_location(ds.base, *store);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::NotFound);
    EXPECT_EQ(r.error().message(), ds.base.child("_versions").as_str());
  }
}

// Ten versions are needed so that numeric and text order disagree: as text, 9.manifest sorts after
// 10.manifest. Sizes are 100 plus the version, so a size of 110 proves the metadata came from the
// winning entry.
TEST(LatestManifest, LocalV1ScanTakesTheHighestVersionWithItsEntrysMetadata) {
  LocalDataset ds;
  for (int v = 1; v <= 10; ++v) ds.write(std::to_string(v) + ".manifest", 100 + v);
  ds.write("11.manifest-0f0e0d0c-0b0a-4908-8706-050403020100");  // staging: not a version
  auto store = io::ObjectStore::local().value();
  auto loc = latest_manifest_location(ds.base, *store).value();
  EXPECT_EQ(loc.version, 10u);
  EXPECT_TRUE(loc.path.as_str().ends_with("_versions/10.manifest")) << loc.path.as_str();
  EXPECT_EQ(loc.size, 110u);
  EXPECT_EQ(loc.naming_scheme, kV1);
  struct stat st{};
  ASSERT_EQ(::stat((ds.versions + "/10.manifest").c_str(), &st), 0);
  // The tag takes microseconds, so the nanosecond part is divided by 1000 with the rest dropped.
  // Rounding it differently would make this comparison fail on filesystems with finer timestamps.
  EXPECT_EQ(loc.e_tag, local_file_etag(st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000, 110));
  // The path maps back to the very file.
  auto fs_path = objstore::LocalFileSystem::filesystem_path("/", loc.path).value();
  EXPECT_TRUE(std::filesystem::equivalent(fs_path, ds.versions + "/10.manifest"));
}

TEST(LatestManifest, MixedSchemesEndTheScanAndTheListing) {
  // Each of these names counts as V2 next to the V1 file. "dump" shows that a leading d is enough
  // for that, even though no version number follows.
  for (const char* other : {"18446744073709551614.manifest", "d9223372036854775813.manifest", "dump"}) {
    SCOPED_TRACE(other);
    LocalDataset ds;
    ds.write("1.manifest");
    ds.write(other);
    auto scan = latest_manifest_local(ds.base);
    ASSERT_FALSE(scan);
    EXPECT_EQ(scan.error().kind(), IoErrorKind::InvalidData);
    // The directory yields its two names in no fixed order, so either scheme may be the first one
    // seen and both wordings are accepted.
    EXPECT_TRUE(scan.error().message() ==
                    "Found multiple manifest naming schemes in the same directory: V1 and V2" ||
                scan.error().message() == "Found multiple manifest naming schemes in the same directory: V2 and V1")
        << scan.error().message();

    // The listing decides: V1 listed first makes the V2 name an error.
    auto wrapped = std::make_shared<WrappedStore>(std::make_shared<objstore::LocalFileSystem>());
    wrapped->reorder = [](auto& all) {
      std::stable_partition(all.begin(), all.end(), [](auto& m) { return *m.location.filename() == "1.manifest"; });
    };
    // The scan's InvalidData is not what the caller gets. The lookup goes on to list through the
    // client, and the Internal error of that listing comes out. Moving 1.manifest to the front
    // settles which scheme is expected, so here the message is fixed.
    auto r = latest_manifest_location(ds.base, *store_over(wrapped, "file", false));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Internal);
    EXPECT_EQ(r.error().message(), "Found V2 manifest in a V1 manifest directory");
  }
}

TEST(LatestManifest, OrderedStoreTakesTheFirstV2EntryButReadsOnForErrors) {
  auto memory = objstore::InMemory::make();
  Path base = Path::from("ds");
  // Sizes of 10, 20 and 30 tie the returned size to the version. The staging object for version 4
  // is newer by name but must be passed over.
  for (uint64_t v = 1; v <= 3; ++v) put(*memory, kV2.manifest_path(base, v), 10 * v);
  put(*memory, make_staging_manifest_path(kV2.manifest_path(base, 4)).value());
  auto loc = latest_manifest_location(base, *store_over(memory, "memory", true)).value();
  EXPECT_EQ(loc.version, 3u);
  EXPECT_EQ(loc.size, 30u);
  EXPECT_EQ(loc.naming_scheme, kV2);
  EXPECT_EQ(loc.e_tag, memory->head(kV2.manifest_path(base, 3)).value().e_tag);

  auto failing = std::make_shared<WrappedStore>(memory);
  // An ordered V2 listing has its answer in the first manifest, yet a listing error after two
  // entries must still fail the lookup instead of being hidden by that early answer.
  failing->list_error_after = 2;
  EXPECT_FALSE(latest_manifest_location(base, *store_over(failing, "memory", true)));

  // Unordered listings of V2 names are scanned whole; equal versions keep the first.
  for (bool reverse : {false, true}) {
    auto shuffled = std::make_shared<WrappedStore>(memory);
    // Rotating by one moves the first entry to the end. With reverse set, version 3 also ends up
    // behind an older version, so taking the first entry would give the wrong answer.
    shuffled->reorder = [reverse](auto& all) {
      if (reverse) std::reverse(all.begin(), all.end());
      std::rotate(all.begin(), all.begin() + 1, all.end());
    };
    EXPECT_EQ(latest_manifest_location(base, *store_over(shuffled, "memory", false)).value().version, 3u);
  }
}

// A leading plus is accepted in the number, so both names mean version 5 and just the path tells
// them apart. A tie must not replace the entry already held: a comparison that let equal versions
// win would return the later name.
TEST(LatestManifest, EqualVersionsKeepTheEntryListedFirst) {
  auto memory = objstore::InMemory::make();
  Path base = Path::from("ds");
  put(*memory, base.child("_versions").child("5.manifest"), 1);
  put(*memory, base.child("_versions").child("+5.manifest"), 2);
  put(*memory, base.child("_versions").child("4.manifest"), 3);
  for (const char* first : {"5.manifest", "+5.manifest"}) {
    auto wrapped = std::make_shared<WrappedStore>(memory);
    wrapped->reorder = [first](auto& all) {
      std::stable_partition(all.begin(), all.end(), [first](auto& m) { return *m.location.filename() == first; });
    };
    auto loc = latest_manifest_location(base, *store_over(wrapped, "memory", true)).value();
    EXPECT_EQ(*loc.path.filename(), first);
  }
}

// The head counter is cumulative across the three lookups. Going 1, 2, 2 means one request for a
// version found under its V2 name, one for a version that is not, and none for a detached version.
TEST(ResolveVersion, AtMostOneRequest) {
  auto memory = objstore::InMemory::make();
  auto wrapped = std::make_shared<WrappedStore>(memory);
  Path base = Path::from("ds");
  put(*memory, kV2.manifest_path(base, 2), 7);

  auto v2 = default_resolve_version(base, 2, wrapped).value();
  EXPECT_EQ(v2, (ManifestLocation{2, kV2.manifest_path(base, 2), 7u, kV2, memory->head(v2.path)->e_tag}));
  EXPECT_EQ(wrapped->heads.load(), 1);

  // Version 9 was never written. After the V2 name misses, the V1 path is returned unchecked, with
  // no size or tag, so a successful result here does not prove that the manifest exists.
  auto v1 = default_resolve_version(base, 9, wrapped).value();
  EXPECT_EQ(v1, (ManifestLocation{9, kV1.manifest_path(base, 9), std::nullopt, kV1, std::nullopt}));
  EXPECT_EQ(wrapped->heads.load(), 2);

  // The top bit marks a detached version, and its name is a d followed by the whole number:
  // 9223372036854775808 + 5 gives d9223372036854775813. The form is known from the number alone,
  // so no request is needed.
  uint64_t detached = (uint64_t{1} << 63) | 5;
  auto d = default_resolve_version(base, detached, wrapped).value();
  EXPECT_EQ(d.path.as_str(), "ds/_versions/d9223372036854775813.manifest");
  EXPECT_EQ(d.naming_scheme, kV2);
  EXPECT_EQ(wrapped->heads.load(), 2);
}

// Keeps the order of the stream, which is what callers compare. It takes the value of the
// collected result directly, so it suits listings that are expected to succeed.
std::vector<uint64_t> versions_of(ManifestLocationStream s) {
  std::vector<uint64_t> out;
  auto all = s.collect().value();
  for (auto& l : all) out.push_back(l.version);
  return out;
}

// Besides three V1 versions the folder holds a staging object, a detached version, a temporary
// file and a bare "manifest". None of those four may show up, and the detached name must not be
// taken for a mix of schemes.
TEST(ListManifests, SkipsOtherObjectsAndSortsOnRequest) {
  auto memory = objstore::InMemory::make();
  Path base = Path::from("ds");
  for (uint64_t v : {3, 10, 1}) put(*memory, kV1.manifest_path(base, v));
  put(*memory, make_staging_manifest_path(kV1.manifest_path(base, 11)).value());
  put(*memory, base.child("_versions").child("d9223372036854775813.manifest"));
  put(*memory, base.child("_versions").child("11.manifest#0011223344556677.tmp"));
  put(*memory, base.child("_versions").child("manifest"));

  auto plain = std::make_shared<WrappedStore>(memory);
  plain->reorder = [&](auto& all) {
    // 3, 10, 1 in listing order.
    auto rank = [](const objstore::ObjectMeta& m) {
      // Every other name ranks 3 and so goes behind the manifests. The unsorted listing must come
      // back as 3, 10, 1, an order that neither numeric nor text sorting would give.
      auto n = *m.location.filename();
      return n == "3.manifest" ? 0 : n == "10.manifest" ? 1 : n == "1.manifest" ? 2 : 3;
    };
    std::stable_sort(all.begin(), all.end(), [&](auto& a, auto& b) { return rank(a) < rank(b); });
  };
  EXPECT_EQ(versions_of(list_manifest_locations(base, *store_over(plain, "memory", false), false)),
            (std::vector<uint64_t>{3, 10, 1}));
  EXPECT_EQ(versions_of(list_manifest_locations(base, *store_over(plain, "memory", false), true)),
            (std::vector<uint64_t>{10, 3, 1}));
  // A lexically ordered V1 listing is sorted too.
  EXPECT_EQ(versions_of(list_manifest_locations(base, *store_over(memory, "memory", true), true)),
            (std::vector<uint64_t>{10, 3, 1}));

  // Sorting has to read the whole listing before it can yield anything, so an error after one
  // entry surfaces on the first pull, with no version handed out before it. After that the stream
  // ends normally instead of repeating the error.
  auto failing = std::make_shared<WrappedStore>(memory);
  failing->list_error_after = 1;
  auto s = list_manifest_locations(base, *store_over(failing, "memory", false), true);
  auto first = s.next();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind(), VimraError::Kind::IO);
  auto after = s.next();
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
}

// V2 names sort newest first as text, so an ordered store already gives 3, 2, 1.
TEST(ListManifests, OrderedV2ListingPassesThrough) {
  auto memory = objstore::InMemory::make();
  Path base = Path::from("ds");
  for (uint64_t v : {1, 2, 3}) put(*memory, kV2.manifest_path(base, v));
  EXPECT_EQ(versions_of(list_manifest_locations(base, *store_over(memory, "memory", true), true)),
            (std::vector<uint64_t>{3, 2, 1}));
  // Unlike the lookup of the newest version, listing a dataset that has no manifests is an empty
  // result, not an error.
  EXPECT_EQ(versions_of(list_manifest_locations(Path::from("none"), *store_over(memory, "memory", true), true)),
            std::vector<uint64_t>{});
}

// A local folder is listed newest first from its names, each manifest looked at only when
// it is pulled: a commit that wants the versions above its own reads none of the older ones.
// What it yields is what the general listing yields, sorted.
TEST(ListManifests, LocalNewestFirstLooksOnlyAtWhatIsPulled) {
  LocalDataset ds;
  for (uint64_t v : {3, 10, 1, 7}) ds.write(std::to_string(v) + ".manifest", 10 + v);
  ds.write("11.manifest-0f0e0d0c-0b0a-4908-8706-050403020100");
  ds.write("12.manifest#0011223344556677.tmp");
  auto client = std::make_shared<WrappedStore>(std::make_shared<objstore::LocalFileSystem>("/"));
  auto store = store_over(client, "file", false);

  auto general = list_manifest_locations(ds.base, *store, false).collect().value();
  // The general listing promises no order here, so it is sorted by the test before the two are
  // compared entry by entry.
  std::sort(general.begin(), general.end(), [](const auto& a, const auto& b) { return a.version > b.version; });
  client->heads = 0;
  auto sorted = list_manifest_locations(ds.base, *store, true).collect().value();
  EXPECT_EQ(sorted, general);
  // One head for each of the four manifests; the staging and temporary names are dropped by name
  // and cost no request.
  EXPECT_EQ(client->heads, 4);
  ASSERT_EQ(sorted.size(), 4u);
  EXPECT_EQ(sorted.front().size, 20u);

  client->heads = 0;
  auto newest = list_manifest_locations(ds.base, *store, true);
  EXPECT_EQ(newest.next().value()->version, 10u);
  EXPECT_EQ(newest.next().value()->version, 7u);
  EXPECT_EQ(client->heads, 2);

  // A sub-folder is the general listing's business; the order is the same.
  std::filesystem::create_directories(ds.versions + "/sub");
  EXPECT_EQ(versions_of(list_manifest_locations(ds.base, *store, true)), (std::vector<uint64_t>{10, 7, 3, 1}));
}

// The versions above a floor, newest first, on every road: the kept names, a read of the
// folder, and a store's listing. A local road ends at the first version at or below the
// floor without looking at it (a commit asks for the versions above the one it read, and
// that one is nearly always the newest).
TEST(ListManifests, AboveAFloorStopsBeforeLookingAtIt) {
  LocalDataset ds;
  for (uint64_t v : {3, 10, 1, 7}) ds.write(std::to_string(v) + ".manifest", 10 + v);
  auto client = std::make_shared<WrappedStore>(std::make_shared<objstore::LocalFileSystem>("/"));
  auto local = store_over(client, "file", false);
  auto memory = objstore::InMemory::make();
  Path base = Path::from("ds");
  for (uint64_t v : {3, 10, 1, 7}) put(*memory, kV1.manifest_path(base, v));
  auto listed = store_over(memory, "memory", false);
  for (bool kept : {true, false}) {
    // Both values of the switch must give the same answers and the same number of requests, so the
    // cases run once with kept names and once with a fresh read of the folder.
    set_kept_versions_enabled(kept);
    struct Case {
      uint64_t floor;
      std::vector<uint64_t> above;
    };
    // Floor 4 is not an existing version, so the listing has to stop at 3 by comparison, not by
    // finding the floor itself. Floors 10 and 11 give nothing and must cost no head at all.
    for (const Case& c : {Case{0, {10, 7, 3, 1}}, Case{3, {10, 7}}, Case{4, {10, 7}}, Case{10, {}}, Case{11, {}}}) {
      client->heads = 0;
      EXPECT_EQ(versions_of(list_manifest_locations_above(ds.base, *local, c.floor)), c.above)
          << "kept " << kept << ", floor " << c.floor;
      EXPECT_EQ(client->heads, static_cast<int>(c.above.size())) << "kept " << kept << ", floor " << c.floor;
      EXPECT_EQ(versions_of(list_manifest_locations_above(base, *listed, c.floor)), c.above) << "floor " << c.floor;
    }
  }
  // The switch outlives the test, and the tests below count on kept reads being on.
  set_kept_versions_enabled(true);
}

// The kept read of a local folder follows every change made to it between listings (new
// versions renamed in, versions removed, other names, a sub-folder, a second scheme, the
// folder removed or replaced) and lists what a whole read of the folder lists, with no
// whole read again while it can follow the changes.
TEST(ListManifests, AKeptFolderReadListsWhatAWholeReadLists) {
  namespace fs = std::filesystem;
  LocalDataset ds;
  auto store = io::ObjectStore::local().value();
  // Gives the reference answer by listing with kept reads off. The kept state has to survive this
  // switching, since later steps expect the folder not to be read whole again.
  auto whole = [&] {
    set_kept_versions_enabled(false);
    auto out = list_manifest_locations(ds.base, *store, true).collect().value();
    set_kept_versions_enabled(true);
    return out;
  };
  for (uint64_t v = 1; v <= 5; ++v) ds.write(std::to_string(v) + ".manifest", v);
  struct Step {
    const char* what;
    std::function<void()> change;
    bool reads_again;  // the kept read reads the folder whole again (a sub-folder or a second
                       // scheme sends the listing to the general road, the folder still kept)
  };
  const std::string& dir = ds.versions;
  // The steps run in order on one folder, and each starts from what the last one left, so moving
  // or dropping a step changes the meaning of those after it.
  const std::vector<Step> steps = {
      {"first listing", [] {}, true},
      {"a version renamed in from its staging name",
       [&] {
         ds.write("6.manifest-0f0e0d0c-0b0a-4908-8706-050403020100", 6);
         fs::rename(dir + "/6.manifest-0f0e0d0c-0b0a-4908-8706-050403020100", dir + "/6.manifest");
       },
       false},
      {"versions below the newest removed", [&] { for (int v : {2, 3, 4}) fs::remove(dir + "/" + std::to_string(v) + ".manifest"); }, false},
      {"other names", [&] { ds.write("7.manifest#0011223344556677.tmp"); ds.write("notes.txt"); ds.write("+8.manifest", 8); }, false},
      {"a version renamed away and one overwritten",
       [&] {
         // Version 6 vanishes under a name that no longer counts, and 9.manifest lands on top of
         // version 5. The version number 5 stays while its file changes, so kept names must not
         // bring back the old size.
         fs::rename(dir + "/6.manifest", dir + "/6.manifest.old");
         ds.write("9.manifest", 9);
         fs::rename(dir + "/9.manifest", dir + "/5.manifest");
       },
       false},
      {"a sub-folder", [&] { fs::create_directories(dir + "/sub"); ds.write("sub/40.manifest"); }, false},
      {"the sub-folder gone", [&] { fs::remove_all(dir + "/sub"); }, false},
      {"a second scheme", [&] { ds.write("18446744073709551604.manifest"); }, false},
      {"the second scheme gone", [&] { fs::remove(dir + "/18446744073709551604.manifest"); }, false},
      {"the folder removed and made again", [&] { fs::remove_all(dir); ds.write("3.manifest"); }, true},
      {"the folder replaced", [&] { fs::rename(dir, dir + ".old"); ds.write("12.manifest"); ds.write("11.manifest"); }, true},
      {"after the replacement", [&] { fs::remove_all(dir + ".old"); ds.write("13.manifest"); }, false},
      // Events of about 48 bytes each: more than one read of the queue takes at once.
      {"more changes than one read of the queue holds",
       [&] {
         // 3000 new files mean at least 3000 events, or about 144,000 bytes at 48 bytes each.
         for (int v = 100; v < 3100; ++v) ds.write(std::to_string(v) + ".manifest");
       },
       false},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    // Taken after the change and compared before whole() runs, so the difference covers the kept
    // listing alone.
    const uint64_t reads = kept_versions_whole_reads();
    auto kept = list_manifest_locations(ds.base, *store, true).collect().value();
    EXPECT_EQ(kept_versions_whole_reads() != reads, step.reads_again);
    EXPECT_EQ(kept, whole());
  }
}

// A lookup of a local folder's newest version keeps the folder's names: the first commit
// after an open finds the versions above its own without reading the folder again, and the
// next lookup sees a version written since.
TEST(LatestManifest, ALocalLookupKeepsTheFolderForTheListingsAfterIt) {
  for (const ManifestNamingScheme scheme : {kV1, kV2}) {
    SCOPED_TRACE(scheme.debug_string());
    LocalDataset ds;
    // Builds the file name through the scheme, so the same steps run for V1 and V2 names.
    auto name = [&](uint64_t v) { return *scheme.manifest_path(ds.base, v).filename(); };
    for (uint64_t v = 1; v <= 5; ++v) ds.write(std::string(name(v)), 10 + v);
    auto store = io::ObjectStore::local().value();
    // The counter is shared by all folders and never reset here, so the test compares against this
    // starting value.
    const uint64_t reads = kept_versions_whole_reads();
    auto first = latest_manifest_location(ds.base, *store).value();
    EXPECT_EQ(first.version, 5u);
    EXPECT_EQ(first.size, 15u);
    EXPECT_EQ(first.naming_scheme, scheme);
    EXPECT_EQ(kept_versions_whole_reads(), reads + 1) << "the lookup read the folder once, to keep it";
    // Written after the lookup has kept the folder. Both the listing above 5 and the next lookup
    // must notice it while the whole-read count stays at one more than the start.
    ds.write(std::string(name(6)), 16);
    EXPECT_EQ(versions_of(list_manifest_locations_above(ds.base, *store, 5)), std::vector<uint64_t>{6});
    auto next = latest_manifest_location(ds.base, *store).value();
    EXPECT_EQ(next.version, 6u);
    EXPECT_EQ(next.size, 16u);
    struct stat st{};
    ASSERT_EQ(::stat((ds.versions + "/" + std::string(name(6))).c_str(), &st), 0);
    EXPECT_EQ(next.e_tag, local_file_etag(st.st_mtim.tv_sec * 1000000 + st.st_mtim.tv_nsec / 1000, 16));
    EXPECT_EQ(kept_versions_whole_reads(), reads + 1) << "nothing read the folder whole again";
    // Not kept: the scan answers the same.
    set_kept_versions_enabled(false);
    auto scanned = latest_manifest_location(ds.base, *store).value();
    set_kept_versions_enabled(true);
    EXPECT_EQ(scanned.version, next.version);
    EXPECT_EQ(scanned.path.as_str(), next.path.as_str());
    EXPECT_EQ(scanned.e_tag, next.e_tag);
  }
}

}  // namespace
}  // namespace vimra::table_format
