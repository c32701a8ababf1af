// The Tensor record's array conversions and the IVF model record: shapes, lengths, element
// types, and the model's reading from an index file's global buffer.

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <random>

#include "vimra-file/tests/data_file_fixture.h"
#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-linalg/kernels.h"

namespace vimra::index {
namespace {

using arrow::Float32Type;

// The shape and the byte count are independent, so a test can make them disagree. Floats 0, 1, 2,
// ... fill the whole groups of four bytes, and a remainder stays zero: with 49 bytes, twelve
// floats and one zero byte.
Tensor float_tensor(std::vector<uint32_t> shape, size_t bytes) {
  Tensor t;
  t.set_data_type(Tensor::FLOAT32);
  for (uint32_t s : shape) t.add_shape(s);
  std::string data(bytes, '\0');
  for (size_t i = 0; i + 4 <= bytes; i += 4) {
    const float v = static_cast<float>(i / 4);
    // memcpy writes the float without needing the string's buffer to be aligned for it. The loop
    // condition i + 4 <= bytes keeps it from writing past the end.
    std::memcpy(data.data() + i, &v, 4);
  }
  t.set_data(data);
  return t;
}

TEST(TensorTest, RoundTripsATwoDimensionalTensor) {
  Tensor t = float_tensor({3, 4}, 48);
  auto list = tensor_to_fixed_size_list(t);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ((*list)->length(), 3);
  EXPECT_EQ((*list)->value_length(), 4);
  EXPECT_EQ((*list)->value_field()->name(), "item");
  EXPECT_TRUE((*list)->value_field()->is_nullable());
  EXPECT_EQ((*list)->values()->type_id(), arrow::TypeId::Float32);
  EXPECT_EQ(arrow::as<arrow::Float32Array>(*(*list)->values()).value(11), 11.0f);
  // Converting back must give the same type, shape and bytes, so a model read from a file can be
  // written again unchanged.
  auto back = fixed_size_list_to_tensor(**list);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->data_type(), Tensor::FLOAT32);
  EXPECT_EQ(std::vector<uint32_t>(back->shape().begin(), back->shape().end()), (std::vector<uint32_t>{3, 4}));
  EXPECT_EQ(back->data(), t.data());

  // A sliced array gives its own rows only.
  auto sliced = std::static_pointer_cast<const arrow::FixedSizeListArray>((*list)->slice(1, 2));
  auto part = fixed_size_list_to_tensor(*sliced);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->shape(0), 2u);
  EXPECT_EQ(part->data(), t.data().substr(16));

  // 49 bytes: twelve whole floats and one stray byte.
  EXPECT_TRUE(tensor_to_fixed_size_list(float_tensor({3, 4}, 49)));
  // An all-default tensor is no bytes at all.
  EXPECT_TRUE(encode_tensor(Tensor()).empty());
  // Zero bytes decode without error to the default tensor: no shape, and BFLOAT16 as the type. An
  // absent type therefore reads as BFLOAT16 and not as an error.
  auto none = decode_tensor({});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->data_type(), Tensor::BFLOAT16);
  EXPECT_EQ(none->shape_size(), 0);
}

TEST(TensorTest, RefusesWhatHasNoArrayForm) {
  struct Case {
    Tensor tensor;
    VimraError::Kind kind;
    std::string text;
  };
  // Four bytes are exactly two 2-byte values, which fits the shape [1, 2], so the refusal can only
  // be about the type.
  Tensor bf16 = float_tensor({1, 2}, 4);
  bf16.set_data_type(Tensor::BFLOAT16);
  // This value has no name in the enum, so the message has to show the number.
  Tensor code9 = float_tensor({1, 1}, 4);
  code9.set_data_type(static_cast<Tensor::DataType>(9));
  // The shape is [0, 2147483648]. Its product is 0, which agrees with the empty data, so the
  // length check lets it pass. As a signed 32-bit list size the second number is negative, and the
  // error comes from the array with kind Arrow.
  Tensor wide = float_tensor({0, 0}, 0);
  wide.set_shape(1, 0x80000000u);
  const std::vector<Case> cases = {
      {float_tensor({12}, 48), VimraError::Kind::Index, "only accept 2-D tensor shape, got: [12]"},
      {float_tensor({2, 3, 2}, 48), VimraError::Kind::Index, "only accept 2-D tensor shape, got: [2, 3, 2]"},
      {float_tensor({}, 0), VimraError::Kind::Index, "only accept 2-D tensor shape, got: []"},
      {float_tensor({3, 4}, 44), VimraError::Kind::Index, "Tensor shape [3, 4] does not match to data len: 11"},
      {bf16, VimraError::Kind::Index, "tensor data type Bfloat16 has no array form"},
      {code9, VimraError::Kind::Index, "tensor data type 9 has no array form"},
      {wide, VimraError::Kind::Arrow, "Size cannot be negative"},
  };
  for (const Case& c : cases) {
    auto r = tensor_to_fixed_size_list(c.tensor);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << c.text;
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error();
  }
  // Writing supports fewer types than arrays can hold: Int32 has no tensor type and is refused by
  // name, while UInt8 is accepted.
  auto ints = arrow::FixedSizeListArray::try_new_from_values(arrow::Int32Array::from_vector({1, 2}), 2).value();
  auto refused = fixed_size_list_to_tensor(*ints);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "pb tensor type not supported: Int32");
  auto bytes = arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector({1, 2}), 2).value();
  EXPECT_EQ(fixed_size_list_to_tensor(*bytes)->data_type(), Tensor::UINT8);
  // Broken bytes: IO with the decoder's text.
  const uint8_t broken[] = {0x1A, 0x05, 0x01};
  auto bad = decode_tensor(broken);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), VimraError::Kind::IO);
}

TEST(IvfModelTest, FromTheRecord) {
  Ivf derived;
  // With lengths alone the offsets are the running sums 0, 0 + 3, 3 + 0. The partition count also
  // comes from the lengths, so a model without centroids still has three.
  for (uint32_t l : {3u, 0u, 5u}) derived.add_lengths(l);
  auto m = IvfModel::try_from_proto(derived);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->offsets, (std::vector<uint64_t>{0, 3, 3}));
  EXPECT_EQ(m->centroids, nullptr);
  EXPECT_EQ(m->num_partitions(), 3u);
  EXPECT_FALSE(m->loss);

  Ivf both;
  // The older form is a flat list of floats with no dimension. It is found by dividing by the
  // number of lengths: 8 / 2 = 4.
  for (int i = 0; i < 8; ++i) both.add_centroids(static_cast<float>(i));
  both.add_lengths(1);
  both.add_lengths(1);
  auto legacy = IvfModel::try_from_proto(both);
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->centroids->length(), 2);
  EXPECT_EQ(legacy->dimension(), 4u);
  *both.mutable_centroids_tensor() = float_tensor({2, 1}, 8);
  // Both forms are now present, and the tensor wins: the dimension becomes 1, not 4. A loss set to
  // 0.0 must come back as a value, distinct from the loss that was never set above.
  both.set_loss(0.0);
  auto tensor = IvfModel::try_from_proto(both);
  ASSERT_TRUE(tensor);
  EXPECT_EQ(tensor->dimension(), 1u);
  EXPECT_EQ(tensor->loss, 0.0);

  // Counts that cannot describe partitions: refused, never a read past them.
  Ivf unequal;
  // One offset for two lengths: the second partition would have no start.
  unequal.add_offsets(0);
  unequal.add_lengths(1);
  unequal.add_lengths(2);
  Ivf no_lengths;
  // A centroid with no partitions: there is no count to divide the floats by.
  no_lengths.add_centroids(1.0f);
  Ivf ragged;
  // Five floats for two partitions: 5 / 2 gives a width of 2, and five values do not fill whole
  // lists of 2.
  for (int i = 0; i < 5; ++i) ragged.add_centroids(1.0f);
  ragged.add_lengths(1);
  ragged.add_lengths(1);
  // 6 floats for 4 partitions: whole centroids of one value, but six of them.
  Ivf too_many;
  // The division rounds down, 6 / 4 = 1, and six lists of one value are valid as an array. Only
  // comparing 6 centroids with 4 partitions catches it.
  for (int i = 0; i < 6; ++i) too_many.add_centroids(1.0f);
  for (int i = 0; i < 4; ++i) too_many.add_lengths(1);
  // Floats that are no whole number of centroids are refused as the array refuses them (Arrow).
  const std::pair<const Ivf*, VimraError::Kind> refused[] = {{&unequal, VimraError::Kind::Index},
                                                             {&no_lengths, VimraError::Kind::Index},
                                                             {&ragged, VimraError::Kind::Arrow},
                                                             {&too_many, VimraError::Kind::Index}};
  for (const auto& [bad, kind] : refused) {
    auto r = IvfModel::try_from_proto(*bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), kind) << r.error().to_string();
  }

  // A model without centroids can still be filled: the offsets become 0, 4 and 4 + 0. Neither
  // centroid field is then written, and reading the record back gives a null pointer again, not an
  // empty array.
  IvfModel bare = IvfModel::empty();
  bare.add_partition(4);
  bare.add_partition(0);
  bare.add_partition(2);
  EXPECT_EQ(bare.offsets, (std::vector<uint64_t>{0, 4, 4}));
  auto proto = bare.to_proto();
  ASSERT_TRUE(proto);
  EXPECT_FALSE(proto->has_centroids_tensor());
  EXPECT_EQ(proto->centroids_size(), 0);
  EXPECT_EQ(IvfModel::try_from_proto(*proto)->centroids, nullptr);
}

TEST(IvfModelTest, FindPartitions) {
  // The centroids are (0, 0), (10, 10), (1, 1) and (5, 5). From (0.9, 0.9) the squared distances
  // are 1.62, 165.62, 0.02 and 33.62, so the order is 2, 0, 3, 1. Ten probes are asked for and the
  // four that exist are returned.
  IvfModel m = IvfModel::create(testing::fsl<Float32Type>({0, 0, 10, 10, 1, 1, 5, 5}, 2), std::nullopt);
  auto q = arrow::Float32Array::from_vector({0.9f, 0.9f});
  auto all = m.find_partitions(*q, 10, DistanceType::L2);
  ASSERT_TRUE(all) << all.error();
  EXPECT_EQ(all->ids->values().size(), 4u);
  EXPECT_EQ(std::vector<uint32_t>(all->ids->values().begin(), all->ids->values().end()),
            (std::vector<uint32_t>{2, 0, 3, 1}));
  EXPECT_NEAR(all->distances->value(0), 0.02f, 1e-6);
  // For Dot the largest product comes first: (10, 10) gives 18, so partition 1, the farthest by
  // L2, now leads.
  auto two = m.find_partitions(*q, 2, DistanceType::Dot);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->ids->value(0), 1u);

  // Two centroids of 16 values against a query of 8: the lengths are compared before anything is
  // measured, and the error names both.
  IvfModel wide = IvfModel::create(testing::fsl<Float32Type>(std::vector<float>(32, 0.0f), 16), std::nullopt);
  auto dim = wide.find_partitions(*arrow::Float32Array::from_vector(std::vector<float>(8, 0.0f)), 1, DistanceType::L2);
  ASSERT_FALSE(dim);
  EXPECT_NE(dim.error().to_string().find("Centroids and vectors have different dimensions: 16 != 8"),
            std::string::npos);
  // Centroids and query both have two values here, so the element type is the only difference.
  IvfModel half = IvfModel::create(testing::fsl<arrow::Float16Type>({arrow::Half::from_float(1.0f), arrow::Half::from_float(2.0f)}, 2),
                                   std::nullopt);
  auto type = half.find_partitions(*arrow::Float32Array::from_vector({1, 2}), 1, DistanceType::L2);
  ASSERT_FALSE(type);
  EXPECT_NE(type.error().to_string().find("Centroids and vectors have different types"), std::string::npos);
  // Cosine is refused outright, and so is a model with no centroids to search, on the last line.
  auto cosine = m.find_partitions(*q, 1, DistanceType::Cosine);
  ASSERT_FALSE(cosine);
  EXPECT_NE(cosine.error().to_string().find("KMeans::find_partitions: cosine is not supported"), std::string::npos);
  EXPECT_FALSE(IvfModel::empty().find_partitions(*q, 1, DistanceType::L2));
}

// Many centroids of the length IVF indices use, with repeated centroids (equal distances)
// and a NaN one: every probe's distance has the bits of the single L2 kernel, and the probes
// are the nearest by total order (NaN last), ties to the lower partition.
TEST(IvfModelTest, FindPartitionsRanksExactDistancesTiesToTheLowerPartition) {
  // 1030 is not a multiple of 4, so a search that measures centroids in groups of 4, 8 or 16 also
  // has a leftover group to get right.
  const size_t dim = 128, n = 1030;
  std::mt19937 rng(29);
  std::normal_distribution<float> nd(0.0f, 2.0f);
  std::vector<float> values(n * dim), query(dim);
  for (auto& v : values) v = nd(rng);
  for (auto& v : query) v = nd(rng);
  // Centroid 3 is repeated at 7, at 500 and at the very last index, so equal distances occur both
  // close together and far apart.
  for (size_t copy : {7, 500, 1029}) std::copy_n(values.begin() + 3 * dim, dim, values.begin() + copy * dim);
  // One NaN among the 128 values is enough to make the whole distance to centroid 11 NaN.
  values[11 * dim + 5] = std::nanf("");
  IvfModel m = IvfModel::create(testing::fsl<Float32Type>(values, static_cast<int32_t>(dim)), std::nullopt);
  const linalg::KernelTable& k = linalg::kernels();
  std::vector<float> want(n);
  // The expected distances are computed one centroid at a time with the single kernel,
  // independently of how find_partitions groups its work.
  for (size_t i = 0; i < n; ++i) want[i] = k.l2_f32(query.data(), dim, values.data() + i * dim, dim);
  std::vector<uint32_t> order(n);
  for (uint32_t i = 0; i < n; ++i) order[i] = i;
  // The ids start in ascending order and the sort is stable, so equal distances keep the lower
  // partition first.
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    // A plain less-than is not a valid ordering once NaN is present. Here a number precedes NaN,
    // NaN precedes nothing, and two NaNs count as equal.
    return std::isnan(want[b]) ? !std::isnan(want[a]) : !std::isnan(want[a]) && want[a] < want[b];
  });
  for (uint64_t nprobes : {uint64_t{1}, uint64_t{8}, uint64_t{64}, uint64_t{5000}}) {
    SCOPED_TRACE("nprobes=" + std::to_string(nprobes));
    auto got = m.find_partitions(*arrow::Float32Array::from_vector(query), nprobes, DistanceType::L2);
    ASSERT_TRUE(got) << got.error();
    // 5000 probes are cut to the 1030 partitions. Only that round returns every centroid, and so
    // checks that the NaN one comes last.
    const size_t take = std::min<uint64_t>(nprobes, n);
    ASSERT_EQ(got->ids->length(), static_cast<int64_t>(take));
    for (size_t i = 0; i < take; ++i) {
      EXPECT_EQ(got->ids->value(static_cast<int64_t>(i)), order[i]) << " i=" << i;
      // The reported distances must be exact too, not merely good enough to rank by, so they are
      // compared by bits.
      EXPECT_EQ(std::bit_cast<uint32_t>(got->distances->value(static_cast<int64_t>(i))),
                std::bit_cast<uint32_t>(want[order[i]]))
          << " i=" << i;
    }
  }
}

// Writes small data files with chosen global buffers and metadata, so that reading the model can
// be tested on files that lack the key, name a wrong buffer or hold broken bytes.
class IvfModelFileTest : public datafile::testing::DataFileTest {
 protected:
  // A file of one row whose global buffers are `buffers` and whose "vimra:ivf" is `key`.
  std::shared_ptr<datafile::FileReader> file(const std::vector<std::string>& buffers, std::optional<std::string> key) {
    auto schema = std::make_shared<arrow::Schema>(arrow::Fields{arrow::field("id", arrow::uint64(), false)});
    // Every call writes the same f.idx, so the tests finish with one reader before they ask for
    // the next file.
    auto w = datafile::V2FileWriter::try_new(store_->create(io::Path::from(path("f.idx"))).value(),
                                             Schema::try_from_arrow(*schema).value(), {})
                 .value();
    EXPECT_TRUE(w->write_batch(arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector({1})}).value()));
    // The buffers are numbered in the order they are appended, starting at 1: with one appended
    // the file reports two, so index 0 is already taken.
    for (const auto& b : buffers) {
      EXPECT_TRUE(w->append_global_buffer(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(b.data()), b.size())));
    }
    // Without a key no entry is written at all, which is a different case from an empty string.
    if (key) w->put_schema_metadata("vimra:ivf", *key);
    EXPECT_TRUE(w->finish());
    // Opening without a cache keeps anything read from an earlier f.idx from being used for this
    // one. The alias FileReader is declared below; it can be used in the body, but not in the
    // return type.
    return FileReader::open_cached(open_file("f.idx"), VimraCache::no_cache(), {}).value();
  }
  using FileReader = datafile::FileReader;
};

TEST_F(IvfModelFileTest, ReadsTheModelOfANamedGlobalBuffer) {
  Ivf ivf;
  ivf.add_lengths(7);
  ivf.set_loss(1.5);
  const std::string model = ivf.SerializeAsString();
  // The key is the buffer's number as decimal text, and a leading plus is accepted. Buffer 2 is
  // the model, as "junk" took number 1.
  auto ok = read_ivf_model(*file({"junk", model}, "+2"), IvfFile::Index);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->lengths, (std::vector<uint32_t>{7}));
  EXPECT_EQ(ok->loss, 1.5);

  // The one appended buffer makes two in the file, so the valid indices are 0 and 1, and 3 lies
  // past the end.
  auto reader = file({model}, "3");
  auto past = reader->read_global_buffer(3);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_EQ(datafile::testing::text_of(past.error()),
            "request for global buffer at index 3 but there were only 2 global buffers in the file");
  // An index that is a number but out of range is reported by the file reader, and read_ivf_model
  // passes that error on with its text unchanged.
  EXPECT_EQ(read_ivf_model(*reader, IvfFile::Index).error().to_string(), past.error().to_string());

  struct Case {
    std::optional<std::string> key;
    IvfFile file;
    VimraError::Kind kind;
    std::string text;
  };
  // The wording depends on the file kind: Index speaks of the IVF position, Auxiliary of the IVF
  // metadata. 4294967296 is 2^32, one more than a 32-bit index can hold. Only the last key, "1",
  // names a buffer that exists, so only there is the content decoded, and the failure has kind IO.
  const std::vector<Case> cases = {
      {std::nullopt, IvfFile::Index, VimraError::Kind::Index, "vimra:ivf not found"},
      {"-2", IvfFile::Index, VimraError::Kind::Index, "Failed to decode IVF position: invalid digit found in string"},
      {"", IvfFile::Auxiliary, VimraError::Kind::Index,
       "Failed to decode IVF metadata: cannot parse integer from empty string"},
      {"4294967296", IvfFile::Auxiliary, VimraError::Kind::Index,
       "Failed to decode IVF metadata: number too large to fit in target type"},
      {"1", IvfFile::Index, VimraError::Kind::IO, "failed to decode Protobuf message"},
  };
  for (const Case& c : cases) {
    // All cases share the same undecodable buffer, so the expected Index errors also show that the
    // key is checked before the buffer is decoded.
    auto r = read_ivf_model(*file({"\x22\x05\x01"}, c.key), c.file);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind(), c.kind) << r.error();
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error();
  }
}

}  // namespace
}  // namespace vimra::index
