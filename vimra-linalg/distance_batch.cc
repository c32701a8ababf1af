/*
 * Computes distances between a query and the rows of a fixed-size list, with separate paths for
 * floating-point and byte comparison. The L2, dot and cosine entry points go through float_batch,
 * which picks the element type, and typed, which checks shapes and runs the kernels. Hamming works
 * over flat bytes and allows a query length other than the list size. Both paths end in finish,
 * which attaches the list's nulls, except when Hamming yields a different number of distances than
 * rows.
 */
#include "vimra-linalg/distance_batch.h"

#include <string>

#include "platform/rt/try.h"
#include "vimra-arrow/vector_ops.h"
#include "vimra-linalg/kernels.h"

namespace vimra::linalg {

namespace {

// Not interchangeable by cast with DistanceType: there cosine is 1 and dot is 2, here dot is 1 and
// cosine is 2.
enum class Op { L2, Dot, Cosine };

arrow::Error unsupported(Op op, const arrow::DataType& t) {
  switch (op) {
    case Op::L2: return arrow::Error::compute("Unsupported data type: " + t.to_string());
    case Op::Dot: return arrow::Error::invalid_argument("Unsupported data type: " + t.to_string());
    case Op::Cosine: break;
  }
  return arrow::Error::invalid_argument("Unsupported data type " + t.to_string());
}

// An Int8 query has become Float32 by this point, so an L2 error names float32 for it. Falling
// back to "float64" is correct because typed is instantiated for Float16, Float32 and Float64
// only.
arrow::Error mismatch(Op op, const arrow::DataType& query, const arrow::DataType& values) {
  switch (op) {
    case Op::L2: {
      const char* name = query.id() == arrow::TypeId::Float16   ? "float16"
                         : query.id() == arrow::TypeId::Float32 ? "float32"
                                                                : "float64";
      return arrow::Error::compute(std::string("Cannot downcast to the same type: ") + name +
                                   " != " + values.to_string());
    }
    case Op::Dot:
      return arrow::Error::invalid_argument("Invalid type: expect " + query.to_string() + " got " +
                                            values.to_string());
    case Op::Cosine: break;
  }
  return arrow::Error::invalid_argument("Unsupported data type " + values.to_string());
}

// Needs one value per row, as the list's mask is attached unchanged. Null rows have been measured
// like the rest; the mask alone hides their values.
arrow::Result<DistanceArray> finish(std::vector<float> out, const arrow::Array& vectors) {
  auto r = VIMRA_TRY(arrow::Float32Array::try_new(arrow::Buffer::from_vector(std::move(out)), vectors.nulls()));
  return DistanceArray(std::move(r));
}

// The span borrows from the array, which must outlive it. Callers check the element type first.
template <typename M>
std::span<const typename M::Native> values_of(const arrow::Array& a) {
  return arrow::as<arrow::PrimitiveArray<M>>(a).values();
}

template <typename M>
arrow::Result<DistanceArray> typed(Op op, const arrow::Array& query, const arrow::FixedSizeListArray& vectors) {
  using T = typename M::Native;
  const auto& child = *vectors.values();
  if (child.type_id() != M::kId) return std::unexpected(mismatch(op, *query.data_type(), *child.data_type()));
  const size_t d = static_cast<size_t>(vectors.value_length());
  std::span<const T> q = values_of<M>(query);
  if (d == 0) return std::unexpected(arrow::Error::invalid_argument("vectors have a list size of 0"));
  // Has to come before q.first(d) below, which is undefined when d exceeds the query's size.
  if (q.size() < d) {
    return std::unexpected(arrow::Error::invalid_argument("query has " + std::to_string(q.size()) +
                                                          " values, fewer than the list size " + std::to_string(d)));
  }
  const size_t n = static_cast<size_t>(vectors.length());
  // Skips to the first visible row of a sliced list; with d = 4, row 3 then starts at v + 12.
  const T* v = values_of<M>(child).data() + vectors.value_offset(0);
  std::vector<float> out(n);
  const KernelTable& k = kernels();
  // Float32 has kernels that take all n rows in one call; the other types go row by row. The
  // branch is constexpr because the batch kernels would not accept pointers to those types.
  if constexpr (std::is_same_v<T, float>) {
    switch (op) {
      case Op::L2: k.l2_batch_f32(q.data(), v, d, n, out.data()); break;
      case Op::Dot: k.dot_batch_f32(q.data(), q.size(), v, d, n, out.data()); break;
      case Op::Cosine: k.cos_batch_f32(q.data(), q.size(), k.norm_f32(q.data(), q.size()), v, d, n, out.data()); break;
    }
  } else {
    float norm_q = op == Op::Cosine ? norm_l2(q) : 0.0f;
    for (size_t i = 0; i < n; ++i) {
      std::span<const T> row(v + i * d, d);
      switch (op) {
        case Op::L2: out[i] = l2(q.first(d), row); break;
        case Op::Dot: out[i] = dot_distance(q, row); break;
        case Op::Cosine: out[i] = cosine_distance_with_norm(q, norm_q, row); break;
      }
    }
  }
  return finish(std::move(out), vectors);
}

arrow::Result<DistanceArray> float_batch(Op op, const arrow::Array& query, const arrow::FixedSizeListArray& vectors) {
  switch (query.type_id()) {
    case arrow::TypeId::Float16: return typed<arrow::Float16Type>(op, query, vectors);
    case arrow::TypeId::Float32: return typed<arrow::Float32Type>(op, query, vectors);
    case arrow::TypeId::Float64: return typed<arrow::Float64Type>(op, query, vectors);
    // q32 and converted own the data that typed reads through spans, so they must live until it
    // returns; the result has its own buffer. typed checks the child type again, so a list that
    // did not become Float32 is refused.
    case arrow::TypeId::Int8: {
      std::vector<float> qf;
      for (int8_t x : values_of<arrow::Int8Type>(query)) qf.push_back(static_cast<float>(x));
      auto q32 = arrow::Float32Array::from_vector(std::move(qf));
      auto converted = VIMRA_TRY(FixedSizeListArrayExt::convert_to_floating_point(arrow::make_array(vectors.data())));
      return typed<arrow::Float32Type>(op, *q32, arrow::as<arrow::FixedSizeListArray>(*converted));
    }
    default: return std::unexpected(unsupported(op, *query.data_type()));
  }
}

}  // namespace

// The signatures of the array entry points must match BatchFunction, as batch_function keeps them
// in a table indexed by DistanceType.
arrow::Result<DistanceArray> l2_distance_batch(const arrow::Array& query, const arrow::FixedSizeListArray& vectors) {
  return float_batch(Op::L2, query, vectors);
}
arrow::Result<DistanceArray> dot_distance_batch(const arrow::Array& query, const arrow::FixedSizeListArray& vectors) {
  return float_batch(Op::Dot, query, vectors);
}
arrow::Result<DistanceArray> cosine_distance_batch(const arrow::Array& query,
                                                   const arrow::FixedSizeListArray& vectors) {
  return float_batch(Op::Cosine, query, vectors);
}

std::vector<float> hamming_flat_batch(std::span<const uint8_t> query, std::span<const uint8_t> values) {
  std::vector<float> out;
  if (query.empty()) return out;
  // Whole runs only: 10 bytes against a 4-byte query give 2 distances, and the last 2 bytes are
  // left out. The return above also keeps this from dividing by zero.
  size_t n = values.size() / query.size();
  out.resize(n);
  const KernelTable& k = kernels();
  for (size_t i = 0; i < n; ++i) {
    out[i] = k.hamming(values.data() + i * query.size(), query.size(), query.data(), query.size());
  }
  return out;
}

arrow::Result<DistanceArray> hamming_distance_batch(const arrow::Array& query,
                                                    const arrow::FixedSizeListArray& vectors) {
  if (query.type_id() != arrow::TypeId::UInt8) {
    return std::unexpected(arrow::Error::invalid_argument("Unsupported data type: " + query.data_type()->to_string()));
  }
  const auto& child = *vectors.values();
  if (child.type_id() != arrow::TypeId::UInt8) {
    return std::unexpected(arrow::Error::invalid_argument("Unsupported data type: " + child.data_type()->to_string()));
  }
  auto q = values_of<arrow::UInt8Type>(query);
  if (q.empty()) return std::unexpected(arrow::Error::invalid_argument("hamming query is empty"));
  const size_t d = static_cast<size_t>(vectors.value_length());
  std::span<const uint8_t> visible = values_of<arrow::UInt8Type>(child).subspan(
      static_cast<size_t>(vectors.value_offset(0)), static_cast<size_t>(vectors.length()) * d);
  std::vector<float> out = hamming_flat_batch(q, visible);
  // The mask belongs to the list's rows; it can only be carried when each row is one run.
  if (out.size() != static_cast<size_t>(vectors.length())) {
    // With 3 rows of 8 bytes, a 4-byte query gives 24 / 4 = 6 distances, so a mask of 3 rows has
    // nothing to line up with and nulls are refused. Without nulls the distances are returned as
    // they are, and callers must not assume one per row.
    if (vectors.null_count() > 0) {
      return std::unexpected(arrow::Error::invalid_argument(
          "hamming query of " + std::to_string(q.size()) + " bytes does not match vectors of " + std::to_string(d) +
          " bytes with nulls"));
    }
    auto r = arrow::Float32Array::from_vector(std::move(out));
    return DistanceArray(std::move(r));
  }
  return finish(std::move(out), vectors);
}

}  // namespace vimra::linalg
