// The ways into a commit on real local datasets: the builder's decisions, new datasets,
// detached versions, blob parts and the dataset handle's own commit.
#include "vimra/commit/commit_entries.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra/tests/transaction_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;
namespace fs = std::filesystem;

// The operation most tests create a dataset with: one fragment of `rows` rows and the two-column
// schema.
Operation overwrite(uint64_t rows = 10) { return op::Overwrite{{fragment(0, rows)}, two_columns(), std::nullopt}; }

// A place for one dataset in its own temporary directory. `dir` is declared before `uri` because
// members are initialised in that order and `uri` is built from it. The `ds` folder does not exist
// until something is committed, which lets tests check that a refused commit wrote nothing.
struct Location {
  objstore::testing::TempDir dir;
  std::string uri = dir.path() + "/ds";

  // `blobs` becomes the blob part of the transaction. The method may be called again on the same
  // location: it then commits an overwrite as the next version.
  Result<Dataset> create(bool v2 = false, std::optional<Operation> blobs = std::nullopt) const {
    return CommitBuilder(uri).enable_v2_manifest_paths(v2).execute(
        Transaction::create(0, overwrite(), std::move(blobs)));
  }
  std::vector<std::string> files(const std::string& folder) const {
    std::vector<std::string> out;
    // A missing folder counts as an empty one, so a test can assert that no file was written
    // without knowing whether the folder was made.
    if (!fs::exists(uri + "/" + folder)) return out;
    for (const auto& e : fs::directory_iterator(uri + "/" + folder)) out.push_back(e.path().filename().string());
    // Directory iteration has no fixed order; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(CommitBuilder, NewDatasetsAndTheirNames) {
  Location at;
  // An append needs a dataset to add to, and there is none yet.
  auto append = CommitBuilder(at.uri).execute(Transaction::create(0, op::Append{{fragment(0, 1)}}));
  ASSERT_FALSE(append);
  EXPECT_EQ(append.error().kind(), Kind::DatasetNotFound);
  EXPECT_NE(append.error().to_string().find("The dataset must already exist unless the operation is Overwrite"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(at.uri));  // refused before anything was written

  auto created = at.create();
  ASSERT_TRUE(created) << created.error().to_string();
  EXPECT_EQ(created->version(), 1u);
  EXPECT_EQ(created->manifest_location.naming_scheme, table_format::ManifestNamingScheme::V1);
  EXPECT_EQ(at.files("_versions"), (std::vector<std::string>{"1.manifest"}));
  EXPECT_EQ(at.files("_transactions").size(), 1u);
  // The creation also fills the cache: the transaction under its version and the manifest under
  // its location, so reading either back need not go to storage.
  EXPECT_NE(created->metadata_cache.get_by_key(TransactionCacheKey(1)), nullptr);
  EXPECT_NE(created->metadata_cache.get_by_key(table_format::ManifestCacheKey(created->manifest_location)), nullptr);
  EXPECT_EQ(created->manifest->reader_feature_flags & table_format::kFeatureStableRowIds, 0u);

  // A dataset is there now: an Overwrite through the builder is the next version of it.
  auto again = at.create();
  // The transaction still says it read version 0, yet as an overwrite it is accepted on top of
  // version 1.
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->version(), 2u);

  Location v2;
  auto named = v2.create(true);
  ASSERT_TRUE(named) << named.error().to_string();
  EXPECT_EQ(named->manifest_location.naming_scheme, table_format::ManifestNamingScheme::V2);
  ASSERT_EQ(v2.files("_versions").size(), 1u);
  // The first version again, but under the other naming scheme its file has a different name.
  EXPECT_NE(v2.files("_versions")[0], "1.manifest");
}

// For a URI the store is opened before the commit handler is chosen: when both would fail the
// store's error is the one given, and an "s3+ddb" handler checks no table (here at a closed
// port) for a store that cannot open.
TEST(CommitBuilder, TheStoreOpensBeforeTheCommitHandler) {
  // The last option holds a value that opening the store refuses, and the test looks for that
  // message. Reaching the commit handler's table instead would give a different error, and with
  // zero retries it would come quickly.
  io::ObjectStoreParams ddb;
  ddb.storage_options = io::StorageOptions{{"dynamodb_endpoint", "http://127.0.0.1:1"},
                                           {"aws_access_key_id", "AKID"},
                                           {"aws_secret_access_key", "not-a-secret"},
                                           {"aws_region", "us-east-1"},
                                           {"client_max_retries", "0"},
                                           {"aws_conditional_put", "sometimes"}};
  struct Case {
    std::string uri;
    std::optional<io::ObjectStoreParams> params;
    Kind kind;
    std::string text;
  } cases[] = {
      {"xy://bucket/t", std::nullopt, Kind::InvalidInput, "No object store provider found for scheme: 'xy'"},
      {"s3+ddb://bucket/t?ddbTableName=t", ddb, Kind::IO, "Unknown aws_conditional_put \"sometimes\""},
  };
  for (const auto& c : cases) {
    CommitBuilder builder(c.uri);
    // The first case sets no parameters: its scheme has no provider, so options would not matter.
    if (c.params) builder.with_store_params(*c.params);
    auto r = builder.execute(Transaction::create(0, overwrite()));
    ASSERT_FALSE(r) << c.uri;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

TEST(CommitBuilder, TwoCreatorsOneDataset) {
  // Both find no dataset and race for its first manifest: one wins, the other learns that
  // the dataset exists, and both leave their transaction file.
  for (int round = 0; round < 5; ++round) {
    Location at;
    auto store = *io::ObjectStore::local();
    const objstore::Path base = objstore::Path::from(at.uri);
    table_format::RenameCommitHandler handler;
    auto session = Session::new_default();
    // A Result must hold a value or an error, so both slots start with an error that neither
    // outcome of the race produces. Each thread writes just its own slot, so no lock is needed.
    std::vector<Result<CommittedVersion>> results(2, std::unexpected(VimraError::internal("not run")));
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value because the loop changes it while the threads run; the rest
      // is captured by reference and outlives the joins below.
      threads.emplace_back([&, i] {
        // The creators write 1 and 2 rows, so their transactions are not the same.
        results[i] = commit_new_dataset(*store, handler, base, at.uri, Transaction::create(0, overwrite(i + 1)),
                                        ManifestBuildOptions{}, table_format::ManifestNamingScheme::V2, *session);
      });
    }
    for (auto& t : threads) t.join();
    const int won = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    // Must be an ASSERT: the next lines read the error of the losing result, and there is one to
    // read only when exactly one creator won.
    ASSERT_EQ(won, 1);
    const auto& lost = results[0] ? results[1] : results[0];
    EXPECT_EQ(lost.error().kind(), Kind::DatasetAlreadyExists);
    EXPECT_NE(lost.error().to_string().find(base.as_str()), std::string::npos);
    // The transaction file is written before the race for the manifest is decided, so the loser's
    // stays behind as well.
    EXPECT_EQ(at.files("_transactions").size(), 2u);
  }
}

TEST(CommitBuilder, ExistingDatasetsFormatsAndDetachedVersions) {
  Location at;
  // Created with V2 manifest names, which the detached commit further down depends on; the V1
  // dataset at the end shows the refusal.
  ASSERT_TRUE(at.create(true));
  auto appended = CommitBuilder(at.uri).execute(Transaction::create(1, op::Append{{fragment(0, 5)}}));
  ASSERT_TRUE(appended) << appended.error().to_string();
  EXPECT_EQ(appended->version(), 2u);
  EXPECT_EQ(appended->uri, at.uri);

  // The dataset's own format decides; another one is refused for an append only.
  const auto other_format = appended->manifest->data_storage_format.version == "2.0" ? VimraFileVersion::V2_1
                                                                                     : VimraFileVersion::V2_0;
  // Asks for whichever of the two formats the dataset does not use, so the test holds whatever the
  // default format is.
  auto mismatch = CommitBuilder(at.uri).with_storage_format(other_format).execute(
      Transaction::create(2, op::Append{{fragment(0, 5)}}));
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind(), Kind::InvalidInput);
  EXPECT_NE(mismatch.error().to_string().find("Storage format mismatch. Existing dataset uses DataStorageFormat { "
                                              "file_format: \"vimra\""),
            std::string::npos)
      << mismatch.error().to_string();

  // Detached: a version with its top bit set, beside the main history.
  auto handle = std::make_shared<const Dataset>(*appended);
  auto detached = CommitBuilder(handle).with_detached(true).execute(
      Transaction::create(2, op::Append{{fragment(0, 3)}}));
  ASSERT_TRUE(detached) << detached.error().to_string();
  // A set top bit puts the number at 2^63 or above, out of the way of the main history, which
  // counts up from 1.
  EXPECT_NE(detached->version() & (uint64_t{1} << 63), 0u);
  const auto names = at.files("_versions");
  // Detached manifests lie in the same folder as the others and are told apart by the `d` before
  // the number.
  EXPECT_NE(std::find(names.begin(), names.end(), fmt::format("d{}.manifest", detached->version())), names.end());
  // Loaded afresh from storage, so this checks what a new reader finds and not what an open handle
  // remembers.
  auto latest = DatasetBuilder::from_uri(at.uri).load();
  ASSERT_TRUE(latest);
  EXPECT_EQ(latest->version(), 2u);  // the main history did not move

  // An overwrite may change the format; the existing dataset's own naming and row ids stand
  // whatever the builder asks for a new one.
  Fragment in_other_format = fragment(0, 5);
  // The fragment's file has to state the format being switched to: minor version 1 for V2_1 and 0
  // for V2_0.
  in_other_format.files[0].file_minor_version = other_format == VimraFileVersion::V2_1 ? 1 : 0;
  auto reformatted = CommitBuilder(at.uri)
                         .with_storage_format(other_format)
                         .enable_v2_manifest_paths(false)
                         .use_stable_row_ids(true)
                         .execute(Transaction::create(2, op::Overwrite{{in_other_format}, two_columns(), std::nullopt}));
  ASSERT_TRUE(reformatted) << reformatted.error().to_string();
  // Follows directly on version 2: the detached commit used up no number of the main history.
  EXPECT_EQ(reformatted->version(), 3u);
  EXPECT_EQ(reformatted->manifest->data_storage_format, DataStorageFormat::of(other_format));
  // Still V2 although the builder asked for V1 names, and below the row id flag is still off
  // although it asked for stable ids. Both settings matter only when a dataset is created.
  EXPECT_EQ(reformatted->manifest_location.naming_scheme, table_format::ManifestNamingScheme::V2);
  EXPECT_EQ(reformatted->manifest->reader_feature_flags & table_format::kFeatureStableRowIds, 0u);

  Location v1;
  ASSERT_TRUE(v1.create(false));
  auto v1_handle = std::make_shared<const Dataset>(*DatasetBuilder::from_uri(v1.uri).load());
  // Counted beforehand so that the check after the refusal shows no transaction file was added.
  const size_t before = v1.files("_transactions").size();
  // Refused because this dataset uses V1 manifest names.
  auto refused = CommitBuilder(v1_handle).with_detached(true).execute(Transaction::create(1, op::Append{}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::NotSupported);
  EXPECT_EQ(v1.files("_transactions").size(), before);
  Location none;
  // Refused for another reason: a detached version lies beside an existing history, and here there
  // is no dataset at all.
  auto detached_new = CommitBuilder(none.uri).with_detached(true).execute(Transaction::create(0, overwrite()));
  ASSERT_FALSE(detached_new);
  EXPECT_EQ(detached_new.error().kind(), Kind::NotSupported);
}

// A detached commit allowed no attempt writes its transaction file and draws no version.
TEST(DetachedCommit, NoAttemptsIsAConflictAfterTheTransactionFile) {
  Location at;
  ASSERT_TRUE(at.create(true));
  Dataset d = *DatasetBuilder::from_uri(at.uri).load();
  // The whole list of names is kept, not a count, so a replaced manifest would be noticed too.
  const auto versions = at.files("_versions");
  const size_t transactions = at.files("_transactions").size();
  CommitConfig none;
  none.num_retries = 0;
  auto r = commit_detached_transaction(d, *d.object_store, *d.commit_handler,
                                       Transaction::create(1, op::Append{{fragment(0, 3)}}), ManifestBuildOptions{},
                                       none);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::CommitConflict);
  // Version 0 in the error goes with no number having been drawn.
  EXPECT_EQ(r.error().version(), 0u);
  EXPECT_NE(r.error().to_string().find("Failed find unused random u64 after 0 retries."), std::string::npos)
      << r.error().to_string();
  EXPECT_EQ(at.files("_versions"), versions);
  EXPECT_EQ(at.files("_transactions").size(), transactions + 1);
}

TEST(CommitBuilder, BlobPartsGoFirstAsTheirOwnVersions) {
  Location at;
  // The second operation creates a dataset of its own under `_blobs`. Its version 1 is what the
  // main manifest records.
  auto created = at.create(true, Operation(op::Overwrite{{fragment(0, 2)}, two_columns(), std::nullopt}));
  ASSERT_TRUE(created) << created.error().to_string();
  ASSERT_TRUE(created->manifest->blob_dataset_version);
  EXPECT_EQ(*created->manifest->blob_dataset_version, 1u);
  EXPECT_TRUE(fs::exists(at.uri + "/_blobs/_versions"));

  // An append with a blob part: a detached blob version, recorded by the main manifest.
  auto handle = std::make_shared<const Dataset>(*created);
  auto appended = CommitBuilder(handle).execute(
      Transaction::create(1, op::Append{{fragment(0, 5)}}, Operation(op::Append{{fragment(0, 1)}})));
  ASSERT_TRUE(appended) << appended.error().to_string();
  ASSERT_TRUE(appended->manifest->blob_dataset_version);
  // The top bit marks the blob version as detached. The main manifest is the one that points to
  // it, so the blob dataset's own history need not move for it.
  EXPECT_NE(*appended->manifest->blob_dataset_version & (uint64_t{1} << 63), 0u);
  auto blobs = appended->open_blob_dataset();
  ASSERT_TRUE(blobs) << blobs.error().to_string();
  // Two checks in a row: the line above rules out an error, this one rules out a success that
  // holds no blob dataset.
  ASSERT_TRUE(*blobs);
  EXPECT_EQ((*blobs)->version(), *appended->manifest->blob_dataset_version);

  // An existing `_blobs` stops the creation before anything of the dataset is written.
  Location taken;
  fs::create_directories(taken.uri + "/_blobs/_versions");
  // The content is no valid manifest. The file's presence under the name of version 1 is enough
  // for the creation to be refused.
  std::ofstream(taken.uri + "/_blobs/_versions/1.manifest") << "x";
  auto refused = taken.create(false, Operation(op::Overwrite{{fragment(0, 2)}, two_columns(), std::nullopt}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::DatasetAlreadyExists);
  EXPECT_NE(refused.error().to_string().find("_blobs"), std::string::npos);
  // The blob part is committed first, so its failure comes before the main dataset's transaction
  // file.
  EXPECT_TRUE(taken.files("_transactions").empty());
}

// Loses the main history's version a given number of times; detached versions go through.
class LosingMainVersions final : public table_format::CommitHandler {
 public:
  // Mutable because commit() is const in the interface but has to count down.
  mutable int losses = 0;
  table_format::RenameCommitHandler real;
  std::string debug_string() const override { return "LosingMainVersions"; }
  table_format::CommitResult<table_format::ManifestLocation> commit(
      table_format::Manifest& manifest, std::optional<std::vector<IndexMetadata>> indices, const objstore::Path& base,
      const io::ObjectStore& store, const table_format::ManifestWriter& writer,
      table_format::ManifestNamingScheme scheme) const override {
    // Shifting by 63 leaves the top bit: 0 for a main version, 1 for a detached one. Blob commits
    // of an existing dataset are detached and so pass through without using up a loss.
    if ((manifest.version >> 63) == 0 && losses > 0) {
      --losses;
      // Reports a conflict without writing a manifest, so the number is still free and a later
      // attempt can take it.
      return std::unexpected(table_format::CommitError::commit_conflict());
    }
    return real.commit(manifest, std::move(indices), base, store, writer, scheme);
  }
};

TEST(CommitLoopBlobs, TheBlobPartIsCommittedOnceWhateverTheRetries) {
  Location at;
  auto created = at.create(true, Operation(op::Overwrite{{fragment(0, 2)}, two_columns(), std::nullopt}));
  ASSERT_TRUE(created) << created.error().to_string();
  LosingMainVersions handler;
  // Two losses make the third attempt the first that reaches the real handler.
  handler.losses = 2;
  CommitEnv env;
  // The generator starts from a fixed state, so the waits between attempts are the same on every
  // run.
  env.backoff = [] { return SlotBackoff(2, 0, 2, Xoshiro256pp({1, 2, 3, 4})); };
  auto committed = commit_transaction(
      *created, *created->object_store, handler,
      Transaction::create(1, op::Append{{fragment(0, 5)}}, Operation(op::Append{{fragment(0, 1)}})),
      ManifestBuildOptions{}, CommitConfig{}, created->manifest_location.naming_scheme, std::nullopt, env);
  ASSERT_TRUE(committed) << committed.error().to_string();
  // Still version 2 after three attempts, since the lost ones left nothing in storage.
  EXPECT_EQ(committed->manifest.version, 2u);
  // One blob manifest besides the first: the three attempts shared one blob version.
  size_t blob_manifests = 0;
  for (const auto& e : fs::directory_iterator(at.uri + "/_blobs/_versions")) {
    // The comparison adds 1 for a manifest and 0 for any other file in the folder.
    blob_manifests += e.path().extension() == ".manifest";
  }
  // One from the creation and one from the append. A blob commit repeated on every attempt would
  // leave four.
  EXPECT_EQ(blob_manifests, 2u);
  EXPECT_NE(*committed->manifest.blob_dataset_version & (uint64_t{1} << 63), 0u);
}

TEST(CommitLoopBlobs, ABlobPartNeedsABlobDataset) {
  Location at;
  auto created = at.create(true);  // no `_blobs`
  ASSERT_TRUE(created) << created.error().to_string();
  // One transaction for both ways into a commit, so the two refusals can be compared directly.
  const Transaction txn =
      Transaction::create(1, op::Append{{fragment(0, 5)}}, Operation(op::Append{{fragment(0, 1)}}));
  const auto& store = *created->object_store;
  const auto& handler = *created->commit_handler;
  auto looped = commit_transaction(*created, store, handler, txn, ManifestBuildOptions{}, CommitConfig{},
                                   created->manifest_location.naming_scheme, std::nullopt);
  auto detached = commit_detached_transaction(*created, store, handler, txn, ManifestBuildOptions{}, CommitConfig{});
  // Both calls return the same type, which lets one loop check them through pointers.
  for (const auto* r : {&looped, &detached}) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind(), Kind::InvalidInput) << r->error().to_string();
  }
  // Refused before anything of the transaction was written.
  EXPECT_EQ(at.files("_versions").size(), 1u);
  // The single manifest and the single transaction file are those of the creation above.
  EXPECT_EQ(at.files("_transactions").size(), 1u);
}

TEST(CommitNewDataset, AFailedCreationLeavesNoBlobEntriesUnderTheDatasetsKeys) {
  Location at;
  ASSERT_TRUE(at.create());  // version 1 of the dataset exists, `_blobs` does not
  auto store = *io::ObjectStore::local();
  auto session = Session::new_default();
  // Claims to create a dataset where one exists. The blob part goes first and succeeds, as there
  // is no `_blobs` yet; then the main manifest fails, because version 1 is already taken.
  auto r = commit_new_dataset(*store, table_format::RenameCommitHandler(), objstore::Path::from(at.uri), at.uri,
                              Transaction::create(0, overwrite(), Operation(overwrite(2))), ManifestBuildOptions{},
                              table_format::ManifestNamingScheme::V1, *session);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::DatasetAlreadyExists);
  // The failed main commit must leave nothing here: a later reader using this session would take
  // the cached transaction for that of the existing version 1.
  EXPECT_EQ(session->file_metadata_cache.with_key_prefix(at.uri).get_by_key(TransactionCacheKey(1)), nullptr);
  // The blob part did commit, so its transaction is cached, under the prefix of its own folder.
  EXPECT_NE(session->file_metadata_cache.with_key_prefix(at.uri + "/_blobs").get_by_key(TransactionCacheKey(1)),
            nullptr);
}

TEST(IndexCoverage, WhichRecordsAreRecomputedAndWhatThatNeeds) {
  Location at;
  const Dataset d = *at.create();  // written by this engine: a recent writer version
  using Overlaps = std::optional<IndexOverlaps>;
  // No indices means no overlaps, reported as an empty optional and not as an empty map.
  EXPECT_EQ(find_overlapping_index_fragments({}), Overlaps());
  // The first two entries named `a` share fragment 2. The entry of `b` also covers 2 but is not
  // compared with another name, and the entry without a bitmap adds nothing.
  EXPECT_EQ(find_overlapping_index_fragments({index_entry("a", {0}, RoaringBitmap{1, 2}), index_entry("a", {0}, RoaringBitmap{2, 3}),
                                              index_entry("b", {0}, RoaringBitmap{2}), index_entry("a", {0}, std::nullopt)}),
            Overlaps(IndexOverlaps{{"a", {2}}}));
  // A fragment is listed once for each repeat after its first: three entries covering 5 give two
  // fives.
  EXPECT_EQ(find_overlapping_index_fragments(
                {index_entry("a", {0}, RoaringBitmap{5}), index_entry("a", {0}, RoaringBitmap{5}), index_entry("a", {0}, RoaringBitmap{5})}),
            Overlaps(IndexOverlaps{{"a", {5, 5}}}));

  // An empty `error` means the repair is expected to succeed.
  struct Case {
    const char* what;
    std::vector<IndexMetadata> indices;
    std::optional<Kind> error;
  };
  const Case cases[] = {
      {"trusted bitmaps and system entries", {index_entry("a", {0}, RoaringBitmap{0}), index_entry("__vimra_frag_reuse", {}, {})}, {}},
      // Recomputing opens the index, which these records only name.
      {"no bitmap", {index_entry("a", {0}, std::nullopt)}, Kind::Index},
      {"overlapping segments", {index_entry("a", {0}, RoaringBitmap{0}), index_entry("a", {0}, RoaringBitmap{0})}, Kind::Index},
      {"no field to open it by", {index_entry("x", {}, RoaringBitmap{0}), index_entry("x", {}, RoaringBitmap{0})}, Kind::Index},
      {"a field the schema lacks", {index_entry("a", {42}, std::nullopt)}, Kind::Internal},
  };
  for (const auto& c : cases) {
    // The repair takes the list by reference and may change it, while the cases are const.
    auto indices = c.indices;
    auto r = repair_index_fragment_bitmaps(d, indices);
    if (!c.error) {
      EXPECT_TRUE(r) << c.what;
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind(), *c.error) << c.what << ": " << r.error().to_string();
  }

  // A stored bitmap is trusted from writers of 0.8.15 on; an older or unknown writer's is
  // recomputed (which opens the index, that this record only names).
  for (const auto& [writer, trusted] : std::vector<std::pair<std::optional<std::string>, bool>>{
           {"0.8.14", false}, {"0.8.15", true}, {"0.9", true}, {"0.7.99", false}, {std::nullopt, false}}) {
    Dataset at_writer = d;
    // The manifest is shared and const, so a changed copy is put into a copy of the dataset. `d`
    // and the next rounds keep the original.
    auto m = std::make_shared<table_format::Manifest>(*d.manifest);
    // Cleared first, so that the round without a writer really has none and does not inherit the
    // one `d` was written with.
    m->writer_version.reset();
    if (writer) m->writer_version = table_format::WriterVersion{"vimra", *writer};
    at_writer.manifest = m;
    std::vector<IndexMetadata> indices{index_entry("a", {0}, RoaringBitmap{0})};
    auto r = repair_index_fragment_bitmaps(at_writer, indices);
    // Success stands for trust: recomputing would have to open an index that does not exist and
    // fail. The pairs show a comparison part by part: 0.7.99 is older than 0.8.15 despite its
    // larger last part, and 0.9 is newer.
    EXPECT_EQ(r.has_value(), trusted) << writer.value_or("no writer");
  }
}

TEST(DatasetCommit, ApplyCommitMovesTheHandleAndDropIndexRemovesEverySegment) {
  Location at;
  ASSERT_TRUE(at.create());
  Dataset d = *DatasetBuilder::from_uri(at.uri).load();
  // Both fragments come in with id 0; the commit numbers them after the existing one, which gives
  // the ids 0, 1 and 2 checked below.
  ASSERT_TRUE(d.apply_commit(Transaction::create(1, op::Append{{fragment(0, 4), fragment(0, 4)}})));
  EXPECT_EQ(d.version(), 2u);
  EXPECT_EQ(d.manifest_location.version, 2u);
  EXPECT_EQ(d.fragment_bitmap(), (RoaringBitmap{0, 1, 2}));

  // Three segments of one index, then their removal in one version.
  op::CreateIndex segments;
  // One segment per fragment, with bitmaps {0}, {1} and {2}, so the three entries share a name but
  // do not overlap.
  for (uint32_t i = 0; i < 3; ++i) segments.new_indices.push_back(index_entry("idx", {0}, RoaringBitmap{i}, i + 1));
  ASSERT_TRUE(d.apply_commit(Transaction::create(2, segments)));
  EXPECT_EQ(d.version(), 3u);
  auto missing = d.drop_index("other");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::IndexNotFound);
  EXPECT_NE(missing.error().to_string().find("name=other"), std::string::npos);
  // The unknown name was refused without a commit, so no version was used up.
  EXPECT_EQ(d.version(), 3u);
  ASSERT_TRUE(d.drop_index("idx"));
  EXPECT_EQ(d.version(), 4u);
  // Reads back the transaction recorded for version 4: a drop is stored as a CreateIndex that adds
  // nothing and removes the three segments.
  auto txn = load_version_transaction(d, *d.manifest);
  ASSERT_TRUE(txn);
  const auto* removal = txn->second->operation.get_if<op::CreateIndex>();
  ASSERT_NE(removal, nullptr);
  EXPECT_TRUE(removal->new_indices.empty());
  EXPECT_EQ(removal->removed_indices.size(), 3u);

  // A commit that fails leaves the handle where it was.
  Dataset behind = d;
  // Moves `d` on to version 5 while `behind` stays at 4. The append below was built on version 4
  // and cannot be applied after an overwrite, so it ends in a conflict.
  ASSERT_TRUE(d.apply_commit(Transaction::create(4, overwrite())));
  // This copies the pointer, so the later comparison asks for the very same manifest object, not
  // just an equal one. The bitmap on the next line is copied by value.
  const auto manifest = behind.manifest;
  const auto bitmap = behind.fragment_bitmap();
  auto lost = behind.apply_commit(Transaction::create(4, op::Append{{fragment(0, 1)}}));
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().kind(), Kind::CommitConflict);
  EXPECT_EQ(behind.manifest, manifest);
  EXPECT_EQ(behind.manifest_location.version, 4u);
  EXPECT_EQ(behind.fragment_bitmap(), bitmap);
}

TEST(DatasetCommit, TheFragmentBitmapIsTheManifestsIdsAndOneForAllItsHandles) {
  Location at;
  ASSERT_TRUE(at.create());
  Dataset d = *DatasetBuilder::from_uri(at.uri).load();
  const auto expect_ids = [](const Dataset& ds, const char* what) {
    std::vector<uint32_t> ids;
    for (const Fragment& f : *ds.manifest->fragments) ids.push_back(static_cast<uint32_t>(f.id));
    // The bitmap yields its ids in ascending order, so the manifest's ids are sorted before the
    // comparison.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ds.fragment_bitmap().to_vector(), ids) << what;
  };
  expect_ids(d, "opened");
  ASSERT_TRUE(d.apply_commit(Transaction::create(1, op::Append{{fragment(0, 4), fragment(0, 4), fragment(0, 4)}})));
  expect_ids(d, "appended");
  // Position 2 in the list. The fragments are 0 to 3 here, so this is also the fragment with id 2.
  Fragment changed = d.manifest->fragments->at(2);
  changed.deletion_file = table_format::DeletionFile{2, 7, table_format::DeletionFileType::Array, 1};
  // Replaces fragment 2 by its changed form and removes fragment 1. The ids 0, 2 and 3 remain, and
  // the gap shows that the bitmap follows ids and not positions.
  ASSERT_TRUE(d.apply_commit(Transaction::create(2, op::Delete{{changed}, {1}, "x > 1"})));
  ASSERT_EQ(d.manifest->fragments->size(), 3u);
  expect_ids(d, "one fragment deleted, one changed");
  ASSERT_TRUE(d.apply_commit(Transaction::create(3, overwrite())));
  expect_ids(d, "overwritten");

  // Copies of the handle and threads asking at once get the one bitmap of the version.
  const Dataset copy = d;
  // One slot per thread, written by that thread alone and read after the joins.
  std::vector<const RoaringBitmap*> seen(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < seen.size(); ++i) {
    // Odd threads ask the copy and even ones the original, all possibly before the bitmap has been
    // built.
    threads.emplace_back([&, i] { seen[i] = &(i % 2 ? copy : d).fragment_bitmap(); });
  }
  for (auto& t : threads) t.join();
  // Compares addresses: equal bitmaps built separately would not pass.
  for (const RoaringBitmap* b : seen) EXPECT_EQ(b, &d.fragment_bitmap());
}

}  // namespace
}  // namespace vimra
