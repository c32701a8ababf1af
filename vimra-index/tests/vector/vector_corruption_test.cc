// Damaged stored forms of the vector indices: every one loads as a value or as its reader's
// error, never a crash. The suite's name puts it in the address-sanitizer run.

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <fstream>
#include <random>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/tests/vector/vector_test_support.h"
#include <filesystem>
#include "vimra-index/vector/storage/flat_storage.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/quantizer/pq.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/quantizer/sq.h"

namespace vimra::index {
namespace {

using namespace testing;

// Makes one to three random edits: overwrite a byte, erase up to three, or insert one. The
// alphabet is JSON punctuation, digits and the letters of true, false and null, so many results
// stay close to JSON and get past the first characters of a parser. An empty text is returned
// unchanged, and the loop stops once erasing has emptied the text, since the position is drawn
// modulo its size.
std::string mutate(std::string s, std::mt19937& rng) {
  const int edits = 1 + static_cast<int>(rng() % 3);
  static const char kChars[] = "{}[],:\"0123456789-.e truefalsnul";
  for (int e = 0; e < edits && !s.empty(); ++e) {
    size_t at = rng() % s.size();
    switch (rng() % 3) {
      // The 1 taken from sizeof leaves out the terminating NUL, which would otherwise be drawn as
      // a character.
      case 0: s[at] = kChars[rng() % (sizeof kChars - 1)]; break;
      // An erase that reaches past the end is cut short by std::string: at the last byte, a count
      // of 3 removes one.
      case 1: s.erase(at, 1 + rng() % 3); break;
      default: s.insert(at, 1, kChars[rng() % (sizeof kChars - 1)]); break;
    }
  }
  return s;
}

// A refused text gives its reader's error: an Index error quoting the text for the storage
// records, the JSON reader's own error for the graph's. An accepted one writes back to a
// text that reads as the same record.
TEST(DamagedVectorForms, MetadataTexts) {
  // A fixed seed makes a failing text come up again on the next run.
  std::mt19937 rng(17);
  const std::string pq =
      R"({"codebook_position":0,"nbits":8,"num_sub_vectors":16,"dimension":128,"codebook_tensor":[1,2],"transposed":false})";
  const std::string sq = R"({"dim":768,"num_bits":8,"bounds":{"start":-0.25,"end":0.5}})";
  const std::string hnsw =
      R"({"entry_point":0,"params":{"max_level":7,"m":20,"ef_construction":150,"prefetch_distance":2},"level_offsets":[0,5,6,6,6,6,6,6]})";
  size_t refused = 0, accepted = 0;
  // Serves all four readers, whose error types differ. The branch on the error type is chosen at
  // compile time, because kind() is asked only of a VimraError; for another type a message that is
  // not empty is enough, and the refusal argument goes unused.
  auto check = [&](const auto& parse, const std::string& text, const std::string& refusal) {
    auto r = parse(text);
    if (!r) {
      ++refused;
      if constexpr (std::is_same_v<std::decay_t<decltype(r.error())>, VimraError>) {
        EXPECT_EQ(r.error().kind(), VimraError::Kind::Index) << text;
        EXPECT_EQ(r.error().message(), refusal + text);
      } else {
        EXPECT_FALSE(r.error().message().empty()) << text;
      }
      return;
    }
    ++accepted;
    // Two written forms are compared, not the written form with the input: an accepted input may
    // hold, for example, an extra space that writing need not repeat.
    const std::string written = r->to_json();
    auto again = parse(written);
    // A failed assertion here leaves only the lambda, so the remaining texts are still tried.
    ASSERT_TRUE(again) << text << " was read, its written form " << written << " was not";
    EXPECT_EQ(again->to_json(), written) << text;
  };
  for (int i = 0; i < 3000; ++i) {
    check(ProductQuantizationMetadata::from_json, mutate(pq, rng), "Failed to parse PQ metadata: ");
    check(ScalarQuantizationMetadata::from_json, mutate(sq, rng), "Failed to parse index metadata: ");
    check(HnswMetadata::from_json, mutate(hnsw, rng), "");
    check(FlatMetadata::from_json, mutate(R"({"dim":768})", rng), "Failed to parse index metadata: ");
  }
  // 3000 rounds over four readers give 12000 texts. The two floors keep the test from passing with
  // nearly everything accepted or nearly everything refused, when one of the branches above would
  // hardly run.
  EXPECT_GT(refused, 3000u);
  EXPECT_GT(accepted, 100u);
}

// Builds one sound graph over 40 vectors and takes its batch apart, then makes 500 damaged batches
// from it. The remainder i % 3 picks what is damaged: a node id, a neighbour id or the metadata
// text. Loading must give an Index error or a graph that can be used.
TEST(DamagedVectorForms, GraphBatches) {
  HnswBuildParams p;
  p.m = 3;
  p.ef_construction = 8;
  p.max_level = 3;
  auto storage = FlatFloatStorage::create(fsl<arrow::Float32Type>(clustered(40, 4, 3, 2), 4), DistanceType::L2);
  auto g = HNSW::index_vectors(*storage, p, 2);
  auto batch = *g->to_batch();
  const std::string text = batch.schema()->metadata().at("vimra:hnsw");
  const auto& ids = arrow::as<arrow::UInt32Array>(*batch.column(0));
  const auto& nbs = arrow::as<arrow::ListArray>(*batch.column(1));
  std::mt19937 rng(5);
  size_t refused = 0;
  for (int i = 0; i < 500; ++i) {
    // Ids, neighbours and text are copied afresh in each round, so damage does not add up and each
    // batch differs from the sound one in one place or one text only.
    std::vector<uint32_t> id(ids.values().begin(), ids.values().end());
    auto nv = arrow::as<arrow::UInt32Array>(*nbs.values()).values();
    std::vector<uint32_t> nb(nv.begin(), nv.end());
    std::string md = text;
    switch (i % 3) {
      // With 40 vectors, a drawn 73 names no node, while a drawn 12 is in range but may repeat
      // another id or stand in the wrong row. Both kinds of damage are wanted.
      case 0: id[rng() % id.size()] = static_cast<uint32_t>(rng() % 100); break;
      case 1:
        if (!nb.empty()) nb[rng() % nb.size()] = static_cast<uint32_t>(rng() % 100);
        break;
      default: md = mutate(md, rng); break;
    }
    auto s = HNSW::schema();
    // The old offsets are reused, so each node keeps the length of its neighbour list. The number
    // of values is unchanged too, which is why the result can be dereferenced without a check.
    auto nb_list = *arrow::ListArray::try_new(s->field(1)->data_type()->field(),
                                              arrow::Buffer::from_vector(std::vector<int32_t>(
                                                  nbs.value_offsets().begin(), nbs.value_offsets().end())),
                                              arrow::UInt32Array::from_vector(std::move(nb)), std::nullopt);
    // The text travels as schema metadata, so it is attached here even in rounds that leave it
    // undamaged.
    auto mutated = *arrow::RecordBatch::try_new(s->with_metadata({{"vimra:hnsw", md}}),
                                                {arrow::UInt32Array::from_vector(std::move(id)), nb_list, batch.column(2)});
    auto r = HNSW::load(mutated);
    if (!r) {
      ++refused;
      EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
    } else {
      // Whatever loads can be searched and written again.
      FlatDistCalculator calc(storage->values(), 4, storage->vector(0), DistanceType::L2);
      // The calculator covers only the stored vectors. A graph with more nodes than that could ask
      // for a vector that is not there, so it is written back but not searched.
      if (r->len() <= storage->len()) (void)r->search(calc, 3, 8);
      (void)r->to_batch();
    }
  }
  EXPECT_GT(refused, 100u);
}

// Makes a two-column batch of row ids and fixed-width byte codes. The id column takes its type
// from the array passed in, which lets a caller supply ids of the wrong type in a batch that is
// itself well formed. The codes must number ids times width, as the result is dereferenced
// unchecked.
arrow::RecordBatch code_batch(const char* id_name, arrow::ArrayRef ids, const char* code_name,
                              std::vector<uint8_t> codes, int32_t width) {
  auto schema = std::make_shared<const arrow::Schema>(arrow::Fields{
      arrow::field(id_name, ids->data_type(), true),
      arrow::field(code_name, arrow::fixed_size_list(arrow::field("item", arrow::uint8(), true), width), true)});
  return *arrow::RecordBatch::try_new(std::move(schema), {std::move(ids), fsl<arrow::UInt8Type>(std::move(codes), width)});
}

// Code batches, codebooks and parameters of random shapes: a refused one gives an Index
// error, an accepted one answers a distance for every stored vector.
TEST(DamagedVectorForms, StorageBatches) {
  std::mt19937 rng(11);
  size_t pq_refused = 0, pq_accepted = 0, sq_refused = 0, sq_accepted = 0;
  for (int i = 0; i < 600; ++i) {
    // Zero to four rows, so empty batches are covered too.
    const size_t n = rng() % 5;
    const int32_t b = static_cast<int32_t>(1 + rng() % 4);
    std::vector<uint8_t> codes(n * static_cast<size_t>(b));
    for (auto& c : codes) c = static_cast<uint8_t>(rng());
    std::vector<uint64_t> ids(n);
    std::iota(ids.begin(), ids.end(), uint64_t{0});

    const uint32_t nbits = rng() % 2 ? 8 : 4;
    // Drawn apart from the code width b and the dimension, so the claimed sizes often disagree,
    // and it can be zero.
    const uint64_t m = rng() % 5;
    // With 4 bits and dimension 8 the codebook below has 16 * 8 = 128 floats, or 132 when it is
    // made too long. The excess is one whole row of width 4, so the list array can still be built
    // and the mismatch is left for the storage to find.
    const uint64_t dimension = 4 * (1 + rng() % 2);
    // The codebook fits the claimed bits and dimension two times in three.
    std::vector<float> book(((uint64_t{1} << nbits) * dimension) + (rng() % 3 == 0 ? 4 : 0));
    // Small whole numbers from 0 to 6 keep the distances finite, which is checked below.
    for (auto& v : book) v = static_cast<float>(rng() % 7);
    auto pq = ProductQuantizationStorage::create(fsl<arrow::Float32Type>(book, 4),
                                                 code_batch("_rowid", arrow::UInt64Array::from_vector(ids),
                                                            "__pq_code", codes, b),
                                                 nbits, m, dimension, rng() % 2 ? DistanceType::L2 : DistanceType::Dot,
                                                 rng() % 2);
    if (!pq) {
      ++pq_refused;
      EXPECT_EQ(pq.error().kind(), VimraError::Kind::Index) << pq.error();
    } else {
      ++pq_accepted;
      ASSERT_EQ(pq->len(), n);
      auto calc = pq->dist_calculator(*arrow::Float32Array::from_vector(std::vector<float>(dimension, 1)));
      ASSERT_TRUE(calc) << calc.error();
      EXPECT_EQ(calc->distance_all(10).size(), n);
      // Without rows there is no row 0, and n - 1 would wrap around. With a single row the
      // distance is from that row to itself.
      if (n > 0) {
        EXPECT_TRUE(std::isfinite(pq->distance_between(0, static_cast<uint32_t>(n - 1))));
      }
      // A query one value too long must be refused, even by a storage that was accepted.
      auto longer = pq->dist_calculator(*arrow::Float32Array::from_vector(std::vector<float>(dimension + 1, 1)));
      ASSERT_FALSE(longer);
      EXPECT_EQ(longer.error().kind(), VimraError::Kind::Index);
    }

    // Scalar codes: the batch is sound, or lacks its code column, or has row ids of
    // another type, and the distance type may be one the codes cannot serve.
    const int damage = static_cast<int>(rng() % 4);
    // Damage 1 puts the codes under the other quantizer's column name and damage 2 passes these
    // 32-bit ids; 0 and 3 both leave the batch sound, so about half the batches are.
    std::vector<uint32_t> narrow_ids(ids.begin(), ids.end());
    auto batch = code_batch("_rowid",
                            damage == 2 ? arrow::UInt32Array::from_vector(narrow_ids)
                                        : arrow::ArrayRef(arrow::UInt64Array::from_vector(ids)),
                            damage == 1 ? "__pq_code" : "__sq_code", codes, b);
    const DistanceType sq_type = rng() % 5 == 0 ? DistanceType::Hamming : DistanceType::L2;
    auto sq = ScalarQuantizationStorage::try_new(8, sq_type, {0, 1}, {batch});
    if (!sq) {
      ++sq_refused;
      EXPECT_EQ(sq.error().kind(), VimraError::Kind::Index) << sq.error();
    } else {
      ++sq_accepted;
      ASSERT_EQ(sq->len(), n);
      // With 8 bits a dimension takes one byte, so the code width b is also the length of the
      // query.
      auto calc = sq->dist_calculator(*arrow::Float32Array::from_vector(std::vector<float>(b, 0.5f)));
      ASSERT_TRUE(calc) << calc.error();
      EXPECT_EQ(calc->distance_all(1).size(), n);
      if (n > 0) {
        EXPECT_EQ(sq->dist_calculator_from_id(0).distance_all(1).size(), n);
      }
    }
  }
  // Floors for all four outcomes, so that neither storage can pass by refusing or accepting nearly
  // everything. The product quantizer's accepted count has the lowest, as its bits, sizes and
  // codebook length are drawn separately.
  EXPECT_GT(pq_refused, 50u);
  EXPECT_GT(pq_accepted, 20u);
  EXPECT_GT(sq_refused, 50u);
  EXPECT_GT(sq_accepted, 50u);
}

// The two files of an IVF index with damaged metadata, models, codebooks and graph rows:
// every one opens as an index or as an error, and whatever opens loads, searches, reads
// and reports its partitions as values or errors.
template <typename S, typename Q>
void damage_ivf_index(uint32_t seed, size_t rounds, size_t& refused, size_t& opened) {
  IndexDir dir;
  const size_t dim = 8;
  // The quantizer trains on all 300 rows, but only the first 60 are stored, 20 to a partition.
  auto rows = clustered(300, dim, 3, seed);
  Q q = QuantKit<Q>::train(rows, dim, DistanceType::L2);
  std::vector<PartitionBuildResult<S, Q>> items;
  for (size_t p = 0; p < 3; ++p) {
    std::vector<uint64_t> ids(20);
    // Starting at p * 100 keeps row ids distinct across partitions: 0 to 19, 100 to 119 and 200 to
    // 219.
    std::iota(ids.begin(), ids.end(), p * 100);
    auto storage = QuantKit<Q>::store(q, ids, {rows.begin() + p * 20 * dim, rows.begin() + (p + 1) * 20 * dim});
    items.push_back(BuiltPartition<S, Q>{storage, SubKit<S>::build(storage), 0.0});
  }
  // All three centroids are zero; rows went to partitions by position, not by distance. The extra
  // parentheses keep the commas between template arguments from splitting the macro's argument.
  ASSERT_TRUE((merge_partitions<S, Q>(*dir.store, dir.dir(), IvfModel::create(fsl<arrow::Float32Type>(std::vector<float>(3 * dim, 0.0f), dim), 1.0),
                                      q, DistanceType::L2, nullptr, stream_of(std::move(items)))));
  const std::string base = dir.tmp.path() + "/" + dir.uuid + "/";
  auto save = [&](const char* name) {
    std::ifstream in(base + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Read once, after the merge has written both files and before any damage.
  const std::string pristine[2] = {save("index.idx"), save("auxiliary.idx")};
  std::mt19937 rng(seed);
  auto flip = [&](std::string& b) {
    if (b.empty()) return;
    // Each edit flips one bit. The bound is drawn again at every pass of the loop, which gives at
    // least one edit and at most three.
    for (int e = 0; e < 1 + static_cast<int>(rng() % 3); ++e) b[rng() % b.size()] ^= static_cast<char>(1 << (rng() % 8));
  };
  for (size_t round = 0; round < rounds; ++round) {
    // Both files are restored, since the previous round may have damaged either one. The temporary
    // stream closes at the end of its statement, so the bytes are on file before the rewrite reads
    // them.
    for (int f = 0; f < 2; ++f) {
      std::ofstream(base + (f == 0 ? "index.idx" : "auxiliary.idx"), std::ios::binary | std::ios::trunc) << pristine[f];
    }
    const char* file = rng() % 2 ? "index.idx" : "auxiliary.idx";
    // Kinds 0 to 2 act on the metadata and global buffers in the first callback, 3 and 4 on the
    // rows in the second.
    const int kind = static_cast<int>(rng() % 5);
    dir.rewrite(
        file,
        [&](arrow::Metadata& m, std::vector<std::string>& buffers) {
          if (kind == 0) {  // a metadata text
            auto it = m.begin();
            std::advance(it, rng() % m.size());
            it->second = mutate(it->second, rng);
          } else if (kind == 1) {  // the bytes of a global buffer (a model, a codebook)
            flip(buffers[rng() % buffers.size()]);
          } else if (kind == 2) {  // a model's numbers
            Ivf ivf;
            // Editing the parsed message keeps the protobuf well formed, so wrong numbers reach
            // the code behind the parser, unlike the bit flips above. A first buffer that does not
            // parse is left as it is.
            if (!ivf.ParseFromString(buffers[0])) return;
            // The storage holds 60 rows in all, so an offset drawn below 90 can overlap another
            // partition, as 10 does, or lie past the end, as 70 does.
            if (ivf.offsets_size() > 0) ivf.set_offsets(rng() % ivf.offsets_size(), rng() % 90);
            if (ivf.lengths_size() > 0 && rng() % 2) ivf.set_lengths(rng() % ivf.lengths_size(), rng() % 90);
            // One time in four the list of lengths grows by an entry, so its count can disagree
            // with the offsets.
            if (rng() % 4 == 0) ivf.add_lengths(1);
            buffers[0] = ivf.SerializeAsString();
          }
        },
        [&](arrow::RecordBatch& batch) {
          if (kind < 3 || batch.num_rows() == 0) return;
          // A column of the rows: a graph's ids or neighbours, a storage's row ids or codes.
          const size_t c = rng() % batch.num_columns();
          arrow::ArrayRef col = batch.column(c);
          arrow::ArrayRef values = col;
          if (col->type_id() == arrow::TypeId::List) values = arrow::as<arrow::ListArray>(*col).values();
          if (col->type_id() == arrow::TypeId::FixedSizeList) values = arrow::as<arrow::FixedSizeListArray>(*col).values();
          // Only UInt32 values, directly in the column or inside a list, are changed; a batch
          // whose drawn column holds another type passes through.
          if (values->type_id() != arrow::TypeId::UInt32 || values->length() == 0) return;
          auto v = arrow::as<arrow::UInt32Array>(*values).values();
          std::vector<uint32_t> copy(v.begin(), v.end());
          // Kind 3 stays below 100, close to real ids, to give plausible but wrong links; kind 4
          // draws from the whole range below 2^31, where nearly every value is far out of bounds.
          copy[rng() % copy.size()] = static_cast<uint32_t>(rng() % (kind == 3 ? 100 : 1u << 31));
          auto rebuilt = arrow::UInt32Array::from_vector(std::move(copy));
          // A list column is rebuilt around the changed values with its old offsets, so only the
          // contents of the lists differ.
          if (col->type_id() == arrow::TypeId::List) {
            const auto& l = arrow::as<arrow::ListArray>(*col);
            rebuilt = std::static_pointer_cast<const arrow::UInt32Array>(rebuilt);
            batch = batch.replace_column(c, arrow::ListArray::try_new(l.value_field(),
                                                                      arrow::Buffer::from_vector(std::vector<int32_t>(
                                                                          l.value_offsets().begin(), l.value_offsets().end())),
                                                                      rebuilt, std::nullopt)
                                                .value())
                        .value();
          } else if (col->type_id() == arrow::TypeId::UInt32) {
            batch = batch.replace_column(c, rebuilt).value();
          }
        });
    auto index = dir.template open<S, Q>();
    if (!index) {
      ++refused;
      continue;
    }
    ++opened;
    NoOpMetricsCollector none;
    (void)(*index)->statistics();
    // The count comes from the opened index and not from the 3 partitions written, since the
    // damage may have changed what it reports.
    for (size_t p = 0; p < (*index)->total_partitions(); ++p) {
      VectorQuery vq;
      // The query is an undamaged row, so any error comes from the files.
      vq.key = QuantKit<Q>::query({rows.begin(), rows.begin() + dim});
      vq.k = 5;
      (void)(*index)->search_in_partition(p, vq, nullptr, none);
      // Collecting drains the reader, so errors that appear only while rows are read are reached
      // as well. The results are dropped: returning at all is what counts.
      if (auto read = (*index)->partition_reader(p, true, none)) (void)sql::collect(**read);
    }
  }
}

// Runs 400 rounds over three pairings of sub-index and quantizer. The counters add up across the
// calls, so the floors apply to the total and not to each pairing. The seed given to each call
// drives both its rows and its damage.
TEST(DamagedVectorForms, IvfIndexFiles) {
  size_t refused = 0, opened = 0;
  damage_ivf_index<HNSW, ProductQuantizer>(3, 150, refused, opened);
  damage_ivf_index<HNSW, ScalarQuantizer>(4, 150, refused, opened);
  damage_ivf_index<FlatIndex, FlatQuantizer>(5, 100, refused, opened);
  EXPECT_GT(refused, 50u);
  EXPECT_GT(opened, 50u);
}

}  // namespace
}  // namespace vimra::index
