#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "fsst/fsst.h"

namespace vimra::fsst {
namespace {

// Codes at or above the table's symbol count decode to nothing; their slot holds this text so
// a stray store is recognisable.
constexpr uint64_t kCorruptSymbol = 0x0074707572726F63ULL;  // "corrupt\0"

struct DecoderTable {
  uint64_t symbols[256];
  uint8_t lens[256];
};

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
// literal: escapes are rare and stay off the straight path.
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

// The last codes of a stream, each writing exactly its own bytes.
inline void finish_exact(Stream& g, const uint64_t* symbols, const uint8_t* lens) {
  while (g.in < g.in_end) {
    const uint8_t c = *g.in;
    if (c == FSST_ESC) {
      *g.out++ = g.in[1];
      g.in += 2;
    } else {
      std::memcpy(g.out, &symbols[c], lens[c]);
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

// Output length of each string, known before anything is written. A string ending in an
// escape without its literal (never written by the compressor) returns false: the caller
// then decodes string by string, which drops such an escape.
template <typename Off>
bool output_lengths(const uint8_t* in, std::span<const Off> in_offsets, const uint8_t* lens, std::vector<uint64_t>& ends) {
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
        if (i + 1 >= end) return false;
        total += 1;
        i += 2;
      } else {
        total += lens[in[i]];
        i += 1;
      }
    }
    ends[s] = total;
  }
  return true;
}

#if defined(__x86_64__)
// GCC 12's own reduction intrinsics start from an undefined register and warn about it.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
// The same with the length table in four vector registers: up to 64 codes of a string are
// looked up and summed in a handful of instructions. Strings with an escape take the
// scalar walk, which also finds an escape without its literal.
template <typename Off>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) bool output_lengths_vbmi(const uint8_t* in, std::span<const Off> in_offsets,
                                                                                  const uint8_t* lens, std::vector<uint64_t>& ends) {
  const __m512i t0 = _mm512_loadu_si512(lens), t1 = _mm512_loadu_si512(lens + 64);
  const __m512i t2 = _mm512_loadu_si512(lens + 128), t3 = _mm512_loadu_si512(lens + 192);
  const __m512i esc = _mm512_set1_epi8(static_cast<char>(FSST_ESC));
  uint64_t total = 0;
  ends[0] = 0;
  for (std::size_t s = 1; s < in_offsets.size(); ++s) {
    std::size_t i = std::size_t(in_offsets[s - 1]);
    const std::size_t end = std::size_t(in_offsets[s]);
    uint64_t len = 0;
    bool escaped = false;
    while (i < end) {
      const std::size_t n = std::min<std::size_t>(64, end - i);
      const __mmask64 m = n == 64 ? ~__mmask64{0} : ((__mmask64{1} << n) - 1);
      const __m512i x = _mm512_maskz_loadu_epi8(m, in + i);
      if (_mm512_mask_cmpeq_epi8_mask(m, x, esc) != 0) {
        escaped = true;
        break;
      }
      const __m512i lo = _mm512_permutex2var_epi8(t0, x, t1), hi = _mm512_permutex2var_epi8(t2, x, t3);
      const __m512i l = _mm512_maskz_mov_epi8(m, _mm512_mask_blend_epi8(_mm512_movepi8_mask(x), lo, hi));
      len += static_cast<uint64_t>(_mm512_reduce_add_epi64(_mm512_sad_epu8(l, _mm512_setzero_si512())));
      i += n;
    }
    if (escaped) {
      len = 0;
      i = std::size_t(in_offsets[s - 1]);
      while (i < end) {
        if (in[i] == FSST_ESC) {
          if (i + 1 >= end) return false;
          len += 1;
          i += 2;
        } else {
          len += lens[in[i]];
          i += 1;
        }
      }
    }
    total += len;
    ends[s] = total;
  }
  return true;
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
// the processor works on several independent output cursors at once.
void decode_streams(const uint8_t* in, const uint64_t* in_starts, std::size_t n_strings, const std::vector<uint64_t>& ends,
                    uint8_t* out, const uint64_t* symbols, const uint8_t* lens) {
  constexpr int kStreams = 4;
  Stream g[kStreams];
  const uint64_t in_begin = in_starts[0], in_total = in_starts[n_strings] - in_begin;
  std::size_t prev = 0;
  for (int k = 0; k < kStreams; ++k) {
    std::size_t next = n_strings;
    if (k + 1 < kStreams) {
      const uint64_t target = in_begin + in_total * uint64_t(k + 1) / kStreams;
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

template <typename Off>
FsstResult decompress_impl(std::span<const uint8_t> table, std::span<const uint8_t> in_bytes,
                           std::span<const Off> in_offsets, std::vector<uint8_t>& out_bytes,
                           std::vector<Off>& out_offsets) {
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
  const bool compressed = (header >> 24) & 1;
  if (out_bytes.size() < (compressed ? 3 : 1) * in_bytes.size()) {
    return std::unexpected(
        FsstError{FsstErrorKind::InvalidInput, "output buffer too small for FSST decoder"});
  }
  if (out_offsets.size() < in_offsets.size()) {
    return std::unexpected(FsstError{
        FsstErrorKind::InvalidInput,
        fmt::format("output offsets buffer ({}) too small for FSST decoder (need at least {})",
                    out_offsets.size(), in_offsets.size())});
  }

  DecoderTable dt;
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

  if (!compressed) {
    out_bytes.assign(in_bytes.begin(), in_bytes.end());
    out_offsets.assign(in_offsets.begin(), in_offsets.end());
    return {};
  }

  for (std::size_t i = 0; i < in_offsets.size(); ++i) {
    if (in_offsets[i] < 0 || uint64_t(in_offsets[i]) > in_bytes.size() ||
        (i > 0 && in_offsets[i] < in_offsets[i - 1])) {
      return std::unexpected(invalid_data(fmt::format(
          "FSST offset {} ({}) is outside the compressed data or runs backwards", i,
          int64_t(in_offsets[i]))));
    }
  }
  if (in_offsets.empty()) {
    out_bytes.clear();
    out_offsets.clear();
    return {};
  }

  // Every string's output length first; then the whole run decodes as a few streams.
  {
    std::vector<uint64_t> ends(in_offsets.size());
    bool whole = false;
#if defined(__x86_64__)
    if (has_vbmi()) whole = output_lengths_vbmi<Off>(in_bytes.data(), in_offsets, dt.lens, ends);
    else
#endif
      whole = output_lengths<Off>(in_bytes.data(), in_offsets, dt.lens, ends);
    if (whole) {
      const uint64_t total = ends.back();
      if (total > uint64_t(std::numeric_limits<Off>::max())) {
        return std::unexpected(invalid_data("FSST output is too long for its offset width"));
      }
      if (out_bytes.size() < total) out_bytes.resize(total);
      std::vector<uint64_t> starts(in_offsets.begin(), in_offsets.end());
      decode_streams(in_bytes.data(), starts.data(), in_offsets.size() - 1, ends, out_bytes.data(), dt.symbols, dt.lens);
      for (std::size_t s = 0; s < in_offsets.size(); ++s) out_offsets[s] = Off(ends[s]);
      out_bytes.resize(total);
      out_offsets.resize(in_offsets.size());
      return {};
    }
  }

  std::size_t out_pos = 0;
  out_offsets[0] = 0;
  // Byte stores may alias anything, so the buffers are reached through local pointers that
  // the compiler can keep in registers.
  uint8_t* out = out_bytes.data();
  std::size_t out_cap = out_bytes.size();
  const uint64_t* const symbols = dt.symbols;
  const uint8_t* const lens = dt.lens;
  const uint8_t* const in = in_bytes.data();
  auto emit = [&](uint8_t code) {
    std::memcpy(out + out_pos, &symbols[code], 8);
    out_pos += lens[code];
  };
  for (std::size_t s = 1; s < in_offsets.size(); ++s) {
    std::size_t i = std::size_t(in_offsets[s - 1]);
    const std::size_t end = std::size_t(in_offsets[s]);
    // A code yields at most 8 bytes and every store writes a whole word: grow once per string
    // when needed, so that even a table of long symbols cannot make a store leave the buffer.
    const std::size_t need = out_pos + 8 * (end - i) + 8;
    if (out_cap < need) {
      out_bytes.resize(std::max(need, out_cap * 2));
      out = out_bytes.data();
      out_cap = out_bytes.size();
    }
    // Eight codes at a time while no escape is among them.
    while (i + 8 <= end) {
      uint64_t w;
      std::memcpy(&w, in + i, 8);
      const uint64_t esc = (w & 0x8080808080808080ULL) &
                           ~(((~w) & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL);
      if (esc != 0) break;
      for (int j = 0; j < 8; ++j) emit(uint8_t(w >> (8 * j)));
      i += 8;
    }
    while (i + 4 <= end) {
      uint32_t w;
      std::memcpy(&w, in + i, 4);
      const uint32_t esc = (w & 0x80808080u) & ~(((~w) & 0x7F7F7F7Fu) + 0x7F7F7F7Fu);
      if (esc == 0) {
        emit(uint8_t(w));
        emit(uint8_t(w >> 8));
        emit(uint8_t(w >> 16));
        emit(uint8_t(w >> 24));
        i += 4;
        continue;
      }
      const std::size_t k = std::size_t(std::countr_zero(esc)) >> 3;
      for (std::size_t j = 0; j < k; ++j) emit(in[i + j]);
      i += k;
      if (i + 1 < end) {
        out[out_pos++] = in[i + 1];
        i += 2;
      } else {
        // An escape without its literal never comes from the compressor: it is dropped.
        i += 1;
      }
    }
    while (i < end) {
      if (in[i] == FSST_ESC && i + 1 < end) {
        out[out_pos++] = in[i + 1];
        i += 2;
      } else {
        emit(in[i]);
        i += 1;
      }
    }
    if (out_pos > uint64_t(std::numeric_limits<Off>::max())) {
      return std::unexpected(invalid_data("FSST output is too long for its offset width"));
    }
    out_offsets[s] = Off(out_pos);
  }
  out_bytes.resize(out_pos);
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

}  // namespace vimra::fsst
