// Searching version-1 IVF_PQ indices: one PQ partition's search, the IVF index's partition
// loads through the cache, and whole files written here, opened and searched.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "vimra-index/tests/common/counting_metrics.h"
#include "vimra-linalg/normalize.h"
#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/tests/vector/v1/legacy_test_support.h"

namespace vimra::index {
namespace {

using testing::CountingMetrics;
using testing::fsl;

// A PQ partition of one value a vector (m = 1) whose code c decodes to book[c].
std::shared_ptr<PQIndex> one_dim_partition(std::vector<float> book, std::vector<uint8_t> codes, DistanceType dt) {
  // Eight-bit codes need 256 entries, so the given values are padded with 100, far from the keys
  // used here. Callers list just the entries their codes refer to.
  book.resize(256, 100.0f);
  ProductQuantizer pq{1, 8, 1, fsl<arrow::Float32Type>(book, 1), dt};
  std::vector<uint64_t> ids;
  // Row i has id 10 + i, so expected ids can be read straight off the row numbers, and all of them
  // lie in fragment 0.
  for (size_t i = 0; i < codes.size(); ++i) ids.push_back(10 + i);
  return PQIndex::from_rows(pq, dt, arrow::UInt8Array::from_vector(codes), arrow::UInt64Array::from_vector(ids)).value();
}

// Copies the distances out of a search result, which has them in column 0 and the row ids in
// column 1; the Table test checks the names behind those positions.
std::vector<float> column(const arrow::RecordBatch& b) {
  auto v = arrow::as<arrow::Float32Array>(*b.column(0)).values();
  return {v.begin(), v.end()};
}
std::vector<uint64_t> ids_of(const arrow::RecordBatch& b) {
  auto v = arrow::as<arrow::UInt64Array>(*b.column(1)).values();
  return {v.begin(), v.end()};
}

// Small partitions are searched on the calling thread, large ones on the CPU pool: the same
// ranking either way. L2 from key [0.3] to book value c / 100 over one code a row.
TEST(LegacyPqSearch, LargeAndSmallPartitionsRankAlike) {
  std::vector<float> book(256);
  for (size_t c = 0; c < 256; ++c) book[c] = static_cast<float>(c) / 100.0f;
  // The second size is just over a million rows and is not a round number, so work split into
  // equal blocks leaves a remainder that must be searched too.
  for (size_t rows : {size_t{1000}, (size_t{1} << 20) + 3}) {
    SCOPED_TRACE(rows);
    // Code 255 decodes to 2.55, about 5.06 away from the key in squared distance, so the filler
    // rows cannot reach the top three.
    std::vector<uint8_t> codes(rows, 255);
    // The three near rows sit at the start, at the very end and in the middle. Codes 30, 32 and 27
    // lie about 0, 0.0004 and 0.0009 from the key, so the ranking differs from the row order, and
    // results from different parts of the partition must be merged by distance.
    codes[5] = 30, codes[rows - 1] = 27, codes[rows / 2] = 32;
    auto part = one_dim_partition(book, codes, DistanceType::L2);
    VectorQuery q;
    q.key = arrow::Float32Array::from_vector(std::vector<float>{0.3f});
    q.k = 3;
    CountingMetrics none;
    auto b = part->search(q, nullptr, none);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(ids_of(*b), (std::vector<uint64_t>{15, 10 + rows / 2, 10 + rows - 1}));
  }
}

TEST(LegacyPqSearch, Table) {
  // Dot over key [1]: the distance of book value c is 1 - c, exactly.
  auto part = one_dim_partition({0.5f, 0.0f, -0.5f, -1.0f, -1.5f}, {4, 2, 0, 1, 3}, DistanceType::Dot);
  // The wanted distances are compared exactly, which works because each one is a multiple of 0.5
  // and so has no rounding.
  struct Case {
    uint64_t k;
    std::optional<uint32_t> refine;
    std::optional<float> lower, upper;
    std::vector<float> want;
  };
  // The refine factor multiplies k, so k 1 with factor 2 returns two rows and factor 0 returns
  // none. The lower bound is inclusive and the upper exclusive: from 1.0 to 2.0 keeps 1.0 and 1.5
  // and leaves out 2.0.
  for (const Case& c : std::vector<Case>{{10, {}, {}, {}, {0.5f, 1.0f, 1.5f, 2.0f, 2.5f}},
                                         {2, {}, {}, {}, {0.5f, 1.0f}},
                                         {1, 2, {}, {}, {0.5f, 1.0f}},
                                         {10, {}, 1.0f, 2.0f, {1.0f, 1.5f}},
                                         {1, {}, {}, 2.0f, {0.5f}},
                                         {10, 0, {}, {}, {}},
                                         {10, 0, 1.0f, {}, {}}}) {
    VectorQuery q;
    q.key = arrow::Float32Array::from_vector(std::vector<float>{1.0f});
    q.k = c.k;
    q.refine_factor = c.refine;
    q.lower_bound = c.lower;
    q.upper_bound = c.upper;
    CountingMetrics metrics;
    auto b = part->search(q, nullptr, metrics);
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(column(*b), c.want);
    EXPECT_EQ(b->schema()->field(0)->name(), "_distance");
    EXPECT_EQ(b->schema()->field(1)->name(), "_rowid");
    // The count is the partition's row count whatever k, the factor or the bounds leave in the
    // result, even when the result is empty.
    EXPECT_EQ(metrics.comparisons.load(), 5u);
  }
  VectorQuery q;
  q.key = arrow::Float32Array::from_vector(std::vector<float>{1.0f});
  q.k = 10;
  // The ids follow their codes: code 0 (distance 0.5) is row 2, id 12.
  CountingMetrics none;
  EXPECT_EQ(ids_of(part->search(q, nullptr, none).value()), (std::vector<uint64_t>{12, 13, 11, 14, 10}));
  // A prefilter keeping rows 0 and 2 keeps their codes; one keeping nothing gives no rows.
  auto keep = std::make_shared<testing::RowSetPrefilter>(std::set<uint64_t>{10, 12});
  // Row 0 has code 4 at distance 2.5 and row 2 has code 0 at 0.5, so id 12 comes first. If
  // filtering dropped ids without their codes, this order would break.
  EXPECT_EQ(ids_of(part->search(q, keep, none).value()), (std::vector<uint64_t>{12, 10}));
  CountingMetrics all;
  auto nothing = part->search(q, std::make_shared<testing::RowSetPrefilter>(std::set<uint64_t>{}), all);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(nothing->num_rows(), 0);
  // Five comparisons are reported although the filter kept no row: the metric counts the
  // partition, not the rows that survive.
  EXPECT_EQ(all.comparisons.load(), 5u);
  // Integer keys are refused; a template has nothing to search.
  q.key = arrow::Int32Array::from_vector(std::vector<int32_t>{1});
  auto ints = part->search(q, nullptr, none);
  ASSERT_FALSE(ints);
  EXPECT_TRUE(ints.error().message().starts_with("unsupported data type: ")) << ints.error().message();
  // A template has the quantizer but no codes or ids. The key is still the integer array from
  // above, so the message also shows that missing rows are noticed before the key's type is.
  auto tmpl = PQIndex::try_new(part->pq(), DistanceType::Dot).value();
  EXPECT_EQ(tmpl->search(q, nullptr, none).error().message(), "PQIndex::search: PQ is not initialized");
  EXPECT_EQ(tmpl->num_rows(), 0u);
  EXPECT_EQ(tmpl->to_batch_stream(false).error().message(), "PQIndex::to_batch_stream: row ids not loaded for PQ");

  // m = 4 under Dot: table entries 0.25, 0.5, 0.75 and 1.0 sum to 2.5, minus 3.
  std::vector<float> book(4 * 256, 0.0f);
  const float c[4] = {0.75f, 0.5f, 0.25f, 0.0f};
  // The codebook is laid out as one block of 256 entries for each sub-vector, so j * 256 is code 0
  // of sub-vector j. With four values split four ways, each entry is a single float.
  for (size_t j = 0; j < 4; ++j) book[j * 256] = c[j];
  ProductQuantizer pq4{4, 8, 4, fsl<arrow::Float32Type>(book, 4), DistanceType::Dot};
  auto dot4 = PQIndex::from_rows(pq4, DistanceType::Dot, arrow::UInt8Array::from_vector(std::vector<uint8_t>(4, 0)),
                                 arrow::UInt64Array::from_vector(std::vector<uint64_t>{1}))
                  .value();
  q.key = arrow::Float32Array::from_vector(std::vector<float>{1, 1, 1, 1});
  // Each table entry is 1 - c, so the sum holds four ones where the dot distance has one.
  // Subtracting m - 1 = 3 corrects that: 1 - (0.75 + 0.5 + 0.25) = -0.5.
  EXPECT_EQ(column(dot4->search(q, nullptr, none).value()), std::vector<float>{-0.5f});

  // Cosine scores half of L2 over the same codes.
  auto l2 = one_dim_partition({0.0f, 3.0f}, {0, 1}, DistanceType::L2);
  auto cos = one_dim_partition({0.0f, 3.0f}, {0, 1}, DistanceType::Cosine);
  q.key = arrow::Float32Array::from_vector(std::vector<float>{1.0f});
  // The squared distances from key 1 to the values 0 and 3 are 1 and 4; the cosine partition below
  // reports 0.5 and 2 for the same codes.
  EXPECT_EQ(column(l2->search(q, nullptr, none).value()), (std::vector<float>{1.0f, 4.0f}));
  EXPECT_EQ(column(cos->search(q, nullptr, none).value()), (std::vector<float>{0.5f, 2.0f}));
}

TEST(LegacyPqSearch, RowsRemapAndStreams) {
  auto part = one_dim_partition({0.5f, 0.0f, -0.5f}, {0, 1, 2}, DistanceType::Dot);
  // Fragments are the ids' upper halves.
  auto frags = part->calculate_included_frags().value();
  EXPECT_EQ(frags.cardinality(), 1u);
  // A mapping to nothing drops the row, a mapping to an id renames it, and an id not mentioned
  // stays. Id 10 goes, 11 is kept and 12 moves to fragment 5. The codes must be compacted along
  // with the ids, which the checks on codes 1 and 2 confirm.
  ASSERT_TRUE(part->remap(RowIdMap{{10, std::nullopt}, {12, uint64_t{5} << 32}}));
  EXPECT_EQ(part->row_id_array()->values()[0], 11u);
  EXPECT_EQ(part->row_id_array()->values()[1], uint64_t{5} << 32);
  EXPECT_EQ(part->code()->values()[0], 1);
  EXPECT_EQ(part->code()->values()[1], 2);
  auto s = part->to_batch_stream(true).value();
  auto b = s->next().value();
  ASSERT_TRUE(b);
  EXPECT_EQ(b->num_rows(), 2);
  EXPECT_EQ(b->schema()->field(1)->name(), "__pq_code");
  EXPECT_FALSE(s->next().value());
  // The second mapping is keyed by the ids as they are after the first one, so the moved row is
  // named by its new id.
  ASSERT_TRUE(part->remap(RowIdMap{{11, std::nullopt}, {uint64_t{5} << 32, std::nullopt}}));
  EXPECT_EQ(part->num_rows(), 0u);
  EXPECT_EQ(part->calculate_included_frags().value().cardinality(), 0u);
  // A partition emptied by remapping is still initialised: it streams one batch with no rows and
  // both columns, whereas a template without rows answers with an error.
  auto empty = part->to_batch_stream(true).value()->next().value();
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 2);
}

struct Built : testing::LegacyPqFile {
  explicit Built(DistanceType dt = DistanceType::L2) {
    build(testing::clustered(2000, 16, 12, 3), 16, 8, 8, dt);
    // A fatal assertion inside build returns from build alone, so the constructor checks for one
    // and records a failure here as well.
    EXPECT_FALSE(::testing::Test::HasFatalFailure());
  }
  // The exact answer by brute force: squared L2 distance to every vector, sorted with ties broken
  // by id. k must not exceed the number of rows, since the last loop indexes the sorted list
  // without a check.
  std::vector<uint64_t> exact(const float* q, size_t k) const {
    std::vector<std::pair<float, uint64_t>> d;
    for (size_t i = 0; i < ids.size(); ++i) {
      float s = 0;
      for (size_t j = 0; j < dim; ++j) s += (vectors[i * dim + j] - q[j]) * (vectors[i * dim + j] - q[j]);
      d.emplace_back(s, ids[i]);
    }
    std::sort(d.begin(), d.end());
    std::vector<uint64_t> out;
    for (size_t i = 0; i < k; ++i) out.push_back(d[i].second);
    return out;
  }
};

// The k nearest over the probed partitions, as the plan merges them.
std::vector<uint64_t> ann(const VectorSearchIndex& idx, std::vector<float> key, size_t k,
                          std::optional<uint64_t> nprobes, MetricsCollector& m) {
  VectorQuery q;
  q.key = arrow::Float32Array::from_vector(std::move(key));
  q.k = k;
  // Without a value there is no limit, and every partition is probed.
  q.maximum_nprobes = nprobes;
  std::vector<std::pair<float, uint64_t>> all;
  auto parts = idx.find_partitions(q);
  // The function returns a value, so gtest's fatal assertions cannot be used in it. It records the
  // failure and returns an empty result before touching the missing value.
  EXPECT_TRUE(parts) << parts.error();
  if (!parts) return {};
  for (uint32_t p : parts->ids->values()) {
    auto found = idx.search_in_partition(p, q, nullptr, m);
    EXPECT_TRUE(found) << found.error();
    if (!found) return {};
    auto& b = *found;
    auto d = column(b);
    auto r = ids_of(b);
    // Each partition contributes up to k rows of its own, so probing 3 partitions for 10 rows can
    // gather 30. The final sort and cut make the overall top k; cutting any earlier could lose a
    // near row from a later partition.
    for (size_t i = 0; i < d.size(); ++i) all.emplace_back(d[i], r[i]);
  }
  std::sort(all.begin(), all.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

TEST(LegacyIvfIndex, BuildOpenSearch) {
  Built f;
  auto idx = f.open(f.reader()).value();
  auto ivf = std::dynamic_pointer_cast<const LegacyIvfIndex>(idx);
  ASSERT_NE(ivf, nullptr);
  EXPECT_EQ(ivf->num_rows(), 2000u);
  EXPECT_EQ(ivf->total_partitions(), 8u);
  double hits = 0;
  CountingMetrics m;
  for (size_t i = 0; i < 50; ++i) {
    const float* q = &f.vectors[i * 37 * f.dim];
    // The queries are stored vectors, every 37th one, up to row 49 * 37 = 1813 of 2000.
    auto got = ann(*idx, std::vector<float>(q, q + f.dim), 10, std::nullopt, m);
    auto want = f.exact(q, 10);
    for (uint64_t id : got) hits += std::count(want.begin(), want.end(), id);
  }
  // 50 queries for 10 rows make 500 possible hits. All partitions are probed, so what is lost
  // comes from the quantized distances, and the test asks for 80 percent agreement instead of
  // equality.
  EXPECT_GE(hits / 500.0, 0.8);
  // Three probes at most; the statistics carry the model and the sub-index.
  VectorQuery q;
  q.key = arrow::Float32Array::from_vector(std::vector<float>(f.vectors.begin(), f.vectors.begin() + 16));
  q.maximum_nprobes = 3;
  EXPECT_EQ(idx->find_partitions(q).value().ids->length(), 3);
  auto stats = idx->statistics().value();
  EXPECT_EQ(stats["index_type"], "IVF_PQ");
  EXPECT_EQ(stats["num_partitions"], 8);
  EXPECT_EQ(stats["partitions"].size(), 8u);
  EXPECT_EQ(stats["centroids"].size(), 8u);
  EXPECT_TRUE(stats["loss"].is_null());
  EXPECT_EQ(stats["index_file_version"], "Legacy");
  EXPECT_EQ(stats["sub_index"]["index_type"], "PQ");
  // The included fragments are taken from the upper halves of the row ids, so this means reading
  // the ids of the partitions; the ids in this file span three fragments.
  EXPECT_EQ(ivf->calculate_included_frags().value().cardinality(), 3u);
}

TEST(LegacyIvfIndex, StatisticsTakeCentroidsOfEveryTensorType) {
  Built f;
  auto ivf = std::dynamic_pointer_cast<const LegacyIvfIndex>(f.open(f.reader()).value());
  ASSERT_NE(ivf, nullptr);
  // A file's centroid tensor may hold doubles: the statistics list them like floats.
  IvfModel model = ivf->ivf_model();
  const auto& floats = arrow::as<arrow::Float32Array>(*model.centroids->values()).values();
  // Widening a float to a double is exact, so the statistics of both indices can be compared for
  // equality without a tolerance.
  std::vector<double> wide(floats.begin(), floats.end());
  model.centroids = arrow::FixedSizeListArray::try_new_from_values(arrow::Float64Array::from_vector(std::move(wide)),
                                                                   model.centroids->value_length())
                        .value();
  // The index is put together directly from the changed model, sharing the sub-index of the opened
  // one, so no file with a double tensor has to be written.
  auto doubles = LegacyIvfIndex::try_new("d", std::move(model), f.reader(), ivf->sub_index(), DistanceType::L2,
                                         VimraCache::with_capacity(1 << 20))
                     .value();
  auto stats = doubles->statistics();
  ASSERT_TRUE(stats) << stats.error();
  EXPECT_EQ((*stats)["centroids"], ivf->statistics().value()["centroids"]);
}

TEST(LegacyIvfIndex, PartitionLoadsAndTheCache) {
  Built f;
  auto counting = std::make_shared<testing::CountingReader>(f.reader(), std::chrono::milliseconds(30));
  auto idx = f.open(counting).value();
  // Opening reads ranges too, so this count is the base that the later checks subtract.
  const size_t opening = counting->ranges.load();
  VectorQuery q;
  q.key = arrow::Float32Array::from_vector(std::vector<float>(f.vectors.begin(), f.vectors.begin() + 16));
  q.k = 5;
  // Two concurrent searches of one uncached partition: one load, two ranges. The load's
  // reads wait until both searches have missed the cache.
  CountingMetrics m1, m2;
  // The loads are reported before the reads begin, so the sum reaches 2 once both threads have
  // missed. Without this gate one thread could finish its load first, the other would hit the
  // cache, and the test would not cover sharing a load in progress.
  counting->release_when = std::make_shared<const std::function<bool()>>(
      [&] { return m1.parts.load() + m2.parts.load() >= 2; });
  std::thread a([&] { EXPECT_TRUE(idx->search_in_partition(2, q, nullptr, m1)); });
  std::thread b([&] { EXPECT_TRUE(idx->search_in_partition(2, q, nullptr, m2)); });
  a.join();
  b.join();
  counting->release_when.store(nullptr);
  // The thread that did not load waited for the other's result: separate loads would have made
  // four ranges.
  EXPECT_EQ(counting->ranges.load() - opening, 2u);
  EXPECT_EQ(m1.parts.load() + m2.parts.load(), 2u);  // both missed before the wait
  CountingMetrics m3;
  ASSERT_TRUE(idx->search_in_partition(2, q, nullptr, m3));
  // A cached partition reports no load, which makes this metric a count of cache misses.
  EXPECT_EQ(m3.parts.load(), 0u);
  EXPECT_EQ(counting->ranges.load() - opening, 2u);
  // A partition read for its rows is not cached.
  ASSERT_TRUE(idx->partition_reader(3, true, m3));
  ASSERT_TRUE(idx->search_in_partition(3, q, nullptr, m3));
  // Two ranges from the first load, two for reading partition 3 as rows, and two more for
  // searching it, since the row read left nothing in the cache: 6.
  EXPECT_EQ(counting->ranges.load() - opening, 6u);
  // Past the last partition: one load reported, then the refusal.
  CountingMetrics m4;
  // Ids run from 0 to 7, so 8 is the first invalid one. The load is counted before the id is
  // checked, so moving the check earlier would change the metric.
  auto past = idx->search_in_partition(8, q, nullptr, m4);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "partition id 8 is out of range of 8 partitions");
  EXPECT_EQ(m4.parts.load(), 1u);
  // Operations the index does not offer answer NotSupported.
  EXPECT_EQ(idx->search(q, nullptr, m4).error().kind(), VimraError::Kind::NotSupported);
  EXPECT_EQ(idx->remap({}).error().message(), "Remapping IVF in this way not supported");
}

// A reader that holds 1000 bytes of its own, as a reader of a small file holds the file.
class HoldingReader final : public io::Reader {
 public:
  // The size methods below report this object and the fixed 1000 bytes but nothing of the wrapped
  // reader, which keeps the expected difference easy to compute. Everything else is forwarded.
  explicit HoldingReader(io::ReaderRef inner) : inner_(std::move(inner)) {}
  std::string debug_string() const override { return inner_->debug_string(); }
  size_t deep_size_of() const override { return sizeof(*this) + deep_size_of_children(); }
  size_t deep_size_of_children() const override { return 1000; }
  const io::Path& path() const override { return inner_->path(); }
  uint64_t block_size() const override { return inner_->block_size(); }
  uint64_t io_parallelism() const override { return inner_->io_parallelism(); }
  objstore::Result<uint64_t> size() override { return inner_->size(); }
  objstore::Result<io::Bytes> get_range(uint64_t start, uint64_t end) override { return inner_->get_range(start, end); }
  objstore::Result<io::Bytes> get_all() override { return inner_->get_all(); }

 private:
  io::ReaderRef inner_;
};

TEST(LegacyIvfIndex, TheIndexFileReaderIsCountedOnce) {
  Built f;
  auto plain_reader = f.reader();
  auto plain = f.open(plain_reader).value();
  auto holding = f.open(std::make_shared<HoldingReader>(f.reader())).value();
  DeepSizeContext a, b;
  const size_t with_plain = plain->deep_size_of_children(a);
  const size_t with_holding = holding->deep_size_of_children(b);
  // Both indices come from the same file and differ in the reader alone, so the difference in
  // their sizes must equal the difference between the two readers' deep sizes. Counting the reader
  // once for the index and again through another holder would double it.
  EXPECT_EQ(with_holding - with_plain, sizeof(HoldingReader) + 1000 - plain_reader->deep_size_of());
}

TEST(LegacyIvfIndex, CosineRanksWithL2AndLeavesTheKeyToTheCaller) {
  Built f(DistanceType::Cosine);
  auto idx = f.open(f.reader()).value();
  auto ivf = std::dynamic_pointer_cast<const LegacyIvfIndex>(idx);
  ASSERT_NE(ivf, nullptr);
  CountingMetrics m;
  std::vector<float> key(f.vectors.begin() + 16 * 5, f.vectors.begin() + 16 * 6), big(key);
  for (float& x : big) x *= 7.0f;
  // The plan normalises the key once for a Cosine index; the index ranks the key it is
  // given by L2, so a second normalisation cannot move its bits.
  VectorQuery q;
  // The key is deliberately not of unit length. If the index normalised it, the distances would
  // differ from those the model gives for the raw key by L2, and the comparison below would fail.
  q.key = arrow::Float32Array::from_vector(big);
  auto ranked = idx->find_partitions(q).value();
  auto by_l2 = ivf->ivf_model().find_partitions(*q.key, ivf->total_partitions(), DistanceType::L2).value();
  EXPECT_TRUE(ranked.ids->equals(*by_l2.ids));
  EXPECT_TRUE(ranked.distances->equals(*by_l2.distances));
  // Normalised by the caller, a key and the same key scaled by 7 find the same rows.
  auto unit = [](const std::vector<float>& v) {
    auto n = linalg::normalize_vector(*arrow::Float32Array::from_vector(v)).value();
    auto values = arrow::as<arrow::Float32Array>(*n).values();
    return std::vector<float>(values.begin(), values.end());
  };
  EXPECT_EQ(ann(*idx, unit(key), 10, 3, m), ann(*idx, unit(big), 10, 3, m));
}

// Every partition searched; the sorted ids found, or the first error.
Result<std::vector<uint64_t>> search_all(const VectorSearchIndex& idx, std::vector<float> key) {
  VectorQuery q;
  q.key = arrow::Float32Array::from_vector(std::move(key));
  q.k = 20;
  NoOpMetricsCollector none;
  VIMRA_ASSIGN_OR_RETURN(NearestPartitions parts, idx.find_partitions(q));
  std::vector<uint64_t> out;
  for (uint32_t p : parts.ids->values()) {
    VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch b, idx.search_in_partition(p, q, nullptr, none));
    auto r = ids_of(b);
    out.insert(out.end(), r.begin(), r.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

TEST(LegacyIvfIndex, RewriteFollowsCompaction) {
  Built f;
  auto idx = f.open(f.reader()).value();
  auto ivf = std::dynamic_pointer_cast<const LegacyIvfIndex>(idx);
  // Partition 1 loses every row, even ids move to new ones, every tenth row of the rest goes.
  RowIdMap mapping;
  // Computes each vector's partition from the centroids, so the test knows which rows partition 1
  // holds without reading the index.
  const auto part1 = testing::assign(f.vectors, f.centroids, f.dim);
  size_t kept = 0;
  for (size_t i = 0; i < f.ids.size(); ++i) {
    const uint64_t id = f.ids[i];
    // The three fates of a row are dropped, moved to fragment 7 with its row number as offset, or
    // left out of the mapping. The last group is the odd rows that were not dropped, and they must
    // keep their old ids.
    if (part1[i] == 1 || i % 10 == 3) {
      mapping[id] = std::nullopt;
    } else if (i % 2 == 0) {
      mapping[id] = (uint64_t{7} << 32) | i;
      ++kept;
    } else {
      ++kept;
    }
  }
  const objstore::Path out = objstore::Path::from(f.tmp.path()).child("new.idx");
  ASSERT_TRUE(rewrite_legacy_ivf_pq(*ivf, *f.store, out, mapping, "vec_idx", "vec", 3));
  auto reader = f.store->open(out).value();
  auto record = read_legacy_index_proto(*reader).value();
  EXPECT_EQ(record.dataset_version(), 3u);
  auto fresh = open_legacy_vector_index(record.vector_index(), "n", reader, VimraCache::with_capacity(1 << 24)).value();
  EXPECT_EQ(fresh->num_rows(), kept);
  const IvfModel& m = fresh->ivf_model();
  // An emptied partition stays in the index with length 0, so partition ids keep matching the
  // centroids, which are carried over unchanged.
  EXPECT_EQ(m.lengths[1], 0u);
  EXPECT_EQ(m.offsets[0], 0u);
  // A row takes 8 code bytes and 8 id bytes, and the partitions follow one another without gaps.
  // The emptied partition 1 therefore shares its offset with partition 2.
  for (size_t p = 1; p < m.offsets.size(); ++p) EXPECT_EQ(m.offsets[p], m.offsets[p - 1] + m.lengths[p - 1] * (8 + 8));
  EXPECT_TRUE(m.centroids->equals(*ivf->ivf_model().centroids));
  // A vector finds its moved id, and no dropped id comes back.
  CountingMetrics none;
  std::set<uint64_t> seen;
  size_t moved = 0, found = 0;
  for (size_t i = 0; i < 400; i += 7) {
    auto got = ann(*fresh, std::vector<float>(f.vectors.begin() + i * f.dim, f.vectors.begin() + (i + 1) * f.dim), 10,
                   std::nullopt, none);
    seen.insert(got.begin(), got.end());
    auto it = mapping.find(f.ids[i]);
    if (it != mapping.end() && it->second) {
      // Counts the queries whose own row was moved, then how many of those find it under the new
      // id among ten results. The distances are approximate, so half is enough; the first check
      // makes sure there were moved rows to look for.
      ++moved;
      found += std::count(got.begin(), got.end(), *it->second) > 0;
    }
  }
  for (const auto& [from, to] : mapping) {
    if (!to) {
      EXPECT_EQ(seen.count(from), 0u);
    }
  }
  EXPECT_GT(moved, 5u);
  EXPECT_GE(found * 2, moved);
}

// Each partition's rows after a rewrite are the old rows the mapping keeps, in their order,
// each with its own code bytes: for a mapping over one fragment's ids (looked up through a
// bitmap of the ids it names) and for one over ids spread across fragments.
TEST(LegacyIvfIndex, RewriteKeepsEachRowsCodes) {
  Built f;
  auto ivf = std::dynamic_pointer_cast<const LegacyIvfIndex>(f.open(f.reader()).value());
  auto rows_of = [](const LegacyIvfIndex& idx, size_t p) {
    NoOpMetricsCollector none;
    auto part = std::dynamic_pointer_cast<const PQIndex>(idx.load_cached_partition(p, false, none).value());
    const auto ids = part->row_id_array()->values();
    const auto codes = part->code()->values();
    const size_t n = ids.size(), m = part->pq().num_sub_vectors;
    std::vector<std::pair<uint64_t, std::vector<uint8_t>>> out;
    for (size_t i = 0; i < n; ++i) {
      std::vector<uint8_t> c;
      // In memory the codes are stored by sub-vector, not by row as in the file: byte j of row i
      // is at j * n + i. With 3 rows, byte 2 of row 1 is at 2 * 3 + 1 = 7.
      for (size_t j = 0; j < m; ++j) c.push_back(codes[j * n + i]);
      out.emplace_back(ids[i], std::move(c));
    }
    return out;
  };
  for (bool one_fragment : {true, false}) {
    SCOPED_TRACE(one_fragment);
    RowIdMap mapping;
    for (size_t i = 0; i < f.ids.size(); ++i) {
      const uint64_t id = f.ids[i];
      // Ids outside fragment 0 are left out of the mapping, so the rewrite must keep them as they
      // are. In the other round the mapping touches ids of every fragment.
      if (one_fragment && (id >> 32) != 0) continue;
      if (i % 5 == 1) mapping[id] = std::nullopt;
      if (i % 5 == 2) mapping[id] = (uint64_t{9} << 32) | i;
    }
    const objstore::Path out = objstore::Path::from(f.tmp.path()).child(one_fragment ? "one.idx" : "spread.idx");
    ASSERT_TRUE(rewrite_legacy_ivf_pq(*ivf, *f.store, out, mapping, "vec_idx", "vec", 2));
    auto reader = f.store->open(out).value();
    auto record = read_legacy_index_proto(*reader).value();
    auto fresh = std::dynamic_pointer_cast<const LegacyIvfIndex>(
        open_legacy_vector_index(record.vector_index(), "n", reader, VimraCache::with_capacity(1 << 24)).value());
    ASSERT_EQ(fresh->total_partitions(), ivf->total_partitions());
    size_t dropped = 0;
    for (size_t p = 0; p < ivf->total_partitions(); ++p) {
      auto want = rows_of(*ivf, p);
      // Builds the expected rows by applying the mapping to the old ones: the predicate removes
      // dropped rows and, for moved ones, changes the id in place while the codes stay attached.
      // Erasing keeps the order of the remaining rows, which the rewrite has to match.
      std::erase_if(want, [&](auto& row) {
        auto it = mapping.find(row.first);
        if (it == mapping.end()) return false;
        if (!it->second) return ++dropped, true;
        row.first = *it->second;
        return false;
      });
      EXPECT_EQ(rows_of(*fresh, p), want) << "partition " << p;
    }
    // Guards against a mapping that drops little or nothing, with which the comparisons above
    // would prove hardly anything.
    EXPECT_GT(dropped, 100u);
  }
}

TEST(LegacyIvfIndex, DamagedFiles) {
  testing::LegacyPqFile f;
  f.build(testing::clustered(600, 8, 4, 9), 8, 4, 2);
  ASSERT_FALSE(HasFatalFailure());
  const std::string path = f.tmp.path() + "/index.idx";
  std::ifstream in(path, std::ios::binary);
  const std::string original((std::istreambuf_iterator<char>(in)), {});
  std::vector<float> key(f.vectors.begin(), f.vectors.begin() + 8);
  // The answer of the intact file, kept to compare with once the original bytes are back.
  const auto want = search_all(*f.open(f.reader()).value(), key).value();
  auto rewrite = [&](const std::string& bytes) {
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the next open reads it.
    std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  // A record whose partition ranges pass the end of the file: the load refuses, unread.
  {
    IvfModel ivf = f.ivf;
    // At 10 bytes a row, 2^30 rows would reach about 10 GiB past the offset, far beyond the end of
    // this file.
    ivf.lengths[1] = 1u << 30;
    IvfPqIndexMetadata md{"n", "vec", 8, 1, DistanceType::L2, ivf, f.pq, {}};
    auto w = f.store->create(f.path()).value();
    // Copies just the partition data, up to the end of the last partition at 2 code bytes and 8 id
    // bytes a row. The old record and footer are left out and replaced by a tail with the changed
    // lengths.
    ASSERT_TRUE(w->write_all(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(original.data()),
                                                      f.ivf.offsets.back() + f.ivf.lengths.back() * 10)));
    ASSERT_TRUE(write_legacy_index_tail(*w, md.to_proto().value()));
    ASSERT_TRUE(w->shutdown());
    // Opening still succeeds, because the range is checked when a partition is loaded. One bad
    // length then makes one partition unusable, and partition 0 can still be searched.
    auto idx = f.open(f.reader()).value();
    NoOpMetricsCollector none;
    VectorQuery q;
    q.key = arrow::Float32Array::from_vector(key);
    q.k = 5;
    auto r = idx->search_in_partition(1, q, nullptr, none);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    EXPECT_TRUE(idx->search_in_partition(0, q, nullptr, none));
  }
  // Truncated files and seeded byte damage: the same answer or an error, never a crash.
  for (size_t cut : {size_t{0}, size_t{10}, size_t{15}, original.size() - 17, original.size() - 1}) {
    rewrite(original.substr(0, cut));
    EXPECT_FALSE(f.open(f.reader()));
  }
  // The seed is fixed and the generator's sequence is set by the C++ standard, so a failing round
  // can be repeated.
  std::mt19937 rng(2024);
  size_t errors = 0;
  for (int round = 0; round < 300; ++round) {
    std::string damaged = original;
    const int flips = 1 + static_cast<int>(rng() % 4);
    // Between one and four bytes are overwritten with random values. A new value may equal the old
    // one, so a round need not damage anything, and the test does not demand an error from each.
    for (int i = 0; i < flips; ++i) damaged[rng() % damaged.size()] = static_cast<char>(rng());
    rewrite(damaged);
    auto idx = f.open(f.reader());
    if (!idx) {
      ++errors;
      continue;
    }
    auto got = search_all(**idx, key);
    if (!got) ++errors;
  }
  EXPECT_GT(errors, 0u);
  // With the original bytes restored, the first answer must come back, which shows that the
  // damaged rounds left nothing behind that affects later opens.
  rewrite(original);
  EXPECT_EQ(search_all(*f.open(f.reader()).value(), key).value(), want);
}

}  // namespace
}  // namespace vimra::index
