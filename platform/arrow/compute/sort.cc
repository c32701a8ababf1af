#include "platform/arrow/compute/sort.h"

#include <algorithm>
#include <cstring>
#include <numeric>

#include "platform/arrow/compute/ord.h"
#include "platform/arrow/compute/take.h"
#include "platform/rt/try.h"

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

template <size_t Bytes>
struct UnsignedOf;
template <>
struct UnsignedOf<1> {
  using type = uint8_t;
};
template <>
struct UnsignedOf<2> {
  using type = uint16_t;
};
template <>
struct UnsignedOf<4> {
  using type = uint32_t;
};
template <>
struct UnsignedOf<8> {
  using type = uint64_t;
};

template <typename N>
using KeyOf = typename UnsignedOf<sizeof(N)>::type;

// An unsigned key of the value's own width whose order is the value's order (floats:
// IEEE total order).
template <typename N>
inline KeyOf<N> radix_key(N v) {
  using K = KeyOf<N>;
  constexpr K sign = static_cast<K>(K{1} << (8 * sizeof(K) - 1));
  if constexpr (std::is_same_v<N, Half> || std::is_floating_point_v<N>) {
    return static_cast<K>(static_cast<K>(total_order_key(v)) ^ sign);
  } else if constexpr (std::is_signed_v<N>) {
    return static_cast<K>(static_cast<K>(v) ^ sign);
  } else {
    return static_cast<K>(v);
  }
}

// A key and a row packed in one word, key above the row: ordering the words orders by key
// and then by row, which is what keeps the sort stable. 32-bit keys fit a machine word.
template <typename K>
using PackedOf = std::conditional_t<sizeof(K) <= 4, uint64_t, unsigned __int128>;

// Radix sort over the key's own bits only, 8 bits a digit, most significant digit first.
// The words are built straight into their top-digit buckets (one counting pass over the
// values first); each bucket is then sorted on its own, in cache: a pass scatters a range
// into its 256 buckets by the next digit (stable, so equal keys keep their order), a range
// with at most two digits left takes least-significant-digit passes, and a few dozen words
// are finished by a comparison sort of the whole words. Since the low 32 bits of a word are
// its position, ordering words orders equal keys by position, which is what keeps the sort
// stable. Digits on which every key agrees are skipped without a pass. The positions go
// straight into `out`.
constexpr int kDigitBits = 8;
constexpr size_t kBuckets = size_t{1} << kDigitBits;
// At most this many words are finished by a comparison sort.
constexpr size_t kSmallRange = 48;
// A range of at most this many words with at most kLsdDigits digits left to sort takes
// least-significant-digit passes instead: fewer passes than splitting it into buckets too
// small for a radix pass to pay.
constexpr size_t kLsdRows = 65536;
constexpr int kLsdDigits = 2;

template <typename K>
constexpr int digits_of() {
  return static_cast<int>(sizeof(K));
}

// Digit d of a word's key: the key comes out as a plain integer first, so that 128-bit
// words need no wide shifts.
template <typename K, typename P>
inline size_t digit(P w, int d) {
  return static_cast<size_t>(static_cast<K>(w >> 32) >> (d * kDigitBits)) & (kBuckets - 1);
}

template <typename P>
inline void small_sort(P* a, size_t m, uint32_t* out) {
  for (size_t i = 1; i < m; ++i) {
    const P w = a[i];
    size_t j = i;
    for (; j > 0 && a[j - 1] > w; --j) a[j] = a[j - 1];
    a[j] = w;
  }
  for (size_t j = 0; j < m; ++j) out[j] = static_cast<uint32_t>(a[j]);
}

// The highest digit at or below `d` on which some keys differ (`varying` has a key's bits
// set where they do), or -1.
template <typename K>
inline int next_varying(K varying, int d) {
  while (d >= 0 && ((varying >> (d * kDigitBits)) & (kBuckets - 1)) == 0) --d;
  return d;
}

// Least-significant-digit passes over the digits of `ds` (lowest first) of a[0, m), for a
// range that fits the cache: one pass counts every digit, then one pass per digit that does
// not hold one value for all; the last writes the positions into `out`. `b` is scratch.
template <typename K, typename P>
void lsd_sort(P* a, P* b, size_t m, const int* ds, int nd, uint32_t* out) {
  uint32_t counts[8][kBuckets];
  for (int t = 0; t < nd; ++t) std::fill(counts[t], counts[t] + kBuckets, 0u);
  for (size_t j = 0; j < m; ++j) {
    const K k = static_cast<K>(a[j] >> 32);
    for (int t = 0; t < nd; ++t) ++counts[t][(k >> (ds[t] * kDigitBits)) & (kBuckets - 1)];
  }
  int active[8];
  int na = 0;
  for (int t = 0; t < nd; ++t) {
    bool constant = false;
    uint32_t sum = 0;
    for (size_t v = 0; v < kBuckets; ++v) {
      constant |= counts[t][v] == m;
      const uint32_t x = counts[t][v];
      counts[t][v] = sum;
      sum += x;
    }
    if (!constant) active[na++] = t;
  }
  for (int i = 0; i < na; ++i) {
    const int t = active[i], d = ds[t];
    uint32_t* c = counts[t];
    if (i + 1 < na) {
      for (size_t j = 0; j < m; ++j) b[c[digit<K>(a[j], d)]++] = a[j];
      std::swap(a, b);
    } else {
      for (size_t j = 0; j < m; ++j) out[c[digit<K>(a[j], d)]++] = static_cast<uint32_t>(a[j]);
      return;
    }
  }
  for (size_t j = 0; j < m; ++j) out[j] = static_cast<uint32_t>(a[j]);
}

// Sorts a[0, m) by digits [0, d] into `out`; `b` is scratch of as many words. `given`, when
// set, holds digit d's counts over a[0, m).
template <typename K, typename P>
void msd_sort(P* a, P* b, size_t m, int d, K varying, uint32_t* out, const uint32_t* given = nullptr) {
  for (;;) {
    if (m <= kSmallRange) {
      small_sort(a, m, out);
      return;
    }
    d = next_varying<K>(varying, d);
    if (d < 0) {
      for (size_t j = 0; j < m; ++j) out[j] = static_cast<uint32_t>(a[j]);
      return;
    }
    if (m <= kLsdRows && given == nullptr) {
      int ds[8];
      int nd = 0;
      for (int e = d; e >= 0; e = next_varying<K>(varying, e - 1)) ds[nd++] = e;
      if (nd <= kLsdDigits) {
        std::reverse(ds, ds + nd);
        lsd_sort<K>(a, b, m, ds, nd, out);
        return;
      }
    }
    uint32_t c[kBuckets];
    if (given != nullptr) {
      std::copy(given, given + kBuckets, c);
      given = nullptr;
    } else {
      std::fill(c, c + kBuckets, 0u);
      for (size_t j = 0; j < m; ++j) ++c[digit<K>(a[j], d)];
    }
    bool split = true;
    uint32_t sum = 0;
    for (size_t v = 0; v < kBuckets; ++v) {
      split &= c[v] != m;
      const uint32_t x = c[v];
      c[v] = sum;
      sum += x;
    }
    if (!split) {
      --d;
      continue;
    }
    uint32_t starts[kBuckets + 1];
    std::copy(c, c + kBuckets, starts);
    starts[kBuckets] = static_cast<uint32_t>(m);
    for (size_t j = 0; j < m; ++j) b[c[digit<K>(a[j], d)]++] = a[j];
    for (size_t v = 0; v < kBuckets; ++v) {
      const size_t s = starts[v], e = starts[v + 1];
      if (e > s) msd_sort<K>(b + s, a + s, e - s, d - 1, varying, out + s);
    }
    return;
  }
}

bool has_radix_key(const DataType& t) {
  if (!t.is_primitive()) return false;
  return dispatch_primitive(t, [](auto tag) {
    using M = typename decltype(tag)::type;
    if constexpr (std::is_void_v<M>) {
      return false;
    } else {
      using N = typename M::Native;
      return (std::is_arithmetic_v<N> || std::is_same_v<N, Half>) && sizeof(N) <= 8;
    }
  });
}

// Reorders `perm` (empty: the identity over n rows) stably by one column. Returns false
// when the column's kind has no radix key.
bool radix_by_column(const Array& col, const SortOptions& o, std::vector<uint32_t>& perm) {
  const DataType& t = *col.data_type();
  if (!t.is_primitive()) return false;
  const int64_t n = col.length();
  const bool identity = perm.empty();
  auto nulls = col.logical_nulls();
  if (nulls && nulls->null_count() == 0) nulls.reset();
  return dispatch_primitive(t, [&](auto tag) -> bool {
    using M = typename decltype(tag)::type;
    if constexpr (std::is_void_v<M>) {
      return false;
    } else {
      using N = typename M::Native;
      if constexpr (!(std::is_arithmetic_v<N> || std::is_same_v<N, Half>) || sizeof(N) > 8) {
        return false;
      } else {
        using K = KeyOf<N>;
        using P = PackedOf<K>;
        constexpr int kDigits = digits_of<K>();
        const N* v = static_cast<const PrimitiveArray<M>&>(col).values().data();
        const K flip = o.descending ? static_cast<K>(~K{0}) : K{0};
        constexpr int kTop = kDigits - 1;
        auto key_of = [&](N value) { return static_cast<K>(radix_key(value) ^ flip); };
        // Rows in the order they are given (through `perm` when set), and whether each is null.
        auto row_of = [&](int64_t i) { return identity ? static_cast<uint32_t>(i) : perm[static_cast<size_t>(i)]; };
        // First pass: the top digit's counts, which key bits vary at all, and the null rows.
        uint32_t c[kBuckets] = {0};
        K any_set = 0, all_set = static_cast<K>(~K{0});
        std::vector<uint32_t> null_pos;
        auto count = [&](N value) {
          const K k = key_of(value);
          ++c[static_cast<size_t>(k >> (kTop * kDigitBits))];
          any_set |= k;
          all_set &= k;
        };
        if (!nulls) {
          if (identity) {
            for (int64_t i = 0; i < n; ++i) count(v[i]);
          } else {
            for (int64_t i = 0; i < n; ++i) count(v[perm[static_cast<size_t>(i)]]);
          }
        } else {
          for (int64_t i = 0; i < n; ++i) {
            const uint32_t row = row_of(i);
            if (nulls->is_null(row)) {
              null_pos.push_back(static_cast<uint32_t>(i));
            } else {
              count(v[row]);
            }
          }
        }
        const size_t m = static_cast<size_t>(n) - null_pos.size();
        uint32_t starts[kBuckets + 1];
        uint32_t sum = 0;
        size_t largest = 0;
        for (size_t d = 0; d < kBuckets; ++d) {
          starts[d] = sum;
          largest = std::max<size_t>(largest, c[d]);
          sum += c[d];
          c[d] = starts[d];
        }
        starts[kBuckets] = sum;
        // Second pass: the words go straight into their top-digit buckets, so the first
        // digit costs no pass of its own. Left uninitialised on purpose: every slot is
        // written first.
        std::unique_ptr<P[]> words(new P[std::max<size_t>(m, 1)]);
        auto place = [&](uint32_t pos, N value) {
          const K k = key_of(value);
          words[c[static_cast<size_t>(k >> (kTop * kDigitBits))]++] = (static_cast<P>(k) << 32) | pos;
        };
        if (!nulls) {
          if (identity) {
            for (int64_t i = 0; i < n; ++i) place(static_cast<uint32_t>(i), v[i]);
          } else {
            for (int64_t i = 0; i < n; ++i) place(static_cast<uint32_t>(i), v[perm[static_cast<size_t>(i)]]);
          }
        } else {
          for (int64_t i = 0; i < n; ++i) {
            const uint32_t row = row_of(i);
            if (!nulls->is_null(row)) place(static_cast<uint32_t>(i), v[row]);
          }
        }
        // Every bucket is sorted on its own, so scratch for the largest is enough.
        std::unique_ptr<P[]> scratch(new P[std::max<size_t>(largest, 1)]);
        std::vector<uint32_t> out;
        out.resize(static_cast<size_t>(n));
        uint32_t* valid_out = out.data() + (o.nulls_first ? null_pos.size() : 0);
        const K varying = static_cast<K>(any_set ^ all_set);
        for (size_t d = 0; d < kBuckets; ++d) {
          const size_t from = starts[d], to = starts[d + 1];
          if (to > from) msd_sort<K>(words.get() + from, scratch.get(), to - from, kTop - 1, varying, valid_out + from);
        }
        uint32_t* null_out = out.data() + (o.nulls_first ? 0 : m);
        std::copy(null_pos.begin(), null_pos.end(), null_out);
        if (!identity)
          for (auto& x : out) x = perm[x];
        perm = std::move(out);
        return true;
      }
    }
  });
}

// The first `k` rows of the stable order without sorting the rest: a buffer of candidates
// below a threshold that tightens each time the buffer is cut back to the best k. Most rows
// fail one comparison against the threshold, checked a block at a time.
template <typename N>
std::vector<uint32_t> select_top(const N* v, int64_t n, const std::optional<NullBuffer>& nulls, const SortOptions& o,
                                 size_t k) {
  using K = KeyOf<N>;
  using P = PackedOf<K>;
  const K flip = o.descending ? static_cast<K>(~K{0}) : K{0};
  const size_t cap = std::max<size_t>(4 * k, 1024);
  std::vector<P> buf;
  buf.reserve(cap + 64);
  // Rows come in increasing order, so a later row equal in key to the threshold's loses
  // to it: only keys strictly below it are candidates.
  K tk = 0;
  bool bounded = false;
  auto prune = [&] {
    std::nth_element(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k - 1), buf.end());
    buf.resize(k);
    tk = static_cast<K>(*std::max_element(buf.begin(), buf.end()) >> 32);
    bounded = true;
  };
  auto push = [&](int64_t i, K key) {
    buf.push_back((static_cast<P>(key) << 32) | static_cast<uint32_t>(i));
    if (buf.size() >= cap) prune();
  };
  std::vector<uint32_t> null_rows;
  constexpr int64_t kBlock = 64;
  int64_t i = 0;
  if (!nulls) {
    for (; i + kBlock <= n; i += kBlock) {
      K keys[kBlock];
      for (int64_t j = 0; j < kBlock; ++j) keys[j] = static_cast<K>(radix_key(v[i + j]) ^ flip);
      if (bounded) {
        unsigned any = 0;
        for (int64_t j = 0; j < kBlock; ++j) any |= keys[j] < tk;
        if (!any) continue;
      }
      for (int64_t j = 0; j < kBlock; ++j)
        if (!bounded || keys[j] < tk) push(i + j, keys[j]);
    }
  }
  for (; i < n; ++i) {
    if (nulls && nulls->is_null(i)) {
      if (null_rows.size() < k) null_rows.push_back(static_cast<uint32_t>(i));
      continue;
    }
    K key = static_cast<K>(radix_key(v[i]) ^ flip);
    if (!bounded || key < tk) push(i, key);
  }
  const size_t take_valid = std::min(k, buf.size());
  std::partial_sort(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(take_valid), buf.end());
  std::vector<uint32_t> out;
  out.reserve(k);
  if (o.nulls_first) out.insert(out.end(), null_rows.begin(), null_rows.end());
  for (size_t j = 0; j < take_valid && out.size() < k; ++j) out.push_back(static_cast<uint32_t>(buf[j]));
  if (!o.nulls_first)
    for (size_t j = 0; j < null_rows.size() && out.size() < k; ++j) out.push_back(null_rows[j]);
  return out;
}

std::optional<std::vector<uint32_t>> try_select_top(const Array& values, const SortOptions& o, size_t k) {
  const DataType& t = *values.data_type();
  if (!t.is_primitive()) return std::nullopt;
  auto nulls = values.logical_nulls();
  if (nulls && nulls->null_count() == 0) nulls.reset();
  std::optional<std::vector<uint32_t>> out;
  dispatch_primitive(t, [&](auto tag) {
    using M = typename decltype(tag)::type;
    if constexpr (!std::is_void_v<M>) {
      using N = typename M::Native;
      if constexpr ((std::is_arithmetic_v<N> || std::is_same_v<N, Half>) && sizeof(N) <= 8) {
        const auto& a = static_cast<const PrimitiveArray<M>&>(values);
        out = select_top(a.values().data(), values.length(), nulls, o, k);
      }
    }
  });
  return out;
}

// Strings: an 8-byte big-endian prefix decides most comparisons; only ties on it look at
// the whole value.
template <typename O>
std::vector<uint32_t> sort_strings(const Array& values, const SortOptions& o, std::optional<size_t> limit) {
  const O* off = values.data().buffers[0].template typed_data<O>() + values.offset();
  const char* bytes = reinterpret_cast<const char*>(values.data().buffers[1].data());
  auto value = [&](int64_t i) {
    return std::string_view(bytes + off[i], static_cast<size_t>(off[i + 1] - off[i]));
  };
  const int64_t n = values.length();
  auto nulls = values.logical_nulls();
  struct Entry {
    uint64_t prefix;
    uint32_t row;
  };
  std::vector<Entry> e;
  std::vector<uint32_t> null_rows;
  e.reserve(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    if (nulls && nulls->is_null(i)) {
      null_rows.push_back(static_cast<uint32_t>(i));
      continue;
    }
    std::string_view s = value(i);
    uint8_t b[8] = {0};
    std::memcpy(b, s.data(), std::min<size_t>(8, s.size()));
    uint64_t p = 0;
    for (int j = 0; j < 8; ++j) p = (p << 8) | b[j];
    e.push_back({o.descending ? ~p : p, static_cast<uint32_t>(i)});
  }
  auto less = [&](const Entry& x, const Entry& y) {
    if (x.prefix != y.prefix) return x.prefix < y.prefix;
    std::string_view sx = value(x.row), sy = value(y.row);
    if (sx.size() > 8 || sy.size() > 8 || sx.size() != sy.size()) {
      int c = sx.compare(sy);
      if (c != 0) return o.descending ? c > 0 : c < 0;
    }
    return x.row < y.row;
  };
  size_t want = limit ? std::min(*limit, static_cast<size_t>(n)) : static_cast<size_t>(n);
  size_t valid_needed = o.nulls_first ? (want > null_rows.size() ? want - null_rows.size() : 0) : want;
  valid_needed = std::min(valid_needed, e.size());
  if (valid_needed < e.size()) {
    std::partial_sort(e.begin(), e.begin() + static_cast<std::ptrdiff_t>(valid_needed), e.end(), less);
  } else {
    std::sort(e.begin(), e.end(), less);
  }
  std::vector<uint32_t> out;
  out.reserve(want);
  if (o.nulls_first) out.insert(out.end(), null_rows.begin(), null_rows.end());
  for (size_t j = 0; j < valid_needed; ++j) out.push_back(e[j].row);
  if (!o.nulls_first) out.insert(out.end(), null_rows.begin(), null_rows.end());
  if (out.size() > want) out.resize(want);
  return out;
}

}  // namespace

Result<std::shared_ptr<const UInt32Array>> sort_to_indices(const Array& values, const SortOptions& options,
                                                           std::optional<size_t> limit) {
  VIMRA_TRY(check_len(values.length()));
  const auto n = static_cast<size_t>(values.length());
  // A short limit is a selection, not a sort.
  if (limit && *limit > 0 && *limit <= n / 16) {
    if (auto top = try_select_top(values, options, *limit)) return finish(std::move(*top), limit);
  }
  if (limit && *limit == 0) return finish({}, limit);
  std::vector<uint32_t> perm;
  if (radix_by_column(values, options, perm)) return finish(std::move(perm), limit);
  switch (values.type_id()) {
    case TypeId::Utf8:
    case TypeId::Binary: return finish(sort_strings<int32_t>(values, options, limit), limit);
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary: return finish(sort_strings<int64_t>(values, options, limit), limit);
    default: break;
  }
  return lexsort_to_indices({SortColumn{values.slice(0, values.length()), options}}, limit);
}

Result<std::shared_ptr<const UInt32Array>> lexsort_to_indices(const std::vector<SortColumn>& columns,
                                                              std::optional<size_t> limit) {
  if (columns.empty()) return std::unexpected(Error::invalid_argument("Sort requires at least one column"));
  int64_t n = columns[0].values->length();
  VIMRA_TRY(check_len(n));
  for (const auto& c : columns) {
    if (c.values->length() != n) {
      return std::unexpected(Error::compute("lexical sort columns have different row counts"));
    }
  }
  // Numbers only: stable radix passes from the last column to the first, each keeping the
  // order the later columns left among its ties.
  bool all_numeric = true;
  for (const auto& c : columns) all_numeric &= has_radix_key(*c.values->data_type());
  if (all_numeric) {
    std::vector<uint32_t> perm;
    bool ok = true;
    for (auto it = columns.rbegin(); ok && it != columns.rend(); ++it) {
      ok = radix_by_column(*it->values, it->options, perm);
    }
    if (ok) return finish(std::move(perm), limit);
  }
  std::vector<RowComparator> cmps;
  std::vector<std::optional<NullBuffer>> nulls;
  for (const auto& c : columns) {
    auto cmp = VIMRA_TRY(make_comparator(*c.values, *c.values));
    cmps.push_back(cmp);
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
  auto idx = VIMRA_TRY(sort_to_indices(values, options));
  return take(values, *idx);
}

}  // namespace arrow::compute
