#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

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
