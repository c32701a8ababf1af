// FSST string compression: frequent byte sequences of 1 to 8 bytes ("symbols") are replaced by
// one-byte codes from a table of at most 255 symbols trained on a sample of the strings; code
// 255 announces one literal byte. Each string stays separately decodable, so offsets into the
// compressed bytes still address single values.
//
// The 2312-byte serialised symbol table is part of the data file format:
//   0        u64 LE header: FSST_MAGIC | compressed flag << 24 | (suffix_lim & 255) << 16
//                           | (terminator & 255) << 8 | n_symbols
//   8        n symbols, each its bytes as a u64 LE (unused bytes 0), in code order
//   8 + 8n   n lengths (1..8), in code order
//   8 + 9n   zero up to 2312
// A table with the flag clear means the strings are stored unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "vimra-core/error.h"

namespace vimra::fsst {

inline constexpr std::size_t FSST_SYMBOL_TABLE_SIZE = 2312;
inline constexpr uint64_t FSST_MAGIC = uint64_t{0x46535354} << 32;
inline constexpr std::size_t FSST_LEAST_INPUT_SIZE = 32768;
inline constexpr uint8_t FSST_ESC = 255;

enum class FsstErrorKind { InvalidInput, InvalidData };

struct FsstError {
  FsstErrorKind kind;
  std::string message;
  const std::string& to_string() const { return message; }
};

// How VIMRA_TRY hands a failure on to the engine: an IO error whose source is the failure.
inline VimraError from_error(std::type_identity<VimraError>, const FsstError& e, const std::source_location& loc) {
  return VimraError::io(box_error(e), loc);
}

using FsstResult = std::expected<void, FsstError>;

// Compresses the strings in_bytes[in_offsets[i-1] .. in_offsets[i]) (absolute positions; they
// need not start at 0). `symbol_table` receives the serialised table (at least 2312 bytes).
// `out_bytes` must already hold at least in_bytes.size() bytes and `out_offsets` at least as
// many entries as `in_offsets`; on success they hold exactly the output and n + 1 offsets
// (starting at 0 when compressed). Inputs below FSST_LEAST_INPUT_SIZE bytes are stored
// unchanged, their offsets copied as they are. The table is trained on a random sample, so the
// output differs between calls.
FsstResult fsst_compress(std::span<uint8_t> symbol_table, std::span<const uint8_t> in_bytes,
                         std::span<const int32_t> in_offsets, std::vector<uint8_t>& out_bytes,
                         std::vector<int32_t>& out_offsets);
FsstResult fsst_compress(std::span<uint8_t> symbol_table, std::span<const uint8_t> in_bytes,
                         std::span<const int64_t> in_offsets, std::vector<uint8_t>& out_bytes,
                         std::vector<int64_t>& out_offsets);

// Decodes strings compressed by fsst_compress with the table written beside them. `out_bytes`
// must already hold at least 3 x in_bytes.size() bytes (in_bytes.size() for stored data) and
// `out_offsets` at least as many entries as `in_offsets`; the output grows when the data needs
// more. Offsets outside the input or running backwards are refused; nothing is read or written
// outside the buffers whatever the bytes hold.
FsstResult fsst_decompress(std::span<const uint8_t> symbol_table,
                           std::span<const uint8_t> in_bytes, std::span<const int64_t> in_offsets,
                           std::vector<uint8_t>& out_bytes, std::vector<int64_t>& out_offsets);
FsstResult fsst_decompress(std::span<const uint8_t> symbol_table,
                           std::span<const uint8_t> in_bytes, std::span<const int32_t> in_offsets,
                           std::vector<uint8_t>& out_bytes, std::vector<int32_t>& out_offsets);

// The same into memory the caller provides. `out_bytes` is called once, with the exact
// length of the output (before any error it is not called), and returns room for that many
// bytes; the decoder writes every one of them and nothing beyond, so the room need not be
// zeroed. `out_offsets` must have room for in_offsets.size() entries. There is no bound on
// the output to meet beforehand.
using FsstOutput = std::function<uint8_t*(std::size_t)>;
FsstResult fsst_decompress_into(std::span<const uint8_t> symbol_table, std::span<const uint8_t> in_bytes,
                                std::span<const int64_t> in_offsets, const FsstOutput& out_bytes,
                                std::span<int64_t> out_offsets);
FsstResult fsst_decompress_into(std::span<const uint8_t> symbol_table, std::span<const uint8_t> in_bytes,
                                std::span<const int32_t> in_offsets, const FsstOutput& out_bytes,
                                std::span<int32_t> out_offsets);

// A symbol table checked and laid out for decoding once, then used by any number of calls
// (all chunks of a page share one table). Its calls decode as fsst_decompress_into does.
class FsstDecoder {
 public:
  // Refuses a table as fsst_decompress does, with the same error.
  static std::expected<FsstDecoder, FsstError> from_table(std::span<const uint8_t> symbol_table);
  FsstResult decompress_into(std::span<const uint8_t> in_bytes, std::span<const int64_t> in_offsets,
                             const FsstOutput& out_bytes, std::span<int64_t> out_offsets) const;
  FsstResult decompress_into(std::span<const uint8_t> in_bytes, std::span<const int32_t> in_offsets,
                             const FsstOutput& out_bytes, std::span<int32_t> out_offsets) const;

  struct Table {
    uint64_t symbols[256];
    uint8_t lens[256];
  };

 private:
  Table table_;
  bool compressed_ = false;
};

}  // namespace vimra::fsst
