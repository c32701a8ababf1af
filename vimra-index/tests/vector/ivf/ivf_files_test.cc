// The index files as the merge writes them (keys, buffers, models, losses), the refusals
// before any file is opened, and the statistics of the opened index.

#include <gtest/gtest.h>

#include <filesystem>
#include <numeric>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/vector/tensor.h"

namespace vimra::index {
namespace {

using namespace testing;

// Merges built partitions into an index directory and reads back what was written: `auxiliary.idx`
// with the quantized rows and `index.idx` with the centroids, the loss and the sub-indexes. Each
// test makes a temporary directory, feeds merge_partitions a stream with one result per centroid,
// in partition order, and then inspects the raw files or opens the index for its statistics.
// Partitions without rows are part of the stream, because offsets and lengths are kept by
// position. The refusal tests hand over the same pieces with one of them missing or wrong.
constexpr size_t kDim = 8;

// A flat float partition of `n` rows with ids from `first`.
BuiltPartition<FlatIndex, FlatQuantizer> flat_part(size_t n, uint64_t first, double loss) {
  std::vector<uint64_t> ids;
  // Ids run on from `first`, so partitions built with distant starts, such as 0 and 100, share no
  // row id.
  for (size_t i = 0; i < n; ++i) ids.push_back(first + i);
  auto v = clustered(n, kDim, 2, static_cast<uint32_t>(first));
  return {QuantKit<FlatQuantizer>::store(FlatQuantizer{kDim, DistanceType::L2}, ids, v), FlatIndex{}, loss};
}

// Three centroids mean that a merge with this model expects exactly three results in its stream.
// The loss of 9.0 is set apart from the partition losses used here, so a test can tell which of
// them reached the file.
IvfModel three_centroids() { return IvfModel::create(fsl<Float32Type>(clustered(3, kDim, 3, 1), kDim), 9.0); }

const arrow::Metadata& metadata_of(const datafile::FileReader& r) { return r.metadata()->file_schema->metadata; }

TEST(IvfFiles, KeysBuffersModelsAndLosses) {
  IndexDir dir;
  std::vector<PartitionBuildResult<FlatIndex, FlatQuantizer>> items;
  items.push_back(flat_part(5, 0, 1.0));
  items.push_back(PartitionBuildResult<FlatIndex, FlatQuantizer>::empty(0.25));  // no rows left, its loss kept
  items.push_back(flat_part(7, 100, 0.5));
  // The sizes match the three results below, and the last argument is the loss gathered before the
  // partitions were built.
  auto shuffled = IvfShuffleReader::create(dir.store, dir.dir(), {5, 0, 7}, 2.5).value();
  ASSERT_TRUE((merge_partitions<FlatIndex, FlatQuantizer>(*dir.store, dir.dir(), three_centroids(),
                                                          FlatQuantizer{kDim, DistanceType::L2}, DistanceType::L2,
                                                          shuffled.get(), stream_of(std::move(items)))));
  auto aux = dir.file("auxiliary.idx");
  const auto& am = metadata_of(*aux);
  EXPECT_EQ(am.size(), 3u);
  EXPECT_EQ(am.at("distance_type"), "l2");
  EXPECT_EQ(am.at("vimra:ivf"), "1");
  // The value is a JSON array that holds JSON texts, so a reader has to parse twice: once for the
  // array and once for the text inside.
  EXPECT_EQ(am.at("storage_metadata"), R"(["{\"dim\":8}"])");
  // 5 + 0 + 7 rows, stored one partition after another.
  EXPECT_EQ(aux->num_rows(), 12u);
  auto storage = read_ivf_model(*aux, IvfFile::Auxiliary).value();
  // Offsets are running sums of the lengths. The empty partition 1 takes no space and so shares
  // offset 5 with partition 2; only the lengths tell them apart.
  EXPECT_EQ(storage.offsets, (std::vector<uint64_t>{0, 5, 5}));
  EXPECT_EQ(storage.lengths, (std::vector<uint32_t>{5, 0, 7}));
  // Centroids and loss belong to the model in `index.idx`. The auxiliary copy carries just the row
  // ranges, so the two files can't disagree about them.
  EXPECT_EQ(storage.centroids, nullptr);
  EXPECT_FALSE(storage.loss);
  auto idx = dir.file("index.idx");
  const auto& im = metadata_of(*idx);
  EXPECT_EQ(im.size(), 3u);
  EXPECT_EQ(im.at("vimra:index"), R"({"type":"IVF_FLAT","distance_type":"l2"})");
  EXPECT_EQ(im.at("vimra:flat"), R"(["","",""])");
  // A flat sub-index has no rows of its own, so the model in this file lists zero offsets while
  // the auxiliary file holds the 12 rows.
  EXPECT_EQ(idx->num_rows(), 0u);
  auto model = read_ivf_model(*idx, IvfFile::Index).value();
  EXPECT_EQ(model.offsets, (std::vector<uint64_t>{0, 0, 0}));
  EXPECT_EQ(model.centroids->length(), 3);
  // The model came in with a loss of 9.0, which is not part of this sum: with a shuffle reader
  // given, the total is made up afresh.
  EXPECT_EQ(model.loss, 4.25);  // 1.0 + 0.25 + 0.5 from the partitions, 2.5 from the shuffle
}

TEST(IvfFiles, ScalarAndProductRecords) {
  IndexDir dir;
  auto rows = clustered(300, kDim, 3, 2);
  auto sq = QuantKit<ScalarQuantizer>::train(rows, kDim, DistanceType::Dot);
  // The 16 floats are two rows of 8 for ids 1 and 2. The other two partitions are empty but still
  // take their places in the stream, one for each centroid.
  std::vector<PartitionBuildResult<FlatIndex, ScalarQuantizer>> sqs{
      BuiltPartition<FlatIndex, ScalarQuantizer>{QuantKit<ScalarQuantizer>::store(sq, {1, 2}, {rows.begin(), rows.begin() + 16}, DistanceType::Dot),
                                                 FlatIndex{}, 0.0},
      std::nullopt, std::nullopt};
  ASSERT_TRUE((merge_partitions<FlatIndex, ScalarQuantizer>(*dir.store, dir.dir(), three_centroids(), sq,
                                                            DistanceType::Dot, nullptr, stream_of(std::move(sqs)))));
  // The type text joins the sub-index and the quantizer. A flat sub-index adds no part of its own,
  // hence IVF_SQ, whereas a graph gives names such as IVF_HNSW_PQ.
  EXPECT_EQ(metadata_of(*dir.file("index.idx")).at("vimra:index"), R"({"type":"IVF_SQ","distance_type":"dot"})");
  EXPECT_EQ(metadata_of(*dir.file("auxiliary.idx")).at("storage_metadata"),
            nlohmann::json::array({sq.metadata.to_json()}).dump());

  // A second id puts this index into a directory of its own, so the files written above stay
  // untouched.
  const std::string pq_id = "11111111-2222-4333-8444-555555555555";
  auto pq = QuantKit<ProductQuantizer>::train(rows, kDim, DistanceType::L2);
  // With every partition empty the quantizer's record must still be complete, since it comes from
  // the trained quantizer and not from any stored rows.
  std::vector<PartitionBuildResult<HNSW, ProductQuantizer>> pqs{std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE((merge_partitions<HNSW, ProductQuantizer>(*dir.store, dir.dir(pq_id), three_centroids(), pq,
                                                        DistanceType::L2, nullptr, stream_of(std::move(pqs)))));
  auto aux = dir.file("auxiliary.idx", pq_id);
  auto md = ProductQuantizationMetadata::from_json(
      nlohmann::json::parse(metadata_of(*aux).at("storage_metadata"))[0].get<std::string>());
  ASSERT_TRUE(md);
  // The codebook lives in a global buffer and the metadata holds only its position, which is why
  // the inline tensor has to be empty. The read below uses the same position, 2.
  EXPECT_EQ(md->codebook_position, 2u);
  EXPECT_TRUE(md->transposed);
  EXPECT_TRUE(md->codebook_tensor.empty());
  auto book = aux->read_global_buffer(2).value();
  // Decoding must give back the trained codebook value for value; codes can't be interpreted
  // against a different one.
  auto tensor = decode_tensor(std::span<const uint8_t>(book.data(), book.size())).value();
  EXPECT_TRUE(tensor_to_fixed_size_list(tensor).value()->equals(*pq.codebook));
  EXPECT_EQ(metadata_of(*dir.file("index.idx", pq_id)).at("vimra:hnsw"), R"(["","",""])");
}

TEST(IvfFiles, RefusalsBeforeAnyFileAndCountMismatch) {
  IndexDir dir;
  auto merge = [&](std::optional<IvfModel> model, std::optional<FlatQuantizer> q, size_t items) {
    // Default-built results stand for empty partitions, so the cases vary only the model, the
    // quantizer and the number of items.
    std::vector<PartitionBuildResult<FlatIndex, FlatQuantizer>> v(items);
    return merge_partitions<FlatIndex, FlatQuantizer>(*dir.store, dir.dir(), model, q, DistanceType::L2, nullptr,
                                                      stream_of(std::move(v)));
  };
  const FlatQuantizer fq{kDim, DistanceType::L2};
  struct Case {
    Status status;
    VimraError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {merge(std::nullopt, fq, 3), VimraError::Kind::InvalidInput, "IVF not set before merge partitions"},
      {merge(three_centroids(), std::nullopt, 3), VimraError::Kind::InvalidInput,
       "quantizer not set before merge partitions"},
      {merge(IvfModel::empty(), fq, 0), VimraError::Kind::InvalidInput, "no centroids"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.status) << c.text;
    EXPECT_EQ(c.status.error().kind(), c.kind);
    EXPECT_NE(c.status.error().to_string().find(c.text), std::string::npos) << c.status.error();
  }
  // This has to run before the count cases below, which merge into the same directory. The
  // directory itself must be absent, not merely empty.
  EXPECT_FALSE(std::filesystem::exists(dir.tmp.path() + "/" + dir.uuid)) << "a refused merge opened a file";

  // A bound that could not be read back is refused before anything is written.
  ScalarQuantizer bad{{kDim, 8, {-INFINITY, 1.0}}};
  // Three results match the three centroids, which leaves the bound as the only reason to refuse.
  std::vector<PartitionBuildResult<FlatIndex, ScalarQuantizer>> none(3);
  auto sq = merge_partitions<FlatIndex, ScalarQuantizer>(*dir.store, dir.dir(), three_centroids(), bad,
                                                         DistanceType::L2, nullptr, stream_of(std::move(none)));
  ASSERT_FALSE(sq);
  EXPECT_EQ(sq.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_FALSE(std::filesystem::exists(dir.tmp.path() + "/" + dir.uuid));

  // One result too few and one too many for three centroids. Both give Internal, where missing
  // inputs give InvalidInput: the caller's arguments are complete, but the stream doesn't fit
  // them.
  for (size_t items : {2u, 4u}) {
    auto r = merge(three_centroids(), fq, items);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), VimraError::Kind::Internal) << items;
  }
  // A partition's failure ends the merge with it.
  auto failing = rt::stream_from_fn<PartitionBuildResult<FlatIndex, FlatQuantizer>, VimraError>(
      [n = 0]() mutable -> Result<std::optional<PartitionBuildResult<FlatIndex, FlatQuantizer>>> {
        // The first call yields an empty partition and the second the error, so the failure
        // arrives when the merge is already under way. The function never signals an end, so the
        // merge has to stop at the error.
        if (n++ == 1) return std::unexpected(VimraError::io_from_message("partition 1 failed"));
        // std::in_place makes the outer optional hold a default-built result. A bare `{}` could
        // leave the outer optional itself empty, which is a different answer from an empty
        // partition.
        return std::optional<PartitionBuildResult<FlatIndex, FlatQuantizer>>(std::in_place);  // an empty marker
      });
  auto stopped = merge_partitions<FlatIndex, FlatQuantizer>(*dir.store, dir.dir(), three_centroids(), fq,
                                                            DistanceType::L2, nullptr, std::move(failing));
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().to_string().find("partition 1 failed"), std::string::npos) << stopped.error();
}

// Statistics: sorted keys, "V3", the sub-index summary of each pair.
template <typename S, typename Q>
nlohmann::json statistics_of(DistanceType dt) {
  IndexDir dir;
  auto rows = clustered(300, kDim, 3, 4);
  Q q = QuantKit<Q>::train(rows, kDim, dt);
  // Only the flat quantizer has its distance set here; the other two take theirs when the storage
  // is built.
  if constexpr (std::is_same_v<Q, FlatQuantizer>) q.distance_type = dt;
  std::vector<uint64_t> ids(20);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  // 20 rows of 8 values, so 160 floats, taken from the same rows that trained the quantizer.
  std::vector<float> v(rows.begin(), rows.begin() + 20 * kDim);
  // Only the scalar store takes the distance as an argument. The lambda is called on the spot, so
  // one variable can be initialized from whichever branch compiles for Q.
  auto storage = [&] {
    if constexpr (std::is_same_v<Q, ScalarQuantizer>) return QuantKit<Q>::store(q, ids, v, dt);
    else return QuantKit<Q>::store(q, ids, v);
  }();
  // The product store is given no distance, so the storage is made again from its first batch and
  // the codebook with `dt` as the distance.
  if constexpr (std::is_same_v<Q, ProductQuantizer>) storage = ProductQuantizationStorage::create(
      q.codebook, storage.to_batches()[0], q.num_bits, q.num_sub_vectors, q.dimension, dt, true).value();
  // The one filled partition sits between two empty ones, so the statistics must find it at
  // position 1. The sub-index is built from the same storage that is merged, so that its nodes
  // match the stored rows.
  std::vector<PartitionBuildResult<S, Q>> items{std::nullopt, BuiltPartition<S, Q>{storage, SubKit<S>::build(storage), 0.0},
                                                std::nullopt};
  EXPECT_TRUE((merge_partitions<S, Q>(*dir.store, dir.dir(), three_centroids(), q, dt, nullptr, stream_of(std::move(items)))));
  auto index = dir.open<S, Q>();
  EXPECT_TRUE(index) << index.error();
  auto stats = (*index)->statistics();
  EXPECT_TRUE(stats) << stats.error();
  return *stats;
}

std::vector<std::string> keys_of(const nlohmann::json& o) {
  std::vector<std::string> out;
  // nlohmann::json keeps object keys in sorted order by default, so the expected lists have to be
  // sorted too.
  for (auto& [k, v] : o.items()) out.push_back(k);
  return out;
}

TEST(IvfStatistics, KeysSummariesAndMetricTypes) {
  const std::vector<std::string> top = {"centroids", "index_file_version", "index_type", "loss", "metric_type",
                                        "num_partitions", "partitions", "sub_index", "uri", "uuid"};
  struct Case {
    nlohmann::json stats;
    std::string type;
    std::string metric;
    std::vector<std::string> sub_keys;
    std::string sub_type;
    std::string sub_metric;
  };
  const std::vector<std::string> hnsw = {"entry_point", "index_type", "level_offsets", "metric_type", "params"};
  // Joins the graph's keys with those of the quantizer's record and sorts them, to match the order
  // that keys_of returns.
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    std::sort(a.begin(), a.end());
    return a;
  };
  // With a product quantizer, cosine shows at the top level but l2 in the sub-index, in line with
  // the build chain, which normalizes and then measures L2. Flat and scalar quantizers keep cosine
  // in both places.
  const std::vector<Case> cases = {
      {statistics_of<FlatIndex, FlatQuantizer>(DistanceType::Cosine), "IVF_FLAT", "cosine",
       {"dim", "index_type", "metric_type"}, "FLAT", "cosine"},
      {statistics_of<FlatIndex, ProductQuantizer>(DistanceType::Cosine), "IVF_PQ", "cosine",
       {"dimension", "index_type", "metric_type", "nbits", "num_sub_vectors", "transposed"}, "PQ", "l2"},
      {statistics_of<FlatIndex, ScalarQuantizer>(DistanceType::Dot), "IVF_SQ", "dot",
       {"bounds", "dim", "index_type", "metric_type", "num_bits"}, "SQ", "dot"},
      {statistics_of<HNSW, ProductQuantizer>(DistanceType::Cosine), "IVF_HNSW_PQ", "cosine",
       with(hnsw, {"dimension", "nbits", "num_sub_vectors", "transposed"}), "HNSW", "l2"},
      {statistics_of<HNSW, ScalarQuantizer>(DistanceType::Cosine), "IVF_HNSW_SQ", "cosine",
       with(hnsw, {"bounds", "dim", "num_bits"}), "HNSW", "cosine"},
      {statistics_of<HNSW, FlatQuantizer>(DistanceType::L2), "IVF_HNSW_FLAT", "l2", with(hnsw, {"dim"}), "HNSW", "l2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    EXPECT_EQ(keys_of(c.stats), top);
    EXPECT_EQ(c.stats["index_type"], c.type);
    EXPECT_EQ(c.stats["metric_type"], c.metric);
    EXPECT_EQ(c.stats["index_file_version"], "V3");
    EXPECT_EQ(c.stats["num_partitions"], 3);
    // No shuffle reader was passed and the built partition's loss is 0, and the 9.0 of the model
    // is what is read back. Compare the merge with a reader above, where the sum takes its place.
    EXPECT_EQ(c.stats["loss"], 9.0);
    EXPECT_EQ(c.stats["centroids"].size(), 3u);
    EXPECT_EQ(keys_of(c.stats["sub_index"]), c.sub_keys);
    EXPECT_EQ(c.stats["sub_index"]["index_type"], c.sub_type);
    EXPECT_EQ(c.stats["sub_index"]["metric_type"], c.sub_metric);
    const bool flat = c.sub_type != "HNSW";
    // The sub-index rows of partition 1: none for the flat sub-index, every level's for a graph.
    if (flat) {
      EXPECT_EQ(c.stats["partitions"][1]["size"], 0);
    } else {
      // Level 0 of the graph holds all 20 rows and higher levels repeat some of them. How many is
      // not fixed, so only the lower limit is checked.
      EXPECT_GE(c.stats["partitions"][1]["size"].get<int>(), 20);
    }
  }
  // f32 widened: 0.1f is the double nearest to it, not 0.1.
  EXPECT_EQ(nlohmann::json(static_cast<double>(0.1f)).dump(), "0.10000000149011612");
}

// The centroids as 32-bit numbers whatever their stored element type; what is not finite is
// null; an element type that is no number of a vector is refused.
TEST(IvfStatistics, CentroidsAndLossAsNumbers) {
  // Each call has its own directory, so one model's files can't be read for another. The two empty
  // results match models of two centroids, each case being four values at dimension 2.
  auto stats_of = [](IvfModel model) -> Result<nlohmann::json> {
    IndexDir dir;
    std::vector<PartitionBuildResult<FlatIndex, FlatQuantizer>> items(2);
    VIMRA_TRY((merge_partitions<FlatIndex, FlatQuantizer>(*dir.store, dir.dir(), model,
                                                          FlatQuantizer{2, DistanceType::L2}, DistanceType::L2,
                                                          nullptr, stream_of(std::move(items)))));
    VIMRA_ASSIGN_OR_RETURN(auto index, (dir.open<FlatIndex, FlatQuantizer>()));
    return index->statistics();
  };
  const nlohmann::json null;
  struct Case {
    IvfModel model;
    nlohmann::json centroids;
    nlohmann::json loss;
  };
  // Expected numbers are doubles after the trip through 32 bits: 0.1 is compared as the widened
  // 0.1f, while 2.0 and -3.5 are exact in both widths. 65504 is the largest finite half and comes
  // through unchanged. For the loss, both a missing value and NaN become null, whereas 0.0 stays a
  // number.
  const std::vector<Case> cases = {
      // Rounded to the nearest 32-bit float; past its range, infinite, so null.
      {IvfModel::create(fsl<arrow::Float64Type>({0.1, 2.0, -3.5, 1e300}, 2), 1.5),
       nlohmann::json::array({{static_cast<double>(0.1f), 2.0}, {-3.5, null}}), 1.5},
      {IvfModel::create(fsl<arrow::Float16Type>({arrow::Half::from_float(1.5f), arrow::Half::from_float(-2.0f),
                                                 arrow::Half::from_float(0.25f), arrow::Half::from_float(65504.0f)},
                                                2),
                        std::nullopt),
       nlohmann::json::array({{1.5, -2.0}, {0.25, 65504.0}}), null},
      {IvfModel::create(fsl<arrow::UInt8Type>({0, 255, 7, 128}, 2), 0.0),
       nlohmann::json::array({{0.0, 255.0}, {7.0, 128.0}}), 0.0},
      {IvfModel::create(fsl<Float32Type>({std::nanf(""), 1.0f, 2.0f, 3.0f}, 2), std::nan("")),
       nlohmann::json::array({{null, 1.0}, {2.0, 3.0}}), null},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model.centroids->values()->data_type()->to_string());
    auto stats = stats_of(c.model);
    ASSERT_TRUE(stats) << stats.error();
    EXPECT_EQ((*stats)["centroids"], c.centroids);
    EXPECT_EQ((*stats)["loss"], c.loss);
  }
  // UInt8 centroids are widened to numbers but UInt16 ones are not. The message names the element
  // type, which points at the statistics and not at the merge.
  auto refused = stats_of(IvfModel::create(fsl<arrow::UInt16Type>({1, 2, 3, 4}, 2), 0.0));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), VimraError::Kind::Index);
  EXPECT_EQ(refused.error().message(), "IVF centroids must be FixedSizeList of floating number, got: UInt16");
  // Row by row: a model without rows lists no centroids, whatever its element type.
  for (const auto& empty : {fsl<arrow::UInt16Type>({}, 2), fsl<Float32Type>({}, 2)}) {
    SCOPED_TRACE(empty->values()->data_type()->to_string());
    IndexDir dir;
    // A centroid list with no rows is accepted along with a stream of no results.
    // IvfModel::empty(), by contrast, is refused by the merge in the refusal test, because its
    // centroids are absent altogether.
    ASSERT_TRUE((merge_partitions<FlatIndex, FlatQuantizer>(*dir.store, dir.dir(), IvfModel::create(empty, 0.0),
                                                            FlatQuantizer{2, DistanceType::L2}, DistanceType::L2,
                                                            nullptr, stream_of<FlatIndex, FlatQuantizer>({}))));
    auto index = dir.open<FlatIndex, FlatQuantizer>();
    ASSERT_TRUE(index) << index.error();
    auto stats = (*index)->statistics();
    ASSERT_TRUE(stats) << stats.error();
    // The result must be an empty array and not null. UInt16 gets by here because the element type
    // is only looked at when there is a row to convert.
    EXPECT_EQ((*stats)["centroids"], nlohmann::json::array());
  }
}

// The sub-index summary is the first partition's text that is not empty (later ones are not
// read), and where it shares a key with the quantizer's record the record's value stands.
TEST(IvfStatistics, SummaryFromTheFirstTextAndTheQuantizerWins) {
  IndexDir dir;
  std::vector<uint64_t> ids(20);
  std::iota(ids.begin(), ids.end(), 0);
  auto storage = QuantKit<FlatQuantizer>::store(FlatQuantizer{kDim, DistanceType::L2}, ids,
                                                clustered(20, kDim, 2, 3));
  std::vector<PartitionBuildResult<HNSW, FlatQuantizer>> items{
      std::nullopt, BuiltPartition<HNSW, FlatQuantizer>{storage, SubKit<HNSW>::build(storage), 0.0}, std::nullopt};
  ASSERT_TRUE((merge_partitions<HNSW, FlatQuantizer>(*dir.store, dir.dir(), three_centroids(),
                                                     FlatQuantizer{kDim, DistanceType::L2}, DistanceType::L2, nullptr,
                                                     stream_of(std::move(items)))));
  auto summary_of = [&](std::vector<std::string> texts) -> Result<nlohmann::json> {
    // Only the sub-index texts in the metadata are replaced; the graph rows and the auxiliary file
    // stay as merged. Each call overwrites the texts of the one before, so one merge serves all
    // the cases.
    dir.rewrite("index.idx", [&](arrow::Metadata& meta, std::vector<std::string>&) {
      meta["vimra:hnsw"] = nlohmann::json(texts).dump();
    });
    VIMRA_ASSIGN_OR_RETURN(auto index, (dir.open<HNSW, FlatQuantizer>()));
    VIMRA_ASSIGN_OR_RETURN(nlohmann::json stats, index->statistics());
    return stats["sub_index"];
  };
  // The second text supplies the summary, and its outer spaces do no harm. The third is not JSON
  // at all and would fail if it were parsed.
  auto sub = summary_of({"", R"( {"dim":99,"entry_point":5,"metric_type":"x"} )", "not read"});
  ASSERT_TRUE(sub) << sub.error();
  // `entry_point` appears only in the text and keeps its 5. `dim` is in both, so 8 from the
  // quantizer's record replaces 99, and the made-up metric gives way to l2.
  EXPECT_EQ(sub->dump(), R"({"dim":8,"entry_point":5,"index_type":"HNSW","metric_type":"l2"})");
  // A first text that is no JSON object is the reader's error with its position.
  for (const char* text : {"[1]", R"({"a":1} x)"}) {
    auto bad = summary_of({"", text, ""});
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().kind(), VimraError::Kind::Arrow) << bad.error();
    // The column differs between the two texts, so only the fixed part of the position is
    // compared.
    EXPECT_NE(bad.error().message().find(" at line 1 column "), std::string::npos) << bad.error();
  }
}

}  // namespace
}  // namespace vimra::index
