#pragma once
// Process-wide I/O settings, read from the environment once, on first use, and kept for
// the life of the process. Each has a pure parse function beside its accessor.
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

// VIMRA_MAX_IOP_SIZE: the largest single read, default 16 MiB.
Result<uint64_t> parse_max_iop_size(const std::optional<std::string>& text);
Result<uint64_t> max_iop_size();

// VIMRA_PROCESS_IO_THREADS_LIMIT: the size of the process-wide pool of read permits;
// none when the value is below 1 (no process-wide limit). Unparsable text gives 128.
std::optional<uint64_t> parse_process_io_threads_limit(const std::optional<std::string>& text);

// VIMRA_IO_THREADS: reads in flight per scheduler; none when unset (use the store's own).
// Read at every call.
Result<std::optional<uint64_t>> parse_io_threads(const std::optional<std::string>& text);

// VIMRA_INITIAL_UPLOAD_SIZE: the first part size of the object writer.
Result<uint64_t> parse_initial_upload_size(const std::optional<std::string>& text);
Result<uint64_t> initial_upload_size();
// VIMRA_UPLOAD_CONCURRENCY: part uploads in flight per writer.
Result<uint64_t> parse_upload_concurrency(const std::optional<std::string>& text);
Result<uint64_t> upload_concurrency();
// VIMRA_CONN_RESET_RETRIES: connection resets a writer re-sends over its life.
uint16_t parse_conn_reset_retries(const std::optional<std::string>& text);
uint16_t conn_reset_retries();

}  // namespace vimra::io
