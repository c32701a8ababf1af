/*
 * Compresses a run of strings by training a table of up to 255 byte sequences, one to eight bytes
 * long, and writing a one-byte code for each match. compress_impl checks the offsets, draws a
 * random sample, lets build_table alternate count_pass and rebuild over it, then encodes every
 * string with the finalized table. During training, codes below 256 mean escaped bytes and codes
 * from 256 up mean symbols; finalize renumbers the symbols from 0, and only that form may be
 * encoded with or written out. Input that is too short or holds no string bytes is passed through
 * unchanged under a table header without the compressed flag.
 */
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <random>

#include "fsst/fsst.h"
#include "platform/rt/try.h"

namespace vimra::fsst {
namespace {

// Nine-bit training codes: 0..255 are plain bytes, 256..510 are symbols, and 511 doubles as
// placeholder and, after finalize, as the escape.
constexpr uint32_t kCodeBase = 256;
constexpr uint32_t kCodeMax = 512;
constexpr uint32_t kCodeMask = 511;
// Must stay a power of two, because hash_index reduces with a mask.
constexpr std::size_t kHashTabSize = 1024;
constexpr uint64_t kHashPrime = 2971215073ULL;
constexpr unsigned kShift = 15;
constexpr std::size_t kSampleTarget = 16384;
constexpr std::size_t kSampleMaxSize = 32768;
constexpr std::size_t kChunk = 511;
// Above any real icl, whose largest length field is 8 << 28 = 2^31, so one comparison tells a free
// slot from a used one.
constexpr uint64_t kIclFree = uint64_t{1} << 32;
// Sampling draws strings with replacement until the sample is large enough; with almost all
// strings empty that could take practically forever, so the draws are bounded.
constexpr std::size_t kMaxSampleDraws = std::size_t{1} << 22;

// Needs 8 readable bytes at p, at any alignment. The code relies on little-endian order: the first
// byte in memory is the lowest byte of the word.
uint64_t load_u64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Loads up to 8 bytes into a zero-filled word.
uint64_t load_partial(const uint8_t* p, std::size_t n) {
  uint64_t v = 0;
  std::memcpy(&v, p, std::min<std::size_t>(n, 8));
  return v;
}

// Only the first three bytes are hashed, so all symbols sharing them compete for one slot: "abcd"
// and "abce" cannot both be in the table. In return a lookup needs a single probe.
std::size_t hash_index(uint64_t w) {
  uint64_t p = (w & 0xFFFFFF) * kHashPrime;
  return (p ^ (p >> kShift)) & (kHashTabSize - 1);
}

// Up to eight bytes in val, first byte lowest, with the bytes past the length zero. icl packs the
// length from bit 28, the code from bit 16, and in the low 16 bits the number of unused bits of
// val.
struct Symbol {
  uint64_t val = 0;
  uint64_t icl = 0;

  static Symbol make(uint64_t val, uint32_t code, uint32_t len) {
    Symbol s;
    s.val = val;
    s.set_code_len(code, len);
    return s;
  }
  void set_code_len(uint32_t code, uint32_t len) {
    // For example length 3 and code 300 give 3 << 28 | 300 << 16 | 40, as five of the eight bytes
    // are unused.
    icl = (uint64_t{len} << 28) | (uint64_t{code} << 16) | ((8 - len) * 8);
  }
  uint32_t len() const { return uint32_t(icl >> 28); }
  uint32_t code() const { return uint32_t(icl >> 16) & kCodeMask; }
  uint32_t ignored_bits() const { return uint32_t(icl & 0xFFFF); }
  uint32_t first() const { return uint32_t(val & 0xFF); }
  uint32_t first2() const { return uint32_t(val & 0xFFFF); }
  bool used_slot() const { return icl < kIclFree; }
  // A hash slot matches the word when the word cut to the slot's length equals its bytes.
  bool matches(uint64_t w) const {
    // The used_slot test is needed: a free slot has val 0 and no ignored bits, so an all-zero word
    // would otherwise match it.
    return used_slot() && (w & (~uint64_t{0} >> ignored_bits())) == val;
  }
};

// a must be shorter than 8 bytes, or the shift would be by 64 bits. Lengths 5 and 6 give 8: b
// moves up 40 bits and only its first three bytes remain. The placeholder code is the same for
// every pair, so different pairs that spell the same bytes can be merged in rebuild.
Symbol concat(const Symbol& a, const Symbol& b) {
  uint32_t len = std::min<uint32_t>(a.len() + b.len(), 8);
  return Symbol::make(a.val | (b.val << (8 * a.len())), kCodeMask, len);
}

// Symbols are found by length: one byte through byte_codes, two through short_codes, three to
// eight through hash_tab. len_histo[i] counts the symbols of length i + 1.
struct SymbolTable {
  uint16_t short_codes[65536];
  Symbol hash_tab[kHashTabSize];
  Symbol symbols[kCodeMax];
  uint16_t byte_codes[256];
  uint16_t n_symbols;
  uint16_t terminator;
  uint16_t suffix_lim;
  uint8_t len_histo[9];

  SymbolTable() { reset(); }

  void reset() {
    for (uint32_t b = 0; b < 256; ++b) symbols[b] = Symbol::make(b, b, 1);
    for (uint32_t c = 256; c < kCodeMax; ++c) symbols[c] = Symbol::make(0, kCodeMask, 1);
    for (auto& s : hash_tab) s = Symbol{0, kIclFree};
    for (uint32_t b = 0; b < 256; ++b) byte_codes[b] = uint16_t(b);
    for (uint32_t x = 0; x < 65536; ++x) short_codes[x] = uint16_t(x & 0xFF);
    n_symbols = 0;
    terminator = 256;
    suffix_lim = kCodeMax;
    std::memset(len_histo, 0, sizeof len_histo);
  }

  // Training form: the code of the longest match (escaped bytes are codes below 256).
  uint32_t find_longest(const uint8_t* p, std::size_t left) const {
    if (left == 1) return byte_codes[p[0]] & kCodeMask;
    if (left == 2) {
      uint32_t s = short_codes[p[0] | (p[1] << 8)];
      return (s >= kCodeBase ? s : byte_codes[p[0]]) & kCodeMask;
    }
    uint64_t w = load_partial(p, left);
    const Symbol& slot = hash_tab[hash_index(w)];
    if (slot.matches(w)) return slot.code();
    return byte_codes[p[0]] & kCodeMask;
  }

  // Gives s the next free code, whatever code it carried. Returns false if its hash slot is taken;
  // n_symbols then stays put and the next symbol gets that code.
  bool insert(Symbol s) {
    uint32_t c = kCodeBase + n_symbols;
    uint32_t len = s.len();
    s.set_code_len(c, len);
    if (len == 1) {
      byte_codes[s.first()] = uint16_t(c);
    } else if (len == 2) {
      short_codes[s.first2()] = uint16_t(c);
    } else {
      Symbol& slot = hash_tab[hash_index(s.val)];
      if (slot.used_slot()) return false;
      slot.icl = s.icl;
      // matches compares the masked word with val as it stands, so nothing may remain above the
      // symbol's length.
      slot.val = s.val & (~uint64_t{0} >> s.ignored_bits());
    }
    symbols[c] = s;
    ++n_symbols;
    ++len_histo[len - 1];
    return true;
  }

  // Renumbers the real symbols to 0 .. n-1 grouped by length, and makes the lookup tables carry
  // the length in bits 12..15 of each entry.
  void finalize() {
    const uint32_t n = n_symbols;
    uint32_t next_code[9] = {};
    // Two-byte symbols come first, then lengths 3 to 8, and single bytes last. With 3 of length
    // one, 4 of length two and 5 of length three, the two-byte codes are 0..3, the three-byte
    // codes 4..8 and the single bytes 9..11.
    next_code[1] = n - len_histo[0];
    uint32_t start = len_histo[1];
    for (uint32_t len = 3; len <= 8; ++len) {
      next_code[len] = start;
      start += len_histo[len - 1];
    }
    // Two-byte symbols that begin a longer symbol are numbered from 0 upwards, the others from the
    // top of the range downwards; suffix_lim ends up as the border between them.
    uint32_t suffix_up = 0;
    int32_t suffix_down = int32_t(len_histo[1]) - 1;
    uint16_t new_code[kCodeMax];
    Symbol renamed[256];
    for (uint32_t i = 0; i < n; ++i) {
      Symbol s = symbols[kCodeBase + i];
      uint32_t len = s.len();
      uint32_t code;
      if (len == 2) {
        bool prefix_of_longer = false;
        for (uint32_t k = 0; k < n; ++k) {
          const Symbol& o = symbols[kCodeBase + k];
          if (k != i && o.len() >= 3 && o.first2() == s.first2()) {
            prefix_of_longer = true;
            break;
          }
        }
        code = prefix_of_longer ? suffix_up++ : uint32_t(suffix_down--);
      } else {
        code = next_code[len]++;
      }
      new_code[kCodeBase + i] = uint16_t(code);
      s.set_code_len(code, len);
      renamed[code] = s;
    }
    suffix_lim = uint16_t(suffix_up);
    for (uint32_t c = 0; c < n; ++c) symbols[c] = renamed[c];
    for (uint32_t b = 0; b < 256; ++b) {
      uint32_t c = byte_codes[b];
      // A byte without a symbol becomes 0x11FF: length 1, low byte 255 as the escape code, and bit
      // 8 set, which makes the encoder keep the literal as a second output byte. Real codes stop
      // at 254 and never set bit 8.
      byte_codes[b] = uint16_t((1u << 12) | (c >= kCodeBase ? new_code[c] : kCodeMask));
    }
    // Runs after the byte_codes loop, because pairs without a symbol take over the already
    // converted entry of their first byte.
    for (uint32_t x = 0; x < 65536; ++x) {
      uint32_t c = short_codes[x];
      short_codes[x] = c >= kCodeBase ? uint16_t((2u << 12) | new_code[c]) : byte_codes[x & 0xFF];
    }
    for (auto& slot : hash_tab) {
      if (slot.used_slot()) slot = symbols[new_code[slot.code()]];
    }
  }
};

// Occurrences of each code and of each ordered pair of codes. Counts stick at 65535 instead of
// wrapping to a small number.
struct Counters {
  uint16_t count1[kCodeMax];
  uint16_t count2[kCodeMax][kCodeMax];
  static void bump(uint16_t& c) {
    if (c != std::numeric_limits<uint16_t>::max()) ++c;
  }
};

// The sample as strings laid end to end; offsets start at 0 and end with an empty string.
struct Sample {
  std::vector<uint8_t> bytes;
  std::vector<std::size_t> offsets;
};

// Bytes saved by one match: a five-byte symbol saves 4, and an escaped byte, which would come to
// -1, counts as 0.
int32_t symbol_gain(uint32_t len, uint32_t code) {
  int32_t e = code < kCodeBase ? 1 : 0;
  return std::max(0, int32_t(len) - 1 - e);
}

// Encodes the sample with st without writing output, counts codes and neighbouring codes into ctr,
// and returns the bytes saved.
int32_t count_pass(const SymbolTable& st, Counters& ctr, const Sample& sample, uint32_t frac) {
  int32_t gain = 0;
  for (std::size_t i = 0; i + 1 < sample.offsets.size(); ++i) {
    const uint8_t* s = sample.bytes.data() + sample.offsets[i];
    const std::size_t len = sample.offsets[i + 1] - sample.offsets[i];
    // find_longest reads the first byte, so empty strings, including the one closing the sample,
    // must be skipped.
    if (len == 0) continue;
    uint32_t code1 = st.find_longest(s, len);
    std::size_t pos = st.symbols[code1].len();
    gain += symbol_gain(pos, code1);
    while (pos < len) {
      Counters::bump(ctr.count1[code1]);
      if (st.symbols[code1].len() > 1) Counters::bump(ctr.count1[s[pos]]);
      uint32_t code2;
      uint32_t len2;
      // True while 8 bytes of this string remain, so the load stays inside it: with len 10, pos
      // may be 0..2. Testing len >= 8 first keeps len - 7 from wrapping around.
      if (len >= 8 && pos < len - 7) {
        uint64_t w = load_u64(s + pos);
        const Symbol& slot = st.hash_tab[hash_index(w)];
        uint32_t sc = st.short_codes[w & 0xFFFF] & kCodeMask;
        if (slot.matches(w)) {
          code2 = slot.code();
          len2 = slot.len();
        } else if (sc >= kCodeBase) {
          code2 = sc;
          len2 = 2;
        } else {
          code2 = st.byte_codes[w & 0xFF] & kCodeMask;
          len2 = 1;
        }
      } else {
        code2 = st.find_longest(s + pos, len - pos);
        len2 = st.symbols[code2].len();
      }
      gain += symbol_gain(len2, code2);
      // The last round skips pairs here, and rebuild skips them under the same condition; the two
      // tests must agree.
      if (frac < 128) {
        Counters::bump(ctr.count2[code1][code2]);
        // Also counts the pair with just the next byte, so a symbol can grow by one byte as well
        // as by a whole neighbour.
        if (len2 >= 2) Counters::bump(ctr.count2[code1][s[pos]]);
      }
      pos += len2;
      code1 = code2;
    }
    Counters::bump(ctr.count1[code1]);
  }
  return gain;
}

struct Candidate {
  uint64_t val;
  uint64_t icl;
  uint32_t gain;
};

// Replaces the symbols of st with the best candidates among its current codes and their
// concatenations, judged by the counts in ctr.
void rebuild(SymbolTable& st, Counters& ctr, uint32_t frac) {
  // Gives the terminator byte the highest possible count, so that it competes for a code of its
  // own however rare it is.
  ctr.count1[st.terminator] = 65535;
  // The threshold rises with the rounds: frac 8 gives 0, 38 gives 1, 68 gives 2, 98 gives 3, 108
  // gives 4 and 128 gives 5.
  const uint32_t min_count = (5 * frac) >> 7;
  // Candidates are keyed by the whole symbol (bytes, length and code); the gains of equal
  // keys add up. Collected as a list and merged after sorting by key, which is cheaper than a
  // hash map for the few thousand candidates a round makes.
  std::vector<Candidate> cands;
  cands.reserve(4096);
  auto add = [&](const Symbol& s, uint32_t count) {
    if (count < min_count) return;
    cands.push_back({s.val, s.icl, count * s.len()});
  };
  const uint32_t limit = kCodeBase + st.n_symbols;
  for (uint32_t pos1 = 0; pos1 < limit; ++pos1) {
    uint32_t c1 = ctr.count1[pos1];
    if (c1 == 0) continue;
    const Symbol s1 = st.symbols[pos1];
    // A single byte weighs as much as an eight-byte symbol seen equally often: 100 occurrences
    // give a gain of 800. The raised count is also the one held against min_count, so a byte seen
    // once still passes.
    add(s1, s1.len() == 1 ? c1 * 8 : c1);
    // Together with the test on s2 below, this keeps the terminator out of every symbol longer
    // than one byte. The length test also protects the shift in concat.
    if (s1.first() == st.terminator || frac >= 128 || s1.len() == 8) continue;
    // Most pairs never occur: skip the row four counters at a time while they are zero.
    const uint16_t* row = ctr.count2[pos1];
    for (uint32_t base = 0; base < limit; base += 4) {
      uint64_t four;
      std::memcpy(&four, row + base, 8);
      if (four == 0) continue;
      // The group of four can reach past the codes in use, where counters may be left from an
      // earlier round, hence the bound: with limit 258 the group at 256 visits only 256 and 257.
      for (uint32_t pos2 = base; pos2 < std::min(base + 4, limit); ++pos2) {
        uint32_t c2 = row[pos2];
        if (c2 == 0) continue;
        const Symbol& s2 = st.symbols[pos2];
        if (s2.first() == st.terminator) continue;
        add(concat(s1, s2), c2);
      }
    }
  }
  std::sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    return a.val != b.val ? a.val < b.val : a.icl < b.icl;
  });
  // Equal keys are now adjacent, so they are folded in place; merged is the length of the finished
  // front part.
  std::size_t merged = 0;
  for (std::size_t i = 0; i < cands.size(); ++i) {
    if (merged > 0 && cands[merged - 1].val == cands[i].val && cands[merged - 1].icl == cands[i].icl) {
      cands[merged - 1].gain += cands[i].gain;
    } else {
      cands[merged++] = cands[i];
    }
  }
  cands.resize(merged);
  // Highest gain first; equal gains by the bytes as an unsigned number, smallest first.
  std::stable_sort(cands.begin(), cands.end(), [](const Candidate& a, const Candidate& b) {
    if (a.gain != b.gain) return a.gain > b.gain;
    return a.val < b.val;
  });
  // reset clears these two, and the terminator must last through all rounds.
  const uint16_t terminator = st.terminator;
  const uint16_t suffix_lim = st.suffix_lim;
  st.reset();
  st.terminator = terminator;
  st.suffix_lim = suffix_lim;
  for (const Candidate& c : cands) {
    // Stopping at 255 symbols leaves code 255 free for the escape.
    if (st.n_symbols >= 255) break;
    // Candidates come in falling gain, so when two want the same hash slot the more useful one has
    // it and the later one is dropped.
    st.insert(Symbol{c.val, c.icl});
  }
}

template <typename Off>
std::expected<Sample, FsstError> make_sample(std::span<const uint8_t> in_bytes,
                                             std::span<const Off> in_offsets) {
  // The seed differs from call to call, so the same input may yield different tables and different
  // compressed bytes.
  Sample sample;
  sample.bytes.reserve(kSampleMaxSize);
  sample.offsets.push_back(0);
  std::random_device rd;
  std::mt19937_64 rng((uint64_t{rd()} << 32) | rd());
  std::uniform_int_distribution<std::size_t> draw(0, in_offsets.size() - 1);
  const std::size_t n_strings = in_offsets.size() - 1;
  for (std::size_t draws = 0; sample.bytes.size() < kSampleTarget && draws < kMaxSampleDraws;
       ++draws) {
    // The upper bound of draw is inclusive and may return n_strings, which the remainder turns
    // into 0: with 3 strings, draws 0..3 map to 0, 1, 2, 0. Without it in_offsets[j + 1] could lie
    // past the end.
    std::size_t j = draw(rng) % n_strings;
    auto begin = std::size_t(in_offsets[j]);
    auto end = std::size_t(in_offsets[j + 1]);
    sample.bytes.insert(sample.bytes.end(), in_bytes.begin() + begin, in_bytes.begin() + end);
    if (sample.bytes.size() > std::size_t(std::numeric_limits<int32_t>::max())) {
      return std::unexpected(FsstError{FsstErrorKind::InvalidInput,
                                       "FSST sample string is longer than 2^31 - 1 bytes"});
    }
    sample.offsets.push_back(sample.bytes.size());
  }
  sample.offsets.push_back(sample.bytes.size());
  return sample;
}

std::expected<std::unique_ptr<SymbolTable>, FsstError> build_table(const Sample& sample) {
  uint32_t byte_counts[256] = {};
  for (uint8_t b : sample.bytes) ++byte_counts[b];
  auto st = std::make_unique<SymbolTable>();
  // The terminator is the rarest byte of the sample, the smallest value among equals; a byte that
  // does not occur at all is ideal.
  uint32_t best_count = kSampleMaxSize;
  for (uint32_t b = 0; b < 256; ++b) {
    if (byte_counts[b] < best_count) {
      best_count = byte_counts[b];
      st->terminator = uint16_t(b);
    }
  }
  int32_t best_gain = -int32_t(kSampleMaxSize);
  auto best = std::make_unique<SymbolTable>();
  auto ctr = std::make_unique<Counters>();
  for (uint32_t frac : {8u, 38u, 68u, 98u, 108u, 128u}) {
    // Fresh counters for every round; only codes below 256 + n_symbols are ever counted.
    const uint32_t used = kCodeBase + st->n_symbols;
    std::memset(ctr->count1, 0, sizeof ctr->count1);
    for (uint32_t c = 0; c < used; ++c) std::memset(ctr->count2[c], 0, used * sizeof(uint16_t));
    // Measures the table made by the previous round, the first time an empty one, and fills the
    // counters that rebuild needs. It must therefore run before rebuild.
    int32_t gain = count_pass(*st, *ctr, sample, frac);
    // On equal gain the later table wins.
    if (gain >= best_gain) {
      *best = *st;
      best_gain = gain;
    }
    rebuild(*st, *ctr, frac);
  }
  if (best->n_symbols == 0) {
    return std::unexpected(FsstError{
        FsstErrorKind::InvalidInput,
        fmt::format("Fsst failed to build symbol table, input len: {}, input_offsets len: {}",
                    sample.bytes.size(), sample.offsets.size())});
  }
  best->finalize();
  return best;
}

// Layout: an 8-byte header, 8 bytes per symbol, then one length byte per symbol. With 10 symbols
// the values fill bytes 8..87 and the lengths 88..97. st must be finalized; a null st writes the
// header alone, without the compressed flag in bit 24.
void write_table(std::span<uint8_t> out, const SymbolTable* st) {
  std::fill(out.begin(), out.begin() + FSST_SYMBOL_TABLE_SIZE, uint8_t{0});
  uint64_t header = FSST_MAGIC;
  if (st != nullptr) {
    header |= (uint64_t{1} << 24) | (uint64_t(st->suffix_lim & 255) << 16) |
              (uint64_t(st->terminator & 255) << 8) | st->n_symbols;
    for (uint32_t c = 0; c < st->n_symbols; ++c) {
      std::memcpy(out.data() + 8 + 8 * c, &st->symbols[c].val, 8);
      out[8 + 8 * st->n_symbols + c] = uint8_t(st->symbols[c].len());
    }
  }
  std::memcpy(out.data(), &header, 8);
}

template <typename Off>
FsstResult compress_impl(std::span<uint8_t> symbol_table, std::span<const uint8_t> in_bytes,
                         std::span<const Off> in_offsets, std::vector<uint8_t>& out_bytes,
                         std::vector<Off>& out_offsets) {
  if (symbol_table.size() < FSST_SYMBOL_TABLE_SIZE) {
    return std::unexpected(FsstError{
        FsstErrorKind::InvalidInput,
        fmt::format("the symbol table buffer for FSST encoder must have size {}",
                    FSST_SYMBOL_TABLE_SIZE)});
  }
  // Offsets are the caller's, but a fault there must end in an error, never a stray access.
  for (std::size_t i = 0; i < in_offsets.size(); ++i) {
    if (in_offsets[i] < 0 || uint64_t(in_offsets[i]) > in_bytes.size() ||
        (i > 0 && in_offsets[i] < in_offsets[i - 1])) {
      return std::unexpected(FsstError{
          FsstErrorKind::InvalidInput,
          fmt::format("FSST input offset {} ({}) is outside the input or runs backwards", i,
                      int64_t(in_offsets[i]))});
    }
  }
  // Guarantees make_sample at least one string and some bytes to collect.
  const bool has_data =
      in_offsets.size() >= 2 && in_offsets.back() > in_offsets.front();
  if (in_bytes.size() < FSST_LEAST_INPUT_SIZE || !has_data) {
    write_table(symbol_table, nullptr);
    out_bytes.assign(in_bytes.begin(), in_bytes.end());
    out_offsets.assign(in_offsets.begin(), in_offsets.end());
    return {};
  }
  if (out_bytes.size() < in_bytes.size()) {
    return std::unexpected(FsstError{
        FsstErrorKind::InvalidInput,
        fmt::format("output buffer ({}) too small for FSST encoder (need at least {})",
                    out_bytes.size(), in_bytes.size())});
  }
  if (out_offsets.size() < in_offsets.size()) {
    return std::unexpected(FsstError{
        FsstErrorKind::InvalidInput,
        fmt::format("output offsets buffer ({}) too small for FSST encoder (need at least {})",
                    out_offsets.size(), in_offsets.size())});
  }

  auto sample = VIMRA_TRY(make_sample<Off>(in_bytes, in_offsets));
  auto built = VIMRA_TRY(build_table(sample));
  const SymbolTable& st = *built;

  // Each input byte yields at most two output bytes, and the second byte of every step is
  // written speculatively; size the buffer for that so no write can leave it.
  const std::size_t total = std::size_t(in_offsets.back() - in_offsets.front());
  if (out_bytes.size() < 2 * total + 2) out_bytes.resize(2 * total + 2);
  uint8_t* out = out_bytes.data();
  std::size_t out_pos = 0;
  uint8_t buf[kChunk + 9];
  const uint8_t sentinel = uint8_t(st.terminator & 255);
  // Output offsets count from 0 even if the input offsets start further in.
  out_offsets[0] = 0;
  for (std::size_t i = 1; i < in_offsets.size(); ++i) {
    std::size_t begin = std::size_t(in_offsets[i - 1]);
    const std::size_t end = std::size_t(in_offsets[i]);
    while (begin < end) {
      const std::size_t piece = std::min(end - begin, kChunk);
      // Loads take 8 bytes at every position. Away from the end of the input they read the
      // input itself; near the end the piece is copied into a buffer with the terminator and
      // zeros after it. A match that would run past the piece (into the next string, or into
      // the sentinel when no byte value was rare enough to serve as terminator) is cut back to
      // the longest code that fits, which is what the terminator gives where it exists.
      const uint8_t* src;
      if (begin + piece + 8 <= in_bytes.size()) {
        src = in_bytes.data() + begin;
      } else {
        std::memcpy(buf, in_bytes.data() + begin, piece);
        buf[piece] = sentinel;
        std::memset(buf + piece + 1, 0, 8);
        src = buf;
      }
      std::size_t pos = 0;
      while (pos < piece) {
        uint64_t w = load_u64(src + pos);
        uint32_t code = st.short_codes[w & 0xFFFF];
        const Symbol& slot = st.hash_tab[hash_index(w)];
        // Shifting icl by 16 puts the length in bits 12..15, the same form as the short_codes
        // entries: length 5 and code 37 give 0x5025.
        if (slot.matches(w)) code = uint32_t(slot.icl >> 16) & 0xFFFF;
        if (pos + (code >> 12) > piece) [[unlikely]] {
          code = st.short_codes[w & 0xFFFF];
          // One byte always fits, since pos < piece, so this step always makes progress.
          if (pos + (code >> 12) > piece) code = st.byte_codes[w & 0xFF];
        }
        out[out_pos] = uint8_t(code & 0xFF);
        out[out_pos + 1] = uint8_t(w & 0xFF);
        pos += code >> 12;
        // Moves past the literal only for an escape; otherwise the next step overwrites that byte.
        out_pos += 1 + ((code >> 8) & 1);
      }
      begin += piece;
    }
    if (out_pos > uint64_t(std::numeric_limits<Off>::max()) ||
        out_pos > uint64_t(std::numeric_limits<int64_t>::max())) {
      return std::unexpected(FsstError{FsstErrorKind::InvalidInput,
                                       "FSST output is too long for its offset width"});
    }
    out_offsets[i] = Off(out_pos);
  }
  out_bytes.resize(out_pos);
  out_offsets.resize(in_offsets.size());
  // Written last, so a call that fails leaves symbol_table untouched.
  write_table(symbol_table, &st);
  return {};
}

}  // namespace

// n strings take n + 1 offsets. Unless the input is stored unchanged, both output vectors must
// come in at least as large as their inputs; on success they are cut to the size used.
FsstResult fsst_compress(std::span<uint8_t> symbol_table, std::span<const uint8_t> in_bytes,
                         std::span<const int32_t> in_offsets, std::vector<uint8_t>& out_bytes,
                         std::vector<int32_t>& out_offsets) {
  return compress_impl<int32_t>(symbol_table, in_bytes, in_offsets, out_bytes, out_offsets);
}

FsstResult fsst_compress(std::span<uint8_t> symbol_table, std::span<const uint8_t> in_bytes,
                         std::span<const int64_t> in_offsets, std::vector<uint8_t>& out_bytes,
                         std::vector<int64_t>& out_offsets) {
  return compress_impl<int64_t>(symbol_table, in_bytes, in_offsets, out_bytes, out_offsets);
}

}  // namespace vimra::fsst
