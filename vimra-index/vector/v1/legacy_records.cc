/*
 * Reads, opens and writes version-1 vector index files. For IVF_PQ, the footer gives the position
 * of a protobuf record, whose stages are turned into an index object from the innermost outwards;
 * for IVF_HNSW, a pair of files is opened and checked against each other before they are joined.
 * Writing runs the other way: each partition's codes and row ids go out first while their offsets
 * and lengths gather in an IvfModel, then the record holding that model, then the footer pointing
 * at the record. A remap and an optimize both follow that order, and both must add one entry per
 * partition, empty ones included.
 */
#include "vimra-index/vector/v1/legacy_records.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>
#include <memory>

#include "platform/json/value.h"
#include "platform/rt/byte_reader.h"
#include "vimra-core/byte_cursor.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/error_object.h"
#include "vimra-core/tasks.h"
#include "vimra-file/ivf.h"
#include "vimra-index/vector/ivf/transformer.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-index/vector/v1/legacy_ivf_index.h"
#include "vimra-index/vector/v1/hnsw_index.h"
#include "vimra-index/vector/v1/pq_index.h"
#include "vimra-index/vector/ivf/ivf_index.h"
#include "vimra-table/self_describing.h"

#include <nlohmann/json.hpp>
#include "vimra-core/arrow_error.h"
#include "vimra-io/frames.h"
#include "vimra-io/records.h"

namespace vimra::index {

namespace {

constexpr std::array<uint8_t, 4> kMagic = {'V', 'I', 'M', 'R'};

std::string stages_text(const VectorIndex& d) { return datafile::debug_string(d.stages()); }

// Builds the PQ sub-index template that an IVF stage later wraps. The codebook comes from the
// tensor field when present, otherwise from the plain list of floats.
Result<VectorSearchIndexRef> pq_stage(const Pq& stage, DistanceType metric, FragReuseIndexRef frag_reuse_index) {
  ProductQuantizer pq;
  pq.num_bits = stage.num_bits();
  pq.num_sub_vectors = stage.num_sub_vectors();
  pq.dimension = stage.dimension();
  // The quantizer measures Cosine as L2, which fits normalised vectors, while the PQIndex below is
  // still told the original metric.
  pq.distance_type = metric == DistanceType::Cosine ? DistanceType::L2 : metric;
  if (stage.has_codebook_tensor()) {
    VIMRA_ASSIGN_OR_RETURN(pq.codebook, tensor_to_fixed_size_list(stage.codebook_tensor()));
  } else {
    // Zero has to be refused before the remainder below divides by it, and a larger value would
    // not survive the cast to the array's signed 32-bit width.
    if (stage.dimension() == 0 || stage.dimension() > static_cast<uint32_t>(std::numeric_limits<int32_t>::max())) {
      return std::unexpected(VimraError::index(fmt::format("a PQ stage of dimension {}", stage.dimension())));
    }
    // A codebook of 32,768 values at dimension 128 is 256 whole vectors; 32,770 values would leave
    // two over and are refused.
    if (stage.codebook_size() % stage.dimension() != 0) {
      return std::unexpected(VimraError::arrow(fmt::format(
          "Invalid argument error: a codebook of {} values is not whole vectors of {}", stage.codebook_size(),
          stage.dimension())));
    }
    std::vector<float> values(stage.codebook().begin(), stage.codebook().end());
    pq.codebook = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(std::move(values)),
                                                               static_cast<int32_t>(stage.dimension())));
  }
  VIMRA_ASSIGN_OR_RETURN(auto idx, PQIndex::try_new(std::move(pq), metric, std::move(frag_reuse_index)));
  return VectorSearchIndexRef(std::move(idx));
}

}  // namespace

// Decodes the last 16 bytes of the file: the record's position in bytes 0 to 7, the major version
// in 8 and 9, the minor in 10 and 11, all little-endian, which leaves four for the magic.
Result<LegacyIndexFooter> read_legacy_index_footer(io::Reader& reader) {
  auto size = reader.size();
  if (!size) return std::unexpected(VimraError::io(box_error(std::move(size).error())));
  const FileOrigin origin(std::string(reader.path().as_str()));
  // Checked before the subtraction below, which for a shorter file would ask for a range starting
  // before byte 0.
  if (*size < 16) {
    return std::unexpected(origin.corrupt(fmt::format("an index file of {} bytes is shorter than its 16-byte footer", *size)));
  }
  auto tail = reader.get_range(*size - 16, *size);
  if (!tail) return std::unexpected(VimraError::io(box_error(std::move(tail).error())));
  // The loads below read from fixed places in the buffer, so a short read must stop here.
  if (tail->size() != 16) return std::unexpected(origin.corrupt("a short read of the index footer"));
  LegacyIndexFooter f;
  f.position = rt::load_le<uint64_t>(tail->data());
  f.major = rt::load_le<uint16_t>(tail->data() + 8);
  f.minor = rt::load_le<uint16_t>(tail->data() + 10);
  return f;
}

Result<IndexProto> read_legacy_index_proto(io::Reader& reader) {
  VIMRA_ASSIGN_OR_RETURN(LegacyIndexFooter footer, read_legacy_index_footer(reader));
  // Versions 0.0 and 0.1 carry the record, and `write_legacy_index_tail` writes 0.1. For any other
  // version the position is not followed as a protobuf record.
  if (footer.major != 0 || footer.minor > 1) {
    return std::unexpected(VimraError::index(
        fmt::format("index file version {}.{} has no protobuf record", footer.major, footer.minor)));
  }
  return read_legacy_index_proto_at(reader, footer.position);
}

Result<IndexProto> read_legacy_index_proto_at(io::Reader& reader, uint64_t position) {
  VIMRA_ASSIGN_OR_RETURN(IndexProto record, io::read_message<IndexProto>(reader, position));
  // Protobuf hands out an empty default message for an unset field, so without this test a record
  // of another kind would look like a vector index without stages.
  if (!record.has_vector_index()) {
    return std::unexpected(VimraError::internal("Index proto was missing implementation field"));
  }
  return record;
}

// Walks the stages backwards because each outer stage wraps what the later ones built. For the
// list transform, IVF, PQ: the PQ stage makes a PQIndex, the IVF stage wraps it in a
// LegacyIvfIndex, and the transform leaves that object as it is.
Result<VectorSearchIndexRef> open_legacy_vector_index(const VectorIndex& description, const std::string& uuid,
                                                      io::ReaderRef reader, const VimraCache& index_cache,
                                                      FragReuseIndexRef frag_reuse_index) {
  const int code = static_cast<int>(description.metric_type());
  // A protobuf enum field can hold a number its definition does not name, so the range is checked
  // before the number is cast to a DistanceType.
  if (code < 0 || code > 3) {
    return std::unexpected(VimraError::io_from_message(fmt::format("unknown enumeration value {}", code)));
  }
  const auto metric = static_cast<DistanceType>(code);
  VectorSearchIndexRef built;
  const auto& stages = description.stages();
  for (int i = stages.size() - 1; i >= 0; --i) {
    const VectorIndexStage& s = stages[i];
    switch (s.stage_case()) {
      case VectorIndexStage::kPq: {
        // PQ is the innermost part and must be met first; a second PQ stage, or one listed before
        // an IVF stage, is refused here.
        if (built != nullptr) {
          return std::unexpected(VimraError::index("Invalid vector index stages: " + stages_text(description)));
        }
        VIMRA_ASSIGN_OR_RETURN(built, pq_stage(s.pq(), metric, frag_reuse_index));
        break;
      }
      case VectorIndexStage::kIvf: {
        // An IVF stage needs the sub-index that a later stage in the list has built.
        if (built == nullptr) {
          return std::unexpected(VimraError::index("Invalid vector index stages: " + stages_text(description)));
        }
        VIMRA_ASSIGN_OR_RETURN(IvfModel ivf, IvfModel::try_from_proto(s.ivf()));
        // A second IVF stage gets past the null test above but fails in try_new, because a
        // LegacyIvfIndex is not loadable as a sub-index.
        VIMRA_ASSIGN_OR_RETURN(auto ivf_index,
                               LegacyIvfIndex::try_new(uuid, std::move(ivf), reader, built, metric, index_cache));
        built = std::move(ivf_index);
        break;
      }
      // Transforms act on vectors before they are indexed and add nothing to the opened object.
      // Just their place is checked: one listed after the last PQ stage is met while nothing is
      // built yet.
      case VectorIndexStage::kTransform:
        if (built == nullptr) {
          return std::unexpected(VimraError::index("Invalid vector index stages: " + stages_text(description)));
        }
        break;
      case VectorIndexStage::kDiskann:
        return std::unexpected(VimraError::index("DiskANN support is removed from Vimra."));
      // These stages are passed over, so a list made of nothing else reaches the end with nothing
      // built and is refused there.
      case VectorIndexStage::kFlat:
      case VectorIndexStage::STAGE_NOT_SET: break;
    }
  }
  if (built == nullptr) return std::unexpected(VimraError::index("Invalid index stages: " + stages_text(description)));
  return built;
}

namespace {

// Keeps the JSON library's own error type so that its errors pass straight through;
// `parse_partition_metadata` turns them into a VimraError in one place.
json::Result<std::vector<HnswMetadata>> read_partition_metadata(const std::string& text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  auto items = VIMRA_TRY(json::to_array(doc.root()));
  std::vector<HnswMetadata> out;
  out.reserve(items->size());
  for (const json::Value& e : *items) {
    auto md = VIMRA_TRY(HnswMetadata::from_value(e));
    out.push_back(std::move(md));
  }
  VIMRA_TRY(doc.finish());
  return out;
}

Result<std::vector<HnswMetadata>> parse_partition_metadata(const std::string& text) {
  auto read = read_partition_metadata(text);
  if (!read) return std::unexpected(VimraError::from_json_error(read.error()));
  return std::move(*read);
}

// Joins the graph side of a pair (`index.idx`, its IVF model and graph records) with the storage
// side (`auxiliary.idx`). The two files are written separately, so distance, partition count and
// row ranges are compared before the objects are built; a mismatch is an Index error at opening,
// not a wrong search later.
template <typename Q>
Result<VectorSearchIndexRef> open_hnsw_pair(const std::string& uuid, IvfModel ivf, io::ReaderRef index_reader,
                                            const datafile::v1::LegacyFileReader& index_file,
                                            std::shared_ptr<const datafile::v1::LegacyFileReader> aux_file,
                                            DistanceType distance, const VimraCache& index_cache,
                                            FragReuseIndexRef frag_reuse_index) {
  // Stays without a value when the schema has no such entry, and is handed on that way; the count
  // check below then applies to the storage alone.
  std::optional<std::vector<HnswMetadata>> partitions;
  const auto& meta = index_file.schema().metadata;
  if (auto it = meta.find("vimra:ivf:partition"); it != meta.end()) {
    VIMRA_ASSIGN_OR_RETURN(partitions, parse_partition_metadata(it->second));
  }
  VIMRA_ASSIGN_OR_RETURN(auto storage, LegacyIvfQuantizationStorage<Q>::open(std::move(aux_file), frag_reuse_index));
  // Ranked with one distance and scored with another, the results would be silently wrong.
  const DistanceType stored = storage.distance_type();
  // A Cosine index whose storage says L2 is accepted, since Cosine graphs are built with L2 over
  // unit vectors. The reverse, an L2 index over a Cosine storage, is refused.
  if (stored != distance && !(distance == DistanceType::Cosine && stored == DistanceType::L2)) {
    return std::unexpected(VimraError::index(fmt::format("index.idx names the distance {} and auxiliary.idx {}",
                                                         linalg::to_string(distance), linalg::to_string(stored))));
  }
  const size_t parts = ivf.num_partitions();
  if (storage.ivf().offsets.size() != parts || (partitions && partitions->size() != parts)) {
    return std::unexpected(VimraError::index(fmt::format(
        "an IVF_HNSW index of {} partitions with {} storage partitions and {} graph records", parts,
        storage.ivf().offsets.size(), partitions ? partitions->size() : 0)));
  }
  // The loop stops at the shorter list because the two are compared with each other only later, in
  // `LegacyIvfIndex::try_new`.
  for (size_t p = 0; p < ivf.offsets.size() && p < ivf.lengths.size(); ++p) {
    // Written as a subtraction so that a huge offset and length cannot wrap round when added; the
    // first test keeps the subtraction from wrapping in turn. In a file of 100 rows, offset 90
    // with length 11 fails, as 11 is more than the 10 left.
    if (ivf.offsets[p] > index_file.num_rows() || ivf.lengths[p] > index_file.num_rows() - ivf.offsets[p]) {
      return std::unexpected(VimraError::index(fmt::format("graph partition {} passes the index file's {} rows", p,
                                                           index_file.num_rows())));
    }
  }
  // PQ codes are opened as residuals from the partition centroid, scalar-quantized rows as the
  // vectors themselves.
  const bool residual = std::is_same_v<Q, ProductQuantizer>;
  VIMRA_ASSIGN_OR_RETURN(auto hnsw, HnswIndex<Q>::try_new(std::move(storage), std::move(partitions), residual));
  VIMRA_ASSIGN_OR_RETURN(auto ivf_index, LegacyIvfIndex::try_new(uuid, std::move(ivf), std::move(index_reader),
                                                                 std::move(hnsw), distance, index_cache));
  return VectorSearchIndexRef(std::move(ivf_index));
}

}  // namespace

// The metadata in `index.idx` decides the kind before `auxiliary.idx` is opened, so an index of
// another kind can go to `other_type` without that file having to exist.
Result<VectorSearchIndexRef> open_ivf_hnsw_index(const io::ObjectStore& store, const objstore::Path& index_dir,
                                                 const std::string& uuid, io::ReaderRef index_reader,
                                                 const VimraCache& index_cache, FragReuseIndexRef frag_reuse_index,
                                                 const OtherIndexType& other_type) {
  VIMRA_ASSIGN_OR_RETURN(datafile::v1::LegacyFileReader index_file,
                         table_format::open_self_describing_reader(index_reader, nullptr));
  const auto& meta = index_file.schema().metadata;
  auto it = meta.find("vimra:index");
  if (it == meta.end()) return std::unexpected(VimraError::index("Index Metadata not found"));
  auto described = VectorIndexMetadata::from_json(it->second);
  if (!described) return std::unexpected(VimraError::from_json_error(described.error()));
  auto distance = VIMRA_TRY(linalg::parse_distance_type(described->distance_type));
  const std::string& kind = described->type;
  if (kind != "IVF_HNSW_PQ" && kind != "IVF_HNSW_SQ") {
    // Without a handler an unknown kind is an Index error; with one, its answer is returned as it
    // is.
    if (other_type) return other_type(kind);
    return std::unexpected(VimraError::index(fmt::format("Unsupported index type: {}", kind)));
  }
  VIMRA_ASSIGN_OR_RETURN(io::ReaderRef aux_reader, store.open(index_dir.child("auxiliary.idx")));
  VIMRA_ASSIGN_OR_RETURN(IvfModel ivf, IvfModel::load(index_file));
  VIMRA_ASSIGN_OR_RETURN(datafile::v1::LegacyFileReader aux, table_format::open_self_describing_reader(aux_reader, nullptr));
  // The storage takes shared ownership of this reader, so it can outlive this call; `index_file`
  // is just read during the call and is passed by reference.
  auto aux_file = std::make_shared<const datafile::v1::LegacyFileReader>(std::move(aux));
  if (kind == "IVF_HNSW_PQ") {
    return open_hnsw_pair<ProductQuantizer>(uuid, std::move(ivf), std::move(index_reader), index_file,
                                            std::move(aux_file), distance, index_cache, std::move(frag_reuse_index));
  }
  // The kind was narrowed to two above, so what is left here is IVF_HNSW_SQ.
  return open_hnsw_pair<ScalarQuantizer>(uuid, std::move(ivf), std::move(index_reader), index_file,
                                         std::move(aux_file), distance, index_cache, std::move(frag_reuse_index));
}

// Turns the finished model into the record. It has to run after the last partition is written,
// since the offsets and lengths in `ivf` are part of it.
Result<IndexProto> IvfPqIndexMetadata::to_proto() const {
  // Every reader and writer of these partitions counts a row as `num_sub_vectors` code bytes plus
  // 8 id bytes, which holds for 8-bit codes.
  if (pq.num_bits != 8) {
    return std::unexpected(VimraError::index(fmt::format(
        "a version-1 PQ index stores one byte per code: {} bits per code are not supported", pq.num_bits)));
  }
  IndexProto record;
  record.set_name(name);
  record.add_columns(column);
  record.set_dataset_version(dataset_version);
  VectorIndex* v = record.mutable_vector_index();
  v->set_spec_version(1);
  v->set_dimension(dimension);
  // The metric is stored by its number; `open_legacy_vector_index` casts the same number back, so
  // the values of the two enums must stay aligned.
  v->set_metric_type(static_cast<VectorIndex::MetricType>(static_cast<int>(metric_type)));
  // Transforms, then IVF, then PQ: `open_legacy_vector_index` walks this list backwards and
  // refuses one where PQ does not come last.
  for (const Transform& t : transforms) *v->add_stages()->mutable_transform() = t;
  VIMRA_ASSIGN_OR_RETURN(*v->add_stages()->mutable_ivf(), ivf.to_proto());
  Pq* pq_stage = v->add_stages()->mutable_pq();
  pq_stage->set_num_bits(pq.num_bits);
  pq_stage->set_num_sub_vectors(static_cast<uint32_t>(pq.num_sub_vectors));
  pq_stage->set_dimension(static_cast<uint32_t>(pq.dimension));
  if (pq.codebook == nullptr) return std::unexpected(VimraError::index("a PQ stage without a codebook"));
  // The codebook is written as a tensor, so reading it back takes the tensor branch of `pq_stage`.
  VIMRA_ASSIGN_OR_RETURN(*pq_stage->mutable_codebook_tensor(), fixed_size_list_to_tensor(*pq.codebook));
  return record;
}

// Appends one partition, all codes row by row and then all row ids as little-endian u64, and
// records where it went. Three rows of 16 code bytes take 48 + 24 = 72 bytes. The entry's place in
// `ivf` is the partition id, so callers must call in partition order and also for partitions
// without rows.
Status write_pq_partition_v1(io::Writer& writer, IvfModel& ivf, std::span<const uint8_t> codes,
                             std::span<const uint64_t> row_ids, size_t num_sub_vectors) {
  // The file keeps just an offset and a row count, and the ids are found at rows times
  // `num_sub_vectors`; codes of another total would shift them.
  if (codes.size() != row_ids.size() * num_sub_vectors) {
    return std::unexpected(VimraError::invalid_input(fmt::format(
        "a PQ partition of {} rows with {} code bytes of {} a row", row_ids.size(), codes.size(), num_sub_vectors)));
  }
  // The model holds lengths as 32-bit numbers, so a larger count would be cut by the cast below.
  if (row_ids.size() > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(
        VimraError::invalid_input(fmt::format("a partition of {} rows passes 2^32 - 1", row_ids.size())));
  }
  // Taken before the first write, because the offset names the start of the codes.
  const uint64_t offset = writer.tell();
  if (auto w = writer.write_all(codes); !w) return std::unexpected(VimraError::io(box_error(std::move(w).error())));
  std::vector<uint8_t> ids(row_ids.size() * 8);
  for (size_t i = 0; i < row_ids.size(); ++i) rt::store_le<uint64_t>(ids.data() + i * 8, row_ids[i]);
  if (auto w = writer.write_all(ids); !w) return std::unexpected(VimraError::io(box_error(std::move(w).error())));
  // The model grows only after both writes have succeeded, so a failed partition leaves no entry
  // behind.
  ivf.offsets.push_back(offset);
  ivf.lengths.push_back(static_cast<uint32_t>(row_ids.size()));
  return {};
}

// Must be the last write to the file, since a reader finds the footer by counting back from the
// end. Returns the record's position, the same number the footer holds.
Result<uint64_t> write_legacy_index_tail(io::Writer& writer, const IndexProto& record) {
  VIMRA_ASSIGN_OR_RETURN(uint64_t position, io::write_protobuf(writer, record));
  VIMRA_TRY(io::write_magics(writer, static_cast<int64_t>(position), 0, 1, kMagic));
  return position;
}

}  // namespace vimra::index

namespace vimra::index {

namespace {

// Where each row id goes under `mapping`. When the map's keys span few ids, bitmaps over the
// span say which ids it names and which it drops, and (span at most four ids a key) an array
// holds the moved ids' targets, so a row costs no hash lookup; otherwise the map is asked.
class MappedIds {
 public:
  // Chooses among three forms by how densely the keys lie. An empty map builds nothing, and `map`
  // then keeps every id.
  explicit MappedIds(const RowIdMap& mapping) : mapping_(mapping) {
    if (mapping.empty()) return;
    uint64_t lo = std::numeric_limits<uint64_t>::max(), hi = 0;
    for (const auto& [id, to] : mapping) lo = std::min(lo, id), hi = std::max(hi, id);
    const uint64_t span = hi - lo;
    // Limits the bitmaps to about one word per key plus 65,536. With 1,000 keys, a span of
    // 4,000,000 ids needs 62,501 words and gets bitmaps; a span of 5,000,000 needs 78,126 and is
    // left to the hash map, with `words_` still 0.
    if (span / 64 > mapping.size() + (uint64_t{1} << 16)) return;
    first_ = lo;
    words_ = static_cast<size_t>(span / 64 + 1);
    named_.assign(words_, 0);
    dropped_.assign(words_, 0);
    // With 1,000 keys a span of 3,999 gives 999 and gets the target array; a span of 4,000 gives
    // 1,000 and does not, and moved ids are then looked up in the map.
    const bool direct = span / 4 < mapping.size();
    if (direct) to_.assign(static_cast<size_t>(span + 1), 0);
    for (const auto& [id, to] : mapping) {
      const uint64_t at = id - lo;
      named_[at / 64] |= uint64_t{1} << (at % 64);
      // A key without a target is a dropped row. It is marked in both bitmaps, so `map` can tell
      // it from an id the mapping does not name.
      if (!to) dropped_[at / 64] |= uint64_t{1} << (at % 64);
      else if (direct) to_[at] = *to;
    }
  }
  // Whether the row stays, and the id it then has in `to`.
  [[gnu::always_inline]] bool map(uint64_t id, uint64_t& to) const {
    // Set first because ids the mapping does not name stay as they are, and several exits below
    // return with this value.
    to = id;
    if (mapping_.empty()) return true;
    if (words_ != 0) {
      const uint64_t at = id - first_;
      // The order of the tests matters: an id below `first_` makes `at` wrap, and the word bound
      // must hold before the bitmap is read. With `first_` 1000, id 1070 is at 70, so word 1, bit
      // 6. A set bit also proves `at` lies within the span, which the target array below relies
      // on.
      if (id < first_ || at / 64 >= words_ || ((named_[at / 64] >> (at % 64)) & 1) == 0) return true;
      if ((dropped_[at / 64] >> (at % 64)) & 1) return false;
      if (!to_.empty()) {
        to = to_[at];
        return true;
      }
    }
    // Reached when there are no bitmaps, or for a moved id whose target has no place in the array.
    auto it = mapping_.find(id);
    if (it == mapping_.end()) return true;
    if (!it->second) return false;
    to = *it->second;
    return true;
  }

 private:
  // A reference, not a copy: the mapping must outlive this object and stay unchanged while it is
  // in use.
  const RowIdMap& mapping_;
  uint64_t first_ = 0;
  size_t words_ = 0;
  std::vector<uint64_t> named_, dropped_, to_;
};

// One rewritten partition: the kept rows' codes then their row ids, as the file holds them.
struct KeptRows {
  std::unique_ptr<uint8_t[]> bytes;  // rows x (m + 8) bytes
  uint64_t rows = 0;
  // Bytes in use, kept rows times (m + 8). The buffer is allocated for all the rows read, so
  // writing must stop at this count.
  size_t size = 0;
};

// The rows of a partition read as `raw` (n rows of m code bytes, then n u64 ids) that
// `ids_of` keeps, in order, with their codes.
template <size_t M>
Result<KeptRows> keep_rows(ByteCursor cursor, size_t n, size_t m_runtime, const MappedIds& ids_of) {
  // For the common widths `m` is a compile-time constant, which lets the small copy per row be a
  // fixed-size one; `M` of 0 stands for a width known only at run time.
  const size_t m = M == 0 ? m_runtime : M;
  VIMRA_ASSIGN_OR_RETURN(auto codes, cursor.take(uint64_t{n} * m));
  VIMRA_ASSIGN_OR_RETURN(rt::LeValues<uint64_t> stored_ids, cursor.take_values<uint64_t>(n));
  KeptRows out;
  out.bytes = std::make_unique_for_overwrite<uint8_t[]>(n * (m + 8));
  // The ids gather apart from the codes because their place in the output follows the last kept
  // code, which is unknown until the loop ends.
  auto ids = std::make_unique_for_overwrite<uint64_t[]>(n);
  uint8_t* code_out = out.bytes.get();
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    uint64_t to;
    // A dropped row leaves `kept` where it is, so the next kept row closes the gap and the order
    // is preserved.
    if (!ids_of.map(stored_ids[i], to)) continue;
    std::copy_n(codes.data() + i * m, m, code_out + kept * m);
    ids[kept++] = to;
  }
  // With 4 rows of 8 code bytes and 3 kept, the codes fill bytes 0 to 23 and the ids 24 to 47; 48
  // of the 64 allocated bytes count.
  std::memcpy(code_out + kept * m, ids.get(), kept * 8);
  out.size = kept * (m + 8);
  out.rows = kept;
  return out;
}

// Picks the fixed-width copy for the listed widths. Other widths take the run-time form and give
// the same bytes.
Result<KeptRows> keep_rows(ByteCursor raw, size_t n, size_t m, const MappedIds& ids_of) {
  switch (m) {
    case 8: return keep_rows<8>(std::move(raw), n, m, ids_of);
    case 16: return keep_rows<16>(std::move(raw), n, m, ids_of);
    case 32: return keep_rows<32>(std::move(raw), n, m, ids_of);
    case 64: return keep_rows<64>(std::move(raw), n, m, ids_of);
    default: return keep_rows<0>(std::move(raw), n, m, ids_of);
  }
}

}  // namespace

// Writes a new IVF_PQ file with the same centroids, codebook and partition numbers, in which rows
// named by the mapping have moved or gone. Partitions go first, then the record with their new
// offsets, then the footer. The old index and its file are only read.
Status rewrite_legacy_ivf_pq(const LegacyIvfIndex& old, const io::ObjectStore& store, const objstore::Path& new_file,
                             const RowIdMap& mapping, const std::string& name, const std::string& column,
                             uint64_t dataset_version) {
  const IvfModel& model = old.ivf_model();
  const auto* pq = dynamic_cast<const PQIndex*>(old.sub_index().get());
  // The counts were checked when the index opened; the rewrite follows the model's lists.
  const size_t parts = std::min(model.offsets.size(), model.lengths.size());
  // Tested before the file is created, so an index of another kind leaves no new file behind.
  if (pq == nullptr) {
    return std::unexpected(VimraError::not_supported(parts == 0 ? "Remapping a non-pq sub-index"
                                                                : "Generic index writing not supported yet"));
  }
  VIMRA_ASSIGN_OR_RETURN(auto writer, store.create(new_file));
  // Starts with the old centroids and its own offsets and lengths, which fill in partition order
  // as the data is written.
  IvfModel fresh = IvfModel::create(model.centroids, model.loss);
  fresh.offsets.reserve(parts);
  fresh.lengths.reserve(parts);
  const size_t m = static_cast<size_t>(pq->pq().num_sub_vectors);
  // With reuse maps the ids in the file are not yet the ones the mapping speaks of, so the raw
  // filter in the other branch cannot be used.
  const bool reuse_maps = pq->frag_reuse_index() != nullptr && !pq->frag_reuse_index()->row_id_maps().empty();
  if (reuse_maps) {
    // Rows moved by the fragment reuse index first, as a search loads them.
    for (size_t p = 0; p < parts; ++p) {
      // Loaded through the sub-index and not through `load_cached_partition`, because the remap
      // below changes the loaded object, and a cached one may be in use by searches.
      VIMRA_ASSIGN_OR_RETURN(VectorSearchIndexRef loaded, pq->load(old.reader(), model.offsets[p], model.lengths[p]));
      const auto* part = dynamic_cast<const PQIndex*>(loaded.get());
      if (part == nullptr) return std::unexpected(VimraError::not_supported("Generic index writing not supported yet"));
      VIMRA_TRY(part->remap(mapping));
      auto code = part->code();
      auto ids = part->row_id_array();
      // Counted after the remap, which may have dropped rows.
      const size_t n = static_cast<size_t>(ids->length());
      // A loaded partition holds its codes transposed for searching; the file wants them row by
      // row.
      std::vector<uint8_t> rows = transpose_pq_codes(code->values(), m, n);
      VIMRA_TRY(write_pq_partition_v1(*writer, fresh, rows, ids->values(), m));
    }
  } else {
    // Each partition is one range read (row-major codes, then row ids) filtered row by row
    // as it stands in the file: kept rows keep their order and their code bytes. Partitions
    // are read and filtered a few at a time and written in order. (Loading each partition,
    // remapping it and transposing its codes back, as above, writes the same file:
    // legacy_vector_index_bench's remap ran at 548-577 MB/s that way, 903-2,025 MB/s this
    // way, beside a plain copy at 4,200-4,600 MB/s.)
    auto size = old.reader()->size();
    if (!size) return std::unexpected(VimraError::io(box_error(std::move(size).error())));
    // All ranges are checked before the first partition is read, so a damaged model stops the
    // rewrite before it sizes any buffer by a wrong length.
    for (size_t p = 0; p < parts; ++p) {
      const uint64_t offset = model.offsets[p], bytes = uint64_t{model.lengths[p]} * (m + 8);
      // With 1,000 rows of 16 + 8 bytes at offset 600 in a file of 24,500 bytes, 24,000 is more
      // than the 23,900 left, and the partition is refused. The offset test first keeps the
      // subtraction from wrapping.
      if (offset > *size || bytes > *size - offset) {
        return std::unexpected(VimraError::index(fmt::format(
            "a PQ partition of {} rows at byte {} passes the end of the {}-byte index file", model.lengths[p], offset,
            *size)));
      }
    }
    // The tasks hold this by reference, so it is declared ahead of them and of the window that
    // runs them, and shared by all without a lock since `map` changes nothing.
    const MappedIds ids_of(mapping);
    io::ReaderRef reader = old.reader();
    std::vector<Work<KeptRows>> works;
    works.reserve(parts);
    for (size_t p = 0; p < parts; ++p) {
      works.push_back([&ids_of, reader, m, offset = model.offsets[p], n = uint64_t{model.lengths[p]}]() -> Result<KeptRows> {
        // An empty partition needs no read but still yields a result, which keeps later partitions
        // at their own ids.
        if (n == 0) return KeptRows{};
        const uint64_t end = offset + n * (m + 8);
        auto raw = reader->get_range(offset, end);
        if (!raw) return std::unexpected(VimraError::io(box_error(std::move(raw).error())));
        FileOrigin origin(std::string(reader->path().as_str()));
        if (raw->size() != end - offset) {
          return std::unexpected(origin.corrupt(fmt::format("read {} bytes of the range [{}, {})", raw->size(), offset, end)));
        }
        return keep_rows(ByteCursor(*raw, std::move(origin)), static_cast<size_t>(n), m, ids_of);
      });
    }
    // At least one partition must be in flight, whatever parallelism the store reports, or the
    // window could make no progress.
    const size_t in_flight = std::max<uint64_t>(1, VIMRA_TRY(io::get_io_parallelism(store)));
    // Reads may finish in any order, but results come out in the order of the list. The loop below
    // depends on it, as the position in `fresh` is the partition id.
    auto kept = ordered_window<KeptRows>(rt::stream_from_vector<Work<KeptRows>, VimraError>(std::move(works)), in_flight);
    for (;;) {
      VIMRA_ASSIGN_OR_RETURN(std::optional<KeptRows> part, kept->next());
      if (!part) break;
      const uint64_t offset = writer->tell();
      if (auto w = writer->write_all(std::span<const uint8_t>(part->bytes.get(), part->size)); !w) return std::unexpected(VimraError::io(box_error(std::move(w).error())));
      fresh.offsets.push_back(offset);
      // The cast loses nothing, since rows are only dropped and the old count was 32-bit. A
      // partition that lost every row still gets an entry, of length 0.
      fresh.lengths.push_back(static_cast<uint32_t>(part->rows));
    }
  }
  // Dimension, metric and quantizer are carried over unchanged, because the code bytes are copied,
  // not encoded again. `fresh` is moved here and must be complete.
  IvfPqIndexMetadata md{name,
                        column,
                        model.centroids ? static_cast<uint32_t>(model.centroids->value_length()) : 0u,
                        dataset_version,
                        old.metric_type(),
                        std::move(fresh),
                        pq->pq(),
                        {}};
  VIMRA_ASSIGN_OR_RETURN(IndexProto record, md.to_proto());
  VIMRA_TRY(write_legacy_index_tail(*writer, record));
  // Closes the file after the record and footer. An error on the way returns before this point,
  // without shutting the writer down.
  VIMRA_TRY(writer->shutdown());
  return {};
}

}  // namespace vimra::index

namespace vimra::index {

// Merges several PQ indices and newly shuffled rows into one file's partitions. Partition p takes
// its rows from each existing index in list order, then the new rows in arrival order. The caller
// still has to write the record and the footer.
Status write_pq_partitions_v1(io::Writer& writer, IvfModel& ivf, const std::vector<arrow::RecordBatch>& new_rows,
                              const std::vector<const LegacyIvfIndex*>& existing, size_t num_sub_vectors) {
  const size_t parts = ivf.num_partitions();
  const size_t m = num_sub_vectors;
  // The new rows grouped by partition, in arrival order.
  std::vector<std::vector<std::pair<const arrow::RecordBatch*, uint32_t>>> by_part(parts);
  // Stores a batch pointer and row number per row instead of copying codes. Partition ids 2, 0, 2
  // in one batch put row 1 under partition 0 and rows 0 and 2 under partition 2.
  for (const arrow::RecordBatch& b : new_rows) {
    if (b.num_rows() == 0) continue;
    VIMRA_ASSIGN_OR_RETURN(size_t pid_at, [&]() -> Result<size_t> {
      return VIMRA_TRY(b.schema()->try_index_of(std::string(kPartitionIdColumn)));
    }());
    const auto& pids = arrow::as<arrow::UInt32Array>(*b.column(pid_at));
    for (int64_t r = 0; r < b.num_rows(); ++r) {
      // The null test comes first because a null slot's value means nothing; the message shows
      // such a row as partition -1. The bound protects the index into `by_part`.
      if (pids.is_null(r) || pids.value(r) >= parts) {
        return std::unexpected(VimraError::invalid_input(fmt::format(
            "a row of partition {} for a model of {} partitions", pids.is_null(r) ? -1 : int64_t{pids.value(r)}, parts)));
      }
      by_part[pids.value(r)].emplace_back(&b, static_cast<uint32_t>(r));
    }
  }
  NoOpMetricsCollector none;
  for (size_t p = 0; p < parts; ++p) {
    std::vector<uint8_t> codes;
    std::vector<uint64_t> ids;
    for (const LegacyIvfIndex* delta : existing) {
      // An index with fewer partitions than the new model fails in this load with an out-of-range
      // error. The loaded partition stays in that index's cache.
      VIMRA_ASSIGN_OR_RETURN(VectorSearchIndexRef loaded, delta->load_cached_partition(p, true, none));
      const auto* part = dynamic_cast<const PQIndex*>(loaded.get());
      if (part == nullptr) return std::unexpected(VimraError::index("optimizing vector index: it is not a IVF index"));
      // Codes are joined as plain bytes, so a row of another width would shift the start of every
      // row after it.
      if (part->pq().num_sub_vectors != m) {
        return std::unexpected(VimraError::index("optimizing vector index: deltas of different quantizers"));
      }
      auto c = part->code();
      auto r = part->row_id_array();
      const size_t n = static_cast<size_t>(r->length());
      // Turned back to row order before joining; appending transposed blocks of different row
      // counts would mix the rows' bytes.
      std::vector<uint8_t> rows = transpose_pq_codes(c->values(), m, n);
      codes.insert(codes.end(), rows.begin(), rows.end());
      ids.insert(ids.end(), r->values().begin(), r->values().end());
    }
    for (const auto& [b, r] : by_part[p]) {
      auto code_at = b->schema()->try_index_of(std::string(kPqCodeColumn));
      auto id_at = b->schema()->try_index_of("_rowid");
      if (!code_at || !id_at) return std::unexpected(VimraError::invalid_input("shuffled rows without codes or row ids"));
      const auto& list = arrow::as<arrow::FixedSizeListArray>(*b->column(*code_at));
      if (static_cast<size_t>(list.value_length()) != m) {
        return std::unexpected(VimraError::invalid_input("shuffled codes of another width than the quantizer's"));
      }
      auto values = arrow::as<arrow::UInt8Array>(*list.values()).values();
      // The child array holds all rows' codes end to end, so the row's start is asked of the list,
      // which also accounts for a slice. In an unsliced list of 16-byte codes, row 3 covers bytes
      // 48 to 63.
      const size_t at = static_cast<size_t>(list.value_offset(r));
      codes.insert(codes.end(), values.begin() + at, values.begin() + at + m);
      ids.push_back(arrow::as<arrow::UInt64Array>(*b->column(*id_at)).value(r));
    }
    // Called for a partition without rows too, which adds its offset and a length of 0 and keeps
    // the model's lists in step with the partition ids.
    VIMRA_TRY(write_pq_partition_v1(writer, ivf, codes, ids, m));
  }
  return {};
}

}  // namespace vimra::index
