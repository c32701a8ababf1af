#pragma once
// The environment variables that tune every scan: the batch size, the I/O byte budget, the
// fragment readahead and the multivector over-fetch. Shared by the scanner and the read
// nodes; tests pass their own values instead of changing the process environment.

#include <cstdint>
#include <optional>
#include <string>

#include "vimra-core/error.h"

namespace vimra {

inline constexpr uint64_t kDefaultIoBufferSize = 2147483648ULL;  // 2 GiB
inline constexpr uint32_t kDefaultXtrOverfetch = 10;

struct ScannerSettings {
  std::optional<std::string> default_batch_size;          // VIMRA_DEFAULT_BATCH_SIZE
  std::optional<std::string> default_io_buffer_size;      // VIMRA_DEFAULT_IO_BUFFER_SIZE
  std::optional<std::string> default_fragment_readahead;  // VIMRA_DEFAULT_FRAGMENT_READAHEAD
  std::optional<std::string> xtr_overfetch;               // VIMRA_XTR_OVERFETCH

  // The batch size is read afresh at every call, so a changed environment reaches later
  // plans; the other three are read once per process and kept. Non-UTF-8 text is unset.
  static ScannerSettings from_process();

  // A set value that is not a decimal number within its type is a configuration error
  // (InvalidInput "configuration error: NAME=\"text\": reason"), never silently ignored.
  Result<std::optional<uint64_t>> batch_size() const;
  Result<uint64_t> io_buffer_size() const;
  Result<std::optional<uint64_t>> fragment_readahead() const;
  Result<uint32_t> xtr_overfetch_factor() const;
};

// Rows per batch: the variable wins, then the scanner's own setting, then the larger of a
// quarter of the store's block size and 8192.
Result<uint64_t> effective_batch_size(const ScannerSettings& settings, std::optional<uint64_t> scanner_batch_size,
                                      uint64_t store_block_size);

// File readers count rows per batch in 32 bits: a larger request reads as many as fit
// rather than wrapping (2^32 would become 0).
uint32_t batch_size_for_reader(uint64_t batch_size);

}  // namespace vimra
