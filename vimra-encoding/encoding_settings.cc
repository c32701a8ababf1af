/*
 * Looks settings up by name through an injected function, falling back to the caller's default
 * when that yields no number.
 */
#include "vimra-encoding/encoding_settings.h"

#include "platform/rt/env.h"

namespace vimra::encoding {

std::shared_ptr<const EncodingSettings> EncodingSettings::from_process() {
  static const auto settings = std::make_shared<const EncodingSettings>(
      EncodingSettings{[](const char* name) { return rt::env_var(name); }});
  return settings;
}

uint64_t EncodingSettings::number(const char* name, uint64_t default_value) const {
  // Calling an empty std::function would throw, so settings built without a lookup give defaults.
  if (!env) return default_value;
  auto text = env(name);
  if (!text) return default_value;
  return rt::parse_decimal<uint64_t>(*text).value_or(default_value);
}

}  // namespace vimra::encoding
