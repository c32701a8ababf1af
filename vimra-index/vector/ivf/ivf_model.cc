/*
 * Turns a partition table and its centroids into a model, ranks the partitions for a query vector,
 * and moves the model to and from index files. Both readers find a position in file metadata,
 * decode the record it names and hand it to try_from_proto, where the stored forms become one
 * in-memory layout; write goes the other way through to_proto. A build starts from create and then
 * calls add_partition once per partition in file order, since each start is derived from the
 * partition before it. Ranking reads only the centroids, while the offsets and lengths serve to
 * locate the rows of the partitions it picks.
 */
#include "vimra-index/vector/ivf/ivf_model.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>

#include "platform/rt/decimal.h"
#include "vimra-core/arrow_error.h"
#include "vimra-file/ivf.h"
#include "vimra-file/reader.h"
#include "vimra-file/v1/reader.h"
#include "vimra-file/v1/writer.h"
#include "vimra-io/frames.h"
#include "vimra-io/records.h"
#include "vimra-index/vector/graph/hnsw.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-io/proto_decoder.h"
#include "vimra-linalg/kernels.h"

namespace vimra::index {

IvfModel IvfModel::empty() { return IvfModel{}; }

// Offsets and lengths stay empty here, so row_range has nothing to index until add_partition has
// run, even though num_partitions already reports the centroid count.
IvfModel IvfModel::create(std::shared_ptr<const arrow::FixedSizeListArray> centroids, std::optional<double> loss) {
  IvfModel m;
  m.centroids = std::move(centroids);
  m.loss = loss;
  return m;
}

Result<IvfModel> IvfModel::try_from_proto(Ivf proto) {
  IvfModel m;
  // Zero offsets is allowed and means they are to be derived from the lengths. Otherwise the
  // counts must match, because row_range indexes both vectors with the same p.
  if (proto.offsets_size() != 0 && proto.offsets_size() != proto.lengths_size()) {
    return std::unexpected(VimraError::index(fmt::format("IVF model with {} offsets and {} lengths",
                                                         proto.offsets_size(), proto.lengths_size())));
  }
  // The tensor wins when a record carries both forms; the flat list is then ignored.
  if (proto.has_centroids_tensor()) {
    VIMRA_ASSIGN_OR_RETURN(m.centroids, tensor_to_fixed_size_list(proto.centroids_tensor()));
  } else if (proto.centroids_size() > 0) {
    // The older form: every centroid value in one list, as many centroids as lengths.
    const size_t floats = static_cast<size_t>(proto.centroids_size());
    const size_t parts = static_cast<size_t>(proto.lengths_size());
    // Must come before the division below, which uses parts as the divisor.
    if (parts == 0) {
      return std::unexpected(VimraError::index(fmt::format("IVF model with {} centroid values for no partitions", floats)));
    }
    // Each centroid holds floats / partitions values. Values that do not fill whole
    // centroids of that size are the array's refusal, an Arrow error; whole centroids that
    // are not one per partition would make a model whose partitions have no centroid, or
    // centroids no partition, and are refused as an Index error.
    const size_t size = floats / parts;
    // With 11 floats for 4 partitions, size is 2 and 11 % 2 leaves 1, so this check refuses. With
    // 3 floats for 4 partitions, size is 0, which is tested first so that the remainder is never
    // taken by zero. The upper bound protects the cast to the int32 list size.
    if (size == 0 || floats % size != 0 || size > static_cast<size_t>(INT32_MAX)) {
      return std::unexpected(VimraError::arrow(fmt::format(
          "IVF model with {} centroid values for {} partitions: not a whole number of centroids", floats, parts)));
    }
    // Catches whole centroids in the wrong number: 10 floats for 4 partitions give size 2 and five
    // centroids, which pass the check above, but 10 % 4 leaves 2.
    if (floats % parts != 0) {
      return std::unexpected(VimraError::index(
          fmt::format("IVF model with {} centroid values for {} partitions", floats, parts)));
    }
    std::vector<float> values(proto.centroids().begin(), proto.centroids().end());
    m.centroids = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(arrow::Float32Array::from_vector(std::move(values)),
                                                               static_cast<int32_t>(floats / parts)));
  }
  m.lengths.assign(proto.lengths().begin(), proto.lengths().end());
  if (proto.offsets_size() != 0) {
    m.offsets.assign(proto.offsets().begin(), proto.offsets().end());
  } else {
    // Lengths 3, 0, 5 give offsets 0, 3, 3: an empty partition shares its start with the next one.
    // The sum is kept in 64 bits because the total of many 32-bit lengths may not fit in 32.
    m.offsets.reserve(m.lengths.size());
    uint64_t next = 0;
    for (uint32_t len : m.lengths) {
      m.offsets.push_back(next);
      next += len;
    }
  }
  // Presence is tested so that an absent loss stays empty instead of becoming 0.
  if (proto.has_loss()) m.loss = proto.loss();
  return m;
}

// Offsets are written out even when they were derived on reading, so a model read from the older
// forms is stored with explicit offsets.
Result<Ivf> IvfModel::to_proto() const {
  Ivf proto;
  for (uint64_t o : offsets) proto.add_offsets(o);
  for (uint32_t l : lengths) proto.add_lengths(l);
  if (centroids != nullptr) {
    VIMRA_ASSIGN_OR_RETURN(*proto.mutable_centroids_tensor(), fixed_size_list_to_tensor(*centroids));
  }
  if (loss) proto.set_loss(*loss);
  return proto;
}

size_t IvfModel::num_partitions() const {
  return centroids != nullptr ? static_cast<size_t>(centroids->length()) : offsets.size();
}

uint32_t IvfModel::dimension() const {
  return centroids != nullptr ? static_cast<uint32_t>(centroids->value_length()) : 0;
}

void IvfModel::add_partition(uint32_t len) {
  // Relies on offsets and lengths growing together, since lengths.back() is read whenever offsets
  // is not empty. After a partition at 3 with 5 rows, the next starts at 8.
  const uint64_t at = offsets.empty() ? 0 : offsets.back() + lengths.back();
  offsets.push_back(at);
  lengths.push_back(len);
}

namespace {

arrow::Error invalid(std::string m) { return arrow::Error::invalid_argument(std::move(m)); }

// Gives a typed view of n values starting at from, without copying. The array must outlive the
// span, and the caller must have matched its type id to M.
template <typename M>
std::span<const typename M::Native> visible(const arrow::Array& values, int64_t from, int64_t n) {
  return arrow::as<arrow::PrimitiveArray<M>>(values).values().subspan(static_cast<size_t>(from), static_cast<size_t>(n));
}

}  // namespace

Result<NearestPartitions> IvfModel::find_partitions(const arrow::Array& query, uint64_t nprobes,
                                                    DistanceType distance_type) const {
  if (centroids == nullptr) return std::unexpected(VimraError::index("the IVF model holds no centroids"));
  const size_t dim = dimension();
  const size_t n = static_cast<size_t>(centroids->length());
  if (dim == 0) return std::unexpected(VimraError::index("the IVF model's centroids have no dimension"));
  if (static_cast<size_t>(query.length()) != dim) {
    return std::unexpected(VimraError::from_arrow_error(
        invalid(fmt::format("Centroids and vectors have different dimensions: {} != {}", dim, query.length()))));
  }
  const arrow::Array& values = *centroids->values();
  const arrow::TypeId t = values.type_id();
  const bool known = t == arrow::TypeId::UInt8 || t == arrow::TypeId::Float16 || t == arrow::TypeId::Float32 ||
                     t == arrow::TypeId::Float64;
  // After this check one switch on the centroid type covers the query as well, so both can be read
  // as the same native type.
  if (!known || query.type_id() != t) {
    return std::unexpected(VimraError::from_arrow_error(invalid(fmt::format(
        "Centroids and vectors have different types: {} != {}", values.data_type()->to_string(),
        query.data_type()->to_string()))));
  }
  const bool bytes = t == arrow::TypeId::UInt8;
  const bool accepted = bytes ? distance_type == DistanceType::Hamming
                              : distance_type == DistanceType::L2 || distance_type == DistanceType::Dot;
  if (!accepted) {
    return std::unexpected(VimraError::from_arrow_error(
        invalid(fmt::format("KMeans::find_partitions: {} is not supported", linalg::to_string(distance_type)))));
  }
  // The first list may begin past the start of the child values when the centroid array is a
  // slice, so the window starts at that list's own offset.
  const int64_t first = centroids->value_offset(0);
  const int64_t count = static_cast<int64_t>(n * dim);
  const linalg::KernelTable& k = linalg::kernels();
  const bool l2 = distance_type == DistanceType::L2;
  std::vector<float> d(n);
  // Compares the query with one centroid at a time; centroid i occupies values i * dim up to (i +
  // 1) * dim.
  auto each = [&]<typename M>(auto&& pair) {
    auto c = visible<M>(values, first, count);
    auto q = visible<M>(query, 0, query.length());
    for (size_t i = 0; i < n; ++i) d[i] = pair(q.data(), c.data() + i * dim);
  };
  switch (t) {
    case arrow::TypeId::Float32: {
      auto c = visible<arrow::Float32Type>(values, first, count);
      auto q = visible<arrow::Float32Type>(query, 0, query.length());
      if (l2) {
        k.l2_batch_f32(q.data(), c.data(), dim, n, d.data());
      } else {
        k.dot_batch_f32(q.data(), dim, c.data(), dim, n, d.data());
      }
      break;
    }
    case arrow::TypeId::Float16:
      each.operator()<arrow::Float16Type>([&](const arrow::Half* q, const arrow::Half* c) {
        // A larger dot product means nearer, so it is subtracted from 1 to let both metrics rank
        // in ascending order: 0.8 becomes 0.2 and 0.3 becomes 0.7.
        return l2 ? k.l2_f16(q, dim, c, dim) : 1.0f - k.dot_f16(q, dim, c, dim);
      });
      break;
    case arrow::TypeId::Float64:
      each.operator()<arrow::Float64Type>([&](const double* q, const double* c) {
        return l2 ? k.l2_f64(q, dim, c, dim) : 1.0f - k.dot_f64(q, dim, c, dim);
      });
      break;
    // Only UInt8 reaches this branch, as the type check above let through just the four types, and
    // Hamming is the one distance accepted for it.
    default:
      each.operator()<arrow::UInt8Type>([&](const uint8_t* q, const uint8_t* c) { return k.hamming(q, dim, c, dim); });
      break;
  }
  // The minimum is taken in 64 bits before narrowing, so a huge nprobes means all partitions. Zero
  // gives two empty arrays.
  const size_t take = static_cast<size_t>(std::min<uint64_t>(nprobes, n));
  // Ties go to the lower partition, so a ranking is the same on every run: each partition
  // is ranked by one integer, its distance's total order key (sign bit flipped so that it
  // orders as unsigned) above its id. A partition count past 32 bits is no model's.
  std::span<const uint64_t> best;
  std::vector<uint64_t> ranked;
  bool any_nan = false;
  for (float x : d) any_nan = any_nan || std::isnan(x);
  if (!any_nan && take < n) {
    // The flat search's selection of the nearest, whose keys are these and whose order is
    // theirs; it leaves out only NaN, which a NaN of either sign ranks here (first or last),
    // so a model with a NaN distance keeps the partial sort. Sorting the head of all 1,024
    // keys for 32 took 3% of a one-thread IVF_PQ query (ann_search_bench nprobe 32 refine 4).
    thread_local std::vector<uint64_t> keys, spare;
    // The two scratch buffers belong to the thread, so their storage outlives this block while
    // best is read below, and later queries on the thread reuse it.
    best = hnsw_detail::nearest_candidates(d, take, false, 0.0f, 0.0f, keys, spare);
  } else {
    ranked.resize(n);
    for (size_t i = 0; i < n; ++i) {
      // The flip keeps signed order under unsigned comparison: key -1 (0xFFFFFFFF) becomes
      // 0x7FFFFFFF and key 0 becomes 0x80000000, so -1 still sorts first.
      const uint32_t key = static_cast<uint32_t>(total_order_key(d[i])) ^ 0x80000000u;
      ranked[i] = (static_cast<uint64_t>(key) << 32) | static_cast<uint32_t>(i);
    }
    // Only the first take entries end up sorted; the order of the rest is unspecified and they are
    // not read.
    std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(take), ranked.end());
    best = std::span<const uint64_t>(ranked.data(), take);
  }
  std::vector<uint32_t> order(take);
  std::vector<float> dist(take);
  for (size_t i = 0; i < take; ++i) {
    // The cast drops the distance half and keeps the id: 0xBF80000000000007 yields partition 7.
    // The distance is then looked up in d, so the caller gets the computed float and not one
    // rebuilt from its key.
    order[i] = static_cast<uint32_t>(best[i]);
    dist[i] = d[order[i]];
  }
  return NearestPartitions{arrow::UInt32Array::from_vector(std::move(order)),
                           arrow::Float32Array::from_vector(std::move(dist))};
}

// Counts the heap memory behind the model, not the struct itself. Vectors count by capacity, which
// is what they hold allocated, and centroids shared between models count once per context.
size_t IvfModel::deep_size_of_children(DeepSizeContext& ctx) const {
  size_t n = offsets.capacity() * sizeof(uint64_t) + lengths.capacity() * sizeof(uint32_t);
  if (centroids != nullptr && ctx.first_visit(centroids.get())) {
    n += sizeof(arrow::FixedSizeListArray) + static_cast<size_t>(centroids->memory_size());
  }
  return n;
}

// Centroids appear only as element type and shape, while offsets and lengths are printed in full,
// so the text grows with the number of partitions.
std::string IvfModel::debug_string() const {
  std::string c = centroids == nullptr
                      ? "None"
                      : fmt::format("Some(FixedSizeListArray<{}>[{} x {}])", centroids->values()->data_type()->to_string(),
                                    centroids->length(), centroids->value_length());
  return fmt::format("IvfModel {{ centroids: {}, offsets: [{}], lengths: [{}], loss: {} }}", c,
                     fmt::join(offsets, ", "), fmt::join(lengths, ", "),
                     loss ? fmt::format("Some({})", *loss) : std::string("None"));
}

Result<IvfModel> read_ivf_model(const datafile::FileReader& reader, IvfFile file) {
  const auto& meta = reader.metadata()->file_schema->metadata;
  auto it = meta.find("vimra:ivf");
  if (it == meta.end()) return std::unexpected(VimraError::index("vimra:ivf not found"));
  // The metadata value is the number of a global buffer, not a place in the file as in load.
  auto position = rt::parse_decimal<uint32_t>(it->second);
  if (!position) {
    const char* what = file == IvfFile::Index ? "position" : "metadata";
    return std::unexpected(
        VimraError::index(fmt::format("Failed to decode IVF {}: {}", what, rt::to_string(position.error()))));
  }
  VIMRA_ASSIGN_OR_RETURN(objstore::Bytes bytes, reader.read_global_buffer(*position));
  // The span only views bytes, which therefore has to stay alive until decoding is done.
  auto proto = VIMRA_TRY(io::decode_record<Ivf>(std::span<const uint8_t>(bytes.data(), bytes.size())));
  return IvfModel::try_from_proto(std::move(proto));
}

}  // namespace vimra::index

namespace vimra::index {

// The single value is an integer, so formatting by hand needs no JSON escaping.
std::string IvfMetadata::to_json() const { return fmt::format(R"({{"pb_position":{}}})", pb_position); }

json::Result<IvfMetadata> IvfMetadata::from_json(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  auto rec = VIMRA_TRY(json::to_record(doc.root(), "struct IvfMetadata", {"pb_position"}));
  auto pos = VIMRA_TRY(json::to_u64(*rec[0]));
  // Runs after the value has been extracted, and its error fails the whole parse even though pos
  // was read.
  VIMRA_TRY(doc.finish());
  return IvfMetadata{pos};
}

Result<IvfModel> IvfModel::load(const datafile::v1::LegacyFileReader& reader) {
  const auto& meta = reader.schema().metadata;
  auto it = meta.find(datafile::kIvfMetadataKey);
  if (it == meta.end()) {
    return std::unexpected(VimraError::index(fmt::format("{} not found during search", datafile::kIvfMetadataKey)));
  }
  auto md = IvfMetadata::from_json(it->second);
  // error text kept as a display: metadata the JSON reader refuses is Index with the reader's text
  if (!md) return std::unexpected(VimraError::index("Failed to parse IVF metadata: " + md.error().to_string()));
  VIMRA_ASSIGN_OR_RETURN(Ivf proto, io::read_message<Ivf>(*reader.object_reader(), md->pb_position));
  return try_from_proto(std::move(proto));
}

// The record goes out first because its position is known only once it is written. If conversion
// or writing fails, the metadata key is not added, so it never names a record that was not
// written.
Status IvfModel::write(datafile::v1::FileWriter& writer) const {
  VIMRA_ASSIGN_OR_RETURN(Ivf proto, to_proto());
  VIMRA_ASSIGN_OR_RETURN(uint64_t position, io::write_protobuf(writer.object_writer(), proto));
  writer.add_metadata(datafile::kIvfMetadataKey, IvfMetadata{position}.to_json());
  return {};
}

}  // namespace vimra::index
