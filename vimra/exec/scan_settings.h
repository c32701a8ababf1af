#pragma once
// The scan settings the environment may override, in one injectable struct shared by the
// scanner and the read nodes. Tests build it from given texts; the process reads the
// variables (VIMRA_DEFAULT_BATCH_SIZE at every use, the others once per process).

#include <cstdint>
#include <optional>
#include <string>

#include "vimra-core/error.h"

namespace vimra {

struct ScanSettings {
  std::optional<std::string> default_batch_size;          // VIMRA_DEFAULT_BATCH_SIZE
  // VIMRA_DEFAULT_BATCH_SIZE is read from the environment at every use, not taken from
  // `default_batch_size` (the settings of the process).
  bool batch_size_from_environment = false;
  std::optional<std::string> default_io_buffer_size;      // VIMRA_DEFAULT_IO_BUFFER_SIZE
  std::optional<std::string> default_fragment_readahead;  // VIMRA_DEFAULT_FRAGMENT_READAHEAD
  std::optional<std::string> xtr_overfetch;               // VIMRA_XTR_OVERFETCH

  // VIMRA_DEFAULT_BATCH_SIZE as it is at each use; the other three as first read in this
  // process.
  static ScanSettings from_process();

  // Each value: unset gives the default (none, 2 GiB, none, 10); a text that is not an
  // unsigned decimal number within its type is InvalidInput "configuration error: ...".
  Result<std::optional<uint64_t>> batch_size() const;
  Result<uint64_t> io_buffer_size() const;
  Result<std::optional<uint64_t>> fragment_readahead() const;
  Result<uint32_t> overfetch() const;
};

inline constexpr uint64_t kDefaultIoBufferSize = uint64_t{2} << 30;

}  // namespace vimra

namespace vimra {

// Which comes first when a caller names a batch size and VIMRA_DEFAULT_BATCH_SIZE is set too.
// The scanner lets the variable override its own setting; a filtered read and the fragment
// updater take the size their caller gave, since that caller (the scanner, a job) already chose.
enum class BatchSizeOrder { SettingFirst, GivenFirst };

// Rows per batch: the given size and the variable, in `order`; with neither, `fallback`.
// The one place a batch size is chosen.
Result<uint64_t> effective_batch_size(const ScanSettings& settings, BatchSizeOrder order,
                                      std::optional<uint64_t> given, uint64_t fallback);

// A scan's batch size when nothing names one: the larger of a quarter of the store's block
// size and 8192.
uint64_t default_scan_batch_size(uint64_t store_block_size);

// File readers count rows per batch in 32 bits: a larger request reads as many as fit
// rather than wrapping (2^32 would become 0).
uint32_t batch_size_for_reader(uint64_t batch_size);

}  // namespace vimra
