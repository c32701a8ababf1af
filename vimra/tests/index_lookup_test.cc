/*
 * Looks up a table's index records by name, and works out the kind of a scalar index whose record
 * carries no details. The records are built by hand and either committed to an in-memory table or
 * paired with a directory of marker files on local disk. Each kind case asks twice about one
 * record and removes its directory in between, so a wrong or missing cache entry shows up in the
 * second answer.
 */
#include "vimra/index_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vimra-table/naming.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// Each call draws a new uuid, so two records of one name stay distinct. Details are left unset,
// which is what sends kind detection to the column and the files.
IndexMetadata index_record(std::string name, std::vector<int32_t> fields) {
  IndexMetadata m;
  m.uuid = table_format::random_uuid_v4_bytes();
  m.name = std::move(name);
  m.fields = std::move(fields);
  m.fragment_bitmap = RoaringBitmap::from_values(std::vector<uint32_t>{0});
  return m;
}

TEST(IndexLookup, IndicesByNameInListOrder) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
  // The two records named "a" differ in uuid and field, and "b" stands between them, so the result
  // shows both the filtering and the kept order.
  auto a1 = index_record("a", {0});
  auto b = index_record("b", {1});
  auto a2 = index_record("a", {2});
  t.table.commit(op::CreateIndex{{a1, b, a2}, {}});
  Dataset d = t.open();

  auto found = load_indices_by_name(d, "a");
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].uuid, a1.uuid);
  EXPECT_EQ((*found)[1].uuid, a2.uuid);
  // Names match by exact case, and a name nobody has gives an empty list, not an error.
  EXPECT_TRUE(load_indices_by_name(d, "A").value().empty());
  EXPECT_TRUE(load_indices_by_name(d, "").value().empty());
}

// Older index records carry no details: the kind comes from the column type and the files
// in the index directory, and is then kept per index in the session's cache.
TEST(IndexLookup, ScalarKindFromMarkerFilesIsDetectedOnce) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}});
  // A list column, added to this handle's schema only: its kind needs no file.
  auto manifest = std::make_shared<table_format::Manifest>(*d.manifest);
  Field tags = Field::try_from_arrow(*arrow::field("tags", arrow::list(arrow::field("item", arrow::utf8())))).value();
  // The field goes into a copy of the manifest that then replaces the handle's own, so nothing is
  // committed to the table.
  tags.id = 50;
  manifest->schema.fields.push_back(tags);
  d.manifest = manifest;

  const std::filesystem::path indices = std::filesystem::path(t.dir->path()) / "_indices";
  auto make_index = [&](const std::vector<std::string>& markers) {
    IndexMetadata m = index_record("i", {1});
    auto dir = indices / table_format::uuid_to_string(m.uuid);
    std::filesystem::create_directories(dir);
    for (const auto& name : markers) std::ofstream(dir / name) << "x";
    // The new uuid also gives each case its own cache key; with a shared one, a later case would
    // get the kind of an earlier one.
    return std::pair{m, dir};
  };

  struct Case {
    const char* what;
    std::vector<std::string> markers;
    std::string column;
    ScalarIndexType kind;
  };
  const Case cases[] = {
      {"no marker", {}, "file_path", ScalarIndexType::BTree},
      {"bitmap", {"bitmap_page_lookup.vimra"}, "file_path", ScalarIndexType::Bitmap},
      {"inverted by metadata", {"metadata.vimra"}, "text", ScalarIndexType::Inverted},
      {"inverted by invert file", {"invert.vimra"}, "text", ScalarIndexType::Inverted},
      {"bitmap wins", {"metadata.vimra", "bitmap_page_lookup.vimra"}, "text", ScalarIndexType::Bitmap},
      {"a list column whatever the files", {"metadata.vimra"}, "tags", ScalarIndexType::LabelList},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto [m, dir] = make_index(c.markers);
    auto kind = detect_scalar_index_type(d, m, c.column);
    ASSERT_TRUE(kind) << kind.error().to_string();
    EXPECT_EQ(*kind, c.kind);
    // The second answer comes from the cache: the directory is gone by then.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(detect_scalar_index_type(d, m, c.column).value(), c.kind);
  }

  // The same record serves the failing call and the later good one, so a kind remembered under its
  // uuid would surface there.
  auto [m, dir] = make_index({});
  auto missing = detect_scalar_index_type(d, m, "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Index refers to column nope which does not exist in dataset schema"),
            std::string::npos);
  // A failed detection caches nothing.
  std::ofstream(dir / "invert.vimra") << "x";
  EXPECT_EQ(detect_scalar_index_type(d, m, "text").value(), ScalarIndexType::Inverted);

  // A record that does carry details is judged by them: vector details are refused although the
  // column "text" exists.
  IndexMetadata with_details = index_record("v", {1});
  with_details.index_details = table_format::IndexDetails{"/vimra.index.VectorIndexDetails", ""};
  EXPECT_FALSE(detect_scalar_index_type(d, with_details, "text"));
  EXPECT_EQ(ScalarIndexTypeKey(m.uuid).key(), "type/" + table_format::uuid_to_string(m.uuid));
}

}  // namespace
}  // namespace vimra
