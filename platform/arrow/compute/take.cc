/*
 * Builds a new array from the rows of another that an index array names, in index order, with
 * nulls where the index or the taken value is null. `take` has two routes: null-free 32- or 64-bit
 * indices over primitive values go to `fused_gather`, which checks bounds while it copies, and
 * everything else goes through `with_indices`, which checks all valid indices before `take_impl`
 * runs. `take_impl` then picks a copy strategy by type and calls itself for nested children. Below
 * those entry points indices are used unchecked, so the bounds check has to come first, and slots
 * under a null index may hold any value and must not be dereferenced.
 */
#include "platform/arrow/compute/take.h"

#include <fmt/format.h>

#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "platform/rt/try.h"
#endif

namespace arrow::compute {

namespace {

Error out_of_bounds(int64_t idx, int64_t len) {
  return Error::compute(fmt::format("Array index out of bounds, cannot get item at index {} from {} entries", idx, len));
}

// Calls f(const I* idx) with the typed index pointer after checking every valid index.
template <typename F>
Result<ArrayRef> with_indices(const Array& indices, int64_t values_len, F&& f) {
  // The callback is instantiated once per integer type, so `f` sees a typed pointer; a void tag
  // marks a type that is not an integer and becomes an error.
  return dispatch_integer(*indices.data_type(), [&](auto tag) -> Result<ArrayRef> {
    using M = typename decltype(tag)::type;
    if constexpr (std::is_void_v<M>) {
      return std::unexpected(Error::invalid_argument("take indices must be integers, got " +
                                                     indices.data_type()->to_string()));
    } else {
      using I = typename M::Native;
      // The pointer is already moved by the array's offset, so `idx[0]` is the first row of a
      // sliced index array, while `is_valid(i)` on the nulls takes the same row number.
      const I* idx = indices.data().buffers[0].template typed_data<I>() + indices.offset();
      const int64_t n = indices.length();
      const auto& nulls = indices.nulls();
      // Bounds check: one pass, branch-light for the common no-null case.
      if (!nulls) {
        using U = std::make_unsigned_t<I>;
        // Only the largest index and a sign flag are gathered here, so the loop has no early exit.
        // With indices {0, 7, 9} over 5 values, maxv is 9 and the test below fails; the second
        // loop then finds the first offender, so the error names 7, not 9.
        U maxv = 0;
        bool neg = false;
        for (int64_t i = 0; i < n; ++i) {
          if constexpr (std::is_signed_v<I>) neg |= idx[i] < 0;
          maxv = std::max(maxv, static_cast<U>(idx[i]));
        }
        if (neg || (n > 0 && static_cast<uint64_t>(maxv) >= static_cast<uint64_t>(values_len))) {
          for (int64_t i = 0; i < n; ++i) {
            if (idx[i] < 0 || static_cast<uint64_t>(idx[i]) >= static_cast<uint64_t>(values_len)) {
              return std::unexpected(out_of_bounds(static_cast<int64_t>(idx[i]), values_len));
            }
          }
        }
      } else {
        // Null index slots are skipped, whatever number they hold. The callees rely on the same
        // mask to avoid reading through them.
        for (int64_t i = 0; i < n; ++i) {
          if (nulls->is_valid(i) && (idx[i] < 0 || static_cast<uint64_t>(idx[i]) >= static_cast<uint64_t>(values_len))) {
            return std::unexpected(out_of_bounds(static_cast<int64_t>(idx[i]), values_len));
          }
        }
      }
      return f(idx);
    }
  });
}

// Output validity: null where the index is null or the taken value is null.
template <typename I>
std::optional<NullBuffer> take_nulls(const Array& values, const I* idx, int64_t n, const std::optional<NullBuffer>& inulls) {
  const auto& vn = values.nulls();
  if (!vn && !inulls) return std::nullopt;
  BooleanBufferBuilder b(n);
  for (int64_t i = 0; i < n; ++i) {
    // The index's own validity is tested first: the short circuit keeps an unchecked number in a
    // null slot from being used as a position in `vn`.
    bool valid = (!inulls || inulls->is_valid(i)) && (!vn || vn->is_valid(static_cast<int64_t>(idx[i])));
    b.append(valid);
  }
  return NullBuffer::from_bits(b.finish());
}

// Copies n values of a fixed-width type. Indices must be in range wherever `inulls` marks them
// valid. The output starts uninitialized, so null slots are written as T{} instead of being left
// with stray memory.
template <typename T, typename I>
Buffer gather(const T* src, const I* idx, int64_t n, const std::optional<NullBuffer>& inulls) {
  MutableBuffer out;
  out.resize_uninitialized(n * static_cast<int64_t>(sizeof(T)));
  T* dst = out.typed_data<T>();
  if (!inulls) {
    for (int64_t i = 0; i < n; ++i) dst[i] = src[idx[i]];
  } else {
    for (int64_t i = 0; i < n; ++i) dst[i] = inulls->is_valid(i) ? src[idx[i]] : T{};
  }
  return std::move(out).finish();
}

// Plain 16-byte and, below, 32-byte carriers: they let `gather` move wide values by ordinary
// assignment, without knowing what the bytes mean.
struct W16 {
  uint64_t a, b;
};
struct W32 {
  uint64_t a, b, c, d;
};

// Declared early because the nested kernels and this function call each other. The caller must
// have checked every valid index against the length of `values`; nothing here checks again.
template <typename I>
Result<ArrayRef> take_impl(const Array& values, const I* idx, int64_t n, const std::optional<NullBuffer>& inulls);

// Takes from a child with positions computed out of the parent's offsets, none of them null. `ia`
// owns the indices and stays alive until the call returns, since only a raw pointer is passed on.
Result<ArrayRef> take_child(const Array& child, std::vector<int64_t> child_idx) {
  auto ia = Int64Array::from_vector(std::move(child_idx));
  return take_impl<int64_t>(child, ia->values().data(), ia->length(), std::nullopt);
}

// Works in two passes: the first builds offsets from the row lengths, the second copies the bytes.
// Source offsets {0, 2, 5, 9} with indices {1, 2, 0} give lengths 3, 4, 2, so the new offsets are
// {0, 3, 7, 9}; rows 1 and 2 are then copied together as bytes 2 to 9, and row 0 as bytes 0 to 2.
template <typename O, typename I>
Result<ArrayRef> take_bytes(const Array& values, const I* idx, int64_t n, const std::optional<NullBuffer>& inulls,
                            std::optional<NullBuffer> nulls) {
  const O* off = values.data().buffers[0].template typed_data<O>() + values.offset();
  const uint8_t* bytes = values.data().buffers[1].data();
  MutableBuffer offsets((n + 1) * static_cast<int64_t>(sizeof(O)));
  int64_t total = 0;
  offsets.push<O>(0);
  for (int64_t i = 0; i < n; ++i) {
    // `nulls` already combines index and value validity, so a null row adds no length and repeats
    // the previous offset. The second pass must skip the same rows, or the bytes would no longer
    // line up with the offsets.
    if (!nulls || nulls->is_valid(i)) total += off[idx[i] + 1] - off[idx[i]];
    // The sum is kept in 64 bits and tested before it is narrowed, so a 32-bit offset is never
    // written with a wrapped value.
    if (sizeof(O) == 4 && total > INT32_MAX) {
      return std::unexpected(Error::compute("offset overflow: taken values exceed 2^31 bytes"));
    }
    offsets.push<O>(static_cast<O>(total));
  }
  // Consecutive rows are one copy: their bytes sit together in the source.
  MutableBuffer out(total);
  for (int64_t i = 0; i < n;) {
    if (nulls && !nulls->is_valid(i)) {
      ++i;
      continue;
    }
    // The run grows while each index is one more than the last; a null row, a repeated index or a
    // step back ends it.
    int64_t j = i + 1;
    while (j < n && (!nulls || nulls->is_valid(j)) && static_cast<int64_t>(idx[j]) == static_cast<int64_t>(idx[j - 1]) + 1) ++j;
    out.extend(bytes + off[idx[i]], off[idx[j - 1] + 1] - off[idx[i]]);
    i = j;
  }
  (void)inulls;
  ArrayData d;
  d.type = values.data_type();
  d.length = n;
  d.buffers = {std::move(offsets).finish(), std::move(out).finish()};
  d.nulls = std::move(nulls);
  return make_array(std::move(d));
}

// Rebuilds the offsets and lists every child position that is needed, then takes the child once.
// With lists at offsets {0, 2, 5} and indices {1, 0}, child_idx is {2, 3, 4, 0, 1} and the new
// offsets are {0, 3, 5}. Null rows become empty ranges, so their old child values are dropped.
template <typename O, typename I>
Result<ArrayRef> take_list(const Array& values, const I* idx, int64_t n, std::optional<NullBuffer> nulls) {
  const auto& la = as<GenericListArray<O>>(values);
  MutableBuffer offsets((n + 1) * static_cast<int64_t>(sizeof(O)));
  std::vector<int64_t> child_idx;
  offsets.push<O>(0);
  int64_t total = 0;
  for (int64_t i = 0; i < n; ++i) {
    if (!nulls || nulls->is_valid(i)) {
      int64_t s = la.value_offset(idx[i]), e = s + la.value_length(idx[i]);
      for (int64_t k = s; k < e; ++k) child_idx.push_back(k);
      total += e - s;
    }
    if (sizeof(O) == 4 && total > INT32_MAX) return std::unexpected(Error::compute("offset overflow in take of a list"));
    offsets.push<O>(static_cast<O>(total));
  }
  auto child = take_child(*la.values(), std::move(child_idx));
  if (!child) return child;
  ArrayData d;
  d.type = values.data_type();
  d.length = n;
  d.buffers = {std::move(offsets).finish()};
  d.nulls = std::move(nulls);
  d.children = {(*child)->data()};
  return make_array(std::move(d));
}

template <typename I>
Result<ArrayRef> take_impl(const Array& values, const I* idx, int64_t n, const std::optional<NullBuffer>& inulls) {
  const DataType& t = *values.data_type();
  if (t.id() == TypeId::Null) return new_null_array(values.data_type(), n);
  // Only the keys are taken; the dictionary values are attached as they are. The keys' result
  // already has the right length and nulls, so just its type and children are replaced.
  if (t.id() == TypeId::Dictionary) {
    const auto& d = as<DictionaryArray>(values);
    auto keys = take_impl<I>(*d.keys(), idx, n, inulls);
    if (!keys) return keys;
    ArrayData out = (*keys)->data();
    out.type = values.data_type();
    out.children = {d.values()->data()};
    return make_array(std::move(out));
  }
  if (t.id() == TypeId::Struct) {
    const auto& s = as<StructArray>(values);
    ArrayData d;
    d.type = values.data_type();
    d.length = n;
    // A struct row is null where the index is null or the struct row itself is null.
    d.nulls = take_nulls(values, idx, n, inulls);
    // Each column is taken with the same indices and index nulls, so all children keep length n
    // and stay aligned with the struct's own validity.
    for (const auto& c : s.columns()) {
      auto tc = take_impl<I>(*c, idx, n, inulls);
      if (!tc) return tc;
      d.children.push_back((*tc)->data());
    }
    return make_array(std::move(d));
  }
  auto nulls = take_nulls(values, idx, n, inulls);
  switch (t.id()) {
    case TypeId::Boolean: {
      const uint8_t* bits = values.data().buffers[0].data();
      int64_t off = values.offset();
      BooleanBufferBuilder b(n);
      // Values are single bits, so the array's offset is added to the bit position rather than to
      // a pointer. A null index stores false without reading the source.
      for (int64_t i = 0; i < n; ++i) b.append((!inulls || inulls->is_valid(i)) && bit_util::get_bit(bits, off + idx[i]));
      return BooleanArray::from_bits(b.finish(), std::move(nulls));
    }
    case TypeId::Binary:
    case TypeId::Utf8: return take_bytes<int32_t, I>(values, idx, n, inulls, std::move(nulls));
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: return take_bytes<int64_t, I>(values, idx, n, inulls, std::move(nulls));
    case TypeId::List: return take_list<int32_t, I>(values, idx, n, std::move(nulls));
    case TypeId::LargeList: return take_list<int64_t, I>(values, idx, n, std::move(nulls));
    case TypeId::FixedSizeList: {
      const auto& f = as<FixedSizeListArray>(values);
      int64_t size = f.value_length();
      // Fixed-width values without nulls: every row is one copy of its block of values.
      if (const Array& c = *f.values(); !inulls && c.null_count() == 0 && c.data().children.empty() &&
                                        c.data().buffers.size() == 1 && c.data_type()->id() != TypeId::Boolean) {
        if (auto cw = c.data_type()->byte_width(); cw && *cw > 0) {
          const int64_t row_bytes = size * *cw;
          const uint8_t* src = c.data().buffers[0].data() + c.offset() * *cw;
          MutableBuffer m;
          m.resize_uninitialized(n * row_bytes);
          for (int64_t i = 0; i < n; ++i) {
            std::memcpy(m.data() + i * row_bytes, src + f.value_offset(idx[i]) * *cw, static_cast<size_t>(row_bytes));
          }
          ArrayData cd;
          cd.type = c.data_type();
          cd.length = n * size;
          cd.buffers = {std::move(m).finish()};
          ArrayData d;
          d.type = values.data_type();
          d.length = n;
          d.nulls = std::move(nulls);
          d.children = {std::move(cd)};
          return make_array(std::move(d));
        }
      }
      // The general route spells out every child slot. With size 2, an unsliced array and indices
      // {1, null}, child_idx is first {2, 3, -1, -1}, then {2, 3, 0, 0} with validity {1, 1, 0,
      // 0}.
      std::vector<int64_t> child_idx;
      child_idx.reserve(static_cast<size_t>(n * size));
      for (int64_t i = 0; i < n; ++i) {
        // Null rows still take `size` child slots; point them at the first row's values
        // (or nulls when there are none) so the child keeps its length.
        int64_t base = (!inulls || inulls->is_valid(i)) ? f.value_offset(idx[i]) : -1;
        for (int64_t k = 0; k < size; ++k) child_idx.push_back(base < 0 ? -1 : base + k);
      }
      // Child slots of null index rows become null children.
      BooleanBufferBuilder cv(static_cast<int64_t>(child_idx.size()));
      bool any_null = false;
      for (auto& c : child_idx) {
        cv.append(c >= 0);
        if (c < 0) {
          any_null = true;
          // The -1 is only a marker; once the slot is recorded as null, it is replaced by 0 so
          // that no negative index is passed on.
          c = 0;
        }
      }
      auto ia = Int64Array::from_vector(std::move(child_idx));
      std::optional<NullBuffer> cn;
      if (any_null) cn = NullBuffer::from_bits(cv.finish());
      // With an empty child even slot 0 does not exist, so if slots are still needed they are
      // created directly as nulls of the child's type.
      Result<ArrayRef> child = ia->length() == 0 || f.values()->length() > 0
                                   ? take_impl<int64_t>(*f.values(), ia->values().data(), ia->length(), cn)
                                   : Result<ArrayRef>(new_null_array(f.values()->data_type(), ia->length()));
      if (!child) return child;
      ArrayData d;
      d.type = values.data_type();
      d.length = n;
      d.nulls = std::move(nulls);
      d.children = {(*child)->data()};
      return make_array(std::move(d));
    }
    default: break;
  }
  // Whatever reaches this point is copied as raw fixed-width bytes, so the type matters only
  // through its width. Types without a byte width are refused.
  auto w = t.byte_width();
  if (!w) return std::unexpected(Error::not_yet_implemented("take of arrays of type " + t.to_string()));
  const uint8_t* src = values.data().buffers[0].data() + values.offset() * *w;
  Buffer out;
  switch (*w) {
    case 1: out = gather(reinterpret_cast<const uint8_t*>(src), idx, n, inulls); break;
    case 2: out = gather(reinterpret_cast<const uint16_t*>(src), idx, n, inulls); break;
    case 4: out = gather(reinterpret_cast<const uint32_t*>(src), idx, n, inulls); break;
    case 8: out = gather(reinterpret_cast<const uint64_t*>(src), idx, n, inulls); break;
    case 16: out = gather(reinterpret_cast<const W16*>(src), idx, n, inulls); break;
    case 32: out = gather(reinterpret_cast<const W32*>(src), idx, n, inulls); break;
    default: {
      // Widths without a matching carrier are copied row by row. The buffer starts zeroed because
      // rows with a null index are skipped, which leaves them the same zero content that `gather`
      // writes.
      MutableBuffer m = MutableBuffer::zeroed(n * *w);
      for (int64_t i = 0; i < n; ++i) {
        if (!inulls || inulls->is_valid(i)) std::memcpy(m.data() + i * *w, src + idx[i] * *w, static_cast<size_t>(*w));
      }
      out = std::move(m).finish();
    }
  }
  ArrayData d;
  d.type = values.data_type();
  d.length = n;
  d.buffers = {std::move(out)};
  d.nulls = std::move(nulls);
  return make_array(std::move(d));
}

#if defined(__x86_64__)
// AVX-512 gathers of 32- and 64-bit values by 32-bit indices, 16 or 8 rows at a time. A
// block whose indices lie in a window of two vectors from its first one, with the window
// inside the values (sorted and consecutive indices, so in bounds by construction), is two
// plain loads and a permute; any other block is compared with the length first (unsigned,
// so negative ones fail too) and gathered, and a block with a bad index stops the kernel
// before anything is read. Returns the number of rows done, all in bounds.
template <typename I>
__attribute__((target("avx512f"))) int64_t gather32_avx512(const uint32_t* src, const I* idx, int64_t n, uint64_t len,
                                                            uint32_t* dst) {
  const __m512i vlen = _mm512_set1_epi32(static_cast<int32_t>(len));
  const __m512i window = _mm512_set1_epi32(32);
  int64_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m512i ix = _mm512_loadu_si512(idx + i);
    // Widened from its 32 bits: a negative first index is past the length, never a wrap.
    const uint64_t first = static_cast<uint32_t>(idx[i]);
    const __m512i rel = _mm512_sub_epi32(ix, _mm512_set1_epi32(static_cast<int32_t>(first)));
    __m512i v;
    // The subtraction wraps, so an index below the first one turns into a huge unsigned number and
    // fails the window test: 9 after a first index of 10 gives 4294967295. The length test covers
    // all 32 values that the two loads read, even if the block needs fewer; near the end of the
    // values a block therefore falls through to the gather.
    if (_mm512_cmplt_epu32_mask(rel, window) == 0xFFFF && first + 32 <= len) [[likely]] {
      // `rel` picks from the two vectors as if they were one table of 32 values. With first = 100,
      // rel 17 selects lane 1 of the second vector, which is src[117].
      v = _mm512_permutex2var_epi32(_mm512_loadu_si512(src + first), rel, _mm512_loadu_si512(src + first + 16));
    } else {
      // Leaves the whole block undone, including its good rows; the caller's scalar loop starts
      // again at row i and identifies the bad index.
      if (_mm512_cmplt_epu32_mask(ix, vlen) != 0xFFFF) break;
      v = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), 0xFFFF, ix, src, 4);
    }
    _mm512_storeu_si512(dst + i, v);
  }
  return i;
}

// The same scheme for 64-bit values: eight rows a block and a window of 16, still with 32-bit
// indices. The relative positions are zero-extended because the 64-bit permute expects 64-bit
// selectors.
template <typename I>
__attribute__((target("avx512f,avx512vl"))) int64_t gather64_avx512(const uint64_t* src, const I* idx, int64_t n, uint64_t len,
                                                            uint64_t* dst) {
  const __m256i vlen = _mm256_set1_epi32(static_cast<int32_t>(len));
  const __m256i window = _mm256_set1_epi32(16);
  int64_t i = 0;
  for (; i + 8 <= n; i += 8) {
    const __m256i ix = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(idx + i));
    const uint64_t first = static_cast<uint32_t>(idx[i]);
    const __m256i rel = _mm256_sub_epi32(ix, _mm256_set1_epi32(static_cast<int32_t>(first)));
    __m512i v;
    if (_mm256_cmplt_epu32_mask(rel, window) == 0xFF && first + 16 <= len) [[likely]] {
      v = _mm512_permutex2var_epi64(_mm512_loadu_si512(src + first), _mm512_maskz_cvtepu32_epi64(0xFF, rel),
                                    _mm512_loadu_si512(src + first + 8));
    } else {
      if (_mm256_cmplt_epu32_mask(ix, vlen) != 0xFF) break;
      v = _mm512_mask_i32gather_epi64(_mm512_setzero_si512(), 0xFF, ix, src, 8);
    }
    _mm512_storeu_si512(dst + i, v);
  }
  return i;
}

// Probed once and then remembered. Both features are required because the 64-bit kernel compares
// 256-bit index vectors into masks, which needs avx512vl.
bool has_avx512() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512vl");
  }();
  return yes;
}
#endif

// The vector kernel's share of the rows, if it has one for this value width and index type.
template <typename T, typename I>
int64_t gather_vector(const T* src, const I* idx, int64_t n, int64_t len, T* dst) {
#if defined(__x86_64__)
  // 32-bit lanes hold the indices: only for lengths they can count.
  if constexpr (sizeof(I) == 4) {
    // The gather instructions read their index lanes as signed, so any index that passes the
    // length check must also fit in 31 bits.
    if (has_avx512() && len <= INT32_MAX) {
      if constexpr (sizeof(T) == 4) return gather32_avx512(reinterpret_cast<const uint32_t*>(src), idx, n, static_cast<uint64_t>(len), reinterpret_cast<uint32_t*>(dst));
      if constexpr (sizeof(T) == 8) return gather64_avx512(reinterpret_cast<const uint64_t*>(src), idx, n, static_cast<uint64_t>(len), reinterpret_cast<uint64_t*>(dst));
    }
  }
#endif
  (void)src, (void)idx, (void)n, (void)len, (void)dst;
  // Zero means that no row was done and the caller's scalar loop handles all of them.
  return 0;
}

// One pass that gathers and bounds-checks together: an out-of-range index reads row 0
// (never past the buffer) and fails the whole call afterwards.
template <typename T, typename I>
Result<ArrayRef> fused_gather(const Array& values, const Array& indices) {
  const int64_t n = indices.length(), len = values.length();
  const I* idx = indices.data().buffers[0].template typed_data<I>() + indices.offset();
  const T* src = values.data().buffers[0].template typed_data<T>() + values.offset();
  using U = std::make_unsigned_t<I>;
  MutableBuffer out;
  out.resize_uninitialized(n * static_cast<int64_t>(sizeof(T)));
  T* dst = out.typed_data<T>();
  bool bad = false;
  const auto ulen = static_cast<uint64_t>(len);
  // The vector part covers a prefix of rows, all in bounds, so `bad` needs to be tracked only for
  // the rows from i on.
  int64_t i = gather_vector(src, idx, n, len, dst);
  auto one = [&](int64_t k) {
    // One unsigned comparison catches negative indices too: with 5 values, an int32 index of -1
    // becomes 4294967295 and is out of range.
    bool b = static_cast<uint64_t>(static_cast<U>(idx[k])) >= ulen;
    bad |= b;
    dst[k] = src[b ? 0 : static_cast<uint64_t>(static_cast<U>(idx[k]))];
  };
  for (; i + 4 <= n; i += 4) {
    one(i), one(i + 1), one(i + 2), one(i + 3);
  }
  for (; i < n; ++i) one(i);
  if (bad) {
    // The output is discarded in this case; the indices are scanned again from the start so that
    // the error reports the first bad one.
    for (int64_t k = 0; k < n; ++k) {
      if (static_cast<uint64_t>(static_cast<U>(idx[k])) >= ulen) return std::unexpected(out_of_bounds(static_cast<int64_t>(idx[k]), len));
    }
  }
  ArrayData d;
  d.type = values.data_type();
  d.length = n;
  d.buffers = {std::move(out).finish()};
  // Has to follow the bounds check, because validity is looked up at each taken index without
  // another test.
  if (values.nulls()) d.nulls = take_nulls(values, idx, n, std::nullopt);
  return make_array(std::move(d));
}

// Returns nullopt when the fused kernel does not apply, which differs from a Result holding an
// error. Empty values are declined because there is no row 0 to fall back on; the checked route
// then rejects any index, or returns an empty array if there are none.
template <typename I>
std::optional<Result<ArrayRef>> try_fused(const Array& values, const Array& indices) {
  if (values.length() == 0) return std::nullopt;
  switch (values.data_type()->bit_width()) {
    // The kernel is chosen by bit width alone, so types of equal width share one instantiation;
    // the real type is put back on the output afterwards.
    case 8: return fused_gather<uint8_t, I>(values, indices);
    case 16: return fused_gather<uint16_t, I>(values, indices);
    case 32: return fused_gather<uint32_t, I>(values, indices);
    case 64: return fused_gather<uint64_t, I>(values, indices);
    default: return std::nullopt;
  }
}

}  // namespace

Result<ArrayRef> take(const Array& values, const Array& indices) {
  if (!indices.nulls() && values.data_type()->is_primitive()) {
    std::optional<Result<ArrayRef>> r;
    switch (indices.type_id()) {
      case TypeId::UInt32: r = try_fused<uint32_t>(values, indices); break;
      case TypeId::UInt64: r = try_fused<uint64_t>(values, indices); break;
      case TypeId::Int32: r = try_fused<int32_t>(values, indices); break;
      case TypeId::Int64: r = try_fused<int64_t>(values, indices); break;
      default: break;
    }
    // A filled `r` is final even when it holds an error. Other index types, such as 8- and 16-bit
    // ones, and values of other widths leave it empty and go on to the checked route.
    if (r) return std::move(*r);
  }
  return with_indices(indices, values.length(), [&](const auto* idx) {
    return take_impl(values, idx, indices.length(), indices.nulls());
  });
}

// Takes the same rows from each column, so the columns stay aligned; the schema is passed on
// unchanged.
Result<RecordBatch> take_record_batch(const RecordBatch& batch, const Array& indices) {
  std::vector<ArrayRef> cols;
  for (const auto& c : batch.columns()) {
    auto t = VIMRA_TRY(take(*c, indices));
    cols.push_back(t);
  }
  RecordBatchOptions o;
  // The row count is given explicitly because a batch without columns has no array to derive it
  // from.
  o.row_count = indices.length();
  return RecordBatch::try_new_with_options(batch.schema(), std::move(cols), o);
}

}  // namespace arrow::compute
