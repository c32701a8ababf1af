/*
 * Reads the environment's raw texts and parses each one only when its getter is called, so a bad
 * value surfaces in the call that needs it. from_process keeps one static snapshot and hands out
 * copies of it, with a single text read anew each time. The getters differ on text that does not
 * parse: max_iop_size and io_threads return a configuration error, the others fall back to their
 * default.
 */
#include "vimra-io/io_settings.h"

#include <sys/resource.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "platform/rt/env.h"

namespace vimra::io {
namespace {

VimraError config_error(std::string_view var, std::string_view why) {
  return VimraError::invalid_input(fmt::format("invalid {}: {}", var, why));
}

}  // namespace

IoSettings IoSettings::from_process() {
  // The static's initializer runs once, even when threads race to the first call, so later changes
  // to these variables go unseen.
  static const IoSettings once = [] {
    IoSettings s;
    // A value that is not text counts as unset: each then takes its default.
    s.max_iop_size_text = rt::env_text("VIMRA_MAX_IOP_SIZE");
    s.initial_upload_size_text = rt::env_var("VIMRA_INITIAL_UPLOAD_SIZE");
    s.upload_concurrency_text = rt::env_var("VIMRA_UPLOAD_CONCURRENCY");
    s.conn_reset_retries_text = rt::env_var("VIMRA_CONN_RESET_RETRIES");
    s.allocator_decommit_delay_text = rt::env_var("MIMALLOC_DECOMMIT_DELAY");
    s.read_buffer_pool_bytes_text = rt::env_var("VIMRA_READ_BUFFER_POOL_BYTES");
    s.open_file_cache_size_text = rt::env_var("VIMRA_OPEN_FILE_CACHE_SIZE");
    return s;
  }();
  // Work on a copy: writing the fresh text into the static would race with other threads copying
  // it.
  IoSettings s = once;
  s.io_threads_text = rt::env_text("VIMRA_IO_THREADS");  // not valid UTF-8: unset
  return s;
}

Result<uint64_t> IoSettings::max_iop_size() const {
  const auto& text = max_iop_size_text;
  if (!text) return kDefaultMaxIopSize;
  auto n = rt::parse_decimal<uint64_t>(*text);
  if (!n) return std::unexpected(config_error("VIMRA_MAX_IOP_SIZE", rt::to_string(n.error())));
  if (*n == 0) return std::unexpected(config_error("VIMRA_MAX_IOP_SIZE", "must be at least 1"));
  return *n;
}

std::optional<uint64_t> IoSettings::process_io_threads_limit() const {
  const auto& text = process_io_threads_limit_text;
  if (!text) return kDefaultIoPermits;
  // A signed 32-bit number; zero or below lifts the limit.
  auto n = rt::parse_decimal<int32_t>(*text);
  if (!n) return kDefaultIoPermits;
  // Must come before the cast, which would turn -1 into a huge unsigned limit.
  if (*n <= 0) return std::nullopt;
  return static_cast<uint64_t>(*n);
}

// An empty optional is a success, not an error: get_io_parallelism then puts the store's own
// number in its place.
Result<std::optional<uint64_t>> IoSettings::io_threads() const {
  const auto& text = io_threads_text;
  if (!text) return std::optional<uint64_t>();
  auto n = rt::parse_decimal<uint64_t>(*text);
  if (!n) return std::unexpected(config_error("VIMRA_IO_THREADS", rt::to_string(n.error())));
  if (*n == 0) return std::unexpected(config_error("VIMRA_IO_THREADS", "must be at least 1"));
  return std::optional<uint64_t>(*n);
}

Result<uint64_t> IoSettings::initial_upload_size() const {
  const auto& text = initial_upload_size_text;
  if (!text) return kMinUploadSize;
  auto n = rt::parse_decimal<uint64_t>(*text);
  // Only a number out of range is refused: "abc" gives 5242880, while "5242879" is an error. Both
  // bounds are themselves accepted.
  if (!n) return kMinUploadSize;
  if (*n < kMinUploadSize) return std::unexpected(VimraError::invalid_input("VIMRA_INITIAL_UPLOAD_SIZE must be at least 5MB"));
  if (*n > kMaxUploadSize) return std::unexpected(VimraError::invalid_input("VIMRA_INITIAL_UPLOAD_SIZE must be at most 5GB"));
  return *n;
}

Result<uint64_t> IoSettings::upload_concurrency() const {
  const auto& text = upload_concurrency_text;
  if (!text) return kDefaultUploadConcurrency;
  auto n = rt::parse_decimal<uint64_t>(*text);
  if (!n) return kDefaultUploadConcurrency;
  // With 0 no part after the first would ever start and the last part would be skipped.
  if (*n == 0) return std::unexpected(config_error("VIMRA_UPLOAD_CONCURRENCY", "must be at least 1"));
  return *n;
}

uint16_t IoSettings::conn_reset_retries() const {
  const auto& text = conn_reset_retries_text;
  if (!text) return kDefaultConnResetRetries;
  // Only a failed parse takes the default, so "0" is kept as zero.
  return rt::parse_decimal<uint16_t>(*text).value_or(kDefaultConnResetRetries);
}

uint64_t IoSettings::read_buffer_pool_bytes() const {
  const auto& text = read_buffer_pool_bytes_text;
  if (!text) return kDefaultReadBufferPoolBytes;
  return rt::parse_decimal<uint64_t>(*text).value_or(kDefaultReadBufferPoolBytes);
}

uint64_t IoSettings::open_file_cache_size() const {
  // A number that parses is returned as it is, with neither the cap nor the descriptor limit below
  // applied to it.
  if (open_file_cache_size_text) {
    if (auto n = rt::parse_decimal<uint64_t>(*open_file_cache_size_text)) return *n;
  }
  // Half the descriptors the process may hold, the rest left to everything else it opens.
  constexpr uint64_t kMost = 16384;
  struct rlimit limit;
  // When the limit cannot be read the answer is 0, and build_store then makes no open-file cache.
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur == RLIM_INFINITY) return kMost;
  // rlim_cur is the soft limit, the one in force: 1024 gives 512, and 65536 gives 32768, cut to
  // 16384.
  return std::min<uint64_t>(kMost, static_cast<uint64_t>(limit.rlim_cur) / 2);
}

}  // namespace vimra::io
