/*
 * Captures the scan-tuning environment variables as text and turns them into numbers only when an
 * accessor is called. A malformed value therefore shows up as an error from the accessor that
 * needs it, not from the capture. The accessors share one parser and differ in the upper bound
 * they pass and in what they return for an unset variable. The two free functions then settle the
 * batch size of a scan and fit it to the width the readers use.
 */
#include "vimra/scanner_settings.h"

#include <algorithm>
#include <limits>

#include "platform/rt/env.h"
#include "platform/utf8/utf8.h"

namespace vimra {

namespace {

constexpr const char* kBatchSizeVar = "VIMRA_DEFAULT_BATCH_SIZE";
constexpr const char* kIoBufferSizeVar = "VIMRA_DEFAULT_IO_BUFFER_SIZE";
constexpr const char* kFragmentReadaheadVar = "VIMRA_DEFAULT_FRAGMENT_READAHEAD";
constexpr const char* kXtrOverfetchVar = "VIMRA_XTR_OVERFETCH";

std::optional<std::string> text_var(const char* name) {
  auto v = rt::env_var(name);
  if (v && !utf8::is_valid(*v)) return std::nullopt;
  return v;
}

// Unset text is a success holding an empty optional, which leaves the fallback to the caller. A
// number that parses but exceeds `max` gets the same TooLarge reason as the parser's own: with a
// 32-bit bound, 4294967296 is refused and 4294967295 accepted.
Result<std::optional<uint64_t>> parse_var(const char* name, const std::optional<std::string>& text, uint64_t max) {
  if (!text.has_value()) return std::optional<uint64_t>();
  rt::EnvNumber n = rt::parse_env_number(*text);
  std::string_view reason;
  if (!n.ok()) {
    reason = rt::to_string(*n.error);
  } else if (*n.value > max) {
    reason = rt::to_string(rt::EnvNumberError::TooLarge);
  } else {
    return std::optional<uint64_t>(*n.value);
  }
  return std::unexpected(VimraError::invalid_input("configuration error: " + std::string(name) + "=\"" + *text +
                                                   "\": " + std::string(reason)));
}

}  // namespace

ScannerSettings ScannerSettings::from_process() {
  // A function-local static is initialised once even when several threads arrive together. The
  // batch size is filled into the copy below, never into this shared value.
  static const ScannerSettings once = [] {
    ScannerSettings s;
    s.default_io_buffer_size = text_var(kIoBufferSizeVar);
    s.default_fragment_readahead = text_var(kFragmentReadaheadVar);
    s.xtr_overfetch = text_var(kXtrOverfetchVar);
    return s;
  }();
  ScannerSettings s = once;
  s.default_batch_size = text_var(kBatchSizeVar);
  return s;
}

Result<std::optional<uint64_t>> ScannerSettings::batch_size() const {
  return parse_var(kBatchSizeVar, default_batch_size, std::numeric_limits<size_t>::max());
}

Result<uint64_t> ScannerSettings::io_buffer_size() const {
  VIMRA_ASSIGN_OR_RETURN(auto v, parse_var(kIoBufferSizeVar, default_io_buffer_size,
                                           std::numeric_limits<uint64_t>::max()));
  return v.value_or(kDefaultIoBufferSize);
}

Result<std::optional<uint64_t>> ScannerSettings::fragment_readahead() const {
  return parse_var(kFragmentReadaheadVar, default_fragment_readahead, std::numeric_limits<size_t>::max());
}

Result<uint32_t> ScannerSettings::xtr_overfetch_factor() const {
  VIMRA_ASSIGN_OR_RETURN(auto v, parse_var(kXtrOverfetchVar, xtr_overfetch, std::numeric_limits<uint32_t>::max()));
  // The cast loses nothing, because parse_var has already refused values above the 32-bit maximum.
  return static_cast<uint32_t>(v.value_or(kDefaultXtrOverfetch));
}

Result<uint64_t> effective_batch_size(const ScannerSettings& settings, std::optional<uint64_t> scanner_batch_size,
                                      uint64_t store_block_size) {
  // Parsed before the scanner's own setting is looked at, so a malformed variable fails the call
  // even when the scanner chose a size.
  VIMRA_ASSIGN_OR_RETURN(auto from_env, settings.batch_size());
  if (from_env) return *from_env;
  if (scanner_batch_size) return *scanner_batch_size;
  // A block size of 65536 gives 16384 rows; one of 4096 would give 1024, so the floor of 8192
  // applies.
  return std::max<uint64_t>(store_block_size / 4, 8192);
}

uint32_t batch_size_for_reader(uint64_t batch_size) {
  return static_cast<uint32_t>(std::min<uint64_t>(batch_size, std::numeric_limits<uint32_t>::max()));
}

}  // namespace vimra
