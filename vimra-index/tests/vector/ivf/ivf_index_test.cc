// The seven pairs through the whole road: hand-made partitions merged into real files,
// opened, loaded, searched, read back and (for the flat sub-index) remapped.

#include <gtest/gtest.h>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"

namespace vimra::index {
namespace {

using namespace testing;

template <typename S_, typename Q_>
struct Pair {
  using S = S_;
  using Q = Q_;
};

using Pairs = ::testing::Types<Pair<FlatIndex, FlatQuantizer>, Pair<FlatIndex, FlatBinQuantizer>,
                               Pair<FlatIndex, ProductQuantizer>, Pair<FlatIndex, ScalarQuantizer>,
                               Pair<HNSW, FlatQuantizer>, Pair<HNSW, ScalarQuantizer>, Pair<HNSW, ProductQuantizer>>;

template <typename P>
class EveryPair : public ::testing::Test {
 protected:
  using S = typename P::S;
  using Q = typename P::Q;
  static constexpr size_t kDim = 8;
  static constexpr bool kHnsw = SubIndexTraits<S>::kType == SubIndexType::Hnsw;

  // Three partitions: an empty marker; a storage without rows (beside a graph over other
  // rows for the HNSW pairs); 40 rows with ids from 1000.
  void SetUp() override {
    training = clustered(300, kDim, 3, 11);
    rows = std::vector<float>(training.begin(), training.begin() + 40 * kDim);
    q = QuantKit<Q>::train(training, kDim, DistanceType::L2);
    // Partition 2's centroid is the origin, so the PQ codes of its raw rows are those of
    // their residuals.
    std::vector<float> cents(training.begin(), training.begin() + 2 * kDim);
    cents.resize(3 * kDim, 0.0f);
    centroids = fsl<Float32Type>(cents, kDim);
    if constexpr (std::is_same_v<Q, FlatBinQuantizer>) centroids = fsl<arrow::UInt8Type>(QuantKit<Q>::bytes(cents), kDim);
    std::vector<uint64_t> ids;
    for (uint64_t i = 0; i < 40; ++i) ids.push_back(1000 + i);
    auto full = QuantKit<Q>::store(q, ids, rows);
    auto none = QuantKit<Q>::store(q, {}, {});
    std::vector<PartitionBuildResult<S, Q>> items;
    items.push_back(std::nullopt);
    auto other = QuantKit<Q>::store(q, {1, 2, 3, 4, 5}, std::vector<float>(training.begin() + 100 * kDim,
                                                                           training.begin() + 105 * kDim));
    items.push_back(BuiltPartition<S, Q>{none, SubKit<S>::build(other), 0.5});
    items.push_back(BuiltPartition<S, Q>{full, SubKit<S>::build(full), 1.0});
    IvfModel model = IvfModel::create(centroids, 7.0);
    ASSERT_TRUE((merge_partitions<S, Q>(*dir.store, dir.dir(), model, q, distance(), nullptr, stream_of(std::move(items)))));
  }
  DistanceType distance() const {
    return std::is_same_v<Q, FlatBinQuantizer> ? DistanceType::Hamming : DistanceType::L2;
  }
  std::vector<float> row(size_t i) const { return {rows.begin() + i * kDim, rows.begin() + (i + 1) * kDim}; }
  VectorQuery query_of(size_t i, uint64_t k) const {
    VectorQuery vq;
    vq.key = QuantKit<Q>::query(row(i));
    vq.k = k;
    return vq;
  }

  IndexDir dir;
  std::vector<float> training, rows;
  Q q;
  std::shared_ptr<const arrow::FixedSizeListArray> centroids;
};

TYPED_TEST_SUITE(EveryPair, Pairs);

TYPED_TEST(EveryPair, MergeOpenLoadSearchReadAndRemap) {
  using S = typename TestFixture::S;
  using Q = typename TestFixture::Q;
  constexpr bool hnsw = TestFixture::kHnsw;
  // The files: the storage model locates 0, 0 and 40 rows; the index model the graphs.
  auto aux = read_ivf_model(*this->dir.file("auxiliary.idx"), IvfFile::Auxiliary);
  ASSERT_TRUE(aux) << aux.error();
  EXPECT_EQ(aux->offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(aux->lengths, (std::vector<uint32_t>{0, 0, 40}));
  auto idx = read_ivf_model(*this->dir.file("index.idx"), IvfFile::Index);
  ASSERT_TRUE(idx);
  EXPECT_EQ(idx->lengths[0], 0u);
  EXPECT_EQ(idx->lengths[1] > 0, hnsw);
  EXPECT_EQ(idx->loss, 7.0);  // no shuffle reader: the model's own loss

  auto index = this->dir.template open<S, Q>();
  ASSERT_TRUE(index) << index.error();
  const auto& ix = **index;
  EXPECT_EQ(ix.index_type(), (pair_index_type<S, Q>()));
  EXPECT_EQ(ix.total_partitions(), 3u);
  EXPECT_EQ(ix.num_rows(), 40u);
  EXPECT_EQ(ix.sub_index_type().first, SubIndexTraits<S>::kType);

  // What an IVF index does not offer is refused, and leaves it usable.
  NoOpMetricsCollector quiet;
  auto kind_of = [](const auto& r) { return r ? std::optional<VimraError::Kind>() : r.error().kind(); };
  EXPECT_EQ(kind_of(ix.search(this->query_of(0, 5), nullptr, quiet)), VimraError::Kind::NotSupported);
  EXPECT_EQ(kind_of(ix.calculate_included_frags()), VimraError::Kind::NotSupported);
  EXPECT_EQ(kind_of(ix.to_batch_stream(true)), VimraError::Kind::NotSupported);
  EXPECT_EQ(kind_of(ix.row_ids()), VimraError::Kind::NotSupported);
  EXPECT_EQ(ix.load(nullptr, 0, 0).error().message(), "Flat index does not support load");
  EXPECT_EQ(ix.load_partition(nullptr, 0, 0, 1).error().message(), "Flat index does not support load");
  EXPECT_EQ(ix.remap({}).error().message(), "Remapping IVF in this way not supported");
  EXPECT_TRUE(ix.prewarm());
  EXPECT_FALSE(ix.is_loadable());
  EXPECT_FALSE(ix.use_residual());

  CountingMetrics metrics;
  EXPECT_EQ(ix.search_in_partition(0, this->query_of(0, 5), nullptr, metrics)->num_rows(), 0);
  // A graph over rows its storage does not hold is refused at load, not searched.
  auto odd = ix.load_partition(1, true, metrics);
  EXPECT_EQ(odd.has_value(), !hnsw);
  if (!odd) {
    EXPECT_NE(odd.error().message().find("graph of 5 nodes over 0 rows"), std::string::npos) << odd.error();
  }

  // The graph is built on four threads, so its shape varies from run to run: the search
  // looks at every node (ef = 40) so that the answer does not hang on the graph's luck.
  auto asked = this->query_of(5, 3);
  asked.ef = 40;
  auto found = ix.search_in_partition(2, asked, nullptr, metrics);
  ASSERT_TRUE(found) << found.error();
  ASSERT_GE(found->num_rows(), 1);
  auto ids = row_ids_of(*found);
  EXPECT_NE(std::find(ids.begin(), ids.end(), 1005u), ids.end()) << found->debug_string();
  const auto d = distances_of(*found);
  EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));

  // The stored rows as they are held: a PQ partition's codes stay column-major.
  auto read = ix.partition_reader(2, true, metrics);
  ASSERT_TRUE(read);
  // The stream knows its one item; a failed item would not end it.
  EXPECT_EQ((*read)->size_hint(), (rt::SizeHint{1, 1}));
  EXPECT_EQ((*read)->after_error(), rt::AfterError::GoOn);
  auto batches = sql::collect(**read);
  ASSERT_TRUE(batches);
  ASSERT_EQ(batches->size(), 1u);
  EXPECT_EQ((*batches)[0].num_columns(), 2u);
  if constexpr (std::is_same_v<Q, ProductQuantizer>) {
    auto raw = read_all(*this->dir.file("auxiliary.idx"));
    EXPECT_TRUE((*batches)[0].column(1)->equals(*raw.column(1)));
  }
  auto ids_only = ix.partition_reader(2, false, metrics);
  ASSERT_TRUE(ids_only);
  EXPECT_EQ((*ids_only)->schema()->num_fields(), 1u);

  const std::string moved = "0f0e0d0c-0b0a-4908-8706-0504030201ff";
  RowIdMap map{{1005, 2005}, {1006, std::nullopt}, {77, 78}};
  auto remapped = ix.remap_to(this->dir.store, map, "vec", this->dir.dir(moved));
  if constexpr (hnsw) {
    ASSERT_FALSE(remapped);
    EXPECT_EQ(remapped.error().message(),
              "Remapping is not supported for index type " + index_type_name(SubIndexTraits<S>::kType,
                                                                             QuantizerTraits<Q>::kType));
  } else {
    ASSERT_TRUE(remapped) << remapped.error();
    auto again = this->dir.template open<S, Q>(moved);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ((*again)->num_rows(), 39u);
    EXPECT_EQ((*again)->ivf_model().loss, 7.0);
    auto hit = (*again)->search_in_partition(2, this->query_of(5, 40), nullptr, metrics);
    ASSERT_TRUE(hit);
    auto now = row_ids_of(*hit);
    EXPECT_NE(std::find(now.begin(), now.end(), 2005u), now.end());
    EXPECT_EQ(std::find(now.begin(), now.end(), 1006u), now.end());
    EXPECT_EQ(std::find(now.begin(), now.end(), 1005u), now.end());
    if constexpr (std::is_same_v<Q, ProductQuantizer>) {
      // The codebook is carried over unchanged.
      auto a = std::get<ProductQuantizer>(ix.quantizer().value());
      auto b = std::get<ProductQuantizer>((*again)->quantizer().value());
      EXPECT_TRUE(a.codebook->equals(*b.codebook));
    }
  }
}

}  // namespace
}  // namespace vimra::index
