#include "platform/arrow/compute/sort.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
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

// Room for positions that are all written before they are read: a resize does not clear it.
template <typename T>
struct UninitAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitAllocator<U>;
  };
  UninitAllocator() = default;
  template <typename U>
  UninitAllocator(const UninitAllocator<U>&) noexcept {}
  template <typename U, typename... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
  }
};
using Positions = std::vector<uint32_t, UninitAllocator<uint32_t>>;

std::shared_ptr<const UInt32Array> finish(Positions idx, std::optional<size_t> limit) {
  if (limit && *limit < idx.size()) idx.resize(*limit);
  if (idx.empty()) return UInt32Array::from_vector({});
  auto owner = std::make_shared<const Positions>(std::move(idx));
  ArrayData d;
  d.type = uint32();
  d.length = static_cast<int64_t>(owner->size());
  d.buffers.push_back(Buffer::from_foreign(owner->data(), d.length * static_cast<int64_t>(sizeof(uint32_t)), owner));
  return std::make_shared<const UInt32Array>(std::move(d));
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

// Radix sort over the key's varying bits only, most significant digit first. A first pass
// over the values finds which key bits vary at all (and, for a large input, counts the top
// digit); the words are then built straight into their top-digit buckets, so the first digit
// costs no pass over the words. Each bucket is then sorted on its own, in cache: a range that
// a few least-significant passes can finish takes them, a larger one is split again by its
// next digits (stable, so equal keys keep their order), and a few dozen words are finished
// by a comparison sort of the whole words. Since the low 32 bits of a word are its position,
// ordering words orders equal keys by position, which is what keeps the sort stable. Bits on
// which every key agrees cost no pass, and a digit's width follows the range it sorts: up to
// 11 bits (2,048 counters) where the range is large enough to pay for its counters. The
// positions go straight into `out`.
constexpr int kMaxDigitBits = 11;
constexpr size_t kMaxBuckets = size_t{1} << kMaxDigitBits;
// At most this many words are finished by a comparison sort.
constexpr size_t kSmallRange = 48;
// A range of at most this many bytes of words is sorted by least-significant passes when
// they finish it in at most kLsdDigits digits: it stays in L2 through the passes, and a split
// into buckets would leave buckets too small for a pass to pay.
constexpr size_t kLsdBytes = size_t{1} << 20;
constexpr int kLsdDigits = 3;

template <typename K>
constexpr int kKeyBits = static_cast<int>(8 * sizeof(K));

template <typename P>
constexpr size_t kLsdRows = kLsdBytes / sizeof(P);

// The widest least-significant digit worth its counters for a range of m words.
inline int lsd_bits_for(size_t m) { return std::clamp(static_cast<int>(std::bit_width(m)) - 1, 4, kMaxDigitBits); }

// The width of the digit that splits a range of m words too large for least-significant
// passes: wide enough to bring its buckets near the cache's size, no wider, so that they do
// not end up a few words each.
template <typename P>
inline int split_bits_for(size_t m) {
  return std::clamp(static_cast<int>(std::bit_width(m / (kLsdRows<P> / 16))), 1, kMaxDigitBits);
}

// The key's bits below bit `b` (b at most the key's width).
template <typename K>
inline K bits_below(int b) {
  return b >= kKeyBits<K> ? static_cast<K>(~K{0}) : static_cast<K>((K{1} << b) - 1);
}

// The digit at `shift` of a word's key, `mask` wide: the key comes out as a plain integer
// first, so that 128-bit words need no wide shifts.
template <typename K, typename P>
inline size_t digit_at(P w, int shift, size_t mask) {
  return static_cast<size_t>(static_cast<K>(w >> 32) >> shift) & mask;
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

template <typename P>
inline void positions_of(const P* a, size_t m, uint32_t* out) {
  for (size_t j = 0; j < m; ++j) out[j] = static_cast<uint32_t>(a[j]);
}

// Counters shared by the least-significant passes of every range of one sort.
struct RadixScratch {
  std::unique_ptr<uint32_t[]> lsd_counts{new uint32_t[kLsdDigits * kMaxBuckets]};
  // A split's bucket starts and the slots it fills, one block per depth of splits, kept for
  // the whole sort: the splits of one depth never overlap in time.
  std::vector<std::unique_ptr<uint32_t[]>> split_counts;
  uint32_t* split_at(size_t depth) {
    while (split_counts.size() <= depth) split_counts.emplace_back(new uint32_t[2 * kMaxBuckets + 1]);
    return split_counts[depth].get();
  }
};

// The passes over the words, each a loop of its own: kept out of line so that nothing of the
// caller competes for its registers, and with every buffer distinct.
template <typename K, typename P>
[[gnu::noinline]] void count_digit(const P* __restrict a, size_t m, int shift, size_t mask, uint32_t* __restrict c) {
  for (size_t j = 0; j < m; ++j) ++c[digit_at<K>(a[j], shift, mask)];
}

template <typename K, typename P>
[[gnu::noinline]] void count_two_digits(const P* __restrict a, size_t m, int s0, size_t m0, uint32_t* __restrict c0, int s1,
                                        size_t m1, uint32_t* __restrict c1) {
  for (size_t j = 0; j < m; ++j) {
    const P w = a[j];
    ++c0[digit_at<K>(w, s0, m0)];
    ++c1[digit_at<K>(w, s1, m1)];
  }
}

// Moves each word of a[0, m) to b at its digit's next slot in `c`.
template <typename K, typename P>
[[gnu::noinline]] void scatter(const P* __restrict a, P* __restrict b, size_t m, int shift, size_t mask, uint32_t* __restrict c) {
  for (size_t j = 0; j < m; ++j) {
    const P w = a[j];
    b[c[digit_at<K>(w, shift, mask)]++] = w;
  }
}

// Least-significant-digit passes over a[0, m) for the `nd` digits (shift, width) of
// `digits`, lowest first, for a range that fits the cache: one pass counts every digit, then
// one pass per digit that does not hold one value for all; the last writes the positions
// into `out`. `b` is scratch.
template <typename K, typename P>
void lsd_sort(P* a, P* b, size_t m, const int (*digits)[2], int nd, uint32_t* out, RadixScratch& s) {
  uint32_t* counts[kLsdDigits];
  for (int t = 0; t < nd; ++t) {
    counts[t] = s.lsd_counts.get() + t * kMaxBuckets;
    std::fill(counts[t], counts[t] + (size_t{1} << digits[t][1]), 0u);
  }
  if (nd == 2) {
    const int s0 = digits[0][0], s1 = digits[1][0];
    const size_t m0 = (size_t{1} << digits[0][1]) - 1, m1 = (size_t{1} << digits[1][1]) - 1;
    count_two_digits<K>(a, m, s0, m0, counts[0], s1, m1, counts[1]);
  } else {
    for (int t = 0; t < nd; ++t) count_digit<K>(a, m, digits[t][0], (size_t{1} << digits[t][1]) - 1, counts[t]);
  }
  int active[kLsdDigits];
  int na = 0;
  for (int t = 0; t < nd; ++t) {
    bool constant = false;
    uint32_t sum = 0;
    const size_t buckets = size_t{1} << digits[t][1];
    for (size_t v = 0; v < buckets; ++v) {
      const uint32_t x = counts[t][v];
      constant |= x == m;
      counts[t][v] = sum;
      sum += x;
    }
    if (!constant) active[na++] = t;
  }
  for (int i = 0; i < na; ++i) {
    const int t = active[i], shift = digits[t][0];
    const size_t mask = (size_t{1} << digits[t][1]) - 1;
    uint32_t* c = counts[t];
    if (i + 1 < na) {
      scatter<K>(a, b, m, shift, mask, c);
      std::swap(a, b);
    } else {
      // The last pass into the scratch, which is in cache, and the positions copied out in
      // order: scattered straight into `out`, each write fetched a line from memory first.
      scatter<K>(a, b, m, shift, mask, c);
      positions_of(b, m, out);
      return;
    }
  }
  positions_of(a, m, out);
}

// Sorts a[0, m), whose keys agree on every bit at or above `hb`, into `out`; `b` is scratch
// of as many words. `varying` has a key's bits set where some keys of the whole sort differ.
template <typename K, typename P>
void msd_sort(P* a, P* b, size_t m, int hb, K varying, uint32_t* out, RadixScratch& s, size_t depth = 0) {
  for (;;) {
    if (m <= kSmallRange) {
      small_sort(a, m, out);
      return;
    }
    const K v = static_cast<K>(varying & bits_below<K>(hb));
    if (v == 0) {
      positions_of(a, m, out);
      return;
    }
    hb = static_cast<int>(std::bit_width(v));
    const int lo = std::countr_zero(v);
    const int nbits = hb - lo;
    int width;
    if (m <= kLsdRows<P>) {
      const int w = lsd_bits_for(m);
      const int np = (nbits + w - 1) / w;
      if (np <= kLsdDigits) {
        int digits[kLsdDigits][2];
        int shift = lo;
        for (int t = 0; t < np; ++t) {
          const int bits = nbits / np + (t < nbits % np ? 1 : 0);
          digits[t][0] = shift;
          digits[t][1] = bits;
          shift += bits;
        }
        lsd_sort<K>(a, b, m, digits, np, out, s);
        return;
      }
      // Too many digits left for passes: split into buckets of a dozen or so words, each
      // finished by the comparison sort.
      width = std::min(std::clamp(static_cast<int>(std::bit_width(m)) - 4, 1, kMaxDigitBits), nbits);
    } else {
      width = std::min(split_bits_for<P>(m), nbits);
    }
    const int shift = hb - width;
    const size_t buckets = size_t{1} << width, mask = buckets - 1;
    uint32_t* starts = s.split_at(depth);
    uint32_t* next = starts + buckets + 1;
    uint32_t* c = starts;
    std::fill(c, c + buckets, 0u);
    count_digit<K>(a, m, shift, mask, c);
    bool split = true;
    uint32_t sum = 0;
    for (size_t d = 0; d < buckets; ++d) {
      const uint32_t x = c[d];
      split &= x != m;
      c[d] = sum;
      sum += x;
    }
    if (!split) {
      hb = shift;
      continue;
    }
    // The bucket starts, kept for the recursion while a copy of them advances.
    std::copy(c, c + buckets, next);
    starts[buckets] = static_cast<uint32_t>(m);
    scatter<K>(a, b, m, shift, mask, next);
    for (size_t d = 0; d < buckets; ++d) {
      const size_t from = starts[d], to = starts[d + 1];
      if (to > from) msd_sort<K>(b + from, a + from, to - from, shift, varying, out + from, s, depth + 1);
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

// Calls f(position, key) for every valid row of v[0, n), in the order the rows are given
// (through `order` when set), with the keys flipped by `flip`. Everything the loop reads
// comes in by value, so that the stores `f` makes do not force it to read them again.
template <typename K, typename N, typename F>
inline void for_each_key(const N* v, int64_t n, const uint32_t* order, const NullBuffer* nulls, K flip, F& f) {
  auto key = [flip](N value) { return static_cast<K>(radix_key(value) ^ flip); };
  if (nulls == nullptr) {
    if (order == nullptr) {
      for (int64_t i = 0; i < n; ++i) f(static_cast<uint32_t>(i), key(v[i]));
    } else {
      for (int64_t i = 0; i < n; ++i) f(static_cast<uint32_t>(i), key(v[order[i]]));
    }
  } else {
    for (int64_t i = 0; i < n; ++i) {
      const uint32_t row = order == nullptr ? static_cast<uint32_t>(i) : order[i];
      if (!nulls->is_null(row)) f(static_cast<uint32_t>(i), key(v[row]));
    }
  }
}

// Reorders `perm` (empty: the identity over n rows) stably by one column. Returns false
// when the column's kind has no radix key.
bool radix_by_column(const Array& col, const SortOptions& o, Positions& perm) {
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
        constexpr int kBits = kKeyBits<K>;
        const N* v = static_cast<const PrimitiveArray<M>&>(col).values().data();
        const K flip = o.descending ? static_cast<K>(~K{0}) : K{0};
        const uint32_t* order = identity ? nullptr : perm.data();
        const NullBuffer* valid = nulls ? &*nulls : nullptr;
        // Calls f(position, key) for every valid row, in the order the rows are given
        // (through `perm` when set).
        auto each_valid = [v, n, order, valid, flip](auto&& f) { for_each_key<K>(v, n, order, valid, flip, f); };
        std::vector<uint32_t> null_pos;
        if (nulls) {
          for (int64_t i = 0; i < n; ++i) {
            const uint32_t row = identity ? static_cast<uint32_t>(i) : perm[static_cast<size_t>(i)];
            if (nulls->is_null(row)) null_pos.push_back(static_cast<uint32_t>(i));
          }
        }
        const size_t m = static_cast<size_t>(n) - null_pos.size();
        // First pass: which key bits vary at all and, for an input too large to sort in
        // cache, the counts of a window of the top bits one wider than the first digit, so
        // that a key whose top bit never changes still finds its first digit in the window.
        const bool split_first = m > kLsdRows<P>;
        const int first_bits = std::clamp(static_cast<int>(std::bit_width(m)) - 9, 4, sizeof(P) > 8 ? 8 : kMaxDigitBits);
        const int window_bits = split_first ? std::min(kBits, first_bits + 1) : 0;
        const int window_shift = kBits - window_bits;
        const size_t window_mask = (size_t{1} << window_bits) - 1;
        std::vector<uint32_t> window(size_t{1} << window_bits, 0u);
        K any_set = 0, all_set = static_cast<K>(~K{0});
        if (split_first) {
          uint32_t* wp = window.data();
          each_valid([wp, window_shift, window_mask, &any_set, &all_set](uint32_t, K k) {
            ++wp[static_cast<size_t>(k >> window_shift) & window_mask];
            any_set |= k;
            all_set &= k;
          });
        } else {
          each_valid([&any_set, &all_set](uint32_t, K k) {
            any_set |= k;
            all_set &= k;
          });
        }
        const K varying = m == 0 ? K{0} : static_cast<K>(any_set ^ all_set);
        // Taken in this order (the words, the scratch, then the positions), the blocks of one
        // sort are the ones the next sort finds again; with the positions taken before the
        // scratch, the allocator mapped fresh pages for the words on every sort (a fault per
        // 4 KiB page: a third of the time of a 1M-row sort of 64-bit keys). Left uninitialised
        // on purpose: every slot is written first.
        std::unique_ptr<P[]> words(varying == 0 ? nullptr : new P[m]);
        Positions out;
        uint32_t* valid_out = nullptr;
        auto make_out = [&] {
          out.resize(static_cast<size_t>(n));
          valid_out = out.data() + (o.nulls_first ? null_pos.size() : 0);
        };
        RadixScratch rs;
        if (varying == 0) {
          // Every valid key is the same: the valid rows keep their order.
          make_out();
          size_t j = 0;
          each_valid([&](uint32_t pos, K) { valid_out[j++] = pos; });
        } else if (!split_first) {
          std::unique_ptr<P[]> scratch(new P[m]);
          make_out();
          P* w = words.get();
          size_t j = 0;
          each_valid([w, &j](uint32_t pos, K k) { w[j++] = (static_cast<P>(k) << 32) | pos; });
          msd_sort<K>(w, scratch.get(), m, kBits, varying, valid_out, rs);
        } else {
          // The first digit: the top `first_bits` of the varying bits.
          const int hb = static_cast<int>(std::bit_width(varying));
          const int width = std::min(first_bits, hb - std::countr_zero(varying));
          const int shift = hb - width;
          const size_t buckets = size_t{1} << width, mask = buckets - 1;
          std::vector<uint32_t> c(buckets, 0u);
          if (shift >= window_shift) {
            // Bits above hb are the same in every key, so the window maps onto the digit.
            for (size_t i = 0; i < window.size(); ++i) c[(i >> (shift - window_shift)) & mask] += window[i];
          } else {
            uint32_t* cp = c.data();
            each_valid([cp, shift, mask](uint32_t, K k) { ++cp[static_cast<size_t>(k >> shift) & mask]; });
          }
          std::vector<uint32_t> starts(buckets + 1);
          uint32_t sum = 0;
          size_t largest = 0;
          for (size_t d = 0; d < buckets; ++d) {
            starts[d] = sum;
            largest = std::max<size_t>(largest, c[d]);
            sum += c[d];
            c[d] = starts[d];
          }
          starts[buckets] = sum;
          // Second pass: the words go straight into their first-digit buckets.
          P* w = words.get();
          uint32_t* cp = c.data();
          each_valid([w, cp, shift, mask](uint32_t pos, K k) {
            w[cp[static_cast<size_t>(k >> shift) & mask]++] = (static_cast<P>(k) << 32) | pos;
          });
          // Every bucket is sorted on its own, so scratch for the largest is enough.
          std::unique_ptr<P[]> scratch(new P[largest]);
          make_out();
          for (size_t d = 0; d < buckets; ++d) {
            const size_t from = starts[d], to = starts[d + 1];
            if (to > from) msd_sort<K>(w + from, scratch.get(), to - from, shift, varying, valid_out + from, rs);
          }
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
  if (limit && *limit == 0) return finish(std::vector<uint32_t>{}, limit);
  Positions perm;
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
    Positions perm;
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
