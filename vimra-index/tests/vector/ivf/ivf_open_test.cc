// Opening an IVF index from its two files: the keys and records of each, the refusals, and
// the checks that nothing the files say is trusted before it is used.

#include <gtest/gtest.h>

#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/vector/tensor.h"

namespace vimra::index {
namespace {

using namespace testing;

// Each test writes a valid index, changes a metadata key or a global buffer of one file through
// dir.rewrite, and opens the result. The outcome is read from the error text, or from the opened
// index where the values matter. All merges go to the same directory, so the index is written anew
// before an edit that must not see the one before. Positions named in the metadata are one higher
// than indexes into the buffers vector that rewrite hands out: position 1 is buffers[0], the IVF
// model.
constexpr size_t kDim = 8;

// The row data is made once per test; flat() can then be called again at will to put a fresh,
// unedited index in place.
class IvfOpen : public ::testing::Test {
 protected:
  void SetUp() override {
    rows = clustered(300, kDim, 3, 8);
    flat();
  }
  // A flat float index of two partitions (4 and 6 rows).
  void flat(DistanceType dt = DistanceType::L2) {
    // Partitions are laid out by hand, not by nearest centroid: rows 0 to 3 get ids 1 to 4, rows 4
    // to 9 get ids 5 to 10. The storage model thus has offsets 0 and 4 and lengths 4 and 6, the
    // numbers the refusal cases below count on.
    FlatQuantizer q{kDim, dt};
    std::vector<PartitionBuildResult<FlatIndex, FlatQuantizer>> items;
    items.push_back(BuiltPartition<FlatIndex, FlatQuantizer>{
        QuantKit<FlatQuantizer>::store(q, {1, 2, 3, 4}, {rows.begin(), rows.begin() + 4 * kDim}), FlatIndex{}, 0});
    items.push_back(BuiltPartition<FlatIndex, FlatQuantizer>{
        QuantKit<FlatQuantizer>::store(q, {5, 6, 7, 8, 9, 10}, {rows.begin() + 4 * kDim, rows.begin() + 10 * kDim}),
        FlatIndex{}, 0});
    ASSERT_TRUE((merge_partitions<FlatIndex, FlatQuantizer>(*dir.store, dir.dir(),
                                                            IvfModel::create(fsl<Float32Type>({rows.begin(), rows.begin() + 2 * kDim}, kDim), 1.0),
                                                            q, dt, nullptr, stream_of(std::move(items)))));
  }
  Result<std::shared_ptr<IvfFlatIndex>> open() { return dir.open<FlatIndex, FlatQuantizer>(); }
  // The error text of a failed open, or "" when it opened.
  std::string refusal() {
    // An empty string stands for success, so a caller expecting a refusal must look for a text
    // that isn't empty.
    auto r = open();
    return r ? std::string() : r.error().to_string();
  }

  struct KeyCase {
    std::string key;
    // An empty text is a value of its own: the key stays in the file and its parsing is tested,
    // unlike a key that is removed.
    std::optional<std::string> value;  // none: the key is removed
    std::string expect;                // "" opens
  };
  // Each case on a fresh index: the key of `file` set (or removed), then the open's outcome.
  void expect_opens(std::string_view file, const std::vector<KeyCase>& cases) {
    for (const KeyCase& c : cases) {
      SCOPED_TRACE(c.key + " = " + c.value.value_or("(none)"));
      // Without this the edits would pile up, and a case could fail on the key an earlier case had
      // broken.
      flat();
      dir.rewrite(file, [&](arrow::Metadata& m, std::vector<std::string>&) {
        if (c.value) {
          m[c.key] = *c.value;
        } else {
          m.erase(c.key);
        }
      });
      const std::string got = refusal();
      if (c.expect.empty()) {
        EXPECT_EQ(got, "");
      } else {
        // A part of the text is enough, since to_string() may put more around the message.
        EXPECT_NE(got.find(c.expect), std::string::npos) << got;
      }
    }
  }

  IndexDir dir;
  std::vector<float> rows;
};

TEST_F(IvfOpen, AuxiliaryKeysAndRecords) {
  // storage_metadata is a JSON array whose items are themselves JSON texts, so a bare object fails
  // to parse while a record written as an array, or with an unknown field, opens. vimra:ivf is a
  // buffer position in decimal text: "+1" reads as 1, "-1" fails as a number, and 7 is a number
  // but lies past the two buffers the file has.
  expect_opens("auxiliary.idx", {
      {"storage_metadata", R"(["{\"dim\":3}","{\"dim\":8}"])", ""},
      {"storage_metadata", R"([])", "metadata is empty"},
      {"storage_metadata", R"({"dim":8})", "at line 1 column"},
      {"storage_metadata", R"(["[8]"])", ""},
      {"storage_metadata", R"(["{\"dim\":8,\"more\":1}"])", ""},
      {"distance_type", "Euclidean", ""},
      {"distance_type", "manhattan", "Metric type 'manhattan' is not supported"},
      {"distance_type", std::nullopt, "distance_type not found"},
      {"vimra:ivf", "+1", ""},
      {"vimra:ivf", "-1", "Failed to decode IVF metadata: invalid digit found in string"},
      {"vimra:ivf", "7", "request for global buffer at index 7 but there were only 2 global buffers in the file"},
      {"storage_metadata", std::nullopt, "storage_metadata not found"},
  });
  // Of two records the last is the one read.
  flat();
  // The table above shows that such a file opens; here the values are looked at. Had the first
  // record been read, dim would be 3, not 8.
  dir.rewrite("auxiliary.idx", [](arrow::Metadata& m, std::vector<std::string>&) {
    m["storage_metadata"] = R"(["{\"dim\":3}","{\"dim\":8}"])";
    m["distance_type"] = "Euclidean";
  });
  auto two = open();
  ASSERT_TRUE(two) << two.error();
  EXPECT_EQ((*two)->storage().metadata().dim, 8u);
  EXPECT_EQ((*two)->storage().distance_type(), DistanceType::L2);
  // The distance is checked before the model: without both, distance_type is named.
  flat();
  // With both keys gone either could be reported, so the name in the error shows which is looked
  // up first.
  dir.rewrite("auxiliary.idx", [](arrow::Metadata& m, std::vector<std::string>&) {
    m.erase("distance_type");
    m.erase("vimra:ivf");
  });
  EXPECT_NE(refusal().find("distance_type not found"), std::string::npos);
}

TEST_F(IvfOpen, IndexKeysUuidAndDistances) {
  // vimra:index may be an object or an array in field order; unknown fields pass, while missing or
  // repeated ones don't. vimra:flat needs one text for each of the two partitions, even though a
  // flat sub-index has nothing to say in them.
  expect_opens("index.idx", {
      {"vimra:index", R"(["IVF_FLAT","l2"])", ""},
      {"vimra:index", R"({"distance_type":"l2","type":"IVF_FLAT","x":[1,{}]})", ""},
      {"vimra:index", R"({"type":"IVF_FLAT"})", "missing field `distance_type`"},
      {"vimra:index", R"({"type":"IVF_FLAT","type":"X","distance_type":"l2"})", "duplicate field `type`"},
      {"vimra:index", R"(["IVF_FLAT"])", "struct IndexMetadata with 2 elements"},
      {"vimra:index", R"({"type":"IVF_FLAT","distance_type":"l2"} x)", "trailing characters"},
      // The two files' distances are each their own: index.idx naming another opens.
      {"vimra:index", R"({"type":"IVF_FLAT","distance_type":"dot"})", ""},
      {"vimra:index", std::nullopt, "vimra:index not found"},
      {"vimra:flat", std::nullopt, "vimra:flat not found"},
      {"vimra:flat", R"([""])", "2 partitions but 1 sub-index metadata texts"},
      {"vimra:flat", R"(["",3])", "expected a string"},
      {"vimra:ivf", "", "Failed to decode IVF position: cannot parse integer from empty string"},
  });
  // index.idx saying l2 beside auxiliary.idx saying cosine: each keeps its own.
  flat();
  // The edit touches the metadata alone. metric_type() then still answers from index.idx, and the
  // storage answers from auxiliary.idx.
  dir.rewrite("auxiliary.idx", [](arrow::Metadata& m, std::vector<std::string>&) { m["distance_type"] = "cosine"; });
  auto mixed = open();
  ASSERT_TRUE(mixed) << mixed.error();
  EXPECT_EQ((*mixed)->metric_type(), DistanceType::L2);
  EXPECT_EQ((*mixed)->storage().distance_type(), DistanceType::Cosine);
  flat();
  // The second is well formed but for its capitals. The third has the 36 characters of a
  // hyphenated uuid but no hyphens, so a check of the length alone would let it through. The first
  // holds a path step that would lead out of the index's directory.
  for (std::string bad : {"../x", "0F0E0D0C-0B0A-4908-8706-050403020100", "0f0e0d0c0b0a490887060504030201000000", ""}) {
    auto r = dir.open<FlatIndex, FlatQuantizer>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "invalid index uuid " + bad);
  }
}

// A graph index reads its sub-index texts under its own key.
TEST_F(IvfOpen, GraphIndexWithoutItsKey) {
  // Two partitions without a build result are enough: the merge still writes the key, as the open
  // before the edit shows.
  std::vector<PartitionBuildResult<HNSW, FlatQuantizer>> items{std::nullopt, std::nullopt};
  ASSERT_TRUE((merge_partitions<HNSW, FlatQuantizer>(
      *dir.store, dir.dir(), IvfModel::create(fsl<Float32Type>({rows.begin(), rows.begin() + 2 * kDim}, kDim), 1.0),
      FlatQuantizer{kDim, DistanceType::L2}, DistanceType::L2, nullptr, stream_of(std::move(items)))));
  // Opening once before the edit pins the later refusal on the erased key.
  ASSERT_TRUE((dir.open<HNSW, FlatQuantizer>()));
  dir.rewrite("index.idx", [](arrow::Metadata& m, std::vector<std::string>&) { m.erase("vimra:hnsw"); });
  auto r = dir.open<HNSW, FlatQuantizer>();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::Index);
  EXPECT_EQ(r.error().message(), "vimra:hnsw not found");
}

// What the models say of the partitions is checked against each other and the files' rows.
TEST_F(IvfOpen, ModelsThatDoNotDescribeTheFilesAreRefused) {
  // Takes the model out of buffers[0], lets the case edit the parsed message and puts it back,
  // leaving the rows and the other file as they were. Returns the refusal text, which is empty if
  // the index opened.
  auto with_model = [&](std::string_view file, const std::function<void(Ivf&)>& edit) {
    flat();
    dir.rewrite(file, [&](arrow::Metadata&, std::vector<std::string>& buffers) {
      Ivf ivf;
      ASSERT_TRUE(ivf.ParseFromString(buffers[0]));
      edit(ivf);
      buffers[0] = ivf.SerializeAsString();
    });
    return refusal();
  };
  struct Case {
    std::string file;
    std::function<void(Ivf&)> edit;
    std::string expect;
  };
  // Length 7 at offset 4 ends at row 11 of 10. An offset of UINT64_MAX plus length 6 would wrap
  // round to 5 and look in range, so the bounds check has to hold without that sum. The third
  // model fits its 10 rows but counts one partition against two. A flat index.idx has no rows at
  // all, so even a length of 1 is too long there.
  const std::vector<Case> cases = {
      {"auxiliary.idx", [](Ivf& m) { m.set_lengths(1, 7); }, "partition 1 at rows [4, +7) of auxiliary.idx with 10 rows"},
      {"auxiliary.idx", [](Ivf& m) { m.set_offsets(1, UINT64_MAX); }, "partition 1 at rows"},
      {"auxiliary.idx",
       [](Ivf& m) {
         m.clear_offsets();
         m.clear_lengths();
         m.add_lengths(10);
       },
       "2 partitions in index.idx but 1 in auxiliary.idx"},
      {"index.idx", [](Ivf& m) { m.add_lengths(0); }, "IVF model with 2 offsets and 3 lengths"},
      {"index.idx", [](Ivf& m) { m.set_lengths(0, 1); }, "partition 0 at rows [0, +1) of index.idx with 0 rows"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expect);
    const std::string got = with_model(c.file, c.edit);
    EXPECT_NE(got.find(c.expect), std::string::npos) << got;
  }
}

// A product quantizer's codebook: beside the record in a global buffer, or inline.
TEST_F(IvfOpen, ProductCodebookInABufferOrInline) {
  // Trained once, outside the helpers, so the codebook read back from each merged index can be
  // compared with this one.
  auto pq = QuantKit<ProductQuantizer>::train(rows, kDim, DistanceType::L2);
  auto merge = [&] {
    // The one centroid is the origin, so a row's residual is the row itself and codes made from
    // raw rows fit a search by residuals.
    std::vector<PartitionBuildResult<FlatIndex, ProductQuantizer>> items;
    items.push_back(BuiltPartition<FlatIndex, ProductQuantizer>{
        QuantKit<ProductQuantizer>::store(pq, {1, 2, 3}, {rows.begin(), rows.begin() + 3 * kDim}), FlatIndex{}, 0});
    ASSERT_TRUE((merge_partitions<FlatIndex, ProductQuantizer>(
        *dir.store, dir.dir(), IvfModel::create(fsl<Float32Type>(std::vector<float>(kDim, 0.0f), kDim), std::nullopt),
        pq, DistanceType::L2, nullptr, stream_of(std::move(items)))));
  };
  // Merges anew, then gives the edit both the decoded record and the file's buffers, since the
  // cases change one, the other or both. The record goes back as text inside a one-item array, the
  // form the open expects.
  auto record = [&](const std::function<void(ProductQuantizationMetadata&, std::vector<std::string>&)>& edit) {
    merge();
    dir.rewrite("auxiliary.idx", [&](arrow::Metadata& m, std::vector<std::string>& buffers) {
      auto md = ProductQuantizationMetadata::from_json(nlohmann::json::parse(m["storage_metadata"])[0].get<std::string>()).value();
      edit(md, buffers);
      m["storage_metadata"] = nlohmann::json::array({md.to_json()}).dump();
    });
    return dir.open<FlatIndex, ProductQuantizer>();
  };
  // Inline: no buffer read, the codebook decoded when a partition is built.
  auto inline_book = record([](ProductQuantizationMetadata& md, std::vector<std::string>& buffers) {
    // buffers[1] holds the serialized codebook tensor; its bytes move into the record as they are,
    // and position 0 stands for no buffer.
    md.codebook_tensor.assign(buffers[1].begin(), buffers[1].end());
    md.codebook_position = 0;
  });
  ASSERT_TRUE(inline_book) << inline_book.error();
  EXPECT_EQ((*inline_book)->storage().metadata().codebook, nullptr);
  NoOpMetricsCollector none;
  VectorQuery q;
  // The query is the first stored row, whose id is 1, so a wrongly decoded codebook would be
  // likely to show in the answer.
  q.key = arrow::Float32Array::from_vector({rows.begin(), rows.begin() + kDim});
  q.k = 1;
  auto hit = (*inline_book)->search_in_partition(0, q, nullptr, none);
  ASSERT_TRUE(hit) << hit.error();
  EXPECT_EQ(row_ids_of(*hit), (std::vector<uint64_t>{1}));
  // The storage's metadata has no decoded codebook, yet quantizer() must still hand out the full
  // one.
  EXPECT_TRUE(std::get<ProductQuantizer>((*inline_book)->quantizer().value()).codebook->equals(*pq.codebook));
  // Buffer 3, after the model's.
  auto third = record([](ProductQuantizationMetadata& md, std::vector<std::string>& buffers) {
    // The buffers were the model and the codebook; the copy becomes buffers[2], which is position
    // 3.
    buffers.push_back(buffers[1]);
    md.codebook_position = 3;
  });
  ASSERT_TRUE(third) << third.error();
  // A codebook in a buffer is decoded by the time the index is open, unlike the inline one, where
  // this pointer is null.
  EXPECT_TRUE((*third)->storage().metadata().codebook->equals(*pq.codebook));
  // A one-dimensional tensor is no codebook.
  auto flat_book = record([](ProductQuantizationMetadata&, std::vector<std::string>& buffers) {
    Tensor t;
    t.set_data_type(Tensor::FLOAT32);
    // Four 4-byte floats match the 16 bytes of data, so the tensor agrees with itself and the
    // number of dimensions is what gets it refused.
    t.add_shape(4);
    t.set_data(std::string(16, '\0'));
    buffers[1] = t.SerializeAsString();
  });
  ASSERT_FALSE(flat_book);
  EXPECT_EQ(flat_book.error().message(), "only accept 2-D tensor shape, got: [4]");
}

}  // namespace
}  // namespace vimra::index
