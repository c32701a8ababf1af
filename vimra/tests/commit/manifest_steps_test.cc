/*
 * Exercises the steps that prepare a manifest for commit: repairing duplicate field ids, checking
 * data file versions, deciding whether fragment statistics are needed, filling in derived fields
 * and publishing the result. The tests build small manifests in memory, run one step on them and
 * compare the fields it may change. Failing input matters as much as good input, because the kind
 * of error tells a caller's mistake from an internal fault or a conflict that can be retried. Only
 * the last test writes to disk, where two manifests compete for the same version.
 */
#include "vimra/commit/manifest_steps.h"

#include <gtest/gtest.h>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-table/feature_flags.h"
#include "vimra-table/manifest_file.h"
#include "vimra-table/tests/manifest_fixtures.h"
#include "vimra/tests/transaction_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using table_format::testing::manifest_of;
using Kind = VimraError::Kind;

DataFile file(std::vector<int32_t> fields, uint32_t major = 2, uint32_t minor = 0) {
  return DataFile{"data/x.vimra", std::move(fields), {}, major, minor, 100};
}

// Replaces only the files, so the fragment keeps its 10 physical rows whatever files are given.
Fragment with_files(uint64_t id, std::vector<DataFile> files) {
  Fragment f = fragment(id, 10);
  f.files = std::move(files);
  return f;
}

// Nested as fragment, then file, then field ids, so a removed file shows up as a shorter middle
// list.
std::vector<std::vector<std::vector<int32_t>>> field_lists(const Manifest& m) {
  std::vector<std::vector<std::vector<int32_t>>> out;
  for (const auto& f : *m.fragments) {
    auto& lists = out.emplace_back();
    for (const auto& d : f.files) lists.push_back(d.fields.to_vector());
  }
  return out;
}

TEST(RepairFieldIds, DuplicatesGetFreshIdsInTheLastFileThatHoldsThem) {
  const Schema schema = schema_of({field(1, "a"), field(3, "c"), field(7, "g")});
  // Fragment 0: A {3} then B {3}; fragment 1: A {3, 1} then B {3}.
  Manifest m = manifest_of(schema, {with_files(0, {file({3}), file({3})}), with_files(1, {file({3, 1}), file({3})})});
  ASSERT_TRUE(repair_duplicate_field_ids(m));
  // B lists 8; A of fragment 0 has no schema field left and goes; A of fragment 1 keeps 1.
  EXPECT_EQ(field_lists(m), (std::vector<std::vector<std::vector<int32_t>>>{{{8}}, {{3, 1}, {8}}}));
  EXPECT_NE(m.schema.fields[1].id, 3);
  // The fresh id is one above 7, the largest id in the schema. The field is renumbered along with
  // the files, otherwise column c would no longer match file B.
  EXPECT_EQ(m.schema.fields[1].id, 8);
  EXPECT_EQ(m.default_class_schema().fields[1].id, 8);

  // New ids follow the old ids' order: 4 -> 13, 9 -> 14 above the largest id 12; the first
  // file keeps only the old ids and goes.
  Manifest two = manifest_of(schema_of({field(4, "d"), field(9, "i"), field(12, "l")}),
                             {with_files(0, {file({9, 4}), file({4, 9, 12})})});
  ASSERT_TRUE(repair_duplicate_field_ids(two));
  // Ids are replaced where they stand: the list 4, 9, 12 becomes 13, 14, 12 and is not sorted
  // again, so each id keeps its position in the file's list.
  EXPECT_EQ(field_lists(two), (std::vector<std::vector<std::vector<int32_t>>>{{{13, 14, 12}}}));

  // Nothing to repair: one file per fragment, ids shared across fragments, negative ids.
  for (auto fragments : {std::vector<Fragment>{with_files(0, {file({1, 3})}), with_files(1, {file({1, 3})})},
                         std::vector<Fragment>{with_files(0, {file({-1, 1}), file({-1, 3})})}}) {
    Manifest same = manifest_of(schema, fragments);
    const auto before = same.fragments;
    ASSERT_TRUE(repair_duplicate_field_ids(same));
    EXPECT_EQ(same.fragments, before);
  }

  // A duplicated id that names no field is the caller's mistake, not a stop.
  Manifest unknown = manifest_of(schema, {with_files(0, {file({5}), file({5})})});
  const auto before = unknown.fragments;
  auto r = repair_duplicate_field_ids(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
  EXPECT_NE(r.error().to_string().find("Field id 5"), std::string::npos);
  // The failed repair must leave the fragments as they were.
  EXPECT_EQ(unknown.fragments, before);
}

TEST(StorageVersionCheck, FilesAgainstTheDatasetVersion) {
  const Schema schema = two_columns();
  struct Case {
    const char* what;
    std::string storage;
    std::vector<Fragment> fragments;
    std::string after;  // the storage version left, or the error text looked for
    std::optional<Kind> error;
  };
  // A legacy dataset takes over the version its files agree on, while any other dataset must
  // already match them. Mixed files are noticed before that comparison: the 2.0 dataset with 2.0
  // and 2.1 files reports the mixture as InvalidInput, not the mismatch as Internal. Without data
  // files there is nothing to compare and the version stays, yet an unknown storage version is
  // refused even with no fragments.
  const Case cases[] = {
      {"legacy raised to its files' 2.0", "0.1", {with_files(0, {file({0}, 2, 0)})}, "2.0", {}},
      {"legacy with mixed files", "0.1", {with_files(0, {file({0}, 2, 0)}), with_files(1, {file({0}, 2, 1)})},
       "The dataset contains a mixture of file versions.  You will need to rollback to an earlier version: "
       "Invalid user input: All data files must have the same version.  Detected both 2.0 and 2.1",
       Kind::Internal},
      {"2.0 receiving a 2.1 file", "2.0", {with_files(0, {file({0}, 2, 1)})},
       "The operation added files with version 2.1.  However, the data storage version is 2.0.", Kind::Internal},
      {"2.0 with mixed files", "2.0", {with_files(0, {file({0}, 2, 0)}), with_files(1, {file({0}, 2, 1)})},
       "All data files must have the same version", Kind::InvalidInput},
      {"no data files", "2.1", {with_files(0, {})}, "2.1", {}},
      {"matching files", "2.1", {with_files(0, {file({0}, 2, 1)})}, "2.1", {}},
      {"an unknown storage version", "7.7", {}, "Unknown Vimra storage version", Kind::InvalidInput},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Manifest m = manifest_of(schema, c.fragments, c.storage);
    auto r = check_data_storage_version(m);
    if (!c.error) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(m.data_storage_format.version, c.after);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), *c.error);
    EXPECT_NE(r.error().to_string().find(c.after), std::string::npos) << r.error().to_string();
    // A refused check must not have raised the version on its way to the error.
    EXPECT_EQ(m.data_storage_format.version, c.storage);
  }
}

TEST(FragmentStatistics, WhatMakesACommitRecomputeThem) {
  const Schema schema = two_columns();
  Fragment complete = fragment(1, 10);
  Fragment partly_deleted = fragment(2, 10);
  // Three of the ten rows are deleted and the count is recorded, so this fragment's statistics are
  // complete.
  partly_deleted.deletion_file = table_format::DeletionFile{1, 1, table_format::DeletionFileType::Array, 3};
  EXPECT_FALSE(fragments_need_statistics(manifest_of(schema, {complete, partly_deleted})));
  EXPECT_FALSE(fragments_need_statistics(manifest_of(schema, {})));

  Fragment no_rows = complete;
  no_rows.physical_rows.reset();
  Fragment unknown_deleted = partly_deleted;
  unknown_deleted.deletion_file->num_deleted_rows.reset();
  // A deletion file that covers all 10 rows also asks for a recompute, although its count is
  // known.
  Fragment all_deleted = partly_deleted;
  all_deleted.deletion_file->num_deleted_rows = 10;
  Fragment no_size = complete;
  // A file size of zero counts as not recorded.
  no_size.files[0].file_size_bytes = 0;
  for (const Fragment& f : {no_rows, unknown_deleted, all_deleted, no_size}) {
    // The incomplete fragment comes second, so a check that stopped after the first one would miss
    // it.
    EXPECT_TRUE(fragments_need_statistics(manifest_of(schema, {complete, f})));
  }
}

TEST(FinishManifest, FlagsTimeAndLargestFragmentId) {
  rt::ManualClock clock;
  ManifestBuildOptions options;
  options.clock = &clock;
  Fragment deleted = fragment(7, 10);
  deleted.deletion_file = table_format::DeletionFile{1, 1, table_format::DeletionFileType::Array, 3};

  Manifest m = manifest_of(two_columns(), {fragment(2, 10), deleted});
  // Flags set beforehand must not survive: finishing works them out from the manifest's content,
  // here a fragment with a deletion file.
  m.reader_feature_flags = m.writer_feature_flags = 4;
  m.max_fragment_id = 10;
  ASSERT_TRUE(finish_manifest_fields(m, options));
  EXPECT_EQ(m.reader_feature_flags, table_format::kFeatureDeletionFiles);
  EXPECT_EQ(m.writer_feature_flags, table_format::kFeatureDeletionFiles);
  // The recorded maximum of 10 stays although the largest fragment present is 7. Lowering it would
  // let ids that were already handed out be used again.
  EXPECT_EQ(m.max_fragment_id, 10u);
  EXPECT_EQ(m.timestamp_ns,
            static_cast<unsigned __int128>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(clock.wall_now().time_since_epoch()).count()));

  // Table config adds a flag for writers only; the reader flags stay the same. With the recorded
  // maximum cleared, the largest id is taken from the fragments, which gives 7.
  m.config["k"] = "v";
  m.max_fragment_id.reset();
  ASSERT_TRUE(finish_manifest_fields(m, options));
  EXPECT_EQ(m.reader_feature_flags, table_format::kFeatureDeletionFiles);
  EXPECT_EQ(m.writer_feature_flags, table_format::kFeatureDeletionFiles | table_format::kFeatureTableConfig);
  EXPECT_EQ(m.max_fragment_id, 7u);

  // Stable row ids asked for, fragments without them: refused, never a conflict.
  ManifestBuildOptions stable = options;
  stable.stable_row_ids = true;
  auto no_ids = finish_manifest_fields(m, stable);
  ASSERT_FALSE(no_ids);
  EXPECT_NE(no_ids.error().to_string().find("All fragments must have row ids"), std::string::npos);

  // A fragment id past 32 bits is refused instead of cut to another id.
  Manifest big = manifest_of(two_columns(), {fragment(uint64_t{1} << 32, 1)});
  auto too_big = finish_manifest_fields(big, options);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().kind(), Kind::InvalidInput);

  // Before 1970: a broken clock is Internal, a caller's commit time InvalidInput.
  rt::ManualClock early(rt::Instant{}, rt::WallTime{} - std::chrono::hours(1));
  ManifestBuildOptions broken;
  broken.clock = &early;
  auto from_clock = finish_manifest_fields(m, broken);
  ASSERT_FALSE(from_clock);
  EXPECT_EQ(from_clock.error().kind(), Kind::Internal);
  // The working clock is copied along with the options, so the error can come only from the commit
  // time, which takes precedence over the clock.
  ManifestBuildOptions given = options;
  given.commit_time = rt::WallTime{} - std::chrono::hours(1);
  auto from_caller = finish_manifest_fields(m, given);
  ASSERT_FALSE(from_caller);
  EXPECT_EQ(from_caller.error().kind(), Kind::InvalidInput);
}

TEST(FinishManifest, PublishedThroughTheHandlerOnce) {
  objstore::testing::TempDir dir;
  auto store = *io::ObjectStore::local();
  const objstore::Path base = objstore::Path::from(dir.path());
  table_format::RenameCommitHandler handler;
  ManifestBuildOptions options;
  Manifest m = manifest_of(two_columns(), {fragment(3, 10)});
  m.version = 1;
  // Finishing and writing happen in one call, and the returned location has the path and size
  // needed to read the manifest back.
  auto location = finalize_and_commit_manifest(*store, handler, base, m, std::nullopt, options,
                                               table_format::ManifestNamingScheme::V2);
  ASSERT_TRUE(location) << location.error().to_string();
  EXPECT_EQ(location->version, 1u);
  auto back = table_format::read_manifest(*store, location->path, location->size);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->max_fragment_id, 3u);
  EXPECT_EQ(back->fragments->size(), 1u);

  // The version is taken now: a conflict, for the loop to retry.
  Manifest again = manifest_of(two_columns(), {fragment(4, 10)});
  // Same version, different fragment: the second commit must fail instead of replacing the
  // manifest already published.
  again.version = 1;
  auto taken = finalize_and_commit_manifest(*store, handler, base, again, std::nullopt, options,
                                            table_format::ManifestNamingScheme::V2);
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is_conflict());
}

}  // namespace
}  // namespace vimra
