/*
 * Supplies the parts of the IVF index that do not depend on a pair's template parameters: metadata
 * and JSON reading, row reads, centroid listing, a stream over ready batches, type names and
 * memory counts. Text from a file passes the strict JSON reader first, so malformed input comes
 * back as an error value before nlohmann, where it is used, builds a tree. Nothing here keeps
 * state between calls except the batch stream, which hands out its items once, in order. Failures
 * travel as Result or Status values.
 */
#include "vimra-index/vector/ivf/ivf_index.h"

#include <fmt/format.h>

#include <atomic>
#include <cmath>

#include "vimra-core/arrow_error.h"
#include "vimra-core/json_error.h"
#include "vimra-index/vector/ivf/ivf_index_impl.h"

namespace vimra::index {

namespace ivf_detail {

// The pointer refers into `meta`, so it is good only while that map lives and the entry stays in
// it.
Result<const std::string*> metadata_value(const arrow::Metadata& meta, std::string_view key) {
  auto it = meta.find(std::string(key));
  if (it == meta.end()) return std::unexpected(VimraError::index(fmt::format("{} not found", key)));
  return &it->second;
}

json::Result<std::vector<std::string>> string_array(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  auto items = VIMRA_TRY(json::to_array(doc.root()));
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const json::Value& v : *items) {
    auto s = VIMRA_TRY(json::to_string(v));
    out.push_back(std::move(s));
  }
  // finish() runs after the elements are converted, so an element that is not a string is reported
  // ahead of whatever finish() would reject.
  VIMRA_TRY(doc.finish());
  return out;
}

// Reads the half-open range [first, end) as one batch: 10 and 13 give rows 10, 11 and 12, while 10
// and 10 give an empty batch with the file's schema and no read. A file without rows also gives an
// empty batch, whatever the range.
Result<arrow::RecordBatch> read_rows(const datafile::FileReader& reader, uint64_t first, uint64_t end) {
  arrow::SchemaRef schema = reader.metadata()->file_schema->to_arrow();
  if (reader.num_rows() == 0 || first >= end) return arrow::RecordBatch::new_empty(std::move(schema));
  VIMRA_ASSIGN_OR_RETURN(auto read, reader.read_stream_projected(io::ReadBatchParams::range(first, end), UINT32_MAX, 1));
  VIMRA_ASSIGN_OR_RETURN(std::vector<arrow::RecordBatch> batches, rt::collect(*read.stream));
  if (batches.empty()) return arrow::RecordBatch::new_empty(std::move(schema));
  // The file's schema metadata is put on the result here and after concatenation, so callers see
  // the same metadata however many batches the stream yields.
  if (batches.size() == 1) return batches.front().with_schema_metadata(schema->metadata());
  VIMRA_ASSIGN_OR_RETURN(arrow::RecordBatch one, arrow::compute::concat_batches(batches.front().schema(), batches));
  return one.with_schema_metadata(schema->metadata());
}

// Clamping keeps an oversized product large: 2^63 times 2 would wrap to 0 and could pass a later
// bound check, but here it gives 2^64 - 1.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  uint64_t out;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<uint64_t>::max() : out;
}

std::string distance_name(DistanceType t) { return std::string(linalg::to_string(t)); }

namespace {
// `widen` brings each element type to float before it becomes a JSON double, so a Float64 0.1 is
// listed as about 0.10000000149, just as a Float32 one is.
template <typename M, typename F>
nlohmann::json row_of(const arrow::FixedSizeListArray& c, int64_t r, F widen) {
  const auto& values = arrow::as<arrow::PrimitiveArray<M>>(*c.values());
  nlohmann::json row = nlohmann::json::array();
  for (int64_t j = c.value_offset(r); j < c.value_offset(r) + c.value_length(); ++j) {
    const float f = widen(values.value(j));
    // A value that is not finite has no JSON number: null.
    row.push_back(std::isfinite(f) ? nlohmann::json(static_cast<double>(f)) : nlohmann::json(nullptr));
  }
  return row;
}
}  // namespace

Result<nlohmann::json> centroid_lists(const arrow::FixedSizeListArray& centroids) {
  // Row by row: a row is judged (null, then its element type) only when there is one, so a
  // model without rows lists no centroids whatever its element type.
  nlohmann::json out = nlohmann::json::array();
  for (int64_t r = 0; r < centroids.length(); ++r) {
    // One null row fails the whole call; rows already listed are dropped with `out`.
    if (centroids.is_null(r)) return std::unexpected(VimraError::index("Invalid centroid"));
    switch (centroids.values()->type_id()) {
      case arrow::TypeId::UInt8: out.push_back(row_of<arrow::UInt8Type>(centroids, r, [](uint8_t v) { return static_cast<float>(v); })); break;
      case arrow::TypeId::Float16: out.push_back(row_of<arrow::Float16Type>(centroids, r, [](arrow::Half v) { return v.to_float(); })); break;
      case arrow::TypeId::Float32: out.push_back(row_of<arrow::Float32Type>(centroids, r, [](float v) { return v; })); break;
      case arrow::TypeId::Float64: out.push_back(row_of<arrow::Float64Type>(centroids, r, [](double v) { return static_cast<float>(v); })); break;
      default:
        return std::unexpected(VimraError::index("IVF centroids must be FixedSizeList of floating number, got: " +
                                                 centroids.values()->data_type()->to_string()));
    }
  }
  return out;
}

Result<nlohmann::json> json_value(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  VIMRA_TRY(doc.finish());
  return nlohmann::json::parse(text);
}

Result<nlohmann::json> json_object(std::string_view text) {
  // The strict reader judges the text (errors with line and column); nlohmann holds it.
  auto doc = VIMRA_TRY(json::Document::parse(text));
  // The kind is checked before finish(), so a text that is not an object gets the type error even
  // if finish() would fail too.
  if (doc.root().kind() != json::Kind::Object) {
    return std::unexpected(VimraError::from_json_error(json::invalid_type(doc.root(), "a map")));
  }
  VIMRA_TRY(doc.finish());
  return nlohmann::json::parse(text);
}

namespace {

class PartitionItems final : public sql::RecordBatchStream {
 public:
  PartitionItems(arrow::SchemaRef schema, std::vector<sql::BatchResult> items)
      : schema_(std::move(schema)), items_(std::move(items)) {
    // An error item does not end the stream: with a batch, an error and a batch, the third is
    // still delivered.
    set_after_error(rt::AfterError::GoOn);
  }
  arrow::SchemaRef schema() const override { return schema_; }

 private:
  // Each item is moved out, so it can be delivered only once; an empty optional marks the end.
  sql::BatchResult pull() override {
    if (next_ == items_.size()) return std::optional<arrow::RecordBatch>();
    return std::move(items_[next_++]);
  }
  void on_end() override { items_.clear(); }
  rt::SizeHint remaining() const override { return {items_.size() - next_, items_.size() - next_}; }

  arrow::SchemaRef schema_;
  std::vector<sql::BatchResult> items_;
  size_t next_ = 0;
};

}  // namespace

sql::SendableRecordBatchStream partition_items_stream(arrow::SchemaRef schema, std::vector<sql::BatchResult> items) {
  return std::make_unique<PartitionItems>(std::move(schema), std::move(items));
}

}  // namespace ivf_detail

PartitionLoadLock make_partition_load_lock(size_t partitions) {
  PartitionLoadLock locks;
  locks.reserve(partitions);
  // Each pass makes its own mutex. Filling the vector with copies of one shared_ptr would make all
  // partitions share a lock, and loads of different partitions would wait for each other.
  for (size_t i = 0; i < partitions; ++i) locks.push_back(std::make_shared<std::mutex>());
  return locks;
}

std::string index_type_name(SubIndexType sub_index, QuantizationType quantizer) {
  const std::string_view q = to_string(quantizer);
  // A flat sub-index is left out of the name, so flat over PQ is IVF_PQ, while HNSW over PQ is
  // IVF_HNSW_PQ.
  if (sub_index == SubIndexType::Flat) return fmt::format("IVF_{}", q);
  const std::string_view s = to_string(sub_index);
  return s == q ? fmt::format("IVF_{}", s) : fmt::format("IVF_{}_{}", s, q);
}

// Counts the columns only; the schema and the batch object are not included.
size_t batch_memory(const arrow::RecordBatch& batch) {
  size_t n = 0;
  for (const auto& c : batch.columns()) n += sizeof(arrow::Array) + static_cast<size_t>(c->memory_size());
  return n;
}

size_t SubIndexTraits<HNSW>::deep_size(const Loaded& index, DeepSizeContext& ctx) {
  // The context remembers graphs by address, so one shared by several entries adds its size once
  // per measurement and 0 afterwards. The null test must come first, since graph() is called
  // through the pointer.
  if (index == nullptr || !ctx.first_visit(&index->graph())) return 0;
  const HnswGraph& g = index->graph();
  // Capacities are used instead of sizes, here and below, because reserved space is held too: a
  // list of 20 neighbors with room for 32 counts as 32.
  size_t n = sizeof(HnswGraph) + g.nodes.capacity() * sizeof(void*) + g.level_count * sizeof(uint64_t);
  n += g.bottom_slots.capacity() * sizeof(uint32_t);
  for (const auto& node : g.nodes) {
    n += sizeof(GraphBuilderNode) + node->levels.capacity() * sizeof(NodeLevel);
    for (const NodeLevel& l : node->levels) {
      n += l.ranked_neighbors.capacity() * sizeof(OrderedNode);
      if (l.neighbor_ids) n += sizeof(std::vector<uint32_t>) + l.neighbor_ids->capacity() * sizeof(uint32_t);
    }
  }
  return n;
}

Status QuantizerTraits<ScalarQuantizer>::check_storable(const ScalarQuantizer& q) {
  // One bad bound is enough to refuse. The record is stored as JSON, which has no number for NaN
  // or infinity.
  if (!std::isfinite(q.bounds().start) || !std::isfinite(q.bounds().end)) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "the scalar quantizer's bounds {}..{} are not finite and could not be read back", q.bounds().start,
        q.bounds().end)));
  }
  return {};
}

json::Result<VectorIndexMetadata> VectorIndexMetadata::from_json(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  // Fields come back in the order of the name list, so rec[0] is the type whatever the key order
  // in the text. Neither text is matched against known names here.
  auto rec = VIMRA_TRY(json::to_record(doc.root(), "struct IndexMetadata", {"type", "distance_type"}));
  auto type = VIMRA_TRY(json::to_string(*rec[0]));
  auto dt = VIMRA_TRY(json::to_string(*rec[1]));
  VIMRA_TRY(doc.finish());
  return VectorIndexMetadata{std::move(type), std::move(dt)};
}

std::string VectorIndexMetadata::to_json() const {
  // ordered_json keeps insertion order, so "type" is written first; plain nlohmann::json sorts its
  // keys and would put "distance_type" ahead of it.
  return nlohmann::ordered_json{{"type", type}, {"distance_type", distance_type}}.dump();
}

}  // namespace vimra::index
