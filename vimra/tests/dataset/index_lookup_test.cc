/*
 * Tests how an index's records are found by name, how the kind of a scalar index is worked out,
 * and which fragments a scalar query may answer from its indices. Each test makes a small table
 * and either commits records made by `index_record` or passes them straight to the detection. The
 * kind comes from a record's details when it has them. Otherwise it comes from the column type and
 * the index directory, and is then cached under the record's uuid. Coverage is read from the
 * fragment bitmaps of committed records, and the scanner splits a fragment list by it.
 */
#include "vimra-core/uuid.h"
#include "vimra/dataset/index_lookup.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "vimra-table/naming.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"

namespace vimra {
namespace {

using namespace testing_fixtures;

// The fresh uuid keeps records of one name apart, and gives each its own directory and cache
// entry. No details are set, so a caller that wants the kind read from them must fill them in.
IndexMetadata index_record(std::string name, std::vector<int32_t> fields) {
  IndexMetadata m;
  m.uuid = random_uuid_v4_bytes();
  m.name = std::move(name);
  m.fields = std::move(fields);
  m.fragment_bitmap = RoaringBitmap::from_values(std::vector<uint32_t>{0});
  return m;
}

// An unrelated record sits between the two named "a", so the lookup has to skip it and still
// return a1 before a2. Names match by exact case: "A" finds nothing, which is an empty list and
// not an error.
TEST(IndexLookup, IndicesByNameInListOrder) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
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
  EXPECT_TRUE(load_indices_by_name(d, "A").value().empty());
  EXPECT_TRUE(load_indices_by_name(d, "").value().empty());
}

// Older index records carry no details: the kind comes from the column type and the files
// in the index directory, and is then kept per index in the session's cache.
TEST(IndexLookup, ScalarKindFromMarkerFilesIsDetectedOnce) {
  // A local table is needed because the marker files are written and removed directly through the
  // file system.
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}});
  // A list column, added to this handle's schema only: its kind needs no file.
  auto manifest = std::make_shared<table_format::Manifest>(*d.manifest);
  // The field goes into a copy of the manifest, which then replaces the one this handle holds;
  // nothing is committed.
  Field tags = Field::try_from_arrow(*arrow::field("tags", arrow::list(arrow::field("item", arrow::utf8())))).value();
  tags.id = 50;
  manifest->schema.fields.push_back(tags);
  d.manifest = manifest;

  const std::filesystem::path indices = std::filesystem::path(t.dir->path()) / "_indices";
  // The markers hold a single "x", so the detection can go by their names but not by their
  // content. With no markers the directory still exists, empty.
  auto make_index = [&](const std::vector<std::string>& markers) {
    IndexMetadata m = index_record("i", {1});
    auto dir = indices / uuid_to_string(m.uuid);
    std::filesystem::create_directories(dir);
    for (const auto& name : markers) std::ofstream(dir / name) << "x";
    return std::pair{m, dir};
  };

  struct Case {
    const char* what;
    std::vector<std::string> markers;
    std::string column;
    ScalarIndexType kind;
  };
  // An empty directory means BTree, the fallback. The bitmap marker outranks the inverted ones,
  // and a list column outranks every marker: "tags" is LabelList even beside metadata.vimra.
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
    // All cases share the handle and the index name "i"; only the new uuid keeps one case's cached
    // kind from answering the next.
    auto [m, dir] = make_index(c.markers);
    auto kind = detect_scalar_index_type(d, m, c.column);
    ASSERT_TRUE(kind) << kind.error().to_string();
    EXPECT_EQ(*kind, c.kind);
    // The second answer comes from the cache: the directory is gone by then.
    std::filesystem::remove_all(dir);
    EXPECT_EQ(detect_scalar_index_type(d, m, c.column).value(), c.kind);
  }

  auto [m, dir] = make_index({});
  auto missing = detect_scalar_index_type(d, m, "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("Index refers to column nope which does not exist in dataset schema"),
            std::string::npos);
  // A failed detection caches nothing.
  std::ofstream(dir / "invert.vimra") << "x";
  // The same uuid is asked again, so a BTree remembered from the directory while it was still
  // empty would show up here.
  EXPECT_EQ(detect_scalar_index_type(d, m, "text").value(), ScalarIndexType::Inverted);

  // The key holds the uuid alone, without the index name or the column.
  EXPECT_EQ(ScalarIndexTypeKey(m.uuid).key(), "type/" + uuid_to_string(m.uuid));
}

// Newer records name their kind in their details: no file is probed, nothing is cached, and
// the column type does not matter.
TEST(IndexLookup, ScalarKindFromDetails) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}});
  struct Case {
    const char* what;
    std::string url;
    std::string value;
    std::optional<ScalarIndexType> kind;  // none: the error below
    // Internal is the default, so the vector row needs to name no error; the rows expecting IO set
    // it themselves.
    VimraError::Kind error = VimraError::Kind::Internal;
  };
  // In the last row the literal is split before "ab" because a and b are hex digits and would
  // otherwise be read as part of the \x05 escape.
  const Case cases[] = {
      {"btree", "/vimra.table.BTreeIndexDetails", "", ScalarIndexType::BTree},
      {"bitmap", "/vimra.table.BitmapIndexDetails", "", ScalarIndexType::Bitmap},
      {"label list", "/vimra.table.LabelListIndexDetails", "", ScalarIndexType::LabelList},
      {"n-gram, known only from details", "/vimra.table.NGramIndexDetails", "", ScalarIndexType::NGram},
      {"inverted with a host before the name", "type.example.com/vimra.table.InvertedIndexDetails", "",
       ScalarIndexType::Inverted},
      {"unknown fields are kept, not refused", "/vimra.table.BTreeIndexDetails", std::string("\x08\x01", 2),
       ScalarIndexType::BTree},
      {"vector details", "/vimra.table.VectorIndexDetails", "", std::nullopt},
      {"same name in another package", "/other.BTreeIndexDetails", "", std::nullopt, VimraError::Kind::IO},
      {"bytes that are no record", "/vimra.table.BitmapIndexDetails", std::string("\x0a\x05" "ab", 4), std::nullopt,
       VimraError::Kind::IO},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    IndexMetadata m = index_record("i", {1});
    m.index_details = table_format::IndexDetails{c.url, c.value};
    // Without details an unknown column is an error, as the test above shows. Here it must not
    // matter, so the details have to be consulted before the schema.
    auto kind = detect_scalar_index_type(d, m, "no such column either");
    if (c.kind) {
      ASSERT_TRUE(kind) << kind.error().to_string();
      EXPECT_EQ(*kind, *c.kind);
    } else {
      ASSERT_FALSE(kind);
      EXPECT_EQ(kind.error().kind(), c.error) << kind.error().to_string();
      if (c.error == VimraError::Kind::Internal) {
        EXPECT_EQ(kind.error().message(), "Index details for index " + uuid_to_string(m.uuid) +
                                              " are not a recognized scalar index type");
      }
    }
    // Checked after failures as well as successes.
    EXPECT_EQ(d.index_cache.get_by_key(ScalarIndexTypeKey(m.uuid)), nullptr);
  }
}

// Fragments a scalar-index query covers: only those every index of the query covers.
TEST(ScalarIndexCoverage, FragmentsEveryIndexOfTheQueryCovers) {
  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}});
  auto covering = [](std::string name, std::vector<uint32_t> ids) {
    IndexMetadata m = index_record(std::move(name), {0});
    m.fragment_bitmap = RoaringBitmap::from_values(ids);
    return m;
  };
  // Having no bitmap at all differs from having an empty one: it is refused below rather than
  // counted as covering nothing.
  IndexMetadata unrecorded = index_record("unrecorded", {2});
  unrecorded.fragment_bitmap.reset();
  t.table.commit(op::CreateIndex{
      {covering("a", {0, 1, 2}), covering("b", {1, 2, 3}), covering("c", {5}), covering("n", {1, 2}), unrecorded}, {}});
  auto d = std::make_shared<const Dataset>(t.open());
  Scanner s(d);
  // A leaf names its index and carries a null query, so coverage has to be worked out without
  // evaluating the search.
  auto q = [](std::string index) { return ScalarIndexExpr::query(ScalarIndexSearch{"id", std::move(index), nullptr, false}); };
  using E = ScalarIndexExpr;
  using Ids = std::vector<uint32_t>;
  struct Case {
    const char* what;
    ScalarIndexExpr expr;
    Ids covered;
  };
  // An or needs both indices as much as an and does: fragment 0 is in a's {0, 1, 2} but not in b's
  // {1, 2, 3}, so matches known only to b would be lost there. A not keeps the set because the
  // bitmap says which fragments were indexed, not which rows matched.
  const Case cases[] = {
      {"one index", q("a"), Ids{0, 1, 2}},
      {"and intersects", E::and_(q("a"), q("b")), Ids{1, 2}},
      {"or intersects too", E::or_(q("a"), q("b")), Ids{1, 2}},
      {"not keeps its operand's set", E::not_(q("a")), Ids{0, 1, 2}},
      {"disjoint indices cover nothing", E::or_(q("a"), q("c")), Ids{}},
  };
  for (const auto& c : cases) {
    auto got = index_fragments_covered(c.expr, *d);
    ASSERT_TRUE(got) << c.what << ": " << got.error().to_string();
    EXPECT_EQ(got->to_vector(), c.covered) << c.what;
  }
  // An unknown index fails the whole expression, even when the other operand is found; it is not
  // treated as empty coverage.
  auto missing = index_fragments_covered(E::and_(q("gone"), q("a")), *d);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Index not found even though it must have been found earlier");
  auto no_bitmap = index_fragments_covered(q("unrecorded"), *d);
  ASSERT_FALSE(no_bitmap);
  EXPECT_EQ(no_bitmap.error().message(), "scalar indices should always have a fragment bitmap");

  // The split keeps the input order on both sides.
  std::vector<table_format::Fragment> fragments(3);
  fragments[0].id = 3;
  fragments[1].id = 1;
  fragments[2].id = 2;
  // Index "n" covers {1, 2}, so the input 3, 1, 2 splits into 1, 2 (covered, first) and 3 (not
  // covered, second).
  auto split = s.split_fragments_by_index_coverage(E::not_(q("n")), table_format::FragmentSeq(fragments));
  ASSERT_TRUE(split) << split.error().to_string();
  auto ids = [](const std::vector<table_format::Fragment>& fs) {
    std::vector<uint64_t> out;
    for (const auto& f : fs) out.push_back(f.id);
    return out;
  };
  EXPECT_EQ(ids(split->first), (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(ids(split->second), (std::vector<uint64_t>{3}));
}

}  // namespace
}  // namespace vimra
