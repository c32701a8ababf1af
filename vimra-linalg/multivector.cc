/*
 * Settles types and metric once, then runs one scoring loop over plain spans. multivector_distance
 * checks list shape, query type, list size and metric, and its switch picks an instance of typed;
 * that compares the item type, cuts the child to its visible start and hands score_rows a distance
 * lambda. Refusals are returned as error values before a row is scored, so score_rows relies on a
 * nonzero dim and matching element types.
 */
#include "vimra-linalg/multivector.h"

#include <bit>
#include <cmath>
#include <limits>
#include <span>

#include "vimra-linalg/kernels.h"

namespace vimra::linalg {

namespace {

// IEEE total order as a signed integer key.
int32_t total_key(float f) {
  // The shift gives all ones for a negative value, so its lower 31 bits flip and larger magnitudes
  // sort lower: -0 becomes -1, just under +0 at 0, and a positive NaN sorts above infinity.
  int32_t b = std::bit_cast<int32_t>(f);
  return b ^ ((b >> 31) & 0x7FFFFFFF);
}

arrow::Error invalid(std::string m) { return arrow::Error::invalid_argument(std::move(m)); }

template <typename T, typename Dist>
std::vector<float> score_rows(std::span<const T> q, std::span<const T> items, size_t dim,
                              const arrow::ListArray& vectors, Dist dist) {
  // Whole query vectors only: 5 values at dim 2 give 2, and a query shorter than dim gives 0,
  // which leaves sum at -0 and scores non-null rows 1.
  const size_t nq = q.size() / dim;
  std::vector<float> out(static_cast<size_t>(vectors.length()));
  for (int64_t i = 0; i < vectors.length(); ++i) {
    const size_t first = static_cast<size_t>(vectors.value_offset(i));
    const size_t count = static_cast<size_t>(vectors.value_length(i));
    // An empty row has no best match to add, so it gets NaN like a null one, unless there is no
    // query vector to match.
    if (vectors.is_null(i) || (count == 0 && nq > 0)) {
      out[static_cast<size_t>(i)] = std::numeric_limits<float>::quiet_NaN();
      continue;
    }
    float sum = -0.0f;
    for (size_t j = 0; j < nq; ++j) {
      std::span<const T> qv = q.subspan(j * dim, dim);
      float best = 0;
      for (size_t v = 0; v < count; ++v) {
        float s = 1.0f - dist(qv, items.subspan((first + v) * dim, dim));
        // The first item is taken whatever its value, so the starting 0 never beats negative
        // similarities. The total order gives NaN a place too, where a plain >= would be false for
        // it.
        if (v == 0 || total_key(s) >= total_key(best)) best = s;
      }
      sum = sum + best;
    }
    out[static_cast<size_t>(i)] = 1.0f - sum;
  }
  return out;
}

template <typename M>
arrow::Result<std::vector<float>> typed(const arrow::Array& query, const arrow::ListArray& vectors,
                                        const arrow::FixedSizeListArray& items, size_t dim, DistanceType dt) {
  using T = typename M::Native;
  if (items.values()->type_id() != M::kId) {
    return std::unexpected(invalid("multivector items of type " + items.values()->data_type()->to_string() +
                                   " do not match a query of type " + query.data_type()->to_string()));
  }
  auto q = arrow::as<arrow::PrimitiveArray<M>>(query).values();
  // Row offsets count from the first visible item but the child values do not: an items offset of
  // 3 at dim 2 skips 6 values.
  auto all = arrow::as<arrow::PrimitiveArray<M>>(*items.values()).values().subspan(
      static_cast<size_t>(items.offset()) * dim);
  if constexpr (std::is_same_v<T, uint8_t>) {
    return score_rows<T>(q, all, dim, vectors, [](auto a, auto b) { return hamming(a, b); });
  } else {
    switch (dt) {
      case DistanceType::L2: return score_rows<T>(q, all, dim, vectors, [](auto a, auto b) { return l2(a, b); });
      case DistanceType::Cosine:
        return score_rows<T>(q, all, dim, vectors, [](auto a, auto b) { return cosine_distance(a, b); });
      case DistanceType::Dot:
        return score_rows<T>(q, all, dim, vectors, [](auto a, auto b) { return dot_distance(a, b); });
      case DistanceType::Hamming: break;
    }
    return std::unexpected(invalid("hamming distance needs a UInt8 query, got " + query.data_type()->to_string()));
  }
}

}  // namespace

arrow::Result<std::vector<float>> multivector_distance(const arrow::Array& query, const arrow::ListArray& vectors,
                                                       DistanceType distance_type) {
  const auto& item_type = *vectors.value_field()->data_type();
  if (item_type.id() != arrow::TypeId::FixedSizeList) {
    return std::unexpected(invalid("vectors must be a list of fixed size list"));
  }
  const auto id = query.type_id();
  if (id != arrow::TypeId::UInt8 && id != arrow::TypeId::Float16 && id != arrow::TypeId::Float32 &&
      id != arrow::TypeId::Float64) {
    return std::unexpected(invalid("query must be a float array or binary array"));
  }
  const auto& items = arrow::as<arrow::FixedSizeListArray>(*vectors.values());
  const size_t dim = static_cast<size_t>(items.value_length());
  if (dim == 0) return std::unexpected(invalid("multivector items have a list size of 0"));
  const bool bytes = id == arrow::TypeId::UInt8;
  // Both sides must agree: UInt8 with L2 and Float32 with Hamming are each refused.
  if (bytes != (distance_type == DistanceType::Hamming)) {
    return std::unexpected(invalid("distance type " + std::string(to_string(distance_type)) +
                                   " does not apply to a query of type " + query.data_type()->to_string()));
  }
  switch (id) {
    case arrow::TypeId::UInt8: return typed<arrow::UInt8Type>(query, vectors, items, dim, distance_type);
    case arrow::TypeId::Float16: return typed<arrow::Float16Type>(query, vectors, items, dim, distance_type);
    case arrow::TypeId::Float32: return typed<arrow::Float32Type>(query, vectors, items, dim, distance_type);
    default: return typed<arrow::Float64Type>(query, vectors, items, dim, distance_type);
  }
}

}  // namespace vimra::linalg
