#include "vimra-index/vector/ivf/transformer.h"

#include <cmath>

namespace vimra::index {

Result<arrow::RecordBatch> IvfTransformer::transform(const arrow::RecordBatch& batch) const {
  arrow::RecordBatch current = batch;
  for (const auto& t : transformers) {
    auto next = t->transform(current);
    if (!next) return std::unexpected(next.error());
    current = *std::move(next);
  }
  return current;
}

std::string_view to_string(SubIndexType t) { return t == SubIndexType::Flat ? "FLAT" : "HNSW"; }

Result<SubIndexType> sub_index_type_from_str(std::string_view text) {
  if (text == "FLAT") return SubIndexType::Flat;
  if (text == "HNSW") return SubIndexType::Hnsw;
  return std::unexpected(VimraError::index("unknown sub index type " + std::string(text)));
}

namespace {
template <typename M>
bool all_finite(const arrow::Array& values, int64_t from, int64_t n) {
  const auto& a = arrow::as<arrow::PrimitiveArray<M>>(values);
  for (int64_t i = from; i < from + n; ++i) {
    auto v = a.value(i);
    if constexpr (std::is_same_v<typename M::Native, arrow::Half>) {
      if ((v.bits & 0x7C00) == 0x7C00) return false;
    } else {
      if (!std::isfinite(v)) return false;
    }
  }
  return true;
}
}  // namespace

std::shared_ptr<const arrow::BooleanArray> finite_vector_mask(const arrow::FixedSizeListArray& vectors) {
  std::vector<bool> out;
  const auto& values = *vectors.values();
  const int64_t size = vectors.value_length();
  for (int64_t i = 0; i < vectors.length(); ++i) {
    if (vectors.is_null(i)) {
      out.push_back(false);
      continue;
    }
    const int64_t from = vectors.value_offset(i);
    bool ok = true;
    for (int64_t j = from; ok && j < from + size; ++j) ok = !values.is_null(j);
    if (ok) {
      switch (values.type_id()) {
        case arrow::TypeId::Float16: ok = all_finite<arrow::Float16Type>(values, from, size); break;
        case arrow::TypeId::Float32: ok = all_finite<arrow::Float32Type>(values, from, size); break;
        case arrow::TypeId::Float64: ok = all_finite<arrow::Float64Type>(values, from, size); break;
        default: break;
      }
    }
    out.push_back(ok);
  }
  return arrow::BooleanArray::from_vector(out);
}

}  // namespace vimra::index
