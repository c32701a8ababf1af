/*
 * Creates indices through create_index and checks what each call leaves in the table: the new
 * version, the index entry, the files, or nothing at all after a refusal. The parameter record's
 * marker and the requested type together choose between the scalar, full text, vector and
 * extension roads. Helpers build the parameters and read the entries back from the handle, which
 * create_index moves to the new version. Further tests cover an append racing with a creation, the
 * choice of indices a compaction remaps, and row counts over deleted rows.
 */
#include "vimra/index_ops/index_create.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/arrow/builder.h"
#include "vimra-core/field.h"
#include "vimra/dataset/index_list.h"
#include "vimra/index_ops/index_remap.h"
#include "vimra/commit/frag_reuse_commit.h"
#include "vimra/dataset/scalar_index_open.h"
#include "vimra/index_ops/scalar_training.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/tests/transaction_protoc.h"
#include "vimra/tests/vector_fixtures.h"
#include "vimra-index/vector/build_params.h"
#include "vimra/write/delete.h"
#include "vimra/write/insert.h"

namespace vimra {
namespace {

using namespace testing_fixtures;
using index::IndexType;
using index::ScalarIndexType;
using table_format::IndexMetadata;

// A parameter record with a marker of its own choosing, standing for records this test
// does not have (the vector parameters) or that answer a marker falsely.
struct MarkerParams final : index::IndexParams {
  // The record owns its marker because index_name() hands out a view into it; the view is good
  // only while the record lives.
  std::string marker;
  explicit MarkerParams(std::string m) : marker(std::move(m)) {}
  IndexType index_type() const override { return IndexType::Vector; }
  std::string_view index_name() const override { return marker; }
};

// Without a kind, the index type passed to create_index decides; with one, IndexType::Scalar takes
// the kind from here.
std::shared_ptr<const index::IndexParams> scalar(std::optional<ScalarIndexType> kind = std::nullopt) {
  return std::make_shared<ScalarIndexParams>(kind);
}

// Returns a copy, so entries stay valid when the handle moves to another version. A failed load is
// recorded as a test failure and gives an empty list.
std::vector<IndexMetadata> indices_of(const Dataset& d) {
  auto list = load_indices(d);
  EXPECT_TRUE(list) << list.error().to_string();
  return list ? **list : std::vector<IndexMetadata>{};
}

// The result points into `list`, so the caller must keep that list alive while using it. It is the
// first entry of that name, or null if there is none.
const IndexMetadata* named(const std::vector<IndexMetadata>& list, std::string_view name) {
  for (const auto& e : list)
    if (e.name == name) return &e;
  return nullptr;
}

TEST(CreateIndex, RefusalsLeaveTheVersionAsItWas) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 20)}});
  ASSERT_TRUE(create_index(d, {"text"}, IndexType::BTree, std::nullopt, scalar(), false));
  // Taken after the first index is committed, so that any later change can only come from a call
  // that should have been refused.
  const uint64_t version = d.version();

  struct Case {
    std::vector<std::string> columns;
    IndexType type;
    std::optional<std::string> name;
    std::shared_ptr<const index::IndexParams> params;
    bool replace;
    std::string message;
  };
  auto vector_params = std::make_shared<MarkerParams>("__vimra_vector_index");
  // The cases run from the column checks over the name checks to the type and its parameters. With
  // no name given, the name is the column plus "_idx": a Bitmap on "text" therefore meets the
  // existing "text_idx". Replacing does not help when the existing entry is on another field, so
  // the "id" cases are refused with either flag. In the messages the generic types appear under a
  // concrete name, Scalar as BTree and Vector as IVF_PQ.
  const Case cases[] = {
      {{}, IndexType::BTree, std::nullopt, scalar(), false, "Only support building index on 1 column at the moment"},
      {{"id", "text"}, IndexType::BTree, std::nullopt, scalar(), false,
       "Only support building index on 1 column at the moment"},
      {{"missing"}, IndexType::BTree, std::nullopt, scalar(), false, "CreateIndex: column 'missing' does not exist"},
      {{"text"}, IndexType::Bitmap, std::nullopt, scalar(), false,
       "Index name 'text_idx already exists, please specify a different name or use replace=True"},
      {{"id"}, IndexType::BTree, "text_idx", scalar(), false,
       "Index name 'text_idx already exists with different fields, please specify a different name"},
      {{"id"}, IndexType::BTree, "text_idx", scalar(), true,
       "Index name 'text_idx already exists with different fields, please specify a different name"},
      {{"id"}, IndexType::FragmentReuse, std::nullopt, scalar(), false,
       "Fragment reuse index can only be created through compaction"},
      {{"id"}, IndexType::MemWal, std::nullopt, scalar(), false,
       "Index type MemWal with name __vimra_scalar_index is not supported"},
      {{"id"}, IndexType::IvfPq, std::nullopt, vector_params, false,
       "Index type IVF_PQ with name __vimra_vector_index is not supported"},
      {{"id"}, IndexType::Scalar, std::nullopt, vector_params, false,
       "Index type BTree with name __vimra_vector_index is not supported"},
      {{"id"}, IndexType::Scalar, std::nullopt, std::make_shared<MarkerParams>("__vimra_scalar_index"), false,
       "Scalar index type must take a ScalarIndexParams"},
      {{"text"}, IndexType::Inverted, "fts", vector_params, false,
       "Inverted index type must take a InvertedIndexParams"},
      {{"id"}, IndexType::Vector, std::nullopt, std::make_shared<MarkerParams>("unregistered"), false,
       "Index type IVF_PQ with name unregistered is not supported"},
  };
  for (const Case& c : cases) {
    Status s = create_index(d, c.columns, c.type, c.name, c.params, c.replace);
    ASSERT_FALSE(s) << c.message;
    EXPECT_EQ(s.error().kind(), VimraError::Kind::Index) << s.error().to_string();
    EXPECT_NE(s.error().to_string().find(c.message), std::string::npos) << s.error().to_string();
    // The handle is shared by all cases, so a commit slipping through in one of them would also
    // fail the ones after it.
    EXPECT_EQ(d.version(), version);
  }
  // The vector marker on a record that is not the vector record.
  Status s = create_index(d, {"id"}, IndexType::Vector, std::nullopt, vector_params, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), VimraError::Kind::Index);
  EXPECT_NE(s.error().to_string().find("Vector index type must take a VectorIndexParams"), std::string::npos)
      << s.error().to_string();
}

// The vector road: the builders write the index files, the entry is of index version 1 with
// the vector details; a dataset without rows cannot have one.
TEST(CreateIndex, VectorIndexThroughTheBuilders) {
  objstore::testing::TempDir dir;
  // Even rows take values from 0 to 10 and odd rows from 10 to 20, which gives two groups to train
  // on. Row 1 starts with 7 % 11 + 10 = 17, row 2 with 14 % 11 + 0 = 3.
  const VectorOf spread = [](int32_t r) {
    std::vector<float> v(8);
    for (int32_t k = 0; k < 8; ++k) v[k] = static_cast<float>((r * 7 + k * 3) % 11) + (r % 2 ? 10.0f : 0.0f);
    return std::optional<std::vector<float>>(v);
  };
  // 64 rows at 32 to a fragment make two fragments, the cardinality expected of the entry's bitmap
  // below.
  auto d = vector_table(dir.path() + "/v", arrow::float32(), 8, 64, spread, true, 32);
  ASSERT_TRUE(d) << d.error().to_string();
  const uint64_t before = d->version();
  // The same parameters are used again for the emptied table, so the rows are the only thing that
  // differs between success and refusal.
  auto params = std::make_shared<index::VectorIndexParams>(index::VectorIndexParams::ivf_flat(2, linalg::DistanceType::L2));
  Status s = create_index(*d, {"vec"}, IndexType::Vector, std::nullopt, params, false);
  ASSERT_TRUE(s) << s.error().to_string();
  EXPECT_EQ(d->version(), before + 1);
  const auto list = indices_of(*d);
  const IndexMetadata* e = named(list, "vec_idx");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->index_version, 1);
  ASSERT_TRUE(e->index_details);
  EXPECT_EQ(e->index_details->type_url, "/vimra.table.VectorIndexDetails");
  EXPECT_EQ(e->fragment_bitmap->cardinality(), 2u);
  EXPECT_TRUE(std::filesystem::exists(dir.path() + "/v/_indices/" + uuid_to_string(e->uuid) + "/index.idx"));

  // Every row deleted: nothing to train on.
  auto empty = vector_table(dir.path() + "/e", arrow::float32(), 8, 32, spread, true, 32);
  ASSERT_TRUE(empty) << empty.error().to_string();
  ASSERT_TRUE(delete_rows(*empty, "id >= 0"));
  // Read after the delete, so that only the refused creation could still move it.
  const uint64_t empty_version = empty->version();
  s = create_index(*empty, {"vec"}, IndexType::Vector, std::nullopt, params, false);
  ASSERT_FALSE(s);
  // The kind here is NotSupported, unlike the Index errors of the other refusals: the request is
  // well formed, there is just nothing to train on.
  EXPECT_EQ(s.error().kind(), VimraError::Kind::NotSupported);
  EXPECT_NE(s.error().to_string().find("Creating empty vector indices with train=False is not yet implemented. Index "
                                       "'vec_idx' for column 'vec' cannot be created without training."),
            std::string::npos)
      << s.error().to_string();
  EXPECT_EQ(empty->version(), empty_version);
}

TEST(CreateIndex, EntryNamesCoverageAndReplace) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 20)}, {rows(20, 20)}});
  const uint64_t before = d.version();
  ASSERT_TRUE(create_index(d, {"text"}, IndexType::BTree, std::nullopt, scalar(), false));
  EXPECT_EQ(d.version(), before + 1);
  auto list = indices_of(d);
  ASSERT_EQ(list.size(), 1u);
  // A copy, since `list` is assigned anew after the replacement and this uuid is still needed for
  // comparison.
  const IndexMetadata first = list[0];
  EXPECT_EQ(first.name, "text_idx");
  EXPECT_EQ(first.fields, std::vector<int32_t>{d.manifest->schema.field("text")->id});
  // The entry records the version the index was built from, not the one its own commit makes:
  // built at version 1, it says 1 while the table moves on to 2.
  EXPECT_EQ(first.dataset_version, before);
  ASSERT_TRUE(first.fragment_bitmap);
  EXPECT_EQ(first.fragment_bitmap->cardinality(), 2u);
  // Scalar entries carry index version 0 here, where the vector entries of this file carry 1.
  EXPECT_EQ(first.index_version, 0);
  ASSERT_TRUE(first.index_details);
  EXPECT_EQ(first.index_details->type_url, "/vimra.table.BTreeIndexDetails");
  EXPECT_TRUE(first.created_at);
  index::NoOpMetricsCollector metrics;
  // Opening by uuid shows that the files were written under the very uuid the entry names.
  EXPECT_TRUE(open_scalar_index(d, "text", uuid_to_string(first.uuid), metrics));

  // Replacing keeps one entry of the name, the new one.
  ASSERT_TRUE(create_index(d, {"text"}, IndexType::Bitmap, std::nullopt, scalar(), true));
  list = indices_of(d);
  ASSERT_EQ(list.size(), 1u);
  // The replacement gets a uuid of its own, so old and new index files never share a directory.
  EXPECT_NE(list[0].uuid, first.uuid);
  EXPECT_EQ(list[0].index_details->type_url, "/vimra.table.BitmapIndexDetails");

  // Inverted with the scalar parameters takes the scalar road; Scalar with a record picks
  // the record's kind.
  ASSERT_TRUE(create_index(d, {"file_path"}, IndexType::Inverted, "fp", scalar(), false));
  // IndexType::Scalar says nothing about the kind, so the Bitmap details checked below can only
  // come from the parameter record.
  ASSERT_TRUE(create_index(d, {"id"}, IndexType::Scalar, std::nullopt, scalar(ScalarIndexType::Bitmap), false));
  list = indices_of(d);
  EXPECT_EQ(named(list, "fp")->index_details->type_url, "/vimra.table.InvertedIndexDetails");
  EXPECT_EQ(named(list, "id_idx")->index_details->type_url, "/vimra.table.BitmapIndexDetails");
}

TEST(CreateIndex, FullTextRoadWritesAnIndexTheRegistryOpens) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 30)}});
  // With this record the Inverted type goes down the full text road, while the scalar record used
  // for "fp" above takes the scalar one. Both entries end up with the same details type.
  auto params = std::make_shared<index::InvertedIndexParams>();
  params->with_position = true;
  ASSERT_TRUE(create_index(d, {"text"}, IndexType::Inverted, std::nullopt, params, false));
  auto list = indices_of(d);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].index_details->type_url, "/vimra.table.InvertedIndexDetails");
  EXPECT_EQ(list[0].index_details->value, "");
  index::NoOpMetricsCollector metrics;
  auto opened = open_scalar_index(d, "text", uuid_to_string(list[0].uuid), metrics);
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ((*opened)->index_type(), IndexType::Inverted);
}

// A nested column by its dotted path; an empty dataset gives a present but empty bitmap; an
// extension's vector index records index version 1.
class NestedTable : public ::testing::Test {
 protected:
  // The struct column needs the table's schema replaced before create() runs, since RowsTable
  // would otherwise keep its default one.
  void SetUp() override {
    auto st = arrow::struct_({arrow::field("b", arrow::int32(), true)});
    arrow_schema = std::make_shared<arrow::Schema>(
        arrow::Fields{arrow::field("id", arrow::int64(), true), arrow::field("a", st, true)});
    t.schema = Schema::try_from_arrow(*arrow_schema).value();
  }
  // The ids run from 0 to n - 1 and a.b repeats 0, 1, 2, so 12 rows hold each value four times.
  arrow::RecordBatch batch(int64_t n) {
    std::vector<int64_t> ids;
    std::vector<int32_t> bs;
    for (int64_t i = 0; i < n; ++i) {
      ids.push_back(i);
      bs.push_back(static_cast<int32_t>(i % 3));
    }
    // The child fields are taken from the schema itself, so that the struct's type agrees with the
    // one the record batch is checked against.
    auto st = arrow::StructArray::try_new(arrow_schema->field(1)->data_type()->fields(),
                                          {arrow::Int32Array::from_vector(bs)}, std::nullopt)
                  .value();
    return arrow::RecordBatch::try_new(arrow_schema, {arrow::Int64Array::from_vector(ids), st}).value();
  }
  arrow::SchemaRef arrow_schema;
  RowsTable t = RowsTable::local();
};

struct RecordingExtension final : IndexExtension, VectorIndexExtension {
  // Mutable because create_index is const in the extension interface and still has to count its
  // calls.
  mutable int creates = 0;
  // Returning itself is what lets the vector road accept this extension; a null here would mean it
  // offers no vector support.
  const VectorIndexExtension* as_vector() const override { return this; }
  Status create_index(const Dataset&, const std::string&, const std::string&,
                      const index::IndexParams&) const override {
    ++creates;
    return {};
  }
};

TEST_F(NestedTable, DottedPathEmptyDatasetAndExtension) {
  Dataset d = t.create({{batch(12)}});
  ASSERT_TRUE(create_index(d, {"a.b"}, IndexType::BTree, std::nullopt, scalar(), false));
  auto list = indices_of(d);
  ASSERT_EQ(list.size(), 1u);
  // The default name uses the whole dotted path, while the entry's field id is that of the leaf b
  // and not of the struct around it.
  EXPECT_EQ(list[0].name, "a.b_idx");
  EXPECT_EQ(list[0].fields, std::vector<int32_t>{d.manifest->schema.field("a.b")->id});

  auto ext = std::make_shared<RecordingExtension>();
  // The key pairs the Vector type with the marker that MarkerParams reports below. A marker
  // without such an entry is refused, as "unregistered" is in the refusal cases.
  d.session->index_extensions[index_extension_key(IndexType::Vector, "my_ext")] =
      std::static_pointer_cast<IndexExtension>(ext);
  ASSERT_TRUE(create_index(d, {"id"}, IndexType::Vector, "v", std::make_shared<MarkerParams>("my_ext"), false));
  EXPECT_EQ(ext->creates, 1);
  // Held in a variable because v points into it; a temporary list would be gone by the next
  // statement.
  const auto with_v = indices_of(d);
  const IndexMetadata* v = named(with_v, "v");
  ASSERT_NE(v, nullptr);
  // The extension writes nothing and only counts, yet its entry is committed with the vector
  // version and details: these come from create_index, not from the extension.
  EXPECT_EQ(v->index_version, 1);
  EXPECT_EQ(v->index_details->type_url, "/vimra.table.VectorIndexDetails");

  RowsTable empty_t = RowsTable::local();
  empty_t.schema = t.schema;
  Dataset empty = empty_t.create({});
  for (IndexType type : {IndexType::BTree, IndexType::Bitmap}) {
    // Both indices are on the same column, so each gets a name of its own; under the default name
    // the second would collide with the first.
    const std::string name = std::string(index::debug_name(type));
    ASSERT_TRUE(create_index(empty, {"id"}, type, name, scalar(), false));
    const auto list = indices_of(empty);
    const IndexMetadata* e = named(list, name);
    ASSERT_NE(e, nullptr);
    // Present but empty says that the index covers no fragment, which is not the same as a record
    // whose coverage is absent. The remapper below treats the two differently.
    ASSERT_TRUE(e->fragment_bitmap);
    EXPECT_TRUE(e->fragment_bitmap->is_empty());
  }
}

// protoc reads the CreateIndex transaction file and the index section the commit wrote.
TEST(CreateIndex, TransactionAndIndexSectionReadByProtoc) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}});
  ASSERT_TRUE(create_index(d, {"id"}, IndexType::Bitmap, "by_id", scalar(), false));
  ASSERT_TRUE(d.manifest->transaction_file);
  // Store paths come without the leading slash, which is put back to read the file straight from
  // disk.
  const std::string txn =
      file_bytes("/" + d.base.child("_transactions").child(*d.manifest->transaction_file).as_str());
  auto run = decode_transaction(txn);
  ASSERT_EQ(run.status, 0) << run.command << "\n" << run.output;
  std::string text = sorvi::testing::one_line(run.output);
  EXPECT_NE(text.find("create_index"), std::string::npos) << text;
  EXPECT_NE(text.find("name: \"by_id\""), std::string::npos) << text;
  EXPECT_NE(text.find("type_url: \"/vimra.table.BitmapIndexDetails\""), std::string::npos) << text;

  const std::string manifest = file_bytes("/" + d.manifest_location.path.as_str());
  ASSERT_TRUE(d.manifest->index_section);
  run = decode_index_section(manifest, static_cast<size_t>(*d.manifest->index_section));
  ASSERT_EQ(run.status, 0) << run.command << "\n" << run.output;
  text = sorvi::testing::one_line(run.output);
  EXPECT_NE(text.find("name: \"by_id\""), std::string::npos) << text;
  EXPECT_NE(text.find("type_url: \"/vimra.table.BitmapIndexDetails\""), std::string::npos) << text;
  // The table was at version 1 when the index was built, and the commit that wrote this manifest
  // made the next version.
  EXPECT_NE(text.find("dataset_version: 1"), std::string::npos) << text;
}

// One writer appends while another creates an index: both commits land, and the index
// and every appended row are in the final version.
TEST(CreateIndex, ConcurrentAppendAndCreation) {
  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 100)}});
  // Each thread works on its own handle, so the two meet only in the table's commits and not in
  // shared memory. `other` belongs to the appender until the join.
  Dataset other = t.open();
  std::thread appender([&] {
    for (int32_t i = 0; i < 5; ++i) {
      // Every round appends to the handle the previous one returned. Round i writes ids from 100 +
      // 10 * i, so the last round adds 140 to 149.
      WriteParams params;
      params.mode = WriteMode::Append;
      auto r = InsertBuilder(std::make_shared<const Dataset>(other))
                   .with_params(params)
                   .execute(stream_of({rows(100 + 10 * i, 10)}), t.schema);
      // Inside the lambda a failed ASSERT leaves only the lambda, ending the appends early; the
      // main thread goes on and its row count then fails as well.
      ASSERT_TRUE(r) << r.error().to_string();
      other = std::move(*r);
    }
  });
  Status s = create_index(d, {"id"}, IndexType::BTree, std::nullopt, scalar(), false);
  // The join must come before the ASSERT on s: returning from the test with the thread still
  // joinable would terminate the whole process.
  appender.join();
  ASSERT_TRUE(s) << s.error().to_string();
  // Opened afresh because d stays at the version its own commit made, and appends may have landed
  // after it. 100 + 5 * 10 rows are expected.
  Dataset latest = t.open();
  EXPECT_EQ(latest.count_rows().value(), 150u);
  EXPECT_NE(named(indices_of(latest), "id_idx"), nullptr);
}

// The row count creation and statistics rely on: live rows only, with and without a filter.
// Which records a compaction's remapper visits and which it keeps, decided from the records
// alone: none of these has files, so an index that were opened would fail the call.
TEST(IndexRemapper, SelectionAndTheKeepCheck) {
  // The seed fills every byte of the uuid, so ids are distinct and known beforehand. For
  // `fragments`, nullopt leaves the coverage absent and an empty vector makes it present but
  // empty.
  auto record = [](std::string name, std::vector<int32_t> fields, std::optional<std::vector<uint32_t>> fragments,
                   uint8_t seed) {
    IndexMetadata m;
    m.uuid.fill(seed);
    m.name = std::move(name);
    m.fields = std::move(fields);
    if (fragments) m.fragment_bitmap = RoaringBitmap::from_values(*fragments);
    return m;
  };
  // Every row of fragment 0 gone.
  index::RowIdMap fragment0_gone;
  // In the map, nullopt marks a row as gone, and a value is the id the row has after the
  // compaction.
  for (uint64_t row = 0; row < 10; ++row) fragment0_gone[row] = std::nullopt;

  RowsTable t = RowsTable::memory();
  t.create({{rows(0, 10)}, {rows(10, 10)}});
  // Of these three only "kept" is committed at first. "wider" also covers an affected fragment but
  // could not be kept as it is, so with no files to open it would make the listing fail.
  const IndexMetadata kept = record("kept", {0}, std::vector<uint32_t>{0}, 3);
  const IndexMetadata wider = record("wider", {0}, std::vector<uint32_t>{0, 1}, 4);
  const IndexMetadata empty = record("empty", {0}, std::vector<uint32_t>{}, 5);
  // The fragment-reuse entry covers an affected fragment and is still passed over.
  auto reuse = build_frag_reuse_index_metadata({}, RoaringBitmap{0}, FragReuseTarget{*t.table.store, t.table.base, 1},
                                               nullptr);
  ASSERT_TRUE(reuse) << reuse.error().to_string();
  // "disjoint" covers fragment 7 alone, outside the affected 0 and 1. It also has two fields,
  // which remapping refuses, so the call succeeds only if the record is never visited.
  t.table.commit(op::CreateIndex{{*reuse, record("disjoint", {9, 0}, std::vector<uint32_t>{7}, 2), kept}, {}});
  auto d = std::make_shared<const Dataset>(t.open());
  DatasetIndexRemapper remapper(d);
  auto listed = remapper.remap_indices(fragment0_gone, {0, 1});
  ASSERT_TRUE(listed) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  // Equal old and new ids mean the index was kept without writing another one.
  EXPECT_EQ((*listed)[0].old_id, kept.uuid);
  EXPECT_EQ((*listed)[0].new_id, kept.uuid);
  // With no affected fragment even "kept" is left out, since its bitmap meets nothing.
  EXPECT_TRUE(remapper.remap_indices(fragment0_gone, {})->empty());

  // The keep check: every listed row gone and exactly the index's fragments listed.
  EXPECT_EQ(remap_index(*d, kept.uuid, fragment0_gone).value(), kept.uuid);
  // The records of this test use seeds 2 to 6, so a uuid of nines matches none of them.
  Uuid unknown;
  unknown.fill(9);
  auto missing = remap_index(*d, unknown, fragment0_gone);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), VimraError::Kind::Index);
  EXPECT_NE(missing.error().to_string().find("Index with id " + uuid_to_string(unknown) + " does not exist"),
            std::string::npos);

  t.table.commit(op::CreateIndex{{wider, empty, record("two", {0, 1}, std::nullopt, 6)}, {}});
  // A dataset handle stays at its version, so it is opened again to see the records just
  // committed.
  d = std::make_shared<const Dataset>(t.open());
  // Nothing is listed and the index covers nothing: no row survives and both fragment sets are
  // empty, so the index is kept.
  EXPECT_EQ(remap_index(*d, empty.uuid, {}).value(), empty.uuid);
  // Nine of the ten rows are gone and row 3 has a new id, so the index still holds an entry that
  // would have to be rewritten.
  index::RowIdMap one_survives = fragment0_gone;
  one_survives[3] = uint64_t{1} << 32;
  for (const auto& [what, id, mapping] : {std::tuple{"a fragment more in the index", wider.uuid, fragment0_gone},
                                          std::tuple{"a row survives", kept.uuid, one_survives}}) {
    // Either an error or another uuid will do here; what must not happen is that the index is kept
    // under its old id.
    auto r = remap_index(*d, id, mapping);
    EXPECT_FALSE(r && *r == id) << what;
  }
  // A record without fragments is always visited, even for no affected fragment.
  auto two = DatasetIndexRemapper(d).remap_indices({}, {});
  // The other records have bitmaps that meet no affected fragment, so this refusal can only come
  // from "two", which shows that it was visited.
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().kind(), VimraError::Kind::Index);
  EXPECT_NE(two.error().to_string().find("Remapping indices with multiple fields is not supported"), std::string::npos)
      << two.error().to_string();
}

TEST(DatasetRowCount, EmptyDeletedAndAllOrNothingFilters) {
  RowsTable empty_t = RowsTable::local();
  Dataset empty = empty_t.create({});
  // A table without fragments counts 0 in both ways of counting, and the filter is no error there.
  for (std::optional<std::string_view> filter : {std::optional<std::string_view>(), std::optional<std::string_view>("id > 3")}) {
    auto n = empty.count_rows(filter);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, 0u);
  }

  RowsTable t = RowsTable::local();
  Dataset d = t.create({{rows(0, 10)}, {rows(10, 10)}});
  ASSERT_TRUE(delete_rows(d, "id % 4 = 0"));  // 0, 4, 8, 12, 16
  struct Case {
    std::optional<std::string_view> filter;
    uint64_t want;
  };
  // Five of the 20 rows are deleted, leaving 15. Below 10 the ids 0, 4 and 8 are gone, so 7
  // remain. The filters "true" and "id >= 0" hold for every row and must still leave the deleted
  // ones out.
  for (const auto& c : std::vector<Case>{{std::nullopt, 15}, {"false", 0}, {"true", 15}, {"id >= 0", 15}, {"id < 10", 7}}) {
    SCOPED_TRACE(c.filter ? std::string(*c.filter) : "no filter");
    auto n = d.count_rows(c.filter);
    ASSERT_TRUE(n) << n.error().to_string();
    EXPECT_EQ(*n, c.want);
  }
  // A filter on an unknown column is an error and not a count of 0.
  auto unknown = d.count_rows("nope = 1");
  EXPECT_FALSE(unknown);
}

}  // namespace
}  // namespace vimra
