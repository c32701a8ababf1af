#include "platform/arrow/compute/filter.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "platform/arrow/compute/take.h"
#include "platform/rt/try.h"

namespace arrow::compute {

namespace {

// The mask with nulls folded in, as bits starting at a byte boundary.
BooleanBuffer effective_mask(const BooleanArray& mask) {
  BooleanBuffer bits = mask.values();
  if (mask.nulls()) bits = bits & mask.nulls()->inner();
  if (bits.offset() % 8 != 0) bits = bits.compact();
  return bits;
}

// Bits [base, base + nb) of a byte-aligned bitmap as one word, zero above nb.
inline uint64_t load_bits(const uint8_t* p, int64_t base, int nb) {
  uint64_t w = 0;
  if (nb == 64) {
    std::memcpy(&w, p + base / 8, 8);  // a fixed size compiles to one load
    return w;
  }
  std::memcpy(&w, p + base / 8, static_cast<size_t>((nb + 7) / 8));
  return w & ((uint64_t{1} << nb) - 1);
}

// Calls f(start, end) for each run of set bits, a word at a time.
template <typename F>
void for_each_run(const BooleanBuffer& bits, F&& f) {
  const uint8_t* p = bits.data() + bits.offset() / 8;
  const int64_t n = bits.len();
  int64_t run_start = -1;
  for (int64_t base = 0; base < n; base += 64) {
    const int nb = static_cast<int>(std::min<int64_t>(64, n - base));
    const uint64_t w = load_bits(p, base, nb);
    int pos = 0;
    while (pos < nb) {
      if (run_start < 0) {
        uint64_t x = w >> pos;
        if (x == 0) break;
        pos += __builtin_ctzll(x);
        run_start = base + pos;
      } else {
        uint64_t x = ~w >> pos;
        if (x == 0) break;  // the run goes on into the next word
        pos += __builtin_ctzll(x);
        if (pos > nb) pos = nb;
        f(run_start, base + pos);
        run_start = -1;
      }
    }
  }
  if (run_start >= 0) f(run_start, n);
}

template <typename F>
void for_each_set(const BooleanBuffer& bits, F&& f) {
  const uint8_t* p = bits.data() + bits.offset() / 8;
  const int64_t n = bits.len();
  int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w;
    std::memcpy(&w, p + i / 8, 8);
    while (w != 0) {
      f(i + __builtin_ctzll(w));
      w &= w - 1;
    }
  }
  for (; i < n; ++i)
    if (bit_util::get_bit(p, i)) f(i);
}

struct W16 {
  uint64_t a, b;
};
struct W32 {
  uint64_t a, b, c, d;
};

// Branch-free compaction of rows [base, base + nb) under the mask word `w`: every value
// is written, the cursor moves only for selected rows. Writes one slot past the result.
template <typename T>
inline int64_t compact_word(const T* src, uint64_t w, int nb, T* dst, int64_t pos) {
  for (int k = 0; k < nb; ++k) {
    dst[pos] = src[k];
    pos += static_cast<int64_t>((w >> k) & 1);
  }
  return pos;
}

// The word walk shared by every compaction: clear words are skipped, full words copied
// whole, the last (partial) word compacted one row at a time so no kernel reads past the
// values; the rest go to `mixed`.
template <typename T, typename Mixed>
inline void walk_words(const T* src, const BooleanBuffer& bits, T* dst, Mixed&& mixed) {
  const uint8_t* p = bits.data() + bits.offset() / 8;
  const int64_t n = bits.len();
  int64_t pos = 0;
  for (int64_t base = 0; base < n; base += 64) {
    const int nb = static_cast<int>(std::min<int64_t>(64, n - base));
    const uint64_t w = load_bits(p, base, nb);
    if (w == 0) continue;
    if (nb < 64) {
      pos = compact_word(src + base, w, nb, dst, pos);
    } else if (w == ~uint64_t{0}) {
      std::memcpy(dst + pos, src + base, 64 * sizeof(T));
      pos += 64;
    } else {
      pos = mixed(src + base, w, dst, pos);
    }
  }
}

template <typename T>
void compact_scalar(const T* src, const BooleanBuffer& bits, T* dst) {
  walk_words(src, bits, dst, [](const T* s, uint64_t w, T* d, int64_t pos) { return compact_word(s, w, 64, d, pos); });
}

// Spare room the vector kernels may write past the last selected value.
constexpr int64_t kCompactSlack = 64;

#if defined(__x86_64__)
// AVX-512: the processor's own compress, 64 bytes of values per instruction. The
// register form and a full store: the form that stores straight to memory is slow on
// some processors. Each store may run up to 64 bytes past the cursor.
#define SORVI_AVX512_COMPRESS(NAME, T, LANES, COMPRESS, MASK_T, TARGET)                                           \
  __attribute__((target(TARGET))) void NAME(const void* src, const BooleanBuffer& bits, void* dst) {               \
    walk_words(static_cast<const T*>(src), bits, static_cast<T*>(dst),                                               \
               [](const T* s, uint64_t w, T* d, int64_t pos) __attribute__((target(TARGET))) {                    \
      for (int q = 0; q < 64 / (LANES); ++q) {                                                                     \
        const auto m = static_cast<MASK_T>(w >> (q * (LANES)));                                                     \
        if (m == 0) continue;                                                                                       \
        __m512i v = _mm512_loadu_si512(s + q * (LANES));                                                             \
        _mm512_storeu_si512(d + pos, COMPRESS(m, v));                                                               \
        pos += __builtin_popcountll(m);                                                                             \
      }                                                                                                             \
      return pos;                                                                                                   \
    });                                                                                                             \
  }
SORVI_AVX512_COMPRESS(compact8_avx512, uint8_t, 64, _mm512_maskz_compress_epi8, __mmask64, "avx512f,avx512bw,avx512vbmi2,popcnt")
SORVI_AVX512_COMPRESS(compact16_avx512, uint16_t, 32, _mm512_maskz_compress_epi16, __mmask32, "avx512f,avx512bw,avx512vbmi2,popcnt")
SORVI_AVX512_COMPRESS(compact32_avx512, uint32_t, 16, _mm512_maskz_compress_epi32, __mmask16, "avx512f,popcnt")
SORVI_AVX512_COMPRESS(compact64_avx512, uint64_t, 8, _mm512_maskz_compress_epi64, __mmask8, "avx512f,popcnt")
#undef SORVI_AVX512_COMPRESS

// AVX2 has no compress: a table gives, for each 8-bit mask, the lanes to gather to the front.
struct ShuffleTable {
  uint64_t lanes32[256];   // eight 1-byte lane numbers for 32-bit values
  uint32_t lanes64[16][8]; // 32-bit lane pairs for 64-bit values, four per mask
  ShuffleTable() {
    for (int m = 0; m < 256; ++m) {
      uint64_t e = 0;
      int k = 0;
      for (int b = 0; b < 8; ++b)
        if (m >> b & 1) e |= uint64_t(b) << (8 * k++);
      lanes32[m] = e;
    }
    for (int m = 0; m < 16; ++m) {
      int k = 0;
      for (int b = 0; b < 4; ++b)
        if (m >> b & 1) {
          lanes64[m][2 * k] = static_cast<uint32_t>(2 * b);
          lanes64[m][2 * k + 1] = static_cast<uint32_t>(2 * b + 1);
          ++k;
        }
      for (; k < 4; ++k) lanes64[m][2 * k] = lanes64[m][2 * k + 1] = 0;
    }
  }
};
const ShuffleTable& shuffle_table() {
  static const ShuffleTable t;
  return t;
}

__attribute__((target("avx2,popcnt"))) void compact32_avx2(const void* src, const BooleanBuffer& bits, void* dst) {
  const ShuffleTable& t = shuffle_table();
  walk_words(static_cast<const uint32_t*>(src), bits, static_cast<uint32_t*>(dst),
             [&t](const uint32_t* s, uint64_t w, uint32_t* d, int64_t pos) __attribute__((target("avx2,popcnt"))) {
               for (int q = 0; q < 8; ++q) {
                 const auto m = static_cast<uint8_t>(w >> (8 * q));
                 __m256i lanes = _mm256_cvtepu8_epi32(_mm_cvtsi64_si128(static_cast<long long>(t.lanes32[m])));
                 __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 8 * q));
                 _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + pos), _mm256_permutevar8x32_epi32(v, lanes));
                 pos += __builtin_popcount(m);
               }
               return pos;
             });
}

__attribute__((target("avx2,popcnt"))) void compact64_avx2(const void* src, const BooleanBuffer& bits, void* dst) {
  const ShuffleTable& t = shuffle_table();
  walk_words(static_cast<const uint64_t*>(src), bits, static_cast<uint64_t*>(dst),
             [&t](const uint64_t* s, uint64_t w, uint64_t* d, int64_t pos) __attribute__((target("avx2,popcnt"))) {
               for (int q = 0; q < 16; ++q) {
                 const auto m = static_cast<unsigned>(w >> (4 * q)) & 0xF;
                 __m256i lanes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t.lanes64[m]));
                 __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + 4 * q));
                 _mm256_storeu_si256(reinterpret_cast<__m256i*>(d + pos), _mm256_permutevar8x32_epi32(v, lanes));
                 pos += __builtin_popcount(m);
               }
               return pos;
             });
}

// Mask bits gathered to the bottom of a word: the selected validity or boolean bits.
__attribute__((target("bmi2"))) uint64_t pext_bmi2(uint64_t v, uint64_t m) { return _pext_u64(v, m); }
#endif

uint64_t pext_portable(uint64_t v, uint64_t m) {
  uint64_t r = 0;
  int k = 0;
  while (m != 0) {
    int b = __builtin_ctzll(m);
    r |= ((v >> b) & 1) << k++;
    m &= m - 1;
  }
  return r;
}

using CompactFn = void (*)(const void* src, const BooleanBuffer& bits, void* dst);

struct FilterKernels {
  CompactFn by_width[4] = {nullptr, nullptr, nullptr, nullptr};  // 1, 2, 4 and 8 bytes
  uint64_t (*pext)(uint64_t, uint64_t) = pext_portable;
};

// Chosen once: the processor's features do not change while the process runs.
const FilterKernels& kernels() {
  static const FilterKernels k = [] {
    FilterKernels f;
#if defined(__x86_64__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
      f.by_width[2] = compact32_avx512;
      f.by_width[3] = compact64_avx512;
      if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2")) {
        f.by_width[0] = compact8_avx512;
        f.by_width[1] = compact16_avx512;
      }
    } else if (__builtin_cpu_supports("avx2")) {
      f.by_width[2] = compact32_avx2;
      f.by_width[3] = compact64_avx2;
    }
    // Microcoded and slow on the other maker's processors before their AVX-512 ones.
    if (__builtin_cpu_supports("bmi2") && (__builtin_cpu_is("intel") || __builtin_cpu_supports("avx512f")))
      f.pext = pext_bmi2;
#endif
    return f;
  }();
  return k;
}

// 64 bits of a bitmap from any bit position, zero above `nb`.
inline uint64_t load_bits_at(const uint8_t* p, int64_t bit, int nb) {
  const uint8_t* q = p + bit / 8;
  const int sh = static_cast<int>(bit % 8);
  const int bytes = (sh + nb + 7) / 8;
  uint64_t lo = 0;
  std::memcpy(&lo, q, static_cast<size_t>(std::min(bytes, 8)));
  uint64_t w = lo >> sh;
  if (bytes > 8) w |= static_cast<uint64_t>(q[8]) << (64 - sh);
  return nb == 64 ? w : w & ((uint64_t{1} << nb) - 1);
}

// The bits of `src` (from bit `src_offset`) where the mask is set, packed together.
BooleanBuffer filter_bits(const uint8_t* src, int64_t src_offset, const BooleanBuffer& mask, int64_t count) {
  const auto pext = kernels().pext;
  const uint8_t* p = mask.data() + mask.offset() / 8;
  const int64_t n = mask.len();
  MutableBuffer out = MutableBuffer::zeroed(bit_util::ceil8(count) + 16);
  uint8_t* o = out.data();
  int64_t at = 0;
  auto put = [&](uint64_t r, int c) {
    uint64_t lo;
    const int64_t byte = at / 8;
    const int sh = static_cast<int>(at % 8);
    std::memcpy(&lo, o + byte, 8);
    lo |= r << sh;
    std::memcpy(o + byte, &lo, 8);
    if (sh != 0 && c + sh > 64) o[byte + 8] |= static_cast<uint8_t>(r >> (64 - sh));
    at += c;
  };
  for (int64_t base = 0; base < n; base += 64) {
    const int nb = static_cast<int>(std::min<int64_t>(64, n - base));
    const uint64_t w = load_bits(p, base, nb);
    if (w == 0) continue;
    const uint64_t v = load_bits_at(src, src_offset + base, nb);
    if (w == ~uint64_t{0}) {
      put(v, 64);
    } else {
      put(pext(v, w), __builtin_popcountll(w));
    }
  }
  out.truncate(bit_util::ceil8(count));
  return BooleanBuffer(std::move(out).finish(), 0, count);
}

std::optional<NullBuffer> filter_nulls(const Array& values, const BooleanBuffer& mask, int64_t count) {
  if (!values.nulls()) return std::nullopt;
  const auto& nb = values.nulls()->inner();
  return NullBuffer::from_bits(filter_bits(nb.data(), nb.offset(), mask, count));
}

}  // namespace

Result<ArrayRef> filter(const Array& values, const BooleanArray& mask) {
  if (mask.length() != values.length()) {
    return std::unexpected(Error::invalid_argument(
        fmt::format("Filter predicate of length {} is larger than target array of length {}", mask.length(),
                    values.length())));
  }
  BooleanBuffer bits = effective_mask(mask);
  const int64_t count = bits.count_set_bits();
  if (count == values.length()) return values.slice(0, values.length());
  const DataType& t = *values.data_type();
  if (t.id() == TypeId::Null) return new_null_array(values.data_type(), count);
  auto w = t.byte_width();
  if (w && t.id() != TypeId::FixedSizeList) {
    // Fixed width: few selected rows are visited one by one; otherwise the words are
    // compacted, with the processor's compress where it has one.
    const uint8_t* src = values.data().buffers[0].data() + values.offset() * *w;
    MutableBuffer out(count * *w + kCompactSlack);
    out.resize_uninitialized(count * *w);
    uint8_t* dst = out.data();
    int64_t pos = 0;
    bool sparse = count * 32 < values.length();
    auto copy_one = [&](int64_t i) {
      switch (*w) {
        case 4: std::memcpy(dst + pos * 4, src + i * 4, 4); break;
        case 8: std::memcpy(dst + pos * 8, src + i * 8, 8); break;
        default: std::memcpy(dst + pos * *w, src + i * *w, static_cast<size_t>(*w));
      }
      ++pos;
    };
    const int lg = *w == 1 ? 0 : *w == 2 ? 1 : *w == 4 ? 2 : *w == 8 ? 3 : -1;
    auto dense = [&](auto tag) {
      using T = decltype(tag);
      compact_scalar(reinterpret_cast<const T*>(src), bits, reinterpret_cast<T*>(dst));
    };
    if (sparse) {
      for_each_set(bits, copy_one);
    } else if (lg >= 0 && kernels().by_width[lg]) {
      kernels().by_width[lg](src, bits, dst);
    } else if (*w == 1) {
      dense(uint8_t{});
    } else if (*w == 2) {
      dense(uint16_t{});
    } else if (*w == 4) {
      dense(uint32_t{});
    } else if (*w == 8) {
      dense(uint64_t{});
    } else if (*w == 16) {
      dense(W16{});
    } else if (*w == 32) {
      dense(W32{});
    } else {
      for_each_run(bits, [&](int64_t s, int64_t e) {
        std::memcpy(dst + pos * *w, src + s * *w, static_cast<size_t>((e - s) * *w));
        pos += e - s;
      });
    }
    ArrayData d;
    d.type = values.data_type();
    d.length = count;
    d.buffers = {std::move(out).finish()};
    d.nulls = filter_nulls(values, bits, count);
    return make_array(std::move(d));
  }
  if (t.id() == TypeId::Boolean) {
    const auto& vb = as<BooleanArray>(values).values();
    return BooleanArray::from_bits(filter_bits(vb.data(), vb.offset(), bits, count), filter_nulls(values, bits, count));
  }
  // Other layouts: gather the selected positions.
  std::vector<uint32_t> idx32;
  std::vector<int64_t> idx64;
  bool small = values.length() <= static_cast<int64_t>(UINT32_MAX);
  if (small) idx32.reserve(static_cast<size_t>(count)); else idx64.reserve(static_cast<size_t>(count));
  for_each_set(bits, [&](int64_t i) {
    if (small) idx32.push_back(static_cast<uint32_t>(i)); else idx64.push_back(i);
  });
  if (small) return take(values, *UInt32Array::from_vector(std::move(idx32)));
  return take(values, *Int64Array::from_vector(std::move(idx64)));
}

Result<RecordBatch> filter_record_batch(const RecordBatch& batch, const BooleanArray& mask) {
  std::vector<ArrayRef> cols;
  for (const auto& c : batch.columns()) {
    auto f = VIMRA_TRY(filter(*c, mask));
    cols.push_back(f);
  }
  if (mask.length() != batch.num_rows()) {
    return std::unexpected(Error::invalid_argument("Filter predicate length does not match the batch's row count"));
  }
  RecordBatchOptions o;
  o.row_count = effective_mask(mask).count_set_bits();
  return RecordBatch::try_new_with_options(batch.schema(), std::move(cols), o);
}

}  // namespace arrow::compute
