/*
 * Holds the PQ codes and row ids of one partition and scans them all to answer a query. An index
 * from `try_new` has a quantizer but no rows; it serves as a template whose `load` reads a
 * partition from a file into a new index, while `from_rows` takes arrays already in memory. In
 * memory the codes lie column by column (all rows' first code, then all rows' second), and
 * loading, filtering, remapping and streaming each have to respect that layout. `search` narrows
 * the rows by the prefilter, computes a distance per remaining row and returns the nearest ones in
 * order. `remap` swaps the arrays under a mutex, so readers first take their own shared pointers.
 */
#include "vimra-index/vector/v1/pq_index.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>

#include "platform/arrow/compute/sort.h"
#include "platform/arrow/compute/take.h"
#include "vimra-core/arrow_error.h"
#include "vimra-core/cpu_runtime.h"
#include "vimra-core/error_object.h"
#include "vimra-core/field.h"
#include "vimra-core/tasks.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-linalg/kernels.h"

namespace vimra::index {

namespace {

std::string distance_text(DistanceType d) { return std::string(linalg::to_string(d)); }

// Partitions of at most this many code bytes are searched on the calling task.
constexpr uint64_t kInlinePartitionCodes = uint64_t{1} << 20;

// Sticks at the maximum instead of wrapping, so an absurd count from a file or a query still looks
// too large to the check that follows. For a = 2^62 and b = 8, max / a is 3, 8 exceeds it, and the
// maximum is returned. The zero test guards the division.
uint64_t saturating_mul(uint64_t a, uint64_t b) {
  if (a != 0 && b > std::numeric_limits<uint64_t>::max() / a) return std::numeric_limits<uint64_t>::max();
  return a * b;
}

std::shared_ptr<const arrow::UInt8Array> u8_array(std::vector<uint8_t> v) {
  return arrow::UInt8Array::from_vector(std::move(v));
}

// Expects `start <= end`. A read that succeeds but returns a different number of bytes is reported
// as a corrupt file, so callers may rely on the exact size of the vector.
Result<std::vector<uint8_t>> read_bytes(io::Reader& reader, uint64_t start, uint64_t end) {
  auto bytes = reader.get_range(start, end);
  if (!bytes) return std::unexpected(VimraError::io(box_error(std::move(bytes).error())));
  if (bytes->size() != end - start) {
    return std::unexpected(VimraError::corrupt_file(std::string(reader.path().as_str()),
                                                    fmt::format("read {} bytes of the range [{}, {})", bytes->size(), start, end)));
  }
  return std::vector<uint8_t>(bytes->data(), bytes->data() + bytes->size());
}

}  // namespace

// Builds a table of distances from each sub-vector of the query to each of its centroids, then
// sums one table entry per code for each row. `codes` must be laid out column by column, and the
// key must have the codebook's element type and the full dimension.
Result<std::shared_ptr<const arrow::Float32Array>> compute_pq_index_distances(const ProductQuantizer& pq,
                                                                              const arrow::Array& key,
                                                                              const arrow::UInt8Array& codes) {
  const auto tid = key.type_id();
  // Only these three types get past this point, which is why the `default` case of the switch
  // below can stand for Float64.
  if (tid != arrow::TypeId::Float16 && tid != arrow::TypeId::Float32 && tid != arrow::TypeId::Float64) {
    return std::unexpected(VimraError::index("unsupported data type: " + key.data_type()->to_string()));
  }
  if (pq.distance_type == DistanceType::Hamming) {
    return std::unexpected(VimraError::index(
        fmt::format("ProductQuantization: distance type {} not supported", distance_text(pq.distance_type))));
  }
  const arrow::Array& book = *pq.codebook->values();
  // Key and codebook are both viewed as the same element type `M` below, so a mismatch has to be
  // refused here; no conversion is made.
  if (book.type_id() != tid) {
    return std::unexpected(VimraError::index("unsupported data type: " + key.data_type()->to_string()));
  }
  const size_t m = pq.num_sub_vectors;
  if (static_cast<uint64_t>(key.length()) != pq.dimension) {
    return std::unexpected(VimraError::index(
        fmt::format("a query of {} values for PQ vectors of {}", key.length(), pq.dimension)));
  }
  const bool dot = pq.distance_type == DistanceType::Dot;
  auto table = [&]<typename M>() {
    auto q = arrow::as<arrow::PrimitiveArray<M>>(key).values();
    // The codebook may be a slice of a larger values array, so the view starts at its first list
    // and spans exactly its own values.
    auto b = arrow::as<arrow::PrimitiveArray<M>>(book).values().subspan(
        static_cast<size_t>(pq.codebook->value_offset(0)),
        static_cast<size_t>(pq.codebook->length()) * static_cast<size_t>(pq.codebook->value_length()));
    return dot ? build_dot_distance_table(b, pq.num_bits, m, q) : build_l2_distance_table(b, pq.num_bits, m, q);
  };
  std::vector<float> t;
  switch (tid) {
    case arrow::TypeId::Float16: t = table.operator()<arrow::Float16Type>(); break;
    case arrow::TypeId::Float32:
      // Eight-bit float tables in one batch call per sub-vector: the same sums as one
      // pairwise call per centroid, without a dispatched call for each of the m x 256.
      if (pq.num_bits == 8 && !dot &&
          static_cast<uint64_t>(pq.codebook->length()) * static_cast<uint64_t>(pq.codebook->value_length()) ==
              256 * pq.dimension) {
        auto q = arrow::as<arrow::Float32Array>(key).values();
        auto b = arrow::as<arrow::Float32Array>(book).values().subspan(
            static_cast<size_t>(pq.codebook->value_offset(0)),
            static_cast<size_t>(pq.codebook->length()) * static_cast<size_t>(pq.codebook->value_length()));
        // Values per sub-vector. With dimension 128 and m = 16 this is 8, so sub-vector 3 reads
        // the query from value 24 and the codebook from 3 x 256 x 8 = 6144, and writes the table
        // from entry 768.
        const size_t l = q.size() / m;
        t.resize(m * 256);
        const auto& k = linalg::kernels();
        for (size_t s = 0; s < m; ++s) k.l2_batch_f32(q.data() + s * l, b.data() + s * 256 * l, l, 256, t.data() + s * 256);
      } else {
        t = table.operator()<arrow::Float32Type>();
      }
      break;
    default: t = table.operator()<arrow::Float64Type>(); break;
  }
  std::vector<float> d = compute_pq_distances(t, pq.num_bits, m, codes.values(), dot ? 0 : 100);
  if (dot) {
    // Takes m - 1 off each sum, 15 for m = 16. The ranking does not change, but the bounds of a
    // query are compared with the shifted values.
    const float shift = static_cast<float>(m) + -1.0f;
    for (float& x : d) x = x - shift;
  } else if (pq.distance_type == DistanceType::Cosine) {
    // For unit vectors the squared L2 distance is 2 - 2cos, so half of it is 1 - cos: a similarity
    // of 0.8 gives 0.4, then 0.2.
    for (float& x : d) x = x * 0.5f;
  }
  return arrow::Float32Array::from_vector(std::move(d));
}

// Rewrites row ids through `map` and drops the rows for which it returns nothing, codes included.
// Surviving rows keep their relative order, and the returned codes are again column by column, now
// for the smaller row count.
std::pair<std::shared_ptr<const arrow::UInt8Array>, std::shared_ptr<const arrow::UInt64Array>> remap_pq_rows(
    const arrow::UInt8Array& code, const arrow::UInt64Array& row_ids, size_t m,
    const std::function<std::optional<uint64_t>(uint64_t)>& map) {
  const size_t n = static_cast<size_t>(row_ids.length());
  const auto codes = code.values();
  std::vector<uint64_t> ids;
  std::vector<uint8_t> rows;
  ids.reserve(n);
  rows.reserve(n * m);
  for (size_t i = 0; i < n; ++i) {
    std::optional<uint64_t> to = map(row_ids.value(static_cast<int64_t>(i)));
    if (!to) continue;
    ids.push_back(*to);
    // Gathers row i's codes from the columns: with n = 4 and m = 2, row 1 owns positions 1 and 5.
    // The result is row by row because the final number of rows, and so the column stride, is not
    // yet known.
    for (size_t j = 0; j < m; ++j) rows.push_back(codes[j * n + i]);
  }
  // Taken before `ids` is moved away; it is the stride of the new columns.
  const size_t kept = ids.size();
  return {u8_array(transpose_pq_codes(rows, kept, m)), arrow::UInt64Array::from_vector(std::move(ids))};
}

// Checks the quantizer once so that the methods can divide by `num_sub_vectors` and index 256
// centroids without testing again. The result has null code and row id arrays until `from_rows` or
// `load` fills them. `metric_type` may differ from the quantizer's own distance, as it does for a
// Cosine index whose quantizer works under L2.
Result<std::shared_ptr<PQIndex>> PQIndex::try_new(ProductQuantizer pq, DistanceType metric_type,
                                                  FragReuseIndexRef frag_reuse_index) {
  if (pq.num_bits != 8) {
    return std::unexpected(VimraError::index(fmt::format(
        "a version-1 PQ index stores one byte per code: {} bits per code are not supported", pq.num_bits)));
  }
  // Sub-vectors must split the dimension evenly: 16 over 128 gives 8 values each, while 16 over
  // 100 would leave values that no code covers.
  if (pq.num_sub_vectors == 0 || pq.dimension == 0 || pq.dimension % pq.num_sub_vectors != 0) {
    return std::unexpected(VimraError::index(fmt::format("a PQ index of {} sub-vectors over dimension {}",
                                                         pq.num_sub_vectors, pq.dimension)));
  }
  const uint64_t want = saturating_mul(uint64_t{1} << pq.num_bits, pq.dimension);
  // A null codebook counts as 0 values, so the message below can be formatted without
  // dereferencing it.
  const uint64_t have = pq.codebook == nullptr
                            ? 0
                            : static_cast<uint64_t>(pq.codebook->length()) *
                                  static_cast<uint64_t>(pq.codebook->value_length());
  if (pq.codebook == nullptr || have != want) {
    return std::unexpected(VimraError::index(fmt::format(
        "a PQ codebook of {} values where 2^{} x {} = {} are needed", have, pq.num_bits, pq.dimension, want)));
  }
  return std::make_shared<PQIndex>(std::move(pq), metric_type, std::move(frag_reuse_index));
}

Result<std::shared_ptr<PQIndex>> PQIndex::from_rows(ProductQuantizer pq, DistanceType metric_type,
                                                    std::shared_ptr<const arrow::UInt8Array> code,
                                                    std::shared_ptr<const arrow::UInt64Array> row_ids,
                                                    FragReuseIndexRef frag_reuse_index) {
  VIMRA_ASSIGN_OR_RETURN(auto idx, try_new(std::move(pq), metric_type, std::move(frag_reuse_index)));
  // One byte per code makes the lengths comparable: 1000 rows of 16 sub-vectors need 16000 bytes.
  // The layout cannot be checked here, so the caller must pass codes already arranged column by
  // column.
  if (code == nullptr || row_ids == nullptr ||
      static_cast<uint64_t>(code->length()) != static_cast<uint64_t>(row_ids->length()) * idx->pq_.num_sub_vectors) {
    return std::unexpected(VimraError::index("PQ codes and row ids of different row counts"));
  }
  idx->code_ = std::move(code);
  idx->row_ids_ = std::move(row_ids);
  return idx;
}

// Hands out a share of the array, not a reference to the field. `remap` replaces the pointer and
// leaves the old array unmodified, so a caller can go on reading its share after the lock is
// released.
std::shared_ptr<const arrow::UInt8Array> PQIndex::code() const {
  std::lock_guard g(arrays_mutex_);
  return code_;
}

std::shared_ptr<const arrow::UInt64Array> PQIndex::row_id_array() const {
  std::lock_guard g(arrays_mutex_);
  return row_ids_;
}

std::string PQIndex::debug_string() const {
  return fmt::format("PQ(m={}, nbits={}, {})", pq_.num_sub_vectors, pq_.num_bits, distance_text(metric_type_));
}

size_t PQIndex::deep_size_of() const { return index_deep_size(*this); }

size_t PQIndex::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = 0;
  // Indexes made by `load` copy this quantizer and share its codebook, so the codebook counts only
  // on the first visit within a context. Codes and row ids belong to a single partition and are
  // added directly.
  if (pq_.codebook && ctx.first_visit(pq_.codebook.get())) n += static_cast<size_t>(pq_.codebook->memory_size());
  auto c = code();
  auto r = row_id_array();
  if (c) n += static_cast<size_t>(c->memory_size());
  if (r) n += static_cast<size_t>(r->memory_size());
  return n;
}

Result<nlohmann::json> PQIndex::statistics() const {
  nlohmann::json j = nlohmann::json::object();
  j["dimension"] = pq_.dimension;
  j["index_type"] = "PQ";
  // The index's metric, not the quantizer's: a Cosine index reports cosine even when its quantizer
  // works under L2.
  j["metric_type"] = distance_text(metric_type_);
  j["nbits"] = pq_.num_bits;
  j["num_sub_vectors"] = pq_.num_sub_vectors;
  return j;
}

Result<RoaringBitmap> PQIndex::calculate_included_frags() const {
  auto r = row_id_array();
  if (r == nullptr) return std::unexpected(VimraError::index("PQIndex::calculate_included_frags: PQ is not initialized"));
  std::vector<uint32_t> frags;
  frags.reserve(static_cast<size_t>(r->length()));
  // The upper 32 bits of a row id are the fragment number: 12884901895 is 3 x 2^32 + 7, hence
  // fragment 3.
  for (uint64_t id : r->values()) frags.push_back(static_cast<uint32_t>(id >> 32));
  // `std::unique` only removes equal neighbours, so the sort must come first.
  std::sort(frags.begin(), frags.end());
  frags.erase(std::unique(frags.begin(), frags.end()), frags.end());
  return RoaringBitmap::from_values(frags);
}

// Prepares everything on the calling task, then runs the scan as a self-contained job, either in
// place or on the CPU pool. The result has one row per hit, nearest first, and at most k times the
// refine factor of them.
Result<arrow::RecordBatch> PQIndex::search(const VectorQuery& query, const PreFilterRef& prefilter,
                                           MetricsCollector& metrics) const {
  auto code = this->code();
  auto row_ids = row_id_array();
  if (code == nullptr || row_ids == nullptr) {
    return std::unexpected(VimraError::index("PQIndex::search: PQ is not initialized"));
  }
  // Waited for here, before the job exists, because the job asks the prefilter for its selected
  // positions.
  if (prefilter != nullptr) VIMRA_TRY(prefilter->wait_for_ready());
  if (query.key == nullptr) return std::unexpected(VimraError::invalid_input("a vector query without a key"));
  const size_t n = static_cast<size_t>(row_ids->length());
  // Counts the partition's full row count, including rows that the prefilter removes later.
  metrics.record_comparisons(n);
  // The quantizer of a Cosine index works under L2 on unit vectors: searched as Cosine, its
  // sums are halved to 1 - cosine similarity (an answer was on twice the flat search's scale).
  ProductQuantizer searched = pq_;
  if (metric_type_ == DistanceType::Cosine && searched.distance_type == DistanceType::L2) {
    searched.distance_type = DistanceType::Cosine;
  }
  // The job owns shares of what it reads, never this index: the cache may drop it meanwhile.
  auto job = [pq = std::move(searched), code = std::move(code), row_ids = std::move(row_ids), prefilter, key = query.key,
              limit = saturating_mul(query.k, query.refine_factor.value_or(1)), lower = query.lower_bound,
              upper = query.upper_bound, n]() mutable -> Result<arrow::RecordBatch> {
    const size_t m = pq.num_sub_vectors;
    // Compacts ids and codes to the selected rows first, so distances are computed for those rows
    // alone.
    if (prefilter != nullptr && !prefilter->is_empty() && n != 0) {
      std::vector<uint64_t> keep = prefilter->selected_positions(row_ids->values());
      std::vector<uint64_t> ids;
      ids.reserve(keep.size());
      std::vector<uint8_t> kept;
      kept.reserve(keep.size() * m);
      const auto all = code->values();
      for (uint64_t p : keep) {
        VIMRA_CHECK(p < n, "a prefilter position past the partition's rows");
        ids.push_back(row_ids->value(static_cast<int64_t>(p)));
      }
      // Copies column by column so that the compacted codes keep the layout, now with
      // `keep.size()` as stride. With n = 4, m = 2 and positions 1 and 3 kept, it reads bytes 1,
      // 3, 5, 7.
      for (size_t j = 0; j < m; ++j) {
        for (uint64_t p : keep) kept.push_back(all[j * n + p]);
      }
      // Replaced only after both loops, since they read through the old arrays and `all` is a view
      // into the old codes.
      row_ids = arrow::UInt64Array::from_vector(std::move(ids));
      code = u8_array(std::move(kept));
    }
    std::shared_ptr<const arrow::Float32Array> distances;
    // With no rows left the distance function is skipped, and with it the checks of the key's type
    // and length.
    if (code->length() == 0) {
      distances = arrow::Float32Array::from_vector(std::vector<float>{});
    } else {
      VIMRA_ASSIGN_OR_RETURN(distances, compute_pq_index_distances(pq, *key, *code));
    }
    VIMRA_CHECK(distances->length() == row_ids->length(), "one distance per row");
    const arrow::SchemaRef& schema = ann_result_schema();
    // Without bounds the sort needs to deliver only the first `lim` positions. With bounds that
    // shortcut would lose hits, as rows below the lower bound may fill the leading places.
    if (!lower && !upper) {
      // The minimum is taken in 64 bits before the cast, so a saturated limit simply becomes the
      // row count.
      const size_t lim = static_cast<size_t>(std::min<uint64_t>(limit, static_cast<uint64_t>(distances->length())));
      auto order = VIMRA_TRY(arrow::compute::sort_to_indices(*distances, {}, lim));
      auto d = VIMRA_TRY(arrow::compute::take(*distances, *order));
      auto r = VIMRA_TRY(arrow::compute::take(*row_ids, *order));
      return VIMRA_TRY(arrow::RecordBatch::try_new(schema, {d, r}));
    }
    auto order = VIMRA_TRY(arrow::compute::sort_to_indices(*distances));
    std::vector<float> out_d;
    std::vector<uint64_t> out_r;
    const size_t reserve = static_cast<size_t>(std::min<uint64_t>(limit, static_cast<uint64_t>(distances->length())));
    out_d.reserve(reserve);
    out_r.reserve(reserve);
    for (uint32_t pos : order->values()) {
      const float d = distances->value(pos);
      // The lower bound is inclusive and the upper one exclusive. Distances 0.1, 0.3, 0.5, 0.9
      // with bounds 0.3 and 0.9 give 0.3 and 0.5. Small values are skipped, but the first one at
      // the upper bound ends the loop, which relies on ascending order.
      if (lower && d < *lower) continue;
      if (upper && d >= *upper) break;
      if (out_d.size() >= limit) break;
      out_d.push_back(d);
      out_r.push_back(row_ids->value(pos));
    }
    return VIMRA_TRY(arrow::RecordBatch::try_new(schema, {arrow::Float32Array::from_vector(std::move(out_d)),
                                                         arrow::UInt64Array::from_vector(std::move(out_r))}));
  };
  // A small partition is searched on the calling task: handing it to the CPU pool and
  // waiting for it would cost more than the search.
  if (saturating_mul(n, pq_.num_sub_vectors) <= kInlinePartitionCodes) {
    return vimra::detail::run_cpu_work<arrow::RecordBatch>(job, std::source_location::current());
  }
  return join(spawn_cpu(std::move(job)));
}

Result<NearestPartitions> PQIndex::find_partitions(const VectorQuery&) const {
  // Refused rather than stopping the process: a caller that mistakes this sub-index for an IVF index gets an error.
  return std::unexpected(VimraError::not_supported("not implemented: only for IVF"));
}

Result<arrow::RecordBatch> PQIndex::search_in_partition(size_t, const VectorQuery&, const PreFilterRef&,
                                                        MetricsCollector&) const {
  // Refused rather than stopping the process: the IVF index searches its partitions, not this sub-index.
  return std::unexpected(VimraError::not_supported("not implemented: only for IVF"));
}

// Reads `length` rows starting at byte `offset`: first all codes, row by row with m bytes each,
// then the row ids with 8 bytes each. For 1000 rows and m = 16 that is 16000 + 8000 bytes. This
// index only lends its quantizer, metric and reuse index; the rows go into a new one.
Result<std::shared_ptr<const VectorSearchIndex>> PQIndex::load(io::ReaderRef reader, uint64_t offset,
                                                               uint64_t length) const {
  const uint64_t m = pq_.num_sub_vectors;
  auto size = reader->size();
  if (!size) return std::unexpected(VimraError::io(box_error(std::move(size).error())));
  // Every count is checked against the object before anything is allocated for it.
  const uint64_t code_bytes = saturating_mul(length, m);
  const uint64_t id_bytes = saturating_mul(length, 8);
  // The order of the tests keeps each subtraction from wrapping: `*size - offset` is evaluated
  // only once the offset is known to fit, and the last difference only once the codes fit too.
  if (offset > *size || code_bytes > *size - offset || id_bytes > *size - offset - code_bytes) {
    return std::unexpected(VimraError::index(fmt::format(
        "a PQ partition of {} rows at byte {} passes the end of the {}-byte index file", length, offset, *size)));
  }
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint8_t> codes, read_bytes(*reader, offset, offset + code_bytes));
  VIMRA_ASSIGN_OR_RETURN(std::vector<uint8_t> id_raw,
                         read_bytes(*reader, offset + code_bytes, offset + code_bytes + id_bytes));
  const size_t n = static_cast<size_t>(length);
  std::vector<uint64_t> ids(n);
  // An empty partition leaves both vectors empty, and their data pointers may then be null, which
  // `memcpy` does not allow even for zero bytes.
  if (n > 0) std::memcpy(ids.data(), id_raw.data(), n * 8);  // little-endian on every supported host
  // From the file's row by row order to the column by column order that the search reads.
  auto code = u8_array(transpose_pq_codes(codes, n, static_cast<size_t>(m)));
  auto row_ids = arrow::UInt64Array::from_vector(std::move(ids));
  if (frag_reuse_index_ != nullptr && !frag_reuse_index_->row_id_maps().empty()) {
    const auto& maps = frag_reuse_index_->row_id_maps();
    std::tie(code, row_ids) = remap_pq_rows(*code, *row_ids, static_cast<size_t>(m), [&](uint64_t id) {
      // Follows an id through the maps in their order, each lookup using the result of the one
      // before. If the first map sends 7 to 12 and the second sends 12 to 20, the row ends up as
      // 20. A map without the id leaves it alone; an entry without a target drops the row at once.
      std::optional<uint64_t> cur = id;
      for (const RowIdMap& map : maps) {
        auto it = map.find(*cur);
        if (it == map.end()) continue;
        if (!it->second) return std::optional<uint64_t>();
        cur = *it->second;
      }
      return cur;
    });
  }
  auto loaded = std::make_shared<PQIndex>(pq_, metric_type_, frag_reuse_index_);
  loaded->code_ = std::move(code);
  loaded->row_ids_ = std::move(row_ids);
  return loaded;
}

Result<sql::SendableRecordBatchStream> PQIndex::partition_reader(size_t, bool, MetricsCollector&) const {
  // Refused rather than stopping the process: partitions are read through the IVF index that holds this one.
  return std::unexpected(VimraError::not_supported("not implemented: only for IVF"));
}

// Emits the whole partition as a single batch, row ids first. Codes are required only when
// `with_vector` is set, whereas missing row ids are always an error.
Result<sql::SendableRecordBatchStream> PQIndex::to_batch_stream(bool with_vector) const {
  auto r = row_id_array();
  auto c = code();
  if (r == nullptr) return std::unexpected(VimraError::index("PQIndex::to_batch_stream: row ids not loaded for PQ"));
  arrow::Fields fields{row_id_field()};
  std::vector<arrow::ArrayRef> columns{r};
  if (with_vector) {
    if (c == nullptr) return std::unexpected(VimraError::index("PQIndex::to_batch_stream: PQ codes not loaded for PQ"));
    const size_t n = static_cast<size_t>(r->length());
    const size_t m = static_cast<size_t>(pq_.num_sub_vectors);
    // The swapped arguments, m before n, undo the transposition made in `load`, so that each list
    // holds the m codes of one row.
    auto rows = u8_array(transpose_pq_codes(c->values(), m, n));
    auto list = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(rows, static_cast<int32_t>(m)));
    fields.push_back(arrow::field("__pq_code", arrow::fixed_size_list(arrow::uint8(), static_cast<int32_t>(m)), true));
    columns.push_back(std::move(list));
  }
  auto schema = arrow::schema(std::move(fields));
  auto batch = VIMRA_TRY(arrow::RecordBatch::try_new(schema, std::move(columns)));
  return sql::memory_stream(schema, {std::move(batch)});
}

Result<std::vector<uint64_t>> PQIndex::row_ids() const {
  // Refused rather than stopping the process: only the graph indices list their row ids.
  return std::unexpected(
      VimraError::not_supported("not yet implemented: this method is for only IVF_HNSW_* index"));
}

// Changes the rows even though the method is const, which is why the mutex is held from the null
// test to the assignment. Both arrays are replaced in one step under that lock, so they stay equal
// in row count.
Status PQIndex::remap(const RowIdMap& mapping) const {
  std::lock_guard g(arrays_mutex_);
  if (code_ == nullptr || row_ids_ == nullptr) {
    // A template holds no rows to remap: an error of this call, not a stop of the process.
    return std::unexpected(VimraError::index("PQIndex::remap: PQ is not initialized"));
  }
  std::tie(code_, row_ids_) = remap_pq_rows(*code_, *row_ids_, static_cast<size_t>(pq_.num_sub_vectors),
                                            [&](uint64_t id) -> std::optional<uint64_t> {
                                              // One lookup per id, with no chain of maps as in
                                              // `load`. An id absent from the mapping is kept
                                              // unchanged, one with a target is renamed, and one
                                              // mapped to nothing loses its row.
                                              auto it = mapping.find(id);
                                              if (it == mapping.end()) return id;
                                              return it->second;
                                            });
  return {};
}

Status PQIndex::remap_to(io::ObjectStoreRef, const RowIdMap&, const std::string&, const objstore::Path&) const {
  // Refused rather than stopping the process: only the current file layout is remapped into a new directory.
  return std::unexpected(VimraError::not_supported("not implemented: only for v3 index"));
}

// Returns a reference, so the empty model has to outlive the call; a function-local static does,
// and its first construction is thread-safe.
const IvfModel& PQIndex::ivf_model() const {
  // An empty model rather than a stop of the process: this interface has no error result.
  static const IvfModel none = IvfModel::empty();
  return none;
}

Result<Quantizer> PQIndex::quantizer() const {
  // Refused rather than stopping the process: the quantizer belongs to the IVF index that holds this one.
  return std::unexpected(VimraError::not_supported("not implemented: only for IVF"));
}

}  // namespace vimra::index
