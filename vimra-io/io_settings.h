#pragma once
// The I/O settings the environment may override, in one injectable struct: tests build it
// from given texts; the process reads the variables (VIMRA_IO_THREADS at every use, the
// others once per process; VIMRA_PROCESS_IO_THREADS_LIMIT by process_io_threads_limit in
// scheduler.h, at the process's first read).
//
// Settings that would stop all I/O or divide by zero are refused as configuration errors:
// VIMRA_MAX_IOP_SIZE=0, VIMRA_IO_THREADS=0 and VIMRA_UPLOAD_CONCURRENCY=0.

#include <cstdint>
#include <optional>
#include <string>

#include "vimra-core/error.h"

namespace vimra::io {

inline constexpr uint64_t kDefaultMaxIopSize = 16777216;
inline constexpr uint64_t kDefaultIoPermits = 128;
inline constexpr uint64_t kMinUploadSize = 5242880;         // 5 MiB
inline constexpr uint64_t kMaxUploadSize = 5368709120ull;   // 5 GiB
inline constexpr uint64_t kDefaultUploadConcurrency = 10;
inline constexpr uint16_t kDefaultConnResetRetries = 20;
inline constexpr uint64_t kDefaultReadBufferPoolBytes = 268435456;  // 256 MiB

struct IoSettings {
  std::optional<std::string> max_iop_size_text = {};               // VIMRA_MAX_IOP_SIZE
  std::optional<std::string> process_io_threads_limit_text = {};   // VIMRA_PROCESS_IO_THREADS_LIMIT
  std::optional<std::string> io_threads_text = {};                 // VIMRA_IO_THREADS
  std::optional<std::string> initial_upload_size_text = {};        // VIMRA_INITIAL_UPLOAD_SIZE
  std::optional<std::string> upload_concurrency_text = {};         // VIMRA_UPLOAD_CONCURRENCY
  std::optional<std::string> conn_reset_retries_text = {};         // VIMRA_CONN_RESET_RETRIES
  std::optional<std::string> read_buffer_pool_bytes_text = {};     // VIMRA_READ_BUFFER_POOL_BYTES
  std::optional<std::string> open_file_cache_size_text = {};       // VIMRA_OPEN_FILE_CACHE_SIZE
  // The allocator's own setting: when the user gives one, the scan scheduler keeps it.
  std::optional<std::string> allocator_decommit_delay_text = {};   // MIMALLOC_DECOMMIT_DELAY

  // VIMRA_IO_THREADS as it is now; the others as first read in this process, except the
  // permit pool's size, which is left unset here.
  static IoSettings from_process();

  // The largest single read, default 16 MiB.
  Result<uint64_t> max_iop_size() const;
  // The size of the process-wide pool of read permits; none when the value is below 1 (no
  // process-wide limit). Unparsable text gives 128.
  std::optional<uint64_t> process_io_threads_limit() const;
  // Reads in flight per scheduler; none when unset (use the store's own).
  Result<std::optional<uint64_t>> io_threads() const;
  // The first part size of the object writer.
  Result<uint64_t> initial_upload_size() const;
  // Part uploads in flight per writer.
  Result<uint64_t> upload_concurrency() const;
  // Connection resets a writer re-sends over its life.
  uint16_t conn_reset_retries() const;
  // The most bytes of free read buffers kept for reuse, default 256 MiB; 0 keeps none.
  // Unparsable text gives the default.
  uint64_t read_buffer_pool_bytes() const;
  // The most local files a store keeps open for later reads: by default half the process's
  // open-file limit, at most 16,384; 0 keeps none. Unparsable text gives the default.
  uint64_t open_file_cache_size() const;
};

}  // namespace vimra::io
