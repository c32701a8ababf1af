// The build chain of an IVF index, step by step and as chains, and the residuals.

#include <gtest/gtest.h>

#include <cmath>

#include "vimra-arrow/record_batch_ext.h"
#include "vimra-index/tests/vector/ivf/ivf_test_support.h"
#include "vimra-index/vector/ivf/residual.h"

namespace vimra::index {
namespace {

using namespace testing;

// Checks which steps an IVF build chain gets for each distance and quantizer tried, then runs
// single steps on small batches whose results can be worked out by hand. Data moves as record
// batches: lists of vectors are flattened, unusable vectors dropped, partitions assigned,
// residuals taken and the vectors encoded. Steps find each other's results by column name, such as
// `__ivf_part_id`, and the loss travels in the schema metadata under `_loss`. So the order of
// steps matters, and several of them must leave a batch that already holds their output unchanged.
std::vector<std::string> step_names(const IvfTransformer& chain) {
  std::vector<std::string> out;
  for (const auto& t : chain.transformers) {
    std::string d = t->debug_string();
    // Debug texts come as `Name(...)` or `Name { ... }`, so the cut falls at the first space or
    // bracket. With neither present, find_first_of gives npos and substr keeps the whole text.
    out.push_back(d.substr(0, d.find_first_of(" (")));
  }
  return out;
}

TEST(IvfChain, StepsByDistanceAndQuantizer) {
  auto cents = fsl<Float32Type>(clustered(4, 8, 4, 1), 8);
  auto pq = QuantKit<ProductQuantizer>::train(clustered(300, 8, 3, 2), 8, DistanceType::L2);
  // Cosine with a product quantizer becomes L2 over normalized vectors: the chain gains a
  // normalizing step and then reports L2 itself.
  auto cosine = IvfTransformer::create(cents, DistanceType::Cosine, "v", pq).value();
  EXPECT_EQ(step_names(cosine), (std::vector<std::string>{"Flatten", "NormalizeTransformer", "KeepFiniteVectors",
                                                          "PartitionTransformer", "ResidualTransform", "PQTransformer"}));
  EXPECT_EQ(cosine.distance_type, DistanceType::L2);
  // Index 3 is the partition step here. It has to use L2 as well, or assignment and residuals
  // would follow different distances.
  EXPECT_NE(cosine.transformers[3]->debug_string().find("distance_type: L2"), std::string::npos);
  // Dot gets neither normalization nor residuals, so the partition step moves up to index 2 and
  // the codes are made from the vectors as they are.
  auto dot = IvfTransformer::create(cents, DistanceType::Dot, "v", pq).value();
  EXPECT_EQ(step_names(dot),
            (std::vector<std::string>{"Flatten", "KeepFiniteVectors", "PartitionTransformer", "PQTransformer"}));
  EXPECT_NE(dot.transformers[2]->debug_string().find("distance_type: Dot"), std::string::npos);
  // The pair is a half-open partition range. Giving it adds a PartitionFilter straight after
  // assignment, the first point at which the partition column exists.
  auto flat = IvfTransformer::create(cents, DistanceType::Cosine, "v", FlatQuantizer{8, DistanceType::Cosine},
                                     std::pair<uint32_t, uint32_t>{2, 5})
                  .value();
  EXPECT_EQ(step_names(flat), (std::vector<std::string>{"Flatten", "NormalizeTransformer", "KeepFiniteVectors",
                                                        "PartitionTransformer", "PartitionFilter", "FlatTransformer"}));
  EXPECT_EQ(flat.distance_type, DistanceType::Cosine) << "the flat chain keeps the distance it was given";
  EXPECT_EQ(flat.transformers[4]->debug_string(), R"(PartitionFilter { column: "__ivf_part_id", partition_range: 2..5 })");
  EXPECT_EQ(cosine.transformers.back()->debug_string(), "PQTransformer(input=v, output=__pq_code)");

  // The product chain end to end: codes of residuals, the vectors gone, the loss recorded.
  auto vectors = clustered(20, 8, 4, 3);
  std::vector<uint64_t> ids(20);
  for (size_t i = 0; i < ids.size(); ++i) ids[i] = i;
  auto batch = two_columns("v", ids, fsl<Float32Type>(vectors, 8));
  // With L2 the chain takes residuals before encoding. None of the 20 rows may be lost on the way,
  // since the generated vectors hold nothing that the finite check drops.
  auto out = IvfTransformer::create(cents, DistanceType::L2, "v", pq).value().transform(batch);
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->num_rows(), 20);
  EXPECT_EQ(out->column_by_name("v"), nullptr);
  EXPECT_NE(out->column_by_name("__pq_code"), nullptr);
  EXPECT_NE(out->column_by_name("__ivf_part_id"), nullptr);
  EXPECT_TRUE(out->schema()->metadata().count("_loss"));
  // Again on its own output: unchanged.
  PQTransformer again(pq, "v", "__pq_code");
  // `v` is already gone from this batch, so the step must notice its output column before it looks
  // for its input.
  EXPECT_TRUE(again.transform(*out)->equals(*out));
  // The flat step encodes nothing: the vectors come out as the last column, under the name `flat`
  // and declared non-nullable.
  auto flat_out = FlatTransformer("v").transform(batch).value();
  EXPECT_EQ(flat_out.schema()->fields().back()->name(), "flat");
  EXPECT_FALSE(flat_out.schema()->fields().back()->is_nullable());
}

TEST(IvfChain, FlattenAndKeepFiniteVectors) {
  // Rows 10, 11, 12 hold 2, 0 and 3 vectors; a null row in a sliced column holds none.
  auto vectors = fsl<Float32Type>({1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6}, 2);
  arrow::NullBufferBuilder valid;
  for (bool v : {true, true, false, true}) valid.append(v);
  // Offsets 0, 2, 2, 3, 6 give row 99 the third vector, (3, 3), although the row is null.
  // Flattening must go by validity and not by offsets alone, or six vectors would come out instead
  // of five.
  auto list = arrow::ListArray::try_new(arrow::field("item", vectors->data_type(), true),
                                        arrow::Buffer::from_vector(std::vector<int32_t>{0, 2, 2, 3, 6}), vectors,
                                        valid.finish())
                  .value();
  auto batch = two_columns("mv", {10, 11, 99, 12}, list);
  auto flat = Flatten("mv").transform(batch).value();
  EXPECT_EQ(arrow::as<arrow::UInt64Array>(*flat.column(0)).values().size(), 5u);
  // row_ids_of is handed batches with the row ids in the second column, while Flatten puts them
  // first. A dummy float column in front restores that layout; the project({1, 0}) calls further
  // down do the same by swapping.
  EXPECT_EQ(row_ids_of(arrow::RecordBatch::try_new(
                           std::make_shared<const arrow::Schema>(arrow::Fields{arrow::field("d", arrow::float32()), row_id_field()}),
                           {arrow::Float32Array::from_vector({0, 0, 0, 0, 0}), flat.column(0)})
                           .value()),
            (std::vector<uint64_t>{10, 10, 12, 12, 12}));
  // Value 4 is the first number of the third vector kept. It reads 4, not 3, which shows that the
  // vector under the null row was skipped and not just its row id.
  EXPECT_EQ(arrow::as<arrow::Float32Array>(*arrow::as<arrow::FixedSizeListArray>(*flat.column(1)).values()).value(4), 4.0f);
  // The slice holds rows 11, 99 and 12, so 0 + 0 + 3 vectors remain. Its list offsets begin at 2,
  // which a step that assumes a zero start would get wrong.
  auto sliced = Flatten("mv").transform(batch.slice(1, 3)).value();
  EXPECT_EQ(sliced.num_rows(), 3);
  // A missing column means there is nothing to flatten, so the batch passes; a column of the wrong
  // type, as in the next case, is an error.
  EXPECT_TRUE(Flatten("other").transform(batch)->equals(batch));
  auto floats = two_columns("mv", {1}, arrow::Float32Array::from_vector({1}));
  EXPECT_EQ(Flatten("mv").transform(floats).error().message(), "Flatten: column mv is not a vector: Float32");

  // NaN rows go; byte vectors lose only nulls; Int16 vectors lose every row.
  auto nan = two_columns("v", {1, 2}, fsl<Float32Type>({1, NAN, 1, 1}, 2));
  EXPECT_EQ(row_ids_of(KeepFiniteVectors("v").transform(nan).value().project({1, 0}).value()), (std::vector<uint64_t>{2}));
  auto ints = two_columns("v", {1, 2}, fsl<arrow::Int16Type>({1, 2, 3, 4}, 2));
  EXPECT_EQ(KeepFiniteVectors("v").transform(ints)->num_rows(), 0);
  auto bytes = two_columns("v", {1, 2}, fsl<arrow::UInt8Type>({1, 2, 3, 4}, 2));
  EXPECT_TRUE(KeepFiniteVectors("v").transform(bytes)->equals(bytes));

  // Partitions 2, 3, 4 of a range (2, 5), in order.
  auto parts = two_columns("__ivf_part_id", {1, 2, 3, 4, 5}, arrow::UInt32Array::from_vector({4, 1, 2, 5, 3}));
  // The upper bound is exclusive: partitions 4, 2 and 3 stay and 1 and 5 go. Rows keep their input
  // order and are not sorted by partition.
  EXPECT_EQ(row_ids_of(PartitionFilter("__ivf_part_id", {2, 5}).transform(parts).value().project({1, 0}).value()),
            (std::vector<uint64_t>{1, 3, 5}));
}

TEST(IvfChain, PartitionAssignmentAndLoss) {
  auto cents = fsl<Float32Type>({0, 0, 10, 10}, 2);
  auto part = PartitionTransformer::create(cents, DistanceType::L2, "v", SpeedupSetting::Disabled).value();
  auto batch = two_columns("v", {1, 2, 3}, fsl<Float32Type>({1, 0, 9, 10, 0.5, 0.5}, 2));
  // A `_loss` left by an earlier step must be replaced, not added to, while unrelated metadata has
  // to survive.
  auto meta = batch.schema()->metadata();
  meta["_loss"] = "7";
  meta["keep"] = "me";
  auto out = part->transform(batch.with_schema_metadata(meta)).value();
  auto ids = arrow::as<arrow::UInt32Array>(*out.column_by_name("__ivf_part_id")).values();
  EXPECT_EQ(std::vector<uint32_t>(ids.begin(), ids.end()), (std::vector<uint32_t>{0, 1, 0}));
  // Squared L2 distances to the chosen centroids: (1, 0) adds 1, (9, 10) adds 1 and (0.5, 0.5)
  // adds 0.5, so 2.5 in all, with the old 7 gone.
  EXPECT_EQ(out.schema()->metadata().at("_loss"), "2.5");
  EXPECT_EQ(out.schema()->metadata().at("keep"), "me");
  EXPECT_TRUE(part->transform(out)->equals(out)) << "a batch with partitions passes unchanged";
  // A batch without rows still records a loss, so a reader finds the key in that case too.
  auto empty = part->transform(arrow::RecordBatch::new_empty(batch.schema())).value();
  EXPECT_EQ(empty.schema()->metadata().at("_loss"), "0");
  // Loss texts are written out in plain decimals, without an exponent, for very large and very
  // small values alike.
  EXPECT_EQ(loss_text(1e20), "100000000000000000000");
  EXPECT_EQ(loss_text(1.5e-7), "0.00000015");
  // Int8 vectors against float centroids are accepted; Float16 against Float32 are not.
  auto int8 = two_columns("v", {1}, fsl<arrow::Int8Type>({9, 9}, 2));
  // (9, 9) is at squared distance 2 from (10, 10) and 162 from the origin, hence partition 1.
  EXPECT_EQ(arrow::as<arrow::UInt32Array>(*part->transform(int8)->column_by_name("__ivf_part_id")).value(0), 1u);
  auto half = two_columns("v", {1}, fsl<arrow::Float16Type>({arrow::Half::from_float(1.0f), arrow::Half::from_float(1.0f)}, 2));
  EXPECT_NE(part->transform(half).error().to_string().find("Centroids and vectors have incompatible types"),
            std::string::npos);
  // Through a graph of the centroids, forced for two: a null row gets no partition.
  auto graphed = PartitionTransformer::create(cents, DistanceType::L2, "v", SpeedupSetting::Enabled).value();
  EXPECT_TRUE(graphed->has_graph());
  // Enabled is not enough by itself: Float64 centroids get no graph even when one is asked for.
  EXPECT_FALSE(PartitionTransformer::create(fsl<arrow::Float64Type>({0, 0, 1, 1}, 2), DistanceType::L2, "v",
                                            SpeedupSetting::Enabled)
                   .value()
                   ->has_graph());
  arrow::NullBufferBuilder valid;
  for (bool v : {true, false}) valid.append(v);
  // The null row's stored values are (0, 0), exactly the first centroid. If validity were ignored
  // it would land in partition 0 without raising the loss, so only the null check on its id can
  // tell.
  auto with_null = two_columns(
      "v", {1, 2},
      arrow::FixedSizeListArray::try_new(arrow::field("item", arrow::float32()), 2,
                                         arrow::Float32Array::from_vector({9, 9, 0, 0}), valid.finish())
          .value());
  auto g = graphed->transform(with_null).value();
  const auto& gids = arrow::as<arrow::UInt32Array>(*g.column_by_name("__ivf_part_id"));
  EXPECT_EQ(gids.value(0), 1u);
  EXPECT_TRUE(gids.is_null(1));
  // The loss is 1 + 1 from (9, 9) against (10, 10).
  EXPECT_EQ(g.schema()->metadata().at("_loss"), "2");
  // The debug text names the five fields; the graph's store prints as the flat storage.
  const std::string text = graphed->debug_string();
  // Only the start and the end of the text are pinned; how the batch in between prints is left
  // open.
  EXPECT_TRUE(text.starts_with("PartitionTransformer { centroids: " + cents->debug_string() + ", distance_type: L2, "
                               "input_column: \"v\", output_column: \"__ivf_part_id\", index: Some(SimpleIndex { "
                               "store: FlatFloatStorage { metadata: FlatMetadata { dim: 2 }, batch: RecordBatch {"))
      << text;
  EXPECT_TRUE(text.ends_with(", index: HNSW(max_layers: 7) }) }")) << text;
  EXPECT_TRUE(part->debug_string().ends_with("index: None }"));
}

// A `_loss` text is a decimal float with an optional sign; anything else reads as no loss.
TEST(IvfChain, LossTexts) {
  // 1e400 and 1e-400 are valid decimals outside the range of a double and read as infinity and
  // zero, not as failures. Surrounding spaces, hex digits and `nan(1)` are forms that C's strtod
  // would take at least in part, so a parser built on it would need extra checks to refuse them.
  for (auto [text, want] : std::vector<std::pair<std::string, std::optional<double>>>{
           {"2.5", 2.5}, {"+2.5", 2.5}, {"-1e3", -1000.0}, {".5", 0.5}, {"7.", 7.0}, {"inf", HUGE_VAL},
           {"-Infinity", -HUGE_VAL}, {"1e400", HUGE_VAL}, {"1e-400", 0.0}, {"", std::nullopt}, {" 1", std::nullopt},
           {"1 ", std::nullopt}, {"0x10", std::nullopt}, {"+-1", std::nullopt}, {"nan(1)", std::nullopt},
           {"1,5", std::nullopt}, {"e5", std::nullopt}}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_loss_text(text), want);
  }
  // NaN compares unequal to itself, so it can't sit in the table above.
  EXPECT_TRUE(std::isnan(parse_loss_text("NaN").value()));
}

TEST(IvfChain, Residuals) {
  // Half precision: 2050 - 1 rounds to 2048 (2049 is a tie, to even); 2052 - 1 to 2052.
  using arrow::Half;
  // From 2048 to 4096 half precision moves in steps of 2, so both differences, 2049 and 2051, fall
  // midway between two values. Rounding to the even significand sends one down to 2048 and the
  // other up to 2052.
  auto hc = fsl<arrow::Float16Type>({Half::from_float(1.0f), Half::from_float(1.0f)}, 2);
  auto hv = fsl<arrow::Float16Type>({Half::from_float(2050.0f), Half::from_float(2052.0f)}, 2);
  auto r = compute_residual(*hc, hv, std::nullopt, arrow::UInt32Array::from_vector({0}).get()).value();
  const auto& rv = arrow::as<arrow::Float16Array>(*r->values());
  EXPECT_EQ(rv.value(0).to_float(), 2048.0f);
  EXPECT_EQ(rv.value(1).to_float(), 2052.0f);
  // Without ids: each vector from its nearest centroid, the lower one on a tie.
  auto cents = fsl<Float32Type>({0, 0, 2, 2}, 2);
  // (1, 1) is at squared distance 2 from both centroids. Taking the lower one gives (1, 1), where
  // the other would give (-1, -1); (3, 3) lies nearer (2, 2) and leaves (1, 1) too.
  auto near = compute_residual(*cents, fsl<Float32Type>({1, 1, 3, 3}, 2), DistanceType::L2, nullptr).value();
  auto nv = arrow::as<arrow::Float32Array>(*near->values()).values();
  EXPECT_EQ(std::vector<float>(nv.begin(), nv.end()), (std::vector<float>{1, 1, 1, 1}));
  // Int8 vectors give Float32 residuals; the field keeps its name and nullability.
  ResidualTransform t(cents, "__ivf_part_id", "v");
  auto batch = two_columns("v", {1}, fsl<arrow::Int8Type>({3, 3}, 2));
  // The partition column is appended last, so field 1 below is still `v`, now with its type
  // changed.
  auto with_ids = RecordBatchExt::try_with_column(batch, arrow::field("__ivf_part_id", arrow::uint32()),
                                                  arrow::UInt32Array::from_vector({1}))
                      .value();
  auto out = t.transform(with_ids).value();
  EXPECT_EQ(out.schema()->field(1)->data_type()->to_string(), fsl<Float32Type>({0, 0}, 2)->data_type()->to_string());
  EXPECT_TRUE(out.schema()->field(1)->is_nullable());

  struct Case {
    Result<std::shared_ptr<const arrow::FixedSizeListArray>> r;
    std::string text;
  };
  // The id arrays behind `.get()` are temporaries. They live until the whole initializer has been
  // evaluated, which covers the calls that read them; the cases keep only results and texts.
  const std::vector<Case> cases = {
      {compute_residual(*fsl<Float32Type>(std::vector<float>(8, 0), 8), fsl<Float32Type>(std::vector<float>(16, 0), 16),
                        DistanceType::L2, nullptr),
       "centroid and vector length mismatch: centroid: 8, vector: 16"},
      {compute_residual(*hc, fsl<Float32Type>({1, 2}, 2), DistanceType::L2, nullptr),
       "centroids and vector type mismatch: centroid: Float16, vector: Float32"},
      {compute_residual(*cents, fsl<Float32Type>({1, 1}, 2), std::nullopt, arrow::UInt32Array::from_vector({2}).get()),
       "partition 2 of vector 0 is past the 2 centroids"},
      {compute_residual(*cents, fsl<Float32Type>({1, 1, 2, 2}, 2), std::nullopt,
                        arrow::UInt32Array::from_vector({0}).get()),
       "1 partition ids for 2 vectors"},
      {compute_residual(*cents, fsl<Float32Type>({1, 1}, 2), std::nullopt, arrow::UInt64Array::from_vector({0}).get()),
       "not UInt32"},
      {compute_residual(*fsl<Float32Type>({}, 0), fsl<Float32Type>({}, 0), DistanceType::L2, nullptr),
       "vectors of no values"},
  };
  for (const Case& c : cases) {
    ASSERT_FALSE(c.r) << c.text;
    EXPECT_EQ(c.r.error().kind(), VimraError::Kind::Index);
    EXPECT_NE(c.r.error().message().find(c.text), std::string::npos) << c.r.error().message();
  }
  // A batch with codes passes; one without the partitions is refused before the vectors.
  auto coded = two_columns("__pq_code", {1}, fsl<arrow::UInt8Type>({1}, 1));
  EXPECT_TRUE(t.transform(coded)->equals(coded));
  // This batch lacks `v` as well as the partitions, so the message shows which of the two is
  // looked up first.
  EXPECT_EQ(t.transform(two_columns("x", {1}, fsl<Float32Type>({1}, 1))).error().message(),
            "Compute residual vector: partition id column not found: __ivf_part_id");
}

}  // namespace
}  // namespace vimra::index
