// Fragment statistics filled in from storage before a commit publishes them, on a dataset
// written by the insert path.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-table/deletion_file.h"
#include "vimra/commit/commit.h"
#include "vimra/write/insert.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using Kind = VimraError::Kind;

struct Written {
  objstore::testing::TempDir dir;
  std::string uri = dir.path() + "/ds";
  Dataset d;
  Fragment real;  // as the insert path recorded it

  Written() {
    WriteParams params;
    d = *InsertBuilder(uri).with_params(params).execute(stream_of({rows(0, 30)}),
                                                        Schema::try_from_arrow(*rows_arrow_schema()).value());
    real = d.manifest->fragments->front();
  }
  // A fragment whose files and rows are recorded but do not exist: touching storage fails.
  static Fragment phantom(uint64_t id, uint64_t rows) {
    Fragment f;
    f.id = id;
    f.physical_rows = rows;
    f.files = {DataFile{"missing-" + std::to_string(id) + ".vimra", {0}, {0}, 2, 0, 100}};
    return f;
  }
};

TEST(FragmentStatistics, RecordedValuesStayAndMissingOnesAreRead) {
  Written w;
  EXPECT_TRUE(migrate_fragment_statistics(w.d, {}, false)->empty());
  // Everything recorded: the same values, in order, without reading anything.
  auto kept = migrate_fragment_statistics(w.d, {Written::phantom(4, 10), Written::phantom(2, 5)}, false);
  ASSERT_TRUE(kept) << kept.error().to_string();
  EXPECT_EQ(*kept, (std::vector<Fragment>{Written::phantom(4, 10), Written::phantom(2, 5)}));

  // No row count and no file size: the first data file's rows and the object's size.
  Fragment bare = w.real;
  bare.physical_rows.reset();
  for (auto& f : bare.files) f.file_size_bytes = 0;
  // A deletion file without its count: the vector's length, the file's identity kept.
  auto file = table_format::write_deletion_file(w.d.base, bare.id, 1, DeletionVector::from_bitmap(RoaringBitmap{1, 2, 3}),
                                                *w.d.object_store);
  ASSERT_TRUE(file && *file);
  bare.deletion_file = **file;
  bare.deletion_file->num_deleted_rows.reset();
  auto migrated = migrate_fragment_statistics(w.d, {bare}, false);
  ASSERT_TRUE(migrated) << migrated.error().to_string();
  ASSERT_EQ(migrated->size(), 1u);
  const Fragment& m = migrated->front();
  EXPECT_EQ(m.physical_rows, w.real.physical_rows);
  EXPECT_EQ(m.physical_rows, 30u);
  EXPECT_EQ(m.files, w.real.files);  // the sizes the writer recorded are the objects' sizes
  EXPECT_EQ(m.deletion_file->num_deleted_rows, 3u);
  EXPECT_EQ(m.deletion_file->id, (*file)->id);
  EXPECT_EQ(m.deletion_file->read_version, 1u);
}

// Recomputing reads both row counts again, the physical one from the first data file only
// where no writer version vouches for the record.
TEST(FragmentStatistics, RecomputingReadsTheRowCountsAgain) {
  Written w;
  auto file = table_format::write_deletion_file(w.d.base, w.real.id, 1, DeletionVector::from_bitmap(RoaringBitmap{1, 2, 3}),
                                                *w.d.object_store);
  ASSERT_TRUE(file && *file);
  Fragment stale = w.real;
  stale.physical_rows = 99;
  stale.deletion_file = **file;
  stale.deletion_file->num_deleted_rows = 7;

  Dataset no_writer = w.d;
  auto m = std::make_shared<table_format::Manifest>(*w.d.manifest);
  m->writer_version.reset();
  no_writer.manifest = m;
  struct Case {
    const char* what;
    const Dataset* d;
    bool recompute;
    uint64_t physical, deleted;
  };
  const Case cases[] = {
      {"recorded, not recomputed", &no_writer, false, 99, 7},
      {"recomputed without a writer version", &no_writer, true, 30, 3},
      {"recomputed with a writer version", &w.d, true, 99, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = migrate_fragment_statistics(*c.d, {stale}, c.recompute);
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->size(), 1u);
    EXPECT_EQ(r->front().physical_rows, c.physical);
    EXPECT_EQ(r->front().deletion_file->num_deleted_rows, c.deleted);
    EXPECT_EQ(r->front().files, stale.files);
  }
}

TEST(FragmentStatistics, FragmentsWithoutLiveRowsAreLeftOut) {
  Written w;
  Fragment all_deleted = Written::phantom(3, 4);
  all_deleted.deletion_file = table_format::DeletionFile{1, 1, table_format::DeletionFileType::Array, 4};
  auto r = migrate_fragment_statistics(w.d, {Written::phantom(1, 2), all_deleted, Written::phantom(5, 0),
                                             Written::phantom(7, 1)}, false);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (std::vector<Fragment>{Written::phantom(1, 2), Written::phantom(7, 1)}));
}

TEST(FragmentStatistics, TheFirstFailingFragmentInInputOrderIsReported) {
  Written w;
  Fragment no_data;
  no_data.id = 11;
  Fragment empty_object = w.real;
  empty_object.files[0].file_size_bytes = 0;
  empty_object.files[0].path = "empty.vimra";
  std::filesystem::create_directories(w.uri + "/data");
  std::ofstream(w.uri + "/data/empty.vimra");
  auto zero = migrate_fragment_statistics(w.d, {empty_object}, false);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().kind(), Kind::Internal);
  EXPECT_NE(zero.error().to_string().find("File empty.vimra has size 0"), std::string::npos);

  // The second and the fourth fragment fail: the second's error, whichever failed first.
  Fragment missing_size = w.real;
  missing_size.files[0].file_size_bytes = 0;
  missing_size.files[0].path = "gone.vimra";
  auto r = migrate_fragment_statistics(w.d, {w.real, no_data, w.real, missing_size}, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::IO);
  EXPECT_NE(r.error().to_string().find("Fragment 11 does not contain any data"), std::string::npos)
      << r.error().to_string();
}

}  // namespace
}  // namespace vimra
