// Optimizing version-1 vector indices: new rows folded in with the first delta's model and
// quantizer, none, some or all deltas merged, IVF_HNSW over product quantization rewritten
// as a new pair, and the refusals that come before any file.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numeric>
#include <set>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/field.h"
#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/tests/vector/v1/legacy_test_support.h"
#include "vimra-index/vector/v1/hnsw_writer.h"
#include "vimra/index_ops/legacy_vector_optimize.h"
#include "vimra/tests/vector_fixtures.h"
#include "vimra/fragment/dataset_row_taker.h"
#include "vimra-table/self_describing.h"
#include "vimra/vector_build/legacy_ivf_pq_build.h"
#include "vimra/scan/scanner.h"
#include "vimra/tests/fragment_fixtures.h"
#include "vimra/vector_build/vector_build.h"
#include "vimra-index/vector/v1/hnsw_writer.h"
#include "vimra/write/insert.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/v1/pq_index.h"
#include "vimra/write/delete.h"

namespace vimra {
namespace {

// Row numbers 0 to 799 are the indexed rows and 800 to 999 the new ones. The dimension divides
// evenly by both sub-vector counts used below: 16 / 4 gives 4 floats per code and 16 / 8 gives 2.
constexpr int32_t kDim = 16, kRows = 800, kNew = 200;

// The dataset sits at `data`/t with its indices under t/_indices, while `rows` keeps every vector
// in memory as the truth that queries and codes are checked against. `data` is declared first and
// so destroyed last, after the dataset that reads from it.
struct Table {
  objstore::testing::TempDir data;
  bool stable = false;
  // Holds the new rows too, even when the dataset stores just the first `stored` of them. Row r
  // begins at float r * kDim, so row 2 covers floats 32 to 47.
  std::vector<float> rows = index::testing::clustered(kRows + kNew, kDim, 6, 4);
  // Empty until the end of the constructor, which fills it once the fixture has written the table.
  std::optional<Dataset> d;
  // The indexed rows are fragment 0; with `stored` past them the new rows are fragment 1.
  // With stable row ids row r has the id r, and a deleted row's id is gone.
  explicit Table(int32_t stored = kRows, bool stable = false) : stable(stable) {
    // The callback cuts row r out of `rows`, so a stored vector and its in-memory copy are equal.
    // kRows is passed apart from `stored` because it sets where fragment 0 ends: with 1000 rows
    // stored, rows 800 to 999 fall into fragment 1.
    auto t = testing_fixtures::vector_table(
        data.path() + "/t", arrow::float32(), kDim, stored,
        [&](int32_t r) {
          return std::optional<std::vector<float>>(std::vector<float>(rows.begin() + r * kDim, rows.begin() + (r + 1) * kDim));
        },
        true, kRows, stable);
    EXPECT_TRUE(t) << t.error();
    d = std::move(*t);
  }
  // Counted before and after a refused call to show that no index directory was left behind. The
  // directory iterator throws if _indices does not exist, so at least one index must have been
  // written first.
  size_t dirs() const {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator(data.path() + "/t/_indices")) n += e.is_directory();
    return n;
  }
  // The row id of new row i: its stable id, or its address in fragment 1.
  uint64_t new_id(int32_t i) const {
    // An address holds the fragment in the upper 32 bits and the offset in the lower ones. New row
    // 5 is 4294967296 + 5 = 4294967301 as an address and 805 as a stable id.
    return stable ? static_cast<uint64_t>(kRows + i) : (uint64_t{1} << 32) | static_cast<uint64_t>(i);
  }
  // The new rows with their row ids, in two batches.
  sql::SendableRecordBatchStream unindexed() const {
    // The vectors come from `rows` and not from the dataset, so the stream also works for a table
    // that stores only the indexed rows.
    auto schema = arrow::schema({arrow::field("vec", arrow::fixed_size_list(arrow::float32(), kDim), true), row_id_field()});
    std::vector<arrow::RecordBatch> batches;
    // Runs for s = 0 and s = 100. The second batch therefore starts at row 900, and its first id
    // is new_id(100).
    for (int32_t s = 0; s < kNew; s += kNew / 2) {
      std::vector<float> v(rows.begin() + (kRows + s) * kDim, rows.begin() + (kRows + s + kNew / 2) * kDim);
      std::vector<uint64_t> ids(kNew / 2);
      for (int32_t i = 0; i < kNew / 2; ++i) ids[i] = new_id(s + i);
      batches.push_back(arrow::RecordBatch::try_new(
                            schema, {arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(v), kDim).value(),
                                     arrow::UInt64Array::from_vector(ids)})
                            .value());
    }
    return sql::memory_stream(schema, std::move(batches));
  }
  // Gives null when the index does not open, after recording the failure, so callers check the
  // result with ASSERT_NE before using it.
  index::VectorSearchIndexRef open(const std::string& uuid) const {
    index::NoOpMetricsCollector none;
    // A copy of the dataset gets a new cache of its own. An index opened here is thus read from
    // what is on disk and not answered from an entry that an earlier call left in the cache.
    Dataset fresh = *d;
    fresh.index_cache = VimraCache::with_capacity(1 << 26);
    auto r = fresh.open_vector_index("vec", uuid, none);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : nullptr;
  }
  // The code column of an index's auxiliary.idx as the file stores it.
  arrow::FieldRef stored_code_field(const std::string& uuid, const std::string& column) const {
    // Reads the schema from the file itself, so the check sees the stored name, item field, width
    // and nullability rather than what an opened index makes of them. Null means that the file or
    // the column was not found.
    auto file = table_format::open_self_describing_file(
        *d->object_store, d->base.child("_indices").child(uuid).child("auxiliary.idx"), nullptr);
    EXPECT_TRUE(file) << file.error();
    if (!file) return nullptr;
    auto schema = file->schema().to_arrow();
    auto at = schema->try_index_of(column);
    EXPECT_TRUE(at) << column;
    return at ? schema->field(*at) : nullptr;
  }
  // How many of the new rows are among the ten nearest of their own vectors.
  size_t finds_new(const index::VectorSearchIndex& idx) const {
    // Every tenth new row is queried, so 20 queries run and 20 is the best count. The thresholds
    // of 16 and 14 in the tests ask for 80 and 70 percent of them.
    size_t found = 0;
    index::NoOpMetricsCollector none;
    for (int32_t i = 0; i < kNew; i += 10) {
      index::VectorQuery q;
      q.key = arrow::Float32Array::from_vector(
          std::vector<float>(rows.begin() + (kRows + i) * kDim, rows.begin() + (kRows + i + 1) * kDim));
      q.k = 10;
      // At most two partitions are probed per query. A new row filed under a centroid far from its
      // vector is then missed and lowers the count.
      q.maximum_nprobes = 2;
      auto probes = idx.find_partitions(q).value();
      for (uint32_t p : probes.ids->values()) {
        // Each partition returns its own ten nearest and the lists are not merged, so a row counts
        // if it is among the ten of a probed partition, not necessarily among the ten of the whole
        // index.
        auto b = idx.search_in_partition(p, q, nullptr, none).value();
        // Column 1 of a search result holds the row ids. The comparison adds 1 when the queried
        // row itself is found.
        for (uint64_t id : arrow::as<arrow::UInt64Array>(*b.column(1)).values()) found += id == new_id(i);
      }
    }
    return found;
  }
};

// Writes one small version-1 file by hand, then folds the same 200 new rows into differing numbers
// of deltas and checks row counts, the kept model and the search. The refusals at the end are
// judged by error text and by the unchanged number of directories.
TEST(LegacyVectorOptimize, PqNewRowsAndMergedDeltas) {
  Table t;
  const std::string uuid = "00000000-0000-0000-0000-0000000000b1";
  index::testing::LegacyPqFile f;
  // The table has address row ids and these rows lie in fragment 0, whose upper 32 bits are zero,
  // so the id equals the row number.
  for (int32_t i = 0; i < kRows; ++i) f.ids.push_back(static_cast<uint64_t>(i));
  f.at = t.d->base.child("_indices").child(uuid).child("index.idx");
  f.store = t.d->object_store;
  f.build(std::vector<float>(t.rows.begin(), t.rows.begin() + kRows * kDim), kDim, 4, 4);
  // A fatal assertion inside a helper returns only from that helper. Without this check the test
  // would go on with a half-built file.
  ASSERT_FALSE(HasFatalFailure());
  auto first = t.open(uuid);
  ASSERT_NE(first, nullptr);
  // `deltas` is how many existing indices are passed in and `merge_count` how many are asked to be
  // merged; `merged` and `rows` are the expected answers.
  struct Case {
    size_t deltas, merge_count, merged;
    uint64_t rows;
  };
  // With merge_count 0 the new index holds the 200 new rows alone. Three deltas with two merged
  // give 2 * 800 + 200 = 1800 rows. Asking for 5 of 2 deltas is cut down to 2 and not refused.
  for (const Case& c : std::vector<Case>{{1, 0, 0, kNew}, {3, 2, 2, 2 * kRows + kNew}, {2, 5, 2, 2 * kRows + kNew},
                                         {1, 1, 1, kRows + kNew}}) {
    SCOPED_TRACE(c.merge_count);
    // One opened index plays every delta. Its rows are therefore counted once per merged delta,
    // which also shows that merging does not drop repeated row ids.
    std::vector<index::VectorSearchIndexRef> existing(c.deltas, first);
    auto r = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", existing, c.merge_count);
    ASSERT_TRUE(r) << r.error();
    // The result pair holds the uuid of the new index and the number of deltas that went into it.
    EXPECT_EQ(r->second, c.merged);
    auto merged = t.open(r->first);
    ASSERT_NE(merged, nullptr);
    EXPECT_EQ(merged->num_rows(), c.rows);
    // Equal centroids show that the first delta's model was taken over and not trained again for
    // the new rows.
    EXPECT_TRUE(merged->ivf_model().centroids->equals(*first->ivf_model().centroids));
    EXPECT_GE(t.finds_new(*merged), 16u);
  }
  // No new rows: the merged delta alone.
  auto none = optimize_legacy_ivf_index(*t.d, nullptr, "vec", {first}, 1);
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ(t.open(none->first)->num_rows(), static_cast<uint64_t>(kRows));

  // Refusals before any file.
  const size_t before = t.dirs();
  EXPECT_EQ(optimize_legacy_ivf_index(*t.d, nullptr, "vec", {}, 1).error().message(),
            "optimizing vector index: no existing index found");
  // The product quantizer inside the IVF index is itself a vector search index, which makes it a
  // delta of the right C++ type but the wrong kind.
  auto pq = std::dynamic_pointer_cast<const index::LegacyIvfIndex>(first)->sub_index();
  // The first entry is a proper IVF index, so this shows that the deltas after the first are
  // checked as well.
  auto mixed = optimize_legacy_ivf_index(*t.d, nullptr, "vec", {first, pq}, 2);
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "optimizing vector index: it is not a IVF index");
  EXPECT_FALSE(optimize_legacy_ivf_index(*t.d, nullptr, "vec", {pq}, 1));
  EXPECT_EQ(t.dirs(), before);
}

// The graphs of the rewritten pair are built over the raw vectors taken from the dataset by
// row id: the new rows (fragment 1) must be rows of the dataset, and a row deleted since the
// first pair was written is an Index error, never vectors paired with other rows' ids.
using objstore::testing::ScratchRoot;

// Stable row ids are used, so new row i has the id 800 + i and can be told from an old row by its
// value. Two pairs are written by hand, one per quantizer; the PQ pair is folded, checked, folded
// again and finally refused once its rows are deleted.
TEST(LegacyVectorOptimize, HnswOverPqTakesNewRowsAndSqIsRefused) {
  // Its left() must be zero after the successful rewrite and after the refused one, so temporary
  // data has to be removed on both paths.
  ScratchRoot scratch;
  Table t(kRows + kNew, true);
  const std::vector<float> base(t.rows.begin(), t.rows.begin() + kRows * kDim);
  // The first four rows serve as centroids, which gives four partitions without any training.
  std::vector<float> cents(base.begin(), base.begin() + 4 * kDim);
  auto part = index::testing::assign(base, cents, kDim);
  std::vector<float> residuals(base);
  for (int32_t i = 0; i < kRows; ++i) {
    // The product quantizer is trained on what is left of a vector after its centroid is
    // subtracted. The codes written below must be made from the same differences, or they would
    // not fit this codebook.
    for (int32_t j = 0; j < kDim; ++j) residuals[i * kDim + j] -= cents[part[i] * kDim + j];
  }
  index::PQBuildParams pp;
  // Eight sub-vectors of two floats each, so a stored row has eight code bytes. The expected width
  // of the __pq_code column further down depends on this number.
  pp.num_sub_vectors = 8;
  pp.max_iters = 10;
  pp.generators = index::testing::seeded(3);
  auto pq = index::ProductQuantizer::build(pp, index::testing::fsl<arrow::Float32Type>(residuals, kDim),
                                           index::DistanceType::L2)
                .value();
  // Trained on the raw vectors, which is why its pair is written with `residual` false.
  auto sq = index::testing::QuantKit<index::ScalarQuantizer>::train(base, kDim, index::DistanceType::L2);
  // Writes one pair for either quantizer type, using the centroids and assignment above.
  // `residual` has to agree with what the quantizer was trained on.
  auto write = [&](const std::string& uuid, auto q, bool residual) {
    using Q = decltype(q);
    std::vector<typename index::LegacyStorageTraits<Q>::Storage> parts;
    for (uint32_t p = 0; p < 4; ++p) {
      std::vector<uint64_t> ids;
      std::vector<float> v;
      // Rows are visited in ascending order, so `ids` ascends within a partition and the floats in
      // `v` stay aligned with it: the k-th id owns floats k * 16 to k * 16 + 15.
      for (int32_t i = 0; i < kRows; ++i) {
        if (part[i] != p) continue;
        ids.push_back(static_cast<uint64_t>(i));
        for (int32_t j = 0; j < kDim; ++j) v.push_back(base[i * kDim + j] - (residual ? cents[p * kDim + j] : 0.0f));
      }
      parts.push_back(index::testing::QuantKit<Q>::store(q, ids, v));
    }
    auto ivf = index::IvfModel::create(index::testing::fsl<arrow::Float32Type>(cents, kDim), std::nullopt);
    // This assertion leaves only the lambda when it fails, so the test checks HasFatalFailure
    // after both calls.
    ASSERT_TRUE(index::write_hnsw_pair_from_storages<Q>(*t.d->object_store, t.d->base.child("_indices").child(uuid), ivf, q,
                                                   index::DistanceType::L2, parts, index::HnswBuildParams{}));
  };
  write("00000000-0000-0000-0000-0000000000c1", pq, true);
  write("00000000-0000-0000-0000-0000000000c2", sq, false);
  ASSERT_FALSE(HasFatalFailure());
  auto hnsw = t.open("00000000-0000-0000-0000-0000000000c1");
  ASSERT_NE(hnsw, nullptr);
  // The stream's rows are also fragment 1 of the dataset, as the rewrite needs: it fetches raw
  // vectors by row id for the old and the new rows alike.
  auto r = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", {hnsw}, 1);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(scratch.left(), 0u);
  auto merged = t.open(r->first);
  ASSERT_NE(merged, nullptr);
  EXPECT_EQ(merged->index_type(), index::IndexType::IvfHnswPq);
  EXPECT_GE(t.finds_new(*merged), 14u);
  // The code column, as written at first and by the rewrite: a FixedSizeList of the code
  // width whose items ("item", UInt8) may be null, itself never null.
  const auto pq_codes = arrow::field("__pq_code", arrow::fixed_size_list(arrow::field("item", arrow::uint8(), true), 8), false);
  // The hand-written pair and the rewritten one are held to the same field, so a rewrite that
  // changed the item name, the width or the nullability would show up here.
  for (const std::string& uuid : {std::string("00000000-0000-0000-0000-0000000000c1"), r->first}) {
    SCOPED_TRACE(uuid);
    auto stored = t.stored_code_field(uuid, "__pq_code");
    ASSERT_NE(stored, nullptr);
    EXPECT_TRUE(stored->equals(*pq_codes)) << stored->debug_string();
    EXPECT_FALSE(stored->is_nullable());
  }
  // Scalar quantization keeps one byte per dimension, so the width is 16 here where the product
  // codes had 8.
  const auto sq_codes = arrow::field("__sq_code", arrow::fixed_size_list(arrow::field("item", arrow::uint8(), true), kDim), false);
  auto sq_stored = t.stored_code_field("00000000-0000-0000-0000-0000000000c2", "__sq_code");
  ASSERT_NE(sq_stored, nullptr);
  EXPECT_TRUE(sq_stored->equals(*sq_codes)) << sq_stored->debug_string();
  // Every old row and every new row once, old rows first in their partitions.
  std::set<uint64_t> ids;
  size_t total = 0;
  index::NoOpMetricsCollector none;
  // The cast to a reference throws if the index is of another type, so no null check follows.
  const auto& legacy = dynamic_cast<const index::LegacyIvfIndex&>(*merged);
  for (size_t p = 0; p < legacy.total_partitions(); ++p) {
    // `part` hides the assignment vector of the same name from the top of the test.
    auto part = legacy.load_cached_partition(p, false, none);
    ASSERT_TRUE(part) << part.error();
    auto row_ids = (*part)->row_ids();
    ASSERT_TRUE(row_ids) << row_ids.error();
    total += row_ids->size();
    ids.insert(row_ids->begin(), row_ids->end());
    // Fails only where a new id is directly followed by an old one. The order 5, 12, 803, 801
    // passes and 5, 803, 12 fails, which is enough to prove that all old rows come first.
    for (size_t i = 1; i < row_ids->size(); ++i) EXPECT_FALSE((*row_ids)[i - 1] >= kRows && (*row_ids)[i] < kRows);
  }
  EXPECT_EQ(total, static_cast<size_t>(kRows + kNew));
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRows + kNew));
  // Checks both ends of the ids: 0 and 799 from the first pair, 999 from the stream.
  EXPECT_TRUE(ids.contains(0) && ids.contains(kRows - 1) && ids.contains(t.new_id(kNew - 1)));
  // A folded index folds again, with nothing new.
  auto again = optimize_legacy_ivf_index(*t.d, nullptr, "vec", {merged}, 1);
  ASSERT_TRUE(again) << again.error();
  EXPECT_GE(t.finds_new(*t.open(again->first)), 14u);

  // The new rows deleted (their fragment goes): the rewrite of the folded index takes fewer
  // vectors than its partitions name, refuses, and leaves no directory.
  ASSERT_TRUE(delete_rows(*t.d, "id >= 800"));
  // Counted again just before the call, since the two successful rewrites above added directories.
  const size_t dirs = t.dirs();
  auto gone = optimize_legacy_ivf_index(*t.d, nullptr, "vec", {merged}, 1);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().kind(), VimraError::Kind::Index);
  EXPECT_NE(gone.error().message().find("rows were deleted since the index was built"), std::string::npos)
      << gone.error().message();
  EXPECT_EQ(t.dirs(), dirs);
  EXPECT_EQ(scratch.left(), 0u);
  // Over scalar quantization: refused, and no directory is left.
  auto sq_index = t.open("00000000-0000-0000-0000-0000000000c2");
  // Counted anew, so the check covers only the call that follows.
  const size_t before = t.dirs();
  auto refused = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", {sq_index}, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Index);
  EXPECT_EQ(t.dirs(), before);
}

// One partition's build over rows taken from the dataset: node order is the order of the
// gathered row ids, the count is the partition's rows, and the refusals come before any
// file is finished.
TEST(LegacyVectorOptimize, PartitionBuildOverDatasetRows) {
  // Only the indexed rows are stored, so ids 0 to 799 can be taken and a larger one finds nothing.
  Table t(kRows, true);
  auto source = dataset_row_taker(std::make_shared<const Dataset>(*t.d));
  index::PQBuildParams pp;
  pp.num_sub_vectors = 4;
  pp.max_iters = 5;
  pp.generators = index::testing::seeded(2);
  auto pq = index::ProductQuantizer::build(
                pp, index::testing::fsl<arrow::Float32Type>(std::vector<float>(t.rows.begin(), t.rows.begin() + kRows * kDim), kDim),
                index::DistanceType::L2)
                .value();
  auto store = io::ObjectStore::local_scratch().value();
  objstore::testing::TempDir scratch;
  // The two files of a partition build have their own schemas: the graph in one, the row ids and
  // codes in the other. field(4, 8) must match the quantizer's four sub-vectors.
  const Schema graph_schema = Schema::try_from_arrow(*index::HNSW::schema()).value();
  const Schema aux_schema =
      Schema::try_from_arrow(arrow::Schema({row_id_field(), index::ProductQuantizer::field(4, 8)})).value();
  auto path = [&](const std::string& name) { return objstore::Path::from(scratch.path() + "/" + name); };
  auto ids = [](std::vector<uint64_t> v) { return arrow::ArrayRef(arrow::UInt64Array::from_vector(std::move(v))); };
  // Four bytes per row, all with the same value. The checks here look at order, counts and errors
  // and not at distances, so the codes need only the right shape.
  auto codes = [](size_t n) {
    return arrow::ArrayRef(
        arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(std::vector<uint8_t>(n * 4, 7)), 4).value());
  };
  // Opens both writers before the build is called, so even a refused build has begun its files.
  // The cases below therefore check that such a file cannot be opened.
  auto build = [&](const std::string& name, std::vector<arrow::ArrayRef> row_ids, std::vector<arrow::ArrayRef> code_arrays,
                   index::Quantizer q, std::string column, index::DistanceType dt = index::DistanceType::L2) {
    index::HnswPartitionBuild b{table_format::v1_file_writer(*store, path(name), graph_schema).value(),
                                table_format::v1_file_writer(*store, path(name + "_aux"), aux_schema).value(),
                                std::move(column),
                                std::move(row_ids),
                                std::move(code_arrays),
                                std::move(q),
                                source,
                                index::HnswBuildParams{},
                                dt};
    return index::build_hnsw_partition_v1(std::move(b));
  };
  // Two row-id arrays: their concatenation is the node order of the graph and the storage.
  auto n = build("ok", {ids({3, 1, 4}), ids({10, 11, 12, 13})}, {codes(3), codes(4)}, pq, "vec");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 7u);
  auto graph = table_format::open_self_describing_file(*store, path("ok"), nullptr).value();
  EXPECT_TRUE(graph.schema().metadata.contains("vimra:hnsw"));
  // Only a lower bound, since a node of an HNSW graph can appear on more than one level.
  EXPECT_GE(graph.num_rows(), 7u);
  auto aux = table_format::open_self_describing_file(*store, path("ok_aux"), nullptr).value();
  auto stored = aux.read_batch(0, io::ReadBatchParams::full(), aux.schema()).value();
  auto order = arrow::as<arrow::UInt64Array>(*stored.column_by_name("_rowid")).values();
  // The ids 3, 1, 4 were given out of order on purpose for this check: a writer that sorted them
  // would store 1, 3, 4.
  EXPECT_EQ(std::vector<uint64_t>(order.begin(), order.end()), (std::vector<uint64_t>{3, 1, 4, 10, 11, 12, 13}));
  // Cosine: the vectors are normalised and the graph built with L2.
  auto cosine = build("cosine", {ids({5, 6, 7, 8})}, {codes(4)}, pq, "vec", index::DistanceType::Cosine);
  ASSERT_TRUE(cosine) << cosine.error();
  EXPECT_EQ(*cosine, 4u);

  // `message` needs to be only a part of the error text, while `kind` must match exactly.
  struct Case {
    const char* name;
    std::vector<uint64_t> row_ids;
    index::Quantizer quantizer;
    std::string column;
    VimraError::Kind kind;
    std::string message;
  };
  // Each case changes one thing from the working call above: the quantizer, the column name or a
  // row id. The codes are sized from the ids, so a mismatch between those two cannot be the cause
  // of the refusal.
  for (const Case& c : std::vector<Case>{
           {"flat", {1, 2}, index::FlatQuantizer{kDim}, "vec", VimraError::Kind::Index,
            "Flat quantizer is not supported for IVF_HNSW"},
           {"missing", {1, 2}, pq, "nope", VimraError::Kind::Schema, "Column nope does not exist"},
           // Row 5000 is not in the dataset: one vector for two ids.
           {"short", {1, 5000}, pq, "vec", VimraError::Kind::Index, "took 1 rows for the 2 row ids"}}) {
    SCOPED_TRACE(c.name);
    auto r = build(c.name, {ids(c.row_ids)}, {codes(c.row_ids.size())}, c.quantizer, c.column);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind) << r.error();
    EXPECT_NE(r.error().message().find(c.message), std::string::npos) << r.error();
    // A version-1 file can be opened only once it has been finished, so a failed open shows that
    // the build stopped before that.
    EXPECT_FALSE(table_format::open_self_describing_file(*store, path(c.name), nullptr));
  }
}

// The partition writer over shuffled streams: the stream order among equal partitions, empty
// partitions, and the refusals of what the streams bring (an empty stream among them).
TEST(LegacyVectorOptimize, PartitionWriterMergesStreams) {
  Table t(kRows, true);
  auto source = dataset_row_taker(std::make_shared<const Dataset>(*t.d));
  index::PQBuildParams pp;
  pp.num_sub_vectors = 4;
  pp.max_iters = 5;
  pp.generators = index::testing::seeded(2);
  auto pq = index::ProductQuantizer::build(
                pp, index::testing::fsl<arrow::Float32Type>(std::vector<float>(t.rows.begin(), t.rows.begin() + kRows * kDim), kDim),
                index::DistanceType::L2)
                .value();
  // Three centroids make three partitions. The expected lengths below thus have three entries, and
  // valid partition numbers run from 0 to 2.
  auto cents = index::testing::fsl<arrow::Float32Type>(std::vector<float>(t.rows.begin(), t.rows.begin() + 3 * kDim), kDim);
  // The columns are partition, row id and code, and batch() must give its arrays in this order.
  auto schema = arrow::schema({arrow::field(std::string(index::kPartitionIdColumn), arrow::uint32(), false), row_id_field(),
                               index::ProductQuantizer::field(4, 8)});
  // All rows of a batch belong to one partition. The code bytes are alike because only the ids and
  // their order are checked.
  auto batch = [&](uint32_t part, std::vector<uint64_t> ids) {
    const size_t n = ids.size();
    return arrow::RecordBatch::try_new(
               schema, {arrow::UInt32Array::from_vector(std::vector<uint32_t>(n, part)), arrow::UInt64Array::from_vector(ids),
                        arrow::FixedSizeListArray::try_new_from_values(
                            arrow::UInt8Array::from_vector(std::vector<uint8_t>(n * 4, 1)), 4)
                            .value()})
        .value();
  };
  auto stream = [&](std::vector<arrow::RecordBatch> b) {
    return index::batch_stream(schema, rt::stream_from_vector<arrow::RecordBatch, VimraError>(std::move(b)));
  };
  // Each run fills its uuid with the next byte value, 0xB0, 0xB1 and so on, so no run writes into
  // the directory of another.
  uint8_t n = 0xB0;
  // Goes through the whole sequence: create the pair, write the partitions, then finish. An error
  // from any step returns at once as the result of the run, which is how the refusals below reach
  // the test.
  auto run = [&](std::optional<std::vector<index::PartitionStream>> streams, std::string* uuid_out)
      -> Result<std::pair<std::vector<index::HnswMetadata>, index::IvfModel>> {
    Uuid id{};
    id.fill(n++);
    const std::string uuid = uuid_to_string(id);
    // Set before the first step that can fail.
    if (uuid_out) *uuid_out = uuid;
    VIMRA_ASSIGN_OR_RETURN(auto files, index::create_ivf_hnsw_files_v1(*t.d->object_store,
                                                                       t.d->base.child("_indices").child(uuid), pq,
                                                                       index::DistanceType::L2));
    index::IvfModel model = index::IvfModel::create(cents, std::nullopt);
    VIMRA_ASSIGN_OR_RETURN(auto out, index::write_hnsw_partitions_v1(source, "vec", index::DistanceType::L2,
                                                                     index::HnswBuildParams{}, files.index,
                                                                     &files.auxiliary, model, pq, std::move(streams), {}));
    // A pair without any rows cannot be finished (a version-1 file needs a page).
    if (!out.second.lengths.empty() && std::ranges::any_of(out.second.lengths, [](uint32_t l) { return l > 0; })) {
      VIMRA_TRY(index::finish_ivf_hnsw_files_v1(files, out.first, model, out.second));
    }
    return out;
  };
  // No streams: three empty partitions, each with the fixed record; nothing is written.
  auto none = run(std::nullopt, nullptr);
  ASSERT_TRUE(none) << none.error();
  ASSERT_EQ(none->first.size(), 3u);
  EXPECT_EQ(none->first[2].to_json_sorted(), index::empty_partition_hnsw_metadata().to_json_sorted());
  EXPECT_EQ(none->second.lengths, (std::vector<uint32_t>{0, 0, 0}));
  // A stream without any item fails the run, even when the others have data.
  std::vector<index::PartitionStream> with_empty;
  with_empty.push_back(stream({batch(1, {1, 2})}));
  with_empty.push_back(stream({}));
  auto empty = run(std::move(with_empty), nullptr);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(empty.error().to_string().find("failed to read batch: end of stream"), std::string::npos) << empty.error();
  // Two streams with partition 1: the later stream first.
  std::vector<index::PartitionStream> two;
  two.push_back(stream({batch(1, {1, 2})}));
  two.push_back(stream({batch(1, {3}), batch(2, {4, 5})}));
  std::string uuid;
  auto merged = run(std::move(two), &uuid);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->second.lengths, (std::vector<uint32_t>{0, 3, 2}));
  index::NoOpMetricsCollector none_metrics;
  auto opened = t.open(uuid);
  ASSERT_NE(opened, nullptr);
  auto part = dynamic_cast<const index::LegacyIvfIndex&>(*opened).load_cached_partition(1, false, none_metrics);
  ASSERT_TRUE(part) << part.error();
  // Streams are taken last to first for equal partitions, but rows of one stream keep their order:
  // 3 and then 1, 2.
  EXPECT_EQ((*part)->row_ids().value(), (std::vector<uint64_t>{3, 1, 2}));
  // A partition past the model, and a stream's error.
  std::vector<index::PartitionStream> past;
  // Partition 7 does not exist in a model of three partitions, and the run reports it as invalid
  // input.
  past.push_back(stream({batch(7, {1})}));
  auto refused = run(std::move(past), nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::InvalidInput);
  std::vector<index::PartitionStream> failing;
  // Fails on the first pull, before any batch has been delivered.
  failing.push_back(index::batch_stream(
      schema, rt::stream_from_fn<arrow::RecordBatch, VimraError>([]() -> Result<std::optional<arrow::RecordBatch>> {
        return std::unexpected(VimraError::io_from_message("disk gone"));
      })));
  auto broken = run(std::move(failing), nullptr);
  ASSERT_FALSE(broken);
  // IO carrying the stream's failure whole.
  EXPECT_EQ(broken.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(broken.error().to_string().find("failed to read batch: VimraError(IO): disk gone"), std::string::npos)
      << broken.error();
}

// Opened in binary mode, so the bytes come back unchanged. A file that cannot be opened gives an
// empty string, which is why the caller checks the size of the expected bytes before comparing
// anything with them.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The version-1 build from precomputed partitions, or from the buffers of an earlier
// shuffle, writes the same index file as the build that assigns and shuffles itself.
TEST(LegacyIvfPqBuild, PrecomputedInputsGiveTheSameIndex) {
  Table t;
  // The first build trains its own centroids and codebook. Both are then fixed for the later
  // builds, because two index files can be compared byte by byte only if they share one model.
  index::IvfBuildParams ivf(4);
  index::PQBuildParams pq;
  pq.num_sub_vectors = 4;
  const std::string trained = "00000000-0000-0000-0000-0000000000e0";
  ASSERT_TRUE(build_ivf_pq_index_v1(*t.d, "vec", "vec_idx", trained, index::DistanceType::L2, ivf, pq));
  // `legacy` and `model` refer to objects that this index keeps alive, so it has to stay in scope
  // until the last use of the model.
  auto first = t.open(trained);
  ASSERT_NE(first, nullptr);
  const auto& legacy = dynamic_cast<const index::LegacyIvfIndex&>(*first);
  const auto& model = dynamic_cast<const index::PQIndex&>(*legacy.sub_index()).pq();
  // The same model for every build below.
  ivf.centroids = legacy.ivf_model().centroids;
  pq.codebook = model.codebook->values();
  // The object store path has no leading slash, so one is added to get a file system path.
  auto bytes_of = [&](const std::string& uuid) {
    return file_bytes("/" + t.d->base.child("_indices").child(uuid).child("index.idx").as_str());
  };
  // The reference is a second build from the given model and not the trained one, so it goes
  // through the same steps as the builds compared with it.
  const std::string plain = "00000000-0000-0000-0000-0000000000e1";
  ASSERT_TRUE(build_ivf_pq_index_v1(*t.d, "vec", "vec_idx", plain, index::DistanceType::L2, ivf, pq));
  const std::string expected = bytes_of(plain);
  // Guards the later comparisons: two files that could not be read would both give empty strings
  // and count as equal.
  ASSERT_GT(expected.size(), 16u);

  // Partitions from a file: every row's partition in the plain build.
  index::NoOpMetricsCollector none;
  // Two parallel lists filled partition by partition: row ids[i] belongs to partition parts[i].
  std::vector<uint64_t> ids;
  std::vector<uint32_t> parts;
  auto built = t.open(plain);
  const auto& plain_index = dynamic_cast<const index::LegacyIvfIndex&>(*built);
  for (size_t p = 0; p < plain_index.total_partitions(); ++p) {
    auto loaded = plain_index.load_cached_partition(p, false, none);
    ASSERT_TRUE(loaded) << loaded.error();
    auto part = *loaded;
    auto listed = dynamic_cast<const index::PQIndex&>(*part).row_id_array();
    ASSERT_NE(listed, nullptr);
    const std::vector<uint64_t> row_ids(listed->values().begin(), listed->values().end());
    for (uint64_t id : row_ids) {
      ids.push_back(id);
      parts.push_back(static_cast<uint32_t>(p));
    }
  }
  // Every row must be listed once before the map is used, or the build from the complete map would
  // in fact be one with rows left out.
  ASSERT_EQ(ids.size(), static_cast<size_t>(kRows));
  objstore::testing::TempDir inputs;
  auto part_schema = std::make_shared<arrow::Schema>(
      arrow::Fields{arrow::field("row_id", arrow::uint64(), true), arrow::field("partition", arrow::uint32(), true)});
  // Writes the map from entry `from` onward as a dataset of its own and builds from it. It reads
  // `ids` and `parts` at the time of the call, so a later change to them affects only later
  // builds. Each call needs a new name and uuid.
  auto build_from = [&](const std::string& name, size_t from, const std::string& uuid) {
    auto batch = arrow::RecordBatch::try_new(
                     part_schema, {arrow::UInt64Array::from_vector(std::vector<uint64_t>(ids.begin() + from, ids.end())),
                                   arrow::UInt32Array::from_vector(std::vector<uint32_t>(parts.begin() + from, parts.end()))})
                     .value();
    EXPECT_TRUE(InsertBuilder(inputs.path() + "/" + name)
                    .execute(testing_fixtures::stream_of({batch}), Schema::try_from_arrow(*part_schema).value()));
    // Works on a copy, so the shared parameters stay without a partitions file for the builds that
    // follow.
    index::IvfBuildParams from_file = ivf;
    from_file.precomputed_partitions_file = inputs.path() + "/" + name;
    return build_ivf_pq_index_v1(*t.d, "vec", "vec_idx", uuid, index::DistanceType::L2, from_file, pq);
  };
  // Every row in the file.
  const std::string mapped = "00000000-0000-0000-0000-0000000000e2";
  auto m = build_from("parts", 0, mapped);
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(bytes_of(mapped), expected);
  // The file's first 100 rows left out: they take their nearest centroid, none is lost.
  const std::string partial = "00000000-0000-0000-0000-0000000000e5";
  // Entries 0 to 99 of the list are missing, which leaves 700 in the file. Only the total of 800
  // rows is checked, not the bytes.
  auto lacking = build_from("partial", 100, partial);
  ASSERT_TRUE(lacking) << lacking.error();
  EXPECT_EQ(t.open(partial)->num_rows(), static_cast<uint64_t>(kRows));
  // The map rules for the rows it holds: one row moved to another partition is found there.
  parts.back() = (parts.back() + 1) % 4;
  const std::string moved = "00000000-0000-0000-0000-0000000000e6";
  ASSERT_TRUE(build_from("moved", 0, moved));
  auto moved_index = t.open(moved);
  // Loads the partition that the row was moved to. Finding the id there shows that the map was
  // followed and not the nearest centroid.
  auto there = dynamic_cast<const index::LegacyIvfIndex&>(*moved_index).load_cached_partition(parts.back(), false, none);
  ASSERT_TRUE(there) << there.error();
  auto there_ids = dynamic_cast<const index::PQIndex&>(**there).row_id_array();
  EXPECT_NE(std::find(there_ids->values().begin(), there_ids->values().end(), ids.back()), there_ids->values().end());
  EXPECT_EQ(moved_index->num_rows(), static_cast<uint64_t>(kRows));

  // Buffers: the rows through the same chain, one file batch per scanned batch.
  auto made = index::IvfTransformer::create_with_residual(ivf.centroids, index::DistanceType::L2, "vec", model);
  ASSERT_TRUE(made) << made.error();
  auto chain = *std::move(made);
  Scanner scanner = t.d->scan();
  ASSERT_TRUE(scanner.project({"vec"}));
  // The row id has to travel with the vector, since the index is built from the buffer file and
  // gets its ids from there.
  scanner.with_row_id();
  auto opened = scanner.into_stream();
  ASSERT_TRUE(opened) << opened.error();
  auto stream = *std::move(opened);
  // Created with the first output batch, because the schema of the file is taken from what the
  // chain produces.
  std::optional<datafile::v1::FileWriter> buffer;
  auto local = io::ObjectStore::local_scratch().value();
  for (;;) {
    auto next = stream->next().value();
    // An empty value marks the end of the scan.
    if (!next) break;
    auto transformed = chain.transform(*next);
    ASSERT_TRUE(transformed) << transformed.error();
    auto out = *std::move(transformed);
    if (!buffer) {
      auto w = table_format::v1_file_writer(*local, objstore::Path::from(inputs.path() + "/buffers/b.vimra"),
                                            Schema::try_from_arrow(*out.schema()).value());
      ASSERT_TRUE(w) << w.error();
      buffer.emplace(*std::move(w));
    }
    ASSERT_TRUE(buffer->write(std::span<const arrow::RecordBatch>(&out, 1)));
  }
  // If the scan had yielded no batch there would be no writer, so the optional is tested before
  // finish() is called on it.
  ASSERT_TRUE(buffer && buffer->finish());
  index::IvfBuildParams from_buffers = ivf;
  // A folder and the names of the files inside it.
  from_buffers.precomputed_shuffle_buffers = std::pair{objstore::Path::from(inputs.path() + "/buffers"),
                                                       std::vector<std::string>{"b.vimra"}};
  const std::string shuffled = "00000000-0000-0000-0000-0000000000e3";
  auto b = build_ivf_pq_index_v1(*t.d, "vec", "vec_idx", shuffled, index::DistanceType::L2, from_buffers, pq);
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(bytes_of(shuffled), expected);
  // A name leading out of the folder stays refused.
  from_buffers.precomputed_shuffle_buffers->second = {"../parts"};
  auto out = build_ivf_pq_index_v1(*t.d, "vec", "vec_idx", "00000000-0000-0000-0000-0000000000e4",
                                   index::DistanceType::L2, from_buffers, pq);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), VimraError::Kind::InvalidInput);
}

// The refusals come before anything is trained or written, in their order; a build of each
// distance stores that distance, and its quantizer measures Cosine as L2.
TEST(LegacyIvfPqBuild, RefusalsFirstAndTheDistanceStored) {
  // One hundred rows are enough for every case but the last, which needs a table too small to
  // train 256 codes.
  Table t(100);
  auto dir_of = [&](const std::string& uuid) { return "/" + t.d->base.child("_indices").child(uuid).as_str(); };
  // Four equal centroids. Their values have no effect, since each case that sets them is refused
  // before they are used.
  const auto centroids = index::testing::fsl<arrow::Float32Type>(std::vector<float>(4 * kDim, 0.5f), kDim);
  const auto buffers = std::pair{objstore::Path::from("nowhere"), std::vector<std::string>{"b"}};
  // The flags say which inputs are set. A null codebook means that none is given.
  struct Case {
    bool file, shuffled, with_centroids;
    arrow::ArrayRef codebook;
    std::string message;
  };
  // Several cases break more than one rule to fix the order of the checks. The first sets both
  // inputs without centroids, and the complaint about the partitions file wins; with centroids
  // present, the same two are reported as mutually exclusive.
  const std::vector<Case> cases = {
      {true, true, false, nullptr, "precomputed_partitions_file requires centroids to be set"},
      {false, true, false, nullptr, "precomputed_shuffle_buffers requires centroids to be set"},
      {true, true, true, nullptr, "precomputed_shuffle_buffers and precomputed_partitions_file are mutually exclusive"},
      {false, true, true, nullptr, "precomputed_shuffle_buffers requires codebooks to be set"},
      {false, false, false, arrow::Int32Array::from_vector(std::vector<int32_t>(256 * kDim, 1)),
       "Wrong codebook data type: Int32"},
      // 100 rows sampled where 2^8 codes need 256.
      {false, false, false, nullptr, "Not enough rows to train PQ. Requires 256 rows but only 100 available"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.message);
    index::IvfBuildParams ivf(4);
    // Neither this path nor the buffer folder exists. Errors of kind Index with the listed text
    // show that the parameters are judged before either is opened.
    if (c.file) ivf.precomputed_partitions_file = "/nowhere/parts";
    if (c.shuffled) ivf.precomputed_shuffle_buffers = buffers;
    if (c.with_centroids) ivf.centroids = centroids;
    index::PQBuildParams pq;
    pq.num_sub_vectors = 4;
    pq.codebook = c.codebook;
    // The case number is the last digit, so each case has a directory of its own whose absence can
    // be checked.
    const std::string uuid = fmt::format("00000000-0000-0000-0000-0000000000f{}", i);
    auto r = build_ivf_pq_index_v1(*t.d, "vec", "vec_idx", uuid, index::DistanceType::L2, ivf, pq);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_FALSE(std::filesystem::exists(dir_of(uuid)));
  }

  // All 800 indexed rows, enough for the 256 that training requires.
  Table full;
  // `dt` is what the index must report and `measured` what its quantizer must use. They differ
  // only for Cosine.
  struct Stored {
    index::DistanceType dt;
    index::DistanceType measured;
  };
  for (const Stored& s : {Stored{index::DistanceType::Dot, index::DistanceType::Dot},
                          Stored{index::DistanceType::Cosine, index::DistanceType::L2}}) {
    SCOPED_TRACE(linalg::to_string(s.dt));
    const std::string uuid = s.dt == index::DistanceType::Dot ? "00000000-0000-0000-0000-0000000000d0"
                                                              : "00000000-0000-0000-0000-0000000000c0";
    index::PQBuildParams pq;
    pq.num_sub_vectors = 4;
    ASSERT_TRUE(build_ivf_pq_index_v1(*full.d, "vec", "vec_idx", uuid, s.dt, index::IvfBuildParams(4), pq));
    auto opened = full.open(uuid);
    ASSERT_NE(opened, nullptr);
    EXPECT_EQ(opened->metric_type(), s.dt);
    const auto& legacy = dynamic_cast<const index::LegacyIvfIndex&>(*opened);
    const auto& pq_of = dynamic_cast<const index::PQIndex&>(*legacy.sub_index()).pq();
    EXPECT_EQ(pq_of.distance_type, s.measured);
    // The comparison below sets raw rows against the codebook, which is valid only where the codes
    // were made from the raw rows.
    if (s.dt != index::DistanceType::Dot) continue;
    // The quantizer is trained and its codes given under L2 whatever the index's distance:
    // each stored code of a Dot index (no residuals) is its sub-vector's L2-nearest codeword.
    const auto book = arrow::as<arrow::Float32Array>(*pq_of.codebook->values()).values();
    const size_t m = 4, sub = kDim / m, k = 256;
    size_t rows = 0, off = 0;
    index::NoOpMetricsCollector none;
    for (size_t p = 0; p < legacy.ivf_model().num_partitions(); ++p) {
      auto part = legacy.load_cached_partition(p, false, none);
      ASSERT_TRUE(part) << part.error();
      auto batches = sql::collect(*(*part)->to_batch_stream(true).value()).value();
      for (const auto& b : batches) {
        const auto& codes = arrow::as<arrow::FixedSizeListArray>(*b.column_by_name("__pq_code"));
        const auto& bytes = arrow::as<arrow::UInt8Array>(*codes.values());
        const auto& ids = arrow::as<arrow::UInt64Array>(*b.column_by_name(std::string(kRowIdColumn)));
        // `rows` runs on over all batches and partitions while r starts again for each batch.
        for (int64_t r = 0; r < b.num_rows(); ++r, ++rows) {
          // The ids are addresses in fragment 0 and so equal the row numbers: id 10 begins at
          // float 160.
          const float* v = full.rows.data() + ids.value(r) * kDim;
          for (size_t i = 0; i < m; ++i) {
            size_t best = 0;
            float best_d = std::numeric_limits<float>::infinity();
            for (size_t j = 0; j < k; ++j) {
              float d = 0;
              for (size_t e = 0; e < sub; ++e) {
                const float diff = v[i * sub + e] - book[(i * k + j) * sub + e];
                d += diff * diff;
              }
              // The strict comparison keeps the lowest codeword when two are equally near.
              if (d < best_d) best_d = d, best = j;
            }
            // Adds 1 for each code that differs from the nearest codeword. value_offset(r) is
            // where the codes of row r begin in the child array.
            off += bytes.value(codes.value_offset(r) + static_cast<int64_t>(i)) != best;
          }
        }
      }
    }
    // Without this count, zero wrong codes would also be the answer if no row had been read.
    EXPECT_EQ(rows, static_cast<size_t>(kRows));
    EXPECT_EQ(off, 0u) << "codes not the L2-nearest codeword";
  }
}

// Builds the same index in both file formats and passes each to the same optimize function, which
// has to accept either one.
TEST(LegacyVectorOptimize, BuiltVersion1IndexAndTheCurrentFormatRoad) {
  Table t;
  using index::IvfBuildParams;
  using index::PQBuildParams;
  PQBuildParams pq;
  pq.num_sub_vectors = 4;
  index::VectorIndexParams p;
  // The order of the stages matters: first the IVF partitioning, then the quantizer for the
  // vectors within it.
  p.stages = {index::StageParams(IvfBuildParams(4)), index::StageParams(pq)};
  // The version-1 build: a file of the 0.1 layout that opens and takes new rows.
  p.version = index::IndexFileVersion::Legacy;
  const std::string legacy = "00000000-0000-0000-0000-0000000000d1";
  auto built = build_vector_index(*t.d, "vec", "vec_idx", legacy, p);
  ASSERT_TRUE(built) << built.error();
  auto v1 = t.open(legacy);
  ASSERT_NE(v1, nullptr);
  EXPECT_EQ(v1->index_type(), index::IndexType::IvfPq);
  EXPECT_EQ(v1->num_rows(), static_cast<uint64_t>(kRows));
  auto folded = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", {v1}, 1);
  ASSERT_TRUE(folded) << folded.error();
  EXPECT_GE(t.finds_new(*t.open(folded->first)), 16u);
  // The current format goes to the IVF index builder with the first delta's model.
  p.version = index::IndexFileVersion::V3;
  const std::string v3 = "00000000-0000-0000-0000-0000000000d2";
  ASSERT_TRUE(build_vector_index(*t.d, "vec", "vec_idx", v3, p));
  auto current = t.open(v3);
  ASSERT_NE(current, nullptr);
  auto merged = optimize_legacy_ivf_index(*t.d, t.unindexed(), "vec", {current}, 1);
  ASSERT_TRUE(merged) << merged.error();
  EXPECT_EQ(merged->second, 1u);
  auto opened = t.open(merged->first);
  ASSERT_NE(opened, nullptr);
  // The one delta with 800 rows and the 200 new ones give 1000.
  EXPECT_EQ(opened->num_rows(), static_cast<uint64_t>(kRows + kNew));
  // As in the version-1 case, unchanged centroids show that the model was carried over and not
  // trained again.
  EXPECT_TRUE(opened->ivf_model().centroids->equals(*current->ivf_model().centroids));
}

}  // namespace
}  // namespace vimra
