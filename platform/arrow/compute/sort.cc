#include "platform/arrow/compute/sort.h"

#include <algorithm>
#include <numeric>

#include "platform/arrow/compute/ord.h"
#include "platform/arrow/compute/take.h"

namespace arrow::compute {

namespace {

Result<void> check_len(int64_t n) {
  if (n > static_cast<int64_t>(UINT32_MAX)) {
    return std::unexpected(Error::compute("sort_to_indices supports at most 2^32 rows"));
  }
  return {};
}

std::shared_ptr<const UInt32Array> finish(std::vector<uint32_t> idx, std::optional<size_t> limit) {
  if (limit && *limit < idx.size()) idx.resize(*limit);
  return UInt32Array::from_vector(std::move(idx));
}

// An unsigned key whose order is the value's order (floats: IEEE total order).
template <typename N>
uint64_t order_key(N v) {
  if constexpr (std::is_same_v<N, Half> || std::is_floating_point_v<N>) {
    auto k = static_cast<int64_t>(total_order_key(v));
    return static_cast<uint64_t>(k) ^ (uint64_t{1} << 63);
  } else if constexpr (std::is_signed_v<N>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v)) ^ (uint64_t{1} << 63);
  } else {
    return static_cast<uint64_t>(v);
  }
}

// Stable LSD radix sort of the valid rows by their keys; bytes that are the same in
// every key are skipped.
template <typename N>
std::vector<uint32_t> radix_order(const N* v, int64_t n, const std::optional<NullBuffer>& nulls, const SortOptions& o) {
  std::vector<uint64_t> keys;
  std::vector<uint32_t> idx, null_rows;
  keys.reserve(static_cast<size_t>(n));
  idx.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (nulls && nulls->is_null(i)) {
      null_rows.push_back(static_cast<uint32_t>(i));
      continue;
    }
    uint64_t k = order_key(v[i]);
    keys.push_back(o.descending ? ~k : k);
    idx.push_back(static_cast<uint32_t>(i));
  }
  const size_t m = keys.size();
  std::vector<uint64_t> k2(m);
  std::vector<uint32_t> i2(m);
  for (int byte = 0; byte < 8; ++byte) {
    const int shift = byte * 8;
    size_t count[257] = {0};
    for (uint64_t k : keys) ++count[((k >> shift) & 0xFF) + 1];
    bool constant = false;
    for (int b = 1; b <= 256; ++b) constant |= count[b] == m;
    if (constant) continue;
    for (int b = 1; b <= 256; ++b) count[b] += count[b - 1];
    for (size_t j = 0; j < m; ++j) {
      size_t pos = count[(keys[j] >> shift) & 0xFF]++;
      k2[pos] = keys[j];
      i2[pos] = idx[j];
    }
    keys.swap(k2);
    idx.swap(i2);
  }
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(n));
  if (o.nulls_first) out.insert(out.end(), null_rows.begin(), null_rows.end());
  out.insert(out.end(), idx.begin(), idx.end());
  if (!o.nulls_first) out.insert(out.end(), null_rows.begin(), null_rows.end());
  return out;
}

}  // namespace

Result<std::shared_ptr<const UInt32Array>> sort_to_indices(const Array& values, const SortOptions& options,
                                                           std::optional<size_t> limit) {
  if (auto r = check_len(values.length()); !r) return std::unexpected(r.error());
  const DataType& t = *values.data_type();
  auto nulls = values.logical_nulls();
  std::optional<std::vector<uint32_t>> fast;
  if (t.is_primitive()) {
    dispatch_primitive(t, [&](auto tag) {
      using M = typename decltype(tag)::type;
      if constexpr (!std::is_void_v<M>) {
        using N = typename M::Native;
        if constexpr (std::is_arithmetic_v<N> || std::is_same_v<N, Half>) {
          const auto& a = static_cast<const PrimitiveArray<M>&>(values);
          fast = radix_order(a.values().data(), values.length(), nulls, options);
        }
      }
    });
  }
  if (fast) return finish(std::move(*fast), limit);
  return lexsort_to_indices({SortColumn{values.slice(0, values.length()), options}}, limit);
}

Result<std::shared_ptr<const UInt32Array>> lexsort_to_indices(const std::vector<SortColumn>& columns,
                                                              std::optional<size_t> limit) {
  if (columns.empty()) return std::unexpected(Error::invalid_argument("Sort requires at least one column"));
  int64_t n = columns[0].values->length();
  if (auto r = check_len(n); !r) return std::unexpected(r.error());
  std::vector<RowComparator> cmps;
  std::vector<std::optional<NullBuffer>> nulls;
  for (const auto& c : columns) {
    if (c.values->length() != n) {
      return std::unexpected(Error::compute("lexical sort columns have different row counts"));
    }
    auto cmp = make_comparator(*c.values, *c.values);
    if (!cmp) return std::unexpected(cmp.error());
    cmps.push_back(*cmp);
    nulls.push_back(c.values->logical_nulls());
  }
  auto less = [&](uint32_t x, uint32_t y) {
    for (size_t k = 0; k < columns.size(); ++k) {
      const auto& o = columns[k].options;
      bool xn = nulls[k] && nulls[k]->is_null(x), yn = nulls[k] && nulls[k]->is_null(y);
      if (xn || yn) {
        if (xn && yn) continue;
        return o.nulls_first ? xn : yn;
      }
      int c = cmps[k](x, y);
      if (c != 0) return o.descending ? c > 0 : c < 0;
    }
    return false;
  };
  std::vector<uint32_t> idx(static_cast<size_t>(n));
  std::iota(idx.begin(), idx.end(), 0u);
  std::stable_sort(idx.begin(), idx.end(), less);
  return finish(std::move(idx), limit);
}

Result<ArrayRef> sort(const Array& values, const SortOptions& options) {
  auto idx = sort_to_indices(values, options);
  if (!idx) return std::unexpected(idx.error());
  return take(values, **idx);
}

}  // namespace arrow::compute
