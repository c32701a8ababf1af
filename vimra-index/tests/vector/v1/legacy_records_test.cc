// The records of version-1 vector index files: their bytes, their decoding, their debug and
// JSON texts, and opening an index from its stages.

#include <gtest/gtest.h>

#include <numeric>

#include "vimra-file/ivf.h"
#include "vimra-file/v1/reader.h"
#include "vimra-file/v1/writer.h"
#include "vimra-index/tests/vector/v1/legacy_test_support.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-io/proto_decoder.h"

namespace vimra::index {
namespace {

using testing::fsl;

std::string bytes_of(const google::protobuf::Message& m) { return m.SerializeAsString(); }

// The last argument counts floats, not vectors: a full 8-bit codebook holds 256 values for every
// dimension, so dim 8 needs 2048. Callers pass less to build a codebook that is short or not a
// whole number of vectors. The values cycle through 0 to 6, so the first is 0.
Pq pq_stage(uint32_t dim, uint32_t m, size_t values) {
  Pq pq;
  pq.set_num_bits(8);
  pq.set_num_sub_vectors(m);
  pq.set_dimension(dim);
  for (size_t i = 0; i < values; ++i) pq.add_codebook(static_cast<float>(i % 7));
  return pq;
}

// Centroids go in as one flat list of parts * dim floats, with no dimension stored, so a reader
// has to derive it from the number of lengths. ivf_stage(2, 8) gives 16 floats and two partitions,
// both at offset 0 with length 0, so opening it needs no partition data.
Ivf ivf_stage(size_t parts, uint32_t dim) {
  Ivf ivf;
  for (size_t i = 0; i < parts * dim; ++i) ivf.add_centroids(static_cast<float>(i));
  for (size_t p = 0; p < parts; ++p) {
    ivf.add_offsets(0);
    ivf.add_lengths(0);
  }
  return ivf;
}

TEST(LegacyRecords, GoldenBytes) {
  VectorIndexStage flat;
  // Touching the mutable accessor selects the oneof member although the message inside is empty.
  // The choice is therefore written as tag 0x0A (field 1, length-delimited) and length 0, while a
  // stage with nothing selected takes no bytes at all.
  flat.mutable_flat();
  EXPECT_EQ(bytes_of(flat), std::string("\x0A\x00", 2));
  EXPECT_EQ(bytes_of(VectorIndexStage()), "");
  Ivf with_loss;
  // The loss tracks presence, so an explicit zero is still written: tag 0x29 is field 5 with a
  // 64-bit value, then the eight zero bytes of the double. A loss of 0.0 and no loss at all must
  // stay distinct through a round trip.
  with_loss.set_loss(0.0);
  EXPECT_EQ(bytes_of(with_loss), std::string("\x29\0\0\0\0\0\0\0\0", 9));
  auto back = io::decode_record<Ivf>(bytes_of(with_loss)).value();
  EXPECT_TRUE(back.has_loss());
  EXPECT_FALSE(io::decode_record<Ivf>(std::string()).value().has_loss());

  // Three partitions, the middle one empty: codes row-major, then u64 ids, each partition
  // right after the last; then the record at P and the footer.
  objstore::testing::TempDir tmp;
  auto store = io::ObjectStore::local_scratch().value();
  auto path = objstore::Path::from(tmp.path()).child("index.idx");
  auto w = store->create(path).value();
  // Twelve floats in lists of 4 make three centroids, one for each of the three partition writes
  // below.
  IvfModel ivf = IvfModel::create(fsl<arrow::Float32Type>(std::vector<float>(12, 0.5f), 4), std::nullopt);
  // Each call appends one offset and one length to the model. Two rows take 2 * 2 code bytes and 2
  // * 8 id bytes, 20 in all, so the next partition starts at 20. The empty one adds no bytes,
  // which is why 20 appears twice in the offsets.
  ASSERT_TRUE(write_pq_partition_v1(*w, ivf, std::vector<uint8_t>{1, 2, 3, 4}, std::vector<uint64_t>{7, 8}, 2));
  ASSERT_TRUE(write_pq_partition_v1(*w, ivf, {}, {}, 2));
  // This id has a bit above the low 32, so a writer that cut ids to 32 bits would be caught: its
  // eight little-endian bytes are 09 00 00 00 01 00 00 00.
  ASSERT_TRUE(write_pq_partition_v1(*w, ivf, std::vector<uint8_t>{5, 6}, std::vector<uint64_t>{0x100000009}, 2));
  EXPECT_EQ(ivf.offsets, (std::vector<uint64_t>{0, 20, 20}));
  EXPECT_EQ(ivf.lengths, (std::vector<uint32_t>{2, 0, 1}));
  IndexProto record;
  record.set_name("n");
  record.mutable_vector_index()->set_spec_version(1);
  auto p = write_legacy_index_tail(*w, record);
  ASSERT_TRUE(p);
  ASSERT_TRUE(w->shutdown());
  // The returned position is where the length-prefixed record starts, directly after the
  // partitions: 20 + 0 + 10 = 30. The footer stores the same number as 0x1E.
  EXPECT_EQ(*p, 30u);
  auto all = store->open(path).value()->get_all().value();
  std::string file(reinterpret_cast<const char*>(all.data()), all.size());
  const std::string body = bytes_of(record);
  // The literals carry explicit lengths because they contain zero bytes, at which a plain C string
  // would stop.
  std::string want("\x01\x02\x03\x04", 4);
  want += std::string("\x07\0\0\0\0\0\0\0\x08\0\0\0\0\0\0\0", 16);
  want += std::string("\x05\x06", 2) + std::string("\x09\0\0\0\x01\0\0\0", 8);
  // The record is preceded by its size as a little-endian u32. Writing the size as one byte and
  // three zeros holds only while the body stays under 256 bytes, so a longer record here would
  // need the prefix built differently.
  want += std::string(1, static_cast<char>(body.size())) + std::string(3, '\0') + body;
  // The footer fills the last 16 bytes: the record position as a u64, four more bytes, and the
  // magic. A reader can thus start from the end of the file and find the record.
  want += std::string("\x1E\0\0\0\0\0\0\0", 8) + std::string("\x00\x00\x01\x00", 4) + "VIMR";
  EXPECT_EQ(file, want);
}

TEST(LegacyRecords, PartitionWriterChecksItsRows) {
  objstore::testing::TempDir tmp;
  auto store = io::ObjectStore::local_scratch().value();
  auto schema = arrow::schema({arrow::field("_rowid", arrow::uint64(), true),
                               arrow::field("__pq_code", arrow::fixed_size_list(arrow::uint8(), 2), true),
                               arrow::field("__ivf_part_id", arrow::uint32(), true)});
  // Takes one partition id for each row and derives the rest: row i gets id 100 + i and two code
  // bytes of 7. An empty list gives a batch with the full schema and no rows.
  auto rows = [&](std::vector<uint32_t> parts) {
    std::vector<uint64_t> ids(parts.size());
    std::iota(ids.begin(), ids.end(), 100);
    auto codes = arrow::FixedSizeListArray::try_new_from_values(
                     arrow::UInt8Array::from_vector(std::vector<uint8_t>(parts.size() * 2, 7)), 2)
                     .value();
    return arrow::RecordBatch::try_new(schema, {arrow::UInt64Array::from_vector(ids), codes,
                                                arrow::UInt32Array::from_vector(parts)})
        .value();
  };
  // Eight floats in lists of 2 give four centroids, so partition ids 0 to 3 are valid. Each write
  // gets a new model because writing appends to its offsets and lengths.
  auto model = [] { return IvfModel::create(fsl<arrow::Float32Type>(std::vector<float>(8, 0.0f), 2), std::nullopt); };
  // A batch without rows is no error; rows land in their partitions, in order.
  auto w = store->create(objstore::Path::from(tmp.path()).child("a")).value();
  IvfModel ivf = model();
  ASSERT_TRUE(write_pq_partitions_v1(*w, ivf, {rows({}), rows({3, 0, 3})}, {}, 2));
  // One row goes to partition 0 and two to partition 3, with the two empty partitions between them
  // still recorded. A row takes 2 + 8 = 10 bytes, so the partitions after the first all start at
  // 10.
  EXPECT_EQ(ivf.lengths, (std::vector<uint32_t>{1, 0, 0, 2}));
  EXPECT_EQ(ivf.offsets, (std::vector<uint64_t>{0, 10, 10, 10}));
  // A partition id past the model is refused, not written.
  auto w2 = store->create(objstore::Path::from(tmp.path()).child("b")).value();
  IvfModel bad = model();
  // Id 1 is valid and id 4 is one past the end. The whole call is refused, and the lengths stay
  // empty, so the valid row has not been recorded as a partition either.
  auto r = write_pq_partitions_v1(*w2, bad, {rows({1, 4})}, {}, 2);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), VimraError::Kind::InvalidInput);
  EXPECT_TRUE(bad.lengths.empty());
}

TEST(LegacyRecords, Decoding) {
  // Empty: no description, and the opening refuses it.
  auto empty = io::decode_record<IndexProto>(std::string()).value();
  EXPECT_EQ(empty.name(), "");
  EXPECT_FALSE(empty.has_vector_index());
  // Unknown fields are skipped: a field 9 varint and a field 7 blob.
  std::string unknown = std::string("\x48\x05\x3A\x02xy\x0A\x01n", 9);
  auto u = io::decode_record<IndexProto>(unknown);
  ASSERT_TRUE(u) << u.error().to_string();
  // The name follows both unknown fields, so reading it back shows that the decoder stepped over
  // exactly the varint's one byte and the blob's two.
  EXPECT_EQ(u->name(), "n");
  // Field 2 as a varint: the wire-type error names the record and the field.
  auto bad = io::decode_record<IndexProto>(std::string("\x10\x01", 2));
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find("Index.columns: "), std::string::npos) << bad.error().to_string();
  // Byte FF cannot occur in UTF-8, so this name has a correct tag and length and fails on its text
  // alone.
  auto utf = io::decode_record<IndexProto>(std::string("\x0A\x01\xFF", 3));
  ASSERT_FALSE(utf);
  EXPECT_NE(utf.error().to_string().find("Index.name: "), std::string::npos) << utf.error().to_string();
  // The description is named by its oneof; a failure inside it names its own record first.
  auto oneof = io::decode_record<IndexProto>(std::string("\x28\x01", 2));
  ASSERT_FALSE(oneof);
  EXPECT_NE(oneof.error().to_string().find("Index.implementation: "), std::string::npos) << oneof.error().to_string();
  // Here field 5 has the right wire type and a length of 2. Inside it, tag 0x10 opens field 2 as a
  // varint whose only byte, FF, has the continuation bit set, so the value is cut short. The error
  // grows from the inner field outwards, hence the inner name first.
  auto inner = io::decode_record<IndexProto>(std::string("\x2A\x02\x10\xFF", 4));
  ASSERT_FALSE(inner);
  EXPECT_NE(inner.error().to_string().find("VectorIndex.dimension: Index.implementation: "), std::string::npos)
      << inner.error().to_string();
  // Two descriptions merge: the dimension of the first, the stages of the second.
  IndexProto a, b;
  a.mutable_vector_index()->set_dimension(8);
  *b.mutable_vector_index()->add_stages()->mutable_pq() = pq_stage(8, 2, 0);
  // Joining two serialized records is protobuf's own form of merging: a singular sub-message that
  // occurs twice is merged field by field, not replaced, and repeated fields are appended.
  auto merged = io::decode_record<IndexProto>(bytes_of(a) + bytes_of(b)).value();
  EXPECT_EQ(merged.vector_index().dimension(), 8u);
  EXPECT_EQ(merged.vector_index().stages_size(), 1);
  // The metric is kept as stored; the opening refuses what is not a distance.
  VectorIndex v;
  v.set_metric_type(static_cast<VectorIndex::MetricType>(3));
  EXPECT_EQ(io::decode_record<VectorIndex>(bytes_of(v)).value().metric_type(), 3);
}

TEST(LegacyRecords, DebugAndJsonTexts) {
  VectorIndexStage flat, none, disk;
  flat.mutable_flat();
  disk.mutable_diskann()->set_filename("g");
  google::protobuf::RepeatedPtrField<VectorIndexStage> list;
  *list.Add() = flat;
  *list.Add() = none;
  EXPECT_EQ(datafile::debug_string(list),
            "[VectorIndexStage { stage: Some(Flat) }, VectorIndexStage { stage: None }]");
  VectorIndexStage transform;
  transform.mutable_transform()->set_position(5);
  transform.mutable_transform()->add_shape(4);
  transform.mutable_transform()->add_shape(4);
  // Fields left unset print with their defaults, so the type shows as 0, and its name keeps the r#
  // prefix. These strings are compared whole, so a change in spacing or field order breaks them.
  EXPECT_EQ(datafile::debug_string(transform),
            "VectorIndexStage { stage: Some(Transform(Transform { position: 5, shape: [4, 4], r#type: 0 })) }");
  EXPECT_EQ(datafile::debug_string(disk),
            "VectorIndexStage { stage: Some(Diskann(DiskAnn { spec: 0, filename: \"g\", r: 0, alpha: 0.0, l: 0, "
            "entries: [] })) }");
  VectorIndexStage pq;
  *pq.mutable_pq() = pq_stage(4, 2, 1);
  // pq_stage with one value yields a codebook of just 0.0. Floats print with a decimal point even
  // when whole, and the sub-message that was not set prints as None instead of an empty record.
  EXPECT_EQ(datafile::debug_string(pq),
            "VectorIndexStage { stage: Some(Pq(Pq { num_bits: 8, num_sub_vectors: 2, dimension: 4, codebook: [0.0], "
            "codebook_tensor: None })) }");

  HnswMetadata h{17, {7, 20, 300, std::nullopt}, {0, 1000, 1063}};
  // Keys come out in alphabetical order at both levels, not in the order of the initialiser above,
  // where 7 is max_level, 20 is m and 300 is ef_construction. An absent prefetch distance is
  // written as null, not left out.
  EXPECT_EQ(h.to_json_sorted(),
            R"({"entry_point":17,"level_offsets":[0,1000,1063],"params":{"ef_construction":300,"m":20,"max_level":7,"prefetch_distance":null}})");
  ProductQuantizationMetadata md;
  md.nbits = 8;
  md.num_sub_vectors = 96;
  md.dimension = 768;
  EXPECT_EQ(md.to_json_sorted(),
            R"({"codebook_position":0,"codebook_tensor":[],"dimension":768,"nbits":8,"num_sub_vectors":96,"transposed":false})");
  EXPECT_EQ(IvfMetadata{52480}.to_json(), R"({"pb_position":52480})");
  // The readers take any order; sorted texts read back to the same records.
  auto hb = HnswMetadata::from_json(h.to_json_sorted()).value();
  EXPECT_EQ(hb.level_offsets, h.level_offsets);
  EXPECT_EQ(hb.params, h.params);
  EXPECT_EQ(ProductQuantizationMetadata::from_json(md.to_json_sorted()).value().num_sub_vectors, 96u);
  // Unknown keys are ignored, and an array is read by position, so [9] sets the position to 9. A
  // missing or repeated key is refused, since neither gives one definite position.
  EXPECT_EQ(IvfMetadata::from_json(R"({"pb_position": 123, "other": 1})").value().pb_position, 123u);
  EXPECT_EQ(IvfMetadata::from_json("[9]").value().pb_position, 9u);
  EXPECT_FALSE(IvfMetadata::from_json(R"({"other": 1})"));
  EXPECT_FALSE(IvfMetadata::from_json(R"({"pb_position": 1, "pb_position": 2})"));
}

TEST(LegacyRecords, OpeningFromStages) {
  testing::LegacyPqFile f;
  auto reader = io::ObjectStore::local_scratch().value();
  (void)reader;
  const auto cache = VimraCache::with_capacity(1 << 20);
  const uint32_t dim = 8;
  // Invalid and InvalidIndex are both refusals and differ in their message: the first starts
  // "Invalid vector index stages", the second "Invalid index stages". DiskAnn is a refusal with a
  // fixed text.
  enum Want { IvfOverPq, PqAlone, Invalid, InvalidIndex, DiskAnn };
  // Each letter of a case's string becomes one stage, in order. A letter outside the switch would
  // give a stage with nothing selected.
  auto stage = [&](char kind) {
    VectorIndexStage s;
    switch (kind) {
      case 'I': *s.mutable_ivf() = ivf_stage(2, dim); break;
      // 256 * dim floats is the complete codebook for 8-bit codes: two sub-vectors of 4 values
      // with 256 entries each make 2048.
      case 'P': *s.mutable_pq() = pq_stage(dim, 2, 256 * dim); break;
      case 'T': s.mutable_transform()->add_shape(dim); break;
      case 'D': s.mutable_diskann(); break;
      case 'F': s.mutable_flat(); break;
      default: break;
    }
    return s;
  };
  struct Case {
    std::string stages;
    Want want;
  };
  // Order matters: an IVF stage needs the PQ stage after it, with a transform allowed between
  // them, so "PI" fails where "IP" opens. A DiskANN stage decides the outcome wherever it stands,
  // even beside stages that are valid alone.
  for (const Case& c : std::vector<Case>{{"IP", IvfOverPq},
                                         {"ITP", IvfOverPq},
                                         {"P", PqAlone},
                                         {"I", Invalid},
                                         {"PP", Invalid},
                                         {"T", Invalid},
                                         {"PI", Invalid},
                                         {"", InvalidIndex},
                                         {"F", InvalidIndex},
                                         {"D", DiskAnn},
                                         {"ID", DiskAnn},
                                         {"DP", DiskAnn}}) {
    SCOPED_TRACE(c.stages);
    VectorIndex v;
    v.set_metric_type(VectorIndex::COSINE);
    for (char k : c.stages) *v.add_stages() = stage(k);
    // No reader is passed. That works because opening builds the index from the record alone and
    // both partitions are empty; a test that searched this index would need a real file.
    auto r = open_legacy_vector_index(v, "u", nullptr, cache);
    switch (c.want) {
      case IvfOverPq: {
        ASSERT_TRUE(r) << r.error();
        auto ivf = std::dynamic_pointer_cast<const LegacyIvfIndex>(*r);
        ASSERT_NE(ivf, nullptr);
        EXPECT_EQ(ivf->metric_type(), DistanceType::Cosine);
        auto pq = std::dynamic_pointer_cast<const PQIndex>(ivf->sub_index());
        ASSERT_NE(pq, nullptr);
        EXPECT_EQ(pq->metric_type(), DistanceType::Cosine);
        // Cosine stays the metric the index reports, while the quantizer inside it measures L2.
        // Changing either one alone would alter the scores, so both are checked.
        EXPECT_EQ(pq->pq().distance_type, DistanceType::L2);
        EXPECT_EQ(ivf->index_type(), IndexType::IvfPq);
        EXPECT_EQ(ivf->debug_string(), "Ivf(cosine) -> PQ(m=2, nbits=8, cosine)");
        break;
      }
      case PqAlone:
        ASSERT_TRUE(r) << r.error();
        EXPECT_NE(std::dynamic_pointer_cast<const PQIndex>(*r), nullptr);
        break;
      case Invalid:
        ASSERT_FALSE(r);
        EXPECT_TRUE(r.error().message().starts_with("Invalid vector index stages: [VectorIndexStage"))
            << r.error().message();
        break;
      case InvalidIndex:
        ASSERT_FALSE(r);
        // The prefix stops at the bracket because the empty case has no stage to print after it.
        EXPECT_TRUE(r.error().message().starts_with("Invalid index stages: [")) << r.error().message();
        break;
      case DiskAnn:
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message(), "DiskANN support is removed from Vimra.");
        break;
    }
  }
  // Refusals of what the record says before any stage is used.
  VectorIndex v;
  *v.add_stages() = stage('I');
  *v.add_stages() = stage('P');
  // Both stages are valid at this point, so the unknown metric alone causes the refusal, and it is
  // reported as an IO error, not an index error. The metric is then set back, so the next failures
  // come from the stages.
  v.set_metric_type(static_cast<VectorIndex::MetricType>(7));
  auto metric = open_legacy_vector_index(v, "u", nullptr, cache);
  ASSERT_FALSE(metric);
  EXPECT_EQ(metric.error().kind(), VimraError::Kind::IO);
  EXPECT_NE(metric.error().to_string().find("unknown enumeration value 7"), std::string::npos);
  v.set_metric_type(VectorIndex::L2);
  *v.mutable_stages(1)->mutable_pq() = pq_stage(16, 2, 1000);
  // 1000 values do not divide into vectors of 16, so the list itself cannot be built. The next
  // case has 1024 values, 64 whole vectors, and so gets past this check and fails on the count.
  EXPECT_EQ(open_legacy_vector_index(v, "u", nullptr, cache).error().kind(), VimraError::Kind::Arrow);
  // Whole vectors but not 2^8 of them, or four bits a code, which the file cannot hold.
  *v.mutable_stages(1)->mutable_pq() = pq_stage(16, 2, 1024);
  EXPECT_EQ(open_legacy_vector_index(v, "u", nullptr, cache).error().kind(), VimraError::Kind::Index);
  *v.mutable_stages(1)->mutable_pq() = pq_stage(16, 2, 256 * 16);
  v.mutable_stages(1)->mutable_pq()->set_num_bits(4);
  EXPECT_EQ(open_legacy_vector_index(v, "u", nullptr, cache).error().kind(), VimraError::Kind::Index);
  // Lengths unlike the centroid rows (16 values for 3 partitions: no whole centroids of 5),
  // or a flat centroid list with no lengths.
  v.mutable_stages(1)->mutable_pq()->set_num_bits(8);
  // A third partition is added without new centroids, after the codebook is made valid again. Each
  // case repairs the one before it, so their order cannot be changed freely.
  v.mutable_stages(0)->mutable_ivf()->add_offsets(0);
  v.mutable_stages(0)->mutable_ivf()->add_lengths(0);
  EXPECT_EQ(open_legacy_vector_index(v, "u", nullptr, cache).error().kind(), VimraError::Kind::Arrow);
  v.mutable_stages(0)->mutable_ivf()->clear_lengths();
  v.mutable_stages(0)->mutable_ivf()->clear_offsets();
  EXPECT_EQ(open_legacy_vector_index(v, "u", nullptr, cache).error().kind(), VimraError::Kind::Index);
}

TEST(LegacyRecords, IvfModelOfAVersion1DataFile) {
  objstore::testing::TempDir tmp;
  auto store = io::ObjectStore::local_scratch().value();
  auto path = objstore::Path::from(tmp.path()).child("index.idx");
  Schema schema = Schema::try_from_arrow(arrow::Schema({arrow::field("x", arrow::int32(), true)})).value();
  datafile::v1::FileWriter w(store->create(path).value(), schema);
  auto batch = arrow::RecordBatch::try_new(arrow::schema({arrow::field("x", arrow::int32(), true)}),
                                           {arrow::Int32Array::from_vector(std::vector<int32_t>{1, 2, 3})})
                   .value();
  ASSERT_TRUE(w.write(std::vector<arrow::RecordBatch>{batch}));
  // 0.25 has an exact binary form, so the loss can be compared for equality after the round trip.
  // Six floats in lists of 3 give two centroids, matched by the two partitions added next.
  IvfModel model = IvfModel::create(fsl<arrow::Float32Type>({1, 2, 3, 4, 5, 6}, 3), 0.25);
  model.add_partition(2);
  model.add_partition(1);
  // The model goes in after the column data and before the file is finished. Writing it also
  // stores its position in the schema metadata, which is read from the writer below.
  ASSERT_TRUE(model.write(w));
  ASSERT_TRUE(w.finish());
  const std::string text = w.schema().metadata.at("vimra:ivf");
  EXPECT_TRUE(text.starts_with(R"({"pb_position":)")) << text;
  // Opens the same file under a copy of the writer's schema in which the metadata entry is
  // replaced, or removed when no text is given. Each failure can so be provoked without writing
  // another file.
  auto open = [&](const std::optional<std::string>& key) {
    Schema s = w.schema();
    if (key) s.metadata["vimra:ivf"] = *key; else s.metadata.erase("vimra:ivf");
    return datafile::v1::LegacyFileReader::open_from_reader(path.as_str(), store->open(path).value(), nullptr, s, 0,
                                                            0, 0, nullptr)
        .value();
  };
  auto back = IvfModel::load(open(text));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->centroids->equals(*model.centroids));
  EXPECT_EQ(back->lengths, model.lengths);
  EXPECT_EQ(back->loss, 0.25);
  EXPECT_EQ(IvfModel::load(open(std::nullopt)).error().message(), "vimra:ivf not found during search");
  auto bad = IvfModel::load(open("{}"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("Failed to parse IVF metadata: ")) << bad.error().message();
  // A position past the file, or one inside the column data, is an IO error, never a model.
  EXPECT_EQ(IvfModel::load(open(R"({"pb_position":999999})")).error().kind(), VimraError::Kind::IO);
  EXPECT_FALSE(IvfModel::load(open(R"({"pb_position":0})")));
}

}  // namespace
}  // namespace vimra::index
