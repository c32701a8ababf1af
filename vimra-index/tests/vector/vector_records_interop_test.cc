// protoc as the peer of the vector index records: Tensor and Ivf bytes it writes from our
// .proto alone are read by the array conversions, and what we write it reads back.

#include <gtest/gtest.h>

#include <string>

#include "tests/support/protoc_peer.h"
#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/tests/vector/vector_test_support.h"
#include "vimra-index/vector/ivf/ivf_model.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-io/proto_decoder.h"
#include "sorvi_test_paths.h"

namespace vimra::index {
namespace {

// A non-zero exit is recorded through EXPECT_EQ and does not stop the caller: the output is still
// returned, so the caller's own checks run on whatever protoc printed. The include path is joined
// by literal concatenation, so SORVI_SOURCE_DIR must expand to a string literal.
std::string protoc(const std::string& mode, const std::string& input) {
  auto run = sorvi::testing::run_protoc("-I" SORVI_SOURCE_DIR " " + mode + " vimra-file/ivf.proto", input);
  EXPECT_EQ(run.status, 0) << run.command;
  return run.output;
}

// Twelve little-endian floats 0, 1, ..., 11 as a text-format bytes literal, cut to `bytes`.
std::string float_data(size_t bytes) {
  std::string raw;
  for (int i = 0; i < 12; ++i) {
    float v = static_cast<float>(i);
    // The bytes are copied in host order, so the little-endian layout holds on a little-endian
    // host.
    raw.append(reinterpret_cast<const char*>(&v), 4);
  }
  // Below 48 the resize cuts: 44 leaves eleven floats. Above 48 it pads with 0x7f: 49 leaves
  // twelve floats and one stray byte.
  raw.resize(bytes, '\x7f');
  std::string text;
  // Three digits are always written, so a byte's escape cannot swallow the one after it; 1.0f
  // becomes \000\000\200\077. Reading the bytes as unsigned char keeps 0x80 and above from turning
  // negative before formatting.
  for (unsigned char c : raw) text += fmt::format("\\{:03o}", c);
  return text;
}

TEST(VectorRecordsInterop, TensorsProtocWritesConvertOrAreRefused) {
  struct Case {
    std::string shape;
    size_t bytes;
    std::string error;  // empty: converts to 3 rows of 4
  };
  // The first two cases spell the repeated shape field in both text forms. The 49-byte one still
  // converts, since 49 / 4 gives twelve whole floats. The last has 44 / 4 = 11 floats for 3 * 4 =
  // 12 places.
  const std::vector<Case> cases = {
      {"shape: [3, 4]", 48, ""},
      {"shape: 3 shape: 4", 49, ""},
      {"shape: [12]", 48, "only accept 2-D tensor shape, got: [12]"},
      {"shape: [2, 3, 2]", 48, "only accept 2-D tensor shape, got: [2, 3, 2]"},
      {"shape: [3, 4]", 44, "Tensor shape [3, 4] does not match to data len: 11"},
  };
  for (const Case& c : cases) {
    const std::string bytes =
        protoc("--encode=vimra.index.Tensor", "data_type: FLOAT32 " + c.shape + " data: \"" + float_data(c.bytes) + "\"");
    auto t = decode_tensor(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    // Decoding must succeed in every case, so that a refusal can come only from the array
    // conversion below.
    ASSERT_TRUE(t) << t.error();
    auto list = tensor_to_fixed_size_list(*t);
    if (!c.error.empty()) {
      ASSERT_FALSE(list) << c.shape;
      EXPECT_EQ(list.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(list) << list.error();
    EXPECT_EQ((*list)->length(), 3);
    EXPECT_EQ(arrow::as<arrow::Float32Array>(*(*list)->values()).value(11), 11.0f);
  }
}

TEST(VectorRecordsInterop, ProtocReadsOurTensorsAndModels) {
  auto list = testing::fsl<arrow::Float32Type>({1.0f, -2.0f, 0.5f, 4.0f}, 2);
  IvfModel m = IvfModel::create(list, 2.5);
  // The offsets are running sums of the lengths: the first partition starts at 0 and the second at
  // 0 + 5. A partition of no rows still gets an offset and a length.
  m.add_partition(5);
  m.add_partition(0);
  auto proto = m.to_proto();
  ASSERT_TRUE(proto);
  const std::string text = sorvi::testing::one_line(protoc("--decode=vimra.index.Ivf", proto->SerializeAsString()));
  for (const char* part : {"offsets: 0 offsets: 5 ", "lengths: 5 lengths: 0 ", "centroids_tensor { data_type: FLOAT32 "
                                                                               "shape: 2 shape: 2 ",
                           "loss: 2.5"}) {
    EXPECT_NE(text.find(part), std::string::npos) << part << "\n" << text;
  }
  // The centroids are written once, as the tensor. The colon in the search keeps "centroids_tensor
  // {" from matching.
  EXPECT_EQ(text.find("centroids:"), std::string::npos) << text;

  // No offsets are given, so the reader has to derive them from the lengths: 0, then 0 + 3, then 3
  // + 0.
  const std::string ivf = protoc("--encode=vimra.index.Ivf",
                                 "lengths: [3, 0, 5] centroids_tensor { data_type: UINT8 shape: [3, 1] data: \"abc\" }");
  auto back = IvfModel::try_from_proto(io::decode_record<Ivf>(ivf).value());
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->offsets, (std::vector<uint64_t>{0, 3, 3}));
  EXPECT_EQ(back->centroids->values()->type_id(), arrow::TypeId::UInt8);
  EXPECT_EQ(arrow::as<arrow::UInt8Array>(*back->centroids->values()).value(2), 'c');
}

// The two models a merge of 5, 0 and 7 rows writes, as protoc reads them from the files.
TEST(VectorRecordsInterop, ProtocReadsTheModelsOfAMerge) {
  testing::IndexDir dir;
  const size_t dim = 4;
  // Builds a partition of n rows with consecutive ids from `first`; below that gives ids 0 to 4
  // and 10 to 16, which do not overlap.
  auto part = [&](size_t n, uint64_t first) {
    std::vector<uint64_t> ids(n);
    std::iota(ids.begin(), ids.end(), first);
    auto v = testing::clustered(n, dim, 1, 3);
    return BuiltPartition<FlatIndex, FlatQuantizer>{
        testing::QuantKit<FlatQuantizer>::store(FlatQuantizer{dim, DistanceType::L2}, ids, v), FlatIndex{}, 0.5};
  };
  // The middle partition is absent, not built with zero rows, and must still take its place in
  // both models.
  std::vector<PartitionBuildResult<FlatIndex, FlatQuantizer>> items{part(5, 0), std::nullopt, part(7, 10)};
  auto cents = testing::fsl<arrow::Float32Type>(testing::clustered(3, dim, 3, 1), dim);
  ASSERT_TRUE((merge_partitions<FlatIndex, FlatQuantizer>(*dir.store, dir.dir(), IvfModel::create(cents, 2.0),
                                                          FlatQuantizer{dim, DistanceType::L2}, DistanceType::L2,
                                                          nullptr, testing::stream_of(std::move(items)))));
  auto text_of = [&](std::string_view file) {
    auto bytes = dir.file(file)->read_global_buffer(1).value();
    return sorvi::testing::one_line(
        protoc("--decode=vimra.index.Ivf", std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
  };
  // The whole text is compared, so the auxiliary model holds neither centroids nor a loss. The
  // empty partition repeats the offset: 0, 0 + 5, 5 + 0.
  EXPECT_EQ(text_of("auxiliary.idx"), "offsets: 0 offsets: 5 offsets: 5 lengths: 5 lengths: 0 lengths: 7 ");
  const std::string index = text_of("index.idx");
  // The index file counts no rows for the three flat partitions; the centroids and the loss are
  // kept here. The loss is the 2.0 given to the model, not the 0.5 of the parts.
  for (const char* part : {"offsets: 0 offsets: 0 offsets: 0 lengths: 0 lengths: 0 lengths: 0 ",
                           "centroids_tensor { data_type: FLOAT32 shape: 3 shape: 4 data: ", "loss: 2"}) {
    EXPECT_NE(index.find(part), std::string::npos) << part << "\n" << index;
  }
}

}  // namespace
}  // namespace vimra::index
