#pragma once
// The encoders' settings the environment may override, in one injectable struct. The
// process's settings read each variable at every use (a page, a dictionary decision);
// tests build their own from a table.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vimra::encoding {

struct EncodingSettings {
  // The text of an environment variable, or nullopt when unset.
  std::function<std::optional<std::string>(const char*)> env;

  // Reads the process environment.
  static std::shared_ptr<const EncodingSettings> from_process();

  // VIMRA_ENCODING_DICT_TOO_SMALL, VIMRA_ENCODING_DICT_DIVISOR, VIMRA_ENCODING_DICT_MAX_CARDINALITY;
  // an unset or unparsable value gives the default.
  uint64_t number(const char* name, uint64_t default_value) const;
  // The distinct-value bound of format 2.0's string dictionaries: VIMRA_DICT_ENCODING_THRESHOLD,
  // by the same rule, default 100.
  uint64_t dict_encoding_threshold() const { return number("VIMRA_DICT_ENCODING_THRESHOLD", 100); }
};

}  // namespace vimra::encoding
