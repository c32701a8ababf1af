#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "fsst/fsst.h"
#include "platform/rt/try.h"

namespace vimra::fsst {
namespace {

#define VIMRA_FSST_TRY(expr)             \
  do {                                   \
    if (auto r_ = (expr); !r_) return r_; \
  } while (0)

// Codes at or above the table's symbol count decode to nothing; their slot holds this text so
// a stray store is recognisable.
constexpr uint64_t kCorruptSymbol = 0x0074707572726F63ULL;  // "corrupt\0"

using DecoderTable = FsstDecoder::Table;

FsstError invalid_data(std::string message) {
  return FsstError{FsstErrorKind::InvalidData, std::move(message)};
}

// Bytes of `w` equal to the escape code, as their top bits.
inline uint64_t escape_bytes(uint64_t w) {
  return (w & 0x8080808080808080ULL) & ~(((~w) & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL);
}

// One run of whole strings decoded as a single stream: their codes and their output are
// both contiguous, so string ends need no work once every output length is known.
struct Stream {
  const uint8_t* in;
  const uint8_t* in_end;
  uint8_t* out;
  uint8_t* out_end;
};

// Eight codes with word stores; a store never passes out_end because eight codes yield at
// most 64 bytes and the caller keeps 64 bytes of room. An escape ends the step after its
// literal: escapes are rare and stay off the straight path. (Steps of four codes give the same
// bytes: fsst_bench decompressed at 4.05-4.23 GB/s that way, 4.24-4.31 GB/s this way.)
inline void step8(Stream& g, const uint64_t* symbols, const uint8_t* lens) {
  uint64_t w;
  std::memcpy(&w, g.in, 8);
  const uint64_t esc = escape_bytes(w);
  if (esc == 0) [[likely]] {
    uint8_t* o = g.out;
#pragma GCC unroll 8
    for (int j = 0; j < 8; ++j) {
      const uint8_t c = uint8_t(w >> (8 * j));
      std::memcpy(o, &symbols[c], 8);
      o += lens[c];
    }
    g.out = o;
    g.in += 8;
    return;
  }
  const int k = std::countr_zero(esc) >> 3;
  for (int j = 0; j < k; ++j) {
    const uint8_t c = g.in[j];
    std::memcpy(g.out, &symbols[c], 8);
    g.out += lens[c];
  }
  // Every escape here has its literal: the length pass refused those that do not.
  *g.out++ = g.in[k + 1];
  g.in += k + 2;
}

// The last codes of a stream: a word store while 8 bytes of the stream's output remain,
// then each code writing exactly its own bytes.
inline void finish_exact(Stream& g, const uint64_t* symbols, const uint8_t* lens) {
  while (g.in < g.in_end) {
    const uint8_t c = *g.in;
    if (c == FSST_ESC) {
      *g.out++ = g.in[1];
      g.in += 2;
    } else if (g.out_end - g.out >= 8) {
      std::memcpy(g.out, &symbols[c], 8);
      g.out += lens[c];
      g.in += 1;
    } else {
      const uint64_t w = symbols[c];
      for (uint8_t k = 0; k < lens[c]; ++k) g.out[k] = uint8_t(w >> (8 * k));
      g.out += lens[c];
      g.in += 1;
    }
  }
}

// Steps a stream can surely take: a step reads 8 code bytes, uses at most 9 (an escape
// in the last place takes its literal from beyond) and writes within 64 bytes.
inline std::size_t safe_steps(const Stream& g) {
  return std::min(std::size_t(g.in_end - g.in) / 9, std::size_t(g.out_end - g.out) / 64);
}

// Output end of each string, known before anything is written, into ends[0 .. n]; returns
// the total. A string ending in an escape without its literal (never written by the
// compressor) sets `dangling`: such an escape yields nothing, and the caller then decodes
// string by string.
template <typename Off>
uint64_t output_lengths(const uint8_t* in, std::span<const Off> in_offsets, const uint8_t* lens, Off* ends,
                        bool& dangling) {
  uint64_t total = 0;
  ends[0] = 0;
  for (std::size_t s = 1; s < in_offsets.size(); ++s) {
    std::size_t i = std::size_t(in_offsets[s - 1]);
    const std::size_t end = std::size_t(in_offsets[s]);
    while (i < end) {
      if (i + 8 <= end) {
        uint64_t w;
        std::memcpy(&w, in + i, 8);
        if (escape_bytes(w) == 0) {
          uint64_t a = lens[uint8_t(w)] + lens[uint8_t(w >> 8)], b = lens[uint8_t(w >> 16)] + lens[uint8_t(w >> 24)];
          uint64_t c = lens[uint8_t(w >> 32)] + lens[uint8_t(w >> 40)], d = lens[uint8_t(w >> 48)] + lens[uint8_t(w >> 56)];
          total += (a + b) + (c + d);
          i += 8;
          continue;
        }
      }
      if (in[i] == FSST_ESC) {
        if (i + 1 >= end) {
          dangling = true;
          break;
        }
        total += 1;
        i += 2;
      } else {
        total += lens[in[i]];
        i += 1;
      }
    }
    ends[s] = Off(total);
  }
  return total;
}

#if defined(__x86_64__)
// GCC 12's own reduction intrinsics start from an undefined register and warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same with the length table in four vector registers: up to 64 codes of a string are
// looked up and summed in a handful of instructions. Strings with an escape take the
// scalar walk, which also finds an escape without its literal.
template <typename Off>
__attribute__((target("avx512f,avx512bw,avx512vbmi,popcnt"))) uint64_t output_lengths_vbmi(const uint8_t* in,
                                                                                             std::span<const Off> in_offsets,
                                                                                             const uint8_t* lens, Off* ends,
                                                                                             bool& dangling) {
  const __m512i t0 = _mm512_loadu_si512(lens), t1 = _mm512_loadu_si512(lens + 64);
  const __m512i t2 = _mm512_loadu_si512(lens + 128), t3 = _mm512_loadu_si512(lens + 192);
  const __m512i esc = _mm512_set1_epi8(static_cast<char>(FSST_ESC));
  uint64_t total = 0;
  ends[0] = 0;
  for (std::size_t s = 1; s < in_offsets.size(); ++s) {
    std::size_t i = std::size_t(in_offsets[s - 1]);
    const std::size_t end = std::size_t(in_offsets[s]);
    // Byte lengths summed a vector at a time in the 64-bit lanes of a SAD, folded once per
    // string. An escape yields its literal (one byte) and the literal yields nothing itself;
    // code 255 has no symbol, so its own length is already 0.
    __m512i acc = _mm512_setzero_si512();
    uint64_t literals = 0;
    bool scalar = false, cut = false;
    while (i < end) {
      std::size_t n = std::min<std::size_t>(64, end - i);
      __mmask64 m = n == 64 ? ~__mmask64{0} : ((__mmask64{1} << n) - 1);
      const __m512i x = _mm512_maskz_loadu_epi8(m, in + i);
      __mmask64 e = _mm512_mask_cmpeq_epi8_mask(m, x, esc);
      __mmask64 codes = m;
      if (e != 0) [[unlikely]] {
        // Two escape bytes side by side (an escaped 255): the string's rest takes the walk.
        if ((e & (e << 1)) != 0) {
          scalar = true;
          break;
        }
        // An escape in the last place takes its literal from the next block: it starts
        // that block instead, unless it ends the string without its literal.
        if ((e >> (n - 1)) & 1) {
          if (i + n == end) {
            dangling = cut = true;
            if (n == 1) break;
          }
          --n;
          m >>= 1;
          e &= m;
          codes = m;
        }
        codes &= ~(e << 1);
        literals += static_cast<uint64_t>(__builtin_popcountll(e));
      }
      const __m512i lo = _mm512_permutex2var_epi8(t0, x, t1), hi = _mm512_permutex2var_epi8(t2, x, t3);
      const __m512i l = _mm512_maskz_mov_epi8(codes, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi));
      acc = _mm512_add_epi64(acc, _mm512_sad_epu8(l, _mm512_setzero_si512()));
      i += n;
      if (cut) break;
    }
    uint64_t len = static_cast<uint64_t>(_mm512_reduce_add_epi64(acc)) + literals;
    if (scalar) {
      while (i < end) {
        if (in[i] == FSST_ESC) {
          if (i + 1 >= end) {
            dangling = true;
            break;
          }
          len += 1;
          i += 2;
        } else {
          len += lens[in[i]];
          i += 1;
        }
      }
    }
    total += len;
    ends[s] = Off(total);
  }
  return total;
}

#pragma GCC diagnostic pop

bool has_vbmi() {
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi");
  }();
  return yes;
}
#endif

// Decodes all strings as a few streams split at string boundaries and advanced in turn, so
// the processor works on several independent output cursors at once. `ends` are the output
// ends of the strings (ends[0] = 0).
template <typename Off>
void decode_streams(const uint8_t* in, const Off* in_starts, std::size_t n_strings, const Off* ends, uint8_t* out,
                    const uint64_t* symbols, const uint8_t* lens) {
  constexpr int kStreams = 4;
  Stream g[kStreams];
  const uint64_t in_begin = uint64_t(in_starts[0]), in_total = uint64_t(in_starts[n_strings]) - in_begin;
  // A short run is one stream: every stream ends in codes taken one by one.
  if (in_total < 2048) {
    Stream one{in + in_starts[0], in + in_starts[n_strings], out, out + ends[n_strings]};
    for (std::size_t r = safe_steps(one); r > 0; r = safe_steps(one)) {
      for (; r > 0; --r) step8(one, symbols, lens);
    }
    finish_exact(one, symbols, lens);
    return;
  }
  std::size_t prev = 0;
  for (int k = 0; k < kStreams; ++k) {
    std::size_t next = n_strings;
    if (k + 1 < kStreams) {
      const Off target = Off(in_begin + in_total * uint64_t(k + 1) / kStreams);
      next = std::size_t(std::lower_bound(in_starts + prev, in_starts + n_strings, target) - in_starts);
    }
    g[k] = Stream{in + in_starts[prev], in + in_starts[next], out + ends[prev], out + ends[next]};
    prev = next;
  }
  // Rounds of one step per stream, with no bounds check inside the count known safe.
  for (;;) {
    std::size_t r = safe_steps(g[0]);
    for (int k = 1; k < kStreams; ++k) r = std::min(r, safe_steps(g[k]));
    if (r == 0) break;
    for (; r > 0; --r) {
#pragma GCC unroll 8
      for (int k = 0; k < kStreams; ++k) step8(g[k], symbols, lens);
    }
  }
  for (auto& s : g) {
    for (std::size_t r = safe_steps(s); r > 0; r = safe_steps(s)) {
      for (; r > 0; --r) step8(s, symbols, lens);
    }
  }
  for (auto& s : g) finish_exact(s, symbols, lens);
}

// String by string, each to its known end: an escape without its literal yields nothing.
template <typename Off>
void decode_each(const uint8_t* in, std::span<const Off> in_offsets, const Off* ends, uint8_t* out,
                 const uint64_t* symbols, const uint8_t* lens) {
  for (std::size_t s = 1; s < in_offsets.size(); ++s) {
    std::size_t i = std::size_t(in_offsets[s - 1]);
    const std::size_t end = std::size_t(in_offsets[s]);
    uint8_t* o = out + ends[s - 1];
    while (i < end) {
      const uint8_t c = in[i];
      if (c == FSST_ESC) {
        if (i + 1 < end) *o++ = in[i + 1];
        i += 2;
      } else {
        std::memcpy(o, &symbols[c], lens[c]);
        o += lens[c];
        i += 1;
      }
    }
  }
}

FsstResult check_table(std::span<const uint8_t> table, DecoderTable& dt, bool& compressed) {
  const std::string size_error = fmt::format(
      "the symbol table buffer for FSST decoder must have size {}", FSST_SYMBOL_TABLE_SIZE);
  if (table.size() < 8) return std::unexpected(FsstError{FsstErrorKind::InvalidInput, size_error});
  uint64_t header;
  std::memcpy(&header, table.data(), 8);
  if ((header & FSST_MAGIC) != FSST_MAGIC) {
    return std::unexpected(invalid_data("the input buffer is not a valid FSST compressed data"));
  }
  if (table.size() != FSST_SYMBOL_TABLE_SIZE) {
    return std::unexpected(FsstError{FsstErrorKind::InvalidInput, size_error});
  }
  compressed = (header >> 24) & 1;
  const uint32_t n = uint32_t(header & 0xFF);
  for (uint32_t c = 0; c < 256; ++c) {
    dt.symbols[c] = kCorruptSymbol;
    dt.lens[c] = 0;
  }
  for (uint32_t c = 0; c < n; ++c) {
    std::memcpy(&dt.symbols[c], table.data() + 8 + 8 * c, 8);
    dt.lens[c] = table[8 + 8 * n + c];
    if (dt.lens[c] > 8) {
      return std::unexpected(
          invalid_data(fmt::format("FSST symbol {} has length {}, above 8", c, dt.lens[c])));
    }
  }
  return {};
}

template <typename Off>
FsstResult check_offsets(std::span<const uint8_t> in_bytes, std::span<const Off> in_offsets) {
  for (std::size_t i = 0; i < in_offsets.size(); ++i) {
    if (in_offsets[i] < 0 || uint64_t(in_offsets[i]) > in_bytes.size() ||
        (i > 0 && in_offsets[i] < in_offsets[i - 1])) {
      return std::unexpected(invalid_data(fmt::format(
          "FSST offset {} ({}) is outside the compressed data or runs backwards", i,
          int64_t(in_offsets[i]))));
    }
  }
  return {};
}

// The decode proper, once the table is known and the data compressed: every string's output
// end first, then one allocation of exactly the output, then the codes.
template <typename Off>
FsstResult decode_compressed(const DecoderTable& dt, std::span<const uint8_t> in_bytes, std::span<const Off> in_offsets,
                             const FsstOutput& output, std::span<Off> out_offsets) {
  VIMRA_FSST_TRY(check_offsets<Off>(in_bytes, in_offsets));
  if (in_offsets.empty()) {
    output(0);
    return {};
  }
  bool dangling = false;
  uint64_t total;
#if defined(__x86_64__)
  if (has_vbmi()) total = output_lengths_vbmi<Off>(in_bytes.data(), in_offsets, dt.lens, out_offsets.data(), dangling);
  else
#endif
    total = output_lengths<Off>(in_bytes.data(), in_offsets, dt.lens, out_offsets.data(), dangling);
  if (total > uint64_t(std::numeric_limits<Off>::max())) {
    return std::unexpected(invalid_data("FSST output is too long for its offset width"));
  }
  uint8_t* out = output(std::size_t(total));
  if (total == 0) return {};
  if (!dangling) {
    decode_streams<Off>(in_bytes.data(), in_offsets.data(), in_offsets.size() - 1, out_offsets.data(), out, dt.symbols,
                        dt.lens);
  } else {
    decode_each<Off>(in_bytes.data(), in_offsets, out_offsets.data(), out, dt.symbols, dt.lens);
  }
  return {};
}

FsstResult check_out_offsets(size_t have, size_t need) {
  if (have < need) {
    return std::unexpected(FsstError{
        FsstErrorKind::InvalidInput,
        fmt::format("output offsets buffer ({}) too small for FSST decoder (need at least {})", have, need)});
  }
  return {};
}

template <typename Off>
FsstResult decompress_into_impl(const DecoderTable& dt, bool compressed, std::span<const uint8_t> in_bytes,
                                std::span<const Off> in_offsets, const FsstOutput& output, std::span<Off> out_offsets) {
  VIMRA_FSST_TRY(check_out_offsets(out_offsets.size(), in_offsets.size()));
  if (!compressed) {
    uint8_t* out = output(in_bytes.size());
    if (!in_bytes.empty()) std::memcpy(out, in_bytes.data(), in_bytes.size());
    std::copy(in_offsets.begin(), in_offsets.end(), out_offsets.begin());
    return {};
  }
  return decode_compressed<Off>(dt, in_bytes, in_offsets, output, out_offsets);
}

template <typename Off>
FsstResult decompress_into_impl(std::span<const uint8_t> table, std::span<const uint8_t> in_bytes,
                                std::span<const Off> in_offsets, const FsstOutput& output, std::span<Off> out_offsets) {
  DecoderTable dt;
  bool compressed = false;
  VIMRA_FSST_TRY(check_table(table, dt, compressed));
  return decompress_into_impl<Off>(dt, compressed, in_bytes, in_offsets, output, out_offsets);
}

template <typename Off>
FsstResult decompress_impl(std::span<const uint8_t> table, std::span<const uint8_t> in_bytes,
                           std::span<const Off> in_offsets, std::vector<uint8_t>& out_bytes,
                           std::vector<Off>& out_offsets) {
  DecoderTable dt;
  bool compressed = false;
  VIMRA_FSST_TRY(check_table(table, dt, compressed));
  if (out_bytes.size() < (compressed ? 3 : 1) * in_bytes.size()) {
    return std::unexpected(
        FsstError{FsstErrorKind::InvalidInput, "output buffer too small for FSST decoder"});
  }
  VIMRA_FSST_TRY(check_out_offsets(out_offsets.size(), in_offsets.size()));
  if (!compressed) {
    out_bytes.assign(in_bytes.begin(), in_bytes.end());
    out_offsets.assign(in_offsets.begin(), in_offsets.end());
    return {};
  }
  const FsstOutput output = [&](std::size_t total) {
    out_bytes.resize(total);
    return out_bytes.data();
  };
  VIMRA_FSST_TRY(decode_compressed<Off>(dt, in_bytes, in_offsets, output, out_offsets));
  out_offsets.resize(in_offsets.size());
  return {};
}

}  // namespace

FsstResult fsst_decompress(std::span<const uint8_t> symbol_table,
                           std::span<const uint8_t> in_bytes, std::span<const int64_t> in_offsets,
                           std::vector<uint8_t>& out_bytes, std::vector<int64_t>& out_offsets) {
  return decompress_impl<int64_t>(symbol_table, in_bytes, in_offsets, out_bytes, out_offsets);
}

FsstResult fsst_decompress(std::span<const uint8_t> symbol_table,
                           std::span<const uint8_t> in_bytes, std::span<const int32_t> in_offsets,
                           std::vector<uint8_t>& out_bytes, std::vector<int32_t>& out_offsets) {
  return decompress_impl<int32_t>(symbol_table, in_bytes, in_offsets, out_bytes, out_offsets);
}

FsstResult fsst_decompress_into(std::span<const uint8_t> symbol_table, std::span<const uint8_t> in_bytes,
                                std::span<const int64_t> in_offsets, const FsstOutput& out_bytes,
                                std::span<int64_t> out_offsets) {
  return decompress_into_impl<int64_t>(symbol_table, in_bytes, in_offsets, out_bytes, out_offsets);
}

FsstResult fsst_decompress_into(std::span<const uint8_t> symbol_table, std::span<const uint8_t> in_bytes,
                                std::span<const int32_t> in_offsets, const FsstOutput& out_bytes,
                                std::span<int32_t> out_offsets) {
  return decompress_into_impl<int32_t>(symbol_table, in_bytes, in_offsets, out_bytes, out_offsets);
}

std::expected<FsstDecoder, FsstError> FsstDecoder::from_table(std::span<const uint8_t> symbol_table) {
  FsstDecoder d;
  VIMRA_TRY(check_table(symbol_table, d.table_, d.compressed_));
  return d;
}

FsstResult FsstDecoder::decompress_into(std::span<const uint8_t> in_bytes, std::span<const int64_t> in_offsets,
                                        const FsstOutput& out_bytes, std::span<int64_t> out_offsets) const {
  return decompress_into_impl<int64_t>(table_, compressed_, in_bytes, in_offsets, out_bytes, out_offsets);
}

FsstResult FsstDecoder::decompress_into(std::span<const uint8_t> in_bytes, std::span<const int32_t> in_offsets,
                                        const FsstOutput& out_bytes, std::span<int32_t> out_offsets) const {
  return decompress_into_impl<int32_t>(table_, compressed_, in_bytes, in_offsets, out_bytes, out_offsets);
}

}  // namespace vimra::fsst
