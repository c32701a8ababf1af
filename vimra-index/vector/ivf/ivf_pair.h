#pragma once
// What the IVF index of a (sub-index, quantizer) pair needs to know of each side: one
// traits record per sub-index (HNSW, FlatIndex) and per quantizer (product, scalar, flat
// float, flat binary). The index, its files, its partitions and its remap are generic over
// the pair and ask only these.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/arrow/record_batch.h"
#include "platform/json/value.h"
#include "vimra-core/error.h"
#include "vimra-index/common/index_type.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/quantizer/quantizer.h"
#include "vimra-index/vector/storage/pq_storage.h"

namespace vimra::index {

// The full names of the pairs' types, for debug texts.
template <typename T>
inline constexpr std::string_view kTypeName = "";
template <>
inline constexpr std::string_view kTypeName<HNSW> = "vimra::index::HNSW";
template <>
inline constexpr std::string_view kTypeName<FlatIndex> = "vimra::index::FlatIndex";
template <>
inline constexpr std::string_view kTypeName<ProductQuantizer> = "vimra::index::ProductQuantizer";
template <>
inline constexpr std::string_view kTypeName<ScalarQuantizer> = "vimra::index::ScalarQuantizer";
template <>
inline constexpr std::string_view kTypeName<FlatQuantizer> = "vimra::index::FlatQuantizer";
template <>
inline constexpr std::string_view kTypeName<FlatBinQuantizer> = "vimra::index::FlatBinQuantizer";

template <typename S>
struct SubIndexTraits;

template <>
struct SubIndexTraits<HNSW> {
  // A loaded graph is shared by the cache and the searches.
  using Loaded = std::shared_ptr<const HNSW>;
  static constexpr SubIndexType kType = SubIndexType::Hnsw;
  static constexpr std::string_view kMetadataKey = "vimra:hnsw";
  static constexpr std::string_view kName = "HNSW";
  static arrow::SchemaRef schema() { return HNSW::schema(); }
  static Result<Loaded> load(const arrow::RecordBatch& batch) {
    VIMRA_ASSIGN_OR_RETURN(HNSW g, HNSW::load(batch));
    return std::make_shared<const HNSW>(std::move(g));
  }
  static Result<arrow::RecordBatch> to_batch(const Loaded& index) { return index->to_batch(); }
  static std::string debug_string(const Loaded& index) { return index->debug_string(); }
  // The graph's node count, which must be the storage's rows.
  static std::optional<size_t> nodes(const Loaded& index) { return index->len(); }
  static size_t deep_size(const Loaded& index, DeepSizeContext& ctx);
};

template <>
struct SubIndexTraits<FlatIndex> {
  using Loaded = FlatIndex;
  static constexpr SubIndexType kType = SubIndexType::Flat;
  static constexpr std::string_view kMetadataKey = "vimra:flat";
  static constexpr std::string_view kName = "FLAT";
  static arrow::SchemaRef schema() { return FlatIndex::schema(); }
  // Keeps nothing of its rows.
  static Result<Loaded> load(const arrow::RecordBatch&) { return FlatIndex{}; }
  static Result<arrow::RecordBatch> to_batch(const Loaded&) { return FlatIndex::to_batch(); }
  static std::string debug_string(const Loaded&) { return "FlatIndex"; }
  static std::optional<size_t> nodes(const Loaded&) { return std::nullopt; }
  static size_t deep_size(const Loaded&, DeepSizeContext&) { return 0; }
};

// The memory of a batch's columns (buffers' capacity and the array objects).
size_t batch_memory(const arrow::RecordBatch& batch);

template <typename Q>
struct QuantizerTraits;

template <>
struct QuantizerTraits<ProductQuantizer> {
  using Storage = ProductQuantizationStorage;
  using Metadata = ProductQuantizationMetadata;
  static constexpr QuantizationType kType = QuantizationType::Product;
  static constexpr std::string_view kCodeColumn = kPqCodeColumn;
  static arrow::FieldRef code_field(const ProductQuantizer& q) {
    return ProductQuantizer::field(q.num_sub_vectors, q.num_bits);
  }
  static json::Result<Metadata> parse_metadata(std::string_view text) { return Metadata::parse(text); }
  static Result<Storage> storage(const arrow::RecordBatch& batch, const Metadata& md, DistanceType dt,
                                 FragReuseIndexRef fri) {
    return Storage::try_from_batch(batch, md, dt, std::move(fri));
  }
  // What the merge stores: the codebook beside the record, the codes column-major.
  static Metadata metadata_of(const ProductQuantizer& q) {
    return q.metadata(QuantizationMetadata{uint64_t{0}, nullptr, true});
  }
  static Result<ProductQuantizer> quantizer_of(const Metadata& md, DistanceType dt) {
    return ProductQuantizer::from_metadata(md, dt);
  }
  static Status check_storable(const ProductQuantizer& q) {
    if (q.codebook == nullptr) return std::unexpected(VimraError::invalid_input("the product quantizer has no codebook"));
    return {};
  }
  static size_t rows(const Storage& s) { return s.len(); }
  // The codebook array alone: its turned copy is kept for the search, as the rest of the
  // metadata is, and counts in no size.
  static size_t extra_memory(const Metadata& md) {
    return md.codebook ? sizeof(arrow::FixedSizeListArray) + static_cast<size_t>(md.codebook->memory_size()) : 0;
  }
};

template <>
struct QuantizerTraits<ScalarQuantizer> {
  using Storage = ScalarQuantizationStorage;
  using Metadata = ScalarQuantizationMetadata;
  static constexpr QuantizationType kType = QuantizationType::Scalar;
  static constexpr std::string_view kCodeColumn = kSqCodeColumn;
  static arrow::FieldRef code_field(const ScalarQuantizer& q) { return ScalarQuantizer::field(q.dim()); }
  static json::Result<Metadata> parse_metadata(std::string_view text) { return Metadata::parse(text); }
  static Result<Storage> storage(const arrow::RecordBatch& batch, const Metadata& md, DistanceType dt,
                                 FragReuseIndexRef fri) {
    return Storage::try_new(md.num_bits, dt, md.bounds, {batch}, std::move(fri));
  }
  static Metadata metadata_of(const ScalarQuantizer& q) { return q.metadata; }
  static Result<ScalarQuantizer> quantizer_of(const Metadata& md, DistanceType) { return ScalarQuantizer{md}; }
  // A bound that is not finite would be written as null and the index could never be read.
  static Status check_storable(const ScalarQuantizer& q);
  static size_t rows(const Storage& s) { return s.len(); }
  static size_t extra_memory(const Metadata&) { return 0; }
};

// The two flat quantizers differ only in their storage and their vectors' element type.
template <typename Q, typename S>
struct FlatQuantizerTraits {
  using Storage = S;
  using Metadata = FlatMetadata;
  static constexpr QuantizationType kType = QuantizationType::Flat;
  static constexpr std::string_view kCodeColumn = kFlatColumn;
  static arrow::FieldRef code_field(const Q& q) { return Q::field(q.dim); }
  static json::Result<Metadata> parse_metadata(std::string_view text) { return Metadata::parse(text); }
  static Result<Storage> storage(const arrow::RecordBatch& batch, const Metadata& md, DistanceType dt,
                                 FragReuseIndexRef fri) {
    return Storage::try_from_batch(batch, md, dt, std::move(fri));
  }
  static Metadata metadata_of(const Q& q) { return FlatMetadata{q.dim}; }
  static Result<Q> quantizer_of(const Metadata& md, DistanceType dt) { return Q{md.dim, dt}; }
  static Status check_storable(const Q&) { return {}; }
  static size_t rows(const Storage& s) { return s.len(); }
  static size_t extra_memory(const Metadata&) { return 0; }
};

template <>
struct QuantizerTraits<FlatQuantizer> : FlatQuantizerTraits<FlatQuantizer, FlatFloatStorage> {};

template <>
struct QuantizerTraits<FlatBinQuantizer> : FlatQuantizerTraits<FlatBinQuantizer, FlatBinStorage> {};

// "IVF_" and the quantizer for the flat sub-index ("IVF_PQ"); otherwise "IVF_", the
// sub-index and, when the names differ, "_" and the quantizer ("IVF_HNSW_SQ").
std::string index_type_name(SubIndexType sub_index, QuantizationType quantizer);

// The index kind of a pair.
template <typename S, typename Q>
constexpr IndexType pair_index_type() {
  constexpr QuantizationType q = QuantizerTraits<Q>::kType;
  if constexpr (SubIndexTraits<S>::kType == SubIndexType::Flat) {
    return q == QuantizationType::Product  ? IndexType::IvfPq
           : q == QuantizationType::Scalar ? IndexType::IvfSq
                                           : IndexType::IvfFlat;
  } else {
    return q == QuantizationType::Product  ? IndexType::IvfHnswPq
           : q == QuantizationType::Scalar ? IndexType::IvfHnswSq
                                           : IndexType::IvfHnswFlat;
  }
}

}  // namespace vimra::index
