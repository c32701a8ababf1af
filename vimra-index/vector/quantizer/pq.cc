/*
 * Splits each float vector into equal sub-vectors, trains one set of 2^num_bits centroids per
 * sub-vector, and replaces each sub-vector by the index of its nearest centroid. Training,
 * encoding and distance lookup share one flat codebook layout: all k centroids of sub-vector 0,
 * then those of sub-vector 1, and so on, s = dimension / m values each. The public entry points
 * check shapes and types, then pick a template instance by element type; the templates cast
 * without checking again. Metadata carries the codebook either as a shared array or as tensor
 * bytes, and from_metadata turns either one back into a quantizer.
 */
#include "vimra-index/vector/quantizer/pq.h"

#include <limits>
#include <type_traits>

#include <fmt/format.h>

#include "platform/json/value.h"
#include "vimra-core/arrow_error.h"
#include "vimra-index/vector/storage/pq_storage.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-linalg/kernels.h"

namespace vimra::index {

namespace {

using arrow::Half;

bool is_float(const arrow::DataType& t) { return t.is_floating(); }

// Visible flat values of a list array (the list's offset applied).
arrow::ArrayRef visible(const arrow::FixedSizeListArray& a) {
  // A list that starts at row 2 and shows 3 rows of 4 values gives the 12 values from position 8.
  // Without the slice, a sliced input would be read from the start of its parent's buffer.
  return a.values()->slice(a.value_offset(0), a.length() * a.value_length());
}

// Runs an independent k-means over each of the m column blocks and joins the results. The caller
// has checked that m divides dim and that `initial`, if given, holds k * dim values of the same
// type; null means no initial centroids.
template <typename M>
Result<std::vector<typename M::Native>> train_sub_vectors(const PQBuildParams& params, std::span<const typename M::Native> flat,
                                                         size_t rows, size_t dim, size_t m, uint64_t k,
                                                         DistanceType dt, const arrow::Array* initial) {
  using T = typename M::Native;
  const size_t s = dim / m;
  std::vector<T> codebook;
  codebook.reserve(k * dim);
  // One scratch buffer serves all m passes. Each pass overwrites all of it, so nothing from the
  // previous sub-vector remains.
  std::vector<T> sub(rows * s);
  for (size_t i = 0; i < m; ++i) {
    for (size_t r = 0; r < rows; ++r) {
      // Gathers block i of each row into contiguous s-value vectors. With dim 8 and m 4, s is 2,
      // so for i = 1 row 3 is copied from flat position 26 to sub position 6.
      std::copy_n(flat.data() + r * dim + i * s, s, sub.data() + r * s);
    }
    std::shared_ptr<const arrow::FixedSizeListArray> init;
    if (initial != nullptr) {
      // Initial centroids use the same layout as the finished codebook, so an earlier codebook can
      // be fed back in. With k 256 and s 2, sub-vector 1 takes values 512 to 1023.
      auto block = initial->slice(static_cast<int64_t>(i * s * k), static_cast<int64_t>(s * k));
      init = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(block, static_cast<int32_t>(s)));
    }
    // `sub` is passed without a move because the next pass writes into it again. A failure in one
    // sub-vector ends the whole training, and the blocks collected so far are dropped.
    auto centroids = VIMRA_TRY(train_kmeans(arrow::PrimitiveArray<M>::from_vector(sub), init, s, k,
                                  static_cast<uint32_t>(params.max_iters), params.kmeans_redos, dt, params.sample_rate,
                                  params.generators));
    auto values = arrow::as<arrow::PrimitiveArray<M>>(*centroids).values();
    // Appending in sub-vector order is what puts block i at i * k * s, the position encode
    // computes. Training the blocks in another order would need explicit placement here.
    codebook.insert(codebook.end(), values.begin(), values.end());
  }
  return codebook;
}

// Produces the codes row after row, per_row bytes each. It relies on transform having checked that
// num_bits is 4 or 8, that m divides the dimension and is even for 4 bits, and that the codebook
// has the full size and the same element type.
template <typename M>
Result<std::vector<uint8_t>> encode(const ProductQuantizer& pq, const arrow::Array& flat_values,
                                    const arrow::Array& codebook) {
  using T = typename M::Native;
  const size_t dim = pq.dimension, m = pq.num_sub_vectors, s = dim / m;
  const size_t k = size_t{1} << pq.num_bits;
  auto flat = arrow::as<arrow::PrimitiveArray<M>>(flat_values).values();
  auto book = arrow::as<arrow::PrimitiveArray<M>>(codebook).values();
  const size_t rows = flat.size() / dim;
  // Two 4-bit codes share a byte, so 16 sub-vectors take 8 bytes at 4 bits and 16 bytes at 8 bits.
  const size_t per_row = pq.num_bits == 4 ? m / 2 : m;
  std::vector<uint8_t> out;
  out.reserve(rows * per_row);
  std::vector<uint8_t> codes(m);
  if constexpr (std::is_same_v<T, float>) {
    // Single precision scores a sub-vector's centroids with one batch kernel call and takes
    // the first strictly smallest score, as compute_partition does, without its per-call
    // checks (transform has made them once) and result wrapping.
    const linalg::KernelTable& kt = linalg::kernels();
    const bool l2 = pq.distance_type == DistanceType::L2;
    std::vector<float> scores(k);
    for (size_t r = 0; r < rows; ++r) {
      for (size_t i = 0; i < m; ++i) {
        const float* v = flat.data() + r * dim + i * s;
        // Start of the k centroids that belong to sub-vector i; centroid j lies s * j values
        // further on.
        const float* cents = book.data() + i * k * s;
        if (l2) {
          kt.l2_batch_f32(v, cents, s, k, scores.data());
        } else {
          kt.dot_batch_f32(v, s, cents, s, k, scores.data());
        }
        uint32_t best = kNoCentroid;
        // Starting at infinity with a strict comparison means NaN and positive infinity never win
        // and a tie keeps the lower index: scores 3, 1, 1, NaN choose centroid 1.
        float best_d = std::numeric_limits<float>::infinity();
        for (size_t j = 0; j < k; ++j) {
          if (scores[j] < best_d) {
            best_d = scores[j];
            best = static_cast<uint32_t>(j);
          }
        }
        // This has to come before the narrowing below: kNoCentroid cut to a byte is 255, which at
        // 8 bits is a valid centroid index and would pass unnoticed.
        if (best == kNoCentroid) {
          return std::unexpected(VimraError::index(
              fmt::format("PQ: sub-vector {} of row {} has no nearest centroid", i, r)));
        }
        // The cast loses nothing, as k is at most 256 and the largest index is 255.
        codes[i] = static_cast<uint8_t>(best);
      }
      if (pq.num_bits == 4) {
        // The even sub-vector goes into the low four bits and the odd one into the high four:
        // codes 3 and 10 give 3 | 160 = 163.
        for (size_t j = 0; j < m / 2; ++j) out.push_back(static_cast<uint8_t>(codes[2 * j] | (codes[2 * j + 1] << 4)));
      } else {
        out.insert(out.end(), codes.begin(), codes.end());
      }
    }
    // The float path ends here; the loop below does the work for Float16 and Float64.
    return out;
  }
  for (size_t r = 0; r < rows; ++r) {
    for (size_t i = 0; i < m; ++i) {
      // The spans carry the sizes: the s-value vector span sets the dimension, and the k * s
      // codebook span limits the search to this sub-vector's own centroids.
      auto c = KMeans::compute_partition<T>(book.subspan(i * k * s, k * s), flat.subspan(r * dim + i * s, s),
                                            pq.distance_type);
      // error text kept as a display: an Arrow refusal of the distance is Index with its text
      if (!c) return std::unexpected(VimraError::index(c.error().message()));
      // Two layers are unwrapped: the outer result reports a refused call, while an empty optional
      // inside a successful one means that no centroid had a usable distance.
      if (!*c) {
        return std::unexpected(VimraError::index(
            fmt::format("PQ: sub-vector {} of row {} has no nearest centroid", i, r)));
      }
      codes[i] = static_cast<uint8_t>(**c);
    }
    if (pq.num_bits == 4) {
      // The packing must stay identical to the single precision branch, since the stored bytes do
      // not tell which branch wrote them.
      for (size_t j = 0; j < m / 2; ++j) out.push_back(static_cast<uint8_t>(codes[2 * j] | (codes[2 * j + 1] << 4)));
    } else {
      out.insert(out.end(), codes.begin(), codes.end());
    }
  }
  return out;
}

template <typename M>
arrow::ArrayRef to_array(std::vector<typename M::Native> v) {
  return arrow::PrimitiveArray<M>::from_vector(std::move(v));
}

}  // namespace

// With a codebook already set nothing is trained: the vectors only supply the dimension and the
// given values become the quantizer's codebook. Without one, the vectors are trained on with L2.
// Both ways yield an L2 quantizer.
Result<ProductQuantizer> PQBuildParams::build(const arrow::ArrayRef& vectors) const {
  if (vectors->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index(
        "PQ builder: input is not a FixedSizeList: " + vectors->data_type()->to_string()));
  }
  if (vectors->null_count() > 0) return std::unexpected(VimraError::index("PQ builder: input holds null vectors"));
  const auto& list = arrow::as<arrow::FixedSizeListArray>(*vectors);
  if (codebook == nullptr) return ProductQuantizer::build(*this, vectors, DistanceType::L2);
  auto wrapped = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(codebook, list.value_length()));
  ProductQuantizer pq;
  pq.num_sub_vectors = num_sub_vectors;
  pq.num_bits = static_cast<uint32_t>(num_bits);
  pq.dimension = static_cast<uint64_t>(list.value_length());
  pq.codebook = wrapped;
  pq.distance_type = DistanceType::L2;
  return pq;
}

// Here a codebook in the parameters is a starting point for training, not the result as in
// PQBuildParams::build. The checks run first, so training starts only with enough rows, a float
// element type and a dimension that m divides.
Result<ProductQuantizer> ProductQuantizer::build(const PQBuildParams& params, const arrow::ArrayRef& vectors,
                                                 DistanceType distance_type) {
  if (vectors->type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index(
        "PQ builder: input is not a FixedSizeList: " + vectors->data_type()->to_string()));
  }
  // Flattening keeps the value slots behind null rows and drops the validity, so null vectors
  // would otherwise be trained on as if they were data.
  if (vectors->null_count() > 0) return std::unexpected(VimraError::index("PQ builder: input holds null vectors"));
  const auto& list = arrow::as<arrow::FixedSizeListArray>(*vectors);
  // 2^num_bits past 63 bits cannot be formed (an undefined shift); no row count reaches it.
  if (params.num_bits >= 64) {
    return std::unexpected(VimraError::index(
        fmt::format("ProductQuantization: num_bits {} not supported", params.num_bits)));
  }
  // 8 bits give 256 centroids per sub-vector, 4 bits give 16.
  const uint64_t k = uint64_t{1} << params.num_bits;
  const uint64_t rows = static_cast<uint64_t>(list.length());
  // Besides giving k-means enough rows, this bounds k by the row count, so the codebook of k * dim
  // values is never larger than the input itself.
  if (rows < k) {
    return std::unexpected(
        VimraError::index(fmt::format("Not enough rows to train PQ. Requires {} rows but only {} available", k, rows)));
  }
  const auto& elem = *list.value_field()->data_type();
  if (!is_float(elem)) {
    return std::unexpected(VimraError::index("PQ builder: unsupported data type: " + elem.to_string()));
  }
  if (distance_type == DistanceType::Cosine) {
    return std::unexpected(VimraError::index("PQ code does not support cosine"));
  }
  const uint64_t dim = static_cast<uint64_t>(list.value_length());
  const uint64_t m = params.num_sub_vectors;
  // The zero test on m must stay ahead of the remainder, which would otherwise divide by zero. A
  // dimension of 10 with 4 sub-vectors is refused, as 2 values would be left over.
  if (m == 0 || dim == 0 || dim % m != 0) {
    return std::unexpected(VimraError::invalid_input(
        fmt::format("num_sub_vectors must divide vector dimension {}, but got {}", dim, m)));
  }
  const arrow::Array* initial = nullptr;
  arrow::ArrayRef initial_values;
  if (params.codebook != nullptr) {
    // Both a flat array and a list array are accepted. The list form is how a quantizer holds its
    // own codebook, which lets retrain pass it straight in.
    initial_values = params.codebook->type_id() == arrow::TypeId::FixedSizeList
                         ? visible(arrow::as<arrow::FixedSizeListArray>(*params.codebook))
                         : params.codebook;
    // The slices taken per sub-vector and the typed casts depend on this match. At 8 bits and
    // dimension 128 the codebook must hold 256 * 128 = 32768 values.
    if (initial_values->type_id() != elem.id() || static_cast<uint64_t>(initial_values->length()) != k * dim) {
      return std::unexpected(VimraError::index(
          fmt::format("PQ builder: codebook must hold {} x {} values of {}, got {} of {}",
                                                     k, dim, elem.to_string(), initial_values->length(),
                                                     initial_values->data_type()->to_string())));
    }
    // A borrowed pointer; initial_values owns the array and stays in scope until training has
    // finished.
    initial = initial_values.get();
  }
  arrow::ArrayRef flat = visible(list);
  arrow::ArrayRef book;
  // Sets `book` only when training succeeds, so `book` must not be read before the status has been
  // checked.
  auto train = [&]<typename M>() -> Status {
    auto cb = VIMRA_TRY(train_sub_vectors<M>(params, arrow::as<arrow::PrimitiveArray<M>>(*flat).values(), rows, dim, m, k,
                                   distance_type, initial));
    book = to_array<M>(std::move(cb));
    return {};
  };
  Status st;
  switch (elem.id()) {
    case arrow::TypeId::Float16: st = train.operator()<arrow::Float16Type>(); break;
    case arrow::TypeId::Float32: st = train.operator()<arrow::Float32Type>(); break;
    default: st = train.operator()<arrow::Float64Type>(); break;
  }
  VIMRA_TRY(std::move(st));
  // The list width is the full dimension, giving k lists, but a list is not one centroid. With
  // dimension 4, m 2 and s 2, list 0 holds centroids 0 and 1 of sub-vector 0.
  auto wrapped = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(book, static_cast<int32_t>(dim)));
  ProductQuantizer pq;
  pq.num_sub_vectors = m;
  pq.num_bits = static_cast<uint32_t>(params.num_bits);
  pq.dimension = dim;
  pq.codebook = wrapped;
  pq.distance_type = distance_type;
  return pq;
}

// Trains again on new vectors with the current centroids as the start, keeping the bit width, the
// sub-vector count and the distance type. A quantizer without a codebook trains with no initial
// centroids.
Status ProductQuantizer::retrain(const arrow::ArrayRef& vectors, GeneratorSource generators) {
  PQBuildParams params;
  params.num_sub_vectors = num_sub_vectors;
  params.num_bits = num_bits;
  params.codebook = codebook;
  params.max_iters = 50;
  params.kmeans_redos = 1;
  // Caps the training rows at k * 256 per sub-vector: 65536 rows at 8 bits, 4096 at 4 bits.
  params.sample_rate = 256;
  params.generators = std::move(generators);
  // The new quantizer is built aside and moved in only on success, so a failed retrain leaves this
  // one as it was.
  auto next = VIMRA_TRY(build(params, vectors, distance_type));
  *this = std::move(next);
  return {};
}

// Encodes each vector into one fixed-size list of code bytes. The checks come first and in an
// order that matters: the bit width is settled before it is used as a shift, and zero sizes are
// ruled out before the remainder.
Result<std::shared_ptr<const arrow::FixedSizeListArray>> ProductQuantizer::transform(const arrow::Array& vectors) const {
  if (vectors.type_id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(VimraError::index("Expect to be a FixedSizeList<float> vector array, got: " +
                                             vectors.data_type()->to_string() + " array"));
  }
  const auto& list = arrow::as<arrow::FixedSizeListArray>(vectors);
  const auto& elem = *list.value_field()->data_type();
  if (!is_float(elem)) return std::unexpected(VimraError::index("unsupported data type: " + elem.to_string()));
  if (num_bits != 4 && num_bits != 8) {
    return std::unexpected(VimraError::index(fmt::format("ProductQuantization: num_bits {} not supported", num_bits)));
  }
  // Packing walks m / 2 pairs, so with an odd count the last sub-vector's code would be dropped.
  if (num_bits == 4 && num_sub_vectors % 2 != 0) {
    return std::unexpected(VimraError::index(
        fmt::format("PQ: num_sub_vectors must be divisible by 2 for num_bits=4, but got {}", num_sub_vectors)));
  }
  if (distance_type != DistanceType::L2 && distance_type != DistanceType::Dot) {
    return std::unexpected(VimraError::index(
        fmt::format("PQ code does not support {}", linalg::to_string(distance_type))));
  }
  if (num_sub_vectors == 0 || dimension == 0 || dimension % num_sub_vectors != 0) {
    return std::unexpected(VimraError::index(fmt::format("PQ: num_sub_vectors {} must divide the dimension {}",
                                                         num_sub_vectors, dimension)));
  }
  if (vectors.null_count() > 0) return std::unexpected(VimraError::index("PQ: vectors hold nulls"));
  arrow::ArrayRef book = codebook ? visible(*codebook) : nullptr;
  const uint64_t want = (uint64_t{1} << num_bits) * dimension;
  // The null test comes first because the other two read through the pointer. The element types
  // must agree since encode casts vectors and codebook to the same array type.
  if (book == nullptr || book->type_id() != elem.id() || static_cast<uint64_t>(book->length()) != want) {
    return std::unexpected(VimraError::index(fmt::format(
        "PQ: the codebook must hold {} values of {}, got {} of {}", want, elem.to_string(),
        book ? book->length() : 0, book ? book->data_type()->to_string() : std::string("nothing"))));
  }
  arrow::ArrayRef flat = visible(list);
  // A placeholder that each branch of the switch overwrites.
  Result<std::vector<uint8_t>> codes = std::unexpected(VimraError::internal(""));
  switch (elem.id()) {
    case arrow::TypeId::Float16: codes = encode<arrow::Float16Type>(*this, *flat, *book); break;
    case arrow::TypeId::Float32: codes = encode<arrow::Float32Type>(*this, *flat, *book); break;
    default: codes = encode<arrow::Float64Type>(*this, *flat, *book); break;
  }
  auto bytes = VIMRA_TRY(std::move(codes));
  return VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(std::move(bytes)),
                                                                static_cast<int32_t>(num_bits == 4 ? num_sub_vectors / 2
                                                                                                   : num_sub_vectors)));
}

// Describes the column that transform fills, and its width must match: 16 sub-vectors at 4 bits
// give 16 * 4 / 8 = 8 bytes. Items and column are both nullable.
arrow::FieldRef ProductQuantizer::field(uint64_t num_sub_vectors, uint32_t num_bits) {
  return arrow::field("__pq_code",
                      arrow::fixed_size_list(arrow::field("item", arrow::uint8(), true),
                                             static_cast<int32_t>(num_sub_vectors * num_bits / 8)),
                      true);
}

// The codebook array is attached by shared pointer and the tensor bytes are left unset;
// extra_metadata encodes them when they are to be stored. Without args, the position and the
// transposed flag keep their defaults.
ProductQuantizationMetadata ProductQuantizer::metadata(const std::optional<QuantizationMetadata>& args) const {
  ProductQuantizationMetadata md;
  if (args) {
    // Arguments may be left out entirely, but once given they must include the position.
    VIMRA_CHECK(args->codebook_position.has_value(), "codebook position should be set");
    md.codebook_position = *args->codebook_position;
    md.transposed = args->transposed;
  }
  md.nbits = num_bits;
  md.num_sub_vectors = num_sub_vectors;
  md.dimension = dimension;
  md.codebook = codebook;
  return md;
}

// An attached codebook is shared as it is and takes precedence; the tensor bytes are decoded only
// when there is none.
Result<ProductQuantizer> ProductQuantizer::from_metadata(const ProductQuantizationMetadata& metadata,
                                                        DistanceType distance_type) {
  ProductQuantizer pq;
  if (metadata.codebook != nullptr) {
    pq.codebook = metadata.codebook;
  } else {
    VIMRA_ASSIGN_OR_RETURN(Tensor t, decode_tensor(metadata.codebook_tensor));
    VIMRA_ASSIGN_OR_RETURN(pq.codebook, tensor_to_fixed_size_list(t));
  }
  // Training and encoding both refuse cosine, so a cosine index works with an L2 quantizer. For
  // vectors of unit length, L2 ranks neighbours in the same order as cosine.
  pq.distance_type = distance_type == DistanceType::Cosine ? DistanceType::L2 : distance_type;
  pq.num_sub_vectors = metadata.num_sub_vectors;
  pq.dimension = metadata.dimension;
  pq.num_bits = metadata.nbits;
  return pq;
}

// Encodes the codebook as tensor bytes, which parse_buffer reads back. A successful result always
// holds a value; a missing codebook is an error rather than an empty optional.
Result<std::optional<std::vector<uint8_t>>> ProductQuantizationMetadata::extra_metadata() const {
  if (codebook == nullptr) return std::unexpected(VimraError::index("PQ metadata holds no codebook to store"));
  VIMRA_ASSIGN_OR_RETURN(Tensor t, fixed_size_list_to_tensor(*codebook));
  return std::optional<std::vector<uint8_t>>(encode_tensor(t));
}

// Restores the codebook alone; the sizes, bit width and position have to come from the JSON.
Status ProductQuantizationMetadata::parse_buffer(std::span<const uint8_t> bytes) {
  VIMRA_ASSIGN_OR_RETURN(Tensor t, decode_tensor(bytes));
  VIMRA_ASSIGN_OR_RETURN(codebook, tensor_to_fixed_size_list(t));
  return {};
}

// ---- metadata JSON ----

namespace {

// Values as a JSON array of numbers, in order.
template <typename Values>
std::string json_number_array(const Values& values) {
  std::string text = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) text += ',';
    // Byte values are promoted to int here, so 7 is written as the digit 7 and not as a control
    // character. An empty input gives [].
    text += std::to_string(values[i]);
  }
  text += ']';
  return text;
}

}  // namespace

// Writes codebook_tensor, not the codebook array, so metadata that holds only the array gets an
// empty list here. Doubled braces are fmt's escape for literal ones.
std::string ProductQuantizationMetadata::to_json() const {
  const std::string tensor = json_number_array(codebook_tensor);
  return fmt::format(
      R"({{"codebook_position":{},"nbits":{},"num_sub_vectors":{},"dimension":{},"codebook_tensor":{},"transposed":{}}})",
      codebook_position, nbits, num_sub_vectors, dimension, tensor, transposed ? "true" : "false");
}

// Same content as to_json with the keys in alphabetical order. The arguments are matched by
// position, so a key and its argument have to move together.
std::string ProductQuantizationMetadata::to_json_sorted() const {
  const std::string tensor = json_number_array(codebook_tensor);
  return fmt::format(
      R"({{"codebook_position":{},"codebook_tensor":{},"dimension":{},"nbits":{},"num_sub_vectors":{},"transposed":{}}})",
      codebook_position, tensor, dimension, nbits, num_sub_vectors, transposed ? "true" : "false");
}

json::Result<ProductQuantizationMetadata> ProductQuantizationMetadata::parse(std::string_view text) {
  auto doc = VIMRA_TRY(json::Document::parse(text));
  // The values are read by index below, in the order of this name list: rec[4] is codebook_tensor.
  // Changing the list means changing the indices too.
  auto rec = VIMRA_TRY(json::to_record(doc.root(), "struct ProductQuantizationMetadata",
                             {"codebook_position", "nbits", "num_sub_vectors", "dimension", "codebook_tensor",
                              "transposed"}));
  ProductQuantizationMetadata md;
  auto pos = VIMRA_TRY(json::to_u64(*rec[0]));
  // The upper limit makes the later narrowing to 32 bits lossless.
  auto nbits = VIMRA_TRY(json::to_u64_at_most(*rec[1], UINT32_MAX, "u32"));
  auto m = VIMRA_TRY(json::to_u64(*rec[2]));
  auto dim = VIMRA_TRY(json::to_u64(*rec[3]));
  auto bytes = VIMRA_TRY(json::to_array(*rec[4]));
  for (const json::Value& b : *bytes) {
    // A value such as 256 is an error here instead of wrapping to 0 in the cast.
    auto v = VIMRA_TRY(json::to_u64_at_most(b, 255, "u8"));
    md.codebook_tensor.push_back(static_cast<uint8_t>(v));
  }
  const json::Value& t = *rec[5];
  if (t.kind() != json::Kind::Bool) return std::unexpected(json::invalid_type(t, "a boolean"));
  VIMRA_TRY(doc.finish());
  md.codebook_position = pos;
  md.nbits = static_cast<uint32_t>(nbits);
  md.num_sub_vectors = m;
  md.dimension = dim;
  md.transposed = t.boolean();
  return md;
}

// Wraps parse for callers that use the library's own error type; the message quotes the whole
// input in place of the parser's reason.
Result<ProductQuantizationMetadata> ProductQuantizationMetadata::from_json(std::string_view text) {
  auto md = parse(text);
  if (!md) return std::unexpected(VimraError::index("Failed to parse PQ metadata: " + std::string(text)));
  return *std::move(md);
}

namespace {

// Scores encoded vectors against one raw query, with both checked against the quantizer's sizes
// first. ArrowT must be the query's element type, which l2_distances ensures through its switch.
template <typename ArrowT>
Result<std::shared_ptr<const arrow::Float32Array>> l2_distances_of(const ProductQuantizer& pq, const arrow::Array& query,
                                                                  std::span<const uint8_t> codes) {
  using T = typename ArrowT::Native;
  if (pq.codebook == nullptr) return std::unexpected(VimraError::index("the product quantizer has no codebook"));
  const arrow::Array& book = *pq.codebook->values();
  // Equal types are what make the unchecked cast of the codebook below valid.
  if (!book.data_type()->equals(*query.data_type())) {
    return std::unexpected(VimraError::index(fmt::format("the codebook holds {} values but the query is {}",
                                                         book.data_type()->to_string(), query.data_type()->to_string())));
  }
  const uint64_t m = pq.num_sub_vectors;
  // Any width other than 4 gets 256 here, but the next condition rejects everything except 4 and 8
  // before the number matters.
  const uint64_t centroids = pq.num_bits == 4 ? 16 : 256;
  if ((pq.num_bits != 4 && pq.num_bits != 8) || m == 0 || pq.dimension % m != 0 ||
      static_cast<uint64_t>(query.length()) != pq.dimension ||
      static_cast<uint64_t>(book.length()) < centroids * pq.dimension) {
    return std::unexpected(VimraError::index(fmt::format(
        "a query of {} values over a product quantizer of dimension {}, {} sub-vectors, {} bits and {} codebook values",
        query.length(), pq.dimension, m, pq.num_bits, book.length())));
  }
  const auto& q = static_cast<const arrow::PrimitiveArray<ArrowT>&>(query);
  const auto& b = static_cast<const arrow::PrimitiveArray<ArrowT>&>(book);
  std::span<const T> qv = q.values();
  std::span<const T> bv = b.values();
  // The query and the codebook are used once, to build the table; the codes are then scored from
  // the table alone, so the cost per encoded vector does not depend on the dimension, only on m.
  const std::vector<float> table = build_l2_distance_table<T>(bv, pq.num_bits, m, qv);
  return arrow::Float32Array::from_vector(compute_pq_distances(table, pq.num_bits, m, codes, 100));
}

}  // namespace

// The query's element type picks the instance, and a codebook of another type is an error rather
// than a conversion. The result is L2 whatever distance_type says, as that field is not consulted.
Result<std::shared_ptr<const arrow::Float32Array>> ProductQuantizer::l2_distances(const arrow::Array& query,
                                                                                  std::span<const uint8_t> codes) const {
  switch (query.data_type()->id()) {
    case arrow::TypeId::Float16:
      return l2_distances_of<arrow::Float16Type>(*this, query, codes);
    case arrow::TypeId::Float32:
      return l2_distances_of<arrow::Float32Type>(*this, query, codes);
    case arrow::TypeId::Float64:
      return l2_distances_of<arrow::Float64Type>(*this, query, codes);
    default:
      return std::unexpected(VimraError::index(fmt::format("unsupported data type: {}", query.data_type()->to_string())));
  }
}

}  // namespace vimra::index
