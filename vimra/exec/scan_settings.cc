/*
 * Turns the setting texts into numbers only when a getter is called, so a malformed text fails the
 * call that needs it, not the building of the settings. The getters share one parse helper that
 * keeps unset apart from malformed, and defaults are filled in after it.
 */
#include "vimra/exec/scan_settings.h"

#include <fmt/format.h>

#include <limits>

#include <algorithm>

#include "platform/rt/env.h"
#include "vimra-core/setting_number.h"

namespace vimra {

namespace {

template <typename T = uint64_t>
Result<std::optional<T>> parse_setting(const char* name, const std::optional<std::string>& text) {
  if (!text) return std::optional<T>();
  return VIMRA_TRY(parse_setting_number<T>(name, *text));
}

}  // namespace

ScanSettings ScanSettings::from_process() {
  // The lambda runs on the first call alone, and concurrent first callers wait for it to finish.
  static const ScanSettings once = [] {
    ScanSettings s;
    s.default_io_buffer_size = rt::env_text("VIMRA_DEFAULT_IO_BUFFER_SIZE");
    s.default_fragment_readahead = rt::env_text("VIMRA_DEFAULT_FRAGMENT_READAHEAD");
    s.xtr_overfetch = rt::env_text("VIMRA_XTR_OVERFETCH");
    return s;
  }();
  ScanSettings s = once;
  s.batch_size_from_environment = true;
  return s;
}

Result<std::optional<uint64_t>> ScanSettings::batch_size() const {
  // With the flag on, a text held in `default_batch_size` is ignored.
  if (batch_size_from_environment) return parse_setting("VIMRA_DEFAULT_BATCH_SIZE", rt::env_text("VIMRA_DEFAULT_BATCH_SIZE"));
  return parse_setting("VIMRA_DEFAULT_BATCH_SIZE", default_batch_size);
}

Result<uint64_t> ScanSettings::io_buffer_size() const {
  auto v = VIMRA_TRY(parse_setting("VIMRA_DEFAULT_IO_BUFFER_SIZE", default_io_buffer_size));
  return v.value_or(kDefaultIoBufferSize);
}

Result<std::optional<uint64_t>> ScanSettings::fragment_readahead() const {
  return parse_setting("VIMRA_DEFAULT_FRAGMENT_READAHEAD", default_fragment_readahead);
}

Result<uint32_t> ScanSettings::overfetch() const {
  auto v = VIMRA_TRY(parse_setting<uint32_t>("VIMRA_XTR_OVERFETCH", xtr_overfetch));
  return v.value_or(10);
}

Result<uint64_t> effective_batch_size(const ScanSettings& settings, BatchSizeOrder order,
                                      std::optional<uint64_t> given, uint64_t fallback) {
  // Returning before the variable is parsed means a malformed one cannot fail a caller whose own
  // size wins.
  if (order == BatchSizeOrder::GivenFirst && given) return *given;
  auto from_env = VIMRA_TRY(settings.batch_size());
  if (from_env) return *from_env;
  // Only an absent size falls back: a given 0 comes back as 0.
  return given.value_or(fallback);
}

// The quarter wins above 32768: 65536 gives 16384, 4096 gives 8192.
uint64_t default_scan_batch_size(uint64_t store_block_size) { return std::max<uint64_t>(store_block_size / 4, 8192); }

uint32_t batch_size_for_reader(uint64_t batch_size) {
  // The cap must come before the narrowing cast: 2^32 gives 4294967295.
  return static_cast<uint32_t>(std::min<uint64_t>(batch_size, std::numeric_limits<uint32_t>::max()));
}

}  // namespace vimra
