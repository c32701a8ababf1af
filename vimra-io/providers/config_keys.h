// What the cloud providers share in reading their option names.
#pragma once

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace vimra::io {

// One canonical option key and the lowered names a client accepts for it.
struct ConfigKey {
  std::string_view canonical;
  std::initializer_list<std::string_view> names;
};

// The canonical key whose names include `lowered_name`, or none.
std::optional<std::string> find_config_key(std::span<const ConfigKey> keys, std::string_view lowered_name);

// As find_config_key, else the HTTP client key that `lowered_name` names with or without the
// provider's `prefix` (e.g. "azure_timeout" and "timeout" both name "timeout").
std::optional<std::string> find_config_or_client_key(std::span<const ConfigKey> keys, std::string_view lowered_name,
                                                     std::string_view prefix);

}  // namespace vimra::io
