/*
 * Holds one partition's product-quantized codes beside their row ids and scores them against a
 * query by table lookup. Building a storage checks the codebook and batch, puts the codes in
 * column-major order (byte 0 of every row, then byte 1, and so on) and, for 32-bit float
 * codebooks, keeps a rearranged codebook for faster L2 tables. A query becomes a table of one
 * distance per sub-vector and centroid; a calculator then sums the entries each row's code picks.
 * Table buffers come from a small per-thread pool. Remapping row ids gathers the kept rows and
 * goes through the same construction.
 */
#include "vimra-index/vector/storage/pq_storage.h"

#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>

#include <fmt/format.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "vimra-core/arrow_error.h"
#include "vimra-core/debug_format.h"
#include "vimra-index/frag_reuse/frag_reuse.h"
#include "vimra-index/vector/tensor.h"
#include "vimra-linalg/kernels.h"

namespace vimra::index {

using arrow::Half;

// ---- tables ----

namespace {

// Entry s * c + j of the table is the kernel's distance from piece s of the query to centroid j of
// that piece. With 4 bits, 8 dimensions and m = 2, l is 4 and c is 16, so entry 19 (s = 1, j = 3)
// compares query values 4 to 7 with codebook values 76 to 79.
template <typename T, typename K>
std::vector<float> build_table(std::span<const T> codebook, uint32_t num_bits, size_t m, std::span<const T> query,
                               K kernel) {
  std::vector<float> table;
  // Returns before the division by m below.
  if (m == 0) return table;
  const size_t l = query.size() / m;
  const size_t c = num_bits == 4 ? 16 : 256;
  table.reserve(m * c);
  for (size_t s = 0; s < m; ++s) {
    std::span<const T> q = query.subspan(s * l, l);
    for (size_t j = 0; j < c; ++j) table.push_back(kernel(q, codebook.subspan((s * c + j) * l, l)));
  }
  return table;
}

int32_t total_key(float f) {
  int32_t b = std::bit_cast<int32_t>(f);
  return b ^ ((b >> 31) & 0x7FFFFFFF);
}

// Float tables take each sub-vector's centroids in one batch call of the kernel member: the
// same bits as one call per centroid, without an indirect call per entry. Centroids the
// codebook lacks are left to the per-entry form, which reads only what both spans hold.
template <typename T, typename Batch, typename K>
std::vector<float> build_float_table(std::span<const T> codebook, uint32_t num_bits, size_t m, std::span<const T> query,
                                     Batch batch, K kernel) {
  // The batch kernels take only 32-bit floats, so Half and double fall through to the per-entry
  // form at compile time.
  if constexpr (std::is_same_v<T, float>) {
    const size_t c = num_bits == 4 ? 16 : 256;
    const size_t l = m == 0 ? 0 : query.size() / m;
    // The batch call gets raw pointers and cannot check bounds, so the codebook must hold all m *
    // c * l values before it is used.
    if (m != 0 && l != 0 && codebook.size() >= m * c * l) {
      std::vector<float> table(m * c);
      for (size_t s = 0; s < m; ++s) batch(query.data() + s * l, codebook.data() + s * c * l, l, c, table.data() + s * c);
      return table;
    }
  }
  return build_table<T>(codebook, num_bits, m, query, kernel);
}

}  // namespace

// The two callables must measure the same distance, since the codebook's type and size decide
// which of them fills the table.
template <typename T>
std::vector<float> build_l2_distance_table(std::span<const T> codebook, uint32_t num_bits, size_t m,
                                           std::span<const T> query) {
  return build_float_table<T>(
      codebook, num_bits, m, query,
      [](const float* q, const float* v, size_t d, size_t n, float* out) { linalg::kernels().l2_batch_f32(q, v, d, n, out); },
      [](auto a, auto b) { return linalg::l2(a, b); });
}
// Same layout as the L2 table, but every entry is a dot distance, so a sum over m entries needs
// the correction that the calculator applies for DistanceType::Dot.
template <typename T>
std::vector<float> build_dot_distance_table(std::span<const T> codebook, uint32_t num_bits, size_t m,
                                            std::span<const T> query) {
  return build_float_table<T>(
      codebook, num_bits, m, query,
      [](const float* q, const float* v, size_t d, size_t n, float* out) {
        linalg::kernels().dot_batch_f32(q, d, v, d, n, out);
      },
      [](auto a, auto b) { return linalg::dot_distance(a, b); });
}
// The template bodies live in this source file, so other translation units can link only the
// element types instantiated here.
template std::vector<float> build_l2_distance_table<Half>(std::span<const Half>, uint32_t, size_t, std::span<const Half>);
template std::vector<float> build_l2_distance_table<float>(std::span<const float>, uint32_t, size_t,
                                                           std::span<const float>);
template std::vector<float> build_l2_distance_table<double>(std::span<const double>, uint32_t, size_t,
                                                            std::span<const double>);
template std::vector<float> build_dot_distance_table<Half>(std::span<const Half>, uint32_t, size_t,
                                                           std::span<const Half>);
template std::vector<float> build_dot_distance_table<float>(std::span<const float>, uint32_t, size_t,
                                                            std::span<const float>);
template std::vector<float> build_dot_distance_table<double>(std::span<const double>, uint32_t, size_t,
                                                             std::span<const double>);

// ---- code scans ----

void compute_exact_4bit_distances(std::span<const float> table, size_t n, std::span<const uint8_t> codes, size_t start,
                                  size_t count, std::span<float> distances) {
  // Codes are column-major: byte j of vector v is codes[j * n + v], with n vectors in all. Results
  // are added to what distances already holds, at the vector's absolute index, so the caller must
  // zero the range [start, start + count) first.
  const size_t b = n == 0 ? 0 : codes.size() / n;
  for (size_t j = 0; j < b; ++j) {
    const uint8_t* col = codes.data() + j * n;
    // A byte packs two 4-bit codes, so each byte position owns 32 table entries: 16 for the low
    // half, then 16 for the high half. Byte 0xA3 in column 1 adds table[32 + 3] and table[48 +
    // 10].
    const float* lo = table.data() + 32 * j;
    const float* hi = lo + 16;
    for (size_t v = start; v < start + count; ++v) {
      distances[v] = distances[v] + lo[col[v] & 15];
      distances[v] = distances[v] + hi[col[v] >> 4];
    }
  }
}

// Sums quantised table entries for whole blocks of 16 vectors. The last n % 16 vectors are not
// written to out, so the caller must score them another way. It must give the same bytes as the
// SIMD form, because the CPU decides which one runs.
void sum_4bit_blocks_plain(std::span<const uint8_t> lut, size_t b, size_t n, std::span<const uint8_t> codes,
                           std::span<uint8_t> out) {
  // Adds in unsigned int and caps at 255, so a large distance stays large: 200 + 100 gives 255,
  // where a plain byte sum would wrap to 44 and look near.
  auto sat = [](unsigned a, unsigned x) { return static_cast<uint8_t>(std::min(255u, a + x)); };
  for (size_t i = 0; i < n / 16; ++i) {
    uint8_t acc[16] = {};
    for (size_t j = 0; j < b; ++j) {
      const uint8_t* col = codes.data() + j * n + 16 * i;
      for (int l = 0; l < 16; ++l) {
        acc[l] = sat(acc[l], lut[32 * j + (col[l] & 15)]);
        acc[l] = sat(acc[l], lut[32 * j + 16 + (col[l] >> 4)]);
      }
    }
    std::copy_n(acc, 16, out.data() + 16 * i);
  }
}

#if defined(__x86_64__)
// Only this function is compiled for SSSE3, so it may be called only after simd_support() has
// returned true. Each shuffle performs 16 table lookups at once, which is why the tables have 16
// entries and the vectors go in blocks of 16.
__attribute__((target("ssse3"))) void sum_4bit_blocks_simd(std::span<const uint8_t> lut, size_t b, size_t n,
                                                          std::span<const uint8_t> codes, std::span<uint8_t> out) {
  const __m128i low = _mm_set1_epi8(0x0F);
  for (size_t i = 0; i < n / 16; ++i) {
    __m128i acc = _mm_setzero_si128();
    for (size_t j = 0; j < b; ++j) {
      __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(codes.data() + j * n + 16 * i));
      __m128i tlo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut.data() + 32 * j));
      __m128i thi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(lut.data() + 32 * j + 16));
      // The shuffle yields zero for an index byte whose top bit is set, so the high half must be
      // masked off first. The saturating add matches the cap in the plain form.
      acc = _mm_adds_epu8(acc, _mm_shuffle_epi8(tlo, _mm_and_si128(c, low)));
      // The shift works on 16-bit lanes, so bits of the neighbouring byte spill into the upper
      // half, and the mask removes them. The bytes 0xA3, 0x5C form 0x5CA3, which shifts to 0x05CA;
      // masking its low byte 0xCA leaves 0x0A, the wanted high half of 0xA3.
      acc = _mm_adds_epu8(acc, _mm_shuffle_epi8(thi, _mm_and_si128(_mm_srli_epi16(c, 4), low)));
    }
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.data() + 16 * i), acc);
  }
}
// The CPU is asked once per process; later calls read the stored answer.
bool simd_support() {
  static const bool yes = __builtin_cpu_supports("ssse3");
  return yes;
}
#else
void sum_4bit_blocks_simd(std::span<const uint8_t> lut, size_t b, size_t n, std::span<const uint8_t> codes,
                          std::span<uint8_t> out) {
  // Keeps the name defined on other platforms, where simd_support() returns false and
  // compute_pq_distances takes the plain form directly.
  sum_4bit_blocks_plain(lut, b, n, codes, out);
}
bool simd_support() { return false; }
#endif

// Returns one distance per vector. Other than 4-bit codes are summed exactly. For 4-bit codes the
// first vectors are exact, the later whole blocks of 16 are approximated with byte-sized tables,
// and the tail is exact again, so results within one call differ in precision.
std::vector<float> compute_pq_distances(std::span<const float> table, uint32_t num_bits, size_t m,
                                        std::span<const uint8_t> codes, size_t k_hint) {
  if (codes.empty() || m == 0) return {};
  // Every width other than 4 is read as one byte per sub-vector, so n is the byte count over m.
  if (num_bits != 4) {
    const size_t n = codes.size() / m;
    std::vector<float> d(n);
    linalg::kernels().pq8_sums(table.data(), codes.data(), m, n, d.data());
    return d;
  }
  const size_t b = m / 2;
  // Two codes share a byte, so a vector takes m / 2 bytes: 800 bytes with m = 16 make 100 vectors.
  const size_t n = codes.size() * 2 / m;
  std::vector<float> d(n, 0.0f);
  // At least 200 vectors, or k_hint if larger, are summed exactly, capped at n. They also serve as
  // the sample whose largest distance sets the quantisation range.
  const size_t e = std::min(n, std::max<size_t>(k_hint, 200));
  compute_exact_4bit_distances(table, n, codes, 0, e, d);
  float max = d[0];
  // Comparing keys instead of floats gives NaN a fixed place in the order, so the outcome does not
  // depend on where a NaN stands.
  for (size_t v = 1; v < e; ++v) {
    if (total_key(d[v]) > total_key(max)) max = d[v];
  }
  // The minimum is taken over single table entries, while max is a sum of m entries.
  float min = std::numeric_limits<float>::infinity();
  for (float t : table) {
    if (!std::isnan(t) && t < min) min = t;
  }
  // Stretches the range min to max over one byte. With min = 1 and max = 52 the scale is 5, so a
  // table entry of 4 becomes 15. Sums beyond the range saturate at 255.
  const float scale = 255.0f / (max - min);
  std::vector<uint8_t> lut(table.size());
  for (size_t i = 0; i < table.size(); ++i) {
    float q = std::round((table[i] - min) * scale);
    // Clamping has to come before the cast, because converting an out-of-range float to uint8_t is
    // undefined. NaN becomes 0; it arises when max equals min, as the scale is then infinite and a
    // zero difference times infinity is NaN.
    lut[i] = std::isnan(q) || q < 0 ? 0 : q > 255 ? 255 : static_cast<uint8_t>(q);
  }
  // The block sums cover only [0, whole), where whole is n rounded down to a multiple of 16.
  const size_t whole = n / 16 * 16;
  std::vector<uint8_t> quantised(n, 0);
  if (simd_support()) {
    // Blocks start at vector 0 even though the first e results are already exact; their quantised
    // sums are simply not read.
    sum_4bit_blocks_simd(lut, b, n, codes, quantised);
  } else {
    sum_4bit_blocks_plain(lut, b, n, codes, quantised);
  }
  if (n % 16 != 0) {
    // Exact sums fill what the blocks miss, without adding twice to the first e. For n = 250 and e
    // = 200, whole is 240: 200 to 239 are approximated and 240 to 249 exact. For n = 205, whole is
    // 192, so the exact part resumes at 200.
    const size_t from = std::max(e, whole);
    compute_exact_4bit_distances(table, n, codes, from, n - from, d);
  }
  // Every one of the m table entries summed was shifted down by min: add m of them back.
  const float factor = (max - min) / 255.0f;
  // With m = 16, min = 1 and max = 52 the factor is 0.2 and the offset 16, so a byte sum of 100
  // becomes 36.
  const float offset = static_cast<float>(m) * min;
  for (size_t v = e; v < whole; ++v) d[v] = static_cast<float>(quantised[v]) * factor + offset;
  return d;
}

// ---- calculator ----

// A partition's codes (and row ids) of at most this many bytes are asked for ahead of the
// search; larger ones stream in through the processor's own prefetch.
constexpr size_t kPrefetchedBytes = size_t{1} << 16;

// Scores a single vector by stepping through the columns n bytes apart. The id must be below the
// number of stored vectors, as nothing here checks it.
float PQDistCalculator::distance(uint32_t id) const {
  const size_t b = nbits_ == 4 ? m_ / 2 : m_;
  const auto codes = codes_;
  const size_t n = b == 0 ? 0 : codes.size() / b;
  float sum;
  if (nbits_ == 4) {
    // Column 0 seeds the sum, so both loops start at 1.
    sum = table_[codes[id] & 15] + table_[16 + (codes[id] >> 4)];
    for (size_t j = 1; j < b; ++j) {
      uint8_t x = codes[id + j * n];
      // The two halves of a byte are added to each other before joining the sum. Float addition is
      // not associative, so regrouping could change the last bits of the result.
      float pair = table_[32 * j + (x & 15)] + table_[32 * j + 16 + (x >> 4)];
      sum = sum + pair;
    }
  } else {
    const size_t c = size_t{1} << nbits_;
    sum = table_[codes[id]];
    for (size_t j = 1; j < b; ++j) sum = sum + table_[j * c + codes[id + j * n]];
  }
  // Every dot entry is taken to carry a constant 1, so a sum of m entries holds m of them where
  // one distance should hold one. With m = 8, 7 is subtracted.
  if (dt_ == DistanceType::Dot) return sum - (static_cast<float>(m_) + -1.0f);
  return sum;
}

std::vector<float> PQDistCalculator::distance_all(size_t k_hint) const {
  std::vector<float> d;
  distance_all_into(k_hint, d);
  return d;
}

// Scores every stored vector. For 8-bit codes a buffer that is already large enough is reused
// without allocating; the other path replaces the vector with a new one.
void PQDistCalculator::distance_all_into(size_t k_hint, std::vector<float>& out) const {
  const auto codes = codes_;
  if (nbits_ != 4 && m_ != 0 && !codes.empty()) {
    // compute_pq_distances' 8-bit sums, into the caller's buffer: the kernel writes every one.
    const size_t n = codes.size() / m_;
    out.resize(n);
    linalg::kernels().pq8_sums(table_.data(), codes.data(), m_, n, out.data());
  } else {
    // Also handles empty codes: the result is then empty, so distances from an earlier call do not
    // stay in out.
    out = compute_pq_distances(table_, nbits_, m_, codes, k_hint);
  }
  if (dt_ == DistanceType::Dot) {
    const float shift = static_cast<float>(m_) - 1.0f;
    for (float& x : out) x = x - shift;
  }
}

// ---- storage ----

std::vector<uint8_t> transpose_pq_codes(std::span<const uint8_t> codes, size_t rows, size_t columns) {
  // Empty input returns before the column check, so a batch without rows passes whatever its
  // width.
  if (codes.empty()) return {codes.begin(), codes.end()};
  VIMRA_CHECK(columns > 0, "chunk size must be non-zero");
  const size_t chunks = codes.size() / columns;
  std::vector<uint8_t> out(codes.size());
  if (chunks == 0) return out;
  // The last chunk's last byte lands furthest: checking it checks every position.
  size_t furthest = 0;
  // Positions run up to (columns - 1) * rows + chunks - 1. With 3 rows of 2 bytes that is 3 + 2 =
  // 5, inside the 6 bytes. The overflow builtins stop huge arguments from wrapping to a small
  // position that would pass.
  const bool overflow = __builtin_mul_overflow(columns - 1, rows, &furthest) ||
                        __builtin_add_overflow(furthest, chunks - 1, &furthest);
  VIMRA_CHECK(!overflow && furthest < out.size(), "index out of bounds");
  // Rows a0 a1, b0 b1, c0 c1 come out as a0 b0 c0 a1 b1 c1.
  for (size_t r = 0; r < chunks; ++r)
    for (size_t c = 0; c < columns; ++c) out[c * rows + r] = codes[r * columns + c];
  return out;
}

namespace {

// Takes one row-major code of b bytes per id and returns the batch with its codes transposed. The
// row ids go first and the codes second, which the schema must match and make() relies on when it
// reads columns by position.
Result<arrow::RecordBatch> code_batch(const arrow::SchemaRef& schema, std::vector<uint64_t> ids,
                                      std::vector<uint8_t> row_major, size_t b) {
  const size_t rows = ids.size();
  auto transposed = transpose_pq_codes(row_major, rows, b);
  auto list = VIMRA_TRY(arrow::FixedSizeListArray::try_new_from_values(arrow::UInt8Array::from_vector(std::move(transposed)),
                                                             static_cast<int32_t>(b)));
  // Keep the schema's own code field (list size B): build the column under it.
  return VIMRA_TRY(arrow::RecordBatch::try_new(
      schema, {arrow::UInt64Array::from_vector(std::move(ids)), arrow::ArrayRef(std::move(list))}));
}

// Rebuilds the approximate vector of one code by joining the centroids it names, in sub-vector
// order. M must be the codebook's own element type, because the array is cast without a check
// here.
template <typename M>
arrow::ArrayRef decode(std::span<const uint8_t> code, const arrow::Array& book, uint32_t nbits, size_t m, size_t dim) {
  using T = typename M::Native;
  auto flat = arrow::as<arrow::PrimitiveArray<M>>(book).values();
  const size_t w = dim / m;
  std::vector<T> out;
  out.reserve(dim);
  auto append = [&](size_t centroid) {
    auto c = flat.subspan(centroid * w, w);
    out.insert(out.end(), c.begin(), c.end());
  };
  for (size_t k = 0; k < code.size(); ++k) {
    if (nbits == 4) {
      // Centroids are numbered across all sub-vectors, 16 for each. Byte k covers sub-vectors 2k
      // and 2k + 1, so its halves start at 32k and 32k + 16: byte 0xA3 at k = 1 names centroids 35
      // and 58.
      append(32 * k + (code[k] & 15));
      append(32 * k + 16 + (code[k] >> 4));
    } else {
      append(k * 256 + code[k]);
    }
  }
  return arrow::PrimitiveArray<M>::from_vector(std::move(out));
}

}  // namespace

// Rearranges each sub-vector's block from centroid after centroid to dimension after dimension, so
// that one value of many centroids lies side by side. A null result is no error: it means the
// shape or type does not fit, and the calculators then build the table from the codebook as
// stored.
std::shared_ptr<const std::vector<float>> turn_codebook(const arrow::Array& codebook_values, uint32_t num_bits,
                                                        uint64_t num_sub_vectors, uint64_t dimension) {
  if (codebook_values.type_id() != arrow::TypeId::Float32 || (num_bits != 4 && num_bits != 8)) return nullptr;
  const uint64_t c = uint64_t{1} << num_bits;
  // The zero test comes before the remainder, which would otherwise divide by zero. The length
  // test makes sure the copy below stays inside the codebook.
  if (num_sub_vectors == 0 || dimension == 0 || dimension % num_sub_vectors != 0 ||
      static_cast<uint64_t>(codebook_values.length()) != c * dimension) {
    return nullptr;
  }
  std::span<const float> book = arrow::as<arrow::Float32Array>(codebook_values).values();
  const size_t l = dimension / num_sub_vectors;
  auto out = std::make_shared<std::vector<float>>(book.size());
  for (size_t s = 0; s < num_sub_vectors; ++s) {
    const float* from = book.data() + s * c * l;
    float* to = out->data() + s * c * l;
    for (size_t j = 0; j < c; ++j)
      for (size_t t = 0; t < l; ++t) to[t * c + j] = from[j * l + t];
  }
  return out;
}

namespace {

// Spare table buffers of this thread, the most recently returned last.
constexpr size_t kSpareTables = 4;
// A buffer above 2^20 floats (4 MiB) is freed instead of kept, which bounds a thread's spares to
// about 16 MiB.
constexpr size_t kSpareTableFloats = size_t{1} << 20;
// A calculator destroyed during thread exit after the spares (one kept in another
// thread-local object) finds them gone: the flag, which has no destructor, says so.
thread_local bool spares_gone = false;
// The destructor raises the flag as the thread's buffers go away; both pool functions must read
// the flag before touching the pool.
struct SpareTables {
  std::vector<std::vector<float>> buffers;
  ~SpareTables() { spares_gone = true; }
};
// The pool is created on a thread's first use, and no lock is needed because no other thread gets
// at it through this function.
std::vector<std::vector<float>>& spare_tables() {
  thread_local SpareTables spares;
  return spares.buffers;
}

}  // namespace

// Returns a buffer of exactly size floats. A reused one still holds the entries of an earlier
// table, so the caller must write every entry before reading any.
std::vector<float> take_table_buffer(size_t size) {
  if (spares_gone) return std::vector<float>(size);
  auto& spares = spare_tables();
  // Searches from the back, so the most recently returned buffer of this size is taken first, as
  // the likeliest to be in cache.
  for (size_t i = spares.size(); i-- > 0;) {
    if (spares[i].size() == size) {
      std::vector<float> b = std::move(spares[i]);
      spares.erase(spares.begin() + static_cast<std::ptrdiff_t>(i));
      return b;
    }
  }
  return std::vector<float>(size);
}

// Takes over the buffer and keeps it for a later take_table_buffer call on the same thread. A
// calculator released on another thread therefore feeds that thread's pool.
void give_table_buffer(std::vector<float> buffer) {
  if (buffer.empty() || buffer.size() > kSpareTableFloats || spares_gone) return;
  auto& spares = spare_tables();
  // When the pool is full the oldest buffer at the front makes room.
  if (spares.size() == kSpareTables) spares.erase(spares.begin());
  spares.push_back(std::move(buffer));
}

Result<ProductQuantizationStorage> ProductQuantizationStorage::create(
    std::shared_ptr<const arrow::FixedSizeListArray> codebook, const arrow::RecordBatch& input, uint32_t nbits,
    uint64_t m, uint64_t dimension, DistanceType distance_type, bool transposed, FragReuseIndexRef frag_reuse_index) {
  return make(std::move(codebook), input, nbits, m, dimension, distance_type, transposed, std::move(frag_reuse_index),
              nullptr);
}

// All construction ends here. Whatever the input layout, the finished storage holds two columns,
// row ids then column-major codes. Bad input returns an error before any storage is built.
Result<ProductQuantizationStorage> ProductQuantizationStorage::make(
    std::shared_ptr<const arrow::FixedSizeListArray> codebook, const arrow::RecordBatch& input, uint32_t nbits,
    uint64_t m, uint64_t dimension, DistanceType distance_type, bool transposed, FragReuseIndexRef frag_reuse_index,
    std::shared_ptr<const std::vector<float>> book_by_dimension) {
  // Cosine is held as L2 from here on, so the table builders need to tell only Dot from L2.
  if (distance_type == DistanceType::Cosine) distance_type = DistanceType::L2;
  if (distance_type == DistanceType::Hamming) {
    return std::unexpected(VimraError::index(
        "DistanceType is not supported: " + std::string(linalg::debug_name(distance_type))));
  }
  if (nbits != 4 && nbits != 8) {
    return std::unexpected(VimraError::index(fmt::format("Unsupported number of bits: {}", nbits)));
  }
  // Zero is tested first because the remainder would divide by it. An even m is needed for 4-bit
  // codes since two sub-vectors share each byte.
  if (m == 0 || dimension % m != 0 || (nbits == 4 && m % 2 != 0)) {
    return std::unexpected(VimraError::index(fmt::format(
        "PQ storage: num_sub_vectors {} must divide the dimension {} (and be even for 4-bit codes)", m, dimension)));
  }
  if (codebook == nullptr) return std::unexpected(VimraError::index("Codebook not found in PQ metadata"));
  // A codebook whose values are exactly its lists' is taken as it is: every partition's
  // storage then shares one array, whose header stays in cache across a query's probes.
  const int64_t book_values = codebook->length() * codebook->value_length();
  // A sliced list array can start partway into its values, so its own range is cut out before
  // lengths are compared.
  arrow::ArrayRef book = codebook->value_offset(0) == 0 && codebook->values()->length() == book_values
                             ? codebook->values()
                             : codebook->values()->slice(codebook->value_offset(0), book_values);
  if (!book->data_type()->is_floating()) {
    return std::unexpected(VimraError::index("Unsupported data type: " + book->data_type()->to_string()));
  }
  // Each of the m sub-vectors has 2^nbits centroids of dimension / m values, so m cancels out: 8
  // bits and 128 dimensions need 32768 values.
  const uint64_t want = (uint64_t{1} << nbits) * dimension;
  if (static_cast<uint64_t>(book->length()) != want) {
    return std::unexpected(VimraError::index(fmt::format("PQ storage: the codebook holds {} values, expected {}",
                                                         book->length(), want)));
  }
  arrow::RecordBatch batch = input;
  // A batch of other than two columns is projected to `_rowid` and `__pq_code`. The columns
  // are taken by position below, so two columns in the other order are put in order too.
  const bool swapped = batch.num_columns() == 2 && batch.schema()->field(1)->name() == kRowIdColumn &&
                       batch.schema()->field(0)->name() == "__pq_code";
  if (batch.num_columns() != 2 || swapped) {
    std::vector<size_t> pick;
    for (std::string_view name : {kRowIdColumn, std::string_view("__pq_code")}) {
      auto i = VIMRA_TRY(batch.schema()->try_index_of(name));
      pick.push_back(i);
    }
    batch = VIMRA_TRY(batch.project(pick));
  }
  arrow::ArrayRef ids = batch.column_by_name(kRowIdColumn);
  if (ids == nullptr) return std::unexpected(VimraError::index("Row ID column not found from PQ storage"));
  if (ids->type_id() != arrow::TypeId::UInt64) {
    return std::unexpected(VimraError::index("Row ID column is not of type UInt64"));
  }
  arrow::ArrayRef code = batch.column_by_name("__pq_code");
  const size_t b = nbits == 4 ? m / 2 : m;
  // The order of these tests matters: null first, then the list type, and only then the casts that
  // depend on it.
  if (code == nullptr || code->type_id() != arrow::TypeId::FixedSizeList ||
      arrow::as<arrow::FixedSizeListArray>(*code).values()->type_id() != arrow::TypeId::UInt8 ||
      static_cast<size_t>(arrow::as<arrow::FixedSizeListArray>(*code).value_length()) != b ||
      code->length() != ids->length()) {
    return std::unexpected(VimraError::index(fmt::format(
        "PQ storage: __pq_code must hold {} lists of {} bytes", ids->length(), b)));
  }
  const auto& list = arrow::as<arrow::FixedSizeListArray>(*code);
  const size_t n = static_cast<size_t>(ids->length());
  // Row-major input is copied out and transposed. The subspan begins at the list's offset, so a
  // sliced batch contributes only its own rows.
  if (!transposed) {
    auto flat = arrow::as<arrow::UInt8Array>(*list.values()).values().subspan(static_cast<size_t>(list.value_offset(0)),
                                                                               n * b);
    auto ids_vec = std::vector<uint64_t>(arrow::as<arrow::UInt64Array>(*ids).values().begin(),
                                         arrow::as<arrow::UInt64Array>(*ids).values().end());
    batch = VIMRA_TRY(code_batch(batch.schema(), std::move(ids_vec), std::vector<uint8_t>(flat.begin(), flat.end()), b));
  }
  ProductQuantizationStorage s;
  s.batch_ = batch;
  const auto& codes = arrow::as<arrow::FixedSizeListArray>(*batch.column(1));
  // Cut to exactly n * b bytes, because later code finds the row count by dividing the size of
  // codes_ by the bytes per row.
  s.pq_code_ = std::static_pointer_cast<const arrow::UInt8Array>(
      codes.values()->slice(codes.value_offset(0), static_cast<int64_t>(n * b)));
  s.row_ids_ = std::static_pointer_cast<const arrow::UInt64Array>(batch.column(0));
  // codes_ and ids_ are views into pq_code_ and row_ids_, which keep the memory alive. Each view
  // must be reset whenever its array changes.
  s.codes_ = s.pq_code_->values();
  s.ids_ = s.row_ids_->values();
  s.book_ = book;
  // A rearranged codebook handed in is checked only by size, so the caller must pass the one made
  // from this same codebook. Otherwise it is computed here, and may come out null.
  if (book_by_dimension == nullptr || book_by_dimension->size() != static_cast<size_t>(book->length())) {
    book_by_dimension = turn_codebook(*book, nbits, m, dimension);
  }
  s.book_by_dimension_ = book_by_dimension;
  s.distance_type_ = distance_type;
  s.metadata_.codebook = std::move(codebook);
  // The pointer is moved only now, after book_by_dimension_ has taken its copy. Holding it in the
  // metadata lets storages made from that metadata share one copy.
  s.metadata_.codebook_by_dimension = std::move(book_by_dimension);
  s.metadata_.nbits = nbits;
  s.metadata_.num_sub_vectors = m;
  s.metadata_.dimension = dimension;
  s.metadata_.codebook_position = 0;
  // True for either input, since row-major codes were transposed above; a reader of this metadata
  // must not transpose them again.
  s.metadata_.transposed = true;
  if (frag_reuse_index != nullptr && !frag_reuse_index->row_id_maps().empty()) {
    // Codes are stored column-major: the kept rows are gathered and transposed back.
    return s.rebuild_rows([&](uint64_t id) { return frag_reuse_index->remap_row_id(id); });
  }
  return s;
}

Result<ProductQuantizationStorage> ProductQuantizationStorage::try_from_batch(const arrow::RecordBatch& batch,
                                                                              const ProductQuantizationMetadata& md,
                                                                              DistanceType distance_type,
                                                                              FragReuseIndexRef frag_reuse_index) {
  std::shared_ptr<const arrow::FixedSizeListArray> codebook = md.codebook;
  std::shared_ptr<const std::vector<float>> by_dimension = md.codebook_by_dimension;
  // Without a decoded codebook it is read from the serialized tensor. The rearranged copy is then
  // dropped, because it could not be known to belong to the newly decoded values.
  if (codebook == nullptr) {
    VIMRA_ASSIGN_OR_RETURN(Tensor t, decode_tensor(md.codebook_tensor));
    VIMRA_ASSIGN_OR_RETURN(codebook, tensor_to_fixed_size_list(t));
    by_dimension = nullptr;
  }
  return make(std::move(codebook), batch, md.nbits, md.num_sub_vectors, md.dimension, distance_type, md.transposed,
              std::move(frag_reuse_index), std::move(by_dimension));
}

// Collects one row's bytes from the columns. With n = 3 rows of 2 bytes, id 1 reads positions 1
// and 4. The id must be below n, or the bytes would come from other rows.
std::vector<uint8_t> ProductQuantizationStorage::get_pq_code(uint32_t id) const {
  const size_t b = metadata_.nbits == 4 ? metadata_.num_sub_vectors / 2 : metadata_.num_sub_vectors;
  auto codes = codes_;
  const size_t n = codes.size() / b;
  std::vector<uint8_t> out;
  for (size_t p = id; p < codes.size(); p += n) out.push_back(codes[p]);
  return out;
}

arrow::ArrayRef ProductQuantizationStorage::get_centroids(std::span<const uint8_t> code) const {
  const size_t m = metadata_.num_sub_vectors, dim = metadata_.dimension;
  switch (book_->type_id()) {
    case arrow::TypeId::Float16: return decode<arrow::Float16Type>(code, *book_, metadata_.nbits, m, dim);
    case arrow::TypeId::Float32: return decode<arrow::Float32Type>(code, *book_, metadata_.nbits, m, dim);
    // make() admits only floating codebooks, so what is neither Float16 nor Float32 is Float64.
    default: return decode<arrow::Float64Type>(code, *book_, metadata_.nbits, m, dim);
  }
}

// The calculator shares ownership of the codes, so it may outlive this storage.
Result<PQDistCalculator> ProductQuantizationStorage::dist_calculator(const arrow::Array& query) const {
  return calculator(query, true);
}

// A flat partition search builds one calculator per partition: a calculator holding the
// codes took a count on their array and dropped it again, and the count's cache line, cold
// since the partition's last search, cost about 3% of a one-thread IVF_PQ query
// (ann_search_bench nprobe 32 refine 4). The search holds its storage throughout.
Result<PQDistCalculator> ProductQuantizationStorage::borrowed_dist_calculator(const arrow::Array& query) const {
  // The calculator holds only a view of the codes, so it must not outlive the arrays behind this
  // storage.
  return calculator(query, false);
}

namespace {

// Asks for the cache lines of `bytes` bytes from `p` ahead of their reads.
void prefetch_bytes(const void* p, size_t bytes) {
  const char* c = static_cast<const char*>(p);
  // One request per 64-byte step, the usual cache line size.
  for (size_t at = 0; at < bytes; at += 64) __builtin_prefetch(c + at);
}

}  // namespace

Result<PQDistCalculator> ProductQuantizationStorage::borrowed_dist_calculator(std::span<const float> query) const {
  // turned_calculator takes a bare pointer, so the length has to be checked first. Everything it
  // cannot serve is copied into an Arrow array and goes through calculator(), which also reports a
  // wrong type or length as an error.
  if (book_by_dimension_ == nullptr || distance_type_ == DistanceType::Dot || book_->type_id() != arrow::TypeId::Float32 ||
      query.size() != metadata_.dimension) {
    return calculator(*arrow::Float32Array::from_vector(std::vector<float>(query.begin(), query.end())), false);
  }
  return turned_calculator(query.data(), false);
}

// Needs a non-null book_by_dimension_, a distance other than Dot and a query of dimension values;
// both callers test this, as there is no check here.
PQDistCalculator ProductQuantizationStorage::turned_calculator(const float* q, bool own) const {
  // A probed partition's codes and row ids are seldom in cache (a query visits a few of
  // many partitions): their lines are asked for first, and arrive while the table is built,
  // instead of one after another as the sums and the result reach them.
  if (codes_.size() <= kPrefetchedBytes) prefetch_bytes(codes_.data(), codes_.size());
  if (ids_.size_bytes() <= kPrefetchedBytes) prefetch_bytes(ids_.data(), ids_.size_bytes());
  // The L2 table over the turned codebook: eight centroids per register, each entry
  // l2_f32's bits as the stored layout's batch kernel gives them.
  const size_t m = metadata_.num_sub_vectors;
  const size_t c = size_t{1} << metadata_.nbits;
  const size_t l = static_cast<size_t>(metadata_.dimension) / m;
  const float* book = book_by_dimension_->data();
  const linalg::KernelTable& k = linalg::kernels();
  // The buffer may hold an old table, which is harmless because the m calls below write c entries
  // each and so fill all of it.
  std::vector<float> t = take_table_buffer(m * c);
  for (size_t s = 0; s < m; ++s) k.l2_columns_f32(q + s * l, book + s * c * l, l, c, t.data() + s * c);
  return own ? PQDistCalculator(std::move(t), pq_code_, metadata_.num_sub_vectors, metadata_.nbits, distance_type_)
             : PQDistCalculator(PQDistCalculator::Borrowed{}, std::move(t), codes_, metadata_.num_sub_vectors,
                                metadata_.nbits, distance_type_);
}

// Checks the query, then picks the quickest table build that fits. With own set the calculator
// shares the code array, otherwise it only views it.
Result<PQDistCalculator> ProductQuantizationStorage::calculator(const arrow::Array& query, bool own) const {
  auto made = [&](std::vector<float> t) {
    return own ? PQDistCalculator(std::move(t), pq_code_, metadata_.num_sub_vectors, metadata_.nbits, distance_type_)
               : PQDistCalculator(PQDistCalculator::Borrowed{}, std::move(t), codes_, metadata_.num_sub_vectors,
                                  metadata_.nbits, distance_type_);
  };
  // The casts below read the query as the codebook's type, so the types must be equal; a Float32
  // query against a Float64 codebook is refused, not converted.
  if (query.type_id() != book_->type_id()) {
    return std::unexpected(VimraError::index("Unsupported data type: " + query.data_type()->to_string()));
  }
  const size_t m = metadata_.num_sub_vectors;
  if (static_cast<uint64_t>(query.length()) != metadata_.dimension) {
    return std::unexpected(VimraError::index(fmt::format("PQ storage: a query of {} values for vectors of {}",
                                                         query.length(), metadata_.dimension)));
  }
  auto table = [&]<typename M>() {
    auto q = arrow::as<arrow::PrimitiveArray<M>>(query).values();
    auto book = arrow::as<arrow::PrimitiveArray<M>>(*book_).values();
    return distance_type_ == DistanceType::Dot ? build_dot_distance_table(book, metadata_.nbits, m, q)
                                               : build_l2_distance_table(book, metadata_.nbits, m, q);
  };
  // A rearranged codebook exists only for Float32, and the query was just found to have the
  // codebook's type, so the cast holds. This path returns before the prefetches below because
  // turned_calculator issues its own.
  if (book_by_dimension_ != nullptr && distance_type_ != DistanceType::Dot) {
    return turned_calculator(arrow::as<arrow::Float32Array>(query).values().data(), own);
  }
  if (codes_.size() <= kPrefetchedBytes) prefetch_bytes(codes_.data(), codes_.size());
  if (ids_.size_bytes() <= kPrefetchedBytes) prefetch_bytes(ids_.data(), ids_.size_bytes());
  std::vector<float> t;
  switch (book_->type_id()) {
    case arrow::TypeId::Float16: t = table.operator()<arrow::Float16Type>(); break;
    case arrow::TypeId::Float32: t = table.operator()<arrow::Float32Type>(); break;
    default: t = table.operator()<arrow::Float64Type>(); break;
  }
  return made(std::move(t));
}

// Uses the row's decoded approximation as the query, so even the distance from a row to itself
// goes through the table. Decoding gives the codebook's type and the full dimension, which is why
// a failure here is a broken invariant and not an error to return.
PQDistCalculator ProductQuantizationStorage::dist_calculator_from_id(uint32_t id) const {
  auto r = dist_calculator(*get_centroids(get_pq_code(id)));
  VIMRA_CHECK(r.has_value(), "a stored vector is always a valid query");
  return *std::move(r);
}

// Decodes both rows and compares whole vectors, so the Dot correction for m separate entries is
// not needed here.
float ProductQuantizationStorage::distance_between(uint32_t a, uint32_t b) const {
  auto x = get_centroids(get_pq_code(a));
  auto y = get_centroids(get_pq_code(b));
  auto dist = [&]<typename M>() {
    auto xs = arrow::as<arrow::PrimitiveArray<M>>(*x).values();
    auto ys = arrow::as<arrow::PrimitiveArray<M>>(*y).values();
    switch (distance_type_) {
      case DistanceType::Dot: return linalg::dot_distance(xs, ys);
      case DistanceType::Cosine: return linalg::cosine_distance(xs, ys);
      default: return linalg::l2(xs, ys);
    }
  };
  switch (book_->type_id()) {
    case arrow::TypeId::Float16: return dist.operator()<arrow::Float16Type>();
    case arrow::TypeId::Float32: return dist.operator()<arrow::Float32Type>();
    default: return dist.operator()<arrow::Float64Type>();
  }
}

// An id missing from the map is kept as it is, while an id mapped to no value loses its row. With
// {5: 9, 6: none}, rows 5, 6, 7 become 9, 7.
Result<ProductQuantizationStorage> ProductQuantizationStorage::remap(const RowIdMap& map) const {
  return rebuild_rows([&](uint64_t id) -> std::optional<uint64_t> {
    auto it = map.find(id);
    return it == map.end() ? std::optional<uint64_t>(id) : it->second;
  });
}

// Builds a new storage from the rows for which map returns an id, in their present order; this one
// is left unchanged. Ids are not checked for duplicates, so two rows mapped to one id both stay.
template <typename F>
Result<ProductQuantizationStorage> ProductQuantizationStorage::rebuild_rows(const F& map) const {
  std::vector<uint64_t> ids;
  std::vector<uint8_t> codes;
  for (uint32_t i = 0; i < len(); ++i) {
    std::optional<uint64_t> id = map(row_id(i));
    if (!id) continue;
    ids.push_back(*id);
    // get_pq_code returns the bytes of one row together, so codes grows in row-major order, as
    // code_batch expects.
    auto c = get_pq_code(i);
    codes.insert(codes.end(), c.begin(), c.end());
  }
  const size_t b = metadata_.nbits == 4 ? metadata_.num_sub_vectors / 2 : metadata_.num_sub_vectors;
  auto batch = VIMRA_TRY(code_batch(batch_.schema(), std::move(ids), std::move(codes), b));
  // Passes transposed as true because code_batch has already turned the codes, and hands on the
  // same codebook and its rearranged copy so that neither is built again.
  return make(metadata_.codebook, batch, metadata_.nbits, metadata_.num_sub_vectors, metadata_.dimension,
              distance_type_, true, nullptr, book_by_dimension_);
}

// The metadata is rendered first and then nested as ready text. The rearranged codebook is left
// out, being derived from the codebook.
std::string ProductQuantizationStorage::debug_string() const {
  const std::string metadata =
      debug::Struct("ProductQuantizationMetadata")
          .field("codebook_position", metadata_.codebook_position)
          .field("nbits", metadata_.nbits)
          .field("num_sub_vectors", metadata_.num_sub_vectors)
          .field("dimension", metadata_.dimension)
          .field_text("codebook", metadata_.codebook ? debug::some_text(metadata_.codebook->debug_string()) : debug::none())
          .field("codebook_tensor", metadata_.codebook_tensor)
          .field("transposed", metadata_.transposed)
          .finish();
  return debug::Struct("ProductQuantizationStorage")
      .field_text("metadata", metadata)
      .field_text("distance_type", linalg::debug_name(distance_type_))
      .field_text("batch", batch_.debug_string())
      .field_text("pq_code", pq_code_->debug_string())
      .field_text("row_ids", row_ids_->debug_string())
      .finish();
}

}  // namespace vimra::index
