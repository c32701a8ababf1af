#include "vimra-io/io_settings.h"

#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "platform/rt/env.h"

namespace vimra::io {
namespace {

VimraError config_error(std::string_view var, std::string_view why) {
  return VimraError::invalid_input(fmt::format("invalid {}: {}", var, why));
}

// A setting computed on first use. A failed computation is kept too: the environment is
// not read again, and every asker sees the same configuration error.
template <typename T>
class Once {
 public:
  template <typename F>
  const T& get(F&& compute) {
    std::call_once(flag_, [&] { value_.emplace(compute()); });
    return *value_;
  }

 private:
  std::once_flag flag_;
  std::optional<T> value_;
};

}  // namespace

Result<uint64_t> parse_max_iop_size(const std::optional<std::string>& text) {
  if (!text) return kDefaultMaxIopSize;
  auto n = rt::parse_env_number(*text);
  if (!n.ok()) return std::unexpected(config_error("VIMRA_MAX_IOP_SIZE", rt::to_string(*n.error)));
  if (*n.value == 0) return std::unexpected(config_error("VIMRA_MAX_IOP_SIZE", "must be at least 1"));
  return *n.value;
}

Result<uint64_t> max_iop_size() {
  static Once<Result<uint64_t>> once;
  return once.get([] { return parse_max_iop_size(rt::env_var("VIMRA_MAX_IOP_SIZE")); });
}

std::optional<uint64_t> parse_process_io_threads_limit(const std::optional<std::string>& text) {
  if (!text) return kDefaultIoPermits;
  std::string_view s = *text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.front() == '+' || s.front() == '-') return kDefaultIoPermits;
  auto n = rt::parse_env_number(s);
  if (!n.ok()) return kDefaultIoPermits;
  uint64_t v = *n.value;
  if (negative) {
    if (v > uint64_t{1} << 31) return kDefaultIoPermits;  // below the signed 32-bit range
    return std::nullopt;
  }
  if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return kDefaultIoPermits;
  if (v == 0) return std::nullopt;
  return v;
}

Result<std::optional<uint64_t>> parse_io_threads(const std::optional<std::string>& text) {
  if (!text) return std::optional<uint64_t>();
  auto n = rt::parse_env_number(*text);
  if (!n.ok()) return std::unexpected(config_error("VIMRA_IO_THREADS", rt::to_string(*n.error)));
  if (*n.value == 0) return std::unexpected(config_error("VIMRA_IO_THREADS", "must be at least 1"));
  return std::optional<uint64_t>(*n.value);
}

Result<uint64_t> parse_initial_upload_size(const std::optional<std::string>& text) {
  if (!text) return kMinUploadSize;
  auto n = rt::parse_env_number(*text);
  if (!n.ok()) return kMinUploadSize;
  if (*n.value < kMinUploadSize) return std::unexpected(VimraError::invalid_input("VIMRA_INITIAL_UPLOAD_SIZE must be at least 5MB"));
  if (*n.value > kMaxUploadSize) return std::unexpected(VimraError::invalid_input("VIMRA_INITIAL_UPLOAD_SIZE must be at most 5GB"));
  return *n.value;
}

Result<uint64_t> initial_upload_size() {
  static Once<Result<uint64_t>> once;
  return once.get([] { return parse_initial_upload_size(rt::env_var("VIMRA_INITIAL_UPLOAD_SIZE")); });
}

Result<uint64_t> parse_upload_concurrency(const std::optional<std::string>& text) {
  if (!text) return kDefaultUploadConcurrency;
  auto n = rt::parse_env_number(*text);
  if (!n.ok()) return kDefaultUploadConcurrency;
  // With 0 no part after the first would ever start and the last part would be skipped.
  if (*n.value == 0) return std::unexpected(config_error("VIMRA_UPLOAD_CONCURRENCY", "must be at least 1"));
  return *n.value;
}

Result<uint64_t> upload_concurrency() {
  static Once<Result<uint64_t>> once;
  return once.get([] { return parse_upload_concurrency(rt::env_var("VIMRA_UPLOAD_CONCURRENCY")); });
}

uint16_t parse_conn_reset_retries(const std::optional<std::string>& text) {
  if (!text) return kDefaultConnResetRetries;
  auto n = rt::parse_env_number(*text);
  if (!n.ok() || *n.value > 65535) return kDefaultConnResetRetries;
  return static_cast<uint16_t>(*n.value);
}

uint16_t conn_reset_retries() {
  static Once<uint16_t> once;
  return once.get([] { return parse_conn_reset_retries(rt::env_var("VIMRA_CONN_RESET_RETRIES")); });
}

}  // namespace vimra::io
