// A committed table with a vector column and IVF indices over it: the index files written
// into the table's `_indices` folder by the index files' merge (partitions assigned to the
// nearest of a few chosen centroids), then committed as index entries.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <set>

#include "platform/objstore/tests/temp_dir.h"
#include "vimra-core/uuid.h"
#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra/transaction/transaction.h"
#include "vimra/tests/vector_fixtures.h"

namespace vimra::testing_fixtures {

using index::DistanceType;

// Call create() first: the other methods read `dataset` and `dim`. Each committed change replaces
// `dataset` with a handle on the new version, so a pointer a test copied earlier still shows the
// old one. `values` has to grow in step with the table, since indices are built from it and not
// from the stored rows.
struct AnnTable {
  objstore::testing::TempDir tmp;
  int32_t dim = 8;
  std::vector<float> values;  // row r's vector at r * dim
  std::shared_ptr<const Dataset> dataset;
  // Index entries already written to storage but not yet committed; the next add_index() that
  // commits takes them along.
  std::vector<IndexMetadata> pending;

  std::string uri() const { return tmp.path() + "/t"; }
  // The span points into `values`, so an append(), which may reallocate that vector, invalidates
  // it.
  std::span<const float> row(size_t r) const { return std::span<const float>(values).subspan(r * dim, dim); }

  // `rows` clustered vectors in fragments of `per_fragment` rows.
  void create(int32_t rows, int32_t d, int32_t per_fragment, uint32_t seed = 3,
              arrow::DataTypeRef element = arrow::float32()) {
    // Set before anything else because row(), which the callback below uses to cut out each
    // vector, multiplies by it.
    dim = d;
    values = index::testing::clustered(rows, dim, 12, seed, 0.08f);
    auto made = vector_table(
        uri(), element, dim, rows,
        [&](int32_t r) { return std::optional<std::vector<float>>(std::vector<float>(row(r).begin(), row(r).end())); },
        false, per_fragment);
    // ASSERT_TRUE leaves just this helper, not the calling test, which would go on with `dataset`
    // unset.
    ASSERT_TRUE(made) << made.error();
    dataset = std::make_shared<const Dataset>(std::move(*made));
  }

  // `rows` more vectors as one new fragment.
  void append(int32_t rows, uint32_t seed) {
    // Counted before the new vectors are added, so ids carry on from the existing rows: after 100
    // rows, an append of 20 gets ids 100 to 119.
    const size_t before = values.size() / dim;
    auto more = index::testing::clustered(rows, dim, 12, seed, 0.08f);
    values.insert(values.end(), more.begin(), more.end());
    auto schema = dataset->manifest->schema.to_arrow();
    std::vector<int32_t> ids;
    for (int32_t r = 0; r < rows; ++r) ids.push_back(static_cast<int32_t>(before) + r);
    auto batch = arrow::RecordBatch::try_new(schema, {arrow::Int32Array::from_vector(ids),
                                                      index::testing::fsl<arrow::Float32Type>(more, dim)})
                     .value();
    WriteParams params;
    params.mode = WriteMode::Append;
    auto next = InsertBuilder(dataset).with_params(params).execute(stream_of({std::move(batch)}), dataset->manifest->schema);
    ASSERT_TRUE(next) << next.error();
    dataset = std::make_shared<const Dataset>(std::move(*next));
  }

  // Row address and table row of every row of the listed fragments (all without a list).
  std::vector<std::pair<uint64_t, size_t>> rows_of(const std::optional<std::vector<uint32_t>>& fragments) const {
    std::vector<std::pair<uint64_t, size_t>> out;
    // Counts rows over every fragment, skipped ones included, so that it stays the row's index
    // into `values`. This relies on the manifest listing fragments in the order their rows were
    // generated.
    size_t r = 0;
    for (const auto& f : *dataset->manifest->fragments) {
      const uint64_t n = f.physical_rows.value_or(0);
      const bool take = !fragments || std::count(fragments->begin(), fragments->end(), static_cast<uint32_t>(f.id));
      for (uint64_t i = 0; i < n; ++i, ++r) {
        // The fragment id fills the upper 32 bits and the offset within the fragment the lower
        // ones. With fragments 0, 1 and 2 of 100 rows each, offset 5 of fragment 2 has address 2 *
        // 2^32 + 5 = 8589934597 and table row 205.
        if (take) out.emplace_back((static_cast<uint64_t>(f.id) << 32) | i, r);
      }
    }
    return out;
  }

  // Writes an index of the pair (S, Q) with `nlist` partitions (centroids: every
  // (rows / nlist)-th row) over the listed fragments and commits it under `name`. Its uuid.
  template <typename S, typename Q>
  Uuid add_index(const std::string& name, size_t nlist, DistanceType dt = DistanceType::L2,
                 std::optional<std::vector<uint32_t>> fragments = std::nullopt, bool commit = true) {
    using namespace index;
    using namespace index::testing;
    const auto rows = rows_of(fragments);
    std::vector<float> centroids;
    for (size_t p = 0; p < nlist; ++p) {
      // Spreads the centroids evenly over the selected rows: 100 rows and 4 partitions pick
      // positions 0, 25, 50 and 75. At least one row must be selected, as position 0 is read for
      // the first partition.
      auto v = row(rows[p * rows.size() / nlist].second);
      centroids.insert(centroids.end(), v.begin(), v.end());
    }
    std::vector<std::vector<uint64_t>> ids(nlist);
    std::vector<std::vector<float>> vecs(nlist);
    std::vector<float> all;
    for (const auto& [addr, r] : rows) {
      auto v = row(r);
      all.insert(all.end(), v.begin(), v.end());
      // Partitions are assigned by squared L2 distance whatever `dt` is. The comparison is strict,
      // so a row equally far from two centroids goes to the lower-numbered partition.
      size_t best = 0;
      float best_d = std::numeric_limits<float>::max();
      for (size_t p = 0; p < nlist; ++p) {
        float d = 0;
        for (int32_t j = 0; j < dim; ++j) d += (v[j] - centroids[p * dim + j]) * (v[j] - centroids[p * dim + j]);
        if (d < best_d) best_d = d, best = p;
      }
      ids[best].push_back(addr);
      vecs[best].insert(vecs[best].end(), v.begin(), v.end());
    }
    // Trained once over all selected vectors, so the partitions share one quantizer and the merge
    // below can be given that same one.
    Q q = QuantKit<Q>::train(all, dim, dt);
    // Resolved at compile time, so other quantizer types need no such member.
    if constexpr (std::is_same_v<Q, FlatQuantizer>) q.distance_type = dt;
    std::vector<PartitionBuildResult<S, Q>> items;
    for (size_t p = 0; p < nlist; ++p) {
      if (ids[p].empty()) {
        // An empty partition still takes its slot, which keeps position p in `items` matched to
        // centroid p.
        items.push_back(std::nullopt);
        continue;
      }
      auto storage = QuantKit<Q>::store(q, ids[p], vecs[p]);
      // Has to run before the next line, which moves the storage away.
      auto sub = SubKit<S>::build(storage);
      items.push_back(BuiltPartition<S, Q>{std::move(storage), std::move(sub), 0.0});
    }
    IndexMetadata m;
    m.uuid = random_uuid_v4_bytes();
    m.name = name;
    m.fields = {dataset->manifest->schema.field("vec")->id};
    m.dataset_version = dataset->version();
    RoaringBitmap bitmap;
    for (const auto& f : *dataset->manifest->fragments) {
      // The same test as in rows_of(), so the bitmap names the fragments whose rows were indexed.
      if (!fragments || std::count(fragments->begin(), fragments->end(), static_cast<uint32_t>(f.id))) {
        bitmap.add(static_cast<uint32_t>(f.id));
      }
    }
    m.fragment_bitmap = bitmap;
    m.index_details = table_format::IndexDetails{"/vimra.table.VectorIndexDetails", ""};
    const objstore::Path dir = index_dir(m.uuid);
    auto written = merge_partitions<S, Q>(*dataset->object_store, dir,
                                          IvfModel::create(fsl<arrow::Float32Type>(centroids, dim), 1.0), q, dt, nullptr,
                                          index::testing::stream_of<S, Q>(std::move(items)));
    // EXPECT and not ASSERT, because ASSERT_TRUE returns without a value and this function has to
    // return a Uuid.
    EXPECT_TRUE(written) << written.error();
    // Entries of one name committed together are one index and its deltas.
    pending.push_back(m);
    // Without `commit` the entry waits in `pending`: a call with false followed by one with true
    // commits two entries in a single transaction.
    if (commit) {
      // The shared handle is const, so the commit moves a copy forward and that copy then takes
      // its place.
      Dataset d = *dataset;
      auto committed = d.apply_commit(Transaction::create(d.version(), op::CreateIndex{pending, {}}));
      EXPECT_TRUE(committed) << committed.error();
      dataset = std::make_shared<const Dataset>(std::move(d));
      pending.clear();
    }
    return m.uuid;
  }

  objstore::Path index_dir(const Uuid& uuid) const {
    return dataset->base.child("_indices").child(uuid_to_string(uuid));
  }
  // The slash in front turns the store's path into an absolute file name that a test can open
  // directly.
  std::string file_path(const Uuid& uuid, std::string_view name) const {
    return "/" + index_dir(uuid).child(name).as_str();
  }

  // Writes an index file again with its rows and global buffers, its schema metadata as
  // `edit` leaves it.
  void rewrite(const Uuid& uuid, std::string_view name, const std::function<void(arrow::Metadata&)>& edit) {
    auto store = dataset->object_store;
    auto scan = io::ScanScheduler::make(store, io::SchedulerConfig{1 << 26}).value();
    auto f = scan->open_file(index_dir(uuid).child(name), 0).value();
    auto reader = datafile::FileReader::open_cached(f, VimraCache::no_cache(), {}).value();
    const auto& md = *reader->metadata();
    // A copy, so `edit` does not alter the metadata the open reader holds.
    arrow::Metadata meta = md.file_schema->metadata;
    std::vector<objstore::Bytes> buffers;
    // Starts at 1, so buffer 0 is not carried over; the others are appended again below in their
    // old order. Buffers and rows are both in memory before the writer is created, because it
    // writes to the very path being read.
    for (uint32_t i = 1; i < md.file_buffers.size(); ++i) buffers.push_back(reader->read_global_buffer(i).value());
    arrow::RecordBatch rows = index::testing::read_all(*reader);
    edit(meta);
    Schema schema = *md.file_schema;
    // Cleared so that the edited entries, put back one by one below, are the sole source.
    // Otherwise a key that `edit` removed would return with the schema.
    schema.metadata.clear();
    auto w = datafile::V2FileWriter::try_new(store->create(index_dir(uuid).child(name)).value(), schema, {}).value();
    ASSERT_TRUE(w->write_batch(rows));
    for (const auto& b : buffers) ASSERT_TRUE(w->append_global_buffer(std::span<const uint8_t>(b.data(), b.size())));
    for (auto& [k, v] : meta) w->put_schema_metadata(k, v);
    ASSERT_TRUE(w->finish());
  }
};

}  // namespace vimra::testing_fixtures
