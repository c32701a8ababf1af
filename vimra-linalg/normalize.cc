#include "vimra-linalg/normalize.h"

#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/rt/try.h"

namespace vimra::linalg {

namespace {

arrow::Error refused(const arrow::DataType& t) {
  return arrow::Error::schema("Normalize only supports float array, got: " + t.to_string());
}

// One accumulator in element order from -0: the order the stored vectors were built with.
template <typename T>
void normalize_run(const T* x, size_t n, T* out) {
  T sum = -0.0;
  for (size_t i = 0; i < n; ++i) sum = sum + x[i] * x[i];
  T norm = std::sqrt(sum);
  for (size_t i = 0; i < n; ++i) out[i] = x[i] / norm;
}

#if defined(__x86_64__)
// The same steps with the processor's conversions, eight values at a time; the sum still
// takes the squares one by one in element order, so every bit is the software's. (A half
// signalling NaN widens quiet here, but the first product or quotient quiets it there too.)
// vector_kernels_bench normalised 10,000 half vectors of 768 in 123-128 ms with the software
// conversions alone, in 4.7-4.9 ms this way.
__attribute__((target("avx,f16c"))) void normalize_run_f16c(const arrow::Half* x, size_t n, arrow::Half* out) {
  constexpr int kNearest = _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC;
  float sum = -0.0f;
  size_t i = 0;
  alignas(32) float squares[8];
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    _mm256_store_ps(squares, _mm256_cvtph_ps(_mm256_cvtps_ph(_mm256_mul_ps(v, v), kNearest)));
    for (float sq : squares) sum = sum + sq;
  }
  for (; i < n; ++i) {
    float v = x[i].to_float();
    sum = sum + arrow::Half::from_float(v * v).to_float();
  }
  const float norm = arrow::Half::from_float(std::sqrt(arrow::Half::from_float(sum).to_float())).to_float();
  const __m256 by = _mm256_set1_ps(norm);
  i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256 v = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i*>(x + i)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm256_cvtps_ph(_mm256_div_ps(v, by), kNearest));
  }
  for (; i < n; ++i) out[i] = arrow::Half::from_float(x[i].to_float() / norm);
}

bool has_f16c() {
  static const bool yes = __builtin_cpu_supports("avx") && __builtin_cpu_supports("f16c");
  return yes;
}
#endif

// Half precision rounds each square, the sum and the norm back to half.
void normalize_run(const arrow::Half* x, size_t n, arrow::Half* out) {
#if defined(__x86_64__)
  if (has_f16c()) return normalize_run_f16c(x, n, out);
#endif
  float sum = -0.0f;
  for (size_t i = 0; i < n; ++i) {
    float v = x[i].to_float();
    sum = sum + arrow::Half::from_float(v * v).to_float();
  }
  float norm = arrow::Half::from_float(std::sqrt(arrow::Half::from_float(sum).to_float())).to_float();
  for (size_t i = 0; i < n; ++i) out[i] = arrow::Half::from_float(x[i].to_float() / norm);
}

template <typename M>
arrow::ArrayRef normalize_values(std::span<const typename M::Native> values, size_t dim) {
  std::vector<typename M::Native> out(values.size());
  size_t step = dim == 0 ? values.size() : dim;
  for (size_t at = 0; at < values.size(); at += step) {
    size_t n = std::min(step, values.size() - at);
    normalize_run(values.data() + at, n, out.data() + at);
  }
  return arrow::PrimitiveArray<M>::from_vector(std::move(out));
}

arrow::Result<arrow::ArrayRef> normalize_typed(const arrow::Array& a, size_t dim) {
  switch (a.type_id()) {
    case arrow::TypeId::Float16:
      return normalize_values<arrow::Float16Type>(arrow::as<arrow::Float16Array>(a).values(), dim);
    case arrow::TypeId::Float32:
      return normalize_values<arrow::Float32Type>(arrow::as<arrow::Float32Array>(a).values(), dim);
    case arrow::TypeId::Float64:
      return normalize_values<arrow::Float64Type>(arrow::as<arrow::Float64Array>(a).values(), dim);
    default: return std::unexpected(refused(*a.data_type()));
  }
}

}  // namespace

arrow::Result<std::shared_ptr<const arrow::FixedSizeListArray>> normalize_vectors(
    const arrow::FixedSizeListArray& vectors) {
  const int32_t dim = vectors.value_length();
  arrow::ArrayRef visible = vectors.values()->slice(vectors.value_offset(0), vectors.length() * dim);
  auto values = VIMRA_TRY(normalize_typed(*visible, static_cast<size_t>(dim)));
  return arrow::FixedSizeListArray::try_new(vectors.value_field(), dim, values, vectors.nulls(), vectors.length());
}

arrow::Result<arrow::ArrayRef> normalize_vector(const arrow::Array& vector) { return normalize_typed(vector, 0); }

}  // namespace vimra::linalg
